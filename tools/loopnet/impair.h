// loopnet's seeded impairment of drem datagrams, per direction (toward a session, from a session) and per
// URI: random and bursty (Gilbert-Elliott) loss, delay with jitter, reordering, duplicates, truncation,
// corruption, a bottleneck with a drop-tail queue, and a switch that drops retransmission requests so FEC
// can be measured alone. Everything random comes from one seed: the same seed and the same traffic give the
// same outcome. The layer owns no clock and no socket: it is told the time and says when each copy of a
// datagram is due, and the servers' loop sends (or handles) it then.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace loopnet {

enum class impair_dir { to_session = 0, from_session = 1 };

// What happens to the datagrams of one direction and URI. Probabilities are 0..1.
struct impair_rule {
    double drop = 0;            // independent random loss
    uint32_t delay_ms = 0;      // fixed delay ...
    uint32_t jitter_ms = 0;     // ... plus or minus up to this much (uniform), never below 0
    double duplicate = 0;       // a second copy, 1 ms after the first
    double reorder = 0;         // held back by `reorder_ms` more, so later datagrams overtake it
    uint32_t reorder_ms = 20;
    double truncate = 0;        // body cut at a random point, the length field made to match
    double corrupt = 0;         // one random bit of the body flipped
    // Bursty loss (Gilbert-Elliott): per datagram, good -> bad with `ge_p`, bad -> good with `ge_r`; loss
    // `ge_loss_bad` in the bad state, `ge_loss_good` in the good one. Off while ge_p is 0.
    double ge_p = 0;
    double ge_r = 0;
    double ge_loss_bad = 1;
    double ge_loss_good = 0;
    uint32_t uid = 0;           // only datagrams to or from this uid (0: every session)
};

// A link of `kbps` with a drop-tail queue of `queue_bytes`: datagrams leave one after the other at the link
// rate, and one that does not fit in the queue is lost. Each session has a link of its own per direction
// (its access line), so two receivers do not share one.
struct bottleneck_rule {
    uint32_t kbps = 0;           // 0: no bottleneck
    uint32_t queue_bytes = 30000;
};

struct impair_counters {
    uint64_t in = 0;             // datagrams offered
    uint64_t dropped = 0;        // random loss
    uint64_t burst_dropped = 0;  // Gilbert-Elliott loss
    uint64_t tail_dropped = 0;   // bottleneck queue full
    uint64_t repair_dropped = 0; // retransmission requests dropped by the switch
    uint64_t delayed = 0;        // given a nonzero delay
    uint64_t reordered = 0;
    uint64_t duplicated = 0;
    uint64_t truncated = 0;
    uint64_t corrupted = 0;
    uint64_t out = 0;            // copies handed back
    uint64_t in_bytes = 0;       // bytes of the datagrams offered (what the senders put on the wire)
};

// The frame layout the layer may touch: u16 little-endian total length, then a header of this size in all.
constexpr size_t kImpairFrameHeader = 6;

class impairer {
public:
    using clock_ms = uint64_t;

    struct delivery {
        clock_ms due;                // send (or handle) at this time
        std::vector<uint8_t> data;
    };

    explicit impairer(uint64_t seed = 1) { reseed(seed); }

    // Starts every random stream and every burst state again from `seed`; rules and counters are kept.
    void reseed(uint64_t seed);
    uint64_t seed() const { return seed_; }

    // A rule for one URI, or for all URIs without a rule of their own (uri nullopt).
    void set_rule(impair_dir dir, std::optional<uint16_t> uri, const impair_rule &rule);
    void clear_rules();
    void set_bottleneck(impair_dir dir, const bottleneck_rule &b);
    // Retransmission requests (URIs 26 and 107) from sessions are dropped while on.
    void set_drop_repair_requests(bool on) { drop_repair_ = on; }
    bool active() const;

    // The copies of one datagram (none when lost), in due order. `uid` is the session's.
    std::vector<delivery> apply(impair_dir dir, uint16_t uri, uint32_t uid, const uint8_t *p, size_t n,
                                clock_ms now);

    // Counters per (direction, URI) that saw traffic while a rule or bottleneck applied.
    const std::map<std::pair<int, uint16_t>, impair_counters> &counters() const { return counters_; }
    void reset_counters() { counters_.clear(); }
    // One "impair dir=to uri=148 in=.. dropped=.. ..." line per counter entry, then a "bottleneck" line per
    // direction that has one.
    std::vector<std::string> counter_lines() const;

    // "to|from URI|all key=value ..." (the command's words after "impair"); empty on success, else why not.
    std::string parse_rule_command(const std::vector<std::string> &words);
    // "to|from KBPS [QUEUE_BYTES]"; empty on success, else why not.
    std::string parse_bottleneck_command(const std::vector<std::string> &words);

private:
    struct stream {  // one (direction, URI) pair's random state
        uint64_t rng = 0;
        bool bad = false;  // Gilbert-Elliott state
    };

    static uint64_t next(uint64_t &s);
    static double unit(uint64_t &s);  // uniform in [0, 1)
    stream &stream_for(impair_dir dir, uint16_t uri);
    const impair_rule *rule_for(impair_dir dir, uint16_t uri, uint32_t uid) const;

    uint64_t seed_ = 1;
    std::map<std::pair<int, uint16_t>, impair_rule> rules_;  // per (direction, URI)
    std::map<int, impair_rule> any_uri_;                      // per direction, for URIs without a rule
    bottleneck_rule links_[2];                                   // per direction
    std::map<std::pair<int, uint32_t>, uint64_t> busy_until_us_;  // per (direction, uid): when the last
                                                                  // accepted datagram has left that link
    bool drop_repair_ = false;
    std::map<std::pair<int, uint16_t>, stream> streams_;
    std::map<std::pair<int, uint16_t>, impair_counters> counters_;
};

}  // namespace loopnet

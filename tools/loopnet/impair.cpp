/*
 * Applies seeded impairments to datagrams passing through loopnet and parses the commands that
 * configure them. apply() handles one datagram at a time: it counts it, picks a rule per
 * (direction, URI) with a direction-wide fallback, and draws a fixed set of random numbers from
 * that pair's own stream. It then decides loss, bottleneck queuing, truncation, corruption, delay
 * and duplication, in that order. Rules, links and the per-(direction, uid) busy times are shared
 * state changed between calls by set_rule, set_bottleneck, clear_rules and the two parse_*_command
 * methods, while reseed restarts only the random streams and queues. The layer keeps no clock of
 * its own: callers pass the current time and get back due times.
 */
#include "impair.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>

namespace loopnet {

namespace {

// URIs that count as retransmission requests for the drop-repair switch; apply matches them only
// in the from_session direction.
constexpr uint16_t kRetransmitAudioRequest = 26;
constexpr uint16_t kRetransmitVideoRequest = 107;

// Used only to derive each stream's starting state from the seed and the (direction, URI) key; it
// works on its argument, so it keeps no state.
uint64_t splitmix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Turns a counter key's integer direction back into the word the commands use; any value other
// than to_session reads as "from".
const char *dir_text(int dir)
{
    return dir == static_cast<int>(impair_dir::to_session) ? "to" : "from";
}

// Leaves `dir` untouched and returns false for any word but "to" or "from", so callers must check
// the result before using `dir`.
bool parse_dir(const std::string &w, impair_dir &dir)
{
    if (w == "to") dir = impair_dir::to_session;
    else if (w == "from") dir = impair_dir::from_session;
    else return false;
    return true;
}

// Decimal only: errno catches overflow, `*end` catches trailing characters, and the leading '-'
// check rejects signed input, which strtoull would accept and negate.
bool parse_u32(const std::string &s, uint32_t &v)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long long n = strtoull(s.c_str(), &end, 10);
    if (s.empty() || errno || *end || n > 0xFFFFFFFFull || s[0] == '-') return false;
    v = static_cast<uint32_t>(n);
    return true;
}

// A percentage 0..100 (decimals allowed) as a probability.
bool parse_percent(const std::string &s, double &p)
{
    // `!(v >= 0 && v <= 100)` also rejects NaN, which fails every comparison; for example "2.5"
    // passes and stores 0.025.
    char *end = nullptr;
    errno = 0;
    const double v = strtod(s.c_str(), &end);
    if (s.empty() || errno || *end || !(v >= 0 && v <= 100)) return false;
    p = v / 100;
    return true;
}

}  // namespace

// Advances the caller's state in place, so each draw moves the stream it came from.
uint64_t impairer::next(uint64_t &s)
{
    // splitmix64: small, fast and the same everywhere (std:: distributions are not).
    s += 0x9E3779B97F4A7C15ULL;
    uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

double impairer::unit(uint64_t &s)
{
    // Keeps the top 53 bits, which a double holds exactly, and scales by 2^-53, so 0 is possible
    // and 1 is not.
    return static_cast<double>(next(s) >> 11) * 0x1.0p-53;
}

void impairer::reseed(uint64_t seed)
{
    // Dropping the streams makes stream_for rebuild each one from the new seed on next use, with
    // its Gilbert-Elliott state back to good; clearing the busy times empties every bottleneck
    // queue.
    seed_ = seed;
    streams_.clear();
    busy_until_us_.clear();
}

impairer::stream &impairer::stream_for(impair_dir dir, uint16_t uri)
{
    // Streams are created lazily, on the first datagram of a pair that gets past the repair
    // switch.
    const auto key = std::make_pair(static_cast<int>(dir), uri);
    auto it = streams_.find(key);
    if (it != streams_.end()) return it->second;
    // Each (direction, URI) draws from its own stream, so that the loss pattern of one URI does not depend on
    // how much of the others went by.
    stream s;
    // The direction sits above the 16-bit URI, so every (direction, URI) pair mixes a distinct
    // value into the seed.
    s.rng = splitmix(seed_ ^ splitmix((static_cast<uint64_t>(dir) << 16) | uri));
    return streams_.emplace(key, s).first->second;
}

void impairer::set_rule(impair_dir dir, std::optional<uint16_t> uri, const impair_rule &rule)
{
    // A rule replaces any earlier one for the same key as a whole; nothing from the previous rule
    // is merged in.
    if (uri)
        rules_[{static_cast<int>(dir), *uri}] = rule;
    else
        any_uri_[static_cast<int>(dir)] = rule;
}

void impairer::clear_rules()
{
    // Counters are kept here (impair-clear resets them separately); every link goes back to the
    // default bottleneck_rule, whose kbps of 0 means no bottleneck.
    rules_.clear();
    any_uri_.clear();
    for (auto &l : links_) l = bottleneck_rule{};
    busy_until_us_.clear();
    drop_repair_ = false;
}

void impairer::set_bottleneck(impair_dir dir, const bottleneck_rule &b)
{
    // Only this direction's busy times are erased, so the changed link starts from an empty queue
    // while the other direction keeps its backlog.
    links_[static_cast<int>(dir)] = b;
    for (auto it = busy_until_us_.begin(); it != busy_until_us_.end();)
        it = it->first.first == static_cast<int>(dir) ? busy_until_us_.erase(it) : std::next(it);
}

bool impairer::active() const
{
    // While this is false, apply passes every datagram through at `now` without counting it or
    // drawing from any stream.
    return drop_repair_ || !rules_.empty() || !any_uri_.empty() || links_[0].kbps || links_[1].kbps;
}

const impair_rule *impairer::rule_for(impair_dir dir, uint16_t uri, uint32_t uid) const
{
    // A per-URI rule wins over the direction-wide one, and the uid filter is checked on whichever
    // was chosen: a per-URI rule for another uid yields no rule at all rather than the
    // direction-wide one.
    const impair_rule *r = nullptr;
    auto it = rules_.find({static_cast<int>(dir), uri});
    if (it != rules_.end()) {
        r = &it->second;
    } else {
        auto any = any_uri_.find(static_cast<int>(dir));
        if (any != any_uri_.end()) r = &any->second;
    }
    if (r != nullptr && r->uid != 0 && r->uid != uid) return nullptr;
    return r;
}

std::vector<impairer::delivery> impairer::apply(impair_dir dir, uint16_t uri, uint32_t uid, const uint8_t *p,
                                                size_t n, clock_ms now)
{
    std::vector<delivery> out;
    if (!active()) {
        out.push_back({now, std::vector<uint8_t>(p, p + n)});
        return out;
    }
    // The entry is created on first use, so counters list only pairs that were seen while the
    // layer was active.
    impair_counters &c = counters_[{static_cast<int>(dir), uri}];
    c.in++;
    c.in_bytes += n;
    // Repair requests are dropped before any random draw, so the switch does not shift the
    // stream's pattern.
    if (drop_repair_ && dir == impair_dir::from_session &&
        (uri == kRetransmitAudioRequest || uri == kRetransmitVideoRequest)) {
        c.repair_dropped++;
        return out;
    }
    const impair_rule *rule = rule_for(dir, uri, uid);
    const impair_rule none;
    // With no matching rule a default impair_rule applies, which changes nothing, but the draws
    // below still happen and the bottleneck still applies.
    const impair_rule &r = rule ? *rule : none;

    // A fixed number of draws per datagram, whatever the rule: changing one knob does not shift the others.
    stream &st = stream_for(dir, uri);
    // Nine draws for every datagram that gets here (eight in [0, 1), one raw 64-bit), taken even
    // for knobs that are off.
    const double u_state = unit(st.rng), u_burst = unit(st.rng), u_drop = unit(st.rng), u_jitter = unit(st.rng),
                 u_reorder = unit(st.rng), u_dup = unit(st.rng), u_trunc = unit(st.rng), u_corrupt = unit(st.rng);
    // One raw value serves both the truncation point (low bits, by modulo) and the corrupted bit
    // (bits from 20 up).
    const uint64_t u_where = next(st.rng);

    if (r.ge_p > 0) {
        // The state moves first, then decides this datagram's fate.
        st.bad = st.bad ? !(u_state < r.ge_r) : u_state < r.ge_p;
        // With the default ge_loss_bad of 1, every datagram in the bad state is lost.
        if (u_burst < (st.bad ? r.ge_loss_bad : r.ge_loss_good)) {
            c.burst_dropped++;
            return out;
        }
    }
    if (u_drop < r.drop) {
        c.dropped++;
        return out;
    }

    clock_ms due = now;
    const bottleneck_rule &link = links_[static_cast<int>(dir)];
    if (link.kbps) {
        // Bytes still queued = the time the session's link stays busy, at its rate.
        uint64_t &busy_until_us = busy_until_us_[{static_cast<int>(dir), uid}];
        const uint64_t now_us = now * 1000;
        const uint64_t backlog_us = busy_until_us > now_us ? busy_until_us - now_us : 0;
        // Backlog in bytes at the link rate: 10000 us at 1000 kbps is 10000*1000/8000 = 1250
        // bytes.
        const uint64_t queued = backlog_us * link.kbps / 8000;
        // A datagram that does not fit is lost and leaves busy_until_us unchanged, so it uses no
        // link time.
        if (queued + n > link.queue_bytes) {
            c.tail_dropped++;
            return out;
        }
        // Serialization time in microseconds: 1250 bytes at 1000 kbps gives 1250*8000/1000 = 10000
        // us; kbps is nonzero here, so the division is defined.
        const uint64_t tx_us = static_cast<uint64_t>(n) * 8000 / link.kbps;
        // An idle link starts sending now; a busy one queues this datagram behind the last
        // accepted one.
        busy_until_us = std::max(busy_until_us, now_us) + tx_us;
        // Rounded up to whole milliseconds, so the copy is never due before its last bit leaves
        // the link.
        due = (busy_until_us + 999) / 1000;
    }

    std::vector<uint8_t> data(p, p + n);
    // Needs at least two body bytes; keep runs from the header size to n-1, so between one and all
    // body bytes are cut, e.g. n=20 gives keep in 6..19.
    if (u_trunc < r.truncate && n > kImpairFrameHeader + 1) {
        // Cut inside the body and mend the length field, so the frame still reaches the URI's parser.
        const size_t keep = kImpairFrameHeader + (u_where % (n - kImpairFrameHeader));
        data.resize(keep);
        // Bytes 0 and 1 hold the total length low byte first, so keep=19 writes 19 then 0.
        data[0] = static_cast<uint8_t>(keep & 0xFF);
        data[1] = static_cast<uint8_t>(keep >> 8);
        c.truncated++;
    }
    // Applied after truncation, to the kept body only; a frame cut down to its header has no body
    // bits and is left alone.
    if (u_corrupt < r.corrupt && data.size() > kImpairFrameHeader) {
        const size_t bits = (data.size() - kImpairFrameHeader) * 8;
        // For example a 4-byte body has 32 bits, and bit 13 flips bit 5 of body byte 1.
        const size_t bit = (u_where >> 20) % bits;
        data[kImpairFrameHeader + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        c.corrupted++;
    }

    int64_t delay = r.delay_ms;
    // Uniform over -jitter..+jitter whole milliseconds: with delay 50 and jitter 10, u*21
    // truncates to 0..20, giving 40..60.
    if (r.jitter_ms) delay += static_cast<int64_t>(u_jitter * (2.0 * r.jitter_ms + 1)) - r.jitter_ms;
    if (u_reorder < r.reorder) {
        delay += r.reorder_ms;
        c.reordered++;
    }
    // A net delay at or below zero leaves due at now or the bottleneck time; a copy is never moved
    // earlier.
    if (delay > 0) {
        due += static_cast<clock_ms>(delay);
        c.delayed++;
    }
    // Both copies carry the same bytes, truncated or corrupted alike; the second is 1 ms later,
    // which keeps the vector in due order.
    const bool dup = u_dup < r.duplicate;
    if (dup) {
        c.duplicated++;
        out.push_back({due, data});
        out.push_back({due + 1, std::move(data)});
    } else {
        out.push_back({due, std::move(data)});
    }
    // Counts copies, so a duplicated datagram adds 2.
    c.out += out.size();
    return out;
}

std::vector<std::string> impairer::counter_lines() const
{
    std::vector<std::string> lines;
    // Lines come out ordered by direction, then URI, as the map sorts its keys.
    for (const auto &[key, c] : counters_) {
        lines.push_back(std::string("impair dir=") + dir_text(key.first) + " uri=" + std::to_string(key.second) +
                        " in=" + std::to_string(c.in) + " out=" + std::to_string(c.out) +
                        " dropped=" + std::to_string(c.dropped) + " burst_dropped=" + std::to_string(c.burst_dropped) +
                        " tail_dropped=" + std::to_string(c.tail_dropped) +
                        " repair_dropped=" + std::to_string(c.repair_dropped) + " delayed=" + std::to_string(c.delayed) +
                        " reordered=" + std::to_string(c.reordered) + " duplicated=" + std::to_string(c.duplicated) +
                        " truncated=" + std::to_string(c.truncated) + " corrupted=" + std::to_string(c.corrupted) +
                        " in_bytes=" + std::to_string(c.in_bytes));
    }
    for (int d = 0; d < 2; d++)
        if (links_[d].kbps)
            lines.push_back(std::string("bottleneck dir=") + dir_text(d) + " kbps=" + std::to_string(links_[d].kbps) +
                            " queue=" + std::to_string(links_[d].queue_bytes));
    return lines;
}

std::string impairer::parse_rule_command(const std::vector<std::string> &w)
{
    // The words are those after the command name: the direction, a URI or "all", then the
    // settings.
    if (w.size() < 2) return "want to|from URI|all key=value ...";
    impair_dir dir;
    if (!parse_dir(w[0], dir)) return "direction is to or from";
    std::optional<uint16_t> uri;
    if (w[1] != "all") {
        uint32_t u = 0;
        if (!parse_u32(w[1], u) || u > 0xFFFF) return "bad URI " + w[1];
        uri = static_cast<uint16_t>(u);
    }
    // Settings start from defaults, so a command replaces the rule as a whole: keys left out go
    // back to their defaults, and a command with no settings installs a rule that changes nothing
    // yet makes the layer active.
    impair_rule r;
    bool off = false;
    for (size_t i = 2; i < w.size(); i++) {
        // "off" may stand anywhere among the settings; the others are still checked, and a bad one
        // rejects the command before anything is removed.
        if (w[i] == "off") {
            off = true;
            continue;
        }
        const size_t eq = w[i].find('=');
        if (eq == std::string::npos) return "bad setting " + w[i];
        const std::string k = w[i].substr(0, eq), v = w[i].substr(eq + 1);
        bool good = false;
        // Percentages become probabilities, the millisecond settings are capped at 60000, and uid
        // takes any 32-bit value with 0 meaning every session.
        if (k == "drop") good = parse_percent(v, r.drop);
        else if (k == "delay") good = parse_u32(v, r.delay_ms) && r.delay_ms <= 60000;
        else if (k == "jitter") good = parse_u32(v, r.jitter_ms) && r.jitter_ms <= 60000;
        else if (k == "dup") good = parse_percent(v, r.duplicate);
        else if (k == "reorder") good = parse_percent(v, r.reorder);
        else if (k == "reorder-ms") good = parse_u32(v, r.reorder_ms) && r.reorder_ms <= 60000;
        else if (k == "truncate") good = parse_percent(v, r.truncate);
        else if (k == "corrupt") good = parse_percent(v, r.corrupt);
        else if (k == "uid") good = parse_u32(v, r.uid);
        else if (k == "ge") {
            // P,R[,LOSS_BAD[,LOSS_GOOD]] in percent
            std::vector<std::string> parts;
            // Splits on every comma and keeps empty pieces: "5,50" gives two parts, while "5,"
            // gives an empty second part that parse_percent rejects.
            for (size_t at = 0;;) {
                const size_t comma = v.find(',', at);
                parts.push_back(v.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
            // Parsing stops at the first bad part, and that rule is thrown away with the error;
            // loss values left out keep their defaults of 100% in bad and 0% in good.
            good = parts.size() >= 2 && parts.size() <= 4 && parse_percent(parts[0], r.ge_p) &&
                   parse_percent(parts[1], r.ge_r) && (parts.size() < 3 || parse_percent(parts[2], r.ge_loss_bad)) &&
                   (parts.size() < 4 || parse_percent(parts[3], r.ge_loss_good));
        }
        if (!good) return "bad setting " + w[i];
    }
    // Removing a rule that does not exist is not an error.
    if (off) {
        if (uri) rules_.erase({static_cast<int>(dir), *uri});
        else any_uri_.erase(static_cast<int>(dir));
        return "";
    }
    set_rule(dir, uri, r);
    return "";
}

std::string impairer::parse_bottleneck_command(const std::vector<std::string> &w)
{
    // A KBPS of 0 is accepted and turns the direction's bottleneck off; without QUEUE_BYTES the
    // default of 30000 holds.
    if (w.size() < 2 || w.size() > 3) return "want to|from KBPS [QUEUE_BYTES]";
    impair_dir dir;
    if (!parse_dir(w[0], dir)) return "direction is to or from";
    bottleneck_rule b;
    if (!parse_u32(w[1], b.kbps)) return "bad rate " + w[1];
    if (w.size() == 3 && (!parse_u32(w[2], b.queue_bytes) || b.queue_bytes < 1500))
        return "queue is at least 1500 bytes";
    set_bottleneck(dir, b);
    return "";
}

}  // namespace loopnet

// The fake servers: access point with zelk, report sink and drem media servers, each on its own
// 127.0.0.x UDP socket, with the injections the control commands set. Single-threaded: the loop in
// loopnet.cpp feeds datagrams and commands in and calls flush() for what is due.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "impair.h"
#include "media_capture.h"
#include "records.h"

namespace loopnet {

using clock_ms = uint64_t;  // monotonic milliseconds

struct impairment {
    bool silent = false;           // blackhole: datagrams are logged and dropped
    uint32_t delay_ms = 0;         // every answer waits this long
    uint32_t copies = 1;           // every answer is sent this many times
    uint32_t malform_left = 0;     // the next answers are spoilt ...
    std::string malform_kind;      // ... this way: short, badlen, badtype, badbody
    std::set<uint16_t> ignored;    // requests of these URIs get no answer
};

enum class role_kind { ap, report, drem };

struct endpoint {
    std::string name;  // "ap", "report", "drem1", ...
    role_kind kind = role_kind::ap;
    sockaddr_in addr{};
    int fd = -1;
    impairment imp;
    // drem answers that the control commands choose (0: the normal behaviour)
    uint32_t login_code = 0;
    uint32_t renew_code = 0;
    uint32_t conflict_code = 0;
    // access points: the zelk answer code of this instance (0: the shared `ap-code`)
    uint32_t ap_code = 0;
    // what crossed this socket, for tests to tell which server answered
    uint64_t rx = 0;
    uint64_t tx = 0;
};

// The peer video of one session (video_relay.cpp): what reached it and what it asked for.
struct video_counters {
    uint64_t n_relayed = 0;             // 148 relayed to this session
    uint64_t n_unsubscribed = 0;        // 148 not relayed: the session does not take that stream
    uint64_t n_requests = 0;            // 107 sent by this session
    uint64_t n_request_seqs = 0;        // numbers in them
    uint64_t max_request_seqs = 0;      // most numbers in one request
    uint32_t max_tries = 0;             // most requests naming one (sender, stream, number)
    int64_t min_request_gap_ms = -1;    // shortest gap between two requests to one (sender, stream); -1: none
    uint64_t n_requests_dropped = 0;    // 107 naming no session
    uint64_t n_requests_received = 0;   // 107 forwarded to this session
    uint64_t n_answers_sent = 0;        // 149 sent by this session
    uint64_t n_answers_unrouted = 0;    // 149 matching no recorded request
    uint64_t n_answers_received = 0;    // 149 routed to this session
    uint64_t n_answers_to_loopnet = 0;  // 149 answering loopnet's own requests
    std::map<std::pair<uint32_t, uint8_t>, clock_ms> last_request_at;
    std::map<std::tuple<uint32_t, uint8_t, uint16_t>, uint32_t> tries;
};

struct session {
    uint32_t cid = 0;
    uint32_t uid = 0;
    sockaddr_in from{};
    std::string drem;       // endpoint name
    uint32_t version = 0;   // dataset version: login detail 18, then each 128
    uint32_t streams = 7;   // login detail 11
    uint32_t audio_rx = 0;  // 144s received
    uint32_t video_rx = 0;  // 148s received
    uint16_t reset_seq = 0;
    clock_ms last_seen = 0;
    // Signalling this session sent (relay.cpp): the subscriptions of its latest 128 and what it counted.
    int64_t stream_type = -1;                  // "streamType" of the latest 128, -1 before one
    std::map<uint32_t, uint32_t> peer_masks;   // "peers" of the latest 128: uid -> subscribed streams
    uint64_t n_broadcasts = 0;                 // 31 and 97 relayed
    uint64_t n_user_reports = 0;               // 34 consumed
    uint64_t n_syncs = 0;                      // 128 consumed
    uint64_t n_feedback = 0;                   // 143 forwarded
    uint64_t n_feedback_dropped = 0;           // 143 for a peer that has no session
    bytes last_user_report;                    // body of the latest 34
    std::string last_status;                   // JSON of the latest 128, without its zero byte
    video_counters video;
    // Audio this session sent, asked for and answered (audio_relay.cpp).
    struct audio_counters {
        uint64_t n_relayed = 0;           // 25s made from its 144s
        uint64_t n_unsubscribed = 0;      // receivers skipped: not subscribed to its audio
        uint64_t n_req = 0;               // 26s it sent
        uint64_t n_req_seqs = 0;          // sequences they named
        uint64_t max_req_seqs = 0;        // most sequences in one
        uint64_t n_req_dropped = 0;       // 26s naming no other session
        uint64_t n_req_forwarded = 0;     // 26s forwarded to it
        uint64_t max_times_asked = 0;     // most requests it made for one frame
        uint64_t min_req_gap_ms = ~0ull;  // least time between two of its 26s
        uint64_t min_req_step = ~0ull;    // least step between two sequences of one 26
        clock_ms last_req_at = 0;
        uint64_t n_answers = 0;           // 145s it sent
        uint64_t n_answers_routed = 0;    // 27s made from them
        uint64_t n_answers_unasked = 0;   // answered frames nobody asked for
        std::map<std::pair<uint32_t, uint16_t>, uint32_t> times_asked;  // (peer, seq) -> its requests
        std::map<uint16_t, std::set<uint32_t>> requesters;              // its frames asked for -> by whom
    } audio;
};

struct options {
    std::string app_id;                 // empty: any key is accepted
    uint32_t first_cid = 1000;
    uint32_t session_expiry_ms = 10000;
    std::string zyn_ip;                 // default: the access point's address
    uint16_t zyn_port = 0;
    std::string zyn2_ip;                // a second messaging address, when set
    uint16_t zyn2_port = 0;
    uint32_t zyn_code = 0;
    uint32_t report_code = 0;
    uint32_t ap_code = 0;               // forced zelk result, 0: decided by the key
    uint32_t bad_key_code = 9;          // zelk result for an unknown key
};

using line_sink = std::function<void(const std::string &)>;

class servers {
public:
    servers(options opts, line_sink out) : opts_(std::move(opts)), out_(std::move(out)) {}

    // Binds a role's socket; false (with a line) when it cannot.
    bool add_endpoint(const std::string &name, role_kind kind, const std::string &ip, uint16_t port);
    const std::vector<std::unique_ptr<endpoint>> &endpoints() const { return endpoints_; }

    void on_datagram(endpoint &ep, const uint8_t *p, size_t n, const sockaddr_in &from, clock_ms now);
    // One control line; answers "ok ..." or "err ..." through the sink. False on "quit".
    bool on_command(const std::string &line, clock_ms now);
    // Sends what is due and expires silent sessions; returns the ms until the next due send (or 100).
    int flush(clock_ms now);

    // Another access point ("ap2", "ap3", ...) on IP:PORT.
    bool add_access_point(const std::string &ip, uint16_t port);

    // The seeded impairment of drem datagrams (impair.h); command-line options set it before the loop runs.
    impairer &impairment_layer() { return impair_; }

private:
    struct pending {
        clock_ms due;
        int fd;
        sockaddr_in to;
        bytes data;
        std::string what;  // log text
        endpoint *from = nullptr;
    };

    endpoint *find(const std::string &name);
    std::vector<endpoint *> select(const std::string &name);
    // Sent at `now`, or at `not_before` when that is later (both before the role's delay and the impairment).
    void send(endpoint &ep, const sockaddr_in &to, uint16_t uri, bytes frame, clock_ms now, clock_ms not_before = 0);
    void send_due(clock_ms now);
    // A datagram to a role, once the impairment layer has let it through (now or later).
    void handle_datagram(endpoint &ep, const uint8_t *p, size_t n, const sockaddr_in &from, clock_ms now);
    void handle_due(clock_ms now);
    // The uid of the session at that address, 0 when none.
    uint32_t uid_at(const endpoint &ep, const sockaddr_in &to) const;
    // "impair ...", "bottleneck ...", "drop-repair-requests on|off", "impair-seed N", "impair-counters",
    // "impair-clear": nullopt for another command, else the error text (empty: done).
    std::optional<std::string> on_impair_command(const std::vector<std::string> &w);

    void on_ap(endpoint &ep, uint16_t uri, const uint8_t *body, size_t len, const sockaddr_in &from, clock_ms now);
    void on_drem(endpoint &ep, uint16_t uri, const uint8_t *body, size_t len, const sockaddr_in &from, clock_ms now);
    void on_login(endpoint &ep, const uint8_t *body, size_t len, const sockaddr_in &from, clock_ms now);
    // Commands on single instances (per access point codes, closed ports, counters); false when `w` is
    // none of them.
    bool on_instance_command(const std::vector<std::string> &w, const std::string &line);
    bool close_endpoint(endpoint &ep);
    bool reopen_endpoint(endpoint &ep);
    void relay(endpoint &ep, const session &s, uint16_t uri, const uint8_t *body, size_t len, clock_ms now);
    // Signalling between the sessions of a channel (relay.cpp): broadcasts, user reports, subscriptions and
    // peer packets. False when `uri` is none of them.
    bool on_signalling(endpoint &ep, session &s, uint16_t uri, const uint8_t *body, size_t len, clock_ms now);
    // "peerstate CID UID": one line with that session's subscriptions and counters; "broadcast-push CID UID FIRST
    // COUNT PER_SECOND": peer states from made-up uids to that session. False when `w` is neither.
    bool on_signalling_command(const std::vector<std::string> &w, const std::string &line, clock_ms now);

    // Audio (audio_relay.cpp): 144 relayed as 25, 26 forwarded, 145 routed back as 27; false for another URI.
    bool on_audio(endpoint &ep, session &s, uint16_t uri, const uint8_t *body, size_t len, clock_ms now);
    // "audiostate CID UID" and "audio-req CID FROM TO FIRST N"; false when `w` is neither.
    bool on_audio_command(const std::vector<std::string> &w, const std::string &line, clock_ms now);
    void send_to_session(endpoint &ep, const session &to, uint16_t uri, const bytes &body, clock_ms now);

    uint32_t cid_for(const std::string &channel);
    uint32_t allocate_uid(uint32_t cid);
    std::string ticket_for(uint32_t cid, uint32_t uid, uint64_t expiry_s) const;
    bool ticket_valid(const std::string &ticket, uint32_t cid, uint32_t uid) const;
    bool key_accepted(const std::string &key) const;
    ap_addr_info_v2 address_of(const endpoint &ep, const std::string &ticket) const;
    // To every session of `ep`, sent from `via` (another role's socket) when given.
    void push_to_sessions(endpoint &ep, uint16_t uri, const std::function<bytes(session &)> &make, clock_ms now,
                          endpoint *via = nullptr);

    // "media CID UID" (a counters line) and "capture DIR" (the files); nullopt for another command, else the
    // error text (empty: done). In media_commands.cpp.
    std::optional<std::string> on_media_command(const std::vector<std::string> &w);
    // Peer video (video_relay.cpp): 148 relayed by subscription, 107 forwarded, 149 routed back. True when
    // the packet is done with; 148 also goes on to the media recorder.
    bool on_video(endpoint &ep, session &s, uint16_t uri, const uint8_t *body, size_t len, clock_ms now);
    // "videostate CID UID", "video-push ..." and "video-unsubscribed on|off"; false when `w` is neither.
    bool on_video_command(const std::vector<std::string> &w, const std::string &line, clock_ms now);
    // The streams `receiver` takes from `sender_uid`: its peer mask, else its latest "streamType", else login's.
    uint32_t video_mask_of(const session &receiver, uint32_t sender_uid) const;
    void forget_old_requests(clock_ms now);

    options opts_;
    line_sink out_;
    media_recorder media_;
    std::vector<std::unique_ptr<endpoint>> endpoints_;
    std::map<std::string, uint32_t> cids_;
    std::map<uint32_t, std::set<uint32_t>> uids_;  // per cid, uids handed out or asked for
    std::set<std::string> tokens_;
    std::map<std::pair<uint32_t, uint32_t>, session> sessions_;
    std::deque<pending> queue_;
    struct rexfer_request {
        clock_ms at = 0;
        std::set<uint32_t> requesters;  // uid 0: loopnet itself
    };
    // 107 forwarded, by (cid, sender asked, req_ms), for routing the 149 answers back.
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, rexfer_request> rexfer_requests_;
    bool video_to_unsubscribed_ = false;  // "video-unsubscribed on": 148s relayed whatever the subscriptions
    bool audio_to_unsubscribed_ = false;  // "audio-unsubscribed on": 144s relayed whatever the subscriptions
    struct inbound {  // a datagram from a session held back by the impairment layer
        clock_ms due;
        endpoint *ep;
        sockaddr_in from;
        bytes data;
    };
    std::deque<inbound> inbound_;
    impairer impair_;
    sockaddr_in last_ap_client_{};
    bool have_ap_client_ = false;
    uint64_t ticket_secret_ = 0x6c6f6f706e657421ULL;
};

std::string addr_text(const sockaddr_in &a);
bool parse_addr(const std::string &text, std::string &ip, uint16_t &port);

}  // namespace loopnet

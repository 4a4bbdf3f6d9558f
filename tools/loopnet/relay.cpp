// The drem role's signalling between the sessions of one channel: broadcasts (31, 97) relayed to the other
// sessions, user reports (34) consumed and kept, subscriptions (128) parsed and their version echoed by the
// pongs, and peer packets (143) forwarded to the session they name. Every packet reaching here has already
// been stamped by its session (cid, uid and source address), so a sender cannot speak for another uid.
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "servers.h"

namespace loopnet {

namespace {

std::string num(uint64_t v)
{
    return std::to_string(v);
}

// The "streamType" number and the "peers" pairs of the kit's subscription JSON; anything else is skipped.
// The text comes from a client: every step is bounded by the string.
void parse_status(const std::string &json, int64_t &stream_type, std::map<uint32_t, uint32_t> &masks)
{
    // Both results are reset first, so a subscription that omits a part replaces the old one: -1
    // means no stream type and an empty map means no peers.
    stream_type = -1;
    masks.clear();
    // Only spaces, colons, commas and '[' are skipped before the digits. Any other character, or
    // the end of the text, yields -1, so quoted or negative numbers are not read.
    auto number_after = [&](size_t at, size_t &end) -> int64_t {
        while (at < json.size() && !isdigit(static_cast<unsigned char>(json[at]))) {
            if (json[at] != ' ' && json[at] != ':' && json[at] != '[' && json[at] != ',') return -1;
            ++at;
        }
        if (at >= json.size()) return -1;
        int64_t v = 0;
        // Digits are taken only while the value fits in 32 bits. One digit too many makes v exceed
        // 0xFFFFFFFF, and the result is -1.
        while (at < json.size() && isdigit(static_cast<unsigned char>(json[at])) && v <= 0xFFFFFFFFll)
            v = v * 10 + (json[at++] - '0');
        end = at;
        return v <= 0xFFFFFFFFll ? v : -1;
    };
    size_t end = 0;
    const size_t st = json.find("\"streamType\"");
    // 12 is the length of the quoted key, so the digit search starts just past its closing quote.
    if (st != std::string::npos) stream_type = number_after(st + 12, end);
    size_t at = json.find("\"peers\"");
    if (at == std::string::npos) return;
    at = json.find('[', at);
    if (at == std::string::npos) return;
    ++at;
    // For "peers":[[1002,3],[1003,1]] the loop finds each inner '[', reads 1002 and then 3, moves
    // past them, and ends with {1002:3, 1003:1}. It stops when no '[' remains or a number fails.
    while (at < json.size()) {
        const size_t open = json.find('[', at);
        if (open == std::string::npos) return;
        const int64_t uid = number_after(open + 1, end);
        if (uid < 0) return;
        const int64_t mask = number_after(end, end);
        if (mask < 0) return;
        // A uid listed twice keeps its last mask.
        masks[static_cast<uint32_t>(uid)] = static_cast<uint32_t>(mask);
        at = end;
    }
}

}  // namespace

// Returns true for every URI it owns, malformed or not, so on_drem stops there. False lets on_drem
// try the audio and video handlers.
bool servers::on_signalling(endpoint &ep, session &s, uint16_t uri, const uint8_t *body, size_t len, clock_ms now)
{
    switch (uri) {
    case uri::kBroadcast:
    case uri::kBroadcast3: {
        std::optional<std::string> payload;
        // Both broadcast forms carry a payload that must itself be a whole frame. A failed decode
        // leaves payload empty, and the packet is logged as malformed and not relayed.
        if (uri == uri::kBroadcast) {
            if (auto b = decode<PBroadcastPacket>(body, len)) payload = b->payload;
        } else {
            if (auto b = decode<PBroadcastPacket3>(body, len)) payload = b->payload;
        }
        auto inner = payload ? parse_frame(reinterpret_cast<const uint8_t *>(payload->data()), payload->size())
                             : std::nullopt;
        if (!inner) {
            out_("malformed " + ep.name + " uri=" + num(uri));
            return true;
        }
        std::string line = "event broadcast " + ep.name + " uri=" + num(uri) + " uid=" + num(s.uid) +
                           " inner=" + num(inner->server_type) + "," + num(inner->uri);
        // Only the inner peer-state message is decoded further, to log its state. Other inner
        // frames are relayed unread.
        if (inner->server_type == kInnerPeerStateType && inner->uri == kInnerPeerStateUri) {
            auto st = decode<PPeerState_B>(inner->body, inner->body_len);
            line += st ? " state=" + num(st->state) : std::string(" state=malformed");
        }
        out_(line);
        s.n_broadcasts++;
        // The sender's body goes out unchanged under the same URI to every other session of the
        // channel.
        relay(ep, s, uri, body, len, now);
        return true;
    }
    case uri::kUserReport: {
        auto report = decode<PUserReport>(body, len);
        auto inner = report ? parse_frame(reinterpret_cast<const uint8_t *>(report->data.data()), report->data.size())
                            : std::nullopt;
        if (!inner) {
            out_("malformed " + ep.name + " uri=34");
            return true;
        }
        s.n_user_reports++;
        // The whole raw body is kept and replaces any earlier report. The peerstate command prints
        // it in hex.
        s.last_user_report.assign(body, body + len);
        std::string line = "event report " + ep.name + " uid=" + num(s.uid) + " inner=" + num(inner->server_type) +
                           "," + num(inner->uri);
        // A billing inner frame is decoded only for the peer count in the log line.
        if (inner->server_type == kInnerBillingType && inner->uri == kInnerBillingUri) {
            auto bill = decode<PVideoBilling_v3>(inner->body, inner->body_len);
            line += bill ? " peers=" + num(bill->peer_states.size()) : std::string(" billing=malformed");
        }
        out_(line);
        return true;
    }
    case uri::kSyncStatus: {
        auto sync = decode<PSynchronizeStatus>(body, len);
        if (!sync) {
            out_("malformed " + ep.name + " uri=128");
            return true;
        }
        std::string json = sync->status;
        // One trailing NUL sent by the kit is removed, so the stored and logged text ends without
        // it.
        if (!json.empty() && json.back() == '\0') json.pop_back();
        // The version stored here is what pongs and token renewals echo back to this session.
        s.version = sync->version;
        s.n_syncs++;
        s.last_status = json;
        parse_status(json, s.stream_type, s.peer_masks);
        out_("event sync " + ep.name + " uid=" + num(s.uid) + " version=" + num(sync->version) + " status=" + json);
        return true;
    }
    case kPeerFeedback: {
        auto fb = decode<PVideoRtcpFeedback>(body, len);
        if (!fb) {
            out_("malformed " + ep.name + " uri=143");
            return true;
        }
        // The target is looked up only in the sender's own channel, so a uid in another channel is
        // never reached.
        auto to = sessions_.find({s.cid, fb->peer_uid});
        // Feedback naming the sender itself, or a uid with no session, is counted as dropped and
        // goes nowhere.
        if (to == sessions_.end() || fb->peer_uid == s.uid) {
            s.n_feedback_dropped++;
            out_("event feedback-dropped " + ep.name + " uid=" + num(s.uid) + " peer=" + num(fb->peer_uid));
            return true;
        }
        s.n_feedback++;
        out_("event feedback " + ep.name + " uid=" + num(s.uid) + " peer=" + num(fb->peer_uid) + " kind=" +
             num(fb->uri) + " len=" + num(fb->payload.size()));
        endpoint *out = find(to->second.drem);
        // The frame goes out from the drem endpoint the target logged in on, or from ep if that
        // name no longer resolves, to the target's login address.
        send(out ? *out : ep, to->second.from, uri, make_frame(kServerTypeDrem, uri, bytes(body, body + len)), now);
        return true;
    }
    default:
        return false;
    }
}

bool servers::on_signalling_command(const std::vector<std::string> &w, const std::string &line, clock_ms now)
{
    // Returns false for any other command, so on_command tries the next handler.
    if (w.empty() || (w[0] != "peerstate" && w[0] != "broadcast-push")) return false;
    auto err = [&](const std::string &why) {
        out_("err " + line + ": " + why);
        return true;
    };
    std::vector<uint32_t> n;
    for (size_t i = 1; i < w.size(); ++i) {
        uint32_t v = 0;
        // Each argument must be a whole unsigned 32-bit number. from_chars stops at the first bad
        // character, and the end check rejects words such as 12x or -1.
        const auto r = std::from_chars(w[i].data(), w[i].data() + w[i].size(), v);
        if (r.ec != std::errc() || r.ptr != w[i].data() + w[i].size()) return err("not a number: " + w[i]);
        n.push_back(v);
    }
    const bool push = w[0] == "broadcast-push";
    if (n.size() != (push ? 5u : 2u)) return err(push ? "want CID UID FIRST COUNT PER_SECOND" : "want CID UID");
    auto it = sessions_.find({n[0], n[1]});
    if (it == sessions_.end()) return err("no such session");
    if (push) {
        // A relay that forwards whatever uid it is given: one peer state (97) from each of COUNT made-up uids,
        // spread evenly over COUNT / PER_SECOND seconds.
        const uint32_t first = n[2], count = n[3], per_second = n[4];
        // first + count must stay within 32 bits so the made-up uids do not wrap. A PER_SECOND of
        // 0 would divide by zero below.
        if (per_second == 0 || uint64_t{first} + count > 0xFFFFFFFFull) return err("bad FIRST, COUNT or PER_SECOND");
        endpoint *ep = find(it->second.drem);
        if (ep == nullptr) return err("no drem endpoint");
        const bytes state = make_frame(kInnerPeerStateType, kInnerPeerStateUri, encode(PPeerState_B{0x110, 1, 0}));
        for (uint32_t i = 0; i < count; ++i) {
            // Built from the command's cid, the made-up uid first + i, the loop index and now cut
            // to 16 bits, with the peer-state frame as payload.
            PBroadcastPacket3 b{n[0], first + i, static_cast<uint16_t>(i), static_cast<uint16_t>(now),
                                std::string(state.begin(), state.end())};
            // With COUNT 10 and PER_SECOND 5, the packets fall due at now, now + 200, and so on up
            // to now + 1800 ms. Each still passes through send, so the endpoint's delay, copies
            // and malformation apply.
            send(*ep, it->second.from, uri::kBroadcast3, frame_of(kServerTypeDrem, uri::kBroadcast3, b), now,
                 now + uint64_t{i} * 1000 / per_second);
        }
        out_("ok " + line);
        return true;
    }
    const session &s = it->second;
    std::string masks;
    // Pairs are listed as peer:mask in ascending uid order, because peer_masks is a std::map, and
    // as - when there are none.
    for (auto &[peer, mask] : s.peer_masks) masks += (masks.empty() ? "" : ",") + num(peer) + ":" + num(mask);
    out_("peerstate cid=" + num(s.cid) + " uid=" + num(s.uid) + " version=" + num(s.version) + " stream_type=" +
         std::to_string(s.stream_type) + " masks=" + (masks.empty() ? "-" : masks) + " broadcasts=" +
         num(s.n_broadcasts) + " reports=" + num(s.n_user_reports) + " syncs=" + num(s.n_syncs) + " feedback=" +
         num(s.n_feedback) + " feedback_dropped=" + num(s.n_feedback_dropped) + " audio=" + num(s.audio_rx) +
         " video=" + num(s.video_rx) + " last_report=" + (s.last_user_report.empty() ? "-" : hex(s.last_user_report)));
    out_("ok " + line);
    return true;
}

}  // namespace loopnet

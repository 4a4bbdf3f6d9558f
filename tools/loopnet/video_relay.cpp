// The drem role's peer video: 148 relayed untouched to the sessions of the channel that take the sender's
// stream (stream 0 needs subscription bit 4, stream 1 bit 2), 107 forwarded to the sender it names with the
// requester remembered by (sender, req_ms), 149 routed back to the requesters recorded for its (sender,
// req_ms); the counters the repair tests read ("videostate CID UID") and the pushes of 100, 115 and 107 that the
// control commands ask for ("video-push").
#include <algorithm>
#include <cstdlib>

#include "servers.h"

namespace loopnet {

namespace {

std::string num(uint64_t v)
{
    return std::to_string(v);
}

bool number(const std::string &s, uint32_t &v)
{
    if (s.empty() || s.size() > 10) return false;
    char *end = nullptr;
    const unsigned long n = strtoul(s.c_str(), &end, 10);
    if (*end != '\0' || n > 0xFFFFFFFFul) return false;
    v = uint32_t(n);
    return true;
}

// Recorded requests older than this are forgotten: no answer comes that late.
constexpr clock_ms kRequestMemoryMs = 5000;
// Requests remembered at most; the oldest go first.
constexpr size_t kRequestMemoryMax = 4096;

// Byte 20 of a 148 body: low 4 bits are the stream id.
constexpr size_t kVideoTypeOffset = 20;

}  // namespace

uint32_t servers::video_mask_of(const session &receiver, uint32_t sender_uid) const
{
    auto it = receiver.peer_masks.find(sender_uid);
    if (it != receiver.peer_masks.end()) return it->second;
    if (receiver.stream_type >= 0) return static_cast<uint32_t>(receiver.stream_type);
    return receiver.streams;
}

void servers::forget_old_requests(clock_ms now)
{
    for (auto it = rexfer_requests_.begin(); it != rexfer_requests_.end();) {
        if (it->second.at + kRequestMemoryMs < now || rexfer_requests_.size() > kRequestMemoryMax)
            it = rexfer_requests_.erase(it);
        else
            ++it;
    }
}

bool servers::on_video(endpoint &ep, session &s, uint16_t uri, const uint8_t *body, size_t len, clock_ms now)
{
    switch (uri) {
    case uri::kVideoData4: {
        if (len <= kVideoTypeOffset) return false;  // recorded as malformed by the media recorder
        const uint8_t stream_id = body[kVideoTypeOffset] & 0x0F;
        const uint32_t bit = stream_id == 0 ? 0x4u : stream_id == 1 ? 0x2u : 0;
        if (bit == 0) return false;
        const bytes frame = make_frame(kServerTypeDrem, uri, bytes(body, body + len));
        for (auto &[key, other] : sessions_) {
            if (key.first != s.cid || key.second == s.uid) continue;
            if (!video_to_unsubscribed_ && (video_mask_of(other, s.uid) & bit) == 0) {
                other.video.n_unsubscribed++;
                continue;
            }
            endpoint *out = find(other.drem);
            send(out ? *out : ep, other.from, uri, frame, now);
            other.video.n_relayed++;
        }
        return false;  // the media recorder still takes it
    }
    case uri::kVideoRexferReq: {
        auto req = decode<PVideoRexferReq4>(body, len);
        if (!req) {
            out_("malformed " + ep.name + " uri=107");
            return true;
        }
        video_counters &c = s.video;
        c.n_requests++;
        c.n_request_seqs += req->seqs.size();
        c.max_request_seqs = std::max<uint64_t>(c.max_request_seqs, req->seqs.size());
        const auto stream_key = std::make_pair(req->peer_uid, req->stream_type);
        auto last = c.last_request_at.find(stream_key);
        if (last != c.last_request_at.end()) {
            const clock_ms gap = now - last->second;
            if (c.min_request_gap_ms < 0 || static_cast<int64_t>(gap) < c.min_request_gap_ms)
                c.min_request_gap_ms = static_cast<int64_t>(gap);
        }
        c.last_request_at[stream_key] = now;
        for (uint16_t seq : req->seqs) {
            uint32_t &tries = c.tries[{req->peer_uid, req->stream_type, seq}];
            tries++;
            c.max_tries = std::max(c.max_tries, tries);
        }
        auto to = sessions_.find({s.cid, req->peer_uid});
        if (to == sessions_.end() || req->peer_uid == s.uid) {
            c.n_requests_dropped++;
            return true;
        }
        forget_old_requests(now);
        auto &rec = rexfer_requests_[{s.cid, req->peer_uid, req->req_ms}];
        rec.at = now;
        rec.requesters.insert(s.uid);
        endpoint *out = find(to->second.drem);
        send(out ? *out : ep, to->second.from, uri, make_frame(kServerTypeDrem, uri, bytes(body, body + len)), now);
        to->second.video.n_requests_received++;
        return true;
    }
    case uri::kVideoRexferRes: {
        auto res = decode<PVideo4RexferRes>(body, len);
        if (!res) {
            out_("malformed " + ep.name + " uri=149");
            return true;
        }
        s.video.n_answers_sent++;
        auto it = rexfer_requests_.find({s.cid, s.uid, res->req_ms});
        if (it == rexfer_requests_.end()) {
            s.video.n_answers_unrouted++;
            return true;
        }
        if (it->second.requesters.count(0)) s.video.n_answers_to_loopnet++;
        const bytes frame = make_frame(kServerTypeDrem, uri, bytes(body, body + len));
        for (uint32_t requester : it->second.requesters) {
            auto to = sessions_.find({s.cid, requester});
            if (to == sessions_.end()) continue;
            endpoint *out = find(to->second.drem);
            send(out ? *out : ep, to->second.from, uri, frame, now);
            to->second.video.n_answers_received++;
        }
        return true;
    }
    default:
        return false;
    }
}

// videostate CID UID: that session's video relay and repair counters.
// video-unsubscribed on|off: 148s go (on) to every other session, subscribed or not.
// video-push CID UID 100 STREAM [FROM]: a switch-stream request for STREAM (from uid FROM, default 0).
// video-push CID UID 115 TYPE: a server back-channel message of TYPE (3: intra request).
// video-push CID UID 107 FIRST COUNT [STREAM]: a retransmission request from loopnet itself (uid 0) naming COUNT
//   numbers from FIRST; the answers are counted in the session's answers_to_loopnet.
bool servers::on_video_command(const std::vector<std::string> &w, const std::string &line, clock_ms now)
{
    if (w.empty() || (w[0] != "videostate" && w[0] != "video-push" && w[0] != "video-unsubscribed")) return false;
    auto err = [&](const std::string &why) {
        out_("err " + line + ": " + why);
        return true;
    };
    if (w[0] == "video-unsubscribed") {
        if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) return err("want on|off");
        video_to_unsubscribed_ = w[1] == "on";
        out_("ok " + line);
        return true;
    }
    uint32_t cid = 0, uid = 0;
    if (w.size() < 3 || !number(w[1], cid) || !number(w[2], uid)) return err("want CID UID");
    auto it = sessions_.find({cid, uid});
    if (it == sessions_.end()) return err("no such session");
    session &s = it->second;
    if (w[0] == "videostate") {
        const video_counters &c = s.video;
        out_("videostate cid=" + num(cid) + " uid=" + num(uid) + " sent=" + num(s.video_rx) + " relayed=" +
             num(c.n_relayed) + " unsubscribed=" + num(c.n_unsubscribed) + " req=" + num(c.n_requests) +
             " req_seqs=" + num(c.n_request_seqs) + " max_req_seqs=" + num(c.max_request_seqs) + " req_dropped=" +
             num(c.n_requests_dropped) + " req_forwarded=" + num(c.n_requests_received) + " max_times_asked=" +
             num(c.max_tries) + " min_req_gap_ms=" +
             (c.min_request_gap_ms < 0 ? std::string("-") : std::to_string(c.min_request_gap_ms)) + " answers=" +
             num(c.n_answers_sent) + " answers_unrouted=" + num(c.n_answers_unrouted) + " answers_received=" +
             num(c.n_answers_received) + " answers_to_loopnet=" + num(c.n_answers_to_loopnet));
        out_("ok " + line);
        return true;
    }
    uint32_t kind = 0, a = 0, b = 0;
    if (w.size() < 5 || !number(w[3], kind) || !number(w[4], a)) return err("want KIND and its arguments");
    endpoint *ep = find(s.drem);
    if (ep == nullptr) return err("no drem endpoint");
    if (kind == uri::kSwitchStreamReq) {
        if (w.size() > 5 && !number(w[5], b)) return err("FROM");
        PVideoSwitchStreamReq req{cid, b, uid, a};
        send(*ep, s.from, uri::kSwitchStreamReq, frame_of(kServerTypeDrem, uri::kSwitchStreamReq, req), now);
    } else if (kind == uri::kRtcpToClient) {
        PVelmoRTCPToClient rec{cid, 0, std::string("\xaa\xaa", 2) + static_cast<char>(a & 0x7F) + std::string(2, '\0')};
        send(*ep, s.from, uri::kRtcpToClient, frame_of(kServerTypeDrem, uri::kRtcpToClient, rec), now);
    } else if (kind == uri::kVideoRexferReq) {
        uint32_t stream = 0;
        if (w.size() < 6 || !number(w[5], b) || b > 0xFFFF) return err("want FIRST COUNT [STREAM]");
        if (w.size() > 6 && !number(w[6], stream)) return err("STREAM");
        PVideoRexferReq4 req;
        req.cid = cid;
        req.uid = 0;
        req.peer_uid = uid;
        for (uint32_t i = 0; i < b; ++i) req.seqs.push_back(static_cast<uint16_t>(a + i));
        req.req_ms = static_cast<uint32_t>(now);
        req.stream_type = static_cast<uint8_t>(stream);
        forget_old_requests(now);
        auto &rec = rexfer_requests_[{cid, uid, req.req_ms}];
        rec.at = now;
        rec.requesters.insert(0);
        send(*ep, s.from, uri::kVideoRexferReq, frame_of(kServerTypeDrem, uri::kVideoRexferReq, req), now);
    } else {
        return err("KIND is 100, 115 or 107");
    }
    out_("ok " + line);
    return true;
}

}  // namespace loopnet

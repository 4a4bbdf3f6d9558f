// The drem role's audio: a sent frame (144) goes on as 25 to every other session of the channel subscribed
// to the sender's audio; a retransmission request (26) goes on to the session whose audio it names, and that
// session's answers (145) go back as 27 to the sessions that asked for those frames. Counters per session
// say what was relayed, asked for and answered ("audiostate CID UID").
#include <algorithm>
#include <cstdlib>

#include "audio_records.h"
#include "servers.h"

namespace loopnet {

namespace {

std::string num(uint64_t v)
{
    return std::to_string(v);
}

// Whether `receiver` takes `sender`'s audio: its latest subscription names the sender, else its stream type
// (or, before any subscription, the streams it logged in with) decides.
bool subscribed_to_audio(const session &receiver, uint32_t sender)
{
    auto it = receiver.peer_masks.find(sender);
    if (it != receiver.peer_masks.end()) return (it->second & 1u) != 0;
    if (receiver.stream_type >= 0) return (receiver.stream_type & 1) != 0;
    return (receiver.streams & 1u) != 0;
}

// Requests a sender's frames wait for: kept until answered or until this many are held per sender.
constexpr size_t kPendingMax = 4096;

}  // namespace

void servers::send_to_session(endpoint &ep, const session &to, uint16_t uri, const bytes &body, clock_ms now)
{
    endpoint *out = find(to.drem);
    send(out ? *out : ep, to.from, uri, make_frame(kServerTypeDrem, uri, body), now);
}

bool servers::on_audio(endpoint &ep, session &s, uint16_t uri_no, const uint8_t *body, size_t len, clock_ms now)
{
    switch (uri_no) {
    case uri::kAudioDataSent: {
        s.audio_rx++;
        if (!media_.on_audio(s.cid, s.uid, body, len)) {
            out_("malformed " + ep.name + " uri=144");
            return true;
        }
        auto msg = decode<PAudioData_v3>(body, len);
        if (!msg || msg->frames.empty()) return true;
        const bytes out = encode(relayed_audio(s.cid, s.uid, msg->frames[0]));
        for (auto &[key, other] : sessions_) {
            if (key.first != s.cid || key.second == s.uid) continue;
            if (!audio_to_unsubscribed_ && !subscribed_to_audio(other, s.uid)) {
                s.audio.n_unsubscribed++;
                continue;
            }
            s.audio.n_relayed++;
            send_to_session(ep, other, uri::kAudioData, out, now);
        }
        return true;
    }
    case uri::kAudioRexferReq: {
        auto req = decode<PAudioRexferReq_v2>(body, len);
        if (!req) {
            out_("malformed " + ep.name + " uri=26");
            return true;
        }
        s.audio.n_req++;
        s.audio.n_req_seqs += req->seqs.size();
        s.audio.max_req_seqs = std::max<uint64_t>(s.audio.max_req_seqs, req->seqs.size());
        auto to = sessions_.find({s.cid, req->peer_uid});
        if (to == sessions_.end() || req->peer_uid == s.uid) {
            s.audio.n_req_dropped++;
            return true;
        }
        for (size_t i = 0; i < req->seqs.size(); ++i) {
            const uint16_t seq = req->seqs[i];
            if (i + 1 < req->seqs.size())
                s.audio.min_req_step = std::min<uint64_t>(s.audio.min_req_step,
                                                          static_cast<uint16_t>(req->seqs[i + 1] - seq));
            auto &times = s.audio.times_asked[{req->peer_uid, seq}];
            times++;
            s.audio.max_times_asked = std::max<uint64_t>(s.audio.max_times_asked, times);
            auto &pending = to->second.audio.requesters;
            if (pending.size() < kPendingMax || pending.count(seq)) pending[seq].insert(s.uid);
        }
        if (s.audio.last_req_at != 0)
            s.audio.min_req_gap_ms = std::min<uint64_t>(s.audio.min_req_gap_ms, now - s.audio.last_req_at);
        s.audio.last_req_at = now;
        to->second.audio.n_req_forwarded++;
        send_to_session(ep, to->second, uri::kAudioRexferReq, bytes(body, body + len), now);
        return true;
    }
    case uri::kAudioRexferAnswer: {
        auto msg = decode<PAudioData_v3>(body, len);
        if (!msg) {
            out_("malformed " + ep.name + " uri=145");
            return true;
        }
        s.audio.n_answers++;
        for (const PAudioFrame &f : msg->frames) {
            auto pending = s.audio.requesters.find(f.seq);
            if (pending == s.audio.requesters.end()) {
                s.audio.n_answers_unasked++;
                continue;
            }
            const bytes out = encode(relayed_audio(s.cid, s.uid, f));
            for (uint32_t requester : pending->second) {
                auto to = sessions_.find({s.cid, requester});
                if (to == sessions_.end()) continue;
                s.audio.n_answers_routed++;
                send_to_session(ep, to->second, uri::kAudioRexferRes, out, now);
            }
            s.audio.requesters.erase(pending);
        }
        return true;
    }
    default:
        return false;
    }
}

// audiostate CID UID: that session's audio counters.
// audio-unsubscribed on|off: 144s go (on) to every other session, subscribed or not.
// audio-req CID FROM TO FIRST N: a request in FROM's name for N frames of TO's audio from FIRST on, sent to TO
// as the server would forward it; TO's answers go back to FROM as 27.
bool servers::on_audio_command(const std::vector<std::string> &w, const std::string &line, clock_ms now)
{
    if (w.empty() || (w[0] != "audiostate" && w[0] != "audio-req" && w[0] != "audio-unsubscribed")) return false;
    if (w[0] == "audio-unsubscribed") {
        if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) {
            out_("err " + line + ": want on|off");
            return true;
        }
        audio_to_unsubscribed_ = w[1] == "on";
        out_("ok " + line);
        return true;
    }
    auto u32 = [](const std::string &t) { return static_cast<uint32_t>(strtoul(t.c_str(), nullptr, 10)); };
    if (w[0] == "audiostate") {
        if (w.size() != 3) {
            out_("err " + line + ": want CID UID");
            return true;
        }
        auto it = sessions_.find({u32(w[1]), u32(w[2])});
        if (it == sessions_.end()) {
            out_("err " + line + ": no such session");
            return true;
        }
        const session::audio_counters &a = it->second.audio;
        out_("audiostate cid=" + w[1] + " uid=" + w[2] + " sent=" + num(it->second.audio_rx) + " relayed=" +
             num(a.n_relayed) + " unsubscribed=" + num(a.n_unsubscribed) + " req=" + num(a.n_req) + " req_seqs=" +
             num(a.n_req_seqs) + " max_req_seqs=" + num(a.max_req_seqs) + " req_dropped=" + num(a.n_req_dropped) +
             " req_forwarded=" + num(a.n_req_forwarded) + " max_times_asked=" + num(a.max_times_asked) +
             " min_req_gap_ms=" + (a.last_req_at ? num(a.min_req_gap_ms) : std::string("-")) + " answers=" +
             num(a.n_answers) + " answers_routed=" + num(a.n_answers_routed) + " answers_unasked=" +
             num(a.n_answers_unasked));
        out_("ok " + line);
        return true;
    }
    if (w.size() != 6) {
        out_("err " + line + ": want CID FROM TO FIRST N");
        return true;
    }
    const uint32_t cid = u32(w[1]), from = u32(w[2]), to_uid = u32(w[3]), first = u32(w[4]), n = u32(w[5]);
    auto to = sessions_.find({cid, to_uid});
    endpoint *ep = to == sessions_.end() ? nullptr : find(to->second.drem);
    if (ep == nullptr || n == 0 || n > 0xFFFF) {
        out_("err " + line + ": no such session or bad count");
        return true;
    }
    PAudioRexferReq_v2 req;
    req.cid = cid;
    req.uid = from;
    req.peer_uid = to_uid;
    for (uint32_t i = 0; i < n; ++i) {
        const auto seq = static_cast<uint16_t>(first + i);
        req.seqs.push_back(seq);
        auto &pending = to->second.audio.requesters;
        if (pending.size() < kPendingMax || pending.count(seq)) pending[seq].insert(from);
    }
    bytes body = encode(req);
    if (body.size() + 6 > 0xFFFF) {
        out_("err " + line + ": too many sequences for one datagram");
        return true;
    }
    to->second.audio.n_req_forwarded++;
    send_to_session(*ep, to->second, uri::kAudioRexferReq, body, now);
    out_("ok " + line);
    return true;
}

}  // namespace loopnet

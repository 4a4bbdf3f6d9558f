/*
 * Runs UDP endpoints in three roles (access point, report and drem) and the text commands that
 * steer them. A datagram passes through on_datagram, where drem traffic may be impaired and held
 * in inbound_, and then through handle_datagram, which hands report packets to the report servers
 * and sends parsed frames to on_ap or on_drem. on_ap hands out channel ids, uids and tickets.
 * on_login checks a ticket and opens a session keyed by cid and uid, and later drem packets count
 * only when they come from that session's address. Every reply goes through send, which applies
 * the endpoint's injections and queues the reply by due time. flush drains both queues, expires
 * idle sessions and returns how long to wait.
 */
#include "servers.h"

#include "report_servers.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

namespace loopnet {

namespace {

// Detail keys of the zelk answer and of the drem login.
constexpr uint32_t kApDetailUserIp = 1;
constexpr uint32_t kApDetailUserMultiIp = 5;
constexpr uint32_t kApDetailVid = 8;
constexpr uint32_t kLoginDetailStreams = 11;
constexpr uint32_t kLoginDetailVersion = 18;
constexpr uint32_t kLoginResDetailWanIp = 1;
// Tickets are issued to expire 86400 seconds (one day) after the wall-clock second they are made.
constexpr uint32_t kTicketLifetimeS = 24 * 3600;
constexpr uint16_t kReportPort = 8000;

// Wall-clock milliseconds, used for server timestamps and ticket expiry. The clock_ms now passed
// around is what orders the queues, and it is a separate value.
uint64_t wall_ms()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::string u32_text(uint32_t v)
{
    return std::to_string(v);
}

// The first eight bytes of most client messages: cid and uid.
bool peek_cid_uid(const uint8_t *p, size_t n, uint32_t &cid, uint32_t &uid)
{
    // Fails when the body is shorter than the two words, and on_drem then reports the packet as
    // malformed.
    reader r(p, n);
    r(cid);
    r(uid);
    return r.ok();
}

uint64_t fnv1a(uint64_t h, const void *p, size_t n)
{
    // Chains: each call starts from the previous hash, so ticket_for can fold the secret, cid, uid
    // and expiry into one value byte by byte.
    const auto *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; i++) {
        h ^= b[i];
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::vector<std::string> words_of(const std::string &line)
{
    // Splits on any whitespace. A blank line gives an empty vector, which on_command treats as a
    // no-op.
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string s;
    while (in >> s) w.push_back(s);
    return w;
}

bool to_u32(const std::string &s, uint32_t &v)
{
    if (s.empty()) return false;
    char *end = nullptr;
    // errno is cleared first so that an overflowing number is caught. Base 0 accepts 0x hex and
    // leading-0 octal, so 0x10 gives 16, and any trailing character rejects the word.
    errno = 0;
    unsigned long x = strtoul(s.c_str(), &end, 0);
    if (errno || *end || x > 0xFFFFFFFFUL) return false;
    v = static_cast<uint32_t>(x);
    return true;
}

const char *kind_text(role_kind k)
{
    switch (k) {
    case role_kind::ap: return "ap";
    case role_kind::report: return "report";
    case role_kind::drem: return "drem";
    }
    return "?";
}

}  // namespace

std::string addr_text(const sockaddr_in &a)
{
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

bool parse_addr(const std::string &text, std::string &ip, uint16_t &port)
{
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    uint32_t p = 0;
    if (!to_u32(text.substr(colon + 1), p) || p == 0 || p > 0xFFFF) return false;
    ip = text.substr(0, colon);
    port = static_cast<uint16_t>(p);
    in_addr a{};
    return inet_pton(AF_INET, ip.c_str(), &a) == 1;
}

bool servers::add_endpoint(const std::string &name, role_kind kind, const std::string &ip, uint16_t port)
{
    // Endpoints are held by unique_ptr, so an endpoint keeps its address when endpoints_ grows.
    // The queues and sessions rely on this because they store endpoint pointers or names.
    auto ep = std::make_unique<endpoint>();
    ep->name = name;
    ep->kind = kind;
    ep->addr.sin_family = AF_INET;
    ep->addr.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &ep->addr.sin_addr) != 1) {
        out_("err " + name + ": not an IPv4 address: " + ip);
        return false;
    }
    ep->fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (ep->fd < 0) {
        out_("err " + name + ": socket: " + strerror(errno));
        return false;
    }
    int one = 1;
    // SO_REUSEADDR lets close and open, and a quick restart, bind the same address again.
    setsockopt(ep->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(ep->fd, reinterpret_cast<sockaddr *>(&ep->addr), sizeof(ep->addr)) != 0) {
        out_("err " + name + ": bind " + ip + ":" + std::to_string(port) + ": " + strerror(errno));
        close(ep->fd);
        return false;
    }
    out_("listen " + name + " " + kind_text(kind) + " " + addr_text(ep->addr));
    endpoints_.push_back(std::move(ep));
    return true;
}

endpoint *servers::find(const std::string &name)
{
    // Returns the first endpoint with the name, or nullptr. Closed endpoints are still found, so
    // they can be reopened.
    for (auto &ep : endpoints_)
        if (ep->name == name) return ep.get();
    return nullptr;
}

std::vector<endpoint *> servers::select(const std::string &name)
{
    std::vector<endpoint *> out;
    // The word all selects every endpoint, so role commands can apply to each of them.
    for (auto &ep : endpoints_)
        if (name == "all" || ep->name == name) out.push_back(ep.get());
    return out;
}

// ---- Sending, with the injections ----

void servers::send(endpoint &ep, const sockaddr_in &to, uint16_t uri, bytes frame, clock_ms now, clock_ms not_before)
{
    std::string what = ep.name + " uri=" + std::to_string(uri);
    // One malformation is used per send call, before duplication, so every copy of that frame
    // carries it. malform_left counts down to zero.
    if (ep.imp.malform_left > 0) {
        ep.imp.malform_left--;
        const std::string &k = ep.imp.malform_kind;
        if (k == "short") {
            frame.resize(std::min<size_t>(frame.size(), 5));
        } else if (k == "badlen") {
            // The low length byte is raised by one and wraps at 255, so the stated length no
            // longer matches the datagram.
            frame[0] = static_cast<uint8_t>(frame[0] + 1);
        } else if (k == "badtype") {
            frame[2] ^= 1;
        } else {  // badbody: the length field follows a body cut in the middle
            // The frame keeps its header and half its body, rounded down. For a 10-byte body it
            // keeps kFrameHeader + 5, and the length field is rewritten to the shorter size.
            size_t keep = kFrameHeader + (frame.size() - kFrameHeader) / 2;
            frame.resize(keep);
            frame[0] = static_cast<uint8_t>(keep & 0xFF);
            frame[1] = static_cast<uint8_t>(keep >> 8);
        }
        what += " malformed=" + k;
    }
    // The size is checked after malformation. An oversized frame is logged and dropped, never
    // queued.
    if (frame.size() > kMaxDatagram) {
        out_("drop " + what + " len=" + std::to_string(frame.size()) + " over the datagram limit");
        return;
    }
    // Kept in due order; equal times keep the order answers were made in.
    auto enqueue = [&](clock_ms due, const bytes &data) {
        auto at = std::upper_bound(queue_.begin(), queue_.end(), due,
                                   [](clock_ms d, const pending &p) { return d < p.due; });
        // The endpoint pointer is stored so that send_due uses the socket the endpoint has when
        // the frame falls due, which may have been closed or reopened since.
        queue_.insert(at, {due, ep.fd, to, data, what, &ep});
    };
    // A not_before in the past counts as now. broadcast-push uses a later value to spread its
    // packets out.
    const clock_ms at = std::max(now, not_before);
    // The impairment may return no datagrams, one or several, each with its own due time. copies
    // and delay_ms are applied on top, so with delay 50 and dup 2 each surviving datagram is
    // queued twice at its due time + 50.
    if (ep.kind == role_kind::drem && impair_.active()) {
        // The one way from the drem role to a session: its seeded impairment happens here.
        for (auto &d : impair_.apply(impair_dir::to_session, uri, uid_at(ep, to), frame.data(), frame.size(), at))
            for (uint32_t i = 0; i < ep.imp.copies; i++) enqueue(std::max(d.due, at) + ep.imp.delay_ms, d.data);
    } else {
        for (uint32_t i = 0; i < ep.imp.copies; i++) enqueue(at + ep.imp.delay_ms, frame);
    }
    // Drained at once so that frames already due, such as those with no delay, leave during this
    // call.
    send_due(now);
}

uint32_t servers::uid_at(const endpoint &ep, const sockaddr_in &to) const
{
    // Matches by drem endpoint and exact address and port, scanning every session. It returns 0
    // when no session is there.
    for (const auto &[key, s] : sessions_)
        if (s.drem == ep.name && s.from.sin_addr.s_addr == to.sin_addr.s_addr && s.from.sin_port == to.sin_port)
            return s.uid;
    return 0;
}

void servers::send_due(clock_ms now)
{
    // Only frames due by now leave. A failed sendto is logged with its errno text and is not
    // retried.
    while (!queue_.empty() && queue_.front().due <= now) {
        pending p = std::move(queue_.front());
        queue_.pop_front();
        if (p.from != nullptr) {
            // A socket closed meanwhile sends nothing.
            if (p.from->fd < 0) {
                out_("drop " + p.what + " closed");
                continue;
            }
            // The socket is read here rather than when the frame was queued, so a reopened
            // endpoint sends on its new descriptor.
            p.fd = p.from->fd;
            p.from->tx++;
        }
        ssize_t r = sendto(p.fd, p.data.data(), p.data.size(), 0, reinterpret_cast<const sockaddr *>(&p.to),
                           sizeof(p.to));
        out_("tx " + p.what + " len=" + std::to_string(p.data.size()) + " to=" + addr_text(p.to) +
             (r < 0 ? std::string(" error=") + strerror(errno) : ""));
    }
}

void servers::handle_due(clock_ms now)
{
    // Held datagrams are handled with the current now, not their original arrival time.
    while (!inbound_.empty() && inbound_.front().due <= now) {
        inbound in = std::move(inbound_.front());
        inbound_.pop_front();
        handle_datagram(*in.ep, in.data.data(), in.data.size(), in.from, now);
    }
}

int servers::flush(clock_ms now)
{
    // Inbound comes first so that replies it produces are queued before send_due drains the
    // outbound queue.
    handle_due(now);
    send_due(now);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        // A session lasts while its accepted packets keep refreshing last_seen. Once now passes
        // last_seen + session_expiry_ms it is erased.
        if (now - it->second.last_seen > opts_.session_expiry_ms) {
            out_("event expire " + it->second.drem + " cid=" + u32_text(it->first.first) +
                 " uid=" + u32_text(it->first.second));
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
    // Both queues have already been drained up to now, so their fronts lie in the future and the
    // subtractions are positive. A front due at now + 30 gives a wait of 30, and 100 is the upper
    // bound.
    clock_ms wait = 100;
    if (!queue_.empty()) wait = std::min<clock_ms>(wait, queue_.front().due - now);
    if (!inbound_.empty()) wait = std::min<clock_ms>(wait, inbound_.front().due - now);
    return static_cast<int>(wait);
}

// ---- Receiving ----

void servers::on_datagram(endpoint &ep, const uint8_t *p, size_t n, const sockaddr_in &from, clock_ms now)
{
    // Counted before impairment, so datagrams the impairment drops still count as received.
    ep.rx++;
    if (ep.kind == role_kind::drem && impair_.active()) {
        // Datagrams from sessions meet the impairment before the server sees them; those held back wait
        // in arrival-due order and are handled by flush().
        auto f = parse_frame(p, n);
        uint32_t cid = 0, uid = 0;
        // An unparsable frame or a short body leaves uri, cid and uid at 0 for the impairment's
        // decision.
        if (f) peek_cid_uid(f->body, f->body_len, cid, uid);
        for (auto &d : impair_.apply(impair_dir::from_session, f ? f->uri : 0, uid, p, n, now)) {
            if (d.due <= now) {
                handle_datagram(ep, d.data.data(), d.data.size(), from, now);
                continue;
            }
            // upper_bound keeps datagrams with equal due times in arrival order.
            auto at = std::upper_bound(inbound_.begin(), inbound_.end(), d.due,
                                       [](clock_ms due, const inbound &in) { return due < in.due; });
            inbound_.insert(at, {d.due, &ep, from, std::move(d.data)});
        }
        return;
    }
    handle_datagram(ep, p, n, from, now);
}

void servers::handle_datagram(endpoint &ep, const uint8_t *p, size_t n, const sockaddr_in &from, clock_ms now)
{
    if (ep.kind == role_kind::report) {  // report packets are not server frames
        report_outcome r = on_report_datagram(ep.name, p, n, from, now);
        for (const auto &line : r.lines) out_(line);
        // The ack goes out directly from the receiving socket. It bypasses send, so no injection,
        // delay or tx count applies to it.
        if (r.ack) sendto(ep.fd, r.ack->data(), r.ack->size(), 0, reinterpret_cast<const sockaddr *>(&from), sizeof from);
        return;
    }
    auto f = parse_frame(p, n);
    std::string head = "rx " + ep.name + " uri=" + (f ? std::to_string(f->uri) : std::string("?")) +
                       " len=" + std::to_string(n) + " from=" + addr_text(from);
    if (!f) {
        out_(head + " dropped=badframe");
        return;
    }
    // Each role accepts only its own server type: drem endpoints take kServerTypeDrem frames and
    // access points take kServerTypeAp frames.
    uint16_t want = ep.kind == role_kind::drem ? kServerTypeDrem : kServerTypeAp;
    if (f->server_type != want) {
        out_(head + " dropped=servertype" + std::to_string(f->server_type));
        return;
    }
    // Silence is checked after the frame is logged as dropped and before any handler, so a
    // silenced role never answers.
    if (ep.imp.silent) {
        out_(head + " dropped=silent");
        return;
    }
    out_(head);
    if (ep.imp.ignored.count(f->uri)) {
        out_("ignore " + ep.name + " uri=" + std::to_string(f->uri));
        return;
    }
    if (ep.kind == role_kind::ap)
        on_ap(ep, f->uri, f->body, f->body_len, from, now);
    else
        on_drem(ep, f->uri, f->body, f->body_len, from, now);
}

// ---- Access point and zelk ----

uint32_t servers::cid_for(const std::string &channel)
{
    // Channels get ids in order of first sight, and repeats keep theirs. With first_cid 100,
    // channel a gets 100, b gets 101, and a again gets 100.
    auto it = cids_.find(channel);
    if (it != cids_.end()) return it->second;
    uint32_t cid = opts_.first_cid + static_cast<uint32_t>(cids_.size());
    cids_[channel] = cid;
    return cid;
}

uint32_t servers::allocate_uid(uint32_t cid)
{
    auto &used = uids_[cid];
    // The lowest uid from 10001 that is free in this channel is used, so with 10001 and 10002
    // taken the next is 10003. A quitting session does not free its uid.
    uint32_t uid = 10001;
    while (used.count(uid)) uid++;
    used.insert(uid);
    return uid;
}

std::string servers::ticket_for(uint32_t cid, uint32_t uid, uint64_t expiry_s) const
{
    // The hash covers the secret and the raw bytes of cid, uid and expiry. The text is the expiry
    // in hex, a dot and 16 hex digits, so expiry 255 gives ff. followed by the hash.
    uint64_t h = fnv1a(0xcbf29ce484222325ULL, &ticket_secret_, sizeof(ticket_secret_));
    h = fnv1a(h, &cid, sizeof(cid));
    h = fnv1a(h, &uid, sizeof(uid));
    h = fnv1a(h, &expiry_s, sizeof(expiry_s));
    char buf[64];
    snprintf(buf, sizeof(buf), "%llx.%016llx", static_cast<unsigned long long>(expiry_s),
             static_cast<unsigned long long>(h));
    return buf;
}

bool servers::ticket_valid(const std::string &ticket, uint32_t cid, uint32_t uid) const
{
    size_t dot = ticket.find('.');
    // The head is the expiry in hex, so it has 1 to 16 digits.
    if (dot == std::string::npos || dot == 0 || dot > 16) return false;
    std::string head = ticket.substr(0, dot);
    char *end = nullptr;
    unsigned long long expiry = strtoull(head.c_str(), &end, 16);
    if (*end) return false;
    if (expiry < wall_ms() / 1000) return false;
    // The whole ticket is rebuilt and compared as text. A changed cid, uid, expiry or hash fails,
    // and so does a head written with leading zeros, because ticket_for prints none.
    return ticket == ticket_for(cid, uid, expiry);
}

bool servers::key_accepted(const std::string &key) const
{
    // With no app id configured, every key is accepted. Otherwise the key must equal the app id or
    // a token added by accept-key.
    if (opts_.app_id.empty()) return true;
    // The kit may send the token with or without a closing NUL; both name the same key.
    std::string k = key;
    if (!k.empty() && k.back() == '\0') k.pop_back();
    return k == opts_.app_id || tokens_.count(k) > 0;
}

ap_addr_info_v2 servers::address_of(const endpoint &ep, const std::string &ticket) const
{
    ap_addr_info_v2 a;
    a.len = 10;
    // ip holds the four address bytes in network order, while port is converted to host order.
    a.ip.assign(reinterpret_cast<const char *>(&ep.addr.sin_addr), 4);
    a.port = ntohs(ep.addr.sin_port);
    a.ticket = ticket;
    return a;
}

void servers::on_ap(endpoint &ep, uint16_t uri, const uint8_t *body, size_t len, const sockaddr_in &from,
                    clock_ms now)
{
    // Every access-point request is remembered, so the push command answers the latest client.
    last_ap_client_ = from;
    have_ap_client_ = true;
    switch (uri) {
    case uri::kCreateChannelReq: {
        auto req = decode<PCreateChannelAndGetAddrs_v5>(body, len);
        if (!req) {
            out_("malformed ap uri=42");
            return;
        }
        PCreateChannelAndGetAddrs_Res_v5 res;
        res.server_ts = wall_ms();
        res.channel = req->channel;
        // Precedence: this endpoint's ap_code, then the global ap_code, then the key check. With
        // ap-code ap2 5, every zelk answer from ap2 carries 5 whatever the key.
        res.code = ep.ap_code     ? ep.ap_code
                   : opts_.ap_code ? opts_.ap_code
                                   : (key_accepted(req->key) ? 0 : opts_.bad_key_code);
        if (res.code == 0) {
            res.cid = cid_for(req->channel);
            // A requested uid is recorded as used so allocate_uid skips it, and it is echoed back
            // even if another client already holds it.
            if (req->uid) {
                uids_[res.cid].insert(req->uid);
                res.uid = req->uid;
            } else {
                res.uid = allocate_uid(res.cid);
            }
            std::string ticket = ticket_for(res.cid, res.uid, wall_ms() / 1000 + kTicketLifetimeS);
            // Each drem endpoint is offered with the same ticket, so the client can log in at any
            // of them.
            for (auto &d : endpoints_)
                if (d->kind == role_kind::drem) res.addresses.push_back(address_of(*d, ticket));
            char ip[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
            res.detail = {{kApDetailUserIp, ip}, {kApDetailVid, "1"}};
        }
        std::string keys, multi_ip;
        for (const auto &d : req->detail) {
            keys += (keys.empty() ? "" : ",") + u32_text(d.key);
            if (d.key == kApDetailUserMultiIp) multi_ip = d.value;
        }
        std::string line = "event zelk channel=" + req->channel + " code=" + u32_text(res.code) +
                           " cid=" + u32_text(res.cid) + " uid=" + u32_text(res.uid) + " req_uid=" +
                           u32_text(req->uid) + " key_len=" + std::to_string(req->key.size()) + " keys=" + keys;
        // The client's addresses as servers saw them: JSON text closed by one zero byte.
        if (!multi_ip.empty()) {
            // One closing NUL is removed for the log, and multi_ip_nul records whether it was
            // there.
            bool nul = multi_ip.back() == '\0';
            if (nul) multi_ip.pop_back();
            line += " multi_ip=" + multi_ip + (nul ? " multi_ip_nul=1" : " multi_ip_nul=0");
        }
        out_(line);
        send(ep, from, uri::kCreateChannelRes, frame_of(kServerTypeAp, uri::kCreateChannelRes, res), now);
        return;
    }
    case uri::kApAddrsReq: {
        auto req = decode<PGetAPAddrsReq8>(body, len);
        if (!req) {
            out_("malformed ap uri=69");
            return;
        }
        PGetAPAddrsRes8 res;
        res.code = opts_.zyn_code;
        res.flag = req->flag;
        res.opid = req->opid;
        res.uid = req->uid;
        res.server_ts = wall_ms();
        res.cname = req->channel;
        if (res.code == 0) {
            ap_addr_info_v2 a = address_of(ep, "zyn-ticket");
            // The address starts as this access point's own and is overwritten by zyn_ip when one
            // is set. inet_pton writes into the four bytes address_of placed there.
            if (!opts_.zyn_ip.empty()) inet_pton(AF_INET, opts_.zyn_ip.c_str(), a.ip.data());
            a.port = opts_.zyn_port;
            res.addresses.push_back(a);
            // A second address is added only when zyn2_ip is set. It reuses the first entry with a
            // new ip, port and ticket.
            if (!opts_.zyn2_ip.empty()) {
                inet_pton(AF_INET, opts_.zyn2_ip.c_str(), a.ip.data());
                a.port = opts_.zyn2_port;
                a.ticket = "zyn-ticket-2";
                res.addresses.push_back(a);
            }
        }
        out_("event ap-addrs flag=" + u32_text(req->flag) + " sid_len=" + std::to_string(req->sid.size()) +
             " channel=" + req->channel + " code=" + u32_text(res.code));
        send(ep, from, uri::kApAddrsRes, frame_of(kServerTypeAp, uri::kApAddrsRes, res), now);
        return;
    }
    case uri::kReportApAddrsReq: {
        auto req = decode<PGetReportAPAddrsReq>(body, len);
        if (!req) {
            out_("malformed ap uri=63");
            return;
        }
        out_("event report-ap flag=" + u32_text(req->flag) + " opid=" + std::to_string(req->opid) +
             " key=" + req->key + " channel=" + req->channel + " details=" + std::to_string(req->detail.size()) +
             (report_ap().silent ? " answer=none" : ""));
        // A silent report access point logs the request but sends no answer.
        if (report_ap().silent) return;
        PGetReportAPAddrsRes res;
        res.code = opts_.report_code;
        res.flag = report_ap().flag;
        res.opid = req->opid;
        res.server_ts = wall_ms();
        res.cname = req->channel;
        // On success every report endpoint is listed, each with an empty ticket.
        if (res.code == 0)
            for (auto &d : endpoints_)
                if (d->kind == role_kind::report) res.addresses.push_back(address_of(*d, ""));
        send(ep, from, uri::kReportApAddrsRes, frame_of(kServerTypeAp, uri::kReportApAddrsRes, res), now);
        return;
    }
    default:
        out_("nohandler " + ep.name + " uri=" + std::to_string(uri));
    }
}

// ---- drem ----

void servers::on_login(endpoint &ep, const uint8_t *body, size_t len, const sockaddr_in &from, clock_ms now)
{
    auto req = decode<PLoginEncryptionDrem_v8>(body, len);
    if (!req) {
        out_("malformed " + ep.name + " uri=74");
        return;
    }
    // Descrambling may fail. The login is still answered, with default streams 7 and version 0,
    // and logged as undecodable.
    auto details = descramble_details(req->details_encrypted);
    PLoginEncryptionDremRes_v4 res;
    res.cid = req->cid;
    res.uid = req->uid;
    res.server_ts = wall_ms();
    auto key = std::make_pair(req->cid, req->uid);
    auto existing = sessions_.find(key);
    bool known_cid = false;
    for (auto &[name, cid] : cids_) known_cid |= cid == req->cid;
    // Precedence: a forced login_code, then 7 when the cid was never issued or the ticket fails,
    // then conflict_code when a session with this key already exists at another address. With
    // conflict_code 0, a login from a new address takes the session over.
    if (ep.login_code)
        res.res_code = ep.login_code;
    else if (!known_cid || !ticket_valid(req->ticket, req->cid, req->uid))
        res.res_code = 7;  // invalid ticket
    else if (existing != sessions_.end() && ep.conflict_code &&
             (existing->second.from.sin_addr.s_addr != from.sin_addr.s_addr ||
              existing->second.from.sin_port != from.sin_port))
        res.res_code = ep.conflict_code;
    uint32_t streams = 7, version = 0;
    if (details) {
        // A value that does not parse leaves the default in place.
        if (auto v = detail_value(*details, kLoginDetailStreams)) to_u32(*v, streams);
        if (auto v = detail_value(*details, kLoginDetailVersion)) to_u32(*v, version);
    }
    if (res.res_code == 0) {
        session s;
        s.cid = req->cid;
        s.uid = req->uid;
        s.from = from;
        s.drem = ep.name;
        s.streams = streams;
        s.version = version;
        s.last_seen = now;
        // A new session replaces any earlier one with the same key, so its counters start again
        // from zero.
        sessions_[key] = s;
        char ip[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
        // Only a successful answer carries the client's address as seen by this socket.
        res.details_encrypted = scramble_details({{kLoginResDetailWanIp, ip}});
    }
    out_("event login " + ep.name + " cid=" + u32_text(req->cid) + " uid=" + u32_text(req->uid) +
         " code=" + u32_text(res.res_code) + " version=" + u32_text(version) + " streams=" + u32_text(streams) +
         " details=" + (details ? std::to_string(details->size()) : std::string("undecodable")) +
         " keys=" + [&] {
             std::string k;
             if (details)
                 for (const auto &d : *details) k += (k.empty() ? "" : ",") + u32_text(d.key);
             return k;
         }() +
         " ticket_len=" + std::to_string(req->ticket.size()));
    send(ep, from, uri::kLoginRes, frame_of(kServerTypeDrem, uri::kLoginRes, res), now);
}

void servers::relay(endpoint &ep, const session &s, uint16_t uri, const uint8_t *body, size_t len, clock_ms now)
{
    // The frame is built once and sent to every session of the channel except the sender. Each
    // copy goes out from the drem endpoint that session logged in on, or from ep if that name no
    // longer resolves.
    bytes frame = make_frame(kServerTypeDrem, uri, bytes(body, body + len));
    for (auto &[key, other] : sessions_)
        if (key.first == s.cid && key.second != s.uid) {
            endpoint *out = find(other.drem);
            send(out ? *out : ep, other.from, uri, frame, now);
        }
}

void servers::on_drem(endpoint &ep, uint16_t uri, const uint8_t *body, size_t len, const sockaddr_in &from,
                      clock_ms now)
{
    // Login is the only URI accepted without an existing session.
    if (uri == uri::kLogin) {
        on_login(ep, body, len, from, now);
        return;
    }
    uint32_t cid = 0, uid = 0;
    if (!peek_cid_uid(body, len, cid, uid)) {
        out_("malformed " + ep.name + " uri=" + std::to_string(uri));
        return;
    }
    auto it = sessions_.find({cid, uid});
    // The server stamps the sender: a packet counts only from the address its session logged in from.
    if (it == sessions_.end() || it->second.drem != ep.name ||
        it->second.from.sin_addr.s_addr != from.sin_addr.s_addr || it->second.from.sin_port != from.sin_port) {
        out_("stranger " + ep.name + " uri=" + std::to_string(uri) + " cid=" + u32_text(cid) + " uid=" + u32_text(uid));
        return;
    }
    session &s = it->second;
    // Only accepted packets refresh last_seen, and that keeps the session from expiring in flush.
    s.last_seen = now;
    // Each handler returns false for URIs it does not own, so the order only decides which one is
    // tried first.
    if (on_signalling(ep, s, uri, body, len, now)) return;
    if (on_audio(ep, s, uri, body, len, now)) return;
    if (on_video(ep, s, uri, body, len, now)) return;
    switch (uri) {
    case uri::kPing: {
        auto ping = decode<PPing1_v7>(body, len);
        if (!ping) {
            out_("malformed " + ep.name + " uri=146");
            return;
        }
        PPong1_v7 pong;
        pong.cid = cid;
        pong.uid = uid;
        pong.seq = ping->seq;
        // The version comes from the login details or the latest subscription, whichever came
        // last.
        pong.version = s.version;
        uint32_t client_audio = 0, client_video = 0;
        for (auto &p : ping->audio_stat)
            if (p.key == 9) client_audio = p.value;
        for (auto &p : ping->video_stat)
            if (p.key == 2) client_video = p.value;
        // Echoes the counters the client reported next to the counts this server received.
        pong.audio_stat = {{0, client_audio}, {1, s.audio_rx}};
        pong.video_stat = {{3, client_video}, {5, s.video_rx}, {7, 0}};
        pong.ts = ping->ts;
        pong.server_ts = wall_ms();
        send(ep, from, uri::kPong, frame_of(kServerTypeDrem, uri::kPong, pong), now);
        return;
    }
    case uri::kPing2: {
        auto p2 = decode<PPing2_v2>(body, len);
        // Round-trip time is the current wall clock minus the server timestamp the client returns.
        // An undecodable packet is ignored without a log line.
        if (p2) out_("event rtt " + ep.name + " uid=" + u32_text(uid) + " ms=" +
                     std::to_string(static_cast<int64_t>(wall_ms() - p2->server_ts)));
        return;
    }
    case uri::kRenewTokenReq: {
        auto req = decode<PRenewTokenReq_v2>(body, len);
        if (!req) {
            out_("malformed " + ep.name + " uri=157");
            return;
        }
        PRenewTokenRes_v2 res;
        res.code = ep.renew_code;
        res.cid = cid;
        res.uid = uid;
        res.version = static_cast<int32_t>(s.version);
        res.ts = wall_ms();
        // The token is echoed as it arrived, and the answer code is whatever renew-code set for
        // this endpoint.
        res.token = req->token;  // the received bytes, still scrambled
        out_("event renew " + ep.name + " uid=" + u32_text(uid) + " token_len=" + std::to_string(req->token.size()) +
             " code=" + u32_text(res.code));
        send(ep, from, uri::kRenewTokenRes, frame_of(kServerTypeDrem, uri::kRenewTokenRes, res), now);
        return;
    }
    case uri::kQuitDrem: {
        PQuitDremRes res{0, cid, uid};
        out_("event quit " + ep.name + " cid=" + u32_text(cid) + " uid=" + u32_text(uid));
        // The address is copied before the erase, because s refers into the map entry being
        // removed.
        sockaddr_in to = s.from;
        sessions_.erase(it);
        send(ep, to, uri::kQuitDremRes, frame_of(kServerTypeDrem, uri::kQuitDremRes, res), now);
        return;
    }
    case 148:
        // Counted before decoding, so malformed video still raises video_rx.
        s.video_rx++;
        if (!media_.on_video(s.cid, s.uid, body, len)) out_("malformed " + ep.name + " uri=148");
        return;
    default: return;  // reports and media repair are consumed
    }
}

void servers::push_to_sessions(endpoint &ep, uint16_t uri, const std::function<bytes(session &)> &make, clock_ms now,
                               endpoint *via)
{
    // make runs once per session, so each session gets its own frame and reset_seq. A non-null via
    // sends from another endpoint's socket to the same addresses.
    for (auto &[key, s] : sessions_)
        if (s.drem == ep.name) send(via ? *via : ep, s.from, uri, make(s), now);
}

// ---- Several access points ----

bool servers::add_access_point(const std::string &ip, uint16_t port)
{
    size_t n = 0;
    for (auto &ep : endpoints_) n += ep->kind == role_kind::ap;
    // Names follow the count of existing access points: the first is ap, then ap2, ap3 and so on.
    return add_endpoint(n == 0 ? "ap" : "ap" + std::to_string(n + 1), role_kind::ap, ip, port);
}

bool servers::close_endpoint(endpoint &ep)
{
    if (ep.fd < 0) return false;
    close(ep.fd);
    // The endpoint stays in endpoints_ with fd -1. Its name still resolves, and frames queued from
    // it are dropped in send_due.
    ep.fd = -1;
    out_("closed " + ep.name + " " + addr_text(ep.addr));
    return true;
}

bool servers::reopen_endpoint(endpoint &ep)
{
    if (ep.fd >= 0) return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Binds the endpoint's original address again. It fails if the endpoint is already open or the
    // address cannot be bound.
    if (bind(fd, reinterpret_cast<const sockaddr *>(&ep.addr), sizeof(ep.addr)) != 0) {
        ::close(fd);
        return false;
    }
    ep.fd = fd;
    out_("listen " + ep.name + " " + kind_text(ep.kind) + " " + addr_text(ep.addr));
    return true;
}

// ap-code <ap> N: that access point's zelk answers carry code N (0: as the others).
// close <role>: its socket is closed, so datagrams to it meet a closed port; open <role> binds it again.
// counters: one "counter <role> rx=N tx=N" line per role.
bool servers::on_instance_command(const std::vector<std::string> &w, const std::string &line)
{
    // w is not empty here, because on_command returns early on a blank line.
    const std::string &cmd = w[0];
    auto reply = [&](bool good, const std::string &why) {
        out_(good ? "ok " + line : "err " + line + ": " + why);
        return true;
    };
    // Only the three-word form is per endpoint. The two-word ap-code falls through to the global
    // setting in on_command.
    if (cmd == "ap-code" && w.size() == 3) {
        endpoint *ep = find(w[1]);
        uint32_t v = 0;
        if (ep == nullptr || ep->kind != role_kind::ap) return reply(false, "no access point " + w[1]);
        if (!to_u32(w[2], v)) return reply(false, "want a code");
        ep->ap_code = v;
        return reply(true, "");
    }
    if ((cmd == "close" || cmd == "open") && w.size() == 2) {
        endpoint *ep = find(w[1]);
        if (ep == nullptr) return reply(false, "no role " + w[1]);
        // reply always returns true. The reason text is shown only when the action failed.
        if (cmd == "close") return reply(close_endpoint(*ep), "already closed");
        return reply(reopen_endpoint(*ep), "cannot bind again (or open already)");
    }
    if (cmd == "counters" && w.size() == 1) {
        for (auto &ep : endpoints_)
            out_("counter " + ep->name + " rx=" + std::to_string(ep->rx) + " tx=" + std::to_string(ep->tx) +
                 (ep->fd < 0 ? " closed" : ""));
        return reply(true, "");
    }
    return false;
}

// ---- Control ----

bool servers::on_command(const std::string &line, clock_ms now)
{
    auto w = words_of(line);
    // A blank line is accepted and does nothing. Only quit returns false, telling the caller to
    // stop.
    if (w.empty()) return true;
    const std::string &cmd = w[0];
    auto ok = [&] { out_("ok " + line); };
    auto err = [&](const std::string &why) {
        out_("err " + line + ": " + why);
        return true;
    };
    uint32_t v = 0;

    if (cmd == "quit") {
        ok();
        return false;
    }
    // Order matters: the per-endpoint ap-code must be tried before the global one further down.
    if (on_instance_command(w, line)) return true;
    if (on_signalling_command(w, line, now)) return true;
    if (on_audio_command(w, line, now)) return true;
    if (on_video_command(w, line, now)) return true;
    if (auto r = on_impair_command(w)) {
        if (!r->empty()) return err(*r);
        ok();
        return true;
    }
    if (cmd == "help") {
        out_("ok commands: ap-code zyn-code report-code accept-key close open counters login-code renew-code conflict-code silence delay "
             "dup malform ignore reset spoof-reset expire-warn notify push add-drem sessions peerstate broadcast-push report-mode report-ap "
             "media capture audiostate audio-req audio-unsubscribed videostate video-push video-unsubscribed impair bottleneck "
             "drop-repair-requests impair-seed impair-counters impair-clear quit "
             "(see README.md)");
        return true;
    }
    if (auto r = on_report_command(w)) {
        if (!r->empty()) return err(*r);
        ok();
        return true;
    }
    if ((cmd == "ap-code" || cmd == "zyn-code" || cmd == "report-code") && w.size() == 2 && to_u32(w[1], v)) {
        (cmd == "ap-code" ? opts_.ap_code : cmd == "zyn-code" ? opts_.zyn_code : opts_.report_code) = v;
        ok();
        return true;
    }
    if (cmd == "accept-key" && w.size() == 2) {
        tokens_.insert(w[1]);
        ok();
        return true;
    }
    // New drem endpoints are named by count, so with two existing the next is drem3.
    if (cmd == "add-drem" && w.size() == 2) {
        std::string ip;
        uint16_t port = 0;
        size_t n = 0;
        for (auto &ep : endpoints_) n += ep->kind == role_kind::drem;
        if (!parse_addr(w[1], ip, port)) return err("want ip:port");
        if (!add_endpoint("drem" + std::to_string(n + 1), role_kind::drem, ip, port)) return err("bind");
        ok();
        return true;
    }
    if (auto r = on_media_command(w)) {
        if (!r->empty()) return err(*r);
        ok();
        return true;
    }
    if (cmd == "sessions") {
        for (auto &[key, s] : sessions_)
            out_("session " + s.drem + " cid=" + u32_text(s.cid) + " uid=" + u32_text(s.uid) + " from=" +
                 addr_text(s.from) + " version=" + u32_text(s.version));
        ok();
        return true;
    }
    if (cmd == "push" && w.size() == 3 && to_u32(w[2], v)) {
        endpoint *ep = find(w[1]);
        // Pushes need an access point and a client it has already heard from, since they go to
        // that last address.
        if (!ep || ep->kind != role_kind::ap || !have_ap_client_) return err("no access point client yet");
        if (v == uri::kRegisterUserNameRes) {
            PRegisterUserNameRes r{0, 1, 0, "loopnet", opts_.app_id};
            send(*ep, last_ap_client_, uri::kRegisterUserNameRes, frame_of(kServerTypeAp, uri::kRegisterUserNameRes, r), now);
        } else if (v == uri::kApGenericResponse) {
            PApGenericResponse r;
            r.opid = 1;
            r.enter_ts = wall_ms();
            r.leave_ts = r.enter_ts;
            r.wan_ip = "127.0.0.1";
            r.response = {1, "ok"};
            send(*ep, last_ap_client_, uri::kApGenericResponse, frame_of(kServerTypeAp, uri::kApGenericResponse, r), now);
        } else {
            return err("push 73 or 75");
        }
        ok();
        return true;
    }

    if (cmd == "spoof-reset" && w.size() == 3) {
        endpoint *ep = find(w[1]);
        endpoint *via = find(w[2]);
        if (!ep || ep->kind != role_kind::drem || !via) return err("want a drem server and another role");
        // The reset names sessions of the drem endpoint but leaves from the via endpoint's socket,
        // so it arrives from another source address. It carries reason 0 and no addresses.
        push_to_sessions(*ep, uri::kConnectionReset, [&](session &s) {
            PConnectionReset r{s.cid, s.uid, s.reset_seq++, 0, {}};
            return frame_of(kServerTypeDrem, uri::kConnectionReset, r);
        }, now, via);
        ok();
        return true;
    }

    // Commands on roles: <cmd> <role|all> ...
    if (w.size() < 2) return err("missing role");
    auto eps = select(w[1]);
    if (eps.empty()) return err("no role " + w[1]);
    // An error is reported after the loop, so endpoints handled before a rejected one keep their
    // change.
    bool done = true;
    for (endpoint *ep : eps) {
        if ((cmd == "login-code" || cmd == "renew-code" || cmd == "conflict-code") && w.size() == 3 && to_u32(w[2], v)) {
            (cmd == "login-code" ? ep->login_code : cmd == "renew-code" ? ep->renew_code : ep->conflict_code) = v;
        } else if (cmd == "silence" && w.size() == 3 && (w[2] == "on" || w[2] == "off")) {
            ep->imp.silent = w[2] == "on";
        } else if (cmd == "delay" && w.size() == 3 && to_u32(w[2], v)) {
            ep->imp.delay_ms = v;
        } else if (cmd == "dup" && w.size() == 3 && to_u32(w[2], v) && v >= 1 && v <= 16) {
            ep->imp.copies = v;
        } else if (cmd == "malform" && (w.size() == 3 || w.size() == 4) &&
                   (w[2] == "short" || w[2] == "badlen" || w[2] == "badtype" || w[2] == "badbody")) {
            ep->imp.malform_kind = w[2];
            ep->imp.malform_left = 1;
            // Without a fourth word one frame is malformed. A bad count leaves it at 1 and marks
            // the command bad.
            if (w.size() == 4 && !to_u32(w[3], ep->imp.malform_left)) done = false;
        } else if (cmd == "ignore" && w.size() == 4 && to_u32(w[2], v) && v <= 0xFFFF && (w[3] == "on" || w[3] == "off")) {
            if (w[3] == "on")
                ep->imp.ignored.insert(static_cast<uint16_t>(v));
            else
                ep->imp.ignored.erase(static_cast<uint16_t>(v));
        } else if (cmd == "reset" && ep->kind == role_kind::drem && w.size() <= 3) {
            // Only drem endpoints take reset. Other roles fall through to the final else and mark
            // the command bad.
            uint32_t reason = 0;
            if (w.size() == 3 && !to_u32(w[2], reason)) {
                done = false;
                continue;
            }
            std::string old_addr = addr_text(ep->addr);
            push_to_sessions(*ep, uri::kConnectionReset, [&](session &s) {
                // Each session gets its next reset_seq, and the reset carries this endpoint's own
                // address under two detail keys.
                PConnectionReset r{s.cid, s.uid, s.reset_seq++, reason, {{0, old_addr}, {1, old_addr}}};
                return frame_of(kServerTypeDrem, uri::kConnectionReset, r);
            }, now);
        } else if (cmd == "expire-warn" && ep->kind == role_kind::drem && w.size() == 3) {
            push_to_sessions(*ep, uri::kPrivilegeWillExpire, [&](session &) {
                // The third word is scrambled into the warning's token field.
                PPrivilegeWillExpireRes_v2 r{0, scramble(w[2]), {{1, 2, 3}}};
                return frame_of(kServerTypeDrem, uri::kPrivilegeWillExpire, r);
            }, now);
        } else if (cmd == "notify" && ep->kind == role_kind::drem && w.size() == 3 && to_u32(w[2], v)) {
            push_to_sessions(*ep, uri::kUserNotification, [&](session &s) {
                // The notification code is v, and the session's own uid is its detail.
                PUserNotificationRes r{v, {{0, u32_text(s.uid)}}};
                return frame_of(kServerTypeDrem, uri::kUserNotification, r);
            }, now);
        } else {
            done = false;
        }
    }
    if (!done) return err("bad arguments (see help)");
    ok();
    return true;
}

}  // namespace loopnet

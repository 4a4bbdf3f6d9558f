/*
 * Runs a TLS messaging server over TCP for the kit. Listening sockets accept nonblocking
 * connections, each with its own SSL session; poll_fds and on_poll drive accepting, handshakes,
 * reads and queued writes. on_readable cuts the byte stream into length-prefixed frames and
 * on_frame dispatches them: pings are echoed, logins answered with per-user codes (optionally held
 * back until flush), and messages relayed to the connection logged in as the destination, the
 * sender's result waiting in pending_ until that destination acknowledges. Commands beginning with
 * "zyn-" change these behaviours and push kicks, injected messages or malformed frames to a
 * logged-in user.
 */
#include "zyn_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace loopnet {

namespace {

// Formats the IPv4 address and the port, converted from network order, as ip:port.
std::string addr_of(const sockaddr_in &a)
{
    char ip[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// Base 0 reads "16", "0x10" and "020" all as 16; empty text, trailing characters and out-of-range
// values (errno set) fail.
bool to_u64(const std::string &s, uint64_t &v)
{
    char *end = nullptr;
    errno = 0;
    v = strtoull(s.c_str(), &end, 0);
    return !errno && end != s.c_str() && *end == '\0';
}

// Takes the oldest queued OpenSSL error off the queue and formats it into a 256-byte buffer.
std::string ssl_error()
{
    char buf[256] = {0};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return buf;
}

}  // namespace

// in holds received bytes not yet cut into frames; out holds bytes SSL_write has not yet taken. An
// empty user means find_user never matches this connection.
struct zyn_servers::conn {
    int fd = -1;
    SSL *ssl = nullptr;
    std::string server;
    sockaddr_in from{};
    bool handshaken = false;
    bytes in, out;
    std::string user;  // after an accepted login
    uint64_t instance_id = 0;
};

// ctx_ stays null when SSL_CTX_new fails; set_certificate then reports the error.
zyn_servers::zyn_servers(sink out) : out_(std::move(out))
{
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ != nullptr) SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
}

// close erases the connection from conns_, so taking begin() again each round empties the map.
zyn_servers::~zyn_servers()
{
    while (!conns_.empty()) close(*conns_.begin()->second, "end");
    for (auto &l : listeners_) ::close(l.fd);
    SSL_CTX_free(ctx_);
}

// SSL sessions are made from ctx_ in accept_from, so the certificate is loaded here before
// connections arrive.
bool zyn_servers::set_certificate(const std::string &cert, const std::string &key)
{
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        out_("error zyn certificate: " + ssl_error());
        return false;
    }
    return true;
}

// Listeners are named zyn1, zyn2 and so on, in the order added; on any failing step the socket is
// closed and nothing is kept.
bool zyn_servers::add_listener(const std::string &ip, uint16_t port)
{
    listener l;
    l.name = "zyn" + std::to_string(listeners_.size() + 1);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    int one = 1;
    if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 || (l.fd = socket(AF_INET, SOCK_STREAM, 0)) < 0 ||
        setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        bind(l.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || listen(l.fd, 16) < 0) {
        out_("error listen " + l.name + " " + ip + ":" + std::to_string(port) + ": " + strerror(errno));
        if (l.fd >= 0) ::close(l.fd);
        return false;
    }
    fcntl(l.fd, F_SETFL, fcntl(l.fd, F_GETFL) | O_NONBLOCK);
    out_("listen " + l.name + " zyn " + addr_of(a));
    listeners_.push_back(l);
    return true;
}

// POLLOUT is asked for only while out has bytes, so an idle connection does not wake the loop for
// writing.
void zyn_servers::poll_fds(std::vector<pollfd> &fds) const
{
    for (const auto &l : listeners_) fds.push_back({l.fd, POLLIN, 0});
    for (const auto &[fd, c] : conns_)
        fds.push_back({fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
}

// Entries are matched by fd value; an fd that is neither a listener nor a connection here is
// skipped.
void zyn_servers::on_poll(const pollfd *fds, size_t n, clock now)
{
    for (size_t i = 0; i < n; i++) {
        if (fds[i].revents == 0) continue;
        bool is_listener = false;
        for (auto &l : listeners_)
            if (l.fd == fds[i].fd) {
                accept_from(l);
                is_listener = true;
            }
        if (is_listener) continue;
        auto it = conns_.find(fds[i].fd);
        if (it == conns_.end()) continue;
        conn &c = *it->second;
        // flush_out can close c on a write error, which frees it, hence the conns_ check before
        // reading.
        if (fds[i].revents & POLLOUT) flush_out(c);
        if (conns_.count(fds[i].fd) && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) on_readable(c, now);
    }
}

// One accept per readable event; a failed accept is ignored. The TLS handshake is driven later
// from on_readable.
void zyn_servers::accept_from(listener &l)
{
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    int fd = accept(l.fd, reinterpret_cast<sockaddr *>(&from), &fl);
    if (fd < 0) return;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Frames leave at once: with Nagle, the first answers after a login wait for the client's delayed
    // acknowledgement (16 to 40 ms), which is this server's delay, not the client's.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<conn>();
    c->fd = fd;
    c->from = from;
    c->server = l.name;
    c->ssl = SSL_new(ctx_);
    SSL_set_fd(c->ssl, fd);
    // Partial writes let SSL_write take part of out; the moving buffer is needed because send
    // appends to out, which can move its data between a retried write and the next.
    SSL_set_mode(c->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_accept_state(c->ssl);
    out_("event zyn-accept " + l.name + " from=" + addr_of(from));
    conns_[fd] = std::move(c);
}

// Each readable event advances SSL_accept until it returns 1; WANT_READ or WANT_WRITE waits for
// the next poll. Reading then loops until SSL wants more input, since decrypted data can wait
// inside SSL without the socket showing readable.
void zyn_servers::on_readable(conn &c, clock now)
{
    if (!c.handshaken) {
        int r = SSL_accept(c.ssl);
        if (r != 1) {
            int e = SSL_get_error(c.ssl, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
            close(c, "handshake");
            return;
        }
        c.handshaken = true;
        out_("event zyn-tls " + c.server + " from=" + addr_of(c.from));
    }
    // The fd is kept because on_frame can close and free c; conns_.count(fd) then tells the loop
    // to stop.
    const int fd = c.fd;
    uint8_t buf[16384];
    for (;;) {
        int r = SSL_read(c.ssl, buf, sizeof buf);
        if (r <= 0) {
            int e = SSL_get_error(c.ssl, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
            close(c, e == SSL_ERROR_ZERO_RETURN ? "peer-closed" : "read-error");
            return;
        }
        c.in.insert(c.in.end(), buf, buf + r);
        // One frame after another: the length word separates them on the stream.
        while (c.in.size() >= 2) {
            // Bytes 0x0C 0x00 announce a 12-byte frame, a 6-byte header and 6 of body. A length
            // under 6 cannot hold a header and would never advance the stream, so the connection
            // is closed.
            const size_t len = c.in[0] | (c.in[1] << 8);
            if (len < kFrameHeader) {
                close(c, "badframe");
                return;
            }
            if (c.in.size() < len) break;
            bytes frame(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(len));
            c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(len));
            auto f = parse_frame(frame.data(), frame.size());
            if (f) on_frame(c, f->server_type, f->uri, f->body, f->body_len, now);
            if (!conns_.count(fd)) return;
        }
    }
}

// Frames must carry the kit's type 410. A failed decode breaks out of the switch to the malformed
// log at the end; unknown URIs are logged only.
void zyn_servers::on_frame(conn &c, uint16_t server_type, uint16_t uri, const uint8_t *body, size_t len, clock now)
{
    if (server_type != kServerTypeZynClient) {
        out_("malformed zyn uri=" + std::to_string(uri) + " type=" + std::to_string(server_type));
        return;
    }
    switch (uri) {
    case zyn_uri::kPing: {
        auto p = decode<PPingV1>(body, len);
        if (!p) break;
        out_("event zyn-ping user=" + c.user + (silent_pings_ ? " dropped=silent" : ""));
        // The pong carries the ping's seq and lts back unchanged.
        if (!silent_pings_) send(c, frame_of(kServerTypeZynServer, zyn_uri::kPong, *p));
        return;
    }
    case zyn_uri::kLoginReq: {
        auto q = decode<PLoginReqV1>(body, len);
        if (!q) break;
        // Codes come from zyn-login; an unlisted user gets "0". "never" sends no answer at all; a
        // nonzero code is sent as the result and leaves the connection without a user.
        auto it = login_code_.find(q->user_id);
        const std::string code = it != login_code_.end() ? it->second : "0";
        out_("event zyn-login " + c.server + " user=" + q->user_id + " instance=" + std::to_string(q->instance_id) +
             " ticket=" + q->ticket + " code=" + code);
        if (code == "never") return;
        // strtoul with base 0 reads "0x10" stored by zyn-login as 16; the value is cut to 32 bits.
        const uint32_t n = static_cast<uint32_t>(strtoul(code.c_str(), nullptr, 0));
        if (n == 0) {
            // A new login of the same user replaces the old connection's routing.
            for (auto &[fd, o] : conns_)
                if (o.get() != &c && o->user == q->user_id) o->user.clear();
            c.user = q->user_id;
            c.instance_id = q->instance_id;
        }
        bytes f = frame_of(kServerTypeZynServer, zyn_uri::kLoginRes, PLoginResV1{q->seq, q->user_id, n});
        // The delayed frame is kept by fd, so if that connection is gone when it falls due, flush
        // drops it.
        if (login_delay_ms_ != 0) delayed_.push_back({now + login_delay_ms_, c.fd, std::move(f)});
        else send(c, f);
        return;
    }
    // No reply is sent; the connection stays open but is no longer found by user.
    case zyn_uri::kLogoutReq:
        out_("event zyn-logout user=" + c.user);
        c.user.clear();
        return;
    case zyn_uri::kMessage: {
        auto m = decode<PMessageV1>(body, len);
        if (!m) break;
        // The body is relayed byte for byte; only the frame header changes to server type 0.
        bytes down = make_frame(kServerTypeZynServer, zyn_uri::kMessage, bytes(body, body + len));
        on_message(c, *m, down);
        return;
    }
    case zyn_uri::kMessageAck: {
        auto a = decode<PMessageAckV1>(body, len);
        if (!a) break;
        out_("event zyn-ack user=" + c.user + " dialogue=" + std::to_string(a->dialogue_id) +
             " seq=" + std::to_string(a->seq) + " code=" + std::to_string(a->code));
        // The first pending entry matching instance, dialogue and seq is removed, and its sender
        // gets code 0 whatever code the ack carried. If the sender is gone or results are
        // withheld, the entry is still removed and nothing is sent.
        for (size_t i = 0; i < pending_.size(); i++) {
            const auto p = pending_[i];
            if (p.instance_id != a->instance_id || p.dialogue_id != a->dialogue_id || p.seq != a->seq) continue;
            pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
            auto s = conns_.find(p.sender_fd);
            if (s == conns_.end() || withhold_results_) return;
            out_("event zyn-res to=" + s->second->user + " seq=" + std::to_string(p.seq) + " code=0");
            send(*s->second, frame_of(kServerTypeZynServer, zyn_uri::kMessageAck,
                                      PMessageAckV1{p.instance_id, p.dialogue_id, p.seq, 0}));
            return;
        }
        return;
    }
    default:
        out_("event zyn-uri " + std::to_string(uri) + " user=" + c.user);
        return;
    }
    // Reached only through a break after a failed decode.
    out_("malformed zyn uri=" + std::to_string(uri));
}

// Three modes: withhold relays but never answers (an absent destination gets nothing); a fixed
// result answers that code without relaying; otherwise an absent destination gets absent_code_,
// and a present one gets copies_ copies while the sender's result waits in pending_ for the ack.
void zyn_servers::on_message(conn &c, const PMessageV1 &m, const bytes &frame)
{
    out_("event zyn-msg from=" + m.src_user_id + " to=" + m.dst_user_id + " seq=" + std::to_string(m.seq) +
         " dialogue=" + std::to_string(m.dialogue_id) + " options=" + std::to_string(m.options) +
         " details=" + std::to_string(m.details.size()) + " len=" + std::to_string(m.payload.size()) +
         " payload=" + hex(reinterpret_cast<const uint8_t *>(m.payload.data()), m.payload.size()));
    const PMessageAckV1 res{m.instance_id, m.dialogue_id, m.seq, 0};
    auto answer = [&](uint32_t code) {
        PMessageAckV1 r = res;
        r.code = code;
        out_("event zyn-res to=" + c.user + " seq=" + std::to_string(m.seq) + " code=" + std::to_string(code));
        send(c, frame_of(kServerTypeZynServer, zyn_uri::kMessageAck, r));
    };
    if (withhold_results_ && fixed_result_ < 0) {
        if (conn *dst = find_user(m.dst_user_id))
            for (uint32_t i = 0; i < copies_; i++) send(*dst, frame);
        return;
    }
    if (fixed_result_ >= 0) {
        answer(static_cast<uint32_t>(fixed_result_));
        return;
    }
    conn *dst = find_user(m.dst_user_id);
    if (dst == nullptr) {
        answer(absent_code_);
        return;
    }
    pending_.push_back({c.fd, m.instance_id, m.dialogue_id, m.seq});
    for (uint32_t i = 0; i < copies_; i++) send(*dst, frame);
}

// An empty name never matches, so connections without a login are never returned.
zyn_servers::conn *zyn_servers::find_user(const std::string &user)
{
    for (auto &[fd, c] : conns_)
        if (!user.empty() && c->user == user) return c.get();
    return nullptr;
}

// Queues the frame and tries to write at once; whatever SSL does not take waits for POLLOUT. A
// write error closes c.
void zyn_servers::send(conn &c, const bytes &frame)
{
    c.out.insert(c.out.end(), frame.begin(), frame.end());
    flush_out(c);
}

// Nothing is written before the handshake completes. Each call offers at most 16384 bytes, and
// only the r bytes SSL took are removed from out.
void zyn_servers::flush_out(conn &c)
{
    if (!c.handshaken) return;
    while (!c.out.empty()) {
        int r = SSL_write(c.ssl, c.out.data(), static_cast<int>(std::min<size_t>(c.out.size(), 16384)));
        if (r <= 0) {
            int e = SSL_get_error(c.ssl, r);
            if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return;
            close(c, "write-error");
            return;
        }
        c.out.erase(c.out.begin(), c.out.begin() + r);
    }
}

// Pending entries sent by this connection are dropped, so a later ack for them matches nothing and
// answers no one. c is freed by the erase.
void zyn_servers::close(conn &c, const char *why)
{
    out_(std::string("event zyn-close ") + c.server + " user=" + c.user + " why=" + why);
    const int fd = c.fd;
    SSL_free(c.ssl);
    ::close(fd);
    for (size_t i = pending_.size(); i-- > 0;)
        if (pending_[i].sender_fd == fd) pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
    conns_.erase(fd);
}

// Sends every delayed frame that is due and returns milliseconds until the next one, at most 100:
// one frame due in 30 ms gives 30, none gives 100. Erasing keeps i on the following entry.
int zyn_servers::flush(clock now)
{
    int next = 100;
    for (size_t i = 0; i < delayed_.size();) {
        if (delayed_[i].due <= now) {
            auto it = conns_.find(delayed_[i].fd);
            if (it != conns_.end()) send(*it->second, delayed_[i].frame);
            delayed_.erase(delayed_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        next = std::min<int>(next, static_cast<int>(delayed_[i].due - now));
        i++;
    }
    return next;
}

// Returns false for words without the "zyn-" prefix and for commands whose arguments fit no case
// below.
bool zyn_servers::on_command(const std::vector<std::string> &w, clock)
{
    if (w.empty() || w[0].rfind("zyn-", 0) != 0) return false;
    const std::string &cmd = w[0];
    std::string line;
    for (const auto &x : w) line += (line.empty() ? "" : " ") + x;
    auto ok = [&] { out_("ok " + line); };
    auto err = [&](const std::string &why) { out_("err " + line + ": " + why); };
    uint64_t v = 0;
    // The code is stored as text and parsed again at login, so "0x10" becomes 16 there.
    if (cmd == "zyn-login" && w.size() == 3 && (w[2] == "never" || to_u64(w[2], v))) {
        login_code_[w[1]] = w[2];
        return ok(), true;
    }
    if (cmd == "zyn-login-delay" && w.size() == 2 && to_u64(w[1], v)) {
        login_delay_ms_ = static_cast<uint32_t>(v);
        return ok(), true;
    }
    if (cmd == "zyn-ping" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        silent_pings_ = w[1] == "off";
        return ok(), true;
    }
    if (cmd == "zyn-result" && w.size() == 2) {
        // A numeric code clears withhold: "zyn-result 7" answers every message with 7 and relays
        // none.
        if (w[1] == "withhold") withhold_results_ = true, fixed_result_ = -1;
        else if (w[1] == "normal") withhold_results_ = false, fixed_result_ = -1;
        else if (to_u64(w[1], v)) withhold_results_ = false, fixed_result_ = static_cast<int64_t>(v);
        else return err("withhold|normal|CODE"), true;
        return ok(), true;
    }
    if (cmd == "zyn-dup" && w.size() == 2 && to_u64(w[1], v) && v >= 1 && v <= 16) {
        copies_ = static_cast<uint32_t>(v);
        return ok(), true;
    }
    // Kick, close, inject and malform need w[1] to name a logged-in user.
    conn *c = w.size() >= 2 ? find_user(w[1]) : nullptr;
    if ((cmd == "zyn-kick" || cmd == "zyn-close" || cmd == "zyn-inject" || cmd == "zyn-malform") && c == nullptr)
        return err("no such user"), true;
    if (cmd == "zyn-kick" && w.size() == 3 && to_u64(w[2], v)) {
        send(*c, frame_of(kServerTypeZynServer, zyn_uri::kKickedOff, PKickedOffV1{static_cast<uint32_t>(v)}));
        return ok(), true;
    }
    if (cmd == "zyn-close" && w.size() == 2) {
        // Abrupt: a reset, no close-notify.
        linger lg{1, 0};
        setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        // ok is written before close, so its line comes ahead of the zyn-close event.
        ok();
        close(*c, "command");
        return true;
    }
    if (cmd == "zyn-inject" && w.size() >= 5 && to_u64(w[2], v)) {
        // zyn-inject USER OPTIONS SRC TEXT: a message to USER, the text zlib-compressed when OPTIONS has
        // 0x1000 or 0x2000.
        std::string text = w[4];
        for (size_t i = 5; i < w.size(); i++) text += " " + w[i];
        // Each injection gets dialogue 0x5001, 0x5002 and so on; instance and seq are 1, and
        // options come from OPTIONS.
        PMessageV1 m{1, 0x5000 + ++injected_, 1, v, w[3], w[1], text, {}, 0};
        if (v & 0x3000) {
            // compressBound gives the worst-case size; compress sets n to the real length, which
            // the resize keeps.
            uLongf n = compressBound(text.size());
            std::string z(n, '\0');
            compress(reinterpret_cast<Bytef *>(z.data()), &n, reinterpret_cast<const Bytef *>(text.data()),
                     text.size());
            z.resize(n);
            m.payload = z;
        }
        send(*c, frame_of(kServerTypeZynServer, zyn_uri::kMessage, m));
        return ok(), true;
    }
    if (cmd == "zyn-malform" && w.size() == 3) {
        const std::string &k = w[2];
        bytes f;
        if (k == "badlen") {
            // Length word one short of the bytes sent, then the rest of a pong in the next frame's place.
            f = frame_of(kServerTypeZynServer, zyn_uri::kPong, PPingV1{});
            // The pong is 6 + 16 = 22 bytes; a length of 21 makes the client take 21 and read the
            // last byte as the start of the next frame.
            f[0] = static_cast<uint8_t>(f.size() - 1);
        } else if (k == "badtype") {
            // 410 is the type the kit sends, here coming from the server.
            f = frame_of(kServerTypeZynClient, zyn_uri::kPong, PPingV1{});
        } else if (k == "uri0" || k == "uri102") {
            f = make_frame(kServerTypeZynServer, k == "uri0" ? 0 : 102, {});
        } else if (k == "truncated") {
            // Three body bytes cannot hold PLoginResV1's 8-byte seq.
            f = make_frame(kServerTypeZynServer, zyn_uri::kLoginRes, {1, 2, 3});
        } else if (k == "overrun") {
            bytes body = encode(PMessageV1{1, 2, 3, 3, "x", c->user, "p", {}, 0});
            // The four u64 fields fill bytes 0 to 31, so byte 32 is the low byte of src_user_id's
            // u16 count.
            body[32] = 0xFF;  // src_user_id's count past the frame
            f = make_frame(kServerTypeZynServer, zyn_uri::kMessage, body);
        } else if (k == "big") {
            // A frame of more than 40000 bytes, which flush_out writes over several SSL_write
            // calls of up to 16384 bytes.
            f = frame_of(kServerTypeZynServer, zyn_uri::kMessage,
                         PMessageV1{1, 2, 3, 3, "x", c->user, std::string(40000, 'b'), {}, 0});
        } else {
            return err("badlen|badtype|uri0|uri102|truncated|overrun|big"), true;
        }
        send(*c, f);
        return ok(), true;
    }
    if (cmd == "zyn-users") {
        // Every connection is listed, those without a login showing an empty user.
        for (auto &[fd, o] : conns_) out_("zyn-user " + o->server + " user=" + o->user);
        return ok(), true;
    }
    // Not one of these ("zyn-code" belongs to the access point).
    return false;
}

}  // namespace loopnet

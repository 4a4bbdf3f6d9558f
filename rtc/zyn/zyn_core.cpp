/*
 * Runs one client session with a zyn server as a timer-driven state machine (idle, start, running,
 * stop, exit) and carries peer messages over it with acknowledgement, resend and duplicate
 * suppression. The Port gives the transport, the timer period, server addresses and the
 * application callbacks. The owner calls begin once, then on_timer at whatever period the Manager
 * last set, and feeds on_connect, on_error and on_frame from the transport. Idle asks for
 * addresses, start connects and repeats logins, a successful login answer enters running, which
 * pings and resends, and stop sends the logout and moves on to exit. Sent messages wait in a fixed
 * pool of tx_ slots, linked oldest first, until acknowledged or timed out; received ones are
 * checked against a ring of recent keys in rx_.
 */
#include "zyn/zyn_core.h"

#include <string.h>
#include <zlib.h>

#include "net_common.h"
#include "rtc_log.h"

namespace zyn {

namespace {

// The kick codes treated as final: on_kicked_off disables zyn and stops it instead of
// reconnecting.
constexpr uint32_t kKickedOutFinal1 = 10019;
constexpr uint32_t kKickedOutFinal2 = 11;

}  // namespace

// Maps a login answer code to an error; any code not listed, such as 2, gives ERR_ZYN_FAILED.
zyn_err_code_e login_code_to_err(uint32_t code)
{
    switch (code) {
    case 0:
        return ERR_ZYN_OK;
    case 1:
    case 10:
        return ERR_ZYN_LOGIN_REJECTED;
    case 4:
    case 17:
    case 18:
    case 20:
        return ERR_ZYN_LOGIN_INVALID_TOKEN;
    case 19:
        return ERR_ZYN_LOGIN_NOT_AUTHORIZED;
    default:
        return ERR_ZYN_FAILED;
    }
}

zyn_err_code_e ap_code_to_err(uint32_t code)
{
    static constexpr zyn_err_code_e kMap[16] = {
        ERR_ZYN_LOGIN_REJECTED, ERR_ZYN_LOGIN_REJECTED,  ERR_ZYN_LOGIN_REJECTED,  ERR_ZYN_LOGIN_REJECTED,
        ERR_ZYN_LOGIN_REJECTED, ERR_ZYN_INVALID_APP_ID,  ERR_ZYN_LOGIN_REJECTED,  ERR_ZYN_INVALID_ZYN_UID,
        ERR_ZYN_LOGIN_REJECTED, ERR_ZYN_INVALID_TOKEN,   ERR_ZYN_TOKEN_EXPIRED,   ERR_ZYN_INVALID_APP_ID,
        ERR_ZYN_INVALID_TOKEN,  ERR_ZYN_TOKEN_EXPIRED,   ERR_ZYN_INVALID_TOKEN,   ERR_ZYN_INVALID_TOKEN,
    };
    // Only the low four bits index the table, so every code finds an entry: 0x25 gives index 5,
    // ERR_ZYN_INVALID_APP_ID, and 16 gives index 0, ERR_ZYN_LOGIN_REJECTED.
    return kMap[code & 0xF];
}

int compress_to_buffer(const uint8_t *src, int src_len, uint8_t *dst, int dst_cap)
{
    // Negative lengths are refused before they are cast to zlib's unsigned length types.
    if (src == nullptr || dst == nullptr || src_len < 0 || dst_cap < 0) {
        RTC_LOGE(LM_ZYN, "Uncompress buffer[%p] or compress buffer[%p] is NULL\n", (const void *)src, (void *)dst);
        return -1;
    }
    // out holds the capacity on entry and the compressed length after the call; output that does
    // not fit makes compress2 fail, and -1 is returned.
    uLongf out = (uLongf)dst_cap;
    if (compress2(dst, &out, src, (uLong)src_len, Z_DEFAULT_COMPRESSION) != Z_OK) {
        RTC_LOGD(LM_ZYN, "Compress error!\n");
        return -1;
    }
    return (int)out;
}

int uncompress_to_buffer(const uint8_t *src, int src_len, uint8_t *dst, int dst_cap)
{
    if (src == nullptr || dst == nullptr || src_len < 0 || dst_cap < 0) {
        RTC_LOGE(LM_ZYN, "Uncompress buffer[%p] or compress buffer[%p] is NULL\n", (const void *)src, (void *)dst);
        return -1;
    }
    // uncompress stops at the capacity with Z_BUF_ERROR, so a deflate bomb costs only this message.
    uLongf out = (uLongf)dst_cap;
    // On success the decompressed length is returned; any zlib error, including a buffer too
    // small, gives -1.
    if (uncompress(dst, &out, src, (uLong)src_len) != Z_OK) return -1;
    return (int)out;
}

bool Manager::RxKey::matches(const Message &m) const
{
    // All three ids must match, and the stored source is compared by its saved length.
    return dialogue_id == m.dialogue_id && seq == m.seq && instance_id == m.instance_id &&
           std::string_view(src.data(), src_len) == m.src_user_id;
}

Manager::Manager(Port &port, std::string user_id, const char *token, const velmo_zyn_handler_t &handler,
                 uint64_t now)
    : port_(port), user_id_(std::move(user_id)), token_(token != nullptr ? token : ""), has_token_(token != nullptr),
      handler_(handler), rng_(std::random_device{}() ^ now), instance_id_(0), tx_(kTxCacheSize), rx_(kRxCacheSize),
      payload_(new uint8_t[kPayloadMax])
{
    // A private generator: the application's rand() sequence stays its own, and devices started in the same
    // millisecond still draw different ids.
    instance_id_ = new_id(now);
    // Slots are pushed from the highest index down, so back() hands out slot 0 first, then 1, and
    // so on.
    tx_free_.reserve(kTxCacheSize);
    for (size_t i = kTxCacheSize; i-- > 0;) tx_free_.push_back((uint16_t)i);
    frame_.reserve(kPayloadMax + 512);
}

uint64_t Manager::new_id(uint64_t now)
{
    // The tick goes in as is and a 32-bit random draw is added above it: now 1000 with a draw of
    // 0x1234 gives 0x00001234000003E8.
    return now + ((rng_() & 0xFFFFFFFFull) << 32);
}

void Manager::begin(uint64_t now)
{
    // Ping and per-second bookkeeping are due at once when running starts.
    next_ping_should_at_ = now;
    next_clear_tx_message_cnt_should_at_ = now;
    state_ = kIdle;
    port_.set_period(kPeriodFirst);
    RTC_LOGI(LM_ZYN, "ZYN manager init success, instance id[%llu]\n", (unsigned long long)instance_id_);
    // The first idle tick runs now instead of one period later.
    on_timer(now);
}

void Manager::set_state(State s, uint64_t now)
{
    RTC_LOGW(LM_ZYN, "set state %d -> %d\n", (int)state_, (int)s);
    state_ = s;
    // Idle and start tick at once on entry; running, stop and exit wait for the next timer.
    switch (s) {
    case kIdle:
        port_.set_period(kPeriodIdle);
        on_timer(now);
        break;
    case kStart:
        port_.set_period(kPeriodStart);
        on_timer(now);
        break;
    case kRunning:
        port_.set_period(kPeriodRunning);
        break;
    case kStop:
    case kExit:
        port_.set_period(kPeriodStopExit);
        break;
    }
}

void Manager::on_timer(uint64_t now)
{
    // Set after a refused login or a final kick, it stops every further tick.
    if (destroy_) return;
    switch (state_) {
    case kIdle:
        tick_idle(now);
        break;
    case kStart:
        tick_start(now);
        break;
    case kRunning:
        tick_running(now);
        break;
    case kStop:
        tick_stop(now);
        break;
    case kExit:
        tick_exit(now);
        break;
    }
}

void Manager::tick_idle(uint64_t)
{
    // Idle does nothing once servers are known; start() moves the state on.
    if (!servers_.empty()) return;
    // After kApRequestsPerAp idle ticks without addresses the next access point is tried and the
    // counter restarts.
    if (++try2connect_ap_cnt_ >= kApRequestsPerAp) {
        try2connect_ap_cnt_ = 0;
        RTC_LOGI(LM_ZYN, "Try next AP\n");
        port_.next_access_point();
        if (port_.period() != kPeriodIdle) port_.set_period(kPeriodIdle);
    }
    port_.request_addresses(user_id_.c_str(), has_token_ ? token_.c_str() : nullptr);
}

void Manager::tick_start(uint64_t now)
{
    // Nothing happens without a network. An idle transport starts a connect; the login goes out
    // only once connected, and on_connect ticks again at that moment.
    if (!port_.network_available()) return;
    if (port_.transport_state() == TransportState::kIdle) {
        RTC_LOGN(LM_ZYN, "Connecting to ZYN server\n");
        select_server();
    }
    if (port_.transport_state() != TransportState::kConnected) return;
    // After kLoginTries logins without an answer the server is dropped and the next one, if any,
    // is tried.
    if (login_tries_ >= kLoginTries) {
        RTC_LOGW(LM_ZYN, "No answer to %u logins, leave the server\n", login_tries_);
        drop_server(now);
        return;
    }
    ++login_tries_;
    LoginReq req;
    // The tick serves as the login sequence number.
    req.seq = now;
    req.instance_id = instance_id_;
    req.user_id = user_id_;
    req.ticket = ticket_;
    RTC_LOGI(LM_ZYN, "seq[%llu], opt[%llu], instance id[%llu], user id[%s], ticket[%s]\n", (unsigned long long)req.seq,
             (unsigned long long)req.opt, (unsigned long long)req.instance_id, user_id_.c_str(),
             RTC_LOG_SECRET(ticket_.data(), ticket_.size()));
    // send_frame also returns false when encoding failed, so both cases log here.
    if (!send_frame(encode_login_req(frame_, kClientServerType, req)))
        RTC_LOGW(LM_ZYN, "Send PLoginReqV1 failed, len %d\n", (int)frame_.size());
}

void Manager::tick_running(uint64_t now)
{
    if (!port_.network_available() || port_.transport_state() != TransportState::kConnected) {
        RTC_LOGN(LM_ZYN, "Net is not connected, stop zyn!\n");
        set_state(kStop, now);
        return;
    }
    // Every valid frame pushes will_time_out_at_ to kKeepaliveMs past its arrival in on_frame, so
    // silence beyond that stops the session.
    if (now > will_time_out_at_) {
        RTC_LOGN(LM_ZYN, "connection keepalive timeout, stop zyn!\n");
        set_state(kStop, now);
        return;
    }
    // After a failed send the next ping is tried after kPingRetryMs instead of kPingMs.
    if (now >= next_ping_should_at_) {
        RTC_LOGD(LM_ZYN, "Send ping lts[%llu]\n", (unsigned long long)now);
        if (send_frame(encode_ping(frame_, kClientServerType, kUriPing, Ping{0, now}))) {
            next_ping_should_at_ = now + kPingMs;
        } else {
            RTC_LOGW(LM_ZYN, "Send PPingV1 failed, len %d\n", (int)frame_.size());
            next_ping_should_at_ = now + kPingRetryMs;
        }
    }
    if (now >= next_clear_tx_message_cnt_should_at_) {
        // The window moves by 1000 to keep its cadence, and restarts from now when more than a
        // second behind: due 5000 at now 5300 gives 6000, at now 7200 gives 8200.
        next_clear_tx_message_cnt_should_at_ += 1000;
        if (next_clear_tx_message_cnt_should_at_ <= now) next_clear_tx_message_cnt_should_at_ = now + 1000;
        // Restarts the per-second message count that send_checked limits.
        tx_message_cnt_ = 0;
        RTC_LOGD(LM_ZYN, "send total %u/%u failed %u/%u, recv total %u/%u, per second %u/%u\n",
                 stats_.total_send_bytes, stats_.total_send_packets, stats_.send_failed_bytes,
                 stats_.send_failed_packets, stats_.total_recv_bytes, stats_.total_recv_packets, stats_.send_bytes,
                 stats_.recv_bytes);
        stats_.send_bytes = 0;
        stats_.recv_bytes = 0;
    }
    // Timeouts and late resends are checked on every running tick; check_tx_timeout itself limits
    // this to once a second.
    check_tx_timeout(now, false);
}

void Manager::tick_stop(uint64_t now)
{
    RTC_LOGD(LM_ZYN, "ZYN stoping\n");
    // The logout goes out only over a connected transport; disconnect and the move to exit happen
    // in any case.
    if (port_.transport_state() == TransportState::kConnected &&
        !send_frame(encode_logout_req(frame_, kClientServerType)))
        RTC_LOGW(LM_ZYN, "Send PLogoutReqV1 failed\n");
    port_.disconnect();
    set_state(kExit, now);
}

void Manager::tick_exit(uint64_t now)
{
    RTC_LOGD(LM_ZYN, "ZYN exit\n");
    try2connect_ap_cnt_ = 0;
    // While still enabled the application gets an exit event; then, if still enabled and the
    // network is up, the server list is emptied and idle starts over.
    if (enabled.load() != 0) {
        port_.on_event(user_id_.c_str(), ZYN_EVENT_TYPE_EXIT, ERR_ZYN_OK);
        if (enabled.load() != 0 && port_.network_available()) {
            servers_.clear();
            set_state(kIdle, now);
            return;
        }
    }
    // A period of 0 stops the timer until a state change sets one again.
    port_.set_period(0);
}

int Manager::select_server()
{
    RTC_LOGI(LM_ZYN, "zyn servers: %zu\n", servers_.size());
    // With no servers the addresses are requested again and -1 tells the caller no connect
    // started.
    if (servers_.empty()) {
        port_.request_addresses(user_id_.c_str(), has_token_ ? token_.c_str() : nullptr);
        return -1;
    }
    for (const Server &s : servers_) {
        RTC_LOGI(LM_ZYN, "Try to connect to %s\n", netc_get_addr_info(&s.addr));
        // Servers are tried in list order; the first that connects lends its ticket to the login
        // and restarts the login count.
        if (port_.connect(s.addr)) {
            ticket_ = s.ticket;
            login_tries_ = 0;
            RTC_LOGI(LM_ZYN, "Connect to ip:port[%s], ticket[%s] success\n", netc_get_addr_info(&s.addr),
                     RTC_LOG_SECRET(ticket_.data(), ticket_.size()));
            return 0;
        }
        port_.disconnect();
    }
    RTC_LOGW(LM_ZYN, "Tried all zyn servers in list, but failed\n");
    return -1;
}

bool Manager::send_frame(bool ok)
{
    // ok is the encoder's result, so a frame that failed to encode is never sent.
    return ok && port_.send(frame_.data(), frame_.size());
}

bool Manager::add_server(const huro_sk_addr_t &addr, std::string_view ticket)
{
    for (const Server &s : servers_) {
        // Two IPv4 addresses match on the address alone, ports ignored; other pairs go to
        // netc_is_same_address. A match adds nothing and returns false.
        const bool same = addr.sa.sa_family == AF_INET && s.addr.sa.sa_family == AF_INET
                              ? s.addr.in.sin_addr.s_addr == addr.in.sin_addr.s_addr
                              : netc_is_same_address(&s.addr, &addr) != 0;
        if (same) {
            RTC_LOGI(LM_ZYN, "Server already in zyn server list\n");
            return false;
        }
    }
    Server s;
    s.addr = addr;
    // The printable address is kept for logs.
    s.name = netc_get_addr_info(&addr);
    s.ticket.assign(ticket.data(), ticket.size());
    servers_.push_back(std::move(s));
    return true;
}

int Manager::start(const char *reason, uint64_t now)
{
    // Refused while zyn is not enabled or while running; from any other state, stop and exit
    // included, start begins a new connect.
    if (enabled.load() == 0) {
        RTC_LOGI(LM_ZYN, "ZYN is not yet enabled\n");
        return -1;
    }
    if (state_ == kRunning) {
        RTC_LOGI(LM_ZYN, "Can not start zyn, it is in state [%u] now\n", (unsigned)state_);
        return -1;
    }
    RTC_LOGW(LM_ZYN, "Zyn manager start called, reason=%s\n", reason != nullptr ? reason : "");
    set_state(kStart, now);
    return 0;
}

int Manager::stop(const char *reason, uint64_t now)
{
    RTC_LOGW(LM_ZYN, "Zyn manager stop called, reason=%s\n", reason != nullptr ? reason : "");
    // Stopping twice is harmless: stop and exit return 0 without changing state.
    if (state_ == kStop || state_ == kExit) {
        RTC_LOGW(LM_ZYN, "Do not need to stop zyn, it is [%u] now\n", (unsigned)state_);
        return 0;
    }
    set_state(kStop, now);
    RTC_LOGW(LM_ZYN, "Stop zyn success\n");
    // The logout goes out and EXIT is processed before the caller goes on.
    on_timer(now);
    on_timer(now);
    return 0;
}

void Manager::ap_refused(uint32_t code)
{
    RTC_LOGD(LM_ZYN, "Peer ID[%s] error code[%u]\n", user_id_.c_str(), code);
    // The access point's code reaches the application as a login event through ap_code_to_err.
    port_.on_event(user_id_.c_str(), ZYN_EVENT_TYPE_LOGIN, ap_code_to_err(code));
}

void Manager::on_connect(bool connected, uint64_t now)
{
    if (!connected) {
        RTC_LOGN(LM_ZYN, "Connect failed\n");
        return;
    }
    RTC_LOGD(LM_ZYN, "ZYN connect success\n");
    // A completed connect ticks at once, so the login goes out without waiting a period.
    on_timer(now);
}

void Manager::on_error(uint64_t now)
{
    RTC_LOGW(LM_ZYN, "ZYN on error\n");
    // Any transport error gives up the server through drop_server.
    drop_server(now);
}

void Manager::drop_server(uint64_t now)
{
    port_.disconnect();
    // The first server in the list is removed; the rest, if any, start a new connect, and an empty
    // list falls back to idle.
    if (!servers_.empty()) servers_.erase(servers_.begin());
    if (!servers_.empty()) {
        RTC_LOGW(LM_ZYN, "Try next server\n");
        set_state(kStart, now);
    } else {
        RTC_LOGW(LM_ZYN, "Back to zyn idle state\n");
        set_state(kIdle, now);
    }
}

void Manager::on_frame(const uint8_t *data, size_t len, uint64_t now)
{
    uint16_t server_type = 0, uri = 0;
    if (!decode_header(data, len, &server_type, &uri)) {
        RTC_LOGW(LM_ZYN, "data_len %zu is not a whole frame\n", len);
        ++stats_.dropped_frames;
        return;
    }
    // Only the server's own type and URIs 1 to kUriMax get through; the rest count as dropped
    // frames.
    if (server_type != kServerServerType || uri < 1 || uri > kUriMax) {
        RTC_LOGW(LM_ZYN, "server type or uri wrong, type/uri %u/%u\n", server_type, uri);
        ++stats_.dropped_frames;
        return;
    }
    // The keepalive is renewed by any frame with a valid header, even if its body later fails to
    // decode.
    will_time_out_at_ = now + kKeepaliveMs;
    const uint8_t *body = data + kHeaderLen;
    const size_t body_len = len - kHeaderLen;
    switch (uri) {
    case kUriPong:
        on_pong(body, body_len, now);
        break;
    case kUriLoginRes:
        on_login_res(body, body_len, now);
        break;
    case kUriKickedOff:
        on_kicked_off(body, body_len, now);
        break;
    case kUriMessage:
        on_message(body, body_len);
        break;
    case kUriMessageAck:
        on_message_res(body, body_len);
        break;
    default:
        RTC_LOGI(LM_ZYN, "not support handle uri %u\n", uri);
        break;
    }
}

void Manager::on_pong(const uint8_t *body, size_t len, uint64_t now)
{
    Pong r;
    if (!decode_ping(body, len, &r)) {
        RTC_LOGW(LM_ZYN, "UnmarshallingPPongV1err\n");
        ++stats_.dropped_frames;
        return;
    }
    RTC_LOGD(LM_ZYN, "Recv pong, seq[%llu], lts[%llu], rtt[%llu]\n", (unsigned long long)r.seq,
             (unsigned long long)r.lts, (unsigned long long)(now - r.lts));
}

void Manager::on_login_res(const uint8_t *body, size_t len, uint64_t now)
{
    LoginRes r;
    if (!decode_login_res(body, len, &r)) {
        RTC_LOGW(LM_ZYN, "UnmarshallingPLoginResV1err\n");
        ++stats_.dropped_frames;
        return;
    }
    RTC_LOGD(LM_ZYN, "Receive login result, seq[%llu], code[%u]\n", (unsigned long long)r.seq, r.code);
    if (r.code == 0) {
        RTC_LOGD(LM_ZYN, "ZYN login success, user_id[%s]\n", user_id_.c_str());
        // The application hears the login once per connection: a later answer (to one of the repeated requests,
        // or a server repeating itself) must not put an event in its queue each time.
        const bool first = state_ != kRunning;
        set_state(kRunning, now);
        if (first) port_.on_event(user_id_.c_str(), ZYN_EVENT_TYPE_LOGIN, ERR_ZYN_OK);
        // With reconnect true, unacknowledged messages younger than five seconds are resent at
        // once, subject to the once-a-second limit.
        check_tx_timeout(now, true);
        return;
    }
    // A refused login reports the mapped error, disconnects and sets destroy_, so no tick runs
    // again.
    port_.on_event(user_id_.c_str(), ZYN_EVENT_TYPE_LOGIN, login_code_to_err(r.code));
    port_.disconnect();
    destroy_ = true;
}

void Manager::on_kicked_off(const uint8_t *body, size_t len, uint64_t now)
{
    KickedOff r;
    if (!decode_kicked_off(body, len, &r)) {
        RTC_LOGW(LM_ZYN, "UnmarshallingPKickedOffV1err\n");
        ++stats_.dropped_frames;
        return;
    }
    RTC_LOGN(LM_ZYN, "Receive kicked off, code=%u\n", r.code);
    // A final kick reports, clears enabled, stops with a logout and sets destroy_.
    if (r.code == kKickedOutFinal1 || r.code == kKickedOutFinal2) {
        port_.on_event(user_id_.c_str(), ZYN_EVENT_TYPE_KICKOFF, ERR_ZYN_NOTICE_KICKED_OUT);
        enabled.store(0);
        stop("KickedOff", now);
        destroy_ = true;
        return;
    }
    // Any other kick code reports an interruption and reconnects through the start state.
    port_.on_event(user_id_.c_str(), ZYN_EVENT_TYPE_KICKOFF, ERR_ZYN_NOTICE_INTERRUPT);
    port_.disconnect();
    set_state(kStart, now);
}

// ---- Peer messages ----

Manager::Peer *Manager::find_peer(std::string_view id)
{
    // A linear search over every peer that has been sent to.
    for (Peer &p : peers_)
        if (p.id == id) return &p;
    return nullptr;
}

Manager::Peer *Manager::find_peer_by_dialogue(uint64_t dialogue_id)
{
    for (Peer &p : peers_)
        if (p.dialogue_id == dialogue_id) return &p;
    return nullptr;
}

int Manager::send_checked(const char *peer_id, const uint8_t *data, size_t len, uint32_t msg_id, uint64_t now)
{
    // The checks run in this order, so for example a message sent to oneself before login gives
    // kErrNotLoggedIn.
    if (state_ != kRunning) return kErrNotLoggedIn;
    if (peer_id != nullptr && user_id_ == peer_id) {
        RTC_LOGW(LM_API, "Can not send zyn data to yourself\n");
        return kErrSendToSelf;
    }
    if (len > kSendMax) {
        RTC_LOGW(LM_API, "ZYN message is too large[%zu], limit[%u]\n", len, (unsigned)kSendMax);
        return kErrMsgSize;
    }
    // The count goes up before the send, so a message that later fails still counts against this
    // second's limit.
    if (++tx_message_cnt_ > kMsgsPerSecond) {
        RTC_LOGW(LM_API, "ZYN messages qps over limit!\n");
        return kErrMsgCount;
    }
    return send_peer_message(peer_id, msg_id, data, len, now);
}

int Manager::send_peer_message(const char *peer_id, uint64_t msg_id, const uint8_t *data, size_t len, uint64_t now)
{
    if (peer_id == nullptr || data == nullptr || len == 0 || len > kSendMax) {
        RTC_LOGE(LM_ZYN, "Input args peer[%p] or data[%p] is NULL\n", (const void *)peer_id, (const void *)data);
        return -1;
    }
    // strnlen reads at most kUserIdMax + 1 bytes, so an overlong id is refused without scanning to
    // its end.
    const size_t id_len = strnlen(peer_id, kUserIdMax + 1);
    if (id_len == 0 || id_len > kUserIdMax) return -1;
    if (state_ != kRunning) {
        RTC_LOGE(LM_ZYN, "ZYN is not running\n");
        return -1;
    }
    Peer *peer = find_peer(std::string_view(peer_id, id_len));
    if (peer == nullptr) {
        Peer p;
        p.id.assign(peer_id, id_len);
        // Each new peer gets its own dialogue id from new_id.
        p.dialogue_id = new_id(now);
        peers_.push_back(std::move(p));
        peer = &peers_.back();
        RTC_LOGW(LM_ZYN, "add peer_id=%s, dialogue_id=%llu\n", peer->id.c_str(),
                 (unsigned long long)peer->dialogue_id);
    }
    // After more than kDialogueRenewMs without sending, the peer gets a new dialogue and its
    // sequence restarts, so the next message goes out with seq 1.
    if (peer->last_sent != 0 && now - peer->last_sent > kDialogueRenewMs) {
        peer->dialogue_id = new_id(now);
        peer->seq = 0;
    }
    // With no free tx slot nothing is sent, so a message never goes out without a slot to track
    // its acknowledgement.
    if (tx_free_.empty()) return kErrTcpSkb;
    // The peer's sequence moves on only after a successful send; a failed send reuses the same
    // number next time.
    const int r = send_message(*peer, msg_id, (uint64_t)peer->seq + 1, data, len);
    if (r != 0) return r;
    peer->seq++;
    peer->last_sent = now;

    const uint16_t i = tx_free_.back();
    tx_free_.pop_back();
    TxEntry &e = tx_[i];
    e.dialogue_id = peer->dialogue_id;
    // An index into peers_ is stored rather than a pointer, since a later push_back can move the
    // elements.
    e.peer = (size_t)(peer - peers_.data());
    e.seq = peer->seq;
    e.msg_id = msg_id;
    e.ts = now;
    e.rexfer_times = 0;
    e.late_resent = false;
    // A plain heap copy: messages run to 31744 bytes, past the growth limit of the dynamic arrays.
    e.payload.reset(new uint8_t[len]);
    memcpy(e.payload.get(), data, len);
    e.len = len;
    e.next = kNone;
    // New entries go to the tail, so the list runs from oldest to newest.
    e.prev = tx_tail_;
    if (tx_tail_ != kNone) tx_[tx_tail_].next = i;
    else tx_head_ = i;
    tx_tail_ = i;
    ++tx_count_;
    return 0;
}

int Manager::send_message(const Peer &peer, uint64_t msg_id, uint64_t seq, const uint8_t *data, size_t len)
{
    Message m;
    m.instance_id = instance_id_;
    m.dialogue_id = peer.dialogue_id;
    m.seq = seq;
    m.options = kOptionsPeer;
    m.src_user_id = user_id_;
    m.dst_user_id = peer.id;
    m.payload = std::string_view(reinterpret_cast<const char *>(data), len);
    // Only messages of at least kCompressFrom bytes are compressed, and the result is used only if
    // it is no longer than the original.
    if (len >= kCompressFrom) {
        const int n = compress_to_buffer(data, (int)len, payload_.get(), (int)kPayloadMax);
        if (n < 0 || (size_t)n > len) {
            RTC_LOGD(LM_ZYN, "Compressed beyond original len, org_len=%zu com_len=%d\n", len, n);
        } else {
            m.payload = std::string_view(reinterpret_cast<const char *>(payload_.get()), (size_t)n);
            m.options |= kOptionCompressed;
            RTC_LOGD(LM_ZYN, "Compressed size[%d]\n", n);
        }
    }
    RTC_LOGI(LM_ZYN, "Send PMessageV1 %llu-%llu msg_id=%llu len=%zu/%zu\n", (unsigned long long)m.dialogue_id,
             (unsigned long long)seq, (unsigned long long)msg_id, len, m.payload.size());
    // The description detail goes only with messages sent uncompressed.
    if (m.options == kOptionsPeer) {
        m.has_detail = true;
        m.detail = Detail{"description", "Binary"};
    }
    if (!send_frame(encode_message(frame_, kClientServerType, m))) {
        RTC_LOGW(LM_ZYN, "Send PMessageV1 failed, %llu-%llu msg_id=%llu\n", (unsigned long long)m.dialogue_id,
                 (unsigned long long)seq, (unsigned long long)msg_id);
        stats_.send_failed_bytes += (uint32_t)len;
        stats_.send_failed_packets++;
        // A failed send gives kErrTcpSkb, the same code as a full slot pool.
        return kErrTcpSkb;
    }
    stats_.total_send_bytes += (uint32_t)len;
    stats_.send_bytes += (uint32_t)len;
    stats_.total_send_packets++;
    return 0;
}

void Manager::tx_unlink(uint16_t i)
{
    // Unlinks in constant time using the prev and next indices, frees the payload and returns the
    // slot to the free list.
    TxEntry &e = tx_[i];
    if (e.prev != kNone) tx_[e.prev].next = e.next;
    else tx_head_ = e.next;
    if (e.next != kNone) tx_[e.next].prev = e.prev;
    else tx_tail_ = e.prev;
    e.prev = e.next = kNone;
    e.payload.reset();
    e.len = 0;
    tx_free_.push_back(i);
    --tx_count_;
}

void Manager::check_tx_timeout(uint64_t now, bool reconnect)
{
    // Runs at most once a second, whatever the caller's tick rate.
    if (now < next_check_tx_timeout_) return;
    next_check_tx_timeout_ = now + 1000;
    for (uint16_t i = tx_head_; i != kNone;) {
        TxEntry &e = tx_[i];
        // next is read first because tx_unlink clears the entry's links.
        const uint16_t next = e.next;
        const uint64_t age = now - e.ts;
        if (age > kTxTimeoutMs) {
            RTC_LOGI(LM_ZYN, "clear timeout msg: %llu-%llu msg_id=%llu\n", (unsigned long long)e.dialogue_id,
                     (unsigned long long)e.seq, (unsigned long long)e.msg_id);
            // A message older than kTxTimeoutMs is reported as timed out to the application and
            // its slot freed.
            port_.on_result(peers_[e.peer].id.c_str(), (uint32_t)e.msg_id, ZYN_MSG_STATE_TIMEOUT);
            tx_unlink(i);
        } else if (e.rexfer_times <= 3 && (reconnect ? age < 5000 : (age >= 6000 && !e.late_resent))) {
            // The check runs at most once a second and drifts by up to a tick each time, so a fixed
            // [6000, 7000) window can fall between two checks; the first check from 6000 on resends instead.
            RTC_LOGI(LM_ZYN, "resend %llu-%llu msg_id=%llu\n", (unsigned long long)e.dialogue_id,
                     (unsigned long long)e.seq, (unsigned long long)e.msg_id);
            // An entry is resent while rexfer_times is at most 3, so four resends at most. A
            // reconnect pass resends those under five seconds old; a normal pass resends each
            // once, from six seconds on.
            const Peer *p = find_peer_by_dialogue(e.dialogue_id);
            // A missing peer or a failed send ends the whole scan; the remaining entries wait for
            // the next check.
            if (p == nullptr) break;
            if (send_message(*p, e.msg_id, e.seq, e.payload.get(), e.len) != 0) break;
            e.rexfer_times++;
            // late_resent is set only on the normal pass, so reconnect resends can repeat but the
            // late resend happens once.
            if (!reconnect) e.late_resent = true;
        }
        i = next;
    }
}

void Manager::on_message_res(const uint8_t *body, size_t len)
{
    MessageAck r;
    if (!decode_message_ack(body, len, &r)) {
        RTC_LOGW(LM_ZYN, "UnmarshallingPMessageResV1err\n");
        ++stats_.dropped_frames;
        return;
    }
    RTC_LOGD(LM_ZYN, "Receive message res, %llu-%llu, code[%u]\n", (unsigned long long)r.dialogue_id,
             (unsigned long long)r.seq, r.code);
    // The entry with the same dialogue and sequence is removed and reported: code 0 as received,
    // any other as unreachable.
    for (uint16_t i = tx_head_; i != kNone; i = tx_[i].next) {
        TxEntry &e = tx_[i];
        if (e.dialogue_id != r.dialogue_id || e.seq != r.seq) continue;
        // msg_id is copied before tx_unlink so the report still has it.
        const uint64_t msg_id = e.msg_id;
        const Peer &p = peers_[e.peer];
        tx_unlink(i);
        RTC_LOGI(LM_ZYN, "msg result msg_id=%llu seq=%llu code=%u\n", (unsigned long long)msg_id,
                 (unsigned long long)r.seq, r.code);
        port_.on_result(p.id.c_str(), (uint32_t)msg_id,
                        r.code == 0 ? ZYN_MSG_STATE_RECEIVED : ZYN_MSG_STATE_UNREACHABLE);
        return;
    }
    // An acknowledgement with no matching entry is treated as one already handled.
    RTC_LOGN(LM_ZYN, "not found for %llu-%llu\n", (unsigned long long)r.dialogue_id, (unsigned long long)r.seq);
    RTC_LOGI(LM_ZYN, "Have received %llu-%llu result already, skip it, code=%u\n", (unsigned long long)r.dialogue_id,
             (unsigned long long)r.seq, r.code);
}

// The oldest record gives way when all are taken, so the latest kRxCacheSize messages are remembered.
void Manager::remember(const Message &m)
{
    // rx_next_ is the slot to overwrite next; once the ring is full it holds the oldest record.
    RxKey &k = rx_[rx_next_];
    k.instance_id = m.instance_id;
    k.dialogue_id = m.dialogue_id;
    k.seq = m.seq;
    k.src_len = (uint8_t)m.src_user_id.size();
    memcpy(k.src.data(), m.src_user_id.data(), m.src_user_id.size());
    // With a ring of 4, rx_next_ goes 0, 1, 2, 3, 0.
    rx_next_ = (rx_next_ + 1) % kRxCacheSize;
    if (rx_count_ < kRxCacheSize) ++rx_count_;
}

void Manager::on_message(const uint8_t *body, size_t len)
{
    Message m;
    if (!decode_message(body, len, &m)) {
        RTC_LOGW(LM_ZYN, "UnmarshallingPMessageV1err\n");
        ++stats_.dropped_frames;
        return;
    }
    // A message whose source and destination are the same user is skipped.
    if (m.src_user_id == m.dst_user_id) {
        RTC_LOGN(LM_ZYN, "Receive what I sent, skip\n");
        return;
    }
    const std::string src(m.src_user_id);
    RTC_LOGD(LM_ZYN,
             "Receive message, instance_id[%llu], dialogue_id[%llu], seq[%llu], options[%llu], src_user_id[%s], "
             "details=%u\n",
             (unsigned long long)m.instance_id, (unsigned long long)m.dialogue_id, (unsigned long long)m.seq,
             (unsigned long long)m.options, src.c_str(), m.n_details);
    // Scans newest first, starting just before rx_next_: with a ring of 4, rx_next_ 1 and count 4,
    // slots 0, 3, 2, 1 are checked.
    for (size_t k = 0, i = rx_next_; k < rx_count_; ++k) {
        i = (i + kRxCacheSize - 1) % kRxCacheSize;
        if (rx_[i].matches(m)) {
            RTC_LOGD(LM_ZYN, "Have received %llu-%llu message already, skip it\n", (unsigned long long)m.dialogue_id,
                     (unsigned long long)m.seq);
            return;
        }
    }
    const uint8_t *out = reinterpret_cast<const uint8_t *>(m.payload.data());
    size_t out_len = m.payload.size();
    if (m.options & kOptionCompressedMask) {
        // Decompresses into the payload_ scratch buffer, which send_message also uses for
        // compression.
        const int n = uncompress_to_buffer(out, (int)out_len, payload_.get(), (int)kPayloadMax);
        if (n < 0) {
            RTC_LOGD(LM_ZYN, "Uncompress %llu-%llu failed, dropped\n", (unsigned long long)m.dialogue_id,
                     (unsigned long long)m.seq);
            ++stats_.dropped_frames;
            // A message that fails to decompress is remembered, so its resends are dropped at the
            // duplicate check.
            remember(m);
            return;
        }
        out = payload_.get();
        out_len = (size_t)n;
    }
    RTC_LOGD(LM_ZYN, "ZYN message from usr[%s] dialogue id[%llu] seq[%llu] length[%zu]\n", src.c_str(),
             (unsigned long long)m.dialogue_id, (unsigned long long)m.seq, out_len);
    if (!port_.on_data(src.c_str(), out, out_len)) {
        // Not remembered and not acknowledged: the sender resends it, and it is taken then.
        ++stats_.refused_messages;
        RTC_RATELIMIT_DEFINE(rs);
        RTC_LOG_LIMITED(&rs, LM_ZYN, RTC_LOG_WARNING, "message %llu-%llu from usr[%s] refused, %u so far\n",
                        (unsigned long long)m.dialogue_id, (unsigned long long)m.seq, src.c_str(),
                        stats_.refused_messages);
        return;
    }
    // Remembered only once the application took it, so a refused message is not treated as a
    // duplicate.
    remember(m);
    stats_.recv_bytes += (uint32_t)out_len;
    stats_.total_recv_bytes += (uint32_t)out_len;
    stats_.total_recv_packets++;

    // Message types that want no acknowledgement end here.
    if (!msg_type_wants_ack(msg_type(m.options))) return;
    MessageAck ack{m.instance_id, m.dialogue_id, m.seq, 0};
    RTC_LOGI(LM_ZYN, "Send ack, %llu-%llu\n", (unsigned long long)m.dialogue_id, (unsigned long long)m.seq);
    if (!send_frame(encode_message_ack(frame_, kClientServerType, ack)))
        RTC_LOGW(LM_ZYN, "Send PMessageAckV1 failed, %llu-%llu\n", (unsigned long long)m.dialogue_id,
                 (unsigned long long)m.seq);
}

}  // namespace zyn

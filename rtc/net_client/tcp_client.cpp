/*
 * Drives one TCP connection on the huro mpq event queue, with the client pointer as the single
 * argument of every registered callback. net_tcp_connect_addr opens a socket and hands it to
 * huro_mpq_connect. A writable event while CONNECTING moves the client to CONNECTED and calls
 * on_connect(1). A zero-length read while connected, a hang-up or a negative error event closes
 * the socket and notifies the owner. With keep_alive and a destination, a one-second timer calls
 * on_cycle every 4 s while connected. After m_timeout seconds without activity, the timer closes
 * the socket, reports on_connect(0) and reconnects.
 */
#include <errno.h>
#include <string.h>

#include "huro_mm.h"
#include "huro_mpq_timer.h"
#include "huro_time.h"
#include "net_client/net_client.h"
#include "net_common.h"
#include "rtc_log.h"

namespace {

// The keep-alive checks count seconds, so the timer ticks once a second.
constexpr uintptr_t kKeepAlivePeriodMs = 1000;
constexpr uint32_t kPingIntervalSec = 4;
// Idle limit used when the config gives 0.
constexpr uint32_t kDefaultIdleLimitSec = 10;

uint32_t _now_sec()
{
    return (uint32_t)huro_time_sec();
}

// The text stays empty if the conversion fails; on success it is desensitized in place.
void _fill_addr_text(const huro_sk_addr_t *addr, char *out)
{
    out[0] = '\0';
    if (netc_get_addr_str(addr, out, NET_CLIENT_IP_TEXT_LEN) == 0) netc_desensitize_ip_str_to(out, out);
}

tcp_client_t *_client_of(uintptr_t argc, uintptr_t *argv)
{
    return argc > 0 ? reinterpret_cast<tcp_client_t *>(argv[0]) : nullptr;
}

// A repeated call closes nothing more, and the state becomes INIT even when no socket was open.
void _close_socket(tcp_client_t *client)
{
    if (client->base.m_sk >= 0) {
        RTC_LOGI(LM_TRANS, "[tcp_client][%03d] close\n", client->base.m_sk);
        huro_close(client->base.m_sk);
        client->base.m_sk = -1;
    }
    client->m_status = TCP_CLIENT_INIT;
}

// Without an on_chkpkt callback, all len bytes are reported back as one piece.
ssize_t net_tcp_on_chkpkt(const void *data, size_t len, uintptr_t argc, uintptr_t *argv)
{
    tcp_client_t *client = _client_of(argc, argv);
    if (client && client->m_cb.on_chkpkt)
        return client->m_cb.on_chkpkt(client, static_cast<const uint8_t *>(data), len);
    return (ssize_t)len;
}

// Any delivery counts as activity. A zero-length delivery while connected means the peer closed,
// so the socket is closed and on_connect(0) is reported.
void net_tcp_on_data(void *data, size_t len, uintptr_t argc, uintptr_t *argv)
{
    tcp_client_t *client = _client_of(argc, argv);
    if (client == nullptr) {
        RTC_LOGE(LM_TRANS, "[tcp_client][%3d] on event error, self is null\n", -1);
        return;
    }
    RTC_LOGD(LM_TRANS, "[tcp_client][%3d] on data %zu\n", client->base.m_sk, len);
    client->m_last_active = _now_sec();
    if (client->m_cb.on_data == nullptr) return;
    if (len > 0) {
        client->m_cb.on_data(client, static_cast<const uint8_t *>(data), len, &client->base.m_dst_addr);
        return;
    }
    if (client->m_status != TCP_CLIENT_CONNECTED) return;
    RTC_LOGN(LM_TRANS, "[tcp_client][%3d] To Close because: Remote peer close the socket\n", client->base.m_sk);
    _close_socket(client);
    if (client->m_cb.on_connect) client->m_cb.on_connect(client, 0);
}

void net_tcp_on_event(huro_fd_t fd, int event, uintptr_t argc, uintptr_t *argv)
{
    tcp_client_t *client = _client_of(argc, argv);
    if (client == nullptr) {
        RTC_LOGE(LM_TRANS, "[tcp_client][%3d] on event error, self is null\n", fd);
        return;
    }
    // Events of a socket the client already let go of (replaced or closed) are not its business.
    if (fd != client->base.m_sk) return;
    // Writability matters only as connect completion; later writable events are ignored.
    if (event == HURO_FD_EV_WRITABLE) {
        if (client->m_status != TCP_CLIENT_CONNECTING) return;
        RTC_LOGN(LM_TRANS, "[tcp_client][%03d] on event write ready, callback on_connect\n", fd);
        client->m_status = TCP_CLIENT_CONNECTED;
        client->m_last_active = _now_sec();
        if (client->m_cb.on_connect) client->m_cb.on_connect(client, 1);
        return;
    }
    RTC_LOGI(LM_TRANS, "[tcp_client][%3d] on event %d\n", fd, event);
    // Only a hang-up or a negative error closes the socket; other events are just logged.
    if (event == HURO_FD_EV_HUP) {
        RTC_LOGE(LM_TRANS, "[tcp_client][%3d] connection hup @ %s\n", fd, client->base.m_dst_str);
    } else if (event < 0) {
        RTC_LOGE(LM_TRANS, "[tcp_client][%3d] connection error %x @ %s\n", fd, (unsigned)-event,
                 client->base.m_dst_str);
    } else {
        return;
    }
    client->m_last_active = _now_sec();
    _close_socket(client);
    if (client->m_cb.on_event) client->m_cb.on_event(client, event);
}

// Runs an owner callback from the timer: false when the owner destroyed the client inside it.
template <typename Callback>
bool _call_owner(tcp_client_t *client, Callback &&callback)
{
    // m_gone points at this stack flag while the callback runs, and net_tcp_destroy sets it. A
    // true flag therefore means the client is freed, and not even m_gone may be reset.
    bool gone = false;
    client->m_gone = &gone;
    callback();
    if (gone) return false;
    client->m_gone = nullptr;
    return true;
}

// Uses unsigned second counts: with m_timeout 10 and m_last_active 100, the tick at 111 sees 11 >
// 10 and times out. m_last_ping moves only after on_cycle returns with the client still alive.
void net_tcp_on_timer(huro_timer_t, const huro_ts_t *, uintptr_t argc, uintptr_t *argv)
{
    tcp_client_t *client = _client_of(argc, argv);
    if (client == nullptr) return;
    const uint32_t now = _now_sec();
    if (client->m_status == TCP_CLIENT_CONNECTED && now - client->m_last_ping >= kPingIntervalSec) {
        if (client->m_cb.on_cycle && !_call_owner(client, [&] { client->m_cb.on_cycle(client); })) return;
        client->m_last_ping = now;
    }
    if (now - client->m_last_active > client->m_timeout) {
        RTC_LOGW(LM_TRANS, "[tcp_client][%3d] connection to %s timeout since %u now %u\n", client->base.m_sk,
                 client->base.m_dst_str, client->m_last_active, now);
        // With no socket open, as after a failed reconnect, the tick goes straight to another
        // attempt.
        if (client->base.m_sk >= 0) {
            RTC_LOGW(LM_TRANS, "[tcp_client][%3d] close timeout connection %d %s\n", client->base.m_sk,
                     client->base.m_sk, client->base.m_dst_str);
            _close_socket(client);
            if (client->m_cb.on_connect && !_call_owner(client, [&] { client->m_cb.on_connect(client, 0); })) return;
            // The owner may have connected again itself: that attempt stands.
            if (client->m_status != TCP_CLIENT_INIT) return;
        }
        RTC_LOGW(LM_TRANS, "[tcp_client] timeout and re connecting %s\n", client->base.m_dst_str);
        // An attempt that gets as far as creating a socket resets m_last_active, so the next retry
        // waits a full idle limit; one that fails earlier is retried on the next tick.
        net_tcp_connect_addr(client, &client->base.m_dst_addr);
    }
}

}  // namespace

extern "C" {

// m_sk and m_timer start at -1, and calloc zeroes the rest; the client is returned even when the
// first connect fails.
tcp_client_t *net_tcp_create(const tcp_config_t *config)
{
    if (config == nullptr) return nullptr;
    auto *client = static_cast<tcp_client_t *>(huro_calloc(1, sizeof(tcp_client_t)));
    client->base.m_type = kSockTcp;
    client->base.m_sk = -1;
    client->m_timer = -1;
    client->m_context = config->context;
    client->m_cb = config->callback;
    net_tcp_create_ex(client, config);
    RTC_LOGI(LM_TRANS, "[tcp_client][%3d] create success.\n", client->base.m_sk);
    return client;
}

// Without a destination nothing connects and no timer is set, so keep-alive and reconnecting stay
// off. The timer carries the client pointer and is killed in net_tcp_destroy.
int net_tcp_create_ex(tcp_client_t *client, const tcp_config_t *config)
{
    if (client == nullptr || config == nullptr) return -1;
    if (config->dstaddr.sa.sa_family == 0) return 0;
    if (net_tcp_connect_addr(client, &config->dstaddr) != 0) RTC_LOGE(LM_TRANS, "[tcp_client] connect failed.\n");
    client->m_timer = -1;
    client->m_timeout = config->timeout ? config->timeout : kDefaultIdleLimitSec;
    client->m_keep_alive = config->keep_alive;
    if (client->m_keep_alive)
        client->m_timer = huro_mpq_set_timer(kKeepAlivePeriodMs, net_tcp_on_timer, nullptr, 1, (uintptr_t)client);
    return 0;
}

// Replaces any current socket; one that is connecting or connected is closed first. On failure,
// the socket is closed only if it is still the client's, and errno is kept for the caller.
int net_tcp_connect_addr(tcp_client_t *client, const huro_sk_addr_t *addr)
{
    if (client == nullptr || addr == nullptr) return -1;
    const int af = addr->sa.sa_family;
    if (af != AF_INET && af != AF_INET6) {
        RTC_LOGE(LM_TRANS, "[tcp_client] Invalid af family\n");
        return -1;
    }
    if (client->m_status != TCP_CLIENT_INIT) {
        RTC_LOGW(LM_TRANS, "[tcp_client] ignore connect @ status %u\n", (unsigned)client->m_status);
        _close_socket(client);
    }
    // The address text is rebuilt only when the destination changes.
    if (!netc_is_same_address(addr, &client->base.m_dst_addr)) {
        client->base.m_dst_addr = *addr;
        _fill_addr_text(&client->base.m_dst_addr, client->base.m_dst_str);
    }
    const huro_fd_t sk = huro_socket(af, SOCK_STREAM, IPPROTO_TCP);
    if (sk < 0) {
        RTC_LOGE(LM_TRANS, "[tcp_client] create socket failed @ status %u\n", (unsigned)client->m_status);
        return -1;
    }
    _close_socket(client);
    // The platform may report an immediate connect from inside the call, so the client is ready first.
    client->base.m_sk = sk;
    client->m_status = TCP_CLIENT_CONNECTING;
    client->m_last_active = _now_sec();
    if (huro_mpq_connect(sk, &client->base.m_dst_addr, (socklen_t)netc_get_addr_len(af), NET_TCP_CONNECT_TIMEOUT_MS,
                         NET_TCP_MAX_PIECE, net_tcp_on_chkpkt, net_tcp_on_data, net_tcp_on_event, 1,
                         (uintptr_t)client) != 0) {
        // Saved because the close and log calls may change errno.
        const int err = errno;
        // A callback run inside huro_mpq_connect may already have closed or replaced the socket.
        if (client->base.m_sk == sk) {
            huro_close(sk);
            client->base.m_sk = -1;
            client->m_status = TCP_CLIENT_INIT;
        }
        RTC_LOGE(LM_TRANS, "[tcp_client] connect %s failed @ status %u err %d errno %d\n",
                 netc_get_addr_info(&client->base.m_dst_addr), (unsigned)client->m_status, -1, err);
        errno = err;
        return -1;
    }
    // The source address is read only while this socket is still the client's.
    if (client->base.m_sk == sk) {
        netc_get_sk_addr(af, sk, &client->base.m_src_addr);
        _fill_addr_text(&client->base.m_src_addr, client->base.m_src_str);
    }
    RTC_LOGI(LM_TRANS, "[tcp_client][%3d] Creat success, src=%s\n", sk, netc_get_addr_info(&client->base.m_src_addr));
    RTC_LOGI(LM_TRANS, "[tcp_client][%3d] connecting %s\n", sk, netc_get_addr_info(&client->base.m_dst_addr));
    return 0;
}

int net_tcp_connect(tcp_client_t *client)
{
    return client ? net_tcp_connect_addr(client, &client->base.m_dst_addr) : -1;
}

ssize_t net_tcp_send_data(tcp_client_t *client, const void *data, size_t len)
{
    if (client == nullptr) return -1;
    RTC_LOGD(LM_TRANS, "[tcp_client][%3d] send data len %zu\n", client->base.m_sk, len);
    return netc_send_tcp_data(client->base.m_sk, data, len);
}

// The keep-alive timer keeps running, so it reconnects once the idle limit passes.
void net_tcp_close(tcp_client_t *client)
{
    if (client == nullptr) return;
    RTC_LOGI(LM_TRANS, "[tcp_client][%3d] tcp close\n", client->base.m_sk);
    _close_socket(client);
}

void net_tcp_disconnect(tcp_client_t *client)
{
    net_tcp_close(client);
}

// Flags any timer callback in progress that the client is gone, and kills the timer before the
// free, since the timer holds the pointer.
void net_tcp_destroy(tcp_client_t *client)
{
    if (client == nullptr) return;
    RTC_LOGI(LM_TRANS, "[tcp_client][%3d] destroy\n", client->base.m_sk);
    if (client->m_gone) *client->m_gone = true;
    if (!huro_handle_is_none(client->m_timer)) huro_mpq_kill_timer(client->m_timer);
    _close_socket(client);
    huro_free(client);
}

int net_tcp_is_connected(const tcp_client_t *client)
{
    return client != nullptr && client->m_status == TCP_CLIENT_CONNECTED;
}

// Lets the owner count its own traffic as activity, which delays the idle time-out.
void net_tcp_activate(tcp_client_t *client)
{
    if (client) client->m_last_active = _now_sec();
}

}  // extern "C"

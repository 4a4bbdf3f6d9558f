/*
 * Runs the TCP kind of transport on the net TCP client, with optional TLS and optional
 * length-framed slicing. Received bytes go from the client callback through the TLS handler (when
 * encrypting) to trans_tcp_on_data. From there they pass through the stream buffer and _on_frame
 * to __transport_deliver; with slicing off, the stream buffer is skipped. Entries from the client
 * or the TLS timer wrap their work in __transport_enter/__transport_leave, and the inner steps
 * return false or -1 once the transport was destroyed, so callers stop touching it. Paths that end
 * or restart a connection reset the TLS session and the stream buffer, so the next connection
 * starts with a fresh handshake and an empty cache.
 */
#include "transport/trans_tcp.h"

#include <errno.h>
#include <string.h>

#include "huro_mm.h"
#include "huro_mpq_timer.h"
#include "rtc_log.h"
#include "transport/trans_stream_buffer.h"
#include "transport/trans_tls.h"

namespace {

// m_context is the transport set as cfg.context in trans_tcp_create. A null client gives null, and
// the callbacks then return early.
rtc_transport_t *_trans_of(tcp_client_t *client)
{
    return client ? static_cast<rtc_transport_t *>(client->m_context) : nullptr;
}

// This casts only when the client is a TCP client. After _release clears m_client it gives null,
// which callers treat as no connection.
tcp_client_t *_tcp(rtc_transport_t *trans)
{
    if (trans->m_client == nullptr || trans->m_client->m_type != kSockTcp) return nullptr;
    return reinterpret_cast<tcp_client_t *>(trans->m_client);
}

const char *_name(const rtc_transport_t *t)
{
    return t->m_name ? t->m_name : "";
}

// ---- stream delivery ----

int _on_frame(void *owner, const uint8_t *frame, size_t len)
{
    // The sender passed on is the stored destination, since the stream has one peer. -1 makes the
    // stream buffer reset and stop slicing once the owner destroyed the transport.
    auto *trans = static_cast<rtc_transport_t *>(owner);
    return __transport_deliver(trans, frame, len, &trans->m_dstaddr) ? 0 : -1;
}

void _tls_reset(rtc_transport_t *trans)
{
    tls_handler_t *h = trans->m_tls_handler;
    if (h == nullptr) return;
    // The pending tick is stopped before the session resets. h->timer keeps its handle, and the
    // connect paths reschedule it.
    if (!huro_handle_is_none(h->timer)) huro_mpq_cancel_timer(h->timer);
    trans_tls_handler_reset(h);
}

// A byte stream that cannot be cut into frames has no boundary left to resume at: reading on would cut
// later frames at arbitrary offsets. The connection ends, and the owner hears an error and reconnects.
bool _end_unframeable_stream(rtc_transport_t *trans)
{
    RTC_LOGE(LM_TRANS, "[%s] Stream buffer receive failed\n", _name(trans));
    RTC_LOGE(LM_TRANS, "[%s] tcp stream out of frame, closing the connection\n", _name(trans));
    _tls_reset(trans);
    if (trans->m_stream_buf) trans_stream_buffer_reset(trans->m_stream_buf);
    if (tcp_client_t *client = _tcp(trans)) net_tcp_close(client);
    // INIT is set before the owner hears the error, so a reconnect from inside on_error starts
    // from a closed socket and an empty buffer.
    trans->m_status = TRANS_INIT;
    return __transport_report_error(trans, kSocketError);
}

// Plain TCP bytes or decrypted TLS bytes. false when the transport went away inside, or the connection
// ended.
bool trans_tcp_on_data(rtc_transport_t *trans, const uint8_t *data, size_t len)
{
    // Without slicing, each piece from the socket or the TLS layer goes to the owner unchanged,
    // with no frame boundaries.
    if (!trans->m_is_handle_slice) {
        RTC_LOGD(LM_TRANS, "[%s] tcp on packet %zu\n", _name(trans), len);
        return __transport_deliver(trans, data, len, &trans->m_dstaddr);
    }
    // The buffer is null only after _release, and then the bytes are dropped.
    if (trans->m_stream_buf == nullptr) return !trans->m_destroyed;
    // A failure is acted on only while the transport exists, so a destroyed record is never
    // touched.
    if (trans_stream_buffer_receive(trans->m_stream_buf, data, len) != 0 && !trans->m_destroyed) {
        _end_unframeable_stream(trans);
        return false;
    }
    return !trans->m_destroyed;
}

// ---- TLS ----

ssize_t _tls_send(void *owner, const uint8_t *buf, size_t len)
{
    // The TLS handler writes ciphertext through here. ENOTCONN when the client is gone gives the
    // handler an ordinary socket error.
    auto *trans = static_cast<rtc_transport_t *>(owner);
    tcp_client_t *client = _tcp(trans);
    if (client == nullptr) {
        errno = ENOTCONN;
        return -1;
    }
    return net_tcp_send_data(client, buf, len);
}

int _tls_on_data(void *owner, const uint8_t *data, size_t len)
{
    // Decrypted bytes take the same route as plain TCP bytes. -1 tells the handler that the
    // transport went away or the connection ended.
    return trans_tcp_on_data(static_cast<rtc_transport_t *>(owner), data, len) ? 0 : -1;
}

// Handshake outcome, or the end of a session. A failed or ended session leaves no half-open
// connection behind: the socket is closed with it.
int trans_tcp_on_tls_connect(void *owner, int connected)
{
    auto *trans = static_cast<rtc_transport_t *>(owner);
    tcp_client_t *client = _tcp(trans);
    RTC_LOGI(LM_TRANS, "[%s] tls on connect %d with %s\n", _name(trans), connected,
             client ? client->base.m_dst_str : "");
    tls_handler_t *h = trans->m_tls_handler;
    // The timer switches from the handshake tick to the session tick. Only now does the transport
    // become CONNECTED, so trans_tcp_send_data refuses sends made during the handshake.
    if (connected) {
        huro_mpq_resched_timer(h->timer, TRANS_TLS_TICK_MS);
        trans->m_status = TRANS_CONNECTED;
    } else {
        _tls_reset(trans);
        if (trans->m_stream_buf) trans_stream_buffer_reset(trans->m_stream_buf);
        if (client) net_tcp_close(client);
        trans->m_status = TRANS_INIT;
    }
    // -1 lets the TLS handler stop when the owner destroyed the transport inside on_connect.
    return __transport_report_connect(trans, connected) ? 0 : -1;
}

const tls_handler_ops_t kTlsOps = {_tls_send, _tls_on_data, trans_tcp_on_tls_connect};

void trans_tls_on_timer(huro_timer_t, const huro_ts_t *, uintptr_t argc, uintptr_t *argv)
{
    // The timer's single argument is the transport, stored in trans_tcp_create.
    auto *trans = argc > 0 ? reinterpret_cast<rtc_transport_t *>(argv[0]) : nullptr;
    if (trans == nullptr || trans->m_tls_handler == nullptr) return;
    __transport_enter(trans);
    trans_tls_on_tick(trans->m_tls_handler);
    __transport_leave(trans);
}

// ---- TCP client callbacks ----

void trans_tcp_on_tcp_connect(tcp_client_t *client, int connected)
{
    rtc_transport_t *trans = _trans_of(client);
    if (trans == nullptr) return;
    RTC_LOGI(LM_TRANS, "[%s] tcp on connect %d with %s\n", _name(trans), connected, client->base.m_dst_str);
    __transport_enter(trans);
    // With TLS, the TCP connect is only the first step. The owner hears of the connection after
    // the handshake, through trans_tcp_on_tls_connect.
    if (trans->m_tls_handler) {
        if (connected) {
            // The timer is armed at the handshake tick before the handshake starts, so ticks reach
            // the handler while it waits for the peer.
            huro_mpq_resched_timer(trans->m_tls_handler->timer, TRANS_TLS_HANDSHAKE_TICK_MS);
            trans_tls_handshake(trans->m_tls_handler);
        } else {
            // A failed TCP connect takes the TLS disconnect path, which resets the session and
            // closes the socket.
            trans_tcp_on_tls_connect(trans, 0);
        }
    } else {
        // A lost connection drops any partial frame, so the next connection starts at a frame
        // boundary.
        if (!connected && trans->m_stream_buf) trans_stream_buffer_reset(trans->m_stream_buf);
        trans->m_status = connected ? TRANS_CONNECTED : TRANS_INIT;
        __transport_report_connect(trans, connected);
    }
    __transport_leave(trans);
}

void trans_tcp_on_tcp_data(tcp_client_t *client, const uint8_t *data, size_t len, const huro_sk_addr_t *)
{
    rtc_transport_t *trans = _trans_of(client);
    if (trans == nullptr) return;
    RTC_LOGD(LM_TRANS, "[%s] tcp on tcp data %zu\n", _name(trans), len);
    __transport_enter(trans);
    // With TLS these bytes are ciphertext; the handler decrypts them and calls back _tls_on_data.
    if (trans->m_tls_handler)
        trans_tls_on_input(trans->m_tls_handler, data, len);
    else
        trans_tcp_on_data(trans, data, len);
    __transport_leave(trans);
}

void trans_tcp_on_event(tcp_client_t *client, int event)
{
    rtc_transport_t *trans = _trans_of(client);
    if (trans == nullptr) return;
    RTC_LOGC(LM_TRANS, "[%s] tcp on event %d\n", _name(trans), event);
    // State is cleared before the owner hears the error, so a reconnect from inside on_error
    // starts clean.
    _tls_reset(trans);
    if (trans->m_stream_buf) trans_stream_buffer_reset(trans->m_stream_buf);
    trans->m_status = TRANS_INIT;
    __transport_enter(trans);
    __transport_report_error(trans, kSocketError);
    __transport_leave(trans);
}

void _release(rtc_transport_t *trans)
{
    if (trans->m_stream_buf) {
        trans_stream_buffer_destroy(trans->m_stream_buf);
        trans->m_stream_buf = nullptr;
    }
    tls_handler_t *h = trans->m_tls_handler;
    if (h) {
        // The timer carries the transport pointer, so it is killed before the handler and the
        // record go.
        if (!huro_handle_is_none(h->timer)) huro_mpq_kill_timer(h->timer);
        h->timer = -1;
        trans_tls_handler_destroy(h);
        trans->m_tls_handler = nullptr;
    }
    tcp_client_t *client = _tcp(trans);
    if (client) net_tcp_destroy(client);
    // m_client is cleared so that later _tcp calls return null.
    trans->m_client = nullptr;
}

}  // namespace

extern "C" {

int trans_tcp_create(rtc_transport_t *trans, const transport_config_t *config)
{
    trans->m_type = kTcp;
    trans->m_is_handle_slice = config->is_handle_slice;
    // The stream buffer exists before the client, so no data callback can arrive without it.
    if (config->is_handle_slice) {
        trans->m_stream_buf = trans_stream_buffer_create(_on_frame, trans);
        if (trans->m_stream_buf == nullptr) {
            RTC_LOGE(LM_TRANS, "[%s] Create stream buffer failed\n", _name(trans));
            // _release handles a partly built transport; it frees each part only if that part is
            // set.
            _release(trans);
            return -1;
        }
    }
    if (config->is_encrypt) {
        tls_handler_t *h = trans_tls_handler_create(
            _name(trans), config->domain ? config->domain : TRANS_TLS_DEFAULT_DOMAIN, &kTlsOps, trans);
        if (h != nullptr) {
            trans->m_tls_handler = h;
            // The timer takes one argument, the transport pointer, which trans_tls_on_timer reads
            // back. The connect paths schedule it with huro_mpq_resched_timer.
            h->timer = huro_mpq_create_timer(0, trans_tls_on_timer, nullptr, 1, (uintptr_t)trans);
            if (huro_handle_is_none(h->timer)) RTC_LOGE(LM_TRANS, "tls create timer failed\n");
        }
        // A missing handler or a handler without a timer ends creation; in the second case
        // _release destroys the handler.
        if (h == nullptr || huro_handle_is_none(h->timer)) {
            RTC_LOGE(LM_TRANS, "[%s] Create tls_handler failed\n", _name(trans));
            _release(trans);
            return -1;
        }
    }
    // The client is made without destination and connected once the transport holds it: the
    // platform may report a connect from inside the call.
    tcp_config_t cfg = {};
    cfg.callback.on_data = trans_tcp_on_tcp_data;
    cfg.callback.on_event = trans_tcp_on_event;
    cfg.callback.on_connect = trans_tcp_on_tcp_connect;
    cfg.context = trans;
    cfg.keep_alive = config->is_keep_alive;
    cfg.timeout = config->conn_timeout;
    tcp_client_t *client = net_tcp_create(&cfg);
    if (client == nullptr) {
        RTC_LOGE(LM_TRANS, "[%s] trans_tcp create failed.\n", _name(trans));
        _release(trans);
        return -1;
    }
    trans->m_client = &client->base;
    trans->m_status = TRANS_INIT;
    // Family 0 means there is no destination yet, so the client stays unconnected until
    // connect_addr.
    if (trans->m_dstaddr.sa.sa_family != 0) {
        cfg.dstaddr = trans->m_dstaddr;
        // CONNECTING is set before the call because the platform may report the connect inside it.
        // The check afterwards falls back to INIT only when no callback changed the status and the
        // client is still in its initial state.
        trans->m_status = TRANS_CONNECTING;
        net_tcp_create_ex(client, &cfg);
        if (client->m_status == TCP_CLIENT_INIT && trans->m_status == TRANS_CONNECTING) trans->m_status = TRANS_INIT;
    }
    return 0;
}

int trans_tcp_connect_addr(rtc_transport_t *trans, const huro_sk_addr_t *addr)
{
    tcp_client_t *client = _tcp(trans);
    if (client == nullptr) {
        RTC_LOGE(LM_TRANS, "[%s] client is null\n", _name(trans));
        return -1;
    }
    // This skips the self-assignment when trans_tcp_connect passes the stored address.
    if (addr != &trans->m_dstaddr) trans->m_dstaddr = *addr;
    // A new connection starts from a clean stream and a fresh handshake.
    _tls_reset(trans);
    if (trans->m_stream_buf) trans_stream_buffer_reset(trans->m_stream_buf);
    // The status is set before the call, so a connect reported from inside it is not overwritten
    // afterwards.
    trans->m_status = TRANS_CONNECTING;
    if (net_tcp_connect_addr(client, &trans->m_dstaddr) != 0) {
        RTC_LOGE(LM_TRANS, "[%s] tcp connect failed\n", _name(trans));
        return -1;
    }
    return 0;
}

int trans_tcp_connect(rtc_transport_t *trans)
{
    return trans_tcp_connect_addr(trans, &trans->m_dstaddr);
}

void trans_tcp_disconnect(rtc_transport_t *trans)
{
    tcp_client_t *client = _tcp(trans);
    if (client == nullptr) return;
    // The buffer and the session are cleared before the close; m_status is not changed here.
    if (trans->m_stream_buf) trans_stream_buffer_reset(trans->m_stream_buf);
    _tls_reset(trans);
    net_tcp_close(client);
}

void trans_tcp_destroy(rtc_transport_t *trans)
{
    if (trans == nullptr) return;
    // Only this kind's parts are freed; the transport record itself stays with the caller.
    _release(trans);
}

int trans_tcp_send_data(rtc_transport_t *trans, const void *data, size_t len)
{
    tcp_client_t *client = _tcp(trans);
    // With TLS, CONNECTED means the handshake has completed.
    if (client == nullptr || trans->m_status != TRANS_CONNECTED) return -1;
    if (trans->m_tls_handler == nullptr) return (int)net_tcp_send_data(client, data, len);
    // The handler encrypts the data and writes it through _tls_send.
    return trans_tls_send(trans->m_tls_handler, static_cast<const uint8_t *>(data), len);
}

}  // extern "C"

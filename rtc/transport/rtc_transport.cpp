/*
 * Keeps the process-wide list of transports, each wrapping a TCP or UDP kind with its own marshal
 * buffer, buffers and error timer. Owner callbacks go through __transport_deliver and the report
 * helpers inside __transport_enter/__transport_leave. An owner may then destroy a transport from a
 * callback: the memory goes when the outermost leave runs. Errors are paced per code, and repeats
 * are held for a one-shot timer. Network events walk the list to disconnect or reconnect.
 * transport_mgr_init must run before transport_create for a transport to be listed.
 */
#include "transport/rtc_transport.h"

#include <errno.h>
#include <string.h>

#include <vector>

#include "huro_mm.h"
#include "huro_mpq_timer.h"
#include "huro_time.h"
#include "rtc_log.h"
#include "transport/trans_tcp.h"

namespace {

// Set by transport_mgr_init. A transport created while this is null is never linked, so network
// events and manager destruction never see it.
rtc_transport_mgr_t *s_trans_mgr = nullptr;

const char *_name(const rtc_transport_t *t)
{
    return t->m_name ? t->m_name : "";
}

// m_linked guards against adding the same node twice, which would corrupt the list and the count.
void _link(rtc_transport_t *t)
{
    if (s_trans_mgr == nullptr) return;
    if (t->m_linked) {
        RTC_LOGW(LM_TRANS, "had insert before for trans %s\n", _name(t));
        return;
    }
    list_add_tail(&t->node, &s_trans_mgr->m_trans_list.head);
    ++s_trans_mgr->m_trans_list.count;
    t->m_linked = true;
    RTC_LOGD(LM_TRANS, "[%s] Link into transport manager list\n", _name(t));
}

void _unlink(rtc_transport_t *t)
{
    if (s_trans_mgr == nullptr) {
        RTC_LOGE(LM_TRANS, "Invalid args\n");
        return;
    }
    if (!t->m_linked) {
        RTC_LOGW(LM_TRANS, "not find trans %s\n", _name(t));
        return;
    }
    list_del_init(&t->node);
    --s_trans_mgr->m_trans_list.count;
    t->m_linked = false;
}

// Any type other than TCP or UDP has no kind state to release.
void _destroy_kind(rtc_transport_t *t)
{
    if (t->m_type == kTcp) {
        trans_tcp_destroy(t);
    } else if (t->m_type == kUdp) {
        trans_udp_destroy(t);
    }
    t->m_client = nullptr;
}

// Reached directly from destroy, or from the outermost __transport_leave. The kind goes first,
// then the error timer is killed before the transport's memory is released.
void _free(rtc_transport_t *t)
{
    _destroy_kind(t);
    if (!huro_handle_is_none(t->m_err_timer)) huro_mpq_kill_timer(t->m_err_timer);
    if (t->m_data_psb) huro_free_psb_list(t->m_data_psb);
    if (t->m_recv_psb) huro_free_psb_list(t->m_recv_psb);
    huro_free(t->m_data_buf);
    huro_free(t->m_name);
    huro_free(t);
}

void _disconnect_kind(rtc_transport_t *t)
{
    if (t->m_type == kUdp) {
        trans_udp_disconnect(t);
    } else if (t->m_type == kTcp) {
        trans_tcp_disconnect(t);
    } else {
        RTC_LOGE(LM_TRANS, "no support transport type %d\n", (int)t->m_type);
    }
}

// Errors held back by the pacing: delivered when their turn comes and the transport is still down.
void _on_err_timer(huro_timer_t, const huro_ts_t *now_p, uintptr_t argc, uintptr_t *argv)
{
    // The transport is the single argument given when __transport_report_error created the timer.
    auto *t = argc > 0 ? reinterpret_cast<rtc_transport_t *>(argv[0]) : nullptr;
    if (t == nullptr) return;
    // Held across the callbacks so that a destroy made by on_error defers the free to the leave
    // below.
    __transport_enter(t);
    // Cleared before any callback runs, so an error reported during one is paced afresh rather
    // than lost or repeated.
    const uint32_t pending = t->m_err_pending;
    t->m_err_pending = 0;
    for (int code = 0; code < TRANS_ERROR_TYPE_COUNT; ++code) {
        // A held code is delivered only while the status is TRANS_INIT; otherwise it is discarded.
        if (!(pending & (1u << code)) || t->m_status != TRANS_INIT) continue;
        // Stamping the time restarts that code's pacing window from this delivery.
        t->m_err_last[code] = *now_p;
        if (t->m_cb.on_error) t->m_cb.on_error(t, (TransportErrorType)code);
        // After the owner destroyed the transport, the remaining held codes are dropped.
        if (t->m_destroyed) break;
    }
    __transport_leave(t);
}

}  // namespace

extern "C" {

// Clamps into [TRANS_SEND_BUF_MIN, TRANS_SEND_BUF_MAX]. A size above the maximum is cut to it; a
// size below the minimum is raised to it.
uint32_t transport_send_buf_size(uint32_t max_packet_size)
{
    uint32_t n = max_packet_size > TRANS_SEND_BUF_MAX ? TRANS_SEND_BUF_MAX : max_packet_size;
    return n < TRANS_SEND_BUF_MIN ? TRANS_SEND_BUF_MIN : n;
}

// Every enter needs a matching __transport_leave, or a deferred destroy never frees the memory.
void __transport_enter(rtc_transport_t *trans)
{
    ++trans->m_cb_depth;
}

// False means the transport is gone or marked destroyed, and the caller must not touch it again.
// When the depth reaches zero on a destroyed transport, the pointer has just been freed.
bool __transport_leave(rtc_transport_t *trans)
{
    if (--trans->m_cb_depth == 0 && trans->m_destroyed) {
        _free(trans);
        return false;
    }
    return !trans->m_destroyed;
}

// Returns false when the owner destroyed the transport inside on_data. Callers must stop using it
// then.
bool __transport_deliver(rtc_transport_t *trans, const uint8_t *data, size_t len, const huro_sk_addr_t *from)
{
    if (trans->m_destroyed) return false;
    if (trans->m_cb.on_data) trans->m_cb.on_data(trans, data, len, from);
    return !trans->m_destroyed;
}

bool __transport_report_connect(rtc_transport_t *trans, int connected)
{
    if (trans->m_destroyed) return false;
    if (trans->m_cb.on_connect) trans->m_cb.on_connect(trans, connected);
    return !trans->m_destroyed;
}

bool __transport_report_error(rtc_transport_t *trans, TransportErrorType error)
{
    if (trans->m_destroyed) return false;
    const int code = (int)error;
    if (code < 0 || code >= TRANS_ERROR_TYPE_COUNT) return true;
    const huro_ts_t now = huro_tick_now();
    const huro_ts_t last = trans->m_err_last[code];
    // A last time of 0 counts as never reported.
    if (last != 0 && now - last < TRANS_ERROR_INTERVAL_MS) {
        RTC_RATELIMIT_DEFINE(rs);
        ++trans->m_err_suppressed;
        RTC_LOG_LIMITED(&rs, LM_TRANS, RTC_LOG_WARNING, "[%s] error %d held back, %llu so far\n", _name(trans), code,
                        (unsigned long long)trans->m_err_suppressed);
        // The timer is created once, on the first held error, and is rescheduled for later ones.
        // If creation fails, the error is dropped but true is still returned.
        if (huro_handle_is_none(trans->m_err_timer))
            trans->m_err_timer = huro_mpq_create_oneshot_timer(_on_err_timer, nullptr, 1, (uintptr_t)trans);
        if (!huro_handle_is_none(trans->m_err_timer)) {
            trans->m_err_pending |= 1u << code;
            huro_mpq_resched_oneshot_timer(trans->m_err_timer, last + TRANS_ERROR_INTERVAL_MS);
        }
        return true;
    }
    trans->m_err_last[code] = now;
    // A direct delivery clears the pending bit, so the timer does not repeat this code.
    trans->m_err_pending &= ~(1u << code);
    if (trans->m_cb.on_error) trans->m_cb.on_error(trans, error);
    return !trans->m_destroyed;
}

// On any failure everything allocated so far is released through _free and null is returned. The
// transport is linked into the manager only on success.
rtc_transport_t *transport_create(const transport_config_t *config)
{
    if (config == nullptr) return nullptr;
    auto *t = static_cast<rtc_transport_t *>(huro_calloc(1, sizeof(rtc_transport_t)));
    INIT_LIST_HEAD(&t->node);
    t->m_name = huro_strdup(config->name ? config->name : "");
    t->m_context = config->context;
    t->m_cb = config->callback;
    t->m_dstaddr = config->dst_addr;
    t->m_res_header_size = config->res_header_size;
    // Starts at -1, before any error timer exists; _free and __transport_report_error test this
    // handle before use.
    t->m_err_timer = -1;
    t->m_data_buf_len = transport_send_buf_size(config->max_packet_size);
    int ret = -1;
    t->m_data_buf = static_cast<uint8_t *>(huro_malloc(t->m_data_buf_len));
    t->m_data_psb = huro_alloc_user_psb(nullptr, 0);
    t->m_recv_psb = huro_alloc_user_psb(nullptr, 0);
    if (t->m_data_psb == nullptr || t->m_recv_psb == nullptr) {
        RTC_LOGE(LM_TRANS, "[%s] Create psb failed.\n", _name(t));
    } else if (t->m_res_header_size >= t->m_data_buf_len) {
        RTC_LOGE(LM_TRANS, "[%s] Create buf failed %u.\n", _name(t), t->m_data_buf_len);
    } else {
        t->m_is_direct = true;
        if (config->sock_type == kSockTcp)
            ret = trans_tcp_create(t, config);
        else if (config->sock_type == kSockUdp)
            ret = trans_udp_create(t, config);
        else
            RTC_LOGE(LM_TRANS, "No support sock type %d\n", (int)config->sock_type);
    }
    if (ret != 0) {
        RTC_LOGE(LM_TRANS, "[%s] Create type:%u(0) failed.\n", _name(t), (unsigned)config->sock_type);
        _free(t);
        return nullptr;
    }
    _link(t);
    RTC_LOGI(LM_TRANS, "[%s] Create type:%u(%d) success.\n", _name(t), (unsigned)config->sock_type, (int)t->m_type);
    return t;
}

// Unlinked at once so network events skip it. Inside a callback only the mark is set, and a second
// destroy then returns at the m_destroyed check.
void transport_destroy(rtc_transport_t *trans)
{
    if (trans == nullptr || trans->m_destroyed) return;
    RTC_LOGN(LM_TRANS, "transport [%s] destroy\n", _name(trans));
    _unlink(trans);
    if (trans->m_cb_depth > 0) {
        // Called from inside one of our callbacks: the memory goes when that call returns.
        trans->m_destroyed = true;
        return;
    }
    _free(trans);
}

// Only IPv4 and IPv6 are accepted. While a connect is in progress the call returns 0 and the new
// address is not stored.
int transport_connect_addr(rtc_transport_t *trans, const huro_sk_addr_t *addr)
{
    if (trans == nullptr || addr == nullptr) return -1;
    if (addr->sa.sa_family != AF_INET && addr->sa.sa_family != AF_INET6) {
        RTC_LOGE(LM_TRANS, "[%s] invalid sa_family=%d\n", _name(trans), (int)addr->sa.sa_family);
        return -1;
    }
    if (trans->m_status == TRANS_CONNECTING) {
        RTC_LOGD(LM_TRANS, "[%s] now have in connecting...\n", _name(trans));
        return 0;
    }
    // Stored before connecting, so transport_connect and the network-event reconnects reuse it.
    trans->m_dstaddr = *addr;
    RTC_LOGI(LM_TRANS, "[%s] connect %s\n", _name(trans), netc_get_addr_info(addr));
    trans->m_last_conn = huro_time_ms();
    int ret;
    if (trans->m_type == kTcp) {
        ret = trans_tcp_connect_addr(trans, &trans->m_dstaddr);
    } else if (trans->m_type == kUdp) {
        ret = trans_udp_connect_addr(trans, &trans->m_dstaddr);
    } else {
        RTC_LOGE(LM_TRANS, "Unknown trans type %d\n", (int)trans->m_type);
        return -1;
    }
    // A kind that fails to start its connect leaves the transport in TRANS_INIT.
    if (ret != 0) {
        trans->m_status = TRANS_INIT;
        return -1;
    }
    return 0;
}

// Connects to the stored address; a family of 0 means no address has been set.
int transport_connect(rtc_transport_t *trans)
{
    if (trans == nullptr) return -1;
    if (trans->m_dstaddr.sa.sa_family == 0) {
        RTC_LOGE(LM_TRANS, "[%s] invalid addr\n", _name(trans));
        return -1;
    }
    if (trans->m_status == TRANS_CONNECTING) {
        RTC_LOGD(LM_TRANS, "[%s] now have in connecting...\n", _name(trans));
        return 0;
    }
    RTC_LOGI(LM_TRANS, "[%s] To connect %s\n", _name(trans), netc_get_addr_info(&trans->m_dstaddr));
    trans->m_last_conn = huro_time_ms();
    int ret;
    if (trans->m_type == kTcp) {
        ret = trans_tcp_connect(trans);
    } else if (trans->m_type == kUdp) {
        ret = trans_udp_connect(trans);
    } else {
        RTC_LOGE(LM_TRANS, "[%s] trans type is not support\n", _name(trans));
        return -1;
    }
    if (ret != 0) {
        trans->m_status = TRANS_INIT;
        return -1;
    }
    return 0;
}

// Returns 0 only when the transport is connected after the call; a connect still in progress
// returns -1. Being already connected to the same address is a no-op.
int transport_follow(rtc_transport_t *trans, const huro_sk_addr_t *addr)
{
    if (trans == nullptr || addr == nullptr) return -1;
    if (transport_is_connected(trans) && netc_is_same_address(&trans->m_dstaddr, addr)) return 0;
    if (trans->m_status != TRANS_INIT) {
        RTC_LOGN(LM_TRANS, "[%s] follows the server to %s\n", _name(trans), netc_get_addr_info(addr));
        transport_disconnect(trans);
    }
    if (transport_connect_addr(trans, addr) != 0) return -1;
    return transport_is_connected(trans) ? 0 : -1;
}

// The status changes before the kind is told, and a second call returns early.
void transport_disconnect(rtc_transport_t *trans)
{
    if (trans == nullptr || trans->m_status == TRANS_DISCONNECTED) return;
    trans->m_status = TRANS_DISCONNECTED;
    RTC_LOGI(LM_TRANS, "[%s] disconnect with %s\n", _name(trans), netc_get_addr_info(&trans->m_dstaddr));
    _disconnect_kind(trans);
}

bool transport_is_connected(const rtc_transport_t *trans)
{
    return trans != nullptr && trans->m_status == TRANS_CONNECTED;
}

// stream_type is not used. UDP sends to addr; TCP sends on its connection and ignores addr.
int transport_send_data(rtc_transport_t *trans, const huro_sk_addr_t *addr, const void *data, size_t len,
                        int stream_type)
{
    (void)stream_type;
    if (trans == nullptr) return -1;
    RTC_LOGD(LM_TRANS, "[%s] send data %u\n", _name(trans), (unsigned)len);
    if (trans->m_type == kTcp) return trans_tcp_send_data(trans, data, len);
    if (trans->m_type == kUdp) return trans_udp_send_data(trans, addr, data, len);
    RTC_LOGE(LM_TRANS, "Invalid transport type %d\n", (int)trans->m_type);
    return -1;
}

// Needs a connected transport. The record is marshalled after the reserved m_res_header_size
// bytes, and those bytes are sent ahead of it without being written here.
int transport_send_typed_data(rtc_transport_t *trans, const huro_sk_addr_t *addr, uint16_t server_type, uint16_t uri,
                              const huro_type_info_t *type, const char *type_name, const void *data, int stream_type)
{
    if (trans == nullptr) return -1;
    if (trans->m_status != TRANS_CONNECTED) {
        RTC_LOGE(LM_TRANS, "[%s] have not connected\n", _name(trans));
        return -1;
    }
    huro_psb_attach_buf(trans->m_data_psb, trans->m_data_buf + trans->m_res_header_size,
                        trans->m_data_buf_len - trans->m_res_header_size);
    const ssize_t len = netc_marshal_typed_data(trans->m_data_psb, server_type, uri, type, type_name, data);
    if (len < 0) {
        RTC_LOGE(LM_TRANS, "[%s] marshl failed, len=%d\n", _name(trans), (int)len);
        return -1;
    }
    return transport_send_data(trans, addr, trans->m_data_buf, trans->m_res_header_size + (size_t)len, stream_type);
}

// Unlike the typed send, this checks no connection and reserves no header: the record starts at
// the buffer's first byte.
int transport_send_desc_req(rtc_transport_t *trans, const huro_sk_addr_t *addr, const quon_data_desc_t *desc,
                            const void *req, int stream_type)
{
    if (trans == nullptr || desc == nullptr) return -1;
    huro_psb_attach_buf(trans->m_data_psb, trans->m_data_buf, trans->m_data_buf_len);
    const ssize_t len =
        netc_marshal_typed_data(trans->m_data_psb, desc->server_type, desc->uri, desc->type, desc->type_name, req);
    if (len < 0) {
        RTC_LOGE(LM_TRANS, "[%s] marshal failed, len=%d\n", _name(trans), (int)len);
        return -1;
    }
    return transport_send_data(trans, addr, trans->m_data_buf, (size_t)len, stream_type);
}

// Null when the kind has no client.
const char *transport_get_src_str(const rtc_transport_t *trans)
{
    if (trans == nullptr || trans->m_client == nullptr) return nullptr;
    return trans->m_client->m_src_str;
}

const char *transport_get_dst_str(const rtc_transport_t *trans)
{
    if (trans == nullptr) {
        RTC_LOGE(LM_TRANS, "transport null\n");
        return nullptr;
    }
    return trans->m_client ? trans->m_client->m_dst_str : nullptr;
}

huro_sk_addr_t *transport_get_src_addr(rtc_transport_t *trans)
{
    if (trans == nullptr) {
        RTC_LOGE(LM_TRANS, "transport null\n");
        return nullptr;
    }
    return trans->m_client ? &trans->m_client->m_src_addr : nullptr;
}

huro_sk_addr_t *transport_get_dst_addr(rtc_transport_t *trans)
{
    if (trans == nullptr) {
        RTC_LOGE(LM_TRANS, "transport null\n");
        return nullptr;
    }
    return trans->m_client ? &trans->m_client->m_dst_addr : nullptr;
}

// Fixed results: this and the three calls below ignore their arguments.
bool transport_is_proxy(const rtc_transport_t *trans)
{
    (void)trans;
    return false;
}

int transport_check_config(const transport_config_t *config)
{
    (void)config;
    return 0;
}

int transport_set_meta_data(rtc_transport_t *trans, const void *meta)
{
    (void)trans;
    (void)meta;
    return 0;
}

int transport_set_bitrate(rtc_transport_t *trans, uint32_t start, uint32_t min, uint32_t max)
{
    (void)trans;
    (void)start;
    (void)min;
    (void)max;
    return 0;
}

// The manager is not installed here; transport_mgr_init makes it the one transports link into.
rtc_transport_mgr_t *transport_mgr_create(void *service)
{
    if (service == nullptr) {
        RTC_LOGE(LM_TRANS, "Invalid args\n");
        return nullptr;
    }
    auto *mgr = static_cast<rtc_transport_mgr_t *>(huro_calloc(1, sizeof(rtc_transport_mgr_t)));
    mgr->m_service = service;
    INIT_LIST_HEAD(&mgr->m_trans_list.head);
    return mgr;
}

int transport_mgr_init(void *service)
{
    if (service == nullptr) {
        RTC_LOGE(LM_TRANS, "Invalid args\n");
        return -1;
    }
    rtc_transport_mgr_t *mgr = transport_mgr_create(service);
    if (mgr == nullptr) {
        RTC_LOGE(LM_TRANS, "Create trans_mgr failed\n");
        return -1;
    }
    s_trans_mgr = mgr;
    return 0;
}

// Each listed transport is taken off the list. One inside a callback is only marked destroyed and
// freed by its outermost leave; the others are freed now. The global is cleared if it pointed at
// this manager.
void transport_mgr_destroy(rtc_transport_mgr_t *mgr)
{
    if (mgr == nullptr) return;
    while (!list_empty(&mgr->m_trans_list.head)) {
        auto *t = reinterpret_cast<rtc_transport_t *>(reinterpret_cast<char *>(mgr->m_trans_list.head.next) -
                                                      offsetof(rtc_transport_t, node));
        list_del_init(&t->node);
        --mgr->m_trans_list.count;
        t->m_linked = false;
        RTC_LOGN(LM_TRANS, "trans_mgr destroy %s\n", _name(t));
        if (t->m_cb_depth > 0)
            t->m_destroyed = true;
        else
            _free(t);
    }
    if (mgr == s_trans_mgr) s_trans_mgr = nullptr;
    huro_free(mgr);
}

// The global is cleared before the walk, so the manager is no longer reachable through
// transport_mgr_get while it is torn down.
void transport_mgr_fini(void *service)
{
    if (service == nullptr) {
        RTC_LOGE(LM_TRANS, "Invalid args\n");
        return;
    }
    rtc_transport_mgr_t *mgr = s_trans_mgr;
    s_trans_mgr = nullptr;
    transport_mgr_destroy(mgr);
}

rtc_transport_mgr_t *transport_mgr_get(void)
{
    return s_trans_mgr;
}

// Only network down, up, up-changed and switch events act. Network down disconnects every
// connecting or connected transport and reports connect 0. The other three events drop any live
// state and reconnect to the stored IPv4 or IPv6 address. A transport left TRANS_DISCONNECTED,
// including one that an earlier network-down walk disconnected, is not reconnected here.
void transport_mgr_on_network_changed(huro_net_ev_t ev)
{
    if (s_trans_mgr == nullptr) return;
    struct list_head *head = &s_trans_mgr->m_trans_list.head;
    if (ev == HURO_NET_EV_NET_DOWN) {
        RTC_LOGN(LM_TRANS, "trans_mgr on network down\n");
    } else if (ev == HURO_NET_EV_NET_UP) {
        RTC_LOGN(LM_TRANS, "trans_mgr on network up\n");
    } else if (ev == HURO_NET_EV_NET_UP_CHANGED || ev == HURO_NET_EV_NET_SWITCH) {
        RTC_LOGN(LM_TRANS, "trans_mgr on network switch\n");
    } else {
        return;
    }
    // Owners may destroy any transport from their callbacks: every listed one is held for the walk.
    std::vector<rtc_transport_t *> all;
    for (struct list_head *pos = head->next; pos != head; pos = pos->next)
        all.push_back(
            reinterpret_cast<rtc_transport_t *>(reinterpret_cast<char *>(pos) - offsetof(rtc_transport_t, node)));
    // All are entered before any callback runs, so a transport destroyed during the walk stays
    // allocated until the final leave.
    for (rtc_transport_t *t : all) __transport_enter(t);
    for (rtc_transport_t *t : all) {
        // Skips transports destroyed by a callback earlier in this walk.
        if (t->m_destroyed) continue;
        if (ev == HURO_NET_EV_NET_DOWN) {
            if (t->m_status != TRANS_CONNECTING && t->m_status != TRANS_CONNECTED) continue;
            RTC_LOGN(LM_TRANS, "trans_mgr disconnect %s\n", _name(t));
            transport_disconnect(t);
            __transport_report_connect(t, 0);
            continue;
        }
        if (t->m_status == TRANS_DISCONNECTED) continue;
        RTC_LOGN(LM_TRANS, "trans_mgr re-connect %s\n", _name(t));
        if (t->m_status != TRANS_INIT) transport_disconnect(t);
        const int af = t->m_dstaddr.sa.sa_family;
        if (af == AF_INET || af == AF_INET6) transport_connect(t);
    }
    // Frees every transport whose destroy was deferred during the walk.
    for (rtc_transport_t *t : all) __transport_leave(t);
}

}  // extern "C"

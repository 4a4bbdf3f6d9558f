/*
 * Binds the messaging logic in zyn::Manager to the real service: the TCP/TLS transport, the mpq
 * timer, the optional domain resolver and the callback queue. zyn_manager implements Port, so the
 * core's requests become transport and access-point calls, and its application callbacks become
 * records queued for the callback thread. Every entry from the transport, the timer and the public
 * C calls goes through _enter, which reads the current tick once and counts nesting depth. A
 * destruction requested inside an entry is deferred until the outermost one unwinds.
 * zyn_manager_init builds the transport, the domain manager, the core and the timer in that order,
 * registers the manager with the service only after all of them succeed, and then runs the first
 * tick.
 */
#include "zyn/zyn_manager.h"

#include <errno.h>
#include <string.h>

#include <arpa/inet.h>

#include <new>
#include <string>

#include "huro_mm.h"
#include "huro_mpq.h"
#include "huro_mpq_timer.h"
#include "huro_time.h"
#include "quon/ap_prot.h"
#include "quon_domain_manager.h"
#include "rtc_ap.h"
#include "rtc_callback_queue.h"
#include "rtc_log.h"
#include "rtc_service_transport.h"
#include "transport/rtc_transport.h"
#include "zyn/zyn_core.h"

#ifndef VELMO_ZYN_TLS_SERVER_NAME
#error "VELMO_ZYN_TLS_SERVER_NAME is set by the build (CMake cache variable of the same name)"
#endif

namespace {

// ---- Application callbacks, on the callback thread ----

struct event_rec {
    // The record carries the handler slot taken when it was queued and a peer id of at most
    // kUserIdMax characters plus a terminator, so the callback needs nothing from the manager.
    void (*f)(const char *, zyn_event_type_e, zyn_err_code_e);
    zyn_event_type_e type;
    zyn_err_code_e code;
    char peer[zyn::kUserIdMax + 1];
};
struct data_rec {
    void (*f)(const char *, const void *, size_t);
    // A heap buffer of len + 1 bytes from on_data; the callback frees it after delivery.
    uint8_t *data;
    size_t len;
    char peer[zyn::kUserIdMax + 1];
};
struct result_rec {
    void (*f)(const char *, uint32_t, zyn_msg_state_e);
    uint32_t msg_id;
    zyn_msg_state_e state;
    char peer[zyn::kUserIdMax + 1];
};

// Yields the record only when the queued length is exactly its size, so a payload of any other
// length is ignored instead of being read.
template <typename Rec>
Rec *_rec(size_t len, void *data)
{
    return len == sizeof(Rec) ? static_cast<Rec *>(data) : nullptr;
}

void _on_zyn_event_callback(const huro_ts_t *, huro_refobj_t, size_t len, void *data)
{
    if (auto *r = _rec<event_rec>(len, data)) r->f(r->peer, r->type, r->code);
}
void _on_zyn_data_callback(const huro_ts_t *, huro_refobj_t, size_t len, void *data)
{
    // After the handler returns, the copy is freed and len + 1 bytes are reported as taken, the
    // same count on_data charged when it queued the record.
    if (auto *r = _rec<data_rec>(len, data)) {
        r->f(r->peer, r->data, r->len);
        huro_free(r->data);
        service_cbq_zyn_data_taken(r->len + 1);
    }
}
void _on_zyn_send_msg_res(const huro_ts_t *, huro_refobj_t, size_t len, void *data)
{
    if (auto *r = _rec<result_rec>(len, data)) r->f(r->peer, r->msg_id, r->state);
}

// A null id becomes empty. An id that fills kUserIdMax characters gets no terminator from strncpy,
// so the last byte is forced to zero; longer ids are cut.
void _copy_peer(char (&dst)[zyn::kUserIdMax + 1], const char *src)
{
    strncpy(dst, src != nullptr ? src : "", zyn::kUserIdMax);
    dst[zyn::kUserIdMax] = '\0';
}

}  // namespace

// Both the C handle and the core's Port: the core keeps a reference to this object, so _free
// deletes the core before the record.
struct zyn_manager final : zyn::Port {
    rtc_service_t *service = nullptr;
    rtc_transport_t *trans = nullptr;
    huro_timer_t timer = HURO_HANDLE_NONE;
    uint32_t period_ms = 0;
    domain_manager_t *domain = nullptr;
    velmo_zyn_handler_t handler{};
    zyn::Manager *core = nullptr;
    uint32_t depth = 0; /* entries on the stack; a destruction inside one waits for the outermost */
    // Set by zyn_manager_fini. After that, no entry runs and events are no longer queued.
    bool dead = false;

    // ---- Port ----
    bool connect(const huro_sk_addr_t &addr) override
    {
        return trans != nullptr && transport_connect_addr(trans, &addr) == 0;
    }
    void disconnect() override
    {
        if (trans != nullptr) transport_disconnect(trans);
    }
    zyn::TransportState transport_state() override
    {
        // A missing transport reports TRANS_INIT, which falls to the default and reads as idle.
        switch (trans != nullptr ? trans->m_status : TRANS_INIT) {
        case TRANS_CONNECTED:
            return zyn::TransportState::kConnected;
        case TRANS_CONNECTING:
            return zyn::TransportState::kConnecting;
        default:
            return zyn::TransportState::kIdle;
        }
    }
    bool send(const uint8_t *frame, size_t len) override
    {
        // Only a positive result from transport_send_data counts as the frame being taken.
        return trans != nullptr && transport_send_data(trans, nullptr, frame, len, 0) > 0;
    }
    bool network_available() override { return service_is_network_available(); }
    void request_addresses(const char *user_id, const char *token) override
    {
        const huro_ts_t now = huro_tick_now();
        ap_require_in_call_address_request(service, user_id, token, AP_ADDRESS_TYPE_ZYN, &now);
    }
    void next_access_point() override { service_try_next_ap(service); }
    void set_period(uint32_t ms) override
    {
        // Stored before the timer check, so period() answers with the last request even while no
        // timer exists; init creates the timer after the core.
        period_ms = ms;
        if (huro_handle_is_none(timer)) return;
        // 0 cancels the timer. A failed reschedule is only logged, and period_ms still holds the
        // new value.
        if (ms == 0) huro_mpq_cancel_timer(timer);
        else if (huro_mpq_resched_timer(timer, (intptr_t)ms) < 0)
            RTC_LOGE(LM_ZYN, "Start zyn timer failed!\n");
    }
    uint32_t period() override { return period_ms; }
    void on_event(const char *peer_id, zyn_event_type_e type, zyn_err_code_e code) override
    {
        if (handler.on_zyn_event == nullptr || dead) return;
        event_rec rec{handler.on_zyn_event, type, code, {}};
        _copy_peer(rec.peer, peer_id);
        if (service_cbq_queue_event(service, "_on_zyn_event_callback", _on_zyn_event_callback, &rec, sizeof rec) < 0)
            RTC_LOGE(LM_ZYN, "Add _on_zyn_event_callback to mpq queue failed, errno[%d]\n", errno);
    }
    bool on_data(const char *peer_id, const uint8_t *data, size_t len) override
    {
        // With no data handler the message counts as delivered, so the core acknowledges and
        // remembers it instead of the sender resending it.
        if (handler.on_zyn_data == nullptr) return true;
        // One extra zero byte, so text payloads can be read as C strings.
        data_rec rec{handler.on_zyn_data, static_cast<uint8_t *>(huro_malloc(len + 1)), len, {}};
        // A failed copy returns false, so the message is neither remembered nor acknowledged, and
        // its sender resends it.
        if (rec.data == nullptr) return false;
        memcpy(rec.data, data, len);
        rec.data[len] = 0;
        _copy_peer(rec.peer, peer_id);
        // If queueing fails the callback never runs, so the buffer is freed here and false is
        // returned as for a failed allocation.
        if (service_cbq_queue_zyn_data(service, "_on_zyn_data_callback", _on_zyn_data_callback, &rec, sizeof rec,
                                       len + 1) < 0) {
            huro_free(rec.data);
            return false;
        }
        return true;
    }
    void on_result(const char *peer_id, uint32_t msg_id, zyn_msg_state_e state) override
    {
        if (handler.on_send_zyn_data_result == nullptr) return;
        result_rec rec{handler.on_send_zyn_data_result, msg_id, state, {}};
        _copy_peer(rec.peer, peer_id);
        if (service_cbq_queue_peer(service, "_on_zyn_send_msg_res", _on_zyn_send_msg_res, &rec, sizeof rec) < 0)
            RTC_LOGE(LM_ZYN, "Add _on_zyn_send_msg_res to mpq queue failed, errno[%d]\n", errno);
    }
};

namespace {

void _free(zyn_manager_t *m);

// Every entry from below (timer, transport) goes through here: the manager may end itself inside (login
// refused, final kick-off), and is then released once the outermost entry unwinds.
template <typename F>
void _enter(zyn_manager_t *m, F &&f)
{
    // A dead manager takes no entry; nested entries only raise depth.
    if (m == nullptr || m->dead) return;
    ++m->depth;
    f(*m->core, (uint64_t)huro_tick_now());
    // Only the outermost entry finishes the object. If the core asked to end itself and fini has
    // not run, fini runs now; with depth 0 it frees at once. If fini ran during the entry, it left
    // the freeing to this point. Example: a refused login inside on_frame from the transport takes
    // depth from 1 back to 0, and wants_destroy leads to fini and _free.
    if (--m->depth != 0) return;
    if (!m->dead && m->core->wants_destroy()) zyn_manager_fini(m);
    else if (m->dead) _free(m);
}

zyn_manager_t *_of(rtc_transport_t *trans)
{
    // The context is the manager given as tc.context in init.
    return static_cast<zyn_manager_t *>(trans->m_context);
}

void _zyn_on_data(rtc_transport_t *trans, const uint8_t *data, size_t len, const huro_sk_addr_t *)
{
    _enter(_of(trans), [&](zyn::Manager &c, uint64_t now) { c.on_frame(data, len, now); });
}
void _zyn_on_error(rtc_transport_t *trans, TransportErrorType error)
{
    RTC_LOGW(LM_ZYN, "ZYN on error[%u]\n", (unsigned)error);
    _enter(_of(trans), [&](zyn::Manager &c, uint64_t now) { c.on_error(now); });
}
void _zyn_on_connect(rtc_transport_t *trans, int connected)
{
    _enter(_of(trans), [&](zyn::Manager &c, uint64_t now) { c.on_connect(connected != 0, now); });
}
void _zyn_on_timer(huro_timer_t, const huro_ts_t *, uintptr_t, uintptr_t *argv)
{
    // argv[0] is the manager given at timer creation. A timer firing for a manager that is not the
    // service's registered one does nothing.
    auto *m = reinterpret_cast<zyn_manager_t *>(argv[0]);
    rtc_service_t *service = service_current();
    if (service == nullptr || m != service->zyn_manager_handle) return;
    _enter(m, [&](zyn::Manager &c, uint64_t now) { c.on_timer(now); });
}

void _resolve_zyn_server_callback(void *context, huro_sk_addrinfo_t *addr, huro_dynamic_string_t *ticket)
{
    auto *m = static_cast<zyn_manager_t *>(context);
    if (m == nullptr || addr == nullptr || m->dead) return;
    RTC_LOGI(LM_ZYN, "resolve zyn server: %s\n", netc_get_addr_info(&addr->sk_addr));
    quon_string_t empty{};
    // A missing ticket is replaced by an empty one, and the start goes through its own entry.
    zyn_add_server_to_list(m, &addr->sk_addr, ticket != nullptr ? ticket : &empty);
    zyn_manager_start(m, "GetAddrOK");
}

void _free(zyn_manager_t *m)
{
    delete m->core;
    delete m;
}

// Everything but the logic and the record, which may still be on the stack.
void _release(zyn_manager_t *m)
{
    if (!huro_handle_is_none(m->timer)) huro_mpq_kill_timer(m->timer);
    m->timer = HURO_HANDLE_NONE;
    if (m->trans != nullptr) {
        transport_disconnect(m->trans);
        transport_destroy(m->trans);
        m->trans = nullptr;
    }
    domain_manager_destroy(m->domain);
    m->domain = nullptr;
}

}  // namespace

extern "C" {

const char *zyn_tls_server_name(void)
{
    return VELMO_ZYN_TLS_SERVER_NAME;
}

int zyn_manager_init(const zyn_manager_config_t *config)
{
    if (config == nullptr || config->service == nullptr) {
        RTC_LOGE(LM_ZYN, "Service handle is NULL\n");
        return -1;
    }
    // The uid must be present and at most kUserIdMax characters; strnlen stops at kUserIdMax + 1,
    // which is enough to detect a longer id.
    if (config->ev_handler == nullptr || config->zyn_uid == nullptr ||
        strnlen(config->zyn_uid, zyn::kUserIdMax + 1) > zyn::kUserIdMax)
        return -1;
    auto *m = new (std::nothrow) zyn_manager_t();
    if (m == nullptr) return -1;
    m->service = config->service;
    m->handler = *config->ev_handler;

    transport_config_t tc{};
    tc.name = "zyn";
    tc.sock_type = kSockTcp;
    tc.is_direct = true;
    tc.context = m;
    tc.callback.on_data = _zyn_on_data;
    tc.callback.on_error = _zyn_on_error;
    tc.callback.on_connect = _zyn_on_connect;
    // Frames up to kPayloadMax, delivered whole (is_handle_slice) over TLS with the build's server
    // name.
    tc.max_packet_size = zyn::kPayloadMax;
    tc.is_handle_slice = true;
    tc.is_encrypt = true;
    tc.domain = zyn_tls_server_name();
    m->trans = transport_create(&tc);
    if (m->trans == nullptr) {
        RTC_LOGE(LM_ZYN, "Create trans failed.\n");
        delete m;
        return -1;
    }
    if (config->service->domain_limit) {
        m->domain = domain_manager_create(m, _resolve_zyn_server_callback);
        if (m->domain == nullptr) {
            RTC_LOGE(LM_ZYN, "Domain manager init failed\n");
            _release(m);
            _free(m);
            return -1;
        }
    }
    const uint64_t now = huro_tick_now();
    // If either the core or the timer fails, both are undone along with the transport and domain
    // manager.
    m->core = new (std::nothrow) zyn::Manager(*m, config->zyn_uid, config->token, *config->ev_handler, now);
    m->timer = huro_mpq_create_timer(zyn::kPeriodFirst, _zyn_on_timer, nullptr, 1, (uintptr_t)m);
    if (m->core == nullptr || huro_handle_is_none(m->timer)) {
        RTC_LOGE(LM_ZYN, "Create zyn manager timer failed\n");
        _release(m);
        _free(m);
        return -1;
    }
    // Registered only here, so _zyn_on_timer's check passes only for a fully built manager.
    config->service->zyn_manager_handle = m;
    RTC_LOGI(LM_ZYN, "ZYN manager init success, service[%p], instance id[%llu], manager[%p]\n",
             (void *)config->service, (unsigned long long)m->core->instance_id(), (void *)m);
    // The first tick runs inside an entry, so a destruction it requests is handled like any other.
    _enter(m, [](zyn::Manager &c, uint64_t t) { c.begin(t); });
    return 0;
}

int zyn_manager_fini(zyn_manager_t *m)
{
    // A second call, or a call after the manager ended itself, does nothing.
    if (m == nullptr || m->dead) return 0;
    m->dead = true;
    // The service's handle is cleared only while it still points at this manager.
    if (m->service != nullptr && m->service->zyn_manager_handle == m) m->service->zyn_manager_handle = nullptr;
    _release(m);
    RTC_LOGI(LM_ZYN, "Release ZYN\n");
    // Inside an entry the record stays until that entry unwinds; the transport does the same for itself.
    if (m->depth == 0) _free(m);
    return 0;
}

int zyn_manager_start(zyn_manager_t *m, const char *reason)
{
    if (m == nullptr || m->dead) {
        RTC_LOGI(LM_ZYN, "Zyn manager is NULL, start failed\n");
        return -1;
    }
    // Stays -1 when the entry does not run.
    int r = -1;
    _enter(m, [&](zyn::Manager &c, uint64_t now) { r = c.start(reason, now); });
    return r;
}

int zyn_manager_stop(zyn_manager_t *m, const char *reason)
{
    if (m == nullptr || m->dead) return -1;
    int r = -1;
    _enter(m, [&](zyn::Manager &c, uint64_t now) { r = c.stop(reason, now); });
    return r;
}

void zyn_manager_set_enabled(zyn_manager_t *m, bool enabled)
{
    // Written directly rather than through _enter: enabled is the one core field that is atomic.
    if (m != nullptr && m->core != nullptr) m->core->enabled.store(enabled ? 1 : 0);
}

int zyn_manager_event_callback(zyn_manager_t *m, uint32_t code)
{
    if (m == nullptr || m->core == nullptr) return -1;
    m->core->ap_refused(code);
    return 0;
}

bool zyn_add_server_to_list(zyn_manager_t *m, const huro_sk_addr_t *addr, const quon_string_t *ticket)
{
    if (m == nullptr || m->core == nullptr || addr == nullptr || ticket == nullptr) {
        RTC_LOGE(LM_ZYN, "Service[%p], sk_addr[%p] or ticket[%p] is NULL\n", (void *)m, (const void *)addr,
                 (const void *)ticket);
        return false;
    }
    // The ticket's count is its length with no terminator assumed; a null value array gives an
    // empty ticket.
    const std::string_view t(ticket->values != nullptr ? static_cast<const char *>(ticket->values) : "",
                             ticket->values != nullptr ? ticket->count : 0);
    return m->core->add_server(*addr, t);
}

bool zyn_uses_encryption(const zyn_manager_t *)
{
    return true;
}

void zyn_resolve_by_ip(zyn_manager_t *m, const char *ip, uint16_t port, quon_string_t *ticket)
{
    // Only available when the service set domain_limit, which is the only case where init creates
    // the domain manager.
    if (m == nullptr || m->domain == nullptr) return;
    domain_manager_resolve_by_ip_async(m->domain, ip, port, ticket);
}

int zyn_manager_send_checked(zyn_manager_t *m, const char *peer_id, const void *data, size_t len, uint32_t msg_id)
{
    // Without a core the call answers as if not logged in.
    if (m == nullptr || m->core == nullptr) return zyn::kErrNotLoggedIn;
    int r = -1;
    _enter(m, [&](zyn::Manager &c, uint64_t now) {
        r = c.send_checked(peer_id, static_cast<const uint8_t *>(data), len, msg_id, now);
    });
    return r;
}

#ifdef VELMO_TESTING
void zyn_manager_test_on_frame(zyn_manager_t *m, const uint8_t *frame, size_t len)
{
    _enter(m, [&](zyn::Manager &c, uint64_t now) { c.on_frame(frame, len, now); });
}

int zyn_manager_test_state(const zyn_manager_t *m)
{
    return m != nullptr && m->core != nullptr ? (int)m->core->state() : -1;
}

size_t zyn_manager_test_server_count(const zyn_manager_t *m)
{
    return m != nullptr && m->core != nullptr ? m->core->server_count() : 0;
}

velmo_zyn_handler_t zyn_manager_test_handler(const zyn_manager_t *m)
{
    return m != nullptr && m->core != nullptr ? m->core->handler() : velmo_zyn_handler_t{};
}

const char *zyn_manager_test_server(const zyn_manager_t *m, size_t i)
{
    // The text lives per thread, so the returned pointer stays valid until the next call on that
    // thread. An out-of-range index gives an empty string.
    static thread_local std::string text;
    text.clear();
    if (m == nullptr || m->core == nullptr || i >= m->core->server_count()) return text.c_str();
    char ip[INET6_ADDRSTRLEN] = {0};
    netc_get_addr_str(&m->core->server_addr(i), ip, sizeof ip);
    text = std::string(ip) + ":" + std::to_string(netc_get_addr_port(&m->core->server_addr(i))) + " " +
           m->core->server_ticket(i);
    return text.c_str();
}
#endif

}  // extern "C"

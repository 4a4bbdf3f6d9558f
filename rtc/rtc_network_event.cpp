/*
 * Reacts to the network going down, coming up or changing its default route.
 * rtc_service_handle_net_events takes two route pointers from its variable arguments and
 * dispatches to one handler. Going down stamps the time, invalidates the routes, moves each joined
 * channel to CALL and stops the messaging manager. Going up and changing both store the new
 * routes, recreate the service transports, resolve name servers, make every channel past INIT
 * rejoin, query the load balancer and start the manager. A change also forgets every resolved name
 * address, resets the report servers and restarts a manager that is already running.
 */
#include "rtc_network_event.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "huro_time.h"
#include "kovra/kovra_server.h"
#include "quon_domain_manager.h"
#include "rtc_ap.h"
#include "rtc_callback_queue.h"
#include "rtc_channel.h"
#include "rtc_channel_join.h"
#include "rtc_log.h"
#include "rtc_service_timer.h"
#include "rtc_service_transport.h"
#include "zyn/zyn_manager.h"

namespace {

// Room for both IPv4 and IPv6 route texts; longer text is cut off by snprintf.
constexpr size_t kRouteTextLen = 256;

template <typename F, typename... Args>
void _step(F f, Args... args)
{
    if (f != nullptr) f(args...);
}

// The routes as text for a log line, their gateway addresses masked like every address in the log.
struct route_text {
    char buf[kRouteTextLen];
    // The buffer always ends up terminated: it is empty on entry and snprintf never writes past
    // it.
    explicit route_text(const huro_def_rt_t *rt)
    {
        buf[0] = '\0';
        // With no route, or a route that is not valid, the log shows a marker instead.
        if (rt == nullptr || !huro_def_rt_valid(rt)) {
            snprintf(buf, sizeof buf, "%s", "<EMPTY DEF_RT>");
            return;
        }
        // IPv4 is written before IPv6. A half that is not valid is skipped, so one valid half
        // gives its text with no separator.
        for (const huro_rt_t *half : {&rt->IPv4, &rt->IPv6}) {
            if (!huro_rt_valid(half)) continue;
            char raw[160], text[160];
            // Copied into `text` because the gateway is edited in place there.
            snprintf(text, sizeof text, "%s", huro_rt_str(half, raw, sizeof raw));
            // "...->GATEWAY]": the gateway is the text between the last "->" and the closing bracket.
            if (char *gw = strstr(text, "->")) {
                while (char *next = strstr(gw + 2, "->")) gw = next;
                gw += 2;
                // Cutting at the last "]" leaves the bare address for masking.
                if (char *end = strrchr(gw, ']')) *end = '\0';
                rtc_log_mask_ip(gw);
                // The bracket removed above is put back after masking, if there is room.
                const size_t len = strlen(text);
                if (len + 1 < sizeof text) snprintf(text + len, sizeof text - len, "]");
            }
            const size_t used = strlen(buf);
            // The separator "; " is added only before the second half.
            snprintf(buf + used, sizeof buf - used, "%s%s", used > 0 ? "; " : "", text);
        }
    }
};

// Only the built-in and configured name kinds are resolved here; other server kinds are left
// alone.
bool _is_name_kind(server_type_t type)
{
    return type == SERVER_TYPE_DEF_NAME || type == SERVER_TYPE_CFG_NAME;
}

// Resolves the built-in and configured names of both name lists; `forget` first drops the addresses they
// hold, so that every one of them is resolved again.
void _resolve_name_servers(rtc_service_t *service, bool forget)
{
    struct list_head *pos;
    list_for_each(pos, &service->ap_servers.head)
    {
        auto *ap = list_entry(pos, ap_server, node);
        if (!_is_name_kind(ap->type)) continue;
        // A zero count makes the check below resolve the entry again.
        if (forget) ap->addrs_count = 0;
        // When not forgetting, only entries that have no address yet are resolved.
        if (ap->addrs_count == 0) service_resolve_ap_async(service, ap);
    }
    list_for_each(pos, &service->kovra_lbs_servers.head)
    {
        auto *entry = list_entry(pos, ap_server, node);
        if (!_is_name_kind(entry->type)) continue;
        if (forget) entry->addrs_count = 0;
        if (entry->addrs_count == 0) service_resolve_kovra_lbs_server_async(service, entry);
    }
}

void _zyn_manager(rtc_service_t *service, bool start, const char *reason)
{
    // A service with no messaging manager skips both start and stop.
    if (service->zyn_manager_handle == nullptr) return;
    if (start) zyn_manager_start(service->zyn_manager_handle, reason);
    else zyn_manager_stop(service->zyn_manager_handle, reason);
}

}  // namespace

extern "C" {

// The platform's route monitor calls this with the service as `arg`.
void rtc_service_handle_net_events(huro_net_ev_t event, void *arg, ...)
{
    auto *service = static_cast<rtc_service_t *>(arg);
    va_list args;
    va_start(args, arg);
    // Both route pointers are read for every event. NET_UP uses only the first. A change or switch
    // logs first as the old routes and second as the new, and passes only the second on.
    const auto *first = va_arg(args, const huro_def_rt_t *);
    const auto *second = va_arg(args, const huro_def_rt_t *);
    va_end(args);
    if (service == nullptr) return;
    switch (event) {
        case HURO_NET_EV_NET_DOWN:
            RTC_LOGI(LM_NETWORK, "HURO_NET_EV_NET_DOWN\n");
            __service_handle_net_down(service);
            break;
        case HURO_NET_EV_NET_UP:
            RTC_LOGI(LM_NETWORK, "HURO_NET_EV_NET_UP\n");
            __service_handle_net_up(service, first);
            break;
        case HURO_NET_EV_NET_UP_CHANGED:
        case HURO_NET_EV_NET_SWITCH: {
            // A change and a switch take the same path and differ only in the log text.
            const bool changed = event == HURO_NET_EV_NET_UP_CHANGED;
            RTC_LOGI(LM_NETWORK, "%s\n", changed ? "HURO_NET_EV_NET_UP_CHANGED" : "HURO_NET_EV_NET_SWITCH");
            RTC_LOGI(LM_NETWORK, "%s {%s} => {%s}, at %llu\n", changed ? "KernelNetUpChanged" : "KernelNetSwitch",
                     route_text(first).buf, route_text(second).buf, (unsigned long long)huro_tick_now());
            // The name-resolution interval goes back to its starting value before the handler
            // runs.
            service->resolve_dns_interval = SERVICE_RESOLVE_DNS_INTERVAL_MS;
            __service_network_changed(service, second);
            break;
        }
        default:
            RTC_LOG0(RTC_LOG_CRIT, "Unknown KernelNetEvent %d\n", (int)event);
            break;
    }
}

void __service_handle_net_down(rtc_service_t *service)
{
    const huro_ts_t now = huro_tick_now();
    // Stamped before anything else, so the outage time does not include the work below.
    service->last_netdown_ts = now;
    RTC_LOG0(RTC_LOG_WARNING, "NetworkDown [current %s] at @%llu\n", route_text(&service->def_rt).buf,
             (unsigned long long)now);
    // The routes are invalidated only after the log line above has shown them.
    huro_invalidate_def_rt(&service->def_rt);
    struct list_head *pos;
    list_for_each(pos, &service->channels.head)
    {
        rtc_channel_t *ch = list_entry(pos, rtc_channel_t, node);
        // Channels in other states keep their state; only joined ones fall back to CALL and raise
        // on_reconnecting.
        if (ch->state != cst_joined) continue;
        channel_switch_to_next_state(ch, cst_call);
        service_on_reconnecting(service, ch);
    }
    _zyn_manager(service, false, "NetDown");
}

void __service_handle_net_up(rtc_service_t *service, const huro_def_rt_t *routes)
{
    RTC_LOGI(LM_NETWORK, "NetworkUp %s at %llu\n", route_text(routes).buf, (unsigned long long)huro_tick_now());
    // Without routes (a platform event that carried none) the ones held stay.
    if (routes != nullptr) service->def_rt = *routes;
    // This resets the same back-off that the route-change path resets.
    service->resolve_dns_interval = SERVICE_RESOLVE_DNS_INTERVAL_MS;
    kovra_service_stop_failover_clock(service);
    __service_recreate_sockets_according_to_def_rts(service);
    // With false, name servers that still hold addresses keep them.
    _resolve_name_servers(service, false);
    // Report edges are resolved only if none are held.
    service_kovra_resolve_report_edges_if_none(service);
    __force_all_channels_rejoin(service);
    rtc_kovra_lbs_get_kovra_addr(service, service->rtc_kovra_lbs);
    // The manager stopped when the network went down is started again.
    _zyn_manager(service, true, "NetUp");
}

void __service_network_changed(rtc_service_t *service, const huro_def_rt_t *routes)
{
    RTC_LOGI(LM_NETWORK, "NetworkChanged at %llu\n", (unsigned long long)huro_tick_now());
    if (routes != nullptr) service->def_rt = *routes;
    __service_recreate_sockets_according_to_def_rts(service);
    // With true, every name address is dropped, since it may not be reachable on the new route.
    _resolve_name_servers(service, true);
    service_kovra_servers_reset(service);
    __force_all_channels_rejoin(service);
    rtc_kovra_lbs_get_kovra_addr(service, service->rtc_kovra_lbs);
    // Stopping then starting restarts the manager even when it was already running.
    _zyn_manager(service, false, "NetChange");
    _zyn_manager(service, true, "NetChange");
}

void __service_recreate_sockets_according_to_def_rts(rtc_service_t *service)
{
    RTC_LOGI(LM_NETWORK, "service recreate socket at %llu\n", (unsigned long long)huro_tick_now());
    // Destroying first means no transport from the old routes is left when the new ones are made.
    __service_destroy_sockets(service);
    __service_create_sockets_according_to_def_rts(service);
}

void __force_all_channels_rejoin(rtc_service_t *service)
{
    struct list_head *pos, *next;
    // The safe variant reads the next node before the body runs, so the walk goes on even if a
    // rejoin unlinks the current channel.
    list_for_each_safe(pos, next, &service->channels.head)
    {
        rtc_channel_t *ch = list_entry(pos, rtc_channel_t, node);
        // Channels still in INIT have not joined, so they have nothing to rejoin.
        if (ch->state != cst_init) rtc_channel_rejoin(ch, "net_changed");
    }
}

}  // extern "C"

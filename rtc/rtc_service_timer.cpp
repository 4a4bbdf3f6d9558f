#include "rtc_service_timer.h"

#include "huro_time.h"
#include "kovra/kovra_server.h"
#include "kovra_service.h"
#include "net_common.h"
#include "rtc_ap.h"
#include "rtc_callback_queue.h"
#include "rtc_channel.h"
#include "rtc_log.h"
#include "rtc_channel_join.h"
#include "rtc_service_transport.h"

namespace {

// The outage (its last_netdown_ts) for which each list was last reset; process-wide, so a second service
// would share them.
huro_ts_t s_ap_reset_for = 0;
huro_ts_t s_kovra_lbs_reset_for = 0;
huro_ts_t s_kovra_reset_for = 0;

bool _is_address_kind(server_type_t type)
{
    return type == SERVER_TYPE_DEF_IP || type == SERVER_TYPE_CFG_IP;
}

// True once per outage for a list, when the network has been down for SERVICE_NET_DOWN_RESET_MS.
bool _outage_resets(const rtc_service_t *service, huro_ts_t now, huro_ts_t &reset_for)
{
    return now - service->last_netdown_ts >= SERVICE_NET_DOWN_RESET_MS && reset_for != service->last_netdown_ts;
}

// The address check shared by the access points and the report address servers, whose entries have the
// same layout; `tag` and `what` only shape the log lines.
template <typename Resolve>
void _check_name_list(rtc_service_t *service, rtc_list_t *list, bool up, huro_ts_t now, huro_ts_t &reset_for,
                      const char *tag, const char *what, Resolve resolve)
{
    if (!up) {
        if (!_outage_resets(service, now, reset_for)) return;
        struct list_head *pos;
        list_for_each(pos, &list->head)
        {
            auto *entry = list_entry(pos, ap_server, node);
            if (_is_address_kind(entry->type) || entry->addrs_count == 0) continue;
            RTC_LOG0(RTC_LOG_NOTICE, "[%s] Network down for %ums, reset %s %s\n", tag, SERVICE_NET_DOWN_RESET_MS, what,
                     netc_desensitize_ip_str(entry->name));
            entry->addrs_count = 0;
        }
        reset_for = service->last_netdown_ts;
        return;
    }
    struct list_head *pos, *next;
    // A resolution may answer inline and reorder nothing, but keep the walk safe against removal.
    list_for_each_safe(pos, next, &list->head)
    {
        auto *entry = list_entry(pos, ap_server, node);
        if (_is_address_kind(entry->type) || entry->addrs_count != 0) continue;
        if (now - entry->last_resolve_ts < service->resolve_dns_interval) continue;
        RTC_LOG0(RTC_LOG_CRIT, "[%s] Check Resolve %s\n", tag, netc_desensitize_ip_str(entry->name));
        resolve(entry);
    }
}

// Pending joins: the waiting channels are taken off the list in order; one that still cannot join is put
// back afterwards, so the waiting ones keep their order. A join step that goes back to waiting appends its
// channel itself, ahead of those put back here.
void _join_pending_channels(rtc_service_t *service)
{
    LIST_HEAD(work);
    LIST_HEAD(still_waiting);
    list_splice_init(&service->channels_need_to_join.head, &work);
    service->channels_need_to_join.count = 0;
    uint32_t n_waiting = 0;
    while (!list_empty(&work)) {
        rtc_channel_t *ch = list_first_entry(&work, rtc_channel_t, node2);
        list_del_init(&ch->node2);
        RTC_LOG0(RTC_LOG_DEBUG, "Join channel %s on service timer\n", ch->name != nullptr ? ch->name : "");
        if (channel_can_join(ch)) {
            channel_join(ch, "Service timer");
            continue;
        }
        list_add_tail(&ch->node2, &still_waiting);
        n_waiting++;
    }
    while (!list_empty(&still_waiting)) list_move_tail(still_waiting.next, &service->channels_need_to_join.head);
    service->channels_need_to_join.count += n_waiting;
}

// A join that cannot start (no access-point address, the network down) gets the same connection timeout
// as one that sends: the application hears on_connection_lost once, and the log says why.
void _time_out_pending_channels(rtc_service_t *service, huro_ts_t now)
{
    struct list_head *pos;
    list_for_each(pos, &service->channels_need_to_join.head)
    {
        rtc_channel_t *ch = list_entry(pos, rtc_channel_t, node2);
        if (ch->con_timeout_at == 0 || now <= ch->con_timeout_at) continue;
        ch->con_timeout_at = 0;
        const char *why = !service_is_network_available() ? "the network is down"
                          : service->used_ap == nullptr || service->used_ap->addrs_count == 0
                              ? "no access-point address (none built in, none in \"rtc.local_ap_list\", or no name "
                                "resolved)"
                              : "the join cannot start";
        RTC_LOGE(LM_MIN, "[%s] join did not start within %u ms: %s\n", ch->name_id, CHANNEL_CONNECT_TIMEOUT_MS, why);
        service_on_connection_lost(service, ch);
    }
}

}  // namespace

extern "C" {

void __check_ap_servers_addrs(rtc_service_t *service, bool up, huro_ts_t now)
{
    _check_name_list(service, &service->ap_servers, up, now, s_ap_reset_for, "ap", "ap",
                     [service](ap_server *ap) { service_resolve_ap_async(service, ap); });
}

void __check_kovra_lbs_servers_addrs(rtc_service_t *service, bool up, huro_ts_t now)
{
    _check_name_list(service, &service->kovra_lbs_servers, up, now, s_kovra_lbs_reset_for, "kovra_lbs", "lbs",
                     [service](ap_server *entry) { service_resolve_kovra_lbs_server_async(service, entry); });
}

void __check_kovra_servers_addrs(rtc_service_t *service, bool up, huro_ts_t now)
{
    if (up) {
        service_kovra_resolve_report_edges_if_none(service);
        return;
    }
    if (!_outage_resets(service, now, s_kovra_reset_for)) return;
    RTC_LOG0(RTC_LOG_NOTICE, "Network down for %u ms, cleanup kovra server except def\n", SERVICE_NET_DOWN_RESET_MS);
    service_kovra_servers_drop_learned(service);
    s_kovra_reset_for = service->last_netdown_ts;
}

void __service_on_timer(huro_timer_t, const huro_ts_t *now_p, uintptr_t argc, uintptr_t *argv)
{
    if (argc < 1) return;
    auto *service = reinterpret_cast<rtc_service_t *>(argv[0]);
    const huro_ts_t now = now_p != nullptr ? *now_p : huro_tick_now();

    _time_out_pending_channels(service, now);
    if (!service_is_network_available()) {
        __check_ap_servers_addrs(service, false, now);
        __check_kovra_lbs_servers_addrs(service, false, now);
        __check_kovra_servers_addrs(service, false, now);
        service_check_rtc_kovra_lbs_res(service, &now, true);
        if (service->resolve_dns_interval < SERVICE_RESOLVE_DNS_INTERVAL_MAX_MS) service->resolve_dns_interval *= 2;
        return;
    }
    __service_create_sockets_according_to_def_rts(service);
    __check_ap_servers_addrs(service, true, now);
    __check_kovra_lbs_servers_addrs(service, true, now);
    __check_kovra_servers_addrs(service, true, now);
    kovra_service_timer_step(service, &now);
    _join_pending_channels(service);
    service_check_rtc_kovra_lbs_res(service, &now, false);
}

void service_timer_step(rtc_service_t *service)
{
    const huro_ts_t now = huro_tick_now();
    uintptr_t argv[] = {(uintptr_t)service};
    __service_on_timer(HURO_HANDLE_NONE, &now, 1, argv);
}

#ifdef VELMO_TESTING
void service_timer_test_reset(void)
{
    s_ap_reset_for = 0;
    s_kovra_lbs_reset_for = 0;
    s_kovra_reset_for = 0;
}
#endif

}  // extern "C"

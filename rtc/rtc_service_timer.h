/* The 500 ms service timer: server address checks across outages, the name-resolution back-off, missing
 * service transports, the report steps and the joins that had to wait. Service thread only.
 *
 * The tick itself is __service_on_timer (rtc_service.h); the service's platform timer calls
 * service_timer_step. */
#ifndef RTC_SERVICE_TIMER_H
#define RTC_SERVICE_TIMER_H

#include <stdbool.h>

#include "huro_types.h"
#include "rtc_service.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An outage of this length forgets the addresses of name servers, once per outage and list. */
#define SERVICE_NET_DOWN_RESET_MS 30000u
/* The resolution back-off: reset to the first value, doubled on every down tick up to the last. */
#define SERVICE_RESOLVE_DNS_INTERVAL_MS 2000u
#define SERVICE_RESOLVE_DNS_INTERVAL_MAX_MS 4096000u

/* What the timer and the network handlers need of the report service and its server discovery, which
 * plug in later (the report-transport issue deletes these hooks). An empty entry skips that step. Reading
 * one is a single atomic load (SERVICE_REPORT_HOOK), never a lock. */
typedef struct service_report_hooks {
    /* The report address-server check with the network up or down. */
    void (*kovra_lbs_check)(rtc_service_t *service, bool up, const huro_ts_t *now_p);
    /* The report service's failover check and resend pass (only on up ticks). */
    void (*kovra_report_step)(rtc_service_t *service, const huro_ts_t *now_p);
    /* Stops the report service's failover clock (its last_response_ts = 0). */
    void (*kovra_failover_clock_stop)(rtc_service_t *service);
    /* Starts the asynchronous resolution of one report address-server entry (its name, room for 8
     * addresses); the entries share the access-point entry's layout (struct ap_server). */
    void (*kovra_lbs_resolve)(rtc_service_t *service, struct ap_server *entry);
    /* Removes every report server whose kind is not built-in or configured address, with the found-by-DNS
     * and given-by-network counts, and clears used_kovra when it was one of them. */
    void (*kovra_servers_drop_learned)(rtc_service_t *service);
    /* Resolves the built-in report-edge domains again when the address-request client exists and found no
     * report server by DNS. */
    void (*kovra_resolve_report_edges_if_none)(rtc_service_t *service);
    /* Empties the report-server list (none in use), resets the address-request client state and resolves
     * the built-in report-edge domains again. */
    void (*kovra_servers_reset)(rtc_service_t *service);
} service_report_hooks_t;

/* Copies every non-empty entry into the hooks. */
void service_report_hooks_install(const service_report_hooks_t *hooks);
const service_report_hooks_t *service_report_hooks(void);
#define SERVICE_REPORT_HOOK(name) __atomic_load_n(&service_report_hooks()->name, __ATOMIC_ACQUIRE)

/* The address checks of the timer, each for one list, with the network up or down. */
void __check_ap_servers_addrs(rtc_service_t *service, bool up, huro_ts_t now);
void __check_kovra_lbs_servers_addrs(rtc_service_t *service, bool up, huro_ts_t now);
void __check_kovra_servers_addrs(rtc_service_t *service, bool up, huro_ts_t now);

/* The on_timer step: one tick at the current time. */
void service_timer_step(rtc_service_t *service);

#ifdef VELMO_TESTING
/* Empties the report hooks and forgets the per-list outage stamps. */
void service_timer_test_reset(void);
#endif

#ifdef __cplusplus
}
#endif

#endif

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

/* The address checks of the timer, each for one list, with the network up or down. */
void __check_ap_servers_addrs(rtc_service_t *service, bool up, huro_ts_t now);
void __check_kovra_lbs_servers_addrs(rtc_service_t *service, bool up, huro_ts_t now);
void __check_kovra_servers_addrs(rtc_service_t *service, bool up, huro_ts_t now);

/* The on_timer step: one tick at the current time. */
void service_timer_step(rtc_service_t *service);

#ifdef VELMO_TESTING
/* Forgets the per-list outage stamps. */
void service_timer_test_reset(void);
#endif

#ifdef __cplusplus
}
#endif

#endif

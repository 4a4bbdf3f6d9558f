/* The service object and the service-thread entry points that other units install or call.
 * The record itself is completed by the service core; units that only pass it around need no more
 * than the declarations here. */
#ifndef RTC_SERVICE_H
#define RTC_SERVICE_H

#include <stdint.h>

#include "huro_types.h"
#include "rtc_list.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtc_service;
struct rtc_channel;
typedef struct rtc_channel rtc_channel_t;
struct rtc_user;
typedef struct rtc_user rtc_user_t;

/* The 500 ms service timer (a platform timer function; argv[0] is the service). Network down: the
 * server address checks and the resolve back-off only. Network up: missing service transports,
 * address checks, report-server failover and resend, pending channels joined ("Service timer") or
 * put back, and the report address-server check. */
void __service_on_timer(huro_timer_t timer, const huro_ts_t *now_p, uintptr_t argc, uintptr_t *argv);

/* Unlinks and frees every WAN address entry of `list` with its address copy. */
void __cleanup_wanips(struct rtc_service *service, rtc_list_t *list);

#ifdef __cplusplus
}
#endif

#endif

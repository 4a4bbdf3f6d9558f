/* Network events: the network going down, coming up, or changing its default route, whether the platform's
 * route monitor reports it (rtc_service_handle_net_events, rtc_service.h) or the application does
 * (velmo_rtc_notify_network_event, which passes the routes the service holds). The handlers recreate the service
 * transports, resolve the servers again, make every channel rejoin and stop or restart the messaging
 * manager. Service thread only. */
#ifndef RTC_NETWORK_EVENT_H
#define RTC_NETWORK_EVENT_H

#include "huro_route.h"
#include "rtc_service.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stamps the outage, invalidates the routes, turns every JOINED channel back to CALL with on_reconnecting
 * and stops the messaging manager. */
void __service_handle_net_down(rtc_service_t *service);
/* Takes `routes` (copied), resets the resolution back-off, recreates the service transports, resolves the
 * name servers without addresses, rejoins every channel not in INIT and restarts the messaging manager. */
void __service_handle_net_up(rtc_service_t *service, const huro_def_rt_t *routes);
/* Takes `routes` (copied), recreates the service transports, resolves every name server again, empties the
 * report-server list, rejoins every channel not in INIT and restarts the messaging manager. */
void __service_network_changed(rtc_service_t *service, const huro_def_rt_t *routes);
/* Destroys the three service transports and creates them again on the current routes. */
void __service_recreate_sockets_according_to_def_rts(rtc_service_t *service);
/* Every channel not in INIT rejoins ("net_changed"). */
void __force_all_channels_rejoin(rtc_service_t *service);

#ifdef __cplusplus
}
#endif

#endif

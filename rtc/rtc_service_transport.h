/* The service's own transports — "ap_comm" to the current access point, "kovra_lbs" to the current
 * report address server, "kovra" to the current report server — their callbacks and the dispatch of
 * what they receive, the access-point address rotation, and the WAN addresses servers report back.
 * Service thread only. */
#ifndef RTC_SERVICE_TRANSPORT_H
#define RTC_SERVICE_TRANSPORT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "huro_list.h"
#include "huro_marshalling.h"
#include "huro_psb.h"
#include "huro_socket.h"
#include "huro_types.h"
#include "quon/ap_prot.h"
#include "quon/quon_base.h"
#include "rtc_service.h"
#include "transport/rtc_transport.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SERVICE_TRANS_AP "ap_comm"
#define SERVICE_TRANS_KOVRA_LBS "kovra_lbs"
#define SERVICE_TRANS_KOVRA "kovra"

/* A handler of one server reply: the service, the sender's address text (masked, for log lines), the
 * server type, the packet buffer positioned at the body, and now. */
typedef void (*service_net_packet_handler_t)(rtc_service_t *service, const char *from, uint16_t server_type,
                                             huro_psb_t *psb, const huro_ts_t *now_p);

/* Entries of the access-point table: URIs 26..75. */
#define AP_PACKET_HANDLERS_COUNT 50

/* Reported WAN addresses kept per list and address family (the most recent ones). */
#define SERVICE_WANIPS_PER_FAMILY 4

/* One reported WAN address: in the list it was reported to (node) and, unless an equal text was
 * there already, in client_wanips (node2, self-linked otherwise). */
typedef struct wanip_node {
    struct list_head node;
    struct list_head node2;
    quon_string_t str_wanip;
} wanip_node;

/* Creates each of the three transports that does not exist yet. */
void __service_create_sockets_according_to_def_rts(rtc_service_t *service);
/* Destroys the three transports and clears their fields. */
void __service_destroy_sockets(rtc_service_t *service);

void __service_on_data(rtc_transport_t *trans, const uint8_t *data, size_t len, const huro_sk_addr_t *addr);
void __service_on_error(rtc_transport_t *trans, TransportErrorType error);
void __service_on_connect(rtc_transport_t *trans, int connected);

/* A datagram of "ap_comm" or "kovra_lbs": frame checks, then the access-point table. */
void service_handle_quon_packet(rtc_service_t *service, const char *ip_str, huro_psb_t *psb, const huro_ts_t *now_p);
/* A datagram of "kovra": a report acknowledgement. */
void service_handle_kovra_packet(rtc_service_t *service, const char *ip_str, huro_psb_t *psb, const huro_ts_t *now_p);

/* The handler of `uri` in the access-point table, NULL for none or a URI outside it. */
service_net_packet_handler_t service_ap_packet_handler(uint16_t uri);

/* Sends `req` as a frame (server type, URI) on `trans` to `sk_addr`, connecting first when needed: the
 * transport's send result, or -1. */
ssize_t ____service_send_typed_req(rtc_service_t *service, rtc_transport_t *trans, const huro_sk_addr_t *sk_addr,
                                   uint16_t server_type, uint16_t uri, const huro_type_info_t *type,
                                   const char *type_name, const void *req);
/* Sends one report on "kovra" to `sk_addr`: the send result, or -1. */
ssize_t service_send_kovra_report(rtc_service_t *service, const huro_sk_addr_t *sk_addr,
                                  const struct kovra_report *report);

/* The current access-point address (rotating once when there is none), or NULL. */
const huro_sk_addr_t *service_get_cur_ap_addr(rtc_service_t *service);
/* Moves to the next access-point address: the next of the used access point, else the first address of
 * the next access point with addresses, cyclically. */
void service_try_next_ap(rtc_service_t *service);
/* The access point named `name` (compared over at most 129 characters), or NULL. */
struct ap_server *service_find_ap_by_name(rtc_service_t *service, const char *name);
const huro_sk_addr_t *service_get_cur_kovra_lbs_addr(rtc_service_t *service);
const huro_sk_addr_t *service_get_cur_kovra_addr(rtc_service_t *service);
/* A report address server with addresses is in use and "kovra_lbs" is (or now gets) connected. */
bool service_can_join_kovra_lbs(rtc_service_t *service);
/* The used access point has addresses. */
bool service_can_handle_data(rtc_service_t *service);
/* Records a WAN address that a server reported: once per list (a repeat becomes the most recent), and
 * once in client_wanips; each list keeps the most recent SERVICE_WANIPS_PER_FAMILY per address family. */
void service_update_local_wanips(rtc_service_t *service, rtc_list_t *wanip_list, quon_string_t *str);
/* The answer on URI 73: nothing to do. */
void service_on_PRegisterUserNameRes(rtc_service_t *service, const PRegisterUserNameRes *res);
/* Both WAN address lists and client_wanips, emptied. */
void __service_cleanup_all_wanips(rtc_service_t *service);

#ifdef __cplusplus
}
#endif

#endif

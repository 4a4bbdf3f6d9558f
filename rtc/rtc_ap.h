/* Access points: the service's list of access-point servers (configured and built-in, ordered by
 * origin), their address resolution, moving the transports to a newly chosen access-point address,
 * and the access-point messages the service sends and handles. Service thread only. */
#ifndef RTC_AP_H
#define RTC_AP_H

#include <stddef.h>
#include <stdint.h>

#include "huro_dns.h"
#include "huro_list.h"
#include "huro_psb.h"
#include "huro_types.h"
#include "rtc_service.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Origin of a server entry; a higher value wins. */
typedef enum {
    SERVER_TYPE_DEF_IP = 0,
    SERVER_TYPE_DEF_NAME = 1,
    SERVER_TYPE_QUON = 2,
    SERVER_TYPE_CFG_IP = 3,
    SERVER_TYPE_CFG_NAME = 4,
} server_type_t;

/* Port of the built-in access points (configured ones carry their own). */
#define AP_DEFAULT_PORT 8000
/* Most addresses kept from one name resolution. */
#define AP_RESOLVE_MAX_ADDRS 8
/* used_ap_addr_index while no address of the used access point is chosen. */
#define AP_ADDR_INDEX_NONE ((size_t)-1)

typedef struct ap_server {
    struct list_head node; /* in the service's ap_servers */
    server_type_t type;
    char *name; /* owned: IP text or domain name */
    uint16_t port;
    size_t addrs_count;
    huro_sk_addrinfo_t *addrs; /* owned */
    huro_ts_t last_resolve_ts; /* ms tick of the last resolution request */
} ap_server;

/* Builds the list from the local access-point configuration and the built-in lists. */
void service_add_static_ap_servers(rtc_service_t *service);
/* Inserts one entry by priority: the entry, or NULL for a repeat (same name and type), an invalid type
 * or a name that is not usable. */
ap_server *service_add_ap_server(rtc_service_t *service, const char *name, uint16_t port, server_type_t type);
/* `name` as a literal address into a one-entry address list: 0, or -1. */
int __ap_set_addr_from_name(ap_server *ap);
/* Starts resolving `name` (at most AP_RESOLVE_MAX_ADDRS addresses); the answer is matched by name. */
void service_resolve_ap_async(rtc_service_t *service, ap_server *ap);
/* The resolver's reply (argv: name copy, results filled, results array). */
void __resolve_ap_async_callback(const huro_ts_t *queued_ts_p, huro_refobj_t robj, uintptr_t argc, uintptr_t *argv);
/* Moves the "ap_comm" transport and every joining channel's zelk transport to the chosen address. */
void service_on_select_ap_server(rtc_service_t *service);
/* Frees the entry and what it owns; NULL is ignored. */
void ap_server_destroy(ap_server *ap);
/* No used access point, and every entry unlinked and destroyed. */
void __cleanup_ap_servers(rtc_service_t *service);
/* Applies a changed local access-point configuration: joined channels reconnect, the server lists are
 * rebuilt, every channel rejoins. */
void service_set_local_ap_config(rtc_service_t *service);

/* Asks the current access point for servers of the kinds in `flag` (URI 69) for the channel `name`;
 * `token` is the key when given, else the app id. Nothing is sent without a current address. */
void ap_require_in_call_address_request(rtc_service_t *service, const char *name, const char *token, uint32_t flag,
                                        const huro_ts_t *now_p);
/* Handlers of the access-point table (URIs 70, 73, 75). */
void handle_PGetAPAddrsRes8_packet(rtc_service_t *service, const char *from, uint16_t server_type, huro_psb_t *psb,
                                   const huro_ts_t *now_p);
void handle_PRegisterUserNameRes_packet(rtc_service_t *service, const char *from, uint16_t server_type,
                                        huro_psb_t *psb, const huro_ts_t *now_p);
void handle_PApGenericResponse_packet(rtc_service_t *service, const char *from, uint16_t server_type,
                                      huro_psb_t *psb, const huro_ts_t *now_p);
/* Does nothing. */
void ap_require_generic_unilbs_req(void);

/* The messaging port for an answered port: 9130 + port mod 10, or 9136 + port mod 10 with encryption. */
uint16_t ap_zyn_port(uint16_t given_port, bool encrypted);

/* The built-in address lists of the service's area and mode (predef_ips), made at start and released at
 * shut-down. */
void service_predef_ips_create(rtc_service_t *service);
void service_predef_ips_destroy(rtc_service_t *service);

/* Installs the parameters' local access-point handler (the parameter unit sits below the access points).
 * Idempotent; called before each service start. */
void rtc_ap_units_install(void);

#ifdef __cplusplus
}
#endif

#endif

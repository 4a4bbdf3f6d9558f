/* The one-per-process messaging manager as the service sees it: created by the login work item, held in
 * the service's `zyn_manager_handle`, fed by the access point's address answer and the network events, and
 * destroyed at logout, login refusal, final kick-off, access-point refusal and service shut-down. Service
 * thread only; the logic lives in zyn_core.h. */
#ifndef RTC_ZYN_ZYN_MANAGER_H
#define RTC_ZYN_ZYN_MANAGER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "huro_socket.h"
#include "quon/quon_base.h"
#include "rtc_service.h"
#include "velmo_rtc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zyn_manager zyn_manager_t;

typedef struct zyn_manager_config {
    rtc_service_t *service;
    const velmo_zyn_handler_t *ev_handler; /* copied at creation */
    const char *zyn_uid;
    const char *token; /* may be NULL */
} zyn_manager_config_t;

/* The TLS server name of the messaging servers (a build constant). */
const char *zyn_tls_server_name(void);

/* Creates the manager and sets the service's zyn_manager_handle: 0, or -1 with nothing left behind. */
int zyn_manager_init(const zyn_manager_config_t *config);
/* Releases everything and clears the service's handle. NULL is ignored. */
int zyn_manager_fini(zyn_manager_t *mgr);
int zyn_manager_start(zyn_manager_t *mgr, const char *reason);
int zyn_manager_stop(zyn_manager_t *mgr, const char *reason);
void zyn_manager_set_enabled(zyn_manager_t *mgr, bool enabled);
/* The access point refused the address request with `code`: the LOGIN event with the mapped code. */
int zyn_manager_event_callback(zyn_manager_t *mgr, uint32_t code);
/* Adds a server unless its IPv4 address is listed; false for NULL arguments or a listed address. */
bool zyn_add_server_to_list(zyn_manager_t *mgr, const huro_sk_addr_t *addr, const quon_string_t *ticket);
/* Always true: the manager's transport is TLS. */
bool zyn_uses_encryption(const zyn_manager_t *mgr);
/* Domain-limit mode: resolves the edge name of the IPv4 text `ip` and adds the answer. */
void zyn_resolve_by_ip(zyn_manager_t *mgr, const char *ip, uint16_t port, quon_string_t *ticket);
/* The public send's work: 0 or a negative result code. */
int zyn_manager_send_checked(zyn_manager_t *mgr, const char *peer_id, const void *data, size_t len,
                             uint32_t msg_id);

#ifdef VELMO_TESTING
/* One whole frame as if the transport had received it (service thread). */
void zyn_manager_test_on_frame(zyn_manager_t *mgr, const uint8_t *frame, size_t len);
/* The manager's state (zyn::State) and its server list, for tests of the units that drive it. */
int zyn_manager_test_state(const zyn_manager_t *mgr);
size_t zyn_manager_test_server_count(const zyn_manager_t *mgr);
/* "ip:port ticket" of server `i` (unmasked), or "" */
const char *zyn_manager_test_server(const zyn_manager_t *mgr, size_t i);
/* The application's callbacks as the manager holds them. */
velmo_zyn_handler_t zyn_manager_test_handler(const zyn_manager_t *mgr);
#endif

#ifdef __cplusplus
}
#endif

#endif

/* The zelk client of a channel: asks the access point's zelk service to create (or look up) the channel
 * and to name the drem media edge servers, on a UDP transport of its own toward the service's current
 * access-point address. It has no timer: the channel's join steps call zelk_client_get_drem_addr while
 * the channel waits for the answer, and the answer moves the channel on to the drem login. Service
 * thread only. */
#ifndef ZELK_CLIENT_H
#define ZELK_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include "huro_dns.h"
#include "huro_socket.h"
#include "quon_domain_manager.h"
#include "transport/rtc_transport.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtc_transport;

/* Creation record; `context` is the owning channel (struct rtc_channel). */
typedef struct zelk_client_cfg {
    void *context;
} zelk_client_cfg;

typedef struct zelk_client {
    zelk_client_cfg cfg_; /* first: the domain manager's callback reads the channel through it */
    struct rtc_transport *trans_;
    domain_manager_t *domain_manager_; /* domain-limit mode only */
    uint32_t send_failed_;             /* requests that could not be encoded or sent */
} zelk_client_t;

/* Creates the client's UDP transport "zelk-<channel tag>" and, in domain-limit mode, its domain manager;
 * NULL (after logging) when either fails. A NULL cfg is a broken invariant and aborts. */
zelk_client_t *zelk_client_create(zelk_client_cfg *cfg);
/* Domain manager, transport, then the client. NULL is logged and ignored. */
void zelk_client_destroy(zelk_client_t *client);
/* Builds the create-channel request (URI 42) and sends it to the current access-point address when the
 * transport is or can be connected: 0 once built, whether or not sent; -1 without client, channel, service,
 * access-point address, or built-in area-code name. */
int zelk_client_get_drem_addr(zelk_client_t *client);

/* The transport's callbacks. */
void __zelk_client_on_data(struct rtc_transport *trans, const uint8_t *data, size_t len, const huro_sk_addr_t *addr);
void __zelk_client_on_error(struct rtc_transport *trans, TransportErrorType error);
void __zelk_client_on_connect(struct rtc_transport *trans, int connected);
/* The domain manager's result: a drem server whose edge name resolved back to its IPv4 address becomes
 * usable; `context` is the client. */
void _resolve_drem_server_callback(void *context, huro_sk_addrinfo_t *addr, huro_dynamic_string_t *ticket);

#ifdef __cplusplus
}
#endif

#endif

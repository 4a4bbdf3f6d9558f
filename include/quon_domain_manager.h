/* Domain-limit name resolution: the process-wide DNS requester registry and the per-owner domain
 * manager that turns an IPv4 address into the edge domain name to resolve.
 *
 * Everything here runs on the service thread. An answer carries its manager's requester id and reaches
 * the manager only while that id is still registered, so a manager may be destroyed while a resolution
 * it started is pending: the late answer is dropped and its memory freed. */
#ifndef QUON_DOMAIN_MANAGER_H
#define QUON_DOMAIN_MANAGER_H

#include <stdbool.h>
#include <stdint.h>

#include "huro_dns.h"
#include "huro_marshalling.h"
#include "rtc_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The edge domain name is the address text with '.' turned into '-', then the edge-domain suffix (a build
 * setting that begins with a dot); the whole name fits in QUON_EDGE_DOMAIN_MAX characters. */
#define QUON_EDGE_DOMAIN_MAX 62
/* Addresses one resolution asks for. */
#define QUON_DOMAIN_RESOLVE_MAX 8

/* One registered requester. */
typedef struct dns_session {
    struct list_head node;
    uint32_t requester_id; /* never 0 */
} dns_session_t;

/* The DNS requester registry (one per process, domain-limit mode only). */
typedef struct service_dns_manager {
    rtc_list_t req_list;       /* dns_session_t, in registration order */
    uint32_t requester_id_inc; /* the last id handed out; 0 at creation */
} service_dns_manager_t;

/* Called once per IPv4 address resolved. `addr` and `ticket` belong to the resolution and are freed
 * when the callback returns: the owner copies what it keeps. */
typedef void (*domain_manager_callback)(void *context, huro_sk_addrinfo_t *addr, huro_dynamic_string_t *ticket);

typedef struct domain_manager {
    void *context;                    /* the owner, passed back to the callback */
    domain_manager_callback callback; /* may be NULL */
    uint32_t dns_req_id;              /* 0 once destruction started */
} domain_manager_t;

/* ---- Registry ---- */

/* An empty registry, or NULL (logged). */
service_dns_manager_t *service_dns_manager_create(void);
/* Frees every requester record and the registry; NULL is ignored. */
void service_dns_manager_destroy(service_dns_manager_t *mgr);
/* Creates the process-wide registry; called by the service start-up in domain-limit mode only. A failure
 * is logged and leaves none (later registrations then yield 0). */
void service_dns_manager_init(void);
/* Destroys the process-wide registry when there is one. */
void service_dns_manager_fini(void);
/* A new requester id (never 0; after 0xFFFFFFFF comes 1), or 0 without a registry. */
uint32_t service_dns_manager_register(void);
/* Removes the first record with `id`; id 0 or no registry: nothing. */
void service_dns_manager_unregister(uint32_t id);
/* Whether `id` is registered; false for 0 and without a registry. */
bool service_dns_manager_exist(uint32_t id);

/* ---- Domain manager ---- */

/* The edge-domain suffix this library was built with. */
const char *domain_manager_edge_domain_suffix(void);

/* A registered manager for `context`, or NULL when no registry exists (the service runs without
 * domain limit) or an allocation failed. */
domain_manager_t *domain_manager_create(void *context, domain_manager_callback callback);
/* Unregisters and frees the manager; answers still pending for it are dropped. NULL is ignored. */
void domain_manager_destroy(domain_manager_t *handle);
/* Starts resolving the edge domain name of the IPv4 text `ip` at `port` through netc_resolve_host_async;
 * the answer is delivered on the calling queue. -1 for a NULL handle or ip, else 0 whether or not a
 * resolution started. `ticket` may be NULL and is copied; the callback receives the copy. */
int domain_manager_resolve_by_ip_async(domain_manager_t *handle, const char *ip, uint16_t port,
                                       huro_dynamic_string_t *ticket);

#ifdef VELMO_TESTING
/* The process-wide registry, or NULL. */
service_dns_manager_t *service_dns_manager_test_current(void);
#endif

#ifdef __cplusplus
}
#endif

#endif

/* Domain-limit name resolution: the process-wide DNS requester registry and the per-owner domain
 * manager that turns an IPv4 address into the edge domain name to resolve. */
#ifndef QUON_DOMAIN_MANAGER_H
#define QUON_DOMAIN_MANAGER_H

#include <stdint.h>

#include "huro_marshalling.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct domain_manager domain_manager_t;

/* Creates the registry; called by the service start-up in domain-limit mode only. A failure is
 * logged and leaves none (later registrations then yield 0). */
void service_dns_manager_init(void);
/* Destroys the registry when there is one. */
void service_dns_manager_fini(void);

/* Starts resolving the domain name derived from `ip`; the completion adds the server to the
 * owner's list. -1 for a NULL handle or ip, else 0 whether or not a resolution started. `ticket`
 * may be NULL and is copied. Resolution goes through netc_resolve_host_async. */
int domain_manager_resolve_by_ip_async(domain_manager_t *handle, const char *ip, uint16_t port,
                                       huro_dynamic_string_t *ticket);

#ifdef __cplusplus
}
#endif

#endif

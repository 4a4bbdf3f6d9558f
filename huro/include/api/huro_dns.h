/* Asynchronous host-name resolution.
 *
 * Resolution blocks, so it runs on a thread of the long-wait pool (LTWP); the answer is queued back to
 * the queue the caller names. There is no time-out: a lookup takes as long as the system resolver takes
 * and holds one pool thread meanwhile.
 *
 * Ownership and requester contract (the access points, the domain manager and the report servers rely
 * on it):
 *  - The resolver copies hostname when the request is made; the caller may free its own string as soon
 *    as the call returns. The results go into an array that the resolver allocates. The caller's memory
 *    is never read or written afterwards, so a requester may be destroyed while its lookup is pending.
 *    The addrs argument is therefore always NULL (it stays in the signature for the resolver hook's
 *    type); addr_count is the most results the caller wants.
 *  - The reply f(queued_ts_p, robj, argc, argv) gets argv = {host name copy (char *), results filled
 *    (size_t), results (huro_sk_addrinfo_t *), the caller's words...} and owns the name copy and the
 *    results array: it frees both with huro_free, or keeps the array.
 *  - The caller's words identify the requester by an id that the reply can check against the live
 *    requesters (a key looked up again, such as the server name, or a handle whose generation changes
 *    when the requester is re-created), never by a pointer to an object that may be gone. A reply whose
 *    requester is no longer current is stale: it frees what it owns and changes nothing else.
 *  - When the reply cannot be queued (its queue is gone or refuses work), f runs on the pool thread with
 *    robj HURO_REFOBJ_GONE: it must then only free what it owns.
 *
 * Results of the request functions: 0 when the request was queued, -1 with errno otherwise (EPERM above
 * 64 caller words; EINVAL for a NULL host name or f, or a non-NULL addrs; the pool's queueing error). A
 * failed lookup is not a failed request: the reply arrives with 0 results. */
#ifndef HURO_DNS_H
#define HURO_DNS_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "huro_mpq.h"
#include "huro_socket.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One resolved address. */
typedef struct huro_sk_addrinfo {
    sa_family_t sk_af; /* AF_INET or AF_INET6 */
    int sk_type;
    int sk_prot;
    huro_sk_addr_t sk_addr; /* with the port filled in */
    socklen_t sk_addr_len;  /* 16 or 28 */
} huro_sk_addrinfo_t;

/* The resolver hook's type (netc_resolve_host_async): host, port (host order), addrs (NULL), most
 * results, reply queue, reply function, caller word count and words. */
typedef int (*huro_resolve_host_async)(const char *hostname, uint16_t port, huro_sk_addrinfo_t *addrs,
                                       size_t addr_count, huro_mpq_t q, huro_mpq_func_argv_t f, uintptr_t argc, ...);

/* For TCP (SOCK_STREAM, IPPROTO_TCP) and UDP (SOCK_DGRAM, IPPROTO_UDP). */
int huro_tcp_resolve_host_async(const char *hostname, uint16_t port, huro_sk_addrinfo_t *addrs, size_t addr_count,
                                huro_mpq_t q, huro_mpq_func_argv_t f, uintptr_t argc, ...);
int huro_udp_resolve_host_async(const char *hostname, uint16_t port, huro_sk_addrinfo_t *addrs, size_t addr_count,
                                huro_mpq_t q, huro_mpq_func_argv_t f, uintptr_t argc, ...);
int huro_tcp_resolve_host_asyncv(const char *hostname, uint16_t port, huro_sk_addrinfo_t *addrs, size_t addr_count,
                                 huro_mpq_t q, huro_mpq_func_argv_t f, uintptr_t argc, va_list args);
int huro_udp_resolve_host_asyncv(const char *hostname, uint16_t port, huro_sk_addrinfo_t *addrs, size_t addr_count,
                                 huro_mpq_t q, huro_mpq_func_argv_t f, uintptr_t argc, va_list args);

#ifdef __cplusplus
}
#endif

#endif

// Asynchronous host-name resolution on the long-wait pool.
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>

#include "huro_dns.h"
#include "huro_mm.h"
#include "huro_mpqp.h"
#include "huro_time.h"

namespace {

// One request; its words follow it. Owned by the request until the reply has run.
struct dns_req {
    // Duplicated by _resolve; after the lookup has been queued it is never freed here, because it
    // reaches the reply callback as the first word.
    char *hostname;  // the resolver's copy, handed to the reply
    uint16_t port;
    int sk_type;
    int sk_prot;
    size_t addr_count;
    huro_sk_addrinfo_t *addrs;  // the resolver's array, handed to the reply
    // Number of entries _lookup wrote; it starts at zero from huro_calloc and becomes the reply's
    // count word.
    size_t filled;
    huro_mpq_t q;
    huro_mpq_func_argv_t f;
    uintptr_t argc;
    // Holds argc caller words and is sized by the single huro_calloc of the record, so the record
    // and its words are freed together.
    uintptr_t argv[];
};

void _lookup(dns_req *req)
{
    // A 16-bit port prints as at most five digits, so eight bytes always hold it with its
    // terminator.
    char service[8];
    snprintf(service, sizeof(service), "%u", (unsigned)req->port);
    struct addrinfo hints = {};
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = req->sk_type;
    hints.ai_protocol = req->sk_prot;
    struct addrinfo *list = nullptr;
    // On failure nothing is filled and no list exists to free, so the reply gets a count of zero.
    if (getaddrinfo(req->hostname, service, &hints, &list) != 0) return;
    for (struct addrinfo *ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        if (ai->ai_addrlen > sizeof(huro_sk_addr_t)) continue;
        // When the array is full the remaining results are dropped and errno is ENOBUFS; with
        // addr_count zero this happens at the first IPv4 or IPv6 entry.
        if (req->filled == req->addr_count) {
            errno = ENOBUFS;
            break;
        }
        huro_sk_addrinfo_t &out = req->addrs[req->filled++];
        memset(&out, 0, sizeof(out));
        out.sk_af = (sa_family_t)ai->ai_family;
        out.sk_type = ai->ai_socktype;
        out.sk_prot = ai->ai_protocol;
        memcpy(&out.sk_addr, ai->ai_addr, ai->ai_addrlen);
        out.sk_addr_len = ai->ai_addrlen;
    }
    freeaddrinfo(list);
}

// Calls the caller's reply with {name, count, results, words...}; the request record goes afterwards,
// the name and the results now belong to the reply.
void _answer(const huro_ts_t *queued_ts_p, huro_refobj_t robj, dns_req *req)
{
    // _resolve caps argc at HURO_MPQ_MAX_ARGS, so the three result words plus the caller's words
    // always fit.
    uintptr_t words[3 + HURO_MPQ_MAX_ARGS];
    words[0] = (uintptr_t)req->hostname;
    words[1] = (uintptr_t)req->filled;
    words[2] = (uintptr_t)req->addrs;
    memcpy(words + 3, req->argv, req->argc * sizeof(uintptr_t));
    // Everything the callback needs is copied out of req first, because req is freed before the
    // callback runs.
    huro_mpq_func_argv_t f = req->f;
    uintptr_t argc = 3 + req->argc;
    huro_free(req);
    f(queued_ts_p, robj, argc, words);
}

void ____dns_reply(const huro_ts_t *queued_ts_p, huro_refobj_t robj, uintptr_t, uintptr_t *argv)
{
    _answer(queued_ts_p, robj, reinterpret_cast<dns_req *>(argv[0]));
}

// Runs on the long-wait pool, so the blocking getaddrinfo does not hold up the requester's queue;
// huro_mpq_queue returning 0 means the reply was queued there.
void ____dns_resolve_host(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    auto *req = reinterpret_cast<dns_req *>(argv[0]);
    _lookup(req);
    if (huro_mpq_queue(req->q, HURO_HANDLE_NONE, HURO_HANDLE_NONE, nullptr, ____dns_reply, 1, (uintptr_t)req) == 0)
        return;
    // The requester's queue is gone: the reply runs here, marked, so that it frees what it owns.
    huro_ts_t now = huro_tick_now();
    _answer(&now, HURO_REFOBJ_GONE, req);
}

int _resolve(int sk_type, int sk_prot, const char *hostname, uint16_t port, huro_sk_addrinfo_t *addrs,
             size_t addr_count, huro_mpq_t q, huro_mpq_func_argv_t f, uintptr_t argc, va_list args)
{
    if (argc > HURO_MPQ_MAX_ARGS) {
        errno = EPERM;
        return -1;
    }
    // The hostname and the callback are required, and addrs must be null because the request
    // allocates its own result array.
    if (!hostname || !f || addrs) {
        errno = EINVAL;
        return -1;
    }
    // huro_calloc aborts instead of returning null, so the record, the name copy and the array
    // need no null checks.
    auto *req = static_cast<dns_req *>(huro_calloc(1, sizeof(dns_req) + argc * sizeof(uintptr_t)));
    req->hostname = huro_strdup(hostname);
    req->port = port;
    req->sk_type = sk_type;
    req->sk_prot = sk_prot;
    req->addr_count = addr_count;
    // At least one element is allocated, so the reply gets a non-null array even when addr_count
    // is zero.
    req->addrs =
        static_cast<huro_sk_addrinfo_t *>(huro_calloc(addr_count ? addr_count : 1, sizeof(huro_sk_addrinfo_t)));
    req->q = q;
    req->f = f;
    req->argc = argc;
    for (uintptr_t i = 0; i < argc; i++) req->argv[i] = va_arg(args, uintptr_t);
    // Success is the chosen queue's handle, which may have bit 31 set: only "none" means failure.
    if (huro_handle_is_none(huro_mpqp_queue(huro_ltwp(), HURO_HANDLE_NONE, HURO_HANDLE_NONE, "____dns_resolve_host",
                                            ____dns_resolve_host, 1, (uintptr_t)req))) {
        // errno is saved across the frees so the caller still sees the queueing error.
        int err = errno;
        huro_free(req->addrs);
        huro_free(req->hostname);
        huro_free(req);
        errno = err;
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

// TCP form: the stream socket type and protocol go into the getaddrinfo hints and filter the
// results.
int huro_tcp_resolve_host_asyncv(const char *hostname, uint16_t port, huro_sk_addrinfo_t *addrs, size_t addr_count,
                                 huro_mpq_t q, huro_mpq_func_argv_t f, uintptr_t argc, va_list args)
{
    return _resolve(SOCK_STREAM, IPPROTO_TCP, hostname, port, addrs, addr_count, q, f, argc, args);
}

int huro_udp_resolve_host_asyncv(const char *hostname, uint16_t port, huro_sk_addrinfo_t *addrs, size_t addr_count,
                                 huro_mpq_t q, huro_mpq_func_argv_t f, uintptr_t argc, va_list args)
{
    return _resolve(SOCK_DGRAM, IPPROTO_UDP, hostname, port, addrs, addr_count, q, f, argc, args);
}

// argc uintptr_t words follow argc; they reach f after the name, the count and the result array.
int huro_tcp_resolve_host_async(const char *hostname, uint16_t port, huro_sk_addrinfo_t *addrs, size_t addr_count,
                                huro_mpq_t q, huro_mpq_func_argv_t f, uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    int ret = huro_tcp_resolve_host_asyncv(hostname, port, addrs, addr_count, q, f, argc, args);
    va_end(args);
    return ret;
}

int huro_udp_resolve_host_async(const char *hostname, uint16_t port, huro_sk_addrinfo_t *addrs, size_t addr_count,
                                huro_mpq_t q, huro_mpq_func_argv_t f, uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    int ret = huro_udp_resolve_host_asyncv(hostname, port, addrs, addr_count, q, f, argc, args);
    va_end(args);
    return ret;
}

}  // extern "C"

// Address helpers, the per-queue NAT64 prefix and the IPv6 address classifier.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "huro_mm.h"
#include "huro_mpq_internal.h"
#include "huro_socket.h"

namespace {

// Twelve bytes, a /96 prefix; the last four bytes of an IPv6 address then carry the IPv4 address.
constexpr size_t kPrefixLen = 12;
constexpr uint8_t kWellKnownNat64[kPrefixLen] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kV4MappedPrefix[kPrefixLen] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool _has_prefix(const struct in6_addr *a6, const uint8_t *prefix)
{
    return memcmp(a6->s6_addr, prefix, kPrefixLen) == 0;
}

// Returns null when the calling thread is not on a queue, or when that queue has no prefix set.
const uint8_t *_this_q_prefix()
{
    struct mp_queue *q = __mpq_this();
    return q ? static_cast<const uint8_t *>(q->ipv6_prefix_96) : nullptr;
}

// On the queue that owns the prefix.
void _set_prefix(struct mp_queue *q, const struct in6_addr *a6)
{
    // A null address clears the prefix and frees its storage.
    if (!a6) {
        huro_free(q->ipv6_prefix_96);
        q->ipv6_prefix_96 = nullptr;
        return;
    }
    // Such addresses say nothing about the network's own prefix.
    if (huro_ipv6_addr_v4_mapped(a6) || huro_ipv6_addr_nat64(a6)) return;
    // Storage is allocated once and reused on later updates, so only the null case frees it.
    if (!q->ipv6_prefix_96) q->ipv6_prefix_96 = huro_malloc(kPrefixLen);
    memcpy(q->ipv6_prefix_96, a6->s6_addr, kPrefixLen);
}

void _set_prefix_on_q(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    _set_prefix(__mpq_this(), reinterpret_cast<const struct in6_addr *>(argv[0]));
}

}  // namespace

extern "C" {

const char *huro_inet_addr_str(int af, const void *addr, char *buf, size_t buf_len)
{
    // A null or empty buffer comes back untouched, so callers can use the result directly in a
    // print.
    if (!buf || buf_len == 0) return buf;
    if (af == AF_INET || af == AF_INET6) {
        // On an inet_ntop failure the buffer holds an empty string rather than leftover bytes.
        if (!inet_ntop(af, addr, buf, (socklen_t)buf_len)) buf[0] = '\0';
    } else {
        snprintf(buf, buf_len, "<Unknown af %d>", af);
    }
    return buf;
}

const char *huro_ip_sk_addr_str(const huro_sk_addr_t *addr, char *buf, size_t buf_len)
{
    // Any family other than AF_INET6 is read as IPv4 here; non-IP families then print as unknown.
    const void *raw = addr->sa.sa_family == AF_INET6 ? static_cast<const void *>(&addr->in6.sin6_addr)
                                                     : static_cast<const void *>(&addr->in.sin_addr);
    return huro_inet_addr_str(addr->sa.sa_family, raw, buf, buf_len);
}

uint16_t huro_ip_sk_addr_port(const huro_sk_addr_t *addr)
{
    if (addr->sa.sa_family == AF_INET) return ntohs(addr->in.sin_port);
    if (addr->sa.sa_family == AF_INET6) return ntohs(addr->in6.sin6_port);
    return 0;
}

// Compares the family and the address only, never the port; two AF_UNSPEC records count as equal,
// and any other family counts as unequal.
int huro_sk_addr_ip_equal(const huro_sk_addr_t *addr1, const huro_sk_addr_t *addr2)
{
    if (addr1->sa.sa_family != addr2->sa.sa_family) return 0;
    switch (addr1->sa.sa_family) {
        case AF_UNSPEC:
            return 1;
        case AF_INET:
            return addr1->in.sin_addr.s_addr == addr2->in.sin_addr.s_addr;
        case AF_INET6:
            return memcmp(&addr1->in6.sin6_addr, &addr2->in6.sin6_addr, sizeof(struct in6_addr)) == 0;
        default:
            return 0;
    }
}

socklen_t huro_sk_addr_len(const huro_sk_addr_t *addr)
{
    switch (addr->sa.sa_family) {
        case AF_UNIX:
            return sizeof(struct sockaddr_un);
        case AF_INET:
            return sizeof(struct sockaddr_in);
        case AF_INET6:
            return sizeof(struct sockaddr_in6);
        default:
            return 0;
    }
}

int huro_inet_addr_from_string(void *addr, const char *str)
{
    if (!str) return 0;
    if (strchr(str, ':')) return inet_pton(AF_INET6, str, addr) == 1 ? 16 : 0;
    return inet_pton(AF_INET, str, addr) == 1 ? 4 : 0;
}

// The address is parsed into a local record and copied out only on success, so sk_addr is left
// unchanged on a parse failure.
int huro_ip_sk_addr_from_string(huro_sk_addr_t *sk_addr, const char *str, uint16_t port)
{
    huro_sk_addr_t parsed;
    memset(&parsed, 0, sizeof(parsed));
    if (!str) return 0;
    if (strchr(str, ':')) {
        if (inet_pton(AF_INET6, str, &parsed.in6.sin6_addr) != 1) return 0;
        parsed.in6.sin6_family = AF_INET6;
        parsed.in6.sin6_port = htons(port);
    } else {
        if (inet_pton(AF_INET, str, &parsed.in.sin_addr) != 1) return 0;
        parsed.in.sin_family = AF_INET;
        parsed.in.sin_port = htons(port);
    }
    *sk_addr = parsed;
    // The result is the sockaddr length, sizeof(sockaddr_in) or sizeof(sockaddr_in6), so it can be
    // passed straight to socket calls.
    return (int)huro_sk_addr_len(sk_addr);
}

int huro_mpq_set_ipv6_prefix_on_q(huro_mpq_t qid, const struct in6_addr *a6)
{
    struct mp_queue *self = __mpq_this();
    // On the target queue itself the prefix is set directly; any other queue has _set_prefix_on_q
    // run on it instead.
    if (self && self->qid == qid) {
        _set_prefix(self, a6);
        return 0;
    }
    // __mpq_get takes a reference to the queue, and __mpq_put releases it after the call.
    struct mp_queue *q = huro_handle_is_none(qid) ? nullptr : __mpq_get(qid);
    if (!q) {
        errno = EINVAL;
        return -1;
    }
    uintptr_t words[1] = {(uintptr_t)a6};
    int ret = __mpq_call_argv(q, HURO_HANDLE_NONE, nullptr, _set_prefix_on_q, 1, words);
    __mpq_put(q);
    return ret < 0 ? -1 : 0;
}

const uint8_t *huro_mpq_get_ipv6_prefix(void)
{
    return _this_q_prefix();
}

int huro_ipv6_addr_v4_mapped(const struct in6_addr *a6)
{
    return _has_prefix(a6, kV4MappedPrefix);
}

int huro_ipv6_addr_nat64(const struct in6_addr *a6)
{
    return _has_prefix(a6, kWellKnownNat64);
}

// Uses the calling queue's prefix, so the same address can be compatible on one queue and not on
// another.
int huro_ipv6_addr_v4_compatible(const struct in6_addr *a6)
{
    const uint8_t *prefix = _this_q_prefix();
    return (prefix && _has_prefix(a6, prefix)) || huro_ipv6_addr_v4_mapped(a6) || huro_ipv6_addr_nat64(a6);
}

// Builds the IPv6 address as the calling queue's prefix, or kWellKnownNat64 if it has none,
// followed by the four IPv4 bytes; the port is copied still in network byte order.
int ipv6_sk_addr_from_ipv4(huro_sk_addr_t *sk_addr_v6, const huro_sk_addr_t *sk_addr_v4)
{
    // Read both inputs before writing: the two may be the same record.
    in_port_t port = sk_addr_v4->in.sin_port;
    struct in_addr a4 = sk_addr_v4->in.sin_addr;
    const uint8_t *prefix = _this_q_prefix();
    memset(sk_addr_v6, 0, sizeof(*sk_addr_v6));
    sk_addr_v6->in6.sin6_family = AF_INET6;
    sk_addr_v6->in6.sin6_port = port;
    memcpy(sk_addr_v6->in6.sin6_addr.s6_addr, prefix ? prefix : kWellKnownNat64, kPrefixLen);
    memcpy(sk_addr_v6->in6.sin6_addr.s6_addr + kPrefixLen, &a4, sizeof(a4));
    return 0;
}

int ipv6_sk_addr_to_ipv4(huro_sk_addr_t *sk_addr_v4, const huro_sk_addr_t *sk_addr_v6)
{
    // An address that is already IPv4 is passed through, with the copy skipped when both pointers
    // name the same record.
    if (sk_addr_v6->sa.sa_family == AF_INET) {
        if (sk_addr_v4 != sk_addr_v6) *sk_addr_v4 = *sk_addr_v6;
        return 0;
    }
    // Only addresses with the queue prefix, kV4MappedPrefix or kWellKnownNat64 convert; the IPv4
    // address is their last four bytes. This returns -1 without setting errno, while the public
    // wrapper sets EINVAL.
    if (sk_addr_v6->sa.sa_family != AF_INET6 || !huro_ipv6_addr_v4_compatible(&sk_addr_v6->in6.sin6_addr)) return -1;
    in_port_t port = sk_addr_v6->in6.sin6_port;
    struct in_addr a4;
    memcpy(&a4, sk_addr_v6->in6.sin6_addr.s6_addr + kPrefixLen, sizeof(a4));
    memset(sk_addr_v4, 0, sizeof(*sk_addr_v4));
    sk_addr_v4->in.sin_family = AF_INET;
    sk_addr_v4->in.sin_port = port;
    sk_addr_v4->in.sin_addr = a4;
    return 0;
}

int huro_ipv6_sk_addr_from_ipv4(huro_sk_addr_t *sk_addr_v6, const huro_sk_addr_t *sk_addr_v4)
{
    return ipv6_sk_addr_from_ipv4(sk_addr_v6, sk_addr_v4);
}

int huro_ipv6_sk_addr_to_ipv4(huro_sk_addr_t *sk_addr_v4, const huro_sk_addr_t *sk_addr_v6)
{
    if (ipv6_sk_addr_to_ipv4(sk_addr_v4, sk_addr_v6) == 0) return 0;
    errno = EINVAL;
    return -1;
}

// The result packs the scope into bits 16 and up and the type flags into the low bits.
int __ipv6_addr_type(const struct in6_addr *a6)
{
    const uint8_t *b = a6->s6_addr;
    auto scoped = [](int scope, int type) { return (scope << 16) | type; };
    // A first byte from 0x20 to 0xdf is taken as global unicast without further checks.
    if (b[0] >= 0x20 && b[0] <= 0xdf) return scoped(HURO_IPV6_SCOPE_GLOBAL, HURO_IPV6_ADDR_UNICAST);
    if (b[0] == 0xff) {
        // For multicast the scope is the low four bits of the second byte.
        int scope = b[1] & 0x0f;
        switch (scope) {
            case HURO_IPV6_SCOPE_NODELOCAL:
                return scoped(scope, HURO_IPV6_ADDR_MULTICAST | HURO_IPV6_ADDR_LOOPBACK);
            case HURO_IPV6_SCOPE_LINKLOCAL:
                return scoped(scope, HURO_IPV6_ADDR_MULTICAST | HURO_IPV6_ADDR_LINKLOCAL);
            case HURO_IPV6_SCOPE_SITELOCAL:
                return scoped(scope, HURO_IPV6_ADDR_MULTICAST | HURO_IPV6_ADDR_SITELOCAL);
            default:
                return scoped(scope, HURO_IPV6_ADDR_MULTICAST);
        }
    }
    // Link-local unicast: the first byte is 0xfe and the top two bits of the second byte are 10;
    // e.g. 0x80 & 0xc0 == 0x80.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)
        return scoped(HURO_IPV6_SCOPE_LINKLOCAL, HURO_IPV6_ADDR_LINKLOCAL | HURO_IPV6_ADDR_UNICAST);
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0)
        return scoped(HURO_IPV6_SCOPE_SITELOCAL, HURO_IPV6_ADDR_SITELOCAL | HURO_IPV6_ADDR_UNICAST);
    // First byte 0xfc or 0xfd is classed as global unicast.
    if ((b[0] & 0xfe) == 0xfc) return scoped(HURO_IPV6_SCOPE_GLOBAL, HURO_IPV6_ADDR_UNICAST);
    if (huro_ipv6_addr_v4_mapped(a6)) return scoped(HURO_IPV6_SCOPE_GLOBAL, HURO_IPV6_ADDR_MAPPED);
    static constexpr uint8_t kZero96[kPrefixLen] = {};
    if (_has_prefix(a6, kZero96)) {
        uint32_t low = ((uint32_t)b[12] << 24) | ((uint32_t)b[13] << 16) | ((uint32_t)b[14] << 8) | b[15];
        // All sixteen bytes zero gives 0; ::1 gives loopback with link-local scope; any other
        // value in the low four bytes gives an IPv4-compatible address.
        if (low == 0) return 0;
        if (low == 1) return scoped(HURO_IPV6_SCOPE_LINKLOCAL, HURO_IPV6_ADDR_LOOPBACK | HURO_IPV6_ADDR_UNICAST);
        return scoped(HURO_IPV6_SCOPE_GLOBAL, HURO_IPV6_ADDR_COMPATV4 | HURO_IPV6_ADDR_UNICAST);
    }
    return scoped(HURO_IPV6_SCOPE_GLOBAL, HURO_IPV6_ADDR_UNICAST);
}

}  // extern "C"

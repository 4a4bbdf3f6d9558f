/*
 * Shared network helpers: framing of messages, frame checks on receipt, address conversion,
 * comparison and masking for logs, and thin send wrappers that log failures while keeping errno. A
 * frame is a 16-bit length, then a 16-bit server type and uri pair, then the marshalled body.
 * Marshalling reserves room for the length first, writes header and body after it, and pushes the
 * length in front once the total is known. The text-returning helpers each fill a static buffer,
 * so a result holds only until the next call of the same helper.
 */
#include "net_common.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "huro_mm.h"
#include "rtc_log.h"

namespace {

constexpr size_t kIpTextLen = 46;

constexpr size_t kAddrInfoLen = 56;

// Results returned by netc_desensitize_ip_str and netc_get_addr_info; each call overwrites the
// last.
char s_desensitized_ip[kIpTextLen];
char s_addr_info[kAddrInfoLen];

// The frame carries its length in 16 bits and the buffer chain's first buffer is what gets sent, so a
// frame that spilled into a linked buffer or outgrew the field cannot be sent.
bool _frame_fits(const huro_psb_t *psb)
{
    // The +2 counts the length prefix, which is pushed only after this check.
    return huro_psb_single(psb) && huro_psb_len(psb) + 2 <= QUON_FRAME_MAX_LEN;
}

// Frees every buffer linked after the first and leaves the first in place.
void _drop_spilled_buffers(huro_psb_t *psb)
{
    if (psb->next != nullptr) {
        huro_free_psb_list(psb->next);
        psb->next = nullptr;
    }
}

}  // namespace

extern "C" {

huro_resolve_host_async netc_resolve_host_async = nullptr;

ssize_t netc_marshal_typed_data(huro_psb_t *psb, uint16_t server_type, uint16_t uri, const huro_type_info_t *type,
                                const char *type_name, const void *req)
{
    if (psb == nullptr || type == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Room for the prefix is reserved before anything is written, so that it can be pushed in
    // front of the body afterwards.
    if (huro_psb_reserve(psb, 2) != 0) {
        RTC_LOG0(RTC_LOG_ERROR, "psb push failed, len=%zu\n", huro_psb_len(psb));
        return -1;
    }
    const quon_header header = {server_type, uri};
    const i16_i16_pair_t pair = {header.server_type, header.uri};
    if (huro_marshal(&i16_i16_pair_t_type, &pair, psb) < 0) {
        RTC_LOG0(RTC_LOG_ERROR, "Marshalling quon_header error: %d\n", errno);
        return -1;
    }
    if (huro_marshal(type, req, psb) < 0) {
        // errno is saved because freeing and logging may change it before the return.
        const int err = errno;
        _drop_spilled_buffers(psb);
        RTC_LOG0(RTC_LOG_ERROR, "Marshalling %s error: %d\n", type_name ? type_name : "", err);
        errno = err;
        return -1;
    }
    if (!_frame_fits(psb)) {
        const size_t total = huro_psb_total_len(psb);
        _drop_spilled_buffers(psb);
        RTC_LOG0(RTC_LOG_ERROR, "Marshalling %s error: %d, frame of %zu bytes does not fit one buffer\n",
                 type_name ? type_name : "", EMSGSIZE, total + 2);
        errno = EMSGSIZE;
        return -1;
    }
    uint8_t *p = huro_psb_push(psb, 2);
    if (p == nullptr) {
        RTC_LOG0(RTC_LOG_ERROR, "psb push failed, len=%zu\n", huro_psb_len(psb));
        return -1;
    }
    // The length is read after the push, so it counts its own two bytes: a 10-byte header and body
    // give a prefix of 12.
    const uint16_t len_le = huro_encode_int16((uint16_t)huro_psb_len(psb));
    memcpy(p, &len_le, sizeof(len_le));
    return (ssize_t)huro_psb_len(psb);
}

// The length word must equal the received size exactly, so a truncated or padded datagram is
// rejected; header is written only on success.
int netc_check_frame(const uint8_t *data, size_t len, quon_header *header)
{
    if (data == nullptr || len < QUON_FRAME_HEADER_LEN) return NETC_FRAME_TOO_SHORT;
    if (len > QUON_FRAME_MAX_LEN) return NETC_FRAME_BAD_LENGTH;
    // Copying into an array avoids unaligned 16-bit reads from the datagram.
    uint16_t field[3];
    memcpy(field, data, sizeof(field));
    if (huro_decode_int16(field[0]) != len) return NETC_FRAME_BAD_LENGTH;
    if (header != nullptr) {
        header->server_type = huro_decode_int16(field[1]);
        header->uri = huro_decode_int16(field[2]);
    }
    return 0;
}

// With out equal to ip_str the text is masked in place; otherwise it is copied first, so out must
// fit the whole string.
void netc_desensitize_ip_str_to(const char *ip_str, char *out)
{
    if (ip_str == nullptr || out == nullptr) return;
    if (out != ip_str) memmove(out, ip_str, strlen(ip_str) + 1);
    rtc_log_mask_ip(out);
}

const char *netc_desensitize_ip_str(const char *ip_str)
{
    // With masking off the input pointer itself is returned; otherwise a copy cut to the buffer
    // size is masked, and the unmasked input is returned when the mask call returns zero.
    if (!rtc_log_desensitize_on()) return ip_str;
    if (ip_str == nullptr) return nullptr;
    memset(s_desensitized_ip, 0, sizeof(s_desensitized_ip));
    snprintf(s_desensitized_ip, sizeof(s_desensitized_ip), "%s", ip_str);
    return rtc_log_mask_ip(s_desensitized_ip) ? s_desensitized_ip : ip_str;
}

int netc_get_addr_str(const huro_sk_addr_t *addr, char *buf, size_t size)
{
    if (addr == nullptr || buf == nullptr) return -1;
    // Families other than IPv4 and IPv6 return -1 and leave buf untouched.
    if (addr->sa.sa_family == AF_INET)
        huro_inet_addr_str(AF_INET, &addr->in.sin_addr, buf, size);
    else if (addr->sa.sa_family == AF_INET6)
        huro_inet_addr_str(AF_INET6, &addr->in6.sin6_addr, buf, size);
    else
        return -1;
    return 0;
}

const char *netc_get_addr_info(const huro_sk_addr_t *addr)
{
    // An IPv4 address with port 8080 yields its masked text followed by :8080; an unsupported
    // family yields an empty string.
    char ip[kIpTextLen] = {0};
    if (netc_get_addr_str(addr, ip, sizeof(ip)) != 0) {
        s_addr_info[0] = '\0';
        return s_addr_info;
    }
    netc_desensitize_ip_str_to(ip, ip);
    snprintf(s_addr_info, sizeof(s_addr_info), "%s:%u", ip, (unsigned)netc_get_addr_port(addr));
    return s_addr_info;
}

int netc_get_addr_port(const huro_sk_addr_t *addr)
{
    if (addr == nullptr) return 0;
    // Ports are stored in network order; null or an unknown family gives 0.
    if (addr->sa.sa_family == AF_INET) return ntohs(addr->in.sin_port);
    if (addr->sa.sa_family == AF_INET6) return ntohs(addr->in6.sin6_port);
    return 0;
}

int netc_get_addr_len(int family)
{
    if (family == AF_INET) return (int)sizeof(struct sockaddr_in);
    if (family == AF_INET6) return (int)sizeof(struct sockaddr_in6);
    return 0;
}

// Only family, port and address are compared, so other IPv6 fields are ignored; the same pointer,
// two nulls included, counts as equal.
int netc_is_same_address(const huro_sk_addr_t *a, const huro_sk_addr_t *b)
{
    if (a == b) return 1;
    if (a == nullptr || b == nullptr || a->sa.sa_family != b->sa.sa_family) return 0;
    if (a->sa.sa_family == AF_INET)
        return a->in.sin_port == b->in.sin_port && a->in.sin_addr.s_addr == b->in.sin_addr.s_addr;
    if (a->sa.sa_family == AF_INET6)
        return a->in6.sin6_port == b->in6.sin6_port &&
               memcmp(&a->in6.sin6_addr, &b->in6.sin6_addr, sizeof(a->in6.sin6_addr)) == 0;
    return 0;
}

// Only IPv4 is built; ip and port are taken in host order and stored in network order, and the
// rest of addr is left as it was.
int netc_get_addr_by_ip_port(int family, const uint32_t *ip, uint16_t port, huro_sk_addr_t *addr)
{
    if (family != AF_INET || ip == nullptr || addr == nullptr) return -1;
    addr->in.sin_family = AF_INET;
    addr->in.sin_addr.s_addr = htonl(*ip);
    addr->in.sin_port = htons(port);
    return 0;
}

huro_sk_addrinfo_t *netc_udp_addrinfo_from_numeric(const char *name, uint16_t port)
{
    huro_sk_addr_t addr{};
    // Only literal addresses are accepted, without any lookup; the result is heap-allocated and
    // the caller frees it.
    if (name == nullptr || huro_ip_sk_addr_from_string(&addr, name, port) <= 0) return nullptr;
    auto *info = static_cast<huro_sk_addrinfo_t *>(huro_calloc(1, sizeof(huro_sk_addrinfo_t)));
    info->sk_af = addr.sa.sa_family;
    info->sk_type = 2;  // datagram
    info->sk_prot = 17;  // UDP
    info->sk_addr = addr;
    info->sk_addr_len = huro_sk_addr_len(&addr);
    return info;
}

int netc_get_sk_addr(int family, huro_fd_t sk, huro_sk_addr_t *addr)
{
    if (addr == nullptr) return -1;
    memset(addr, 0, sizeof(*addr));
    // The length passed matches the family, so only that address form is filled in.
    socklen_t len = (socklen_t)netc_get_addr_len(family);
    const int ret = huro_getsockname(sk, addr, &len);
    if (family == AF_INET) {
        addr->in.sin_family = AF_INET;
        addr->in.sin_addr.s_addr = 0;
        RTC_LOGD(LM_TRANS, "ip %u port %u\n", 0u, (unsigned)addr->in.sin_port);
        return 0;
    }
    return ret;
}

// A null or non-IPv6 address is sent with the IPv4 address length.
ssize_t netc_send_udp_data(huro_fd_t sk, const huro_sk_addr_t *addr, const void *data, size_t len)
{
    const socklen_t alen = (addr && addr->sa.sa_family == AF_INET6) ? 28 : 16;
    const ssize_t ret = huro_sendto(sk, data, len, 0, addr, alen);
    if (ret < 0) {
        const int err = errno;
        RTC_LOG0(RTC_LOG_ERROR, "%d/%d:%s\n", (int)ret, err, strerror(err));
        errno = err;
    }
    return ret;
}

ssize_t netc_send_tcp_data(huro_fd_t sk, const void *data, size_t len)
{
    // A short count is returned as is; only a negative result is logged.
    const ssize_t ret = huro_send(sk, data, len, 0);
    if (ret < 0) {
        const int err = errno;
        RTC_LOG0(RTC_LOG_ERROR, "%d/%d:%s\n", (int)ret, err, strerror(err));
        errno = err;
    }
    return ret;
}

ssize_t netc_ip_sk_sendto(const huro_ip_sk_t *sk, const huro_sk_addr_t *addr, const huro_psb_t *psb)
{
    if (psb == nullptr) return -1;
    // Only the first buffer of psb is sent.
    const ssize_t ret = huro_ip_sk_sendto(sk, huro_psb_data(psb), huro_psb_len(psb), 0, addr);
    if (ret < 0) {
        const int err = errno;
        RTC_LOG0(RTC_LOG_ERROR, "%d/%s\n", (int)ret, strerror(err));
        errno = err;
    }
    return ret;
}

}  // extern "C"

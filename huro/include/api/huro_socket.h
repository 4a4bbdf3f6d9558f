/* Sockets on message queues, dual-stack socket pairs, NAT64 and address helpers.
 *
 * A socket registered here is an I/O descriptor (huro_mpq_net.h) of one queue: its callbacks run on
 * that queue's thread, and huro_send, huro_sendto, huro_close and every _on_q form may be called from
 * any thread (they block until the owning queue has done the work, or run inline on it).
 *
 * NAT64: each queue may hold the /96 prefix under which IPv4 addresses are embedded in IPv6 ones; a
 * queue without one uses the well-known prefix 64:ff9b::/96. The prefix is read and written only on its
 * queue's thread, so a dual-stack send or connect translates with the prefix of the calling thread's
 * queue.
 *
 * Results: 0 (or a byte count), or -1 with errno, unless a function says otherwise. */
#ifndef HURO_SOCKET_H
#define HURO_SOCKET_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include "huro_mpq.h"
#include "huro_mpq_net.h"
#include "huro_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Any socket address, stored by value wherever the platform keeps one. */
typedef union huro_sk_addr {
    struct sockaddr sa;
    struct sockaddr_in in;
    struct sockaddr_in6 in6;
    struct sockaddr_un un;
    uint8_t __storage[128];
} huro_sk_addr_t;

/* One accepted connection. newsk is the accepted descriptor (not registered anywhere yet) or a
 * negative value. */
typedef struct huro_accept_data {
    huro_fd_t newsk;
    huro_sk_addr_t addr;
    socklen_t addrlen;
} huro_accept_data_t;

/* A pair of sockets acting as one dual-stack socket; -1 where that family has none. */
typedef struct huro_ip_sk {
    huro_fd_t v4;
    huro_fd_t v6;
} huro_ip_sk_t;

/* An IPv4 and an IPv6 address; a half whose family is 0 is absent. */
typedef struct huro_ip_addr {
    struct sockaddr_in v4;
    struct sockaddr_in6 v6;
} huro_ip_addr_t;

/* Side area of a datagram socket's read buffer: the source address, then its length (32-bit). */
#define HURO_DGRAM_SIDE_SIZE 136u
/* Side data of a queued huro_sendto: flags, the destination 8 bytes from the start, then its length. */
#define HURO_SENDTO_SIDE_SIZE 144u
/* Packet size of a listening socket: room for one huro_accept_data_t. */
#define HURO_LISTEN_PKT_SIZE 144u

/* One accepted connection; len is sizeof(huro_accept_data_t). The callback registers data->newsk
 * (typically with huro_mpq_add_stream_socket) or closes it. */
typedef void (*huro_sk_accepted_t)(huro_accept_data_t *data, size_t len, uintptr_t argc, uintptr_t *argv);
/* One datagram, valid only during the call; from is the source address (its socklen_t length follows
 * the 128 address bytes). */
typedef void (*huro_dgram_sk_data_t)(void *data, size_t len, uintptr_t argc, uintptr_t *argv, huro_sk_addr_t *from);

/* ---- System-call wrappers (the system call's own result) ---- */

huro_fd_t huro_socket(int domain, int type, int protocol);
int huro_bind(huro_fd_t sockfd, const huro_sk_addr_t *addr, socklen_t addrlen);
int huro_getsockname(huro_fd_t sockfd, huro_sk_addr_t *addr, socklen_t *addrlen);
int huro_getpeername(huro_fd_t sockfd, huro_sk_addr_t *addr, socklen_t *addrlen);
int huro_getsockopt(huro_fd_t sockfd, int level, int optname, void *optval, socklen_t *optlen);
int huro_setsockopt(huro_fd_t sockfd, int level, int optname, const void *optval, socklen_t optlen);

/* ---- Registration on a queue ----
 * The plain forms use the calling thread's queue (one is made for a thread without one); the _on_q
 * forms run the same work on queue qid. E2BIG above 64 words; EINVAL: no queue; EEXIST: fd is already
 * registered; the registration errors of huro_mpq_net.h. */

/* Registers fd as a connecting stream socket, then connects it to dest_addr. An immediate connect
 * reports event HURO_FD_EV_WRITABLE at once; otherwise completion comes later as that event, a refused
 * or failed connect as the negative socket error, and no answer within timeo ms (negative: no limit) as
 * -ETIMEDOUT; each failure closes fd. A connect that fails at once detaches fd again (fd stays open) and
 * returns -1 with connect's errno. */
int huro_mpq_connect(huro_fd_t fd, const huro_sk_addr_t *dest_addr, socklen_t addrlen, int timeo, size_t max_pkt_size,
                     huro_check_packet_t chk_pkt_f, huro_fd_data_t data_f, huro_fd_event_t event_f, uintptr_t argc,
                     ...);
int huro_mpq_connect_on_q(huro_mpq_t qid, huro_fd_t fd, const huro_sk_addr_t *dest_addr, socklen_t addrlen, int timeo,
                          size_t max_pkt_size, huro_check_packet_t chk_pkt_f, huro_fd_data_t data_f,
                          huro_fd_event_t event_f, uintptr_t argc, ...);

/* listen(2), then registers fd as a listening socket that delivers one huro_accept_data_t per accepted
 * connection. A failing listen returns its errno and registers nothing. */
int huro_mpq_listen(huro_fd_t fd, int backlog, huro_sk_accepted_t accepted_f, huro_fd_event_t event_f, uintptr_t argc,
                    ...);
int huro_mpq_listen_on_q(huro_mpq_t qid, huro_fd_t fd, int backlog, huro_sk_accepted_t accepted_f,
                         huro_fd_event_t event_f, uintptr_t argc, ...);

/* A datagram socket: every datagram is one packet with its source address. A datagram longer than
 * max_pkt_size is dropped (never delivered cut short) and counted (huro_dgram_truncated_count). */
int huro_mpq_add_dgram_socket(huro_fd_t fd, size_t max_pkt_size, huro_dgram_sk_data_t data_f, huro_fd_event_t event_f,
                              uintptr_t argc, ...);
int huro_mpq_add_dgram_socket_on_q(huro_mpq_t qid, huro_fd_t fd, size_t max_pkt_size, huro_dgram_sk_data_t data_f,
                                   huro_fd_event_t event_f, uintptr_t argc, ...);

/* A connected stream socket (for example an accepted one), framed by chk_pkt_f (NULL: every read is
 * one packet). */
int huro_mpq_add_stream_socket(huro_fd_t fd, size_t max_pkt_size, huro_check_packet_t chk_pkt_f, huro_fd_data_t data_f,
                               huro_fd_event_t event_f, uintptr_t argc, ...);
int huro_mpq_add_stream_socket_on_q(huro_mpq_t qid, huro_fd_t fd, size_t max_pkt_size, huro_check_packet_t chk_pkt_f,
                                    huro_fd_data_t data_f, huro_fd_event_t event_f, uintptr_t argc, ...);

/* Datagrams dropped since start because they were longer than their socket's max_pkt_size. */
uint64_t huro_dgram_truncated_count(void);

/* ---- Sending from any thread ----
 * Sent at once while the descriptor has no backlog and is connected; what the system does not take is
 * kept in the descriptor's backlog (128 KiB at most) and sent when it becomes writable, a queued
 * datagram to its own destination. Returns len (0 for an empty send). EMSGSIZE above 128 KiB; EAGAIN
 * (nothing queued) when the backlog has no room for all of it or the direct send finds the socket full;
 * EINVAL: not a registered descriptor, its queue is gone, or addrlen is larger than huro_sk_addr_t. */
ssize_t huro_send(huro_fd_t fd, const void *buf, size_t len, int flags);
ssize_t huro_sendto(huro_fd_t fd, const void *buf, size_t len, int flags, const huro_sk_addr_t *dest_addr,
                    socklen_t addrlen);

/* ---- Dual-stack pairs (huro_ip_sk_create, from the current default routes, is in huro_route.h) ---- */

void huro_ip_addr_init(huro_ip_addr_t *addr);
/* Binds each open half to the matching present half of addr: the number of binds that succeeded, or -1
 * when none did. */
int huro_ip_sk_bind(const huro_ip_sk_t *sk, const huro_ip_addr_t *addr);
/* Binds fd to the wildcard address of af (AF_INET or AF_INET6, else EINVAL) and port (host order). */
int huro_ip_sk_bind_port_only(huro_fd_t fd, int af, uint16_t port);
/* Zeroes sk_addr and sets family and port (host order in, network order stored); EINVAL for another af. */
int huro_ip_sk_addr_init_with_port(huro_sk_addr_t *sk_addr, int af, uint16_t port);
/* Chooses the socket and the (translated) destination: an IPv6 destination goes through v6, else
 * through v4 when it translates to IPv4; an IPv4 destination through v4, else through v6 translated to
 * IPv6 with the calling queue's prefix. EINVAL when no socket fits. Then huro_mpq_connect[_on_q] or
 * huro_sendto. */
int huro_mpq_ip_sk_connect(const huro_ip_sk_t *sk, const huro_sk_addr_t *dest_addr, int timeo, size_t max_pkt_size,
                           huro_check_packet_t chk_pkt_f, huro_fd_data_t data_f, huro_fd_event_t event_f,
                           uintptr_t argc, ...);
int huro_mpq_ip_sk_connect_on_q(huro_mpq_t qid, const huro_ip_sk_t *sk, const huro_sk_addr_t *dest_addr, int timeo,
                                size_t max_pkt_size, huro_check_packet_t chk_pkt_f, huro_fd_data_t data_f,
                                huro_fd_event_t event_f, uintptr_t argc, ...);
ssize_t huro_ip_sk_sendto(const huro_ip_sk_t *sk, const void *buf, size_t len, int flags,
                          const huro_sk_addr_t *dest_addr);
/* huro_close on each open half, which is then set to -1. */
void huro_ip_sk_close(huro_ip_sk_t *sk);

/* ---- Address helpers ---- */

/* Text of a raw IPv4 or IPv6 address; another family gives "<Unknown af %d>". Returns buf. */
const char *huro_inet_addr_str(int af, const void *addr, char *buf, size_t buf_len);
const char *huro_ip_sk_addr_str(const huro_sk_addr_t *addr, char *buf, size_t buf_len);
/* Host-order port of an IPv4 or IPv6 socket address, 0 for other families. */
uint16_t huro_ip_sk_addr_port(const huro_sk_addr_t *addr);
/* 1 when the families are equal and both are AF_UNSPEC, or the IPv4 or IPv6 addresses are equal (ports
 * ignored); other families are never equal. */
int huro_sk_addr_ip_equal(const huro_sk_addr_t *addr1, const huro_sk_addr_t *addr2);
/* 110 for AF_UNIX, 16 for AF_INET, 28 for AF_INET6, 0 otherwise. */
socklen_t huro_sk_addr_len(const huro_sk_addr_t *addr);
/* An IPv6 literal when str has a colon, else an IPv4 literal: 16 or 4 bytes written, 0 when it does not
 * parse. */
int huro_inet_addr_from_string(void *addr, const char *str);
/* The same into a socket address with family and port (host order): 28 or 16, 0 when it does not parse. */
int huro_ip_sk_addr_from_string(huro_sk_addr_t *sk_addr, const char *str, uint16_t port);

/* ---- NAT64 ---- */

/* Sets queue qid's prefix to the first 96 bits of a6, or removes it when a6 is NULL. An IPv4-mapped
 * (::ffff:0:0/96) or well-known NAT64 (64:ff9b::/96) address leaves the prefix as it was. EINVAL: no
 * such queue. */
int huro_mpq_set_ipv6_prefix_on_q(huro_mpq_t qid, const struct in6_addr *a6);
/* The calling queue's 12-byte prefix, NULL when it has none or the thread has no queue. */
const uint8_t *huro_mpq_get_ipv6_prefix(void);
/* IPv4 to IPv6 under the calling queue's prefix (or 64:ff9b::/96): always 0. */
int huro_ipv6_sk_addr_from_ipv4(huro_sk_addr_t *sk_addr_v6, const huro_sk_addr_t *sk_addr_v4);
/* IPv6 to IPv4 when the address lies under the calling queue's prefix, ::ffff:0:0/96 or 64:ff9b::/96
 * (an IPv4 input is copied): 0, else -1 with EINVAL. */
int huro_ipv6_sk_addr_to_ipv4(huro_sk_addr_t *sk_addr_v4, const huro_sk_addr_t *sk_addr_v6);
int ipv6_sk_addr_from_ipv4(huro_sk_addr_t *sk_addr_v6, const huro_sk_addr_t *sk_addr_v4);
int ipv6_sk_addr_to_ipv4(huro_sk_addr_t *sk_addr_v4, const huro_sk_addr_t *sk_addr_v6);
int huro_ipv6_addr_v4_mapped(const struct in6_addr *a6);
int huro_ipv6_addr_nat64(const struct in6_addr *a6);
/* Under the calling queue's prefix, or IPv4-mapped, or well-known NAT64. */
int huro_ipv6_addr_v4_compatible(const struct in6_addr *a6);

/* Classification of an IPv6 address: (scope << 16) | type bits. */
#define HURO_IPV6_ADDR_UNICAST 0x0001
#define HURO_IPV6_ADDR_MULTICAST 0x0002
#define HURO_IPV6_ADDR_LOOPBACK 0x0010
#define HURO_IPV6_ADDR_LINKLOCAL 0x0020
#define HURO_IPV6_ADDR_SITELOCAL 0x0040
#define HURO_IPV6_ADDR_COMPATV4 0x0080
#define HURO_IPV6_ADDR_MAPPED 0x1000
#define HURO_IPV6_SCOPE_NODELOCAL 0x1
#define HURO_IPV6_SCOPE_LINKLOCAL 0x2
#define HURO_IPV6_SCOPE_SITELOCAL 0x5
#define HURO_IPV6_SCOPE_GLOBAL 0xe
int __ipv6_addr_type(const struct in6_addr *a6);

#ifdef __cplusplus
}
#endif

#endif

/* Frames toward the servers and the small address helpers that the socket clients and the server
 * lists share. Everything here runs on the service thread; the texts returned from static buffers
 * are valid until the next call of the same function.
 *
 * Frame (little-endian, no gaps): u16 length of the whole frame (these two bytes included), u16
 * server type, u16 URI, then the marshalled record. A frame is 6..65535 bytes long; on UDP one
 * datagram carries one frame, on TCP the length field separates them. */
#ifndef NET_COMMON_H
#define NET_COMMON_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "huro_dns.h"
#include "huro_marshalling.h"
#include "huro_psb.h"
#include "huro_socket.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QUON_FRAME_HEADER_LEN 6u
#define QUON_FRAME_MAX_LEN 65535u

/* Bytes 2..5 of a frame, encoded with i16_i16_pair_t_type (server type first). */
typedef struct quon_header {
    uint16_t server_type;
    uint16_t uri;
} quon_header;

/* One kind of message as a record. */
typedef struct quon_data_desc {
    uint16_t server_type;
    uint16_t uri;
    const huro_type_info_t *type;
    const char *type_name;
} quon_data_desc_t;

/* Writes one frame for `req` into the empty buffer `psb` and returns its length, or -1 (errno
 * EMSGSIZE when the frame does not fit the attached buffer). */
ssize_t netc_marshal_typed_data(huro_psb_t *psb, uint16_t server_type, uint16_t uri, const huro_type_info_t *type,
                                const char *type_name, const void *req);

/* Why netc_check_frame refused a frame. */
#define NETC_FRAME_TOO_SHORT (-1)  /* fewer bytes than a frame header */
#define NETC_FRAME_BAD_LENGTH (-2) /* the length field differs from the bytes received */

/* The one check of a received frame, for every owner: at least 6 bytes and a length field equal to
 * the bytes received. On success fills `header` (when not NULL) and returns 0; otherwise one of the
 * reasons above. */
int netc_check_frame(const uint8_t *data, size_t len, quon_header *header);

/* The resolver every server name goes through; NULL at load, set by the service start-up. */
extern huro_resolve_host_async netc_resolve_host_async;

/* ---- Addresses (IPv4 = AF_INET, IPv6 = AF_INET6; other families give -1, 0 or "") ---- */

/* Numeric text of the IP address into buf: 0, or -1 for another family. */
int netc_get_addr_str(const huro_sk_addr_t *addr, char *buf, size_t size);
/* "ip:port" with the masked IP, in a static 56-byte buffer; "" for NULL or another family. This is
 * the way an address reaches a log line. */
const char *netc_get_addr_info(const huro_sk_addr_t *addr);
int netc_get_addr_port(const huro_sk_addr_t *addr);
/* 16 for IPv4, 28 for IPv6, else 0. */
int netc_get_addr_len(int family);
/* Same family and same port and address (IPv6: flow information and scope not compared). */
int netc_is_same_address(const huro_sk_addr_t *a, const huro_sk_addr_t *b);
/* IPv4 only: family, address from the host-order value at ip, port; the rest of addr untouched. */
int netc_get_addr_by_ip_port(int family, const uint32_t *ip, uint16_t port, huro_sk_addr_t *addr);
/* A server named by a numeric address: a one-entry UDP address list (platform-allocated, the caller frees it),
 * or NULL when the name is not a numeric IPv4/IPv6 address. */
huro_sk_addrinfo_t *netc_udp_addrinfo_from_numeric(const char *name, uint16_t port);
/* The socket's local address; for IPv4 only the port is kept (the address reads all-zero). */
int netc_get_sk_addr(int family, huro_fd_t sk, huro_sk_addr_t *addr);

/* ---- Sending (logged on failure, platform result passed through) ---- */
ssize_t netc_send_udp_data(huro_fd_t sk, const huro_sk_addr_t *addr, const void *data, size_t len);
ssize_t netc_send_tcp_data(huro_fd_t sk, const void *data, size_t len);
ssize_t netc_ip_sk_sendto(const huro_ip_sk_t *sk, const huro_sk_addr_t *addr, const huro_psb_t *psb);

/* Masked form of an IP text for log lines (only while the log's desensitising is on), into `out`
 * (which may be `ip_str`); nothing for NULL. */
void netc_desensitize_ip_str_to(const char *ip_str, char *out);
/* The same in a static 46-byte buffer; `ip_str` itself when masking is off or there are not two
 * different separators; NULL for NULL while masking is on. */
const char *netc_desensitize_ip_str(const char *ip_str);

#ifdef __cplusplus
}
#endif

#endif

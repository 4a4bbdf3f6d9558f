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

#include "huro_marshalling.h"
#include "huro_psb.h"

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

/* Checks a received frame: at least 6 bytes and a length field equal to the bytes received. On
 * success fills `header` (when not NULL) and returns 0; -1 otherwise. */
int netc_check_frame(const uint8_t *data, size_t len, quon_header *header);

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

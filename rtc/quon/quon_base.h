/* Types shared by the server protocols' packet records. */
#ifndef RTC_QUON_QUON_BASE_H
#define RTC_QUON_QUON_BASE_H

#include <stddef.h>
#include <stdint.h>

#include "huro_marshalling.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Channel id, user id and 16-bit sequence number as the protocols carry them. */
typedef uint32_t cid_t;
typedef uint32_t user_id_t;
typedef uint16_t seq_t;

typedef huro_dynamic_bytes_t quon_bytes_t;
typedef huro_dynamic_string_t quon_string_t;
typedef huro_dynamic_array_t quon_vector_t;

/* The service's network type (its field `network_type`). */
typedef enum {
    NETWORK_TYPE_UNKNOWN = -1,
    NETWORK_TYPE_DISCONNECTED = 0,
    NETWORK_TYPE_LAN = 1,
    NETWORK_TYPE_WIFI = 2,
    NETWORK_TYPE_MOBILE_2G = 3,
    NETWORK_TYPE_MOBILE_3G = 4,
    NETWORK_TYPE_MOBILE_4G = 5,
} network_type_t;

struct rtc_service;

/* Where the service keeps its network type; the service core installs it at start-up. Without it
 * every service reads as NETWORK_TYPE_UNKNOWN and stores nothing. */
extern int32_t *(*quon_service_network_type_slot)(struct rtc_service *service);

network_type_t quon_get_network_type(struct rtc_service *service);
void quon_set_network_type(struct rtc_service *service, network_type_t type);
const char *quon_network_type_2_str(struct rtc_service *service);

/* Both NULL: 0; only str NULL: 1; quon_str or its values NULL: -1; else strncmp over `count`
 * characters (a longer C text with the same start compares equal). */
int quon_strcmp_impl(const quon_string_t *quon_str, const char *str);
/* `size` zeroed bytes owned by `bytes` (count 0); -1 for NULL or size 0. */
int quon_bytes_alloc_impl(quon_bytes_t *bytes, uint16_t size);
/* Lower-case hex text in a static 100-byte buffer: 49 bytes in full, from 50 bytes on the first 48
 * followed by "..."; the empty text for NULL. */
const char *quon_bytes_to_hex_str_impl(const quon_bytes_t *bytes);
/* The same into the caller's buffer of `len` bytes ("..." at 96..98 from 100 bytes on). */
void quon_bytes_to_hex_str_r_impl(const quon_bytes_t *bytes, char *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif

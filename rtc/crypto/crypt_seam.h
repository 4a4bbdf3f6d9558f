/* What the packet encryption needs from units that are built later: the byte-string record of the
 * packet layer, the media packet record, and the channel and service fields it reads. The channel
 * installs its accessors once; until it exists, tests and tools install their own. */
#ifndef RTC_CRYPTO_CRYPT_SEAM_H
#define RTC_CRYPTO_CRYPT_SEAM_H

#include <stdint.h>

#include "huro_marshalling.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Repeating these identical typedefs where the frame helpers declare them is allowed in C and C++. */
typedef huro_dynamic_array_t quon_bytes_t;
typedef huro_dynamic_array_t quon_string_t;

#ifndef RTC_PACKET_DEFINED
#define RTC_PACKET_DEFINED
typedef enum rtc_packet_type_t {
    RTC_PACKET_TYPE_AUDIO = 1,
    RTC_PACKET_TYPE_VIDEO = 2,
    RTC_PACKET_TYPE_ZYN = 3,
} rtc_packet_type_t;

typedef struct rtc_packet_t {
    rtc_packet_type_t type;
    uint32_t uid; /* the sender's user id */
    uint16_t seq;
    uint64_t sent_ts;
    uint64_t recv_ts;
    quon_bytes_t payload; /* owns its storage; replaced by the result */
} rtc_packet_t;
#endif

typedef struct rtc_channel rtc_channel_t;
struct rtc_crypt_mgr;
struct rtc_crypt_obj;

typedef struct crypt_channel_ops {
    const char *(*app_id)(void); /* the service's app id */
    const char *(*channel_name)(const rtc_channel_t *ch);
    const char *(*name_id)(const rtc_channel_t *ch); /* "ch:%u" tag of log lines */
    void (*time_offset)(const rtc_channel_t *ch, uint64_t *server_ts, uint64_t *local_ts);
    struct rtc_crypt_mgr **(*crypt_mgr)(rtc_channel_t *ch);
    struct rtc_crypt_obj **(*crypt_obj)(rtc_channel_t *ch);
} crypt_channel_ops_t;

/* NULL removes them; the crypt units then treat every channel as absent. */
void crypt_set_channel_ops(const crypt_channel_ops_t *ops);
const crypt_channel_ops_t *crypt_channel_ops(void);

#ifdef __cplusplus
}
#endif

#endif

/* What the packet encryption needs from units that are built later: the byte-string record of the
 * packet layer, the media packet record, and the channel and service fields it reads. The channel
 * installs its accessors once; until it exists, tests and tools install their own. */
#ifndef RTC_CRYPTO_CRYPT_SEAM_H
#define RTC_CRYPTO_CRYPT_SEAM_H

#include <stdint.h>

#include "quon/quon_base.h"
#include "rtp_packet.h"

#ifdef __cplusplus
extern "C" {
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

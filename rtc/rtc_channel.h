/* A channel: one connection of the application to one named channel. This unit holds the record, its
 * allocation from the service's free list with the connection id, and its clean-up; the join state
 * machine adds its fields and steps to the same record. Service thread only. */
#ifndef RTC_CHANNEL_H
#define RTC_CHANNEL_H

#include <stdbool.h>
#include <stdint.h>

#include "huro_list.h"
#include "huro_types.h"
#include "quon/quon_base.h"
#include "rtc_service.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    cst_init = 0,
    cst_call = 1,
    cst_w_zelk_ccga_res = 2,
    cst_w_drem_login_res = 3,
    cst_joined = 4,
} cst_t;

/* Channel flag bits. */
#define CHANNEL_FLAG_LOCAL_AUDIO_MUTED 0x1u
#define CHANNEL_FLAG_LOCAL_VIDEO_MUTED 0x2u
#define CHANNEL_FLAG_REMOTE_AUDIO_UNSUBSCRIBED 0x4u
#define CHANNEL_FLAG_REMOTE_VIDEO_UNSUBSCRIBED 0x8u
#define CHANNEL_FLAG_TOKEN_RENEWING 0x10u

#define CHANNEL_NAME_MAX 64
#define CHANNEL_NAME_ID_LEN 50
/* How long a channel may stay unjoined before on_connection_lost. */
#define CHANNEL_CONNECT_TIMEOUT_MS 10000

struct rtc_channel {
    struct list_head node;  /* in the service's channels or free_channels */
    struct list_head node2; /* in the service's channels_need_to_join; self-linked when not pending */
    connection_id_t conn_id;
    huro_ts_t con_timeout_at;
    huro_ts_t create_ts;
    char *name;
    int name_len;
    char name_id[CHANNEL_NAME_ID_LEN];
    cid_t cid;
    user_id_t uid;
    char *uname;
    cst_t state;
    uint32_t flags;
    rtc_service_t *service;
    quon_bytes_t token;
    quon_bytes_t renewing_token;
    uint32_t trying_counter;
    huro_timer_t timer;
    uint32_t timer_interval;
};

/* "INIT", "CALL", "WAIT_CCGA_RES", "WAIT_LOGIN_RES", "JOINED", or "ST.%d" for another value. */
const char *channel_state_name(const rtc_channel_t *ch);

/* A record from free_channels (or a new one), zeroed, with the next free connection id and its tag,
 * appended to the service's channels. */
rtc_channel_t *service_create_channel(rtc_service_t *service);
/* Releases what the channel holds and puts it back to INIT; the connection id stays. NULL is ignored. */
void channel_cleanup(rtc_channel_t *ch);
/* channel_cleanup, then the record goes to free_channels (at most 32 kept) or is freed. The caller has
 * unlinked it from channels. */
void service_delete_channel(rtc_service_t *service, rtc_channel_t *ch);
/* Frees every record of free_channels (shut-down). */
void service_free_recycled_channels(rtc_service_t *service);

#ifdef __cplusplus
}
#endif

#endif

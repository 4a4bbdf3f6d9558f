/* Remote users of a channel: lookup and creation, mute state, the per-user 20 ms entry and the
 * statistics that the channel's reports collect. All of it runs on the service thread. */
#ifndef RTC_USER_H
#define RTC_USER_H

#include <stdbool.h>
#include <stdint.h>

#include "huro_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtc_channel;
typedef struct rtc_channel rtc_channel_t;
struct rtc_user;
typedef struct rtc_user rtc_user_t;
/* One remote user's statistics record (6-second and 2-second figures). */
typedef struct rtc_user_stat rtc_user_stat_t;
struct user_audio_stream;
struct rtc_list;

/* Kinds of mute change. */
typedef enum {
    MUTE_OP_LOCAL_SUBSCRIBE_CHANGE = 0, /* the local application changed its subscription */
    MUTE_OP_REMOTE_PUBLISH_CHANGE = 1,  /* the peer announced a mute */
} mute_op_type;

/* NULL for uid 0, outside JOINED, for the local user, and for a user that went offline less than
 * 2000 ms ago (5000 ms for a local-side user); otherwise the online user, an offline one brought
 * back, or a new one (raising on_user_joined and the peer-online report). */
rtc_user_t *channel_get_rtc_user(rtc_channel_t *ch, uint32_t uid);
/* Online list first, then offline; NULL when absent. */
rtc_user_t *channel_find_rtc_user(rtc_channel_t *ch, uint32_t uid);
/* A zeroed record from the service's pool, not linked into any list; NULL for uid 0. */
rtc_user_t *rtc_user_create(rtc_channel_t *ch, uint32_t uid);
/* The caller unlinks the user first. */
void rtc_user_destroy(rtc_user_t *user);

void rtc_user_set_audio_mute_state(rtc_user_t *user, bool muted, mute_op_type op);
void rtc_user_set_video_mute_state(rtc_user_t *user, bool muted, mute_op_type op);
/* Bit 0x1 of the user's subscribed streams; false for NULL. */
bool rtc_user_is_subscribe_audio(const rtc_user_t *user);

/* Decodes (or forwards encoded) the audio frames that are now in sequence. */
void rtc_user_check_audio_stream_queued_packets(rtc_channel_t *ch, rtc_user_t *user, huro_ts_t now);

void rtc_user_statistic(rtc_user_t *user, rtc_user_stat_t *stat, huro_ts_t now);
void rtc_audio_freeze_statistic(rtc_user_t *user, struct user_audio_stream *stream, rtc_user_stat_t *stat);
void rtc_audio_downlink_process_time_statistic(rtc_user_t *user, struct user_audio_stream *stream,
                                               rtc_user_stat_t *stat);
/* `streams` is the user's list of video receive streams. */
void rtc_video_downlink_process_time_statistic(rtc_user_t *user, struct rtc_list *streams, rtc_user_stat_t *stat);
void rtc_end2end_statistic(rtc_user_t *user, struct rtc_list *streams, rtc_user_stat_t *stat);

/* The per-user 20 ms entry of the channel timer list; argv[0] is the channel, argv[1] the user. */
void __rtc_user_on_timer(huro_timer_t id, const huro_ts_t *now_p, uintptr_t argc, uintptr_t *argv);

#ifdef __cplusplus
}
#endif

#endif

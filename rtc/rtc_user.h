/* Remote users of a channel: lookup and creation, mute state, the per-user 20 ms entry and the
 * statistics that the channel's reports collect. All of it runs on the service thread. */
#ifndef RTC_USER_H
#define RTC_USER_H

#include <stdbool.h>
#include <stdint.h>

#include "audio/audio_stream.h"
#include "huro_list.h"
#include "huro_types.h"
#include "quon/drem_prot.h"
#include "rtc_list.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtc_channel;
typedef struct rtc_channel rtc_channel_t;
/* One remote user's statistics record (6-second and 2-second figures). */
typedef struct rtc_user_stat rtc_user_stat_t;
struct rdt_session;

/* user_flags bits */
#define RTC_USER_FLAG_OFFLINE 0x01u
#define RTC_USER_FLAG_AUDIO_MUTED 0x02u /* the peer publishes no audio */
#define RTC_USER_FLAG_VIDEO_MUTED 0x04u /* the peer publishes no video */
#define RTC_USER_FLAG_VIDEO_ENABLED 0x08u
#define RTC_USER_FLAG_AUDIENCE 0x10u

/* subscribed_streams bits (MEDIA_STREAM_TYPE) */
#define MEDIA_STREAM_TYPE_AUDIO 0x1u
#define MEDIA_STREAM_TYPE_VIDEO_LOW 0x2u
#define MEDIA_STREAM_TYPE_VIDEO_HIGH 0x4u
#define MEDIA_STREAM_TYPE_VIDEO 0x6u

/* Offline reasons of on_user_offline. */
#define USER_OFFLINE_QUIT 0
#define USER_OFFLINE_DROPPED 1
#define USER_OFFLINE_BECOME_AUDIENCE 2

/* Silence after which an online user is taken offline, and an offline one destroyed. */
#define RTC_USER_OFFLINE_SILENCE_MS 20000u
#define RTC_USER_DESTROY_SILENCE_MS 900000u
/* A packet this soon after the last one of an offline user is late and does not revive it. */
#define RTC_USER_LATE_GAP_MS 2000u
#define RTC_USER_LATE_GAP_LOCAL_MS 5000u
#define RTC_USER_ACTIVITY_CHECK_MS 1000u
#define RTC_USER_OFFLINE_TIMER_MS 30000u
/* Released records the service keeps for reuse. */
#define RTC_USER_POOL_MAX 128u
/* Records one channel keeps, online and offline together. A channel of a small device has a few dozen peers;
 * the bound keeps a relay that sends ever new uids from taking all memory. At the bound an offline record
 * silent for longer than the late gap makes room; without one, packets of new uids are dropped and counted. */
#define RTC_USER_MAX_PER_CHANNEL 1024u

/* One remote peer of one channel. It lives in exactly one of the channel's rtc_users (online) or
 * rtc_users_offline lists, or in the service's free_rtc_users pool. */
typedef struct rtc_user {
    struct list_head node;
    rtc_channel_t *ch;
    user_id_t uid;
    bool is_local; /* the uid belongs to another connection of this process */
    uint32_t n_recent_trivial_err;
    uint16_t drem_delay; /* ms between the drem server and the peer, from the latest pong */
    uint32_t user_flags;
    uint32_t subscribed_streams;
    uint32_t timer; /* the channel timer-list entry; CHANNEL_TIMER_ID_INVALID after destruction */
    huro_ts_t last_active_at;
    huro_ts_t next_activity_check_shoud_at;
    uint32_t video_width, video_height;
    uint32_t frame_rate;
    user_audio_stream audio_stream;
    rtc_list_t video_streams_q; /* user_video_stream */
    /* The reliable-data session with this peer; none until reliable data is built (created when the user
     * comes online, ended when it goes offline or is destroyed). */
    struct rdt_session *rdt_session;
    uint32_t mixed_audio_total_size; /* write position in the channel's mix buffer; 0xFFFFFFFF after a reset */
    /* Video retransmissions sent to this peer in the second that began at rexfer_answer_window_at. */
    huro_ts_t rexfer_answer_window_at;
    uint32_t n_rexfer_answers_window;
    huro_ts_t next_unsubscribed_sync_at; /* earliest subscription sync for this user's unsubscribed media */
    huro_ts_t audio_answers_window_at;   /* start of the second audio_answers_in_window counts */
    uint32_t audio_answers_in_window;    /* frames of our audio answered to this peer within that second */
    /* Subscription bits the application chose for this peer before the join set the channel's default; the join
     * keeps them and gives the other bits the new default (channel_apply_chosen_subscriptions). */
    uint32_t chosen_streams;
} rtc_user_t;

/* Kinds of mute change. */
typedef enum {
    MUTE_OP_LOCAL_SUBSCRIBE_CHANGE = 0, /* the local application changed its subscription */
    MUTE_OP_REMOTE_PUBLISH_CHANGE = 1,  /* the peer announced a mute */
} mute_op_type;

/* NULL for uid 0, outside JOINED, for the local user, for a user that went offline less than
 * 2000 ms ago (5000 ms for a local-side user) and for a new uid while the channel holds
 * RTC_USER_MAX_PER_CHANNEL records (counted in n_users_refused); otherwise the online user, an offline
 * one brought back, or a new one (raising on_user_joined and the peer-online report). */
rtc_user_t *channel_get_rtc_user(rtc_channel_t *ch, uint32_t uid);
/* Online list first, then offline; NULL when absent. */
rtc_user_t *channel_find_rtc_user(rtc_channel_t *ch, uint32_t uid);
rtc_user_t *channel_find_online_rtc_user(rtc_channel_t *ch, uint32_t uid);
/* Takes an online user offline (reason 0 quit, 1 dropped, 2 became audience). */
void channel_offline_rtc_user(rtc_channel_t *ch, rtc_user_t *user, int reason, huro_ts_t now);
/* Destroys every online, then every offline user (channel clean-up). */
void channel_destroy_all_users(rtc_channel_t *ch);
/* Frees the records of the service's pool (shut-down). */
void service_free_recycled_users(struct rtc_service *service);
/* Smallest mixed_audio_total_size among the online users ignoring 0xFFFFFFFF (0 when one has 0, then
 * *zero_uid names it, unless skip_zero); 0xFFFFFFFF when there is none. */
uint32_t channel_users_min_mixed_size(rtc_channel_t *ch, bool skip_zero, uint32_t *zero_uid);
/* The pong's delay of a known remote user; false when there is no such user. */
bool channel_user_set_drem_delay(rtc_channel_t *ch, user_id_t uid, uint16_t delay_ms);
/* A zeroed record from the service's pool, not linked into any list; NULL for uid 0. */
rtc_user_t *rtc_user_create(rtc_channel_t *ch, uint32_t uid);
/* The caller unlinks the user first. */
void rtc_user_destroy(rtc_user_t *user);

void rtc_user_set_audio_mute_state(rtc_user_t *user, bool muted, mute_op_type op);
void rtc_user_set_video_mute_state(rtc_user_t *user, bool muted, mute_op_type op);
void rtc_user_set_video_enable(rtc_user_t *user, bool enable);
void rtc_user_set_role(rtc_user_t *user, bool audience);
/* Applies a peer's state word; NULL arguments do nothing. */
void rtc_user_update_peer_state(rtc_user_t *user, const PPeerState_B *state);
/* Stores the peer's uplink costs (version 1000 only). */
void rtc_user_update_peer_publish_stat(rtc_user_t *user, const PMediaPublishStat *stat);
/* Bit 0x1 of the user's subscribed streams; false for NULL. */
bool rtc_user_is_subscribe_audio(const rtc_user_t *user);
/* Bit 0x2 or 0x4; false for NULL. */
bool rtc_user_is_subscribe_video(const rtc_user_t *user);

/* Least time between two subscription syncs sent for one user's unsubscribed media. */
#define RTC_USER_UNSUBSCRIBED_SYNC_MS 500u
/* Sends the subscription state again for media of `user` that arrived unsubscribed, at most once per user
 * every RTC_USER_UNSUBSCRIBED_SYNC_MS (a peer that keeps sending would otherwise cause one sync per packet).
 * True when it was sent now. */
bool rtc_user_sync_unsubscribed(rtc_channel_t *ch, rtc_user_t *user, huro_ts_t now);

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

/* The channel's statistics: the drem round trip and packet counts carried by ping and pong, the snapshot
 * (channel_stat_t, the channel's `stat`) that the 6-second and 2-second counter reports read, the 1-second
 * update of the joined tick (send-rate averages, overuse, FEC room, automatic FEC ratio), and the channel's
 * side of the congestion controller: bandwidth limits, target updates and FEC ratio resets.
 * Service thread only.
 *
 * Snapshot lifetime: the report resets the user list (channel_statistic_fini, then channel_statistic_init)
 * before it fills the snapshot with channel_statistic or channel_statistic_2s and reads it. The smoothed
 * 1-second averages (`*_avg`, `media_pkg_num`, `fec_pkg_num`) live in the same record and carry over
 * from one update to the next, so a report must not zero the record as a whole. */
#ifndef RTC_CHANNEL_STAT_H
#define RTC_CHANNEL_STAT_H

#include <stdint.h>

#include "huro_types.h"
#include "paced_sender.h"
#include "quon/drem_prot.h"
#include "rtc_list.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtc_channel;

/* The snapshot describes at most this many local video streams (high, low). */
#define CHANNEL_STAT_VIDEO_STREAMS 2

/* Keys of the ping's and pong's packet-count pairs. */
#define DREM_PING_VIDEO_KEY_TX 2
#define DREM_PING_VIDEO_KEY_TX_AGAIN 3 /* the server reads the same count under both keys */
#define DREM_PING_AUDIO_KEY_RX 8
#define DREM_PING_AUDIO_KEY_TX 9
#define DREM_PONG_AUDIO_KEY_UPLINK_TX 0
#define DREM_PONG_AUDIO_KEY_UPLINK_RX 1
#define DREM_PONG_VIDEO_KEY_UPLINK_TX 3
#define DREM_PONG_VIDEO_KEY_UPLINK_RX 5
#define DREM_PONG_VIDEO_KEY_DOWNLINK_TX 7

/* One local send stream. The 6-second fields are kbit/s over the period (bytes x 8 / 6000); the `_avg`
 * fields are per-second kbit/s smoothed as (7 x avg + new) / 8. */
typedef struct local_stream_stat {
    uint16_t kbps, kbps_origin, kbps_origin_med, kbps_origin_fec, kbps_retran; /* 6-second */
    int32_t kbps_avg, kbps_origin_avg, kbps_origin_med_avg, kbps_origin_fec_avg, kbps_med_avg,
        kbps_retran_avg; /* 1-second, smoothed */
    uint16_t n_retrans_sent, n_retrans_req_received, n_overlapped_frames;
    uint16_t n_send_frames_rate;        /* frames per second over the period */
    uint8_t fec_ratio;                  /* actual FEC ratio in force */
    uint8_t media_pkg_num, fec_pkg_num; /* per-second packet counts, smoothed */
    uint16_t width, height;
    uint8_t codec, id;
} local_stream_stat_t;

typedef struct local_video_stat {
    uint16_t n_key_sent, n_key_req_sent, n_key_req_recv;
    local_stream_stat_t base;
} local_video_stat_t;

typedef struct channel_stat {
    rtc_list_t users; /* rtc_user_stat_t (rtc_user_stat.h), one per online remote user, in list order */
    local_stream_stat_t local_audio;
    local_video_stat_t local_video[CHANNEL_STAT_VIDEO_STREAMS]; /* n_video_streams filled, list order */
    paced_sender_stats_t ps_stat;                               /* 2-second */
    uint32_t video_uplink_cost_ms;                              /* 2-second */
    uint32_t audio_uplink_cost_ms;
    int8_t video_uplink_lost, audio_uplink_lost; /* percent, from the server's counts */
    uint32_t n_trivial_err;
    uint16_t n_sent_pkt_bytes_max_recent;
    uint16_t ms_drem_rtt;
    uint16_t send_rtt;         /* the congestion controller's round trip, ms */
    uint8_t percent_send_loss; /* the congestion controller's loss, percent */
    uint8_t n_video_streams;
} channel_stat_t;

/* Stream types of the usage entries. */
#define CHANNEL_USAGE_TYPE_AUDIO 1
#define CHANNEL_USAGE_TYPE_VIDEO 2
#define CHANNEL_USAGE_TYPE_DATA_STREAM 4

/* One usage entry: a stream type and its byte counts toward the drem server. */
typedef struct stream_type_stat_pair {
    uint32_t type;
    uint32_t details[4]; /* tx bytes, tx first-transmission bytes, rx bytes, rx first-transmission bytes */
} stream_type_stat_pair_t;

/* ---- Ping and pong ---- */
/* Appends the channel's packet counts to an outgoing ping. */
void channel_set_drem_stat(struct rtc_channel *ch, PPing1_v7 *ping);
/* Takes the server's counts of our packets from a pong. */
void channel_update_drem_stat(struct rtc_channel *ch, const PPong1_v7 *pong);

/* ---- Snapshots ---- */
/* Empties the user list (the record's other fields stay). */
void channel_statistic_init(channel_stat_t *stat);
/* Frees every user entry; the list is left empty. */
void channel_statistic_fini(channel_stat_t *stat);
/* The 6-second snapshot: reads and resets the send streams' period counters, appends one entry per online
 * user (an entry that cannot be allocated is skipped). */
void channel_statistic(struct rtc_channel *ch, channel_stat_t *stat, const huro_ts_t *now_p);
/* The 2-second figures: paced-sender figures into the channel's own snapshot, then channel_statistic_remote_2s
 * into `stat`. */
void channel_statistic_2s(struct rtc_channel *ch, channel_stat_t *stat);
void channel_statistic_remote_2s(struct rtc_channel *ch, channel_stat_t *stat);
/* The 1-second update of the joined tick; sets next_statistic_update_at a second later. */
void channel_statistic_update(struct rtc_channel *ch, channel_stat_t *stat, const huro_ts_t *now_p);
/* Kept for its callers' shape: does nothing. */
void channel_statistic_update_reset(void);

/* The FEC room in percent of the target left by the media rate: a multiple of 10 from 0 to 50, halves rounded
 * up. 0 when the media rate is not below the target. */
uint32_t channel_stat_fec_room(uint32_t target_bps, uint64_t media_bps);
/* How far the send rate exceeds the target, percent; 0 at or below it or without a target. */
uint32_t channel_stat_overuse(uint32_t target_bps, uint64_t send_bps);
/* Uplink loss percent from the server's counts of one period: 0 below 90 packets sent or when more were received
 * than sent. */
int8_t channel_stat_uplink_lost(uint32_t tx, uint32_t rx);

/* Appends one stream_type_stat_pair_t to `details` for each of audio, video and data stream that sent or received
 * anything; the counters stay as they are. */
void channel_read_and_reset_usage(struct rtc_channel *ch, quon_vector_t *details);

/* ---- Congestion controller ---- */
/* A new target from the controller: stores it and its media share, raises on_target_bitrate_changed. */
void channel_update_target_bw(struct rtc_channel *ch, uint32_t target_bps, uint8_t fec_ratio);
/* fec_ratio_update on local video stream `stream_id`'s ratio; ids past the two streams are ignored. */
void channel_update_video_fec_ratio(struct rtc_channel *ch, uint8_t stream_id, uint8_t ratio);

#ifdef VELMO_TESTING
/* Appends a local video stream with `stream_id` to the channel's list even when the send path would refuse it
 * (ids from 2 on), so a test can check that the snapshots never describe more than two. NULL on failure. */
struct user_video_stream *channel_stat_test_force_local_video_stream(struct rtc_channel *ch, uint8_t stream_id);
#endif

#ifdef __cplusplus
}
#endif

#endif

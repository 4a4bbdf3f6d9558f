/* One remote user's statistics record, as the channel's 6-second and 2-second snapshots collect it
 * (rtc_channel_stat.h) and the quality reports read it. The record is filled by the operations declared in
 * rtc_user.h (rtc_user_statistic and the four 2-second functions, rtc_user_stat.cpp); each reading resets the
 * stream counters it reports, so every figure covers the time since the previous reading. Service thread only.
 *
 * Units: kbps fields are kbit/s averaged over the 6-second period (bytes x 8 / 6000, unsigned 32-bit);
 * frame rates are frames per second over the period; times are ms. */
#ifndef RTC_USER_STAT_H
#define RTC_USER_STAT_H

#include <stdint.h>

#include "huro_list.h"
#include "huro_types.h"
#include "rdt/rdt_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A user reports at most this many video streams (the first ones of its list that received anything). */
#define RTC_USER_STAT_VIDEO_STREAMS 2

/* One received stream, audio or video. */
typedef struct rtc_user_stream_stat {
    uint16_t kbps;                     /* everything received */
    uint16_t kbps_origin;              /* first transmissions */
    uint16_t kbps_origin_med;          /* video: first transmissions of media packets */
    uint16_t kbps_origin_fec;          /* video: first transmissions of FEC packets */
    uint16_t kbps_retran;              /* retransmitted packets */
    uint16_t n_buf_frames;             /* frames waiting in the stream */
    uint16_t ms_buf_queued;            /* wait of the oldest waiting frame (low 16 bits) */
    int32_t pkt_seq_offset;            /* expected sequence minus the oldest waiting one, wrap-aware */
    uint16_t n_frames_tu;              /* frames handed to the application */
    uint16_t kbps_tu;                  /* bit rate handed to the application */
    int32_t jitter_tu;                 /* interarrival jitter of the delivered frames, ms */
    uint32_t local_remote_ts_ratio_tu; /* local over remote elapsed time x 1024 */
    uint8_t percent_lost_tu;           /* loss over the delivered sequences */
    uint8_t percent_loss_raw, percent_lost_after_arq, percent_lost_after_fec; /* video only */
    uint8_t stream_id;                                                        /* 0 for audio */
    uint8_t codec;                                                            /* inner codec id */
    uint16_t n_retrans_received;
    uint16_t n_retrans_req_sent;
    uint16_t n_overlapped_frames;                 /* ring slot collisions (audio), overlapping frames (video) */
    uint16_t n_fec_recovered_frames;              /* 0 for audio */
    uint16_t n_recv_frames_rate;                  /* video */
    uint64_t freeze_time_80ms, freeze_time_200ms; /* audio, 2-second readings */
    uint32_t freeze_count_80ms, freeze_count_200ms;
    uint32_t downlink_process_cost_ms; /* packet arrival to application callback, average */
    uint32_t end2end_delay_ms;         /* peer capture to application, estimate */
} rtc_user_stream_stat_t;

typedef struct rtc_user_video_stat {
    rtc_user_stream_stat_t base;
    uint16_t n_k_received;
    uint16_t n_k_req_sent;
    uint16_t n_k_req_recv;
    uint32_t n_k_to_user;
    int16_t ms_ahead_audio; /* last delivered audio frame's send time minus the last video frame's */
    uint32_t video_height, video_width;
    uint64_t freeze_time_600ms, freeze_time_500ms, freeze_time_200ms;
    uint32_t freeze_count_600ms, freeze_count_500ms, freeze_count_200ms;
} rtc_user_video_stat_t;

/* Also forward-declared by rtc_user.h. */
typedef struct rtc_user_stat rtc_user_stat_t;
struct rtc_user_stat {
    struct list_head node; /* in the snapshot's users list */
    uint32_t uid;
    rtc_user_stream_stat_t audio;
    rtc_user_video_stat_t video[RTC_USER_STAT_VIDEO_STREAMS]; /* n_video_streams of them filled */
    rdt_stream_stat_t rdt[RDT_STREAM_COUNT];                  /* command, data; zero without a session */
    uint32_t n_trivial_err;
    uint16_t n_rcv_pkt_bytes_max; /* largest received packet of the reported streams */
    uint8_t n_video_streams;
};

struct rtc_user;
struct user_audio_stream;
struct rtc_list;

/* The 6-second pieces of rtc_user_statistic (declared in rtc_user.h): `audio`, then the `video` entries with
 * n_video_streams. `audio_stream` is the user's, `video_streams` its list of video receive streams. */
void rtc_audio_statistic(struct user_audio_stream *audio_stream, rtc_user_stat_t *stat, huro_ts_t now);
void rtc_video_statistic(struct rtc_user *user, struct user_audio_stream *audio_stream, struct rtc_list *video_streams,
                         rtc_user_stat_t *stat, huro_ts_t now);

/* The audio codec's own delay in ms for the end-to-end estimate (0 for a codec the table does not list). */
uint32_t rtc_audio_codec_delay_ms(uint8_t codec);
/* expected - oldest as a wrap-aware signed number of the 16-bit sequence space. */
int32_t rtc_stat_seq_offset(uint16_t expected, uint16_t oldest);

#ifdef __cplusplus
}
#endif

#endif

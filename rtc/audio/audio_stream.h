/* Audio streams: the channel's send stream (owner NULL), which keeps sent frames for retransmission answers,
 * and one receive stream per remote user, which orders and de-duplicates arriving frames. Both hold a ring of
 * 256 packet slots indexed by the low byte of the frame sequence number. Service thread only; the caller passes
 * the time, so tests drive it with their own clock. */
#ifndef RTC_AUDIO_AUDIO_STREAM_H
#define RTC_AUDIO_AUDIO_STREAM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "audio/audio_codec.h"
#include "audio/audio_common.h"
#include "audio/audio_jitter.h"
#include "huro_types.h"
#include "net_rcv_analyzer.h"
#include "quon/quon_base.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtc_user;
struct rtc_service;

#define AUDIO_FRAMES_Q_SLOTS 256
#define AUDIO_STREAM_SEQ_NONE 0xFFFFFFFFu

typedef struct {
    uint32_t ts;         /* media timestamp */
    huro_ts_t queued_ts; /* arrival (receive) or queueing (send) time, ms */
    uint16_t sent_ts;    /* the sender's 16-bit send time stamp */
    seq_t seq;
    uint8_t codec;     /* AUDIO_PACKET_TYPE */
    quon_bytes_t data; /* payload with its 3-byte frame header; empty when the slot is free */
} audio_packet;

/* Also declared by the other stream header; both may be included together. */
#ifndef RTC_TIMER_COUNTER_PAIR_DEFINED
#define RTC_TIMER_COUNTER_PAIR_DEFINED
typedef struct {
    huro_ts_t at; /* last retransmission request */
    uint64_t n;   /* requests sent */
} rtc_timer_counter_pair_t;
#endif

/* Invariant: every occupied slot holds a sequence in [min_seq, max_seq], and that span is below 256. */
typedef struct {
    uint16_t count;
    uint16_t min_seq;
    uint16_t max_seq;
    uint16_t min_ts;
    uint16_t max_ts;
    audio_packet audio_frames[AUDIO_FRAMES_Q_SLOTS];
    rtc_timer_counter_pair_t tc_pairs[AUDIO_FRAMES_Q_SLOTS];
} rtc_audio_frames_t;

typedef struct user_audio_stream {
    struct rtc_user *user; /* NULL for the channel's send stream */
    audio_jitter_t *audio_jitter;
    uint32_t snd_seq;
    uint32_t frm_seq; /* receive: next expected sequence, AUDIO_STREAM_SEQ_NONE before the first */
    uint32_t pkt_seq;
    uint32_t ts_cur;
    uint16_t n_retrans_recent, n_retrans_req_recent, n_retrans_req_received_recent, n_overlapped_recent,
        n_frames_send_recent;
    rtc_audio_frames_t audio_frames_q;
    acm_encoder_t *acm_encoder;
    acm_encoder_t *acm_downlink_3a_ref_encoder;
    acm_decoder_t *acm_decoder;
    huro_ts_t last_received_at;
    uint16_t n_frames_to_user_recent;
    uint32_t n_bytes_to_user_recent;
    uint64_t n_frames_to_user;
    huro_ts_t last_to_user_at;
    uint16_t last_to_user_ts;
    uint32_t latest_local_remote_ts_ratio;
    huro_ts_t next_retrans_req_should_at;
    uint32_t ehsnr;
    uint16_t received_ts_last, received_seq_max, n_received_pkt_bytes_max;
    uint32_t last_send_frame_seq;
    uint32_t n_xfer_origin_bytes_recent, n_xfer_bytes_recent, n_rexfer_bytes_recent;
    uint64_t n_xfer_bytes, n_xfer_packets, n_xfer_frames;
    net_rcv_analyzer_t *current_net_rcv_quality, *old_net_rcv_quality;
    seq_lost_calculator_t lost_calculator;
    jitter_calculator_t jitter_calculator;
    huro_ts_t last_2s_statistic_report, freeze_time_end_of_last_2s_report;
    huro_ts_t freeze_time_80ms, freeze_time_200ms;
    uint32_t freeze_count_80ms, freeze_count_200ms;
    huro_ts_t freeze_time_80ms_last, freeze_time_200ms_last;
    uint32_t freeze_count_80ms_last, freeze_count_200ms_last;
    uint32_t downlink_process_total_cost_ms, downlink_frame_total;
    uint8_t codec;
    audio_codec_inst_t codec_inst;
    bool codec_inst_seted;
    uint32_t peer_uplink_cost_ms;
    uint32_t n_ring_resets; /* rings emptied because their bookkeeping was found broken */
} user_audio_stream;

/* True when a comes after b in wrap-aware 16-bit order. */
static inline bool audio_seq_after(uint16_t a, uint16_t b)
{
    return (int16_t)(uint16_t)(a - b) > 0;
}

/* Prepares a stream: init_seq is 0 for the send stream and AUDIO_STREAM_SEQ_NONE for receive streams; now_p
 * may be NULL. A receive stream (user given) with jitter_frame_len > 0 gets a jitter buffer of frames of that
 * many bytes (PCM sample rate x channels / 25). 0, or -1 when the jitter buffer cannot be made. */
int audio_stream_init(user_audio_stream *stream, uint32_t init_seq, struct rtc_user *user, const huro_ts_t *now_p,
                      size_t jitter_frame_len);
/* Clears packets, statistics and jitter state; a NULL stream does nothing. */
void audio_stream_reset(user_audio_stream *stream, bool reset_seq, huro_ts_t now);
/* Releases packets, analyzers and the jitter buffer; codec objects stay with their owners. */
void audio_stream_cleanup(struct rtc_service *service, user_audio_stream *stream);

/* Stores the packet in its slot and takes its payload (the caller's is left empty). The slot's packet, or NULL
 * when the packet was dropped as outdated. */
audio_packet *audio_stream_insert_audio_packet2(user_audio_stream *stream, audio_packet *packet);
/* 0 when removed; -1 when it is not a packet held in the ring. */
int audio_stream_remove_packet(user_audio_stream *stream, audio_packet *packet);
audio_packet *audio_stream_find_packet(user_audio_stream *stream, uint16_t seq);

audio_packet *audio_frames_q_get_min_seq_packet(rtc_audio_frames_t *q);
audio_packet *audio_frames_q_find_packet(rtc_audio_frames_t *q, uint16_t seq);
audio_packet *audio_frames_q_next_packet(rtc_audio_frames_t *q, const audio_packet *packet);
audio_packet *audio_frames_q_prev_packet(rtc_audio_frames_t *q, const audio_packet *packet);

void audio_stream_frm_seq_move_forward(user_audio_stream *stream, uint16_t seq);
void audio_stream_frm_seq_auto_forward(user_audio_stream *stream, const audio_packet *packet);

/* Releases the payload; always 0. */
int audio_packet_delete(audio_packet *packet);

/* The streams' codec objects: audio_encoder_create / audio_decoder_create in audio/audio_codec.h. */

#ifdef __cplusplus
}
#endif

#endif

/* The video paced sender of a channel: the packets of each encoded frame wait in a ring and leave
 * in 20 ms slots, each slot limited to a byte budget derived from the target bitrate. A queue that
 * would overflow or whose oldest packet has waited a second is emptied (discarded in drop mode).
 * Service thread only; no lock. */
#ifndef RTC_PACED_SENDER_H
#define RTC_PACED_SENDER_H

#include <stdint.h>

#include "huro_types.h"
#include "quon/drem_prot.h"
#include "rsfec/fec_info.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Ring records; the queue holds at most one less. */
#define VIDEO_PACED_SENDER_QUEUE_SIZE 480
#define VIDEO_PACED_SENDER_SLOT_MS 20
#define VIDEO_PACED_SENDER_PKT_TIMEOUT_MS 1000
/* The rate the sender paces at when the channel does not estimate bandwidth. */
#define VIDEO_PACED_SENDER_BPS_UNLIMITED 104857600u

/* Transmit callback. The packet stays the sender's: its payload is released right after the call,
 * so the callback copies whatever it keeps. */
typedef void (*XferVideoPkt)(void *context, uint8_t stream_id, PVideoData4 *packet, uint8_t is_end_of_frame,
                             uint8_t is_media, const huro_ts_t *now);

typedef struct {
    PVideoData4 req;
    huro_ts_t will_time_out_at; /* insertion time + 1000 ms */
    uint8_t is_end_of_frame;
    uint8_t is_media; /* 0 for an FEC packet */
    uint8_t stream_id;
    huro_ts_t in_queue_ms; /* insertion time */
    huro_ts_t capture_ms;  /* the frame's capture time */
} video_paced_sender_record_t;

typedef struct {
    /* The queue is index_first_pkt .. index_next_of_last_pkt - 1, modulo the ring size. */
    video_paced_sender_record_t records[VIDEO_PACED_SENDER_QUEUE_SIZE];
    XferVideoPkt xfer_pkt;
    void *xfer_context; /* the owning channel */
    uint8_t drop_mode;
    uint8_t need_key_frame; /* non-key frames are refused until a key frame is accepted */
    int32_t n_bytes_overused_last_slot;
    huro_ts_t next_slot_should_at;
    uint32_t n_bytes_per_slot;
    uint32_t n_bytes_per_sec;
    uint32_t bps;
    uint32_t n_bytes_remain; /* queued bytes not yet charged to a slot */
    uint32_t n_pkts_remain;
    uint16_t index_first_pkt;
    uint16_t index_next_of_last_pkt;
    /* Statistics since the last read. */
    uint64_t delay_ms;
    uint32_t n_pkts_sent;
    uint32_t video_frames_total;
    uint32_t video_frame_process_total_cost_ms;
} video_paced_sender_t;

typedef struct paced_sender_stats {
    int64_t avg_delay; /* ms */
} paced_sender_stats_t;

/* The owning channel's bandwidth-estimation switch (enable_bandwidth_est), read through the
 * sender's xfer_context whenever the rate is set: non-zero when estimation is on. The channel
 * installs it once; until then estimation counts as on. */
typedef int (*video_paced_sender_bwe_enabled_f)(void *xfer_context);
void video_paced_sender_set_bwe_enabled_hook(video_paced_sender_bwe_enabled_f hook);

void video_paced_sender_init(video_paced_sender_t *self, XferVideoPkt xfer_pkt, void *xfer_context, uint32_t bps,
                             const huro_ts_t *now_p);
void video_paced_sender_update_bw(video_paced_sender_t *self, uint32_t bps);
/* Queues the packets of one frame, media first, then FEC (fec_info NULL: all media, no FEC).
 * should_copy 0 takes each payload over and leaves the caller's entry empty. queue_ovfl
 * (optional) is set to 1 when the queue was emptied to make room for this frame.
 * 1 when the frame was accepted (queued or sent at once), 0 when it was refused. */
uint8_t video_paced_sender_insert(video_paced_sender_t *self, quon_bytes_t *pkts, uint16_t n_pkts, int is_key_frame,
                                  uint8_t stream_id, uint8_t codec, const fec_info_t *fec_info, int should_copy,
                                  const huro_ts_t *now_p, const huro_ts_t *capture_ts_p, uint8_t *queue_ovfl);
/* The per-tick step: flushes a queue whose oldest packet has timed out (pkt_timeout, optional,
 * set to 1), else sends the current slot. */
void video_paced_sender_send(video_paced_sender_t *self, const huro_ts_t *now_p, uint8_t *pkt_timeout);
void video_paced_sender_flush(video_paced_sender_t *self, const huro_ts_t *now_p);
/* Releases every queued packet; a later init starts afresh. */
void video_paced_sender_fini(video_paced_sender_t *self);
/* Average queueing delay since the last read; the counters start again. */
void video_paced_sender_get_statistics(video_paced_sender_t *self, paced_sender_stats_t *report_stat);
/* Average ms from capture to the last packet of a frame leaving, since the last read. */
void video_paced_sender_get_video_frame_stats(video_paced_sender_t *self, uint32_t *uplink_process_ms);

#ifdef __cplusplus
}
#endif

#endif

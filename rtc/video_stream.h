/* Video streams: the frame queue that groups drem video packets into frames (128 frame slots by frame_seq,
 * 8192 packet positions by packet sequence number), the expected packet sequence that drives retransmission
 * requests, payload views and regrouping back to Annex-B or generic frame bytes, and the codec maps.
 * Service thread only. */
#ifndef RTC_VIDEO_STREAM_H
#define RTC_VIDEO_STREAM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "congestion_controller/velmo_bcm_stat.h"
#include "huro_types.h"
#include "net_rcv_analyzer.h"
#include "quon/drem_prot.h"
#include "rtc_list.h"
#include "video_cache.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VIDEO_FRAMES_Q_SLOTS 128
#define VIDEO_FRAMES_Q_SLOT_MASK 0x7F
#define VIDEO_PKT_POSITIONS 8192
#define VIDEO_PKT_POSITION_MASK 0x1FFF
/* The most packets one frame may have: more would alias the packet positions. */
#define VIDEO_FRAME_MAX_PKTS 8191
#define VIDEO_PKT_SEQ_NONE 0xFFFFFFFFu
#define VIDEO_PROTOCOL_VERSION_CODEC 10
#define RTP_PT_ULPFEC_MEDIA 116

typedef enum {
    PACKETIZER_TYPE_GENERIC = 0,
    PACKETIZER_TYPE_H264 = 1,
    PACKETIZER_TYPE_H265 = 2,
} PACKETIZER_TYPE;

typedef struct {
    uint8_t is_received;
} video_pkt_status_t;

/* One frame slot; free when n_pkts_total is 0. */
typedef struct video_frame {
    huro_ts_t queued_ts;
    uint32_t frame_seq;
    uint16_t n_pkts_total; /* media and FEC */
    uint16_t n_pkts_media;
    uint16_t n_pkts_received;
    uint16_t n_pkts_received_media;
    uint16_t n_pkts_received_fec;
    uint16_t n_pkts_fec;
    uint16_t protocol_version;
    uint8_t is_key_frame;
    uint8_t is_complete; /* enough packets of any kind to rebuild the frame */
    uint8_t codec;
    uint8_t payload_type;
    uint8_t rsfec_payload_type;
    uint16_t ts;
    uint32_t reserved;
    seq_t first_pkt_seq;
    seq_t min_seq, max_seq;
    seq_t min_rtp_seq, max_rtp_seq;
    uint16_t rtp_timestamp;
    quon_bytes_t *pkts; /* n_pkts_total entries; a parsed frame's entries are views (allocated 0) */
    video_pkt_status_t *pkts_status;
    uint8_t rexfer_cnt;
} video_frame;

typedef struct {
    uint16_t count;
    uint16_t min_ts, max_ts;
    uint32_t min_frame_seq, max_frame_seq;
    rtc_timer_counter_pair_t pkt_tc_pairs[VIDEO_PKT_POSITIONS];
    int16_t pkt_frame_pos[VIDEO_PKT_POSITIONS];
    video_frame video_frames[VIDEO_FRAMES_Q_SLOTS];
} rtc_video_frames_t;

struct rtc_user;
struct rtc_channel;

typedef struct user_video_stream {
    struct list_head node;
    struct rtc_user *user; /* NULL for a local send stream */
    struct rtc_channel *channel;
    uint32_t s_flags; /* bit 0: waiting for a key frame */
    uint16_t n_key_recent;
    uint16_t n_key_req_sent_recent;
    uint16_t n_key_req_recv_recent;
    uint16_t n_retrans_recent;
    uint16_t n_retrans_req_recent;
    uint16_t n_retrans_req_received_recent;
    uint16_t n_overlapped_frames_recent;
    uint16_t n_frames_send_recent;
    uint16_t frame_pkt_num_max;
    uint32_t last_send_frame_seq;
    uint8_t is_webrtc;
    uint8_t is_tekro;
    uint8_t stream_id;
    uint8_t codec;
    uint32_t width;
    uint32_t height;
    uint32_t pkt_seq; /* next expected packet sequence (low 16 bits), VIDEO_PKT_SEQ_NONE when unknown */
    uint32_t frame_seq;
    uint8_t percent_loss_raw, percent_lost_after_arq, percent_lost_after_fec;
    uint32_t n_xfer_origin_bytes_recent, n_xfer_origin_med_bytes_recent, n_xfer_origin_fec_bytes_recent;
    uint32_t n_xfer_bytes_recent, n_rexfer_bytes_recent;
    uint64_t n_xfer_bytes, n_xfer_packets, n_xfer_frames;
    uint32_t n_send_origin_bytes_recent, n_send_origin_med_bytes_recent, n_send_origin_fec_bytes_recent;
    uint32_t n_send_bytes_recent, n_send_med_bytes_recent, n_send_retran_recent;
    uint8_t media_pkg_num, fec_pkg_num;
    webrtc_video_cache_t video_cache_q;
    rtc_video_frames_t video_frames_q;
    uint16_t n_fec_recovered_frames_recent;
    uint64_t n_fec_recovered_frames;
    int32_t first_rcv_key_frame_seq, second_rcv_key_frame_seq;
    huro_ts_t next_idr_should_at, last_received_at, next_retrans_req_should_at;
    uint32_t ehsnr;
    uint16_t received_ts_last;
    uint16_t received_seq_max;
    uint16_t n_received_pkt_bytes_max;
    uint16_t n_frames_to_user_recent;
    uint32_t n_bytes_to_user_recent;
    uint32_t n_k_frames_to_user;
    huro_ts_t last_to_user_at;
    uint32_t latest_local_remote_ts_ratio;
    uint16_t last_to_user_ts;
    net_rcv_analyzer_t *current_net_rcv_quality; /* remote streams only */
    net_rcv_analyzer_t *old_net_rcv_quality;
    seq_lost_calculator_t lost_calculator;
    jitter_calculator_t jitter_calculator;
    VelmoBcmStatistics *bcm_stat; /* remote stream 0 with downlink estimation on */
    huro_ts_t freeze_time_600ms, freeze_time_500ms, freeze_time_200ms;
    uint32_t freeze_count_600ms, freeze_count_500ms, freeze_count_200ms;
    huro_ts_t freeze_time_600ms_last, freeze_time_500ms_last, freeze_time_200ms_last;
    uint32_t freeze_count_600ms_last, freeze_count_500ms_last, freeze_count_200ms_last;
    uint32_t downlink_process_total_cost_ms, downlink_frame_total, peer_uplink_cost_ms;
    /* Packets refused by the queue because their header or RTP bytes cannot be trusted (counted, never stored). */
    uint32_t n_malformed_pkts;
} user_video_stream;

struct rtc_service;

/* Freed stream records the service keeps for reuse; beyond this they are released. */
#define VIDEO_STREAM_FREE_LIST_MAX 256

/* The stream `stream_id` of the list `streams`; when absent and `create` is set, a record from the service's
 * free list (or a new one), initialised and appended. NULL when not found and not created. The caller gives the
 * interop cache its requests (video_cache_q.cbs) when it needs them. */
user_video_stream *service_video_streams_get_video_stream(struct rtc_service *service, struct rtc_user *user,
                                                          struct rtc_channel *ch, rtc_list_t *streams,
                                                          uint8_t stream_id, bool create);
/* The same for a local send stream (no user): its expected sequence starts at 0. */
user_video_stream *service_video_streams_get_video_stream_local(struct rtc_service *service, struct rtc_channel *ch,
                                                                rtc_list_t *streams, uint8_t stream_id, bool create);
user_video_stream *video_streams_find_video_stream(rtc_list_t *streams, uint8_t stream_id);
/* Without should_free every stream is reset (keeping its expected sequence); with it every stream is unlinked,
 * its frames and interop cache released, and the record recycled onto the service's free list (or freed). */
void service_video_streams_cleanup(struct rtc_service *service, rtc_list_t *streams, bool should_free);
/* Releases the recycled records at shut-down. */
void service_free_recycled_video_streams(struct rtc_service *service);

/* Zeroes and initialises the record; `cbs` are the interop cache's requests (may be NULL). */
void video_stream_init(user_video_stream *stream, uint8_t id, struct rtc_user *user, struct rtc_channel *channel,
                       const webrtc_video_cache_cbs_t *cbs);
void video_stream_reset(user_video_stream *stream, bool reset_seq);
/* Frees every frame and the interop cache's slots. */
void video_stream_fini(user_video_stream *stream);

/* Files one packet. The frame that now holds it, or NULL when it was dropped (then the packet is unchanged).
 * With `copy` the payload is copied, otherwise it is taken over (the packet's payload is left empty). */
video_frame *video_stream_insert_video_packet(user_video_stream *stream, PVideoData4 *video, bool copy,
                                              const huro_ts_t *now_p);
int video_stream_remove_frame(user_video_stream *stream, video_frame *frame);
void video_stream_delete_frame(user_video_stream *stream, video_frame *frame);

video_frame *video_frames_q_get_min_seq_frame(rtc_video_frames_t *q);
video_frame *video_frames_q_next_frame(rtc_video_frames_t *q, const video_frame *frame);
video_frame *video_frames_q_prev_frame(rtc_video_frames_t *q, const video_frame *frame);
video_frame *video_stream_find_frame_by_pkt_seq(user_video_stream *stream, seq_t seq);

void video_stream_pkt_seq_move_forward(user_video_stream *stream, seq_t seq);
void video_stream_pkt_seq_auto_forward(user_video_stream *stream, video_frame *frame, uint16_t index_start);

/* parsed_frame = a copy of frame whose pkts is a new array (the caller frees it with video_frame_parsed_free) of
 * views on each received packet's codec payload. 0, or -1 when a packet's headers run past its bytes (the frame
 * is then to be dropped; parsed_frame holds nothing to free). */
int video_frame_parse_payload(const video_frame *frame, video_frame *parsed_frame);
void video_frame_parsed_free(video_frame *parsed_frame);
/* The frame bytes of a parsed (or FEC-rebuilt) frame in a new heap buffer (huro_free), or NULL: a media packet
 * missing, a payload the depacketiser refuses, a generic padding error, or an empty frame. */
uint8_t *video_frame_regroup_pkts(const video_frame *frame, PACKETIZER_TYPE packetizer_type, size_t *p_frame_size);
bool video_frame_is_generic(const video_frame *frame);
/* FEC method of the frame's header (bits 3-5 of reserved). */
uint8_t video_frame_fec_method(const video_frame *frame);

/* Downlink estimation: each does nothing unless the channel's downlink estimation is on, the peer marks its
 * packets (is_tekro), the stream is 0 and has its feedback generator. Per received packet; per delivered frame;
 * after each delivery pass (reports complete frames not yet reported, every 500 ms). */
void video_stream_send_bandwidth_est(user_video_stream *stream, const PVideoData4 *video, bool is_original,
                                     const huro_ts_t *now_p);
void video_stream_send_goodbad_pic(user_video_stream *stream, const video_frame *frame, bool continuous,
                                   const huro_ts_t *now_p);
void video_stream_check_send_goodbad_pic(user_video_stream *stream, const huro_ts_t *now_p);

uint8_t video_codec_to_inner(uint8_t codec_outer);
uint8_t video_codec_to_outer(uint8_t codec_inner);

#ifdef __cplusplus
}
#endif

#endif

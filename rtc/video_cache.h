/* Interop video cache: for senders whose frame numbering cannot be trusted, packets are held by packet sequence
 * number, grouped into frames by RTP timestamp (a frame ends at the RTP marker), renumbered from 1000 once a frame
 * is complete and next in order, and handed to the regular receive path. Service thread only. */
#ifndef RTC_VIDEO_CACHE_H
#define RTC_VIDEO_CACHE_H

#include <stdbool.h>
#include <stdint.h>

#include "huro_rbtree.h"
#include "huro_types.h"
#include "quon/drem_prot.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WEBRTC_VIDEO_CACHE_PKT_SLOTS 8192
#define WEBRTC_VIDEO_CACHE_TIMEOUT_MS 2000
#define WEBRTC_VIDEO_FIRST_FRAME_SEQ 1000
#define WEBRTC_VIDEO_FLAG_WAIT_KEY 0x1u

struct user_video_stream;
struct webrtc_video_frame;

/* What the cache asks of the receive path that owns it. Every member may be NULL (the request is then only
 * logged). `deliver` takes the packet over. */
typedef struct {
    void *context;
    void (*send_intra_request)(void *context, huro_ts_t now);
    void (*send_rexfer_req)(void *context, uint16_t expected_seq, uint16_t received_seq, huro_ts_t now);
    void (*reset_stream_state)(void *context);
    void (*deliver)(void *context, PVideoData4 *video, bool original, bool key, huro_ts_t now);
} webrtc_video_cache_cbs_t;

typedef enum {
    WEBRTC_VIDEO_PKT_NONE = 0,
    WEBRTC_VIDEO_PKT_SET = 1,
} webrtc_video_packet_state_e;

typedef enum {
    WEBRTC_VIDEO_FRM_NONE = 0,
    WEBRTC_VIDEO_FRM_INCOMPLETE = 1,
    WEBRTC_VIDEO_FRM_COMPLETE = 2,
} webrtc_video_frame_state_e;

/* Also declared by the other stream header; both may be included together. */
#ifndef RTC_TIMER_COUNTER_PAIR_DEFINED
#define RTC_TIMER_COUNTER_PAIR_DEFINED
typedef struct {
    huro_ts_t at;
    uint64_t n;
} rtc_timer_counter_pair_t;
#endif

typedef struct {
    huro_ts_t ts; /* arrival */
    uint8_t state;
    uint8_t is_retrans;
    uint8_t is_key;
    uint8_t endmark; /* RTP marker */
    uint32_t timestamp;
    uint16_t pkt_seq;
    uint32_t frm_seq;
    uint16_t sub_seq;
    struct webrtc_video_frame *frm_ptr;
    PVideoData4 video; /* taken over from the caller */
    rtc_timer_counter_pair_t tc;
} webrtc_video_packet_t;

typedef struct webrtc_video_frame {
    struct huro_rb_node node;
    huro_ts_t ts; /* arrival of its first packet */
    uint8_t state;
    uint8_t is_key;
    uint32_t timestamp;
    uint32_t frm_seq;
    uint32_t min_seq, max_seq;         /* first and last packet once known, 0xFFFFFFFF until then */
    uint32_t cur_min_seq, cur_max_seq; /* lowest and highest received */
    uint16_t n_pkts_total;
    uint16_t n_pkts_media;
    uint16_t n_pkts_received;
    uint16_t n_pkts_received_media;
    uint16_t n_pkts_received_fec;
    uint16_t n_pkts_fec;
} webrtc_video_frame_t;

typedef struct {
    struct user_video_stream *stream;
    webrtc_video_packet_t *pkt_arr; /* WEBRTC_VIDEO_CACHE_PKT_SLOTS, allocated on the first packet */
    uint32_t pkt_cur_cnt;
    uint32_t pkt_all_cnt;
    uint32_t pkt_exp_seq;
    uint32_t pkt_min_seq, pkt_max_seq;
    struct huro_rb_root frm_map; /* by RTP timestamp */
    uint32_t frm_cur_cnt;
    uint32_t frm_all_cnt;
    uint64_t frm_min_timestamp, frm_max_timestamp;
    uint32_t frm_flag;
    huro_ts_t last_deliver_frm_ts;
    uint64_t last_deliver_frm_seq;
    uint32_t last_deliver_pkt_seq;
    uint32_t last_ordered_pkt_seq;
    uint64_t last_ordered_timestamp;
    uint64_t last_removed_timestamp;
    uint16_t n_retrans_req_recent;
    uint16_t n_intra_req_sent_recent;
    huro_ts_t next_retrans_req_should_at;
    huro_ts_t next_intra_req_should_at;
    uint32_t n_dropped; /* packets refused (too old, duplicate, delta while waiting for a key frame, malformed) */
    webrtc_video_cache_cbs_t cbs;
} webrtc_video_cache_t;

void webrtc_video_cache_init(webrtc_video_cache_t *video_cache, struct user_video_stream *stream,
                             const webrtc_video_cache_cbs_t *cbs);
void webrtc_video_cache_reset(webrtc_video_cache_t *video_cache);
void webrtc_video_cache_fini(webrtc_video_cache_t *video_cache);
/* Files one packet. 0 when it was filed (its payload is then taken over), -1 when it was dropped (left with
 * the caller). */
int webrtc_video_cache_process(webrtc_video_cache_t *video_cache, PVideoData4 *video, bool is_retrans,
                               const huro_ts_t *now_p);
/* Time-outs and delivery; from the user's 20 ms timer. */
void webrtc_video_cache_check_deliver(webrtc_video_cache_t *video_cache, const huro_ts_t *now_p);

#ifdef __cplusplus
}
#endif

#endif

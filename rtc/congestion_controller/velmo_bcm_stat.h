/* The receiver feedback generator of one received video stream: it counts losses, measures the
 * received rate and the delay trend, and reports back to the sender with good/bad-picture reports
 * (one per reported frame) and bandwidth reports (about one per second of received video).
 * Service thread only; no lock. */
#ifndef RTC_CONGESTION_CONTROLLER_VELMO_BCM_STAT_H
#define RTC_CONGESTION_CONTROLLER_VELMO_BCM_STAT_H

#include <stdbool.h>
#include <stdint.h>

#include "huro_rbtree.h"
#include "huro_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtc_channel;

#define VELMO_BCM_ARRAY_SIZE 10
#define VELMO_BCM_DECODE_RING_SIZE 8
/* Frame results of one report (at most 64) followed by the 7 history bits. */
#define VELMO_BCM_DECODE_RESULTS_SIZE 71
#define VELMO_BCM_BURST_RECORD_SIZE 512

typedef struct {
    void *stream; /* the owning received video stream */
} VelmoBcmStatisticsConfig;

typedef struct {
    bool is_set;
    uint16_t cnt;
} VelmoBcmBurstInfo;

typedef struct {
    struct huro_rb_node node;
    int64_t seq;       /* unwrapped */
    bool is_recovered; /* never arrived, but its frame was decodable */
    bool is_rexfered;  /* arrived as a retransmission */
} VelmoBcmPacketInfo;

typedef struct {
    int64_t unwrapper_seq_;
    int64_t last_report_seq_;   /* newest sequence covered by the last loss computation */
    int64_t last_complete_seq_; /* unwrapped last sequence of the latest accounting call */
    int64_t prev_complete_seq_; /* last_complete_seq_ as it stood at the last loss computation */
    struct huro_rb_root incoming_packets_;
    int32_t min_gap;
    int32_t max_gap;
    VelmoBcmBurstInfo burst_record_[VELMO_BCM_BURST_RECORD_SIZE];
} VelmoBcmLossDetector;

typedef struct {
    double lost_rate;
    double lost_rate_raw;
    double lost_rate_after_arq;
    double lost_rate_after_recovered;
    uint16_t max_burst;
    uint16_t most_often_burst_count;
    uint16_t most_often_burst;
    double burst_rate;
} VelmoBcmLossInfo;

typedef struct {
    void *stream;
    int32_t min_cnt_to_send_;
    int32_t min_send_interval_;
    int64_t prev_feedback_time_;
    uint32_t prev_sent_end_frame_number_; /* 0xFFFFFFFF before the first report */
    /* Ring of the latest reported frame results: head = tail + 1 (mod 8), newest at tail - 1. */
    int8_t prev_decode_info_head_;
    int8_t prev_decode_info_tail_;
    uint8_t prev_decode_info_[VELMO_BCM_DECODE_RING_SIZE];
    uint8_t decode_results_[VELMO_BCM_DECODE_RESULTS_SIZE];
    int64_t last_reported_continuous_frame_number_; /* kept by the stream code */
    int64_t last_reported_complete_frame_number_;   /* kept by the stream code */
    int64_t next_send_goodbad_pic_at;               /* the stream code's periodic report schedule */
    uint16_t last_recv_seq_;
    int64_t last_recv_seq_update_time_; /* -1 before the first packet */
    int64_t arrival_time_last_array_[VELMO_BCM_ARRAY_SIZE];
    uint32_t arrival_time_last_array_position_;
    bool arrival_time_last_array_full_;
    int64_t arrival_time_ssrc_array_[VELMO_BCM_ARRAY_SIZE];
    uint32_t arrival_time_ssrc_array_position_;
    bool arrival_time_ssrc_array_full_;
    int64_t rtp_timestamp_last_array_[VELMO_BCM_ARRAY_SIZE];
    uint32_t rtp_timestamp_last_array_position_;
    bool rtp_timestamp_last_array_full_;
    int64_t rtp_timestamp_ssrc_array_[VELMO_BCM_ARRAY_SIZE];
    uint32_t rtp_timestamp_ssrc_array_position_;
    bool rtp_timestamp_ssrc_array_full_;
    int64_t arrival_time_first_; /* 0 when no measurement period runs */
    int64_t arrival_time_last_;
    uint32_t rtp_timestamp_first_;
    uint32_t rtp_timestamp_last_;
    uint16_t rtp_seq_first_;
    uint16_t rtp_seq_last_;
    uint32_t received_bytes_; /* the period's first packet is not counted */
    bool retrans_detect_enable_;
    bool use_sent_ts_enable_;
    bool report_enable_;
    int64_t unwrapper_sent_ts_;
    VelmoBcmLossDetector *loss_detector_;
} VelmoBcmStatistics;

/* What the generator reads and writes of its received video stream, whose record comes with the
 * media streams; that unit installs the hooks. Without `channel` no report can be sent (it is
 * built, logged and dropped); without `store_loss` the stream's loss percentages are not stored. */
typedef struct {
    uint32_t (*remote_uid)(void *stream);         /* stream->user->uid */
    struct rtc_channel *(*channel)(void *stream); /* stream->channel */
    /* stream->percent_loss_raw, percent_lost_after_arq, percent_lost_after_fec */
    void (*store_loss)(void *stream, uint8_t raw, uint8_t after_arq, uint8_t after_fec);
} VelmoBcmStreamHooks;

void VelmoBcmStat_SetStreamHooks(const VelmoBcmStreamHooks *hooks);

VelmoBcmStatistics *VelmoBcmStat_Create(const VelmoBcmStatisticsConfig *config);
void VelmoBcmStat_Destroy(VelmoBcmStatistics *self);
void VelmoBcmStat_Reset(VelmoBcmStatistics *self);
/* One received video packet: timestamp is the 16-bit send time in ms (use_sent_ts_enable_) or the
 * RTP time stamp; now_ms the arrival time. */
void VelmoBcmStat_OnRecvPacket(VelmoBcmStatistics *self, uint16_t sequenceNumber, uint32_t timestamp, uint16_t size,
                               int64_t now_ms, uint8_t retrans_flag);
/* Frame frame_num, whose packets ran from min_seq to max_seq, is decodable or not. */
void VelmoBcmStat_OnDecodeResult(VelmoBcmStatistics *self, uint32_t frame_num, uint16_t min_seq, uint16_t max_seq,
                                 bool decodable, uint16_t wait_time, const huro_ts_t *now_p);

/* Sequence unwrapping against *state (-1: none yet); the result becomes the new state. */
int64_t Uint16Unwrap(int64_t *state, uint16_t value);

/* The loss detector, exposed for its tests. */
void LossDetector_Reset(VelmoBcmLossDetector *self);
void LossDetector_IncomingPacket(VelmoBcmLossDetector *self, uint16_t first, uint16_t last, bool recovered);
void LossDetector_RexferedPacket(VelmoBcmLossDetector *self, uint16_t seq);
void LossDetector_GetLossInfo(VelmoBcmLossDetector *self, VelmoBcmLossInfo *info);

#ifdef __cplusplus
}
#endif

#endif

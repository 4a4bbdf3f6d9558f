/* The send-side bandwidth estimator of one remote receiver of the local video (uid 0: the media server,
 * for the uplink). Each estimator owns a BackChannel, the state built up from that receiver's
 * back-channel reports: round-trip times from good/bad-picture reports, loss and delay figures from
 * bandwidth reports, and the working variables of the two rate-control modes (CC 1.0, a rule set on
 * RTT, queueing delay and loss; CC 2.0, a Copa-style delay-based mode with detection of links it
 * handles badly).
 *
 * For each feedback message the controller calls VelmoBwEst_SetFeedbackMsg, then VelmoBwEst_Process,
 * then reads the result with VelmoBwEst_GetNetworkParameters. Rates inside are kbit/s, times are ms of
 * the monotonic tick as given by the caller (the estimator never reads a clock). Service thread only;
 * nothing is locked. */
#ifndef RTC_CONGESTION_CONTROLLER_VELMO_BWE_H
#define RTC_CONGESTION_CONTROLLER_VELMO_BWE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "congestion_controller/network_types.h"
#include "huro_list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VelmoCcVer_1 = 1,
    VelmoCcVer_2 = 2,
} VelmoCcVersion;

typedef struct {
    uint32_t cid;
    uint32_t uid;
    void *ch; /* the owning channel (rtc_channel_t) */
    TargetRateConstraints constraints;
    VelmoCcVersion cc_version;
} VelmoBwEstConfig;

#define BC_GOOD_BAD_INFO_SLOTS 1024
#define BC_RTT_RING_SIZE 16
#define BC_COPA_HISTORY_SIZE 600
#define VELMO_BWE_SENT_FRAME_SLOTS 256

typedef struct {
    double prev_loss_rate_;
    double avg_loss_rate_;
    bool likely_congest_loss_[3];
    bool likely_random_loss_[3];
} BweLossDifferentiator;

typedef struct BackChannel {
    /* Good/bad-picture bookkeeping. */
    uint32_t uid;
    uint32_t start_frame_number_send;         /* frame number of slot 0 */
    uint32_t prev_processed_end_frame_number; /* last frame already evaluated */
    uint32_t *good_bad_info_buffer;           /* BC_GOOD_BAD_INFO_SLOTS flags, 1 = good */
    uint32_t position_in_good_bad_info_buffer;
    bool get_good_bad_inf_send_bk;
    int64_t last_good_bad_pic_sent_time;
    int64_t last_good_bad_msg_time;

    /* Round-trip state (ms). */
    int32_t total_round_trip_delay;
    int32_t avg_round_trip_delay;
    int32_t global_round_trip_delay; /* -1 before the first average */
    int32_t current_round_trip_delay;
    int32_t current_round_trip_delay_max; /* since the last rate update */
    int32_t local_minimal_RTD;            /* floors, 15 to 800 */
    int32_t local_minimal_RTD_live;

    uint32_t max_video_bandwidth; /* the estimate the rate control moves */

    /* Start-up probe. */
    int32_t init_rtt_min;
    int32_t init_rtt_max;
    uint32_t init_prev_recv_kbps;
    uint32_t init_accu_recv_kbps;
    int32_t avg_rtt_min;
    int32_t prev_est_bw;
    int32_t prev_target_send_br;
    int32_t first_time_in_check_bandwidth; /* 1 fresh, 0, -1, -2 through the probe, -3 skipped */

    int32_t round_trip_delay[BC_RTT_RING_SIZE];
    int32_t round_trip_count;
    int32_t round_trip_pos;
    int32_t var_rtt;

    /* Bandwidth reports. */
    int64_t last_bwe_msg_time;
    bool bcm_active;               /* a good/bad report has arrived */
    bool bwe_active;               /* a bandwidth report has arrived */
    bool b_bandwidth_send;         /* a rate update is due */
    uint32_t bandwidth_send;       /* the receiver's received rate */
    uint32_t bandwidth_send_fixed; /* that rate limited to twice the sent rate */
    uint16_t bwe_report_ts;        /* time stamp of the last old-form report */
    uint32_t target_bitrate;
    int32_t target_send_bitrate;

    /* Loss. */
    double packet_loss_rate_send;
    double packet_loss_rate_after_fec_send;
    double average_packet_loss_rate;
    double average_packet_loss_rate_after_fec;
    double average_packet_loss_rate_smooth;
    double init_loss_max;
    bool loss_increase;
    uint32_t max_burst_send;
    uint32_t most_often_burst_send;
    uint32_t most_often_burst_count_send;
    double burst_loss_rate;
    double plain_loss_rate_fd_;
    double after_arq_loss_rate_fd_;
    double after_fec_loss_rate_fd_; /* also the "currentLossRateAfterFEC" of the detection log lines */

    /* Delay indicators. */
    int32_t indicator_send;
    int32_t accumulated_indicator_send;
    int32_t accumulated_indicator_base_send; /* smallest accumulated value: the queueing-delay base */
    int32_t avg_accumulated_indicator;
    int32_t var_accumulated_indicator;
    int32_t client_role;

    /* CC 1.0 smoothing and hold-on. */
    bool bw_smooth_switch;
    double smoothed_bw;
    uint32_t previous_holdon_bwe_max;
    /* Times in ms; 64-bit so that a tick past 2^31 ms still compares right. */
    int64_t start_bwe_holdon_time; /* -1: no hold-on */
    int64_t delock_bwe_holdon_start_time;
    int32_t bwe_holdon_cnt;
    uint32_t curr_holdon_bwe_max;
    int32_t consec_bwe_up_cnt;
    int32_t consec_good_rtt_cnt;
    int32_t consec_hold_for_big_acci;
    int32_t consec_reach_min_bw_cnt;
    int32_t consec_burst_loss_cnt;
    uint32_t bandwidth_send_congestion_total;
    uint32_t no_update_rtt_counter;
    bool has_update_rtt; /* a new RTT sample since the last rate update */
    bool is_major_congestion;
    int64_t last_bw_update_time;
    int64_t last_bw_decrease_time;
    int64_t last_quick_bw_up_stop_time;

    BweLossDifferentiator loss_type;

    /* Copa RTT history. */
    int64_t times[BC_COPA_HISTORY_SIZE];
    int32_t rtts[BC_COPA_HISTORY_SIZE];
    int32_t timeIndex;
    int32_t timeCount;
    int32_t rttIndex;
    int32_t rttCount;
    bool test;
    int32_t baseRtt; /* smallest RTT in the history window, 99999 when none */
    int32_t curMinRtt;
    int32_t prevMinRtt;
    int32_t srtt; /* smallest RTT of the last 5 s */
    int32_t increaseCount;
    int32_t increaseIndex;
    int64_t increaseTime[BC_COPA_HISTORY_SIZE];
    bool increaseBool[BC_COPA_HISTORY_SIZE];
    int32_t numIncrease;
    int32_t numDecrease;
    int32_t maxTime; /* history window */
    bool baseRttChanged;

    /* Copa rate state. */
    float delta;
    int32_t avgBandwidth;
    int32_t curDirection;
    int32_t prevDirection;
    int32_t velocity;
    int64_t last_good_bad_info_received_time;
    int64_t timeSinceDirection;
    int64_t previousUpdateTime;
    int64_t previouLossTime;
    bool slowStart;
    bool isCongestion;
    uint32_t lastCalculationTime;
    uint32_t lastProbeTime;
    uint32_t lastCongestionTime;

    /* Limited-bandwidth detection. */
    bool isNonLossCongestion;
    bool detectLimitedBandwidthDeepBuffers;
    bool detectLimitedBandwidthShallowBuffers;
    int32_t delayDetectionTimes;
    int32_t lossDetectionTimes;
    int32_t lastReceivedBR;
    bool isReachLossRatePeak;
    double lastDetectedLossRate;
    double lastDetectedAvgLossRate;
    double startLossRate;
    double startAvgLossRate;
    uint32_t safeTargetBitrate;
    bool limitedBandwidthShallowBuffers;
    uint32_t holdTimeOnSafeTargetBitrate;
    int32_t startTargetBitrate;
    int32_t randomLossAccumulationCount;
    uint32_t lastRandomLossDetectedTime;
    uint32_t lastLossCongestionDetectedTime;
    int32_t lossCongestionAccumulationCount;
    uint32_t bottleneckBW;
    bool isNonDelayCongestion;
    int32_t detectionTimes;
    int32_t lastDetectedRtt;
    int32_t startDetectedRtt;
    bool isReachRTTPeak;
    double raw_loss_rate_fd;
    double after_arq_loss_rate_fd;
    bool lock_loss_detection;
    bool lock_delay_detection;

    /* Logged state flags. */
    bool bandwidth_promotion;
    bool delay_congestion;
    bool loss_congestion;
    bool major_congestion;

    /* Mode. */
    int32_t jump_to_CC_1; /* which mode currently drives the estimate */
    int32_t jump_to_CC_2;
    bool extra_smooth_mode_;
    bool detect_small_network_buffer;
    bool detect_loss_type_;
    bool remote_feedback_valid; /* copied from each feedback message */
    int32_t bwe_update_cnt;     /* climbing epochs counted by the output query */
    bool congestion_reached;    /* the target has dropped at least once */
} BackChannel;

typedef struct VelmoBwEst_s {
    struct list_head node; /* in the controller's estimator list */
    uint32_t cid;
    uint32_t uid; /* 0: the media server's uplink feedback */
    void *ch;
    BackChannel *bc;
    int32_t current_frn_;       /* newest sent frame number; -1 after a reset */
    int64_t *frame_time_stamp_; /* VELMO_BWE_SENT_FRAME_SLOTS send times, by frame number & 0xFF */
    int32_t video_sent_br_;     /* the channel's average sent video rate while CC 2.0 drives */
    uint32_t sent_packets_;     /* packets sent since the last processing run */
    uint32_t max_bitrate_send_kbps_;
    int32_t min_bitrate_;
    int32_t start_kbps_;
    int32_t target_bitrate_;
    int32_t target_send_bitrate_;
    int32_t prev_target_send_br_;
    int32_t max_video_bandwidth_;
    int32_t recent_max_bw_; /* latest estimate that was not a decrease; -1 after a reset */
    uint8_t target_fec_level_;
    int32_t last_output_target_br_;
    uint8_t last_output_fec_level_;
    int64_t last_output_rtt_;
    double last_output_loss_;
    bool enableCopaCongestionControl;
    int32_t switched_algorithm_sensitive_level; /* -1: none */
    int32_t bandwidth_aggressive_level_;
    uint32_t n_malformed_feedback_; /* feedback messages refused as malformed */
} VelmoBwEst;

/* A new estimator, not in any list. NULL config or config without `ch` is a programming error
 * (logged, abort). Unset constraints take min 50000, max 6500000 and start 1024000 bit/s. */
VelmoBwEst *VelmoBwEst_Create(const VelmoBwEstConfig *config);
void VelmoBwEst_Destroy(VelmoBwEst *self);
/* Each value / 1000 (toward zero, so -1 stores 0) into min, max and start. */
void VelmoBwEst_SetBitrates(VelmoBwEst *self, int64_t min_bps, int64_t max_bps, int64_t start_bps);
void VelmoBwEst_SetCcVersion(VelmoBwEst *self, VelmoCcVersion ver);
/* Estimation starts afresh; the back channel keeps its last estimate (soft reset). */
void VelmoBwEst_Reset(VelmoBwEst *self);
/* Records a sent frame's send time for round-trip measurement. */
void VelmoBwEst_SetSentFrameInfo(VelmoBwEst *self, uint32_t frn, int64_t at_time);
/* Takes in one back-channel message; true when a good/bad or bandwidth report was consumed. A
 * malformed message changes nothing and gives false. */
bool VelmoBwEst_SetFeedbackMsg(VelmoBwEst *self, VelmoFeedback *msg);
/* One processing pass: decides whether a rate update is due and runs it. */
void VelmoBwEst_Process(VelmoBwEst *self, int64_t at_time);
/* Target (bit/s), loss (0..255), rtt (ms), jitter (ms of queueing delay) and FEC level; true when the
 * target or the FEC level changed since the last reported output. */
bool VelmoBwEst_GetNetworkParameters(VelmoBwEst *self, int32_t *target_bps, uint8_t *loss, int64_t *rtt,
                                     int64_t *jitter, uint8_t *fec_level);

/* The media share of a target when `fec_ratio` media packets go with one FEC packet. */
uint32_t GetMediaTargetBps(uint32_t target_bps, uint8_t fec_ratio);

/* Bytes one estimator holds: the estimator, its back channel and their tables. */
size_t VelmoBwEst_MemoryBytes(void);

/* What the estimator reads of its channel's local video statistics: the first local video stream's
 * smoothed 1-second rates in kbit/s (`kbps_avg`, `kbps_origin_avg`). Installed by the channel
 * statistics unit; until then both read 0 (no sent video known). */
typedef struct {
    int32_t (*video_kbps_avg)(void *ch);
    int32_t (*video_kbps_origin_avg)(void *ch);
} VelmoBwEstChannelStats;
void VelmoBwEst_SetChannelStats(const VelmoBwEstChannelStats *stats);

#ifdef __cplusplus
}
#endif

#endif

/* The VELMO_CC network controller: one bandwidth estimator per remote receiver that sends feedback,
 * plus, with uplink estimation on, one for the path to the media server (uid 0). After every
 * feedback message and every change of the limits it merges the live estimators into one target for
 * the channel. Service thread only; no lock. */
#ifndef RTC_CONGESTION_CONTROLLER_VELMO_CC_NETWORK_CONTROLLER_H
#define RTC_CONGESTION_CONTROLLER_VELMO_CC_NETWORK_CONTROLLER_H

#include "congestion_controller/network_control.h"
#include "congestion_controller/velmo_bwe.h"
#include "rtc_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A receiver counts for the target while its reports keep arriving at most this far apart. */
#define VELMO_CC_FEEDBACK_ACTIVE_MS 4000
/* The merged target never goes below this. */
#define VELMO_CC_MIN_BANDWIDTH_BPS 50000
/* Receiver estimators one controller keeps at most. Each is created by a peer's first report, under
 * a user id the peer declares itself, so without a bound any peer could make the sender allocate
 * without end. */
#define VELMO_CC_MAX_REMOTE_ESTIMATORS 32

typedef struct {
    NetworkControllerInterface interface;
    rtc_list_t velmo_bwe_list_; /* VelmoBwEst, in order of creation */
    void *ch;
    uint64_t false_uplink_dropped_; /* peer feedback that claimed uid 0, the media server's */
    uint8_t estimate_cc_version_;   /* the latest network estimate's congestion-control version; 0 before one */
    /* The limits of the latest OnTargetRateConstraints as every estimator got them (bit/s, -1: none given);
     * an estimator added later (a receiver whose first report comes after the application changed its
     * limits) gets them too, not those of creation. */
    bool limits_set_;
    int64_t limits_min_bps_, limits_max_bps_, limits_start_bps_;
} VelmoCcNetworkController;

/* NULL config or context is a programming error (logged, abort). */
VelmoCcNetworkController *VelmoCcNetworkController_Create(const NetworkControllerConfig *config);
void VelmoCcNetworkController_Destroy(VelmoCcNetworkController *self);
/* The congestion-control version (1 or 2) of the latest network estimate; 0 before the first. */
uint8_t VelmoCcNetworkController_EstimateCcVersion(const VelmoCcNetworkController *self);
/* Every estimator starts afresh; none is removed. */
void VelmoCcNetworkController_Reset(VelmoCcNetworkController *self);

/* Whether the channel estimates its uplink (enable_bandwidth_est_uplink); the channel installs it.
 * Until then the uplink counts as estimated, as a freshly prepared channel has it. */
typedef int (*velmo_cc_uplink_enabled_f)(void *ch);
void VelmoCcNetworkController_SetUplinkEnabledHook(velmo_cc_uplink_enabled_f hook);

/* The estimator functions the controller calls: the real ones, or under VELMO_TESTING those a test
 * installs to drive the merge with estimators whose outputs it sets. */
typedef struct {
    VelmoBwEst *(*create)(const VelmoBwEstConfig *config);
    void (*destroy)(VelmoBwEst *self);
    void (*reset)(VelmoBwEst *self);
    void (*set_bitrates)(VelmoBwEst *self, int64_t min_bps, int64_t max_bps, int64_t start_bps);
    void (*set_sent_frame_info)(VelmoBwEst *self, uint32_t frn, int64_t at_time);
    bool (*set_feedback_msg)(VelmoBwEst *self, VelmoFeedback *msg);
    void (*process)(VelmoBwEst *self, int64_t at_time);
    bool (*get_network_parameters)(VelmoBwEst *self, int32_t *target_bps, uint8_t *loss, int64_t *rtt, int64_t *jitter,
                                   uint8_t *fec_level);
} VelmoCcEstimatorOps;

#ifdef VELMO_TESTING
/* NULL restores the real estimator. */
void VelmoCcNetworkController_SetEstimatorOps(const VelmoCcEstimatorOps *ops);
#endif

#ifdef __cplusplus
}
#endif

#endif

/* The network-controller interface behind the send-side congestion-control facade: the records a
 * controller takes and returns, the operation table every concrete controller begins with, and the
 * factory that creates a controller by type. Times are int64 ms of the monotonic tick, rates int64
 * bit/s. Service thread only. */
#ifndef RTC_CONGESTION_CONTROLLER_NETWORK_CONTROL_H
#define RTC_CONGESTION_CONTROLLER_NETWORK_CONTROL_H

#include <stdbool.h>
#include <stdint.h>

#include "congestion_controller/network_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    CONGESTION_CONTROLLER_TYPE_INVALID = -1,
    CONGESTION_CONTROLLER_TYPE_VELMO_CC = 0,
    CONGESTION_CONTROLLER_TYPE_REMB = 1,
    CONGESTION_CONTROLLER_TYPE_TRANSPORT_CC = 2,
    CONGESTION_CONTROLLER_TYPE_JORV_CC = 3,
} CongestionControlType;

typedef struct {
    int64_t send_time;
    int64_t sequence_number; /* the packet's 16-bit drem sequence */
} SentPacket;

typedef struct {
    int64_t send_time;
    int64_t sequence_number; /* the video stream's frame sequence */
} SentFrame;

/* Declared for the interface; nothing produces it. */
typedef struct {
    uint32_t cid;
    uint32_t uid;
    int64_t send_time;
    int64_t sequence_number;
} RecvPacket;

typedef struct {
    int64_t receive_time;
    int64_t target_bitrate;
    float loss;
    uint32_t rtt; /* ms */
} NetworkParameters;

typedef struct {
    int64_t at_time;
    int64_t bandwidth; /* the target, bit/s */
    int64_t round_trip_time;
    uint8_t fraction_loss; /* 0..255 */
    float loss_ratio;      /* fraction_loss / 255 */
    float smooth_loss_ratio;
    int64_t jitter;
    uint8_t fec_level;
    uint8_t cc_version; /* 1 or 2 */
    int64_t bwe_period;
} NetworkEstimate;

typedef struct {
    int64_t at_time;
    NetworkEstimate network_estimate;
    int64_t target_rate;
} TargetTransferRate;

/* The optional result of a controller call. */
typedef struct {
    struct {
        bool is_set;
        TargetTransferRate value;
    } target_rate;
} NetworkControlUpdate;

typedef struct {
    CongestionControlType type;
    void *context; /* the channel */
    TargetRateConstraints constraints;
} NetworkControllerConfig;

/* Operations a controller may leave NULL (absent). */
typedef struct NetworkControllerBase {
    void (*OnSentPacket)(struct NetworkControllerBase *controller, SentPacket *msg);
    void (*OnRecvPacket)(struct NetworkControllerBase *controller, RecvPacket *msg);
    NetworkControlUpdate (*OnSentFrame)(struct NetworkControllerBase *controller, SentFrame *msg);
    NetworkControlUpdate (*OnTargetRateConstraints)(struct NetworkControllerBase *controller,
                                                    TargetRateConstraints *msg);
    NetworkControlUpdate (*OnVelmoFeedback)(struct NetworkControllerBase *controller, VelmoFeedback *msg);
    NetworkControlUpdate (*OnNetworkParametersReceived)(struct NetworkControllerBase *controller,
                                                        NetworkParameters *msg);
    void (*OnUserLeft)(struct NetworkControllerBase *controller, uint32_t uid);
    CongestionControlType type;
    TargetRateConstraints constraints;
} NetworkControllerBase;

/* Every concrete controller begins with this record, so the facade reaches any controller through it. */
typedef struct {
    NetworkControllerBase interface;
} NetworkControllerInterface;

/* A controller of config->type, or NULL (unsupported type, or the controller could not be built).
 * A NULL config is a programming error (logged, abort). */
NetworkControllerInterface *NetworkControllerInterface_Create(const NetworkControllerConfig *config);
void NetworkControllerInterface_Destroy(NetworkControllerInterface *controller);
void NetworkControllerInterface_Reset(NetworkControllerInterface *controller);

#ifdef __cplusplus
}
#endif

#endif

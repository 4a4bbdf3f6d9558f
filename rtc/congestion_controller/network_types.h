/* Records exchanged between the send-side congestion-control facade, its network controller and the
 * bandwidth estimators. Times are int64 milliseconds of the monotonic tick, rates int64 bit/s. */
#ifndef RTC_CONGESTION_CONTROLLER_NETWORK_TYPES_H
#define RTC_CONGESTION_CONTROLLER_NETWORK_TYPES_H

#include <stdbool.h>
#include <stdint.h>

#include "quon/quon_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An optional rate; INT64_MAX in `value` means no limit. */
typedef struct {
    bool is_set;
    int64_t value;
} OptionalDataRate;

typedef struct {
    int64_t at_time;
    OptionalDataRate min_data_rate;
    OptionalDataRate max_data_rate;
    OptionalDataRate starting_rate;
} TargetRateConstraints;

/* One received back-channel message. */
typedef struct {
    int64_t time; /* arrival */
    cid_t cid;
    user_id_t uid; /* the receiver that reported; 0 for the media server */
    int uri;       /* PVideoRtcpFeedback uri: 4 good/bad picture, 5 bandwidth; 0 from the server */
    const uint8_t *payload_values;
    uint32_t payload_len;
    bool remote_feedback_valid; /* set by the controller: it holds more than one estimator */
} VelmoFeedback;

#ifdef __cplusplus
}
#endif

#endif

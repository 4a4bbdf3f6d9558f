/* The control handler of the send-side congestion controller: it decides whether a new target really
 * changed and, if so, pushes it into the channel (the first video stream's FEC target ratio, the
 * channel's target bitrate, the paced sender's budget). Service thread only; no lock. */
#ifndef RTC_CONGESTION_CONTROLLER_CONTROL_HANDLER_H
#define RTC_CONGESTION_CONTROLLER_CONTROL_HANDLER_H

#include <stdbool.h>
#include <stdint.h>

#include "congestion_controller/network_control.h"
#include "paced_sender.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    void *ch;
} ControlHandlerConfig;

typedef struct {
    void *ch;
    TargetTransferRate current_target_rate_msg_; /* the newest target */
    TargetTransferRate last_target_rate_msg_;    /* the one the next target is compared against */
} ControlHandler;

/* NULL config or channel is a programming error (logged, abort). */
ControlHandler *ControlHandler_Create(const ControlHandlerConfig *config);
void ControlHandler_Destroy(ControlHandler *self);
/* Takes the update's target, when it has one, and pushes it on a change. */
void ControlHandler_PostUpdates(ControlHandler *self, const NetworkControlUpdate *update);
/* The change test; the current target becomes the one compared against next time. */
bool ControlHandler_HasNetworkParametersChanged(ControlHandler *self);
void ControlHandler_OnNetworkInvalidation(ControlHandler *self);
/* Pushes the current target into the channel. */
void ControlHandler_OnNetworkChanged(ControlHandler *self);

/* The channel fields and steps a pushed target reaches; the channel units install them. An entry left
 * empty is skipped. */
typedef struct {
    /* &ch->video_fec_ratio[0].target_ratio */
    uint8_t *(*video_fec_target_ratio)(void *ch);
    /* channel_update_target_bw: stores the target and its media share and tells the application */
    void (*channel_update_target_bw)(void *ch, uint32_t target_bps, uint8_t fec_ratio);
    /* &ch->video_paced_sender */
    video_paced_sender_t *(*video_paced_sender)(void *ch);
} ControlHandlerChannelHooks;

void ControlHandler_SetChannelHooks(const ControlHandlerChannelHooks *hooks);

#ifdef __cplusplus
}
#endif

#endif

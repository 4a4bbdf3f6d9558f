/* The send-side congestion controller of a channel: the facade through which the channel and the
 * video feedback handlers feed congestion control (sent frames and packets, receiver and server
 * feedback, bitrate limits, users leaving). A controller chosen by type does the estimation; every
 * target it produces goes through the control handler into the channel. Service thread only.
 *
 * Every call checks its arguments: a NULL facade (for example after a failed creation), a facade
 * without controller or handler, or a NULL message is logged and does nothing. */
#ifndef RTC_CONGESTION_CONTROLLER_SEND_SIDE_CONGESTION_CONTROLLER_H
#define RTC_CONGESTION_CONTROLLER_SEND_SIDE_CONGESTION_CONTROLLER_H

#include <stdint.h>

#include "congestion_controller/control_handler.h"
#include "congestion_controller/network_control.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtc_channel;

typedef struct {
    CongestionControlType type;
    void *context; /* the channel */
    struct {
        bool is_set;
        NetworkControllerConfig value;
    } initial_config;
} SendSideCongestionControllerConfig;

typedef struct SendSideCongestionController {
    CongestionControlType type;
    void *context_;
    ControlHandler *control_handler_;
    NetworkControllerInterface *controller_;
    struct {
        bool is_set;
        NetworkControllerConfig value;
    } initial_config_;
} SendSideCongestionController;

/* NULL when the controller or the handler cannot be built. A NULL config is a programming error
 * (logged, abort). */
SendSideCongestionController *SendSideCongestionController_Create(const SendSideCongestionControllerConfig *config);
/* The channel's join preparation: a VELMO_CC controller with the channel as context and the three
 * limits present (at_time 0). */
SendSideCongestionController *SendSideCongestionController_CreateForChannel(struct rtc_channel *ch, int64_t min_bps,
                                                                            int64_t max_bps, int64_t start_bps);
void SendSideCongestionController_Destroy(SendSideCongestionController *self);
/* Every estimator starts afresh; the handler keeps its targets. */
void SendSideCongestionController_Reset(SendSideCongestionController *self);
void SendSideCongestionController_OnSentPacket(SendSideCongestionController *self, SentPacket *sent_packet);
void SendSideCongestionController_OnSentFrame(SendSideCongestionController *self, SentFrame *sent_frame);
void SendSideCongestionController_OnRecvPacket(SendSideCongestionController *self, RecvPacket *recv_packet);
/* 0, or -1 for a NULL facade or one without controller or handler. */
int SendSideCongestionController_OnVelmoFeedback(SendSideCongestionController *self, VelmoFeedback *feedback);
void SendSideCongestionController_OnJorvNetworkParametersReceived(SendSideCongestionController *self,
                                                                  int64_t target_bitrate, float loss, uint32_t rtt);
void SendSideCongestionController_SetBweBitrates(SendSideCongestionController *self, int32_t start_bitrate_bps,
                                                 int32_t min_bitrate_bps, int32_t max_bitrate_bps);
void SendSideCongestionController_RemoveUser(SendSideCongestionController *self, uint32_t uid);

#ifdef __cplusplus
}
#endif

#endif

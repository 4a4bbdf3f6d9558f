/*
 * Routes every congestion-control input of a channel to the network controller's operation table,
 * and feeds any target the controller returns to the control handler. Create builds the controller
 * first and the handler second, tearing down a half-built facade if either fails. Every later call
 * must first pass _usable, and then invokes an operation only if the controller filled it in.
 * Operations that return a NetworkControlUpdate go through _apply, which writes the handler's
 * current target and runs its change test. As a result, the channel hears only of targets that
 * differ from the last one.
 */
#include "congestion_controller/send_side_congestion_controller.h"

#include <stdlib.h>

#include "huro_mm.h"
#include "huro_time.h"
#include "rtc_log.h"

namespace {

/* The facade's argument check: false (after the log line) when the call must do nothing. */
bool _usable(const SendSideCongestionController *self)
{
    if (self == NULL) {
        RTC_LOG0(RTC_LOG_ERROR, "Check (%s) error\n", "self");
        return false;
    }
    if (self->controller_ == NULL || self->control_handler_ == NULL) {
        RTC_LOG0(RTC_LOG_ERROR, "Check (%s) error\n", "self->controller_ && self->control_handler_");
        return false;
    }
    return true;
}

// Logs the given expression text and returns false when msg is NULL.
bool _has(const void *msg, const char *what)
{
    if (msg != NULL) return true;
    RTC_LOG0(RTC_LOG_ERROR, "Check (%s) error\n", what);
    return false;
}

NetworkControllerBase *_ops(SendSideCongestionController *self)
{
    return &self->controller_->interface;
}

// Same effect as ControlHandler_PostUpdates on an update taken by reference: an update without a
// target changes nothing.
void _apply(SendSideCongestionController *self, const NetworkControlUpdate &update)
{
    if (!update.target_rate.is_set) return;
    self->control_handler_->current_target_rate_msg_ = update.target_rate.value;
    ControlHandler_OnNetworkInvalidation(self->control_handler_);
}

}  // namespace

extern "C" {

SendSideCongestionController *SendSideCongestionController_Create(const SendSideCongestionControllerConfig *config)
{
    if (config == NULL) {
        RTC_LOG0(RTC_LOG_ERROR, "Check (%s) error\n", "config");
        abort();
    }
    auto *self = static_cast<SendSideCongestionController *>(huro_calloc(1, sizeof(SendSideCongestionController)));
    self->type = config->type;
    self->context_ = config->context;

    NetworkControllerConfig controller_config{};
    // A present initial config is used whole, so its own type and context, not config->type and
    // config->context, choose and bind the controller.
    if (config->initial_config.is_set) {
        self->initial_config_.is_set = true;
        self->initial_config_.value = config->initial_config.value;
        controller_config = config->initial_config.value;
    } else {
        // Without an initial config the controller gets zeroed constraints: min, max and starting
        // rate are all absent.
        controller_config.type = config->type;
        controller_config.context = config->context;
    }

    self->controller_ = NetworkControllerInterface_Create(&controller_config);
    if (self->controller_ == NULL) {
        RTC_LOGE(LM_BWE, "network_control_interface_create failed\n");
    } else {
        const ControlHandlerConfig handler_config{config->context};
        self->control_handler_ = ControlHandler_Create(&handler_config);
        if (self->control_handler_ == NULL) RTC_LOGE(LM_BWE, "ControlHandler_Create failed\n");
    }
    // Destroy skips NULL members, so it can release a facade whose controller or handler failed to
    // build.
    if (self->controller_ == NULL || self->control_handler_ == NULL) {
        RTC_LOGE(LM_BWE, "Create SendSideCongestionController %p failed!\n", static_cast<void *>(self));
        SendSideCongestionController_Destroy(self);
        return NULL;
    }
    RTC_LOGD(LM_BWE, "Create SendSideCongestionController %p success.\n", static_cast<void *>(self));
    return self;
}

SendSideCongestionController *SendSideCongestionController_CreateForChannel(struct rtc_channel *ch, int64_t min_bps,
                                                                            int64_t max_bps, int64_t start_bps)
{
    // The outer type and context match the initial config, so the controller and the handler are
    // both bound to the same channel.
    SendSideCongestionControllerConfig config{};
    config.type = CONGESTION_CONTROLLER_TYPE_VELMO_CC;
    config.context = ch;
    config.initial_config.is_set = true;
    NetworkControllerConfig &value = config.initial_config.value;
    value.type = CONGESTION_CONTROLLER_TYPE_VELMO_CC;
    value.context = ch;
    value.constraints.at_time = 0;
    value.constraints.min_data_rate = {true, min_bps};
    value.constraints.max_data_rate = {true, max_bps};
    value.constraints.starting_rate = {true, start_bps};
    return SendSideCongestionController_Create(&config);
}

void SendSideCongestionController_Destroy(SendSideCongestionController *self)
{
    // The controller is released before the handler, and each only if it was built.
    if (self == NULL) return;
    if (self->controller_ != NULL) NetworkControllerInterface_Destroy(self->controller_);
    if (self->control_handler_ != NULL) ControlHandler_Destroy(self->control_handler_);
    RTC_LOGD(LM_BWE, "Destroy SendSideCongestionController %p\n", static_cast<void *>(self));
    huro_free(self);
}

void SendSideCongestionController_Reset(SendSideCongestionController *self)
{
    if (!_usable(self)) return;
    NetworkControllerInterface_Reset(self->controller_);
}

void SendSideCongestionController_OnSentPacket(SendSideCongestionController *self, SentPacket *sent_packet)
{
    if (!_usable(self) || !_has(sent_packet, "sent_packet")) return;
    // Sent packets produce no update, so nothing reaches the handler from this path.
    if (_ops(self)->OnSentPacket != NULL) _ops(self)->OnSentPacket(_ops(self), sent_packet);
}

void SendSideCongestionController_OnSentFrame(SendSideCongestionController *self, SentFrame *sent_frame)
{
    if (!_usable(self) || !_has(sent_frame, "sent_frame")) return;
    if (_ops(self)->OnSentFrame != NULL) _apply(self, _ops(self)->OnSentFrame(_ops(self), sent_frame));
}

// Received packets are ignored by the facade; the controller's OnRecvPacket is never called from
// here.
void SendSideCongestionController_OnRecvPacket(SendSideCongestionController *self, RecvPacket *recv_packet)
{
    (void)self;
    (void)recv_packet;
}

int SendSideCongestionController_OnVelmoFeedback(SendSideCongestionController *self, VelmoFeedback *feedback)
{
    if (!_usable(self)) return -1;
    // A NULL message is logged but still returns 0; only an unusable facade gives -1.
    if (!_has(feedback, "feedback")) return 0;
    if (_ops(self)->OnVelmoFeedback != NULL) _apply(self, _ops(self)->OnVelmoFeedback(_ops(self), feedback));
    return 0;
}

void SendSideCongestionController_OnJorvNetworkParametersReceived(SendSideCongestionController *self,
                                                                  int64_t target_bitrate, float loss, uint32_t rtt)
{
    if (!_usable(self)) return;
    // Stamped with the current tick, since the caller supplies only the three measured values.
    NetworkParameters params{static_cast<int64_t>(huro_tick_now()), target_bitrate, loss, rtt};
    if (_ops(self)->OnNetworkParametersReceived != NULL)
        _apply(self, _ops(self)->OnNetworkParametersReceived(_ops(self), &params));
}

void SendSideCongestionController_SetBweBitrates(SendSideCongestionController *self, int32_t start_bitrate_bps,
                                                 int32_t min_bitrate_bps, int32_t max_bitrate_bps)
{
    if (!_usable(self)) return;
    TargetRateConstraints constraints{};
    constraints.at_time = static_cast<int64_t>(huro_tick_now());
    // A non-positive bound means no bound: min becomes 0, max becomes INT64_MAX (no limit), and a
    // non-positive start leaves the starting rate absent. For example, start -1, min 100000 and
    // max 0 give min 100000, an unlimited max and no starting rate.
    constraints.min_data_rate = {true, min_bitrate_bps > 0 ? min_bitrate_bps : 0};
    constraints.max_data_rate = {true, max_bitrate_bps > 0 ? max_bitrate_bps : INT64_MAX};
    constraints.starting_rate = {start_bitrate_bps > 0, start_bitrate_bps > 0 ? start_bitrate_bps : 0};
    if (_ops(self)->OnTargetRateConstraints != NULL)
        _apply(self, _ops(self)->OnTargetRateConstraints(_ops(self), &constraints));
}

void SendSideCongestionController_RemoveUser(SendSideCongestionController *self, uint32_t uid)
{
    if (!_usable(self)) return;
    if (_ops(self)->OnUserLeft != NULL) _ops(self)->OnUserLeft(_ops(self), uid);
}

}  // extern "C"

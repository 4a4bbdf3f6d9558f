/*
 * Turns each new target transfer rate into channel updates, but only when the estimate has really
 * moved. A target arrives through PostUpdates, or from the facade writing current_target_rate_msg_
 * directly. OnNetworkInvalidation then runs the change test, and OnNetworkChanged pushes the
 * bandwidth and FEC level out through a hook table. SetChannelHooks fills that table once per
 * process, and every ControlHandler shares it.
 */
#include "congestion_controller/control_handler.h"

#include <stdlib.h>

#include "huro_mm.h"
#include "rtc_log.h"

namespace {

// Zero-initialized static storage, so until SetChannelHooks runs, every hook step in
// OnNetworkChanged is skipped.
ControlHandlerChannelHooks s_hooks;

}  // namespace

extern "C" {

void ControlHandler_SetChannelHooks(const ControlHandlerChannelHooks *hooks)
{
    // Copies the whole table; a NULL argument clears every entry.
    s_hooks = hooks != NULL ? *hooks : ControlHandlerChannelHooks{};
}

ControlHandler *ControlHandler_Create(const ControlHandlerConfig *config)
{
    if (config == NULL || config->ch == NULL) {
        RTC_LOG0(RTC_LOG_ERROR, "Check (%s) error\n", "config && config->ch");
        abort();
    }
    auto *self = static_cast<ControlHandler *>(huro_calloc(1, sizeof(ControlHandler)));
    self->ch = config->ch;
    return self;
}

void ControlHandler_Destroy(ControlHandler *self)
{
    if (self == NULL) {
        RTC_LOG0(RTC_LOG_ERROR, "Check (%s) error\n", "self");
        return;
    }
    huro_free(self);
}

void ControlHandler_PostUpdates(ControlHandler *self, const NetworkControlUpdate *update)
{
    if (self == NULL || update == NULL) {
        RTC_LOG0(RTC_LOG_ERROR, "Check (%s) error\n", "self && update");
        return;
    }
    // An update without a target leaves both stored targets untouched, so nothing is pushed.
    if (!update->target_rate.is_set) return;
    self->current_target_rate_msg_ = update->target_rate.value;
    ControlHandler_OnNetworkInvalidation(self);
}

bool ControlHandler_HasNetworkParametersChanged(ControlHandler *self)
{
    const NetworkEstimate &now = self->current_target_rate_msg_.network_estimate;
    const NetworkEstimate &last = self->last_target_rate_msg_.network_estimate;
    // A zero bandwidth counts as a change only on the step into zero, so repeated zero targets
    // push nothing. Otherwise the bandwidth or the FEC level must differ: 500000 with fec 2
    // followed by 500000 with fec 3 is a change.
    const bool changed =
        now.bandwidth == 0 ? last.bandwidth != 0 : (now.bandwidth != last.bandwidth || now.fec_level != last.fec_level);
    // Copied whether or not anything changed, so each call consumes the comparison: a second call
    // without a new target returns false.
    self->last_target_rate_msg_ = self->current_target_rate_msg_;
    return changed;
}

void ControlHandler_OnNetworkInvalidation(ControlHandler *self)
{
    if (ControlHandler_HasNetworkParametersChanged(self)) ControlHandler_OnNetworkChanged(self);
}

void ControlHandler_OnNetworkChanged(ControlHandler *self)
{
    const NetworkEstimate &e = self->current_target_rate_msg_.network_estimate;
    // Narrowed to 32 bits for the bitrate hook, the pacer and the kbps log line.
    const uint32_t target = static_cast<uint32_t>(e.bandwidth);
    const uint8_t fec = e.fec_level;

    uint8_t *fec_target = s_hooks.video_fec_target_ratio != NULL ? s_hooks.video_fec_target_ratio(self->ch) : NULL;
    // The first video stream's FEC target ratio is written only when it differs from the new
    // level.
    if (fec_target != NULL && *fec_target != fec) *fec_target = fec;
    if (s_hooks.channel_update_target_bw != NULL) s_hooks.channel_update_target_bw(self->ch, target, fec);
    video_paced_sender_t *pacer = s_hooks.video_paced_sender != NULL ? s_hooks.video_paced_sender(self->ch) : NULL;
    if (pacer != NULL) video_paced_sender_update_bw(pacer, target);
    RTC_LOGD(LM_BWE, "bwe-changed: bwe_kbps=%u fec_ratio=%u\n", target / 1000, fec);
}

}  // extern "C"

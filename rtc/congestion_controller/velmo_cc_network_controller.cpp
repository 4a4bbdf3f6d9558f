/*
 * Keeps one bandwidth estimator for the uplink (uid 0) and up to a fixed number of receiver
 * estimators, one per remote uid, in an intrusive list owned by the controller. Create fills the
 * base's callback table, so sent-frame notices, rate constraints and feedback all arrive through
 * those callbacks and are passed to every estimator, or to the one matching the feedback's uid.
 * After constraints or feedback, the estimators' outputs are merged into at most one target-rate
 * update. Every estimator call goes through the s_est operation table, which testing builds can
 * replace. The latest constraints are cached so that estimators added later start with the same
 * limits.
 */
#include "congestion_controller/velmo_cc_network_controller.h"

#include <stdlib.h>

#include "congestion_controller/velmo_bwe.h"
#include "huro_mm.h"
#include "rtc_log.h"
#include "rtc_service_cfg.h"

namespace {

// When the uplink and best receiver targets differ by more than this many bps, the FEC level comes
// from the chosen side alone; otherwise the smaller nonzero level of the two sides is used.
constexpr int64_t kFecSideChoiceBps = 99999;

// Consulted only in Create; while it is null, every new controller gets an uplink estimator.
velmo_cc_uplink_enabled_f s_uplink_enabled_hook;

// Positional initialisation, so the entries must follow the field order of VelmoCcEstimatorOps:
// create, destroy, reset, set_bitrates, set_sent_frame_info, set_feedback_msg, process,
// get_network_parameters.
constexpr VelmoCcEstimatorOps kRealEstimator = {
    VelmoBwEst_Create,           VelmoBwEst_Destroy,        VelmoBwEst_Reset,   VelmoBwEst_SetBitrates,
    VelmoBwEst_SetSentFrameInfo, VelmoBwEst_SetFeedbackMsg, VelmoBwEst_Process, VelmoBwEst_GetNetworkParameters,
};
#ifdef VELMO_TESTING
// A mutable copy, so VelmoCcNetworkController_SetEstimatorOps can swap in other operations.
VelmoCcEstimatorOps s_est = kRealEstimator;
#else
constexpr const VelmoCcEstimatorOps &s_est = kRealEstimator;
#endif

/* One estimator's output as the selection keeps it. */
struct Side {
    uint32_t uid = 0;
    int32_t target = 0;
    int64_t rtt = 0;
    int64_t jitter = 0;
    uint8_t fraction_loss = 0;
    float loss_ratio = 0;
    float smooth_loss_ratio = 0;
    // Zero means no FEC level was reported; the merge skips zeros when it takes a minimum.
    uint8_t fec = 0;
    // 2 when the back channel's jump_to_CC_2 is set, otherwise 1.
    uint8_t cc_version = 0;
};

VelmoCcNetworkController *_self(NetworkControllerBase *base)
{
    // Assumes the base sits at the controller's own address, since callbacks only ever get the
    // base pointer that Create installed.
    return reinterpret_cast<VelmoCcNetworkController *>(base);
}

/* A broken caller contract: logged, then the process ends. */
void _check_abort(bool ok, const char *what)
{
    if (ok) return;
    RTC_LOG0(RTC_LOG_ERROR, "Check (%s) error\n", what);
    abort();
}

// Reads pos->next after the body runs, so the body must not unlink pos; Destroy uses its own loop
// for that reason.
#define _for_each_bwe(pos, self)                                                                          \
    for (struct list_head *pos = (self)->velmo_bwe_list_.head.next; pos != &(self)->velmo_bwe_list_.head; \
         pos = pos->next)

VelmoBwEst *_bwe(struct list_head *pos)
{
    return list_entry(pos, VelmoBwEst, node);
}

// Unlinks first and keeps count in step with the list, because count drives the receiver bound and
// remote_feedback_valid.
void _unlink_and_destroy(VelmoCcNetworkController *self, VelmoBwEst *bwe)
{
    list_del(&bwe->node);
    self->velmo_bwe_list_.count--;
    s_est.destroy(bwe);
}

VelmoBwEst *__FindVelmoBwEst(VelmoCcNetworkController *self, uint32_t cid, uint32_t uid)
{
    // Matches on uid only; the cid is just checked afterwards, and never for the uplink.
    _for_each_bwe(pos, self)
    {
        VelmoBwEst *bwe = _bwe(pos);
        if (bwe->uid != uid) continue;
        /* A user who reappears under another channel id starts afresh. */
        if (uid != 0 && bwe->cid != cid) {
            bwe->cid = cid;
            s_est.reset(bwe);
        }
        return bwe;
    }
    return NULL;
}

bool _counts_for_target(const VelmoBwEst *bwe)
{
    // The uplink always counts; a receiver counts while either of its back-channel activity flags
    // is still set.
    return bwe->uid == 0 || bwe->bc->bcm_active || bwe->bc->bwe_active;
}

/* Makes room for one more receiver estimator: the oldest one that no longer counts for the target
 * goes. False when every receiver is live. */
bool _make_room(VelmoCcNetworkController *self)
{
    uint32_t remote = 0;
    VelmoBwEst *idle = NULL;
    _for_each_bwe(pos, self)
    {
        VelmoBwEst *bwe = _bwe(pos);
        if (bwe->uid == 0) continue;
        ++remote;
        // Added at the tail, so list order is age order and the first idle receiver found is the
        // oldest.
        if (idle == NULL && !_counts_for_target(bwe)) idle = bwe;
    }
    // E.g. with the bound at N and N-1 receivers, nothing is removed. With N receivers, the oldest
    // idle one is destroyed, and the caller then adds one, bringing the count back to N.
    if (remote < VELMO_CC_MAX_REMOTE_ESTIMATORS) return true;
    if (idle == NULL) return false;
    RTC_LOGN(LM_BWE, "del idle VelmoBwEst for cid=%u uid=%u to make room\n", idle->cid, idle->uid);
    _unlink_and_destroy(self, idle);
    return true;
}

VelmoBwEst *__AddVelmoBwEst(VelmoCcNetworkController *self, uint32_t cid, uint32_t uid)
{
    // The uplink bypasses the receiver bound.
    if (uid != 0 && !_make_room(self)) {
        RTC_RATELIMIT_DEFINE(s_full_limit);
        RTC_LOG_LIMITED(&s_full_limit, LM_BWE, RTC_LOG_WARNING, "too many receivers (%u), uid=%u refused\n",
                        self->velmo_bwe_list_.count, uid);
        return NULL;
    }
    VelmoBwEstConfig config{};
    config.cid = cid;
    config.uid = uid;
    config.ch = self->ch;
    config.constraints = self->interface.interface.constraints;
    config.cc_version = static_cast<VelmoCcVersion>(service_cfg_current()->velmo_cc_ver);
    VelmoBwEst *bwe = s_est.create(&config);
    if (bwe == NULL) {
        RTC_LOGE(LM_BWE, "VelmoBwEst_Create failed\n");
        return NULL;
    }
    // A receiver that joins after constraints arrived gets the same clamped limits as the existing
    // estimators.
    if (self->limits_set_)
        s_est.set_bitrates(bwe, self->limits_min_bps_, self->limits_max_bps_, self->limits_start_bps_);
    list_add_tail(&bwe->node, &self->velmo_bwe_list_.head);
    self->velmo_bwe_list_.count++;
    RTC_LOGN(LM_BWE, "add VelmoBwEst for cid=%u uid=%u\n", cid, uid);
    return bwe;
}

/* Merges the live estimators into one target; an empty update when nothing changed or the merged
 * target lies above the maximum the controller was created with. */
NetworkControlUpdate __MaybeTriggerOnNetworkChanged(VelmoCcNetworkController *self, int64_t at_time)
{
    NetworkControlUpdate update{};
    bool changed = false;
    bool uplink_included = false;
    Side uplink, receiver;
    uint8_t receiver_fec = 0;

    _for_each_bwe(pos, self)
    {
        VelmoBwEst *bwe = _bwe(pos);
        BackChannel *bc = bwe->bc;
        if (bwe->uid != 0) {
            // A zero timestamp means no message was ever seen, so the flag is kept. The expiry
            // happens only here, so it waits for the next constraints or feedback call.
            if (bc->bcm_active && bc->last_good_bad_msg_time > 0 &&
                at_time - bc->last_good_bad_msg_time > VELMO_CC_FEEDBACK_ACTIVE_MS) {
                bc->bcm_active = false;
                RTC_LOGN(LM_BWE, "[%u] reset bcm_active\n", bwe->uid);
            }
            if (bc->bwe_active && bc->last_bwe_msg_time > 0 &&
                at_time - bc->last_bwe_msg_time > VELMO_CC_FEEDBACK_ACTIVE_MS) {
                bc->bwe_active = false;
                RTC_LOGN(LM_BWE, "[%u] reset bwe_active\n", bwe->uid);
            }
        }
        if (!_counts_for_target(bwe)) continue;

        Side s;
        s.uid = bwe->uid;
        // Accumulates over every counted estimator, so the logged value is the running result, not
        // that estimator's own.
        changed |= s_est.get_network_parameters(bwe, &s.target, &s.fraction_loss, &s.rtt, &s.jitter, &s.fec);
        // fraction_loss is out of 255, e.g. 64 gives about 0.251.
        s.loss_ratio = static_cast<float>(s.fraction_loss / 255.0);
        s.smooth_loss_ratio = static_cast<float>(bc->average_packet_loss_rate_smooth);
        s.cc_version = bc->jump_to_CC_2 != 0 ? 2 : 1;
        RTC_LOGI(LM_BWE, "net: uid=%u changed=%d bandwidth=%d rtt=%d loss=%d jitter=%d fec=%u\n", bwe->uid,
                 changed ? 1 : 0, s.target / 1000, static_cast<int>(s.rtt),
                 static_cast<int>(bc->average_packet_loss_rate_smooth * 100), static_cast<int>(s.jitter), s.fec);

        if (bwe->uid == 0) {
            uplink = s;
            uplink_included = true;
            continue;
        }
        // The receiver with the largest positive target wins; on a tie the earlier one in the list
        // stays.
        if (s.target > 0 && s.target > receiver.target) receiver = s;
        // Keeps the smallest nonzero FEC level over all counted receivers, independent of which
        // receiver was picked.
        if (s.fec != 0 && (receiver_fec == 0 || s.fec < receiver_fec)) receiver_fec = s.fec;
    }
    if (!uplink_included) uplink = Side{};
    // The activity-flag expiry above has already taken effect even when no update is returned.
    if (!changed) return update;

    const int64_t P = uplink.target;
    const int64_t U = receiver.target;
    const Side *chosen = &uplink;
    uint8_t fec = uplink.fec;
    // E.g. P=500000 and U=800000: the uplink is narrower and chosen, and the gap of 300000 takes
    // the uplink's FEC. With P=0 or P above U, the receiver is chosen. With U=0, the uplink stays
    // chosen even if its target is zero.
    if (U > 0) {
        const bool uplink_narrower = P > 0 && P < U;
        chosen = uplink_narrower ? &uplink : &receiver;
        const int64_t gap = P > U ? P - U : U - P;
        if (gap > kFecSideChoiceBps)
            fec = uplink_narrower ? uplink.fec : receiver_fec;
        else if (uplink.fec != 0 && receiver_fec != 0)
            fec = uplink.fec < receiver_fec ? uplink.fec : receiver_fec;
        else
            fec = uplink.fec != 0 ? uplink.fec : receiver_fec;
    }
    // Floors the target, so a zero from a missing uplink still yields VELMO_CC_MIN_BANDWIDTH_BPS.
    const int64_t bandwidth = chosen->target > VELMO_CC_MIN_BANDWIDTH_BPS ? chosen->target : VELMO_CC_MIN_BANDWIDTH_BPS;

    const OptionalDataRate &max_rate = self->interface.interface.constraints.max_data_rate;
    const bool out_of_range = max_rate.is_set && bandwidth > max_rate.value;
    // Out of range returns an empty update and leaves estimate_cc_version_ unchanged.
    if (out_of_range) {
        RTC_LOGW(LM_BWE, "Ops: bwe estimate target is out of range bwe=%u\n", static_cast<unsigned>(bandwidth));
    } else {
        update.target_rate.is_set = true;
        TargetTransferRate &rate = update.target_rate.value;
        rate.at_time = at_time;
        NetworkEstimate &e = rate.network_estimate;
        e.at_time = at_time;
        e.bandwidth = bandwidth;
        e.round_trip_time = chosen->rtt;
        e.fraction_loss = chosen->fraction_loss;
        e.loss_ratio = chosen->loss_ratio;
        e.smooth_loss_ratio = chosen->smooth_loss_ratio;
        e.jitter = chosen->jitter;
        e.fec_level = fec;
        e.cc_version = chosen->cc_version;
        // Read back by VelmoCcNetworkController_EstimateCcVersion.
        self->estimate_cc_version_ = chosen->cc_version;
        e.bwe_period = 0;
        rate.target_rate = 0;
    }
    // bandwidth/8/125 is kbps, e.g. 800000 logs 800.
    RTC_LOGI(LM_BWE, "bwe-changed: uid_cnt=%d uid_use=%u bps=%d loss=%d rtt=%d jitter=%d fec=%u\n",
             static_cast<int>(self->velmo_bwe_list_.count), chosen->uid, static_cast<int>(bandwidth / 8 / 125),
             static_cast<int>(chosen->smooth_loss_ratio * 100), static_cast<int>(chosen->rtt),
             static_cast<int>(chosen->jitter), fec);
    return update;
}

void _OnSentPacket(NetworkControllerBase *base, SentPacket *msg)
{
    _check_abort(base != NULL, "this");
    _check_abort(msg != NULL, "msg");
    VelmoCcNetworkController *self = _self(base);
    // Only a counter is bumped on every estimator; msg is checked but not read.
    _for_each_bwe(pos, self) _bwe(pos)->sent_packets_++;
}

NetworkControlUpdate _OnSentFrame(NetworkControllerBase *base, SentFrame *msg)
{
    _check_abort(base != NULL, "this");
    _check_abort(msg != NULL, "msg");
    VelmoCcNetworkController *self = _self(base);
    _for_each_bwe(pos, self)
        s_est.set_sent_frame_info(_bwe(pos), static_cast<uint32_t>(msg->sequence_number), msg->send_time);
    return NetworkControlUpdate{};
}

int64_t _rate_or(const OptionalDataRate &rate, int64_t unset, int64_t unlimited)
{
    if (!rate.is_set) return unset;
    // INT64_MAX stands for no limit and maps to the same value as an unset rate.
    return rate.value == INT64_MAX ? unlimited : rate.value;
}

NetworkControlUpdate _OnTargetRateConstraints(NetworkControllerBase *base, TargetRateConstraints *msg)
{
    _check_abort(base != NULL, "this");
    _check_abort(msg != NULL, "msg");
    VelmoCcNetworkController *self = _self(base);
    const int64_t min = _rate_or(msg->min_data_rate, 0, 0);
    const int64_t max = _rate_or(msg->max_data_rate, -1, -1);
    const int64_t start = _rate_or(msg->starting_rate, -1, -1);
    // An unset minimum becomes 0 and is then raised to VELMO_CC_MIN_BANDWIDTH_BPS. A set maximum
    // or start rate is raised to at least that minimum, while -1 for unset or unlimited passes
    // through unchanged.
    const int64_t min_bps = min > VELMO_CC_MIN_BANDWIDTH_BPS ? min : VELMO_CC_MIN_BANDWIDTH_BPS;
    const int64_t max_bps = max > 0 ? (max > min_bps ? max : min_bps) : max;
    const int64_t start_bps = start > 0 ? (start > min_bps ? start : min_bps) : start;
    _for_each_bwe(pos, self) s_est.set_bitrates(_bwe(pos), min_bps, max_bps, start_bps);
    // Cached for estimators created later by __AddVelmoBwEst.
    self->limits_set_ = true;
    self->limits_min_bps_ = min_bps;
    self->limits_max_bps_ = max_bps;
    self->limits_start_bps_ = start_bps;
    return __MaybeTriggerOnNetworkChanged(self, msg->at_time);
}

NetworkControlUpdate _OnVelmoFeedback(NetworkControllerBase *base, VelmoFeedback *msg)
{
    _check_abort(base != NULL, "this");
    _check_abort(msg != NULL, "msg");
    VelmoCcNetworkController *self = _self(base);
    // Uid 0 is the uplink, reported by the media server alone (uri 0). A peer's record claiming it would
    // steer the uplink estimator, or create one outside the receiver bound that never goes idle.
    if (msg->uid == 0 && msg->uri != 0) {
        ++self->false_uplink_dropped_;
        RTC_RATELIMIT_DEFINE(s_false_uplink_limit);
        RTC_LOG_LIMITED(&s_false_uplink_limit, LM_BWE, RTC_LOG_WARNING,
                        "peer feedback uri=%d claims uid 0, dropped (%llu so far)\n", msg->uri,
                        (unsigned long long)self->false_uplink_dropped_);
        return NetworkControlUpdate{};
    }
    VelmoBwEst *bwe = __FindVelmoBwEst(self, msg->cid, msg->uid);
    if (bwe == NULL) bwe = __AddVelmoBwEst(self, msg->cid, msg->uid);
    if (bwe == NULL) {
        RTC_LOGE(LM_BWE, "AddVelmoBwEst failed\n");
        return NetworkControlUpdate{};
    }
    // True once the list holds two or more estimators, e.g. the uplink plus one receiver.
    msg->remote_feedback_valid = self->velmo_bwe_list_.count > 1;
    // A rejected message is only logged; process still runs and the merge follows.
    if (!s_est.set_feedback_msg(bwe, msg)) RTC_LOGD(LM_BWE, "SetBackChannelMsg failed\n");
    s_est.process(bwe, msg->time);
    return __MaybeTriggerOnNetworkChanged(self, msg->time);
}

void __OnUserLeft(NetworkControllerBase *base, uint32_t uid)
{
    _check_abort(base != NULL, "this");
    VelmoCcNetworkController *self = _self(base);
    // Looked up by uid alone; an unknown uid only logs a warning.
    VelmoBwEst *bwe = __FindVelmoBwEst(self, 0, uid);
    if (bwe == NULL) {
        RTC_LOGW(LM_BWE, "find uid=%u failed\n", uid);
        return;
    }
    RTC_LOGN(LM_BWE, "del VelmoBwEst for cid=%u uid=%u\n", bwe->cid, bwe->uid);
    _unlink_and_destroy(self, bwe);
}

}  // namespace

extern "C" {

#ifdef VELMO_TESTING
void VelmoCcNetworkController_SetEstimatorOps(const VelmoCcEstimatorOps *ops)
{
    // Copied by value, so the caller need not keep ops alive; null restores the real estimator.
    s_est = ops != NULL ? *ops : kRealEstimator;
}
#endif

void VelmoCcNetworkController_SetUplinkEnabledHook(velmo_cc_uplink_enabled_f hook)
{
    // Takes effect only for controllers created afterwards.
    s_uplink_enabled_hook = hook;
}

uint8_t VelmoCcNetworkController_EstimateCcVersion(const VelmoCcNetworkController *self)
{
    // Zero until an in-range target has been published, or when self is null.
    return self != NULL ? self->estimate_cc_version_ : 0;
}

VelmoCcNetworkController *VelmoCcNetworkController_Create(const NetworkControllerConfig *config)
{
    _check_abort(config != NULL && config->context != NULL, "config && config->context");
    // Zeroed memory leaves limits_set_ false and the counters and estimate_cc_version_ at zero.
    auto *self = static_cast<VelmoCcNetworkController *>(huro_calloc(1, sizeof(VelmoCcNetworkController)));
    NetworkControllerBase &base = self->interface.interface;
    base.OnSentPacket = _OnSentPacket;
    base.OnSentFrame = _OnSentFrame;
    base.OnTargetRateConstraints = _OnTargetRateConstraints;
    base.OnVelmoFeedback = _OnVelmoFeedback;
    base.OnUserLeft = __OnUserLeft;
    base.type = CONGESTION_CONTROLLER_TYPE_VELMO_CC;
    base.constraints = config->constraints;
    // Must be set up before __AddVelmoBwEst below and before the Destroy on its failure path.
    INIT_LIST_HEAD(&self->velmo_bwe_list_.head);
    self->ch = config->context;

    // A hook that returns 0 leaves the controller with receivers only; until one counts, the merge
    // floors a zero uplink target.
    const bool uplink = s_uplink_enabled_hook == NULL || s_uplink_enabled_hook(self->ch) != 0;
    if (uplink && __AddVelmoBwEst(self, 0, 0) == NULL) {
        RTC_LOGE(LM_BWE, "Create VelmoCcNetworkController %p failed!\n", static_cast<void *>(self));
        VelmoCcNetworkController_Destroy(self);
        return NULL;
    }
    RTC_LOGD(LM_BWE, "Create VelmoCcNetworkController %p success!\n", static_cast<void *>(self));
    return self;
}

void VelmoCcNetworkController_Destroy(VelmoCcNetworkController *self)
{
    if (self == NULL) {
        RTC_LOG0(RTC_LOG_ERROR, "Check (%s) error\n", "self");
        return;
    }
    RTC_LOGD(LM_BWE, "VelmoCcNetworkController_Destroy %p\n", static_cast<void *>(self));
    while (!list_empty(&self->velmo_bwe_list_.head)) _unlink_and_destroy(self, _bwe(self->velmo_bwe_list_.head.next));
    huro_free(self);
}

void VelmoCcNetworkController_Reset(VelmoCcNetworkController *self)
{
    if (self == NULL) {
        RTC_LOG0(RTC_LOG_ERROR, "Check (%s) error\n", "self");
        return;
    }
    RTC_LOGD(LM_BWE, "VelmoCcNetworkController_Reset %p\n", static_cast<void *>(self));
    // Only the estimators are reset; the list, cached limits and estimate_cc_version_ stay as they
    // are.
    _for_each_bwe(pos, self) s_est.reset(_bwe(pos));
}

}  // extern "C"

// The facade and its control handler: what reaches the channel, and when.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "congestion_controller/back_channel_msg.h"
#include "congestion_controller/send_side_congestion_controller.h"
#include "congestion_controller/velmo_cc_network_controller.h"
#include "huro_mm.h"
#include "rtc_channel.h"

namespace {

// The estimators' outputs, set by the test; every estimator reports the same.
struct Estimates {
    // Values the fake estimator reports, plus what it was given: the constraints at creation, the
    // last limits in {min, max, start} order, and how many resets it saw.
    int32_t target_bps = 0;
    uint8_t fec = 0;
    bool changed = true;
    TargetRateConstraints constraints_seen{};
    std::vector<int64_t> last_limits;
    int resets = 0;
} * g_est;

// calloc leaves every field of the estimator and its BackChannel at zero, and only uid is copied
// from the config.
VelmoBwEst *_create(const VelmoBwEstConfig *config)
{
    auto *e = static_cast<VelmoBwEst *>(huro_calloc(1, sizeof(VelmoBwEst)));
    e->bc = static_cast<BackChannel *>(huro_calloc(1, sizeof(BackChannel)));
    e->uid = config->uid;
    g_est->constraints_seen = config->constraints;
    return e;
}
void _destroy(VelmoBwEst *e)
{
    huro_free(e->bc);
    huro_free(e);
}
void _reset(VelmoBwEst *)
{
    g_est->resets++;
}
void _bitrates(VelmoBwEst *, int64_t min, int64_t max, int64_t start)
{
    g_est->last_limits = {min, max, start};
}
void _frame(VelmoBwEst *, uint32_t, int64_t) {}
// Marks the estimator active and records the feedback time, and always reports success.
bool _feedback(VelmoBwEst *e, VelmoFeedback *msg)
{
    e->bc->bwe_active = true;
    e->bc->last_bwe_msg_time = msg->time;
    return true;
}
void _process(VelmoBwEst *, int64_t) {}
// Loss 51, RTT 80 and jitter 3 are fixed, so only the target, the FEC level and the changed flag
// vary between tests.
bool _params(VelmoBwEst *, int32_t *target, uint8_t *loss, int64_t *rtt, int64_t *jitter, uint8_t *fec)
{
    *target = g_est->target_bps;
    *fec = g_est->fec;
    *loss = 51;
    *rtt = 80;
    *jitter = 3;
    return g_est->changed;
}
// The initializer is positional, so it must follow the member order of VelmoCcEstimatorOps.
const VelmoCcEstimatorOps kFake = {_create, _destroy, _reset, _bitrates, _frame, _feedback, _process, _params};

struct Push {
    uint32_t target;
    uint8_t fec;
};
struct Channel {
    uint8_t fec_target_ratio = 0;
    std::vector<Push> pushes;
    video_paced_sender_t pacer{};
} * g_channel;

// Each hook casts the opaque context back to the test's Channel, which works because the config's
// context points at `channel`.
uint8_t *_fec_ratio(void *ch)
{
    return &static_cast<Channel *>(ch)->fec_target_ratio;
}
void _update_target(void *ch, uint32_t target, uint8_t fec)
{
    static_cast<Channel *>(ch)->pushes.push_back({target, fec});
}
video_paced_sender_t *_pacer(void *ch)
{
    return &static_cast<Channel *>(ch)->pacer;
}

class SendSideCcTest : public ::testing::Test {
   protected:
    void SetUp() override
    {
        g_est = &est;
        g_channel = &channel;
        VelmoCcNetworkController_SetEstimatorOps(&kFake);
        const ControlHandlerChannelHooks hooks{_fec_ratio, _update_target, _pacer};
        ControlHandler_SetChannelHooks(&hooks);
        SendSideCongestionControllerConfig config{};
        config.type = CONGESTION_CONTROLLER_TYPE_VELMO_CC;
        config.context = &channel;
        config.initial_config.is_set = true;
        config.initial_config.value.type = CONGESTION_CONTROLLER_TYPE_VELMO_CC;
        config.initial_config.value.context = &channel;
        // min 50 kbit/s, max 6564 kbit/s, start 0.
        config.initial_config.value.constraints.min_data_rate = {true, 50000};
        config.initial_config.value.constraints.max_data_rate = {true, 6564000};
        config.initial_config.value.constraints.starting_rate = {true, 0};
        cc = SendSideCongestionController_Create(&config);
        ASSERT_NE(cc, nullptr);
    }
    void TearDown() override
    {
        SendSideCongestionController_Destroy(cc);
        ControlHandler_SetChannelHooks(nullptr);
        VelmoCcNetworkController_SetEstimatorOps(nullptr);
    }
    // Sends an empty feedback on uri 5 for one user. The fake estimator ignores the payload, so
    // only time and uid matter.
    int Feed(int64_t time, uint32_t uid = 5)
    {
        VelmoFeedback msg{};
        msg.time = time;
        msg.cid = 7;
        msg.uid = uid;
        msg.uri = 5;
        return SendSideCongestionController_OnVelmoFeedback(cc, &msg);
    }

    Estimates est;
    Channel channel;
    SendSideCongestionController *cc = nullptr;
};

TEST_F(SendSideCcTest, ControllerIsBuiltFromTheInitialConfig)
{
    EXPECT_TRUE(cc->initial_config_.is_set);
    EXPECT_EQ(est.constraints_seen.max_data_rate.value, 6564000);
    EXPECT_EQ(cc->controller_->interface.constraints.max_data_rate.value, 6564000);
}

TEST_F(SendSideCcTest, FirstTargetIsPushedEverywhere)
{
    est.target_bps = 1024000;
    est.fec = 3;
    EXPECT_EQ(Feed(1000), 0);
    ASSERT_EQ(channel.pushes.size(), 1u);
    EXPECT_EQ(channel.pushes[0].target, 1024000u);
    EXPECT_EQ(channel.pushes[0].fec, 3);
    EXPECT_EQ(channel.fec_target_ratio, 3);
    // 6400 bytes per slot is 1/20 of the 128000 bytes per second that 1024000 bit/s carries.
    EXPECT_EQ(channel.pacer.bps, 1024000u);
    EXPECT_EQ(channel.pacer.n_bytes_per_slot, 6400u);
    const NetworkEstimate &e = cc->control_handler_->current_target_rate_msg_.network_estimate;
    EXPECT_EQ(e.round_trip_time, 80);
    // Loss arrives as a byte out of 255, so 51 becomes a ratio of 0.2.
    EXPECT_FLOAT_EQ(e.loss_ratio, 51 / 255.0f);
    EXPECT_EQ(e.cc_version, 1);
}

TEST_F(SendSideCcTest, SameTargetTwicePushesOnce)
{
    est.target_bps = 800000;
    Feed(1000);
    Feed(1100);  // the estimator says "changed", the handler sees the same target
    EXPECT_EQ(channel.pushes.size(), 1u);
}

TEST_F(SendSideCcTest, FecOnlyChangeIsPushed)
{
    est.target_bps = 800000;
    est.fec = 0;
    Feed(1000);
    est.fec = 2;
    Feed(1100);
    ASSERT_EQ(channel.pushes.size(), 2u);
    EXPECT_EQ(channel.pushes[1].target, 800000u);
    EXPECT_EQ(channel.pushes[1].fec, 2);
    EXPECT_EQ(channel.fec_target_ratio, 2);
}

TEST_F(SendSideCcTest, UnchangedEstimatesPushNothing)
{
    est.target_bps = 800000;
    est.changed = false;
    EXPECT_EQ(Feed(1000), 0);
    EXPECT_TRUE(channel.pushes.empty());
}

TEST_F(SendSideCcTest, HandlerChangeTestTable)
{
    struct Step {
        int64_t bandwidth;
        uint8_t fec;
        bool pushed;
    };
    // Zero after zero is no change; zero after a target is one; a target after zero always is.
    const Step steps[] = {{0, 0, false},     {0, 3, false}, {500000, 0, true}, {500000, 0, false},
                          {500000, 1, true}, {0, 1, true},  {500000, 1, true}};
    // Posts updates straight to the handler, which bypasses the estimator.
    ControlHandler *h = cc->control_handler_;
    size_t pushes = 0;
    for (const Step &s : steps) {
        NetworkControlUpdate u{};
        u.target_rate.is_set = true;
        u.target_rate.value.network_estimate.bandwidth = s.bandwidth;
        u.target_rate.value.network_estimate.fec_level = s.fec;
        ControlHandler_PostUpdates(h, &u);
        if (s.pushed) ++pushes;
        EXPECT_EQ(channel.pushes.size(), pushes) << s.bandwidth << "/" << int(s.fec);
        EXPECT_EQ(h->last_target_rate_msg_.network_estimate.bandwidth, s.bandwidth);
    }
    // An update with no target rate set pushes nothing.
    NetworkControlUpdate unset{};
    ControlHandler_PostUpdates(h, &unset);
    EXPECT_EQ(channel.pushes.size(), pushes);
}

TEST_F(SendSideCcTest, SetBweBitratesBuildsTheConstraints)
{
    SendSideCongestionController_SetBweBitrates(cc, 0, -5, 0);
    // min {1, 0} -> 50000; max {1, INT64_MAX} -> no maximum (-1); start unset (-1).
    EXPECT_EQ(est.last_limits, (std::vector<int64_t>{50000, -1, -1}));
    // The arguments run start, min, max: 900000, 100000 and 2000000 come out as {100000, 2000000,
    // 900000}.
    SendSideCongestionController_SetBweBitrates(cc, 900000, 100000, 2000000);
    EXPECT_EQ(est.last_limits, (std::vector<int64_t>{100000, 2000000, 900000}));
}

TEST_F(SendSideCcTest, ExternalParametersAreIgnored)
{
    est.target_bps = 800000;
    // The parameters are ignored, so nothing is pushed although a target is set.
    SendSideCongestionController_OnJorvNetworkParametersReceived(cc, 300000, 0.1f, 50);
    EXPECT_TRUE(channel.pushes.empty());
}

TEST_F(SendSideCcTest, ResetKeepsTheHandlersLastTarget)
{
    est.target_bps = 800000;
    Feed(1000);
    // The estimators are reset, but the handler keeps its last target, so the same 800000
    // afterwards counts as no change.
    SendSideCongestionController_Reset(cc);
    EXPECT_GE(est.resets, 1);
    Feed(1100);
    EXPECT_EQ(channel.pushes.size(), 1u);  // the same target after the reset is not pushed again
}

TEST_F(SendSideCcTest, RemoveUserReachesTheController)
{
    Feed(1000, 5);
    // One estimator exists per user that sent feedback. Removing uid 5 drops exactly that one.
    const uint32_t before = reinterpret_cast<VelmoCcNetworkController *>(cc->controller_)->velmo_bwe_list_.count;
    SendSideCongestionController_RemoveUser(cc, 5);
    EXPECT_EQ(reinterpret_cast<VelmoCcNetworkController *>(cc->controller_)->velmo_bwe_list_.count, before - 1);
}

TEST(SendSideCcChannelTest, ChannelCreationCarriesItsThreeLimits)
{
    Estimates est;
    g_est = &est;
    VelmoCcNetworkController_SetEstimatorOps(&kFake);
    rtc_channel_t *ch = reinterpret_cast<rtc_channel_t *>(&est);  // only its address is used
    // Arguments are min, max and start, which become three set constraints.
    SendSideCongestionController *cc = SendSideCongestionController_CreateForChannel(ch, 50000, 6564000, 0);
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc->type, CONGESTION_CONTROLLER_TYPE_VELMO_CC);
    EXPECT_EQ(cc->context_, ch);
    EXPECT_TRUE(cc->initial_config_.is_set);
    const TargetRateConstraints &c = cc->initial_config_.value.constraints;
    EXPECT_TRUE(c.min_data_rate.is_set && c.max_data_rate.is_set && c.starting_rate.is_set);
    EXPECT_EQ(c.min_data_rate.value, 50000);
    EXPECT_EQ(c.max_data_rate.value, 6564000);
    EXPECT_EQ(c.starting_rate.value, 0);
    EXPECT_EQ(est.constraints_seen.max_data_rate.value, 6564000);  // the uplink estimator got them
    SendSideCongestionController_Destroy(cc);
    VelmoCcNetworkController_SetEstimatorOps(nullptr);
}

// The real estimators behind the facade, on the channel's default limits (min 50 kbit/s, start 0), and an
// application that sets its own after the join, as velmo_rtc_set_bwe_param(conn, ...) does.
std::vector<uint32_t> *g_targets;
void _record_target(void *, uint32_t target, uint8_t)
{
    g_targets->push_back(target);
}

TEST(SendSideCcRealTest, ReceiverReportingAfterTheApplicationsLimitsStaysAboveItsMinimum)
{
    std::vector<uint32_t> targets;
    g_targets = &targets;
    // Only the target hook is given. The FEC and pacer hooks stay null.
    const ControlHandlerChannelHooks hooks{nullptr, _record_target, nullptr};
    ControlHandler_SetChannelHooks(&hooks);
    auto ch = std::make_unique<rtc_channel_t>();
    SendSideCongestionController *cc = SendSideCongestionController_CreateForChannel(ch.get(), 50000, 6564000, 0);
    ASSERT_NE(cc, nullptr);
    // start 4000000, min 4000000, max 6564000. Setting them pushes a target of 4000000 at once.
    SendSideCongestionController_SetBweBitrates(cc, 4000000, 4000000, 6564000);
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets.back(), 4000000u);

    // A receiver's first bandwidth report: its estimator is created now.
    BackChannelBandwidthReport r{};
    r.recv_kbps = 3900;
    uint8_t msg[BC_BANDWIDTH_MSG_LEN];
    ASSERT_EQ(BackChannelMsg_WriteBandwidth(msg, sizeof msg, &r), sizeof msg);
    // A report of 3900 kbit/s, below the 4000 kbit/s minimum, from uid 5 at time 5000.
    VelmoFeedback fb{5000, 7, 5, VIDEO_FEEDBACK_BANDWIDTH_ESTIMATION, msg, sizeof msg, false};
    EXPECT_EQ(SendSideCongestionController_OnVelmoFeedback(cc, &fb), 0);
    // Every target pushed, including those after the new user's estimator was created, must stay
    // at or above the application's minimum.
    for (uint32_t t : targets) EXPECT_GE(t, 4000000u) << "below the application's minimum";

    SendSideCongestionController_Destroy(cc);
    ControlHandler_SetChannelHooks(nullptr);
}

TEST(SendSideCcNullTest, MissingFacadeOnlyLogs)
{
    VelmoFeedback msg{};
    // A null facade makes feedback return -1. The other calls below must simply return.
    EXPECT_EQ(SendSideCongestionController_OnVelmoFeedback(nullptr, &msg), -1);
    SentFrame frame{};
    SendSideCongestionController_OnSentFrame(nullptr, &frame);
    SendSideCongestionController_SetBweBitrates(nullptr, 1, 2, 3);
    SendSideCongestionController_Reset(nullptr);
    SendSideCongestionController_RemoveUser(nullptr, 1);
    SendSideCongestionController_Destroy(nullptr);
}

TEST(SendSideCcNullTest, UnsupportedTypeFailsCreation)
{
    int channel = 0;
    SendSideCongestionControllerConfig config{};
    // Only the VELMO_CC type is built. REMB fails at the facade and TRANSPORT_CC fails at the
    // controller.
    config.type = CONGESTION_CONTROLLER_TYPE_REMB;
    config.context = &channel;
    EXPECT_EQ(SendSideCongestionController_Create(&config), nullptr);
    NetworkControllerConfig nc{};
    nc.type = CONGESTION_CONTROLLER_TYPE_TRANSPORT_CC;
    nc.context = &channel;
    EXPECT_EQ(NetworkControllerInterface_Create(&nc), nullptr);
}

TEST(SendSideCcDeathTest, NullConfigAborts)
{
    // An empty pattern matches any output, so only the abort itself is checked.
    EXPECT_DEATH(SendSideCongestionController_Create(nullptr), "");
}

}  // namespace

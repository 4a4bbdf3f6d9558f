// The controller's merge of several estimators into one target, with estimators whose outputs the
// test sets (the estimator's own rules have their own tests).
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "congestion_controller/velmo_cc_network_controller.h"
#include "huro_mm.h"

namespace {

// The values one fake estimator hands back. changed defaults to true, so a braced output with only
// a target counts as a change.
struct FakeOutput {
    int32_t target_bps = 0;
    uint8_t fec = 0;
    bool changed = true;
    double smooth_loss = 0;
};

// A record of every call the controller makes into the estimator ops, kept in call order and keyed
// by uid.
struct FakeWorld {
    std::map<uint32_t, FakeOutput> out;  // by uid
    std::vector<uint32_t> created, destroyed, reset;
    std::vector<std::vector<int64_t>> bitrates;  // {uid, min, max, start}
    std::vector<std::pair<uint32_t, uint32_t>> sent_frames;
    VelmoCcVersion last_cc_version = VelmoCcVer_1;
    TargetRateConstraints last_constraints{};
};
// A global, because the ops are plain function pointers with no user data. SetUp points it at the
// fixture's world, and TearDown clears it.
FakeWorld *g_world;

// Allocates zeroed memory with huro_calloc, including a separate BackChannel, so the controller's
// reads of e->bc see zeros. It records the uid, the version and the constraints it was given.
VelmoBwEst *_fake_create(const VelmoBwEstConfig *config)
{
    auto *e = static_cast<VelmoBwEst *>(huro_calloc(1, sizeof(VelmoBwEst)));
    e->bc = static_cast<BackChannel *>(huro_calloc(1, sizeof(BackChannel)));
    e->cid = config->cid;
    e->uid = config->uid;
    g_world->created.push_back(config->uid);
    g_world->last_cc_version = config->cc_version;
    g_world->last_constraints = config->constraints;
    return e;
}
// Frees the back channel before the estimator that points to it, the reverse of creation.
void _fake_destroy(VelmoBwEst *e)
{
    g_world->destroyed.push_back(e->uid);
    huro_free(e->bc);
    huro_free(e);
}
void _fake_reset(VelmoBwEst *e)
{
    g_world->reset.push_back(e->uid);
}
void _fake_set_bitrates(VelmoBwEst *e, int64_t min, int64_t max, int64_t start)
{
    g_world->bitrates.push_back({e->uid, min, max, start});
}
void _fake_sent_frame(VelmoBwEst *e, uint32_t frn, int64_t)
{
    g_world->sent_frames.push_back({e->uid, frn});
}
// uri 4 marks a good/bad report, 5 a bandwidth report, as the real intake does.
bool _fake_feedback(VelmoBwEst *e, VelmoFeedback *msg)
{
    // Any uri other than 5, including the server's 0, is treated as a good/bad report.
    if (msg->uri == 5) {
        e->bc->bwe_active = true;
        e->bc->last_bwe_msg_time = msg->time;
    } else {
        e->bc->bcm_active = true;
        e->bc->last_good_bad_msg_time = msg->time;
    }
    e->bc->remote_feedback_valid = msg->remote_feedback_valid;
    return true;
}
void _fake_process(VelmoBwEst *, int64_t) {}
// The rtt of 10 + uid tells the tests which estimator the controller chose. out[] inserts a
// default entry for a uid the test never set, which counts as a changed zero target.
bool _fake_params(VelmoBwEst *e, int32_t *target, uint8_t *loss, int64_t *rtt, int64_t *jitter, uint8_t *fec)
{
    const FakeOutput &o = g_world->out[e->uid];
    *target = o.target_bps;
    *fec = o.fec;
    *loss = 0;
    *rtt = 10 + e->uid;
    *jitter = 0;
    // The smoothed loss is written into the back channel, where the controller can read it after
    // the query.
    e->bc->average_packet_loss_rate_smooth = o.smooth_loss;
    return o.changed;
}

// Positional initialisation, so the order must match the fields of VelmoCcEstimatorOps.
const VelmoCcEstimatorOps kFake = {_fake_create,     _fake_destroy,  _fake_reset,   _fake_set_bitrates,
                                   _fake_sent_frame, _fake_feedback, _fake_process, _fake_params};

int g_uplink_enabled = 1;
int _uplink_enabled(void *)
{
    return g_uplink_enabled;
}

class VelmoCcControllerTest : public ::testing::Test {
   protected:
    // The fakes and the hook are installed before any controller exists, so even the uplink
    // estimator made by Create is a fake.
    void SetUp() override
    {
        g_world = &world;
        VelmoCcNetworkController_SetEstimatorOps(&kFake);
        VelmoCcNetworkController_SetUplinkEnabledHook(_uplink_enabled);
        g_uplink_enabled = 1;
    }
    // The controller is destroyed before the ops are removed, so its estimators are freed through
    // _fake_destroy.
    void TearDown() override
    {
        if (controller != nullptr) VelmoCcNetworkController_Destroy(controller);
        VelmoCcNetworkController_SetEstimatorOps(nullptr);
        VelmoCcNetworkController_SetUplinkEnabledHook(nullptr);
        g_world = nullptr;
    }

    // A max_bps of zero or below leaves the maximum unset.
    void Create(bool uplink = true, int64_t max_bps = 6500000)
    {
        g_uplink_enabled = uplink ? 1 : 0;
        NetworkControllerConfig config{};
        config.type = CONGESTION_CONTROLLER_TYPE_VELMO_CC;
        config.context = &channel;
        config.constraints.max_data_rate = {max_bps > 0, max_bps};
        controller = VelmoCcNetworkController_Create(&config);
        ASSERT_NE(controller, nullptr);
    }
    NetworkControllerBase *Ops() { return &controller->interface.interface; }

    // By default the message is a bandwidth report (uri 5) under cid 7. The return value is the
    // controller's update for that one message.
    NetworkControlUpdate Feedback(uint32_t uid, int64_t time, int uri = 5, uint32_t cid = 7)
    {
        VelmoFeedback msg{};
        msg.time = time;
        msg.cid = cid;
        msg.uid = uid;
        msg.uri = uri;
        return Ops()->OnVelmoFeedback(Ops(), &msg);
    }

    int channel = 0;
    FakeWorld world;
    VelmoCcNetworkController *controller = nullptr;
};

// Uid 0 is the uplink estimator, created at controller creation only when the hook reports uplink
// estimation.
TEST_F(VelmoCcControllerTest, UplinkEstimatorExistsOnlyWithUplinkEstimation)
{
    Create(true);
    EXPECT_EQ(world.created, std::vector<uint32_t>{0});
    VelmoCcNetworkController_Destroy(controller);
    controller = nullptr;
    world.created.clear();
    Create(false);
    EXPECT_TRUE(world.created.empty());
}

TEST_F(VelmoCcControllerTest, UplinkAloneDrivesTheTarget)
{
    Create();
    world.out[0] = {700000, 2};
    // Server feedback: uid 0 and cid 0 on uri 0, which the fake counts as a good/bad report.
    NetworkControlUpdate u = Feedback(0, 1000, 0, 0);
    ASSERT_TRUE(u.target_rate.is_set);
    EXPECT_EQ(u.target_rate.value.network_estimate.bandwidth, 700000);
    EXPECT_EQ(u.target_rate.value.network_estimate.fec_level, 2);
    // at_time is the time of the feedback that produced the update.
    EXPECT_EQ(u.target_rate.value.at_time, 1000);
    EXPECT_EQ(world.created.size(), 1u);  // no second estimator for the server's feedback
}

// Only the server's feedback (uri 0) speaks for uid 0. A peer's record claiming uid 0 changes no estimator
// and creates none, with uplink estimation on or off.
TEST_F(VelmoCcControllerTest, PeerFeedbackClaimingUidZeroIsDropped)
{
    for (const bool uplink : {true, false}) {
        SCOPED_TRACE(uplink ? "uplink estimation on" : "uplink estimation off");
        if (controller != nullptr) VelmoCcNetworkController_Destroy(controller);
        controller = nullptr;
        world.created.clear();
        Create(uplink);
        const size_t created = world.created.size();
        world.out[0] = {900000, 1};
        // Each round uses a fresh controller, so false_uplink_dropped_ counts exactly these two
        // messages.
        for (const int uri : {4, 5}) EXPECT_FALSE(Feedback(0, 1000, uri).target_rate.is_set) << uri;
        EXPECT_EQ(world.created.size(), created);
        EXPECT_EQ(controller->velmo_bwe_list_.count, (uint32_t)created);
        EXPECT_EQ(controller->false_uplink_dropped_, 2u);
        if (uplink) {
            EXPECT_TRUE(Feedback(0, 1100, 0, 0).target_rate.is_set) << "the server's own feedback still counts";
        }
    }
}

struct MergeCase {
    const char *name;
    int32_t uplink_bps;
    uint8_t uplink_fec;
    std::vector<std::pair<int32_t, uint8_t>> receivers;  // target, fec
    int64_t want_bps;
    uint8_t want_fec;
    int64_t want_rtt;  // tells which estimator was chosen: 10 + uid
};

class MergeTable : public VelmoCcControllerTest, public ::testing::WithParamInterface<MergeCase> {};

// Receivers get uids 1 to n and report at 1000 + i, and the last update is the one checked. With
// no receivers, the server's feedback triggers the merge instead.
TEST_P(MergeTable, ChoosesTargetAndFec)
{
    const MergeCase &c = GetParam();
    Create();
    world.out[0] = {c.uplink_bps, c.uplink_fec};
    NetworkControlUpdate u{};
    for (size_t i = 0; i < c.receivers.size(); ++i) {
        world.out[uint32_t(i + 1)] = {c.receivers[i].first, c.receivers[i].second};
        u = Feedback(uint32_t(i + 1), 1000 + int64_t(i));
    }
    if (c.receivers.empty()) u = Feedback(0, 1000, 0, 0);
    ASSERT_TRUE(u.target_rate.is_set);
    EXPECT_EQ(u.target_rate.value.network_estimate.bandwidth, c.want_bps);
    EXPECT_EQ(u.target_rate.value.network_estimate.fec_level, c.want_fec);
    EXPECT_EQ(u.target_rate.value.network_estimate.round_trip_time, c.want_rtt);
}

INSTANTIATE_TEST_SUITE_P(
    Controller, MergeTable,
    ::testing::Values(MergeCase{"uplink_narrower", 800000, 0, {{1200000, 0}}, 800000, 0, 10},
                      MergeCase{"uplink_zero", 0, 0, {{1200000, 0}}, 1200000, 0, 11},
                      MergeCase{"close_sides_take_smaller_fec", 850000, 2, {{600000, 3}, {900000, 1}}, 850000, 1, 10},
                      MergeCase{"far_sides_take_chosen_fec", 700000, 2, {{600000, 3}, {900000, 1}}, 700000, 2, 10},
                      MergeCase{"receiver_narrower", 2000000, 2, {{900000, 3}}, 900000, 3, 11},
                      MergeCase{"tie_keeps_earlier_receiver", 0, 0, {{900000, 3}, {900000, 1}}, 900000, 1, 11},
                      MergeCase{"floor", 30000, 0, {}, 50000, 0, 10},
                      MergeCase{"close_only_receiver_fec", 850000, 0, {{900000, 2}}, 850000, 2, 10}),
    [](const ::testing::TestParamInfo<MergeCase> &info) { return std::string(info.param.name); });

TEST_F(VelmoCcControllerTest, NothingChangedGivesNoUpdate)
{
    Create();
    world.out[0] = {700000, 0, false};
    world.out[5] = {900000, 0, false};
    // Neither estimator reports a change, so the merge produces no target.
    EXPECT_FALSE(Feedback(5, 1000).target_rate.is_set);
}

// The window includes its end: 5000 − 1000 = 4000 still counts, while 5001 − 1000 = 4001 does not.
// The zero uplink plays no part.
TEST_F(VelmoCcControllerTest, ReceiverCountsForFourSecondsAfterItsLastReport)
{
    Create();
    world.out[0] = {0, 0};
    world.out[5] = {900000, 0};
    Feedback(5, 1000, 5);
    world.out[6] = {400000, 0};
    // 4000 ms later receiver 5 still counts.
    NetworkControlUpdate u = Feedback(6, 5000, 5);
    ASSERT_TRUE(u.target_rate.is_set);
    EXPECT_EQ(u.target_rate.value.network_estimate.bandwidth, 900000);
    // 4001 ms later it no longer does.
    u = Feedback(6, 5001, 5);
    ASSERT_TRUE(u.target_rate.is_set);
    EXPECT_EQ(u.target_rate.value.network_estimate.bandwidth, 400000);
}

TEST_F(VelmoCcControllerTest, ReportsOfBothKindsKeepAReceiverAlive)
{
    Create();
    world.out[0] = {0, 0};
    world.out[5] = {900000, 0};
    world.out[6] = {400000, 0};
    Feedback(5, 1000, 5);
    Feedback(5, 4000, 4);  // a good/bad report
    NetworkControlUpdate u = Feedback(6, 6000, 5);
    ASSERT_TRUE(u.target_rate.is_set);
    // The good/bad report at 4000 restarts the window, and 6000 − 4000 = 2000 is inside it.
    EXPECT_EQ(u.target_rate.value.network_estimate.bandwidth, 900000);
}

TEST_F(VelmoCcControllerTest, TargetAboveTheCreationMaximumIsNotApplied)
{
    Create(true, 1000000);
    world.out[0] = {1200000, 0};
    EXPECT_FALSE(Feedback(0, 1000, 0, 0).target_rate.is_set);
    // Raising the limits later does not move the controller's own maximum.
    TargetRateConstraints c{};
    c.at_time = 2000;
    c.max_data_rate = {true, 3000000};
    EXPECT_FALSE(Ops()->OnTargetRateConstraints(Ops(), &c).target_rate.is_set);
    world.out[0] = {900000, 0};
    // 900000 is under the creation maximum of 1000000, so it is applied.
    EXPECT_TRUE(Feedback(0, 3000, 0, 0).target_rate.is_set);
}

struct LimitsCase {
    const char *name;
    OptionalDataRate min, max, start;
    int64_t want_min, want_max, want_start;
};
class LimitsTable : public VelmoCcControllerTest, public ::testing::WithParamInterface<LimitsCase> {};

// Both estimators report no change, so only the forwarded limits are observed, once per estimator.
TEST_P(LimitsTable, ReachEveryEstimator)
{
    const LimitsCase &c = GetParam();
    Create();
    world.out[5] = {0, 0, false};
    world.out[0] = {0, 0, false};
    Feedback(5, 1000);
    TargetRateConstraints msg{};
    msg.at_time = 1500;
    msg.min_data_rate = c.min;
    msg.max_data_rate = c.max;
    msg.starting_rate = c.start;
    Ops()->OnTargetRateConstraints(Ops(), &msg);
    ASSERT_EQ(world.bitrates.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(world.bitrates[i][1], c.want_min);
        EXPECT_EQ(world.bitrates[i][2], c.want_max);
        EXPECT_EQ(world.bitrates[i][3], c.want_start);
    }
    EXPECT_EQ(world.bitrates[0][0], 0u);  // list order: uplink first
    EXPECT_EQ(world.bitrates[1][0], 5u);
}

constexpr int64_t kUnlimited = INT64_MAX;
INSTANTIATE_TEST_SUITE_P(
    Controller, LimitsTable,
    ::testing::Values(
        LimitsCase{"min20_max40", {true, 20000}, {true, 40000}, {false, 0}, 50000, 50000, -1},
        LimitsCase{"unset", {false, 0}, {false, 0}, {false, 0}, 50000, -1, -1},
        LimitsCase{"unlimited", {true, kUnlimited}, {true, kUnlimited}, {true, kUnlimited}, 50000, -1, -1},
        LimitsCase{"start_below_min", {true, 300000}, {true, 2000000}, {true, 100000}, 300000, 2000000, 300000},
        LimitsCase{"max_below_min", {true, 300000}, {true, 200000}, {true, 1000000}, 300000, 300000, 1000000}),
    [](const ::testing::TestParamInfo<LimitsCase> &info) { return std::string(info.param.name); });

// The application may change its limits after the join: a receiver whose first report comes later gets the
// limits in force, as the estimators that existed then did, not those the controller was created with.
TEST_F(VelmoCcControllerTest, ReceiverAddedAfterNewLimitsGetsThem)
{
    Create();
    // Receiver 6 is created with the creation limits, which need no set_bitrates call.
    Feedback(6, 500);
    EXPECT_TRUE(world.bitrates.empty()) << "before any change the creation limits hold";
    TargetRateConstraints msg{};
    msg.at_time = 1000;
    msg.min_data_rate = {true, 4000000};
    msg.max_data_rate = {true, 6564000};
    msg.starting_rate = {true, 4000000};
    Ops()->OnTargetRateConstraints(Ops(), &msg);
    ASSERT_EQ(world.bitrates.size(), 2u);  // the uplink estimator and receiver 6
    Feedback(5, 2000);
    ASSERT_EQ(world.bitrates.size(), 3u);
    // Receiver 5 is created after the change and receives the limits in force, in the same {uid,
    // min, max, start} order.
    EXPECT_EQ(world.bitrates[2], (std::vector<int64_t>{5, 4000000, 6564000, 4000000}));
}

TEST_F(VelmoCcControllerTest, SameUidUnderAnotherCidGetsAResetEstimator)
{
    Create();
    Feedback(5, 1000, 5, 7);
    Feedback(5, 1100, 5, 7);
    EXPECT_TRUE(world.reset.empty());
    // A new cid under a known uid resets that estimator rather than creating another, so created
    // stays {0, 5}.
    Feedback(5, 1200, 5, 8);
    EXPECT_EQ(world.reset, std::vector<uint32_t>{5});
    EXPECT_EQ(world.created, (std::vector<uint32_t>{0, 5}));
}

TEST_F(VelmoCcControllerTest, UserLeftRemovesItsEstimator)
{
    Create();
    Feedback(5, 1000);
    Ops()->OnUserLeft(Ops(), 5);
    EXPECT_EQ(world.destroyed, std::vector<uint32_t>{5});
    Ops()->OnUserLeft(Ops(), 9);  // unknown: logged only
    EXPECT_EQ(world.destroyed.size(), 1u);
    Feedback(5, 2000);
    // After the leave, a later report from the same uid creates a fresh estimator.
    EXPECT_EQ(world.created, (std::vector<uint32_t>{0, 5, 5}));
}

TEST_F(VelmoCcControllerTest, SentFramesAndPacketsReachEveryEstimator)
{
    Create();
    Feedback(5, 1000);
    SentFrame f{1234, 0x1'0000'0042};
    Ops()->OnSentFrame(Ops(), &f);
    // The 64-bit frame number reaches the estimators as its low 32 bits, 0x42, and each estimator
    // gets it in list order.
    EXPECT_EQ(world.sent_frames, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0x42}, {5, 0x42}}));
    SentPacket p{1234, 9};
    Ops()->OnSentPacket(Ops(), &p);
    Ops()->OnSentPacket(Ops(), &p);
    struct list_head *pos;
    // The fake ops have no packet entry, so sent_packets_ is counted by the controller itself: two
    // packets each.
    list_for_each(pos, &controller->velmo_bwe_list_.head)
        EXPECT_EQ(list_entry(pos, VelmoBwEst, node)->sent_packets_, 2u);
}

TEST_F(VelmoCcControllerTest, RemoteFeedbackValidTellsWhetherOtherEstimatorsExist)
{
    // Uplink estimation is off, so the first list entry is receiver 5 itself.
    Create(false);
    Feedback(5, 1000);
    VelmoBwEst *first = list_entry(controller->velmo_bwe_list_.head.next, VelmoBwEst, node);
    EXPECT_FALSE(first->bc->remote_feedback_valid);
    Feedback(6, 1100);
    Feedback(5, 1200);
    // The flag is passed along only with the next feedback for 5, sent after receiver 6 exists.
    EXPECT_TRUE(first->bc->remote_feedback_valid);
}

TEST_F(VelmoCcControllerTest, ReceiverEstimatorsAreBounded)
{
    Create();
    for (uint32_t uid = 1; uid <= VELMO_CC_MAX_REMOTE_ESTIMATORS; ++uid) Feedback(uid, 1000);
    // The count includes the uplink estimator, hence the + 1.
    EXPECT_EQ(controller->velmo_bwe_list_.count, VELMO_CC_MAX_REMOTE_ESTIMATORS + 1u);
    // Every receiver is live: a new user id is refused.
    EXPECT_FALSE(Feedback(1000, 1500).target_rate.is_set);
    EXPECT_EQ(controller->velmo_bwe_list_.count, VELMO_CC_MAX_REMOTE_ESTIMATORS + 1u);
    // Receiver 1 stays live, the others go quiet; a new user takes the place of the oldest quiet one.
    Feedback(1, 4500);
    // The others last reported at 1000, and 5100 − 1000 = 4100 is past the 4000 ms window.
    Feedback(1, 5100);  // the activity check at 5100 retires receivers 2..32
    Feedback(1000, 5200);
    EXPECT_EQ(controller->velmo_bwe_list_.count, VELMO_CC_MAX_REMOTE_ESTIMATORS + 1u);
    // Only the oldest quiet receiver, uid 2, is destroyed to make room.
    EXPECT_EQ(world.destroyed, std::vector<uint32_t>{2});
    EXPECT_EQ(world.created.back(), 1000u);
}

TEST_F(VelmoCcControllerTest, ResetRestartsEveryEstimatorAndKeepsThem)
{
    Create();
    Feedback(5, 1000);
    VelmoCcNetworkController_Reset(controller);
    // Reset reaches every estimator in list order, uplink first, without destroying any.
    EXPECT_EQ(world.reset, (std::vector<uint32_t>{0, 5}));
    EXPECT_EQ(controller->velmo_bwe_list_.count, 2u);
}

TEST_F(VelmoCcControllerTest, DestroyFreesEveryEstimator)
{
    Create();
    Feedback(5, 1000);
    Feedback(6, 1000);
    VelmoCcNetworkController_Destroy(controller);
    controller = nullptr;
    // Destroy frees the estimators in list order: uplink, then receivers in order of arrival.
    EXPECT_EQ(world.destroyed, (std::vector<uint32_t>{0, 5, 6}));
}

TEST(VelmoCcControllerDeathTest, NullConfigAborts)
{
    EXPECT_DEATH(VelmoCcNetworkController_Create(nullptr), "");
}

}  // namespace

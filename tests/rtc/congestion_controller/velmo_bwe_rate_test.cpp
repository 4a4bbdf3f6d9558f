// The estimator's rate rules, each row driven from a primed state through VelmoBwEst_Process.
#include <gtest/gtest.h>

#include "bwe_fixture.h"
#include "congestion_controller/velmo_bwe.h"
#include "rsfec/fec_ratio.h"

namespace {

using bwe_test::BweTest;

// ---- CC 1.0 ----

TEST_F(BweTest, LowRttGrowthFollowsTheQueueingDelay)
{
    // q is the queueing delay set before the update, m the expected max_video_bandwidth after it,
    // and promotion the expected bandwidth_promotion flag.
    struct Row {
        int32_t q;
        uint32_t m;
        bool promotion;
    };
    // From 640, the growth rows add the steps shown in their comments. At 70 ms the estimate holds
    // without promotion, and at 90 ms it drops to 0.92 × 640 = 588.8, truncated to 588.
    const Row rows[] = {
        {0, 665, true},    // 640 + 10 + 15
        {19, 665, true},   //
        {25, 654, true},   // 640 + 5 + 9
        {45, 651, true},   // 640 + 5 + 6
        {70, 640, false},  // hold
        {90, 588, true},   // 0.92 × 640
    };
    // Each row primes a fresh CC 1.0 estimator at 640. It is destroyed and the pointer nulled at
    // the end of the pass, so no row inherits another row's state.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.q);
        prime_cc1(640);
        set_queueing_delay(r.q);
        update(10000);
        EXPECT_EQ(bc->max_video_bandwidth, r.m);
        // The target is checked as 80 % of the estimate with integer division, e.g. 665 × 8 / 10 =
        // 532.
        EXPECT_EQ(est->target_bitrate_, static_cast<int32_t>(r.m * 8 / 10));
        EXPECT_EQ(bc->bandwidth_promotion, r.promotion);
        VelmoBwEst_Destroy(est);
        est = nullptr;
    }
}

TEST_F(BweTest, HighAndModerateRttDecreaseByQueueingDelay)
{
    // a is written into both the average and the current round-trip delay, q is the queueing
    // delay, and m is the expected estimate.
    struct Row {
        const char *name;
        int32_t a;
        int32_t q;
        uint32_t m;
    };
    // From 640, a 1/32 cut gives 640 − 20 = 620, 1/64 gives 630, and 1/128 gives 635. The
    // received-rate rows expect 100, the figure the fixture reports as received.
    const Row rows[] = {
        {"high, to the received rate", 500, 250, 100},
        {"high, 1/32", 500, 180, 620},
        {"high, 1/64", 500, 120, 630},
        {"high, unchanged", 500, 50, 640},
        {"moderate, to the received rate", 250, 300, 100},
        {"moderate, 1/64", 250, 220, 630},
        {"moderate, 1/128", 250, 150, 635},
        {"moderate, unchanged", 250, 50, 640},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        prime_cc1(640);
        bc->avg_round_trip_delay = bc->current_round_trip_delay = r.a;
        set_queueing_delay(r.q);
        update(10000);
        EXPECT_EQ(bc->max_video_bandwidth, r.m);
        // Every row, even those whose estimate stays at 640, expects delay congestion flagged and
        // the decrease time stamped with the update time.
        EXPECT_TRUE(bc->delay_congestion);
        EXPECT_EQ(bc->last_bw_decrease_time, 10000);
        VelmoBwEst_Destroy(est);
        est = nullptr;
    }
}

TEST_F(BweTest, HighRttWithTheEstimateBelowTheReceivedRateTakesASixteenth)
{
    prime_cc1(640);
    // A received rate of 700 lies above the 640 estimate, so the cut result of 600 is raised to
    // it.
    bc->bandwidth_send = 700;
    bc->avg_round_trip_delay = bc->current_round_trip_delay = 500;
    set_queueing_delay(250);
    update(10000);
    // 640 - 40, then lifted to the received rate.
    EXPECT_EQ(bc->max_video_bandwidth, 700u);
}

TEST_F(BweTest, BigDelayHoldResetsTheFloorsAfter21Updates)
{
    prime_cc1(640);
    set_queueing_delay(70);
    // The first twenty updates, 200 ms apart at 70 ms queueing delay, hold the estimate and count
    // the holds from 1 to 20.
    for (int i = 1; i <= 20; i++) {
        update(10000 + 200 * i);
        EXPECT_EQ(bc->max_video_bandwidth, 640u) << i;
        EXPECT_EQ(bc->consec_hold_for_big_acci, i);
    }
    // Before the 21st update the floor is still the RTT of 100. The reset raises it to 120 and
    // rebases the queueing delay.
    EXPECT_EQ(bc->local_minimal_RTD, 100);
    update(20000);
    EXPECT_EQ(bc->accumulated_indicator_base_send, 70);  // queueing delay measured from here
    EXPECT_EQ(bc->local_minimal_RTD, 120);               // RTT + 20
    EXPECT_EQ(bc->local_minimal_RTD_live, 120);
}

TEST_F(BweTest, EstimateBelow49IsRaisedThenClampedToTheMinimum)
{
    prime_cc1(30);
    bc->bandwidth_send = 0;
    set_queueing_delay(70);
    update(10000);
    // 50 / 0.8 = 62.5 is truncated to 62, and the target then comes out as 62 × 8 / 10 = 49.6,
    // truncated to 49.
    EXPECT_EQ(bc->max_video_bandwidth, 62u);  // 50 / 0.8
    EXPECT_EQ(est->target_bitrate_, 49);
}

TEST_F(BweTest, EstimateIsClampedToTheMaximum)
{
    prime_cc1(9000);
    update(10000);
    // 8125 × 0.8 = 6500 exactly, so the clamp is applied to the target and the estimate is derived
    // back from it.
    EXPECT_EQ(bc->max_video_bandwidth, 8125u);  // 6500 / 0.8
    EXPECT_EQ(est->target_bitrate_, 6500);
}

TEST_F(BweTest, HeavyLossCutsToTwiceTheReceivedRate)
{
    prime_cc1(2000);
    bc->bandwidth_send = 300;
    bc->average_packet_loss_rate = 0.45;  // above 0.4 at aggressiveness 3
    update(10000);
    // Twice the received rate of 300, with the decrease time stamped.
    EXPECT_EQ(bc->max_video_bandwidth, 600u);
    EXPECT_EQ(bc->last_bw_decrease_time, 10000);
}

TEST_F(BweTest, ReportsWithoutRoundTripsFallBackToTheReceivedRate)
{
    prime_cc1(2000);
    bc->bandwidth_send = 200;
    // Each of the five reports sets the bandwidth flag and clears the RTT flag before processing,
    // so none carries a new round trip.
    for (int i = 0; i < 5; i++) {
        bc->b_bandwidth_send = true;
        bc->has_update_rtt = false;
        VelmoBwEst_Process(est, 10000 + 1000 * i);
    }
    EXPECT_EQ(bc->max_video_bandwidth, 400u);  // twice the mean received rate
    // The counter of reports without RTT is expected back at 0 once the fallback has been applied.
    EXPECT_EQ(bc->no_update_rtt_counter, 0u);
}

TEST_F(BweTest, DeclineStartsAHoldOnAtTheSmoothedEstimate)
{
    prime_cc1(1000);
    bc->smoothed_bw = 800;
    set_queueing_delay(90);  // 0.92 × 1000 = 920
    update(10000);
    // smoothed 0.9 × 800 + 0.1 × 920 with single-precision coefficients = 811.99998: the hold-on caps
    // the estimate there.
    EXPECT_EQ(bc->start_bwe_holdon_time, 10000);
    EXPECT_EQ(bc->curr_holdon_bwe_max, 811u);
    // The first decline opens the hold-on, so the count is 1 and the cap equals the new estimate.
    EXPECT_EQ(bc->bwe_holdon_cnt, 1);
    EXPECT_EQ(bc->max_video_bandwidth, 811u);
    EXPECT_TRUE(bc->bw_smooth_switch);
}

TEST_F(BweTest, FecLevelFollowsTheSmoothedLoss)
{
    struct Row {
        double smooth;
        uint8_t fec;
    };
    // Each band edge is tested from both sides (0.039/0.04, 0.155/0.16, 0.259/0.26). As loss rises
    // the level runs 0, 3, 2, 1.
    for (const Row &r : {Row{0.0, 0}, Row{0.039, 0}, Row{0.04, 3}, Row{0.155, 3}, Row{0.16, 2}, Row{0.259, 2},
                         Row{0.26, 1}, Row{0.9, 1}}) {
        SCOPED_TRACE(r.smooth);
        prime_cc1(640);
        bc->average_packet_loss_rate_smooth = r.smooth;
        update(10000);
        EXPECT_EQ(est->target_fec_level_, r.fec);
        VelmoBwEst_Destroy(est);
        est = nullptr;
    }
}

TEST(FecRatio, TargetLevelBands)
{
    struct Row {
        uint8_t loss, level;
    };
    // The native function takes loss in whole percent, up to 255, and uses the same bands with
    // edges at 3/4, 15/16 and 25/26.
    for (const Row &r :
         {Row{0, 0}, Row{3, 0}, Row{4, 3}, Row{15, 3}, Row{16, 2}, Row{25, 2}, Row{26, 1}, Row{100, 1}, Row{255, 1}})
        EXPECT_EQ(fec_ratio_cal_target_native(r.loss), r.level) << int(r.loss);
}

TEST(MediaTarget, MediaShareOfTheTarget)
{
    // Level 0 keeps the whole target, 3 keeps 75 %, and 1 keeps 50 %.
    EXPECT_EQ(GetMediaTargetBps(1000000, 0), 1000000u);
    EXPECT_EQ(GetMediaTargetBps(1000000, 3), 750000u);
    EXPECT_EQ(GetMediaTargetBps(1000000, 1), 500000u);
    EXPECT_EQ(GetMediaTargetBps(1000000, 2), 660000u);  // floor(200 / 3) = 66 %
    // At level 0 even the largest 32-bit value comes back unchanged.
    EXPECT_EQ(GetMediaTargetBps(0xffffffffu, 0), 0xffffffffu);
}

// ---- Update trigger ----

TEST_F(BweTest, CalmNetworkTriggersAnUpdate)
{
    // spoil breaks exactly one condition of the otherwise calm baseline, and due says whether an
    // update is expected.
    struct Variant {
        const char *name;
        void (*spoil)(VelmoBwEst *);
        bool due;
    };
    const Variant variants[] = {
        {"all conditions", [](VelmoBwEst *) {}, true},
        {"too soon", [](VelmoBwEst *e) { e->bc->last_bw_update_time = 29900; }, false},
        {"no new RTT", [](VelmoBwEst *e) { e->bc->has_update_rtt = false; }, false},
        {"no good/bad report", [](VelmoBwEst *e) { e->bc->get_good_bad_inf_send_bk = false; }, false},
        {"loss", [](VelmoBwEst *e) { e->bc->average_packet_loss_rate = 0.1; }, false},
        {"no headroom", [](VelmoBwEst *e) { e->target_send_bitrate_ = 6400; }, false},
        {"recent quick-up stop", [](VelmoBwEst *e) { e->bc->last_bw_decrease_time = 15000; }, false},
        {"few samples", [](VelmoBwEst *e) { e->bc->round_trip_count = 5; }, false},
    };
    for (const Variant &v : variants) {
        SCOPED_TRACE(v.name);
        prime_cc1(640);
        // The baseline meets every condition: last update 25 s before now, 16 samples averaging
        // 1600 / 16 = 100 ms, report and RTT flags set, and the quick-up stop long past. "too
        // soon" moves the last update to 100 ms before now.
        bc->last_bw_update_time = 5000;
        bc->round_trip_count = 16;
        bc->total_round_trip_delay = 1600;
        bc->avg_rtt_min = 100;
        bc->get_good_bad_inf_send_bk = true;
        bc->has_update_rtt = true;
        bc->last_quick_bw_up_stop_time = 1000;
        v.spoil(est);
        VelmoBwEst_Process(est, 30000);
        // An update is recognised by last_bw_update_time being stamped with the processing time.
        EXPECT_EQ(bc->last_bw_update_time == 30000, v.due);
        VelmoBwEst_Destroy(est);
        est = nullptr;
    }
}

TEST_F(BweTest, NothingHappensBeforeAnyReport)
{
    // A fresh estimator with only the bandwidth flag set, and no report fed, keeps its initial −1
    // update time and zero target.
    make();
    bc->b_bandwidth_send = true;
    VelmoBwEst_Process(est, 1000);
    EXPECT_EQ(bc->last_bw_update_time, -1);
    EXPECT_EQ(est->target_bitrate_, 0);
}

// ---- CC 2.0 ----

TEST_F(BweTest, SlowStartMultipliesTheEstimateWhileRttStaysAtItsBase)
{
    make(VelmoCcVer_2);
    bwe_test::g_video_kbps_avg = 1000;
    // The first CC 2.0 estimate after this feed is 113.
    ASSERT_TRUE(feed_bandwidth(500, 1000));
    VelmoBwEst_Process(est, 1000);
    ASSERT_EQ(bc->max_video_bandwidth, 113u);
    // Setting every RTT field to 100 puts the RTT at its base. Each update then multiplies the
    // estimate: 113 × 1.8 = 203.4, truncated to 203, then 203 × 1.8 = 365.4, truncated to 365.
    bc->baseRtt = bc->srtt = bc->curMinRtt = bc->current_round_trip_delay = 100;
    update(2000);
    EXPECT_EQ(bc->max_video_bandwidth, 203u);  // 1.8 × 113
    EXPECT_EQ(bc->safeTargetBitrate, 312u);
    EXPECT_TRUE(bc->slowStart);
    update(3000);
    EXPECT_EQ(bc->max_video_bandwidth, 365u);
    EXPECT_EQ(est->bandwidth_aggressive_level_, 5);
    EXPECT_EQ(bc->jump_to_CC_2, 1);
}

TEST_F(BweTest, SlowStartEndsAtTheFirstDecrease)
{
    // The second argument is the sent rate, also used by the sent-rate cap tests below.
    prime_cc2(20000, 20000);
    bc->slowStart = true;
    bc->current_round_trip_delay = 1000;  // 1000 × 12000 < 900 × 0.5 × 20000 + ...: down
    bc->delta = 2.0f;
    bc->packet_loss_rate_send = 0.25;  // keeps delta at 2
    update(10000);
    EXPECT_FALSE(bc->slowStart);
    // 0.35 × 20000 = 7000, and slow start is cleared by this decrease.
    EXPECT_EQ(bc->max_video_bandwidth, 7000u);  // 0.35 × 20000
}

TEST_F(BweTest, DeltaStaysBetweenHalfAndTwo)
{
    prime_cc2(640);
    struct Step {
        double loss;
        float delta;
    };
    // Updates come 1000 ms apart. Loss 0.35 first leaves delta at 1, then doubles it and holds it
    // at 2, and 0.25 keeps 2. Loss 0.1 brings it to 2/3, then to the 0.5 floor, where it stays.
    const Step steps[] = {{0.35, 1.0f},    {0.35, 2.0f}, {0.35, 2.0f}, {0.25, 2.0f},
                          {0.1, 2.0f / 3}, {0.1, 0.5f},  {0.1, 0.5f}};
    int64_t now = 10000;
    for (const Step &s : steps) {
        bc->packet_loss_rate_send = s.loss;
        update(now += 1000);
        EXPECT_FLOAT_EQ(bc->delta, s.delta) << s.loss;
    }
}

TEST_F(BweTest, LossJustBelowTwentyPercentDoublesDeltaOncePerBaseRtt)
{
    prime_cc2(640);
    bc->packet_loss_rate_send = 0.195;
    update(10000);
    EXPECT_FLOAT_EQ(bc->delta, 1.0f);
    // Only 50 ms after the last doubling check, within the 100 ms baseRtt, so delta is unchanged.
    // At 10200 it doubles.
    update(10050);  // within baseRtt (100 ms)
    EXPECT_FLOAT_EQ(bc->delta, 1.0f);
    update(10200);
    EXPECT_FLOAT_EQ(bc->delta, 2.0f);
    // A receiver that stays in the band leaves delta at 2: without the bound it would reach infinity
    // after about 128 round trips, and every step after that would be the smallest decrease.
    int64_t now = 10200;
    // Two hundred more updates, each 200 ms apart and so past baseRtt, still at 0.195 loss.
    for (int i = 0; i < 200; ++i) update(now += 200);
    EXPECT_FLOAT_EQ(bc->delta, 2.0f);
}

TEST_F(BweTest, StepSizeIsClampedTo50And300)
{
    struct Row {
        int32_t rtt;
        uint32_t m;
    };
    // Up with velocity 1 and delta 0.5: change = 1 × floor(1000 / rtt) × 8 / 0.5.
    for (const Row &r : {Row{100, 640 + 160}, Row{1000, 640 + 50}, Row{1, 640 + 300}, Row{400, 640 + 50}}) {
        SCOPED_TRACE(r.rtt);
        prime_cc2(640);
        bc->current_round_trip_delay = r.rtt;
        bc->baseRtt = bc->srtt = bc->curMinRtt = r.rtt;
        update(10000);
        EXPECT_EQ(bc->max_video_bandwidth, r.m);
        VelmoBwEst_Destroy(est);
        est = nullptr;
    }
}

TEST_F(BweTest, EstimateIsCappedAtTwiceTheSentRate)
{
    // Sent rate 300, so the cap of 600 lies below the grown estimate.
    prime_cc2(640, 300);
    update(10000);
    EXPECT_EQ(bc->max_video_bandwidth, 600u);
}

TEST_F(BweTest, NoSentVideoLeavesOnlyTheMinimum)
{
    // With nothing sent the cap is 0, and the estimate falls to the 62 minimum used by CC 1.0 as
    // well.
    prime_cc2(640, 0);
    update(10000);
    EXPECT_EQ(bc->max_video_bandwidth, 62u);
}

TEST_F(BweTest, RttAbove2000SwitchesToCc1AndHalves)
{
    // An RTT of 2500 ms crosses the 2000 ms bound on the first update.
    prime_cc2(640);
    bc->current_round_trip_delay = 2500;
    update(10000);
    EXPECT_TRUE(bc->isCongestion);
    EXPECT_EQ(bc->jump_to_CC_1, 1);
    EXPECT_EQ(bc->jump_to_CC_2, 0);
    EXPECT_EQ(est->bandwidth_aggressive_level_, 3);
    EXPECT_EQ(est->switched_algorithm_sensitive_level, 3);
    EXPECT_EQ(bc->max_video_bandwidth, 320u);
    EXPECT_EQ(bc->bottleneckBW, 100u);  // the received rate
    EXPECT_EQ(bc->lastCongestionTime, 10000u);
    // The next update runs the CC 1.0 rules, which read no sent rate.
    bc->current_round_trip_delay = 100;
    update(11000);
    EXPECT_EQ(est->video_sent_br_, 0);
    // Under CC 1.0 at zero queueing delay the halved 320 grows by 5 + 15.
    EXPECT_EQ(bc->max_video_bandwidth, 320u + 5 + 15);
}

TEST_F(BweTest, DecreaseLargerThanTheEstimateFallsToTheMinimum)
{
    // A huge delta (kept by a loss just under 20 %) turns a small estimate's step downwards; the step
    // (at least 50) is larger than the estimate, and the estimate must not wrap into a jump.
    prime_cc2(40);
    bc->delta = 1e6f;
    bc->packet_loss_rate_send = 0.195;
    // previouLossTime equal to now prevents doubling in this update, so delta stays at 1e6.
    bc->previouLossTime = 10000;  // no doubling in this update
    // The current RTT of 1000 above the 500 average drives a decrease. The result is expected at
    // the 62 minimum, with velocity back at 1.
    bc->current_round_trip_delay = 1000;
    bc->avg_round_trip_delay = 500;
    update(10000);
    EXPECT_EQ(bc->max_video_bandwidth, 62u);
    EXPECT_EQ(bc->velocity, 1);
}

TEST_F(BweTest, DeepBufferIsConfirmedAfterFourDrainingRttSteps)
{
    prime_cc2(1000);
    bc->bandwidth_send = 800;
    // The RTT falls by 50 to 70 ms per update. Congestion is still unset before each of the four
    // updates and is set only after the fourth.
    const int32_t rtts[] = {600, 550, 480, 420};
    int64_t now = 10000;
    for (int32_t c : rtts) {
        SCOPED_TRACE(c);
        bc->current_round_trip_delay = c;
        bc->curMinRtt = c;
        EXPECT_FALSE(bc->isCongestion);
        update(now += 1000);
    }
    EXPECT_TRUE(bc->isCongestion);
    EXPECT_EQ(bc->jump_to_CC_1, 1);
    EXPECT_FALSE(bc->detectLimitedBandwidthDeepBuffers);
    EXPECT_EQ(bc->bottleneckBW, 800u);
    EXPECT_EQ(bc->max_video_bandwidth, 640u);  // 0.8 × the bottleneck, the RTT still 320 above srtt
}

TEST_F(BweTest, RisingRttDuringDeepBufferDetectionIsAFluctuation)
{
    prime_cc2(1000);
    bc->bandwidth_send = 800;
    // The 600 ms RTT with curMinRtt equal to it starts deep-buffer detection, which the assert
    // confirms.
    bc->current_round_trip_delay = bc->curMinRtt = 600;
    update(11000);
    ASSERT_TRUE(bc->detectLimitedBandwidthDeepBuffers);
    bc->current_round_trip_delay = 560;
    update(12000);
    bc->current_round_trip_delay = 620;  // 60 above the last
    update(13000);
    // A rise after a fall ends detection as a fluctuation. No congestion is declared and delay
    // detection stays unlocked.
    EXPECT_FALSE(bc->detectLimitedBandwidthDeepBuffers);
    EXPECT_FALSE(bc->isCongestion);
    EXPECT_FALSE(bc->lock_delay_detection);
}

TEST_F(BweTest, Cc1ReturnsToCopaOnceTheEstimateOutgrowsTheBottleneck)
{
    // m is the primed estimate, quiet_ms the time since the last congestion and probe, min_rtt the
    // curMinRtt, and back whether CC 2.0 resumes.
    struct Row {
        const char *name;
        uint32_t m;
        uint32_t quiet_ms;
        int32_t min_rtt;
        bool back;
    };
    // Against a bottleneck of 500, 900 is grown enough and 780 is not. Quiet time must exceed
    // 10000 ms, and a min RTT of 120 passes where 150 does not.
    const Row rows[] = {
        {"grown and quiet", 900, 10001, 120, true},
        {"not grown enough", 780, 10001, 120, false},
        {"too recent", 900, 10000, 120, false},
        {"RTT still above its floor", 900, 10001, 150, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        prime_cc2(r.m);
        bc->isCongestion = true;
        bc->jump_to_CC_1 = 1;
        bc->jump_to_CC_2 = 0;
        est->switched_algorithm_sensitive_level = est->bandwidth_aggressive_level_ = 3;
        bc->bottleneckBW = 500;
        bc->curMinRtt = r.min_rtt;
        const int64_t now = 100000;
        bc->lastCongestionTime = bc->lastProbeTime = static_cast<uint32_t>(now - r.quiet_ms);
        update(now);
        EXPECT_EQ(!bc->isCongestion, r.back);
        EXPECT_EQ(bc->jump_to_CC_2, r.back ? 1 : 0);
        EXPECT_EQ(est->bandwidth_aggressive_level_, r.back ? 5 : 3);
        if (r.back) {
            // On return the bottleneck takes the current estimate, and the aggressiveness level
            // goes back to 5.
            EXPECT_EQ(bc->bottleneckBW, r.m);
        }
        VelmoBwEst_Destroy(est);
        est = nullptr;
    }
}

TEST_F(BweTest, RandomLossLockOutGrowsAsNToTheNAndSaturatesAtAMinute)
{
    struct Row {
        int32_t n;
        uint32_t since;
        bool starts;
    };
    // Each count is paired with its lock-out length and one millisecond more: 5000 ms for 1 and
    // 20000 for 2. From 3 up to INT32_MAX it stays at 60000. A count of 0 starts detection once
    // any time has passed.
    const Row rows[] = {
        {0, 0, false},  // the lock-out ends strictly before now
        {0, 1, true},      {1, 5000, false},          {1, 5001, true},          {2, 20000, false},
        {2, 20001, true},  {3, 60000, false},         {3, 60001, true},         {10, 60000, false},
        {10, 60001, true}, {INT32_MAX, 60000, false}, {INT32_MAX, 60001, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.n << " " << r.since);
        prime_cc2(640);
        bc->average_packet_loss_rate = 0.9;
        bc->randomLossAccumulationCount = r.n;
        const int64_t now = 200000;
        // The detection time is stored as a 32-bit value of now minus since.
        bc->lastRandomLossDetectedTime = static_cast<uint32_t>(now - r.since);
        update(now);
        EXPECT_EQ(bc->detectLimitedBandwidthShallowBuffers, r.starts);
        VelmoBwEst_Destroy(est);
        est = nullptr;
    }
}

TEST_F(BweTest, ShallowBufferDetectionStartsBelowThePreviousEstimate)
{
    prime_cc2(1000);
    bc->average_packet_loss_rate = 0.9;
    bc->packet_loss_rate_send = 0.5;
    bc->bandwidth_send = 400;
    // Heavy loss with 400 received starts shallow-buffer detection. It locks loss detection, takes
    // 400 as the bottleneck and cuts the estimate to 0.8 × 1000.
    update(200000);
    EXPECT_TRUE(bc->detectLimitedBandwidthShallowBuffers);
    EXPECT_TRUE(bc->lock_loss_detection);
    EXPECT_EQ(bc->lossDetectionTimes, 1);
    EXPECT_EQ(bc->bottleneckBW, 400u);
    EXPECT_EQ(bc->max_video_bandwidth, 800u);  // 0.8 × the previous estimate
    // The same loss figures again: waiting for a new report holds the previous estimate.
    update(201000);
    // The repeated figures neither count a second detection nor lower the estimate again.
    EXPECT_EQ(bc->lossDetectionTimes, 1);
    EXPECT_EQ(bc->max_video_bandwidth, 800u);
}

}  // namespace

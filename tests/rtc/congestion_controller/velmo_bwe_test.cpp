// The estimator's state, feedback intake and output query, fed with messages built by the writers.
// Times are passed in by the test (the estimator reads no clock).
#include "congestion_controller/velmo_bwe.h"

#include <gtest/gtest.h>

#include "bwe_fixture.h"
#include "huro_mm.h"
#include "debug_log_capture.h"

namespace {

using bwe_test::BweTest;

// Before any feedback or Process call the estimator holds its built-in limits: 50 kbit/s minimum,
// 6500 kbit/s maximum, 1024 kbit/s start. The back channel sits in its first-check state, with
// jump_to_CC_1 set and no target yet.
TEST_F(BweTest, DefaultsBeforeTheFirstUpdateReportTheStartRate)
{
    make();
    EXPECT_EQ(est->min_bitrate_, 50);
    EXPECT_EQ(est->max_bitrate_send_kbps_, 6500u);
    EXPECT_EQ(est->start_kbps_, 1024);
    EXPECT_EQ(est->bandwidth_aggressive_level_, 3);
    EXPECT_EQ(est->current_frn_, -1);
    EXPECT_EQ(bc->jump_to_CC_1, 1);
    EXPECT_EQ(bc->jump_to_CC_2, 0);
    EXPECT_EQ(bc->target_send_bitrate, -1);
    EXPECT_EQ(bc->first_time_in_check_bandwidth, 1);
    for (int i = 0; i < 2; i++) {  // the start answer leaves the last output alone
        // The start answer is the start rate scaled from kbit/s to bit/s, 1024 × 1000 = 1024000.
        // Each read reports it as changed, with loss, rtt and fec all zero.
        const auto o = output();
        EXPECT_TRUE(o.changed);
        EXPECT_EQ(o.target_bps, 1024000);
        EXPECT_EQ(o.loss, 0);
        EXPECT_EQ(o.rtt, 0);
        EXPECT_EQ(o.fec, 0);
    }
}

// Constraints arrive in bit/s and are stored in kbit/s by integer division, so 100999 bit/s
// becomes 100 kbit/s, not 101.
TEST_F(BweTest, ConstraintsSetTheLimitsInKbps)
{
    TargetRateConstraints c{};
    c.min_data_rate = {true, 100999};
    c.max_data_rate = {true, 2000000};
    c.starting_rate = {true, 500000};
    // Version 2 is what turns on enableCopaCongestionControl and sets jump_to_CC_2 here.
    make(VelmoCcVer_2, c);
    EXPECT_EQ(est->min_bitrate_, 100);
    EXPECT_EQ(est->max_bitrate_send_kbps_, 2000u);
    EXPECT_EQ(est->start_kbps_, 500);
    EXPECT_TRUE(est->enableCopaCongestionControl);
    EXPECT_EQ(bc->jump_to_CC_2, 1);
}

TEST_F(BweTest, MissingMaximumAndStartReportZeroAsUnchanged)
{
    make();
    // A maximum or start of -1 means unset and is stored as 0 kbit/s, while the 50000 bit/s
    // minimum becomes 50 kbit/s.
    VelmoBwEst_SetBitrates(est, 50000, -1, -1);
    EXPECT_EQ(est->max_bitrate_send_kbps_, 0u);
    EXPECT_EQ(est->start_kbps_, 0);
    const auto o = output();
    // With a zero start rate there is no start answer, so the output is a zero target reported as
    // unchanged.
    EXPECT_FALSE(o.changed);
    EXPECT_EQ(o.target_bps, 0);
    // The first update then starts from 350 kbit/s under the built-in 800 kbit/s maximum (maxc 1000):
    // 350 / 9 = 38, lifted to the minimum of 62.
    ASSERT_TRUE(feed_bandwidth(300, 1000));
    VelmoBwEst_Process(est, 1000);
    // The test pins the previous target at 49 kbit/s after this first Process.
    EXPECT_EQ(est->prev_target_send_br_, 49);
    EXPECT_EQ(bc->max_video_bandwidth, 62u);
}

TEST_F(BweTest, FirstUpdateStartsLowThenFollowsTheReceivedRate)
{
    make();
    ASSERT_TRUE(feed_bandwidth(500, 1000));
    VelmoBwEst_Process(est, 1000);
    // Integer division, so 1024 / 9 = 113 rather than 113.8.
    EXPECT_EQ(bc->max_video_bandwidth, 113u);  // 1024 / 9
    EXPECT_EQ(est->target_bitrate_, 90);
    EXPECT_EQ(bc->first_time_in_check_bandwidth, 0);
    EXPECT_EQ(bc->init_accu_recv_kbps, 75u);  // 0.15 × 500
    auto o = output();
    EXPECT_EQ(o.target_bps, 90000);
    EXPECT_FALSE(o.changed);  // climbing below the start rate
    // A second report one second later lets the cap follow the 500 kbit/s the receiver reported,
    // instead of the start-derived 113.
    ASSERT_TRUE(feed_bandwidth(500, 2000));
    VelmoBwEst_Process(est, 2000);
    EXPECT_GE(bc->max_video_bandwidth, 500u);
}

// The output query, not Process, keeps the epoch count and the congestion flag, so writing
// target_bitrate_ directly tests that bookkeeping alone.
TEST_F(BweTest, OutputCountsClimbingEpochsUntilTheTargetFirstFalls)
{
    make();
    struct Step {
        int32_t target;
        bool changed;
        int32_t epochs;
        bool congestion;
    };
    const Step steps[] = {
        {90, false, 1, false}, {200, false, 2, false}, {200, false, 2, false},
        {150, true, 2, true},  {300, true, 2, true},   {1500, true, 2, true},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.target);
        est->target_bitrate_ = s.target;
        const auto o = output();
        EXPECT_EQ(o.target_bps, s.target * 1000);
        EXPECT_EQ(o.changed, s.changed);
        EXPECT_EQ(bc->bwe_update_cnt, s.epochs);
        EXPECT_EQ(bc->congestion_reached, s.congestion);
    }
    est->target_fec_level_ = 2;  // an FEC change alone is a change
    EXPECT_TRUE(output().changed);
    // A second read at the same FEC level reports no change, so changed compares against the
    // previous output.
    EXPECT_FALSE(output().changed);
}

// Samples 1 to 15 carry RTTs 41 to 55. Until the sixteenth, only the latest value and the running
// minimum and maximum move, while the average and global delay stay unset.
TEST_F(BweTest, RttRingAveragesFromTheSixteenthSample)
{
    make();
    for (uint32_t f = 1; f <= 15; f++) {
        rtt_sample(f, 1000 * f, 40 + static_cast<int32_t>(f));
        EXPECT_EQ(bc->avg_round_trip_delay, 0);
        EXPECT_EQ(bc->global_round_trip_delay, -1);
    }
    EXPECT_EQ(bc->current_round_trip_delay, 55);
    EXPECT_EQ(bc->init_rtt_min, 41);
    EXPECT_EQ(bc->init_rtt_max, 55);
    // The sum 41 + ... + 56 is 776, and integer division by 16 gives 48, dropping the .5.
    rtt_sample(16, 16000, 56);
    // (41 + ... + 56) / 16 = 48
    EXPECT_EQ(bc->round_trip_count, 16);
    EXPECT_EQ(bc->avg_round_trip_delay, 48);
    EXPECT_EQ(bc->local_minimal_RTD, 48);
    EXPECT_EQ(bc->local_minimal_RTD_live, 48);
    EXPECT_EQ(bc->global_round_trip_delay, 48);
    EXPECT_TRUE(bc->has_update_rtt);
    EXPECT_TRUE(bc->bcm_active);
    // 16056 equals 16000 + 56, the time and delay given to the sixteenth sample.
    EXPECT_EQ(bc->last_good_bad_msg_time, 16056);
}

// Every sample is 10 ms. The average and the global delay keep 10, but both local minima are
// floored at 15.
TEST_F(BweTest, SmallRttFloorsAreClampedTo15)
{
    make();
    for (uint32_t f = 1; f <= 16; f++) rtt_sample(f, 1000 * f, 10);
    EXPECT_EQ(bc->avg_round_trip_delay, 10);
    EXPECT_EQ(bc->local_minimal_RTD, 15);
    EXPECT_EQ(bc->local_minimal_RTD_live, 15);
    EXPECT_EQ(bc->global_round_trip_delay, 10);
}

TEST_F(BweTest, LargeRttJumpAsksForAnUpdate)
{
    make();
    // Sixteen steady 100 ms samples give a 100 ms average, so 700 clears both the 600 bar and 4 ×
    // 100 = 400.
    for (uint32_t f = 1; f <= 16; f++) rtt_sample(f, 1000 * f, 100);
    EXPECT_FALSE(bc->b_bandwidth_send);
    rtt_sample(17, 17000, 700);  // above 600 and above 4 × the average
    EXPECT_TRUE(bc->b_bandwidth_send);
}

TEST_F(BweTest, GoodFramesWithoutASendTimeGiveNoSample)
{
    make();
    // Frames 300, 301 and 302 are reported decodable but none was sent, so there is no send time
    // and no RTT sample. The processed end still advances to 302.
    ASSERT_TRUE(feed_good_bad(3, 300, {1, 1, 1}, 5000));
    EXPECT_EQ(bc->round_trip_count, 0);
    EXPECT_FALSE(bc->has_update_rtt);
    EXPECT_EQ(bc->last_good_bad_info_received_time, 5000);
    EXPECT_EQ(bc->prev_processed_end_frame_number, 302u);
    // 256 frames later the table slot is reused: frame 261's time answers for frame 5.
    VelmoBwEst_SetSentFrameInfo(est, 5, 100);
    VelmoBwEst_SetSentFrameInfo(est, 261, 6000);
    ASSERT_TRUE(feed_good_bad(1, 305, {1}, 6100));
    EXPECT_EQ(bc->round_trip_count, 0);             // frame 305 (slot 49) was never sent
    ASSERT_TRUE(feed_good_bad(1, 517, {1}, 6150));  // frame 517 shares slot 5 with 261
    // The 150 is 6150 − 6000, taken from frame 261's time stamp, not frame 5's 100.
    EXPECT_EQ(bc->current_round_trip_delay, 150);
}

// Frames 10 to 13 are sent at 1100, 1110, 1120 and 1130. Only the newest decodable frame, 12, is
// used, so the delay is 2000 − 1120 = 880.
TEST_F(BweTest, TheNewestGoodFrameGivesTheSample)
{
    make();
    for (uint32_t f = 10; f < 14; f++) VelmoBwEst_SetSentFrameInfo(est, f, 1000 + 10 * f);
    ASSERT_TRUE(feed_good_bad(4, 10, {1, 0, 1, 0}, 2000));  // frames 10 and 12 decodable
    EXPECT_EQ(bc->current_round_trip_delay, 2000 - 1120);
    EXPECT_EQ(bc->last_good_bad_pic_sent_time, 1120);
    // current_frn_ follows the last frame number given to SetSentFrameInfo, 13, not the report.
    EXPECT_EQ(est->current_frn_, 13);
}

TEST_F(BweTest, ReportWithoutFramesOnlyStampsItsArrival)
{
    make();
    // The bytes are written by hand so that the frame list is empty.
    const std::vector<uint8_t> msg = {0xaa, 0xaa, 0x08, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09};
    ASSERT_TRUE(feed(msg, 4, 777));
    EXPECT_EQ(bc->last_good_bad_info_received_time, 777);
    EXPECT_EQ(bc->last_good_bad_msg_time, 777);
    EXPECT_TRUE(bc->bcm_active);
    EXPECT_TRUE(bc->get_good_bad_inf_send_bk);
    EXPECT_EQ(bc->round_trip_count, 0);
    EXPECT_EQ(bc->start_frame_number_send, 9u);
    // An empty range shows as a start of 9 with the processed end one below it, at 8.
    EXPECT_EQ(bc->prev_processed_end_frame_number, 8u);
}

TEST_F(BweTest, HistoryBitsRecoverEarlierFrames)
{
    make();
    ASSERT_TRUE(feed_good_bad(1, 20, {1}, 100));
    // A report on frame 25 whose history says 24 and 22 were decodable.
    ASSERT_TRUE(feed_good_bad(1, 25, {0, 1, 0, 1, 0, 0}, 200));
    EXPECT_EQ(bc->prev_processed_end_frame_number, 25u);
    // The start frame moves back to 22, the earliest frame the history marks decodable, so buffer
    // index 0 is frame 22 and index 3 is frame 25.
    EXPECT_EQ(bc->start_frame_number_send, 22u);
    EXPECT_EQ(bc->good_bad_info_buffer[0], 1u);  // 22
    EXPECT_EQ(bc->good_bad_info_buffer[2], 1u);  // 24
    EXPECT_EQ(bc->good_bad_info_buffer[3], 0u);  // 25
}

TEST_F(BweTest, ReportFarBeforeTheEvaluatedFramesSoftResets)
{
    make();
    ASSERT_TRUE(feed_good_bad(1, 100, {1}, 100));
    EXPECT_EQ(bc->prev_processed_end_frame_number, 100u);
    // Setting -2 makes a soft reset visible, since a reset puts the value back to 1.
    bc->first_time_in_check_bandwidth = -2;
    ASSERT_TRUE(feed_good_bad(1, 56, {1}, 200));  // 44 back: only finishes
    EXPECT_EQ(bc->first_time_in_check_bandwidth, -2);
    EXPECT_EQ(bc->prev_processed_end_frame_number, 99u);
    ASSERT_TRUE(feed_good_bad(1, 54, {1}, 300));  // 45 back
    EXPECT_EQ(bc->first_time_in_check_bandwidth, -2);
    ASSERT_TRUE(feed_good_bad(1, 53, {1}, 400));  // 46 back
    // 46 frames back is the first distance that resets. The reset also clears the global delay and
    // the processed end.
    EXPECT_EQ(bc->first_time_in_check_bandwidth, 1);
    EXPECT_EQ(bc->global_round_trip_delay, -1);
    EXPECT_EQ(bc->prev_processed_end_frame_number, 0u);
}

TEST_F(BweTest, ReportBeyondTheNewestSentFrameSoftResets)
{
    make();
    // Frame 60 is the newest sent frame, so a report on frame 90 lies beyond it. The test expects
    // a soft reset even though 90 is only 10 frames before the evaluated end.
    VelmoBwEst_SetSentFrameInfo(est, 60, 1000);
    ASSERT_TRUE(feed_good_bad(1, 100, {1}, 1100));
    bc->first_time_in_check_bandwidth = -2;
    ASSERT_TRUE(feed_good_bad(1, 90, {1}, 1200));  // before the evaluated range, after frame 60
    EXPECT_EQ(bc->first_time_in_check_bandwidth, 1);
}

TEST_F(BweTest, BandwidthReportAveragesLoss)
{
    make();
    ASSERT_TRUE(feed_bandwidth(800, 1000, 0.5));
    EXPECT_EQ(bc->bandwidth_send, 800u);
    EXPECT_DOUBLE_EQ(bc->packet_loss_rate_send, 0.5);
    // The first report weighs the new loss by 3/8 against a zero history.
    EXPECT_DOUBLE_EQ(bc->average_packet_loss_rate, 0.1875);          // (3 × 0.5 + 5 × 0) / 8
    EXPECT_DOUBLE_EQ(bc->average_packet_loss_rate_smooth, 0.09375);  // half way up
    EXPECT_DOUBLE_EQ(bc->init_loss_max, 0.5);
    ASSERT_TRUE(feed_bandwidth(800, 2000, 0));
    EXPECT_DOUBLE_EQ(bc->average_packet_loss_rate, 0.1640625);  // (0 + 7 × 0.1875) / 8
    // The smooth value again goes half way: (0.09375 + 0.1640625) / 2 = 0.12890625.
    EXPECT_DOUBLE_EQ(bc->average_packet_loss_rate_smooth, 0.12890625);
    EXPECT_TRUE(bc->bwe_active);
    EXPECT_TRUE(bc->b_bandwidth_send);
    EXPECT_EQ(bc->last_bwe_msg_time, 2000);
    // bandwidth_msg leaves the role at 0, and a role of 0 is stored as sent.
    EXPECT_EQ(bc->client_role, 0);
}

TEST_F(BweTest, ArrivalOffsetBecomesTheQueueingDelay)
{
    make();
    ASSERT_TRUE(feed_bandwidth(800, 1000, 0, 12));
    // The arrival offset is stored with its sign flipped, and the first report also becomes the
    // base.
    EXPECT_EQ(bc->accumulated_indicator_send, -12);
    EXPECT_EQ(bc->accumulated_indicator_base_send, -12);
    EXPECT_EQ(bc->avg_accumulated_indicator, -12);
    ASSERT_TRUE(feed_bandwidth(800, 2000, 0, -38));  // 50 ms more queued
    EXPECT_EQ(bc->accumulated_indicator_send, 38);
    // The base keeps the first report's value. Only the current indicator moves.
    EXPECT_EQ(bc->accumulated_indicator_base_send, -12);
    EXPECT_EQ(bc->avg_accumulated_indicator, -7);  // 0.1 × 38 + 0.9 × -12 = -7
    // The 45 is the distance from the new sample to the new average, 38 − (−7).
    EXPECT_EQ(bc->var_accumulated_indicator, 9);   // 0.2 × 45
    est->target_bitrate_ = 100;                    // past the start answer
    // Jitter is the indicator above its base: 38 − (−12) = 50.
    EXPECT_EQ(output().jitter, 50);
}

TEST_F(BweTest, RateOnlyReportClearsAfterFecLossAndRole)
{
    make();
    BackChannelBandwidthReport r{};
    r.recv_kbps = 900;
    r.loss_after_recovered = 0.25;
    r.client_role = 2;
    // A full-size 39-byte report built by the writer carries the after-FEC loss and the client
    // role.
    std::vector<uint8_t> full(39);
    BackChannelMsg_WriteBandwidth(full.data(), full.size(), &r);
    ASSERT_TRUE(feed(full, 5, 1000));
    EXPECT_DOUBLE_EQ(bc->packet_loss_rate_after_fec_send, 0.25);
    EXPECT_DOUBLE_EQ(bc->after_fec_loss_rate_fd_, 0.25);
    EXPECT_EQ(bc->client_role, 2);
    ASSERT_TRUE(feed({0xaa, 0xaa, 0x04, 0x02, 0x00, 0x03, 0x84}, 5, 2000));
    EXPECT_EQ(bc->bandwidth_send, 900u);
    // A report carrying only the rate clears the after-FEC loss and its average, and sets the role
    // back to 1.
    EXPECT_EQ(bc->packet_loss_rate_after_fec_send, 0);
    EXPECT_EQ(bc->average_packet_loss_rate_after_fec, 0);
    EXPECT_EQ(bc->client_role, 1);
}

TEST_F(BweTest, ClientRoleAboveThreeIsStoredAsOne)
{
    make();
    // Roles 0 to 3 are kept as sent. Anything above, such as 7 or 255, is stored as 1.
    for (auto [sent, stored] : {std::pair{7, 1}, {3, 3}, {0, 0}, {255, 1}}) {
        ASSERT_TRUE(feed(bwe_test::bandwidth_msg(100, 0, 0, static_cast<uint8_t>(sent)), 5, 1000));
        EXPECT_EQ(bc->client_role, stored) << sent;
    }
}

TEST_F(BweTest, OldFormReportRepeatingItsTimeStampChangesNothing)
{
    make();
    // 0xA0, two ignored bytes, then time stamp 5, 1000 kbit/s and a plain-typed loss record (0.5).
    ASSERT_TRUE(feed({0xa0, 0x00, 0x00, 0x00, 0x05, 0x03, 0xe8, 0x05, 0x40, 0x00}, 5, 1000));
    EXPECT_EQ(bc->bandwidth_send, 1000u);
    EXPECT_EQ(bc->bwe_report_ts, 5);
    EXPECT_DOUBLE_EQ(bc->packet_loss_rate_send, 0.5);
    // The repeated time stamp 5 is accepted by feed but stores nothing, not even the arrival time.
    EXPECT_TRUE(feed({0xa0, 0x00, 0x00, 0x00, 0x05, 0x07, 0xd0}, 5, 2000));
    EXPECT_EQ(bc->bandwidth_send, 1000u);
    EXPECT_EQ(bc->last_bwe_msg_time, 1000);
    // A new time stamp is applied: the test expects 2000 kbit/s and the 3000 arrival.
    EXPECT_TRUE(feed({0xa0, 0x00, 0x00, 0x00, 0x06, 0x07, 0xd0}, 5, 3000));
    EXPECT_EQ(bc->bandwidth_send, 2000u);
    EXPECT_EQ(bc->last_bwe_msg_time, 3000);
}

TEST_F(BweTest, OldFormGoodBadOnlyFinishesTheReport)
{
    make();
    ASSERT_TRUE(feed({0xa0, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0a, 0x80}, 4, 500));
    EXPECT_TRUE(bc->bcm_active);
    EXPECT_EQ(bc->last_good_bad_msg_time, 500);
    // The old form only marks the report's arrival. No frame range is taken from it, so the start
    // stays 0.
    EXPECT_EQ(bc->start_frame_number_send, 0u);
}

TEST_F(BweTest, MalformedMessagesLeaveNoTrace)
{
    make();
    const std::vector<std::vector<uint8_t>> bad = {
        {0xaa, 0xaa, 0x08, 0x08},                                            // short
        {0xab, 0xaa, 0x04, 0x02, 0x00, 0x03, 0xe8},                          // signature
        {0xaa, 0xaa, 0x04, 0x09, 0x00, 0x03, 0xe8},                          // length past the bytes
        {0xaa, 0xaa, 0x08, 0x06, 0x00, 0x40, 0x00, 0x00, 0x00, 0x01, 0xff},  // 64 frames in one byte
        {0xaa, 0xaa, 0x04, 0x01, 0x00, 0x03},                                // no room for the rate
        {0xaa, 0xaa, 0x09, 0x02, 0x00, 0x03, 0xe8},                          // type 9
    };
    for (const auto &m : bad) EXPECT_FALSE(feed(m, 5, 1000));
    // An old-form message on uri 0 is rejected as well and counted with the others, making
    // bad.size() + 1 = 7.
    EXPECT_FALSE(feed({0xa0, 0x00, 0x00, 0x00, 0x05, 0x03, 0xe8}, 0, 1000));  // old form from the server
    EXPECT_EQ(est->n_malformed_feedback_, bad.size() + 1);
    // Not even the controller's "other estimators exist" flag that travels with the message.
    VelmoFeedback flagged{1000, 1, 42, 5, bad[0].data(), static_cast<uint32_t>(bad[0].size()), true};
    // The message is rejected before any state is touched, so the flag stays false and neither
    // intake is marked active.
    EXPECT_FALSE(VelmoBwEst_SetFeedbackMsg(est, &flagged));
    EXPECT_FALSE(bc->remote_feedback_valid);
    EXPECT_FALSE(bc->bcm_active);
    EXPECT_FALSE(bc->bwe_active);
    EXPECT_EQ(bc->bandwidth_send, 0u);
    // These two checks come after the count, so the test does not pin whether they are counted
    // too.
    EXPECT_FALSE(VelmoBwEst_SetFeedbackMsg(est, nullptr));
    VelmoFeedback empty{1000, 1, 42, 5, nullptr, 0, false};
    EXPECT_FALSE(VelmoBwEst_SetFeedbackMsg(est, &empty));
}

TEST_F(BweTest, FeedbackCopiesTheRemoteValidFlag)
{
    make();
    const auto msg = bwe_test::bandwidth_msg(100);
    VelmoFeedback fb{1000, 1, 42, 5, msg.data(), static_cast<uint32_t>(msg.size()), true};
    ASSERT_TRUE(VelmoBwEst_SetFeedbackMsg(est, &fb));
    EXPECT_TRUE(bc->remote_feedback_valid);
}

// Reset clears per-frame state, the target and the recent maximum. It keeps the cap of 113 and the
// previous target of 90 from the first update.
TEST_F(BweTest, ResetKeepsTheLastEstimateForTheResume)
{
    make();
    ASSERT_TRUE(feed_bandwidth(500, 1000));
    VelmoBwEst_Process(est, 1000);
    VelmoBwEst_SetSentFrameInfo(est, 9, 900);
    VelmoBwEst_Reset(est);
    EXPECT_EQ(est->current_frn_, -1);
    EXPECT_EQ(est->frame_time_stamp_[9], 0);
    EXPECT_EQ(est->target_bitrate_, 0);
    EXPECT_EQ(est->recent_max_bw_, -1);
    EXPECT_EQ(bc->first_time_in_check_bandwidth, 1);
    EXPECT_EQ(bc->max_video_bandwidth, 113u);  // kept
    EXPECT_EQ(bc->prev_target_send_br, 90);    // kept
    // The next first update resumes from the kept estimate and skips the start-up probe.
    ASSERT_TRUE(feed_bandwidth(500, 2000));
    VelmoBwEst_Process(est, 2000);
    // -3 marks a first update that resumed from the kept estimate, so the cap stays 113 instead of
    // following the 500 kbit/s report.
    EXPECT_EQ(bc->first_time_in_check_bandwidth, -3);
    EXPECT_EQ(bc->max_video_bandwidth, 113u);
}

// The figure the memory report uses covers every byte one estimator allocates.
TEST(BweMemory, FigureCoversWhatOneEstimatorAllocates)
{
    // The variable is static so the capture-less lambda can reach it and still convert to the
    // hook's function pointer.
    static size_t allocated = 0;
    rtc_channel_t ch{};
    const VelmoBwEstConfig cfg{1, 42, &ch, {}, VelmoCcVer_2};
    huro_mm_set_test_hook(
        [](size_t size, void *) {
            allocated += size;
            return 0;
        },
        nullptr);
    VelmoBwEst *est = VelmoBwEst_Create(&cfg);
    // The hook is removed right after Create, so only that call's allocations are summed.
    huro_mm_set_test_hook(nullptr, nullptr);
    ASSERT_NE(est, nullptr);
    // A sum above sizeof(VelmoBwEst) shows Create allocates more than the struct itself.
    EXPECT_GT(allocated, sizeof(VelmoBwEst));
    EXPECT_GE(VelmoBwEst_MemoryBytes(), allocated);
    VelmoBwEst_Destroy(est);
}

using BweDeathTest = BweTest;

TEST_F(BweDeathTest, CreatingWithoutAChannelAborts)
{
    VelmoBwEstConfig cfg{1, 2, nullptr, {}, VelmoCcVer_1};
    // An empty pattern makes EXPECT_DEATH accept any output, as long as the process dies.
    EXPECT_DEATH(VelmoBwEst_Create(&cfg), "");
}

}  // namespace

namespace {

// Log lines name the estimator's routines and keep the call-site prefix shape.
TEST(BweLog, LinesCarryTheRoutineNames)
{
    velmo_test::debug_log_capture log;
    ASSERT_TRUE(log.start("bwe_log_test"));
    rtc_channel_t ch{};
    // The channel name shows up as "[ch:9]" in the HandleBandwidthFeedback line.
    snprintf(ch.name_id, sizeof ch.name_id, "ch:9");
    const VelmoBwEstConfig cfg{1, 42, &ch, {}, VelmoCcVer_2};
    VelmoBwEst *est = VelmoBwEst_Create(&cfg);
    const auto msg = bwe_test::bandwidth_msg(500);
    VelmoFeedback fb{1000, 1, 42, 5, msg.data(), static_cast<uint32_t>(msg.size()), false};
    ASSERT_TRUE(VelmoBwEst_SetFeedbackMsg(est, &fb));
    VelmoBwEst_Process(est, 1000);
    VelmoBwEst_Destroy(est);
    const std::string text = log.text();
    log.stop();
    // Each fragment is searched separately, since a call-site part sits between a line's prefix
    // and its message. The 113 and 90 are the first update from a 1024 kbit/s start.
    for (const char *want : {"[ntc][bwe][BackChannel_SoftReset:", "] BackChannel_SoftReset\n",
                             "[crt][bwe][VelmoBwEst_SetCcVersion:", "] set cc version 2\n",
                             "[inf][bwe][HandleBandwidthFeedback:", "][ch:9] kbps_bandwidth_send 500 ",
                             "[dbg][bwe][CheckBandwidth:", "] max_video_bandwidth 113 total_rate 90\n",
                             "[inf][bwe][CheckUserBandwidth:", "] uid=42 bandwidth_promotion=0"})
        EXPECT_NE(text.find(want), std::string::npos) << want;
}

}  // namespace

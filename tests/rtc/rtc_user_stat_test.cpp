// Remote user statistics on the test clock: the 6-second audio and video readings (rates, queued frames and
// their sequence offset, read-and-reset, idle periods, the bound of two video streams) and the 2-second
// freeze, downlink-cost and end-to-end readings.
#include "rtc_user_stat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "audio/audio_stream.h"
#include "channel/channel_fixture.h"
#include "rtc_user.h"
#include "video_stream.h"

using namespace channel_test;

namespace {

class UserStat : public ::testing::Test {
   protected:
    TestClock clock;
    FakeService svc;
    rtc_channel_t *ch = nullptr;
    rtc_user_t *user = nullptr;
    rtc_user_stat_t stat{};

    void SetUp() override
    {
        // The clock starts well above zero so that timestamps such as now minus 3000 in the freeze
        // cases stay positive.
        clock.set(1000000);
        ch = svc.channel();
        ch->uid = 1;
        user = rtc_user_create(ch, 42);
        ASSERT_NE(user, nullptr);
        // The user is linked into the channel's list and the count is raised by hand, so that the
        // list and the count agree.
        list_add_tail(&user->node, &ch->rtc_users.head);
        ch->rtc_users.count++;
    }

    // Fetches the user's video stream of this id from its queue, passing true as the last
    // argument. A null result is recorded as a failure without ending the test, and is returned as
    // it is.
    user_video_stream *video(uint8_t id)
    {
        user_video_stream *s =
            service_video_streams_get_video_stream(ch->service, user, ch, &user->video_streams_q, id, true);
        EXPECT_NE(s, nullptr);
        return s;
    }

    // One audio packet of `seq` in the user's ring, queued at `queued_ts`.
    void queue_audio(uint16_t seq, huro_ts_t queued_ts)
    {
        // Each packet carries eight bytes of payload. The ASSERT below ends only this helper, not
        // the calling test.
        audio_packet p{};
        p.seq = seq;
        p.queued_ts = queued_ts;
        const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        huro_dynamic_bytes_copy_data(&p.data, bytes, sizeof bytes);
        ASSERT_NE(audio_stream_insert_audio_packet2(&user->audio_stream, &p), nullptr);
    }

    // Zeroes stat before each reading, so any field the reading leaves unwritten reads as zero.
    // The reading is taken at the clock's current time.
    void read6s()
    {
        stat = rtc_user_stat_t{};
        rtc_user_statistic(user, &stat, clock.now());
    }
};

// The offset is the signed 16-bit distance from oldest to expected. For example, 0 minus 65535
// wraps to 1. The halfway pair 0 and 32768 gives plus 32768.
TEST(UserStatSeqOffset, ExpectedMinusOldestIsWrapAware)
{
    const struct {
        uint16_t expected, oldest;
        int32_t want;
    } cases[] = {{10, 8, 2}, {10, 12, -2}, {0, 65535, 1}, {65535, 0, -1}, {5, 5, 0}, {0, 32768, 32768}};
    for (const auto &c : cases)
        EXPECT_EQ(rtc_stat_seq_offset(c.expected, c.oldest), c.want) << c.expected << " " << c.oldest;
}

// Codecs 120 and 122 give 20 ms, and 79, 78, 77, 74 and 80 have their own rows. Codecs not in the
// table, such as 0 and 1, give 0.
TEST(UserStatCodecDelay, TableRowsAndUnlistedCodecs)
{
    const struct {
        uint8_t codec;
        uint32_t want;
    } cases[] = {{120, 20}, {122, 20}, {79, 330}, {78, 220}, {77, 160}, {74, 120}, {80, 60}, {0, 0}, {1, 0}};
    for (const auto &c : cases) EXPECT_EQ(rtc_audio_codec_delay_ms(c.codec), c.want) << (int)c.codec;
}

// With frm_seq 10 as the expected sequence, an oldest packet of 8 gives an offset of 2 and an
// oldest of 12 gives -2. The two packets waited 70 and 50 ms, and the longer wait, 70, is
// reported. 7500 bytes over 6 s is 7500*8/6000 = 10 kbit/s.
TEST_F(UserStat, AudioQueuedPacketsGiveTheirWaitAndSequenceOffset)
{
    const struct {
        uint16_t oldest;
        int32_t want;
    } cases[] = {{8, 2}, {12, -2}};
    for (const auto &c : cases) {
        // Passing true to the reset empties the ring before each case, so exactly two frames are
        // queued when the reading is taken.
        audio_stream_reset(&user->audio_stream, true, clock.now());
        queue_audio(c.oldest, clock.now() - 70);
        queue_audio(static_cast<uint16_t>(c.oldest + 1), clock.now() - 50);
        user->audio_stream.frm_seq = 10;
        user->audio_stream.n_xfer_bytes_recent = 7500;  // 10 kbit/s
        read6s();
        EXPECT_EQ(stat.audio.kbps, 10);
        EXPECT_EQ(stat.audio.n_buf_frames, 2);
        EXPECT_EQ(stat.audio.ms_buf_queued, 70);
        EXPECT_EQ(stat.audio.pkt_seq_offset, c.want) << c.oldest;
    }
}

// With no transferred bytes the period counts as idle. Only the uid, the codec and zero rates are
// reported. The to-user, retransmission and packet-size counters are neither reported nor cleared,
// and they carry over to the next reading.
TEST_F(UserStat, AnIdleAudioPeriodReportsOnlyItsSilenceAndCarriesTheCounters)
{
    user_audio_stream &a = user->audio_stream;
    a.codec = 120;
    a.n_frames_to_user_recent = 150;
    a.n_bytes_to_user_recent = 30000;
    a.n_retrans_recent = 4;
    a.n_retrans_req_recent = 6;
    a.n_received_pkt_bytes_max = 180;
    read6s();
    EXPECT_EQ(stat.uid, 42u);
    EXPECT_EQ(stat.audio.kbps, 0);
    EXPECT_EQ(stat.audio.codec, 120);
    EXPECT_EQ(stat.audio.n_frames_tu, 0);
    EXPECT_EQ(stat.audio.n_retrans_received, 0);
    EXPECT_EQ(stat.n_rcv_pkt_bytes_max, 0);
    EXPECT_EQ(a.n_frames_to_user_recent, 150);
    EXPECT_EQ(a.n_retrans_recent, 4);

    // Worked figures for this reading: 7499*8/6000 truncates to 9, 6000*8/6000 is 8, and
    // 30000*8/6000 gives 40 for kbps_tu. Every counter carried over from the idle period is
    // reported now and then cleared.
    a.n_xfer_bytes_recent = 7499;  // 9.998 kbit/s: truncated
    a.n_xfer_origin_bytes_recent = 6000;
    a.jitter_calculator.j = 7;
    a.latest_local_remote_ts_ratio = 1030;
    read6s();
    EXPECT_EQ(stat.audio.kbps, 9);
    EXPECT_EQ(stat.audio.kbps_origin, 8);
    EXPECT_EQ(stat.audio.n_frames_tu, 150);
    EXPECT_EQ(stat.audio.kbps_tu, 40);
    EXPECT_EQ(stat.audio.jitter_tu, 7);
    EXPECT_EQ(stat.audio.local_remote_ts_ratio_tu, 1030u);
    EXPECT_EQ(stat.audio.n_retrans_received, 4);
    EXPECT_EQ(stat.audio.n_retrans_req_sent, 6);
    EXPECT_EQ(stat.n_rcv_pkt_bytes_max, 180);
    EXPECT_EQ(a.n_frames_to_user_recent + a.n_retrans_recent + a.n_retrans_req_recent, 0);
    EXPECT_EQ(a.n_bytes_to_user_recent, 0u);
}

// Stream 0 has no transferred bytes, so it is skipped and keeps its key count. Streams 1 and 2
// fill the two slots at 75000*8/6000 = 100 and 200 kbit/s. Stream 3 does not fit, and its counters
// are left for a later reading. n_rcv_pkt_bytes_max is the largest of the audio value and the
// streams read.
TEST_F(UserStat, OnlyActiveVideoStreamsAreDescribedAndAtMostTwo)
{
    user_video_stream *s[4] = {video(0), video(1), video(2), video(3)};
    s[0]->n_key_recent = 9;  // idle: neither described nor taken
    for (int i = 1; i < 4; ++i) {
        s[i]->n_xfer_bytes_recent = 75000u * i;
        s[i]->n_key_recent = static_cast<uint16_t>(i);
        s[i]->n_received_pkt_bytes_max = static_cast<uint16_t>(1000 + i);
        s[i]->codec = 2;
    }
    user->audio_stream.n_received_pkt_bytes_max = 2000;
    user->audio_stream.n_xfer_bytes_recent = 7500;
    read6s();
    ASSERT_EQ(stat.n_video_streams, 2);
    EXPECT_EQ(stat.video[0].base.stream_id, 1);
    EXPECT_EQ(stat.video[0].base.kbps, 100);
    EXPECT_EQ(stat.video[0].n_k_received, 1);
    EXPECT_EQ(stat.video[1].base.stream_id, 2);
    EXPECT_EQ(stat.video[1].base.kbps, 200);
    EXPECT_EQ(s[0]->n_key_recent, 9);
    EXPECT_EQ(s[3]->n_xfer_bytes_recent, 225000u);
    EXPECT_EQ(s[3]->n_key_recent, 3);
    EXPECT_EQ(stat.n_rcv_pkt_bytes_max, 2000);

    // The first reading cleared streams 1 and 2. Stream 2 is now idle, while stream 1 is active
    // again with a single byte. Stream 1 and stream 3, whose counters were carried over, are read.
    // Stream 2's new 1500 does not count.
    user->audio_stream.n_received_pkt_bytes_max = 100;
    user->audio_stream.n_xfer_bytes_recent = 7500;
    s[1]->n_xfer_bytes_recent = 1;
    s[2]->n_received_pkt_bytes_max = 1500;
    read6s();
    EXPECT_EQ(stat.n_rcv_pkt_bytes_max, 1003);  // the stream read this time, not the one left out
    EXPECT_EQ(stat.video[1].base.stream_id, 3);
}

// Worked figures for this test: 150000 and 120000 bytes over 6 s give 200 and 160 kbit/s, and 150
// frames give 25 frames per second. ms_ahead_audio is the audio last_to_user_ts minus the video
// one, 1040 - 1000 = 40. The raw loss percentage is cleared by the reading.
TEST_F(UserStat, VideoEntryFigures)
{
    user_video_stream *s = video(0);
    user->video_width = 640;
    user->video_height = 360;
    s->n_xfer_bytes_recent = 150000;
    s->n_xfer_origin_med_bytes_recent = 120000;
    s->n_frames_to_user_recent = 150;
    s->n_bytes_to_user_recent = 120000;
    s->n_k_frames_to_user = 1;
    s->latest_local_remote_ts_ratio = 1024;
    s->percent_loss_raw = 12;
    s->n_fec_recovered_frames_recent = 3;
    s->last_to_user_ts = 1000;
    s->freeze_time_500ms = 900;
    s->freeze_count_500ms = 2;
    user->audio_stream.n_xfer_bytes_recent = 7500;
    user->audio_stream.n_frames_to_user_recent = 300;
    user->audio_stream.last_to_user_ts = 1040;
    read6s();
    const rtc_user_video_stat_t &v = stat.video[0];
    EXPECT_EQ(v.base.kbps, 200);
    EXPECT_EQ(v.base.kbps_origin_med, 160);
    EXPECT_EQ(v.base.n_frames_tu, 150);
    EXPECT_EQ(v.base.n_recv_frames_rate, 25);
    EXPECT_EQ(v.base.kbps_tu, 160);
    EXPECT_EQ(v.base.local_remote_ts_ratio_tu, 0u);  // one key frame handed on is not enough
    EXPECT_EQ(v.n_k_to_user, 1u);
    EXPECT_EQ(v.base.percent_loss_raw, 12);
    EXPECT_EQ(v.base.n_fec_recovered_frames, 3);
    EXPECT_EQ(v.ms_ahead_audio, 40);
    EXPECT_EQ(v.video_width, 640u);
    EXPECT_EQ(v.video_height, 360u);
    EXPECT_EQ(v.freeze_time_500ms, 900u);
    EXPECT_EQ(v.freeze_count_500ms, 2u);
    EXPECT_EQ(s->percent_loss_raw, 0);

    // The freeze figures are reported as growth since the previous reading: 1400 - 900 = 500 ms,
    // and a count of 2 against 2 gives 0. With two key frames handed on, the ratio 1024 is now
    // reported.
    s->n_xfer_bytes_recent = 6000;
    s->n_k_frames_to_user = 2;
    s->n_frames_to_user_recent = 6;
    s->freeze_time_500ms = 1400;
    read6s();
    EXPECT_EQ(stat.video[0].base.local_remote_ts_ratio_tu, 1024u);
    EXPECT_EQ(stat.video[0].freeze_time_500ms, 500u);
    EXPECT_EQ(stat.video[0].freeze_count_500ms, 0u);
}

// The clock does not move between cases, so each gap is the time since the last delivery. A gap of
// 500 counts in the 200 ms bucket and 150 counts in the 80 ms bucket. A gap of exactly 80 counts
// in neither. A gap of 3000 is capped at 2000, the length of one reading. Every reading stores the
// gap and stamps its own time.
TEST_F(UserStat, AnOpenAudioFreezeIsClosedAtTheTwoSecondReading)
{
    const struct {
        uint64_t gap;
        uint64_t t200, t80;
        uint32_t c200, c80;
    } cases[] = {{500, 500, 0, 1, 0}, {150, 0, 150, 0, 1}, {80, 0, 0, 0, 0}, {3000, 2000, 0, 1, 0}};
    for (const auto &c : cases) {
        user->audio_stream.last_to_user_at = clock.now() - c.gap;
        stat = rtc_user_stat_t{};
        rtc_audio_freeze_statistic(user, &user->audio_stream, &stat);
        EXPECT_EQ(stat.uid, 42u);
        EXPECT_EQ(stat.audio.freeze_time_200ms, c.t200) << c.gap;
        EXPECT_EQ(stat.audio.freeze_time_80ms, c.t80) << c.gap;
        EXPECT_EQ(stat.audio.freeze_count_200ms, c.c200) << c.gap;
        EXPECT_EQ(stat.audio.freeze_count_80ms, c.c80) << c.gap;
        EXPECT_EQ(user->audio_stream.freeze_time_end_of_last_2s_report, c.gap);
        EXPECT_EQ(user->audio_stream.last_2s_statistic_report, clock.now());
    }
    // Delivery resumed: two readings in a row report nothing.
    for (int i = 0; i < 2; ++i) {
        // Delivery at the current time means a zero gap. Nothing is reported, even though the
        // previous case left a 3000 ms gap recorded.
        user->audio_stream.last_to_user_at = clock.now();
        stat = rtc_user_stat_t{};
        rtc_audio_freeze_statistic(user, &user->audio_stream, &stat);
        EXPECT_EQ(stat.audio.freeze_time_200ms + stat.audio.freeze_time_80ms, 0u);
        EXPECT_EQ(stat.audio.freeze_count_200ms + stat.audio.freeze_count_80ms, 0u);
    }
    // A peer whose audio was never delivered has nothing that could freeze.
    user->audio_stream.last_to_user_at = 0;
    stat = rtc_user_stat_t{};
    rtc_audio_freeze_statistic(user, &user->audio_stream, &stat);
    EXPECT_EQ(stat.audio.freeze_count_200ms + stat.audio.freeze_count_80ms, 0u);
    // A peer that muted its audio is silent, not frozen.
    user->user_flags |= RTC_USER_FLAG_AUDIO_MUTED;
    user->audio_stream.last_to_user_at = clock.now() - 900;
    stat = rtc_user_stat_t{};
    rtc_audio_freeze_statistic(user, &user->audio_stream, &stat);
    EXPECT_EQ(stat.audio.freeze_count_200ms, 0u);
}

// The cost is total divided by frames, rounded to nearest. For example, 5/2 gives 3, 7/3 gives 2,
// 2/3 gives 1 and 1/3 gives 0. Zero frames give 0 even with a total of 9. Both the audio and the
// video totals are cleared after each call.
TEST_F(UserStat, DownlinkCostIsTheRoundedAverageAndIsReset)
{
    const struct {
        uint32_t total, frames, want;
    } cases[] = {{5, 1, 5}, {5, 2, 3}, {7, 3, 2}, {0, 0, 0}, {9, 0, 0}, {1, 3, 0}, {2, 3, 1}};
    user_video_stream *s = video(0);
    for (const auto &c : cases) {
        // The same total and frame count go to the audio stream and to stream 0, so one expected
        // value checks both.
        user->audio_stream.downlink_process_total_cost_ms = s->downlink_process_total_cost_ms = c.total;
        user->audio_stream.downlink_frame_total = s->downlink_frame_total = c.frames;
        stat = rtc_user_stat_t{};
        rtc_audio_downlink_process_time_statistic(user, &user->audio_stream, &stat);
        // The video call fills an entry for stream 0, which is why n_video_streams is 1
        // afterwards.
        rtc_video_downlink_process_time_statistic(user, &user->video_streams_q, &stat);
        EXPECT_EQ(stat.audio.downlink_process_cost_ms, c.want) << c.total << "/" << c.frames;
        EXPECT_EQ(stat.video[0].base.downlink_process_cost_ms, c.want) << c.total << "/" << c.frames;
        EXPECT_EQ(stat.n_video_streams, 1);
        EXPECT_EQ(user->audio_stream.downlink_frame_total + s->downlink_process_total_cost_ms, 0u);
    }
}

// Half the channel RTT is 40/2 = 20. To that are added drem_delay 30, the stream's peer uplink
// cost and its rounded downlink cost. Only audio adds its codec delay. For video the downlink cost
// is 30/3 = 10.
TEST_F(UserStat, EndToEndDelayAddsRoundTripHalfPeerDelayCostsAndTheCodec)
{
    ch->ms_drem_rtt = 40;
    user->drem_delay = 30;
    user->audio_stream.codec = 120;  // Opus
    user->audio_stream.peer_uplink_cost_ms = 15;
    user->audio_stream.downlink_process_total_cost_ms = 5;
    user->audio_stream.downlink_frame_total = 1;
    user_video_stream *s = video(0);
    s->peer_uplink_cost_ms = 25;
    s->downlink_process_total_cost_ms = 30;
    s->downlink_frame_total = 3;
    stat = rtc_user_stat_t{};
    rtc_audio_freeze_statistic(user, &user->audio_stream, &stat);
    rtc_audio_downlink_process_time_statistic(user, &user->audio_stream, &stat);
    rtc_video_downlink_process_time_statistic(user, &user->video_streams_q, &stat);
    rtc_end2end_statistic(user, &user->video_streams_q, &stat);
    EXPECT_EQ(stat.audio.end2end_delay_ms, 90u);          // 20 + 30 + 15 + 5 + 20
    EXPECT_EQ(stat.video[0].base.end2end_delay_ms, 85u);  // 20 + 30 + 25 + 10
    EXPECT_EQ(stat.n_video_streams, 1);

    // stat was zeroed and the earlier downlink call cleared the totals, so no downlink term is
    // left. Codec 79 now adds 330 ms in place of 20.
    user->audio_stream.codec = 79;
    stat = rtc_user_stat_t{};
    rtc_end2end_statistic(user, &user->video_streams_q, &stat);
    EXPECT_EQ(stat.audio.end2end_delay_ms, 20u + 30u + 15u + 330u);
}

}  // namespace

// The channel's statistics without network: the server's packet counts through pong and ping, the 6-second
// snapshot with its read-and-reset, uplink loss, the 1-second update (averages, overuse, FEC room, automatic
// and fixed FEC ratios), bandwidth limits, target updates, the bound of two local video streams, and user
// entries that cannot be allocated.
#include "rtc_channel_stat.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_stream.h"
#include "channel/channel_fixture.h"
#include "congestion_controller/send_side_congestion_controller.h"
#include "congestion_controller/velmo_bwe.h"
#include "debug_log_capture.h"
#include "drem_session.h"
#include "huro_mm.h"
#include "huro_mpq.h"
#include "rtc_callback_queue.h"
#include "rtc_channel_join.h"
#include "rtc_channel_media.h"
#include "rtc_channel_timer.h"
#include "rtc_user.h"
#include "rtc_user_stat.h"
#include "video_stream.h"

using namespace channel_test;

namespace {

using pairs = std::vector<std::pair<uint8_t, uint32_t>>;

// Appends each pair as one u8_u32_pair_t element, in the given order, so tests can build the
// key/value lists the pong and ping structures carry.
void set_pairs(quon_vector_t *v, const pairs &items)
{
    for (const auto &[key, value] : items) {
        const u8_u32_pair_t p{key, value};
        huro_dynamic_array_add_elems(v, &p, sizeof p, 1);
    }
}

// Reads exactly v.count entries from v.values as u8_u32_pair_t, so the expectations compare both
// the keys and their order, not just the set of keys.
pairs get_pairs(const quon_vector_t &v)
{
    pairs out;
    const auto *items = static_cast<const u8_u32_pair_t *>(v.values);
    for (uint32_t i = 0; i < v.count; ++i) out.emplace_back(items[i].u8, items[i].u32);
    return out;
}

// A pong carrying the server's counts of our packets (audio keys 0/1, video keys 3/5).
void pong(rtc_channel_t *ch, uint32_t audio_tx, uint32_t audio_rx, uint32_t video_tx, uint32_t video_rx)
{
    // The typed object is initialised before its vectors are filled and finalised after the
    // channel has read it, which brackets the memory the pair vectors own.
    PPong1_v7 p;
    huro_init_typed_obj(&PPong1_v7_struct_type, &p);
    set_pairs(&p.audio_stat, {{0, audio_tx}, {1, audio_rx}});
    // Key 7 rides along with a value of 12345; no expectation below depends on it, and the video
    // sent count still follows key 3 alone (5200 in the growth test).
    set_pairs(&p.video_stat, {{3, video_tx}, {5, video_rx}, {7, 12345}});
    channel_update_drem_stat(ch, &p);
    huro_fini_typed_obj(&PPong1_v7_struct_type, &p);
}

// Each test gets a fake service's channel with uid 1, a 1 Mbit/s video target and automatic FEC,
// driven by a clock fixed before `now` is read so that due times such as now + 1000 are exact.
class ChannelStat : public ::testing::Test {
   protected:
    TestClock clock;
    FakeService svc;
    rtc_channel_t *ch = nullptr;
    huro_ts_t now = 0;

    void SetUp() override
    {
        clock.set(1000000);
        now = clock.now();
        ch = svc.channel();
        ch->uid = 1;
        ch->video_target_bps = 1000000;
        // A ratio of -1 selects the automatic FEC that follows the room; the FEC test contrasts it
        // with a fixed 3.
        ch->fec_config.ratio = -1;
        // The reset has to follow the ratio change for it to take effect; the FEC test repeats the
        // same pair of calls when it switches to a fixed ratio.
        channel_reset_fec_ratio(ch);
    }

    user_video_stream *local_video(uint8_t id)
    {
        // Forces a local stream with the given id; the third-stream test relies on this to exceed
        // the two streams the snapshot describes.
        user_video_stream *s = channel_stat_test_force_local_video_stream(ch, id);
        EXPECT_NE(s, nullptr);
        return s;
    }

    // The user is linked onto the channel's list by hand and the count is bumped with it, so the
    // list and the count agree; the statistic passes walk this list in insertion order.
    rtc_user_t *online_user(uint32_t uid)
    {
        rtc_user_t *u = rtc_user_create(ch, uid);
        EXPECT_NE(u, nullptr);
        list_add_tail(&u->node, &ch->rtc_users.head);
        ch->rtc_users.count++;
        return u;
    }

    // One 1-second update in which the high stream sent `origin_kbps` (all media unless `media_kbps` says less).
    void second(user_video_stream *s, uint32_t origin_kbps, uint32_t media_kbps)
    {
        // Total and origin bytes get the same value, so kbps_avg and kbps_origin_avg move
        // together. For example, 800 kbit/s becomes 800 * 1000 / 8 = 100000 bytes.
        s->n_send_bytes_recent = s->n_send_origin_bytes_recent = origin_kbps * 1000 / 8;
        s->n_send_origin_med_bytes_recent = s->n_send_med_bytes_recent = media_kbps * 1000 / 8;
        // FEC bytes are what the origin sent beyond media, so callers keep media_kbps at or below
        // origin_kbps.
        s->n_send_origin_fec_bytes_recent = (origin_kbps - media_kbps) * 1000 / 8;
        channel_statistic_update(ch, &ch->stat, &now);
    }

    // The high stream's averages already settled at `origin_kbps` / `media_kbps`, then one second at the same rates.
    void steady(user_video_stream *s, int32_t origin_kbps, int32_t media_kbps)
    {
        // Presetting only the first stream's averages makes the 7/8 old + 1/8 new blend return the
        // same rate. For example, 850 * 7/8 + 850 / 8 = 850, so one update computes room and
        // overuse from exactly the given rate.
        ch->stat.local_video[0].base.kbps_origin_avg = origin_kbps;
        ch->stat.local_video[0].base.kbps_origin_med_avg = media_kbps;
        second(s, (uint32_t)origin_kbps, (uint32_t)media_kbps);
    }
};

// Each case moves the RTT a quarter of the way to the sample, with the step floored. For example,
// 2 → 100 is 2 + 98/4 = 26 and 16 → 30 is 16 + 3 = 19, while 3 → 0 steps by floor(-0.75) = -1 and
// ends at the floor of 2.
TEST(ChannelStatRtt, SmoothingFloorsNegativeStepsAndNeverGoesBelowTwo)
{
    FakeService svc;
    rtc_channel_t *ch = svc.channel();
    const struct {
        uint16_t rtt, sample, want;
    } cases[] = {{16, 0, 12}, {3, 0, 2}, {2, 100, 26}, {16, 30, 19}, {40, 40, 40}};
    for (const auto &c : cases) {
        ch->ms_drem_rtt = c.rtt;
        channel_update_drem_rtt(ch, c.sample);
        EXPECT_EQ(ch->ms_drem_rtt, c.want) << c.rtt << "," << c.sample;
    }
    ch->ms_drem_rtt = 5;
    // A stored RTT of 5 reads back as 20 through the getter.
    EXPECT_EQ(channel_get_drem_rtt(ch), 20);
}

TEST_F(ChannelStat, PingCarriesTheSentVideoCountUnderKeysTwoAndThreeAndTheAudioCounts)
{
    ch->usage.drem_n_video_total_tx_pkts = 700;
    ch->usage.drem_n_audio_total_rx_pkts = 80;
    ch->usage.drem_n_audio_total_tx_pkts = 90;
    PPing1_v7 ping;
    huro_init_typed_obj(&PPing1_v7_struct_type, &ping);
    // The video sent count 700 goes out twice, under keys 2 and 3, and the audio received and sent
    // counts go under keys 8 and 9, in that order.
    channel_set_drem_stat(ch, &ping);
    EXPECT_EQ(get_pairs(ping.video_stat), (pairs{{2, 700}, {3, 700}}));
    EXPECT_EQ(get_pairs(ping.audio_stat), (pairs{{8, 80}, {9, 90}}));
    huro_fini_typed_obj(&PPing1_v7_struct_type, &ping);
}

TEST_F(ChannelStat, UplinkLossFromTheServersCountsOfOnePeriod)
{
    const struct {
        uint32_t tx, rx;
        // The loss is (tx - rx) * 100 / tx truncated. For example, 200/150 gives 25 and 1000/999
        // gives 0.1, truncated to 0. More received than sent gives 0. The 89/0 case reports 0
        // while 90/0 reports 100, so the cut-off for reporting any loss lies between 89 and 90
        // packets sent.
        int8_t want;
    } cases[] = {{89, 0, 0}, {100, 93, 7}, {90, 0, 100}, {100, 101, 0}, {1000, 999, 0}, {200, 150, 25}};
    for (const auto &c : cases) {
        // Clearing the usage makes each case's pong the first one, so its whole count is growth
        // for this period.
        ch->usage = channel_usage_stat_t{};
        // The -1 sentinel makes a case fail if the snapshot leaves either loss figure unwritten.
        ch->stat.audio_uplink_lost = ch->stat.video_uplink_lost = -1;
        pong(ch, c.tx, c.rx, c.tx, c.rx);
        channel_statistic(ch, &ch->stat, &now);
        EXPECT_EQ(ch->stat.audio_uplink_lost, c.want) << c.tx << "/" << c.rx;
        EXPECT_EQ(ch->stat.video_uplink_lost, c.want) << c.tx << "/" << c.rx;
        // The snapshot also clears the six-second pong counters, so the next period starts from
        // zero.
        EXPECT_EQ(ch->usage.drem_n_audio_last_6s_tx_pkts, 0u);
        EXPECT_EQ(ch->usage.drem_n_video_last_6s_rx_pkts, 0u);
    }
}

TEST_F(ChannelStat, PongsAddTheGrowthSinceThePreviousOne)
{
    // The first pong sets the baseline, and the snapshot that follows empties the six-second sums
    // it added.
    pong(ch, 1000, 990, 5000, 4000);
    channel_statistic(ch, &ch->stat, &now);
    pong(ch, 1060, 1040, 5100, 5000);
    pong(ch, 1100, 1083, 5200, 5100);
    // The growth is summed over both later pongs. Audio tx is 60 + 40 = 100 and rx is 50 + 43 =
    // 93, giving 7% loss at the next snapshot. The video "last" counter holds the raw latest
    // value, 5200, not a difference.
    EXPECT_EQ(ch->usage.drem_n_audio_last_6s_tx_pkts, 100u);
    EXPECT_EQ(ch->usage.drem_n_audio_last_6s_rx_pkts, 93u);
    EXPECT_EQ(ch->usage.drem_n_video_last_tx_pkts, 5200u);
    channel_statistic(ch, &ch->stat, &now);
    EXPECT_EQ(ch->stat.audio_uplink_lost, 7);
    // A pong without keys counts 0 for each; a new server counting afresh is growth, not a wrap of 2^32.
    pong(ch, 120, 110, 0, 0);
    EXPECT_EQ(ch->usage.drem_n_audio_last_6s_tx_pkts, 120u);
    EXPECT_EQ(ch->usage.drem_n_audio_last_6s_rx_pkts, 110u);
}

TEST_F(ChannelStat, SixSecondSnapshotTakesTheLocalStreamCounters)
{
    user_video_stream *s = local_video(0);
    s->n_xfer_bytes_recent = 750000;  // 1000 kbit/s over 6 s
    s->n_xfer_origin_bytes_recent = 600000;
    s->n_xfer_origin_med_bytes_recent = 450000;
    s->n_xfer_origin_fec_bytes_recent = 150000;
    s->n_rexfer_bytes_recent = 7499;  // 9.99 kbit/s: truncated
    s->n_key_recent = 2;
    s->n_key_req_recv_recent = 3;
    s->n_retrans_recent = 4;
    s->n_retrans_req_received_recent = 5;
    s->n_overlapped_frames_recent = 1;
    s->n_frames_send_recent = 150;
    s->width = 1280;
    s->height = 720;
    s->codec = 2;
    ch->n_sent_pkt_bytes_max = 1200;
    ch->n_recent_trivial_err = 9;
    ch->ms_drem_rtt = 33;

    // Rates are bytes * 8 / 6 s / 1000. For example, 600000 gives 800, 7499 gives 9.998, truncated
    // to 9, and 150 frames give 25 per second.
    channel_statistic(ch, &ch->stat, &now);
    const local_video_stat_t &v = ch->stat.local_video[0];
    EXPECT_EQ(ch->stat.n_video_streams, 1);
    EXPECT_EQ(v.base.kbps, 1000);
    EXPECT_EQ(v.base.kbps_origin, 800);
    EXPECT_EQ(v.base.kbps_origin_med, 600);
    EXPECT_EQ(v.base.kbps_origin_fec, 200);
    EXPECT_EQ(v.base.kbps_retran, 9);
    EXPECT_EQ(v.n_key_sent, 2);
    EXPECT_EQ(v.n_key_req_recv, 3);
    EXPECT_EQ(v.base.n_retrans_sent, 4);
    EXPECT_EQ(v.base.n_retrans_req_received, 5);
    EXPECT_EQ(v.base.n_overlapped_frames, 1);
    EXPECT_EQ(v.base.n_send_frames_rate, 25);
    EXPECT_EQ(v.base.width, 1280);
    EXPECT_EQ(v.base.height, 720);
    EXPECT_EQ(v.base.codec, 2);
    EXPECT_EQ(v.base.id, 0);
    EXPECT_EQ(ch->stat.n_sent_pkt_bytes_max_recent, 1200);
    EXPECT_EQ(ch->stat.n_trivial_err, 9u);
    // The channel's trivial-error count moves into the snapshot and is zeroed at the source.
    EXPECT_EQ(ch->n_recent_trivial_err, 0u);
    EXPECT_EQ(ch->stat.ms_drem_rtt, 33);
    EXPECT_EQ(s->n_xfer_bytes_recent + s->n_rexfer_bytes_recent + s->n_frames_send_recent + s->n_key_recent, 0u);

    // With the stream counters already emptied, a second snapshot reads zero rates and zero key
    // counts.
    channel_statistic(ch, &ch->stat, &now);
    EXPECT_EQ(ch->stat.local_video[0].base.kbps, 0);
    EXPECT_EQ(ch->stat.local_video[0].n_key_sent, 0);
}

TEST_F(ChannelStat, SilentLocalAudioKeepsItsOtherCounters)
{
    channel_local_audio_stream_init(ch, now);
    user_audio_stream *a = ch->audio_stream;
    ASSERT_NE(a, nullptr);
    a->n_xfer_bytes_recent = 0;
    a->n_retrans_recent = 3;
    a->n_frames_send_recent = 12;
    // While the audio stream sent no bytes, its kbps reads 0 but its retransmission and frame
    // counters are left to carry into the next period rather than cleared.
    channel_statistic(ch, &ch->stat, &now);
    EXPECT_EQ(ch->stat.local_audio.kbps, 0);
    EXPECT_EQ(a->n_retrans_recent, 3);
    EXPECT_EQ(a->n_frames_send_recent, 12);

    a->n_xfer_bytes_recent = 48000;  // 64 kbit/s
    a->codec = 120;
    // 48000 bytes over 6 s is 64 kbit/s. The carried 12 frames give 2 per second, and the counters
    // are then cleared.
    channel_statistic(ch, &ch->stat, &now);
    EXPECT_EQ(ch->stat.local_audio.kbps, 64);
    EXPECT_EQ(ch->stat.local_audio.n_retrans_sent, 3);
    EXPECT_EQ(ch->stat.local_audio.n_send_frames_rate, 2);
    EXPECT_EQ(ch->stat.local_audio.codec, 120);
    EXPECT_EQ(a->n_retrans_recent + a->n_frames_send_recent, 0);
}

TEST_F(ChannelStat, OneSecondAveragesAreSevenEighthsOldPlusOneEighthNew)
{
    user_video_stream *s = local_video(0);
    s->media_pkg_num = 80;
    s->fec_pkg_num = 16;
    // Starting from zero, each average is new / 8: 800 → 100, 640 → 80, 160 → 20. The packet
    // counts blend the same way, 80 → 10 and 16 → 2, and the next update is due one second later.
    second(s, 800, 640);
    const local_stream_stat_t &b = ch->stat.local_video[0].base;
    EXPECT_EQ(b.kbps_avg, 100);
    EXPECT_EQ(b.kbps_origin_avg, 100);
    EXPECT_EQ(b.kbps_origin_med_avg, 80);
    EXPECT_EQ(b.kbps_origin_fec_avg, 20);
    EXPECT_EQ(b.media_pkg_num, 10);
    EXPECT_EQ(b.fec_pkg_num, 2);
    EXPECT_EQ(s->n_send_bytes_recent + s->n_send_origin_med_bytes_recent + s->media_pkg_num + s->fec_pkg_num, 0u);
    EXPECT_EQ(ch->next_statistic_update_at, now + 1000);
    second(s, 800, 640);
    EXPECT_EQ(b.kbps_origin_avg, 187);  // (700 + 800) / 8
    second(s, 0, 0);
    // (187 * 7 + 0) / 8 = 163.6, truncated to 163.
    EXPECT_EQ(b.kbps_origin_avg, 163);
}

TEST_F(ChannelStat, FecRoomIsAMultipleOfTenUpToFiftyWithHalvesRoundedUp)
{
    const struct {
        uint32_t target_bps;
        uint64_t media_bps;
        uint32_t want;
    } cases[] = {{1000000, 850000, 20}, {1000000, 400000, 50}, {1000000, 1000000, 0},
                 {1000000, 1200000, 0}, {1000000, 950000, 10}, {1000000, 960000, 0},
                 {1000000, 750000, 30}, {1000000, 0, 50},      {0, 0, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(channel_stat_fec_room(c.target_bps, c.media_bps), c.want) << c.target_bps << " " << c.media_bps;

    user_video_stream *s = local_video(0);
    // The same rule is checked through the one-second update, where an average of N kbit/s against
    // the 1 Mbit/s target is N * 1000 bps of media.
    for (const auto &c : {std::pair{850, 20u}, std::pair{400, 50u}, std::pair{1000, 0u}, std::pair{1100, 0u}}) {
        steady(s, c.first, c.first);
        EXPECT_EQ(ch->video_send_fec_room, c.second) << c.first;
    }
}

TEST_F(ChannelStat, OveruseIsThePercentTheHighStreamSendsAboveTheTarget)
{
    user_video_stream *s = local_video(0);
    const struct {
        int32_t send_kbps;
        uint32_t target_bps, want;
    } cases[] = {{1200, 1000000, 20}, {1000, 1000000, 0}, {900, 1000000, 0}, {1500, 1000000, 50}, {1200, 0, 0}};
    for (const auto &c : cases) {
        ch->video_target_bps = c.target_bps;
        steady(s, c.send_kbps, c.send_kbps);
        EXPECT_EQ(ch->video_send_overused, c.want) << c.send_kbps << " vs " << c.target_bps;
    }
}

TEST_F(ChannelStat, AutomaticFecFollowsTheRoomAndAFixedRatioNeverChanges)
{
    user_video_stream *s = local_video(0);
    // fec_ratios is stored untyped on the channel and cast to reach the per-stream target ratio of
    // stream 0.
    auto *ratios = static_cast<channel_fec_ratios_t *>(ch->fec_ratios);
    ratios->video[0].target_ratio = 3;
    steady(s, 850, 850);  // room 20: at least 99 / 20 = 4 media packets per FEC packet
    EXPECT_EQ(channel_video_fec_ratio(ch, 0), 4);
    // 99 / 50 is only 1, so the larger per-stream target of 3 is what remains.
    steady(s, 400, 400);  // room 50: the loss's own 3 holds
    EXPECT_EQ(channel_video_fec_ratio(ch, 0), 3);
    steady(s, 1000, 1000);  // no room: no FEC
    EXPECT_EQ(channel_video_fec_ratio(ch, 0), 0);

    ch->fec_config.ratio = 3;
    channel_reset_fec_ratio(ch);
    // With the fixed ratio, neither room, overuse nor silence moves stream 0's ratio off 3.
    for (int kbps : {850, 400, 1000, 1200, 0}) {
        steady(s, kbps, kbps);
        EXPECT_EQ(channel_video_fec_ratio(ch, 0), 3) << kbps;
    }
}

TEST_F(ChannelStat, BandwidthLimitsWithStartAboveMaxAreRefusedAndChangeNothing)
{
    // The pacer is prepared before the controller is created for the channel with 50000/2000000/0,
    // and 777 marks a target that no accepted limit would leave in place.
    ch->bandwidth_est_opt = bandwidth_est_option_t{true, true, true};
    channel_prepare_paced_sender(ch, &now);
    ch->send_side_cc_ = SendSideCongestionController_CreateForChannel(ch, 50000, 2000000, 0);
    ASSERT_NE(ch->send_side_cc_, nullptr);
    ch->video_target_bps = 777;
    velmo_test::debug_log_capture log;
    ASSERT_TRUE(log.start("channel_stat_test"));

    // A start of 3 Mbit/s above the 2 Mbit/s max is refused; the target keeps 777 and only the
    // refusal is logged.
    ch->bwe_start_bps = 3000000;
    ch->bwe_min_bps = 100000;
    ch->bwe_max_bps = 2000000;
    channel_config_bwe_params(ch);
    EXPECT_EQ(ch->video_target_bps, 777u);
    // The log is captured here so the refusal is checked against the first call alone.
    const std::string refused = log.text();

    // The same controller takes valid limits and its new target reaches the channel.
    ch->bwe_start_bps = 600000;
    channel_config_bwe_params(ch);
    const std::string text = log.text();
    log.stop();
    EXPECT_NE(refused.find("Check bwe param failed!"), std::string::npos) << refused;
    EXPECT_NE(text.find("config bwe params: start=600000 min=100000 max=2000000"), std::string::npos);
    EXPECT_NE(ch->video_target_bps, 777u);
}

TEST_F(ChannelStat, UsageEntriesForStreamsWithTrafficAndTheCountersStay)
{
    ch->usage.drem_n_audio_tx_bytes = 100;
    ch->usage.drem_n_audio_tx_orig_bytes = 90;
    ch->usage.drem_n_dstream_rx_bytes = 7;
    ch->usage.drem_n_dstream_rx_orig_bytes = 6;
    ch->usage.drem_n_video_tx_orig_bytes = 5;  // without sent or received bytes: no entry
    quon_vector_t details{};
    channel_read_and_reset_usage(ch, &details);
    // Only audio (type 1) and the dstream (type 4) get entries, each as {tx, tx orig, rx, rx
    // orig}. Video has an origin count but no sent or received bytes, so it has none.
    ASSERT_EQ(details.count, 2u);
    const auto *e = static_cast<const stream_type_stat_pair_t *>(details.values);
    EXPECT_EQ(e[0].type, 1u);
    EXPECT_EQ(std::vector<uint32_t>(e[0].details, e[0].details + 4), (std::vector<uint32_t>{100, 90, 0, 0}));
    EXPECT_EQ(e[1].type, 4u);
    EXPECT_EQ(std::vector<uint32_t>(e[1].details, e[1].details + 4), (std::vector<uint32_t>{0, 0, 7, 6}));
    // The call leaves the channel's usage counters in place; audio still reads 100.
    EXPECT_EQ(ch->usage.drem_n_audio_tx_bytes, 100u);
    huro_fini_typed_obj(&huro_dynamic_bytes_type, &details);
}

TEST_F(ChannelStat, TheJoinedTickRunsTheUpdateWhenDue)
{
    channel_prepare_paced_sender(ch, &now);
    channel_set_state(ch, cst_joined);
    // All other timers are pushed to UINT64_MAX so the tick can only run the statistic update.
    ch->next_ping_should_at = ch->next_broadcast_self_state_at = UINT64_MAX;
    ch->next_kovra_mirta_at = ch->next_kovra_counter_at_per_6s = ch->next_kovra_counter_at_per_2s = UINT64_MAX;
    ch->should_report_next_billing_at = ch->next_renew_token_at = ch->next_audio_mix_at = UINT64_MAX;
    user_video_stream *s = local_video(0);
    auto tick = [&](huro_ts_t t) {
        uintptr_t argv[1] = {(uintptr_t)ch};
        __channel_on_timer(HURO_HANDLE_NONE, &t, 1, argv);
    };
    ch->next_statistic_update_at = now + 1000;
    s->n_send_origin_bytes_recent = 100000;  // 800 kbit/s
    // One unit before the due time nothing runs. At the due time, 100000 bytes (800 kbit/s) blend
    // to 100, the counter is cleared and the next update is scheduled one second after the tick.
    tick(now + 999);
    EXPECT_EQ(ch->stat.local_video[0].base.kbps_origin_avg, 0);
    tick(now + 1000);
    EXPECT_EQ(ch->stat.local_video[0].base.kbps_origin_avg, 100);
    EXPECT_EQ(ch->next_statistic_update_at, now + 2000);
    EXPECT_EQ(s->n_send_origin_bytes_recent, 0u);
}

// The snapshot record as the report holds it, with bytes on both sides of the local stream entries.
struct guarded_stat {
    channel_stat_t stat;
    uint8_t after[64];
};

TEST_F(ChannelStat, AThirdLocalStreamIsNeitherDescribedNorTaken)
{
    user_video_stream *streams[3] = {local_video(0), local_video(1), local_video(2)};
    ASSERT_NE(streams[2], nullptr);
    ASSERT_EQ(ch->video_stream_q.count, 3u);
    for (user_video_stream *s : streams) {
        s->n_xfer_bytes_recent = 75000;
        s->n_send_bytes_recent = s->n_send_origin_bytes_recent = 125000;
        s->n_key_recent = 1;
    }
    guarded_stat g;
    // The whole buffer is filled before init, so every byte init or the two passes leave alone
    // stays 0xA5.
    memset(&g, 0xA5, sizeof g);
    channel_statistic_init(&g.stat);
    const paced_sender_stats_t ps_before = g.stat.ps_stat;

    channel_statistic(ch, &g.stat, &now);
    channel_statistic_update(ch, &g.stat, &now);

    // Each stream's 75000 bytes give 100 kbit/s over 6 s, but only two entries are written. The
    // pacer figures and the trailing bytes match what they were before the two passes.
    EXPECT_EQ(g.stat.n_video_streams, 2);
    EXPECT_EQ(g.stat.local_video[0].base.kbps, 100);
    EXPECT_EQ(g.stat.local_video[1].base.kbps, 100);
    EXPECT_EQ(g.stat.local_video[1].base.id, 1);
    EXPECT_EQ(0, memcmp(&ps_before, &g.stat.ps_stat, sizeof ps_before));
    for (uint8_t b : g.after) EXPECT_EQ(b, 0xA5);
    // The third stream's counters wait untouched.
    EXPECT_EQ(streams[2]->n_xfer_bytes_recent, 75000u);
    EXPECT_EQ(streams[2]->n_send_bytes_recent, 125000u);
    EXPECT_EQ(streams[2]->n_key_recent, 1);
    EXPECT_EQ(streams[1]->n_xfer_bytes_recent, 0u);
    channel_statistic_fini(&g.stat);
}

TEST_F(ChannelStat, OneUserEntryPerOnlineUserAndAnEntryThatCannotBeAllocatedIsSkipped)
{
    // Each user's uid is used as its error count, so an entry shows which user it came from.
    for (uint32_t uid : {101u, 102u, 103u}) online_user(uid)->n_recent_trivial_err = uid;
    channel_stat_t stat{};
    channel_statistic_init(&stat);
    channel_statistic(ch, &stat, &now);
    std::vector<uint32_t> uids;
    struct list_head *pos;
    list_for_each(pos, &stat.users.head) uids.push_back(list_entry(pos, rtc_user_stat_t, node)->uid);
    EXPECT_EQ(uids, (std::vector<uint32_t>{101, 102, 103}));
    EXPECT_EQ(stat.users.count, 3u);
    EXPECT_EQ(list_first_entry(&stat.users.head, rtc_user_stat_t, node)->n_trivial_err, 101u);
    channel_statistic_fini(&stat);
    // Finalising empties the list, so the same record can be filled again below.
    EXPECT_EQ(stat.users.count, 0u);

    // The second entry's allocation fails: the snapshot goes on with the others.
    static int s_entry_allocs;
    s_entry_allocs = 0;
    huro_mm_set_test_hook(
        [](size_t size, void *) -> int { return size == sizeof(rtc_user_stat_t) && ++s_entry_allocs == 2 ? 1 : 0; },
        nullptr);
    channel_statistic_remote_2s(ch, &stat);
    // The hook is removed right after the pass, so later allocations in the test run normally.
    huro_mm_set_test_hook(nullptr, nullptr);
    uids.clear();
    list_for_each(pos, &stat.users.head) uids.push_back(list_entry(pos, rtc_user_stat_t, node)->uid);
    EXPECT_EQ(uids, (std::vector<uint32_t>{101, 103}));
    EXPECT_EQ(stat.users.count, 2u);
    channel_statistic_fini(&stat);
}

TEST_F(ChannelStat, TwoSecondFiguresGoIntoTheChannelsOwnSnapshot)
{
    channel_prepare_paced_sender(ch, &now);
    online_user(101);
    channel_stat_t stat{};
    channel_statistic_init(&stat);
    ch->stat.video_uplink_cost_ms = 999;
    // Users go into the passed record, while the channel's own uplink cost counter is reset to 0.
    channel_statistic_2s(ch, &stat);
    EXPECT_EQ(ch->stat.video_uplink_cost_ms, 0u);
    EXPECT_EQ(stat.users.count, 1u);
    EXPECT_EQ(list_first_entry(&stat.users.head, rtc_user_stat_t, node)->uid, 101u);
    channel_statistic_fini(&stat);
}

// on_target_bitrate_changed through a real callback queue; a marker queued behind is the barrier.
std::mutex g_lock;
std::condition_variable g_cv;
std::vector<std::pair<connection_id_t, uint32_t>> g_targets;
bool g_marker;

TEST_F(ChannelStat, ATargetFromTheControllerIsStoredWithItsMediaShareAndReported)
{
    svc.s.handler.on_target_bitrate_changed = [](connection_id_t conn, uint32_t bps) {
        std::lock_guard<std::mutex> g(g_lock);
        g_targets.emplace_back(conn, bps);
    };
    svc.s.cb_q = service_cbq_create();
    g_targets.clear();
    // The total 1 Mbit/s is kept as the video target, and the media share from
    // GetMediaTargetBps(1000000, 3) is stored beside it.
    channel_update_target_bw(ch, 1000000, 3);
    const uint32_t media = GetMediaTargetBps(1000000, 3);
    EXPECT_LT(media, 1000000u);
    EXPECT_EQ(ch->video_target_bps, 1000000u);
    EXPECT_EQ(ch->video_target_media_bps, media);

    g_marker = false;
    auto mark = [](const huro_ts_t *, huro_refobj_t, size_t, void *) {
        std::lock_guard<std::mutex> g(g_lock);
        g_marker = true;
        g_cv.notify_all();
    };
    // The marker callback is queued after the report; once it has run, the test reads g_targets
    // under the lock. The 10 s wait bounds a hang.
    ASSERT_EQ(0, huro_mpq_queue_data(svc.s.cb_q, HURO_HANDLE_NONE, HURO_HANDLE_NONE, "marker", mark, 0, nullptr));
    {
        std::unique_lock<std::mutex> g(g_lock);
        ASSERT_TRUE(g_cv.wait_for(g, std::chrono::seconds(10), [] { return g_marker; }));
        // The handler received the media share, not the total, along with the channel's connection
        // id.
        EXPECT_EQ(g_targets, (std::vector<std::pair<connection_id_t, uint32_t>>{{ch->conn_id, media}}));
    }
    // The queue is destroyed and its handle is reset to none before the test ends.
    service_cbq_destroy(svc.s.cb_q);
    svc.s.cb_q = HURO_HANDLE_NONE;
}

}  // namespace

// The counter and mirta reports from a synthetic statistics snapshot, decoded by python3-protobuf with the test
// tree's own schema: which groups each pass sends, their items, ids, values and stream ids, the size limit of
// small MTUs, and when the mirta records start.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "congestion_controller/send_side_congestion_controller.h"
#include "congestion_controller/velmo_cc_network_controller.h"
#include "kovra/kovra_report.h"
#include "net_rcv_analyzer.h"
#include "report_capture.h"
#include "rtc_channel_drem.h"
#include "rtc_service_transport.h"
#include "rtc_user.h"
#include "rtc_user_stat.h"
#include "video_stream.h"

namespace {

using report_capture::decode_all;
using report_capture::decoded;
using report_capture::fake_channel;
using report_capture::g_sent;
using report_capture::group;
using report_capture::item;
using report_capture::parse_group;
using report_capture::sent;

// What the synthetic snapshot holds.
struct synthetic_user {
    // Peer id copied into the remote user's statistics; the user's groups carry it as their peer,
    // as 11 and 12 do in the remote-user tests.
    uint32_t uid;
    // Becomes the user's audio kbps and the first term of the video-group total (item 37); with no
    // video streams that total equals this value, e.g. 30.
    uint16_t audio_kbps;
    // Number of remote video streams filled, 0 to 2 in these tests; with 0 the user's video group
    // holds only the total.
    uint8_t video_streams;  // with stream ids 0, 1
    // Sets rdt[0] with 9 sent packets, which makes the pass add a seven-item reliable-data group
    // for this user whose first value is 9.
    bool rdt_cmd = false;
    // Also swaps in negative offsets and values at or above 2^31, so the tests can check how they
    // read back once cut to int32.
    bool big_values = false;  // figures that need long varints
};
// Global snapshot the fill hook reads; SetUp resets it, so no test sees another test's streams or
// users.
struct synthetic {
    // With 2 local streams, stream 0 is reported as the high stream and stream 1 as the low one.
    uint8_t local_streams = 0;  // ids 0, 1
    std::vector<synthetic_user> users;
} g_syn;

// Statistics fill hook installed in SetUp: it writes the fixed local figures below and one
// calloc'd rtc_user_stat_t per synthetic user, and every expected value in the tests is traced
// from these constants.
void fill(rtc_channel_t *, channel_stat_t *st, uint32_t period_ms)
{
    (void)period_ms;
    // 24 kbps and codec 11 come back as items 4100 and 21 of the local group, and 24 starts the
    // local video total 36.
    st->local_audio.kbps = 24;
    st->local_audio.codec = 11;
    st->ms_drem_rtt = 40;
    st->n_video_streams = g_syn.local_streams;
    for (uint8_t i = 0; i < g_syn.local_streams; ++i) {
        local_video_stat_t &v = st->local_video[i];
        v.base.id = i;
        // Stream 0 gets 800 kbps at 1280x720 and stream 1 gets 200 kbps at 320x180, so with two
        // streams the total item 36 is 24 + 800 + 200 = 1024.
        v.base.kbps = static_cast<uint16_t>(i == 0 ? 800 : 200);
        // The origin rates differ from kbps, so the low stream's item 88 can be told apart: it
        // reads 150.
        v.base.kbps_origin = static_cast<uint16_t>(i == 0 ? 700 : 150);
        v.base.width = static_cast<uint16_t>(i == 0 ? 1280 : 320);
        v.base.height = static_cast<uint16_t>(i == 0 ? 720 : 180);
        v.base.codec = 2;
    }
    // The per-2s local group starts with this 12 and carries the average delay 33 as its third
    // item.
    st->video_uplink_cost_ms = 12;
    st->audio_uplink_cost_ms = 7;
    st->ps_stat.avg_delay = 33;
    for (const synthetic_user &s : g_syn.users) {
        // Zeroed allocation, so every field not set below reads 0; the record is linked into
        // st->users, not kept here.
        auto *u = static_cast<rtc_user_stat_t *>(huro_calloc(1, sizeof(rtc_user_stat_t)));
        u->uid = s.uid;
        u->audio.kbps = s.audio_kbps;
        // The -3 under big_values is checked at item 4314 of the user's audio group, with its sign
        // kept.
        u->audio.pkt_seq_offset = s.big_values ? -3 : 2;
        u->audio.end2end_delay_ms = 150;
        u->n_video_streams = s.video_streams;
        for (uint8_t j = 0; j < s.video_streams; ++j) {
            rtc_user_video_stat_t &v = u->video[j];
            v.base.stream_id = j;
            v.base.kbps = 500;
            v.video_width = 640;
            v.video_height = 360;
            v.freeze_time_600ms = s.big_values ? 0x100000005ull : 5;  // cut to its low 32 bits
            // Negative and large figures: -100000 and -20 read back unchanged, 0xFFFFFFF0 reads
            // back as -16 and 0x80000000 as INT32_MIN.
            if (s.big_values) {
                v.base.pkt_seq_offset = -100000;
                v.base.jitter_tu = -7;
                v.ms_ahead_audio = -20;
                v.base.local_remote_ts_ratio_tu = 0xFFFFFFF0u;
                v.n_k_to_user = 0x80000000u;
            }
        }
        // Only users flagged with rdt_cmd get the reliable-data group; the others send audio and
        // video groups only.
        if (s.rdt_cmd) {
            u->rdt[0].inter.is_set = true;
            u->rdt[0].send_pkts = 9;
        }
        // The count is kept in step with the list by hand, one increment per linked user.
        list_add_tail(&u->node, &st->users.head);
        st->users.count++;
    }
}

// Each test gets a fresh fake_channel at now = 100000 and an empty snapshot; the MTU is
// process-wide configuration, so it is saved here and restored after each test.
class KovraCounters : public ::testing::Test {
   protected:
    void SetUp() override
    {
        // Cleared before the hook is installed, so the first pass of a test never reads another
        // test's users.
        g_syn = synthetic{};
        kovra_counters_test_set_fill(fill);
        kovra_counters_test_reset();
        // Saved because several tests change the MTU; TearDown puts this value back.
        mtu_ = service_cfg_net_mtu();
    }
    void TearDown() override
    {
        // Removing the hook keeps later tests from reading this file's snapshot.
        kovra_counters_test_set_fill(nullptr);
        service_cfg_set_net_mtu(mtu_);
    }

    // The groups the passes sent since the last call, decoded.
    std::vector<group> groups()
    {
        std::vector<group> out;
        // Results are paired with g_sent by index below, so both vectors must be in send order.
        const std::vector<decoded> d = decode_all(g_sent);
        for (size_t i = 0; i < d.size(); ++i) {
            // Every counter group travels in envelope 1 named CounterCompact; any other send from
            // a pass fails the test here.
            EXPECT_EQ(1, d[i].id);
            EXPECT_EQ("CounterCompact", g_sent[i].name);
            group g = parse_group(d[i]);
            // Encoded envelope size, kept so tests can check it against the MTU limit of MTU - 48
            // bytes.
            g.envelope_bytes = g_sent[i].envelope().size();
            out.push_back(g);
        }
        // Cleared so the next call sees only what later passes sent.
        g_sent.clear();
        return out;
    }

    fake_channel f;
    // Fixed clock; the next-due times are checked as now plus 6000 or 2000.
    huro_ts_t now = 100000;
    int mtu_ = 0;
};

TEST_F(KovraCounters, WithoutRemoteUsersThreeGroupsEverySixSecondsOneEveryTwoAndNoMirta)
{
    kovra_report_counters_per_6s(f.ch, &now);
    const std::vector<group> six = groups();
    // Without remote users a 6 s pass sends the service group (starting 4000, 4001), the local
    // group and the local video group.
    ASSERT_EQ(3u, six.size());
    for (const group &g : six) {
        EXPECT_EQ("0123456789abcdef0123456789abcdef", g.sid);
        // -1 is what the parser gives for a group with no peer; local groups have none.
        EXPECT_EQ(-1, g.peer);
        ASSERT_FALSE(g.items.empty());
        for (const item &i : g.items) {
            EXPECT_EQ(6, i.tag);
            EXPECT_EQ(six[0].items[0].lts, i.lts);  // one lts per pass
        }
    }
    // Only the first two ids are fixed here; the rest of the service group depends on which
    // failure counts changed.
    const std::vector<int> health = six[0].ids();
    ASSERT_GE(health.size(), 2u);
    EXPECT_EQ((std::vector<int>{4000, 4001}), std::vector<int>(health.begin(), health.begin() + 2));
    // Without a congestion controller the local group has these 20 items; a VELMO_CC controller
    // adds 748 and 749 at the end.
    EXPECT_EQ((std::vector<int>{49, 25, 4100, 4101, 4102, 4103, 4104, 4105, 19, 817, 22, 21, 4106, 4107, 4109, 4110,
                                502, 503, 90, 91}),
              six[1].ids());
    EXPECT_EQ(24, six[1].find(4100)->value);
    EXPECT_EQ(11, six[1].find(21)->value);
    // Two groups would take more space, yet no local video stream is filled, so the total 36 alone
    // is sent.
    EXPECT_EQ((std::vector<int>{36}), six[2].ids());  // no local video: only the total
    EXPECT_EQ(24, six[2].items[0].value);
    // The 6 s pass sets its next due time 6000 ms on.
    EXPECT_EQ(now + 6000, f.ch->next_kovra_counter_at_per_6s);

    kovra_report_counters_per_2s(f.ch, &now);
    const std::vector<group> two = groups();
    ASSERT_EQ(1u, two.size());
    EXPECT_EQ((std::vector<int>{521, 524, 770}), two[0].ids());
    // 12 is the video uplink cost and 33 the average delay from fill.
    EXPECT_EQ(12, two[0].items[0].value);
    EXPECT_EQ(33, two[0].items[2].value);
    EXPECT_EQ(now + 2000, f.ch->next_kovra_counter_at_per_2s);

    // With no rtc_users the mirta pass sends nothing but still moves its due time 2000 ms on.
    kovra_report_mirta(f.ch, &now);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(now + 2000, f.ch->next_kovra_mirta_at);
}

TEST_F(KovraCounters, ChannelCountOnlyWithTwoChannelsAndSendFailuresOnlyAfterAChange)
{
    kovra_report_counters_per_6s(f.ch, &now);  // takes the process-wide failure counts as reported
    g_sent.clear();
    // With nothing changed since the first pass, the service group holds only 4000 and 4001.
    kovra_report_counters_per_6s(f.ch, &now);
    std::vector<group> g = groups();
    ASSERT_EQ(3u, g.size());
    EXPECT_EQ((std::vector<int>{4000, 4001}), g[0].ids());

    // Two channels and new failure counts: each value that changed gets its own item in the
    // service group.
    f.svc->channels.count = 2;
    service_count_audio_send_failed();
    f.svc->stat.n_audio_pkts_recent_dropped_recent = 5;
    f.svc->n_recent_trivial_err = 3;
    kovra_report_counters_per_6s(f.ch, &now);
    g = groups();
    ASSERT_EQ(3u, g.size());
    EXPECT_EQ((std::vector<int>{4000, 4001, 4002, 4004, 4006, 4007}), g[0].ids());
    EXPECT_EQ(5, g[0].find(4002)->value);
    // 4004 carries the process-wide audio send failure count after the increment above.
    EXPECT_EQ(service_audio_send_failed_num(), g[0].find(4004)->value);
    EXPECT_EQ(3, g[0].find(4006)->value);
    EXPECT_EQ(2, g[0].find(4007)->value);
    EXPECT_EQ(0u, f.svc->stat.n_audio_pkts_recent_dropped_recent);  // reset by the pass
    EXPECT_EQ(0u, f.svc->n_recent_trivial_err);

    // The failure counts did not change again, so their items vanish; 4007 stays because two
    // channels remain.
    kovra_report_counters_per_6s(f.ch, &now);
    g = groups();
    EXPECT_EQ((std::vector<int>{4000, 4001, 4007}), g[0].ids());
}

TEST_F(KovraCounters, CongestionControlVersionOfTheLatestEstimate)
{
    // A VELMO_CC controller reached through send_side_cc_ is what adds items 748 and 749 to the
    // local group.
    VelmoCcNetworkController velmo{};
    velmo.interface.interface.type = CONGESTION_CONTROLLER_TYPE_VELMO_CC;
    SendSideCongestionController cc{};
    cc.type = CONGESTION_CONTROLLER_TYPE_VELMO_CC;
    cc.controller_ = &velmo.interface;
    f.ch->send_side_cc_ = &cc;
    const struct {
        uint8_t version;
        int cc1, cc2;
    } cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 0, 1}};
    for (const auto &c : cases) {
        velmo.estimate_cc_version_ = c.version;
        kovra_report_counters_per_6s(f.ch, &now);
        const std::vector<group> g = groups();
        ASSERT_EQ(3u, g.size());
        // 22 = the 20 items of the plain local group plus the two version items.
        ASSERT_EQ(22u, g[1].items.size());
        EXPECT_EQ(748, g[1].items[20].id);
        EXPECT_EQ(c.cc1, g[1].items[20].value);
        EXPECT_EQ(749, g[1].items[21].id);
        EXPECT_EQ(c.cc2, g[1].items[21].value);
    }
    // Detached before cc and velmo leave scope, because the fixture's channel outlives this test
    // body.
    f.ch->send_side_cc_ = nullptr;
}

TEST_F(KovraCounters, HighStreamWithoutStreamIdLowStreamWithStreamIdOne)
{
    g_syn.local_streams = 2;
    // The 1500000 bps target comes back as 1500 at item 92, while the media target 1200000 is sent
    // unchanged at 713.
    f.ch->video_target_bps = 1500000;
    f.ch->video_target_media_bps = 1200000;
    kovra_report_counters_per_6s(f.ch, &now);
    const std::vector<group> g = groups();
    ASSERT_EQ(3u, g.size());
    const group &v = g[2];
    std::vector<int> high, low;
    for (const item &i : v.items) {
        // The total 36 has no stream id either and is checked on its own at the end.
        if (i.id == 36) continue;
        (i.stream_id == -1 ? high : low).push_back(i.id);
        if (i.stream_id != -1) {
            EXPECT_EQ(1, i.stream_id);
        }
    }
    EXPECT_EQ((std::vector<int>{4200, 83, 523, 306, 650, 713, 84, 92, 4201, 4202, 4203, 4204, 4205, 673, 674, 4206,
                                4207, 85, 86, 121}),
              high);
    EXPECT_EQ((std::vector<int>{4200, 88, 89, 92, 4201, 4202, 4203, 4204, 4205, 673, 674, 4206, 4207, 917, 918}), low);
    // 83 holds stream 0's 800 kbps.
    EXPECT_EQ(800, v.find(83)->value);
    EXPECT_EQ(1200000, v.find(713)->value);
    EXPECT_EQ(1500, v.find(92)->value);
    EXPECT_EQ(150, v.find(88, 1)->value);
    EXPECT_EQ(320, v.find(917, 1)->value);
    // The total comes last, after both streams' items.
    EXPECT_EQ(36, v.items.back().id);
    EXPECT_EQ(-1, v.items.back().stream_id);
    EXPECT_EQ(24 + 800 + 200, v.items.back().value);
}

TEST_F(KovraCounters, RemoteUsersGetAudioVideoAndReliableDataGroupsWithARunningReceiveTotal)
{
    // User 11 has reliable data and user 12 does not; neither sends video.
    g_syn.users = {{11, 30, 0, true}, {12, 50, 0}};
    kovra_report_counters_per_6s(f.ch, &now);
    std::vector<group> g = groups();
    ASSERT_EQ(3u + 3u + 2u, g.size());
    // user 11: audio, video (only the total), reliable data; user 12: audio, video
    EXPECT_EQ(11, g[3].peer);
    EXPECT_EQ(21u, g[3].items.size());
    EXPECT_EQ(30, g[3].find(4300)->value);
    EXPECT_EQ(11, g[4].peer);
    EXPECT_EQ((std::vector<int>{37}), g[4].ids());
    EXPECT_EQ(30, g[4].items[0].value);
    EXPECT_EQ(11, g[5].peer);
    EXPECT_EQ((std::vector<int>{4600, 4601, 4602, 4603, 4604, 4605, 4606}), g[5].ids());
    EXPECT_EQ(9, g[5].items[0].value);
    EXPECT_EQ(12, g[6].peer);
    EXPECT_EQ(12, g[7].peer);
    EXPECT_EQ((std::vector<int>{37}), g[7].ids());
    // The video total 37 runs across users: user 11's 30 plus user 12's 50 gives 80.
    EXPECT_EQ(80, g[7].items[0].value);

    kovra_report_counters_per_2s(f.ch, &now);
    g = groups();
    // The 2 s pass sends the local group and one group per remote user.
    ASSERT_EQ(3u, g.size());
    EXPECT_EQ(11, g[1].peer);
    EXPECT_EQ((std::vector<int>{160, 161, 525, 572}), g[1].ids());
    // 572 carries the end-to-end delay 150 set by fill.
    EXPECT_EQ(150, g[1].find(572)->value);
}

TEST_F(KovraCounters, RemoteVideoStreamsAndValuesCutToInt32)
{
    // One user with two video streams and the big values, without reliable data.
    g_syn.users = {{11, 30, 2, false, true}};
    kovra_report_counters_per_6s(f.ch, &now);
    const std::vector<group> g = groups();
    // Three local groups plus the user's audio and video groups; there is no reliable-data group
    // because rdt_cmd is false.
    ASSERT_EQ(5u, g.size());
    const group &v = g[4];
    // 33 items for each of the two streams, plus the total.
    EXPECT_EQ(2u * 33u + 1u, v.items.size());
    EXPECT_EQ(640, v.find(95)->value);
    EXPECT_EQ(640, v.find(137, 1)->value);
    EXPECT_EQ(5, v.find(159)->value);
    EXPECT_EQ(-100000, v.find(4415)->value);
    EXPECT_EQ(-20, v.find(4414)->value);
    // 0xFFFFFFF0 read as int32 is -16.
    EXPECT_EQ(-16, v.find(4417)->value);
    // 0x80000000 read as int32 is INT32_MIN.
    EXPECT_EQ(INT32_MIN, v.find(4416)->value);
    // The total is the audio 30 plus 500 kbps for each of the two streams.
    EXPECT_EQ(30 + 500 + 500, v.items.back().value);
    EXPECT_EQ(-3, g[3].find(4314)->value);

    kovra_report_counters_per_2s(f.ch, &now);
    const std::vector<group> two = groups();
    ASSERT_EQ(2u, two.size());
    // The per-stream 2 s items 522 and 571 follow the user items once per stream and carry no
    // stream id.
    EXPECT_EQ((std::vector<int>{160, 161, 525, 572, 522, 571, 522, 571}), two[1].ids());
    for (const item &i : two[1].items) EXPECT_EQ(-1, i.stream_id);
}

// Every item of a pass with its group's peer, for comparing what two MTUs carried.
std::vector<std::pair<long long, item>> _multiset(const std::vector<group> &groups)
{
    std::vector<std::pair<long long, item>> all;
    for (const group &g : groups)
        for (const item &i : g.items) all.emplace_back(g.peer, i);
    // Sorting by peer, then by item, makes the result independent of how a pass split its groups,
    // so two MTUs can be compared element by element.
    std::sort(all.begin(), all.end(), [](const auto &a, const auto &b) {
        return a.first != b.first ? a.first < b.first : a.second < b.second;
    });
    return all;
}

TEST_F(KovraCounters, SmallMtuSplitsGroupsWithinTheLimitAndLosesNothing)
{
    g_syn.local_streams = 2;
    for (uint32_t u = 0; u < 4; ++u) g_syn.users.push_back({100 + u, 40, 2, true, true});
    // MTU 1400 allows envelopes of 1400 - 48 = 1352 bytes; the 576 below allows 528.
    service_cfg_set_net_mtu(1400);
    kovra_report_counters_per_6s(f.ch, &now);
    kovra_report_counters_per_2s(f.ch, &now);
    const std::vector<group> large = groups();
    service_cfg_set_net_mtu(576);
    kovra_report_counters_per_6s(f.ch, &now);
    kovra_report_counters_per_2s(f.ch, &now);
    const std::vector<group> small = groups();

    for (const group &g : large) EXPECT_LE(g.envelope_bytes, 1352u);
    for (const group &g : small) {
        EXPECT_LE(g.envelope_bytes, 528u);
        EXPECT_EQ("0123456789abcdef0123456789abcdef", g.sid);
    }
    EXPECT_GT(small.size(), large.size());  // the two-stream video groups do not fit 528 bytes
    const auto a = _multiset(large), b = _multiset(small);
    // After sorting, both MTUs give the same count and the same items, so splitting neither
    // dropped nor duplicated anything.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].first, b[i].first);
        EXPECT_TRUE(a[i].second == b[i].second) << a[i].second.id << " vs " << b[i].second.id;
    }
}

// A group larger than the working array is sent in parts that together hold every item, in order, each part
// within the limit of the MTU: at the edges of the array (126, 127, 128 items) and at several times its size.
TEST_F(KovraCounters, GroupsBeyondTheWorkingArrayAreSentInPartsWithEveryItemInOrder)
{
    struct row {
        int mtu;
        uint32_t n;
    };
    // 126 to 129 items straddle the working array's edge, 254 and 255 lie near twice that, and
    // 1000 items at MTU 900 need many parts.
    const row rows[] = {{1500, 1},   {1500, 126}, {1500, 127}, {1500, 128}, {1500, 129},
                        {576, 127},  {576, 128},  {576, 254},  {576, 255},  {900, 1000}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "mtu " << r.mtu << ", " << r.n << " items");
        service_cfg_set_net_mtu(r.mtu);
        // Sends one group for peer 77 holding n items with id 4100, whose values the checks below
        // expect to be 0 to n-1.
        kovra_counters_test_group(f.ch, 77, r.n);
        const std::vector<group> parts = groups();
        ASSERT_FALSE(parts.empty());
        std::vector<long long> values;
        for (const group &g : parts) {
            // Each part stays within the MTU less 48 bytes.
            EXPECT_LE(g.envelope_bytes, static_cast<size_t>(r.mtu - 48));
            EXPECT_EQ(77, g.peer);
            EXPECT_EQ("0123456789abcdef0123456789abcdef", g.sid);
            for (const item &i : g.items) {
                EXPECT_EQ(4100, i.id);
                EXPECT_EQ(6, i.tag);
                values.push_back(i.value);
            }
        }
        ASSERT_EQ(r.n, values.size());
        // Values 0..n-1 in order show that the parts arrived in sequence, with no gap and no
        // repeat.
        for (uint32_t v = 0; v < r.n; ++v) ASSERT_EQ(v, values[v]);
    }
}

// Every MTU the library accepts: no envelope of a full pass exceeds the report service's limit, so none is
// refused; decoded at a sample of them, every MTU carries the same items.
TEST_F(KovraCounters, EveryAllowedMtuKeepsEveryEnvelopeWithinTheLimit)
{
    g_syn.local_streams = 2;
    for (uint32_t u = 0; u < 3; ++u) g_syn.users.push_back({200 + u, 40, 2, true, true});
    // The largest MTU gives the reference item set that every sampled pass must match.
    service_cfg_set_net_mtu(RTC_NET_MTU_MAX);
    kovra_report_counters_per_6s(f.ch, &now);
    const auto reference = _multiset(groups());
    std::vector<sent> sampled;
    for (int mtu = RTC_NET_MTU_MIN; mtu <= RTC_NET_MTU_MAX; ++mtu) {
        service_cfg_set_net_mtu(mtu);
        kovra_report_counters_per_6s(f.ch, &now);
        // The size limit is checked on every MTU in the range, whether or not that pass is
        // decoded.
        for (const sent &s : g_sent) ASSERT_LE(s.envelope().size(), static_cast<size_t>(mtu - 48)) << "mtu " << mtu;
        // Every 37th MTU from the minimum is kept for decoding (MIN, MIN+37, MIN+74, ...), which
        // is (MAX - MIN) / 37 + 1 passes.
        if ((mtu - RTC_NET_MTU_MIN) % 37 == 0) sampled.insert(sampled.end(), g_sent.begin(), g_sent.end());
        g_sent.clear();
    }
    // The sampled passes one after the other: each holds the reference's items once.
    g_sent = sampled;
    const std::vector<group> all = groups();
    std::vector<group> pass;
    size_t passes = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        // A pass begins with the service group (no peer, first item 4000).
        if (i > 0 && all[i].peer == -1 && !all[i].items.empty() && all[i].items[0].id == 4000) {
            EXPECT_TRUE(_multiset(pass) == reference);
            pass.clear();
            ++passes;
        }
        pass.push_back(all[i]);
    }
    // The last pass has no service group after it, so it is checked after the loop.
    EXPECT_TRUE(_multiset(pass) == reference);
    // passes counts only the boundaries found, so adding the last pass gives the number sampled.
    EXPECT_EQ((RTC_NET_MTU_MAX - RTC_NET_MTU_MIN) / 37 + 1, static_cast<int>(passes + 1));
}

// ---- Mirta ----

struct mirta_peer {
    // Owns one calloc'd user with a single video stream 0, linked into the channel; copying is
    // deleted so the allocations and analyzers are freed exactly once.
    rtc_user_t *user;
    user_video_stream *video;
    // Gives audio and video each a current analyzer and leaves the old ones null for the mirta
    // pass to create.
    explicit mirta_peer(rtc_channel_t *ch, uint32_t uid)
    {
        user = static_cast<rtc_user_t *>(huro_calloc(1, sizeof(rtc_user_t)));
        video = static_cast<user_video_stream *>(huro_calloc(1, sizeof(user_video_stream)));
        user->uid = uid;
        // drem_delay 15 is the second term of the reported delay.
        user->drem_delay = 15;
        user->audio_stream.current_net_rcv_quality = net_rcv_analyzer_new();
        INIT_LIST_HEAD(&user->video_streams_q.head);
        video->stream_id = 0;
        video->current_net_rcv_quality = net_rcv_analyzer_new();
        list_add_tail(&video->node, &user->video_streams_q.head);
        user->video_streams_q.count = 1;
        list_add_tail(&user->node, &ch->rtc_users.head);
        ch->rtc_users.count++;
    }
    ~mirta_peer()
    {
        // Both current and old analyzers are freed, since kovra_report_mirta creates the old ones
        // after construction.
        net_rcv_analyzer_del(&user->audio_stream.current_net_rcv_quality);
        net_rcv_analyzer_del(&user->audio_stream.old_net_rcv_quality);
        net_rcv_analyzer_del(&video->current_net_rcv_quality);
        net_rcv_analyzer_del(&video->old_net_rcv_quality);
        huro_free(video);
        huro_free(user);
    }
    mirta_peer(const mirta_peer &) = delete;
    mirta_peer &operator=(const mirta_peer &) = delete;

    // Ten packets into each stream's current analyzer.
    void receive(uint16_t first_seq)
    {
        // The comparison is done in int, so first_seq + 10 does not wrap for the starting values
        // used here.
        for (uint16_t s = first_seq; s < first_seq + 10; ++s) {
            net_rcv_analyzer_update(user->audio_stream.current_net_rcv_quality, s, s * 20, s * 20 + 5, 1);
            net_rcv_analyzer_update(video->current_net_rcv_quality, s, s * 33, s * 33 + 5, 1);
        }
    }
};

TEST_F(KovraCounters, MirtaRecordsStartAtTheThirdPassWithTheServerAddressAsTheReportServiceReadsIt)
{
    drem_server server{};
    huro_ip_sk_addr_from_string(&server.sk_addr, "127.0.0.2", 8000);
    f.ch->used_drem = &server;
    f.ch->ms_drem_rtt = 40;
    // This WAN address reads back as destIp 50331775 = 127 + 3 x 2^24.
    char wan[] = "127.0.0.3";
    wanip_node w{};
    w.str_wanip.values = wan;
    // The count excludes the terminating NUL.
    w.str_wanip.count = sizeof wan - 1;
    list_add_tail(&w.node, &f.svc->to_drem_wanips.head);
    f.svc->to_drem_wanips.count = 1;
    mirta_peer peer(f.ch, 2002);

    peer.receive(0);
    kovra_report_mirta(f.ch, &now);  // creates the old analyzers
    EXPECT_TRUE(g_sent.empty());
    peer.receive(10);
    kovra_report_mirta(f.ch, &now);  // the old ones held nothing
    EXPECT_TRUE(g_sent.empty());
    peer.receive(20);
    // The third pass has data in both current and old analyzers and sends one record per stream:
    // audio first, then video.
    kovra_report_mirta(f.ch, &now);
    ASSERT_EQ(2u, g_sent.size());
    const std::vector<decoded> d = decode_all(g_sent);
    ASSERT_EQ(2u, d.size());
    EXPECT_EQ("MirtaInfo", g_sent[0].name);
    // Mirta records use envelope id 2.
    EXPECT_EQ(2, d[0].id);
    EXPECT_EQ("S2L", d[0].field("name"));
    EXPECT_FALSE(d[0].has("streamId"));
    EXPECT_EQ("S2LV", d[1].field("name"));
    EXPECT_EQ("0", d[1].field("streamId"));  // present even for stream 0
    for (const decoded &m : d) {
        EXPECT_EQ("33554559", m.field("sourceIp"));
        EXPECT_EQ("16415", m.field("sourcePort"));
        EXPECT_EQ("33554559", m.field("sourceIps"));
        EXPECT_EQ("16415", m.field("sourcePorts"));
        EXPECT_EQ("50331775", m.field("destIp"));
        EXPECT_FALSE(m.has("destPort"));
        EXPECT_EQ("2002", m.field("spkUid"));
        EXPECT_EQ("1001", m.field("uid"));
        EXPECT_EQ("321", m.field("cid"));
        EXPECT_EQ("4", m.field("type"));
        EXPECT_EQ("\"0123456789abcdef0123456789abcdef\"", m.field("sid"));
        EXPECT_NE(std::string::npos, m.text.find("  delay: 35\n"));  // 40 / 2 + 15
        EXPECT_NE(std::string::npos, m.text.find("  lostRatio: 0\n"));
    }
    // Unlinked before w and peer leave scope, because the fixture's channel and service outlive
    // this test body.
    list_del(&w.node);
    f.svc->to_drem_wanips.count = 0;
    list_del(&peer.user->node);
    f.ch->rtc_users.count = 0;
    f.ch->used_drem = nullptr;
}

// A peer that has sent no media (a state broadcast only) has no receive analyzers: the mirta passes make none
// for it and send nothing, so such a peer keeps costing no more than its record.
TEST_F(KovraCounters, MirtaMakesNoAnalyzersForAPeerThatSentNoMedia)
{
    drem_server server{};
    huro_ip_sk_addr_from_string(&server.sk_addr, "127.0.0.2", 8000);
    f.ch->used_drem = &server;
    f.ch->ms_drem_rtt = 40;
    // A peer with no analyzers and an empty video queue, which is how a state broadcast leaves it.
    auto *user = static_cast<rtc_user_t *>(huro_calloc(1, sizeof(rtc_user_t)));
    user->uid = 2003;
    INIT_LIST_HEAD(&user->video_streams_q.head);
    list_add_tail(&user->node, &f.ch->rtc_users.head);
    f.ch->rtc_users.count = 1;

    // Four passes, one more than the three after which records start for a peer that sends media.
    for (int pass = 0; pass < 4; ++pass) kovra_report_mirta(f.ch, &now);
    EXPECT_EQ(nullptr, user->audio_stream.current_net_rcv_quality);
    EXPECT_EQ(nullptr, user->audio_stream.old_net_rcv_quality);
    EXPECT_TRUE(g_sent.empty());

    // Unlinked before it is freed, so the channel keeps no pointer to freed memory.
    list_del(&user->node);
    f.ch->rtc_users.count = 0;
    f.ch->used_drem = nullptr;
    net_rcv_analyzer_del(&user->audio_stream.current_net_rcv_quality);
    net_rcv_analyzer_del(&user->audio_stream.old_net_rcv_quality);
    huro_free(user);
}

TEST(KovraAddress, EncodingsOfTheMirtaRecord)
{
    const uint8_t a[4] = {127, 0, 0, 2};
    // Lowest byte first: 127 + 2 x 16777216 = 33554559.
    EXPECT_EQ(33554559, kovra_ipv4_lsb_first(a));
    EXPECT_EQ(16415, kovra_port_swapped(8000));
    // Only the two bytes are exchanged: 0x1234 becomes 0x3412.
    EXPECT_EQ(0x3412, kovra_port_swapped(0x1234));
}

}  // namespace

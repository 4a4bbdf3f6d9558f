// The receiver feedback generator: which reports leave, when, and with what figures.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "congestion_controller/back_channel_msg.h"
#include "congestion_controller/velmo_bcm_stat.h"
#include "huro_time.h"
#include "quon/drem_prot.h"
#include "rtc_channel.h"

namespace {

struct Sent {
    uint32_t cid, uid, peer_uid;
    uint16_t uri;
    std::vector<uint8_t> payload;
};

struct Stream {
    uint32_t remote_uid = 42;
    rtc_channel_t channel{};
    uint8_t loss_raw = 255, loss_arq = 255, loss_fec = 255;
    std::vector<Sent> sent;
} * g_stream;

uint32_t _remote_uid(void *s)
{
    return static_cast<Stream *>(s)->remote_uid;
}
rtc_channel_t *_channel(void *s)
{
    return &static_cast<Stream *>(s)->channel;
}
void _store_loss(void *s, uint8_t raw, uint8_t arq, uint8_t fec)
{
    auto *st = static_cast<Stream *>(s);
    st->loss_raw = raw;
    st->loss_arq = arq;
    st->loss_fec = fec;
}
ssize_t _send(rtc_channel_t *, uint16_t server_type, uint16_t uri, const huro_type_info_t *, const char *,
              const void *req, int)
{
    EXPECT_EQ(server_type, 1);
    EXPECT_EQ(uri, 143);
    auto *r = static_cast<const PVideoRtcpFeedback *>(req);
    const auto *p = static_cast<const uint8_t *>(r->payload.values);
    g_stream->sent.push_back({r->cid, r->uid, r->peer_uid, r->uri, std::vector<uint8_t>(p, p + r->payload.count)});
    return static_cast<ssize_t>(r->payload.count);
}

// A decoded good/bad report: count, start, and the N + 7 bits.
struct GoodBad {
    uint8_t n;
    uint32_t start;
    std::string bits;
    uint16_t wait;
};
GoodBad _decode_goodbad(const std::vector<uint8_t> &m)
{
    GoodBad g{};
    g.n = m[5];
    g.start = uint32_t(m[6]) << 24 | uint32_t(m[7]) << 16 | uint32_t(m[8]) << 8 | m[9];
    const size_t b = (g.n + 7 + 7) / 8;
    for (uint32_t i = 0; i < uint32_t(g.n) + 7; ++i) g.bits += (m[10 + i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    g.wait = uint16_t(m[10 + b] << 8 | m[11 + b]);
    return g;
}
uint16_t _bw_kbps(const std::vector<uint8_t> &m)
{
    return uint16_t(m[5] << 8 | m[6]);
}
int32_t _bw_signed(const std::vector<uint8_t> &m, size_t off)
{
    return int32_t(uint32_t(m[off]) << 24 | uint32_t(m[off + 1]) << 16 | uint32_t(m[off + 2]) << 8 | m[off + 3]) ^
           INT32_MIN;
}

class BcmStatTest : public ::testing::Test {
   protected:
    void SetUp() override
    {
        g_stream = &stream;
        stream.channel.cid = 77;
        stream.channel.uid = 9;
        const VelmoBcmStreamHooks hooks{_remote_uid, _channel, _store_loss};
        VelmoBcmStat_SetStreamHooks(&hooks);
        BackChannelMsg_SetSender(_send);
        const VelmoBcmStatisticsConfig config{&stream};
        bcm = VelmoBcmStat_Create(&config);
    }
    void TearDown() override
    {
        VelmoBcmStat_Destroy(bcm);
        BackChannelMsg_SetSender(nullptr);
        VelmoBcmStat_SetStreamHooks(nullptr);
    }
    void Decode(uint32_t frame, bool ok, huro_ts_t now, uint16_t first = 0, uint16_t last = 0, uint16_t wait = 0)
    {
        VelmoBcmStat_OnDecodeResult(bcm, frame, first, last, ok, wait, &now);
    }
    std::vector<Sent> Of(uint16_t uri) const
    {
        std::vector<Sent> out;
        for (const Sent &s : stream.sent)
            if (s.uri == uri) out.push_back(s);
        return out;
    }

    Stream stream;
    VelmoBcmStatistics *bcm = nullptr;
};

TEST_F(BcmStatTest, FirstGoodBadReportCoversItsFrameOnly)
{
    Decode(10, true, 1000, 0, 0, 25);
    ASSERT_EQ(stream.sent.size(), 1u);
    const Sent &s = stream.sent[0];
    EXPECT_EQ(s.cid, 77u);
    EXPECT_EQ(s.uid, 9u);
    EXPECT_EQ(s.peer_uid, 42u);
    EXPECT_EQ(s.uri, VIDEO_FEEDBACK_GOODBAD_PIC);
    // The exact 13-byte message of a one-frame report.
    EXPECT_EQ(s.payload,
              (std::vector<uint8_t>{0xAA, 0xAA, 0x08, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x80, 0x00, 0x19}));
}

TEST_F(BcmStatTest, GoodBadReportsCoverTheFramesSinceTheLastOne)
{
    Decode(10, true, 1000);
    Decode(11, false, 1040);
    Decode(20, true, 1400);
    ASSERT_EQ(stream.sent.size(), 3u);
    GoodBad g = _decode_goodbad(stream.sent[2].payload);
    EXPECT_EQ(g.n, 9);
    EXPECT_EQ(g.start, 12u);
    // Frames 12..19 never reported: not decodable; frame 20 decodable; history: 11 bad, 10 good, then empty.
    EXPECT_EQ(g.bits,
              "000000001"
              "0100000");

    // Frame 100 is 80 frames on: the report restarts and forgets its history.
    Decode(100, true, 2000);
    g = _decode_goodbad(stream.sent[3].payload);
    EXPECT_EQ(g.n, 1);
    EXPECT_EQ(g.start, 100u);
    EXPECT_EQ(g.bits,
              "1"
              "0000000");
}

TEST_F(BcmStatTest, HistoryCarriesFiveEarlierResults)
{
    const bool results[] = {true, false, true, true, false, true, true};
    for (uint32_t i = 0; i < 7; ++i) Decode(1 + i, results[i], 1000 + 40 * i);
    const GoodBad g = _decode_goodbad(stream.sent.back().payload);
    EXPECT_EQ(g.start, 7u);
    // Frame 7, then frames 6, 5, 4, 3, 2 newest first; bits N + 5 and N + 6 stay 0.
    EXPECT_EQ(g.bits,
              "1"
              "1011000");
}

TEST_F(BcmStatTest, ReportAfterOneSecondCarriesTheReceivedRate)
{
    // The period's first packet opens it and is not counted; 125 packets of 1000 bytes follow.
    VelmoBcmStat_OnRecvPacket(bcm, 100, 0, 1000, 5000, 0);
    for (int i = 1; i <= 125; ++i)
        VelmoBcmStat_OnRecvPacket(bcm, uint16_t(100 + i), uint16_t(i * 8), 1000, 5000 + i * 8, 0);
    const auto bw = Of(VIDEO_FEEDBACK_BANDWIDTH_ESTIMATION);
    ASSERT_EQ(bw.size(), 1u);
    EXPECT_EQ(bw[0].payload.size(), size_t(BC_BANDWIDTH_MSG_LEN));
    EXPECT_EQ(_bw_kbps(bw[0].payload), 1000);
    EXPECT_EQ(_bw_signed(bw[0].payload, 15), 0);  // media time kept pace with arrival time
    EXPECT_EQ(stream.loss_raw, 0);
}

TEST_F(BcmStatTest, PeriodShorterThanASecondSendsNothing)
{
    for (int i = 0; i < 100; ++i) VelmoBcmStat_OnRecvPacket(bcm, uint16_t(i), uint16_t(i * 10), 1000, 5000 + i * 10, 0);
    EXPECT_TRUE(Of(VIDEO_FEEDBACK_BANDWIDTH_ESTIMATION).empty());
    VelmoBcmStat_OnRecvPacket(bcm, 100, 1000, 1000, 6000, 0);
    EXPECT_EQ(Of(VIDEO_FEEDBACK_BANDWIDTH_ESTIMATION).size(), 1u);
}

TEST_F(BcmStatTest, QueueingDelayShowsInIndicatorAndOffset)
{
    // Sent every 10 ms, arriving every 12 ms: media time falls behind arrival time.
    for (int i = 0; i <= 100; ++i) VelmoBcmStat_OnRecvPacket(bcm, uint16_t(i), uint16_t(i * 10), 500, 1000 + i * 12, 0);
    const auto bw = Of(VIDEO_FEEDBACK_BANDWIDTH_ESTIMATION);
    ASSERT_EQ(bw.size(), 1u);
    // Period 0..84 (1008 ms): M = 840 ms of media; x = 90 * (840 - 1008); -168 * 100 / 840 = -20 %.
    EXPECT_EQ(_bw_signed(bw[0].payload, 15), -20);
    EXPECT_LT(_bw_signed(bw[0].payload, 19), 0);
}

TEST_F(BcmStatTest, LatePacketsNeverCountTowardTheRate)
{
    VelmoBcmStat_OnRecvPacket(bcm, 10, 0, 1000, 5000, 0);
    VelmoBcmStat_OnRecvPacket(bcm, 20, 10, 1000, 5001, 0);
    VelmoBcmStat_OnRecvPacket(bcm, 14, 20, 30000, 5002, 0);  // 6 behind: late at once
    VelmoBcmStat_OnRecvPacket(bcm, 17, 20, 30000, 5016, 0);  // 3 behind, 15 ms later: late
    VelmoBcmStat_OnRecvPacket(bcm, 19, 20, 1000, 5005, 0);   // 1 behind, 4 ms: not late
    VelmoBcmStat_OnRecvPacket(bcm, 21, 1000, 2000, 6000, 0);
    const auto bw = Of(VIDEO_FEEDBACK_BANDWIDTH_ESTIMATION);
    ASSERT_EQ(bw.size(), 1u);
    EXPECT_EQ(_bw_kbps(bw[0].payload), (1000 + 1000 + 2000) * 8 / 1000);
}

TEST_F(BcmStatTest, MediaTimeWrapAbandonsThePeriod)
{
    bcm->use_sent_ts_enable_ = false;
    VelmoBcmStat_OnRecvPacket(bcm, 1, 0xFFFFF000u, 1000, 5000, 0);
    VelmoBcmStat_OnRecvPacket(bcm, 2, 0xFFFFFF00u, 1000, 5500, 0);
    VelmoBcmStat_OnRecvPacket(bcm, 3, 0x00000100u, 1000, 6100, 0);  // wrapped: no report
    EXPECT_TRUE(Of(VIDEO_FEEDBACK_BANDWIDTH_ESTIMATION).empty());
    EXPECT_EQ(bcm->arrival_time_first_, 0);
}

TEST_F(BcmStatTest, SequenceWrapAbandonsOnePeriodAndLosesNoCount)
{
    // 10 ms apart from 65000 on, 65530 missing. The period running when the sequence wraps to 0 ends
    // without a report; the next one reports, and its loss covers the numbers on both sides of the wrap.
    int64_t t = 1000;
    uint32_t sent = 0;
    for (uint32_t s = 65000; s < 65536 + 200; ++s, t += 10) {
        if (s == 65530) continue;
        VelmoBcmStat_OnRecvPacket(bcm, uint16_t(s), uint16_t(t - 1000), 500, t, 0);
        ++sent;
    }
    const auto bw = Of(VIDEO_FEEDBACK_BANDWIDTH_ESTIMATION);
    // A period is a first packet and 100 counted ones; of the seven the packets would fill, the one
    // holding the wrap ends without a report.
    EXPECT_EQ(sent / 101, 7u);
    EXPECT_EQ(bw.size(), 6u);
    bool saw_loss = false;
    for (const Sent &m : bw) {
        const uint16_t q15 = uint16_t(m.payload[8] << 8 | m.payload[9]);
        EXPECT_EQ(_bw_kbps(m.payload), 400);  // 100 counted packets of 500 bytes in 1000 ms
        if (q15 != 0) {
            EXPECT_FALSE(saw_loss);  // the one missing packet is counted once
            EXPECT_NEAR(q15 / 32768.0, 1.0 / 101, 0.02);
            saw_loss = true;
        }
    }
    EXPECT_TRUE(saw_loss);
}

TEST_F(BcmStatTest, LossFiguresReachTheStreamAndTheReport)
{
    // Every fifth packet missing; 10 comes back as a retransmission, 15 is recovered by its frame.
    int64_t t = 1000;
    for (uint16_t seq = 1; seq <= 40; ++seq, t += 30) {
        if (seq % 5 == 0) continue;
        VelmoBcmStat_OnRecvPacket(bcm, seq, uint16_t(t - 1000), 500, t, 0);
        if (seq == 12) VelmoBcmStat_OnRecvPacket(bcm, 10, uint16_t(t - 1000), 500, t, 1);
        if (seq == 16) Decode(3, true, t, 11, 15);
    }
    const auto bw = Of(VIDEO_FEEDBACK_BANDWIDTH_ESTIMATION);
    ASSERT_EQ(bw.size(), 1u);
    // Reported at packet 36 (one second after packet 1): complete up to 35, with 5, 20, 25, 30, 35
    // lost, 15 recovered, 10 retransmitted.
    EXPECT_EQ(stream.loss_fec, 5 * 100 / 35);
    EXPECT_EQ(stream.loss_arq, 6 * 100 / 35);
    EXPECT_EQ(stream.loss_raw, 7 * 100 / 35);
    // The raw loss of the report: 7 of the 36 numbers 1..36.
    EXPECT_EQ(uint16_t(bw[0].payload[8] << 8 | bw[0].payload[9]), uint16_t(7.0 / 36 * 32768));
}

TEST(LossDetectorTest, GapsAndBursts)
{
    VelmoBcmStatisticsConfig config{nullptr};
    VelmoBcmStatistics *bcm = VelmoBcmStat_Create(&config);
    VelmoBcmLossDetector *d = bcm->loss_detector_;
    for (uint16_t s : {1, 2, 4, 5}) LossDetector_IncomingPacket(d, s, s, false);
    VelmoBcmLossInfo info;
    LossDetector_GetLossInfo(d, &info);
    EXPECT_DOUBLE_EQ(info.lost_rate, 1.0 / 5);
    EXPECT_DOUBLE_EQ(info.lost_rate_after_recovered, 1.0 / 4);
    EXPECT_EQ(info.max_burst, 2);
    EXPECT_EQ(info.most_often_burst, 1);
    EXPECT_EQ(info.most_often_burst_count, 2);
    EXPECT_DOUBLE_EQ(info.burst_rate, 2.0 / 5);
    VelmoBcmStat_Destroy(bcm);
}

TEST(LossDetectorTest, AllGapsEqualReportNoMostFrequentBurst)
{
    VelmoBcmStatisticsConfig config{nullptr};
    VelmoBcmStatistics *bcm = VelmoBcmStat_Create(&config);
    // No loss: every gap is 1 (the first one counted from the number before the first packet).
    for (uint16_t s : {1, 2, 3, 4, 5}) LossDetector_IncomingPacket(bcm->loss_detector_, s, s, false);
    VelmoBcmLossInfo info;
    LossDetector_GetLossInfo(bcm->loss_detector_, &info);
    EXPECT_EQ(info.max_burst, 1);
    EXPECT_EQ(info.most_often_burst, 0);
    EXPECT_EQ(info.most_often_burst_count, 0);
    VelmoBcmStat_Destroy(bcm);
}

TEST(LossDetectorTest, CountsAcrossTheSequenceWrap)
{
    VelmoBcmStatisticsConfig config{nullptr};
    VelmoBcmStatistics *bcm = VelmoBcmStat_Create(&config);
    VelmoBcmLossDetector *d = bcm->loss_detector_;
    for (uint32_t s = 65530; s < 65546; ++s)
        if (s != 65537) LossDetector_IncomingPacket(d, uint16_t(s), uint16_t(s), false);
    VelmoBcmLossInfo info;
    LossDetector_GetLossInfo(d, &info);
    EXPECT_DOUBLE_EQ(info.lost_rate, 1.0 / 16);
    EXPECT_DOUBLE_EQ(info.lost_rate_after_recovered, 1.0 / 15);
    EXPECT_EQ(d->last_report_seq_, 65545);
    // The next computation starts where this one ended; the tree keeps only what it may still visit.
    EXPECT_EQ(d->incoming_packets_.count, 0u);
    VelmoBcmStat_Destroy(bcm);
}

TEST(LossDetectorTest, EmptyAndRepeatedComputationsGiveZero)
{
    VelmoBcmStatisticsConfig config{nullptr};
    VelmoBcmStatistics *bcm = VelmoBcmStat_Create(&config);
    VelmoBcmLossInfo info;
    LossDetector_GetLossInfo(bcm->loss_detector_, &info);
    EXPECT_EQ(info.lost_rate, 0);
    LossDetector_IncomingPacket(bcm->loss_detector_, 7, 7, false);
    LossDetector_GetLossInfo(bcm->loss_detector_, &info);
    LossDetector_GetLossInfo(bcm->loss_detector_, &info);
    EXPECT_EQ(info.lost_rate, 0);
    EXPECT_EQ(info.burst_rate, 0);
    VelmoBcmStat_Destroy(bcm);
}

TEST(LossDetectorTest, SequenceJumpsStayCheap)
{
    VelmoBcmStatisticsConfig config{nullptr};
    VelmoBcmStatistics *bcm = VelmoBcmStat_Create(&config);
    const auto start = std::chrono::steady_clock::now();
    // Each packet claims 32767 numbers more: without a bound one second of them walks millions.
    int64_t t = 1000;
    for (uint32_t i = 0; i < 3000; ++i, t += 1) {
        VelmoBcmStat_OnRecvPacket(bcm, uint16_t(i * 32767u), uint16_t(t), 1000, t, 0);
        VelmoBcmStat_OnDecodeResult(bcm, i, uint16_t(i * 32767u), uint16_t(i * 32767u + 60000u), true, 0, nullptr);
    }
    EXPECT_LT(bcm->loss_detector_->incoming_packets_.count, 5000u);
    // Generous: sanitizer builds are slow; the unbounded walk takes minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    VelmoBcmStat_Destroy(bcm);
}

struct UnwrapCase {
    int64_t state;
    uint16_t value;
    int64_t want;
};
class UnwrapTable : public ::testing::TestWithParam<UnwrapCase> {};
TEST_P(UnwrapTable, Unwraps)
{
    int64_t state = GetParam().state;
    EXPECT_EQ(Uint16Unwrap(&state, GetParam().value), GetParam().want);
    EXPECT_EQ(state, GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(BcmStat, UnwrapTable,
                         ::testing::Values(UnwrapCase{-1, 5, 5}, UnwrapCase{65535, 0, 65536},
                                           UnwrapCase{65536, 65535, 65535}, UnwrapCase{3, 65533, 65533},
                                           UnwrapCase{100, 100 + 0x8000, 100 + 0x8000},
                                           UnwrapCase{0x9000, 0x1000, 0x1000}, UnwrapCase{131071, 2, 131074},
                                           UnwrapCase{131074, 65534, 131070}));

TEST(BcmStatNullTest, NullGeneratorIsRefused)
{
    huro_ts_t now = 0;
    VelmoBcmStat_OnRecvPacket(nullptr, 1, 1, 1, 1, 0);
    VelmoBcmStat_OnDecodeResult(nullptr, 1, 1, 1, true, 0, &now);
    VelmoBcmStat_Reset(nullptr);
    VelmoBcmStat_Destroy(nullptr);
}

}  // namespace

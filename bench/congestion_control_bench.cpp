// What does the send-side congestion control cost per feedback message (estimator intake, rate
// control and the target selection over every receiver), and what does the receiver feedback
// generator cost per second of received video (packets, frame results and their reports)?
#include <benchmark/benchmark.h>

#include <vector>

#include "congestion_controller/back_channel_msg.h"
#include "congestion_controller/send_side_congestion_controller.h"
#include "congestion_controller/velmo_bcm_stat.h"
#include "congestion_controller/velmo_cc_network_controller.h"
#include "huro_mm.h"
#include "rtc_channel.h"

namespace {

constexpr int64_t kFrameMs = 40;

int _no_uplink(void *)
{
    return 0;
}
uint64_t g_pushes;
void _count_push(void *, uint32_t, uint8_t)
{
    ++g_pushes;
}

struct Message {
    uint32_t uid;
    int uri;
    std::vector<uint8_t> bytes;
};

// One receiver's reports for `frames` frames: a good/bad report per frame and a bandwidth report
// every 25 frames, with 1 % of the frames lost and the rate near 1500 kbit/s.
std::vector<Message> _reports(uint32_t uid, uint32_t frames)
{
    std::vector<Message> out;
    for (uint32_t f = 1; f <= frames; ++f) {
        uint8_t results[BC_GOODBAD_MAX_FRAMES + BC_GOODBAD_HISTORY_BITS] = {};
        results[0] = (f % 100) != 0;
        std::vector<uint8_t> gb(BackChannelMsg_GoodBadPnSize(1));
        BackChannelMsg_WriteGoodBadPn(gb.data(), uint32_t(gb.size()), 1, f, results, 20);
        out.push_back({uid, VIDEO_FEEDBACK_GOODBAD_PIC, gb});
        if (f % 25 == 0) {
            BackChannelBandwidthReport r{};
            r.recv_kbps = uint16_t(1450 + f % 100);
            r.loss_rate = 0.01;
            r.arrival_offset = -int32_t(f % 30);
            std::vector<uint8_t> bw(BC_BANDWIDTH_MSG_LEN);
            BackChannelMsg_WriteBandwidth(bw.data(), BC_BANDWIDTH_MSG_LEN, &r);
            out.push_back({uid, VIDEO_FEEDBACK_BANDWIDTH_ESTIMATION, bw});
        }
    }
    return out;
}

// Feedback message in, target (if any) out to the channel: estimator of that receiver, rate control,
// selection over all receivers, handler. Argument: receivers.
void BM_FeedbackMessage(benchmark::State &state)
{
    const uint32_t receivers = uint32_t(state.range(0));
    VelmoCcNetworkController_SetUplinkEnabledHook(_no_uplink);
    const ControlHandlerChannelHooks hooks{nullptr, _count_push, nullptr};
    g_pushes = 0;
    ControlHandler_SetChannelHooks(&hooks);
    rtc_channel_t channel{};
    SendSideCongestionControllerConfig config{};
    config.type = CONGESTION_CONTROLLER_TYPE_VELMO_CC;
    config.context = &channel;
    SendSideCongestionController *cc = SendSideCongestionController_Create(&config);

    // Interleaved per frame: every receiver reports on frame f before anyone reports on f + 1.
    constexpr uint32_t kFrames = 2000;
    std::vector<std::vector<Message>> per(receivers);
    for (uint32_t u = 0; u < receivers; ++u) per[u] = _reports(100 + u, kFrames);
    std::vector<const Message *> order;
    for (size_t i = 0; i < per[0].size(); ++i)
        for (uint32_t u = 0; u < receivers; ++u) order.push_back(&per[u][i]);

    int64_t now = 1000;
    uint32_t frame = 0;
    size_t i = 0;
    for (auto _ : state) {
        if (i == order.size()) i = 0;
        const Message &m = *order[i++];
        if (m.uri == VIDEO_FEEDBACK_GOODBAD_PIC && m.uid == 100) {
            now += kFrameMs;
            SentFrame sf{now - 60, ++frame};
            SendSideCongestionController_OnSentFrame(cc, &sf);
        }
        VelmoFeedback fb{};
        fb.time = now;
        fb.cid = 1;
        fb.uid = m.uid;
        fb.uri = m.uri;
        fb.payload_values = m.bytes.data();
        fb.payload_len = uint32_t(m.bytes.size());
        benchmark::DoNotOptimize(SendSideCongestionController_OnVelmoFeedback(cc, &fb));
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["targets_pushed"] = benchmark::Counter(double(g_pushes));
    SendSideCongestionController_Destroy(cc);
    ControlHandler_SetChannelHooks(nullptr);
    VelmoCcNetworkController_SetUplinkEnabledHook(nullptr);
}
BENCHMARK(BM_FeedbackMessage)->Arg(1)->Arg(8)->Arg(32);

struct Receiver {
    rtc_channel_t channel{};
};
rtc_channel_t *_channel(void *stream)
{
    return &static_cast<Receiver *>(stream)->channel;
}
uint32_t _uid(void *)
{
    return 7;
}
ssize_t _drop(rtc_channel_t *, uint16_t, uint16_t, const huro_type_info_t *, const char *, const void *req, int)
{
    benchmark::DoNotOptimize(req);
    return 1;
}

// One second of a 1.5 Mbit/s stream per iteration: 170 packets of 1100 bytes, 1 % lost, 25 frame
// results with their good/bad reports, and the one bandwidth report with its loss computation.
void BM_GeneratorSecondOfVideo(benchmark::State &state)
{
    Receiver rx;
    const VelmoBcmStreamHooks hooks{_uid, _channel, nullptr};
    VelmoBcmStat_SetStreamHooks(&hooks);
    BackChannelMsg_SetSender(_drop);
    const VelmoBcmStatisticsConfig config{&rx};
    VelmoBcmStatistics *bcm = VelmoBcmStat_Create(&config);

    constexpr int kPackets = 170;
    uint16_t seq = 0;
    uint32_t frame = 0;
    int64_t now = 1000;
    for (auto _ : state) {
        for (int p = 0; p < kPackets; ++p, ++seq) {
            now += 1000 / kPackets;
            if (seq % 100 != 37) VelmoBcmStat_OnRecvPacket(bcm, seq, uint16_t(now - 50), 1100, now, 0);
            if (p % 7 == 6) {
                const huro_ts_t t = huro_ts_t(now);
                VelmoBcmStat_OnDecodeResult(bcm, ++frame, uint16_t(seq - 6), seq, true, 15, &t);
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kPackets);
    VelmoBcmStat_Destroy(bcm);
    BackChannelMsg_SetSender(nullptr);
    VelmoBcmStat_SetStreamHooks(nullptr);
}
BENCHMARK(BM_GeneratorSecondOfVideo);

// The loss computation of one bandwidth report over a second of 170 packets, alone.
void BM_GeneratorLossComputation(benchmark::State &state)
{
    const VelmoBcmStatisticsConfig config{nullptr};
    VelmoBcmStatistics *bcm = VelmoBcmStat_Create(&config);
    uint16_t seq = 0;
    VelmoBcmLossInfo info;
    for (auto _ : state) {
        state.PauseTiming();
        for (int p = 0; p < 170; ++p, ++seq)
            if (seq % 100 != 37) LossDetector_IncomingPacket(bcm->loss_detector_, seq, seq, false);
        state.ResumeTiming();
        LossDetector_GetLossInfo(bcm->loss_detector_, &info);
        benchmark::DoNotOptimize(info);
    }
    VelmoBcmStat_Destroy(bcm);
}
BENCHMARK(BM_GeneratorLossComputation);

}  // namespace

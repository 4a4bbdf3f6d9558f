// What does one receiver feedback message cost the sender's bandwidth estimation, and how much memory
// does one receiver's estimator hold? Per message: the receiving estimator takes the message in and
// runs its rate control, then every estimator is asked for its output (as the network controller's
// target selection does). Receivers alternate good/bad-picture reports (one per frame) and, about once
// a second each, bandwidth reports, on a simulated clock.
#include <benchmark/benchmark.h>

#include <vector>

#include "congestion_controller/back_channel_msg.h"
#include "congestion_controller/velmo_bwe.h"
#include "rtc_channel.h"

namespace {

int32_t _video_kbps(void *)
{
    return 1500;
}

struct Receivers {
    Receivers(int n, VelmoCcVersion ver)
    {
        const VelmoBwEstChannelStats stats{_video_kbps, _video_kbps};
        VelmoBwEst_SetChannelStats(&stats);
        for (int i = 0; i < n; i++) {
            const VelmoBwEstConfig cfg{1, static_cast<uint32_t>(100 + i), &ch, {}, ver};
            est.push_back(VelmoBwEst_Create(&cfg));
        }
        BackChannelBandwidthReport r{};
        r.recv_kbps = 1200;
        r.loss_rate = 0.02;
        r.arrival_offset = -3;
        bandwidth.resize(BC_BANDWIDTH_MSG_LEN);
        BackChannelMsg_WriteBandwidth(bandwidth.data(), bandwidth.size(), &r);
    }
    ~Receivers()
    {
        for (VelmoBwEst *e : est) VelmoBwEst_Destroy(e);
        VelmoBwEst_SetChannelStats(nullptr);
    }
    std::vector<uint8_t> good_bad(uint32_t frame)
    {
        std::vector<uint8_t> results(8, 1);
        std::vector<uint8_t> msg(BackChannelMsg_GoodBadPnSize(1));
        BackChannelMsg_WriteGoodBadPn(msg.data(), msg.size(), 1, frame, results.data(), 20);
        return msg;
    }
    rtc_channel_t ch{};
    std::vector<VelmoBwEst *> est;
    std::vector<uint8_t> bandwidth;
};

void BM_FeedbackMessage(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    Receivers rx(n, static_cast<VelmoCcVersion>(state.range(1)));
    int64_t now = 1000;
    uint32_t frame = 0;
    uint64_t changed = 0;
    // 30 frames a second; each receiver reports every frame and its bandwidth every 30th.
    std::vector<uint8_t> gb = rx.good_bad(0);
    int next = 0;
    for (auto _ : state) {
        if (next == 0) {
            frame++;
            now += 33;
            for (VelmoBwEst *e : rx.est) VelmoBwEst_SetSentFrameInfo(e, frame, now - 80);
        }
        VelmoBwEst *e = rx.est[next];
        const bool bw = (frame + next) % 30 == 0;
        if (!bw) {  // the report's start frame, big-endian after the count
            gb[6] = static_cast<uint8_t>(frame >> 24);
            gb[7] = static_cast<uint8_t>(frame >> 16);
            gb[8] = static_cast<uint8_t>(frame >> 8);
            gb[9] = static_cast<uint8_t>(frame);
        }
        const std::vector<uint8_t> &msg = bw ? rx.bandwidth : gb;
        VelmoFeedback fb{now, 1, e->uid, bw ? 5 : 4, msg.data(), static_cast<uint32_t>(msg.size()), n > 1};
        VelmoBwEst_SetFeedbackMsg(e, &fb);
        VelmoBwEst_Process(e, now);
        for (VelmoBwEst *o : rx.est) {
            int32_t target;
            uint8_t loss, fec;
            int64_t rtt, jitter;
            changed += VelmoBwEst_GetNetworkParameters(o, &target, &loss, &rtt, &jitter, &fec);
        }
        next = (next + 1) % n;
    }
    benchmark::DoNotOptimize(changed);
    // Where the first receiver's estimate ended, to show the messages drove real updates.
    state.counters["target_kbps"] = rx.est[0]->target_bitrate_;
    state.counters["rtt_ms"] = rx.est[0]->bc->avg_round_trip_delay;
    state.SetItemsProcessed(state.iterations());
    state.counters["ns/message"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FeedbackMessage)->ArgsProduct({{1, 8, 32}, {VelmoCcVer_1, VelmoCcVer_2}})->ArgNames({"receivers", "cc"});

// Creation and destruction of one receiver's estimator; the counter gives the bytes it holds.
void BM_EstimatorMemory(benchmark::State &state)
{
    rtc_channel_t ch{};
    const VelmoBwEstConfig cfg{1, 7, &ch, {}, VelmoCcVer_2};
    for (auto _ : state) {
        VelmoBwEst *e = VelmoBwEst_Create(&cfg);
        benchmark::DoNotOptimize(e);
        VelmoBwEst_Destroy(e);
    }
    state.counters["bytes/estimator"] = static_cast<double>(VelmoBwEst_MemoryBytes());
    state.counters["bytes/back_channel"] = static_cast<double>(sizeof(BackChannel));
}
BENCHMARK(BM_EstimatorMemory);

}  // namespace

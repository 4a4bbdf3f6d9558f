// What does pacing cost per video packet, and what does the receive analyzer cost per packet and
// per analysis? The pacer runs on a simulated clock: 1000 packets/s of 1200 bytes arrive as 20-packet
// frames every 20 ms tick and leave within the tick's budget, as on a joined channel.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "net_rcv_analyzer.h"
#include "paced_sender.h"

namespace {

constexpr uint16_t kPktsPerTick = 20;  // 1000 packets/s in 20 ms slots
constexpr uint16_t kPktSize = 1200;
constexpr uint32_t kTargetBps = 4000000;  // paces 25000 bytes per slot: enough for 20 x 1200

void _sink(void *ctx, uint8_t, PVideoData4 *pkt, uint8_t, uint8_t, const huro_ts_t *)
{
    *static_cast<uint64_t *>(ctx) += pkt->payload.count;
}

struct Packets {
    explicit Packets(uint16_t n) : bytes(n), owned(n)
    {
        std::vector<uint8_t> payload(kPktSize, 0x5a);
        for (auto &b : bytes) {
            huro_dynamic_array_init(&b);
            huro_dynamic_bytes_add_data(&b, payload.data(), payload.size());
        }
    }
    ~Packets()
    {
        for (auto &b : bytes) huro_fini_typed_obj(&huro_dynamic_bytes_type, &b);
    }
    // Fresh owned payloads, as the packetiser hands them over for each frame.
    quon_bytes_t *fresh()
    {
        for (size_t i = 0; i < owned.size(); ++i) {
            huro_dynamic_array_init(&owned[i]);
            huro_dynamic_bytes_add_data(&owned[i], bytes[i].values, bytes[i].count);
        }
        return owned.data();
    }
    std::vector<quon_bytes_t> bytes;
    std::vector<quon_bytes_t> owned;
};

// One iteration: one frame inserted and one tick sent. should_copy 0 (the channel's way) includes
// making the payloads the packetiser would have made; should_copy 1 copies inside the pacer.
void BM_PacerInsertSend(benchmark::State &state)
{
    const int should_copy = static_cast<int>(state.range(0));
    auto sender = std::make_unique<video_paced_sender_t>();
    uint64_t sent_bytes = 0;
    huro_ts_t now = 1000;
    video_paced_sender_init(sender.get(), _sink, &sent_bytes, kTargetBps, &now);
    Packets frame(kPktsPerTick);
    uint32_t n_frames = 0;
    for (auto _ : state) {
        quon_bytes_t *pkts = should_copy ? frame.bytes.data() : frame.fresh();
        video_paced_sender_insert(sender.get(), pkts, kPktsPerTick, n_frames++ % 50 == 0, 0, 2, nullptr, should_copy,
                                  &now, &now, nullptr);
        uint8_t timeout = 0;
        video_paced_sender_send(sender.get(), &now, &timeout);
        now += VIDEO_PACED_SENDER_SLOT_MS;
    }
    if (sender->n_pkts_remain > kPktsPerTick) state.SkipWithError("the pacer fell behind");
    video_paced_sender_fini(sender.get());
    benchmark::DoNotOptimize(sent_bytes);
    state.SetItemsProcessed(state.iterations() * kPktsPerTick);
    state.counters["ns/packet"] = benchmark::Counter(static_cast<double>(state.iterations()) * kPktsPerTick,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PacerInsertSend)->Arg(0)->Arg(1)->ArgName("should_copy");

// Per-packet update with 2 % loss and one reordering every 50 packets, analysed every 2 s of packets.
void BM_AnalyzerUpdate(benchmark::State &state)
{
    net_rcv_analyzer_t *a = net_rcv_analyzer_new();
    uint16_t seq = 0, ts = 0;
    uint32_t n = 0;
    for (auto _ : state) {
        ++n;
        seq = static_cast<uint16_t>(seq + (n % 50 == 0 ? 2 : 1));
        ts = static_cast<uint16_t>(ts + 20);
        benchmark::DoNotOptimize(net_rcv_analyzer_update(a, seq, ts, static_cast<uint16_t>(ts + 30 + n % 7), 1));
        if (n % 2000 == 0) benchmark::DoNotOptimize(net_rcv_analyzer_analyze(a, 400));
    }
    net_rcv_analyzer_del(&a);
    state.counters["ns/packet"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AnalyzerUpdate);

// One analysis of a full 16384-slot window with varied transit changes (the top list holds 1639).
void BM_AnalyzerAnalyzeFullRing(benchmark::State &state)
{
    net_rcv_analyzer_t *a = net_rcv_analyzer_new();
    for (auto _ : state) {
        state.PauseTiming();
        for (uint32_t i = 0; i < NET_RCV_ANALYZER_CAPACITY_MAX; ++i)
            net_rcv_analyzer_update(a, static_cast<uint16_t>(i), static_cast<uint16_t>(i * 20),
                                    static_cast<uint16_t>(i * 20 + (i * 7919) % 1000), 1);
        state.ResumeTiming();
        benchmark::DoNotOptimize(net_rcv_analyzer_analyze(a, 400));
    }
    net_rcv_analyzer_del(&a);
}
BENCHMARK(BM_AnalyzerAnalyzeFullRing)->Unit(benchmark::kMicrosecond);

}  // namespace

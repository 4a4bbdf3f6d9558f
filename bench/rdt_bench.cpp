// Reliable data over the in-process link emulator (virtual time, no sockets), with the engine settings of the
// session's command and data streams.
//   BM_RdtTransfer/<stream>/<rtt ms>/<loss %>: what goodput and message latency (p50, p99, virtual ms, from the send
//     call to the receiver's 20 ms delivery) do 256-byte commands (one every 40 ms) and 128 KiB data messages (two
//     outstanding at a time, which keeps the 128-segment window full) get; how many bytes go on the wire per byte delivered (retransmission
//     overhead); how much CPU a delivered MB costs.
//   BM_RdtSessionMemory: how much memory one session holds, idle and at its peak during a bulk transfer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "../tests/rtc/rdt/kcp_pair.h"
#include "rdt/rdt_session.h"

namespace {

using rdt_test::KcpPair;

struct Workload {
    uint32_t messages;
    uint32_t size;
    uint32_t per_step;    /* messages offered per offer */
    uint32_t outstanding; /* offered but not yet delivered, at most */
};

void BM_RdtTransfer(benchmark::State &state)
{
    const bool data = state.range(0) == RDT_STREAM_DATA;
    const auto rtt = static_cast<uint32_t>(state.range(1));
    const double loss = static_cast<double>(state.range(2)) / 100.0;
    const Workload work = data ? Workload{48, 131072, 2, 2} : Workload{1000, 256, 1, 1000};
    const auto &settings = data ? rdt_test::kDataStream : rdt_test::kCmdStream;
    const uint32_t step = RDT_TIMER_INTERVAL_MS;
    /* commands: 100 a second at most, i.e. one per 20 ms step at 50 a second */
    const uint32_t gap = data ? 1 : 2;

    std::vector<double> latencies;
    double virtual_ms = 0, wire_bytes = 0, delivered_bytes = 0, cpu_ms = 0;
    std::vector<char> msg(work.size, 'm'), in(RDT_RECV_BUFFER_SIZE);
    uint64_t seed = 1;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        KcpPair pair({loss, rtt / 2, 0, 0.0}, seed++, settings);
        std::vector<uint32_t> sent_at;
        uint32_t received = 0;
        const uint32_t t0 = pair.now();
        for (uint32_t n = 0; received < work.messages; n++) {
            if (sent_at.size() < work.messages && n % gap == 0) {
                uint32_t offered = 0;
                while (sent_at.size() < work.messages && offered < work.per_step &&
                       sent_at.size() - received < work.outstanding &&
                       ikcp_send(pair.kcp(0), msg.data(), static_cast<int>(msg.size())) == 0) {
                    sent_at.push_back(pair.now());
                    offered++;
                }
            }
            pair.step(step);
            int got;
            while ((got = ikcp_recv(pair.kcp(1), in.data(), static_cast<int>(in.size()))) >= 0) {
                latencies.push_back(pair.now() - sent_at[received]);
                delivered_bytes += got;
                received++;
            }
        }
        virtual_ms += pair.now() - t0;
        wire_bytes += static_cast<double>(pair.link().counters(0).bytes + pair.link().counters(1).bytes);
        cpu_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    }
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) { return latencies[static_cast<size_t>(p * static_cast<double>(latencies.size() - 1))]; };
    state.counters["goodput_kbps"] = delivered_bytes * 8 / virtual_ms;
    state.counters["lat_p50_ms"] = pct(0.50);
    state.counters["lat_p99_ms"] = pct(0.99);
    state.counters["wire_per_byte"] = wire_bytes / delivered_bytes;
    state.counters["cpu_ms_per_MB"] = cpu_ms / (delivered_bytes / 1048576.0);
}

void _transfer_args(benchmark::internal::Benchmark *b)
{
    for (int stream : {RDT_STREAM_CMD, RDT_STREAM_DATA})
        for (int rtt : {50, 200})
            for (int loss : {0, 2, 10, 20, 30}) b->Args({stream, rtt, loss});
}
BENCHMARK(BM_RdtTransfer)->Apply(_transfer_args)->ArgNames({"stream", "rtt", "loss"})->Unit(benchmark::kMillisecond)->Iterations(1);

/* Engine allocations are counted through the engine's allocator hook. */
size_t g_live = 0, g_peak = 0;

void *_counting_malloc(size_t n)
{
    auto *p = static_cast<size_t *>(malloc(n + sizeof(size_t)));
    *p = n;
    g_live += n;
    g_peak = std::max(g_peak, g_live);
    return p + 1;
}

void _counting_free(void *ptr)
{
    if (ptr == nullptr) return;
    auto *p = static_cast<size_t *>(ptr) - 1;
    g_live -= *p;
    free(p);
}

void BM_RdtSessionMemory(benchmark::State &state)
{
    double idle = 0, engines = 0, peak = 0;
    for (auto _ : state) {
        ikcp_allocator(_counting_malloc, _counting_free);
        g_live = g_peak = 0;
        {
            KcpPair pair({0.02, 25, 0, 0.0}, 3, rdt_test::kDataStream);
            engines = static_cast<double>(g_live) / 2;
            std::vector<char> msg(131072, 'm'), in(RDT_RECV_BUFFER_SIZE);
            uint32_t received = 0, sent = 0;
            while (received < 64) {
                while (sent < 64 && ikcp_send(pair.kcp(0), msg.data(), static_cast<int>(msg.size())) == 0) sent++;
                pair.step(RDT_TIMER_INTERVAL_MS);
                while (ikcp_recv(pair.kcp(1), in.data(), static_cast<int>(in.size())) >= 0) received++;
            }
        }
        peak = static_cast<double>(g_peak);
        ikcp_allocator(nullptr, nullptr);
        idle = static_cast<double>(sizeof(rdt_session_t));
    }
    state.counters["session_bytes"] = idle;
    state.counters["engine_bytes_idle"] = engines;
    state.counters["sender_plus_receiver_engines_peak_bytes"] = peak;
}
BENCHMARK(BM_RdtSessionMemory)->Iterations(1);

}  // namespace

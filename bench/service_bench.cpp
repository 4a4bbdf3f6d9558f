// How long does the service take to start, how long does a call that waits for the service thread take
// (p50/p99), how many queued calls per second go through, and how long does an event take from the service
// thread to the application's callback (p50/p99)?
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "huro_mpq.h"
#include "rtc_callback_queue.h"
#include "rtc_service.h"
#include "velmo_rtc_api.h"

namespace {

using clock_type = std::chrono::steady_clock;

const velmo_rtc_event_handler_t kNoCallbacks{};

rtc_service_option_t quiet_options()
{
    rtc_service_option_t opt{};
    opt.log_cfg.log_disable = true;
    return opt;
}

void set_percentiles(benchmark::State &state, std::vector<double> &us)
{
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_InitToReady(benchmark::State &state)
{
    rtc_service_option_t opt = quiet_options();
    for (auto _ : state) {
        if (velmo_rtc_init("bench", &kNoCallbacks, &opt) != 0) state.SkipWithError("init failed");
        state.PauseTiming();
        velmo_rtc_fini();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_InitToReady)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

void BM_GetConnectionInfoRoundTrip(benchmark::State &state)
{
    rtc_service_option_t opt = quiet_options();
    velmo_rtc_init("bench", &kNoCallbacks, &opt);
    connection_id_t id = 0;
    velmo_rtc_create_connection(&id);
    std::vector<double> us;
    us.reserve(1 << 20);
    connection_info_t info;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        benchmark::DoNotOptimize(velmo_rtc_get_connection_info(id, &info));
        us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
    }
    set_percentiles(state, us);
    velmo_rtc_fini();
}
BENCHMARK(BM_GetConnectionInfoRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_QueuedCalls(benchmark::State &state)
{
    rtc_service_option_t opt = quiet_options();
    velmo_rtc_init("bench", &kNoCallbacks, &opt);
    connection_id_t id = 0;
    velmo_rtc_create_connection(&id);
    connection_info_t info;
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) velmo_rtc_mute_local_audio(id, (i & 1) != 0);
        // Counted once the service thread has run them all.
        velmo_rtc_get_connection_info(id, &info);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    velmo_rtc_fini();
}
BENCHMARK(BM_QueuedCalls)->Unit(benchmark::kMillisecond)->UseRealTime();

// Callback delivery: the service thread stamps each event, the callback measures its age.
constexpr int kEvents = 20000;
std::vector<clock_type::time_point> g_sent(kEvents + 1);
std::vector<double> g_latency_us;
std::atomic<int> g_received;

void _produce(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    rtc_service_t *service = service_current();
    rtc_channel_t *ch = service_find_channel_by_conn_id(service, (connection_id_t)argv[0]);
    const int n = (int)argv[1];
    for (int uid = 1; uid <= n; ++uid) {
        g_sent[uid] = clock_type::now();
        service_on_user_joined(service, ch, (uint32_t)uid, 0);
        // Paced, so the figure is delivery latency rather than queueing behind a burst.
        if (uid % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void BM_CallbackDelivery(benchmark::State &state)
{
    velmo_rtc_event_handler_t h{};
    h.on_user_joined = [](connection_id_t, uint32_t uid, int) {
        g_latency_us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - g_sent[uid]).count());
        g_received++;
    };
    rtc_service_option_t opt = quiet_options();
    velmo_rtc_init("bench", &h, &opt);
    connection_id_t id = 0;
    velmo_rtc_create_connection(&id);
    g_latency_us.clear();
    g_latency_us.reserve((size_t)kEvents * 64);
    for (auto _ : state) {
        g_received = 0;
        huro_mpq_call(service_queue(), HURO_HANDLE_NONE, "bench_produce", _produce, 2, (uintptr_t)id,
                      (uintptr_t)kEvents);
        while (g_received.load() < kEvents) std::this_thread::yield();
    }
    velmo_rtc_fini();
    state.SetItemsProcessed(state.iterations() * kEvents);
    set_percentiles(state, g_latency_us);
}
BENCHMARK(BM_CallbackDelivery)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

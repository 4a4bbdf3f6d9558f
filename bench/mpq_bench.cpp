// How fast is the execution core?
//  - How long does a synchronous cross-thread call take (round trip), onto an idle and onto a busy queue?
//  - How many asynchronous calls per second does one queue absorb from 1 and from 4 producers, and how
//    many wake-pipe writes does that cost per call?
//  - How late does a 20 ms periodic timer fire, on an idle process and beside a saturated queue?
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "huro_mpq.h"
#include "huro_mpq_internal.h"
#include "huro_mpq_timer.h"
#include "huro_time.h"

namespace {

void noop(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *) {}

double percentile(std::vector<double> &v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, (size_t)(p * (double)(v.size() - 1) + 0.5));
    return v[i];
}

// Keeps a queue's loop busy: a function of about 2 us that queues itself again.
std::atomic<bool> g_busy_on{false};
void busy_step(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *)
{
    huro_ts_t until = huro_tick_ns() + 2000;
    while (huro_tick_ns() < until) {
    }
    if (g_busy_on.load(std::memory_order_relaxed))
        huro_mpq_queue(huro_mpq_this(), -1, -1, "busy_step", busy_step, 0);
}

void call_round_trip(benchmark::State &state, bool busy)
{
    huro_mpq_t q = huro_mpq_create(0, 10000, "bench-call", nullptr, nullptr, nullptr);
    if (busy) {
        g_busy_on = true;
        huro_mpq_queue(q, -1, -1, "busy_step", busy_step, 0);
    }
    std::vector<double> us;
    us.reserve(200000);
    for (auto _ : state) {
        huro_ts_t t0 = huro_tick_ns();
        huro_mpq_call(q, -1, "noop", noop, 0);
        us.push_back((double)(huro_tick_ns() - t0) / 1000.0);
    }
    g_busy_on = false;
    huro_mpq_destroy_wait(q);
    state.counters["p50_us"] = percentile(us, 0.50);
    state.counters["p99_us"] = percentile(us, 0.99);
}

void BM_CallRoundTripIdle(benchmark::State &state) { call_round_trip(state, false); }
void BM_CallRoundTripBusy(benchmark::State &state) { call_round_trip(state, true); }
BENCHMARK(BM_CallRoundTripIdle)->Iterations(100000)->UseRealTime();
BENCHMARK(BM_CallRoundTripBusy)->Iterations(100000)->UseRealTime();

std::atomic<uint64_t> g_executed{0};
void count_one(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *)
{
    g_executed.fetch_add(1, std::memory_order_relaxed);
}

// Producers post as fast as they can into a queue limited to 10000 calls (producers wait when full).
void BM_AsyncPostThroughput(benchmark::State &state)
{
    const int producers = (int)state.range(0);
    const uint64_t per_producer = 200000;
    huro_mpq_t q = huro_mpq_create(0, 10000, "bench-post", nullptr, nullptr, nullptr);
    uint64_t writes = 0, posted = 0;
    for (auto _ : state) {
        g_executed = 0;
        uint64_t w0 = __mpq_kick_write_count();
        std::vector<std::thread> ts;
        for (int p = 0; p < producers; ++p)
            ts.emplace_back([q, per_producer] {
                for (uint64_t i = 0; i < per_producer; ++i) huro_mpq_queue(q, -1, -1, "count_one", count_one, 1, i);
            });
        for (auto &t : ts) t.join();
        huro_mpq_call(q, -1, "noop", noop, 0);
        writes += __mpq_kick_write_count() - w0;
        posted += per_producer * (uint64_t)producers;
    }
    huro_mpq_destroy_wait(q);
    state.SetItemsProcessed((int64_t)posted);
    state.counters["wake_writes_per_call"] = (double)writes / (double)posted;
}
BENCHMARK(BM_AsyncPostThroughput)->Arg(1)->Arg(4)->Iterations(5)->UseRealTime();

// Lateness of a 20 ms periodic timer against its ideal schedule (start + n * 20 ms).
struct lateness_probe {
    huro_ts_t start_us;
    int n;
    std::vector<double> late_us;
};
lateness_probe g_probe;

void on_tick(huro_timer_t, const huro_ts_t *, uintptr_t, uintptr_t *)
{
    huro_ts_t now = huro_tick_us();
    ++g_probe.n;
    huro_ts_t due = g_probe.start_us + (huro_ts_t)g_probe.n * 20000u;
    g_probe.late_us.push_back((double)((int64_t)now - (int64_t)due));
}

void set_timer_now(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *)
{
    // Start on a millisecond boundary, as the timer counts in whole milliseconds.
    huro_ts_t ms = huro_tick_now();
    g_probe.start_us = ms * 1000u;
    huro_mpq_set_timer(20, on_tick, nullptr, 0);
}

std::atomic<bool> g_flood_on{false};

void timer_lateness(benchmark::State &state, bool beside_busy)
{
    const int seconds = 10;
    for (auto _ : state) {
        g_probe = {};
        g_probe.late_us.reserve(seconds * 60);
        huro_mpq_t busy_q = -1;
        std::vector<std::thread> flood;
        if (beside_busy) {
            busy_q = huro_mpq_create(0, 10000, "bench-busy", nullptr, nullptr, nullptr);
            g_flood_on = true;
            for (int p = 0; p < 2; ++p)
                flood.emplace_back([busy_q] {
                    while (g_flood_on.load(std::memory_order_relaxed))
                        huro_mpq_queue(busy_q, -1, -1, "count_one", count_one, 0);
                });
        }
        huro_mpq_t q = huro_mpq_create(3, 10000, "bench-timer", nullptr, nullptr, nullptr);
        huro_mpq_call(q, -1, "set_timer_now", set_timer_now, 0);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        huro_mpq_destroy_wait(q);
        g_flood_on = false;
        for (auto &t : flood) t.join();
        if (!huro_handle_is_none(busy_q)) huro_mpq_destroy_wait(busy_q);
    }
    std::vector<double> late = g_probe.late_us;
    state.counters["fired"] = (double)late.size();
    state.counters["late_p50_us"] = percentile(late, 0.50);
    state.counters["late_p99_us"] = percentile(late, 0.99);
    state.counters["late_max_us"] = late.empty() ? 0 : *std::max_element(late.begin(), late.end());
}

void BM_Timer20msLatenessIdle(benchmark::State &state) { timer_lateness(state, false); }
void BM_Timer20msLatenessBesideBusyQueue(benchmark::State &state) { timer_lateness(state, true); }
BENCHMARK(BM_Timer20msLatenessIdle)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Timer20msLatenessBesideBusyQueue)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

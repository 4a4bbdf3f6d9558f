// How long does one 500 ms service tick take on the service thread, with 0, 4 and 16 connections waiting to
// join (the work a tick does per channel), the network up and no server answering? One iteration is 1000
// ticks; ns_per_tick is the answer.
#include <benchmark/benchmark.h>

#include <chrono>

#include "huro_mpq.h"
#include "huro_time.h"
#include "rtc_channel.h"
#include "rtc_service.h"
#include "rtc_service_timer.h"
#include "velmo_rtc_api.h"

namespace {

using clock_type = std::chrono::steady_clock;

const velmo_rtc_event_handler_t kNoCallbacks{};
constexpr int kTicksPerRound = 1000;

// argv: service, ticks, where to store the nanoseconds they took.
void _run_ticks(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    auto *service = reinterpret_cast<rtc_service_t *>(argv[0]);
    const auto n = (int)argv[1];
    auto *ns = reinterpret_cast<int64_t *>(argv[2]);
    uintptr_t tick_argv[] = {(uintptr_t)service};
    const auto t0 = clock_type::now();
    for (int i = 0; i < n; ++i) {
        const huro_ts_t now = huro_tick_now();
        __service_on_timer(HURO_HANDLE_NONE, &now, 1, tick_argv);
    }
    *ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - t0).count();
}

// Makes the network count as up whatever the host's routes, and puts every channel on the pending list.
void _prepare(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    auto *service = reinterpret_cast<rtc_service_t *>(argv[0]);
    service->net_monitored = false;
    service->net_available = true;
    struct list_head *pos;
    list_for_each(pos, &service->channels.head)
    {
        rtc_channel_t *ch = list_entry(pos, rtc_channel_t, node);
        ch->state = cst_call;
        service_add_pending_channel(ch);
    }
}

void BM_ServiceTick(benchmark::State &state)
{
    rtc_service_option_t opt{};
    opt.log_cfg.log_disable = true;
    if (velmo_rtc_init("bench", &kNoCallbacks, &opt) != 0) {
        state.SkipWithError("init failed");
        return;
    }
    for (int i = 0; i < state.range(0); ++i) {
        connection_id_t id = 0;
        velmo_rtc_create_connection(&id);
    }
    const huro_mpq_t q = service_queue();
    rtc_service_t *service = service_current();
    huro_mpq_call(q, HURO_HANDLE_NONE, "prepare", _prepare, 1, (uintptr_t)service);
    int64_t total_ns = 0;
    for (auto _ : state) {
        int64_t ns = 0;
        huro_mpq_call(q, HURO_HANDLE_NONE, "ticks", _run_ticks, 3, (uintptr_t)service, (uintptr_t)kTicksPerRound,
                      (uintptr_t)&ns);
        state.SetIterationTime((double)ns / 1e9);
        total_ns += ns;
    }
    const double ticks = (double)state.iterations() * kTicksPerRound;
    state.counters["ns_per_tick"] = ticks > 0 ? (double)total_ns / ticks : 0;
    velmo_rtc_fini();
}
BENCHMARK(BM_ServiceTick)->Arg(0)->Arg(4)->Arg(16)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

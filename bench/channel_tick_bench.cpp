// What does the joined 20 ms channel tick cost with idle remote users (their per-user entries), and what
// does the drem dispatch cost per datagram before its handler?
#include <benchmark/benchmark.h>

#include <netinet/in.h>

#include <vector>

#include "huro_psb.h"
#include "rtc_channel.h"
#include "rtc_channel_drem.h"
#include "rtc_channel_timer.h"
#include "rtc_service_cfg.h"

namespace {

void _init(rtc_list_t *l)
{
    INIT_LIST_HEAD(&l->head);
    l->count = 0;
}

struct bench_service {
    rtc_service_t s{};
    bench_service()
    {
        service_cfg_init();
        s.cfg = service_cfg_current();
        s.cb_q = HURO_HANDLE_NONE;
        s.timer = HURO_HANDLE_NONE;
        for (rtc_list_t *l : {&s.channels, &s.free_channels, &s.channels_need_to_join}) _init(l);
    }
    ~bench_service()
    {
        while (!list_empty(&s.channels.head)) {
            rtc_channel_t *ch = list_first_entry(&s.channels.head, rtc_channel_t, node);
            list_del(&ch->node);
            s.channels.count--;
            service_delete_channel(&s, ch);
        }
        service_free_recycled_channels(&s);
        service_cfg_fini();
    }
};

void idle_user(huro_timer_t, const huro_ts_t *, uintptr_t, uintptr_t *argv)
{
    benchmark::DoNotOptimize(argv[1]);
}

// A joined channel whose periodic work is not due: the tick then costs the timer list, the comparisons and
// the paced sender's empty step.
void BM_JoinedTickIdleUsers(benchmark::State &state)
{
    bench_service svc;
    rtc_channel_t *ch = service_create_channel(&svc.s);
    const huro_ts_t t0 = 1000000;
    video_paced_sender_init(&ch->video_paced_sender, nullptr, ch, 1024000, &t0);
    channel_set_state(ch, cst_joined);
    ch->timer_interval = 20;
    for (huro_ts_t *due : {&ch->next_ping_should_at, &ch->next_broadcast_self_state_at, &ch->next_statistic_update_at,
                           &ch->next_kovra_mirta_at, &ch->next_kovra_counter_at_per_6s,
                           &ch->next_kovra_counter_at_per_2s, &ch->should_report_next_billing_at})
        *due = UINT64_MAX;
    for (int64_t i = 0; i < state.range(0); ++i)
        channel_timer_mgr_register(ch, CHANNEL_TIMER_TICK_MS, idle_user, true, 2, (uintptr_t)ch, (uintptr_t)i);
    uintptr_t argv[1] = {(uintptr_t)ch};
    huro_ts_t now = t0;
    for (auto _ : state) {
        now += 20;
        __channel_on_timer(HURO_HANDLE_NONE, &now, 1, argv);
    }
    state.SetLabel(std::to_string(state.range(0)) + " users");
}
BENCHMARK(BM_JoinedTickIdleUsers)->Arg(0)->Arg(1)->Arg(8)->Arg(32);

void BM_DremDispatchEmptySlot(benchmark::State &state)
{
    bench_service svc;
    rtc_channel_t *ch = service_create_channel(&svc.s);
    const uint32_t ip = htonl(INADDR_LOOPBACK);
    channel_find_or_add_drem_server(ch, reinterpret_cast<const uint8_t *>(&ip), 4, htons(9000), nullptr,
                                    DREM_SERVER_ZELK);
    channel_try_next_drem(ch);
    ch->cid = 77;
    const huro_sk_addr_t from = ch->used_drem->sk_addr;
    // URI 158 with the channel id where the renewal answer carries it; the handler slot is what a real
    // session fills, so this measures the checks and the handler's refusal of a short body.
    std::vector<uint8_t> f = {14, 0, 1, 0, 158, 0, 0, 0, 0, 0, 77, 0, 0, 0};
    huro_psb_t *psb = huro_alloc_user_psb(nullptr, 0);
    const huro_ts_t now = 1000;
    for (auto _ : state) {
        huro_psb_attach_buf(psb, f.data(), f.size());
        huro_psb_put(psb, f.size());
        channel_handle_quon_packet(ch, &from, psb, &now);
    }
    huro_free_psb_list(psb);
}
BENCHMARK(BM_DremDispatchEmptySlot);

}  // namespace

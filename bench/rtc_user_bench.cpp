// Remote users: what the per-user 20 ms entries cost with idle peers, how much memory a peer takes once
// online, and what receiving and dispatching one broadcast costs.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstring>
#include <vector>

#include "huro_psb.h"
#include "huro_time.h"
#include "quon/drem_client.h"
#include "rtc_channel.h"
#include "rtc_channel_timer.h"
#include "rtc_service_cfg.h"
#include "rtc_user.h"
#include "video_stream.h"

#include "support/bench_service.h"

namespace {

using bench_service = bench::joined_channel;

void _touch_all(rtc_channel_t *ch, huro_ts_t now)
{
    struct list_head *pos;
    list_for_each(pos, &ch->rtc_users.head) list_entry(pos, rtc_user_t, node)->last_active_at = now;
}

// One 20 ms tick of the channel's timer list with N idle online peers (no media queued): the presence
// check of each peer. Peers are kept fresh every 100 ticks so that none goes offline.
void BM_UserTimerEntriesPerTick(benchmark::State &state)
{
    bench_service svc;
    const auto n = static_cast<uint32_t>(state.range(0));
    for (uint32_t i = 0; i < n; ++i) channel_get_rtc_user(svc.ch, 100 + i);
    huro_ts_t now = huro_tick_now();
    _touch_all(svc.ch, now);
    uint32_t k = 0;
    for (auto _ : state) {
        now += 20;
        channel_timer_mgr_check(svc.ch, &now);
        if (++k % 100 == 0) _touch_all(svc.ch, now);
    }
    state.counters["users"] = n;
    state.counters["online_after"] = svc.ch->rtc_users.count;
}
BENCHMARK(BM_UserTimerEntriesPerTick)->Arg(1)->Arg(8)->Arg(32);

// Heap bytes per online peer: the record and what coming online allocates (receive analyzer, decoder when a
// codec is configured, jitter buffer when enabled).
void BM_MemoryPerRemoteUser(benchmark::State &state)
{
    constexpr uint32_t kUsers = 64;
    double per_user = 0;
    for (auto _ : state) {
        bench_service svc;
        const size_t before = mallinfo2().uordblks;
        for (uint32_t i = 0; i < kUsers; ++i) channel_get_rtc_user(svc.ch, 100 + i);
        const size_t after = mallinfo2().uordblks;
        per_user = static_cast<double>(after - before) / kUsers;
    }
    state.counters["bytes_per_user"] = per_user;
    state.counters["record_bytes"] = sizeof(rtc_user_t);
}
BENCHMARK(BM_MemoryPerRemoteUser)->Iterations(3);

// One inner frame through the broadcast dispatch for a known peer: a mute and an unmute alternately (each
// changes the peer's state), callbacks not installed.
void BM_BroadcastDispatchMuteToggle(benchmark::State &state)
{
    bench_service svc;
    channel_get_rtc_user(svc.ch, 100);
    const uint8_t mute[] = {6, 0, 1, 0, 0, 0};
    const uint8_t unmute[] = {6, 0, 6, 0, 0, 0};
    const huro_ts_t now = huro_tick_now();
    bool flip = false;
    for (auto _ : state) {
        const uint8_t *f = flip ? unmute : mute;
        flip = !flip;
        __handle_broadcast_packet(svc.ch, 100, f, sizeof mute, now, 0);
    }
}
BENCHMARK(BM_BroadcastDispatchMuteToggle);

// A whole PBroadcastPacket3 body with a peer state: decoding the outer record and the inner one and
// applying the (unchanged) state.
void BM_BroadcastReceivePeerState(benchmark::State &state)
{
    bench_service svc;
    channel_get_rtc_user(svc.ch, 100);
    const uint8_t body[] = {0x44, 0x33, 0x22, 0x11, 100, 0, 0, 0, 3, 0, 0xe8, 3, 12, 0,
                            12,   0,    0,    0,    2,   0, 0x10, 1, 0, 0, 1, 0};
    huro_ts_t now = huro_tick_now();
    uint8_t buf[sizeof body];
    for (auto _ : state) {
        memcpy(buf, body, sizeof body);
        huro_psb_t *psb = huro_alloc_user_psb(buf, sizeof buf);
        huro_psb_put(psb, sizeof buf);
        // Without a selected drem server the handler stops after decoding; call the dispatch directly too.
        handle_PBroadcastPacket3_packet(svc.ch, nullptr, 1, psb, &now);
        __handle_broadcast_packet(svc.ch, 100, body + 14, 12, now, 1);
        huro_free_psb_list(psb);
    }
}
BENCHMARK(BM_BroadcastReceivePeerState);

}  // namespace

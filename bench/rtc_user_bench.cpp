// Remote users: what the per-user 20 ms entries cost with idle peers, how much memory a peer takes by what
// it sends, and what receiving and dispatching one broadcast costs.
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
#include "rtc_user_audio.h"
#include "rtc_video_rx.h"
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

// What a peer sends: range(0) 0 a peer state only, 1 also one Opus audio frame (48 kHz stereo decoder), 2 also
// one video key frame of one packet.
enum peer_kind { kStateOnly = 0, kAudio = 1, kAudioVideo = 2 };

void _peer_sends(rtc_channel_t *ch, uint32_t uid, int kind, huro_ts_t now)
{
    const uint8_t state[] = {12, 0, 0, 0, 2, 0, 0x10, 1, 0, 0, 1, 0};
    __handle_broadcast_packet(ch, uid, state, sizeof state, now, 1);
    if (kind >= kAudio) {
        // The 3-byte frame header, then a TOC-only Opus packet (20 ms, decoded as silence).
        const uint8_t payload[] = {0, 0x27, 0x10, 0xF8};
        PAudioData_v2 a;
        huro_init_typed_obj(&PAudioData_v2_struct_type, &a);
        a.cid = ch->cid;
        a.uid = uid;
        a.codec = 120;
        a.len = uint16_t(sizeof payload + 7);
        huro_dynamic_bytes_copy_data(&a.payload, payload, sizeof payload);
        channel_rcv_audio_data(ch, &a, now, true);
        huro_fini_typed_obj(&PAudioData_v2_struct_type, &a);
    }
    if (kind >= kAudioVideo) {
        uint8_t rtp[12 + 64] = {0x80, 0x80 | 107};
        memset(rtp + 12, 0x5A, sizeof rtp - 12);
        rtp[12] = 0x65;  // an IDR slice
        PVideoData4 v;
        huro_init_typed_obj(&PVideoData4_struct_type, &v);
        v.common = {ch->cid, uid, 0, 0};
        v.header = {0, 1, 0, 0x00, 2, 0x18, 10, 0};
        huro_dynamic_bytes_copy_data(&v.payload, rtp, sizeof rtp);
        __rcv_video_data(ch, &v, now, true);
        huro_fini_typed_obj(&PVideoData4_struct_type, &v);
    }
}

// Heap bytes held per remote peer, by what the peer sends: the record and what its state broadcast, its first
// audio frame and its first video packet make the kit allocate (receive analyzers, decoder, video stream,
// reliable-data session).
void BM_MemoryPerRemoteUser(benchmark::State &state)
{
    constexpr uint32_t kUsers = 64;
    const int kind = int(state.range(0));
    double per_user = 0;
    for (auto _ : state) {
        bench_service svc([](rtc_service_t &s, rtc_channel_t *c) {
            s.handler.on_audio_data = [](connection_id_t, uint32_t, uint16_t, const void *, size_t,
                                         const audio_frame_info_t *) {};
            s.handler.on_video_data = [](connection_id_t, uint32_t, uint16_t, const void *, size_t,
                                         const video_frame_info_t *) {};
            c->cid = 77;
            c->audio_codec_opt.audio_codec_type = AUDIO_CODEC_TYPE_OPUS;
            c->audio_codec_opt.pcm_sample_rate = 48000;
            c->audio_codec_opt.pcm_channel_num = 2;
        });
        const huro_ts_t now = huro_tick_now();
        const size_t before = mallinfo2().uordblks;
        for (uint32_t i = 0; i < kUsers; ++i) _peer_sends(svc.ch, 100 + i, kind, now);
        const size_t after = mallinfo2().uordblks;
        per_user = static_cast<double>(after - before) / kUsers;
        if (svc.ch->rtc_users.count != kUsers) state.SkipWithError("peers did not come online");
    }
    state.counters["bytes_per_user"] = per_user;
    state.counters["record_bytes"] = sizeof(rtc_user_t);
}
BENCHMARK(BM_MemoryPerRemoteUser)->ArgName("sends")->Arg(kStateOnly)->Arg(kAudio)->Arg(kAudioVideo)->Iterations(3);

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

// Channel statistics: what the joined tick's 1-second update costs with both local video streams sending,
// and what the 6-second snapshot costs (time and heap) with 32 remote users receiving audio and two video
// streams each.
#include <benchmark/benchmark.h>

#include <vector>

#include "audio/audio_stream.h"
#include "huro_time.h"
#include "rtc_channel.h"
#include "rtc_channel_media.h"
#include "rtc_service_cfg.h"
#include "rtc_user.h"
#include "rtc_user_stat.h"
#include "video_stream.h"

#include "support/bench_service.h"

namespace {

struct bench_service : bench::joined_channel {
    bench_service()
        : joined_channel([](rtc_service_t &, rtc_channel_t *c) {
              c->video_target_bps = 1000000;
              c->fec_config.ratio = -1;
              channel_reset_fec_ratio(c);
          })
    {
    }
};

// One second of sending on a local stream, as the per-frame accounting leaves it.
void _send_second(user_video_stream *s, uint32_t kbps)
{
    s->n_send_bytes_recent = s->n_send_origin_bytes_recent = kbps * 125;
    s->n_send_origin_med_bytes_recent = s->n_send_med_bytes_recent = kbps * 100;
    s->n_send_origin_fec_bytes_recent = kbps * 25;
    s->media_pkg_num = 80;
    s->fec_pkg_num = 20;
}

// Six seconds of receiving on a remote stream.
void _receive_period(user_video_stream *s)
{
    s->n_xfer_bytes_recent = s->n_xfer_origin_bytes_recent = 750000;
    s->n_frames_to_user_recent = 150;
    s->n_bytes_to_user_recent = 700000;
}

// The 1-second update of the joined tick with the high and low local streams sending (1000 and 300 kbit/s):
// averages, overuse, FEC room and the automatic FEC ratio.
void BM_StatisticUpdateTwoLocalStreams(benchmark::State &state)
{
    bench_service svc;
    user_video_stream *high =
        service_video_streams_get_video_stream_local(&svc.s, svc.ch, &svc.ch->video_stream_q, 0, true);
    user_video_stream *low =
        service_video_streams_get_video_stream_local(&svc.s, svc.ch, &svc.ch->video_stream_q, 1, true);
    huro_ts_t now = huro_tick_now();
    for (auto _ : state) {
        _send_second(high, 1000);
        _send_second(low, 300);
        now += 1000;
        channel_statistic_update(svc.ch, &svc.ch->stat, &now);
    }
    state.counters["fec_room"] = svc.ch->video_send_fec_room;
}
BENCHMARK(BM_StatisticUpdateTwoLocalStreams);

// The 6-second snapshot with 32 online users, each receiving audio and two video streams: the entries are
// allocated, filled and freed again each time. bytes_per_snapshot: the blocks one snapshot allocates.
void BM_SixSecondSnapshot32Users(benchmark::State &state)
{
    constexpr uint32_t kUsers = 32;
    bench_service svc;
    std::vector<rtc_user_t *> users;
    for (uint32_t i = 0; i < kUsers; ++i) {
        rtc_user_t *u = channel_get_rtc_user(svc.ch, 100 + i);
        if (u == nullptr) {
            state.SkipWithError("no user");
            return;
        }
        for (uint8_t id = 0; id < 2; ++id)
            service_video_streams_get_video_stream(&svc.s, u, svc.ch, &u->video_streams_q, id, true);
        users.push_back(u);
    }
    huro_ts_t now = huro_tick_now();
    channel_stat_t stat{};
    channel_statistic_init(&stat);
    auto fill_period = [&]() {
        for (rtc_user_t *u : users) {
            u->audio_stream.n_xfer_bytes_recent = 48000;
            u->audio_stream.n_frames_to_user_recent = 300;
            struct list_head *pos;
            list_for_each(pos, &u->video_streams_q.head) _receive_period(list_entry(pos, user_video_stream, node));
        }
        now += 6000;
    };
    // The snapshot's only allocations are its user entries (one block each); a heap counter such as mallinfo
    // would miss blocks served from the allocator's per-thread cache.
    fill_period();
    channel_statistic(svc.ch, &stat, &now);
    const uint32_t entries = stat.users.count;
    const size_t held = size_t{entries} * sizeof(rtc_user_stat_t);
    channel_statistic_fini(&stat);
    for (auto _ : state) {
        fill_period();
        channel_statistic(svc.ch, &stat, &now);
        channel_statistic_fini(&stat);
    }
    state.counters["users"] = entries;
    state.counters["bytes_per_snapshot"] = static_cast<double>(held);
    state.counters["entry_bytes"] = sizeof(rtc_user_stat_t);
}
BENCHMARK(BM_SixSecondSnapshot32Users)->Unit(benchmark::kMicrosecond);

}  // namespace

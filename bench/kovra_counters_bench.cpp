// What the periodic quality reports cost: the 6-second counter pass with 1 and 32 remote users (audio and two
// video streams each) and two local video streams, in time, heap bytes handed out and envelopes produced; the
// mirta pass per remote user; and the report bytes a joined channel with one peer sends per minute. The snapshot
// is the real one (channel_statistic over the channel's streams).
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <vector>

#include "huro_mm.h"
#include "huro_rbtree.h"
#include "huro_time.h"
#include "kovra/kovra_report.h"
#include "kovra_service.h"
#include "net_rcv_analyzer.h"
#include "rtc_channel.h"
#include "rtc_service.h"
#include "rtc_service_cfg.h"
#include "rtc_user.h"
#include "rtc_channel_media.h"
#include "video_stream.h"

#include "support/bench_service.h"

// Every allocation of the process passes here, so that a pass's heap bytes can be counted.
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t nmemb, size_t size);
extern "C" void *__libc_realloc(void *p, size_t size);
static size_t g_alloc_bytes;
static bool g_counting;
extern "C" void *malloc(size_t size) noexcept
{
    if (g_counting) g_alloc_bytes += size;
    return __libc_malloc(size);
}
extern "C" void *calloc(size_t nmemb, size_t size) noexcept
{
    if (g_counting) g_alloc_bytes += nmemb * size;
    return __libc_calloc(nmemb, size);
}
extern "C" void *realloc(void *p, size_t size) noexcept
{
    if (g_counting) g_alloc_bytes += size;
    return __libc_realloc(p, size);
}

namespace {

// A service record with its report service (no report server: the reports stay pending, where they are
// counted) and one joined channel with the high and low local streams.
struct bench_channel : bench::joined_channel {
    user_video_stream *local[2] = {};
    bench_channel()
        : joined_channel(
              [](rtc_service_t &, rtc_channel_t *c) {
                  c->cid = 7;
                  c->video_target_bps = 1000000;
                  c->ms_drem_rtt = 30;
                  snprintf(c->session_uuid, sizeof c->session_uuid, "0123456789abcdef0123456789abcdef");
              },
              {.report_service = true})
    {
        for (uint8_t id = 0; id < 2; ++id)
            local[id] = service_video_streams_get_video_stream_local(&s, ch, &ch->video_stream_q, id, true);
    }
    // Online users receiving audio and two video streams.
    std::vector<rtc_user_t *> add_users(uint32_t n)
    {
        std::vector<rtc_user_t *> users;
        for (uint32_t i = 0; i < n; ++i) {
            rtc_user_t *u = channel_get_rtc_user(ch, 100 + i);
            if (u == nullptr) break;
            for (uint8_t id = 0; id < 2; ++id)
                service_video_streams_get_video_stream(&s, u, ch, &u->video_streams_q, id, true);
            users.push_back(u);
        }
        return users;
    }
    // The pending reports: how many and their datagram bytes (report header and envelope); then dropped, as
    // acknowledgements would take them.
    void take_pending(size_t &reports, size_t &bytes)
    {
        for (huro_rb_node *n = huro_rb_first(&s.kovra.sent_reports); n != nullptr; n = huro_rb_next(n)) {
            ++reports;
            bytes += 20 + huro_rb_entry(n, kovra_report, node)->data_len;
        }
        kovra_service_fini(&s, &s.kovra);
        kovra_service_init(&s, &s.kovra);
    }
};

// Six seconds of sending and receiving, as the per-packet accounting leaves the counters.
void _period(bench_channel &b, const std::vector<rtc_user_t *> &users)
{
    for (user_video_stream *v : b.local) {
        if (v == nullptr) continue;
        v->n_xfer_bytes_recent = v->n_xfer_origin_bytes_recent = 750000;
    }
    for (rtc_user_t *u : users) {
        u->audio_stream.n_xfer_bytes_recent = 48000;
        u->audio_stream.n_frames_to_user_recent = 300;
        struct list_head *pos;
        list_for_each(pos, &u->video_streams_q.head)
        {
            user_video_stream *v = list_entry(pos, user_video_stream, node);
            v->n_xfer_bytes_recent = v->n_xfer_origin_bytes_recent = 750000;
            v->n_frames_to_user_recent = 150;
        }
    }
}

// One 6-second pass: per pass, the time, the heap bytes handed out (the snapshot's entries, the working arrays,
// the packed messages and the report service's copies) and the envelopes produced.
void BM_SixSecondPass(benchmark::State &state)
{
    bench_channel b;
    const std::vector<rtc_user_t *> users = b.add_users(static_cast<uint32_t>(state.range(0)));
    size_t drop = 0, drop_bytes = 0;
    b.take_pending(drop, drop_bytes);  // the users' online reports
    huro_ts_t now = huro_tick_now();
    size_t passes = 0, reports = 0, bytes = 0;
    g_alloc_bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        _period(b, users);
        now += 6000;
        state.ResumeTiming();
        g_counting = true;
        kovra_report_counters_per_6s(b.ch, &now);
        g_counting = false;
        ++passes;
        state.PauseTiming();
        b.take_pending(reports, bytes);
        state.ResumeTiming();
    }
    state.counters["users"] = static_cast<double>(users.size());
    state.counters["envelopes_per_pass"] = static_cast<double>(reports) / passes;
    state.counters["alloc_bytes_per_pass"] = static_cast<double>(g_alloc_bytes) / passes;
    state.counters["datagram_bytes_per_pass"] = static_cast<double>(bytes) / passes;
}
BENCHMARK(BM_SixSecondPass)->Arg(1)->Arg(32)->Unit(benchmark::kMicrosecond);

// Two seconds of receiving into each user's current analyzers: 100 audio and 120 video packets (first video
// stream, the one the mirta records describe).
void _receive(const std::vector<rtc_user_t *> &users, uint16_t &seq)
{
    for (rtc_user_t *u : users) {
        if (u->audio_stream.current_net_rcv_quality == nullptr)
            u->audio_stream.current_net_rcv_quality = net_rcv_analyzer_new();
        user_video_stream *v = list_first_entry(&u->video_streams_q.head, user_video_stream, node);
        if (v->current_net_rcv_quality == nullptr) v->current_net_rcv_quality = net_rcv_analyzer_new();
        for (uint16_t k = 0; k < 120; ++k) {
            const auto n = static_cast<uint16_t>(seq + k);
            if (k < 100)
                net_rcv_analyzer_update(u->audio_stream.current_net_rcv_quality, n, static_cast<uint16_t>(n * 20),
                                        static_cast<uint16_t>(n * 20 + 3), 1);
            net_rcv_analyzer_update(v->current_net_rcv_quality, n, static_cast<uint16_t>(n * 16),
                                    static_cast<uint16_t>(n * 16 + 3), 1);
        }
    }
    seq = static_cast<uint16_t>(seq + 120);
}

// One mirta pass over 32 users, each with a full period in both streams: items are users, so the time per
// user is the inverse of items_per_second.
void BM_MirtaPassPerUser(benchmark::State &state)
{
    constexpr uint32_t kUsers = 32;
    bench_channel b;
    const std::vector<rtc_user_t *> users = b.add_users(kUsers);
    huro_ts_t now = huro_tick_now();
    uint16_t seq = 0;
    for (int i = 0; i < 2; ++i) {  // the old analyzers exist and hold a period
        _receive(users, seq);
        kovra_report_mirta(b.ch, &now);
    }
    size_t passes = 0, reports = 0, bytes = 0, drop = 0, drop_bytes = 0;
    b.take_pending(drop, drop_bytes);
    for (auto _ : state) {
        state.PauseTiming();
        _receive(users, seq);
        state.ResumeTiming();
        kovra_report_mirta(b.ch, &now);
        ++passes;
        state.PauseTiming();
        b.take_pending(reports, bytes);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(passes * users.size()));
    state.counters["records_per_user"] = static_cast<double>(reports) / static_cast<double>(passes * users.size());
}
BENCHMARK(BM_MirtaPassPerUser)->Unit(benchmark::kMicrosecond);

// One minute of a joined channel with one peer (audio and two video streams) and both local streams: 10
// six-second passes, 30 two-second passes and 30 mirta passes. report_bytes_per_minute: the report datagrams'
// bytes (header and envelope), resends not counted.
void BM_ReportBytesPerMinuteOnePeer(benchmark::State &state)
{
    bench_channel b;
    const std::vector<rtc_user_t *> users = b.add_users(1);
    huro_ts_t now = huro_tick_now();
    uint16_t seq = 0;
    for (int i = 0; i < 2; ++i) {
        _receive(users, seq);
        kovra_report_mirta(b.ch, &now);
    }
    size_t minutes = 0, reports = 0, bytes = 0, drop = 0, drop_bytes = 0;
    b.take_pending(drop, drop_bytes);
    for (auto _ : state) {
        for (int t = 0; t < 30; ++t) {
            _receive(users, seq);
            if (t % 3 == 0) _period(b, users);
            kovra_report_mirta(b.ch, &now);
            if (t % 3 == 0) kovra_report_counters_per_6s(b.ch, &now);
            kovra_report_counters_per_2s(b.ch, &now);
            now += 2000;
        }
        ++minutes;
        state.PauseTiming();
        b.take_pending(reports, bytes);
        state.ResumeTiming();
    }
    state.counters["report_bytes_per_minute"] = static_cast<double>(bytes) / minutes;
    state.counters["reports_per_minute"] = static_cast<double>(reports) / minutes;
}
BENCHMARK(BM_ReportBytesPerMinuteOnePeer)->Unit(benchmark::kMillisecond);

}  // namespace

// The application callback queue: what handing records to "RTCCB" and delivering them costs, with frames and
// peer-driven records taking their share of the queue. Each iteration hands over a batch (smaller than the share)
// and waits until the callback thread has delivered all of it, so the figure is producer plus delivery, and the
// "lost" counter shows whether anything was dropped (it must stay 0 for an application that keeps up).
//   video: 1200-byte frames (the copy is the stream unit's, handed over)
//   audio: 160-byte frames
//   mixed: a video frame, two audio frames, a key-frame request, a media control message, a mute change
//   zyn:   1000-byte messaging messages through the messaging byte budget
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "huro_mm.h"
#include "huro_mpq.h"
#include "rtc_callback_queue.h"
#include "rtc_channel.h"

#include "support/bench_service.h"

namespace {

constexpr int kBatch = 1000;
std::atomic<uint64_t> g_delivered{0};

void _count_video(connection_id_t, uint32_t, uint16_t, const void *, size_t, const video_frame_info_t *)
{
    g_delivered.fetch_add(1, std::memory_order_relaxed);
}
void _count_audio(connection_id_t, uint32_t, uint16_t, const void *, size_t, const audio_frame_info_t *)
{
    g_delivered.fetch_add(1, std::memory_order_relaxed);
}
void _count_key(connection_id_t, uint32_t, video_stream_type_e)
{
    g_delivered.fetch_add(1, std::memory_order_relaxed);
}
void _count_ctrl(connection_id_t, uint32_t, const void *, size_t)
{
    g_delivered.fetch_add(1, std::memory_order_relaxed);
}
void _count_mute(connection_id_t, uint32_t, bool)
{
    g_delivered.fetch_add(1, std::memory_order_relaxed);
}

struct zyn_rec {
    void *data;
    size_t len;
};
void _zyn_consumer(const huro_ts_t *, huro_refobj_t, size_t len, void *data)
{
    if (len != sizeof(zyn_rec)) return;
    auto *r = static_cast<zyn_rec *>(data);
    huro_free(r->data);
    service_cbq_zyn_data_taken(r->len);
    g_delivered.fetch_add(1, std::memory_order_relaxed);
}

struct bench_service : bench::joined_channel {
    bench_service()
        : joined_channel(
              [](rtc_service_t &s, rtc_channel_t *) {
                  s.handler.on_video_data = _count_video;
                  s.handler.on_audio_data = _count_audio;
                  s.handler.on_key_frame_gen_req = _count_key;
                  s.handler.on_media_ctrl_msg = _count_ctrl;
                  s.handler.on_user_mute_audio = _count_mute;
              },
              {.callback_queue = true})
    {
    }
};

std::atomic<uint64_t> g_marks{0};
void _mark(const huro_ts_t *, huro_refobj_t, size_t, void *)
{
    g_marks.fetch_add(1, std::memory_order_release);
}

// Waits until everything queued before has been delivered: a marker through the same queue.
void _drain(rtc_service_t &s)
{
    const uint64_t want = g_marks.load() + 1;
    while (huro_mpq_queue_data(s.cb_q, HURO_HANDLE_NONE, HURO_HANDLE_NONE, "mark", _mark, 0, nullptr) < 0)
        std::this_thread::yield();
    while (g_marks.load(std::memory_order_acquire) < want) std::this_thread::yield();
}

template <typename Produce>
void _run(benchmark::State &state, int records_per_step, Produce produce)
{
    bench_service b;
    g_delivered = 0;
    uint64_t produced = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) produce(b, i);
        produced += (uint64_t)kBatch * records_per_step;
        _drain(b.s);
    }
    state.SetItemsProcessed((int64_t)produced);
    state.counters["lost"] = (double)(produced - g_delivered.load());
}

void BM_CallbackQueueVideo(benchmark::State &state)
{
    video_frame_info_t info{VIDEO_DATA_TYPE_H264, VIDEO_STREAM_HIGH, VIDEO_FRAME_DELTA, 30, VIDEO_ORIENTATION_0};
    _run(state, 1, [&](bench_service &b, int i) {
        void *frame = huro_malloc(1200);
        memset(frame, 0x41, 1200);
        service_cbq_deliver_video(&b.s, b.ch, 100, (uint16_t)i, &info, frame, 1200);
    });
}
BENCHMARK(BM_CallbackQueueVideo)->UseRealTime();

void BM_CallbackQueueAudio(benchmark::State &state)
{
    _run(state, 1, [&](bench_service &b, int i) {
        void *frame = huro_malloc(160);
        memset(frame, 0x55, 160);
        service_cbq_deliver_audio(&b.s, b.ch, 100, (uint16_t)i, AUDIO_DATA_TYPE_OPUS, frame, 160);
    });
}
BENCHMARK(BM_CallbackQueueAudio)->UseRealTime();

void BM_CallbackQueueMixed(benchmark::State &state)
{
    video_frame_info_t info{VIDEO_DATA_TYPE_H264, VIDEO_STREAM_HIGH, VIDEO_FRAME_DELTA, 30, VIDEO_ORIENTATION_0};
    static const char kCtrl[16] = "media control";
    _run(state, 6, [&](bench_service &b, int i) {
        void *frame = huro_malloc(1200);
        memset(frame, 0x41, 1200);
        service_cbq_deliver_video(&b.s, b.ch, 100, (uint16_t)i, &info, frame, 1200);
        for (int k = 0; k < 2; ++k) {
            void *pcm = huro_malloc(160);
            memset(pcm, 0x55, 160);
            service_cbq_deliver_audio(&b.s, b.ch, 100, (uint16_t)i, AUDIO_DATA_TYPE_OPUS, pcm, 160);
        }
        service_on_key_frame_gen_req(&b.s, b.ch, 100, 0);
        service_on_media_ctrl_msg(&b.s, b.ch, 100, kCtrl, sizeof kCtrl);
        service_on_user_mute_audio(&b.s, b.ch, 100, i & 1);
    });
}
BENCHMARK(BM_CallbackQueueMixed)->UseRealTime();

void BM_CallbackQueueZynData(benchmark::State &state)
{
    _run(state, 1, [&](bench_service &b, int) {
        zyn_rec rec{huro_malloc(1000), 1000};
        memset(rec.data, 0x7A, 1000);
        // The batch's 1 MB would pass the messaging budget: wait for room like a resend would.
        while (service_cbq_queue_zyn_data(&b.s, "zyn data", _zyn_consumer, &rec, sizeof rec, rec.len) < 0)
            std::this_thread::yield();
    });
}
BENCHMARK(BM_CallbackQueueZynData)->UseRealTime();

}  // namespace

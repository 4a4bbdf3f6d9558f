// What do the media send calls cost the application's thread, and what does the service thread spend on an
// audio frame? The channel is joined (state set directly after a real preparation) but has no drem server, so
// nothing reaches a socket: the figures are the calls' own work (checks, copy, frame clock, packetising,
// queueing) and, for audio, the work item's encoding.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "huro_mm.h"
#include "huro_mpq.h"
#include "huro_mpq_timer.h"
#include "rtc_channel.h"
#include "rtc_channel_join.h"
#include "rtc_service.h"
#include "velmo_rtc_api.h"

namespace {

struct joined_service {
    connection_id_t conn = 0;
    explicit joined_service(const audio_codec_option_t &codec = {})
    {
        rtc_service_option_t opt{};
        opt.log_cfg.log_disable = true;
        static const velmo_rtc_event_handler_t h{};
        velmo_rtc_init("bench", &h, &opt);
        velmo_rtc_create_connection(&conn);
        rtc_channel_options_t o{};
        o.audio_codec_opt = codec;
        huro_mpq_call(service_queue(), HURO_HANDLE_NONE, "bench_join", _join, 2, (uintptr_t)conn, (uintptr_t)&o);
    }
    ~joined_service() { velmo_rtc_fini(); }
    // Every work item queued so far has run.
    static void drain() { huro_mpq_call(service_queue(), HURO_HANDLE_NONE, "bench_drain", _noop, 0); }

   private:
    static void _join(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
    {
        rtc_channel_t *ch = service_find_channel_by_conn_id(service_current(), (connection_id_t)argv[0]);
        if (ch == nullptr) return;
        auto *o = reinterpret_cast<rtc_channel_options_t *>(argv[1]);
        if (channel_join_prepare(ch, huro_strdup("bench"), huro_strdup("5"), nullptr, 0, o) < 0) return;
        huro_mpq_kill_timer(ch->timer);
        ch->timer = HURO_HANDLE_NONE;
        channel_set_state(ch, cst_joined);
    }
    static void _noop(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *) {}
};

std::vector<uint8_t> h264_frame(size_t bytes)
{
    std::vector<uint8_t> f = {0, 0, 0, 1, 0x65};
    f.resize(bytes);
    for (size_t i = 5; i < bytes; ++i) f[i] = uint8_t(i * 31 + 7) | 1;
    return f;
}

// Caller-thread cost of one video frame (argument: KB); with several threads, frames per second into the
// service queue (and from there the paced sender) across them.
void BM_SendVideoCallerThread(benchmark::State &state)
{
    static joined_service *svc = nullptr;
    if (state.thread_index() == 0) svc = new joined_service();
    const auto frame = h264_frame(size_t(state.range(0)) * 1024);
    video_frame_info_t info{VIDEO_DATA_TYPE_H264, VIDEO_STREAM_HIGH, VIDEO_FRAME_DELTA, 30, VIDEO_ORIENTATION_0};
    int64_t n = 0;
    for (auto _ : state) {
        if (velmo_rtc_send_video_data(svc->conn, frame.data(), frame.size(), &info) != 0)
            state.SkipWithError("send refused");
        if (++n % 32 == 0) {
            state.PauseTiming();
            joined_service::drain();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t(frame.size()));
    if (state.thread_index() == 0) {
        joined_service::drain();
        delete svc;
        svc = nullptr;
    }
}
BENCHMARK(BM_SendVideoCallerThread)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SendVideoCallerThread)->Arg(10)->Threads(1)->Threads(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One 20 ms PCM frame through the audio call and its work item (Opus encoding), waited for; argument: Hz.
void BM_SendAudioOpusFrame(benchmark::State &state)
{
    const int rate = int(state.range(0));
    joined_service svc(audio_codec_option_t{AUDIO_CODEC_TYPE_OPUS, rate, 1, 20});
    std::vector<int16_t> pcm(size_t(rate / 50));
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t((i * 977) % 20000 - 10000);
    audio_frame_info_t info{AUDIO_DATA_TYPE_PCM};
    for (auto _ : state) {
        if (velmo_rtc_send_audio_data(svc.conn, pcm.data(), pcm.size() * 2, &info) != 0)
            state.SkipWithError("send refused");
        joined_service::drain();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendAudioOpusFrame)->Arg(16000)->Arg(48000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

// Audio stream costs: ring insert + remove per packet, the jitter buffer's 20 ms step, mixing and limiting per
// sample, the half-band resamplers, and the echo-reference payload per frame.
#include <benchmark/benchmark.h>

#include <vector>

#include "audio/audio_downlink_3a.h"
#include "audio/audio_jitter.h"
#include "audio/audio_mixer.h"
#include "audio/audio_stream.h"
#include "huro_marshalling.h"
#include "velmo_rtc_api.h"

namespace {

// A fixed non-null pointer that stands for the stream's user; this file never dereferences it.
struct rtc_user *const kRemoteUser = reinterpret_cast<struct rtc_user *>(0x1000);

// How long does one packet's trip through the ring take (insert, then removal once delivered)?
void BM_RingInsertRemove(benchmark::State &state)
{
    user_audio_stream stream{};
    audio_stream_init(&stream, AUDIO_STREAM_SEQ_NONE, kRemoteUser, nullptr, 0);
    const uint8_t payload[163] = {};
    const int held = static_cast<int>(state.range(0));
    uint16_t seq = 0;
    // Pre-fills the ring with range(0) packets. Each timed iteration adds one packet and removes
    // one, so the ring stays at held + 1 packets and the cost shows against ring occupancy. Seq is
    // uint16 and wraps after 65535.
    for (int i = 0; i < held; ++i) {
        audio_packet packet{};
        packet.seq = seq++;
        huro_dynamic_bytes_copy_data(&packet.data, payload, sizeof(payload));
        audio_stream_insert_audio_packet2(&stream, &packet);
    }
    for (auto _ : state) {
        audio_packet packet{};
        packet.seq = seq++;
        huro_dynamic_bytes_copy_data(&packet.data, payload, sizeof(payload));
        audio_stream_insert_audio_packet2(&stream, &packet);
        // The oldest packet is the one delivered. The frame sequence moves past it before it is
        // removed, as happens after a real delivery.
        audio_packet *min = audio_frames_q_get_min_seq_packet(&stream.audio_frames_q);
        audio_stream_frm_seq_move_forward(&stream, static_cast<uint16_t>(min->seq + 1));
        audio_stream_remove_packet(&stream, min);
    }
    state.SetItemsProcessed(state.iterations());
    audio_stream_cleanup(nullptr, &stream);
}
BENCHMARK(BM_RingInsertRemove)->Arg(1)->Arg(10)->Arg(200);

// What does one 20 ms step of a playing jitter buffer cost (estimate, queue, decide, take a frame)?
void BM_JitterTick(benchmark::State &state)
{
    // The arguments are 20 ms of 16-bit PCM: 640 bytes is 320 samples (16 kHz mono), and 3840
    // bytes is 960 samples × 2 channels (48 kHz stereo).
    const size_t frame_bytes = static_cast<size_t>(state.range(0));
    audio_jitter_t *jitter = audio_jitter_create(frame_bytes);
    std::vector<uint8_t> frame(frame_bytes, 1), out(frame_bytes);
    huro_ts_t now = 1000;
    // Eight frames are queued beforehand, so the first timed tick already has frames to estimate
    // and take.
    for (int i = 0; i < 8; ++i) audio_jitter_put_audio_frame(jitter, frame.data(), frame_bytes);
    for (auto _ : state) {
        now += 20;
        audio_jitter_statistics(jitter, now);
        audio_jitter_put_audio_frame(jitter, frame.data(), frame_bytes);
        // The decision is stored on the jitter buffer before the expand step that depends on it is
        // applied.
        jitter->last_decision = audio_jitter_decision(jitter);
        if (jitter->last_decision == JITTER_EXPAND) audio_jitter_expand_audio(jitter, 2.0f);
        benchmark::DoNotOptimize(audio_jitter_get_audio_frame(jitter, out.data(), frame_bytes));
    }
    audio_jitter_destory(jitter);
}
BENCHMARK(BM_JitterTick)->Arg(640)->Arg(3840);

// What does mixing N users' 20 ms frames and limiting the sum cost per output sample?
void BM_MixAndLimit(benchmark::State &state)
{
    const int users = static_cast<int>(state.range(0));
    constexpr uint32_t kSamples = 320;  // 20 ms at 16 kHz
    std::vector<std::vector<int16_t>> frames(users, std::vector<int16_t>(kSamples));
    for (int u = 0; u < users; ++u)
        for (uint32_t i = 0; i < kSamples; ++i) frames[u][i] = static_cast<int16_t>((i * 97 + u * 1013) % 24000);
    std::vector<float> buffer(AUDIO_MIX_BUFFER_BYTES / 4);
    audio_limiter_t limiter;
    audio_limiter_init(&limiter);
    for (auto _ : state) {
        // Only the first kSamples floats are cleared, because only those are mixed and limited.
        std::fill(buffer.begin(), buffer.begin() + kSamples, 0.0f);
        for (int u = 0; u < users; ++u) {
            // Position restarts at 0 for each user, so each frame is added onto the same samples
            // rather than placed after the previous one.
            uint32_t position = 0;
            mix_audio(buffer.data(), &position, frames[u].data(), kSamples * 4);
        }
        limit_audio_data(&limiter, buffer.data(), kSamples);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_MixAndLimit)->Arg(1)->Arg(4)->Arg(16);

// How many input samples per second do the half-band resamplers take?
void BM_Downsample(benchmark::State &state)
{
    // Halves 640 input samples into 320. Items count input samples, so the rate is directly
    // comparable with BM_Upsample's.
    std::vector<int16_t> in(640), out(320);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(i * 51);
    for (auto _ : state) {
        velmo_rtc_downsampleby2(in.data(), in.size(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * in.size());
}
BENCHMARK(BM_Downsample);

void BM_Upsample(benchmark::State &state)
{
    std::vector<int16_t> in(320), out(640);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(i * 51);
    for (auto _ : state) {
        velmo_rtc_upsampleby2(in.data(), in.size(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * in.size());
}
BENCHMARK(BM_Upsample);

// What does one 20 ms echo-reference frame cost: the payload with both encodings, and the layout alone?
void BM_EchoReferenceFrame(benchmark::State &state)
{
    const auto codec = static_cast<audio_codec_type_e>(state.range(0));
    const int rate = codec == AUDIO_CODEC_TYPE_G722 ? 16000 : 8000;
    // rate / 25 bytes is 20 ms of 16-bit mono. At 16000 Hz that is 640 bytes (320 samples); at
    // 8000 Hz it is 320 bytes (160 samples).
    const int bytes = rate / 25;
    downlink3a_handle_t handle = audio_downlink_3a_create(false);
    acm_encoder_t *mic_encoder = audio_encoder_create(codec, rate, 1);
    acm_encoder_t *ref_encoder = audio_encoder_create(codec, rate, 1);
    std::vector<int16_t> mic(bytes / 2), ref(bytes / 2);
    for (size_t i = 0; i < mic.size(); ++i) {
        mic[i] = static_cast<int16_t>(i * 37);
        ref[i] = static_cast<int16_t>(i * 11);
    }
    std::vector<uint8_t> out(bytes);
    for (auto _ : state) {
        // The same amount is pushed into the reference ring and then pulled out, so the ring's
        // fill level stays constant across iterations.
        audio_downlink_3a_push_ref_data_in_ringbuffer(handle, ref.data(), bytes);
        audio_downlink_3a_pull_ref_data_from_ringbuffer(handle, ref.data(), bytes);
        int len = bytes;
        audio_downlink_3a_process(handle, mic_encoder, ref_encoder, codec, mic.data(), ref.data(), bytes, out.data(),
                                  &len);
        benchmark::DoNotOptimize(out.data());
    }
    audio_encoder_destroy(mic_encoder);
    audio_encoder_destroy(ref_encoder);
    audio_downlink_3a_destroy(handle);
}
BENCHMARK(BM_EchoReferenceFrame)->Arg(AUDIO_CODEC_TYPE_G722)->Arg(AUDIO_CODEC_TYPE_G711A);

void BM_EchoReferenceG722Layout(benchmark::State &state)
{
    // Two 160-byte encoded halves, mic and ref, are interleaved into a 320-byte buffer, and that
    // buffer is then reduced in place.
    std::vector<uint8_t> mic(160, 0xAB), ref(160, 0xCD), out(320);
    for (auto _ : state) {
        audio_downlink_3a_g722_interleave(mic.data(), ref.data(), 160, out.data());
        int len = 320;
        audio_downlink_3a_stereo_2_mono_process(out.data(), &len, 119);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_EchoReferenceG722Layout);

}  // namespace

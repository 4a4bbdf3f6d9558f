// How much does one 20 ms frame cost to encode and to decode, per codec?
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "audio/audio_codec.h"

namespace {

// One benchmark case, a codec and the PCM sample rate that both the encoder and the decoder are
// created with.
struct codec_case {
    audio_codec_type_e type;
    int rate;
};

// The benchmark argument indexes this array, so DenseRange(0, 4) below has to match its five
// entries.
constexpr codec_case kCases[] = {
    {AUDIO_CODEC_TYPE_OPUS, 16000}, {AUDIO_CODEC_TYPE_OPUS, 48000}, {AUDIO_CODEC_TYPE_G722, 16000},
    {AUDIO_CODEC_TYPE_G711A, 8000}, {AUDIO_CODEC_TYPE_G711U, 8000},
};

// Sums a 220 Hz and a 1330 Hz sine, with a peak of at most 9000, which stays inside int16. Callers
// pass rate / 50 samples, which is 20 ms, e.g. 320 at 16000 Hz.
std::vector<int16_t> speechlike(int rate, int samples)
{
    std::vector<int16_t> pcm(samples);
    for (int i = 0; i < samples; ++i) {
        double t = (double)i / rate;
        pcm[i] = (int16_t)(6000 * std::sin(2 * M_PI * 220 * t) + 3000 * std::sin(2 * M_PI * 1330 * t));
    }
    return pcm;
}

void label(benchmark::State &state, const codec_case &c)
{
    // Indexed by the numeric value of c.type, so this order has to follow audio_codec_type_e's
    // values.
    static const char *names[] = {"disabled", "opus", "g722", "g711a", "g711u"};
    state.SetLabel(std::string(names[c.type]) + "@" + std::to_string(c.rate));
    // 20 ms of audio per iteration: the "x real time" factor is 0.02 s / time per iteration.
    state.counters["x_real_time"] = benchmark::Counter(0.02, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Encode20ms(benchmark::State &state)
{
    const codec_case c = kCases[state.range(0)];
    audio_codec_param_t p{c.type, AUDIO_TYPE_UNKNOWN, c.rate, 1, 64000};
    acm_encoder_t *enc = acm_create_encoder(&p);
    auto pcm = speechlike(c.rate, c.rate / 50);
    uint8_t out[4000];
    for (auto _ : state) {
        // The capacity is reset on every iteration because len goes to the encoder by pointer.
        int len = sizeof out;
        // The input length is in bytes: two per int16 sample.
        acm_encode(enc, pcm.data(), (int)pcm.size() * 2, 1, out, &len);
        benchmark::DoNotOptimize(len);
    }
    label(state, c);
    acm_destroy_encoder(enc);
}

void BM_Decode20ms(benchmark::State &state)
{
    const codec_case c = kCases[state.range(0)];
    audio_codec_param_t p{c.type, AUDIO_TYPE_UNKNOWN, c.rate, 1, 64000};
    acm_encoder_t *enc = acm_create_encoder(&p);
    acm_decoder_t *dec = acm_create_decoder(&p);
    auto pcm = speechlike(c.rate, c.rate / 50);
    uint8_t frame[4000];
    int len = sizeof frame;
    // One frame is encoded once, outside the timed loop, and the same bytes are decoded on every
    // iteration; the decoder's state carries over between iterations.
    acm_encode(enc, pcm.data(), (int)pcm.size() * 2, 1, frame, &len);
    std::vector<int16_t> out(ACM_MAX_DECODED_SAMPLES);
    for (auto _ : state) benchmark::DoNotOptimize(acm_decode(dec, frame, (uint16_t)len, out.data(), out.size() * sizeof(int16_t)));
    label(state, c);
    acm_destroy_encoder(enc);
    acm_destroy_decoder(dec);
}

BENCHMARK(BM_Encode20ms)->DenseRange(0, 4);
BENCHMARK(BM_Decode20ms)->DenseRange(0, 4);

}  // namespace

#include "audio/audio_mixer.h"

#include <array>
#include <climits>
#include <cmath>
#include <mutex>

#include "rtc_log.h"
#include "velmo_rtc_api.h"

namespace {

// ---- limiter ----

// Piecewise-linear gain curve above the knee: m[k] x level + q[k], with its input levels x[k].
constexpr std::array<float, 32> kLimiterX = {
    30057.296875f, 30148.986328f, 30240.675781f, 30424.052734f, 30607.429688f, 30790.806641f, 30974.183594f,
    31157.560547f, 31340.939453f, 31524.316406f, 31707.693359f, 31891.070312f, 32074.447266f, 32257.824219f,
    32441.201172f, 32624.580078f, 32807.957031f, 32991.332031f, 33174.710938f, 33358.089844f, 33541.464844f,
    33724.843750f, 33819.535156f, 34009.539062f, 34200.058594f, 34389.816406f, 34674.488281f, 35054.375000f,
    35434.863281f, 35814.816406f, 36195.167969f, 36575.031250f};
constexpr std::array<float, 32> kLimiterM = {
    -3.515235676e-07f, -1.050251626e-06f, -2.085213737e-06f, -3.443004744e-06f, -4.773849469e-06f,
    -6.077375929e-06f, -7.353257843e-06f, -8.601219633e-06f, -9.821013009e-06f, -1.101243379e-05f,
    -1.217532645e-05f, -1.330956911e-05f, -1.441507538e-05f, -1.549179251e-05f, -1.653970685e-05f,
    -1.755882840e-05f, -1.854918446e-05f, -1.951086779e-05f, -2.044398025e-05f, -2.134862734e-05f,
    -2.222496914e-05f, -2.265374678e-05f, -2.242570918e-05f, -2.220122042e-05f, -2.198020957e-05f,
    -2.176260205e-05f, -2.133731687e-05f, -2.092481918e-05f, -2.052459604e-05f, -2.013615449e-05f,
    -1.975903069e-05f, -1.939277900e-05f};
constexpr std::array<float, 32> kLimiterQ = {
    1.0105659f, 1.0316318f, 1.0629297f, 1.1042392f, 1.1449730f, 1.1851096f, 1.2246290f, 1.2635125f,
    1.3017420f, 1.3393006f, 1.3761733f, 1.4123455f, 1.4478040f, 1.4825366f, 1.5165322f, 1.5497806f,
    1.5822722f, 1.6139994f, 1.6449550f, 1.6751324f, 1.7045262f, 1.7189866f, 1.7112745f, 1.7036397f,
    1.6960812f, 1.6885977f, 1.6738511f, 1.6593913f, 1.6452094f, 1.6312975f, 1.6176474f, 1.6042517f};
constexpr float kLimiterKnee = 30057.297f;
// From here on the gain maps the peak exactly onto full scale.
constexpr float kLimiterFullScaleFrom = 36766.3f;
constexpr float kFullScale = 32768.0f;
constexpr float kMaxSample = 32767.0f;
constexpr float kMinSample = -32768.0f;

// Peak of a sub-frame as an integer (truncated), bounded so that any float input stays defined.
int _subframe_level(const float *samples, size_t n)
{
    float peak = 0.0f;
    for (size_t i = 0; i < n; ++i) peak = std::fmax(peak, std::fabs(samples[i]));
    if (!(peak < static_cast<float>(INT_MAX / 2))) return INT_MAX / 2;
    return static_cast<int>(peak);
}

float _clamp_sample(float value)
{
    return value > kMaxSample ? kMaxSample : (value < kMinSample ? kMinSample : value);
}

// ---- volume ----

// Soft-clip attenuation by normalised magnitude: entry floor(32 |x|) attenuates by (1 - entry).
constexpr std::array<float, 129> kFourOddHarmonicsZeroGainTable = {
    0.057728f, 0.057896f, 0.058400f, 0.059239f, 0.060411f, 0.061917f, 0.063752f, 0.065916f, 0.068405f, 0.071216f,
    0.074346f, 0.077789f, 0.081543f, 0.085601f, 0.089960f, 0.094612f, 0.099552f, 0.104774f, 0.110270f, 0.116035f,
    0.122060f, 0.128337f, 0.134860f, 0.141618f, 0.148605f, 0.155810f, 0.163225f, 0.170841f, 0.178647f, 0.186635f,
    0.194794f, 0.203114f, 0.211585f, 0.220196f, 0.228938f, 0.237798f, 0.246768f, 0.255835f, 0.264989f, 0.274220f,
    0.283516f, 0.292867f, 0.302262f, 0.311690f, 0.321141f, 0.330604f, 0.340068f, 0.349524f, 0.358961f, 0.368370f,
    0.377740f, 0.387062f, 0.396327f, 0.405525f, 0.414648f, 0.423688f, 0.432635f, 0.441482f, 0.450222f, 0.458847f,
    0.467351f, 0.475726f, 0.483967f, 0.492068f, 0.500025f, 0.507831f, 0.515482f, 0.522975f, 0.530306f, 0.537472f,
    0.544471f, 0.551299f, 0.557957f, 0.564442f, 0.570754f, 0.576892f, 0.582858f, 0.588651f, 0.594273f, 0.599726f,
    0.605013f, 0.610134f, 0.615095f, 0.619897f, 0.624546f, 0.629045f, 0.633400f, 0.637615f, 0.641695f, 0.645647f,
    0.649476f, 0.653189f, 0.656791f, 0.660291f, 0.663694f, 0.667007f, 0.670238f, 0.673393f, 0.676479f, 0.679503f,
    0.682472f, 0.685393f, 0.688271f, 0.691113f, 0.693923f, 0.696708f, 0.699472f, 0.702218f, 0.704950f, 0.707671f,
    0.710381f, 0.713082f, 0.715773f, 0.718452f, 0.721117f, 0.723764f, 0.726386f, 0.728976f, 0.731525f, 0.734022f,
    0.736454f, 0.738806f, 0.741061f, 0.743198f, 0.745195f, 0.747027f, 0.748667f, 0.750082f, 0.751238f};
constexpr int kVolumeMax = 400;

// ---- half-band resamplers ----

// Allpass coefficients in Q16 of the two polyphase paths.
constexpr std::array<int32_t, 3> kPathA = {12199, 37471, 60255};
constexpr std::array<int32_t, 3> kPathB = {3284, 24441, 49528};
constexpr int kResamplerStateWords = 8;

// One state for both directions and every caller, as the public calls have no state argument; the lock keeps
// concurrent callers from tearing it.
struct resampler_state {
    std::mutex lock;
    std::array<int32_t, kResamplerStateWords> words{};
};

resampler_state &_resampler()
{
    static resampler_state state;
    return state;
}

// a + floor(d x c / 65536) for the 32-bit difference d, split so that no product overflows 32 bits.
int32_t _allpass_stage(int32_t input, int32_t coefficient, int32_t &input_memory, int32_t &output_memory)
{
    const int32_t d = input - output_memory;
    const int32_t y = input_memory + (d >> 16) * coefficient +
                      static_cast<int32_t>((static_cast<uint32_t>(d & 0xFFFF) * static_cast<uint32_t>(coefficient)) >> 16);
    input_memory = input;
    return y;
}

// Three chained stages; memory: [0] last input, [1], [2] stage outputs, [3] path output.
int32_t _allpass_path(int32_t input, const std::array<int32_t, 3> &coefficients, int32_t *memory)
{
    const int32_t y1 = _allpass_stage(input, coefficients[0], memory[0], memory[1]);
    const int32_t y2 = _allpass_stage(y1, coefficients[1], memory[1], memory[2]);
    const int32_t y3 = _allpass_stage(y2, coefficients[2], memory[2], memory[3]);
    memory[3] = y3;
    return y3;
}

int16_t _saturate16(int32_t value)
{
    return static_cast<int16_t>(value > 32767 ? 32767 : (value < -32768 ? -32768 : value));
}

constexpr int32_t kInputScale = 1024;

}  // namespace

extern "C" {

void audio_limiter_init(audio_limiter_t *limiter)
{
    if (limiter != nullptr) limiter->last_scaling_factor_ = 1.0f;
}

int mix_audio(float *buffer, uint32_t *position, const int16_t *samples, uint32_t size)
{
    if (buffer == nullptr || position == nullptr || samples == nullptr) return -1;
    float *at = buffer + *position / 4;
    for (uint32_t i = 0; i < size / 4; ++i) at[i] += static_cast<float>(samples[i]);
    *position += size;
    return 0;
}

float audio_limiter_gain(int level)
{
    const auto peak = static_cast<float>(level);
    if (peak <= kLimiterKnee) return 1.0f;
    if (peak >= kLimiterFullScaleFrom) return kFullScale / peak;
    // The line of the segment holding the level: row k runs from x[k] to x[k+1], the last row continues past
    // x[31]. (Taking the row after it would make the gain jump upwards at every x[k], above 1 near the knee.)
    size_t row = kLimiterX.size() - 1;
    for (size_t k = 1; k < kLimiterX.size(); ++k) {
        if (kLimiterX[k] >= peak) {
            row = k - 1;
            break;
        }
    }
    return kLimiterM[row] * peak + kLimiterQ[row];
}

void limit_audio_data(audio_limiter_t *limiter, float *samples, size_t n)
{
    if (limiter == nullptr || samples == nullptr || n < AUDIO_LIMITER_SUBFRAMES) return;
    const size_t span = n / AUDIO_LIMITER_SUBFRAMES;
    const auto span_f = static_cast<float>(span);
    std::array<float, AUDIO_LIMITER_SUBFRAMES + 1> gains;
    gains[0] = limiter->last_scaling_factor_;
    for (size_t k = 0; k < AUDIO_LIMITER_SUBFRAMES; ++k)
        gains[k + 1] = audio_limiter_gain(_subframe_level(samples + k * span, span));

    size_t first_ramped = 0;
    if (gains[0] > gains[1]) {
        // Attack: fall from the previous gain towards the new one along (1 - t)^8 through the first sub-frame,
        // with t = l / span in floating point (an integer t would hold the old gain and clip the onset).
        const float drop = gains[0] - gains[1];
        for (size_t l = 0; l < span; ++l) {
            const float rest = 1.0f - static_cast<float>(l) / span_f;
            const float rest2 = rest * rest;
            const float rest4 = rest2 * rest2;
            const float gain = rest4 * rest4 * drop + gains[1];
            samples[l] = _clamp_sample(samples[l] * gain);
        }
        first_ramped = 1;
    }
    for (size_t j = first_ramped; j < AUDIO_LIMITER_SUBFRAMES; ++j) {
        const float start = gains[j];
        const float step = (gains[j + 1] - start) / span_f;
        float *sub = samples + j * span;
        for (size_t l = 0; l < span; ++l) sub[l] = _clamp_sample(sub[l] * (start + step * static_cast<float>(l)));
    }
    // Samples past the last whole tenth keep the final gain.
    for (size_t i = AUDIO_LIMITER_SUBFRAMES * span; i < n; ++i)
        samples[i] = _clamp_sample(samples[i] * gains[AUDIO_LIMITER_SUBFRAMES]);
    limiter->last_scaling_factor_ = gains[AUDIO_LIMITER_SUBFRAMES];
}

int velmo_rtc_set_audio_vol(int16_t *audio_data, int audio_data_size, int vol)
{
    if (audio_data == nullptr) {
        RTC_LOGW(LM_API, "[Audio Gain]: set_audio_vol is faild, because the audio_data is NULL !\n");
        return -1;
    }
    if (audio_data_size < 1) {
        RTC_LOGW(LM_API, "[Audio Gain]: set_audio_vol is faild, because the audio_data_size is %d !\n",
                 audio_data_size);
        return -1;
    }
    if (vol < 0 || vol > kVolumeMax) {
        RTC_LOGW(LM_API, "[Audio Gain]: set_audio_vol is faild, because the vol is %d\n", vol);
        return -1;
    }
    if (vol >= 99 && vol <= 101) return 0;
    const float gain = static_cast<float>(vol) * 1.1f * (1.0f / 32768.0f) / 100.0f;
    const int samples = audio_data_size / 2;
    for (int i = 0; i < samples; ++i) {
        const float x = static_cast<float>(audio_data[i]) * gain;
        // Loud samples at high volumes run past the table, whose curve is flat there: keep its last entry.
        auto index = static_cast<size_t>(32.0f * std::fabs(x));
        if (index >= kFourOddHarmonicsZeroGainTable.size()) index = kFourOddHarmonicsZeroGainTable.size() - 1;
        const float y = (1.0f - kFourOddHarmonicsZeroGainTable[index]) * x;
        if (y >= 1.0f)
            audio_data[i] = 32767;
        else if (y <= -1.0f)
            audio_data[i] = -32768;
        else if (y > 0.0f)
            audio_data[i] = static_cast<int16_t>(y * 32767.0f + 0.5f);
        else
            audio_data[i] = static_cast<int16_t>(y * 32768.0f - 0.5f);
    }
    return 0;
}

void velmo_rtc_downsampleby2(const int16_t *in, size_t len, int16_t *out)
{
    if (in == nullptr || out == nullptr) return;
    resampler_state &state = _resampler();
    std::lock_guard<std::mutex> guard(state.lock);
    int32_t *path_a = state.words.data();
    int32_t *path_b = state.words.data() + 4;
    for (size_t i = 0; i < len / 2; ++i) {
        const int32_t a = _allpass_path(in[2 * i] * kInputScale, kPathA, path_a);
        const int32_t b = _allpass_path(in[2 * i + 1] * kInputScale, kPathB, path_b);
        out[i] = _saturate16((a + b + 1024) >> 11);
    }
}

void velmo_rtc_upsampleby2(const int16_t *in, size_t len, int16_t *out)
{
    if (in == nullptr || out == nullptr) return;
    resampler_state &state = _resampler();
    std::lock_guard<std::mutex> guard(state.lock);
    int32_t *path_b = state.words.data();
    int32_t *path_a = state.words.data() + 4;
    for (size_t i = 0; i < len; ++i) {
        const int32_t scaled = in[i] * kInputScale;
        out[2 * i] = _saturate16((_allpass_path(scaled, kPathB, path_b) + 512) >> 10);
        out[2 * i + 1] = _saturate16((_allpass_path(scaled, kPathA, path_a) + 512) >> 10);
    }
}

#ifdef VELMO_TESTING
void audio_resampler_reset_for_test(void)
{
    resampler_state &state = _resampler();
    std::lock_guard<std::mutex> guard(state.lock);
    state.words.fill(0);
}
#endif

}  // extern "C"

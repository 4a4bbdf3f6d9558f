// Mixer, limiter, volume and half-band resamplers: edge cases, bit-exact comparison with the Python transcription
// of the formulas (tools/audio_oracle), and the resamplers' frequency behaviour measured by sox.
// test-labels: audio_dsp
#include "audio/audio_mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "audio_oracle_fixture.h"
#include "velmo_rtc_api.h"

namespace {

using audio_oracle::read_raw;
using audio_oracle::scratch_dir;
using audio_oracle::write_raw;

constexpr double kPi = 3.14159265358979323846;

std::vector<int16_t> tone(double frequency, int rate, size_t samples, double amplitude)
{
    std::vector<int16_t> out(samples);
    for (size_t i = 0; i < samples; ++i)
        out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * kPi * frequency * i / rate)));
    return out;
}

// Deterministic noise-like 16-bit samples covering the whole range.
std::vector<int16_t> full_range(size_t samples)
{
    std::vector<int16_t> out(samples);
    uint32_t state = 12345;
    for (size_t i = 0; i < samples; ++i) {
        state = state * 1103515245u + 12345u;
        out[i] = static_cast<int16_t>(state >> 16);
    }
    out[0] = 32767;
    out[1] = -32768;
    out[2] = 0;
    out[3] = 1;
    out[4] = -1;
    return out;
}

// ---- mix ----

TEST(AudioMix, TwoUsersAddAndThePositionAdvances)
{
    std::vector<float> buffer(AUDIO_MIX_BUFFER_BYTES / 4, 0.0f);
    const std::vector<int16_t> first = {100, -200, 32767, -32768};
    const std::vector<int16_t> second = {1, 2, 32767, -32768};
    uint32_t first_at = 0, second_at = 0;
    EXPECT_EQ(mix_audio(buffer.data(), &first_at, first.data(), 16), 0);
    EXPECT_EQ(mix_audio(buffer.data(), &second_at, second.data(), 16), 0);
    EXPECT_EQ(first_at, 16u);
    EXPECT_EQ(buffer[0], 101.0f);
    EXPECT_EQ(buffer[1], -198.0f);
    EXPECT_EQ(buffer[2], 65534.0f);  // the sum is limited only when the mix is delivered
    EXPECT_EQ(buffer[3], -65536.0f);
    // A later write continues at its position.
    EXPECT_EQ(mix_audio(buffer.data(), &first_at, second.data(), 8), 0);
    EXPECT_EQ(buffer[4], 1.0f);
    EXPECT_EQ(buffer[5], 2.0f);
    EXPECT_EQ(first_at, 24u);
}

// ---- limiter ----

struct limiter_fixture : ::testing::Test {
    void SetUp() override { audio_limiter_init(&limiter); }
    audio_limiter_t limiter{};
};

TEST_F(limiter_fixture, PeakOf30000LeavesTheMixUnchanged)
{
    std::vector<float> samples(160);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 16 == 3) ? 30000.0f : -1234.5f + i;
    const std::vector<float> before = samples;
    limit_audio_data(&limiter, samples.data(), samples.size());
    EXPECT_EQ(samples, before);
    EXPECT_EQ(limiter.last_scaling_factor_, 1.0f);
}

TEST_F(limiter_fixture, PeakOf40000IsScaledOntoFullScale)
{
    std::vector<float> samples(160, 20000.0f);
    for (size_t i = 0; i < samples.size(); i += 16) samples[i] = -40000.0f;
    std::vector<float> steady = samples;
    limit_audio_data(&limiter, samples.data(), samples.size());  // the attack call
    const float gain = 32768.0f / 40000.0f;
    EXPECT_EQ(limiter.last_scaling_factor_, gain);
    limit_audio_data(&limiter, steady.data(), steady.size());
    for (size_t i = 0; i < steady.size(); ++i) {
        if (i % 16 == 0)
            EXPECT_EQ(steady[i], -32768.0f) << i;
        else
            EXPECT_EQ(steady[i], 20000.0f * gain) << i;
    }
}

TEST_F(limiter_fixture, LoudOnsetRampsDownThroughTheFirstSubframe)
{
    // Floating-point attack: the first sub-frame falls smoothly from the previous gain towards the new one
    // instead of holding the old gain throughout (which would let the whole onset clip). Each sub-frame starts
    // with its 50000 peak; the 10000 samples show the gain.
    std::vector<float> loud(160, 10000.0f);
    for (size_t i = 0; i < loud.size(); i += 16) loud[i] = 50000.0f;
    limit_audio_data(&limiter, loud.data(), loud.size());
    const float target = 32768.0f / 50000.0f;
    EXPECT_EQ(loud[0], 32767.0f);  // the first sample still has the old gain 1
    EXPECT_LT(loud[1] / 10000.0f, 0.95f);
    float previous = 1.0f;
    for (size_t l = 1; l < 16; ++l) {
        const float gain = loud[l] / 10000.0f;
        EXPECT_LE(gain, previous) << l;
        EXPECT_GE(gain, target - 1e-6f) << l;
        previous = gain;
    }
    EXPECT_LT(loud[8] / 10000.0f, target + 0.01f);
    EXPECT_NEAR(loud[15] / 10000.0f, target, 1e-5);
    EXPECT_EQ(loud[100], 10000.0f * target);
    EXPECT_EQ(limiter.last_scaling_factor_, target);
}

TEST_F(limiter_fixture, ChannelsKeepTheirOwnGain)
{
    audio_limiter_t quiet{};
    audio_limiter_init(&quiet);
    std::vector<float> loud(160, 40000.0f), soft(160, 1000.0f);
    limit_audio_data(&limiter, loud.data(), loud.size());
    limit_audio_data(&quiet, soft.data(), soft.size());
    EXPECT_EQ(limiter.last_scaling_factor_, 32768.0f / 40000.0f);
    EXPECT_EQ(quiet.last_scaling_factor_, 1.0f);
    EXPECT_EQ(soft[0], 1000.0f);  // the loud channel's gain did not leak into the quiet one's first sub-frame
}

TEST_F(limiter_fixture, TooFewSamplesAreLeftAlone)
{
    std::vector<float> samples(9, 50000.0f);
    limit_audio_data(&limiter, samples.data(), samples.size());
    EXPECT_EQ(samples, std::vector<float>(9, 50000.0f));
    limit_audio_data(&limiter, nullptr, 160);
    limit_audio_data(nullptr, samples.data(), samples.size());
}

TEST(AudioLimiterGain, KneeRowsAndFullScale)
{
    EXPECT_EQ(audio_limiter_gain(0), 1.0f);
    EXPECT_EQ(audio_limiter_gain(30057), 1.0f);
    // The line of the segment that holds the level; the last row continues past its start.
    EXPECT_EQ(audio_limiter_gain(30100), -3.515235676e-07f * 30100.0f + 1.0105659f);
    EXPECT_EQ(audio_limiter_gain(36400), -1.975903069e-05f * 36400.0f + 1.6176474f);
    EXPECT_EQ(audio_limiter_gain(36700), -1.939277900e-05f * 36700.0f + 1.6042517f);
    EXPECT_EQ(audio_limiter_gain(36767), 32768.0f / 36767.0f);
    // The curve never rises with the level, never exceeds 1, and maps no peak above full scale.
    float previous = 1.0f;
    for (int level = 30058; level < 40000; level += 37) {
        const float gain = audio_limiter_gain(level);
        EXPECT_LE(gain, previous) << level;
        EXPECT_LE(gain * level, 32768.0f + 4.0f) << level;
        previous = gain;
    }
}

// Several calls of mixed loudness (a quiet start, a swelling tone, a hard onset, a release), compared with the
// Python transcription sample for sample.
TEST(AudioLimiterOracle, BitExactAgainstTheFormulas)
{
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    for (size_t call : {160u, 330u}) {
        std::vector<float> input;
        const size_t calls = 24;
        for (size_t c = 0; c < calls; ++c) {
            const double envelope = c < 4 ? 8000.0 : (c < 12 ? 8000.0 + 4000.0 * (c - 4) : (c < 18 ? 60000.0 : 20000.0));
            for (size_t i = 0; i < call; ++i)
                input.push_back(static_cast<float>(envelope * std::sin(2 * kPi * 440.0 * (c * call + i) / 16000.0) +
                                                   0.25 * static_cast<double>(i % 7)));
        }
        ASSERT_TRUE(write_raw(dir.file("in.f32"), input));
        int status = 0;
        const std::string log = audio_oracle::python_oracle(
            "limiter " + std::to_string(call) + " " + dir.file("in.f32") + " " + dir.file("out.f32"), &status);
        ASSERT_EQ(status, 0) << log;
        const auto expected = read_raw<float>(dir.file("out.f32"));
        ASSERT_EQ(expected.size(), input.size());

        audio_limiter_t limiter{};
        audio_limiter_init(&limiter);
        std::vector<float> output = input;
        for (size_t at = 0; at < output.size(); at += call) limit_audio_data(&limiter, output.data() + at, call);
        size_t differing = 0;
        for (size_t i = 0; i < output.size(); ++i) differing += output[i] != expected[i];
        EXPECT_EQ(differing, 0u) << "call size " << call;
    }
}

// ---- volume ----

TEST(AudioVolume, RefusedAndUnchangedCases)
{
    std::vector<int16_t> samples = {1000, -1000, 32767, -32768};
    const auto before = samples;
    EXPECT_EQ(velmo_rtc_set_audio_vol(samples.data(), 8, 100), 0);
    EXPECT_EQ(velmo_rtc_set_audio_vol(samples.data(), 8, 99), 0);
    EXPECT_EQ(velmo_rtc_set_audio_vol(samples.data(), 8, 101), 0);
    EXPECT_EQ(velmo_rtc_set_audio_vol(samples.data(), 8, 401), -1);
    EXPECT_EQ(velmo_rtc_set_audio_vol(samples.data(), 8, -1), -1);
    EXPECT_EQ(velmo_rtc_set_audio_vol(samples.data(), 0, 50), -1);
    EXPECT_EQ(velmo_rtc_set_audio_vol(nullptr, 8, 50), -1);
    EXPECT_EQ(velmo_rtc_set_audio_vol(samples.data(), 1, 50), 0);  // no whole sample
    EXPECT_EQ(samples, before);
    EXPECT_EQ(velmo_rtc_set_audio_vol(samples.data(), 8, 0), 0);
    EXPECT_EQ(samples, std::vector<int16_t>(4, 0));
}

TEST(AudioVolume, FullScaleAt400StaysInRange)
{
    // Past the end of the soft-clip table the last entry applies: full scale maps to full scale.
    std::vector<int16_t> samples = {32767, -32768, 30000, -30000};
    EXPECT_EQ(velmo_rtc_set_audio_vol(samples.data(), 8, 400), 0);
    EXPECT_EQ(samples[0], 32767);
    EXPECT_EQ(samples[1], -32768);
    EXPECT_EQ(samples[2], 32767);
    EXPECT_EQ(samples[3], -32768);
}

TEST(AudioVolumeOracle, BitExactAgainstTheFormulas)
{
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    const auto input = full_range(4000);
    ASSERT_TRUE(write_raw(dir.file("in.s16"), input));
    for (int vol : {0, 1, 37, 98, 102, 150, 250, 366, 367, 400}) {
        int status = 0;
        const std::string log = audio_oracle::python_oracle(
            "volume " + std::to_string(vol) + " " + dir.file("in.s16") + " " + dir.file("out.s16"), &status);
        ASSERT_EQ(status, 0) << log;
        auto output = input;
        ASSERT_EQ(velmo_rtc_set_audio_vol(output.data(), static_cast<int>(output.size() * 2), vol), 0);
        EXPECT_EQ(output, read_raw<int16_t>(dir.file("out.s16"))) << "volume " << vol;
    }
}

// ---- resamplers ----

struct resampler_fixture : ::testing::Test {
    void SetUp() override { audio_resampler_reset_for_test(); }
};

TEST_F(resampler_fixture, FiveSamplesGiveTwoAndTheFifthIsUnused)
{
    const std::vector<int16_t> in = {1000, 2000, 3000, 4000, 5000};
    std::vector<int16_t> out(4, 0x5555);
    velmo_rtc_downsampleby2(in.data(), in.size(), out.data());
    EXPECT_EQ(out[2], 0x5555);
    EXPECT_EQ(out[3], 0x5555);
    // Same output without the fifth sample, from the same starting state.
    audio_resampler_reset_for_test();
    std::vector<int16_t> four(2);
    velmo_rtc_downsampleby2(in.data(), 4, four.data());
    EXPECT_EQ(out[0], four[0]);
    EXPECT_EQ(out[1], four[1]);
}

TEST_F(resampler_fixture, BitExactAgainstTheFormulasThroughTheSharedState)
{
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    auto input = full_range(1200);
    const auto sine = tone(700.0, 16000, 600, 30000.0);
    input.insert(input.end(), sine.begin(), sine.end());
    ASSERT_TRUE(write_raw(dir.file("in.s16"), input));
    // Alternating directions share one state; odd lengths leave their last sample unused.
    const std::vector<std::pair<char, size_t>> steps = {{'d', 160}, {'u', 80}, {'d', 5}, {'u', 33}, {'d', 321},
                                                        {'u', 1},   {'d', 600}, {'u', 600}};
    std::string plan;
    std::vector<int16_t> output;
    size_t at = 0;
    for (const auto &[direction, n] : steps) {
        plan += (plan.empty() ? "" : ",") + std::string(1, direction) + std::to_string(n);
        std::vector<int16_t> out(direction == 'd' ? n / 2 : 2 * n);
        if (direction == 'd')
            velmo_rtc_downsampleby2(input.data() + at, n, out.data());
        else
            velmo_rtc_upsampleby2(input.data() + at, n, out.data());
        output.insert(output.end(), out.begin(), out.end());
        at += n;
    }
    int status = 0;
    const std::string log =
        audio_oracle::python_oracle("resample " + plan + " " + dir.file("in.s16") + " " + dir.file("out.s16"), &status);
    ASSERT_EQ(status, 0) << log;
    EXPECT_EQ(output, read_raw<int16_t>(dir.file("out.s16")));
}

struct sox_stat {
    double rough_frequency = -1;
    double rms = -1;
};

// sox's rough frequency comes from the RMS of first differences, f' = rate / pi x sin(pi f / rate): an exact
// 1 kHz tone reads 974 Hz at 8 kHz. Undo that known bias to get the tone's frequency.
double sox_tone_frequency(double rough, int rate)
{
    return rate / kPi * std::asin(kPi * rough / rate);
}

sox_stat sox_measure(const std::string &file, int rate)
{
    int status = 0;
    const std::string out = audio_oracle::run(
        "sox -t raw -r " + std::to_string(rate) + " -e signed -b 16 -c 1 -L " + file + " -n stat", &status);
    sox_stat stat;
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(Rough\s+frequency:\s+(-?\d+))"))) stat.rough_frequency = std::stod(m[1]);
    if (std::regex_search(out, m, std::regex(R"(RMS\s+amplitude:\s+([0-9.eE+-]+))"))) stat.rms = std::stod(m[1]);
    return stat;
}

TEST_F(resampler_fixture, SoxSeesTheToneKeptAndTheAliasRemoved)
{
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    int status = 0;
    audio_oracle::run("sox --version", &status);
    ASSERT_EQ(status, 0) << "sox is missing: scripts/install-deps installs it";

    const auto khz1 = tone(1000.0, 16000, 16000, 16000.0);
    std::vector<int16_t> half(khz1.size() / 2);
    velmo_rtc_downsampleby2(khz1.data(), khz1.size(), half.data());
    ASSERT_TRUE(write_raw(dir.file("down1k.s16"), half));
    const auto down = sox_measure(dir.file("down1k.s16"), 8000);
    EXPECT_NEAR(sox_tone_frequency(down.rough_frequency, 8000), 1000.0, 10.0);
    // ... and reads as sox's own 1 kHz tone does.
    audio_oracle::run("sox -n -r 8000 -b 16 -e signed -c 1 -L -t raw " + dir.file("sox1k.s16") + " synth 1 sine 1000 vol 0.5",
                      &status);
    ASSERT_EQ(status, 0);
    EXPECT_NEAR(down.rough_frequency, sox_measure(dir.file("sox1k.s16"), 8000).rough_frequency, 3.0);

    // 6 kHz is above the 4 kHz Nyquist limit of the output: the filter must remove it, not fold it to 2 kHz.
    audio_resampler_reset_for_test();
    const auto khz6 = tone(6000.0, 16000, 16000, 16000.0);
    std::vector<int16_t> folded(khz6.size() / 2);
    velmo_rtc_downsampleby2(khz6.data(), khz6.size(), folded.data());
    ASSERT_TRUE(write_raw(dir.file("in6k.s16"), khz6));
    ASSERT_TRUE(write_raw(dir.file("down6k.s16"), folded));
    const auto before = sox_measure(dir.file("in6k.s16"), 16000);
    const auto after = sox_measure(dir.file("down6k.s16"), 8000);
    ASSERT_GT(before.rms, 0.0);
    ASSERT_GE(after.rms, 0.0);
    const double attenuation_db = 20.0 * std::log10(before.rms / std::max(after.rms, 1e-9));
    RecordProperty("attenuation_6khz_db", std::to_string(attenuation_db));
    std::printf("6 kHz tone attenuated by %.1f dB when halving 16 kHz\n", attenuation_db);
    EXPECT_GT(attenuation_db, 30.0);

    audio_resampler_reset_for_test();
    const auto narrow = tone(1000.0, 8000, 8000, 16000.0);
    std::vector<int16_t> doubled(2 * narrow.size());
    velmo_rtc_upsampleby2(narrow.data(), narrow.size(), doubled.data());
    ASSERT_TRUE(write_raw(dir.file("up1k.s16"), doubled));
    const auto up = sox_measure(dir.file("up1k.s16"), 16000);
    EXPECT_NEAR(sox_tone_frequency(up.rough_frequency, 16000), 1000.0, 10.0);
    EXPECT_EQ(doubled.size(), 2 * narrow.size());
}

}  // namespace

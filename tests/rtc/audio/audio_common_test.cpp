/*
 * Table-driven checks of the audio_common helpers: audio_codec_option_check,
 * audio_data_length_check, the mappings between outer data-type ids, inner packet ids and codec
 * types, and the per-id codec table that gives sample rate and timestamp step. Each case prints
 * its inputs on failure.
 */
#include <gtest/gtest.h>

#include "audio/audio_common.h"
#include "rtc_enum.h"

namespace {

// Fields are type, rate, channels and duration; the type goes through rtc_enum_store so values
// outside the enum, such as 9, can be tested.
audio_codec_option_t option(int type, int rate, int channels, int duration)
{
    audio_codec_option_t opt{AUDIO_CODEC_DISABLED, rate, channels, duration};
    rtc_enum_store(&opt.audio_codec_type, type);  // callers may store any int
    return opt;
}

// From these cases, Opus accepts 16 and 48 kHz, G.722 only 16 kHz and G.711 only 8 kHz, each with
// one channel. Opus durations of 0, 20, 40 and 100 ms pass, while 10, 25, 110 and -20 fail. A
// disabled codec passes with odd rates and channel counts, but not with a 10 ms duration.
TEST(AudioCodecOption, CheckTable)
{
    const struct {
        audio_codec_option_t opt;
        bool ok;
    } cases[] = {
        {option(AUDIO_CODEC_TYPE_OPUS, 16000, 1, 0), true},
        {option(AUDIO_CODEC_TYPE_OPUS, 48000, 1, 20), true},
        {option(AUDIO_CODEC_TYPE_OPUS, 32000, 1, 20), false},
        {option(AUDIO_CODEC_TYPE_G722, 16000, 1, 100), true},
        {option(AUDIO_CODEC_TYPE_G722, 8000, 1, 20), false},
        {option(AUDIO_CODEC_TYPE_G711A, 8000, 1, 40), true},
        {option(AUDIO_CODEC_TYPE_G711U, 16000, 1, 40), false},
        {option(AUDIO_CODEC_TYPE_G711U, 8000, 2, 20), false},
        {option(AUDIO_CODEC_TYPE_OPUS, 16000, 2, 20), false},
        {option(AUDIO_CODEC_TYPE_OPUS, 16000, 1, 10), false},
        {option(AUDIO_CODEC_TYPE_OPUS, 16000, 1, 25), false},
        {option(AUDIO_CODEC_TYPE_OPUS, 16000, 1, 110), false},
        {option(AUDIO_CODEC_TYPE_OPUS, 16000, 1, -20), false},
        {option(AUDIO_CODEC_DISABLED, 1234, 7, 60), true},
        {option(AUDIO_CODEC_DISABLED, 0, 0, 10), false},
        {option(9, 1234, 1, 20), true},  // unknown types are judged by channels alone
    };
    for (const auto &c : cases)
        EXPECT_EQ(audio_codec_option_check(&c.opt), c.ok)
            << rtc_enum_value(c.opt.audio_codec_type) << " " << c.opt.pcm_sample_rate << " " << c.opt.pcm_channel_num << " "
            << c.opt.pcm_duration;
    // A null option counts as valid.
    EXPECT_TRUE(audio_codec_option_check(nullptr));
}

TEST(AudioCodecOption, DataLengthTable)
{
    const auto opus16 = option(AUDIO_CODEC_TYPE_OPUS, 16000, 1, 0);
    const auto opus16_40 = option(AUDIO_CODEC_TYPE_OPUS, 16000, 1, 40);
    const auto disabled = option(AUDIO_CODEC_DISABLED, 0, 0, 0);
    const auto disabled_40 = option(AUDIO_CODEC_DISABLED, 0, 0, 40);
    // At 16 kHz PCM, 640 bytes are 320 samples (20 ms) and 320 bytes are 10 ms, while 700 bytes
    // (350 samples) are refused. G.711 with a disabled option takes 160 bytes for 20 ms, and 320
    // bytes only when the duration is 40. For G.722, 161 halves to 80 in integer division and
    // passes, while 162 halves to 81 and fails. AAC lengths are not checked.
    const struct {
        int len;
        audio_data_type_e type;
        const audio_codec_option_t *opt;
        bool ok;
    } cases[] = {
        {640, AUDIO_DATA_TYPE_PCM, &opus16, true},   // 20 ms
        {320, AUDIO_DATA_TYPE_PCM, &opus16, true},   // 10 ms
        {1280, AUDIO_DATA_TYPE_PCM, &opus16, true},  // 40 ms: n x 25 = rate
        {1280, AUDIO_DATA_TYPE_PCM, &opus16_40, true},
        {700, AUDIO_DATA_TYPE_PCM, &opus16, false},
        {160, AUDIO_DATA_TYPE_PCMA, &disabled, true},
        {320, AUDIO_DATA_TYPE_PCMA, &disabled, false},
        {320, AUDIO_DATA_TYPE_PCMU, &disabled_40, true},
        {161, AUDIO_DATA_TYPE_G722, &disabled, true},  // the byte length is halved first
        {162, AUDIO_DATA_TYPE_G722, &disabled, false},
        {999, AUDIO_DATA_TYPE_AACLC, &disabled, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(audio_data_length_check(c.len, c.type, c.opt), c.ok) << c.len << " type " << c.type;
}

TEST(AudioCodecIds, MapsBothWays)
{
    // Several outer ids map to inner ones, PCM maps to none, both Opus wide variants map back to
    // the same outer id, and the two-channel G.722 id has no outer id.
    EXPECT_EQ(audio_codec_to_inner(AUDIO_DATA_TYPE_OPUS), AUDIO_TYPE_OPUS);
    EXPECT_EQ(audio_codec_to_inner(AUDIO_DATA_TYPE_AACLC_16K), AUDIO_TYPE_AACLC2);
    EXPECT_EQ(audio_codec_to_inner(AUDIO_DATA_TYPE_PCM), AUDIO_TYPE_UNKNOWN);
    EXPECT_EQ(audio_codec_to_outer(AUDIO_TYPE_OPUSSWB), AUDIO_DATA_TYPE_OPUS);
    EXPECT_EQ(audio_codec_to_outer(AUDIO_TYPE_G722_2CH), AUDIO_TYPE_UNKNOWN);
    EXPECT_EQ(audio_codec_to_outer(AUDIO_TYPE_HEAAC), AUDIO_DATA_TYPE_HEAAC);
    EXPECT_EQ(audio_get_inner_codec_by_option(AUDIO_CODEC_TYPE_OPUS, 48000, 1), AUDIO_TYPE_OPUSFB);
    EXPECT_EQ(audio_get_inner_codec_by_option(AUDIO_CODEC_TYPE_OPUS, 32000, 1), AUDIO_TYPE_UNKNOWN);
    EXPECT_EQ(audio_get_inner_codec_by_option(AUDIO_CODEC_TYPE_G711U, 8000, 1), AUDIO_TYPE_PCMU);
    EXPECT_TRUE(audio_codec_is_match(AUDIO_CODEC_TYPE_OPUS, AUDIO_TYPE_OPUSSWB));
    EXPECT_TRUE(audio_codec_is_match(AUDIO_CODEC_TYPE_G722, AUDIO_TYPE_G722_2CH));
    EXPECT_FALSE(audio_codec_is_match(AUDIO_CODEC_TYPE_G711A, AUDIO_TYPE_PCMU));
    EXPECT_FALSE(audio_codec_is_match(AUDIO_CODEC_DISABLED, AUDIO_TYPE_PCMU));
    // 66 and 79 count as AAC ids and 80 does not.
    EXPECT_TRUE(audio_codec_is_aac(66));
    EXPECT_TRUE(audio_codec_is_aac(79));
    EXPECT_FALSE(audio_codec_is_aac(80));
    // G.711 µ-law has a two-channel inner id for the echo-reference path and Opus has none.
    EXPECT_EQ(audio_codec_to_downlink_3a_inner(AUDIO_CODEC_TYPE_G711U), AUDIO_TYPE_PCMU_2CH);
    EXPECT_EQ(audio_codec_to_downlink_3a_inner(AUDIO_CODEC_TYPE_OPUS), AUDIO_TYPE_UNKNOWN);

    // With default options any codec passes; once downlink AEC is enabled, Opus is rejected while
    // G.722 is still accepted.
    rtc_audio_process_options_t process{};
    auto opus = option(AUDIO_CODEC_TYPE_OPUS, 16000, 1, 0);
    auto g722 = option(AUDIO_CODEC_TYPE_G722, 16000, 1, 0);
    EXPECT_TRUE(audio_codec_downlink_3a_options_validated(&process, &opus));
    process.enable_downlink_aec = true;
    EXPECT_FALSE(audio_codec_downlink_3a_options_validated(&process, &opus));
    EXPECT_TRUE(audio_codec_downlink_3a_options_validated(&process, &g722));
}

// The step is the number of timestamp units per frame of the given duration, e.g. OPUSFB at 48 kHz
// for 20 ms gives 960, PCMA at 8 kHz for 60 ms gives 480. G.722 steps 160 per 20 ms, and a
// duration of 0 is treated as 20 ms.
TEST(AudioCodecTable, TimestampStepPerFrame)
{
    const struct {
        uint8_t inner;
        int duration;
        uint16_t step;
    } cases[] = {
        {AUDIO_TYPE_G722, 20, 160}, {AUDIO_TYPE_G722, 0, 160},    {AUDIO_TYPE_G722, 40, 320},
        {AUDIO_TYPE_OPUS, 40, 640}, {AUDIO_TYPE_OPUSFB, 20, 960}, {AUDIO_TYPE_PCMA, 60, 480},
        {AUDIO_TYPE_AACLC, 40, 960}, {AUDIO_TYPE_HEAAC, 100, 1920},
    };
    for (const auto &c : cases) {
        audio_codec_inst_t inst = audio_codec_inst_get(c.inner);
        EXPECT_EQ(audio_codec_get_sample_per_frame(&inst, c.duration), c.step) << int(c.inner) << "/" << c.duration;
    }
    // An id outside the table yields the NONE codec and a sample rate of 0 rather than failing.
    audio_codec_inst_t none = audio_codec_inst_get(200);
    EXPECT_EQ(none.codec, AUDIO_CODEC_INST_NONE);
    EXPECT_EQ(none.sample_rate, 0);
    audio_codec_inst_t cnfb = audio_codec_inst_get(AUDIO_TYPE_CNFB);
    EXPECT_EQ(cnfb.sample_rate, 48000);
    EXPECT_EQ(cnfb.encode_interval, 1440);
}

}  // namespace

/*
 * Translates between the application's data types, the library's PCM codec types and one-byte
 * inner ids, and answers questions about them from two constant tables. Every lookup is a linear
 * scan that returns the first matching row. The option check and the frame-length check both
 * reduce a frame to its 20 ms equivalent before comparing it with the sample rate. The timestamp
 * step of a frame comes from the codec table's 20 ms sample count, scaled by the frame's duration.
 */
#include "audio/audio_common.h"

#include <array>

#include "rtc_enum.h"
#include "rtc_log.h"

namespace {

// One data type and the inner id it is sent with.
struct data_type_inner {
    audio_data_type_e data_type;
    uint8_t inner;
};

// Each data type and each inner id appears at most once, so the scans in both directions are
// unambiguous; AUDIO_TYPE_OPUSSWB has no row here and is special-cased in audio_codec_to_outer.
constexpr std::array kDataTypeInner = {
    data_type_inner{AUDIO_DATA_TYPE_OPUS, AUDIO_TYPE_OPUS},
    data_type_inner{AUDIO_DATA_TYPE_OPUSFB, AUDIO_TYPE_OPUSFB},
    data_type_inner{AUDIO_DATA_TYPE_PCMA, AUDIO_TYPE_PCMA},
    data_type_inner{AUDIO_DATA_TYPE_PCMU, AUDIO_TYPE_PCMU},
    data_type_inner{AUDIO_DATA_TYPE_G722, AUDIO_TYPE_G722},
    data_type_inner{AUDIO_DATA_TYPE_AACLC_8K, AUDIO_TYPE_AACLC3},
    data_type_inner{AUDIO_DATA_TYPE_AACLC_16K, AUDIO_TYPE_AACLC2},
    data_type_inner{AUDIO_DATA_TYPE_AACLC, AUDIO_TYPE_AACLC},
    data_type_inner{AUDIO_DATA_TYPE_HEAAC, AUDIO_TYPE_HEAAC},
    data_type_inner{AUDIO_DATA_TYPE_GENERIC, AUDIO_TYPE_GENERIC},
};

// Per inner id: sample rate, samples of one 20 ms frame (PCMU: 8000 Hz x 0.02 s = 160) and channel
// count; the AAC rows give the AAC frame size instead.
constexpr std::array kCodecMap = {
    audio_codec_inst_t{AUDIO_TYPE_CN, 8000, 160, 1},
    audio_codec_inst_t{AUDIO_TYPE_PCMU, 8000, 160, 1},
    audio_codec_inst_t{AUDIO_TYPE_PCMA, 8000, 160, 1},
    audio_codec_inst_t{AUDIO_TYPE_G722, 16000, 320, 1},
    audio_codec_inst_t{AUDIO_TYPE_AACLC3_2CH, 8000, 960, 2},
    audio_codec_inst_t{AUDIO_TYPE_AACLC3, 8000, 960, 1},
    audio_codec_inst_t{AUDIO_TYPE_AACLC2_2CH, 16000, 960, 2},
    audio_codec_inst_t{AUDIO_TYPE_AACLC2, 16000, 960, 1},
    audio_codec_inst_t{AUDIO_TYPE_AACLC1_2CH, 48000, 960, 2},
    audio_codec_inst_t{AUDIO_TYPE_AACLC1, 44100, 960, 1},
    audio_codec_inst_t{AUDIO_TYPE_HEAAC2, 48000, 1920, 1},
    audio_codec_inst_t{AUDIO_TYPE_HEAAC2_2CH, 48000, 1920, 2},
    audio_codec_inst_t{AUDIO_TYPE_AACLC_2CH, 48000, 960, 2},
    audio_codec_inst_t{AUDIO_TYPE_AACLC, 48000, 960, 1},
    audio_codec_inst_t{AUDIO_TYPE_HWAAC, 32000, 960, 1},
    audio_codec_inst_t{AUDIO_TYPE_HEAAC_2CH, 48000, 1920, 2},
    audio_codec_inst_t{AUDIO_TYPE_HEAAC, 32000, 1920, 1},
    audio_codec_inst_t{AUDIO_TYPE_QV7, 16000, 640, 1},
    audio_codec_inst_t{AUDIO_TYPE_TELV, 16000, 320, 1},
    audio_codec_inst_t{AUDIO_TYPE_SILKWB, 16000, 320, 1},
    audio_codec_inst_t{AUDIO_TYPE_GAVO, 32000, 640, 1},
    audio_codec_inst_t{AUDIO_TYPE_LPCNET, 32000, 1280, 1},
    audio_codec_inst_t{AUDIO_TYPE_CNWB, 16000, 320, 1},
    audio_codec_inst_t{AUDIO_TYPE_CNSWB, 32000, 640, 1},
    audio_codec_inst_t{AUDIO_TYPE_CNFB, 48000, 1440, 1},
    audio_codec_inst_t{AUDIO_TYPE_OPUS, 16000, 320, 1},
    audio_codec_inst_t{AUDIO_TYPE_OPUSSWB, 32000, 640, 1},
    audio_codec_inst_t{AUDIO_TYPE_OPUSFB, 48000, 960, 1},
    audio_codec_inst_t{AUDIO_TYPE_GENERIC, 16000, 320, 1},
};
// Adding or removing a row must update this count.
static_assert(kCodecMap.size() == 29);

// Sample count of 20 ms for a frame of n samples lasting `duration` ms (0: already 20 ms).
constexpr int _samples_per_20ms(int n, int duration) { return duration != 0 ? n / duration * 20 : n; }

}  // namespace

extern "C" {

uint8_t audio_codec_to_inner(audio_data_type_e data_type)
{
    for (const auto &m : kDataTypeInner)
        if (m.data_type == data_type) return m.inner;
    return AUDIO_TYPE_UNKNOWN;
}

// AUDIO_TYPE_OPUSSWB is sent for Opus data but has no table row, so it is answered before the
// scan; an id without a row yields 254, a value from the inner-id enum, through this data-type
// return.
uint8_t audio_codec_to_outer(uint8_t inner)
{
    if (inner == AUDIO_TYPE_OPUSSWB) return AUDIO_DATA_TYPE_OPUS;
    for (const auto &m : kDataTypeInner)
        if (m.inner == inner) return (uint8_t)m.data_type;
    return AUDIO_TYPE_UNKNOWN;
}

// Opus maps only at 16000 or 48000 Hz; 32000 gives AUDIO_TYPE_UNKNOWN even though an OPUSSWB id
// exists. The channel count is not used.
uint8_t audio_get_inner_codec_by_option(audio_codec_type_e codec_type, int sample_rate, int /*channels*/)
{
    switch (codec_type) {
    case AUDIO_CODEC_TYPE_OPUS:
        if (sample_rate == 16000) return AUDIO_TYPE_OPUS;
        if (sample_rate == 48000) return AUDIO_TYPE_OPUSFB;
        return AUDIO_TYPE_UNKNOWN;
    case AUDIO_CODEC_TYPE_G722: return AUDIO_TYPE_G722;
    case AUDIO_CODEC_TYPE_G711A: return AUDIO_TYPE_PCMA;
    case AUDIO_CODEC_TYPE_G711U: return AUDIO_TYPE_PCMU;
    default: return AUDIO_TYPE_UNKNOWN;
    }
}

// Each G.7xx decoder also accepts its _2CH id, the two-channel echo-reference payload; an Opus
// decoder accepts all three Opus rate ids.
bool audio_codec_is_match(audio_codec_type_e codec_type, uint8_t inner)
{
    switch (codec_type) {
    case AUDIO_CODEC_TYPE_OPUS:
        return inner == AUDIO_TYPE_OPUS || inner == AUDIO_TYPE_OPUSSWB || inner == AUDIO_TYPE_OPUSFB;
    case AUDIO_CODEC_TYPE_G722: return inner == AUDIO_TYPE_G722 || inner == AUDIO_TYPE_G722_2CH;
    case AUDIO_CODEC_TYPE_G711A: return inner == AUDIO_TYPE_PCMA || inner == AUDIO_TYPE_PCMA_2CH;
    case AUDIO_CODEC_TYPE_G711U: return inner == AUDIO_TYPE_PCMU || inner == AUDIO_TYPE_PCMU_2CH;
    default: return false;
    }
}

// Depends on the AAC ids occupying the enum range 66 to 79.
bool audio_codec_is_aac(uint8_t inner) { return inner >= AUDIO_TYPE_AACLC3_2CH && inner <= AUDIO_TYPE_HEAAC; }

bool audio_codec_option_check(const audio_codec_option_t *option)
{
    if (option == nullptr) return true;
    int duration = option->pcm_duration;
    // Durations accepted: 0 or 20, 30, ... 100 ms; 10 is excluded by name and 25 by the remainder
    // test.
    if (duration < 0 || duration > 100 || duration == 10 || duration % 10 != 0) return false;
    switch (rtc_enum_value(option->audio_codec_type)) {
    // A disabled codec is accepted before the sample rate or channel count are looked at.
    case AUDIO_CODEC_DISABLED: return true;
    case AUDIO_CODEC_TYPE_OPUS:
        if (option->pcm_sample_rate != 16000 && option->pcm_sample_rate != 48000) return false;
        break;
    case AUDIO_CODEC_TYPE_G722:
        if (option->pcm_sample_rate != 16000) return false;
        break;
    case AUDIO_CODEC_TYPE_G711A:
    case AUDIO_CODEC_TYPE_G711U:
        if (option->pcm_sample_rate != 8000) return false;
        break;
    default: break;  // an unknown codec type is judged by its channel count alone
    }
    return option->pcm_channel_num == 1;
}

bool audio_codec_downlink_3a_options_validated(const rtc_audio_process_options_t *process,
                                               const audio_codec_option_t *option)
{
    if (process == nullptr || !process->enable_downlink_aec) return true;
    if (option == nullptr) return false;
    const int type = rtc_enum_value(option->audio_codec_type);
    return type == AUDIO_CODEC_TYPE_G722 || type == AUDIO_CODEC_TYPE_G711A || type == AUDIO_CODEC_TYPE_G711U;
}

uint8_t audio_codec_to_downlink_3a_inner(audio_codec_type_e codec_type)
{
    switch (codec_type) {
    case AUDIO_CODEC_TYPE_G722: return AUDIO_TYPE_G722_2CH;
    case AUDIO_CODEC_TYPE_G711A: return AUDIO_TYPE_PCMA_2CH;
    case AUDIO_CODEC_TYPE_G711U: return AUDIO_TYPE_PCMU_2CH;
    default:
        RTC_LOGW(LM_CODEC, "[Dlink] audio codec=%u invalid\n", (unsigned)codec_type);
        return AUDIO_TYPE_UNKNOWN;
    }
}

// With a codec: len bytes are halved to samples and scaled to 20 ms, then accepted when rate is
// 100, 200, 400 or 25 times that count, or 50 times it equals 1, 3, 4, 5 or 6 times the rate. At
// 16000 Hz that allows 80, 160, 40, 640, 320, 960, 1280, 1600 or 1920. A non-Opus codec that fails
// the first test is still accepted. Example: 40 ms, 2560 bytes gives 1280 samples, 1280 / 40 x 20
// = 640, and 640 x 25 = 16000, so it is accepted.
bool audio_data_length_check(int len, audio_data_type_e data_type, const audio_codec_option_t *option)
{
    int n = len >> 1;
    int duration = option != nullptr ? option->pcm_duration : 0;
    const int codec = option != nullptr ? rtc_enum_value(option->audio_codec_type) : AUDIO_CODEC_DISABLED;

    if (codec != AUDIO_CODEC_DISABLED) {
        n = _samples_per_20ms(n, duration);
        const long long rate = option->pcm_sample_rate;
        if (n * 100ll == rate || n * 200ll == rate) return true;
        if (codec != AUDIO_CODEC_TYPE_OPUS) return true;
        if (n * 400ll == rate || n * 25ll == rate) return true;
        for (int m : {1, 3, 4, 5, 6})
            if (n * 50ll == rate * m) return true;
        return false;
    }

    // No codec: G.711 and G.722 data must come to exactly 80 bytes per 20 ms, for example 160
    // bytes at 40 ms. Other data types pass. The division in _samples_per_20ms truncates before
    // multiplying.
    n = _samples_per_20ms(n, duration);
    if (data_type == AUDIO_DATA_TYPE_PCMA || data_type == AUDIO_DATA_TYPE_PCMU || data_type == AUDIO_DATA_TYPE_G722)
        return n == 80;
    return true;
}

// Returns the row by value; an unknown id is logged and gives the none marker with zero rate,
// interval and channels.
audio_codec_inst_t audio_codec_inst_get(uint8_t inner)
{
    for (const auto &row : kCodecMap)
        if (row.codec == inner) return row;
    RTC_LOGW(LM_CODEC, "Invalid codec=%d\n", (int)inner);
    return audio_codec_inst_t{AUDIO_CODEC_INST_NONE, 0, 0, 0};
}

uint16_t audio_codec_get_sample_per_frame(const audio_codec_inst_t *inst, int duration_ms)
{
    // AAC steps by its fixed frame size whatever the duration; the 0xFF guard keeps the 32-bit
    // none marker from being narrowed into an id.
    if (inst->codec <= 0xFF && audio_codec_is_aac((uint8_t)inst->codec)) return (uint16_t)inst->encode_interval;
    int step = inst->encode_interval;
    // G.722 frames advance the timestamp at 8000 per second although the codec samples at 16000 Hz.
    if (inst->codec == AUDIO_TYPE_G722) step /= 2;
    // Scales the per-millisecond step: OPUSFB at 60 ms gives 960 / 20 x 60 = 2880, and G.722 at 40
    // ms gives 160 / 20 x 40 = 320. A none row gives 0.
    if (duration_ms != 0 && duration_ms != 20) step = duration_ms * (step / 20);
    return (uint16_t)step;
}

}  // extern "C"

/*
 * Creates, runs and destroys audio encoders and decoders for Opus, G.722, G.711 A-law and G.711
 * mu-law through one acm_encoder_t and one acm_decoder_t, switching on codec_type in every call.
 * Opus goes through the VelmoRtcOpus wrapper and G.722 through spandsp state objects, and destroy
 * frees both. G.711 uses lookup tables built at compile time from the segment functions; the codec
 * object only points at a static table, so there is nothing to free for it. The audio_*_create
 * functions build parameters with the fixed send bit rate and hand them to acm_create_*. Encode
 * takes its input length in bytes of 16-bit PCM, and decode returns twice the decoded sample
 * count.
 */
#include "audio/audio_codec.h"

#include <spandsp.h>

#include <array>
#include <cstring>

#include "huro_mm.h"
#include "opus_interface.h"
#include "rtc_log.h"

namespace {

// Send encoders run at a fixed bit rate; only Opus uses it.
constexpr int kSendBitRate = 64000;

// G.711 in the segment form of the common reference implementation.
constexpr int16_t kSegAEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
constexpr int16_t kSegUEnd[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
constexpr int kUlawBias = 0x84;
constexpr int kUlawClip = 8159;

// Returns the first index whose end is at least value, or 8 when value is past every end; e.g. 100
// against kSegAEnd passes 0x1F and 0x3F and stops at 0x7F, giving 2.
constexpr int _segment(int value, const int16_t (&ends)[8])
{
    for (int i = 0; i < 8; ++i)
        if (value <= ends[i]) return i;
    return 8;
}

constexpr uint8_t _linear_to_alaw(int16_t sample)
{
    // The sample is cut to its top 13 bits. A negative value becomes -pcm - 1, so -1 maps to 0,
    // and the mask chosen by the sign is XORed onto the code at the end. A magnitude past the last
    // segment gives code 0x7F before the mask.
    int pcm = sample >> 3;
    int mask = 0xD5;
    if (pcm < 0) {
        mask = 0x55;
        pcm = -pcm - 1;
    }
    int seg = _segment(pcm, kSegAEnd);
    if (seg >= 8) return (uint8_t)(0x7F ^ mask);
    int aval = seg << 4;
    // Segments 0 and 1 both take their four mantissa bits from pcm >> 1, and higher segments shift
    // by seg; e.g. pcm 100 in segment 2 gives (100 >> 2) & 0xF = 9 and a code of 0x29 before the
    // mask.
    aval |= seg < 2 ? (pcm >> 1) & 0xF : (pcm >> seg) & 0xF;
    return (uint8_t)(aval ^ mask);
}

constexpr uint8_t _linear_to_ulaw(int16_t sample)
{
    // The sample is cut to its top 14 bits and its magnitude clipped at kUlawClip. The bias,
    // shifted down by 2 to match, is added before the segment is found.
    int pcm = sample >> 2;
    int mask = 0xFF;
    if (pcm < 0) {
        pcm = -pcm;
        mask = 0x7F;
    }
    if (pcm > kUlawClip) pcm = kUlawClip;
    pcm += kUlawBias >> 2;
    int seg = _segment(pcm, kSegUEnd);
    if (seg >= 8) return (uint8_t)(0x7F ^ mask);
    // The mantissa bits come from pcm >> (seg + 1).
    int uval = (seg << 4) | ((pcm >> (seg + 1)) & 0xF);
    return (uint8_t)(uval ^ mask);
}

constexpr int16_t _alaw_to_linear(uint8_t code)
{
    // The XOR with 0x55 undoes the encoder's mask, and the top bit of the result marks a positive
    // sample. The mantissa goes to bits 4 to 7, with 8 added in segment 0 and 0x108 added above
    // it. Segments 2 to 7 are then shifted left by seg - 1.
    int a = code ^ 0x55;
    int t = (a & 0xF) << 4;
    int seg = (a & 0x70) >> 4;
    if (seg == 0)
        t += 8;
    else if (seg == 1)
        t += 0x108;
    else
        t = (t + 0x108) << (seg - 1);
    return (int16_t)((a & 0x80) ? t : -t);
}

constexpr int16_t _ulaw_to_linear(uint8_t code)
{
    // Codes are stored inverted. The bias added here is taken off again after the exponent shift,
    // and bit 7 of the inverted code selects the negative result.
    int u = (~code) & 0xFF;
    int t = ((u & 0xF) << 3) + kUlawBias;
    t <<= (u & 0x70) >> 4;
    return (int16_t)((u & 0x80) ? (kUlawBias - t) : (t - kUlawBias));
}

// Fills an array by calling f on each index; the tables below are constexpr, so they are built at
// compile time.
template <typename T, size_t N, typename F>
constexpr std::array<T, N> _table(F f)
{
    std::array<T, N> table{};
    for (size_t i = 0; i < N; ++i) table[i] = f(i);
    return table;
}

// A-law codes depend only on the sample's top 13 bits and mu-law codes on its top 14, so the encode tables are
// indexed by those bits (the whole 16-bit table would be 8 and 4 times larger for the same codes).
constexpr int kAlawShift = 3;
constexpr int kUlawShift = 2;
// Entry i holds the code for sample i << kAlawShift read as signed 16-bit, which is why acm_encode
// looks up (uint16_t)pcm >> shift; e.g. sample -8 is 0xFFF8 and uses index 0x1FFF.
constexpr auto kLinearToAlaw = _table<uint8_t, (65536 >> kAlawShift)>(
    [](size_t i) { return _linear_to_alaw((int16_t)(uint16_t)(i << kAlawShift)); });
constexpr auto kLinearToUlaw = _table<uint8_t, (65536 >> kUlawShift)>(
    [](size_t i) { return _linear_to_ulaw((int16_t)(uint16_t)(i << kUlawShift)); });
constexpr auto kAlawToLinear = _table<int16_t, 256>([](size_t i) { return _alaw_to_linear((uint8_t)i); });
constexpr auto kUlawToLinear = _table<int16_t, 256>([](size_t i) { return _ulaw_to_linear((uint8_t)i); });

// Both the G.722 encoder and the G.722 decoder run at this fixed rate.
constexpr int kG722BitRate = 64000;

template <typename Object>
Object *_alloc(audio_codec_type_e type)
{
    // The zeroed allocation leaves every codec pointer NULL before the type is set, and destroy
    // relies on the type to decide what to free.
    auto *object = static_cast<Object *>(huro_calloc(1, sizeof(Object)));
    object->codec_type = type;
    return object;
}

int _create_opus_encoder(acm_encoder_t *encoder, const audio_codec_param_t *param)
{
    // Opus has no 32 kHz mode; such streams are encoded at 16 kHz.
    int rate = param->sample_rate == 32000 ? 16000 : param->sample_rate;
    // Application index 0 selects VoIP in the wrapper.
    if (VelmoRtcOpus_EncoderCreate(&encoder->opus_encoder, rate, param->channels, 0) != 0) {
        RTC_LOGW(LM_CODEC, "Encoder creation failed for Opus\n");
        return -1;
    }
    const char *failure = nullptr;
    if (VelmoRtcOpus_SetBitRate(encoder->opus_encoder, param->bit_rate) != 0)
        failure = "Setting initial bitrate failed for Opus\n";
    else if (VelmoRtcOpus_DisableDtx(encoder->opus_encoder) != 0)
        failure = "Disable Dtx failed for Opus\n";
    else if (VelmoRtcOpus_SetComplexity(encoder->opus_encoder, 0) != 0)
        failure = "Setting complexity failed for Opus\n";
    // Any failed setting frees the Opus instance here; acm_create_encoder then frees the object
    // itself.
    if (failure != nullptr) {
        RTC_LOGW(LM_CODEC, "%s", failure);
        VelmoRtcOpus_EncoderFree(encoder->opus_encoder);
        return -1;
    }
    RTC_LOGI(LM_CODEC, "audio opus_encoder initialized, sample_rate %d, channel_num %d\n", param->sample_rate,
             param->channels);
    return 0;
}

}  // namespace

extern "C" {

acm_encoder_t *acm_create_encoder(const audio_codec_param_t *param)
{
    if (param == nullptr) return nullptr;
    auto *encoder = _alloc<acm_encoder_t>(param->codec_type);
    // The parameters are copied so that acm_encode can later read the sample rate from the object.
    encoder->codec_param = *param;
    switch (param->codec_type) {
    case AUDIO_CODEC_TYPE_OPUS:
        if (_create_opus_encoder(encoder, param) != 0) break;
        return encoder;
    case AUDIO_CODEC_TYPE_G722:
        encoder->g722_encoder =
            g722_encode_init(nullptr, kG722BitRate, param->sample_rate == 8000 ? G722_SAMPLE_RATE_8000 : 0);
        if (encoder->g722_encoder == nullptr) break;
        return encoder;
    // G.711 keeps no per-stream state; the encoder points at the shared static table.
    case AUDIO_CODEC_TYPE_G711A: encoder->g711a_encoder = kLinearToAlaw.data(); return encoder;
    case AUDIO_CODEC_TYPE_G711U: encoder->g711u_encoder = kLinearToUlaw.data(); return encoder;
    default: break;
    }
    // Reached after a failed codec set-up or for an unknown type; any codec state has already been
    // released or was never made, so only the object is freed.
    huro_free(encoder);
    return nullptr;
}

int acm_destroy_encoder(acm_encoder_t *encoder)
{
    if (encoder == nullptr) return 0;
    // The G.711 tables are static, so only Opus and G.722 own state to free.
    if (encoder->codec_type == AUDIO_CODEC_TYPE_OPUS)
        VelmoRtcOpus_EncoderFree(encoder->opus_encoder);
    else if (encoder->codec_type == AUDIO_CODEC_TYPE_G722)
        g722_encode_free(encoder->g722_encoder);
    huro_free(encoder);
    return 0;
}

// The parameters of a channel's codec at the send bit rate: its encoders and, for peers, its decoders.
static audio_codec_param_t _stream_codec_param(audio_codec_type_e codec_type, int sample_rate, int channels)
{
    audio_codec_param_t param{};
    param.codec_type = codec_type;
    param.packet_type = (AUDIO_PACKET_TYPE)audio_get_inner_codec_by_option(codec_type, sample_rate, channels);
    param.sample_rate = sample_rate;
    param.channels = channels;
    param.bit_rate = kSendBitRate;
    return param;
}

acm_encoder_t *audio_encoder_create(audio_codec_type_e codec_type, int sample_rate, int channels)
{
    audio_codec_param_t param = _stream_codec_param(codec_type, sample_rate, channels);
    acm_encoder_t *encoder = acm_create_encoder(&param);
    RTC_LOGI(LM_CODEC, "audio_encoder_create %p\n", (void *)encoder);
    return encoder;
}

void audio_encoder_destroy(acm_encoder_t *encoder)
{
    if (encoder == nullptr) return;
    RTC_LOGI(LM_CODEC, "audio encoder destroy %p\n", (void *)encoder);
    acm_destroy_encoder(encoder);
}

// A stream's decoder: the same parameters as its sender's encoder.
acm_decoder_t *audio_decoder_create(audio_codec_type_e codec_type, int sample_rate, int channels)
{
    audio_codec_param_t param = _stream_codec_param(codec_type, sample_rate, channels);
    acm_decoder_t *decoder = acm_create_decoder(&param);
    RTC_LOGI(LM_CODEC, "audio_decoder_create %p\n", (void *)decoder);
    return decoder;
}

void audio_decoder_destroy(acm_decoder_t *decoder)
{
    if (decoder == nullptr) return;
    RTC_LOGI(LM_CODEC, "audio decoder destroy %p\n", (void *)decoder);
    acm_destroy_decoder(decoder);
}

int acm_encode(acm_encoder_t *encoder, const int16_t *pcm, int in_len, int channels, uint8_t *out, int *out_len)
{
    if (encoder == nullptr) {
        RTC_LOGW(LM_CODEC, "acm_encode without initialization\n");
        return -1;
    }
    if (pcm == nullptr || out == nullptr || out_len == nullptr || in_len < 0 || channels <= 0) return -1;
    // in_len is in bytes, so samples counts every channel's samples together. Opus is given
    // samples per channel instead; e.g. 1920 bytes of stereo gives 480.
    const int samples = in_len / 2;
    switch (encoder->codec_type) {
    case AUDIO_CODEC_TYPE_OPUS: {
        // *out_len holds the buffer room on entry and the encoded length on return; a negative
        // room is passed as 0.
        int res = VelmoRtcOpus_Encode(encoder->opus_encoder, pcm, (size_t)(in_len / channels / 2),
                                      (size_t)(*out_len > 0 ? *out_len : 0), out);
        if (res < 0) {
            RTC_LOGW(LM_CODEC, "VelmoRtcOpus_Encode failed\n");
            *out_len = 0;
            return -1;
        }
        *out_len = res;
        return 0;
    }
    case AUDIO_CODEC_TYPE_G711A:
    case AUDIO_CODEC_TYPE_G711U: {
        // One code byte per sample; never write past the caller's buffer.
        if (*out_len < samples) return -1;
        const bool alaw = encoder->codec_type == AUDIO_CODEC_TYPE_G711A;
        const uint8_t *table = alaw ? encoder->g711a_encoder : encoder->g711u_encoder;
        const int shift = alaw ? kAlawShift : kUlawShift;
        // Each sample is read as unsigned before the shift, so negative samples index the upper
        // half of the table.
        for (int i = 0; i < samples; ++i) out[i] = table[(uint16_t)pcm[i] >> shift];
        *out_len = samples;
        return 0;
    }
    case AUDIO_CODEC_TYPE_G722: {
        // 64 kbit/s: one byte per two input samples at 16 kHz, one byte per sample in the 8 kHz mode.
        const bool eight_k = encoder->codec_param.sample_rate == 8000;
        // The 16 kHz encoder takes samples in pairs: an odd count would read one past the caller's PCM.
        if (!eight_k && samples % 2 != 0) {
            RTC_LOGW(LM_CODEC, "g722 frame of %d samples at 16 kHz is not whole pairs\n", samples);
            return -1;
        }
        // For example, 320 samples at 16 kHz need 160 bytes of room, while 160 samples in the 8
        // kHz mode need 160.
        const int needed = eight_k ? samples : samples / 2;
        if (*out_len < needed) return -1;
        *out_len = g722_encode(encoder->g722_encoder, out, pcm, samples);
        return 0;
    }
    default:
        return -1;
    }
}

acm_decoder_t *acm_create_decoder(const audio_codec_param_t *param)
{
    if (param == nullptr) return nullptr;
    auto *decoder = _alloc<acm_decoder_t>(param->codec_type);
    decoder->codec_param = *param;
    switch (param->codec_type) {
    case AUDIO_CODEC_TYPE_OPUS:
        if (VelmoRtcOpus_DecoderCreate(&decoder->opus_decoder, param->sample_rate, param->channels) != 0) {
            RTC_LOGW(LM_CODEC, "Failed to create opus decoder\n");
            break;
        }
        return decoder;
    case AUDIO_CODEC_TYPE_G722:
        decoder->g722_decoder =
            g722_decode_init(nullptr, kG722BitRate, param->sample_rate == 8000 ? G722_SAMPLE_RATE_8000 : 0);
        if (decoder->g722_decoder == nullptr) break;
        return decoder;
    case AUDIO_CODEC_TYPE_G711A: decoder->g711a_decoder = kAlawToLinear.data(); return decoder;
    case AUDIO_CODEC_TYPE_G711U: decoder->g711u_decoder = kUlawToLinear.data(); return decoder;
    default: break;
    }
    huro_free(decoder);
    return nullptr;
}

int acm_destroy_decoder(acm_decoder_t *decoder)
{
    if (decoder == nullptr) return 0;
    if (decoder->codec_type == AUDIO_CODEC_TYPE_OPUS)
        VelmoRtcOpus_DecoderFree(decoder->opus_decoder);
    else if (decoder->codec_type == AUDIO_CODEC_TYPE_G722)
        g722_decode_free(decoder->g722_decoder);
    huro_free(decoder);
    return 0;
}

int acm_decode(acm_decoder_t *decoder, const uint8_t *data, uint16_t len, int16_t *pcm, size_t pcm_size)
{
    if (decoder == nullptr || pcm == nullptr || (data == nullptr && len != 0)) return -1;
    // pcm_size is in bytes; room is the number of 16-bit samples that fit.
    const size_t room = pcm_size / sizeof(int16_t);
    switch (decoder->codec_type) {
    case AUDIO_CODEC_TYPE_OPUS: {
        int16_t audio_type = 0;
        // Opus is given the room per channel, and a channel count of 0 or less is treated as 1;
        // e.g. 3840 bytes in stereo allow 960 samples per channel. The sample count it returns is
        // per channel and is doubled on return.
        const size_t channels = decoder->codec_param.channels > 0 ? (size_t)decoder->codec_param.channels : 1;
        int samples = VelmoRtcOpus_Decode(decoder->opus_decoder, data, len, pcm, room / channels, &audio_type);
        if (samples < 0) RTC_LOGW(LM_CODEC, "opus decode of %u bytes failed or does not fit %zu bytes\n", len, pcm_size);
        return samples < 0 ? samples : samples * 2;
    }
    case AUDIO_CODEC_TYPE_G711A:
    case AUDIO_CODEC_TYPE_G711U: {
        const int16_t *table = decoder->codec_type == AUDIO_CODEC_TYPE_G711A ? decoder->g711a_decoder
                                                                             : decoder->g711u_decoder;
        // One sample per byte: a peer's frame may be far longer than the caller's buffer.
        if (len > room) {
            RTC_LOGW(LM_CODEC, "g711 frame of %u bytes does not fit %zu bytes\n", len, pcm_size);
            return -1;
        }
        for (uint16_t i = 0; i < len; ++i) pcm[i] = table[data[i]];
        return 2 * len;
    }
    case AUDIO_CODEC_TYPE_G722: {
        // Two samples per byte at 16 kHz, one in the 8 kHz mode.
        const size_t samples = decoder->codec_param.sample_rate == 8000 ? len : 2 * (size_t)len;
        if (samples > room) {
            RTC_LOGW(LM_CODEC, "g722 frame of %u bytes does not fit %zu bytes\n", len, pcm_size);
            return -1;
        }
        // The sample count returned by g722_decode is doubled into bytes.
        return 2 * g722_decode(decoder->g722_decoder, pcm, data, len);
    }
    default: return -1;
    }
}

}  // extern "C"

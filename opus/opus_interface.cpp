/*
 * Wraps libopus encoder and decoder objects in small heap structs that carry state from one call
 * to the next. The encoder state records whether the last frame was a 1-byte DTX frame, so that a
 * run of such frames is passed on only once. The decoder state keeps the length of the last
 * decode, which becomes the length of a concealed frame when a packet is missing, and whether the
 * last packet was DTX, which sets the audio type reported to the caller. The create functions fill
 * *inst only on success, and each free destroys both the libopus object and the struct.
 */
#include "opus_interface.h"

#include <opus.h>

#include <algorithm>
#include <cstdlib>

// in_dtx_mode is set by the first 1-byte frame and cleared by any longer frame; calloc starts it
// at 0.
struct VelmoRtcOpusEncInst {
    OpusEncoder *encoder;
    int in_dtx_mode;
};

struct VelmoRtcOpusDecInst {
    OpusDecoder *decoder;
    // Samples per channel of the last decode, which is also the length asked for when a lost
    // packet is concealed.
    int prev_decoded_samples;
    int channels;
    int in_dtx_mode;
};

namespace {

constexpr size_t kMaxEncodeSamples = 2880;  // 60 ms at 48 kHz
constexpr int kInitialDecodedSamples = 960;

}  // namespace

extern "C" {

int VelmoRtcOpus_EncoderCreate(VelmoRtcOpusEncInst **inst, int32_t sample_rate, int32_t channels, int32_t application)
{
    // application is an index into this table; values outside 0..2 are refused before the table is
    // read.
    static constexpr int kApplications[] = {OPUS_APPLICATION_VOIP, OPUS_APPLICATION_AUDIO,
                                            OPUS_APPLICATION_RESTRICTED_LOWDELAY};
    if (inst == nullptr || application < 0 || application > 2) return -1;
    auto *state = static_cast<VelmoRtcOpusEncInst *>(calloc(1, sizeof(VelmoRtcOpusEncInst)));
    if (state == nullptr) return -1;
    int error = OPUS_OK;
    state->encoder = opus_encoder_create(sample_rate, channels, kApplications[application], &error);
    // Both the error code and the pointer are checked. On failure the zeroed state is freed and
    // *inst is left untouched.
    if (error != OPUS_OK || state->encoder == nullptr) {
        free(state);
        return -1;
    }
    *inst = state;
    return 0;
}

int VelmoRtcOpus_EncoderFree(VelmoRtcOpusEncInst *inst)
{
    if (inst == nullptr) return -1;
    opus_encoder_destroy(inst->encoder);
    free(inst);
    return 0;
}

int VelmoRtcOpus_SetBitRate(VelmoRtcOpusEncInst *inst, int32_t rate)
{
    if (inst == nullptr) return -1;
    // The libopus ctl result is returned unchanged, so 0 (OPUS_OK) is success and any libopus
    // error code is non-zero.
    return opus_encoder_ctl(inst->encoder, OPUS_SET_BITRATE(rate));
}

int VelmoRtcOpus_DisableDtx(VelmoRtcOpusEncInst *inst)
{
    if (inst == nullptr) return -1;
    // The signal type is set back to automatic before DTX is switched off. If the first ctl fails,
    // its code is returned and the second ctl is not made.
    int ret = opus_encoder_ctl(inst->encoder, OPUS_SET_SIGNAL(OPUS_AUTO));
    if (ret != OPUS_OK) return ret;
    return opus_encoder_ctl(inst->encoder, OPUS_SET_DTX(0));
}

int VelmoRtcOpus_SetComplexity(VelmoRtcOpusEncInst *inst, int32_t complexity)
{
    if (inst == nullptr) return -1;
    return opus_encoder_ctl(inst->encoder, OPUS_SET_COMPLEXITY(complexity));
}

int VelmoRtcOpus_Encode(VelmoRtcOpusEncInst *inst, const int16_t *audio_in, size_t samples, size_t length_encoded_buffer,
                        uint8_t *encoded)
{
    if (inst == nullptr || samples > kMaxEncodeSamples) return -1;
    // The buffer length is clamped to the largest opus_int32 so that the narrowing cast cannot
    // wrap.
    const opus_int32 capacity = (opus_int32)std::min<size_t>(length_encoded_buffer, 0x7FFFFFFF);
    int res = opus_encode(inst->encoder, audio_in, (int)samples, encoded, capacity);
    // A result of 0 and any libopus error code both become -1.
    if (res <= 0) return -1;
    if (res == 1) {
        // A 1-byte frame is DTX: the first one tells the receiver, the rest carry nothing new.
        if (inst->in_dtx_mode) return 0;
        inst->in_dtx_mode = 1;
        return 1;
    }
    // Any frame longer than 1 byte ends the DTX run, so the next 1-byte frame is reported again.
    inst->in_dtx_mode = 0;
    return res;
}

int VelmoRtcOpus_DecoderCreate(VelmoRtcOpusDecInst **inst, int32_t sample_rate, int32_t channels)
{
    if (inst == nullptr) return -1;
    auto *state = static_cast<VelmoRtcOpusDecInst *>(calloc(1, sizeof(VelmoRtcOpusDecInst)));
    if (state == nullptr) return -1;
    int error = OPUS_OK;
    state->decoder = opus_decoder_create(sample_rate, channels, &error);
    if (error != OPUS_OK || state->decoder == nullptr) {
        free(state);
        return -1;
    }
    // Concealment before any real packet has arrived uses this starting length.
    state->prev_decoded_samples = kInitialDecodedSamples;
    state->channels = channels;
    *inst = state;
    return 0;
}

int VelmoRtcOpus_DecoderFree(VelmoRtcOpusDecInst *inst)
{
    if (inst == nullptr) return -1;
    opus_decoder_destroy(inst->decoder);
    free(inst);
    return 0;
}

int VelmoRtcOpus_Decode(VelmoRtcOpusDecInst *inst, const uint8_t *encoded, size_t encoded_bytes, int16_t *decoded,
                        size_t max_samples, int16_t *audio_type)
{
    if (inst == nullptr || decoded == nullptr || max_samples == 0) return -1;
    // libopus refuses a frame longer than the room it is given, before writing anything.
    const int room = (int)std::min<size_t>(max_samples, VELMO_OPUS_MAX_FRAME_SAMPLES);
    int res;
    if (encoded != nullptr && encoded_bytes != 0) {
        if (encoded_bytes > 0x7FFFFFFF) return -1;
        // The final 0 asks libopus not to decode forward error correction data.
        res = opus_decode(inst->decoder, encoded, (opus_int32)encoded_bytes, decoded, room, 0);
        if (res <= 0) return -1;
        // A 1-byte payload counts as DTX and is reported as audio type 2; any longer payload
        // clears the flag.
        inst->in_dtx_mode = encoded_bytes == 1 ? 1 : 0;
        if (audio_type != nullptr) *audio_type = inst->in_dtx_mode ? 2 : 0;
    } else {
        if (audio_type != nullptr) *audio_type = inst->in_dtx_mode ? 2 : 0;
        // The concealed length is the last decoded length capped at the largest frame. When it is
        // more than the caller's room, the call fails instead of shortening the frame; e.g. a last
        // frame of 960 with max_samples 480 returns -1.
        int conceal = std::min(inst->prev_decoded_samples, VELMO_OPUS_MAX_FRAME_SAMPLES);
        if (conceal > room) return -1;
        res = opus_decode(inst->decoder, nullptr, 0, decoded, conceal, 0);
        if (res <= 0) return -1;
    }
    // Both paths record the result, so a run of lost packets keeps concealing at the length of the
    // last decode.
    inst->prev_decoded_samples = res;
    return res;
}

#ifdef VELMO_TESTING
void *VelmoRtcOpus_TestEncoder(VelmoRtcOpusEncInst *inst) { return inst->encoder; }
#endif

}  // extern "C"

/* Thin glue over libopus: DTX bookkeeping on the encoder, concealment length and audio type on the decoder.
 * Instances come from the C library heap; every failure is a -1 result with nothing retained. */
#ifndef OPUS_OPUS_INTERFACE_H
#define OPUS_OPUS_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VelmoRtcOpusEncInst VelmoRtcOpusEncInst;
typedef struct VelmoRtcOpusDecInst VelmoRtcOpusDecInst;

/* application: 0 VoIP, 1 audio, 2 restricted low delay. */
int VelmoRtcOpus_EncoderCreate(VelmoRtcOpusEncInst **inst, int32_t sample_rate, int32_t channels, int32_t application);
int VelmoRtcOpus_EncoderFree(VelmoRtcOpusEncInst *inst);
int VelmoRtcOpus_SetBitRate(VelmoRtcOpusEncInst *inst, int32_t rate);
int VelmoRtcOpus_DisableDtx(VelmoRtcOpusEncInst *inst);
int VelmoRtcOpus_SetComplexity(VelmoRtcOpusEncInst *inst, int32_t complexity);
/* Bytes written; 0 when a repeated DTX frame needs no sending; -1 on failure. */
int VelmoRtcOpus_Encode(VelmoRtcOpusEncInst *inst, const int16_t *audio_in, size_t samples, size_t length_encoded_buffer,
                        uint8_t *encoded);

int VelmoRtcOpus_DecoderCreate(VelmoRtcOpusDecInst **inst, int32_t sample_rate, int32_t channels);
int VelmoRtcOpus_DecoderFree(VelmoRtcOpusDecInst *inst);
/* Samples per channel decoded (a NULL or empty payload conceals a lost packet), or -1. audio_type: 0 speech,
 * 2 comfort noise. `decoded` holds `max_samples` samples per channel (at most 5760 are used); a frame or a
 * concealment longer than that is refused, nothing written. */
int VelmoRtcOpus_Decode(VelmoRtcOpusDecInst *inst, const uint8_t *encoded, size_t encoded_bytes, int16_t *decoded,
                        size_t max_samples, int16_t *audio_type);

#define VELMO_OPUS_MAX_FRAME_SAMPLES 5760

#ifdef VELMO_TESTING
/* Test seam: the libopus encoder inside an instance (an OpusEncoder pointer). */
void *VelmoRtcOpus_TestEncoder(VelmoRtcOpusEncInst *inst);
#endif

#ifdef __cplusplus
}
#endif

#endif

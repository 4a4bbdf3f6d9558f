/* Generic codec objects: PCM encoded and decoded with Opus, G.722 or G.711 A-law / mu-law.
 * One object per stream, used on one thread; objects keep codec state (DTX, concealment length) across calls. */
#ifndef RTC_AUDIO_AUDIO_CODEC_H
#define RTC_AUDIO_AUDIO_CODEC_H

#include <stddef.h>
#include <stdint.h>

#include "audio/audio_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VelmoRtcOpusEncInst VelmoRtcOpusEncInst;
typedef struct VelmoRtcOpusDecInst VelmoRtcOpusDecInst;
struct g722_encode_state_s;
struct g722_decode_state_s;

typedef struct acm_encoder {
    audio_codec_type_e codec_type;
    audio_codec_param_t codec_param;
    union {
        VelmoRtcOpusEncInst *opus_encoder;
        struct g722_encode_state_s *g722_encoder;
        const uint8_t *g711a_encoder; /* linear_to_alaw: codes indexed by the sample's top 13 bits */
        const uint8_t *g711u_encoder; /* linear_to_ulaw: codes indexed by the sample's top 14 bits */
    };
} acm_encoder_t;

typedef struct acm_decoder {
    audio_codec_type_e codec_type;
    audio_codec_param_t codec_param; /* as created: G.722's output per byte depends on the sample rate */
    union {
        VelmoRtcOpusDecInst *opus_decoder;
        struct g722_decode_state_s *g722_decoder;
        const int16_t *g711a_decoder; /* alaw_to_linear: 256 samples */
        const int16_t *g711u_decoder; /* ulaw_to_linear */
    };
} acm_decoder_t;

/* Largest PCM output of one decode, in samples per channel (120 ms of Opus at 48 kHz). */
#define ACM_MAX_DECODED_SAMPLES 5760

acm_encoder_t *acm_create_encoder(const audio_codec_param_t *param);
int acm_destroy_encoder(acm_encoder_t *encoder);
/* Encodes `in_len` bytes of PCM with `channels` channels; *out_len holds the output capacity on entry and the
 * bytes produced on return (0: nothing to send). 0, or -1. */
int acm_encode(acm_encoder_t *encoder, const int16_t *pcm, int in_len, int channels, uint8_t *out, int *out_len);

/* The encoder a channel or stream sends with: bit rate 64000 and the inner id the option maps to. NULL when
 * the codec cannot be created. audio_encoder_destroy ignores NULL. */
acm_encoder_t *audio_encoder_create(audio_codec_type_e codec_type, int sample_rate, int channels);
void audio_encoder_destroy(acm_encoder_t *encoder);

acm_decoder_t *acm_create_decoder(const audio_codec_param_t *param);
int acm_destroy_decoder(acm_decoder_t *decoder);
/* The decoder a receive stream decodes with (the same parameters); audio_decoder_destroy ignores NULL. */
acm_decoder_t *audio_decoder_create(audio_codec_type_e codec_type, int sample_rate, int channels);
void audio_decoder_destroy(acm_decoder_t *decoder);
/* PCM bytes written to `pcm`, which holds `pcm_size` bytes, or a negative value. A frame that would decode to
 * more than `pcm_size` bytes (a peer's long G.711 frame, a 120 ms Opus frame into a 100 ms buffer) is refused
 * and nothing is written. A zero length conceals a lost frame for Opus. */
int acm_decode(acm_decoder_t *decoder, const uint8_t *data, uint16_t len, int16_t *pcm, size_t pcm_size);

#ifdef __cplusplus
}
#endif

#endif

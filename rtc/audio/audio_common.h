/* Audio codec identifiers and the checks on codec options and frame lengths.
 * Three identifier sets meet here: the application's data type (audio_data_type_e), the library's PCM codec
 * (audio_codec_type_e) and the one-byte inner codec id every audio packet carries on the wire. */
#ifndef RTC_AUDIO_AUDIO_COMMON_H
#define RTC_AUDIO_AUDIO_COMMON_H

#include <stdbool.h>
#include <stdint.h>

#include "velmo_rtc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Inner (wire) codec id. */
typedef enum {
    AUDIO_TYPE_PCMU = 0,
    AUDIO_TYPE_PCMA = 8,
    AUDIO_TYPE_G722 = 9,
    AUDIO_TYPE_CN = 13,
    AUDIO_TYPE_AACLC3_2CH = 66,
    AUDIO_TYPE_AACLC3 = 67,
    AUDIO_TYPE_AACLC2_2CH = 68,
    AUDIO_TYPE_AACLC2 = 69,
    AUDIO_TYPE_AACLC1_2CH = 70,
    AUDIO_TYPE_AACLC1 = 71,
    AUDIO_TYPE_HEAAC2 = 72,
    AUDIO_TYPE_HEAAC2_2CH = 73,
    AUDIO_TYPE_AACLC_2CH = 74,
    AUDIO_TYPE_AACLC = 75,
    AUDIO_TYPE_HWAAC = 77,
    AUDIO_TYPE_HEAAC_2CH = 78,
    AUDIO_TYPE_HEAAC = 79,
    AUDIO_TYPE_QV7 = 80,
    AUDIO_TYPE_TELV = 82,
    AUDIO_TYPE_SILKWB = 83,
    AUDIO_TYPE_GAVO = 85,
    AUDIO_TYPE_LPCNET = 90,
    AUDIO_TYPE_CNWB = 98,
    AUDIO_TYPE_CNSWB = 99,
    AUDIO_TYPE_CNFB = 100,
    AUDIO_TYPE_PCMU_2CH = 110, /* the _2CH ids carry microphone + reference of the echo-reference path */
    AUDIO_TYPE_PCMA_2CH = 118,
    AUDIO_TYPE_G722_2CH = 119,
    AUDIO_TYPE_OPUS = 120,
    AUDIO_TYPE_OPUSSWB = 121,
    AUDIO_TYPE_OPUSFB = 122,
    AUDIO_TYPE_GENERIC = 253,
    AUDIO_TYPE_UNKNOWN = 254,
} AUDIO_PACKET_TYPE;

/* Creation parameters of a codec object. */
typedef struct {
    audio_codec_type_e codec_type;
    AUDIO_PACKET_TYPE packet_type;
    int sample_rate; /* Hz */
    int channels;
    int bit_rate; /* bit/s */
} audio_codec_param_t;

/* One row of the per-codec table. */
typedef struct {
    uint32_t codec;      /* AUDIO_PACKET_TYPE; 0xFFFFFFFF for "no such codec" */
    int sample_rate;     /* Hz */
    int encode_interval; /* samples per 20 ms frame; for the AAC ids samples per AAC frame */
    int channel_number;
} audio_codec_inst_t;

#define AUDIO_CODEC_INST_NONE 0xFFFFFFFFu

/* Identifier maps; 254 (AUDIO_TYPE_UNKNOWN) for anything unmapped. */
uint8_t audio_codec_to_inner(audio_data_type_e data_type);
uint8_t audio_codec_to_outer(uint8_t inner);
uint8_t audio_get_inner_codec_by_option(audio_codec_type_e codec_type, int sample_rate, int channels);
/* Whether a decoder of codec_type can take frames with that inner id. */
bool audio_codec_is_match(audio_codec_type_e codec_type, uint8_t inner);
bool audio_codec_is_aac(uint8_t inner);

/* True when the join options' codec option is acceptable (a NULL option is). */
bool audio_codec_option_check(const audio_codec_option_t *option);
/* True when downlink echo cancellation is off, or on with G.722, G.711A or G.711U. */
bool audio_codec_downlink_3a_options_validated(const rtc_audio_process_options_t *process,
                                               const audio_codec_option_t *option);
uint8_t audio_codec_to_downlink_3a_inner(audio_codec_type_e codec_type);
/* True when one frame of `len` bytes fits its data type and the codec option. */
bool audio_data_length_check(int len, audio_data_type_e data_type, const audio_codec_option_t *option);

/* The table row of an inner id; a row with codec AUDIO_CODEC_INST_NONE and zeros when there is none. */
audio_codec_inst_t audio_codec_inst_get(uint8_t inner);
/* The RTP timestamp step of one frame of `duration_ms` (0 means 20). */
uint16_t audio_codec_get_sample_per_frame(const audio_codec_inst_t *inst, int duration_ms);

#ifdef __cplusplus
}
#endif

#endif

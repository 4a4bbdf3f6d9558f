/* Downlink echo reference: the audio the device plays out is kept in a ring, and every microphone frame is sent
 * together with the matching piece of it as one two-channel G.722 or G.711 payload (microphone first), so the
 * far end receives microphone and echo reference side by side. Receivers keep the microphone channel only.
 * Service thread only. */
#ifndef RTC_AUDIO_AUDIO_DOWNLINK_3A_H
#define RTC_AUDIO_AUDIO_DOWNLINK_3A_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "audio/audio_codec.h"
#include "audio/audio_mixer.h"
#include "ringbuf/ringbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AUDIO_DOWNLINK_3A_RING_BYTES 16000
/* Largest frame the path takes: 120 ms at 16 kHz, in samples. */
#define AUDIO_DOWNLINK_3A_MAX_FRAME_SAMPLES 1920
/* Reference frames the ring keeps waiting for microphone frames at most (more when one microphone frame takes
 * more): the ticks that store the reference and the application's microphone frames are both 20 ms apart, so a
 * longer backlog would only make the reference older. */
#define AUDIO_DOWNLINK_3A_BACKLOG_FRAMES 4

typedef struct audio_downlink_3a {
    ringbuf_handle_t ringbuf; /* 16-bit PCM reference audio */
    FILE *mic_fd;             /* "micin.pcm", open only with the dump option */
    FILE *ref_fd;             /* "ref.pcm" */
    /* What the application hears in the current tick: every remote user's frame summed, stored by the tick. */
    float tick_mix[AUDIO_DOWNLINK_3A_MAX_FRAME_SAMPLES];
    int tick_mix_bytes;       /* bytes of 16-bit samples in tick_mix: the longest frame added */
    audio_limiter_t limiter;  /* the sum is limited like the channel's mix */
    int last_pull_bytes;      /* the last microphone frame's length */
} audio_downlink_3a_t;

typedef audio_downlink_3a_t *downlink3a_handle_t;

/* With enable_dump the dump files are opened in the current directory. NULL when the ring cannot be made. */
downlink3a_handle_t audio_downlink_3a_create(bool enable_dump);
/* Closes the dump files and frees the handle; 0, or -1 for NULL. */
int audio_downlink_3a_destroy(downlink3a_handle_t handle);

/* Stores len bytes of played-out PCM: len, or -1 when the ring lacks room (nothing stored) or the handle is NULL. */
int audio_downlink_3a_push_ref_data_in_ringbuffer(downlink3a_handle_t handle, const void *pcm, int len);
/* Adds one remote user's frame of len bytes (whole samples, at most the largest frame) to the current tick's
 * reference: 0, or -1 (nothing added). */
int audio_downlink_3a_add_ref_frame(downlink3a_handle_t handle, const int16_t *pcm, int len);
/* Ends the tick: the users' frames summed and limited become one reference frame in the ring. The oldest
 * reference is dropped so that the ring keeps at most AUDIO_DOWNLINK_3A_BACKLOG_FRAMES frames (or two
 * microphone frames, when longer) waiting. The bytes stored, 0 when no user added a frame. */
int audio_downlink_3a_commit_ref_frame(downlink3a_handle_t handle);
/* Takes exactly len bytes: len, or -1 when fewer are stored (nothing taken) or the handle is NULL. */
int audio_downlink_3a_pull_ref_data_from_ringbuffer(downlink3a_handle_t handle, void *out, int len);

/* Builds the two-channel payload of len bytes of microphone and reference PCM. *out_len holds the capacity of
 * `out` on entry and the payload bytes on return (len / 2 for G.722, len for G.711). 0, or -1 for a NULL handle,
 * an unsupported codec, a length that is not whole samples, or too little room. */
int audio_downlink_3a_process(downlink3a_handle_t handle, acm_encoder_t *mic_encoder, acm_encoder_t *ref_encoder,
                              audio_codec_type_e codec_type, const int16_t *mic_pcm, const int16_t *ref_pcm, int len,
                              uint8_t *out, int *out_len);

/* The G.722 two-channel layout of n microphone and n reference code bytes into 2 x n bytes: byte 2i carries the
 * high nibbles (microphone in bits 7-4), byte 2i+1 the low nibbles. */
void audio_downlink_3a_g722_interleave(const uint8_t *mic, const uint8_t *ref, int n, uint8_t *out);

/* Reduces a two-channel payload of inner id 119, 118 or 110 to its microphone channel in place (the length is
 * halved); other ids are left unchanged. */
void audio_downlink_3a_stereo_2_mono_process(uint8_t *payload, int *len, uint8_t inner);

#ifdef __cplusplus
}
#endif

#endif

/* Jitter buffer of decoded 20 ms PCM frames of one remote user: a running estimate of the arrival interval
 * (`di`) and its deviation (`vi`) decides every 20 ms whether to play a frame, to stretch the queue (expand) or
 * to play two half frames at once (speed up). Service thread only. */
#ifndef RTC_AUDIO_AUDIO_JITTER_H
#define RTC_AUDIO_AUDIO_JITTER_H

#include <stddef.h>
#include <stdint.h>

#include "cvector/cvector.h"
#include "huro_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    JITTER_NULL = 0, /* filling, not playing */
    JITTER_NORMAL = 1,
    JITTER_EXPAND = 2,
    JITTER_SPEEDUP = 3,
} jitter_decision_e;

/* Results of audio_jitter_get_audio_frame. */
#define AUDIO_JITTER_FRAME_NORMAL 0
#define AUDIO_JITTER_FRAME_EXPANDED 1
#define AUDIO_JITTER_FRAME_SPEEDUP 2
#define AUDIO_JITTER_FRAME_NONE 3

#define AUDIO_JITTER_START_BUFFER_NUM 6
/* A peer that sends faster than real time would grow the queue without bound: past this many frames
 * (one second) the oldest are dropped and counted. */
#define AUDIO_JITTER_MAX_FRAMES 50

typedef struct audio_jitter {
    huro_ts_t last_packet_receive_ts; /* 0 = none */
    float di;                         /* smoothed arrival interval, ms */
    float vi;                         /* smoothed deviation of the interval, ms */
    uint8_t start_buffer_num;
    uint8_t expand_num; /* frames still to play from the last expansion */
    jitter_decision_e last_decision;
    uint8_t started;
    size_t pre_frame_len; /* bytes of one 20 ms frame */
    cvector_t audio_data; /* queued frames of pre_frame_len bytes, oldest first */
    uint16_t estimate_num;
    uint32_t n_dropped_frames; /* frames dropped at the AUDIO_JITTER_MAX_FRAMES cap */
} audio_jitter_t;

/* frame_len: bytes of 20 ms of 16-bit PCM (sample rate x channels / 25). NULL for a zero length. */
audio_jitter_t *audio_jitter_create(size_t frame_len);
void audio_jitter_destory(audio_jitter_t *jitter);
/* Back to the creation state; queued frames are dropped. */
void audio_jitter_reset(audio_jitter_t *jitter);

/* Appends one decoded frame of exactly pre_frame_len bytes (0), dropping the oldest past the cap; -1 for a
 * wrong length. */
int audio_jitter_put_audio_frame(audio_jitter_t *jitter, const void *frame, size_t len);
/* Queued frames. */
size_t audio_jitter_frame_count(const audio_jitter_t *jitter);

/* Updates di and vi with the arrival time (ms) of a packet taken for decoding, in sequence order. */
void audio_jitter_statistics(audio_jitter_t *jitter, huro_ts_t arrival_ms);
/* The next decision; the caller stores it in last_decision before acting on it. */
jitter_decision_e audio_jitter_decision(audio_jitter_t *jitter);
/* One frame of exactly pre_frame_len bytes into `out`: AUDIO_JITTER_FRAME_*, or -1 for a wrong length. */
int audio_jitter_get_audio_frame(audio_jitter_t *jitter, void *out, size_t len);
/* Stretches the queue by `factor` (the delivery uses 2.0) with overlap-added frames; 0 or -1. */
int audio_jitter_expand_audio(audio_jitter_t *jitter, float factor);

#ifdef __cplusplus
}
#endif

#endif

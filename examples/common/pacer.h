// Tells a sending loop when its next audio and video frame is due, and sleeps until then.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef VELMO_TESTING
// Test clock: `now_us` replaces the monotonic clock and `sleep_us` the sleep of wait_before_next_send.
typedef struct {
    int64_t (*now_us)(void *ctx);
    void (*sleep_us)(void *ctx, int64_t us);
    void *ctx;
} pacer_clock_t;
#endif

typedef struct {
    uint32_t audio_interval_us;  // 0: no audio is paced
    uint32_t video_interval_us;  // 0: no video is paced
    int64_t next_audio_us;       // monotonic deadline of the next audio frame; 0 until the first frame
    int64_t next_video_us;
#ifdef VELMO_TESTING
    pacer_clock_t clock;
#endif
} pacer_t;

// A loop that has fallen further behind than this (or than four intervals, when that is longer) moves its
// deadline to now instead of sending every missed frame back to back.
#define PACER_CATCH_UP_LIMIT_US 1000000

// A new pacer with both deadlines unstarted, or null when memory is exhausted.
pacer_t *pacer_create(uint32_t audio_interval_us, uint32_t video_interval_us);
void pacer_destroy(pacer_t *pacer);

// True when the frame is due; the deadline then moves on by one interval. The first call is always true.
bool is_time_to_send_audio(pacer_t *pacer);
bool is_time_to_send_video(pacer_t *pacer);

// Sleeps until the next deadline that matters: the paced medium's when only one is paced, otherwise the
// earlier of the two (an unstarted deadline counts as due now).
void wait_before_next_send(pacer_t *pacer);

#ifdef VELMO_TESTING
void pacer_set_clock(pacer_t *pacer, const pacer_clock_t *clock);
#endif

#ifdef __cplusplus
}
#endif

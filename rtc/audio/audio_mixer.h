/* The channel's audio mix: remote users' 16-bit frames summed into a float buffer, then a peak limiter brings
 * the sum back into the 16-bit range. The public volume and half-band resampling calls live here too
 * (velmo_rtc_api.h). Mixing and limiting run on the service thread. */
#ifndef RTC_AUDIO_AUDIO_MIXER_H
#define RTC_AUDIO_AUDIO_MIXER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The channel's mix buffer: 1280 float samples. */
#define AUDIO_MIX_BUFFER_BYTES 5120
#define AUDIO_LIMITER_SUBFRAMES 10

/* Limiter state of one channel's mix: the gain applied at the end of the previous call. */
typedef struct {
    float last_scaling_factor_;
} audio_limiter_t;

void audio_limiter_init(audio_limiter_t *limiter);

/* Adds size / 4 samples to buffer from float position *position / 4; *position += size. The caller keeps
 * *position + size within the buffer. 0. */
int mix_audio(float *buffer, uint32_t *position, const int16_t *samples, uint32_t size);

/* Limits n float samples in place to [-32768, 32767]. The gain follows the loudest sample of each tenth of the
 * call, ramping from the previous call's last gain; fewer than 10 samples are left as they are. */
void limit_audio_data(audio_limiter_t *limiter, float *samples, size_t n);

/* The limiter's gain for a sub-frame whose peak is `level` (exposed for tests). */
float audio_limiter_gain(int level);

#ifdef VELMO_TESTING
/* Zeroes the shared half-band resampler state, so that a test starts from the state a process starts with. */
void audio_resampler_reset_for_test(void);
#endif

#ifdef __cplusplus
}
#endif

#endif

#include "pacer.h"

#include <stdlib.h>

#include <algorithm>

#include "utility.h"

// Deadlines come from the monotonic clock, so a step of the system clock neither stalls nor bursts a loop.
static int64_t _pacer_now(const pacer_t *pacer)
{
#ifdef VELMO_TESTING
    if (pacer->clock.now_us != nullptr) {
        return pacer->clock.now_us(pacer->clock.ctx);
    }
#else
    (void)pacer;
#endif
    return util_get_monotonic_us();
}

static void _pacer_sleep(const pacer_t *pacer, int64_t us)
{
#ifdef VELMO_TESTING
    if (pacer->clock.sleep_us != nullptr) {
        pacer->clock.sleep_us(pacer->clock.ctx, us);
        return;
    }
#else
    (void)pacer;
#endif
    util_sleep_us(us);
}

// The deadline moves from the previous deadline, so the long-run rate is exactly one frame per interval and
// a loop a few frames behind catches up with consecutive true results. Far behind (a reconnect), it
// restarts from now: a burst of every missed frame would only overflow the library's send queue.
static bool _pacer_is_due(const pacer_t *pacer, uint32_t interval_us, int64_t *deadline_us)
{
    const int64_t now = _pacer_now(pacer);
    if (*deadline_us != 0 && now < *deadline_us) {
        return false;
    }
    int64_t base = *deadline_us == 0 ? now : *deadline_us;
    const int64_t catch_up_limit = std::max<int64_t>(PACER_CATCH_UP_LIMIT_US, 4 * static_cast<int64_t>(interval_us));
    if (now - base > catch_up_limit) {
        base = now;
    }
    *deadline_us = base + interval_us;
    return true;
}

pacer_t *pacer_create(uint32_t audio_interval_us, uint32_t video_interval_us)
{
    pacer_t *pacer = static_cast<pacer_t *>(calloc(1, sizeof(pacer_t)));
    if (pacer == nullptr) {
        return nullptr;
    }
    pacer->audio_interval_us = audio_interval_us;
    pacer->video_interval_us = video_interval_us;
    return pacer;
}

void pacer_destroy(pacer_t *pacer)
{
    free(pacer);
}

bool is_time_to_send_audio(pacer_t *pacer)
{
    return _pacer_is_due(pacer, pacer->audio_interval_us, &pacer->next_audio_us);
}

bool is_time_to_send_video(pacer_t *pacer)
{
    return _pacer_is_due(pacer, pacer->video_interval_us, &pacer->next_video_us);
}

void wait_before_next_send(pacer_t *pacer)
{
    const int64_t now = _pacer_now(pacer);
    int64_t target;
    if (pacer->audio_interval_us != 0 && pacer->video_interval_us == 0) {
        target = pacer->next_audio_us;
    } else if (pacer->video_interval_us != 0 && pacer->audio_interval_us == 0) {
        target = pacer->next_video_us;
    } else {
        target = std::min(pacer->next_audio_us, pacer->next_video_us);
    }
    if (target - now > 0) {
        _pacer_sleep(pacer, target - now);
    }
}

#ifdef VELMO_TESTING
void pacer_set_clock(pacer_t *pacer, const pacer_clock_t *clock)
{
    pacer->clock = *clock;
}
#endif

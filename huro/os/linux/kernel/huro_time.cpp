/*
 * Reads two clocks: a monotonic tick in nanoseconds and the wall time in microseconds, each scaled
 * to coarser units by integer division. k_time_init records both once for the huro_start_*
 * readers. Under VELMO_TESTING, a tick source installed by huro_time_set_test_tick replaces the
 * monotonic clock for every tick reader.
 */
#include "huro_time.h"

#include <cerrno>
#include <cstdio>

namespace {

// Both stay zero until k_time_init runs.
huro_ts_t g_start_tick_ns;
huro_ts_t g_start_time_us;

#ifdef VELMO_TESTING
huro_tick_source_t g_test_tick;
#endif

constexpr huro_ts_t kNsPerSec = 1000000000ull;

}  // namespace

extern "C" {

uint64_t os_get_tick_now_ns(void)
{
#ifdef VELMO_TESTING
    // A non-null test source takes precedence over the monotonic clock.
    if (huro_tick_source_t source = __atomic_load_n(&g_test_tick, __ATOMIC_ACQUIRE)) return source();
#endif
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        perror("retrieve the time info");
        // A clock failure reads as tick 0.
        return 0;
    }
    // For example, 2 s and 5 ns give 2000000005.
    return (uint64_t)ts.tv_sec * kNsPerSec + (uint64_t)ts.tv_nsec;
}

uint64_t os_get_time_now_us(void)
{
    struct timeval tv;
    // The wall clock can jump, unlike the tick. A failure reads as 0.
    if (gettimeofday(&tv, nullptr) != 0) return 0;
    return (uint64_t)tv.tv_sec * 1000000ull + (uint64_t)tv.tv_usec;
}

huro_ts_t huro_tick_ns(void) { return os_get_tick_now_ns(); }
huro_ts_t huro_tick_us(void) { return os_get_tick_now_ns() / 1000u; }
// huro_tick_now is in milliseconds.
huro_ts_t huro_tick_now(void) { return os_get_tick_now_ns() / 1000000u; }

huro_ts_t huro_time_us(void) { return os_get_time_now_us(); }
huro_ts_t huro_time_ms(void) { return os_get_time_now_us() / 1000u; }
huro_ts_t huro_time_sec(void) { return os_get_time_now_us() / 1000000u; }

huro_ts_t huro_start_tick_ns(void) { return g_start_tick_ns; }
huro_ts_t huro_start_tick_us(void) { return g_start_tick_ns / 1000u; }
huro_ts_t huro_start_tick_ms(void) { return g_start_tick_ns / 1000000u; }
huro_ts_t huro_start_time_us(void) { return g_start_time_us; }
huro_ts_t huro_start_time_ms(void) { return g_start_time_us / 1000u; }
huro_ts_t huro_start_time_sec(void) { return g_start_time_us / 1000000u; }

// Sub-second fields convert with truncating signed division, as the C types carry them.
huro_ts_t huro_ns_from_tv(const struct timeval *tv) { return (huro_ts_t)(tv->tv_sec * 1000000000ll + tv->tv_usec * 1000ll); }
huro_ts_t huro_us_from_tv(const struct timeval *tv) { return (huro_ts_t)(tv->tv_sec * 1000000ll + tv->tv_usec); }
huro_ts_t huro_ms_from_tv(const struct timeval *tv) { return (huro_ts_t)(tv->tv_sec * 1000ll + tv->tv_usec / 1000); }
huro_ts_t huro_ns_from_ts(const struct timespec *ts) { return (huro_ts_t)(ts->tv_sec * 1000000000ll + ts->tv_nsec); }
huro_ts_t huro_us_from_ts(const struct timespec *ts) { return (huro_ts_t)(ts->tv_sec * 1000000ll + ts->tv_nsec / 1000); }
huro_ts_t huro_ms_from_ts(const struct timespec *ts) { return (huro_ts_t)(ts->tv_sec * 1000ll + ts->tv_nsec / 1000000); }

void huro_usleep(uint64_t us)
{
    // Splits microseconds into seconds and nanoseconds. For example, 2500000 us gives {2,
    // 500000000}. A signal interruption resumes with the remaining time.
    struct timespec req = {(time_t)(us / 1000000u), (long)((us % 1000000u) * 1000u)};
    struct timespec rem;
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

// Converts milliseconds to microseconds and defers to huro_usleep.
void huro_msleep(uint64_t ms) { huro_usleep(ms * 1000u); }

void k_time_init(void)
{
    // Records the start values that the huro_start_* readers return.
    g_start_tick_ns = os_get_tick_now_ns();
    g_start_time_us = os_get_time_now_us();
}

void os_time_init(void) {}

#ifdef VELMO_TESTING
void huro_time_set_test_tick(huro_tick_source_t source) { __atomic_store_n(&g_test_tick, source, __ATOMIC_RELEASE); }
#endif

}  // extern "C"

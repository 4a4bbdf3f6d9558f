/* Monotonic tick, wall clock, program start times and sleeping. */
#ifndef HURO_TIME_H
#define HURO_TIME_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "huro_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Monotonic clock: milliseconds, microseconds, nanoseconds. 0 when the clock cannot be read. */
huro_ts_t huro_tick_now(void);
huro_ts_t huro_tick_us(void);
huro_ts_t huro_tick_ns(void);

/* Wall clock since the epoch; 0 when it cannot be read. */
huro_ts_t huro_time_sec(void);
huro_ts_t huro_time_ms(void);
huro_ts_t huro_time_us(void);

/* The monotonic tick and the wall clock at platform start. */
huro_ts_t huro_start_tick_ns(void);
huro_ts_t huro_start_tick_us(void);
huro_ts_t huro_start_tick_ms(void);
huro_ts_t huro_start_time_us(void);
huro_ts_t huro_start_time_ms(void);
huro_ts_t huro_start_time_sec(void);

huro_ts_t huro_ns_from_tv(const struct timeval *tv);
huro_ts_t huro_us_from_tv(const struct timeval *tv);
huro_ts_t huro_ms_from_tv(const struct timeval *tv);
huro_ts_t huro_ns_from_ts(const struct timespec *ts);
huro_ts_t huro_us_from_ts(const struct timespec *ts);
huro_ts_t huro_ms_from_ts(const struct timespec *ts);

/* Sleeps the full time, resuming after a signal interrupts it. */
void huro_usleep(uint64_t us);
void huro_msleep(uint64_t ms);

uint64_t os_get_tick_now_ns(void);
uint64_t os_get_time_now_us(void);

/* Records the start values; run once by the platform start-up. */
void k_time_init(void);
void os_time_init(void);

#ifdef VELMO_TESTING
/* Test seam: when set, the monotonic tick (all three units) reads this function, in nanoseconds. */
typedef uint64_t (*huro_tick_source_t)(void);
void huro_time_set_test_tick(huro_tick_source_t source);
#endif

#ifdef __cplusplus
}
#endif

#endif

// Time, sleep, the whole-file reader and the demo log line shared by the demo programs.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <limits>
#include <type_traits>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Level tags of a demo log line.
#define UTIL_LOG_ERR "[ERR]"
#define UTIL_LOG_WRN "[WRN]"
#define UTIL_LOG_INF "[INF]"
#define UTIL_LOG_DBG "[DBG]"

// Wall-clock time (gettimeofday) in milliseconds or microseconds; 0 when the clock cannot be read.
int64_t util_get_time_ms(void);
int64_t util_get_time_us(void);

// Monotonic time in microseconds: steps of the system clock do not move it. 0 when it cannot be read.
int64_t util_get_monotonic_us(void);

// Sleep the given time when it is positive; return at once otherwise. A signal may cut the sleep short.
void util_sleep_ms(int64_t ms);
void util_sleep_us(int64_t us);

// The whole file as a new NUL-terminated buffer that the caller frees, or null.
char *util_get_string_from_file(const char *path);

// One demo log line on standard output: "[<local date and time>.<ms>]<level> " and the formatted text
// (which brings its own line feed). `level` is one of the UTIL_LOG_* tags.
void util_log(const char *level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
// A whole command-line number that fits T: false (and *out untouched) for empty text, trailing characters, or a
// value outside T's range, where atoi/strtoul would quietly read another number.
template <typename T>
bool util_parse_number(const char *text, T *out, int base = 10)
{
    static_assert(std::is_integral_v<T>);
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    if constexpr (std::is_signed_v<T>) {
        const long long v = strtoll(text, &end, base);
        if (errno != 0 || *end != '\0' || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
            return false;
        }
        *out = static_cast<T>(v);
    } else {
        // strtoull accepts "-1" as its largest value: a sign is refused here, after the same white space
        // strtoull skips.
        const char *p = text;
        while (isspace(static_cast<unsigned char>(*p))) {
            ++p;
        }
        if (*p == '-') {
            return false;
        }
        const unsigned long long v = strtoull(text, &end, base);
        if (errno != 0 || *end != '\0' || v > std::numeric_limits<T>::max()) {
            return false;
        }
        *out = static_cast<T>(v);
    }
    return true;
}

// util_parse_number for an option's value; on failure says so: "Invalid number for OPTION: TEXT".
template <typename T>
bool util_parse_option(const char *option, const char *text, T *out, int base = 10)
{
    if (util_parse_number(text, out, base)) {
        return true;
    }
    printf("Invalid number for %s: %s\n", option, text);
    return false;
}
#endif

/*
 * Supplies the demos' clocks, sleeps, log line and whole-file reader. Wall-clock time comes from
 * gettimeofday and monotonic time from clock_gettime; each returns 0 when the clock cannot be
 * read. The sleeps make a single nanosleep call, so a signal ends them early. util_log prefixes
 * each line with the local date and milliseconds and holds the stdout lock for the whole line.
 */
#include "utility.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

int64_t util_get_time_ms(void)
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        return 0;
    }
    // Microseconds are truncated, so 999 µs past a second counts as 0 ms.
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t util_get_time_us(void)
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        return 0;
    }
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int64_t util_get_monotonic_us(void)
{
    struct timespec ts;
    // CLOCK_MONOTONIC does not follow changes to the system clock, which is why the pacer takes
    // its deadlines from this function.
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        return 0;
    }
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void util_sleep_us(int64_t us)
{
    if (us <= 0) {
        return;
    }
    // One nanosleep, not a retry loop: a signal (the demos' SIGINT) wakes the caller's loop early.
    struct timespec ts;
    // For example, 1500000 µs becomes 1 s and 500000000 ns; the remainder keeps tv_nsec below one
    // second, as nanosleep requires.
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>((us % 1000000) * 1000);
    nanosleep(&ts, nullptr);
}

void util_sleep_ms(int64_t ms)
{
    if (ms <= 0) {
        return;
    }
    util_sleep_us(ms * 1000);
}

void util_log(const char *level, const char *fmt, ...)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t seconds = tv.tv_sec;
    struct tm local;
    // The timestamp stays empty if the local time cannot be computed, and the line is still
    // printed.
    char date[32] = "";
    if (localtime_r(&seconds, &local) != nullptr) {
        strftime(date, sizeof date, "%F %T", &local);
    }
    va_list args;
    va_start(args, fmt);
    // Held across both writes: lines logged from several threads must not interleave.
    flockfile(stdout);
    printf("[%s.%03d]%s ", date, static_cast<int>(tv.tv_usec / 1000), level);
    vprintf(fmt, args);
    funlockfile(stdout);
    va_end(args);
}

char *util_get_string_from_file(const char *path)
{
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        // Only a failed open is logged; the later failures below return null silently.
        util_log(UTIL_LOG_WRN, "Failed to open %s\n\n", path);
        return nullptr;
    }
    long size = -1;
    // The size comes from seeking to the end, which needs a seekable file.
    if (fseek(file, 0, SEEK_END) == 0) {
        size = ftell(file);
    }
    if (size < 0 || fseek(file, 0, SEEK_SET) != 0) {
        fclose(file);
        return nullptr;
    }
    // The extra byte holds the terminating NUL.
    char *buffer = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
    if (buffer == nullptr) {
        fclose(file);
        return nullptr;
    }
    size_t got = fread(buffer, 1, static_cast<size_t>(size), file);
    fclose(file);
    // A short read counts as failure, so a partial file is never returned.
    if (got < static_cast<size_t>(size)) {
        free(buffer);
        return nullptr;
    }
    buffer[size] = '\0';
    return buffer;
}

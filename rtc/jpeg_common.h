/* JPEG probe: picture size from the baseline start-of-frame segment. */
#ifndef RTC_JPEG_COMMON_H
#define RTC_JPEG_COMMON_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 with the size, or -1 (also for a progressive JPEG, which has no SOF0). */
int get_jpeg_resolution(const uint8_t *buffer, size_t length, int *height, int *width);

#ifdef __cplusplus
}
#endif

#endif

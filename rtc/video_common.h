/* Probes into encoded video frames: NAL unit indexing, key-frame detection and picture sizes.
 * Pure functions of the frame bytes; every read stays inside the given buffer. */
#ifndef RTC_VIDEO_COMMON_H
#define RTC_VIDEO_COMMON_H

#include <stddef.h>
#include <stdint.h>

#include "velmo_rtc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Wire codec id of a video packet. */
typedef enum {
    VIDEO_TYPE_VP8 = 1,
    VIDEO_TYPE_H264 = 2,
    VIDEO_TYPE_H265 = 3,
    VIDEO_TYPE_GENERIC = 6,
    VIDEO_TYPE_GENERIC_H264 = 7,
    VIDEO_TYPE_GENERIC_JPEG = 20,
    VIDEO_TYPE_UNKNOWN = 254,
} VIDEO_PACKET_TYPE;

typedef enum {
    kSlice = 1,
    kIdr = 5,
    kSei = 6,
    kSps = 7,
    kPps = 8,
    kAud = 9,
    kEndOfSequence = 10,
    kEndOfStream = 11,
    kFiller = 12,
    kStapA = 24,
    kFuA = 28,
} H264NaluType;

typedef enum {
    H265kStapA = 48,
    H265kFuA = 49,
} NaluType;

typedef enum {
    NAL_BIT_MASK_F = 0x80,
    NAL_BIT_MASK_NRI = 0x60,
    NAL_BIT_MASK_TYPE = 0x1F,
    H265_NAL_BIT_MASK_TYPE = 0x3F,
} NalDefs;

typedef enum {
    FU_BIT_MASK_S = 0x80,
    FU_BIT_MASK_E = 0x40,
    FU_BIT_MASK_R = 0x20,
} FuDefs;

/* -1 for an unsupported codec; otherwise VIDEO_FRAME_KEY or VIDEO_FRAME_DELTA. */
int get_video_frame_type(const uint8_t *buffer, size_t nLen, video_data_type_e data_type);
/* 0 with the picture size, or -1. */
int get_video_resolution(const uint8_t *buffer, size_t nLen, int *height, int *width, video_data_type_e data_type);

#ifdef __cplusplus
}
#endif

#endif

/* H.265 Annex-B probes: NAL unit index, key-frame test, picture size from the sequence parameter set. */
#ifndef RTC_H265_COMMON_H
#define RTC_H265_COMMON_H

#include <stddef.h>
#include <stdint.h>

#include "h264_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The H.265 index types are the H.264 ones, so one table can be filled by either find function and
   freed the same way. */
typedef H264NaluIndex_t H265NaluIndex_t;
typedef H264Nalus_t H265Nalus_t;

/* Offsets as read from the SPS, in chroma units; the parser scales them by the subsampling
   factors. */
typedef struct {
    uint32_t left_offset, right_offset, top_offset, bottom_offset;
} HEVCWindow_t;

/* level_idc is filled by _read_ptl, and the other fields by _read_ptl_common. */
typedef struct {
    uint8_t profile_space;
    uint8_t tier_flag;
    uint8_t profile_idc;
    uint8_t profile_compatibility_flag[32];
    uint8_t level_idc;
    uint8_t progressive_source_flag;
    uint8_t interlaced_source_flag;
    uint8_t non_packed_constraint_flag;
    uint8_t frame_only_constraint_flag;
} PTLCommon_t;

/* Sub-layer slots are indexed below sps_max_sub_layers_minus1, which the parser caps at 6. */
typedef struct {
    PTLCommon_t general_ptl;
    PTLCommon_t sub_layer_ptl[7];
    uint8_t sub_layer_profile_present_flag[7];
    uint8_t sub_layer_level_present_flag[7];
} PTL_t;

typedef struct {
    uint32_t sps_video_parameter_set_id;
    uint32_t sps_max_sub_layers_minus1;
    uint32_t sps_temporal_id_nesting_flag;
    uint32_t sps_seq_parameter_set_id;
    uint32_t chroma_format_idc;
    uint32_t separate_colour_plane_flag;
    uint32_t pic_width_in_luma_samples;
    uint32_t pic_height_in_luma_samples;
    uint32_t conformance_window_flag;
    HEVCWindow_t conf_win;
    HEVCWindow_t pic_conf_win;
    HEVCWindow_t output_window;
    PTL_t ptl;
} H265Sps_t;

/* Behaves exactly as h264_find_nalu_indices. */
int h265_find_nalu_indices(const uint8_t *buffer, size_t buffer_size, H265Nalus_t *nalus);
int h265_get_frame_type(const uint8_t *buf, size_t nLen);
/* Searches `buf` for the SPS (after a four-byte start code). 0 with the size, or -1. */
int h265_decode_seq_parameter_set(const uint8_t *buf, size_t nLen, int *height, int *width);

#ifdef __cplusplus
}
#endif

#endif

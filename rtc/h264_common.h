/* H.264 Annex-B probes: NAL unit index, key-frame test, picture size from the sequence parameter set. */
#ifndef RTC_H264_COMMON_H
#define RTC_H264_COMMON_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    size_t start_offset;         /* offset of its start code */
    size_t payload_start_offset; /* offset of its header byte, right after the start code */
    size_t payload_size;         /* bytes from the header byte to the next start code, or the end */
} H264NaluIndex_t;

typedef struct {
    H264NaluIndex_t *nalu; /* heap, owned by the caller (huro_free) */
    size_t nalu_count;
    size_t nalu_allocated; /* grows in steps of 32 */
} H264Nalus_t;

typedef struct {
    uint32_t profile_idc;
    uint32_t constraint_set0_flag, constraint_set1_flag, constraint_set2_flag, constraint_set3_flag;
    uint32_t constraint_set4_flag, constraint_set5_flag, reserved_zero_2bits;
    uint32_t level_idc;
    uint32_t id;
    uint32_t chroma_format_idc;
    uint32_t separate_colour_plane_flag;
    uint32_t bit_depth_luma_minus8, bit_depth_chroma_minus8;
    uint32_t lossless_qpprime_flag;
    uint32_t seq_scaling_matrix_present_flag;
    uint32_t seq_scaling_list_present_flag[8];
    uint32_t log2_max_frame_num_minus4;
    uint32_t pic_order_cnt_type;
    uint32_t log2_max_pic_order_cnt_lsb_minus4;
    uint32_t delta_pic_order_always_zero_flag;
    int32_t offset_for_non_ref_pic;
    int32_t offset_for_top_to_bottom_field;
    uint32_t num_ref_frames_in_pic_order_cnt_cycle;
    uint32_t num_ref_frames;
    uint32_t gaps_in_frame_num_value_allowed_flag;
    uint32_t pic_width_in_mbs_minus1, pic_height_in_map_units_minus1;
    uint32_t frame_mbs_only_flag, mb_adaptive_frame_field_flag, direct_8x8_inference_flag;
    uint32_t frame_cropping_flag;
    uint32_t frame_crop_left_offset, frame_crop_right_offset, frame_crop_top_offset, frame_crop_bottom_offset;
    uint32_t vui_parameters_present_flag;
    uint32_t max_frame_num;
    uint32_t width, height;
} H264Sps_t;

/* 0, or -1 for a buffer of 2 bytes or fewer (left untouched). */
int h264_find_nalu_indices(const uint8_t *buffer, size_t buffer_size, H264Nalus_t *nalus);
/* VIDEO_FRAME_KEY or VIDEO_FRAME_DELTA. */
int h264_get_frame_type(const uint8_t *buf, size_t nLen);
/* `buf` starts at the SPS header byte. 0 with the size, or -1. */
int h264_decode_seq_parameter_set(const uint8_t *buf, size_t nLen, int *height, int *width);
int h264_parse_sps(const uint8_t *buf, size_t nLen, H264Sps_t *sps);

#ifdef __cplusplus
}
#endif

#endif

/*
 * Probes H.264 Annex-B data without decoding it: it indexes the NAL units of a buffer into a
 * caller-owned table, tells key access units from delta ones by the order of their NAL types, and
 * parses a sequence parameter set to get the cropped picture size. NAL boundaries come from
 * rtc::for_each_nal, whose callbacks here return true to go on and false once the answer is known.
 * h264_parse_sps passes the payload after the header byte through rtc::nal_to_rbsp into a stack
 * buffer and reads it with rtc::bit_reader. h264_decode_seq_parameter_set keeps only the height
 * and width of that parse.
 */
#include "h264_common.h"

#include <cstring>

#include "bit_reader.h"
#include "huro_mm.h"
#include "velmo_rtc_api.h"
#include "video_common.h"

namespace {

// Initial capacity of the index table, and the amount it grows by each time it is full.
constexpr size_t kIndexStep = 32;
// Parameter sets are small; what a size probe needs lies well within this many RBSP bytes.
constexpr size_t kMaxSpsRbsp = 1024;

// Appends one entry, first growing a full table by kIndexStep: a new block is allocated, the old
// entries are copied and the old block is freed. For example, a table holding 32 of 32 gets room
// for 64, and the new entry lands at index 32. payload_size is measured from the header byte, so
// it includes that byte.
void _append_index(H264Nalus_t *nalus, const rtc::nal_span &span)
{
    if (nalus->nalu_count == nalus->nalu_allocated) {
        size_t grown = nalus->nalu_allocated + kIndexStep;
        auto *table = static_cast<H264NaluIndex_t *>(huro_malloc(grown * sizeof(H264NaluIndex_t)));
        if (nalus->nalu_count) memcpy(table, nalus->nalu, nalus->nalu_count * sizeof(H264NaluIndex_t));
        huro_free(nalus->nalu);
        nalus->nalu = table;
        nalus->nalu_allocated = grown;
    }
    nalus->nalu[nalus->nalu_count++] =
        H264NaluIndex_t{span.start_offset, span.payload_start_offset, span.end - span.payload_start_offset};
}

// Profiles whose SPS carries chroma_format_idc and the fields after it (H.264 7.3.2.1.1); 144 is the withdrawn
// High 4:4:4 that older encoders still write.
bool _has_chroma_fields(uint32_t profile_idc)
{
    switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135: case 144: return true;
    default: return false;
    }
}

// Reads a scaling list only to move past it. A delta is read only while next is nonzero, and next
// wraps into 0..255: last 8 with delta -3 gives (8 - 3 + 256) % 256 = 5. Once next is 0, the
// remaining entries repeat last and consume no bits.
void _skip_scaling_list(rtc::bit_reader &br, int size)
{
    int last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            int32_t delta = br.se();
            if (delta < -128 || delta > 127) {  // outside the standard's range: malformed
                br.fail();
                return;
            }
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
        if (br.overrun()) return;
    }
}

}  // namespace

// Shared with the H.265 twin, which indexes Annex-B the same way.
extern "C" int h264_find_nalu_indices(const uint8_t *buffer, size_t buffer_size, H264Nalus_t *nalus)
{
    // A buffer of 2 bytes or fewer is rejected before nalus is touched, so its count and table
    // stay as they were.
    if (buffer == nullptr || nalus == nullptr || buffer_size <= 2) return -1;
    // Reuse keeps the allocation and only restarts the count, so a fresh H264Nalus_t must come
    // with nalu_allocated 0.
    nalus->nalu_count = 0;
    if (nalus->nalu_allocated == 0) {
        nalus->nalu = static_cast<H264NaluIndex_t *>(huro_malloc(kIndexStep * sizeof(H264NaluIndex_t)));
        nalus->nalu_allocated = kIndexStep;
    }
    rtc::for_each_nal(buffer, buffer_size, [&](const rtc::nal_span &span) {
        _append_index(nalus, span);
        return true;
    });
    return 0;
}

// Returns key only when the units other than AUD and SEI begin, from offset 0, exactly as SPS,
// PPS, IDR. AUD, SPS, PPS, SEI, IDR matches all three; SPS followed by IDR fails at the second
// step and gives delta.
extern "C" int h264_get_frame_type(const uint8_t *buf, size_t nLen)
{
    if (buf == nullptr) return VIDEO_FRAME_DELTA;
    // A key access unit is SPS, PPS, IDR slice; access-unit delimiters and SEI may come anywhere before the
    // slice (x264 writes AUD, SPS, PPS, SEI, IDR).
    static constexpr uint8_t kKeyOrder[] = {kSps, kPps, kIdr};
    size_t matched = 0;
    bool key = false;
    bool first = true;
    rtc::for_each_nal(buf, nLen, [&](const rtc::nal_span &span) {
        if (first && span.start_offset != 0) return false;  // the frame must begin with a start code
        first = false;
        if (span.payload_start_offset >= nLen) return false;
        // nal_unit_type is the low five bits of the header byte.
        uint8_t type = buf[span.payload_start_offset] & 0x1F;
        if (type == kAud || type == kSei) return true;
        if (type != kKeyOrder[matched]) return false;
        // sizeof on this uint8_t array is its element count, 3; the walk ends at the IDR, so later
        // units are never examined.
        if (++matched == sizeof kKeyOrder) {
            key = true;
            return false;
        }
        return true;
    });
    return key ? VIDEO_FRAME_KEY : VIDEO_FRAME_DELTA;
}

// buf starts at the NAL header byte. The struct is zeroed first, so fields absent from this SPS
// read as 0. Fields are read in the standard's order up to the VUI flag, and overrun is checked
// once, after the last of them.
extern "C" int h264_parse_sps(const uint8_t *buf, size_t nLen, H264Sps_t *sps)
{
    if (buf == nullptr || sps == nullptr || nLen < 4 || (buf[0] & 0x1F) != kSps) return -1;
    memset(sps, 0, sizeof *sps);
    uint8_t rbsp[kMaxSpsRbsp];
    size_t n = rtc::nal_to_rbsp(buf + 1, nLen - 1, rbsp, sizeof rbsp);
    rtc::bit_reader br(rbsp, n);

    sps->profile_idc = br.u(8);
    sps->constraint_set0_flag = br.u(1);
    sps->constraint_set1_flag = br.u(1);
    sps->constraint_set2_flag = br.u(1);
    sps->constraint_set3_flag = br.u(1);
    sps->constraint_set4_flag = br.u(1);
    sps->constraint_set5_flag = br.u(1);
    sps->reserved_zero_2bits = br.u(2);
    sps->level_idc = br.u(8);
    sps->id = br.ue();
    // Profiles without the chroma fields imply 4:2:0.
    sps->chroma_format_idc = 1;
    if (_has_chroma_fields(sps->profile_idc)) {
        sps->chroma_format_idc = br.ue();
        if (sps->chroma_format_idc == 3) sps->separate_colour_plane_flag = br.u(1);
        sps->bit_depth_luma_minus8 = br.ue();
        sps->bit_depth_chroma_minus8 = br.ue();
        sps->lossless_qpprime_flag = br.u(1);
        sps->seq_scaling_matrix_present_flag = br.u(1);
        if (sps->seq_scaling_matrix_present_flag) {
            // 4:4:4 carries 12 lists and the others carry 8; only the first 8 present flags fit
            // the array.
            const int lists = sps->chroma_format_idc != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i) {
                uint32_t present = br.u(1);
                if (i < 8) sps->seq_scaling_list_present_flag[i] = present;
                if (present) _skip_scaling_list(br, i < 6 ? 16 : 64);
            }
        }
    }
    sps->log2_max_frame_num_minus4 = br.ue();
    // Computes 2^(value+4), so 0 gives 16; values of 13 and up give 0 rather than a shift of 17
    // bits or more.
    sps->max_frame_num = sps->log2_max_frame_num_minus4 < 13 ? 1u << (sps->log2_max_frame_num_minus4 + 4) : 0;
    sps->pic_order_cnt_type = br.ue();
    if (sps->pic_order_cnt_type == 0) {
        sps->log2_max_pic_order_cnt_lsb_minus4 = br.ue();
    } else if (sps->pic_order_cnt_type == 1) {
        sps->delta_pic_order_always_zero_flag = br.u(1);
        sps->offset_for_non_ref_pic = br.se();
        sps->offset_for_top_to_bottom_field = br.se();
        sps->num_ref_frames_in_pic_order_cnt_cycle = br.ue();
        // At most 255 by the standard; a larger count is malformed.
        if (sps->num_ref_frames_in_pic_order_cnt_cycle > 255) return -1;
        for (uint32_t i = 0; i < sps->num_ref_frames_in_pic_order_cnt_cycle; ++i) br.se();
    }
    sps->num_ref_frames = br.ue();
    sps->gaps_in_frame_num_value_allowed_flag = br.u(1);
    sps->pic_width_in_mbs_minus1 = br.ue();
    sps->pic_height_in_map_units_minus1 = br.ue();
    sps->frame_mbs_only_flag = br.u(1);
    if (!sps->frame_mbs_only_flag) sps->mb_adaptive_frame_field_flag = br.u(1);
    sps->direct_8x8_inference_flag = br.u(1);
    sps->frame_cropping_flag = br.u(1);
    if (sps->frame_cropping_flag) {
        sps->frame_crop_left_offset = br.ue();
        sps->frame_crop_right_offset = br.ue();
        sps->frame_crop_top_offset = br.ue();
        sps->frame_crop_bottom_offset = br.ue();
    }
    sps->vui_parameters_present_flag = br.u(1);
    if (br.overrun()) return -1;

    // Sizes beyond what a level allows are malformed; the bound keeps the arithmetic exact.
    if (sps->pic_width_in_mbs_minus1 >= 4096 || sps->pic_height_in_map_units_minus1 >= 4096) return -1;
    int64_t width = (int64_t)(sps->pic_width_in_mbs_minus1 + 1) * 16;
    // Without frame_mbs_only_flag a map unit is a field pair, so the height doubles. For 1080p, 67
    // gives 68 * 16 = 1088, and a bottom crop of 4 in 4:2:0 frame coding removes 2 * 4 rows,
    // leaving 1080.
    int64_t height = (int64_t)(sps->pic_height_in_map_units_minus1 + 1) * (2 - sps->frame_mbs_only_flag) * 16;
    if (sps->frame_cropping_flag) {
        int64_t crop_x, crop_y;
        // Crop offsets count in chroma units. The step is 1 column for monochrome or separate
        // planes, and 2 columns for 4:2:0 and 4:2:2. Vertically it is 2 rows only for 4:2:0, and
        // each vertical unit is doubled for field coding.
        if (sps->separate_colour_plane_flag || sps->chroma_format_idc == 0) {
            crop_x = 1;
            crop_y = 2 - sps->frame_mbs_only_flag;
        } else {
            crop_x = sps->chroma_format_idc == 3 ? 1 : 2;
            crop_y = (sps->chroma_format_idc == 1 ? 2 : 1) * (2 - (int64_t)sps->frame_mbs_only_flag);
        }
        width -= crop_x * ((int64_t)sps->frame_crop_left_offset + sps->frame_crop_right_offset);
        height -= crop_y * ((int64_t)sps->frame_crop_top_offset + sps->frame_crop_bottom_offset);
    }
    if (width <= 0 || height <= 0) return -1;
    sps->width = (uint32_t)width;
    sps->height = (uint32_t)height;
    return 0;
}

// The outputs are written only when the parse succeeds.
extern "C" int h264_decode_seq_parameter_set(const uint8_t *buf, size_t nLen, int *height, int *width)
{
    H264Sps_t sps;
    if (height == nullptr || width == nullptr || h264_parse_sps(buf, nLen, &sps) != 0) return -1;
    *height = (int)sps.height;
    *width = (int)sps.width;
    return 0;
}

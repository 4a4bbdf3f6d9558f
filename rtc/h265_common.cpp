/*
 * Gives the H.265 counterparts of the H.264 probes. NAL indexing reuses h264_find_nalu_indices,
 * since the index types are shared. The key-frame test expects VPS, SPS, PPS and then an IDR
 * slice. The size search walks the buffer for the first SPS and parses it only as far as the
 * conformance window. H.265 NAL types sit in bits 1..6 of the first header byte, and the two-byte
 * header is skipped before the RBSP conversion into a stack buffer.
 */
#include "h265_common.h"

#include <cstring>

#include "bit_reader.h"
#include "velmo_rtc_api.h"

namespace {

enum : uint8_t {
    kH265IdrWRadl = 19,
    kH265IdrNLp = 20,
    kH265Vps = 32,
    kH265Sps = 33,
    kH265Pps = 34,
    kH265Aud = 35,
    kH265SeiPrefix = 39,
    kH265SeiSuffix = 40,
};

// Chroma subsampling factors, indexed by chroma_format_idc; the conformance window offsets are
// multiplied by them. Index 0 also serves separate colour planes.
constexpr uint32_t kSubWidthC[4] = {1, 2, 2, 1};
constexpr uint32_t kSubHeightC[4] = {1, 2, 1, 1};
constexpr size_t kMaxSpsRbsp = 1024;

// For example, header 0x42 gives (0x42 >> 1) & 0x3F = 33, the SPS type.
inline uint8_t _type(uint8_t header) { return (header >> 1) & 0x3F; }

// Reads 44 bits of profile fields and skips 44 more, 88 in all. A profile_idc of 0 is replaced by
// the first set compatibility flag above index 0.
void _read_ptl_common(rtc::bit_reader &br, PTLCommon_t *ptl)
{
    ptl->profile_space = (uint8_t)br.u(2);
    ptl->tier_flag = (uint8_t)br.u(1);
    ptl->profile_idc = (uint8_t)br.u(5);
    for (int j = 0; j < 32; ++j) {
        ptl->profile_compatibility_flag[j] = (uint8_t)br.u(1);
        if (ptl->profile_idc == 0 && j > 0 && ptl->profile_compatibility_flag[j]) ptl->profile_idc = (uint8_t)j;
    }
    ptl->progressive_source_flag = (uint8_t)br.u(1);
    ptl->interlaced_source_flag = (uint8_t)br.u(1);
    ptl->non_packed_constraint_flag = (uint8_t)br.u(1);
    ptl->frame_only_constraint_flag = (uint8_t)br.u(1);
    br.skip(44);
}

void _read_ptl(rtc::bit_reader &br, PTL_t *ptl, uint32_t max_sub_layers_minus1)
{
    if (br.bits_left() >= 88) _read_ptl_common(br, &ptl->general_ptl);
    ptl->general_ptl.level_idc = (uint8_t)br.u(8);
    for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        ptl->sub_layer_profile_present_flag[i] = (uint8_t)br.u(1);
        ptl->sub_layer_level_present_flag[i] = (uint8_t)br.u(1);
    }
    // When sub-layers exist, 2-bit reserved slots pad the flag pairs out to 8: minus1 = 2 skips
    // indices 2..7, which is 12 bits.
    if (max_sub_layers_minus1 > 0)
        for (uint32_t i = max_sub_layers_minus1; i < 8; ++i) br.skip(2);
    for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        if (ptl->sub_layer_profile_present_flag[i]) _read_ptl_common(br, &ptl->sub_layer_ptl[i]);
        if (ptl->sub_layer_level_present_flag[i]) ptl->sub_layer_ptl[i].level_idc = (uint8_t)br.u(8);
    }
}

// body starts after the two-byte NAL header; height and width are written only on success.
int _parse_sps(const uint8_t *body, size_t len, H265Sps_t *sps, int *height, int *width)
{
    uint8_t rbsp[kMaxSpsRbsp];
    size_t n = rtc::nal_to_rbsp(body, len, rbsp, sizeof rbsp);
    rtc::bit_reader br(rbsp, n);
    memset(sps, 0, sizeof *sps);
    sps->sps_video_parameter_set_id = br.u(4);
    sps->sps_max_sub_layers_minus1 = br.u(3);
    sps->sps_temporal_id_nesting_flag = br.u(1);
    // Capped at 6 so the sub-layer loops stay inside the 7-entry arrays.
    if (sps->sps_max_sub_layers_minus1 > 6) return -1;
    if (br.bits_left() >= 24) _read_ptl(br, &sps->ptl, sps->sps_max_sub_layers_minus1);
    sps->sps_seq_parameter_set_id = br.ue();
    sps->chroma_format_idc = br.ue();
    // Larger values would index past the 4-entry factor tables.
    if (sps->chroma_format_idc > 3) return -1;
    if (sps->chroma_format_idc == 3) {
        sps->separate_colour_plane_flag = br.u(1);
        // Separate colour planes are cropped like monochrome, with factors 1 and 1.
        if (sps->separate_colour_plane_flag) sps->chroma_format_idc = 0;
    }
    sps->pic_width_in_luma_samples = br.ue();
    sps->pic_height_in_luma_samples = br.ue();
    sps->conformance_window_flag = br.u(1);
    if (sps->conformance_window_flag) {
        sps->conf_win.left_offset = br.ue();
        sps->conf_win.right_offset = br.ue();
        sps->conf_win.top_offset = br.ue();
        sps->conf_win.bottom_offset = br.ue();
    }
    if (br.overrun()) return -1;
    const HEVCWindow_t &w = sps->conf_win;
    // For example, 1088 luma rows in 4:2:0 with a bottom offset of 4 give 1088 - 2 * 4 = 1080.
    int64_t wd = (int64_t)sps->pic_width_in_luma_samples -
                 (int64_t)kSubWidthC[sps->chroma_format_idc] * ((int64_t)w.left_offset + w.right_offset);
    int64_t ht = (int64_t)sps->pic_height_in_luma_samples -
                 (int64_t)kSubHeightC[sps->chroma_format_idc] * ((int64_t)w.top_offset + w.bottom_offset);
    // The 65536 cap keeps the int casts in range.
    if (wd <= 0 || ht <= 0 || wd > 65536 || ht > 65536) return -1;
    *width = (int)wd;
    *height = (int)ht;
    return 0;
}

}  // namespace

extern "C" int h265_find_nalu_indices(const uint8_t *buffer, size_t buffer_size, H265Nalus_t *nalus)
{
    return h264_find_nalu_indices(buffer, buffer_size, nalus);
}

// After the three parameter sets, the next unit that is not an AUD or SEI decides alone. VPS, SPS,
// PPS, SEI, IDR_N_LP is key, while a CRA in that place gives delta.
extern "C" int h265_get_frame_type(const uint8_t *buf, size_t nLen)
{
    if (buf == nullptr) return VIDEO_FRAME_DELTA;
    // A key access unit is VPS, SPS, PPS, then an IDR slice (with or without leading pictures); delimiters and
    // SEI before the slice are passed over (x265's first access unit is VPS, SPS, PPS, SEI, IDR_N_LP).
    static constexpr uint8_t kParameterSets[] = {kH265Vps, kH265Sps, kH265Pps};
    size_t matched = 0;
    bool key = false;
    bool first = true;
    rtc::for_each_nal(buf, nLen, [&](const rtc::nal_span &span) {
        if (first && span.start_offset != 0) return false;
        first = false;
        if (span.payload_start_offset >= nLen) return false;
        uint8_t type = _type(buf[span.payload_start_offset]);
        if (type == kH265Aud || type == kH265SeiPrefix || type == kH265SeiSuffix) return true;
        if (matched < sizeof kParameterSets) {
            if (type != kParameterSets[matched]) return false;
            ++matched;
            return true;
        }
        key = type == kH265IdrWRadl || type == kH265IdrNLp;
        return false;
    });
    return key ? VIDEO_FRAME_KEY : VIDEO_FRAME_DELTA;
}

extern "C" int h265_decode_seq_parameter_set(const uint8_t *buf, size_t nLen, int *height, int *width)
{
    if (buf == nullptr || height == nullptr || width == nullptr) return -1;
    int result = -1;
    rtc::for_each_nal(buf, nLen, [&](const rtc::nal_span &span) {
        // NAL units shorter than the two-byte header, or of another type, are passed over; if no
        // SPS is found, the result stays -1.
        if (span.end < span.payload_start_offset + 2 || _type(buf[span.payload_start_offset]) != kH265Sps)
            return true;
        H265Sps_t sps;
        result = _parse_sps(buf + span.payload_start_offset + 2, span.end - span.payload_start_offset - 2, &sps,
                            height, width);
        return false;
    });
    return result;
}

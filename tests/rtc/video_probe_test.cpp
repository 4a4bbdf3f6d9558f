/*
 * Tests the video probe helpers: finding NAL units in Annex B streams, telling H.264 and H.265 key
 * frames from delta frames, and reading picture sizes from parameter sets and JPEG headers.
 * Parameter sets are written field by field with bit_writer, so each case controls exact SPS
 * values. annexb, nal and nal265 assemble frames around them. The truncation tests feed every
 * prefix length of a valid SPS or frame in exact-size buffers and ignore the result; only reads
 * beyond the buffer would fail them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "h264_common.h"
#include "h265_common.h"
#include "huro_mm.h"
#include "jpeg_common.h"
#include "video_common.h"

namespace {

using bytes = std::vector<uint8_t>;

// MSB-first bit writer with Exp-Golomb codes, to build parameter sets field by field.
struct bit_writer {
    bytes out;
    // used counts the bits filled in the last byte. Starting at 8 forces a new byte on the first
    // bit.
    int used = 8;
    void bit(uint32_t b)
    {
        if (used == 8) {
            out.push_back(0);
            used = 0;
        }
        // Most significant bit first: used 0 sets 0x80 and used 7 sets 0x01.
        if (b) out.back() |= (uint8_t)(0x80 >> used);
        ++used;
    }
    void u(int n, uint32_t v)
    {
        for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
    }
    // Unsigned Exp-Golomb: x = v+1 written as len zeros then x's len+1 bits. For example, v=3
    // gives x=4, which is 00100, and v=0 gives the single bit 1.
    void ue(uint32_t v)
    {
        // 64-bit so that v = 0xFFFFFFFF gives x = 2^32 without wrapping.
        uint64_t x = (uint64_t)v + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        for (int i = 0; i < len; ++i) bit(0);
        for (int i = len; i >= 0; --i) bit((x >> i) & 1);
    }
    bytes finish()
    {
        // The unused low bits of the last byte stay zero, completing the trailing bits.
        bit(1);  // rbsp stop bit
        return out;
    }
};

// four_byte adds a leading zero, giving 00 00 00 01 instead of 00 00 01.
bytes annexb(std::initializer_list<bytes> nals, bool four_byte = true)
{
    bytes frame;
    for (const auto &nal : nals) {
        if (four_byte) frame.push_back(0);
        frame.insert(frame.end(), {0, 0, 1});
        frame.insert(frame.end(), nal.begin(), nal.end());
    }
    return frame;
}

// The header byte followed by 0xAB filler, which never forms a start code.
bytes nal(uint8_t header, size_t size = 8)
{
    bytes b(size, 0xAB);
    b[0] = header;
    return b;
}

bytes nal265(uint8_t type, size_t size = 8)
{
    bytes b(size, 0xAB);
    // H.265 two-byte header: the type in bits 1 to 6 of the first byte, layer 0, and temporal id
    // plus one equal to 1 in the second byte.
    b[0] = (uint8_t)(type << 1);
    b[1] = 1;
    return b;
}

// H.264 SPS: profile, coded size in macroblocks, frame_mbs_only, crops.
bytes h264_sps(uint32_t profile, uint32_t chroma, uint32_t w_mbs_minus1, uint32_t h_units_minus1, uint32_t frame_mbs_only,
               uint32_t crop_bottom, bool scaling = false)
{
    bit_writer w;
    // SPS header byte, profile, zero constraint flags and level 40.
    w.u(8, 0x67);
    w.u(8, profile);
    w.u(8, 0);
    w.u(8, 40);
    w.ue(0);  // sps id
    // Only these two profiles carry chroma format, bit depths and scaling matrices in this
    // builder.
    if (profile == 100 || profile == 244) {
        w.ue(chroma);
        // separate_colour_plane_flag exists only for 4:4:4 (chroma 3).
        if (chroma == 3) w.u(1, 0);
        // Luma and chroma bit depth minus 8 are both 0, followed by the transform-bypass flag.
        w.ue(0);
        w.ue(0);
        w.u(1, 0);
        w.u(1, scaling ? 1 : 0);
        if (scaling) {
            // 8 scaling lists for chroma other than 3, 12 for 4:4:4. Only the first is present.
            for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i) {
                w.u(1, i == 0 ? 1 : 0);
                if (i == 0)
                    for (int j = 0; j < 16; ++j) w.ue(j == 0 ? 8 : 0);  // se(+4) then zero deltas
            }
        }
    }
    w.ue(0);  // log2_max_frame_num_minus4
    w.ue(0);  // poc type 0
    // log2_max_pic_order_cnt_lsb_minus4, needed because the picture-order-count type is 0.
    w.ue(2);
    w.ue(3);  // num_ref_frames
    w.u(1, 0);
    // Width in macroblocks minus one. For example, 119 gives 120*16 = 1920.
    w.ue(w_mbs_minus1);
    // Height in map units minus one. With frame_mbs_only 0, each unit covers two macroblock rows.
    w.ue(h_units_minus1);
    w.u(1, frame_mbs_only);
    // mb_adaptive_frame_field_flag is present only when frame_mbs_only is 0.
    if (!frame_mbs_only) w.u(1, 0);
    // direct_8x8_inference_flag, followed by the cropping flag.
    w.u(1, 1);
    w.u(1, crop_bottom ? 1 : 0);
    if (crop_bottom) {
        // Left, right and top crop are 0; only the bottom crop is set.
        w.ue(0);
        w.ue(0);
        w.ue(0);
        w.ue(crop_bottom);
    }
    w.u(1, 0);  // no VUI
    return w.finish();
}

// Width and height are written directly in luma samples, with an optional bottom conformance
// window offset.
bytes h265_sps(uint32_t width, uint32_t height, uint32_t bottom)
{
    bit_writer w;
    // 0x42 is type 33 shifted left one bit.
    w.u(8, 0x42);
    w.u(8, 0x01);
    w.u(4, 0);  // vps id
    w.u(3, 0);  // max sub layers minus1
    w.u(1, 1);
    w.u(2, 0);
    w.u(1, 0);
    w.u(5, 1);  // Main
    // Profile compatibility flags with bits 1 and 2 set.
    for (int i = 0; i < 32; ++i) w.u(1, i == 1 || i == 2);
    // Progressive, interlaced, non-packed and frame-only flags 1,0,0,1, then 44 zero bits
    // completing the 48-bit constraint field. Level 123 follows.
    w.u(4, 0b1001);
    for (int i = 0; i < 44; ++i) w.u(1, 0);
    w.u(8, 123);
    w.ue(0);  // sps id
    w.ue(1);  // 4:2:0
    w.ue(width);
    w.ue(height);
    w.u(1, bottom ? 1 : 0);
    if (bottom) {
        w.ue(0);
        w.ue(0);
        w.ue(0);
        w.ue(bottom);
    }
    return w.finish();
}

TEST(VideoProbe, NalIndexOfMixedStartCodes)
{
    // Traced: a 4-byte start at 0 with payload at 4 of 4 bytes, a 4-byte start at 8 with payload
    // at 12 of 2 bytes, and a 3-byte start at 14 with payload at 17 of 4 bytes.
    bytes frame = {0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 0, 1, 0x68, 4, 0, 0, 1, 0x65, 9, 9, 9};
    H264Nalus_t nalus{};
    ASSERT_EQ(h264_find_nalu_indices(frame.data(), frame.size(), &nalus), 0);
    ASSERT_EQ(nalus.nalu_count, 3u);
    const size_t expect[3][3] = {{0, 4, 4}, {8, 12, 2}, {14, 17, 4}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(nalus.nalu[i].start_offset, expect[i][0]) << i;
        EXPECT_EQ(nalus.nalu[i].payload_start_offset, expect[i][1]) << i;
        EXPECT_EQ(nalus.nalu[i].payload_size, expect[i][2]) << i;
    }
    // The index array is allocated by the call, so the caller frees it.
    huro_free(nalus.nalu);

    H264Nalus_t untouched{};
    // Two bytes are refused with -1 and leave nalu null.
    EXPECT_EQ(h264_find_nalu_indices(frame.data(), 2, &untouched), -1);
    EXPECT_EQ(untouched.nalu, nullptr);
}

TEST(VideoProbe, NalIndexGrowsPast32Units)
{
    bytes frame;
    // Each unit is 00 00 01 41 AB AB, six bytes.
    for (int i = 0; i < 70; ++i) {
        bytes n = annexb({nal(0x41, 3)}, false);
        frame.insert(frame.end(), n.begin(), n.end());
    }
    H264Nalus_t nalus{};
    ASSERT_EQ(h264_find_nalu_indices(frame.data(), frame.size(), &nalus), 0);
    EXPECT_EQ(nalus.nalu_count, 70u);
    // 96 is the smallest multiple of 32 that holds 70 entries.
    EXPECT_EQ(nalus.nalu_allocated, 96u);
    huro_free(nalus.nalu);
}

TEST(VideoProbe, H264KeyFrameTable)
{
    // Standard H.264 types: 0x67 SPS, 0x68 PPS, 0x65 IDR, 0x06 SEI, 0x09 access unit delimiter,
    // 0x41 non-IDR slice.
    const bytes sps = nal(0x67), pps = nal(0x68), idr = nal(0x65), sei = nal(0x06), aud = nal(0x09, 2),
                slice = nal(0x41);
    const struct {
        bytes frame;
        int type;
    } cases[] = {
        {annexb({sps, pps, idr}), VIDEO_FRAME_KEY},
        {annexb({sps, sei, pps, idr}), VIDEO_FRAME_KEY},
        {annexb({aud, sps, pps, idr}), VIDEO_FRAME_KEY},       // x264 with access-unit delimiters
        {annexb({aud, sps, pps, sei, idr}), VIDEO_FRAME_KEY},  // and SEI
        {annexb({sps, pps, slice}), VIDEO_FRAME_DELTA},
        {annexb({idr}), VIDEO_FRAME_DELTA},
        {annexb({slice}), VIDEO_FRAME_DELTA},
        {annexb({sps, pps}), VIDEO_FRAME_DELTA},
        {annexb({sps, pps, idr}, false), VIDEO_FRAME_KEY},
        {bytes{0x67, 0, 0, 1, 0x68}, VIDEO_FRAME_DELTA},  // does not begin with a start code
        {bytes{0, 0, 1}, VIDEO_FRAME_DELTA},
    };
    // Only frames that start with a start code and carry SPS, PPS and IDR together count as key.
    // IDR alone or parameter sets alone count as delta.
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(get_video_frame_type(cases[i].frame.data(), cases[i].frame.size(), VIDEO_DATA_TYPE_H264),
                  cases[i].type)
            << "case " << i;
    // JPEG counts as key even with no data. GENERIC is not probed and gives -1.
    EXPECT_EQ(get_video_frame_type(nullptr, 0, VIDEO_DATA_TYPE_GENERIC_JPEG), VIDEO_FRAME_KEY);
    EXPECT_EQ(get_video_frame_type(sps.data(), sps.size(), VIDEO_DATA_TYPE_GENERIC), -1);
}

TEST(VideoProbe, H265KeyFrameTable)
{
    // Standard H.265 types: 32 VPS, 33 SPS, 34 PPS, 19 and 20 IDR, 21 CRA, 39 SEI, 35 delimiter, 1
    // trailing picture.
    const bytes vps = nal265(32), sps = nal265(33), pps = nal265(34), idr_w = nal265(19), idr_n = nal265(20),
                cra = nal265(21), sei = nal265(39), aud = nal265(35), trail = nal265(1);
    const struct {
        bytes frame;
        int type;
    } cases[] = {
        {annexb({vps, sps, pps, idr_w}), VIDEO_FRAME_KEY},
        {annexb({vps, sps, pps, sei, idr_w}), VIDEO_FRAME_KEY},
        {annexb({vps, sps, pps, sei, idr_n}), VIDEO_FRAME_KEY},  // x265's first access unit
        {annexb({aud, vps, sps, pps, idr_n}), VIDEO_FRAME_KEY},
        {annexb({vps, sps, pps, cra}), VIDEO_FRAME_DELTA},
        {annexb({vps, sps, pps, trail}), VIDEO_FRAME_DELTA},
        {annexb({sps, pps, idr_w}), VIDEO_FRAME_DELTA},
        {annexb({trail}), VIDEO_FRAME_DELTA},
    };
    // A key frame here needs VPS, SPS, PPS and an IDR. CRA counts as delta, and an IDR without VPS
    // counts as delta too.
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(get_video_frame_type(cases[i].frame.data(), cases[i].frame.size(), VIDEO_DATA_TYPE_H265),
                  cases[i].type)
            << "case " << i;
}

TEST(VideoProbe, H264PictureSizeTable)
{
    const struct {
        bytes sps;
        int width, height;
    } cases[] = {
        {h264_sps(66, 1, 119, 67, 1, 4), 1920, 1080},    // 1920x1088 coded, bottom crop 4 (x2 in 4:2:0)
        {h264_sps(77, 1, 119, 33, 0, 2), 1920, 1080},    // interlaced: 34 map units x 2 x 16 = 1088, crop 2 x 4
        {h264_sps(100, 1, 19, 14, 1, 0), 320, 240},      // High 4:2:0
        {h264_sps(100, 1, 19, 14, 1, 0, true), 320, 240},  // with a scaling list
        {h264_sps(244, 3, 119, 67, 1, 8), 1920, 1080},   // High 4:4:4 Predictive: crop unit 1
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        int w = 0, h = 0;
        // The outputs come in the order height, then width.
        ASSERT_EQ(h264_decode_seq_parameter_set(cases[i].sps.data(), cases[i].sps.size(), &h, &w), 0) << i;
        EXPECT_EQ(w, cases[i].width) << i;
        EXPECT_EQ(h, cases[i].height) << i;
        // A delimiter precedes the SPS, so the resolution search must skip leading units.
        bytes frame = annexb({nal(0x09, 2), cases[i].sps, nal(0x68), nal(0x65)});
        ASSERT_EQ(get_video_resolution(frame.data(), frame.size(), &h, &w, VIDEO_DATA_TYPE_H264), 0) << i;
        EXPECT_EQ(w, cases[i].width) << i;
    }
    int w, h;
    bytes not_sps = nal(0x68);
    // A PPS header is not an SPS and gives -1.
    EXPECT_EQ(h264_decode_seq_parameter_set(not_sps.data(), not_sps.size(), &h, &w), -1);
}

TEST(VideoProbe, H264TruncatedSpsNeverReadsPastTheEnd)
{
    // Uses the longest SPS variant (4:4:4 with scaling), so the prefixes stop inside every
    // optional section.
    bytes sps = h264_sps(244, 3, 119, 67, 1, 8, true);
    for (size_t n = 0; n < sps.size(); ++n) {
        bytes cut(sps.begin(), sps.begin() + n);  // exact-size heap block: ASan sees any over-read
        int w = 0, h = 0;
        h264_decode_seq_parameter_set(cut.data(), cut.size(), &h, &w);
    }
}

TEST(VideoProbe, H264ScalingDeltaOutsideItsRangeIsMalformed)
{
    bit_writer w;
    w.u(8, 0x67);
    w.u(8, 100);
    w.u(8, 0);
    w.u(8, 40);
    w.ue(0);
    w.ue(1);  // 4:2:0
    w.ue(0);
    w.ue(0);
    w.u(1, 0);
    w.u(1, 1);  // scaling matrix present
    w.u(1, 1);  // first list present
    // As a signed Exp-Golomb code, 0xFFFFFF00 is -2147483520.
    w.ue(0xFFFFFF00u);  // a delta far outside -128..127
    // 0xFF padding keeps bits available after the bad delta, so a -1 can come only from the range
    // check.
    for (int i = 0; i < 8; ++i) w.u(8, 0xFF);
    bytes sps = w.finish();
    int width = 0, height = 0;
    EXPECT_EQ(h264_decode_seq_parameter_set(sps.data(), sps.size(), &height, &width), -1);
}

TEST(VideoProbe, H265PictureSize)
{
    // A 1088-line picture with bottom offset 4 in 4:2:0 chroma units (x2) gives 1080.
    bytes frame = annexb({nal265(32), h265_sps(1920, 1088, 4), nal265(34), nal265(19)});
    int w = 0, h = 0;
    ASSERT_EQ(get_video_resolution(frame.data(), frame.size(), &h, &w, VIDEO_DATA_TYPE_H265), 0);
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    bytes plain = annexb({h265_sps(640, 360, 0)});
    ASSERT_EQ(h265_decode_seq_parameter_set(plain.data(), plain.size(), &h, &w), 0);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 360);
    // Every prefix of the Annex B frame, including empty; results are ignored.
    for (size_t n = 0; n < frame.size(); ++n) {
        bytes cut(frame.begin(), frame.begin() + n);
        h265_decode_seq_parameter_set(cut.data(), cut.size(), &h, &w);
    }
}

TEST(VideoProbe, JpegSizeTable)
{
    // Segment lengths count their own two bytes: APP0's 4 covers 2 data bytes and DQT's 5 covers
    // 3.
    const bytes app0 = {0xFF, 0xE0, 0x00, 0x04, 0x4A, 0x46};
    const bytes dqt = {0xFF, 0xDB, 0x00, 0x05, 1, 2, 3};
    // SOF0 of length 17: precision 8, height 0x01E0 = 480, width 0x0280 = 640, three components.
    const bytes sof0 = {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
    const bytes sof2 = {0xFF, 0xC2, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
    // Prefixed by SOI unless a prefix is given, and ended by EOI plus two zero bytes.
    auto jpeg = [](std::initializer_list<bytes> parts, bytes prefix = {0xFF, 0xD8}) {
        bytes all = prefix;
        for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
        all.insert(all.end(), {0xFF, 0xD9, 0, 0});
        return all;
    };
    const struct {
        bytes data;
        int result, width, height;
    } cases[] = {
        {jpeg({app0, dqt, sof0}), 0, 640, 480},
        {jpeg({app0, dqt, sof0}, {0xFF, 0xFF, 0xD8}), 0, 640, 480},
        {jpeg({app0, sof0}, {0x00, 0xFF, 0xD8}), -1, 0, 0},
        {jpeg({app0, dqt, sof2}), -1, 0, 0},  // progressive: no baseline size
        {jpeg({bytes{0xFF, 0xE0, 0x00, 0x02}}), -1, 0, 0},
        {jpeg({bytes{0x12, 0x34, 0x56, 0x78}}), -1, 0, 0},
        {bytes{0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08}, -1, 0, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        int w = 0, h = 0;
        EXPECT_EQ(get_jpeg_resolution(cases[i].data.data(), cases[i].data.size(), &h, &w), cases[i].result) << i;
        if (cases[i].result == 0) {
            EXPECT_EQ(w, cases[i].width) << i;
            EXPECT_EQ(h, cases[i].height) << i;
        }
    }
    int w, h;
    // Null data gives -1.
    EXPECT_EQ(get_jpeg_resolution(nullptr, 0, &h, &w), -1);
}

}  // namespace

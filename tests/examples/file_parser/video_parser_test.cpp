// test-links: demo_file_parser
// The video readers: H.264 and H.265 clips made by ffmpeg's x264 and x265 encoders (ffprobe's packet sizes and
// key flags are the oracle), hand-made access-unit cases, JPEG and YUV420.
#include <gtest/gtest.h>

#include <sstream>

#include "../media_tools.h"
#include "hex_fixture.h"
#include "parser_frames.h"

using namespace velmo_test;

namespace {

// One row of ffprobe's packet list: pos is the packet's byte offset in the file, and key is true
// when the flags column begins with K.
struct probe_packet {
    size_t pos;
    bool key;
};

// ffmpeg's own access-unit parser: one packet per picture, with its file offset and key flag.
std::vector<probe_packet> probe_packets(const std::string &path)
{
    // Each csv row reads offset,flags: for example 1234,K__ gives {1234, true} and 1300,___ gives
    // {1300, false}. A row without a comma adds nothing.
    std::istringstream lines(
        command_output("ffprobe -v error -show_entries packet=pos,flags -of csv=p=0 " + path));
    std::vector<probe_packet> packets;
    std::string line;
    while (std::getline(lines, line)) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos) {
            continue;
        }
        packets.push_back({std::stoul(line.substr(0, comma)), line[comma + 1] == 'K'});
    }
    return packets;
}

// Decodes the first video stream and returns how many frames ffprobe read. Empty output gives -1,
// which no expected count matches, so a clip ffprobe cannot read fails the first assertion.
int probe_frame_count(const std::string &path)
{
    const std::string out = command_output(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " + path);
    return out.empty() ? -1 : std::stoi(out);
}

// x265 marks its IDR pictures IDR_N_LP (20); this rewrites their NAL headers to IDR_W_RADL (19), which decodes
// the same.
std::vector<uint8_t> patch_idr_n_lp_to_idr_w_radl(std::vector<uint8_t> stream)
{
    // The loop stops three bytes short of the end, so stream[i + 3] is always in range. A
    // four-byte start code 00 00 00 01 is found at its last three bytes.
    for (size_t i = 0; i + 3 < stream.size(); i++) {
        // The H.265 unit type sits in bits 1 to 6 of the first header byte, hence the shift by one
        // and the mask 0x3F.
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && ((stream[i + 3] >> 1) & 0x3F) == 20) {
            // The mask 0x81 keeps the top and lowest bits of the header byte, so only the six type
            // bits change: a header byte 0x28 (type 20) becomes 0x26 (type 19).
            stream[i + 3] = static_cast<uint8_t>((stream[i + 3] & 0x81) | (19 << 1));
        }
    }
    return stream;
}

// One loop of the file gives ffprobe's pictures: same count, places and keys; then the rewind and frame 1.
void expect_frames_match_probe(int kind, const std::string &path, size_t expected_frames)
{
    // Both ffprobe counts must equal the expected number before packets[i] and frames[i] are
    // indexed below.
    ASSERT_EQ(probe_frame_count(path), static_cast<int>(expected_frames));
    const std::vector<probe_packet> packets = probe_packets(path);
    ASSERT_EQ(packets.size(), expected_frames);

    parser_ptr parser = make_parser(kind, path);
    ASSERT_NE(parser, nullptr);
    // One call more than the file has pictures, so the last entry is the frame obtained after the
    // reader wraps.
    const std::vector<obtained_frame> frames = obtain_n(parser.get(), expected_frames + 1);
    std::vector<size_t> keys;
    size_t start = 0;
    for (size_t i = 0; i < expected_frames; i++) {
        SCOPED_TRACE("frame " + std::to_string(i));
        ASSERT_EQ(frames[i].result, 0);
        EXPECT_FALSE(frames[i].rewound());
        // ffmpeg's H.265 parser counts the leading zero of a four-byte start code with the picture before.
        const bool four_byte_start = frames[i].data.size() > 4 && frames[i].data[2] == 0 && frames[i].data[3] == 1;
        EXPECT_TRUE(packets[i].pos == start || (four_byte_start && packets[i].pos == start + 1))
            << "ffprobe " << packets[i].pos << ", parser " << start;
        EXPECT_EQ(frames[i].key == 1, packets[i].key);
        if (frames[i].key == 1) {
            keys.push_back(i);
        }
        // start only grows by each frame's length, so the offsets checked above hold only if the
        // frames follow one another from offset 0 with no gap.
        start += frames[i].data.size();
    }
    // The clips use a key interval of 15 over 30 pictures, so key flags are expected on pictures 0
    // and 15 alone.
    EXPECT_EQ(keys, (std::vector<size_t>{0, 15}));

    const obtained_frame &again = frames.back();
    EXPECT_TRUE(again.rewound());
    ASSERT_EQ(again.result, 0);
    EXPECT_EQ(again.data, frames[0].data);
}

// A 2-second test pattern at 15 frames a second gives the 30 pictures every clip test expects. The
// trailing space lets encoder options be appended directly.
const char *const kClip = "-f lavfi -i testsrc=size=320x240:rate=15 -t 2 -pix_fmt yuv420p ";

}  // namespace

TEST(VideoParserH264, X264ClipGivesEveryPictureAndOneLoopIsTheFile)
{
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("send_video.h264");
    // -bf 0 leaves no B pictures, so ffprobe's packet order is the file's order and the offsets
    // can be compared in sequence.
    ASSERT_TRUE(ffmpeg(std::string(kClip) + "-c:v libx264 -g 15 -bf 0 -f h264 " + path));
    expect_frames_match_probe(FILE_PARSER_KIND_H264, path, 30);

    parser_ptr parser = make_parser(FILE_PARSER_KIND_H264, path);
    ASSERT_NE(parser, nullptr);
    const std::string loop = dir.file("one_loop.h264");
    // The limit of 100 is above the 30 pictures. cmp -s succeeds only when the joined frames of
    // one loop match the file byte for byte, parameter sets included.
    ASSERT_TRUE(write_bytes(loop, concatenate(obtain_one_loop(parser.get(), 100))));
    EXPECT_TRUE(run_command("cmp -s " + path + " " + loop));
}

TEST(VideoParserH265, X265ClipGivesEveryPictureWithItsIrapKeys)
{
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("send_video.h265");
    ASSERT_TRUE(ffmpeg(std::string(kClip) +
                       "-c:v libx265 -x265-params keyint=15:min-keyint=15:bframes=0:open-gop=0:log-level=error "
                       "-f hevc " + path));
    // x265 writes IDR_N_LP: a reader that knew only IDR_W_RADL would find no key frame here.
    const std::vector<uint8_t> original = read_bytes(path);
    const std::vector<uint8_t> patched = patch_idr_n_lp_to_idr_w_radl(original);
    // A difference proves the clip holds at least one IDR_N_LP header, so the first check really
    // covers that type and the second covers the rewritten one.
    ASSERT_NE(patched, original);
    expect_frames_match_probe(FILE_PARSER_KIND_H265, path, 30);

    const std::string patched_path = dir.file("patched.h265");
    ASSERT_TRUE(write_bytes(patched_path, patched));
    expect_frames_match_probe(FILE_PARSER_KIND_H265, patched_path, 30);

    parser_ptr parser = make_parser(FILE_PARSER_KIND_H265, path);
    ASSERT_NE(parser, nullptr);
    EXPECT_EQ(concatenate(obtain_one_loop(parser.get(), 100)), original);
}

// With picture hashes x265 writes a suffix SEI after every picture: it stays with the picture before it.
TEST(VideoParserH265, SuffixSeiStaysWithItsPicture)
{
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("hashed.h265");
    // hash=1 is the only option that differs from the previous clip. If the suffix unit were
    // counted with the next picture, that picture's offset would no longer match ffprobe's.
    ASSERT_TRUE(ffmpeg(std::string(kClip) +
                       "-c:v libx265 -x265-params keyint=15:min-keyint=15:bframes=0:open-gop=0:hash=1:log-level=error "
                       "-f hevc " + path));
    expect_frames_match_probe(FILE_PARSER_KIND_H265, path, 30);
}

// One fixture and the frames one loop of it must give, in order. The pair's key is compared with
// obtained_frame::key, so -1 there means the reader left the field unset.
struct hand_made_case {
    const char *fixture;
    int kind;
    std::vector<std::pair<size_t, int>> frames;  // length and key of each frame of one loop
};

// Lets googletest name a parameter by its fixture instead of dumping the struct's bytes.
void PrintTo(const hand_made_case &c, std::ostream *out)
{
    *out << c.fixture;
}

class HandMadeVideo : public testing::TestWithParam<hand_made_case> {};

TEST_P(HandMadeVideo, FramesOfOneLoopThenTheRewind)
{
    const hand_made_case &c = GetParam();
    const std::vector<uint8_t> bytes = read_hex_fixture(std::string("file_parser/") + c.fixture);
    // An empty result means the fixture could not be read, and every later check would be
    // meaningless.
    ASSERT_FALSE(bytes.empty());
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("clip");
    ASSERT_TRUE(write_bytes(path, bytes));

    parser_ptr parser = make_parser(c.kind, path);
    ASSERT_NE(parser, nullptr);
    // As with the ffmpeg clips, one call past the loop reaches the wrapped frame.
    const std::vector<obtained_frame> frames = obtain_n(parser.get(), c.frames.size() + 1);
    size_t offset = 0;
    for (size_t i = 0; i < c.frames.size(); i++) {
        SCOPED_TRACE("frame " + std::to_string(i));
        ASSERT_EQ(frames[i].result, 0);
        EXPECT_FALSE(frames[i].rewound());
        ASSERT_EQ(frames[i].data.size(), c.frames[i].first);
        EXPECT_EQ(frames[i].key, c.frames[i].second);
        // Frames are consecutive pieces of the file.
        EXPECT_TRUE(std::equal(frames[i].data.begin(), frames[i].data.end(), bytes.begin() + offset));
        offset += frames[i].data.size();
    }
    // The extra call must print the rewind line and start over with exactly the first frame.
    const obtained_frame &wrapped = frames.back();
    EXPECT_TRUE(wrapped.rewound());
    ASSERT_EQ(wrapped.result, 0);
    EXPECT_EQ(wrapped.data, frames[0].data);
}

// The lengths of one loop add up to the bytes the reader hands out before wrapping, for example 24
// + 6 + 6 + 6 = 42 for the first case.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandMadeVideo,
    testing::Values(
        hand_made_case{"h264_sps_pps_idr_p.hex", FILE_PARSER_KIND_H264, {{24, 1}, {6, 0}, {6, 0}, {6, 1}}},
        hand_made_case{"h264_idr_three_slices.hex", FILE_PARSER_KIND_H264, {{20, 1}, {6, 0}}},
        hand_made_case{"h264_two_idr_first_mb_zero.hex", FILE_PARSER_KIND_H264, {{6, 1}, {6, 1}}},
        // The SEI units after the last slice belong to no frame.
        hand_made_case{"h264_trailing_sei.hex", FILE_PARSER_KIND_H264, {{24, 1}, {6, 0}}},
        hand_made_case{"h264_cut_slice_headers.hex", FILE_PARSER_KIND_H264, {{6, 1}, {4, 1}, {9, 0}}},
        hand_made_case{"hevc_param_sets_idr_trail.hex", FILE_PARSER_KIND_H265, {{34, 1}, {8, 0}}},
        hand_made_case{"hevc_segments_and_irap_kinds.hex", FILE_PARSER_KIND_H265,
                       {{14, 1}, {31, 0}, {16, 1}, {7, 0}, {5, 0}}}),
    [](const testing::TestParamInfo<hand_made_case> &info) {
        std::string name = info.param.fixture;
        // Test names are the fixture name up to its first dot, for example h264_sps_pps_idr_p.
        return name.substr(0, name.find('.'));
    });

TEST(VideoParserH265, TrailingParameterSetsPrintTheEndLine)
{
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    std::vector<uint8_t> bytes = read_hex_fixture("file_parser/hevc_param_sets_idr_trail.hex");
    // Eight bytes with a three-byte start code are appended after the last picture, with no slice
    // after them.
    const std::vector<uint8_t> vps = {0x00, 0x00, 0x01, 0x40, 0x01, 0x0c, 0x01, 0xff};
    bytes.insert(bytes.end(), vps.begin(), vps.end());
    const std::string path = dir.file("clip.h265");
    ASSERT_TRUE(write_bytes(path, bytes));
    parser_ptr parser = make_parser(FILE_PARSER_KIND_H265, path);
    ASSERT_NE(parser, nullptr);
    const std::vector<obtained_frame> frames = obtain_n(parser.get(), 3);
    // The second frame keeps its fixture length of 8, so the appended bytes were not joined to it.
    EXPECT_EQ(frames[1].data.size(), 8u);
    // On the third call the reader finds no further picture. It prints its end line with offset
    // and size both equal to the file length (the fixture plus these 8 bytes), then rewinds within
    // the same call.
    EXPECT_NE(frames[2].printed.find("End of video file, offset:" + std::to_string(bytes.size()) +
                                     ", size:" + std::to_string(bytes.size())),
              std::string::npos)
        << frames[2].printed;
    EXPECT_TRUE(frames[2].rewound());
    EXPECT_EQ(frames[2].data, frames[0].data);
}

TEST(VideoParserH264, FileWithoutSliceGivesMinusTwoEveryCall)
{
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("sps_only.h264");
    // Nine bytes: a four-byte start code and one unit with no slice, so no frame can ever be
    // formed.
    ASSERT_TRUE(write_bytes(path, {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xc0, 0x1e, 0xab}));
    parser_ptr parser = make_parser(FILE_PARSER_KIND_H264, path);
    ASSERT_NE(parser, nullptr);
    // Every call fails with -2 yet still prints the rewind line: the reader wraps, searches again
    // and finds nothing, and each later call repeats this.
    for (const obtained_frame &frame : obtain_n(parser.get(), 3)) {
        EXPECT_EQ(frame.result, -2);
        EXPECT_TRUE(frame.rewound());
    }
}

TEST(VideoParserJpeg, EveryFrameIsTheWholePicture)
{
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("send_video.jpeg");
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=320x240 -frames:v 1 " + path));
    const std::vector<uint8_t> picture = read_bytes(path);
    // A real 320x240 picture is well above 1000 bytes; a smaller file would mean ffmpeg wrote
    // something else.
    ASSERT_GT(picture.size(), 1000u);

    parser_ptr parser = make_parser(FILE_PARSER_KIND_JPEG, path);
    ASSERT_NE(parser, nullptr);
    // Five calls on a one-picture file: each returns the whole file again with no rewind line.
    for (const obtained_frame &frame : obtain_n(parser.get(), 5)) {
        ASSERT_EQ(frame.result, 0);
        EXPECT_EQ(frame.data, picture);
        EXPECT_EQ(frame.key, 1);
        EXPECT_FALSE(frame.rewound());
        // Guards against a frame of the right length whose bytes are all zero.
        EXPECT_TRUE(std::any_of(frame.data.begin(), frame.data.end(), [](uint8_t b) { return b != 0; }));
    }
}

TEST(VideoParserYuv420, FortyThousandBytesGiveTwoChunksThenTheRewind)
{
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    std::vector<uint8_t> bytes(40000);
    for (size_t i = 0; i < bytes.size(); i++) {
        // i * 7 alone repeats every 256 bytes. Adding i / 251 breaks that period, so chunk 0 and
        // chunk 1 differ and a misplaced chunk is caught.
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    }
    const std::string path = dir.file("frames.yuv");
    ASSERT_TRUE(write_bytes(path, bytes));
    parser_ptr parser = make_parser(FILE_PARSER_KIND_YUV420, path);
    ASSERT_NE(parser, nullptr);
    // Chunks are 16384 bytes, so 40000 holds two whole chunks (32768 bytes) and a 7232-byte
    // remainder. The third call rewinds instead of returning the short piece.
    const std::vector<obtained_frame> frames = obtain_n(parser.get(), 3);
    for (size_t i = 0; i < 2; i++) {
        ASSERT_EQ(frames[i].result, 0);
        EXPECT_FALSE(frames[i].rewound());
        EXPECT_EQ(frames[i].data, std::vector<uint8_t>(bytes.begin() + i * 16384, bytes.begin() + (i + 1) * 16384));
        // This reader leaves key unset, so obtain reports -1.
        EXPECT_EQ(frames[i].key, -1);
    }
    EXPECT_TRUE(frames[2].rewound());
    EXPECT_EQ(frames[2].data, frames[0].data);
}

// test-links: demo_file_parser
// The audio readers: ADTS files made by ffmpeg (ffprobe counts the packets), damaged ADTS streams, and the
// fixed-size PCM, G.711 and G.722 frames with the rule for a short tail (it is dropped).
#include <gtest/gtest.h>

#include "../media_tools.h"
#include "parser_frames.h"

using namespace velmo_test;

namespace {

// Rebuilds the 13-bit ADTS frame length from the low two bits of byte 3, all of byte 4 and the top
// three bits of byte 5; for adts_header(200) that is 0 << 11 | 25 << 3 | 0x1f >> 5 = 200.
uint32_t adts_frame_length(const std::vector<uint8_t> &frame)
{
    return (frame[3] & 0x03u) << 11 | static_cast<uint32_t>(frame[4]) << 3 | frame[5] >> 5;
}

// Encodes 2 s of a 440 Hz mono sine at the given rate into an ADTS file named after the rate,
// returning an empty string when ffmpeg fails so callers can assert on it.
std::string make_aac(const scratch_dir &dir, int sample_rate)
{
    const std::string path = dir.file("send_audio_" + std::to_string(sample_rate) + ".aac");
    const std::string rate = std::to_string(sample_rate);
    if (!ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=" + rate + " -t 2 -ac 1 -c:a aac -b:a 32k -f adts " + path)) {
        return "";
    }
    return path;
}

// A mono ADTS header (AAC LC, 44.1 kHz) with the given frame_length.
std::vector<uint8_t> adts_header(uint32_t frame_length)
{
    // The length is spread the way adts_frame_length reads it back: 200 gives byte 3 = 0x40, byte
    // 4 = 25 and byte 5 = 0x1f.
    return {0xff, 0xf1, 0x50, static_cast<uint8_t>(0x40 | (frame_length >> 11)), static_cast<uint8_t>(frame_length >> 3),
            static_cast<uint8_t>((frame_length & 7) << 5 | 0x1f), 0xfc};
}

}  // namespace

class AacFromFfmpeg : public testing::TestWithParam<int> {};

TEST_P(AacFromFfmpeg, FramesAreTheAdtsPacketsAndCoverTheFile)
{
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = make_aac(dir, GetParam());
    ASSERT_FALSE(path.empty());
    // ffprobe counts the packets on its own, giving a frame count independent of the reader under
    // test.
    const std::string packets = command_output(
        "ffprobe -v error -count_packets -select_streams a:0 -show_entries stream=nb_read_packets -of csv=p=0 " + path);
    ASSERT_FALSE(packets.empty());
    const std::vector<uint8_t> file = read_bytes(path);

    parser_ptr parser = make_parser(FILE_PARSER_KIND_AAC, path);
    ASSERT_NE(parser, nullptr);
    // 10000 only bounds the number of calls; a 2 s clip has far fewer packets even at 48 kHz.
    const std::vector<obtained_frame> frames = obtain_one_loop(parser.get(), 10000);
    EXPECT_EQ(frames.size(), std::stoul(packets));
    size_t sum = 0;
    for (const obtained_frame &frame : frames) {
        // Each frame's size must equal the length in its own header, so frames are cut exactly at
        // ADTS boundaries, and audio frames carry key -1.
        EXPECT_EQ(adts_frame_length(frame.data), frame.data.size());
        EXPECT_EQ(frame.key, -1);
        sum += frame.data.size();
    }
    // Equal sums and equal concatenation mean no byte was skipped, repeated or reordered across
    // the whole file.
    EXPECT_EQ(sum, file.size());
    EXPECT_EQ(concatenate(frames), file);
}

INSTANTIATE_TEST_SUITE_P(Rates, AacFromFfmpeg, testing::Values(8000, 16000, 48000));

// Damaged streams are built from a good 16 kHz file; frames_ holds its intact frames, and more
// than three are required because tests use frames_[0], frames_[1] and the last one.
class AacDamaged : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.ok());
        const std::string path = make_aac(dir_, 16000);
        ASSERT_FALSE(path.empty());
        file_ = read_bytes(path);
        parser_ptr parser = make_parser(FILE_PARSER_KIND_AAC, path);
        ASSERT_NE(parser, nullptr);
        frames_ = obtain_one_loop(parser.get(), 10000);
        ASSERT_GT(frames_.size(), 3u);
    }

    // The frames of one loop of `bytes`, written to a file; at most `limit` calls.
    std::vector<obtained_frame> loop_of(const std::vector<uint8_t> &bytes, size_t limit, std::string *first_printed = nullptr)
    {
        const std::string path = dir_.file("damaged.aac");
        EXPECT_TRUE(write_bytes(path, bytes));
        parser_ptr parser = make_parser(FILE_PARSER_KIND_AAC, path);
        EXPECT_NE(parser, nullptr);
        if (parser == nullptr) {
            return {};
        }
        std::vector<obtained_frame> frames;
        // Stops at the first rewind or nonzero result, so only the first pass through the file is
        // collected; first_printed receives what the first call printed.
        for (size_t i = 0; i < limit; i++) {
            obtained_frame got = obtain(parser.get());
            if (i == 0 && first_printed != nullptr) {
                *first_printed = got.printed;
            }
            if (got.rewound() || got.result != 0) {
                break;
            }
            frames.push_back(std::move(got));
        }
        return frames;
    }

    scratch_dir dir_;
    std::vector<uint8_t> file_;
    std::vector<obtained_frame> frames_;
};

TEST_F(AacDamaged, TwoLeadingZeroBytesGiveTheSyncLineTwiceThenFrameOne)
{
    std::vector<uint8_t> bytes = {0, 0};
    bytes.insert(bytes.end(), file_.begin(), file_.end());
    std::string printed;
    // The reader reports a bad syncword at offset 0 and again at offset 1, then finds the real
    // first frame at offset 2, and the frame count is unchanged.
    const std::vector<obtained_frame> frames = loop_of(bytes, frames_.size() + 5, &printed);
    EXPECT_EQ(printed,
              "[ERR] parser: Invalid AAC syncword 0x0 at 0x0\n"
              "[ERR] parser: Invalid AAC syncword 0xf at 0x1\n");
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].data, frames_[0].data);
    EXPECT_EQ(frames.size(), frames_.size());
}

TEST_F(AacDamaged, LastFrameCutShortIsNotHandedOut)
{
    // Dropping the last 10 bytes leaves the final frame short, so exactly that frame is withheld
    // and every byte before it comes out intact.
    std::vector<uint8_t> bytes(file_.begin(), file_.end() - 10);
    const std::vector<obtained_frame> frames = loop_of(bytes, frames_.size() + 5);
    EXPECT_EQ(frames.size(), frames_.size() - 1);
    EXPECT_EQ(concatenate(frames), std::vector<uint8_t>(file_.begin(), file_.end() - frames_.back().data.size()));
}

TEST_F(AacDamaged, TruncatedHeaderAtTheEndEndsTheLoop)
{
    std::vector<uint8_t> bytes = file_;
    const std::vector<uint8_t> header = adts_header(200);
    // Only 5 of the 7 header bytes are appended, too few to read a header, so the loop ends after
    // the real frames.
    bytes.insert(bytes.end(), header.begin(), header.begin() + 5);
    const std::vector<obtained_frame> frames = loop_of(bytes, frames_.size() + 5);
    EXPECT_EQ(frames.size(), frames_.size());
}

TEST_F(AacDamaged, FrameLengthZeroIsSkippedAndTheNextFrameFound)
{
    // A header declaring length 0 sits between frames 0 and 1; the reader must skip it and
    // resynchronise on frame 1 without losing either frame.
    std::vector<uint8_t> bytes = frames_[0].data;
    const std::vector<uint8_t> header = adts_header(0);
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), frames_[1].data.begin(), frames_[1].data.end());
    const std::vector<obtained_frame> frames = loop_of(bytes, 10);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].data, frames_[0].data);
    EXPECT_EQ(frames[1].data, frames_[1].data);
}

TEST_F(AacDamaged, FileOfOnlyBadHeadersGivesMinusTwoEveryCall)
{
    // Lengths 0, 3 and 6 are shorter than the 7-byte header and 5000 runs past the 27-byte file;
    // with no good frame anywhere every call returns -2 and names the bad length at offset 0.
    for (uint32_t length : {0u, 3u, 6u, 5000u}) {
        SCOPED_TRACE("frame_length " + std::to_string(length));
        std::vector<uint8_t> bytes = adts_header(length);
        bytes.insert(bytes.end(), 20, 0x11);
        const std::string path = dir_.file("bad.aac");
        ASSERT_TRUE(write_bytes(path, bytes));
        parser_ptr parser = make_parser(FILE_PARSER_KIND_AAC, path);
        ASSERT_NE(parser, nullptr);
        for (const obtained_frame &frame : obtain_n(parser.get(), 3)) {
            EXPECT_EQ(frame.result, -2);
            EXPECT_NE(frame.printed.find("Invalid AAC frame length " + std::to_string(length) + " at 0x0"),
                      std::string::npos)
                << frame.printed;
        }
    }
}

// synthetic_size is used only when ffmpeg_output is null; frame_size is the byte count each
// handed-out frame must have.
struct fixed_frame_case {
    const char *name;
    int kind;
    file_parser_params_t params;
    const char *ffmpeg_output;  // format arguments of a 2 s sine, or null for a synthetic file
    size_t synthetic_size;
    size_t frame_size;
};

// Lets gtest name a failing parameter by its name field instead of dumping the struct's bytes.
void PrintTo(const fixed_frame_case &c, std::ostream *out)
{
    *out << c.name;
}

class FixedFrames : public testing::TestWithParam<fixed_frame_case> {};

// Whole frames of the file in order, none padded; a shorter tail is dropped and the next call rewinds.
TEST_P(FixedFrames, WholeFramesOnlyThenTheRewind)
{
    const fixed_frame_case &c = GetParam();
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file(c.name);
    if (c.ffmpeg_output != nullptr) {
        ASSERT_TRUE(ffmpeg(std::string("-f lavfi -i sine=frequency=440:sample_rate=") + c.ffmpeg_output + " " + path));
    } else {
        std::vector<uint8_t> bytes(c.synthetic_size);
        for (size_t i = 0; i < bytes.size(); i++) {
            // Bytes vary with their position (the cast keeps the low bits), so frames handed out
            // in the wrong order or from the wrong offset would not compare equal.
            bytes[i] = static_cast<uint8_t>(0x80 | i);
        }
        ASSERT_TRUE(write_bytes(path, bytes));
    }
    const std::vector<uint8_t> file = read_bytes(path);
    ASSERT_FALSE(file.empty());
    // Integer division gives the whole frames; for g711_200 that is 200 / 160 = 1, leaving a
    // 40-byte tail.
    const size_t whole = file.size() / c.frame_size;

    parser_ptr parser = make_parser(c.kind, path, &c.params);
    ASSERT_NE(parser, nullptr);
    // One call past the whole frames must be the rewind, which hands out frame 0 again instead of
    // the tail.
    const std::vector<obtained_frame> frames = obtain_n(parser.get(), whole + 1);
    for (size_t i = 0; i < whole; i++) {
        ASSERT_EQ(frames[i].result, 0);
        EXPECT_FALSE(frames[i].rewound()) << "frame " << i;
        ASSERT_EQ(frames[i].data.size(), c.frame_size);
        EXPECT_EQ(frames[i].key, -1);
    }
    EXPECT_TRUE(frames.back().rewound()) << "no rewind after " << whole << " frames";
    EXPECT_EQ(frames.back().data, frames[0].data);
    std::vector<obtained_frame> loop(frames.begin(), frames.end() - 1);
    // The loop's bytes are exactly the first whole * frame_size bytes of the file, so the tail
    // never appears, padded or not.
    EXPECT_EQ(concatenate(loop), std::vector<uint8_t>(file.begin(), file.begin() + whole * c.frame_size));
}

// Frame sizes follow rate, channels and duration: PCM at 16000 x 1 x 20 ms is 320 samples of 2
// bytes = 640, and 48000 x 2 x 10 ms is 960 samples of 2 bytes = 1920; G.711 takes one byte per
// sample (160 for 20 ms at 8000), and G.722 comes to 160 bytes per 20 ms at 16000.
INSTANTIATE_TEST_SUITE_P(
    Cases, FixedFrames,
    testing::Values(
        fixed_frame_case{"pcm_16k_mono_20ms", FILE_PARSER_KIND_PCM, {16000, 1, 20}, "16000 -t 2 -ac 1 -f s16le", 0, 640},
        fixed_frame_case{"pcm_48k_stereo_10ms", FILE_PARSER_KIND_PCM, {48000, 2, 10}, "48000 -t 2 -ac 2 -f s16le", 0, 1920},
        fixed_frame_case{"pcma_20ms", FILE_PARSER_KIND_G711, {8000, 1, 20}, "8000 -t 2 -ac 1 -f alaw", 0, 160},
        fixed_frame_case{"pcmu_30ms", FILE_PARSER_KIND_G711, {8000, 1, 30}, "8000 -t 2 -ac 1 -f mulaw", 0, 240},
        fixed_frame_case{"g722_20ms", FILE_PARSER_KIND_G722, {16000, 1, 20}, "16000 -t 2 -ac 1 -c:a g722 -f g722", 0, 160},
        // The tail rule: a 1280-byte PCM file is two frames; 200 bytes of G.711 one frame (the 40-byte tail is
        // dropped, never padded); 170 bytes of G.722 at 10 ms two frames.
        fixed_frame_case{"pcm_1280", FILE_PARSER_KIND_PCM, {16000, 1, 20}, nullptr, 1280, 640},
        fixed_frame_case{"g711_200", FILE_PARSER_KIND_G711, {8000, 1, 20}, nullptr, 200, 160},
        fixed_frame_case{"g722_170", FILE_PARSER_KIND_G722, {16000, 1, 10}, nullptr, 170, 80}),
    [](const testing::TestParamInfo<fixed_frame_case> &info) { return std::string(info.param.name); });

// 100 bytes is less than one 640-byte frame, so there are no whole frames: every call fails with
// -2 and reports a rewind.
TEST(FixedFrames, FileShorterThanOneFrameGivesMinusTwoEveryCall)
{
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("short.pcm");
    ASSERT_TRUE(write_bytes(path, std::vector<uint8_t>(100, 0x42)));
    const file_parser_params_t params{16000, 1, 20};
    parser_ptr parser = make_parser(FILE_PARSER_KIND_PCM, path, &params);
    ASSERT_NE(parser, nullptr);
    for (const obtained_frame &frame : obtain_n(parser.get(), 3)) {
        EXPECT_EQ(frame.result, -2);
        EXPECT_TRUE(frame.rewound());
    }
}

// A frame of no bytes would never reach the end of the file.
TEST(FixedFrames, NoBytesPerFrameIsRefusedAtOpen)
{
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("audio.raw");
    ASSERT_TRUE(write_bytes(path, std::vector<uint8_t>(1000, 0x42)));
    // Each row comes to no bytes or fewer per frame: a zero or negative duration, rate or channel
    // count, or a rate of 10 that in 20 ms is a fifth of a sample.
    const struct {
        int kind;
        file_parser_params_t params;
    } cases[] = {
        {FILE_PARSER_KIND_PCM, {16000, 1, 0}},  {FILE_PARSER_KIND_PCM, {16000, 0, 20}},
        {FILE_PARSER_KIND_PCM, {10, 1, 20}},    {FILE_PARSER_KIND_PCM, {-16000, 1, 20}},
        {FILE_PARSER_KIND_G711, {8000, 1, 0}},  {FILE_PARSER_KIND_G722, {16000, 1, -20}},
    };
    for (const auto &c : cases) {
        // The reader prints its errors to stdout, so stdout is captured around creation to check
        // both refusal lines.
        testing::internal::CaptureStdout();
        parser_ptr parser = make_parser(c.kind, path, &c.params);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(parser, nullptr);
        EXPECT_NE(printed.find("[ERR] parser: invalid frame size"), std::string::npos) << printed;
        EXPECT_NE(printed.find("[ERR] File parser can't open file " + path), std::string::npos) << printed;
    }
    // Without parameters every frame size is 0.
    EXPECT_EQ(make_parser(FILE_PARSER_KIND_G711, path), nullptr);
}

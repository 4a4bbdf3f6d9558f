// The oracles of the media demo run (tools/loopnet/media_checks.py) accept what a looping sender sends and refuse
// what was altered: the NAL check on ffmpeg-made H.264 and H.265 clips received from mid-stream with 4-byte start
// codes, ffmpeg's decoding from the first key frame, coded audio and JPEG repeated (lost or doubled frames fail,
// and a sent file that repeats itself, bytes or NAL units, is refused), sox's tone and its length.
// test-links: demo_programs_harness
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "../examples/media_tools.h"

namespace {

using velmo_test::scratch_dir;

using nal_list = std::vector<std::vector<uint8_t>>;

// The NAL units of an Annex B stream (start codes of 3 or 4 bytes), without their start codes.
nal_list split(const std::vector<uint8_t> &data)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 2 < data.size(); i++) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) starts.push_back(i + 3);
    }
    nal_list units;
    for (size_t k = 0; k < starts.size(); k++) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : data.size();
        while (end > starts[k] && data[end - 1] == 0) end--;
        units.emplace_back(data.begin() + static_cast<long>(starts[k]), data.begin() + static_cast<long>(end));
    }
    return units;
}

std::vector<uint8_t> join4(const nal_list &units)
{
    std::vector<uint8_t> out;
    for (const auto &u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// The units from `first` on, then the whole list `loops` times: what a receiver that joined mid-stream records.
nal_list looped(const nal_list &sent, size_t first, int loops)
{
    nal_list out(sent.begin() + static_cast<long>(first), sent.end());
    for (int i = 0; i < loops; i++) out.insert(out.end(), sent.begin(), sent.end());
    return out;
}

class MediaChecks : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }

    bool check(const std::string &arguments)
    {
        return velmo_test::run_command(std::string("python3 ") + MEDIA_CHECKS_SCRIPT + " " + arguments + " >/dev/null");
    }
    std::string file(const std::string &name) { return dir_.file(name); }

    scratch_dir dir_;
};

struct codec_case {
    const char *codec;
    const char *encoder;  // ffmpeg output options
    const char *format;   // ffmpeg's demuxer name
};

void PrintTo(const codec_case &c, std::ostream *os)
{
    *os << c.codec;
}

class MediaChecksNal : public MediaChecks, public ::testing::WithParamInterface<codec_case> {};

TEST_P(MediaChecksNal, LoopedStreamFromMidGopPassesAndAnyChangeFails)
{
    const codec_case &c = GetParam();
    const std::string sent = file("sent");
    ASSERT_TRUE(velmo_test::ffmpeg(std::string("-f lavfi -i testsrc=size=160x120:rate=25 -t 2 ") + c.encoder + " " + sent));
    const nal_list units = split(velmo_test::read_bytes(sent));
    ASSERT_GT(units.size(), 40u);
    const std::string args = std::string(" --codec ") + c.codec + " --min-frames 60";

    // Joined mid-stream: leading units before a key frame are skipped, the rest runs through the loop.
    ASSERT_TRUE(velmo_test::write_bytes(file("good"), join4(looped(units, 20, 2))));
    EXPECT_TRUE(check("nal " + sent + " " + file("good") + args));
    EXPECT_TRUE(check(std::string("decode ") + file("good") + " --format " + c.format + " --from-key-frame"));
    EXPECT_FALSE(check(std::string("decode ") + file("good") + " --format " + c.format));

    // One byte of one unit changed.
    nal_list altered = looped(units, 20, 2);
    altered[units.size()].back() ^= 0x01;
    ASSERT_TRUE(velmo_test::write_bytes(file("altered"), join4(altered)));
    EXPECT_FALSE(check("nal " + sent + " " + file("altered") + args));

    // One unit lost.
    nal_list lost = looped(units, 20, 2);
    lost.erase(lost.begin() + static_cast<long>(units.size()) + 5);
    ASSERT_TRUE(velmo_test::write_bytes(file("lost"), join4(lost)));
    EXPECT_FALSE(check("nal " + sent + " " + file("lost") + args));

    // Too few pictures: 50 a loop, one loop and a part.
    EXPECT_FALSE(check("nal " + sent + " " + file("good") + " --codec " + c.codec + " --min-frames 1000"));

    // No key frame at all: only the units after the first picture's (none of them a key frame in 2 s at -g 50).
    ASSERT_TRUE(velmo_test::write_bytes(file("nokey"), join4(nal_list(units.begin() + 10, units.begin() + 30))));
    EXPECT_FALSE(check("nal " + sent + " " + file("nokey") + args));
    EXPECT_FALSE(check("nal " + sent + " " + file("missing") + args));

    // A sent file that holds the same pictures twice would hide a whole loop lost or doubled: refused.
    std::vector<uint8_t> twice = velmo_test::read_bytes(sent);
    const std::vector<uint8_t> once = twice;
    twice.insert(twice.end(), once.begin(), once.end());
    ASSERT_TRUE(velmo_test::write_bytes(file("twice"), twice));
    EXPECT_FALSE(check("nal " + file("twice") + " " + file("good") + args));
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, MediaChecksNal,
    ::testing::Values(codec_case{"h264", "-c:v libx264 -g 50 -bf 0 -pix_fmt yuv420p -f h264", "h264"},
                      codec_case{"h265",
                                 "-c:v libx265 -x265-params log-level=error:keyint=50:min-keyint=50:bframes=0 "
                                 "-pix_fmt yuv420p -f hevc",
                                 "hevc"}),
    [](const ::testing::TestParamInfo<codec_case> &info) { return std::string(info.param.codec); });

// A 440 Hz tone at 8 kHz with a little noise, so that no stretch of it repeats.
constexpr const char *kNoisyTone = "-filter_complex \"sine=frequency=440:sample_rate=8000:duration=1[t];"
                                   "anoisesrc=sample_rate=8000:amplitude=0.01:duration=1:seed=3[n];"
                                   "[t][n]amix=inputs=2:normalize=0\" -ac 1 -f alaw ";

// Coded audio passed through: a contiguous part of the sent file repeated, across the loop's seam.
TEST_F(MediaChecks, RepeatAcceptsAContiguousPartOfTheLoopOnly)
{
    const std::string sent = file("send.pcma");
    ASSERT_TRUE(velmo_test::ffmpeg(std::string(kNoisyTone) + sent));
    const std::vector<uint8_t> bytes = velmo_test::read_bytes(sent);
    ASSERT_EQ(bytes.size(), 8000u);
    std::vector<uint8_t> across(bytes.begin() + 6000, bytes.end());
    across.insert(across.end(), bytes.begin(), bytes.end());
    across.insert(across.end(), bytes.begin(), bytes.begin() + 160);
    ASSERT_TRUE(velmo_test::write_bytes(file("across"), across));
    EXPECT_TRUE(check("repeat " + sent + " " + file("across") + " --min-bytes 8000"));
    EXPECT_FALSE(check("repeat " + sent + " " + file("across") + " --min-bytes 20000"));

    std::vector<uint8_t> gap = across;
    gap.erase(gap.begin() + 3000, gap.begin() + 3160);  // one 20 ms frame lost
    ASSERT_TRUE(velmo_test::write_bytes(file("gap"), gap));
    EXPECT_FALSE(check("repeat " + sent + " " + file("gap")));
    EXPECT_FALSE(check("repeat " + sent + " " + file("missing")));

    // Five frames (100 ms) lost, or five sent twice.
    std::vector<uint8_t> gap5 = across;
    gap5.erase(gap5.begin() + 3000, gap5.begin() + 3800);
    ASSERT_TRUE(velmo_test::write_bytes(file("gap5"), gap5));
    EXPECT_FALSE(check("repeat " + sent + " " + file("gap5")));
    std::vector<uint8_t> twice = across;
    twice.insert(twice.begin() + 3800, across.begin() + 3000, across.begin() + 3800);
    ASSERT_TRUE(velmo_test::write_bytes(file("twice"), twice));
    EXPECT_FALSE(check("repeat " + sent + " " + file("twice")));
}

// A pure tone at 8 kHz repeats itself every 200 bytes (11 periods of 440 Hz), so a loss of five 160-byte frames
// would pass unseen: the check refuses to judge against such a file, also when what arrived is whole.
TEST_F(MediaChecks, RepeatRefusesASentFileThatRepeatsItself)
{
    const std::string sent = file("pure.pcma");
    ASSERT_TRUE(velmo_test::ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=8000 -t 1 -ac 1 -f alaw " + sent));
    const std::vector<uint8_t> bytes = velmo_test::read_bytes(sent);
    ASSERT_EQ(bytes.size(), 8000u);
    std::vector<uint8_t> gap5(bytes.begin() + 1000, bytes.end());
    gap5.insert(gap5.end(), bytes.begin(), bytes.end());
    gap5.erase(gap5.begin() + 3000, gap5.begin() + 3800);
    ASSERT_TRUE(velmo_test::write_bytes(file("gap5"), gap5));
    EXPECT_FALSE(check("repeat " + sent + " " + file("gap5")));
    EXPECT_FALSE(check("repeat " + sent + " " + sent));
}

// JPEG frames: the picture repeated whole; a cut copy or an all-zero frame fails.
TEST_F(MediaChecks, JpegAcceptsWholeEqualCopiesOnly)
{
    const std::string sent = file("send.jpeg");
    ASSERT_TRUE(velmo_test::ffmpeg("-f lavfi -i testsrc=size=160x120 -frames:v 1 " + sent));
    const std::vector<uint8_t> picture = velmo_test::read_bytes(sent);
    std::vector<uint8_t> three;
    for (int i = 0; i < 3; i++) three.insert(three.end(), picture.begin(), picture.end());
    ASSERT_TRUE(velmo_test::write_bytes(file("three"), three));
    EXPECT_TRUE(check("jpeg " + sent + " " + file("three") + " --min-frames 3"));
    EXPECT_FALSE(check("jpeg " + sent + " " + file("three") + " --min-frames 4"));
    EXPECT_TRUE(check("decode " + file("three") + " --format mjpeg"));

    std::vector<uint8_t> zero = three;
    std::fill(zero.begin() + static_cast<long>(picture.size()), zero.begin() + static_cast<long>(2 * picture.size()), 0);
    ASSERT_TRUE(velmo_test::write_bytes(file("zero"), zero));
    EXPECT_FALSE(check("jpeg " + sent + " " + file("zero")));

    std::vector<uint8_t> cut = three;
    cut.resize(cut.size() - 10);
    ASSERT_TRUE(velmo_test::write_bytes(file("cut"), cut));
    EXPECT_FALSE(check("jpeg " + sent + " " + file("cut")));
}

TEST_F(MediaChecks, ToneIsFoundWithinTenHertz)
{
    struct tone_case {
        const char *synth;
        bool found;
    };
    for (const tone_case &t : {tone_case{"sine 440", true}, tone_case{"sine 447", true}, tone_case{"sine 500", false},
                               tone_case{"sine 400", false}}) {
        const std::string pcm = file("tone.pcm");
        ASSERT_TRUE(velmo_test::run_command(std::string("sox -n -r 16000 -c 1 -b 16 -e signed-integer -t raw ") + pcm +
                                            " synth 2 " + t.synth + " vol 0.3"));
        EXPECT_EQ(check("tone " + pcm + " --rate 16000"), t.found) << t.synth;
    }
    // Too short: half a second when a second is asked for.
    const std::string short_pcm = file("short.pcm");
    ASSERT_TRUE(velmo_test::run_command("sox -n -r 16000 -c 1 -b 16 -e signed-integer -t raw " + short_pcm +
                                        " synth 0.5 sine 440 vol 0.3"));
    EXPECT_TRUE(check("tone " + short_pcm + " --rate 16000 --min-seconds 0.4"));
    EXPECT_FALSE(check("tone " + short_pcm + " --rate 16000 --min-seconds 1"));
    // Silence has no tone, whatever sox calls its frequency.
    ASSERT_TRUE(velmo_test::write_bytes(file("silence.pcm"), std::vector<uint8_t>(64000, 0)));
    EXPECT_FALSE(check("tone " + file("silence.pcm") + " --rate 16000"));
}

}  // namespace

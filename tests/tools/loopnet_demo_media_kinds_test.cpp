// The demo run of scripts/demo (tools/loopnet/demo_media.py) with the other media kinds, both directions
// checked: an x265 clip (-v 3: key frames arrive, the NAL units unchanged, ffmpeg decodes recv_video.h265) with
// A-law frames passed through (-a 3: recv_audio.g711 a contiguous part of the sent file repeated), and one JPEG
// picture (-v 20: recv_video.mjpg that picture repeated, each copy equal) with G.722 frames (-a 5), and the H.264
// clip with µ-law frames (-a 4, checked like the A-law ones).
// test-labels: slow
// test-links: loopnet_harness demo_programs_harness
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "../examples/media_tools.h"
#include "loopnet_world.h"

namespace {

struct kinds_case {
    const char *video;
    const char *audio;
};

void PrintTo(const kinds_case &c, std::ostream *os)
{
    *os << c.video << "+" << c.audio;
}

class DemoMediaKinds : public ::testing::TestWithParam<kinds_case> {};

TEST_P(DemoMediaKinds, BothDirectionsArriveUnchanged)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    const kinds_case &c = GetParam();
    velmo_test::scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string out = velmo_test::command_output(
        std::string("python3 ") + DEMO_MEDIA_SCRIPT + " --loopnet " + LOOPNET_HOST_COMMAND + " --media-demo " +
        MEDIA_DEMO_HOST_COMMAND + " --workdir " + dir.file("run") + " --seconds 4 --min-frames 40 --video " + c.video +
        " --audio " + c.audio + " 2>&1; echo exit=$?");
    EXPECT_NE(out.find(std::string("demo: passed: both directions carry the ") + c.video + " video and the " +
                       c.audio + " audio unchanged"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, DemoMediaKinds,
                         ::testing::Values(kinds_case{"h265", "pcma"}, kinds_case{"jpeg", "g722"},
                                           kinds_case{"h264", "pcmu"}),
                         [](const ::testing::TestParamInfo<kinds_case> &info) {
                             return std::string(info.param.video) + "_" + info.param.audio;
                         });

}  // namespace

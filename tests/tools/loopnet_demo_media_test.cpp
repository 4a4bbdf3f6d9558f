// The runner of scripts/demo (tools/loopnet/demo_media.py), sending half only: it makes the clip and the tone,
// its oracles accept the sent files, two media_demo processes join through loopnet and loopnet counts both
// senders' video and audio; both demos end with status 0 after SIGINT. (The receiving half is checked by
// loopnet_demo_media_kinds_test and, for the H.264 clip and the tone, by scripts/test.)
// test-links: loopnet_harness demo_programs_harness
#include <gtest/gtest.h>

#include <string>

#include "../examples/media_tools.h"
#include "loopnet_world.h"

namespace {

TEST(DemoMediaRunner, SendingHalfStreamsBothWays)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    velmo_test::scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string out = velmo_test::command_output(std::string("python3 ") + DEMO_MEDIA_SCRIPT + " --loopnet " +
                                                       LOOPNET_HOST_COMMAND + " --media-demo " +
                                                       MEDIA_DEMO_HOST_COMMAND +
                                                       " --workdir " + dir.file("run") +
                                                       " --seconds 3 --sender-only 2>&1; echo exit=$?");
    EXPECT_NE(out.find("demo: passed: the sending half"), std::string::npos) << out;
    EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
    for (const char *direction : {"uid 1 -> uid 2: sent ", "uid 2 -> uid 1: sent "})
        EXPECT_NE(out.find(direction), std::string::npos) << direction << "\n" << out;
    EXPECT_EQ(out.find("sent 0 video"), std::string::npos) << out;
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
}

}  // namespace

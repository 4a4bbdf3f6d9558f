// Two ctrl_msg_demo processes join one channel through loopnet (in a network namespace of the test's own) and
// each receives the other's text once a second twice (to the channel and to itself), printed as exactly its
// bytes; SIGINT ends both with status 0 after leaving.
// test-labels: tsan
// test-links: loopnet_harness demo_programs_harness
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>
#include <string>

#include "../demo_process.h"
#include "../media_tools.h"
#include "loopnet_world.h"

namespace {

using namespace std::chrono_literals;
using velmo_test::child_process;
using velmo_test::kDemoLocalAp;
using velmo_test::kLineLimit;
using velmo_test::loopnet_world;
using velmo_test::scratch_dir;

constexpr const char *kReceived = "on_media_ctrl_msg: ";

// Waits until `child` has logged `count` received messages from `from` on, within `limit`.
bool wait_received(child_process &child, size_t count, size_t from, std::chrono::milliseconds limit)
{
    return child.wait_count(kReceived, count, limit, from);
}

TEST(CtrlMsgDemo, TwoPeersExchangeTheirTextEverySecond)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    loopnet_world world;
    ASSERT_TRUE(world.start_net({"--drem", "127.0.0.3:9000", "--app-id", "app1"}));
    scratch_dir dir_a, dir_b;
    ASSERT_TRUE(dir_a.ok() && dir_b.ok());

    child_process a, b;
    ASSERT_TRUE(velmo_test::start_demo_in(a, dir_a.path(), CTRL_MSG_DEMO_PATH,
                                          {"-i", "app1", "-c", "room", "-u", "1", "-p", "2", "-s", "hi", "--local-ap",
                                           kDemoLocalAp},
                                          "demo-1"));
    ASSERT_TRUE(velmo_test::start_demo_in(b, dir_b.path(), CTRL_MSG_DEMO_PATH,
                                          {"-i", "app1", "-c", "room", "-u", "2", "-p", "1", "-s", "yo", "--local-ap",
                                           kDemoLocalAp},
                                          "demo-2"));
    ASSERT_TRUE(a.wait_for("I/ [event] join success, conn_id=1 uid=1 ", kLineLimit)) << a.tail() << world.tails();
    ASSERT_TRUE(b.wait_for("I/ [event] join success, conn_id=1 uid=2 ", kLineLimit)) << b.tail() << world.tails();

    // Two messages a pass, one pass a second: eight need at least three seconds between the first and the last.
    constexpr size_t kMessages = 8;
    const size_t from_a = a.mark(), from_b = b.mark();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_received(a, kMessages, from_a, 30s)) << a.tail();
    ASSERT_TRUE(wait_received(b, kMessages, from_b, 30s)) << b.tail();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2500ms);

    // The payload carries no NUL: its exact bytes are printed, then one space.
    for (const auto &line : a.lines()) {
        if (line.find(kReceived) != std::string::npos) {
            EXPECT_EQ(line, "D/ [event] on_media_ctrl_msg: conn_id=1 uid=2 length=2 payload=yo ");
        }
    }
    for (const auto &line : b.lines()) {
        if (line.find(kReceived) != std::string::npos) {
            EXPECT_EQ(line, "D/ [event] on_media_ctrl_msg: conn_id=1 uid=1 length=2 payload=hi ");
        }
    }

    const size_t quits = world.net.mark();
    ASSERT_TRUE(a.interrupt() && b.interrupt());
    const int status_a = a.stop(15s), status_b = b.stop(15s);
    EXPECT_TRUE(WIFEXITED(status_a) && WEXITSTATUS(status_a) == 0) << status_a << "\n" << a.tail();
    EXPECT_TRUE(WIFEXITED(status_b) && WEXITSTATUS(status_b) == 0) << status_b << "\n" << b.tail();
    // The demos have sent their quit before they exit; loopnet may not have read it yet on a busy machine.
    EXPECT_TRUE(world.net.wait_for("event quit drem1 ", kLineLimit, quits).has_value()) << world.net.tail();
}

// Without -s the demo only listens: the peer receives nothing, and it still logs what the peer sends.
TEST(CtrlMsgDemo, WithoutTextNothingIsSent)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    loopnet_world world;
    ASSERT_TRUE(world.start_net({"--drem", "127.0.0.3:9000", "--app-id", "app1"}));
    scratch_dir dir_a, dir_b;
    ASSERT_TRUE(dir_a.ok() && dir_b.ok());

    child_process quiet, talker;
    ASSERT_TRUE(velmo_test::start_demo_in(quiet, dir_a.path(), CTRL_MSG_DEMO_PATH,
                                          {"-i", "app1", "-c", "room", "-u", "7", "-p", "8", "--local-ap", kDemoLocalAp},
                                          "quiet"));
    ASSERT_TRUE(velmo_test::start_demo_in(talker, dir_b.path(), CTRL_MSG_DEMO_PATH,
                                          {"-i", "app1", "-c", "room", "-u", "8", "-p", "7", "-s", "a b\tc", "--local-ap",
                                           kDemoLocalAp},
                                          "talker"));
    ASSERT_TRUE(quiet.wait_for("join success", kLineLimit)) << quiet.tail();
    ASSERT_TRUE(talker.wait_for("join success", kLineLimit)) << talker.tail();
    // Four of the talker's messages reach the quiet one; by then the talker would have had the quiet one's.
    ASSERT_TRUE(wait_received(quiet, 4, 0, 30s)) << quiet.tail();
    EXPECT_TRUE(quiet.wait_for("on_media_ctrl_msg: conn_id=1 uid=8 length=5 payload=a b\tc ", 1ms));
    EXPECT_EQ(talker.count(kReceived), 0u) << talker.tail();
}

// The longest message the library carries (1024 bytes, from an SDK client) is printed whole, no byte more.
TEST(CtrlMsgDemo, LongestMessageIsPrintedWhole)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    loopnet_world world;
    ASSERT_TRUE(world.start_net({"--drem", "127.0.0.3:9000", "--app-id", "app1"}));
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    child_process demo;
    ASSERT_TRUE(velmo_test::start_demo_in(demo, dir.path(), CTRL_MSG_DEMO_PATH,
                                          {"-i", "app1", "-c", "room", "-u", "5", "-p", "6", "--local-ap", kDemoLocalAp},
                                          "demo"));
    ASSERT_TRUE(demo.wait_for("join success", kLineLimit)) << demo.tail();
    child_process *client = world.start_client("client");
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(loopnet_world::call(*client, "create"));
    ASSERT_TRUE(loopnet_world::call(*client, "join 1 room 6"));
    ASSERT_TRUE(client->wait_for("event join_success conn=1", kLineLimit)) << client->tail();
    ASSERT_TRUE(loopnet_world::call(*client, "ctrl 1 5 1024"));
    const auto line = demo.wait_for("on_media_ctrl_msg: conn_id=1 uid=6 length=1024 ", kLineLimit);
    ASSERT_TRUE(line) << demo.tail() << world.tails();
    EXPECT_EQ(*line, "D/ [event] on_media_ctrl_msg: conn_id=1 uid=6 length=1024 payload=" + std::string(1024, 'm') + " ");
    ASSERT_TRUE(demo.interrupt());
    const int status = demo.stop(15s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace

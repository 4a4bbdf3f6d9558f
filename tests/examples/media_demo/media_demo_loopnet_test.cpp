// The media demos through loopnet, in a network namespace of the test's own: media_demo_multi joins three
// connections with consecutive user ids and sends on them; a receive-only media_demo in the channel sees the
// three users join and gets frames from each; with -m the multi's connections get the mixed audio; loopnet
// counts the senders' media; SIGINT ends both programs with status 0; no sending loop spins while reconnecting.
// test-labels: tsan
// test-links: loopnet_harness demo_programs_harness
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>
#include <set>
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

// The default input files of media_demo_multi: a 2 s H.264 clip (no B-frames) and 2 s of a 440 Hz tone.
bool make_default_inputs(const scratch_dir &dir)
{
    return velmo_test::ffmpeg("-f lavfi -i testsrc=size=160x120:rate=25 -t 2 -c:v libx264 -bf 0 -pix_fmt yuv420p " +
                              dir.file("send_video.h264")) &&
           velmo_test::ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=16000 -t 2 -f s16le -ac 1 " +
                              dir.file("send_audio_16k_1ch.pcm"));
}

unsigned field(const std::string &line, const std::string &name)
{
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(name + "=(\\d+)"))) return 0;
    return static_cast<unsigned>(std::stoul(m[1]));
}

bool ended_cleanly(child_process &child)
{
    const int status = child.stop(20s);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(MediaDemoLoopnet, MultiJoinsThreeConnectionsWithConsecutiveUids)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    loopnet_world world;
    ASSERT_TRUE(world.start_net({"--drem", "127.0.0.3:9000", "--app-id", "app1"}));
    scratch_dir send_dir, recv_dir;
    ASSERT_TRUE(send_dir.ok() && recv_dir.ok());
    ASSERT_TRUE(make_default_inputs(send_dir));

    child_process receiver;
    ASSERT_TRUE(velmo_test::start_demo_in(receiver, recv_dir.path(), MEDIA_DEMO_PATH,
                                          {"-R", "-i", "app1", "-c", "room", "-u", "2", "--local-ap", kDemoLocalAp},
                                          "receiver"));
    ASSERT_TRUE(receiver.wait_for("[INF] [conn-1] Join the channel room successfully, uid 2 ", kLineLimit))
        << receiver.tail() << world.tails();

    child_process multi;
    ASSERT_TRUE(velmo_test::start_demo_in(multi, send_dir.path(), MEDIA_DEMO_MULTI_PATH,
                                          {"-m", "-i", "app1", "-c", "room", "-u", "10", "--conn-cnt", "3",
                                           "--local-ap", kDemoLocalAp},
                                          "multi"));
    std::set<unsigned> uids, conns;
    ASSERT_TRUE(multi.wait_for("joined-after: conn_id=3 ", kLineLimit)) << multi.tail() << world.tails();
    for (const auto &line : multi.lines()) {
        if (line.find("[INF] joined-after: ") == std::string::npos) continue;
        EXPECT_NE(line.find(" cname=room"), std::string::npos) << line;
        conns.insert(field(line, "conn_id"));
        uids.insert(field(line, "uid"));
    }
    EXPECT_EQ(conns, (std::set<unsigned>{1, 2, 3})) << multi.tail();
    EXPECT_EQ(uids, (std::set<unsigned>{11, 12, 13})) << multi.tail();
    EXPECT_EQ(multi.count("joined-after: "), 3u);

    // The receiver sees the three users arrive (not one another: the multi's own connections never do).
    for (unsigned uid : {11u, 12u, 13u})
        EXPECT_TRUE(receiver.wait_for("Remote user \"" + std::to_string(uid) + "\" has joined the channel", kLineLimit))
            << uid << "\n" << receiver.tail();

    // ... and gets video and audio frames from each of them.
    for (unsigned uid : {11u, 12u, 13u}) {
        const std::string who = "uid " + std::to_string(uid) + " ";
        EXPECT_TRUE(receiver.wait_for("on_video_data: " + who, kLineLimit)) << uid << "\n" << receiver.tail();
        EXPECT_TRUE(receiver.wait_for("on_audio_data, " + who, kLineLimit)) << uid << "\n" << receiver.tail();
    }
    // With -m the library mixes what each connection hears (the other two) and hands the mix out.
    EXPECT_TRUE(multi.wait_for("on_mixed_audio_data, data_type 100, len 640", kLineLimit)) << multi.tail();
    EXPECT_EQ(multi.count("on_audio_data"), 0u);

    // Each connection sends: loopnet counts video and audio from each of the three sessions.
    auto login = world.net.wait_for("event login drem1 cid=", kLineLimit);
    ASSERT_TRUE(login);
    const unsigned cid = field(*login, "cid");
    for (unsigned uid : {11u, 12u, 13u}) {
        unsigned video = 0, audio = 0;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while ((video < 10 || audio < 10) && std::chrono::steady_clock::now() < deadline) {
            const size_t m = world.net.mark();
            ASSERT_TRUE(world.net.send("media " + std::to_string(cid) + " " + std::to_string(uid)));
            const auto line = world.net.wait_for("media cid=", kLineLimit, m);
            ASSERT_TRUE(line);
            video = field(*line, " video");
            audio = field(*line, " audio");
            if (video < 10 || audio < 10) std::this_thread::sleep_for(100ms);
        }
        EXPECT_GE(video, 10u) << uid;
        EXPECT_GE(audio, 10u) << uid;
    }

    ASSERT_TRUE(multi.interrupt());
    EXPECT_TRUE(ended_cleanly(multi)) << multi.tail();
    EXPECT_TRUE(multi.wait_for("[WRN] catch signal 2", 1ms)) << multi.tail();
    ASSERT_TRUE(receiver.interrupt());
    EXPECT_TRUE(ended_cleanly(receiver)) << receiver.tail();
}

// CPU time (user and system) the process has used so far, or a negative value when /proc cannot tell.
std::chrono::milliseconds cpu_time(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t after_name = text.rfind(')');
    if (after_name == std::string::npos) return std::chrono::milliseconds(-1);
    std::istringstream fields(text.substr(after_name + 2));
    std::string skip;
    for (int i = 3; i < 14; i++) fields >> skip;  // state .. cmajflt: fields 3 to 13
    long long utime = -1, stime = -1;
    fields >> utime >> stime;
    if (!fields) return std::chrono::milliseconds(-1);
    return std::chrono::milliseconds((utime + stime) * 1000 / sysconf(_SC_CLK_TCK));
}

// While the connection is gone, the sending loops of both programs wait for it instead of spinning: over two
// seconds of reconnecting each uses under half a second of CPU (a spinning loop uses all of it).
TEST(MediaDemoLoopnet, SendersIdleWhileReconnecting)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    loopnet_world world;
    ASSERT_TRUE(world.start_net({"--drem", "127.0.0.3:9000", "--app-id", "app1"}));
    scratch_dir dir_single, dir_multi;
    ASSERT_TRUE(dir_single.ok() && dir_multi.ok());
    ASSERT_TRUE(make_default_inputs(dir_single) && make_default_inputs(dir_multi));

    child_process single, multi;
    ASSERT_TRUE(velmo_test::start_demo_in(single, dir_single.path(), MEDIA_DEMO_PATH,
                                          {"-i", "app1", "-c", "room", "-u", "1", "--local-ap", kDemoLocalAp}, "single"));
    ASSERT_TRUE(velmo_test::start_demo_in(multi, dir_multi.path(), MEDIA_DEMO_MULTI_PATH,
                                          {"-i", "app1", "-c", "room", "-u", "10", "--conn-cnt", "1", "--local-ap",
                                           kDemoLocalAp},
                                          "multi"));
    ASSERT_TRUE(single.wait_for("Join the channel room successfully", kLineLimit)) << single.tail() << world.tails();
    ASSERT_TRUE(multi.wait_for("joined-after: ", kLineLimit)) << multi.tail() << world.tails();

    ASSERT_EQ(world.net.stop(3s), 0) << world.net.tail();
    ASSERT_TRUE(single.wait_for("connection timeout, reconnecting", 30s)) << single.tail();
    ASSERT_TRUE(multi.wait_for("connection timeout, reconnecting", 30s)) << multi.tail();
    const auto single_before = cpu_time(single.pid()), multi_before = cpu_time(multi.pid());
    ASSERT_GE(single_before.count(), 0);
    ASSERT_GE(multi_before.count(), 0);
    // A measurement window, not a wait for an event: the CPU both use over 2 s while the network is gone.
    std::this_thread::sleep_for(2s);
    EXPECT_LT(cpu_time(single.pid()) - single_before, 500ms);
    EXPECT_LT(cpu_time(multi.pid()) - multi_before, 500ms);

    ASSERT_TRUE(single.interrupt() && multi.interrupt());
    EXPECT_TRUE(ended_cleanly(single)) << single.tail();
    EXPECT_TRUE(ended_cleanly(multi)) << multi.tail();
}

// A received frame that does not go into its file whole (here a full disk: recv_video.h264 leads to /dev/full) is
// said once, not passed over in silence; the audio file is written as before and SIGINT still ends with 0.
TEST(MediaDemoLoopnet, ReceiverSaysOnceWhenAFrameCannotBeWritten)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    loopnet_world world;
    ASSERT_TRUE(world.start_net({"--drem", "127.0.0.3:9000", "--app-id", "app1"}));
    scratch_dir send_dir, recv_dir;
    ASSERT_TRUE(send_dir.ok() && recv_dir.ok());
    ASSERT_TRUE(make_default_inputs(send_dir));
    std::error_code error;
    std::filesystem::create_symlink("/dev/full", recv_dir.file("recv_video.h264"), error);
    ASSERT_FALSE(error) << error.message();

    child_process receiver, sender;
    ASSERT_TRUE(velmo_test::start_demo_in(receiver, recv_dir.path(), MEDIA_DEMO_PATH,
                                          {"-R", "-i", "app1", "-c", "room", "-u", "2", "--local-ap", kDemoLocalAp},
                                          "receiver"));
    ASSERT_TRUE(velmo_test::start_demo_in(sender, send_dir.path(), MEDIA_DEMO_PATH,
                                          {"-i", "app1", "-c", "room", "-u", "1", "--local-ap", kDemoLocalAp}, "sender"));
    ASSERT_TRUE(receiver.wait_for("[ERR] Failed to write received video: ", kLineLimit)) << receiver.tail();
    // Many more frames fail after the first; a marker: 25 more video frames logged.
    const size_t mark = receiver.mark();
    EXPECT_TRUE(receiver.wait_count("on_video_data: uid 1 ", 25, kLineLimit, mark)) << receiver.tail();
    EXPECT_EQ(receiver.count("Failed to write received video"), 1u) << receiver.tail();
    EXPECT_EQ(receiver.count("Failed to write received audio"), 0u) << receiver.tail();

    ASSERT_TRUE(sender.interrupt() && receiver.interrupt());
    EXPECT_TRUE(ended_cleanly(sender)) << sender.tail();
    EXPECT_TRUE(ended_cleanly(receiver)) << receiver.tail();
    EXPECT_GT(std::filesystem::file_size(recv_dir.file("recv_audio.pcm"), error), 0u);
}

// --conn-cnt 0 creates no connection: the program waits for SIGINT, then finishes the library and ends with 0.
TEST(MediaDemoLoopnet, MultiWithoutConnectionsWaitsForSigint)
{
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(make_default_inputs(dir));
    child_process multi;
    ASSERT_TRUE(velmo_test::start_demo_in(multi, dir.path(), MEDIA_DEMO_MULTI_PATH,
                                          {"-i", "app1", "--conn-cnt", "0"}, "multi"));
    // The library makes its log directory when it starts, after the SIGINT handler is in place.
    const auto deadline = std::chrono::steady_clock::now() + kLineLimit;
    while (!std::filesystem::exists(dir.file("io.velmo.rtc_sdk")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::filesystem::exists(dir.file("io.velmo.rtc_sdk"))) << multi.tail();
    ASSERT_TRUE(multi.interrupt());
    EXPECT_TRUE(ended_cleanly(multi)) << multi.tail();
    EXPECT_EQ(multi.count("joined-after"), 0u);
}

}  // namespace

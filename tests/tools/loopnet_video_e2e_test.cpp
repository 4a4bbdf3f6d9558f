// Peer video through loopnet with real client processes: the server's intra requests (115) reach the
// application at most once per 500 ms, a switch-stream request (100) for a stream that does not exist raises
// nothing while one for the low stream does, and a retransmission request naming 700 packet numbers (107) gets
// capped answers from the sender's kept frames. A receiver that missed the only key frame asks for one at once,
// and the sender's application hears such requests at most once per 500 ms. With AES-128-GCM on both sides the
// clip arrives intact (its NAL units equal, ffmpeg decodes it silently); with different keys B hears on_error 120
// at most once a second; video forced on a receiver that unsubscribed brings at most two syncs a second.
// test-labels: slow tsan
// test-links: loopnet_harness
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../rtc/audio/audio_oracle_fixture.h"
#include "loopnet_world.h"
#include "nal_oracle.h"
#include "netns.h"
#include "velmo_rtc_api.h"

namespace {

using namespace std::chrono_literals;
using audio_oracle::run_ok;
using velmo_test::child_process;
using velmo_test::kLineLimit;
using velmo_test::line_field;
using velmo_test::loopnet_world;

constexpr uint32_t kUidA = 1001, kUidB = 1002;
// The answers one retransmission request gets at most (the sender's cap per request).
constexpr unsigned kAnswersPerRequest = 64;

class VideoSignalling : public velmo_test::loopnet_pair_test {
protected:
    // loopnet (with `net_args`), then A and B joined to "room", each with its join options (none when empty).
    bool start(const std::string &opts_a = "", const std::string &opts_b = "",
               const std::vector<std::string> &net_args = {})
    {
        if (!start_pair(net_args, kUidA, kUidB, opts_a, opts_b)) return false;
        return b_->wait_for("event user_joined conn=1 uid=" + std::to_string(kUidA), kLineLimit).has_value();
    }
    std::string ids(uint32_t uid) const { return std::to_string(cid_) + " " + std::to_string(uid); }
};

TEST_F(VideoSignalling, IntraAndSwitchStreamRequestsReachTheApplicationPacedAndOnlyForRealStreams)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(start());
    const size_t m = a_->mark();
    // Three intra requests from the server in a burst, then a switch-stream request for stream 7, then one
    // for the low stream: the last one's event is the barrier behind the others.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(world_.net_command("video-push " + ids(kUidA) + " 115 3"));
    ASSERT_TRUE(world_.net_command("video-push " + ids(kUidA) + " 100 7 " + std::to_string(kUidB)));
    ASSERT_TRUE(world_.net_command("video-push " + ids(kUidA) + " 100 1 " + std::to_string(kUidB)));
    ASSERT_TRUE(a_->wait_for("event key_frame_req conn=1 uid=" + std::to_string(kUidB) + " stream=1", kLineLimit, m));
    EXPECT_EQ(2u, a_->count("event key_frame_req", m));
    EXPECT_EQ(1u, a_->count("event key_frame_req conn=1 uid=0 stream=0", m));
    EXPECT_EQ(0u, a_->count("stream=7", m));
}

TEST_F(VideoSignalling, RequestNaming700NumbersGetsCappedAnswers)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    audio_oracle::scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string frame = dir.file("a.h264");
    int status = 0;
    // One key frame of noise: about 150 KB, some 120 packets, so that the last whole frame A sent alone holds
    // more of the named packets than one request may answer.
    const std::string out = audio_oracle::run(
        "ffmpeg -v error -y -f lavfi -i \"nullsrc=s=480x360:r=30,geq=random(1)*255:128:128\" -frames:v 1 "
        "-pix_fmt yuv420p -c:v libx264 -bf 0 -g 1 -qp 20 -f h264 " + frame, &status);
    ASSERT_EQ(0, status) << out;
    // B's own retransmission requests stop at loopnet: every answer A logs is one to loopnet's request.
    ASSERT_TRUE(start("", "", {"--drop-repair-requests"}));
    const size_t m = a_->mark();
    // The frame again and again until 700 packets have left A. A fixed clip may make fewer on a loaded machine:
    // the pacer drops its queue when it falls that far behind. The bound on frames leaves room for a send rate
    // a starved link has pushed down to a tenth of the start rate.
    const std::string left = "video pkt sent: frame_seq=";
    for (unsigned frames = 0; a_->count(left, m) < 700; ++frames) {
        ASSERT_LT(frames, 2000u) << "the frames were to make at least 700 packets; " << a_->count(left, m) << " left";
        const size_t mf = a_->mark();
        ASSERT_TRUE(a_->send("send-video 1 " + frame + " h264 30"));
        ASSERT_TRUE(a_->wait_for("ret send-video 0", 30s, mf));
    }
    // The 700 numbers that end at the last packet A logged: the newest, whose frames A still keeps (about 2 s
    // from their first packet), so it keeps more of them than it may answer.
    unsigned last = 0;
    const std::vector<std::string> sent = a_->lines();
    for (size_t i = sent.size(); i-- > m;) {
        if (sent[i].find(left) == std::string::npos) continue;
        last = line_field(sent[i], "seq");
        break;
    }
    const unsigned first = (last + 0x10000 - 699) & 0xFFFF;
    const size_t mr = a_->mark();
    // At once, while those frames are kept.
    ASSERT_TRUE(world_.net_command("video-push " + ids(kUidA) + " 107 " + std::to_string(first) + " 700"));
    // Logged after the answers, only when A kept more of the named packets than it may answer.
    const std::string answered = "video rexfer pkt sent, seq ";
    const std::string capped_text = "retransmissions for 0 not sent: answer limit reached";
    const auto capped_line = a_->wait_for(capped_text, 30s, mr);
    ASSERT_TRUE(capped_line) << "A kept at most " << kAnswersPerRequest << " of the named packets (it answered "
                             << a_->count(answered, mr) << "), so the cap was not tested";
    std::smatch field;
    ASSERT_TRUE(std::regex_search(*capped_line, field, std::regex("(\\d+) retransmissions for 0 ")));
    const unsigned capped = unsigned(std::stoul(field[1]));
    // Answers for as many as the cap allows, the rest of what it kept counted as capped; each answer is sent
    // as many times as its line says.
    const std::vector<std::string> lines = a_->lines();
    size_t capped_at = mr;
    while (capped_at < lines.size() && lines[capped_at].find(capped_text) == std::string::npos) ++capped_at;
    unsigned n_answered = 0, copies = 0;
    for (size_t i = mr; i < capped_at; ++i) {
        if (lines[i].find(answered) == std::string::npos) continue;
        ++n_answered;
        if (std::regex_search(lines[i], field, std::regex("rexfer cnt (\\d+)")))
            copies += unsigned(std::stoul(field[1]));
    }
    EXPECT_EQ(kAnswersPerRequest, n_answered);
    EXPECT_GE(capped, 1u);
    // The barrier: A's answers and its pings to loopnet leave on one socket, which loopnet reads in order, so the
    // pong to a ping A sent after its answers comes back only once loopnet has had every answer.
    const std::regex ping("ping drem, seq (\\d+)"), pong("handle drem pong, seq (\\d+)");
    const auto ping_line = a_->wait_for("ping drem, seq ", kLineLimit, capped_at);
    ASSERT_TRUE(ping_line && std::regex_search(*ping_line, field, ping)) << "A sent no ping after its answers";
    const unsigned long after_answers = std::stoul(field[1]);
    const auto ponged = [&] {
        const std::vector<std::string> now = a_->lines();
        std::smatch seq;
        for (size_t i = capped_at; i < now.size(); ++i)
            if (std::regex_search(now[i], seq, pong) && std::stoul(seq[1]) >= after_answers) return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + kLineLimit;
    while (!ponged() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(ponged()) << "no pong to a ping A sent after its answers";
    // loopnet counts every copy that reaches it: all of them unless a starved loopnet lost some, never more.
    const unsigned answers =
        line_field(net_line("videostate " + ids(kUidA), "videostate cid="), "answers_to_loopnet");
    EXPECT_GT(answers, 0u);
    EXPECT_LE(answers, copies);
}

// Two seconds of a key frame each second, no B-frames.
std::string clip_command(const std::string &path)
{
    return "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -frames:v 60 -pix_fmt yuv420p -c:v libx264 "
           "-bf 0 -g 30 -f h264 " + path;
}

TEST_F(VideoSignalling, EncryptedClipArrivesIntact)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    audio_oracle::scratch_dir sent, got;
    ASSERT_TRUE(sent.ok() && got.ok());
    const std::string clip = sent.file("a.h264");
    run_ok(clip_command(clip));
    const std::string opts = "crypto=" + std::to_string(int(AES_128_GCM)) + " key=k34-video-secret";
    ASSERT_TRUE(start(opts, opts));
    ASSERT_TRUE(loopnet_world::call(*b_, "record " + got.path()));
    const size_t m = a_->mark();
    ASSERT_TRUE(a_->send("send-video 1 " + clip + " h264 30"));
    ASSERT_TRUE(a_->wait_for("ret send-video 0", 30s, m));
    unsigned frames = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (frames < 60 && std::chrono::steady_clock::now() < deadline) {
        const size_t mb = b_->mark();
        b_->send("received");
        frames = line_field(b_->wait_for("received uid=" + std::to_string(kUidA), kLineLimit, mb).value_or(""),
                       "video_frames");
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(60u, frames);
    ASSERT_TRUE(loopnet_world::call(*b_, "record off"));
    const std::string file = got.file(std::to_string(kUidA) + "_video0.h264");
    // B joined before A sent: every NAL unit arrives, in order.
    EXPECT_TRUE(nal_oracle::without_aud(nal_oracle::nal_units(audio_oracle::read_raw<uint8_t>(clip)), false) ==
                nal_oracle::without_aud(nal_oracle::nal_units(audio_oracle::read_raw<uint8_t>(file)), false));
    int status = 0;
    EXPECT_EQ("", audio_oracle::run("ffmpeg -nostdin -v error -i " + file + " -f null -", &status));
    EXPECT_EQ(0, status);
    EXPECT_EQ(0u, b_->count("code=120", m));
    EXPECT_GT(line_field(net_line("media " + ids(kUidA), "media cid="), "encrypted"), 0u) << "the packets went in clear";
}

TEST_F(VideoSignalling, MismatchedKeysRaiseError120AtMostOncePerSecond)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    audio_oracle::scratch_dir sent;
    ASSERT_TRUE(sent.ok());
    const std::string clip = sent.file("a.h264");
    run_ok(clip_command(clip));
    const std::string mode = "crypto=" + std::to_string(int(AES_128_GCM));
    ASSERT_TRUE(start(mode + " key=k34-key-of-a", mode + " key=k34-key-of-b"));
    const size_t m = b_->mark();
    const auto began = std::chrono::steady_clock::now();
    const size_t ma = a_->mark();
    ASSERT_TRUE(a_->send("send-video 1 " + clip + " h264 30"));
    ASSERT_TRUE(a_->wait_for("ret send-video 0", 30s, ma));
    ASSERT_TRUE(b_->wait_for("event error conn=1 code=120", kLineLimit, m));
    std::this_thread::sleep_for(500ms);  // the last packets reach B
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    const size_t errors = b_->count("event error conn=1 code=120", m);
    EXPECT_GE(errors, 1u);
    EXPECT_LE(errors, size_t(seconds.count()) + 1) << "in " << seconds.count() << " s";
}

TEST_F(VideoSignalling, MissedKeyFrameIsAskedForAtOnceAndThePeerHearsItAtMostEvery500ms)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    audio_oracle::scratch_dir sent;
    ASSERT_TRUE(sent.ok());
    const std::string clip = sent.file("a.h264");
    // Five seconds with one key frame, at the start.
    run_ok("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -frames:v 150 -pix_fmt yuv420p -c:v libx264 "
           "-bf 0 -g 1000 -f h264 " + clip);
    ASSERT_TRUE(world_.start_net({"--drem", "127.0.0.3:9000", "--app-id", "app1"}));
    a_ = world_.start_client("a");
    b_ = world_.start_client("b");
    ASSERT_TRUE(a_ != nullptr && b_ != nullptr);
    for (child_process *c : {a_, b_}) ASSERT_TRUE(loopnet_world::call(*c, "create"));
    size_t m = a_->mark();
    ASSERT_TRUE(loopnet_world::call(*a_, "join 1 room " + std::to_string(kUidA)));
    ASSERT_TRUE(a_->wait_for("event join_success conn=1", kLineLimit, m));
    // A sends; B comes in after the key frame has gone by.
    const size_t ma = a_->mark();
    ASSERT_TRUE(a_->send("send-video 1 " + clip + " h264 30"));
    std::this_thread::sleep_for(1000ms);
    m = b_->mark();
    ASSERT_TRUE(loopnet_world::call(*b_, "join 1 room " + std::to_string(kUidB)));
    ASSERT_TRUE(b_->wait_for("event join_success conn=1", kLineLimit, m));
    const auto joined = std::chrono::steady_clock::now();
    cid_ = line_field(world_.net.wait_for("event login drem1 cid=", kLineLimit).value_or(""), "cid");
    const std::string request = "event key_frame_req conn=1 uid=" + std::to_string(kUidB) + " stream=0";
    ASSERT_TRUE(a_->wait_for(request, 5s, ma));
    // Generous: the request leaves with B's first delta packet, well within 500 ms of its arrival.
    EXPECT_LT(std::chrono::steady_clock::now() - joined, 1500ms);
    ASSERT_TRUE(a_->wait_for("ret send-video 0", 30s, ma));
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - joined).count();
    const size_t heard = a_->count(request, ma);
    EXPECT_GE(heard, 2u) << "B keeps asking while no key frame comes";
    EXPECT_LE(double(heard), seconds / 0.5 + 1) << heard << " in " << seconds << " s";
    EXPECT_GT(line_field(net_line("videostate " + ids(kUidB), "videostate cid="), "relayed"), 0u);
}

TEST_F(VideoSignalling, UnsubscribedVideoForcedOnBBringsAtMostTwoSyncsASecond)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    audio_oracle::scratch_dir sent;
    ASSERT_TRUE(sent.ok());
    const std::string clip = sent.file("a.h264");
    run_ok(clip_command(clip));
    ASSERT_TRUE(start());
    ASSERT_TRUE(loopnet_world::call(*b_, "mute remote-video 1 " + std::to_string(kUidA) + " 1"));
    ASSERT_TRUE(world_.net_command("video-unsubscribed on"));
    const std::string syncs_line = "peerstate cid=" + std::to_string(cid_) + " uid=" + std::to_string(kUidB);
    const unsigned before = line_field(net_line("peerstate " + ids(kUidB), syncs_line), "syncs");
    const auto began = std::chrono::steady_clock::now();
    const size_t m = a_->mark();
    ASSERT_TRUE(a_->send("send-video 1 " + clip + " h264 30"));
    ASSERT_TRUE(a_->wait_for("ret send-video 0", 30s, m));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    const unsigned syncs = line_field(net_line("peerstate " + ids(kUidB), syncs_line), "syncs") - before;
    EXPECT_GE(syncs, 1u);
    EXPECT_LE(syncs, 2u * unsigned(seconds.count() + 1)) << "in " << seconds.count() << " s";
    EXPECT_GT(line_field(net_line("videostate " + ids(kUidB), "videostate cid="), "relayed"), 60u)
        << "at least a packet a frame";
}

}  // namespace

// velmo_client's send-ladder, the test source that follows the kit's target like a device encoder: A sends a
// clip encoded by ffmpeg at 200 and 1000 kbit/s (constant rate, a key frame each 10 frames) to B through
// loopnet. It starts on the rung its start rate allows, switches only at key frames (ffprobe's flags) to the
// highest rung at or below the last reported target less the headroom, sends each frame of the rung it is on
// (ffprobe's packet sizes), and B delivers the frames A sent, paired by MD5. Rungs that differ in their key
// frames are refused.
// test-labels: slow tsan
// test-links: loopnet_harness
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "../rtc/audio/audio_oracle_fixture.h"
#include "loopnet_world.h"
#include "netns.h"

namespace {

using namespace std::chrono_literals;
using audio_oracle::run_ok;
using velmo_test::child_process;
using velmo_test::kLineLimit;
using velmo_test::line_field64;
using velmo_test::loopnet_world;

constexpr uint32_t kUidA = 1001, kUidB = 1002;
constexpr unsigned kFps = 25;
constexpr unsigned kFrames = 150;  // 6 s
constexpr unsigned kHeadroomPct = 10;

std::string text_field(const std::string &line, const std::string &name)
{
    const size_t at = line.find(" " + name + "=");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 2;
    return line.substr(from, line.find(' ', from) - from);
}

// One rung as ffmpeg made it: each frame's size and whether it is a key frame, as ffprobe reads the file.
struct rung {
    unsigned kbps;
    std::string path;
    std::vector<size_t> sizes;
    std::vector<bool> key;
};

// Every NAL unit after a four-byte start code, as the receiver writes frames out, so that each frame pairs by
// its MD5 (libx264 gives the units after the first of a frame three-byte ones).
void four_byte_start_codes(const std::string &path)
{
    const auto in = audio_oracle::read_raw<uint8_t>(path);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (i + 2 < in.size() && in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1 && (i == 0 || in[i - 1] != 0))
            out.push_back(0);
        out.push_back(in[i]);
    }
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f) << path;
    EXPECT_EQ(out.size(), fwrite(out.data(), 1, out.size(), f));
    fclose(f);
}

rung make_rung(const audio_oracle::scratch_dir &dir, unsigned kbps, unsigned gop)
{
    rung r{kbps, dir.file("clip-" + std::to_string(kbps) + "k-" + std::to_string(gop) + ".h264"), {}, {}};
    run_ok("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=" + std::to_string(kFps) + " -frames:v " +
           std::to_string(kFrames) + " -pix_fmt yuv420p -c:v libx264 -bf 0 -g " + std::to_string(gop) +
           " -keyint_min " + std::to_string(gop) + " -sc_threshold 0 -b:v " + std::to_string(kbps) + "k -minrate " +
           std::to_string(kbps) + "k -maxrate " + std::to_string(kbps) + "k -bufsize " + std::to_string(kbps / 2) +
           "k -x264-params nal-hrd=cbr -f h264 " + r.path);
    four_byte_start_codes(r.path);
    std::istringstream packets(
        run_ok("ffprobe -v error -show_entries packet=size,flags -of csv=p=0 " + r.path));
    std::string line;
    while (std::getline(packets, line)) {
        if (line.empty()) continue;
        r.sizes.push_back(std::stoul(line));
        r.key.push_back(line.find('K') != std::string::npos);
    }
    return r;
}

std::string ladder_file(const audio_oracle::scratch_dir &dir, const std::vector<rung> &rungs)
{
    std::string list = dir.file("ladder.txt"), body;
    for (const auto &r : rungs) body += std::to_string(r.kbps) + " " + r.path + "\n";
    FILE *f = fopen(list.c_str(), "w");
    if (f != nullptr) {
        fputs(body.c_str(), f);
        fclose(f);
    }
    return list;
}

class Ladder : public velmo_test::loopnet_pair_test {
protected:
    // As start_pair, but with the channel's own floor and a start of 2 Mbit/s on A, set before its
    // connection exists (the limits its estimators start from): A starts on the 1000 kbit/s rung, and the
    // receiver's first report (the estimator starts from a fraction of the start rate) brings a lower target.
    bool start()
    {
        if (!world_.start_net({"--drem", "127.0.0.3:9000", "--app-id", "app1"})) return false;
        a_ = world_.start_client("a");
        b_ = world_.start_client("b");
        if (a_ == nullptr || b_ == nullptr) return false;
        if (!loopnet_world::call(*a_, "bwe 0 50000 6564000 2000000")) return false;
        for (auto [c, uid] : {std::pair{a_, kUidA}, std::pair{b_, kUidB}}) {
            if (!loopnet_world::call(*c, "create") || !loopnet_world::call(*c, "timing on")) return false;
            const size_t m = c->mark();
            if (!loopnet_world::call(*c, "join 1 room " + std::to_string(uid))) return false;
            if (!c->wait_for("event join_success conn=1", kLineLimit, m)) return false;
        }
        return b_->wait_for("event user_joined conn=1 uid=" + std::to_string(kUidA), kLineLimit).has_value();
    }
};

TEST_F(Ladder, FollowsTheReportedTargetAtKeyFramesAndTheReceiverPairsEveryFrame)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    audio_oracle::scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::vector<rung> rungs = {make_rung(dir, 200, 10), make_rung(dir, 1000, 10)};
    for (const auto &r : rungs) {
        ASSERT_EQ(kFrames, r.sizes.size()) << r.path;
        ASSERT_TRUE(r.key == rungs[0].key) << "ffmpeg put the key frames of the rungs at different places";
    }
    ASSERT_NE(rungs[0].sizes[5], rungs[1].sizes[5]) << "the rungs must tell apart by their frame sizes";
    const std::string list = ladder_file(dir, rungs);

    ASSERT_TRUE(start());
    const size_t ma = a_->mark(), mb = b_->mark();
    ASSERT_TRUE(a_->send("send-ladder 1 " + list + " h264 " + std::to_string(kFps) + " 2000 " +
                         std::to_string(kHeadroomPct)));
    ASSERT_TRUE(a_->wait_for("ret send-ladder 0", 30s, ma)) << "the sending did not end well";

    // A's lines in order: each switch against the target last reported, each frame against its rung.
    uint64_t target = 2000000;
    size_t on = rungs.size(), frame = 0;
    unsigned switches = 0, followed = 0;
    std::string targets;  // for the failure message
    std::unordered_set<std::string> sent;
    const auto lines = a_->lines();
    for (size_t i = ma; i < lines.size(); ++i) {
        const std::string &l = lines[i];
        if (l.rfind("event target_bitrate conn=1 ", 0) == 0) {
            target = line_field64(l, "bps");
            targets += " " + std::to_string(target);
        } else if (l.rfind("ladder-switch ", 0) == 0) {
            ASSERT_LT(frame, kFrames) << l;
            EXPECT_TRUE(rungs[0].key[frame]) << "a switch at a frame that is not a key frame: " << l;
            EXPECT_EQ(target, line_field64(l, "target")) << l;
            EXPECT_EQ(frame, line_field64(l, "frame")) << l;
            const uint64_t room = target * (100 - kHeadroomPct) / 100;
            const size_t want = room >= 1000ull * rungs[1].kbps ? 1 : 0;
            EXPECT_EQ(rungs[want].kbps, line_field64(l, "kbps")) << l;
            if (on < rungs.size()) {
                ++switches;
                followed += target != 2000000;
            }
            on = want;
        } else if (l.rfind("tx-video ", 0) == 0) {
            ASSERT_LT(on, rungs.size()) << "a frame before the first rung was chosen: " << l;
            ASSERT_LT(frame, kFrames) << l;
            EXPECT_EQ(rungs[on].sizes[frame], line_field64(l, "len")) << "frame " << frame << ": " << l;
            EXPECT_NE(std::string::npos, l.find(" rc=0")) << l;
            sent.insert(text_field(l, "md5"));
            ++frame;
        }
    }
    EXPECT_EQ(kFrames, frame);
    EXPECT_GE(followed, 1u) << "no switch followed a target the kit reported; targets:" << targets;
    EXPECT_EQ(1u, a_->count("sent-ladder frames=" + std::to_string(kFrames) + " failed=0 switches=" +
                            std::to_string(switches), ma));

    // B delivers every frame with the bytes A sent.
    const std::string rx = "rx-video uid=" + std::to_string(kUidA) + " ";
    b_->wait_count(rx, kFrames, 10s, mb);  // the counts below say what arrived
    size_t delivered = 0, unpaired = 0;
    const auto got = b_->lines();
    for (size_t i = mb; i < got.size(); ++i) {
        const std::string &l = got[i];
        if (l.rfind(rx, 0) != 0) continue;
        ++delivered;
        if (!sent.count(text_field(l, "md5"))) ++unpaired;
    }
    EXPECT_EQ(kFrames, delivered);
    EXPECT_EQ(0u, unpaired);
}

TEST(LadderFile, RungsWhoseKeyFramesDifferAreRefused)
{
    audio_oracle::scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string list = ladder_file(dir, {make_rung(dir, 200, 10), make_rung(dir, 1000, 15)});
    child_process c;
    ASSERT_TRUE(c.start({VELMO_CLIENT_PATH}, "c"));
    ASSERT_TRUE(c.wait_for("ready", kLineLimit));
    ASSERT_TRUE(c.send("send-ladder 1 " + list + " h264 25 1000 10"));
    EXPECT_TRUE(c.wait_for("ret send-ladder -1", kLineLimit));
    EXPECT_EQ(1u, c.count("ladder-error kbps="));
    EXPECT_EQ(0u, c.count("tx-video"));
    // A missing file and a headroom of 100 % are refused too.
    ASSERT_TRUE(c.send("send-ladder 1 " + dir.file("none.txt") + " h264 25 1000 10"));
    ASSERT_TRUE(c.send("send-ladder 1 " + list + " h264 25 1000 100"));
    ASSERT_TRUE(c.send("sleep 0"));  // commands run in order: its answer comes after theirs
    ASSERT_TRUE(c.wait_for("ret sleep 0", kLineLimit));
    EXPECT_EQ(3u, c.count("ret send-ladder -1"));
    EXPECT_EQ(0, c.stop(5000ms));
}

// A line of the ladder file that is not "KBPS FILE" (a rate that is not a whole positive number, a missing or
// extra word) is refused, not skipped or half read: a ladder with a rung less than its file lists, or one whose
// rate wrapped, would follow the target wrongly. Blank lines are allowed.
TEST(LadderFile, LinesThatAreNotARateAndAFileAreRefused)
{
    audio_oracle::scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    const rung good = make_rung(dir, 200, 10);
    child_process c;
    ASSERT_TRUE(c.start({VELMO_CLIENT_PATH}, "c"));
    ASSERT_TRUE(c.wait_for("ready", kLineLimit));
    const std::string bad[] = {"fast " + good.path, "-5 " + good.path, "1000", "1000 " + good.path + " extra",
                               "4294967296 " + good.path, "1e3 " + good.path};
    for (size_t n = 0; n < std::size(bad); ++n) {
        SCOPED_TRACE(bad[n]);
        const std::string list = dir.file("bad-" + std::to_string(n) + ".txt");
        FILE *f = fopen(list.c_str(), "w");
        ASSERT_NE(nullptr, f);
        fprintf(f, "200 %s\n\n%s\n", good.path.c_str(), bad[n].c_str());
        fclose(f);
        const size_t m = c.mark();
        ASSERT_TRUE(c.send("send-ladder 1 " + list + " h264 25 1000 10"));
        ASSERT_TRUE(c.wait_for("ret send-ladder ", 30s, m));
        EXPECT_EQ(1u, c.count("ret send-ladder -1", m));
        EXPECT_EQ(1u, c.count("ladder-error line=3 ", m));
        EXPECT_EQ(0u, c.count("sent-ladder ", m));
    }
    EXPECT_EQ(0, c.stop(5000ms));
}

}  // namespace

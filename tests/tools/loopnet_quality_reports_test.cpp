// Quality reports of joined clients through loopnet: two clients join one channel for 15 s while one sends
// video and audio; loopnet's report server captures every report, and python3-protobuf with the test tree's own
// schema decodes them: the join steps of each client, its peer coming online and going offline, the first
// packets sent and received, the first video frame, the counter groups every 6 s and every 2 s, the mirta records
// of the received audio and video from the sixth second, and no token anywhere. A refused zelk request gives
// Quit before Zelk, a refused login Quit before Drem.
// test-labels: slow
// test-links: loopnet_harness
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../kovra/report_capture.h"
#include "../rtc/audio/audio_oracle_fixture.h"
#include "loopnet_world.h"
#include "nal_oracle.h"

namespace {

using namespace std::chrono_literals;
using report_capture::decode_all;
using report_capture::decoded;
using report_capture::group;
using report_capture::parse_group;
using velmo_test::child_process;
using velmo_test::kLineLimit;
using velmo_test::loopnet_world;

const std::string kNewToken = "tok-fedcba9876543210fedcba9876543210";

// One captured report: arrival (loopnet's monotonic ms), the datagram, and its decoded envelope.
struct captured {
    uint64_t at = 0;
    std::string packet_hex;
    decoded d;
};

std::vector<captured> read_capture(const std::string &path)
{
    std::vector<captured> out;
    std::vector<report_capture::sent> raw;
    std::ifstream f(path);
    const std::regex at_re("\"arrival_ms\":(\\d+)"), pk_re("\"packet\":\"([0-9a-f]*)\"");
    for (std::string line; std::getline(f, line);) {
        std::smatch a, p;
        if (!std::regex_search(line, a, at_re) || !std::regex_search(line, p, pk_re)) continue;
        captured c;
        c.at = std::stoull(a[1]);
        c.packet_hex = p[1];
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i + 1 < c.packet_hex.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoul(c.packet_hex.substr(i, 2), nullptr, 16)));
        raw.push_back({"", bytes});
        out.push_back(c);
    }
    const std::vector<decoded> d = decode_all(raw);
    for (size_t i = 0; i < d.size() && i < out.size(); ++i) out[i].d = d[i];
    return out;
}

std::string hex_of(const std::string &s)
{
    return report_capture::hex(std::vector<uint8_t>(s.begin(), s.end()));
}

class LoopnetQualityReports : public ::testing::Test {
protected:
    void TearDown() override
    {
        std::string tails = world_.tails();
        EXPECT_TRUE(world_.stop()) << "a process did not end cleanly";
        if (HasFailure()) fprintf(stderr, "%s", tails.c_str());
        std::remove(capture_.c_str());
    }
    bool start()
    {
        return world_.start_net({"--drem", "127.0.0.3:9000", "--app-id", "app1", "--no-report", "--report",
                                 "127.0.0.22", "--report-capture", capture_});
    }
    // A client on connection 1 that asked to join "room"; nullptr on failure.
    child_process *joining(const std::string &name, const std::string &join_opts = "")
    {
        child_process *c = world_.start_client(name);
        if (c == nullptr) return nullptr;
        // The report server is known before the join, so the first reports go out at once.
        if (!c->wait_for("add server type 2", kLineLimit)) return nullptr;
        if (!join_opts.empty() && !loopnet_world::call(*c, "join-opts " + join_opts)) return nullptr;
        if (!loopnet_world::call(*c, "create")) return nullptr;
        if (!loopnet_world::call(*c, "join 1 room 0")) return nullptr;
        return c;
    }

    loopnet_world world_;
    std::string capture_ = "/tmp/loopnet-quality-" + std::to_string(getpid()) + ".jsonl";
    audio_oracle::scratch_dir dir_;
};

TEST_F(LoopnetQualityReports, TwoClientsInOneChannelFor15Seconds)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(dir_.ok());
    const std::string clip = dir_.file("in.h264");
    int status = 0;
    audio_oracle::run(nal_oracle::ffmpeg_clip_command(false, false, 1.0, clip), &status);
    ASSERT_EQ(0, status);
    std::vector<int16_t> pcm(8000 * 2);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(8000 * std::sin(2 * M_PI * 440 * double(i) / 8000));
    const std::string tone = dir_.file("in.s16");
    ASSERT_TRUE(audio_oracle::write_raw(tone, pcm));

    ASSERT_TRUE(start());
    const std::string opts = "audio_codec=" + std::to_string(int(AUDIO_CODEC_TYPE_G711A)) + " audio_rate=8000";
    child_process *a = joining("a", opts);
    ASSERT_NE(a, nullptr);
    child_process *b = joining("b", opts);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(a->wait_for("event join_success conn=1", kLineLimit).has_value());
    ASSERT_TRUE(b->wait_for("event join_success conn=1", kLineLimit).has_value());
    const auto joined = std::chrono::steady_clock::now();
    const uint64_t joined_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(joined.time_since_epoch()).count());

    ASSERT_TRUE(loopnet_world::call(*a, "send-video 1 " + clip + " h264 25"));
    ASSERT_TRUE(loopnet_world::call(*a, "send-audio 1 " + tone + " " + std::to_string(int(AUDIO_DATA_TYPE_PCM)) +
                                            " 8000"));
    ASSERT_TRUE(loopnet_world::call(*a, "renew 1 " + kNewToken));
    std::this_thread::sleep_until(joined + 15s);
    const size_t bm = b->mark();
    ASSERT_TRUE(loopnet_world::call(*a, "leave 1"));
    ASSERT_TRUE(b->wait_for("event user_offline", kLineLimit, bm).has_value());
    // Until the offline report has reached the server.
    std::vector<captured> reports;
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        reports = read_capture(capture_);
        bool offline = false;
        for (const captured &r : reports) offline = offline || r.d.id == 18;
        if (offline || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(300ms);
    }
    ASSERT_FALSE(reports.empty());
    // No token, in text or as bytes, in any report.
    for (const captured &c : reports) {
        EXPECT_EQ(std::string::npos, c.packet_hex.find(hex_of(kNewToken)));
        EXPECT_EQ(std::string::npos, c.d.text.find("token"));
    }
    // Per session (sid): the events and the counter groups.
    std::map<std::string, std::vector<const captured *>> by_sid;
    for (const captured &c : reports) {
        std::string sid = c.d.field("sid");
        if (sid.size() >= 2 && sid.front() == '"') sid = sid.substr(1, sid.size() - 2);
        by_sid[sid].push_back(&c);
    }
    ASSERT_EQ(2u, by_sid.size()) << "one session per client";
    std::set<std::string> peer_offline_reasons;
    size_t first_sent = 0;
    for (const auto &[sid, list] : by_sid) {
        SCOPED_TRACE(sid);
        std::multiset<int> ids;
        std::vector<uint64_t> health_at;
        std::set<int> kinds;  // 1 health, 2 channel audio, 3 channel video, 4 peer audio, 5 peer video
        size_t two_second = 0;
        for (const captured *c : list) {
            ids.insert(c->d.id);
            if (c->d.id == 5 || c->d.id == 6) {
                EXPECT_EQ("true", c->d.field("success")) << c->d.text;
            }
            if (c->d.id == 18) peer_offline_reasons.insert(c->d.field("reason"));
            if (c->d.id == 7 || c->d.id == 12) ++first_sent;
            if (c->d.id != 1) continue;
            const group g = parse_group(c->d);
            if (g.items.empty()) continue;
            for (const auto &i : g.items) EXPECT_EQ(6, i.tag);
            switch (g.items[0].id) {
            case 4000: {
                // The pass's own time stamp: the interval is the sender's, not the network's.
                const std::string lts = c->d.field("lts");
                kinds.insert(1);
                health_at.push_back(lts.empty() ? c->at : std::strtoull(lts.c_str(), nullptr, 10));
                break;
            }
            case 49: kinds.insert(2); break;
            case 4200: case 36: kinds.insert(3); break;
            case 20: kinds.insert(4); break;
            case 98: case 37: kinds.insert(5); break;
            case 521: case 160: ++two_second; break;
            default: break;
            }
        }
        EXPECT_EQ(1u, ids.count(3)) << "Session";
        EXPECT_EQ(1u, ids.count(5)) << "Zelk";
        EXPECT_EQ(1u, ids.count(6)) << "Drem";
        EXPECT_GE(ids.count(17), 1u) << "PeerOnline";
        EXPECT_EQ(0u, ids.count(4)) << "no Quit";
        EXPECT_EQ((std::set<int>{1, 2, 3, 4, 5}), kinds);
        ASSERT_GE(health_at.size(), 2u);
        for (size_t i = 1; i < health_at.size(); ++i) {
            EXPECT_GE(health_at[i] - health_at[i - 1], 5500u);
            EXPECT_LE(health_at[i] - health_at[i - 1], 6500u);
        }
        EXPECT_GE(two_second, 6u);
    }
    EXPECT_GE(first_sent, 2u) << "first audio and first video packet sent";
    EXPECT_EQ((std::set<std::string>{"\"quit\""}), peer_offline_reasons);
    size_t renewals = 0, first_received = 0, first_video_received = 0, s2l = 0, s2lv = 0, first_frame = 0;
    for (const captured &c : reports) {
        renewals += c.d.id == 23;
        first_received += c.d.id == 8;
        first_video_received += c.d.id == 13;
        if (c.d.id == 136 || c.d.id == 137) {
            ++first_frame;
            EXPECT_TRUE(c.d.has("peer")) << c.d.text;
            EXPECT_FALSE(c.d.has("width")) << c.d.text;
            EXPECT_FALSE(c.d.has("height")) << c.d.text;
        }
        if (c.d.id == 2 && c.d.field("name") == "S2LV") {
            ++s2lv;
            EXPECT_GE(c.at, joined_ms + 3500);
            EXPECT_EQ("0", c.d.field("streamId"));
        }
        if (c.d.id == 2 && c.d.field("name") == "S2L") {
            ++s2l;
            // The first record of a stream comes with the third 2-second pass after its first packet: at least
            // two whole periods after the sending began (video at once, audio a second later).
            EXPECT_GE(c.at, joined_ms + 4500);
            EXPECT_EQ("4", c.d.field("type"));
        }
    }
    EXPECT_EQ(1u, renewals);
    EXPECT_EQ(1u, first_received) << "B hears A's audio";
    EXPECT_GE(s2l, 1u) << "B's record of A's audio";
    EXPECT_EQ(1u, first_video_received) << "B sees A's video";
    EXPECT_EQ(2u, first_frame) << "decoded and drawn, once";
    EXPECT_GE(s2lv, 1u) << "B's record of A's video";
}

TEST_F(LoopnetQualityReports, RefusedZelkGivesQuitBeforeZelkWithoutSuccess)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(start());
    ASSERT_TRUE(world_.net_command("ap-code 9"));
    child_process *c = joining("a");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->wait_for("msg=Got CCGA res with error", kLineLimit).has_value());
    std::vector<captured> reports;
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        reports = read_capture(capture_);
        size_t zelk = 0;
        for (const captured &r : reports) zelk += r.d.id == 5;
        if (zelk >= 1 || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(300ms);
    }
    std::vector<int> ids;
    for (const captured &r : reports)
        if (r.d.id == 4 || r.d.id == 5) ids.push_back(r.d.id);
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(4, ids[0]);
    EXPECT_EQ(5, ids[1]);
    for (const captured &r : reports) {
        if (r.d.id != 5) continue;
        EXPECT_FALSE(r.d.has("success")) << r.d.text;
        EXPECT_EQ("9", r.d.field("sc"));
        EXPECT_EQ("110", r.d.field("ec"));
    }
}

TEST_F(LoopnetQualityReports, RefusedLoginGivesQuitBeforeDremWithoutSuccess)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(start());
    ASSERT_TRUE(world_.net_command("login-code drem1 3"));
    child_process *c = joining("a");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->wait_for("msg=Login drem error", kLineLimit).has_value());
    std::vector<captured> reports;
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        reports = read_capture(capture_);
        size_t drem = 0;
        for (const captured &r : reports) drem += r.d.id == 6;
        if (drem >= 1 || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(300ms);
    }
    std::vector<int> ids;
    for (const captured &r : reports)
        if (r.d.id == 4 || r.d.id == 6) ids.push_back(r.d.id);
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(4, ids[0]);
    EXPECT_EQ(6, ids[1]);
    for (const captured &r : reports) {
        if (r.d.id != 6) continue;
        EXPECT_FALSE(r.d.has("success")) << r.d.text;
        EXPECT_EQ("3", r.d.field("sc"));
        EXPECT_EQ("119", r.d.field("ec"));
        // The server that refused the login, not the report server the Quit report just went to.
        const std::string server = r.d.field("serverIp");  // masked like a log line: "127.***.3:9000"
        EXPECT_NE(std::string::npos, server.find(".3:9000")) << r.d.text;
        EXPECT_EQ(std::string::npos, server.find(".22:")) << r.d.text;
    }
}

}  // namespace

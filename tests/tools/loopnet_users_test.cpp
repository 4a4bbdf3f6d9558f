// Several client processes in one channel through loopnet: peers come online and go offline, mute and
// subscription changes reach the peers and the server, media control messages reach one peer or all.
// test-labels: tsan
// test-links: loopnet_harness
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <thread>

#include "loopnet_world.h"
#include "velmo_rtc_api.h"

namespace {

using namespace std::chrono_literals;
using velmo_test::child_process;
using velmo_test::kLineLimit;
using velmo_test::loopnet_world;

constexpr unsigned kA = 11, kB = 22, kC = 44, kASecond = 33;

unsigned field(const std::string &line, const std::string &name)
{
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(name + "=(\\d+)"))) return 0;
    return static_cast<unsigned>(std::stoul(m[1]));
}

std::string joined(unsigned conn, unsigned uid)
{
    return "event user_joined conn=" + std::to_string(conn) + " uid=" + std::to_string(uid) + " ";
}

// The time stamp of an SDK log line ("log [2026-12-14 18:23:27.328]...") in ms of the local calendar; -1 for a
// line without one.
int64_t log_ms(const std::string &line)
{
    std::tm t{};
    unsigned ms = 0;
    if (sscanf(line.c_str(), "log [%d-%d-%d %d:%d:%d.%u]", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
               &t.tm_sec, &ms) != 7)
        return -1;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return int64_t(timegm(&t)) * 1000 + ms;
}

// 20 ms frames of an 8 kHz tone as s16le PCM in a scratch file, removed with the object.
struct pcm_file {
    static constexpr unsigned kFrames = 25;
    std::string path = "/tmp/velmo-users-" + std::to_string(getpid()) + ".s16";
    pcm_file()
    {
        std::ofstream out(path, std::ios::binary);
        for (unsigned i = 0; i < kFrames * 160; ++i) {
            const int16_t v = int16_t(8000 * std::sin(2 * M_PI * 440 * i / 8000.0));
            out.write(reinterpret_cast<const char *>(&v), sizeof v);
        }
    }
    ~pcm_file() { std::remove(path.c_str()); }
};

class LoopnetUsers : public ::testing::Test {
protected:
    // A client whose connection 1 joined "room" with `uid`; nullptr (with a skip flag) when the build refuses.
    child_process *member(const std::string &name, unsigned uid, const std::string &join_opts = "")
    {
        child_process *c = world_.start_client(name);
        if (c == nullptr || !loopnet_world::call(*c, "create")) return nullptr;
        if (!join_opts.empty() && !loopnet_world::call(*c, "join-opts " + join_opts)) return nullptr;
        return join(*c, 1, uid) ? c : nullptr;
    }
    // The 144s loopnet has counted from the session (cid, uid); -1 when it has no such session.
    int audio_of(unsigned cid, unsigned uid)
    {
        const size_t m = world_.net.mark();
        if (!world_.net_command("peerstate " + std::to_string(cid) + " " + std::to_string(uid))) return -1;
        auto line = world_.net.wait_for("peerstate cid=", kLineLimit, m);
        return line ? int(field(*line, "audio")) : -1;
    }
    bool join(child_process &c, unsigned conn, unsigned uid)
    {
        size_t m = c.mark();
        c.send("join " + std::to_string(conn) + " room " + std::to_string(uid));
        auto r = c.wait_for("ret join ", kLineLimit, m);
        if (!r || *r != "ret join 0") return false;
        return c.wait_for("event join_success conn=" + std::to_string(conn), kLineLimit, m).has_value();
    }
    void TearDown() override
    {
        std::string tails = world_.tails();
        EXPECT_TRUE(world_.stop()) << "a process did not end cleanly";
        if (HasFailure()) fprintf(stderr, "%s", tails.c_str());
    }
    // Waits until loopnet has relayed `n` more peer-state broadcasts of `uid` from `m` on.
    bool states_after(unsigned uid, size_t n, size_t m)
    {
        const std::string needle = "event broadcast drem1 uri=97 uid=" + std::to_string(uid) + " inner=0,2";
        const auto end = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < end) {
            if (world_.net.count(needle, m) >= n) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    loopnet_world world_;
};

TEST_F(LoopnetUsers, PeersSeeEachOtherButNotTheirOwnSecondConnection)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(world_.start_net({"--drem", "127.0.0.3:9000", "--app-id", "app1"}));
    child_process *a = member("a", kA);
    ASSERT_NE(a, nullptr);
    const size_t a_mark = a->mark();
    const auto b_started = std::chrono::steady_clock::now();
    child_process *b = member("b", kB);
    ASSERT_NE(b, nullptr);
    // Each sees the other within 3.5 s of the later login: the login broadcasts the peer state and it
    // repeats every 3 s.
    EXPECT_TRUE(a->wait_for(joined(1, kB), 3500ms, a_mark).has_value());
    // The figure the benchmarks list: B's start (process, init, join, login) to A's on_user_joined.
    fprintf(stderr, "peer visible %lld ms after B started\n",
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - b_started)
                    .count()));
    EXPECT_TRUE(b->wait_for(joined(1, kA), 3500ms).has_value());

    // A second connection of A's process with another uid: B sees it, A never does.
    ASSERT_TRUE(loopnet_world::call(*a, "create"));
    const size_t net_mark = world_.net.mark();
    ASSERT_TRUE(join(*a, 2, kASecond));
    EXPECT_TRUE(b->wait_for(joined(1, kASecond), kLineLimit).has_value());
    ASSERT_TRUE(states_after(kASecond, 2, net_mark));
    EXPECT_EQ(a->count(joined(1, kASecond)), 0u);
    EXPECT_EQ(a->count(joined(2, kA)), 0u);

    // B leaves: A hears the quit.
    size_t m = a->mark();
    ASSERT_TRUE(loopnet_world::call(*b, "leave 1"));
    EXPECT_TRUE(a->wait_for("event user_offline conn=1 uid=22 reason=0", kLineLimit, m).has_value());
}

TEST_F(LoopnetUsers, MuteSubscriptionAndMediaControlMessages)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(world_.start_net({"--drem", "127.0.0.3:9000", "--app-id", "app1"}));
    child_process *a = member("a", kA);
    ASSERT_NE(a, nullptr);
    auto login = world_.net.wait_for("event login drem1 ", kLineLimit);
    ASSERT_TRUE(login.has_value());
    const unsigned cid = field(*login, "cid");
    const std::string g711 = "audio_codec=" + std::to_string(int(AUDIO_CODEC_TYPE_G711A)) + " audio_rate=8000";
    child_process *b = member("b", kB, g711);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(a->wait_for(joined(1, kB), kLineLimit).has_value());
    ASSERT_TRUE(b->wait_for(joined(1, kA), kLineLimit).has_value());

    // B sends audio, then mutes it locally: one callback at A, though every later peer state carries the mute
    // too. loopnet has every frame sent before the mute broadcast and not one 144 after it, though B keeps
    // sending.
    const pcm_file pcm;
    const std::string send_audio =
        "send-audio 1 " + pcm.path + " " + std::to_string(int(AUDIO_DATA_TYPE_PCM)) + " 8000";
    ASSERT_TRUE(loopnet_world::call(*b, send_audio));
    size_t am = a->mark(), nm = world_.net.mark();
    ASSERT_TRUE(loopnet_world::call(*b, "mute local-audio 1 0 1"));
    ASSERT_TRUE(world_.net.wait_for("event broadcast drem1 uri=31 uid=22 inner=1,0", kLineLimit, nm).has_value());
    const int sent = audio_of(cid, kB);
    EXPECT_EQ(sent, int(pcm_file::kFrames));
    EXPECT_TRUE(a->wait_for("event user_mute_audio conn=1 uid=22 muted=1", kLineLimit, am).has_value());
    size_t bm = b->mark();
    b->send(send_audio);
    auto refused = b->wait_for("ret send-audio ", kLineLimit, bm);
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(*refused, "ret send-audio 0");
    EXPECT_TRUE(b->wait_for("sent-audio frames=0 ", kLineLimit, bm).has_value());
    // B's next peer state passes the same socket after anything it sent.
    const size_t after = world_.net.mark();
    ASSERT_TRUE(states_after(kB, 1, after));
    EXPECT_EQ(audio_of(cid, kB), sent) << "B sent audio after muting it";
    EXPECT_TRUE(world_.net.wait_for("state=273", kLineLimit, nm).has_value()) << "0x111: muted audio, video on";
    EXPECT_EQ(a->count("event user_mute_audio conn=1 uid=22", am), 1u);

    // B unsubscribes A's video: one 128 whose peers list holds [A, 1]; loopnet keeps the mask and echoes the
    // version in its pongs, so no resync follows.
    nm = world_.net.mark();
    ASSERT_TRUE(loopnet_world::call(*b, "mute remote-video 1 11 1"));
    auto sync = world_.net.wait_for("event sync drem1 uid=22 ", kLineLimit, nm);
    ASSERT_TRUE(sync.has_value());
    EXPECT_NE(sync->find("\"peers\":[[11,1]]"), std::string::npos) << *sync;
    const size_t pm = world_.net.mark();
    ASSERT_TRUE(world_.net_command("peerstate " + std::to_string(cid) + " 22"));
    auto state = world_.net.wait_for("peerstate cid=", kLineLimit, pm);
    ASSERT_TRUE(state.has_value());
    EXPECT_NE(state->find(" masks=11:1 "), std::string::npos) << *state;
    // Pongs come every second: after several of them no resync loop. A pong the server sent before it read the
    // 128 still names the old version and may bring one repeat.
    ASSERT_TRUE(states_after(kB, 2, nm));
    EXPECT_LE(world_.net.count("event sync drem1 uid=22 ", nm), 2u);

    // Media control messages of 1024 bytes, to A alone and to everyone, arrive with B's uid.
    am = a->mark();
    ASSERT_TRUE(loopnet_world::call(*b, "ctrl 1 11 1024"));
    EXPECT_TRUE(a->wait_for("event media_ctrl_msg conn=1 uid=22 len=1024", kLineLimit, am).has_value());
    am = a->mark();
    ASSERT_TRUE(loopnet_world::call(*b, "ctrl 1 0 1024"));
    EXPECT_TRUE(a->wait_for("event media_ctrl_msg conn=1 uid=22 len=1024", kLineLimit, am).has_value());
    // 1025 bytes are refused by the call.
    bm = b->mark();
    b->send("ctrl 1 11 1025");
    refused = b->wait_for("ret ctrl ", kLineLimit, bm);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, "ret ctrl -33");
    // One for a uid that has no session is dropped by the server.
    nm = world_.net.mark();
    ASSERT_TRUE(loopnet_world::call(*b, "ctrl 1 99 16"));
    EXPECT_TRUE(world_.net.wait_for("event feedback-dropped drem1 uid=22 peer=99", kLineLimit, nm).has_value());
}

TEST_F(LoopnetUsers, AKilledPeerGoesOfflineAfterItsSilence)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(world_.start_net({"--drem", "127.0.0.3:9000", "--app-id", "app1", "--expiry", "60000"}));
    child_process *a = member("a", kA);
    ASSERT_NE(a, nullptr);
    child_process *c = member("c", kC);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(a->wait_for(joined(1, kC), kLineLimit).has_value());
    // One subscription change at A: with the version echoed by every pong it is sent once, over the whole
    // 30 s below.
    const size_t nm = world_.net.mark();
    const auto changed = std::chrono::steady_clock::now();
    ASSERT_TRUE(loopnet_world::call(*a, "mute remote-audio 1 44 1"));
    ASSERT_TRUE(world_.net.wait_for("event sync drem1 uid=11 ", kLineLimit, nm).has_value());
    const size_t am = a->mark();
    const auto killed = std::chrono::steady_clock::now();
    c->kill_now();
    world_.clients.pop_back();
    auto off = a->wait_for("event user_offline conn=1 uid=44 ", 40s, am);
    ASSERT_TRUE(off.has_value());
    const auto took = std::chrono::steady_clock::now() - killed;
    EXPECT_EQ(field(*off, "reason"), 1u) << *off;
    // The silence counts from the last packet A had from C (a peer state; C sends no media), both ends read from
    // A's own log: 20 s of silence, found by a check that runs every second. The lower bound allows for the log
    // stamp being taken a little after the packet's arrival time; the upper one is generous for slow sanitizer
    // builds on a busy machine.
    int64_t last_packet = -1, offline_at = -1;
    for (const std::string &line : a->lines()) {
        if (line.find("broadcast from 44 ") != std::string::npos && offline_at < 0) last_packet = log_ms(line);
        if (line.find("user \"44\" offline, reason: 1") != std::string::npos) offline_at = log_ms(line);
    }
    ASSERT_GE(last_packet, 0);
    ASSERT_GE(offline_at, 0);
    const int64_t silence = offline_at - last_packet;
    fprintf(stderr, "offline %lld ms after C's last packet, %lld ms after the kill\n", (long long)silence,
            (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    EXPECT_GE(silence, 20000 - 20);
    EXPECT_LE(silence, 23000);
    std::this_thread::sleep_until(changed + 30s);
    // One 128 per change; a pong already on its way with the old version may bring one repeat, never a loop.
    EXPECT_LE(world_.net.count("event sync drem1 uid=11 ", nm), 2u) << "no resync loop";
}

// Peak resident memory of a process in KiB (VmHWM); 0 when it cannot be read.
unsigned long long peak_rss_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
    return 0;
}

// A relay that forwards any uid it is given sends B one peer state from each of 5000 made-up uids (1000 a
// second). B keeps 1024 records of users (A and 1023 of the made-up ones), its peak RSS stays under 150 MB, its
// session stays joined (pongs keep coming), A's broadcasts still reach it, and it leaves cleanly. ThreadSanitizer
// shadows every byte several times over, so there the bound is on the growth over the flood alone (about 60 MB
// peak under ASan, 120 MB under TSan, of which 95 MB is growth; 890 MB under ASan without the bound).
TEST_F(LoopnetUsers, PeerStatesFromFiveThousandMadeUpUidsLeaveTheReceiverBounded)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    constexpr unsigned kMadeUp = 5000, kFirstMadeUp = 1000000, kRecords = 1024;
    constexpr unsigned long long kPeakLimitKib = 150 * 1024;
    ASSERT_TRUE(world_.start_net({"--drem", "127.0.0.3:9000", "--app-id", "app1"}));
    child_process *a = member("a", kA);
    ASSERT_NE(a, nullptr);
    auto login = world_.net.wait_for("event login drem1 ", kLineLimit);
    ASSERT_TRUE(login.has_value());
    const unsigned cid = field(*login, "cid");
    child_process *b = member("b", kB);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(b->wait_for(joined(1, kA), kLineLimit).has_value());
    const unsigned long long before_kib = peak_rss_kib(b->pid());
    ASSERT_GT(before_kib, 0u);

    size_t bm = b->mark(), nm = world_.net.mark();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(world_.net_command("broadcast-push " + std::to_string(cid) + " " + std::to_string(kB) + " " +
                                   std::to_string(kFirstMadeUp) + " " + std::to_string(kMadeUp) + " 1000"));
    // Every made-up peer state has left loopnet (A's own, relayed to B meanwhile, count too: at least 5000).
    ASSERT_TRUE(world_.net.wait_count("tx drem1 uri=97 ", kMadeUp, 30s, nm));
    fprintf(stderr, "flood sent in %lld ms\n",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count()));
    // A mute of A goes the same way after the flood: when B reports it, B has taken every peer state before it.
    const size_t after = b->mark();
    ASSERT_TRUE(loopnet_world::call(*a, "mute local-audio 1 0 1"));
    ASSERT_TRUE(b->wait_for("event user_mute_audio conn=1 uid=11 muted=1", 20s, after).has_value());
    EXPECT_EQ(b->count("event user_joined conn=1 uid=", bm), kRecords - 1);
    EXPECT_GE(b->count("remote users, packet of new uid=", bm), 1u) << "the refusals are logged";
    // Still joined: pongs keep coming, and nothing says otherwise.
    EXPECT_TRUE(b->wait_count("handle drem pong", 2, 10s, after));
    EXPECT_EQ(b->count("event reconnecting", bm), 0u);
    EXPECT_EQ(b->count("event connection_lost", bm), 0u);

    const unsigned long long peak_kib = peak_rss_kib(b->pid());
    fprintf(stderr, "receiver peak RSS %llu KiB before the flood, %llu KiB after\n", before_kib, peak_kib);
#if defined(__SANITIZE_THREAD__)
    EXPECT_LT(peak_kib - before_kib, kPeakLimitKib);
#else
    EXPECT_LT(peak_kib, kPeakLimitKib);
#endif

    bm = b->mark();
    nm = world_.net.mark();
    ASSERT_TRUE(loopnet_world::call(*b, "leave 1"));
    EXPECT_TRUE(
        world_.net.wait_for("event quit drem1 cid=" + std::to_string(cid) + " uid=" + std::to_string(kB), kLineLimit, nm)
            .has_value());
}

}  // namespace

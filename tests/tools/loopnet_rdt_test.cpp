// Reliable data between two client processes through loopnet, lossless and at 10 % loss with 50 ms delay each
// way: 8 MiB of data messages one way and 1000 commands the other way arrive in order and intact (the received
// file's md5sum against the sent one's); the sender's session closes when the receiver leaves; a receiver
// restarted with the same uid turns the sender's session broken, then open again after a new handshake; a
// reconnect makes it pending and the rejoin opens it again; a controller that fell quiet at a camera joined without
// auto connect hears BROKEN on its next command, handshakes again, and its commands arrive.
// test-labels: tsan
// test-links: loopnet_harness
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "loopnet_world.h"
#include "velmo_rtc_api.h"

namespace {

using namespace std::chrono_literals;
using velmo_test::child_process;
using velmo_test::kLineLimit;
using velmo_test::loopnet_world;

constexpr unsigned kA = 11, kB = 22;
constexpr size_t kFileBytes = 8u << 20;

uint64_t field(const std::string &line, const std::string &name)
{
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(name + "=(\\d+)"))) return UINT64_MAX;
    return std::stoull(m[1]);
}

std::string state_line(unsigned uid, rdt_state_e state)
{
    return "event rdt_state conn=1 uid=" + std::to_string(uid) + " state=" + std::to_string(int(state));
}

// The digest as md5sum prints it; empty when it cannot run.
std::string md5sum(const std::string &path)
{
    FILE *p = popen(("md5sum '" + path + "'").c_str(), "r");
    if (p == nullptr) return "";
    char buf[64] = {0};
    const bool ok = fscanf(p, "%32s", buf) == 1;
    pclose(p);
    return ok ? buf : "";
}

class LoopnetRdt : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path() / ("velmo-rdt-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override
    {
        std::string tails = world_.tails();
        EXPECT_TRUE(world_.stop()) << "a process did not end cleanly";
        if (HasFailure()) fprintf(stderr, "%s", tails.c_str());
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // A client whose connection 1 joined "room" with `uid` and reliable data with every peer; `flags` are extra
    // command-line flags of the client.
    child_process *member(const std::string &name, unsigned uid, const std::vector<std::string> &flags = {},
                          bool auto_connect = true)
    {
        child_process *c = flags.empty() ? world_.start_client(name) : start_with(name, flags);
        if (c == nullptr || !loopnet_world::call(*c, "create") ||
            !loopnet_world::call(*c, auto_connect ? "join-opts rdt=1" : "join-opts rdt=0"))
            return nullptr;
        size_t m = c->mark();
        c->send("join 1 room " + std::to_string(uid));
        auto r = c->wait_for("ret join ", kLineLimit, m);
        if (!r || *r != "ret join 0") return nullptr;
        return c->wait_for("event join_success conn=1", kLineLimit, m) ? c : nullptr;
    }
    child_process *start_with(const std::string &name, const std::vector<std::string> &flags)
    {
        auto c = std::make_unique<child_process>();
        std::vector<std::string> argv = {VELMO_CLIENT_PATH, "--log-stdout", "--log-level", "7",
                                         "--log-dir",       (dir_ / ("log-" + name)).string()};
        argv.insert(argv.end(), flags.begin(), flags.end());
        if (!c->start(argv, name)) return nullptr;
        world_.clients.push_back(std::move(c));
        child_process *p = world_.clients.back().get();
        if (!loopnet_world::call(*p, "init app1") ||
            !loopnet_world::call(*p, R"(params {"rtc.local_ap_list":{"ipList":["127.0.0.2"],"mode":1}})"))
            return nullptr;
        return p;
    }
    // Both sides report their session open.
    bool opened(child_process &a, child_process &b, size_t am = 0, size_t bm = 0)
    {
        return a.wait_for(state_line(kB, RDT_STATE_OPENED), kLineLimit, am) &&
               b.wait_for(state_line(kA, RDT_STATE_OPENED), kLineLimit, bm);
    }
    // Polls "rdt-stats" until `done` holds for its line or `limit` passes; the last line.
    std::string stats_until(child_process &c, const std::function<bool(const std::string &)> &done,
                            std::chrono::seconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::string last;
        do {
            size_t m = c.mark();
            c.send("rdt-stats");
            auto line = c.wait_for("rdt-stats ", kLineLimit, m);
            if (!line) return last;
            last = *line;
            if (done(last)) return last;
            std::this_thread::sleep_for(200ms);
        } while (std::chrono::steady_clock::now() < end);
        return last;
    }

    // Data from A to B while B sends commands to A; `net_args` give loopnet its impairment.
    void exchange(const std::vector<std::string> &net_args, std::chrono::seconds limit)
    {
        std::vector<std::string> args = {"--drem", "127.0.0.3:9000", "--app-id", "app1"};
        args.insert(args.end(), net_args.begin(), net_args.end());
        ASSERT_TRUE(world_.start_net(args));
        child_process *a = member("a", kA);
        ASSERT_NE(a, nullptr);
        child_process *b = member("b", kB);
        ASSERT_NE(b, nullptr);
        ASSERT_TRUE(opened(*a, *b));

        const std::string sent = (dir_ / "sent.bin").string(), received = (dir_ / "received.bin").string();
        {
            std::mt19937 rng(36);
            std::vector<char> data(kFileBytes);
            for (auto &byte : data) byte = char(rng());
            std::ofstream(sent, std::ios::binary).write(data.data(), std::streamsize(data.size()));
        }
        ASSERT_TRUE(loopnet_world::call(*b, "rdt-recv-file " + received));
        const std::string secs = std::to_string(limit.count());
        const size_t am = a->mark(), bm = b->mark();
        const auto started = std::chrono::steady_clock::now();
        // Messages of 100000 bytes: 84 of them, the last one shorter, each cut into 78 segments.
        a->send("rdt-send 1 22 " + sent + " 100000 " + secs);
        b->send("rdt-cmds 1 11 1000 " + secs);
        auto data_ret = a->wait_for("ret rdt-send ", limit + 10s, am);
        auto cmds_ret = b->wait_for("ret rdt-cmds ", limit + 10s, bm);
        ASSERT_TRUE(data_ret && cmds_ret);
        EXPECT_EQ("ret rdt-send 0", *data_ret);
        EXPECT_EQ("ret rdt-cmds 0", *cmds_ret);

        const std::string at_b = stats_until(
            *b, [](const std::string &l) { return field(l, "data_bytes") >= kFileBytes; }, limit);
        const std::string at_a =
            stats_until(*a, [](const std::string &l) { return field(l, "cmds") >= 1000; }, limit);
        const auto took = std::chrono::steady_clock::now() - started;
        fprintf(stderr, "8 MiB and 1000 commands in %lld ms\n",
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
        EXPECT_EQ(kFileBytes, field(at_b, "data_bytes")) << at_b;
        EXPECT_EQ(84u, field(at_b, "data_msgs")) << at_b;
        EXPECT_EQ(1000u, field(at_a, "cmds")) << at_a;
        EXPECT_EQ(0u, field(at_a, "cmds_out_of_order")) << at_a;
        const std::string want = md5sum(sent);
        ASSERT_EQ(32u, want.size());
        EXPECT_EQ(want, md5sum(received));
        EXPECT_EQ(0u, world_.net.count("malformed "));

        // B leaves: A's peer goes offline and its session closes.
        const size_t m = a->mark();
        ASSERT_TRUE(loopnet_world::call(*b, "leave 1"));
        EXPECT_TRUE(a->wait_for("event user_offline conn=1 uid=22 reason=0", kLineLimit, m).has_value());
        EXPECT_TRUE(a->wait_for(state_line(kB, RDT_STATE_CLOSED), kLineLimit, m).has_value());
        size_t sm = a->mark();
        a->send("rdt-status 1 22");
        auto status = a->wait_for("ret rdt-status ", kLineLimit, sm);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ("ret rdt-status -8", *status) << "the session went with the user";
    }

    loopnet_world world_;
    std::filesystem::path dir_;
};

TEST_F(LoopnetRdt, DataAndCommandsArriveInOrderAndIntact)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    exchange({}, 120s);
}

// Every relayed session packet, both ways, crosses a 10 % seeded loss and 50 ms of delay.
TEST_F(LoopnetRdt, DataAndCommandsArriveInOrderAndIntactAtTenPercentLoss)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    exchange({"--seed", "36", "--impair", "to 143 drop=10 delay=50"}, 300s);
    const size_t m = world_.net.mark();
    ASSERT_TRUE(world_.net_command("impair-counters"));
    auto line = world_.net.wait_for("impair dir=to uri=143 ", kLineLimit, m);
    ASSERT_TRUE(line.has_value());
    const uint64_t in = field(*line, "in"), dropped = field(*line, "dropped");
    EXPECT_GT(in, 6000u) << *line;
    // Seeded: about a tenth, never far from it over thousands of packets.
    EXPECT_GT(dropped * 100, in * 8) << *line;
    EXPECT_LT(dropped * 100, in * 12) << *line;
}

TEST_F(LoopnetRdt, ARestartedPeerBreaksTheSessionWhichOpensAgain)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(world_.start_net({"--drem", "127.0.0.3:9000", "--app-id", "app1"}));
    child_process *a = member("a", kA);
    ASSERT_NE(a, nullptr);
    child_process *b = member("b", kB);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(opened(*a, *b));

    // B ends without a goodbye and comes back with the same uid well before A would take it offline.
    const size_t am = a->mark();
    b->kill_now();
    for (auto it = world_.clients.begin(); it != world_.clients.end(); ++it) {
        if (it->get() == b) {
            world_.clients.erase(it);
            break;
        }
    }
    child_process *b2 = member("b2", kB);
    ASSERT_NE(b2, nullptr);
    auto broken = a->wait_for(state_line(kB, RDT_STATE_BROKEN), kLineLimit, am);
    ASSERT_TRUE(broken.has_value());
    EXPECT_TRUE(opened(*a, *b2, am, 0));
    EXPECT_EQ(0u, a->count("event user_offline", am)) << "the peer never went offline";
    EXPECT_LT(a->count(state_line(kB, RDT_STATE_BROKEN), am), 2u);

    // The new conversation carries messages both ways.
    ASSERT_TRUE(loopnet_world::call(*b2, "rdt-cmds 1 11 3 10"));
    ASSERT_TRUE(loopnet_world::call(*a, "rdt-cmds 1 22 5 10"));
    EXPECT_EQ(3u, field(stats_until(*a, [](const std::string &l) { return field(l, "cmds") >= 3; }, 10s), "cmds"));
    EXPECT_EQ(5u, field(stats_until(*b2, [](const std::string &l) { return field(l, "cmds") >= 5; }, 10s), "cmds"));
}

TEST_F(LoopnetRdt, ReconnectMakesTheSessionPendingAndTheRejoinOpensIt)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(world_.start_net({"--drem", "127.0.0.3:9000", "--app-id", "app1"}));
    // A takes its network events from the test.
    child_process *a = member("a", kA, {"--unwatched-network"});
    ASSERT_NE(a, nullptr);
    child_process *b = member("b", kB);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(opened(*a, *b));

    const size_t am = a->mark();
    ASSERT_TRUE(loopnet_world::call(*a, "net change"));
    auto reconnecting = a->wait_for("event reconnecting conn=1", kLineLimit, am);
    auto pending = a->wait_for(state_line(kB, RDT_STATE_PENDING), kLineLimit, am);
    ASSERT_TRUE(reconnecting && pending);
    auto rejoined = a->wait_for("event rejoin_success conn=1 ", kLineLimit, am);
    ASSERT_TRUE(rejoined.has_value());
    EXPECT_TRUE(a->wait_for(state_line(kB, RDT_STATE_OPENED), kLineLimit, am).has_value());
    EXPECT_EQ(0u, a->count(state_line(kB, RDT_STATE_BROKEN), am)) << "the same conversation goes on";

    ASSERT_TRUE(loopnet_world::call(*a, "rdt-cmds 1 22 3 10"));
    EXPECT_EQ(3u, field(stats_until(*b, [](const std::string &l) { return field(l, "cmds") >= 3; }, 10s), "cmds"));
}

// A camera (B) joined without auto connect; the controller (A) connects to it and then falls quiet: loopnet drops
// A's broadcasts, so after 20 s B takes A offline while B's broadcasts keep B online at A. A's next command brings
// A back at B with a fresh session, whose answer makes A hear BROKEN and handshake again; the commands A sends then
// arrive. About 25 s: B's offline check is the kit's own 20 s.
TEST_F(LoopnetRdt, AQuietControllerHandshakesAgainWithAPassiveCameraAndItsCommandsArrive)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(world_.start_net({"--drem", "127.0.0.3:9000", "--app-id", "app1"}));
    child_process *b = member("camera", kB, {}, false);
    ASSERT_NE(b, nullptr);
    child_process *a = member("controller", kA);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(opened(*a, *b));

    const size_t am = a->mark(), bm = b->mark();
    ASSERT_TRUE(world_.net_command("impair from 31 drop=100 uid=" + std::to_string(kA)));
    ASSERT_TRUE(world_.net_command("impair from 97 drop=100 uid=" + std::to_string(kA)));
    ASSERT_TRUE(b->wait_for("event user_offline conn=1 uid=" + std::to_string(kA) + " reason=1", 30s, bm));
    ASSERT_TRUE(b->wait_for(state_line(kA, RDT_STATE_CLOSED), kLineLimit, bm));
    ASSERT_TRUE(world_.net_command("impair from 31 off"));
    ASSERT_TRUE(world_.net_command("impair from 97 off"));
    EXPECT_EQ(0u, a->count("event user_offline", am)) << "the camera stayed online at the controller";

    const size_t am2 = a->mark(), bm2 = b->mark();
    ASSERT_TRUE(loopnet_world::call(*a, "rdt-cmds 1 22 1 10"));
    ASSERT_TRUE(a->wait_for(state_line(kB, RDT_STATE_BROKEN), kLineLimit, am2));
    ASSERT_TRUE(opened(*a, *b, am2, bm2));
    ASSERT_TRUE(loopnet_world::call(*a, "rdt-cmds 1 22 3 10"));
    const std::string at_b = stats_until(*b, [](const std::string &l) { return field(l, "cmds") >= 3; }, 10s);
    EXPECT_EQ(3u, field(at_b, "cmds")) << "the first command went with the old conversation";
    EXPECT_EQ(0u, field(at_b, "cmds_out_of_order")) << at_b;
}

}  // namespace

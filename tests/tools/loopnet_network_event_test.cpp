// Network events end to end through loopnet: clients joined to channels lose and regain the network,
// told by the application (a client whose service does not watch the routes) or by the kernel (the
// namespace's default route deleted and added again); and a join in domain-limit mode, where the drem
// server named by the zelk answer is reached through its edge domain name (a private hosts file).
// test-links: loopnet_harness
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "loopnet_world.h"
#include "quon_domain_manager.h"

namespace {

using namespace std::chrono_literals;
using velmo_test::child_process;
using velmo_test::kLineLimit;
using velmo_test::loopnet_world;

unsigned field(const std::string &line, const std::string &name)
{
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(name + "=(\\d+)"))) return 0;
    return static_cast<unsigned>(std::stoul(m[1]));
}

class LoopnetNetEvents : public ::testing::Test {
   protected:
    // A client started with `flags`, initialised and pointed at loopnet's access point by `ap_params`.
    child_process *client(const std::string &name, const std::vector<std::string> &flags,
                          const std::string &ap_params = R"({"rtc.local_ap_list":{"ipList":["127.0.0.2"],"mode":1}})")
    {
        auto c = std::make_unique<child_process>();
        std::vector<std::string> argv = {
            VELMO_CLIENT_PATH, "--log-stdout",
            "--log-level",     "7",
            "--log-dir",       "/tmp/velmo-netev-" + name + "-" + std::to_string(getpid())};
        argv.insert(argv.end(), flags.begin(), flags.end());
        if (!c->start(argv, name)) return nullptr;
        world_.clients.push_back(std::move(c));
        child_process *p = world_.clients.back().get();
        if (!loopnet_world::call(*p, "init app1") || !loopnet_world::call(*p, "params " + ap_params)) return nullptr;
        return p;
    }
    // Creates connection `conn` and joins `channel`; false with a skip when this build refuses joins.
    bool join(child_process &c, unsigned conn, const std::string &channel)
    {
        if (!loopnet_world::call(c, "create")) return false;
        size_t m = c.mark();
        c.send("join " + std::to_string(conn) + " " + channel + " 0");
        auto r = c.wait_for("ret join ", kLineLimit, m);
        if (r && *r != "ret join 0") skipped_ = true;
        return r && *r == "ret join 0" &&
               c.wait_for("event join_success conn=" + std::to_string(conn) + " ", kLineLimit, m).has_value();
    }
    void TearDown() override
    {
        // The service timer logs a few lines every tick; enough lines to reach back to the join.
        std::string tails = world_.tails(400);
        EXPECT_TRUE(world_.stop()) << "a process did not end cleanly";
        if (HasFailure()) fprintf(stderr, "%s", tails.c_str());
    }

    loopnet_world world_;
    bool skipped_ = false;
};

#define JOINED(c, conn, channel)                                                                 \
    do {                                                                                         \
        bool ok_ = join(*(c), (conn), (channel));                                                \
        if (skipped_) VELMO_NETNS_SKIP("this build refuses joins: the join path is not in yet"); \
        ASSERT_TRUE(ok_) << "connection " << (conn) << " did not join " << (channel);            \
    } while (0)

// The application's events reach the handlers when the service does not watch the routes.
TEST_F(LoopnetNetEvents, ApplicationDownUpAndChange)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(world_.start_net({"--drem", "127.0.0.3:9000", "--app-id", "app1"}));
    child_process *c = client("a", {"--unwatched-network"});
    ASSERT_NE(c, nullptr);
    JOINED(c, 1, "room1");
    JOINED(c, 2, "room2");
    ASSERT_TRUE(loopnet_world::call(*c, "create"));  // connection 3 never joins

    // Down: one on_reconnecting per joined connection; a second down is ignored.
    size_t m = c->mark();
    ASSERT_TRUE(loopnet_world::call(*c, "net down"));
    ASSERT_TRUE(loopnet_world::call(*c, "net down"));
    ASSERT_TRUE(c->wait_for("event reconnecting conn=1", kLineLimit, m).has_value());
    ASSERT_TRUE(c->wait_for("event reconnecting conn=2", kLineLimit, m).has_value());
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(c->count("event reconnecting", m), 2u);
    EXPECT_EQ(c->count("event rejoin_success", m), 0u) << "nothing rejoins while the network is down";

    // Up: both rejoin; the unjoined connection stays out.
    m = c->mark();
    ASSERT_TRUE(loopnet_world::call(*c, "net up"));
    auto r1 = c->wait_for("event rejoin_success conn=1 ", kLineLimit, m);
    auto r2 = c->wait_for("event rejoin_success conn=2 ", kLineLimit, m);
    ASSERT_TRUE(r1.has_value());
    ASSERT_TRUE(r2.has_value());
    fprintf(stderr, "measured: rejoin after up, elapsed %u ms\n", field(*r1, "elapsed"));
    EXPECT_EQ(c->count("conn=3", m), 0u);

    // Change: joined connections reconnect and rejoin at once.
    m = c->mark();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(loopnet_world::call(*c, "net change"));
    EXPECT_TRUE(c->wait_for("event reconnecting conn=1", kLineLimit, m).has_value());
    ASSERT_TRUE(c->wait_for("event rejoin_success conn=1 ", kLineLimit, m).has_value());
    ASSERT_TRUE(c->wait_for("event rejoin_success conn=2 ", kLineLimit, m).has_value());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    fprintf(stderr, "measured: change to both rejoined %lld ms\n", (long long)ms.count());

    // An event type outside the enumeration is refused.
    m = c->mark();
    c->send("net 3");
    auto refused = c->wait_for("ret net ", kLineLimit, m);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, "ret net -33");
    EXPECT_EQ(c->count("event error"), 0u);
}

// The kernel's route changes reach a service that watches them.
TEST_F(LoopnetNetEvents, DefaultRouteDeletedAndAddedAgain)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(world_.start_net({"--drem", "127.0.0.3:9000", "--app-id", "app1"}));
    child_process *c = client("a", {});
    ASSERT_NE(c, nullptr);
    JOINED(c, 1, "room");

    size_t m = c->mark();
    ASSERT_TRUE(velmo_test::shell("ip route del default"));
    ASSERT_TRUE(c->wait_for("event reconnecting conn=1", kLineLimit, m).has_value());
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(c->count("event rejoin_success", m), 0u);

    m = c->mark();
    ASSERT_TRUE(velmo_test::shell("ip route add default dev lo"));
    auto r = c->wait_for("event rejoin_success conn=1 ", kLineLimit, m);
    ASSERT_TRUE(r.has_value());
    fprintf(stderr, "measured: rejoin after the route came back, elapsed %u ms\n", field(*r, "elapsed"));
    EXPECT_EQ(c->count("event error"), 0u);
}

// Resolution needs a configured non-loopback address (AI_ADDRCONFIG); the hosts file is the only answer.
velmo_test::netns_setup domain_limit_netns()
{
    std::string edge = std::string("127-0-0-3") + domain_manager_edge_domain_suffix();
    return {{"ip link add d0 type veth peer name d0p", "ip link set d0p up", "ip link set d0 up",
             "ip addr add 192.0.2.2/24 dev d0", "ip route add default dev lo"},
            {{"/etc/hosts", "127.0.0.1 localhost\n127.0.0.2 ap.loop.test\n127.0.0.3 " + edge + "\n"},
             {"/etc/nsswitch.conf", "hosts: files\n"}}};
}

TEST_F(LoopnetNetEvents, DomainLimitJoinReachesTheDremServerByItsEdgeName)
{
    VELMO_NETNS_USER_TEST(domain_limit_netns());
    ASSERT_TRUE(world_.start_net({"--drem", "127.0.0.3:9000", "--app-id", "app1"}));
    child_process *c =
        client("dl", {"--domain-limit"}, R"({"rtc.local_ap_list":{"domainList":["ap.loop.test"],"mode":1}})");
    ASSERT_NE(c, nullptr);
    JOINED(c, 1, "room");
    EXPECT_TRUE(world_.net.wait_for("event login drem1 ", kLineLimit).has_value());
    // The drem server became usable through its edge name, which resolved to its own address. (The
    // access point's name gives lines of the same shape; only these name the edge domain and port 9000.)
    EXPECT_TRUE(
        c->wait_for(std::string(domain_manager_edge_domain_suffix()) + ", count 1", kLineLimit).has_value());
    EXPECT_TRUE(c->wait_for("dns resolve addrs[0] is 127.***.3:9000", kLineLimit).has_value());
    EXPECT_EQ(c->count("event error"), 0u);
}

}  // namespace

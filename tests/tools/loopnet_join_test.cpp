// Joining through loopnet: zelk request and answer, drem login, pings answered with round trips,
// token renewal, leave; refusals (zelk codes mapped to on_error, a drem refusal that moves to the next
// server), a blackholed server and a connection reset that make the client reconnect.
// test-links: loopnet_harness
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "loopnet_world.h"

namespace {

using namespace std::chrono_literals;
using velmo_test::child_process;
using velmo_test::kLineLimit;
using velmo_test::loopnet_world;

const std::string kToken = "tok-0123456789abcdef0123456789abcdef";
const std::string kNewToken = "tok-fedcba9876543210fedcba9876543210";

unsigned field(const std::string &line, const std::string &name)
{
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(name + "=(\\d+)"))) return 0;
    return static_cast<unsigned>(std::stoul(m[1]));
}

class LoopnetJoin : public ::testing::Test {
protected:
    // A client with connection 1 that has asked to join "room" (uid 0: loopnet allocates one). False
    // with a skip when the build has no join path yet.
    child_process *joining_client(const std::string &name = "a")
    {
        child_process *c = world_.start_client(name);
        if (c == nullptr) return nullptr;
        if (!loopnet_world::call(*c, "create")) return nullptr;
        size_t m = c->mark();
        c->send("join 1 room 0");
        auto r = c->wait_for("ret join ", kLineLimit, m);
        if (!r) return nullptr;
        if (*r != "ret join 0") {
            skipped_ = true;
            return nullptr;
        }
        return c;
    }
    void TearDown() override
    {
        std::string tails = world_.tails();
        EXPECT_TRUE(world_.stop()) << "a process did not end cleanly";
        if (HasFailure()) fprintf(stderr, "%s", tails.c_str());
    }

    loopnet_world world_;
    bool skipped_ = false;
};

#define JOINING_CLIENT(var, ...)                                                          \
    child_process *var = joining_client(__VA_ARGS__);                                     \
    if (skipped_) VELMO_NETNS_SKIP("this build refuses joins: the join path is not in yet");  \
    ASSERT_NE(var, nullptr)

TEST_F(LoopnetJoin, JoinPingRenewLeave)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(world_.start_net({"--drem", "127.0.0.3:9000", "--app-id", "app1"}));
    JOINING_CLIENT(c);

    auto zelk = world_.net.wait_for("event zelk ", kLineLimit);
    ASSERT_TRUE(zelk.has_value());
    EXPECT_NE(zelk->find("channel=room code=0"), std::string::npos) << *zelk;
    unsigned uid = field(*zelk, "uid");
    auto login = world_.net.wait_for("event login drem1 ", kLineLimit);
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(field(*login, "code"), 0u) << *login;
    EXPECT_EQ(field(*login, "uid"), uid);
    EXPECT_EQ(field(*login, "version"), 1u) << "the dataset version starts at 1";
    EXPECT_EQ(field(*login, "streams"), 7u);
    EXPECT_EQ(field(*login, "details"), 13u) << *login;

    auto joined = c->wait_for("event join_success conn=1 ", kLineLimit);
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(field(*joined, "uid"), uid) << "the allocated uid becomes the channel's";
    ASSERT_TRUE(loopnet_world::call(*c, "info 1"));
    EXPECT_TRUE(c->wait_for("info conn=1 uid=" + std::to_string(uid) + " channel=room", kLineLimit).has_value());
    // The peer state goes out at login: state 0x110 (video enabled, nothing muted).
    EXPECT_TRUE(world_.net.wait_for("event broadcast drem1 uri=97 uid=" + std::to_string(uid) + " inner=0,2 state=272",
                                    kLineLimit)
                    .has_value());

    // Pings every second, each answered, each pong answered with the second ping, RTT measured.
    size_t m = world_.net.mark();
    ASSERT_TRUE(world_.net.wait_for("rx drem1 uri=146", 5s, m).has_value());
    ASSERT_TRUE(world_.net.wait_for("event rtt drem1", 5s, m).has_value());
    EXPECT_TRUE(c->wait_for("rtt[", kLineLimit).has_value());
    std::this_thread::sleep_for(2500ms);
    EXPECT_GE(world_.net.count("rx drem1 uri=146", m), 2u);
    EXPECT_EQ(c->count("event reconnecting"), 0u);

    // A renewal answered once is not repeated.
    m = world_.net.mark();
    ASSERT_TRUE(loopnet_world::call(*c, "renew 1 " + kNewToken));
    auto renew = world_.net.wait_for("event renew drem1", kLineLimit, m);
    ASSERT_TRUE(renew.has_value());
    EXPECT_EQ(field(*renew, "code"), 0u);
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(world_.net.count("rx drem1 uri=157", m), 1u);

    // Leaving says goodbye to the peers and quits the server.
    m = world_.net.mark();
    ASSERT_TRUE(loopnet_world::call(*c, "leave 1"));
    EXPECT_TRUE(world_.net.wait_for("event broadcast drem1 uri=31 uid=" + std::to_string(uid) + " inner=5,0",
                                    kLineLimit, m)
                    .has_value());
    EXPECT_TRUE(world_.net.wait_for("event quit drem1 ", kLineLimit, m).has_value());
    EXPECT_EQ(c->count("event error"), 0u);
}

TEST_F(LoopnetJoin, ZelkRefusalsReachOnErrorMapped)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(world_.start_net({"--app-id", "app1"}));
    ASSERT_TRUE(world_.net_command("ap-code 9"));
    JOINING_CLIENT(c);
    // The request repeats every 1500 ms while refused; each refusal raises on_error with the mapped code.
    const std::pair<const char *, int> cases[] = {{"9", 110}, {"10013", 109}, {"19", 103}, {"5", 101}, {"4", 105}};
    for (const auto &[ap_code, error] : cases) {
        SCOPED_TRACE(ap_code);
        ASSERT_TRUE(world_.net_command(std::string("ap-code ") + ap_code));
        size_t m = world_.net.mark();
        ASSERT_TRUE(world_.net.wait_for(std::string("code=") + ap_code, kLineLimit, m).has_value());
        size_t cm = c->mark();
        EXPECT_TRUE(c->wait_for("event error conn=1 code=" + std::to_string(error) + " msg=Got CCGA res with error",
                                kLineLimit, cm)
                        .has_value());
    }
    EXPECT_EQ(c->count("event join_success"), 0u);
    // Accepted at last: the join completes.
    ASSERT_TRUE(world_.net_command("ap-code 0"));
    EXPECT_TRUE(c->wait_for("event join_success conn=1", 15s).has_value());
}

TEST_F(LoopnetJoin, RefusedLoginMovesToTheNextServer)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(world_.start_net({"--drem", "127.0.0.3:9000", "--drem", "127.0.0.4:9001"}));
    ASSERT_TRUE(world_.net_command("login-code drem1 9"));  // service not ready: try the next server
    JOINING_CLIENT(c);
    auto first = world_.net.wait_for("event login drem1 ", kLineLimit);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(field(*first, "code"), 9u);
    auto second = world_.net.wait_for("event login drem2 ", kLineLimit);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(field(*second, "code"), 0u);
    EXPECT_TRUE(c->wait_for("event join_success conn=1", kLineLimit).has_value());
    // Pings go to the server that took the login; the refusal raised no on_error.
    EXPECT_TRUE(world_.net.wait_for("rx drem2 uri=146", 5s).has_value());
    EXPECT_EQ(c->count("event error"), 0u);
}

TEST_F(LoopnetJoin, BlackholedServerMakesTheClientReconnect)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(world_.start_net({"--drem", "127.0.0.3:9000"}));
    JOINING_CLIENT(c);
    ASSERT_TRUE(c->wait_for("event join_success conn=1", kLineLimit).has_value());
    ASSERT_TRUE(world_.net_command("silence drem1 on"));
    auto t0 = std::chrono::steady_clock::now();
    // 4000 ms without an answer from the server.
    ASSERT_TRUE(c->wait_for("event reconnecting conn=1", 20s).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 3000ms);
    ASSERT_TRUE(world_.net_command("silence drem1 off"));
    EXPECT_TRUE(c->wait_for("event rejoin_success conn=1", 20s).has_value());
}

TEST_F(LoopnetJoin, ConnectionResetRejoinsAndExpiryWarningReachesTheApp)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(world_.start_net({"--drem", "127.0.0.3:9000"}));
    JOINING_CLIENT(c);
    ASSERT_TRUE(c->wait_for("event join_success conn=1", kLineLimit).has_value());
    ASSERT_TRUE(world_.net_command("expire-warn drem1 " + kToken));
    auto warn = c->wait_for("event token_will_expire conn=1", kLineLimit);
    ASSERT_TRUE(warn.has_value());
    EXPECT_EQ(field(*warn, "token_len"), kToken.size());
    ASSERT_TRUE(world_.net_command("reset drem1 3"));
    EXPECT_TRUE(c->wait_for("event reconnecting conn=1", kLineLimit).has_value());
    EXPECT_TRUE(c->wait_for("event rejoin_success conn=1", 20s).has_value());
}

}  // namespace

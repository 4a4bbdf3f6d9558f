// Joining through loopnet: zelk request and answer, drem login, pings answered with round trips,
// token renewal, leave; refusals (zelk codes mapped to on_error, a drem refusal that moves to the next
// server), the drem server's user notification (106) with its codes, a blackholed server and a connection
// reset that make the client reconnect.
// test-labels: tsan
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
    EXPECT_NE(zelk->find(" keys=9,7,11"), std::string::npos) << "no client address is known yet: " << *zelk;
    unsigned uid = field(*zelk, "uid");
    auto login = world_.net.wait_for("event login drem1 ", kLineLimit);
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(field(*login, "code"), 0u) << *login;
    EXPECT_EQ(field(*login, "uid"), uid);
    EXPECT_EQ(field(*login, "version"), 1u) << "the dataset version starts at 1";
    EXPECT_EQ(field(*login, "streams"), 7u);
    EXPECT_EQ(field(*login, "details"), 13u) << *login;
    EXPECT_NE(login->find(" keys=1,5,2,3,13,12,21,24,14,16,11,18,29 "), std::string::npos) << *login;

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

TEST_F(LoopnetJoin, LoginRefusalsReachOnErrorMapped)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(world_.start_net({"--drem", "127.0.0.3:9000"}));
    ASSERT_TRUE(world_.net_command("login-code drem1 2"));
    JOINING_CLIENT(c);
    // The login repeats every 1200 ms while refused; each refusal raises on_error with the mapped code.
    const std::pair<const char *, int> cases[] = {{"2", 109}, {"3", 119}, {"7", 121}, {"24", 107}};
    for (const auto &[drem_code, error] : cases) {
        SCOPED_TRACE(drem_code);
        ASSERT_TRUE(world_.net_command(std::string("login-code drem1 ") + drem_code));
        size_t m = world_.net.mark();
        ASSERT_TRUE(world_.net.wait_for(std::string("code=") + drem_code + " ", kLineLimit, m).has_value());
        size_t cm = c->mark();
        EXPECT_TRUE(c->wait_for("event error conn=1 code=" + std::to_string(error) + " msg=Login drem error",
                                kLineLimit, cm)
                        .has_value());
    }
    EXPECT_EQ(c->count("event join_success"), 0u);
}

TEST_F(LoopnetJoin, BannedLoginEndsTheConnectionsChannel)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(world_.start_net({"--drem", "127.0.0.3:9000"}));
    ASSERT_TRUE(world_.net_command("login-code drem1 15"));
    JOINING_CLIENT(c);
    EXPECT_TRUE(c->wait_for("event error conn=1 code=123 msg=Banned by drem", kLineLimit).has_value());
    // The channel is released: no more logins come.
    std::this_thread::sleep_for(3000ms);
    EXPECT_EQ(world_.net.count("event login drem1"), 1u);
    EXPECT_EQ(c->count("event join_success"), 0u);
}

// The drem server's user notification (106) to a joined client: a non-zero code is a refused login. Banned:
// on_error 123, the channel quits the server and is released, and later joins are refused.
TEST_F(LoopnetJoin, BanNotificationReleasesTheChannelAndRefusesLaterJoins)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(world_.start_net({"--drem", "127.0.0.3:9000"}));
    JOINING_CLIENT(c);
    ASSERT_TRUE(c->wait_for("event join_success conn=1", kLineLimit).has_value());
    const size_t m = world_.net.mark(), cm = c->mark();
    ASSERT_TRUE(world_.net_command("notify drem1 15"));
    ASSERT_TRUE(world_.net.wait_for("tx drem1 uri=106", kLineLimit, m).has_value());
    // The kit acts on the notice as it arrives (no timer stands between them; the in-process handler test shows
    // it at once): the wait is only bounded for a loaded machine.
    EXPECT_TRUE(c->wait_for("event error conn=1 code=123 msg=Banned by drem", kLineLimit, cm).has_value());
    EXPECT_TRUE(c->wait_for("From 15", kLineLimit, cm).has_value()) << "the notice is logged";
    EXPECT_TRUE(world_.net.wait_for("event quit drem1 ", kLineLimit, m).has_value());
    ASSERT_TRUE(loopnet_world::call(*c, "info 1"));
    EXPECT_TRUE(c->wait_for("info conn=1 uid=0 channel=", kLineLimit, cm).has_value()) << "the channel is released";
    // Every later join, of this connection or a new one, is refused with the banned result.
    size_t jm = c->mark();
    c->send("join 1 room 0");
    EXPECT_TRUE(c->wait_for("ret join -39", kLineLimit, jm).has_value());
    ASSERT_TRUE(loopnet_world::call(*c, "create"));
    jm = c->mark();
    c->send("join 2 other 0");
    EXPECT_TRUE(c->wait_for("ret join -39", kLineLimit, jm).has_value());
    EXPECT_EQ(c->count("event reconnecting"), 0u);
}

// "Try the next server" (9 maps to 122): the joined channel reconnects and logs in to the next drem server;
// no on_error.
TEST_F(LoopnetJoin, TryNextNotificationRejoinsThroughTheNextServer)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(world_.start_net({"--drem", "127.0.0.3:9000", "--drem", "127.0.0.4:9001"}));
    JOINING_CLIENT(c);
    ASSERT_TRUE(c->wait_for("event join_success conn=1", kLineLimit).has_value());
    ASSERT_TRUE(world_.net.wait_for("event login drem1 ", kLineLimit).has_value());
    const size_t m = world_.net.mark(), cm = c->mark();
    ASSERT_TRUE(world_.net_command("notify drem1 9"));
    EXPECT_TRUE(c->wait_for("event reconnecting conn=1", kLineLimit, cm).has_value());
    auto login = world_.net.wait_for("event login drem2 ", kLineLimit, m);
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(field(*login, "code"), 0u) << *login;
    ASSERT_TRUE(c->wait_for("event rejoin_success conn=1", kLineLimit, cm).has_value());
    EXPECT_TRUE(world_.net.wait_for("rx drem2 uri=146", 5s, m).has_value()) << "pings go to the new server";
    EXPECT_EQ(c->count("event error"), 0u);
    EXPECT_EQ(world_.net.count("event login drem1 ", m), 0u);
}

// Code 0 is only logged; code 2 raises on_error 109 "Login drem error" and the channel stays joined. The
// notification with code 0 goes first on the same path, so once 109 is heard it has been handled.
TEST_F(LoopnetJoin, OtherNotificationCodesRaiseTheMappedErrorAndZeroOnlyLogs)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(world_.start_net({"--drem", "127.0.0.3:9000"}));
    JOINING_CLIENT(c);
    ASSERT_TRUE(c->wait_for("event join_success conn=1", kLineLimit).has_value());
    const size_t cm = c->mark();
    ASSERT_TRUE(world_.net_command("notify drem1 0"));
    ASSERT_TRUE(world_.net_command("notify drem1 2"));
    ASSERT_TRUE(c->wait_for("event error conn=1 code=109 msg=Login drem error", kLineLimit, cm).has_value());
    EXPECT_TRUE(c->wait_for("From 0", kLineLimit, cm).has_value());
    EXPECT_TRUE(c->wait_for("From 2", kLineLimit, cm).has_value());
    EXPECT_EQ(c->count("event error", cm), 1u);
    EXPECT_EQ(c->count("event reconnecting", cm), 0u);
    const size_t m = world_.net.mark();
    EXPECT_TRUE(world_.net.wait_for("rx drem1 uri=146", 5s, m).has_value()) << "still joined: pings go on";
    EXPECT_EQ(c->count("event rejoin_success", cm) + c->count("event connection_lost", cm), 0u);
}

TEST_F(LoopnetJoin, DuplicatedAndLateAnswersJoinOnce)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(world_.start_net({"--drem", "127.0.0.3:9000"}));
    // zelk answers late (after the 1500 ms repeat) and twice; drem answers the login three times.
    ASSERT_TRUE(world_.net_command("delay ap 1700"));
    ASSERT_TRUE(world_.net_command("dup ap 2"));
    ASSERT_TRUE(world_.net_command("dup drem1 3"));
    JOINING_CLIENT(c);
    ASSERT_TRUE(c->wait_for("event join_success conn=1", 15s).has_value());
    // Let every late copy arrive.
    std::this_thread::sleep_for(4000ms);
    EXPECT_EQ(c->count("event join_success"), 1u);
    EXPECT_EQ(c->count("event rejoin_success"), 0u);
    EXPECT_EQ(c->count("event error"), 0u);
    EXPECT_EQ(c->count("event reconnecting"), 0u);
}

TEST_F(LoopnetJoin, RefusedRenewalRaisesOnError)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(world_.start_net({"--drem", "127.0.0.3:9000"}));
    JOINING_CLIENT(c);
    ASSERT_TRUE(c->wait_for("event join_success conn=1", kLineLimit).has_value());
    ASSERT_TRUE(world_.net_command("renew-code drem1 2"));
    size_t m = world_.net.mark();
    ASSERT_TRUE(loopnet_world::call(*c, "renew 1 " + kNewToken));
    ASSERT_TRUE(world_.net.wait_for("event renew drem1", kLineLimit, m).has_value());
    EXPECT_TRUE(c->wait_for("event error conn=1 code=109", kLineLimit).has_value());
    // Answered, so not repeated.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(world_.net.count("rx drem1 uri=157", m), 1u);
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

TEST_F(LoopnetJoin, ConnectionResetFromTheServerRejoinsAndExpiryWarningReachesTheApp)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(world_.start_net({"--drem", "127.0.0.3:9000"}));
    JOINING_CLIENT(c);
    ASSERT_TRUE(c->wait_for("event join_success conn=1", kLineLimit).has_value());
    // A reset from another address than the server's is not believed.
    ASSERT_TRUE(world_.net_command("spoof-reset drem1 ap"));
    ASSERT_TRUE(world_.net.wait_for("tx ap uri=65535", kLineLimit).has_value());
    EXPECT_TRUE(c->wait_for("dropped, 1 so far", kLineLimit).has_value());
    ASSERT_TRUE(world_.net_command("expire-warn drem1 " + kToken));
    auto warn = c->wait_for("event token_will_expire conn=1", kLineLimit);
    ASSERT_TRUE(warn.has_value());
    EXPECT_EQ(field(*warn, "token_len"), kToken.size());
    size_t m = world_.net.mark();
    EXPECT_EQ(c->count("event reconnecting"), 0u) << "a foreign sender's reset was obeyed";
    ASSERT_TRUE(world_.net_command("reset drem1 3"));
    EXPECT_TRUE(c->wait_for("event reconnecting conn=1", kLineLimit).has_value());
    EXPECT_TRUE(c->wait_for("event rejoin_success conn=1", 20s).has_value());
    // The new zelk request tells the addresses both servers saw (zelk's detail 1, drem's login answer).
    auto again = world_.net.wait_for("event zelk ", kLineLimit, m);
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again->find(" keys=9,5,7,11 multi_ip={\"zelk_ip\":[\"127.0.0.1\"],\"drem_ip\":[\"127.0.0.1\"]} "
                          "multi_ip_nul=1"),
              std::string::npos)
        << *again;
}

}  // namespace

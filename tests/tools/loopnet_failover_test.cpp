// Access-point failover and the join's failure paths end to end through loopnet: two access points
// where the first one is silent or has a closed port (the client rotates to the second and joins through
// it), a drem server that keeps refusing with "try again", a join with no access-point address at all,
// and an access-point name that resolves to a new address in domain-limit mode.
// test-links: loopnet_harness
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <vector>

#include "loopnet_world.h"
#include "quon_domain_manager.h"

namespace {

using namespace std::chrono_literals;
using velmo_test::child_process;
using velmo_test::kLineLimit;
using velmo_test::loopnet_world;

// Six unanswered create-channel requests, one per 1.5 s tick of the waiting state, rotate the access point.
constexpr auto kRotation = 6 * 1500ms;

unsigned field(const std::string &line, const std::string &name)
{
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(name + "=(\\d+)"))) return 0;
    return static_cast<unsigned>(std::stoul(m[1]));
}

class LoopnetFailover : public ::testing::Test {
protected:
    // Creates connection 1 and asks to join "room"; false when the call was refused.
    static bool join(child_process &c)
    {
        return loopnet_world::call(c, "create") && loopnet_world::call(c, "join 1 room 0");
    }
    // The first loopnet line at `from` or later that contains `needle`, with its index.
    std::optional<std::pair<size_t, std::string>> next_line(const std::string &needle, size_t from)
    {
        if (!world_.net.wait_for(needle, kLineLimit, from)) return std::nullopt;
        auto lines = world_.net.lines();
        for (size_t k = from; k < lines.size(); ++k)
            if (lines[k].find(needle) != std::string::npos) return std::make_pair(k, lines[k]);
        return std::nullopt;
    }
    // loopnet's "counter <role> ..." line, asked for now.
    std::string counter(const std::string &role)
    {
        size_t m = world_.net.mark();
        if (!world_.net_command("counters")) return {};
        return world_.net.wait_for("counter " + role + " ", kLineLimit, m).value_or("");
    }
    void TearDown() override
    {
        std::string tails = world_.tails(200);
        EXPECT_TRUE(world_.stop()) << "a process did not end cleanly";
        if (HasFailure()) fprintf(stderr, "%s", tails.c_str());
    }

    // The first access point answers nothing (`first_ap` sets it up so); the client lists both and joins
    // through the second one within the rotation time plus 2 s.
    void joins_through_the_second_access_point(const std::string &first_ap)
    {
        ASSERT_TRUE(world_.start_net({"--ap", "127.0.0.4", "--drem", "127.0.0.3:9000", "--app-id", "app1"}));
        ASSERT_TRUE(world_.net_command(first_ap));
        child_process *c = world_.start_client("f", "app1", R"("127.0.0.2","127.0.0.4")");
        ASSERT_NE(c, nullptr);
        const auto t0 = std::chrono::steady_clock::now();
        size_t m = c->mark();
        ASSERT_TRUE(join(*c));
        auto joined = c->wait_for("event join_success conn=1 ", kRotation + 2s, m);
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_TRUE(joined.has_value()) << "no join through the second access point within the rotation time + 2 s";
        EXPECT_LE(field(*joined, "elapsed"), std::chrono::duration_cast<std::chrono::milliseconds>(kRotation + 2s).count());
        // Not joined through the first one: five requests went unanswered before the rotation.
        EXPECT_GE(took, 5 * 1500ms);
        fprintf(stderr, "measured: joined through the second access point after %lld ms\n",
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());

        // The second access point's answer was taken: it answered, and the login it named followed.
        std::string ap2 = counter("ap2");
        EXPECT_GE(field(ap2, "rx"), 1u) << ap2;
        EXPECT_GE(field(ap2, "tx"), 1u) << ap2;
        EXPECT_EQ(field(counter("ap"), "tx"), 0u);
        auto login = world_.net.wait_for("event login drem1 ", kLineLimit);
        ASSERT_TRUE(login.has_value());
        EXPECT_EQ(field(*login, "code"), 0u) << *login;
        EXPECT_EQ(c->count("event connection_lost"), 0u);
    }

    loopnet_world world_;
};

TEST_F(LoopnetFailover, SilentFirstAccessPoint)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    joins_through_the_second_access_point("silence ap on");
    EXPECT_GE(field(counter("ap"), "rx"), 6u) << "every request before the rotation reached the silent one";
}

TEST_F(LoopnetFailover, ClosedPortOnTheFirstAccessPoint)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    joins_through_the_second_access_point("close ap");
}

TEST_F(LoopnetFailover, DremServerThatAlwaysSaysTryAgainGetsOneLoginPerPeriodThenTheChannelMovesOn)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(world_.start_net({"--drem", "127.0.0.3:9000", "--app-id", "app1"}));
    ASSERT_TRUE(world_.net_command("login-code drem1 9"));  // service not ready, for ever
    child_process *c = world_.start_client("r");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(join(*c));
    auto first_zelk = next_line("event zelk ", 0);
    ASSERT_TRUE(first_zelk.has_value());

    // Each refused login as loopnet sees it, with the time the test saw it; then the zelk request.
    std::vector<std::chrono::steady_clock::time_point> at;
    size_t from = first_zelk->first + 1;
    std::optional<size_t> zelk_again;
    while (!zelk_again && at.size() < 10) {
        auto line = next_line("event ", from);
        ASSERT_TRUE(line.has_value()) << "after " << at.size() << " logins";
        from = line->first + 1;
        if (line->second.rfind("event zelk ", 0) == 0) {
            zelk_again = line->first;
        } else if (line->second.rfind("event login drem1 ", 0) == 0) {
            EXPECT_EQ(field(line->second, "code"), 9u);
            at.push_back(std::chrono::steady_clock::now());
        }
    }
    ASSERT_TRUE(zelk_again.has_value()) << "the channel did not move on to zelk after the refused logins";
    EXPECT_EQ(at.size(), 6u) << "one login per try, then zelk";
    for (size_t i = 1; i < at.size(); ++i)
        EXPECT_GE(at[i] - at[i - 1], 900ms) << "logins " << i << " and " << i + 1 << " closer than the login period";
    fprintf(stderr, "measured: %zu refused logins over %lld ms\n", at.size(),
            (long long)std::chrono::duration_cast<std::chrono::milliseconds>(at.back() - at.front()).count());
    // The refusal is hidden from the application.
    EXPECT_EQ(c->count("event error"), 0u);
}

// Resolution needs a configured non-loopback address (AI_ADDRCONFIG); the hosts file is the only answer,
// and the test rewrites it to move the access point's name.
std::string hosts_with_ap_at(const std::string &ip)
{
    return "127.0.0.1 localhost\n" + ip + " ap.loop.test\n127.0.0.3 127-0-0-3" + domain_manager_edge_domain_suffix() +
           "\n";
}

velmo_test::netns_setup domain_limit_netns()
{
    return {{"ip link add d0 type veth peer name d0p", "ip link set d0p up", "ip link set d0 up",
             "ip addr add 192.0.2.2/24 dev d0", "ip route add default dev lo"},
            {{"/etc/hosts", hosts_with_ap_at("127.0.0.2")}, {"/etc/nsswitch.conf", "hosts: files\n"}}};
}

TEST_F(LoopnetFailover, DomainLimitAccessPointNameResolvingAnewMovesApCommAndTheJoinCompletes)
{
    VELMO_NETNS_USER_TEST(domain_limit_netns());
    ASSERT_TRUE(world_.start_net({"--ap", "127.0.0.4", "--drem", "127.0.0.3:9000", "--app-id", "app1"}));
    ASSERT_TRUE(world_.net_command("silence ap on"));
    auto owned = std::make_unique<child_process>();
    ASSERT_TRUE(owned->start({VELMO_CLIENT_PATH, "--log-stdout", "--log-level", "7", "--domain-limit",
                              "--unwatched-network"},
                             "dl"));
    world_.clients.push_back(std::move(owned));
    child_process *c = world_.clients.back().get();
    ASSERT_TRUE(loopnet_world::call(*c, "init app1"));
    ASSERT_TRUE(loopnet_world::call(*c, R"(params {"rtc.local_ap_list":{"domainList":["ap.loop.test"],"mode":1}})"));
    size_t m = c->mark();
    ASSERT_TRUE(join(*c));
    ASSERT_TRUE(world_.net.wait_for("rx ap uri=42", kLineLimit).has_value()) << "no request reached the first address";

    // The name now points at the second access point; a network change has the service resolve it again.
    {
        std::ofstream hosts("/etc/hosts", std::ios::trunc);
        hosts << hosts_with_ap_at("127.0.0.4");
    }
    ASSERT_TRUE(loopnet_world::call(*c, "net change"));
    EXPECT_TRUE(c->wait_for("[ap_comm] follows the server to 127.***.4:8004", kLineLimit, m).has_value());
    ASSERT_TRUE(c->wait_for("event join_success conn=1 ", kLineLimit, m).has_value());
    EXPECT_GE(field(counter("ap2"), "tx"), 1u);

    // The in-call address request goes through "ap_comm" and is answered by the new address.
    size_t n = world_.net.mark();
    ASSERT_TRUE(loopnet_world::call(*c, "ap-request room"));
    EXPECT_TRUE(world_.net.wait_for("rx ap2 uri=69", kLineLimit, n).has_value());
    EXPECT_TRUE(world_.net.wait_for("event ap-addrs ", kLineLimit, n).has_value());
    EXPECT_EQ(c->count("event error"), 0u);
}

}  // namespace

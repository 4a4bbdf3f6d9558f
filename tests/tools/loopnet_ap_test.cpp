// An SDK client pointed at loopnet's access point with "rtc.local_ap_list" asks it for the messaging
// servers (URI 69), applies the answer (URI 70: the given port becomes 9130 + port mod 10), reads the
// pushed answers 73 and 75, and drops spoilt answers without applying them.
// test-links: loopnet_harness
#include <gtest/gtest.h>

#include "loopnet_world.h"

namespace {

using velmo_test::kLineLimit;
using velmo_test::loopnet_world;

class LoopnetAccessPoint : public ::testing::Test {
protected:
    void TearDown() override
    {
        std::string tails = world_.tails();
        EXPECT_TRUE(world_.stop()) << "a process did not end cleanly";
        if (HasFailure()) fprintf(stderr, "%s", tails.c_str());
    }
    loopnet_world world_;
};

TEST_F(LoopnetAccessPoint, ClientAppliesTheZynAddressAnswer)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(world_.start_net({"--zyn", "127.0.0.5:25"}));
    auto *c = world_.start_client("a");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(loopnet_world::call(*c, "ap-request zynuser"));
    auto req = world_.net.wait_for("event ap-addrs", kLineLimit);
    ASSERT_TRUE(req.has_value());
    EXPECT_NE(req->find("flag=128 sid_len=32 channel=zynuser code=0"), std::string::npos) << *req;
    // The answered port 25 is used as 9130 + 5 (no encryption without a messaging manager).
    EXPECT_TRUE(c->wait_for("Zyn server 127.***.5 : 9135", kLineLimit).has_value());
}

TEST_F(LoopnetAccessPoint, SpoiltAnswersAreDroppedAndTheNextOneApplies)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(world_.start_net({"--zyn", "127.0.0.5:25"}));
    auto *c = world_.start_client("a");
    ASSERT_NE(c, nullptr);
    for (const char *kind : {"short", "badlen", "badtype", "badbody"}) {
        SCOPED_TRACE(kind);
        size_t before = c->count("Zyn server");
        ASSERT_TRUE(world_.net_command(std::string("malform ap ") + kind));
        ASSERT_TRUE(loopnet_world::call(*c, "ap-request spoilt"));
        ASSERT_TRUE(world_.net.wait_for(std::string("malformed=") + kind, kLineLimit).has_value());
        // Answers are handled in order: once the clean one shows, the spoilt one was seen and dropped.
        size_t m = c->mark();
        ASSERT_TRUE(loopnet_world::call(*c, "ap-request clean"));
        ASSERT_TRUE(c->wait_for("Zyn server", kLineLimit, m).has_value());
        EXPECT_EQ(c->count("Zyn server"), before + 1);
    }
    EXPECT_TRUE(c->wait_for("Unmarshalling PGetAPAddrsRes8 err", std::chrono::milliseconds(0)).has_value());
}

TEST_F(LoopnetAccessPoint, PushedRegisterAndGenericAnswersAreRead)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(world_.start_net({}));
    auto *c = world_.start_client("a");
    ASSERT_NE(c, nullptr);
    // loopnet learns the client's access-point port from its request.
    ASSERT_TRUE(loopnet_world::call(*c, "ap-request zynuser"));
    ASSERT_TRUE(c->wait_for("Zyn server", kLineLimit).has_value());
    ASSERT_TRUE(world_.net_command("push ap 73"));
    ASSERT_TRUE(world_.net_command("push ap 75"));
    ASSERT_TRUE(world_.net_command("malform ap badbody 2"));
    ASSERT_TRUE(world_.net_command("push ap 73"));
    ASSERT_TRUE(world_.net_command("push ap 75"));
    // Only the spoilt copies fail to decode.
    EXPECT_TRUE(c->wait_for("Unmarshalling PRegisterUserNameRes err", kLineLimit).has_value());
    EXPECT_TRUE(c->wait_for("Unmarshalling PApGenericResponse err", kLineLimit).has_value());
    EXPECT_EQ(c->count("Unmarshalling PRegisterUserNameRes err"), 1u);
    EXPECT_EQ(c->count("Unmarshalling PApGenericResponse err"), 1u);
}

}  // namespace

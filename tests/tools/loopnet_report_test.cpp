// Quality reports through loopnet: the client asks the access point for report servers (URI 63), sends its
// reports to the first one and stops resending once they are acknowledged; an unacknowledging server gets a
// byte-identical resend after 4 s and is left for the second one after 17.5 s, a lone one is kept; an access
// point that refuses raises on_error. Times come from loopnet's own lines (its steady clock, in ms).
// test-links: loopnet_harness
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "loopnet_world.h"

namespace {

using namespace std::chrono_literals;
using velmo_test::child_process;
using velmo_test::kLineLimit;
using velmo_test::loopnet_world;

constexpr size_t kMaxDatagram = 1472;

std::string word(const std::string &line, const std::string &name)
{
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(" " + name + "=([^ ]*)"))) return "";
    return m[1];
}

uint64_t number(const std::string &line, const std::string &name)
{
    const std::string w = word(line, name);
    return w.empty() ? ~0ull : std::stoull(w);
}

uint64_t steady_ms()
{
    using namespace std::chrono;
    return (uint64_t)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

class LoopnetReport : public ::testing::Test {
protected:
    void TearDown() override
    {
        std::string tails = world_.tails();
        EXPECT_TRUE(world_.stop()) << "a process did not end cleanly";
        if (HasFailure()) fprintf(stderr, "%s", tails.c_str());
        std::remove(capture_.c_str());
    }
    // Two report servers besides the access point (none on its own IP).
    bool start_two_servers()
    {
        return world_.start_net({"--no-report", "--report", "127.0.0.22", "--report", "127.0.0.23", "--app-id", "app1",
                                 "--report-capture", capture_});
    }
    // A client that has taken the access point's report servers.
    child_process *client()
    {
        child_process *c = world_.start_client("a");
        if (c == nullptr) return nullptr;
        if (!c->wait_for("add server type 2", kLineLimit)) return nullptr;
        return c;
    }
    // The next line of report server `name` from `mark` on.
    std::optional<std::string> report_at(const std::string &name, size_t mark,
                                         std::chrono::milliseconds limit = kLineLimit)
    {
        return world_.net.wait_for("event report " + name + " ", limit, mark);
    }

    loopnet_world world_;
    std::string capture_ = "/tmp/loopnet-report-" + std::to_string(getpid()) + ".jsonl";
};

TEST_F(LoopnetReport, OneRequestThenReportsAcknowledgedByTheFirstServer)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(start_two_servers());
    child_process *c = client();
    ASSERT_NE(c, nullptr);
    auto req = world_.net.wait_for("event report-ap ", kLineLimit);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ("32", word(*req, "flag")) << *req;
    EXPECT_EQ("app1", word(*req, "key")) << *req;
    EXPECT_EQ("report_lbs_" + word(*req, "opid"), word(*req, "channel")) << *req;
    EXPECT_EQ("1", word(*req, "details")) << *req;

    const size_t m = world_.net.mark();
    ASSERT_TRUE(loopnet_world::call(*c, "report 3"));
    world_.net.wait_count("event report report1 ", 3, kLineLimit, m);  // the size check below says how many came
    std::vector<std::string> got;
    const std::vector<std::string> all = world_.net.lines();
    for (size_t i = m; i < all.size(); ++i)
        if (all[i].rfind("event report report1 ", 0) == 0) got.push_back(all[i]);
    ASSERT_EQ(3u, got.size());
    for (uint32_t seq = 0; seq < 3; ++seq) {
        const std::string &r = got[seq];
        EXPECT_EQ(seq, number(r, "seq")) << r;
        EXPECT_EQ("4", word(r, "id")) << r;
        EXPECT_EQ("1", word(r, "acked")) << r;
        EXPECT_LE(number(r, "len"), kMaxDatagram);
    }
    EXPECT_EQ(0u, world_.net.count("event report report2 "));
    // The capture file holds the three, in order.
    std::ifstream cap(capture_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(cap, l);) lines.push_back(l);
    ASSERT_EQ(3u, lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(std::string::npos, lines[i].find("\"seq\":" + std::to_string(i) + ",")) << lines[i];
        EXPECT_NE(std::string::npos, lines[i].find("\"server\":\"report1\"")) << lines[i];
        EXPECT_NE(std::string::npos, lines[i].find("\"source\":\"127.")) << lines[i];
    }
}

TEST_F(LoopnetReport, AnUnacknowledgedReportIsResentIdenticallyThenGoesToTheSecondServer)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(start_two_servers());
    ASSERT_TRUE(world_.net_command("report-mode report1 drop"));
    child_process *c = client();
    ASSERT_NE(c, nullptr);
    size_t m = world_.net.mark();
    const size_t cm = c->mark();
    ASSERT_TRUE(loopnet_world::call(*c, "report 1"));
    auto first = report_at("report1", m);
    ASSERT_TRUE(first.has_value());
    m = world_.net.mark();
    auto again = report_at("report1", m, 15000ms);
    ASSERT_TRUE(again.has_value());
    const uint64_t resend_after = number(*again, "at") - number(*first, "at");
    EXPECT_GE(resend_after, 4000u);
    EXPECT_LE(resend_after, 10000u);
    for (const char *f : {"seq", "sent_ts", "vid", "cid", "len", "payload"}) EXPECT_EQ(word(*first, f), word(*again, f));
    // The client gives up on report1 on its first tick at or after 17.5 s without an acknowledgement.
    auto moved = c->wait_for("try next kovra", 30000ms, cm);
    ASSERT_TRUE(moved.has_value());
    // loopnet's "at" and this clock are both the system's monotonic clock.
    const uint64_t moved_after = steady_ms() - number(*first, "at");
    EXPECT_GE(moved_after, 17400u);
    EXPECT_LE(moved_after, 21000u);
    auto second = report_at("report2", 0, 15000ms);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(word(*first, "payload"), word(*second, "payload"));
    EXPECT_EQ("1", word(*second, "acked"));
    EXPECT_EQ(1u, world_.net.count("event report-ap ")) << "no request once a given report server is listed";
}

TEST_F(LoopnetReport, ALoneServerIsKept)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(world_.start_net({"--app-id", "app1"}));  // its one report server on the access point's IP
    ASSERT_TRUE(world_.net_command("report-mode report drop"));
    child_process *c = client();
    ASSERT_NE(c, nullptr);
    size_t m = world_.net.mark();
    ASSERT_TRUE(loopnet_world::call(*c, "report 1"));
    auto first = report_at("report", m);
    ASSERT_TRUE(first.has_value());
    // Resends keep coming to the same server well past 17.5 s: the one after it is the barrier.
    std::optional<std::string> late;
    for (int i = 0; i < 6; ++i) {
        m = world_.net.mark();
        late = report_at("report", m, 15000ms);
        ASSERT_TRUE(late.has_value());
        if (number(*late, "at") - number(*first, "at") >= 19000) break;
    }
    EXPECT_GE(number(*late, "at") - number(*first, "at"), 19000u);
    EXPECT_EQ(0u, c->count("try next kovra"));
}

TEST_F(LoopnetReport, ARefusingAccessPointRaisesGetReportAPAddrError)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(start_two_servers());
    ASSERT_TRUE(world_.net_command("report-code 5"));
    child_process *c = world_.start_client("a");
    ASSERT_NE(c, nullptr);
    auto e = c->wait_for("event error ", kLineLimit);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ("0", word(*e, "conn")) << *e;
    EXPECT_EQ("101", word(*e, "code")) << *e;
    EXPECT_EQ("GetReportAPAddrError", word(*e, "msg")) << *e;
}

}  // namespace

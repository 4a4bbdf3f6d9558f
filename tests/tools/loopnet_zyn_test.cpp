// Messaging end to end: two client processes log in to loopnet's TLS messaging servers (OpenSSL, with a
// certificate from a test CA made here that only this test build trusts) and exchange messages; then the
// refusals, kick-offs, lost results, duplicates, a server that closes, and certificates the client must not
// accept. Compressed payloads are checked with Python's zlib.
// test-labels: tsan zyn_e2e
// test-links: loopnet_harness
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "loopnet_world.h"
#include "test_support.h"
#include "zyn/zyn_manager.h"

namespace {

using namespace std::chrono_literals;
using velmo_test::child_process;
using velmo_test::kLineLimit;
using velmo_test::loopnet_world;

const std::string kToken = "tok-zyn-0123456789abcdef-secret";

// A test CA, a rogue CA, and server certificates: for the build's messaging name from the test CA, the same
// name from the rogue CA, and another name from the test CA.
struct zyn_pki {
    std::string dir;
    bool ok = false;
    std::string path(const char *f) const { return dir + "/" + f; }
    zyn_pki()
    {
        char tmpl[] = "/tmp/velmo_zyn_pki.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir = tmpl;
        const std::string name = zyn_tls_server_name();
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string script =
            "set -e; cd '" + dir + "';" +
            "printf 'subjectAltName=DNS:" + name + "\\nbasicConstraints=CA:FALSE\\n' > srv.ext;" +
            "printf 'subjectAltName=DNS:other.velmo.invalid\\nbasicConstraints=CA:FALSE\\n' > other.ext;" +
            "openssl req -x509" + ec + " -keyout ca.key -out ca.crt -subj '/CN=Velmo Zyn Test CA' -days 2;" +
            "openssl req -x509" + ec + " -keyout rogue_ca.key -out rogue_ca.crt -subj '/CN=Rogue CA' -days 2;" +
            "openssl req" + ec + " -keyout srv.key -out srv.csr -subj '/CN=" + name + "';" +
            "openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt -days 2 "
            "-extfile srv.ext;" +
            "openssl x509 -req -in srv.csr -CA rogue_ca.crt -CAkey rogue_ca.key -CAcreateserial -out rogue.crt "
            "-days 2 -extfile srv.ext;" +
            "openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out other.crt -days 2 "
            "-extfile other.ext";
        ok = std::system(("bash -c \"" + script + "\" >/dev/null 2>&1").c_str()) == 0;
    }
    ~zyn_pki()
    {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

std::string field(const std::string &line, const std::string &name)
{
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(name + "=([^ ]*)"))) return "";
    return m[1];
}

class LoopnetZyn : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new zyn_pki; }
    static void TearDownTestSuite()
    {
        delete pki_;
        pki_ = nullptr;
    }
    void TearDown() override
    {
        std::string tails = world_.tails();
        EXPECT_TRUE(world_.stop()) << "a process did not end cleanly";
        if (HasFailure()) fprintf(stderr, "%s", tails.c_str());
    }
    // loopnet with the access point listing the messaging server 127.0.0.4 (port 1: the client connects to
    // 9136 + 1), and a second one on 127.0.0.5 when asked.
    bool start_net(const char *cert = "srv.crt", bool two = false, std::vector<std::string> extra = {})
    {
        if (!pki_->ok) return false;
        std::vector<std::string> args = {"--zyn",        "127.0.0.4:1",       "--zyn-server",
                                         "127.0.0.4:9137", "--zyn-cert",      pki_->path(cert),
                                         "--zyn-key",    pki_->path("srv.key")};
        if (two) {
            args.insert(args.end(), {"--zyn2", "127.0.0.5:1", "--zyn-server", "127.0.0.5:9137"});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return world_.start_net(args);
    }
    // A client that trusts the test CA and has asked to log in as `uid`.
    child_process *login(const std::string &uid, const char *ca = "ca.crt")
    {
        child_process *c = world_.start_client(uid);
        if (c == nullptr || !loopnet_world::call(*c, std::string("tls-ca ") + pki_->path(ca))) return nullptr;
        if (!loopnet_world::call(*c, "zyn-login " + uid + " " + kToken)) return nullptr;
        return c;
    }
    static bool logged_in(child_process &c, const std::string &uid, size_t from = 0)
    {
        return c.wait_for("zyn-event peer=" + uid + " type=0 code=0", kLineLimit, from).has_value();
    }

    static inline zyn_pki *pki_ = nullptr;
    loopnet_world world_;
};

bool python_inflates(const std::string &hex, size_t n)
{
    const std::string cmd = "python3 -c \"import sys,zlib; d=zlib.decompress(bytes.fromhex('" + hex +
                            "')); sys.exit(0 if d == b'a'*" + std::to_string(n) + " else 1)\"";
    return std::system(cmd.c_str()) == 0;
}

TEST_F(LoopnetZyn, LoginSendReceiveResultsCompressionAndLogout)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(start_net());
    child_process *a = login("alice");
    child_process *b = login("bob");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(logged_in(*a, "alice"));
    ASSERT_TRUE(logged_in(*b, "bob"));
    auto l = world_.net.wait_for("event zyn-login zyn1 user=alice", kLineLimit);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ("zyn-ticket", field(*l, "ticket")) << "the access point's ticket";
    EXPECT_EQ("0", field(*l, "code"));

    ASSERT_TRUE(loopnet_world::call(*a, "zyn-send bob 7 hello bob"));
    EXPECT_TRUE(b->wait_for("zyn-data peer=alice len=9 text=hello bob", kLineLimit));
    EXPECT_TRUE(a->wait_for("zyn-result peer=bob msg_id=7 state=1", kLineLimit)) << "RECEIVED";

    // 129 repetitive bytes travel compressed; Python's zlib gives them back. loopnet's line of the first message
    // may still be on its way to the test when bob has it: read it before the mark, or it is the one found next.
    ASSERT_TRUE(world_.net.wait_for("event zyn-msg from=alice to=bob", kLineLimit).has_value());
    size_t m = world_.net.mark();
    ASSERT_TRUE(loopnet_world::call(*a, "zyn-send bob 8 @129"));
    auto msg = world_.net.wait_for("event zyn-msg from=alice", kLineLimit, m);
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(std::to_string(0x1003), field(*msg, "options"));
    EXPECT_EQ("0", field(*msg, "details"));
    EXPECT_TRUE(python_inflates(field(*msg, "payload"), 129));
    EXPECT_TRUE(b->wait_for("zyn-data peer=alice len=129", kLineLimit));
    m = world_.net.mark();
    ASSERT_TRUE(loopnet_world::call(*a, "zyn-send bob 9 @128"));
    msg = world_.net.wait_for("event zyn-msg from=alice", kLineLimit, m);
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ("3", field(*msg, "options")) << "128 bytes are sent as they are";
    EXPECT_EQ("1", field(*msg, "details"));

    // Nobody called carol is logged in.
    ASSERT_TRUE(loopnet_world::call(*a, "zyn-send carol 10 hi"));
    EXPECT_TRUE(a->wait_for("zyn-result peer=carol msg_id=10 state=2", kLineLimit)) << "UNREACHABLE";

    // The server plays a peer: a compressed message (0x2000 counts too), a CHANNEL one (delivered, not
    // acknowledged) and one whose source is its destination (dropped).
    m = world_.net.mark();
    size_t mb = b->mark();
    ASSERT_TRUE(world_.net_command("zyn-inject bob 8192 srv packed text"));
    EXPECT_TRUE(b->wait_for("zyn-data peer=srv len=11 text=packed text", kLineLimit, mb));
    EXPECT_TRUE(world_.net.wait_for("event zyn-ack user=bob", kLineLimit, m));
    ASSERT_TRUE(world_.net_command("zyn-inject bob " + std::to_string(1ull << 56) + " srv channel"));
    ASSERT_TRUE(world_.net_command("zyn-inject bob 3 bob myself"));
    ASSERT_TRUE(world_.net_command("zyn-inject bob 3 srv marker"));
    EXPECT_TRUE(b->wait_for("zyn-data peer=srv len=6 text=marker", kLineLimit, mb));
    // Acks leave in order on one stream: once the marker's (the fourth injected dialogue) is in, the others
    // would be too.
    EXPECT_TRUE(world_.net.wait_for("event zyn-ack user=bob dialogue=" + std::to_string(0x5004), kLineLimit, m));
    EXPECT_EQ(1u, b->count("text=channel", mb));
    EXPECT_EQ(0u, b->count("text=myself", mb));
    // Counted by the injected dialogues: bob's ack of alice's last message may still arrive after the mark.
    auto acks_of = [&](int n) {
        return world_.net.count("event zyn-ack user=bob dialogue=" + std::to_string(0x5000 + n) + " ", m);
    };
    EXPECT_EQ(1u, acks_of(1)) << "the compressed message";
    EXPECT_EQ(0u, acks_of(2)) << "not the CHANNEL message";
    EXPECT_EQ(0u, acks_of(3)) << "not the one sent to itself";
    EXPECT_EQ(1u, acks_of(4)) << "the marker";

    // Too many in one second.
    // Too many in one second: 130 sends back to back. Whatever second boundary falls inside a burst shorter
    // than a second, one side of it holds more than 60.
    constexpr int kBurst = 130;
    const size_t ma = a->mark();
    const auto burst_start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurst; ++i) a->send("zyn-send bob " + std::to_string(100 + i) + " x");
    ASSERT_TRUE(a->wait_for("ret zyn-send ", kLineLimit, ma).has_value());
    for (int i = 0; i < 200 && a->count("ret zyn-send ", ma) < (size_t)kBurst; ++i)
        std::this_thread::sleep_for(50ms);
    const auto burst = std::chrono::steady_clock::now() - burst_start;
    int over = 0, last_sent = -1;
    {
        std::vector<std::string> rets;
        const auto all = a->lines();
        for (size_t i = ma; i < all.size(); ++i)
            if (all[i].rfind("ret zyn-send ", 0) == 0) rets.push_back(all[i]);
        ASSERT_EQ((size_t)kBurst, rets.size());
        for (int i = 0; i < kBurst; ++i) {
            if (rets[i] == "ret zyn-send -1004") ++over;
            if (rets[i] == "ret zyn-send 0") last_sent = 100 + i;
        }
    }
    if (burst < 1s) {
        EXPECT_GE(over, 1) << "more than 60 in one second are refused";
    }
    ASSERT_GE(last_sent, 0);
    // Quiet before the logout: a socket closed with unread bytes ends with a reset, which can take the
    // logout request with it at the server.
    ASSERT_TRUE(a->wait_for("zyn-result peer=bob msg_id=" + std::to_string(last_sent) + " ", kLineLimit));

    m = world_.net.mark();
    ASSERT_TRUE(loopnet_world::call(*a, "zyn-logout"));
    EXPECT_TRUE(world_.net.wait_for("event zyn-logout user=alice", kLineLimit, m));

    // No token or ticket in any log line (the clients log at debug level to standard output).
    for (auto *c : {a, b})
        for (const auto &line : c->lines()) {
            if (line.rfind("log ", 0) != 0) continue;
            EXPECT_EQ(line.find(kToken), std::string::npos) << line;
            EXPECT_EQ(line.find("zyn-ticket"), std::string::npos) << line;
        }
}

TEST_F(LoopnetZyn, LoginAndAccessPointRefusalsMapTheirCodes)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(start_net());
    ASSERT_TRUE(world_.net_command("zyn-login carol 1"));
    ASSERT_TRUE(world_.net_command("zyn-login dave 19"));
    child_process *c = login("carol");
    child_process *d = login("dave");
    ASSERT_NE(c, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(c->wait_for("zyn-event peer=carol type=0 code=2", kLineLimit)) << "REJECTED";
    EXPECT_TRUE(d->wait_for("zyn-event peer=dave type=0 code=7", kLineLimit)) << "NOT_AUTHORIZED";
    ASSERT_TRUE(world_.net_command("zyn-code 7"));
    child_process *e = login("erin");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->wait_for("zyn-event peer=erin type=0 code=3", kLineLimit)) << "access point 7: INVALID_ZYN_UID";
}

TEST_F(LoopnetZyn, KickOffFinalAndInterrupting)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(start_net());
    child_process *a = login("alice");
    child_process *b = login("bob");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(logged_in(*a, "alice"));
    ASSERT_TRUE(logged_in(*b, "bob"));
    size_t m = world_.net.mark();
    const size_t ma = a->mark();
    ASSERT_TRUE(world_.net_command("zyn-kick alice 5"));
    EXPECT_TRUE(a->wait_for("zyn-event peer=alice type=1 code=9", kLineLimit, ma)) << "INTERRUPT";
    EXPECT_TRUE(world_.net.wait_for("event zyn-login zyn1 user=alice", kLineLimit, m)) << "logs in again";
    EXPECT_TRUE(logged_in(*a, "alice", ma));
    // Bob's own events from here on: on a slow machine (a sanitizer, an emulator) loopnet's handshake with the
    // returning alice may hold bob's keep-alive answer long enough for him to reconnect; kick him once he is back.
    const size_t bob_drops = world_.net.count("event zyn-close zyn1 user=bob");
    ASSERT_TRUE(world_.net.wait_count("event zyn-login zyn1 user=bob", bob_drops + 1, kLineLimit));
    const size_t kicked = b->mark();
    ASSERT_TRUE(world_.net_command("zyn-kick bob 10019"));
    EXPECT_TRUE(b->wait_for("zyn-event peer=bob type=1 code=8", kLineLimit, kicked)) << "KICKED_OUT";
    size_t mb = b->mark();
    b->send("zyn-send alice 1 x");
    auto r = b->wait_for("ret zyn-send ", kLineLimit, mb);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ("ret zyn-send -1001", *r) << "the manager is gone";
    EXPECT_EQ(0u, b->count("zyn-event peer=bob type=2", kicked)) << "no EXIT event";
}

TEST_F(LoopnetZyn, DuplicateDeliveryIsSuppressedAndAWithheldResultIsResentThenTimesOut)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(start_net());
    child_process *a = login("alice");
    child_process *b = login("bob");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(logged_in(*a, "alice"));
    ASSERT_TRUE(logged_in(*b, "bob"));
    ASSERT_TRUE(world_.net_command("zyn-dup 2"));
    size_t mb = b->mark();
    ASSERT_TRUE(loopnet_world::call(*a, "zyn-send bob 1 twice"));
    EXPECT_TRUE(a->wait_for("zyn-result peer=bob msg_id=1 state=1", kLineLimit));
    ASSERT_TRUE(loopnet_world::call(*a, "zyn-send bob 2 marker"));
    EXPECT_TRUE(b->wait_for("text=marker", kLineLimit, mb));
    EXPECT_EQ(1u, b->count("text=twice", mb)) << "the second copy is a duplicate";

    ASSERT_TRUE(world_.net_command("zyn-dup 1"));
    ASSERT_TRUE(world_.net_command("zyn-result withhold"));
    size_t m = world_.net.mark();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(loopnet_world::call(*a, "zyn-send bob 3 lost"));
    auto timeout = a->wait_for("zyn-result peer=bob msg_id=3 state=3", 20s);
    ASSERT_TRUE(timeout.has_value()) << "TIMEOUT";
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 9500ms);
    EXPECT_EQ(2u, world_.net.count("event zyn-msg from=alice to=bob seq=3", m)) << "sent, then resent once";
    EXPECT_EQ(1u, b->count("text=lost", mb)) << "the resend is a duplicate at the receiver";
}

TEST_F(LoopnetZyn, ServerCloseMovesToTheSecondServerAndSilenceExpiresTheKeepalive)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(start_net("srv.crt", true));
    child_process *a = login("alice");
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(logged_in(*a, "alice"));
    auto first = world_.net.wait_for("event zyn-login zyn", kLineLimit);
    ASSERT_TRUE(first.has_value());
    EXPECT_NE(first->find("zyn1"), std::string::npos) << *first;
    size_t m = world_.net.mark();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(world_.net_command("zyn-close alice"));
    auto second = world_.net.wait_for("event zyn-login zyn2 user=alice", kLineLimit, m);
    ASSERT_TRUE(second.has_value()) << "the second server";
    EXPECT_EQ("zyn-ticket-2", field(*second, "ticket"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

    // No pong and nothing else for 12.5 s: EXIT, then a new address request and login.
    ASSERT_TRUE(world_.net_command("zyn-ping off"));
    size_t ma = a->mark();
    m = world_.net.mark();
    EXPECT_TRUE(a->wait_for("zyn-event peer=alice type=2 code=0", 25s)) << "EXIT";
    EXPECT_TRUE(world_.net.wait_for("event zyn-login", kLineLimit, m)) << "logs in again";
    EXPECT_TRUE(logged_in(*a, "alice", ma));
}

// Malformed frames, a 40 KB payload among them, are dropped: the session stays up (no new login, no event) and
// a message behind them arrives.
TEST_F(LoopnetZyn, MalformedFramesAreDropped)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(start_net());
    child_process *a = login("alice");
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(logged_in(*a, "alice"));
    size_t ma = a->mark();
    for (const char *kind : {"badtype", "uri0", "uri102", "truncated", "overrun"})
        ASSERT_TRUE(world_.net_command(std::string("zyn-malform alice ") + kind));
    ASSERT_TRUE(world_.net_command("zyn-inject alice 3 srv after"));
    EXPECT_TRUE(a->wait_for("zyn-data peer=srv len=5 text=after", kLineLimit, ma));
    EXPECT_EQ(1u, world_.net.count("event zyn-login")) << "still the first session";
    EXPECT_EQ(0u, a->count("zyn-event", ma));

    ASSERT_TRUE(world_.net_command("zyn-malform alice big"));
    ASSERT_TRUE(world_.net_command("zyn-inject alice 3 srv again"));
    EXPECT_TRUE(a->wait_for("zyn-data peer=srv len=5 text=again", kLineLimit, ma));
    EXPECT_EQ(0u, a->count("zyn-data peer=x", ma)) << "the 40 KB payload never reaches the application";
    EXPECT_EQ(1u, world_.net.count("event zyn-login")) << "still the first session";
}

TEST_F(LoopnetZyn, CertificatesFromAnotherCaOrForAnotherNameGetNoLogin)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    for (const char *cert : {"rogue.crt", "other.crt"}) {
        SCOPED_TRACE(cert);
        ASSERT_TRUE(start_net(cert));
        child_process *a = login("alice");
        ASSERT_NE(a, nullptr);
        EXPECT_TRUE(world_.net.wait_for("event zyn-close zyn1", kLineLimit)) << "the handshake fails";
        EXPECT_EQ(0u, world_.net.count("event zyn-login")) << "no login reaches the server";
        EXPECT_EQ(0u, a->count("zyn-event peer=alice type=0 code=0"));
        EXPECT_TRUE(world_.stop());
    }
}

}  // namespace

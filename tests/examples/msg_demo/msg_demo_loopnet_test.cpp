// The messaging demos end to end through loopnet's TLS messaging server (OpenSSL, with a certificate from a
// test CA made here that the demos of this test build trust through VELMO_DEMO_TLS_CA): msg_file_demo sends
// files to a peer instance, msg_demo delivers typed lines in order and runs its load test without a gap.
// test-labels: zyn_e2e slow
// test-links: loopnet_harness demo_programs
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../demo_run.h"
#include "loopnet_world.h"
#include "zyn/zyn_manager.h"

namespace {

using namespace std::chrono_literals;
using velmo_test::child_process;
using velmo_test::demo_dir;
using velmo_test::kLineLimit;
using velmo_test::loopnet_world;

// A test CA and a server certificate for the build's messaging server name.
struct zyn_pki {
    std::string dir;
    bool ok = false;
    std::string path(const char *f) const { return dir + "/" + f; }
    zyn_pki()
    {
        char tmpl[] = "/tmp/velmo_demo_pki.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir = tmpl;
        const std::string name = zyn_tls_server_name();
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string script =
            "set -e; cd '" + dir + "';" + "printf 'subjectAltName=DNS:" + name +
            "\\nbasicConstraints=CA:FALSE\\n' > srv.ext;" + "openssl req -x509" + ec +
            " -keyout ca.key -out ca.crt -subj '/CN=Velmo Demo Test CA' -days 2;" + "openssl req" + ec +
            " -keyout srv.key -out srv.csr -subj '/CN=" + name + "';" +
            "openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt -days 2 "
            "-extfile srv.ext";
        ok = std::system(("bash -c \"" + script + "\" >/dev/null 2>&1").c_str()) == 0;
    }
    ~zyn_pki()
    {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

class MsgDemoLoopnet : public ::testing::Test {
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
        for (auto &d : demos_) {
            tails += d->tail(80);
            velmo_test::interrupt_demo(*d, 5000ms);
        }
        demos_.clear();
        EXPECT_TRUE(world_.stop());
        if (HasFailure()) fprintf(stderr, "%s", tails.c_str());
    }
    bool start_net()
    {
        if (!pki_->ok) return false;
        return world_.start_net({"--zyn", "127.0.0.4:1", "--zyn-server", "127.0.0.4:9137", "--zyn-cert",
                                 pki_->path("srv.crt"), "--zyn-key", pki_->path("srv.key")});
    }
    child_process *demo(const std::string &name, const char *prog, std::vector<std::string> args)
    {
        std::vector<std::string> argv = {prog, "-i", "app1", "--local-ap", velmo_test::kDemoLocalAp,
                                         "-L", dir_.file("log-" + name)};
        argv.insert(argv.end(), args.begin(), args.end());
        auto c = velmo_test::start_demo(dir_.path, name, {"VELMO_DEMO_TLS_CA=" + pki_->path("ca.crt")}, argv);
        if (!c) return nullptr;
        demos_.push_back(std::move(c));
        return demos_.back().get();
    }
    static bool logged_in(child_process &c, const std::string &uid)
    {
        return c.wait_for("user_id[" + uid + "] event id[0], event code[0]", kLineLimit).has_value();
    }
    // The plain client "carol", logged in to messaging; nullptr when that failed.
    child_process *logged_in_carol()
    {
        child_process *c = world_.start_client("carol");
        if (c == nullptr || !loopnet_world::call(*c, "tls-ca " + pki_->path("ca.crt")) ||
            !loopnet_world::call(*c, "zyn-login carol") ||
            !c->wait_for("zyn-event peer=carol type=0 code=0", kLineLimit))
            return nullptr;
        return c;
    }
    // Ends a demo (SIGINT) and forgets it; its exit code.
    int stop_demo(child_process *c)
    {
        return forget_demo(c, [](child_process &d) { return velmo_test::interrupt_demo(d); });
    }
    // Waits for a demo to end by itself and forgets it; its exit code.
    int wait_demo_end(child_process *c, std::chrono::milliseconds limit)
    {
        return forget_demo(c, [&](child_process &d) { return velmo_test::wait_demo(d, limit); });
    }
    template <typename End>
    int forget_demo(child_process *c, End end)
    {
        int code = -1;
        for (auto it = demos_.begin(); it != demos_.end(); ++it) {
            if (it->get() != c) continue;
            code = end(*c);
            extra_tails_ += c->tail(40);
            demos_.erase(it);
            break;
        }
        return code;
    }

    static inline zyn_pki *pki_ = nullptr;
    loopnet_world world_;
    demo_dir dir_{"msg"};
    std::vector<std::unique_ptr<child_process>> demos_;
    std::string extra_tails_;
};

TEST_F(MsgDemoLoopnet, FileArrivesWholeForSizesOnAndOffTheMessageSize)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(start_net());
    // 3 x S ends exactly on a message; the others do not. S = 4096 and K = 800 send 24 messages a second.
    for (size_t size : {3u * 4096u, 3u * 4096u + 1000u, 100u}) {
        SCOPED_TRACE(size);
        const std::string sent = "f" + std::to_string(size) + ".bin";
        const std::string recv = "r" + std::to_string(size) + ".bin";
        ASSERT_TRUE(velmo_test::random_file(dir_.file(sent), size));
        child_process *bob = demo("bob", MSG_FILE_DEMO_PATH, {"-u", "bob", "-p", "alice", "-F", recv, "-S", "4096"});
        ASSERT_NE(nullptr, bob);
        ASSERT_TRUE(logged_in(*bob, "bob"));
        child_process *alice =
            demo("alice", MSG_FILE_DEMO_PATH,
                 {"-u", "alice", "-p", "bob", "-s", "-f", sent, "-F", "alice_recv.bin", "-S", "4096"});
        ASSERT_NE(nullptr, alice);
        EXPECT_TRUE(alice->wait_for("Have sent file successfully, exit", 30s));
        EXPECT_TRUE(bob->wait_for("Received file successfully, reset to initial state", kLineLimit));
        EXPECT_EQ(0, velmo_test::wait_demo(*alice, 15000ms)) << "the sender ends by itself";
        for (auto it = demos_.begin(); it != demos_.end(); ++it)
            if (it->get() == alice) {
                demos_.erase(it);
                break;
            }
        EXPECT_EQ(0u, bob->count("not expected msg"));
        EXPECT_EQ(1u, bob->count("Received file successfully"));
        EXPECT_EQ(0u, bob->count("msg_len=0 ")) << "no empty message after the last one";
        EXPECT_EQ(0, stop_demo(bob));
        EXPECT_EQ(dir_.read(sent), dir_.read(recv)) << "cmp-equal, nothing duplicated";
    }
}

// A sender stopped half-way and a new one started: the new transfer begins at id 1 again, and the receive file
// holds the new file only, not the old one's start with the new one's rest.
TEST_F(MsgDemoLoopnet, ASenderStartedAnewReplacesAHalfReceivedFile)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(start_net());
    ASSERT_TRUE(velmo_test::random_file(dir_.file("old.bin"), 60 * 1024));
    ASSERT_TRUE(velmo_test::random_file(dir_.file("new.bin"), 3000));
    child_process *bob = demo("bob", MSG_FILE_DEMO_PATH, {"-u", "bob", "-p", "alice", "-F", "r.bin", "-S", "1024"});
    ASSERT_NE(nullptr, bob);
    ASSERT_TRUE(logged_in(*bob, "bob"));
    // S = 1024 and K = 80: 9 messages a second, so the old file is far from done when its sender stops.
    child_process *old_tx = demo("alice-old", MSG_FILE_DEMO_PATH,
                                 {"-u", "alice", "-p", "bob", "-s", "-f", "old.bin", "-F", "a1.bin", "-S", "1024",
                                  "-K", "80"});
    ASSERT_NE(nullptr, old_tx);
    ASSERT_TRUE(bob->wait_for("msg_id=5, msg_len=1024", kLineLimit));
    EXPECT_EQ(0, stop_demo(old_tx));
    const size_t m = bob->mark();
    child_process *new_tx = demo("alice-new", MSG_FILE_DEMO_PATH,
                                 {"-u", "alice", "-p", "bob", "-s", "-f", "new.bin", "-F", "a2.bin", "-S", "1024",
                                  "-K", "80"});
    ASSERT_NE(nullptr, new_tx);
    EXPECT_TRUE(new_tx->wait_for("Have sent file successfully, exit", 30s));
    EXPECT_TRUE(bob->wait_for("Received file successfully", kLineLimit, m));
    EXPECT_EQ(0, stop_demo(new_tx));
    EXPECT_EQ(0, stop_demo(bob));
    const std::string got = dir_.read("r.bin");
    EXPECT_EQ(3000u, got.size());
    EXPECT_TRUE(dir_.read("new.bin") == got) << "the new file only";
}

// A gap at the receiver reaches the peer as the reset request (8 bytes, msg_id 0xFFFFFFFF), from both
// programs. The peer here is a plain client, which can send a record with an id far ahead: 'a' bytes read as
// a record give msg_id 0x61616161 and payload_len 0x6161, complete at 6 + 0x6161 bytes.
TEST_F(MsgDemoLoopnet, AGapSendsTheResetRequestToThePeer)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(start_net());
    child_process *carol = logged_in_carol();
    ASSERT_NE(nullptr, carol);
    struct receiver_case {
        const char *uid;
        const char *prog;
        std::vector<std::string> args;
        const char *file_info;  // msg_file_demo takes data only within a transfer that a file info began
    };
    const receiver_case cases[] = {
        // File info: id 0, payload_len 5, size 100, path "x" and its NUL as the first filler byte.
        {"bob", MSG_FILE_DEMO_PATH, {"-u", "bob", "-p", "carol", "-F", "r.bin"}, "x:00000000050064000000780000"},
        {"dave", MSG_DEMO_PATH, {"-u", "dave", "-p", "carol", "-T", "1"}, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uid);
        child_process *rx = demo(c.uid, c.prog, c.args);
        ASSERT_NE(nullptr, rx);
        ASSERT_TRUE(logged_in(*rx, c.uid));
        if (c.file_info != nullptr) {
            ASSERT_TRUE(loopnet_world::call(*carol, std::string("zyn-send ") + c.uid + " 0 " + c.file_info));
            ASSERT_TRUE(rx->wait_for("file_path=x file_size=0 (KB)", kLineLimit));
        }
        const size_t m = carol->mark();
        ASSERT_TRUE(loopnet_world::call(*carol, std::string("zyn-send ") + c.uid + " 7 @24935"));
        EXPECT_TRUE(rx->wait_for("not expected msg, msg_id=1633771873 expect_msg_id=1", kLineLimit));
        EXPECT_TRUE(carol->wait_for(std::string("zyn-data peer=") + c.uid + " len=8", kLineLimit, m))
            << "the reset request";
        EXPECT_EQ(0, stop_demo(rx));
    }
}

// A receiver that cannot create its part file (a directory holds the name: that stops root too) says so with the
// file and the reason and ends with a failure, instead of dropping the transfer's data while the kit acknowledges
// it to the sender; nothing was written in its place.
TEST_F(MsgDemoLoopnet, AReceiverThatCannotCreateItsFileFailsAtOnce)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(start_net());
    child_process *carol = logged_in_carol();
    ASSERT_NE(nullptr, carol);
    ASSERT_EQ(0, mkdir(dir_.file("r.bin.part").c_str(), 0755));
    child_process *bob = demo("bob", MSG_FILE_DEMO_PATH, {"-u", "bob", "-p", "carol", "-F", "r.bin"});
    ASSERT_NE(nullptr, bob);
    ASSERT_TRUE(logged_in(*bob, "bob"));
    // File info: id 0, payload_len 5, size 100, path "x" and its NUL as the first filler byte.
    ASSERT_TRUE(loopnet_world::call(*carol, "zyn-send bob 0 x:00000000050064000000780000"));
    EXPECT_TRUE(bob->wait_for("open receive file r.bin.part failed: Is a directory", kLineLimit));
    EXPECT_EQ(255, wait_demo_end(bob, 15000ms)) << "ends by itself with -1";
    struct stat st {};
    ASSERT_EQ(0, lstat(dir_.file("r.bin.part").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << "what held the name is left as it was";
    EXPECT_TRUE(std::filesystem::is_empty(dir_.file("r.bin.part")));
    EXPECT_EQ("", dir_.read("r.bin"));
}

// A third user mid-transfer sends the receiver a record with id 1 (which would start its file over) and the
// sender a reset request (which would rewind it): both are dropped as not from the peer, and the file arrives
// whole without a restart.
TEST_F(MsgDemoLoopnet, OnlyThePeerIsHeard)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(start_net());
    child_process *carol = logged_in_carol();
    ASSERT_NE(nullptr, carol);
    ASSERT_TRUE(velmo_test::random_file(dir_.file("f.bin"), 80 * 1024));
    child_process *bob = demo("bob", MSG_FILE_DEMO_PATH, {"-u", "bob", "-p", "alice", "-F", "r.bin", "-S", "1024"});
    ASSERT_NE(nullptr, bob);
    ASSERT_TRUE(logged_in(*bob, "bob"));
    // S = 1024 and K = 80: 9 messages a second, about nine seconds for the file, so the stranger's messages
    // arrive while it runs even on a loaded machine.
    child_process *alice = demo("alice", MSG_FILE_DEMO_PATH,
                                {"-u", "alice", "-p", "bob", "-s", "-f", "f.bin", "-F", "a.bin", "-S", "1024", "-K",
                                 "80"});
    ASSERT_NE(nullptr, alice);
    ASSERT_TRUE(bob->wait_for("msg_id=5, msg_len=1024", kLineLimit));
    ASSERT_TRUE(loopnet_world::call(*carol, "zyn-send alice 4294967295 x:ffffffff00000000"));
    EXPECT_TRUE(alice->wait_for("[peer-carol] message from a user other than the peer bob dropped", kLineLimit));
    ASSERT_TRUE(loopnet_world::call(*carol, "zyn-send bob 1 x:0100000000000000"));
    EXPECT_TRUE(bob->wait_for("[peer-carol] message from a user other than the peer alice dropped", kLineLimit));
    EXPECT_TRUE(alice->wait_for("Have sent file successfully, exit", 60s));
    EXPECT_TRUE(bob->wait_for("Received file successfully", kLineLimit));
    EXPECT_EQ(0u, alice->count("send_file_reset")) << "the stranger's reset request was not taken";
    EXPECT_EQ(0u, bob->count("not expected msg"));
    EXPECT_EQ(1u, bob->count("Received file successfully"));
    EXPECT_EQ(0, stop_demo(bob));
    EXPECT_TRUE(dir_.read("f.bin") == dir_.read("r.bin")) << "the file whole, not started over";
}

TEST_F(MsgDemoLoopnet, TextModeDeliversLinesInOrder)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(start_net());
    child_process *bob = demo("bob", MSG_DEMO_PATH, {"-u", "bob", "-p", "alice", "-T", "3"});
    ASSERT_NE(nullptr, bob);
    ASSERT_TRUE(logged_in(*bob, "bob"));
    child_process *alice = demo("alice", MSG_DEMO_PATH, {"-u", "alice", "-p", "bob", "-T", "0"});
    ASSERT_NE(nullptr, alice);
    ASSERT_TRUE(logged_in(*alice, "alice"));
    const std::vector<std::string> lines = {"first line", "the second", "", "third: 3"};
    for (const auto &l : lines) ASSERT_TRUE(alice->send(l));
    ASSERT_TRUE(alice->wait_for("send text success, msg_id=4 len=9 msg=third: 3", kLineLimit));
    ASSERT_TRUE(bob->wait_for("msg=third: 3", kLineLimit));
    std::vector<std::string> got;
    for (const auto &line : bob->lines()) {
        const auto p = line.find("[peer-alice] received msg_len=");
        if (p != std::string::npos) got.push_back(line.substr(line.find(", msg=", p) + 6));
    }
    EXPECT_EQ(lines, got);
    EXPECT_EQ(0, stop_demo(alice));
    EXPECT_EQ(0, stop_demo(bob));
}

// Ctrl-C while the prompt waits for a line ends the program: its input stays open (a terminal), so only the
// interrupted read can bring the main loop back to the exit flag.
TEST_F(MsgDemoLoopnet, InterruptEndsTextModeWhileItWaitsForALine)
{
    if (velmo_test::under_emulation())
        GTEST_SKIP() << "under user-mode emulation SIGINT does not interrupt the demo's blocked read of a line";
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(start_net());
    child_process *alice = demo("alice", MSG_DEMO_PATH, {"-u", "alice", "-p", "bob", "-T", "0"});
    ASSERT_NE(nullptr, alice);
    ASSERT_TRUE(logged_in(*alice, "alice"));
    ASSERT_TRUE(alice->wait_for("please enter the message", kLineLimit));
    ASSERT_TRUE(alice->interrupt());
    // Exited, seen without reaping it (and without closing its input, as stop() would).
    bool exited = false;
    for (int i = 0; i < 1000 && !exited; i++) {
        siginfo_t info{};
        exited = waitid(P_PID, (id_t)alice->pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
        if (!exited) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(exited) << "still waiting for a line 10 s after SIGINT";
    EXPECT_EQ(0, stop_demo(alice));
}

TEST_F(MsgDemoLoopnet, TestModeRunsTwentySecondsWithoutAGap)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(start_net());
    child_process *bob = demo("bob", MSG_DEMO_PATH, {"-u", "bob", "-p", "alice", "-T", "1"});
    ASSERT_NE(nullptr, bob);
    ASSERT_TRUE(logged_in(*bob, "bob"));
    child_process *alice = demo("alice", MSG_DEMO_PATH, {"-u", "alice", "-p", "bob", "-T", "2"});
    ASSERT_NE(nullptr, alice);
    ASSERT_TRUE(logged_in(*alice, "alice"));
    std::this_thread::sleep_for(20s);
    const std::regex id_re("received msg_id=([0-9]+), msg_len=10240");
    std::vector<unsigned long> ids;
    for (const auto &line : bob->lines()) {
        std::smatch m;
        if (std::regex_search(line, m, id_re)) ids.push_back(std::stoul(m[1]));
    }
    // 9 messages a second.
    EXPECT_GE(ids.size(), 120u);
    for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(i + 1, ids[i]) << "in order, none lost";
    EXPECT_EQ(0u, bob->count("not expected msg"));
    EXPECT_EQ(0u, alice->count("send buf is full"));
    EXPECT_EQ(0u, alice->count("failed"));
    EXPECT_EQ(0u, alice->count("re-send"));
    EXPECT_GE(alice->count("state=1"), ids.size() - 2) << "RECEIVED results free the window";
    EXPECT_EQ(0, stop_demo(alice));
    EXPECT_EQ(0, stop_demo(bob));
}

}  // namespace

// The reliable-data file demos end to end through loopnet: rdt_file_demo sends files of 300 KiB, one byte less
// and exactly 100 chunks to a peer instance, which writes them as recv_<base name> with the sender's md5sum;
// rdt_file_demo_multi delivers one file to three peers; start records crafted by a plain client (a name that
// climbs out of the directory, a wrong MD5) leave nothing outside the directory and nothing under the final name.
// test-labels: slow
// test-links: loopnet_harness demo_programs
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "../demo_run.h"
#include "loopnet_world.h"

namespace {

using namespace std::chrono_literals;
using velmo_test::child_process;
using velmo_test::demo_dir;
using velmo_test::kLineLimit;
using velmo_test::loopnet_world;

std::string md5sum(const std::string &path)
{
    // The path is wrapped in single quotes for the shell, so spaces in it survive. fscanf reads
    // only the first token of the output, the 32-character hex digest, and drops the file name
    // after it. An empty string comes back when popen fails or nothing is printed.
    FILE *p = popen(("md5sum '" + path + "'").c_str(), "r");
    if (p == nullptr) return "";
    char buf[64] = {0};
    const bool ok = fscanf(p, "%32s", buf) == 1;
    pclose(p);
    return ok ? buf : "";
}

std::vector<std::string> listing(const std::string &dir)
{
    std::vector<std::string> names;
    // Directories are listed as well as files, so "work" itself shows up. Each entry is made
    // relative to dir.
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
        names.push_back(std::filesystem::relative(e.path(), dir).string());
    // The walk order is unspecified, so sorting lets the result be compared with a fixed vector.
    std::sort(names.begin(), names.end());
    return names;
}

class RdtDemoLoopnet : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Output tails are collected before any demo is interrupted. They are printed only when
        // the test failed.
        std::string tails = world_.tails();
        for (auto &d : demos_) {
            tails += d->tail(60);
            velmo_test::interrupt_demo(*d, 5000ms);
        }
        // Clearing destroys every child_process still owned here.
        demos_.clear();
        EXPECT_TRUE(world_.stop());
        if (HasFailure()) fprintf(stderr, "%s", tails.c_str());
    }
    bool start_net() { return world_.start_net({"--drem", "127.0.0.3:9000", "--app-id", "app1"}); }
    // Builds the argv from the options every demo shares, followed by args. demos_ owns the
    // started child; the raw pointer stays valid until forget or TearDown drops it. Returns
    // nullptr when the start fails.
    child_process *demo(const std::string &dir, const std::string &name, const char *prog,
                        std::vector<std::string> args)
    {
        std::vector<std::string> argv = {prog, "-i", "app1", "-c", "room", "--local-ap", velmo_test::kDemoLocalAp,
                                         "-l", dir + "/log"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto c = velmo_test::start_demo(dir, name, {}, argv);
        if (!c) return nullptr;
        demos_.push_back(std::move(c));
        return demos_.back().get();
    }
    // A receive-only rdt_file_demo as `uid` talking to `peer`; it needs a readable send file all the same.
    child_process *receiver(const std::string &dir, unsigned uid, unsigned peer)
    {
        std::ofstream(dir + "/dummy") << "x";
        return demo(dir, "rx" + std::to_string(uid), RDT_FILE_DEMO_PATH,
                    {"-u", std::to_string(uid), "-p", std::to_string(peer), "-f", "./dummy"});
    }
    // Erasing destroys the owning unique_ptr, so c must not be used afterwards. TearDown will no
    // longer interrupt it.
    void forget(child_process *c)
    {
        for (auto it = demos_.begin(); it != demos_.end(); ++it)
            if (it->get() == c) {
                demos_.erase(it);
                return;
            }
    }
    // Returns the demo's exit code from the interrupt. The tests expect 0.
    int stop_demo(child_process *c)
    {
        const int code = velmo_test::interrupt_demo(*c);
        forget(c);
        return code;
    }

    loopnet_world world_;
    std::vector<std::unique_ptr<child_process>> demos_;
};

TEST_F(RdtDemoLoopnet, FilesArriveWithTheSendersMd5)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(start_net());
    // 300 KiB minus one byte gives a last chunk that is not full. The expected log line divides by
    // 1024 with integer division, so 307199 bytes reads "299KB" and 102400 reads "100KB".
    for (size_t size : {300u * 1024u, 300u * 1024u - 1u, 100u * 1024u}) {
        SCOPED_TRACE(size);
        demo_dir tx_dir("rdt_tx"), rx_dir("rdt_rx");
        // The source sits in a subdirectory, so the receiver must write it under its base name
        // only: recv_data.bin, not recv_sub/data.bin.
        ASSERT_TRUE(std::filesystem::create_directory(tx_dir.file("sub")));
        ASSERT_TRUE(velmo_test::random_file(tx_dir.file("sub/data.bin"), size));
        // The receiver starts before the sender, so it is listening when the transfer begins. Each
        // iteration uses fresh directories and fresh processes.
        child_process *rx = receiver(rx_dir.path, 2, 1);
        ASSERT_NE(nullptr, rx);
        child_process *tx = demo(tx_dir.path, "tx", RDT_FILE_DEMO_PATH, {"-u", "1", "-p", "2", "-s", "-f", "./sub/data.bin"});
        ASSERT_NE(nullptr, tx);
        EXPECT_TRUE(tx->wait_for("D/ [app] send file successful, total_size=" + std::to_string(size / 1024) + "KB",
                                 60s));
        // The sender has already exited, so it is only forgotten, not interrupted.
        EXPECT_EQ(0, velmo_test::wait_demo(*tx, 15000ms)) << "the sender ends by itself";
        forget(tx);
        EXPECT_TRUE(rx->wait_for("D/ [app] recv file successful", kLineLimit));
        EXPECT_EQ(md5sum(tx_dir.file("sub/data.bin")), md5sum(rx_dir.file("recv_data.bin")));
        // A leftover .part file would mean the temporary was never renamed away.
        EXPECT_FALSE(rx_dir.exists("recv_data.bin.part"));
        EXPECT_EQ(0u, rx->count("MD5 check error"));
        // The receiver is stopped at the end of each iteration, so the next size starts with no
        // process from this one.
        EXPECT_EQ(0, stop_demo(rx));
    }
}

TEST_F(RdtDemoLoopnet, MultiDeliversOneFileToThreePeers)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(start_net());
    demo_dir tx_dir("rdt_multi");
    ASSERT_TRUE(velmo_test::random_file(tx_dir.file("data.bin"), 50000));
    std::vector<std::unique_ptr<demo_dir>> rx_dirs;
    std::vector<child_process *> rxs;
    // Each receiver gets its own directory, so the three recv_data.bin files cannot overwrite one
    // another.
    for (unsigned uid : {2u, 3u, 4u}) {
        rx_dirs.push_back(std::make_unique<demo_dir>("rdt_multi_rx"));
        rxs.push_back(receiver(rx_dirs.back()->path, uid, 1));
        ASSERT_NE(nullptr, rxs.back());
    }
    // No -p is given here, unlike rdt_file_demo; the per-uid log lines checked below show it
    // reached all three peers.
    child_process *tx = demo(tx_dir.path, "multi", RDT_FILE_DEMO_MULTI_PATH, {"-u", "1", "-s", "-f", "data.bin"});
    ASSERT_NE(nullptr, tx);
    for (unsigned uid : {2u, 3u, 4u})
        EXPECT_TRUE(tx->wait_for("[uid-" + std::to_string(uid) + "] send file successful", 60s)) << uid;
    const std::string want = md5sum(tx_dir.file("data.bin"));
    for (size_t i = 0; i < rxs.size(); i++) {
        EXPECT_TRUE(rxs[i]->wait_for("recv file successful", kLineLimit)) << i;
        EXPECT_EQ(want, md5sum(rx_dirs[i]->file("recv_data.bin"))) << i;
    }
    EXPECT_EQ(0u, tx->count("more than 3 users"));
    // The multi sender does not exit on its own, unlike the single sender in the first test.
    EXPECT_EQ(0, stop_demo(tx)) << "runs until a signal";
    for (auto *rx : rxs) EXPECT_EQ(0, stop_demo(rx));
}

// A plain client (uid 1) sends hand-made records to a receiving rdt_file_demo (uid 2).
class RdtDemoCrafted : public RdtDemoLoopnet {
protected:
    child_process *crafter()
    {
        child_process *c = world_.start_client("crafter");
        // Any failing step returns nullptr, and the test then stops at its ASSERT_NE.
        if (c == nullptr || !loopnet_world::call(*c, "create") || !loopnet_world::call(*c, "join-opts rdt=1"))
            return nullptr;
        // The mark is taken before "join" is sent, so wait_for only matches output that comes
        // after it.
        size_t m = c->mark();
        c->send("join 1 room 1");
        return c->wait_for("event join_success conn=1", kLineLimit, m) ? c : nullptr;
    }
    // One data message with these bytes.
    bool send_msg(child_process &c, const demo_dir &dir, const std::string &bytes)
    {
        // n_ makes each message file name unique within the fixture.
        const std::string f = dir.file("msg" + std::to_string(n_++));
        std::ofstream(f, std::ios::binary) << bytes;
        return loopnet_world::call(c, "rdt-send 1 2 " + f + " 4096 10");
    }
    int n_ = 0;
};

TEST_F(RdtDemoCrafted, NamesThatClimbOutAndWrongDigestsWriteNothingFinal)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(start_net());
    demo_dir outer("rdt_crafted"), scratch("rdt_crafted_msgs");
    ASSERT_TRUE(std::filesystem::create_directory(outer.file("work")));
    // The receiver runs in outer/work. A name such as "../x" would therefore land in outer itself,
    // where the final listing would show it.
    child_process *rx = receiver(outer.file("work"), 2, 1);
    ASSERT_NE(nullptr, rx);
    child_process *c = crafter();
    ASSERT_NE(nullptr, c);
    // The test waits until both sides report the rdt state. Records sent before that point could
    // be lost.
    ASSERT_TRUE(c->wait_for("event rdt_state conn=1 uid=2 state=1", kLineLimit));
    ASSERT_TRUE(rx->wait_for("user rdt state conn_id=1 uid=1 state=1", kLineLimit));

    // Every record ends with a NUL byte, as the start records below do too.
    const std::string end = std::string("{\"eof\": true}") + '\0';
    ASSERT_TRUE(send_msg(*c, scratch, std::string("{\"name\": \"../x\", \"size\": 3, \"md5\": "
                                                  "\"900150983cd24fb0d6963f7d28e17f72\"}") + '\0'));
    ASSERT_TRUE(send_msg(*c, scratch, "abc"));
    ASSERT_TRUE(send_msg(*c, scratch, end));
    EXPECT_TRUE(rx->wait_for("start package refused", kLineLimit));
    // The data "abc" sent after the refused start belongs to no transfer either.
    EXPECT_TRUE(rx->wait_for("Have not start receive file.", kLineLimit)) << "the end record finds no transfer";

    // A digest that does not match: the part file goes, nothing under the final name.
    ASSERT_TRUE(send_msg(*c, scratch, std::string("{\"name\": \"bad.bin\", \"size\": 3, \"md5\": "
                                                  "\"00000000000000000000000000000000\"}") + '\0'));
    ASSERT_TRUE(send_msg(*c, scratch, "abc"));
    ASSERT_TRUE(send_msg(*c, scratch, end));
    // The log shows the digest from the record next to the one computed from the bytes received.
    EXPECT_TRUE(rx->wait_for("E/ recv file bad.bin failed, MD5 check error 00000000000000000000000000000000 != "
                             "900150983cd24fb0d6963f7d28e17f72",
                             kLineLimit));

    // The same with the right digest (MD5 of "abc", RFC 1321) is renamed.
    ASSERT_TRUE(send_msg(*c, scratch, std::string("{\"name\": \"good.bin\", \"size\": 3, \"md5\": "
                                                  "\"900150983cd24fb0d6963f7d28e17f72\"}") + '\0'));
    ASSERT_TRUE(send_msg(*c, scratch, "abc"));
    ASSERT_TRUE(send_msg(*c, scratch, end));
    EXPECT_TRUE(rx->wait_for("recv file successful", kLineLimit));
    // The receiver is stopped before the directory is listed, so its files are in their final
    // state.
    EXPECT_EQ(0, stop_demo(rx));

    // The only entries allowed are the receiver's own dummy and log plus the good file. There is
    // no x beside work, no recv_bad.bin, no recv_x and no .part file.
    EXPECT_EQ(std::vector<std::string>({"work", "work/dummy", "work/log", "work/recv_good.bin"}),
              [&] {
                  auto names = listing(outer.path);
                  // The library's log directory has files of its own.
                  names.erase(std::remove_if(names.begin(), names.end(),
                                             [](const std::string &n) { return n.rfind("work/log/", 0) == 0; }),
                              names.end());
                  return names;
              }());
    EXPECT_EQ("abc", outer.read("work/recv_good.bin"));
}

}  // namespace

// A loopback network for end-to-end tests: loopnet and SDK client processes (tools/velmo_client),
// started inside the test's own network namespace (VELMO_NETNS_USER_TEST with kLoopnetNetns).
// A test program using it carries "// test-links: loopnet_harness", which gives the two programs' paths
// and builds them first.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "netns.h"

namespace velmo_test {

// The SDK counts the network as down without a default route.
inline const netns_setup kLoopnetNetns{{"ip route add default dev lo"}, {}};

// Generous bounds: sanitizer builds on a busy machine are slow.
constexpr std::chrono::milliseconds kLineLimit{10000};
// Bandwidth limits (min and start, bit/s) of every test client: see start_client.
constexpr unsigned kTestMediaBps = 4000000;

// The number after " name=" in a log or answer line; 0 when the line has none. line_field64 for targets and
// times.
inline unsigned long long line_field64(const std::string &line, const std::string &name)
{
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(" " + name + "=(\\d+)"))) return 0;
    return std::stoull(m[1]);
}
inline unsigned line_field(const std::string &line, const std::string &name)
{
    return static_cast<unsigned>(line_field64(line, name));
}

class loopnet_world {
public:
    ~loopnet_world() { stop(); }
    loopnet_world() = default;
    loopnet_world(const loopnet_world &) = delete;
    loopnet_world &operator=(const loopnet_world &) = delete;

    // Starts loopnet with its access point on 127.0.0.2 and the given arguments; waits for "ready".
    bool start_net(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {LOOPNET_PATH, "--ap", "127.0.0.2"};
        argv.insert(argv.end(), args.begin(), args.end());
        return net.start(argv, "loopnet") && net.wait_for("ready", kLineLimit).has_value();
    }

    // A control command to loopnet, answered "ok".
    bool net_command(const std::string &line)
    {
        size_t m = net.mark();
        return net.send(line) && net.wait_for("ok " + line, kLineLimit, m).has_value();
    }

    // A client process with its SDK log on its standard output; init with `app_id`, then pointed at
    // loopnet's access point (LocalOnly), or at the addresses `ap_list` gives ("127.0.0.2","127.0.0.4").
    child_process *start_client(const std::string &name, const std::string &app_id = "app1",
                                const std::string &ap_list = "\"127.0.0.2\"")
    {
        auto c = std::make_unique<child_process>();
        std::string log_dir = "/tmp/velmo-client-" + name + "-" + std::to_string(getpid());
        log_dirs_.push_back(log_dir);
        if (!c->start({VELMO_CLIENT_PATH, "--log-stdout", "--log-level", "8", "--log-dir", log_dir}, name))
            return nullptr;
        clients.push_back(std::move(c));
        child_process *p = clients.back().get();
        if (!call(*p, "init " + app_id)) return nullptr;
        if (!call(*p, "params {\"rtc.local_ap_list\":{\"ipList\":[" + ap_list + "],\"mode\":1}}")) return nullptr;
        // The clients send fixed-rate test media that does not follow the sender's target, so, like any such
        // application, they pin their bandwidth limits: with the channel's defaults (start 0, min 50 kbit/s) the
        // first receiver report sets a target of 50 kbit/s and the pacer holds the media back. Min = start keeps
        // the target (and the pacer, 2.5 times it) above the densest test media (generic frames, ~4 Mbit/s).
        if (!call(*p, "bwe 0 " + std::to_string(kTestMediaBps) + " 6564000 " + std::to_string(kTestMediaBps)))
            return nullptr;
        return p;
    }

    // A client command that must return 0.
    static bool call(child_process &c, const std::string &line)
    {
        size_t m = c.mark();
        std::string cmd = line.substr(0, line.find(' '));
        if (!c.send(line)) return false;
        auto r = c.wait_for("ret " + cmd + " ", kLineLimit, m);
        return r && *r == "ret " + cmd + " 0";
    }

    // For failure messages: the last lines of every process.
    std::string tails(size_t n = 60)
    {
        std::string out = net.tail(n);
        for (auto &c : clients) out += c->tail(n);
        return out;
    }

    // Clients first (they say goodbye to the servers), then loopnet. True when every process ended by
    // itself with status 0 (a sanitizer report makes it fail).
    bool stop()
    {
        bool clean = true;
        for (auto &c : clients) clean &= c->stop(std::chrono::milliseconds(15000)) == 0;
        clients.clear();
        if (net.running()) clean &= net.stop(std::chrono::milliseconds(3000)) == 0;
        std::error_code ignored;
        for (const auto &dir : log_dirs_) std::filesystem::remove_all(dir, ignored);
        log_dirs_.clear();
        return clean;
    }

    child_process net;
    std::vector<std::unique_ptr<child_process>> clients;

private:
    std::vector<std::string> log_dirs_;
};

// Two clients, A and B, joined to "room" through loopnet: what the two-client end-to-end tests share.
class loopnet_pair_test : public ::testing::Test {
protected:
    // loopnet (drem on 127.0.0.3:9000, app "app1", then `net_args`), then A as `uid_a` and B as `uid_b` joined
    // to "room" on connection 1, each after "join-opts" with its options (none when empty); cid_ from loopnet's
    // login line.
    bool start_pair(const std::vector<std::string> &net_args, uint32_t uid_a, uint32_t uid_b,
                    const std::string &opts_a, const std::string &opts_b)
    {
        std::vector<std::string> args = {"--drem", "127.0.0.3:9000", "--app-id", "app1"};
        args.insert(args.end(), net_args.begin(), net_args.end());
        if (!world_.start_net(args)) return false;
        a_ = world_.start_client("a");
        b_ = world_.start_client("b");
        if (a_ == nullptr || b_ == nullptr) return false;
        for (auto [c, uid, opts] : {std::tuple{a_, uid_a, opts_a}, std::tuple{b_, uid_b, opts_b}}) {
            if (!opts.empty() && !loopnet_world::call(*c, "join-opts " + opts)) return false;
            if (!loopnet_world::call(*c, "create")) return false;
            const size_t m = c->mark();
            if (!loopnet_world::call(*c, "join 1 room " + std::to_string(uid))) return false;
            if (!c->wait_for("event join_success conn=1", kLineLimit, m)) return false;
        }
        auto login = world_.net.wait_for("event login drem1 cid=", kLineLimit);
        if (!login) return false;
        cid_ = line_field(*login, "cid");
        return true;
    }

    // A control command to loopnet and its answer line (empty when none came).
    std::string net_line(const std::string &command, const std::string &answer)
    {
        const size_t m = world_.net.mark();
        world_.net.send(command);
        return world_.net.wait_for(answer, kLineLimit, m).value_or("");
    }

    void TearDown() override
    {
        std::string tails = world_.tails();
        EXPECT_TRUE(world_.stop()) << "a process did not end cleanly";
        if (HasFailure()) fprintf(stderr, "%s", tails.c_str());
    }

    loopnet_world world_;
    child_process *a_ = nullptr;
    child_process *b_ = nullptr;
    unsigned cid_ = 0;
};

}  // namespace velmo_test

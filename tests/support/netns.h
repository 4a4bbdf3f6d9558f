// Running one test inside network (and mount) namespaces of its own, so that it may change routes,
// interfaces and /etc files without touching the machine's.
//
// The test re-runs itself: the outer process forks a child that unshares the namespaces and executes
// the same test program with a filter for the current test; inside, VELMO_NETNS_TEST runs the setup and
// the body runs for real. The outer test passes when the inner one does.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace velmo_test {

struct netns_setup {
    std::vector<std::string> commands;                       // shell commands (ip ...), each must succeed
    std::vector<std::pair<std::string, std::string>> files;  // path -> private contents (bind-mounted)
};

// True inside the namespaces.
bool in_netns();
// Outside: runs the current test in fresh namespaces and reports its failure. Inside: prepares them
// (lo up, the files, the commands); false when that failed (already reported). With `user_ns`, a
// process without root enters a user namespace of its own first (as `unshare -rn` does).
bool netns_run(const netns_setup &setup, bool user_ns = false);
// True when this process can create network namespaces: as root, or through a user namespace.
bool netns_possible();
// Inside: tells the outer side that the test skipped itself, and why. Outside, after netns_run: the
// reason the inner run gave, or empty.
void netns_report_skip(const std::string &reason);
const std::string &netns_inner_skip();
// Output of a shell command (for oracles such as `ip -j route`).
std::string shell_output(const std::string &command);
// Runs a shell command; true when it exits 0.
bool shell(const std::string &command);

}  // namespace velmo_test

// First statement of a test that runs in namespaces of its own.
#define VELMO_NETNS_TEST(...)                                                                          \
    do {                                                                                               \
        if (!velmo_test::running_as_root()) GTEST_SKIP() << "needs root to create network namespaces"; \
        bool inside_ = velmo_test::in_netns();                                                         \
        if (!velmo_test::netns_run(velmo_test::netns_setup(__VA_ARGS__)) || !inside_) return;          \
    } while (0)

// The same for tests that only need a network of their own (no real root): without root, a user
// namespace stands in for it.
#define VELMO_NETNS_USER_TEST(...)                                                                     \
    do {                                                                                               \
        if (!velmo_test::netns_possible())                                                             \
            GTEST_SKIP() << "cannot create network namespaces (neither root nor user namespaces)";     \
        bool inside_ = velmo_test::in_netns();                                                         \
        bool ran_ = velmo_test::netns_run(velmo_test::netns_setup(__VA_ARGS__), true);                \
        if (!inside_ && !velmo_test::netns_inner_skip().empty()) GTEST_SKIP() << velmo_test::netns_inner_skip(); \
        if (!ran_ || !inside_) return;                                                                 \
    } while (0)

// Skips a test from inside its namespaces, so that the outer run reports the skip as well.
#define VELMO_NETNS_SKIP(reason)                      \
    do {                                              \
        velmo_test::netns_report_skip(reason);        \
        GTEST_SKIP() << (reason);                     \
    } while (0)

// What the benchmarks that run the tools' programs (loopnet, velmo_client) in a network namespace of their
// own share: where the programs are, the namespace, and starting a program on pipes.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char **environ;

namespace bench {

// A program built with the tools: <build>/tools/<rel>, the benchmarks being in <build>/bench.
inline std::string tool_path(const std::string &rel)
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    self[n] = '\0';
    std::string dir(self);
    dir.resize(dir.rfind('/'));
    return dir + "/../tools/" + rel;
}

// Moves this process into a network namespace of its own with loopback up and a default route over it (the
// SDK counts the network as down without one). Empty, or why it cannot (root only).
inline std::string own_network_namespace()
{
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return "needs root for a network namespace of its own";
    if (system("ip link set lo up && ip route add default dev lo") != 0)
        return "cannot set up the namespace's loopback and default route";
    return {};
}

// Starts `args` (args[0] the program) with its standard input and output on pipes: *in is written to, *out
// read from. False (nothing open) when the program is not there or does not start.
inline bool spawn_on_pipes(const std::vector<std::string> &args, pid_t *pid, int *in, int *out)
{
    if (args.empty() || access(args[0].c_str(), X_OK) != 0) return false;
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0) return false;
    if (pipe2(from, O_CLOEXEC) != 0) {
        close(to[0]);
        close(to[1]);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(to[0]);
    close(from[1]);
    if (rc != 0) {
        close(to[1]);
        close(from[0]);
        *pid = -1;
        return false;
    }
    *in = to[1];
    *out = from[0];
    return true;
}

}  // namespace bench

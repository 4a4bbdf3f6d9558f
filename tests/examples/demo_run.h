// Running the demo programs end to end against loopnet: each demo in a working directory of its own (where
// it writes its receive files), pointed at loopnet's access point with --local-ap, stopped with SIGINT as a
// user would stop it. A test program using it carries "// test-links: loopnet_harness demo_programs".
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "test_support.h"

namespace velmo_test {

// loopnet's access point as the demos' --local-ap value.
inline const std::string kDemoLocalAp = "{\"ipList\": [\"127.0.0.2\"], \"mode\": 1}";

struct demo_dir {
    std::string path;
    explicit demo_dir(const char *tag)
    {
        std::string tmpl = std::string("/tmp/velmo_demo_") + tag + ".XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) path = buf.data();
    }
    ~demo_dir()
    {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
    bool exists(const std::string &name) const
    {
        struct stat st;
        return lstat(file(name).c_str(), &st) == 0;
    }
    std::string read(const std::string &name) const
    {
        std::ifstream in(file(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// `head -c N /dev/urandom > path`.
inline bool random_file(const std::string &path, size_t n)
{
    return system(("head -c " + std::to_string(n) + " /dev/urandom > '" + path + "'").c_str()) == 0;
}

// A demo started in `dir` with extra environment (NAME=VALUE words).
inline std::unique_ptr<child_process> start_demo(const std::string &dir, const std::string &name,
                                                 const std::vector<std::string> &env,
                                                 const std::vector<std::string> &argv)
{
    std::vector<std::string> a = {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir, "env"};
    a.insert(a.end(), env.begin(), env.end());
    const std::vector<std::string> program = with_emulator(argv);
    a.insert(a.end(), program.begin(), program.end());
    auto c = std::make_unique<child_process>();
    if (!c->start(a, name)) return nullptr;
    return c;
}

// The exit code once it ends by itself within `limit` (-1 otherwise).
inline int wait_demo(child_process &c, std::chrono::milliseconds limit)
{
    const int st = c.stop(limit);
    return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// SIGINT, then the exit code (-1 when it had to be killed or died of a signal).
inline int interrupt_demo(child_process &c, std::chrono::milliseconds grace = std::chrono::milliseconds(15000))
{
    if (c.pid() > 0) kill(c.pid(), SIGINT);
    return wait_demo(c, grace);
}

}  // namespace velmo_test

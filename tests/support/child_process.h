// Test programs started from a test (loopnet, velmo_client): standard input and output through pipes,
// every output line kept, waits bounded in time, and the process killed when the handle goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmo_test {

class child_process {
public:
    child_process() = default;
    ~child_process();
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;

    // Starts argv[0] with the arguments; `name` prefixes its lines in failure messages. Standard error
    // stays the test's, so sanitizer reports show up in the test's output.
    bool start(const std::vector<std::string> &argv, const std::string &name);
    // One line (a newline is added) to its standard input.
    bool send(const std::string &line);

    // The number of lines seen so far: a mark to wait from.
    size_t mark();
    // The first line at index `from` or later that contains `needle`, waiting at most `limit`.
    std::optional<std::string> wait_for(const std::string &needle, std::chrono::milliseconds limit, size_t from = 0);
    // How many lines from `from` on contain `needle`.
    size_t count(const std::string &needle, size_t from = 0);
    // Waits at most `limit` until `n` lines from `from` on contain `needle`; false when they never did.
    bool wait_count(const std::string &needle, size_t n, std::chrono::milliseconds limit, size_t from = 0);
    std::vector<std::string> lines();
    // The last lines, for failure messages.
    std::string tail(size_t n = 40);

    // Closes its input and waits up to `grace` for it to end, then kills it. The exit status (as
    // waitpid gives it), or -1 when it had to be killed or never ran.
    int stop(std::chrono::milliseconds grace);
    bool running() const { return pid_ > 0; }
    // Its process id (for a signal), -1 when it is not running.
    pid_t pid() const { return pid_; }
    // SIGINT, as Ctrl-C would send it; then stop() waits for the program to end by itself.
    bool interrupt();
    // SIGKILL, then reaps it: no goodbye to anyone. Its exit does not count as clean.
    void kill_now();

private:
    void read_loop(int fd);

    std::string name_;
    pid_t pid_ = -1;
    int in_fd_ = -1;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool eof_ = false;
};

}  // namespace velmo_test

/*
 * Runs a test program as a child with its standard input and output on pipes, while a reader
 * thread splits the output into lines kept under lock_ and wakes waiters through changed_. Waits
 * and counts scan lines_ from an index, usually one taken with mark() before a send, so only newer
 * lines match. stop() closes input, waits out the grace time, kills and reaps the child if needed,
 * then joins the reader; the destructor calls it with no grace.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "test_support.h"

namespace velmo_test {

child_process::~child_process()
{
    // Zero grace means one non-blocking poll: a child still running is killed at once, then the
    // reader is joined.
    stop(std::chrono::milliseconds(0));
}

bool child_process::start(const std::vector<std::string> &program_argv, const std::string &name)
{
    name_ = name;
    const std::vector<std::string> argv = with_emulator(program_argv);
    int to_child[2], from_child[2];
    // O_CLOEXEC closes the original pipe ends in the child at exec, keeping only the copies dup2
    // makes on 0 and 1. Otherwise the child would hold the write end of its own input and never
    // see end of file when stop() closes it.
    if (pipe2(to_child, O_CLOEXEC) != 0) return false;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return false;
    }
    // The argument array is built before fork, so the child only calls dup2, execvp and _exit; the
    // pointers stay valid because argv outlives the exec.
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // Flushing first leaves no buffered test output copied into the child.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        dup2(to_child[0], STDIN_FILENO);
        dup2(from_child[1], STDOUT_FILENO);
        execvp(args[0], args.data());  // the emulator, when there is one, is found on PATH
        // _exit skips the copied parent's exit handlers and stdio buffers; stop() then sees exit
        // status 127.
        _exit(127);
    }
    // The parent drops the child's ends, so the reader gets end of file once the child and
    // anything it started have closed standard output.
    close(to_child[0]);
    close(from_child[1]);
    pid_ = pid;
    in_fd_ = to_child[1];
    // Process-wide: a write to a child that has gone makes send() fail instead of killing the test
    // with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    reader_ = std::thread([this, fd = from_child[0]] { read_loop(fd); });
    return true;
}

// Reads until end of file or an error, appending each chunk to partial and moving every complete
// line into lines_. Reads of "ab\nc" then "d\n" give the lines "ab" and "cd". A trailing piece
// with no newline becomes the last line, and eof_ is set so waits stop early.
void child_process::read_loop(int fd)
{
    std::string partial;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        partial.append(buf, static_cast<size_t>(n));
        size_t nl;
        // The lock is taken only after read returns, so a blocking read never holds it.
        std::lock_guard<std::mutex> guard(lock_);
        while ((nl = partial.find('\n')) != std::string::npos) {
            lines_.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
        }
        changed_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> guard(lock_);
    if (!partial.empty()) lines_.push_back(partial);
    eof_ = true;
    changed_.notify_all();
}

bool child_process::send(const std::string &line)
{
    if (in_fd_ < 0) return false;
    std::string l = line + "\n";
    // A short write counts as failure; nothing is retried.
    return write(in_fd_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
}

size_t child_process::mark()
{
    std::lock_guard<std::mutex> guard(lock_);
    return lines_.size();
}

std::optional<std::string> child_process::wait_for(const std::string &needle, std::chrono::milliseconds limit,
                                                   size_t from)
{
    // The deadline is fixed once, so wake-ups without a match do not extend it. i carries over
    // between wake-ups, so each line is checked once; after eof_ the remaining lines are still
    // checked before giving up.
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> guard(lock_);
    size_t i = from;
    for (;;) {
        for (; i < lines_.size(); i++)
            if (lines_[i].find(needle) != std::string::npos) return lines_[i];
        if (eof_) return std::nullopt;
        if (changed_.wait_until(guard, deadline) == std::cv_status::timeout) {
            for (; i < lines_.size(); i++)
                if (lines_[i].find(needle) != std::string::npos) return lines_[i];
            return std::nullopt;
        }
    }
}

bool child_process::wait_count(const std::string &needle, size_t n, std::chrono::milliseconds limit, size_t from)
{
    std::unique_lock<std::mutex> guard(lock_);
    size_t seen = 0, i = from;
    // seen and i persist across predicate calls, so each line is counted once even when several
    // wake-ups run it. A line holding the needle twice counts once, and the scan stops at n. eof_
    // ends the wait early, but the result is still seen >= n.
    auto reached = [&] {
        for (; i < lines_.size() && seen < n; i++) seen += lines_[i].find(needle) != std::string::npos;
        return seen >= n || eof_;
    };
    changed_.wait_for(guard, limit, reached);
    reached();
    return seen >= n;
}

size_t child_process::count(const std::string &needle, size_t from)
{
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (size_t i = from; i < lines_.size(); i++) n += lines_[i].find(needle) != std::string::npos;
    return n;
}

std::vector<std::string> child_process::lines()
{
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
}

std::string child_process::tail(size_t n)
{
    std::lock_guard<std::mutex> guard(lock_);
    std::ostringstream out;
    // Starts at size minus n, or at 0 when there are fewer lines than n.
    for (size_t i = lines_.size() > n ? lines_.size() - n : 0; i < lines_.size(); i++)
        out << name_ << "| " << lines_[i] << "\n";
    return out.str();
}

bool child_process::interrupt()
{
    return pid_ > 0 && kill(pid_, SIGINT) == 0;
}

void child_process::kill_now()
{
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // Reaping leaves no zombie, and pid_ = -1 makes a later stop() skip signalling and return -1.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

int child_process::stop(std::chrono::milliseconds grace)
{
    // Input is closed first, so a program that ends on end of file can exit by itself within the
    // grace time.
    if (in_fd_ >= 0) {
        close(in_fd_);
        in_fd_ = -1;
    }
    int status = -1;
    if (pid_ > 0) {
        auto deadline = std::chrono::steady_clock::now() + grace;
        bool ended = false;
        for (;;) {
            int st = 0;
            // Polls every 5 ms with WNOHANG until the deadline. Once it has passed, SIGKILL and a
            // blocking reap follow, and status stays -1.
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                status = st;
                ended = true;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    // The join follows the child's end, because the reader only sees end of file once its output
    // closes.
    if (reader_.joinable()) reader_.join();
    return status;
}

}  // namespace velmo_test

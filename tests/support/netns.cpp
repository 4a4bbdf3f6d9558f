/*
 * Runs one test in namespaces of its own by re-running the program. Outside, run_outside forks a
 * child that unshares the network and mount namespaces (through a user namespace when allowed),
 * sets VELMO_NETNS_TEST and a skip-file path in its environment, and execs this program filtered
 * to the current test. The parent polls the child for up to 90 seconds, then reads back any skip
 * reason into g_inner_skip. Inside, netns_run makes mounts private, bind-mounts the private files,
 * brings lo up and runs the setup commands, in that order.
 */
#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "test_support.h"

namespace velmo_test {

namespace {

// Set only in the child before exec; in_netns tests just for its presence.
constexpr const char *kInsideVar = "VELMO_NETNS_TEST";
// Names the temporary file through which the inner run hands its skip reason back.
constexpr const char *kSkipFileVar = "VELMO_NETNS_SKIP_FILE";
// Cleared at the start of each run_outside and filled from the skip file after the child ends.
std::string g_inner_skip;
constexpr auto kChildLimit = std::chrono::seconds(90);

// Must be called while a test runs, since the test info is dereferenced; suite Route with test
// Adds gives "Route.Adds".
std::string current_filter()
{
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// Opens an existing file only, with no O_CREAT, and counts a short single write as failure.
bool write_file(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    return ok;
}

// Enters a user namespace in which this process is root, then the network and mount namespaces.
bool unshare_as_user()
{
    // Read before unshare, so the maps name the ids of the caller's namespace; uid 1000 writes "0
    // 1000 1", making root inside stand for 1000 outside. setgroups must be denied before gid_map
    // can be written without privilege.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
    return write_file("/proc/self/setgroups", "deny") &&
           write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// Tries a plain unshare first, which a privileged caller can do; the user-namespace route is taken
// only when asked for and not root.
bool enter_namespaces(bool user_ns)
{
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) == 0) return true;
    return user_ns && !running_as_root() && unshare_as_user();
}

// The outer side: the child enters the namespaces and becomes the same program, running this test only.
bool run_outside(bool user_ns)
{
    std::string filter = "--gtest_filter=" + current_filter();
    char skip_file[] = "/tmp/velmo-netns-skip-XXXXXX";
    int skip_fd = mkstemp(skip_file);
    // Only the name is used; when mkstemp fails, no skip file is passed on and an inner skip
    // cannot be seen.
    if (skip_fd >= 0) close(skip_fd);
    g_inner_skip.clear();
    // Flushing before fork keeps buffered output from being written by both processes.
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child < 0) {
        ADD_FAILURE() << "fork failed";
        return false;
    }
    if (child == 0) {
        // Exit 97 (namespaces) and 98 (readlink or exec) make the outer EXPECT fail.
        if (!enter_namespaces(user_ns)) _exit(97);
        setenv(kInsideVar, "1", 1);
        if (skip_fd >= 0) setenv(kSkipFileVar, skip_file, 1);
        char exe[4096];
        // readlink does not terminate the text, so one byte is kept for the terminator.
        ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        if (n <= 0) _exit(98);
        exe[n] = 0;
        std::vector<std::string> words = with_emulator({exe, filter});
        std::vector<char *> argv;
        // The pointers point into words, which must stay alive until execvp.
        for (std::string &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(98);
    }
    auto deadline = std::chrono::steady_clock::now() + kChildLimit;
    int status = 0;
    for (;;) {
        // WNOHANG with a 5 ms sleep, rather than a blocking wait, lets the deadline be checked.
        pid_t r = waitpid(child, &status, WNOHANG);
        if (r == child) break;
        if (std::chrono::steady_clock::now() > deadline) {
            // The killed child is reaped before returning.
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "the test in its namespaces did not end within the limit";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (skip_fd >= 0) {
        g_inner_skip = read_file(skip_file);
        unlink(skip_file);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the test in its namespaces failed (status " << status << ")";
    // True once the child has been waited for, even if it failed; that failure is reported through
    // the EXPECT above.
    return true;
}

bool bind_private_file(const std::string &path, const std::string &contents)
{
    char tmpl[] = "/tmp/velmo-netns-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return false;
    bool ok = write(fd, contents.data(), contents.size()) == (ssize_t)contents.size();
    close(fd);
    // mkstemp creates the file 0600, and other users inside must be able to read it.
    chmod(tmpl, 0644);
    // The target path must already exist to be bound over.
    ok = ok && mount(tmpl, path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    // The mount keeps the file's contents reachable; its name is not needed any more.
    unlink(tmpl);
    return ok;
}

}  // namespace

bool in_netns()
{
    return getenv(kInsideVar) != nullptr;
}

bool shell(const std::string &command)
{
    // system returns a wait status, so only a normal exit 0 gives true.
    return system(command.c_str()) == 0;
}

std::string shell_output(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    // A popen failure gives an empty string, the same as a command with no output.
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

void netns_report_skip(const std::string &reason)
{
    const char *path = getenv(kSkipFileVar);
    // A no-op outside, where the variable is unset.
    if (path == nullptr) return;
    FILE *f = fopen(path, "w");
    if (f == nullptr) return;
    // An empty reason becomes "skipped", so that the outer side always gets a non-empty text.
    fputs(reason.empty() ? "skipped" : reason.c_str(), f);
    fclose(f);
}

const std::string &netns_inner_skip()
{
    return g_inner_skip;
}

bool netns_possible()
{
    // As root, no probe is needed; otherwise a child tries the user namespace, leaving this
    // process in its own namespaces.
    if (running_as_root()) return true;
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) _exit(unshare_as_user() ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool netns_run(const netns_setup &setup, bool user_ns)
{
    // Outside, this starts the whole re-run; inside, the steps below prepare the namespaces.
    if (!in_netns()) return run_outside(user_ns);
    // Mounts made here must not reach the machine's mount namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        ADD_FAILURE() << "cannot make the mounts private";
        return false;
    }
    // Files are bound before the commands run, so that the commands already see the private
    // contents.
    for (const auto &[path, contents] : setup.files) {
        if (!bind_private_file(path, contents)) {
            ADD_FAILURE() << "cannot bind a private " << path;
            return false;
        }
    }
    if (!shell("ip link set lo up")) {
        ADD_FAILURE() << "cannot bring lo up";
        return false;
    }
    for (const std::string &command : setup.commands) {
        if (!shell(command)) {
            ADD_FAILURE() << "setup failed: " << command;
            return false;
        }
    }
    return true;
}

}  // namespace velmo_test

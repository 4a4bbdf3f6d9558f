// test-labels: tsan
#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "huro_thread.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// Reads the thread's name from /proc/self/task/<tid>/comm and strips the trailing newline.
std::string _comm_of(uint32_t tid)
{
    std::string name = velmo_test::read_file("/proc/self/task/" + std::to_string(tid) + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// A platform thread that records facts about itself and stays alive until released.
struct probe {
    // The thread blocks on this event until the probe is destroyed.
    k_event_t release;
    // Written last by entry, so a nonzero tid means every other fact has been stored.
    std::atomic<uint32_t> tid{0};
    // -1 until entry records the thread's scheduling policy and priority.
    std::atomic<int> policy{-1}, priority{-1};
    // Set once the thread no longer touches release.
    std::atomic<bool> done{false};
    sigset_t mask;

    probe() { k_event_init(&release); }
    // Releases the thread and waits until it no longer uses the event.
    ~probe()
    {
        // Releases the thread, then spins on done before destroying the event, so the thread never
        // waits on a destroyed event.
        k_event_set(&release);
        while (!done.load()) std::this_thread::sleep_for(1ms);
        k_event_destroy(&release);
    }

    static void *entry(void *arg)
    {
        auto *self = static_cast<probe *>(arg);
        struct sched_param param;
        int policy;
        pthread_getschedparam(pthread_self(), &policy, &param);
        self->policy = policy;
        self->priority = param.sched_priority;
        // With a null set, SIG_BLOCK changes nothing and only reads the current mask.
        pthread_sigmask(SIG_BLOCK, nullptr, &self->mask);
        self->tid = huro_thread_self_id();
        k_event_wait(&self->release);
        self->done = true;
        return nullptr;
    }
};

// The facts are recorded before the handshake that k_thread_create waits for; wait for the last of them anyway.
void _wait_recorded(probe &p)
{
    while (p.tid.load() == 0) std::this_thread::sleep_for(1ms);
}

TEST(HuroThread, NameIsCutToFifteenCharacters)
{
    struct {
        const char *name;
        const char *expected;
    } cases[] = {
        {"VelmoRTC", "VelmoRTC"},
        {"fifteen_chars__", "fifteen_chars__"},
        {"sixteen_chars___", "sixteen_chars__"},
        {"a_much_longer_thread_name", "a_much_longer_t"},
    };
    for (const auto &c : cases) {
        probe p;
        k_thread_t t;
        // Linux keeps at most 15 name characters plus NUL, so "sixteen_chars___" becomes
        // "sixteen_chars__".
        ASSERT_EQ(k_thread_create(&t, c.name, 0, probe::entry, &p), 0);
        _wait_recorded(p);
        EXPECT_EQ(_comm_of(p.tid), c.expected);
    }
}

TEST(HuroThread, NullNameKeepsTheInheritedName)
{
    const std::string mine = _comm_of(huro_thread_self_id());
    probe p;
    // With a null name, the new thread keeps the creator's name. A null thread pointer is also
    // accepted.
    ASSERT_EQ(k_thread_create(nullptr, nullptr, 0, probe::entry, &p), 0);
    _wait_recorded(p);
    EXPECT_EQ(_comm_of(p.tid), mine);
}

TEST(HuroThread, LevelOutsideZeroToFiveStartsNoThread)
{
    static std::atomic<int> started{0};
    auto entry = [](void *) -> void * {
        started++;
        return nullptr;
    };
    for (int pri : {-1, 6, 100}) {
        k_thread_t t;
        // Levels -1, 6 and 100 are refused with -EINVAL, and no thread starts.
        EXPECT_EQ(k_thread_create(&t, "bad", pri, entry, nullptr), -EINVAL) << pri;
    }
    // Gives a thread that should not have started time to bump the counter.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(started.load(), 0);
}

TEST(HuroThread, LevelZeroKeepsDefaultScheduling)
{
    probe p;
    ASSERT_EQ(k_thread_create(nullptr, "lvl0", 0, probe::entry, &p), 0);
    _wait_recorded(p);
    EXPECT_EQ(p.policy.load(), SCHED_OTHER);
}

TEST(HuroThread, PriorityTable)
{
    struct {
        int min, max;
        int expected[7];  // levels 0 to 6
    } cases[] = {
        {1, 99, {-1, 2, 49, 96, 97, 98, -1}},
        {1, 4, {-1, 2, 2, 2, 2, 3, -1}},
        {0, 2, {-1, -1, -1, -1, -1, -1, -1}},
        {10, 20, {-1, 11, 14, 17, 18, 19, -1}},
    };
    for (const auto &c : cases) {
        for (int level = 0; level <= 6; level++) {
            // Levels 0 and 6 always map to -1. For limits 10/20, levels 1 to 5 map to 11, 14, 17,
            // 18, 19. The 0/2 range maps to -1 at every level.
            EXPECT_EQ(k_os_rr_priority_of_level(level, c.min, c.max), c.expected[level])
                << "level " << level << " limits " << c.min << "/" << c.max;
        }
    }
    EXPECT_EQ(k_os_rr_priority_of_level(-1, 1, 99), -1);
}

// Whether this process may use real-time scheduling at all.
bool _may_use_rr()
{
    bool allowed = false;
    // Tries SCHED_RR on a throwaway thread so that this process's own threads keep their
    // scheduling.
    std::thread([&] {
        struct sched_param param = {};
        param.sched_priority = sched_get_priority_min(SCHED_RR);
        allowed = pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0;
    }).join();
    return allowed;
}

TEST(HuroThread, RealTimeLevelWhenPermitted)
{
    const bool may = _may_use_rr();
    probe p;
    // Real-time is enabled only around this one creation and switched off afterwards, so other
    // tests get the default.
    k_thread_test_allow_realtime(1);
    ASSERT_EQ(k_thread_create(nullptr, "lvl3", 3, probe::entry, &p), 0);
    _wait_recorded(p);
    k_thread_test_allow_realtime(0);
    if (may) {
        EXPECT_EQ(p.policy.load(), SCHED_RR);
        // Test builds cap the level at the policy's minimum + 1.
        EXPECT_EQ(p.priority.load(), sched_get_priority_min(SCHED_RR) + 1);
    } else {
        EXPECT_EQ(p.policy.load(), SCHED_OTHER) << "a refused switch keeps the default scheduling";
    }
}

TEST(HuroThread, AsynchronousSignalsAreBlocked)
{
    sigset_t before, after;
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    probe p;
    ASSERT_EQ(k_thread_create(nullptr, "sigs", 0, probe::entry, &p), 0);
    _wait_recorded(p);
    // Asynchronous signals are blocked in the new thread.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGPIPE})
        EXPECT_EQ(sigismember(&p.mask, sig), 1) << "signal " << sig;
    // Fault and abort signals stay deliverable.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        EXPECT_EQ(sigismember(&p.mask, sig), 0) << "signal " << sig;
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT)) << "the creator's mask is restored";
    EXPECT_EQ(sigismember(&after, SIGUSR1), sigismember(&before, SIGUSR1));
}

TEST(HuroThread, ThreadExitEndsTheThread)
{
    static std::atomic<int> stage{0};
    auto entry = [](void *) -> void * {
        stage = 1;
        // k_thread_exit ends the thread from inside entry, so the lambda has no return.
        k_thread_exit();
    };
    ASSERT_EQ(k_thread_create(nullptr, "exit", 0, entry, nullptr), 0);
    while (stage.load() == 0) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(stage.load(), 1);
}

TEST(HuroThread, SelfIds)
{
    EXPECT_EQ(huro_thread_self(), static_cast<huro_thread_t>(pthread_self()));
    EXPECT_EQ(k_thread_self(), pthread_self());
    // huro_thread_self_id is the kernel thread id, which for the main thread equals the process
    // id.
    EXPECT_EQ(huro_thread_self_id(), static_cast<uint32_t>(getpid())) << "the main thread's id is the process id";
    uint32_t other = 0, kernel = 1;
    std::thread([&] {
        other = huro_thread_self_id();
        kernel = static_cast<uint32_t>(syscall(SYS_gettid));
    }).join();
    EXPECT_EQ(other, kernel);
    EXPECT_NE(other, static_cast<uint32_t>(getpid()));
}

TEST(HuroThread, TlsKeys)
{
    huro_tls_key_t key;
    ASSERT_EQ(huro_tls_key_create(&key), 0);
    EXPECT_EQ(huro_tls_key_get(key), nullptr);
    int here = 1, there = 2;
    EXPECT_EQ(huro_tls_key_set(key, &here), 0);
    void *seen_there = &here;
    std::thread([&] {
        // A fresh thread sees null. Its set must not change this thread's value.
        seen_there = huro_tls_key_get(key);
        huro_tls_key_set(key, &there);
    }).join();
    EXPECT_EQ(seen_there, nullptr) << "values are per thread";
    EXPECT_EQ(huro_tls_key_get(key), &here);
    EXPECT_EQ(huro_tls_key_delete(key), 0);
    errno = 0;
    // huro_ keys report errors as -1 with errno, while k_ keys return -EINVAL directly.
    EXPECT_EQ(huro_tls_key_set(key, &here), -1);
    EXPECT_EQ(errno, EINVAL);

    k_tls_key_t k;
    ASSERT_EQ(k_tls_key_create(&k), 0);
    EXPECT_EQ(k_tls_key_set(k, &there), 0);
    EXPECT_EQ(k_tls_key_get(k), &there);
    EXPECT_EQ(k_tls_key_delete(k), 0);
    EXPECT_EQ(k_tls_key_delete(k), -EINVAL);
}

}  // namespace

namespace {

std::atomic<size_t> g_stack_size{0};

// Records the running thread's real stack size, or 0 when pthread_getattr_np fails, in which case
// the poll below times out.
void *_record_stack_size(void *)
{
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    g_stack_size = size;
    return nullptr;
}

}  // namespace

// Every platform thread gets the same explicit stack, whatever the C library's default is.
TEST(HuroThread, StackSizeIsExplicit)
{
    g_stack_size = 0;
    ASSERT_EQ(k_thread_create(nullptr, "stack", 0, _record_stack_size, nullptr), 0);
    // Polls for up to about 5s for the new thread to report its size.
    for (int i = 0; i < 5000 && g_stack_size.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(g_stack_size.load(), k_thread_stack_size());
    EXPECT_GE(k_thread_stack_size(), (size_t)K_THREAD_STACK_SIZE);
}

// One representative per kind of fatal report of the base services.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "huro_lock.h"
#include "huro_log.h"
#include "huro_mm.h"
#include "huro_thread.h"
#include "test_support.h"

namespace {

// Log sink that sends every report to stderr, the stream that EXPECT_DEATH matches against.
void _to_stderr(int, const char *fmt, va_list args)
{
    vfprintf(stderr, fmt, args);
}

class HuroDeath : public ::testing::Test {
   protected:
    void SetUp() override { velmo_test::use_threadsafe_death_tests(); }
};

TEST_F(HuroDeath, BugReportNamesThreadFileLineAndCaller)
{
    // Each death statement sets the sink itself, so the process that dies writes its report where
    // the regex can see it.
    EXPECT_DEATH(
        {
            huro_set_vlog_func(_to_stderr);
            bug_slowpath("huro/x.c", 42, reinterpret_cast<void *>(0xbeef), "table %s\n", "broken");
        },
        "------------\\[ cut here \\]------------\n"
        "BUG\\(thread-thread/0x[0-9a-f]+\\): huro/x\\.c:42, caller=0xbeef\n"
        "table broken");
    EXPECT_DEATH(
        {
            huro_set_vlog_func(_to_stderr);
            HURO_BUG_ON(1 + 1 == 2);
        },
        "BUG\\(thread-thread/0x[0-9a-f]+\\): .*base_death_test\\.cpp:[0-9]+, caller=");
}

TEST_F(HuroDeath, PanicLogsAndEnds)
{
    EXPECT_DEATH(
        {
            huro_set_vlog_func(_to_stderr);
            huro_panic("gave up: %d\n", 3);
        },
        "gave up: 3");
}

TEST_F(HuroDeath, FailedAllocationIsFatal)
{
    EXPECT_DEATH(
        {
            huro_set_vlog_func(_to_stderr);
            huro_mm_set_test_hook([](size_t size, void *) { return size == 77 ? 1 : 0; }, nullptr);
            huro_malloc(77);
        },
        "huro_malloc 77 byte failed");
    EXPECT_DEATH(
        {
            huro_set_vlog_func(_to_stderr);
            huro_calloc(SIZE_MAX / 16 + 1, 32);  // the product overflows
        },
        "huro_malloc -?[0-9]+ byte failed");
}

TEST_F(HuroDeath, LockMisuseIsFatal)
{
    EXPECT_DEATH(
        {
            huro_set_vlog_func(_to_stderr);
            huro_lock_t lock = huro_lock_create(1);
            huro_lock_unlock(lock);  // never taken
        },
        "cut here(.|\n)*pthread_mutex_unlock.*failed");
    EXPECT_DEATH(
        {
            huro_set_vlog_func(_to_stderr);
            k_lock_t lock;
            k_lock_init(&lock);
            k_lock_lock(&lock);
            k_lock_destroy(&lock);  // still held
        },
        "pthread_mutex_destroy.*failed: Device or resource busy");
}

// Gives up the right to real-time scheduling (and, as root, its identity), starts a level-5 thread and exits with
// 0 when that thread kept the default scheduling.
[[noreturn]] void _level_five_without_rights()
{
    k_thread_test_allow_realtime(1);
    struct rlimit none = {0, 0};
    // A zero RLIMIT_RTPRIO forbids real-time priorities. Root ignores that limit, so root also
    // switches to uid 65534.
    setrlimit(RLIMIT_RTPRIO, &none);
    if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
    struct probe_t {
        k_event_t done;
        int policy;
    } probe;
    // The event makes the main thread wait until the new thread has written policy.
    k_event_init(&probe.done);
    auto entry = [](void *arg) -> void * {
        auto *p = static_cast<probe_t *>(arg);
        struct sched_param param;
        pthread_getschedparam(pthread_self(), &p->policy, &param);
        k_event_set(&p->done);
        return nullptr;
    };
    if (k_thread_create(nullptr, "norights", 5, entry, &probe) != 0) _exit(4);
    k_event_wait(&probe.done);
    // Exit codes 3 to 5 tell apart the steps that can fail, and only 0 passes the EXPECT_EXIT.
    _exit(probe.policy == SCHED_OTHER ? 0 : 5);
}

TEST_F(HuroDeath, RealTimeLevelFallsBackWithoutPermission)
{
    EXPECT_EXIT(_level_five_without_rights(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

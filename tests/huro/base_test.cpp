/*
 * Unit tests for the huro base layer: atomic counters, the intrusive doubly linked list, the log
 * sink and level filter with warning reports, the allocator, system facts such as the UUID and OS
 * version strings, signal setup, and the clocks and sleep calls. Each test drives the library only
 * through its public calls. Results are checked against hand-worked values, the C library, uname
 * and sysconf. The log tests share the global g_lines, which the _capture sink fills; the HuroLog
 * fixture installs that sink before each test and removes it afterwards. Tests that redirect
 * standard output or install a signal handler restore the previous state before they check
 * anything.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <syslog.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "huro_atomic.h"
#include "huro_list.h"
#include "huro_log.h"
#include "huro_mm.h"
#include "huro_sys.h"
#include "huro_thread.h"
#include "huro_time.h"

namespace {

using namespace std::chrono_literals;

// ---- atomics ----

TEST(HuroAtomic, CounterOperations)
{
    huro_atomic_t v = 1;
    // dec_and_test and inc_and_test return 1 only when the new value is zero: here 1 -> 0 gives 1,
    // 2 -> 1 gives 0, and -1 -> 0 gives 1.
    EXPECT_EQ(huro_atomic_dec_and_test(&v), 1);
    EXPECT_EQ(huro_atomic_read(&v), 0);
    huro_atomic_set(&v, 2);
    EXPECT_EQ(huro_atomic_dec_and_test(&v), 0);
    EXPECT_EQ(huro_atomic_read(&v), 1);
    huro_atomic_set(&v, -1);
    EXPECT_EQ(huro_atomic_inc_and_test(&v), 1);
    EXPECT_EQ(huro_atomic_inc_and_test(&v), 0);
    // The operand comes first, the counter second.
    EXPECT_EQ(huro_atomic_add_return(5, &v), 6);
    // Traced: after the two inc_and_test calls v is 1, so add_return(5) gives 6, sub_return(2)
    // gives 4, and inc, dec, dec leave 3.
    EXPECT_EQ(huro_atomic_sub_return(2, &v), 4);
    huro_atomic_inc(&v);
    huro_atomic_dec(&v);
    huro_atomic_dec(&v);
    EXPECT_EQ(huro_atomic_read(&v), 3);
    // cmpxchg always returns the value it found, so a caller detects success by comparing that
    // result with the expected value (3 here); the failed swap leaves 9 in place.
    EXPECT_EQ(huro_atomic_cmpxchg(&v, 3, 9), 3) << "the value before, on success";
    EXPECT_EQ(huro_atomic_cmpxchg(&v, 3, 7), 9) << "the value before, on failure";
    EXPECT_EQ(huro_atomic_read(&v), 9);
    EXPECT_EQ(huro_atomic_xchg(&v, 4), 9);
    EXPECT_EQ(huro_atomic_read(&v), 4);
}

TEST(HuroAtomic, IntptrOperations)
{
    huro_atomic_intptr_t v = 10;
    // Traced: 10 - 3 = 7, 7 + 3 = 10; then 1 -> 0 makes dec_and_test report 1 and 0 -> 1 makes
    // inc_and_test report 0; inc then dec leaves 1 for the cmpxchg to 5.
    EXPECT_EQ(huro_atomic_intptr_sub_return(3, &v), 7);
    EXPECT_EQ(huro_atomic_intptr_read(&v), 7);
    EXPECT_EQ(huro_atomic_intptr_add_return(3, &v), 10);
    huro_atomic_intptr_set(&v, 1);
    EXPECT_EQ(huro_atomic_intptr_dec_and_test(&v), 1);
    EXPECT_EQ(huro_atomic_intptr_inc_and_test(&v), 0);
    huro_atomic_intptr_inc(&v);
    huro_atomic_intptr_dec(&v);
    EXPECT_EQ(huro_atomic_intptr_cmpxchg(&v, 1, 5), 1);
    EXPECT_EQ(huro_atomic_intptr_xchg(&v, 8), 5);
    if (sizeof(intptr_t) > sizeof(int)) {
        // add_return and sub_return hand back the new value converted to int.
        const auto above_int = static_cast<intptr_t>((uint64_t{1} << 32) + 5);  // only reached where it fits
        huro_atomic_intptr_set(&v, above_int);
        // (1 << 32) + 5 keeps only its low 32 bits, 5, when converted to int, while the stored
        // intptr keeps the full value.
        EXPECT_EQ(huro_atomic_intptr_add_return(0, &v), 5);
        EXPECT_EQ(huro_atomic_intptr_read(&v), above_int);
    }
    // The barriers have no observable result on one thread; these calls only show that they
    // compile and run.
    huro_mb();
    huro_rmb();
    huro_wmb();
}

TEST(HuroAtomic, ConcurrentIncrementsAreNotLost)
{
    huro_atomic_t v = 0;
    std::vector<std::thread> threads;
    // 4 threads each add 10000, so any lost update would leave the total below 40000.
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; i++) huro_atomic_inc(&v);
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(huro_atomic_read(&v), 40000);
}

// ---- intrusive list ----

struct node {
    int value;
    list_head link;
};

// Walks the list from head->next around to head and maps each link back to its enclosing node, so
// the vector shows the list order.
std::vector<int> _values(list_head *head)
{
    std::vector<int> out;
    list_head *pos;
    list_for_each(pos, head) out.push_back(list_entry(pos, node, link)->value);
    return out;
}

TEST(HuroList, FrontTailMoveSpliceAndPoison)
{
    // LIST_HEAD makes an empty list whose next and prev both point at the head itself.
    LIST_HEAD(head);
    EXPECT_TRUE(list_empty(&head));
    EXPECT_EQ(head.next, &head);
    EXPECT_EQ(head.prev, &head);
    node n[5] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}, {4, {}}};
    list_add_tail(&n[1].link, &head);
    list_add_tail(&n[2].link, &head);
    // list_add inserts right after the head, at the front, while list_add_tail inserts before the
    // head, at the back, giving 0, 1, 2.
    list_add(&n[0].link, &head);
    EXPECT_EQ(_values(&head), std::vector<int>({0, 1, 2}));
    list_move_tail(&n[0].link, &head);
    EXPECT_EQ(_values(&head), std::vector<int>({1, 2, 0}));

    list_del(&n[2].link);
    // list_del leaves fixed non-null marker values in both links instead of self-links, and
    // list_is_poisoned recognizes them, so a removed element can be told apart from a listed one.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(n[2].link.next), 0x100101u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(n[2].link.prev), 0x200203u);
    EXPECT_TRUE(list_is_poisoned(&n[2].link));
    EXPECT_FALSE(list_is_poisoned(&n[1].link));
    EXPECT_EQ(_values(&head), std::vector<int>({1, 0}));

    LIST_HEAD(other);
    list_add_tail(&n[3].link, &other);
    list_add_tail(&n[4].link, &other);
    EXPECT_EQ(list_first_entry(&other, node, link), &n[3]);
    // The spliced elements go in front of head's existing ones (3, 4 before 1, 0), and the _init
    // form resets other to an empty list.
    list_splice_init(&other, &head);
    EXPECT_TRUE(list_empty(&other));
    EXPECT_EQ(_values(&head), std::vector<int>({3, 4, 1, 0}));

    list_del_init(&n[4].link);
    EXPECT_TRUE(list_empty(&n[4].link)) << "an element deleted with init links to itself";
    list_head *pos, *tmp;
    // The safe form saves pos->next in tmp before the body runs; plain list_for_each would follow
    // the marker value that list_del writes into pos->next.
    list_for_each_safe(pos, tmp, &head) list_del(pos);
    EXPECT_TRUE(list_empty(&head));
}

// ---- platform log ----

struct captured {
    int level;
    std::string text;
};
std::vector<captured> g_lines;

// Formats into a 512-byte stack buffer, so longer messages are truncated, and records the level
// passed by the log layer.
void _capture(int level, const char *fmt, va_list args)
{
    char buf[512];
    vsnprintf(buf, sizeof buf, fmt, args);
    g_lines.push_back({level, buf});
}

// Installs the capturing sink and a level for one test; restores the defaults afterwards.
class HuroLog : public ::testing::Test {
   protected:
    // Clearing g_lines first keeps lines from earlier tests out of this test's counts.
    void SetUp() override
    {
        g_lines.clear();
        huro_set_vlog_func(_capture);
        huro_set_log_level(3);
    }
    void TearDown() override
    {
        // Passing nullptr puts back the syslog sink, as SinkChangeKeepsLevelAndNullRestoresSyslog
        // checks.
        huro_set_vlog_func(nullptr);
        huro_set_log_level(3);
    }
};

TEST_F(HuroLog, LevelFiltersMessages)
{
    struct {
        int level_set, message_level;
        bool delivered;
    } cases[] = {{3, 4, false}, {3, 3, true}, {3, 0, true}, {0, 1, false}, {7, 7, true}, {0, 0, true}};
    for (const auto &c : cases) {
        g_lines.clear();
        huro_set_log_level(c.level_set);
        huro_log(c.message_level, "m %d", c.message_level);
        ASSERT_EQ(g_lines.size(), c.delivered ? 1u : 0u) << c.level_set << "/" << c.message_level;
        if (c.delivered) {
            EXPECT_EQ(g_lines[0].level, c.message_level);
            // The sink gets the formatted text unchanged, with no prefix or newline added.
            EXPECT_EQ(g_lines[0].text, "m " + std::to_string(c.message_level)) << "nothing is added";
        }
    }
}

TEST_F(HuroLog, OutOfRangeLevelsAreIgnored)
{
    huro_set_log_level(5);
    // Only 0..7 is accepted; any other value leaves the previous level (5) in place.
    for (int bad : {8, -1, 100, -100}) {
        huro_set_log_level(bad);
        EXPECT_EQ(huro_get_log_level(), 5) << bad;
    }
    huro_set_log_level(0);
    EXPECT_EQ(huro_get_log_level(), 0);
    huro_set_log_level(7);
    EXPECT_EQ(huro_get_log_level(), 7);
}

TEST_F(HuroLog, PrintfFormsLogAtLevelZero)
{
    huro_set_log_level(0);
    huro_printf("p%s", "1");
    // The lambdas build a real va_list so that the v-forms are tested with the argument handling
    // they need.
    auto vp = [](const char *fmt, ...) {
        va_list args;
        va_start(args, fmt);
        huro_vprintf(fmt, args);
        va_end(args);
    };
    vp("p%d", 2);
    auto vl = [](int level, const char *fmt, ...) {
        va_list args;
        va_start(args, fmt);
        huro_vlog(level, fmt, args);
        va_end(args);
    };
    vl(0, "v%d", 3);
    // The level-1 line is dropped because the level is 0, so only the three level-0 lines arrive.
    vl(1, "filtered");
    ASSERT_EQ(g_lines.size(), 3u);
    EXPECT_EQ(g_lines[0].text, "p1");
    EXPECT_EQ(g_lines[1].text, "p2");
    EXPECT_EQ(g_lines[2].text, "v3");
    for (const auto &l : g_lines) EXPECT_EQ(l.level, 0);
}

TEST_F(HuroLog, SinkChangeKeepsLevelAndNullRestoresSyslog)
{
    huro_set_log_level(6);
    huro_set_vlog_func(nullptr);
    // A null sink selects the C library's vsyslog; changing the sink never touches the level.
    EXPECT_EQ(huro_get_vlog_func(), &vsyslog);
    EXPECT_EQ(huro_get_log_level(), 6);
    huro_set_vlog_func(_capture);
    EXPECT_EQ(huro_get_vlog_func(), &_capture);
}

TEST_F(HuroLog, WarningReportsLogAndReturn)
{
    huro_set_log_level(4);
    warn_slowpath_fmt("file.c", 12, reinterpret_cast<void *>(0x1234), "detail %d\n", 7);
    // fmt emits a cut line, a header naming the thread, file, line and caller address, then the
    // caller's text; the null form emits the first two only.
    ASSERT_EQ(g_lines.size(), 3u);
    EXPECT_EQ(g_lines[0].text, "------------[ cut here ]------------\n");
    EXPECT_TRUE(g_lines[1].text.starts_with("BUG(thread-thread/0x")) << g_lines[1].text;
    EXPECT_TRUE(g_lines[1].text.ends_with("): file.c:12, caller=0x1234\n")) << g_lines[1].text;
    EXPECT_EQ(g_lines[2].text, "detail 7\n");
    // Delivered at level 4 and dropped at level 3 below, so HURO_LOG_WARNING is 4.
    for (const auto &l : g_lines) EXPECT_EQ(l.level, HURO_LOG_WARNING);
    g_lines.clear();
    warn_slowpath_null("f.c", 1, nullptr);
    EXPECT_EQ(g_lines.size(), 2u);
    g_lines.clear();
    huro_set_log_level(3);
    HURO_WARN_ON(true);
    EXPECT_TRUE(g_lines.empty()) << "warnings follow the level";
}

// The "vlog_func_p" trace line reaches standard output only in builds with HURO_LOG_TRACE_STDOUT.
TEST_F(HuroLog, NothingReachesStandardOutput)
{
    // Flushing before the redirect keeps earlier buffered output out of the file, and the flush
    // after the calls pushes anything they buffered into it before stdout is restored.
    fflush(stdout);
    char path[] = "/tmp/huro_log_stdout_XXXXXX";
    const int capture = mkstemp(path);
    ASSERT_GE(capture, 0);
    const int saved = dup(STDOUT_FILENO);
    dup2(capture, STDOUT_FILENO);
    huro_log(3, "to the sink only");
    huro_log(7, "filtered");
    huro_printf("printf form");
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    const off_t written = lseek(capture, 0, SEEK_END);
    close(capture);
    unlink(path);
    // The file must stay empty; the two sink lines are the level-3 message and the level-0 printf,
    // since level 7 is above the fixture's level 3.
    EXPECT_EQ(written, 0);
    EXPECT_EQ(g_lines.size(), 2u);
}

// ---- memory ----

TEST(HuroMemory, AllocatorBasics)
{
    EXPECT_EQ(huro_strdup(nullptr), nullptr);
    void *p = huro_malloc(3);
    // Even a 3-byte request comes back 8-byte aligned.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    p = huro_realloc(p, 4096);
    ASSERT_NE(p, nullptr);
    huro_free(p);
    // huro_memused falls back to 0 once the only block is freed, so the realloc kept the
    // accounting balanced.
    EXPECT_EQ(huro_memused(), 0u);
    huro_free(nullptr);
}

TEST(HuroMemory, FailedReallocLeavesTheBlock)
{
    char *p = huro_strdup("keep");
    // The hook returns 1 for every allocation, which makes the realloc fail; it is removed at once
    // so later tests allocate normally.
    huro_mm_set_test_hook([](size_t, void *) { return 1; }, nullptr);
    EXPECT_EQ(huro_realloc(p, 1 << 20), nullptr);
    huro_mm_set_test_hook(nullptr, nullptr);
    // A failed realloc returns nullptr and leaves the old block allocated and unchanged, so the
    // caller must keep and free it.
    EXPECT_STREQ(p, "keep");
    huro_free(p);
}

// ---- system facts ----

bool _all_hex(const char *s)
{
    return std::all_of(s, s + strlen(s), [](char c) { return isxdigit(c) != 0; });
}

TEST(HuroSys, Uuid)
{
    char buf[128];
    // 33 bytes is the smallest accepted size: 32 hex digits plus the terminator. Smaller sizes
    // fail with EINVAL, and any nonzero one still gets an empty string.
    for (size_t small : {0, 1, 32}) {
        memset(buf, 'x', sizeof buf);
        errno = 0;
        EXPECT_EQ(huro_get_uuid(buf, small), -1) << small;
        EXPECT_EQ(errno, EINVAL);
        if (small) {
            EXPECT_EQ(buf[0], '\0');
        }
    }
    ASSERT_EQ(huro_get_uuid(buf, 33), 0);
    EXPECT_EQ(strlen(buf), 32u);
    EXPECT_TRUE(_all_hex(buf)) << buf;
    const std::string first = buf;
    ASSERT_EQ(huro_get_uuid(buf, sizeof buf), 0);
    EXPECT_EQ(strlen(buf), 32u) << "a larger buffer gets hexadecimal digits only";
    EXPECT_TRUE(_all_hex(buf)) << buf;
    // Two calls must give different values.
    EXPECT_NE(first, buf);
}

TEST(HuroSys, OsVersion)
{
    char buf[512];
    errno = 0;
    memset(buf, 'x', sizeof buf);
    // 63 bytes is refused with EINVAL, and the buffer is still emptied.
    EXPECT_EQ(huro_os_version(buf, 63), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(buf[0], '\0');
    ASSERT_EQ(huro_os_version(buf, sizeof buf), 0);
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    EXPECT_TRUE(std::string(buf).starts_with("Linux version ")) << buf;
    EXPECT_NE(std::string(buf).find(u.release), std::string::npos) << buf;
    ASSERT_EQ(huro_os_version(buf, 64), 0);
    // With 64 bytes the text is cut to 63 characters plus the terminator rather than refused.
    EXPECT_EQ(strlen(buf), 63u);
}

TEST(HuroSys, SmallFacts)
{
    char *a = huro_get_data_path();
    char *b = huro_get_data_path();
    EXPECT_STREQ(a, ".");
    EXPECT_STREQ(b, ".");
    // Each call returns a new allocation that the caller frees with huro_free.
    EXPECT_NE(a, b) << "a fresh string each time";
    huro_free(a);
    huro_free(b);
    EXPECT_GE(huro_processors_count(), 1);
    EXPECT_EQ(huro_processors_count(), static_cast<int>(k_processors_count()));
    // The count is the number of online processors from sysconf.
    EXPECT_EQ(k_processors_count(), sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_STREQ(huro_get_git_branch(), "Unknown_Branch");
    EXPECT_STREQ(huro_get_git_commit(), "Unknown_Commit");
    int obj;
    // get returns its argument unchanged, and put accepts it back.
    EXPECT_EQ(huro_platform_obj_get(&obj), &obj);
    huro_platform_obj_put(&obj);
}

TEST(HuroSys, SignalInitIgnoresSigpipe)
{
    k_signal_init();
    struct sigaction sa;
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
    // With SIGPIPE ignored, writing to a pipe whose read end is closed fails with EPIPE instead of
    // ending the test process.
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    errno = 0;
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
    // These init calls are run only to show that they return; their effects are not checked here.
    os_thread_init();
    k_huro_mm_init();
    os_time_init();
}

// ---- time ----

TEST(HuroTime, ClocksAgree)
{
    k_time_init();
    // ns is read first, so the later us and ms readings can only be equal or larger after
    // division; huro_tick_now therefore counts milliseconds.
    const huro_ts_t ns = huro_tick_ns();
    const huro_ts_t us = huro_tick_us();
    const huro_ts_t ms = huro_tick_now();
    EXPECT_LE(ns / 1000, us);
    EXPECT_LE(ns / 1000000, ms);
    EXPECT_LE(huro_start_tick_ns(), ns);
    EXPECT_EQ(huro_start_tick_ms(), huro_start_tick_ns() / 1000000);
    EXPECT_EQ(huro_start_tick_us(), huro_start_tick_ns() / 1000);
    EXPECT_EQ(huro_start_time_ms(), huro_start_time_us() / 1000);
    EXPECT_EQ(huro_start_time_sec(), huro_start_time_us() / 1000000);
    const huro_ts_t now_sec = static_cast<huro_ts_t>(time(nullptr));
    // Subtracting the smaller value from the larger keeps the difference from going negative; the
    // two wall clocks may differ by up to 2 seconds.
    EXPECT_LE(huro_time_sec() > now_sec ? huro_time_sec() - now_sec : now_sec - huro_time_sec(), 2u);
    EXPECT_LE(huro_time_ms() / 1000 - huro_time_sec(), 1u);
    EXPECT_LE(huro_start_time_sec(), huro_time_sec());
}

volatile sig_atomic_t g_interrupts;

TEST(HuroTime, SleepResumesAfterASignal)
{
    struct sigaction sa = {}, old;
    // The handler only counts, using sig_atomic_t so that the write is valid inside a signal
    // handler.
    sa.sa_handler = [](int) { g_interrupts = g_interrupts + 1; };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: nanosleep returns EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    g_interrupts = 0;
    const pthread_t sleeper = pthread_self();
    // pthread_kill aims SIGUSR1 at the sleeping test thread rather than at any thread in the
    // process.
    std::thread interrupter([&] {
        std::this_thread::sleep_for(500ms);
        pthread_kill(sleeper, SIGUSR1);
    });
    const huro_ts_t start = huro_tick_now();
    huro_usleep(1500000);
    const huro_ts_t slept = huro_tick_now() - start;
    interrupter.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(g_interrupts, 1);
    // The signal arrives after about 500 ms, yet the full 1500 ms still pass, so huro_usleep
    // resumes after EINTR for the time left; 5000 ms of slack allows for a loaded machine.
    EXPECT_GE(slept, 1500u);
    EXPECT_LT(slept, 1500u + 5000u);

    const huro_ts_t start_ms = huro_tick_now();
    huro_msleep(20);
    EXPECT_GE(huro_tick_now() - start_ms, 20u);
}

}  // namespace

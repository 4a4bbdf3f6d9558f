// Reference objects: destruction with and without delete, bound calls, read and write inside them, the
// caller_free and modify_async flags, the handle table's limit and the per-thread records.
// test-labels: tsan
#include <errno.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "huro_log.h"
#include "huro_mpq.h"
#include "huro_refobj.h"
#include "huro_refobj_kernel.h"
#include "huro_thread.h"
#include "huro_time.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// A queue of its own for the bound calls.
struct RefObj : ::testing::Test {
    // Stays HURO_HANDLE_NONE until SetUp creates the queue; each TEST_F gets a fresh queue, and
    // bound calls in the tests go through it.
    huro_mpq_t q = HURO_HANDLE_NONE;
    void SetUp() override
    {
        q = huro_mpq_create(0, 1000, "refobj-test", nullptr, nullptr, nullptr);
        ASSERT_FALSE(huro_handle_is_none(q));
    }
    // Every test must let its queued bound functions finish, because their arguments point at
    // locals of the test body.
    void TearDown() override { EXPECT_EQ(huro_mpq_destroy_wait(q), 0); }
};

// Shared by several tests; each test resets it to 0 before counting, so only its own callbacks are
// counted.
std::atomic<int> g_runs;
// Passed as the callback to hold, read and write; one increment shows the lock was taken and the
// callback ran exactly once.
void count_run(void *, uintptr_t, uintptr_t *)
{
    g_runs++;
}

// Runs the words' operation on the object bound to the call; stores its result and errno.
struct bound_case {
    int (*op)(huro_ref_t, huro_ref_func_t, uintptr_t, ...);
    huro_ref_t ref;
    // Preset to -2 by the test, so a bound function that never ran is told apart from both 0 and
    // -1.
    int result;
    int err;
    huro_refobj_t robj;
};

// Runs on the queue's thread with robj set to the object the call is bound to; argv[0] carries the
// bound_case. errno is cleared first so err reflects only this operation.
void run_bound(const huro_ts_t *, huro_refobj_t robj, uintptr_t, uintptr_t *argv)
{
    auto *c = reinterpret_cast<bound_case *>(argv[0]);
    c->robj = robj;
    errno = 0;
    c->result = c->op(c->ref, count_run, 0);
    c->err = errno;
}

TEST_F(RefObj, ReadAndWriteInsideABoundCallUseTheBoundHold)
{
    // Not recursive: a second read lock on this thread would be fatal, so success shows no relock.
    huro_ref_t ref = huro_ref_create(nullptr, nullptr, 0, 0, 0);
    ASSERT_FALSE(huro_handle_is_none(ref));
    // Both operations use the same object, so the second pass also shows that the first left no
    // lock behind.
    for (auto op : {huro_ref_read, huro_ref_write}) {
        g_runs = 0;
        bound_case c = {op, ref, -2, 0, nullptr};
        ASSERT_EQ(huro_mpq_call(q, ref, "run_bound", run_bound, 1, (uintptr_t)&c), 0);
        // Read right after huro_mpq_call returns, so the test relies on that call having run
        // run_bound by then.
        EXPECT_EQ(c.result, 0);
        EXPECT_EQ(g_runs, 1);
        // The object handed to the bound function maps back to the handle the call was bound to.
        EXPECT_EQ(huro_refobj_id(c.robj), ref);
    }
    EXPECT_EQ(huro_ref_destroy(ref, 1), 0);
}

std::atomic<bool> g_bound_done;
// Stores 1 through argv[0] only after its own write returned. The 150 ms sleep is the window in
// which an outside writer must stay blocked.
void sleep_after_write(const huro_ts_t *, huro_refobj_t robj, uintptr_t, uintptr_t *argv)
{
    EXPECT_EQ(huro_ref_write(huro_refobj_id(robj), count_run, 0), 0);
    reinterpret_cast<std::atomic<int> *>(argv[0])->store(1);
    std::this_thread::sleep_for(150ms);
    g_bound_done = true;
}

// Runs as the outside writer's callback; it passes only if that writer waited for the bound
// function to end.
void expect_bound_done(void *, uintptr_t, uintptr_t *)
{
    EXPECT_TRUE(g_bound_done.load());
}

TEST_F(RefObj, WriteInsideABoundCallLeavesItsSharedHold)
{
    huro_ref_t ref = huro_ref_create(nullptr, nullptr, 0, 0, 0);
    g_bound_done = false;
    std::atomic<int> wrote{0};
    // Queued, not called: the test spins on wrote until the bound write is done, then competes
    // with the still-running bound function.
    ASSERT_EQ(huro_mpq_queue(q, -1, ref, "sleep_after_write", sleep_after_write, 1, (uintptr_t)&wrote), 0);
    while (!wrote.load()) std::this_thread::sleep_for(1ms);
    // The bound function holds the object shared again: an outside writer waits for it to end.
    EXPECT_EQ(huro_ref_write(ref, expect_bound_done, 0), 0);
    EXPECT_EQ(huro_ref_destroy(ref, 1), 0);
}

TEST_F(RefObj, DestroyWithoutAndWithDelete)
{
    huro_ref_t ref = huro_ref_create(nullptr, nullptr, 0, 0, 0);
    struct Step {
        int (*call)(huro_ref_t);
        int result;
        int err;
    };
    auto destroy0 = [](huro_ref_t r) { return huro_ref_destroy(r, 0); };
    auto destroy1 = [](huro_ref_t r) { return huro_ref_destroy(r, 1); };
    auto hold = [](huro_ref_t r) { return huro_ref_hold(r, count_run, 0); };
    auto read = [](huro_ref_t r) { return huro_ref_read(r, count_run, 0); };
    auto write = [](huro_ref_t r) { return huro_ref_write(r, count_run, 0); };
    // Each step depends on the state the earlier ones left. destroy0 marks the object, so a repeat
    // gives EPERM; hold still works while read and write are refused. destroy1 deletes it, and
    // every later call fails with ENOENT or EINVAL.
    const Step steps[] = {
        {destroy0, 0, 0},   {destroy0, -1, EPERM}, {hold, 0, 0},           {read, -1, EPERM},
        {write, -1, EPERM}, {destroy1, 0, 0},      {destroy1, -1, ENOENT}, {hold, -1, EINVAL},
        {read, -1, EINVAL}, {write, -1, EINVAL},   {destroy0, -1, ENOENT},
    };
    int i = 0;
    for (const Step &s : steps) {
        errno = 0;
        EXPECT_EQ(s.call(ref), s.result) << "step " << i;
        // errno is checked only for failing steps; on success its value is not specified.
        if (s.result < 0) {
            EXPECT_EQ(errno, s.err) << "step " << i;
        }
        i++;
    }
}

void record_robj(const huro_ts_t *, huro_refobj_t robj, uintptr_t, uintptr_t *argv)
{
    *reinterpret_cast<huro_refobj_t *>(argv[0]) = robj;
}

// A call bound to an object that was destroyed without delete still runs, with HURO_REFOBJ_GONE in
// place of the object.
TEST_F(RefObj, ACallBoundToADestroyedObjectRunsWithTheGoneValue)
{
    huro_refobj_t seen = nullptr;
    huro_ref_t ref = huro_ref_create(nullptr, nullptr, 0, 0, 0);
    ASSERT_EQ(huro_ref_destroy(ref, 0), 0);
    ASSERT_EQ(huro_mpq_call(q, ref, "record_robj", record_robj, 1, (uintptr_t)&seen), 0);
    EXPECT_EQ(seen, HURO_REFOBJ_GONE);
    errno = 0;
    EXPECT_EQ(huro_refobj_read(seen, count_run, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(huro_ref_destroy(ref, 1), 0);

    seen = nullptr;
    ASSERT_EQ(huro_mpq_call(q, ref, "record_robj", record_robj, 1, (uintptr_t)&seen), 0);
    EXPECT_EQ(seen, HURO_REFOBJ_GONE) << "a stale handle binds as gone too";
    // A ref of -1 binds to no object. seen was HURO_REFOBJ_GONE before this call, so nullptr
    // proves the function ran and wrote it.
    ASSERT_EQ(huro_mpq_call(q, -1, "record_robj", record_robj, 1, (uintptr_t)&seen), 0);
    EXPECT_EQ(seen, nullptr);
}

// Atomic because note_dtor_thread could run on any thread.
std::atomic<k_thread_t> g_dtor_thread;
void note_dtor_thread(void *)
{
    g_dtor_thread = k_thread_self();
}

// state is 1 while the hold is inside its callback and 2 once it is leaving, so a destroy that
// sees 2 waited for it.
void hold_for_200ms(void *arg, uintptr_t, uintptr_t *)
{
    static_cast<std::atomic<int> *>(arg)->store(1);
    std::this_thread::sleep_for(200ms);
    static_cast<std::atomic<int> *>(arg)->store(2);
}

TEST_F(RefObj, CallerFreeDestroyWaitsForOtherThreadsAndFreesHere)
{
    std::atomic<int> state{0};
    // The fifth argument is the flag this test sets. state doubles as the destructor's argument.
    huro_ref_t ref = huro_ref_create(&state, note_dtor_thread, 0, 0, 1);
    std::thread other([&] { EXPECT_EQ(huro_ref_hold(ref, hold_for_200ms, 0), 0); });
    while (state.load() == 0) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(huro_ref_destroy(ref, 1), 0);
    EXPECT_EQ(state.load(), 2) << "returned before the other thread let go";
    // The destructor ran on the thread that called destroy, not on the thread that held the
    // object.
    EXPECT_TRUE(pthread_equal(g_dtor_thread.load(), k_thread_self()));
    other.join();
}

// Gate protocol: 1 when entered, then it blocks until the test stores 2, and 3 on the way out.
void block_until(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    auto *gate = reinterpret_cast<std::atomic<int> *>(argv[0]);
    gate->store(1);
    while (gate->load() != 2) std::this_thread::sleep_for(1ms);
    gate->store(3);
}

TEST_F(RefObj, ModifyAsyncDoesNotWaitForBoundFunctions)
{
    // The third argument is the flag this test sets, unlike every other create here.
    huro_ref_t ref = huro_ref_create(nullptr, nullptr, 1, 0, 0);
    std::atomic<int> gate{0};
    ASSERT_EQ(huro_mpq_queue(q, -1, ref, "block_until", block_until, 1, (uintptr_t)&gate), 0);
    while (gate.load() != 1) std::this_thread::sleep_for(1ms);
    g_runs = 0;
    EXPECT_EQ(huro_ref_write(ref, count_run, 0), 0);
    EXPECT_EQ(huro_ref_destroy(ref, 0), 0);
    EXPECT_EQ(g_runs, 1);
    // Both the write and destroy0 returned while the bound function was still blocked at gate 1.
    EXPECT_EQ(gate.load(), 1) << "the bound function is still running";
    gate = 2;
    while (gate.load() != 3) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(huro_ref_destroy(ref, 1), 0);
}

TEST_F(RefObj, RecursiveObjectAllowsNestedReadLocks)
{
    huro_ref_t ref = huro_ref_create(nullptr, nullptr, 0, 1, 0);
    g_runs = 0;
    // A captureless lambda, so it converts to the plain function pointer the read API takes;
    // argv[0] carries the handle.
    auto nested = [](void *, uintptr_t, uintptr_t *argv) {
        EXPECT_EQ(huro_ref_read((huro_ref_t)argv[0], count_run, 0), 0);
    };
    EXPECT_EQ(huro_ref_read(ref, nested, 1, (uintptr_t)ref), 0);
    // Only the inner read calls count_run, so exactly 1 shows the nested read ran.
    EXPECT_EQ(g_runs, 1);
    EXPECT_EQ(huro_ref_destroy(ref, 1), 0);
}

// Two queues run functions bound to one object and both write from inside them at the same time.
struct upgrade_race {
    huro_ref_t ref;
    // Barrier for two bound functions: each counts itself in and waits until both have arrived.
    std::atomic<int> arrived{0};
    std::atomic<int> ok{0};
    std::atomic<int> deadlock_refused{0};
};

void slow_write(void *, uintptr_t, uintptr_t *)
{
    std::this_thread::sleep_for(20ms);
}

void bound_writer(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    auto *r = reinterpret_cast<upgrade_race *>(argv[0]);
    r->arrived++;
    while (r->arrived.load() < 2) std::this_thread::sleep_for(100us);
    if (huro_ref_write(r->ref, slow_write, 0) == 0) {
        r->ok++;
    } else {
        // A write that fails must fail with EDEADLK. The test then needs at least one success and
        // exactly two outcomes in all.
        EXPECT_EQ(errno, EDEADLK);
        r->deadlock_refused++;
    }
}

TEST_F(RefObj, TwoBoundWritersAtOnceDoNotEndTheProcess)
{
    huro_mpq_t q2 = huro_mpq_create(0, 100, "refobj-test-2", nullptr, nullptr, nullptr);
    ASSERT_FALSE(huro_handle_is_none(q2));
    // Repeated 20 times to vary the interleaving of the two writers.
    for (int round = 0; round < 20; round++) {
        upgrade_race r;
        r.ref = huro_ref_create(nullptr, nullptr, 0, 0, 0);
        // Each blocking huro_mpq_call is made from its own thread, one per queue, so both bound
        // functions can be in flight at once.
        std::thread a([&] { EXPECT_EQ(huro_mpq_call(q, r.ref, "bound_writer", bound_writer, 1, (uintptr_t)&r), 0); });
        std::thread b([&] { EXPECT_EQ(huro_mpq_call(q2, r.ref, "bound_writer", bound_writer, 1, (uintptr_t)&r), 0); });
        a.join();
        b.join();
        EXPECT_GE(r.ok.load(), 1);
        EXPECT_EQ(r.ok.load() + r.deadlock_refused.load(), 2);
        EXPECT_EQ(huro_ref_destroy(r.ref, 1), 0);
    }
    EXPECT_EQ(huro_mpq_destroy_wait(q2), 0);
}

TEST_F(RefObj, FullTableRefusesWithEoverflow)
{
    // With a limit of 8, exactly 8 creates succeed and the ninth fails with EOVERFLOW. The ASSERT
    // at 100 ends the loop if the limit is ignored.
    refobj_test_set_table_limit(8);
    std::vector<huro_ref_t> refs;
    for (;;) {
        huro_ref_t ref = huro_ref_create(nullptr, nullptr, 0, 0, 0);
        if (huro_handle_is_none(ref)) {
            EXPECT_EQ(errno, EOVERFLOW);
            break;
        }
        refs.push_back(ref);
        ASSERT_LT(refs.size(), 100u);
    }
    EXPECT_EQ(refs.size(), 8u) << "8 static slots and no growth";
    // The limit is restored before the next create, which must succeed again.
    refobj_test_set_table_limit(REFOBJ_TABLE_LIMIT);
    huro_ref_t more = huro_ref_create(nullptr, nullptr, 0, 0, 0);
    EXPECT_FALSE(huro_handle_is_none(more)) << "grows again below the limit";
    refs.push_back(more);
    for (huro_ref_t ref : refs) EXPECT_EQ(huro_ref_destroy(ref, 1), 0);
}

TEST_F(RefObj, IdleThreadRecordsAreCleanedUpPastSixtyFour)
{
    huro_ref_t ref = huro_ref_create(nullptr, nullptr, 0, 0, 0);
    // All alive at once, so that no two of them share a thread id.
    std::latch all_read(70);
    std::vector<std::thread> threads;
    for (int i = 0; i < 70; i++) {
        threads.emplace_back([&] {
            EXPECT_EQ(huro_ref_read(ref, count_run, 0), 0);
            all_read.arrive_and_wait();
        });
    }
    for (std::thread &t : threads) t.join();
    // 70 is above the sixty-four in the test's name; each thread left one record.
    EXPECT_EQ(refobj_test_thread_nodes(ref), 70u);
    EXPECT_EQ(huro_ref_read(ref, count_run, 0), 0);
    // The test thread's own read adds a 71st record; none is removed while they are young.
    EXPECT_EQ(refobj_test_thread_nodes(ref), 71u) << "records younger than a minute stay";
    // Ages every record, including the test thread's, so the next read drops all idle ones and
    // leaves just its own new record.
    refobj_test_age_thread_nodes(ref, 60000);
    EXPECT_EQ(huro_ref_read(ref, count_run, 0), 0);
    EXPECT_EQ(refobj_test_thread_nodes(ref), 1u) << "only this thread's fresh record is left";
    EXPECT_EQ(huro_ref_destroy(ref, 1), 0);
}

// Sends log output to stderr, where EXPECT_DEATH looks for the pattern.
void stderr_sink(int, const char *fmt, va_list args)
{
    vfprintf(stderr, fmt, args);
}

void nested_read(void *, uintptr_t, uintptr_t *argv)
{
    huro_ref_read((huro_ref_t)argv[0], count_run, 0);
}

TEST(RefObjDeathTest, NestedReadLockOnANonRecursiveObjectIsFatal)
{
    // The death test style is switched before EXPECT_DEATH runs its statement in a child process.
    velmo_test::use_threadsafe_death_tests();
    // In the child the object is created non-recursive (fourth argument 0), so the read nested
    // inside a read must abort with a message matching the pattern.
    EXPECT_DEATH(
        {
            huro_set_vlog_func(stderr_sink);
            huro_ref_t ref = huro_ref_create(nullptr, nullptr, 0, 0, 0);
            huro_ref_read(ref, nested_read, 1, (uintptr_t)ref);
        },
        "BUG\\(thread-");
}

}  // namespace

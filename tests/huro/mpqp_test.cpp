// Queue pools: the choice of a queue, growth and names, leases, shrinking (by hand and by the long-wait
// pool's idle check), the pool tail and pool destruction.
// test-labels: tsan
#include <errno.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "huro_mpq.h"
#include "huro_mpq_internal.h"
#include "huro_mpqp.h"
#include "huro_time.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Polls pred every 2 ms and gives up with false once the limit (3 s by default) has passed, so
// tests wait on observable state rather than on fixed sleeps.
template <typename Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = 3000ms)
{
    auto end = clock_type::now() + limit;
    while (!pred()) {
        if (clock_type::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Work that holds its queue until released; it records the queue and thread name it ran on.
struct Gate {
    // The handshake: gated stores 1 once it runs and spins until the test stores 2, then stores 3,
    // which tells release_and_wait that the work has returned and no longer holds its queue.
    std::atomic<int> state{0};  // 0 queued, 1 running, 2 released, 3 finished
    std::atomic<huro_mpq_t> ran_on{HURO_HANDLE_NONE};
    // Sized for a pthread thread name, which is at most 15 characters plus the terminator.
    char thread_name[16] = {};

    void release_and_wait()
    {
        state = 2;
        // A failed ASSERT here only returns from this void helper, not from the calling test,
        // which then goes on with the gate possibly still held.
        ASSERT_TRUE(wait_for([&] { return state.load() == 3; }));
    }
};

void gated(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    auto *g = reinterpret_cast<Gate *>(argv[0]);
    // The name and queue are recorded before state becomes 1, so a test that sees 1 can already
    // read them.
    pthread_getname_np(pthread_self(), g->thread_name, sizeof(g->thread_name));
    g->ran_on = huro_mpq_this();
    g->state = 1;
    while (g->state.load() != 2) std::this_thread::sleep_for(1ms);
    g->state = 3;
}

void noop(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *) {}

// Queues gated work and waits until it runs.
huro_mpq_t hold(huro_mpqp_t pool, Gate *g)
{
    // One word is passed: the gate's address, which gated reads back as argv[0].
    huro_mpq_t qid = huro_mpqp_queue(pool, -1, -1, "gated", gated, 1, (uintptr_t)g);
    EXPECT_FALSE(huro_handle_is_none(qid));
    // Waiting for state 1 leaves the queue busy with this work, so the next hold in the same test
    // sees it loaded.
    EXPECT_TRUE(wait_for([&] { return g->state.load() == 1; }));
    // The handle the pool returned must be the queue the work really ran on.
    EXPECT_EQ(g->ran_on.load(), qid);
    return qid;
}

bool idle(huro_mpq_t qid)
{
    // A queue is idle when nothing is listed on it; callers poll this because gated work that has
    // just returned may still be counted.
    return huro_mpq_queued_count(qid) == 0;
}

TEST(Mpqp, CreateRefusals)
{
    struct Case {
        int pool_size, max, max_idles;
        bool ok;
    };
    // Each limit is tested from both sides: pool size 0 and 65537 refused but 65536 accepted, max
    // 0 and 1000001 refused but 1 and 1000000 accepted, and the max_idles value just past the
    // accepted one refused; a negative max_idles such as -5 is accepted.
    const Case cases[] = {
        {0, 10, -1, false}, {65537, 10, -1, false},    {1, 0, -1, false},    {1, 1000001, -1, false},
        {1, 10, 0, false},  {1, 10, 715827883, false}, {65536, 1, -1, true}, {1, 1000000, 715827882, true},
        {1, 10, -5, true},
    };
    for (const Case &c : cases) {
        // Cleared each round so that a stale EINVAL from an earlier case cannot satisfy the check.
        errno = 0;
        huro_mpqp_t pool = huro_mpqp_create(c.pool_size, 0, c.max, c.max_idles, "T", nullptr, nullptr, nullptr);
        EXPECT_EQ(pool != nullptr, c.ok) << c.pool_size << " " << c.max << " " << c.max_idles;
        if (pool) {
            EXPECT_EQ(huro_mpqp_destroy(pool, 1), 0);
        } else {
            EXPECT_EQ(errno, EINVAL);
        }
    }
}

TEST(Mpqp, WorkGoesToTheLowerIndexOnTiesAndGrowsUnderLoad)
{
    huro_mpqp_t pool = huro_mpqp_create(4, 0, 100, -1, "TIE", nullptr, nullptr, nullptr);
    Gate a, b;
    huro_mpq_t q0 = hold(pool, &a);
    huro_mpq_t q1 = hold(pool, &b);
    // a is still running on q0, so the second work is not queued behind it.
    EXPECT_NE(q0, q1) << "a busy queue makes the pool grow";
    EXPECT_EQ(mpqp_test_queue(pool, 0), q0);
    EXPECT_EQ(mpqp_test_queue(pool, 1), q1);
    b.release_and_wait();
    a.release_and_wait();
    // Both queues must be empty before the calls below, so that their loads are equal.
    ASSERT_TRUE(wait_for([&] { return idle(q0) && idle(q1); }));
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(huro_mpqp_call(pool, -1, "noop", noop, 0), q0) << "equal load: the lower index";
    }
    errno = 0;
    // An argument count of 65 is refused with E2BIG; the unchanged count of 2 shows the refusal
    // created no queue.
    EXPECT_EQ(huro_mpqp_queue(pool, -1, -1, "noop", noop, 65), -1);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(mpqp_test_queue_count(pool), 2);
    EXPECT_EQ(huro_mpqp_destroy(pool, 1), 0);
}

TEST(Mpqp, LongWaitPoolNamesItsQueuesByIndex)
{
    huro_mpqp_t ltwp = huro_ltwp();
    // The long-wait pool is shared by every test, so it is emptied first; that makes indexes start
    // again at 0.
    ASSERT_EQ(huro_mpqp_shrink_all(ltwp, 1), 0);
    Gate a, b;
    hold(ltwp, &a);
    EXPECT_STREQ(a.thread_name, "LTWP.0");
    hold(ltwp, &b);
    EXPECT_STREQ(b.thread_name, "LTWP.1") << "the first queue still has work pending";
    a.release_and_wait();
    b.release_and_wait();
    // Once both gates are released, shrink_all with 1 removes every queue, which the count of 0
    // confirms.
    EXPECT_EQ(huro_mpqp_shrink_all(ltwp, 1), 0);
    EXPECT_EQ(mpqp_test_queue_count(ltwp), 0);
}

TEST(Mpqp, LongWaitPoolGrowsOnDemandToSixtyFour)
{
    huro_mpqp_t ltwp = huro_ltwp();
    ASSERT_EQ(huro_mpqp_shrink_all(ltwp, 1), 0);
    std::vector<Gate> gates(64);
    std::vector<huro_mpq_t> qids;
    // Each hold keeps its queue busy, so each of the 64 works forces the pool to add one more
    // queue.
    for (Gate &g : gates) qids.push_back(hold(ltwp, &g));
    EXPECT_EQ(mpqp_test_queue_count(ltwp), 64);
    // Sorting allows the duplicate check and the binary_search below.
    std::sort(qids.begin(), qids.end());
    EXPECT_EQ(std::unique(qids.begin(), qids.end()), qids.end()) << "every busy queue made a new one";
    // The 65th work gets no new queue but lands on one of the 64 busy ones.
    huro_mpq_t extra = huro_mpqp_queue(ltwp, -1, -1, "noop", noop, 0);
    EXPECT_TRUE(std::binary_search(qids.begin(), qids.end(), extra)) << "a full pool uses what it has";
    EXPECT_EQ(mpqp_test_queue_count(ltwp), 64);
    // Every gate is released before shrink_all, which otherwise would meet queues still running
    // work.
    for (Gate &g : gates) g.release_and_wait();
    EXPECT_EQ(huro_mpqp_shrink_all(ltwp, 1), 0);
}

TEST(Mpqp, PoolOfOneNeverGrows)
{
    huro_mpqp_t pool = huro_mpqp_create(1, 0, 100, -1, "ONE", nullptr, nullptr, nullptr);
    Gate a;
    huro_mpq_t q0 = hold(pool, &a);
    // With the pool at its size of 1, this work waits behind a on q0 and runs only after the
    // release.
    EXPECT_EQ(huro_mpqp_queue(pool, -1, -1, "noop", noop, 0), q0);
    a.release_and_wait();
    EXPECT_EQ(mpqp_test_queue_count(pool), 1);
    EXPECT_EQ(huro_mpqp_destroy(pool, 1), 0);
}

TEST(Mpqp, LeasesAndShrinkRefusals)
{
    huro_mpqp_t genp = huro_genp();
    ASSERT_EQ(huro_mpqp_shrink_all(genp, 1), 0);
    errno = 0;
    // A null pool is refused.
    EXPECT_EQ(huro_mpqp_shrink(nullptr), -1);

    // After shrink_all, the lease makes genp hold one queue, which belongs to the caller until it
    // is freed.
    huro_mpq_t l0 = huro_mpq_alloc();
    ASSERT_FALSE(huro_handle_is_none(l0));
    errno = 0;
    EXPECT_EQ(huro_mpqp_shrink(genp), -1) << "one queue is always kept";
    EXPECT_EQ(errno, EPERM);
    huro_mpq_t l1 = huro_mpq_alloc();
    EXPECT_NE(l0, l1) << "a leased queue is not leased again while the pool has room";
    errno = 0;
    EXPECT_EQ(huro_mpqp_shrink(genp), -1) << "the last queue is leased";
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    // A leased queue cannot be destroyed by the generic call; only huro_mpq_free gives it back.
    EXPECT_EQ(huro_mpq_destroy(l0), -1) << "pool queues are protected";
    EXPECT_EQ(errno, EPERM);

    EXPECT_EQ(huro_mpq_free(l1), 0);
    errno = 0;
    // Freeing the same lease twice is refused with EPERM.
    EXPECT_EQ(huro_mpq_free(l1), -1) << "not leased any more";
    EXPECT_EQ(errno, EPERM);
    // A queue from huro_mpq_create belongs to no pool, so freeing it as a lease is EINVAL; it is
    // destroyed the ordinary way.
    huro_mpq_t other = huro_mpq_create(0, 10, "not-genp", nullptr, nullptr, nullptr);
    errno = 0;
    EXPECT_EQ(huro_mpq_free(other), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(huro_mpq_destroy_wait(other), 0);

    // With l1 given back, shrink removes one queue and keeps the one still leased as l0.
    EXPECT_EQ(huro_mpqp_shrink(genp), 0);
    EXPECT_EQ(mpqp_test_queue_count(genp), 1);
    EXPECT_EQ(huro_mpq_free(l0), 0);
    EXPECT_EQ(huro_mpqp_shrink_all(genp, 1), 0);
}

TEST(Mpqp, BuiltInPoolsAreNeverDestroyed)
{
    for (huro_mpqp_t pool : {huro_cpup(), huro_gpup(), huro_genp(), huro_ltwp()}) {
        ASSERT_NE(pool, nullptr);
        // Destroying a built-in pool returns 0 but leaves it working, as the call on the next line
        // shows.
        EXPECT_EQ(huro_mpqp_destroy(pool, 1), 0);
        EXPECT_FALSE(huro_handle_is_none(huro_mpqp_call(pool, -1, "noop", noop, 0))) << "still usable";
    }
    // Drops the queues that the calls above created in the built-in pools.
    mpqp_shrink_pools();
}

// dq is the queue that runs the tail's follow-up; the other fields record what tail_f saw on its
// run in the pool.
struct Tail {
    std::atomic<int> runs{0};
    std::atomic<huro_mpq_t> ran_on{HURO_HANDLE_NONE};
    std::atomic<huro_mpq_t> done_qid_seen{HURO_HANDLE_NONE};
    std::atomic<int> done_runs{0};
    std::atomic<uintptr_t> word{0};
    huro_mpq_t dq = HURO_HANDLE_NONE;
};

void tail_f(const huro_ts_t *, huro_refobj_t, uintptr_t argc, uintptr_t *argv)
{
    auto *t = reinterpret_cast<Tail *>(argv[0]);
    // tail_f runs twice: first as the pool tail on a pool queue, then on dq; the queue it is on
    // tells the two runs apart.
    if (huro_mpq_this() == t->dq) {
        t->done_runs++;
        return;
    }
    t->runs++;
    t->ran_on = huro_mpq_this();
    t->done_qid_seen = huro_mpq_run_func_done_qid();
    // With argc 2, the second word is the 42 given in the test; with any other count it records 0.
    t->word = argc == 2 ? argv[1] : 0;
}

TEST(Mpqp, PoolTailRunsOnceAfterAllEarlierWork)
{
    huro_mpqp_t pool = huro_mpqp_create(3, 0, 100, -1, "TAIL", nullptr, nullptr, nullptr);
    Gate g[3];
    huro_mpq_t qids[3];
    // All three queues are held busy, so the tail has earlier work on every one of them.
    for (int i = 0; i < 3; i++) qids[i] = hold(pool, &g[i]);
    Tail t;
    t.dq = huro_mpq_create(0, 100, "tail-done", nullptr, nullptr, nullptr);
    ASSERT_EQ(huro_mpqp_pool_tail_queue(pool, t.dq, -1, "tail_f", tail_f, 2, (uintptr_t)&t, (uintptr_t)42), 0);
    g[0].release_and_wait();
    g[2].release_and_wait();
    // The pause gives a wrongly early tail time to run, which the check on runs below would catch.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(t.runs.load(), 0) << "queue 1 still has earlier work";
    g[1].release_and_wait();
    ASSERT_TRUE(wait_for([&] { return t.done_runs.load() == 1; }));
    // A second pause lets any extra run of either kind show up before the counts are compared.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(t.runs.load(), 1);
    EXPECT_EQ(t.done_runs.load(), 1);
    EXPECT_EQ(t.ran_on.load(), qids[1]) << "the queue that finished its earlier work last";
    // While the tail runs on the pool, huro_mpq_run_func_done_qid reports dq.
    EXPECT_EQ(t.done_qid_seen.load(), t.dq);
    EXPECT_EQ(t.word.load(), 42u);
    EXPECT_EQ(huro_mpqp_destroy(pool, 1), 0);
    EXPECT_EQ(huro_mpq_destroy_wait(t.dq), 0);
}

// Atomic because the queue threads call these hooks.
std::atomic<int> g_inits, g_finis;
int count_init(void *)
{
    // Counts one init and returns 0.
    return ++g_inits, 0;
}
void count_fini(void *)
{
    g_finis++;
}

TEST(Mpqp, DestroyRunsEveryQueueEndAndOutlivesQueuesNotWaitedFor)
{
    // The round with wait 1 runs first, then the one with wait 0.
    for (int wait : {1, 0}) {
        g_inits = 0;
        g_finis = 0;
        huro_mpqp_t pool = huro_mpqp_create(3, 0, 100, -1, "END", count_init, count_fini, nullptr);
        Gate g[3];
        for (Gate &gate : g) hold(pool, &gate);
        for (Gate &gate : g) gate.release_and_wait();
        // Three holds gave three queues, one init each.
        EXPECT_EQ(g_inits.load(), 3);
        EXPECT_EQ(huro_mpqp_destroy(pool, wait), 0);
        if (wait) {
            EXPECT_EQ(g_finis.load(), 3) << "with wait, every queue is gone";
        }
        // Without wait, the queue ends may run after destroy returns, so the count is polled.
        ASSERT_TRUE(wait_for([] { return g_finis.load() == 3; }));
    }
}

// The long-wait pool's idle checks on the test clock: every step moves the clock by one check period and
// wakes the pool's queues, then waits until each has run its check (or left the pool).
std::atomic<uint64_t> g_fake_ms{0};
uint64_t fake_tick_ns()
{
    // Turns the test clock's milliseconds into the nanoseconds that huro_time_set_test_tick
    // expects from its function.
    return g_fake_ms.load() * 1000000ull;
}

std::mutex g_checks_mu;
std::vector<std::pair<huro_mpq_t, int>> g_checks;  // (queue, idle checks in a row), in order

void note_check(huro_mpq_t q, int idle_count)
{
    // The hook runs on each queue's own thread, so appends are serialized.
    std::lock_guard<std::mutex> lock(g_checks_mu);
    g_checks.emplace_back(q, idle_count);
}

std::vector<huro_mpq_t> pool_queues(huro_mpqp_t pool)
{
    std::vector<huro_mpq_t> qs;
    // Snapshot in index order.
    for (int i = 0; i < mpqp_test_queue_count(pool); i++) qs.push_back(mpqp_test_queue(pool, i));
    return qs;
}

// One check period later: the idle count each queue reported, -1 for one that left the pool unchecked.
std::map<huro_mpq_t, int> next_checks(huro_mpqp_t pool)
{
    // Only checks noted after this point count for this step.
    size_t seen;
    {
        std::lock_guard<std::mutex> lock(g_checks_mu);
        seen = g_checks.size();
    }
    std::vector<huro_mpq_t> qs = pool_queues(pool);
    // The clock moves before any queue is woken, so no check in this step runs at the old time.
    g_fake_ms += 1000;
    // A queue that another one's check removed meanwhile may be gone already.
    for (huro_mpq_t q : qs) __mpq_test_wake(q);
    std::map<huro_mpq_t, int> got;
    // Done once each queue from the snapshot has reported or has left the pool; got is refilled
    // from seen on every poll, and a later note for the same queue overwrites an earlier one.
    EXPECT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> lock(g_checks_mu);
        for (size_t i = seen; i < g_checks.size(); i++) got[g_checks[i].first] = g_checks[i].second;
        std::vector<huro_mpq_t> now = pool_queues(pool);
        for (huro_mpq_t q : qs)
            if (!got.count(q) && std::find(now.begin(), now.end(), q) != now.end()) return false;
        return true;
    })) << "a queue ran no idle check";
    // A queue that left the pool without reporting is marked -1.
    for (huro_mpq_t q : qs)
        if (!got.count(q)) got[q] = -1;
    return got;
}

TEST(Mpqp, LongWaitPoolShrinksWhenIdleAndEmptiesAtTheSixthCheck)
{
    huro_mpqp_t ltwp = huro_ltwp();
    ASSERT_EQ(huro_mpqp_shrink_all(ltwp, 1), 0);
    // Seeds the test clock from huro_tick_now before it is installed.
    g_fake_ms = huro_tick_now();
    huro_time_set_test_tick(fake_tick_ns);
    {
        std::lock_guard<std::mutex> lock(g_checks_mu);
        g_checks.clear();
    }
    mpqp_test_set_idle_check_hook(note_check);
    Gate a, b;
    huro_mpq_t qa = hold(ltwp, &a);
    huro_mpq_t qb = hold(ltwp, &b);
    a.release_and_wait();
    b.release_and_wait();
    // qa is index 0 and qb index 1.
    ASSERT_EQ(pool_queues(ltwp), (std::vector<huro_mpq_t>{qa, qb}));

    // The first check still sees the work; the next two are idle.
    for (int idle = 0; idle < 3; idle++) {
        std::map<huro_mpq_t, int> c = next_checks(ltwp);
        EXPECT_EQ(c[qa], idle);
        EXPECT_EQ(c[qb], idle);
        ASSERT_EQ(mpqp_test_queue_count(ltwp), 2);
    }
    // The third idle check removes the last queue, whichever queue runs it.
    std::map<huro_mpq_t, int> c = next_checks(ltwp);
    EXPECT_EQ(c[qa], 3);
    // qb may be removed by qa's check before it runs its own, which gives -1.
    EXPECT_TRUE(c[qb] == 3 || c[qb] == -1) << c[qb];
    ASSERT_EQ(pool_queues(ltwp), std::vector<huro_mpq_t>{qa});
    // The one left stays until its sixth idle check, which removes every queue.
    for (int idle = 4; idle < 6; idle++) {
        EXPECT_EQ(next_checks(ltwp)[qa], idle);
        ASSERT_EQ(mpqp_test_queue_count(ltwp), 1);
    }
    // The sixth idle check of the last queue empties the pool.
    EXPECT_EQ(next_checks(ltwp)[qa], 6);
    EXPECT_EQ(mpqp_test_queue_count(ltwp), 0);

    // The hook and the test clock are removed before new work, so later tests see real time.
    mpqp_test_set_idle_check_hook(nullptr);
    huro_time_set_test_tick(nullptr);
    Gate g;
    hold(ltwp, &g);
    // With the pool empty, the index starts again at 0.
    EXPECT_STREQ(g.thread_name, "LTWP.0") << "the next work starts a fresh queue";
    g.release_and_wait();
    EXPECT_EQ(huro_mpqp_shrink_all(ltwp, 1), 0);
}

}  // namespace

// Message queues and cross-thread calls: creation, handles, ordering, limits, done steps, ending.
// Each test runs in its own process (CTest), so table state such as the first handle is fresh.
// test-labels: tsan
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <string>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "huro_log.h"
#include "huro_mpq.h"
#include "huro_mpq_internal.h"
#include "huro_time.h"
#include "test_support.h"

namespace {

// A one-way gate a queued function can wait on.
class gate {
public:
    // The flag is set under the mutex before notifying, so a waiter testing the predicate cannot
    // miss it; the gate never closes again.
    void open()
    {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return open_; });
    }
    // Returns whether the gate opened within ms milliseconds; false means the time ran out with it
    // shut.
    bool wait_for_ms(int ms)
    {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Priority 0, no init, fini or argument; a none handle is reported with errno's text but still
// returned to the caller.
huro_mpq_t make_q(const char *name = "mpq-test", int max = 10000, int flags = 0)
{
    huro_mpq_t q = huro_mpq_create_flags(flags, 0, max, name, nullptr, nullptr, nullptr);
    EXPECT_FALSE(huro_handle_is_none(q)) << strerror(errno);
    return q;
}

// Does nothing; a synchronous call of it returns only after the queue has reached it, which the
// tests use to wait for earlier work.
void noop(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *) {}

// Blocks the queue's loop on the gate passed as word 0, holding back everything queued behind it.
void wait_on_gate(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    reinterpret_cast<gate *>(argv[0])->wait();
}

// Runs a std::function-like lambda on the queue and waits for it.
template <typename F>
int on_q(huro_mpq_t q, F &&fn)
{
    using fn_t = std::remove_reference_t<F>;
    // fn is passed by address as word 0, which is valid only because huro_mpq_call waits for the
    // function, so fn outlives its use on the queue.
    return huro_mpq_call(q, -1, "on_q", [](const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv) {
        (*reinterpret_cast<fn_t *>(argv[0]))();
    }, 1, reinterpret_cast<uintptr_t>(&fn));
}

// Polls a queue's record (test access to the internals) until pred holds.
template <typename P>
void wait_until(huro_mpq_t qid, P pred)
{
    // __mpq_get takes a reference to the queue record, released by __mpq_put after the loop; if
    // pred never holds this polls forever.
    mp_queue *q = __mpq_get(qid);
    ASSERT_NE(q, nullptr);
    for (;;) {
        // pred runs under the queue's lock so the fields it reads are seen together.
        k_lock_lock(&q->lock);
        bool ok = pred(q);
        k_lock_unlock(&q->lock);
        if (ok) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    __mpq_put(q);
}
// True once some thread is waiting for the queue's end, seen as a non-empty destroy_wait_head.
bool has_waiter(mp_queue *q) { return q->destroy_wait_head != nullptr; }

// ---- Creation ----

struct create_case {
    // what labels the case in failure output; err is the errno expected for that row.
    const char *what;
    int flags, pri, max;
    int err;
};

TEST(MpqCreate, ErrorTable)
{
    // Each row breaks one bound: the limit below 1 or above 1000000, the level outside 0 to 5, or
    // flags outside 0 to 0xFFFF.
    const create_case cases[] = {
        {"limit 0", 0, 0, 0, EINVAL},
        {"limit above 1000000", 0, 0, 1000001, EINVAL},
        {"level 6", 0, 6, 10, EINVAL},
        {"level -1", 0, -1, 10, EINVAL},
        {"flags above 0xFFFF", 0x10000, 0, 10, EINVAL},
        {"negative flags", -1, 0, 10, EINVAL},
    };
    // The count stays 0 because the arguments are refused before a queue thread could run fini.
    static std::atomic<int> fini_runs{0};
    for (const create_case &c : cases) {
        fini_runs = 0;
        errno = 0;
        huro_mpq_t q = huro_mpq_create_flags(c.flags, c.pri, c.max, "bad", nullptr,
                                             [](void *) { fini_runs.fetch_add(1); }, nullptr);
        EXPECT_EQ(q, -1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
        EXPECT_EQ(fini_runs.load(), 0) << c.what << ": no thread may have started";
    }
    // A limit of exactly 1000000 is accepted.
    huro_mpq_t q = huro_mpq_create(0, 1000000, "ok", nullptr, nullptr, nullptr);
    EXPECT_FALSE(huro_handle_is_none(q));
    EXPECT_EQ(huro_mpq_destroy_wait(q), 0);
}

TEST(MpqCreate, FailingInitGivesItsErrnoAndRunsFiniOnceOnTheNewThread)
{
    static std::atomic<int> fini_runs{0};
    static std::atomic<pthread_t> fini_thread;
    static std::atomic<pthread_t> init_thread;
    errno = 0;
    huro_mpq_t q = huro_mpq_create(
        0, 10, "failinit",
        [](void *) -> int {
            init_thread = pthread_self();
            // Inside init the new queue already has a handle.
            EXPECT_FALSE(huro_handle_is_none(huro_mpq_this()));
            errno = ENOMEM;
            return -1;
        },
        [](void *) {
            fini_thread = pthread_self();
            fini_runs.fetch_add(1);
        },
        nullptr);
    // create returns -1 with the errno init left, and fini has run once on the same thread as
    // init, not on the caller's.
    EXPECT_EQ(q, -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(fini_runs.load(), 1);
    EXPECT_TRUE(pthread_equal(fini_thread.load(), init_thread.load()));
    EXPECT_FALSE(pthread_equal(fini_thread.load(), pthread_self()));
    // Nothing left behind: the slot is free again.
    huro_mpq_t again = make_q();
    EXPECT_EQ(huro_handle_index(again), 0u);
    huro_mpq_destroy_wait(again);
}

TEST(MpqCreate, InitAndFiniRunOnTheQueueWithItsArgument)
{
    static int value = 7;
    static std::atomic<void *> seen_arg{nullptr};
    static std::atomic<void *> fini_arg{nullptr};
    huro_mpq_t q = huro_mpq_create(
        0, 10, "args",
        [](void *arg) -> int {
            seen_arg = huro_mpq_get_q_arg();
            EXPECT_EQ(arg, &value);
            return 0;
        },
        [](void *arg) { fini_arg = arg; }, &value);
    ASSERT_FALSE(huro_handle_is_none(q));
    EXPECT_EQ(seen_arg.load(), &value);
    EXPECT_EQ(huro_mpq_destroy_wait(q), 0);
    EXPECT_EQ(fini_arg.load(), &value);
}

TEST(MpqHandles, FirstHandleIsSlot0Life1AndAReplacedSlotsOldHandleIsDead)
{
    huro_mpq_t first = make_q();
    // The handle of slot 0 with life 1 is 0x10000, the life sitting above the low 16 bits that
    // hold the slot.
    EXPECT_EQ(first, 0x10000);
    EXPECT_EQ(huro_mpq_destroy_wait(first), 0);

    huro_mpq_t second = make_q();
    EXPECT_EQ(huro_handle_index(second), 0u);
    EXPECT_EQ(huro_handle_life(second), 2u);

    // second now holds first's slot with life 2, so every operation through first's stale life is
    // refused with EINVAL.
    errno = 0;
    EXPECT_EQ(huro_mpq_queue(first, -1, -1, "noop", noop, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(huro_mpq_call(first, -1, "noop", noop, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(huro_mpq_destroy(first), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(huro_mpq_queued_count(first), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(huro_mpq_call(second, -1, "noop", noop, 0), 0);
    EXPECT_EQ(huro_mpq_destroy_wait(second), 0);
}

TEST(MpqHandles, NoneHandlesAreRefused)
{
    // Each of these values is refused as a none handle, by both the synchronous and the queued
    // form.
    for (huro_mpq_t none : {-1, 0x8000, 0x1234ffff}) {
        errno = 0;
        EXPECT_EQ(huro_mpq_call(none, -1, "noop", noop, 0), -1);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(huro_mpq_queue(none, -1, -1, "noop", noop, 0), -1);
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST(MpqHandles, HandlesWithBit31SetWork)
{
    // Life 0x8000 above the low 16 bits sets bit 31, so the handle is negative as an int; it must
    // not be mistaken for -1 and must work like any other.
    __mpq_test_set_life_id(0x8000);
    huro_mpq_t q = make_q();
    ASSERT_LT(q, 0) << "bit 31 is set";
    EXPECT_FALSE(huro_handle_is_none(q));
    std::atomic<int> ran{0};
    EXPECT_EQ(on_q(q, [&] { ran = (huro_mpq_this() == q); }), 0);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(huro_mpq_queue(q, -1, -1, "noop", noop, 0), 0);
    EXPECT_EQ(huro_mpq_get_flags(q), 0);
    EXPECT_EQ(huro_mpq_destroy_wait(q), 0);

    // The counter wraps from 0xFFFF to 1, skipping 0.
    __mpq_test_set_life_id(0xFFFF);
    // last gets life 0xFFFF and the next create wraps to 1.
    huro_mpq_t last = make_q();
    huro_mpq_t wrapped = make_q();
    EXPECT_EQ(huro_handle_life(last), 0xFFFFu);
    EXPECT_EQ(huro_handle_life(wrapped), 1u);
    EXPECT_EQ(huro_mpq_destroy_wait(last), 0);
    EXPECT_EQ(huro_mpq_destroy_wait(wrapped), 0);
}

TEST(MpqHandles, FullTableGivesEoverflowAndRunsFiniOnce)
{
    // The static 8 slots only: the table may not grow.
    __mpq_test_set_table_limit(8);
    std::vector<huro_mpq_t> qs;
    // Eight queues fill every slot, so the ninth create fails with EOVERFLOW, yet its fini still
    // runs once.
    for (int i = 0; i < 8; ++i) qs.push_back(make_q());
    static std::atomic<int> fini_runs{0};
    errno = 0;
    EXPECT_EQ(huro_mpq_create(0, 10, "ninth", nullptr, [](void *) { fini_runs.fetch_add(1); }, nullptr), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    EXPECT_EQ(fini_runs.load(), 1);
    // Ending one queue frees a slot, and a new create succeeds in it.
    EXPECT_EQ(huro_mpq_destroy_wait(qs.back()), 0);
    qs.pop_back();
    qs.push_back(make_q());
    for (huro_mpq_t q : qs) EXPECT_EQ(huro_mpq_destroy_wait(q), 0);
}

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
// 2056 creates succeed and the next fails with EOVERFLOW; skipped under thread and address
// sanitizers.
TEST(MpqHandles, RealTableHolds2056Queues)
{
    std::vector<huro_mpq_t> qs;
    for (int i = 0; i < 2056; ++i) {
        huro_mpq_t q = huro_mpq_create(0, 10, "many", nullptr, nullptr, nullptr);
        ASSERT_FALSE(huro_handle_is_none(q)) << i << ": " << strerror(errno);
        qs.push_back(q);
    }
    errno = 0;
    EXPECT_EQ(huro_mpq_create(0, 10, "one-more", nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    // All queues are told to end before any is waited on, so their ends run side by side instead
    // of one after another.
    for (huro_mpq_t q : qs) huro_mpq_destroy(q);
    for (huro_mpq_t q : qs) huro_mpq_wait(q);
}
#endif

// ---- Order ----

TEST(MpqOrder, OneProducersCallsRunInOrder)
{
    huro_mpq_t q = make_q();
    // Static because a captureless lambda cannot capture; only the queue thread writes it, and it
    // is read after destroy_wait.
    static std::vector<uintptr_t> seen;
    seen.clear();
    for (uintptr_t i = 0; i < 2000; ++i)
        ASSERT_EQ(huro_mpq_queue(q, -1, -1, "rec", [](const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv) {
                      seen.push_back(argv[0]);
                  }, 1, i),
                  0);
    // destroy_wait returns after all 2000 calls ran, so seen is complete and in order.
    EXPECT_EQ(huro_mpq_destroy_wait(q), 0);
    ASSERT_EQ(seen.size(), 2000u);
    for (uintptr_t i = 0; i < 2000; ++i) ASSERT_EQ(seen[i], i);
}

TEST(MpqOrder, CallsQueuedDuringATurnRunInTheNextTurn)
{
    huro_mpq_t q = make_q();
    static std::vector<char> seen;
    seen.clear();
    gate g;
    // Hold the loop so A and C land in one batch.
    ASSERT_EQ(huro_mpq_queue(q, -1, -1, "hold", wait_on_gate, 1, reinterpret_cast<uintptr_t>(&g)), 0);
    // A queues B during its own turn; B must run after C, which was already in the held batch.
    auto rec = [](const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv) {
        seen.push_back((char)argv[0]);
        if (argv[0] == 'A')
            huro_mpq_queue(huro_mpq_this(), -1, -1, "B", [](const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *) {
                seen.push_back('B');
            }, 0);
    };
    ASSERT_EQ(huro_mpq_queue(q, -1, -1, "A", rec, 1, (uintptr_t)'A'), 0);
    ASSERT_EQ(huro_mpq_queue(q, -1, -1, "C", rec, 1, (uintptr_t)'C'), 0);
    g.open();
    // Two turns more before the end: a queue that is ending accepts nothing from its own functions.
    huro_mpq_call(q, -1, "turn", noop, 0);
    huro_mpq_call(q, -1, "turn", noop, 0);
    EXPECT_EQ(huro_mpq_destroy_wait(q), 0);
    EXPECT_EQ(std::string(seen.begin(), seen.end()), "ACB");
}

TEST(MpqOrder, CallFromTheTargetRunsInlineAndRunElsewhereReturnsAtOnce)
{
    huro_mpq_t q = make_q();
    huro_mpq_t other = make_q("other");
    gate g;
    std::atomic<int> inline_ran{0}, before_return{0};
    // on_q runs this lambda on q, where a call back to q runs inline, so inline_ran is 1 before
    // huro_mpq_call returns.
    on_q(q, [&] {
        // A static pointer lets the captureless inner lambda reach the atomic on this stack.
        static std::atomic<int> *flag;
        flag = &inline_ran;
        EXPECT_EQ(huro_mpq_call(q, -1, "inline", [](const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *) {
                      flag->store(1);
                  }, 0),
                  0);
        before_return = inline_ran.load();
        // run onto another (blocked) queue is asynchronous.
        EXPECT_EQ(huro_mpq_run(other, -1, "hold", wait_on_gate, 1, reinterpret_cast<uintptr_t>(&g)), 0);
    });
    EXPECT_EQ(before_return.load(), 1);
    g.open();
    huro_mpq_destroy_wait(other);
    huro_mpq_destroy_wait(q);
}

// Holds what the outer and the inner function see of their words, done queue, timestamp and data.
struct nest_probe {
    huro_mpq_t dq;
    uintptr_t outer_arg0_before, outer_arg0_after;
    uintptr_t inner_arg0;
    huro_mpq_t outer_done_before, outer_done_after, inner_done;
    huro_ts_t outer_ts;
    int inner_data_err;
};

// Called with the single word 99 and no done queue, inner finds the probe through the queue
// argument outer set, and asking for data fails with EINVAL.
void inner_fn(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *)
{
    // Reads the queue argument that outer_fn stored, since no word carries the probe here.
    auto *p = reinterpret_cast<nest_probe *>(huro_mpq_get_q_arg());
    huro_mpq_run_func_arg(0, &p->inner_arg0);
    p->inner_done = huro_mpq_run_func_done_qid();
    errno = 0;
    p->inner_data_err = huro_mpq_run_func_data(nullptr, nullptr) == -1 ? errno : 0;
}

// Reads its own context before and after an inline call to its own queue, to show the call leaves
// word 1 and the done queue as they were.
void outer_fn(const huro_ts_t *ts, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    auto *p = reinterpret_cast<nest_probe *>(argv[0]);
    // Stored as the queue argument so inner_fn can find the probe.
    huro_mpq_set_q_arg(p);
    p->outer_ts = *ts;
    // Word 1 is 42 and word 0 the probe.
    huro_mpq_run_func_arg(1, &p->outer_arg0_before);
    p->outer_done_before = huro_mpq_run_func_done_qid();
    huro_mpq_call(huro_mpq_this(), -1, "inner", inner_fn, 1, (uintptr_t)99);
    huro_mpq_run_func_arg(1, &p->outer_arg0_after);
    p->outer_done_after = huro_mpq_run_func_done_qid();
    argv[0] = 0;  // the done step must not touch the probe again
}

TEST(MpqOrder, NestedInlineCallsKeepTheirContext)
{
    huro_mpq_t q = make_q();
    huro_mpq_t dq = make_q("done");
    nest_probe p = {};
    ASSERT_EQ(huro_mpq_queue(q, dq, -1, "outer",
                             [](const huro_ts_t *ts, huro_refobj_t r, uintptr_t c, uintptr_t *argv) {
                                 // The done step on dq runs this same function again; outer_fn set
                                 // word 0 to 0, so that second run skips it.
                                 if (argv[0] != 0) outer_fn(ts, r, c, argv);
                             },
                             2, reinterpret_cast<uintptr_t>(&p), (uintptr_t)42),
              0);
    huro_mpq_destroy_wait(q);
    huro_mpq_destroy_wait(dq);
    EXPECT_EQ(p.outer_arg0_before, 42u);
    EXPECT_EQ(p.outer_arg0_after, 42u);
    EXPECT_EQ(p.inner_arg0, 99u);
    EXPECT_EQ(p.outer_done_before, dq);
    EXPECT_EQ(p.outer_done_after, dq);
    EXPECT_EQ(p.inner_done, -1);
    EXPECT_EQ(p.inner_data_err, EINVAL);
    EXPECT_GT(p.outer_ts, 0u);
}

// ---- Limits ----

template <size_t... I>
int queue_n_words(huro_mpq_t q, huro_mpq_func_argv_t f, std::index_sequence<I...>)
{
    // index_sequence<N> expands to the words 1, 2, ..., N, so their sum is N(N+1)/2.
    return huro_mpq_queue(q, -1, -1, "words", f, sizeof...(I), (uintptr_t)(I + 1)...);
}
template <size_t... I>
int call_n_words(huro_mpq_t q, huro_mpq_func_argv_t f, std::index_sequence<I...>)
{
    return huro_mpq_call(q, -1, "words", f, sizeof...(I), (uintptr_t)(I + 1)...);
}
template <size_t... I>
int run_n_words(huro_mpq_t q, huro_mpq_func_argv_t f, std::index_sequence<I...>)
{
    return huro_mpq_run(q, -1, "words", f, sizeof...(I), (uintptr_t)(I + 1)...);
}

std::atomic<uintptr_t> g_words_sum{0};
void sum_words(const huro_ts_t *, huro_refobj_t, uintptr_t argc, uintptr_t *argv)
{
    uintptr_t s = 0;
    for (uintptr_t i = 0; i < argc; ++i) s += argv[i];
    g_words_sum = s;
}

TEST(MpqLimits, SixtyFourWordsPassAndSixtyFiveGiveE2big)
{
    huro_mpq_t q = make_q();
    // 64 * 65 / 2 = 2080, the sum of 1 to 64.
    const uintptr_t sum64 = 64 * 65 / 2;
    EXPECT_EQ(call_n_words(q, sum_words, std::make_index_sequence<64>{}), 0);
    EXPECT_EQ(g_words_sum.load(), sum64);
    g_words_sum = 0;
    EXPECT_EQ(queue_n_words(q, sum_words, std::make_index_sequence<64>{}), 0);
    // The synchronous noop waits for the queued sum_words to have run before the check.
    EXPECT_EQ(huro_mpq_call(q, -1, "sync", noop, 0), 0);
    EXPECT_EQ(g_words_sum.load(), sum64);
    g_words_sum = 0;
    EXPECT_EQ(run_n_words(q, sum_words, std::make_index_sequence<64>{}), 0);
    EXPECT_EQ(huro_mpq_call(q, -1, "sync", noop, 0), 0);
    EXPECT_EQ(g_words_sum.load(), sum64);

    errno = 0;
    EXPECT_EQ(queue_n_words(q, sum_words, std::make_index_sequence<65>{}), -1);
    EXPECT_EQ(errno, E2BIG);
    errno = 0;
    EXPECT_EQ(call_n_words(q, sum_words, std::make_index_sequence<65>{}), -1);
    EXPECT_EQ(errno, E2BIG);
    errno = 0;
    EXPECT_EQ(run_n_words(q, sum_words, std::make_index_sequence<65>{}), -1);
    EXPECT_EQ(errno, E2BIG);
    std::vector<uintptr_t> many(65, 1);
    errno = 0;
    // The argv form is held to the same 64-word limit.
    EXPECT_EQ(huro_mpq_queue_argv(q, -1, -1, "argv", sum_words, 65, many.data()), -1);
    EXPECT_EQ(errno, E2BIG);
    huro_mpq_destroy_wait(q);
}

// Filled by take_data on the queue thread and read after a synchronous call.
struct data_probe {
    size_t len = 0;
    const void *ptr = nullptr;
    bool same = false;
    size_t queried_len = 0;
    int arg_err = 0;
};
data_probe g_data;
std::vector<unsigned char> g_block;

// Records the block it got, compares it with g_block, queries its own data length, and checks that
// a data function has no words to read, which gives EINVAL.
void take_data(const huro_ts_t *, huro_refobj_t, size_t len, void *data)
{
    g_data.len = len;
    g_data.ptr = data;
    g_data.same = len == g_block.size() && memcmp(data, g_block.data(), len) == 0;
    void *qd = nullptr;
    huro_mpq_run_func_data(&g_data.queried_len, &qd);
    errno = 0;
    g_data.arg_err = huro_mpq_run_func_arg(0, nullptr) == -1 ? errno : 0;
}

TEST(MpqLimits, DataBlocksUpTo8192BytesAreCopied)
{
    huro_mpq_t q = make_q();
    g_block.assign(8192, 0);
    // i * 7 cut to a byte gives varied content, so a bad copy shows in the memcmp.
    for (size_t i = 0; i < g_block.size(); ++i) g_block[i] = (unsigned char)(i * 7);
    ASSERT_EQ(huro_mpq_queue_data(q, -1, -1, "data", take_data, g_block.size(), g_block.data()), 0);
    EXPECT_EQ(huro_mpq_call(q, -1, "sync", noop, 0), 0);
    EXPECT_EQ(g_data.len, 8192u);
    // A queued block is copied: the pointer differs from the caller's while the bytes match.
    EXPECT_NE(g_data.ptr, g_block.data());
    EXPECT_TRUE(g_data.same);
    EXPECT_EQ(g_data.queried_len, 8192u);
    EXPECT_EQ(g_data.arg_err, EINVAL);

    g_data = {};
    EXPECT_EQ(huro_mpq_call_data(q, -1, "data", take_data, g_block.size(), g_block.data()), 0);
    EXPECT_EQ(g_data.ptr, g_block.data()) << "a synchronous call lends the caller's block";

    // 8193 is one byte over the limit, and every form refuses it with EMSGSIZE, even the
    // synchronous one that would only lend the block.
    std::vector<unsigned char> big(8193);
    errno = 0;
    EXPECT_EQ(huro_mpq_queue_data(q, -1, -1, "data", take_data, big.size(), big.data()), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    errno = 0;
    EXPECT_EQ(huro_mpq_call_data(q, -1, "data", take_data, big.size(), big.data()), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    errno = 0;
    EXPECT_EQ(huro_mpq_run_data(q, -1, "data", take_data, big.size(), big.data()), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    huro_mpq_destroy_wait(q);
}

TEST(MpqLimits, FullQueueWithNowaitFlagGivesEagain)
{
    // With a limit of 1 and the flag set, the second queue call finds no room and fails at once
    // instead of waiting.
    huro_mpq_t q = make_q("nowait", 1, HURO_MPQ_F_NOWAIT);
    gate g;
    ASSERT_EQ(huro_mpq_queue(q, -1, -1, "hold", wait_on_gate, 1, reinterpret_cast<uintptr_t>(&g)), 0);
    errno = 0;
    EXPECT_EQ(huro_mpq_queue(q, -1, -1, "second", noop, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(huro_mpq_queued_count(q), 1);
    g.open();
    EXPECT_EQ(huro_mpq_destroy_wait(q), 0);
}

TEST(MpqLimits, FullQueueWithoutTheFlagMakesTheProducerWait)
{
    huro_mpq_t q = make_q("wait", 1);
    gate g;
    ASSERT_EQ(huro_mpq_queue(q, -1, -1, "hold", wait_on_gate, 1, reinterpret_cast<uintptr_t>(&g)), 0);
    gate producer_done;
    std::atomic<int> rc{-2};
    std::thread producer([&] {
        rc = huro_mpq_queue(q, -1, -1, "second", noop, 0);
        producer_done.open();
    });
    // The gate still shut after 100 ms shows the producer is blocked for room.
    EXPECT_FALSE(producer_done.wait_for_ms(100)) << "the producer must wait for room";
    g.open();
    // Once the hold returns there is room, and the producer must finish within 10 s.
    EXPECT_TRUE(producer_done.wait_for_ms(10000));
    producer.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(huro_mpq_destroy_wait(q), 0);
}

TEST(MpqLimits, ManyProducersIntoASmallQueueLoseNothing)
{
    // Four producers of 2000 calls each push 8000 calls through room for 4.
    huro_mpq_t q = make_q("small", 4);
    static std::atomic<int> ran{0};
    ran = 0;
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([q] {
            for (int i = 0; i < 2000; ++i)
                ASSERT_EQ(huro_mpq_queue(q, -1, -1, "inc", [](const huro_ts_t *, huro_refobj_t, uintptr_t,
                                                               uintptr_t *) { ran.fetch_add(1); }, 0),
                          0);
        });
    for (auto &p : producers) p.join();
    EXPECT_EQ(huro_mpq_destroy_wait(q), 0);
    // destroy_wait runs every queued call before returning, so none may be missing.
    EXPECT_EQ(ran.load(), 8000);
}

TEST(MpqWake, NoWakeUpIsLostWhenManyProducersMeetASleepingLoop)
{
    // The loop alternates between sleeping and running; every call must run without any later call
    // (or the end of the queue) waking it up.
    huro_mpq_t q = make_q("wake", 64);
    // Static so the captureless lambdas can reach it.
    static std::atomic<int> ran{0};
    ran = 0;
    const int producers = 4, per_producer = 20000;
    std::vector<std::thread> ts;
    for (int p = 0; p < producers; ++p)
        ts.emplace_back([q, p] {
            unsigned seed = 17u + (unsigned)p;
            for (int i = 0; i < per_producer; ++i) {
                ASSERT_EQ(huro_mpq_queue(q, -1, -1, "inc", [](const huro_ts_t *, huro_refobj_t, uintptr_t,
                                                               uintptr_t *) { ran.fetch_add(1); }, 0),
                          0);
                // A per-thread pseudo-random sequence; when the bits from 16 up are a multiple of
                // 64, about one call in 64, the producer pauses 50 us so the loop can fall asleep
                // between bursts.
                seed = seed * 1103515245u + 12345u;
                if ((seed >> 16) % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    for (auto &t : ts) t.join();
    // Polls for up to about 10 s without ending the queue, so only the wake-ups of the posts
    // themselves can bring the loop to run them.
    for (int i = 0; i < 10000 && ran.load() < producers * per_producer; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ran.load(), producers * per_producer) << "a posted call is stuck behind a lost wake-up";
    huro_mpq_destroy_wait(q);
}

// ---- Done steps ----

struct done_probe {
    // One entry per run, for at most the first four runs: the queue it ran on, the done queue it
    // saw, word 1 and the object.
    std::atomic<int> runs{0};
    huro_mpq_t where[4];
    huro_mpq_t done_seen[4];
    uintptr_t word_seen[4];
    huro_refobj_t robj_seen[4];
};

// Word 0 is the probe, word 1 a counter, word 2 an optional gate; clearing word 2 means the later
// done-step run neither waits nor touches the gate again.
void count_and_bump(const huro_ts_t *, huro_refobj_t robj, uintptr_t, uintptr_t *argv)
{
    auto *p = reinterpret_cast<done_probe *>(argv[0]);
    int i = p->runs.load();
    if (i < 4) {
        p->where[i] = huro_mpq_this();
        p->done_seen[i] = huro_mpq_run_func_done_qid();
        p->word_seen[i] = argv[1];
        p->robj_seen[i] = robj;
    }
    if (argv[2] != 0) reinterpret_cast<gate *>(argv[2])->wait();
    argv[1] += 1;  // the done step sees the words as the function left them
    argv[2] = 0;
    p->runs.fetch_add(1);
}

TEST(MpqDone, TheDoneQueueGetsTheFunctionWithTheWordsAsLeft)
{
    huro_mpq_t tq = make_q("target");
    huro_mpq_t dq = make_q("done");
    done_probe p;
    ASSERT_EQ(huro_mpq_queue(tq, dq, -1, "bump", count_and_bump, 3, reinterpret_cast<uintptr_t>(&p), (uintptr_t)10,
                             (uintptr_t)0),
              0);
    // Ending tq first runs bump there and hands it to dq; ending dq then runs the done step.
    huro_mpq_destroy_wait(tq);
    huro_mpq_destroy_wait(dq);
    ASSERT_EQ(p.runs.load(), 2);
    EXPECT_EQ(p.where[0], tq);
    EXPECT_EQ(p.done_seen[0], dq);
    EXPECT_EQ(p.word_seen[0], 10u);
    // The second run is on dq, has no done queue of its own, and sees word 1 as the first run left
    // it, 11.
    EXPECT_EQ(p.where[1], dq);
    EXPECT_EQ(p.done_seen[1], -1);
    EXPECT_EQ(p.word_seen[1], 11u);
    // With no ref (-1) the first run gets a null object.
    EXPECT_EQ(p.robj_seen[0], nullptr);
}

TEST(MpqDone, ADestroyedDoneQueueRunsTheFunctionAgainAtOnceWithTheGoneValue)
{
    huro_mpq_t tq = make_q("target");
    huro_mpq_t dq = make_q("done");
    done_probe p;
    gate g;
    ASSERT_EQ(huro_mpq_queue(tq, dq, -1, "bump", count_and_bump, 3, reinterpret_cast<uintptr_t>(&p), (uintptr_t)10,
                             reinterpret_cast<uintptr_t>(&g)),
              0);
    // dq ends while bump is still held on tq's gate, so when bump returns its done queue is gone.
    EXPECT_EQ(huro_mpq_destroy_wait(dq), 0);
    g.open();
    huro_mpq_destroy_wait(tq);
    ASSERT_EQ(p.runs.load(), 2);
    // The done step then runs on tq itself, with HURO_REFOBJ_GONE as its object and the bumped
    // word.
    EXPECT_EQ(p.where[1], tq);
    EXPECT_EQ(p.robj_seen[1], HURO_REFOBJ_GONE);
    EXPECT_EQ(p.done_seen[1], -1);
    EXPECT_EQ(p.word_seen[1], 11u);
}

TEST(MpqDone, AnExitingQueueMayNotBeNamedAsDoneQueue)
{
    // Static so the captureless fini can reach them.
    static huro_mpq_t other;
    static std::atomic<int> err{0};
    other = make_q("other");
    huro_mpq_t q = huro_mpq_create(0, 10, "exiting", nullptr,
                                   [](void *) {
                                       errno = 0;
                                       // Runs in the exiting queue's fini, naming that queue as
                                       // done queue; the call is refused with EPERM.
                                       int rc = huro_mpq_queue(other, huro_mpq_this(), -1, "noop", noop, 0);
                                       err = rc == -1 ? errno : 0;
                                   },
                                   nullptr);
    ASSERT_FALSE(huro_handle_is_none(q));
    huro_mpq_destroy_wait(q);
    EXPECT_EQ(err.load(), EPERM);
    huro_mpq_destroy_wait(other);
}

// ---- Reference-object binding seam ----

int g_fake_obj;
std::atomic<int> g_unbinds{0};

TEST(MpqRefobj, BindingHooksWrapEveryCallAndTheChainNamesTheObject)
{
    // Without hooks a handle that is not none finds no object.
    huro_mpq_t q = make_q();
    static std::atomic<huro_refobj_t> seen{nullptr};
    // Ref 5 with no hooks installed gives HURO_REFOBJ_GONE.
    EXPECT_EQ(huro_mpq_call(q, 5, "bound", [](const huro_ts_t *, huro_refobj_t robj, uintptr_t, uintptr_t *) {
                  seen = robj;
              }, 0),
              0);
    EXPECT_EQ(seen.load(), HURO_REFOBJ_GONE);

    // The bind hook maps only ref 5 to g_fake_obj and hands out token 77; the unbind hook counts
    // every unbind that returns token 77.
    mpq_set_refobj_hooks([](huro_ref_t ref, uintptr_t *token) -> huro_refobj_t {
        *token = 77;
        return ref == 5 ? &g_fake_obj : HURO_REFOBJ_GONE;
    }, [](huro_refobj_t, uintptr_t token) { if (token == 77) g_unbinds.fetch_add(1); });
    static std::atomic<int> running{0}, after{0};
    EXPECT_EQ(huro_mpq_call(q, 5, "bound", [](const huro_ts_t *, huro_refobj_t robj, uintptr_t, uintptr_t *) {
                  seen = robj;
                  // Nested: the inner call has no object, the outer one stays on the chain.
                  huro_mpq_call(huro_mpq_this(), -1, "inner", [](const huro_ts_t *, huro_refobj_t, uintptr_t,
                                                                 uintptr_t *) {
                      running = huro_mpq_running_refobj(&g_fake_obj);
                  }, 0);
              }, 0),
              0);
    // Preset to 5 so a 0 can only come from the on_q below.
    after = 5;
    on_q(q, [] { after = huro_mpq_running_refobj(&g_fake_obj); });
    EXPECT_EQ(seen.load(), &g_fake_obj);
    EXPECT_EQ(running.load(), 1);
    EXPECT_EQ(after.load(), 0);
    // One unbind is counted across the three calls made while the hooks were set.
    EXPECT_EQ(g_unbinds.load(), 1);
    // Neither nullptr nor HURO_REFOBJ_GONE is ever reported as running.
    EXPECT_EQ(huro_mpq_running_refobj(nullptr), 0);
    EXPECT_EQ(huro_mpq_running_refobj(HURO_REFOBJ_GONE), 0);
    mpq_set_refobj_hooks(nullptr, nullptr);
    huro_mpq_destroy_wait(q);
}

// ---- Ending ----

TEST(MpqEnd, DestroyWaitRunsEverythingQueuedBeforeAndRefusesOwnQueue)
{
    huro_mpq_t q = make_q();
    static std::atomic<int> ran{0};
    // 500 calls queued without waiting, all of which must run before destroy_wait returns.
    for (int i = 0; i < 500; ++i)
        huro_mpq_queue(q, -1, -1, "inc", [](const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *) {
            ran.fetch_add(1);
        }, 0);
    std::atomic<int> own_err{0};
    on_q(q, [&] {
        errno = 0;
        // Waiting on its own end from inside its own queue is refused with EBUSY rather than
        // blocking forever.
        own_err = huro_mpq_destroy_wait(huro_mpq_this()) == -1 ? errno : 0;
    });
    EXPECT_EQ(own_err.load(), EBUSY);
    EXPECT_EQ(huro_mpq_destroy_wait(q), 0);
    EXPECT_EQ(ran.load(), 500);
    errno = 0;
    // The handle is dead after the end, so a second destroy_wait and a wait both give EINVAL.
    EXPECT_EQ(huro_mpq_destroy_wait(q), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(huro_mpq_wait(q), -1);
    EXPECT_EQ(errno, EINVAL);
}

// One round: A (limit 1) is full while its function waits on a gate and then ends B with destroy_wait;
// B's function meanwhile produces into A. B must give up with EINTR instead of deadlocking with A.
struct cross_round {
    // A and B are the two queues; a_gate releases A's hold and b_started shows B's function has
    // begun; the results start at values neither call returns.
    huro_mpq_t a, b;
    gate a_gate, b_started;
    std::atomic<int> b_result{0}, wait_result{-2};
};

// Runs on A and keeps it full until the gate opens, then ends B and waits, while B's function may
// be blocked producing into A.
void a_hold(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    auto *r = reinterpret_cast<cross_round *>(argv[0]);
    r->a_gate.wait();
    r->wait_result = huro_mpq_destroy_wait(r->b);
}

// Runs on B: signals it has started, then queues into A, which is full; EINTR is expected once B
// is ended.
void b_produce(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    auto *r = reinterpret_cast<cross_round *>(argv[0]);
    r->b_started.open();
    errno = 0;
    r->b_result = huro_mpq_queue(r->a, -1, -1, "noop", noop, 0) == -1 ? errno : 0;
}

void run_cross_round(bool b_surely_blocked)
{
    // r lives on this stack; destroy_wait(a) returns after a_hold, which returns only after B has
    // ended, so no queued function uses r after this returns.
    cross_round r;
    r.a = make_q("a", 1);
    r.b = make_q("b");
    ASSERT_EQ(huro_mpq_queue(r.a, -1, -1, "a-hold", a_hold, 1, reinterpret_cast<uintptr_t>(&r)), 0);
    ASSERT_EQ(huro_mpq_queue(r.b, -1, -1, "b-produce", b_produce, 1, reinterpret_cast<uintptr_t>(&r)), 0);
    r.b_started.wait();
    // With true, waits until B's producer is counted among A's blocked producers before the gate
    // opens, making the blocked case certain.
    if (b_surely_blocked) wait_until(r.a, [](mp_queue *q) { return q->wait_q_count.load() >= 1; });
    r.a_gate.open();
    EXPECT_EQ(huro_mpq_destroy_wait(r.a), 0);
    EXPECT_EQ(r.wait_result.load(), 0);
    EXPECT_EQ(r.b_result.load(), EINTR);
}

TEST(MpqEnd, NoDeadlockWhenTheTargetIsBlockedProducingIntoTheCallersFullQueue)
{
    run_cross_round(true);
    // And with every interleaving of B's wait against A's end that the scheduler offers.
    for (int i = 0; i < 100; ++i) run_cross_round(false);
}

TEST(MpqEnd, WaitWithoutEndingReturnsWhenSomeoneElseEndsIt)
{
    huro_mpq_t q = make_q();
    std::atomic<int> rc{-2};
    std::thread waiter([&] { rc = huro_mpq_wait(q); });
    // has_waiter shows the thread is already inside huro_mpq_wait, and rc still -2 shows it has
    // not returned.
    wait_until(q, has_waiter);
    EXPECT_EQ(rc.load(), -2);
    // A plain destroy from this thread ends the queue, and that end releases the waiter with 0.
    EXPECT_EQ(huro_mpq_destroy(q), 0);
    waiter.join();
    EXPECT_EQ(rc.load(), 0);
}

TEST(MpqEnd, FunctionsQueuedByProducersBlockedOnAFullDyingQueueStillRun)
{
    huro_mpq_t q = make_q("full", 1);
    gate g;
    static std::atomic<int> ran{0};
    ran = 0;
    // The hold fills the single place, so the three producers below must wait for room.
    ASSERT_EQ(huro_mpq_queue(q, -1, -1, "hold", wait_on_gate, 1, reinterpret_cast<uintptr_t>(&g)), 0);
    std::vector<std::thread> producers;
    for (int i = 0; i < 3; ++i)
        producers.emplace_back([q] {
            EXPECT_EQ(huro_mpq_queue(q, -1, -1, "late", [](const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *) {
                          ran.fetch_add(1);
                      }, 0),
                      0);
        });
    // Every producer waits for room before the queue is told to end.
    mp_queue *obj = __mpq_get(q);
    ASSERT_NE(obj, nullptr);
    while (obj->wait_q_count.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    __mpq_put(obj);
    // The end runs on its own thread because destroy_wait blocks until the hold returns, and the
    // hold waits on the gate opened below.
    std::thread ender([q] { EXPECT_EQ(huro_mpq_destroy_wait(q), 0); });
    // terminated shows the end has begun while the producers are still blocked; only then is the
    // gate opened.
    wait_until(q, [](mp_queue *obj) { return obj->terminated.load(); });
    g.open();
    for (auto &p : producers) p.join();
    ender.join();
    // All three late functions still ran although their queue was already ending.
    EXPECT_EQ(ran.load(), 3);
}

// ---- Main queue ----

TEST(MpqMain, MainQueueIsProtectedAndUnique)
{
    // Before start there is no main queue, and exit is refused with EINVAL.
    EXPECT_EQ(huro_mpq_main(), -1);
    errno = 0;
    EXPECT_EQ(huro_main_exit(), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(huro_main_start(0, nullptr, nullptr, nullptr), 0);
    huro_mpq_t m = huro_mpq_main();
    EXPECT_FALSE(huro_handle_is_none(m));
    EXPECT_EQ(huro_mpq_get_flags(m), (int)0x80000001u);
    errno = 0;
    EXPECT_EQ(huro_main_start(0, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EEXIST);
    errno = 0;
    // The main queue cannot be ended through destroy or destroy_wait; both give EPERM.
    EXPECT_EQ(huro_mpq_destroy(m), -1);
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    EXPECT_EQ(huro_mpq_destroy_wait(m), -1);
    EXPECT_EQ(errno, EPERM);
    std::atomic<int> is_main{0};
    // is_main reads 1 on the main queue's thread and 0 on this one.
    on_q(m, [&] { is_main = huro_mpq_is_main(); });
    EXPECT_EQ(is_main.load(), 1);
    EXPECT_EQ(huro_mpq_is_main(), 0);
    EXPECT_EQ(huro_main_exit_wait(), 0);
    EXPECT_EQ(huro_mpq_main(), -1);
    // The main queue can be started again after it has ended.
    ASSERT_EQ(huro_main_start(0, nullptr, nullptr, nullptr), 0);
    std::atomic<int> waited{-2};
    std::thread waiter([&] { waited = huro_main_wait(); });
    // The waiter is inside huro_main_wait before huro_main_exit ends the queue and releases it
    // with 0.
    wait_until(huro_mpq_main(), has_waiter);
    EXPECT_EQ(huro_main_exit(), 0);
    waiter.join();
    EXPECT_EQ(waited.load(), 0);
    EXPECT_EQ(huro_mpq_main(), -1);
}

// ---- Foreign threads, identity, signals ----

TEST(MpqForeign, ThisIsNoneOnAPlainThreadAndCurrentMakesAQueueRunByLoop)
{
    std::atomic<huro_mpq_t> fq{-1};
    std::atomic<int> before{0}, same{0}, after{0}, destroyed_inside{0};
    gate made;
    std::thread t([&] {
        before = huro_mpq_this();
        // huro_mpq_current gives this plain thread its own queue, which huro_mpq_this then
        // reports.
        huro_mpq_t q = huro_mpq_current();
        same = huro_mpq_this() == q && !huro_handle_is_none(q);
        fq = q;
        made.open();
        // Runs the thread's queue until the queue is ended; afterwards the thread reads as a plain
        // thread again.
        huro_mpq_loop();
        after = huro_mpq_this();
    });
    made.wait();
    static std::atomic<int> *flag;
    flag = &destroyed_inside;
    EXPECT_EQ(huro_mpq_call(fq.load(), -1, "end", [](const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *) {
                  // Ends its own queue from inside; huro_mpq_this_destroyed then reports 1 there,
                  // and the test also expects 1 on the main thread afterwards.
                  huro_mpq_destroy(huro_mpq_this());
                  flag->store(huro_mpq_this_destroyed());
              }, 0),
              0);
    t.join();
    EXPECT_EQ(before.load(), -1);
    EXPECT_EQ(same.load(), 1);
    EXPECT_EQ(after.load(), -1);
    EXPECT_EQ(destroyed_inside.load(), 1);
    EXPECT_EQ(huro_mpq_this_destroyed(), 1);
    errno = 0;
    // Setting a queue argument off any queue thread is refused with EINVAL.
    EXPECT_EQ(huro_mpq_set_q_arg(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(MpqThreads, QueueThreadsBlockAsynchronousSignalsAndTheCallerKeepsItsMask)
{
    sigset_t before;
    // SIG_BLOCK with a null set only reads the current mask, so the caller's mask is compared
    // before and after create.
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    huro_mpq_t q = make_q();
    sigset_t after;
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGHUP})
        EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig));
    sigset_t on_queue;
    on_q(q, [&] { pthread_sigmask(SIG_BLOCK, nullptr, &on_queue); });
    // Asynchronous signals are blocked on the queue thread, while the fault signals checked next
    // stay unblocked.
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP, SIGQUIT, SIGALRM, SIGCHLD})
        EXPECT_TRUE(sigismember(&on_queue, sig)) << sig;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) EXPECT_FALSE(sigismember(&on_queue, sig)) << sig;
    huro_mpq_destroy_wait(q);
}

TEST(MpqIdentity, QueriesOutsideQueuedFunctionsAndFlags)
{
    errno = 0;
    // Off any queue thread these queries give EINVAL; inside init they give EPERM, and a missing
    // word inside a function gives ENOENT.
    EXPECT_EQ(huro_mpq_run_func_arg(0, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(huro_mpq_run_func_done_qid(), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(huro_mpq_exec_counters(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);

    static std::atomic<int> arg_err{0}, data_err{0};
    huro_mpq_t q = huro_mpq_create(0, 10, "id",
                                   [](void *) -> int {
                                       errno = 0;
                                       arg_err = huro_mpq_run_func_arg(0, nullptr) == -1 ? errno : 0;
                                       errno = 0;
                                       data_err = huro_mpq_run_func_data(nullptr, nullptr) == -1 ? errno : 0;
                                       return 0;
                                   },
                                   nullptr, nullptr);
    // init runs while no queued function is current, hence EPERM for both queries.
    EXPECT_EQ(arg_err.load(), EPERM);
    EXPECT_EQ(data_err.load(), EPERM);
    std::atomic<int> enoent{0};
    huro_mpq_call(q, -1, "enoent", [](const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv) {
        errno = 0;
        reinterpret_cast<std::atomic<int> *>(argv[0])->store(huro_mpq_run_func_arg(1, nullptr) == -1 ? errno : 0);
    }, 1, reinterpret_cast<uintptr_t>(&enoent));
    // The function got one word, so asking for index 1 fails with ENOENT.
    EXPECT_EQ(enoent.load(), ENOENT);

    // Traced: 0 becomes 0x30 with mode 0, 0x20 after mode 2 with 0x10, 0 after mode 1 with 0, and
    // mode 7 with 0xff returns 0 while leaving the flags at 0.
    EXPECT_EQ(huro_mpq_change_flags(q, 0, 0x30), 0);
    EXPECT_EQ(huro_mpq_get_flags(q), 0x30);
    EXPECT_EQ(huro_mpq_change_flags(q, 2, 0x10), 0);
    EXPECT_EQ(huro_mpq_get_flags(q), 0x20);
    EXPECT_EQ(huro_mpq_change_flags(q, 1, 0x0), 0);
    EXPECT_EQ(huro_mpq_get_flags(q), 0);
    EXPECT_EQ(huro_mpq_change_flags(q, 7, 0xff), 0);
    EXPECT_EQ(huro_mpq_get_flags(q), 0);

    uint64_t funcs = 0;
    // Inside the queue the counter already counts at least this function.
    on_q(q, [&] { huro_mpq_exec_counters(&funcs, nullptr, nullptr); });
    EXPECT_GE(funcs, 1u);
    errno = 0;
    EXPECT_EQ(huro_perf_set_callback(nullptr), -1);
    EXPECT_EQ(errno, EPERM);
    huro_mpq_destroy_wait(q);
}

std::atomic<int> g_perf_calls{0};
std::atomic<int> g_perf_named{0};

TEST(MpqPerf, CallbackSeesEveryQueuedFunctionByName)
{
    // Counts every report, and separately those named "named" with gone equal to 0.
    ASSERT_EQ(huro_perf_set_callback([](const char *name, int gone, uint32_t, uint32_t) {
                  g_perf_calls.fetch_add(1);
                  if (name != nullptr && strcmp(name, "named") == 0 && gone == 0) g_perf_named.fetch_add(1);
              }),
              0);
    huro_mpq_t q = make_q();
    huro_mpq_queue(q, -1, -1, "named", noop, 0);
    huro_mpq_call(q, -1, "named", noop, 0);
    huro_mpq_destroy_wait(q);
    // One queued and one synchronous call of "named" give two reports.
    EXPECT_EQ(g_perf_named.load(), 2);
}

TEST(MpqWake, AnIdleLoopBlocksUntilAProducerQueuesAndWakesOnce)
{
    huro_mpq_t q = make_q();
    EXPECT_EQ(huro_mpq_call(q, -1, "sync", noop, 0), 0);
    // need_kicking at 1 shows the idle loop has gone to sleep; the extra 5 ms let it settle before
    // counting.
    wait_until(q, [](mp_queue *q) { return q->need_kicking.load() == 1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Kick writes so far, so the difference below counts only those caused by the next queue call.
    uint64_t writes = __mpq_kick_write_count();
    static gate g;
    EXPECT_EQ(huro_mpq_queue(q, -1, -1, "open", [](const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *) {
                  g.open();
              }, 0),
              0);
    EXPECT_TRUE(g.wait_for_ms(10000));
    // One queue call into a sleeping loop causes exactly one kick write.
    EXPECT_EQ(__mpq_kick_write_count() - writes, 1u);
    huro_mpq_destroy_wait(q);
}

// ---- Platform start and exit ----

int thread_count()
{
    // Reads the Threads: line of /proc/self/status; -1 when no such line is found.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

TEST(MpqStart, StartupRanAtLoadStartsNoThreadAndRunsOnce)
{
    if (velmo_test::under_emulation()) GTEST_SKIP() << "the emulator runs threads of its own in the process";
    // Only the test's own thread runs.
    EXPECT_EQ(thread_count(), 1) << "loading the platform starts no thread";
    huro_ts_t start = huro_start_tick_ns();
    EXPECT_GT(start, 0u) << "the start-up ran at load";
    // Calling huro_ctor again does not redo the start-up: the start tick stays the same and no
    // thread appears.
    huro_ctor();
    huro_ctor();
    EXPECT_EQ(huro_start_tick_ns(), start);
    EXPECT_EQ(thread_count(), 1);
}

TEST(MpqStartDeathTest, ExitOnAThreadThatOwnsAQueueAborts)
{
    // Sends log output to stderr so the death message can be matched.
    huro_set_vlog_func([](int, const char *fmt, va_list args) { vfprintf(stderr, fmt, args); });
    // The child gives its thread a queue through huro_mpq_current, then exit must abort with
    // SIGABRT and the logged message.
    EXPECT_EXIT(
        {
            huro_mpq_current();
            exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "process exit on a queue thread");
    huro_set_vlog_func(nullptr);
}

}  // namespace

// Serial queues: order, limits, nesting, clearing, destruction, and no overlap under stress.
// test-labels: tsan
#include "huro_queue.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "huro_mpq.h"
#include "huro_test_queue.h"

namespace {

using namespace std::chrono_literals;
using velmo_test::event_log;
using velmo_test::test_queue;

// Words: the log, then the operation's name.
void record_op(huro_refobj_t robj, int free_only, const huro_ts_t *queued_ts, uintptr_t, uintptr_t *argv)
{
    // free_only marks an operation released without running: "-freed" when robj is
    // HURO_REFOBJ_GONE, "-cleared" otherwise, which the destroy and clear cases below produce.
    auto *log = reinterpret_cast<event_log *>(argv[0]);
    std::string name = reinterpret_cast<const char *>(argv[1]);
    EXPECT_NE(nullptr, queued_ts);
    if (!free_only) {
        EXPECT_NE(HURO_REFOBJ_GONE, robj);
        log->add(name);
    } else {
        log->add(name + (robj == HURO_REFOBJ_GONE ? "-freed" : "-cleared"));
    }
}

int add(huro_ref_t sq, event_log &log, const char *name)
{
    // The name travels as a raw pointer, so it must outlive the operation; the tests pass string
    // literals.
    return huro_queue_add(sq, name, record_op, 2, (uintptr_t)&log, (uintptr_t)name);
}

struct serial_queue {
    huro_ref_t id;
    // Binds the serial queue to q, or passes HURO_HANDLE_NONE when the test uses no dedicated
    // queue.
    explicit serial_queue(huro_mpq_t q) : id(huro_queue_create(nullptr, nullptr, q)) {}
    ~serial_queue()
    {
        // Destroyed with 1 when the scope ends.
        if (!huro_handle_is_none(id)) huro_ref_destroy(id, 1);
    }
};

class SerialQueue : public ::testing::TestWithParam<bool> {
   protected:
    test_queue dedicated{"sq-dedicated"};
    // true binds to the test's dedicated queue, false passes HURO_HANDLE_NONE (the "Shared" run).
    huro_mpq_t mode_queue() { return GetParam() ? dedicated.id() : HURO_HANDLE_NONE; }
};

TEST_P(SerialQueue, ThreeAddsThenACallRunInOrder)
{
    serial_queue sq(mode_queue());
    ASSERT_FALSE(huro_handle_is_none(sq.id));
    event_log log;
    for (const char *n : {"a", "b", "c"}) ASSERT_EQ(0, add(sq.id, log, n));
    // The call returns after d has run, so the log is complete without waiting, and the count of 0
    // shows that a, b and c ran before it.
    ASSERT_EQ(0, huro_queue_call(sq.id, "d", record_op, 2, (uintptr_t)&log, (uintptr_t) "d"));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d"}), log.events());
    EXPECT_EQ(0, huro_queue_count(sq.id));
}

void nesting_op(huro_refobj_t robj, int free_only, const huro_ts_t *, uintptr_t, uintptr_t *argv)
{
    if (free_only) return;
    auto *log = reinterpret_cast<event_log *>(argv[0]);
    auto sq = (huro_ref_t)argv[1];
    log->add("outer-start");
    uintptr_t word = 0;
    // Word 1 is the serial queue handle passed as argv[1]; index 2 is past argc 2 and gives
    // ENOENT.
    EXPECT_EQ(0, huro_queue_run_func_arg(sq, 1, &word));
    EXPECT_EQ((uintptr_t)sq, word);
    errno = 0;
    EXPECT_EQ(-1, huro_queue_run_func_arg(sq, 2, &word));
    EXPECT_EQ(ENOENT, errno);
    // huro_queue_run inside a running operation runs inner at once, between outer-start and
    // outer-end.
    EXPECT_EQ(0, huro_queue_run(sq, "inner", record_op, 2, (uintptr_t)log, (uintptr_t) "inner"));
    log->add("outer-end");
    (void)robj;
}

TEST_P(SerialQueue, RunFromInsideAnOperationRunsAtOnce)
{
    serial_queue sq(mode_queue());
    event_log log;
    ASSERT_EQ(0, huro_queue_call(sq.id, "outer", nesting_op, 2, (uintptr_t)&log, (uintptr_t)sq.id));
    EXPECT_EQ((std::vector<std::string>{"outer-start", "inner", "outer-end"}), log.events());
}

INSTANTIATE_TEST_SUITE_P(Modes, SerialQueue, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Dedicated" : "Shared"; });

// A dedicated queue held busy, so operations stay listed.
struct held_queue {
    test_queue q{"sq-held"};
    event_log gate;
    // The blocker waits until "open" is logged; being a member, the pointer handed to post stays
    // valid while the queue holds it.
    std::function<void()> blocker = [this] { EXPECT_TRUE(gate.wait_for("open")); };
    // Posted first, so anything added later waits behind the blocker.
    held_queue() { q.post(&blocker); }
    void open() { gate.add("open"); }
};

TEST(SerialQueueLimits, MaxOneRefusesASecondWaitingOperation)
{
    held_queue held;
    serial_queue sq(held.q.id());
    event_log log;
    // With max 1, one waiting operation is accepted and a second is refused with EAGAIN, leaving
    // the count at 1.
    ASSERT_EQ(0, huro_queue_set_max(sq.id, 1));
    ASSERT_EQ(0, add(sq.id, log, "first"));
    errno = 0;
    EXPECT_EQ(-1, add(sq.id, log, "second"));
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_EQ(1, huro_queue_count(sq.id));
    held.open();
    ASSERT_TRUE(log.wait_for("first"));
    EXPECT_EQ(0, huro_queue_call(sq.id, "third", record_op, 2, (uintptr_t)&log, (uintptr_t) "third"));
    EXPECT_EQ((std::vector<std::string>{"first", "third"}), log.events());
}

TEST(SerialQueueLimits, ClearAndDestroyReleaseWaitingOperations)
{
    held_queue held;
    event_log log;
    {
        serial_queue sq(held.q.id());
        ASSERT_EQ(0, add(sq.id, log, "a"));
        ASSERT_EQ(0, add(sq.id, log, "b"));
        // clear returns how many operations it released; each gets its free_only run and logs
        // "-cleared".
        EXPECT_EQ(2, huro_queue_clear(sq.id));
        EXPECT_EQ(0, huro_queue_count(sq.id));
        ASSERT_EQ(0, add(sq.id, log, "c"));
        ASSERT_EQ(0, add(sq.id, log, "d"));
    }  // destroyed with c and d waiting
    held.open();
    // Running an empty job waits until the held queue has finished what it had, so the log is
    // complete.
    held.q.run([] {});
    EXPECT_EQ((std::vector<std::string>{"a-cleared", "b-cleared", "c-freed", "d-freed"}), log.events());
}

TEST(SerialQueueLimits, Refusals)
{
    errno = 0;
    // A handle that names no serial queue is EINVAL.
    EXPECT_EQ(-1, huro_queue_count(0x7FFF0001));
    EXPECT_EQ(EINVAL, errno);
    errno = 0;
    EXPECT_EQ(-1, huro_queue_set_max(0x7FFF0001, 5));
    EXPECT_EQ(EINVAL, errno);
    serial_queue sq(HURO_HANDLE_NONE);
    errno = 0;
    // A maximum of 0 is refused.
    EXPECT_EQ(-1, huro_queue_set_max(sq.id, 0));
    EXPECT_EQ(EINVAL, errno);
    event_log log;
    errno = 0;
    EXPECT_EQ(-1, add(0x7FFF0001, log, "x"));
    EXPECT_EQ(EINVAL, errno);
    uintptr_t word;
    errno = 0;
    // Off any queue thread this is EINVAL; on a queue thread but outside an operation of sq it is
    // EPERM.
    EXPECT_EQ(-1, huro_queue_run_func_arg(sq.id, 0, &word));  // no queue on this thread
    EXPECT_EQ(EINVAL, errno);
    test_queue q;
    q.run([&] {
        errno = 0;
        EXPECT_EQ(-1, huro_queue_run_func_arg(sq.id, 0, &word));
        EXPECT_EQ(EPERM, errno);
    });
    std::vector<uintptr_t> words(65, 0);
    errno = 0;
    // The argv form takes 65 words, and the operation sees argc 65.
    EXPECT_EQ(0, huro_queue_add_argv(
                     sq.id, "many",
                     [](huro_refobj_t, int, const huro_ts_t *, uintptr_t argc, uintptr_t *) { EXPECT_EQ(65u, argc); },
                     words.size(), words.data()));
    // The call returns only after "many" has run, so it is done before words goes out of scope.
    EXPECT_EQ(0, huro_queue_call(
                     sq.id, "sync", [](huro_refobj_t, int, const huro_ts_t *, uintptr_t, uintptr_t *) {}, 0));
}

// ---- No overlap ----

struct overlap_probe {
    std::atomic<int> in_flight{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> runs{0};
    std::atomic<int> last_seen[4] = {};
    std::atomic<int> out_of_order{0};
};

void probe_op(huro_refobj_t, int free_only, const huro_ts_t *, uintptr_t, uintptr_t *argv)
{
    if (free_only) return;
    auto *p = reinterpret_cast<overlap_probe *>(argv[0]);
    int producer = (int)argv[1];
    int n = (int)argv[2];
    // A nonzero value before the increment means another operation was still inside.
    if (p->in_flight.fetch_add(1) != 0) p->overlaps++;
    // Each producer numbers its operations 1 to 3000, so every producer's numbers must only rise.
    if (p->last_seen[producer].exchange(n) >= n) p->out_of_order++;
    // Signal fences lengthen the window without touching shared memory.
    for (int i = 0; i < 50; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
    if (n % 64 == 0) std::this_thread::yield();
    p->in_flight.fetch_sub(1);
    p->runs++;
}

TEST(SerialQueueStress, NoTwoOperationsEverOverlap)
{
    serial_queue sq(HURO_HANDLE_NONE);
    overlap_probe probe;
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 3000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int n = 1; n <= kPerProducer; ++n) {
                // Every 100th operation is a synchronous call, the rest are adds.
                int rc =
                    n % 100 == 0
                        ? huro_queue_call(sq.id, "probe", probe_op, 3, (uintptr_t)&probe, (uintptr_t)p, (uintptr_t)n)
                        : huro_queue_add(sq.id, "probe", probe_op, 3, (uintptr_t)&probe, (uintptr_t)p, (uintptr_t)n);
                ASSERT_EQ(0, rc);
                // Pauses let the serial queue go idle and give up its binding, so bindings change often.
                if (n % 16 == 0) std::this_thread::sleep_for(50us);
            }
        });
    }
    for (std::thread &t : producers) t.join();
    // Waits up to 2000 × 5 ms for all 12000 runs.
    for (int i = 0; i < 2000 && probe.runs < kProducers * kPerProducer; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(kProducers * kPerProducer, probe.runs.load());
    EXPECT_EQ(0, probe.overlaps.load());
    EXPECT_EQ(0, probe.out_of_order.load());
}

}  // namespace

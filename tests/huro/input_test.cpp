// Inputs: synchronous calls, the bounded list of an asynchronous input, removal, destruction, limits.
// test-labels: tsan
#include "huro_input.h"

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

// freed is 0 when the operation runs and 1 when it is released unrun; a released operation whose
// input was destroyed also gets HURO_REFOBJ_GONE.
void record_op(huro_refobj_t robj, int freed, uintptr_t, uintptr_t *argv)
{
    auto *log = reinterpret_cast<event_log *>(argv[0]);
    std::string name = reinterpret_cast<const char *>(argv[1]);
    if (!freed)
        log->add(name);
    else
        log->add(name + (robj == HURO_REFOBJ_GONE ? "-freed-gone" : "-freed"));
}

int submit(huro_ref_t in, event_log &log, const char *name)
{
    // The name travels as a word; callers pass string literals, so it outlives the callback.
    return huro_input_exec(in, name, record_op, 2, (uintptr_t)&log, (uintptr_t)name);
}

struct input_handle {
    huro_ref_t id;
    // waitings_max bounds the waiting list; SyncInput shows that 0 makes calls return only after
    // the operation ran, with no list at all.
    input_handle(uintptr_t waitings_max, huro_mpq_t q) : id(huro_input_create(nullptr, nullptr, waitings_max, q)) {}
    ~input_handle()
    {
        // Destroys only when creation succeeded.
        if (!huro_handle_is_none(id)) huro_ref_destroy(id, 1);
    }
};

// A dedicated queue held busy, so submitted operations stay waiting.
struct held_queue {
    test_queue q{"input-held"};
    event_log gate;
    // Runs on the queue's thread and waits for "open", keeping the queue busy so submissions stay
    // in the input's waiting list.
    std::function<void()> blocker = [this] { EXPECT_TRUE(gate.wait_for("open")); };
    // Posted in the constructor, before any test submits.
    held_queue() { q.post(&blocker); }
    void open() { gate.add("open"); }
};

TEST(AsyncInput, FullListRefusesWithEbusy)
{
    held_queue held;
    input_handle in(2, held.q.id());
    ASSERT_FALSE(huro_handle_is_none(in.id));
    event_log log;
    ASSERT_EQ(0, submit(in.id, log, "a"));
    ASSERT_EQ(0, submit(in.id, log, "b"));
    errno = 0;
    // A third submission into a list of 2 is refused with EBUSY, and the list keeps its two.
    EXPECT_EQ(-1, submit(in.id, log, "c"));
    EXPECT_EQ(EBUSY, errno);
    EXPECT_EQ(2, huro_input_waitings_count(in.id));
    held.open();
    ASSERT_TRUE(log.wait_for("b"));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), log.events());
}

TEST(AsyncInput, RemoveHeadReleasesTheOldest)
{
    held_queue held;
    input_handle in(4, held.q.id());
    event_log log;
    errno = 0;
    // Removing from an empty list gives ENOENT.
    EXPECT_EQ(-1, huro_input_remove_waitings_head(in.id));
    EXPECT_EQ(ENOENT, errno);
    ASSERT_EQ(0, submit(in.id, log, "a"));
    ASSERT_EQ(0, submit(in.id, log, "b"));
    // Removes "a" unrun: its callback reports freed without GONE, and "b" still runs.
    EXPECT_EQ(0, huro_input_remove_waitings_head(in.id));
    EXPECT_EQ(1, huro_input_waitings_count(in.id));
    held.open();
    ASSERT_TRUE(log.wait_for("b"));
    // Drains the queue, so every callback posted to it has run before the comparison.
    held.q.run([] {});
    EXPECT_EQ((std::vector<std::string>{"a-freed", "b"}), log.events());
}

TEST(AsyncInput, DestructionReleasesWaitingOperationsWithGone)
{
    held_queue held;
    event_log log;
    {
        input_handle in(4, held.q.id());
        ASSERT_EQ(0, submit(in.id, log, "a"));
        ASSERT_EQ(0, submit(in.id, log, "b"));
    }
    held.open();
    held.q.run([] {});
    EXPECT_EQ((std::vector<std::string>{"a-freed-gone", "b-freed-gone"}), log.events());
}

struct overlap_probe {
    std::atomic<int> in_flight{0}, overlaps{0}, runs{0};
};

void probe_op(huro_refobj_t, int freed, uintptr_t, uintptr_t *argv)
{
    if (freed) return;
    auto *p = reinterpret_cast<overlap_probe *>(argv[0]);
    // An overlap is any operation that starts while another is still in flight.
    if (p->in_flight.fetch_add(1) != 0) p->overlaps++;
    std::this_thread::yield();
    p->in_flight.fetch_sub(1);
    p->runs++;
}

TEST(AsyncInput, OnGenpOperationsRunOneAtATime)
{
    // A list large enough that no submission is refused, with operations run off HURO_HANDLE_NONE.
    input_handle in(100000, HURO_HANDLE_NONE);
    overlap_probe probe;
    constexpr int kThreads = 3, kEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                ASSERT_EQ(0, huro_input_exec(in.id, "probe", probe_op, 1, (uintptr_t)&probe));
                // Short pauses let submissions interleave with operations already running.
                if (i % 32 == 0) std::this_thread::sleep_for(50us);
            }
        });
    for (std::thread &t : threads) t.join();
    // The operations have no deadline of their own; a loaded machine under a sanitizer needs well over 10 s.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (probe.runs < kThreads * kEach && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(kThreads * kEach, probe.runs.load());
    EXPECT_EQ(0, probe.overlaps.load());
}

void flag_op(huro_refobj_t robj, int freed, uintptr_t argc, uintptr_t *argv)
{
    EXPECT_EQ(0, freed);
    EXPECT_NE(HURO_REFOBJ_GONE, robj);
    // Stores argc, so the test sees how many words arrived.
    reinterpret_cast<std::atomic<uintptr_t> *>(argv[0])->store(argc);
}

class SyncInput : public ::testing::TestWithParam<bool> {};

TEST_P(SyncInput, ReturnsAfterTheOperationRan)
{
    test_queue q;
    input_handle in(0, GetParam() ? q.id() : HURO_HANDLE_NONE);
    std::atomic<uintptr_t> seen{0};
    ASSERT_EQ(0, huro_input_exec(in.id, "flag", flag_op, 2, (uintptr_t)&seen, (uintptr_t)7));
    EXPECT_EQ(2u, seen.load());

    std::vector<uintptr_t> words(64, 0);
    words[0] = (uintptr_t)&seen;
    errno = 0;
    // 64 words are refused with E2BIG while 63 are accepted.
    EXPECT_EQ(-1, huro_input_exec_argv(in.id, "flag", flag_op, 64, words.data()));
    EXPECT_EQ(E2BIG, errno);
    ASSERT_EQ(0, huro_input_exec_argv(in.id, "flag", flag_op, 63, words.data()));
    EXPECT_EQ(63u, seen.load());

    errno = 0;
    // A synchronous input has no waiting list, so both list calls are refused with EINVAL.
    EXPECT_EQ(-1, huro_input_remove_waitings_head(in.id));
    EXPECT_EQ(EINVAL, errno);
    errno = 0;
    EXPECT_EQ(-1, huro_input_waitings_count(in.id));
    EXPECT_EQ(EINVAL, errno);
}

INSTANTIATE_TEST_SUITE_P(Queues, SyncInput, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Dedicated" : "Genp"; });

TEST(Input, Refusals)
{
    event_log log;
    errno = 0;
    // A handle that was never created is refused with EINVAL.
    EXPECT_EQ(-1, submit(0x7FFF0001, log, "x"));
    EXPECT_EQ(EINVAL, errno);
    errno = 0;
    EXPECT_EQ(-1, huro_input_waitings_count(0x7FFF0001));
    EXPECT_EQ(EINVAL, errno);
    input_handle in(3, HURO_HANDLE_NONE);
    // After destroying the input, submission and head removal are refused with EINVAL.
    ASSERT_EQ(0, huro_ref_destroy(in.id, 0));
    errno = 0;
    EXPECT_EQ(-1, submit(in.id, log, "x"));
    EXPECT_EQ(EINVAL, errno);
    errno = 0;
    EXPECT_EQ(-1, huro_input_remove_waitings_head(in.id));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(0, huro_input_waitings_count(in.id));  // counting refuses only a dead handle
}

}  // namespace

// Tasks: ordered delivery, serial and exclusive operations, prepare and resume calls, destruction with
// work outstanding, the sequence wrap, asynchronous (opa) operations.
// test-labels: tsan
#include "huro_task.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "huro_log.h"
#include "huro_mpq.h"
#include "huro_refobj.h"
#include "huro_task_internal.h"
#include "huro_test_queue.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using velmo_test::event_log;
using velmo_test::test_queue;

// Words of the recording operation: the log, the operation's id, and the event (or "") its exec
// waits for before it finishes.
struct op_words {
    event_log *log;
    int id;
    const char *wait_for;
};

// Callback the task invokes for each stage of an operation. The three words come from exec_op in
// the order log, id, wait_for. It logs "startN" and "execN" on exec, "doneN@opaque" on done, and
// "freeN" on free.
void recording_op(huro_refobj_t robj, huro_task_act_t act, uintptr_t opaque, uintptr_t argc, uintptr_t *argv)
{
    // The argument count must match exec_op's three words. ASSERT in a void function returns
    // early, so a mismatch logs nothing for this call.
    ASSERT_EQ(3u, argc);
    auto *log = reinterpret_cast<event_log *>(argv[0]);
    std::string id = std::to_string((int)argv[1]);
    auto *wait_for = reinterpret_cast<const char *>(argv[2]);
    switch (act) {
        case huro_task_act_exec:
            log->add("start" + id);
            // Blocking exec on another operation's event lets a test force the order in which work
            // finishes. An empty string means finish at once.
            if (wait_for[0] != '\0') {
                // The 10s bound keeps a broken ordering from hanging the run. The failure message
                // names the operation.
                EXPECT_TRUE(log->wait_for(wait_for, 10s)) << "op " << id;
            }
            log->add("exec" + id);
            break;
        case huro_task_act_done:
            // The done stage must see the live object, never HURO_REFOBJ_GONE.
            EXPECT_NE(HURO_REFOBJ_GONE, robj);
            // In done, opaque is the operation's sequence number, so op 2 with sequence 2 logs
            // "done2@2".
            log->add("done" + id + "@" + std::to_string(opaque));
            break;
        case huro_task_act_free:
            log->add("free" + id);
            break;
    }
}

// Packs op_words into three uintptr words and returns huro_task_exec's result: 0 on acceptance, or
// -1 with errno set, as the refusal tests show.
int exec_op(huro_ref_t task, const op_words &w)
{
    return huro_task_exec(task, "recording_op", recording_op, 3, (uintptr_t)w.log, (uintptr_t)w.id,
                          (uintptr_t)w.wait_for);
}

// Owns a task handle for one test and destroys it at scope exit unless the handle is none. Early
// returns from ASSERT still release the task this way.
struct task_handle {
    huro_ref_t id;
    explicit task_handle(huro_ref_t h) : id(h) {}
    ~task_handle()
    {
        if (!huro_handle_is_none(id)) huro_ref_destroy(id, 1);
    }
};

// ---- Ordered delivery ----

struct order_case {
    const char *name;
    huro_task_type_t type;
    uintptr_t first_seq;  // 0: the task's own start
};

class TaskOrder : public ::testing::TestWithParam<order_case> {};

// Op 1 waits for exec3 and op 2 waits for exec1, so exec runs 3, 1, 2. Done must still come in
// start order 1, 2, 3, each with the next sequence number.
TEST_P(TaskOrder, WorkFinishing312IsDelivered123)
{
    const order_case &c = GetParam();
    test_queue q;
    ASSERT_TRUE(q.ok());
    task_handle task(huro_task_create(nullptr, nullptr, c.type, 0, HURO_HANDLE_NONE, 0, nullptr));
    ASSERT_FALSE(huro_handle_is_none(task.id));
    if (c.first_seq != 0) {
        // Moves the counter near its top so the three operations cross the wrap.
        ASSERT_EQ(0, task_test_set_next_seq(task.id, c.first_seq));
    }

    event_log log;
    // Exec is only accepted on a queue thread; from any other thread it fails with EPERM, as the
    // refusals test shows.
    q.run([&] {
        EXPECT_EQ(0, exec_op(task.id, {&log, 1, "exec3"}));
        EXPECT_EQ(0, exec_op(task.id, {&log, 2, "exec1"}));
        EXPECT_EQ(0, exec_op(task.id, {&log, 3, ""}));
    });
    // Counts done entries instead of waiting for one string, because the strings carry sequence
    // numbers that differ per case.
    ASSERT_TRUE(log.wait_until([](const std::vector<std::string> &v) {
        size_t done = 0;
        for (const std::string &e : v) done += e.rfind("done", 0) == 0;
        return done == 3;
    }));
    EXPECT_EQ((std::vector<std::string>{"exec3", "exec1", "exec2"}), log.with_prefix("exec"));
    // Trace of the expected numbers: the default start is 1, and next skips 0. For gen_wrap the
    // sequence is MAX-1, MAX, then 1, since MAX+1 wraps to 0 and is replaced by 1. For ltw_wrap it
    // is MAX, 1, 2.
    uintptr_t s1 = c.first_seq != 0 ? c.first_seq : 1;
    auto next = [](uintptr_t s) { return s + 1 == 0 ? (uintptr_t)1 : s + 1; };
    uintptr_t s2 = next(s1), s3 = next(s2);
    EXPECT_EQ((std::vector<std::string>{"done1@" + std::to_string(s1), "done2@" + std::to_string(s2),
                                        "done3@" + std::to_string(s3)}),
              log.with_prefix("done"));
}

INSTANTIATE_TEST_SUITE_P(Types, TaskOrder,
                         ::testing::Values(order_case{"gen", huro_task_type_gen, 0},
                                           order_case{"ltw", huro_task_type_ltw, 0},
                                           // The counter passes its largest value and goes on at 1.
                                           order_case{"gen_wrap", huro_task_type_gen, UINTPTR_MAX - 1},
                                           order_case{"ltw_wrap", huro_task_type_ltw, UINTPTR_MAX}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Task, CpuTaskWithFixedDoneQueueDeliversOnIt)
{
    test_queue q;
    // q.id() in the fifth argument fixes the queue that done stages are delivered on. Five
    // operations with no waits must complete with sequences 1 to 5 in order.
    task_handle task(huro_task_create(nullptr, nullptr, huro_task_type_cpu, 0, q.id(), 0, nullptr));
    ASSERT_FALSE(huro_handle_is_none(task.id));
    event_log log;
    q.run([&] {
        for (int i = 1; i <= 5; ++i) EXPECT_EQ(0, exec_op(task.id, {&log, i, ""}));
    });
    ASSERT_TRUE(log.wait_until([](const std::vector<std::string> &v) {
        size_t done = 0;
        for (const std::string &e : v) done += e.rfind("done", 0) == 0;
        return done == 5;
    }));
    EXPECT_EQ((std::vector<std::string>{"done1@1", "done2@2", "done3@3", "done4@4", "done5@5"}),
              log.with_prefix("done"));
}

// ---- Serial and exclusive ----

TEST(Task, SerialTaskRunsOneAfterAnother)
{
    test_queue q;
    // The fourth argument is 1 here, and this test checks that operations then never overlap.
    task_handle task(huro_task_create(nullptr, nullptr, huro_task_type_cpu, 1, q.id(), 0, nullptr));
    ASSERT_FALSE(huro_handle_is_none(task.id));
    event_log log;
    q.run([&] {
        for (int i = 1; i <= 3; ++i) EXPECT_EQ(0, exec_op(task.id, {&log, i, ""}));
        // The first operation has already left the waiting list, so only ops 2 and 3 count.
        EXPECT_EQ(2, huro_task_waiting_ops_count(task.id));
    });
    ASSERT_TRUE(log.wait_for("done3@3"));
    // The exact event list proves each start follows the previous done.
    EXPECT_EQ((std::vector<std::string>{"start1", "exec1", "done1@1", "start2", "exec2", "done2@2", "start3", "exec3",
                                        "done3@3"}),
              log.events());
    EXPECT_EQ(0, huro_task_waiting_ops_count(task.id));
}

// Logs "exclusive" when called with done and "exclusive-free" for any other act. Opaque is
// expected to be 0 on exclusive calls.
void exclusive_op(huro_refobj_t robj, huro_task_act_t act, uintptr_t opaque, uintptr_t, uintptr_t *argv)
{
    auto *log = reinterpret_cast<event_log *>(argv[0]);
    EXPECT_EQ(0u, opaque);
    if (act == huro_task_act_done) {
        EXPECT_NE(HURO_REFOBJ_GONE, robj);
    }
    log->add(act == huro_task_act_done ? "exclusive" : "exclusive-free");
}

// Ops 1 and 2 block on "go", so both are pending when the exclusive function is asked for. It must
// wait for them, and op 3, issued after it, must not start until it has run.
TEST(Task, ExclusiveRunsAfterPendingAndHoldsBackLaterWork)
{
    test_queue q;
    task_handle task(huro_task_create(nullptr, nullptr, huro_task_type_gen, 0, HURO_HANDLE_NONE, 0, nullptr));
    event_log log;
    q.run([&] {
        EXPECT_EQ(0, exec_op(task.id, {&log, 1, "go"}));
        EXPECT_EQ(0, exec_op(task.id, {&log, 2, "go"}));
        EXPECT_EQ(0, huro_task_exclusive_exec(task.id, exclusive_op, 1, (uintptr_t)&log));
        EXPECT_EQ(0, exec_op(task.id, {&log, 3, ""}));
        // Only op 3 is waiting. Ops 1 and 2 have started, and the exclusive call is not counted.
        EXPECT_EQ(1, huro_task_waiting_ops_count(task.id));
    });
    // "go" is released only after the queue lambda returns, so both operations are still pending
    // at the exclusive call.
    log.add("go");
    ASSERT_TRUE(log.wait_for("done3@3"));
    std::vector<std::string> e = log.events();
    // Gives the index of an event's first occurrence, or e.size() when it is absent, which makes a
    // missing event fail the ordering checks.
    auto at = [&](const std::string &x) { return std::find(e.begin(), e.end(), x) - e.begin(); };
    EXPECT_LT(at("done1@1"), at("exclusive"));
    EXPECT_LT(at("done2@2"), at("exclusive"));
    EXPECT_LT(at("exclusive"), at("start3"));

    // "done3" is logged inside op 3's done function, which still counts as pending until it returns: an
    // exclusive call now may wait for it. Once that one has run, nothing is pending.
    q.run([&] { EXPECT_EQ(0, huro_task_exclusive_exec(task.id, exclusive_op, 1, (uintptr_t)&log)); });
    ASSERT_TRUE(log.wait_until([](const auto &v) { return event_log::count_of(v, "exclusive") == 2; }));
    // Nothing pending: it runs at once, inside the call.
    q.run([&] {
        EXPECT_EQ(0, huro_task_exclusive_exec(task.id, exclusive_op, 1, (uintptr_t)&log));
        // With nothing pending, the exclusive function has already run before
        // huro_task_exclusive_exec returns, so the count is 3 inside the same lambda.
        EXPECT_EQ(3u, event_log::count_of(log.events(), "exclusive"));
    });
}

// An operation whose done function waits for `argv[1]` in the log before it returns.
void slow_done_op(huro_refobj_t, huro_task_act_t act, uintptr_t, uintptr_t, uintptr_t *argv)
{
    // argv[1] names the event that the done stage waits for. Exec and free are ignored.
    auto *log = reinterpret_cast<event_log *>(argv[0]);
    if (act != huro_task_act_done) return;
    log->add("done-start");
    EXPECT_TRUE(log->wait_for(reinterpret_cast<const char *>(argv[1]), 10s));
    log->add("done-end");
}

TEST(Task, ExclusiveAskedDuringADoneFunctionRunsAfterItReturns)
{
    test_queue q;
    task_handle task(huro_task_create(nullptr, nullptr, huro_task_type_gen, 0, HURO_HANDLE_NONE, 0, nullptr));
    event_log log;
    q.run([&] {
        // This is the only operation, so nothing but its slow done stage can hold back the later
        // exclusive call.
        EXPECT_EQ(0, huro_task_exec(task.id, "slow_done_op", slow_done_op, 2, (uintptr_t)&log, (uintptr_t) "asked"));
    });
    ASSERT_TRUE(log.wait_for("done-start"));
    // The operation is still completing: the exclusive function waits instead of running beside it.
    q.run([&] {
        EXPECT_EQ(0, huro_task_exclusive_exec(task.id, exclusive_op, 1, (uintptr_t)&log));
        // Not run yet: the done stage is still blocked on "asked".
        EXPECT_EQ(0u, event_log::count_of(log.events(), "exclusive"));
    });
    log.add("asked");
    ASSERT_TRUE(log.wait_for("exclusive"));
    // The exclusive function comes after "done-end", so it never overlaps the done function.
    EXPECT_EQ((std::vector<std::string>{"done-start", "asked", "done-end", "exclusive"}), log.events());
}

// ---- Prepare and resume ----

int prepare_rec(int free_only, uintptr_t argc, uintptr_t *argv)
{
    // Logs whether this is a real run or a free-only call. It returns argv[2] as an int when
    // present, else 0, so passing (uintptr_t)-1 makes the prepare fail.
    auto *log = reinterpret_cast<event_log *>(argv[0]);
    std::string name = reinterpret_cast<const char *>(argv[1]);
    log->add("prepare-" + name + (free_only ? "-free" : "-run"));
    return argc > 2 ? (int)(intptr_t)argv[2] : 0;
}

void resume_rec(int err, uintptr_t, uintptr_t *argv)
{
    auto *log = reinterpret_cast<event_log *>(argv[0]);
    log->add(std::string("resume-") + reinterpret_cast<const char *>(argv[1]) + "-err" + std::to_string(err));
}

TEST(Task, FailedPrepareAbortsTheStartAndTheGroupReportsIt)
{
    test_queue q;
    // The sixth argument is 1 here. The test expects one failed prepare to abort the start and to
    // be reported to a resume on the same stack id.
    task_handle task(huro_task_create(nullptr, nullptr, huro_task_type_cpu, 0, q.id(), 1, nullptr));
    event_log log;
    q.run([&] {
        int local = 0;
        // The address of a local serves as the stack id that ties these prepare and resume calls
        // together.
        auto sid = (huro_stack_id_t)&local;
        // p1 returns -1. p1 is logged as a run and p2 only as free, so p2's callback is never run
        // after the failure.
        EXPECT_EQ(0, huro_task_prepare(sid, "p1", prepare_rec, 3, (uintptr_t)&log, (uintptr_t) "p1", (uintptr_t)-1));
        EXPECT_EQ(0, huro_task_prepare(sid, "p2", prepare_rec, 2, (uintptr_t)&log, (uintptr_t) "p2"));
        errno = 0;
        // The start is refused with ECONNABORTED because a prepare failed.
        EXPECT_EQ(-1, exec_op(task.id, {&log, 1, ""}));
        EXPECT_EQ(ECONNABORTED, errno);
        // Resume is still accepted after the failed start. It runs later with err 1, which is why
        // the test waits for it.
        EXPECT_EQ(0, huro_task_resume(sid, "r", resume_rec, 2, (uintptr_t)&log, (uintptr_t) "same"));
    });
    ASSERT_TRUE(log.wait_for("resume-same-err1"));
    EXPECT_EQ((std::vector<std::string>{"prepare-p1-run", "prepare-p2-free", "resume-same-err1"}), log.events());
}

// noinline keeps inner and outer as separate frames, so their locals have different addresses and
// the two stack ids differ.
__attribute__((noinline)) void inner_frame(event_log *log)
{
    volatile int local = 0;
    auto sid = (huro_stack_id_t)&local;
    EXPECT_EQ(0, huro_task_prepare(sid, "p", prepare_rec, 3, (uintptr_t)log, (uintptr_t) "p", (uintptr_t)-1));
    EXPECT_EQ(0, huro_task_resume(sid, "r", resume_rec, 2, (uintptr_t)log, (uintptr_t) "inner"));
}

__attribute__((noinline)) void outer_frame(event_log *log)
{
    volatile int local = 0;
    inner_frame(log);
    // The outer resume uses its own frame's id and reports err 0. The failure recorded at the
    // inner depth does not reach it.
    EXPECT_EQ(0, huro_task_resume((huro_stack_id_t)&local, "r", resume_rec, 2, (uintptr_t)log, (uintptr_t) "outer"));
}

TEST(Task, ResumeWithoutGroupTakesItsErrFromTheDepthThatFailed)
{
    test_queue q;
    event_log log;
    q.run([&] { outer_frame(&log); });
    // Checked right after q.run with no wait, so both resumes have already run by then.
    EXPECT_EQ((std::vector<std::string>{"prepare-p-run", "resume-inner-err1", "resume-outer-err0"}), log.events());
}

class TaskResumeGroup : public ::testing::TestWithParam<bool> {};

TEST_P(TaskResumeGroup, RunsOnceAfterAllOperations)
{
    bool drop_second = GetParam();
    test_queue q;
    // A serial cpu task with a done queue, and 1 again in the sixth argument. The resume must run
    // exactly once, after both operations.
    task_handle task(huro_task_create(nullptr, nullptr, huro_task_type_cpu, 1, q.id(), 1, nullptr));
    event_log log;
    q.run([&] {
        int local = 0;
        EXPECT_EQ(0, exec_op(task.id, {&log, 1, ""}));
        EXPECT_EQ(0, exec_op(task.id, {&log, 2, ""}));
        EXPECT_EQ(0,
                  huro_task_resume((huro_stack_id_t)&local, "r", resume_rec, 2, (uintptr_t)&log, (uintptr_t) "group"));
        if (drop_second) {
            // Op 2 is the head of the waiting list because op 1 has already started. Removing it
            // frees op 2 instead of completing it, and the resume then reports err 1.
            EXPECT_EQ(0, huro_task_remove_waiting_ops_head(task.id));
        }
    });
    const std::string expected = drop_second ? "resume-group-err1" : "resume-group-err0";
    ASSERT_TRUE(log.wait_for(expected));
    // Gives a duplicate resume time to show up before counting.
    std::this_thread::sleep_for(50ms);
    std::vector<std::string> e = log.events();
    EXPECT_EQ(1u, event_log::count_of(e, expected));
    EXPECT_EQ(expected, e.back());
    EXPECT_EQ(drop_second ? 1u : 0u, event_log::count_of(e, "free2"));
    EXPECT_EQ(drop_second ? 0u : 1u, event_log::count_of(e, "done2@2"));
}

INSTANTIATE_TEST_SUITE_P(Drop, TaskResumeGroup, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "SecondDropped" : "BothComplete"; });

TEST(Task, PrepareAndResumeNeedAQueue)
{
    int local = 0;
    errno = 0;
    // With no queue thread, both calls refuse with EPERM.
    EXPECT_EQ(-1, huro_task_prepare((huro_stack_id_t)&local, "p", prepare_rec, 0));
    EXPECT_EQ(EPERM, errno);
    errno = 0;
    EXPECT_EQ(-1, huro_task_resume((huro_stack_id_t)&local, "r", resume_rec, 0));
    EXPECT_EQ(EPERM, errno);
}

// ---- Refusals ----

TEST(Task, CreationAndStartRefusals)
{
    errno = 0;
    // Type 5 is rejected with EINVAL.
    EXPECT_TRUE(huro_handle_is_none(huro_task_create(nullptr, nullptr, (huro_task_type_t)5, 0, -1, 0, nullptr)));
    EXPECT_EQ(EINVAL, errno);
    auto wait_f = [](huro_refobj_t, uintptr_t, uintptr_t, uintptr_t *) {};
    errno = 0;
    // A wait function with a cpu task is rejected with EINVAL. The opa test below does accept one.
    EXPECT_TRUE(huro_handle_is_none(huro_task_create(nullptr, nullptr, huro_task_type_cpu, 0, -1, 0, wait_f)));
    EXPECT_EQ(EINVAL, errno);

    task_handle task(huro_task_create(nullptr, nullptr, huro_task_type_gen, 0, -1, 0, nullptr));
    EXPECT_EQ(huro_task_type_gen, huro_task_get_type(task.id));
    event_log log;
    errno = 0;
    EXPECT_EQ(-1, exec_op(task.id, {&log, 1, ""}));  // not on a queue thread
    EXPECT_EQ(EPERM, errno);

    test_queue q;
    q.run([&] {
        errno = 0;
        // No task was created for this handle, so exec fails with EINVAL.
        EXPECT_EQ(-1, exec_op(0x7FFF0001, {&log, 1, ""}));
        EXPECT_EQ(EINVAL, errno);
        // One word past HURO_TASK_MAX_ARGS is refused with E2BIG.
        std::vector<uintptr_t> words(HURO_TASK_MAX_ARGS + 1, 0);
        errno = 0;
        EXPECT_EQ(-1, huro_task_exec_argv(task.id, "big", recording_op, words.size(), words.data()));
        EXPECT_EQ(E2BIG, errno);
        errno = 0;
        // Nothing is waiting, so removal fails with ENOENT.
        EXPECT_EQ(-1, huro_task_remove_waiting_ops_head(task.id));
        EXPECT_EQ(ENOENT, errno);
    });
    errno = 0;
    EXPECT_EQ(-1, huro_task_get_type(0x7FFF0001));
    EXPECT_EQ(EINVAL, errno);
    errno = 0;
    EXPECT_EQ(-1, huro_task_async_done(task.id));  // not an opa task
    EXPECT_EQ(EINVAL, errno);
}

void stderr_sink(int, const char *fmt, va_list args)
{
    vfprintf(stderr, fmt, args);
}

TEST(TaskDeathTest, ExecFromAnotherQueueThanTheFixedDoneQueueIsFatal)
{
    // The thread-safe death style is used because the test queues run their own threads.
    velmo_test::use_threadsafe_death_tests();
    EXPECT_DEATH(
        {
            huro_set_vlog_func(stderr_sink);
            test_queue owner("owner");
            test_queue other("other");
            huro_ref_t task = huro_task_create(nullptr, nullptr, huro_task_type_cpu, 0, owner.id(), 0, nullptr);
            event_log log;
            other.run([&] { exec_op(task, {&log, 1, ""}); });
        },
        "BUG\\(thread-");
}

// ---- Destruction ----

TEST(Task, DestructionCallsEveryOutstandingFunctionOnceWithFree)
{
    test_queue q;
    // A raw handle is used because the test destroys the task itself below.
    huro_ref_t task = huro_task_create(nullptr, nullptr, huro_task_type_cpu, 1, q.id(), 0, nullptr);
    ASSERT_FALSE(huro_handle_is_none(task));
    event_log log;
    q.run([&] {
        // Serial task: op 1 blocks on "release" while ops 2, 3 and the exclusive function wait
        // behind it.
        EXPECT_EQ(0, exec_op(task, {&log, 1, "release"}));
        EXPECT_EQ(0, exec_op(task, {&log, 2, ""}));
        EXPECT_EQ(0, exec_op(task, {&log, 3, ""}));
        EXPECT_EQ(0, huro_task_exclusive_exec(task, exclusive_op, 1, (uintptr_t)&log));
    });
    ASSERT_TRUE(log.wait_for("start1"));
    // The running operation holds the task; the destruction waits for it, so let it finish meanwhile.
    std::thread opener([&] {
        std::this_thread::sleep_for(100ms);
        log.add("release");
    });
    // Destruction is called while op 1 is still in exec.
    EXPECT_EQ(0, huro_ref_destroy(task, 1));
    opener.join();
    // Waits until every outstanding function has had its single free call.
    ASSERT_TRUE(log.wait_until([](const std::vector<std::string> &v) {
        return event_log::count_of(v, "free1") + event_log::count_of(v, "free2") + event_log::count_of(v, "free3") +
                   event_log::count_of(v, "exclusive-free") ==
               4;
    }));
    q.run([] {});  // the done step of operation 1 has run on the queue by now
    std::vector<std::string> e = log.events();
    // Each function got exactly one free call, none got done, and op 2 never ran its exec.
    for (const char *x : {"free1", "free2", "free3", "exclusive-free"}) EXPECT_EQ(1u, event_log::count_of(e, x)) << x;
    EXPECT_TRUE(log.with_prefix("done").empty());
    EXPECT_EQ(0u, event_log::count_of(e, "exec2"));
}

// ---- Asynchronous operations ----

void opa_op(huro_refobj_t, huro_task_act_t act, uintptr_t opaque, uintptr_t, uintptr_t *argv)
{
    auto *log = reinterpret_cast<event_log *>(argv[0]);
    static const char *names[] = {"exec", "done", "free"};
    // Logs the act's name with the id and opaque, for example "exec2@2".
    log->add(std::string(names[act]) + std::to_string((int)argv[1]) + "@" + std::to_string(opaque));
}

TEST(Task, OpaSerialCompletionsFollowStartOrder)
{
    test_queue q;
    // An opa task with 1 in the fourth argument. Both execs run before any completion, but done
    // stages still follow start order.
    task_handle task(huro_task_create(nullptr, nullptr, huro_task_type_opa, 1, q.id(), 0, nullptr));
    ASSERT_FALSE(huro_handle_is_none(task.id));
    event_log log;
    q.run([&] {
        EXPECT_EQ(0, huro_task_exec(task.id, "opa", opa_op, 2, (uintptr_t)&log, (uintptr_t)1));
        EXPECT_EQ(0, huro_task_exec(task.id, "opa", opa_op, 2, (uintptr_t)&log, (uintptr_t)2));
    });
    ASSERT_TRUE(log.wait_for("exec2@2"));
    q.run([&] {
        // Completing op 2 first delivers nothing, since op 1 is still pending. An opaque that
        // matches no pending operation is ignored.
        EXPECT_EQ(0, huro_task_async_done_opaque(task.id, 2));
        EXPECT_EQ(0, huro_task_async_done_opaque(task.id, 7));  // not pending: ignored
    });
    q.run([] {});
    EXPECT_TRUE(log.with_prefix("done").empty());
    // Completing without an opaque finishes op 1, which releases the done stages of both op 1 and
    // op 2 in order.
    q.run([&] { EXPECT_EQ(0, huro_task_async_done(task.id)); });
    ASSERT_TRUE(log.wait_for("done2@2"));
    EXPECT_EQ((std::vector<std::string>{"done1@1", "done2@2"}), log.with_prefix("done"));
    // Nothing pending any more.
    q.run([&] { EXPECT_EQ(0, huro_task_async_done(task.id)); });
    q.run([] {});
    EXPECT_EQ(2u, log.with_prefix("done").size());
}

TEST(Task, OpaMonitorWithoutAMainQueueDoesNotEndTheProcess)
{
    // The test needs a process with no main queue set.
    ASSERT_TRUE(huro_handle_is_none(huro_mpq_main()));
    test_queue q;
    task_handle task(huro_task_create(nullptr, nullptr, huro_task_type_opa, 0, HURO_HANDLE_NONE, 0, nullptr));
    event_log log;
    q.run([&] {
        EXPECT_EQ(0, huro_task_exec(task.id, "opa", opa_op, 2, (uintptr_t)&log, (uintptr_t)1));
        EXPECT_EQ(0, huro_task_exclusive_exec(task.id, exclusive_op, 1, (uintptr_t)&log));
        // More than three waiting operations arm the monitor, which has no main queue to live on.
        for (int i = 2; i <= 6; ++i)
            EXPECT_EQ(0, huro_task_exec(task.id, "opa", opa_op, 2, (uintptr_t)&log, (uintptr_t)i));
        // Ops 2 to 6 are waiting. The exclusive call is not counted.
        EXPECT_EQ(5, huro_task_waiting_ops_count(task.id));
    });
    ASSERT_TRUE(log.wait_for("exec1@1"));
    for (int i = 1; i <= 6; ++i) {
        std::string exec = "exec" + std::to_string(i) + "@" + std::to_string(i);
        ASSERT_TRUE(log.wait_for(exec)) << exec;
        // Each completion lets the next step run. Exclusive runs after done1, and exec2 follows
        // it.
        q.run([&] { EXPECT_EQ(0, huro_task_async_done(task.id)); });
        std::string done = "done" + std::to_string(i) + "@" + std::to_string(i);
        ASSERT_TRUE(log.wait_for(done)) << done;
    }
    std::vector<std::string> e = log.events();
    auto at = [&](const std::string &x) { return std::find(e.begin(), e.end(), x) - e.begin(); };
    EXPECT_LT(at("done1@1"), at("exclusive"));
    EXPECT_LT(at("exclusive"), at("exec2@2"));
}

// Global atomic because the capture-less lambda cannot reach locals, and it may run on another
// thread.
std::atomic<int> g_waits;

TEST(Task, OpaWaitFunctionRunsAfterEachStart)
{
    g_waits = 0;
    auto wait_f = [](huro_refobj_t robj, uintptr_t seq, uintptr_t, uintptr_t *) {
        EXPECT_NE(HURO_REFOBJ_GONE, robj);
        // The wait function gets the start's sequence number, which is never 0.
        EXPECT_GE(seq, 1u);
        g_waits++;
    };
    task_handle task(huro_task_create(nullptr, nullptr, huro_task_type_opa, 0, HURO_HANDLE_NONE, 0, wait_f));
    ASSERT_FALSE(huro_handle_is_none(task.id));
    test_queue q;
    event_log log;
    q.run([&] {
        for (int i = 1; i <= 3; ++i)
            EXPECT_EQ(0, huro_task_exec(task.id, "opa", opa_op, 2, (uintptr_t)&log, (uintptr_t)i));
    });
    ASSERT_TRUE(log.wait_for("exec3@3"));
    // Polls for up to about 2s for the third call.
    for (int i = 0; i < 200 && g_waits < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(3, g_waits.load());
    q.run([&] {
        // Three completions finish all three started operations.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(0, huro_task_async_done(task.id));
    });
    ASSERT_TRUE(log.wait_until([](const std::vector<std::string> &v) {
        size_t n = 0;
        for (const std::string &e : v) n += e.rfind("done", 0) == 0;
        return n == 3;
    }));
}

}  // namespace

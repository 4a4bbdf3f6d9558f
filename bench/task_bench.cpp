// How many operations per second does a task complete, in order, for each kind of task? And how many
// operations per second does a serial queue run?
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "huro_mpq.h"
#include "huro_queue.h"
#include "huro_task.h"

namespace {

constexpr int kBatch = 1000;

struct batch_state {
    std::atomic<int> done{0};
    std::atomic<uintptr_t> last_seq{0};
    std::atomic<int> out_of_order{0};
};

void empty_op(huro_refobj_t, huro_task_act_t act, uintptr_t opaque, uintptr_t, uintptr_t *argv)
{
    if (act != huro_task_act_done) return;
    auto *s = reinterpret_cast<batch_state *>(argv[0]);
    if (s->last_seq.exchange(opaque) + 1 != opaque) s->out_of_order++;
    s->done.fetch_add(1, std::memory_order_release);
}

struct starter {
    huro_ref_t task;
    batch_state *state;
};

void start_batch(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    auto *s = reinterpret_cast<starter *>(argv[0]);
    for (int i = 0; i < kBatch; ++i) huro_task_exec(s->task, "empty_op", empty_op, 1, (uintptr_t)s->state);
}

// Arguments: task type, serial, fixed done queue (the starting queue) or a GENP queue chosen per burst.
void BM_TaskCompletion(benchmark::State &state)
{
    auto type = (huro_task_type_t)state.range(0);
    bool serial = state.range(1) != 0;
    bool fixed = state.range(2) != 0;
    huro_mpq_t q = huro_mpq_create(0, 100000, "task-bench", nullptr, nullptr, nullptr);
    huro_ref_t task = huro_task_create(nullptr, nullptr, type, serial, fixed ? q : HURO_HANDLE_NONE, 0, nullptr);
    batch_state s;
    starter st = {task, &s};
    for (auto _ : state) {
        s.done = 0;
        huro_mpq_queue(q, HURO_HANDLE_NONE, HURO_HANDLE_NONE, "start_batch", start_batch, 1, (uintptr_t)&st);
        while (s.done.load(std::memory_order_acquire) < kBatch) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["out_of_order"] = s.out_of_order.load();
    huro_ref_destroy(task, 1);
    huro_mpq_destroy_wait(q);
}

BENCHMARK(BM_TaskCompletion)
    ->ArgNames({"type", "serial", "fixed_dq"})
    ->Args({huro_task_type_cpu, 0, 1})
    ->Args({huro_task_type_cpu, 0, 0})
    ->Args({huro_task_type_gen, 0, 0})
    ->Args({huro_task_type_ltw, 0, 1})
    ->Args({huro_task_type_cpu, 1, 1})
    ->UseRealTime();

void count_op(huro_refobj_t, int free_only, const huro_ts_t *, uintptr_t, uintptr_t *argv)
{
    if (!free_only) reinterpret_cast<std::atomic<int> *>(argv[0])->fetch_add(1, std::memory_order_release);
}

// Serial-queue throughput: one producer adds a burst, the bound GENP queue (or a dedicated one) runs it.
void BM_SerialQueueAdd(benchmark::State &state)
{
    bool dedicated = state.range(0) != 0;
    huro_mpq_t q = dedicated ? huro_mpq_create(0, 100000, "sq-bench", nullptr, nullptr, nullptr) : HURO_HANDLE_NONE;
    huro_ref_t sq = huro_queue_create(nullptr, nullptr, q);
    std::atomic<int> runs{0};
    for (auto _ : state) {
        runs = 0;
        for (int i = 0; i < kBatch; ++i) huro_queue_add(sq, "count_op", count_op, 1, (uintptr_t)&runs);
        while (runs.load(std::memory_order_acquire) < kBatch) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    huro_ref_destroy(sq, 1);
    if (dedicated) huro_mpq_destroy_wait(q);
}

BENCHMARK(BM_SerialQueueAdd)->ArgNames({"dedicated"})->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

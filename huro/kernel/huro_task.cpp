// Tasks: operations on one caller's object, worked on pool queues (or started asynchronously) and
// completed in start order on a done queue; and the prepare and resume calls of a queue's call frames.
#include "huro_task.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <new>

#include "huro_fail.h"
#include "huro_list.h"
#include "huro_lock.h"
#include "huro_log.h"
#include "huro_mm.h"
#include "huro_mpq_internal.h"
#include "huro_mpq_timer.h"
#include "huro_mpqp.h"
#include "huro_rbtree.h"
#include "huro_refobj_kernel.h"
#include "huro_task_internal.h"
#include "huro_time.h"

// A resume group: the resume calls of one frame, run once every operation it started has completed.
struct resume_calls {
    std::atomic<int32_t> usage;        // the owning frame's hold, plus one per operation not yet finished
    std::atomic<uint32_t> task_count;  // operations whose completion is still due
    struct list_head list;             // call_node, in registration order
};

namespace {

// The low 16 bits hold the task type; the three flag bits sit above them.
constexpr uint32_t kTypeMask = 0xFFFFu;
// Set only together with kFixedDoneQ, by task_ctor.
constexpr uint32_t kResumeMode = 1u << 29;
constexpr uint32_t kFixedDoneQ = 1u << 30;
constexpr uint32_t kSerial = 1u << 31;
// The variadic forms gather at most 64 words and fail with E2BIG beyond that.
constexpr uintptr_t kVarWords = 64;
// Words a synchronous operation carries in front of the caller's: state, name, f, sequence, group.
constexpr uintptr_t kOpHeader = 5;
constexpr uintptr_t kMonitorMs = 600;
// An opa task arms its 600 ms monitor once more than three operations wait.
constexpr uintptr_t kMonitorAfterWaiting = 3;
// The "AsyncObjectWait" queue: refuses when full, priority 2, at most 10000 functions.
constexpr int kWaitQPri = 2;
constexpr int kWaitQMax = 10000;

// A waiting operation: it owns its name copy, its prepare call list and one hold of its resume
// group until it is started or released.
struct task_op {
    task_op *next;
    char *f_name;
    struct list_head *prepare_calls;
    resume_calls *group;
    huro_ts_t queued_ts;
    huro_task_func_t f;
    uintptr_t argc;
    uintptr_t argv[];
};

// An exclusive function held back until nothing of the task is pending.
struct task_stop_op {
    task_stop_op *next;
    huro_task_func_t stop_f;
    uintptr_t argc;
    uintptr_t argv[];
};

// Kept in pending_async_ops while an opa operation runs, or in done_backs for a completion that
// came before its turn; both trees sort by op_seq.
struct task_sorted_op {
    huro_rb_node rb_node;
    uintptr_t op_seq;
    char *f_name;
    resume_calls *group;
    huro_ts_t queued_ts;
    huro_task_func_t f;
    uintptr_t argc;
    uintptr_t argv[];
};

// One started operation whose completion is still due, in start order; its head is the next
// completion that may be delivered.
struct task_seq {
    task_seq *next;
    uintptr_t seq;
};

template <typename N>
struct fifo {
    N *head, *tail;
    uintptr_t count;

    void push(N *n)
    {
        n->next = nullptr;
        if (tail != nullptr)
            tail->next = n;
        else
            head = n;
        tail = n;
        ++count;
    }
    N *pop()
    {
        N *n = head;
        if (n != nullptr) {
            head = n->next;
            if (head == nullptr) tail = nullptr;
            --count;
        }
        return n;
    }
};

// A prepare or a resume call (both have this layout).
struct call_node {
    struct list_head node;
    // The depth identity from _stack_id, used to match a resume call against the depth that
    // failed.
    huro_stack_id_t stack_id;
    char *f_name;
    void *f;
    uintptr_t argc;
    uintptr_t argv[];
};

struct task {
    // Must stay first, so a refobj pointer from the lookup casts to the task.
    struct refobj ref_obj;
    uint32_t f_type;
    huro_mpq_t curr_done_q;  // the fixed done queue when kFixedDoneQ is set
    // Completion steps currently queued on the bound GENP done queue; at zero the binding is
    // dropped.
    uint32_t curr_done_q_usage;
    // Recursive: exclusive functions run with it held, so a call they make back into this file on
    // the same thread can lock it again.
    k_lock_t lock;
    fifo<task_op> waiting_ops;
    fifo<task_stop_op> waiting_stop_ops;
    // The next sequence to hand out; it starts at 1 and never takes 0.
    uintptr_t task_op_seq;
    huro_rb_root done_backs;  // task_sorted_op: completions that came before their turn
    fifo<task_seq> pending_seqs;
    // opa only
    huro_rb_root pending_async_ops;
    huro_task_res_wait_t wait_f;
    huro_mpq_t wait_f_q;
    // The monitor timer, or the no-handle value when none is armed.
    huro_timer_t opa_timer;
    huro_mpq_t curr_opa_op_q;
    // Start steps queued on curr_opa_op_q; at zero the binding is dropped.
    uint32_t curr_opa_op_q_usage;
};

// What a completion delivers.
struct done_item {
    // The argv words are borrowed from the pool call or the record that owns them.
    uintptr_t seq;
    char *f_name;
    huro_task_func_t f;
    resume_calls *group;
    huro_ts_t queued_ts;
    uintptr_t argc;
    uintptr_t *argv;
};

int task_ctor(struct refobj *o, void *arg, huro_ref_dtor_t dtor, int modify_async, int rdlock_recursive,
              int caller_free, va_list args);
void task_dtor(struct refobj *o);
const struct refobj_type task_type_obj = {sizeof(struct task), task_ctor, task_dtor};

inline bool _seq_before(uintptr_t a, uintptr_t b)
{
    // Compares with wrap-around: _seq_before(UINTPTR_MAX, 1) holds because UINTPTR_MAX - 1 is -2
    // as a signed value.
    return (intptr_t)(a - b) < 0;
}
inline uint32_t _type(const task *t)
{
    return t->f_type & kTypeMask;
}
inline bool _fixed(const task *t)
{
    return (t->f_type & kFixedDoneQ) != 0;
}
inline bool _serial(const task *t)
{
    return (t->f_type & kSerial) != 0;
}
inline bool _opa(const task *t)
{
    return _type(t) == huro_task_type_opa;
}
inline huro_ref_t _handle(const task *t)
{
    return t->ref_obj.obj_id;
}

char *_name_copy(const char *name)
{
    // A NULL name stays NULL, and huro_free later receives that NULL.
    if (name == nullptr) return nullptr;
    size_t n = strlen(name) + 1;
    auto *copy = static_cast<char *>(huro_malloc(n));
    memcpy(copy, name, n);
    return copy;
}

template <typename T>
T *_alloc_with_words(uintptr_t argc, const uintptr_t *argv)
{
    // One block carries the record and its argc trailing words.
    auto *rec = static_cast<T *>(huro_calloc(1, sizeof(T) + argc * sizeof(uintptr_t)));
    rec->argc = argc;
    if (argc != 0) memcpy(rec->argv, argv, argc * sizeof(uintptr_t));
    return rec;
}

// Sequences compare with wrap-around, so order holds across the wrap of the counter.
int _cmp_sorted(const huro_rb_node *tree_node, const huro_rb_node *key_node, va_list args)
{
    uintptr_t a = huro_rb_entry(tree_node, task_sorted_op, rb_node)->op_seq;
    uintptr_t b =
        key_node != nullptr ? huro_rb_entry(key_node, task_sorted_op, rb_node)->op_seq : va_arg(args, uintptr_t);
    if (a == b) return 0;
    return _seq_before(a, b) ? -1 : 1;
}

task_sorted_op *_sorted_find(huro_rb_root *root, uintptr_t seq)
{
    huro_rb_node *n = huro_find_rb_node(root, nullptr, seq);
    return n != nullptr ? huro_rb_entry(n, task_sorted_op, rb_node) : nullptr;
}

task_sorted_op *_sorted_first(huro_rb_root *root)
{
    huro_rb_node *n = huro_rb_first(root);
    return n != nullptr ? huro_rb_entry(n, task_sorted_op, rb_node) : nullptr;
}

void _free_sorted(task_sorted_op *op)
{
    huro_free(op->f_name);
    huro_free(op);
}

// An operation function, reported to the performance callback like any queued function.
void _call_op(huro_task_func_t f, huro_refobj_t robj, huro_task_act_t act, uintptr_t opaque, uintptr_t argc,
              uintptr_t *argv, const char *f_name, huro_ts_t queued_ts)
{
    // The wait is the start time minus queued_ts, scaled from ms to µs by the factor 1000, and the
    // run time is measured in µs; both are cut to 32 bits.
    huro_perf_f_t perf = __mpq_perf_callback();
    huro_ts_t start_us = perf != nullptr ? huro_tick_us() : 0;
    f(robj, act, opaque, argc, argv);
    if (perf != nullptr)
        perf(f_name, act == huro_task_act_free, (uint32_t)(start_us - queued_ts * 1000u),
             (uint32_t)(huro_tick_us() - start_us));
}

// ---- Call frames ----

// A frame of its own for one call on this queue, closed (prepare calls dropped, resume group released)
// and popped when the scope ends. Without a queue there is no frame stack, and nothing happens.
struct frame_scope {
    mp_queue *q;
    mpq_stack frame{};
    mpq_stack *prev = nullptr;

    frame_scope(mp_queue *queue, huro_stack_id_t id) : q(queue)
    {
        if (q == nullptr) return;
        frame.id = id;
        // The enclosing frame is kept so the destructor can put it back.
        prev = q->q_stack_curr;
        q->q_stack_curr = &frame;
    }
    ~frame_scope()
    {
        if (q == nullptr) return;
        // Closes this frame's own prepare and resume calls before the enclosing frame is current
        // again.
        mpq_reset_curr_frame(q);
        q->q_stack_curr = prev;
    }
    frame_scope(const frame_scope &) = delete;
    frame_scope &operator=(const frame_scope &) = delete;
};

// A deeper caller (lower stack address) gets a larger identity.
huro_stack_id_t _stack_id(const mp_queue *q, huro_stack_id_t local_addr)
{
    // Base id 0x8000 with a local address of 0x7F00 and a current frame id of 0 gives 0x100, and a
    // deeper local at 0x7E00 gives 0x200; the current frame's id lifts calls made inside a frame
    // beyond it.
    return (q->q_stack_base.id - local_addr) + q->q_stack_curr->id;
}

call_node *_node_new(huro_stack_id_t stack_id, const char *f_name, void *f, uintptr_t argc, const uintptr_t *argv)
{
    auto *n = _alloc_with_words<call_node>(argc, argv);
    INIT_LIST_HEAD(&n->node);
    n->stack_id = stack_id;
    n->f_name = _name_copy(f_name);
    n->f = f;
    return n;
}

void _node_free(call_node *n)
{
    huro_free(n->f_name);
    huro_free(n);
}

void _call_prepare(mp_queue *q, call_node *n, int free_only, int *result, huro_ts_t queued_ts)
{
    huro_perf_f_t perf = __mpq_perf_callback();
    huro_ts_t start_us = perf != nullptr ? huro_tick_us() : 0;
    {
        // Each prepare call runs in a frame of its own, so whatever it registers is closed as soon
        // as it returns.
        frame_scope scope(q, n->stack_id);
        int r = reinterpret_cast<huro_prepare_func_t>(n->f)(free_only, n->argc, n->argv);
        if (result != nullptr) *result = r;
    }
    if (perf != nullptr)
        perf(n->f_name, free_only, (uint32_t)(start_us - queued_ts * 1000u), (uint32_t)(huro_tick_us() - start_us));
}

// Runs the list's prepare calls in order; after the first failure the rest only release their
// arguments, and the current frame remembers the depth that failed. 0, or -1 after a failure.
int _run_prepare_calls(struct list_head *list, huro_ts_t queued_ts)
{
    mp_queue *q = __mpq_this();
    huro_stack_id_t failed_at = 0;
    bool failed = false;
    while (!list_empty(list)) {
        call_node *n = list_first_entry(list, call_node, node);
        list_del(&n->node);
        int r = 0;
        // After a failure the remaining calls run with free_only set and their results are
        // ignored.
        _call_prepare(q, n, failed ? 1 : 0, failed ? nullptr : &r, queued_ts);
        if (!failed && r < 0) {
            failed = true;
            failed_at = n->stack_id;
        }
        _node_free(n);
    }
    // The list head is freed too: the list is always consumed.
    huro_free(list);
    if (!failed) return 0;
    // The failed depth goes on the frame current now, and _err_by_frame reads it when this frame's
    // resume calls run.
    if (q != nullptr) q->q_stack_curr->err_stack_id = failed_at;
    return -1;
}

// The err a resume call at depth id gets from the frame current when it runs.
int _err_by_frame(const mpq_stack *frame, huro_stack_id_t id)
{
    if (frame == nullptr) return 0;
    // With a failure at depth 0x200, a resume call at 0x300 gets err 1 and one at 0x100 gets 0;
    // without one, the frame's last exec result decides.
    if (frame->err_stack_id != 0) return id >= frame->err_stack_id ? 1 : 0;
    return frame->task_exec_err < 0 ? 1 : 0;
}

void _call_resume(mp_queue *q, call_node *n, int err, resume_calls *group, huro_ts_t queued_ts)
{
    huro_perf_f_t perf = __mpq_perf_callback();
    huro_ts_t start_us = perf != nullptr ? huro_tick_us() : 0;
    {
        frame_scope scope(q, n->stack_id);
        reinterpret_cast<huro_resume_func_t>(n->f)(err, n->argc, n->argv);
        // A resume call that started operations of its own: the calls after it wait for those too.
        auto *next_group = static_cast<resume_calls *>(scope.frame.resume_calls);
        // The calls still listed in this group are moved behind the new group's own, so they run
        // only after the operations started by this resume call complete too.
        if (group != nullptr && next_group != nullptr && next_group != group) {
            while (!list_empty(&group->list)) list_move_tail(group->list.next, &next_group->list);
        }
    }
    if (perf != nullptr)
        perf(n->f_name, 0, (uint32_t)(start_us - queued_ts * 1000u), (uint32_t)(huro_tick_us() - start_us));
}

resume_calls *_group_new()
{
    auto *g = static_cast<resume_calls *>(huro_malloc(sizeof(resume_calls)));
    // The raw malloc block gets its atomics constructed in place; usage 1 is the owning frame's
    // hold.
    new (&g->usage) std::atomic<int32_t>(1);
    new (&g->task_count) std::atomic<uint32_t>(0);
    INIT_LIST_HEAD(&g->list);
    return g;
}

void _group_release(resume_calls *group, huro_ts_t queued_ts)
{
    if (group != nullptr) resume_calls_put(group, queued_ts);
}

// One completed operation of a group: counted off, then its hold released.
void _group_done(resume_calls *group, huro_ts_t queued_ts)
{
    if (group == nullptr) return;
    group->task_count.fetch_sub(1, std::memory_order_acq_rel);
    resume_calls_put(group, queued_ts);
}

void _close_current_frame()
{
    // A completion runs outside any call frame of its own, so the frame it leaves behind is closed
    // here.
    if (mp_queue *q = __mpq_this()) mpq_reset_curr_frame(q);
}

// Closing a frame: what the loop runs after every function (installed as its frame-reset hook).
void _frame_reset(mp_queue *, mpq_stack *frame)
{
    // Most frames register nothing, so closing them costs no clock read.
    if (frame->prepare_calls == nullptr && frame->resume_calls == nullptr) return;
    huro_ts_t now = huro_tick_now();
    if (struct list_head *list = frame->prepare_calls) {
        // Fields are cleared before the calls run, so a call that reaches this frame again finds
        // nothing left to close.
        frame->prepare_calls = nullptr;
        // Prepare calls no operation took are only released (free_only).
        free_prepare_calls(list, now);
    }
    if (auto *group = static_cast<resume_calls *>(frame->resume_calls)) {
        frame->resume_calls = nullptr;
        // Dropping the frame's hold lets the group run its resume calls once every operation it
        // counts has finished.
        resume_calls_put(group, now);
    }
}

// ---- Looking tasks up ----

// The task with a get and its read lock, or NULL with EINVAL.
task *_task_get_locked(huro_ref_t handle)
{
    struct refobj *o = refobj_get(handle);
    if (o == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // A refobj of any other type is rejected, and the read lock fails once the task is destroyed.
    if (o->type != &task_type_obj || refobj_rdlock(o) < 0) {
        refobj_put(o);
        errno = EINVAL;
        return nullptr;
    }
    return reinterpret_cast<task *>(o);
}

void _task_release(task *t)
{
    refobj_rdunlock(&t->ref_obj);
    refobj_put(&t->ref_obj);
}

// Holds a get and the read lock for one scope; t is NULL, with errno EINVAL, when the handle named
// no live task.
struct task_ref {
    task *t;
    explicit task_ref(huro_ref_t handle) : t(_task_get_locked(handle)) {}
    ~task_ref()
    {
        if (t != nullptr) _task_release(t);
    }
    task_ref(const task_ref &) = delete;
    task_ref &operator=(const task_ref &) = delete;
};

// The caller's queue when it may start operations, else NULL.
mp_queue *_exec_queue()
{
    mp_queue *q = __mpq_this();
    // A terminated queue can no longer start operations.
    if (q == nullptr || q->terminated.load()) return nullptr;
    return q;
}

// ---- Starting operations ----

void __task_sync_op_do_or_done(const huro_ts_t *queued_ts_p, huro_refobj_t robj, uintptr_t argc, uintptr_t *argv);
void __task_opa_start(const huro_ts_t *queued_ts_p, huro_refobj_t robj, uintptr_t argc, uintptr_t *argv);
void __task_opa_wait(const huro_ts_t *queued_ts_p, huro_refobj_t robj, uintptr_t argc, uintptr_t *argv);
void __task_opa_done(const huro_ts_t *queued_ts_p, huro_refobj_t robj, uintptr_t argc, uintptr_t *argv);

huro_mpqp_t _pool_of(uint32_t type)
{
    switch (type) {
        case huro_task_type_cpu:
            return huro_cpup();
        case huro_task_type_gpu:
            return huro_gpup();
        case huro_task_type_gen:
            return huro_genp();
        default:
            // Any other type value goes to the LTW pool.
            return huro_ltwp();
    }
}

struct op_desc {
    char *f_name;  // owned; taken over by a successful start
    huro_task_func_t f;
    struct list_head *prepare_calls;  // always consumed
    resume_calls *group;              // not released here on failure
    huro_ts_t queued_ts;
    uintptr_t argc;
    uintptr_t *argv;
};

// Starts one operation (the task's lock held): 0, or minus an errno.
int _start(task *t, op_desc &d)
{
    if (d.prepare_calls != nullptr) {
        struct list_head *list = d.prepare_calls;
        d.prepare_calls = nullptr;
        // A failed prepare call aborts the start; the list has been consumed either way.
        if (_run_prepare_calls(list, d.queued_ts) < 0) return -ECONNABORTED;
    }
    uintptr_t seq = t->task_op_seq;
    if (!_opa(t)) {
        uintptr_t words[HURO_MPQ_MAX_ARGS];
        // State 0 tells __task_sync_op_do_or_done that the work has not run yet.
        words[0] = 0;
        words[1] = (uintptr_t)d.f_name;
        words[2] = (uintptr_t)d.f;
        words[3] = seq;
        words[4] = (uintptr_t)d.group;
        if (d.argc != 0) memcpy(words + kOpHeader, d.argv, d.argc * sizeof(uintptr_t));
        // With a fixed done queue, the pool call carries it so the completion runs there.
        huro_mpq_t dq = _fixed(t) ? t->curr_done_q : HURO_HANDLE_NONE;
        huro_mpq_t r = huro_mpqp_queue_argv(_pool_of(_type(t)), dq, _handle(t), d.f_name, __task_sync_op_do_or_done,
                                            kOpHeader + d.argc, words);
        if (huro_handle_is_none(r)) return -EPERM;
        // Recorded in start order, so _deliver_orderly knows whose turn it is.
        t->pending_seqs.push(static_cast<task_seq *>(huro_malloc(sizeof(task_seq))));
        t->pending_seqs.tail->seq = seq;
    } else {
        auto *op = _alloc_with_words<task_sorted_op>(d.argc, d.argv);
        op->op_seq = seq;
        op->f_name = d.f_name;
        op->group = d.group;
        op->queued_ts = d.queued_ts;
        op->f = d.f;
        bool reserved = false;
        // A GENP queue is bound for start steps while any is outstanding; it is reserved only for
        // the duration of the queue call when this step binds it.
        if (huro_handle_is_none(t->curr_opa_op_q)) {
            t->curr_opa_op_q = genp_best_q_get();
            HURO_BUG_ON(huro_handle_is_none(t->curr_opa_op_q));
            reserved = true;
        }
        huro_mpq_t opq = t->curr_opa_op_q;
        t->curr_opa_op_q_usage++;
        // Listed before queuing, so the start step can find the record as soon as it runs.
        huro_rb_insert_node(&t->pending_async_ops, &op->rb_node);
        int rc = huro_mpq_queue(opq, HURO_HANDLE_NONE, _handle(t), d.f_name, __task_opa_start, 1, seq);
        // errno is read before mpqp_best_q_put can change it.
        int err = rc < 0 ? (errno != 0 ? errno : EINVAL) : 0;
        if (reserved) mpqp_best_q_put(opq);
        if (rc < 0) {
            huro_rb_erase(&t->pending_async_ops, &op->rb_node);
            if (--t->curr_opa_op_q_usage == 0) t->curr_opa_op_q = HURO_HANDLE_NONE;
            huro_free(op);
            return -err;
        }
        // Only serial opa tasks deliver completions in order, so only they track sequences.
        if (_serial(t)) {
            t->pending_seqs.push(static_cast<task_seq *>(huro_malloc(sizeof(task_seq))));
            t->pending_seqs.tail->seq = seq;
        }
    }
    // UINTPTR_MAX is followed by 1: sequence 0 stays free because an opaque of 0 means the oldest
    // operation in __task_opa_done.
    t->task_op_seq = seq + 1 == 0 ? 1 : seq + 1;
    // The name now belongs to the queued call or record; a caller freeing d.f_name then frees
    // NULL.
    d.f_name = nullptr;
    return 0;
}

// Starts waiting operations (the task's lock held): for a serial task the next one, for an opa task one
// (the monitor starts more), for any other task all of them, keeping their order. A start that fails
// drops that operation, so the ones behind it are not left waiting for a completion that never comes.
void _start_waiting(task *t)
{
    // A waiting exclusive function holds back every start until it has run.
    while (t->waiting_stop_ops.count == 0) {
        // A serial synchronous task runs one operation at a time.
        if (_serial(t) && !_opa(t) && t->pending_seqs.count > 0) return;
        task_op *op = t->waiting_ops.pop();
        if (op == nullptr) return;
        op_desc d = {op->f_name, op->f, op->prepare_calls, op->group, op->queued_ts, op->argc, op->argv};
        int rc = _start(t, d);
        if (rc == 0) {
            huro_free(op);
            if (_opa(t)) return;
            continue;
        }
        // The dropped operation gets its act free call; its prepare calls were already consumed by
        // _start.
        _call_op(op->f, &t->ref_obj, huro_task_act_free, 0, op->argc, op->argv, op->f_name, op->queued_ts);
        _group_release(op->group, op->queued_ts);
        // On failure _start left the name in d, so the op's name is freed exactly once here.
        huro_free(d.f_name);
        huro_free(op);
    }
}

bool _nothing_pending(const task *t)
{
    return _opa(t) ? t->pending_async_ops.count == 0 : t->pending_seqs.count == 0;
}

// After a completion (the task's lock held): exclusive operations once nothing is pending, then the next
// waiting operation. Returns a monitor timer to kill once the lock is released, or -1.
huro_timer_t _after_completion(task *t)
{
    huro_timer_t kill = HURO_HANDLE_NONE;
    // Exclusive functions run only when nothing is pending, in their queued order, still under the
    // lock.
    if (_nothing_pending(t)) {
        if (_opa(t)) {
            // The timer is only returned here, so it is killed after the lock is released.
            kill = t->opa_timer;
            t->opa_timer = HURO_HANDLE_NONE;
        }
        while (task_stop_op *s = t->waiting_stop_ops.pop()) {
            s->stop_f(&t->ref_obj, huro_task_act_done, 0, s->argc, s->argv);
            huro_free(s);
        }
    }
    _start_waiting(t);
    return kill;
}

void _kill_monitor(huro_timer_t timer)
{
    if (!huro_handle_is_none(timer)) huro_mpq_kill_timer(timer);
}

// ---- Completions ----

// Delivers one completion whose turn it is: the lock is released around the function.
void _deliver_one(task *t, const done_item &it)
{
    // The lock is released around the completion function so it can call back into the task.
    k_lock_unlock(&t->lock);
    _call_op(it.f, &t->ref_obj, huro_task_act_done, it.seq, it.argc, it.argv, it.f_name, it.queued_ts);
    _group_done(it.group, it.queued_ts);
    // Closes whatever the completion function registered before the next completion runs.
    _close_current_frame();
    k_lock_lock(&t->lock);
    // Pops the head sequence, which is the one just delivered.
    huro_free(t->pending_seqs.pop());
}

// Delivers completions in start order (the task's lock held). A completion before its turn is kept in
// done_backs: the given record itself when own is set, else a copy. Returns true when it was kept (its
// name and words then belong to the task).
bool _deliver_orderly(task *t, const done_item &it, task_sorted_op *own)
{
    HURO_BUG_ON(t->pending_seqs.head == nullptr);
    uintptr_t head = t->pending_seqs.head->seq;
    // A completion is never older than the head: each started sequence completes once.
    HURO_BUG_ON(_seq_before(it.seq, head));
    // With 4, 5 and 6 pending, 5 completing first is kept; when 4 completes it is delivered, then
    // 5 from done_backs, and the loop stops at 6.
    if (it.seq != head) {
        task_sorted_op *op = own;
        if (op == nullptr) {
            op = _alloc_with_words<task_sorted_op>(it.argc, it.argv);
            op->op_seq = it.seq;
            // The name pointer moves into the copy, while the words are copied because they are
            // only borrowed.
            op->f_name = it.f_name;
            op->group = it.group;
            op->queued_ts = it.queued_ts;
            op->f = it.f;
        }
        huro_rb_insert_node(&t->done_backs, &op->rb_node);
        return true;
    }
    _deliver_one(t, it);
    while (task_sorted_op *next = _sorted_first(&t->done_backs)) {
        HURO_BUG_ON(t->pending_seqs.head == nullptr);
        head = t->pending_seqs.head->seq;
        HURO_BUG_ON(_seq_before(next->op_seq, head));
        if (next->op_seq != head) break;
        huro_rb_erase(&t->done_backs, &next->rb_node);
        _deliver_one(t, {next->op_seq, next->f_name, next->f, next->group, next->queued_ts, next->argc, next->argv});
        _free_sorted(next);
    }
    return false;
}

// Queues a completion step to the task's done queue (the task's lock held): the fixed one, or the GENP
// queue bound while completions are outstanding. 0 or -1.
int _queue_done(task *t, huro_mpq_func_argv_t step, const char *f_name, uintptr_t argc, const uintptr_t *argv)
{
    // A fixed done queue is used directly and needs no binding count.
    if (_fixed(t))
        return mpq_queue_no_fail_argv(t->curr_done_q, HURO_HANDLE_NONE, _handle(t), f_name, step, argc, argv);
    bool reserved = false;
    if (huro_handle_is_none(t->curr_done_q)) {
        t->curr_done_q = genp_best_q_get();
        HURO_BUG_ON(huro_handle_is_none(t->curr_done_q));
        reserved = true;
    }
    huro_mpq_t dq = t->curr_done_q;
    t->curr_done_q_usage++;
    int rc = mpq_queue_no_fail_argv(dq, HURO_HANDLE_NONE, _handle(t), f_name, step, argc, argv);
    if (reserved) mpqp_best_q_put(dq);
    // A failed queue call takes back its share and unbinds the queue if it was the last.
    if (rc < 0 && --t->curr_done_q_usage == 0) t->curr_done_q = HURO_HANDLE_NONE;
    return rc;
}

// A completion step that ran on the bound done queue gives up its share of the binding.
void _done_q_put(task *t)
{
    if (_fixed(t)) return;
    mp_queue *q = __mpq_this();
    // Must run on the bound queue itself, with at least one share outstanding.
    HURO_BUG_ON(q == nullptr || q->qid != t->curr_done_q || t->curr_done_q_usage == 0);
    if (--t->curr_done_q_usage == 0) t->curr_done_q = HURO_HANDLE_NONE;
}

// The pool function of a synchronous operation: the work (state 0), then its completion (state 1), or
// act free when the task is gone.
void __task_sync_op_do_or_done(const huro_ts_t *queued_ts_p, huro_refobj_t robj, uintptr_t argc, uintptr_t *argv)
{
    // Unpacks the five-word header written by _start; the caller's words follow it.
    auto *f_name = reinterpret_cast<char *>(argv[1]);
    auto f = reinterpret_cast<huro_task_func_t>(argv[2]);
    uintptr_t seq = argv[3];
    auto *group = reinterpret_cast<resume_calls *>(argv[4]);
    uintptr_t n = argc - kOpHeader;
    uintptr_t *words = argv + kOpHeader;

    // The task is gone: the operation only gets act free, and its group hold and name are
    // released.
    if (robj == HURO_REFOBJ_GONE) {
        _call_op(f, HURO_REFOBJ_GONE, huro_task_act_free, seq, n, words, f_name, *queued_ts_p);
        _group_release(group, *queued_ts_p);
        huro_free(f_name);
        return;
    }
    auto *t = static_cast<task *>(robj);
    if (argv[0] == 0) {
        _call_op(f, robj, huro_task_act_exec, seq, n, words, f_name, *queued_ts_p);
        // Written into the call's own words, so when the queue layer repeats the call it takes the
        // completion branch.
        argv[0] = 1;
        // With a fixed done queue the queue layer repeats this call there.
        if (_fixed(t)) return;
        // GEN tasks fall through and complete right here on the pool queue; any other type queues
        // a completion step with the same words, now in state 1.
        if (_type(t) != huro_task_type_gen) {
            huro::lock_guard guard(&t->lock);
            if (_queue_done(t, __task_sync_op_do_or_done, f_name, argc, argv) < 0) {
                // Only a done queue torn down at exit gets here: the completion cannot be delivered.
                _call_op(f, robj, huro_task_act_free, seq, n, words, f_name, *queued_ts_p);
                _group_release(group, *queued_ts_p);
                huro_free(f_name);
            }
            return;
        }
    }

    huro_timer_t kill;
    bool kept;
    {
        huro::lock_guard guard(&t->lock);
        kept = _deliver_orderly(t, {seq, f_name, f, group, *queued_ts_p, n, words}, nullptr);
        // Only a completion step queued through _queue_done gives a share of the binding back.
        if (!_fixed(t) && _type(t) != huro_task_type_gen) _done_q_put(t);
        kill = _after_completion(t);
    }
    // A kept completion's name now belongs to its done_backs record.
    if (!kept) huro_free(f_name);
    _kill_monitor(kill);
}

// ---- Asynchronous (opa) operations ----

void __task_opa_start(const huro_ts_t *, huro_refobj_t robj, uintptr_t, uintptr_t *argv)
{
    if (robj == HURO_REFOBJ_GONE || robj == nullptr) return;
    auto *t = static_cast<task *>(robj);
    uintptr_t seq = argv[0];
    task_sorted_op *op;
    {
        huro::lock_guard guard(&t->lock);
        // The lookup is done under the lock, but exec runs outside it.
        op = _sorted_find(&t->pending_async_ops, seq);
    }
    // The operation stays listed until its completion step, which its own exec makes possible.
    if (op != nullptr) {
        _call_op(op->f, robj, huro_task_act_exec, seq, op->argc, op->argv, op->f_name, op->queued_ts);
        // Each started operation gets one wait call on the task's wait queue, carrying its
        // sequence.
        if (t->wait_f != nullptr)
            huro_mpq_queue(t->wait_f_q, HURO_HANDLE_NONE, _handle(t), "__task_opa_wait", __task_opa_wait, 1, seq);
    }
    huro::lock_guard guard(&t->lock);
    // The start step's share of the op queue binding is given back even when the record was no
    // longer listed.
    if (t->curr_opa_op_q_usage > 0 && --t->curr_opa_op_q_usage == 0) t->curr_opa_op_q = HURO_HANDLE_NONE;
}

void __task_opa_wait(const huro_ts_t *, huro_refobj_t robj, uintptr_t, uintptr_t *argv)
{
    if (robj == HURO_REFOBJ_GONE || robj == nullptr) return;
    auto *t = static_cast<task *>(robj);
    task_sorted_op *op;
    {
        huro::lock_guard guard(&t->lock);
        op = _sorted_find(&t->pending_async_ops, argv[0]);
    }
    // wait_f runs outside the lock, with the words of the listed record.
    if (op != nullptr) t->wait_f(robj, argv[0], op->argc, op->argv);
}

void __task_opa_done(const huro_ts_t *, huro_refobj_t robj, uintptr_t, uintptr_t *argv)
{
    if (robj == HURO_REFOBJ_GONE || robj == nullptr) return;
    auto *t = static_cast<task *>(robj);
    uintptr_t opaque = argv[0];
    huro_timer_t kill;
    {
        huro::lock_guard guard(&t->lock);
        task_sorted_op *op =
            opaque != 0 ? _sorted_find(&t->pending_async_ops, opaque) : _sorted_first(&t->pending_async_ops);
        if (op != nullptr) {
            huro_rb_erase(&t->pending_async_ops, &op->rb_node);
            done_item it = {op->op_seq, op->f_name, op->f, op->group, op->queued_ts, op->argc, op->argv};
            if (_serial(t)) {
                // For a serial task the record itself is kept in done_backs when it is out of
                // turn, so it is freed only when delivered now.
                if (!_deliver_orderly(t, it, op)) _free_sorted(op);
            } else {
                // A non-serial task delivers at once, in completion order, with the lock released
                // around the function.
                k_lock_unlock(&t->lock);
                _call_op(it.f, robj, huro_task_act_done, it.seq, it.argc, it.argv, it.f_name, it.queued_ts);
                _group_done(it.group, it.queued_ts);
                _close_current_frame();
                k_lock_lock(&t->lock);
                _free_sorted(op);
            }
        }
        // Every completion step gives back its done queue share, even when no operation matched.
        _done_q_put(t);
        kill = op != nullptr ? _after_completion(t) : HURO_HANDLE_NONE;
    }
    _kill_monitor(kill);
}

// Starts one waiting operation per tick while operations of an opa task wait.
void __opa_ops_monitor(huro_timer_t, const huro_ts_t *, uintptr_t, uintptr_t *argv)
{
    // The timer holds only the handle, so the task is looked up on each tick; a destroyed task
    // leaves the tick a no-op.
    task_ref ref((huro_ref_t)argv[0]);
    if (ref.t == nullptr) return;
    huro::lock_guard guard(&ref.t->lock);
    _start_waiting(ref.t);
}

// Arms the monitor of an opa task: on its fixed done queue, the main queue, or else a GENP queue (a
// process without a main queue is normal for the SDK). A timer that cannot be set is left unarmed:
// waiting operations still start as completions arrive.
void _arm_monitor(task *t)
{
    huro_mpq_t qid = _fixed(t) ? t->curr_done_q : huro_mpq_main();
    bool reserved = false;
    if (huro_handle_is_none(qid)) {
        qid = genp_best_q_get();
        // The GENP queue is only reserved to set the timer on it, then put back.
        reserved = !huro_handle_is_none(qid);
    }
    huro_timer_t timer = huro_handle_is_none(qid) ? HURO_HANDLE_NONE
                                                  : huro_mpq_set_timer_on_q(qid, kMonitorMs, __opa_ops_monitor, nullptr,
                                                                            1, (uintptr_t)_handle(t));
    if (reserved) mpqp_best_q_put(qid);
    if (huro_handle_is_none(timer)) {
        huro_log(HURO_LOG_WARNING, "task %d: operation monitor not set, errno %d\n", _handle(t), errno);
        return;
    }
    bool keep;
    {
        huro::lock_guard guard(&t->lock);
        // Kept only if no other monitor was armed meanwhile and operations still wait; otherwise
        // the new timer is killed outside the lock.
        keep = huro_handle_is_none(t->opa_timer) && t->waiting_ops.count > 0;
        if (keep) t->opa_timer = timer;
    }
    if (!keep) huro_mpq_kill_timer(timer);
}

// ---- Constructor and destructor ----

int task_ctor(struct refobj *o, void *arg, huro_ref_dtor_t dtor, int modify_async, int rdlock_recursive,
              int caller_free, va_list args)
{
    // Read in the order huro_task_create passes them: type, serial, fixed done queue as an int,
    // resume and wait function.
    int type = va_arg(args, int);
    int serial = va_arg(args, int);
    auto st_op_q = (huro_mpq_t)va_arg(args, int);
    int resume = va_arg(args, int);
    auto wait_f = va_arg(args, huro_task_res_wait_t);

    // The base part is constructed first; the task's fields lie past it in the zeroed block.
    refobj_ctor(o, arg, dtor, modify_async, rdlock_recursive, caller_free, args);
    auto *t = reinterpret_cast<task *>(o);
    t->f_type = (uint32_t)type | (serial ? kSerial : 0);
    t->curr_done_q = HURO_HANDLE_NONE;
    if (!huro_handle_is_none(st_op_q)) {
        // Resume mode exists only with a fixed done queue.
        t->f_type |= kFixedDoneQ | (resume ? kResumeMode : 0);
        t->curr_done_q = st_op_q;
    }
    k_lock_init_recursive(&t->lock);
    // Starts at 1 because sequence 0 is reserved for the oldest.
    t->task_op_seq = 1;
    huro_rb_root_init(&t->done_backs, _cmp_sorted);
    huro_rb_root_init(&t->pending_async_ops, _cmp_sorted);
    t->wait_f_q = HURO_HANDLE_NONE;
    t->opa_timer = HURO_HANDLE_NONE;
    t->curr_opa_op_q = HURO_HANDLE_NONE;
    if (type == huro_task_type_opa && wait_f != nullptr) {
        t->wait_f = wait_f;
        // Each opa task with a wait function gets a wait queue of its own.
        t->wait_f_q = huro_mpq_create_flags(HURO_MPQ_F_NOWAIT, kWaitQPri, kWaitQMax, "AsyncObjectWait", nullptr,
                                            nullptr, nullptr);
        if (huro_handle_is_none(t->wait_f_q)) {
            int err = errno != 0 ? errno : EINVAL;
            // On failure the constructor undoes its own lock and base part, since refobj_create
            // then only frees the memory.
            k_lock_destroy(&t->lock);
            refobj_dtor(o);
            return -err;
        }
    }
    return 0;
}

// Runs when the last reference goes: everything not yet delivered is called once with act free.
void task_dtor(struct refobj *o)
{
    // Order of release: exclusive functions, waiting operations, then running opa operations, then
    // out-of-turn completions, each called with the gone sentinel and act free.
    auto *t = reinterpret_cast<task *>(o);
    huro_ts_t now = huro_tick_now();
    while (task_stop_op *s = t->waiting_stop_ops.pop()) {
        s->stop_f(HURO_REFOBJ_GONE, huro_task_act_free, 0, s->argc, s->argv);
        huro_free(s);
    }
    while (task_op *op = t->waiting_ops.pop()) {
        _call_op(op->f, HURO_REFOBJ_GONE, huro_task_act_free, 0, op->argc, op->argv, op->f_name, op->queued_ts);
        // Prepare calls that were never run are only released.
        if (op->prepare_calls != nullptr) free_prepare_calls(op->prepare_calls, op->queued_ts);
        _group_release(op->group, op->queued_ts);
        huro_free(op->f_name);
        huro_free(op);
    }
    if (_opa(t)) {
        while (task_sorted_op *op = _sorted_first(&t->pending_async_ops)) {
            huro_rb_erase(&t->pending_async_ops, &op->rb_node);
            _call_op(op->f, HURO_REFOBJ_GONE, huro_task_act_free, op->op_seq, op->argc, op->argv, op->f_name,
                     op->queued_ts);
            _group_release(op->group, op->queued_ts);
            _free_sorted(op);
        }
        // A waiting destroy is tried first; if it fails, the wait queue is destroyed outright.
        if (!huro_handle_is_none(t->wait_f_q) && huro_mpq_destroy_wait(t->wait_f_q) < 0) huro_mpq_destroy(t->wait_f_q);
        _kill_monitor(t->opa_timer);
    }
    while (task_seq *s = t->pending_seqs.pop()) huro_free(s);
    while (task_sorted_op *op = _sorted_first(&t->done_backs)) {
        huro_rb_erase(&t->done_backs, &op->rb_node);
        // The release is timed from now rather than from the record's queued_ts.
        _call_op(op->f, HURO_REFOBJ_GONE, huro_task_act_free, op->op_seq, op->argc, op->argv, op->f_name, now);
        _group_release(op->group, now);
        _free_sorted(op);
    }
    k_lock_destroy(&t->lock);
    refobj_dtor(o);
}

// ---- Word gathering for the variadic forms ----

template <typename F>
int _with_va_words(uintptr_t argc, va_list args, F body)
{
    // Above 64 words the call fails with E2BIG before reading any of them.
    if (argc > kVarWords) return huro::fail_errno(E2BIG);
    uintptr_t words[kVarWords];
    for (uintptr_t i = 0; i < argc; ++i) words[i] = va_arg(args, uintptr_t);
    return body(words);
}

}  // namespace

extern "C" {

void resume_calls_put(struct resume_calls *group, huro_ts_t queued_ts)
{
    // Only the last hold runs the calls; every other put just counts down.
    if (group->usage.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    mp_queue *q = __mpq_this();
    const mpq_stack *at_release = q != nullptr ? q->q_stack_curr : nullptr;
    // An operation that never completed, such as one whose start failed, gives every resume call
    // err 1.
    bool incomplete = group->task_count.load(std::memory_order_acquire) != 0;
    while (!list_empty(&group->list)) {
        call_node *n = list_first_entry(&group->list, call_node, node);
        list_del(&n->node);
        // Otherwise the frame current at release decides each call's err by its depth.
        int err = incomplete ? 1 : _err_by_frame(at_release, n->stack_id);
        // The group is passed so remaining calls can move behind a group the resume call starts.
        _call_resume(q, n, err, group, queued_ts);
        _node_free(n);
    }
    // The atomics were placement-constructed, so they are destroyed by hand before the raw free.
    group->usage.~atomic();
    group->task_count.~atomic();
    huro_free(group);
}

void free_prepare_calls(struct list_head *list, huro_ts_t queued_ts)
{
    mp_queue *q = __mpq_this();
    while (!list_empty(list)) {
        call_node *n = list_first_entry(list, call_node, node);
        list_del(&n->node);
        // Each call only releases its arguments: free_only set, result ignored.
        _call_prepare(q, n, 1, nullptr, queued_ts);
        _node_free(n);
    }
    huro_free(list);
}

void k_task_init(void)
{
    // The queue loop closes each frame through _frame_reset from now on.
    mpq_set_frame_reset_hook(_frame_reset);
}

huro_ref_t huro_task_create(void *arg, huro_ref_dtor_t dtor, huro_task_type_t type, int serial, huro_mpq_t st_op_q,
                            int resume, huro_task_res_wait_t wait_f)
{
    // An out-of-range type fails with EINVAL, and a wait function is accepted only for opa tasks.
    if ((unsigned)type > huro_task_type_opa || (wait_f != nullptr && type != huro_task_type_opa)) {
        errno = EINVAL;
        return HURO_HANDLE_NONE;
    }
    // Only LTW tasks modify asynchronously; every task is read-recursive and caller-free, followed
    // by the five extra constructor words.
    struct refobj *o = refobj_create(&task_type_obj, arg, dtor, type == huro_task_type_ltw, 1, 1, (int)type, serial,
                                     (int)st_op_q, resume, wait_f);
    if (refobj_is_err(o)) {
        errno = -refobj_err(o);
        return HURO_HANDLE_NONE;
    }
    return o->obj_id;
}

int huro_task_get_type(huro_ref_t handle)
{
    struct refobj *o = refobj_get(handle);
    if (o == nullptr) return huro::fail_errno(EINVAL);
    // A handle to a non-task object fails with EINVAL after its reference is dropped.
    int type = o->type == &task_type_obj ? (int)_type(reinterpret_cast<task *>(o)) : -1;
    refobj_put(o);
    return type < 0 ? huro::fail_errno(EINVAL) : type;
}

int huro_task_exec_argv(huro_ref_t handle, const char *f_name, huro_task_func_t f, uintptr_t argc, uintptr_t *argv)
{
    if (f == nullptr) return huro::fail_errno(EINVAL);
    if (argc > HURO_TASK_MAX_ARGS) return huro::fail_errno(E2BIG);
    mp_queue *q = _exec_queue();
    if (q == nullptr) return huro::fail_errno(EPERM);
    mpq_stack *cur = q->q_stack_curr;
    // Prepare calls belong to exactly one operation of the frame.
    HURO_BUG_ON(cur->prepare_calls_count > 0 && cur->task_exec_count > 0);

    task_ref ref(handle);
    task *t = ref.t;
    if (t == nullptr) return -1;
    // A task with a fixed done queue may only be driven from that queue.
    HURO_BUG_ON(_fixed(t) && q->qid != t->curr_done_q);

    huro_ts_t now = huro_tick_now();
    bool resume_mode = (t->f_type & kResumeMode) != 0;
    resume_calls *group = nullptr;
    struct list_head *prepare_calls = nullptr;
    // In resume mode the frame's group counts this operation, and the frame's prepare calls move
    // to it.
    if (resume_mode) {
        if (cur->resume_calls == nullptr) cur->resume_calls = _group_new();
        group = static_cast<resume_calls *>(cur->resume_calls);
        prepare_calls = cur->prepare_calls;
        cur->prepare_calls = nullptr;
        group->usage.fetch_add(1, std::memory_order_acq_rel);
        group->task_count.fetch_add(1, std::memory_order_acq_rel);
    }

    int rc = 0;
    bool arm_monitor = false;
    {
        huro::lock_guard guard(&t->lock);
        // Work already waiting keeps its place ahead of this one.
        bool must_wait = t->waiting_stop_ops.count > 0 ||
                         (!_opa(t) && (t->waiting_ops.count > 0 || (_serial(t) && t->pending_seqs.count > 0)));
        if (must_wait) {
            auto *op = _alloc_with_words<task_op>(argc, argv);
            op->f_name = _name_copy(f_name);
            op->prepare_calls = prepare_calls;
            op->group = group;
            op->queued_ts = now;
            op->f = f;
            t->waiting_ops.push(op);
            arm_monitor = _opa(t) && t->waiting_ops.count > kMonitorAfterWaiting && huro_handle_is_none(t->opa_timer);
        } else {
            op_desc d = {_name_copy(f_name), f, prepare_calls, group, now, argc, argv};
            rc = _start(t, d);
            huro_free(d.f_name);  // still set only when the start failed
        }
    }
    if (arm_monitor) _arm_monitor(t);

    if (resume_mode) {
        // task_exec_err is what _err_by_frame reports when the frame has no failed depth.
        cur->task_exec_err = rc < 0 ? -1 : 0;
        if (rc < 0)
            resume_calls_put(group, now);  // its task_count stays, so the group reports the failure
        else
            cur->task_exec_count++;
    }
    return rc < 0 ? huro::fail_errno(-rc) : 0;
}

int huro_task_exec_args(huro_ref_t task, const char *f_name, huro_task_func_t f, uintptr_t argc, va_list args)
{
    return _with_va_words(argc, args,
                          [&](uintptr_t *words) { return huro_task_exec_argv(task, f_name, f, argc, words); });
}

int huro_task_exec(huro_ref_t task, const char *f_name, huro_task_func_t f, uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    int ret = huro_task_exec_args(task, f_name, f, argc, args);
    va_end(args);
    return ret;
}

int huro_task_exclusive_exec_argv(huro_ref_t handle, huro_task_func_t exclusive_f, uintptr_t argc, uintptr_t *argv)
{
    if (exclusive_f == nullptr) return huro::fail_errno(EINVAL);
    mp_queue *q = _exec_queue();
    if (q == nullptr) return huro::fail_errno(EPERM);
    task_ref ref(handle);
    task *t = ref.t;
    if (t == nullptr) return -1;
    HURO_BUG_ON(_fixed(t) && q->qid != t->curr_done_q);
    huro::lock_guard guard(&t->lock);
    // Held back while anything is pending or another exclusive function waits; otherwise it runs
    // at once, under the lock, with act done.
    if (t->waiting_stop_ops.count > 0 || !_nothing_pending(t)) {
        auto *s = _alloc_with_words<task_stop_op>(argc, argv);
        s->stop_f = exclusive_f;
        t->waiting_stop_ops.push(s);
    } else {
        exclusive_f(&t->ref_obj, huro_task_act_done, 0, argc, argv);
    }
    return 0;
}

int huro_task_exclusive_exec_args(huro_ref_t task, huro_task_func_t exclusive_f, uintptr_t argc, va_list args)
{
    return _with_va_words(
        argc, args, [&](uintptr_t *words) { return huro_task_exclusive_exec_argv(task, exclusive_f, argc, words); });
}

int huro_task_exclusive_exec(huro_ref_t task, huro_task_func_t exclusive_f, uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    int ret = huro_task_exclusive_exec_args(task, exclusive_f, argc, args);
    va_end(args);
    return ret;
}

int huro_task_async_done_opaque(huro_ref_t handle, uintptr_t opaque)
{
    task_ref ref(handle);
    task *t = ref.t;
    if (t == nullptr) return -1;
    if (!_opa(t)) return huro::fail_errno(EINVAL);
    huro::lock_guard guard(&t->lock);
    // The completion runs later as a step on the task's done queue.
    if (_queue_done(t, __task_opa_done, "__task_opa_done", 1, &opaque) < 0)
        return huro::fail_errno(errno != 0 ? errno : EINVAL);
    return 0;
}

int huro_task_async_done(huro_ref_t task)
{
    return huro_task_async_done_opaque(task, 0);
}

int huro_task_waiting_ops_count(huro_ref_t handle)
{
    task_ref ref(handle);
    if (ref.t == nullptr) return -1;
    huro::lock_guard guard(&ref.t->lock);
    return (int)ref.t->waiting_ops.count;
}

int huro_task_remove_waiting_ops_head(huro_ref_t handle)
{
    task_ref ref(handle);
    task *t = ref.t;
    if (t == nullptr) return -1;
    task_op *op;
    {
        huro::lock_guard guard(&t->lock);
        // Only the pop is under the lock; the removed operation is released outside it with act
        // free.
        op = t->waiting_ops.pop();
    }
    if (op == nullptr) return huro::fail_errno(ENOENT);
    _call_op(op->f, &t->ref_obj, huro_task_act_free, 0, op->argc, op->argv, op->f_name, op->queued_ts);
    if (op->prepare_calls != nullptr) free_prepare_calls(op->prepare_calls, op->queued_ts);
    _group_release(op->group, op->queued_ts);
    huro_free(op->f_name);
    huro_free(op);
    return 0;
}

int huro_task_prepare_argv(huro_stack_id_t stack_id, const char *f_name, huro_prepare_func_t f, uintptr_t argc,
                           uintptr_t *argv)
{
    mp_queue *q = __mpq_this();
    if (q == nullptr) return huro::fail_errno(EPERM);
    if (f == nullptr) return huro::fail_errno(EINVAL);
    mpq_stack *cur = q->q_stack_curr;
    // The list is created on the frame's first prepare call and consumed by the frame's next exec
    // or by closing the frame.
    if (cur->prepare_calls == nullptr) {
        cur->prepare_calls = static_cast<struct list_head *>(huro_malloc(sizeof(struct list_head)));
        INIT_LIST_HEAD(cur->prepare_calls);
    }
    call_node *n = _node_new(_stack_id(q, stack_id), f_name, reinterpret_cast<void *>(f), argc, argv);
    list_add_tail(&n->node, cur->prepare_calls);
    // Counted so an exec can check that a frame's prepare calls all went to a single operation.
    cur->prepare_calls_count++;
    return 0;
}

int huro_task_prepare_args(huro_stack_id_t stack_id, const char *f_name, huro_prepare_func_t f, uintptr_t argc,
                           va_list args)
{
    return _with_va_words(argc, args,
                          [&](uintptr_t *words) { return huro_task_prepare_argv(stack_id, f_name, f, argc, words); });
}

int huro_task_prepare(huro_stack_id_t stack_id, const char *f_name, huro_prepare_func_t f, uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    int ret = huro_task_prepare_args(stack_id, f_name, f, argc, args);
    va_end(args);
    return ret;
}

int huro_task_resume_argv(huro_stack_id_t stack_id, const char *f_name, huro_resume_func_t f, uintptr_t argc,
                          uintptr_t *argv)
{
    mp_queue *q = __mpq_this();
    if (q == nullptr) return huro::fail_errno(EPERM);
    if (f == nullptr) return huro::fail_errno(EINVAL);
    mpq_stack *cur = q->q_stack_curr;
    huro_stack_id_t id = _stack_id(q, stack_id);
    // With a group on the frame the call is deferred until its operations complete; otherwise it
    // runs now.
    if (auto *group = static_cast<resume_calls *>(cur->resume_calls)) {
        call_node *n = _node_new(id, f_name, reinterpret_cast<void *>(f), argc, argv);
        list_add_tail(&n->node, &group->list);
        return 0;
    }
    huro_ts_t now = huro_tick_now();
    if (struct list_head *list = cur->prepare_calls) {
        cur->prepare_calls = nullptr;
        // Pending prepare calls run first, so a failure among them sets the depth this call's err
        // is judged by.
        _run_prepare_calls(list, now);
    }
    int err = _err_by_frame(cur, id);
    huro_perf_f_t perf = __mpq_perf_callback();
    huro_ts_t start_us = perf != nullptr ? huro_tick_us() : 0;
    {
        // The call gets a frame of its own at its depth, closed as soon as it returns.
        frame_scope scope(q, id);
        f(err, argc, argv);
    }
    if (perf != nullptr) perf(f_name, 0, (uint32_t)(start_us - now * 1000u), (uint32_t)(huro_tick_us() - start_us));
    return 0;
}

int huro_task_resume_args(huro_stack_id_t stack_id, const char *f_name, huro_resume_func_t f, uintptr_t argc,
                          va_list args)
{
    return _with_va_words(argc, args,
                          [&](uintptr_t *words) { return huro_task_resume_argv(stack_id, f_name, f, argc, words); });
}

int huro_task_resume(huro_stack_id_t stack_id, const char *f_name, huro_resume_func_t f, uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    int ret = huro_task_resume_args(stack_id, f_name, f, argc, args);
    va_end(args);
    return ret;
}

#ifdef VELMO_TESTING
int task_test_set_next_seq(huro_ref_t handle, uintptr_t seq)
{
    task_ref ref(handle);
    if (ref.t == nullptr) return -1;
    huro::lock_guard guard(&ref.t->lock);
    // Test helper: sets the next sequence, so wrap-around can be exercised.
    ref.t->task_op_seq = seq;
    return 0;
}
#endif

}  // extern "C"

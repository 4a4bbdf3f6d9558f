// Serial queues: operations listed in order and run one after the other on a dedicated queue, or on the
// GENP queue the serial queue is bound to while it has work.
#include "huro_queue.h"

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
#include "huro_mpqp.h"
#include "huro_refobj_kernel.h"
#include "huro_time.h"

namespace {

// Top bit of q_flags, set when the serial queue was created on a given queue, which then stays its
// processing queue.
constexpr uint32_t kDedicated = 1u << 31;
// Most words the variadic entry points accept; they are read into a stack buffer of this size.
constexpr uintptr_t kVarWords = 64;

// One listed operation, allocated together with its argument words.
struct queue_op {
    struct list_head node;  // points to itself while in no list
    char *f_name;
    huro_queue_func_t f;
    huro_ts_t queued_ts;
    std::atomic<int> usage;  // 1 for the list, 1 more while the adding call is in progress
    // Order stamp from qop_life_counter, compared with _before so the order holds after the
    // counter wraps.
    uintptr_t life_id;
    uintptr_t argc;
    uintptr_t argv[];
};

struct queue_op_q {
    struct list_head qops;
    uintptr_t count;
    // Next life id to hand out; it only ever increases, wrapping at the top.
    uintptr_t qop_life_counter;
};

struct queue {
    struct refobj ref_obj;
    uint32_t q_flags;
    huro_mpq_t curr_q;      // the dedicated queue in dedicated mode; the bound GENP queue or -1 otherwise
    uint32_t curr_q_usage;  // shared mode: operations listed through the binding and not yet run
    k_lock_t lock;
    uint32_t q_max;
    queue_op_q queued_ops;
    // The operation being invoked on this serial queue, set and restored around each call by
    // que_invoke_f.
    queue_op *run_qop;
};

enum class add_act { add = 0, call = 1, run = 2 };

int queue_ctor(struct refobj *o, void *arg, huro_ref_dtor_t dtor, int modify_async, int rdlock_recursive,
               int caller_free, va_list args);
void queue_dtor(struct refobj *o);
const struct refobj_type queue_type_obj = {sizeof(struct queue), queue_ctor, queue_dtor};

inline bool _dedicated(const queue *sq)
{
    return (sq->q_flags & kDedicated) != 0;
}
// Wrap-safe order: a is before b when a - b is negative as a signed value. Example: a =
// UINTPTR_MAX and b = 0 give -1, so the last id before the wrap precedes 0.
inline bool _before(uintptr_t a, uintptr_t b)
{
    return (intptr_t)(a - b) < 0;
}

void _op_put(queue_op *op)
{
    // Whichever of the list or the adding call lets go last frees the op.
    if (op->usage.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    huro_free(op->f_name);
    op->usage.~atomic();
    huro_free(op);
}

void que_invoke_f(queue *sq, queue_op *op, huro_refobj_t robj, int free_only)
{
    // Saved and restored, so a nested invocation puts back the outer operation.
    queue_op *saved = sq->run_qop;
    sq->run_qop = op;
    huro_perf_f_t perf = __mpq_perf_callback();
    huro_ts_t start_us = perf != nullptr ? huro_tick_us() : 0;
    op->f(robj, free_only, &op->queued_ts, op->argc, op->argv);
    if (perf != nullptr)
        perf(op->f_name, free_only, (uint32_t)(start_us - op->queued_ts * 1000u),
             (uint32_t)(huro_tick_us() - start_us));
    sq->run_qop = saved;
}

// The serial queue with a get, or NULL; with_rdlock also takes its read lock. EINVAL on failure.
queue *_get(huro_ref_t handle, bool with_rdlock)
{
    struct refobj *o = refobj_get(handle);
    if (o == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // A handle of another refobj type is refused as if it didn't exist.
    if (o->type != &queue_type_obj || (with_rdlock && refobj_rdlock(o) < 0)) {
        refobj_put(o);
        errno = EINVAL;
        return nullptr;
    }
    return reinterpret_cast<queue *>(o);
}

void _release(queue *sq, bool with_rdlock)
{
    if (with_rdlock) refobj_rdunlock(&sq->ref_obj);
    refobj_put(&sq->ref_obj);
}

// Runs listed operations, oldest first, on the processing queue. An asynchronous call (no words) drains
// the list; a synchronous one (the caller's life id) stops once the caller's operation has run.
void __queue_process(const huro_ts_t *, huro_refobj_t robj, uintptr_t argc, uintptr_t *argv)
{
    // Nothing runs once the object is gone; queue_dtor invokes whatever is still listed.
    if (robj == nullptr || robj == HURO_REFOBJ_GONE) return;
    auto *sq = static_cast<queue *>(robj);
    mp_queue *me = __mpq_this();
    // Example: a call with target 7 on a list 5, 6, 7, 8 runs 5, 6 and 7, then returns; 8 is left
    // for another processing call.
    bool sync = argc == 1;
    uintptr_t target = sync ? argv[0] : 0;
    for (;;) {
        queue_op *op;
        {
            huro::lock_guard guard(&sq->lock);
            // A call left on a queue the binding has moved away from: everything listed through that
            // binding has run, and the new binding's own calls run the rest.
            if (!_dedicated(sq) && me->qid != sq->curr_q) return;
            if (list_empty(&sq->queued_ops.qops)) return;
            op = list_first_entry(&sq->queued_ops.qops, queue_op, node);
            // Unlinked under the lock so no other processing call or huro_queue_clear can take it
            // too; it then runs with the lock released.
            list_del_init(&op->node);
            sq->queued_ops.count--;
        }
        que_invoke_f(sq, op, robj, 0);
        mpq_reset_curr_frame(me);
        uintptr_t life = op->life_id;
        _op_put(op);
        if (!_dedicated(sq)) {
            huro::lock_guard guard(&sq->lock);
            // The binding ends in the same lock hold that finds nothing more listed through it, so an
            // add that binds a new queue can never run beside this call.
            if (--sq->curr_q_usage == 0) {
                sq->curr_q = HURO_HANDLE_NONE;
                return;
            }
        }
        if (sync && !_before(life, target)) return;
    }
}

int __queue_add_or_call_argv(huro_ref_t handle, add_act act, const char *f_name, huro_queue_func_t f, uintptr_t argc,
                             const uintptr_t *argv)
{
    if (f == nullptr) return huro::fail_errno(EINVAL);
    queue *sq = _get(handle, true);
    if (sq == nullptr) return -1;

    // Built before locking; the initial usage of 1 is the adder's share.
    auto *op = static_cast<queue_op *>(huro_calloc(1, sizeof(queue_op) + argc * sizeof(uintptr_t)));
    INIT_LIST_HEAD(&op->node);
    new (&op->usage) std::atomic<int>(1);
    if (f_name != nullptr) {
        size_t n = strlen(f_name) + 1;
        op->f_name = static_cast<char *>(huro_malloc(n));
        memcpy(op->f_name, f_name, n);
    }
    op->f = f;
    op->argc = argc;
    if (argc != 0) memcpy(op->argv, argv, argc * sizeof(uintptr_t));

    huro_mpq_t qid;
    bool reserved = false;
    {
        huro::lock_guard guard(&sq->lock);
        // The limit counts listed operations only, not one that is already running.
        if (sq->queued_ops.count >= sq->q_max) {
            _op_put(op);
            _release(sq, true);
            return huro::fail_errno(EAGAIN);
        }
        op->usage.fetch_add(1, std::memory_order_relaxed);
        list_add_tail(&op->node, &sq->queued_ops.qops);
        sq->queued_ops.count++;
        op->queued_ts = huro_tick_now();
        op->life_id = sq->queued_ops.qop_life_counter++;
        if (!_dedicated(sq)) {
            if (huro_handle_is_none(sq->curr_q)) {
                // The first add after a binding ends reserves a GENP queue. The reservation keeps
                // that queue's count raised until the processing call is queued, so other GENP
                // choices see it as busy.
                sq->curr_q = genp_best_q_get();
                HURO_BUG_ON(huro_handle_is_none(sq->curr_q));
                reserved = true;
            }
            sq->curr_q_usage++;
        }
        qid = sq->curr_q;
    }

    // run waits only when issued from the processing queue itself; from anywhere else it behaves
    // like add.
    bool sync = act == add_act::call || (act == add_act::run && huro_mpq_this() == qid);
    // A synchronous call passes the op's life id, so __queue_process stops after it; the
    // asynchronous one passes no words and drains the list.
    int rc = sync ? huro_mpq_call(qid, handle, "__queue_process", __queue_process, 1, op->life_id)
                  : huro_mpq_queue(qid, HURO_HANDLE_NONE, handle, "__queue_process", __queue_process, 0);
    // Falls back to EINVAL when the failed call left errno at 0.
    int err = rc < 0 ? (errno != 0 ? errno : EINVAL) : 0;
    // The reservation is released after queueing, whether it succeeded or not.
    if (reserved) mpqp_best_q_put(qid);

    int ret = rc;
    if (rc < 0) {
        huro::lock_guard guard(&sq->lock);
        // Still listed means no one ran it: withdraw it and undo its binding count, ending the
        // binding if that count falls to 0.
        if (!list_empty(&op->node)) {
            list_del_init(&op->node);
            sq->queued_ops.count--;
            if (!_dedicated(sq) && --sq->curr_q_usage == 0) sq->curr_q = HURO_HANDLE_NONE;
            op->usage.fetch_sub(1, std::memory_order_relaxed);  // the list's; the adder's still holds it
        } else {
            ret = 0;  // another processing call already ran it
        }
    }
    // Drops the adder's share; the op lives on if the list still holds it.
    _op_put(op);
    _release(sq, true);
    return ret < 0 ? huro::fail_errno(err) : ret;
}

template <add_act A>
int _add_va(huro_ref_t queue, const char *f_name, huro_queue_func_t f, uintptr_t argc, va_list args)
{
    // Checked before any va_arg, so words never overruns.
    if (argc > kVarWords) return huro::fail_errno(E2BIG);
    uintptr_t words[kVarWords];
    for (uintptr_t i = 0; i < argc; ++i) words[i] = va_arg(args, uintptr_t);
    return __queue_add_or_call_argv(queue, A, f_name, f, argc, words);
}

int queue_ctor(struct refobj *o, void *arg, huro_ref_dtor_t dtor, int modify_async, int rdlock_recursive,
               int caller_free, va_list args)
{
    // The first variadic word is the queue handle passed by huro_queue_create; a none handle
    // selects shared mode over GENP.
    auto queue_q = (huro_mpq_t)va_arg(args, int);
    refobj_ctor(o, arg, dtor, modify_async, rdlock_recursive, caller_free, args);
    auto *sq = reinterpret_cast<queue *>(o);
    sq->curr_q = HURO_HANDLE_NONE;
    if (!huro_handle_is_none(queue_q)) {
        sq->q_flags = kDedicated;
        sq->curr_q = queue_q;
    }
    k_lock_init(&sq->lock);
    // No limit until huro_queue_set_max.
    sq->q_max = UINT32_MAX;
    INIT_LIST_HEAD(&sq->queued_ops.qops);
    return 0;
}

void queue_dtor(struct refobj *o)
{
    auto *sq = reinterpret_cast<queue *>(o);
    // Operations still listed are invoked with HURO_REFOBJ_GONE and free_only 1, then released.
    while (!list_empty(&sq->queued_ops.qops)) {
        queue_op *op = list_first_entry(&sq->queued_ops.qops, queue_op, node);
        list_del_init(&op->node);
        que_invoke_f(sq, op, HURO_REFOBJ_GONE, 1);
        _op_put(op);
    }
    k_lock_destroy(&sq->lock);
    refobj_dtor(o);
}

}  // namespace

extern "C" {

huro_ref_t huro_queue_create(void *arg, huro_ref_dtor_t dtor, huro_mpq_t queue_q)
{
    // queue_q is passed as an int, after the refobj flags, and read back by queue_ctor.
    struct refobj *o = refobj_create(&queue_type_obj, arg, dtor, 0, 1, 1, (int)queue_q);
    if (refobj_is_err(o)) {
        errno = -refobj_err(o);
        return HURO_HANDLE_NONE;
    }
    return o->obj_id;
}

int huro_queue_add_argv(huro_ref_t queue, const char *f_name, huro_queue_func_t f, uintptr_t argc, uintptr_t *argv)
{
    return __queue_add_or_call_argv(queue, add_act::add, f_name, f, argc, argv);
}

int huro_queue_add_args(huro_ref_t queue, const char *f_name, huro_queue_func_t f, uintptr_t argc, va_list args)
{
    return _add_va<add_act::add>(queue, f_name, f, argc, args);
}

int huro_queue_add(huro_ref_t queue, const char *f_name, huro_queue_func_t f, uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    int ret = _add_va<add_act::add>(queue, f_name, f, argc, args);
    va_end(args);
    return ret;
}

int huro_queue_call_argv(huro_ref_t queue, const char *f_name, huro_queue_func_t f, uintptr_t argc, uintptr_t *argv)
{
    return __queue_add_or_call_argv(queue, add_act::call, f_name, f, argc, argv);
}

int huro_queue_call_args(huro_ref_t queue, const char *f_name, huro_queue_func_t f, uintptr_t argc, va_list args)
{
    return _add_va<add_act::call>(queue, f_name, f, argc, args);
}

int huro_queue_call(huro_ref_t queue, const char *f_name, huro_queue_func_t f, uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    int ret = _add_va<add_act::call>(queue, f_name, f, argc, args);
    va_end(args);
    return ret;
}

int huro_queue_run_argv(huro_ref_t queue, const char *f_name, huro_queue_func_t f, uintptr_t argc, uintptr_t *argv)
{
    return __queue_add_or_call_argv(queue, add_act::run, f_name, f, argc, argv);
}

int huro_queue_run_args(huro_ref_t queue, const char *f_name, huro_queue_func_t f, uintptr_t argc, va_list args)
{
    return _add_va<add_act::run>(queue, f_name, f, argc, args);
}

int huro_queue_run(huro_ref_t queue, const char *f_name, huro_queue_func_t f, uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    int ret = _add_va<add_act::run>(queue, f_name, f, argc, args);
    va_end(args);
    return ret;
}

int huro_queue_set_max(huro_ref_t handle, uint32_t max)
{
    // Lowering the limit below the listed count keeps those operations; it only refuses new adds
    // with EAGAIN.
    if (max == 0) return huro::fail_errno(EINVAL);
    queue *sq = _get(handle, false);
    if (sq == nullptr) return -1;
    {
        huro::lock_guard guard(&sq->lock);
        sq->q_max = max;
    }
    _release(sq, false);
    return 0;
}

int huro_queue_count(huro_ref_t handle)
{
    queue *sq = _get(handle, false);
    if (sq == nullptr) return -1;
    uintptr_t n;
    {
        huro::lock_guard guard(&sq->lock);
        n = sq->queued_ops.count;
    }
    _release(sq, false);
    return (int)n;
}

int huro_queue_clear(huro_ref_t handle)
{
    // Empties the list in one lock hold, invokes each removed op with free_only 1, and returns how
    // many were removed.
    queue *sq = _get(handle, true);
    if (sq == nullptr) return -1;
    LIST_HEAD(cleared);
    uintptr_t n;
    {
        huro::lock_guard guard(&sq->lock);
        list_splice_init(&sq->queued_ops.qops, &cleared);
        n = sq->queued_ops.count;
        sq->queued_ops.count = 0;
    }
    // The read lock is released before the ops run; the get keeps the object alive until the end.
    refobj_rdunlock(&sq->ref_obj);
    while (!list_empty(&cleared)) {
        queue_op *op = list_first_entry(&cleared, queue_op, node);
        list_del_init(&op->node);
        que_invoke_f(sq, op, &sq->ref_obj, 1);
        _op_put(op);
    }
    refobj_put(&sq->ref_obj);
    return (int)n;
}

int huro_queue_run_func_arg(huro_ref_t handle, uintptr_t n, uintptr_t *arg_p)
{
    // Must be called on a queue thread; only the serial queue's processing queue, curr_q, may read
    // the running op.
    mp_queue *me = __mpq_this();
    if (me == nullptr) return huro::fail_errno(EINVAL);
    queue *sq = _get(handle, false);
    if (sq == nullptr) return -1;
    int err = 0;
    {
        huro::lock_guard guard(&sq->lock);
        // Only the processing thread writes run_qop, so it is read only from there.
        queue_op *op = me->qid == sq->curr_q ? sq->run_qop : nullptr;
        // EPERM outside the processing queue or between operations, ENOENT past the last word. A
        // null arg_p only checks that word n exists.
        if (op == nullptr)
            err = EPERM;
        else if (n >= op->argc)
            err = ENOENT;
        else if (arg_p != nullptr)
            *arg_p = op->argv[n];
    }
    _release(sq, false);
    return err != 0 ? huro::fail_errno(err) : 0;
}

}  // extern "C"

// Inputs: work handed to one consumer, at once by a synchronous call, or through a bounded list that is
// worked off one operation at a time on the input's queue.
#include "huro_input.h"

#include <errno.h>
#include <string.h>

#include "huro_fail.h"
#include "huro_lock.h"
#include "huro_mm.h"
#include "huro_mpq_internal.h"
#include "huro_mpqp.h"
#include "huro_refobj_kernel.h"

namespace {

// Both flags live in i_flags: kSync marks an input made with waitings_max 0, and kDedicated marks
// one given its own queue instead of the GENP pool.
constexpr uint32_t kSync = 1u << 31;
constexpr uint32_t kDedicated = 1u << 30;
// The word limit of the variadic forms, which copy their arguments into a stack array of this size
// before the shared path.
constexpr uintptr_t kVarWords = 64;

// One waiting asynchronous operation, allocated with its argc argument words stored right after
// it.
struct input_op {
    input_op *next;
    huro_input_func_t f;
    uintptr_t argc;
    uintptr_t argv[];
};

// FIFO of waiting operations; count is checked against waitings_max on every asynchronous
// submission.
struct input_op_q {
    input_op *head, *tail;
    uintptr_t count;
};

struct input {
    struct refobj ref_obj;
    uint32_t i_flags;
};

struct sync_input {
    input base;
    huro_mpq_t input_q;
};

// Every field after base is read and changed under lock, except waitings_max, which is set once by
// the constructor.
struct async_input {
    input base;
    huro_mpq_t input_q;      // the dedicated queue, or the GENP queue in use (curr_tq, -1 when none)
    uint32_t curr_tq_usage;  // without a dedicated queue: processing calls requested and not yet run
    k_lock_t lock;
    uintptr_t waitings_max;
    input_op_q waitings;
};

int input_ctor(struct refobj *o, void *arg, huro_ref_dtor_t dtor, int modify_async, int rdlock_recursive,
               int caller_free, va_list args);
void input_dtor(struct refobj *o);
const struct refobj_type sync_input_type_obj = {sizeof(struct sync_input), input_ctor, input_dtor};
const struct refobj_type async_input_type_obj = {sizeof(struct async_input), input_ctor, input_dtor};

// The callers zero errno before the queue call, so a failure that leaves errno unset still reports
// EINVAL.
inline int _err_or_einval()
{
    return errno != 0 ? errno : EINVAL;
}

bool _is_input(const struct refobj *o)
{
    return o->type == &sync_input_type_obj || o->type == &async_input_type_obj;
}
bool _is_sync(const input *in)
{
    return (in->i_flags & kSync) != 0;
}
bool _dedicated(const input *in)
{
    return (in->i_flags & kDedicated) != 0;
}

input_op *_pop(input_op_q &q)
{
    input_op *op = q.head;
    if (op != nullptr) {
        q.head = op->next;
        if (q.head == nullptr) q.tail = nullptr;
        q.count--;
    }
    return op;
}

// The input with a get (and its read lock when asked), or NULL with EINVAL.
input *_get(huro_ref_t handle, bool with_rdlock)
{
    // The get keeps the record alive; the read lock, taken by submissions and head removal, holds
    // off destruction, which needs the stop lock exclusively.
    struct refobj *o = refobj_get(handle);
    if (o == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // A failed refobj_rdlock has already given its lock back, so only the get is released here.
    if (!_is_input(o) || (with_rdlock && refobj_rdlock(o) < 0)) {
        refobj_put(o);
        errno = EINVAL;
        return nullptr;
    }
    return reinterpret_cast<input *>(o);
}

void _release(input *in, bool with_rdlock)
{
    if (with_rdlock) refobj_rdunlock(&in->ref_obj);
    refobj_put(&in->ref_obj);
}

// argv[0] carries the operation's function and the rest are its words, so a call with argc 4 runs
// f with 3 words from argv+1; 0 marks an operation that runs, and the paths that drop an operation
// pass 1.
void __sync_input_process(const huro_ts_t *, huro_refobj_t robj, uintptr_t argc, uintptr_t *argv)
{
    auto f = reinterpret_cast<huro_input_func_t>(argv[0]);
    f(robj, 0, argc - 1, argv + 1);
}

// Runs at most one waiting operation; every submission requested one such call.
void __async_input_process(const huro_ts_t *, huro_refobj_t robj, uintptr_t, uintptr_t *)
{
    // A stale or destroyed binding runs nothing; the destructor hands every operation still listed
    // to its function instead.
    if (robj == nullptr || robj == HURO_REFOBJ_GONE) return;
    auto *in = static_cast<async_input *>(robj);
    input_op *op;
    {
        huro::lock_guard guard(&in->lock);
        // The head is popped under the lock and run after it is released, so submitters are not
        // held back while the function runs.
        op = _pop(in->waitings);
    }
    if (op != nullptr) {
        op->f(robj, 0, op->argc, op->argv);
        // The frame reset the loop does after every queued function is repeated here for the
        // operation run inside this call.
        if (mp_queue *q = __mpq_this()) mpq_reset_curr_frame(q);
        // A removed head leaves one call with nothing to pop: calls queued always equal operations
        // submitted, while run plus removed ones never exceed that.
        huro_free(op);
    }
    if (!_dedicated(&in->base)) {
        huro::lock_guard guard(&in->lock);
        // All calls of one binding run on its queue, so a new binding never overlaps an old one.
        if (--in->curr_tq_usage == 0) in->input_q = HURO_HANDLE_NONE;
    }
}

// Synchronous inputs keep no list; the caller blocks until the function has run on the queue.
int _sync_exec(sync_input *in, const char *f_name, huro_input_func_t f, uintptr_t argc, const uintptr_t *argv)
{
    // The function travels as one more word of the synchronous call.
    if (argc + 1 > HURO_MPQ_MAX_ARGS) return huro::fail_errno(E2BIG);
    uintptr_t words[HURO_MPQ_MAX_ARGS];
    words[0] = (uintptr_t)f;
    if (argc != 0) memcpy(words + 1, argv, argc * sizeof(uintptr_t));
    huro_ref_t handle = in->base.ref_obj.obj_id;
    errno = 0;
    if (_dedicated(&in->base)) {
        // A dedicated input calls its own queue; otherwise the GENP pool picks a queue and returns
        // its handle, which is none on failure.
        if (huro_mpq_call_argv(in->input_q, handle, f_name, __sync_input_process, argc + 1, words) < 0)
            return huro::fail_errno(_err_or_einval());
    } else if (huro_handle_is_none(
                   huro_mpqp_call_argv(huro_genp(), handle, f_name, __sync_input_process, argc + 1, words))) {
        return huro::fail_errno(_err_or_einval());
    }
    return 0;
}

// The input's lock is held for the whole submission, so the count check, the queued call and the
// list append happen as one step against __async_input_process.
int _async_exec(async_input *in, const char *f_name, huro_input_func_t f, uintptr_t argc, const uintptr_t *argv)
{
    huro_ref_t handle = in->base.ref_obj.obj_id;
    huro::lock_guard guard(&in->lock);
    // With waitings_max 2 and two operations waiting, a third submission fails with EBUSY.
    if (in->waitings.count >= in->waitings_max) return huro::fail_errno(EBUSY);
    // Requested under the lock, so the operation is listed before the call can look for it.
    errno = 0;
    // While a pool queue is bound, every submission goes to that same queue, so operations run one
    // at a time and in order.
    if (_dedicated(&in->base) || !huro_handle_is_none(in->input_q)) {
        if (huro_mpq_queue(in->input_q, HURO_HANDLE_NONE, handle, f_name, __async_input_process, 0) < 0)
            return huro::fail_errno(_err_or_einval());
    } else {
        huro_mpq_t q = huro_mpqp_queue(huro_genp(), HURO_HANDLE_NONE, handle, f_name, __async_input_process, 0);
        if (huro_handle_is_none(q)) return huro::fail_errno(_err_or_einval());
        in->input_q = q;
    }
    // Counts processing calls queued on the bound pool queue; the last one to run clears the
    // binding.
    if (!_dedicated(&in->base)) in->curr_tq_usage++;

    auto *op = static_cast<input_op *>(huro_malloc(sizeof(input_op) + argc * sizeof(uintptr_t)));
    op->next = nullptr;
    op->f = f;
    op->argc = argc;
    if (argc != 0) memcpy(op->argv, argv, argc * sizeof(uintptr_t));
    if (in->waitings.tail != nullptr)
        in->waitings.tail->next = op;
    else
        in->waitings.head = op;
    in->waitings.tail = op;
    in->waitings.count++;
    return 0;
}

int __input_exec_argv(huro_ref_t handle, const char *f_name, huro_input_func_t f, uintptr_t argc, const uintptr_t *argv)
{
    if (f == nullptr) return huro::fail_errno(EINVAL);
    input *in = _get(handle, true);
    if (in == nullptr) return -1;
    int ret = _is_sync(in) ? _sync_exec(reinterpret_cast<sync_input *>(in), f_name, f, argc, argv)
                           : _async_exec(reinterpret_cast<async_input *>(in), f_name, f, argc, argv);
    // errno is kept across _release so the caller sees the submission's error.
    int err = errno;
    _release(in, true);
    errno = err;
    return ret;
}

int input_ctor(struct refobj *o, void *arg, huro_ref_dtor_t dtor, int modify_async, int rdlock_recursive,
               int caller_free, va_list args)
{
    auto waitings_max = va_arg(args, uintptr_t);
    // The constructor reads the extra creation arguments in the order huro_input_create passes
    // them: waitings_max as uintptr_t, then the queue handle as int.
    auto input_q = (huro_mpq_t)va_arg(args, int);
    refobj_ctor(o, arg, dtor, modify_async, rdlock_recursive, caller_free, args);
    auto *in = reinterpret_cast<input *>(o);
    // With waitings_max 0 the record is a sync_input, and only a queue handle that is not none is
    // stored; without it the pool is used.
    if (waitings_max == 0) {
        in->i_flags = kSync;
        if (!huro_handle_is_none(input_q)) {
            in->i_flags |= kDedicated;
            reinterpret_cast<sync_input *>(o)->input_q = input_q;
        }
        return 0;
    }
    auto *ain = reinterpret_cast<async_input *>(o);
    ain->input_q = HURO_HANDLE_NONE;
    if (!huro_handle_is_none(input_q)) {
        in->i_flags |= kDedicated;
        ain->input_q = input_q;
    }
    k_lock_init(&ain->lock);
    ain->waitings_max = waitings_max;
    return 0;
}

void input_dtor(struct refobj *o)
{
    auto *in = reinterpret_cast<input *>(o);
    if (!_is_sync(in)) {
        auto *ain = reinterpret_cast<async_input *>(o);
        // Operations still waiting at destruction are handed to their function with
        // HURO_REFOBJ_GONE and 1, then freed.
        while (input_op *op = _pop(ain->waitings)) {
            op->f(HURO_REFOBJ_GONE, 1, op->argc, op->argv);
            huro_free(op);
        }
        k_lock_destroy(&ain->lock);
    }
    refobj_dtor(o);
}

}  // namespace

extern "C" {

huro_ref_t huro_input_create(void *arg, huro_ref_dtor_t dtor, uintptr_t waitings_max, huro_mpq_t input_q)
{
    const struct refobj_type *type = waitings_max == 0 ? &sync_input_type_obj : &async_input_type_obj;
    // modify_async 0, rdlock_recursive 1 and caller_free 1 are fixed for every input; waitings_max
    // also picks the record type.
    struct refobj *o = refobj_create(type, arg, dtor, 0, 1, 1, waitings_max, (int)input_q);
    if (refobj_is_err(o)) {
        errno = -refobj_err(o);
        return HURO_HANDLE_NONE;
    }
    return o->obj_id;
}

int huro_input_exec_argv(huro_ref_t input, const char *f_name, huro_input_func_t f, uintptr_t argc, uintptr_t *argv)
{
    return __input_exec_argv(input, f_name, f, argc, argv);
}

int huro_input_exec_args(huro_ref_t input, const char *f_name, huro_input_func_t f, uintptr_t argc, va_list args)
{
    // More than kVarWords words fail with E2BIG before any argument is read.
    if (argc > kVarWords) return huro::fail_errno(E2BIG);
    uintptr_t words[kVarWords];
    for (uintptr_t i = 0; i < argc; ++i) words[i] = va_arg(args, uintptr_t);
    return __input_exec_argv(input, f_name, f, argc, words);
}

int huro_input_exec(huro_ref_t input, const char *f_name, huro_input_func_t f, uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    int ret = huro_input_exec_args(input, f_name, f, argc, args);
    va_end(args);
    return ret;
}

int huro_input_waitings_count(huro_ref_t handle)
{
    // Counting takes no read lock; the input's own lock alone guards the list.
    input *in = _get(handle, false);
    if (in == nullptr) return -1;
    int ret;
    if (_is_sync(in)) {
        ret = huro::fail_errno(EINVAL);
    } else {
        auto *ain = reinterpret_cast<async_input *>(in);
        huro::lock_guard guard(&ain->lock);
        ret = (int)ain->waitings.count;
    }
    _release(in, false);
    // errno is set again because _release may have changed it after the EINVAL failure.
    if (ret < 0) errno = EINVAL;
    return ret;
}

int huro_input_remove_waitings_head(huro_ref_t handle)
{
    input *in = _get(handle, true);
    if (in == nullptr) return -1;
    if (_is_sync(in)) {
        _release(in, true);
        return huro::fail_errno(EINVAL);
    }
    auto *ain = reinterpret_cast<async_input *>(in);
    input_op *op;
    {
        huro::lock_guard guard(&ain->lock);
        op = _pop(ain->waitings);
    }
    // The read lock is given back before the function runs, while the get still keeps the record
    // alive until it returns.
    refobj_rdunlock(&in->ref_obj);
    if (op != nullptr) {
        // The removed operation is handed to its function with the live object and 1, marking it
        // as dropped rather than run.
        op->f(&in->ref_obj, 1, op->argc, op->argv);
        huro_free(op);
    }
    refobj_put(&in->ref_obj);
    // An empty list fails with ENOENT.
    return op != nullptr ? 0 : huro::fail_errno(ENOENT);
}

}  // extern "C"

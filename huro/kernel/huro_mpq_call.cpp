// Cross-thread calls: queue (asynchronous, optional done queue), call (synchronous, inline on the
// caller's own queue) and run (inline on the caller's own queue, else asynchronous), each with variadic
// words, a va_list, a word array or a data block; the batch runner of the loop turn; and what a running
// function may ask about itself.
#include <errno.h>
#include <string.h>

#include <atomic>

#include "huro_fail.h"
#include "huro_lock.h"
#include "huro_log.h"
#include "huro_mm.h"
#include "huro_mpq.h"
#include "huro_mpq_internal.h"
#include "huro_time.h"

namespace {

// Value the queue's thread posts on a synchronous call's handshake, and the value the blocked
// caller waits for; the two sides only have to use the same constant.
constexpr uintptr_t kSyncDone = 153;
// Installed by mpq_set_frame_reset_hook and mpq_set_refobj_hooks. Every use loads these with
// acquire, so a hook may be installed while queues run, and a null hook is simply skipped.
std::atomic<mpq_frame_reset_hook_t> g_frame_reset_hook{nullptr};
std::atomic<mpq_refobj_bind_hook_t> g_refobj_bind_hook{nullptr};
std::atomic<mpq_refobj_unbind_hook_t> g_refobj_unbind_hook{nullptr};

// Stands in for a NULL argument pointer in the running context, whose NULL means "nothing runs".
uintptr_t g_no_words[1];

// One request on its way to a queue: the words or data stay the caller's until the record copies them.
struct call_req {
    // Queue that receives the same function and words again once it has run here (see _done_step);
    // HURO_HANDLE_NONE means there is no such step.
    huro_mpq_t done_qid;
    // Handle that _bind turns into the reference object handed to the function.
    huro_ref_t ref;
    const char *f_name;
    void *f;
    uintptr_t argc;  // word count, or MPQ_ARGC_DATA | length
    const void *argv;
};

inline bool _is_data(uintptr_t argc) { return (argc & MPQ_ARGC_DATA) != 0; }
// Bytes the request carries. On a 64-bit build, 3 words give 24 bytes, and MPQ_ARGC_DATA | 10
// gives 10 bytes.
inline size_t _payload_len(uintptr_t argc)
{
    return _is_data(argc) ? (size_t)(argc & ~MPQ_ARGC_DATA) : (size_t)argc * sizeof(uintptr_t);
}

// Returns EMSGSIZE for a data block over HURO_MPQ_MAX_DATA, E2BIG for more than HURO_MPQ_MAX_ARGS
// words, and 0 otherwise.
int _check_limits(uintptr_t argc)
{
    if (_is_data(argc)) return (argc & ~MPQ_ARGC_DATA) > HURO_MPQ_MAX_DATA ? EMSGSIZE : 0;
    return argc > HURO_MPQ_MAX_ARGS ? E2BIG : 0;
}

// ---- Binding a reference object ----

huro_refobj_t _bind(huro_ref_t ref, uintptr_t *token)
{
    *token = 0;
    // With no handle there is nothing to bind, and the function gets nullptr. With a handle but no
    // bind hook installed, the object counts as gone.
    if (huro_handle_is_none(ref)) return nullptr;
    mpq_refobj_bind_hook_t bind = g_refobj_bind_hook.load(std::memory_order_acquire);
    return bind != nullptr ? bind(ref, token) : HURO_REFOBJ_GONE;
}

void _unbind(huro_refobj_t robj, uintptr_t token)
{
    // The nullptr of a call without a handle never reaches the unbind hook; the token is the one
    // bind returned.
    if (robj == nullptr) return;
    if (mpq_refobj_unbind_hook_t unbind = g_refobj_unbind_hook.load(std::memory_order_acquire)) unbind(robj, token);
}

// ---- Invocation ----

void _reset_frame(mp_queue *q, mpq_stack *frame)
{
    // The hook runs before the fields are cleared, so it still sees the lists and counts the
    // finished function left in the frame.
    if (mpq_frame_reset_hook_t reset = g_frame_reset_hook.load(std::memory_order_acquire)) reset(q, frame);
    frame->prepare_calls = nullptr;
    frame->err_stack_id = 0;
    frame->task_exec_err = 0;
    frame->resume_calls = nullptr;
    frame->prepare_calls_count = 0;
    frame->task_exec_count = 0;
}

// Runs f with the queue's running-function context set, and restores the caller's context after, so a
// nested inline call leaves it intact.
void q_invoke_f(mp_queue *q, const call_req &r, huro_refobj_t robj, const huro_ts_t *queued_ts_p, void *argv)
{
    // These four fields are saved so that an inline call made from a running function gives its
    // caller the same context back.
    huro_mpq_t saved_done = q->run_func_done_qid;
    refobj_stack_node *saved_refobj = q->run_func_refobj;
    uintptr_t saved_argc = q->run_func_argc;
    uintptr_t *saved_argv = q->run_func_argv;

    // The node lives on this stack only for the call. It is linked to the enclosing call's node,
    // so refobj_on_this_q also finds objects bound by outer inline calls.
    refobj_stack_node node = {robj, saved_refobj};
    q->run_func_refobj = &node;
    q->run_func_done_qid = r.done_qid;
    q->run_func_argc = r.argc;
    // A running function always sees a non-null argv, since huro_mpq_run_func_arg reads null as
    // "nothing runs"; huro_mpq_run_func_data turns g_no_words back into nullptr.
    q->run_func_argv = argv != nullptr ? static_cast<uintptr_t *>(argv) : g_no_words;

    huro_perf_f_t perf = __mpq_perf_callback();
    // The clock is read only while a perf callback is installed.
    huro_ts_t start_us = perf != nullptr ? huro_tick_us() : 0;
    if (_is_data(r.argc))
        reinterpret_cast<huro_mpq_func_data_t>(r.f)(queued_ts_p, robj, (size_t)(r.argc & ~MPQ_ARGC_DATA), argv);
    else
        reinterpret_cast<huro_mpq_func_argv_t>(r.f)(queued_ts_p, robj, r.argc, static_cast<uintptr_t *>(argv));
    if (perf != nullptr) {
        huro_ts_t end_us = huro_tick_us();
        // The queued stamp is scaled by 1000 to the microsecond clock. Queued at tick 5 (5000 us),
        // started at 5300 us and ended at 5420 us, this reports a wait of 300 and a run of 120.
        perf(r.f_name, robj == HURO_REFOBJ_GONE, (uint32_t)(start_us - *queued_ts_p * 1000u),
             (uint32_t)(end_us - start_us));
    }

    q->run_func_done_qid = saved_done;
    q->run_func_refobj = saved_refobj;
    q->run_func_argc = saved_argc;
    q->run_func_argv = saved_argv;
}

// A synchronous call on the caller's own queue: no allocation, no lock; a task frame of its own.
void _invoke_inline(mp_queue *q, const call_req &r)
{
    // The queued time is now, so an inline call reports a wait of about zero.
    huro_ts_t ts = huro_tick_now();
    // A fresh frame carrying the current frame's id is made current, so what the function sets up
    // lands in it and not in the caller's frame; it is reset before the caller's frame is
    // restored.
    mpq_stack frame = {};
    frame.id = q->q_stack_curr->id;
    mpq_stack *prev = q->q_stack_curr;
    q->q_stack_curr = &frame;

    uintptr_t token;
    huro_refobj_t robj = _bind(r.ref, &token);
    // The words are not copied: the function reads the caller's own buffer, which stays alive
    // because the caller is the one running it.
    q_invoke_f(q, r, robj, &ts, const_cast<void *>(r.argv));
    _unbind(robj, token);

    _reset_frame(q, &frame);
    q->q_stack_curr = prev;
}

// ---- Adding a call to a queue ----

// Waits for room in q (its lock held). 0, or the errno of a refusal.
int _wait_for_room(mp_queue *q, mp_queue *me)
{
    // The loop checks again after every wake, since another producer may have taken the room that
    // was freed.
    while (q->count.load() >= q->q_max) {
        if (q->q_flags & HURO_MPQ_F_NOWAIT) return EAGAIN;
        // Waiting for room in one's own queue can never end: only this thread makes room there.
        if (q == me) return EAGAIN;
        // A waiter whose own queue has been terminated gives up with EINTR, so that queue's end is
        // not held up by another queue's backlog.
        if (me != nullptr && me->terminated.load()) return EINTR;
        // Counted before the rechecks, so a turn that frees room, or an end of our own queue, is
        // either seen here or followed by a signal that finds us waiting.
        q->wait_q_count.fetch_add(1);
        if (q->count.load() >= q->q_max && (me == nullptr || !me->terminated.load()))
            k_cond_wait(&q->wait_q, &q->lock);
        q->wait_q_count.fetch_sub(1);
    }
    return 0;
}

// Copies a request into one record and appends it to q. A synchronous request then blocks until
// q's thread has run it. no_fail skips the wait for room, so the count may go past q_max. sync is
// true here only when __add_or_invoke_f targets another queue.
int ____add_f(mp_queue *q, const call_req &r, bool sync, bool no_fail)
{
    mp_queue *me = __mpq_this();
    // An exiting queue refuses with EPERM any request whose done step would bring the function
    // back to it.
    if (me != nullptr && me->exiting.load() && !huro_handle_is_none(r.done_qid) && r.done_qid == me->qid)
        return huro::fail_errno(EPERM);

    // One allocation: the record, then (asynchronous) the copied words or data, then the name.
    size_t payload = sync ? 0 : _payload_len(r.argc);
    size_t name_len = r.f_name != nullptr ? strlen(r.f_name) + 1 : 0;
    // With a 64-bit word, a 10-byte data block takes 2 words (16 bytes) and a name "ab" adds 3
    // bytes after them.
    size_t words = (payload + sizeof(uintptr_t) - 1) / sizeof(uintptr_t);
    // One allocation a call, by the producer, freed by the queue's thread.
    auto *rec = static_cast<q_func_obj *>(huro_malloc(sizeof(q_func_obj) + words * sizeof(uintptr_t) + name_len));
    auto *tail_space = reinterpret_cast<uintptr_t *>(rec + 1);
    rec->next = nullptr;
    rec->done_qid = r.done_qid;
    rec->ref = r.ref;
    rec->f = r.f;
    rec->argc = r.argc;
    if (sync) {
        // Synchronous: the record points at the caller's words or data, which stay valid because
        // the caller blocks until the call has run.
        rec->argv = static_cast<uintptr_t *>(const_cast<void *>(r.argv));
    } else {
        rec->argv = tail_space;
        if (payload != 0) memcpy(tail_space, r.argv, payload);
    }
    rec->f_name = nullptr;
    if (name_len != 0) {
        rec->f_name = reinterpret_cast<char *>(tail_space + words);
        memcpy(rec->f_name, r.f_name, name_len);
    }
    // The handshake lives on this stack, and the record keeps its address until the runner posts.
    k_sync_t handshake;
    rec->sync_obj = nullptr;
    if (sync) {
        mpq_sync_init(&handshake, 0);
        rec->sync_obj = &handshake;
    }

    k_lock_lock(&q->lock);
    int err = no_fail ? 0 : _wait_for_room(q, me);
    if (err != 0) {
        k_lock_unlock(&q->lock);
        if (sync) mpq_sync_destroy(&handshake);
        huro_free(rec);
        return huro::fail_errno(err);
    }
    // The stamp is taken under the lock after any wait for room, so the reported wait starts when
    // the record enters the queue.
    rec->queued_ts = huro_tick_now();
    if (q->tail != nullptr)
        q->tail->next = rec;
    else
        q->head = rec;
    q->tail = rec;
    q->count.fetch_add(1);
    k_lock_unlock(&q->lock);

    // The caller's own queue is not kicked: this thread reaches the record in its own next batch.
    if (q != me) mp_kick_q(q);
    if (sync) {
        // Blocks until q's runner posts kSyncDone, which it does only after the function ran and
        // the record was freed.
        mpq_sync_wait_for(&handshake, kSyncDone);
        mpq_sync_destroy(&handshake);
    }
    return 0;
}

int __add_or_invoke_f(mp_queue *q, const call_req &r, bool sync)
{
    // A synchronous call on one's own queue runs inline: queuing it and waiting would never end,
    // because only this thread runs that queue's batch.
    if (sync && q == __mpq_this()) {
        _invoke_inline(q, r);
        return 0;
    }
    return ____add_f(q, r, sync, false);
}

// ---- Running the batch ----

void _done_step(mp_queue *q, q_func_obj *rec, const call_req &r)
{
    // The done step reissues the same function, words and name with the done queue cleared, so the
    // function does not come back a third time.
    call_req again = r;
    again.done_qid = HURO_HANDLE_NONE;
    if (mp_queue *dq = __mpq_get(rec->done_qid)) {
        // With no_fail the done queue cannot refuse the function when it is full. Its words are
        // copied from rec->argv, which is still alive at this point.
        ____add_f(dq, again, false, true);
        __mpq_put(dq);
    } else {
        // If the done queue no longer exists, the function runs here once more, with
        // HURO_REFOBJ_GONE as its object.
        q_invoke_f(q, again, HURO_REFOBJ_GONE, &rec->queued_ts, rec->argv);
    }
}

// ---- Target resolution for the public forms ----

enum class verb { queue, call, run };

// Resolves the target, checks limits and chooses sync. call is always synchronous. run is
// synchronous, and so inline, only on the caller's own queue; elsewhere it is queued without a
// done queue. queue is never synchronous.
template <verb V>
int _submit(huro_mpq_t qid, huro_mpq_t dq, huro_ref_t ref, const char *f_name, void *f, uintptr_t argc,
            const void *argv)
{
    // The queue form looks up with __mpq_get and the other forms with __mpq_get_or_this; the put
    // at the end must match the lookup used.
    mp_queue *q = V == verb::queue ? __mpq_get(qid) : __mpq_get_or_this(qid);
    if (q == nullptr) return huro::fail_errno(EINVAL);
    int rc;
    if (int err = _check_limits(argc)) {
        rc = huro::fail_errno(err);
    } else {
        call_req r = {dq, ref, f_name, f, argc, argv};
        bool sync = V == verb::call || (V == verb::run && q == __mpq_this());
        rc = __add_or_invoke_f(q, r, sync);
    }
    if (V == verb::queue)
        __mpq_put(q);
    else
        __mpq_put_or_this(q);
    return rc;
}

// Copies variadic words onto the stack once the target is known to accept their number.
template <verb V>
int _submit_va(huro_mpq_t qid, huro_mpq_t dq, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f,
               uintptr_t argc, va_list args)
{
    // The count is checked before anything is copied into the fixed array of HURO_MPQ_MAX_ARGS
    // words below.
    if (argc > HURO_MPQ_MAX_ARGS) {
        // Still the lookup's answer first: a missing queue is EINVAL whatever the count.
        mp_queue *q = V == verb::queue ? __mpq_get(qid) : __mpq_get_or_this(qid);
        if (q == nullptr) return huro::fail_errno(EINVAL);
        if (V == verb::queue)
            __mpq_put(q);
        else
            __mpq_put_or_this(q);
        return huro::fail_errno(E2BIG);
    }
    uintptr_t words[HURO_MPQ_MAX_ARGS];
    for (uintptr_t i = 0; i < argc; ++i) words[i] = va_arg(args, uintptr_t);
    return _submit<V>(qid, dq, ref, f_name, reinterpret_cast<void *>(f), argc, words);
}

// A length over the limit is clamped to HURO_MPQ_MAX_DATA + 1 so it cannot spill into the flag
// bit: MAX + 5 becomes DATA | (MAX + 1), which _check_limits refuses with EMSGSIZE.
inline uintptr_t _data_argc(size_t len)
{
    // A length that does not fit the 31 bits is over the limit anyway.
    return MPQ_ARGC_DATA | (len > HURO_MPQ_MAX_DATA ? (uintptr_t)HURO_MPQ_MAX_DATA + 1 : (uintptr_t)len);
}

// Internal forms on a queue object.
int _q_submit(mp_queue *q, const call_req &r, bool sync, bool no_fail)
{
    if (int err = _check_limits(r.argc)) return huro::fail_errno(err);
    // The no_fail path neither waits for room nor runs inline.
    if (no_fail) return ____add_f(q, r, false, true);
    return __add_or_invoke_f(q, r, sync);
}

// The request is taken by value, so argv can be pointed at words copied onto this stack.
int _q_submit_va(mp_queue *q, call_req r, bool sync, va_list args)
{
    if (r.argc > HURO_MPQ_MAX_ARGS) return huro::fail_errno(E2BIG);
    uintptr_t words[HURO_MPQ_MAX_ARGS];
    for (uintptr_t i = 0; i < r.argc; ++i) words[i] = va_arg(args, uintptr_t);
    r.argv = words;
    return _q_submit(q, r, sync, false);
}

}  // namespace

extern "C" {

// Runs one batch. The whole list is taken under the lock, and each function then runs without it,
// so functions may queue onto this queue again; those records wait for the next turn. Returns the
// number of functions run.
int __check_and_call_funcs(struct mp_queue *q)
{
    // A lock-free peek: a count of zero means there is no record to take.
    if (q->count.load() == 0) return 0;
    k_lock_lock(&q->lock);
    q_func_obj *rec = q->head;
    // Records queued from here on start a new list, which the next turn runs.
    q->head = q->tail = nullptr;
    k_lock_unlock(&q->lock);

    int n = 0;
    while (rec != nullptr) {
        q_func_obj *next = rec->next;
        call_req r = {rec->done_qid, rec->ref, rec->f_name, rec->f, rec->argc, rec->argv};
        uintptr_t token;
        huro_refobj_t robj = _bind(rec->ref, &token);
        q_invoke_f(q, r, robj, &rec->queued_ts, rec->argv);
        _unbind(robj, token);
        // The done step runs only when a done queue is set and the object is not gone; a call made
        // without a handle (robj nullptr) still takes it.
        if (!huro_handle_is_none(rec->done_qid) && robj != HURO_REFOBJ_GONE) _done_step(q, rec, r);
        // The frame is reset after each function, so what one function left in it does not carry
        // into the next.
        mpq_reset_curr_frame(q);

        // The handshake pointer is read before the free; the handshake itself lives on the blocked
        // caller's stack.
        k_sync_t *sync = rec->sync_obj;
        huro_free(rec);
        // The count falls only after each function has run, so room is freed one record at a time,
        // and blocked producers learn of it by the signal below.
        q->count.fetch_sub(1);
        if (sync != nullptr) mpq_sync_post(sync, kSyncDone);
        // A producer holds the lock from counting itself until k_cond_wait, so a signal sent under
        // the lock cannot fall between its recheck and its wait.
        if (q->wait_q_count.load() > 0) {
            k_lock_lock(&q->lock);
            k_cond_signal(&q->wait_q);
            k_lock_unlock(&q->lock);
        }
        ++n;
        rec = next;
    }
    return n;
}

// Resets the frame of whatever runs now, which is the inline frame while an inline call runs.
void mpq_reset_curr_frame(struct mp_queue *q) { _reset_frame(q, q->q_stack_curr); }

void mpq_set_frame_reset_hook(mpq_frame_reset_hook_t reset)
{
    g_frame_reset_hook.store(reset, std::memory_order_release);
}

void mpq_set_refobj_hooks(mpq_refobj_bind_hook_t bind, mpq_refobj_unbind_hook_t unbind)
{
    // unbind is stored before bind. A thread that loads the new bind hook with acquire therefore
    // also finds the unbind hook that goes with it.
    g_refobj_unbind_hook.store(unbind, std::memory_order_release);
    g_refobj_bind_hook.store(bind, std::memory_order_release);
}

// ---- Public forms ----

int huro_mpq_queue(huro_mpq_t tq, huro_mpq_t dq, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f,
                   uintptr_t argc, ...)
{
    // The words are copied into the record, so the caller's arguments may change as soon as this
    // returns.
    va_list args;
    va_start(args, argc);
    int rc = _submit_va<verb::queue>(tq, dq, ref, f_name, f, argc, args);
    va_end(args);
    return rc;
}

int huro_mpq_queue_args(huro_mpq_t tq, huro_mpq_t dq, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f,
                        uintptr_t argc, va_list args)
{
    return _submit_va<verb::queue>(tq, dq, ref, f_name, f, argc, args);
}

int huro_mpq_queue_argv(huro_mpq_t tq, huro_mpq_t dq, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f,
                        uintptr_t argc, const uintptr_t *argv)
{
    return _submit<verb::queue>(tq, dq, ref, f_name, reinterpret_cast<void *>(f), argc, argv);
}

int huro_mpq_queue_data(huro_mpq_t tq, huro_mpq_t dq, huro_ref_t ref, const char *f_name, huro_mpq_func_data_t f,
                        size_t len, const void *data)
{
    return _submit<verb::queue>(tq, dq, ref, f_name, reinterpret_cast<void *>(f), _data_argc(len), data);
}

// Blocks until the function has run on qid's queue, or runs it inline there when that queue is the
// caller's own; it has no done queue.
int huro_mpq_call(huro_mpq_t qid, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f, uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    int rc = _submit_va<verb::call>(qid, HURO_HANDLE_NONE, ref, f_name, f, argc, args);
    va_end(args);
    return rc;
}

int huro_mpq_call_args(huro_mpq_t qid, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f, uintptr_t argc,
                       va_list args)
{
    return _submit_va<verb::call>(qid, HURO_HANDLE_NONE, ref, f_name, f, argc, args);
}

int huro_mpq_call_argv(huro_mpq_t qid, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f, uintptr_t argc,
                       uintptr_t *argv)
{
    return _submit<verb::call>(qid, HURO_HANDLE_NONE, ref, f_name, reinterpret_cast<void *>(f), argc, argv);
}

int huro_mpq_call_data(huro_mpq_t qid, huro_ref_t ref, const char *f_name, huro_mpq_func_data_t f, size_t len,
                       void *data)
{
    return _submit<verb::call>(qid, HURO_HANDLE_NONE, ref, f_name, reinterpret_cast<void *>(f), _data_argc(len),
                               data);
}

// Runs inline when qid resolves to the caller's own queue; otherwise the function is queued there
// without waiting.
int huro_mpq_run(huro_mpq_t qid, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f, uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    int rc = _submit_va<verb::run>(qid, HURO_HANDLE_NONE, ref, f_name, f, argc, args);
    va_end(args);
    return rc;
}

int huro_mpq_run_args(huro_mpq_t qid, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f, uintptr_t argc,
                      va_list args)
{
    return _submit_va<verb::run>(qid, HURO_HANDLE_NONE, ref, f_name, f, argc, args);
}

int huro_mpq_run_argv(huro_mpq_t qid, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f, uintptr_t argc,
                      uintptr_t *argv)
{
    return _submit<verb::run>(qid, HURO_HANDLE_NONE, ref, f_name, reinterpret_cast<void *>(f), argc, argv);
}

int huro_mpq_run_data(huro_mpq_t qid, huro_ref_t ref, const char *f_name, huro_mpq_func_data_t f, size_t len,
                      void *data)
{
    return _submit<verb::run>(qid, HURO_HANDLE_NONE, ref, f_name, reinterpret_cast<void *>(f), _data_argc(len),
                              data);
}

// ---- Internal forms on a queue object ----

int __mpq_queue(struct mp_queue *q, huro_mpq_t done_qid, huro_ref_t ref, const char *f_name,
                huro_mpq_func_argv_t f, uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    int rc = _q_submit_va(q, {done_qid, ref, f_name, reinterpret_cast<void *>(f), argc, nullptr}, false, args);
    va_end(args);
    return rc;
}

int __mpq_queue_args(struct mp_queue *q, huro_mpq_t done_qid, huro_ref_t ref, const char *f_name,
                     huro_mpq_func_argv_t f, uintptr_t argc, va_list args)
{
    return _q_submit_va(q, {done_qid, ref, f_name, reinterpret_cast<void *>(f), argc, nullptr}, false, args);
}

int __mpq_queue_argv(struct mp_queue *q, huro_mpq_t done_qid, huro_ref_t ref, const char *f_name,
                     huro_mpq_func_argv_t f, uintptr_t argc, const uintptr_t *argv)
{
    return _q_submit(q, {done_qid, ref, f_name, reinterpret_cast<void *>(f), argc, argv}, false, false);
}

int __mpq_queue_data(struct mp_queue *q, huro_mpq_t done_qid, huro_ref_t ref, const char *f_name,
                     huro_mpq_func_data_t f, size_t len, const void *data)
{
    return _q_submit(q, {done_qid, ref, f_name, reinterpret_cast<void *>(f), _data_argc(len), data}, false, false);
}

int __mpq_call(struct mp_queue *q, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f, uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    int rc = _q_submit_va(q, {HURO_HANDLE_NONE, ref, f_name, reinterpret_cast<void *>(f), argc, nullptr}, true,
                          args);
    va_end(args);
    return rc;
}

int __mpq_call_args(struct mp_queue *q, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f,
                    uintptr_t argc, va_list args)
{
    return _q_submit_va(q, {HURO_HANDLE_NONE, ref, f_name, reinterpret_cast<void *>(f), argc, nullptr}, true, args);
}

int __mpq_call_argv(struct mp_queue *q, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f,
                    uintptr_t argc, uintptr_t *argv)
{
    return _q_submit(q, {HURO_HANDLE_NONE, ref, f_name, reinterpret_cast<void *>(f), argc, argv}, true, false);
}

int __mpq_call_data(struct mp_queue *q, huro_ref_t ref, const char *f_name, huro_mpq_func_data_t f, size_t len,
                    void *data)
{
    return _q_submit(q, {HURO_HANDLE_NONE, ref, f_name, reinterpret_cast<void *>(f), _data_argc(len), data}, true,
                     false);
}

// Skips both the wait for room and the limit checks; used by queue code that must not have a
// function refused.
int __mpq_queue_no_fail_argv(struct mp_queue *q, huro_mpq_t done_qid, huro_ref_t ref, const char *f_name,
                             huro_mpq_func_argv_t f, uintptr_t argc, const uintptr_t *argv)
{
    return ____add_f(q, {done_qid, ref, f_name, reinterpret_cast<void *>(f), argc, argv}, false, true);
}

int __mpq_queue_no_fail_data(struct mp_queue *q, huro_mpq_t done_qid, huro_ref_t ref, const char *f_name,
                             huro_mpq_func_data_t f, size_t len, const void *data)
{
    return ____add_f(q, {done_qid, ref, f_name, reinterpret_cast<void *>(f), MPQ_ARGC_DATA | len, data}, false,
                     true);
}

int mpq_queue_no_fail_argv(huro_mpq_t tq, huro_mpq_t dq, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f,
                           uintptr_t argc, const uintptr_t *argv)
{
    mp_queue *q = __mpq_get(tq);
    // A missing queue gives ESRCH here, where the public forms give EINVAL.
    if (q == nullptr) return huro::fail_errno(ESRCH);
    int rc = __mpq_queue_no_fail_argv(q, dq, ref, f_name, f, argc, argv);
    __mpq_put(q);
    return rc;
}

// ---- What a running function may ask ----

int huro_mpq_run_func_arg(uintptr_t n, uintptr_t *arg)
{
    mp_queue *q = __mpq_this();
    if (q == nullptr) return huro::fail_errno(EINVAL);
    // EPERM when no function runs now, EINVAL when the running function took a data block, and
    // ENOENT past the last word: with argc 2, n 0 and 1 succeed and n 2 fails. arg may be null to
    // test only for presence.
    if (q->run_func_argv == nullptr) return huro::fail_errno(EPERM);
    if (_is_data(q->run_func_argc)) return huro::fail_errno(EINVAL);
    if (n >= q->run_func_argc) return huro::fail_errno(ENOENT);
    if (arg != nullptr) *arg = q->run_func_argv[n];
    return 0;
}

int huro_mpq_run_func_data(size_t *len_p, void **data_p)
{
    mp_queue *q = __mpq_this();
    if (q == nullptr) return huro::fail_errno(EINVAL);
    if (q->run_func_argv == nullptr) return huro::fail_errno(EPERM);
    if (!_is_data(q->run_func_argc)) return huro::fail_errno(EINVAL);
    if (len_p != nullptr) *len_p = (size_t)(q->run_func_argc & ~MPQ_ARGC_DATA);
    // nullptr when the data form was given no buffer, since q_invoke_f stored g_no_words in its
    // place.
    if (data_p != nullptr) *data_p = q->run_func_argv == g_no_words ? nullptr : q->run_func_argv;
    return 0;
}

huro_mpq_t huro_mpq_run_func_done_qid(void)
{
    mp_queue *q = __mpq_this();
    if (q == nullptr) {
        errno = EINVAL;
        return HURO_HANDLE_NONE;
    }
    return q->run_func_done_qid;
}

int refobj_on_this_q(huro_refobj_t robj)
{
    mp_queue *q = __mpq_this();
    // Walks the nodes of the running function and of its enclosing inline calls; nullptr and
    // HURO_REFOBJ_GONE never match.
    if (q == nullptr || robj == nullptr || robj == HURO_REFOBJ_GONE) return 0;
    for (refobj_stack_node *n = q->run_func_refobj; n != nullptr; n = n->prev)
        if (n->robj == robj) return 1;
    return 0;
}

int huro_mpq_running_refobj(huro_refobj_t robj) { return refobj_on_this_q(robj); }

}  // extern "C"

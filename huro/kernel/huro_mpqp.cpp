/*
 * Spreads queued functions over pools of worker queues. Each pool's table holds up to pool_size
 * queues. The queue and call entry points go through __mpqp_best_q_get, which picks the
 * least-loaded entry, starts one more queue when even that one has work pending, and reserves the
 * queue until _result releases it. Queue threads run __mpqp_q_init and __mpqp_q_fini, which pin
 * the pool through refs so its memory outlasts huro_mpqp_destroy until the last started queue
 * ends. With a positive q_max_idles, a per-queue timer shrinks idle pools. k_mpqp_init makes four
 * built-in pools; GENP also serves leases and the reservations used by serial queues.
 */
#include "huro_mpqp.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>

#include "huro_fail.h"
#include "huro_lock.h"
#include "huro_log.h"
#include "huro_mm.h"
#include "huro_mpq_internal.h"
#include "huro_mpq_timer.h"
#include "huro_refobj.h"
#include "huro_sys.h"

// One table slot. Slots 0..q_count-1 are filled and the rest stay zeroed, so a slot is reused only
// after a shrink resets it.
struct pool_entry {
    struct mp_queue *q;  // holds a lookup reference while in the pool; NULL when free
    // Leases come from huro_mpq_alloc. huro_mpqp_shrink refuses a last entry whose usage is 2 or
    // more.
    uint32_t usage;      // 1 for the pool, plus 1 per lease; 0 when free
};

// One pool. The table is allocated once at pool_size entries and never resized, and q_count only
// changes under the lock.
struct mpq_pool {
    int pool_size;
    k_lock_t lock;  // guards the entries and q_count
    struct pool_entry *pool_entries;
    int q_count;
    // q_pri and q_max are passed unchanged to every queue the pool starts.
    int q_pri;
    int q_max;
    int q_max_idles;  // negative: never shrink
    // Copied with snprintf, so a longer name is cut to 15 characters; it prefixes each queue's
    // name.
    char qp_name[16];
    // q_init runs last in each queue's start hook and q_fini first in its end hook, both on the
    // queue's own thread and both with q_arg.
    huro_mpq_init_t q_init;
    huro_mpq_fini_t q_fini;
    void *q_arg;
    // Built-in pools ignore huro_mpqp_destroy.
    bool builtin;
    // The pool's own reference plus one per queue thread that has started: a queue told to end
    // without waiting still runs its fini with the pool after huro_mpqp_destroy has returned.
    std::atomic<int> refs;
};

namespace {

// Period of the idle check on each queue of a pool with positive q_max_idles. With q_max_idles 3,
// about 3 s of idleness shrinks the pool by one queue and about 6 s empties it.
constexpr int kIdleCheckMs = 1000;
// Room for a 15-character pool name, a '.', an int of up to 11 characters and the terminator: 15 +
// 1 + 11 + 1 = 28.
constexpr size_t kQueueNameSize = 28;

// Built-in pools, set by k_mpqp_init; they stay NULL before that, which mpqp_shrink_pools checks
// for.
huro_mpqp_t g_cpup, g_gpup, g_genp, g_ltwp;

// Set on a pool queue's thread between its start hook and its end hook.
thread_local huro_mpqp_t t_pool;

// Per-queue idle-check state, passed to the timer as argv[0] and freed by the timer's destructor.
struct idle_state {
    int idle_count;
    uint64_t last_funcs;
};

// Drops one pool reference. Whichever of huro_mpqp_destroy or a queue's end hook drops the last
// one frees the lock, the table and the pool.
void _pool_put(huro_mpqp_t pool)
{
    if (pool->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    k_lock_destroy(&pool->lock);
    huro_free(pool->pool_entries);
    pool->~mpq_pool();
    huro_free(pool);
}

/* ---- queue start and end, on the queue's thread ---- */

void __mpqp_q_check_timer_dtor(uintptr_t, uintptr_t *argv)
{
    // Timer destructor: frees the idle_state handed to huro_mpq_set_timer as argv[0].
    huro_free(reinterpret_cast<idle_state *>(argv[0]));
}

void __mpqp_shrink_all(huro_mpqp_t pool, int wait);

#ifdef VELMO_TESTING
std::atomic<mpqp_idle_check_hook_t> g_idle_check_hook{nullptr};
#endif

void __mpqp_q_check_shrink(huro_timer_t, const huro_ts_t *, uintptr_t, uintptr_t *argv)
{
    // Runs on the checked queue's own thread, so __mpq_this is that queue.
    auto *state = reinterpret_cast<idle_state *>(argv[0]);
    auto pool = reinterpret_cast<huro_mpqp_t>(argv[1]);
    struct mp_queue *q = __mpq_this();
    // A check counts as idle only if no function ran since the previous check and none is pending;
    // any work resets the streak to 0.
    bool idle = q->exec_funcs_count == state->last_funcs && q->count.load() == 0;
    state->idle_count = idle ? state->idle_count + 1 : 0;
    state->last_funcs = q->exec_funcs_count;
#ifdef VELMO_TESTING
    if (mpqp_idle_check_hook_t hook = g_idle_check_hook.load(std::memory_order_acquire))
        hook(q->qid, state->idle_count);
#endif
    // Example with q_max_idles 3: checks 3, 4 and 5 each try to remove the pool's last queue,
    // which is refused while only one queue remains or the last one is leased. From check 6 on,
    // every queue is ended without waiting, including this one, which ends after the callback
    // returns.
    if (state->idle_count >= 2 * pool->q_max_idles) {
        __mpqp_shrink_all(pool, 0);
    } else if (state->idle_count >= pool->q_max_idles) {
        huro_mpqp_shrink(pool);
    }
}

// Start hook on the new queue's thread. It returns -1 if the idle timer cannot be set; otherwise
// it returns the user init's result, or 0 without one.
int __mpqp_q_init(void *arg)
{
    auto pool = static_cast<huro_mpqp_t>(arg);
    // Taken before anything can fail; the matching _pool_put is in __mpqp_q_fini.
    pool->refs.fetch_add(1, std::memory_order_relaxed);
    t_pool = pool;
    // A negative q_max_idles means no timer; zero is rejected by huro_mpqp_create.
    if (pool->q_max_idles > 0) {
        auto *state = static_cast<idle_state *>(huro_calloc(1, sizeof(idle_state)));
        huro_timer_t t = huro_mpq_set_timer(kIdleCheckMs, __mpqp_q_check_shrink, __mpqp_q_check_timer_dtor, 2,
                                            (uintptr_t)state, (uintptr_t)pool);
        if (huro_handle_is_none(t)) {
            huro_free(state);
            return -1;
        }
    }
    return pool->q_init ? pool->q_init(pool->q_arg) : 0;
}

void __mpqp_q_fini(void *arg)
{
    auto pool = static_cast<huro_mpqp_t>(arg);
    // q_fini runs before the reference is dropped, while the pool is still guaranteed to exist.
    if (pool->q_fini) pool->q_fini(pool->q_arg);
    // A queue whose start failed before its start hook never took a reference.
    if (t_pool == pool) {
        t_pool = nullptr;
        _pool_put(pool);
    }
}

/* ---- entries, under the pool's lock ---- */

// Starts a queue into entry q_count: its index, or minus the creation's errno.
int __pool_create_add_mpq_locked(huro_mpqp_t pool)
{
    char name[kQueueNameSize];
    // Callers hold the lock and call this only while q_count is below pool_size. Names join the
    // pool name and the entry index: pool "LTWP" at q_count 3 gives "LTWP.3", and an index can
    // come back after a shrink.
    snprintf(name, sizeof(name), "%s.%d", pool->qp_name, pool->q_count);
    huro_mpq_t qid = huro_mpq_create_flags(0, pool->q_pri, pool->q_max, name, __mpqp_q_init, __mpqp_q_fini, pool);
    if (huro_handle_is_none(qid)) return -errno;
    // This lookup reference stays in the entry until _end_queue drops it.
    struct mp_queue *q = __mpq_get(qid);
    // Only the pool knows the handle yet, so nothing can have ended the queue.
    HURO_BUG_ON(q == nullptr);
    huro_mpq_change_flags(qid, 0, HURO_MPQ_F_PROTECTED);
    struct pool_entry *e = &pool->pool_entries[pool->q_count];
    HURO_BUG_ON(e->q != nullptr);
    e->q = q;
    // Usage 1 is the pool's own share; no lease is held yet.
    e->usage = 1;
    // Incremented only after the slot is filled, so readers under the lock never see a half-made
    // entry.
    return pool->q_count++;
}

// The entry with the fewest functions pending, the earlier one on a tie.
int _least_loaded_locked(huro_mpqp_t pool)
{
    // Needs q_count >= 1. Counts are read without stopping the queues, so they are a snapshot.
    // Example: pending counts {2, 0, 0} pick entry 1.
    int best = 0;
    int best_count = pool->pool_entries[0].q->count.load();
    for (int i = 1; i < pool->q_count; i++) {
        int c = pool->pool_entries[i].q->count.load();
        if (c < best_count) {
            best = i;
            best_count = c;
        }
    }
    return best;
}

// Chooses a queue and reserves it: its count + 1 (so concurrent choices see it busier) and a lookup
// reference. NULL with errno when the pool has no queue and cannot start one.
struct mp_queue *__mpqp_best_q_get(huro_mpqp_t pool)
{
    huro::lock_guard guard(&pool->lock);
    int i;
    if (pool->q_count == 0) {
        i = __pool_create_add_mpq_locked(pool);
        if (i < 0) {
            errno = -i;
            return nullptr;
        }
    } else {
        i = _least_loaded_locked(pool);
        // Grows only when the best queue is busy and the table has room. Example: pool_size 4 and
        // counts {1, 3} give best entry 0, which has work, so entry 2 is started and chosen. If
        // starting fails, entry 0 is used anyway.
        if (pool->pool_entries[i].q->count.load() > 0 && pool->q_count < pool->pool_size) {
            int n = __pool_create_add_mpq_locked(pool);
            if (n >= 0) i = n;
        }
    }
    struct pool_entry *e = &pool->pool_entries[i];
    HURO_BUG_ON(e->usage == 0);
    // Lookup reference for the caller, dropped by __mpq_put in __mpqp_best_q_put or
    // genp_best_q_get.
    e->q->usage.fetch_add(1, std::memory_order_relaxed);
    // Raising count makes this queue look busier to other choices made before the function is
    // actually queued.
    e->q->count.fetch_add(1);
    return e->q;
}

void __mpqp_best_q_put(struct mp_queue *q)
{
    // Undoes both halves of the reservation taken in __mpqp_best_q_get.
    q->count.fetch_sub(1);
    __mpq_put(q);
}

// Ends a queue that left the pool: told to end, and the pool's reference dropped.
void _end_queue(struct mp_queue *q)
{
    // Callers hold the lock or have already cleared the entry, so no new choice can pick this
    // queue.
    __mpq_destroy(q);
    __mpq_put(q);
}

void __mpqp_shrink_all(huro_mpqp_t pool, int wait)
{
    // Clears the whole table in one lock hold. With wait set, it then waits for each ended queue
    // except the caller's own.
    struct q_wait_entry *waits = nullptr;
    int n = 0;
    {
        huro::lock_guard guard(&pool->lock);
        if (wait && pool->q_count > 0)
            waits = static_cast<struct q_wait_entry *>(huro_calloc((size_t)pool->q_count, sizeof(*waits)));
        struct mp_queue *me = __mpq_this();
        for (int i = 0; i < pool->q_count; i++) {
            struct pool_entry *e = &pool->pool_entries[i];
            // The caller's own queue cannot be waited for: it ends when the caller returns to its loop.
            if (waits && e->q != me) __mpq_add_wait(e->q, &waits[n++]);
            _end_queue(e->q);
            *e = {};
        }
        pool->q_count = 0;
    }
    // Waiting happens after the lock is released, so other threads can use the pool, and start new
    // queues, in the meantime.
    for (int i = 0; i < n; i++) __mpq_destroy_wait(&waits[i]);
    huro_free(waits);
}

huro_mpqp_t _pool_new(int pool_size, int pri, int max, int max_idles, const char *name, huro_mpq_init_t init,
                      huro_mpq_fini_t fini, void *arg, bool builtin)
{
    // calloc followed by placement new, so refs is a constructed atomic. The initial count of 1 is
    // the pool's own reference.
    auto pool = new (huro_calloc(1, sizeof(struct mpq_pool))) mpq_pool{};
    pool->pool_size = pool_size;
    k_lock_init(&pool->lock);
    // Sized once for pool_size entries; calloc leaves every slot free, with q NULL and usage 0.
    pool->pool_entries = static_cast<struct pool_entry *>(huro_calloc((size_t)pool_size, sizeof(struct pool_entry)));
    pool->q_pri = pri;
    pool->q_max = max;
    pool->q_max_idles = max_idles;
    if (name) snprintf(pool->qp_name, sizeof(pool->qp_name), "%s", name);
    pool->q_init = init;
    pool->q_fini = fini;
    pool->q_arg = arg;
    pool->builtin = builtin;
    pool->refs.store(1);
    return pool;
}

/* ---- work ---- */

int _words_from(uintptr_t argc, va_list args, uintptr_t *words)
{
    // Checked before any va_arg, because the caller's buffer holds only HURO_MPQ_MAX_ARGS words.
    if (argc > HURO_MPQ_MAX_ARGS) return huro::fail_errno(E2BIG);
    for (uintptr_t i = 0; i < argc; i++) words[i] = va_arg(args, uintptr_t);
    return 0;
}

// The chosen queue's handle when queueing succeeded, else -1 with errno.
huro_mpq_t _result(struct mp_queue *q, int rc)
{
    huro_mpq_t qid = q->qid;
    // errno is captured before the reservation is released, so the error reported is the one from
    // queueing.
    int err = errno;
    __mpqp_best_q_put(q);
    if (rc < 0) return huro::fail_errno(err);
    return qid;
}

void ____each_pool_promise_f(const huro_ts_t *queued_ts_p, huro_refobj_t robj, uintptr_t argc, uintptr_t *argv)
{
    // Barrier run once on every pool queue, with words laid out as [counter, dq, name, f, user
    // words...]. Each run decrements the counter, and only the run that brings it to zero goes on.
    // So f runs once, after every queue of the pool has reached this point.
    auto *counter = reinterpret_cast<std::atomic<int> *>(argv[0]);
    if (counter->fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    counter->~atomic();
    huro_free(counter);

    auto dq = (huro_mpq_t)argv[1];
    auto *name = reinterpret_cast<char *>(argv[2]);
    auto f = reinterpret_cast<huro_mpq_func_argv_t>(argv[3]);
    uintptr_t n = argc - 4;
    uintptr_t *words = argv + 4;

    // f runs as if it had been queued itself, with dq as its done queue.
    struct mp_queue *q = __mpq_this();
    // The queue's current-function fields are saved and restored, so the barrier's own invocation
    // finds them intact after f.
    huro_mpq_t saved_dq = q->run_func_done_qid;
    uintptr_t saved_argc = q->run_func_argc;
    uintptr_t *saved_argv = q->run_func_argv;
    q->run_func_done_qid = dq;
    q->run_func_argc = n;
    q->run_func_argv = words;
    f(queued_ts_p, robj, n, words);
    q->run_func_done_qid = saved_dq;
    q->run_func_argc = saved_argc;
    q->run_func_argv = saved_argv;

    // After f, unless the object is gone or no done queue was given, f is queued on dq with the
    // same words. If even that fails, f is called here again with HURO_REFOBJ_GONE.
    if (robj != HURO_REFOBJ_GONE && !huro_handle_is_none(dq)) {
        huro_ref_t ref = robj ? huro_refobj_id(robj) : HURO_HANDLE_NONE;
        if (mpq_queue_no_fail_argv(dq, HURO_HANDLE_NONE, ref, name, f, n, words) < 0) {
            q->run_func_argc = n;
            q->run_func_argv = words;
            f(queued_ts_p, HURO_REFOBJ_GONE, n, words);
            q->run_func_argc = saved_argc;
            q->run_func_argv = saved_argv;
        }
    }
    // All barrier entries share one name copy, freed by the last run, the only run that reaches
    // this line.
    huro_free(name);
}

int __mpqp_pool_tail_queue_argv(huro_mpqp_t pool, huro_mpq_t dq, huro_ref_t ref, const char *f_name,
                                huro_mpq_func_argv_t f, uintptr_t argc, const uintptr_t *argv)
{
    if (!pool || !f) return huro::fail_errno(EINVAL);
    // Heap-allocated because it must outlive this call until the last queue runs the barrier.
    auto *counter = new (huro_malloc(sizeof(std::atomic<int>))) std::atomic<int>(0);
    auto *words = static_cast<uintptr_t *>(huro_malloc((argc + 4) * sizeof(uintptr_t)));
    if (argc) memcpy(words + 4, argv, argc * sizeof(uintptr_t));
    {
        huro::lock_guard guard(&pool->lock);
        // An empty pool first gets one queue, so the barrier has at least one participant.
        if (pool->q_count == 0) {
            int i = __pool_create_add_mpq_locked(pool);
            if (i < 0) {
                huro_free(words);
                counter->~atomic();
                huro_free(counter);
                return huro::fail_errno(-i);
            }
        }
        // Set to the queue count in the same lock hold that queues one barrier per entry, so the
        // two always match. Example: 3 queues give a counter of 3, and the third run to arrive
        // finishes the work.
        counter->store(pool->q_count);
        words[0] = (uintptr_t)counter;
        words[1] = (uintptr_t)dq;
        words[2] = (uintptr_t)huro_strdup(f_name);
        words[3] = (uintptr_t)f;
        for (int i = 0; i < pool->q_count; i++)
            __mpq_queue_no_fail_argv(pool->pool_entries[i].q, HURO_HANDLE_NONE, ref, nullptr, ____each_pool_promise_f,
                                     argc + 4, words);
    }
    huro_free(words);
    return 0;
}

}  // namespace

extern "C" {

huro_mpqp_t huro_mpqp_create(int pool_size, int pri, int max, int max_idles, const char *name, huro_mpq_init_t init,
                             huro_mpq_fini_t fini, void *arg)
{
    // A negative max_idles is accepted and disables shrinking; zero is rejected.
    if (pool_size < 1 || pool_size > HURO_MPQP_MAX_SIZE || max < HURO_MPQ_MIN_QMAX || max > HURO_MPQ_MAX_QMAX ||
        max_idles == 0 || max_idles > HURO_MPQP_MAX_IDLES) {
        errno = EINVAL;
        return nullptr;
    }
    return _pool_new(pool_size, pri, max, max_idles, name, init, fini, arg, false);
}

huro_mpq_t huro_mpqp_queue_argv(huro_mpqp_t pool, huro_mpq_t dq, huro_ref_t ref, const char *f_name,
                                huro_mpq_func_argv_t f, uintptr_t argc, const uintptr_t *argv)
{
    if (!pool) return huro::fail_errno(EINVAL);
    // Checked before reserving, so a too-long argument list never starts a queue.
    if (argc > HURO_MPQ_MAX_ARGS) return huro::fail_errno(E2BIG);
    struct mp_queue *q = __mpqp_best_q_get(pool);
    if (!q) return -1;
    return _result(q, __mpq_queue_argv(q, dq, ref, f_name, f, argc, argv));
}

huro_mpq_t huro_mpqp_queue_args(huro_mpqp_t pool, huro_mpq_t dq, huro_ref_t ref, const char *f_name,
                                huro_mpq_func_argv_t f, uintptr_t argc, va_list args)
{
    uintptr_t words[HURO_MPQ_MAX_ARGS];
    if (_words_from(argc, args, words) < 0) return -1;
    return huro_mpqp_queue_argv(pool, dq, ref, f_name, f, argc, words);
}

huro_mpq_t huro_mpqp_queue(huro_mpqp_t pool, huro_mpq_t dq, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f,
                           uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    huro_mpq_t ret = huro_mpqp_queue_args(pool, dq, ref, f_name, f, argc, args);
    va_end(args);
    return ret;
}

huro_mpq_t huro_mpqp_queue_data(huro_mpqp_t pool, huro_mpq_t dq, huro_ref_t ref, const char *f_name,
                                huro_mpq_func_data_t f, size_t len, const void *data)
{
    if (!pool) return huro::fail_errno(EINVAL);
    struct mp_queue *q = __mpqp_best_q_get(pool);
    if (!q) return -1;
    return _result(q, __mpq_queue_data(q, dq, ref, f_name, f, len, data));
}

huro_mpq_t huro_mpqp_call_argv(huro_mpqp_t pool, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f,
                               uintptr_t argc, uintptr_t *argv)
{
    if (!pool) return huro::fail_errno(EINVAL);
    if (argc > HURO_MPQ_MAX_ARGS) return huro::fail_errno(E2BIG);
    struct mp_queue *q = __mpqp_best_q_get(pool);
    if (!q) return -1;
    return _result(q, __mpq_call_argv(q, ref, f_name, f, argc, argv));
}

huro_mpq_t huro_mpqp_call_args(huro_mpqp_t pool, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f,
                               uintptr_t argc, va_list args)
{
    uintptr_t words[HURO_MPQ_MAX_ARGS];
    if (_words_from(argc, args, words) < 0) return -1;
    return huro_mpqp_call_argv(pool, ref, f_name, f, argc, words);
}

huro_mpq_t huro_mpqp_call(huro_mpqp_t pool, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f, uintptr_t argc,
                          ...)
{
    va_list args;
    va_start(args, argc);
    huro_mpq_t ret = huro_mpqp_call_args(pool, ref, f_name, f, argc, args);
    va_end(args);
    return ret;
}

huro_mpq_t huro_mpqp_call_data(huro_mpqp_t pool, huro_ref_t ref, const char *f_name, huro_mpq_func_data_t f, size_t len,
                               void *data)
{
    if (!pool) return huro::fail_errno(EINVAL);
    struct mp_queue *q = __mpqp_best_q_get(pool);
    if (!q) return -1;
    return _result(q, __mpq_call_data(q, ref, f_name, f, len, data));
}

int huro_mpqp_pool_tail_queue_argv(huro_mpqp_t pool, huro_mpq_t dq, huro_ref_t ref, const char *f_name,
                                   huro_mpq_func_argv_t f, uintptr_t argc, const uintptr_t *argv)
{
    return __mpqp_pool_tail_queue_argv(pool, dq, ref, f_name, f, argc, argv);
}

int huro_mpqp_pool_tail_queue_args(huro_mpqp_t pool, huro_mpq_t dq, huro_ref_t ref, const char *f_name,
                                   huro_mpq_func_argv_t f, uintptr_t argc, va_list args)
{
    // Up to HURO_MPQ_MAX_ARGS words use the stack. A larger argc, reachable only by calling this
    // function directly, uses a heap buffer.
    uintptr_t stack_words[HURO_MPQ_MAX_ARGS] = {};
    uintptr_t *words =
        argc <= HURO_MPQ_MAX_ARGS ? stack_words : static_cast<uintptr_t *>(huro_malloc(argc * sizeof(uintptr_t)));
    for (uintptr_t i = 0; i < argc; i++) words[i] = va_arg(args, uintptr_t);
    int ret = __mpqp_pool_tail_queue_argv(pool, dq, ref, f_name, f, argc, words);
    if (words != stack_words) {
        // errno is saved around the free, so the caller still sees the tail-queue failure.
        int err = errno;
        huro_free(words);
        errno = err;
    }
    return ret;
}

int huro_mpqp_pool_tail_queue(huro_mpqp_t pool, huro_mpq_t dq, huro_ref_t ref, const char *f_name,
                              huro_mpq_func_argv_t f, uintptr_t argc, ...)
{
    if (argc > HURO_MPQ_MAX_ARGS) return huro::fail_errno(E2BIG);
    va_list args;
    va_start(args, argc);
    int ret = huro_mpqp_pool_tail_queue_args(pool, dq, ref, f_name, f, argc, args);
    va_end(args);
    return ret;
}

int huro_mpqp_shrink(huro_mpqp_t pool)
{
    if (!pool) return huro::fail_errno(EINVAL);
    struct mp_queue *q;
    {
        huro::lock_guard guard(&pool->lock);
        // Never removes the only queue. Only the last entry is a candidate, and it is kept while
        // any lease holds it (usage >= 2).
        if (pool->q_count < 2) return huro::fail_errno(EPERM);
        struct pool_entry *e = &pool->pool_entries[pool->q_count - 1];
        HURO_BUG_ON(e->usage == 0);
        if (e->usage >= 2) return huro::fail_errno(EPERM);
        q = e->q;
        *e = {};
        pool->q_count--;
    }
    // Ended outside the lock; the entry is already cleared, so choosers no longer see it.
    _end_queue(q);
    return 0;
}

int huro_mpqp_shrink_all(huro_mpqp_t pool, int wait)
{
    if (!pool) return huro::fail_errno(EINVAL);
    __mpqp_shrink_all(pool, wait);
    return 0;
}

int huro_mpqp_destroy(huro_mpqp_t pool, int wait)
{
    if (!pool) return huro::fail_errno(EINVAL);
    // Built-in pools survive destroy calls and report success.
    if (pool->builtin) return 0;
    __mpqp_shrink_all(pool, wait);
    // Drops the pool's own reference; the memory goes once every started queue has also ended.
    _pool_put(pool);
    return 0;
}

huro_mpqp_t huro_cpup(void)
{
    return g_cpup;
}
huro_mpqp_t huro_gpup(void)
{
    return g_gpup;
}
huro_mpqp_t huro_genp(void)
{
    return g_genp;
}
huro_mpqp_t huro_ltwp(void)
{
    return g_ltwp;
}

huro_mpq_t huro_mpq_alloc(void)
{
    // Leases a GENP queue: the least-leased entry, or a new queue when every entry is already
    // leased and the table has room. Example: GENP size 4 with usages {2, 2} starts entry 2 with
    // usage 1, which the lease then raises to 2.
    huro_mpqp_t pool = g_genp;
    huro::lock_guard guard(&pool->lock);
    if (pool->q_count == 0) {
        int i = __pool_create_add_mpq_locked(pool);
        if (i < 0) return huro::fail_errno(-i);
    }
    int best = 0;
    for (int i = 1; i < pool->q_count; i++)
        if (pool->pool_entries[i].usage < pool->pool_entries[best].usage) best = i;
    if (pool->pool_entries[best].usage > 1 && pool->q_count < pool->pool_size) {
        int i = __pool_create_add_mpq_locked(pool);
        if (i >= 0) best = i;
    }
    struct pool_entry *e = &pool->pool_entries[best];
    HURO_BUG_ON(e->usage == 0);
    e->usage++;
    // Only the handle is returned; the lease takes no lookup reference.
    return e->q->qid;
}

int huro_mpq_free(huro_mpq_t qid)
{
    // Gives back one lease taken by huro_mpq_alloc: EPERM if the queue holds no lease, EINVAL if
    // it isn't in GENP.
    huro_mpqp_t pool = g_genp;
    huro::lock_guard guard(&pool->lock);
    for (int i = 0; i < pool->q_count; i++) {
        struct pool_entry *e = &pool->pool_entries[i];
        if (e->q->qid != qid) continue;
        if (e->usage <= 1) return huro::fail_errno(EPERM);
        e->usage--;
        return 0;
    }
    return huro::fail_errno(EINVAL);
}

huro_mpq_t genp_best_q_get(void)
{
    struct mp_queue *q = __mpqp_best_q_get(g_genp);
    if (!q) return HURO_HANDLE_NONE;
    // The reservation stays in the queue's count; the lookup reference may not outlive this call, or a
    // queue shrunk away meanwhile could never finish its teardown.
    huro_mpq_t qid = q->qid;
    __mpq_put(q);
    return qid;
}

int mpqp_best_q_put(huro_mpq_t qid)
{
    // The queue is looked up by handle because genp_best_q_get kept no lookup reference; -1 if it
    // is gone.
    struct mp_queue *q = __mpq_get(qid);
    if (!q) return -1;
    q->count.fetch_sub(1);
    __mpq_put(q);
    return 0;
}

int genp_queue_no_fail_argv(huro_mpq_t dq, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f, uintptr_t argc,
                            const uintptr_t *argv)
{
    // Like huro_mpqp_queue_argv on GENP, but returns the no-fail queueing result instead of the
    // queue handle.
    if (argc > HURO_MPQ_MAX_ARGS) return huro::fail_errno(E2BIG);
    struct mp_queue *q = __mpqp_best_q_get(g_genp);
    if (!q) return -1;
    int rc = __mpq_queue_no_fail_argv(q, dq, ref, f_name, f, argc, argv);
    __mpqp_best_q_put(q);
    return rc;
}

void mpqp_shrink_pools(void)
{
    // Ends every queue of each built-in pool without waiting; pools not yet made are skipped.
    for (huro_mpqp_t pool : {g_cpup, g_gpup, g_genp, g_ltwp})
        if (pool) __mpqp_shrink_all(pool, 0);
}

void k_mpqp_init(void)
{
    // Example: 8 processors, with HURO_MPQP_MAX_SIZE at least 16, give CPUP and GPUP 8 queues each
    // and GENP 16. An out-of-range count gives pools of 1 and a GENP of 2.
    int n = huro_processors_count();
    bool in_range = n > 0 && n <= HURO_MPQP_MAX_SIZE;
    if (!in_range) n = 1;
    int genp_size = in_range && 2 * n <= HURO_MPQP_MAX_SIZE ? 2 * n : 2;
    g_cpup = _pool_new(n, 3, 10000, -1, "CPUP", nullptr, nullptr, nullptr, true);
    g_gpup = _pool_new(n, 3, 10000, -1, "GPUP", nullptr, nullptr, nullptr, true);
    g_genp = _pool_new(genp_size, 3, 10000, -1, "GENP", nullptr, nullptr, nullptr, true);
    // LTWP is the only built-in pool with a positive idle limit, so only its queues shrink on
    // their own, after 3 idle checks.
    g_ltwp = _pool_new(64, 0, 10000, 3, "LTWP", nullptr, nullptr, nullptr, true);
}

#ifdef VELMO_TESTING
int mpqp_test_queue_count(huro_mpqp_t pool)
{
    huro::lock_guard guard(&pool->lock);
    return pool->q_count;
}

huro_mpq_t mpqp_test_queue(huro_mpqp_t pool, int i)
{
    huro::lock_guard guard(&pool->lock);
    if (i < 0 || i >= pool->q_count) return HURO_HANDLE_NONE;
    return pool->pool_entries[i].q->qid;
}

void mpqp_test_set_idle_check_hook(mpqp_idle_check_hook_t hook)
{
    g_idle_check_hook.store(hook, std::memory_order_release);
}
#endif

}  // extern "C"

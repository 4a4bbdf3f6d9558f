// Per-queue timers: the handle table, creation and the _on_q forms, the active order (a red-black tree
// by expiry plus a prev/next chain that gives the first timer and the neighbours at once), the timer
// pass of the loop turn, reschedule, cancel, kill and the queries.
#include "huro_mpq_timer.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include <atomic>
#include <new>

#include "huro_fail.h"
#include "huro_handle_table.h"
#include "huro_list.h"
#include "huro_log.h"
#include "huro_mm.h"
#include "huro_mpq_internal.h"
#include "huro_time.h"

// The timer record; its argument words follow it in the same allocation.
struct timer_node {
    struct list_head node;  // in the owning queue's list of all its timers, creation order
    huro_rb_node rb;        // in the owning queue's tree of active timers
    // Previous timer in the expiry chain; nullptr when this timer is first, and HURO_LIST_POISON2
    // while inactive, so nullptr always means "first" and never "inactive".
    timer_node *timer_prev;
    timer_node *timer_next;  // HURO_LIST_POISON1 while inactive
    // Handle of this record; the table type is built on this field and the code reads it only
    // after publish.
    huro_timer_t obj_id;
    // Reference count: creation sets 1, and that reference is dropped by a kill. Every timer_get
    // in this file is paired with a timer_put, and the record is freed when the count goes from 1
    // to 0.
    std::atomic<int> usage;
    // Id of the owning queue; _on_owner uses it to run every change to the active order on that
    // queue.
    huro_mpq_t q;
    // Written on the owner's thread, read by queries on any thread.
    std::atomic<uintptr_t> interval;
    // Mirrors membership in the active order. Only __insert_timer and __remove_timer write it, so
    // queries on other threads can read it without the queue.
    std::atomic<bool> active;
    // Key of the active tree. It stays kNeverScheduled until the first insert.
    huro_ts_t expire_time;
    bool killed;  // owner's thread only
    huro_timer_func_t func;
    huro_obj_dtor_t dtor;
    // Number of argument words at argv; huro_mpq_timer_arg checks indexes against it.
    uintptr_t argc;
    // Points just past the record, into the same allocation (set in __create_timer_on_q).
    uintptr_t *argv;
};

namespace {

// Capacity passed to the handle table; reserve fails with EOVERFLOW once it is used up.
constexpr uint32_t kTimerTableLimit = 20480;
// All ones: marks a created timer that has not yet been put in the active order.
constexpr huro_ts_t kNeverScheduled = ~(huro_ts_t)0;
// Sentinel kept in timer_next while inactive. It differs from nullptr, which marks the end of the
// chain, so __remove_timer can tell "not active" from "last".
timer_node *const kInactiveNext = reinterpret_cast<timer_node *>(HURO_LIST_POISON1);
timer_node *const kInactivePrev = reinterpret_cast<timer_node *>(HURO_LIST_POISON2);

// Words the _on_q forms put in front of the caller's in their synchronous call.
constexpr uintptr_t kCreateWords = 4;  // result slot, interval, func, dtor
constexpr uintptr_t kSetWords = 5;     // result slot, interval, expire time pointer, func, dtor

using timer_table = huro::handle_table<timer_node, &timer_node::obj_id, &timer_node::usage, kTimerTableLimit>;
// Process-wide table shared by all queues, filled in by k_timer_init.
constinit timer_table g_timer_table;

// ---- Record and table ----

void __free_timer(timer_node *t)
{
    // The destructor runs first, while the argument words are still in the record it frees below.
    if (t->dtor != nullptr) t->dtor(t->argc, t->argv);
    g_timer_table.release(huro_handle_index(t->obj_id));
    // The record was built with placement new in the huro_malloc block, so it is destroyed by hand
    // and then the block is freed.
    t->~timer_node();
    huro_free(t);
}

inline timer_node *timer_get(huro_timer_t h) { return g_timer_table.get(h); }

inline void timer_put(timer_node *t)
{
    // fetch_sub returns the count before the decrement, so 1 means this call dropped the last
    // reference.
    if (t->usage.fetch_sub(1, std::memory_order_acq_rel) == 1) __free_timer(t);
}

// ---- Active order ----

void __insert_timer(mp_queue *q, timer_node *t)
{
    // Runs only on the owning queue's thread; it changes the tree and the chain together.
    timer_base &base = q->timer_base;
    huro_rb_node **link = &base.active.rb_node;
    huro_rb_node *parent = nullptr;
    timer_node *pred = nullptr;
    while (*link != nullptr) {
        parent = *link;
        timer_node *at = huro_rb_entry(parent, timer_node, rb);
        // Equal expiry times go right, so a new timer lands after every timer with the same time
        // and ties fire in insertion order.
        if (at->expire_time > t->expire_time) {
            link = &parent->rb_left;
        } else {
            // The last node where the walk went right is the in-order predecessor. Example: with
            // expiries 10, 20 and 20 and a new 20, pred ends on the second 20.
            pred = at;
            link = &parent->rb_right;
        }
    }
    // Splicing after pred keeps the chain in tree order, so base.first is always the earliest
    // timer without walking the tree.
    if (pred != nullptr) {
        t->timer_prev = pred;
        t->timer_next = pred->timer_next;
        if (t->timer_next != nullptr) t->timer_next->timer_prev = t;
        pred->timer_next = t;
    } else {
        t->timer_prev = nullptr;
        t->timer_next = base.first;
        if (base.first != nullptr) base.first->timer_prev = t;
        base.first = t;
    }
    // Colour bits are zero, so the new node starts red as the rebalance step expects.
    t->rb.rb_parent_color = (uintptr_t)parent;  // red
    t->rb.rb_left = t->rb.rb_right = nullptr;
    *link = &t->rb;
    huro_rb_insert_color(&t->rb, &base.active);
    t->active.store(true, std::memory_order_relaxed);
}

void __remove_timer(mp_queue *q, timer_node *t)
{
    // Removing an inactive timer does nothing, so cancel, reschedule and kill may each reach it in
    // any order.
    if (t->timer_next == kInactiveNext) return;
    timer_base &base = q->timer_base;
    // The first timer has a nullptr prev, so it is unlinked through base.first instead of through
    // its predecessor.
    if (base.first == t) {
        base.first = t->timer_next;
        if (base.first != nullptr) base.first->timer_prev = nullptr;
    } else {
        t->timer_prev->timer_next = t->timer_next;
        if (t->timer_next != nullptr) t->timer_next->timer_prev = t->timer_prev;
    }
    // Restores both sentinels so a second remove returns early.
    t->timer_next = kInactiveNext;
    t->timer_prev = kInactivePrev;
    huro_rb_erase(&base.active, &t->rb);
    t->active.store(false, std::memory_order_relaxed);
}

// ---- Work on the owning queue ----

timer_node *__create_timer_on_q(mp_queue *q, uintptr_t interval, huro_timer_func_t func, huro_obj_dtor_t dtor,
                                uintptr_t argc, const uintptr_t *argv, int *err)
{
    void *block = huro_malloc(sizeof(timer_node) + argc * sizeof(uintptr_t));
    uint32_t slot;
    // A slot is reserved before the record is built. On a full table the block is freed and
    // EOVERFLOW is reported.
    if (g_timer_table.reserve(&slot) != 0) {
        huro_free(block);
        *err = EOVERFLOW;
        return nullptr;
    }
    // Value-initialising leaves `killed` false and `active` false.
    timer_node *t = new (block) timer_node{};
    t->timer_next = kInactiveNext;
    t->timer_prev = kInactivePrev;
    t->obj_id = HURO_HANDLE_NONE;
    // This is the reference that __kill_timer_on_q later drops.
    t->usage.store(1, std::memory_order_relaxed);
    t->q = q->qid;
    t->interval.store(interval, std::memory_order_relaxed);
    // A created timer is not in the active order until a reschedule inserts it.
    t->expire_time = kNeverScheduled;
    t->func = func;
    t->dtor = dtor;
    t->argc = argc;
    t->argv = reinterpret_cast<uintptr_t *>(t + 1);
    if (argc != 0) memcpy(t->argv, argv, argc * sizeof(uintptr_t));
    // Creation-order list, which mpq_fini_timers walks to kill every timer of the queue.
    list_add_tail(&t->node, &q->timers);
    q->timer_count++;
    // Publishing comes last, so a handle never reaches timer_get before the record is complete and
    // listed.
    g_timer_table.publish(slot, t);
    return t;
}

// expire_p NULL: periodic, first firing at now + interval; else one-shot at *expire_p.
timer_node *__set_timer_on_q(mp_queue *q, uintptr_t interval, const huro_ts_t *expire_p, huro_timer_func_t func,
                             huro_obj_dtor_t dtor, uintptr_t argc, const uintptr_t *argv, int *err)
{
    // With an expiry time the timer becomes one-shot and the caller's interval is ignored.
    timer_node *t = __create_timer_on_q(q, expire_p != nullptr ? HURO_TIMER_ONESHOT : interval, func, dtor, argc,
                                        argv, err);
    if (t == nullptr) return nullptr;
    // Periodic example: interval 100 at tick 5000 gives a first expiry of 5100.
    t->expire_time = expire_p != nullptr ? *expire_p : huro_tick_now() + interval;
    __insert_timer(q, t);
    return t;
}

void __resched_timer_on_q(mp_queue *q, timer_node *t, uintptr_t interval, const huro_ts_t *expire_p)
{
    // A call queued before a kill may reach the owner after it; a killed timer is not put back in
    // the order.
    if (t->killed) return;
    // The key changes, so the timer is taken out of the tree before the new expiry is written and
    // then reinserted.
    __remove_timer(q, t);
    if (expire_p != nullptr) {
        t->interval.store(HURO_TIMER_ONESHOT, std::memory_order_relaxed);
        t->expire_time = *expire_p;
    } else {
        // HURO_TIMER_ONESHOT with no expiry pointer keeps the stored interval.
        if (interval != HURO_TIMER_ONESHOT) t->interval.store(interval, std::memory_order_relaxed);
        t->expire_time = huro_tick_now() + t->interval.load(std::memory_order_relaxed);
    }
    __insert_timer(q, t);
}

int __kill_timer_on_q(mp_queue *q, timer_node *t)
{
    // A second kill of the same record fails here, and the owner's state is left alone.
    if (!g_timer_table.unpublish(t)) return -EINVAL;
    // Set before removal so cancel and reschedule calls already queued leave the record untouched.
    t->killed = true;
    __remove_timer(q, t);
    list_del(&t->node);
    q->timer_count--;
    // Drops only the creation reference; the caller's timer_get reference keeps the record until
    // that caller's timer_put.
    timer_put(t);
    return 0;
}

// ---- Synchronous calls onto the owner ----

// The owner's answer to a creation: the handle and the error apart, since a valid handle may have bit 31
// set and so read as negative wherever it is widened to a signed word.
struct new_timer_result {
    // HURO_HANDLE_NONE stays here when creation fails; _new_on_q reads the error from err in that
    // case.
    huro_timer_t handle = HURO_HANDLE_NONE;
    int err = 0;
};

void ____target_q_create_timer(const huro_ts_t *, huro_refobj_t, uintptr_t argc, uintptr_t *argv)
{
    // Layout: [0] result slot, [1] interval, [2] func, [3] dtor, then the caller's words.
    auto *result = reinterpret_cast<new_timer_result *>(argv[0]);
    timer_node *t = __create_timer_on_q(__mpq_this(), argv[1], reinterpret_cast<huro_timer_func_t>(argv[2]),
                                        reinterpret_cast<huro_obj_dtor_t>(argv[3]), argc - kCreateWords,
                                        argv + kCreateWords, &result->err);
    if (t != nullptr) result->handle = t->obj_id;
}

// Layout: [0] result slot, [1] interval, [2] expiry pointer or 0, [3] func, [4] dtor, then the
// caller's words. The pointers refer to the caller's stack, which lasts because the call is
// synchronous.
void ____target_q_set_timer(const huro_ts_t *, huro_refobj_t, uintptr_t argc, uintptr_t *argv)
{
    auto *result = reinterpret_cast<new_timer_result *>(argv[0]);
    timer_node *t =
        __set_timer_on_q(__mpq_this(), argv[1], reinterpret_cast<const huro_ts_t *>(argv[2]),
                         reinterpret_cast<huro_timer_func_t>(argv[3]), reinterpret_cast<huro_obj_dtor_t>(argv[4]),
                         argc - kSetWords, argv + kSetWords, &result->err);
    if (t != nullptr) result->handle = t->obj_id;
}

void ____target_q_resched_timer(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    // argv[2] of 0 selects the periodic branch of the reschedule.
    __resched_timer_on_q(__mpq_this(), reinterpret_cast<timer_node *>(argv[0]), argv[1],
                         reinterpret_cast<const huro_ts_t *>(argv[2]));
}

void ____target_q_cancel_timer(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    timer_node *t = reinterpret_cast<timer_node *>(argv[0]);
    // Cancel only takes the timer out of the active order. The handle stays valid and a reschedule
    // can arm it again.
    if (!t->killed) __remove_timer(__mpq_this(), t);
}

// The kill result is written through argv[1] because the call's own return code is used for
// delivery.
void ____target_q_kill_timer(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    *reinterpret_cast<intptr_t *>(argv[1]) = __kill_timer_on_q(__mpq_this(), reinterpret_cast<timer_node *>(argv[0]));
}

// Runs f on the queue that owns the looked-up timer t: inline there, else a synchronous call. The
// caller's usage keeps the record alive; the owner checks `killed` before touching the order.
int _on_owner(timer_node *t, const char *f_name, huro_mpq_func_argv_t f, uintptr_t argc, uintptr_t *argv)
{
    // This reference to the queue is released by __mpq_put_or_this whatever the call returns.
    mp_queue *q = __mpq_get_or_this(t->q);
    if (q == nullptr) return huro::fail_errno(EINVAL);
    // A nonzero rc here is a failure of the call itself and is passed through unchanged.
    int rc = __mpq_call_argv(q, HURO_HANDLE_NONE, f_name, f, argc, argv);
    __mpq_put_or_this(q);
    return rc;
}

// ---- Argument checks shared by the new-timer forms ----

int _check_new(uintptr_t interval, bool has_interval, huro_timer_func_t func, uintptr_t argc, uintptr_t max_args,
               const huro_ts_t *expire_p)
{
    // The interval is read as signed, so any value with the top bit set, such as (uintptr_t)-1, is
    // rejected. One-shot forms skip this check.
    if (has_interval && (intptr_t)interval < 0) return EINVAL;
    if (func == nullptr) return EINVAL;
    if (argc > max_args) return E2BIG;
    // A given expiry time of zero is rejected.
    if (expire_p != nullptr && *expire_p == 0) return EINVAL;
    return 0;
}

// On the calling thread's queue.
huro_timer_t _new_here(bool start, uintptr_t interval, bool has_interval, const huro_ts_t *expire_p,
                       huro_timer_func_t func, huro_obj_dtor_t dtor, uintptr_t argc, va_list args)
{
    if (int err = _check_new(interval, has_interval, func, argc, HURO_TIMER_MAX_ARGS, expire_p))
        return huro::fail_errno(err);
    // Creates the calling thread's queue on first use.
    mp_queue *q = __get_or_create_current();
    if (q == nullptr) return huro::fail_errno(EINVAL);
    // argc was checked against HURO_TIMER_MAX_ARGS above, so the copy stays in bounds.
    uintptr_t words[HURO_TIMER_MAX_ARGS];
    for (uintptr_t i = 0; i < argc; ++i) words[i] = va_arg(args, uintptr_t);
    int err = 0;
    timer_node *t = start ? __set_timer_on_q(q, interval, expire_p, func, dtor, argc, words, &err)
                          : __create_timer_on_q(q, interval, func, dtor, argc, words, &err);
    // A failure reason reaches the caller only through huro::fail_errno.
    return t != nullptr ? t->obj_id : huro::fail_errno(err);
}

// On queue qid, by a synchronous call that carries its own words ahead of the caller's.
huro_timer_t _new_on_q(huro_mpq_t qid, bool start, uintptr_t interval, bool has_interval, const huro_ts_t *expire_p,
                       huro_timer_func_t func, huro_obj_dtor_t dtor, uintptr_t argc, va_list args)
{
    // The call's own words come out of the argument limit. For a set, HURO_MPQ_MAX_ARGS minus 5
    // words are left to the caller.
    uintptr_t own = start ? kSetWords : kCreateWords;
    if (int err = _check_new(interval, has_interval, func, argc, HURO_MPQ_MAX_ARGS - own, expire_p))
        return huro::fail_errno(err);
    // The owner writes into this stack object before the synchronous call returns.
    new_timer_result result;
    uintptr_t words[HURO_MPQ_MAX_ARGS];
    uintptr_t n = 0;
    words[n++] = reinterpret_cast<uintptr_t>(&result);
    words[n++] = has_interval ? interval : HURO_TIMER_ONESHOT;
    // Only the set form carries the expiry pointer, and it is null for a periodic set.
    if (start) words[n++] = reinterpret_cast<uintptr_t>(expire_p);
    words[n++] = reinterpret_cast<uintptr_t>(func);
    words[n++] = reinterpret_cast<uintptr_t>(dtor);
    for (uintptr_t i = 0; i < argc; ++i) words[n++] = va_arg(args, uintptr_t);
    int rc = start ? huro_mpq_call_argv(qid, HURO_HANDLE_NONE, "____target_q_set_timer", ____target_q_set_timer, n,
                                        words)
                   : huro_mpq_call_argv(qid, HURO_HANDLE_NONE, "____target_q_create_timer",
                                        ____target_q_create_timer, n, words);
    // Any failure to deliver the call is reported as EINVAL.
    if (rc != 0) return huro::fail_errno(EINVAL);
    if (huro_handle_is_none(result.handle)) return huro::fail_errno(result.err != 0 ? result.err : EINVAL);
    return result.handle;
}

}  // namespace

extern "C" {

// ---- Loop entry points ----

void k_timer_init(void) { g_timer_table.init(); }

void mpq_init_timers(struct mp_queue *q)
{
    // Called on the queue before it creates timers; the list, count, tree and chain all start
    // empty.
    INIT_LIST_HEAD(&q->timers);
    q->timer_count = 0;
    huro_rb_root_init(&q->timer_base.active, nullptr);
    q->timer_base.first = nullptr;
}

void mpq_fini_timers(struct mp_queue *q)
{
    // Each kill unlinks the head from the list, so the loop moves on.
    while (!list_empty(&q->timers)) {
        timer_node *t = list_entry(q->timers.next, timer_node, node);
        if (__kill_timer_on_q(q, t) != 0) {
            // Not in the table any more yet still listed: unlink it so the walk ends.
            list_del(&t->node);
        }
    }
    q->timer_count = 0;
}

// The result is in the units of huro_tick_now: -1 with no active timer, 0 once the first timer is
// due, and otherwise the time left, capped at INT32_MAX.
int mpq_timers_wait_ms(struct mp_queue *q)
{
    timer_node *first = q->timer_base.first;
    if (first == nullptr) return -1;
    // Unsigned subtraction cast to signed, so an overdue timer gives a negative value.
    int64_t left = (int64_t)(first->expire_time - huro_tick_now());
    if (left < 0) return 0;
    return left > INT32_MAX ? INT32_MAX : (int)left;
}

// One pass. A periodic timer is re-armed before its function runs, so the function has the last word;
// `first` is re-read after every function, so changes made by earlier functions are seen at once.
int __check_and_run_timers(struct mp_queue *q)
{
    // One `now` serves the whole pass and is handed to every function, so a timer armed by a
    // function for this same tick waits for the next pass.
    huro_ts_t now = huro_tick_now();
    int n = 0;
    for (;;) {
        timer_node *t = q->timer_base.first;
        // The signed difference keeps the test right if the tick counter wraps; the pass stops at
        // the first timer that is not yet due.
        if (t == nullptr || (int64_t)(now - t->expire_time) < 0) break;
        __remove_timer(q, t);
        uintptr_t interval = t->interval.load(std::memory_order_relaxed);
        if (interval != HURO_TIMER_ONESHOT) {
            // The period counts from the scheduled time plus what earlier callbacks of this pass used.
            t->expire_time += huro_tick_now() + interval - now;
            __insert_timer(q, t);
        }
        // Held across the call: a function that kills its own timer still has its words until it returns.
        t->usage.fetch_add(1, std::memory_order_relaxed);
        t->func(t->obj_id, &now, t->argc, t->argv);
        // This may free the record if the function killed its own timer.
        timer_put(t);
        mpq_reset_curr_frame(q);
        // The pass returns the number of functions run.
        ++n;
    }
    return n;
}

#ifdef VELMO_TESTING
// Test hook that passes a value straight to the table's test_set_life_id.
void __timer_test_set_life_id(uint16_t life) { g_timer_table.test_set_life_id(life); }
#endif

// ---- New timers ----

huro_timer_t huro_mpq_create_timer(uintptr_t interval, huro_timer_func_t func, huro_obj_dtor_t dtor, uintptr_t argc,
                                   ...)
{
    va_list args;
    va_start(args, argc);
    // Creates on the calling thread's queue without arming it; a reschedule starts it.
    huro_timer_t t = _new_here(false, interval, true, nullptr, func, dtor, argc, args);
    va_end(args);
    return t;
}

huro_timer_t huro_mpq_create_timer_on_q(huro_mpq_t qid, uintptr_t interval, huro_timer_func_t func,
                                        huro_obj_dtor_t dtor, uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    huro_timer_t t = _new_on_q(qid, false, interval, true, nullptr, func, dtor, argc, args);
    va_end(args);
    return t;
}

huro_timer_t huro_mpq_create_oneshot_timer(huro_timer_func_t func, huro_obj_dtor_t dtor, uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    // A one-shot created this way has no expiry until huro_mpq_resched_oneshot_timer sets one.
    huro_timer_t t = _new_here(false, HURO_TIMER_ONESHOT, false, nullptr, func, dtor, argc, args);
    va_end(args);
    return t;
}

huro_timer_t huro_mpq_create_oneshot_timer_on_q(huro_mpq_t qid, huro_timer_func_t func, huro_obj_dtor_t dtor,
                                                uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    huro_timer_t t = _new_on_q(qid, false, HURO_TIMER_ONESHOT, false, nullptr, func, dtor, argc, args);
    va_end(args);
    return t;
}

huro_timer_t huro_mpq_set_timer(uintptr_t interval, huro_timer_func_t func, huro_obj_dtor_t dtor, uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    // Armed at once with its first firing one interval from now.
    huro_timer_t t = _new_here(true, interval, true, nullptr, func, dtor, argc, args);
    va_end(args);
    return t;
}

huro_timer_t huro_mpq_set_timer_on_q(huro_mpq_t qid, uintptr_t interval, huro_timer_func_t func,
                                     huro_obj_dtor_t dtor, uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    huro_timer_t t = _new_on_q(qid, true, interval, true, nullptr, func, dtor, argc, args);
    va_end(args);
    return t;
}

huro_timer_t huro_mpq_set_oneshot_timer(huro_ts_t expire_time, huro_timer_func_t func, huro_obj_dtor_t dtor,
                                        uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    // The by-value parameter's address is passed on; it stays valid for the whole call.
    huro_timer_t t = _new_here(true, HURO_TIMER_ONESHOT, false, &expire_time, func, dtor, argc, args);
    va_end(args);
    return t;
}

huro_timer_t huro_mpq_set_oneshot_timer_on_q(huro_mpq_t qid, huro_ts_t expire_time, huro_timer_func_t func,
                                             huro_obj_dtor_t dtor, uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    huro_timer_t t = _new_on_q(qid, true, HURO_TIMER_ONESHOT, false, &expire_time, func, dtor, argc, args);
    va_end(args);
    return t;
}

// ---- Existing timers ----

int huro_mpq_resched_timer(huro_timer_t timer, intptr_t interval)
{
    // This reference keeps the record alive across the owner call and is dropped below.
    timer_node *t = timer_get(timer);
    if (t == nullptr) return huro::fail_errno(ENOENT);
    // A negative interval keeps the current one. Example: -1 on a 250-tick timer rearms it 250
    // ticks from now.
    uintptr_t iv = interval < 0 ? t->interval.load(std::memory_order_relaxed) : (uintptr_t)interval;
    int rc;
    // A one-shot timer has no period to rearm with, so it needs the one-shot form instead.
    if (iv == HURO_TIMER_ONESHOT) {
        rc = huro::fail_errno(EINVAL);
    } else {
        uintptr_t words[3] = {reinterpret_cast<uintptr_t>(t), iv, 0};
        rc = _on_owner(t, "____target_q_resched_timer", ____target_q_resched_timer, 3, words);
    }
    timer_put(t);
    return rc;
}

int huro_mpq_resched_oneshot_timer(huro_timer_t timer, huro_ts_t expire_time)
{
    // Same zero rule as _check_new applies to the new expiry time.
    if (expire_time == 0) return huro::fail_errno(EINVAL);
    timer_node *t = timer_get(timer);
    if (t == nullptr) return huro::fail_errno(ENOENT);
    uintptr_t words[3] = {reinterpret_cast<uintptr_t>(t), HURO_TIMER_ONESHOT, reinterpret_cast<uintptr_t>(&expire_time)};
    int rc = _on_owner(t, "____target_q_resched_timer", ____target_q_resched_timer, 3, words);
    timer_put(t);
    return rc;
}

int huro_mpq_cancel_timer(huro_timer_t timer)
{
    timer_node *t = timer_get(timer);
    if (t == nullptr) return huro::fail_errno(ENOENT);
    uintptr_t words[1] = {reinterpret_cast<uintptr_t>(t)};
    int rc = _on_owner(t, "____target_q_cancel_timer", ____target_q_cancel_timer, 1, words);
    timer_put(t);
    return rc;
}

int huro_mpq_kill_timer(huro_timer_t timer)
{
    timer_node *t = timer_get(timer);
    if (t == nullptr) return huro::fail_errno(ENOENT);
    // The owner writes the kill result here: 0 or a negative errno.
    intptr_t result = 0;
    uintptr_t words[2] = {reinterpret_cast<uintptr_t>(t), reinterpret_cast<uintptr_t>(&result)};
    int rc = _on_owner(t, "____target_q_kill_timer", ____target_q_kill_timer, 2, words);
    timer_put(t);
    if (rc != 0) return rc;
    // A failed kill is reported as that errno, which is -EINVAL for a record that was already
    // unpublished.
    return result != 0 ? huro::fail_errno((int)-result) : 0;
}

int huro_mpq_timer_interval(huro_timer_t timer, uintptr_t *interval_p)
{
    timer_node *t = timer_get(timer);
    if (t == nullptr) return huro::fail_errno(ENOENT);
    // The value may change on the owner's thread right after it is read.
    if (interval_p != nullptr) *interval_p = t->interval.load(std::memory_order_relaxed);
    timer_put(t);
    return 0;
}

int huro_mpq_timer_active(huro_timer_t timer, int *active_p)
{
    timer_node *t = timer_get(timer);
    if (t == nullptr) return huro::fail_errno(ENOENT);
    if (active_p != nullptr) *active_p = t->active.load(std::memory_order_relaxed) ? 1 : 0;
    timer_put(t);
    return 0;
}

int huro_mpq_timer_arg(huro_timer_t timer, uintptr_t n, uintptr_t *arg_p)
{
    timer_node *t = timer_get(timer);
    if (t == nullptr) return huro::fail_errno(ENOENT);
    int rc = 0;
    // Indexes run from 0 to argc - 1. A timer with no words rejects every index.
    if (n >= t->argc)
        rc = huro::fail_errno(EINVAL);
    else if (arg_p != nullptr)
        *arg_p = t->argv[n];
    timer_put(t);
    return rc;
}

}  // extern "C"

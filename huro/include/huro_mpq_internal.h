// The queue record and the kernel-internal queue operations, for the platform's own units (C++ only).
//
// Other platform units plug into the loop through the hooks at the end of this file instead of editing
// it: descriptor dispatch, task-frame reset and reference-object binding.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <atomic>

#include "huro_list.h"
#include "huro_lock.h"
#include "huro_mpq.h"
#include "huro_rbtree.h"
#include "huro_thread.h"
#include "huro_types.h"

typedef uintptr_t huro_stack_id_t;

// One frame of a queue's task stack. Tasks give the fields their meaning; the loop only pushes a frame
// for every inline call and has it reset after every queued function, timer and descriptor callback.
struct mpq_stack {
    huro_stack_id_t id;
    struct list_head *prepare_calls;
    huro_stack_id_t err_stack_id;
    int task_exec_err;
    void *resume_calls;
    uint32_t prepare_calls_count;
    uint32_t task_exec_count;
};

// One object bound to a running function; the chain names every object bound on this thread.
struct refobj_stack_node {
    huro_refobj_t robj;
    struct refobj_stack_node *prev;
};

// One queued call; its argument words or data (asynchronous calls) and its name follow it.
struct q_func_obj {
    struct q_func_obj *next;
    huro_ts_t queued_ts;
    k_sync_t *sync_obj;  // the synchronous caller's handshake, else NULL
    huro_mpq_t done_qid;
    huro_ref_t ref;
    char *f_name;
    void *f;         // huro_mpq_func_argv_t, or huro_mpq_func_data_t for a data call
    uintptr_t argc;  // word count, or MPQ_ARGC_DATA | data length
    uintptr_t *argv;
};

#define MPQ_ARGC_DATA ((uintptr_t)0x80000000u)

// A thread waiting for a queue to be gone (on the waiter's stack).
struct q_wait_entry {
    struct q_wait_entry *next;
    k_sync_t sync;
};

// The one-shot handshake between a waiting thread and the thread that answers it (creation, synchronous
// calls, destroy waiters): the waiter starts it with a marker and waits while the result still differs
// from the answer it expects.
inline void mpq_sync_init(k_sync_t *s, uintptr_t marker)
{
    k_lock_init(&s->mutex);
    k_cond_init(&s->cond);
    s->result = marker;
}

inline void mpq_sync_destroy(k_sync_t *s)
{
    k_cond_destroy(&s->cond);
    k_lock_destroy(&s->mutex);
}

inline void mpq_sync_post(k_sync_t *s, uintptr_t result)
{
    k_lock_lock(&s->mutex);
    s->result = result;
    k_cond_broadcast(&s->cond);
    k_lock_unlock(&s->mutex);
}

// Waits until the result is no longer `pending`; returns the result.
inline uintptr_t mpq_sync_wait_while(k_sync_t *s, uintptr_t pending)
{
    k_lock_lock(&s->mutex);
    while (s->result == pending) k_cond_wait(&s->cond, &s->mutex);
    uintptr_t result = s->result;
    k_lock_unlock(&s->mutex);
    return result;
}

// Waits until the result is `answer`.
inline void mpq_sync_wait_for(k_sync_t *s, uintptr_t answer)
{
    k_lock_lock(&s->mutex);
    while (s->result != answer) k_cond_wait(&s->cond, &s->mutex);
    k_lock_unlock(&s->mutex);
}

struct timer_node;
struct timer_base {
    huro_rb_root active;       // active timers by expiry, equal times in scheduling order
    struct timer_node *first;  // the earliest active timer, or NULL
};

struct mp_queue {
    char *q_name;  // NULL for a foreign thread's queue
    std::atomic<int> usage;
    huro_mpq_t qid;
    huro_fd_t efd;
    std::atomic<int> need_kicking;
    k_thread_t thrd;
    int sigp;
    int wakep;
    std::atomic<int> terminated;
    std::atomic<int> exiting;
    int q_flags;  // under lock
    int q_max;
    void *ipv6_prefix_96;  // owned; freed with huro_free at destruction
    k_lock_t lock;
    k_cond_t wait_q;
    std::atomic<int> wait_q_count;
    struct q_func_obj *head, *tail;  // under lock
    std::atomic<int> count;
    std::atomic<int> kick_q_count;
    // Context of the innermost running function; only the queue's thread touches it.
    huro_mpq_t run_func_done_qid;
    struct refobj_stack_node *run_func_refobj;
    uintptr_t run_func_argc;
    uintptr_t *run_func_argv;
    void *q_arg;
    struct mpq_stack q_stack_base;
    struct mpq_stack *q_stack_curr;
    uint64_t exec_funcs_count, exec_timers_count, exec_fds_count;
    huro_ts_t last_idle_ts, last_wake_ts;  // microseconds
    huro_ts_t last_load_us, last_idle_us;
    // Owned by the I/O descriptor unit; the loop only reads iofd_count.
    struct list_head iofds;
    size_t iofd_count;
    // Owned by the timer unit.
    struct list_head timers;
    size_t timer_count;
    struct timer_base timer_base;
    struct q_wait_entry *destroy_wait_head, *destroy_wait_tail;  // under lock
    bool foreign;  // a foreign thread's queue object, run by huro_mpq_loop
};

extern "C" {

// Lookup with a usage reference, and its release.
struct mp_queue *__mpq_get(huro_mpq_t qid);
void __mpq_put(struct mp_queue *q);
// The caller's own queue without a reference when qid is its handle, else a lookup.
struct mp_queue *__mpq_get_or_this(huro_mpq_t qid);
void __mpq_put_or_this(struct mp_queue *q);
// The calling thread's queue, or NULL.
struct mp_queue *__mpq_this(void);
// The calling thread's queue, made (foreign) when it has none; NULL with errno on failure.
struct mp_queue *__get_or_create_current(void);

// Wakes the queue's loop when it waits in epoll (no system call while it is busy).
void mp_kick_q(struct mp_queue *q);
// Writes one wake byte unconditionally.
void os_mp_kick(struct mp_queue *q);
// epoll_ctl on the queue's poller; 0 or -errno. Descriptors are registered by the I/O descriptor unit.
int os_mp_ctl(struct mp_queue *q, int op, int fd, uint32_t events, uint64_t data);
// Tells the queue to end.
void __mpq_destroy(struct mp_queue *q);
// Waiting for a queue that the caller holds (a lookup reference) to be gone: add_wait appends the entry
// (on the caller's stack) to the queue's destroy-wait list; destroy_wait then blocks until the queue is
// gone. Between the two the caller tells the queue to end and releases its reference.
void __mpq_add_wait(struct mp_queue *q, struct q_wait_entry *entry);
void __mpq_destroy_wait(struct q_wait_entry *entry);

// Calls on a queue object (no lookup). The queue forms take a done queue.
int __mpq_queue(struct mp_queue *q, huro_mpq_t done_qid, huro_ref_t ref, const char *f_name,
                huro_mpq_func_argv_t f, uintptr_t argc, ...);
int __mpq_queue_args(struct mp_queue *q, huro_mpq_t done_qid, huro_ref_t ref, const char *f_name,
                     huro_mpq_func_argv_t f, uintptr_t argc, va_list args);
int __mpq_queue_argv(struct mp_queue *q, huro_mpq_t done_qid, huro_ref_t ref, const char *f_name,
                     huro_mpq_func_argv_t f, uintptr_t argc, const uintptr_t *argv);
int __mpq_queue_data(struct mp_queue *q, huro_mpq_t done_qid, huro_ref_t ref, const char *f_name,
                     huro_mpq_func_data_t f, size_t len, const void *data);
int __mpq_call(struct mp_queue *q, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f, uintptr_t argc, ...);
int __mpq_call_args(struct mp_queue *q, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f,
                    uintptr_t argc, va_list args);
int __mpq_call_argv(struct mp_queue *q, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f,
                    uintptr_t argc, uintptr_t *argv);
int __mpq_call_data(struct mp_queue *q, huro_ref_t ref, const char *f_name, huro_mpq_func_data_t f, size_t len,
                    void *data);
// Ignore the queue's limit and never wait (pools, tasks).
int __mpq_queue_no_fail_argv(struct mp_queue *q, huro_mpq_t done_qid, huro_ref_t ref, const char *f_name,
                             huro_mpq_func_argv_t f, uintptr_t argc, const uintptr_t *argv);
int __mpq_queue_no_fail_data(struct mp_queue *q, huro_mpq_t done_qid, huro_ref_t ref, const char *f_name,
                             huro_mpq_func_data_t f, size_t len, const void *data);
// By handle; ESRCH when the handle finds no queue.
int mpq_queue_no_fail_argv(huro_mpq_t tq, huro_mpq_t dq, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f,
                           uintptr_t argc, const uintptr_t *argv);

// The same test as huro_mpq_running_refobj, for the reference-object unit (0 without a queue).
int refobj_on_this_q(huro_refobj_t robj);

// Resets the current frame of the calling queue's task stack (after every queued function, timer and
// descriptor callback).
void mpq_reset_curr_frame(struct mp_queue *q);

// Wake bytes written since start, all queues (economy measurements).
uint64_t __mpq_kick_write_count(void);

// One batch of queued functions (the call unit); the number run.
int __check_and_call_funcs(struct mp_queue *q);
// The call-record cache of a queue: made with the queue, released at its destruction.
// The installed performance callback, or NULL.
huro_perf_f_t __mpq_perf_callback(void);

// Platform start: the queue table.
void k_mpq_init(void);

// ---- Hooks for the units that build on the loop ----

// I/O descriptors: every epoll event that is not the wake pipe goes to fd_event with its event data
// ((file life id << 32) | descriptor) and event mask; fds_fini runs at queue destruction after fini.
typedef void (*mpq_fd_event_hook_t)(struct mp_queue *q, uint64_t data, uint32_t events);
typedef void (*mpq_fds_fini_hook_t)(struct mp_queue *q);
void mpq_set_fd_hooks(mpq_fd_event_hook_t fd_event, mpq_fds_fini_hook_t fds_fini);

// Tasks: releases what a frame holds (pending prepare calls, resume calls). The loop clears the
// fields itself afterwards. Without a hook a frame only has its fields cleared.
typedef void (*mpq_frame_reset_hook_t)(struct mp_queue *q, struct mpq_stack *frame);
void mpq_set_frame_reset_hook(mpq_frame_reset_hook_t reset);

// Reference objects: bind gives the object for a call queued with a (not-none) handle, or
// HURO_REFOBJ_GONE, and sets *token to what unbind must release; unbind runs after the call.
// Without hooks every not-none handle binds as HURO_REFOBJ_GONE (no object can exist).
typedef huro_refobj_t (*mpq_refobj_bind_hook_t)(huro_ref_t ref, uintptr_t *token);
typedef void (*mpq_refobj_unbind_hook_t)(huro_refobj_t robj, uintptr_t token);
void mpq_set_refobj_hooks(mpq_refobj_bind_hook_t bind, mpq_refobj_unbind_hook_t unbind);

// Queue pools: huro_shrink_resources and the end of the main queue call mpqp_shrink_pools (the pools
// unit's own function) when that unit is linked.

// Timers (the timer unit), called by the loop on the queue's own thread.
void mpq_init_timers(struct mp_queue *q);
void mpq_fini_timers(struct mp_queue *q);
int __check_and_run_timers(struct mp_queue *q);
// The loop's wait: milliseconds until the first active timer (0 when due), -1 without one.
int mpq_timers_wait_ms(struct mp_queue *q);
void k_timer_init(void);

#ifdef VELMO_TESTING
// Test seams: the queue table's next life id and growth limit.
void __mpq_test_set_life_id(uint16_t life);
void __mpq_test_set_table_limit(uint32_t limit);
// The timer table's next life id.
void __timer_test_set_life_id(uint16_t life);
// Wakes queue qid's loop for one turn without queueing a function (a turn runs the timers that are due
// by the test clock).
int __mpq_test_wake(huro_mpq_t qid);
#endif

}  // extern "C"

/* Message queues and cross-thread calls.
 *
 * Every thread of the platform is a queue: a thread with its own epoll loop, a first-in-first-out list
 * of queued function calls, its own timers and its own I/O descriptors. State is never shared between
 * threads by locking; a function call is queued onto the queue that owns the state and runs there.
 *
 * One loop turn runs every function queued before the turn (oldest first), then every due timer, then
 * waits in epoll for descriptor events, a wake-up or the next timer.
 *
 * Results: a handle, 0, or -1 with errno set, unless a function says otherwise. A handle means "none"
 * when bit 15 is set (huro_handle_is_none); a valid handle may have bit 31 set. */
#ifndef HURO_MPQ_H
#define HURO_MPQ_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "huro_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Limits of one queued call. */
#define HURO_MPQ_MAX_ARGS 64
#define HURO_MPQ_MAX_DATA 8192
/* Limits of a queue's q_max. */
#define HURO_MPQ_MIN_QMAX 1
#define HURO_MPQ_MAX_QMAX 1000000

/* q_flags: a producer facing a full queue fails with EAGAIN instead of waiting. */
#define HURO_MPQ_F_NOWAIT 0x1
/* q_flags: huro_mpq_destroy and huro_mpq_destroy_wait refuse the queue (EPERM). */
#define HURO_MPQ_F_PROTECTED ((int)0x80000000u)

/* Queue hooks, run on the queue's own thread. init < 0 (errno set) fails the creation. */
typedef int (*huro_mpq_init_t)(void *arg);
typedef void (*huro_mpq_fini_t)(void *arg);
/* Called after every queued function: its name, 1 when its bound object was gone, microseconds it
 * waited in the queue and microseconds it ran (both modulo 2^32). */
typedef void (*huro_perf_f_t)(const char *f_name, int robj_gone, uint32_t queued_us, uint32_t run_us);

/* The object bound to a queued call: NULL (none), the live reference object, or HURO_REFOBJ_GONE when
 * the object was destroyed before the call ran (the call still runs). */
typedef void *huro_refobj_t;
#define HURO_REFOBJ_GONE ((huro_refobj_t)(uintptr_t)1)

/* Queued function shapes. queued_ts_p points at the millisecond tick at which the call was queued
 * (for an inline call: when it started). */
typedef void (*huro_mpq_func_argv_t)(const huro_ts_t *queued_ts_p, huro_refobj_t robj, uintptr_t argc,
                                     uintptr_t *argv);
typedef void (*huro_mpq_func_data_t)(const huro_ts_t *queued_ts_p, huro_refobj_t robj, size_t len, void *data);

/* ---- Creation and identity ---- */

/* A new queue with its own thread: pri 0..5, max 1..1000000 queued functions. init and fini run on the
 * new thread with arg, which also becomes the queue's user pointer. Returns once the queue runs. */
huro_mpq_t huro_mpq_create(int pri, int max, const char *name, huro_mpq_init_t init, huro_mpq_fini_t fini,
                           void *arg);
/* The same with the queue's flags (0 to 0xFFFF). */
huro_mpq_t huro_mpq_create_flags(int flags, int pri, int max, const char *name, huro_mpq_init_t init,
                                 huro_mpq_fini_t fini, void *arg);
/* The calling thread's queue, or -1 when it has none. */
huro_mpq_t huro_mpq_this(void);
/* Like huro_mpq_this, but a thread without a queue first gets a queue object of its own (no thread is
 * started; its functions run only inside huro_mpq_loop). -1 with errno when that fails. */
huro_mpq_t huro_mpq_current(void);
/* Runs the calling thread's foreign queue until it is told to end, then destroys it. */
void huro_mpq_loop(void);
int huro_mpq_is_main(void);
/* 1 once the calling thread's queue has been told to end (also 1 without a queue). */
int huro_mpq_this_destroyed(void);
void *huro_mpq_get_q_arg(void);
int huro_mpq_set_q_arg(void *arg);
/* bit_op 0: flags |= bits; 1: flags &= bits; 2: flags ^= bits; another value changes nothing. */
int huro_mpq_change_flags(huro_mpq_t qid, int bit_op, int bits);
int huro_mpq_get_flags(huro_mpq_t qid);
/* Functions queued and not yet finished. */
int huro_mpq_queued_count(huro_mpq_t qid);
/* The calling queue's busy time before its last wait and the length of that wait, microseconds. */
int huro_mpq_last_costs(huro_ts_t *load_p, huro_ts_t *idle_p);
int huro_mpq_exec_counters(uint64_t *funcs_count_p, uint64_t *timers_count_p, uint64_t *fds_count_p);
/* EPERM once any queue has been created. */
int huro_perf_set_callback(huro_perf_f_t perf_f);

/* ---- Ending ---- */

/* Tells the queue to end and returns at once. */
int huro_mpq_destroy(huro_mpq_t qid);
/* Tells the queue to end and waits until it is gone (EBUSY for the caller's own queue). */
int huro_mpq_destroy_wait(huro_mpq_t qid);
/* Waits until the queue is gone without telling it to end. */
int huro_mpq_wait(huro_mpq_t qid);

/* ---- Main queue ("huro_main": protected, EAGAIN when full, limit 100000) ---- */

int huro_main_start(int pri, huro_mpq_init_t init, huro_mpq_fini_t fini, void *arg);
huro_mpq_t huro_mpq_main(void);
int huro_main_exit(void);
int huro_main_exit_wait(void);
int huro_main_wait(void);

/* ---- Platform start and exit ---- */

/* Runs at load and again from the service start; only the first run does anything. Starts no thread. */
void huro_ctor(void);
void huro_dtor(void);
/* Destroys the queues of every built-in pool. */
void huro_shrink_resources(void);

/* ---- Cross-thread calls ----
 * queue: asynchronous (arguments copied); the done queue dq (-1: none) then receives the same function
 *        with the words or data as the function left them.
 * call:  synchronous; runs inline when the target is the caller's own queue.
 * run:   inline on the caller's own queue, otherwise asynchronous without a done queue.
 * ref is a reference-object handle or -1. f_name is copied and may be NULL.
 * Errors: E2BIG above 64 words, EMSGSIZE above 8192 data bytes, EINVAL for no queue, EAGAIN for a full
 * queue with HURO_MPQ_F_NOWAIT, EINTR when the caller's own queue is told to end while it waits for room,
 * EPERM when the caller's exiting queue is named as the done queue. */

int huro_mpq_queue(huro_mpq_t tq, huro_mpq_t dq, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f,
                   uintptr_t argc, ...);
int huro_mpq_queue_args(huro_mpq_t tq, huro_mpq_t dq, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f,
                        uintptr_t argc, va_list args);
int huro_mpq_queue_argv(huro_mpq_t tq, huro_mpq_t dq, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f,
                        uintptr_t argc, const uintptr_t *argv);
int huro_mpq_queue_data(huro_mpq_t tq, huro_mpq_t dq, huro_ref_t ref, const char *f_name, huro_mpq_func_data_t f,
                        size_t len, const void *data);

int huro_mpq_call(huro_mpq_t qid, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f, uintptr_t argc, ...);
int huro_mpq_call_args(huro_mpq_t qid, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f, uintptr_t argc,
                       va_list args);
int huro_mpq_call_argv(huro_mpq_t qid, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f, uintptr_t argc,
                       uintptr_t *argv);
int huro_mpq_call_data(huro_mpq_t qid, huro_ref_t ref, const char *f_name, huro_mpq_func_data_t f, size_t len,
                       void *data);

int huro_mpq_run(huro_mpq_t qid, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f, uintptr_t argc, ...);
int huro_mpq_run_args(huro_mpq_t qid, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f, uintptr_t argc,
                      va_list args);
int huro_mpq_run_argv(huro_mpq_t qid, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f, uintptr_t argc,
                      uintptr_t *argv);
int huro_mpq_run_data(huro_mpq_t qid, huro_ref_t ref, const char *f_name, huro_mpq_func_data_t f, size_t len,
                      void *data);

/* ---- What a running function may ask about itself (the innermost one on this thread) ---- */

/* EINVAL without a queue or inside a data call, EPERM outside a queued function, ENOENT for n >= argc. */
int huro_mpq_run_func_arg(uintptr_t n, uintptr_t *arg);
/* EINVAL without a queue or inside a word call, EPERM outside a queued function. */
int huro_mpq_run_func_data(size_t *len_p, void **data_p);
/* The running call's done queue; -1 when it has none, during its done step and outside queued functions. */
huro_mpq_t huro_mpq_run_func_done_qid(void);
/* 1 when robj is bound to a function running on this thread, at any nesting depth. */
int huro_mpq_running_refobj(huro_refobj_t robj);

#ifdef __cplusplus
}
#endif

#endif

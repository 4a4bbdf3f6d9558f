/* Tasks: a reference object that owns a stream of operations on one caller's object.
 *
 * Each operation function is called up to twice: with act exec to do the work (on a queue of the pool
 * the task's type names, or, for an opa task, to start the work), then with act done on a done queue;
 * or once with act free when it is dropped instead. Completions are delivered one at a time in the order
 * the operations were started, whatever order the work finished in. A serial task also runs one
 * operation at a time; an exclusive operation runs when nothing is pending and holds back everything
 * started after it.
 *
 * Every queue thread keeps a stack of call frames through which a function attaches prepare calls (run
 * just before the next operation it starts in resume mode) and resume calls (run once every operation it
 * started in resume mode has completed), so that a chain of asynchronous steps reads like a sequence.
 *
 * Results: 0 or a handle on success, -1 with errno on failure. */
#ifndef HURO_TASK_H
#define HURO_TASK_H

#include <stdarg.h>
#include <stdint.h>

#include "huro_mpq.h"
#include "huro_refobj.h"
#include "huro_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    huro_task_type_cpu = 0, /* work runs on CPUP */
    huro_task_type_gpu = 1, /* GPUP */
    huro_task_type_gen = 2, /* GENP; completion follows on the same thread */
    huro_task_type_ltw = 3, /* LTWP, for blocking work */
    huro_task_type_opa = 4, /* asynchronous operations completed by huro_task_async_done */
} huro_task_type_t;

typedef enum {
    huro_task_act_exec = 0,
    huro_task_act_done = 1,
    huro_task_act_free = 2,
} huro_task_act_t;

/* A call-depth identity: the caller passes the address of one of its own local variables. */
typedef uintptr_t huro_stack_id_t;

/* An operation. opaque is its sequence number (0 for exclusive operations and dropped waiting ones).
 * With act free, robj may be HURO_REFOBJ_GONE (the task is gone). */
typedef void (*huro_task_func_t)(huro_refobj_t robj, huro_task_act_t act, uintptr_t opaque, uintptr_t argc,
                                 uintptr_t *argv);
/* The wait function of an opa task, run on its "AsyncObjectWait" queue after each start. */
typedef void (*huro_task_res_wait_t)(huro_refobj_t robj, uintptr_t op_seq, uintptr_t argc, uintptr_t *argv);
/* free_only 1: release the arguments only. A negative result fails the start it prepares. */
typedef int (*huro_prepare_func_t)(int free_only, uintptr_t argc, uintptr_t *argv);
/* err 1 when an operation it waited for failed to start, was dropped or was never completed. */
typedef void (*huro_resume_func_t)(int err, uintptr_t argc, uintptr_t *argv);

/* Operation words a task carries besides its own bookkeeping (the rest of a queued call's 64). */
#define HURO_TASK_MAX_ARGS 59

/* type 0..4 (EINVAL above); wait_f only for opa (EINVAL otherwise). st_op_q a live queue: the fixed done
 * queue, and resume mode when resume is non-zero; a handle with bit 15 set: completions go to a GENP
 * queue chosen while they are outstanding, and no resume mode. */
huro_ref_t huro_task_create(void *arg, huro_ref_dtor_t dtor, huro_task_type_t type, int serial, huro_mpq_t st_op_q,
                            int resume, huro_task_res_wait_t wait_f);
/* The type; EINVAL for a handle that names no live task. */
int huro_task_get_type(huro_ref_t task);

/* Starts an operation, or queues it behind waiting work. Called on a queue thread (EPERM otherwise), on
 * the fixed done queue when the task has one. EINVAL: no live task; ECONNABORTED: a prepare call failed;
 * E2BIG: more words than HURO_TASK_MAX_ARGS; EPERM: the pool refused the work. */
int huro_task_exec(huro_ref_t task, const char *f_name, huro_task_func_t f, uintptr_t argc, ...);
int huro_task_exec_args(huro_ref_t task, const char *f_name, huro_task_func_t f, uintptr_t argc, va_list args);
int huro_task_exec_argv(huro_ref_t task, const char *f_name, huro_task_func_t f, uintptr_t argc, uintptr_t *argv);

/* exclusive_f(task, huro_task_act_done, 0, argc, argv) now when nothing is pending, else once everything
 * started before it has completed; operations started after it wait for it. */
int huro_task_exclusive_exec(huro_ref_t task, huro_task_func_t exclusive_f, uintptr_t argc, ...);
int huro_task_exclusive_exec_args(huro_ref_t task, huro_task_func_t exclusive_f, uintptr_t argc, va_list args);
int huro_task_exclusive_exec_argv(huro_ref_t task, huro_task_func_t exclusive_f, uintptr_t argc, uintptr_t *argv);

/* Completes the oldest pending operation of an opa task, or the one whose sequence is opaque. EINVAL for
 * another type; an operation that is not pending is ignored. */
int huro_task_async_done(huro_ref_t task);
int huro_task_async_done_opaque(huro_ref_t task, uintptr_t opaque);

/* Operations accepted but not started. */
int huro_task_waiting_ops_count(huro_ref_t task);
/* Drops the first waiting operation: its function gets act free and opaque 0. ENOENT when none waits. */
int huro_task_remove_waiting_ops_head(huro_ref_t task);

/* Registers a prepare call in the current frame. EPERM without a queue, E2BIG above 64 words. */
int huro_task_prepare(huro_stack_id_t stack_id, const char *f_name, huro_prepare_func_t f, uintptr_t argc, ...);
int huro_task_prepare_args(huro_stack_id_t stack_id, const char *f_name, huro_prepare_func_t f, uintptr_t argc,
                           va_list args);
int huro_task_prepare_argv(huro_stack_id_t stack_id, const char *f_name, huro_prepare_func_t f, uintptr_t argc,
                           uintptr_t *argv);

/* Registers a resume call in the current frame's group, or runs it at once when the frame has none.
 * EPERM without a queue, E2BIG above 64 words. */
int huro_task_resume(huro_stack_id_t stack_id, const char *f_name, huro_resume_func_t f, uintptr_t argc, ...);
int huro_task_resume_args(huro_stack_id_t stack_id, const char *f_name, huro_resume_func_t f, uintptr_t argc,
                          va_list args);
int huro_task_resume_argv(huro_stack_id_t stack_id, const char *f_name, huro_resume_func_t f, uintptr_t argc,
                          uintptr_t *argv);

#ifdef __cplusplus
}
#endif

#endif

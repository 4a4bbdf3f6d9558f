/* Serial queues: a reference object holding a list of operations that run one after the other, in the
 * order they were added, on a message queue: a dedicated queue given at creation, or a GENP queue that the
 * serial queue binds to while it has work and gives up when idle. No two operations of one serial queue
 * ever run at the same time (a call or run from inside an operation nests on the same thread).
 *
 * Every operation is told whether it runs for real (free_only 0, robj the serial queue's record) or only
 * releases its arguments (free_only 1: cleared, robj the record; or freed, robj HURO_REFOBJ_GONE).
 * Destruction is the reference object's (huro_ref_destroy).
 *
 * Results: a handle or 0 on success, -1 with errno on failure. */
#ifndef HURO_QUEUE_H
#define HURO_QUEUE_H

#include <stdarg.h>
#include <stdint.h>

#include "huro_mpq.h"
#include "huro_refobj.h"
#include "huro_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*huro_queue_func_t)(huro_refobj_t robj, int free_only, const huro_ts_t *queued_ts, uintptr_t argc,
                                  uintptr_t *argv);

/* queue_q with bit 15 set (such as -1): shared mode on GENP; any other value: the dedicated queue. */
huro_ref_t huro_queue_create(void *arg, huro_ref_dtor_t dtor, huro_mpq_t queue_q);

/* Lists the operation and has it run asynchronously. EINVAL: no live serial queue; EAGAIN: the list is
 * full; E2BIG: more than 64 words in the variadic and va_list forms; the queue's errno otherwise. */
int huro_queue_add(huro_ref_t queue, const char *f_name, huro_queue_func_t f, uintptr_t argc, ...);
int huro_queue_add_args(huro_ref_t queue, const char *f_name, huro_queue_func_t f, uintptr_t argc, va_list args);
int huro_queue_add_argv(huro_ref_t queue, const char *f_name, huro_queue_func_t f, uintptr_t argc, uintptr_t *argv);
/* Lists the operation and returns once it, and everything listed before it, has run. */
int huro_queue_call(huro_ref_t queue, const char *f_name, huro_queue_func_t f, uintptr_t argc, ...);
int huro_queue_call_args(huro_ref_t queue, const char *f_name, huro_queue_func_t f, uintptr_t argc, va_list args);
int huro_queue_call_argv(huro_ref_t queue, const char *f_name, huro_queue_func_t f, uintptr_t argc, uintptr_t *argv);
/* As call when the caller runs on the queue the serial queue uses now, as add otherwise. */
int huro_queue_run(huro_ref_t queue, const char *f_name, huro_queue_func_t f, uintptr_t argc, ...);
int huro_queue_run_args(huro_ref_t queue, const char *f_name, huro_queue_func_t f, uintptr_t argc, va_list args);
int huro_queue_run_argv(huro_ref_t queue, const char *f_name, huro_queue_func_t f, uintptr_t argc, uintptr_t *argv);

/* Most operations waiting at a time (no limit at creation). EINVAL for 0 or no live serial queue. */
int huro_queue_set_max(huro_ref_t queue, uint32_t max);
/* Operations waiting, or -1 with EINVAL. */
int huro_queue_count(huro_ref_t queue);
/* Removes every waiting operation, calling each with free_only 1; the number removed. */
int huro_queue_clear(huro_ref_t queue);
/* From inside a running operation: its argument word n. EINVAL: no queue or no live serial queue; EPERM:
 * not on the serial queue's processing queue, or nothing runs; ENOENT: n not below the word count. */
int huro_queue_run_func_arg(huro_ref_t queue, uintptr_t n, uintptr_t *arg_p);

#ifdef __cplusplus
}
#endif

#endif

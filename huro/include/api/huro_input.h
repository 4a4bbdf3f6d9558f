/* Inputs: a reference object through which callers on any thread hand work to one consumer.
 *
 * A synchronous input (waitings_max 0) runs each operation at once by a synchronous call on its queue
 * and returns when it has run. An asynchronous input keeps at most waitings_max waiting operations and
 * runs them one at a time, oldest first, on its queue; a full list refuses new work with EBUSY instead of
 * blocking. The queue is a dedicated one given at creation, or a GENP queue.
 *
 * Operations are told whether they run for real (freed 0) or are being released unrun (freed 1).
 * Destruction is the reference object's (huro_ref_destroy).
 *
 * Results: a handle or 0 on success, -1 with errno on failure. */
#ifndef HURO_INPUT_H
#define HURO_INPUT_H

#include <stdarg.h>
#include <stdint.h>

#include "huro_mpq.h"
#include "huro_refobj.h"
#include "huro_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* freed 0: robj is the input's record (for a synchronous input whose object is gone, HURO_REFOBJ_GONE);
 * freed 1: release the arguments only. */
typedef void (*huro_input_func_t)(huro_refobj_t robj, int freed, uintptr_t argc, uintptr_t *argv);

/* input_q with bit 15 set (such as -1) selects GENP, another value is the dedicated queue. */
huro_ref_t huro_input_create(void *arg, huro_ref_dtor_t dtor, uintptr_t waitings_max, huro_mpq_t input_q);

/* Submits one operation. EINVAL: no live input; EBUSY: the asynchronous list is full; E2BIG: more than 64
 * words in the variadic and va_list forms, or more than 63 for a synchronous input; otherwise the errno of
 * the queue call. */
int huro_input_exec(huro_ref_t input, const char *f_name, huro_input_func_t f, uintptr_t argc, ...);
int huro_input_exec_args(huro_ref_t input, const char *f_name, huro_input_func_t f, uintptr_t argc, va_list args);
int huro_input_exec_argv(huro_ref_t input, const char *f_name, huro_input_func_t f, uintptr_t argc, uintptr_t *argv);

/* Waiting operations of an asynchronous input; EINVAL for a synchronous one or no live input. */
int huro_input_waitings_count(huro_ref_t input);
/* Takes the oldest waiting operation off and calls it with freed 1. EINVAL: synchronous input or no live
 * input; ENOENT: nothing waits. */
int huro_input_remove_waitings_head(huro_ref_t input);

#ifdef __cplusplus
}
#endif

#endif

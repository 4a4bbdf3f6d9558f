/* Reference objects: a pointer (the object's argument) behind an integer handle, with a usage count and a
 * stop lock, so that work on the object can be queued to other threads without reaching it after it has
 * been destroyed.
 *
 * A function queued with a reference-object handle (huro_mpq.h) runs bound to the object: while it runs
 * the object cannot be destroyed (unless it was created modify_async), and once the object has been
 * destroyed later functions receive HURO_REFOBJ_GONE instead of the object.
 *
 * Results: the handle or 0 on success, -1 with errno on failure. */
#ifndef HURO_REFOBJ_H
#define HURO_REFOBJ_H

#include <stdarg.h>
#include <stdint.h>

#include "huro_mpq.h"
#include "huro_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs once with the argument when the object's record is freed. */
typedef void (*huro_ref_dtor_t)(void *arg);
/* An operation on the object: its argument and the caller's words. */
typedef void (*huro_ref_func_t)(void *arg, uintptr_t argc, uintptr_t *argv);

/* A plain reference object. Non-zero flags:
 *   modify_async: bound functions run without the stop lock; writers and destruction do not wait for them;
 *   recursive:    a thread holding a read lock may read-lock again;
 *   caller_free:  a destruction with delete waits until only the destroying thread holds the object, so
 *                 the object is freed on that thread.
 * EOVERFLOW when the handle table is full. */
huro_ref_t huro_ref_create(void *arg, huro_ref_dtor_t dtor, int modify_async, int recursive, int caller_free);

/* f(arg, argc, argv) while holding a get, without locking and without testing the destroyed mark.
 * EINVAL: no live handle. */
int huro_ref_hold(huro_ref_t ref, huro_ref_func_t f, uintptr_t argc, ...);
int huro_ref_hold_args(huro_ref_t ref, huro_ref_func_t f, uintptr_t argc, va_list args);
int huro_ref_hold_argv(huro_ref_t ref, huro_ref_func_t f, uintptr_t argc, uintptr_t *argv);

/* f under the read lock. EINVAL: no live handle; EPERM: the object is destroyed. Inside a function bound
 * to the object the bound hold is used and nothing is locked again. */
int huro_ref_read(huro_ref_t ref, huro_ref_func_t f, uintptr_t argc, ...);
int huro_ref_read_args(huro_ref_t ref, huro_ref_func_t f, uintptr_t argc, va_list args);
int huro_ref_read_argv(huro_ref_t ref, huro_ref_func_t f, uintptr_t argc, uintptr_t *argv);

/* f under the write lock. EINVAL: no live handle; EPERM: the object is destroyed. Inside a function bound
 * to the object the bound shared hold is upgraded and given back as shared afterwards; when another
 * thread is upgrading its own bound hold on the same object at that moment, waiting would deadlock both,
 * so this call fails with EDEADLK and f does not run. */
int huro_ref_write(huro_ref_t ref, huro_ref_func_t f, uintptr_t argc, ...);
int huro_ref_write_args(huro_ref_t ref, huro_ref_func_t f, uintptr_t argc, va_list args);
int huro_ref_write_argv(huro_ref_t ref, huro_ref_func_t f, uintptr_t argc, uintptr_t *argv);

/* f under the read lock, on the object a bound function received (no table lookup).
 * EINVAL for HURO_REFOBJ_GONE or NULL; EPERM when the object is destroyed. */
int huro_refobj_read(huro_refobj_t robj, huro_ref_func_t f, uintptr_t argc, ...);
int huro_refobj_read_args(huro_refobj_t robj, huro_ref_func_t f, uintptr_t argc, va_list args);
int huro_refobj_read_argv(huro_refobj_t robj, huro_ref_func_t f, uintptr_t argc, uintptr_t *argv);

/* The object's argument and handle. */
void *huro_refobj_arg(huro_refobj_t robj);
huro_ref_t huro_refobj_id(huro_refobj_t robj);

/* Marks the object destroyed, waiting for every read lock, write operation and (unless modify_async)
 * bound function to end. With do_delete the handle is freed as well and the table's usage dropped.
 * ENOENT: no live handle; EPERM: already destroyed and do_delete is 0; EINVAL: another deletion came
 * first. Calling it from a function bound to the object (not modify_async), while holding a read lock
 * on it, or from inside a write operation on it ends the process: the exclusive lock could never be had. */
int huro_ref_destroy(huro_ref_t ref, int do_delete);

#ifdef __cplusplus
}
#endif

#endif

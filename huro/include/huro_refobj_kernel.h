// Reference objects, the platform's own layer (C++ only): the base record that derived types (serial
// queues, inputs, tasks) extend, typed creation, lookup and release, and the binding of queued calls.
#ifndef HURO_REFOBJ_KERNEL_H
#define HURO_REFOBJ_KERNEL_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "huro_lock.h"
#include "huro_rbtree.h"
#include "huro_refobj.h"
#include "huro_thread.h"

extern "C" {

#define REFOBJ_F_DESTROYED 0x80000000u
#define REFOBJ_F_MODIFY_ASYNC 0x40000000u
#define REFOBJ_F_RDLOCK_RECURSIVE 0x20000000u
#define REFOBJ_F_CALLER_FREE 0x10000000u

/* The handle table stops growing at this many slots (8 static slots, then steps of 64). */
#define REFOBJ_TABLE_LIMIT 20480

struct refobj;

/* Constructor of a derived type: returns 0, or minus an errno value that refuses the creation. */
typedef int (*refobj_ctor_t)(struct refobj *robj, void *arg, huro_ref_dtor_t dtor, int modify_async,
                             int rdlock_recursive, int caller_free, va_list args);
typedef void (*refobj_dtor_t)(struct refobj *robj);

struct refobj_type {
    size_t obj_size; /* size of the derived record, at least sizeof(struct refobj) */
    refobj_ctor_t ctor;
    refobj_dtor_t dtor;
};

/* A derived record begins with this one. */
struct refobj {
    const struct refobj_type *type;
    void *arg;
    huro_ref_dtor_t dtor;
    huro_ref_t obj_id;
    std::atomic<int> usage; /* 1 held by the table, plus 1 per get in progress */
    /* Shared: read operations and bound functions; exclusive: write operations and destruction. */
    k_rwlock_t stop_lock;
    std::atomic<uint32_t> flags; /* REFOBJ_F_* */
    k_rwlock_t thread_nodes_lock;
    struct huro_rb_root thread_nodes; /* struct robj_thread_node, by thread id */
};

/* One per thread that has locked the object or (caller_free) got it. Only its own thread changes its
 * counts; usage is atomic because the clean-up reads it from another thread. */
struct robj_thread_node {
    struct huro_rb_node rb_node;
    k_thread_t thread_id;
    std::atomic<uint32_t> usage; /* 1 held by the tree, plus 1 per use in progress on this thread */
    uint32_t get_count;
    int32_t lock_count; /* read locks held; INT32_MIN while the write lock is held */
    huro_ts_t active_ts;
};

extern const struct refobj_type refobj_type_obj;

/* The base constructor and destructor, for derived types to call first and last. */
int refobj_ctor(struct refobj *robj, void *arg, huro_ref_dtor_t dtor, int modify_async, int rdlock_recursive,
                int caller_free, va_list args);
void refobj_dtor(struct refobj *robj);

/* The new record, or an error value: minus an errno in the top 4095 values of the pointer range
 * (refobj_is_err, refobj_err). The extra arguments reach the type's constructor. */
struct refobj *refobj_create(const struct refobj_type *type, void *arg, huro_ref_dtor_t dtor, int modify_async,
                             int rdlock_recursive, int caller_free, ...);
static inline int refobj_is_err(const void *p)
{
    return (uintptr_t)p >= (uintptr_t)-4095;
}
static inline int refobj_err(const void *p)
{
    return (int)(intptr_t)p;
}

/* The record with a get held, or NULL. */
struct refobj *refobj_get(huro_ref_t ref);
void refobj_put(struct refobj *robj);
/* 0, or -1 when the object is destroyed (the lock is then already given back). */
int refobj_rdlock(struct refobj *robj);
void refobj_rdunlock(struct refobj *robj);

/* Binding of a queued call, on the target's thread around the invocation. get returns NULL for a handle
 * with bit 15 set, HURO_REFOBJ_GONE for a stale handle or a destroyed object, else the object with a get
 * and (unless modify_async) the stop lock held shared; *locked tells put what to give back. */
huro_refobj_t mpq_invoke_refobj_get(huro_ref_t ref, int *locked);
void mpq_invoke_refobj_put(huro_refobj_t robj, int locked);

/* Platform start-up hook. */
void k_refobj_init(void);

#ifdef VELMO_TESTING
/* Records in the object's per-thread tree. */
size_t refobj_test_thread_nodes(huro_ref_t ref);
/* Moves every idle thread record of the object this far into the past, so the clean-up can be tested
 * without waiting a minute. */
void refobj_test_age_thread_nodes(huro_ref_t ref, huro_ts_t ms);
/* A smaller growth limit for the handle table (REFOBJ_TABLE_LIMIT restores it). */
void refobj_test_set_table_limit(uint32_t limit);
#endif

}  // extern "C"

#endif

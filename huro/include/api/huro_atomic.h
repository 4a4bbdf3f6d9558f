/* Atomic counters. read and set are single word accesses (relaxed atomics, so the race detector sees
 * them as atomic); every other operation is one read-modify-write with full ordering.
 * Note the operand order: add_return/sub_return take the operand first and the counter second. */
#ifndef HURO_ATOMIC_H
#define HURO_ATOMIC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int huro_atomic_t;
typedef intptr_t huro_atomic_intptr_t;

#define HURO_ATOMIC_INIT(i) (i)

static inline int huro_atomic_read(const huro_atomic_t *v) { return __atomic_load_n(v, __ATOMIC_RELAXED); }
static inline void huro_atomic_set(huro_atomic_t *v, int i) { __atomic_store_n(v, i, __ATOMIC_RELAXED); }
static inline void huro_atomic_inc(huro_atomic_t *v) { __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST); }
static inline void huro_atomic_dec(huro_atomic_t *v) { __atomic_sub_fetch(v, 1, __ATOMIC_SEQ_CST); }
static inline int huro_atomic_add_return(int i, huro_atomic_t *v) { return __atomic_add_fetch(v, i, __ATOMIC_SEQ_CST); }
static inline int huro_atomic_sub_return(int i, huro_atomic_t *v) { return __atomic_sub_fetch(v, i, __ATOMIC_SEQ_CST); }
static inline int huro_atomic_inc_and_test(huro_atomic_t *v) { return __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST) == 0; }
static inline int huro_atomic_dec_and_test(huro_atomic_t *v) { return __atomic_sub_fetch(v, 1, __ATOMIC_SEQ_CST) == 0; }
static inline int huro_atomic_cmpxchg(huro_atomic_t *v, int old_value, int new_value)
{
    __atomic_compare_exchange_n(v, &old_value, new_value, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return old_value;
}
static inline int huro_atomic_xchg(huro_atomic_t *v, int new_value)
{
    return __atomic_exchange_n(v, new_value, __ATOMIC_SEQ_CST);
}

static inline intptr_t huro_atomic_intptr_read(const huro_atomic_intptr_t *v)
{
    return __atomic_load_n(v, __ATOMIC_RELAXED);
}
static inline void huro_atomic_intptr_set(huro_atomic_intptr_t *v, intptr_t i) { __atomic_store_n(v, i, __ATOMIC_RELAXED); }
static inline void huro_atomic_intptr_inc(huro_atomic_intptr_t *v) { __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST); }
static inline void huro_atomic_intptr_dec(huro_atomic_intptr_t *v) { __atomic_sub_fetch(v, 1, __ATOMIC_SEQ_CST); }
static inline int huro_atomic_intptr_add_return(intptr_t i, huro_atomic_intptr_t *v)
{
    return (int)__atomic_add_fetch(v, i, __ATOMIC_SEQ_CST);
}
static inline int huro_atomic_intptr_sub_return(intptr_t i, huro_atomic_intptr_t *v)
{
    return (int)__atomic_sub_fetch(v, i, __ATOMIC_SEQ_CST);
}
static inline int huro_atomic_intptr_inc_and_test(huro_atomic_intptr_t *v)
{
    return __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST) == 0;
}
static inline int huro_atomic_intptr_dec_and_test(huro_atomic_intptr_t *v)
{
    return __atomic_sub_fetch(v, 1, __ATOMIC_SEQ_CST) == 0;
}
static inline intptr_t huro_atomic_intptr_cmpxchg(huro_atomic_intptr_t *v, intptr_t old_value, intptr_t new_value)
{
    __atomic_compare_exchange_n(v, &old_value, new_value, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return old_value;
}
static inline intptr_t huro_atomic_intptr_xchg(huro_atomic_intptr_t *v, intptr_t new_value)
{
    return __atomic_exchange_n(v, new_value, __ATOMIC_SEQ_CST);
}

/* ThreadSanitizer does not model stand-alone fences (GCC warns about them there); the fences are still emitted, so
 * code that orders plain accesses only through them shows up in race reports rather than misbehaving. */
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
static inline void huro_mb(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
static inline void huro_rmb(void) { __atomic_thread_fence(__ATOMIC_ACQUIRE); }
static inline void huro_wmb(void) { __atomic_thread_fence(__ATOMIC_RELEASE); }
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#ifdef __cplusplus
}
#endif

#endif

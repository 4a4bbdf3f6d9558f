/* Queue pools: a set of message queues that grows on demand. Work queued to a pool goes to its queue
 * with the least pending work; a new queue thread is started when every existing one is busy and the
 * pool still has room. A pool may shrink when its queues stay idle.
 *
 * Four pools exist from platform start, empty until their first work: CPUP and GPUP (one queue per
 * processor), GENP (two per processor) and LTWP, the long-wait pool for blocking work (up to 64 queues,
 * shrunk when idle: each queue checks every 1000 ms; the 3rd to 5th idle check in a row remove the
 * pool's last queue, the 6th all of them).
 *
 * Pool queues are protected: huro_mpq_destroy refuses them; only the pool ends them. */
#ifndef HURO_MPQP_H
#define HURO_MPQP_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "huro_mpq.h"
#include "huro_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mpq_pool *huro_mpqp_t;

#define HURO_MPQP_MAX_SIZE 65536
/* Idle checks before shrinking may not exceed this (twice it still fits an int count). */
#define HURO_MPQP_MAX_IDLES 715827882

/* A pool of at most pool_size (1..65536) queues of priority pri (0..5) and limit max (1..1000000).
 * max_idles: idle checks before shrinking, negative for never (0 is refused). name (cut to 15
 * characters) names the queues "<name>.<index>". init and fini run with arg on each queue's thread at
 * its start and end. NULL with EINVAL for refused arguments. */
huro_mpqp_t huro_mpqp_create(int pool_size, int pri, int max, int max_idles, const char *name, huro_mpq_init_t init,
                             huro_mpq_fini_t fini, void *arg);

/* Queue f on the least-loaded queue (as huro_mpq_queue, with done queue dq and reference object ref).
 * Returns the chosen queue's handle, or -1 with errno (E2BIG above 64 words, the queue's errno). */
huro_mpq_t huro_mpqp_queue(huro_mpqp_t pool, huro_mpq_t dq, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f,
                           uintptr_t argc, ...);
huro_mpq_t huro_mpqp_queue_args(huro_mpqp_t pool, huro_mpq_t dq, huro_ref_t ref, const char *f_name,
                                huro_mpq_func_argv_t f, uintptr_t argc, va_list args);
huro_mpq_t huro_mpqp_queue_argv(huro_mpqp_t pool, huro_mpq_t dq, huro_ref_t ref, const char *f_name,
                                huro_mpq_func_argv_t f, uintptr_t argc, const uintptr_t *argv);
huro_mpq_t huro_mpqp_queue_data(huro_mpqp_t pool, huro_mpq_t dq, huro_ref_t ref, const char *f_name,
                                huro_mpq_func_data_t f, size_t len, const void *data);

/* Synchronous forms: return the chosen queue's handle once f has run there. */
huro_mpq_t huro_mpqp_call(huro_mpqp_t pool, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f, uintptr_t argc,
                          ...);
huro_mpq_t huro_mpqp_call_args(huro_mpqp_t pool, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f,
                               uintptr_t argc, va_list args);
huro_mpq_t huro_mpqp_call_argv(huro_mpqp_t pool, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f,
                               uintptr_t argc, uintptr_t *argv);
huro_mpq_t huro_mpqp_call_data(huro_mpqp_t pool, huro_ref_t ref, const char *f_name, huro_mpq_func_data_t f, size_t len,
                               void *data);

/* Runs f once, after everything queued so far on every queue of the pool, on whichever queue finishes
 * its earlier work last; then, when dq is a live queue, f once more there (as a done step). 0 or -1.
 * Only the variadic form refuses more than 64 words (E2BIG). */
int huro_mpqp_pool_tail_queue(huro_mpqp_t pool, huro_mpq_t dq, huro_ref_t ref, const char *f_name,
                              huro_mpq_func_argv_t f, uintptr_t argc, ...);
int huro_mpqp_pool_tail_queue_args(huro_mpqp_t pool, huro_mpq_t dq, huro_ref_t ref, const char *f_name,
                                   huro_mpq_func_argv_t f, uintptr_t argc, va_list args);
int huro_mpqp_pool_tail_queue_argv(huro_mpqp_t pool, huro_mpq_t dq, huro_ref_t ref, const char *f_name,
                                   huro_mpq_func_argv_t f, uintptr_t argc, const uintptr_t *argv);

/* Destroys the pool's last queue when at least two exist and it is not leased; EPERM otherwise (EINVAL
 * for a NULL pool). */
int huro_mpqp_shrink(huro_mpqp_t pool);
/* Destroys every queue of the pool, leased or not; with wait, returns when all are gone. */
int huro_mpqp_shrink_all(huro_mpqp_t pool, int wait);
/* Destroys all queues and frees the pool; does nothing for the four built-in pools. */
int huro_mpqp_destroy(huro_mpqp_t pool, int wait);

huro_mpqp_t huro_cpup(void);
huro_mpqp_t huro_gpup(void);
huro_mpqp_t huro_genp(void);
huro_mpqp_t huro_ltwp(void);

/* Leases a GENP queue (a leased queue is never shrunk away singly): its handle, or -1 with errno. */
huro_mpq_t huro_mpq_alloc(void);
/* Ends a lease: EINVAL when qid is no GENP queue, EPERM when it is not leased. */
int huro_mpq_free(huro_mpq_t qid);

/* Internal, for tasks: choose and reserve a GENP queue (-1 on failure), drop that reservation (-1 when
 * the queue is gone), queue on the best GENP queue ignoring its limit (E2BIG above 64 words). */
huro_mpq_t genp_best_q_get(void);
int mpqp_best_q_put(huro_mpq_t qid);
int genp_queue_no_fail_argv(huro_mpq_t dq, huro_ref_t ref, const char *f_name, huro_mpq_func_argv_t f, uintptr_t argc,
                            const uintptr_t *argv);
/* Destroys all queues of the four built-in pools without waiting. */
void mpqp_shrink_pools(void);
/* Platform start-up: the built-in pools (a failure ends the process). */
void k_mpqp_init(void);

#ifdef VELMO_TESTING
/* Queues the pool has now, and the handle of its queue at index i (-1 when none). */
int mpqp_test_queue_count(huro_mpqp_t pool);
huro_mpq_t mpqp_test_queue(huro_mpqp_t pool, int i);
/* Called on a pool queue at each of its idle checks, with the queue and its count of idle checks in a row,
 * before any shrinking that count causes; NULL removes it. */
typedef void (*mpqp_idle_check_hook_t)(huro_mpq_t q, int idle_count);
void mpqp_test_set_idle_check_hook(mpqp_idle_check_hook_t hook);
#endif

#ifdef __cplusplus
}
#endif

#endif

/* Per-queue timers.
 *
 * A timer belongs to one queue and its function always runs on that queue's thread, in the loop turn
 * after the queued functions. Timers are named by handles, so a handle that outlives its timer fails a
 * lookup (ENOENT) instead of reaching freed memory. Every change is carried out on the owning queue:
 * from another thread it is a synchronous call onto the owner. The forms without _on_q work on the
 * calling thread's queue (a thread without one gets a foreign queue object, see huro_mpq_current).
 *
 * Creating and setting forms return the new handle; the others 0; failures -1 with errno. */
#ifndef HURO_MPQ_TIMER_H
#define HURO_MPQ_TIMER_H

#include <stdint.h>

#include "huro_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The interval of a one-shot timer. */
#define HURO_TIMER_ONESHOT ((uintptr_t)-1)
/* Argument words a timer stores. The _on_q forms carry their own words in the synchronous call, so they
 * accept fewer: 60 for the create forms and 59 for the set forms. */
#define HURO_TIMER_MAX_ARGS 64
#define HURO_TIMER_ON_Q_CREATE_MAX_ARGS 60
#define HURO_TIMER_ON_Q_SET_MAX_ARGS 59

/* now_p points at the tick (ms) of the current timer pass; argv at the words stored in the timer. */
typedef void (*huro_timer_func_t)(huro_timer_t timer, const huro_ts_t *now_p, uintptr_t argc, uintptr_t *argv);
/* Runs exactly once, when the timer record is freed, with the stored words. */
typedef void (*huro_obj_dtor_t)(uintptr_t argc, uintptr_t *argv);

/* Periodic timer, inactive until rescheduled. */
huro_timer_t huro_mpq_create_timer(uintptr_t interval, huro_timer_func_t func, huro_obj_dtor_t dtor, uintptr_t argc,
                                   ...);
huro_timer_t huro_mpq_create_timer_on_q(huro_mpq_t qid, uintptr_t interval, huro_timer_func_t func,
                                        huro_obj_dtor_t dtor, uintptr_t argc, ...);
/* One-shot timer, inactive until rescheduled. */
huro_timer_t huro_mpq_create_oneshot_timer(huro_timer_func_t func, huro_obj_dtor_t dtor, uintptr_t argc, ...);
huro_timer_t huro_mpq_create_oneshot_timer_on_q(huro_mpq_t qid, huro_timer_func_t func, huro_obj_dtor_t dtor,
                                                uintptr_t argc, ...);
/* Periodic timer, first firing at now + interval. */
huro_timer_t huro_mpq_set_timer(uintptr_t interval, huro_timer_func_t func, huro_obj_dtor_t dtor, uintptr_t argc,
                                ...);
huro_timer_t huro_mpq_set_timer_on_q(huro_mpq_t qid, uintptr_t interval, huro_timer_func_t func,
                                     huro_obj_dtor_t dtor, uintptr_t argc, ...);
/* One-shot timer firing at the absolute tick expire_time (not 0). */
huro_timer_t huro_mpq_set_oneshot_timer(huro_ts_t expire_time, huro_timer_func_t func, huro_obj_dtor_t dtor,
                                        uintptr_t argc, ...);
huro_timer_t huro_mpq_set_oneshot_timer_on_q(huro_mpq_t qid, huro_ts_t expire_time, huro_timer_func_t func,
                                             huro_obj_dtor_t dtor, uintptr_t argc, ...);

/* (Re)starts at now + interval and keeps that interval as the period; a negative interval stands for the
 * timer's own (EINVAL for a one-shot timer, which has none). */
int huro_mpq_resched_timer(huro_timer_t timer, intptr_t interval);
/* (Re)starts to fire once at the absolute time; the timer becomes one-shot for good. */
int huro_mpq_resched_oneshot_timer(huro_timer_t timer, huro_ts_t expire_time);
/* Takes the timer out of the active order; it may be rescheduled. */
int huro_mpq_cancel_timer(huro_timer_t timer);
/* The handle is dead at once; the record and its destructor follow when the last user lets go. */
int huro_mpq_kill_timer(huro_timer_t timer);

/* Queries, answered on the caller's thread. */
int huro_mpq_timer_interval(huro_timer_t timer, uintptr_t *interval_p);
int huro_mpq_timer_active(huro_timer_t timer, int *active_p);
int huro_mpq_timer_arg(huro_timer_t timer, uintptr_t n, uintptr_t *arg_p);

#ifdef __cplusplus
}
#endif

#endif

/*
 * Locks of the platform: mutexes, the upgradable reader-writer lock, condition variables on the monotonic clock
 * and events.
 *
 * The k_ functions work on records embedded in the caller's own structures (the platform's layer); the huro_
 * functions work on heap objects made by their _create function. Misuse of a lock and any failed POSIX lock call
 * end the process; the try forms return 1 when the lock was taken and 0 otherwise.
 */
#ifndef HURO_LOCK_H
#define HURO_LOCK_H

#include <pthread.h>
#include <stdint.h>

#if defined(__GLIBC__) && !defined(__USE_XOPEN2K)
#error "the platform locks need POSIX.1-2008: compile with _POSIX_C_SOURCE 200809L, _DEFAULT_SOURCE or _GNU_SOURCE"
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef pthread_mutex_t k_lock_t;
typedef pthread_cond_t k_cond_t;
typedef pthread_rwlock_t k_raw_rwlock_t;

/*
 * Upgradable reader-writer lock. Writers and upgraders hold `lk` for as long as they hold the lock exclusively, so
 * an upgrade cannot be overtaken by a writer. rd2wrlock_count is 1 while an upgrade holds `lk`; it is only accessed
 * atomically.
 */
typedef struct k_rwlock {
    k_lock_t lk;
    int32_t rd2wrlock_count;
    k_raw_rwlock_t rw;
} k_rwlock_t;

/* Event states kept in k_sync_t.result. */
#define K_EVENT_CLEAR 0
#define K_EVENT_SET 0x5F534554
#define K_EVENT_PULSED 0x50554C53

/* An event, or a one-shot handshake whose result carries a marker or a pointer. */
typedef struct k_sync {
    k_lock_t mutex;
    k_cond_t cond;
    uintptr_t result;
} k_sync_t;
typedef k_sync_t k_event_t;

typedef struct huro_lock_s *huro_lock_t;
typedef struct huro_rwlock_s *huro_rwlock_t;
typedef struct huro_cond_s *huro_cond_t;
typedef struct huro_event_s *huro_event_t;

/* Mutexes. */
void k_lock_init(k_lock_t *lock);
void k_lock_init_recursive(k_lock_t *lock);
void k_lock_lock(k_lock_t *lock);
int k_lock_trylock(k_lock_t *lock);
void k_lock_unlock(k_lock_t *lock);
void k_lock_destroy(k_lock_t *lock);

huro_lock_t huro_lock_create(int recursive);
void huro_lock_lock(huro_lock_t lock);
void huro_lock_unlock(huro_lock_t lock);
int huro_lock_trylock(huro_lock_t lock);
void huro_lock_destroy(huro_lock_t lock);

/* The plain reader-writer lock. */
void k_raw_rwlock_init(k_raw_rwlock_t *rw);
void k_raw_rwlock_rdlock(k_raw_rwlock_t *rw);
int k_raw_rwlock_tryrdlock(k_raw_rwlock_t *rw);
void k_raw_rwlock_wrlock(k_raw_rwlock_t *rw);
int k_raw_rwlock_trywrlock(k_raw_rwlock_t *rw);
void k_raw_rwlock_rdunlock(k_raw_rwlock_t *rw);
void k_raw_rwlock_wrunlock(k_raw_rwlock_t *rw);
void k_raw_rwlock_destroy(k_raw_rwlock_t *rw);

/*
 * The upgradable reader-writer lock. Writers poll in 10-microsecond steps rather than block inside the inner lock.
 * A lock taken by rd2wrlock is given back with wr2rdlock and then rdunlock; one taken by wrlock or trywrlock with
 * wrunlock, or with wr2rdlock and then rdunlock.
 *
 * rd2wrlock upgrades a held shared lock and returns 0. Only one thread may upgrade a lock at a time: while another
 * thread holds an upgrade, waiting would deadlock both, so a second upgrader gets -EDEADLK and still holds only its
 * shared lock; it must give that back (rdunlock) before it tries again.
 */
void k_rwlock_init(k_rwlock_t *rwlock);
void k_rwlock_rdlock(k_rwlock_t *rwlock);
int k_rwlock_tryrdlock(k_rwlock_t *rwlock);
void k_rwlock_wrlock(k_rwlock_t *rwlock);
int k_rwlock_trywrlock(k_rwlock_t *rwlock);
void k_rwlock_rdunlock(k_rwlock_t *rwlock);
void k_rwlock_wrunlock(k_rwlock_t *rwlock);
int k_rwlock_rd2wrlock(k_rwlock_t *rwlock);
void k_rwlock_wr2rdlock(k_rwlock_t *rwlock);
void k_rwlock_destroy(k_rwlock_t *rwlock);

huro_rwlock_t huro_rwlock_create(void);
void huro_rwlock_rdlock(huro_rwlock_t rwlock);
int huro_rwlock_tryrdlock(huro_rwlock_t rwlock);
void huro_rwlock_wrlock(huro_rwlock_t rwlock);
int huro_rwlock_trywrlock(huro_rwlock_t rwlock);
void huro_rwlock_rdunlock(huro_rwlock_t rwlock);
void huro_rwlock_wrunlock(huro_rwlock_t rwlock);
int huro_rwlock_rd2wrlock(huro_rwlock_t rwlock);
void huro_rwlock_wr2rdlock(huro_rwlock_t rwlock);
void huro_rwlock_destroy(huro_rwlock_t rwlock);

/* Condition variables, always on the monotonic clock. timedwait takes milliseconds (a negative time-out waits
 * without limit) and returns 1 when woken, 0 when the time ran out. As usual, a waiter re-checks its predicate
 * after waking. */
void k_cond_init(k_cond_t *cond);
void k_cond_signal(k_cond_t *cond);
void k_cond_broadcast(k_cond_t *cond);
void k_cond_wait(k_cond_t *cond, k_lock_t *lock);
int k_cond_timedwait(k_cond_t *cond, k_lock_t *lock, intptr_t timeo);
void k_cond_destroy(k_cond_t *cond);

huro_cond_t huro_cond_create(void);
void huro_cond_signal(huro_cond_t cond);
void huro_cond_broadcast(huro_cond_t cond);
void huro_cond_wait(huro_cond_t cond, huro_lock_t lock);
int huro_cond_timedwait(huro_cond_t cond, huro_lock_t lock, intptr_t timeo);
void huro_cond_destroy(huro_cond_t cond);

/*
 * Events. set releases every waiter and stays set until reset; pulse releases one waiter and is consumed by it
 * (pulsing a set event turns it into a pulse). A wait returns only once the event is set or pulsed: spurious
 * wake-ups do not end it. timedwait returns 1 when the event was or became set or pulsed, 0 when the time-out
 * (milliseconds) ran out; a negative time-out waits without limit.
 */
void k_event_init(k_event_t *event);
void k_event_set(k_event_t *event);
void k_event_pulse(k_event_t *event);
void k_event_wait(k_event_t *event);
int k_event_timedwait(k_event_t *event, intptr_t timeo);
void k_event_reset(k_event_t *event);
void k_event_destroy(k_event_t *event);

huro_event_t huro_event_create(void);
void huro_event_set(huro_event_t event);
void huro_event_pulse(huro_event_t event);
void huro_event_wait(huro_event_t event);
int huro_event_timedwait(huro_event_t event, intptr_t timeo);
void huro_event_reset(huro_event_t event);
void huro_event_destroy(huro_event_t event);

#ifdef __cplusplus
}

namespace huro {

/* Scope guards for the embedded records. */
class lock_guard {
   public:
    explicit lock_guard(k_lock_t *lock) : lock_(lock) { k_lock_lock(lock_); }
    ~lock_guard() { k_lock_unlock(lock_); }
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;

   private:
    k_lock_t *lock_;
};

class read_guard {
   public:
    explicit read_guard(k_rwlock_t *rwlock) : rwlock_(rwlock) { k_rwlock_rdlock(rwlock_); }
    ~read_guard() { k_rwlock_rdunlock(rwlock_); }
    read_guard(const read_guard &) = delete;
    read_guard &operator=(const read_guard &) = delete;

   private:
    k_rwlock_t *rwlock_;
};

class write_guard {
   public:
    explicit write_guard(k_rwlock_t *rwlock) : rwlock_(rwlock) { k_rwlock_wrlock(rwlock_); }
    ~write_guard() { k_rwlock_wrunlock(rwlock_); }
    write_guard(const write_guard &) = delete;
    write_guard &operator=(const write_guard &) = delete;

   private:
    k_rwlock_t *rwlock_;
};

}  // namespace huro
#endif

#endif /* HURO_LOCK_H */

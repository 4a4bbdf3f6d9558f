// Mutexes, the upgradable reader-writer lock, monotonic condition variables and events over POSIX threads.
#include "huro_lock.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include "huro_log.h"
#include "huro_mm.h"
#include "huro_time.h"

// The public handles wrap the kernel primitives, so each huro_* call is an allocation, a free or a
// plain forward to the k_* form.
struct huro_lock_s {
    k_lock_t lock;
};
struct huro_rwlock_s {
    k_rwlock_t rwlock;
};
struct huro_cond_s {
    k_cond_t cond;
};
struct huro_event_s {
    k_event_t event;
};

namespace {

// Writers and competing upgraders poll in steps of this length instead of blocking inside the inner lock.
constexpr uint64_t kPollStepUs = 10;
constexpr long kNsPerSec = 1000000000L;

// A failed lock primitive means a broken invariant (a lock used after destroy, unlocked by a non-owner, destroyed
// while held): report it and end the process.
[[noreturn]] __attribute__((noinline)) void _lock_failed(const char *what, int err, void *caller)
{
    bug_slowpath(__FILE__, __LINE__, caller, "%s failed: %s\n", what, strerror(err));
}

// Any nonzero return of the wrapped pthread call is fatal. The return address is taken inside the
// k_* function holding the macro, so the report points at that function's caller.
#define _CHECK(call)                                                                                \
    do {                                                                                            \
        const int _err = (call);                                                                    \
        if (__builtin_expect(_err != 0, 0)) _lock_failed(#call, _err, __builtin_return_address(0)); \
    } while (0)

// A try form: 1 when taken, 0 when busy, fatal otherwise.
#define _TRY(call, busy)                                        \
    do {                                                        \
        const int _err = (call);                                \
        if (_err == 0) return 1;                                \
        if (_err == (busy)) return 0;                           \
        _lock_failed(#call, _err, __builtin_return_address(0)); \
    } while (0)

// rd2wrlock_count is 1 while an upgrader holds lk and 0 otherwise. Upgraders that fail to get lk
// read it without the lock, hence the acquire and release atomics.
inline int32_t _upgrade_count(const k_rwlock_t *rwlock)
{
    return __atomic_load_n(&rwlock->rd2wrlock_count, __ATOMIC_ACQUIRE);
}

inline void _set_upgrade_count(k_rwlock_t *rwlock, int32_t value)
{
    __atomic_store_n(&rwlock->rd2wrlock_count, value, __ATOMIC_RELEASE);
}

// The monotonic clock now plus timeo milliseconds.
struct timespec _deadline_after(intptr_t timeo)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // With timeo 1500 and the clock at 700,000,000 ns, seconds grow by 1 and nanoseconds reach
    // 1,200,000,000. The carry then leaves 200,000,000 ns and adds one more second. Callers deal
    // with negative timeo before calling.
    ts.tv_sec += static_cast<time_t>(timeo / 1000);
    ts.tv_nsec += static_cast<long>(timeo % 1000) * 1000000L;
    if (ts.tv_nsec >= kNsPerSec) {
        ts.tv_sec++;
        ts.tv_nsec -= kNsPerSec;
    }
    return ts;
}

inline bool _event_signalled(const k_event_t *event)
{
    // CLEAR is the only state that keeps a waiter waiting.
    return event->result == K_EVENT_SET || event->result == K_EVENT_PULSED;
}

// Called with the event's mutex held once the event is signalled: a pulse is consumed by the one waiter it releases.
inline void _event_consume(k_event_t *event)
{
    // A SET event is left as it is, so it keeps releasing every waiter until k_event_reset.
    if (event->result == K_EVENT_PULSED) event->result = K_EVENT_CLEAR;
}

template <typename T>
T *_new_zeroed()
{
    return static_cast<T *>(huro_calloc(1, sizeof(T)));
}

}  // namespace

extern "C" {

// ---- mutexes ----

void k_lock_init(k_lock_t *lock)
{
    _CHECK(pthread_mutex_init(lock, nullptr));
}

void k_lock_init_recursive(k_lock_t *lock)
{
    // The attribute object is destroyed once the mutex is initialised from it.
    pthread_mutexattr_t attr;
    _CHECK(pthread_mutexattr_init(&attr));
    _CHECK(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE));
    _CHECK(pthread_mutex_init(lock, &attr));
    pthread_mutexattr_destroy(&attr);
}

void k_lock_lock(k_lock_t *lock)
{
    _CHECK(pthread_mutex_lock(lock));
}

int k_lock_trylock(k_lock_t *lock)
{
    // _TRY returns from this function on every outcome or ends the process, so nothing follows it.
    _TRY(pthread_mutex_trylock(lock), EBUSY);
}

void k_lock_unlock(k_lock_t *lock)
{
    _CHECK(pthread_mutex_unlock(lock));
}

void k_lock_destroy(k_lock_t *lock)
{
    _CHECK(pthread_mutex_destroy(lock));
}

huro_lock_t huro_lock_create(int recursive)
{
    // Any nonzero recursive value selects a recursive mutex.
    auto *lock = _new_zeroed<huro_lock_s>();
    if (recursive)
        k_lock_init_recursive(&lock->lock);
    else
        k_lock_init(&lock->lock);
    return lock;
}

void huro_lock_lock(huro_lock_t lock)
{
    k_lock_lock(&lock->lock);
}
void huro_lock_unlock(huro_lock_t lock)
{
    k_lock_unlock(&lock->lock);
}
int huro_lock_trylock(huro_lock_t lock)
{
    return k_lock_trylock(&lock->lock);
}

void huro_lock_destroy(huro_lock_t lock)
{
    // The mutex is destroyed before its memory is freed; the handle must not be used afterwards.
    k_lock_destroy(&lock->lock);
    huro_free(lock);
}

// ---- plain reader-writer lock ----

void k_raw_rwlock_init(k_raw_rwlock_t *rw)
{
    _CHECK(pthread_rwlock_init(rw, nullptr));
}
void k_raw_rwlock_rdlock(k_raw_rwlock_t *rw)
{
    _CHECK(pthread_rwlock_rdlock(rw));
}
int k_raw_rwlock_tryrdlock(k_raw_rwlock_t *rw)
{
    _TRY(pthread_rwlock_tryrdlock(rw), EBUSY);
}
void k_raw_rwlock_wrlock(k_raw_rwlock_t *rw)
{
    _CHECK(pthread_rwlock_wrlock(rw));
}
int k_raw_rwlock_trywrlock(k_raw_rwlock_t *rw)
{
    _TRY(pthread_rwlock_trywrlock(rw), EBUSY);
}
void k_raw_rwlock_rdunlock(k_raw_rwlock_t *rw)
{
    // Read and write holds are released by the same pthread call; the two names differ only for
    // the caller.
    _CHECK(pthread_rwlock_unlock(rw));
}
void k_raw_rwlock_wrunlock(k_raw_rwlock_t *rw)
{
    _CHECK(pthread_rwlock_unlock(rw));
}
void k_raw_rwlock_destroy(k_raw_rwlock_t *rw)
{
    _CHECK(pthread_rwlock_destroy(rw));
}

// ---- upgradable reader-writer lock ----

void k_rwlock_init(k_rwlock_t *rwlock)
{
    // lk serialises writers and upgraders, rw carries the shared and exclusive holds, and the
    // count marks an upgrader holding lk.
    k_lock_init(&rwlock->lk);
    _set_upgrade_count(rwlock, 0);
    k_raw_rwlock_init(&rwlock->rw);
}

void k_rwlock_rdlock(k_rwlock_t *rwlock)
{
    // Readers touch only rw, never lk, so a writer that is polling does not hold them up.
    k_raw_rwlock_rdlock(&rwlock->rw);
}
int k_rwlock_tryrdlock(k_rwlock_t *rwlock)
{
    return k_raw_rwlock_tryrdlock(&rwlock->rw);
}
void k_rwlock_rdunlock(k_rwlock_t *rwlock)
{
    k_raw_rwlock_rdunlock(&rwlock->rw);
}

void k_rwlock_wrlock(k_rwlock_t *rwlock)
{
    // A writer takes lk, then tries rw. While readers hold rw, it drops lk and sleeps 10 µs so an
    // upgrader can get lk meanwhile. On return it holds both, which keeps other writers and
    // upgraders out until wrunlock.
    for (;;) {
        k_lock_lock(&rwlock->lk);
        if (k_raw_rwlock_trywrlock(&rwlock->rw)) return;
        k_lock_unlock(&rwlock->lk);
        huro_usleep(kPollStepUs);
    }
}

int k_rwlock_trywrlock(k_rwlock_t *rwlock)
{
    // Only the rw step is non-blocking; taking lk may wait. Returns 1 with both held, 0 with
    // neither.
    k_lock_lock(&rwlock->lk);
    if (k_raw_rwlock_trywrlock(&rwlock->rw)) return 1;
    k_lock_unlock(&rwlock->lk);
    return 0;
}

void k_rwlock_wrunlock(k_rwlock_t *rwlock)
{
    // rw is released before lk, so whoever takes lk next finds rw free of this writer.
    k_raw_rwlock_wrunlock(&rwlock->rw);
    k_lock_unlock(&rwlock->lk);
}

// The caller must hold a read lock. Returns 0 holding lk and the write lock with the count at 1,
// to be undone by k_rwlock_wr2rdlock. Returns -EDEADLK with the read hold kept when another
// upgrader owns lk; the caller can then drop that hold to let the other upgrader finish.
int k_rwlock_rd2wrlock(k_rwlock_t *rwlock)
{
    while (!k_lock_trylock(&rwlock->lk)) {
        // The holder of lk is another upgrader: it waits for our shared hold to go, so waiting for it would
        // deadlock both. A writer holding lk only polls, and lets go.
        if (_upgrade_count(rwlock) != 0) return -EDEADLK;
        huro_usleep(kPollStepUs);
    }
    // The count is set before the read hold is dropped, so any upgrader that fails trylock from
    // now on sees it and backs off.
    _set_upgrade_count(rwlock, 1);
    // The read hold must go first, or the blocking wrlock below would wait on this thread itself.
    k_raw_rwlock_rdunlock(&rwlock->rw);
    // No writer can come first: writers need lk.
    k_raw_rwlock_wrlock(&rwlock->rw);
    return 0;
}

void k_rwlock_wr2rdlock(k_rwlock_t *rwlock)
{
    // lk stays held until the read hold is retaken, so no writer can take rw in between; other
    // readers may.
    k_raw_rwlock_wrunlock(&rwlock->rw);
    k_raw_rwlock_rdlock(&rwlock->rw);
    _set_upgrade_count(rwlock, 0);
    k_lock_unlock(&rwlock->lk);
}

void k_rwlock_destroy(k_rwlock_t *rwlock)
{
    // Both parts are destroyed; the lock must not be used afterwards.
    k_raw_rwlock_destroy(&rwlock->rw);
    k_lock_destroy(&rwlock->lk);
}

huro_rwlock_t huro_rwlock_create(void)
{
    auto *rwlock = _new_zeroed<huro_rwlock_s>();
    k_rwlock_init(&rwlock->rwlock);
    return rwlock;
}

void huro_rwlock_rdlock(huro_rwlock_t rwlock)
{
    k_rwlock_rdlock(&rwlock->rwlock);
}
int huro_rwlock_tryrdlock(huro_rwlock_t rwlock)
{
    return k_rwlock_tryrdlock(&rwlock->rwlock);
}
void huro_rwlock_wrlock(huro_rwlock_t rwlock)
{
    k_rwlock_wrlock(&rwlock->rwlock);
}
int huro_rwlock_trywrlock(huro_rwlock_t rwlock)
{
    return k_rwlock_trywrlock(&rwlock->rwlock);
}
void huro_rwlock_rdunlock(huro_rwlock_t rwlock)
{
    k_rwlock_rdunlock(&rwlock->rwlock);
}
void huro_rwlock_wrunlock(huro_rwlock_t rwlock)
{
    k_rwlock_wrunlock(&rwlock->rwlock);
}
int huro_rwlock_rd2wrlock(huro_rwlock_t rwlock)
{
    return k_rwlock_rd2wrlock(&rwlock->rwlock);
}
void huro_rwlock_wr2rdlock(huro_rwlock_t rwlock)
{
    k_rwlock_wr2rdlock(&rwlock->rwlock);
}

void huro_rwlock_destroy(huro_rwlock_t rwlock)
{
    k_rwlock_destroy(&rwlock->rwlock);
    huro_free(rwlock);
}

// ---- condition variables ----

void k_cond_init(k_cond_t *cond)
{
    pthread_condattr_t attr;
    _CHECK(pthread_condattr_init(&attr));
    // Waits must not stretch or shrink when the wall clock is set.
    _CHECK(pthread_condattr_setclock(&attr, CLOCK_MONOTONIC));
    _CHECK(pthread_cond_init(cond, &attr));
    pthread_condattr_destroy(&attr);
}

void k_cond_signal(k_cond_t *cond)
{
    pthread_cond_signal(cond);
}
void k_cond_broadcast(k_cond_t *cond)
{
    pthread_cond_broadcast(cond);
}
void k_cond_wait(k_cond_t *cond, k_lock_t *lock)
{
    pthread_cond_wait(cond, lock);
}

int k_cond_timedwait(k_cond_t *cond, k_lock_t *lock, intptr_t timeo)
{
    // A negative timeo waits without limit and reports 1. Otherwise the result is 1 for any
    // wake-up, spurious ones included, and 0 on timeout or other error, so callers recheck their
    // condition.
    if (timeo < 0) {
        k_cond_wait(cond, lock);
        return 1;
    }
    const struct timespec deadline = _deadline_after(timeo);
    return pthread_cond_timedwait(cond, lock, &deadline) == 0;
}

void k_cond_destroy(k_cond_t *cond)
{
    pthread_cond_destroy(cond);
}

huro_cond_t huro_cond_create(void)
{
    auto *cond = _new_zeroed<huro_cond_s>();
    k_cond_init(&cond->cond);
    return cond;
}

void huro_cond_signal(huro_cond_t cond)
{
    k_cond_signal(&cond->cond);
}
void huro_cond_broadcast(huro_cond_t cond)
{
    k_cond_broadcast(&cond->cond);
}
void huro_cond_wait(huro_cond_t cond, huro_lock_t lock)
{
    k_cond_wait(&cond->cond, &lock->lock);
}

int huro_cond_timedwait(huro_cond_t cond, huro_lock_t lock, intptr_t timeo)
{
    return k_cond_timedwait(&cond->cond, &lock->lock, timeo);
}

void huro_cond_destroy(huro_cond_t cond)
{
    k_cond_destroy(&cond->cond);
    huro_free(cond);
}

// ---- events ----

void k_event_init(k_event_t *event)
{
    // The event is a state word guarded by its own mutex, with a monotonic condition variable for
    // waiters.
    k_lock_init(&event->mutex);
    k_cond_init(&event->cond);
    event->result = K_EVENT_CLEAR;
}

void k_event_set(k_event_t *event)
{
    huro::lock_guard hold(&event->mutex);
    // Setting an already set event neither rewrites the state nor broadcasts. A set wakes every
    // waiter and stays until reset.
    if (event->result != K_EVENT_SET) {
        event->result = K_EVENT_SET;
        k_cond_broadcast(&event->cond);
    }
}

void k_event_pulse(k_event_t *event)
{
    huro::lock_guard hold(&event->mutex);
    // A pulse wakes at most one waiter. With no waiter, it stays PULSED until the next wait
    // consumes it. Repeated pulses before any wait count as one.
    if (event->result != K_EVENT_PULSED) {
        event->result = K_EVENT_PULSED;
        k_cond_signal(&event->cond);
    }
}

void k_event_wait(k_event_t *event)
{
    // The loop absorbs spurious wake-ups; it leaves with the event signalled and the mutex held,
    // so consuming a pulse cannot race another waiter.
    huro::lock_guard hold(&event->mutex);
    while (!_event_signalled(event)) k_cond_wait(&event->cond, &event->mutex);
    _event_consume(event);
}

int k_event_timedwait(k_event_t *event, intptr_t timeo)
{
    if (timeo < 0) {
        k_event_wait(event);
        return 1;
    }
    // One deadline for the whole wait, so that spurious wake-ups neither end it early nor stretch it.
    const struct timespec deadline = _deadline_after(timeo);
    huro::lock_guard hold(&event->mutex);
    while (!_event_signalled(event)) {
        // Only the deadline (or an error of the wait itself) ends a wait for an unsignalled event.
        if (pthread_cond_timedwait(&event->cond, &event->mutex, &deadline) != 0) break;
    }
    // The state is checked once more after the loop, so a signal that arrives together with the
    // deadline still counts as a success.
    if (!_event_signalled(event)) return 0;
    _event_consume(event);
    return 1;
}

void k_event_reset(k_event_t *event)
{
    huro::lock_guard hold(&event->mutex);
    // Clears both a set state and an unconsumed pulse; current waiters keep waiting.
    event->result = K_EVENT_CLEAR;
}

void k_event_destroy(k_event_t *event)
{
    k_cond_destroy(&event->cond);
    k_lock_destroy(&event->mutex);
}

huro_event_t huro_event_create(void)
{
    auto *event = _new_zeroed<huro_event_s>();
    k_event_init(&event->event);
    return event;
}

void huro_event_set(huro_event_t event)
{
    k_event_set(&event->event);
}
void huro_event_pulse(huro_event_t event)
{
    k_event_pulse(&event->event);
}
void huro_event_wait(huro_event_t event)
{
    k_event_wait(&event->event);
}
int huro_event_timedwait(huro_event_t event, intptr_t timeo)
{
    return k_event_timedwait(&event->event, timeo);
}
void huro_event_reset(huro_event_t event)
{
    k_event_reset(&event->event);
}

void huro_event_destroy(huro_event_t event)
{
    // The condition variable and mutex are destroyed before the memory is freed.
    k_event_destroy(&event->event);
    huro_free(event);
}

}  // extern "C"

// Message queues: the queue object, its handle table, creation with its start handshake, the loop turn,
// the wake-up of a blocked loop, destruction and waiting, the main queue and foreign-thread queues.
// Queueing and running functions is huro_mpq_call.cpp; timers are huro_mpq_timer.cpp.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "huro_fail.h"
#include "huro_handle_table.h"
#include "huro_log.h"
#include "huro_mm.h"
#include "huro_mpq.h"
#include "huro_mpq_internal.h"
#include "huro_thread.h"
#include "huro_time.h"

extern "C" {
// The queue pools' own clean-up, when that unit is linked.
void mpqp_shrink_pools(void) __attribute__((weak));
}

namespace {

constexpr uint32_t kQueueTableLimit = 2048;
constexpr int kEpollEvents = 64;
constexpr size_t kDrainChunk = 1024;
constexpr uintptr_t kCreateNotReported = 123;
constexpr uintptr_t kQueueGone = 456;
constexpr int kForeignQueueMax = 10000;
constexpr int kMainQueueMax = 100000;
constexpr int kMainQueueFlags = HURO_MPQ_F_PROTECTED | HURO_MPQ_F_NOWAIT;

using queue_table = huro::handle_table<mp_queue, &mp_queue::qid, &mp_queue::usage, kQueueTableLimit>;
constinit queue_table g_mpq_table;

thread_local mp_queue *__this_q;

std::atomic<huro_mpq_t> g_main_qid{HURO_HANDLE_NONE};
std::atomic<bool> g_main_exit_registered{false};
std::atomic<bool> g_queue_ever_created{false};
std::atomic<huro_perf_f_t> g_perf_f{nullptr};
std::atomic<uint64_t> g_kick_writes{0};

std::atomic<mpq_fd_event_hook_t> g_fd_event_hook{nullptr};
std::atomic<mpq_fds_fini_hook_t> g_fds_fini_hook{nullptr};

struct __mpq_create_args {
    const char *name;
    huro_mpq_init_t init;
    huro_mpq_fini_t fini;
    void *arg;
    int flags;
    int q_max;
    k_sync_t *sync;
    int err;
    huro_mpq_t qid;
};

// ---- Queue object ----

void os_activate_sigp(mp_queue *q)
{
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = (uint64_t)(uint32_t)q->sigp;
    epoll_ctl(q->efd, EPOLL_CTL_ADD, q->sigp, &ev);
}

void os_deactivate_sigp(mp_queue *q) { epoll_ctl(q->efd, EPOLL_CTL_DEL, q->sigp, nullptr); }

void _q_free(mp_queue *q)
{
    huro_free(q->q_name);
    q->~mp_queue();
    huro_free(q);
}

mp_queue *__q_create(const char *name, int flags, int max)
{
    mp_queue *q = new (huro_malloc(sizeof(mp_queue))) mp_queue{};
    q->q_name = huro_strdup(name);
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        int err = errno;
        _q_free(q);
        errno = err;
        return nullptr;
    }
    q->sigp = fds[0];
    q->wakep = fds[1];
    q->q_flags = flags;
    q->q_max = max;
    q->efd = epoll_create1(EPOLL_CLOEXEC);
    if (q->efd < 0) {
        int err = errno;
        close(q->sigp);
        close(q->wakep);
        _q_free(q);
        errno = err;
        return nullptr;
    }
    os_activate_sigp(q);
    INIT_LIST_HEAD(&q->iofds);
    mpq_init_timers(q);
    q->thrd = pthread_self();
    k_lock_init(&q->lock);
    k_cond_init(&q->wait_q);
    q->run_func_done_qid = HURO_HANDLE_NONE;
    q->q_stack_curr = &q->q_stack_base;
    q->last_idle_ts = q->last_wake_ts = huro_tick_us();
    q->usage.store(1, std::memory_order_relaxed);

    uint32_t slot;
    if (g_mpq_table.reserve(&slot) != 0) {
        os_deactivate_sigp(q);
        close(q->efd);
        close(q->sigp);
        close(q->wakep);
        k_cond_destroy(&q->wait_q);
        k_lock_destroy(&q->lock);
        _q_free(q);
        errno = EOVERFLOW;
        return nullptr;
    }
    g_queue_ever_created.store(true, std::memory_order_relaxed);
    g_mpq_table.publish(slot, q);
    return q;
}

// ---- Loop ----

void __mpq_drain_sigp(mp_queue *q)
{
    char buf[kDrainChunk];
    for (;;) {
        ssize_t n = read(q->sigp, buf, sizeof(buf));
        if (n <= 0) return;
        q->kick_q_count.fetch_sub((int)n);
        if ((size_t)n < sizeof(buf)) return;
    }
}

int os_mp_wait(mp_queue *q, struct epoll_event *events, int timeo)
{
    huro_ts_t start = huro_tick_now();
    for (;;) {
        int n = epoll_wait(q->efd, events, kEpollEvents, timeo);
        if (n >= 0 || errno != EINTR) return n;
        if (timeo > 0) {
            huro_ts_t spent = huro_tick_now() - start;
            timeo = spent >= (huro_ts_t)timeo ? 0 : timeo - (int)spent;
            start = huro_tick_now();
        }
    }
}

int os_mp_dispatch(mp_queue *q, const struct epoll_event *events, int n)
{
    mpq_fd_event_hook_t fd_event = g_fd_event_hook.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        uint64_t data = events[i].data.u64;
        if ((uint32_t)data == (uint32_t)q->sigp) {
            __mpq_drain_sigp(q);
        } else if (fd_event != nullptr) {
            fd_event(q, data, events[i].events);
            mpq_reset_curr_frame(q);
        }
    }
    return n;
}

// The wait of one turn. The fences pair with the producer's: the loop raises need_kicking and then reads
// count and terminated; a producer raises count and then reads need_kicking. So either the loop sees the
// new work, or the producer sees that it must write a wake byte.
int os_poll_dispatch(mp_queue *q, int timeo)
{
    if (q->terminated.load()) return 0;
    if (q->kick_q_count.load() <= 0 && q->iofd_count == 0 && timeo == 0) return 0;
    q->need_kicking.store(1);
    if (q->terminated.load()) {
        q->need_kicking.store(0);
        return 0;
    }
    if (q->count.load() > 0) {
        q->need_kicking.store(0);
        if (q->kick_q_count.load() <= 0 && q->iofd_count == 0) return 0;
        timeo = 0;
    }
    huro_ts_t now_us = huro_tick_us();
    q->last_load_us = now_us - q->last_wake_ts;
    q->last_idle_ts = now_us;
    struct epoll_event events[kEpollEvents];
    int n = os_mp_wait(q, events, timeo);
    now_us = huro_tick_us();
    q->last_idle_us = now_us - q->last_idle_ts;
    q->last_wake_ts = now_us;
    q->need_kicking.store(0);
    if (n < 0) return -errno;
    return os_mp_dispatch(q, events, n);
}

// One turn: queued functions, due timers, then the wait for descriptors, a wake-up or the next timer.
void __mp_queue_poll_loop(mp_queue *q)
{
    for (;;) {
        q->exec_funcs_count += (uint64_t)__check_and_call_funcs(q);
        q->exec_timers_count += (uint64_t)__check_and_run_timers(q);
        if (q->terminated.load()) break;
        int r = os_poll_dispatch(q, mpq_timers_wait_ms(q));
        if (r < 0) {
            huro_log(HURO_LOG_EMERG, "epoll_wait failed: %s\n", strerror(-r));
            HURO_BUG();
        }
        q->exec_fds_count += (uint64_t)r;
    }
    q->exiting.store(1);
}

// ---- Destruction ----

void __q_wait_destroy(mp_queue *q, huro_mpq_fini_t fini, void *arg)
{
    g_mpq_table.unpublish(q);
    // Producers that still hold the queue (a full queue's waiters, synchronous callers) get in this way.
    while (q->usage.load() > 1) {
        if (__check_and_call_funcs(q) == 0) huro_msleep(1);
    }
    while (__check_and_call_funcs(q) > 0) {
    }
    if (fini != nullptr) fini(arg);

    k_lock_lock(&q->lock);
    q_wait_entry *waiters = q->destroy_wait_head;
    q->destroy_wait_head = q->destroy_wait_tail = nullptr;
    k_lock_unlock(&q->lock);

    os_deactivate_sigp(q);
    close(q->sigp);
    close(q->wakep);
    if (mpq_fds_fini_hook_t fds_fini = g_fds_fini_hook.load(std::memory_order_acquire)) fds_fini(q);
    mpq_fini_timers(q);
    // Only now: closers and timer destructors above still act on this queue (a calling-thread form must
    // not create a foreign queue on the dying thread, and a connect timer's kill must find its owner).
    __this_q = nullptr;
    close(q->efd);
    k_cond_destroy(&q->wait_q);
    k_lock_destroy(&q->lock);
    huro_free(q->ipv6_prefix_96);
    g_mpq_table.release(huro_handle_index(q->qid));

    huro_mpq_t main_qid = q->qid;
    if (g_main_qid.compare_exchange_strong(main_qid, HURO_HANDLE_NONE)) {
        huro_shrink_resources();
    }
    _q_free(q);

    while (waiters != nullptr) {
        q_wait_entry *next = waiters->next;
        mpq_sync_post(&waiters->sync, kQueueGone);
        waiters = next;
    }
}

void _wake_own_producers(mp_queue *me)
{
    if (me->wait_q_count.load() == 0) return;
    k_lock_lock(&me->lock);
    k_cond_broadcast(&me->wait_q);
    k_lock_unlock(&me->lock);
}

// Registers entry as a waiter for q's end; refused (false) when refuse_protected and q is protected.
bool _add_wait(mp_queue *q, q_wait_entry *entry, bool refuse_protected)
{
    *entry = {};
    k_lock_lock(&q->lock);
    if (refuse_protected && (q->q_flags & HURO_MPQ_F_PROTECTED)) {
        k_lock_unlock(&q->lock);
        return false;
    }
    mpq_sync_init(&entry->sync, 0);
    if (q->destroy_wait_tail != nullptr)
        q->destroy_wait_tail->next = entry;
    else
        q->destroy_wait_head = entry;
    q->destroy_wait_tail = entry;
    k_lock_unlock(&q->lock);
    return true;
}

int mpq_do_wait(huro_mpq_t qid, bool end_it, bool check_protect)
{
    mp_queue *q = __mpq_get(qid);
    if (q == nullptr) return huro::fail_errno(EINVAL);
    if (q == __this_q) {
        __mpq_put(q);
        return huro::fail_errno(EBUSY);
    }
    q_wait_entry entry;
    if (!_add_wait(q, &entry, check_protect)) {
        __mpq_put(q);
        return huro::fail_errno(EPERM);
    }
    if (end_it) __mpq_destroy(q);
    __mpq_put(q);
    __mpq_destroy_wait(&entry);
    return 0;
}

int mpq_destroy(huro_mpq_t qid, bool check_protect)
{
    mp_queue *q = __mpq_get(qid);
    if (q == nullptr) return huro::fail_errno(EINVAL);
    if (check_protect) {
        k_lock_lock(&q->lock);
        bool prot = (q->q_flags & HURO_MPQ_F_PROTECTED) != 0;
        k_lock_unlock(&q->lock);
        if (prot) {
            __mpq_put(q);
            return huro::fail_errno(EPERM);
        }
    }
    __mpq_destroy(q);
    __mpq_put(q);
    return 0;
}

// ---- Creation ----

void _report(__mpq_create_args *a, mp_queue *q, int err)
{
    a->err = err;
    a->qid = q != nullptr ? q->qid : HURO_HANDLE_NONE;
    mpq_sync_post(a->sync, (uintptr_t)q);  // the creator reads err and qid after this
}

void *mpq_thread_entry(void *p)
{
    auto *a = static_cast<__mpq_create_args *>(p);
    huro_mpq_init_t init = a->init;
    huro_mpq_fini_t fini = a->fini;
    void *arg = a->arg;

    mp_queue *q = __q_create(a->name, a->flags, a->q_max);
    if (q == nullptr) {
        int err = errno;
        if (fini != nullptr) fini(arg);
        _report(a, nullptr, err);
        return nullptr;
    }
    int stack_anchor = 0;
    q->q_arg = arg;
    q->q_stack_base.id = (huro_stack_id_t)&stack_anchor;
    __this_q = q;
    if (init != nullptr && init(arg) < 0) {
        int err = errno;
        q->terminated.store(1);
        q->exiting.store(1);
        __q_wait_destroy(q, fini, arg);
        _report(a, nullptr, err);
        return nullptr;
    }
    _report(a, q, 0);  // `a` lives on the creator's stack: not touched after this
    __mp_queue_poll_loop(q);
    __q_wait_destroy(q, fini, arg);
    return nullptr;
}

huro_mpq_t _mpq_create(int flags, int pri, int max, const char *name, huro_mpq_init_t init, huro_mpq_fini_t fini,
                       void *arg)
{
    huro_ctor();
    if (max < HURO_MPQ_MIN_QMAX || max > HURO_MPQ_MAX_QMAX) return huro::fail_errno(EINVAL);
    k_sync_t sync;
    mpq_sync_init(&sync, kCreateNotReported);
    __mpq_create_args a = {name, init, fini, arg, flags, max, &sync, 0, HURO_HANDLE_NONE};

    // The new thread starts with the asynchronous signals blocked (k_thread_create sees to it).
    k_thread_t thread;
    int rc = k_thread_create(&thread, name, pri, mpq_thread_entry, &a);
    if (rc < 0) {
        mpq_sync_destroy(&sync);
        return huro::fail_errno(-rc);
    }
    uintptr_t reported = mpq_sync_wait_while(&sync, kCreateNotReported);
    mpq_sync_destroy(&sync);
    if (reported == 0) return huro::fail_errno(a.err);
    return a.qid;
}

void __main_auto_exit(void) { huro_main_exit_wait(); }

}  // namespace

extern "C" {

// ---- Internal operations ----

struct mp_queue *__mpq_get(huro_mpq_t qid) { return g_mpq_table.get(qid); }

void __mpq_put(struct mp_queue *q) { q->usage.fetch_sub(1, std::memory_order_release); }

struct mp_queue *__mpq_get_or_this(huro_mpq_t qid)
{
    mp_queue *me = __this_q;
    if (me != nullptr && !huro_handle_is_none(qid) && me->qid == qid) return me;
    return __mpq_get(qid);
}

void __mpq_put_or_this(struct mp_queue *q)
{
    if (q != __this_q) __mpq_put(q);
}

struct mp_queue *__mpq_this(void) { return __this_q; }

struct mp_queue *__get_or_create_current(void)
{
    if (__this_q != nullptr) return __this_q;
    huro_ctor();
    mp_queue *q = __q_create(nullptr, 0, kForeignQueueMax);
    if (q == nullptr) return nullptr;
    q->foreign = true;
    __this_q = q;
    return q;
}

// A byte is written only while the loop is (about to be) blocked in epoll and no byte is pending yet:
// one unread byte already guarantees that the loop runs another turn, which takes every queued function.
// The caller's change (count or terminated) is a sequentially consistent store, and so is the loop's
// store of need_kicking before it reads them: one of the two sides always sees the other.
void mp_kick_q(struct mp_queue *q)
{
    if (q->need_kicking.load() != 1) return;
    // Only the producer that moves the count from 0 writes; a failed exchange changes nothing, so no
    // other producer can mistake a passing increment for a pending byte.
    int none_pending = 0;
    if (!q->kick_q_count.compare_exchange_strong(none_pending, 1)) return;
    char b = 1;
    if (write(q->wakep, &b, 1) != 1)
        q->kick_q_count.fetch_sub(1);
    else
        g_kick_writes.fetch_add(1, std::memory_order_relaxed);
}

uint64_t __mpq_kick_write_count(void) { return g_kick_writes.load(std::memory_order_relaxed); }

int os_mp_ctl(struct mp_queue *q, int op, int fd, uint32_t events, uint64_t data)
{
    struct epoll_event ev = {};
    ev.events = events;
    ev.data.u64 = data;
    return epoll_ctl(q->efd, op, fd, op == EPOLL_CTL_DEL ? nullptr : &ev) == 0 ? 0 : -errno;
}

void __mpq_destroy(struct mp_queue *q)
{
    mp_queue *me = __this_q;
    q->terminated.store(1);
    if (q != me) mp_kick_q(q);
    // A target blocked producing into the caller's full queue rechecks, sees its own end and gives up
    // with EINTR, so a caller that now waits for it cannot deadlock with it.
    if (me != nullptr) _wake_own_producers(me);
}

void k_mpq_init(void) { g_mpq_table.init(); }

void mpq_set_fd_hooks(mpq_fd_event_hook_t fd_event, mpq_fds_fini_hook_t fds_fini)
{
    g_fd_event_hook.store(fd_event, std::memory_order_release);
    g_fds_fini_hook.store(fds_fini, std::memory_order_release);
}

huro_perf_f_t __mpq_perf_callback(void) { return g_perf_f.load(std::memory_order_acquire); }

#ifdef VELMO_TESTING
void __mpq_test_set_life_id(uint16_t life) { g_mpq_table.test_set_life_id(life); }
void __mpq_test_set_table_limit(uint32_t limit) { g_mpq_table.test_set_limit(limit); }

int __mpq_test_wake(huro_mpq_t qid)
{
    mp_queue *q = __mpq_get(qid);
    if (q == nullptr) return huro::fail_errno(EINVAL);
    // Unconditionally, unlike mp_kick_q: the loop may have computed its wait from a clock that was moved.
    q->kick_q_count.fetch_add(1);
    char b = 1;
    if (write(q->wakep, &b, 1) != 1) q->kick_q_count.fetch_sub(1);
    __mpq_put(q);
    return 0;
}
#endif

// ---- Creation and identity ----

huro_mpq_t huro_mpq_create(int pri, int max, const char *name, huro_mpq_init_t init, huro_mpq_fini_t fini,
                           void *arg)
{
    return _mpq_create(0, pri, max, name, init, fini, arg);
}

huro_mpq_t huro_mpq_create_flags(int flags, int pri, int max, const char *name, huro_mpq_init_t init,
                                 huro_mpq_fini_t fini, void *arg)
{
    if (flags < 0 || flags > 0xFFFF) return huro::fail_errno(EINVAL);
    return _mpq_create(flags, pri, max, name, init, fini, arg);
}

huro_mpq_t huro_mpq_this(void) { return __this_q != nullptr ? __this_q->qid : HURO_HANDLE_NONE; }

huro_mpq_t huro_mpq_current(void)
{
    mp_queue *q = __get_or_create_current();
    return q != nullptr ? q->qid : HURO_HANDLE_NONE;
}

void huro_mpq_loop(void)
{
    mp_queue *q = __this_q;
    if (q == nullptr || !q->foreign || q->exiting.load()) return;
    int stack_anchor = 0;
    q->q_stack_base.id = (huro_stack_id_t)&stack_anchor;
    __mp_queue_poll_loop(q);
    __q_wait_destroy(q, nullptr, nullptr);
}

int huro_mpq_is_main(void)
{
    mp_queue *q = __this_q;
    return q != nullptr && q->qid == g_main_qid.load();
}

int huro_mpq_this_destroyed(void)
{
    mp_queue *q = __this_q;
    return q == nullptr ? 1 : q->terminated.load();
}

void *huro_mpq_get_q_arg(void)
{
    mp_queue *q = __this_q;
    if (q == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return q->q_arg;
}

int huro_mpq_set_q_arg(void *arg)
{
    mp_queue *q = __this_q;
    if (q == nullptr) return huro::fail_errno(EINVAL);
    q->q_arg = arg;
    return 0;
}

int huro_mpq_change_flags(huro_mpq_t qid, int bit_op, int bits)
{
    mp_queue *q = __mpq_get_or_this(qid);
    if (q == nullptr) return huro::fail_errno(EINVAL);
    k_lock_lock(&q->lock);
    switch (bit_op) {
        case 0: q->q_flags |= bits; break;
        case 1: q->q_flags &= bits; break;
        case 2: q->q_flags ^= bits; break;
        default: break;
    }
    k_lock_unlock(&q->lock);
    __mpq_put_or_this(q);
    return 0;
}

int huro_mpq_get_flags(huro_mpq_t qid)
{
    mp_queue *q = __mpq_get_or_this(qid);
    if (q == nullptr) return huro::fail_errno(EINVAL);
    k_lock_lock(&q->lock);
    int flags = q->q_flags;
    k_lock_unlock(&q->lock);
    __mpq_put_or_this(q);
    return flags;
}

int huro_mpq_queued_count(huro_mpq_t qid)
{
    mp_queue *q = __mpq_get_or_this(qid);
    if (q == nullptr) return huro::fail_errno(EINVAL);
    int n = q->count.load();
    __mpq_put_or_this(q);
    return n;
}

int huro_mpq_last_costs(huro_ts_t *load_p, huro_ts_t *idle_p)
{
    mp_queue *q = __this_q;
    if (q == nullptr) return huro::fail_errno(EINVAL);
    if (load_p != nullptr) *load_p = q->last_load_us;
    if (idle_p != nullptr) *idle_p = q->last_idle_us;
    return 0;
}

int huro_mpq_exec_counters(uint64_t *funcs_count_p, uint64_t *timers_count_p, uint64_t *fds_count_p)
{
    mp_queue *q = __this_q;
    if (q == nullptr) return huro::fail_errno(EINVAL);
    if (funcs_count_p != nullptr) *funcs_count_p = q->exec_funcs_count;
    if (timers_count_p != nullptr) *timers_count_p = q->exec_timers_count;
    if (fds_count_p != nullptr) *fds_count_p = q->exec_fds_count;
    return 0;
}

int huro_perf_set_callback(huro_perf_f_t perf_f)
{
    if (g_queue_ever_created.load(std::memory_order_relaxed)) return huro::fail_errno(EPERM);
    g_perf_f.store(perf_f, std::memory_order_release);
    return 0;
}

// ---- Ending ----

int huro_mpq_destroy(huro_mpq_t qid) { return mpq_destroy(qid, true); }

int huro_mpq_destroy_wait(huro_mpq_t qid) { return mpq_do_wait(qid, true, true); }

int huro_mpq_wait(huro_mpq_t qid) { return mpq_do_wait(qid, false, false); }

// ---- Main queue ----

int huro_main_start(int pri, huro_mpq_init_t init, huro_mpq_fini_t fini, void *arg)
{
    huro_mpq_t expected = HURO_HANDLE_NONE;
    if (!g_main_qid.compare_exchange_strong(expected, 0)) return huro::fail_errno(EEXIST);
    huro_mpq_t qid = _mpq_create(kMainQueueFlags, pri, kMainQueueMax, "huro_main", init, fini, arg);
    if (huro_handle_is_none(qid)) {
        int err = errno;
        g_main_qid.store(HURO_HANDLE_NONE);
        return huro::fail_errno(err);
    }
    expected = 0;
    g_main_qid.compare_exchange_strong(expected, qid);
    // Ended before its handle was stored: its destruction could not clear the main handle.
    if (mp_queue *q = __mpq_get(qid)) {
        __mpq_put(q);
    } else {
        expected = qid;
        g_main_qid.compare_exchange_strong(expected, HURO_HANDLE_NONE);
    }
    if (!g_main_exit_registered.exchange(true)) atexit(__main_auto_exit);
    return 0;
}

huro_mpq_t huro_mpq_main(void)
{
    huro_mpq_t qid = g_main_qid.load();
    return qid == 0 ? HURO_HANDLE_NONE : qid;
}

int huro_main_exit(void) { return mpq_destroy(huro_mpq_main(), false); }

int huro_main_exit_wait(void) { return mpq_do_wait(huro_mpq_main(), true, false); }

int huro_main_wait(void) { return mpq_do_wait(huro_mpq_main(), false, false); }

void huro_shrink_resources(void)
{
    if (mpqp_shrink_pools != nullptr) mpqp_shrink_pools();
}

// ---- Process exit ----

__attribute__((destructor)) void huro_dtor(void)
{
    if (__this_q != nullptr) {
        huro_log(HURO_LOG_EMERG, "process exit on a queue thread (%s)\n",
                 __this_q->q_name != nullptr ? __this_q->q_name : "foreign");
        abort();
    }
}

}  // extern "C"

// ---- Waiting for a queue object (queue pools) ----

extern "C" {

void __mpq_add_wait(struct mp_queue *q, struct q_wait_entry *entry)
{
    _add_wait(q, entry, false);
}

void __mpq_destroy_wait(struct q_wait_entry *entry)
{
    mpq_sync_wait_for(&entry->sync, kQueueGone);
    mpq_sync_destroy(&entry->sync);
}

}  // extern "C"

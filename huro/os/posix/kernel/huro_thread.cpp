// Threads with a start handshake, their names and real-time levels, and thread-specific keys.
#include "huro_thread.h"

#include <errno.h>
#include <link.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "huro_sys.h"

namespace {

// Signals a process may direct at any thread. Platform threads keep them blocked so that the kernel delivers them to
// an application thread; faults raised by the thread itself stay deliverable.
sigset_t _async_signals()
{
    sigset_t set;
    sigfillset(&set);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&set, sig);
    return set;
}

// Restores the creator's signal mask when the creation is done.
class signal_block {
   public:
    signal_block()
    {
        const sigset_t block = _async_signals();
        pthread_sigmask(SIG_BLOCK, &block, &saved_);
    }
    ~signal_block() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    signal_block(const signal_block &) = delete;
    signal_block &operator=(const signal_block &) = delete;

   private:
    sigset_t saved_;
};

// The static thread-local storage of the program and the libraries loaded with it: glibc places it at the
// top of every thread's stack, so it comes on top of the stack a thread is meant to have.
size_t _static_tls_size()
{
    static const size_t size = [] {
        size_t total = 0;
        dl_iterate_phdr(
            [](struct dl_phdr_info *info, size_t, void *data) {
                for (int i = 0; i < info->dlpi_phnum; ++i)
                    if (info->dlpi_phdr[i].p_type == PT_TLS)
                        *static_cast<size_t *>(data) += info->dlpi_phdr[i].p_memsz + info->dlpi_phdr[i].p_align;
                return 0;
            },
            &total);
        return total;
    }();
    return size;
}

}  // namespace

extern "C" {

int k_os_rr_priority_of_level(int pri, int min, int max)
{
    if (pri < 1 || pri > K_THREAD_PRI_MAX || max - min < 3) return -1;
    switch (pri) {
        case 1:
            return min + 1;
        case 2:
            return (min + max - 1) / 2;
        case 3:
            return std::max(min + 1, max - 3);
        case 4:
            return std::max(min + 1, max - 2);
        default:
            return max - 1;
    }
}

int k_os_set_current_thread_name(const char *name)
{
    if (name == nullptr) return -EINVAL;
    char cut[K_THREAD_NAME_MAX + 1];
    strncpy(cut, name, K_THREAD_NAME_MAX);
    cut[K_THREAD_NAME_MAX] = '\0';
    return -pthread_setname_np(pthread_self(), cut);
}

#ifdef VELMO_TESTING
static std::atomic<bool> g_test_allow_realtime{false};

void k_thread_test_allow_realtime(int allow) { g_test_allow_realtime.store(allow != 0, std::memory_order_relaxed); }
#endif

int k_os_set_current_thread_priority(int pri)
{
    const int min = sched_get_priority_min(SCHED_RR);
    const int max = sched_get_priority_max(SCHED_RR);
    if (min < 0 || max < 0) return -1;
    int priority = k_os_rr_priority_of_level(pri, min, max);
    if (priority < 0) return -1;
#ifdef VELMO_TESTING
    if (!g_test_allow_realtime.load(std::memory_order_relaxed)) return -1;
    priority = std::min(priority, min + 1);
#endif
    struct sched_param param = {};
    param.sched_priority = priority;
    // Without the right to real-time scheduling the thread simply keeps its default scheduling.
    if (pthread_setschedparam(pthread_self(), SCHED_RR, &param) != 0) return -1;
    return priority;
}

void *k_os_thread_entry(void *p)
{
    auto *args = static_cast<k_thread_create_args_t *>(p);
    if (args->name != nullptr) k_os_set_current_thread_name(args->name);
    if (args->pri >= 1 && args->pri <= K_THREAD_PRI_MAX) k_os_set_current_thread_priority(args->pri);
    const k_thread_entry_t entry = args->entry;
    void *const arg = args->arg;

    k_lock_lock(args->lock);
    args->done = 1;
    k_cond_signal(args->cond);
    k_lock_unlock(args->lock);
    // args lives on the creator's stack and may be gone from here on.
    return entry(arg);
}

size_t k_thread_stack_size(void)
{
    const long page = sysconf(_SC_PAGESIZE);
    const size_t align = page > 0 ? (size_t)page : 4096;
    const size_t size = K_THREAD_STACK_SIZE + _static_tls_size();
    return (size + align - 1) / align * align;
}

int k_os_thread_create(k_thread_t *thread, k_thread_create_args_t *args)
{
    pthread_attr_t attr;
    int err = pthread_attr_init(&attr);
    if (err != 0) return -err;
    // An explicit size: C libraries differ widely in their default (8 MiB with glibc, 128 KiB with musl).
    err = pthread_attr_setstacksize(&attr, k_thread_stack_size());
    if (err == 0) err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (err == 0) {
        // The new thread inherits the blocked mask, so no signal can reach it before its first instruction.
        signal_block block;
        err = pthread_create(thread, &attr, k_os_thread_entry, args);
    }
    pthread_attr_destroy(&attr);
    return -err;
}

int k_thread_create(k_thread_t *thread, const char *name, int pri, k_thread_entry_t entry, void *arg)
{
    if (static_cast<unsigned>(pri) > K_THREAD_PRI_MAX) return -EINVAL;
    k_lock_t lock;
    k_cond_t cond;
    k_lock_init(&lock);
    k_cond_init(&cond);
    k_thread_create_args_t args = {name, entry, arg, pri, 0, &lock, &cond};
    k_thread_t local;
    const int err = k_os_thread_create(thread ? thread : &local, &args);
    if (err == 0) {
        k_lock_lock(&lock);
        while (!args.done) k_cond_wait(&cond, &lock);
        k_lock_unlock(&lock);
    }
    k_cond_destroy(&cond);
    k_lock_destroy(&lock);
    return err;
}

k_thread_t k_thread_self(void)
{
    return pthread_self();
}

void k_thread_exit(void)
{
    pthread_exit(nullptr);
}

huro_thread_t huro_thread_self(void)
{
    return static_cast<huro_thread_t>(pthread_self());
}

uint32_t huro_thread_self_id(void)
{
    return k_thread_self_id();
}

void os_thread_init(void) {}

int k_tls_key_create(k_tls_key_t *key)
{
    return -pthread_key_create(key, nullptr);
}
void *k_tls_key_get(k_tls_key_t key)
{
    return pthread_getspecific(key);
}
int k_tls_key_set(k_tls_key_t key, void *value)
{
    return -pthread_setspecific(key, value);
}
int k_tls_key_delete(k_tls_key_t key)
{
    return -pthread_key_delete(key);
}

static int _errno_result(int err)
{
    if (err == 0) return 0;
    errno = -err;
    return -1;
}

int huro_tls_key_create(huro_tls_key_t *key)
{
    k_tls_key_t k;
    const int err = k_tls_key_create(&k);
    if (err == 0) *key = static_cast<huro_tls_key_t>(k);
    return _errno_result(err);
}

void *huro_tls_key_get(huro_tls_key_t key)
{
    return k_tls_key_get(static_cast<k_tls_key_t>(key));
}

int huro_tls_key_set(huro_tls_key_t key, void *value)
{
    return _errno_result(k_tls_key_set(static_cast<k_tls_key_t>(key), value));
}

int huro_tls_key_delete(huro_tls_key_t key)
{
    return _errno_result(k_tls_key_delete(static_cast<k_tls_key_t>(key)));
}

}  // extern "C"

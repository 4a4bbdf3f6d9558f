/*
 * Threads and thread-specific keys.
 *
 * Every platform thread starts with the asynchronous signals blocked (SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM,
 * SIGCHLD and the like; faults such as SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS and SIGABRT stay
 * deliverable). The mask is in force before the thread runs any code, so the application's signal handlers always
 * run on the application's own threads.
 */
#ifndef HURO_THREAD_H
#define HURO_THREAD_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "huro_lock.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef pthread_t k_thread_t;
typedef uintptr_t huro_thread_t;
typedef pthread_key_t k_tls_key_t;
typedef uintptr_t huro_tls_key_t;

typedef void *(*k_thread_entry_t)(void *arg);

/* Longest thread name the system keeps; longer names are cut to their first 15 characters. */
#define K_THREAD_NAME_MAX 15
/* Scheduling levels: 0 keeps the default scheduling, 1 to 5 ask for rising real-time priorities. */
#define K_THREAD_PRI_MAX 5
/* Stack of every platform thread: a size that fits small devices. Sanitizers need several times the
 * stack of a normal build for their red zones, so their builds get more. */
#ifndef K_THREAD_STACK_SIZE
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define K_THREAD_STACK_SIZE (1024u * 1024u)
#else
#define K_THREAD_STACK_SIZE (256u * 1024u)
#endif
#endif

/* What the creating thread hands to the new one; it lives on the creator's stack. The new thread copies entry and
 * arg before it sets done, and never touches the record afterwards. */
typedef struct k_thread_create_args {
    const char *name;
    k_thread_entry_t entry;
    void *arg;
    int32_t pri;
    int32_t done;
    k_lock_t *lock;
    k_cond_t *cond;
} k_thread_create_args_t;

/*
 * Starts a detached thread running entry(arg) and returns once it has named itself, set its priority and
 * signalled that it runs. Returns 0, -EINVAL for a level outside 0 to 5 (no thread is started), or the negated
 * error of the thread creation. A NULL name leaves the name alone.
 */
/* The stack every platform thread is created with: K_THREAD_STACK_SIZE for the thread itself, plus the
 * static thread-local storage that the C library places on it. */
size_t k_thread_stack_size(void);
int k_thread_create(k_thread_t *thread, const char *name, int pri, k_thread_entry_t entry, void *arg);
/* A detached POSIX thread that runs k_os_thread_entry(args); 0 or the negated error. */
int k_os_thread_create(k_thread_t *thread, k_thread_create_args_t *args);
/* The new thread's first function: names the thread, sets its priority, releases the creator, runs entry. */
void *k_os_thread_entry(void *args);
int k_os_set_current_thread_name(const char *name);
/* Switches the calling thread to SCHED_RR at the priority of level 1 to 5; a refused switch keeps the default
 * scheduling. Returns the priority set, or -1 when the thread keeps its scheduling. */
int k_os_set_current_thread_priority(int pri);

#ifdef VELMO_TESTING
/* Test builds run as root in CI, where real-time threads would starve every normal thread of the machine (the
 * test's own included): they keep the default scheduling unless a test allows real time, which is then capped at the
 * policy's minimum + 1. */
void k_thread_test_allow_realtime(int allow);
#endif
/*
 * The SCHED_RR priority of a level, given the policy's limits: level 1 min + 1, 2 (min + max - 1) / 2,
 * 3 max(min + 1, max - 3), 4 max(min + 1, max - 2), 5 max - 1. -1 for level 0, a level outside 1 to 5, or limits
 * less than 3 apart (the thread then keeps its scheduling).
 */
int k_os_rr_priority_of_level(int pri, int min, int max);

k_thread_t k_thread_self(void);
/* The kernel thread id (gettid). */
uint32_t k_thread_self_id(void);
void k_thread_exit(void) __attribute__((noreturn));

huro_thread_t huro_thread_self(void);
uint32_t huro_thread_self_id(void);

/* Thread-specific keys, without destructors for the values. The k_ forms return 0 or the negated POSIX error;
 * the huro_ forms return 0, or -1 with errno set. */
int k_tls_key_create(k_tls_key_t *key);
void *k_tls_key_get(k_tls_key_t key);
int k_tls_key_set(k_tls_key_t key, void *value);
int k_tls_key_delete(k_tls_key_t key);

int huro_tls_key_create(huro_tls_key_t *key);
void *huro_tls_key_get(huro_tls_key_t key);
int huro_tls_key_set(huro_tls_key_t key, void *value);
int huro_tls_key_delete(huro_tls_key_t key);

#ifdef __cplusplus
}
#endif

#endif /* HURO_THREAD_H */

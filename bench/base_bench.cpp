// What do the base services cost per call: a mutex lock and unlock, an atomic increment, a monotonic tick read,
// an upgradable-lock read hold, an event handshake between two threads, and the handle-table bit search?
#include <benchmark/benchmark.h>

#include <thread>

#include "huro_atomic.h"
#include "huro_bitmap.h"
#include "huro_lock.h"
#include "huro_time.h"

namespace {

void BM_MutexLockUnlock(benchmark::State &state)
{
    k_lock_t lock;
    k_lock_init(&lock);
    for (auto _ : state) {
        k_lock_lock(&lock);
        k_lock_unlock(&lock);
    }
    k_lock_destroy(&lock);
}
BENCHMARK(BM_MutexLockUnlock);

void BM_AtomicInc(benchmark::State &state)
{
    static huro_atomic_t counter;
    for (auto _ : state) huro_atomic_inc(&counter);
    benchmark::DoNotOptimize(huro_atomic_read(&counter));
}
BENCHMARK(BM_AtomicInc)->Threads(1)->Threads(4);

void BM_TickNow(benchmark::State &state)
{
    for (auto _ : state) benchmark::DoNotOptimize(huro_tick_now());
}
BENCHMARK(BM_TickNow);

void BM_RwlockReadHold(benchmark::State &state)
{
    k_rwlock_t rw;
    k_rwlock_init(&rw);
    for (auto _ : state) {
        k_rwlock_rdlock(&rw);
        k_rwlock_rdunlock(&rw);
    }
    k_rwlock_destroy(&rw);
}
BENCHMARK(BM_RwlockReadHold);

// One round trip: this thread pulses the other's event and waits for the answer on its own.
void BM_EventPingPong(benchmark::State &state)
{
    k_event_t ping, pong;
    k_event_init(&ping);
    k_event_init(&pong);
    bool stop = false;
    std::thread peer([&] {
        for (;;) {
            k_event_wait(&ping);
            if (__atomic_load_n(&stop, __ATOMIC_ACQUIRE)) break;
            k_event_pulse(&pong);
        }
    });
    for (auto _ : state) {
        k_event_pulse(&ping);
        k_event_wait(&pong);
    }
    __atomic_store_n(&stop, true, __ATOMIC_RELEASE);
    k_event_pulse(&ping);
    peer.join();
    k_event_destroy(&ping);
    k_event_destroy(&pong);
}
BENCHMARK(BM_EventPingPong);

// The search a handle table makes for a free slot in a nearly full table of 2048 slots.
void BM_FindNextZeroBit(benchmark::State &state)
{
    uint64_t *map = alloc_bitmap(2048);
    bitmap_set(map, 0, 2047);
    for (auto _ : state) benchmark::DoNotOptimize(find_next_zero_bit(map, 2048, 0));
    free_bitmap(map);
}
BENCHMARK(BM_FindNextZeroBit);

}  // namespace

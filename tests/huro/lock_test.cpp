// test-labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "huro_lock.h"
#include "huro_time.h"

namespace {

using namespace std::chrono_literals;

// Generous upper bound for timed waits: CI machines are noisy and sanitizers slow.
constexpr huro_ts_t kSlackMs = 5000;

// Polls cond for up to 10 seconds.
template <typename Cond>
bool _eventually(Cond cond)
{
    // 1000 polls 10 ms apart make the 10 seconds, with one last check after the final sleep.
    for (int i = 0; i < 1000; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

TEST(HuroLock, MutexTryAndRecursion)
{
    huro_lock_t plain = huro_lock_create(0);
    // trylock returns 1 when it takes the lock and 0 when another thread holds it.
    EXPECT_EQ(huro_lock_trylock(plain), 1);
    int other = -1;
    std::thread([&] { other = huro_lock_trylock(plain); }).join();
    EXPECT_EQ(other, 0);
    huro_lock_unlock(plain);
    huro_lock_destroy(plain);

    huro_lock_t rec = huro_lock_create(1);
    huro_lock_lock(rec);
    EXPECT_EQ(huro_lock_trylock(rec), 1) << "the owner may take a recursive lock again";
    huro_lock_unlock(rec);
    // Two unlocks balance the lock and the recursive trylock.
    huro_lock_unlock(rec);
    huro_lock_destroy(rec);

    k_lock_t embedded;
    k_lock_init(&embedded);
    {
        huro::lock_guard hold(&embedded);
        // The holder's own trylock fails: this embedded lock is not recursive.
        EXPECT_EQ(k_lock_trylock(&embedded), 0);
    }
    EXPECT_EQ(k_lock_trylock(&embedded), 1);
    k_lock_unlock(&embedded);
    k_lock_destroy(&embedded);
}

TEST(HuroLock, CondTimedWaitRunsOutOnTheMonotonicClock)
{
    huro_lock_t lock = huro_lock_create(0);
    huro_cond_t cond = huro_cond_create();
    huro_lock_lock(lock);
    const huro_ts_t start = huro_tick_now();
    // Returns 0 when the time runs out with no signal.
    EXPECT_EQ(huro_cond_timedwait(cond, lock, 1500), 0);
    const huro_ts_t waited = huro_tick_now() - start;
    huro_lock_unlock(lock);
    // Measured on the same millisecond tick, so the wait may not end early.
    EXPECT_GE(waited, 1500u);
    EXPECT_LT(waited, 1500u + kSlackMs);

    bool ready = false;
    std::thread signaller([&] {
        std::this_thread::sleep_for(50ms);
        huro_lock_lock(lock);
        ready = true;
        huro_cond_signal(cond);
        huro_lock_unlock(lock);
    });
    huro_lock_lock(lock);
    int woken = 1;
    while (!ready && woken) woken = huro_cond_timedwait(cond, lock, 10000);
    huro_lock_unlock(lock);
    signaller.join();
    EXPECT_EQ(woken, 1);
    EXPECT_TRUE(ready);
    huro_cond_destroy(cond);
    huro_lock_destroy(lock);
}

TEST(HuroLock, RwlockSharedAndExclusive)
{
    huro_rwlock_t rw = huro_rwlock_create();
    // Tries from another thread and releases on success, so a probe leaves the lock as it found
    // it.
    auto other_try = [&](bool write) {
        int got = 0;
        std::thread([&] {
            got = write ? huro_rwlock_trywrlock(rw) : huro_rwlock_tryrdlock(rw);
            if (got) write ? huro_rwlock_wrunlock(rw) : huro_rwlock_rdunlock(rw);
        }).join();
        return got;
    };
    huro_rwlock_rdlock(rw);
    EXPECT_EQ(other_try(false), 1);
    EXPECT_EQ(other_try(true), 0);
    huro_rwlock_rdunlock(rw);

    EXPECT_EQ(huro_rwlock_trywrlock(rw), 1);
    EXPECT_EQ(other_try(false), 0);
    huro_rwlock_wr2rdlock(rw);  // downgrade: readers may join, writers may not
    EXPECT_EQ(other_try(false), 1);
    EXPECT_EQ(other_try(true), 0);
    huro_rwlock_rdunlock(rw);

    huro_rwlock_rdlock(rw);
    // The only reader may upgrade at once (0), and no reader gets in afterwards.
    ASSERT_EQ(huro_rwlock_rd2wrlock(rw), 0);
    EXPECT_EQ(other_try(false), 0);  // (a writer's try would wait for the upgrader's writers' mutex)
    huro_rwlock_wr2rdlock(rw);
    EXPECT_EQ(other_try(false), 1);
    huro_rwlock_rdunlock(rw);
    // After the last shared hold goes, a writer gets in.
    EXPECT_EQ(other_try(true), 1);
    huro_rwlock_destroy(rw);
}

// An upgrade waits for the other readers; a second upgrader meanwhile is refused instead of deadlocking.
TEST(HuroLock, SecondConcurrentUpgraderIsRefused)
{
    k_rwlock_t rw;
    k_rwlock_init(&rw);
    std::atomic<int> first_result{-1};
    std::atomic<bool> shared_taken{false};

    k_rwlock_rdlock(&rw);  // the main thread's shared hold
    std::thread first([&] {
        k_rwlock_rdlock(&rw);
        shared_taken = true;
        first_result = k_rwlock_rd2wrlock(&rw);  // blocks until the main thread lets go
        k_rwlock_wr2rdlock(&rw);
        k_rwlock_rdunlock(&rw);
    });
    // rd2wrlock_count reaching 1 shows the first thread is inside its upgrade, waiting.
    ASSERT_TRUE(_eventually([&] { return __atomic_load_n(&rw.rd2wrlock_count, __ATOMIC_ACQUIRE) == 1; }));
    // Two upgraders each waiting for the other's shared hold would never proceed; the second gets
    // -EDEADLK and keeps its shared hold.
    EXPECT_EQ(k_rwlock_rd2wrlock(&rw), -EDEADLK);
    EXPECT_EQ(first_result.load(), -1) << "the first upgrade still waits for our shared hold";
    // Dropping the main thread's shared hold lets the first upgrade finish.
    k_rwlock_rdunlock(&rw);
    first.join();
    EXPECT_EQ(first_result.load(), 0);
    // The count returns to 0 once the upgrade is over, which lets the lock upgrade normally below.
    EXPECT_EQ(rw.rd2wrlock_count, 0);

    // Afterwards the lock upgrades normally again.
    k_rwlock_rdlock(&rw);
    EXPECT_EQ(k_rwlock_rd2wrlock(&rw), 0);
    k_rwlock_wr2rdlock(&rw);
    k_rwlock_rdunlock(&rw);
    k_rwlock_destroy(&rw);
}

// Readers, writers and one upgrader on one lock: the race detector sees no unguarded access, the invariant holds
// for every reader, and no update is lost.
TEST(HuroLock, UpgradableRwlockStress)
{
    struct shared_state {
        k_rwlock_t rw;
        long a = 0, b = 0;  // equal whenever no exclusive holder is inside
    } s;
    k_rwlock_init(&s.rw);
    // Writers and the upgrader each do kRounds / 10 updates.
    constexpr int kReaders = 4, kWriters = 2, kRounds = 20000;
    std::atomic<int> violations{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; r++) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) {
                huro::read_guard hold(&s.rw);
                if (s.a != s.b) violations++;
            }
        });
    }
    for (int w = 0; w < kWriters; w++) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds / 10; i++) {
                huro::write_guard hold(&s.rw);
                s.a++;
                s.b++;
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds / 10; i++) {
            k_rwlock_rdlock(&s.rw);
            const long seen = s.a;
            // With a single upgrader no refusal is expected, so any refusal counts as a violation.
            if (k_rwlock_rd2wrlock(&s.rw) != 0) {
                violations++;
                k_rwlock_rdunlock(&s.rw);
                continue;
            }
            if (s.a != seen) violations++;  // a writer overtook the upgrade
            s.a++;
            s.b++;
            k_rwlock_wr2rdlock(&s.rw);
            if (s.a != s.b) violations++;
            k_rwlock_rdunlock(&s.rw);
        }
    });
    for (auto &t : threads) t.join();
    EXPECT_EQ(violations.load(), 0);
    // 2 writers plus the upgrader, 2000 updates each: 6000.
    EXPECT_EQ(s.a, (kWriters + 1) * (kRounds / 10));
    EXPECT_EQ(s.b, s.a);
    k_rwlock_destroy(&s.rw);
}

TEST(HuroEvent, PulseReleasesOneWaiterSetReleasesAll)
{
    huro_event_t ev = huro_event_create();
    std::atomic<int> released{0};
    auto waiter = [&] {
        huro_event_wait(ev);
        released++;
    };
    std::thread w1(waiter), w2(waiter);
    // Gives both waiters time to block before the pulse.
    std::this_thread::sleep_for(100ms);
    huro_event_pulse(ev);
    ASSERT_TRUE(_eventually([&] { return released.load() >= 1; }));
    // Time for a second waiter to be released wrongly.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(released.load(), 1) << "a pulse is consumed by one waiter";
    huro_event_pulse(ev);
    ASSERT_TRUE(_eventually([&] { return released.load() == 2; }));
    w1.join();
    w2.join();
    // A timeout of 0 only tests the state: 0 here means no pulse is left over.
    EXPECT_EQ(huro_event_timedwait(ev, 0), 0) << "both pulses were consumed";

    released = 0;
    std::thread w3(waiter), w4(waiter);
    // Set releases every waiter, and the event stays set afterwards.
    huro_event_set(ev);
    w3.join();
    w4.join();
    EXPECT_EQ(released.load(), 2);
    EXPECT_EQ(huro_event_timedwait(ev, 0), 1) << "a set event stays set";
    EXPECT_EQ(huro_event_timedwait(ev, 100), 1);
    huro_event_wait(ev);
    // After reset the event is clear again, so the wait of 200 ms runs out.
    huro_event_reset(ev);
    const huro_ts_t start = huro_tick_now();
    EXPECT_EQ(huro_event_timedwait(ev, 200), 0);
    const huro_ts_t waited = huro_tick_now() - start;
    EXPECT_GE(waited, 200u);
    EXPECT_LT(waited, 200u + kSlackMs);
    huro_event_destroy(ev);
}

TEST(HuroEvent, PulseBeforeWaitAndPulseOfASetEvent)
{
    huro_event_t ev = huro_event_create();
    huro_event_pulse(ev);
    EXPECT_EQ(huro_event_timedwait(ev, 0), 1) << "a pulse with no waiter is kept for the next one";
    // The kept pulse was consumed by the previous check.
    EXPECT_EQ(huro_event_timedwait(ev, 0), 0);
    huro_event_set(ev);
    huro_event_pulse(ev);  // turns the set state into one pulse
    EXPECT_EQ(huro_event_timedwait(ev, 0), 1);
    EXPECT_EQ(huro_event_timedwait(ev, 0), 0);
    huro_event_destroy(ev);
}

TEST(HuroEvent, NegativeTimeoutWaitsWithoutLimit)
{
    huro_event_t ev = huro_event_create();
    // Nanosecond tick: 100 ms is 100000000 ns.
    const huro_ts_t start = huro_tick_ns();
    std::thread setter([&] {
        std::this_thread::sleep_for(100ms);
        huro_event_set(ev);
    });
    EXPECT_EQ(huro_event_timedwait(ev, -1), 1);
    EXPECT_GE(huro_tick_ns() - start, 100000000u);
    setter.join();
    huro_event_destroy(ev);
}

// A wake-up of the condition without a set or pulse (as a spurious wake-up would be) must not end a wait.
TEST(HuroEvent, WakeUpWithoutSignalDoesNotEndTheWait)
{
    // Checks that neither a timed nor an untimed wait ends on condition wake-ups alone.
    k_event_t ev;
    k_event_init(&ev);
    std::atomic<bool> stop{false};
    std::thread poker([&] {
        while (!stop) {
            // Wakes every waiter on the event's own condition, under its own mutex, every 5 ms.
            k_lock_lock(&ev.mutex);
            k_cond_broadcast(&ev.cond);
            k_lock_unlock(&ev.mutex);
            std::this_thread::sleep_for(5ms);
        }
    });
    const huro_ts_t start = huro_tick_now();
    // Returns 0 after the full 300 ms despite about 60 wake-ups.
    EXPECT_EQ(k_event_timedwait(&ev, 300), 0);
    const huro_ts_t waited = huro_tick_now() - start;
    EXPECT_GE(waited, 300u);
    EXPECT_LT(waited, 300u + kSlackMs);

    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        k_event_wait(&ev);
        returned = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(returned.load());
    k_event_pulse(&ev);
    waiter.join();
    EXPECT_TRUE(returned.load());
    // The consumed pulse leaves the event back in its clear state.
    EXPECT_EQ(ev.result, static_cast<uintptr_t>(K_EVENT_CLEAR));
    stop = true;
    poker.join();
    k_event_destroy(&ev);
}

}  // namespace

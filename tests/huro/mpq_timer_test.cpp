// Per-queue timers: firing order, the re-arm rule on an injected clock, argument-word limits, kill and
// destructors, and handles whose life id has wrapped.
// test-labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "huro_mpq.h"
#include "huro_mpq_internal.h"
#include "huro_mpq_timer.h"
#include "huro_time.h"

namespace {

// Runs fn on the queue's thread through huro_mpq_call with timeout -1, passing fn's address as the
// only argument word. Callers read what fn wrote right after on_q returns, so they rely on the
// call having finished by then. fn is taken by reference, so the callable must outlive the call.
template <typename F>
int on_q(huro_mpq_t q, F &&fn)
{
    using fn_t = std::remove_reference_t<F>;
    // The lambda captures nothing, so it converts to the plain callback pointer huro_mpq_call
    // takes. fn_t drops the reference so the cast restores the callable's real type before calling
    // it.
    return huro_mpq_call(q, -1, "on_q", [](const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv) {
        (*reinterpret_cast<fn_t *>(argv[0]))();
    }, 1, reinterpret_cast<uintptr_t>(&fn));
}

// Callback for settle's round trips; only the trip through the queue matters, not the body.
void noop(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *) {}

// A loop turn after this returns has finished every timer pass that began before it.
void settle(huro_mpq_t q)
{
    // Timeout -1 and zero argument words, so nothing reaches noop's argv.
    huro_mpq_call(q, -1, "settle", noop, 0);
    huro_mpq_call(q, -1, "settle", noop, 0);
}

// Each test gets a fresh queue in SetUp, and TearDown waits for its destruction.
struct timer_queue : ::testing::Test {
    void SetUp() override
    {
        q = huro_mpq_create(0, 10000, "timers", nullptr, nullptr, nullptr);
        // ASSERT in SetUp stops the test before its body runs if creation failed.
        ASSERT_FALSE(huro_handle_is_none(q));
    }
    void TearDown() override
    {
        // Skipped when q is still none, so a failed SetUp does not destroy an empty handle.
        if (!huro_handle_is_none(q)) huro_mpq_destroy_wait(q);
    }
    huro_mpq_t q = -1;
};

// The injected clock, in milliseconds.
std::atomic<uint64_t> g_fake_ms{0};
// Converts the millisecond atomic to nanoseconds, e.g. 5000 ms gives 5,000,000,000 ns. The tests
// that install it put the real tick back with nullptr before they end.
uint64_t fake_tick_ns()
{
    return g_fake_ms.load() * 1000000ull;
}

// ---- Order ----

std::string g_order;
// Appends argv[0] as a character. g_order is a plain string written only by timer callbacks and
// read only through on_q, so every access is on the queue's thread.
void record_letter(huro_timer_t, const huro_ts_t *, uintptr_t, uintptr_t *argv) { g_order += (char)argv[0]; }

TEST_F(timer_queue, EqualExpiryFiresInSchedulingOrder)
{
    g_order.clear();
    g_fake_ms = 5000;
    huro_time_set_test_tick(fake_tick_ns);
    on_q(q, [] {
        // t + 10 is the latest expiry here. Moving the clock to 5070 (5000 + 60 + 10) later makes
        // all seven due in the same pass.
        huro_ts_t t = huro_tick_now() + 60;
        // Scheduled out of time order; within one millisecond, in scheduling order.
        const std::pair<char, huro_ts_t> plan[] = {{'c', t + 5}, {'a', t}, {'b', t}, {'d', t + 5}, {'e', t},
                                                   {'f', t + 10}, {'g', t}};
        // An ASSERT inside this lambda returns from the lambda only, not from the test.
        for (auto [letter, at] : plan)
            ASSERT_FALSE(huro_handle_is_none(
                huro_mpq_set_oneshot_timer(at, record_letter, nullptr, 1, (uintptr_t)letter)));
    });
    // All due in one pass.
    g_fake_ms = 5000 + 60 + 10;
    settle(q);
    std::string seen;
    on_q(q, [&] { seen = g_order; });
    // The real tick is restored before the check, so a failed EXPECT still leaves the clock clean
    // for later tests.
    huro_time_set_test_tick(nullptr);
    // The four letters due at t come in scheduling order (a, b, e, g), then c and d at t + 5, then
    // f at t + 10.
    EXPECT_EQ(seen, "abegcdf");
}

// ---- The re-arm rule on an injected clock ----

std::atomic<int> g_periodic_runs{0};
// Written by the periodic callback on the queue's thread and read by the test thread, hence
// atomic.
std::atomic<huro_ts_t> g_periodic_now{0};

TEST_F(timer_queue, LatePassRearmsFromTheScheduledTimePlusCallbackTime)
{
    // With the clock at 500, an interval of 500 puts the first expiry at 1000.
    g_fake_ms = 500;
    huro_time_set_test_tick(fake_tick_ns);
    huro_timer_t periodic = -1;
    on_q(q, [&] {
        // Due at 1000 with a 500 ms period.
        periodic = huro_mpq_set_timer(
            500,
            [](huro_timer_t, const huro_ts_t *now, uintptr_t, uintptr_t *) {
                g_periodic_now = *now;
                g_periodic_runs.fetch_add(1);
            },
            nullptr, 0);
        // Due earlier in the same pass; its callback takes the clock from 1003 to 1013.
        huro_mpq_set_oneshot_timer(
            990, [](huro_timer_t, const huro_ts_t *, uintptr_t, uintptr_t *) { g_fake_ms = 1013; }, nullptr, 0);
    });
    ASSERT_FALSE(huro_handle_is_none(periodic));
    // Both timers are due at 1003. The periodic one still sees 1003 even though the one-shot has
    // moved the clock to 1013.
    g_fake_ms = 1003;
    settle(q);
    EXPECT_EQ(g_periodic_runs.load(), 1);
    EXPECT_EQ(g_periodic_now.load(), 1003u) << "the pass reads its time once";

    // 1509 is one millisecond short of the re-armed expiry, so the periodic timer must not fire
    // yet.
    g_fake_ms = 1509;
    settle(q);
    EXPECT_EQ(g_periodic_runs.load(), 1) << "next due at 1000 + 500 + (1013 - 1003) = 1510";
    g_fake_ms = 1510;
    settle(q);
    EXPECT_EQ(g_periodic_runs.load(), 2);
    int active = 0;
    // After firing, a periodic timer stays active.
    EXPECT_EQ(huro_mpq_timer_active(periodic, &active), 0);
    EXPECT_EQ(active, 1);
    // Killed while the fake tick is still installed, before the clock goes back to real time.
    EXPECT_EQ(huro_mpq_kill_timer(periodic), 0);
    huro_time_set_test_tick(nullptr);
}

TEST_F(timer_queue, OneShotLifeCycleAndCancelOfAnInactiveTimer)
{
    // Static so the callback can stay captureless and convert to a function pointer.
    static std::atomic<int> fired{0};
    // The create form leaves the timer inactive until it is rescheduled, which the next checks
    // confirm.
    huro_timer_t t = huro_mpq_create_oneshot_timer_on_q(
        q, [](huro_timer_t, const huro_ts_t *, uintptr_t, uintptr_t *) { fired.fetch_add(1); }, nullptr, 0);
    ASSERT_FALSE(huro_handle_is_none(t));
    int active = -1;
    uintptr_t interval = 0;
    EXPECT_EQ(huro_mpq_timer_active(t, &active), 0);
    EXPECT_EQ(active, 0);
    EXPECT_EQ(huro_mpq_timer_interval(t, &interval), 0);
    EXPECT_EQ(interval, HURO_TIMER_ONESHOT);
    EXPECT_EQ(huro_mpq_cancel_timer(t), 0) << "cancel of an inactive timer changes nothing";

    // Due now. The poll waits up to about 2 s (1000 × 2 ms) for the callback to run.
    EXPECT_EQ(huro_mpq_resched_oneshot_timer(t, huro_tick_now()), 0);
    for (int i = 0; i < 1000 && fired.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(fired.load(), 1);
    // Ends the firing pass before asking whether the timer is still active.
    settle(q);
    EXPECT_EQ(huro_mpq_timer_active(t, &active), 0);
    EXPECT_EQ(active, 0) << "a fired one-shot timer is inactive and keeps its handle";
    errno = 0;
    // An interval of -1 means "use the timer's own period", which a one-shot timer does not have.
    EXPECT_EQ(huro_mpq_resched_timer(t, -1), -1);
    EXPECT_EQ(errno, EINVAL) << "a one-shot timer has no period of its own";
    EXPECT_EQ(huro_mpq_resched_oneshot_timer(t, huro_tick_now()), 0);
    for (int i = 0; i < 1000 && fired.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(fired.load(), 2);

    // Gives the timer a 10000 period, arms it and makes it periodic.
    EXPECT_EQ(huro_mpq_resched_timer(t, 10000), 0);
    EXPECT_EQ(huro_mpq_timer_interval(t, &interval), 0);
    EXPECT_EQ(interval, 10000u) << "a non-negative interval makes it periodic";
    EXPECT_EQ(huro_mpq_timer_active(t, &active), 0);
    EXPECT_EQ(active, 1);
    EXPECT_EQ(huro_mpq_cancel_timer(t), 0);
    EXPECT_EQ(huro_mpq_timer_active(t, &active), 0);
    EXPECT_EQ(active, 0);
    // Now -1 takes the stored 10000, so the same call that failed above succeeds.
    EXPECT_EQ(huro_mpq_resched_timer(t, -1), 0) << "negative: its own interval";
    EXPECT_EQ(huro_mpq_kill_timer(t), 0);
}

TEST_F(timer_queue, PeriodicTimerKeepsFiring)
{
    // Static for the same reason as fired above: the callback must be captureless.
    static std::atomic<int> ticks{0};
    huro_timer_t t = huro_mpq_set_timer_on_q(
        q, 5, [](huro_timer_t, const huro_ts_t *, uintptr_t, uintptr_t *) { ticks.fetch_add(1); }, nullptr, 0);
    ASSERT_FALSE(huro_handle_is_none(t));
    // Waits up to about 4 s (2000 × 2 ms) for five firings of the 5-unit period.
    for (int i = 0; i < 2000 && ticks.load() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GE(ticks.load(), 5);
    EXPECT_EQ(huro_mpq_kill_timer(t), 0);
}

// ---- Argument checks and word limits ----

template <size_t... I>
huro_timer_t create_on_q_n(huro_mpq_t q, std::index_sequence<I...>)
{
    // Passes N words holding 1..N, so word k holds k + 1 and the last holds N. expect_words relies
    // on that.
    return huro_mpq_create_timer_on_q(q, 100, [](huro_timer_t, const huro_ts_t *, uintptr_t, uintptr_t *) {}, nullptr,
                                      sizeof...(I), (uintptr_t)(I + 1)...);
}
// Same word layout as create_on_q_n, through the set form with a long interval.
template <size_t... I>
huro_timer_t set_on_q_n(huro_mpq_t q, std::index_sequence<I...>)
{
    return huro_mpq_set_timer_on_q(q, 100000, [](huro_timer_t, const huro_ts_t *, uintptr_t, uintptr_t *) {}, nullptr,
                                   sizeof...(I), (uintptr_t)(I + 1)...);
}
// Calling-thread form. It acts on the current thread's queue, so the test calls it inside on_q.
template <size_t... I>
huro_timer_t create_here_n(std::index_sequence<I...>)
{
    return huro_mpq_create_timer(100, [](huro_timer_t, const huro_ts_t *, uintptr_t, uintptr_t *) {}, nullptr,
                                 sizeof...(I), (uintptr_t)(I + 1)...);
}

// Reads the last word back as argc, then checks that index argc is out of range with EINVAL. Kills
// the timer afterwards, so callers must not reuse it.
void expect_words(huro_timer_t t, uintptr_t argc)
{
    uintptr_t last = 0;
    EXPECT_EQ(huro_mpq_timer_arg(t, argc - 1, &last), 0);
    EXPECT_EQ(last, argc);
    errno = 0;
    EXPECT_EQ(huro_mpq_timer_arg(t, argc, &last), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(huro_mpq_kill_timer(t), 0);
}

// The caller may add 60 words to the on-queue create form and 59 to the on-queue set form, against
// 64 for the calling-thread form. That is 4 and 5 words fewer.
TEST_F(timer_queue, OnQFormsCarryTheirOwnWordsAheadOfTheCallers)
{
    huro_timer_t t = create_on_q_n(q, std::make_index_sequence<60>{});
    ASSERT_FALSE(huro_handle_is_none(t));
    expect_words(t, 60);
    errno = 0;
    EXPECT_EQ(create_on_q_n(q, std::make_index_sequence<61>{}), -1);
    EXPECT_EQ(errno, E2BIG);

    t = set_on_q_n(q, std::make_index_sequence<59>{});
    ASSERT_FALSE(huro_handle_is_none(t));
    expect_words(t, 59);
    errno = 0;
    EXPECT_EQ(set_on_q_n(q, std::make_index_sequence<60>{}), -1);
    EXPECT_EQ(errno, E2BIG);

    on_q(q, [] {
        huro_timer_t own = create_here_n(std::make_index_sequence<64>{});
        ASSERT_FALSE(huro_handle_is_none(own));
        expect_words(own, 64);
        errno = 0;
        EXPECT_EQ(create_here_n(std::make_index_sequence<65>{}), -1);
        EXPECT_EQ(errno, E2BIG);
    });
}

TEST_F(timer_queue, ArgumentsAreCheckedInOrder)
{
    auto fn = [](huro_timer_t, const huro_ts_t *, uintptr_t, uintptr_t *) {};
    struct row {
        const char *what;
        huro_timer_t result;
        int err;
    };
    // Cleared so the first row records only its own errno.
    errno = 0;
    std::vector<row> rows;
    // Records errno straight after each call, then clears it, so each row sees only its own error.
    auto add = [&](const char *what, huro_timer_t r) { rows.push_back({what, r, errno}); errno = 0; };
    // This call also has a null func and 70 words, yet expects EINVAL. The interval check must
    // therefore come first.
    add("negative interval", huro_mpq_set_timer_on_q(q, (uintptr_t)-5, nullptr, nullptr, 70));
    add("null func", huro_mpq_set_timer_on_q(q, 5, nullptr, nullptr, 70));
    // Only the word count is wrong now, giving E2BIG. The row before shows a null func is rejected
    // ahead of the word count.
    add("too many words", huro_mpq_set_timer_on_q(q, 5, fn, nullptr, 70));
    add("expire 0", huro_mpq_set_oneshot_timer_on_q(q, 0, fn, nullptr, 0));
    add("no queue", huro_mpq_set_timer_on_q(-1, 5, fn, nullptr, 0));
    // An arbitrary handle value expected to name no live queue, rejected like the empty handle
    // above.
    add("stale queue", huro_mpq_create_timer_on_q(0x7fff0000, 5, fn, nullptr, 0));
    const int expected[] = {EINVAL, EINVAL, E2BIG, EINVAL, EINVAL, EINVAL};
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].result, -1) << rows[i].what;
        EXPECT_EQ(rows[i].err, expected[i]) << rows[i].what;
    }
    errno = 0;
    // A handle that no create call returned gives EINVAL rather than ENOENT.
    EXPECT_EQ(huro_mpq_resched_oneshot_timer(0x10000, 0), -1);
    EXPECT_EQ(errno, EINVAL);
}

// ---- Kill and destructors ----

std::atomic<int> g_dtor_runs{0};
// Not atomic: appended by destructors and read only after destroy_wait has returned.
std::vector<uintptr_t> g_dtor_words;
// Destructors receive the timer's argument words. Only the first is kept, and only when there is
// one.
void count_dtor(uintptr_t argc, uintptr_t *argv)
{
    g_dtor_runs.fetch_add(1);
    if (argc > 0) g_dtor_words.push_back(argv[0]);
}
void tick_noop(huro_timer_t, const huro_ts_t *, uintptr_t, uintptr_t *) {}

TEST_F(timer_queue, KillGivesEnoentAtOnceAndTheDestructorRunsOnce)
{
    g_dtor_runs = 0;
    huro_timer_t t = huro_mpq_set_timer_on_q(q, 1000, tick_noop, count_dtor, 1, (uintptr_t)5);
    ASSERT_FALSE(huro_handle_is_none(t));
    EXPECT_EQ(huro_mpq_kill_timer(t), 0);
    // A kill from another thread returns only after the destructor has run.
    EXPECT_EQ(g_dtor_runs.load(), 1);
    // The unary + turns each lambda into a function pointer, so the braced list has one element
    // type. Every operation must then fail with ENOENT.
    for (auto op : {+[](huro_timer_t h) { return huro_mpq_kill_timer(h); },
                    +[](huro_timer_t h) { return huro_mpq_cancel_timer(h); },
                    +[](huro_timer_t h) { return huro_mpq_resched_timer(h, 5); },
                    +[](huro_timer_t h) { return huro_mpq_timer_active(h, nullptr); },
                    +[](huro_timer_t h) { return huro_mpq_timer_interval(h, nullptr); }}) {
        errno = 0;
        EXPECT_EQ(op(t), -1);
        EXPECT_EQ(errno, ENOENT);
    }
    // None of the failed calls runs the destructor again.
    EXPECT_EQ(g_dtor_runs.load(), 1);

    // A new timer may take the slot, with another life id.
    huro_timer_t t2 = huro_mpq_create_timer_on_q(q, 1000, tick_noop, count_dtor, 0);
    EXPECT_EQ(huro_handle_index(t2), huro_handle_index(t));
    EXPECT_NE(t2, t);
    EXPECT_EQ(huro_mpq_kill_timer(t2), 0);
    // t2 has no words, so count_dtor adds nothing to g_dtor_words.
    EXPECT_EQ(g_dtor_runs.load(), 2);
}

TEST_F(timer_queue, ATimerThatKillsItselfKeepsItsWordsUntilItReturns)
{
    g_dtor_runs = 0;
    static std::atomic<uintptr_t> word_after{0};
    huro_timer_t t = huro_mpq_set_timer_on_q(
        q, 1,
        [](huro_timer_t self, const huro_ts_t *, uintptr_t, uintptr_t *argv) {
            // The kill succeeds inside the callback, but the destructor waits until the callback
            // returns.
            EXPECT_EQ(huro_mpq_kill_timer(self), 0);
            EXPECT_EQ(g_dtor_runs.load(), 0);
            // argv is read after the kill and must still hold 77.
            word_after = argv[0];
        },
        count_dtor, 1, (uintptr_t)77);
    ASSERT_FALSE(huro_handle_is_none(t));
    // Polls up to about 2 s for the deferred destructor.
    for (int i = 0; i < 1000 && g_dtor_runs.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(g_dtor_runs.load(), 1);
    EXPECT_EQ(word_after.load(), 77u);
}

TEST(TimerEnd, DestroyingTheQueueRunsEachDestructorOnceOldestFirst)
{
    huro_mpq_t q = huro_mpq_create(0, 100, "dying", nullptr, nullptr, nullptr);
    g_dtor_runs = 0;
    g_dtor_words.clear();
    // Five periodic timers with words 1..5, then a one-shot with word 6.
    for (uintptr_t i = 1; i <= 5; ++i)
        ASSERT_FALSE(huro_handle_is_none(huro_mpq_set_timer_on_q(q, 100000, tick_noop, count_dtor, 1, i)));
    ASSERT_FALSE(huro_handle_is_none(huro_mpq_create_oneshot_timer_on_q(q, tick_noop, count_dtor, 1, (uintptr_t)6)));
    EXPECT_EQ(huro_mpq_destroy_wait(q), 0);
    EXPECT_EQ(g_dtor_runs.load(), 6);
    // Destroying the queue runs each destructor once, in creation order.
    EXPECT_EQ(g_dtor_words, (std::vector<uintptr_t>{1, 2, 3, 4, 5, 6}));
}

TEST(TimerEnd, KillingFromAnotherThreadWhileQueriesHoldTheTimer)
{
    huro_mpq_t q = huro_mpq_create(0, 100, "race", nullptr, nullptr, nullptr);
    g_dtor_runs = 0;
    // Each round races a kill from this thread against a reader querying the same timer.
    for (int round = 0; round < 200; ++round) {
        huro_timer_t t = huro_mpq_set_timer_on_q(q, 1, tick_noop, count_dtor, 1, (uintptr_t)round);
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            while (!stop.load()) {
                int active;
                // Return values are ignored: the handle may be killed between calls, and then the
                // queries fail.
                huro_mpq_timer_active(t, &active);
                uintptr_t w;
                huro_mpq_timer_arg(t, 0, &w);
            }
        });
        EXPECT_EQ(huro_mpq_kill_timer(t), 0);
        stop = true;
        reader.join();
    }
    EXPECT_EQ(huro_mpq_destroy_wait(q), 0);
    // Exactly one destructor run per round, and destroy_wait does not repeat the runs the kills
    // already made.
    EXPECT_EQ(g_dtor_runs.load(), 200);
}

// ---- Handle wrap ----

TEST_F(timer_queue, SeventyThousandTimersWrapTheLifeIdAndBit31HandlesWork)
{
    std::atomic<int> bit31_seen{0}, failures{0};
    std::vector<huro_timer_t> kept;
    on_q(q, [&] {
        // Runs on the queue's thread, where the calling-thread create applies. Creating and
        // killing 70000 timers reuses slots until handles come back negative, that is, with bit 31
        // set.
        for (int i = 0; i < 70000; ++i) {
            huro_timer_t t = huro_mpq_create_timer(1000, tick_noop, nullptr, 0);
            if (huro_handle_is_none(t)) {
                failures.fetch_add(1);
                continue;
            }
            if (t < 0) {
                bit31_seen.fetch_add(1);
                uintptr_t iv = 0;
                // A negative handle must still reach its timer: the interval read back has to be
                // 1000.
                if (huro_mpq_timer_interval(t, &iv) != 0 || iv != 1000) failures.fetch_add(1);
                // Keeps at most ten, each taken at a multiple of 1000 iterations. Each kept timer
                // skips the kill below.
                if (kept.size() < 10 && (i % 1000) == 0) {
                    kept.push_back(t);
                    continue;
                }
            }
            if (huro_mpq_kill_timer(t) != 0) failures.fetch_add(1);
        }
    });
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(bit31_seen.load(), 30000);
    ASSERT_FALSE(kept.empty());
    // From another thread, through the synchronous calls onto the owner.
    for (huro_timer_t t : kept) {
        EXPECT_LT(t, 0);
        // 50000 rearms each kept timer, so active must then read 1.
        EXPECT_EQ(huro_mpq_resched_timer(t, 50000), 0);
        int active = 0;
        EXPECT_EQ(huro_mpq_timer_active(t, &active), 0);
        EXPECT_EQ(active, 1);
        EXPECT_EQ(huro_mpq_cancel_timer(t), 0);
        EXPECT_EQ(huro_mpq_kill_timer(t), 0);
    }
}

TEST_F(timer_queue, OnQFormsReturnHandlesWithBit31Set)
{
    // Sets the life id so that the next on-queue handles come back negative, which the checks
    // below expect.
    __timer_test_set_life_id(0x8000);
    huro_timer_t t = huro_mpq_set_timer_on_q(q, 100000, tick_noop, nullptr, 0);
    EXPECT_LT(t, 0);
    ASSERT_FALSE(huro_handle_is_none(t));
    huro_timer_t c = huro_mpq_create_oneshot_timer_on_q(q, tick_noop, nullptr, 0);
    EXPECT_LT(c, 0);
    ASSERT_FALSE(huro_handle_is_none(c));
    EXPECT_EQ(huro_mpq_kill_timer(t), 0);
    EXPECT_EQ(huro_mpq_kill_timer(c), 0);
}

// Timers that outlive their queue are destroyed by its teardown while the queue is still the current
// one: a destructor that uses a calling-thread form acts on the dying queue rather than creating a
// foreign one on its thread.
std::atomic<huro_mpq_t> g_dtor_saw_q{HURO_HANDLE_NONE};

// The destructor records huro_mpq_this() while destroy_wait tears the queue down, and it must see
// q itself.
TEST(TimerTeardown, DestructorsRunWhileTheQueueIsStillCurrent)
{
    huro_mpq_t q = huro_mpq_create(0, 100, "timer-teardown", nullptr, nullptr, nullptr);
    ASSERT_FALSE(huro_handle_is_none(q));
    g_dtor_saw_q = HURO_HANDLE_NONE;
    huro_timer_t t = huro_mpq_set_timer_on_q(
        q, 100000, tick_noop, [](uintptr_t, uintptr_t *) { g_dtor_saw_q = huro_mpq_this(); }, 0);
    ASSERT_FALSE(huro_handle_is_none(t));
    ASSERT_EQ(huro_mpq_destroy_wait(q), 0);
    EXPECT_EQ(g_dtor_saw_q.load(), q);
}

TEST(TimerForeign, TimerFormsOnAPlainThreadUseItsForeignQueue)
{
    static std::atomic<int> fired{0};
    std::thread t([] {
        // Called on a plain thread with no queue of its own. Afterwards huro_mpq_this() is no
        // longer none.
        huro_timer_t timer = huro_mpq_set_timer(
            1,
            [](huro_timer_t self, const huro_ts_t *, uintptr_t, uintptr_t *) {
                fired.fetch_add(1);
                // Kills the timer, then destroys the current queue. The join below depends on
                // huro_mpq_loop returning after that.
                huro_mpq_kill_timer(self);
                huro_mpq_destroy(huro_mpq_this());
            },
            nullptr, 0);
        EXPECT_FALSE(huro_handle_is_none(timer));
        EXPECT_FALSE(huro_handle_is_none(huro_mpq_this()));
        huro_mpq_loop();
    });
    t.join();
    // A 1-unit period, yet exactly one firing, because the first callback kills the timer.
    EXPECT_EQ(fired.load(), 1);
}

}  // namespace

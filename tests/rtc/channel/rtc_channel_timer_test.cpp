// The channel's own timer list, on the test clock (no service thread).
#include "rtc_channel_timer.h"

#include <gtest/gtest.h>

#include <vector>

#include "channel_fixture.h"

using namespace channel_test;

namespace {

// One callback run as seen by the test: the timer id, the clock value handed to the callback, and
// the first extra argument, or 0 when none was given.
struct fired {
    uint32_t id;
    huro_ts_t now;
    uintptr_t arg;
};
std::vector<fired> g_fired;

void on_entry(huro_timer_t id, const huro_ts_t *now_p, uintptr_t argc, uintptr_t *argv)
{
    // Only argv[0] is kept, and only when argc is above zero, so entries registered with no
    // arguments record 0.
    g_fired.push_back({(uint32_t)id, *now_p, argc > 0 ? argv[0] : 0});
}

rtc_channel_t *g_self_removing_channel;
// Unregisters its own entry from inside the callback, so the list loses an entry while
// channel_timer_mgr_check is still walking it.
void on_entry_removing_itself(huro_timer_t id, const huro_ts_t *now_p, uintptr_t argc, uintptr_t *argv)
{
    on_entry(id, now_p, argc, argv);
    channel_timer_mgr_unregister(g_self_removing_channel, (uint32_t)id);
}

class ChannelTimerList : public ::testing::Test {
   protected:
    TestClock clock;
    FakeService svc;
    rtc_channel_t *ch = svc.channel();

    void SetUp() override { g_fired.clear(); }
    // Runs the list on every 20 ms tick from now to now + ms (inclusive of the last).
    void run_ticks_for(uint64_t ms)
    {
        // Steps in whole 20 ms ticks, rounding up, so 980 ms is 49 ticks and ends at +980. The
        // clock moves before each check, so the first check sees +20, never +0.
        for (uint64_t t = 0; t < ms; t += 20) {
            clock.advance(20);
            const huro_ts_t now = clock.now();
            channel_timer_mgr_check(ch, &now);
        }
    }
    size_t fired_for(uint32_t id)
    {
        size_t n = 0;
        for (const auto &f : g_fired) n += f.id == id;
        return n;
    }
};

TEST_F(ChannelTimerList, IdsWrapWithoutEverHandingOutTheInvalidOne)
{
    // Seeding the counter at 0xFFFFFFFD makes the next three registrations cross the 32-bit wrap.
    // The expected ids 0xFFFFFFFE, 0, 1 show that 0xFFFFFFFF is skipped and that 0 is handed out.
    ch->timer_mgr.id_inc = 0xFFFFFFFDu;
    EXPECT_EQ(0xFFFFFFFEu, channel_timer_mgr_register(ch, 1000, on_entry, false, 0));
    EXPECT_EQ(0u, channel_timer_mgr_register(ch, 1000, on_entry, false, 0));
    EXPECT_EQ(1u, channel_timer_mgr_register(ch, 1000, on_entry, false, 0));
    EXPECT_EQ(3u, ch->timer_mgr.timers.count);
}

TEST_F(ChannelTimerList, PeriodicEntryFiresOncePerPeriodNotOnEveryTickOnceDue)
{
    // Period 1000 ms, enabled, one extra argument, 42. The entry is due 1000 ms after
    // registration.
    const uint32_t id = channel_timer_mgr_register(ch, 1000, on_entry, true, 1, (uintptr_t)42);
    // 49 ticks stop at +980, one tick short of the due time. The next single tick reaches +1000
    // and fires it once.
    run_ticks_for(980);
    EXPECT_EQ(0u, fired_for(id));
    run_ticks_for(20);
    ASSERT_EQ(1u, fired_for(id));
    EXPECT_EQ(42u, g_fired[0].arg);
    // After firing, the entry is due again a full period later, not on every later tick: 980 ms
    // more gives nothing, and the tick at +2000 gives the second run.
    run_ticks_for(980);
    EXPECT_EQ(1u, fired_for(id));
    run_ticks_for(20);
    EXPECT_EQ(2u, fired_for(id));
}

TEST_F(ChannelTimerList, TwentyMillisecondEntriesRunOnEveryTick)
{
    // A period of one tick fires on each tick: 200 ms is 10 ticks and 10 runs.
    const uint32_t id = channel_timer_mgr_register(ch, CHANNEL_TIMER_TICK_MS, on_entry, true, 0);
    run_ticks_for(200);
    EXPECT_EQ(10u, fired_for(id));
}

TEST_F(ChannelTimerList, DisabledEntriesDoNotRunAndReschedulingEnablesThem)
{
    // Registered disabled (false), so 100 ms of ticks run nothing even though the period is one
    // tick.
    const uint32_t id = channel_timer_mgr_register(ch, CHANNEL_TIMER_TICK_MS, on_entry, false, 0);
    run_ticks_for(100);
    EXPECT_EQ(0u, fired_for(id));
    // Rescheduling both enables the entry and replaces its period. It first runs 30000 ms later,
    // on the 1500th tick.
    channel_timer_mgr_resched(ch, id, 30000);
    run_ticks_for(29980);
    EXPECT_EQ(0u, fired_for(id));
    run_ticks_for(20);
    EXPECT_EQ(1u, fired_for(id));
    // Disabling again stops all further runs, even across two full periods.
    channel_timer_mgr_enable(ch, id, false);
    run_ticks_for(60000);
    EXPECT_EQ(1u, fired_for(id));
}

TEST_F(ChannelTimerList, EntriesOfOnePeriodShareTheirDueTime)
{
    // a is due at +1000.
    const uint32_t a = channel_timer_mgr_register(ch, 1000, on_entry, true, 0);
    clock.advance(300);
    // b is registered 300 ms later with the same period. 700 ms more fires both once, so b takes
    // a's due time rather than its own +1300.
    const uint32_t b = channel_timer_mgr_register(ch, 1000, on_entry, true, 0);
    run_ticks_for(700);
    EXPECT_EQ(1u, fired_for(a));
    EXPECT_EQ(1u, fired_for(b));
}

TEST_F(ChannelTimerList, AnEntryMayRemoveItselfWhileTheListRuns)
{
    g_self_removing_channel = ch;
    const uint32_t a = channel_timer_mgr_register(ch, CHANNEL_TIMER_TICK_MS, on_entry_removing_itself, true, 0);
    const uint32_t b = channel_timer_mgr_register(ch, CHANNEL_TIMER_TICK_MS, on_entry, true, 0);
    // Two ticks. a runs on the first and removes itself; b still runs on both ticks. Removing an
    // entry mid-run does not skip the entry after it, and one entry is left.
    run_ticks_for(40);
    EXPECT_EQ(1u, fired_for(a));
    EXPECT_EQ(2u, fired_for(b));
    EXPECT_EQ(1u, ch->timer_mgr.timers.count);
}

TEST_F(ChannelTimerList, FiniEmptiesTheListAndRestartsIds)
{
    // On a fresh channel these two get ids 1 and 2, so unregistering id 1 removes the first.
    channel_timer_mgr_register(ch, 20, on_entry, true, 0);
    channel_timer_mgr_register(ch, 20, on_entry, true, 0);
    channel_timer_mgr_unregister(ch, 1);
    EXPECT_EQ(1u, ch->timer_mgr.timers.count);
    channel_timer_mgr_fini(ch);
    EXPECT_EQ(0u, ch->timer_mgr.timers.count);
    // After fini the id counter starts over, so the next id is 1 again.
    EXPECT_EQ(1u, channel_timer_mgr_register(ch, 20, on_entry, true, 0));
}

}  // namespace

// test-links: demo_common
// The pacer on the real clocks while the wall clock steps: this program replaces gettimeofday with one that
// can be moved, so that a pacer driven by the wall clock would stall (backwards) or burst (forwards).
#include <gtest/gtest.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "pacer.h"
#include "utility.h"

static std::atomic<int64_t> g_wall_clock_offset_us{0};

extern "C" int gettimeofday(struct timeval *__restrict tv, void *__restrict) __THROW
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t us = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000 + g_wall_clock_offset_us.load();
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    return 0;
}

namespace {

constexpr int64_t kOneHourUs = 3'600'000'000;

class PacerWallClock : public testing::Test {
protected:
    void TearDown() override { g_wall_clock_offset_us = 0; }
};

}  // namespace

TEST_F(PacerWallClock, ReplacedClockReachesTheTimeFunctions)
{
    const int64_t before = util_get_time_us();
    g_wall_clock_offset_us = -kOneHourUs;
    EXPECT_LT(util_get_time_us(), before - kOneHourUs / 2);
}

TEST_F(PacerWallClock, BackwardStepDoesNotStall)
{
    using namespace std::chrono;
    pacer_t *pacer = pacer_create(20000, 0);
    ASSERT_NE(pacer, nullptr);
    ASSERT_TRUE(is_time_to_send_audio(pacer));
    g_wall_clock_offset_us = -kOneHourUs;

    const auto start = steady_clock::now();
    int sent = 0;
    while (sent < 5 && steady_clock::now() - start < seconds(5)) {
        if (is_time_to_send_audio(pacer)) {
            sent++;
        } else {
            util_sleep_us(1000);
        }
    }
    const auto elapsed = steady_clock::now() - start;
    EXPECT_EQ(sent, 5);
    EXPECT_GE(elapsed, milliseconds(90));

    // The wait runs on its own thread so that a stalled wait fails the test instead of hanging it.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> waited = done->get_future();
    std::thread([pacer, done] {
        wait_before_next_send(pacer);
        done->set_value();
    }).detach();
    ASSERT_EQ(waited.wait_for(seconds(5)), std::future_status::ready);
    pacer_destroy(pacer);
}

TEST_F(PacerWallClock, ForwardStepDoesNotBurst)
{
    pacer_t *pacer = pacer_create(20000, 0);
    ASSERT_NE(pacer, nullptr);
    ASSERT_TRUE(is_time_to_send_audio(pacer));
    g_wall_clock_offset_us = kOneHourUs;
    int trues = 0;
    for (int i = 0; i < 50; i++) {
        trues += is_time_to_send_audio(pacer) ? 1 : 0;
    }
    // At most the one frame that may have fallen due meanwhile.
    EXPECT_LE(trues, 1);
    pacer_destroy(pacer);
}

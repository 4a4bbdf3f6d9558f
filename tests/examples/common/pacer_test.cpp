// test-links: demo_common
// The pacer on an injected clock: first frame, catching up, the catch-up limit, the wait target rules and the
// long-run rate.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "pacer.h"

namespace {

struct fake_clock {
    int64_t now = 5'000'000'000;
    std::vector<int64_t> sleeps;
};

int64_t fake_now(void *ctx)
{
    return static_cast<fake_clock *>(ctx)->now;
}

void fake_sleep(void *ctx, int64_t us)
{
    auto *clock = static_cast<fake_clock *>(ctx);
    clock->sleeps.push_back(us);
    clock->now += us;
}

struct pacer_deleter {
    void operator()(pacer_t *pacer) const { pacer_destroy(pacer); }
};
using pacer_ptr = std::unique_ptr<pacer_t, pacer_deleter>;

pacer_ptr make_pacer(fake_clock &clock, uint32_t audio_us, uint32_t video_us)
{
    pacer_ptr pacer(pacer_create(audio_us, video_us));
    const pacer_clock_t hooks{fake_now, fake_sleep, &clock};
    pacer_set_clock(pacer.get(), &hooks);
    return pacer;
}

int consecutive_audio_trues(pacer_t *pacer, int limit = 10000)
{
    int count = 0;
    while (count < limit && is_time_to_send_audio(pacer)) {
        count++;
    }
    return count;
}

}  // namespace

TEST(Pacer, FirstCallIsDueAndSetsTheDeadlineOneIntervalAhead)
{
    fake_clock clock;
    pacer_ptr pacer = make_pacer(clock, 20000, 40000);
    ASSERT_NE(pacer, nullptr);
    EXPECT_TRUE(is_time_to_send_audio(pacer.get()));
    EXPECT_EQ(pacer->next_audio_us, clock.now + 20000);
    EXPECT_FALSE(is_time_to_send_audio(pacer.get()));
    EXPECT_EQ(pacer->next_audio_us, clock.now + 20000);
    EXPECT_EQ(pacer->next_video_us, 0);

    EXPECT_TRUE(is_time_to_send_video(pacer.get()));
    EXPECT_EQ(pacer->next_video_us, clock.now + 40000);
    clock.now += 39999;
    EXPECT_FALSE(is_time_to_send_video(pacer.get()));
    clock.now += 1;
    EXPECT_TRUE(is_time_to_send_video(pacer.get()));
}

// Between three and four intervals behind: the due frame and the three missed ones, then false. This holds
// for intervals so long that four of them pass the one-second catch-up limit.
TEST(Pacer, ThreeToFourIntervalsBehindGivesFourTrueCalls)
{
    for (uint32_t interval : {10000u, 20000u, 40000u, 400000u, 2000000u}) {
        SCOPED_TRACE("interval " + std::to_string(interval));
        fake_clock clock;
        pacer_ptr pacer = make_pacer(clock, interval, 0);
        ASSERT_TRUE(is_time_to_send_audio(pacer.get()));
        const int64_t deadline = pacer->next_audio_us;
        clock.now = deadline + 3 * static_cast<int64_t>(interval) + interval / 2;
        EXPECT_EQ(consecutive_audio_trues(pacer.get()), 4);
        EXPECT_EQ(pacer->next_audio_us, deadline + 4 * static_cast<int64_t>(interval));
    }
}

// Far behind (a reconnect), the loop restarts from now instead of sending every missed frame at once.
TEST(Pacer, CatchUpIsLimitedToOneSecond)
{
    const uint32_t interval = 40000;
    const struct {
        int64_t behind_us;
        int trues;
    } cases[] = {
        {1'000'000, 26},  // exactly at the limit: the due frame and the 25 missed ones
        {1'000'001, 1},
        {60'000'000, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("behind " + std::to_string(c.behind_us));
        fake_clock clock;
        pacer_ptr pacer = make_pacer(clock, interval, 0);
        ASSERT_TRUE(is_time_to_send_audio(pacer.get()));
        clock.now = pacer->next_audio_us + c.behind_us;
        EXPECT_EQ(consecutive_audio_trues(pacer.get()), c.trues);
        if (c.trues == 1) {
            EXPECT_EQ(pacer->next_audio_us, clock.now + interval);
            clock.now += interval - 1;
            EXPECT_FALSE(is_time_to_send_audio(pacer.get()));
            clock.now += 1;
            EXPECT_TRUE(is_time_to_send_audio(pacer.get()));
        }
    }
    // The same limit for video.
    fake_clock clock;
    pacer_ptr pacer = make_pacer(clock, 0, interval);
    ASSERT_TRUE(is_time_to_send_video(pacer.get()));
    clock.now += 60'000'000;
    EXPECT_TRUE(is_time_to_send_video(pacer.get()));
    EXPECT_FALSE(is_time_to_send_video(pacer.get()));
}

// A sending loop with an uneven clock: the deadlines stay on the interval grid, so the rate is exact.
TEST(Pacer, LongRunRateIsOneFramePerInterval)
{
    fake_clock clock;
    const uint32_t audio = 20000;
    const uint32_t video = 66666;
    pacer_ptr pacer = make_pacer(clock, audio, video);
    const int64_t start = clock.now;
    int audio_frames = 0;
    int video_frames = 0;
    uint32_t jitter = 12345;
    while (clock.now - start < 60'000'000) {
        if (is_time_to_send_audio(pacer.get())) {
            audio_frames++;
        }
        if (is_time_to_send_video(pacer.get())) {
            video_frames++;
        }
        wait_before_next_send(pacer.get());
        jitter = jitter * 1103515245 + 12345;
        clock.now += (jitter >> 16) % 3000;  // the loop's own work and late wake-ups
    }
    EXPECT_EQ(pacer->next_audio_us, start + static_cast<int64_t>(audio_frames) * audio);
    EXPECT_EQ(pacer->next_video_us, start + static_cast<int64_t>(video_frames) * video);
    EXPECT_NEAR(audio_frames, 3000, 1);
    EXPECT_NEAR(video_frames, 900, 1);
}

TEST(Pacer, WaitTargetFollowsThePacedMedia)
{
    const int64_t t0 = 5'000'000'000;
    const struct {
        const char *name;
        uint32_t audio_us;
        uint32_t video_us;
        int64_t next_audio;  // offsets from t0; 0 for an unstarted deadline
        int64_t next_video;
        int64_t expected_sleep;  // 0: returns at once
    } cases[] = {
        // Both paced and video never started: the unstarted deadline counts as 0, so no sleep.
        {"video unstarted", 20000, 40000, 20000, 0, 0},
        {"both started, audio first", 20000, 40000, 15000, 30000, 15000},
        {"both started, video first", 20000, 40000, 15000, 7000, 7000},
        // Only one medium paced: the other deadline is never looked at.
        {"video only", 0, 40000, 5, 40000, 40000},
        {"audio only", 20000, 0, 20000, 1, 20000},
        {"audio only, due", 20000, 0, -100, 1, 0},
        {"nothing paced", 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_clock clock;
        clock.now = t0;
        pacer_ptr pacer = make_pacer(clock, c.audio_us, c.video_us);
        pacer->next_audio_us = c.next_audio == 0 ? 0 : t0 + c.next_audio;
        pacer->next_video_us = c.next_video == 0 ? 0 : t0 + c.next_video;
        wait_before_next_send(pacer.get());
        if (c.expected_sleep == 0) {
            EXPECT_TRUE(clock.sleeps.empty());
        } else {
            EXPECT_EQ(clock.sleeps, std::vector<int64_t>{c.expected_sleep});
        }
    }
}

TEST(Pacer, DestroyNullIsIgnored)
{
    pacer_destroy(nullptr);
}

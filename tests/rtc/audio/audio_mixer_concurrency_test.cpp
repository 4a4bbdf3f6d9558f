// Application threads resample while the service thread mixes and limits two channels: the shared resampler
// state is guarded and each channel's limiter keeps its own gain.
// test-labels: tsan audio_dsp
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "audio/audio_mixer.h"
#include "velmo_rtc_api.h"

namespace {

// Each thread repeats its work this many times so the resamplers and the mixer overlap long enough
// for the sanitizer to see their shared accesses.
constexpr int kRounds = 400;

void resample_down()
{
    std::vector<int16_t> in(320, 1000), out(160);
    for (int i = 0; i < kRounds; ++i) velmo_rtc_downsampleby2(in.data(), in.size(), out.data());
}

void resample_up()
{
    std::vector<int16_t> in(160, -1000), out(320);
    for (int i = 0; i < kRounds; ++i) velmo_rtc_upsampleby2(in.data(), in.size(), out.data());
}

// One channel's own limiter and float mix buffer, sized from the byte count at four bytes per
// float.
struct channel_mix {
    audio_limiter_t limiter{};
    std::vector<float> buffer = std::vector<float>(AUDIO_MIX_BUFFER_BYTES / 4);
};

TEST(AudioMixerConcurrency, ResamplersAndTwoChannelMixesRunTogether)
{
    channel_mix loud, quiet;
    audio_limiter_init(&loud.limiter);
    audio_limiter_init(&quiet.limiter);
    const std::vector<int16_t> loud_user(160, 20000), quiet_user(160, 300);

    std::atomic<bool> go{false};
    // Each worker spins until go is set, so all threads start together rather than in creation
    // order.
    auto start = [&go](void (*work)()) {
        return std::thread([&go, work] {
            while (!go.load()) std::this_thread::yield();
            work();
        });
    };
    std::vector<std::thread> threads;
    threads.push_back(start(resample_down));
    threads.push_back(start(resample_down));
    threads.push_back(start(resample_up));
    std::thread mixer([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kRounds; ++i) {
            for (channel_mix *ch : {&loud, &quiet}) {
                // Clearing before each round makes every round produce the same sums, so the final
                // checks depend only on the last round.
                std::fill(ch->buffer.begin(), ch->buffer.end(), 0.0f);
                // Fresh positions of 0 make both writes add onto the same samples: 20000 twice
                // gives 40000 for the loud channel, and 300 twice gives 600 for the quiet one.
                uint32_t first = 0, second = 0;
                const auto &user = ch == &loud ? loud_user : quiet_user;
                mix_audio(ch->buffer.data(), &first, user.data(), 640);
                mix_audio(ch->buffer.data(), &second, user.data(), 640);
                limit_audio_data(&ch->limiter, ch->buffer.data(), 160);
            }
        }
    });
    go = true;
    for (auto &t : threads) t.join();
    mixer.join();

    // 40000 is above full scale, so the loud gain settles at 32768 / 40000, while the quiet
    // channel keeps gain 1.
    EXPECT_EQ(loud.limiter.last_scaling_factor_, 32768.0f / 40000.0f);
    EXPECT_EQ(quiet.limiter.last_scaling_factor_, 1.0f);
    EXPECT_EQ(quiet.buffer[0], 600.0f);
    EXPECT_EQ(loud.buffer[100], 32767.0f);
}

}  // namespace

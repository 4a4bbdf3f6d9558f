// The jitter buffer: the arrival estimate against the Python transcription of its formulas, the playout decisions
// and what each decision hands out, the expansion's sample layout and the queue cap.
// test-labels: jitter
#include "audio/audio_jitter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "audio_oracle_fixture.h"

namespace {

constexpr size_t kFrameBytes = 640;  // 20 ms at 16 kHz mono
constexpr size_t kFrameSamples = kFrameBytes / 2;

std::vector<int16_t> constant_frame(int16_t value)
{
    return std::vector<int16_t>(kFrameSamples, value);
}

struct jitter_fixture : ::testing::Test {
    void SetUp() override { ASSERT_NE(jitter = audio_jitter_create(kFrameBytes), nullptr); }
    void TearDown() override { audio_jitter_destory(jitter); }

    void queue(size_t frames, int16_t first_value = 1)
    {
        for (size_t i = 0; i < frames; ++i) {
            const auto frame = constant_frame(static_cast<int16_t>(first_value + i));
            ASSERT_EQ(audio_jitter_put_audio_frame(jitter, frame.data(), kFrameBytes), 0);
        }
    }
    // One 20 ms tick as the delivery drives it: decide, store the decision, expand when told, take a frame.
    int tick(std::vector<int16_t> *out = nullptr)
    {
        const jitter_decision_e decision = audio_jitter_decision(jitter);
        jitter->last_decision = decision;
        if (decision == JITTER_EXPAND) {
            EXPECT_EQ(audio_jitter_expand_audio(jitter, 2.0f), 0);
        }
        std::vector<int16_t> frame(kFrameSamples, -7);
        const int result = audio_jitter_get_audio_frame(jitter, frame.data(), kFrameBytes);
        if (out != nullptr) *out = frame;
        return result;
    }

    audio_jitter_t *jitter = nullptr;
};

TEST_F(jitter_fixture, CreationState)
{
    EXPECT_EQ(jitter->di, 20.0f);
    EXPECT_EQ(jitter->vi, 0.0f);
    EXPECT_EQ(jitter->start_buffer_num, 6);
    EXPECT_EQ(jitter->last_decision, JITTER_NULL);
    EXPECT_EQ(audio_jitter_frame_count(jitter), 0u);
    EXPECT_EQ(audio_jitter_create(0), nullptr);
}

TEST_F(jitter_fixture, StartsWithSevenFramesNotSix)
{
    queue(6);
    EXPECT_EQ(audio_jitter_decision(jitter), JITTER_NULL);
    EXPECT_EQ(jitter->started, 0);
    queue(1);
    EXPECT_EQ(audio_jitter_decision(jitter), JITTER_NORMAL);
    EXPECT_EQ(jitter->started, 1);
}

TEST_F(jitter_fixture, StartWaitsForTheEstimatedSpread)
{
    jitter->vi = 10.0f;  // target (4 x 10 + 20) / 20 = 3 frames, so more than 7 are needed
    queue(7);
    EXPECT_EQ(audio_jitter_decision(jitter), JITTER_NULL);
    queue(1);
    EXPECT_EQ(audio_jitter_decision(jitter), JITTER_NORMAL);
}

TEST_F(jitter_fixture, ThreeFramesExpandToSixThenRefill)
{
    queue(3, 100);
    jitter->last_decision = JITTER_NORMAL;
    std::vector<std::vector<int16_t>> frames;
    for (int i = 0; i < 6; ++i) {
        std::vector<int16_t> frame;
        EXPECT_EQ(tick(&frame), AUDIO_JITTER_FRAME_EXPANDED) << i;
        if (i == 0) {
            EXPECT_EQ(jitter->expand_num, 5);
        }
        frames.push_back(frame);
    }
    EXPECT_EQ(jitter->last_decision, JITTER_NULL);
    EXPECT_EQ(audio_jitter_frame_count(jitter), 0u);
    // The gap before each frame holds the previous frame's second half, then the frame's own first half.
    const size_t half = kFrameSamples / 2;
    const int16_t expected[6][2] = {{100, 100}, {100, 101}, {101, 101}, {101, 102}, {102, 102}, {0, 0}};
    for (size_t f = 0; f < 6; ++f) {
        EXPECT_EQ(frames[f][0], expected[f][0]) << f;
        EXPECT_EQ(frames[f][half - 1], expected[f][0]) << f;
        EXPECT_EQ(frames[f][half], expected[f][1]) << f;
        EXPECT_EQ(frames[f][kFrameSamples - 1], expected[f][1]) << f;
    }
    EXPECT_EQ(tick(), AUDIO_JITTER_FRAME_NONE);  // filling again
}

TEST_F(jitter_fixture, ExpansionSetsTheCountAndOverlapAddsWithWrap)
{
    std::vector<int16_t> first(kFrameSamples, 30000), second(kFrameSamples, 30000);
    ASSERT_EQ(audio_jitter_put_audio_frame(jitter, first.data(), kFrameBytes), 0);
    ASSERT_EQ(audio_jitter_put_audio_frame(jitter, second.data(), kFrameBytes), 0);
    ASSERT_EQ(audio_jitter_expand_audio(jitter, 2.0f), 0);
    EXPECT_EQ(jitter->expand_num, 4);
    EXPECT_EQ(audio_jitter_frame_count(jitter), 4u);
    EXPECT_EQ(audio_jitter_expand_audio(jitter, 0.5f), -1);
    EXPECT_EQ(audio_jitter_expand_audio(jitter, 4.0f), -1);
    EXPECT_EQ(audio_jitter_frame_count(jitter), 4u);
}

TEST_F(jitter_fixture, SpeedUpAtFourteenPlaysTwoHalves)
{
    queue(13, 10);
    jitter->last_decision = JITTER_NORMAL;
    EXPECT_EQ(audio_jitter_decision(jitter), JITTER_NORMAL);  // 13 is not above 13
    queue(1, 23);
    std::vector<int16_t> frame;
    EXPECT_EQ(tick(&frame), AUDIO_JITTER_FRAME_SPEEDUP);
    EXPECT_EQ(frame[0], 10);
    EXPECT_EQ(frame[kFrameSamples / 2 - 1], 10);
    EXPECT_EQ(frame[kFrameSamples / 2], 11);
    EXPECT_EQ(frame[kFrameSamples - 1], 11);
    EXPECT_EQ(audio_jitter_frame_count(jitter), 12u);
    EXPECT_EQ(tick(&frame), AUDIO_JITTER_FRAME_NORMAL);  // one frame only, then normal again
    EXPECT_EQ(frame[0], 12);
}

TEST_F(jitter_fixture, EmptyPlayingBufferAlternatesExpandAndNormal)
{
    jitter->last_decision = JITTER_NORMAL;
    for (int i = 0; i < 6; ++i) {
        const jitter_decision_e decision = audio_jitter_decision(jitter);
        EXPECT_EQ(decision, i % 2 == 0 ? JITTER_EXPAND : JITTER_NORMAL) << i;
        jitter->last_decision = decision;
        if (decision == JITTER_EXPAND) {
            EXPECT_EQ(audio_jitter_expand_audio(jitter, 2.0f), 0);
            EXPECT_EQ(jitter->expand_num, 0);
        }
        std::vector<int16_t> frame(kFrameSamples, -7);
        EXPECT_EQ(audio_jitter_get_audio_frame(jitter, frame.data(), kFrameBytes), AUDIO_JITTER_FRAME_NONE);
        EXPECT_EQ(frame[0], -7);
    }
    queue(5, 40);
    EXPECT_EQ(tick(), AUDIO_JITTER_FRAME_NORMAL);  // frames arrived after a NORMAL step: play on
}

TEST_F(jitter_fixture, WrongLengthAndNullDecision)
{
    std::vector<int16_t> frame(kFrameSamples);
    EXPECT_EQ(audio_jitter_get_audio_frame(jitter, frame.data(), kFrameBytes - 2), -1);
    EXPECT_EQ(audio_jitter_put_audio_frame(jitter, frame.data(), kFrameBytes + 2), -1);
    queue(3);
    EXPECT_EQ(audio_jitter_get_audio_frame(jitter, frame.data(), kFrameBytes), AUDIO_JITTER_FRAME_NONE);
    EXPECT_EQ(audio_jitter_frame_count(jitter), 3u);
}

TEST_F(jitter_fixture, QueueIsCappedDroppingTheOldest)
{
    queue(AUDIO_JITTER_MAX_FRAMES + 10, 1);
    EXPECT_EQ(audio_jitter_frame_count(jitter), static_cast<size_t>(AUDIO_JITTER_MAX_FRAMES));
    EXPECT_EQ(jitter->n_dropped_frames, 10u);
    jitter->last_decision = JITTER_NORMAL;
    jitter->vi = 1000.0f;  // no speed-up, so the oldest kept frame comes out as is
    std::vector<int16_t> frame;
    EXPECT_EQ(tick(&frame), AUDIO_JITTER_FRAME_NORMAL);
    EXPECT_EQ(frame[0], 11);
}

// After a long spell of sparse arrivals the target can exceed what the capped queue holds: waiting for more would
// only drop every frame at the cap, so a full queue starts playing.
TEST_F(jitter_fixture, FullQueueStartsEvenWhenTheTargetIsBeyondTheCap)
{
    jitter->vi = 250.0f;  // target (4 x 250 + 20) / 20 = 51 frames, so 55 would be needed to start
    queue(AUDIO_JITTER_MAX_FRAMES - 1);
    EXPECT_EQ(audio_jitter_decision(jitter), JITTER_NULL);
    queue(5);
    ASSERT_EQ(audio_jitter_frame_count(jitter), static_cast<size_t>(AUDIO_JITTER_MAX_FRAMES));
    std::vector<int16_t> frame;
    EXPECT_EQ(tick(&frame), AUDIO_JITTER_FRAME_NORMAL);
    EXPECT_EQ(frame[0], 5);  // the oldest frame kept at the cap
    EXPECT_EQ(jitter->started, 1);
}

TEST_F(jitter_fixture, ResetDropsFramesAndEstimates)
{
    queue(9);
    audio_jitter_statistics(jitter, 100);
    audio_jitter_statistics(jitter, 180);
    jitter->last_decision = JITTER_NORMAL;
    audio_jitter_reset(jitter);
    EXPECT_EQ(audio_jitter_frame_count(jitter), 0u);
    EXPECT_EQ(jitter->di, 20.0f);
    EXPECT_EQ(jitter->vi, 0.0f);
    EXPECT_EQ(jitter->estimate_num, 0);
    EXPECT_EQ(jitter->last_packet_receive_ts, 0u);
    EXPECT_EQ(jitter->last_decision, JITTER_NULL);
}

TEST_F(jitter_fixture, EstimateSkipsOutagesAndEarlierArrivalsButCountsThem)
{
    audio_jitter_statistics(jitter, 1000);
    audio_jitter_statistics(jitter, 1020);
    const float di = jitter->di, vi = jitter->vi;
    audio_jitter_statistics(jitter, 1020 + 2000);  // 100 x di: an outage
    EXPECT_EQ(jitter->di, di);
    EXPECT_EQ(jitter->vi, vi);
    EXPECT_EQ(jitter->estimate_num, 2);
    audio_jitter_statistics(jitter, 3000);  // earlier than the previous arrival
    EXPECT_EQ(jitter->di, di);
    EXPECT_EQ(jitter->estimate_num, 3);
    EXPECT_EQ(jitter->last_packet_receive_ts, 3000u);
}

// Scripted arrivals (steady, jittery, a burst, an outage, an earlier retransmission, past the 150 early
// estimates) against the Python transcription, bit for bit after every arrival.
TEST_F(jitter_fixture, EstimateBitExactAgainstTheFormulas)
{
    std::vector<huro_ts_t> arrivals;
    huro_ts_t t = 5000;
    uint32_t state = 99;
    for (int i = 0; i < 400; ++i) {
        state = state * 1103515245u + 12345u;
        const int wobble = static_cast<int>((state >> 16) % 41) - 20;
        if (i == 50) t += 3000;                      // outage
        if (i == 60) t -= 100;                       // earlier than before
        if (i >= 100 && i < 105) t += 1;             // a burst
        else if (i == 105) t += 200;                 // then a late packet
        else t += static_cast<huro_ts_t>(20 + wobble);
        arrivals.push_back(t);
    }
    audio_oracle::scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    {
        std::ofstream list(dir.file("arrivals.txt"));
        for (auto a : arrivals) list << a << "\n";
    }
    int status = 0;
    const std::string expected = audio_oracle::python_oracle("jitter " + dir.file("arrivals.txt"), &status);
    ASSERT_EQ(status, 0) << expected;

    std::ostringstream actual;
    for (auto a : arrivals) {
        audio_jitter_statistics(jitter, a);
        uint32_t di_bits, vi_bits;
        memcpy(&di_bits, &jitter->di, 4);
        memcpy(&vi_bits, &jitter->vi, 4);
        char line[64];
        snprintf(line, sizeof(line), "%u %08x %08x\n", jitter->estimate_num, di_bits, vi_bits);
        actual << line;
    }
    EXPECT_EQ(actual.str(), expected);
    EXPECT_GT(jitter->estimate_num, 150);
}

}  // namespace

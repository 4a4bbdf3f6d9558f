/*
 * Checks a fixed-window running mean: average_add returns the integer mean of the last size
 * samples, reset empties the window, and a zero size or null pointers are handled without failure.
 */
#include <gtest/gtest.h>

#include <vector>

#include "average.h"

namespace {

TEST(Average, MeanOfTheLastNSamples)
{
    // With size 3: 3 gives 3, 9/2 gives 4, 18/3 gives 6, then 3 drops out and 27/3 gives 9. Three
    // INT32_MAX samples must still give INT32_MAX even though their sum exceeds 32 bits.
    const struct {
        uint8_t size;
        std::vector<int32_t> samples;
        std::vector<int32_t> means;
    } cases[] = {
        {3, {3, 6, 9, 12}, {3, 4, 6, 9}},
        {1, {5, -7, 2}, {5, -7, 2}},
        {2, {-3, -4, 1}, {-3, -3, -1}},  // rounds toward zero
        {4, {INT32_MAX, INT32_MAX, INT32_MAX}, {INT32_MAX, INT32_MAX, INT32_MAX}},
        {255, {10, 20}, {10, 15}},
    };
    for (const auto &c : cases) {
        average_t *avg = average_init(c.size);
        ASSERT_NE(avg, nullptr);
        for (size_t i = 0; i < c.samples.size(); ++i)
            EXPECT_EQ(average_add(avg, c.samples[i]), c.means[i]) << int(c.size) << " sample " << i;
        average_fini(&avg);
        EXPECT_EQ(avg, nullptr);
    }
}

TEST(Average, ResetForgetsSamplesAndNullOrEmptyWindowsAreHarmless)
{
    average_t *avg = average_init(3);
    average_add(avg, 100);
    average_add(avg, 200);
    average_reset(avg);
    EXPECT_EQ(avg->cnt, 0);
    EXPECT_EQ(avg->sum, 0);
    EXPECT_EQ(average_add(avg, 6), 6);
    average_fini(&avg);

    EXPECT_EQ(average_init(0), nullptr);
    EXPECT_EQ(average_add(nullptr, 5), 0);
    average_reset(nullptr);
    average_fini(nullptr);
    average_t *none = nullptr;
    average_fini(&none);
}

}  // namespace

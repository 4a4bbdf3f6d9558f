// test-links: demo_common
// Time and sleep functions, the whole-file reader and the demo log line.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "../media_tools.h"
#include "utility.h"

using namespace velmo_test;

TEST(Utility, ClocksAgreeWithTheSystem)
{
    using namespace std::chrono;
    const int64_t system_us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(static_cast<double>(util_get_time_us()), static_cast<double>(system_us), 1e6);
    EXPECT_NEAR(static_cast<double>(util_get_time_ms()), static_cast<double>(system_us / 1000), 1e3);
    const int64_t steady_us = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(static_cast<double>(util_get_monotonic_us()), static_cast<double>(steady_us), 1e6);
    const int64_t a = util_get_monotonic_us();
    const int64_t b = util_get_monotonic_us();
    EXPECT_LE(a, b);
}

TEST(Utility, SleepsOnlyForPositiveTimes)
{
    using namespace std::chrono;
    auto start = steady_clock::now();
    util_sleep_ms(0);
    util_sleep_ms(-1000);
    util_sleep_us(0);
    util_sleep_us(-1000000);
    EXPECT_LT(steady_clock::now() - start, milliseconds(500));

    start = steady_clock::now();
    util_sleep_ms(20);
    EXPECT_GE(steady_clock::now() - start, milliseconds(20));
    start = steady_clock::now();
    util_sleep_us(1'200'000);  // more than a second in one call
    const auto slept = steady_clock::now() - start;
    EXPECT_GE(slept, milliseconds(1200));
    EXPECT_LT(slept, seconds(10));
}

TEST(Utility, WholeFileReader)
{
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("text");
    const std::vector<uint8_t> content = {'h', 'e', 'l', 'l', 'o', 0, 'x'};
    ASSERT_TRUE(write_bytes(path, content));
    char *text = util_get_string_from_file(path.c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(text, text + content.size()), content);
    EXPECT_EQ(text[content.size()], '\0');
    free(text);

    const std::string empty = dir.file("empty");
    ASSERT_TRUE(write_bytes(empty, {}));
    text = util_get_string_from_file(empty.c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text[0], '\0');
    free(text);

    const std::string missing = dir.file("missing");
    testing::internal::CaptureStdout();
    EXPECT_EQ(util_get_string_from_file(missing.c_str()), nullptr);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(printed, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]\[WRN\] Failed to open )" +
                                                     missing + "\n\n")))
        << printed;
}

TEST(Utility, LogLine)
{
    testing::internal::CaptureStdout();
    util_log(UTIL_LOG_DBG, "value %d\n", 42);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(printed, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]\[DBG\] value 42\n)")))
        << printed;
}

// test-links: demo_common
// Time and sleep functions, the whole-file reader and the demo log line.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "../media_tools.h"
#include "utility.h"

using namespace velmo_test;

TEST(Utility, ClocksAgreeWithTheSystem)
{
    using namespace std::chrono;
    // The wall-clock functions must agree with system_clock within one second; the millisecond one
    // is compared in milliseconds, within 1000.
    const int64_t system_us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(static_cast<double>(util_get_time_us()), static_cast<double>(system_us), 1e6);
    EXPECT_NEAR(static_cast<double>(util_get_time_ms()), static_cast<double>(system_us / 1000), 1e3);
    const int64_t steady_us = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    // This check passes only if util_get_monotonic_us counts from the same start as steady_clock.
    EXPECT_NEAR(static_cast<double>(util_get_monotonic_us()), static_cast<double>(steady_us), 1e6);
    const int64_t a = util_get_monotonic_us();
    const int64_t b = util_get_monotonic_us();
    // Two readings in a row never go backwards.
    EXPECT_LE(a, b);
}

TEST(Utility, SleepsOnlyForPositiveTimes)
{
    using namespace std::chrono;
    auto start = steady_clock::now();
    // Zero and negative times return at once, so all four calls together take well under 500 ms.
    util_sleep_ms(0);
    util_sleep_ms(-1000);
    util_sleep_us(0);
    util_sleep_us(-1000000);
    EXPECT_LT(steady_clock::now() - start, milliseconds(500));

    start = steady_clock::now();
    util_sleep_ms(20);
    EXPECT_GE(steady_clock::now() - start, milliseconds(20));
    start = steady_clock::now();
    // One call of 1.2 s must sleep the whole time, not only a part below one second.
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
    // The content holds a NUL in the middle, so the reader must copy by file size and add its own
    // terminator after the last byte.
    const std::vector<uint8_t> content = {'h', 'e', 'l', 'l', 'o', 0, 'x'};
    ASSERT_TRUE(write_bytes(path, content));
    char *text = util_get_string_from_file(path.c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(text, text + content.size()), content);
    EXPECT_EQ(text[content.size()], '\0');
    free(text);

    const std::string empty = dir.file("empty");
    // An empty file gives an empty string, not nullptr.
    ASSERT_TRUE(write_bytes(empty, {}));
    text = util_get_string_from_file(empty.c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text[0], '\0');
    free(text);

    const std::string missing = dir.file("missing");
    testing::internal::CaptureStdout();
    EXPECT_EQ(util_get_string_from_file(missing.c_str()), nullptr);
    const std::string printed = testing::internal::GetCapturedStdout();
    // A missing file gives nullptr and a WRN line. The message ends with two newlines, so the
    // match requires both.
    EXPECT_TRUE(std::regex_match(printed, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]\[WRN\] Failed to open )" +
                                                     missing + "\n\n")))
        << printed;
}

TEST(Utility, LogLine)
{
    testing::internal::CaptureStdout();
    // The format arguments are expanded and the line gets a timestamp and the DBG tag.
    util_log(UTIL_LOG_DBG, "value %d\n", 42);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(printed, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]\[DBG\] value 42\n)")))
        << printed;
}

TEST(Utility, NumbersAreReadWholeAndMustFit)
{
    struct number_case {
        const char *text;
        int base;
        bool ok32;   // as uint32_t
        uint32_t u;
        bool oki;    // as int
        int i;
    };
    // Each case is tried as uint32_t and as int. For example, "4294967295" fits only uint32_t, and
    // "-1" fits only int. A trailing space or letters fail both, because the whole text must be a
    // number.
    const number_case cases[] = {
        {"0", 10, true, 0, true, 0},
        {"25", 10, true, 25, true, 25},
        {"4294967295", 10, true, 4294967295u, false, 0},
        {"4294967296", 10, false, 0, false, 0},
        {"-1", 10, false, 0, true, -1},
        {" -1", 10, false, 0, true, -1},
        {"2147483648", 10, true, 2147483648u, false, 0},
        {"-2147483648", 10, false, 0, true, -2147483647 - 1},
        {"-2147483649", 10, false, 0, false, 0},
        {"99999999999999999999999", 10, false, 0, false, 0},
        {"", 10, false, 0, false, 0},
        {"12ab", 10, false, 0, false, 0},
        {"abc", 10, false, 0, false, 0},
        {"20 ", 10, false, 0, false, 0},
        {"0x200", 16, true, 0x200, true, 0x200},
        {"ffffffff", 16, true, 0xffffffffu, false, 0},
        {"0xg", 16, false, 0, false, 0},
        // strtoull skips every kind of white space before a sign, not only blanks and tabs.
        {"\n-18446744069414584321", 10, false, 0, false, 0},
        {"\r-18446744069414584321", 10, false, 0, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Starting at 7 shows that a failed parse leaves the target unchanged.
        uint32_t u = 7;
        EXPECT_EQ(c.ok32, util_parse_number(c.text, &u, c.base));
        EXPECT_EQ(c.ok32 ? c.u : 7u, u);
        int i = 7;
        EXPECT_EQ(c.oki, util_parse_number(c.text, &i, c.base));
        EXPECT_EQ(c.oki ? c.i : 7, i);
    }
    uint32_t u = 7;
    EXPECT_FALSE(util_parse_number(nullptr, &u));
    // A 64-bit field: any negative value would wrap into its range.
    for (const char *text : {"-1", " -1", "\t-1", "\n-1", "\v-1", "\f-1", "\r-1"}) {
        SCOPED_TRACE(testing::PrintToString(text));
        uint64_t v = 7;
        EXPECT_FALSE(util_parse_number(text, &v));
        EXPECT_EQ(7u, v);
    }
    uint64_t v = 7;
    // Leading white space before a positive number is accepted, and the largest 64-bit value still
    // fits.
    EXPECT_TRUE(util_parse_number("\n18446744073709551615", &v));
    EXPECT_EQ(UINT64_MAX, v);
}

// Threads of one demo log at the same time (each connection's callbacks, the senders): a line is never cut by
// another.
TEST(Utility, LogLinesFromSeveralThreadsStayWhole)
{
    constexpr int kThreads = 4, kLines = 200;
    // All threads write while one capture is active, so their lines come out mixed together in a
    // single text.
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int n = 0; n < kLines; ++n) util_log(UTIL_LOG_INF, "thread=%d line=%d %s\n", t, n, "tail");
        });
    for (auto &th : threads) th.join();
    const std::string printed = testing::internal::GetCapturedStdout();
    const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]\[INF\] thread=\d line=\d+ tail)");
    std::istringstream in(printed);
    std::string text;
    int count = 0;
    // Every line must match the whole pattern and there must be exactly 800, so no line was split,
    // joined or lost.
    while (std::getline(in, text)) {
        EXPECT_TRUE(std::regex_match(text, line)) << text;
        ++count;
    }
    EXPECT_EQ(kThreads * kLines, count);
}

// The SDK log written from several threads while its configuration changes and its file rolls, and
// an application log function that logs again.
// test-labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "huro_log.h"
#include "rtc_log.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Four writers of 2000 lines each; since each writer cycles through four call kinds, that is 500
// lines of each kind per writer.
constexpr int kWriters = 4;
constexpr int kLinesPerWriter = 2000;

// mkdtemp fills in the XXXXXX of the local array and returns it, so the directory is made relative
// to the working directory. If it fails, an expectation fails and the working directory itself is
// used instead.
std::string make_log_dir()
{
    char name[] = "rtc_log_concurrency.XXXXXX";
    char *dir = mkdtemp(name);
    EXPECT_NE(dir, nullptr);
    return fs::absolute(dir ? dir : ".").string();
}

class SdkLogThreads : public ::testing::Test {
   protected:
    void SetUp() override { dir_ = make_log_dir(); }
    // Stops the log, puts size and count back to 10485760 and 10, and clears the platform vlog
    // hook, so state left here does not reach later tests in the same process.
    void TearDown() override
    {
        __service_fini_log();
        __service_config_log(10485760, 10);
        huro_set_vlog_func(nullptr);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // A start configuration at info level with an empty tag, writing to this test's directory;
    // nullptr as func sends lines to the file.
    log_config_t config(rtc_log_func_f func) const
    {
        log_config_t cfg{};
        cfg.log_level = RTC_LOG_INFO;
        cfg.log_path = dir_.c_str();
        cfg.log_tag = "";
        cfg.log_printf = func;
        return cfg;
    }
    std::string dir_;
};

void write_lines(int writer)
{
    RTC_RATELIMIT_DEFINE(limited);
    for (int i = 0; i < kLinesPerWriter; ++i) {
        // i % 4 picks the call kind: a trans-module notice, a module-less error, a platform error
        // through huro_log, and a rate-limited warning that uses the limiter defined above.
        switch (i % 4) {
            case 0:
                RTC_LOGN(LM_TRANS, "writer %d line %d %s\n", writer, i, "payload-payload-payload");
                break;
            case 1:
                RTC_LOG0(RTC_LOG_ERROR, "writer %d line %d\n", writer, i);
                break;
            case 2:
                huro_log(HURO_LOG_ERR, "writer %d platform %d\n", writer, i);
                break;
            default:
                RTC_LOG_LIMITED(&limited, LM_SND_AUD, RTC_LOG_WARNING, "writer %d limited %d\n", writer, i);
                break;
        }
    }
}

// Every line in every file is whole: the time bracket first, one newline last, nothing interleaved.
TEST_F(SdkLogThreads, WritersConfigurationAndRollingLeaveWholeLines)
{
    log_config_t cfg = config(nullptr);
    ASSERT_EQ(__service_init_log(&cfg), 0);
    ASSERT_EQ(__service_config_log(4096, 5), 0);

    std::atomic<bool> stop{false};
    // While the writers run, the changer keeps cycling the size through 2048, 3072 and 4096 bytes
    // and the count from 3 to 6. It also flips the global level between info and debug, moves the
    // trans level upward from notice, and restarts the log on the same directory every eighth
    // round.
    std::thread changer([&] {
        int round = 0;
        while (!stop.load()) {
            __service_config_log(2048 + 1024 * (round % 3), 3 + round % 4);
            __service_set_log_level(round % 2 ? RTC_LOG_INFO : RTC_LOG_DEBUG);
            __service_set_module_log_level(LM_TRANS, RTC_LOG_NOTICE + round % 3);
            if (round % 8 == 0) {
                log_config_t again = config(nullptr);
                __service_init_log(&again);
            }
            ++round;
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) writers.emplace_back(write_lines, w);
    for (auto &t : writers) t.join();
    // The changer stops only after every writer has joined, so reconfiguration overlaps the whole
    // writing phase.
    stop = true;
    changer.join();
    __service_fini_log();

    // A whole line: the millisecond time bracket, then text with no newline or bracket, then
    // optionally a bracket and anything else, then exactly one final newline.
    const std::regex line_re(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\][^\n\[]*(\[[^\n]*)?\n$)");
    size_t lines = 0;
    size_t files = 0;
    for (const auto &entry : fs::directory_iterator(dir_)) {
        ++files;
        std::string text = velmo_test::read_file(entry.path().string());
        // Requiring a final newline also means find below never returns npos while start is inside
        // the text.
        ASSERT_TRUE(text.empty() || text.back() == '\n') << entry.path();
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            std::string line = text.substr(start, end - start + 1);
            ASSERT_TRUE(std::regex_match(line, line_re)) << line;
            ++lines;
            start = end + 1;
        }
    }
    EXPECT_GE(files, 2u);  // it rolled
    EXPECT_LE(files, 7u);  // at most the largest count configured, plus the current file
    EXPECT_GT(lines, 0u);
}

// An application function that logs again, through a plain and a limited call site, from several
// threads at once, does not deadlock and sees every nested line.
std::atomic<int> g_app_lines{0};
// The depth is kept per thread, so each thread's application function logs again only for lines it
// receives at depth 0; nested lines do not recurse further.
thread_local int t_depth = 0;

// Counts every line it receives, including the nested lines it causes itself.
int relogging_app(const char *fmt, ...)
{
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    g_app_lines.fetch_add(1);
    if (t_depth == 0) {
        ++t_depth;
        RTC_LOGN(LM_API, "nested from app %zu\n", strlen(buf));
        RTC_RATELIMIT_DEFINE(nested_limit);
        RTC_LOG_LIMITED(&nested_limit, LM_API, RTC_LOG_NOTICE, "nested limited\n");
        --t_depth;
    }
    return 0;
}

TEST_F(SdkLogThreads, ApplicationFunctionMayLogAgain)
{
    log_config_t cfg = config(relogging_app);
    ASSERT_EQ(__service_init_log(&cfg), 0);
    // The counter is reset after the start, so start-up lines handed to the function are not
    // counted.
    g_app_lines = 0;

    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([w] {
            RTC_RATELIMIT_DEFINE(outer_limit);
            // Each iteration logs one plain and one limited notice. The limited ones may be
            // suppressed, so the expectation below relies only on the plain line and its nested
            // line.
            for (int i = 0; i < 500; ++i) {
                RTC_LOGN(LM_API, "outer %d %d\n", w, i);
                RTC_LOG_LIMITED(&outer_limit, LM_API, RTC_LOG_NOTICE, "outer limited %d\n", i);
            }
        });
    for (auto &t : writers) t.join();
    // Each plain outer line brings at least one nested line with it.
    EXPECT_GE(g_app_lines.load(), 2 * kWriters * 500);
}

}  // namespace

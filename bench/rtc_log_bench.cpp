// How much does a log call cost: one filtered out at its call site, one written to the file, one
// handed to an application function, and one held back by its rate limiter?
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "rtc_log.h"

namespace {

namespace fs = std::filesystem;

int discard_line(const char *, ...)
{
    return 0;
}

// Starts the log into a fresh directory under the working directory; removes it when done.
class LogSession {
   public:
    explicit LogSession(rtc_log_func_f func, rtc_log_level_e level = RTC_LOG_NOTICE)
    {
        char name[] = "rtc_log_bench.XXXXXX";
        dir_ = mkdtemp(name) ? fs::absolute(name).string() : std::string(".");
        log_config_t cfg{};
        cfg.log_level = level;
        cfg.log_path = dir_.c_str();
        cfg.log_tag = "";
        cfg.log_printf = func;
        __service_set_log_enable(true);
        ok_ = __service_init_log(&cfg) == 0;
    }
    ~LogSession()
    {
        __service_fini_log();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    bool ok() const { return ok_; }

   private:
    std::string dir_;
    bool ok_ = false;
};

void BM_FilteredOutAtCallSite(benchmark::State &state)
{
    LogSession session(discard_line, RTC_LOG_ALERT);
    int value = 0;
    for (auto _ : state) {
        RTC_LOGD(LM_SND_VID, "packet %d\n", value);
        benchmark::DoNotOptimize(value);
        ++value;
    }
}
BENCHMARK(BM_FilteredOutAtCallSite);

void BM_WrittenToFile(benchmark::State &state)
{
    LogSession session(nullptr, RTC_LOG_ALERT);
    if (!session.ok()) state.SkipWithError("log start failed");
    __service_set_module_log_level(LM_SND_VID, RTC_LOG_NOTICE);
    int value = 0;
    for (auto _ : state) {
        RTC_LOGN(LM_SND_VID, "[ch:%u] packet seq=%d size=%d\n", 1u, value, 1200);
        ++value;
    }
}
BENCHMARK(BM_WrittenToFile);

void BM_HandedToApplicationFunction(benchmark::State &state)
{
    LogSession session(discard_line, RTC_LOG_ALERT);
    __service_set_module_log_level(LM_SND_VID, RTC_LOG_NOTICE);
    int value = 0;
    for (auto _ : state) {
        RTC_LOGN(LM_SND_VID, "[ch:%u] packet seq=%d size=%d\n", 1u, value, 1200);
        ++value;
    }
}
BENCHMARK(BM_HandedToApplicationFunction);

void BM_HeldBackByRateLimiter(benchmark::State &state)
{
    LogSession session(discard_line, RTC_LOG_ALERT);
    __service_set_module_log_level(LM_SND_VID, RTC_LOG_NOTICE);
    RTC_RATELIMIT_DEFINE(limit);
    int value = 0;
    for (auto _ : state) {
        RTC_LOG_LIMITED(&limit, LM_SND_VID, RTC_LOG_NOTICE, "packet %d\n", value);
        ++value;
    }
}
BENCHMARK(BM_HeldBackByRateLimiter);

}  // namespace

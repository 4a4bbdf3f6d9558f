// A running configuration as the service start-up leaves it (record, registry, SDK log at debug
// level into a capturing application function), and the queued step of velmo_rtc_set_params.
#ifndef TESTS_RTC_PARAM_FIXTURE_H
#define TESTS_RTC_PARAM_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "rtc_log.h"
#include "rtc_param_helper.h"
#include "rtc_service_cfg.h"

namespace param_test {

inline std::mutex g_lines_lock;
inline std::vector<std::string> g_lines;

inline int capture_line(const char *fmt, ...)
{
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(g_lines_lock);
    g_lines.emplace_back(buf);
    return n;
}

inline std::vector<std::string> take_lines()
{
    std::lock_guard<std::mutex> guard(g_lines_lock);
    std::vector<std::string> out;
    out.swap(g_lines);
    return out;
}

// Any stand-in address will do: the parameters only pass the service on.
inline struct rtc_service *fake_service()
{
    static int object;
    return reinterpret_cast<struct rtc_service *>(&object);
}

// What the service thread does with a checked document: defaults if needed, every handler in
// document order, then the release. Returns the number of failed handlers.
inline int handle_all(rtc_param_helper_parsed_t *parsed)
{
    service_cfg_set_default_if_needed();
    int failed = 0;
    for (int i = 0; i < parsed->helper_cnt; ++i) {
        rtc_param_helper_t *helper = &parsed->helper_arr[i];
        if (helper->handler(helper) < 0) {
            RTC_LOG(LM_PARAM, RTC_LOG_WARNING, "handle %s failed\n", helper->cfg_key);
            ++failed;
        }
    }
    param_helper_parsed_free(parsed);
    return failed;
}

// The whole of velmo_rtc_set_params without the queue: 0 when the document was taken, -1 when it was
// refused (nothing applied); failing handlers are counted in *failed.
inline int set_params(const char *json, int *failed = nullptr)
{
    rtc_param_helper_parsed_t *parsed = param_helper_parse(json);
    if (parsed == nullptr) return -1;
    if (param_helper_parsed_check(parsed) < 0) {
        param_helper_parsed_free(parsed);
        return -1;
    }
    int n = handle_all(parsed);
    if (failed) *failed = n;
    return 0;
}

class Configured : public ::testing::Test {
   protected:
    void SetUp() override
    {
        char name[] = "rtc_param_test.XXXXXX";
        char *dir = mkdtemp(name);
        ASSERT_NE(dir, nullptr);
        dir_ = std::filesystem::absolute(dir).string();
        log_config_t cfg{};
        cfg.log_level = RTC_LOG_DEBUG;
        cfg.log_path = dir_.c_str();
        cfg.log_tag = "";
        cfg.log_printf = capture_line;
        __service_set_log_enable(true);
        ASSERT_EQ(0, __service_init_log(&cfg));
        service_cfg_init();
        param_helper_mod_init(fake_service());
        take_lines();
    }
    void TearDown() override
    {
        param_helper_mod_fini(fake_service());
        service_cfg_fini();
        __service_fini_log();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string dir_;
};

}  // namespace param_test

#endif

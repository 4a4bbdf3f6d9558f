// A running service for the access-point and service-transport tests: its log at debug level in a scratch
// directory, a resolver that only records requests (no name ever leaves the process), an unmonitored
// network that counts as up, and a record of what the service hands to the seams of later units.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "net_common.h"
#include "queue_helpers.h"
#include "rtc_ap.h"
#include "rtc_service.h"
#include "service_fixture.h"
#include "test_support.h"
#include "velmo_rtc_api.h"

namespace ap_test {

// What the seams saw, one text line per call.
struct seam_calls {
    std::vector<std::string> lines;
};
inline velmo_test::waitable<seam_calls> g_calls;
inline void record(const std::string &line)
{
    g_calls.update([&](seam_calls &c) { c.lines.push_back(line); });
}
inline std::vector<std::string> recorded()
{
    return g_calls.get().lines;
}
inline bool wait_recorded(const std::string &line)
{
    return g_calls.wait_for(
        [&](const seam_calls &c) {
            for (const auto &l : c.lines)
                if (l == line) return true;
            return false;
        },
        std::chrono::milliseconds(5000));
}

// Unmasked "ip:port" of an address, for the records of the tests (never for a log line).
inline std::string addr_text(const huro_sk_addr_t *a)
{
    if (a == nullptr) return "none";
    char ip[64] = {0};
    netc_get_addr_str(a, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(netc_get_addr_port(a));
}

inline int fake_resolve(const char *hostname, uint16_t port, huro_sk_addrinfo_t *, size_t, huro_mpq_t,
                        huro_mpq_func_argv_t, uintptr_t, ...)
{
    record(std::string("resolve ") + hostname + ":" + std::to_string(port));
    return 0;
}

class service_env {
   public:
    // Starts the service.
    void start(uint32_t area = AREA_CODE_CN)
    {
        g_calls.update([](seam_calls &c) { c.lines.clear(); });
        std::string pattern = "/tmp/ap_service_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        netc_resolve_host_async = fake_resolve;
        service_test_fail_step(SERVICE_TEST_FAIL_NET_SUBSCRIBE);
        rtc_service_option_t opt{};
        opt.area_code = area;
        opt.log_cfg.log_level = RTC_LOG_DEBUG;
        opt.log_cfg.log_path = dir_.c_str();
        static const velmo_rtc_event_handler_t kNoCallbacks{};
        ASSERT_EQ(0, velmo_rtc_init("app-id-0123456789", &kNoCallbacks, &opt));
        started_ = true;
    }
    void stop()
    {
        if (started_) velmo_rtc_fini();
        started_ = false;
        service_test_fail_step(SERVICE_TEST_FAIL_NONE);
        netc_resolve_host_async = nullptr;
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
    std::string log() const { return velmo_test::read_file(dir_ + "/velmo_rtc_sdk.log"); }
    bool log_has(const std::string &text) const { return log().find(text) != std::string::npos; }
    bool wait_log(const std::string &text) const
    {
        return velmo_test::eventually([&] { return log_has(text); });
    }
    // Runs fn on the service thread.
    void run(const std::function<void(rtc_service_t *)> &fn) const { ASSERT_EQ(0, velmo_test::on_service(fn)); }

   private:
    std::string dir_;
    bool started_ = false;
};

}  // namespace ap_test

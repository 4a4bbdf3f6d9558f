// Every crypto test program runs with the SDK log at debug level into a log file, remembers the
// secrets its tests handle, and at the end searches the log for each of them (raw, hex in both cases,
// Base64): none may appear.
#ifndef TESTS_RTC_CRYPTO_CRYPTO_LOG_GUARD_H
#define TESTS_RTC_CRYPTO_CRYPTO_LOG_GUARD_H

#include <gtest/gtest.h>
#include <mbedtls/base64.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "rtc_log.h"
#include "test_support.h"

namespace crypto_test {

inline std::vector<std::string> &secrets()
{
    static std::vector<std::string> list;
    return list;
}

// Secrets shorter than 6 bytes or made of one repeated byte would match innocent text; tests use
// longer ones.
inline void remember_secret(const void *data, size_t len)
{
    const auto *p = static_cast<const uint8_t *>(data);
    if (len < 6 || std::all_of(p, p + len, [&](uint8_t b) { return b == p[0]; })) return;
    secrets().emplace_back(reinterpret_cast<const char *>(p), len);
}

inline void remember_secret(const std::string &s)
{
    remember_secret(s.data(), s.size());
}

class LogGuard : public ::testing::Environment {
   public:
    void SetUp() override
    {
        char name[] = "/tmp/crypt_log_test.XXXXXX";
        dir_ = mkdtemp(name);
        log_config_t cfg{};
        cfg.log_level = RTC_LOG_DEBUG;
        cfg.log_path = dir_.c_str();
        cfg.log_tag = "";
        ASSERT_EQ(0, __service_init_log(&cfg));
        RTC_LOG(LM_CRYPT, RTC_LOG_DEBUG, "log guard: debug lines of the crypt module are written\n");
    }

    void TearDown() override
    {
        __service_fini_log();
        const std::string log = log_text();
        std::string lower = log;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        EXPECT_NE(std::string::npos, log.find("[dbg][crypt]")) << "debug lines of the crypt module were not written";
        for (const std::string &s : secrets()) {
            const auto *p = reinterpret_cast<const uint8_t *>(s.data());
            const std::string hex = to_hex(p, s.size());
            unsigned char b64[512];
            size_t b64_len = 0;
            mbedtls_base64_encode(b64, sizeof(b64), &b64_len, p, s.size());
            EXPECT_EQ(std::string::npos, log.find(s)) << "secret in the log: " << hex;
            EXPECT_EQ(std::string::npos, lower.find(hex)) << "secret in the log as hex: " << hex;
            EXPECT_EQ(std::string::npos, log.find(std::string(reinterpret_cast<char *>(b64), b64_len)))
                << "secret in the log as Base64: " << hex;
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Everything logged so far, rolled files included (oldest first).
    std::string log_text() const
    {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(dir_))
            names.push_back(entry.path().filename().string());
        // Rolled files first (numbered from the newest, 001), then the current one.
        std::sort(names.begin(), names.end(), std::greater<>());
        std::string all;
        for (const auto &name : names) all += velmo_test::read_file(dir_ + "/" + name);
        return all;
    }

   private:
    std::string dir_;
};

inline LogGuard *log_guard()
{
    static LogGuard *guard = static_cast<LogGuard *>(::testing::AddGlobalTestEnvironment(new LogGuard));
    return guard;
}

}  // namespace crypto_test

#endif

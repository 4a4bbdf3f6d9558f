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
#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "debug_log_capture.h"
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
        ASSERT_TRUE(log_.start("crypt_log_test"));
        RTC_LOG(LM_CRYPT, RTC_LOG_DEBUG, "log guard: debug lines of the crypt module are written\n");
    }

    void TearDown() override
    {
        const std::string log = log_.text();
        log_.stop();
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
    }

    // Everything logged so far.
    std::string log_text() const { return log_.text(); }

   private:
    velmo_test::debug_log_capture log_;
};

inline LogGuard *log_guard()
{
    static LogGuard *guard = static_cast<LogGuard *>(::testing::AddGlobalTestEnvironment(new LogGuard));
    return guard;
}

}  // namespace crypto_test

#endif

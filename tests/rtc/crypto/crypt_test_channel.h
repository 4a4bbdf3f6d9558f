// A stand-in channel for the crypt units: its name, log tag, time offset and the two slots the crypt
// manager and crypt object live in, reached through the crypt units' channel accessors.
#ifndef TESTS_RTC_CRYPTO_CRYPT_TEST_CHANNEL_H
#define TESTS_RTC_CRYPTO_CRYPT_TEST_CHANNEL_H

#include <string>

#include "crypto/rtc_crypt.h"
#include "crypto/rtc_crypt_mgr.h"

namespace crypto_test {

struct FakeChannel {
    std::string name = "room1";
    std::string name_id = "ch:1";
    uint64_t server_ts = 0;
    uint64_t local_ts = 0;
    rtc_crypt_mgr_t *mgr = nullptr;
    rtc_crypt_obj_t *obj = nullptr;

    rtc_channel_t *ch() { return reinterpret_cast<rtc_channel_t *>(this); }
    ~FakeChannel()
    {
        crypt_obj_destroy(obj);
        crypt_mgr_destroy(mgr);
    }
};

inline std::string &fake_app_id()
{
    static std::string id = "app123";
    return id;
}

inline FakeChannel *fake(const rtc_channel_t *ch)
{
    return reinterpret_cast<FakeChannel *>(const_cast<rtc_channel_t *>(ch));
}

inline void install_fake_channel_ops()
{
    static const crypt_channel_ops_t ops = {
        [] { return fake_app_id().c_str(); },
        [](const rtc_channel_t *ch) { return fake(ch)->name.c_str(); },
        [](const rtc_channel_t *ch) { return fake(ch)->name_id.c_str(); },
        [](const rtc_channel_t *ch, uint64_t *server_ts, uint64_t *local_ts) {
            *server_ts = fake(ch)->server_ts;
            *local_ts = fake(ch)->local_ts;
        },
        [](rtc_channel_t *ch) { return &fake(ch)->mgr; },
        [](rtc_channel_t *ch) { return &fake(ch)->obj; },
    };
    crypt_set_channel_ops(&ops);
}

}  // namespace crypto_test

#endif

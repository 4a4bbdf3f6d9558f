// A service record without a service thread, for the channel units' tests that need no queue, callbacks or
// network: channels taken from it carry the record's lists, configuration and flags. Also a settable test
// clock and a builder of drem frames.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "huro_mm.h"
#include "huro_psb.h"
#include "huro_time.h"
#include "rtc_channel.h"
#include "rtc_service_cfg.h"
#include "rtc_user.h"
#include "video_stream.h"

namespace channel_test {

// Atomic: queue threads (a callback queue in a test) read the platform tick too.
inline std::atomic<uint64_t> &test_now_ms()
{
    static std::atomic<uint64_t> now{1000000};
    return now;
}

// The platform tick reads test_now_ms() while a TestClock lives.
struct TestClock {
    TestClock() { huro_time_set_test_tick([]() -> uint64_t { return test_now_ms() * 1000000u; }); }
    ~TestClock() { huro_time_set_test_tick(nullptr); }
    void set(uint64_t ms) { test_now_ms() = ms; }
    void advance(uint64_t ms) { test_now_ms() += ms; }
    uint64_t now() const { return test_now_ms(); }
};

inline void init_list(rtc_list_t *list)
{
    INIT_LIST_HEAD(&list->head);
    list->count = 0;
}

struct FakeService {
    rtc_service_t s{};
    FakeService()
    {
        service_cfg_init();
        s.cfg = service_cfg_current();
        s.cb_q = HURO_HANDLE_NONE;
        s.timer = HURO_HANDLE_NONE;
        for (rtc_list_t *l : {&s.channels, &s.free_channels, &s.channels_need_to_join, &s.ap_servers,
                              &s.to_ap_wanips, &s.to_drem_wanips, &s.client_wanips, &s.kovra_lbs_servers,
                              &s.kovra_servers, &s.free_rtc_users, &s.free_user_video_streams})
            init_list(l);
        s.net_available = true;
    }
    ~FakeService()
    {
        while (!list_empty(&s.channels.head)) {
            rtc_channel_t *ch = list_first_entry(&s.channels.head, rtc_channel_t, node);
            list_del(&ch->node);
            s.channels.count--;
            service_delete_channel(&s, ch);
        }
        service_free_recycled_channels(&s);
        service_free_recycled_users(&s);
        service_free_recycled_video_streams(&s);
        service_cfg_fini();
    }
    rtc_channel_t *channel() { return service_create_channel(&s); }
};

inline huro_sk_addr_t v4(const char *ip, uint16_t port)
{
    huro_sk_addr_t a{};
    a.in.sin_family = AF_INET;
    a.in.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.in.sin_addr);
    return a;
}

// One frame: u16 total length, u16 server type, u16 URI, body (little-endian).
inline std::vector<uint8_t> frame(uint16_t server_type, uint16_t uri, const std::vector<uint8_t> &body = {})
{
    const size_t n = 6 + body.size();
    std::vector<uint8_t> f(n);
    const uint16_t head[3] = {uint16_t(n), server_type, uri};
    for (size_t i = 0; i < 3; ++i) {
        f[2 * i] = uint8_t(head[i]);
        f[2 * i + 1] = uint8_t(head[i] >> 8);
    }
    for (size_t i = 0; i < body.size(); ++i) f[6 + i] = body[i];
    return f;
}

inline std::vector<uint8_t> le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

}  // namespace channel_test

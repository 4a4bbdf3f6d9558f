// Application threads creating, reading and destroying connections while another thread stops the service:
// every call either works or reports that the service is gone, and nothing races.
// test-labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rtc_service_seams.h"
#include "service_fixture.h"
#include "velmo_rtc_api.h"

namespace {

using velmo_test::eventually;
using velmo_test::quiet_options;
using velmo_test::threads_named;

const velmo_rtc_event_handler_t kNoCallbacks{};

bool allowed(int r)
{
    return r == 0 || r == -5 || r == -6 || r == -1 || r == -3;
}

TEST(ApiConcurrency, ConnectionsFromEightThreadsWhileFiniRuns)
{
    for (int round = 0; round < 5; ++round) {
        rtc_service_option_t opt = quiet_options();
        ASSERT_EQ(0, velmo_rtc_init("app", &kNoCallbacks, &opt));
        std::atomic<bool> go{false};
        std::atomic<int> unexpected{0};
        std::atomic<int> created{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < 8; ++t) {
            workers.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < 200; ++i) {
                    connection_id_t id = 0;
                    int r = velmo_rtc_create_connection(&id);
                    if (!allowed(r)) unexpected++;
                    if (r != 0) continue;
                    created++;
                    connection_info_t info;
                    if (!allowed(velmo_rtc_get_connection_info(id, &info))) unexpected++;
                    if (!allowed(velmo_rtc_mute_local_audio(id, true))) unexpected++;
                    if (!allowed(velmo_rtc_destroy_connection(id))) unexpected++;
                }
            });
        }
        std::thread stopper([&] {
            while (!go.load()) std::this_thread::yield();
            while (created.load() < 50 * (round + 1) && created.load() < 1000) std::this_thread::yield();
            EXPECT_EQ(0, velmo_rtc_fini());
        });
        go = true;
        for (auto &w : workers) w.join();
        stopper.join();
        EXPECT_EQ(0, unexpected.load());
        EXPECT_EQ(nullptr, service_current());
    }
    EXPECT_TRUE(eventually([] { return threads_named("VelmoRTC") == 0 && threads_named("RTCCB") == 0; }));
    rtc_service_seams_reset();
}

}  // namespace

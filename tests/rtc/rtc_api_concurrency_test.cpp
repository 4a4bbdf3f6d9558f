// Application threads creating, reading and destroying connections while another thread stops the service:
// every call either works or reports that the service is gone, and nothing races.
// test-labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "rtc_callback_queue.h"
#include "rtc_service.h"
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
}

// A slow callback that calls queued API functions, an application thread that keeps posting work, and a
// service thread that produces callbacks faster than they are taken, with both queues tiny: the service
// thread drops (and counts) what does not fit instead of waiting, so nothing deadlocks.
std::atomic<int> g_flood_callbacks{0};
connection_id_t g_flood_conn = 0;

TEST(ApiConcurrency, CallbackFloodingQueuedCallsWithTinyQueuesNeverDeadlocks)
{
    service_test_set_queue_max(16);
    service_cbq_test_set_max(16);
    g_flood_callbacks = 0;
    velmo_rtc_event_handler_t h{};
    h.on_error = [](connection_id_t, int, const char *) {
        for (int i = 0; i < 20; ++i) velmo_rtc_mute_local_audio(g_flood_conn, (i & 1) != 0);
        g_flood_callbacks++;
    };
    rtc_service_option_t opt = quiet_options();
    ASSERT_EQ(0, velmo_rtc_init("app", &h, &opt));
    ASSERT_EQ(0, velmo_rtc_create_connection(&g_flood_conn));
    const uint64_t dropped_before = service_cbq_test_dropped();

    auto run = std::async(std::launch::async, [] {
        std::atomic<bool> stop{false};
        std::thread poster([&] {
            while (!stop.load()) velmo_rtc_mute_remote_audio(g_flood_conn, 5, true);
        });
        int code = 100000;
        for (int round = 0; round < 20; ++round)
            velmo_test::on_service([&](rtc_service_t *s) {
                // Distinct codes: the per-second limit of on_error lets each one through.
                for (int k = 0; k < 50; ++k) service_on_error(s, nullptr, code++, "flood");
            });
        stop = true;
        poster.join();
    });
    if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        fprintf(stderr, "deadlock: the flood did not finish within 60 s\n");
        std::abort();  // the threads are stuck; a clean failure is not possible
    }
    EXPECT_GT(service_cbq_test_dropped(), dropped_before) << "the callback queue never overflowed";
    EXPECT_GT(g_flood_callbacks.load(), 0);
    EXPECT_EQ(0, velmo_rtc_fini());
    service_test_set_queue_max(0);
    service_cbq_test_set_max(0);
}

}  // namespace

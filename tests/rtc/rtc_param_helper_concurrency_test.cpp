// test-labels: tsan
// Parameters parsed and checked on application threads while the service thread applies earlier
// documents, restarts the registry and the record, and application threads read the MTU and the FEC
// setting without a lock.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "param_fixture.h"

namespace {

constexpr int kAppThreads = 3;
constexpr int kDocumentsPerThread = 400;

const char *const kDocuments[] = {
    "{\"rtc.net_mtu\": 576, \"rtc.drem_list\": [\"127.0.0.2:9000\", \"127.0.0.3:9001\"], "
    "\"rtc.encryption\": {\"enable\": true, \"mode\": \"AES-256-GCM2\", \"salt\": \"s4lt\", "
    "\"master_key\": \"k3y-of-the-test\"}}",
    "{\"rtc.net_mtu\": 1500, \"rtc.velmo_cc_version\": 2, \"rtc.interop_webchat\": true}",
    "{\"rtc.local_ap_list\": {\"ipList\": [\"127.0.0.1\"]}, \"rtc.drem_list\": []}",
    "{\"rtc.local_ap_list\": {}, \"rtc.encryption\": {\"enable\": false}}",
};

// The service queue: documents checked on application threads, handled on the service thread.
class Handover {
   public:
    void push(rtc_param_helper_parsed_t *parsed)
    {
        std::lock_guard<std::mutex> guard(lock_);
        queue_.push_back(parsed);
    }
    rtc_param_helper_parsed_t *pop()
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (queue_.empty()) return nullptr;
        rtc_param_helper_parsed_t *parsed = queue_.front();
        queue_.pop_front();
        return parsed;
    }

   private:
    std::mutex lock_;
    std::deque<rtc_param_helper_parsed_t *> queue_;
};

TEST(ParamConcurrency, ParseOnApplicationThreadsWhileTheServiceAppliesAndRestarts)
{
    service_cfg_init();
    param_helper_mod_init(param_test::fake_service());

    Handover handover;
    std::atomic<int> running{kAppThreads};
    std::atomic<int> taken{0}, bad_mtu{0}, bad_fec{0};
    std::vector<std::thread> apps;
    for (int t = 0; t < kAppThreads; ++t) {
        apps.emplace_back([&, t] {
            for (int i = 0; i < kDocumentsPerThread; ++i) {
                const int mtu = service_cfg_net_mtu();
                if (mtu < RTC_NET_MTU_MIN || mtu > RTC_NET_MTU_MAX) ++bad_mtu;
                const fec_user_config_t fec = service_cfg_fec_config();
                if (fec.ratio < -1 || fec.ratio > 10) ++bad_fec;
                // The registry may be empty for a moment while the service restarts it.
                rtc_param_helper_parsed_t *parsed = param_helper_parse(kDocuments[(i + t) % 4]);
                if (parsed == nullptr) continue;
                if (param_helper_parsed_check(parsed) < 0) {
                    param_helper_parsed_free(parsed);
                    continue;
                }
                ++taken;
                handover.push(parsed);
            }
            --running;
        });
    }

    // The service thread.
    int handled = 0, turn = 0;
    for (;;) {
        const bool apps_done = running.load() == 0;
        rtc_param_helper_parsed_t *parsed = handover.pop();
        if (parsed != nullptr) {
            EXPECT_EQ(0, param_test::handle_all(parsed));
            ++handled;
        } else if (apps_done) {
            break;
        } else {
            std::this_thread::yield();
        }
        ++turn;
        service_cfg_set_fec_config({turn % 2 == 0, (int8_t)(turn % 11)});
        if (turn % 97 == 0) {  // a service stop and start
            param_helper_mod_fini(param_test::fake_service());
            service_cfg_fini();
            service_cfg_init();
            param_helper_mod_init(param_test::fake_service());
        }
    }
    for (auto &app : apps) app.join();

    EXPECT_EQ(taken.load(), handled);
    EXPECT_GT(handled, 0);
    EXPECT_EQ(0, bad_mtu.load());
    EXPECT_EQ(0, bad_fec.load());
    param_helper_mod_fini(param_test::fake_service());
    service_cfg_fini();
}

}  // namespace

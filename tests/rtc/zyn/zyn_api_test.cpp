// test-labels: zyn_unit tsan
// The public messaging calls: argument checks, the running check, the handler table copied on the caller's
// thread, a second login that only logs, sends refused before the login succeeds, and logout.
#include <gtest/gtest.h>

#include <string>

#include "rtc_service.h"
#include "../service_fixture.h"
#include "velmo_rtc_api.h"
#include "zyn/zyn_manager.h"

namespace {

using velmo_test::on_service;

void data_cb(const char *, const void *, size_t) {}
void event_cb(const char *, zyn_event_type_e, zyn_err_code_e) {}
void result_cb(const char *, uint32_t, zyn_msg_state_e) {}

TEST(ZynApi, RefusalsBeforeTheService)
{
    const velmo_zyn_handler_t h{data_cb, event_cb, result_cb};
    EXPECT_EQ(-1, velmo_rtc_login_zyn(nullptr, nullptr, &h));
    EXPECT_EQ(-1, velmo_rtc_login_zyn("me", nullptr, nullptr));
    EXPECT_EQ(-5, velmo_rtc_login_zyn("me", nullptr, &h));
    EXPECT_EQ(-5, velmo_rtc_logout_zyn());
    EXPECT_EQ(-33, velmo_rtc_send_zyn_data(nullptr, "x", 1, 1));
    EXPECT_EQ(-33, velmo_rtc_send_zyn_data("", "x", 1, 1));
    EXPECT_EQ(-33, velmo_rtc_send_zyn_data("bob", nullptr, 1, 1));
    EXPECT_EQ(-33, velmo_rtc_send_zyn_data("bob", "x", 0, 1));
    EXPECT_EQ(-5, velmo_rtc_send_zyn_data("bob", "x", 1, 1));
}

class ZynApiService : public ::testing::Test {
protected:
    void SetUp() override
    {
        rtc_service_option_t opt = velmo_test::quiet_options();
        static const velmo_rtc_event_handler_t kNone{};
        ASSERT_EQ(0, velmo_rtc_init("app", &kNone, &opt));
    }
    void TearDown() override { velmo_rtc_fini(); }
};

TEST_F(ZynApiService, LoginCopiesTheTableOnTheCallersThreadAndLogoutEndsTheManager)
{
    const velmo_zyn_handler_t ok{data_cb, event_cb, result_cb};
    EXPECT_EQ(-33, velmo_rtc_login_zyn(std::string(65, 'u').c_str(), nullptr, &ok));
    {
        velmo_zyn_handler_t on_stack{data_cb, event_cb, result_cb};
        ASSERT_EQ(0, velmo_rtc_login_zyn(std::string(64, 'u').c_str(), "token", &on_stack));
        on_stack = velmo_zyn_handler_t{};  // the caller reuses its table at once
    }
    ASSERT_EQ(0, velmo_rtc_login_zyn("second", nullptr, &ok)) << "queued; its work item only logs";
    on_service([](rtc_service_t *s) {
        ASSERT_NE(nullptr, s->zyn_manager_handle);
        const velmo_zyn_handler_t h = zyn_manager_test_handler(s->zyn_manager_handle);
        EXPECT_EQ(&data_cb, h.on_zyn_data);
        EXPECT_EQ(&event_cb, h.on_zyn_event);
        EXPECT_EQ(&result_cb, h.on_send_zyn_data_result);
    });
    EXPECT_EQ(-1001, velmo_rtc_send_zyn_data("bob", "x", 1, 1)) << "not logged in yet";
    ASSERT_EQ(0, velmo_rtc_logout_zyn());
    on_service([](rtc_service_t *s) { EXPECT_EQ(nullptr, s->zyn_manager_handle); });
    EXPECT_EQ(-1001, velmo_rtc_send_zyn_data("bob", "x", 1, 1));
}

}  // namespace

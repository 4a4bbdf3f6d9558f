// test-labels: zyn_unit tsan
// The public messaging calls: argument checks, the running check, the handler table copied on the caller's
// thread, a second login that only logs, sends refused before the login succeeds, and logout; peer messages
// for an application slow to take them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "huro_mpq.h"
#include "rtc_callback_queue.h"
#include "rtc_service.h"
#include "../service_fixture.h"
#include "velmo_rtc_api.h"
#include "zyn/zyn_core.h"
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

std::atomic<int> g_big_messages{0};
std::atomic<int> g_last_error{0};

// A peer's compressed messages (52 bytes of zlib for 32 KiB) while the application's callback thread is held:
// messaging data takes the messages' band of the queue and at most 1 MiB, so the events behind it still arrive; a
// message refused meanwhile is not remembered, and its resend is taken once there is room.
TEST(ZynDataQueue, CompressedPeerMessagesHaveAByteBudgetAndARefusedOneIsTakenWhenResent)
{
    constexpr size_t kMessages = 10000;
    const std::string plain(32768, '\0');
    uint8_t packed[zyn::kPayloadMax];
    const int n = zyn::compress_to_buffer(reinterpret_cast<const uint8_t *>(plain.data()), (int)plain.size(), packed,
                                          (int)sizeof packed);
    ASSERT_GT(n, 0);
    std::vector<std::vector<uint8_t>> frames(kMessages);
    for (size_t i = 0; i < kMessages; ++i) {
        zyn::Message m;
        m.instance_id = 77;
        m.dialogue_id = 5;
        m.seq = i + 1;
        m.options = 0x1003;
        m.src_user_id = "bob";
        m.dst_user_id = "me";
        m.payload = std::string_view(reinterpret_cast<const char *>(packed), (size_t)n);
        ASSERT_TRUE(zyn::encode_message(frames[i], zyn::kServerServerType, m));
    }
    EXPECT_LT(frames[0].size(), 128u) << "small on the wire";

    velmo_rtc_event_handler_t h{};
    h.on_error = [](connection_id_t, int code, const char *) { g_last_error = code; };
    rtc_service_option_t opt = velmo_test::quiet_options();
    ASSERT_EQ(0, velmo_rtc_init("app", &h, &opt));
    g_big_messages = 0;
    g_last_error = 0;
    const velmo_zyn_handler_t zh{[](const char *, const void *, size_t len) { g_big_messages += len == 32768; },
                                 event_cb, result_cb};
    ASSERT_EQ(0, velmo_rtc_login_zyn("me", nullptr, &zh));
    velmo_test::callback_gate gate;
    size_t queued = 0;
    uint64_t bytes = 0;
    ASSERT_EQ(0, on_service([&](rtc_service_t *s) {
        ASSERT_NE(nullptr, s->zyn_manager_handle);
        ASSERT_EQ(0, gate.hold(s->cb_q));
        for (const auto &f : frames) zyn_manager_test_on_frame(s->zyn_manager_handle, f.data(), f.size());
        queued = (size_t)huro_mpq_queued_count(s->cb_q);
        bytes = service_cbq_test_zyn_bytes();
        service_on_error(s, nullptr, 4242, "after the messages");
    }));
    EXPECT_LE(bytes, (uint64_t)(1u << 20)) << "at most 1 MiB of messaging data waits";
    const int taken = (int)(bytes / (plain.size() + 1));
    EXPECT_GE(taken, 1);
    EXPECT_LE(queued, (size_t)taken + 1) << "the refused ones hold nothing";
    ASSERT_TRUE(gate.open());
    ASSERT_TRUE(velmo_test::eventually([] { return g_last_error.load() == 4242; }, std::chrono::milliseconds(30000)))
        << "the error behind the messages arrived";
    EXPECT_EQ(taken, g_big_messages.load());
    EXPECT_EQ(0u, service_cbq_test_zyn_bytes());

    // The last message was refused: its resend is taken. The first was taken: its resend is a duplicate.
    ASSERT_EQ(0, on_service([&](rtc_service_t *s) {
        zyn_manager_test_on_frame(s->zyn_manager_handle, frames.back().data(), frames.back().size());
        zyn_manager_test_on_frame(s->zyn_manager_handle, frames.front().data(), frames.front().size());
        service_on_error(s, nullptr, 4243, "after the resends");
    }));
    ASSERT_TRUE(velmo_test::eventually([] { return g_last_error.load() == 4243; }));
    EXPECT_EQ(taken + 1, g_big_messages.load());
    velmo_rtc_fini();
}

}  // namespace

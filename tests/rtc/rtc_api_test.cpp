// The public service, log and connection calls: every refusal (code, errno, nothing handed to the service),
// connection ids, the connection limit, connection info, join, leave, renew, mute, reliable data, network events
// and parameters.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "huro_mm.h"
#include "huro_route.h"
#include "rtc_channel.h"
#include "rtc_enum.h"
#include "rtc_service.h"
#include "rtc_service_cfg.h"
#include "rtc_ap.h"
#include "rtc_service_transport.h"
#include "rtc_user.h"
#include "service_fixture.h"
#include "velmo_rtc_api.h"

namespace {

using velmo_test::eventually;
using velmo_test::on_service;
using velmo_test::quiet_options;

// Given this id with a running service, the calls return -33 before anything is queued. Without a
// service, get_connection_info returns -5 for it, while destroy returns -33.
constexpr connection_id_t kBadId = 0xFFFFFFFFu;
// Written into errno before each call. Reading it back unchanged shows the call did not set errno.
constexpr int kErrnoUntouched = 12345;
// A handler record with every member value-initialised, so no callback is set.
const velmo_rtc_event_handler_t kNoCallbacks{};

// One row of the parameterised tables. name becomes the gtest parameter name, so it keeps to
// letters, digits and underscores.
struct refusal {
    const char *name;
    std::function<int()> call;
    int want;
    int want_errno;  // kErrnoUntouched: the call leaves errno alone
    // When queues is false, check_refusal also requires the work-item counter to be unchanged.
    // Calls refused on the service thread, such as an unknown connection 999 giving -6, set it to
    // true and skip that check.
    bool queues;     // the call hands (or tries to hand) a work item over
};

std::string case_name(const ::testing::TestParamInfo<refusal> &info)
{
    return info.param.name;
}

// Takes the work-item count, sets the errno sentinel, then makes the call. It compares the result
// and errno, and compares the count only for rows that must not queue.
void check_refusal(const refusal &r)
{
    const unsigned long before = api_test_work_items();
    errno = kErrnoUntouched;
    EXPECT_EQ(r.want, r.call()) << r.name;
    EXPECT_EQ(r.want_errno, errno) << r.name;
    if (!r.queues) {
        EXPECT_EQ(before, api_test_work_items()) << r.name << ": something was queued";
    }
}

// Length bounds: tokens of 31 and 513 characters are refused, while 32 and 512 are accepted.
// Channel names of 64 characters are accepted and 65 are refused.
const std::string kToken31(31, 't');
const std::string kToken32(32, 't');
const std::string kToken512(512, 't');
const std::string kToken513(513, 't');
const std::string kName64(64, 'n');
const std::string kName65(65, 'n');

// ---- Without a service ----

class ApiWithoutService : public ::testing::TestWithParam<refusal> {};

// Runs with no service initialised.
TEST_P(ApiWithoutService, Refuses)
{
    check_refusal(GetParam());
}

// A global, so the rows' capture-less lambdas can pass its address.
connection_info_t g_info;

// Without a service, argument checks come first: bad log arguments and null or invalid ids return
// -33 with EINVAL. A well-formed log call instead tries to queue and returns -1 with EINVAL. Other
// calls report -5 without touching errno, and the memory query returns -7.
INSTANTIATE_TEST_SUITE_P(
    Calls, ApiWithoutService,
    ::testing::Values(
        refusal{"init_null_app_id", [] { return velmo_rtc_init(nullptr, &kNoCallbacks, nullptr); }, -33,
                kErrnoUntouched, false},
        refusal{"init_null_handler", [] { return velmo_rtc_init("app", nullptr, nullptr); }, -1, EINVAL, false},
        refusal{"fini", [] { return velmo_rtc_fini(); }, -33, EINVAL, false},
        refusal{"set_log_level_0", [] { return velmo_rtc_set_log_level((rtc_log_level_e)0); }, -33, EINVAL, false},
        refusal{"set_log_level_9", [] { return velmo_rtc_set_log_level((rtc_log_level_e)9); }, -33, EINVAL, false},
        refusal{"set_log_level_6", [] { return velmo_rtc_set_log_level(RTC_LOG_NOTICE); }, -1, EINVAL, true},
        refusal{"set_module_log_level_20", [] { return velmo_rtc_set_module_log_level((log_mod_id)20, 8); }, -33, EINVAL, false},
        refusal{"set_module_log_level_31", [] { return velmo_rtc_set_module_log_level((log_mod_id)31, 8); }, -33, EINVAL, false},
        refusal{"set_module_log_level_level0", [] { return velmo_rtc_set_module_log_level((log_mod_id)0, 0); }, -33, EINVAL, false},
        refusal{"set_module_log_level_19_8", [] { return velmo_rtc_set_module_log_level((log_mod_id)19, 8); }, -1, EINVAL, true},
        refusal{"config_log_neg_size", [] { return velmo_rtc_config_log(-1, 10); }, -33, EINVAL, false},
        refusal{"config_log_101", [] { return velmo_rtc_config_log(1024, 101); }, -33, EINVAL, false},
        refusal{"config_log_big_size", [] { return velmo_rtc_config_log(10485761, 1); }, -33, EINVAL, false},
        refusal{"config_log_0_10", [] { return velmo_rtc_config_log(0, 10); }, -1, EINVAL, true},
        refusal{"memory_used", [] { return velmo_rtc_get_memory_used(); }, -7, kErrnoUntouched, false},
        refusal{"set_params", [] { return velmo_rtc_set_params("{\"rtc.net_mtu\":1200}"); }, -5, kErrnoUntouched,
                false},
        refusal{"notify_network_event", [] { return velmo_rtc_notify_network_event(NETWORK_EVENT_UP); }, -5,
                kErrnoUntouched, false},
        refusal{"send_rdt_msg", [] { return velmo_rtc_send_rdt_msg(1, 2, RDT_STREAM_CMD, "x", 1); }, -5,
                kErrnoUntouched, false},
        refusal{"get_rdt_status_info",
                [] {
                    rdt_status_info_t info;
                    // Only the result is checked here, not the record.
                    return velmo_rtc_get_rdt_status_info(1, 2, &info);
                },
                -5, kErrnoUntouched, false},
        refusal{"create_null", [] { return velmo_rtc_create_connection(nullptr); }, -33, EINVAL, false},
        refusal{"create",
                [] {
                    connection_id_t id;
                    return velmo_rtc_create_connection(&id);
                },
                -5, kErrnoUntouched, false},
        refusal{"destroy_bad_id", [] { return velmo_rtc_destroy_connection(kBadId); }, -33, EINVAL, false},
        refusal{"destroy", [] { return velmo_rtc_destroy_connection(1); }, -5, kErrnoUntouched, false},
        refusal{"info_id_0", [] { return velmo_rtc_get_connection_info(0, &g_info); }, -33, EINVAL, false},
        refusal{"info_null", [] { return velmo_rtc_get_connection_info(1, nullptr); }, -33, EINVAL, false},
        refusal{"info", [] { return velmo_rtc_get_connection_info(1, &g_info); }, -5, kErrnoUntouched, false},
        refusal{"info_bad_id", [] { return velmo_rtc_get_connection_info(kBadId, &g_info); }, -5, kErrnoUntouched,
                false},
        refusal{"join", [] { return velmo_rtc_join_channel(1, "room", 1, nullptr, nullptr); }, -5, kErrnoUntouched,
                false},
        refusal{"leave", [] { return velmo_rtc_leave_channel(1); }, -5, kErrnoUntouched, false},
        refusal{"renew", [] { return velmo_rtc_renew_token(1, kToken32.c_str()); }, -5, kErrnoUntouched, false},
        refusal{"mute_local_audio", [] { return velmo_rtc_mute_local_audio(1, true); }, -5, kErrnoUntouched, false},
        refusal{"mute_local_video", [] { return velmo_rtc_mute_local_video(1, true); }, -5, kErrnoUntouched, false},
        refusal{"mute_remote_audio", [] { return velmo_rtc_mute_remote_audio(1, 2, true); }, -5, kErrnoUntouched,
                false},
        refusal{"mute_remote_video", [] { return velmo_rtc_mute_remote_video(1, 2, true); }, -5, kErrnoUntouched,
                false}),
    case_name);

// Listed codes map to their names, and the two negative codes below -1000 map to texts starting
// with a minus. Codes such as -12, 1, -1006 and 1001 give "undefined error".
TEST(ApiLibrary, VersionAndErrorTexts)
{
    EXPECT_STREQ("1.9.2", velmo_rtc_get_version());
    const struct {
        int code;
        const char *text;
    } cases[] = {{0, "RTC_ERR_OK"},
                 {-1, "RTC_ERR_UNKNOWN_ERROR"},
                 {-3, "RTC_ERR_CALL_FUNC_FAILED"},
                 {-5, "RTC_ERR_SERVICE_NOT_INITED"},
                 {-6, "RTC_ERR_CHANNEL_NOT_EXIST"},
                 {-7, "RTC_ERR_NOT_SUPPORTED"},
                 {-33, "RTC_ERR_INVALID_PARAM"},
                 {-34, "RTC_ERR_INVALID_AUDIO_CODEC_PARAM"},
                 {-39, "RTC_ERR_SERVICE_IS_BANNED"},
                 {-1001, "-ZYN_ERR_NOT_LOGINED"},
                 {-1005, "-ZYN_ERR_EXCEED_TCP_SKB"},
                 {-12, "undefined error"},
                 {1, "undefined error"},
                 {-1006, "undefined error"},
                 {1001, "undefined error"}};
    for (const auto &c : cases) EXPECT_STREQ(c.text, velmo_rtc_err_2_str(c.code)) << c.code;
}

// ---- With a running service ----

// The channel's join state as "name uname token-length subscribed-streams state".
std::string join_state(connection_id_t conn)
{
    std::string out;
    on_service([&](rtc_service_t *s) {
        const rtc_channel_t *ch = service_find_channel_by_conn_id(s, conn);
        // When the id has no channel, out stays empty and the comparison in the test fails
        // visibly.
        if (ch == nullptr) return;
        // A null name or uname prints as "-". The token count is the stored length, for example 3
        // when the app id "app" stands in for the token.
        out = std::string(ch->name != nullptr ? ch->name : "-") + " " + (ch->uname != nullptr ? ch->uname : "-") + " " +
              std::to_string(ch->token.count) + " " + std::to_string(ch->subscribed_streams) + " " +
              channel_state_name(ch);
    });
    return out;
}

// Each test starts with a service that does not watch the network and one connection. As a fresh
// service's first id, that connection is 1.
class Api : public ::testing::Test {
   protected:
    void SetUp() override
    {
        // The network-event calls are for a service that does not watch the network itself.
        service_test_fail_step(SERVICE_TEST_FAIL_NET_SUBSCRIBE);
        rtc_service_option_t opt = quiet_options();
        ASSERT_EQ(0, velmo_rtc_init("app", &kNoCallbacks, &opt));
        ASSERT_EQ(0, velmo_rtc_create_connection(&conn_));
    }
    void TearDown() override
    {
        velmo_rtc_fini();
        service_test_fail_step(SERVICE_TEST_FAIL_NONE);
    }
    // Waits until every work item queued so far has run.
    static void settle()
    {
        connection_info_t info;
        // Relies on the connection-info call passing through the same service queue. Both the
        // result and the record are ignored.
        velmo_rtc_get_connection_info(1, &info);
    }
    connection_id_t conn_ = 0;
};

connection_id_t g_conn;
rdt_status_info_t g_rdt_info;
// One byte longer than the largest data message the default MTU allows, and used as the source
// buffer for every sized send.
const std::string kRdtBig(131073, 'r');

class ApiRunning : public Api, public ::testing::WithParamInterface<refusal> {};

TEST_P(ApiRunning, Refuses)
{
    // Copied here because the rows' lambdas are built before any fixture exists and capture
    // nothing.
    g_conn = conn_;
    check_refusal(GetParam());
}

rtc_channel_options_t options_with(const std::function<void(rtc_channel_options_t &)> &set)
{
    // Value-initialised, so every field the callback does not set is zero, false or null. That
    // includes both auto-subscribe flags.
    rtc_channel_options_t o{};
    set(o);
    return o;
}

// With a service, argument errors still return -33 before anything is queued, but only some set
// EINVAL. Malformed or refused parameters return -1 without queuing. Unknown connections (-6) and
// unknown peers (-8) are found on the service thread, so those rows queue.
INSTANTIATE_TEST_SUITE_P(
    Calls, ApiRunning,
    ::testing::Values(
        refusal{"set_log_level_0", [] { return velmo_rtc_set_log_level((rtc_log_level_e)0); }, -33, EINVAL, false},
        refusal{"set_module_log_level_20", [] { return velmo_rtc_set_module_log_level((log_mod_id)20, 8); }, -33, EINVAL, false},
        refusal{"config_log_neg_size", [] { return velmo_rtc_config_log(-1, 10); }, -33, EINVAL, false},
        refusal{"set_params_null", [] { return velmo_rtc_set_params(nullptr); }, -1, EINVAL, false},
        refusal{"set_params_bad_json", [] { return velmo_rtc_set_params("{\"rtc.net_mtu\":"); }, -1, kErrnoUntouched,
                false},
        refusal{"set_params_unknown_key", [] { return velmo_rtc_set_params("{\"rtc.nope\":1}"); }, -1, kErrnoUntouched,
                false},
        refusal{"set_params_checker", [] { return velmo_rtc_set_params("{\"rtc.net_mtu\":100}"); }, -1, kErrnoUntouched,
                false},
        refusal{"notify_event_3", [] { return velmo_rtc_notify_network_event((network_event_type_e)3); }, -33,
                kErrnoUntouched, false},
        refusal{"create_null", [] { return velmo_rtc_create_connection(nullptr); }, -33, EINVAL, false},
        refusal{"destroy_bad_id", [] { return velmo_rtc_destroy_connection(kBadId); }, -33, EINVAL, false},
        refusal{"destroy_unknown", [] { return velmo_rtc_destroy_connection(999); }, -6, kErrnoUntouched, true},
        refusal{"info_id_0", [] { return velmo_rtc_get_connection_info(0, &g_info); }, -33, EINVAL, false},
        refusal{"info_bad_id", [] { return velmo_rtc_get_connection_info(kBadId, &g_info); }, -33, EINVAL, false},
        refusal{"join_bad_id", [] { return velmo_rtc_join_channel(kBadId, "room", 1, nullptr, nullptr); }, -33, EINVAL,
                false},
        refusal{"join_token_31", [] { return velmo_rtc_join_channel(g_conn, "room", 1, kToken31.c_str(), nullptr); },
                -33, EINVAL, false},
        refusal{"join_token_513", [] { return velmo_rtc_join_channel(g_conn, "room", 1, kToken513.c_str(), nullptr); },
                -33, EINVAL, false},
        refusal{"join_null_name", [] { return velmo_rtc_join_channel(g_conn, nullptr, 1, nullptr, nullptr); }, -33,
                EINVAL, false},
        refusal{"join_name_65", [] { return velmo_rtc_join_channel(g_conn, kName65.c_str(), 1, nullptr, nullptr); },
                -33, EINVAL, false},
        refusal{"join_codec_duration_10",
                [] {
                    auto o = options_with([](rtc_channel_options_t &o) {
                        o.audio_codec_opt = {AUDIO_CODEC_TYPE_OPUS, 16000, 1, 10};
                    });
                    return velmo_rtc_join_channel(g_conn, "room", 1, nullptr, &o);
                },
                -34, kErrnoUntouched, false},
        refusal{"join_downlink_aec_opus",
                [] {
                    // Differs from the row above by a duration of 20 and downlink AEC switched on,
                    // and is refused with the same -34.
                    auto o = options_with([](rtc_channel_options_t &o) {
                        o.audio_codec_opt = {AUDIO_CODEC_TYPE_OPUS, 16000, 1, 20};
                        o.audio_process_opt.enable_downlink_aec = true;
                    });
                    return velmo_rtc_join_channel(g_conn, "room", 1, nullptr, &o);
                },
                -34, kErrnoUntouched, false},
        refusal{"join_crypto_mode_9",
                [] {
                    auto o = options_with([](rtc_channel_options_t &o) {
                        // Encryption is on and a key is given, so the out-of-range mode
                        // CRYPTO_MODE_END is the only thing refused.
                        o.crypto_opt.enable = true;
                        o.crypto_opt.mode = CRYPTO_MODE_END;
                        strcpy(o.crypto_opt.key, "key");
                    });
                    return velmo_rtc_join_channel(g_conn, "room", 1, nullptr, &o);
                },
                -33, kErrnoUntouched, false},
        refusal{"join_unknown_id", [] { return velmo_rtc_join_channel(999, "room", 1, nullptr, nullptr); }, -6,
                kErrnoUntouched, true},
        refusal{"leave_bad_id", [] { return velmo_rtc_leave_channel(kBadId); }, -33, EINVAL, false},
        refusal{"renew_bad_id", [] { return velmo_rtc_renew_token(kBadId, kToken32.c_str()); }, -33, EINVAL, false},
        refusal{"renew_null", [] { return velmo_rtc_renew_token(g_conn, nullptr); }, -33, EINVAL, false},
        refusal{"renew_empty", [] { return velmo_rtc_renew_token(g_conn, ""); }, -33, EINVAL, false},
        refusal{"renew_31", [] { return velmo_rtc_renew_token(g_conn, kToken31.c_str()); }, -33, EINVAL, false},
        refusal{"renew_513", [] { return velmo_rtc_renew_token(g_conn, kToken513.c_str()); }, -33, EINVAL, false},
        refusal{"mute_local_audio_bad_id", [] { return velmo_rtc_mute_local_audio(kBadId, true); }, -33, EINVAL, false},
        refusal{"mute_local_video_bad_id", [] { return velmo_rtc_mute_local_video(kBadId, true); }, -33, EINVAL, false},
        refusal{"mute_remote_audio_bad_id", [] { return velmo_rtc_mute_remote_audio(kBadId, 1, true); }, -33, EINVAL,
                false},
        refusal{"mute_remote_video_bad_id", [] { return velmo_rtc_mute_remote_video(kBadId, 1, true); }, -33, EINVAL,
                false},
        // Reliable data: remote users do not exist yet, so every well-formed call ends at "unknown peer".
        refusal{"rdt_bad_id", [] { return velmo_rtc_send_rdt_msg(kBadId, 2, RDT_STREAM_CMD, "x", 1); }, -33, EINVAL,
                false},
        refusal{"rdt_null_msg", [] { return velmo_rtc_send_rdt_msg(g_conn, 2, RDT_STREAM_CMD, nullptr, 1); }, -1,
                kErrnoUntouched, false},
        refusal{"rdt_cmd_257",
                [] { return velmo_rtc_send_rdt_msg(g_conn, 2, RDT_STREAM_CMD, kRdtBig.data(), 257); }, -33,
                kErrnoUntouched, false},
        refusal{"rdt_data_131073",
                [] { return velmo_rtc_send_rdt_msg(g_conn, 2, RDT_STREAM_DATA, kRdtBig.data(), 131073); }, -33,
                kErrnoUntouched, false},
        refusal{"rdt_type_2", [] { return velmo_rtc_send_rdt_msg(g_conn, 2, (rdt_stream_type_e)2, "x", 1); }, -33,
                kErrnoUntouched, false},
        refusal{"rdt_unknown_conn", [] { return velmo_rtc_send_rdt_msg(999, 2, RDT_STREAM_CMD, "x", 1); }, -6,
                kErrnoUntouched, true},
        refusal{"rdt_cmd_256_unknown_peer",
                [] { return velmo_rtc_send_rdt_msg(g_conn, 2, RDT_STREAM_CMD, kRdtBig.data(), 256); }, -8,
                kErrnoUntouched, true},
        refusal{"rdt_data_131072_unknown_peer",
                [] { return velmo_rtc_send_rdt_msg(g_conn, 2, RDT_STREAM_DATA, kRdtBig.data(), 131072); }, -8,
                kErrnoUntouched, true},
        refusal{"rdt_empty_unknown_peer", [] { return velmo_rtc_send_rdt_msg(g_conn, 2, RDT_STREAM_DATA, "", 0); }, -8,
                kErrnoUntouched, true},
        refusal{"rdt_status_bad_id", [] { return velmo_rtc_get_rdt_status_info(kBadId, 2, &g_rdt_info); }, -33, EINVAL,
                false},
        refusal{"rdt_status_uid_0", [] { return velmo_rtc_get_rdt_status_info(g_conn, 0, &g_rdt_info); }, -33,
                kErrnoUntouched, false},
        refusal{"rdt_status_null", [] { return velmo_rtc_get_rdt_status_info(g_conn, 2, nullptr); }, -33,
                kErrnoUntouched, false},
        refusal{"rdt_status_unknown_conn", [] { return velmo_rtc_get_rdt_status_info(999, 2, &g_rdt_info); }, -6,
                kErrnoUntouched, true},
        refusal{"rdt_status_unknown_peer", [] { return velmo_rtc_get_rdt_status_info(g_conn, 2, &g_rdt_info); }, -8,
                kErrnoUntouched, true}),
    case_name);

TEST_F(Api, ReliableDataLimitFollowsTheNetworkMtu)
{
    // This MTU is accepted, whereas 100 is refused by the checker in the table above.
    ASSERT_EQ(0, velmo_rtc_set_params("{\"rtc.net_mtu\":576}"));
    // set_params takes effect on the service thread. Without settling, the send could still see
    // the old limit.
    settle();
    // With this MTU the data ceiling is 59690 bytes: 59691 fails the size check, and 59690 passes
    // it and stops at the unknown peer.
    EXPECT_EQ(-33, velmo_rtc_send_rdt_msg(conn_, 2, RDT_STREAM_DATA, kRdtBig.data(), 59691));
    EXPECT_EQ(-8, velmo_rtc_send_rdt_msg(conn_, 2, RDT_STREAM_DATA, kRdtBig.data(), 59690));
}

TEST_F(Api, LogCallsAreQueuedWithAService)
{
    // The same arguments that return -1 without a service are accepted here.
    EXPECT_EQ(0, velmo_rtc_set_log_level(RTC_LOG_NOTICE));
    EXPECT_EQ(0, velmo_rtc_set_module_log_level((log_mod_id)19, 8));
    EXPECT_EQ(0, velmo_rtc_config_log(0, 10));
    // 10485760 and 100 are accepted, while 10485761 and 101 are refused in the table above.
    EXPECT_EQ(0, velmo_rtc_config_log(10485760, 100));
}

TEST_F(Api, ConnectionIdsCountUpAndRecordsAreRecycled)
{
    // Ids count 1, 2, 3. Destroying 2 puts its record on the free list, and destroying it again
    // gives -6. The next create takes the freed record but gets the new id 4, leaving an empty
    // free list and 3 channels.
    EXPECT_EQ(1u, conn_);
    connection_id_t b = 0, c = 0, d = 0;
    ASSERT_EQ(0, velmo_rtc_create_connection(&b));
    ASSERT_EQ(0, velmo_rtc_create_connection(&c));
    EXPECT_EQ(2u, b);
    EXPECT_EQ(3u, c);
    ASSERT_EQ(0, velmo_rtc_destroy_connection(b));
    ASSERT_EQ(0, on_service([](rtc_service_t *s) { EXPECT_EQ(1u, s->free_channels.count); }));
    EXPECT_EQ(-6, velmo_rtc_destroy_connection(b));
    ASSERT_EQ(0, velmo_rtc_create_connection(&d));
    EXPECT_EQ(4u, d);
    ASSERT_EQ(0, on_service([](rtc_service_t *s) {
                  EXPECT_EQ(0u, s->free_channels.count);
                  EXPECT_EQ(3u, s->channels.count);
              }));
}

TEST_F(Api, ConnectionIdsWrapAndSkipLiveOnes)
{
    // Moving the counter near the top lets the test see the wrap.
    ASSERT_EQ(0, on_service([](rtc_service_t *s) { s->conn_id_inc = 0xFFFFFFFDu; }));
    connection_id_t a = 0, b = 0;
    ASSERT_EQ(0, velmo_rtc_create_connection(&a));
    ASSERT_EQ(0, velmo_rtc_create_connection(&b));
    EXPECT_EQ(0xFFFFFFFEu, a);
    // After 0xFFFFFFFE the counter wraps. 0xFFFFFFFF and 0 are not handed out, and 1 is skipped
    // because conn_ still holds it.
    EXPECT_EQ(2u, b);  // 1 is still conn_
}

TEST_F(Api, AtMost1024Connections)
{
    std::vector<connection_id_t> ids{conn_};
    // conn_ plus 1023 more makes 1024 live connections, so the next create fails with -1.
    for (int i = 1; i < 1024; ++i) {
        connection_id_t id = 0;
        ASSERT_EQ(0, velmo_rtc_create_connection(&id)) << i;
        ids.push_back(id);
    }
    connection_id_t extra = 0;
    EXPECT_EQ(-1, velmo_rtc_create_connection(&extra));
    ASSERT_EQ(0, velmo_rtc_destroy_connection(ids[500]));
    // Freeing one connection makes room again. Ids keep counting, so the new one is 1025.
    EXPECT_EQ(0, velmo_rtc_create_connection(&extra));
    EXPECT_EQ(1025u, extra);
}

TEST_F(Api, ConnectionInfo)
{
    connection_info_t info;
    // The 0xAB fill makes any byte the failed call left untouched show up against the zero record.
    memset(&info, 0xAB, sizeof info);
    EXPECT_EQ(-6, velmo_rtc_get_connection_info(999, &info));
    const connection_info_t zero{};
    EXPECT_EQ(0, memcmp(&zero, &info, sizeof info));

    ASSERT_EQ(0, velmo_rtc_join_channel(conn_, kName64.c_str(), 42, nullptr, nullptr));
    // The uid is written directly on the service thread before the info is read.
    ASSERT_EQ(0, on_service([&](rtc_service_t *s) { service_find_channel_by_conn_id(s, conn_)->uid = 42; }));
    ASSERT_EQ(0, velmo_rtc_get_connection_info(conn_, &info));
    EXPECT_EQ(conn_, info.conn_id);
    EXPECT_EQ(42u, info.uid);
    EXPECT_EQ(kName64, info.channel_name);
}

TEST_F(Api, JoinHandsCopiesToTheChannelOnce)
{
    // Without an access point the joins wait in CALL for the service timer.
    EXPECT_EQ(0, velmo_rtc_join_channel(conn_, "room", 7, kToken32.c_str(), nullptr));
    // Joining or joined: the second join changes nothing and succeeds.
    EXPECT_EQ(0, velmo_rtc_join_channel(conn_, "other", 8, nullptr, nullptr));
    connection_id_t second = 0;
    ASSERT_EQ(0, velmo_rtc_create_connection(&second));
    auto o = options_with([](rtc_channel_options_t &o) { o.auto_subscribe_audio = true; });
    // uid 0 leaves uname unset, and the empty token counts as none. With only
    // auto_subscribe_audio, the subscribed streams are 1.
    EXPECT_EQ(0, velmo_rtc_join_channel(second, kName64.c_str(), 0, "", &o));
    // The fields are name room, uname 7 from uid 7, token length 32, the default subscriptions 7,
    // and state CALL. The second join's "other" and 8 were dropped.
    EXPECT_EQ("room 7 32 7 CALL", join_state(conn_));
    // Without a token the app id stands in for it.
    EXPECT_EQ(kName64 + " - 3 1 CALL", join_state(second));
    // Both connections wait in the join list for the service timer.
    ASSERT_EQ(0, on_service([](rtc_service_t *s) { EXPECT_EQ(2u, s->channels_need_to_join.count); }));
}

TEST_F(Api, BannedServiceRefusesJoinsUntilRestarted)
{
    // Banning happens on the service thread, and joins then return -39.
    ASSERT_EQ(0, on_service([](rtc_service_t *s) { service_set_banned(s); }));
    EXPECT_EQ(-39, velmo_rtc_join_channel(conn_, "room", 7, nullptr, nullptr));
    // Only a fini and a new init clear the ban. The connection must also be created again in the
    // new service.
    ASSERT_EQ(0, velmo_rtc_fini());
    rtc_service_option_t opt = quiet_options();
    ASSERT_EQ(0, velmo_rtc_init("app", &kNoCallbacks, &opt));
    ASSERT_EQ(0, velmo_rtc_create_connection(&conn_));
    EXPECT_EQ(0, velmo_rtc_join_channel(conn_, "room", 7, nullptr, nullptr));
}

TEST_F(Api, LeaveReturnsTheChannelToInitAndItCanJoinAgain)
{
    ASSERT_EQ(0, velmo_rtc_join_channel(conn_, "room", 7, nullptr, nullptr));
    EXPECT_EQ(0, velmo_rtc_leave_channel(conn_));
    // Leaving an unknown connection still returns 0.
    EXPECT_EQ(0, velmo_rtc_leave_channel(999));  // the notice only
    ASSERT_EQ(0, on_service([&](rtc_service_t *s) {
                  rtc_channel_t *ch = service_find_channel_by_conn_id(s, conn_);
                  ASSERT_NE(nullptr, ch);
                  EXPECT_EQ(cst_init, ch->state);
                  EXPECT_EQ(nullptr, ch->name);
              }));
    EXPECT_EQ(0, velmo_rtc_join_channel(conn_, "again", 7, nullptr, nullptr));
    // The token length is 3 because the app id "app" stands in for the missing token.
    EXPECT_EQ("again 7 3 7 CALL", join_state(conn_));
}

// A preparation that fails cleans the channel up and the call says so; the connection can join again. The
// codec type is one the option check lets through (it judges unknown types by their channel count) and the
// codec layer has no encoder for.
TEST_F(Api, JoinWhosePreparationFailsReturnsMinusOneAndCleansUp)
{
    auto o = options_with([](rtc_channel_options_t &o) {
        // The unknown type 9 is stored through rtc_enum_store, with one channel so the option
        // check passes it.
        rtc_enum_store(&o.audio_codec_opt.audio_codec_type, 9);
        o.audio_codec_opt.pcm_sample_rate = 16000;
        o.audio_codec_opt.pcm_channel_num = 1;
        o.audio_codec_opt.pcm_duration = 20;
    });
    // With two channels the check refuses it.
    o.audio_codec_opt.pcm_channel_num = 2;
    EXPECT_EQ(RTC_ERR_INVALID_AUDIO_CODEC_PARAM, velmo_rtc_join_channel(conn_, "room", 7, nullptr, &o));
    o.audio_codec_opt.pcm_channel_num = 1;
    // The 512-character token is accepted, so the -1 comes from the failed preparation.
    EXPECT_EQ(-1, velmo_rtc_join_channel(conn_, "room", 7, kToken512.c_str(), &o));
    connection_info_t info;
    ASSERT_EQ(0, velmo_rtc_get_connection_info(conn_, &info));
    // The name, token, transport and timer are all cleared, and the channel is no longer in the
    // join list, even though a 512-character token was given.
    EXPECT_STREQ("", info.channel_name);
    ASSERT_EQ(0, on_service([&](rtc_service_t *s) {
                  const rtc_channel_t *ch = service_find_channel_by_conn_id(s, conn_);
                  EXPECT_EQ(cst_init, ch->state);
                  EXPECT_EQ(0u, ch->token.count);
                  EXPECT_EQ(nullptr, ch->trans);
                  EXPECT_TRUE(huro_handle_is_none(ch->timer));
                  EXPECT_EQ(0u, s->channels_need_to_join.count);
              }));
    EXPECT_EQ(0, velmo_rtc_join_channel(conn_, "again", 7, nullptr, nullptr));
    EXPECT_EQ("again 7 3 7 CALL", join_state(conn_));
}

TEST_F(Api, RenewHandsTheTokenWithItsNul)
{
    EXPECT_EQ(0, velmo_rtc_renew_token(conn_, kToken32.c_str()));
    // Renewing for an unknown connection also returns 0.
    EXPECT_EQ(0, velmo_rtc_renew_token(999, kToken512.c_str()));
    ASSERT_EQ(0, on_service([&](rtc_service_t *s) {
                  const rtc_channel_t *ch = service_find_channel_by_conn_id(s, conn_);
                  // The characters without the NUL, waiting for the server's answer beside the token in force.
                  ASSERT_EQ(32u, ch->renewing_token.count);
                  EXPECT_EQ(0, memcmp(kToken32.data(), ch->renewing_token.values, 32));
                  EXPECT_NE(0u, ch->flags & CHANNEL_FLAG_TOKEN_RENEWING);
                  // The token in force stays empty here because this connection never joined.
                  EXPECT_EQ(0u, ch->token.count);
              }));
}

TEST_F(Api, MuteChecksItsArguments)
{
    // A bad id is refused with -33 even while the service runs.
    EXPECT_EQ(RTC_ERR_INVALID_PARAM, velmo_rtc_mute_local_audio(kBadId, true));
}

TEST_F(Api, MuteReachesOneOrEveryConnectionAndSkipsTheOwnUid)
{
    connection_id_t second = 0;
    ASSERT_EQ(0, velmo_rtc_create_connection(&second));
    uint32_t sync1 = 0, sync2 = 0;
    // Connection 1 is set up with uid 7, the remote-video-unsubscribed flag and audio-only
    // subscriptions. Both sync versions are recorded for the comparisons below.
    ASSERT_EQ(0, on_service([&](rtc_service_t *s) {
                  rtc_channel_t *ch = service_find_channel_by_conn_id(s, conn_);
                  ch->uid = 7;
                  channel_set_flags(ch, CHANNEL_FLAG_REMOTE_VIDEO_UNSUBSCRIBED);
                  ch->subscribed_streams = CHANNEL_SUBSCRIBE_AUDIO;
                  sync1 = ch->sync_version;
                  rtc_channel_t *two = service_find_channel_by_conn_id(s, second);
                  two->subscribed_streams = CHANNEL_SUBSCRIBE_AUDIO | CHANNEL_SUBSCRIBE_VIDEO;
                  sync2 = two->sync_version;
              }));
    EXPECT_EQ(0, velmo_rtc_mute_local_audio(conn_, true));
    // Connection id 0 sends a call to every connection, so both get LOCAL_VIDEO_MUTED, while the
    // audio mute above stayed on connection 1.
    EXPECT_EQ(0, velmo_rtc_mute_local_video(0, true));
    EXPECT_EQ(0, velmo_rtc_mute_remote_audio(0, 7, true));
    // uid 0 means every remote user of connection 1. It clears REMOTE_VIDEO_UNSUBSCRIBED and adds
    // video back to its subscriptions.
    EXPECT_EQ(0, velmo_rtc_mute_remote_video(conn_, 0, false));
    EXPECT_EQ(0, velmo_rtc_mute_remote_video(conn_, 7, true));
    // An unknown connection returns 0 and changes nothing.
    EXPECT_EQ(0, velmo_rtc_mute_local_audio(999, true));
    ASSERT_EQ(0, on_service([&](rtc_service_t *s) {
                  rtc_channel_t *one = service_find_channel_by_conn_id(s, conn_);
                  rtc_channel_t *two = service_find_channel_by_conn_id(s, second);
                  EXPECT_EQ(CHANNEL_FLAG_LOCAL_AUDIO_MUTED | CHANNEL_FLAG_LOCAL_VIDEO_MUTED, one->flags);
                  EXPECT_EQ(CHANNEL_FLAG_LOCAL_VIDEO_MUTED, two->flags);
                  // Connection 1 subscribed to every video again; uid 7 is its own, so that call was skipped.
                  EXPECT_EQ(CHANNEL_SUBSCRIBE_AUDIO | CHANNEL_SUBSCRIBE_VIDEO, one->subscribed_streams);
                  // Each channel moved by one: each took one remote-subscription change, and its
                  // local mutes left the count as it was.
                  EXPECT_EQ(sync1 + 1, one->sync_version);
                  // The skipped own-uid calls made no placeholder on connection 1.
                  EXPECT_EQ(0u, one->rtc_users_offline.count);
                  // Connection 2 keeps a placeholder for uid 7 with its audio unsubscribed (not joined yet).
                  EXPECT_EQ(sync2 + 1, two->sync_version);
                  rtc_user_t *u = channel_find_rtc_user(two, 7);
                  ASSERT_NE(nullptr, u);
                  EXPECT_FALSE(rtc_user_is_subscribe_audio(u));
                  EXPECT_TRUE(rtc_user_is_subscribe_video(u));
              }));
}

// A peer's subscription chosen before joining keeps that choice alone: its other streams follow the default the
// join sets (a fresh connection has none before it), whatever the join options are.
TEST_F(Api, RemoteMuteBeforeJoiningKeepsJustThatChoiceThroughTheJoin)
{
    // For example, with auto audio on and auto video off: uid 42 has audio off by choice and video
    // off by default, giving 0. uid 43 has video on by choice and audio on by default, giving
    // audio and video.
    struct join_case {
        bool auto_audio, auto_video;
        uint32_t want_42, want_43;  // 42: audio unsubscribed; 43: video subscribed
    } cases[] = {{true, true, CHANNEL_SUBSCRIBE_VIDEO, CHANNEL_SUBSCRIBE_AUDIO | CHANNEL_SUBSCRIBE_VIDEO},
                 {true, false, 0, CHANNEL_SUBSCRIBE_AUDIO | CHANNEL_SUBSCRIBE_VIDEO},
                 {false, true, CHANNEL_SUBSCRIBE_VIDEO, CHANNEL_SUBSCRIBE_VIDEO}};
    for (const auto &c : cases) {
        // The leave at the top of each case resets the channel, so each case starts from INIT. The
        // first leave happens without any join.
        ASSERT_EQ(0, velmo_rtc_leave_channel(conn_));
        EXPECT_EQ(0, velmo_rtc_mute_remote_audio(conn_, 42, true));
        EXPECT_EQ(0, velmo_rtc_mute_remote_video(conn_, 43, false));
        auto o = options_with([&](rtc_channel_options_t &o) {
            o.auto_subscribe_audio = c.auto_audio;
            o.auto_subscribe_video = c.auto_video;
        });
        ASSERT_EQ(0, velmo_rtc_join_channel(conn_, "room", 7, nullptr, &o));
        ASSERT_EQ(0, on_service([&](rtc_service_t *s) {
                      rtc_channel_t *ch = service_find_channel_by_conn_id(s, conn_);
                      const rtc_user_t *a = channel_find_rtc_user(ch, 42);
                      const rtc_user_t *b = channel_find_rtc_user(ch, 43);
                      ASSERT_NE(nullptr, a);
                      ASSERT_NE(nullptr, b);
                      EXPECT_EQ(c.want_42, a->subscribed_streams) << c.auto_audio << c.auto_video;
                      EXPECT_EQ(c.want_43, b->subscribed_streams) << c.auto_audio << c.auto_video;
                  }));
    }
}

// Marks the connection JOINED, as a finished join would.
void set_joined(connection_id_t conn)
{
    // The state is set on the service thread, with no server involved.
    on_service([&](rtc_service_t *s) { channel_set_state(service_find_channel_by_conn_id(s, conn), cst_joined); });
}

TEST_F(Api, NetworkEventsDriveTheHandlersWhenTheServiceDoesNotWatch)
{
    ASSERT_EQ(0, velmo_rtc_join_channel(conn_, "room", 7, nullptr, nullptr));
    set_joined(conn_);
    // Down: the joined channel falls back to CALL and the routes are forgotten.
    EXPECT_EQ(0, velmo_rtc_notify_network_event(NETWORK_EVENT_DOWN));
    ASSERT_EQ(0, on_service([&](rtc_service_t *s) {
                  EXPECT_FALSE(service_is_network_available());
                  EXPECT_FALSE(huro_def_rt_valid(&s->def_rt));
                  rtc_channel_t *ch = service_find_channel_by_conn_id(s, conn_);
                  EXPECT_EQ(cst_call, ch->state);
                  // Set back to JOINED, so the second DOWN below can show it changes nothing.
                  channel_set_state(ch, cst_joined);
              }));
    // A second "down" is no news: nothing runs.
    EXPECT_EQ(0, velmo_rtc_notify_network_event(NETWORK_EVENT_DOWN));
    EXPECT_EQ("room 7 3 7 JOINED", join_state(conn_));
    // Up: the back-off starts again and every channel not in INIT joins again (here: waits for an access point).
    ASSERT_EQ(0, on_service([](rtc_service_t *s) { s->resolve_dns_interval = 64000; }));
    EXPECT_EQ(0, velmo_rtc_notify_network_event(NETWORK_EVENT_UP));
    ASSERT_EQ(0, on_service([&](rtc_service_t *s) {
                  EXPECT_TRUE(service_is_network_available());
                  EXPECT_EQ(2000u, s->resolve_dns_interval);
                  EXPECT_EQ(cst_call, service_find_channel_by_conn_id(s, conn_)->state);
                  EXPECT_EQ(1u, s->channels_need_to_join.count);
              }));
    // Changed: the service transports are made again (the report one exists without any server) and the
    // channels rejoin.
    set_joined(conn_);
    // The sockets are removed first, so a non-null kovra_trans afterwards shows the CHANGE event
    // made the transports again.
    ASSERT_EQ(0, on_service([](rtc_service_t *s) { __service_destroy_sockets(s); }));
    EXPECT_EQ(0, velmo_rtc_notify_network_event(NETWORK_EVENT_CHANGE));
    ASSERT_EQ(0, on_service([&](rtc_service_t *s) {
                  EXPECT_NE(nullptr, s->kovra_trans);
                  EXPECT_EQ(cst_call, service_find_channel_by_conn_id(s, conn_)->state);
              }));
}

TEST_F(Api, NetworkEventsAreIgnoredWhileTheServiceWatches)
{
    ASSERT_EQ(0, velmo_rtc_fini());
    // With the fail step cleared, the service can watch the network itself, and net_monitored
    // shows whether it does.
    service_test_fail_step(SERVICE_TEST_FAIL_NONE);
    rtc_service_option_t opt = quiet_options();
    ASSERT_EQ(0, velmo_rtc_init("app", &kNoCallbacks, &opt));
    bool monitored = false;
    ASSERT_EQ(0, on_service([&](rtc_service_t *s) { monitored = s->net_monitored; }));
    if (!monitored) GTEST_SKIP() << "network events cannot be watched here";
    ASSERT_EQ(0, velmo_rtc_create_connection(&conn_));
    ASSERT_EQ(0, velmo_rtc_join_channel(conn_, "room", 7, nullptr, nullptr));
    set_joined(conn_);
    EXPECT_EQ(0, velmo_rtc_notify_network_event(NETWORK_EVENT_DOWN));
    EXPECT_EQ(0, velmo_rtc_notify_network_event(NETWORK_EVENT_CHANGE));
    // The events returned 0 but the channel stays JOINED.
    EXPECT_EQ("room 7 3 7 JOINED", join_state(conn_));
    ASSERT_EQ(0, velmo_rtc_fini());
}

TEST_F(Api, ParamsApplyOnTheServiceThreadAllOrNothing)
{
    // One bad value rejects the whole object. The valid net_mtu 1200 next to it is not applied
    // either.
    EXPECT_EQ(-1, velmo_rtc_set_params("{\"rtc.net_mtu\":1200,\"rtc.velmo_cc_version\":\"x\"}"));
    settle();
    EXPECT_EQ(RTC_NET_MTU_DEFAULT, service_cfg_net_mtu());
    EXPECT_EQ(0, velmo_rtc_set_params("{\"rtc.net_mtu\":1200}"));
    // The change is applied on the service thread, so the test settles before reading it.
    settle();
    EXPECT_EQ(1200, service_cfg_net_mtu());
}

}  // namespace

namespace {

std::mutex g_lines_lock;
std::string g_lines;

// Used as the log printf hook, so every formatted line gathers in g_lines under the lock, since
// lines may come from the service thread. Lines longer than 2047 characters are cut, and n is the
// length vsnprintf would have written.
int capture_line(const char *fmt, ...)
{
    char buf[2048];
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    std::lock_guard<std::mutex> g(g_lines_lock);
    g_lines += buf;
    return n;
}

TEST(ApiLog, SecretsNeverReachALine)
{
    const std::string app_id = "app-id-0123456789abcdef";
    const std::string token = "tok-" + std::string(40, 'S') + "-end";
    const std::string key = "master-key-ABCDEFGHIJKLMNOP";
    rtc_service_option_t opt{};
    opt.log_cfg.log_level = RTC_LOG_DEBUG;
    opt.log_cfg.log_printf = capture_line;
    // DEBUG level makes the most lines reach the capture.
    ASSERT_EQ(0, velmo_rtc_init(app_id.c_str(), &kNoCallbacks, &opt));
    connection_id_t id = 0;
    ASSERT_EQ(0, velmo_rtc_create_connection(&id));
    // Only renew's result is checked. The join and set_params calls are there to make their log
    // lines appear.
    velmo_rtc_join_channel(id, "room", 7, token.c_str(), nullptr);
    EXPECT_EQ(0, velmo_rtc_renew_token(id, token.c_str()));
    velmo_rtc_set_params(("{\"rtc.encryption\":{\"mode\":\"aes-128-xts\",\"master_key\":\"" + key + "\"}}").c_str());
    // After fini, every line is written and the capture can be read.
    ASSERT_EQ(0, velmo_rtc_fini());
    std::lock_guard<std::mutex> g(g_lines_lock);
    // Seeing "join channel" shows the hook received the API's lines, so the absence checks below
    // carry meaning.
    EXPECT_NE(std::string::npos, g_lines.find("join channel")) << "the capture saw no API line";
    EXPECT_EQ(std::string::npos, g_lines.find(app_id));
    EXPECT_EQ(std::string::npos, g_lines.find(token));
    // The run of 40 S characters also catches a token printed only in part.
    EXPECT_EQ(std::string::npos, g_lines.find(std::string(40, 'S')));
    EXPECT_EQ(std::string::npos, g_lines.find(key));
}

}  // namespace

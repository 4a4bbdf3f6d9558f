// The join state machine and the channel tick on a running service: preparation, pending joins, the
// transitions, the retries of the join road, the drem watchdog, the connection-lost deadline, token renewal
// and the bandwidth-limit error. The tick is called directly with chosen times; the channel's own platform
// timer is removed so that it cannot interleave.
// test-labels: tsan
#include "rtc_channel_join.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "channel_fixture.h"
#include "audio/audio_codec.h"
#include "audio/audio_downlink_3a.h"
#include "audio/audio_stream.h"
#include "crypto/rtc_crypt.h"
#include "crypto/rtc_crypt_mgr.h"
#include "huro_mm.h"
#include "huro_mpq_timer.h"
#include "rtc_ap.h"
#include "rtc_channel_drem.h"
#include "rtc_channel_timer.h"
#include "../service_fixture.h"
#include "velmo_rtc_api.h"
#include "zelk_client.h"
#include <chrono>
#include "rtc_callback_queue.h"
#include "rtc_service_timer.h"
#include "transport/rtc_transport.h"
#include "net_common.h"
#include "rtc_service_transport.h"

using namespace channel_test;
using velmo_test::eventually;
using velmo_test::on_service;
using velmo_test::quiet_options;

namespace {

// Bumped from the event callbacks, which run off the test thread; g_marker holds the number of the
// last marker seen.
std::atomic<int> g_lost{0}, g_reconnecting{0}, g_error200{0}, g_marker{0};
// on_error codes from here on are markers sent through the callback queue behind everything else.
constexpr int kMarkerCode = 900000;

// Routes lost, reconnecting and error 200 to counters; an error code at or above kMarkerCode sets
// g_marker to the code minus kMarkerCode, e.g. 900003 gives 3.
velmo_rtc_event_handler_t handler()
{
    velmo_rtc_event_handler_t h{};
    h.on_connection_lost = [](connection_id_t) { g_lost++; };
    h.on_reconnecting = [](connection_id_t) { g_reconnecting++; };
    h.on_error = [](connection_id_t, int code, const char *) {
        if (code == 200) g_error200++;
        if (code >= kMarkerCode) g_marker = code - kMarkerCode;
    };
    return h;
}

const char kAppId[] = "app0123456789";

// Fixture with a real service and one connection; tests reach its channel through with_channel and
// usually drive the channel tick by hand.
class ChannelOnService : public ::testing::Test {
   protected:
    void SetUp() override
    {
        // Reset for each test; g_marker is left alone because callbacks_delivered numbers its
        // markers upward across the whole process.
        g_lost = g_reconnecting = g_error200 = 0;
        // The service does not watch the network: it counts as up.
        service_test_fail_step(SERVICE_TEST_FAIL_NET_SUBSCRIBE);
        rtc_service_option_t opt = quiet_options();
        static const velmo_rtc_event_handler_t h = handler();
        ASSERT_EQ(0, velmo_rtc_init(kAppId, &h, &opt));
        ASSERT_EQ(0, velmo_rtc_create_connection(&conn_));
    }
    void TearDown() override
    {
        velmo_rtc_fini();
        service_test_fail_step(SERVICE_TEST_FAIL_NONE);
    }
    // Runs fn on the service thread with this connection's channel; a failing on_service fails the
    // test.
    void with_channel(const std::function<void(rtc_channel_t *)> &fn)
    {
        ASSERT_EQ(0, on_service([&](rtc_service_t *s) { fn(service_find_channel_by_conn_id(s, conn_)); }));
    }
    // Prepares the channel directly and takes its platform timer away.
    void prepare(const char *uname, const char *token = nullptr, const rtc_channel_options_t *opts = nullptr)
    {
        // The token length counts the NUL; without a token, nullptr and 0 are passed. The channel
        // name is always "c1".
        with_channel([&](rtc_channel_t *ch) {
            char *t = token != nullptr ? huro_strdup(token) : nullptr;
            const uint32_t n = token != nullptr ? (uint32_t)strlen(token) + 1 : 0;
            ASSERT_EQ(0, channel_join_prepare(ch, huro_strdup("c1"), uname ? huro_strdup(uname) : nullptr, t, n, opts));
            quiet_timer(ch);
        });
    }
    // Kills the channel's platform timer if there is one and clears the handle, so only tick()
    // drives the channel.
    static void quiet_timer(rtc_channel_t *ch)
    {
        if (!huro_handle_is_none(ch->timer)) huro_mpq_kill_timer(ch->timer);
        ch->timer = HURO_HANDLE_NONE;
    }
    // Calls the channel's timer callback directly, with now as its time and the channel as its one
    // argument.
    static void tick(rtc_channel_t *ch, huro_ts_t now)
    {
        uintptr_t argv[1] = {(uintptr_t)ch};
        __channel_on_timer(HURO_HANDLE_NONE, &now, 1, argv);
    }
    // Parses the IPv4 text into 4 address bytes and finds or adds a zelk-type drem server with the
    // port in network order.
    static drem_server *add_drem(rtc_channel_t *ch, const char *ip, uint16_t port)
    {
        in_addr a{};
        inet_pton(AF_INET, ip, &a);
        return channel_find_or_add_drem_server(ch, reinterpret_cast<const uint8_t *>(&a), 4, htons(port), nullptr,
                                               DREM_SERVER_ZELK);
    }
    void use_local_ap(const char *ip_list = "\"127.0.0.1\"")
    {
        ASSERT_EQ(0, velmo_rtc_set_params(
                         (std::string("{\"rtc.local_ap_list\":{\"ipList\":[") + ip_list + "],\"mode\":1}}").c_str()));
    }
    // Unmasked "ip:port" of a transport's destination.
    static std::string dst_text(const rtc_transport_t *t)
    {
        char ip[64] = {0};
        netc_get_addr_str(&t->m_dstaddr, ip, sizeof ip);
        return std::string(ip) + ":" + std::to_string(netc_get_addr_port(&t->m_dstaddr));
    }
    // Returns once every callback queued so far has been delivered: the queue is FIFO, so a marker
    // queued now arrives after them.
    static bool callbacks_delivered()
    {
        // n counts markers for the whole process, so each call waits for a number above every
        // earlier marker; it returns false if the service call fails or the marker does not come
        // within eventually's default wait.
        static int n = 0;
        const int mine = ++n;
        if (on_service([&](rtc_service_t *s) { service_on_error(s, nullptr, kMarkerCode + mine, "marker"); }) != 0)
            return false;
        return eventually([&] { return g_marker.load() >= mine; });
    }
    connection_id_t conn_ = 0;
};

std::string bytes_text(const quon_bytes_t &b)
{
    // Takes exactly count bytes, so no terminating NUL is needed.
    return std::string(static_cast<const char *>(b.values), b.count);
}

TEST_F(ChannelOnService, PreparationParsesNumericUserNamesAndUsesTheAppIdWithoutToken)
{
    // The numeric name "123" becomes uid 123, and with no token the app id is stored as the token.
    prepare("123");
    with_channel([](rtc_channel_t *ch) {
        EXPECT_EQ(123u, ch->uid);
        EXPECT_EQ(cst_call, ch->state);
        EXPECT_EQ(kAppId, bytes_text(ch->token));
        EXPECT_EQ(1u, ch->first_join);
        EXPECT_EQ(16u, ch->ms_drem_rtt);
        EXPECT_EQ(6u, ch->drem_login_max_try_count);
        EXPECT_EQ(32u, strlen(ch->session_uuid));
        EXPECT_EQ(ch->create_ts + CHANNEL_CONNECT_TIMEOUT_MS, ch->con_timeout_at);
        EXPECT_NE(nullptr, ch->trans);
        // Cleanup goes back to INIT and drops the transport and name, so prepare can run again
        // below.
        channel_cleanup(ch);
        EXPECT_EQ(cst_init, ch->state);
        EXPECT_EQ(nullptr, ch->trans);
        EXPECT_EQ(nullptr, ch->name);
    });
    // A name that is not a number leaves uid 0; the token was passed with its NUL, which is not
    // stored.
    prepare("abc", "0123456789abcdef0123456789abcdef");
    with_channel([](rtc_channel_t *ch) {
        EXPECT_EQ(0u, ch->uid);
        EXPECT_EQ("0123456789abcdef0123456789abcdef", bytes_text(ch->token));  // without the NUL
    });
}

// The codec layer makes the send encoder, and the echo-reference encoder and ring when downlink echo
// cancellation is on; without a codec there is none.
TEST_F(ChannelOnService, PreparationMakesTheAudioEncodersTheOptionsAskFor)
{
    // One row per codec: the sample rate, whether downlink echo cancellation is on, and whether a
    // send encoder is expected.
    struct encoder_case {
        audio_codec_type_e codec;
        int rate;
        bool downlink_aec;
        bool want_encoder;
    };
    const encoder_case cases[] = {
        {AUDIO_CODEC_DISABLED, 0, false, false},
        {AUDIO_CODEC_TYPE_OPUS, 16000, false, true},
        {AUDIO_CODEC_TYPE_G722, 16000, true, true},
        {AUDIO_CODEC_TYPE_G711U, 8000, true, true},
    };
    for (const auto &c : cases) {
        rtc_channel_options_t o{};
        o.audio_codec_opt = {c.codec, c.rate, 1, 20};
        o.audio_process_opt.enable_downlink_aec = c.downlink_aec;
        prepare("1", nullptr, &o);
        with_channel([&](rtc_channel_t *ch) {
            ASSERT_EQ(c.want_encoder, ch->audio_encoder != nullptr) << (int)c.codec;
            if (c.want_encoder) {
                EXPECT_EQ(c.codec, ch->audio_encoder->codec_type);
            }
            ASSERT_EQ(c.downlink_aec, ch->audio_3a_encoder != nullptr) << (int)c.codec;
            ASSERT_EQ(c.downlink_aec, ch->downlink3a != nullptr) << (int)c.codec;
            if (c.downlink_aec) {
                EXPECT_EQ(c.codec, ch->audio_3a_encoder->codec_type);
                EXPECT_EQ(AUDIO_DOWNLINK_3A_RING_BYTES, ringbuf_getsize(ch->downlink3a->ringbuf));
                EXPECT_EQ(nullptr, ch->downlink3a->mic_fd);  // no dump files without the dump option
            }
            // Cleanup between cases lets the next prepare start from INIT, and proves that each
            // encoder and the ring were released.
            channel_cleanup(ch);
            EXPECT_EQ(nullptr, ch->audio_encoder);
            EXPECT_EQ(nullptr, ch->audio_3a_encoder);
            EXPECT_EQ(nullptr, ch->downlink3a);
        });
    }
}

// A rejoin keeps the encoders of the session; a leave releases them (the leak check at exit sees any left).
TEST_F(ChannelOnService, EncodersAreKeptByARejoinAndReleasedByALeave)
{
    rtc_channel_options_t o{};
    o.audio_codec_opt = {AUDIO_CODEC_TYPE_G722, 16000, 1, 20};
    o.audio_process_opt.enable_downlink_aec = true;
    prepare("1", nullptr, &o);
    with_channel([&](rtc_channel_t *ch) {
        acm_encoder_t *enc = ch->audio_encoder, *ref = ch->audio_3a_encoder;
        ASSERT_NE(nullptr, enc);
        ASSERT_NE(nullptr, ref);
        // The pointers are compared, so a rejoin must keep the same encoder objects, not merely
        // make new ones.
        rtc_channel_rejoin(ch, "test");
        EXPECT_EQ(cst_call, ch->state);
        EXPECT_EQ(enc, ch->audio_encoder);
        EXPECT_EQ(ref, ch->audio_3a_encoder);
    });
    ASSERT_EQ(0, velmo_rtc_leave_channel(conn_));
    with_channel([&](rtc_channel_t *ch) {
        EXPECT_EQ(cst_init, ch->state);
        EXPECT_EQ(nullptr, ch->audio_encoder);
        EXPECT_EQ(nullptr, ch->audio_3a_encoder);
    });
}

TEST_F(ChannelOnService, ConfiguredDremListIsTakenAtPreparation)
{
    // Two configured addresses; the list keeps them in order, and the port is compared in network
    // byte order.
    ASSERT_EQ(0, velmo_rtc_set_params("{\"rtc.drem_list\":[\"127.0.0.2:9000\",\"127.0.0.3:9001\"]}"));
    prepare("1");
    with_channel([](rtc_channel_t *ch) {
        ASSERT_EQ(2u, ch->drem_servers.count);
        drem_server *first = list_first_entry(&ch->drem_servers.head, drem_server, node);
        EXPECT_EQ(DREM_SERVER_CONFIG, first->type);
        EXPECT_EQ(htons(9000), first->sk_addr.in.sin_port);
    });
}

TEST_F(ChannelOnService, JoinWithoutAccessPointWaitsOnThePendingList)
{
    // No access point is configured, so the join is parked on the service's pending list (node2
    // linked) with no timer period.
    ASSERT_EQ(0, velmo_rtc_join_channel(conn_, "c1", 7, nullptr, nullptr));
    with_channel([](rtc_channel_t *ch) {
        EXPECT_EQ(cst_call, ch->state);
        EXPECT_FALSE(list_empty(&ch->node2));
        EXPECT_EQ(0u, ch->timer_interval);
        EXPECT_EQ(7u, ch->uid);
    });
    // Leaving cleans the channel up; it can be joined again.
    ASSERT_EQ(0, velmo_rtc_leave_channel(conn_));
    with_channel([](rtc_channel_t *ch) {
        EXPECT_EQ(cst_init, ch->state);
        EXPECT_TRUE(list_empty(&ch->node2));
    });
    EXPECT_EQ(0, velmo_rtc_join_channel(conn_, "c1", 7, nullptr, nullptr));
}

TEST_F(ChannelOnService, JoiningAgainAfterLeaveTakesTheNewSubscriptionOptions)
{
    use_local_ap();
    struct step {
        bool audio, video;
        uint32_t bits;
    };
    // Each round joins and then leaves, so every join must take its own auto-subscribe flags and
    // not keep the bits of the round before.
    for (const step &st : {step{true, true, CHANNEL_SUBSCRIBE_AUDIO | CHANNEL_SUBSCRIBE_VIDEO}, step{false, false, 0u},
                           step{true, false, CHANNEL_SUBSCRIBE_AUDIO}, step{false, true, CHANNEL_SUBSCRIBE_VIDEO}}) {
        rtc_channel_options_t opts{};
        opts.auto_subscribe_audio = st.audio;
        opts.auto_subscribe_video = st.video;
        ASSERT_EQ(0, velmo_rtc_join_channel(conn_, "c1", 7, nullptr, &opts));
        with_channel([&](rtc_channel_t *ch) { EXPECT_EQ(st.bits, ch->subscribed_streams) << st.audio << st.video; });
        ASSERT_EQ(0, velmo_rtc_leave_channel(conn_));
    }
}

// The service's own timer starts a waiting join once an access point has an address (as when its name
// resolves after the join call); nothing else takes the channel off the list.
TEST_F(ChannelOnService, ServiceTimerStartsAWaitingJoinOnceAnAccessPointHasAnAddress)
{
    ASSERT_EQ(0, velmo_rtc_join_channel(conn_, "c1", 7, nullptr, nullptr));
    with_channel([](rtc_channel_t *ch) { ASSERT_FALSE(list_empty(&ch->node2)); });
    // The access point is added directly on the service thread; the service's timer has up to 10 s
    // to notice it.
    ASSERT_EQ(0, on_service([](rtc_service_t *s) {
                  ASSERT_NE(nullptr, service_add_ap_server(s, "127.0.0.1", 8004, SERVER_TYPE_CFG_IP));
              }));
    EXPECT_TRUE(eventually(
        [&] {
            bool asked = false;
            // Both must hold: the channel has moved to the zelk wait and is off the pending list.
            with_channel([&](rtc_channel_t *ch) { asked = ch->state == cst_w_zelk_ccga_res && list_empty(&ch->node2); });
            return asked;
        },
        std::chrono::seconds(10)));
}

TEST_F(ChannelOnService, JoinWithAnAccessPointAsksZelkAndRunsTheWaitTimer)
{
    // With a local access point the join starts at once: the first try is counted and the zelk
    // wait period is set.
    use_local_ap();
    ASSERT_EQ(0, velmo_rtc_join_channel(conn_, "c1", 7, nullptr, nullptr));
    with_channel([](rtc_channel_t *ch) {
        EXPECT_EQ(cst_w_zelk_ccga_res, ch->state);
        EXPECT_EQ(1u, ch->trying_counter);
        EXPECT_EQ(CHANNEL_TIMER_WAIT_CCGA_MS, ch->timer_interval);
        EXPECT_TRUE(list_empty(&ch->node2));
        EXPECT_NE(0u, ch->start_join_ts);
        // The platform timer itself runs with the state's period.
        uintptr_t period = 0;
        int active = 0;
        ASSERT_EQ(0, huro_mpq_timer_interval(ch->timer, &period));
        ASSERT_EQ(0, huro_mpq_timer_active(ch->timer, &active));
        EXPECT_EQ(CHANNEL_TIMER_WAIT_CCGA_MS, period);
        EXPECT_TRUE(active);
        // Pending again (no usable access point): the timer stops until the next switch.
        service_add_pending_channel(ch);
        ASSERT_EQ(0, huro_mpq_timer_active(ch->timer, &active));
        EXPECT_FALSE(active);
        // A join step with the service timer's reason restarts the platform timer and asks zelk
        // again.
        channel_join(ch, "Service timer");
        ASSERT_EQ(0, huro_mpq_timer_active(ch->timer, &active));
        EXPECT_TRUE(active);
        EXPECT_EQ(cst_w_zelk_ccga_res, ch->state);
    });
}

TEST_F(ChannelOnService, ConnectionLostIsRaisedOncePerDeadline)
{
    prepare("1");
    with_channel([](rtc_channel_t *ch) {
        const huro_ts_t deadline = ch->con_timeout_at;
        // At exactly the deadline nothing happens, because the check is strictly after it.
        tick(ch, deadline);
        EXPECT_EQ(deadline, ch->con_timeout_at);
        // One millisecond later connection lost is raised and the deadline is cleared to 0, so the
        // later tick raises nothing.
        tick(ch, deadline + 1);
        EXPECT_EQ(0u, ch->con_timeout_at);
        tick(ch, deadline + 5000);
    });
    EXPECT_TRUE(eventually([] { return g_lost.load() == 1; }));
    // Flushes the callback queue, so a second connection-lost event would already have been
    // counted.
    ASSERT_TRUE(callbacks_delivered());
    EXPECT_EQ(1, g_lost.load());
}

TEST_F(ChannelOnService, SilentDremSendsAJoinedChannelBackToCallWithReconnecting)
{
    use_local_ap();
    prepare("1");
    with_channel([](rtc_channel_t *ch) {
        // Joined, with the connect deadline off and every periodic job put off to UINT64_MAX, so
        // the ticks only run the drem watchdog.
        channel_set_state(ch, cst_joined);
        ch->con_timeout_at = 0;
        ch->next_ping_should_at = ch->next_broadcast_self_state_at = UINT64_MAX;
        ch->next_statistic_update_at = ch->next_kovra_mirta_at = UINT64_MAX;
        ch->next_kovra_counter_at_per_6s = ch->next_kovra_counter_at_per_2s = UINT64_MAX;
        ch->should_report_next_billing_at = UINT64_MAX;
        const huro_ts_t t = 1000000;
        ch->drem_timeout_at = t;
        tick(ch, t);  // not past it yet
        EXPECT_EQ(cst_joined, ch->state);
        tick(ch, t + 1);
        // Back to CALL, and the join step moved on at once to the zelk request.
        EXPECT_EQ(cst_w_zelk_ccga_res, ch->state);
        // The rejoin set a fresh connect deadline.
        EXPECT_NE(0u, ch->con_timeout_at);
    });
    EXPECT_TRUE(eventually([] { return g_reconnecting.load() == 1; }));
}

TEST_F(ChannelOnService, UnansweredLoginsMoveToTheNextServerThenRejoin)
{
    use_local_ap();
    prepare("1");
    with_channel([](rtc_channel_t *ch) {
        drem_server *a = add_drem(ch, "127.0.0.2", 9000);
        drem_server *b = add_drem(ch, "127.0.0.3", 9000);
        // With two servers, moving to the next one picks the first added, a.
        channel_try_next_drem(ch);
        ASSERT_EQ(a, ch->used_drem);
        channel_set_state(ch, cst_w_drem_login_res);
        // Login wait with the attempt counter at 0 and no connect deadline.
        ch->trying_counter = 0;
        ch->con_timeout_at = 0;
        std::vector<drem_server *> used;
        // Six ticks 1200 ms apart, the login-wait period.
        for (int i = 0; i < 6; ++i) {
            tick(ch, 1000000 + 1200 * i);
            used.push_back(ch->used_drem);
        }
        // Attempts with counter 0..3 log in to a; counters 4 and 5 switch first.
        EXPECT_EQ((std::vector<drem_server *>{a, a, a, a, b, a}), used);
        // Six equals the drem_login_max_try_count set at preparation.
        EXPECT_EQ(6u, ch->trying_counter);
        // The seventh tick passes the limit: the servers are dropped and the channel rejoins.
        tick(ch, 1000000 + 1200 * 6);
        EXPECT_EQ(cst_w_zelk_ccga_res, ch->state);  // rejoined from the zelk request
        EXPECT_EQ(0u, ch->drem_servers.count);
        EXPECT_EQ(nullptr, ch->used_drem);
    });
}

TEST_F(ChannelOnService, NoZelkAnswerRotatesTheAccessPointAfterSixTries)
{
    // Two access-point addresses; the join starts on the first.
    use_local_ap("\"127.0.0.1\",\"127.0.0.4\"");
    ASSERT_EQ(0, velmo_rtc_join_channel(conn_, "c1", 7, nullptr, nullptr));
    with_channel([](rtc_channel_t *ch) {
        quiet_timer(ch);
        rtc_transport_t *zelk = ch->zelk_client->trans_;
        EXPECT_EQ("127.0.0.1:8004", dst_text(zelk));
        // Five ticks 1500 ms apart, the zelk-wait period, take the counter from 1 to 6.
        for (int i = 0; i < 5; ++i) tick(ch, 1000000 + 1500 * i);
        EXPECT_EQ(6u, ch->trying_counter);
        // The sixth tick passes six tries, moves to the next address and restarts the counter at
        // 1.
        tick(ch, 1000000 + 1500 * 5);
        EXPECT_EQ(1u, ch->trying_counter);  // restarted on the next access-point address
        EXPECT_EQ(cst_w_zelk_ccga_res, ch->state);
        // The request went to the second address, and the transport moved with it: only that address's
        // answers pass its sender check now.
        EXPECT_EQ("127.0.0.4:8004", dst_text(zelk));
        EXPECT_TRUE(transport_is_connected(zelk));
        EXPECT_TRUE(netc_is_same_address(&zelk->m_dstaddr, service_get_cur_ap_addr(ch->service)));
    });
}

TEST_F(ChannelOnService, JoinWithoutAnyAccessPointAddressLosesTheConnectionOnceAfterTenSeconds)
{
    // No "rtc.local_ap_list", and the built-in tables are empty: the join can never start.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(0, velmo_rtc_join_channel(conn_, "c1", 7, nullptr, nullptr));
    // Waits up to 15 s for the connection-lost event; the bounds below put it between
    // CHANNEL_CONNECT_TIMEOUT_MS and 12 s.
    ASSERT_TRUE(eventually([] { return g_lost.load() > 0; }, std::chrono::milliseconds(15000)));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(CHANNEL_CONNECT_TIMEOUT_MS));
    EXPECT_LE(took, std::chrono::milliseconds(12000));
    // Two more service ticks find the channel still waiting, and raise nothing more.
    ASSERT_EQ(0, on_service([](rtc_service_t *s) {
        service_timer_step(s);
        service_timer_step(s);
        EXPECT_EQ(1u, s->channels_need_to_join.count);
    }));
    ASSERT_TRUE(callbacks_delivered());
    EXPECT_EQ(1, g_lost.load());
}

TEST_F(ChannelOnService, RejoinWithTheNetworkDownStopsInCallWithoutTimerOrTransports)
{
    use_local_ap();
    ASSERT_EQ(0, velmo_rtc_join_channel(conn_, "c1", 7, nullptr, nullptr));
    // With the network down, the rejoin below must not start a join.
    ASSERT_EQ(0, velmo_rtc_notify_network_event(NETWORK_EVENT_DOWN));
    with_channel([](rtc_channel_t *ch) {
        // The channel stops in CALL with no timer period and with both transports released.
        rtc_channel_rejoin(ch, "test");
        EXPECT_EQ(cst_call, ch->state);
        EXPECT_EQ(0u, ch->timer_interval);
        EXPECT_EQ(nullptr, ch->trans);
        EXPECT_EQ(nullptr, ch->zelk_client);
    });
}

TEST_F(ChannelOnService, TokenRenewalIsSentElevenTimesThenGivesUp)
{
    // Prepared with the old token, which must stay in use while the renewal is unanswered.
    prepare("1", "0123456789abcdef0123456789abcdef");
    const std::string fresh = "fedcba9876543210fedcba9876543210";
    with_channel([&](rtc_channel_t *ch) {
        channel_set_state(ch, cst_joined);
        ch->drem_timeout_at = 0;
        ch->next_ping_should_at = ch->next_broadcast_self_state_at = UINT64_MAX;
        ch->next_statistic_update_at = ch->next_kovra_mirta_at = UINT64_MAX;
        ch->next_kovra_counter_at_per_6s = ch->next_kovra_counter_at_per_2s = UINT64_MAX;
        ch->should_report_next_billing_at = UINT64_MAX;
        // Starting the renewal sets the flag, counts the first send and keeps the new token aside.
        channel_renew_token(ch, fresh.c_str(), (uint32_t)fresh.size() + 1);
        EXPECT_TRUE(ch->flags & CHANNEL_FLAG_TOKEN_RENEWING);
        EXPECT_EQ(1u, ch->trying_counter);
        EXPECT_EQ(fresh, bytes_text(ch->renewing_token));
        EXPECT_EQ("0123456789abcdef0123456789abcdef", bytes_text(ch->token));  // until the server accepts
        // Without a server in use the request is not sent; the resends are due every second all the same.
        huro_ts_t t = 2000000;
        // Ten ticks, each made due by setting the due time to now, take the counter from 1 to 11.
        for (int i = 0; i < 10; ++i, t += 1000) {
            ch->next_renew_token_at = t;
            tick(ch, t);
        }
        EXPECT_EQ(11u, ch->trying_counter);
        EXPECT_TRUE(ch->flags & CHANNEL_FLAG_TOKEN_RENEWING);
        // The next tick finds eleven sends: renewing stops, and the fresh token is taken although
        // no answer came.
        tick(ch, t);
        EXPECT_FALSE(ch->flags & CHANNEL_FLAG_TOKEN_RENEWING);
        EXPECT_EQ(fresh, bytes_text(ch->token));
    });
}

TEST_F(ChannelOnService, TwoChannelsTimingOutTheirPacersWithinASecondRaiseOneError)
{
    connection_id_t second = 0;
    ASSERT_EQ(0, velmo_rtc_create_connection(&second));
    ASSERT_EQ(0, on_service([&](rtc_service_t *s) {
        // Clears the process-wide bandwidth-error record, so an error from an earlier test has no
        // effect here.
        channel_timer_test_reset_bandwidth_error();
        huro_ts_t t = 5000000;
        for (connection_id_t id : {conn_, second}) {
            rtc_channel_t *ch = service_find_channel_by_conn_id(s, id);
            ASSERT_EQ(0, channel_join_prepare(ch, huro_strdup("c1"), huro_strdup("1"), nullptr, 0, nullptr));
            quiet_timer(ch);
            channel_set_state(ch, cst_joined);
            ch->drem_timeout_at = 0;
            ch->next_ping_should_at = ch->next_broadcast_self_state_at = UINT64_MAX;
            ch->next_statistic_update_at = ch->next_kovra_mirta_at = UINT64_MAX;
            ch->next_kovra_counter_at_per_6s = ch->next_kovra_counter_at_per_2s = UINT64_MAX;
            ch->should_report_next_billing_at = UINT64_MAX;
            // One one-byte video packet is inserted into each channel's pacer with time t; the
            // local buffer is released after the insert.
            quon_bytes_t pkt{};
            huro_dynamic_bytes_copy_data(&pkt, "x", 1);
            ASSERT_EQ(1, video_paced_sender_insert(&ch->video_paced_sender, &pkt, 1, 1, 0, 1, nullptr, 0, &t, &t,
                                                   nullptr));
            huro_fini_typed_obj(&huro_dynamic_bytes_type, &pkt);
        }
        // Both pacers time out at ticks 500 ms apart, within one second, so only one error 200 is
        // expected.
        tick(service_find_channel_by_conn_id(s, conn_), t + 1000);
        tick(service_find_channel_by_conn_id(s, second), t + 1500);
    }));
    EXPECT_TRUE(eventually([] { return g_error200.load() == 1; }));
    ASSERT_TRUE(callbacks_delivered());
    EXPECT_EQ(1, g_error200.load());
}

// The channel was never prepared, so the rejoin and join steps leave it in INIT with no transport.
TEST_F(ChannelOnService, RejoinAndJoinStepsLeaveAChannelInInitAlone)
{
    use_local_ap();
    with_channel([](rtc_channel_t *ch) {
        rtc_channel_rejoin(ch, "set_local_ap");
        channel_join(ch, "Service timer");
        EXPECT_EQ(cst_init, ch->state);
        EXPECT_EQ(nullptr, ch->trans);
    });
}

TEST_F(ChannelOnService, TickInInitOnlyLogs)
{
    with_channel([](rtc_channel_t *ch) {
        // A tick in INIT changes neither the state nor the counter.
        tick(ch, 1000);
        EXPECT_EQ(cst_init, ch->state);
        EXPECT_EQ(0u, ch->trying_counter);
    });
}

}  // namespace

namespace {

// One row: from state, to state, and the expected result of the switch (0 accepted, -1 refused).
struct transition {
    cst_t from, to;
    int result;
};

class ChannelSwitch : public ::testing::TestWithParam<transition> {};

TEST_P(ChannelSwitch, CheckedTransitions)
{
    // FakeService gives a channel with no running service, starting in INIT with its counter and
    // period at 0.
    FakeService svc;
    rtc_channel_t *ch = svc.channel();
    const transition t = GetParam();
    channel_set_state(ch, t.from);
    // 3 marks the counter: it must stay 3 whenever the move is not counted.
    ch->trying_counter = 3;
    EXPECT_EQ(t.result, channel_switch_to_next_state(ch, t.to));
    // CALL to CALL is accepted but is not a move, so the counter and the period stay as they were.
    const bool moved = t.result == 0 && t.from != t.to;
    EXPECT_EQ(moved ? t.to : t.from, ch->state);
    // Every accepted move but the one to INIT restarts the attempt counter and sets the state's period.
    const bool counted = moved && t.to != cst_init;
    EXPECT_EQ(counted ? 0u : 3u, ch->trying_counter);
    EXPECT_EQ(counted ? channel_state_timer_interval(t.to) : 0u, ch->timer_interval);
}

// Accepted: the forward road CALL, zelk wait, login wait, joined; joined back to CALL; joined and
// zelk wait to INIT. Refused: skipping a step, other moves backward, and any move out of INIT.
INSTANTIATE_TEST_SUITE_P(
    Table, ChannelSwitch,
    ::testing::Values(transition{cst_call, cst_call, 0}, transition{cst_call, cst_w_zelk_ccga_res, 0},
                      transition{cst_w_zelk_ccga_res, cst_w_drem_login_res, 0},
                      transition{cst_w_drem_login_res, cst_joined, 0}, transition{cst_joined, cst_call, 0},
                      transition{cst_joined, cst_init, 0}, transition{cst_w_zelk_ccga_res, cst_init, 0},
                      transition{cst_w_zelk_ccga_res, cst_joined, -1}, transition{cst_call, cst_joined, -1},
                      transition{cst_call, cst_w_drem_login_res, -1}, transition{cst_joined, cst_w_zelk_ccga_res, -1},
                      transition{cst_w_drem_login_res, cst_call, -1}, transition{cst_init, cst_call, -1},
                      transition{cst_init, cst_joined, -1}));

TEST(ChannelTimerPeriods, FollowTheJoinState)
{
    // Periods are in milliseconds; 0 in INIT means the channel has no timer.
    EXPECT_EQ(0u, channel_state_timer_interval(cst_init));
    EXPECT_EQ(2000u, channel_state_timer_interval(cst_call));
    EXPECT_EQ(1500u, channel_state_timer_interval(cst_w_zelk_ccga_res));
    EXPECT_EQ(1200u, channel_state_timer_interval(cst_w_drem_login_res));
    EXPECT_EQ(20u, channel_state_timer_interval(cst_joined));
}

TEST(ChannelState, NamesAndUnknownValues)
{
    FakeService svc;
    rtc_channel_t *ch = svc.channel();
    EXPECT_STREQ("INIT", channel_state_name(ch));
    channel_set_state(ch, cst_w_drem_login_res);
    EXPECT_STREQ("WAIT_LOGIN_RES", channel_state_name(ch));
    // 7 is outside the named states and is printed as "ST." plus the number.
    channel_set_state(ch, (cst_t)7);
    EXPECT_STREQ("ST.7", channel_state_name(ch));
}

}  // namespace

namespace {

// A kept local audio frame of a given queueing time, as the audio send step leaves it.
void keep_audio_frame(rtc_channel_t *ch, uint16_t seq, huro_ts_t queued_ts)
{
    // A frame with the given sequence number and queueing time and a four-byte payload; the insert
    // must succeed.
    audio_packet p{};
    p.seq = seq;
    p.queued_ts = queued_ts;
    const uint8_t bytes[4] = {0, 0x27, 0x10, 1};
    huro_dynamic_bytes_copy_data(&p.data, bytes, sizeof bytes);
    ASSERT_NE(nullptr, audio_stream_insert_audio_packet2(ch->audio_stream, &p));
}

TEST_F(ChannelOnService, JoinedTickAgesKeptMediaAt2048Ms)
{
    prepare("1");
    with_channel([](rtc_channel_t *ch) {
        ASSERT_NE(nullptr, ch->audio_stream);
        // Frames queued 2048 ms and 2047 ms before the tick's time of 3000000.
        keep_audio_frame(ch, 1, 3000000 - 2048);
        keep_audio_frame(ch, 2, 3000000 - 2047);
        tick(ch, 3000000);  // not joined: no ageing
        EXPECT_EQ(2u, ch->audio_stream->audio_frames_q.count);
        channel_set_state(ch, cst_joined);
        // The watchdog is off, so the joined tick only ages media here.
        ch->drem_timeout_at = 0;
        // The frame at 2048 ms is dropped and the one at 2047 ms is kept, so a frame is dropped
        // once it is 2048 ms old.
        tick(ch, 3000000);
        EXPECT_EQ(1u, ch->audio_stream->audio_frames_q.count);
        EXPECT_EQ(nullptr, audio_stream_find_packet(ch->audio_stream, 1));
        EXPECT_NE(nullptr, audio_stream_find_packet(ch->audio_stream, 2));
    });
}

TEST(ChannelMix, JoiningRestartsTheMixClockFromNow)
{
    TestClock clock;
    // The test clock is fixed at 777000, the value expected below.
    clock.set(777000);
    FakeService svc;
    rtc_channel_t *ch = svc.channel();
    ch->enable_audio_mixer = true;
    channel_set_state(ch, cst_w_drem_login_res);
    ch->next_audio_mix_at = 0;  // as a rejoin leaves it
    // Joining sets the next mix time to the clock's current time.
    ASSERT_EQ(0, channel_switch_to_next_state(ch, cst_joined));
    EXPECT_EQ(777000u, ch->next_audio_mix_at);
}

}  // namespace

namespace {

// Log lines come from service threads, so the captured text is guarded by this mutex.
std::mutex g_log_mutex;
std::string g_log;

// Formats each line into 1024 bytes, cutting longer lines, and appends it; it returns vsnprintf's
// untruncated length.
int capture_log(const char *fmt, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log += line;
    return n;
}

// Packet encryption asked for by the join options.
class ChannelCrypto : public ChannelOnService {
   protected:
    // Replaces the base setup: a default handler, and the log sent to capture_log at warning
    // level; the log is cleared after init, so the tests see only later lines.
    void SetUp() override
    {
        service_test_fail_step(SERVICE_TEST_FAIL_NET_SUBSCRIBE);
        rtc_service_option_t opt{};
        opt.log_cfg.log_printf = capture_log;
        opt.log_cfg.log_level = RTC_LOG_WARNING;
        static const velmo_rtc_event_handler_t h{};
        ASSERT_EQ(0, velmo_rtc_init(kAppId, &h, &opt));
        ASSERT_EQ(0, velmo_rtc_create_connection(&conn_));
        std::lock_guard<std::mutex> lock(g_log_mutex);
        g_log.clear();
    }
    // Sets the mode and key text; the salt's first byte is set to 1 unless zero_salt. The timer is
    // quieted only when preparation succeeds.
    int prepare_with(crypto_mode_e mode, bool zero_salt)
    {
        rtc_channel_options_t o{};
        o.crypto_opt.enable = true;
        o.crypto_opt.mode = mode;
        strcpy(o.crypto_opt.key, "secret-master-key");
        if (!zero_salt) o.crypto_opt.salt[0] = 1;
        int r = 0;
        with_channel([&](rtc_channel_t *ch) {
            r = channel_join_prepare(ch, huro_strdup("c1"), huro_strdup("1"), nullptr, 0, &o);
            if (r == 0) quiet_timer(ch);
        });
        return r;
    }
    std::string log()
    {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        return g_log;
    }
};

TEST_F(ChannelCrypto, EncryptionThatCannotBeSetUpFailsTheJoin)
{
    // The salted GCM modes refuse an all-zero salt: the channel must not go on to send in clear.
    EXPECT_EQ(-1, prepare_with(AES_128_GCM2, true));
    // A failed preparation leaves INIT with no crypt object and no transport.
    with_channel([](rtc_channel_t *ch) {
        EXPECT_EQ(cst_init, ch->state);
        EXPECT_EQ(nullptr, ch->crypt_obj);
        EXPECT_EQ(nullptr, ch->trans);
    });
    // Unsalted GCM with a nonzero salt prepares and enables encryption.
    EXPECT_EQ(0, prepare_with(AES_128_GCM, false));
    with_channel([](rtc_channel_t *ch) {
        ASSERT_NE(nullptr, ch->crypt_obj);
        EXPECT_TRUE(ch->crypt_obj->m_enable);
    });
    EXPECT_EQ(std::string::npos, log().find("is ECB"));
}

TEST_F(ChannelCrypto, EcbModesWarnAtJoin)
{
    EXPECT_EQ(0, prepare_with(AES_128_ECB, false));
    // The warning may be written after the call returns, so the test polls for it.
    EXPECT_TRUE(eventually([this] { return log().find("is ECB") != std::string::npos; }));
    // The key text itself must never appear in the log.
    EXPECT_EQ(std::string::npos, log().find("secret-master-key"));
}

// Settings changed through the API while a channel is joined with configured encryption: the channel keeps
// the settings it joined with (its own copies; the replaced configuration record is freed), and what it
// encrypts opens with those settings and not with the new ones.
TEST_F(ChannelCrypto, NewEncryptionSettingsLeaveAJoinedChannelAsItJoined)
{
    ASSERT_EQ(0, velmo_rtc_set_params("{\"rtc.encryption\": {\"enable\": true, \"mode\": \"AES-128-GCM\", "
                                      "\"master_key\": \"joined-master-key\"}}"));
    with_channel([&](rtc_channel_t *ch) {
        // No join options are given, so the channel takes its encryption from the configuration
        // set just above.
        ASSERT_EQ(0, channel_join_prepare(ch, huro_strdup("c1"), huro_strdup("1"), nullptr, 0, nullptr));
        quiet_timer(ch);
    });
    // Replaces the settings while the channel is joined.
    ASSERT_EQ(0, velmo_rtc_set_params("{\"rtc.encryption\": {\"enable\": true, \"mode\": \"AES-256-GCM2\", "
                                      "\"master_key\": \"replacement-master-key\", \"salt\": \"abc\", "
                                      "\"salt_type\": \"MD5\"}}"));

    // Builds a separate crypt object from a mode and key, with the same app id and channel name as
    // the channel.
    const auto opener = [](const char *mode, const char *key) {
        crypt_obj_config_t c{};
        c.enable = 1;
        c.mode_e = crypto_mode_string_to_enum(mode);
        c.mode_s = mode;
        c.master_keys = key;
        c.app_id = kAppId;
        c.channel_name = "c1";
        return crypt_obj_create(&c);
    };
    const std::vector<uint8_t> plain = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    // Encrypts with the channel's object and decrypts with `with`; true only if both succeed and
    // the bytes match. The payload is freed either way.
    const auto seal_and_open = [&](rtc_channel_t *ch, rtc_crypt_obj_t *with) {
        rtc_packet_t pkt{};
        pkt.type = RTC_PACKET_TYPE_AUDIO;
        pkt.seq = 9;
        pkt.payload.values = huro_malloc(plain.size());
        memcpy(pkt.payload.values, plain.data(), plain.size());
        pkt.payload.count = pkt.payload.allocated = (uint16_t)plain.size();
        bool opened = false;
        if (crypt_obj_encrypt_pkt(ch->crypt_obj, &pkt) == 0 && crypt_obj_decrypt_pkt(with, &pkt) == 0) {
            const auto *p = static_cast<const uint8_t *>(pkt.payload.values);
            opened = std::vector<uint8_t>(p, p + pkt.payload.count) == plain;
        }
        huro_free(pkt.payload.values);
        return opened;
    };
    with_channel([&](rtc_channel_t *ch) {
        ASSERT_NE(nullptr, ch->crypt_mgr);
        ASSERT_NE(nullptr, ch->crypt_obj);
        EXPECT_STREQ("AES-128-GCM", ch->crypt_mgr->m_mode);
        EXPECT_STREQ("AES-128-GCM", ch->crypt_obj->m_mode_s);
        rtc_crypt_obj_t *joined = opener("AES-128-GCM", "joined-master-key");
        rtc_crypt_obj_t *replacement = opener("AES-256-GCM", "replacement-master-key");
        ASSERT_NE(nullptr, joined);
        ASSERT_NE(nullptr, replacement);
        EXPECT_TRUE(seal_and_open(ch, joined));
        // Another mode and another key: it must not open what the channel encrypted.
        EXPECT_FALSE(seal_and_open(ch, replacement));
        // The crypt object built again from the manager, as a rejoin does, still has the joined settings.
        ASSERT_EQ(0, crypt_obj_init(ch));
        EXPECT_STREQ("AES-128-GCM", ch->crypt_obj->m_mode_s);
        EXPECT_TRUE(seal_and_open(ch, joined));
        crypt_obj_destroy(joined);
        crypt_obj_destroy(replacement);
    });
}

}  // namespace

// Network events on a service that does not watch the network itself (its route subscription is made to
// fail), so the application's events drive the handlers; and the platform's events handed straight to
// rtc_service_handle_net_events. Channels are put into their join states by hand: no server answers here.
// test-labels: tsan
#include "rtc_network_event.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <stdarg.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "huro_mm.h"
#include "huro_time.h"
#include "kovra/kovra_server.h"
#include "netns.h"
#include "net_common.h"
#include "queue_helpers.h"
#include "rtc_ap.h"
#include "rtc_callback_queue.h"
#include "rtc_channel.h"
#include "rtc_service_timer.h"
#include "rtc_service_transport.h"
#include "zyn/zyn_manager.h"
#include "service_fixture.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using velmo_test::on_service;
using velmo_test::quiet_options;
using velmo_test::waitable;

std::mutex g_mu;
std::vector<std::string> g_resolved;

std::vector<std::string> take(std::vector<std::string> &v)
{
    std::lock_guard<std::mutex> lock(g_mu);
    return std::exchange(v, {});
}

int stub_resolve(const char *hostname, uint16_t, huro_sk_addrinfo_t *, size_t, huro_mpq_t, huro_mpq_func_argv_t,
                 uintptr_t, ...)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_resolved.push_back(hostname);
    return 0;
}

waitable<std::vector<connection_id_t>> g_reconnecting;
waitable<int> g_marker;  // the last marker code delivered through on_error

velmo_rtc_event_handler_t handlers()
{
    velmo_rtc_event_handler_t h{};
    h.on_reconnecting = [](connection_id_t conn) {
        g_reconnecting.update([&](std::vector<connection_id_t> &v) { v.push_back(conn); });
    };
    h.on_error = [](connection_id_t, int code, const char *) { g_marker.update([&](int &m) { m = code; }); };
    return h;
}

class ServiceNetEvents : public ::testing::Test {
   protected:
    void SetUp() override
    {
        service_timer_test_reset();
        netc_resolve_host_async = stub_resolve;
        service_test_fail_step(SERVICE_TEST_FAIL_NET_SUBSCRIBE);
        rtc_service_option_t opt = quiet_options();
        const velmo_rtc_event_handler_t h = handlers();
        ASSERT_EQ(0, velmo_rtc_init("app", &h, &opt));
        // Loopback addresses: a rejoining channel asks its access point for real.
        on_service([](rtc_service_t *s) {
            service_add_ap_server(s, "127.0.0.91", 8000, SERVER_TYPE_DEF_IP);
            velmo_test::give_address(service_add_ap_server(s, "ap.cfg.test", 8000, SERVER_TYPE_CFG_NAME), "127.0.0.94");
            service_add_ap_server(s, "ap.def.test", 8000, SERVER_TYPE_DEF_NAME);  // no address yet
        });
        for (auto &id : conn_) ASSERT_EQ(0, velmo_rtc_create_connection(&id));
        settle();
        take(g_resolved);
        g_reconnecting.update([](std::vector<connection_id_t> &v) { v.clear(); });
    }
    void TearDown() override
    {
        velmo_rtc_fini();
        service_test_fail_step(SERVICE_TEST_FAIL_NONE);
        netc_resolve_host_async = nullptr;
        service_timer_test_reset();
    }
    // Waits until every work item queued so far has run.
    static void settle()
    {
        on_service([](rtc_service_t *) {});
    }
    void set_state(int i, cst_t state)
    {
        on_service([&](rtc_service_t *s) { service_find_channel_by_conn_id(s, conn_[i])->state = state; });
    }
    cst_t state(int i)
    {
        cst_t st = cst_init;
        on_service([&](rtc_service_t *s) { st = service_find_channel_by_conn_id(s, conn_[i])->state; });
        return st;
    }
    std::vector<connection_id_t> reconnecting_after_settling()
    {
        // The callback queue is FIFO: once a marker queued now arrives, every earlier callback has.
        static int n = 0;
        const int code = 900000 + ++n;
        on_service([&](rtc_service_t *s) { service_on_error(s, nullptr, code, "marker"); });
        EXPECT_TRUE(g_marker.wait_for([&](const int &m) { return m == code; }, 5s));
        return g_reconnecting.get();
    }
    // A rejoin makes the channel's transports; these channels were never prepared, so none had any.
    bool rejoined(int i)
    {
        bool made = false;
        on_service([&](rtc_service_t *s) { made = service_find_channel_by_conn_id(s, conn_[i])->trans != nullptr; });
        return made;
    }
    // Drops the service transports, so that a handler that makes them again shows (the report address-server
    // one needs a report unit, not built yet).
    static void drop_service_transports()
    {
        on_service([](rtc_service_t *s) { __service_destroy_sockets(s); });
    }
    // Marks the report units' state that an up or a change resets: a running failover clock, a report
    // server and an old report-edge resolution.
    static void mark_report_state()
    {
        on_service([](rtc_service_t *s) {
            s->kovra.last_response_ts = 777;
            s->rtc_kovra_lbs->edge_resolve_ts = 1;
            huro_sk_addr_t a{};
            huro_ip_sk_addr_from_string(&a, "127.0.0.95", 8000);
            service_add_kovra_server_ip_unique(s, &a, huro_sk_addr_len(&a), SERVER_TYPE_QUON);
        });
    }
    // {failover clock stopped, report edges resolved again, report servers emptied}.
    static std::vector<bool> report_state_reset()
    {
        std::vector<bool> v;
        on_service([&](rtc_service_t *s) {
            v = {s->kovra.last_response_ts == 0, s->rtc_kovra_lbs->edge_resolve_ts > 1,
                 s->kovra_servers.count == 0 && s->used_kovra == nullptr};
        });
        return v;
    }
    static bool service_transports_made()
    {
        bool made = false;
        on_service([&](rtc_service_t *s) { made = s->ap_common_trans != nullptr && s->kovra_trans != nullptr; });
        return made;
    }
    connection_id_t conn_[3] = {};
};

TEST_F(ServiceNetEvents, DownGivesOneReconnectingPerJoinedConnectionAndASecondDownIsIgnored)
{
    set_state(0, cst_joined);
    set_state(2, cst_joined);
    ASSERT_EQ(0, velmo_rtc_notify_network_event(NETWORK_EVENT_DOWN));
    ASSERT_EQ(0, velmo_rtc_notify_network_event(NETWORK_EVENT_DOWN));
    EXPECT_TRUE(g_reconnecting.wait_for([](const auto &v) { return v.size() >= 2; }, 5s));
    std::vector<connection_id_t> got = reconnecting_after_settling();
    std::sort(got.begin(), got.end());
    EXPECT_EQ((std::vector<connection_id_t>{conn_[0], conn_[2]}), got);
    EXPECT_EQ(cst_call, state(0));
    EXPECT_EQ(cst_init, state(1)) << "a channel that was not joined keeps its state";
    EXPECT_EQ(cst_call, state(2));
    on_service([](rtc_service_t *s) {
        EXPECT_FALSE(s->net_available);
        EXPECT_FALSE(huro_def_rt_valid(&s->def_rt));
        EXPECT_GE(huro_tick_now(), s->last_netdown_ts);
    });
    EXPECT_TRUE(take(g_resolved).empty()) << "nothing is resolved while down";
}

TEST_F(ServiceNetEvents, UpRecreatesTransportsResolvesAndRejoinsEveryChannelNotInInit)
{
    set_state(0, cst_joined);
    set_state(1, cst_call);
    ASSERT_EQ(0, velmo_rtc_notify_network_event(NETWORK_EVENT_DOWN));
    on_service([](rtc_service_t *s) { s->resolve_dns_interval = 512000; });
    drop_service_transports();
    mark_report_state();
    ASSERT_EQ(0, velmo_rtc_notify_network_event(NETWORK_EVENT_UP));
    settle();
    // The failover clock stops and the report edges resolve again; the report servers stay.
    EXPECT_EQ((std::vector<bool>{true, true, false}), report_state_reset());
    EXPECT_TRUE(service_transports_made());
    EXPECT_TRUE(rejoined(0));
    EXPECT_TRUE(rejoined(1));
    EXPECT_FALSE(rejoined(2));
    // Only name kinds without addresses.
    EXPECT_EQ((std::vector<std::string>{"ap.def.test"}), take(g_resolved));
    on_service([&](rtc_service_t *s) {
        EXPECT_TRUE(s->net_available);
        EXPECT_EQ(2000u, s->resolve_dns_interval);
        EXPECT_EQ(cst_init, service_find_channel_by_conn_id(s, conn_[2])->state) << "an INIT channel is left alone";
    });
    // A second UP changes nothing.
    ASSERT_EQ(0, velmo_rtc_notify_network_event(NETWORK_EVENT_UP));
    settle();
    EXPECT_TRUE(take(g_resolved).empty());
}

TEST_F(ServiceNetEvents, ChangeResolvesEveryNameAgainAndKeepsTheBackOff)
{
    set_state(1, cst_joined);
    on_service([](rtc_service_t *s) { s->resolve_dns_interval = 64000; });
    drop_service_transports();
    mark_report_state();
    ASSERT_EQ(0, velmo_rtc_notify_network_event(NETWORK_EVENT_CHANGE));
    settle();
    // The report servers are emptied and the report edges resolved again; the failover clock runs on.
    EXPECT_EQ((std::vector<bool>{false, true, true}), report_state_reset());
    EXPECT_TRUE(service_transports_made());
    EXPECT_TRUE(rejoined(1));
    EXPECT_FALSE(rejoined(0));
    // Name kinds forget what they had and resolve again; the address kind is left alone.
    EXPECT_EQ((std::vector<std::string>{"ap.cfg.test", "ap.def.test"}), take(g_resolved));
    on_service([](rtc_service_t *s) {
        EXPECT_EQ(64000u, s->resolve_dns_interval);
        EXPECT_EQ(0u, service_find_ap_by_name(s, "ap.cfg.test")->addrs_count);
        EXPECT_EQ(1u, service_find_ap_by_name(s, "127.0.0.91")->addrs_count);
    });
    EXPECT_TRUE(g_reconnecting.wait_for([](const auto &v) { return !v.empty(); }, 5s));
    EXPECT_EQ(std::vector<connection_id_t>{conn_[1]}, reconnecting_after_settling()) << "the joined one rejoins";
}

// The messaging manager stops on DOWN (it stays down: the network is gone) and starts again on UP; CHANGE does
// both.
TEST_F(ServiceNetEvents, MessagingManagerStopsOnDownAndStartsOnUp)
{
    static const velmo_zyn_handler_t kHandler{};
    on_service([](rtc_service_t *s) {
        const zyn_manager_config_t cfg{s, &kHandler, "me", nullptr};
        ASSERT_EQ(0, zyn_manager_init(&cfg));
        zyn_manager_set_enabled(s->zyn_manager_handle, true);
    });
    auto state = [] {
        int st = -1;
        on_service([&](rtc_service_t *s) { st = zyn_manager_test_state(s->zyn_manager_handle); });
        return st;
    };
    ASSERT_EQ(0, velmo_rtc_notify_network_event(NETWORK_EVENT_DOWN));
    settle();
    EXPECT_EQ(4, state()) << "EXIT, its timer cancelled";
    ASSERT_EQ(0, velmo_rtc_notify_network_event(NETWORK_EVENT_UP));
    settle();
    EXPECT_EQ(1, state()) << "START";
    ASSERT_EQ(0, velmo_rtc_notify_network_event(NETWORK_EVENT_CHANGE));
    settle();
    EXPECT_EQ(1, state()) << "stopped and started again";
    on_service([](rtc_service_t *s) { zyn_manager_fini(s->zyn_manager_handle); });
}

TEST_F(ServiceNetEvents, InvalidEventTypeIsRefused)
{
    EXPECT_EQ(-33, velmo_rtc_notify_network_event((network_event_type_e)3));
    EXPECT_EQ(-33, velmo_rtc_notify_network_event((network_event_type_e)-1));
    settle();
}

// ---- The platform's events ----

huro_def_rt_t route(int if_index, const char *gw)
{
    huro_def_rt_t rt;
    huro_init_def_rt(&rt);
    rt.IPv4.netif.if_index = if_index;
    rt.IPv4.gw.in.sin_family = AF_INET;
    inet_pton(AF_INET, gw, &rt.IPv4.gw.in.sin_addr);
    return rt;
}

TEST_F(ServiceNetEvents, PlatformRouteChangeTakesTheNewRoutesAndResetsTheBackOff)
{
    const huro_def_rt_t old_rt = route(2, "192.0.2.254");
    const huro_def_rt_t new_rt = route(3, "198.51.100.254");
    for (huro_net_ev_t ev : {HURO_NET_EV_NET_UP_CHANGED, HURO_NET_EV_NET_SWITCH}) {
        drop_service_transports();
        mark_report_state();
        on_service([&](rtc_service_t *s) {
            s->resolve_dns_interval = 64000;
            rtc_service_handle_net_events(ev, s, &old_rt, &new_rt);
            EXPECT_EQ(2000u, s->resolve_dns_interval);
            EXPECT_EQ(3, s->def_rt.IPv4.netif.if_index);
            EXPECT_TRUE(huro_same_rt(&new_rt.IPv4, &s->def_rt.IPv4));
        });
        EXPECT_EQ((std::vector<bool>{false, true, true}), report_state_reset());
        EXPECT_TRUE(service_transports_made());
    }
}

TEST_F(ServiceNetEvents, PlatformUpTakesTheFirstRoutesAndDownInvalidatesThem)
{
    const huro_def_rt_t up_rt = route(4, "203.0.113.1");
    drop_service_transports();
    mark_report_state();
    on_service([&](rtc_service_t *s) {
        rtc_service_handle_net_events(HURO_NET_EV_NET_DOWN, s, nullptr, nullptr);
        EXPECT_FALSE(huro_def_rt_valid(&s->def_rt));
        EXPECT_TRUE(s->net_available) << "only the application's events move the application's view";
        rtc_service_handle_net_events(HURO_NET_EV_NET_UP, s, &up_rt, nullptr);
        EXPECT_EQ(4, s->def_rt.IPv4.netif.if_index);
    });
    EXPECT_EQ((std::vector<bool>{true, true, false}), report_state_reset());
    EXPECT_TRUE(service_transports_made());
}

TEST_F(ServiceNetEvents, UnknownPlatformEventChangesNothing)
{
    on_service([](rtc_service_t *s) {
        const huro_def_rt_t before = s->def_rt;
        s->resolve_dns_interval = 8000;
        rtc_service_handle_net_events((huro_net_ev_t)9, s, nullptr, nullptr);
        EXPECT_EQ(8000u, s->resolve_dns_interval);
        EXPECT_EQ(0, memcmp(&before, &s->def_rt, sizeof before));
    });
}

// ---- Log lines ----

std::mutex g_log_mu;
std::string g_log;

int capture_log(const char *fmt, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(g_log_mu);
    g_log += line;
    return 0;
}

// Route texts carry gateway addresses: they reach the log masked like every other address.
TEST(ServiceNetEventsLog, RouteChangeLinesMaskTheGateways)
{
    rtc_service_option_t opt{};
    opt.log_cfg.log_level = RTC_LOG_INFO;
    opt.log_cfg.log_printf = capture_log;
    service_test_fail_step(SERVICE_TEST_FAIL_NET_SUBSCRIBE);
    const velmo_rtc_event_handler_t h{};
    ASSERT_EQ(0, velmo_rtc_init("app", &h, &opt));
    const huro_def_rt_t old_rt = route(2, "192.0.2.254");
    const huro_def_rt_t new_rt = route(3, "198.51.100.254");
    on_service([&](rtc_service_t *s) {
        rtc_service_handle_net_events(HURO_NET_EV_NET_UP_CHANGED, s, &old_rt, &new_rt);
        rtc_service_handle_net_events(HURO_NET_EV_NET_DOWN, s, nullptr, nullptr);
    });
    velmo_rtc_fini();
    service_test_fail_step(SERVICE_TEST_FAIL_NONE);
    std::lock_guard<std::mutex> lock(g_log_mu);
    EXPECT_NE(std::string::npos, g_log.find("KernelNetUpChanged {IPv4: [(2,")) << g_log;
    EXPECT_NE(std::string::npos, g_log.find("->192.***.254]} => {IPv4: [(3,")) << g_log;
    EXPECT_NE(std::string::npos, g_log.find("NetworkDown [current IPv4: [(3,")) << g_log;
    EXPECT_EQ(std::string::npos, g_log.find("192.0.2.254")) << g_log;
    EXPECT_EQ(std::string::npos, g_log.find("198.51.100.254")) << g_log;
}

// ---- The platform's route monitor, in a network namespace of the test's own ----

// The service watches the routes itself: deleting the default route takes the network down (a joined
// connection reconnects), adding it again brings it up (every connection not in INIT rejoins).
TEST(ServiceNetEventsMonitored, DefaultRouteGoingAndComingBackReconnectsAndRejoins)
{
    VELMO_NETNS_TEST({{"ip route add default dev lo"}, {}});
    service_timer_test_reset();
    rtc_service_option_t opt = quiet_options();
    const velmo_rtc_event_handler_t h = handlers();
    g_reconnecting.update([](std::vector<connection_id_t> &v) { v.clear(); });
    ASSERT_EQ(0, velmo_rtc_init("app", &h, &opt));
    bool monitored = false;
    ASSERT_EQ(0, on_service([&](rtc_service_t *s) { monitored = s->net_monitored; }));
    ASSERT_TRUE(monitored);
    connection_id_t conn = 0;
    ASSERT_EQ(0, velmo_rtc_create_connection(&conn));
    on_service([&](rtc_service_t *s) { service_find_channel_by_conn_id(s, conn)->state = cst_joined; });

    ASSERT_TRUE(velmo_test::shell("ip route del default"));
    ASSERT_TRUE(g_reconnecting.wait_for([](const auto &v) { return !v.empty(); }, 10s));
    EXPECT_EQ(std::vector<connection_id_t>{conn}, g_reconnecting.get());
    on_service([&](rtc_service_t *s) {
        EXPECT_FALSE(service_is_network_available());
        EXPECT_FALSE(huro_def_rt_valid(&s->def_rt));
        EXPECT_EQ(cst_call, service_find_channel_by_conn_id(s, conn)->state);
    });

    on_service([&](rtc_service_t *s) { EXPECT_EQ(nullptr, service_find_channel_by_conn_id(s, conn)->trans); });
    ASSERT_TRUE(velmo_test::shell("ip route add default dev lo"));
    // The rejoin makes the channel's transports (it had none: it was never prepared).
    EXPECT_TRUE(velmo_test::eventually(
        [&] {
            bool made = false;
            on_service([&](rtc_service_t *s) { made = service_find_channel_by_conn_id(s, conn)->trans != nullptr; });
            return made;
        },
        10s));
    on_service([&](rtc_service_t *s) {
        EXPECT_TRUE(service_is_network_available());
        EXPECT_TRUE(huro_def_rt_valid(&s->def_rt));
        EXPECT_EQ(2000u, s->resolve_dns_interval);
    });
    velmo_rtc_fini();
}

}  // namespace

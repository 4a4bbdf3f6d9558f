// The service timer on the test clock: when an outage forgets server addresses (once per outage and list,
// never those of address kinds), the resolution back-off, which names an up tick resolves, the report steps
// it drives (up ticks only), and the order of the channels that wait to join. The ticks are run by hand on the service
// thread; the service's own 500 ms timer finds an empty on_timer entry.
// test-labels: tsan
#include "rtc_service_timer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "huro_mm.h"
#include "huro_mpq_timer.h"
#include "huro_time.h"
#include "kovra/kovra_server.h"
#include "net_common.h"
#include "rtc_ap.h"
#include "rtc_channel.h"
#include "rtc_network_event.h"
#include "rtc_service_transport.h"
#include "service_fixture.h"

namespace {

using velmo_test::on_service;
using velmo_test::quiet_options;

const velmo_rtc_event_handler_t kNoCallbacks{};

std::atomic<uint64_t> g_now_ms{1000000};
uint64_t test_tick_ns()
{
    return g_now_ms.load() * 1000000ull;
}

std::mutex g_mu;
std::vector<std::string> g_resolved;  // names handed to the resolver

int stub_resolve(const char *hostname, uint16_t, huro_sk_addrinfo_t *, size_t, huro_mpq_t, huro_mpq_func_argv_t f,
                 uintptr_t, ...)
{
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_resolved.push_back(hostname);
    }
    // Never answered: the reply owns nothing yet, as the resolver copies the name only when it queues.
    (void)f;
    return 0;
}

template <typename T>
std::vector<T> take(std::vector<T> &v)
{
    std::lock_guard<std::mutex> lock(g_mu);
    return std::exchange(v, {});
}

class ServiceTimer : public ::testing::Test {
   protected:
    void SetUp() override
    {
        service_timer_test_reset();
        netc_resolve_host_async = stub_resolve;
        huro_time_set_test_tick(test_tick_ns);
        service_test_fail_step(SERVICE_TEST_FAIL_NET_SUBSCRIBE);
        rtc_service_option_t opt = quiet_options();
        ASSERT_EQ(0, velmo_rtc_init("app", &kNoCallbacks, &opt));
        // The tests tick by hand: the service's own timer would add ticks of its own.
        on_service([](rtc_service_t *s) {
            huro_mpq_kill_timer(s->timer);
            s->timer = HURO_HANDLE_NONE;
        });
        // Two of each origin; the list keeps them ordered by origin, configured ones first. Loopback
        // addresses: a channel the timer joins asks its access point for real.
        on_service([&](rtc_service_t *s) {
            service_add_ap_server(s, "127.0.0.91", 8000, SERVER_TYPE_DEF_IP);
            service_add_ap_server(s, "127.0.0.92", 8000, SERVER_TYPE_CFG_IP);
            velmo_test::give_address(service_add_ap_server(s, "ap.def.test", 8000, SERVER_TYPE_DEF_NAME), "127.0.0.93");
            velmo_test::give_address(service_add_ap_server(s, "ap.cfg.test", 8000, SERVER_TYPE_CFG_NAME), "127.0.0.94");
        });
        take(g_resolved);
    }
    void TearDown() override
    {
        velmo_rtc_fini();
        huro_time_set_test_tick(nullptr);
        service_test_fail_step(SERVICE_TEST_FAIL_NONE);
        netc_resolve_host_async = nullptr;
        service_timer_test_reset();
    }

    // One tick at the test clock's time.
    static void tick()
    {
        on_service([](rtc_service_t *s) { service_timer_step(s); });
    }
    static void at(uint64_t ms) { g_now_ms = ms; }
    // The application says the network went down (or came up) now.
    static void network(bool up)
    {
        on_service([up](rtc_service_t *s) {
            s->net_available = up;
            if (up) {
                const huro_def_rt_t rt = s->def_rt;
                __service_handle_net_up(s, &rt);
            } else {
                __service_handle_net_down(s);
            }
        });
    }
    // addrs_count of every access point, by name.
    static std::vector<std::pair<std::string, size_t>> addresses()
    {
        std::vector<std::pair<std::string, size_t>> out;
        on_service([&](rtc_service_t *s) {
            struct list_head *pos;
            list_for_each(pos, &s->ap_servers.head)
            {
                auto *ap = list_entry(pos, ap_server, node);
                out.emplace_back(ap->name, ap->addrs_count);
            }
        });
        return out;
    }
    // The report steps' marks, cleared: the report pass's due time, the address-request client's request
    // time and the report-edge resolution's start (an old one, so that the next up tick resolves again).
    static void clear_report_marks()
    {
        on_service([](rtc_service_t *s) {
            s->kovra.next_resend_should_at = 0;
            s->rtc_kovra_lbs->join_sent_ts = 0;
            s->rtc_kovra_lbs->edge_resolve_ts = 1;
        });
    }
    // The same marks as a tick left them.
    static std::vector<uint64_t> report_marks()
    {
        std::vector<uint64_t> v;
        on_service([&](rtc_service_t *s) {
            v = {s->kovra.next_resend_should_at, s->rtc_kovra_lbs->join_sent_ts, s->rtc_kovra_lbs->edge_resolve_ts};
        });
        return v;
    }
    // The report servers, as "type address".
    static std::vector<std::string> report_servers()
    {
        std::vector<std::string> out;
        on_service([&](rtc_service_t *s) {
            struct list_head *pos;
            list_for_each(pos, &s->kovra_servers.head)
            {
                const auto *k = list_entry(pos, kovra_server, node);
                char ip[INET_ADDRSTRLEN] = "";
                inet_ntop(AF_INET, &k->addr.in.sin_addr, ip, sizeof ip);
                out.push_back(std::to_string((int)k->type) + " " + ip);
            }
        });
        return out;
    }
    static size_t interval()
    {
        size_t v = 0;
        on_service([&](rtc_service_t *s) { v = s->resolve_dns_interval; });
        return v;
    }
};

using addr_counts = std::vector<std::pair<std::string, size_t>>;

TEST_F(ServiceTimer, OutageForgetsNameAddressesOnceAfter30Seconds)
{
    const addr_counts all = {{"ap.cfg.test", 1}, {"127.0.0.92", 1}, {"ap.def.test", 1}, {"127.0.0.91", 1}};
    const addr_counts names_reset = {{"ap.cfg.test", 0}, {"127.0.0.92", 1}, {"ap.def.test", 0}, {"127.0.0.91", 1}};
    ASSERT_EQ(all, addresses());
    // Report servers of each learned source and of an address kind.
    on_service([](rtc_service_t *s) {
        for (auto [ip, type] : {std::pair{"127.0.0.95", SERVER_TYPE_QUON}, std::pair{"127.0.0.96", SERVER_TYPE_DEF_NAME},
                                std::pair{"127.0.0.97", SERVER_TYPE_DEF_IP}}) {
            huro_sk_addr_t a{};
            huro_ip_sk_addr_from_string(&a, ip, 8000);
            service_add_kovra_server_ip_unique(s, &a, huro_sk_addr_len(&a), type);
        }
    });
    const std::vector<std::string> all_report_servers = {"2 127.0.0.95", "1 127.0.0.96", "0 127.0.0.97"};
    ASSERT_EQ(all_report_servers, report_servers());

    const uint64_t down = 2000000;
    at(down);
    network(false);
    at(down + 29500);
    tick();
    EXPECT_EQ(all, addresses()) << "29.5 s into the outage";
    EXPECT_EQ(all_report_servers, report_servers()) << "29.5 s into the outage";

    at(down + 30000);
    tick();
    EXPECT_EQ(names_reset, addresses()) << "the first tick at 30 s";
    EXPECT_EQ((std::vector<std::string>{"0 127.0.0.97"}), report_servers()) << "only the address kind stays";
    on_service([](rtc_service_t *s) {
        EXPECT_EQ(0u, s->rtc_kovra_lbs->kovra_cnt_from_quon);
        EXPECT_EQ(0u, s->rtc_kovra_lbs->kovra_cnt_from_dns);
    });

    // Addresses found again later in the same outage stay: each list is reset once per outage.
    on_service(
        [](rtc_service_t *s) { velmo_test::give_address(service_find_ap_by_name(s, "ap.def.test"), "127.0.0.93"); });
    at(down + 45000);
    tick();
    EXPECT_EQ(1u, addresses()[2].second);
    EXPECT_TRUE(take(g_resolved).empty()) << "nothing is resolved while down";

    // A new outage resets again, 30 s after its own start.
    network(true);
    on_service([](rtc_service_t *s) {
        velmo_test::give_address(service_find_ap_by_name(s, "ap.cfg.test"), "127.0.0.94");
        velmo_test::give_address(service_find_ap_by_name(s, "ap.def.test"), "127.0.0.93");
    });
    const uint64_t down2 = down + 60000;
    at(down2);
    network(false);
    at(down2 + 29999);
    tick();
    EXPECT_EQ(all, addresses());
    at(down2 + 30400);
    tick();
    EXPECT_EQ(names_reset, addresses());
}

TEST_F(ServiceTimer, ResolveIntervalDoublesWhileDownUpTo4096Seconds)
{
    EXPECT_EQ(2000u, interval());
    network(false);
    std::vector<size_t> seen;
    for (int i = 0; i < 12; ++i) {
        at(g_now_ms + 500);
        tick();
        seen.push_back(interval());
    }
    EXPECT_EQ((std::vector<size_t>{4000, 8000, 16000, 32000, 64000, 128000, 256000, 512000, 1024000, 2048000, 4096000,
                                   4096000}),
              seen);
    network(true);
    EXPECT_EQ(2000u, interval()) << "the network coming up starts the back-off again";
    at(g_now_ms + 500);
    tick();
    EXPECT_EQ(2000u, interval()) << "an up tick leaves it";
}

TEST_F(ServiceTimer, UpTickResolvesNamesWithoutAddressesOnceTheirBackOffPassed)
{
    on_service([](rtc_service_t *s) {
        struct list_head *pos;
        list_for_each(pos, &s->ap_servers.head)
        {
            auto *ap = list_entry(pos, ap_server, node);
            ap->addrs_count = 0;  // every entry, the address kinds too
            ap->last_resolve_ts = g_now_ms;
        }
    });
    clear_report_marks();
    at(g_now_ms + 1999);
    tick();
    EXPECT_TRUE(take(g_resolved).empty()) << "resolved 1999 ms ago";
    // The report steps ran: the next pass is due in 5 s, a request was tried, the report edges resolved.
    const uint64_t now = g_now_ms;
    EXPECT_EQ((std::vector<uint64_t>{now + 5000, now, now}), report_marks());
    at(g_now_ms + 1);
    tick();
    // Address kinds are never resolved by the timer.
    EXPECT_EQ((std::vector<std::string>{"ap.cfg.test", "ap.def.test"}), take(g_resolved));
    at(g_now_ms + 500);
    tick();
    EXPECT_TRUE(take(g_resolved).empty()) << "the resolution just started stamps the entry";
}

std::vector<connection_id_t> pending_order()
{
    std::vector<connection_id_t> order;
    on_service([&](rtc_service_t *s) {
        struct list_head *pos;
        list_for_each(pos, &s->channels_need_to_join.head)
            order.push_back(list_entry(pos, rtc_channel_t, node2)->conn_id);
        EXPECT_EQ(order.size(), s->channels_need_to_join.count);
    });
    return order;
}

TEST_F(ServiceTimer, WaitingChannelsThatCannotJoinKeepTheirOrder)
{
    std::vector<connection_id_t> ids(4);
    for (auto &id : ids) ASSERT_EQ(0, velmo_rtc_create_connection(&id));
    // With string uids a channel without a uid cannot join: only ids[0] can.
    on_service([&](rtc_service_t *s) {
        s->use_string_uid = true;
        for (connection_id_t id : {ids[2], ids[0], ids[3], ids[1]}) {
            rtc_channel_t *ch = service_find_channel_by_conn_id(s, id);
            ch->state = cst_call;
            if (id == ids[0]) ch->uid = 5;
            service_add_pending_channel(ch);
        }
    });
    at(g_now_ms + 500);
    tick();
    // The joinable one took its join step: it asks the access point now.
    on_service([&](rtc_service_t *s) {
        const rtc_channel_t *ch = service_find_channel_by_conn_id(s, ids[0]);
        EXPECT_EQ(cst_w_zelk_ccga_res, ch->state);
        EXPECT_NE(nullptr, ch->zelk_client);
    });
    EXPECT_EQ((std::vector<connection_id_t>{ids[2], ids[3], ids[1]}), pending_order());
    tick();
    EXPECT_EQ((std::vector<connection_id_t>{ids[2], ids[3], ids[1]}), pending_order());
}

TEST_F(ServiceTimer, DownTicksRunNoReportStepAndCreateNoTransport)
{
    const auto drop_transports = [] { on_service([](rtc_service_t *s) { __service_destroy_sockets(s); }); };
    network(false);
    drop_transports();
    clear_report_marks();
    at(g_now_ms + 500);
    tick();
    EXPECT_EQ((std::vector<uint64_t>{0, 0, 1}), report_marks()) << "no report step ran";
    on_service([](rtc_service_t *s) { EXPECT_EQ(nullptr, s->ap_common_trans); });
    network(true);
    drop_transports();
    at(g_now_ms + 500);
    tick();
    on_service([](rtc_service_t *s) {
        EXPECT_NE(nullptr, s->ap_common_trans);
        EXPECT_NE(nullptr, s->kovra_trans);
    });
}

}  // namespace

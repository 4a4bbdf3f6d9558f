// The access-point list: insertion by origin, building from the configuration and the built-in lists,
// rotation over addresses, late name resolutions, and the messaging-address answer.
// test-labels: tsan
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ap_service_fixture.h"
#include "hex_fixture.h"
#include "huro_mm.h"
#include "kovra/kovra_server.h"
#include "quon/ap_prot.h"
#include "rtc_channel.h"
#include "rtc_channel_join.h"
#include "transport/rtc_transport.h"
#include "zelk_client.h"
#include "rtc_server_list.h"
#include "rtc_service_cfg.h"
#include "rtc_service_transport.h"
#include "zelk_client.h"
#include "zyn/zyn_manager.h"

namespace {

using namespace ap_test;
using entries = std::vector<std::pair<std::string, int>>;  // name, type in list order

entries _list(rtc_service_t *s)
{
    entries out;
    struct list_head *pos;
    list_for_each(pos, &s->ap_servers.head)
    {
        const ap_server *ap = list_entry(pos, ap_server, node);
        out.emplace_back(ap->name, (int)ap->type);
    }
    return out;
}

// The used access point and address as "name/index", "none" without one.
std::string _used(rtc_service_t *s)
{
    const huro_sk_addr_t *a = service_get_cur_ap_addr(s);
    if (a == nullptr) return "none";
    return std::string(s->used_ap->name) + "/" + std::to_string(s->used_ap_addr_index);
}

std::string _next(rtc_service_t *s)
{
    service_try_next_ap(s);
    return _used(s);
}

// The resolver's reply for `name` with the given loopback addresses, as the platform queues it.
void _resolved(const char *name, std::vector<std::pair<const char *, uint16_t>> addrs)
{
    auto *results = static_cast<huro_sk_addrinfo_t *>(huro_calloc(AP_RESOLVE_MAX_ADDRS, sizeof(huro_sk_addrinfo_t)));
    for (size_t i = 0; i < addrs.size(); ++i) {
        huro_ip_sk_addr_from_string(&results[i].sk_addr, addrs[i].first, addrs[i].second);
        results[i].sk_af = results[i].sk_addr.sa.sa_family;
        results[i].sk_addr_len = huro_sk_addr_len(&results[i].sk_addr);
    }
    uintptr_t argv[] = {(uintptr_t)huro_strdup(name), addrs.size(), (uintptr_t)results};
    __resolve_ap_async_callback(nullptr, nullptr, 3, argv);
}

class Ap : public ::testing::Test {
   protected:
    void SetUp() override { env.start(); }
    void TearDown() override { env.stop(); }
    service_env env;
};

TEST_F(Ap, EntriesAreOrderedByOriginAndRepeatsOrBadTypesRefused)
{
    env.run([](rtc_service_t *s) {
        EXPECT_NE(service_add_ap_server(s, "A", 8000, SERVER_TYPE_DEF_NAME), nullptr);
        EXPECT_NE(service_add_ap_server(s, "B", 8004, SERVER_TYPE_CFG_IP), nullptr);
        EXPECT_NE(service_add_ap_server(s, "C", 8000, SERVER_TYPE_DEF_NAME), nullptr);
        EXPECT_EQ(_list(s), (entries{{"B", 3}, {"A", 1}, {"C", 1}}));
        EXPECT_EQ(service_add_ap_server(s, "A", 8000, SERVER_TYPE_DEF_NAME), nullptr);
        EXPECT_NE(service_add_ap_server(s, "A", 8004, SERVER_TYPE_CFG_NAME), nullptr);
        EXPECT_EQ(service_add_ap_server(s, "D", 8000, SERVER_TYPE_QUON), nullptr);
        EXPECT_EQ(_list(s), (entries{{"A", 4}, {"B", 3}, {"A", 1}, {"C", 1}}));
        EXPECT_EQ(s->ap_servers.count, 4u);
        // A literal address needs no resolution; a name is resolved at once.
        EXPECT_EQ(service_find_ap_by_name(s, "B")->addrs_count, 0u);  // "B" is no literal
        const ap_server *ip = service_add_ap_server(s, "127.0.0.9", 8004, SERVER_TYPE_CFG_IP);
        ASSERT_NE(ip, nullptr);
        ASSERT_EQ(ip->addrs_count, 1u);
        EXPECT_EQ(addr_text(&ip->addrs[0].sk_addr), "127.0.0.9:8004");
        EXPECT_EQ(ip->addrs[0].sk_type, 2);
        EXPECT_EQ(ip->addrs[0].sk_prot, 17);
    });
    EXPECT_TRUE(env.log_has("Repeat ap server: A"));
    EXPECT_TRUE(env.log_has("Invalid ap type: 2"));
    const auto calls = recorded();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "resolve A:8000"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "resolve A:8004"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "resolve C:8000"), 1);
}

struct build_case {
    const char *what;
    bool local_set;
    local_proxy_mode_e mode;
    bool domain_limit;
    entries want;
};

TEST_F(Ap, ListFromConfigurationAndBuiltInLists)
{
    // Built-in: two normal IPs and one normal name for CN.
    predef_one_typed_all_area_ips_t ips[ApIpType_kSize]{};
    predef_one_typed_all_area_domains_t domains[ApDomainType_kSize]{};
    ips[0].areas_ips[0] = {AREA_CODE_CN, 2, {"127.0.1.1", "127.0.1.2"}};
    domains[0].areas_domains[0] = {AREA_CODE_CN, 1, {"cn-ap.example"}};
    predefine_ip_list_test_set_tables(ips, domains);

    const build_case cases[] = {
        {"built-in only", false, ConnectivityFirst, false,
         {{"cn-ap.example", 1}, {"127.0.1.1", 0}, {"127.0.1.2", 0}}},
        {"configured first", true, ConnectivityFirst, false,
         {{"localhost", 4}, {"127.0.0.5", 3}, {"cn-ap.example", 1}, {"127.0.1.1", 0}, {"127.0.1.2", 0}}},
        {"local only", true, LocalOnly, false, {{"localhost", 4}, {"127.0.0.5", 3}}},
        {"domain limit", true, ConnectivityFirst, true, {{"localhost", 4}, {"cn-ap.example", 1}}},
        {"domain limit, local only", true, LocalOnly, true, {{"localhost", 4}}},
        {"domain limit, built-in only", false, ConnectivityFirst, true, {{"cn-ap.example", 1}}},
    };
    for (const auto &c : cases) {
        env.run([&](rtc_service_t *s) {
            local_ap_config_t local{};
            char ip[] = "127.0.0.5";
            char name[] = "localhost";
            local.is_set = c.local_set;
            local.port = LOCAL_AP_PORT;
            local.mode = c.mode;
            if (c.local_set) {
                local.ip_list[0] = ip;
                local.ip_list_size = 1;
                local.domain_list[0] = name;
                local.domain_list_size = 1;
            }
            service_cfg_set_local_ap(&local);
            s->domain_limit = c.domain_limit;
            predefine_ip_list_destroy(s->predef_ips);
            s->predef_ips = predefine_ip_list_create(AREA_CODE_CN, c.domain_limit);
            __cleanup_ap_servers(s);
            service_add_static_ap_servers(s);
            EXPECT_EQ(_list(s), c.want) << c.what;
            struct list_head *pos;
            list_for_each(pos, &s->ap_servers.head)
            {
                const ap_server *ap = list_entry(pos, ap_server, node);
                EXPECT_EQ(ap->port, ap->type >= SERVER_TYPE_CFG_IP ? LOCAL_AP_PORT : AP_DEFAULT_PORT) << c.what;
            }
            s->domain_limit = false;
            __cleanup_ap_servers(s);
        });
    }
    predefine_ip_list_test_set_tables(nullptr, nullptr);
    EXPECT_TRUE(env.log_has("[ap_server] domain limit enabled, skip predefine ips"));
}

TEST_F(Ap, RotationVisitsAddressesThenAccessPointsCyclically)
{
    env.run([](rtc_service_t *s) {
        EXPECT_EQ(_used(s), "none");  // an empty list
        ASSERT_NE(service_add_ap_server(s, "three.example", 8004, SERVER_TYPE_CFG_NAME), nullptr);
        _resolved("three.example", {{"127.0.0.1", 8004}, {"127.0.0.2", 8004}, {"127.0.0.3", 8004}});
        const std::vector<std::string> one_ap = {_used(s), _next(s), _next(s), _next(s)};
        EXPECT_EQ(one_ap, (std::vector<std::string>{"three.example/0", "three.example/1", "three.example/2",
                                                    "three.example/0"}));
        __cleanup_ap_servers(s);

        ASSERT_NE(service_add_ap_server(s, "a.example", 8004, SERVER_TYPE_CFG_NAME), nullptr);
        ASSERT_NE(service_add_ap_server(s, "127.0.0.9", 8004, SERVER_TYPE_CFG_IP), nullptr);
        _resolved("a.example", {{"127.0.0.1", 8004}, {"127.0.0.2", 8004}});
        const std::vector<std::string> two_aps = {_used(s), _next(s), _next(s), _next(s)};
        EXPECT_EQ(two_aps,
                  (std::vector<std::string>{"a.example/0", "a.example/1", "127.0.0.9/0", "a.example/0"}));
        __cleanup_ap_servers(s);

        // A first entry without addresses: the first lookup only chooses it, the next one moves on.
        ASSERT_NE(service_add_ap_server(s, "unresolved.example", 8004, SERVER_TYPE_CFG_NAME), nullptr);
        ASSERT_NE(service_add_ap_server(s, "127.0.0.9", 8004, SERVER_TYPE_CFG_IP), nullptr);
        EXPECT_EQ(_used(s), "none");
        EXPECT_EQ(_used(s), "127.0.0.9/0");
        EXPECT_EQ(_next(s), "127.0.0.9/0");
        __cleanup_ap_servers(s);

        ASSERT_NE(service_add_ap_server(s, "unresolved.example", 8004, SERVER_TYPE_CFG_NAME), nullptr);
        EXPECT_EQ(_next(s), "none");
        EXPECT_EQ(_next(s), "none");
        __cleanup_ap_servers(s);
    });
    EXPECT_TRUE(env.log_has("[ap] ap servers is empty!"));
    EXPECT_TRUE(env.log_has("[ap] no addrs"));
    EXPECT_TRUE(env.log_has("Choose ap server 127.***.2:8004"));
}

// A channel's zelk transport of its own, not connected yet.
rtc_transport_t *_give_zelk_client(rtc_channel_t *ch)
{
    zelk_client_cfg cfg{ch};
    ch->zelk_client = zelk_client_create(&cfg);
    return ch->zelk_client != nullptr ? ch->zelk_client->trans_ : nullptr;
}

TEST_F(Ap, LateResolutionOfAHigherOriginMovesBothTransports)
{
    env.run([](rtc_service_t *s) {
        rtc_channel_t *joining = service_create_channel(s);
        joining->state = cst_w_zelk_ccga_res;
        rtc_transport_t *zelk = _give_zelk_client(joining);
        ASSERT_NE(zelk, nullptr);
        rtc_channel_t *idle = service_create_channel(s);
        rtc_transport_t *idle_zelk = _give_zelk_client(idle);  // INIT: left alone
        ASSERT_NE(idle_zelk, nullptr);
        ASSERT_NE(service_add_ap_server(s, "late.example", 8004, SERVER_TYPE_CFG_NAME), nullptr);
        ASSERT_NE(service_add_ap_server(s, "127.0.0.9", 8004, SERVER_TYPE_CFG_IP), nullptr);
        EXPECT_EQ(_used(s), "none");
        __service_create_sockets_according_to_def_rts(s);
        ASSERT_NE(s->ap_common_trans, nullptr);
        EXPECT_EQ(addr_text(&s->ap_common_trans->m_dstaddr), "127.0.0.9:8004");
        EXPECT_TRUE(transport_is_connected(zelk));
        EXPECT_EQ(addr_text(&zelk->m_dstaddr), "127.0.0.9:8004");

        // The connected zelk transport follows the new choice: its sender check must accept the new server.
        _resolved("late.example", {{"127.0.0.7", 8004}});
        EXPECT_STREQ(s->used_ap->name, "late.example");
        EXPECT_EQ(s->used_ap_addr_index, 0u);
        EXPECT_EQ(addr_text(&s->ap_common_trans->m_dstaddr), "127.0.0.7:8004");
        EXPECT_TRUE(transport_is_connected(s->ap_common_trans));
        EXPECT_TRUE(transport_is_connected(zelk));
        EXPECT_EQ(addr_text(&zelk->m_dstaddr), "127.0.0.7:8004");
        EXPECT_FALSE(transport_is_connected(idle_zelk));
    });
    EXPECT_TRUE(env.log_has("[ap] use high priority ap late.example"));
}

// With a channel that has really sent its create-channel request.
TEST_F(Ap, LateResolutionAndReResolutionMoveTheZelkTransportAndApComm)
{
    env.run([](rtc_service_t *s) {
        ASSERT_NE(service_add_ap_server(s, "late.example", 8004, SERVER_TYPE_CFG_NAME), nullptr);
        ASSERT_NE(service_add_ap_server(s, "127.0.0.9", 8004, SERVER_TYPE_CFG_IP), nullptr);
        EXPECT_EQ(_used(s), "none");  // the unresolved name is chosen first, then passed over
        EXPECT_EQ(_used(s), "127.0.0.9/0");
        __service_create_sockets_according_to_def_rts(s);
        ASSERT_NE(s->ap_common_trans, nullptr);
        rtc_channel_t *ch = service_create_channel(s);
        ASSERT_EQ(0, channel_join_prepare(ch, huro_strdup("c1"), nullptr, nullptr, 0, nullptr));
        channel_join(ch, "test");
        ASSERT_EQ(cst_w_zelk_ccga_res, ch->state);
        ASSERT_NE(ch->zelk_client, nullptr);
        rtc_transport_t *zelk = ch->zelk_client->trans_;
        EXPECT_EQ(addr_text(&zelk->m_dstaddr), "127.0.0.9:8004");

        // A higher-priority name resolves late: both transports move to it, so its answers pass the
        // sender check.
        _resolved("late.example", {{"127.0.0.7", 8004}});
        EXPECT_EQ(addr_text(&zelk->m_dstaddr), "127.0.0.7:8004");
        EXPECT_TRUE(transport_is_connected(zelk));
        EXPECT_EQ(addr_text(&s->ap_common_trans->m_dstaddr), "127.0.0.7:8004");

        // The same name resolves again to another address (a network change, a new record).
        _resolved("late.example", {{"127.0.0.8", 8004}});
        EXPECT_EQ(addr_text(&zelk->m_dstaddr), "127.0.0.8:8004");
        EXPECT_TRUE(transport_is_connected(zelk));
        EXPECT_EQ(addr_text(&s->ap_common_trans->m_dstaddr), "127.0.0.8:8004");
        EXPECT_TRUE(transport_is_connected(s->ap_common_trans));
        // The next request goes there, on the transport that already points there.
        channel_join(ch, "test");
        EXPECT_EQ(addr_text(&zelk->m_dstaddr), "127.0.0.8:8004");
    });
}

TEST_F(Ap, ResolutionRepliesThatFindNothingChangeNothing)
{
    env.run([](rtc_service_t *s) {
        ASSERT_NE(service_add_ap_server(s, "127.0.0.8", 8004, SERVER_TYPE_CFG_NAME), nullptr);
        // A reply whose queue is gone, and one for a name no longer listed, only free what they carry.
        uintptr_t gone[] = {(uintptr_t)huro_strdup("127.0.0.8"), 0,
                            (uintptr_t)huro_calloc(AP_RESOLVE_MAX_ADDRS, sizeof(huro_sk_addrinfo_t))};
        __resolve_ap_async_callback(nullptr, HURO_REFOBJ_GONE, 3, gone);
        _resolved("stale.example", {{"127.0.0.1", 8004}});
        EXPECT_EQ(service_find_ap_by_name(s, "127.0.0.8")->addrs_count, 0u);
        // A name that resolves to nothing but is a literal address gets that address.
        _resolved("127.0.0.8", {});
        const ap_server *ap = service_find_ap_by_name(s, "127.0.0.8");
        ASSERT_EQ(ap->addrs_count, 1u);
        EXPECT_EQ(addr_text(&ap->addrs[0].sk_addr), "127.0.0.8:8004");
        EXPECT_NE(ap->last_resolve_ts, 0u);
    });
    EXPECT_TRUE(env.log_has("No ap for stale.example"));
    EXPECT_TRUE(env.log_has("try parse directly"));
}

class ApLocalConfig : public ::testing::Test {
   protected:
    void SetUp() override
    {
        env.start();
    }
    void TearDown() override { env.stop(); }
    service_env env;
};

TEST_F(ApLocalConfig, ConfiguringALocalAccessPointRebuildsTheListsAndRejoins)
{
    env.run([](rtc_service_t *s) {
        service_create_channel(s)->state = cst_joined;
        service_create_channel(s);  // INIT
        ASSERT_NE(service_add_ap_server(s, "127.0.0.9", 8000, SERVER_TYPE_DEF_IP), nullptr);
    });
    g_calls.update([](seam_calls &c) { c.lines.clear(); });
    ASSERT_EQ(0, velmo_rtc_set_params(R"({"rtc.local_ap_list": {"ipList": ["127.0.0.1"], "mode": 1}})"));
    // The parameters are applied on the service thread before this runs.
    env.run([](rtc_service_t *s) {
        EXPECT_EQ(_list(s), (entries{{"127.0.0.1", 3}}));
        ASSERT_NE(s->used_ap, nullptr);
        EXPECT_EQ(addr_text(&s->used_ap->addrs[0].sk_addr), "127.0.0.1:8004");
        // The joined channel joins again, asking the new access point; the idle one is left in INIT.
        const rtc_channel_t *joined = service_find_channel_by_conn_id(s, 1);
        EXPECT_EQ(joined->state, cst_w_zelk_ccga_res);
        ASSERT_NE(joined->zelk_client, nullptr);
        EXPECT_EQ(addr_text(&joined->zelk_client->trans_->m_dstaddr), "127.0.0.1:8004");
        EXPECT_EQ(service_find_channel_by_conn_id(s, 2)->state, cst_init);
    });
    // The report address servers are rebuilt from the same configuration: the local one only, in use.
    env.run([](rtc_service_t *s) {
        ASSERT_EQ(s->kovra_lbs_servers.count, 1u);
        const ap_server *lbs = list_first_entry(&s->kovra_lbs_servers.head, ap_server, node);
        EXPECT_STREQ(lbs->name, "127.0.0.1");
        EXPECT_EQ(lbs->port, 8004);
        EXPECT_EQ(lbs->type, SERVER_TYPE_CFG_IP);
        ASSERT_NE(s->rtc_kovra_lbs, nullptr);
        EXPECT_EQ(s->rtc_kovra_lbs->used_kovra_lbs_server, nullptr) << "emptying the report servers resets the choice";
        EXPECT_EQ(s->used_kovra, nullptr);
    });
    EXPECT_TRUE(env.log_has("rejoin channel \"\", reason: set_local_ap"));
}

TEST(ApZynPort, GivenPortModuloTenOnTheMessagingBase)
{
    struct port_case {
        uint16_t given;
        bool encrypted;
        uint16_t port;
    };
    const port_case cases[] = {
        {25, false, 9135}, {25, true, 9141}, {0, false, 9130}, {9, true, 9145}, {8000, false, 9130}, {65535, true, 9141},
    };
    for (const auto &c : cases) EXPECT_EQ(ap_zyn_port(c.given, c.encrypted), c.port) << c.given << " " << c.encrypted;
}

// The messaging-address answer of the fixture (127.0.0.2 port 25 ticket "tk", and an IPv6 address that is
// skipped) as the dispatch hands it over, with the code patched in.
void _deliver_res8(rtc_service_t *s, uint32_t code)
{
    std::vector<uint8_t> body = velmo_test::read_hex_fixture("ap/pgetapaddrsres8.hex");
    memcpy(body.data(), &code, sizeof code);
    huro_psb_t *psb = huro_alloc_user_psb(body.data(), body.size());
    psb->len = body.size();
    const huro_ts_t now = 1;
    handle_PGetAPAddrsRes8_packet(s, "127.*.*.1", 0, psb, &now);
    huro_free_psb_list(psb);
}

// The messaging-address answer reaches the real messaging manager: its servers (at the TLS port), its start,
// or on a refusal its LOGIN event and its end.
class ApZyn : public ::testing::Test {
   protected:
    void SetUp() override { env.start(); }
    void TearDown() override { env.stop(); }
    static inline std::atomic<int> s_login_code{-1};
    service_env env;
};

TEST_F(ApZyn, AnswerCasesReachTheMessagingManager)
{
    struct answer_case {
        const char *what;
        bool manager;
        bool domain_limit;
        uint32_t code;
        std::vector<std::string> servers;
        int state; // after the answer; -1: no manager left
    };
    const answer_case cases[] = {
        {"no manager", false, false, 0, {}, -1},
        {"ok", true, false, 0, {"127.0.0.2:9141 tk"}, 1},
        {"refused", true, false, 7, {}, -1},
        {"domain limit", true, true, 0, {"127.0.0.2:9141 tk"}, 0},
    };
    static const velmo_zyn_handler_t kHandler{
        nullptr, [](const char *, zyn_event_type_e, zyn_err_code_e code) { s_login_code = (int)code; }, nullptr};
    for (const auto &c : cases) {
        s_login_code = -1;
        std::vector<std::string> servers;
        int state = -1;
        env.run([&](rtc_service_t *s) {
            if (c.manager) {
                const zyn_manager_config_t cfg{s, &kHandler, "me", nullptr};
                ASSERT_EQ(0, zyn_manager_init(&cfg));
                zyn_manager_set_enabled(s->zyn_manager_handle, true);
            }
            // Domain-limit mode sends the address to the name resolution instead of the list.
            s->domain_limit = c.domain_limit;
            _deliver_res8(s, c.code);
            zyn_manager_t *m = s->zyn_manager_handle;
            for (size_t i = 0; i < zyn_manager_test_server_count(m); ++i)
                servers.push_back(zyn_manager_test_server(m, i));
            state = m != nullptr ? zyn_manager_test_state(m) : -1;
            zyn_manager_fini(m);
            s->domain_limit = false;
        });
        EXPECT_EQ(servers, c.servers) << c.what;
        EXPECT_EQ(state, c.state) << c.what;
        if (c.code != 0) {
            EXPECT_TRUE(velmo_test::eventually([] { return s_login_code.load() != -1; })) << c.what;
            EXPECT_EQ(ERR_ZYN_INVALID_ZYN_UID, s_login_code.load()) << c.what;
        }
    }
    EXPECT_TRUE(env.log_has("ZYN handle is NULL"));
    // The ticket and the address reach the log masked.
    EXPECT_TRUE(env.log_has("Zyn server 127.***.2 : 9141, ticket["));
    EXPECT_FALSE(env.log_has("ticket[tk]"));
}

}  // namespace

// Report server discovery: the report address-server list (repeats, configured and built-in orders, domain
// limit), the report-server list (re-typing, the server in use, the per-source counts), the address answer,
// and on a running service the address requests on the wire (their fields and the 3-then-4 rotation) and the
// error callback of a refusing answer.
// test-labels: tsan
#include "kovra/kovra_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "huro_mm.h"
#include "huro_time.h"
#include "kovra_service.h"
#include "net_common.h"
#include "quon/ap_prot.h"
#include "rtc_server_list.h"
#include "rtc_service.h"
#include "rtc_service_cfg.h"
#include "rtc_service_transport.h"
#include "../rtc/service_fixture.h"

namespace {

// Never calls back, so configured and built-in names never get an address in these tests.
int never_resolve(const char *, uint16_t, huro_sk_addrinfo_t *, size_t, huro_mpq_t, huro_mpq_func_argv_t, uintptr_t,
                  ...)
{
    return 0;
}

std::string text_of(const huro_sk_addr_t &a)
{
    char ip[INET6_ADDRSTRLEN] = "";
    if (a.sa.sa_family == AF_INET) {
        inet_ntop(AF_INET, &a.in.sin_addr, ip, sizeof ip);
        return std::string(ip) + ":" + std::to_string(ntohs(a.in.sin_port));
    }
    inet_ntop(AF_INET6, &a.in6.sin6_addr, ip, sizeof ip);
    return "[" + std::string(ip) + "]:" + std::to_string(ntohs(a.in6.sin6_port));
}

// Port 8000 by default, matching the port the report-server list gives its entries.
huro_sk_addr_t addr_of(const char *ip, uint16_t port = 8000)
{
    huro_sk_addr_t a{};
    huro_ip_sk_addr_from_string(&a, ip, port);
    return a;
}

// An answer body (URI 64 record, without the frame) as an access point sends it.
struct answer {
    uint32_t code = 0;
    uint32_t flag = AP_ADDRESS_TYPE_REPORT;
    uint64_t opid = 0;
    std::vector<std::vector<uint8_t>> ips;
};

// Marshals the answer into a 4096-byte buffer and returns the bytes written, or an empty vector if
// marshalling fails. The dynamic fields are released afterwards.
std::vector<uint8_t> encode(const answer &a)
{
    PGetReportAPAddrsRes res;
    huro_init_typed_obj(&PGetReportAPAddrsRes_struct_type, &res);
    res.code = a.code;
    res.flag = a.flag;
    res.opid = a.opid;
    huro_dynamic_string_strcpy(&res.cname, "report_lbs_1");
    for (const auto &ip : a.ips) {
        ap_addr_info_v2 info{};
        huro_dynamic_bytes_copy_data(&info.ip, ip.data(), ip.size());
        info.port = 1234;  // not used: report servers are always at 8000
        huro_dynamic_array_add_elems(&res.addresses, &info, sizeof info, 1);
    }
    std::vector<uint8_t> out(4096);
    huro_psb_t *psb = huro_alloc_user_psb(out.data(), out.size());
    const ssize_t n = huro_marshal(&PGetReportAPAddrsRes_struct_type, &res, psb);
    out.resize(n > 0 ? (size_t)n : 0);
    huro_free_psb_list(psb);
    huro_fini_typed_obj(&PGetReportAPAddrsRes_struct_type, &res);
    return out;
}

// Raw 4-byte IPv4 and 16-byte IPv6 addresses as an answer carries them.
std::vector<uint8_t> v4(const char *ip)
{
    std::vector<uint8_t> b(4);
    inet_pton(AF_INET, ip, b.data());
    return b;
}

std::vector<uint8_t> v6(const char *ip)
{
    std::vector<uint8_t> b(16);
    inet_pton(AF_INET6, ip, b.data());
    return b;
}

// A bare service with no running thread. The resolver is stubbed, the lists are built by direct
// calls, and the predefined data holds two built-in IPs and one built-in name.
class KovraLists : public ::testing::Test {
   protected:
    void SetUp() override
    {
        netc_resolve_host_async = never_resolve;
        svc = static_cast<rtc_service_t *>(huro_calloc(1, sizeof(rtc_service_t)));
        svc->cfg = &cfg;
        INIT_LIST_HEAD(&svc->kovra_servers.head);
        INIT_LIST_HEAD(&svc->kovra_lbs_servers.head);
        // The lbs object must exist before the lists are touched, because its per-source counters
        // are read through `svc->rtc_kovra_lbs`. TearDown deletes it last, before freeing the
        // service.
        service_rtc_kovra_lbs_server_new(svc);
        kovra_service_init(svc, &svc->kovra);
        predef.area_code_name_ = const_cast<char *>("GLOBAL");
        predef.default_ips_[ApIpType_kNormalIp].ip_cnt = 2;
        predef.default_ips_[ApIpType_kNormalIp].ip_arr = builtin_ips;
        predef.default_domains_[ApDomainType_kNormalAp].domain_cnt = 1;
        predef.default_domains_[ApDomainType_kNormalAp].domain_arr = builtin_names;
        // `predef` points into `builtin_ips` and `builtin_names`, which are fixture members, so
        // the arrays live as long as the service uses them.
        svc->predef_ips = &predef;
    }
    void TearDown() override
    {
        service_cleanup_kovra_lbs_servers(svc);
        service_cleanup_kovra_servers(svc);
        kovra_service_fini(svc, &svc->kovra);
        service_rtc_kovra_lbs_server_delete(svc);
        huro_free(svc);
        netc_resolve_host_async = nullptr;
    }

    void local_ap(local_proxy_mode_e mode)
    {
        cfg.local_ap.is_set = true;
        cfg.local_ap.port = 8004;
        cfg.local_ap.ip_list[0] = const_cast<char *>("127.0.0.41");
        cfg.local_ap.ip_list_size = 1;
        cfg.local_ap.domain_list[0] = const_cast<char *>("ap.local.invalid");
        cfg.local_ap.domain_list_size = 1;
        cfg.local_ap.mode = mode;
    }
    // (type, name, port) of every report address server in list order.
    std::vector<std::string> lbs_list() const
    {
        std::vector<std::string> out;
        struct list_head *pos;
        list_for_each(pos, &svc->kovra_lbs_servers.head)
        {
            const kovra_lbs_server *l = list_entry(pos, kovra_lbs_server, node);
            out.push_back(std::to_string((int)l->type) + " " + l->name + ":" + std::to_string(l->port));
        }
        return out;
    }
    // One "type ip:port" string per report server, in list order.
    std::vector<std::string> servers() const
    {
        std::vector<std::string> out;
        struct list_head *pos;
        list_for_each(pos, &svc->kovra_servers.head)
        {
            const kovra_server *k = list_entry(pos, kovra_server, node);
            out.push_back(std::to_string((int)k->type) + " " + text_of(k->addr));
        }
        return out;
    }
    std::string used() const { return svc->used_kovra != nullptr ? text_of(svc->used_kovra->addr) : "none"; }
    // A repeated address also returns 0, so this helper is used for re-typing as well.
    void add(const char *ip, server_type_t type)
    {
        const huro_sk_addr_t a = addr_of(ip);
        EXPECT_EQ(0, service_add_kovra_server_ip_unique(svc, &a, huro_sk_addr_len(&a), type));
    }
    // `huro_psb_put` marks the whole body as data before the handler reads it. The answer is
    // reported as coming from the configured access point.
    void apply(const answer &a)
    {
        std::vector<uint8_t> body = encode(a);
        huro_psb_t *psb = huro_alloc_user_psb(body.data(), body.size());
        huro_psb_put(psb, body.size());
        const huro_ts_t now = huro_tick_now();
        handle_PGetReportAPAddrsRes_packet(svc, "127.0.0.41", AP_SERVER_TYPE, psb, &now);
        huro_free_psb_list(psb);
    }

    rtc_service_t *svc = nullptr;
    rtc_service_cfg_t cfg{};
    predefine_ip_list_t predef{};
    const char *builtin_ips[2] = {"192.0.2.10", "192.0.2.11"};
    const char *builtin_names[1] = {"ap.builtin.invalid"};
};

// Entry types 3 (CFG_IP) and 0 (DEF_IP) coexist under one name and port. The CFG_IP entry is
// listed first even though it was added second.
TEST_F(KovraLists, ARepeatedNameAndTypeIsRefusedAnotherTypeIsASecondEntry)
{
    EXPECT_NE(nullptr, service_add_kovra_lbs_server(svc, "192.0.2.1", 9700, SERVER_TYPE_DEF_IP));
    EXPECT_EQ(nullptr, service_add_kovra_lbs_server(svc, "192.0.2.1", 9700, SERVER_TYPE_DEF_IP));
    EXPECT_NE(nullptr, service_add_kovra_lbs_server(svc, "192.0.2.1", 9700, SERVER_TYPE_CFG_IP));
    EXPECT_EQ(nullptr, service_add_kovra_lbs_server(svc, "192.0.2.1", 9700, SERVER_TYPE_QUON));
    EXPECT_EQ((std::vector<std::string>{"3 192.0.2.1:9700", "0 192.0.2.1:9700"}), lbs_list());
    EXPECT_EQ(2u, svc->kovra_lbs_servers.count);
}

TEST_F(KovraLists, BuiltListsFollowTheLocalModeAndDomainLimit)
{
    struct row {
        const char *what;
        bool local;
        local_proxy_mode_e mode;
        bool domain_limit;
        std::vector<std::string> expected;
    };
    // Type numbers in the expected lists: 4 for the configured name, 3 for the configured IP, 1
    // for the built-in name and 0 for the built-in IPs. Built-ins use port 9700 and configured
    // entries use 8004.
    const std::vector<row> rows = {
        {"built-in only", false, ConnectivityFirst, false,
         {"1 ap.builtin.invalid:9700", "0 192.0.2.10:9700", "0 192.0.2.11:9700"}},
        {"ConnectivityFirst: configured first, then built-in", true, ConnectivityFirst, false,
         {"4 ap.local.invalid:8004", "3 127.0.0.41:8004", "1 ap.builtin.invalid:9700", "0 192.0.2.10:9700",
          "0 192.0.2.11:9700"}},
        {"LocalOnly: configured only", true, LocalOnly, false, {"4 ap.local.invalid:8004", "3 127.0.0.41:8004"}},
        {"domain limit: names only", true, ConnectivityFirst, true,
         {"4 ap.local.invalid:8004", "1 ap.builtin.invalid:9700"}},
        {"domain limit and LocalOnly", true, LocalOnly, true, {"4 ap.local.invalid:8004"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Each row starts from an empty configuration and an empty address-server list, so the
        // rows do not depend on each other.
        cfg = rtc_service_cfg_t{};
        if (r.local) local_ap(r.mode);
        svc->domain_limit = r.domain_limit;
        service_cleanup_kovra_lbs_servers(svc);
        service_add_static_kovra_lbs_servers(svc);
        EXPECT_EQ(r.expected, lbs_list());
    }
}

TEST_F(KovraLists, TheFirstEntryWithAnAddressIsSelected)
{
    local_ap(ConnectivityFirst);
    service_add_static_kovra_lbs_servers(svc);
    // The configured name has no address yet; the IP entry behind it is chosen by the first request's rotation.
    const huro_sk_addr_t *cur = service_kovra_lbs_cur_addr(svc);
    ASSERT_NE(nullptr, cur);
    EXPECT_EQ("127.0.0.41:8004", text_of(*cur));
}

TEST_F(KovraLists, ReTypingUpSwitchesTheServerInUseReTypingDownChangesNothing)
{
    // Two DEF_NAME servers: the first one added becomes the one in use, and both count as found by
    // DNS.
    add("127.0.0.51", SERVER_TYPE_DEF_NAME);
    add("127.0.0.52", SERVER_TYPE_DEF_NAME);
    EXPECT_EQ("127.0.0.51:8000", used());
    EXPECT_EQ(2u, svc->rtc_kovra_lbs->kovra_cnt_from_dns);
    add("127.0.0.52", SERVER_TYPE_DEF_NAME);  // same IP, same type: nothing
    EXPECT_EQ(2u, svc->kovra_servers.count);
    // Re-typing to QUON moves one count from `kovra_cnt_from_dns` to `kovra_cnt_from_quon`, which
    // gives 1 and 1.
    add("127.0.0.52", SERVER_TYPE_QUON);  // up: re-typed, moves ahead, becomes the one in use
    EXPECT_EQ((std::vector<std::string>{"2 127.0.0.52:8000", "1 127.0.0.51:8000"}), servers());
    EXPECT_EQ("127.0.0.52:8000", used());
    EXPECT_EQ(1u, svc->rtc_kovra_lbs->kovra_cnt_from_dns);
    EXPECT_EQ(1u, svc->rtc_kovra_lbs->kovra_cnt_from_quon);
    add("127.0.0.52", SERVER_TYPE_DEF_NAME);  // down: a DNS answer for an address an access point gave
    EXPECT_EQ((std::vector<std::string>{"2 127.0.0.52:8000", "1 127.0.0.51:8000"}), servers());
    EXPECT_EQ(1u, svc->rtc_kovra_lbs->kovra_cnt_from_dns);
    EXPECT_EQ(1u, svc->rtc_kovra_lbs->kovra_cnt_from_quon);
    // When the learned servers go, the counts reach 0, so address requests can resume.
    service_kovra_servers_drop_learned(svc);
    EXPECT_TRUE(servers().empty());
    EXPECT_EQ("none", used());
    EXPECT_EQ(0u, svc->rtc_kovra_lbs->kovra_cnt_from_dns);
    EXPECT_EQ(0u, svc->rtc_kovra_lbs->kovra_cnt_from_quon);
}

TEST_F(KovraLists, AHigherSourceTakesOverALowerOneNeverTheReverse)
{
    add("127.0.0.61", SERVER_TYPE_DEF_IP);
    EXPECT_EQ("127.0.0.61:8000", used());
    add("127.0.0.62", SERVER_TYPE_QUON);
    EXPECT_EQ("127.0.0.62:8000", used());
    add("127.0.0.63", SERVER_TYPE_DEF_NAME);
    EXPECT_EQ("127.0.0.62:8000", used());
    // Types rank QUON (2) over DEF_NAME (1) over DEF_IP (0), and the list is ordered by that rank
    // whatever the order of adding.
    EXPECT_EQ((std::vector<std::string>{"2 127.0.0.62:8000", "1 127.0.0.63:8000", "0 127.0.0.61:8000"}), servers());
}

// The report-edge names resolved by the timer's check: the names handed to the resolver.
std::vector<std::string> g_edge_lookups;
// Records each name handed to the resolver and never answers, so the test sees the lookups without
// any server being added.
int counting_resolve(const char *name, uint16_t, huro_sk_addrinfo_t *, size_t, huro_mpq_t, huro_mpq_func_argv_t,
                     uintptr_t, ...)
{
    g_edge_lookups.push_back(name);
    return 0;
}

// Milliseconds of the test clock. The tick hook returns nanoseconds, so 3000000 ms gives 3e12 ns.
std::atomic<uint64_t> g_list_now_ms{3000000};
uint64_t list_tick_ns()
{
    return g_list_now_ms * 1000000ull;
}

// The timer asks on every up tick whether to resolve the report edges again: only while no server found by
// that resolution is listed (whatever type it carries now), and at most once per resolve interval.
TEST_F(KovraLists, ReportEdgesResolveAgainOnlyByIntervalAndOnlyWhileNoneTheyFoundIsListed)
{
    const char *edges[1] = {"report.edge.invalid"};
    predef.default_domains_[ApDomainType_kReportEdgeAp].domain_cnt = 1;
    predef.default_domains_[ApDomainType_kReportEdgeAp].domain_arr = edges;
    // Interval of 2000 ms, so the boundary case below lands exactly on it.
    svc->resolve_dns_interval = 2000;
    netc_resolve_host_async = counting_resolve;
    huro_time_set_test_tick(list_tick_ns);
    g_edge_lookups.clear();
    // Each call at a time after the previous: whether it looked the names up.
    const auto asked_at = [&](uint64_t after_ms) {
        g_list_now_ms += after_ms;
        g_edge_lookups.clear();
        service_kovra_resolve_report_edges_if_none(svc);
        return !g_edge_lookups.empty();
    };
    // Elapsed times since the last lookup are 0, 500, 1999 and then exactly 2000, and only the
    // last one looks the names up again.
    EXPECT_TRUE(asked_at(0)) << "never resolved";
    EXPECT_FALSE(asked_at(500)) << "the next tick";
    EXPECT_FALSE(asked_at(1499)) << "1999 ms after";
    EXPECT_TRUE(asked_at(1)) << "2000 ms after";
    // An answer gave a server, then the resolution found the same address: it stays an answer's server, and
    // the names are not looked up again every interval.
    svc->rtc_kovra_lbs->recent_opids[0] = 42;
    apply({0, AP_ADDRESS_TYPE_REPORT, 42, {v4("127.0.0.75")}});
    add("127.0.0.75", SERVER_TYPE_DEF_NAME);
    EXPECT_EQ((std::vector<std::string>{"2 127.0.0.75:8000"}), servers());
    // The DEF_NAME add found an address already listed as type 2. No lookup follows even 60 s
    // later.
    EXPECT_FALSE(asked_at(2000));
    EXPECT_FALSE(asked_at(60000));
    // The resolution's find dropped (as after a long outage): the names are looked up again.
    service_kovra_servers_drop_learned(svc);
    EXPECT_TRUE(asked_at(2000));
    huro_time_set_test_tick(nullptr);
}

// The 3-byte address is neither 4 nor 16 bytes, so it is skipped.
TEST_F(KovraLists, AnAnswerWithFourAndSixteenByteAddressesGivesTwoServersAtPort8000)
{
    add("127.0.0.70", SERVER_TYPE_DEF_NAME);
    svc->rtc_kovra_lbs->recent_opids[0] = 42;
    svc->rtc_kovra_lbs->try_counter = 2;
    answer a;
    a.opid = 42;
    a.ips = {v4("127.0.0.71"), v6("::1"), {1, 2, 3}};
    apply(a);
    // The answer's two servers enter with type 2 at port 8000, ahead of the DEF_NAME server.
    EXPECT_EQ((std::vector<std::string>{"2 127.0.0.71:8000", "2 [::1]:8000", "1 127.0.0.70:8000"}), servers());
    EXPECT_EQ("127.0.0.71:8000", used());
    EXPECT_EQ(2u, svc->rtc_kovra_lbs->kovra_cnt_from_quon);
    // An accepted answer resets the request try counter from 2 to 0.
    EXPECT_EQ(0u, svc->rtc_kovra_lbs->try_counter);
}

TEST_F(KovraLists, AnswersOfAnotherKindOrRequestOrEmptyOrRefusingChangeNoList)
{
    // Only opid 42 counts as sent, and every other slot holds 0.
    svc->rtc_kovra_lbs->recent_opids[0] = 42;
    struct row {
        const char *what;
        answer a;
    };
    const std::vector<row> rows = {
        {"flag 1", {0, AP_ADDRESS_TYPE_VOICE, 42, {v4("127.0.0.72")}}},
        {"opid of no request sent", {0, AP_ADDRESS_TYPE_REPORT, 41, {v4("127.0.0.72")}}},
        {"opid 0 (the empty slots)", {0, AP_ADDRESS_TYPE_REPORT, 0, {v4("127.0.0.72")}}},
        {"no address", {0, AP_ADDRESS_TYPE_REPORT, 42, {}}},
        {"refused with code 5", {5, AP_ADDRESS_TYPE_REPORT, 42, {v4("127.0.0.72")}}},
    };
    // The rows are applied one after another to the same service, so the lists staying empty shows
    // that none of them added anything.
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        apply(r.a);
        EXPECT_TRUE(servers().empty());
        EXPECT_EQ("none", used());
    }
    // A body cut short is dropped too.
    std::vector<uint8_t> body = encode({0, AP_ADDRESS_TYPE_REPORT, 42, {v4("127.0.0.72")}});
    // Dropping the last 3 bytes cuts into the final address record.
    body.resize(body.size() - 3);
    huro_psb_t *psb = huro_alloc_user_psb(body.data(), body.size());
    huro_psb_put(psb, body.size());
    // The time passed does not matter for a body that fails to decode.
    const huro_ts_t now = 1;
    handle_PGetReportAPAddrsRes_packet(svc, "127.0.0.41", AP_SERVER_TYPE, psb, &now);
    huro_free_psb_list(psb);
    EXPECT_TRUE(servers().empty());
}

// ---- On a running service, with the requests on the wire ----

std::atomic<uint64_t> g_now_ms{5000000};
uint64_t test_tick_ns()
{
    return g_now_ms * 1000000ull;
}

// `g_errors` is read by the test body while `on_error` appends to it, so both sides take this
// mutex.
std::mutex g_err_mu;
std::vector<std::pair<int, std::string>> g_errors;

// Records the error code together with "<connection id> <message>", with a null message recorded
// as empty.
void on_error(connection_id_t conn_id, int code, const char *msg)
{
    std::lock_guard<std::mutex> lock(g_err_mu);
    g_errors.push_back({code, std::to_string(conn_id) + " " + (msg != nullptr ? msg : "")});
}

// A UDP socket standing in for a report address server at ip:8004.
struct fake_lbs {
    int fd = -1;
    explicit fake_lbs(const char *ip)
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(8004);
        inet_pton(AF_INET, ip, &a.sin_addr);
        int one = 1;
        // Lets a rerun bind the same address and port without waiting.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~fake_lbs()
    {
        if (fd >= 0) close(fd);
    }
    // The next datagram within `ms`, empty when none came.
    std::vector<uint8_t> next(int ms, sockaddr_in *from = nullptr)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return {};
        std::vector<uint8_t> d(2048);
        sockaddr_in src{};
        socklen_t slen = sizeof src;
        const ssize_t n = recvfrom(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&src), &slen);
        if (from != nullptr) *from = src;
        d.resize(n > 0 ? (size_t)n : 0);
        return d;
    }
};

// The fields of one address request as read from the wire.
struct request {
    uint16_t len = 0, server_type = 0, uri = 0;
    uint32_t flag = 0;
    uint64_t opid = 0;
    uint32_t uid = 99;
    std::string key, channel;
    uint16_t detail_count = 0;
    uint32_t detail_key = 0;
    std::string detail_text;
};

// The wire layout is: length, server type and URI as 2 bytes each; flag 4; opid 8; uid 4; then the
// key and channel as a 2-byte length plus bytes; a 2-byte detail count, a 4-byte detail key and a
// length-prefixed detail text. Values are copied in host order, and the whole datagram must be
// used up.
bool parse(const std::vector<uint8_t> &d, request &r)
{
    size_t at = 0;
    auto take = [&](void *out, size_t n) {
        if (at + n > d.size()) return false;
        memcpy(out, d.data() + at, n);
        at += n;
        return true;
    };
    // Reads a 2-byte length and then that many bytes. For example, the app id "report-app" is read
    // as length 10 followed by its 10 bytes.
    auto text = [&](std::string &s) {
        uint16_t n = 0;
        if (!take(&n, 2) || at + n > d.size()) return false;
        s.assign(reinterpret_cast<const char *>(d.data() + at), n);
        at += n;
        return true;
    };
    return take(&r.len, 2) && take(&r.server_type, 2) && take(&r.uri, 2) && take(&r.flag, 4) && take(&r.opid, 8) &&
           take(&r.uid, 4) && text(r.key) && text(r.channel) && take(&r.detail_count, 2) &&
           take(&r.detail_key, 4) && text(r.detail_text) && at == d.size();
}

// A URI 64 frame (length, server type 0, URI) around an answer body.
std::vector<uint8_t> answer_frame(const answer &a)
{
    const std::vector<uint8_t> body = encode(a);
    std::vector<uint8_t> frame(6 + body.size());
    const uint16_t total = (uint16_t)frame.size(), type = 0, uri = 64;
    memcpy(frame.data(), &total, 2);
    memcpy(frame.data() + 2, &type, 2);
    memcpy(frame.data() + 4, &uri, 2);
    if (!body.empty()) memcpy(frame.data() + 6, body.data(), body.size());
    return frame;
}

class KovraRequests : public ::testing::Test {
   protected:
    // Starts a real service on the test clock with the resolver stubbed and the net-subscribe step
    // forced to fail. The app id "report-app" given here is the key the requests must carry.
    void SetUp() override
    {
        huro_time_set_test_tick(test_tick_ns);
        netc_resolve_host_async = never_resolve;
        service_test_fail_step(SERVICE_TEST_FAIL_NET_SUBSCRIBE);
        {
            std::lock_guard<std::mutex> lock(g_err_mu);
            g_errors.clear();
        }
        velmo_rtc_event_handler_t h{};
        h.on_error = on_error;
        rtc_service_option_t opt = velmo_test::quiet_options();
        ASSERT_EQ(0, velmo_rtc_init("report-app", &h, &opt));
    }
    void TearDown() override
    {
        velmo_rtc_fini();
        service_test_fail_step(SERVICE_TEST_FAIL_NONE);
        netc_resolve_host_async = nullptr;
        huro_time_set_test_tick(nullptr);
    }
    // Two configured report address servers, the first selected.
    static void use_lbs(const char *a, const char *b)
    {
        velmo_test::on_service([&](rtc_service_t *s) {
            service_cleanup_kovra_lbs_servers(s);
            if (s->predef_ips != nullptr && s->predef_ips->area_code_name_ == nullptr) return;
            service_add_kovra_lbs_server(s, a, 8004, SERVER_TYPE_CFG_IP);
            service_add_kovra_lbs_server(s, b, 8004, SERVER_TYPE_CFG_IP);
            rtc_kovra_lbs_server_init(s, s->rtc_kovra_lbs);
            service_try_next_kovra_lbs(s);
            // "kovra_lbs" is created once an address exists (else by a later timer tick).
            __service_create_sockets_according_to_def_rts(s);
        });
    }
    // One check of the timer 2000 ms after the previous.
    static void step()
    {
        g_now_ms += 2000;
        velmo_test::on_service([](rtc_service_t *s) {
            const huro_ts_t now = g_now_ms;
            service_check_rtc_kovra_lbs_res(s, &now, false);
        });
    }
};

TEST_F(KovraRequests, RequestsCarryTheAppIdAndRotateThreeThenFourPerAddress)
{
    fake_lbs a("127.0.0.141"), b("127.0.0.142");
    ASSERT_GE(a.fd, 0);
    ASSERT_GE(b.fd, 0);
    use_lbs("127.0.0.141", "127.0.0.142");
    std::string order;
    std::vector<request> seen;
    for (int i = 0; i < 8; ++i) {
        step();
        // One of the two gets this request (bounded wait on both).
        pollfd p[2] = {{a.fd, POLLIN, 0}, {b.fd, POLLIN, 0}};
        // Waits up to 3 s for either fake server to receive the request.
        ASSERT_GT(poll(p, 2, 3000), 0) << "request " << i + 1 << " went nowhere";
        const bool to_a = (p[0].revents & POLLIN) != 0;
        order += to_a ? 'A' : 'B';
        request r;
        ASSERT_TRUE(parse(to_a ? a.next(0) : b.next(0), r)) << "request " << i + 1 << " does not decode";
        seen.push_back(r);
    }
    // Three requests go to the first address, four to the second, then the rotation returns to the
    // first.
    EXPECT_EQ("AAABBBBA", order);
    for (const request &r : seen) {
        EXPECT_EQ(0u, r.server_type);
        EXPECT_EQ(63u, r.uri);
        EXPECT_EQ(32u, r.flag);
        EXPECT_EQ(0u, r.uid);
        EXPECT_EQ("report-app", r.key);
        // The channel is "report_lbs_" followed by the opid, and the opid is wall-clock
        // milliseconds, so it must lie within 60 s of `huro_time_ms`.
        EXPECT_EQ("report_lbs_" + std::to_string(r.opid), r.channel);
        EXPECT_NEAR((double)huro_time_ms(), (double)r.opid, 60000.0);
        EXPECT_EQ(1u, r.detail_count);
        EXPECT_EQ(11u, r.detail_key);
        EXPECT_FALSE(r.detail_text.empty());
    }
    // Nothing is left queued, so each step sent exactly one request.
    EXPECT_TRUE(a.next(0).empty());
    EXPECT_TRUE(b.next(0).empty());
}

// An access point slower than the 2000 ms request interval answers a request after the next one went out:
// the answer carries an opid the client sent, so it is applied.
TEST_F(KovraRequests, AnAnswerToTheRequestBeforeTheLatestIsApplied)
{
    fake_lbs a("127.0.0.146"), b("127.0.0.147");
    ASSERT_GE(a.fd, 0);
    use_lbs("127.0.0.146", "127.0.0.147");
    step();
    sockaddr_in client{};
    request first;
    ASSERT_TRUE(parse(a.next(2000, &client), first));
    // The opid is the wall-clock ms, which the test clock does not move.
    for (const uint64_t sent = huro_time_ms(); huro_time_ms() == sent;) usleep(500);
    step();
    request second;
    ASSERT_TRUE(parse(a.next(2000), second));
    ASSERT_NE(first.opid, second.opid);
    // Answers the first request after the second has already gone out.
    const std::vector<uint8_t> frame = answer_frame({0, AP_ADDRESS_TYPE_REPORT, first.opid, {v4("127.0.0.148")}});
    ASSERT_EQ((ssize_t)frame.size(),
              sendto(a.fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr *>(&client), sizeof client));
    // Polls until the service uses the answer's server at port 8000.
    EXPECT_TRUE(velmo_test::eventually([] {
        bool in_use = false;
        velmo_test::on_service([&](rtc_service_t *s) {
            in_use = s->used_kovra != nullptr && text_of(s->used_kovra->addr) == "127.0.0.148:8000";
        });
        return in_use;
    }));
}

TEST_F(KovraRequests, ARefusingAnswerRaisesGetReportAPAddrErrorAndRequestsGoOn)
{
    fake_lbs a("127.0.0.143"), b("127.0.0.144");
    ASSERT_GE(a.fd, 0);
    use_lbs("127.0.0.143", "127.0.0.144");
    step();
    sockaddr_in client{};
    request r;
    ASSERT_TRUE(parse(a.next(2000, &client), r));
    // Refuse with code 5 (invalid app id), from the address the request went to.
    const std::vector<uint8_t> frame = answer_frame({5, AP_ADDRESS_TYPE_REPORT, r.opid, {v4("127.0.0.145")}});
    ASSERT_EQ((ssize_t)frame.size(),
              sendto(a.fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr *>(&client), sizeof client));
    ASSERT_TRUE(velmo_test::eventually([] {
        std::lock_guard<std::mutex> lock(g_err_mu);
        return !g_errors.empty();
    }));
    {
        std::lock_guard<std::mutex> lock(g_err_mu);
        // Exactly one error is raised for the one refusing answer.
        ASSERT_EQ(1u, g_errors.size());
        EXPECT_EQ(ap_res_code_2_velmo_code(5), g_errors[0].first);
        EXPECT_EQ(ERR_INVALID_APP_ID, g_errors[0].first);
        // The error is reported with connection id 0 and the message "GetReportAPAddrError".
        EXPECT_EQ("0 GetReportAPAddrError", g_errors[0].second);
    }
    // The refusing answer's address is not used.
    velmo_test::on_service([](rtc_service_t *s) { EXPECT_EQ(nullptr, s->used_kovra); });
    step();
    // The next timer check still sends a request to the first address.
    EXPECT_FALSE(a.next(2000).empty()) << "requests go on after a refusal";
}

}  // namespace

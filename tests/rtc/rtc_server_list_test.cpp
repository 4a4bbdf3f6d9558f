// Built-in server lists: area names, even spreading of addresses over areas, one domain per kind. The
// tables here are injected test tables of loopback addresses and documentation names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "debug_log_capture.h"
#include "rtc_server_list.h"
#include "velmo_rtc_api.h"

namespace {

using strings = std::vector<std::string>;

// Tests the built-in server list builder by injecting fixed address and domain tables, creating
// lists for various area masks, and comparing address order, area name and per-kind domain count
// with expected values. test_tables gives every kind one row per entry of kRows and then fills a
// few rows. SetUp installs those tables before each fixture test and TearDown clears them with
// null pointers. _ips and _domains copy a created list into string vectors for comparison. The
// last test uses no fixture and reads the shipped tables.
constexpr uint32_t kGlob = (uint32_t)AREA_CODE_GLOB;
constexpr uint32_t kOvs = (uint32_t)AREA_CODE_OVS;
// Every kind gets one row per entry in this order, and the expected GLOBAL address sequence below
// lists areas in this same order.
const uint32_t kRows[PREDEF_AREA_ROWS] = {AREA_CODE_CN, AREA_CODE_EU, AREA_CODE_NA,   AREA_CODE_AS, AREA_CODE_JP,
                                          AREA_CODE_IN, AREA_CODE_OC, AREA_CODE_SA,   AREA_CODE_AF, AREA_CODE_KR,
                                          AREA_CODE_HKMC, AREA_CODE_US, AREA_CODE_RU, kOvs,         kGlob};

// Normal IPs: CN 4, EU 2, NA 2, KR 1, US 2, OVS 3 (the others none); proxy IPs: NA 1.
// Domains: CN one name per kind, NA none, EU three normal names, OVS and GLOB two per kind.
struct test_tables {
    predef_one_typed_all_area_ips_t ips[ApIpType_kSize]{};
    predef_one_typed_all_area_domains_t domains[ApDomainType_kSize]{};

    // Area codes go into every row of every kind before any contents, because ip() and dom() find
    // their row by matching area_code.
    test_tables()
    {
        for (int k = 0; k < ApIpType_kSize; ++k) {
            ips[k].ip_type = (ap_ip_type_e)k;
            for (int r = 0; r < PREDEF_AREA_ROWS; ++r) ips[k].areas_ips[r].area_code = kRows[r];
        }
        for (int k = 0; k < ApDomainType_kSize; ++k) {
            domains[k].domain_type = (ap_domain_type_e)k;
            for (int r = 0; r < PREDEF_AREA_ROWS; ++r) domains[k].areas_domains[r].area_code = kRows[r];
        }
        ip(ApIpType_kNormalIp, AREA_CODE_CN, {"127.0.1.1", "127.0.1.2", "127.0.1.3", "127.0.1.4"});
        ip(ApIpType_kNormalIp, AREA_CODE_EU, {"127.0.3.1", "127.0.3.2"});
        ip(ApIpType_kNormalIp, AREA_CODE_NA, {"127.0.2.1", "127.0.2.2"});
        ip(ApIpType_kNormalIp, AREA_CODE_KR, {"127.0.10.1"});
        ip(ApIpType_kNormalIp, AREA_CODE_US, {"127.0.12.1", "127.0.12.2"});
        ip(ApIpType_kNormalIp, kOvs, {"127.0.14.1", "127.0.14.2", "127.0.14.3"});
        ip(ApIpType_kNormalIp, kGlob, {"127.0.15.1"});  // never taken: GLOB spreads over the areas
        ip(ApIpType_kProxyIp, AREA_CODE_NA, {"127.1.2.1"});
        for (int k = 0; k < ApDomainType_kSize; ++k) {
            const std::string kind = std::to_string(k);
            dom(k, AREA_CODE_CN, {"cn" + kind + ".example"});
            dom(k, kOvs, {"ovs" + kind + "a.example", "ovs" + kind + "b.example"});
            dom(k, kGlob, {"glob" + kind + "a.example", "glob" + kind + "b.example"});
        }
        dom(ApDomainType_kNormalAp, AREA_CODE_EU, {"eu-a.example", "eu-b.example", "eu-c.example"});
    }
    // Stores the string-literal pointers as they are, since literals live for the whole program.
    // Each row with a matching code is filled, and an area absent from kRows is silently ignored.
    void ip(int kind, uint32_t area, std::vector<const char *> v)
    {
        for (auto &row : ips[kind].areas_ips) {
            if (row.area_code != area) continue;
            row.ip_cnt = (uint32_t)v.size();
            for (size_t i = 0; i < v.size(); ++i) row.ips[i] = v[i];
        }
    }
    // Domain names are built at run time, so keep() stores each one before its pointer goes into
    // the table.
    void dom(int kind, uint32_t area, strings v)
    {
        for (auto &row : domains[kind].areas_domains) {
            if (row.area_code != area) continue;
            row.domain_cnt = (uint32_t)v.size();
            for (size_t i = 0; i < v.size(); ++i) row.domains[i] = keep(v[i]);
        }
    }
    // names is a std::list so earlier strings never move when more are added; with a vector a
    // later push_back could reallocate and leave stored c_str() pointers dangling. The pointers
    // live only as long as this object.
    const char *keep(const std::string &s)
    {
        names.push_back(s);
        return names.back().c_str();
    }
    std::list<std::string> names;
};

// Copies ip_cnt entries of one kind into strings, so results compare by content rather than by
// pointer.
strings _ips(const predefine_ip_list_t *l, int kind)
{
    strings out;
    for (uint32_t i = 0; i < l->default_ips_[kind].ip_cnt; ++i) out.emplace_back(l->default_ips_[kind].ip_arr[i]);
    return out;
}

strings _domains(const predefine_ip_list_t *l, int kind)
{
    strings out;
    for (uint32_t i = 0; i < l->default_domains_[kind].domain_cnt; ++i)
        out.emplace_back(l->default_domains_[kind].domain_arr[i]);
    return out;
}

class ServerList : public ::testing::Test {
   protected:
    void SetUp() override { predefine_ip_list_test_set_tables(tables.ips, tables.domains); }
    void TearDown() override { predefine_ip_list_test_set_tables(nullptr, nullptr); }
    test_tables tables;
};

// One expected outcome of predefine_ip_list_create for an area mask and domain-limit flag.
struct selection_case {
    uint32_t area;
    bool domain_limit;
    const char *name;
    strings normal_ips;
    strings proxy_ips;
    size_t domains_per_kind;  // 0 or 1
};

TEST_F(ServerList, SelectionPerAreaCode)
{
    // For 0x3 the CN row has four addresses and the 127.0.2 row two, so rounds give 1.1 and 2.1,
    // then 1.2 and 2.2, and the last round finds only CN left: 1.3, then 1.4. With domain_limit
    // true no addresses come back, but each kind still gets its one domain. KR has no domain
    // names, so it expects zero per kind.
    const selection_case cases[] = {
        // Two areas: first of each in row order, then the second of each, then what is left.
        {0x3, false, "CN,US", {"127.0.1.1", "127.0.2.1", "127.0.1.2", "127.0.2.2", "127.0.1.3", "127.0.1.4"},
         {"127.1.2.1"}, 0},
        {0x802, false, "US,US", {"127.0.2.1", "127.0.12.1", "127.0.2.2", "127.0.12.2"}, {"127.1.2.1"}, 0},
        {AREA_CODE_CN, false, "CN", {"127.0.1.1", "127.0.1.2", "127.0.1.3", "127.0.1.4"}, {}, 1},
        {AREA_CODE_KR, false, "KR", {"127.0.10.1"}, {}, 0},
        {AREA_CODE_CN, true, "CN", {}, {}, 1},
        {kGlob,
         false,
         "GLOBAL",
         {"127.0.1.1", "127.0.3.1", "127.0.2.1", "127.0.10.1", "127.0.12.1", "127.0.1.2", "127.0.3.2", "127.0.2.2",
          "127.0.12.2", "127.0.1.3", "127.0.1.4"},
         {"127.1.2.1"},
         1},
        // OVS: every area but CN by name, the OVS row alone by address.
        {kOvs, false, "US,EU,AS,JP,IN,OC,SA,AF,KR,HK,US,RU", {"127.0.14.1", "127.0.14.2", "127.0.14.3"}, {}, 1},
        {kGlob, true, "GLOBAL", {}, {}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.area << " limit " << c.domain_limit);
        predefine_ip_list_t *l = predefine_ip_list_create(c.area, c.domain_limit);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->area_code_, c.area);
        // The area count is expected to equal the number of set bits in the mask, so 0x802 gives
        // 2.
        EXPECT_EQ(l->area_count_, (uint32_t)__builtin_popcount(c.area));
        EXPECT_STREQ(l->area_code_name_, c.name);
        EXPECT_EQ(_ips(l, ApIpType_kNormalIp), c.normal_ips);
        EXPECT_EQ(_ips(l, ApIpType_kProxyIp), c.proxy_ips);
        // Only the number of domains per kind is checked here; which name is picked is checked by
        // the next test.
        for (int k = 0; k < ApDomainType_kSize; ++k) EXPECT_EQ(_domains(l, k).size(), c.domains_per_kind) << k;
        predefine_ip_list_destroy(l);
    }
}

TEST_F(ServerList, TheOneDomainComesFromTheAreasRow)
{
    struct domain_case {
        uint32_t area;
        int kind;
        std::set<std::string> row;
    };
    // The expected names depend on enum values: dom() names each kind by its number, so
    // kReportEdgeAp must map to cn2 and kProxyAp to ovs1. EU has names only for kNormalAp.
    const domain_case cases[] = {
        {AREA_CODE_CN, ApDomainType_kNormalAp, {"cn0.example"}},
        {AREA_CODE_CN, ApDomainType_kReportEdgeAp, {"cn2.example"}},
        {AREA_CODE_EU, ApDomainType_kNormalAp, {"eu-a.example", "eu-b.example", "eu-c.example"}},
        {kOvs, ApDomainType_kProxyAp, {"ovs1a.example", "ovs1b.example"}},
        {kGlob, ApDomainType_kNormalAp, {"glob0a.example", "glob0b.example"}},
    };
    for (const auto &c : cases) {
        std::set<std::string> seen;
        // The pick is random, and 200 draws make it near certain that every name appears. A row of
        // three misses a given name with probability (2/3)^200.
        for (int i = 0; i < 200; ++i) {
            predefine_ip_list_t *l = predefine_ip_list_create(c.area, false);
            const strings d = _domains(l, c.kind);
            ASSERT_EQ(d.size(), 1u);
            seen.insert(d[0]);
            predefine_ip_list_destroy(l);
        }
        // Every name of the row is chosen sometimes, and nothing else ever is.
        EXPECT_EQ(seen, c.row) << std::hex << c.area << " kind " << c.kind;
    }
}

TEST_F(ServerList, ChoosingADomainLeavesTheApplicationsRandomSequenceAlone)
{
    // Reseeding with the same value and calling create in between must still yield the same first
    // rand(), so the domain pick must neither draw from nor reseed the C library generator.
    srand(1234);
    const int first = rand();
    srand(1234);
    predefine_ip_list_destroy(predefine_ip_list_create(AREA_CODE_EU, false));
    EXPECT_EQ(rand(), first);
}

TEST_F(ServerList, AreaCodeZeroIsRefused)
{
    // Captures debug log output so the refusal message can be searched; the text is taken while
    // capture is still running.
    velmo_test::debug_log_capture log;
    ASSERT_TRUE(log.start("server_list_test"));
    EXPECT_EQ(predefine_ip_list_create(0, false), nullptr);
    const std::string text = log.text();
    log.stop();
    EXPECT_NE(text.find("area_code: 0 is invalid"), std::string::npos) << text;
}

// A plain TEST without the fixture, so no tables are injected and the shipped default lists are
// read.
TEST(ServerListShipped, TablesAreEmptyAndGlobalStillNamesItsArea)
{
    for (const auto &kind : default_predefine_ip_list)
        for (const auto &row : kind.areas_ips) EXPECT_EQ(row.ip_cnt, 0u);
    for (const auto &kind : default_predefine_domain_list)
        for (const auto &row : kind.areas_domains) EXPECT_EQ(row.domain_cnt, 0u);
    // The report-edge rows list NA before EU; the other kinds EU before NA.
    EXPECT_EQ(default_predefine_domain_list[ApDomainType_kReportEdgeAp].areas_domains[1].area_code,
              (uint32_t)AREA_CODE_NA);
    EXPECT_EQ(default_predefine_domain_list[ApDomainType_kNormalAp].areas_domains[1].area_code,
              (uint32_t)AREA_CODE_EU);
    // Even with every shipped row empty, GLOB still yields a list named GLOBAL whose address and
    // domain arrays are empty.
    predefine_ip_list_t *l = predefine_ip_list_create(kGlob, false);
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(l->area_code_name_, "GLOBAL");
    EXPECT_TRUE(_ips(l, ApIpType_kNormalIp).empty());
    EXPECT_TRUE(_domains(l, ApDomainType_kNormalAp).empty());
    predefine_ip_list_destroy(l);
}

}  // namespace

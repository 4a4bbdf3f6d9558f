// The built-in server tables. They are deployment data: this build ships every row empty, so the
// library contacts no server until the application configures one ("rtc.local_ap_list") or a
// deployment names its tables with the CMake option VELMO_SERVER_LIST_FILE. That file holds one line
// per row that has entries, for example
//
//     VELMO_SERVER_IPS(ApIpType_kNormalIp, AREA_CODE_CN, "ip-1", "ip-2")
//     VELMO_SERVER_DOMAINS(ApDomainType_kReportEdgeAp, AREA_CODE_GLOB, "name-1")
//
// with at most 5 entries per row, IPv4 literals for the IP kinds, and each (kind, area) at most once;
// a file that breaks these rules does not compile.
#include <stddef.h>

#include <array>
#include <initializer_list>

#include "rtc_server_list.h"
#include "velmo_rtc_api.h"

namespace {

struct table_line {
    bool is_ip;
    int kind;
    uint32_t area;
    std::array<const char *, PREDEF_PER_AREA_MAX> v;
    uint32_t n;
};

// Not constexpr: reaching one of these while building the tables stops the compilation.
void too_many_entries_in_a_row() {}
void not_an_ipv4_literal() {}
void unknown_kind() {}
void row_given_twice() {}

constexpr bool _is_ipv4_literal(const char *s)
{
    int parts = 0;
    while (true) {
        int value = 0;
        int digits = 0;
        while (*s >= '0' && *s <= '9') {
            value = value * 10 + (*s - '0');
            if (++digits > 3 || value > 255) return false;
            ++s;
        }
        if (digits == 0) return false;
        ++parts;
        if (*s == '\0') return parts == 4;
        if (*s != '.' || parts == 4) return false;
        ++s;
    }
}

constexpr table_line _line(bool is_ip, int kind, uint32_t area, std::initializer_list<const char *> values)
{
    table_line l{is_ip, kind, area, {}, 0};
    if (values.size() > PREDEF_PER_AREA_MAX) too_many_entries_in_a_row();
    for (const char *v : values) {
        if (is_ip && !_is_ipv4_literal(v)) not_an_ipv4_literal();
        l.v[l.n++] = v;
    }
    return l;
}

#define VELMO_SERVER_IPS(kind, area, ...) _line(true, (kind), (uint32_t)(area), {__VA_ARGS__}),
#define VELMO_SERVER_DOMAINS(kind, area, ...) _line(false, (kind), (uint32_t)(area), {__VA_ARGS__}),

constexpr table_line kLines[] = {
#ifdef VELMO_SERVER_LIST_FILE
#include VELMO_SERVER_LIST_FILE
#endif
    table_line{false, -1, 0, {}, 0},  // end mark, so the list is never empty
};

#undef VELMO_SERVER_IPS
#undef VELMO_SERVER_DOMAINS

constexpr uint32_t kRows[PREDEF_AREA_ROWS] = {
    AREA_CODE_CN, AREA_CODE_EU, AREA_CODE_NA,   AREA_CODE_AS, AREA_CODE_JP,           AREA_CODE_IN,
    AREA_CODE_OC, AREA_CODE_SA, AREA_CODE_AF,   AREA_CODE_KR, AREA_CODE_HKMC,         AREA_CODE_US,
    AREA_CODE_RU, (uint32_t)AREA_CODE_OVS, (uint32_t)AREA_CODE_GLOB,
};
// The report-edge kind lists NA before EU.
constexpr uint32_t kReportEdgeRows[PREDEF_AREA_ROWS] = {
    AREA_CODE_CN, AREA_CODE_NA, AREA_CODE_EU,   AREA_CODE_AS, AREA_CODE_JP,           AREA_CODE_IN,
    AREA_CODE_OC, AREA_CODE_SA, AREA_CODE_AF,   AREA_CODE_KR, AREA_CODE_HKMC,         AREA_CODE_US,
    AREA_CODE_RU, (uint32_t)AREA_CODE_OVS, (uint32_t)AREA_CODE_GLOB,
};

template <typename Row>
constexpr void _fill(Row &row, const table_line &l, uint32_t &count, const char *(&out)[PREDEF_PER_AREA_MAX])
{
    (void)row;
    if (count != 0) row_given_twice();
    for (uint32_t i = 0; i < l.n; ++i) out[i] = l.v[i];
    count = l.n;
}

struct tables {
    predef_one_typed_all_area_ips_t ips[ApIpType_kSize]{};
    predef_one_typed_all_area_domains_t domains[ApDomainType_kSize]{};
};

constexpr tables _build()
{
    tables t{};
    for (int k = 0; k < ApIpType_kSize; ++k) {
        t.ips[k].ip_type = (ap_ip_type_e)k;
        for (int r = 0; r < PREDEF_AREA_ROWS; ++r) t.ips[k].areas_ips[r].area_code = kRows[r];
    }
    for (int k = 0; k < ApDomainType_kSize; ++k) {
        t.domains[k].domain_type = (ap_domain_type_e)k;
        const uint32_t *rows = k == ApDomainType_kReportEdgeAp ? kReportEdgeRows : kRows;
        for (int r = 0; r < PREDEF_AREA_ROWS; ++r) t.domains[k].areas_domains[r].area_code = rows[r];
    }
    for (const table_line &l : kLines) {
        if (l.kind < 0) continue;
        if (l.kind >= (l.is_ip ? (int)ApIpType_kSize : (int)ApDomainType_kSize)) unknown_kind();
        bool placed = false;
        for (int r = 0; r < PREDEF_AREA_ROWS; ++r) {
            if (l.is_ip) {
                auto &row = t.ips[l.kind].areas_ips[r];
                if (row.area_code != l.area) continue;
                _fill(row, l, row.ip_cnt, row.ips);
            } else {
                auto &row = t.domains[l.kind].areas_domains[r];
                if (row.area_code != l.area) continue;
                _fill(row, l, row.domain_cnt, row.domains);
            }
            placed = true;
        }
        if (!placed) unknown_kind();
    }
    return t;
}

constexpr tables kTables = _build();

}  // namespace

const predef_one_typed_all_area_ips_t default_predefine_ip_list[ApIpType_kSize] = {kTables.ips[0], kTables.ips[1]};
const predef_one_typed_all_area_domains_t default_predefine_domain_list[ApDomainType_kSize] = {
    kTables.domains[0], kTables.domains[1], kTables.domains[2]};

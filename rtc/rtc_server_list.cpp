/*
 * Builds the per-area selection of built-in server addresses and domain names from constant
 * tables, compiled in or set by the test hook. predefine_ip_list_create names the area code,
 * interleaves each IP kind's rows round by round and picks one random domain per domain kind. The
 * result owns only its pointer arrays and name; the texts stay the table's.
 * predefine_ip_list_destroy releases all of it.
 */
#include "rtc_server_list.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <random>

#include "huro_mm.h"
#include "huro_time.h"
#include "rtc_log.h"
#include "velmo_rtc_api.h"

namespace {

// Whole-code values compared for equality, unlike the single-area bits tested with &.
constexpr uint32_t kGlob = (uint32_t)AREA_CODE_GLOB;
constexpr uint32_t kOvs = (uint32_t)AREA_CODE_OVS;
// Room for every row's capped entries at once, so the IP spread cannot overrun its buffer.
constexpr size_t kIpsBufMax = PREDEF_AREA_ROWS * PREDEF_PER_AREA_MAX;
constexpr int kSpreadRounds = PREDEF_PER_AREA_MAX;

struct area_name_part {
    uint32_t code;
    const char *text;
};
constexpr area_name_part kAreaNames[] = {
    {AREA_CODE_CN, "CN,"}, {AREA_CODE_NA, "US,"}, {AREA_CODE_EU, "EU,"}, {AREA_CODE_AS, "AS,"},
    {AREA_CODE_JP, "JP,"}, {AREA_CODE_IN, "IN,"}, {AREA_CODE_OC, "OC,"}, {AREA_CODE_SA, "SA,"},
    {AREA_CODE_AF, "AF,"}, {AREA_CODE_KR, "KR,"}, {AREA_CODE_HKMC, "HK,"}, {AREA_CODE_US, "US,"},
    {AREA_CODE_RU, "RU,"},
};

// Null means the compiled-in tables; only the test hook stores here.
std::atomic<const predef_one_typed_all_area_ips_t *> s_ips{nullptr};
std::atomic<const predef_one_typed_all_area_domains_t *> s_domains{nullptr};

const predef_one_typed_all_area_ips_t *_ip_tables()
{
    const auto *t = s_ips.load();
    return t != nullptr ? t : default_predefine_ip_list;
}

const predef_one_typed_all_area_domains_t *_domain_tables()
{
    const auto *t = s_domains.load();
    return t != nullptr ? t : default_predefine_domain_list;
}

// The domain choice has its own generator, so the application's rand() sequence is left alone.
uint32_t _random_below(uint32_t n)
{
    // The generator is shared by all callers, so the mutex serialises its use; it is seeded once,
    // on the first call.
    static std::mutex lock;
    static std::minstd_rand gen{(uint32_t)huro_tick_now() ^ std::random_device{}()};
    std::lock_guard<std::mutex> guard(lock);
    // n must be nonzero; the domain picker only calls this with 1..5.
    return (uint32_t)(gen() % n);
}

// Joins the names of the set bits in kAreaNames order, e.g. the CN and EU bits give "CN,EU". A
// code matching no part gives "". The caller owns the copy.
char *_area_code_name(uint32_t area_code)
{
    char buf[PREDEF_AREA_NAME_MAX] = {0};
    if (area_code == kGlob) {
        snprintf(buf, sizeof buf, "GLOBAL");
    } else {
        size_t len = 0;
        for (const auto &part : kAreaNames) {
            if (!(area_code & part.code)) continue;
            len += (size_t)snprintf(buf + len, sizeof buf - len, "%s", part.text);
        }
        if (len > 0 && buf[len - 1] == ',') buf[len - 1] = '\0';
    }
    return huro_strdup(buf);
}

const char **_copy_array(const char *const *src, uint32_t n)
{
    // Pointers alone are copied; zero entries give no array, so ip_arr or domain_arr stays null.
    if (n == 0) return nullptr;
    auto **arr = static_cast<const char **>(huro_calloc(n, sizeof(char *)));
    memcpy(arr, src, n * sizeof(char *));
    return arr;
}

// The addresses of one kind for the area code: the first of every selected area in row order, then the
// second of each, and so on; the OVS code takes the OVS row alone.
void _predef_get_area_evenly_ips(const predef_one_typed_all_area_ips_t *table, uint32_t area_code,
                                 predef_one_typed_sel_area_ips_t *out)
{
    const char *buf[kIpsBufMax];
    uint32_t count = 0;
    // Next unread entry of each row. E.g. rows A with 3 entries and B with 1 give A0,B0 in round
    // 0, then A1, then A2.
    uint32_t position[PREDEF_AREA_ROWS] = {0};
    for (int round = 0; round < kSpreadRounds; ++round) {
        for (int r = 0; r < PREDEF_AREA_ROWS; ++r) {
            const predef_one_area_ips_t &row = table->areas_ips[r];
            const uint32_t n = row.ip_cnt < PREDEF_PER_AREA_MAX ? row.ip_cnt : PREDEF_PER_AREA_MAX;
            if (row.area_code == kGlob) continue;
            if (row.area_code == kOvs) {
                // The OVS row is kept only for the exact OVS code; then count is reset and the
                // rest of the round is skipped, so each round ends with just that row.
                if (area_code != kOvs) continue;
                for (count = 0; count < n; ++count) buf[count] = row.ips[count];
                break;
            }
            if (!(row.area_code & area_code) || position[r] >= n) continue;
            buf[count++] = row.ips[position[r]++];
        }
    }
    out->ip_type = table->ip_type;
    out->ip_cnt = count;
    out->ip_arr = _copy_array(buf, count);
}

// One name of the kind's row for the area code, chosen at random; none for several areas.
void _predef_get_area_evenly_domains(const predef_one_typed_all_area_domains_t *table, uint32_t area_code,
                                     predef_one_typed_sel_area_domains_t *out)
{
    out->domain_type = table->domain_type;
    out->domain_cnt = 0;
    out->domain_arr = nullptr;
    // A code with several area bits matches no row, so it gets no name.
    const bool single = area_code == kGlob || area_code == kOvs || __builtin_popcount(area_code) == 1;
    const predef_one_area_domain_t *row = nullptr;
    if (single) {
        for (const auto &r : table->areas_domains) {
            if (r.area_code == area_code) {
                row = &r;
                break;
            }
        }
    }
    const uint32_t n = row == nullptr ? 0 : (row->domain_cnt < PREDEF_PER_AREA_MAX ? row->domain_cnt : PREDEF_PER_AREA_MAX);
    // Also reached for an empty row, as every row of the default build is.
    if (n == 0) {
        RTC_LOG0(RTC_LOG_NOTICE, "dns_buffer is null\n");
        return;
    }
    const char *buf[PREDEF_PER_AREA_MAX];
    for (uint32_t i = 0; i < n; ++i) buf[i] = row->domains[i];
    // Swaps each slot with a random one; only the first slot is kept.
    for (uint32_t j = 0; j < n; ++j) {
        const uint32_t k = _random_below(n);
        const char *tmp = buf[j];
        buf[j] = buf[k];
        buf[k] = tmp;
    }
    out->domain_cnt = 1;
    out->domain_arr = _copy_array(buf, 1);
}

}  // namespace

extern "C" {

predefine_ip_list_t *predefine_ip_list_create(uint32_t area_code, bool domain_limit)
{
    auto *self = static_cast<predefine_ip_list_t *>(huro_calloc(1, sizeof(predefine_ip_list_t)));
    self->area_code_ = area_code;
    self->area_code_name_ = _area_code_name(area_code);
    self->area_count_ = (uint32_t)__builtin_popcount(area_code);
    // The ip and domain arrays are still null from calloc, so destroy can release the partial
    // record.
    if (self->area_count_ == 0) {
        RTC_LOG0(RTC_LOG_ERROR, "area_code: %u is invalid\n", area_code);
        predefine_ip_list_destroy(self);
        return nullptr;
    }
    const predef_one_typed_all_area_ips_t *ips = _ip_tables();
    for (int k = 0; k < ApIpType_kSize; ++k) {
        self->default_ips_[k].ip_type = (ap_ip_type_e)k;
        // With domain_limit each IP kind keeps its type but has no entries.
        if (!domain_limit) _predef_get_area_evenly_ips(&ips[k], area_code, &self->default_ips_[k]);
    }
    const predef_one_typed_all_area_domains_t *domains = _domain_tables();
    for (int k = 0; k < ApDomainType_kSize; ++k)
        _predef_get_area_evenly_domains(&domains[k], area_code, &self->default_domains_[k]);
    return self;
}

// Resets the domain fields as well, so the record stays valid if only the domains are dropped.
void _predef_destroy_default_domains(predefine_ip_list_t *self)
{
    if (self == nullptr) return;
    for (auto &d : self->default_domains_) {
        huro_free(d.domain_arr);
        d.domain_arr = nullptr;
        d.domain_cnt = 0;
    }
}

void predefine_ip_list_destroy(predefine_ip_list_t *self)
{
    if (self == nullptr) return;
    huro_free(self->area_code_name_);
    for (auto &ip : self->default_ips_) huro_free(ip.ip_arr);
    _predef_destroy_default_domains(self);
    huro_free(self);
}

#ifdef VELMO_TESTING
void predefine_ip_list_test_set_tables(const predef_one_typed_all_area_ips_t *ips,
                                       const predef_one_typed_all_area_domains_t *domains)
{
    s_ips.store(ips);
    s_domains.store(domains);
}
#endif

}  // extern "C"

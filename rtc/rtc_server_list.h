/* Built-in server lists: constant tables of server addresses and domain names per area, and the
 * selection for one area code that the access points, the report service and the address requests
 * start from. The tables are deployment data: the default build ships them empty, and the CMake
 * option VELMO_SERVER_LIST_FILE names a file that fills them (see rtc_server_list_data.h). */
#ifndef RTC_SERVER_LIST_H
#define RTC_SERVER_LIST_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { ApIpType_kNormalIp = 0, ApIpType_kProxyIp = 1, ApIpType_kSize = 2 } ap_ip_type_e;
typedef enum {
    ApDomainType_kNormalAp = 0,
    ApDomainType_kProxyAp = 1,
    ApDomainType_kReportEdgeAp = 2,
    ApDomainType_kSize = 3
} ap_domain_type_e;

/* Rows per kind (one per area code, OVS and GLOB included) and entries per row. */
#define PREDEF_AREA_ROWS 15
#define PREDEF_PER_AREA_MAX 5
#define PREDEF_AREA_NAME_MAX 100

typedef struct {
    uint32_t area_code;
    uint32_t ip_cnt;
    const char *ips[PREDEF_PER_AREA_MAX]; /* IPv4 texts */
} predef_one_area_ips_t;

typedef struct {
    ap_ip_type_e ip_type;
    predef_one_area_ips_t areas_ips[PREDEF_AREA_ROWS];
} predef_one_typed_all_area_ips_t;

typedef struct {
    uint32_t area_code;
    uint32_t domain_cnt;
    const char *domains[PREDEF_PER_AREA_MAX];
} predef_one_area_domain_t;

typedef struct {
    ap_domain_type_e domain_type;
    predef_one_area_domain_t areas_domains[PREDEF_AREA_ROWS];
} predef_one_typed_all_area_domains_t;

typedef struct {
    ap_ip_type_e ip_type;
    uint32_t ip_cnt;
    const char **ip_arr; /* owned array; the texts are the table's */
} predef_one_typed_sel_area_ips_t;

typedef struct {
    ap_domain_type_e domain_type;
    uint32_t domain_cnt;
    const char **domain_arr; /* owned array; the texts are the table's */
} predef_one_typed_sel_area_domains_t;

/* The selection for one area code (the service's predef_ips). */
typedef struct predefine_ip_list {
    uint32_t area_code_;
    uint32_t area_count_;   /* set bits of the area code */
    char *area_code_name_;  /* owned: "CN,US", "GLOBAL", ... */
    predef_one_typed_sel_area_ips_t default_ips_[ApIpType_kSize];
    predef_one_typed_sel_area_domains_t default_domains_[ApDomainType_kSize];
} predefine_ip_list_t;

/* The tables compiled into this build. */
extern const predef_one_typed_all_area_ips_t default_predefine_ip_list[ApIpType_kSize];
extern const predef_one_typed_all_area_domains_t default_predefine_domain_list[ApDomainType_kSize];

/* The selection for `area_code` (a bit mask; 0 is invalid): IP addresses spread evenly over the
 * areas (none with domain_limit), one domain name per kind chosen at random. NULL on failure. */
predefine_ip_list_t *predefine_ip_list_create(uint32_t area_code, bool domain_limit);
/* NULL is ignored. */
void predefine_ip_list_destroy(predefine_ip_list_t *self);
void _predef_destroy_default_domains(predefine_ip_list_t *self);

#ifdef VELMO_TESTING
/* Tables that predefine_ip_list_create uses instead of the compiled-in ones; NULLs restore those. */
void predefine_ip_list_test_set_tables(const predef_one_typed_all_area_ips_t *ips,
                                       const predef_one_typed_all_area_domains_t *domains);
#endif

#ifdef __cplusplus
}
#endif

#endif

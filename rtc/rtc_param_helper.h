/* JSON parameters of velmo_rtc_set_params: the registry of known keys, parsing a document into typed
 * entries and running their checkers (application thread), and the handlers that change the
 * configuration record (service thread). */
#ifndef RTC_PARAM_HELPER_H
#define RTC_PARAM_HELPER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct cJSON;
struct rtc_service;

typedef enum {
    CFG_PARAM_ENUM_NETWORK = 0,
    CFG_PARAM_ENUM_PROXY_TYPE = 1,
    CFG_PARAM_ENUM_PROXY_SERVER = 2,
    CFG_PARAM_ENUM_ENCRYPTION = 3,
    CFG_PARAM_ENUM_DREM_LIST = 4,
    CFG_PARAM_ENUM_VELMO_CC_VER = 5,
    CFG_PARAM_ENUM_LOCAL_AP_LIST = 6,
    CFG_PARAM_ENUM_ENABLE_JORV_ENCRYPTION = 7,
    CFG_PARAM_ENUM_INTEROP_WEBCHAT = 8,
    CFG_PARAM_ENUM_NET_MTU = 9,
} rtc_cfg_type;

/* Bits of the JSON value types an entry accepts (the JSON library's type values). */
#define PARAM_VAL_FALSE 1
#define PARAM_VAL_TRUE 2
#define PARAM_VAL_NULL 4
#define PARAM_VAL_NUMBER 8
#define PARAM_VAL_STRING 16
#define PARAM_VAL_ARRAY 32
#define PARAM_VAL_OBJECT 64

#define PARAM_HELPER_MAX 10

typedef struct rtc_param_helper rtc_param_helper_t;

struct rtc_param_helper {
    rtc_cfg_type cfg_enum;
    const char *cfg_key;
    struct cJSON *cfg_val; /* the member of the parsed document; none in the registry */
    int val_type;          /* PARAM_VAL_ bits */
    struct rtc_service *context;
    int (*checker)(rtc_param_helper_t *helper); /* 0, or negative */
    int (*handler)(rtc_param_helper_t *helper); /* 0, or negative */
    void (*priv_free)(rtc_param_helper_t *helper);
    void *priv_data; /* what the checker prepared for the handler */
};

typedef struct {
    struct cJSON *cfg_doc; /* owned */
    int helper_cnt;
    rtc_param_helper_t *helper_arr; /* owned, helper_cnt entries in document order */
} rtc_param_helper_parsed_t;

/* Registers the six parameters with the service as context. Service start-up. */
void param_helper_mod_init(struct rtc_service *service);
/* Copies `helper` into the next free slot: 0, or -1 for none or a full registry. */
int param_helper_mod_register(const rtc_param_helper_t *helper);
/* Empties the registry. Service shut-down. */
void param_helper_mod_fini(struct rtc_service *service);

/* A new parse result for a JSON object of 1..10 registered keys, or none (logged). */
rtc_param_helper_parsed_t *param_helper_parse(const char *params);
/* 0 when every checker accepted, -1 otherwise. */
int param_helper_parsed_check(rtc_param_helper_parsed_t *parsed);
void param_helper_parsed_free(rtc_param_helper_parsed_t *parsed);

/* Applies a changed local access-point configuration to the running service: the service core's
 * service_set_local_ap_config, installed by the service start-up. Without one, only the record
 * changes. */
typedef void (*param_local_ap_apply_f)(struct rtc_service *service);
void param_helper_set_local_ap_apply(param_local_ap_apply_f apply);

#ifdef __cplusplus
}
#endif

#endif

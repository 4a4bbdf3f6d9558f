/* The process-wide configuration record: settings that outlive a single connection. It is reset to
 * its defaults at every service start and stop; the JSON parameters and the all-connection forms of
 * the bandwidth and FEC calls change it on the service thread, and channels copy from it when they
 * join. The network MTU and the FEC setting are also read from application threads: use the
 * accessors below for those, never the fields. */
#ifndef RTC_SERVICE_CFG_H
#define RTC_SERVICE_CFG_H

#include <stdbool.h>
#include <stdint.h>

#include "quon/quon_base.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RTC_NET_MTU_DEFAULT 1400
#define RTC_NET_MTU_MIN 576
#define RTC_NET_MTU_MAX 1500

#define LOCAL_AP_LIST_MAX 5
#define LOCAL_AP_PORT 8004

typedef enum {
    ConnectivityFirst = 0, /* configured servers and the built-in ones */
    LocalOnly = 1,         /* configured servers only */
} local_proxy_mode_e;

/* The configured local access points. In the record the texts are the record's own copies. */
typedef struct {
    bool is_set;
    uint16_t port;
    char *ip_list[LOCAL_AP_LIST_MAX];
    int ip_list_size;
    char *domain_list[LOCAL_AP_LIST_MAX];
    int domain_list_size;
    local_proxy_mode_e mode;
} local_ap_config_t;

/* FEC setting of all connections (the record) or of one channel. */
typedef struct {
    bool enable;
    int8_t ratio; /* -1 automatic, otherwise a fixed ratio */
} fec_user_config_t;

struct crypt_mgr_config;

typedef struct {
    bool is_seted; /* 0 only before the first service start */
    int network_type;
    int bwe_set_bps; /* 1 once bitrates were given for all connections */
    int64_t bwe_min_bps;
    int64_t bwe_max_bps;
    int64_t bwe_start_bps;
    int velmo_cc_ver;
    int velmo_net_mtu;                     /* bytes; read through service_cfg_net_mtu() */
    quon_vector_t drem_list;               /* huro_sk_addr_t elements: configured media edge servers */
    local_ap_config_t local_ap;
    fec_user_config_t fec_config;          /* read through service_cfg_fec_config() off the service thread */
    struct crypt_mgr_config *crypto_config; /* owned; none when never configured */
    bool enable_jorv_encryption;
    bool interop_webchat;
} rtc_service_cfg_t;

/* Defaults into the record, with an empty media edge list. First step of the service start-up. */
void service_cfg_init(void);
/* The record; never none. */
rtc_service_cfg_t *service_cfg_current(void);
/* Defaults into the record when it never held any. */
void service_cfg_set_default_if_needed(void);
/* Releases what the record owns and puts the defaults back. Service shut-down. */
void service_cfg_fini(void);

/* The configured network MTU (the default before the first service start); safe on any thread. */
int service_cfg_net_mtu(void);
/* Stores a network MTU (576..1500; other values are ignored). The record's one writer of the MTU. */
void service_cfg_set_net_mtu(int mtu);
/* The configured FEC setting; safe on any thread. */
fec_user_config_t service_cfg_fec_config(void);
/* Stores the FEC setting for all connections (service thread). */
void service_cfg_set_fec_config(fec_user_config_t config);

/* Replaces the local access-point configuration with copies of `config`'s texts. */
void service_cfg_set_local_ap(const local_ap_config_t *config);

#ifdef __cplusplus
}
#endif

#endif

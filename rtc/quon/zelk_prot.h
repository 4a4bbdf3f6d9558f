/* zelk protocol records: the create-channel request a channel sends to its access point and the answer
 * naming the drem media edge servers. Server type 0 in both directions. */
#ifndef QUON_ZELK_PROT_H
#define QUON_ZELK_PROT_H

#include <stdint.h>

#include "huro_marshalling.h"
#include "quon/ap_prot.h"
#include "quon/quon_base.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZELK_SERVER_TYPE AP_SERVER_TYPE
#define ZELK_URI_CREATE_CHANNEL_AND_GET_ADDRS_V5 42
#define ZELK_URI_CREATE_CHANNEL_AND_GET_ADDRS_RES_V5 43
/* Answers outside this range are not access-point messages at all. */
#define ZELK_URI_MIN 26
#define ZELK_URI_MAX 76

/* Detail keys of the request and the answer. */
typedef enum {
    AP_DETAIL_KEY_USER_IP = 1,
    AP_DETAIL_KEY_USER_ISP = 2,
    AP_DETAIL_KEY_USER_COUNTRY = 3,
    AP_DETAIL_KEY_APP_CERT = 4,
    AP_DETAIL_KEY_USER_MULTI_IP = 5,
    AP_DETAIL_KEY_USER_ACCOUNT = 6,
    AP_DETAIL_KEY_TARGET_BITRATE = 7,
    AP_DETAIL_KEY_VID = 8,
    AP_DETAIL_KEY_CLIENT_ROLE = 9,
    AP_DETAIL_KEY_SERVER_TYPE = 10,
    AP_DETAIL_KEY_AREA_CODE = 11,
} AP_DETAIL_KEY_TYPE;

/* URI 42, client to server. `detail` holds i32_str_pair_t items; `uid` 0 asks for one. */
typedef struct {
    uint64_t ts;
    quon_bytes_t key;
    quon_string_t channel;
    quon_string_t info;
    quon_vector_t detail;
    uint32_t uid;
} PCreateChannelAndGetAddrs_v5;

/* URI 43, server to client. `addresses` holds ap_addr_info_v2, `detail` i32_str_pair_t items. */
typedef struct {
    uint32_t code;
    cid_t cid;
    user_id_t uid;
    uint64_t server_ts;
    quon_string_t channel;
    quon_vector_t addresses;
    quon_vector_t detail;
} PCreateChannelAndGetAddrs_Res_v5;

extern const huro_type_info_t PCreateChannelAndGetAddrs_v5_struct_type;
extern const huro_type_info_t PCreateChannelAndGetAddrs_Res_v5_struct_type;

/* What a zelk answer hands to the Zelk event report: the answer's code, the access-point address text
 * and the client's public address as that server saw it (NULL when the answer had none). */
typedef struct {
    int32_t sc;
    const char *serverip;
    const char *wanip_str;
} zelk_event_data_t;

#ifdef __cplusplus
}
#endif

#endif

/* Access-point protocol (server type 0): URIs, address kinds, result codes and the records the
 * service sends to and receives from access points. Bodies follow the frame header of net_common.h. */
#ifndef QUON_AP_PROT_H
#define QUON_AP_PROT_H

#include <stdint.h>

#include "huro_marshalling.h"
#include "quon/quon_base.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AP_SERVER_TYPE 0

#define AP_URI_GET_REPORT_AP_ADDRS_REQ 63
#define AP_URI_GET_REPORT_AP_ADDRS_RES 64
#define AP_URI_GET_AP_ADDRS_REQ8 69
#define AP_URI_GET_AP_ADDRS_RES8 70
#define AP_URI_REGISTER_USER_NAME_RES 73
#define AP_URI_GENERIC_RESPONSE 75

/* The URIs the service's access-point dispatch looks up; others are dropped without a line. */
#define AP_URI_DISPATCH_MIN 26
#define AP_URI_DISPATCH_MAX 75

/* Detail key of the address requests that carries the area name. */
#define AP_DETAIL_KEY_AREA 11

/* Bits of the `flag` of an address request: the kinds of servers asked for. */
typedef enum {
    AP_ADDRESS_TYPE_VOICE = 1,
    AP_ADDRESS_TYPE_P2P = 2,
    AP_ADDRESS_TYPE_WEBRTC = 4,
    AP_ADDRESS_TYPE_CDS = 8,
    AP_ADDRESS_TYPE_CDN_DISPATCHER = 16,
    AP_ADDRESS_TYPE_REPORT = 32,
    AP_ADDRESS_TYPE_TDS = 64,
    AP_ADDRESS_TYPE_ZYN = 128,
    AP_ADDRESS_TYPE_WORKER_MANAGER = 256,
    AP_ADDRESS_TYPE_HESK = 512,
    AP_ADDRESS_TYPE_USER_ACCOUNT = 16384,
    AP_ADDRESS_TYPE_PROXY_LBS = 32768,
    AP_ADDRESS_TYPE_CLOUD_PROXY = 65536,
    AP_ADDRESS_TYPE_TCP_PROXY = 131072,
    AP_ADDRESS_TYPE_TLS_PROXY = 262144,
} AP_ADDRESS_TYPE;

/* Result codes of access points and zelk. */
typedef enum {
    AP_RES_CODE_OK = 0,
    AP_RES_CODE_QAX_SERVICE_UNAVAILABLE = 1,
    AP_RES_CODE_NO_CHANNEL_AVAILABLE_CODE = 2,
    AP_RES_CODE_TOO_MANY_USERS = 4,
    AP_RES_CODE_INVALID_APP_ID = 5,
    AP_RES_CODE_MASTER_ZELK_UNAVAILABLE = 6,
    AP_RES_CODE_INVALID_CHANNEL_NAME = 7,
    AP_RES_CODE_INTERNAL_ERROR = 8,
    AP_RES_CODE_NO_AUTHORIZED = 9,
    AP_RES_CODE_TOKEN_TIMEOUT = 10,
    AP_RES_CODE_APP_ID_NO_ACTIVED = 11,
    AP_RES_CODE_INVALID_UID = 12,
    AP_RES_CODE_TOKEN_EXPIRED = 13,
    AP_RES_CODE_DYNAMIC_KEY_NOT_ENABLED = 14,
    AP_RES_CODE_DYNAMIC_ENABLED_BUT_STATIC_KEY = 15,
    AP_RES_CODE_CANNOT_MEET_AREA_DEMAND = 19,
} ap_res_code_t;

/* The on_error code for an access-point or zelk result code (codes of 10000 or more are taken
 * modulo 10000 first); 105 for every code without a meaning of its own, 0 included. */
int ap_res_code_2_velmo_code(uint32_t code);

/* One server address of an answer: `ip` holds 4 (IPv4) or 16 (IPv6) bytes in network order, `port`
 * is a host value; `len` is not used. */
typedef struct {
    uint16_t len;
    quon_bytes_t ip;
    uint16_t port;
    quon_string_t ticket;
} ap_addr_info_v2;

/* URI 69: server addresses asked for during a call (the messaging servers). */
typedef struct {
    quon_string_t sid;
    uint32_t flag; /* AP_ADDRESS_TYPE bits */
    uint64_t opid;
    uint32_t uid;
    quon_string_t key;
    quon_string_t channel;
    quon_vector_t detail; /* i32_str_pair_t */
} PGetAPAddrsReq8;

/* URI 70: the answer. */
typedef struct {
    uint32_t code;
    uint32_t flag;
    uint64_t opid;
    uint32_t cid;
    uint32_t uid;
    uint64_t server_ts;
    quon_string_t cname;
    quon_vector_t addresses; /* ap_addr_info_v2 */
    quon_vector_t detail;    /* i32_str_pair_t */
} PGetAPAddrsRes8;

/* URI 73. */
typedef struct {
    uint32_t code;
    uint64_t opid;
    uint32_t uid;
    quon_string_t name;
    quon_string_t appid;
} PRegisterUserNameRes;

typedef struct {
    uint16_t uri;
    quon_bytes_t body;
} GenericProtocol;

/* URI 75. */
typedef struct {
    uint64_t opid;
    uint32_t flag;
    uint64_t enter_ts;
    uint64_t leave_ts;
    uint32_t code;
    quon_string_t wan_ip;
    GenericProtocol response;
} PApGenericResponse;

extern const huro_type_info_t ap_addr_info_v2_struct_type;
extern const huro_type_info_t ap_addr_info_v2_vector_type;
extern const huro_type_info_t PGetAPAddrsReq8_struct_type;
extern const huro_type_info_t PGetAPAddrsRes8_struct_type;
extern const huro_type_info_t PRegisterUserNameRes_struct_type;
extern const huro_type_info_t GenericProtocol_struct_type;
extern const huro_type_info_t PApGenericResponse_struct_type;

#ifdef __cplusplus
}
#endif

#endif

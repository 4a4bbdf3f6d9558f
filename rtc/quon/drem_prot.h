/* drem protocol records: URIs, records, descriptors and the presence predicates of optional fields. */
#ifndef QUON_DREM_PROT_H
#define QUON_DREM_PROT_H

#include <stdint.h>

#include "huro_marshalling.h"
#include "quon/quon_base.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DREM_URI_VIDEO_DATA4 148
#define DREM_URI_VIDEO_RTCP_FEEDBACK 143
#define DREM_URI_VIDEO_SWITCH_STREAM_REQ 100
#define DREM_URI_VIDEO_REXFER_REQ4 107
#define DREM_URI_VELMO_RTCP_TO_CLIENT 115
#define DREM_URI_VIDEO4_REXFER_RES 149

/* Video4Header.flags */
#define VideoEngineFlagStdCodec 0x08
#define VideoEngineFlagHasIntraRequest 0x10
#define VideoEngineFlagTekro 0x40
#define VIDEO4_HEADER_PROTOCOL_VERSION 10

/* Video4Header.video_type */
#define VIDEO4_TYPE_STREAM_ID_MASK 0x0F
#define VIDEO4_TYPE_NON_KEY_FRAME 0x10

/* Video4Header.reserved */
#define VIDEO_DATA4_RESERVED_WEB_INTEROP 0x1
#define VIDEO_DATA4_RESERVED_ENCRYPTED 0x2
#define VIDEO_DATA4_RESERVED_INSTANT_VIDEO 0x4
#define VIDEO_DATA4_RESERVED_FEC_METHOD 0x38
#define VIDEO_DATA4_RESERVED_FEC_METHOD_SHIFT 3
#define VIDEO_DATA4_RESERVED_X 0x40
#define VIDEO_DATA4_RESERVED_FEC_PKG_CNT 0xFF00
#define VIDEO_DATA4_RESERVED_FEC_PKG_CNT_SHIFT 8

typedef struct {
    cid_t cid;
    user_id_t uid;
    seq_t seq;        /* the stream's packet sequence */
    uint16_t sent_ts; /* low 16 bits of the sender's ms tick */
} PVideoData4Common;

typedef struct {
    uint32_t frame_seq;
    uint16_t n_pkts; /* media + FEC packets of the frame */
    uint16_t subseq; /* index in the frame, from 0 */
    uint8_t video_type;
    uint8_t codec; /* VIDEO_PACKET_TYPE */
    uint8_t flags;
    uint8_t protocol_version;
    uint32_t reserved;
} Video4Header;

typedef struct {
    uint16_t tag;
    quon_vector_t contents; /* u32 values */
} VideoExtension;

/* URI 148. The extension travels only when header.reserved has VIDEO_DATA4_RESERVED_X. */
typedef struct {
    PVideoData4Common common;
    Video4Header header;
    VideoExtension extension;
    quon_bytes_t payload;
} PVideoData4;

/* URI 143: a back-channel message between peers, relayed by the drem server. A receiver ignores a
 * record whose peer_uid is not its own user id. */
typedef struct {
    cid_t cid;          /* of the sender of the record */
    user_id_t uid;      /* of the sender of the record */
    user_id_t peer_uid; /* the user the record is addressed to */
    uint16_t uri;       /* VideoFeedbackPacketType */
    quon_bytes_t payload;
} PVideoRtcpFeedback;

/* URI 149: one kept packet sent again, answering the request whose req_ms it echoes. */
typedef struct {
    uint32_t req_ms;
} PVideo4RexferResCommon;

typedef struct {
    PVideoData4Common common;
    PVideo4RexferResCommon res_common;
    Video4Header header;
    VideoExtension extension;
    quon_bytes_t payload;
} PVideo4RexferRes;

/* URI 107: the requester asks peer_uid for the packets `seqs` (u16 each) of its stream `stream_type`. */
typedef struct {
    cid_t cid;
    user_id_t uid;      /* requester */
    user_id_t peer_uid; /* the sender asked */
    quon_vector_t seqs;
    uint32_t req_ms; /* low 32 bits of the requester's monotonic ms */
    uint8_t stream_type;
} PVideoRexferReq4;

/* URI 100: the requester wants stream (low byte of streamType) of peer_uid; answered by a key frame. */
typedef struct {
    cid_t cid;
    user_id_t uid;
    user_id_t peer_uid;
    uint32_t streamType;
} PVideoSwitchStreamReq;

/* URI 115: a back-channel message from the drem server. */
typedef struct {
    cid_t cid;
    user_id_t uid;
    quon_bytes_t payload;
} PVelmoRTCPToClient;

extern const huro_type_info_t PVideo4RexferResCommon_struct_type;
extern const huro_type_info_t PVideo4RexferRes_struct_type;
extern const huro_type_info_t PVideoRexferReq4_struct_type;
extern const huro_type_info_t PVideoSwitchStreamReq_struct_type;
extern const huro_type_info_t PVelmoRTCPToClient_struct_type;

extern const huro_type_info_t PVideoData4Common_struct_type;
extern const huro_type_info_t Video4Header_struct_type;
extern const huro_type_info_t VideoExtension_struct_type;
extern const huro_type_info_t PVideoData4_struct_type;
extern const huro_type_info_t PVideoRtcpFeedback_struct_type;

/* ---- Session messages: login, ping, renewal, quit, reset (server type 1) ---- */

#define DREM_SERVER_TYPE 1
#define DREM_URI_QUIT_DREM 3
#define DREM_URI_QUIT_DREM_RES 4
#define DREM_URI_PING2_V2 20
#define DREM_URI_BROADCAST_PACKET 31
#define DREM_URI_USER_REPORT 34
#define DREM_URI_SYNCHRONIZE_STATUS 128
#define DREM_URI_LOGIN_ENCRYPTION_DREM_V8 74
#define DREM_URI_LOGIN_ENCRYPTION_DREM_RES_V4 75
#define DREM_URI_STREAM_SUBSCRIPTION_RES 95
#define DREM_URI_BROADCAST_PACKET3 97
#define DREM_URI_USER_NOTIFICATION_RES 106
#define DREM_URI_PING1_V7 146
#define DREM_URI_PONG1_V7 147
#define DREM_URI_PRIVILEGE_WILL_EXPIRE_RES_V2 156
#define DREM_URI_RENEW_TOKEN_REQ_V2 157
#define DREM_URI_RENEW_TOKEN_RES_V2 158
/* Highest URI of the handler table; the reset below is dispatched on its own. */
#define DREM_URI_MAX 158
#define DREM_URI_CONNECTION_RESET 0xFFFF

#define DREM_LOGIN_VERSION 11
#define DREM_PING_VERSION 11

/* Login detail keys, in the order the login sends them. */
typedef enum {
    DETAIL_KEY_SDK_VERSION = 1,
    DETAIL_KEY_NETWORK = 2,
    DETAIL_KEY_DEVICE_ID = 3,
    DETAIL_KEY_SESSION_ID = 5,
    DETAIL_KEY_STREAM_TYPE = 11,
    DETAIL_KEY_CHANNEL_PROFILE = 12,
    DETAIL_KEY_PLATFORM_TYPE = 13,
    DETAIL_KEY_CHANNEL_NAME = 14,
    DETAIL_KEY_APP_CERTIFICATE = 16,
    DETAIL_KEY_DATASET_VERSION = 18,
    DETAIL_KEY_TOKEN = 21,
    DETAIL_KEY_SERVICE_TYPE = 24,
    DETAIL_KEY_AV_CAPABILITY = 29,
} DETAIL_KEY_TYPE;

/* Key 1 of a login answer's details: the client's public address as the drem server saw it. */
#define DREM_LOGIN_RES_DETAIL_KEY_WANIP 1
/* Keys of a connection reset's details (text addresses, logged only). */
#define DREM_RESET_DETAIL_KEY_OLD_ADDRESS 0
#define DREM_RESET_DETAIL_KEY_NEW_ADDRESS 1

#define DREM_SDK_VERSION_TEXT "101.9.2"
#define DREM_PLATFORM_TYPE_TEXT "6"
#define DREM_CHANNEL_PROFILE_TEXT "1"
#define DREM_SERVICE_TYPE_TEXT "40"
/* AV_CAPABILITY_MASK bits the client announces. */
#define SECURITY_ENABLED_BIT 64
#define VIDEO4_BIT 2

/* Keys of the ping and pong statistics arrays. */
typedef enum {
    PONG_STAT_KEY_UPLINK_AUDIO_TX_PACKETS = 0,
    PONG_STAT_KEY_UPLINK_AUDIO_RX_PACKETS = 1,
    PONG_STAT_KEY_SDK_TX_VIDEO_PACKETS = 2,
    PONG_STAT_KEY_SDK_TX_VIDEO_TOTAL_PACKETS = 3,
    PONG_STAT_KEY_UPLINK_VIDEO_RX_PACKETS = 5,
    PONG_STAT_KEY_DOWNLINK_VIDEO_TX_PACKETS = 7,
    PONG_STAT_KEY_SDK_RX_AUDIO_PACKETS = 8,
    PONG_STAT_KEY_SDK_TX_AUDIO_PACKETS = 9,
} PONG_STAT_KEY_TYPE;

/* Result codes of the login answer and the user notification. */
typedef enum {
    DREM_RES_CODE_OK = 0,
    DREM_RES_CODE_FAILED = 1,
    DREM_RES_CODE_TS_EXPIRED = 2,
    DREM_RES_CODE_ROLE_NOT_AUTHORIZED = 3,
    DREM_RES_CODE_CHANNEL_PERMISSION_INVALID_CERTIFICATE = 4,
    DREM_RES_CODE_INVALID_TICKET = 7,
    DREM_RES_CODE_CHANNEL_CONFLICTED = 8,
    DREM_RES_CODE_SERVICE_NOT_READY = 9,
    DREM_RES_CODE_SERVICE_TOO_HEAVY = 10,
    DREM_RES_CODE_REJOIN_TOO_OFTEN = 11,
    DREM_RES_CODE_UID_BANNED = 14,
    DREM_RES_CODE_IP_BANNED = 15,
    DREM_RES_CODE_CHANNEL_BANNED = 16,
    DREM_RES_CODE_LOGINED_FROM_REMOTE = 21,
    DREM_RES_CODE_TOO_MANY_BROADCASTERS = 24,
} drem_res_code_t;

/* URI 74. `details` (i32_str_pair_t) never travels: it is scrambled into `details_encrypted`. */
typedef struct {
    cid_t cid;
    user_id_t uid;
    uint32_t version;
    uint64_t ts;
    quon_vector_t details;
    quon_bytes_t details_encrypted;
    quon_string_t ticket;
} PLoginEncryptionDrem_v8;

/* URI 75. `details` is filled by descrambling `details_encrypted`, never from the wire. */
typedef struct {
    uint32_t res_code;
    cid_t cid;
    user_id_t uid;
    uint64_t server_ts;
    quon_vector_t details;
    quon_bytes_t details_encrypted;
} PLoginEncryptionDremRes_v4;

/* URI 146. Both arrays hold u8_u32_pair_t. */
typedef struct {
    cid_t cid;
    user_id_t uid;
    uint16_t seq;
    uint32_t version;
    quon_vector_t audio_stat;
    quon_vector_t video_stat;
    uint64_t ts;
    uint32_t additional_delay;
} PPing1_v7;

/* URI 147. `speakers` holds i32_i16_pair_t {uid, delay ms}. */
typedef struct {
    cid_t cid;
    user_id_t uid;
    uint16_t seq;
    uint32_t version;
    quon_vector_t audio_stat;
    quon_vector_t video_stat;
    uint64_t ts;
    uint64_t server_ts;
    quon_vector_t speakers;
} PPong1_v7;

/* URI 20, the answer to a pong. */
typedef struct {
    cid_t cid;
    user_id_t uid;
    uint16_t seq;
    uint64_t server_ts;
} PPing2_v2;

/* URI 157. `token` is scrambled; `details` (i32_str_pair_t) is always empty. */
typedef struct {
    cid_t cid;
    user_id_t uid;
    quon_string_t token;
    quon_vector_t details;
} PRenewTokenReq_v2;

/* URI 158. `token` is scrambled. */
typedef struct {
    uint32_t code;
    cid_t cid;
    user_id_t uid;
    int32_t version;
    uint64_t ts;
    quon_string_t token;
} PRenewTokenRes_v2;

/* One entry of a privilege-expiry notice; its meaning is the server's. */
typedef struct {
    uint16_t i16;
    uint32_t i32;
    uint64_t i64;
} PPrivilegeExpireInfo;

/* URI 156. `token` is scrambled; `details` holds PPrivilegeExpireInfo. */
typedef struct {
    uint32_t code;
    quon_string_t token;
    quon_vector_t details;
} PPrivilegeWillExpireRes_v2;

/* URI 3. */
typedef struct {
    cid_t cid;
    user_id_t uid;
} PQuitDrem;

/* URI 4. */
typedef struct {
    uint32_t code;
    cid_t cid;
    user_id_t uid;
} PQuitDremRes;

/* URI 65535. `detail` holds i32_str_pair_t (DREM_RESET_DETAIL_KEY_*). */
typedef struct {
    cid_t cid;
    user_id_t uid;
    uint16_t seq;
    uint32_t reason;
    quon_vector_t detail;
} PConnectionReset;

/* URI 95: the server's word on one subscription; the client only logs it. */
typedef struct {
    uint32_t code;
    cid_t cid;
    user_id_t uid;
    user_id_t peer_uid;
} PStreamSubscriptionRes;

/* URI 106: a notice from the server about this user; a non-zero `code` (drem_res_code_t) refuses the
 * session as a login answer would. `detail` holds i32_str_pair_t, which the client does not read. */
typedef struct {
    uint32_t code;
    quon_vector_t detail;
} PUserNotificationRes;

/* URI 31: one inner frame relayed to every peer. */
typedef struct {
    cid_t cid;
    user_id_t uid;
    quon_bytes_t payload;
} PBroadcastPacket;

/* URI 97: as URI 31 with the sender's broadcast sequence and the low 16 bits of its ms tick. */
typedef struct {
    cid_t cid;
    user_id_t uid;
    uint16_t seq;
    uint16_t sent_ts;
    quon_bytes_t payload;
} PBroadcastPacket3;

/* Inner messages of the broadcasts: (inner server type, inner URI). */
#define DREM_INNER_PEER_STATE_SERVER_TYPE 0
#define DREM_INNER_PEER_STATE_URI 2
#define DREM_INNER_QUIT_SERVER_TYPE 5
#define DREM_INNER_QUIT_URI 0
#define DREM_INNER_MUTE_AUDIO_SERVER_TYPE 1
#define DREM_INNER_MUTE_VIDEO_SERVER_TYPE 4
#define DREM_INNER_UNMUTE_AUDIO_SERVER_TYPE 6
#define DREM_INNER_UNMUTE_VIDEO_SERVER_TYPE 7
#define DREM_INNER_UNSUPPORTED_AUDIO_CODEC_SERVER_TYPE 10
#define DREM_INNER_CUSTOM_MSG_SERVER_TYPE 100
#define DREM_INNER_MEDIA_PUBLISH_STAT_SERVER_TYPE 13
#define DREM_INNER_VIDEO_BILLING_SERVER_TYPE 1
#define DREM_INNER_VIDEO_BILLING_URI 125
/* Bytes of the inner frame header: u16 length, u16 inner server type, u16 inner URI. */
#define DREM_INNER_HEADER_LEN 6
/* The media-control kind of PVideoRtcpFeedback.uri. */
#define DREM_FEEDBACK_URI_MEDIA_CTRL_MSG 200
/* The only publish statistics version understood. */
#define MEDIA_PUBLISH_STAT_VERSION 1000
/* Constant bits of PPeerState_B.state: together they tell a receiver that video is enabled. */
#define PEER_STATE_VIDEO_ENABLED_BITS 0x110u
#define PEER_STATE_AUDIENCE_BIT 0x80u

/* Inner body (0, 2): the sender's state. */
typedef struct {
    uint32_t state;
    uint8_t network_type;
    uint8_t unused;
} PPeerState_B;

/* URI 34: one inner frame for the drem server. */
typedef struct {
    cid_t cid;
    user_id_t uid;
    quon_bytes_t data;
} PUserReport;

/* URI 128: the local subscriptions as JSON text with its zero byte, or empty. */
typedef struct {
    cid_t cid;
    user_id_t uid;
    uint32_t version;
    quon_string_t status;
} PSynchronizeStatus;

/* Inner body (100, 0): a media control message to every peer; receivers use the broadcast's sender. */
typedef struct {
    user_id_t uid;
    quon_bytes_t payload;
} PCustomMsg;

/* Inner body (10, 0). */
typedef struct {
    quon_bytes_t codecs;
} PUnsupportedAudioCodec;

/* Inner body (13, 0): a peer's publish statistics. */
typedef struct {
    uint32_t version;
    quon_vector_t stat_map; /* u8_u32_pair_t */
} PMediaPublishStat;

/* One online remote user of the billing report (14 bytes on the wire). */
typedef struct {
    user_id_t uid;
    uint32_t state;
    uint16_t width;
    uint16_t height;
    uint16_t frameRate;
} PPeerState_v2;

/* Inner body (1, 125) inside a user report. */
typedef struct {
    cid_t cid;
    user_id_t uid;
    int32_t profile;
    uint32_t local_flags;
    uint16_t width;
    uint16_t height;
    quon_vector_t peer_states; /* PPeerState_v2 */
} PVideoBilling_v3;

extern const huro_type_info_t PUserReport_struct_type;
extern const huro_type_info_t PSynchronizeStatus_struct_type;
extern const huro_type_info_t PCustomMsg_struct_type;
extern const huro_type_info_t PUnsupportedAudioCodec_struct_type;
extern const huro_type_info_t PMediaPublishStat_struct_type;
extern const huro_type_info_t PPeerState_v2_struct_type;
extern const huro_type_info_t PVideoBilling_v3_struct_type;

extern const huro_type_info_t PLoginEncryptionDrem_v8_struct_type;
extern const huro_type_info_t PLoginEncryptionDremRes_v4_struct_type;
extern const huro_type_info_t PPing1_v7_struct_type;
extern const huro_type_info_t PPong1_v7_struct_type;
extern const huro_type_info_t PPing2_v2_struct_type;
extern const huro_type_info_t PRenewTokenReq_v2_struct_type;
extern const huro_type_info_t PRenewTokenRes_v2_struct_type;
extern const huro_type_info_t PPrivilegeExpireInfo_struct_type;
extern const huro_type_info_t PPrivilegeWillExpireRes_v2_struct_type;
extern const huro_type_info_t PQuitDrem_struct_type;
extern const huro_type_info_t PQuitDremRes_struct_type;
extern const huro_type_info_t PConnectionReset_struct_type;
extern const huro_type_info_t PStreamSubscriptionRes_struct_type;
extern const huro_type_info_t PUserNotificationRes_struct_type;
extern const huro_type_info_t PBroadcastPacket_struct_type;
extern const huro_type_info_t PBroadcastPacket3_struct_type;
extern const huro_type_info_t PPeerState_B_struct_type;

/* ---- Scrambling ----
 * The login details and the tokens of URIs 156..158 are XORed bytewise with one fixed byte, a build
 * constant that must equal the servers'. It is obfuscation of the wire form, not encryption. */
extern const uint8_t drem_scramble_mask;

/* Room of a scrambled login details block, its own u16 length included. */
#define DREM_DETAILS_BLOCK_MAX 1024u

/* Scramble by marshalling kind: HURO_TYPE_DYNAMIC_ARRAY builds the details block of the detail array `in`
 * (i32_str_pair_t) into the bytes `out` (u16 block length, u16 count, items; all XORed); the bytes and
 * string kinds XOR the bytes of `in` in place (`out` is `in`). 0, or -1 with `out` left empty when the
 * block cannot be built or would exceed DREM_DETAILS_BLOCK_MAX (errno EMSGSIZE); other kinds do nothing
 * and give 0. */
int drem_encrypt_msg(huro_type_id kind, void *in, void *out);
/* The reverse: HURO_TYPE_DYNAMIC_ARRAY descrambles the block `in` (bytes) and decodes its detail array
 * into `out` (an initialised vector of i32_str_pair_t), skipping the first two bytes unchecked; the bytes
 * and string kinds XOR in place. Inputs shorter than 2 bytes are refused (-1, "Invalid in len") and left
 * as they are; a block that does not decode gives -1 with `out` empty. */
int drem_decrypt_msg(huro_type_id kind, void *in, void *out);

/* A drem result code as the public on_error code: 2 -> 109; 3, 4 -> 119; 7 -> 121; 8..10 -> 122
 * (try the next server); 14..16 -> 123 (banned); any other -> 107. */
int drem_res_code_to_velmo_code(uint32_t code);

/* One step of the smoothed drem round-trip time: old + floor((sample - old) / 4), kept in 16 bits;
 * a result below 3 becomes 2. */
uint16_t drem_rtt_smooth(uint16_t old_rtt, uint16_t sample);

/* What the drem session hands to the Drem event report: the server's code, its address text and the
 * client's public address of a login answer (else NULL). */
typedef struct {
    int32_t sc;
    const char *serverip;
    const char *wanip_str;
} drem_event_data_t;

/* Presence predicates of the marshalling engine (1 present, 0 absent). */
/* The `details` field of the drem login records: never present, neither encoded nor decoded. */
int8_t marshal_is_have_def_false(const void *field);
/* The `extension` of PVideoData4 and PVideo4RexferRes: present when bit 0x40 of the low byte of
 * the record header's `reserved` word is set. */
int8_t PVideoData4_is_have_VideoExtension(const void *field);
int8_t PVideo4RexferRes_is_have_VideoExtension(const void *field);

#ifdef __cplusplus
}
#endif

#endif

/* The public interface of the nuvik streaming kit. Plain C: usable from C and C++ applications.
 *
 * Ownership: records and strings the application passes in stay the application's; the library copies what it
 * keeps before a call returns. Pointers a callback receives are valid only until the callback returns.
 * Every callback runs on the library's callback thread, one at a time, in the order the events were raised. */
#ifndef VELMO_RTC_API_H
#define VELMO_RTC_API_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "rtc_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes passed to on_error (never returned by a call). */
typedef enum {
    ERR_OKAY = 0,
    ERR_FAILED = 1,
    ERR_NET_DOWN = 14,
    ERR_JOIN_CHANNEL_REJECTED = 17,
    ERR_INVALID_APP_ID = 101,
    ERR_INVALID_CHANNEL_NAME = 102,
    ERR_NO_SERVER_RESOURCES = 103,
    ERR_LOOKUP_CHANNEL_REJECTED = 105,
    ERR_OPEN_CHANNEL_REJECTED = 107,
    ERR_TOKEN_EXPIRED = 109,
    ERR_INVALID_TOKEN = 110,
    ERR_DYNAMIC_TOKEN_BUT_USE_STATIC_KEY = 115,
    ERR_SET_CLIENT_ROLE_NOT_AUTHORIZED = 119,
    ERR_DECRYPTION_FAILED = 120,
    ERR_OPEN_CHANNEL_INVALID_TICKET = 121,
    ERR_OPEN_CHANNEL_TRY_NEXT_DREM = 122,
    ERR_CLIENT_IS_BANNED_BY_SERVER = 123,
    ERR_SEND_VIDEO_OVER_BANDWIDTH_LIMIT = 200,
    ERR_AUDIO_DECODER_NOT_MATCH_AUDIO_FRAME = 201,
    ERR_NO_AUDIO_DECODER_TO_HANDLE_AUDIO_FRAME = 202,
} rtc_event_error_e;

/* Reasons of on_user_offline. */
typedef enum {
    USER_OFFLINE_QUIT = 0,
    USER_OFFLINE_DROPPED = 1,
    USER_OFFLINE_BECOME_AUDIENCE = 2,
} user_offline_reason_e;

/* Video. */
typedef enum {
    VIDEO_DATA_TYPE_YUV420 = 0,
    VIDEO_DATA_TYPE_H264 = 2,
    VIDEO_DATA_TYPE_H265 = 3,
    VIDEO_DATA_TYPE_GENERIC = 6,
    VIDEO_DATA_TYPE_GENERIC_JPEG = 20,
} video_data_type_e;

typedef enum {
    VIDEO_FRAME_AUTO_DETECT = 0,
    VIDEO_FRAME_KEY = 3,
    VIDEO_FRAME_DELTA = 4,
} video_frame_type_e;

/* Frames per second; 0 to 60 when sending, 0 meaning the frame clock follows the wall clock. */
typedef uint16_t video_frame_rate_e;

typedef enum {
    VIDEO_STREAM_HIGH = 0,
    VIDEO_STREAM_LOW = 1,
} video_stream_type_e;

typedef enum {
    VIDEO_ORIENTATION_0 = 0,
    VIDEO_ORIENTATION_90 = 1,
    VIDEO_ORIENTATION_180 = 2,
    VIDEO_ORIENTATION_270 = 3,
} video_orientation_e;

typedef struct {
    video_data_type_e data_type;
    video_stream_type_e stream_type;
    video_frame_type_e frame_type;
    video_frame_rate_e frame_rate;
    video_orientation_e rotation;
} video_frame_info_t;

/* Audio. */
typedef enum {
    AUDIO_CODEC_DISABLED = 0,
    AUDIO_CODEC_TYPE_OPUS = 1,
    AUDIO_CODEC_TYPE_G722 = 2,
    AUDIO_CODEC_TYPE_G711A = 3,
    AUDIO_CODEC_TYPE_G711U = 4,
} audio_codec_type_e;

typedef enum {
    AUDIO_DATA_TYPE_OPUS = 1,
    AUDIO_DATA_TYPE_OPUSFB = 2,
    AUDIO_DATA_TYPE_PCMA = 3,
    AUDIO_DATA_TYPE_PCMU = 4,
    AUDIO_DATA_TYPE_G722 = 5,
    AUDIO_DATA_TYPE_AACLC_8K = 6,
    AUDIO_DATA_TYPE_AACLC_16K = 7,
    AUDIO_DATA_TYPE_AACLC = 8,
    AUDIO_DATA_TYPE_HEAAC = 9,
    AUDIO_DATA_TYPE_PCM = 100,
    AUDIO_DATA_TYPE_GENERIC = 253,
} audio_data_type_e;

typedef struct {
    audio_data_type_e data_type;
} audio_frame_info_t;

/* Log levels: a module logs a line when the line's level is at most the module's level. */
typedef enum {
    RTC_LOG_DEFAULT = 0, /* means NOTICE */
    RTC_LOG_EMERG = 1,
    RTC_LOG_ALERT = 2,
    RTC_LOG_CRIT = 3,
    RTC_LOG_ERROR = 4,
    RTC_LOG_WARNING = 5,
    RTC_LOG_NOTICE = 6,
    RTC_LOG_INFO = 7,
    RTC_LOG_DEBUG = 8,
} rtc_log_level_e;

/* Modules of the SDK log, each with a level of its own (velmo_rtc_set_module_log_level). */
typedef enum {
    LM_MIN = 0, /* module 0: empty name, its lines carry no module bracket */
    LM_API = 1,
    LM_USER = 2,
    LM_NETWORK = 3,
    LM_SND_AUD = 4,
    LM_RCV_AUD = 5,
    LM_SND_VID = 6,
    LM_RCV_VID = 7,
    LM_STAT = 8,
    LM_FEC = 9,
    LM_BWE = 10,
    LM_KOVRA = 11,
    LM_CODEC = 12,
    LM_TRANS = 13,
    LM_PROXY = 14,
    LM_ZYN = 15,
    LM_PARAM = 16,
    LM_CRYPT = 17,
    LM_JORV = 18,
    LM_RDT = 19,
    LM_MAX = 20, /* the count, not a module */
} log_mod_id;

/* Area codes (bits; several may be or-ed): they choose the built-in server lists. */
typedef enum {
    AREA_CODE_DEFAULT = 0,
    AREA_CODE_CN = 0x1,
    AREA_CODE_NA = 0x2,
    AREA_CODE_EU = 0x4,
    AREA_CODE_AS = 0x8,
    AREA_CODE_JP = 0x10,
    AREA_CODE_IN = 0x20,
    AREA_CODE_OC = 0x40,
    AREA_CODE_SA = 0x80,
    AREA_CODE_AF = 0x100,
    AREA_CODE_KR = 0x200,
    AREA_CODE_HKMC = 0x400,
    AREA_CODE_US = 0x800,
    AREA_CODE_RU = 0x1000,
    AREA_CODE_OVS = (int)0xFFFFFFFE,  /* everything but CN */
    AREA_CODE_GLOB = (int)0xFFFFFFFF, /* everything */
} area_code_e;

/* The application's log function; when set, log lines go to it instead of the log file. */
typedef int (*rtc_log_func_f)(const char *fmt, ...);

typedef struct {
    bool log_disable;             /* no log lines at all */
    bool log_disable_desensitize; /* print IP addresses unmasked */
    rtc_log_level_e log_level;    /* initial level of every log module */
    const char *log_path;         /* directory of the log file; NULL: the platform's data directory */
    const char *log_tag;          /* put unchanged at the start of every line; at most 31 characters kept */
    rtc_log_func_f log_printf;
} log_config_t;

/* Options of velmo_rtc_init; a NULL pointer means area GLOB and every other field zero. */
typedef struct {
    uint32_t area_code;  /* area_code_e bits; 0 is taken as GLOB */
    char product_id[64]; /* device identifier; empty: the operating system's version text */
    log_config_t log_cfg;
    bool domain_limit; /* reach servers by edge domain names resolved through DNS */
} rtc_service_option_t;

/* How PCM is encoded for sending and decoded for the application. */
typedef struct {
    audio_codec_type_e audio_codec_type;
    int pcm_sample_rate; /* Hz: 16000 or 48000 for Opus, 16000 for G.722, 8000 for G.711 */
    int pcm_channel_num; /* must be 1 with a codec */
    int pcm_duration;    /* ms: 0 (20), or a multiple of 10 from 20 to 100 */
} audio_codec_option_t;

typedef struct {
    bool enable_audio_process; /* reserved */
    bool enable_aec;           /* reserved */
    bool enable_downlink_aec;  /* run the downlink echo-reference path (G.722 or G.711 only) */
    bool enable_ns;            /* reserved */
    bool ref_data_from_sdk;    /* reserved */
    bool enable_dump_data;     /* with enable_downlink_aec: write "micin.pcm" and "ref.pcm" */
} rtc_audio_process_options_t;

typedef enum {
    AES_128_XTS = 1,
    AES_128_ECB = 2,
    AES_256_XTS = 3,
    SM4_128_ECB = 4,
    AES_128_GCM = 5,
    AES_256_GCM = 6,
    AES_128_GCM2 = 7,
    AES_256_GCM2 = 8,
    CRYPTO_MODE_END = 9, /* end marker, refused */
} crypto_mode_e;

/* Per-connection packet encryption. */
typedef struct {
    bool enable;
    crypto_mode_e mode;
    char key[129];    /* NUL-terminated within the array, not empty */
    uint8_t salt[32]; /* salt of the two GCM2 modes; all zero is refused for them */
} crypto_option_t;

/* Options of velmo_rtc_join_channel; a NULL pointer means every field zero except the two auto_subscribe ones. */
typedef struct {
    bool auto_subscribe_audio;
    bool auto_subscribe_video;
    bool enable_audio_jitter_buffer;
    bool enable_audio_mixer;
    audio_codec_option_t audio_codec_opt;
    rtc_audio_process_options_t audio_process_opt;
    crypto_option_t crypto_opt;
    bool auto_connect_rdt;
} rtc_channel_options_t;

typedef enum {
    NETWORK_EVENT_DOWN = 0,
    NETWORK_EVENT_UP = 1,
    NETWORK_EVENT_CHANGE = 2,
} network_event_type_e;

/* Reliable data between peers. */
typedef enum rdt_stream_type {
    RDT_STREAM_CMD = 0,  /* small commands, rate-limited, at most 256 bytes a message */
    RDT_STREAM_DATA = 1, /* bulk data, at most 131072 bytes a message */
    RDT_STREAM_COUNT = 2,
} rdt_stream_type_e;

typedef enum rdt_state {
    RDT_STATE_CLOSED = 0,
    RDT_STATE_OPENED = 1,
    RDT_STATE_BLOCKED = 2,
    RDT_STATE_PENDING = 3,
    RDT_STATE_BROKEN = 4,
} rdt_state_e;

typedef struct rdt_status_info {
    uint32_t conn_id;
    uint32_t peer_uid;
    rdt_state_e state;
    int send_queue_size[RDT_STREAM_COUNT];
    int recv_queue_size[RDT_STREAM_COUNT];
} rdt_status_info_t;

/* Handle of one connection; ids count up from 1. 0xFFFFFFFF is never an id; 0 means every connection for the
 * mute, bandwidth and FEC calls. */
typedef uint32_t connection_id_t;

#define VELMO_RTC_INVALID_CONNECTION_ID ((connection_id_t)0xFFFFFFFFu)

typedef struct {
    connection_id_t conn_id;
    uint32_t uid;
    char channel_name[65];
} connection_info_t;

/* The application's event callbacks, copied at velmo_rtc_init. A NULL slot means the event is not wanted. */
typedef struct {
    void (*on_join_channel_success)(connection_id_t conn_id, uint32_t uid, int elapsed);
    void (*on_reconnecting)(connection_id_t conn_id);
    void (*on_connection_lost)(connection_id_t conn_id);
    void (*on_rejoin_channel_success)(connection_id_t conn_id, uint32_t uid, int elapsed);
    void (*on_error)(connection_id_t conn_id, int code, const char *msg);
    void (*on_user_joined)(connection_id_t conn_id, uint32_t uid, int elapsed);
    void (*on_user_offline)(connection_id_t conn_id, uint32_t uid, int reason);
    void (*on_user_mute_audio)(connection_id_t conn_id, uint32_t uid, bool muted);
    void (*on_user_mute_video)(connection_id_t conn_id, uint32_t uid, bool muted);
    void (*on_audio_data)(connection_id_t conn_id, uint32_t uid, uint16_t sent_ts, const void *data, size_t len,
                          const audio_frame_info_t *info);
    void (*on_mixed_audio_data)(connection_id_t conn_id, const void *data, size_t len, const audio_frame_info_t *info);
    void (*on_video_data)(connection_id_t conn_id, uint32_t uid, uint16_t sent_ts, const void *data, size_t len,
                          const video_frame_info_t *info);
    void (*on_target_bitrate_changed)(connection_id_t conn_id, uint32_t target_bps);
    void (*on_key_frame_gen_req)(connection_id_t conn_id, uint32_t requested_uid, video_stream_type_e stream_type);
    void (*on_token_privilege_will_expire)(connection_id_t conn_id, const char *token);
    void (*on_media_ctrl_msg)(connection_id_t conn_id, uint32_t uid, const void *payload, size_t length);
    void (*on_rdt_state)(connection_id_t conn_id, uint32_t uid, rdt_state_e state);
    void (*on_rdt_msg)(connection_id_t conn_id, uint32_t uid, rdt_stream_type_e type, const void *msg, size_t length);
} velmo_rtc_event_handler_t;

/* Writes one line to the SDK log from any thread. The application's log function, when one is configured,
 * is called on the logging thread and may log again through this call. */
void velmo_rtc_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Text of a result code; "undefined error" for any other value. */
const char *velmo_rtc_err_2_str(int err);

/* ---- Service, log and connection calls ----
 * Each checks its arguments on the caller's thread and returns 0 or a negative rtc_err_code_e value.
 * Calls that wait for the service thread (fini, create, destroy, connection info, join) are refused with -33
 * (errno EINVAL) from inside a callback, where waiting could hold up both library threads; init there finds
 * the service running and returns 0 without waiting. */

/* Starts the service. A second call while it runs does nothing and returns 0. app_id NULL: -33; event_handler
 * NULL: -1 with errno EINVAL. option NULL means every area and zeros. */
int velmo_rtc_init(const char *app_id, const velmo_rtc_event_handler_t *event_handler, rtc_service_option_t *option);
/* Stops the service and waits for it; every connection goes with it. Without a service: -33, errno EINVAL. */
int velmo_rtc_fini(void);
/* "1.9.2"; needs no service. */
const char *velmo_rtc_get_version(void);
/* Levels 1..8 for every log module; queued to the service (-1, errno EINVAL, without one). */
int velmo_rtc_set_log_level(rtc_log_level_e level);
/* One log module (0..19) to a level 1..8; queued as velmo_rtc_set_log_level. */
int velmo_rtc_set_module_log_level(log_mod_id mod, int level);
/* Log file size (at most 10485760 bytes) and roll count (at most 100); 0 switches logging off. */
int velmo_rtc_config_log(int per_logfile_size, int logfile_roll_count);
/* Not supported: always -7. */
int velmo_rtc_get_memory_used(void);
/* A JSON object of parameters, checked on the caller's thread and applied on the service thread. */
int velmo_rtc_set_params(const char *params);
/* Network state for a service that could not watch the network itself. */
int velmo_rtc_notify_network_event(network_event_type_e event);

/* At most 1024 connections at once; the new id is written to *conn_id. */
int velmo_rtc_create_connection(connection_id_t *conn_id);
int velmo_rtc_destroy_connection(connection_id_t conn_id);
int velmo_rtc_get_connection_info(connection_id_t conn_id, connection_info_t *conn_info);
/* Starts joining: the outcome arrives through on_join_channel_success and on_error. channel_name at most 64
 * characters; token NULL, empty or 32..512 characters; options NULL for the defaults. */
int velmo_rtc_join_channel(connection_id_t conn_id, const char *channel_name, uint32_t uid, const char *token,
                           rtc_channel_options_t *options);
int velmo_rtc_leave_channel(connection_id_t conn_id);
/* token 32..512 characters. */
int velmo_rtc_renew_token(connection_id_t conn_id, const char *token);
/* conn_id 0 means every connection; remote_uid 0 every remote user of the connection. */
/* Media. The send calls may be called from any thread; frames sent from one thread leave in call order. */
int velmo_rtc_send_audio_data(connection_id_t conn_id, const void *data, size_t len, audio_frame_info_t *audio_info);
int velmo_rtc_send_video_data(connection_id_t conn_id, const void *frame, size_t len, video_frame_info_t *video_info);
int velmo_rtc_request_video_key_frame(connection_id_t conn_id, uint32_t remote_uid, video_stream_type_e stream_type);
int velmo_rtc_set_bwe_param(connection_id_t conn_id, uint32_t min_bps, uint32_t max_bps, uint32_t start_bps);
/* ratio -1 (automatic) or 0..10; conn_id 0 sets every connection. Waits for the service thread. */
int velmo_rtc_set_fec_config(connection_id_t conn_id, bool enable, int ratio);
/* At most 1024 bytes; remote_uid 0 sends to every peer. */
int velmo_rtc_send_media_ctrl_msg(connection_id_t conn_id, uint32_t remote_uid, const void *payload, size_t length);

int velmo_rtc_mute_local_audio(connection_id_t conn_id, bool mute);
int velmo_rtc_mute_local_video(connection_id_t conn_id, bool mute);
int velmo_rtc_mute_remote_audio(connection_id_t conn_id, uint32_t remote_uid, bool mute);
int velmo_rtc_mute_remote_video(connection_id_t conn_id, uint32_t remote_uid, bool mute);

/* Audio utilities; they run on the caller's thread and need no service.
 * Scales 16-bit PCM in place by vol percent (0...400) with a soft clip; 99...101 leave it unchanged.
 * 0, or -1 for a NULL buffer, a size below 1 byte or a volume outside 0...400. */
int velmo_rtc_set_audio_vol(int16_t *audio_data, int audio_data_size, int vol);
/* Half-band resampling of 16-bit PCM: len input samples give len / 2 (down) or 2 x len (up) output samples.
 * Both calls share one filter state for every caller in the process; calls are serialised, so concurrent
 * callers are safe but see each other's filter history. */
void velmo_rtc_downsampleby2(const int16_t *in, size_t len, int16_t *out);
void velmo_rtc_upsampleby2(const int16_t *in, size_t len, int16_t *out);

/* Reliable data to one remote user of a joined channel (synchronous; msg is not copied). Commands at most 256 bytes
 * and 100 a second; data messages at most 131072 bytes (less at a network MTU below 1139: 127 segments of
 * MTU - 106 bytes). An empty message is delivered as one. 0, or -33 refused, -8 unknown peer, -9 session not
 * open, -10 data stream full, -11 command rate exceeded, -6 unknown connection, -5 no service. */
int velmo_rtc_send_rdt_msg(connection_id_t conn_id, uint32_t peer_uid, rdt_stream_type_e type, const void *msg,
                           size_t length);
int velmo_rtc_get_rdt_status_info(connection_id_t conn_id, uint32_t remote_uid, rdt_status_info_t *info);

/* Messaging (zyn). */
typedef enum {
    ZYN_EVENT_TYPE_LOGIN = 0,
    ZYN_EVENT_TYPE_KICKOFF = 1,
    ZYN_EVENT_TYPE_EXIT = 2,
} zyn_event_type_e;

typedef enum {
    ZYN_MSG_STATE_INIT = 0,
    ZYN_MSG_STATE_RECEIVED = 1,
    ZYN_MSG_STATE_UNREACHABLE = 2,
    ZYN_MSG_STATE_TIMEOUT = 3,
} zyn_msg_state_e;

typedef enum {
    ERR_ZYN_OK = 0,
    ERR_ZYN_FAILED = 1,
    ERR_ZYN_LOGIN_REJECTED = 2,
    ERR_ZYN_INVALID_ZYN_UID = 3,
    ERR_ZYN_LOGIN_INVALID_TOKEN = 5,
    ERR_ZYN_LOGIN_NOT_AUTHORIZED = 7,
    ERR_ZYN_NOTICE_KICKED_OUT = 8,
    ERR_ZYN_NOTICE_INTERRUPT = 9,
    ERR_ZYN_INVALID_APP_ID = 101,
    WARN_ZYN_LOOKUP_CHANNEL_REJECTED = 105,
    ERR_ZYN_TOKEN_EXPIRED = 109,
    ERR_ZYN_INVALID_TOKEN = 110,
} zyn_err_code_e;

typedef struct {
    void (*on_zyn_data)(const char *peer_id, const void *data, size_t len);
    void (*on_zyn_event)(const char *peer_id, zyn_event_type_e event, zyn_err_code_e code);
    void (*on_send_zyn_data_result)(const char *peer_id, uint32_t msg_id, zyn_msg_state_e state);
} velmo_zyn_handler_t;

/* Logs in to the messaging service as `zyn_uid` (at most 64 characters) with an optional token; queued.
 * The three slots of `event_handler` are copied before the call returns.
 * 0, or -1 (NULL argument), -5 (not initialised), -33 (uid too long), -31 (no memory), -3 (not queued). */
int velmo_rtc_login_zyn(const char *zyn_uid, const char *zyn_token, const velmo_zyn_handler_t *event_handler);
/* Logs out (a logout request goes to the server) and ends the messaging manager; queued. 0, -5 or -3. */
int velmo_rtc_logout_zyn(void);
/* Sends `data` (at most 31744 bytes) to `peer_id`; waits for the service thread, does not copy. 0, or -33
 * (bad argument), -5 (not initialised), -1001 (not logged in), -1002 (to oneself), -1003 (too large), -1004
 * (more than 60 messages in the current second), -1005 (too many messages waiting for their result, or the
 * connection's send buffer is full), -3 or -1. The outcome arrives at on_send_zyn_data_result with `msg_id`. */
int velmo_rtc_send_zyn_data(const char *peer_id, const void *data, size_t data_len, uint32_t msg_id);

#ifdef __cplusplus
}
#endif

#endif

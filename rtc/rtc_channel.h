/* A channel: one connection of the application to one named channel. This unit holds the record, its
 * allocation from the service's free list with the connection id, and its clean-up. The join state
 * machine (rtc_channel_join.h), the drem servers and dispatch (rtc_channel_drem.h) and the channel timers
 * (rtc_channel_timer.h) work on the same record. Service thread only, except the two fields named below. */
#ifndef RTC_CHANNEL_H
#define RTC_CHANNEL_H

#include <stdbool.h>
#include <stdint.h>

#include "audio/audio_mixer.h"
#include "huro_list.h"
#include "huro_types.h"
#include "paced_sender.h"
#include "quon/quon_base.h"
#include "rtc_channel_stat.h"
#include "rtc_list.h"
#include "rtc_service.h"
#include "rtc_service_cfg.h"
#include "rtp_packet.h"
#include "velmo_rtc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    cst_init = 0,
    cst_call = 1,
    cst_w_zelk_ccga_res = 2,
    cst_w_drem_login_res = 3,
    cst_joined = 4,
} cst_t;

/* Channel flag bits. */
#define CHANNEL_FLAG_LOCAL_AUDIO_MUTED 0x1u
#define CHANNEL_FLAG_LOCAL_VIDEO_MUTED 0x2u
#define CHANNEL_FLAG_REMOTE_AUDIO_UNSUBSCRIBED 0x4u
#define CHANNEL_FLAG_REMOTE_VIDEO_UNSUBSCRIBED 0x8u
#define CHANNEL_FLAG_TOKEN_RENEWING 0x10u

/* Default subscription bits of remote users (subscribed_streams). */
#define CHANNEL_SUBSCRIBE_AUDIO 0x1u
#define CHANNEL_SUBSCRIBE_VIDEO 0x6u /* low and high video */

#define CHANNEL_NAME_MAX 64
#define CHANNEL_NAME_ID_LEN 50
#define CHANNEL_SESSION_UUID_LEN 33
/* How long a channel may stay unjoined before on_connection_lost. */
#define CHANNEL_CONNECT_TIMEOUT_MS 10000
/* Without any drem packet for this long a joined channel counts its server as lost. */
#define CHANNEL_DREM_TIMEOUT_MS 4000
#define CHANNEL_DREM_LOGIN_MAX_TRY 6
/* Bytes of the mix buffer (float samples). */
#define CHANNEL_MIXED_AUDIO_BUFFER_SIZE 5120u

struct zelk_client;
struct rtc_transport;
struct drem_server;
struct rtc_crypt_mgr;
struct rtc_crypt_obj;
struct user_audio_stream;
struct audio_downlink_3a;
struct average;
struct SendSideCongestionController;
typedef struct SendSideCongestionController SendSideCongestionController;

/* The channel's own small timer list (the per-user entries of the remote users live here). */
typedef struct channel_timer_manager {
    uint32_t id_inc; /* last id handed out */
    rtc_list_t timers;
} channel_timer_manager_t;

typedef struct bandwidth_est_option {
    bool enable_bandwidth_est;
    bool enable_bandwidth_est_uplink;
    bool enable_bandwidth_est_downlink;
} bandwidth_est_option_t;

/* Traffic counters toward the drem server (payload bytes, packets). */
typedef struct channel_usage_stat {
    uint32_t drem_n_audio_tx_bytes, drem_n_audio_rx_bytes;
    uint32_t drem_n_audio_tx_orig_bytes, drem_n_audio_rx_orig_bytes;
    uint32_t drem_n_audio_total_tx_pkts, drem_n_audio_total_rx_pkts;
    uint32_t drem_n_audio_last_tx_pkts, drem_n_audio_last_rx_pkts;
    uint32_t drem_n_audio_last_6s_tx_pkts, drem_n_audio_last_6s_rx_pkts;
    uint32_t drem_n_video_tx_bytes, drem_n_video_rx_bytes;
    uint32_t drem_n_video_tx_orig_bytes, drem_n_video_rx_orig_bytes;
    uint32_t drem_n_video_total_tx_pkts, drem_n_video_total_rx_pkts;
    uint32_t drem_n_video_last_tx_pkts, drem_n_video_last_rx_pkts;
    uint32_t drem_n_video_last_6s_tx_pkts, drem_n_video_last_6s_rx_pkts;
    uint32_t drem_n_dstream_tx_bytes, drem_n_dstream_rx_bytes;
    uint32_t drem_n_dstream_tx_orig_bytes, drem_n_dstream_rx_orig_bytes;
} channel_usage_stat_t;

/* Times are ms of the platform's monotonic tick. The units that own the media streams, the FEC ratios
 * and the congestion controller keep them behind the pointers below (each is
 * created at join preparation and released at clean-up). */
struct rtc_channel {
    struct list_head node;  /* in the service's channels or free_channels */
    struct list_head node2; /* in the service's channels_need_to_join; self-linked when not pending */
    connection_id_t conn_id;
    huro_ts_t drem_timeout_at; /* while joined: drem server lost at this moment */
    huro_ts_t con_timeout_at;  /* on_connection_lost deadline while not joined; 0 none */
    huro_ts_t create_ts;       /* preparation; base of channel_elapsed */
    huro_ts_t server_ts;       /* server time of the zelk answer */
    huro_ts_t local_ts;        /* local time the zelk answer arrived */
    uint32_t first_join;       /* 1 until the first successful login */
    uint8_t first_video_frame;
    char *name; /* owned */
    int name_len;
    char name_id[CHANNEL_NAME_ID_LEN]; /* log tag "ch:%u" */
    cid_t cid;
    user_id_t uid;
    char *uname; /* owned */
    char session_uuid[CHANNEL_SESSION_UUID_LEN];
    bool session_uuid_is_seted;
    quon_bytes_t app_cert;
    struct zelk_client *zelk_client;
    struct rtc_transport *trans; /* the drem transport */
    uint16_t ms_drem_rtt;
    /* state and flags are also read by the send calls on application threads: only through
     * channel_get_state / channel_get_flags there. */
    cst_t state;
    uint32_t flags;
    uint32_t n_recent_trivial_err;
    int32_t country; /* quon_country_t: -1 unknown, 1 China */
    huro_ts_t next_ap_req_should_at;
    rtc_list_t drem_servers; /* struct drem_server, insertion order */
    struct drem_server *used_drem;
    rtc_service_t *service;
    quon_bytes_t token;
    quon_bytes_t renewing_token;
    int ch_profile; /* velmo_channel_profile_t */
    int ch_role;    /* velmo_client_role_t */
    uint32_t audio_bitrate, video_bitrate;
    uint32_t video_target_bps, video_target_media_bps;
    uint32_t video_send_overused;
    uint32_t video_send_fec_room;
    int64_t bwe_min_bps, bwe_max_bps, bwe_start_bps;
    uint32_t trying_counter;
    uint32_t drem_login_max_try_count;
    uint32_t ccga_success_count, login_success_count;
    huro_timer_t timer; /* none (bit 15 set) when there is none */
    uint32_t timer_interval;
    channel_timer_manager_t timer_mgr;
    uint16_t n_sent_pkt_bytes_max;
    uint16_t ping_seq;
    seq_t broadcast_seq;
    channel_usage_stat_t usage;
    uint32_t subscribed_streams;
    uint32_t sync_version;
    bool subscribe_local_user;
    /* peer packets dropped because their uid is another connection of this process (a local user) */
    uint32_t n_local_user_dropped;
    bool auto_connect_rdt;
    uint32_t n_rdt_dropped; /* reliable-data packets that no session took */
    uint32_t n_rdt_lost;    /* reliable-data messages acknowledged to a peer that the application could not get */
    /* Video retransmissions sent in the second that began at rexfer_stranger_window_at to requesters that are
     * not online users of the channel: they share one budget, so strangers cannot multiply the answers. */
    huro_ts_t rexfer_stranger_window_at;
    uint32_t n_rexfer_stranger_answers;
    huro_ts_t start_join_ts, end_joined_ts, join_spend_time, last_joined_ts;
    huro_ts_t should_report_next_billing_at;
    huro_ts_t next_ping_should_at;
    huro_ts_t next_broadcast_self_state_at;
    huro_ts_t next_renew_token_at;
    huro_ts_t next_kovra_counter_at_per_6s;
    huro_ts_t next_kovra_counter_at_per_2s;
    huro_ts_t next_kovra_mirta_at;
    huro_ts_t next_statistic_update_at;
    huro_ts_t next_channel_timer_should_at;
    huro_ts_t next_intra_req_to_user_at;
    huro_ts_t next_switch_req_to_user_at[2]; /* per send stream (0 high, 1 low) */
    uint32_t n_switch_req_dropped;           /* switch-stream requests from non-users or within the pacing gap */
    huro_ts_t next_audio_mix_at;
    struct user_audio_stream *audio_stream; /* local send stream (stream unit) */
    rtc_list_t video_stream_q;              /* local send video streams */
    struct rtc_crypt_mgr *crypt_mgr;
    struct rtc_crypt_obj *crypt_obj;
    uint32_t video_width, video_height;
    rtc_list_t rtc_users, rtc_users_offline;
    bool need_delay_check_peer_offline;
    /* Packets dropped because they named a new uid while the channel held RTC_USER_MAX_PER_CHANNEL records. */
    uint64_t n_users_refused;
    bandwidth_est_option_t bandwidth_est_opt;
    SendSideCongestionController *send_side_cc_;
    void *fec_ratios; /* audio and the two video FEC ratios (FEC unit) */
    fec_user_config_t fec_config;
    rtc_audio_sender_t audio_sender;
    video_paced_sender_t video_paced_sender;
    channel_stat_t stat; /* statistics snapshot (rtc_channel_stat.h) */
    struct average *audio_average;
    audio_codec_option_t audio_codec_opt;
    bool enable_audio_jitter_buffer, enable_audio_mixer;
    float *mixed_audio_buffer;
    uint32_t mixed_audio_buffer_size;
    audio_limiter_t mix_limiter; /* the limiter's gain between two deliveries of the mix */
    struct acm_encoder *audio_encoder;    /* local encoder (audio codec layer) */
    struct acm_encoder *audio_3a_encoder; /* echo-reference encoder */
    struct audio_downlink_3a *downlink3a; /* downlink echo-reference state */
    bool video_paced_sender_ready;
    /* The send streams' frame clocks and saved RTP headers (m_rtp_sender: written by the video send call
     * on application threads, under the send guard) and packet counters (m_rtc_sender: service thread). */
    rtc_video_sender_t video_senders[2];
};

/* "INIT", "CALL", "WAIT_CCGA_RES", "WAIT_LOGIN_RES", "JOINED", or "ST.%d" for another value. */
const char *channel_state_name(const rtc_channel_t *ch);
/* The name of a state value. */
const char *channel_cst_name(cst_t state);
/* The state and flags as the send calls on application threads read them. */
cst_t channel_get_state(const rtc_channel_t *ch);
uint32_t channel_get_flags(const rtc_channel_t *ch);
/* The only writers of state and flags. */
void channel_set_state(rtc_channel_t *ch, cst_t state);
void channel_set_flags(rtc_channel_t *ch, uint32_t flags);

/* The send calls read channels on application threads: the channel list, a channel's conn_id, name_id,
 * audio codec options, crypt object and video senders. They hold the read side while they do; the service
 * thread holds the write side while it links or unlinks a channel, cleans one up, sets its audio codec
 * options or withdraws the service at shut-down. A reader never waits on the service thread while it holds
 * the read side. */
void service_channels_read_lock(void);
void service_channels_read_unlock(void);
void service_channels_write_lock(void);
void service_channels_write_unlock(void);

/* A record from free_channels (or a new one), zeroed, with the next free connection id and its tag,
 * appended to the service's channels. */
rtc_channel_t *service_create_channel(rtc_service_t *service);
/* Empty lists, empty timer list, no timer, the configuration's FEC setting. */
void channel_init_structs(rtc_channel_t *ch);
/* Releases what the channel holds and puts it back to INIT; the connection id stays. NULL is ignored. */
void channel_cleanup(rtc_channel_t *ch);
/* channel_cleanup, then the record goes to free_channels (at most 32 kept) or is freed. The caller has
 * unlinked it from channels. */
void service_delete_channel(rtc_service_t *service, rtc_channel_t *ch);
/* Frees every record of free_channels (shut-down). */
void service_free_recycled_channels(rtc_service_t *service);

/* New session id; logs "Channel session uuid[%s]". */
void channel_regen_sid(rtc_channel_t *ch);
void channel_clear_sid(rtc_channel_t *ch);
/* Bytes of a token handed over with its terminating NUL(s), without them; 0 for NULL. */
uint32_t channel_token_len(const char *token, uint32_t len);
/* now - create_ts, never below 0; -1 when either argument is NULL. */
int64_t channel_elapsed(const rtc_channel_t *ch, const huro_ts_t *now_p);

#ifdef __cplusplus
}
#endif

#endif

/* The quality reports of a channel: one event report per moment of its life (join steps, first packets,
 * mutes, peers, token renewal, first video frame, reliable-data connections) and, while it is joined, the
 * periodic counter groups (every 6 s and 2 s) and the mirta receive-quality records (every 2 s).
 *
 * Every function runs on the service thread, takes the channel and the monotonic time of the caller,
 * builds one message (or one pass of messages) and queues it in the report service; nothing is returned:
 * a report that cannot be packed is logged and dropped. */
#ifndef KOVRA_REPORT_H
#define KOVRA_REPORT_H

#include <stdint.h>

#include "huro_types.h"
#include "net_rcv_analyzer.h"
#include "quon/drem_prot.h"
#include "quon/zelk_prot.h"
#include "rtc_channel.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Io__Velmo__Pb__MirtaInfo;
struct rtc_user;

/* True when the channel's service has a running report service; every report function does nothing otherwise. */
bool kovra_reports_on(const rtc_channel_t *ch);

/* ---- Event data records (a null record leaves its fields unset; Zelk and Drem need one) ---- */
typedef struct {
    int32_t codec;
} first_audio_packet_sent_event_data_t;
typedef struct {
    int32_t codec;
    int64_t peer_id;
} first_audio_packet_received_event_data_t;
typedef struct {
    const char *reason;
} audio_sending_stopped_event_data_t;
typedef struct {
    int32_t codec;
} first_video_packet_sent_event_data_t;
typedef struct {
    int32_t codec;
    int64_t peer_id; /* not reported: the message has no peer field */
} first_video_packet_received_event_data_t;
typedef struct {
    const char *reason;
} video_sending_stopped_event_data_t;
typedef struct {
    int64_t peer_id;
} peer_online_status_event_data_t;
typedef struct {
    int64_t peer_id;
    int32_t reason; /* user_offline_reason_e: 0 quit, 1 dropped, 2 become audience */
} peer_offline_status_event_data_t;
typedef struct {
    int64_t peer_id;
    int32_t muted;
} audio_mute_peer_status_event_data_t;
typedef struct {
    int64_t peer_id;
    int32_t muted;
} video_mute_peer_status_event_data_t;
typedef struct {
    int32_t muted;
} audio_mute_all_status_event_data_t;
typedef struct {
    int32_t muted;
} video_mute_all_status_event_data_t;
typedef struct {
    const char *token;
    uint32_t token_len;
} renew_token_event_data_t;
typedef struct {
    int32_t res_code;
} renew_token_res_event_data_t;

/* The reason text of the local mutes. */
#define KOVRA_REASON_MUTE_SELF "Mute-Self;"

/* Session constants. */
#define KOVRA_SESSION_SDK_BUILD_NUMBER 287745
#define KOVRA_SESSION_OS_LINUX 6
#define KOVRA_SESSION_INFO "nuvik lite"
#define KOVRA_SESSION_CHANNEL_MODE_DEFAULT 4
#define KOVRA_SESSION_CLIENT_TYPE 40
#define KOVRA_SESSION_CPUID "CPU_NA"

/* ---- Events ---- */
void kovra_report_session_event(rtc_channel_t *ch, const huro_ts_t *now_p);
void kovra_report_zelk_event(rtc_channel_t *ch, const zelk_event_data_t *data, const huro_ts_t *now_p);
void kovra_report_drem_event(rtc_channel_t *ch, const drem_event_data_t *data, const huro_ts_t *now_p);
void kovra_report_quit_event(rtc_channel_t *ch, const huro_ts_t *now_p);
void kovra_report_first_audio_packet_sent_event(rtc_channel_t *ch, const first_audio_packet_sent_event_data_t *data,
                                                const huro_ts_t *now_p);
void kovra_report_first_audio_packet_received_event(rtc_channel_t *ch,
                                                    const first_audio_packet_received_event_data_t *data,
                                                    const huro_ts_t *now_p);
void kovra_report_audio_sending_stopped_event(rtc_channel_t *ch, const audio_sending_stopped_event_data_t *data,
                                              const huro_ts_t *now_p);
void kovra_report_first_video_packet_sent_event(rtc_channel_t *ch, const first_video_packet_sent_event_data_t *data,
                                                const huro_ts_t *now_p);
void kovra_report_first_video_packet_received_event(rtc_channel_t *ch,
                                                    const first_video_packet_received_event_data_t *data,
                                                    const huro_ts_t *now_p);
void kovra_report_video_sending_stopped_event(rtc_channel_t *ch, const video_sending_stopped_event_data_t *data,
                                              const huro_ts_t *now_p);
void kovra_report_peer_online_status_event(rtc_channel_t *ch, const peer_online_status_event_data_t *data,
                                           const huro_ts_t *now_p);
void kovra_report_peer_offline_status_event(rtc_channel_t *ch, const peer_offline_status_event_data_t *data,
                                            const huro_ts_t *now_p);
void kovra_report_audio_mute_peer_status_event(rtc_channel_t *ch, const audio_mute_peer_status_event_data_t *data,
                                               const huro_ts_t *now_p);
void kovra_report_video_mute_peer_status_event(rtc_channel_t *ch, const video_mute_peer_status_event_data_t *data,
                                               const huro_ts_t *now_p);
void kovra_report_audio_mute_all_status_event(rtc_channel_t *ch, const audio_mute_all_status_event_data_t *data,
                                              const huro_ts_t *now_p);
void kovra_report_video_mute_all_status_event(rtc_channel_t *ch, const video_mute_all_status_event_data_t *data,
                                              const huro_ts_t *now_p);
/* The token never leaves the device: the report carries no token text (see kovra_event.cpp). */
void kovra_report_renew_token_event(rtc_channel_t *ch, const renew_token_event_data_t *data, const huro_ts_t *now_p);
void kovra_report_renew_token_res_event(rtc_channel_t *ch, const renew_token_res_event_data_t *data,
                                        const huro_ts_t *now_p);
void kovra_report_first_video_frame_decoded_event(rtc_channel_t *ch, int32_t width, int32_t height, int64_t peer,
                                                  const huro_ts_t *now_p);
void kovra_report_first_video_frame_drawed_event(rtc_channel_t *ch, int32_t width, int32_t height, int64_t peer,
                                                 const huro_ts_t *now_p);
/* Reliable-data connections: generic events (envelope 114) with eId 26, 27, 28. `reason` may be null. */
void kovra_report_event_rdt_try_connect_peer(rtc_channel_t *ch, uint32_t peer_uid, const char *reason,
                                             const huro_ts_t *now_p);
void kovra_report_event_rdt_peer_connected(rtc_channel_t *ch, uint32_t peer_uid, const char *reason,
                                           const huro_ts_t *now_p);
void kovra_report_event_rdt_peer_disconnected(rtc_channel_t *ch, uint32_t peer_uid, const char *reason,
                                              const huro_ts_t *now_p);
/* The offline reason text: "quit", "dropped", "become audience", else "unknown". */
const char *kovra_peer_offline_reason(int32_t reason);

/* ---- Counters and mirta ---- */
/* A group holds at most this many items in its working array; a fuller group is sent in parts. */
#define COUNTER_GROUP_ITEMS_NUM_MAX 128
/* Every counter item carries this tag. */
#define KOVRA_COUNTER_TAG_ERROR_CODE 6

/* One pass each; each sets its own due time (now + 2000 / 6000 / 2000) at its start. */
void kovra_report_counters_per_6s(rtc_channel_t *ch, const huro_ts_t *now_p);
void kovra_report_counters_per_2s(rtc_channel_t *ch, const huro_ts_t *now_p);
void kovra_report_mirta(rtc_channel_t *ch, const huro_ts_t *now_p);
/* Fills one mirta record and its Stat (which `mirta->stat` must point at) for remote user `peer`. */
void kovra_setup_mirta_info(rtc_channel_t *ch, struct Io__Velmo__Pb__MirtaInfo *mirta, const struct rtc_user *peer,
                            const net_rcv_quality_matrix_t *matrix);

/* The IPv4 address `addr` (network byte order in memory) as the reports carry it: its first byte least
 * significant. Ports: the two network-order bytes read as a little-endian number. */
int32_t kovra_ipv4_lsb_first(const uint8_t addr[4]);
int32_t kovra_port_swapped(uint16_t port);

#ifdef VELMO_TESTING
/* The process-wide send-failure counts as they are now count as reported. */
void kovra_counters_test_reset(void);
/* Fills the snapshot instead of channel_statistic (period_ms 6000) or channel_statistic_2s (2000); NULL
 * restores them. User entries appended must come from huro_malloc (the pass frees them). */
typedef void (*kovra_counters_test_fill_f)(rtc_channel_t *ch, channel_stat_t *stat, uint32_t period_ms);
void kovra_counters_test_set_fill(kovra_counters_test_fill_f fill);
/* Sends one counter group of `n_items` items (id 4100, values 0, 1, ...) for `peer` through the pass's working
 * storage, as a pass would: drives groups larger than any the passes build today. */
void kovra_counters_test_group(rtc_channel_t *ch, uint32_t peer, uint32_t n_items);
#endif

#ifdef __cplusplus
}
#endif

#endif

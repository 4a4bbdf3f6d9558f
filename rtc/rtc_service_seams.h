/* What the service start-up, shut-down and the API work items need of units that plug in later: the media
 * and data streams (FEC, messaging, reliable data, recycled users and streams), the quality reports, and
 * the session units (built-in server lists, access points, service transports, the domain manager, routes and
 * network events, the service timer, joining and muting channels).
 *
 * Each unit installs its entries once, before the first service start (typically from its own init
 * function). An entry left empty is skipped, and the step's log line says so where the outcome matters
 * to a caller. Reading the table is cheap: a copy under a lock. */
#ifndef RTC_SERVICE_SEAMS_H
#define RTC_SERVICE_SEAMS_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include "huro_psb.h"
#include "huro_socket.h"
#include "rtc_service.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*rtc_service_step_f)(rtc_service_t *service);
typedef void (*rtc_channel_cleanup_f)(rtc_channel_t *ch);
/* A handler of one server reply: the service, the sender's address text (masked, for log lines), the
 * server type, the packet buffer positioned at the body, and now. */
typedef void (*service_net_packet_handler_t)(rtc_service_t *service, const char *from, uint16_t server_type,
                                             huro_psb_t *psb, const huro_ts_t *now_p);
struct kovra_report;

typedef struct rtc_service_seams {
    /* ---- Media and data streams ---- */
    void (*fec_init)(void);              /* FecInit, when the configuration enables FEC */
    void (*fec_finish)(void);            /* FecFinish, at every shut-down */
    rtc_service_step_f zyn_manager_fini; /* the messaging manager and its handle */
    void (*rdt_session_notify_pending)(rtc_channel_t *ch);
    /* Finds or creates the channel's local video stream `stream_id` and counts a key-frame request in it;
     * false when the channel cannot have that stream (the request is then not delivered). */
    bool (*video_stream_count_key_req)(rtc_channel_t *ch, uint8_t stream_id);
    rtc_service_step_f free_recycled_users;         /* free_rtc_users */
    rtc_service_step_f free_recycled_video_streams; /* free_user_video_streams */
    /* The messaging manager's side of the in-call address answer (the service holds zyn_manager_handle). */
    void (*zyn_add_server_to_list)(rtc_service_t *service, const huro_sk_addr_t *addr, const quon_string_t *ticket);
    bool (*zyn_uses_encryption)(rtc_service_t *service);
    void (*zyn_manager_start)(rtc_service_t *service, const char *reason);
    void (*zyn_manager_stop)(rtc_service_t *service, const char *reason);
    /* zyn_manager_event_callback with the manager's user id and `code`. */
    void (*zyn_manager_event)(rtc_service_t *service, uint32_t code);
    /* Domain-limit mode: the manager's domain manager resolves the edge name of `ip` (text) and adds it. */
    void (*zyn_resolve_by_ip)(rtc_service_t *service, const char *ip, uint16_t port, quon_string_t *ticket);

    /* ---- Quality reporting ---- */
    rtc_service_step_f kovra_lbs_server_new; /* sets rtc_kovra_lbs */
    rtc_service_step_f add_static_kovra_lbs_servers;
    rtc_service_step_f add_static_kovra_servers;
    rtc_service_step_f kovra_service_init;
    rtc_service_step_f kovra_lbs_get_kovra_addr; /* the first report address-server request */
    rtc_service_step_f cleanup_kovra_lbs_servers;
    rtc_service_step_f cleanup_kovra_servers;
    rtc_service_step_f kovra_service_fini;
    rtc_service_step_f kovra_lbs_server_delete;
    /* handle_PGetReportAPAddrsRes_packet: the access points' answer on URI 64. */
    service_net_packet_handler_t handle_report_ap_addrs_res;
    /* Decodes the report header (PReportHeader) at psb and hands it to kovra_service_handle_report_response:
     * 0, or -1 with errno when the header does not decode. */
    int (*kovra_handle_report_ack)(rtc_service_t *service, const char *from, huro_psb_t *psb, const huro_ts_t *now_p);
    /* marshal_kovra_marshal: the report's bytes appended at psb, or -1. */
    ssize_t (*kovra_report_marshal)(const struct kovra_report *report, huro_psb_t *psb);
    /* The report address-server client's current address (rotating with service_try_next_kovra_lbs when
     * needed), and the used report server's address; NULL for none. */
    const huro_sk_addr_t *(*kovra_lbs_cur_addr)(rtc_service_t *service);
    const huro_sk_addr_t *(*kovra_used_addr)(rtc_service_t *service);

    /* ---- Session units ---- */
    rtc_service_step_f predefine_ip_list_create; /* sets predef_ips for area and domain_limit */
    rtc_service_step_f predefine_ip_list_destroy;
    void (*dns_manager_init)(void); /* service_dns_manager_init, domain-limit mode only */
    void (*dns_manager_fini)(void); /* service_dns_manager_fini, every mode */
    rtc_service_step_f add_static_ap_servers;
    rtc_service_step_f cleanup_ap_servers;
    rtc_service_step_f cleanup_wanips;            /* both WAN address lists and the client list */
    rtc_service_step_f create_service_transports; /* "ap_comm", "kovra_lbs", "kovra" */
    rtc_service_step_f destroy_service_transports;
    rtc_service_step_f on_timer; /* the 500 ms service timer's work */
    /* Network handling, from the platform's events or, without a subscription, velmo_rtc_notify_network_event:
     * a changed route, the network coming up, the network going down. def_rt holds the new routes. */
    rtc_service_step_f net_changed;
    rtc_service_step_f net_up;
    rtc_service_step_f net_down;

    /* ---- Channels ---- */
    rtc_channel_cleanup_f channel_cleanup_extra;  /* what the join and media units hang on a channel */
    void (*channel_quit_drem)(rtc_channel_t *ch); /* a JOINED channel leaves its drem server */
    /* Prepares an INIT channel with the copies (taking over name, uname and token) and starts its join
     * ("api-join"): 0, or -1 after the channel was cleaned up. The options copy stays the caller's. */
    int (*channel_join)(rtc_channel_t *ch, char *name, char *uname, char *token, uint32_t token_len,
                        const rtc_channel_options_t *options);
    /* Hands a token copy (len bytes with its NUL) to the renewal; the copy stays the caller's. */
    void (*channel_renew_token)(rtc_channel_t *ch, const char *token, uint32_t len);
    void (*channel_mute_local_audio)(rtc_channel_t *ch, bool mute);
    void (*channel_mute_local_video)(rtc_channel_t *ch, bool mute);
    void (*channel_mute_remote_audio)(rtc_channel_t *ch, uint32_t remote_uid, bool mute);
    void (*channel_mute_remote_video)(rtc_channel_t *ch, uint32_t remote_uid, bool mute);
    /* A new access-point address was chosen: a channel not in INIT whose zelk transport is not connected
     * disconnects it and connects it to `addr`. */
    void (*channel_on_select_ap)(rtc_channel_t *ch, const huro_sk_addr_t *addr);
    /* rtc_channel_rejoin with its reason text. */
    void (*channel_rejoin)(rtc_channel_t *ch, const char *reason);
} rtc_service_seams_t;

/* Copies every non-empty entry of `seams` into the table. */
void rtc_service_seams_install(const rtc_service_seams_t *seams);
/* A copy of the table. */
rtc_service_seams_t rtc_service_seams_get(void);
#ifdef VELMO_TESTING
/* Empties the table. */
void rtc_service_seams_reset(void);
#endif

#ifdef __cplusplus
}
#endif

#endif

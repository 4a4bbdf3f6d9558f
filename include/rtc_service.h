/* The service object and the service-thread entry points that other units install or call.
 *
 * The service is the single object holding all session state of the process. It lives on the service
 * queue "VelmoRTC", whose init function runs the start-up and whose fini function runs the shut-down, so
 * it exists exactly as long as that queue. Everything here runs on the service thread unless a comment
 * says otherwise. */
#ifndef RTC_SERVICE_H
#define RTC_SERVICE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "huro_route.h"
#include "huro_types.h"
#include "kovra_service.h"
#include "net_client/net_client.h"
#include "quon/quon_base.h"
#include "rtc_list.h"
#include "rtc_service_cfg.h"
#include "velmo_rtc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtc_service;
typedef struct rtc_service rtc_service_t;
struct rtc_channel;
typedef struct rtc_channel rtc_channel_t;
struct rtc_user;
typedef struct rtc_user rtc_user_t;
struct rtc_transport;
struct zyn_manager;
struct predefine_ip_list;
struct ap_server;
struct rtc_kovra_lbs_server;
struct kovra_server;

/* Channels, remote users and video streams recycled through the service's free lists. */
#define SERVICE_FREE_CHANNELS_MAX 32
#define SERVICE_FREE_RTC_USERS_MAX 128
#define SERVICE_FREE_USER_VIDEO_STREAMS_MAX 256
/* Connections that may exist at once. */
#define SERVICE_CHANNELS_MAX 1024
#define SERVICE_QUEUE_MAX 10000
#define SERVICE_QUEUE_PRI 3
#define SERVICE_TIMER_INTERVAL_MS 500
#define SERVICE_UUID_LEN 33
#define SERVICE_DEVICE_ID_LEN 64

typedef struct {
    uint32_t n_audio_pkts_recent_dropped_recent;
    uint32_t n_video_frames_recent_dropped_recent;
} rtc_service_stat_t;

/* Start argument of the service queue, on the caller's stack until the start-up returns. */
typedef struct rtc_service_thread_arg {
    const char *app_id;
    const velmo_rtc_event_handler_t *event_handler;
    rtc_service_option_t service_opt;
} rtc_service_thread_arg;

struct rtc_service {
    huro_mpq_t cb_q;
    rtc_service_cfg_t *cfg;
    rtc_service_stat_t stat;
    char service_uuid[SERVICE_UUID_LEN];
    char device_id[SERVICE_DEVICE_ID_LEN];
    log_config_t log_cfg; /* log_path and log_tag are owned copies */
    char *app_id;
    uint32_t vid;
    user_id_t uid;
    bool use_string_uid;
    uint32_t area;
    uint32_t flags;
    bool is_banned; /* read by join on application threads: atomic accesses only */
    bool domain_limit;
    connection_id_t conn_id_inc;
    huro_timer_t timer;
    int network_type;
    huro_ts_t last_netdown_ts;
    huro_def_rt_t def_rt;
    bool net_monitored;
    bool net_available;
    size_t resolve_dns_interval;
    velmo_rtc_event_handler_t handler;
    struct rtc_transport *ap_common_trans;
    struct rtc_transport *kovra_lbs_trans;
    struct rtc_transport *kovra_trans;
    struct zyn_manager *zyn_manager_handle;
    uint32_t n_recent_trivial_err;
    struct predefine_ip_list *predef_ips;
    struct ap_server *used_ap;
    size_t used_ap_addr_index;
    rtc_list_t ap_servers;
    rtc_list_t to_ap_wanips;
    rtc_list_t to_drem_wanips;
    rtc_list_t client_wanips;
    rtc_list_t channels;
    rtc_list_t channels_need_to_join;
    rtc_list_t kovra_lbs_servers;
    struct rtc_kovra_lbs_server *rtc_kovra_lbs;
    rtc_list_t kovra_servers;
    struct kovra_server *used_kovra;
    kovra_service kovra; /* the report service */
    int multi_wanip;
    quon_string_t isp; /* operator name for the reports; nothing fills it */
    rtc_list_t free_channels;
    rtc_list_t free_rtc_users;
    rtc_list_t free_user_video_streams;
    bool net_subscribed; /* the start-up holds a network-event subscription */
};

/* ---- Process-wide state (any thread) ---- */

/* The running service, none outside one. Published at the end of the start-up (release); application
 * threads may test it but touch the object only through the service queue. */
rtc_service_t *service_current(void);
/* The service queue; none (bit 15 set) while stopped or starting. */
huro_mpq_t service_queue(void);
/* True on the callback thread "RTCCB" of the running service. */
bool service_on_callback_thread(void);

/* Starts the service queue and waits for the start-up: 0; -1 with EINVAL without a handler table; -20
 * when a service queue exists or another start is under way; -1 when the queue or the start-up fails. */
int rtc_init_async(const char *app_id, const velmo_rtc_event_handler_t *event_handler, rtc_service_option_t *option);
/* Takes the service queue out of use and destroys it, waiting for the shut-down: 0, -33 with EINVAL when no
 * service queue exists, -1 with errno when the destruction fails. */
int rtc_fini_sync(void);

int __rtc_service_thread_init(void *arg);
void __rtc_service_thread_fini(void *arg);

/* 1 when uuid equals the service uuid (33 characters compared), 0 otherwise or without a service. */
int service_is_uuid_valid(const char *uuid);
/* Functions waiting on the service queue (0 without one). */
int service_task_queue_num(void);
/* Sends the application refused (application threads count them). */
int service_audio_send_failed_num(void);
int service_video_send_failed_num(void);
void service_count_audio_send_failed(void);
void service_count_video_send_failed(void);
/* The banned mark of the running service (a media edge server refused this client): set on the service
 * thread, read by joins on application threads, cleared at every start. */
void service_set_banned(rtc_service_t *service);
bool service_is_banned(void);

/* ---- Service thread ---- */

rtc_channel_t *service_find_channel_by_conn_id(rtc_service_t *service, connection_id_t conn_id);
rtc_channel_t *service_find_channel_by_name_uid(rtc_service_t *service, const char *cname, user_id_t uid);
rtc_channel_t *service_find_channel_by_name(rtc_service_t *service, const char *channel);
rtc_channel_t *service_find_channel_by_cid(rtc_service_t *service, cid_t cid);
bool service_check_is_local_user(rtc_service_t *service, user_id_t uid);
/* Puts the channel at the end of the pending joins (once), stops its timer and sets it to CALL. */
void service_add_pending_channel(rtc_channel_t *ch);
bool service_is_network_available(void);
/* Points the resolver of every server name (netc_resolve_host_async) at the TCP form for kSockTcp, else
 * the UDP one; the start-up sets the UDP form when none is set. */
void service_set_dns_resolve_func(SocketType type);
/* The kit has no proxy support: always false. */
bool service_proxy_enabled(const rtc_service_t *service);
/* AF_INET6 only when a service runs, its default routes are valid and only the IPv6 route is; else
 * AF_INET. */
int service_get_af_by_def_rt(void);
/* Network events of the platform (the subscription of the start-up), on the service thread. */
void rtc_service_handle_net_events(huro_net_ev_t event, void *arg, ...);

/* The 500 ms service timer (a platform timer function; argv[0] is the service). Network down: the
 * server address checks and the resolve back-off only. Network up: missing service transports,
 * address checks, report-server failover and resend, pending channels joined ("Service timer") or
 * put back, and the report address-server check. */
void __service_on_timer(huro_timer_t timer, const huro_ts_t *now_p, uintptr_t argc, uintptr_t *argv);

/* Unlinks and frees every WAN address entry of `list` with its address copy. */
void __cleanup_wanips(struct rtc_service *service, rtc_list_t *list);

#ifdef VELMO_TESTING
/* Start-up steps a test can make fail: the callback queue and the service timer. */
enum {
    SERVICE_TEST_FAIL_NONE = 0,
    SERVICE_TEST_FAIL_CBQ = 1,
    SERVICE_TEST_FAIL_TIMER = 2,
    SERVICE_TEST_FAIL_NET_SUBSCRIBE = 3, /* the service then runs unmonitored */
};
void service_test_fail_step(int step);
/* The size of the next service queue (0: the normal size). */
void service_test_set_queue_max(int max);
/* Runs f(arg) on the service thread and waits: 0, or -1 without a service queue. */
int service_test_run(void (*f)(rtc_service_t *service, void *arg), void *arg);
/* Work items the public calls have handed to the service queue since the process started. */
unsigned long api_test_work_items(void);
#endif

#ifdef __cplusplus
}
#endif

#endif

/* Report server discovery: the report address servers (kovra_lbs_servers, asked on URI 63 for report
 * servers), the report servers (kovra_servers, port 8000) with the one in use, the address-request client,
 * and the report-edge DNS path. Service thread only. */
#ifndef KOVRA_SERVER_H
#define KOVRA_SERVER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "huro_psb.h"
#include "huro_socket.h"
#include "huro_types.h"
#include "quon/quon_base.h"
#include "rtc_ap.h"
#include "rtc_service.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Port of the built-in report address servers, and of every report server. */
#define KOVRA_LBS_DEFAULT_PORT 9700
#define KOVRA_SERVER_PORT 8000
#define KOVRA_LBS_REQUEST_INTERVAL_MS 2000u
/* Unanswered requests to one address before the next is tried. */
#define KOVRA_LBS_TRIES_PER_ADDR 3u
/* Requests whose answers are still taken: as many as go to one address. */
#define KOVRA_LBS_RECENT_OPIDS 4u
#define KOVRA_LBS_CHANNEL_PREFIX "report_lbs_"

/* A report address server has the access-point entry's layout. */
typedef struct ap_server kovra_lbs_server;

typedef struct kovra_server {
    struct list_head node; /* in the service's kovra_servers */
    huro_sk_addr_t addr;
    socklen_t sk_addr_len;
    server_type_t type;
    /* Not on the wire: a report-edge resolution returned this address, whatever type the entry keeps (an
     * answer's server is never re-typed down); while one is listed the edges are not resolved again. */
    bool found_by_dns;
} kovra_server;

typedef struct rtc_kovra_lbs_server {
    kovra_lbs_server *used_kovra_lbs_server;
    size_t used_kovra_lbs_server_addr_index;
    huro_ts_t join_sent_ts;
    uint32_t try_counter;
    uint32_t kovra_cnt_from_dns;
    uint32_t kovra_cnt_from_quon;
    /* Not on the wire: the opids of the latest requests (a ring), one of which an answer must carry. An
     * access point slower than the request interval answers a request after the next one went out. */
    uint64_t recent_opids[KOVRA_LBS_RECENT_OPIDS];
    uint32_t recent_opid_next;
    /* When the last report-edge resolution started (the timer retries it at most this often). */
    huro_ts_t edge_resolve_ts;
} rtc_kovra_lbs_server;

/* URI 63: the request for report servers. */
typedef struct {
    uint32_t flag;
    uint64_t opid;
    uint32_t uid;
    quon_string_t key;
    quon_string_t channel;
    quon_vector_t detail; /* i32_str_pair_t */
} PGetReportAPAddrsReq;

/* URI 64: the answer. */
typedef struct {
    uint32_t code;
    uint32_t flag;
    uint64_t opid;
    uint32_t env_id;
    uint32_t cid;
    uint32_t uid;
    uint64_t server_ts;
    quon_string_t cname;
    quon_vector_t addresses; /* ap_addr_info_v2 */
    quon_vector_t detail;    /* i32_str_pair_t */
} PGetReportAPAddrsRes;

extern const huro_type_info_t PGetReportAPAddrsReq_struct_type;
extern const huro_type_info_t PGetReportAPAddrsRes_struct_type;

/* ---- Report address servers ---- */
void service_add_static_kovra_lbs_servers(rtc_service_t *service);
kovra_lbs_server *service_add_kovra_lbs_server(rtc_service_t *service, const char *lbs_name, uint16_t port,
                                               server_type_t type);
int __kovra_lbs_server_set_addr_from_name(kovra_lbs_server *lbs);
void service_resolve_kovra_lbs_server_async(rtc_service_t *service, kovra_lbs_server *lbs);
void __resolve_kovra_lbs_server_async_callback(const huro_ts_t *queued_ts_p, huro_refobj_t robj, uintptr_t argc,
                                               uintptr_t *argv);
kovra_lbs_server *service_find_kovra_lbs_server_by_name(rtc_service_t *service, const char *name);
void service_try_next_kovra_lbs(rtc_service_t *service);
void service_on_select_kovra_lbs_server(rtc_service_t *service);
void kovra_lbs_server_delete(rtc_service_t *service, kovra_lbs_server *lbs);
/* Empties the list (none in use). */
void service_cleanup_kovra_lbs_servers(rtc_service_t *service);
/* The address in use, rotating once when none is; NULL for none. */
const huro_sk_addr_t *service_kovra_lbs_cur_addr(rtc_service_t *service);

/* ---- Report servers ---- */
void service_add_static_kovra_servers(rtc_service_t *service);
void service_do_kovra_dns_res(rtc_service_t *service);
void __resolve_kovra_server_async_callback(const huro_ts_t *queued_ts_p, huro_refobj_t robj, uintptr_t argc,
                                           uintptr_t *argv);
int service_add_kovra_server_ip_unique(rtc_service_t *service, const huro_sk_addr_t *addr, socklen_t addr_len,
                                       server_type_t type);
void kovra_server_delete(rtc_service_t *service, kovra_server *kovra);
/* Empties the list (none in use) and resets the client state. */
void service_cleanup_kovra_servers(rtc_service_t *service);
/* The used server's address, or NULL. */
const huro_sk_addr_t *service_kovra_used_addr(rtc_service_t *service);
/* Drops the servers learned by DNS or from answers, with their counts. */
void service_kovra_servers_drop_learned(rtc_service_t *service);
/* Re-runs the report-edge DNS when the client exists, no server the DNS found is listed (of any type now),
 * and no resolution started within the resolve interval. */
void service_kovra_resolve_report_edges_if_none(rtc_service_t *service);
void service_kovra_servers_reset(rtc_service_t *service);

/* ---- Address-request client ---- */
void service_rtc_kovra_lbs_server_new(rtc_service_t *service);
void rtc_kovra_lbs_server_init(rtc_service_t *service, rtc_kovra_lbs_server *rtc_lbs);
void service_rtc_kovra_lbs_server_delete(rtc_service_t *service);
void rtc_kovra_lbs_get_kovra_addr(rtc_service_t *service, rtc_kovra_lbs_server *rtc_lbs);
void service_check_rtc_kovra_lbs_res(rtc_service_t *service, const huro_ts_t *now_p, bool net_is_down);
void handle_PGetReportAPAddrsRes_packet(rtc_service_t *service, const char *ip_str, uint16_t server_type,
                                        huro_psb_t *psb, const huro_ts_t *now_p);

#ifdef __cplusplus
}
#endif

#endif

/* The report service: a store-and-forward queue of quality reports. Each report (a packed envelope, opaque
 * here) gets a report header with a fresh sequence number, goes out as one datagram on the service transport
 * "kovra" to the report server in use, and stays pending until a report server acknowledges its sequence
 * number. Pending reports are resent in passes from the age of 4 s and dropped at 100 s; when acknowledgements
 * stop for 17.5 s the next report server of the list is taken. Service thread only. */
#ifndef KOVRA_SERVICE_H
#define KOVRA_SERVICE_H

#include <stddef.h>
#include <stdint.h>

#include "huro_list.h"
#include "huro_marshalling.h"
#include "huro_psb.h"
#include "huro_rbtree.h"
#include "huro_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtc_service;
struct kovra_server;
struct domain_manager;

typedef enum {
    KRT_MSG_PACKET = 0,
    KRT_THRIFT = 3,
    KRT_PROTOBUF = 4,
} kovra_report_type_t;

/* The level from which the header's qos (level x 2 + 1) is derived. */
typedef enum {
    KRL_CRIT = 0,
    KRL_HIGH = 10,
    KRL_NORM = 20,
    KRL_LOW = 30,
    KRL_DEBUG = 40,
    KRL_TEST = 50,
} kovra_report_qos_t;

/* Ages of a pending report (from its first send) and the timer's figures. */
#define KOVRA_RESEND_MIN_AGE_MS 4000u
#define KOVRA_REPORT_EXPIRE_MS 100000u
#define KOVRA_RESEND_INTERVAL_MS 5000u
#define KOVRA_RESEND_MAX_PER_PASS 10u
#define KOVRA_FAILOVER_MS 17500u
/* The payload limit is the configured MTU less this. */
#define KOVRA_PAYLOAD_MTU_OVERHEAD 48
/* The u16 total length in front of the header. */
#define KOVRA_PACKET_LEN_SIZE 2u
#define KOVRA_REPORT_HEADER_SIZE 18u

/* The report header that precedes the payload on the wire (and heads an acknowledgement). */
typedef struct {
    uint8_t type;
    uint8_t qos;
    uint32_t seq;
    uint32_t sent_ts; /* wall-clock seconds at creation, low 32 bits */
    uint32_t vid;
    uint32_t cid;
} PReportHeader;

extern const huro_type_info_t PReportHeader_struct_type;

/* One pending report, allocated as one block with its payload behind it. */
typedef struct kovra_report {
    huro_rb_node node;     /* in sent_reports */
    struct list_head link; /* in sent_report_timeout_list while it expires */
    uint64_t sent_at;      /* monotonic ms of the first send; ages count from here */
    const char *report_name; /* static, for logs */
    PReportHeader header;
    uint32_t sent_count;
    size_t data_len;
    uint8_t data[]; /* the packed envelope */
} kovra_report;

typedef struct kovra_service {
    huro_rb_root sent_reports; /* ordered by header.seq, unsigned */
    struct list_head sent_report_timeout_list;
    struct rtc_service *service;
    uint32_t seq;
    uint32_t resolve_kovra_dns_duration;
    uint64_t tx_bytes;
    uint64_t rx_bytes;
    huro_ts_t last_send_ts;
    huro_ts_t last_resend_ts;
    huro_ts_t last_response_ts; /* failover clock; 0 = stopped */
    huro_ts_t next_resend_should_at;
    struct domain_manager *domain_manager_;
} kovra_service;

/* Calls func(service, used server, argc, argv) once: 1, or -1 with EINVAL for argc above 64. */
typedef void (*kovra_server_cb_t)(struct rtc_service *service, struct kovra_server *server, int argc,
                                  uintptr_t *argv);

void kovra_service_init(struct rtc_service *service, kovra_service *kovra);
/* Frees every pending report (lost, not flushed) and the domain manager. */
void kovra_service_fini(struct rtc_service *service, kovra_service *kovra);
/* Creates, sends once and stores a report: 0, or -1 with EMSGSIZE when len exceeds the MTU less 48. */
int kovra_service_send_report_data(kovra_service *kovra, uint32_t cid, kovra_report_type_t type,
                                   kovra_report_qos_t level, const char *report_name, const void *data, size_t len);
/* One accepted acknowledgement, received at *now_p from ip_str. */
void kovra_service_handle_report_response(struct rtc_service *service, kovra_service *kovra, const char *ip_str,
                                          const PReportHeader *header, const huro_ts_t *now_p);
/* One resend pass, at most `max` reports; ages are read from the monotonic clock. */
void kovra_service_resend_reports(kovra_service *kovra, uint32_t max, const huro_ts_t *now_p);
/* The timer's report step (network up only): failover check while a server is in use, then the resend
 * pass when it is due. */
void kovra_service_timer_step(struct rtc_service *service, const huro_ts_t *now_p);
/* Stops the failover clock (the network came up). */
void kovra_service_stop_failover_clock(struct rtc_service *service);

int service_kovra_servers_do(struct rtc_service *service, int max, kovra_server_cb_t func, int argc, ...);
void __kovra_server_send_report(struct rtc_service *service, struct kovra_server *server, int argc,
                                uintptr_t *argv);
/* One report packet into the empty buffer psb: bytes written, or -1 when the header does not marshal. */
ssize_t marshal_kovra_marshal(huro_psb_t *psb, const kovra_report *report);
/* A datagram of "kovra" after its length and type checks: decodes the header and hands it on. 0, or -1. */
int kovra_handle_report_ack(struct rtc_service *service, const char *ip_str, huro_psb_t *psb, const huro_ts_t *now_p);

#ifdef VELMO_TESTING
/* When set, every send to the server in use goes here instead of the transport. */
typedef void (*kovra_test_send_f)(struct kovra_server *server, const kovra_report *report);
void kovra_service_test_set_send(kovra_test_send_f f);
#endif

#ifdef __cplusplus
}
#endif

#endif

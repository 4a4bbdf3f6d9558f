/* Receive-quality measures of one received media stream: the analyzer that turns a period of
 * packets into jitter percentiles and late/lost percentages, the sequence-loss calculator and the
 * interarrival-jitter calculator. Service thread only. */
#ifndef RTC_NET_RCV_ANALYZER_H
#define RTC_NET_RCV_ANALYZER_H

#include <stdint.h>

#include "huro_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NET_RCV_ANALYZER_CAPACITY_INIT 1024
#define NET_RCV_ANALYZER_CAPACITY_MAX 16384
/* Changes at or above this many ms count as lost whatever bar the caller asks for. */
#define NET_RCV_ANALYZER_LOST_BAR_MAX 400

/* One ring slot per sequence number. */
typedef struct {
    uint16_t is_origin : 1; /* an original transmission, not a retransmission */
    uint16_t is_busy : 1;   /* holds a packet of the current period */
    uint16_t d : 14;        /* transit-time change against the previous packet, ms */
} net_rcv_quality_pkt_t;

typedef struct {
    uint16_t jitter_90;
    uint16_t jitter_95;
    uint16_t jitter_100;
    uint8_t lost_bar;
    uint8_t lost_400;
    uint8_t lost_800;
    uint8_t lost_2000;
    uint8_t lost_orig_400;
    uint8_t lost_orig_800;
    uint8_t lost_orig_2000;
} net_rcv_quality_matrix_t;

typedef struct {
    net_rcv_quality_pkt_t *pkts; /* ring of `capacity` slots, indexed by seq % capacity */
    uint16_t capacity;
    uint16_t n_pkts_skipped;
    uint16_t n_pkts_received;
    uint16_t n_pkts_received_orig;
    uint16_t n_outdated;
    uint16_t n_duplicated;
    uint16_t last_sent_ts;
    uint16_t last_arrive_ts;
    uint16_t seq_min;
    uint16_t seq_max;
    uint32_t n_matrix_calculated;
    net_rcv_quality_matrix_t matrix;
} net_rcv_analyzer_t;

typedef struct {
    uint16_t n_received;
    uint16_t n_expected;
    uint16_t seq_max;
    uint16_t seq_min;
} seq_lost_calculator_t;

typedef struct {
    huro_ts_t last_got_at;
    uint64_t n; /* 0 before the first sample */
    int32_t j;  /* jitter, ms */
    uint16_t last_frame_ts;
} jitter_calculator_t;

net_rcv_analyzer_t *net_rcv_analyzer_new(void);
void net_rcv_analyzer_init(net_rcv_analyzer_t *self);
/* Frees the ring and the analyzer and clears the caller's pointer. */
void net_rcv_analyzer_del(net_rcv_analyzer_t **self);
/* Frees the ring only. */
void net_rcv_analyzer_fini(net_rcv_analyzer_t *self);
/* Clears the period counters; the ring keeps its slots. */
void net_rcv_analyzer_reset(net_rcv_analyzer_t *self);
/* 1 when the packet was recorded, 0 for a duplicate or a packet older than the window.
 * sent_ts: the packet's 16-bit send time in ms; arrive_ts: low 16 bits of the arrival time in ms. */
uint8_t net_rcv_analyzer_update(net_rcv_analyzer_t *self, uint16_t seq, uint16_t sent_ts, uint16_t arrive_ts,
                                uint8_t is_original);
/* Analyses the period and opens a new one: the matrix, or NULL when no packet is held.
 * lost_bar_at is limited to NET_RCV_ANALYZER_LOST_BAR_MAX. */
net_rcv_quality_matrix_t *net_rcv_analyzer_analyze(net_rcv_analyzer_t *self, uint16_t lost_bar_at);

void seq_lost_calculator_update(seq_lost_calculator_t *self, uint16_t seq);
/* Loss percent of the window (100 when it saw nothing); the next update opens a new window. */
uint8_t seq_lost_calculator_analyze(seq_lost_calculator_t *self);

void jitter_calculator_update(jitter_calculator_t *self, uint16_t frame_ts, const huro_ts_t *now_p);

/* Exactly four dotted decimal numbers below 256 into a.b.c.d as one host-order value: 1, else 0. */
uint8_t ipv4_str2i(const char *ip_str, uint32_t *ip_int);

#ifdef __cplusplus
}
#endif

#endif

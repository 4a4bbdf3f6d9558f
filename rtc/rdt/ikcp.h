/* The KCP engine of the reliable-data streams: an ARQ engine that turns an unreliable datagram path into an
 * ordered, reliable message stream. Its segment header (28 bytes, big-endian, led by the reliable-data header),
 * its congestion control and several constants are this system's own: a stock KCP library can neither replace
 * nor talk to it.
 *
 * The engine owns no thread, timer or socket. Its user feeds received datagrams (ikcp_input), gives it the time
 * (ikcp_update, which flushes), queues messages (ikcp_send), takes complete messages out (ikcp_recv) and supplies
 * the `output` hook that carries each outgoing datagram away. Times are milliseconds of a 32-bit wrapping clock
 * given by the user; times and sequence numbers compare by their signed 32-bit difference. */
#ifndef RTC_RDT_IKCP_H
#define RTC_RDT_IKCP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IKCP_RTO_NDL 30     /* minimum retransmission timeout in no-delay mode */
#define IKCP_RTO_MIN 100    /* minimum retransmission timeout in normal mode */
#define IKCP_RTO_DEF 200    /* initial retransmission timeout */
#define IKCP_RTO_MAX 20000  /* upper bound of every retransmission timeout */
#define IKCP_CMD_PUSH 81    /* data segment */
#define IKCP_CMD_ACK 82     /* acknowledgement */
#define IKCP_CMD_WASK 83    /* window probe */
#define IKCP_CMD_WINS 84    /* window tell */
#define IKCP_ASK_SEND 1     /* probe flag: send a window probe */
#define IKCP_ASK_TELL 2     /* probe flag: send a window tell */
#define IKCP_WND_SND 32     /* default send window (segments) */
#define IKCP_WND_RCV 128    /* default and minimum receive window; default remote window */
#define IKCP_MTU_DEF 1400   /* default bytes per output datagram */
#define IKCP_INTERVAL 100   /* default flush interval (ms) */
#define IKCP_OVERHEAD 28    /* segment header size */
#define IKCP_DEADLINK 20    /* transmissions of one segment after which the link counts as dead */
#define IKCP_THRESH_INIT 32 /* slow-start threshold (segments): initial, lower and upper bound */
#define IKCP_THRESH_MIN 32
#define IKCP_THRESH_MAX 256
#define IKCP_CWND_MIN 2
#define IKCP_PROBE_INIT 7000    /* first window-probe wait (ms) */
#define IKCP_PROBE_LIMIT 120000 /* largest window-probe wait (ms) */
#define IKCP_FASTACK_LIMIT 5
#define IKCP_ACK_FAST 3
#define IKCP_FRAGMENTS_MAX 127 /* fragments of one message */

/* Link of a circular doubly linked list; an empty list points to itself. */
struct IQUEUEHEAD {
    struct IQUEUEHEAD *next, *prev;
};

/* One segment, allocated as one block with its payload behind it. */
struct IKCPSEG {
    struct IQUEUEHEAD node;
    uint32_t conv;
    uint32_t cmd;
    uint32_t frg; /* fragments of the same message that still follow this one */
    uint32_t wnd;
    uint32_t ts;
    uint32_t sn;
    uint32_t una;
    uint32_t len;
    uint32_t resendts;
    uint32_t fastresendts; /* last transmission + 2 * smoothed round trip */
    uint32_t rto;
    uint32_t fastack;
    uint32_t xmit;
    char data[1];
};

/* Counters since the last ikcp_stat_reset. */
typedef struct IKCPSTAT {
    uint32_t input_pkts;  /* segments queued by ikcp_send */
    uint32_t input_bytes; /* bytes given to ikcp_send */
    uint32_t send_pkts;   /* data segments transmitted, first transmissions and retransmissions */
    uint32_t send_bytes;
    uint32_t recv_pkts; /* data segments received */
    uint32_t recv_bytes;
    uint32_t deli_pkts; /* segments delivered by ikcp_recv */
    uint32_t deli_bytes;
    uint32_t send_retx_pkts; /* retransmissions, timeout and fast */
    uint32_t recv_retx_pkts; /* received segments that carry the retransmission bit */
} IKCPSTAT;

typedef enum IKCPCONGSTATE {
    CONGEST_SLOW_START = 0,
    CONGEST_AVOID = 1,
    CONGEST_RECOVERY = 2,
} IKCPCONGSTATE;

struct IKCPCB;
typedef struct IKCPCB ikcpcb;

typedef int (*ikcp_output_fn)(const char *buf, int len, ikcpcb *kcp, void *user);
typedef void (*ikcp_writelog_fn)(const char *log, ikcpcb *kcp, void *user);

struct IKCPCB {
    uint32_t conv, mtu, mss;
    uint32_t state; /* all ones once a segment reached dead_link transmissions; the owner ends the conversation */
    uint32_t snd_una, snd_nxt, rcv_nxt;
    uint32_t inflight;
    uint32_t ts_recent, ts_lastack;
    uint32_t ssthresh;
    int32_t rx_rttval, rx_srtt, rx_rto, rx_minrto;
    uint32_t snd_wnd, rcv_wnd, rmt_wnd;
    uint32_t cwnd, incr, probe;
    uint32_t current, interval, ts_flush, xmit;
    uint32_t nrcv_buf, nsnd_buf, nrcv_que, nsnd_que;
    uint32_t nodelay, updated;
    uint32_t ts_probe, probe_wait;
    uint32_t dead_link;
    struct IQUEUEHEAD snd_queue, rcv_queue, snd_buf, rcv_buf;
    uint32_t *acklist; /* pairs (sn, ts) */
    uint32_t ackcount, ackblock;
    void *user;
    char *buffer; /* (mtu + 28) * 3 bytes */
    int fastresend, fastlimit;
    int nocwnd, stream;
    int logmask;
    ikcp_output_fn output;
    ikcp_writelog_fn writelog;
    uint8_t version;
    uint8_t msgtype; /* 0..15 */
    uint32_t nsnd_que_max; /* 0: unlimited */
    uint32_t recover_point;
    IKCPCONGSTATE congstate;
    IKCPSTAT stat;
    /* Longest payload a received data segment may carry; longer ones are dropped unacknowledged, so one
     * hostile segment cannot make a message larger than its fragments could honestly hold. `mss` after
     * ikcp_create and ikcp_setmtu; a user whose peers may use a larger MTU raises it. */
    uint32_t rcv_seg_max;
    /* Received data segments dropped as malformed (longer than rcv_seg_max, or a fragment number the receive
     * window could never complete). */
    uint32_t rcv_seg_dropped;
};

#define IKCP_LOG_OUTPUT 1
#define IKCP_LOG_INPUT 2
#define IKCP_LOG_RECV 8
#define IKCP_LOG_IN_DATA 16
#define IKCP_LOG_IN_ACK 32
#define IKCP_LOG_IN_PROBE 64
#define IKCP_LOG_IN_WINS 128

/* Process-wide allocation functions of every engine (the C library's while unset). */
void ikcp_allocator(void *(*new_malloc)(size_t), void (*new_free)(void *));

/* NULL when an allocation fails. */
ikcpcb *ikcp_create(uint32_t conv, void *user);
/* NULL is ignored. */
void ikcp_release(ikcpcb *kcp);

/* Queues one message: 0, -1 negative length, -2 allocation failure, -3 more than 127 fragments, -4 the send
 * queue limit. Nothing is queued on failure. */
int ikcp_send(ikcpcb *kcp, const char *buffer, int len);
/* Copies the next complete message (a NULL buffer skips the copy; a negative len peeks): its length, or -1
 * nothing queued, -2 first message incomplete, -3 buffer too small. */
int ikcp_recv(ikcpcb *kcp, char *buffer, int len);
/* Length of the next complete message, or -1. */
int ikcp_peeksize(const ikcpcb *kcp);

/* Processes every segment of one datagram: 0, -1 NULL, shorter than 28 bytes or another conversation, -2 bad
 * length, -3 unknown command. Processing stops at the first bad segment. */
int ikcp_input(ikcpcb *kcp, const char *data, long size);
void ikcp_update(ikcpcb *kcp, uint32_t current);
void ikcp_flush(ikcpcb *kcp);

int ikcp_setmtu(ikcpcb *kcp, int mtu);
int ikcp_nodelay(ikcpcb *kcp, int nodelay, int interval, int resend, int nc);
int ikcp_wndsize(ikcpcb *kcp, int sndwnd, int rcvwnd);
void ikcp_stat_reset(ikcpcb *kcp);
void ikcp_log(ikcpcb *kcp, int mask, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif

/* Reliable-data session: one per remote user of a joined channel. A two-way SYN handshake agrees on a
 * conversation number (`nego_UCF`), then two KCP engines carry the command stream (small, rate-limited,
 * low latency) and the data stream (bulk, flow-controlled). Session packets travel to the peer inside the drem
 * peer feedback packet of kind 201. Service thread only. */
#ifndef RTC_RDT_RDT_SESSION_H
#define RTC_RDT_RDT_SESSION_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "huro_types.h"
#include "rdt/ikcp.h"
#include "velmo_rtc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RDT_PACKET_HDR_LEN 8
#define RDT_PACKET_VERSION 1
#define RDT_HDR_FLAG_ACK 0x01
#define RDT_HDR_FLAG_SYN 0x02
#define RDT_FEEDBACK_URI 201         /* PVideoRtcpFeedback.uri of session packets */
#define RDT_RECV_BUFFER_SIZE 131072  /* largest message a session takes from its engine */
#define RDT_CMD_MSG_MAX 256          /* largest command message the API accepts */
#define RDT_MTU_OVERHEAD 78          /* engine MTU = network MTU - 78 (the drem feedback framing around it) */
#define RDT_HANDSHAKE_RESEND_MS 400
#define RDT_HANDSHAKE_ANSWER_WAIT_MAX_MS 6400
#define RDT_TIMER_INTERVAL_MS 20
#define RDT_CMD_RATE_WINDOW_MS 1000
#define RDT_CMD_RATE_MAX 100         /* command messages per window */
#define RDT_DATA_QUEUE_MAX 4096      /* data segments queued before a send is refused (BLOCKED) */
#define RDT_DATA_QUEUE_OPEN 2048     /* a BLOCKED session opens again below this */
/* Command segments queued before a command is refused: only a peer that stops acknowledging while it stays
 * online fills it (40 s of commands at the full rate), and without it the queue would grow for as long. */
#define RDT_CMD_QUEUE_MAX 4096
/* Longest segment payload any peer sends: its engine MTU at the largest network MTU (1500 - 78 - 28). Peers may
 * configure different MTUs, so received segments are bounded by this, not by the local mss. */
#define RDT_PEER_SEG_MAX 1394
/* Handshake packets (and data packets before the handshake) of a peer that a session acts on: at most this many per
 * window, so a peer cannot turn a flood of them into as many answers, state changes and reports. The rest is
 * dropped: a peer that handshakes in earnest resends every 400 ms anyway, and the session's own resends do not
 * count. */
#define RDT_HANDSHAKE_ACTIONS_WINDOW_MS 1000
#define RDT_HANDSHAKE_ACTIONS_MAX 4

typedef enum rdt_handshake_state {
    RDT_HANDSHAKE_STATE_CLOSED = 0,
    RDT_HANDSHAKE_STATE_SYN_SENT = 1,
    RDT_HANDSHAKE_STATE_SYN_RCVD = 2,
    RDT_HANDSHAKE_STATE_ESTABLISHED = 3,
} rdt_handshake_state_e;

typedef enum rdt_event {
    RDT_EVENT_TRY_CONNECT = 0,
    RDT_EVENT_CONNECTED = 1,
    RDT_EVENT_DISCONNECTED = 2,
} rdt_event_e;

/* One statistics interval of one stream. */
typedef struct rdt_stream_stat {
    uint32_t input_pkts, input_bytes, input_kbps;
    uint32_t send_pkts, send_bytes, send_kbps;
    uint32_t recv_pkts, recv_bytes, recv_kbps;
    uint32_t deli_pkts, deli_bytes, deli_kbps;
    uint32_t send_retx_pkts, recv_retx_pkts;
    uint16_t send_loss; /* percent */
    uint32_t send_srtt, send_cwnd;
    struct {
        bool is_set;
        uint64_t last_cal_ts; /* ms of the last computation */
    } inter;
} rdt_stream_stat_t;

/* What a session asks of its owner, the remote user record. The session calls these in the middle of its own work
 * (on_msg also from rdt_session_destroy, on_state between releasing the engines and the new handshake), so they
 * only queue or record: none may destroy the session or call back into it. */
typedef struct rdt_session_owner_ops {
    /* Carries one session packet to the peer (feedback kind 201 through the channel's drem server). */
    void (*send)(void *owner, const uint8_t *packet, size_t len);
    /* Raises on_rdt_state. */
    void (*on_state)(void *owner, rdt_state_e state);
    /* Raises on_rdt_msg; the bytes are valid during the call only. 0 when taken; negative when there is no room
     * for it now: the session keeps the message and offers it again on a later tick before taking another.
     * `last`: the message's engine is going (the session ends or the peer restarted), so it cannot be offered
     * again; the owner takes it unless it truly has no room. */
    int (*on_msg)(void *owner, rdt_stream_type_e type, const void *msg, size_t len, bool last);
    /* Sends the matching event report; NULL when there is none. */
    void (*on_event)(void *owner, rdt_event_e event, const char *reason);
} rdt_session_owner_ops_t;

typedef struct rdt_session_config {
    void *peer; /* the remote user record, handed back to the owner operations */
    const rdt_session_owner_ops_t *ops;
    uint32_t conn_id;
    uint32_t peer_uid;
    const char *ch_tag; /* the channel's log tag; NULL for none */
    bool auto_connect_rdt;
} rdt_session_config_t;

typedef struct rdt_session {
    void *peer;
    const rdt_session_owner_ops_t *ops;
    uint32_t conn_id;
    uint32_t peer_uid;
    char ch_tag[32];
    rdt_state_e state;
    bool auto_connect_rdt;
    rdt_handshake_state_e handshake_state;
    uint32_t host_UCF;
    uint32_t peer_UCF;
    uint32_t nego_UCF;
    ikcpcb *streams[RDT_STREAM_COUNT];
    rdt_stream_stat_t stats[RDT_STREAM_COUNT];
    uint64_t next_handshake_at;
    /* Answers to handshake packets once established: the first at once, then each after a wait that doubles, so
     * that a surplus SYN+ACK cannot bounce between two established sides for good. Reset on establishment. */
    uint64_t next_answer_at;
    uint32_t answer_wait_ms;
    uint64_t last_cmd_check_at;
    uint32_t last_cmd_check_cnt;
    /* Handshake actions a peer's packets caused in the current window (RDT_HANDSHAKE_ACTIONS_MAX). */
    uint64_t handshake_window_at;
    uint32_t handshake_actions;
    /* Dropped input: packets of another conversation or an unknown stream, and messages larger than `buffer`. */
    uint32_t dropped_packets;
    uint32_t dropped_oversize_msgs;
    /* Handshake packets dropped because the peer had used up its actions for the window. */
    uint32_t dropped_handshakes;
    /* Messages acknowledged to the peer that the owner could not take as their engine went. */
    uint32_t lost_msgs;
    /* A message already taken from its engine (so acknowledged to the peer) that the owner had no room for: it
     * stays in `buffer` and goes first on the next tick, and no stream takes another message meanwhile. */
    bool held;
    rdt_stream_type_e held_type;
    uint32_t held_len;
    /* RDT_RECV_BUFFER_SIZE bytes, made when the first message arrives: most peers never send one. */
    char *buffer;
} rdt_session_t;

/* New session (host_UCF from the monotonic tick); with auto connect it sends a SYN at once. */
rdt_session_t *rdt_session_create(const rdt_session_config_t *config);
/* Hands every complete message still in the session (the held one first) to the owner as its last offer, then
 * releases both engines and frees the session; NULL is ignored. */
void rdt_session_destroy(rdt_session_t *session);
/* Hands every complete message still in the session to the owner as its last offer: the engines have acknowledged
 * them to the peer. What the owner refuses is counted in `lost_msgs` and logged. NULL is ignored. */
void rdt_session_deliver_received(rdt_session_t *session);

/* Handshake resends, engine updates, delivery of received messages and unblocking; every 20 ms while joined. An
 * engine whose segment reached its dead-link count ends the conversation: BROKEN, and the handshake starts again
 * with a new candidate. */
void rdt_session_on_timer(rdt_session_t *session, huro_ts_t now);
/* One received session packet (the feedback payload). A NULL session is ignored. A data packet that finds the
 * handshake not established is answered with the session's own handshake packet (at most once per resend
 * interval), so a peer still established with an earlier session of this side sees a new candidate. */
void rdt_session_on_data(rdt_session_t *session, const uint8_t *data, size_t len);
/* 0; -1 no session, state does not allow it, unknown stream, engine missing or error (a full command queue, a data message larger than
 * the peer's receive buffer or than 127 segments included); -2 the data stream is full (the state becomes
 * BLOCKED); -3 the command rate is exceeded. `now` is the monotonic ms tick. */
int rdt_session_send_data(rdt_session_t *session, int type, const void *data, uint32_t len, huro_ts_t now);
void rdt_session_get_status_info(const rdt_session_t *session, rdt_status_info_t *info);
void rdt_session_statistic(rdt_session_t *session, rdt_stream_stat_t *cmd_stat, rdt_stream_stat_t *data_stat,
                           huro_ts_t now);
bool rdt_session_is_connected(const rdt_session_t *session);
void rdt_session_report_event(rdt_session_t *session, rdt_event_e event, const char *reason);
void rdt_session_update_state(rdt_session_t *session, rdt_state_e state);
/* The channel's reconnect (true) and its new drem login (false): an established session goes PENDING, then OPENED
 * again. The channel applies it to the session of each online user. */
void rdt_session_set_pending(rdt_session_t *session, bool pending);

/* Largest data message the session sends at the current network MTU: min(131072, 127 x mss). */
uint32_t rdt_session_data_msg_max(void);

const char *rdt_state_name(rdt_state_e state);
const char *rdt_handshake_state_name(rdt_handshake_state_e state);
const char *rdt_event_name(rdt_event_e event);

#ifdef __cplusplus
}
#endif

#endif

/* Transports: the library's one object for talking to one server. A transport owns a UDP or TCP client,
 * keeps the destination for reconnects, frames outgoing messages in its send buffer, and calls its owner
 * back with received data, errors and connection changes. The process-wide manager lists every live
 * transport. Everything runs on the service thread.
 *
 * Owner callbacks may connect, disconnect or destroy the transport; the transport checks after each
 * callback and stops touching itself (its memory goes when the outermost call returns). */
#ifndef RTC_TRANSPORT_RTC_TRANSPORT_H
#define RTC_TRANSPORT_RTC_TRANSPORT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "huro_list.h"
#include "huro_marshalling.h"
#include "huro_psb.h"
#include "huro_route.h"
#include "huro_socket.h"
#include "huro_types.h"
#include "net_client/net_client.h"
#include "net_common.h"
#include "rtc_list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { TRANS_INIT = 0, TRANS_DISCONNECTED = 1, TRANS_CONNECTING = 2, TRANS_CONNECTED = 3 } TransportStatus;

typedef enum {
    kSocketError = 0,
    kServerLinkError = 1,
    kProxyDestroyed = 2,
    kProxyInterrupted = 3,
    kJorvError = 4,
} TransportErrorType;
#define TRANS_ERROR_TYPE_COUNT 5

typedef enum {
    kUdp = 0,
    kTcp = 1,
    kJorv = 2,
    kUdpWithUdpProxy = 3,
    kTcpWithUdpProxy = 4,
    kUdpWithTcpProxy = 5,
    kTcpWithTcpProxy = 6,
} TransportType;

#define TRANS_SEND_BUF_MIN 1472u
#define TRANS_SEND_BUF_MAX 51200u
/* Smallest gap between two on_error calls of one transport with the same code. */
#define TRANS_ERROR_INTERVAL_MS 1000u

typedef void transport_context_t;
struct rtc_transport;

typedef struct transport_callback {
    void (*on_data)(struct rtc_transport *trans, const uint8_t *data, size_t len, const huro_sk_addr_t *from);
    void (*on_error)(struct rtc_transport *trans, TransportErrorType error);
    void (*on_connect)(struct rtc_transport *trans, int connected);
    void (*on_network_changed)(struct rtc_transport *trans, int64_t bandwidth_bps, float loss, int rtt_ms);
} transport_callback_t;

typedef struct transport_config {
    const char *name;
    SocketType sock_type;
    bool is_direct; /* not read: every transport is direct */
    transport_context_t *context;
    transport_callback_t callback;
    huro_sk_addr_t dst_addr; /* family 0: none yet */
    uint32_t res_header_size;
    uint32_t max_packet_size; /* send buffer, clamped to 1472..51200 */
    bool is_handle_slice;
    bool is_keep_alive;
    uint32_t conn_timeout;
    int32_t sf_type; /* not read */
    bool is_encrypt;
    const char *domain;
} transport_config_t;

struct stream_buffer;
struct tls_hander;

typedef struct rtc_transport {
    struct list_head node;
    TransportType m_type;
    char *m_name;
    bool m_is_direct;
    transport_context_t *m_context;
    transport_callback_t m_cb;
    net_base_client_t *m_client;
    huro_sk_addr_t m_dstaddr;
    TransportStatus m_status;
    huro_ts_t m_last_conn;
    uint8_t *m_data_buf;
    uint32_t m_data_buf_len;
    huro_psb_t *m_data_psb; /* framing of sends only */
    huro_psb_t *m_recv_psb; /* for owners to wrap received bytes while decoding */
    uint32_t m_res_header_size;
    bool m_is_handle_slice;
    struct stream_buffer *m_stream_buf;
    struct tls_hander *m_tls_handler;
    /* Datagrams from anyone but the destination, dropped. */
    uint64_t m_foreign_dropped;
    /* on_error pacing: last call per code (ms tick), codes waiting for their turn, calls held back. */
    huro_ts_t m_err_last[TRANS_ERROR_TYPE_COUNT];
    uint32_t m_err_pending;
    uint64_t m_err_suppressed;
    huro_timer_t m_err_timer;
    /* Callback nesting and a destruction that waits for it to unwind. */
    uint32_t m_cb_depth;
    bool m_destroyed;
    bool m_linked;
} rtc_transport_t;

typedef struct rtc_transport_mgr {
    void *m_service;
    rtc_list_t m_trans_list;
} rtc_transport_mgr_t;

rtc_transport_t *transport_create(const transport_config_t *config);
void transport_destroy(rtc_transport_t *trans);
int transport_connect_addr(rtc_transport_t *trans, const huro_sk_addr_t *addr);
int transport_connect(rtc_transport_t *trans);
// Moves the transport to `addr` unless it is connected there already, so that the sender check accepts
// the answers of the server its owner talks to now; 0 when it is connected to `addr` afterwards.
int transport_follow(rtc_transport_t *trans, const huro_sk_addr_t *addr);
void transport_disconnect(rtc_transport_t *trans);
bool transport_is_connected(const rtc_transport_t *trans);
int transport_send_typed_data(rtc_transport_t *trans, const huro_sk_addr_t *addr, uint16_t server_type, uint16_t uri,
                              const huro_type_info_t *type, const char *type_name, const void *data, int stream_type);
int transport_send_data(rtc_transport_t *trans, const huro_sk_addr_t *addr, const void *data, size_t len,
                        int stream_type);
int transport_send_desc_req(rtc_transport_t *trans, const huro_sk_addr_t *addr, const quon_data_desc_t *desc,
                            const void *req, int stream_type);
const char *transport_get_src_str(const rtc_transport_t *trans);
const char *transport_get_dst_str(const rtc_transport_t *trans);
huro_sk_addr_t *transport_get_src_addr(rtc_transport_t *trans);
huro_sk_addr_t *transport_get_dst_addr(rtc_transport_t *trans);
bool transport_is_proxy(const rtc_transport_t *trans);
int transport_check_config(const transport_config_t *config);
int transport_set_meta_data(rtc_transport_t *trans, const void *meta);
int transport_set_bitrate(rtc_transport_t *trans, uint32_t start, uint32_t min, uint32_t max);
/* Send-buffer size for a wished size: at most 51200, at least 1472. */
uint32_t transport_send_buf_size(uint32_t max_packet_size);

int transport_mgr_init(void *service);
rtc_transport_mgr_t *transport_mgr_create(void *service);
void transport_mgr_fini(void *service);
void transport_mgr_destroy(rtc_transport_mgr_t *mgr);
void transport_mgr_on_network_changed(huro_net_ev_t ev);
/* The process-wide manager, NULL outside service start-up..shut-down. */
rtc_transport_mgr_t *transport_mgr_get(void);

/* ---- For the kinds (trans_udp, trans_tcp): calls into the owner ---- */

/* Entry from below (client, timer): keeps the record alive until the matching leave. */
void __transport_enter(rtc_transport_t *trans);
/* false when the transport was destroyed meanwhile (its memory may be gone now). */
bool __transport_leave(rtc_transport_t *trans);
/* The owner's callbacks; each returns false when the transport was destroyed inside the call. */
bool __transport_deliver(rtc_transport_t *trans, const uint8_t *data, size_t len, const huro_sk_addr_t *from);
bool __transport_report_connect(rtc_transport_t *trans, int connected);
bool __transport_report_error(rtc_transport_t *trans, TransportErrorType error);

/* ---- UDP kind ---- */
int trans_udp_create(rtc_transport_t *trans, const transport_config_t *config);
int trans_udp_connect_addr(rtc_transport_t *trans, const huro_sk_addr_t *addr);
int trans_udp_connect(rtc_transport_t *trans);
void trans_udp_disconnect(rtc_transport_t *trans);
void trans_udp_destroy(rtc_transport_t *trans);
int trans_udp_send_data(rtc_transport_t *trans, const huro_sk_addr_t *addr, const void *data, size_t len);

#ifdef __cplusplus
}
#endif

#endif

/* The TCP kind of transport: a TCP client under the transport record, with optional stream slicing
 * (frames cut by their length field) and optional TLS (trans_tls). The TLS timer ticks every 300 ms
 * while the handshake runs and every 100 ms after it (draining queued output). */
#ifndef RTC_TRANSPORT_TRANS_TCP_H
#define RTC_TRANSPORT_TRANS_TCP_H

#include "transport/rtc_transport.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TRANS_TLS_HANDSHAKE_TICK_MS 300
#define TRANS_TLS_TICK_MS 100
/* Host name checked when the owner gives none. */
#define TRANS_TLS_DEFAULT_DOMAIN "localhost"

int trans_tcp_create(rtc_transport_t *trans, const transport_config_t *config);
int trans_tcp_connect_addr(rtc_transport_t *trans, const huro_sk_addr_t *addr);
int trans_tcp_connect(rtc_transport_t *trans);
void trans_tcp_disconnect(rtc_transport_t *trans);
void trans_tcp_destroy(rtc_transport_t *trans);
int trans_tcp_send_data(rtc_transport_t *trans, const void *data, size_t len);

#ifdef __cplusplus
}
#endif

#endif

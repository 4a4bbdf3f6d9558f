/* The two socket clients under the transports: a UDP client (one datagram socket, destination given
 * per send) and a TCP client (one non-blocking connection with a 2000 ms connect time-out and close
 * detection). Both start with net_base_client_t so a transport can hold either behind one pointer.
 * They know nothing about frames or TLS; they live on the queue that created them (the service
 * thread) and call their owner back there. */
#ifndef RTC_NET_CLIENT_NET_CLIENT_H
#define RTC_NET_CLIENT_NET_CLIENT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "huro_socket.h"
#include "huro_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { kSockUdp = 1, kSockTcp = 2, kSockJorv = 3 } SocketType;

#define NET_CLIENT_IP_TEXT_LEN 46
#define NET_UDP_MAX_DGRAM 1472u
#define NET_TCP_MAX_PIECE 4096u
#define NET_TCP_CONNECT_TIMEOUT_MS 2000

typedef void net_context_t;

typedef struct net_base_client {
    SocketType m_type;
    huro_fd_t m_sk; /* -1 while closed */
    huro_sk_addr_t m_src_addr;
    huro_sk_addr_t m_dst_addr; /* family 0: no destination */
    char m_src_str[NET_CLIENT_IP_TEXT_LEN];
    char m_dst_str[NET_CLIENT_IP_TEXT_LEN];
} net_base_client_t;

/* ---- UDP ---- */

struct udp_client;
typedef struct udp_callback {
    void (*on_data)(struct udp_client *client, const uint8_t *data, size_t len, const huro_sk_addr_t *from);
    void (*on_event)(struct udp_client *client, int event);
} udp_callback_t;

typedef struct udp_client {
    net_base_client_t base;
    net_context_t *m_context;
    udp_callback_t m_cb;
} udp_client_t;

typedef struct udp_config {
    udp_callback_t callback;
    net_context_t *context;
    huro_sk_addr_t dstaddr;
} udp_config_t;

udp_client_t *net_udp_create(const udp_config_t *config);
int net_udp_connect_addr(udp_client_t *client, const huro_sk_addr_t *addr);
int net_udp_connect(udp_client_t *client);
int net_udp_send_data(udp_client_t *client, const huro_sk_addr_t *addr, const void *data, size_t len);
void net_udp_disconnect(udp_client_t *client);
void net_udp_destroy(udp_client_t *client);
int net_udp_is_closed(const udp_client_t *client);
int net_udp_is_connected(const udp_client_t *client);

/* ---- TCP ---- */

typedef enum { TCP_CLIENT_INIT = 0, TCP_CLIENT_CONNECTING = 1, TCP_CLIENT_CONNECTED = 2 } tcp_status_e;

struct tcp_client;
typedef struct tcp_callback {
    void (*on_data)(struct tcp_client *client, const uint8_t *data, size_t len, const huro_sk_addr_t *addr);
    void (*on_event)(struct tcp_client *client, int event);
    void (*on_connect)(struct tcp_client *client, int connected);
    ssize_t (*on_chkpkt)(struct tcp_client *client, const uint8_t *data, size_t len);
    void (*on_cycle)(struct tcp_client *client);
} tcp_callback_t;

typedef struct tcp_client {
    net_base_client_t base;
    net_context_t *m_context;
    tcp_callback_t m_cb;
    tcp_status_e m_status;
    huro_timer_t m_timer; /* keep-alive timer, -1 when none */
    uint32_t m_timeout;   /* keep-alive idle limit, seconds */
    uint32_t m_keep_alive;
    uint32_t m_last_ping;
    uint32_t m_last_active;
    bool *m_gone; /* set while the keep-alive timer runs an owner callback; destroy marks it */
} tcp_client_t;

typedef struct tcp_config {
    tcp_callback_t callback;
    net_context_t *context;
    huro_sk_addr_t dstaddr;
    uint8_t keep_alive;
    uint32_t timeout;
} tcp_config_t;

tcp_client_t *net_tcp_create(const tcp_config_t *config);
int net_tcp_create_ex(tcp_client_t *client, const tcp_config_t *config);
int net_tcp_connect_addr(tcp_client_t *client, const huro_sk_addr_t *addr);
int net_tcp_connect(tcp_client_t *client);
/* Bytes handed to the socket (the platform queues what it cannot take at once), or -1 with errno
 * (EAGAIN: the socket's backlog is full and nothing was taken). */
ssize_t net_tcp_send_data(tcp_client_t *client, const void *data, size_t len);
void net_tcp_close(tcp_client_t *client);
void net_tcp_disconnect(tcp_client_t *client);
void net_tcp_destroy(tcp_client_t *client);
int net_tcp_is_connected(const tcp_client_t *client);
void net_tcp_activate(tcp_client_t *client);

void net_client_destroy(net_base_client_t *client);

/* Family of the default route (IPv4 unless only the IPv6 route is valid) for a UDP socket opened
 * without destination. The service core installs it; without it IPv4 is used. */
extern int (*service_get_af_by_def_rt_hook)(void);

#ifdef __cplusplus
}
#endif

#endif

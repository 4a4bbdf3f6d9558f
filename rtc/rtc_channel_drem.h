/* The channel's road to its media edge (drem) server: the list of candidate servers, the choice of the
 * one in use, the zelk client and the drem transport, the transport's callbacks, the dispatch of every
 * received drem datagram to the drem packet handlers, and the two send primitives every drem message
 * of the channel leaves through. Service thread only. */
#ifndef RTC_CHANNEL_DREM_H
#define RTC_CHANNEL_DREM_H

#include <stdint.h>
#include <sys/types.h>

#include "huro_marshalling.h"
#include "huro_psb.h"
#include "huro_socket.h"
#include "quon/quon_base.h"
#include "rtc_channel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Server types of the frame header. */
#define QUON_SERVER_TYPE_AP 0
#define QUON_SERVER_TYPE_DREM 1

/* drem URIs with a handler slot are 1..DREM_URI_MAX; DREM_URI_CONNECTION_RESET has its own handler. */
#define DREM_URI_MAX 158
#define DREM_URI_CONNECTION_RESET 0xFFFF

/* Where a candidate came from. */
typedef enum {
    DREM_SERVER_RESOLVED = 1, /* resolved by the domain manager (domain-limit mode) */
    DREM_SERVER_ZELK = 2,     /* named by a zelk answer */
    DREM_SERVER_CONFIG = 3,   /* the configured drem list */
} drem_server_type_t;

typedef struct drem_server {
    struct list_head node;
    int type; /* drem_server_type_t */
    huro_sk_addr_t sk_addr;
    quon_string_t ticket; /* login ticket given with the address */
    huro_ts_t last_resolve_ts;
} drem_server;

/* A drem packet handler: (channel, sender, server type, buffer positioned after the frame header, now). */
typedef void (*channel_net_packet_handler_t)(rtc_channel_t *ch, const huro_sk_addr_t *from, uint16_t server_type,
                                             huro_psb_t *psb, const huro_ts_t *now_p);

/* Adds or refreshes a candidate: ip is 4 (IPv4) or 16 (IPv6) bytes in network order, port in network
 * byte order; the ticket (NULL for none) is taken over when kept. NULL when nothing was added or found. */
drem_server *channel_find_or_add_drem_server(rtc_channel_t *ch, const uint8_t *ip, size_t ip_len, uint16_t port,
                                             quon_string_t *ticket, int type);
/* Chooses the next drem server and connects the drem transport to it. */
void channel_try_next_drem(rtc_channel_t *ch);
/* (Re)connects the drem transport to used_drem. */
void channel_on_select_drem_server(rtc_channel_t *ch);
/* Dispatches one received drem datagram (the buffer holds the whole frame). */
void channel_handle_quon_packet(rtc_channel_t *ch, const huro_sk_addr_t *from, huro_psb_t *psb,
                                const huro_ts_t *now_p);
/* 1 when the drem handlers may act on data of this server type, else 0. */
uint8_t channel_can_handle_data(rtc_channel_t *ch, uint16_t server_type);
/* Creates the zelk client and the drem transport when missing. */
void __channel_create_sockets_according_to_def_rts(rtc_channel_t *ch);
void __channel_cleanup_transport(rtc_channel_t *ch);
void __cleanup_drem_servers(rtc_channel_t *ch);

/* Sends one typed message on the drem transport to sk_addr: the transport's result, -1 when it cannot
 * be connected. */
ssize_t ____channel_send_typed_req(rtc_channel_t *ch, const huro_sk_addr_t *sk_addr, uint16_t server_type,
                                   uint16_t uri, const huro_type_info_t *type, const char *type_name, const void *req,
                                   int stream_type);
/* The same to the drem server in use; -1 with "DREM list is empty." when there is none. */
ssize_t ____channel_send_typed_req_to_peers(rtc_channel_t *ch, uint16_t server_type, uint16_t uri,
                                            const huro_type_info_t *type, const char *type_name, const void *req,
                                            int stream_type);

#ifdef VELMO_TESTING
/* Replaces the drem handler table (DREM_URI_MAX entries) and the connection-reset handler; NULLs restore
 * the session's own. */
void channel_drem_test_set_handlers(const channel_net_packet_handler_t *table, channel_net_packet_handler_t reset);
/* Datagrams dropped because they came from elsewhere than the drem server in use or named another channel. */
uint64_t channel_drem_test_foreign_dropped(void);
#endif

#ifdef __cplusplus
}
#endif

#endif

/*
 * Receives drem datagrams from the channel's UDP transport, filters them and dispatches each one
 * to a handler chosen by its URI. It also keeps the channel's list of drem servers and picks the
 * one in use, and it creates and destroys the zelk client and the transport. used_drem ties the
 * parts together: it is the only sender whose packets are accepted and the target of every send to
 * peers, so selecting a server also reconnects the transport to it. Each accepted packet other
 * than a connection reset pushes drem_timeout_at forward.
 */
#include "rtc_channel_drem.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include "congestion_controller/send_side_congestion_controller.h"
#include "drem_session.h"
#include "huro_time.h"
#include "huro_mm.h"
#include "huro_mpq.h"
#include "net_common.h"
#include "rtc_channel_join.h"
#include "rtc_log.h"
#include "rtc_service_transport.h"
#include "transport/rtc_transport.h"
#include "zelk_client.h"

namespace {

// Longer transport names are cut by snprintf.
constexpr size_t kTransNameLen = 64;

// One count for every channel, kept for the log line and the test accessor.
uint64_t s_foreign_dropped = 0;

#ifdef VELMO_TESTING
const channel_net_packet_handler_t *s_test_handlers = nullptr;
channel_net_packet_handler_t s_test_reset = nullptr;
#endif

// URIs are 1-based indexes into the table. channel_handle_quon_packet has already limited the
// value to 1..DREM_URI_MAX and routes a connection reset elsewhere.
channel_net_packet_handler_t _handler(uint16_t uri)
{
#ifdef VELMO_TESTING
    if (s_test_handlers != nullptr) return s_test_handlers[uri - 1];
#endif
    return drem_packet_handlers[uri - 1];
}

channel_net_packet_handler_t _reset_handler()
{
#ifdef VELMO_TESTING
    if (s_test_reset != nullptr) return s_test_reset;
#endif
    return handle_PConnectionReset_packet;
}

drem_server *_server_of(struct list_head *pos)
{
    return list_entry(pos, drem_server, node);
}

rtc_channel_t *_channel_of(rtc_transport_t *trans)
{
    return static_cast<rtc_channel_t *>(trans->m_context);
}

// Compares the family and address only; ports are ignored. Any family other than AF_INET is
// compared as IPv6.
bool _same_ip(const huro_sk_addr_t *a, const huro_sk_addr_t *b)
{
    if (a->sa.sa_family != b->sa.sa_family) return false;
    if (a->sa.sa_family == AF_INET) return a->in.sin_addr.s_addr == b->in.sin_addr.s_addr;
    return memcmp(&a->in6.sin6_addr, &b->in6.sin6_addr, sizeof a->in6.sin6_addr) == 0;
}

// Releases dst's old string, moves src's contents into it and empties src, so the bytes have
// exactly one owner.
void _take_ticket(quon_string_t *dst, quon_string_t *src)
{
    huro_fini_typed_obj(&huro_dynamic_string_type, dst);
    *dst = *src;
    *src = quon_string_t{};
}

// Where the channel id sits in the body of the drem messages this client receives; -1 for the messages
// that carry none.
constexpr int _cid_offset(uint16_t uri)
{
    switch (uri) {
        case 25: case 26: case 27: case 31: case 97: case 100: case 107: case 115: case 143: case 147: case 148:
        case 149: case DREM_URI_CONNECTION_RESET:
            return 0;
        case 4: case 75: case 95: case 158:
            return 4;
        default:
            return -1;
    }
}

// A message that names another channel than ours is not for us (ours is known once the zelk answer came).
bool _cid_matches(const rtc_channel_t *ch, uint16_t uri, const uint8_t *body, size_t body_len)
{
    const int off = _cid_offset(uri);
    // Until the zelk answer sets cid (0 before then), and for URIs without a channel id, every
    // packet passes.
    if (off < 0 || ch->cid == 0) return true;
    if (body_len < (size_t)off + 4) return true;  // the handler's decoding refuses the short record
    // The id is little-endian. The bytes 01 02 00 00 give 513.
    const uint32_t cid = (uint32_t)body[off] | (uint32_t)body[off + 1] << 8 | (uint32_t)body[off + 2] << 16 |
                         (uint32_t)body[off + 3] << 24;
    return cid == ch->cid;
}

void _drop_foreign(const rtc_channel_t *ch, const char *why, uint16_t uri)
{
    s_foreign_dropped++;
    RTC_RATELIMIT_DEFINE(rs);
    RTC_LOG_LIMITED(&rs, LM_NETWORK, RTC_LOG_WARNING, "[%s] drop drem packet uri %u: %s (dropped %llu)\n",
                    ch->name_id, (unsigned)uri, why, (unsigned long long)s_foreign_dropped);
}

// The transport's receive buffer is pointed at the datagram without copying, and its full length
// is marked as data before parsing. The time is read once per datagram.
void __channel_on_data(rtc_transport_t *trans, const uint8_t *data, size_t len, const huro_sk_addr_t *from)
{
    rtc_channel_t *ch = _channel_of(trans);
    const huro_ts_t now = huro_tick_now();
    huro_psb_t *psb = trans->m_recv_psb;
    huro_psb_attach_buf(psb, const_cast<uint8_t *>(data), len);
    huro_psb_put(psb, len);
    channel_handle_quon_packet(ch, from, psb, &now);
}

void __channel_on_error(rtc_transport_t *trans, TransportErrorType error)
{
    rtc_channel_t *ch = _channel_of(trans);
    RTC_LOGE(LM_MIN, "[%s] channel tansport error %d\n", ch->name_id, (int)error);
    // Only a joined channel rejoins from here; in other states the error is only logged.
    if (ch->state == cst_joined) rtc_channel_rejoin(ch, "channel_on_error %d", (int)error);
}

void __channel_on_connect(rtc_transport_t *trans, int connected)
{
    rtc_channel_t *ch = _channel_of(trans);
    RTC_LOGN(LM_MIN, "[%s] channel tansport connect status %d %d\n", ch->name_id, connected, (int)trans->m_status);
    if (!connected && ch->state == cst_joined) rtc_channel_rejoin(ch, "channel_on_connect %d", 0);
}

void __channel_on_network_changed(rtc_transport_t *trans, int64_t bandwidth_bps, float loss, int rtt_ms)
{
    rtc_channel_t *ch = _channel_of(trans);
    RTC_LOGN(LM_BWE, "[%s] bwe-changed: bandwidth_kbps=%u loss=%u%% rtt=%d\n", ch->name_id,
             (unsigned)(bandwidth_bps / 1000), (unsigned)loss, rtt_ms);
    // A negative RTT is passed as 0.
    if (ch->send_side_cc_ != nullptr)
        SendSideCongestionController_OnJorvNetworkParametersReceived(ch->send_side_cc_, bandwidth_bps, loss,
                                                                     rtt_ms > 0 ? (uint32_t)rtt_ms : 0U);
}

}  // namespace

extern "C" {

// Matches servers by IP only, so the same IP with another port returns the existing entry with its
// old port. A ticket is moved into a matched or new entry. When the list starts with a config
// server, every other type is refused with NULL, and its ticket is only copied into the config
// server if that one has none. The port is stored as given, without byte-order conversion.
drem_server *channel_find_or_add_drem_server(rtc_channel_t *ch, const uint8_t *ip, size_t ip_len, uint16_t port,
                                             quon_string_t *ticket, int type)
{
    const bool has_ticket = ticket != nullptr && ticket->count != 0;
    if (!list_empty(&ch->drem_servers.head) && type != DREM_SERVER_CONFIG) {
        drem_server *first = _server_of(ch->drem_servers.head.next);
        if (first->type == DREM_SERVER_CONFIG) {
            RTC_LOGN(LM_MIN, "[%s] ignore drem except config drem_list\n", ch->name_id);
            if (has_ticket && first->ticket.count == 0) huro_dynamic_bytes_copy(&first->ticket, ticket);
            return nullptr;
        }
    }
    huro_sk_addr_t addr = {};
    if (ip_len == 4) {
        addr.in.sin_family = AF_INET;
        memcpy(&addr.in.sin_addr, ip, 4);
        addr.in.sin_port = port;
    } else if (ip_len == 16) {
        addr.in6.sin6_family = AF_INET6;
        memcpy(&addr.in6.sin6_addr, ip, 16);
        addr.in6.sin6_port = port;
        // Applied only when the calling thread has a message queue handle.
        const huro_mpq_t q = huro_mpq_this();
        if (!huro_handle_is_none(q)) huro_mpq_set_ipv6_prefix_on_q(q, &addr.in6.sin6_addr);
    } else {
        RTC_LOGE(LM_MIN, "[%s] invalid drem address length %zu\n", ch->name_id, ip_len);
        return nullptr;
    }
    struct list_head *pos;
    list_for_each(pos, &ch->drem_servers.head)
    {
        drem_server *server = _server_of(pos);
        if (!_same_ip(&server->sk_addr, &addr)) continue;
        if (has_ticket) _take_ticket(&server->ticket, ticket);
        return server;
    }
    auto *server = static_cast<drem_server *>(huro_calloc(1, sizeof(drem_server)));
    if (server == nullptr) return nullptr;
    server->type = type;
    server->sk_addr = addr;
    huro_init_typed_obj(&huro_dynamic_string_type, &server->ticket);
    if (has_ticket) _take_ticket(&server->ticket, ticket);
    list_add_tail(&server->node, &ch->drem_servers.head);
    ch->drem_servers.count++;
    RTC_LOGN(LM_MIN, "[%s] add drem server %s type %d\n", ch->name_id, netc_get_addr_info(&addr), type);
    return server;
}

// The first choice is the first server in insertion order or, under domain_limit, the first
// RESOLVED one. Later calls move round-robin: with A, B, C and C in use, the next pick wraps to A.
// With a single server already in use, nothing changes and no reconnect happens.
void channel_try_next_drem(rtc_channel_t *ch)
{
    struct list_head *head = &ch->drem_servers.head;
    if (list_empty(head)) {
        RTC_LOGW(LM_MIN, "[%s] [drem] drem servers is empty!\n", ch->name_id);
        return;
    }
    drem_server *chosen = nullptr;
    if (ch->used_drem == nullptr) {
        struct list_head *pos;
        list_for_each(pos, head)
        {
            drem_server *server = _server_of(pos);
            if (!ch->service->domain_limit || server->type == DREM_SERVER_RESOLVED) {
                chosen = server;
                break;
            }
        }
        if (chosen == nullptr) {
            RTC_LOGC(LM_MIN, "[%s] invalid drem server\n", ch->name_id);
            return;
        }
    } else if (ch->drem_servers.count == 1) {
        RTC_LOGC(LM_MIN, "[%s] no more useable drem server\n", ch->name_id);
        return;
    } else {
        struct list_head *next = ch->used_drem->node.next;
        if (next == head) next = head->next;
        chosen = _server_of(next);
    }
    ch->used_drem = chosen;
    RTC_LOGC(LM_MIN, "[%s] Choose drem server %s\n", ch->name_id, netc_get_addr_info(&chosen->sk_addr));
    channel_on_select_drem_server(ch);
}

// A transport that has left TRANS_INIT is disconnected before connecting to the new address.
// Without a transport, the choice is recorded but nothing connects.
void channel_on_select_drem_server(rtc_channel_t *ch)
{
    if (ch->used_drem == nullptr) {
        RTC_LOGE(LM_MIN, "[%s] Invalid used_drem\n", ch->name_id);
        return;
    }
    RTC_LOGN(LM_MIN, "[%s] On select drem server %s\n", ch->name_id, netc_get_addr_info(&ch->used_drem->sk_addr));
    if (ch->trans == nullptr) return;
    if (ch->trans->m_status != TRANS_INIT) transport_disconnect(ch->trans);
    transport_connect_addr(ch->trans, &ch->used_drem->sk_addr);
}

// The checks run in order: frame length, server type, URI range, sender address, then channel id.
// Only after all of them is the header stripped.
void channel_handle_quon_packet(rtc_channel_t *ch, const huro_sk_addr_t *from, huro_psb_t *psb,
                                const huro_ts_t *now_p)
{
    const uint8_t *data = huro_psb_data(psb);
    const size_t len = huro_psb_len(psb);
    quon_header header{};
    const int bad_frame = netc_check_frame(data, len, &header);
    if (bad_frame == NETC_FRAME_TOO_SHORT) {
        RTC_LOGE(LM_NETWORK, "[%s] data_len %u should not be less than a header length\n", ch->name_id,
                 (unsigned)len);
        return;
    }
    if (bad_frame != 0) {
        RTC_LOGE(LM_NETWORK, "[%s] data_len %u should be the same as pkt_len %d\n", ch->name_id, (unsigned)len,
                 (int)(data[0] | data[1] << 8));
        return;
    }
    const uint16_t server_type = header.server_type;
    const uint16_t uri = header.uri;
    if (server_type != QUON_SERVER_TYPE_DREM) {
        RTC_LOGE(LM_NETWORK, "[%s] Unsupported ServerType/URI %d/%d, len=%u\n", ch->name_id, (int)server_type,
                 (int)uri, (unsigned)len);
        return;
    }
    // Out-of-range URIs are dropped without a log line; the connection reset URI is let through
    // even if it lies above DREM_URI_MAX.
    if (uri != DREM_URI_CONNECTION_RESET && (uri == 0 || uri > DREM_URI_MAX)) return;
    // Only the server in use speaks for this channel, and only about this channel.
    if (ch->used_drem == nullptr || from == nullptr || !netc_is_same_address(from, &ch->used_drem->sk_addr)) {
        _drop_foreign(ch, "not from the drem server in use", uri);
        return;
    }
    if (!_cid_matches(ch, uri, data + QUON_FRAME_HEADER_LEN, len - QUON_FRAME_HEADER_LEN)) {
        _drop_foreign(ch, "another channel id", uri);
        return;
    }
    huro_psb_pull(psb, QUON_FRAME_HEADER_LEN);
    if (uri == DREM_URI_CONNECTION_RESET) {
        // A reset does not refresh drem_timeout_at.
        _reset_handler()(ch, from, QUON_SERVER_TYPE_DREM, psb, now_p);
        return;
    }
    // The timeout is refreshed even when no handler exists for the URI.
    ch->drem_timeout_at = *now_p + CHANNEL_DREM_TIMEOUT_MS;
    channel_net_packet_handler_t handler = _handler(uri);
    if (handler == nullptr) {
        RTC_LOGD(LM_NETWORK, "[%s] No handler for DREM URI %d(len=%u)\n", ch->name_id, (int)uri, (unsigned)len);
        return;
    }
    handler(ch, from, QUON_SERVER_TYPE_DREM, psb, now_p);
}

// AP data depends on the service. Every other type is accepted once a drem server has been chosen,
// whatever the join state.
uint8_t channel_can_handle_data(rtc_channel_t *ch, uint16_t server_type)
{
    if (server_type == QUON_SERVER_TYPE_AP) return service_can_handle_data(ch->service) ? 1 : 0;
    if (ch->used_drem != nullptr) return 1;
    RTC_LOGW(LM_MIN, "[%s] In state %s could not handle data of type %u\n", ch->name_id, channel_state_name(ch),
             (unsigned)server_type);
    return 0;
}

// Creates only what is missing, so it can be called again after a partial failure; a failed
// creation leaves the pointer NULL with a log line. The callbacks find the channel through the
// context.
void __channel_create_sockets_according_to_def_rts(rtc_channel_t *ch)
{
    if (ch->zelk_client == nullptr) {
        zelk_client_cfg cfg = {};
        cfg.context = ch;
        ch->zelk_client = zelk_client_create(&cfg);
        if (ch->zelk_client == nullptr) RTC_LOGE(LM_MIN, "[%s] create zelk_client failed\n", ch->name_id);
    }
    if (ch->trans == nullptr) {
        char name[kTransNameLen];
        snprintf(name, sizeof name, "drem-%s", ch->name_id);
        transport_config_t cfg = {};
        cfg.name = name;
        cfg.sock_type = kSockUdp;
        cfg.context = ch;
        cfg.callback.on_data = __channel_on_data;
        cfg.callback.on_error = __channel_on_error;
        cfg.callback.on_connect = __channel_on_connect;
        cfg.callback.on_network_changed = __channel_on_network_changed;
        ch->trans = transport_create(&cfg);
        if (ch->trans == nullptr) RTC_LOGE(LM_MIN, "[%s] transport_create for channel failed.\n", ch->name_id);
    }
}

// Clears both pointers so that __channel_create_sockets_according_to_def_rts can create them
// again.
void __channel_cleanup_transport(rtc_channel_t *ch)
{
    if (ch == nullptr) return;
    if (ch->zelk_client != nullptr) {
        zelk_client_destroy(ch->zelk_client);
        ch->zelk_client = nullptr;
    }
    if (ch->trans != nullptr) {
        transport_destroy(ch->trans);
        ch->trans = nullptr;
    }
}

// used_drem pointed into the list, so it is cleared along with the list.
void __cleanup_drem_servers(rtc_channel_t *ch)
{
    while (!list_empty(&ch->drem_servers.head)) {
        drem_server *server = _server_of(ch->drem_servers.head.next);
        list_del(&server->node);
        drem_server_delete(ch->service, server);
    }
    ch->drem_servers.count = 0;
    ch->used_drem = nullptr;
}

// Returns -1 without a transport or when the transport cannot follow the target; otherwise it
// returns the transport's send result.
ssize_t ____channel_send_typed_req(rtc_channel_t *ch, const huro_sk_addr_t *sk_addr, uint16_t server_type,
                                   uint16_t uri, const huro_type_info_t *type, const char *type_name, const void *req,
                                   int stream_type)
{
    if (ch->trans == nullptr) return -1;
    // The transport follows the server it is sent to, so that the sender check accepts the answer.
    if (transport_follow(ch->trans, sk_addr) != 0) {
        RTC_LOGN(LM_MIN, "[%s] cannot reach the server, status=%d\n", ch->trans->m_name, (int)ch->trans->m_status);
        return -1;
    }
    return transport_send_typed_data(ch->trans, sk_addr, server_type, uri, type, type_name, req, stream_type);
}

ssize_t ____channel_send_typed_req_to_peers(rtc_channel_t *ch, uint16_t server_type, uint16_t uri,
                                            const huro_type_info_t *type, const char *type_name, const void *req,
                                            int stream_type)
{
    // Before any server has been chosen, sends fail with -1.
    if (ch->used_drem == nullptr) {
        RTC_LOGE(LM_MIN, "[%s] DREM list is empty.\n", ch->name_id);
        return -1;
    }
    return ____channel_send_typed_req(ch, &ch->used_drem->sk_addr, server_type, uri, type, type_name, req,
                                      stream_type);
}

#ifdef VELMO_TESTING
// A NULL table or NULL reset handler restores the built-in handlers.
void channel_drem_test_set_handlers(const channel_net_packet_handler_t *table, channel_net_packet_handler_t reset)
{
    s_test_handlers = table;
    s_test_reset = reset;
}

uint64_t channel_drem_test_foreign_dropped(void)
{
    return s_foreign_dropped;
}
#endif

}  // extern "C"

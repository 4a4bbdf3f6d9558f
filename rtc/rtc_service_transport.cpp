/*
 * Owns the service's three UDP transports and routes what they receive.
 * __service_create_sockets_according_to_def_rts builds each missing transport with the service as
 * its context and this file's callbacks. __service_on_data hands a datagram either to the
 * access-point table or to the report-acknowledgement path, chosen by the transport's name, and
 * __service_on_error reconnects a service transport while the network is up. Sends go through
 * ____service_send_typed_req or service_send_kovra_report, which first point the transport at the
 * destination. service_try_next_ap rotates the used_ap and used_ap_addr_index pair that
 * _used_ap_addr reads, and reported WAN addresses live in to_ap_wanips and to_drem_wanips, with
 * one node per text also linked into client_wanips.
 */
#include "rtc_service_transport.h"

#include <errno.h>
#include <string.h>

#include "huro_mm.h"
#include "huro_time.h"
#include "kovra/kovra_server.h"
#include "kovra_service.h"
#include "net_common.h"
#include "rtc_ap.h"
#include "rtc_log.h"

namespace {

// Number of bytes service_find_ap_by_name compares; strncmp stops earlier at a terminator, so
// shorter names are compared whole.
constexpr size_t kApNameCompareMax = 129;
// Inclusive range of the type byte after the length that service_handle_kovra_packet accepts; any
// other type is dropped before kovra_handle_report_ack is called.
constexpr uint8_t kReportAckTypeMin = 3;
constexpr uint8_t kReportAckTypeMax = 4;

// Indexed by URI - AP_URI_DISPATCH_MIN. URI 64 belongs to the report service.
struct ap_handler_table {
    // Slots without a handler stay null; service_ap_packet_handler returns that null and
    // service_handle_quon_packet logs it as having no handler.
    service_net_packet_handler_t h[AP_PACKET_HANDLERS_COUNT] = {};
    // The table is filled by a constexpr constructor, so it is constant-initialized and needs no
    // setup at run time.
    constexpr ap_handler_table()
    {
        h[AP_URI_GET_REPORT_AP_ADDRS_RES - AP_URI_DISPATCH_MIN] = handle_PGetReportAPAddrsRes_packet;
        h[AP_URI_GET_AP_ADDRS_RES8 - AP_URI_DISPATCH_MIN] = handle_PGetAPAddrsRes8_packet;
        h[AP_URI_REGISTER_USER_NAME_RES - AP_URI_DISPATCH_MIN] = handle_PRegisterUserNameRes_packet;
        h[AP_URI_GENERIC_RESPONSE - AP_URI_DISPATCH_MIN] = handle_PApGenericResponse_packet;
    }
};
constexpr ap_handler_table ap_packet_service_handlers;
// Keeps the array size and the URI range in step, so an in-range URI can never index past the
// array.
static_assert(AP_URI_DISPATCH_MAX - AP_URI_DISPATCH_MIN + 1 == AP_PACKET_HANDLERS_COUNT);

// Each transport built by _create_transport gets the service as its context, and only those
// transports use the callbacks that call this.
rtc_service_t *_service_of(rtc_transport_t *trans)
{
    return static_cast<rtc_service_t *>(trans->m_context);
}

// A transport without a name matches nothing, so strcmp never sees a null and its data falls to
// the unknown branch of __service_on_data.
bool _is_named(const rtc_transport_t *trans, const char *name)
{
    return trans->m_name != nullptr && strcmp(trans->m_name, name) == 0;
}

bool _is_service_transport(const rtc_service_t *service, const rtc_transport_t *trans)
{
    return trans == service->ap_common_trans || trans == service->kovra_lbs_trans || trans == service->kovra_trans;
}

// Each service transport is UDP with the same three callbacks and the service as context. A null
// dst leaves cfg.dst_addr in its value-initialized state.
rtc_transport_t *_create_transport(rtc_service_t *service, const char *name, const huro_sk_addr_t *dst)
{
    transport_config_t cfg{};
    cfg.name = name;
    cfg.sock_type = kSockUdp;
    cfg.context = service;
    cfg.callback.on_data = __service_on_data;
    cfg.callback.on_error = __service_on_error;
    cfg.callback.on_connect = __service_on_connect;
    if (dst != nullptr) cfg.dst_addr = *dst;
    return transport_create(&cfg);
}

// The address at the used index of the used access point, or none.
const huro_sk_addr_t *_used_ap_addr(const rtc_service_t *service)
{
    const ap_server *ap = service->used_ap;
    // Returns null when no access point is chosen, when it has no address array, or when the index
    // is out of range; service_get_cur_ap_addr takes a null as its cue to rotate.
    if (ap == nullptr || ap->addrs == nullptr || service->used_ap_addr_index >= ap->addrs_count) return nullptr;
    return &ap->addrs[service->used_ap_addr_index].sk_addr;
}

// Every caller in this file reaches this only with a used_ap that has addresses and an in-range
// index, so the logged address exists.
void _announce_ap(rtc_service_t *service)
{
    ap_server *ap = service->used_ap;
    RTC_LOG0(RTC_LOG_CRIT, "used_ap name %s addrs_count %zu, used_ap_addr_index %zu, ap_servers.count %zu\n",
             netc_desensitize_ip_str(ap->name), ap->addrs_count, service->used_ap_addr_index,
             (size_t)service->ap_servers.count);
    RTC_LOG0(RTC_LOG_CRIT, "Choose ap server %s\n", netc_get_addr_info(_used_ap_addr(service)));
    service_on_select_ap_server(service);
}

// Linear search by exact byte equality, comparing the length first; two empty texts match without
// memcmp. With by_node2 it walks client_wanips through node2, otherwise a per-list walk through
// node.
wanip_node *_find_wanip(rtc_list_t *list, const quon_string_t *str, bool by_node2)
{
    struct list_head *pos;
    list_for_each(pos, &list->head)
    {
        wanip_node *n = by_node2 ? list_entry(pos, wanip_node, node2) : list_entry(pos, wanip_node, node);
        if (n->str_wanip.count == str->count &&
            (str->count == 0 || memcmp(n->str_wanip.values, str->values, str->count) == 0))
            return n;
    }
    return nullptr;
}

// The family is decided by the presence of a colon: any text containing ':' counts as IPv6, so
// _bound_wanips counts dotted and colon texts separately.
bool _is_ipv6_text(const quon_string_t *s)
{
    return s->count > 0 && memchr(s->values, ':', s->count) != nullptr;
}

// Unlinks and frees one reported address. When it stood for its text in client_wanips, an equal text
// in the other list takes its place there.
void _drop_wanip(rtc_service_t *service, rtc_list_t *list, wanip_node *n)
{
    list_del(&n->node);
    list->count--;
    // A self-linked node2 means this node never stood for its text in client_wanips, so there is
    // nothing to hand over.
    if (!list_empty(&n->node2)) {
        list_del_init(&n->node2);
        service->client_wanips.count--;
        // Only the other list can hold an equal text, because a list keeps one node per text; a
        // twin that is already linked is left as it is.
        rtc_list_t *other = list == &service->to_ap_wanips ? &service->to_drem_wanips : &service->to_ap_wanips;
        wanip_node *twin = _find_wanip(other, &n->str_wanip, false);
        if (twin != nullptr && list_empty(&twin->node2)) {
            list_add_tail(&twin->node2, &service->client_wanips.head);
            service->client_wanips.count++;
        }
    }
    huro_fini_typed_obj(&huro_dynamic_string_type, &n->str_wanip);
    huro_free(n);
}

// Keeps the most recent SERVICE_WANIPS_PER_FAMILY addresses of `str`'s family in `list`.
void _bound_wanips(rtc_service_t *service, rtc_list_t *list, const quon_string_t *str)
{
    const bool v6 = _is_ipv6_text(str);
    uint32_t same = 0;
    struct list_head *pos;
    list_for_each(pos, &list->head) same += _is_ipv6_text(&list_entry(pos, wanip_node, node)->str_wanip) == v6;
    struct list_head *next;
    // Example with the limit 4: a list holding five IPv4 texts and two IPv6 texts, after an IPv4
    // text is added, gives same = 5. The walk then drops the oldest IPv4 node, stops at 4 and
    // leaves the IPv6 nodes untouched.
    list_for_each_safe(pos, next, &list->head)
    {
        // The head holds the oldest entries, because new and repeated texts both go to the tail.
        if (same <= SERVICE_WANIPS_PER_FAMILY) break;
        wanip_node *n = list_entry(pos, wanip_node, node);
        if (_is_ipv6_text(&n->str_wanip) != v6) continue;
        _drop_wanip(service, list, n);
        same--;
    }
}

}  // namespace

extern "C" {

// Each transport is created only while its field is null, so repeated calls fill in whatever
// failed before. ap_comm and kovra_lbs stay null when no destination is known.
void __service_create_sockets_according_to_def_rts(rtc_service_t *service)
{
    if (service->ap_common_trans == nullptr) {
        RTC_LOG(LM_NETWORK, RTC_LOG_NOTICE, "service create ap socket at %llu\n",
                (unsigned long long)huro_tick_now());
        RTC_LOG(LM_TRANS, RTC_LOG_NOTICE, "create ap_common transport\n");
        // service_get_cur_ap_addr may rotate used_ap to find an address, which announces the new
        // choice as a side effect.
        const huro_sk_addr_t *dst = service_get_cur_ap_addr(service);
        if (dst == nullptr) {
            RTC_LOG0(RTC_LOG_WARNING, "Can not get ap addr\n");
        } else if ((service->ap_common_trans = _create_transport(service, SERVICE_TRANS_AP, dst)) == nullptr) {
            RTC_LOG0(RTC_LOG_CRIT, "Create transport for server failed.\n");
        }
    }
    if (service->kovra_lbs_trans == nullptr) {
        RTC_LOG(LM_NETWORK, RTC_LOG_NOTICE, "service create kovra lbs socket at %llu\n",
                (unsigned long long)huro_tick_now());
        RTC_LOG(LM_TRANS, RTC_LOG_NOTICE, "create kovra_lbs transport\n");
        const huro_sk_addr_t *dst = service_get_cur_kovra_lbs_addr(service);
        if (dst == nullptr) {
            RTC_LOG0(RTC_LOG_WARNING, "Can not get kovra lbs addr\n");
        } else if ((service->kovra_lbs_trans = _create_transport(service, SERVICE_TRANS_KOVRA_LBS, dst)) == nullptr) {
            RTC_LOG0(RTC_LOG_CRIT, "Create transport for server failed.\n");
        }
    }
    if (service->kovra_trans == nullptr) {
        RTC_LOG(LM_NETWORK, RTC_LOG_NOTICE, "service create kovra socket at %llu\n",
                (unsigned long long)huro_tick_now());
        RTC_LOG(LM_TRANS, RTC_LOG_NOTICE, "create kovra transport\n");
        // Without a report server yet the transport still exists; a report connects it later.
        const huro_sk_addr_t *dst = service_get_cur_kovra_addr(service);
        if (dst == nullptr) RTC_LOG0(RTC_LOG_WARNING, "Can not get kovra addr\n");
        if ((service->kovra_trans = _create_transport(service, SERVICE_TRANS_KOVRA, dst)) == nullptr)
            RTC_LOG0(RTC_LOG_CRIT, "Create transport for kovra failed.\n");
    }
}

void __service_destroy_sockets(rtc_service_t *service)
{
    // The fields are cleared so that a later create call rebuilds all three transports.
    rtc_transport_t **all[] = {&service->ap_common_trans, &service->kovra_lbs_trans, &service->kovra_trans};
    for (rtc_transport_t **t : all) {
        transport_destroy(*t);
        *t = nullptr;
    }
}

void __service_on_data(rtc_transport_t *trans, const uint8_t *data, size_t len, const huro_sk_addr_t *addr)
{
    (void)addr;  // the transport accepts datagrams from its destination only
    rtc_service_t *service = _service_of(trans);
    const huro_ts_t now = huro_tick_now();
    huro_psb_t *psb = trans->m_recv_psb;
    // The psb borrows the caller's buffer, and put marks all len bytes as data, so handlers parse
    // in place without a copy.
    huro_psb_attach_buf(psb, const_cast<uint8_t *>(data), len);
    huro_psb_put(psb, len);
    // The destination text is passed on only for handler log lines.
    const char *ip_str = transport_get_dst_str(trans);
    // Dispatch is by transport name: ap_comm and kovra_lbs share the access-point frame format,
    // while kovra carries report acknowledgements.
    if (_is_named(trans, SERVICE_TRANS_AP) || _is_named(trans, SERVICE_TRANS_KOVRA_LBS)) {
        service_handle_quon_packet(service, ip_str, psb, &now);
    } else if (_is_named(trans, SERVICE_TRANS_KOVRA)) {
        service_handle_kovra_packet(service, ip_str, psb, &now);
    } else {
        // Data arriving on a transport with any other name is logged and dropped.
        RTC_LOG0(RTC_LOG_CRIT, "unknown service data, trans name %s\n", trans->m_name);
    }
    // A handler may have destroyed the transport (its memory stays until the callback returns).
    huro_psb_detach_buf(psb);
}

void __service_on_error(rtc_transport_t *trans, TransportErrorType error)
{
    rtc_service_t *service = _service_of(trans);
    RTC_LOG0(RTC_LOG_NOTICE, "[%s] service error: %d\n", trans->m_name, (int)error);
    // With a monitor, availability is queried now; otherwise the last recorded flag decides. While
    // the network is down nothing is reconnected.
    const bool up = service->net_monitored ? service_is_network_available() : service->net_available;
    if (!up) {
        RTC_LOG0(RTC_LOG_WARNING, "network is down\n");
        return;
    }
    // A proxy interruption is not answered with a reconnect here.
    if (error == kProxyInterrupted) return;
    // Only the three service transports are reconnected; any other transport using these callbacks
    // is left as it is.
    if (_is_service_transport(service, trans)) transport_connect(trans);
}

void __service_on_connect(rtc_transport_t *trans, int connected)
{
    RTC_LOG0(RTC_LOG_NOTICE, "[%s] connect status %d\n", trans->m_name, connected);
}

service_net_packet_handler_t service_ap_packet_handler(uint16_t uri)
{
    // The range check comes before indexing, so a URI outside the table never reads past the
    // array.
    if (uri < AP_URI_DISPATCH_MIN || uri > AP_URI_DISPATCH_MAX) return nullptr;
    return ap_packet_service_handlers.h[uri - AP_URI_DISPATCH_MIN];
}

void service_handle_quon_packet(rtc_service_t *service, const char *ip_str, huro_psb_t *psb, const huro_ts_t *now_p)
{
    const size_t data_len = huro_psb_len(psb);
    const uint8_t *data = huro_psb_data(psb);
    // netc_check_frame distinguishes a frame shorter than a header from other defects. The second
    // log line prints the first two bytes as a little-endian length.
    const int bad_frame = netc_check_frame(data, data_len, nullptr);
    if (bad_frame == NETC_FRAME_TOO_SHORT) {
        RTC_LOG0(RTC_LOG_ERROR, "data_len %u should not be less than a header length\n", (unsigned)data_len);
        return;
    }
    if (bad_frame != 0) {
        RTC_LOG0(RTC_LOG_ERROR, "Data_len %u should be the same as pkt_len %d\n", (unsigned)data_len,
                 (int)(data[0] | data[1] << 8));
        return;
    }
    // Skips the two-byte length; the header pair that follows gives the server type and the URI.
    huro_psb_get(psb, sizeof(uint16_t));
    i16_i16_pair_t header{};
    if (huro_unmarshal(&i16_i16_pair_t_type, &header, psb) < 0) {
        RTC_LOG0(RTC_LOG_ERROR, "Failed to unmarshal quon_header_struct, err: %d\n", errno);
        return;
    }
    const uint16_t server_type = header.i16_1;
    const uint16_t uri = header.i16_2;
    // Only access-point frames are dispatched, whichever of the two transports brought them.
    if (server_type != AP_SERVER_TYPE) {
        RTC_LOG0(RTC_LOG_ERROR, "Unsupported ServerType/URI %d/%d, len=%u\n", (int)server_type, (int)uri,
                 (unsigned)data_len);
        return;
    }
    if (uri < AP_URI_DISPATCH_MIN || uri > AP_URI_DISPATCH_MAX) return;
    service_net_packet_handler_t handler = service_ap_packet_handler(uri);
    if (handler == nullptr) {
        RTC_LOG0(RTC_LOG_WARNING, "No handler for AP URI %d(len=%u)\n", (int)uri, (unsigned)data_len);
        return;
    }
    // The psb now stands at the body, as the handler type expects.
    handler(service, ip_str, AP_SERVER_TYPE, psb, now_p);
}

void service_handle_kovra_packet(rtc_service_t *service, const char *ip_str, huro_psb_t *psb, const huro_ts_t *now_p)
{
    const size_t data_len = huro_psb_len(psb);
    // At least the two-byte length plus one more byte is required, so the type peek below has a
    // byte to read.
    if (data_len <= sizeof(uint16_t)) {
        RTC_LOG0(RTC_LOG_ERROR, "data_len %u should not be less than a header length\n", (unsigned)data_len);
        return;
    }
    uint16_t pkt_len = 0;
    // The length is consumed and decoded with huro_decode_int16; the frame is accepted only when
    // that length counts the whole datagram, including itself.
    memcpy(&pkt_len, huro_psb_get(psb, sizeof pkt_len), sizeof pkt_len);
    pkt_len = huro_decode_int16(pkt_len);
    if (pkt_len != data_len) {
        RTC_LOG0(RTC_LOG_ERROR, "Data_len %u should be the same as pkt_len %d\n", (unsigned)data_len, (int)pkt_len);
        return;
    }
    // The type byte is peeked, not consumed, so kovra_handle_report_ack parses starting from it.
    const uint8_t type = *huro_psb_peek(psb, 1);
    if (type < kReportAckTypeMin || type > kReportAckTypeMax) {
        RTC_LOG0(RTC_LOG_ERROR, "Invalid type %u(len=%u), ignore.\n", (unsigned)type, (unsigned)data_len);
        return;
    }
    if (kovra_handle_report_ack(service, ip_str, psb, now_p) < 0)
        RTC_LOG0(RTC_LOG_ERROR, "Failed to unmarshal quon_header_struct, err: %d\n", errno);
}

ssize_t ____service_send_typed_req(rtc_service_t *service, rtc_transport_t *trans, const huro_sk_addr_t *sk_addr,
                                   uint16_t server_type, uint16_t uri, const huro_type_info_t *type,
                                   const char *type_name, const void *req)
{
    (void)service;
    if (trans == nullptr) {
        RTC_LOG0(RTC_LOG_ERROR, "null trans\n");
        return -1;
    }
    RTC_LOG0(RTC_LOG_NOTICE, "[%s] type: %s, dest ip %s\n", trans->m_name, type_name, netc_get_addr_info(sk_addr));
    // A request to another server than the transport's moves it there, so that the answer is accepted.
    if (transport_follow(trans, sk_addr) != 0) {
        // On failure the transport status is logged and nothing is sent.
        RTC_LOG0(RTC_LOG_WARNING, "[%s] cannot reach %s, status=%d\n", trans->m_name, netc_get_addr_info(sk_addr),
                 (int)trans->m_status);
        return -1;
    }
    return transport_send_typed_data(trans, sk_addr, server_type, uri, type, type_name, req, 0);
}

ssize_t service_send_kovra_report(rtc_service_t *service, const huro_sk_addr_t *sk_addr,
                                  const struct kovra_report *report)
{
    // Reports always go on kovra, whatever sk_addr names.
    rtc_transport_t *trans = service->kovra_trans;
    if (trans == nullptr) {
        RTC_LOG0(RTC_LOG_ERROR, "null kovra trans\n");
        return -1;
    }
    RTC_LOG0(RTC_LOG_DEBUG, "send kovra report, dest ip %s\n", netc_get_addr_info(sk_addr));
    // A report to another server than the transport's moves it there, so that its acknowledgement is taken.
    if (transport_follow(trans, sk_addr) != 0) {
        RTC_LOG0(RTC_LOG_WARNING, "[kovra] cannot reach %s, status=%d\n", netc_get_addr_info(sk_addr),
                 (int)trans->m_status);
        return -1;
    }
    // The first m_res_header_size bytes of the send buffer are left free for the transport's
    // header, the report is marshalled after them, and room + len bytes are sent. Example: room 16
    // and a 100-byte report give 116 bytes.
    const uint32_t room = trans->m_res_header_size;
    huro_psb_t *psb = trans->m_data_psb;
    huro_psb_attach_buf(psb, trans->m_data_buf + room, trans->m_data_buf_len - room);
    const ssize_t len = marshal_kovra_marshal(psb, report);
    // The send buffer is a fixed block: an encoding that spilled into another buffer did not fit.
    const bool fits = len >= 0 && psb->next == nullptr;
    // Any spill chain is freed on every path, so the fixed psb carries nothing into the next send.
    if (psb->next != nullptr) {
        huro_free_psb_list(psb->next);
        psb->next = nullptr;
    }
    if (!fits) {
        RTC_LOG0(RTC_LOG_ERROR, "[kovra] marshl error, len=%u\n", (unsigned)(len < 0 ? 0 : len));
        return -1;
    }
    return transport_send_data(trans, sk_addr, trans->m_data_buf, room + (size_t)len, 0);
}

const huro_sk_addr_t *service_get_cur_ap_addr(rtc_service_t *service)
{
    // Rotates once, and only when the current pair yields no address; the second read returns
    // whatever the rotation produced, which may still be null.
    if (_used_ap_addr(service) == nullptr) service_try_next_ap(service);
    return _used_ap_addr(service);
}

void service_try_next_ap(rtc_service_t *service)
{
    RTC_LOG0(RTC_LOG_NOTICE, "try next ap\n");
    struct list_head *head = &service->ap_servers.head;
    if (list_empty(head)) {
        RTC_LOG0(RTC_LOG_WARNING, "[ap] ap servers is empty!\n");
        return;
    }
    // Three cases follow: no access point chosen yet, a next address on the used access point, or
    // a move to another access point.
    ap_server *used = service->used_ap;
    if (used == nullptr) {
        // The first entry is taken even without addresses. Its index is then AP_ADDR_INDEX_NONE
        // and nothing is announced, so the next call moves on to the other entries.
        used = service->used_ap = list_first_entry(head, ap_server, node);
        service->used_ap_addr_index = used->addrs_count > 0 ? 0 : AP_ADDR_INDEX_NONE;
        if (used->addrs_count > 0) _announce_ap(service);
        return;
    }
    const size_t index = service->used_ap_addr_index;
    // Example: with three addresses, index 1 becomes 2 and is announced; at index 2 the used
    // access point is exhausted and the search moves to the others. AP_ADDR_INDEX_NONE restarts at
    // 0.
    if (used->addrs_count > 0 && (index == AP_ADDR_INDEX_NONE || index + 1 < used->addrs_count)) {
        service->used_ap_addr_index = index == AP_ADDR_INDEX_NONE ? 0 : index + 1;
        _announce_ap(service);
        return;
    }
    // Any access point chosen below starts at its first address.
    service->used_ap_addr_index = 0;
    if (service->ap_servers.count >= 2) {
        // The other entries in list order, starting after the used one and wrapping past the end.
        for (struct list_head *pos = used->node.next; pos != &used->node; pos = pos->next) {
            // The list head is stepped over, so the walk wraps from the last entry to the first
            // and ends back at the used entry.
            if (pos == head) continue;
            ap_server *ap = list_entry(pos, ap_server, node);
            RTC_LOG0(RTC_LOG_CRIT, "curr used_ap %s, addrs_count %d\n", netc_desensitize_ip_str(ap->name),
                     (int)ap->addrs_count);
            if (ap->addrs_count == 0) continue;
            service->used_ap = ap;
            RTC_LOG0(RTC_LOG_CRIT, "choose used_ap %s\n", netc_desensitize_ip_str(ap->name));
            _announce_ap(service);
            return;
        }
    }
    // No other access point had addresses, so the used one either starts over from its first
    // address or is marked as having none.
    if (used->addrs_count > 0) {
        _announce_ap(service);
    } else {
        service->used_ap_addr_index = AP_ADDR_INDEX_NONE;
        RTC_LOG0(RTC_LOG_WARNING, "[ap] no addrs\n");
    }
}

struct ap_server *service_find_ap_by_name(rtc_service_t *service, const char *name)
{
    struct list_head *pos;
    list_for_each(pos, &service->ap_servers.head)
    {
        ap_server *ap = list_entry(pos, ap_server, node);
        // A null name, or an entry without a name, never matches; a miss is logged with the name
        // masked.
        if (name != nullptr && ap->name != nullptr && strncmp(ap->name, name, kApNameCompareMax) == 0) return ap;
    }
    RTC_LOG0(RTC_LOG_WARNING, "No ap for %s\n", netc_desensitize_ip_str(name));
    return nullptr;
}

const huro_sk_addr_t *service_get_cur_kovra_lbs_addr(rtc_service_t *service)
{
    return service_kovra_lbs_cur_addr(service);
}

const huro_sk_addr_t *service_get_cur_kovra_addr(rtc_service_t *service)
{
    return service_kovra_used_addr(service);
}

bool service_can_join_kovra_lbs(rtc_service_t *service)
{
    // Needs a current kovra_lbs address and an existing transport. An unconnected transport gets
    // one connect attempt, and the connection state is read right after it.
    if (service_get_cur_kovra_lbs_addr(service) == nullptr) return false;
    rtc_transport_t *trans = service->kovra_lbs_trans;
    if (trans == nullptr) return false;
    if (transport_is_connected(trans)) return true;
    transport_connect(trans);
    return transport_is_connected(trans);
}

bool service_can_handle_data(rtc_service_t *service)
{
    // Only the used access point's address count decides; the index is not checked here.
    if (service->used_ap == nullptr || service->used_ap->addrs_count == 0) {
        RTC_LOG0(RTC_LOG_WARNING, "No used_ap\n");
        return false;
    }
    return true;
}

void service_update_local_wanips(rtc_service_t *service, rtc_list_t *wanip_list, quon_string_t *str)
{
    if (wanip_list == nullptr || str == nullptr) return;
    // The lists travel in every zelk request: only the most recent few per family are kept, so that
    // a long-running device on changing networks can still send one.
    if (wanip_node *known = _find_wanip(wanip_list, str, false)) {
        // A repeated text moves to the tail so that it counts as most recent; nothing else
        // changes, so its client_wanips link stays.
        list_move_tail(&known->node, &wanip_list->head);
        return;
    }
    auto *n = static_cast<wanip_node *>(huro_calloc(1, sizeof(wanip_node)));
    // node2 starts self-linked, which _drop_wanip and __cleanup_wanips read as not being in
    // client_wanips.
    INIT_LIST_HEAD(&n->node2);
    huro_init_typed_obj(&huro_dynamic_string_type, &n->str_wanip);
    huro_dynamic_bytes_copy(&n->str_wanip, str);
    list_add_tail(&n->node, &wanip_list->head);
    wanip_list->count++;
    // The node joins client_wanips only when no node of either list already stands for the text
    // there.
    if (_find_wanip(&service->client_wanips, str, true) == nullptr) {
        list_add_tail(&n->node2, &service->client_wanips.head);
        service->client_wanips.count++;
    }
    // Bounding runs after insertion, so the new node at the tail is never the one dropped.
    _bound_wanips(service, wanip_list, str);
}

void service_on_PRegisterUserNameRes(rtc_service_t *service, const PRegisterUserNameRes *res)
{
    (void)service;
    (void)res;
}

void __cleanup_wanips(rtc_service_t *service, rtc_list_t *list)
{
    // Drains from the head; node2 is unlinked with list_del because the node is freed right after.
    while (!list_empty(&list->head)) {
        wanip_node *n = list_first_entry(&list->head, wanip_node, node);
        list_del(&n->node);
        list->count--;
        if (!list_empty(&n->node2)) {
            list_del(&n->node2);
            service->client_wanips.count--;
        }
        huro_fini_typed_obj(&huro_dynamic_string_type, &n->str_wanip);
        huro_free(n);
    }
}

void __service_cleanup_all_wanips(rtc_service_t *service)
{
    __cleanup_wanips(service, &service->to_ap_wanips);
    __cleanup_wanips(service, &service->to_drem_wanips);
    // client_wanips links only nodes of the two lists, which are all gone now, so its head and
    // count are reset directly.
    INIT_LIST_HEAD(&service->client_wanips.head);
    service->client_wanips.count = 0;
}

}  // extern "C"

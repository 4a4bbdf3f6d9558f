/*
 * Binds a UDP client from the net layer to the transport record. Creation wires the client's data
 * and event hooks with the transport as context. Incoming datagrams are filtered by source address
 * and passed through the transport's enter, deliver and leave calls, while a socket event drops
 * the status to TRANS_INIT and reports kSocketError. Connect, disconnect, send and destroy reach
 * the client only through _udp.
 */
#include "huro_mm.h"
#include "rtc_log.h"
#include "transport/rtc_transport.h"

namespace {

// The client's context is the transport record set at creation; a null client gives null.
rtc_transport_t *_trans_of(udp_client_t *client)
{
    return client ? static_cast<rtc_transport_t *>(client->m_context) : nullptr;
}

udp_client_t *_udp(rtc_transport_t *trans)
{
    // Every entry point goes through this check, so a missing client or one of another socket type
    // is never used as UDP.
    if (trans->m_client == nullptr || trans->m_client->m_type != kSockUdp) return nullptr;
    return reinterpret_cast<udp_client_t *>(trans->m_client);
}

// Only the destination may talk to a UDP transport: anything else is dropped and counted.
void trans_on_udp_data(udp_client_t *client, const uint8_t *data, size_t len, const huro_sk_addr_t *from)
{
    rtc_transport_t *trans = _trans_of(client);
    if (trans == nullptr) return;
    if (!netc_is_same_address(from, &trans->m_dstaddr)) {
        RTC_RATELIMIT_DEFINE(rs);
        // The drop counter grows on every foreign datagram; only the warning itself is rate
        // limited.
        ++trans->m_foreign_dropped;
        RTC_LOG_LIMITED(&rs, LM_TRANS, RTC_LOG_WARNING, "[%s] datagram from %s dropped, %llu so far\n", trans->m_name,
                        netc_get_addr_info(from), (unsigned long long)trans->m_foreign_dropped);
        return;
    }
    RTC_LOGD(LM_TRANS, "%s: on_udp_data %zu\n", trans->m_name, len);
    __transport_enter(trans);
    __transport_deliver(trans, data, len, from);
    __transport_leave(trans);
}

void trans_on_udp_event(udp_client_t *client, int event)
{
    rtc_transport_t *trans = _trans_of(client);
    if (trans == nullptr) return;
    RTC_LOGN(LM_TRANS, "[%s] on udp event %d\n", trans->m_name, event);
    // Status falls back to TRANS_INIT before the error is reported, so handlers of the report see
    // a transport that is not connected.
    trans->m_status = TRANS_INIT;
    __transport_enter(trans);
    __transport_report_error(trans, kSocketError);
    __transport_leave(trans);
}

}  // namespace

extern "C" {

int trans_udp_create(rtc_transport_t *trans, const transport_config_t *config)
{
    (void)config;
    trans->m_type = kUdp;
    udp_config_t cfg = {};
    cfg.callback.on_data = trans_on_udp_data;
    cfg.callback.on_event = trans_on_udp_event;
    cfg.context = trans;
    // The client starts with the destination the transport already holds.
    cfg.dstaddr = trans->m_dstaddr;
    udp_client_t *client = net_udp_create(&cfg);
    if (client == nullptr) {
        RTC_LOGE(LM_TRANS, "udp_create failed.\n");
        return -1;
    }
    trans->m_client = &client->base;
    // Connected only with a socket: a destination whose socket could not be opened is not usable.
    trans->m_status = (trans->m_dstaddr.sa.sa_family != 0 && client->base.m_sk >= 0) ? TRANS_CONNECTED : TRANS_INIT;
    return 0;
}

int trans_udp_connect_addr(rtc_transport_t *trans, const huro_sk_addr_t *addr)
{
    udp_client_t *client = _udp(trans);
    // Status changes only when the net layer accepted the address.
    if (client == nullptr || net_udp_connect_addr(client, addr) != 0) {
        RTC_LOGE(LM_TRANS, "connect failed\n");
        return -1;
    }
    trans->m_status = TRANS_CONNECTED;
    return 0;
}

int trans_udp_connect(rtc_transport_t *trans)
{
    return trans_udp_connect_addr(trans, &trans->m_dstaddr);
}

void trans_udp_disconnect(rtc_transport_t *trans)
{
    net_udp_disconnect(_udp(trans));
}

void trans_udp_destroy(rtc_transport_t *trans)
{
    udp_client_t *client = _udp(trans);
    if (client) net_udp_destroy(client);
    // The pointer is cleared whatever its type, so later calls find no client.
    trans->m_client = nullptr;
}

int trans_udp_send_data(rtc_transport_t *trans, const huro_sk_addr_t *addr, const void *data, size_t len)
{
    udp_client_t *client = _udp(trans);
    return client ? net_udp_send_data(client, addr, data, len) : -1;
}

}  // extern "C"

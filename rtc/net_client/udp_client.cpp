/*
 * Wraps one UDP socket in a heap-allocated client whose callbacks and context come from its
 * config. Opening binds a socket to a system-chosen port and registers it with the platform's
 * datagram poller, passing the client as the single callback argument. Datagrams and poller events
 * come back through the two static handlers, which recover the client from that argument and
 * forward to the owner's callbacks. The descriptor field is -1 whenever no socket is held; the
 * closed and connected queries test it, and disconnect and the event handler restore it.
 */
#include <errno.h>
#include <string.h>

#include "huro_mm.h"
#include "net_client/net_client.h"
#include "net_common.h"
#include "rtc_log.h"

namespace {

// Address family used when an address leaves it unset: the hook's answer when one is installed,
// else IPv4.
int _default_af()
{
    return service_get_af_by_def_rt_hook ? service_get_af_by_def_rt_hook() : AF_INET;
}

// out must hold NET_CLIENT_IP_TEXT_LEN bytes; an unsupported family leaves it empty rather than
// holding older text.
void _fill_addr_text(const huro_sk_addr_t *addr, char *out)
{
    out[0] = '\0';
    if (netc_get_addr_str(addr, out, NET_CLIENT_IP_TEXT_LEN) == 0) netc_desensitize_ip_str_to(out, out);
}

// argv[0] is the client registered with argc 1 in net_udp_connect_addr; data that arrives without
// a client argument is logged and dropped.
void net_udp_on_data(void *data, size_t len, uintptr_t argc, uintptr_t *argv, huro_sk_addr_t *from)
{
    auto *client = argc > 0 ? reinterpret_cast<udp_client_t *>(argv[0]) : nullptr;
    if (client == nullptr) {
        RTC_LOGE(LM_TRANS, "[udp_client] on data error\n");
        return;
    }
    RTC_LOGD(LM_TRANS, "udp_on_data:%u\n", (unsigned)len);
    if (client->m_cb.on_data) client->m_cb.on_data(client, static_cast<const uint8_t *>(data), len, from);
}

// The platform ends a descriptor after an error or a hang-up, so the client lets go of the socket
// here and the owner opens a new one; other events do not concern the owner.
void net_udp_on_event(huro_fd_t fd, int event, uintptr_t argc, uintptr_t *argv)
{
    auto *client = argc > 0 ? reinterpret_cast<udp_client_t *>(argv[0]) : nullptr;
    if (client == nullptr) {
        RTC_LOGE(LM_TRANS, "[udp_client] on event error\n");
        return;
    }
    // Non-negative events other than hang-up are ignored, so only a hang-up or a negative (error)
    // event closes anything.
    if (event >= 0 && event != HURO_FD_EV_HUP) return;
    // Only the socket the client holds now is closed, so an event for a descriptor already
    // replaced by a re-open leaves the new one open; the owner is told in either case.
    if (client->base.m_sk == fd) {
        huro_close(fd);
        client->base.m_sk = -1;
    }
    if (client->m_cb.on_event) client->m_cb.on_event(client, event);
}

}  // namespace

extern "C" {

// Left null by default; when set, it picks the family for addresses that carry none.
int (*service_get_af_by_def_rt_hook)(void) = nullptr;

udp_client_t *net_udp_create(const udp_config_t *config)
{
    // Callbacks and context are copied by value, so config need not outlive the call. A failed
    // first open is only logged: the client is still returned, closed, and net_udp_connect can
    // retry.
    if (config == nullptr) return nullptr;
    auto *client = static_cast<udp_client_t *>(huro_calloc(1, sizeof(udp_client_t)));
    client->base.m_type = kSockUdp;
    client->base.m_sk = -1;
    client->base.m_dst_addr = config->dstaddr;
    client->m_context = config->context;
    client->m_cb = config->callback;
    if (config->dstaddr.sa.sa_family != 0 && net_udp_connect_addr(client, &config->dstaddr) != 0)
        RTC_LOGE(LM_TRANS, "[udp_client] net_udp_connect failed\n");
    RTC_LOGI(LM_TRANS, "[udp_client] Create success.\n");
    return client;
}

int net_udp_connect_addr(udp_client_t *client, const huro_sk_addr_t *addr)
{
    if (client == nullptr || addr == nullptr) return -1;
    int af = addr->sa.sa_family;
    // An address with family 0 still opens a socket of the default family, while the stored copy
    // keeps family 0.
    if (af == 0) af = _default_af();
    if (af != AF_INET && af != AF_INET6) {
        RTC_LOGE(LM_TRANS, "[udp_client] invalid af family\n");
        return -1;
    }
    // net_udp_connect passes the stored address itself, so the copy is made only for a different
    // address.
    if (addr != &client->base.m_dst_addr) client->base.m_dst_addr = *addr;
    _fill_addr_text(&client->base.m_dst_addr, client->base.m_dst_str);

    const huro_fd_t sk = huro_socket(af, SOCK_DGRAM, IPPROTO_UDP);
    if (sk < 0) {
        RTC_LOGC(LM_TRANS, "[udp_client] Failed to create socket, err: %d\n", errno);
        return -1;
    }
    // Port 0 leaves the choice of local port to the system.
    if (huro_ip_sk_bind_port_only(sk, af, 0) != 0) {
        RTC_LOGE(LM_TRANS, "[udp_client] Failed to bind socket, err: %d\n", errno);
        huro_close(sk);
        return -1;
    }
    if (huro_mpq_add_dgram_socket(sk, NET_UDP_MAX_DGRAM, net_udp_on_data, net_udp_on_event, 1, (uintptr_t)client) !=
        0) {
        RTC_LOGE(LM_TRANS, "[udp_client] Failed to add socket, err: %d\n", errno);
        huro_close(sk);
        return -1;
    }
    // The old socket goes only once the new one is registered: a failed re-open keeps it.
    if (client->base.m_sk >= 0) {
        RTC_LOGI(LM_TRANS, "[udp_client][%03d] close\n", client->base.m_sk);
        huro_close(client->base.m_sk);
    }
    client->base.m_sk = sk;
    // The local address is read back after binding so that the chosen port can be logged and kept.
    netc_get_sk_addr(af, sk, &client->base.m_src_addr);
    _fill_addr_text(&client->base.m_src_addr, client->base.m_src_str);
    RTC_LOGI(LM_TRANS, "[udp_client][%03d] Create success, src=%s\n", sk, netc_get_addr_info(&client->base.m_src_addr));
    return 0;
}

int net_udp_connect(udp_client_t *client)
{
    return client ? net_udp_connect_addr(client, &client->base.m_dst_addr) : -1;
}

// The destination is passed per call and the stored one is not used; a closed client passes -1 as
// the descriptor.
int net_udp_send_data(udp_client_t *client, const huro_sk_addr_t *addr, const void *data, size_t len)
{
    if (client == nullptr) return -1;
    RTC_LOGD(LM_TRANS, "[udp] send data client=%p len=%u\n", (void *)client, (unsigned)len);
    return (int)netc_send_udp_data(client->base.m_sk, addr, data, len);
}

void net_udp_disconnect(udp_client_t *client)
{
    if (client == nullptr || client->base.m_sk < 0) return;
    huro_close(client->base.m_sk);
    client->base.m_sk = -1;
}

// Any socket is closed before the memory is freed; the caller's pointer dangles afterwards.
void net_udp_destroy(udp_client_t *client)
{
    if (client == nullptr) {
        RTC_LOGE(LM_TRANS, "Check (%s) error\n", "self");
        return;
    }
    RTC_LOGI(LM_TRANS, "[udp_client][%03d] destroy\n", client->base.m_sk);
    net_udp_disconnect(client);
    huro_free(client);
}

// A null client counts as neither closed nor connected: both queries return 0.
int net_udp_is_closed(const udp_client_t *client)
{
    return client != nullptr && client->base.m_sk == -1;
}

int net_udp_is_connected(const udp_client_t *client)
{
    return client != nullptr && client->base.m_sk != -1;
}

// Dispatches on the type tag that the create functions store in the shared base.
void net_client_destroy(net_base_client_t *client)
{
    if (client == nullptr) return;
    switch (client->m_type) {
        case kSockTcp:
            net_tcp_destroy(reinterpret_cast<tcp_client_t *>(client));
            break;
        case kSockUdp:
            net_udp_destroy(reinterpret_cast<udp_client_t *>(client));
            break;
        default:
            RTC_LOGE(LM_TRANS, "Invalid net client type: %d\n", (int)client->m_type);
            break;
    }
}

}  // extern "C"

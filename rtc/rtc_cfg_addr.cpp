/*
 * Turns configured address text and a host-order port into a socket address, using the platform
 * helper when that layer is present and inet_pton otherwise.
 */
#include "rtc_cfg_addr.h"

#ifndef RTC_CFG_ADDR_PLATFORM
#include <arpa/inet.h>

#include <cstring>
#endif

extern "C" int cfg_sk_addr_from_string(huro_sk_addr_t *sk_addr, const char *str, uint16_t port)
{
#ifdef RTC_CFG_ADDR_PLATFORM
    return (int)huro_ip_sk_addr_from_string(sk_addr, str, port);
#else
    memset(sk_addr, 0, sizeof(*sk_addr));
    // Any colon selects IPv6; text that inet_pton rejects returns 0, never an address length.
    if (strchr(str, ':') != nullptr) {
        if (inet_pton(AF_INET6, str, &sk_addr->in6.sin6_addr) != 1) return 0;
        sk_addr->in6.sin6_family = AF_INET6;
        sk_addr->in6.sin6_port = htons(port);
        return (int)sizeof(sk_addr->in6);
    }
    if (inet_pton(AF_INET, str, &sk_addr->in.sin_addr) != 1) return 0;
    sk_addr->in.sin_family = AF_INET;
    sk_addr->in.sin_port = htons(port);
    return (int)sizeof(sk_addr->in);
#endif
}

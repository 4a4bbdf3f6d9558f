/* Socket addresses of configured servers ("rtc.drem_list", "rtc.local_ap_list"): the one place that
 * turns configured text into an address. It uses the platform socket layer's address helpers when
 * that layer is present, and the equivalent system conversion otherwise. */
#ifndef RTC_CFG_ADDR_H
#define RTC_CFG_ADDR_H

#include <stdint.h>

#if __has_include("huro_socket.h")
#include "huro_socket.h"
#define RTC_CFG_ADDR_PLATFORM 1
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

typedef union {
    struct sockaddr sa;
    struct sockaddr_in in;
    struct sockaddr_in6 in6;
    struct sockaddr_un un;
    char __storage[128];
} huro_sk_addr_t;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An IPv6 literal when the text holds a colon, else an IPv4 literal, with `port` (host order).
 * Returns the address length (16 or 28), or 0 when the text is not a literal. */
int cfg_sk_addr_from_string(huro_sk_addr_t *sk_addr, const char *str, uint16_t port);

#ifdef __cplusplus
}
#endif

#endif

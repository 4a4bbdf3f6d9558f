/* Default routes and network events.
 *
 * The platform watches the host's default routes and tells one subscriber, on the subscriber's own
 * queue, when the network goes down, comes up, comes up on another route than the last one it had, or
 * switches from one default route to another. It also keeps a table of network interfaces that names
 * the interface of each route, and creates dual-stack socket pairs for the families that currently have
 * a default route.
 *
 * Route messages are taken from the kernel only; a message that another process sends to the event
 * socket is ignored. When the event socket fails it is re-created and the routes are checked again, so
 * a change lost meanwhile is still reported. */
#ifndef HURO_ROUTE_H
#define HURO_ROUTE_H

#include <stddef.h>

#include "huro_socket.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct huro_netif {
    int if_index;
    int if_type; /* link type of the kernel's link message, -1 when the interface is not in the table */
    char if_name[64];
} huro_netif_t;

/* A route: valid when netif.if_index >= 0 and gw's family is AF_INET or AF_INET6 (the route's family;
 * the address is the gateway, zero when the route names none). */
typedef struct huro_rt {
    huro_netif_t netif;
    int if_cellnet; /* cellular-interface mark; always 0 here */
    huro_sk_addr_t gw;
} huro_rt_t;

/* The default route of each family; valid when either half is. */
typedef struct huro_def_rt {
    huro_rt_t IPv4;
    huro_rt_t IPv6;
} huro_def_rt_t;

typedef enum huro_net_ev {
    HURO_NET_EV_NONE = 0,
    HURO_NET_EV_NET_DOWN = 1,       /* (invalid, invalid) */
    HURO_NET_EV_NET_UP = 2,         /* (new routes, invalid) */
    HURO_NET_EV_NET_UP_CHANGED = 3, /* (the last routes before the network went down, new routes) */
    HURO_NET_EV_NET_SWITCH = 4,     /* (old routes, new routes) */
} huro_net_ev_t;

/* Subscriber callback: the two variadic arguments are const huro_def_rt_t pointers (see the events). */
typedef void (*huro_net_ev_func_t)(huro_net_ev_t event, void *arg, ...);

/* With f: makes the calling queue the only subscriber and reports the current state at once (NET_UP
 * when a default route exists). EINVAL: the calling thread is not a queue; EEXIST: a subscriber exists;
 * socket errors. With f NULL: the subscriber's queue unsubscribes (routes and interface table are
 * cleared); any other caller gets EPERM. */
int huro_subscribe_net_events(huro_net_ev_func_t f, void *arg);
/* Asks for a re-check of the routes on the subscriber's queue (nothing without a subscriber). */
void huro_net_route_changed(int net_type, void *arg);
/* Reads both default routes from the system: the number of families found (0, 1, 2). */
int huro_get_default_rt(huro_def_rt_t *def_rt);
/* 1 when the current route set has no valid half. */
int huro_network_is_down(void);

void huro_init_def_rt(huro_def_rt_t *def_rt);
void huro_invalidate_rt(huro_rt_t *rt);
void huro_invalidate_def_rt(huro_def_rt_t *def_rt);
int huro_rt_valid(const huro_rt_t *rt);
int huro_def_rt_valid(const huro_def_rt_t *def_rt);
/* Both invalid, or the same index, link type and gateway address (ports ignored). */
int huro_same_rt(const huro_rt_t *rt1, const huro_rt_t *rt2);
int huro_same_def_rt(const huro_def_rt_t *d1, const huro_def_rt_t *d2);
/* "<EMPTY RT>" for an invalid route, else "IPv4: [(index,name,type,cellnet:c)->gateway]" (or IPv6). */
const char *huro_rt_str(const huro_rt_t *rt, char *buf, size_t size);
/* The valid halves joined by "; ", or "<EMPTY DEF_RT>". */
const char *huro_def_rt_str(const huro_def_rt_t *def_rt, char *buf, size_t size);
/* if_cellnet of the current route of af (AF_INET or AF_INET6) when it has one; else -1 with EINVAL. */
int huro_is_mobile_net(int af);
/* One socket of type and protocol per family that has a valid current route: 1 or 2, or -1 (errno left
 * alone when there is no route). */
int huro_ip_sk_create(huro_ip_sk_t *sk, int type, int protocol);

/* Platform start-up. */
void k_route_init(void);

#ifdef __cplusplus
}
#endif

#endif

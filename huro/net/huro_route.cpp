// Route sets, the change decision and the network-event subscription.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "huro_fail.h"
#include "huro_lock.h"
#include "huro_log.h"
#include "huro_mpq_internal.h"
#include "huro_route_internal.h"

namespace {

// Guards every field below; it is initialised by k_route_init, which must run before any other
// function here.
k_raw_rwlock_t netev_subscriber_lock;
// Guarded by netev_subscriber_lock.
huro_def_rt_t def_rts[2];
// Index into def_rts of the last state checked; each check writes the other slot and then flips
// curr.
int curr;
// Last valid state, kept through a network-down period so a later up can report whether the routes
// changed.
huro_def_rt_t last_valid_def_rt;
huro_mpq_t netev_subscriber_q = HURO_HANDLE_NONE;
huro_net_ev_func_t netev_f;
void *netev_f_arg;
// Tells a re-check queued for one subscription from one made for a later one.
uint64_t netev_generation;

struct rd_guard {
    rd_guard() { k_raw_rwlock_rdlock(&netev_subscriber_lock); }
    ~rd_guard() { k_raw_rwlock_rdunlock(&netev_subscriber_lock); }
};

struct wr_guard {
    wr_guard() { k_raw_rwlock_wrlock(&netev_subscriber_lock); }
    ~wr_guard() { k_raw_rwlock_wrunlock(&netev_subscriber_lock); }
};

void _init_rt(huro_rt_t *rt)
{
    memset(rt, 0, sizeof(*rt));
    // An index of -1 makes the route invalid for huro_rt_valid and matches other cleared routes in
    // huro_same_rt.
    rt->netif.if_index = -1;
    rt->netif.if_type = -1;
}

// Under the write lock.
void route_clear()
{
    huro_init_def_rt(&def_rts[0]);
    huro_init_def_rt(&def_rts[1]);
    huro_init_def_rt(&last_valid_def_rt);
    curr = 0;
}

void __route_changed(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    huro_net_ev_func_t f;
    void *arg;
    {
        rd_guard lock;
        // Cancelled when the subscription it was queued for has ended.
        if (netev_subscriber_q != huro_mpq_this() || netev_generation != (uint64_t)argv[2]) return;
        f = netev_f;
        arg = netev_f_arg;
    }
    // Called after the read lock is released, because it takes the write lock itself.
    check_report_def_rt_change_event(f, arg);
}

}  // namespace

extern "C" {

void huro_init_def_rt(huro_def_rt_t *def_rt)
{
    _init_rt(&def_rt->IPv4);
    _init_rt(&def_rt->IPv6);
}

void huro_invalidate_rt(huro_rt_t *rt)
{
    rt->netif.if_index = -1;
    rt->gw.sa.sa_family = 0;
}

void huro_invalidate_def_rt(huro_def_rt_t *def_rt)
{
    huro_invalidate_rt(&def_rt->IPv4);
    huro_invalidate_rt(&def_rt->IPv6);
}

int huro_rt_valid(const huro_rt_t *rt)
{
    // A route is usable only with an interface index and an IPv4 or IPv6 gateway;
    // huro_invalidate_rt clears both.
    return rt->netif.if_index >= 0 && (rt->gw.sa.sa_family == AF_INET || rt->gw.sa.sa_family == AF_INET6);
}

int huro_def_rt_valid(const huro_def_rt_t *def_rt)
{
    return huro_rt_valid(&def_rt->IPv4) || huro_rt_valid(&def_rt->IPv6);
}

int huro_same_rt(const huro_rt_t *rt1, const huro_rt_t *rt2)
{
    // Two routes that both lack an interface count as the same, whatever their gateways hold.
    if (rt1->netif.if_index < 0 && rt2->netif.if_index < 0) return 1;
    return rt1->netif.if_index == rt2->netif.if_index && rt1->netif.if_type == rt2->netif.if_type &&
           huro_sk_addr_ip_equal(&rt1->gw, &rt2->gw);
}

int huro_same_def_rt(const huro_def_rt_t *d1, const huro_def_rt_t *d2)
{
    return huro_same_rt(&d1->IPv4, &d2->IPv4) && huro_same_rt(&d1->IPv6, &d2->IPv6);
}

const char *huro_rt_str(const huro_rt_t *rt, char *buf, size_t size)
{
    // For an invalid route a string literal is returned and buf is left unwritten.
    if (!huro_rt_valid(rt)) return "<EMPTY RT>";
    char gw[INET6_ADDRSTRLEN];
    huro_ip_sk_addr_str(&rt->gw, gw, sizeof(gw));
    snprintf(buf, size, "%s: [(%d,%s,%d,cellnet:%d)->%s]", rt->gw.sa.sa_family == AF_INET ? "IPv4" : "IPv6",
             rt->netif.if_index, rt->netif.if_name, rt->netif.if_type, rt->if_cellnet, gw);
    return buf;
}

const char *huro_def_rt_str(const huro_def_rt_t *def_rt, char *buf, size_t size)
{
    bool v4 = huro_rt_valid(&def_rt->IPv4), v6 = huro_rt_valid(&def_rt->IPv6);
    if (!v4 && !v6) return "<EMPTY DEF_RT>";
    char half[2][160];
    if (v4) huro_rt_str(&def_rt->IPv4, half[0], sizeof(half[0]));
    if (v6) huro_rt_str(&def_rt->IPv6, half[1], sizeof(half[1]));
    snprintf(buf, size, "%s%s%s", v4 ? half[0] : "", v4 && v6 ? "; " : "", v6 ? half[1] : "");
    return buf;
}

void check_report_def_rt_change_event(huro_net_ev_func_t f, void *arg)
{
    huro_def_rt_t a, b, fresh;
    huro_init_def_rt(&a);
    huro_init_def_rt(&b);
    huro_init_def_rt(&fresh);
    // Asking the system failed: nothing is known, so the last report stands (a socket that cannot be
    // opened, an error reply or a dump cut short is no evidence that the network went down); look again
    // a little later.
    if (os_get_def_rt(&fresh) < 0) {
        huro_log(HURO_LOG_ERR, "route: cannot read the default routes (%s), keeping the last state\n", strerror(errno));
        os_recheck_routes_later(f, arg);
        return;
    }
    huro_net_ev_t event = HURO_NET_EV_NONE;
    {
        wr_guard lock;
        // old is the previous state and now the other slot; e.g. old valid, now invalid gives
        // NET_DOWN, and both valid but different gives NET_SWITCH with a = old and b = now.
        const huro_def_rt_t &old = def_rts[curr];
        huro_def_rt_t &now = def_rts[curr ^ 1];
        now = fresh;
        bool old_valid = huro_def_rt_valid(&old);
        if (!huro_def_rt_valid(&now)) {
            if (old_valid) event = HURO_NET_EV_NET_DOWN;
        } else {
            if (old_valid) {
                if (!huro_same_def_rt(&now, &old)) {
                    event = HURO_NET_EV_NET_SWITCH;
                    a = old;
                    b = now;
                }
            } else if (huro_def_rt_valid(&last_valid_def_rt) && !huro_same_def_rt(&last_valid_def_rt, &now)) {
                event = HURO_NET_EV_NET_UP_CHANGED;
                a = last_valid_def_rt;
                b = now;
            } else {
                event = HURO_NET_EV_NET_UP;
                a = now;
            }
            last_valid_def_rt = now;
        }
        // The flip happens even when nothing changed, so the slot just written becomes the current
        // state.
        curr ^= 1;
    }
    // The callback runs after the lock is released, and only when some event was decided.
    if (f && event != HURO_NET_EV_NONE) f(event, arg, &a, &b);
}

int huro_subscribe_net_events(huro_net_ev_func_t f, void *arg)
{
    huro_mpq_t self = huro_mpq_this();
    if (!f) {
        wr_guard lock;
        // Only the subscribing queue may unsubscribe; the generation bump below makes re-checks
        // already queued for it do nothing.
        if (huro_handle_is_none(netev_subscriber_q) || netev_subscriber_q != self) return huro::fail_errno(EPERM);
        os_unsubscribe_net_events();
        route_clear();
        netev_subscriber_q = HURO_HANDLE_NONE;
        netev_f = nullptr;
        netev_f_arg = nullptr;
        netev_generation++;
        return 0;
    }
    if (huro_handle_is_none(self)) return huro::fail_errno(EINVAL);
    {
        wr_guard lock;
        // A single subscriber at a time: a second subscribe gets EEXIST until the first one ends.
        if (!huro_handle_is_none(netev_subscriber_q)) return huro::fail_errno(EEXIST);
        int ret = os_subscribe_net_events(f, arg);
        if (ret < 0) return huro::fail_errno(-ret);
        netev_subscriber_q = self;
        netev_f = f;
        netev_f_arg = arg;
        netev_generation++;
    }
    // A first check outside the lock reports the current state against the state left by
    // route_clear.
    check_report_def_rt_change_event(f, arg);
    return 0;
}

void huro_net_route_changed(int net_type, void *arg)
{
    huro_mpq_t q;
    uint64_t generation;
    {
        rd_guard lock;
        // The subscriber and the generation are read together, so the queued re-check can be
        // matched to this subscription.
        q = netev_subscriber_q;
        generation = netev_generation;
    }
    if (huro_handle_is_none(q)) return;
    // Of the three words, only the generation is read by __route_changed.
    huro_mpq_queue(q, HURO_HANDLE_NONE, HURO_HANDLE_NONE, "__route_changed", __route_changed, 3, (uintptr_t)net_type,
                   (uintptr_t)arg, (uintptr_t)generation);
}

int huro_get_default_rt(huro_def_rt_t *def_rt)
{
    int found = os_get_def_rt(def_rt);
    // A failure to read the routes is reported as 0.
    return found < 0 ? 0 : found;
}

int huro_network_is_down(void)
{
    rd_guard lock;
    return !huro_def_rt_valid(&def_rts[curr]);
}

int huro_is_mobile_net(int af)
{
    rd_guard lock;
    const huro_def_rt_t &now = def_rts[curr];
    const huro_rt_t *rt = af == AF_INET ? &now.IPv4 : af == AF_INET6 ? &now.IPv6 : nullptr;
    // Gives EINVAL for an af other than AF_INET or AF_INET6, or when that route has no IP gateway.
    if (!rt || (rt->gw.sa.sa_family != AF_INET && rt->gw.sa.sa_family != AF_INET6)) return huro::fail_errno(EINVAL);
    return rt->if_cellnet;
}

// Opens one socket per family that has a valid default route; returns how many opened (1 or 2), or
// -1 if none did, with unused sockets left at -1.
int huro_ip_sk_create(huro_ip_sk_t *sk, int type, int protocol)
{
    bool v4, v6;
    {
        rd_guard lock;
        v4 = huro_rt_valid(&def_rts[curr].IPv4);
        v6 = huro_rt_valid(&def_rts[curr].IPv6);
    }
    sk->v4 = -1;
    sk->v6 = -1;
    int created = 0;
    if (v4) {
        sk->v4 = huro_socket(AF_INET, type, protocol);
        if (sk->v4 >= 0) created++;
    }
    if (v6) {
        sk->v6 = huro_socket(AF_INET6, type, protocol);
        if (sk->v6 >= 0) created++;
    }
    return created ? created : -1;
}

void k_route_init(void)
{
    // The lock is initialised before the guard below takes it.
    k_raw_rwlock_init(&netev_subscriber_lock);
    wr_guard lock;
    route_clear();
    netifs_hash_init();
}

}  // extern "C"

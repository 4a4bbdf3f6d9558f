// Default routes and interfaces through rtnetlink: route dumps, the interface table and the event socket
// of the network-event subscription.
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "huro_iofd_internal.h"
#include "huro_list.h"
#include "huro_lock.h"
#include "huro_log.h"
#include "huro_mm.h"
#include "huro_mpq_timer.h"
#include "huro_route_internal.h"
#include "huro_time.h"

namespace {

constexpr size_t kNlBufSize = 16384;
constexpr uint32_t kEventGroups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;  // 0x441
constexpr int kRouteAttrs = RTA_MAX + 1 < 18 ? RTA_MAX + 1 : 18;
constexpr int kLinkAttrs = IFLA_MAX + 1 < 33 ? IFLA_MAX + 1 : 33;
constexpr unsigned kNetifBuckets = 128;
// A subscription whose event socket could not be re-created tries again this often.
constexpr huro_ts_t kRecreateRetryMs = 1000;
// Routes that could not be read (a failed or interrupted dump) are read again after this long.
constexpr huro_ts_t kRecheckMs = 1000;
// Datagrams read from the event socket ahead of their turn, at most (as many as the descriptor reads in one
// turn of the queue): more means a storm of changes, and the rest is read in its turn.
constexpr size_t kReadAheadMax = 64;

#ifdef VELMO_TESTING
std::atomic<bool> g_fail_opens{false};
std::atomic<int> g_dump_fault{HURO_ROUTE_FAULT_NONE};
std::atomic<int> g_dump_faults_left{0};
#endif

/* ---- interface table ---- */

struct netif_node {
    struct list_head node;
    huro_netif_t netif;
};

// Written on the subscriber's queue, read by route dumps on any thread.
k_lock_t netifs_lock;
struct list_head __netifs_hash[kNetifBuckets];
struct list_head __free_netifs;

struct netifs_guard {
    netifs_guard() { k_lock_lock(&netifs_lock); }
    ~netifs_guard() { k_lock_unlock(&netifs_lock); }
};

// Under netifs_lock.
netif_node *netif_by_index(int idx)
{
    if (idx < 0) return nullptr;
    struct list_head *head = &__netifs_hash[(unsigned)idx & (kNetifBuckets - 1)];
    struct list_head *pos;
    list_for_each(pos, head)
    {
        auto *n = list_entry(pos, netif_node, node);
        if (n->netif.if_index == idx) return n;
    }
    return nullptr;
}

// Under netifs_lock. del: remove the record of ifindex; else add or update it.
int update_netifs(bool del, int ifindex, int if_type, const char *name)
{
    if (ifindex < 0) return -EINVAL;
    netif_node *n = netif_by_index(ifindex);
    if (del) {
        if (n) {
            list_del(&n->node);
            list_add(&n->node, &__free_netifs);
        }
        return 0;
    }
    if (!n) {
        if (!list_empty(&__free_netifs)) {
            n = list_first_entry(&__free_netifs, netif_node, node);
            list_del(&n->node);
        } else {
            n = static_cast<netif_node *>(huro_malloc(sizeof(netif_node)));
        }
        memset(&n->netif, 0, sizeof(n->netif));
        n->netif.if_index = ifindex;
        list_add_tail(&n->node, &__netifs_hash[(unsigned)ifindex & (kNetifBuckets - 1)]);
    }
    n->netif.if_type = if_type;
    if (strncmp(n->netif.if_name, name, sizeof(n->netif.if_name) - 1) != 0)
        snprintf(n->netif.if_name, sizeof(n->netif.if_name), "%s", name);
    return 0;
}

void _free_list(struct list_head *head)
{
    while (!list_empty(head)) {
        netif_node *n = list_first_entry(head, netif_node, node);
        list_del(&n->node);
        huro_free(n);
    }
}

// Copies the table's record of idx into out (the index as the name when the table does not have it).
void _name_netif(int idx, huro_netif_t *out)
{
    netifs_guard lock;
    out->if_index = idx;
    if (netif_node *n = netif_by_index(idx)) {
        out->if_type = n->netif.if_type;
        memcpy(out->if_name, n->netif.if_name, sizeof(out->if_name));
    } else {
        out->if_type = -1;
        snprintf(out->if_name, sizeof(out->if_name), "%d", idx);
    }
}

/* ---- netlink messages ---- */

// First occurrence of each attribute type below count.
void parse_rtattrs(struct rtattr *rta, int len, struct rtattr **rtas, int count)
{
    memset(rtas, 0, sizeof(*rtas) * (size_t)count);
    for (; RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
        if (rta->rta_type < count && !rtas[rta->rta_type]) rtas[rta->rta_type] = rta;
    }
}

// True when the message removes a link or says that it came up or went down (the kernel marks IFF_UP in
// ifi_change then; a new link has every bit marked).
bool update_ifinfos(struct nlmsghdr *msg)
{
    if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg))) return false;
    auto *ifi = static_cast<struct ifinfomsg *>(NLMSG_DATA(msg));
    // A bridge's messages about its ports: a port leaving its bridge is announced as a deletion of a link that
    // stays.
    if (ifi->ifi_family == AF_BRIDGE) return false;
    struct rtattr *tb[kLinkAttrs];
    parse_rtattrs(IFLA_RTA(ifi), (int)IFLA_PAYLOAD(msg), tb, kLinkAttrs);
    char name[64] = "";
    if (tb[IFLA_IFNAME]) {
        size_t n = RTA_PAYLOAD(tb[IFLA_IFNAME]);
        if (n > sizeof(name) - 1) n = sizeof(name) - 1;
        memcpy(name, RTA_DATA(tb[IFLA_IFNAME]), n);
        name[n] = '\0';
    }
    const bool del = msg->nlmsg_type == RTM_DELLINK;
    netifs_guard lock;
    return update_netifs(del, ifi->ifi_index, ifi->ifi_type, name) == 0 && (del || (ifi->ifi_change & IFF_UP));
}

// A datagram's messages in order; visit returns false to stop.
template <typename Visit>
void _walk(void *buf, size_t len, Visit visit)
{
    auto *msg = static_cast<struct nlmsghdr *>(buf);
    auto left = (int)len;
    for (; NLMSG_OK(msg, left); msg = NLMSG_NEXT(msg, left)) {
        if (!visit(msg)) return;
    }
}

std::atomic<uint32_t> __nlmsg_seq{0};

// A netlink route socket, bound; -errno on failure.
int _nl_open(uint32_t groups)
{
#ifdef VELMO_TESTING
    if (g_fail_opens.load(std::memory_order_relaxed)) return -EMFILE;
#endif
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -errno;
    struct sockaddr_nl local = {};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof(local)) != 0) {
        int err = errno;
        close(fd);
        return -err;
    }
    return fd;
}

#ifdef VELMO_TESTING
// Damages the first reply buffer of a route dump as the fault seam asks: an error reply in place of the
// answer, the answer marked as interrupted by a concurrent change, or the answer cut short by an end
// message that carries the dump's error.
void _inject_dump_fault(int type, uint8_t *buf, ssize_t *n)
{
    if (type != RTM_GETROUTE || *n < (ssize_t)NLMSG_HDRLEN) return;
    int left = g_dump_faults_left.load(std::memory_order_relaxed);
    do {
        if (left <= 0) return;
    } while (!g_dump_faults_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed));
    auto *msg = reinterpret_cast<struct nlmsghdr *>(buf);
    int fault = g_dump_fault.load(std::memory_order_relaxed);
    if (fault == HURO_ROUTE_FAULT_INTERRUPTED) {
        msg->nlmsg_flags |= NLM_F_DUMP_INTR;
        return;
    }
    uint32_t seq = msg->nlmsg_seq;
    if (fault == HURO_ROUTE_FAULT_FAILED_END) {
        memset(buf, 0, NLMSG_LENGTH(sizeof(int)));
        msg->nlmsg_len = NLMSG_LENGTH(sizeof(int));
        msg->nlmsg_type = NLMSG_DONE;
        msg->nlmsg_flags = NLM_F_MULTI;
        msg->nlmsg_seq = seq;
        int err = -ENOMEM;
        memcpy(NLMSG_DATA(msg), &err, sizeof(err));
        *n = (ssize_t)msg->nlmsg_len;
        return;
    }
    memset(buf, 0, NLMSG_LENGTH(sizeof(struct nlmsgerr)));
    msg->nlmsg_len = NLMSG_LENGTH(sizeof(struct nlmsgerr));
    msg->nlmsg_type = NLMSG_ERROR;
    msg->nlmsg_seq = seq;
    static_cast<struct nlmsgerr *>(NLMSG_DATA(msg))->error = -EBUSY;
    *n = (ssize_t)msg->nlmsg_len;
}
#endif

// Sends a 28-byte dump request and hands every reply message from the kernel to visit (false stops).
// 0 when the whole dump arrived; -1 with errno when the socket could not be opened, bound or written,
// a receive failed, the kernel answered with an error (an error message, or an end message that carries
// the error that cut the dump short), or the dump was interrupted by a concurrent change
// (NLM_F_DUMP_INTR): what was visited is then partial and must not be taken for the system's state.
template <typename Visit>
int _dump(int type, unsigned char family, Visit visit)
{
    uint32_t seq = __nlmsg_seq.fetch_add(1, std::memory_order_relaxed);
    int fd = _nl_open(0);
    if (fd < 0) return -1;
    struct {
        struct nlmsghdr nh;
        struct rtmsg rt;
    } req = {};
    static_assert(sizeof(req) == 28, "a dump request is 28 bytes");
    req.nh.nlmsg_len = sizeof(req);
    req.nh.nlmsg_type = (uint16_t)type;
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.nh.nlmsg_seq = seq;
    req.rt.rtm_family = family;
    struct sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &req, sizeof(req), 0, reinterpret_cast<struct sockaddr *>(&kernel), sizeof(kernel)) < 0) {
        close(fd);
        return -1;
    }
    auto *buf = static_cast<uint8_t *>(huro_malloc(kNlBufSize));
    bool done = false;
    int err = 0;
    while (!done && err == 0) {
        struct sockaddr_nl from = {};
        socklen_t from_len = sizeof(from);
        ssize_t n = recvfrom(fd, buf, kNlBufSize, 0, reinterpret_cast<struct sockaddr *>(&from), &from_len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        // Only the kernel's answer to this request counts.
        if (from.nl_pid != 0) continue;
#ifdef VELMO_TESTING
        _inject_dump_fault(type, buf, &n);
#endif
        _walk(buf, (size_t)n, [&](struct nlmsghdr *msg) {
            if (msg->nlmsg_seq != seq) return true;
            if (msg->nlmsg_flags & NLM_F_DUMP_INTR) {
                err = EINTR;
                return false;
            }
            if (msg->nlmsg_type == NLMSG_DONE) {
                // A dump that failed part way still ends here, with its (negative) error in place of 0.
                if (msg->nlmsg_len >= NLMSG_LENGTH(sizeof(int))) {
                    int e;
                    memcpy(&e, NLMSG_DATA(msg), sizeof(e));
                    if (e < 0) err = -e;
                }
                done = true;
                return false;
            }
            if (msg->nlmsg_type == NLMSG_ERROR) {
                if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(struct nlmsgerr))) {
                    err = EMSGSIZE;
                } else {
                    int e = -static_cast<struct nlmsgerr *>(NLMSG_DATA(msg))->error;
                    err = e > 0 ? e : EPROTO;
                }
                return false;
            }
            visit(msg);
            return true;
        });
    }
    huro_free(buf);
    close(fd);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

/* ---- a default route being deleted ---- */

// The default route a deletion message names. IPv4 sends RTM_DELROUTE before it unlinks the route, and
// dumps do not wait for that, so a dump made on the message can still list the route; it is left out,
// unless a later message already received adds the same route back (see _fate).
struct gone_route {
    unsigned char family;
    uint32_t table;
    int oif;
    bool has_gw;
    uint8_t gw[16];
    bool has_priority;
    uint32_t priority;
};

// Set on the subscriber's queue around the change decision a deletion message starts.
thread_local const gone_route *t_gone = nullptr;

// Set on the subscriber's queue around the change decision a link message starts that takes a link down (or away):
// its index, and whether a default route through it was still listed.
thread_local int t_going_link = -1;
thread_local bool t_going_link_listed = false;

uint32_t _route_table(const struct rtmsg *rtm, struct rtattr **tb)
{
    if (tb[RTA_TABLE] && RTA_PAYLOAD(tb[RTA_TABLE]) >= sizeof(uint32_t)) {
        uint32_t table;
        memcpy(&table, RTA_DATA(tb[RTA_TABLE]), sizeof(table));
        return table;
    }
    return rtm->rtm_table;
}

// The default unicast route msg describes, from its header and parsed attributes; false for any other.
bool _describe_default_route(struct nlmsghdr *msg, struct rtattr **tb, gone_route *out)
{
    if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(struct rtmsg))) return false;
    auto *rtm = static_cast<struct rtmsg *>(NLMSG_DATA(msg));
    if (rtm->rtm_type != RTN_UNICAST || (rtm->rtm_family != AF_INET && rtm->rtm_family != AF_INET6) ||
        rtm->rtm_dst_len != 0)
        return false;
    parse_rtattrs(RTM_RTA(rtm), (int)RTM_PAYLOAD(msg), tb, kRouteAttrs);
    if (!tb[RTA_OIF] || RTA_PAYLOAD(tb[RTA_OIF]) < sizeof(int)) return false;
    *out = {};
    out->family = rtm->rtm_family;
    out->table = _route_table(rtm, tb);
    memcpy(&out->oif, RTA_DATA(tb[RTA_OIF]), sizeof(out->oif));
    const size_t want = rtm->rtm_family == AF_INET ? 4 : 16;
    if (tb[RTA_GATEWAY] && RTA_PAYLOAD(tb[RTA_GATEWAY]) >= want) {
        out->has_gw = true;
        memcpy(out->gw, RTA_DATA(tb[RTA_GATEWAY]), want);
    }
    if (tb[RTA_PRIORITY] && RTA_PAYLOAD(tb[RTA_PRIORITY]) >= sizeof(uint32_t)) {
        out->has_priority = true;
        memcpy(&out->priority, RTA_DATA(tb[RTA_PRIORITY]), sizeof(out->priority));
    }
    return true;
}

bool _same_route(const gone_route &a, const gone_route &b)
{
    return a.family == b.family && a.table == b.table && a.oif == b.oif && a.has_gw == b.has_gw &&
           memcmp(a.gw, b.gw, sizeof(a.gw)) == 0 && a.has_priority == b.has_priority && a.priority == b.priority;
}

/* ---- event socket ---- */

std::atomic<int> af_netlink_fd{-1};  // written on the subscriber's queue
// Counts every change of af_netlink_fd: datagrams read ahead from a socket that has since gone (the subscriber
// left, or the socket failed) are not handled.
std::atomic<unsigned> af_netlink_gen{0};
void _set_event_fd(int fd)
{
    af_netlink_fd = fd;
    af_netlink_gen.fetch_add(1);
}
std::atomic<unsigned long> g_route_msgs{0};
std::atomic<unsigned long> g_link_changes{0};
std::atomic<unsigned long> g_rechecks{0};
std::atomic<unsigned long> g_foreign_msgs{0};

int __create_and_attach_af_netlink(huro_net_ev_func_t f, void *arg);

// Anyone may unicast to the event socket's port; only the kernel speaks for the routes.
bool _from_kernel(const struct sockaddr_nl *src)
{
    if (src->nl_family == AF_NETLINK && src->nl_pid == 0) return true;
    g_foreign_msgs.fetch_add(1, std::memory_order_relaxed);
    return false;
}

// A datagram read from the event socket ahead of its turn; its bytes follow the record.
struct ahead_dgram {
    struct list_head node;
    uint8_t *data;
    size_t len;
};

// On the subscriber's queue, while one datagram is handled: the datagrams read ahead of their turn
// (handled next, oldest first), and whether reading ahead stopped before the socket was empty (a failed
// read such as an overrun, a datagram too large, the limit): then what follows them is not known.
struct dgram_batch {
    struct list_head ahead;
    size_t count = 0;
    bool incomplete = false;
    const unsigned gen = af_netlink_gen.load();
    dgram_batch() { INIT_LIST_HEAD(&ahead); }
    bool socket_gone() const { return gen != af_netlink_gen.load(); }
};

// Reads what waits on the event socket into the batch, without waiting.
void _read_ahead(dgram_batch &batch)
{
    int fd = af_netlink_fd;
    if (fd < 0 || batch.socket_gone()) batch.incomplete = true;
    if (batch.incomplete) return;
    auto *buf = static_cast<uint8_t *>(huro_malloc(kNlBufSize));
    for (;;) {
        if (batch.count == kReadAheadMax) {
            batch.incomplete = true;
            break;
        }
        struct sockaddr_nl from = {};
        struct iovec iov = {buf, kNlBufSize};
        struct msghdr mh = {};
        mh.msg_name = &from;
        mh.msg_namelen = sizeof(from);
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        ssize_t n = recvmsg(fd, &mh, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // Datagrams of other senders count too: the read stays bounded whoever fills the socket.
        batch.count++;
        if (n < 0 || (mh.msg_flags & MSG_TRUNC)) {
            if (n >= 0) iofd_count_truncated_dgram();
            huro_log(HURO_LOG_WARNING, "route: reading the event socket ahead failed (%s)\n",
                     n < 0 ? strerror(errno) : "datagram too large");
            batch.incomplete = true;
            break;
        }
        if (!_from_kernel(&from)) continue;
        auto *d = static_cast<ahead_dgram *>(huro_malloc(sizeof(ahead_dgram) + (size_t)n));
        d->data = reinterpret_cast<uint8_t *>(d + 1);
        d->len = (size_t)n;
        memcpy(d->data, buf, (size_t)n);
        list_add_tail(&d->node, &batch.ahead);
    }
    huro_free(buf);
}

enum class fate { gone, back, unknown };

// What became of the route a deletion message (msg, in the datagram data) names, by the messages after
// it: those later in its datagram and those already waiting on the event socket. A deletion handled late
// can be followed by the message that added the same route back; the route the kernel lists is then the
// new one, not the one being unlinked.
fate _fate(dgram_batch &batch, void *data, size_t len, const struct nlmsghdr *msg, const gone_route &gone)
{
    _read_ahead(batch);
    fate result = fate::gone;
    auto look = [&](struct nlmsghdr *m) {
        if (m->nlmsg_type == NLMSG_DONE) return false;
        if (m->nlmsg_type != RTM_NEWROUTE && m->nlmsg_type != RTM_DELROUTE) return true;
        struct rtattr *tb[kRouteAttrs];
        gone_route named;
        if (_describe_default_route(m, tb, &named) && _same_route(named, gone))
            result = m->nlmsg_type == RTM_NEWROUTE ? fate::back : fate::gone;
        return true;
    };
    bool after = false;
    _walk(data, len, [&](struct nlmsghdr *m) {
        if (after) return look(m);
        after = m == msg;
        return true;
    });
    struct list_head *pos;
    list_for_each(pos, &batch.ahead)
    {
        auto *d = list_entry(pos, ahead_dgram, node);
        _walk(d->data, d->len, look);
    }
    return result == fate::gone && batch.incomplete ? fate::unknown : result;
}

// A link set down or removed takes its routes with it, IPv4's without any route message: the routes are read
// again. The link can be announced before its routes are flushed, so when that read still lists a default route
// through it, they are read once more a little later.
void _on_link_change(struct nlmsghdr *msg, huro_net_ev_func_t f, void *arg)
{
    g_link_changes.fetch_add(1, std::memory_order_relaxed);
    const auto *ifi = static_cast<const struct ifinfomsg *>(NLMSG_DATA(msg));
    t_going_link = msg->nlmsg_type == RTM_DELLINK || !(ifi->ifi_flags & IFF_UP) ? ifi->ifi_index : -1;
    t_going_link_listed = false;
    check_report_def_rt_change_event(f, arg);
    if (t_going_link_listed) os_recheck_routes_later(f, arg);
    t_going_link = -1;
}

void _handle_dgram(dgram_batch &batch, void *data, size_t len, huro_net_ev_func_t f, void *arg)
{
    _walk(data, len, [&](struct nlmsghdr *msg) {
        switch (msg->nlmsg_type) {
            case NLMSG_DONE:
                return false;
            case RTM_NEWROUTE:
                g_route_msgs.fetch_add(1, std::memory_order_relaxed);
                check_report_def_rt_change_event(f, arg);
                return true;
            case RTM_DELROUTE: {
                g_route_msgs.fetch_add(1, std::memory_order_relaxed);
                struct rtattr *tb[kRouteAttrs];
                gone_route gone;
                if (_describe_default_route(msg, tb, &gone)) {
                    switch (_fate(batch, data, len, msg, gone)) {
                        case fate::gone:
                            t_gone = &gone;
                            break;
                        case fate::back:
                            break;
                        case fate::unknown:
                            // A listed route may still be on its way out: look again later.
                            os_recheck_routes_later(f, arg);
                            break;
                    }
                }
                check_report_def_rt_change_event(f, arg);
                t_gone = nullptr;
                return true;
            }
            case RTM_NEWLINK:
            case RTM_DELLINK:
                // Only a link that went away or came up or down can change the default routes.
                if (update_ifinfos(msg)) _on_link_change(msg, f, arg);
                return true;
            default:
                return true;
        }
    });
}

void __on_af_netlink_data(void *data, size_t len, uintptr_t argc, uintptr_t *argv, huro_sk_addr_t *from)
{
    (void)argc;
    if (!_from_kernel(reinterpret_cast<const struct sockaddr_nl *>(from))) return;
    auto f = reinterpret_cast<huro_net_ev_func_t>(argv[0]);
    auto *arg = reinterpret_cast<void *>(argv[1]);
    dgram_batch batch;
    _handle_dgram(batch, data, len, f, arg);
    while (!list_empty(&batch.ahead)) {
        auto *d = list_first_entry(&batch.ahead, ahead_dgram, node);
        list_del(&d->node);
        // A handler that left (or a socket that failed) ends the batch: what was read ahead is no longer its.
        if (!batch.socket_gone()) _handle_dgram(batch, d->data, d->len, f, arg);
        huro_free(d);
    }
}

// On the subscriber's queue: the re-creation retry, none while the socket exists.
huro_timer_t g_retry_timer = HURO_HANDLE_NONE;

void _stop_retry()
{
    if (huro_handle_is_none(g_retry_timer)) return;
    huro_mpq_kill_timer(g_retry_timer);
    g_retry_timer = HURO_HANDLE_NONE;
}

// On the subscriber's queue: the next look at routes that could not be read, none while none is due.
huro_timer_t g_recheck_timer = HURO_HANDLE_NONE;

void _stop_recheck()
{
    if (huro_handle_is_none(g_recheck_timer)) return;
    huro_mpq_kill_timer(g_recheck_timer);
    g_recheck_timer = HURO_HANDLE_NONE;
}

void _recheck(huro_timer_t, const huro_ts_t *, uintptr_t, uintptr_t *argv)
{
    _stop_recheck();
    g_rechecks.fetch_add(1, std::memory_order_relaxed);
    check_report_def_rt_change_event(reinterpret_cast<huro_net_ev_func_t>(argv[0]), reinterpret_cast<void *>(argv[1]));
}

void _recreate(huro_net_ev_func_t f, void *arg);

void _retry_recreate(huro_timer_t, const huro_ts_t *, uintptr_t, uintptr_t *argv)
{
    _stop_retry();
    _recreate(reinterpret_cast<huro_net_ev_func_t>(argv[0]), reinterpret_cast<void *>(argv[1]));
}

// A new event socket, then a fresh look at the routes: whatever changed while no socket listened (an
// overrun is the usual cause) is reported now. Without a socket, try again later rather than go deaf.
void _recreate(huro_net_ev_func_t f, void *arg)
{
    int ret = __create_and_attach_af_netlink(f, arg);
    if (ret < 0) {
        huro_log(HURO_LOG_ERR, "route: cannot re-create the event socket (%d), retrying\n", ret);
        g_retry_timer = huro_mpq_set_oneshot_timer(huro_tick_now() + kRecreateRetryMs, _retry_recreate, nullptr, 2,
                                                   (uintptr_t)f, (uintptr_t)arg);
        return;
    }
    check_report_def_rt_change_event(f, arg);
}

void __on_af_netlink_event(huro_fd_t fd, int event, uintptr_t argc, uintptr_t *argv)
{
    (void)argc;
    if (event >= 0) return;
    huro_log(HURO_LOG_ERR, "route: event socket failed (%d), re-creating it\n", event);
    huro_close(fd);
    _set_event_fd(-1);
    _recreate(reinterpret_cast<huro_net_ev_func_t>(argv[0]), reinterpret_cast<void *>(argv[1]));
}

int __create_and_attach_af_netlink(huro_net_ev_func_t f, void *arg)
{
    int fd = _nl_open(kEventGroups);
    if (fd < 0) return fd;
    if (huro_mpq_add_dgram_socket(fd, kNlBufSize, __on_af_netlink_data, __on_af_netlink_event, 2, (uintptr_t)f,
                                  (uintptr_t)arg) < 0) {
        int err = errno;
        close(fd);
        return -err;
    }
    _set_event_fd(fd);
    return 0;
}

}  // namespace

extern "C" {

int __af_get_default_rt(int af, huro_rt_t *rt)
{
    huro_invalidate_rt(rt);
    bool chosen = false;
    uint32_t best_priority = UINT32_MAX;
    int oif = -1;
    uint8_t gw[16] = {};
    size_t gw_len = 0;
    int ret = _dump(RTM_GETROUTE, (unsigned char)af, [&](struct nlmsghdr *msg) {
        if (msg->nlmsg_type != RTM_NEWROUTE) return;
        struct rtattr *tb[kRouteAttrs];
        gone_route listed;
        if (!_describe_default_route(msg, tb, &listed)) return;
        if (t_gone != nullptr && _same_route(listed, *t_gone)) return;
        if (tb[RTA_PRIORITY] && RTA_PAYLOAD(tb[RTA_PRIORITY]) >= sizeof(uint32_t)) {
            uint32_t priority;
            memcpy(&priority, RTA_DATA(tb[RTA_PRIORITY]), sizeof(priority));
            if (priority >= best_priority) return;
            best_priority = priority;
        } else if (chosen) {
            return;
        }
        chosen = true;
        memcpy(&oif, RTA_DATA(tb[RTA_OIF]), sizeof(oif));
        gw_len = 0;
        size_t want = af == AF_INET ? 4 : 16;
        if (tb[RTA_GATEWAY] && RTA_PAYLOAD(tb[RTA_GATEWAY]) >= want) {
            memcpy(gw, RTA_DATA(tb[RTA_GATEWAY]), want);
            gw_len = want;
        }
    });
    if (ret < 0) return -1;
    if (!chosen || oif < 0) return 0;
    if (oif == t_going_link) t_going_link_listed = true;
    _name_netif(oif, &rt->netif);
    rt->if_cellnet = 0;
    memset(&rt->gw, 0, sizeof(rt->gw));
    if (af == AF_INET) {
        rt->gw.in.sin_family = AF_INET;
        if (gw_len) memcpy(&rt->gw.in.sin_addr, gw, 4);
    } else {
        rt->gw.in6.sin6_family = AF_INET6;
        if (gw_len) memcpy(&rt->gw.in6.sin6_addr, gw, 16);
    }
    return 1;
}

int os_get_def_rt(huro_def_rt_t *def_rt)
{
    int v4 = __af_get_default_rt(AF_INET, &def_rt->IPv4);
    int err = errno;
    int v6 = __af_get_default_rt(AF_INET6, &def_rt->IPv6);
    if (v4 < 0) errno = err;
    if (v4 < 0 || v6 < 0) return -1;
    return v4 + v6;
}

void os_recheck_routes_later(huro_net_ev_func_t f, void *arg)
{
    if (!huro_handle_is_none(g_recheck_timer) || af_netlink_fd < 0) return;
    g_recheck_timer =
        huro_mpq_set_oneshot_timer(huro_tick_now() + kRecheckMs, _recheck, nullptr, 2, (uintptr_t)f, (uintptr_t)arg);
}

int os_subscribe_net_events(huro_net_ev_func_t f, void *arg)
{
    int ret = __create_and_attach_af_netlink(f, arg);
    if (ret < 0) return ret;
    // A failed link dump leaves routes named by their index; the subscription stands.
    if (_dump(RTM_GETLINK, AF_UNSPEC, [](struct nlmsghdr *msg) {
            if (msg->nlmsg_type == RTM_NEWLINK || msg->nlmsg_type == RTM_DELLINK) update_ifinfos(msg);
        }) < 0)
        huro_log(HURO_LOG_WARNING, "route: cannot read the interface table\n");
    return 0;
}

void os_unsubscribe_net_events(void)
{
    _stop_retry();
    _stop_recheck();
    if (af_netlink_fd >= 0) huro_close(af_netlink_fd);
    _set_event_fd(-1);
    netifs_hash_fini();
}

void netifs_hash_init(void)
{
    k_lock_init(&netifs_lock);
    netifs_guard lock;
    for (auto &bucket : __netifs_hash) INIT_LIST_HEAD(&bucket);
    INIT_LIST_HEAD(&__free_netifs);
}

void netifs_hash_fini(void)
{
    netifs_guard lock;
    for (auto &bucket : __netifs_hash) _free_list(&bucket);
    _free_list(&__free_netifs);
}

#ifdef VELMO_TESTING
int huro_route_test_event_fd(void)
{
    return af_netlink_fd;
}
unsigned long huro_route_test_route_msgs(void)
{
    return g_route_msgs.load(std::memory_order_relaxed);
}
unsigned long huro_route_test_link_changes(void)
{
    return g_link_changes.load(std::memory_order_relaxed);
}
unsigned long huro_route_test_rechecks(void)
{
    return g_rechecks.load(std::memory_order_relaxed);
}
unsigned long huro_route_test_foreign_msgs(void)
{
    return g_foreign_msgs.load(std::memory_order_relaxed);
}
void huro_route_test_fail_opens(int fail)
{
    g_fail_opens.store(fail != 0, std::memory_order_relaxed);
}
int huro_route_test_dump_faults(int fault, int count)
{
    g_dump_fault.store(fault, std::memory_order_relaxed);
    return g_dump_faults_left.exchange(count, std::memory_order_relaxed);
}
void huro_route_test_kernel_message(void *data, size_t len, huro_net_ev_func_t f, void *arg)
{
    huro_sk_addr_t from = {};
    reinterpret_cast<struct sockaddr_nl *>(&from)->nl_family = AF_NETLINK;
    uintptr_t words[2] = {(uintptr_t)f, (uintptr_t)arg};
    __on_af_netlink_data(data, len, 2, words, &from);
}
void huro_route_test_event_socket_error(int err, huro_net_ev_func_t f, void *arg)
{
    uintptr_t words[2] = {(uintptr_t)f, (uintptr_t)arg};
    __on_af_netlink_event(af_netlink_fd, err, 2, words);
}
#endif

}  // extern "C"

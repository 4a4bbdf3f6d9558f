// Default routes and network events, each test in a network namespace of its own, checked against
// iproute2's view of the same routes.
// test-labels: tsan
#include <arpa/inet.h>
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "huro_route.h"
#include "huro_route_internal.h"
#include "netns.h"
#include "queue_helpers.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using velmo_test::shell;
using velmo_test::shell_output;
using velmo_test::test_queue;
using velmo_test::waitable;

// Two veth pairs with documentation addresses; routes only, no traffic. No IPv6 on them unless a test turns
// it on: its link-local routes would come a second or so after the links are up, and such a late route
// message re-reads the routes in the middle of a test.
const std::vector<std::string> kLinks = {
    "[ ! -e /proc/sys/net/ipv6 ] || echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6",
    "ip link add d0 type veth peer name d0p",
    "ip link set d0p up",
    "ip link set d0 up",
    "ip addr add 192.0.2.2/24 dev d0",
    "ip link add d1 type veth peer name d1p",
    "ip link set d1p up",
    "ip link set d1 up",
    "ip addr add 198.51.100.2/24 dev d1",
};

std::vector<std::string> with_links(std::vector<std::string> more)
{
    std::vector<std::string> all = kLinks;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

struct ip_route {
    std::string gateway, dev;
};

// iproute2's default routes of a family, in the kernel's dump order.
std::vector<ip_route> ip_default_routes(const char *family = "-4")
{
    std::string json = shell_output(std::string("ip -j ") + family + " route show default");
    std::vector<ip_route> routes;
    std::regex object("\\{[^{}]*\\}");
    std::regex gw("\"gateway\":\"([^\"]+)\""), dev("\"dev\":\"([^\"]+)\"");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), object); it != std::sregex_iterator(); ++it) {
        std::string o = it->str();
        std::smatch m;
        ip_route r;
        if (std::regex_search(o, m, gw)) r.gateway = m[1];
        if (std::regex_search(o, m, dev)) r.dev = m[1];
        routes.push_back(r);
    }
    return routes;
}

int ifindex_of(const char *dev)
{
    std::string json = shell_output(std::string("ip -j link show ") + dev);
    std::smatch m;
    std::regex idx("\"ifindex\":([0-9]+)");
    return std::regex_search(json, m, idx) ? std::stoi(m[1]) : -1;
}

std::string gw_text(const huro_rt_t &rt)
{
    char buf[64];
    return huro_ip_sk_addr_str(&rt.gw, buf, sizeof(buf));
}

// The route matches iproute2's first default route.
void expect_matches_ip(const huro_rt_t &rt, const char *family = "-4")
{
    std::vector<ip_route> ip = ip_default_routes(family);
    ASSERT_FALSE(ip.empty());
    EXPECT_TRUE(huro_rt_valid(&rt));
    EXPECT_EQ(gw_text(rt), ip[0].gateway);
    EXPECT_EQ(rt.netif.if_index, ifindex_of(ip[0].dev.c_str()));
}

struct net_event {
    huro_net_ev_t event;
    huro_def_rt_t a, b;
};

using event_log = waitable<std::vector<net_event>>;

void record_event(huro_net_ev_t event, void *arg, ...)
{
    va_list args;
    va_start(args, arg);
    auto *a = va_arg(args, const huro_def_rt_t *);
    auto *b = va_arg(args, const huro_def_rt_t *);
    va_end(args);
    net_event e = {event, *a, *b};
    static_cast<event_log *>(arg)->update([&](std::vector<net_event> &log) { log.push_back(e); });
}

// A queue subscribed to network events for the length of a test.
class subscriber {
   public:
    subscriber() : q_("net-events")
    {
        q_.run([&] { EXPECT_EQ(huro_subscribe_net_events(record_event, &log_), 0); });
    }
    ~subscriber()
    {
        q_.run([&] { EXPECT_EQ(huro_subscribe_net_events(nullptr, nullptr), 0); });
    }
    // The n-th event (from 0), waiting for it.
    net_event nth(size_t n)
    {
        EXPECT_TRUE(log_.wait_for([&](const std::vector<net_event> &l) { return l.size() > n; }, 5s))
            << "no event " << n;
        std::vector<net_event> l = log_.get();
        if (l.size() > n) return l[n];
        return net_event{HURO_NET_EV_NONE, {}, {}};
    }
    size_t count() { return log_.get().size(); }
    void *arg() { return &log_; }
    huro_mpq_t q() const { return q_.id(); }

   private:
    test_queue q_;
    event_log log_;
};

// Waits until `count` route messages (or the messages `counted` counts) beyond `before` reached the subscriber's
// queue, then until that queue has finished with them: the change decision runs there, so an empty call queued
// behind it is the barrier.
void route_message_handled(const subscriber &sub, unsigned long before, unsigned long count = 1,
                           unsigned long (*counted)() = huro_route_test_route_msgs)
{
    for (int i = 0; i < 500 && counted() < before + count; i++) std::this_thread::sleep_for(10ms);
    EXPECT_GE(counted(), before + count) << "no message arrived";
    velmo_test::run_on(sub.q(), [] {});
}

TEST(NetEvents, SubscribeReportsUpWithTheCurrentRoutes)
{
    VELMO_NETNS_TEST({with_links({"ip route add default via 192.0.2.1 dev d0"}), {}});
    subscriber sub;
    net_event e = sub.nth(0);
    EXPECT_EQ(e.event, HURO_NET_EV_NET_UP);
    expect_matches_ip(e.a.IPv4);
    EXPECT_STREQ(e.a.IPv4.netif.if_name, "d0");
    EXPECT_EQ(e.a.IPv4.netif.if_type, 1);  // ARPHRD_ETHER
    EXPECT_FALSE(huro_rt_valid(&e.a.IPv6));
    EXPECT_FALSE(huro_def_rt_valid(&e.b));
    EXPECT_FALSE(huro_network_is_down());
    EXPECT_EQ(huro_is_mobile_net(AF_INET), 0);
    EXPECT_EQ(huro_is_mobile_net(AF_INET6), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(NetEvents, DownUpChangedSwitchAndNoChange)
{
    VELMO_NETNS_TEST({with_links({"ip route add default via 192.0.2.1 dev d0"}), {}});
    subscriber sub;
    net_event up = sub.nth(0);
    ASSERT_EQ(up.event, HURO_NET_EV_NET_UP);

    ASSERT_TRUE(shell("ip route del default"));
    net_event down = sub.nth(1);
    EXPECT_EQ(down.event, HURO_NET_EV_NET_DOWN);
    EXPECT_FALSE(huro_def_rt_valid(&down.a));
    EXPECT_FALSE(huro_def_rt_valid(&down.b));
    EXPECT_TRUE(huro_network_is_down());

    // The same route again: up, not changed.
    ASSERT_TRUE(shell("ip route add default via 192.0.2.1 dev d0"));
    net_event again = sub.nth(2);
    EXPECT_EQ(again.event, HURO_NET_EV_NET_UP);
    EXPECT_TRUE(huro_same_def_rt(&again.a, &up.a));

    // Down, then up on another route: changed, with the last route before the gap and the new one.
    ASSERT_TRUE(shell("ip route del default"));
    EXPECT_EQ(sub.nth(3).event, HURO_NET_EV_NET_DOWN);
    ASSERT_TRUE(shell("ip route add default via 198.51.100.1 dev d1"));
    net_event changed = sub.nth(4);
    EXPECT_EQ(changed.event, HURO_NET_EV_NET_UP_CHANGED);
    EXPECT_EQ(gw_text(changed.a.IPv4), "192.0.2.1");
    expect_matches_ip(changed.b.IPv4);
    EXPECT_STREQ(changed.b.IPv4.netif.if_name, "d1");

    // Another gateway while a route exists: a switch from the old set to the new one.
    ASSERT_TRUE(shell("ip route replace default via 198.51.100.254 dev d1"));
    net_event sw = sub.nth(5);
    EXPECT_EQ(sw.event, HURO_NET_EV_NET_SWITCH);
    EXPECT_EQ(gw_text(sw.a.IPv4), "198.51.100.1");
    EXPECT_EQ(gw_text(sw.b.IPv4), "198.51.100.254");
    expect_matches_ip(sw.b.IPv4);

    // A route message that leaves the default routes alone reports nothing.
    unsigned long msgs = huro_route_test_route_msgs();
    ASSERT_TRUE(shell("ip route add 203.0.113.0/24 dev d0"));
    route_message_handled(sub, msgs);
    EXPECT_EQ(sub.count(), 6u);

    // A re-check request reads the routes again on the subscriber's queue (behind it, the barrier);
    // nothing changed.
    huro_net_route_changed(0, nullptr);
    velmo_test::run_on(sub.q(), [] {});
    EXPECT_EQ(sub.count(), 6u);
}

// A link set down takes its routes with it; without IPv6 on the link the kernel says so with a link message only.
TEST(NetEvents, ALinkSetDownIsTheNetworkGoingDown)
{
    VELMO_NETNS_TEST({with_links({"ip route add default via 192.0.2.1 dev d0"}), {}});
    subscriber sub;
    ASSERT_EQ(sub.nth(0).event, HURO_NET_EV_NET_UP);
    ASSERT_TRUE(shell("ip link set d0 down"));
    ASSERT_TRUE(ip_default_routes().empty()) << "the kernel flushed the route";
    EXPECT_EQ(sub.nth(1).event, HURO_NET_EV_NET_DOWN);
    EXPECT_TRUE(huro_network_is_down());
    ASSERT_TRUE(shell("ip link set d0 up"));
    ASSERT_TRUE(shell("ip route add default via 192.0.2.1 dev d0"));
    EXPECT_EQ(sub.nth(2).event, HURO_NET_EV_NET_UP);
    // A link that carries no default route, down and up: read again, nothing to report.
    unsigned long links = huro_route_test_link_changes();
    ASSERT_TRUE(shell("ip link set d1 down"));
    ASSERT_TRUE(shell("ip link set d1 up"));
    route_message_handled(sub, links, 2, huro_route_test_link_changes);
    EXPECT_EQ(sub.count(), 3u);
    EXPECT_FALSE(huro_network_is_down());
}

// The kernel announces a link going down before it flushes the link's routes: a read made on the announcement
// that still lists a default route through the link is made again a little later.
TEST(NetEvents, ARouteStillListedThroughALinkGoneDownIsReadAgain)
{
    VELMO_NETNS_TEST({with_links({"ip route add default via 192.0.2.1 dev d0"}), {}});
    subscriber sub;
    ASSERT_EQ(sub.nth(0).event, HURO_NET_EV_NET_UP);
    struct {
        struct nlmsghdr nh;
        struct ifinfomsg ifi;
        struct rtattr name_rta;
        char name[4];
    } m = {};
    static_assert(sizeof(m) == NLMSG_LENGTH(sizeof(struct ifinfomsg)) + RTA_SPACE(3), "no padding");
    m.nh.nlmsg_len = sizeof(m);
    m.nh.nlmsg_type = RTM_NEWLINK;
    m.ifi.ifi_type = ARPHRD_ETHER;
    m.ifi.ifi_index = ifindex_of("d0");
    m.ifi.ifi_change = IFF_UP;  // went down: IFF_UP cleared in ifi_flags
    m.name_rta = {(unsigned short)RTA_LENGTH(3), IFLA_IFNAME};
    memcpy(m.name, "d0", 3);
    const unsigned long rechecks = huro_route_test_rechecks();
    velmo_test::run_on(sub.q(), [&] { huro_route_test_kernel_message(&m, sizeof(m), record_event, sub.arg()); });
    route_message_handled(sub, rechecks, 1, huro_route_test_rechecks);
    EXPECT_EQ(sub.count(), 1u) << "the route is still there";
    EXPECT_FALSE(huro_network_is_down());
}

// A port leaving its bridge is announced with the bridge's deletion message for a link that stays.
TEST(NetEvents, ABridgePortLeavingItsBridgeChangesNothing)
{
    VELMO_NETNS_TEST({with_links({"ip link add br0 type bridge", "ip link set br0 up", "ip link set d0 master br0",
                                  "ip route add default via 192.0.2.1 dev d0"}),
                      {}});
    subscriber sub;
    ASSERT_EQ(sub.nth(0).event, HURO_NET_EV_NET_UP);
    unsigned long links = huro_route_test_link_changes();
    ASSERT_TRUE(shell("ip link set d0 nomaster"));
    // d1 going down is read, after the messages before it: the barrier behind them.
    ASSERT_TRUE(shell("ip link set d1 down"));
    route_message_handled(sub, links, 1, huro_route_test_link_changes);
    EXPECT_EQ(sub.count(), 1u);
    EXPECT_FALSE(huro_network_is_down());
}

TEST(NetEvents, OneSubscriberOnly)
{
    VELMO_NETNS_TEST({with_links({}), {}});
    test_queue other("other");
    {
        subscriber sub;
        other.run([] {
            EXPECT_EQ(huro_subscribe_net_events(record_event, nullptr), -1);
            EXPECT_EQ(errno, EEXIST);
            EXPECT_EQ(huro_subscribe_net_events(nullptr, nullptr), -1);
            EXPECT_EQ(errno, EPERM);
        });
        EXPECT_EQ(huro_subscribe_net_events(nullptr, nullptr), -1);  // not a queue at all
        EXPECT_EQ(errno, EPERM);
        velmo_test::run_on(sub.q(), [] {});
        EXPECT_EQ(sub.count(), 0u);  // no default route: nothing to report
        EXPECT_TRUE(huro_network_is_down());
    }
    EXPECT_EQ(huro_subscribe_net_events(record_event, nullptr), -1);  // this thread is no queue
    EXPECT_EQ(errno, EINVAL);
    // After the first unsubscribed, another queue may subscribe.
    event_log log;
    other.run([&] {
        EXPECT_EQ(huro_subscribe_net_events(record_event, &log), 0);
        EXPECT_EQ(huro_subscribe_net_events(nullptr, nullptr), 0);
    });
}

struct choice_case {
    const char *name;
    std::vector<std::string> routes;
    const char *want_gw;
};

class DefaultRouteChoice : public ::testing::TestWithParam<choice_case> {};

TEST_P(DefaultRouteChoice, PicksTheLowestPriority)
{
    const choice_case &c = GetParam();
    VELMO_NETNS_TEST({with_links(c.routes), {}});
    huro_def_rt_t def_rt;
    huro_init_def_rt(&def_rt);
    ASSERT_EQ(huro_get_default_rt(&def_rt), 1);
    EXPECT_EQ(gw_text(def_rt.IPv4), c.want_gw);
    EXPECT_FALSE(huro_rt_valid(&def_rt.IPv6));
}

INSTANTIATE_TEST_SUITE_P(Routes, DefaultRouteChoice,
                         ::testing::Values(choice_case{"Lower",
                                                       {"ip route add default via 192.0.2.1 dev d0 metric 100",
                                                        "ip route add default via 198.51.100.1 dev d1 metric 50"},
                                                       "198.51.100.1"},
                                           // A route without priority is taken only while nothing is chosen: the next
                                           // one with any priority replaces it.
                                           choice_case{"NoneThen1000",
                                                       {"ip route add default via 192.0.2.1 dev d0",
                                                        "ip route add default via 198.51.100.1 dev d1 metric 1000"},
                                                       "198.51.100.1"},
                                           choice_case{"EqualKeepsFirst",
                                                       {"ip route add default via 192.0.2.1 dev d0 metric 100",
                                                        "ip route append default via 198.51.100.1 dev d1 metric 100"},
                                                       "192.0.2.1"}),
                         [](const ::testing::TestParamInfo<choice_case> &info) {
                             return std::string(info.param.name);
                         });

TEST(DefaultRoutes, DumpOrderAgreesWithIproute)
{
    // The choice cases above rest on the kernel's dump order; iproute2 shows the same order.
    VELMO_NETNS_TEST({with_links({"ip route add default via 192.0.2.1 dev d0",
                                  "ip route add default via 198.51.100.1 dev d1 metric 1000"}),
                      {}});
    std::vector<ip_route> ip = ip_default_routes();
    ASSERT_EQ(ip.size(), 2u);
    EXPECT_EQ(ip[0].gateway, "192.0.2.1");
    EXPECT_EQ(ip[1].gateway, "198.51.100.1");
}

TEST(DefaultRoutes, BothFamiliesAndUnknownInterfaces)
{
    if (access("/proc/sys/net/ipv6", F_OK) != 0) GTEST_SKIP() << "the kernel has no IPv6";
    VELMO_NETNS_TEST(
        {with_links({"ip route add default via 192.0.2.1 dev d0", "echo 0 > /proc/sys/net/ipv6/conf/d1/disable_ipv6",
                     "ip -6 addr add 2001:db8:1::2/64 dev d1 nodad",
                     "ip -6 route add default via 2001:db8:1::1 dev d1"}),
         {}});
    huro_def_rt_t def_rt;
    ASSERT_EQ(huro_get_default_rt(&def_rt), 2);
    expect_matches_ip(def_rt.IPv4, "-4");
    expect_matches_ip(def_rt.IPv6, "-6");
    // Without a subscription the interface table is empty: interfaces are named by their index.
    EXPECT_EQ(std::string(def_rt.IPv4.netif.if_name), std::to_string(ifindex_of("d0")));
    EXPECT_EQ(def_rt.IPv4.netif.if_type, -1);
    char buf[512];
    std::string text = huro_def_rt_str(&def_rt, buf, sizeof(buf));
    std::string v4 = "IPv4: [(" + std::to_string(ifindex_of("d0")) + "," + std::to_string(ifindex_of("d0")) +
                     ",-1,cellnet:0)->192.0.2.1]";
    std::string v6 = "IPv6: [(" + std::to_string(ifindex_of("d1")) + "," + std::to_string(ifindex_of("d1")) +
                     ",-1,cellnet:0)->2001:db8:1::1]";
    EXPECT_EQ(text, v4 + "; " + v6);
    huro_def_rt_t empty;
    huro_init_def_rt(&empty);
    EXPECT_STREQ(huro_def_rt_str(&empty, buf, sizeof(buf)), "<EMPTY DEF_RT>");
    EXPECT_STREQ(huro_rt_str(&empty.IPv4, buf, sizeof(buf)), "<EMPTY RT>");
}

TEST(DefaultRoutes, SocketPairFollowsTheRoutes)
{
    VELMO_NETNS_TEST({with_links({"ip route add default via 192.0.2.1 dev d0"}), {}});
    huro_ip_sk_t sk;
    EXPECT_EQ(huro_ip_sk_create(&sk, SOCK_DGRAM, 0), -1);  // no subscription yet: no current routes
    subscriber sub;
    ASSERT_EQ(sub.nth(0).event, HURO_NET_EV_NET_UP);
    ASSERT_EQ(huro_ip_sk_create(&sk, SOCK_DGRAM, 0), 1);
    EXPECT_GE(sk.v4, 0);
    EXPECT_EQ(sk.v6, -1);
    huro_ip_sk_close(&sk);
}

// Sends one rtnetlink message from a user-space socket to the event socket's port.
void forge(uint32_t port, uint16_t type, const void *body, size_t body_len)
{
    int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    ASSERT_GE(fd, 0);
    struct sockaddr_nl local = {};
    local.nl_family = AF_NETLINK;
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof(local)), 0);
    uint8_t msg[256] = {};
    auto *nh = reinterpret_cast<struct nlmsghdr *>(msg);
    nh->nlmsg_len = NLMSG_LENGTH(body_len);
    nh->nlmsg_type = type;
    nh->nlmsg_seq = 1;
    memcpy(NLMSG_DATA(nh), body, body_len);
    struct sockaddr_nl to = {};
    to.nl_family = AF_NETLINK;
    to.nl_pid = port;
    EXPECT_EQ(sendto(fd, msg, nh->nlmsg_len, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof(to)),
              (ssize_t)nh->nlmsg_len)
        << strerror(errno);
    close(fd);
}

TEST(NetEvents, MessagesFromUserSpaceAreIgnored)
{
    VELMO_NETNS_TEST({with_links({"ip route add default via 192.0.2.1 dev d0"}), {}});
    subscriber sub;
    ASSERT_EQ(sub.nth(0).event, HURO_NET_EV_NET_UP);
    int event_fd = huro_route_test_event_fd();
    ASSERT_GE(event_fd, 0);
    struct sockaddr_nl bound = {};
    socklen_t len = sizeof(bound);
    ASSERT_EQ(getsockname(event_fd, reinterpret_cast<struct sockaddr *>(&bound), &len), 0);
    unsigned long foreign = huro_route_test_foreign_msgs();

    struct rtmsg rtm = {};
    rtm.rtm_family = AF_INET;
    rtm.rtm_table = RT_TABLE_MAIN;
    rtm.rtm_type = RTN_UNICAST;
    forge(bound.nl_pid, RTM_DELROUTE, &rtm, sizeof(rtm));
    // A forged link message would rename the route's interface.
    struct {
        struct ifinfomsg ifi;
        struct rtattr rta;
        char name[8];
    } link = {};
    link.ifi.ifi_family = AF_UNSPEC;
    link.ifi.ifi_index = ifindex_of("d0");
    link.ifi.ifi_type = 1;
    link.rta.rta_len = RTA_LENGTH(sizeof(link.name));
    link.rta.rta_type = IFLA_IFNAME;
    strcpy(link.name, "forged");
    forge(bound.nl_pid, RTM_NEWLINK, &link, sizeof(link));
    for (int i = 0; i < 500 && huro_route_test_foreign_msgs() < foreign + 2; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(huro_route_test_foreign_msgs(), foreign + 2);
    velmo_test::run_on(sub.q(), [] {});
    EXPECT_EQ(sub.count(), 1u);
    huro_def_rt_t def_rt;
    ASSERT_EQ(huro_get_default_rt(&def_rt), 1);
    EXPECT_STREQ(def_rt.IPv4.netif.if_name, "d0");
}

// IPv4 announces a deleted route before it unlinks it, so a dump made on the announcement can still list
// it: the route the message names counts as gone. A message naming another route changes nothing.
struct deleted_route_case {
    const char *name;
    const char *gateway;
    int priority;  // -1: none
    bool down;
};

class DeletionMessage : public ::testing::TestWithParam<deleted_route_case> {};

TEST_P(DeletionMessage, TheNamedRouteCountsAsGoneWhileTheKernelStillLists)
{
    VELMO_NETNS_TEST({with_links({"ip route add default via 192.0.2.1 dev d0"}), {}});
    subscriber sub;
    ASSERT_EQ(sub.nth(0).event, HURO_NET_EV_NET_UP);
    const deleted_route_case &c = GetParam();
    struct {
        struct nlmsghdr nh;
        struct rtmsg rtm;
        struct rtattr table_rta;
        uint32_t table;
        struct rtattr gw_rta;
        struct in_addr gw;
        struct rtattr oif_rta;
        int oif;
        struct rtattr prio_rta;
        uint32_t prio;
    } m = {};
    static_assert(sizeof(m) == NLMSG_LENGTH(sizeof(struct rtmsg)) + 4 * RTA_LENGTH(4), "no padding");
    m.nh.nlmsg_len = c.priority < 0 ? sizeof(m) - RTA_LENGTH(4) : sizeof(m);
    m.nh.nlmsg_type = RTM_DELROUTE;
    m.rtm.rtm_family = AF_INET;
    m.rtm.rtm_table = RT_TABLE_MAIN;
    m.rtm.rtm_protocol = RTPROT_BOOT;
    m.rtm.rtm_type = RTN_UNICAST;
    m.table_rta = {(unsigned short)RTA_LENGTH(4), RTA_TABLE};
    m.table = RT_TABLE_MAIN;
    m.gw_rta = {(unsigned short)RTA_LENGTH(4), RTA_GATEWAY};
    ASSERT_EQ(inet_pton(AF_INET, c.gateway, &m.gw), 1);
    m.oif_rta = {(unsigned short)RTA_LENGTH(4), RTA_OIF};
    m.oif = ifindex_of("d0");
    m.prio_rta = {(unsigned short)RTA_LENGTH(4), RTA_PRIORITY};
    m.prio = (uint32_t)c.priority;
    velmo_test::run_on(sub.q(), [&] { huro_route_test_kernel_message(&m, m.nh.nlmsg_len, record_event, sub.arg()); });
    EXPECT_EQ(ip_default_routes().size(), 1u) << "the kernel still lists the route";
    if (c.down) {
        ASSERT_EQ(sub.count(), 2u);
        EXPECT_EQ(sub.nth(1).event, HURO_NET_EV_NET_DOWN);
        EXPECT_TRUE(huro_network_is_down());
    } else {
        EXPECT_EQ(sub.count(), 1u);
        EXPECT_FALSE(huro_network_is_down());
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, DeletionMessage,
                         ::testing::Values(deleted_route_case{"TheListedRoute", "192.0.2.1", -1, true},
                                           deleted_route_case{"AnotherGateway", "192.0.2.9", -1, false},
                                           deleted_route_case{"AnotherPriority", "192.0.2.1", 5, false}),
                         [](const ::testing::TestParamInfo<deleted_route_case> &info) {
                             return std::string(info.param.name);
                         });

// A deletion handled after the route was added back (the queue was busy meanwhile) finds the kernel listing
// the route again, with the message that added it waiting behind: the network never went down.
TEST(DeletionMessageHandledLate, TheRouteAddedBackRaisesNothing)
{
    VELMO_NETNS_TEST({with_links({"ip route add default via 192.0.2.1 dev d0"}), {}});
    subscriber sub;
    ASSERT_EQ(sub.nth(0).event, HURO_NET_EV_NET_UP);
    unsigned long msgs = huro_route_test_route_msgs();
    velmo_test::run_on(sub.q(), [] {
        ASSERT_TRUE(shell("ip route del default"));
        ASSERT_TRUE(shell("ip route add default via 192.0.2.1 dev d0"));
    });
    route_message_handled(sub, msgs, 2);
    EXPECT_EQ(sub.count(), 1u);
    EXPECT_FALSE(huro_network_is_down());
}

// While the routes cannot be read the last report stands; they are read again later, and a failed event
// socket is re-created (retried until sockets can be opened again) and the routes checked at once, so the
// change missed meanwhile is reported by whichever comes first.
TEST(NetEvents, UnreadableRoutesKeepTheStateAndAFailedSocketIsRecreated)
{
    VELMO_NETNS_TEST({with_links({"ip route add default via 192.0.2.1 dev d0"}), {}});
    subscriber sub;
    ASSERT_EQ(sub.nth(0).event, HURO_NET_EV_NET_UP);
    huro_route_test_fail_opens(1);
    unsigned long msgs = huro_route_test_route_msgs();
    ASSERT_TRUE(shell("ip route del default"));
    route_message_handled(sub, msgs);
    EXPECT_EQ(sub.count(), 1u);
    EXPECT_FALSE(huro_network_is_down());

    velmo_test::run_on(sub.q(), [&] { huro_route_test_event_socket_error(-ENOBUFS, record_event, sub.arg()); });
    EXPECT_EQ(huro_route_test_event_fd(), -1);
    EXPECT_EQ(sub.count(), 1u);
    huro_route_test_fail_opens(0);
    EXPECT_EQ(sub.nth(1).event, HURO_NET_EV_NET_DOWN);
    for (int i = 0; i < 500 && huro_route_test_event_fd() < 0; i++) std::this_thread::sleep_for(10ms);
    ASSERT_GE(huro_route_test_event_fd(), 0) << "the event socket was not re-created";
    ASSERT_TRUE(shell("ip route add default via 192.0.2.1 dev d0"));
    EXPECT_EQ(sub.nth(2).event, HURO_NET_EV_NET_UP);
}

// A dump the kernel answers with an error, marks as interrupted by a concurrent change, or ends with the
// error that cut it short, tells nothing about the routes: the last report stands (no spurious NET_DOWN)
// and the routes are read again soon.
struct dump_fault_case {
    const char *name;
    int fault;
    int err;
};

class RouteDumpFault : public ::testing::TestWithParam<dump_fault_case> {};

TEST_P(RouteDumpFault, ReadsAsUnknownNotAsNoRoute)
{
    VELMO_NETNS_TEST({with_links({"ip route add default via 192.0.2.1 dev d0"}), {}});
    huro_def_rt_t def_rt;
    huro_init_def_rt(&def_rt);
    huro_route_test_dump_faults(GetParam().fault, 1);
    errno = 0;
    EXPECT_EQ(os_get_def_rt(&def_rt), -1);
    EXPECT_EQ(errno, GetParam().err);
    EXPECT_EQ(huro_route_test_dump_faults(HURO_ROUTE_FAULT_NONE, 0), 0) << "the fault was not used";
    EXPECT_EQ(os_get_def_rt(&def_rt), 1) << "the next dump reads whole";
}

TEST_P(RouteDumpFault, KeepsTheLastStateAndReadsAgain)
{
    VELMO_NETNS_TEST({with_links({"ip route add default via 192.0.2.1 dev d0"}), {}});
    subscriber sub;
    ASSERT_EQ(sub.nth(0).event, HURO_NET_EV_NET_UP);
    huro_route_test_dump_faults(GetParam().fault, 1);
    unsigned long msgs = huro_route_test_route_msgs();
    ASSERT_TRUE(shell("ip route del default"));
    route_message_handled(sub, msgs);
    EXPECT_EQ(huro_route_test_dump_faults(HURO_ROUTE_FAULT_NONE, 0), 0) << "the fault was not used";
    EXPECT_EQ(sub.count(), 1u) << "a damaged dump raised an event";
    EXPECT_FALSE(huro_network_is_down());
    // The second look finds the route gone.
    EXPECT_EQ(sub.nth(1).event, HURO_NET_EV_NET_DOWN);
}

INSTANTIATE_TEST_SUITE_P(Faults, RouteDumpFault,
                         ::testing::Values(dump_fault_case{"ErrorReply", HURO_ROUTE_FAULT_ERROR_REPLY, EBUSY},
                                           dump_fault_case{"Interrupted", HURO_ROUTE_FAULT_INTERRUPTED, EINTR},
                                           dump_fault_case{"FailedEnd", HURO_ROUTE_FAULT_FAILED_END, ENOMEM}),
                         [](const ::testing::TestParamInfo<dump_fault_case> &info) {
                             return std::string(info.param.name);
                         });

TEST(RouteRecords, ValidityAndSameness)
{
    huro_def_rt_t a, b;
    huro_init_def_rt(&a);
    huro_init_def_rt(&b);
    EXPECT_FALSE(huro_def_rt_valid(&a));
    EXPECT_TRUE(huro_same_def_rt(&a, &b));
    a.IPv4.netif.if_index = 3;
    huro_ip_sk_addr_from_string(&a.IPv4.gw, "192.0.2.1", 1);
    EXPECT_TRUE(huro_rt_valid(&a.IPv4));
    EXPECT_FALSE(huro_same_def_rt(&a, &b));
    b = a;
    huro_ip_sk_addr_from_string(&b.IPv4.gw, "192.0.2.1", 2);  // ports do not count
    EXPECT_TRUE(huro_same_rt(&a.IPv4, &b.IPv4));
    b.IPv4.netif.if_type = 7;
    EXPECT_FALSE(huro_same_rt(&a.IPv4, &b.IPv4));
    huro_invalidate_def_rt(&a);
    EXPECT_FALSE(huro_rt_valid(&a.IPv4));
    EXPECT_EQ(a.IPv4.netif.if_index, -1);
    EXPECT_EQ(a.IPv4.gw.sa.sa_family, 0);
}

}  // namespace

// How fast are the sockets and the route monitor?
//  - How many UDP datagrams per second does one queue receive and deliver from loopback?
//  - How long after a default route changes does the subscriber's callback run? (root: the benchmark
//    changes routes only inside a network namespace of its own)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "huro_mpq.h"
#include "huro_route.h"
#include "huro_socket.h"
#include "huro_time.h"

namespace {

std::atomic<uint64_t> g_delivered{0};

void count_datagram(void *, size_t, uintptr_t, uintptr_t *, huro_sk_addr_t *)
{
    g_delivered.fetch_add(1, std::memory_order_relaxed);
}

// range(1) sender threads blast datagrams of range(0) bytes at a socket registered on a queue for 1 s.
void BM_UdpReceiveIntoOneQueue(benchmark::State &state)
{
    size_t size = (size_t)state.range(0);
    huro_mpq_t q = huro_mpq_create(0, 100000, "udp-rx", nullptr, nullptr, nullptr);
    huro_fd_t rx = huro_socket(AF_INET, SOCK_DGRAM, 0);
    // An 8 MiB receive buffer; SO_RCVBUFFORCE can go past the system's rmem_max limit but needs
    // CAP_NET_ADMIN, and its result is not checked.
    int rcvbuf = 8 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf));
    huro_sk_addr_t where;
    // Port 0 lets the kernel pick a free port; getsockname then reads it back into `where`, the
    // address every sender targets.
    huro_ip_sk_addr_from_string(&where, "127.0.0.1", 0);
    huro_bind(rx, &where, sizeof(where.in));
    socklen_t len = sizeof(where);
    huro_getsockname(rx, &where, &len);
    huro_mpq_add_dgram_socket_on_q(q, rx, 1500, count_datagram, nullptr, 0);
    int senders = (int)state.range(1);
    std::vector<char> payload(size, 'p');

    // Each iteration resets the delivered count, sends for one second, drains, and then sets the
    // counters.
    for (auto _ : state) {
        g_delivered = 0;
        std::atomic<uint64_t> sent{0};
        // `end` is one second after `start`, in microseconds.
        huro_ts_t start = huro_tick_us(), end = start + 1000000;
        std::vector<std::thread> threads;
        for (int t = 0; t < senders; t++) {
            threads.emplace_back([&] {
                int tx = socket(AF_INET, SOCK_DGRAM, 0);
                uint64_t mine = 0;
                while (huro_tick_us() < end) {
                    // Datagrams go out in batches of 64 between clock reads, so reading the clock
                    // takes little of the send time.
                    for (int i = 0; i < 64; i++)
                        if (sendto(tx, payload.data(), size, 0, &where.sa, sizeof(where.in)) > 0) mine++;
                }
                // `sent` is atomic because every sender thread adds its own total to it.
                sent += mine;
                close(tx);
            });
        }
        for (auto &t : threads) t.join();
        // Let the queue finish what the socket already holds.
        uint64_t last = 0;
        // Stops once the delivered count stays unchanged over one 20 ms wait.
        do {
            last = g_delivered.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (g_delivered.load() != last);
        // The elapsed time includes the drain, so delivered_pps is measured over a little more
        // than the one-second send window.
        double secs = (double)(huro_tick_us() - start) / 1e6;
        // Dividing by 1.0 gives a per-second rate because the send window is one second.
        state.counters["sent_pps"] = (double)sent.load() / 1.0;
        state.counters["delivered_pps"] = (double)g_delivered.load() / secs;
        // The ratio is 0 when nothing was sent, which avoids dividing by zero.
        state.counters["delivered_ratio"] = sent ? (double)g_delivered.load() / (double)sent.load() : 0;
    }
    huro_close(rx);
    huro_mpq_destroy_wait(q);
}
BENCHMARK(BM_UdpReceiveIntoOneQueue)
    ->Args({64, 1})
    ->Args({64, 3})
    ->Args({1200, 3})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

/* ---- route change to callback ---- */

std::atomic<uint64_t> g_event_ns{0};
std::atomic<int> g_events{0};

// Stamps the time first and then raises the count with release order, so a reader that sees the
// new count with acquire order also sees the stamp.
void on_net_event(huro_net_ev_t, void *, ...)
{
    g_event_ns.store(huro_tick_ns(), std::memory_order_relaxed);
    g_events.fetch_add(1, std::memory_order_release);
}

// Runs `f` on queue `q`'s thread, so subscribing and unsubscribing happen there.
void on_q(huro_mpq_t q, huro_mpq_func_argv_t f)
{
    huro_mpq_call(q, -1, "bench", f, 0);
}
void subscribe(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *)
{
    huro_subscribe_net_events(on_net_event, nullptr);
}
void unsubscribe(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *)
{
    huro_subscribe_net_events(nullptr, nullptr);
}

// Appends one attribute at the aligned end of the message and grows nlmsg_len to cover it; the
// caller must leave room. In replace_default, a 4-byte gateway and a 4-byte oif each take
// RTA_LENGTH(4) = 8 bytes, so 16 of the 64 spare bytes are used.
void add_attr(struct nlmsghdr *nh, unsigned short type, const void *data, size_t len)
{
    auto *rta = reinterpret_cast<struct rtattr *>(reinterpret_cast<char *>(nh) + NLMSG_ALIGN(nh->nlmsg_len));
    rta->rta_type = type;
    rta->rta_len = (unsigned short)RTA_LENGTH(len);
    memcpy(RTA_DATA(rta), data, len);
    nh->nlmsg_len = NLMSG_ALIGN(nh->nlmsg_len) + RTA_ALIGN(rta->rta_len);
}

// Replaces the IPv4 default route (gateway gw on interface oif) and waits for the kernel's answer.
void replace_default(int nl, const char *gw, int oif)
{
    // rtm_dst_len stays 0 from the zero fill, which makes this the default route.
    struct {
        struct nlmsghdr nh;
        struct rtmsg rt;
        char attrs[64];
    } req = {};
    req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
    req.nh.nlmsg_type = RTM_NEWROUTE;
    // NLM_F_REPLACE overwrites the existing default route, and NLM_F_ACK makes the kernel answer,
    // so the recv below returns only once the change is processed.
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK;
    req.rt.rtm_family = AF_INET;
    req.rt.rtm_table = RT_TABLE_MAIN;
    req.rt.rtm_protocol = RTPROT_BOOT;
    req.rt.rtm_scope = RT_SCOPE_UNIVERSE;
    req.rt.rtm_type = RTN_UNICAST;
    struct in_addr a;
    inet_pton(AF_INET, gw, &a);
    add_attr(&req.nh, RTA_GATEWAY, &a, sizeof(a));
    add_attr(&req.nh, RTA_OIF, &oif, sizeof(oif));
    send(nl, &req, req.nh.nlmsg_len, 0);
    char ack[512];
    recv(nl, ack, sizeof(ack), 0);
}

void BM_RouteChangeToCallback(benchmark::State &state)
{
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        state.SkipWithError("needs root to change routes in a network namespace of its own");
        // The loop still runs after SkipWithError and ends at once.
        for (auto _ : state) {
        }
        return;
    }
    // This thread and everything it starts from now on live in the new namespace.
    if (system("ip link set lo up && ip link add d0 type veth peer name d0p && ip link set d0p up && "
               "ip link set d0 up && ip addr add 192.0.2.2/24 dev d0 && "
               "ip route add default via 192.0.2.1 dev d0") != 0) {
        state.SkipWithError("cannot set up the namespace");
        for (auto _ : state) {
        }
        return;
    }
    int oif = (int)if_nametoindex("d0");
    int nl = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    huro_mpq_t q = huro_mpq_create(0, 1000, "net-events", nullptr, nullptr, nullptr);
    // The wait below holds off timing until the subscriber has seen its first event.
    on_q(q, subscribe);
    while (g_events.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::vector<double> us;
    bool flip = false;
    for (auto _ : state) {
        int before = g_events.load(std::memory_order_acquire);
        uint64_t t0 = huro_tick_ns();
        replace_default(nl, flip ? "192.0.2.1" : "192.0.2.254", oif);
        flip = !flip;
        // Gives up after two seconds.
        uint64_t limit = t0 + 2000000000ull;
        while (g_events.load(std::memory_order_acquire) == before && huro_tick_ns() < limit) {
        }
        // A sample is the time from before the netlink request to the callback's stamp, so it
        // includes the kernel's acknowledgement.
        us.push_back((double)(g_event_ns.load() - t0) / 1000.0);
    }
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        state.counters["p50_us"] = us[us.size() / 2];
        // The index is clamped to the last sample. With 500 samples, p99 is element 495.
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
    // The subscription is cancelled on the queue's thread before the queue is destroyed.
    on_q(q, unsubscribe);
    huro_mpq_destroy_wait(q);
    close(nl);
}
BENCHMARK(BM_RouteChangeToCallback)->Iterations(500)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

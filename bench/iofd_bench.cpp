// I/O descriptors on a queue: how fast do framed TCP bytes arrive, what does one datagram cost the
// loop, and how late does a 20 ms timer fire while one descriptor is flooded?
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "huro_mpq.h"
#include "huro_mpq_net.h"
#include "huro_mpq_timer.h"
#include "huro_time.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Port 0, so bind chooses a free port; callers read it back with getsockname before connecting or
// sending.
sockaddr_in loopback()
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// argv[0] holds the address of the std::function copy made in on_q, so it may only be called while
// on_q's frame exists.
void run_fn(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    (*reinterpret_cast<std::function<void()> *>(argv[0]))();
}

// Passes the address of the by-value parameter fn as the single argument, so run_fn has to be
// finished with it before on_q returns.
void on_q(huro_mpq_t q, std::function<void()> fn)
{
    huro_mpq_call(q, -1, "on_q", run_fn, 1, (uintptr_t)&fn);
}

// Shared by all three benchmarks and reset before each use; relaxed ordering suffices because only
// the totals are read.
std::atomic<uint64_t> g_bytes, g_packets;

void count_bytes(void *, size_t len, uintptr_t, uintptr_t *)
{
    g_bytes.fetch_add(len, std::memory_order_relaxed);
    g_packets.fetch_add(1, std::memory_order_relaxed);
}

// Framing callback: the first two bytes give the frame length, low byte first and counting
// themselves; it returns that length once that many bytes are present, else 0. Bytes 0x00 0x04
// mean 1024.
ssize_t frame_u16(const void *data, size_t len, uintptr_t, uintptr_t *)
{
    if (len < 2) return 0;
    auto *p = static_cast<const uint8_t *>(data);
    size_t frame = p[0] | (p[1] << 8);
    return frame <= len ? (ssize_t)frame : 0;
}

// Frames of range(0) bytes (2-byte length included) from a plain socket to a framed descriptor with
// max_pkt_size 4096, over loopback TCP.
void BM_FramedTcpThroughput(benchmark::State &state)
{
    const size_t frame = (size_t)state.range(0);
    const int frames_per_round = 256;
    huro_mpq_t q = huro_mpq_create(0, 10000, "bench-tcp", nullptr, nullptr, nullptr);
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback();
    socklen_t len = sizeof(addr);
    bind(lfd, (sockaddr *)&addr, sizeof(addr));
    listen(lfd, 4);
    getsockname(lfd, (sockaddr *)&addr, &len);
    int tx = socket(AF_INET, SOCK_STREAM, 0);
    connect(tx, (sockaddr *)&addr, sizeof(addr));
    // connect has already completed through the listen backlog, so accept returns at once.
    int rx = accept(lfd, nullptr, nullptr);
    int one = 1;
    // Disables Nagle's algorithm so that bursts are sent at once instead of waiting to coalesce.
    setsockopt(tx, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    huro_mpq_add_fd_on_q(q, rx, 4096, HURO_FD_DEFAULT_READ, nullptr, frame_u16, count_bytes, nullptr, 0);

    std::vector<uint8_t> burst(frame * frames_per_round);
    for (int i = 0; i < frames_per_round; i++) {
        // Only the two length bytes of each frame are set; for 1024-byte frames 0x00 0x04 sit at
        // offsets 0, 1024, 2048 and so on, and the rest stays zero.
        burst[i * frame] = (uint8_t)(frame & 0xff);
        burst[i * frame + 1] = (uint8_t)(frame >> 8);
    }
    g_bytes = 0;
    uint64_t expected = 0;
    for (auto _ : state) {
        size_t off = 0;
        while (off < burst.size()) {
            // write may accept only part of the burst, so the loop resumes at off; an error or
            // zero ends the round early.
            ssize_t n = write(tx, burst.data() + off, burst.size() - off);
            if (n <= 0) break;
            off += (size_t)n;
        }
        expected += burst.size();
        while (g_bytes.load(std::memory_order_relaxed) < expected) std::this_thread::yield();
    }
    state.SetBytesProcessed((int64_t)expected);
    state.SetItemsProcessed((int64_t)state.iterations() * frames_per_round);
    huro_close(rx);
    close(tx);
    close(lfd);
    huro_mpq_destroy_wait(q);
}
BENCHMARK(BM_FramedTcpThroughput)->Arg(64)->Arg(1024)->Arg(4096)->UseRealTime();

// A receive buffer filled with range(0) datagrams is registered on a queue; the time until all of them
// have reached the data callback, per datagram.
void BM_DispatchCostPerDatagram(benchmark::State &state)
{
    const int count = (int)state.range(0);
    huro_mpq_t q = huro_mpq_create(0, 10000, "bench-udp", nullptr, nullptr, nullptr);
    int rfd = socket(AF_INET, SOCK_DGRAM, 0);
    // 8 MiB lets the burst wait unread before the descriptor is registered; Linux caps the value
    // at net.core.rmem_max.
    int rcvbuf = 8 << 20;
    setsockopt(rfd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in addr = loopback();
    socklen_t len = sizeof(addr);
    bind(rfd, (sockaddr *)&addr, sizeof(addr));
    getsockname(rfd, (sockaddr *)&addr, &len);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    char payload[200] = {};
    for (auto _ : state) {
        for (int i = 0; i < count; i++) sendto(tx, payload, sizeof(payload), 0, (sockaddr *)&addr, sizeof(addr));
        // Reset before registering, because callbacks can begin as soon as the descriptor is
        // added.
        g_packets = 0;
        auto start = clock_type::now();
        // Registering the descriptor starts delivery, so the timed span covers only draining the
        // queued datagrams.
        huro_mpq_add_fd_on_q(q, rfd, 2048, HURO_FD_DEFAULT_READ, nullptr, nullptr, count_bytes, nullptr, 0);
        while (g_packets.load(std::memory_order_relaxed) < (uint64_t)count) std::this_thread::yield();
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - start).count());
        // Unregistered each round so that the next burst again queues up unread.
        huro_mpq_del_fd(rfd);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * count);
    close(rfd);
    close(tx);
    huro_mpq_destroy_wait(q);
}
BENCHMARK(BM_DispatchCostPerDatagram)->Arg(1000)->UseManualTime();

struct lateness {
    huro_ts_t last_us = 0;
    std::vector<double> late_ms;
};

void note_lateness(huro_timer_t, const huro_ts_t *, uintptr_t, uintptr_t *argv)
{
    auto *l = reinterpret_cast<lateness *>(argv[0]);
    huro_ts_t now = huro_tick_us();
    // Lateness is the gap since the previous firing minus the 20 ms period: a gap of 23,500 µs
    // records 3.5 ms. The first firing only sets last_us.
    if (l->last_us) l->late_ms.push_back((double)(now - l->last_us) / 1000.0 - 20.0);
    l->last_us = now;
}

// A 20 ms periodic timer on a queue whose UDP descriptor two threads flood for two seconds: how late
// does each firing come after the one before?
void BM_TimerLatenessDuringFlood(benchmark::State &state)
{
    huro_mpq_t q = huro_mpq_create(0, 10000, "bench-flood", nullptr, nullptr, nullptr);
    int rfd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr = loopback();
    socklen_t len = sizeof(addr);
    bind(rfd, (sockaddr *)&addr, sizeof(addr));
    getsockname(rfd, (sockaddr *)&addr, &len);
    huro_mpq_add_fd_on_q(q, rfd, 2048, HURO_FD_DEFAULT_READ, nullptr, nullptr, count_bytes, nullptr, 0);
    g_packets = 0;
    for (auto _ : state) {
        lateness l;
        l.late_ms.reserve(200);
        // The timer's single argument points at l, which lives only for this iteration.
        huro_timer_t t = huro_mpq_set_timer_on_q(q, 20, note_lateness, nullptr, 1, (uintptr_t)&l);
        std::atomic<bool> stop{false};
        std::vector<std::thread> senders;
        for (int i = 0; i < 2; i++) {
            senders.emplace_back([&] {
                int s = socket(AF_INET, SOCK_DGRAM, 0);
                char payload[64] = {};
                while (!stop.load(std::memory_order_relaxed))
                    sendto(s, payload, sizeof(payload), 0, (sockaddr *)&addr, sizeof(addr));
                close(s);
            });
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        stop = true;
        for (std::thread &s : senders) s.join();
        // Killed through the queue before l goes out of scope, since the timer callback writes
        // into l.
        on_q(q, [&] { huro_mpq_kill_timer(t); });
        std::sort(l.late_ms.begin(), l.late_ms.end());
        double mean = 0;
        for (double v : l.late_ms) mean += v;
        size_t n = l.late_ms.size();
        // Plus one because the first firing records no gap.
        state.counters["firings"] = (double)n + 1;
        state.counters["late_mean_ms"] = n ? mean / (double)n : 0;
        // Index n*99/100, clamped to the last element: for n = 99 that is 98, the largest value.
        state.counters["late_p99_ms"] = n ? l.late_ms[std::min(n - 1, n * 99 / 100)] : 0;
        state.counters["late_max_ms"] = n ? l.late_ms.back() : 0;
    }
    state.counters["datagrams"] = (double)g_packets.load();
    huro_close(rfd);
    huro_mpq_destroy_wait(q);
}
// One iteration, since each one floods for two seconds.
BENCHMARK(BM_TimerLatenessDuringFlood)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

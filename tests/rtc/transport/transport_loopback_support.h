// Owners and peers for the transport tests: an owner records every callback of its transport, peers are
// plain sockets on 127.0.0.1 driven by a thread of the test.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "queue_helpers.h"
#include "transport/rtc_transport.h"

namespace transport_test {

using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Collected callback results of one transport. first_error is stamped only when the errors vector
// is still empty, so later errors never move it and tests can time the first failure.
struct events {
    std::vector<bytes> data;
    std::vector<int> errors;
    std::vector<int> connects;
    std::chrono::steady_clock::time_point first_error;
};

// The transport's context is this owner, and the static callbacks recover it through m_context.
// The owner must therefore outlive its transport. trans is cleared whenever a callback destroys
// the transport, so the test knows not to destroy it again.
struct owner {
    velmo_test::waitable<events> ev;
    rtc_transport_t *trans = nullptr;
    // When set, the data callback destroys the transport from inside its own callback, right after
    // recording the bytes.
    bool destroy_on_data = false;
    bool destroy_on_disconnect = false;

    static owner *_of(rtc_transport_t *t) { return static_cast<owner *>(t->m_context); }
    static void _on_data(rtc_transport_t *t, const uint8_t *d, size_t len, const huro_sk_addr_t *)
    {
        owner *o = _of(t);
        // Copies len bytes starting at d into a new vector through the waitable, the same object
        // that wait() checks.
        o->ev.update([&](events &e) { e.data.emplace_back(d, d + len); });
        if (o->destroy_on_data) {
            transport_destroy(t);
            o->trans = nullptr;
        }
    }
    static void _on_error(rtc_transport_t *t, TransportErrorType err)
    {
        _of(t)->ev.update([&](events &e) {
            // Only the first error sets the timestamp. Every error, the first one included, is
            // appended.
            if (e.errors.empty()) e.first_error = std::chrono::steady_clock::now();
            e.errors.push_back((int)err);
        });
    }
    static void _on_connect(rtc_transport_t *t, int connected)
    {
        owner *o = _of(t);
        o->ev.update([&](events &e) { e.connects.push_back(connected); });
        // Only a disconnect (connected == 0) with destroy_on_disconnect set destroys the
        // transport. Connects are recorded and nothing else happens.
        if (!connected && o->destroy_on_disconnect) {
            transport_destroy(t);
            o->trans = nullptr;
        }
    }

    // Builds a config whose context is this owner and whose three callbacks are the static
    // handlers above. A null dst leaves dst_addr zero-initialised.
    transport_config_t config(const char *name, SocketType st, const huro_sk_addr_t *dst)
    {
        transport_config_t c{};
        c.name = name;
        c.sock_type = st;
        c.context = this;
        c.callback.on_data = _on_data;
        c.callback.on_error = _on_error;
        c.callback.on_connect = _on_connect;
        if (dst) c.dst_addr = *dst;
        return c;
    }
    size_t data_count() { return ev.get().data.size(); }
    // Returns whatever wait_for returns for pred within limit. The default limit is five seconds.
    bool wait(const std::function<bool(const events &)> &pred, std::chrono::milliseconds limit = 5000ms)
    {
        return ev.wait_for(pred, limit);
    }
};

// Port 0 asks bind to pick a free port, which local_port reads back afterwards.
inline huro_sk_addr_t loopback(uint16_t port)
{
    huro_sk_addr_t a{};
    a.in.sin_family = AF_INET;
    a.in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.in.sin_port = htons(port);
    return a;
}

// Reads back the port the kernel assigned. getsockname's result is not checked, so a failure
// leaves sin zeroed and gives port 0.
inline uint16_t local_port(int fd)
{
    sockaddr_in sin{};
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    return ntohs(sin.sin_port);
}

inline int bound_socket(int type)
{
    int fd = socket(AF_INET, type, 0);
    huro_sk_addr_t a = loopback(0);
    bind(fd, &a.sa, sizeof(a.in));
    return fd;
}

// True only when poll reports one ready descriptor. A timeout (0) or an error (-1) gives false. A
// peer hang-up also wakes poll, and the following read returns 0.
inline bool wait_readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// Loops until exactly len bytes have arrived. Each wait may take up to ms, so the total time can
// exceed ms. Returns false on a timeout, on EOF (read returns 0) or on a read error.
inline bool read_exact(int fd, uint8_t *buf, size_t len, int ms = 5000)
{
    size_t got = 0;
    while (got < len) {
        if (!wait_readable(fd, ms)) return false;
        ssize_t n = read(fd, buf + got, len - got);
        if (n <= 0) return false;
        got += (size_t)n;
    }
    return true;
}

// Bytes 0 and 1 carry len little-endian. For example, len 300 gives f[0]=44 and f[1]=1. The rest
// follow a seed-dependent pattern: i=2, seed=0 gives 74>>2=18. len must be at least 2 for the
// header writes.
inline bytes frame(uint16_t len, uint32_t seed)
{
    bytes f(len);
    for (size_t i = 0; i < f.size(); ++i) f[i] = (uint8_t)((i * 37 + seed * 101) >> 2);
    f[0] = (uint8_t)(len & 0xff);
    f[1] = (uint8_t)(len >> 8);
    return f;
}

// A UDP peer that echoes every datagram back to its sender until it is destroyed.
struct udp_echo {
    // Members initialise in declaration order, so fd is bound and stop is false before th starts
    // running the loop.
    int fd = bound_socket(SOCK_DGRAM);
    std::atomic<bool> stop{false};
    std::thread th{[this] {
        uint8_t buf[2048];
        while (!stop) {
            // The 50 ms poll lets the loop see stop at least that often, so the destructor's join
            // waits about that long at most.
            if (!wait_readable(fd, 50)) continue;
            sockaddr_storage from{};
            socklen_t flen = sizeof(from);
            ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &flen);
            // Replies to the sender's address with the same n bytes. Zero-length datagrams are
            // echoed too.
            if (n >= 0) sendto(fd, buf, (size_t)n, 0, reinterpret_cast<sockaddr *>(&from), flen);
        }
    }};
    uint16_t port() const { return local_port(fd); }
    ~udp_echo()
    {
        // Stop, then join, then close. This order keeps the thread from polling or receiving on a
        // descriptor that is already closed.
        stop = true;
        th.join();
        close(fd);
    }
};

// A TCP listener on 127.0.0.1 whose accepted connections are handed to `serve` on a thread.
struct tcp_peer {
    int lfd = bound_socket(SOCK_STREAM);
    std::function<void(int)> serve;
    std::atomic<bool> stop{false};
    std::thread th;

    explicit tcp_peer(std::function<void(int)> fn, int backlog = 8) : serve(std::move(fn)) { listen(lfd, backlog); }
    // One thread accepts up to `connections` clients in turn. serve runs on that thread, so the
    // next accept waits until serve returns for the previous client.
    void start(int connections = 1)
    {
        th = std::thread([this, connections] {
            for (int i = 0; i < connections && !stop; ++i) {
                // Polls in 50 ms steps so a stop request ends the wait for a client.
                while (!stop && !wait_readable(lfd, 50)) {
                }
                if (stop) break;
                int c = accept(lfd, nullptr, nullptr);
                // A failed accept ends the loop without serving the remaining connections.
                if (c < 0) break;
                int one = 1;
                // Disables Nagle's algorithm on each accepted socket so small writes are sent at
                // once.
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                // The accepted descriptor goes to serve; this loop never closes it.
                serve(c);
            }
        });
    }
    uint16_t port() const { return local_port(lfd); }
    // The joinable check makes this harmless before start() or when called a second time.
    void join()
    {
        if (th.joinable()) th.join();
    }
    ~tcp_peer()
    {
        // Setting stop ends only the waiting loop. A serve call already running must return on its
        // own before the join completes.
        stop = true;
        if (th.joinable()) th.join();
        close(lfd);
    }
};

}  // namespace transport_test

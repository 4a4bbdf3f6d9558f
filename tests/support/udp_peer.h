// UDP sockets on 127.0.0.1 for tests: one standing in for a client that speaks to servers (loopnet's) with
// hand-built datagrams, one standing in for a server that the SDK sends to.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace velmo_test {

inline sockaddr_in ipv4_addr(const char *ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

class udp_peer {
public:
    udp_peer()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in me = ipv4_addr("127.0.0.1", 0);
        bind(fd_, reinterpret_cast<sockaddr *>(&me), sizeof(me));
    }
    ~udp_peer() { close(fd_); }
    udp_peer(const udp_peer &) = delete;
    udp_peer &operator=(const udp_peer &) = delete;

    void send(const sockaddr_in &to, const std::vector<uint8_t> &frame)
    {
        sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to));
    }
    // The next datagram within `limit`, with its sender.
    std::optional<std::vector<uint8_t>> recv(std::chrono::milliseconds limit, sockaddr_in *from = nullptr)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        uint8_t buf[4096];
        sockaddr_in f{};
        socklen_t fl = sizeof(f);
        const ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&f), &fl);
        if (n < 0) return std::nullopt;
        if (from) *from = f;
        return std::vector<uint8_t>(buf, buf + n);
    }

private:
    int fd_ = -1;
};

// A UDP socket bound to 127.0.0.1 on a port of the system's choosing (`port`), standing in for a server;
// `rcvbuf` bytes of receive buffer when not 0 (a burst of datagrams must not be lost before it is read).
struct loopback_udp {
    int fd = -1;
    uint16_t port = 0;
    explicit loopback_udp(int rcvbuf = 0)
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
        if (rcvbuf != 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    }
    ~loopback_udp() { close(fd); }
    loopback_udp(const loopback_udp &) = delete;
    loopback_udp &operator=(const loopback_udp &) = delete;
};

}  // namespace velmo_test

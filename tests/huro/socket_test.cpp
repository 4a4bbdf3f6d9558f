// Sockets on queues: UDP echo, truncated datagrams, send limits, accept records, dual-stack choice.
// test-labels: tsan
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "huro_iofd_internal.h"
#include "huro_socket.h"
#include "netns.h"
#include "queue_helpers.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using velmo_test::test_queue;
using velmo_test::waitable;

huro_sk_addr_t loopback4(uint16_t port)
{
    huro_sk_addr_t a;
    EXPECT_EQ(huro_ip_sk_addr_from_string(&a, "127.0.0.1", port), 16);
    return a;
}

// A UDP socket bound to 127.0.0.1 on a free port.
huro_fd_t bound_udp(huro_sk_addr_t *where)
{
    // Creates the socket through huro_socket. The address is bound with the IPv4 length only. Port
    // 0 lets the kernel pick a free port.
    huro_fd_t fd = huro_socket(AF_INET, SOCK_DGRAM, 0);
    huro_sk_addr_t a = loopback4(0);
    EXPECT_EQ(huro_bind(fd, &a, sizeof(a.in)), 0);
    // Reads back the bound address so the caller learns the port that the kernel chose. The caller
    // uses it as the destination for its sends.
    socklen_t len = sizeof(*where);
    EXPECT_EQ(huro_getsockname(fd, where, &len), 0);
    return fd;
}

// A plain blocking socket that gives up on receiving after 5 s.
huro_fd_t plain_udp()
{
    // Made with plain socket() and never registered with a queue, so it stands in for an outside
    // peer that talks to the huro socket under test.
    huro_fd_t fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct timeval tv = {5, 0};
    // The receive timeout makes a recv() for a datagram that never arrives fail after 5 s instead
    // of hanging the test.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    huro_sk_addr_t a = loopback4(0);
    bind(fd, &a.sa, sizeof(a.in));
    return fd;
}

// Reads a 32-bit length stored directly after the huro_sk_addr_t that a datagram callback
// receives. memcpy avoids any assumption about how those trailing bytes are aligned.
socklen_t side_addrlen(const huro_sk_addr_t *from)
{
    uint32_t len;
    memcpy(&len, reinterpret_cast<const uint8_t *>(from) + sizeof(huro_sk_addr_t), sizeof(len));
    return len;
}

// Registered with the socket's own descriptor as argv[0]. Each received datagram is sent back to
// its source, using the length recorded beside the source address.
void echo(void *data, size_t len, uintptr_t, uintptr_t *argv, huro_sk_addr_t *from)
{
    huro_sendto((huro_fd_t)argv[0], data, len, 0, from, side_addrlen(from));
}

// Both vectors grow together, so packets[i] came from sources[i].
struct received {
    std::vector<std::string> packets;
    std::vector<huro_sk_addr_t> sources;
};

// argv[0] carries the waitable<received> given at registration. The bytes are copied into an owned
// string and the address is copied by value, so the sink keeps nothing that points into the
// callback's arguments.
void collect(void *data, size_t len, uintptr_t, uintptr_t *argv, huro_sk_addr_t *from)
{
    auto *sink = reinterpret_cast<waitable<received> *>(argv[0]);
    std::string packet(static_cast<char *>(data), len);
    huro_sk_addr_t src = *from;
    sink->update([&](received &r) {
        r.packets.push_back(packet);
        r.sources.push_back(src);
    });
}

TEST(UdpSocket, EchoesThroughAQueue)
{
    test_queue q("udp-echo");
    huro_sk_addr_t server;
    huro_fd_t s = bound_udp(&server);
    // The socket receives with a 1500-byte limit, and argv[0] is the socket itself so that echo
    // can reply on it.
    ASSERT_EQ(huro_mpq_add_dgram_socket_on_q(q.id(), s, 1500, echo, nullptr, 1, (uintptr_t)s), 0);

    huro_fd_t c = plain_udp();
    // Covers a short message, a 1400-byte one that fits under the 1500 limit, and one with an
    // embedded NUL. That last one shows the length, not a terminator, decides what is echoed.
    for (const std::string &msg : {std::string("ping"), std::string(1400, 'x'), std::string("a\0b", 3)}) {
        ASSERT_EQ(sendto(c, msg.data(), msg.size(), 0, &server.sa, sizeof(server.in)), (ssize_t)msg.size());
        char buf[2000];
        // Blocks until the echo arrives, or fails after the 5 s timeout set in plain_udp.
        ssize_t n = recv(c, buf, sizeof(buf), 0);
        ASSERT_EQ(n, (ssize_t)msg.size());
        EXPECT_EQ(std::string(buf, (size_t)n), msg);
    }
    close(c);
    EXPECT_EQ(huro_close(s), 0);
}

TEST(UdpSocket, LongerDatagramIsDroppedAndCounted)
{
    test_queue q("udp-trunc");
    waitable<received> sink;
    huro_sk_addr_t server;
    huro_fd_t s = bound_udp(&server);
    // A receive limit of 64 bytes, so the 100-byte datagram below is longer than the limit.
    ASSERT_EQ(huro_mpq_add_dgram_socket_on_q(q.id(), s, 64, collect, nullptr, 1, (uintptr_t)&sink), 0);
    // The truncation counter is not reset per test, so only the change from this starting value is
    // checked.
    uint64_t before = huro_dgram_truncated_count();

    huro_fd_t c = plain_udp();
    // Expected outcome: big (100) exceeds 64 and is dropped, exact (64) fits, the empty string and
    // "tail" both arrive. That gives three delivered packets and one counted drop.
    std::string big(100, 'B'), exact(64, 'E'), small = "tail";
    for (const std::string &msg : {big, exact, std::string(), small})
        ASSERT_EQ(sendto(c, msg.data(), msg.size(), 0, &server.sa, sizeof(server.in)), (ssize_t)msg.size());
    ASSERT_TRUE(sink.wait_for([](const received &r) { return r.packets.size() >= 3; }, 5s));
    // After three packets arrive, this short pause gives a wrongly delivered extra packet time to
    // show up before the count is asserted.
    std::this_thread::sleep_for(50ms);

    received r = sink.get();
    ASSERT_EQ(r.packets.size(), 3u);
    EXPECT_EQ(r.packets[0], exact);
    EXPECT_EQ(r.packets[1], "");  // an empty datagram is a packet of its own
    EXPECT_EQ(r.packets[2], small);
    EXPECT_EQ(huro_dgram_truncated_count() - before, 1u);
    huro_sk_addr_t client;
    socklen_t len = sizeof(client);
    getsockname(c, &client.sa, &len);
    // The recorded source must be the client's own address and port, not just any loopback sender.
    EXPECT_TRUE(huro_sk_addr_ip_equal(&r.sources[0], &client));
    EXPECT_EQ(huro_ip_sk_addr_port(&r.sources[0]), huro_ip_sk_addr_port(&client));
    close(c);
    huro_close(s);
}

TEST(UdpSocket, SendLimitsAndEmptySends)
{
    test_queue q("udp-send");
    waitable<received> sink;
    huro_sk_addr_t server;
    huro_fd_t s = bound_udp(&server);
    ASSERT_EQ(huro_mpq_add_dgram_socket_on_q(q.id(), s, 1500, collect, nullptr, 1, (uintptr_t)&sink), 0);
    huro_sk_addr_t from;
    // c is registered as well, because huro_sendto rejects descriptors that are not in the table
    // (see the unregistered socket at the end of this test).
    huro_fd_t c = bound_udp(&from);
    ASSERT_EQ(huro_mpq_add_dgram_socket_on_q(q.id(), c, 1500, collect, nullptr, 1, (uintptr_t)&sink), 0);

    // A destination larger than the address slot is refused before anything is copied.
    errno = 0;
    // A length one byte past the slot, and another far past it, must both fail with EINVAL.
    EXPECT_EQ(huro_sendto(c, "x", 1, 0, &server, sizeof(huro_sk_addr_t) + 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(huro_sendto(c, "x", 1, 0, &server, sizeof(huro_sk_addr_t) + 1000), -1);
    EXPECT_EQ(errno, EINVAL);
    // Above 128 KiB: refused whole.
    std::vector<char> huge(131073);
    EXPECT_EQ(huro_sendto(c, huge.data(), huge.size(), 0, &server, sizeof(server.in)), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    // An empty datagram is a successful send of 0 bytes.
    EXPECT_EQ(huro_sendto(c, "", 0, 0, &server, sizeof(server.in)), 0);
    EXPECT_EQ(huro_sendto(c, "full", 4, 0, &server, sizeof(server.in)), 4);
    ASSERT_TRUE(sink.wait_for([](const received &r) { return r.packets.size() >= 2; }, 5s));
    // Only the empty send and "full" arrive, in order, so none of the refused sends put anything
    // on the wire.
    EXPECT_EQ(sink.get().packets, (std::vector<std::string>{"", "full"}));

    // huro_send on a connected datagram socket, 0 bytes included.
    ASSERT_EQ(connect(c, &server.sa, sizeof(server.in)), 0);
    EXPECT_EQ(huro_send(c, "", 0, 0), 0);
    EXPECT_EQ(huro_send(c, "sent", 4, 0), 4);
    ASSERT_TRUE(sink.wait_for([](const received &r) { return r.packets.size() >= 4; }, 5s));
    EXPECT_EQ(sink.get().packets, (std::vector<std::string>{"", "full", "", "sent"}));

    // Not a registered descriptor.
    huro_fd_t plain = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(huro_send(plain, "x", 1, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    close(plain);
    huro_close(c);
    huro_close(s);
}

// Datagrams that wait in the backlog keep their own destinations and are sent to them later.
TEST(UdpSocket, QueuedDatagramsKeepTheirDestinations)
{
    test_queue q("udp-backlog");
    huro_sk_addr_t from;
    huro_fd_t c = bound_udp(&from);
    // The sink argument is 0. Nothing is ever sent to c, so collect never runs for this socket.
    ASSERT_EQ(huro_mpq_add_dgram_socket_on_q(q.id(), c, 1500, collect, nullptr, 1, (uintptr_t)0), 0);
    huro_fd_t a = plain_udp(), b = plain_udp();
    huro_sk_addr_t at_a, at_b;
    socklen_t len = sizeof(at_a);
    getsockname(a, &at_a.sa, &len);
    len = sizeof(at_b);
    getsockname(b, &at_b.sa, &len);

    // fget hands back the descriptor's iofd with a reference, which fput releases further down.
    // The fields are touched only inside q.run, on the queue's own thread.
    auto *f = reinterpret_cast<struct iofd *>(fget(c));
    ASSERT_NE(f, nullptr);
    // Held back as while a connect is in progress: every send goes to the backlog.
    q.run([&] { f->flags |= IOFD_F_NOT_READY; });
    // While the descriptor is held back, each send still reports its full length, zero for the
    // empty one, even though nothing has gone out yet.
    EXPECT_EQ(huro_sendto(c, "to-a", 4, 0, &at_a, sizeof(at_a.in)), 4);
    EXPECT_EQ(huro_sendto(c, "to-b", 4, 0, &at_b, sizeof(at_b.in)), 4);
    EXPECT_EQ(huro_sendto(c, "", 0, 0, &at_a, sizeof(at_a.in)), 0);
    char buf[16];
    // The non-blocking recv fails, which shows nothing reached a before the flush.
    EXPECT_EQ(recv(a, buf, sizeof(buf), MSG_DONTWAIT), -1);
    q.run([&] {
        EXPECT_EQ(f->w_q.count, 3u);
        // Flushing on the queue's thread empties all three entries. Each one is sent to the
        // destination it was queued with.
        EXPECT_EQ(__iofd_write_data(__mpq_this(), f), 0);
        EXPECT_EQ(f->w_q.count, 0u);
    });
    fput(&f->fobj);
    EXPECT_EQ(recv(a, buf, sizeof(buf), 0), 4);
    EXPECT_EQ(std::string(buf, 4), "to-a");
    EXPECT_EQ(recv(b, buf, sizeof(buf), 0), 4);
    EXPECT_EQ(std::string(buf, 4), "to-b");
    // A 0-byte recv here is the empty datagram, arriving after "to-a" in queued order.
    EXPECT_EQ(recv(a, buf, sizeof(buf), 0), 0);
    close(a);
    close(b);
    huro_close(c);
}

// The backlog limit bounds what the backlog holds: many tiny or empty datagrams (each with its header
// and its 144 bytes of destination) stop at it just as large ones do.
TEST(UdpSocket, BacklogOfSmallAndEmptyDatagramsStopsAtTheLimit)
{
    test_queue q("udp-small-backlog");
    huro_sk_addr_t to;
    huro_fd_t sink = bound_udp(&to);
    // The payload's contents do not matter, only its length. Lengths 0, 1 and 64 are tried in
    // turn.
    const char payload[64] = {};
    for (size_t len : {(size_t)0, (size_t)1, sizeof(payload)}) {
        SCOPED_TRACE(len);
        huro_fd_t c = plain_udp();
        ASSERT_EQ(huro_mpq_add_dgram_socket_on_q(q.id(), c, 1500, collect, nullptr, 1, (uintptr_t)0), 0);
        auto *f = reinterpret_cast<struct iofd *>(fget(c));
        ASSERT_NE(f, nullptr);
        // Held back as while a connect is in progress: every send goes to the backlog.
        q.run([&] { f->flags |= IOFD_F_NOT_READY; });
        size_t accepted = 0;
        errno = 0;
        while (accepted < 100000 && huro_sendto(c, payload, len, 0, &to, sizeof(to.in)) == (ssize_t)len) accepted++;
        EXPECT_EQ(errno, EAGAIN);
        // Each backlog entry costs iofd_backlog_node_size bytes, which depends on the payload
        // length and the side size. The number accepted must be the limit divided by that, rounded
        // down. For example, a limit of 1000 and a node of 300 would give 3.
        size_t node = iofd_backlog_node_size(len, HURO_SENDTO_SIDE_SIZE);
        EXPECT_EQ(accepted, HURO_FD_MAX_BACKLOG / node);
        q.run([&] {
            EXPECT_EQ(f->w_q.count, accepted);
            // held counts node bytes, not payload bytes, so even empty datagrams use up room.
            EXPECT_EQ(f->w_q.held, accepted * node);
            // Flushing gives all the room back (a loopback datagram socket takes every send).
            EXPECT_EQ(__iofd_write_data(__mpq_this(), f), 0);
            EXPECT_EQ(f->w_q.count, 0u);
            EXPECT_EQ(f->w_q.held, 0u);
        });
        fput(&f->fobj);
        huro_close(c);
    }
    close(sink);
}

// Filled in from several callbacks: count and rec by the accept callback, data by stream reads
// (joined in arrival order), and connected by the connect event.
struct accepted {
    int count = 0;
    size_t len = 0;
    huro_accept_data_t rec{};
    std::string data;
    int connected = 0;
};

void on_accepted(huro_accept_data_t *rec, size_t len, uintptr_t, uintptr_t *argv);

void on_stream_data(void *data, size_t len, uintptr_t, uintptr_t *argv)
{
    auto *sink = reinterpret_cast<waitable<accepted> *>(argv[0]);
    std::string bytes(static_cast<char *>(data), len);
    sink->update([&](accepted &a) { a.data += bytes; });
}

// Records each accepted connection, then registers the new socket as a stream socket with the same
// sink. Data sent by the client therefore ends up in accepted::data.
void on_accepted(huro_accept_data_t *rec, size_t len, uintptr_t, uintptr_t *argv)
{
    auto *sink = reinterpret_cast<waitable<accepted> *>(argv[0]);
    huro_accept_data_t copy = *rec;
    sink->update([&](accepted &a) {
        a.count++;
        a.len = len;
        a.rec = copy;
    });
    // The new socket is registered with a 4096-byte buffer. Its data callback receives argv[0],
    // the same sink pointer, as its own argv[0].
    huro_mpq_add_stream_socket(rec->newsk, 4096, nullptr, on_stream_data, nullptr, 1, argv[0]);
}

void on_connect_event(huro_fd_t, int event, uintptr_t, uintptr_t *argv)
{
    auto *sink = reinterpret_cast<waitable<accepted> *>(argv[0]);
    sink->update([&](accepted &a) { a.connected = event; });
}

void ignore_data(void *, size_t, uintptr_t, uintptr_t *) {}

TEST(TcpSocket, ListenAcceptsAndConnectReportsWritable)
{
    // Server and client run on separate queues, so the accept and connect callbacks run on
    // different threads. That is why all state goes through the waitable.
    test_queue server_q("tcp-server"), client_q("tcp-client");
    waitable<accepted> sink;
    huro_fd_t l = huro_socket(AF_INET, SOCK_STREAM, 0);
    huro_sk_addr_t where = loopback4(0);
    ASSERT_EQ(huro_bind(l, &where, sizeof(where.in)), 0);
    socklen_t len = sizeof(where);
    huro_getsockname(l, &where, &len);
    ASSERT_EQ(huro_mpq_listen_on_q(server_q.id(), l, 8, on_accepted, nullptr, 1, (uintptr_t)&sink), 0);

    huro_fd_t c = huro_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(huro_mpq_connect_on_q(client_q.id(), c, &where, sizeof(where.in), 2000, 4096, nullptr, ignore_data,
                                    on_connect_event, 1, (uintptr_t)&sink),
              0);
    // Waits until both sides have reported: one accept on the server queue and a connect event on
    // the client queue.
    ASSERT_TRUE(sink.wait_for([](const accepted &a) { return a.count == 1 && a.connected != 0; }, 5s));
    EXPECT_EQ(sink.get().connected, HURO_FD_EV_WRITABLE);
    EXPECT_EQ(huro_send(c, "hello", 5, 0), 5);
    ASSERT_TRUE(sink.wait_for([](const accepted &a) { return a.data == "hello"; }, 5s));

    accepted a = sink.get();
    // The accept callback receives exactly one huro_accept_data_t record. Its address is an IPv4
    // peer, so addrlen is the sockaddr_in size.
    EXPECT_EQ(a.len, sizeof(huro_accept_data_t));
    EXPECT_GE(a.rec.newsk, 0);
    EXPECT_EQ(a.rec.addrlen, sizeof(struct sockaddr_in));
    huro_sk_addr_t local;
    len = sizeof(local);
    huro_getsockname(c, &local, &len);
    // The peer port seen by the server must equal the client's local port, which ties the accepted
    // record to this connection.
    EXPECT_EQ(huro_ip_sk_addr_port(&a.rec.addr), huro_ip_sk_addr_port(&local));
    huro_close(c);
    huro_close(a.rec.newsk);
    huro_close(l);
}

TEST(TcpSocket, ListenFailureRegistersNothing)
{
    test_queue q("tcp-nolisten");
    huro_fd_t u = huro_socket(AF_INET, SOCK_DGRAM, 0);
    errno = 0;
    // Listening on a datagram socket fails with EOPNOTSUPP.
    EXPECT_EQ(huro_mpq_listen_on_q(q.id(), u, 8, on_accepted, nullptr, 0), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    // The failed listen left no table entry, so a lookup on the same descriptor fails with EINVAL.
    EXPECT_EQ(huro_mpq_fd_arg(u, 0, nullptr), -1);  // not in the descriptor table
    EXPECT_EQ(errno, EINVAL);
    close(u);
}

TEST(SocketRegistration, ArgumentErrors)
{
    test_queue q("sk-args");
    huro_fd_t u = huro_socket(AF_INET, SOCK_DGRAM, 0);
    // A queue id with no queue behind it is rejected with EINVAL.
    EXPECT_EQ(huro_mpq_add_dgram_socket_on_q(0x7fff0007, u, 1500, collect, nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    // 65 extra arguments are declared and passed, which is over the accepted count, so
    // registration fails with E2BIG.
    EXPECT_EQ(huro_mpq_add_dgram_socket_on_q(q.id(), u, 1500, collect, nullptr, 65, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                             0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                             0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
              -1);
    EXPECT_EQ(errno, E2BIG);
    ASSERT_EQ(huro_mpq_add_dgram_socket_on_q(q.id(), u, 1500, collect, nullptr, 0), 0);
    // Registering the same descriptor a second time fails with EEXIST. The first registration
    // stays in place.
    EXPECT_EQ(huro_mpq_add_dgram_socket_on_q(q.id(), u, 1500, collect, nullptr, 0), -1);
    EXPECT_EQ(errno, EEXIST);
    huro_close(u);
}

/* ---- addresses ---- */

huro_sk_addr_t addr6(const char *text, uint16_t port = 0)
{
    huro_sk_addr_t a;
    // 28 is the IPv6 socket address length. The text is printed if parsing fails.
    EXPECT_EQ(huro_ip_sk_addr_from_string(&a, text, port), 28) << text;
    return a;
}

std::string text_of(const huro_sk_addr_t &a)
{
    char buf[INET6_ADDRSTRLEN + 16];
    return huro_ip_sk_addr_str(&a, buf, sizeof(buf));
}

TEST(InetAddr, TextPortsAndEquality)
{
    huro_sk_addr_t a;
    EXPECT_EQ(huro_ip_sk_addr_from_string(&a, "::1", 443), 28);
    EXPECT_EQ(huro_ip_sk_addr_from_string(&a, "192.0.2.1", 80), 16);
    EXPECT_EQ(huro_ip_sk_addr_port(&a), 80);
    // An octet of 256 makes the text invalid, and invalid text returns 0 instead of a length.
    EXPECT_EQ(huro_ip_sk_addr_from_string(&a, "192.0.2.256", 80), 0);
    EXPECT_EQ(huro_ip_sk_addr_from_string(&a, "not an address", 80), 0);
    uint8_t raw[16];
    // The raw form returns the number of address bytes: 16 for IPv6, 4 for IPv4, and 0 for the
    // incomplete "10.1.2".
    EXPECT_EQ(huro_inet_addr_from_string(raw, "2001:db8::1"), 16);
    EXPECT_EQ(huro_inet_addr_from_string(raw, "10.1.2.3"), 4);
    EXPECT_EQ(huro_inet_addr_from_string(raw, "10.1.2"), 0);

    huro_sk_addr_t p80 = loopback4(80), p443 = loopback4(443), mapped = addr6("::ffff:127.0.0.1", 80);
    // Equality compares only the IP, so the same address on ports 80 and 443 is equal.
    EXPECT_TRUE(huro_sk_addr_ip_equal(&p80, &p443));
    // An IPv4-mapped IPv6 address is not equal to the plain IPv4 one, because the families differ.
    EXPECT_FALSE(huro_sk_addr_ip_equal(&p80, &mapped));
    huro_sk_addr_t unspec1 = {}, unspec2 = {};
    unspec2.__storage[20] = 7;
    // Two unspecified-family addresses compare equal even when their storage differs, here at byte
    // 20.
    EXPECT_TRUE(huro_sk_addr_ip_equal(&unspec1, &unspec2));
    huro_sk_addr_t unix1 = {}, unix2 = {};
    unix1.sa.sa_family = unix2.sa.sa_family = AF_UNIX;
    // Two AF_UNIX addresses never compare equal, even when they are identical.
    EXPECT_FALSE(huro_sk_addr_ip_equal(&unix1, &unix2));

    // The length follows the family: 110 for AF_UNIX, 16 for IPv4, 28 for IPv6 and 0 for an unset
    // family.
    EXPECT_EQ(huro_sk_addr_len(&unix1), 110u);
    EXPECT_EQ(huro_sk_addr_len(&p80), 16u);
    EXPECT_EQ(huro_sk_addr_len(&mapped), 28u);
    EXPECT_EQ(huro_sk_addr_len(&unspec1), 0u);
    EXPECT_EQ(huro_ip_sk_addr_port(&unix1), 0);
    char buf[64];
    // An unknown family is formatted as a marker that carries its number, here 99.
    EXPECT_STREQ(huro_inet_addr_str(99, raw, buf, sizeof(buf)), "<Unknown af 99>");
    EXPECT_EQ(text_of(mapped), "::ffff:127.0.0.1");

    EXPECT_EQ(huro_ip_sk_addr_init_with_port(&a, AF_INET6, 5000), 0);
    EXPECT_EQ(a.in6.sin6_port, htons(5000));
    // Only IP families can be given a port. AF_UNIX is refused with EINVAL, both here and in the
    // bind-port helper.
    EXPECT_EQ(huro_ip_sk_addr_init_with_port(&a, AF_UNIX, 5000), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(huro_ip_sk_bind_port_only(-1, AF_UNIX, 1), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(InetAddr, ClassifiesIpv6Addresses)
{
    // Each row pairs an address with the exact value that __ipv6_addr_type must return. The values
    // are compared whole.
    struct row {
        const char *addr;
        int type;
    } rows[] = {
        {"2001:db8::1", 0xe0001},
        {"dfff::1", 0xe0001},
        {"ff01::1", 0x10012},
        {"ff02::1", 0x20022},
        {"ff05::2", 0x50042},
        {"ff0e::1", 0xe0002},
        {"ff08::1", 0x80002},
        {"fe80::1", 0x20021},
        {"febf::1", 0x20021},
        {"fec0::1", 0x50041},
        {"fc00::1", 0xe0001},
        {"fd12::1", 0xe0001},
        {"::ffff:192.0.2.1", 0xe1000},
        {"::", 0},
        {"::1", 0x20011},
        {"::192.0.2.1", 0xe0081},
        {"100::1", 0xe0001},
        {"64:ff9b::c000:221", 0xe0001},
    };
    for (const row &r : rows) {
        struct in6_addr a6;
        // The text must parse first, so a typo in the table fails loudly rather than classifying
        // garbage.
        ASSERT_EQ(inet_pton(AF_INET6, r.addr, &a6), 1) << r.addr;
        EXPECT_EQ(__ipv6_addr_type(&a6), r.type) << r.addr;
    }
}

TEST(Nat64, WellKnownPrefixWithoutAQueue)
{
    // RFC 6052 section 2.4: 192.0.2.33 under 64:ff9b::/96.
    huro_sk_addr_t v4, v6, back;
    ASSERT_EQ(huro_ip_sk_addr_from_string(&v4, "192.0.2.33", 3478), 16);
    // No queue is running here, so the well-known prefix applies. The port is carried across in
    // both directions.
    EXPECT_EQ(huro_ipv6_sk_addr_from_ipv4(&v6, &v4), 0);
    EXPECT_EQ(text_of(v6), "64:ff9b::c000:221");
    EXPECT_EQ(huro_ip_sk_addr_port(&v6), 3478);
    ASSERT_EQ(huro_ipv6_sk_addr_to_ipv4(&back, &v6), 0);
    EXPECT_EQ(text_of(back), "192.0.2.33");
    EXPECT_EQ(huro_ip_sk_addr_port(&back), 3478);

    huro_sk_addr_t mapped = addr6("::ffff:192.0.2.33", 9);
    ASSERT_EQ(huro_ipv6_sk_addr_to_ipv4(&back, &mapped), 0);
    EXPECT_EQ(text_of(back), "192.0.2.33");
    // An IPv4 address passed to the IPv6-to-IPv4 conversion comes back byte for byte.
    ASSERT_EQ(huro_ipv6_sk_addr_to_ipv4(&back, &v4), 0);  // IPv4 passes unchanged
    EXPECT_EQ(memcmp(&back, &v4, sizeof(v4)), 0);
    huro_sk_addr_t other = addr6("2001:db8:122:344::c000:221", 9);
    // An address under a different prefix is not recognised without a queue prefix, so the call
    // fails with EINVAL.
    EXPECT_EQ(huro_ipv6_sk_addr_to_ipv4(&back, &other), -1);
    EXPECT_EQ(errno, EINVAL);
    // Outside any queue, no prefix is reported.
    EXPECT_EQ(huro_mpq_get_ipv6_prefix(), nullptr);
}

TEST(Nat64, QueuePrefix)
{
    test_queue q("nat64");
    // Parses the text as IPv6 and sets it as q's prefix from the test thread.
    auto set_from = [&](const char *text) {
        struct in6_addr a6;
        inet_pton(AF_INET6, text, &a6);
        EXPECT_EQ(huro_mpq_set_ipv6_prefix_on_q(q.id(), &a6), 0);
    };
    // Runs the conversion on q's own thread, so the prefix set on q is the one applied.
    auto translate = [&](const char *v4text) {
        std::string out;
        q.run([&] {
            huro_sk_addr_t v4, v6;
            huro_ip_sk_addr_from_string(&v4, v4text, 1);
            huro_ipv6_sk_addr_from_ipv4(&v6, &v4);
            out = text_of(v6);
        });
        return out;
    };
    EXPECT_EQ(translate("192.0.2.33"), "64:ff9b::c000:221");
    // RFC 6052 section 2.4, the /96 row.
    set_from("2001:db8:122:344::1");
    EXPECT_EQ(translate("192.0.2.33"), "2001:db8:122:344::c000:221");
    // A mapped address and the well-known prefix are both ignored: the previously set prefix stays
    // in force.
    set_from("::ffff:10.0.0.1");  // ignored
    set_from("64:ff9b::1");       // ignored
    EXPECT_EQ(translate("192.0.2.33"), "2001:db8:122:344::c000:221");
    q.run([&] {
        huro_sk_addr_t back, v6 = addr6("2001:db8:122:344::c000:221", 7);
        EXPECT_EQ(huro_ipv6_sk_addr_to_ipv4(&back, &v6), 0);
        EXPECT_EQ(text_of(back), "192.0.2.33");
        EXPECT_TRUE(huro_ipv6_addr_v4_compatible(&v6.in6.sin6_addr));
        const uint8_t *prefix = huro_mpq_get_ipv6_prefix();
        ASSERT_NE(prefix, nullptr);
        // The stored prefix begins 0x20 and has 0x44 as its eighth byte, matching
        // 2001:db8:122:344::.
        EXPECT_EQ(prefix[0], 0x20);
        EXPECT_EQ(prefix[7], 0x44);
        // Set from the queue itself: runs inline.
        EXPECT_EQ(huro_mpq_set_ipv6_prefix_on_q(huro_mpq_this(), nullptr), 0);
        EXPECT_EQ(huro_mpq_get_ipv6_prefix(), nullptr);
        EXPECT_FALSE(huro_ipv6_addr_v4_compatible(&v6.in6.sin6_addr));
    });
    EXPECT_EQ(translate("192.0.2.33"), "64:ff9b::c000:221");
    // Setting a prefix on a queue id that does not exist fails with EINVAL.
    EXPECT_EQ(huro_mpq_set_ipv6_prefix_on_q(0x7fff0007, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(DualStack, ChoosesTheSocketAndTranslates)
{
    test_queue q("dual-stack");
    waitable<received> sink;
    huro_sk_addr_t server;
    huro_fd_t s = bound_udp(&server);
    ASSERT_EQ(huro_mpq_add_dgram_socket_on_q(q.id(), s, 1500, collect, nullptr, 1, (uintptr_t)&sink), 0);
    // An unbound IPv4 socket, registered so that huro sends through it are accepted.
    huro_fd_t v4 = huro_socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(huro_mpq_add_dgram_socket_on_q(q.id(), v4, 1500, collect, nullptr, 1, (uintptr_t)&sink), 0);

    // The pair has only its IPv4 member; -1 marks the missing IPv6 one.
    huro_ip_sk_t only_v4 = {v4, -1};
    huro_sk_addr_t mapped = addr6("::ffff:127.0.0.1", huro_ip_sk_addr_port(&server));
    // A mapped IPv6 destination is sent through the IPv4 socket and arrives at s.
    EXPECT_EQ(huro_ip_sk_sendto(&only_v4, "via-mapped", 10, 0, &mapped), 10);
    ASSERT_TRUE(sink.wait_for([](const received &r) { return !r.packets.empty(); }, 5s));
    EXPECT_EQ(sink.get().packets[0], "via-mapped");
    huro_sk_addr_t foreign = addr6("2001:db8::1", 9);
    // With no IPv6 socket and no way to turn 2001:db8::1 into IPv4, the send fails with EINVAL.
    EXPECT_EQ(huro_ip_sk_sendto(&only_v4, "x", 1, 0, &foreign), -1);
    EXPECT_EQ(errno, EINVAL);
    huro_ip_sk_t none = {-1, -1};
    // A pair with neither socket cannot send, connect or bind.
    EXPECT_EQ(huro_ip_sk_sendto(&none, "x", 1, 0, &server), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(huro_mpq_ip_sk_connect(&none, &server, 100, 1500, nullptr, ignore_data, nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL);

    huro_ip_addr_t both;
    huro_ip_addr_init(&both);
    EXPECT_EQ(huro_ip_sk_bind(&none, &both), -1);
    // Closing the pair resets its IPv4 member to -1.
    huro_ip_sk_close(&only_v4);
    EXPECT_EQ(only_v4.v4, -1);
    huro_close(s);
}

// An IPv6-only pair reaches IPv4 destinations through the queue's NAT64 prefix. The translated
// destinations are made local in a namespace of the test's own, where receivers wait on them.
TEST(DualStack, Ipv6OnlyPairSendsToTheNat64Address)
{
    // Routes both /96 prefixes as local on loopback inside the test's namespace, so the translated
    // addresses can be bound and reached.
    VELMO_NETNS_TEST(
        {{"ip -6 route add local 64:ff9b::/96 dev lo", "ip -6 route add local 2001:db8:122:344::/96 dev lo"}, {}});
    test_queue q("v6-only");
    waitable<received> sink, at_well_known, at_own;
    auto receiver = [&](const char *text, waitable<received> &at) {
        huro_fd_t r = huro_socket(AF_INET6, SOCK_DGRAM, 0);
        int on = 1;
        // IPV6_FREEBIND allows binding to an address that is not assigned to any interface.
        setsockopt(r, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof(on));
        huro_sk_addr_t a = addr6(text, 4000);
        EXPECT_EQ(huro_bind(r, &a, sizeof(a.in6)), 0) << text << ": " << strerror(errno);
        EXPECT_EQ(huro_mpq_add_dgram_socket_on_q(q.id(), r, 1500, collect, nullptr, 1, (uintptr_t)&at), 0);
        return r;
    };
    huro_fd_t well_known = receiver("64:ff9b::c000:221", at_well_known);
    huro_fd_t own = receiver("2001:db8:122:344::c000:221", at_own);
    huro_fd_t v6 = huro_socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_EQ(huro_mpq_add_dgram_socket_on_q(q.id(), v6, 1500, collect, nullptr, 1, (uintptr_t)&sink), 0);
    // The pair has only its IPv6 member, so the IPv4 destination must be translated before
    // sending.
    huro_ip_sk_t only_v6 = {-1, v6};
    huro_sk_addr_t dest;
    huro_ip_sk_addr_from_string(&dest, "192.0.2.33", 4000);

    // Sent on the queue's thread before any prefix is set, so it goes to the well-known-prefix
    // receiver.
    q.run([&] { EXPECT_EQ(huro_ip_sk_sendto(&only_v6, "wk", 2, 0, &dest), 2); });
    ASSERT_TRUE(at_well_known.wait_for([](const received &r) { return r.packets.size() == 1; }, 5s));
    struct in6_addr prefix;
    inet_pton(AF_INET6, "2001:db8:122:344::", &prefix);
    // From here on, q translates IPv4 destinations under 2001:db8:122:344::/96.
    ASSERT_EQ(huro_mpq_set_ipv6_prefix_on_q(q.id(), &prefix), 0);
    q.run([&] { EXPECT_EQ(huro_ip_sk_sendto(&only_v6, "own", 3, 0, &dest), 3); });
    ASSERT_TRUE(at_own.wait_for([](const received &r) { return r.packets.size() == 1; }, 5s));
    // Each receiver got exactly its own datagram and nothing from the other send.
    EXPECT_EQ(at_well_known.get().packets, (std::vector<std::string>{"wk"}));
    EXPECT_EQ(at_own.get().packets, (std::vector<std::string>{"own"}));
    huro_close(well_known);
    huro_close(own);
    huro_close(v6);
}

}  // namespace

// Transports on loopback: UDP and TCP on a platform queue standing in for the service thread.
// test-labels: tsan
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <random>

#include "debug_log_capture.h"
#include "rtc_log.h"
#include "test_support.h"

#include "huro_time.h"
#include "net_common.h"
#include "quon/quon_base.h"
#include "transport_loopback_support.h"

namespace {

using namespace transport_test;

// Every line of the transports goes to a log file at debug level; at the end no loopback address may
// appear in it unmasked.
class LogCheck : public ::testing::Environment {
   public:
    // Runs once before any test of the binary, so every transport line logged by every test goes
    // into one capture that TearDown checks at the end.
    void SetUp() override { ASSERT_TRUE(log_.start("transport_log_test")); }
    void TearDown() override
    {
        // Both checks run over the whole run's text. The first proves transport output was
        // captured at all, so the second, absence check cannot pass merely because nothing was
        // logged.
        const std::string all = log_.text();
        log_.stop();
        EXPECT_NE(std::string::npos, all.find("[trans]")) << "no transport line was written";
        EXPECT_EQ(std::string::npos, all.find("127.0.0.1")) << "an address reached the log unmasked";
    }

   private:
    velmo_test::debug_log_capture log_;
};
// gtest takes ownership of the environment; registering it from a namespace-scope initializer puts
// it in place before RUN_ALL_TESTS starts.
const auto *g_log_check = ::testing::AddGlobalTestEnvironment(new LogCheck);

class Transport : public ::testing::Test {
   protected:
    // Every transport call in these tests goes through q.run, so the manager and every transport
    // it holds are only touched from the queue's thread, as they would be from the service thread.
    void SetUp() override
    {
        q.run([&] { ASSERT_EQ(0, transport_mgr_init(&service)); });
    }
    void TearDown() override
    {
        q.run([&] { transport_mgr_fini(&service); });
    }
    // Stores the transport in the owner inside the queued function itself; `made` is read after
    // q.run returns, so this relies on run having finished the function. Returns null when
    // transport_create fails, as for the unsupported socket type below.
    rtc_transport_t *create(owner &o, const transport_config_t &cfg)
    {
        rtc_transport_t *made = nullptr;
        q.run([&] { made = o.trans = transport_create(&cfg); });
        return made;
    }
    // m_status is read on the queue thread, never from the test thread, so the read does not race
    // with the transport's own state changes.
    TransportStatus status(owner &o)
    {
        TransportStatus s = TRANS_INIT;
        q.run([&] { s = o.trans->m_status; });
        return s;
    }
    // Clearing o.trans lets later checks such as `EXPECT_EQ(nullptr, o.trans)` and the `if
    // (o.trans)` guards tell that the transport is gone.
    void destroy(owner &o)
    {
        q.run([&] {
            transport_destroy(o.trans);
            o.trans = nullptr;
        });
    }

    int service = 0;
    velmo_test::test_queue q{"svc"};
};

// The quon_bytes_t points into body's own storage, and its length is narrowed to uint16_t, so
// bodies must stay under 65536 bytes. Sends to the transport's kept m_dstaddr with server type 1.
// The result is the body plus 8 bytes of framing: 33 gives 41 and 2 gives 10.
int _send_frame(rtc_transport_t *t, uint16_t uri, const bytes &body)
{
    quon_bytes_t b{(uint16_t)body.size(), 0, const_cast<uint8_t *>(body.data())};
    return transport_send_typed_data(t, &t->m_dstaddr, 1, uri, &huro_dynamic_bytes_type, "bytes", &b, 0);
}

TEST_F(Transport, UdpEchoAndForeignSourceDropped)
{
    udp_echo echo;
    owner o;
    const huro_sk_addr_t dst = loopback(echo.port());
    ASSERT_NE(nullptr, create(o, o.config("udp-echo", kSockUdp, &dst)));
    EXPECT_EQ(TRANS_CONNECTED, status(o));

    const bytes body(33, 0x42);
    int sent = 0;
    q.run([&] { sent = _send_frame(o.trans, 146, body); });
    // 33 body bytes plus 8 bytes of framing give 41. The echo returns those same 41 bytes, and
    // netc_check_frame returns 0 for them while filling in h.
    EXPECT_EQ(41, sent);
    ASSERT_TRUE(o.wait([](const events &e) { return e.data.size() == 1; }));
    const bytes got = o.ev.get().data[0];
    ASSERT_EQ(41u, got.size());
    quon_header h{};
    EXPECT_EQ(0, netc_check_frame(got.data(), got.size(), &h));
    EXPECT_EQ(1, h.server_type);
    EXPECT_EQ(146, h.uri);

    // Someone else writes to the transport's port: dropped and counted, never delivered.
    uint16_t port = 0;
    // The stranger sends from its own port to the transport's local port, so the datagram's source
    // differs from the transport's destination.
    q.run([&] { port = (uint16_t)netc_get_addr_port(transport_get_src_addr(o.trans)); });
    int stranger = bound_socket(SOCK_DGRAM);
    const huro_sk_addr_t to = loopback(port);
    // frame(8, 1) is 8 bytes in total, which is what sendto must report.
    const bytes fake = frame(8, 1);
    ASSERT_EQ(8, sendto(stranger, fake.data(), fake.size(), 0, &to.sa, sizeof(to.in)));
    uint64_t dropped = 0;
    // Polls the drop counter on the queue thread every 10 ms, for at most 2 s.
    for (int i = 0; i < 200 && dropped == 0; ++i) {
        std::this_thread::sleep_for(10ms);
        q.run([&] { dropped = o.trans->m_foreign_dropped; });
    }
    close(stranger);
    EXPECT_EQ(1u, dropped);
    // A second echo still arriving shows the foreign datagram left the socket usable. data_count()
    // is 2, the two echoes, with nothing from the stranger.
    q.run([&] { _send_frame(o.trans, 147, body); });
    ASSERT_TRUE(o.wait([](const events &e) { return e.data.size() == 2; }));
    EXPECT_EQ(1u, o.data_count() - 1);
    destroy(o);
}

TEST_F(Transport, UdpSocketErrorGivesOneErrorAndRecovers)
{
    udp_echo echo;
    owner o;
    const huro_sk_addr_t dst = loopback(echo.port());
    ASSERT_NE(nullptr, create(o, o.config("udp-err", kSockUdp, &dst)));
    // A refused datagram from the connected socket leaves a pending error on it.
    int closed_fd = bound_socket(SOCK_DGRAM);
    const huro_sk_addr_t nowhere = loopback(local_port(closed_fd));
    close(closed_fd);
    q.run([&] {
        const int sk = o.trans->m_client->m_sk;
        // connect on a UDP socket only re-points it in the kernel; the transport's m_dstaddr is
        // untouched, which is why transport_connect later reaches the echo again.
        ASSERT_EQ(0, connect(sk, &nowhere.sa, sizeof(nowhere.in)));
        ASSERT_EQ(1, send(sk, "x", 1, 0));
    });
    ASSERT_TRUE(o.wait([](const events &e) { return !e.errors.empty(); }));
    // The extra 300 ms gives a second error or a connect event time to arrive. Neither may appear,
    // and the transport falls back to TRANS_INIT.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(std::vector<int>{kSocketError}, o.ev.get().errors);
    EXPECT_TRUE(o.ev.get().connects.empty());
    EXPECT_EQ(TRANS_INIT, status(o));

    int rc = -1;
    // For UDP, transport_connect reopens the socket and is connected at once, with no handshake,
    // so the echo answers the next frame.
    q.run([&] { rc = transport_connect(o.trans); });
    EXPECT_EQ(0, rc);
    EXPECT_EQ(TRANS_CONNECTED, status(o));
    q.run([&] { _send_frame(o.trans, 1, bytes(4, 1)); });
    EXPECT_TRUE(o.wait([](const events &e) { return e.data.size() == 1; }));
    destroy(o);
}

// Written by the test thread and read on the queue thread through the tick hook, hence atomic. The
// hook turns milliseconds into nanoseconds: 50000 ms reads as 50 000 000 000 ns.
std::atomic<uint64_t> g_test_ms{0};
uint64_t _test_tick_ns()
{
    return g_test_ms.load() * 1000000ull;
}

// The platform's monotonic tick reads g_test_ms while it lives.
struct test_clock {
    explicit test_clock(uint64_t start_ms)
    {
        g_test_ms = start_ms;
        // The destructor removes the hook so later tests see the real clock. The test declares the
        // clock first, so it outlives the transport built after it.
        huro_time_set_test_tick(_test_tick_ns);
    }
    ~test_clock() { huro_time_set_test_tick(nullptr); }
};

// A second socket error within a second is held back and reported when its second is over, if the
// transport is still down then. Time is the test clock: the held error is due at exactly first + 1000 ms.
TEST_F(Transport, ErrorsArePacedToOnePerSecond)
{
    test_clock clock(50000);
    udp_echo echo;
    owner o;
    const huro_sk_addr_t dst = loopback(echo.port());
    ASSERT_NE(nullptr, create(o, o.config("udp-pace", kSockUdp, &dst)));
    int closed_fd = bound_socket(SOCK_DGRAM);
    const huro_sk_addr_t nowhere = loopback(local_port(closed_fd));
    close(closed_fd);
    const auto force_error = [&] {
        q.run([&] {
            const int sk = o.trans->m_client->m_sk;
            ASSERT_EQ(0, connect(sk, &nowhere.sa, sizeof(nowhere.in)));
            ASSERT_EQ(1, send(sk, "x", 1, 0));
        });
    };
    // The loop runs queued functions, then due timers: a function queued twice means one whole turn ran.
    const auto settle = [&] {
        q.run([] {});
        q.run([] {});
    };
    // The first error, at 50000 ms, is reported at once.
    force_error();
    ASSERT_TRUE(o.wait([](const events &e) { return e.errors.size() == 1; }));
    // 10 ms later the transport is reconnected and fails again, inside the same second as the
    // first error, so the failure is counted in m_err_suppressed instead of being reported.
    g_test_ms = 50010;
    q.run([&] { ASSERT_EQ(0, transport_connect(o.trans)); });
    force_error();
    uint64_t held = 0;
    // Polls for up to 1000 × 5 ms for the held count on the queue thread.
    for (int i = 0; i < 1000 && held == 0; ++i) {
        std::this_thread::sleep_for(5ms);
        q.run([&] { held = o.trans->m_err_suppressed; });
    }
    ASSERT_EQ(1u, held);
    // 50999 is 1 ms short of first + 1000, so after a full loop turn the held error must still be
    // waiting.
    g_test_ms = 50999;
    settle();
    EXPECT_EQ(1u, o.ev.get().errors.size()) << "held until its second is over";
    // At 51000 the held error is due. The transport never reconnected, so it is reported and the
    // state stays TRANS_INIT.
    g_test_ms = 51000;
    settle();
    EXPECT_EQ((std::vector<int>{kSocketError, kSocketError}), o.ev.get().errors);
    EXPECT_EQ(TRANS_INIT, status(o));
    destroy(o);
}

TEST_F(Transport, NetworkDownAndUpThroughTheManager)
{
    udp_echo echo;
    owner o;
    const huro_sk_addr_t dst = loopback(echo.port());
    ASSERT_NE(nullptr, create(o, o.config("udp-net", kSockUdp, &dst)));
    // connects holds only this 0: creating a UDP transport reported no on_connect(1), but the
    // network going down reports on_connect(0).
    q.run([&] { transport_mgr_on_network_changed(HURO_NET_EV_NET_DOWN); });
    EXPECT_EQ(TRANS_DISCONNECTED, status(o));
    EXPECT_EQ(std::vector<int>{0}, o.ev.get().connects);
    // A transport its owner disconnected stays so on network up.
    q.run([&] { transport_mgr_on_network_changed(HURO_NET_EV_NET_UP); });
    EXPECT_EQ(TRANS_DISCONNECTED, status(o));
    // An explicit connect followed by a network switch must end connected, and the echo returning
    // the frame shows the socket still works.
    q.run([&] {
        ASSERT_EQ(0, transport_connect(o.trans));
        transport_mgr_on_network_changed(HURO_NET_EV_NET_SWITCH);
        EXPECT_EQ(TRANS_CONNECTED, o.trans->m_status);
        _send_frame(o.trans, 3, bytes(4, 2));
    });
    EXPECT_TRUE(o.wait([](const events &e) { return e.data.size() == 1; }));
    destroy(o);
}

// With no descriptor left, the socket cannot be opened: the transport exists but is not connected.
TEST_F(Transport, UdpWithoutSocketIsNotConnected)
{
    owner o;
    const huro_sk_addr_t dst = loopback(9);
    const transport_config_t cfg = o.config("udp-nofd", kSockUdp, &dst);
    // The limit is lowered, create is called and the limit is restored, all in one queued function
    // on one thread. dup returns the lowest free descriptor, so setting the soft limit to that
    // number blocks every new descriptor. If 0–6 are open, dup gives 7, the limit becomes 7, and
    // only the already taken 0–6 are allowed.
    q.run([&] {
        rlimit old{};
        getrlimit(RLIMIT_NOFILE, &old);
        const int lowest_free = dup(0);
        close(lowest_free);
        rlimit tight = old;
        tight.rlim_cur = (rlim_t)lowest_free;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
        o.trans = transport_create(&cfg);
        // The limit is restored right after create, so the transport_connect below can open its
        // socket and other tests are unaffected.
        setrlimit(RLIMIT_NOFILE, &old);
        ASSERT_NE(nullptr, o.trans);
        EXPECT_EQ(-1, o.trans->m_client->m_sk);
        EXPECT_EQ(TRANS_INIT, o.trans->m_status);
        // With no socket, sending fails with -1 instead of writing anywhere.
        EXPECT_EQ(-1, _send_frame(o.trans, 1, bytes(2, 0)));
        EXPECT_EQ(0, transport_connect(o.trans));
        EXPECT_EQ(TRANS_CONNECTED, o.trans->m_status);
    });
    destroy(o);
}

TEST_F(Transport, UdpWithoutDestinationAndStateRules)
{
    owner o;
    // Created with no destination, the transport stays in TRANS_INIT. An all-zero address and an
    // AF_UNIX address are both refused without changing state, and transport_connect fails because
    // no destination is kept.
    ASSERT_NE(nullptr, create(o, o.config("udp-none", kSockUdp, nullptr)));
    q.run([&] {
        EXPECT_EQ(TRANS_INIT, o.trans->m_status);
        EXPECT_EQ(-1, _send_frame(o.trans, 1, bytes(2, 0)));
        huro_sk_addr_t bad{};
        EXPECT_EQ(-1, transport_connect_addr(o.trans, &bad));
        bad.sa.sa_family = AF_UNIX;
        EXPECT_EQ(-1, transport_connect_addr(o.trans, &bad));
        EXPECT_EQ(TRANS_INIT, o.trans->m_status);
        EXPECT_EQ(-1, transport_connect(o.trans));
        const huro_sk_addr_t dst = loopback(9);
        // UDP needs no handshake, so loopback port 9 is accepted even though nothing listens
        // there.
        EXPECT_EQ(0, transport_connect_addr(o.trans, &dst));
        EXPECT_EQ(TRANS_CONNECTED, o.trans->m_status);
        // Disconnect closes the socket. A second call changes nothing, and the disconnected
        // transport is still counted by the manager.
        transport_disconnect(o.trans);
        EXPECT_EQ(TRANS_DISCONNECTED, o.trans->m_status);
        EXPECT_EQ(-1, o.trans->m_client->m_sk);
        transport_disconnect(o.trans);  // nothing more
        EXPECT_EQ(TRANS_DISCONNECTED, o.trans->m_status);
        EXPECT_EQ(1u, transport_mgr_get()->m_trans_list.count);
    });
    destroy(o);
    owner j;
    // An unsupported socket type makes create return null. The count of 0 shows both that the
    // failed transport was not registered and that destroy(o) removed the first one.
    transport_config_t cfg = j.config("jorv", (SocketType)kSockJorv, nullptr);
    EXPECT_EQ(nullptr, create(j, cfg));
    q.run([&] { EXPECT_EQ(0u, transport_mgr_get()->m_trans_list.count); });
}

// Shutting the manager down takes every transport it holds with it: their sockets are closed (the ports
// can be bound again) and a new manager starts empty.
TEST_F(Transport, ManagerShutDownClosesEveryTransport)
{
    udp_echo echo;
    const huro_sk_addr_t dst = loopback(echo.port());
    owner a, b;
    ASSERT_NE(nullptr, create(a, a.config("first", kSockUdp, &dst)));
    ASSERT_NE(nullptr, create(b, b.config("second", kSockUdp, &dst)));
    std::vector<uint16_t> ports;
    // Fini and init run in one queued function, so no transport work runs in between. Fini takes
    // the transports with it, so the owners' pointers are cleared to keep later code from touching
    // freed memory.
    q.run([&] {
        for (owner *o : {&a, &b}) ports.push_back((uint16_t)netc_get_addr_port(transport_get_src_addr(o->trans)));
        EXPECT_EQ(2u, transport_mgr_get()->m_trans_list.count);
        transport_mgr_fini(&service);
        a.trans = b.trans = nullptr;
        EXPECT_EQ(nullptr, transport_mgr_get());
        ASSERT_EQ(0, transport_mgr_init(&service));
        EXPECT_EQ(0u, transport_mgr_get()->m_trans_list.count);
    });
    // Each former local port can be bound again only if its socket was closed. Port 0 is rejected
    // first, because binding 0 would succeed for any port.
    for (uint16_t port : ports) {
        ASSERT_NE(0, port);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        const huro_sk_addr_t at = loopback(port);
        EXPECT_EQ(0, bind(fd, &at.sa, sizeof(at.in))) << "port " << port << " still taken";
        close(fd);
    }
    // Shutting the manager down reports no error to the owners.
    EXPECT_TRUE(a.ev.get().errors.empty());
    EXPECT_TRUE(b.ev.get().errors.empty());
}

// Frames cut into random segments by the peer arrive whole, in order; then the peer closes.
TEST_F(Transport, TcpSlicingAcrossSegmentsThenPeerClose)
{
    std::vector<bytes> frames;
    bytes stream;
    // The fixed seed gives the same sizes and cuts on every run. Every tenth frame is 6 to 20005
    // bytes long, and the rest are 6 to 405. The frames are built before the peer starts, so the
    // peer thread is the rng's only user afterwards.
    std::mt19937 rng(7);
    for (int i = 0; i < 60; ++i) {
        frames.push_back(frame((uint16_t)(6 + rng() % (i % 10 == 0 ? 20000 : 400)), (uint32_t)i));
        stream.insert(stream.end(), frames.back().begin(), frames.back().end());
    }
    bytes upstream;
    tcp_peer peer([&](int c) {
        // Wait for the client's frame, then send ours in random cuts and close.
        upstream.resize(10);
        // The client's frame is 2 body bytes plus 8 bytes of framing, 10 bytes in all. Its first
        // byte is 0x0a, its length, in the same field the corrupt-length test overwrites.
        read_exact(c, upstream.data(), upstream.size());
        for (size_t pos = 0; pos < stream.size();) {
            // Cuts are 1 to 3000 bytes, clipped to what is left, with occasional 1 ms pauses so
            // that frames straddle separate reads.
            const size_t n = std::min<size_t>(1 + rng() % 3000, stream.size() - pos);
            if (write(c, stream.data() + pos, n) != (ssize_t)n) break;
            pos += n;
            if (rng() % 4 == 0) std::this_thread::sleep_for(1ms);
        }
        // The pause lets the client read everything before the peer's close arrives.
        std::this_thread::sleep_for(100ms);
        close(c);
    });
    peer.start();
    owner o;
    const huro_sk_addr_t dst = loopback(peer.port());
    transport_config_t cfg = o.config("tcp-slice", kSockTcp, &dst);
    cfg.is_handle_slice = true;
    ASSERT_NE(nullptr, create(o, cfg));
    // A TCP connect completes asynchronously, so on_connect(1) is awaited rather than checked
    // straight after create.
    ASSERT_TRUE(o.wait([](const events &e) { return !e.connects.empty(); }));
    EXPECT_EQ(std::vector<int>{1}, o.ev.get().connects);
    EXPECT_EQ(TRANS_CONNECTED, status(o));
    int sent = 0;
    q.run([&] { sent = _send_frame(o.trans, 9, bytes(2, 0x33)); });
    EXPECT_EQ(10, sent);
    ASSERT_TRUE(o.wait([&](const events &e) { return e.connects.size() == 2; }, 10000ms));
    const events e = o.ev.get();
    // All 60 frames arrive intact and in order, and the peer's close leaves the transport back in
    // TRANS_INIT.
    EXPECT_EQ((std::vector<int>{1, 0}), e.connects);  // the peer's close: on_connect(0), never on_error
    EXPECT_TRUE(e.errors.empty());
    ASSERT_EQ(frames.size(), e.data.size());
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], e.data[i]) << i;
    peer.join();
    EXPECT_EQ(10u, upstream.size());
    EXPECT_EQ(0x0a, upstream[0]);
    EXPECT_EQ(TRANS_INIT, status(o));
    destroy(o);
}

TEST_F(Transport, TcpOwnerDestroyingInsideOnDataStopsDelivery)
{
    bytes three;
    for (int i = 0; i < 3; ++i) {
        const bytes f = frame(20, (uint32_t)i);
        three.insert(three.end(), f.begin(), f.end());
    }
    tcp_peer peer([&](int c) {
        write(c, three.data(), three.size());
        std::this_thread::sleep_for(300ms);
        close(c);
    });
    peer.start();
    owner o;
    // The owner destroys the transport inside its first on_data. All three frames were written at
    // once, yet only one is delivered and o.trans ends null.
    o.destroy_on_data = true;
    const huro_sk_addr_t dst = loopback(peer.port());
    transport_config_t cfg = o.config("tcp-gone", kSockTcp, &dst);
    cfg.is_handle_slice = true;
    ASSERT_NE(nullptr, create(o, cfg));
    ASSERT_TRUE(o.wait([](const events &e) { return !e.data.empty(); }));
    // The wait gives any further frames a chance to arrive.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(1u, o.data_count());
    q.run([&] { EXPECT_EQ(nullptr, o.trans); });
}

// A length field that cannot start a frame, on a live stream: the frame before it is delivered, nothing after
// it; the connection is closed (the peer reads its end) and reported with one error.
TEST_F(Transport, TcpCorruptLengthClosesTheConnectionWithAnError)
{
    // The length field is bytes 0 and 1, low byte first, so the field reads 0 or 5.
    for (const uint16_t bad_len : {(uint16_t)0, (uint16_t)5}) {
        SCOPED_TRACE(bad_len);
        const bytes before = frame(40, 1), after = frame(40, 2);
        bytes corrupt = frame(40, 3);
        corrupt[0] = (uint8_t)bad_len;
        corrupt[1] = 0;
        std::atomic<bool> peer_saw_close{false};
        tcp_peer peer([&](int c) {
            write(c, before.data(), before.size());
            std::this_thread::sleep_for(50ms);  // its own read, so the frame before is whole
            bytes rest = corrupt;
            rest.insert(rest.end(), after.begin(), after.end());
            write(c, rest.data(), rest.size());
            uint8_t b;
            // Waits up to 5 s for the client's side to become readable. A read of 0 bytes means an
            // orderly end of stream from the client closing the connection.
            peer_saw_close = wait_readable(c, 5000) && read(c, &b, 1) == 0;
            close(c);
        });
        peer.start();
        owner o;
        const huro_sk_addr_t dst = loopback(peer.port());
        transport_config_t cfg = o.config("tcp-corrupt", kSockTcp, &dst);
        cfg.is_handle_slice = true;
        ASSERT_NE(nullptr, create(o, cfg));
        ASSERT_TRUE(o.wait([](const events &e) { return !e.errors.empty(); }));
        peer.join();
        EXPECT_TRUE(peer_saw_close);
        // An empty queued function lets work already queued by the error finish before the events
        // are read.
        q.run([] {});
        const events e = o.ev.get();
        EXPECT_EQ(std::vector<int>{kSocketError}, e.errors);
        // Unlike a peer close, the transport's own close after a bad length gives only the error,
        // with no on_connect(0).
        EXPECT_EQ(std::vector<int>{1}, e.connects);
        ASSERT_EQ(1u, e.data.size());
        EXPECT_EQ(before, e.data[0]);
        EXPECT_EQ(TRANS_INIT, status(o));
        destroy(o);
    }
}

// Keep-alive: a connection idle past its limit is closed and reported with on_connect(0), then connected
// again. An owner that destroys the transport in that callback ends it there: no reconnect, and (under
// ASan) nothing touches the freed client.
TEST_F(Transport, TcpKeepAliveIdleLimitReconnectsUnlessTheOwnerLetGo)
{
    for (const bool let_go : {false, true}) {
        SCOPED_TRACE(let_go ? "destroyed in on_connect" : "kept");
        std::atomic<int> accepted{0};
        std::atomic<bool> release{false};
        tcp_peer peer([&](int c) {
            ++accepted;
            while (!release) std::this_thread::sleep_for(10ms);  // silent: the client's idle limit passes
            close(c);
        });
        peer.start(1);
        owner o;
        o.destroy_on_disconnect = let_go;
        const huro_sk_addr_t dst = loopback(peer.port());
        transport_config_t cfg = o.config("tcp-keepalive", kSockTcp, &dst);
        cfg.is_keep_alive = 1;
        // With a 1 s idle limit, the first on_connect(0) cannot come sooner than 1000 ms after
        // create.
        cfg.conn_timeout = 1;  // seconds
        const auto start = std::chrono::steady_clock::now();
        ASSERT_NE(nullptr, create(o, cfg));
        ASSERT_TRUE(o.wait([](const events &e) { return e.connects.size() >= 2; }, 15000ms));
        EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
        const std::vector<int> seen = o.ev.get().connects;
        const std::vector<int> first_two(seen.begin(), seen.begin() + 2);
        EXPECT_EQ((std::vector<int>{1, 0}), first_two);
        q.run([] {});  // the timer's turn is over
        // -1 means the transport is gone, 1 means it has opened a new socket to reconnect, and 0
        // means it has not.
        int reconnecting = -1;
        q.run([&] {
            if (o.trans) reconnecting = o.trans->m_client->m_sk >= 0;
        });
        if (let_go) {
            q.run([&] { EXPECT_EQ(nullptr, o.trans); });
            EXPECT_EQ(-1, reconnecting);
            // The listener becomes readable when a new connection is queued on it, so staying
            // unreadable for 200 ms shows no reconnect was tried after the destroy.
            EXPECT_FALSE(wait_readable(peer.lfd, 200)) << "a connection was attempted after the destroy";
            EXPECT_EQ((std::vector<int>{1, 0}), o.ev.get().connects);
        } else {
            EXPECT_EQ(1, reconnecting);
            // The peer serves only the first connection, which is why `accepted` stays at 1 even
            // when a reconnect is queued.
            EXPECT_TRUE(wait_readable(peer.lfd, 5000)) << "no new connection after the idle limit";
        }
        EXPECT_TRUE(o.ev.get().errors.empty());
        release = true;
        peer.join();
        EXPECT_EQ(1, accepted.load());
        if (o.trans) destroy(o);
    }
}

// A listener whose accept queue is full drops the SYN: the 2000 ms connect time-out ends the try.
TEST_F(Transport, TcpConnectTimeOut)
{
    tcp_peer full([](int) {}, 0);
    std::vector<int> fillers;
    const huro_sk_addr_t dst = loopback(full.port());
    // Three non-blocking connects fill the listener's queue and are never accepted. The 100 ms
    // sleep lets their handshakes settle before the transport's own attempt.
    for (int i = 0; i < 3; ++i) {
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(f, &dst.sa, sizeof(dst.in));
        fillers.push_back(f);
    }
    std::this_thread::sleep_for(100ms);
    owner o;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NE(nullptr, create(o, o.config("tcp-timeout", kSockTcp, &dst)));
    // Right after create the attempt is unanswered, so the transport is still connecting.
    EXPECT_EQ(TRANS_CONNECTING, status(o));
    ASSERT_TRUE(o.wait([](const events &e) { return !e.errors.empty(); }, 10000ms));
    // The error must come about 2000 ms after create. 10 ms of slack below and generous room above
    // allow for scheduling.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(o.ev.get().first_error - start);
    EXPECT_GE(took.count(), 1990);
    EXPECT_LE(took.count(), 8000);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(std::vector<int>{kSocketError}, o.ev.get().errors);
    EXPECT_TRUE(o.ev.get().connects.empty());
    EXPECT_EQ(TRANS_INIT, status(o));
    destroy(o);
    for (int f : fillers) close(f);
}

// A reset connection: exactly one on_error, then a reconnect to the kept destination works.
TEST_F(Transport, TcpResetGivesOneErrorAndReconnects)
{
    std::atomic<int> served{0};
    tcp_peer peer([&](int c) {
        // The first connection is closed with linger enabled and a 0 timeout, which resets it
        // instead of closing normally. Later connections get a 12-byte frame.
        if (served++ == 0) {
            std::this_thread::sleep_for(100ms);
            linger l{1, 0};
            setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
            close(c);
            return;
        }
        const bytes f = frame(12, 5);
        write(c, f.data(), f.size());
        std::this_thread::sleep_for(500ms);
        close(c);
    });
    peer.start(2);
    owner o;
    const huro_sk_addr_t dst = loopback(peer.port());
    transport_config_t cfg = o.config("tcp-reset", kSockTcp, &dst);
    cfg.is_handle_slice = true;
    ASSERT_NE(nullptr, create(o, cfg));
    ASSERT_TRUE(o.wait([](const events &e) { return !e.errors.empty(); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(std::vector<int>{kSocketError}, o.ev.get().errors);
    EXPECT_EQ(TRANS_INIT, status(o));
    int rc = -1;
    // transport_connect reuses the kept destination. connects {1, 1} shows the reset produced only
    // the error and no on_connect(0).
    q.run([&] { rc = transport_connect(o.trans); });
    EXPECT_EQ(0, rc);
    ASSERT_TRUE(o.wait([](const events &e) { return e.data.size() == 1; }));
    EXPECT_EQ((std::vector<int>{1, 1}), o.ev.get().connects);
    EXPECT_EQ(frame(12, 5), o.ev.get().data[0]);
    destroy(o);
}

TEST_F(Transport, TcpConnectWhileConnectingKeepsTheDestination)
{
    tcp_peer full([](int) {}, 0);
    const huro_sk_addr_t dst = loopback(full.port());
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(f, &dst.sa, sizeof(dst.in));
        fillers.push_back(f);
    }
    owner o;
    ASSERT_NE(nullptr, create(o, o.config("tcp-busy", kSockTcp, &dst)));
    q.run([&] {
        ASSERT_EQ(TRANS_CONNECTING, o.trans->m_status);
        // A new address given while a connect is still in progress is accepted with 0 but ignored:
        // m_dstaddr still matches dst, and sending fails because the transport is not yet
        // connected.
        const huro_sk_addr_t other = loopback(9);
        EXPECT_EQ(0, transport_connect_addr(o.trans, &other));
        EXPECT_EQ(1, netc_is_same_address(&dst, &o.trans->m_dstaddr));
        EXPECT_EQ(-1, transport_send_data(o.trans, nullptr, "x", 1, 0));  // not connected
    });
    destroy(o);
    for (int f : fillers) close(f);
}

}  // namespace

// The TLS transport against `openssl s_server` on 127.0.0.1 with certificates made at test time.
// test-labels: tsan
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "huro_mpq_timer.h"
#include "tls_test_pki.h"
#include "transport/trans_tcp.h"
#include "transport/trans_tls.h"
#include "transport_loopback_support.h"

namespace {

using namespace transport_test;

const tls_test::pki &_pki()
{
    static tls_test::pki p;
    return p;
}

bool _listening(uint16_t port)
{
    std::ifstream f("/proc/net/tcp");
    char want[16];
    snprintf(want, sizeof(want), ":%04X", port);
    std::string line;
    while (std::getline(f, line))
        if (line.find(want) != std::string::npos && line.find(" 0A ") != std::string::npos) return true;
    return false;
}

// openssl s_server with its standard input and output on pipes: what the client sends appears on its
// output, what is written to its input goes to the client. Closing the input makes it send
// close-notify and close the connection.
struct s_server {
    pid_t pid = -1;
    int to_server = -1;
    int from_server = -1;
    uint16_t port = 0;

    s_server(const char *cert, const char *key, std::vector<std::string> extra = {})
    {
        int probe = bound_socket(SOCK_STREAM);
        port = local_port(probe);
        close(probe);
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        std::vector<std::string> args = {"openssl", "s_server",        "-accept", "127.0.0.1:" + std::to_string(port),
                                         "-cert",   _pki().path(cert), "-key",    _pki().path(key),
                                         "-quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 2);
            for (int fd = 3; fd < 256; ++fd) close(fd);
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp("openssl", argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_server = in[1];
        from_server = out[0];
        for (int i = 0; i < 500 && !_listening(port); ++i) std::this_thread::sleep_for(10ms);
    }
    bool up() const { return pid > 0 && _listening(port); }
    void write_all(const bytes &b) { ASSERT_EQ((ssize_t)b.size(), write(to_server, b.data(), b.size())); }
    void close_input()
    {
        if (to_server >= 0) close(to_server);
        to_server = -1;
    }
    ~s_server()
    {
        close_input();
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (from_server >= 0) close(from_server);
    }
};

class TlsTransport : public ::testing::Test {
   protected:
    void SetUp() override
    {
        ASSERT_TRUE(_pki().ok()) << "openssl could not make the test certificates";
        trans_tls_test_set_extra_ca(_pki().ca_pem.c_str());
        q.run([&] { ASSERT_EQ(0, transport_mgr_init(&service)); });
    }
    void TearDown() override
    {
        q.run([&] {
            if (o.trans) transport_destroy(o.trans);
            o.trans = nullptr;
            transport_mgr_fini(&service);
        });
        trans_tls_test_set_extra_ca(nullptr);
    }
    void connect_to(uint16_t port, const char *domain = tls_test::kServerName)
    {
        const huro_sk_addr_t dst = loopback(port);
        transport_config_t cfg = o.config("zyn", kSockTcp, &dst);
        cfg.is_handle_slice = true;
        cfg.is_encrypt = true;
        cfg.domain = domain;
        cfg.max_packet_size = 32768;
        q.run([&] { o.trans = transport_create(&cfg); });
        ASSERT_NE(nullptr, o.trans);
    }
    TransportStatus status()
    {
        TransportStatus s = TRANS_INIT;
        q.run([&] { s = o.trans->m_status; });
        return s;
    }
    // Interval and activity of the TLS timer.
    std::pair<uintptr_t, int> tls_timer()
    {
        uintptr_t interval = 0;
        int active = -1;
        q.run([&] {
            huro_mpq_timer_interval(o.trans->m_tls_handler->timer, &interval);
            huro_mpq_timer_active(o.trans->m_tls_handler->timer, &active);
        });
        return {interval, active};
    }
    void expect_refused()
    {
        ASSERT_TRUE(o.wait([](const events &e) { return !e.connects.empty(); }, 10000ms));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(std::vector<int>{0}, o.ev.get().connects);
        EXPECT_TRUE(o.ev.get().errors.empty());
        EXPECT_EQ(TRANS_INIT, status());
        EXPECT_EQ(0, tls_timer().second);
    }

    int service = 0;
    velmo_test::test_queue q{"svc"};
    owner o;
};

TEST_F(TlsTransport, HandshakeAndFramesBothWaysThenCloseNotify)
{
    s_server srv("srv.crt", "srv.key");
    ASSERT_TRUE(srv.up()) << "openssl s_server did not start";
    connect_to(srv.port);
    ASSERT_TRUE(o.wait([](const events &e) { return !e.connects.empty(); }, 10000ms));
    EXPECT_EQ(std::vector<int>{1}, o.ev.get().connects);
    EXPECT_EQ(TRANS_CONNECTED, status());
    EXPECT_EQ(std::make_pair((uintptr_t)TRANS_TLS_TICK_MS, 1), tls_timer());

    // Up: frames of the client arrive at the server byte for byte.
    bytes up;
    for (int i = 0; i < 4; ++i) {
        const bytes f = frame((uint16_t)(100 + i * 3000), (uint32_t)i);
        up.insert(up.end(), f.begin(), f.end());
        int rc = 0;
        q.run([&] { rc = transport_send_data(o.trans, nullptr, f.data(), f.size(), 0); });
        EXPECT_EQ((int)f.size(), rc);
    }
    bytes at_server(up.size());
    ASSERT_TRUE(read_exact(srv.from_server, at_server.data(), at_server.size()));
    EXPECT_TRUE(up == at_server);

    // Down: frames written in arbitrary cuts come out whole through the slicing.
    std::vector<bytes> down;
    bytes stream;
    for (int i = 0; i < 6; ++i) {
        down.push_back(frame((uint16_t)(6 + i * 1111), (uint32_t)(50 + i)));
        stream.insert(stream.end(), down.back().begin(), down.back().end());
    }
    for (size_t pos = 0; pos < stream.size(); pos += 999) {
        srv.write_all(bytes(stream.begin() + pos, stream.begin() + std::min(stream.size(), pos + 999)));
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(o.wait([&](const events &e) { return e.data.size() == down.size(); }));
    for (size_t i = 0; i < down.size(); ++i) EXPECT_EQ(down[i], o.ev.get().data[i]) << i;

    // The server ends the session with close-notify: one on_connect(0), no error.
    srv.close_input();
    ASSERT_TRUE(o.wait([](const events &e) { return e.connects.size() == 2; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ((std::vector<int>{1, 0}), o.ev.get().connects);
    EXPECT_TRUE(o.ev.get().errors.empty());
    EXPECT_EQ(TRANS_INIT, status());
}

// The server stops reading (its output pipe is full and nobody empties it) until the client's socket backs up.
// Sends larger than one read buffer then meet the full socket with an empty queue: the first of them is sealed
// into a record the socket does not take, the rest queues behind it. Once the server reads again, every byte
// arrives in order; under ASan nothing is written outside the handler.
TEST_F(TlsTransport, LargeSendsIntoAFullSocketArriveInOrder)
{
    s_server srv("srv.crt", "srv.key");
    ASSERT_TRUE(srv.up()) << "openssl s_server did not start";
    connect_to(srv.port);
    ASSERT_TRUE(o.wait([](const events &e) { return !e.connects.empty(); }, 10000ms));
    ASSERT_EQ(std::vector<int>{1}, o.ev.get().connects);

    uint32_t seed = 1;
    for (const uint16_t size : {(uint16_t)5000, (uint16_t)32768}) {
        SCOPED_TRACE(size);
        bytes sent;
        size_t queued = 0;
        // Fill the socket with sends of this size; stop at the first one that had to be held back.
        q.run([&] {
            constexpr size_t kFillLimit = 64u << 20;
            while (sent.size() < kFillLimit) {
                const bytes f = frame(size, seed++);
                ASSERT_EQ((int)f.size(), transport_send_data(o.trans, nullptr, f.data(), f.size(), 0));
                sent.insert(sent.end(), f.begin(), f.end());
                queued = trans_tls_queued(o.trans->m_tls_handler);
                if (queued > 0) break;
            }
        });
        ASSERT_GT(queued, 0u) << "the socket never backed up";
        // One more of each size behind the held record.
        for (const uint16_t more : {(uint16_t)5000, (uint16_t)32768}) {
            const bytes f = frame(more, seed++);
            q.run([&] { EXPECT_EQ((int)f.size(), transport_send_data(o.trans, nullptr, f.data(), f.size(), 0)); });
            sent.insert(sent.end(), f.begin(), f.end());
        }
        // The server reads again; the TLS timer drains the queue.
        bytes at_server(sent.size());
        ASSERT_TRUE(read_exact(srv.from_server, at_server.data(), at_server.size(), 20000));
        EXPECT_TRUE(sent == at_server);
        size_t left = 1;
        q.run([&] { left = trans_tls_queued(o.trans->m_tls_handler); });
        EXPECT_EQ(0u, left);
    }
    EXPECT_EQ(std::vector<int>{1}, o.ev.get().connects);
    EXPECT_TRUE(o.ev.get().errors.empty());
    EXPECT_EQ(TRANS_CONNECTED, status());
}

TEST_F(TlsTransport, DisconnectThenConnectIsAFreshHandshake)
{
    s_server srv("srv.crt", "srv.key");
    ASSERT_TRUE(srv.up());
    connect_to(srv.port);
    ASSERT_TRUE(o.wait([](const events &e) { return !e.connects.empty(); }, 10000ms));
    q.run([&] {
        transport_disconnect(o.trans);
        EXPECT_EQ(TRANS_DISCONNECTED, o.trans->m_status);
        EXPECT_EQ(-1, transport_send_data(o.trans, nullptr, "x", 1, 0));
    });
    EXPECT_EQ(0, tls_timer().second);
    std::this_thread::sleep_for(200ms);
    q.run([&] { EXPECT_EQ(0, transport_connect(o.trans)); });
    ASSERT_TRUE(o.wait([](const events &e) { return e.connects.size() == 2; }, 10000ms));
    EXPECT_EQ((std::vector<int>{1, 1}), o.ev.get().connects);
    const bytes f = frame(64, 9);
    q.run([&] { EXPECT_EQ(64, transport_send_data(o.trans, nullptr, f.data(), f.size(), 0)); });
    bytes at_server(f.size());
    ASSERT_TRUE(read_exact(srv.from_server, at_server.data(), at_server.size()));
    EXPECT_EQ(f, at_server);
}

TEST_F(TlsTransport, UntrustedChainIsRefused)
{
    s_server srv("rogue.crt", "rogue.key");
    ASSERT_TRUE(srv.up());
    connect_to(srv.port);
    expect_refused();
}

TEST_F(TlsTransport, WrongHostNameIsRefused)
{
    s_server srv("srv.crt", "srv.key");
    ASSERT_TRUE(srv.up());
    connect_to(srv.port, "other.velmo.local");
    expect_refused();
}

TEST_F(TlsTransport, Tls11OnlyServerIsRefused)
{
    s_server srv("srv.crt", "srv.key", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
    ASSERT_TRUE(srv.up());
    connect_to(srv.port);
    expect_refused();
}

TEST_F(TlsTransport, ResetDuringHandshakeGivesOneError)
{
    tcp_peer peer([](int c) {
        std::this_thread::sleep_for(100ms);
        linger l{1, 0};
        setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        close(c);
    });
    peer.start();
    connect_to(peer.port());
    ASSERT_TRUE(o.wait([](const events &e) { return !e.errors.empty(); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(std::vector<int>{kSocketError}, o.ev.get().errors);
    EXPECT_TRUE(o.ev.get().connects.empty());
    EXPECT_EQ(TRANS_INIT, status());
    EXPECT_EQ(0, tls_timer().second);
}

}  // namespace

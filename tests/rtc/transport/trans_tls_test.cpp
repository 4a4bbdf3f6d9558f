// The TLS handler against an Mbed TLS server in the same process, joined by in-memory pipes, so that
// back-pressure, ordering and the ends of a session can be driven byte by byte.
#include <gtest/gtest.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "crypto/mbedtls_compat.h"
#include "tls_test_pki.h"
#include "transport/tls_roots.h"
#include "transport/trans_tls.h"

namespace {

using bytes = std::vector<uint8_t>;

// One PKI is built on first use and shared by every test here, so openssl runs once; the static
// object removes its directory at program exit.
const tls_test::pki &_pki()
{
    static tls_test::pki p;
    return p;
}

// One in-memory TLS server session.
struct mem_server {
    mbedtls_ssl_config conf;
    mbedtls_ssl_context ssl;
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    std::deque<uint8_t> *in = nullptr;   // client -> server
    std::deque<uint8_t> *out = nullptr;  // server -> client
    // Plaintext the server has read so far, appended by step.
    bytes received;

    // Loads the certificate and key from the PKI directory, seeds the DRBG from entropy, and binds
    // the session's I/O to the in and out deques, which must be set before the first step;
    // tls11_only limits the server to TLS 1.1 on Mbed TLS 2 builds only.
    mem_server(const char *cert_file, const char *key_file, bool tls11_only = false)
    {
        mbedtls_ssl_config_init(&conf);
        mbedtls_ssl_init(&ssl);
        mbedtls_x509_crt_init(&cert);
        mbedtls_pk_init(&key);
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        EXPECT_EQ(0, mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0));
        EXPECT_EQ(0, mbedtls_x509_crt_parse_file(&cert, _pki().path(cert_file).c_str()));
#if RTC_MBEDTLS_3
        // Mbed TLS 3 key parsing takes a random generator, hence the DRBG arguments.
        EXPECT_EQ(
            0, mbedtls_pk_parse_keyfile(&key, _pki().path(key_file).c_str(), nullptr, mbedtls_ctr_drbg_random, &drbg));
#else
        EXPECT_EQ(0, mbedtls_pk_parse_keyfile(&key, _pki().path(key_file).c_str(), nullptr));
#endif
        EXPECT_EQ(0, mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                                 MBEDTLS_SSL_PRESET_DEFAULT));
        mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
        EXPECT_EQ(0, mbedtls_ssl_conf_own_cert(&conf, &cert, &key));
#if !RTC_MBEDTLS_3
        if (tls11_only) {
            mbedtls_ssl_conf_min_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_2);
            mbedtls_ssl_conf_max_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_2);
        }
#else
        (void)tls11_only;
#endif
        EXPECT_EQ(0, mbedtls_ssl_setup(&ssl, &conf));
        mbedtls_ssl_set_bio(&ssl, this, &mem_server::_send, &mem_server::_recv, nullptr);
    }
    ~mem_server()
    {
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        mbedtls_x509_crt_free(&cert);
        mbedtls_pk_free(&key);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    static int _send(void *ctx, const unsigned char *buf, size_t len)
    {
        auto *s = static_cast<mem_server *>(ctx);
        s->out->insert(s->out->end(), buf, buf + len);
        return (int)len;
    }
    // An empty input deque returns WANT_READ, so the handshake or read pauses and resumes on a
    // later step instead of seeing end of stream; otherwise up to len bytes are moved off the
    // front.
    static int _recv(void *ctx, unsigned char *buf, size_t len)
    {
        auto *s = static_cast<mem_server *>(ctx);
        if (s->in->empty()) return MBEDTLS_ERR_SSL_WANT_READ;
        const size_t n = std::min(len, s->in->size());
        std::copy(s->in->begin(), s->in->begin() + (long)n, buf);
        s->in->erase(s->in->begin(), s->in->begin() + (long)n);
        return (int)n;
    }
    // Advances the handshake, or reads what arrived.
    void step()
    {
        // Until the handshake is over, each step makes one handshake call and ignores its result;
        // progress comes from pump alternating with the client. Afterwards, all readable plaintext
        // is drained until a read returns zero or less.
        if (!rtc_mbedtls_ssl_handshake_over(&ssl)) {
            mbedtls_ssl_handshake(&ssl);
            return;
        }
        unsigned char buf[4096];
        int n;
        while ((n = mbedtls_ssl_read(&ssl, buf, sizeof(buf))) > 0) received.insert(received.end(), buf, buf + n);
    }
    void write(const bytes &b)
    {
        // The whole buffer must be accepted by a single write call.
        ASSERT_EQ((int)b.size(), mbedtls_ssl_write(&ssl, b.data(), b.size()));
    }
};

// The client side: a handler whose socket is an in-memory pipe that can be backed up.
class TlsHandler : public ::testing::Test {
   protected:
    void SetUp() override
    {
        ASSERT_TRUE(_pki().ok()) << "openssl could not make the test certificates";
        // Adds the test CA to what the handler trusts; OnlyTheTwoRootsAreTrustedWithoutTheTestCa
        // clears it to check the built-in roots alone.
        trans_tls_test_set_extra_ca(_pki().ca_pem.c_str());
    }
    void TearDown() override
    {
        trans_tls_handler_destroy(h);
        trans_tls_test_set_extra_ca(nullptr);
    }

    void start(mem_server &srv, const char *domain = tls_test::kServerName)
    {
        srv.in = &to_server;
        srv.out = &to_client;
        server = &srv;
        // A handler that already exists is reused, so a second start after trans_tls_handler_reset
        // runs on the same handler.
        if (h == nullptr) h = trans_tls_handler_create("test", domain, &ops, this);
        ASSERT_NE(nullptr, h);
        trans_tls_handshake(h);  // the first step writes the ClientHello
    }

    // Moves bytes both ways until nothing changes.
    void pump(int rounds = 50)
    {
        // Each round lets the server step, then passes its output to the client in 700-byte
        // pieces; client output goes straight into to_server through _send and is read on the
        // server's next step.
        for (int i = 0; i < rounds; ++i) {
            server->step();
            if (!to_client.empty()) {
                bytes b(to_client.begin(), to_client.end());
                to_client.clear();
                // Deliver in small pieces, as a socket may.
                for (size_t pos = 0; pos < b.size(); pos += 700)
                    trans_tls_on_input(h, b.data() + pos, std::min<size_t>(700, b.size() - pos));
            }
        }
    }

    static ssize_t _send(void *owner, const uint8_t *buf, size_t len)
    {
        auto *self = static_cast<TlsHandler *>(owner);
        // backed_up makes the socket look full: nothing is taken and errno is EAGAIN, as from a
        // non-blocking socket.
        if (self->backed_up) {
            errno = EAGAIN;
            return -1;
        }
        self->to_server.insert(self->to_server.end(), buf, buf + len);
        return (ssize_t)len;
    }
    static int _on_data(void *owner, const uint8_t *data, size_t len)
    {
        auto *self = static_cast<TlsHandler *>(owner);
        self->plain.insert(self->plain.end(), data, data + len);
        return 0;
    }
    static int _on_connect(void *owner, int connected)
    {
        static_cast<TlsHandler *>(owner)->results.push_back(connected);
        return 0;
    }

    const tls_handler_ops_t ops = {_send, _on_data, _on_connect};
    tls_handler_t *h = nullptr;
    mem_server *server = nullptr;
    std::deque<uint8_t> to_server, to_client;
    bool backed_up = false;
    bytes plain;
    // Each on_connect value in order: 1 for a completed handshake, 0 for a refused or ended
    // session.
    std::vector<int> results;
};

// Deterministic bytes depending on index and seed, so misordered or mixed-up chunks show; for
// example seed 3 gives 0 at i = 0 and (131 + 3) >> 3 = 16 at i = 1.
bytes _pattern(size_t n, uint32_t seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = (uint8_t)((i * 131 + seed) >> 3);
    return b;
}

TEST_F(TlsHandler, HandshakeAndDataBothWays)
{
    mem_server srv("srv.crt", "srv.key");
    start(srv);
    pump();
    ASSERT_EQ(std::vector<int>{1}, results);
    EXPECT_TRUE(trans_tls_is_handshake_over(h));
    const bytes up = _pattern(5000, 1);
    EXPECT_EQ(5000, trans_tls_send(h, up.data(), up.size()));
    pump();
    EXPECT_EQ(up, srv.received);
    const bytes down = _pattern(3000, 2);
    srv.write(down);
    pump();
    EXPECT_EQ(down, plain);
}

TEST_F(TlsHandler, UntrustedChainIsRefused)
{
    mem_server srv("rogue.crt", "rogue.key");
    start(srv);
    pump();
    EXPECT_EQ(std::vector<int>{0}, results);
    // After a refused handshake the handler takes no data.
    EXPECT_EQ(-1, trans_tls_send(h, (const uint8_t *)"x", 1));
}

TEST_F(TlsHandler, WrongHostNameIsRefused)
{
    mem_server srv("srv.crt", "srv.key");
    start(srv, "other.velmo.local");
    pump();
    EXPECT_EQ(std::vector<int>{0}, results);
}

TEST_F(TlsHandler, OnlyTheTwoRootsAreTrustedWithoutTheTestCa)
{
    // Without the test CA only the built-in roots remain, and they do not sign the test server, so
    // the handshake fails.
    trans_tls_test_set_extra_ca(nullptr);
    mem_server srv("srv.crt", "srv.key");
    start(srv);
    pump();
    EXPECT_EQ(std::vector<int>{0}, results);
    EXPECT_EQ(1449u, GoDaddyRootG2_len);
    EXPECT_EQ(1339u, DigiCertGlobalRootCA_len);
    // Byte for byte the files Debian ships, when they are installed.
    const std::string gd = velmo_test::read_file("/usr/share/ca-certificates/mozilla/Go_Daddy_Class_2_CA.crt");
    const std::string dc = velmo_test::read_file("/usr/share/ca-certificates/mozilla/DigiCert_Global_Root_CA.crt");
    // The file comparisons run only when reading the file gave non-empty content.
    if (!gd.empty()) {
        EXPECT_EQ(gd, std::string(GoDaddyRootG2));
    }
    if (!dc.empty()) {
        EXPECT_EQ(dc, std::string(DigiCertGlobalRootCA));
    }
}

#if !RTC_MBEDTLS_3
// Only on Mbed TLS 2 builds, where the tls11_only flag has an effect.
TEST_F(TlsHandler, Tls11ServerIsRefused)
{
    mem_server srv("srv.crt", "srv.key", true);
    start(srv);
    pump();
    EXPECT_EQ(std::vector<int>{0}, results);
}
#endif

// A backed-up socket queues; the queue holds exactly 131072 bytes, and nothing overtakes it. The first send
// meets the backed-up socket with an empty queue, so its first record is sealed and held: smaller than one
// read buffer, larger, and larger than a record.
class TlsHandlerBackedUp : public TlsHandler, public ::testing::WithParamInterface<size_t> {};

TEST_P(TlsHandlerBackedUp, QueuesInOrderUpToTheLimit)
{
    const size_t first_size = GetParam();
    mem_server srv("srv.crt", "srv.key");
    start(srv);
    pump();
    ASSERT_EQ(std::vector<int>{1}, results);
    backed_up = true;
    bytes expected;
    const bytes first = _pattern(first_size, 3);
    EXPECT_EQ((int)first_size, trans_tls_send(h, first.data(), first.size()));
    expected.insert(expected.end(), first.begin(), first.end());
    // The whole first send is counted as queued although the socket took nothing, and the tick
    // retrying while still backed up changes nothing.
    EXPECT_EQ(first_size, trans_tls_queued(h));
    trans_tls_on_tick(h);  // a retry of the held record while the socket is still backed up
    EXPECT_EQ(first_size, trans_tls_queued(h));
    size_t queued = first_size;
    uint32_t seed = 4;
    while (queued < TLS_RING_MAX_SIZE) {
        // Fills in chunks of at most 30000 up to exactly the limit; for a first send of 5000 and a
        // 131072-byte limit that is four chunks of 30000 and one of 6072.
        const size_t n = std::min<size_t>(30000, TLS_RING_MAX_SIZE - queued);
        const bytes b = _pattern(n, seed++);
        ASSERT_EQ((int)n, trans_tls_send(h, b.data(), b.size()));
        expected.insert(expected.end(), b.begin(), b.end());
        queued += n;
    }
    EXPECT_EQ((size_t)TLS_RING_MAX_SIZE, trans_tls_queued(h));
    // One byte past the limit is refused, with nothing accepted.
    EXPECT_EQ(-1, trans_tls_send(h, (const uint8_t *)"y", 1));
    trans_tls_on_tick(h);  // still backed up: nothing lost, nothing ends
    EXPECT_EQ(std::vector<int>{1}, results);

    backed_up = false;
    // The first tick after the socket frees up starts draining; the 777-byte tail sent next must
    // land after all queued bytes.
    trans_tls_on_tick(h);
    // The socket could take new data at once, but it goes behind what is queued.
    const bytes tail = _pattern(777, 99);
    EXPECT_EQ(777, trans_tls_send(h, tail.data(), tail.size()));
    expected.insert(expected.end(), tail.begin(), tail.end());
    // Up to 400 ticks drain the queue, then pump lets the server read it all so order and content
    // can be compared.
    for (int i = 0; i < 400 && trans_tls_queued(h) > 0; ++i) trans_tls_on_tick(h);
    EXPECT_EQ(0u, trans_tls_queued(h));
    pump();
    EXPECT_EQ(expected.size(), srv.received.size());
    EXPECT_TRUE(expected == srv.received);
    EXPECT_EQ(std::vector<int>{1}, results);
}

INSTANTIATE_TEST_SUITE_P(FirstSend, TlsHandlerBackedUp, ::testing::Values(1000u, 5000u, 32768u));

// Received bytes the handler cannot store would leave a hole in the record stream: the session ends.
TEST_F(TlsHandler, InputThatCannotBeStoredEndsTheSession)
{
    mem_server srv("srv.crt", "srv.key");
    start(srv);
    pump();
    ASSERT_EQ(std::vector<int>{1}, results);
    // One byte more than the ring can hold, delivered in a single call, cannot be stored; the
    // handler reports 0 and refuses later sends.
    const bytes flood(TLS_RING_MAX_SIZE + 1, 0x17);
    EXPECT_EQ(-1, trans_tls_on_input(h, flood.data(), flood.size()));
    EXPECT_EQ((std::vector<int>{1, 0}), results);
    EXPECT_EQ(-1, trans_tls_send(h, (const uint8_t *)"z", 1));
}

TEST_F(TlsHandler, CloseNotifyEndsTheSessionOnce)
{
    mem_server srv("srv.crt", "srv.key");
    start(srv);
    pump();
    ASSERT_EQ(std::vector<int>{1}, results);
    // The server's close-notify reaches the client on the next pump and ends the session with
    // exactly one 0.
    mbedtls_ssl_close_notify(&srv.ssl);
    pump();
    EXPECT_EQ((std::vector<int>{1, 0}), results);
    EXPECT_EQ(-1, trans_tls_send(h, (const uint8_t *)"z", 1));
}

TEST_F(TlsHandler, CorruptRecordEndsTheSession)
{
    mem_server srv("srv.crt", "srv.key");
    start(srv);
    pump();
    ASSERT_EQ(std::vector<int>{1}, results);
    const uint8_t junk[] = {0x17, 0x03, 0x03, 0x00, 0x20, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                            15,   16,   17,   18,   19,   20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    // These bytes arrive where a record from the server is expected and cannot be authenticated by
    // the session, which then ends with one 0.
    trans_tls_on_input(h, junk, sizeof(junk));
    EXPECT_EQ((std::vector<int>{1, 0}), results);
}

TEST_F(TlsHandler, ResetGivesAFreshHandshake)
{
    {
        mem_server srv("srv.crt", "srv.key");
        start(srv);
        pump();
    }
    // The first server is already gone; only the handler and its reported result remain.
    ASSERT_EQ(std::vector<int>{1}, results);
    trans_tls_handler_reset(h);
    // Leftover bytes of the old session are dropped so the new server sees only the new handshake.
    to_server.clear();
    to_client.clear();
    mem_server again("srv.crt", "srv.key");
    start(again);
    pump();
    EXPECT_EQ((std::vector<int>{1, 1}), results);
    const bytes up = _pattern(100, 5);
    EXPECT_EQ(100, trans_tls_send(h, up.data(), up.size()));
    pump();
    EXPECT_EQ(up, again.received);
}

TEST(TlsRing, GrowthRule)
{
    ringbuf_handle_t r = ringbuf_create(TLS_RING_INIT_SIZE);
    EXPECT_EQ(0, trans_tls_ringbuf_adjust_needed(r, 100));
    EXPECT_EQ((int)TLS_RING_INIT_SIZE, ringbuf_getsize(r));
    // Free space exactly equal to the length counts as too small: 2944 * 1.5.
    EXPECT_EQ(0, trans_tls_ringbuf_adjust_needed(r, TLS_RING_INIT_SIZE));
    EXPECT_EQ(4416, ringbuf_getsize(r));
    // A request above the maximum fails with -1; a request of exactly the maximum grows the ring
    // straight to that size, so growth is capped there.
    EXPECT_EQ(-1, trans_tls_ringbuf_adjust_needed(r, TLS_RING_MAX_SIZE + 1));
    EXPECT_EQ(0, trans_tls_ringbuf_adjust_needed(r, TLS_RING_MAX_SIZE));
    EXPECT_EQ((int)TLS_RING_MAX_SIZE, ringbuf_getsize(r));
    ringbuf_destroy(r);
}

}  // namespace

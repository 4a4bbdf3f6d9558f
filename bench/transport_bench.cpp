// How fast does the stream slicing cut frames, how long does a framed UDP round trip through a
// transport take on loopback, how long does a TLS handshake take, how fast does TLS carry bulk data,
// and how much memory does one TLS connection hold?
//
// The TLS figures need a certificate the client trusts, which only a build with VELMO_TESTING can
// add (for example: cmake --preset release -DVELMO_TESTING=ON); otherwise they are skipped.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/mbedtls_compat.h"
#include "huro_mpq.h"
#include "quon/quon_base.h"
#include "transport/rtc_transport.h"
#include "transport/trans_stream_buffer.h"
#include "transport/trans_tls.h"

namespace {

using bytes = std::vector<uint8_t>;

// ---- slicing ----

int _count_frame(void *owner, const uint8_t *, size_t)
{
    // Counts each frame the stream buffer hands over, through the size_t counter given as owner at
    // creation; the frame bytes themselves are not read.
    ++*static_cast<size_t *>(owner);
    return 0;
}

// Frames of one size cut into random pieces of at most 4096 bytes (a socket read).
void BM_SlicingThroughput(benchmark::State &state)
{
    // The stream is whole frames of frame_len bytes each, filled with 0x5a, with frame_len stored
    // low byte first in the first two bytes; it grows to at least 4 MiB, e.g. 20972 frames of 200
    // bytes give 4194400 bytes.
    const auto frame_len = static_cast<uint16_t>(state.range(0));
    bytes stream;
    while (stream.size() < (4u << 20)) {
        bytes f(frame_len, 0x5a);
        f[0] = (uint8_t)(frame_len & 0xff);
        f[1] = (uint8_t)(frame_len >> 8);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // A fixed seed gives the same cut sequence on every run, so the figures for different frame
    // sizes stay comparable.
    std::mt19937 rng(1);
    std::vector<size_t> cuts;
    for (size_t pos = 0; pos < stream.size();) {
        // rng() % 4096 is 0 to 4095, so each piece is 1 to 4096 bytes; the last piece is clipped
        // to what is left, so the cuts sum exactly to the stream size.
        const size_t n = std::min<size_t>(1 + rng() % 4096, stream.size() - pos);
        cuts.push_back(n);
        pos += n;
    }
    // Frames are counted over all iterations; kIsRate divides the total by elapsed time, giving
    // frames per second.
    size_t frames = 0;
    stream_buffer_t *sb = trans_stream_buffer_create(_count_frame, &frames);
    for (auto _ : state) {
        size_t pos = 0;
        for (size_t n : cuts) {
            trans_stream_buffer_receive(sb, stream.data() + pos, n);
            pos += n;
        }
    }
    trans_stream_buffer_destroy(sb);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)stream.size());
    state.counters["frames"] = benchmark::Counter((double)frames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SlicingThroughput)->Arg(200)->Arg(30000)->Unit(benchmark::kMillisecond);

// ---- framed UDP round trip ----

void _run(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    (*reinterpret_cast<const std::function<void()> *>(argv[0]))();
}

// Only the address of fn goes into the queue, so the function object must stay alive until _run
// has run it on q.
void _run_on(huro_mpq_t q, const std::function<void()> &fn)
{
    huro_mpq_call(q, HURO_HANDLE_NONE, "bench_run", _run, 1, (uintptr_t)&fn);
}

// Incremented once per datagram the transport delivers; the round-trip loop waits for it to move
// past a snapshot.
std::atomic<uint64_t> g_udp_received{0};

void _udp_on_data(rtc_transport_t *, const uint8_t *, size_t, const huro_sk_addr_t *)
{
    g_udp_received.fetch_add(1, std::memory_order_release);
}

// One 200-byte message framed, sent to an echo socket on 127.0.0.1 and received back.
void BM_FramedUdpRoundTrip(benchmark::State &state)
{
    // Binding to loopback with port 0 lets the kernel pick a free port; getsockname writes it back
    // into sin, which then becomes the transport's destination.
    int echo = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(echo, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
    socklen_t slen = sizeof(sin);
    getsockname(echo, reinterpret_cast<sockaddr *>(&sin), &slen);
    std::atomic<bool> stop{false};
    // The 20 ms poll timeout lets the thread notice stop; each datagram is sent straight back to
    // its sender.
    std::thread echo_thread([&] {
        uint8_t buf[2048];
        while (!stop) {
            pollfd p{echo, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            sockaddr_in from{};
            socklen_t flen = sizeof(from);
            ssize_t n = recvfrom(echo, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &flen);
            if (n > 0) sendto(echo, buf, (size_t)n, 0, reinterpret_cast<sockaddr *>(&from), flen);
        }
    });
    huro_mpq_t q = huro_mpq_create(0, 10000, "bench_svc", nullptr, nullptr, nullptr);
    int service = 0;
    rtc_transport_t *trans = nullptr;
    // The transport manager and transport are set up, used and torn down only through q.
    _run_on(q, [&] {
        transport_mgr_init(&service);
        transport_config_t cfg{};
        cfg.name = "bench-udp";
        cfg.sock_type = kSockUdp;
        cfg.callback.on_data = _udp_on_data;
        memcpy(&cfg.dst_addr.in, &sin, sizeof(sin));
        trans = transport_create(&cfg);
    });
    bytes body(196, 0x11);  // + u16 count + 6-byte header = 204 bytes on the wire
    quon_bytes_t rec{(uint16_t)body.size(), 0, body.data()};
    const std::function<void()> send = [&] {
        transport_send_typed_data(trans, &trans->m_dstaddr, 1, 7, &huro_dynamic_bytes_type, "bytes", &rec, 0);
    };
    // Each iteration sends one message and busy-waits, without yielding, until the counter moves,
    // so the time covers the full loopback round trip.
    for (auto _ : state) {
        const uint64_t before = g_udp_received.load(std::memory_order_acquire);
        _run_on(q, send);
        while (g_udp_received.load(std::memory_order_acquire) == before) {
        }
    }
    // Teardown runs on q before q is destroyed; the echo thread is stopped only after that.
    _run_on(q, [&] {
        transport_destroy(trans);
        transport_mgr_fini(&service);
    });
    huro_mpq_destroy_wait(q);
    stop = true;
    echo_thread.join();
    close(echo);
}
BENCHMARK(BM_FramedUdpRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- TLS, in memory: the handler against an Mbed TLS server joined by byte queues ----

#ifdef VELMO_TESTING

constexpr const char *kServerName = "bench.velmo.local";

// Makes a temporary directory and, through openssl, a CA and a server certificate for kServerName
// valid for two days; on any failure dir or ca_pem stays empty, and the destructor removes the
// directory if one was made.
struct bench_pki {
    std::string dir, ca_pem;
    bench_pki()
    {
        char tmpl[] = "/tmp/velmo_bench_pki.XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string cmd = "bash -c \"set -e; cd '" + dir + "'; printf 'subjectAltName=DNS:" + kServerName +
                                "\\n' > e; openssl req -x509" + ec +
                                " -keyout ca.key -out ca.crt -subj '/CN=Bench CA' -days 2; openssl req" + ec +
                                " -keyout srv.key -out srv.csr -subj '/CN=" + kServerName +
                                "'; openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out "
                                "srv.crt -days 2 -extfile e\""
                                " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return;
        std::ifstream f(dir + "/ca.crt");
        std::stringstream ss;
        ss << f.rdbuf();
        ca_pem = ss.str();
    }
    ~bench_pki()
    {
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
};

// A function-local static, so the PKI is created once on first use and removed at program exit.
const bench_pki &_pki()
{
    static bench_pki p;
    return p;
}

// A client handler and an in-memory Mbed TLS server joined by two byte queues: up carries
// client-to-server bytes, down server-to-client; connected stays -1 until the handler reports, and
// plain totals decrypted bytes the client receives.
struct tls_pair {
    mbedtls_ssl_config conf;
    mbedtls_ssl_context srv;
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    std::deque<uint8_t> up, down;
    tls_handler_t *h = nullptr;
    int connected = -1;
    size_t plain = 0;
    bytes sink;

    // Handler output is appended to up in full, so it reports all n bytes as written.
    static ssize_t _send(void *o, const uint8_t *b, size_t n)
    {
        auto *p = static_cast<tls_pair *>(o);
        p->up.insert(p->up.end(), b, b + n);
        return (ssize_t)n;
    }
    static int _data(void *o, const uint8_t *, size_t n)
    {
        static_cast<tls_pair *>(o)->plain += n;
        return 0;
    }
    static int _conn(void *o, int c)
    {
        static_cast<tls_pair *>(o)->connected = c;
        return 0;
    }
    static int _srv_send(void *o, const unsigned char *b, size_t n)
    {
        auto *p = static_cast<tls_pair *>(o);
        p->down.insert(p->down.end(), b, b + n);
        return (int)n;
    }
    // With up empty it returns WANT_READ so the server step ends and is retried later; otherwise
    // it moves at most n bytes out of up.
    static int _srv_recv(void *o, unsigned char *b, size_t n)
    {
        auto *p = static_cast<tls_pair *>(o);
        if (p->up.empty()) return MBEDTLS_ERR_SSL_WANT_READ;
        n = std::min(n, p->up.size());
        std::copy(p->up.begin(), p->up.begin() + (long)n, b);
        p->up.erase(p->up.begin(), p->up.begin() + (long)n);
        return (int)n;
    }
    inline static const tls_handler_ops_t ops = {_send, _data, _conn};

    // The DRBG is seeded before the key is parsed because the Mbed TLS 3 parse call takes it as
    // its random source; the server's I/O goes through this object with no timeout receive.
    tls_pair()
    {
        mbedtls_ssl_config_init(&conf);
        mbedtls_ssl_init(&srv);
        mbedtls_x509_crt_init(&cert);
        mbedtls_pk_init(&key);
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
        mbedtls_x509_crt_parse_file(&cert, (_pki().dir + "/srv.crt").c_str());
#if RTC_MBEDTLS_3
        mbedtls_pk_parse_keyfile(&key, (_pki().dir + "/srv.key").c_str(), nullptr, mbedtls_ctr_drbg_random, &drbg);
#else
        mbedtls_pk_parse_keyfile(&key, (_pki().dir + "/srv.key").c_str(), nullptr);
#endif
        mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
        mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
        mbedtls_ssl_conf_own_cert(&conf, &cert, &key);
        mbedtls_ssl_setup(&srv, &conf);
        mbedtls_ssl_set_bio(&srv, this, _srv_send, _srv_recv, nullptr);
    }
    ~tls_pair()
    {
        trans_tls_handler_destroy(h);
        mbedtls_ssl_free(&srv);
        mbedtls_ssl_config_free(&conf);
        mbedtls_x509_crt_free(&cert);
        mbedtls_pk_free(&key);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    // The deque is not contiguous, so its bytes are copied into sink and down is emptied before
    // the handler is given them.
    void feed_client()
    {
        if (down.empty()) return;
        sink.assign(down.begin(), down.end());
        down.clear();
        trans_tls_on_input(h, sink.data(), sink.size());
    }
    // Starting the client handshake puts its first flight into up; each round then steps the
    // server once and feeds its reply to the client, at most 50 rounds, until _conn reports;
    // success only when it reported 1.
    bool handshake()
    {
        h = trans_tls_handler_create("bench", kServerName, &ops, this);
        if (!h) return false;
        trans_tls_handshake(h);
        for (int i = 0; i < 50 && connected < 0; ++i) {
            mbedtls_ssl_handshake(&srv);
            feed_client();
        }
        return connected == 1;
    }
};

// Each iteration builds a fresh pair, so the time includes server setup and key parsing as well as
// the full handshake; the test CA is trusted only for this loop.
void BM_TlsHandshake(benchmark::State &state)
{
    trans_tls_test_set_extra_ca(_pki().ca_pem.c_str());
    for (auto _ : state) {
        tls_pair p;
        if (!p.handshake()) {
            state.SkipWithError("handshake failed");
            break;
        }
    }
    trans_tls_test_set_extra_ca(nullptr);
}
BENCHMARK(BM_TlsHandshake)->Unit(benchmark::kMillisecond);

// Client to server: 1400-byte writes (frames as the messaging transport sends them), decrypted at
// the server; server to client: 16 KB records decrypted by the handler.
void BM_TlsBulk(benchmark::State &state)
{
    // Argument 0 measures client to server, 1 server to client.
    const bool upstream = state.range(0) == 0;
    trans_tls_test_set_extra_ca(_pki().ca_pem.c_str());
    tls_pair p;
    if (!p.handshake()) {
        state.SkipWithError("handshake failed");
        return;
    }
    bytes chunk(upstream ? 1400 : 16384, 0x77);
    unsigned char rbuf[16384];
    for (auto _ : state) {
        if (upstream) {
            trans_tls_send(p.h, chunk.data(), chunk.size());
            // Reads until the server has no more plaintext, which happens once up is empty and the
            // read returns WANT_READ.
            while (mbedtls_ssl_read(&p.srv, rbuf, sizeof(rbuf)) > 0) {
            }
        } else {
            // The server encrypts one 16 KB record into down; feed_client decrypts it through the
            // handler, adding to plain.
            mbedtls_ssl_write(&p.srv, chunk.data(), chunk.size());
            p.feed_client();
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)chunk.size());
    trans_tls_test_set_extra_ca(nullptr);
}
BENCHMARK(BM_TlsBulk)->Arg(0)->Arg(1)->ArgName("down");

// Heap held by one handler: created (idle), and after its handshake (client and server both counted
// in the second figure, as they share the heap).
void BM_TlsMemoryPerConnection(benchmark::State &state)
{
    trans_tls_test_set_extra_ca(_pki().ca_pem.c_str());
    double idle = 0, session = 0;
    for (auto _ : state) {
        // malloc_trim and uordblks, the bytes in use, bracket each step: before, after the server
        // side, after an idle handler, and after the handshake.
        malloc_trim(0);
        const size_t before = mallinfo2().uordblks;
        tls_pair *p = new tls_pair;
        const size_t with_server = mallinfo2().uordblks;
        p->h = trans_tls_handler_create("bench", kServerName, &tls_pair::ops, p);
        // The idle figure covers the handler alone; it is destroyed and a new one made inside
        // handshake().
        idle = (double)(mallinfo2().uordblks - with_server);
        trans_tls_handler_destroy(p->h);
        p->h = nullptr;
        if (!p->handshake()) {
            state.SkipWithError("handshake failed");
            delete p;
            break;
        }
        // Taken from before the pair existed, so this covers server and client together.
        session = (double)(mallinfo2().uordblks - before);
        delete p;
    }
    state.counters["client_idle_bytes"] = idle;
    state.counters["pair_after_handshake_bytes"] = session;
    trans_tls_test_set_extra_ca(nullptr);
}
BENCHMARK(BM_TlsMemoryPerConnection)->Iterations(5)->Unit(benchmark::kMillisecond);

#else

// Without the testing build the run still lists a TLS entry, marked as skipped with the reason.
void BM_TlsNeedsTestingBuild(benchmark::State &state)
{
    for (auto _ : state) {
    }
    state.SkipWithError("TLS figures need a build with VELMO_TESTING (a test CA must be trusted)");
}
BENCHMARK(BM_TlsNeedsTestingBuild);

#endif

}  // namespace

// Messaging: compression ratio and time on text-like payloads, CPU per 31 KB message sent and received (the
// 60 messages/s budget is 16.7 ms each), and the memory of a manager whose transmit cache is full. The
// transport is a stand-in that takes every frame; the network round trip is not measured here.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <random>
#include <string>
#include <vector>

#include "zyn/zyn_core.h"

namespace {

// A port that reports itself connected, accepts every frame and only adds up frame lengths, so the
// benchmarks time the manager and nothing of a network.
class sink_port : public zyn::Port {
public:
    // Counts every frame sent through this port, not just messages, and is never reset when a
    // benchmark swaps in a new manager.
    size_t bytes = 0;
    uint32_t period_ms = 0;
    bool connect(const huro_sk_addr_t &) override { return true; }
    void disconnect() override {}
    zyn::TransportState transport_state() override { return zyn::TransportState::kConnected; }
    bool send(const uint8_t *, size_t len) override
    {
        bytes += len;
        return true;
    }
    bool network_available() override { return true; }
    void request_addresses(const char *, const char *) override {}
    void next_access_point() override {}
    void set_period(uint32_t ms) override { period_ms = ms; }
    uint32_t period() override { return period_ms; }
    void on_event(const char *, zyn_event_type_e, zyn_err_code_e) override {}
    bool on_data(const char *, const uint8_t *, size_t) override { return true; }
    void on_result(const char *, uint32_t, zyn_msg_state_e) override {}
};

// Log-like text: words from a small vocabulary, numbers and punctuation.
std::string text_like(size_t n, uint32_t seed = 1)
{
    static const char *words[] = {"device", "status", "temperature", "ok", "error", "battery", "level",
                                  "\"id\":", "\"ts\":", "{", "}", ",", "motion", "detected", "door", "open"};
    // A fixed seed makes every call with the same n and seed return the same text, so runs stay
    // comparable.
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        // 16 is the number of entries in words.
        s += words[rng() % 16];
        s += ' ';
        // About one word in four is followed by a number from 0 to 99999.
        if (rng() % 4 == 0) s += std::to_string(rng() % 100000);
    }
    // The loop can overshoot by a word and a number; this cuts the text to exactly n characters,
    // possibly mid-word.
    s.resize(n);
    return s;
}

// Creates, enables, begins and starts a manager with one all-zero IPv4 server address, then feeds
// it a login response encoded here as if the server had answered, all at time now.
std::unique_ptr<zyn::Manager> logged_in(sink_port &port, uint64_t now)
{
    // Static so the one value-initialised handler stays alive for every manager made here.
    static const velmo_zyn_handler_t handler{};
    auto m = std::make_unique<zyn::Manager>(port, "bench-me", nullptr, handler, now);
    m->enabled = 1;
    m->begin(now);
    huro_sk_addr_t a{};
    a.in.sin_family = AF_INET;
    m->add_server(a, "T");
    m->start("bench", now);
    std::vector<uint8_t> res;
    // The user id in the response matches the id the manager was created with.
    zyn::encode_login_res(res, zyn::kServerServerType, zyn::LoginRes{1, "bench-me", 0});
    m->on_frame(res.data(), res.size(), now);
    return m;
}

void BM_ZynCompressTextLike(benchmark::State &state)
{
    const std::string text = text_like((size_t)state.range(0));
    std::vector<uint8_t> out(zyn::kPayloadMax);
    int n = 0;
    for (auto _ : state) {
        n = zyn::compress_to_buffer(reinterpret_cast<const uint8_t *>(text.data()), (int)text.size(), out.data(),
                                    (int)out.size());
        benchmark::DoNotOptimize(n);
    }
    // A failed compression (n <= 0) reports ratio 0 instead of dividing by it; for example, 31744
    // bytes compressed to 7936 give a ratio of 4.
    state.counters["ratio"] = n > 0 ? (double)text.size() / n : 0;
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_ZynCompressTextLike)->Arg(129)->Arg(1024)->Arg(8192)->Arg(31744);

// Compresses once outside the loop so only inflation is timed; throughput counts uncompressed
// bytes.
void BM_ZynInflateTextLike(benchmark::State &state)
{
    const std::string text = text_like((size_t)state.range(0));
    std::vector<uint8_t> z(zyn::kPayloadMax), out(zyn::kPayloadMax);
    const int n = zyn::compress_to_buffer(reinterpret_cast<const uint8_t *>(text.data()), (int)text.size(), z.data(),
                                          (int)z.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(zyn::uncompress_to_buffer(z.data(), n, out.data(), (int)out.size()));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_ZynInflateTextLike)->Arg(1024)->Arg(31744);

// One 31 KB message sent (compressed when that helps, copied into the transmit cache) and its result taken in.
void BM_ZynSend31KB(benchmark::State &state)
{
    sink_port port;
    uint64_t now = 1000000;
    auto m = logged_in(port, now);
    std::string payload = text_like(31 * 1024);
    // Arg 1 replaces the text with random bytes from seed 3, which compression cannot shrink.
    if (state.range(0) == 1) {
        std::mt19937 rng(3);
        for (char &c : payload) c = (char)rng();
    }
    uint64_t seq = 0;
    for (auto _ : state) {
        if (m->send_peer_message("bench-peer", seq, reinterpret_cast<const uint8_t *>(payload.data()),
                                 payload.size(), now) != 0)
            state.SkipWithError("send refused");
        ++seq;
        // A fresh manager before the transmit cache fills (nobody answers here).
        if (m->tx_cached() >= zyn::kTxCacheSize - 1) {
            // Building the new manager and destroying the old one both fall outside the timed
            // region; ++now gives the new manager a later start time.
            state.PauseTiming();
            m = logged_in(port, ++now);
            state.ResumeTiming();
        }
    }
    // kAvgIterations divides the port's total by the iteration count, giving average wire bytes
    // per send.
    state.counters["wire_bytes_per_msg"] = benchmark::Counter((double)port.bytes, benchmark::Counter::kAvgIterations);
    state.SetLabel(state.range(0) == 1 ? "random" : "text-like");
}
BENCHMARK(BM_ZynSend31KB)->Arg(0)->Arg(1);

// One compressed 31 KB message received: decode, duplicate check, inflate, delivery copy, ack.
void BM_ZynReceive31KB(benchmark::State &state)
{
    sink_port port;
    const uint64_t now = 1000000;
    auto m = logged_in(port, now);
    const std::string text = text_like(31 * 1024);
    std::vector<uint8_t> z(zyn::kPayloadMax);
    const int n = zyn::compress_to_buffer(reinterpret_cast<const uint8_t *>(text.data()), (int)text.size(), z.data(),
                                          (int)z.size());
    zyn::Message msg;
    msg.instance_id = 5;
    msg.dialogue_id = 6;
    msg.options = zyn::kOptionsPeer | zyn::kOptionCompressed;
    msg.src_user_id = "bench-peer";
    msg.dst_user_id = "bench-me";
    // The view borrows z, which must stay alive and unchanged while frames are encoded.
    msg.payload = std::string_view(reinterpret_cast<const char *>(z.data()), (size_t)n);
    std::vector<uint8_t> frame;
    uint64_t seq = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new seq on each iteration makes every frame a new message rather than a duplicate.
        msg.seq = ++seq;
        zyn::encode_message(frame, zyn::kServerServerType, msg);
        state.ResumeTiming();
        m->on_frame(frame.data(), frame.size(), now);
    }
}
BENCHMARK(BM_ZynReceive31KB);

// Heap held by a logged-in manager with 720 messages of 31744 bytes waiting for their results.
void BM_ZynFullCacheMemory(benchmark::State &state)
{
    // Built before the loop so the payload's own allocation is outside the measured differences.
    const std::string payload = text_like(zyn::kSendMax);
    size_t held = 0, empty = 0;
    for (auto _ : state) {
        sink_port port;
        // uordblks is glibc's count of heap bytes in use; differences from this baseline isolate
        // what the manager allocates.
        const size_t before = mallinfo2().uordblks;
        auto m = logged_in(port, 1000000);
        empty = mallinfo2().uordblks - before;
        // The return values are not checked here; refused sends would simply hold less memory.
        for (size_t i = 0; i < zyn::kTxCacheSize; ++i)
            m->send_peer_message("bench-peer", i, reinterpret_cast<const uint8_t *>(payload.data()), payload.size(),
                                 1000000);
        held = mallinfo2().uordblks - before;
        benchmark::DoNotOptimize(m.get());
    }
    // Both counters report the last of the three iterations; each iteration frees its manager, so
    // all start from the same baseline.
    state.counters["empty_manager_bytes"] = (double)empty;
    state.counters["full_cache_bytes"] = (double)held;
}
BENCHMARK(BM_ZynFullCacheMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

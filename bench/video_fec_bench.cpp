// bench-links: fec isal
// Video FEC and the frame queue: how fast is the Reed-Solomon encode and decode of a frame (beside libfec and
// ISA-L given the same coefficient matrix), how many packets a second does the frame queue file under loss and
// reordering, and how many frames does FEC recover under random and bursty loss compared with the ideal bound
// (a frame is recoverable exactly when at most m of its k + m packets are lost).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

extern "C" {
#include <fec.h>
#include <isa-l/erasure_code.h>
}

#include "huro_marshalling.h"
#include "huro_mm.h"
#include "rsfec/rs_code.h"
#include "video_stream.h"

namespace {

namespace rs = rtc::rs;

struct frame_rows {
    int k, m;
    size_t len;
    std::vector<std::vector<uint8_t>> rows;  // k media, then m parity
    std::vector<const uint8_t *> in;
    std::vector<uint8_t *> out, all;
    frame_rows(int k_, int m_, size_t len_) : k(k_), m(m_), len(len_), rows(k_ + m_, std::vector<uint8_t>(len_))
    {
        std::mt19937 rng(1);
        for (int j = 0; j < k; ++j)
            for (auto &b : rows[j]) b = (uint8_t)rng();
        for (int j = 0; j < k; ++j) in.push_back(rows[j].data());
        for (int i = 0; i < m; ++i) out.push_back(rows[k + i].data());
        for (auto &r : rows) all.push_back(r.data());
    }
};

void _shapes(benchmark::internal::Benchmark *b)
{
    // Time per iteration is the time per frame.
    b->Args({10, 4, 1256})->Args({60, 20, 1256})->Args({200, 10, 1256})->Unit(benchmark::kMicrosecond);
}

void _report(benchmark::State &state, const frame_rows &f)
{
    state.SetBytesProcessed((int64_t)state.iterations() * f.k * (int64_t)f.len);
}

void BM_FecEncode(benchmark::State &state)
{
    frame_rows f((int)state.range(0), (int)state.range(1), (size_t)state.range(2));
    for (auto _ : state) {
        rs::encode(f.k, f.m, f.in.data(), f.out.data(), f.len);
        benchmark::DoNotOptimize(f.rows[f.k][0]);
    }
    _report(state, f);
}
BENCHMARK(BM_FecEncode)->Apply(_shapes);

// libfec codes one byte position at a time; the gather of the position's bytes is part of its cost here.
void BM_LibfecEncode(benchmark::State &state)
{
    frame_rows f((int)state.range(0), (int)state.range(1), (size_t)state.range(2));
    void *coder = init_rs_char(8, 0x11d, 1, 1, f.m, 255 - f.k - f.m);
    std::vector<uint8_t> data(f.k), parity(f.m);
    for (auto _ : state) {
        for (size_t b = 0; b < f.len; ++b) {
            for (int j = 0; j < f.k; ++j) data[j] = f.rows[f.k - 1 - j][b];
            encode_rs_char(coder, data.data(), parity.data());
            for (int i = 0; i < f.m; ++i) f.rows[f.k + i][b] = parity[f.m - 1 - i];
        }
        benchmark::DoNotOptimize(f.rows[f.k][0]);
    }
    free_rs_char(coder);
    _report(state, f);
}
BENCHMARK(BM_LibfecEncode)->Apply(_shapes);

// ISA-L with our coefficient matrix; the table expansion is per frame, as the matrix is per frame shape.
void BM_IsalEncode(benchmark::State &state)
{
    frame_rows f((int)state.range(0), (int)state.range(1), (size_t)state.range(2));
    std::vector<uint8_t> coeff((size_t)f.k * f.m), tables(32u * f.k * f.m);
    std::vector<uint8_t *> in(f.k);
    for (int j = 0; j < f.k; ++j) in[j] = f.rows[j].data();
    for (auto _ : state) {
        rs::parity_matrix(f.k, f.m, coeff.data());
        ec_init_tables(f.k, f.m, coeff.data(), tables.data());
        ec_encode_data((int)f.len, f.k, f.m, tables.data(), in.data(), f.out.data());
        benchmark::DoNotOptimize(f.rows[f.k][0]);
    }
    _report(state, f);
}
BENCHMARK(BM_IsalEncode)->Apply(_shapes);

// Decode with the first m media packets lost (the worst case: m rows to rebuild).
void BM_FecDecode(benchmark::State &state)
{
    frame_rows f((int)state.range(0), (int)state.range(1), (size_t)state.range(2));
    rs::encode(f.k, f.m, f.in.data(), f.out.data(), f.len);
    bool present[255];
    for (int i = 0; i < f.k + f.m; ++i) present[i] = i >= f.m;
    for (auto _ : state) {
        rs::decode(f.k, f.m, f.all.data(), present, f.len);
        benchmark::DoNotOptimize(f.rows[0][0]);
    }
    _report(state, f);
}
BENCHMARK(BM_FecDecode)->Apply(_shapes);

// Packets per second through the frame queue: frames of 10 packets, 5 % lost, neighbours swapped 10 % of the
// time, each frame removed once its packets have passed.
void BM_FrameQueueInsert(benchmark::State &state)
{
    auto stream = std::make_unique<user_video_stream>();
    video_stream_init(stream.get(), 0, (struct rtc_user *)stream.get(), nullptr, nullptr);
    std::mt19937 rng(5);
    std::vector<uint8_t> rtp(1200, 0x41);
    rtp[0] = 0x80;
    rtp[1] = 107;
    uint32_t frame_seq = 0;
    uint16_t seq = 0;
    int64_t packets = 0;
    const huro_ts_t now = 1;
    for (auto _ : state) {
        int order[10];
        for (int i = 0; i < 10; ++i) order[i] = i;
        for (int i = 0; i + 1 < 10; ++i)
            if (rng() % 10 == 0) std::swap(order[i], order[i + 1]);
        video_frame *f = nullptr;
        for (int i : order) {
            if (rng() % 20 == 0) continue;
            PVideoData4 v{};
            v.common.seq = (uint16_t)(seq + i);
            v.header.frame_seq = frame_seq;
            v.header.subseq = (uint16_t)i;
            v.header.n_pkts = 10;
            v.header.codec = 2;
            v.header.protocol_version = 10;
            v.payload.values = huro_malloc(rtp.size());
            memcpy(v.payload.values, rtp.data(), rtp.size());
            v.payload.count = v.payload.allocated = (uint16_t)rtp.size();
            video_frame *got = video_stream_insert_video_packet(stream.get(), &v, false, &now);
            if (got) f = got;
            huro_fini_typed_obj(&PVideoData4_struct_type, &v);
            ++packets;
        }
        if (f && video_stream_remove_frame(stream.get(), f) != 0) video_stream_delete_frame(stream.get(), f);
        ++frame_seq;
        seq = (uint16_t)(seq + 10);
    }
    video_stream_fini(stream.get());
    state.counters["packets_per_s"] = benchmark::Counter((double)packets, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameQueueInsert);

// Recovered frames (k = 10, m = 4) under Bernoulli loss and Gilbert-Elliott bursts of the same mean loss,
// against the ideal bound. Arg: loss in percent.
void _recovery(benchmark::State &state, bool bursty)
{
    const int k = 10, m = 4;
    frame_rows f(k, m, 64);
    rs::encode(k, m, f.in.data(), f.out.data(), f.len);
    const std::vector<std::vector<uint8_t>> original(f.rows.begin(), f.rows.begin() + k);
    std::mt19937 rng(9);
    const double loss = (double)state.range(0) / 100.0;
    // Gilbert-Elliott: bad state loses everything, mean burst 4 packets; p(good->bad) keeps the mean loss.
    const double p_bg = 0.25, p_gb = loss * p_bg / (1.0 - loss);
    bool bad = false;
    int64_t frames = 0, recovered = 0, ideal = 0;
    for (auto _ : state) {
        bool present[255];
        int lost = 0;
        for (int i = 0; i < k + m; ++i) {
            double u = std::uniform_real_distribution<double>(0, 1)(rng);
            bool drop;
            if (bursty) {
                bad = bad ? u >= p_bg : u < p_gb;
                drop = bad;
            } else {
                drop = u < loss;
            }
            present[i] = !drop;
            lost += drop;
        }
        for (int j = 0; j < k; ++j)
            if (!present[j]) std::fill(f.rows[j].begin(), f.rows[j].end(), 0);
        bool ok = rs::decode(k, m, f.all.data(), present, f.len);
        for (int j = 0; ok && j < k; ++j) ok = f.rows[j] == original[j];
        for (int j = 0; j < k; ++j) f.rows[j] = original[j];
        ++frames;
        recovered += ok;
        ideal += lost <= m;
    }
    state.counters["recovered_ratio"] = (double)recovered / (double)frames;
    state.counters["ideal_ratio"] = (double)ideal / (double)frames;
}
void BM_RecoveryBernoulli(benchmark::State &state) { _recovery(state, false); }
void BM_RecoveryBursty(benchmark::State &state) { _recovery(state, true); }
BENCHMARK(BM_RecoveryBernoulli)->Arg(5)->Arg(10)->Arg(20);
BENCHMARK(BM_RecoveryBursty)->Arg(5)->Arg(10)->Arg(20);

}  // namespace

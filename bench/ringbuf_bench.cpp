// How fast do bytes pass through a ring buffer (one write and one read per chunk, wrapping)?
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ringbuf/ringbuf.h"

namespace {

/* 16000 bytes, as the echo reference uses; chunk sizes do not divide it, so copies wrap. */
constexpr size_t kCapacity = 16000;

void BM_RingWriteRead(benchmark::State &state)
{
    const size_t chunk = static_cast<size_t>(state.range(0));
    ringbuf_handle_t rb = ringbuf_create(kCapacity);
    std::vector<uint8_t> in(chunk, 0x5a), out(chunk);
    for (auto _ : state) {
        ringbuf_write(rb, in.data(), chunk);
        ringbuf_read(out.data(), chunk, rb);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
    ringbuf_destroy(rb);
}

/* Puts alone: a full buffer is emptied with one O(1) pull, which stays inside the timing. */
void BM_RingPut(benchmark::State &state)
{
    const size_t chunk = static_cast<size_t>(state.range(0));
    ringbuf_handle_t rb = ringbuf_create(kCapacity);
    std::vector<uint8_t> in(chunk, 0x5a);
    for (auto _ : state) {
        if (ringbuf_write(rb, in.data(), chunk) < 0) {
            ringbuf_pull(rb, static_cast<size_t>(ringbuf_getdatasize(rb)));
            ringbuf_write(rb, in.data(), chunk);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
    ringbuf_destroy(rb);
}

/* Gets without consuming: the copy-out of a read from a buffer whose data wraps. */
void BM_RingPeek(benchmark::State &state)
{
    const size_t chunk = static_cast<size_t>(state.range(0));
    ringbuf_handle_t rb = ringbuf_create(kCapacity);
    std::vector<uint8_t> in(kCapacity, 0x5a), out(chunk);
    ringbuf_write(rb, in.data(), kCapacity / 2);
    ringbuf_pull(rb, kCapacity / 2);
    ringbuf_write(rb, in.data(), kCapacity);
    for (auto _ : state) {
        ringbuf_peek(out.data(), chunk, rb);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
    ringbuf_destroy(rb);
}

BENCHMARK(BM_RingWriteRead)->Arg(64)->Arg(1024)->Arg(4096);
BENCHMARK(BM_RingPut)->Arg(64)->Arg(1024)->Arg(4096);
BENCHMARK(BM_RingPeek)->Arg(64)->Arg(1024)->Arg(4096);

}  // namespace

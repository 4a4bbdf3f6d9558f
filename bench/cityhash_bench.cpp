// How fast is CityHash64 over short keys and long buffers?
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "CityHash/city.h"

namespace {

// Seeded with 1, so every run and every length hashes the same bytes; the 1 << 20 case hashes one
// MiB.
void BM_CityHash64(benchmark::State &state)
{
    const size_t len = static_cast<size_t>(state.range(0));
    std::vector<char> data(len);
    std::mt19937 rng(1);
    for (auto &c : data) c = static_cast<char>(rng());
    for (auto _ : state) benchmark::DoNotOptimize(CityHash64(data.data(), len));
    // Throughput is iterations times key length: 1000 hashes of 64-byte keys report 64,000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

BENCHMARK(BM_CityHash64)->Arg(8)->Arg(32)->Arg(64)->Arg(256)->Arg(4096)->Arg(1 << 20);

}  // namespace

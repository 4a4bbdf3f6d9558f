// How fast is the demos' MD5 beside coreutils md5sum, and what does one pacer call cost?
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <random>
#include <vector>

#include "md5.h"
#include "pacer.h"

namespace {

constexpr size_t kMd5Bytes = 64u << 20;

std::vector<uint8_t> random_bytes(size_t size)
{
    std::vector<uint8_t> bytes(size);
    std::mt19937_64 random(42);
    for (size_t i = 0; i + 8 <= size; i += 8) {
        const uint64_t word = random();
        memcpy(&bytes[i], &word, 8);
    }
    return bytes;
}

void BM_Md5(benchmark::State &state)
{
    const std::vector<uint8_t> bytes = random_bytes(kMd5Bytes);
    for (auto _ : state) {
        MD5_CTX ctx;
        MD5Init(&ctx);
        MD5Update(&ctx, bytes.data(), static_cast<uint32_t>(bytes.size()));
        uint8_t digest[16];
        MD5Final(&ctx, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Md5)->Unit(benchmark::kMillisecond);

// The same 64 MB, from the page cache, through coreutils md5sum (its process start included).
void BM_Md5sum(benchmark::State &state)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "demo_bench_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        state.SkipWithError("no scratch directory");
        return;
    }
    const std::string path = pattern + "/data";
    {
        const std::vector<uint8_t> bytes = random_bytes(kMd5Bytes);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string command = "md5sum " + path + " >/dev/null";
    for (auto _ : state) {
        const int status = system(command.c_str());
        if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("md5sum failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMd5Bytes));
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
}
BENCHMARK(BM_Md5sum)->Unit(benchmark::kMillisecond)->UseRealTime();

// A sending loop asks between frames: the answer is almost always "not yet".
void BM_PacerNotDue(benchmark::State &state)
{
    pacer_t *pacer = pacer_create(20000, 40000);
    is_time_to_send_audio(pacer);
    for (auto _ : state) {
        benchmark::DoNotOptimize(is_time_to_send_audio(pacer));
    }
    pacer_destroy(pacer);
}
BENCHMARK(BM_PacerNotDue);

// A loop that is due on most calls (an interval of 1 µs): the deadline moves on.
void BM_PacerDue(benchmark::State &state)
{
    pacer_t *pacer = pacer_create(1, 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(is_time_to_send_audio(pacer));
    }
    pacer_destroy(pacer);
}
BENCHMARK(BM_PacerDue);

// The wait when the deadline has passed: one clock read, no sleep.
void BM_PacerWaitWhenDue(benchmark::State &state)
{
    pacer_t *pacer = pacer_create(1, 0);
    is_time_to_send_audio(pacer);
    for (auto _ : state) {
        wait_before_next_send(pacer);
    }
    pacer_destroy(pacer);
}
BENCHMARK(BM_PacerWaitWhenDue);

}  // namespace

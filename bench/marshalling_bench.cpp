// How long do encoding and decoding of a packet take, and how many allocations does a decode make?
// The 35-byte ping and a video packet with a 1200-byte payload, encoded into and decoded from
// a transport-style buffer over caller memory, as the service thread does per packet.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "huro_marshalling.h"
#include "huro_psb.h"
#include "tests/support/marshal_records.h"

// Every allocation of the process passes here, so a decode's allocations can be counted.
// (The compiler may turn a malloc and memset into calloc, so both are counted.)
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t nmemb, size_t size);
static size_t g_mallocs;
extern "C" void *malloc(size_t size) noexcept
{
    ++g_mallocs;
    return __libc_malloc(size);
}
extern "C" void *calloc(size_t nmemb, size_t size) noexcept
{
    ++g_mallocs;
    return __libc_calloc(nmemb, size);
}

namespace {

using namespace marshal_records;

constexpr size_t kVideoPayload = 1200;

void fill_ping(PPing1_v7 *r)
{
    huro_init_typed_obj(&PPing1_v7_struct_type, r);
    *r = {};
    r->cid = 5, r->uid = 7, r->seq = 3, r->version = 11, r->ts = 258;
    const u8_u32_pair_t stat = {1, 200};
    huro_dynamic_array_add_elems(&r->audio_stat, &stat, sizeof stat, 1);
}

void fill_video(VideoPacket *r)
{
    huro_init_typed_obj(&VideoPacket_struct_type, r);
    r->common = {0x01020304, 9, 100, 0x1234};
    r->header = {77, 12, 3, 0x11, 2, 0x18, 10, 2u << 8};
    std::vector<uint8_t> payload(kVideoPayload, 0x5a);
    huro_dynamic_bytes_copy_data(&r->payload, payload.data(), payload.size());
}

template <typename T>
void encode_bench(benchmark::State &state, const huro_type_info_t *type, void (*fill)(T *))
{
    T rec;
    fill(&rec);
    uint8_t send_buf[1472];
    huro_psb_t *psb = huro_alloc_user_psb(send_buf, sizeof send_buf);
    size_t bytes = 0;
    for (auto _ : state) {
        huro_psb_reset(psb);
        ssize_t n = huro_marshal(type, &rec, psb);
        benchmark::DoNotOptimize(n);
        bytes += static_cast<size_t>(n);
    }
    if (!huro_psb_single(psb)) state.SkipWithError("the packet did not fit one buffer");
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["bytes/packet"] = static_cast<double>(huro_psb_len(psb));
    huro_free_psb_list(psb);
    huro_fini_typed_obj(type, &rec);
}

template <typename T>
void decode_bench(benchmark::State &state, const huro_type_info_t *type, void (*fill)(T *))
{
    T rec;
    fill(&rec);
    std::vector<uint8_t> wire(1472);
    huro_psb_t *psb = huro_alloc_user_psb(wire.data(), wire.size());
    size_t len = static_cast<size_t>(huro_marshal(type, &rec, psb));
    huro_fini_typed_obj(type, &rec);

    size_t bytes = 0, mallocs = 0;
    for (auto _ : state) {
        huro_psb_attach_buf(psb, wire.data(), wire.size());
        huro_psb_put(psb, len);
        T out;
        huro_init_typed_obj(type, &out);
        size_t before = g_mallocs;
        ssize_t n = huro_unmarshal(type, &out, psb);
        mallocs += g_mallocs - before;
        benchmark::DoNotOptimize(n);
        huro_fini_typed_obj(type, &out);
        bytes += static_cast<size_t>(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["allocs/decode"] =
        static_cast<double>(mallocs) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
    huro_free_psb_list(psb);
}

void BM_EncodePing(benchmark::State &s)
{
    encode_bench<PPing1_v7>(s, &PPing1_v7_struct_type, fill_ping);
}
void BM_DecodePing(benchmark::State &s)
{
    decode_bench<PPing1_v7>(s, &PPing1_v7_struct_type, fill_ping);
}
void BM_EncodeVideo1200(benchmark::State &s)
{
    encode_bench<VideoPacket>(s, &VideoPacket_struct_type, fill_video);
}
void BM_DecodeVideo1200(benchmark::State &s)
{
    decode_bench<VideoPacket>(s, &VideoPacket_struct_type, fill_video);
}

BENCHMARK(BM_EncodePing);
BENCHMARK(BM_DecodePing);
BENCHMARK(BM_EncodeVideo1200);
BENCHMARK(BM_DecodeVideo1200);

// What does one bounds-checked append and consume of a packet buffer cost?
void BM_PsbPutGet(benchmark::State &state)
{
    uint8_t buf[64];
    huro_psb_t *psb = huro_alloc_user_psb(buf, sizeof buf);
    for (auto _ : state) {
        benchmark::DoNotOptimize(huro_psb_put(psb, 8));
        benchmark::DoNotOptimize(huro_psb_get(psb, 8));
        huro_psb_reset(psb);
    }
    huro_free_psb_list(psb);
}
BENCHMARK(BM_PsbPutGet);

}  // namespace

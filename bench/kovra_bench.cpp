// What does a quality report cost? Packing an envelope (time and allocations), and with 1000 reports pending:
// storing a new one, acknowledging one, a resend pass, and the memory each pending report holds.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "huro_mm.h"
#include "huro_time.h"
#include "kovra/compiled/dremsdk_report_items.pb-c.h"
#include "kovra/compiled/payload.pb-c.h"
#include "kovra_service.h"
#include "rtc_service.h"

// Every allocation of the process passes here, so that an envelope's allocations can be counted.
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

constexpr size_t kPending = 1000;
constexpr size_t kPayload = 120;  // a typical event envelope

std::vector<uint8_t> quit_message()
{
    Io__Velmo__Pb__Dremsdk__Quit quit = IO__VELMO__PB__DREMSDK__QUIT__INIT;
    quit.sid = const_cast<char *>("0123456789abcdef0123456789abcdef");
    quit.cname = const_cast<char *>("bench-channel");
    quit.cid = 123456;
    quit.lts = 1700000000000;
    quit.uid = 4242;
    quit.success = 1;
    quit.elapse = 35000;
    quit.dnsparsedtime = 17;
    std::vector<uint8_t> out(io__velmo__pb__dremsdk__quit__get_packed_size(&quit));
    io__velmo__pb__dremsdk__quit__pack(&quit, out.data());
    return out;
}

// The envelope step of every report: the Message around the inner bytes, packed into a buffer of its size.
void BM_PackEnvelope(benchmark::State &state)
{
    const std::vector<uint8_t> inner = quit_message();
    const size_t before = g_mallocs;
    for (auto _ : state) {
        Io__Velmo__Pb__Message env = IO__VELMO__PB__MESSAGE__INIT;
        env.has_id = 1;
        env.id = 4;
        env.has_msg = 1;
        env.msg.data = const_cast<uint8_t *>(inner.data());
        env.msg.len = inner.size();
        const size_t size = io__velmo__pb__message__get_packed_size(&env);
        auto *buf = static_cast<uint8_t *>(huro_malloc(size));
        benchmark::DoNotOptimize(io__velmo__pb__message__pack(&env, buf));
        huro_free(buf);
    }
    state.counters["allocations_per_envelope"] =
        benchmark::Counter((double)(g_mallocs - before) / (double)state.iterations());
}
BENCHMARK(BM_PackEnvelope);

// A service record with no report server in use: sends do nothing, the store does all the work.
struct store {
    rtc_service_t *svc;
    std::vector<uint8_t> payload = std::vector<uint8_t>(kPayload, 0x5A);
    store()
    {
        svc = static_cast<rtc_service_t *>(huro_calloc(1, sizeof(rtc_service_t)));
        INIT_LIST_HEAD(&svc->kovra_servers.head);
        kovra_service_init(svc, &svc->kovra);
    }
    ~store()
    {
        kovra_service_fini(svc, &svc->kovra);
        huro_free(svc);
    }
    void add() { kovra_service_send_report_data(&svc->kovra, 1, KRT_PROTOBUF, KRL_HIGH, "Event", payload.data(), kPayload); }
    void ack(uint32_t seq)
    {
        PReportHeader h{};
        h.seq = seq;
        const huro_ts_t now = huro_tick_now();
        kovra_service_handle_report_response(svc, &svc->kovra, "bench", &h, &now);
    }
    // Every pending report `age_ms` old.
    void age(uint64_t age_ms)
    {
        const uint64_t now = huro_tick_now();
        for (huro_rb_node *n = huro_rb_first(&svc->kovra.sent_reports); n != nullptr; n = huro_rb_next(n))
            huro_rb_entry(n, kovra_report, node)->sent_at = now - age_ms;
    }
};

// One new report stored and the oldest acknowledged, with 1000 pending throughout.
void BM_StoreInsertAndAck1000(benchmark::State &state)
{
    store s;
    for (size_t i = 0; i < kPending; ++i) s.add();
    uint32_t oldest = 0;
    for (auto _ : state) {
        s.add();
        s.ack(oldest++);
    }
    state.counters["pending"] = (double)s.svc->kovra.sent_reports.count;
}
BENCHMARK(BM_StoreInsertAndAck1000);

// An acknowledgement alone (of a seq in the middle of 1000), then the report put back untimed.
void BM_Ack1000(benchmark::State &state)
{
    store s;
    for (size_t i = 0; i < kPending; ++i) s.add();
    for (auto _ : state) {
        const uint32_t seq = s.svc->kovra.seq - (uint32_t)kPending / 2;
        s.ack(seq);
        state.PauseTiming();
        s.ack(s.svc->kovra.seq - (uint32_t)kPending);  // keep 1000 pending: drop the oldest ...
        s.add();                                       // ... and add two
        s.add();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Ack1000);

// A resend pass over 1000 pending reports aged 50 s: ten resent, then the walk stops.
void BM_ResendPass1000(benchmark::State &state)
{
    store s;
    for (size_t i = 0; i < kPending; ++i) s.add();
    s.age(50000);
    const huro_ts_t now = huro_tick_now();
    for (auto _ : state) kovra_service_resend_reports(&s.svc->kovra, KOVRA_RESEND_MAX_PER_PASS, &now);
}
BENCHMARK(BM_ResendPass1000);

// A resend pass that finds 1000 reports expired and frees them all (after an outage); refilled untimed.
void BM_ExpiryPass1000(benchmark::State &state)
{
    store s;
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < kPending; ++i) s.add();
        s.age(100001);
        const huro_ts_t now = huro_tick_now();
        state.ResumeTiming();
        kovra_service_resend_reports(&s.svc->kovra, KOVRA_RESEND_MAX_PER_PASS, &now);
    }
}
BENCHMARK(BM_ExpiryPass1000);

// Heap bytes one pending report holds: its one block (record and payload) as the allocator sizes it.
void BM_MemoryPerPendingReport(benchmark::State &state)
{
    store s;
    s.add();
    kovra_report *r = huro_rb_entry(huro_rb_first(&s.svc->kovra.sent_reports), kovra_report, node);
    for (auto _ : state) benchmark::DoNotOptimize(r->data_len);
    state.counters["record_bytes"] = (double)sizeof(kovra_report);
    state.counters["block_bytes_120B_payload"] = (double)malloc_usable_size(r);
}
BENCHMARK(BM_MemoryPerPendingReport);

}  // namespace

// The report service on the test clock, without sockets: sequence numbers and the size limit, the packet's
// bytes, acknowledgements through the service's receive checks, resend passes by age, failover between
// report servers, and (on a running service) that no pass runs while the network is down.
// test-labels: tsan
#include "kovra_service.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "huro_mm.h"
#include "huro_time.h"
#include "kovra/kovra_server.h"
#include "net_common.h"
#include "rtc_service.h"
#include "rtc_service_cfg.h"
#include "rtc_service_timer.h"
#include "rtc_service_transport.h"
#include "../rtc/service_fixture.h"

namespace {

// Drives the report service directly on a test clock and a send hook, so each test can read what
// would have left for a report server and when. SetUp points the time source at g_now_ms and the
// send hook at record_send, which marshals each report again into g_sent, tagged with the server's
// address text. Tests then move g_now_ms by hand and call the resend pass, the packet handler or
// the timer step themselves. The fixture's service record is zeroed memory with only the server
// lists, vid and report state set up. KovraOnService instead starts the whole service, makes its
// net-subscribe step fail and replaces name resolution with a stub that never answers, and reaches
// the record through on_service.
constexpr size_t kTransportBuf = 1472;

// Milliseconds; atomic so the tick hook's reads and the tests' writes do not race, whichever
// thread makes them.
std::atomic<uint64_t> g_now_ms{1000000};
uint64_t test_tick_ns()
{
    // The hook wants nanoseconds: the starting 1000000 ms reads as 1000000000000 ns.
    return g_now_ms * 1000000ull;
}

struct sent {
    std::string to;  // the report server's address text
    std::vector<uint8_t> bytes;
};
std::vector<sent> g_sent;

std::vector<uint8_t> packet_of(const kovra_report *report)
{
    // The buffer belongs to the vector and the psb only wraps it, so the bytes are copied out
    // before the psb list is freed.
    std::vector<uint8_t> buf(kTransportBuf);
    huro_psb_t *psb = huro_alloc_user_psb(buf.data(), buf.size());
    const ssize_t n = marshal_kovra_marshal(psb, report);
    std::vector<uint8_t> out;
    // A marshal result of 0 or less leaves the packet empty, so a size check on it fails instead
    // of reading garbage.
    if (n > 0) out.assign(huro_psb_data(psb), huro_psb_data(psb) + n);
    huro_free_psb_list(psb);
    return out;
}

// "a.b.c.d:port" unmasked (the library's own text masks the middle).
std::string text_of(const huro_sk_addr_t &a)
{
    // Starts empty so a failed inet_ntop still yields ":port" text.
    char ip[INET6_ADDRSTRLEN] = "";
    if (a.sa.sa_family == AF_INET) {
        inet_ntop(AF_INET, &a.in.sin_addr, ip, sizeof ip);
        return std::string(ip) + ":" + std::to_string(ntohs(a.in.sin_port));
    }
    // Any family other than AF_INET is read as IPv6 and bracketed.
    inet_ntop(AF_INET6, &a.in6.sin6_addr, ip, sizeof ip);
    return "[" + std::string(ip) + "]:" + std::to_string(ntohs(a.in6.sin6_port));
}

void record_send(kovra_server *server, const kovra_report *report)
{
    // The bytes are taken at send time, so a later resend can be compared with the first send byte
    // for byte.
    g_sent.push_back({text_of(server->addr), packet_of(report)});
}

// Reads bytes 4..7 in host order, the same place the header test reads the seq; the packet must
// hold at least 8 bytes.
uint32_t seq_of(const std::vector<uint8_t> &packet)
{
    uint32_t v = 0;
    memcpy(&v, packet.data() + 4, 4);
    return v;
}

// An acknowledgement datagram: total length, then the 18-byte header; `length_field` 0 means the true length.
std::vector<uint8_t> ack(uint8_t type, uint32_t seq, uint16_t length_field = 0)
{
    std::vector<uint8_t> d(20, 0);
    // With the default, a 20-byte datagram claims 20; the malformed rows pass 21, 19, 12 or 23 to
    // make the field disagree with, or match a changed, datagram size.
    const uint16_t len = length_field != 0 ? length_field : (uint16_t)d.size();
    memcpy(d.data(), &len, 2);
    d[2] = type;
    // The same value the outgoing packets carry at offset 3, as the header test checks.
    d[3] = 21;
    memcpy(d.data() + 4, &seq, 4);
    return d;
}

class KovraService : public ::testing::Test {
   protected:
    void SetUp() override
    {
        huro_time_set_test_tick(test_tick_ns);
        kovra_service_test_set_send(record_send);
        // Reset on every SetUp and TearDown because the payload-limit test changes the MTU.
        service_cfg_set_net_mtu(1400);
        g_now_ms = 1000000;
        g_sent.clear();
        // Zeroed memory leaves used_kovra null and last_response_ts 0, the starting state the
        // failover tests expect.
        svc = static_cast<rtc_service_t *>(huro_calloc(1, sizeof(rtc_service_t)));
        // Both list heads must be valid empty lists before servers are added or cleaned up.
        INIT_LIST_HEAD(&svc->kovra_servers.head);
        INIT_LIST_HEAD(&svc->kovra_lbs_servers.head);
        // This vid shows up in packet bytes 12..15.
        svc->vid = 77;
        kovra_service_init(svc, &svc->kovra);
    }
    void TearDown() override
    {
        // Report state goes before the server list and the record; the hooks are cleared
        // afterwards, so no later test reaches record_send or the test clock by accident.
        kovra_service_fini(svc, &svc->kovra);
        service_cleanup_kovra_servers(svc);
        huro_free(svc);
        kovra_service_test_set_send(nullptr);
        huro_time_set_test_tick(nullptr);
        service_cfg_set_net_mtu(1400);
    }

    void add_server(const char *ip, server_type_t type = SERVER_TYPE_QUON)
    {
        huro_sk_addr_t a{};
        // An ASSERT failure here returns only from add_server, not from the calling test.
        ASSERT_GT(huro_ip_sk_addr_from_string(&a, ip, 8000), 0);
        service_add_kovra_server_ip_unique(svc, &a, huro_sk_addr_len(&a), type);
    }
    int report(size_t len, uint32_t cid = 5, uint8_t fill = 0xAB)
    {
        std::vector<uint8_t> payload(len, fill);
        // Returns 0 on acceptance, or -1 with errno set (EMSGSIZE for an oversized payload).
        return kovra_service_send_report_data(&svc->kovra, cid, KRT_PROTOBUF, KRL_HIGH, "Event", payload.data(), len);
    }
    // Reports still waiting for an acknowledgement; resends and expiry act on this list.
    size_t pending() const { return svc->kovra.sent_reports.count; }
    // One resend pass at the test clock's time.
    void pass(uint32_t max)
    {
        const huro_ts_t now = g_now_ms;
        // max caps how many aged reports one pass resends.
        kovra_service_resend_reports(&svc->kovra, max, &now);
    }
    void deliver(const std::vector<uint8_t> &datagram)
    {
        // The psb wraps the buffer it is given, so a private copy keeps the caller's datagram
        // unchanged.
        std::vector<uint8_t> copy = datagram;
        huro_psb_t *psb = huro_alloc_user_psb(copy.data(), copy.size());
        // Marks the whole copy as data, so the handler sees the full datagram length.
        huro_psb_put(psb, copy.size());
        const huro_ts_t now = g_now_ms;
        // The source address is fixed to the first test server's.
        service_handle_kovra_packet(svc, "127.0.0.22", psb, &now);
        huro_free_psb_list(psb);
    }
    void tick()
    {
        const huro_ts_t now = g_now_ms;
        kovra_service_timer_step(svc, &now);
    }
    std::vector<uint32_t> sent_seqs() const
    {
        std::vector<uint32_t> out;
        for (const auto &s : g_sent) out.push_back(seq_of(s.bytes));
        return out;
    }

    rtc_service_t *svc = nullptr;
};

TEST_F(KovraService, FirstReportsTakeSeqZeroThenOneAndThePacketCarriesTheHeader)
{
    add_server("127.0.0.22");
    // Two reports on channel 9, with 3 and 1 payload bytes.
    ASSERT_EQ(0, report(3, 9, 0x11));
    ASSERT_EQ(0, report(1, 9, 0x22));
    ASSERT_EQ(2u, g_sent.size());
    const std::vector<uint8_t> &p = g_sent[0].bytes;
    // 20-byte header plus 3 payload bytes.
    ASSERT_EQ(23u, p.size());
    uint16_t len = 0;
    uint32_t seq = 99, sent_ts = 0, vid = 0, cid = 0;
    memcpy(&len, p.data(), 2);
    memcpy(&seq, p.data() + 4, 4);
    memcpy(&sent_ts, p.data() + 8, 4);
    memcpy(&vid, p.data() + 12, 4);
    memcpy(&cid, p.data() + 16, 4);
    EXPECT_EQ(23u, len);
    EXPECT_EQ(KRT_PROTOBUF, p[2]);
    EXPECT_EQ(21u, p[3]);
    EXPECT_EQ(0u, seq);
    // The send stamp is compared with the wall clock in seconds, not with the test clock.
    EXPECT_NEAR((double)time(nullptr), (double)sent_ts, 5.0);
    EXPECT_EQ(77u, vid);
    EXPECT_EQ(9u, cid);
    EXPECT_EQ((std::vector<uint8_t>{0x11, 0x11, 0x11}), std::vector<uint8_t>(p.begin() + 20, p.end()));
    EXPECT_EQ(1u, seq_of(g_sent[1].bytes));
    EXPECT_EQ("127.0.0.22:8000", g_sent[0].to);
}

TEST_F(KovraService, PayloadLimitIsMtuLess48AndARefusalUsesNoSeq)
{
    for (int mtu : {576, 1400, 1500}) {
        SCOPED_TRACE(mtu);
        service_cfg_set_net_mtu(mtu);
        // Called on every round, with the same address each time.
        add_server("127.0.0.22");
        const uint32_t next = svc->kovra.seq;
        errno = 0;
        // For MTU 1400, a 1353-byte payload is refused and a 1352-byte one is accepted.
        EXPECT_EQ(-1, report((size_t)mtu - 47));
        EXPECT_EQ(EMSGSIZE, errno);
        // A refusal leaves the next sequence number untouched.
        EXPECT_EQ(next, svc->kovra.seq);
        g_sent.clear();
        EXPECT_EQ(0, report((size_t)mtu - 48));
        ASSERT_EQ(1u, g_sent.size());
        EXPECT_EQ(next, seq_of(g_sent[0].bytes));
        EXPECT_EQ((size_t)mtu - 48 + 20, g_sent[0].bytes.size());
        // At MTU 1500 the packet is 1452 + 20 = 1472 bytes, exactly kTransportBuf.
        EXPECT_LE(g_sent[0].bytes.size(), kTransportBuf);
    }
}

TEST_F(KovraService, AReportWithoutServerStaysPendingUntilAPassAfterAServerCame)
{
    // No server is known yet, so the report is only queued.
    ASSERT_EQ(0, report(4));
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(1u, pending());
    add_server("127.0.0.22");
    // At an age of 3999 ms the report is too young to resend; at 4000 ms it goes.
    g_now_ms += 3999;
    pass(10);
    EXPECT_TRUE(g_sent.empty());
    g_now_ms += 1;
    pass(10);
    EXPECT_EQ((std::vector<uint32_t>{0}), sent_seqs());
}

TEST_F(KovraService, OnePassDropsTheExpiredResendsTheAgedAndStopsAtTheYoung)
{
    add_server("127.0.0.22");
    const uint64_t t0 = g_now_ms;
    report(10);  // seq 0, aged 120 s at the pass
    g_now_ms = t0 + 70000;
    report(10);  // seq 1, aged 50 s
    g_now_ms = t0 + 117000;
    report(10);  // seq 2, aged 3 s
    // Kept so the resend of seq 1 can be compared with its first send.
    const std::vector<uint8_t> first_of_1 = g_sent[1].bytes;
    g_sent.clear();
    g_now_ms = t0 + 120000;
    pass(10);
    ASSERT_EQ((std::vector<uint32_t>{1}), sent_seqs());
    EXPECT_EQ(first_of_1, g_sent[0].bytes) << "a resend repeats the first send byte for byte";
    EXPECT_EQ(2u, pending());
    // The pass records its own time as the last resend time.
    EXPECT_EQ(g_now_ms.load(), svc->kovra.last_resend_ts);
    // The expired report is gone: acknowledging it finds nothing; the others are still there.
    deliver(ack(4, 0));
    EXPECT_EQ(2u, pending());
    deliver(ack(4, 1));
    deliver(ack(4, 2));
    EXPECT_EQ(0u, pending());
}

TEST_F(KovraService, AgeLimitsAreInclusiveAt4000And100000)
{
    add_server("127.0.0.22");
    const uint64_t t0 = g_now_ms;
    report(1);  // seq 0
    g_now_ms = t0 + 100000;
    pass(10);
    EXPECT_EQ(1u, pending()) << "100000 ms is still resent";
    g_now_ms = t0 + 100001;
    pass(10);
    EXPECT_EQ(0u, pending());
}

// Twelve reports, 1000 ms apart.
TEST_F(KovraService, TwelveAgedReportsResendTheTenLowestSeqs)
{
    add_server("127.0.0.22");
    for (int i = 0; i < 12; ++i) {
        report(8);
        g_now_ms += 1000;
    }
    g_sent.clear();
    // The youngest report is now 11000 ms old, so all twelve are aged and only the cap limits the
    // pass.
    g_now_ms += 10000;
    pass(KOVRA_RESEND_MAX_PER_PASS);
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), sent_seqs());
    // A resend does not remove anything; only acknowledgements and expiry do.
    EXPECT_EQ(12u, pending());
}

TEST_F(KovraService, OnlyWellFormedAcknowledgementsOfType3Or4Count)
{
    struct row {
        const char *what;
        std::vector<uint8_t> datagram;
        bool acknowledged;
    };
    std::vector<uint8_t> trailing = ack(4, 0, 23);
    trailing.resize(23, 0xEE);
    const std::vector<row> rows = {
        {"type 2", ack(2, 0), false},
        {"type 5", ack(5, 0), false},
        {"length field too long", ack(4, 0, 21), false},
        {"length field too short", ack(4, 0, 19), false},
        {"two bytes only", std::vector<uint8_t>{2, 0}, false},
        {"header cut short", [] { auto d = ack(4, 0, 12); d.resize(12); return d; }(), false},
        {"type 3", ack(3, 0), true},
        {"type 4", ack(4, 0), true},
        {"type 4 with bytes behind the header", trailing, true},
    };
    add_server("127.0.0.22");
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(0, report(4));
        const uint32_t seq = svc->kovra.seq - 1;
        std::vector<uint8_t> d = r.datagram;
        // Every datagram long enough to hold a seq gets the real one, so only type and form decide
        // the result.
        if (d.size() >= 8) memcpy(d.data() + 4, &seq, 4);
        // Cleared so the check below shows whether this datagram counted as a response.
        svc->kovra.last_response_ts = 0;
        g_now_ms += 10;
        deliver(d);
        EXPECT_EQ(r.acknowledged ? 0u : 1u, pending());
        EXPECT_EQ(r.acknowledged ? g_now_ms.load() : 0u, svc->kovra.last_response_ts);
        // A proper acknowledgement empties the queue for the next row.
        deliver(ack(4, seq));
        ASSERT_EQ(0u, pending());
    }
}

TEST_F(KovraService, AnAcknowledgementOfAnUnknownSeqStillRefreshesTheFailoverClock)
{
    add_server("127.0.0.22");
    report(4);
    // 12345 matches no pending report.
    deliver(ack(4, 12345));
    EXPECT_EQ(1u, pending());
    EXPECT_EQ(g_now_ms.load(), svc->kovra.last_response_ts);
}

// Ticks every 500 ms from `from` until used_kovra changes or `limit` passes: the time of the change, or 0.
class KovraFailover : public KovraService {
   protected:
    uint64_t tick_until_switch(uint64_t from, uint64_t limit)
    {
        const kovra_server *first = svc->used_kovra;
        // When nothing switches, g_now_ms ends one step past limit.
        for (g_now_ms = from; g_now_ms <= limit; g_now_ms += 500) {
            tick();
            if (svc->used_kovra != first) return g_now_ms.load();
        }
        return 0;
    }
};

TEST_F(KovraFailover, TwoServersSwitchOnTheFirstTickAtOrAfter17500MsAndTheClockRestarts)
{
    add_server("127.0.0.22");
    add_server("127.0.0.23");
    ASSERT_EQ("127.0.0.22:8000", text_of(svc->used_kovra->addr));
    const uint64_t t0 = g_now_ms;
    report(4);
    // With a report pending, the first tick sets last_response_ts to now.
    tick();  // starts the clock
    EXPECT_EQ(t0, svc->kovra.last_response_ts);
    EXPECT_EQ(t0 + 17500, tick_until_switch(t0 + 500, t0 + 30000));
    EXPECT_EQ("127.0.0.23:8000", text_of(svc->used_kovra->addr));
    // A switch zeroes the clock; the next tick with a report pending starts it again.
    EXPECT_EQ(0u, svc->kovra.last_response_ts);
    // The next switch wraps past the end of the list, back to the first.
    tick();
    const uint64_t restarted = g_now_ms;
    EXPECT_EQ(restarted + 17500, tick_until_switch(restarted + 500, restarted + 30000));
    EXPECT_EQ("127.0.0.22:8000", text_of(svc->used_kovra->addr));
}

TEST_F(KovraFailover, AfterAnAcknowledgementTheSwitchComesNoEarlierThan17500MsLater)
{
    add_server("127.0.0.22");
    add_server("127.0.0.23");
    const uint64_t t0 = g_now_ms;
    report(4);
    tick();
    // A second report keeps something pending after seq 0 is acknowledged, so the clock keeps
    // running.
    report(4);
    g_now_ms = t0 + 10250;
    deliver(ack(4, 0));  // refreshes the clock at t0 + 10250
    // Ticks on the 500 ms grid: the first at or after t0 + 27750 is t0 + 28000.
    EXPECT_EQ(t0 + 28000, tick_until_switch(t0 + 10500, t0 + 40000));
}

TEST_F(KovraFailover, OneServerOnlyRestartsTheClock)
{
    add_server("127.0.0.22");
    const kovra_server *only = svc->used_kovra;
    const uint64_t t0 = g_now_ms;
    report(4);
    tick();
    g_now_ms = t0 + 17500;
    // 17500 ms with no response, but there is no other server to move to.
    tick();
    EXPECT_EQ(only, svc->used_kovra);
    EXPECT_EQ(0u, svc->kovra.last_response_ts);
    tick();
    // The report is still pending, so the next tick starts the clock again.
    EXPECT_EQ(g_now_ms.load(), svc->kovra.last_response_ts);
}

TEST_F(KovraFailover, NothingPendingKeepsTheClockStopped)
{
    add_server("127.0.0.22");
    add_server("127.0.0.23");
    const kovra_server *first = svc->used_kovra;
    // 60 ticks cover 30000 ms with no report pending.
    for (int i = 0; i < 60; ++i) {
        tick();
        g_now_ms += 500;
    }
    EXPECT_EQ(first, svc->used_kovra);
    EXPECT_EQ(0u, svc->kovra.last_response_ts);
}

TEST_F(KovraFailover, ResendPassesRunEvery5000Ms)
{
    add_server("127.0.0.22");
    const uint64_t t0 = g_now_ms;
    report(4);
    g_sent.clear();
    std::vector<uint64_t> resent_at;
    // 43 ticks from t0 to t0 + 21000 in 500 ms steps.
    for (g_now_ms = t0; g_now_ms <= t0 + 21000; g_now_ms += 500) {
        tick();
        if (!g_sent.empty()) resent_at.push_back(g_now_ms.load() - t0);
        g_sent.clear();
    }
    // Passes at 0, 5000, 10000, ...: the report is young at the first two.
    EXPECT_EQ((std::vector<uint64_t>{5000, 10000, 15000, 20000}), resent_at);
}

// Name resolution that never answers (nothing leaves the machine).
int never_resolve(const char *, uint16_t, huro_sk_addrinfo_t *, size_t, huro_mpq_t, huro_mpq_func_argv_t, uintptr_t,
                  ...)
{
    // Returns without ever calling back, so no server address comes from a name.
    return 0;
}

// On a running service: the service timer runs no report step while the network is down, so a report older
// than 100 s survives the outage and goes at the first up tick.
class KovraOnService : public ::testing::Test {
   protected:
    void SetUp() override
    {
        huro_time_set_test_tick(test_tick_ns);
        kovra_service_test_set_send(record_send);
        netc_resolve_host_async = never_resolve;
        service_test_fail_step(SERVICE_TEST_FAIL_NET_SUBSCRIBE);
        g_sent.clear();
        rtc_service_option_t opt = velmo_test::quiet_options();
        ASSERT_EQ(0, velmo_rtc_init("app", &kNoCallbacks, &opt));
    }
    void TearDown() override
    {
        velmo_rtc_fini();
        service_test_fail_step(SERVICE_TEST_FAIL_NONE);
        netc_resolve_host_async = nullptr;
        kovra_service_test_set_send(nullptr);
        huro_time_set_test_tick(nullptr);
    }
    // All handlers null.
    static constexpr velmo_rtc_event_handler_t kNoCallbacks{};
};

TEST_F(KovraOnService, NoPassRunsWhileTheNetworkIsDown)
{
    size_t pending_after_outage = 0;
    velmo_test::on_service([&](rtc_service_t *s) {
        huro_sk_addr_t a{};
        huro_ip_sk_addr_from_string(&a, "127.0.0.22", 8000);
        service_add_kovra_server_ip_unique(s, &a, huro_sk_addr_len(&a), SERVER_TYPE_QUON);
        // Set on the record directly, before any report exists.
        s->net_available = false;
        const uint64_t t0 = g_now_ms;
        kovra_service_send_report_data(&s->kovra, 0, KRT_PROTOBUF, KRL_HIGH, "Event", "x", 1);
        g_sent.clear();
        // 241 steps across 120 s; by the end the report is 120000 ms old, past the 100000 ms
        // limit.
        for (g_now_ms = t0; g_now_ms <= t0 + 120000; g_now_ms += 500) service_timer_step(s);
        pending_after_outage = s->kovra.sent_reports.count;
        EXPECT_TRUE(g_sent.empty());
        s->net_available = true;
        // One step with the network up.
        service_timer_step(s);
        EXPECT_EQ(0u, s->kovra.sent_reports.count) << "the first up tick drops the expired report";
    });
    EXPECT_EQ(1u, pending_after_outage);
}

}  // namespace

/*
 * Tests the receive-side quality analyzer and two smaller calculators. The analyzer holds received
 * sequence numbers in a ring that starts at 1024 slots, grows to cover jumps, and slides once it
 * reaches its maximum. net_rcv_analyzer_update feeds it one packet's sequence number, send and
 * receive timestamps, and a flag that marks original packets. net_rcv_analyzer_analyze turns the
 * held window into loss and jitter figures and then empties it for the next period. The Analyzer
 * type wraps the C object in a unique_ptr. seq_lost_calculator, jitter_calculator smoothing and
 * ipv4_str2i parsing are covered too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "net_rcv_analyzer.h"

namespace {

struct AnalyzerDeleter {
    // net_rcv_analyzer_del takes the address of the pointer, so the deleter passes its local
    // copy's address.
    void operator()(net_rcv_analyzer_t *a) const { net_rcv_analyzer_del(&a); }
};
using Analyzer = std::unique_ptr<net_rcv_analyzer_t, AnalyzerDeleter>;

Analyzer _new_analyzer()
{
    return Analyzer(net_rcv_analyzer_new());
}

// Packets whose transit time never changes.
void _feed_steady(net_rcv_analyzer_t *a, std::initializer_list<uint16_t> seqs)
{
    // Sent at s*20 and received 35 later, so transit never changes and every jitter figure stays
    // 0. The last argument 1 marks each packet as original.
    for (uint16_t s : seqs)
        net_rcv_analyzer_update(a, s, static_cast<uint16_t>(s * 20), static_cast<uint16_t>(s * 20 + 35), 1);
}

TEST(RcvAnalyzer, CreatedEmptyWith1024Slots)
{
    Analyzer a = _new_analyzer();
    EXPECT_EQ(a->capacity, 1024);
    EXPECT_EQ(a->n_matrix_calculated, 0u);
    // With nothing received there is no matrix to report.
    EXPECT_EQ(net_rcv_analyzer_analyze(a.get(), 400), nullptr) << "no packet held";
}

TEST(RcvAnalyzer, OneMissingOfFiveIsTwentyPercentAtEveryThreshold)
{
    Analyzer a = _new_analyzer();
    // Sequences 1..5 are expected and four are held: one missing of five is 20% at every
    // threshold.
    _feed_steady(a.get(), {1, 2, 3, 5});
    const net_rcv_quality_matrix_t *m = net_rcv_analyzer_analyze(a.get(), 400);
    ASSERT_NE(m, nullptr);
    for (uint8_t v :
         {m->lost_bar, m->lost_400, m->lost_800, m->lost_2000, m->lost_orig_400, m->lost_orig_800, m->lost_orig_2000})
        EXPECT_EQ(v, 20);
    EXPECT_EQ(m->jitter_90, 0);
    EXPECT_EQ(m->jitter_95, 0);
    EXPECT_EQ(m->jitter_100, 0);
    EXPECT_EQ(a->n_matrix_calculated, 1u);
    // Analyze clears the received count, so the next call finds nothing and returns null.
    EXPECT_EQ(a->n_pkts_received, 0) << "the next packet opens a new period";
    EXPECT_EQ(net_rcv_analyzer_analyze(a.get(), 400), nullptr);
}

TEST(RcvAnalyzer, DuplicatesAndOutdatedPacketsAreRefusedAndCounted)
{
    Analyzer a = _new_analyzer();
    _feed_steady(a.get(), {10, 11, 12});
    // A duplicate returns 0 and leaves the received count unchanged.
    EXPECT_EQ(net_rcv_analyzer_update(a.get(), 11, 0, 0, 1), 0);
    EXPECT_EQ(a->n_pkts_received, 3);
    EXPECT_EQ(a->n_duplicated, 1);
    // 9 is below the window's lowest sequence 10, so it is counted as outdated.
    EXPECT_EQ(net_rcv_analyzer_update(a.get(), 9, 0, 0, 1), 0);
    EXPECT_EQ(a->n_pkts_received, 3);
    EXPECT_EQ(a->n_outdated, 1);
    net_rcv_analyzer_reset(a.get());
    EXPECT_EQ(a->n_duplicated, 0);
    EXPECT_EQ(a->n_outdated, 0);
    EXPECT_EQ(a->n_pkts_received, 0);
}

TEST(RcvAnalyzer, RetransmissionsCountOnlyInTheOverallFigures)
{
    Analyzer a = _new_analyzer();
    // Flags alternate 1, 0: packets 2 and 4 are passed as retransmissions.
    net_rcv_analyzer_update(a.get(), 1, 0, 10, 1);
    net_rcv_analyzer_update(a.get(), 2, 20, 30, 0);
    net_rcv_analyzer_update(a.get(), 3, 40, 50, 1);
    net_rcv_analyzer_update(a.get(), 4, 60, 70, 0);
    const net_rcv_quality_matrix_t *m = net_rcv_analyzer_analyze(a.get(), 400);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->lost_400, 0);
    // Retransmitted packets count as received in lost_400 but as missing in the lost_orig figures:
    // 2 of 4 = 50.
    EXPECT_EQ(m->lost_orig_400, 50);
}

TEST(RcvAnalyzer, RingGrowsForAJumpAndSlidesOnceItIsFull)
{
    Analyzer a = _new_analyzer();
    _feed_steady(a.get(), {0});
    // Holding 0..1500 needs 1501 slots, more than 1024, so the ring grows to 2048.
    EXPECT_EQ(net_rcv_analyzer_update(a.get(), 1500, 0, 0, 1), 1);
    EXPECT_EQ(a->capacity, 2048);
    EXPECT_EQ(net_rcv_analyzer_update(a.get(), 0, 0, 0, 1), 0) << "seq 0 moved into the new ring";

    // 0..16383 needs exactly 16384 slots, the largest ring, so nothing is skipped yet.
    EXPECT_EQ(net_rcv_analyzer_update(a.get(), 16383, 0, 0, 1), 1);
    EXPECT_EQ(a->capacity, 16384);
    EXPECT_EQ(a->n_pkts_skipped, 0);
    EXPECT_EQ(a->n_pkts_received, 3);

    // 16384 would need 16385 slots, so the window slides by one. Seq 0 drops out, counted once as
    // skipped.
    EXPECT_EQ(net_rcv_analyzer_update(a.get(), 16384, 0, 0, 1), 1);
    EXPECT_EQ(a->capacity, 16384);
    EXPECT_EQ(a->n_pkts_skipped, 1);
    EXPECT_EQ(a->seq_min, 1);
    EXPECT_EQ(a->n_pkts_received, 3) << "seq 0 slid out of the window";
}

TEST(RcvAnalyzer, LostBarAbove400IsTreatedAs400)
{
    Analyzer a = _new_analyzer();
    net_rcv_analyzer_update(a.get(), 1, 0, 100, 1);
    // Transit is 100 for the first packet and 600 for the second, a change of 500.
    net_rcv_analyzer_update(a.get(), 2, 20, 620, 1);  // 500 ms later than the first
    // A threshold of 1000 is read as 400, so lost_bar equals lost_400. The change of 500 is at
    // least 400, so 1 of 2 = 50% counts as lost, while 500 stays below 800.
    const net_rcv_quality_matrix_t *m = net_rcv_analyzer_analyze(a.get(), 1000);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->lost_bar, 50);
    EXPECT_EQ(m->lost_400, 50);
    EXPECT_EQ(m->lost_800, 0);
    EXPECT_EQ(m->jitter_100, 500);
}

// An independent reading of the percentiles: sort every change, take the top tenth.
TEST(RcvAnalyzer, JitterPercentilesMatchASortedReference)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        Analyzer a = _new_analyzer();
        const int n = 1 + static_cast<int>(rng() % 300);
        std::vector<uint16_t> changes;
        uint16_t transit = 0;
        for (int i = 0; i < n; ++i) {
            const uint16_t next = static_cast<uint16_t>(rng() % 900);
            // The first packet has no predecessor, so its change is 0; each later change is the
            // absolute difference from the previous transit.
            changes.push_back(i == 0 ? 0 : static_cast<uint16_t>(std::abs(int(next) - int(transit))));
            transit = next;
            const uint16_t sent = static_cast<uint16_t>(i * 20);
            ASSERT_EQ(net_rcv_analyzer_update(a.get(), static_cast<uint16_t>(500 + i), sent,
                                              static_cast<uint16_t>(sent + next), 1),
                      1);
        }
        std::sort(changes.rbegin(), changes.rend());
        // k is n/10 rounded up: for n = 25, k = 3, so jitter_90 is the third-largest change. For n
        // = 25, k95 = max(1, 34/20) = 1.
        const size_t k = (n + 9) / 10, k95 = std::max(1, (n + 9) / 20);
        // A change of 400 or more counts as lost. lost_400 rounds up: with n = 3 and one such
        // change, (100 + 2) / 3 = 34.
        const uint32_t over_400 = std::count_if(changes.begin(), changes.end(), [](uint16_t d) { return d >= 400; });
        const net_rcv_quality_matrix_t *m = net_rcv_analyzer_analyze(a.get(), 300);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->jitter_100, changes[0]) << n;
        EXPECT_EQ(m->jitter_90, changes[k - 1]) << n;
        EXPECT_EQ(m->jitter_95, changes[k95 - 1]) << n;
        EXPECT_EQ(m->lost_400, (100 * over_400 + n - 1) / n) << n;
    }
}

TEST(RcvAnalyzer, TransitChangeIsTakenAcross16BitWrap)
{
    Analyzer a = _new_analyzer();
    // Transit is taken modulo 65536: 2 - 65530 wraps to 8.
    net_rcv_analyzer_update(a.get(), 1, 65530, 2, 1);  // transit 8
    net_rcv_analyzer_update(a.get(), 2, 10, 30, 1);    // transit 20: change 12
    const net_rcv_quality_matrix_t *m = net_rcv_analyzer_analyze(a.get(), 400);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->jitter_100, 12);
}

// Whatever the peer puts in its sequence numbers, each call stays within the ring and the
// window never outgrows it, so one call touches at most 16384 slots.
TEST(RcvAnalyzer, HostileSequenceNumbersKeepWorkAndMemoryBounded)
{
    std::mt19937 rng(11);
    const std::vector<std::vector<uint16_t>> patterns = {
        {0, 32767, 0, 32767, 65535},             // exactly half the sequence space ahead
        {100, 32867, 32868, 65535, 1, 32768},    // alternating halves
        {0, 16383, 16384, 49151, 49152, 16383},  // ring edge, then far jumps
    };
    // These are the bounds the analyzer keeps on every call: ring at most its maximum, window span
    // below capacity, received no more than capacity.
    auto check = [](const net_rcv_analyzer_t *a) {
        ASSERT_LE(a->capacity, NET_RCV_ANALYZER_CAPACITY_MAX);
        // The span is computed in 16 bits so that a window crossing the wrap is measured
        // correctly.
        ASSERT_LT(static_cast<uint16_t>(a->seq_max - a->seq_min), a->capacity);
        ASSERT_LE(a->n_pkts_received, a->capacity);
    };
    for (const auto &p : patterns) {
        Analyzer a = _new_analyzer();
        for (uint16_t s : p) {
            net_rcv_analyzer_update(a.get(), s, static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng()), rng() & 1);
            check(a.get());
        }
        net_rcv_analyzer_analyze(a.get(), 400);
    }
    Analyzer a = _new_analyzer();
    uint16_t seq = 0;
    for (int i = 0; i < 200000; ++i) {
        switch (rng() % 4) {
            case 0:
                seq = static_cast<uint16_t>(rng());
                break;
            case 1:
                // A jump of 32767 is just under half the sequence space, the most ambiguous
                // forward step.
                seq = static_cast<uint16_t>(seq + 32767);
                break;
            default:
                seq = static_cast<uint16_t>(seq + rng() % 64);
                break;
        }
        net_rcv_analyzer_update(a.get(), seq, static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng()), rng() & 1);
        check(a.get());
        if (i % 5000 == 0) {
            // Even with a random threshold, lost_bar must remain a percentage.
            const net_rcv_quality_matrix_t *m = net_rcv_analyzer_analyze(a.get(), static_cast<uint16_t>(rng()));
            if (m != nullptr) {
                ASSERT_LE(m->lost_bar, 100);
            }
        }
    }
}

TEST(SeqLostCalculator, LossOfTheWindow)
{
    // {1,2,4}: 4 expected, 3 received, so 25. Wrap case: 65534..2 is 5 expected, 4 received, so
    // 20. {1,2,2,2,5}: the extra 2s raise received only up to the 2 expected; then 5 makes 5
    // expected with 3 received, so 40.
    const struct {
        std::vector<uint16_t> seqs;
        uint8_t want;
    } cases[] = {
        {{1, 2, 4}, 25},
        {{}, 100},
        {{7}, 0},
        {{1, 3, 2}, 0},              // late packet fills its gap
        {{1, 3, 3, 3}, 0},           // a same-or-older seq counts while the window has gaps
        {{1, 2, 2, 2, 5}, 40},       // but never beyond the expected count
        {{10, 5, 11}, 0},            // older than the window: ignored
        {{65534, 65535, 0, 2}, 20},  // across the wrap
    };
    for (const auto &c : cases) {
        seq_lost_calculator_t calc = {};
        for (uint16_t s : c.seqs) seq_lost_calculator_update(&calc, s);
        EXPECT_EQ(seq_lost_calculator_analyze(&calc), c.want) << ::testing::PrintToString(c.seqs);
        // Analyze starts a new window, and an empty window reads as 100% loss.
        EXPECT_EQ(calc.n_received, 0);
        EXPECT_EQ(seq_lost_calculator_analyze(&calc), 100) << "a new window starts empty";
    }
}

TEST(SeqLostCalculator, LongWindowIsHalvedAndHostileJumpsStayWithinIt)
{
    seq_lost_calculator_t calc = {};
    // With 20000 consecutive packets the window is halved to stay below 16384 expected; all were
    // received, so loss is 0.
    for (uint32_t s = 0; s < 20000; ++s) seq_lost_calculator_update(&calc, static_cast<uint16_t>(s));
    EXPECT_LT(calc.n_expected, 16384);
    EXPECT_EQ(seq_lost_calculator_analyze(&calc), 0);

    std::mt19937 rng(3);
    for (int i = 0; i < 100000; ++i) {
        seq_lost_calculator_update(&calc, static_cast<uint16_t>(rng()));
        // Random sequence numbers must never push received above expected or expected above 32768.
        ASSERT_LE(calc.n_received, calc.n_expected);
        ASSERT_LE(calc.n_expected, 32768);
        if (i % 1000 == 0) {
            ASSERT_LE(seq_lost_calculator_analyze(&calc), 100);
        }
    }
}

TEST(JitterCalculator, SmoothsTheTransitChangeBySixteenths)
{
    jitter_calculator_t jc = {};
    huro_ts_t now = 1000;
    // The first update only seeds the timestamps: n becomes 1 and j stays 0.
    jitter_calculator_update(&jc, 100, &now);
    EXPECT_EQ(jc.j, 0);
    EXPECT_EQ(jc.n, 1u);
    now += 20;
    jitter_calculator_update(&jc, 120, &now);  // on time
    EXPECT_EQ(jc.j, 0);
    now += 60;
    // Arrival gap 60 against a timestamp gap of 20 is a change of 40, so j += (40 - 0) / 16 = 2.
    jitter_calculator_update(&jc, 140, &now);  // 40 ms late
    EXPECT_EQ(jc.j, 2);
    now += 20;
    jitter_calculator_update(&jc, 160, &now);
    EXPECT_EQ(jc.j, 2) << "(0 - 2) / 16 rounds toward zero";
    now += 20;
    // Arrival gap 20 against a timestamp gap of 40 is a change of magnitude 20, so j += (20 - 2) /
    // 16 = 1, giving 3.
    jitter_calculator_update(&jc, 200, &now);  // 20 ms early
    EXPECT_EQ(jc.j, 3);
    EXPECT_EQ(jc.last_frame_ts, 200);
    EXPECT_EQ(jc.last_got_at, now);
}

TEST(Ipv4Str2i, ExactlyFourDottedNumbersBelow256)
{
    const struct {
        const char *text;
        uint8_t ok;
        uint32_t value;
    } cases[] = {
        {"192.168.1.20", 1, 0xC0A80114},
        {"0.0.0.0", 1, 0},
        {"255.255.255.255", 1, 0xFFFFFFFF},
        {"256.1.1.1", 0, 0},
        {"1.2.3", 0, 0},
        {"1.2.3.4x", 0, 0},
        {"1.2.3.4 5", 0, 0},
        {"a.b.c.d", 0, 0},
        {"", 0, 0},
    };
    for (const auto &c : cases) {
        uint32_t v = 0;
        EXPECT_EQ(ipv4_str2i(c.text, &v), c.ok) << c.text;
        // The value is checked only when parsing succeeds.
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    uint32_t v;
    // A null text is refused.
    EXPECT_EQ(ipv4_str2i(nullptr, &v), 0);
}

}  // namespace

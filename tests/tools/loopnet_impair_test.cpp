// loopnet's impairment layer with a fake clock: loss rates within binomial bounds for a seed, the same seed
// giving the same pattern, bursts of the Gilbert-Elliott model, delay and jitter bounds, reordering,
// duplicates, truncation and corruption that keep the frame parseable, the bottleneck's rate and drop-tail
// queue, the switch for retransmission requests and the command syntax.
// test-links: loopnet_impair
#include <gtest/gtest.h>

#include <cmath>

#include "impair.h"

namespace {

using loopnet::impair_dir;
using loopnet::impair_rule;
using loopnet::impairer;

// A drem-like frame: u16 LE length, u16 server type, u16 URI, then `body` bytes counting up.
std::vector<uint8_t> frame(uint16_t uri, size_t body, uint8_t tag = 0)
{
    const size_t n = 6 + body;
    std::vector<uint8_t> f(n);
    f[0] = static_cast<uint8_t>(n & 0xFF);
    f[1] = static_cast<uint8_t>(n >> 8);
    f[2] = 2;
    f[4] = static_cast<uint8_t>(uri & 0xFF);
    f[5] = static_cast<uint8_t>(uri >> 8);
    for (size_t i = 0; i < body; i++) f[6 + i] = static_cast<uint8_t>(tag + i);
    return f;
}

// Offers `count` datagrams, one per ms, and returns for each whether any copy came out.
std::vector<bool> survivors(impairer &imp, impair_dir dir, uint16_t uri, int count)
{
    std::vector<bool> out;
    const auto f = frame(uri, 100);
    for (int i = 0; i < count; i++) out.push_back(!imp.apply(dir, uri, 1, f.data(), f.size(), i).empty());
    return out;
}

size_t losses(const std::vector<bool> &s)
{
    return static_cast<size_t>(std::count(s.begin(), s.end(), false));
}

// |observed - n p| within 5 standard deviations of the binomial.
void expect_binomial(size_t observed, size_t n, double p)
{
    const double mean = n * p, sd = std::sqrt(n * p * (1 - p));
    EXPECT_NEAR(static_cast<double>(observed), mean, 5 * sd) << "n=" << n << " p=" << p;
}

TEST(LoopnetImpair, WithoutRulesEveryDatagramPassesAtOnceUntouched)
{
    impairer imp(7);
    EXPECT_FALSE(imp.active());
    const auto f = frame(148, 50);
    auto out = imp.apply(impair_dir::to_session, 148, 1, f.data(), f.size(), 1000);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].due, 1000u);
    EXPECT_EQ(out[0].data, f);
    EXPECT_TRUE(imp.counters().empty());
}

TEST(LoopnetImpair, RandomLossFollowsTheRateAndTheSeed)
{
    struct Case {
        double drop;
        uint64_t seed;
    };
    for (const Case c : {Case{0.05, 1}, Case{0.05, 99}, Case{0.20, 3}, Case{0.01, 4}}) {
        impairer imp(c.seed);
        impair_rule r;
        r.drop = c.drop;
        imp.set_rule(impair_dir::to_session, 148, r);
        const auto s = survivors(imp, impair_dir::to_session, 148, 20000);
        expect_binomial(losses(s), s.size(), c.drop);
        EXPECT_EQ(imp.counters().at({0, 148}).dropped, losses(s));

        // The same seed gives the same pattern; other URIs and the other direction are not touched.
        impairer again(c.seed);
        again.set_rule(impair_dir::to_session, 148, r);
        const auto f146 = frame(146, 20);
        std::vector<bool> s2;
        const auto f = frame(148, 100);
        for (int i = 0; i < 20000; i++) {
            // Interleaved traffic of another URI must not shift 148's draws.
            EXPECT_EQ(again.apply(impair_dir::to_session, 146, 1, f146.data(), f146.size(), i).size(), 1u);
            EXPECT_EQ(again.apply(impair_dir::from_session, 148, 1, f.data(), f.size(), i).size(), 1u);
            s2.push_back(!again.apply(impair_dir::to_session, 148, 1, f.data(), f.size(), i).empty());
        }
        EXPECT_EQ(s, s2);
    }
    impairer a(1), b(2);
    impair_rule r;
    r.drop = 0.05;
    a.set_rule(impair_dir::to_session, 25, r);
    b.set_rule(impair_dir::to_session, 25, r);
    EXPECT_NE(survivors(a, impair_dir::to_session, 25, 2000), survivors(b, impair_dir::to_session, 25, 2000));
}

TEST(LoopnetImpair, ReseedRepeatsThePattern)
{
    impairer imp(5);
    impair_rule r;
    r.drop = 0.1;
    imp.set_rule(impair_dir::to_session, 25, r);
    const auto first = survivors(imp, impair_dir::to_session, 25, 3000);
    imp.reseed(5);
    EXPECT_EQ(survivors(imp, impair_dir::to_session, 25, 3000), first);
}

TEST(LoopnetImpair, GilbertElliottLossComesInBursts)
{
    // good -> bad 1 %, bad -> good 25 %: the bad state holds 1/(1+25) of the time, bursts of 4 on average.
    impairer imp(11);
    impair_rule r;
    r.ge_p = 0.01;
    r.ge_r = 0.25;
    imp.set_rule(impair_dir::to_session, 148, r);
    const auto s = survivors(imp, impair_dir::to_session, 148, 200000);
    const double rate = static_cast<double>(losses(s)) / s.size();
    EXPECT_NEAR(rate, 0.01 / 0.26, 0.006);
    size_t bursts = 0;
    for (size_t i = 0; i < s.size(); i++)
        if (!s[i] && (i == 0 || s[i - 1])) bursts++;
    const double mean_burst = static_cast<double>(losses(s)) / bursts;
    EXPECT_GT(mean_burst, 3.4);
    EXPECT_LT(mean_burst, 4.6);
    EXPECT_EQ(imp.counters().at({0, 148}).burst_dropped, losses(s));
}

TEST(LoopnetImpair, DelayAndJitterStayInTheirBoundsAndWithoutJitterKeepTheOrder)
{
    impairer imp(3);
    impair_rule r;
    r.delay_ms = 40;
    r.jitter_ms = 10;
    imp.set_rule(impair_dir::to_session, std::nullopt, r);
    const auto f = frame(25, 30);
    uint64_t lo = UINT64_MAX, hi = 0;
    for (uint64_t now = 0; now < 5000; now++) {
        auto out = imp.apply(impair_dir::to_session, 25, 1, f.data(), f.size(), now);
        ASSERT_EQ(out.size(), 1u);
        lo = std::min(lo, out[0].due - now);
        hi = std::max(hi, out[0].due - now);
    }
    EXPECT_EQ(lo, 30u);  // 5000 draws reach both ends of 21 values
    EXPECT_EQ(hi, 50u);

    impairer fixed(3);
    r.jitter_ms = 0;
    fixed.set_rule(impair_dir::from_session, std::nullopt, r);
    for (uint64_t now = 0; now < 100; now++) {
        auto out = fixed.apply(impair_dir::from_session, 144, 1, f.data(), f.size(), now);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].due, now + 40);
    }
}

TEST(LoopnetImpair, ReorderedDatagramsAreOvertakenByLaterOnes)
{
    impairer imp(8);
    impair_rule r;
    r.reorder = 0.1;
    r.reorder_ms = 20;
    imp.set_rule(impair_dir::to_session, 148, r);
    std::vector<std::pair<uint64_t, int>> arrivals;  // (due, sent index)
    for (int i = 0; i < 2000; i++) {
        const auto f = frame(148, 10, static_cast<uint8_t>(i));
        for (auto &d : imp.apply(impair_dir::to_session, 148, 1, f.data(), f.size(), i)) arrivals.push_back({d.due, i});
    }
    ASSERT_EQ(arrivals.size(), 2000u);
    std::stable_sort(arrivals.begin(), arrivals.end());
    size_t overtaken = 0;
    for (size_t k = 1; k < arrivals.size(); k++) overtaken += arrivals[k].second < arrivals[k - 1].second;
    const uint64_t held = imp.counters().at({0, 148}).reordered;
    expect_binomial(held, 2000, 0.1);
    // Every held datagram arrives after ones sent later (20 ms later, one a ms).
    EXPECT_GE(overtaken, held * 9 / 10);
    EXPECT_GT(overtaken, 0u);
}

TEST(LoopnetImpair, DuplicatesAreIdenticalCopies)
{
    impairer imp(2);
    impair_rule r;
    r.duplicate = 0.3;
    imp.set_rule(impair_dir::to_session, 25, r);
    const auto f = frame(25, 40);
    size_t copies = 0;
    for (int i = 0; i < 4000; i++) {
        auto out = imp.apply(impair_dir::to_session, 25, 1, f.data(), f.size(), i);
        ASSERT_GE(out.size(), 1u);
        ASSERT_LE(out.size(), 2u);
        for (auto &d : out) EXPECT_EQ(d.data, f);
        if (out.size() == 2) {
            EXPECT_LE(out[0].due, out[1].due);
        }
        copies += out.size();
    }
    expect_binomial(copies - 4000, 4000, 0.3);
    EXPECT_EQ(imp.counters().at({0, 25}).duplicated, copies - 4000);
}

TEST(LoopnetImpair, TruncatedAndCorruptedFramesKeepAValidHeader)
{
    impairer imp(4);
    impair_rule r;
    r.truncate = 0.5;
    r.corrupt = 0.5;
    imp.set_rule(impair_dir::from_session, 144, r);
    const auto f = frame(144, 200);
    size_t cut = 0, flipped = 0;
    for (int i = 0; i < 2000; i++) {
        auto out = imp.apply(impair_dir::from_session, 144, 1, f.data(), f.size(), i);
        ASSERT_EQ(out.size(), 1u);
        const auto &d = out[0].data;
        ASSERT_GE(d.size(), 6u);
        ASSERT_LE(d.size(), f.size());
        EXPECT_EQ(d[0] | (d[1] << 8), static_cast<int>(d.size()));  // length field matches
        EXPECT_TRUE(std::equal(d.begin() + 2, d.begin() + 6, f.begin() + 2));
        int bits = 0;
        for (size_t k = 6; k < d.size(); k++) bits += __builtin_popcount(d[k] ^ f[k]);
        EXPECT_LE(bits, 1);
        cut += d.size() < f.size();
        flipped += bits;
    }
    const auto &c = imp.counters().at({1, 144});
    expect_binomial(c.truncated, 2000, 0.5);
    EXPECT_EQ(c.truncated, cut);
    EXPECT_EQ(c.corrupted, flipped);
    expect_binomial(c.corrupted, 2000, 0.5);
}

TEST(LoopnetImpair, BottleneckSendsAtItsRateAndDropsTheTail)
{
    // 800 kbit/s, 10 000-byte queue; 1000-byte datagrams (10 ms each on the link) offered every 2 ms.
    impairer imp(1);
    imp.set_bottleneck(impair_dir::to_session, {800, 10000});
    const auto f = frame(148, 994);
    std::vector<uint64_t> dues;
    size_t lost = 0;
    for (uint64_t now = 0; now < 2000; now += 2) {
        auto out = imp.apply(impair_dir::to_session, 148, 1, f.data(), f.size(), now);
        if (out.empty()) lost++;
        for (auto &d : out) dues.push_back(d.due);
    }
    // At most the link's worth (2 s / 10 ms) plus what the queue held at the end is let through, in order,
    // 10 ms apart.
    ASSERT_FALSE(dues.empty());
    EXPECT_TRUE(std::is_sorted(dues.begin(), dues.end()));
    for (size_t k = 1; k < dues.size(); k++) EXPECT_EQ(dues[k] - dues[k - 1], 10u) << k;
    EXPECT_LE(dues.size(), 200u + 11u);
    EXPECT_GE(dues.size(), 200u);
    EXPECT_EQ(lost + dues.size(), 1000u);
    EXPECT_EQ(imp.counters().at({0, 148}).tail_dropped, lost);
    // The queue fills first: the first 10 offered (the queue's bytes plus the one on the link) all pass.
    EXPECT_EQ(dues.front(), 10u);

    // Below the rate nothing is lost and each datagram leaves after its own transmission time.
    impairer slow(1);
    slow.set_bottleneck(impair_dir::from_session, {800, 10000});
    for (uint64_t now = 0; now < 2000; now += 20) {
        auto out = slow.apply(impair_dir::from_session, 148, 1, f.data(), f.size(), now);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].due, now + 10);
    }
    // Each session has its own link: another uid's datagram does not wait behind this one's queue.
    impairer two(1);
    two.set_bottleneck(impair_dir::to_session, {800, 10000});
    for (int i = 0; i < 5; i++) ASSERT_EQ(two.apply(impair_dir::to_session, 148, 1, f.data(), f.size(), 0).size(), 1u);
    auto own = two.apply(impair_dir::to_session, 148, 2, f.data(), f.size(), 0);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].due, 10u);
    // The other direction has no bottleneck.
    auto other = slow.apply(impair_dir::to_session, 148, 1, f.data(), f.size(), 5000);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].due, 5000u);
}

TEST(LoopnetImpair, RepairSwitchDropsOnlyRequestsFromSessions)
{
    impairer imp(1);
    imp.set_drop_repair_requests(true);
    EXPECT_TRUE(imp.active());
    struct Case {
        impair_dir dir;
        uint16_t uri;
        bool passes;
    };
    for (const Case c : {Case{impair_dir::from_session, 26, false}, Case{impair_dir::from_session, 107, false},
                         Case{impair_dir::to_session, 26, true}, Case{impair_dir::to_session, 107, true},
                         Case{impair_dir::from_session, 145, true}, Case{impair_dir::from_session, 149, true},
                         Case{impair_dir::from_session, 144, true}}) {
        const auto f = frame(c.uri, 20);
        EXPECT_EQ(!imp.apply(c.dir, c.uri, 1, f.data(), f.size(), 0).empty(), c.passes) << c.uri;
    }
    EXPECT_EQ(imp.counters().at({1, 26}).repair_dropped, 1u);
    EXPECT_EQ(imp.counters().at({1, 107}).repair_dropped, 1u);
}

TEST(LoopnetImpair, RuleForOneUidSparesTheOthers)
{
    impairer imp(1);
    impair_rule r;
    r.drop = 1;
    r.uid = 10002;
    imp.set_rule(impair_dir::to_session, 25, r);
    const auto f = frame(25, 20);
    EXPECT_TRUE(imp.apply(impair_dir::to_session, 25, 10002, f.data(), f.size(), 0).empty());
    EXPECT_EQ(imp.apply(impair_dir::to_session, 25, 10001, f.data(), f.size(), 0).size(), 1u);
}

TEST(LoopnetImpair, CommandsSetRulesOrSayWhatIsWrong)
{
    struct Case {
        std::vector<std::string> words;
        bool good;
    };
    const Case cases[] = {
        {{"to", "148", "drop=5"}, true},
        {{"from", "all", "delay=20", "jitter=5", "reorder=2", "dup=1"}, true},
        {{"to", "25", "ge=1,25", "truncate=0.5", "corrupt=0.1", "uid=10002"}, true},
        {{"to", "25", "ge=1,25,80,0.5"}, true},
        {{"to", "148", "off"}, true},
        {{"sideways", "148", "drop=5"}, false},
        {{"to", "70000", "drop=5"}, false},
        {{"to", "148", "drop=101"}, false},
        {{"to", "148", "drop=-1"}, false},
        {{"to", "148", "drop"}, false},
        {{"to", "148", "colour=5"}, false},
        {{"to", "148", "ge=1"}, false},
        {{"to"}, false},
    };
    for (const auto &c : cases) {
        impairer imp(1);
        EXPECT_EQ(imp.parse_rule_command(c.words).empty(), c.good) << c.words.size() << " " << c.words.back();
    }
    impairer imp(1);
    EXPECT_EQ(imp.parse_bottleneck_command({"to", "800"}), "");
    EXPECT_EQ(imp.parse_bottleneck_command({"from", "500", "20000"}), "");
    EXPECT_NE(imp.parse_bottleneck_command({"to", "fast"}), "");
    EXPECT_NE(imp.parse_bottleneck_command({"to", "800", "10"}), "");
    EXPECT_EQ(imp.parse_rule_command({"to", "148", "drop=100"}), "");
    const auto f = frame(148, 20);
    EXPECT_TRUE(imp.apply(impair_dir::to_session, 148, 1, f.data(), f.size(), 0).empty());
    EXPECT_EQ(imp.parse_rule_command({"to", "148", "off"}), "");
    EXPECT_FALSE(imp.apply(impair_dir::to_session, 148, 1, f.data(), f.size(), 0).empty());
    const auto lines = imp.counter_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("impair dir=to uri=148 in=2 out=1 dropped=1 ", 0), 0u) << lines[0];
    // Both datagrams offered count in the bytes, the dropped one too.
    EXPECT_NE(lines[0].find(" in_bytes=" + std::to_string(2 * f.size())), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "bottleneck dir=to kbps=800 queue=30000");
    EXPECT_EQ(lines[2], "bottleneck dir=from kbps=500 queue=20000");
}

}  // namespace

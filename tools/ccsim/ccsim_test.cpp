// Closed-loop figures of the congestion control as built, on simulated time. The bounds were taken
// once from the first faithful run and widened a little; they record how the controller behaves, so a
// change that moves one of them is a behaviour change to look at, not a number to retune.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "ccsim.h"

namespace {

const ccsim::Result &_run(const std::string &name)
{
    static std::map<std::string, ccsim::Result> cache;
    auto it = cache.find(name);
    if (it == cache.end()) {
        const ccsim::Scenario *sc = ccsim::find_scenario(name);
        EXPECT_NE(sc, nullptr) << name;
        it = cache.emplace(name, ccsim::run(*sc)).first;
        ccsim::write_summary(*sc, it->second.summary, stdout);
    }
    return it->second;
}

struct Window {
    uint32_t min_kbps = UINT32_MAX, max_kbps = 0, mean_kbps = 0;
    uint32_t max_queue_ms = 0, mean_recv_kbps = 0;
    bool all_mode_2 = true;
};

Window _window(const ccsim::Result &r, int64_t from_ms, int64_t to_ms)
{
    Window w;
    uint64_t sum = 0, recv = 0, n = 0;
    for (const ccsim::Sample &s : r.samples) {
        if (s.t_ms < from_ms || s.t_ms >= to_ms) continue;
        w.min_kbps = std::min(w.min_kbps, s.target_bps / 1000);
        w.max_kbps = std::max(w.max_kbps, s.target_bps / 1000);
        w.max_queue_ms = std::max(w.max_queue_ms, s.queue_ms);
        w.all_mode_2 = w.all_mode_2 && s.mode == 2;
        sum += s.target_bps / 1000;
        recv += s.recv_kbps;
        ++n;
    }
    if (n > 0) {
        w.mean_kbps = static_cast<uint32_t>(sum / n);
        w.mean_recv_kbps = static_cast<uint32_t>(recv / n);
    }
    return w;
}

TEST(CcSim, SameScenarioSameTrace)
{
    ccsim::Scenario sc = *ccsim::find_scenario("loss-10");
    sc.duration_ms = 20000;
    const ccsim::Result a = ccsim::run(sc);
    const ccsim::Result b = ccsim::run(sc);
    ASSERT_EQ(a.samples.size(), b.samples.size());
    for (size_t i = 0; i < a.samples.size(); ++i) {
        EXPECT_EQ(a.samples[i].target_bps, b.samples[i].target_bps) << i;
        EXPECT_EQ(a.samples[i].queue_bytes, b.samples[i].queue_bytes) << i;
    }
    EXPECT_EQ(a.summary.random_losses, b.summary.random_losses);
}

TEST(CcSim, SteadyLink)
{
    const ccsim::Summary &s = _run("steady").summary;
    // The estimator's start rate (1024 kbit/s) is the first target: the first update's 90 kbit/s stays
    // inside the estimator, which reports "unchanged" while it climbs back below the start rate.
    EXPECT_LE(s.first_push_ms, 500);
    EXPECT_EQ(s.first_push_bps, 1024000u);
    EXPECT_EQ(s.min_target_first_10s, 1024000u);
    // Measured 35.4 s to reach 1.8 Mbit/s.
    EXPECT_GE(s.reach_link_ms, 25000);
    EXPECT_LE(s.reach_link_ms, 50000);
    // It does not settle at the link rate: once the standing queue has become the RTT floor the target
    // keeps rising past 2 Mbit/s (measured 3028 kbit/s over the last 10 s of 120), with the 64 KiB
    // bottleneck queue full (about 260 ms) and the excess dropped.
    EXPECT_GE(s.final_level_bps, 2400000u);
    EXPECT_LE(s.final_level_bps, 4000000u);
    EXPECT_GE(s.final_queue_ms, 200u);
    EXPECT_LE(s.peak_queue_ms, 270u);
    EXPECT_GT(s.link_drops, 1000u);
    EXPECT_EQ(s.pacer_timeouts, 0u);
    EXPECT_EQ(s.error_200, 0u);
}

TEST(CcSim, StepDown)
{
    const ccsim::Summary &s = _run("step-down").summary;
    // Measured 1.5 s from 2 Mbit/s down to below 500 kbit/s.
    EXPECT_GE(s.below_500k_after_event_ms, 500);
    EXPECT_LE(s.below_500k_after_event_ms, 5000);
    // Measured 396 kbit/s; the full 64 KiB queue is about 1 s at 500 kbit/s.
    EXPECT_GE(s.final_level_bps, 300000u);
    EXPECT_LE(s.final_level_bps, 500000u);
    EXPECT_LE(s.peak_queue_ms_after_event, 1100u);
    EXPECT_LE(s.final_queue_ms, 800u);
    EXPECT_EQ(s.pacer_timeouts, 0u);
}

TEST(CcSim, StepUp)
{
    const ccsim::Summary &s = _run("step-up").summary;
    // Measured 23.9 s from the step to 1.8 Mbit/s.
    EXPECT_GE(s.reach_link_after_event_ms, 10000);
    EXPECT_LE(s.reach_link_after_event_ms, 60000);
    EXPECT_GE(s.final_level_bps, 1700000u);
    EXPECT_LE(s.final_level_bps, 2600000u);
    EXPECT_EQ(s.pacer_timeouts, 0u);
}

TEST(CcSim, RandomLoss)
{
    // 2 % and 10 % random loss leave the target near the link: measured 1834 and 1753 kbit/s.
    const ccsim::Summary &l2 = _run("loss-2").summary;
    EXPECT_GE(l2.final_level_bps, 1500000u);
    EXPECT_LE(l2.final_level_bps, 2200000u);
    const ccsim::Summary &l10 = _run("loss-10").summary;
    EXPECT_GE(l10.final_level_bps, 1300000u);
    EXPECT_LE(l10.final_level_bps, 2100000u);
    EXPECT_GT(l10.random_losses, l2.random_losses);
    EXPECT_EQ(l2.pacer_timeouts + l10.pacer_timeouts, 0u);
}

TEST(CcSim, DelaySpike)
{
    const ccsim::Result &r = _run("delay-spike");
    // 380 ms more one-way delay for 5 s: the target falls (measured 1915 -> 1169 kbit/s) and climbs back.
    const Window spike = _window(r, 60000, 70000);
    EXPECT_LT(spike.min_kbps, r.summary.target_before_event_bps / 1000 * 3 / 4);
    EXPECT_GT(spike.min_kbps, 800u);
    EXPECT_GE(r.summary.final_level_bps, 1600000u);
    EXPECT_EQ(r.summary.pacer_timeouts, 0u);
}

TEST(CcSim, CrossTraffic)
{
    const ccsim::Result &r = _run("cross-traffic");
    // 1.5 of 2.5 Mbit/s taken by other traffic from 60 s to 100 s: about 1 Mbit/s gets through, yet the
    // target stays well above it (measured mean 1750 kbit/s, smoothed loss near 43 %, FEC level 1).
    const Window during = _window(r, 70000, 100000);
    EXPECT_GE(during.mean_recv_kbps, 900u);
    EXPECT_LE(during.mean_recv_kbps, 1200u);
    EXPECT_GE(during.mean_kbps, 1400u);
    EXPECT_LE(during.mean_kbps, 2100u);
    // Afterwards it returns to the link rate.
    EXPECT_GE(r.summary.final_level_bps, 2000000u);
}

TEST(CcSim, FirstUpdateDipWithChannelLimits)
{
    // With the channel's own limits (start 0) the first target is the estimator's first update,
    // 35 kbit/s, raised to the 50000 bit/s floor, after about a second.
    const ccsim::Result &r = _run("a1-channel-defaults");
    EXPECT_GE(r.summary.first_push_ms, 900);
    EXPECT_LE(r.summary.first_push_ms, 1500);
    EXPECT_EQ(r.summary.first_push_bps, 50000u);
    // It climbs by about 15 kbit/s a report until the calm-network updates start (measured: below
    // 500 kbit/s until about 21 s, 1.8 Mbit/s at 54.9 s).
    EXPECT_LT(_window(r, 2000, 20000).max_kbps, 500u);
    EXPECT_GE(r.summary.reach_link_ms, 40000);
    EXPECT_LE(r.summary.reach_link_ms, 60000);
    EXPECT_EQ(r.summary.pacer_timeouts, 0u);
}

TEST(CcSim, FirstUpdateDipReachesThePacerTimeOut)
{
    // An encoder that keeps sending 1024 kbit/s into a pacer paced for 50 kbit/s: the queue reaches
    // its 1000 ms time-out once and the application gets error 200.
    const ccsim::Summary &s = _run("a1-fixed-encoder").summary;
    EXPECT_GE(s.pacer_timeouts, 1u);
    EXPECT_LE(s.pacer_timeouts, 3u);
    EXPECT_GE(s.error_200, 1u);
    EXPECT_GE(s.peak_pacer_pkts, 100u);
}

TEST(CcSim, RaisedMaximumNeverReachesTheChannel)
{
    const ccsim::Result &r = _run("a2-raise-max");
    // The controller keeps the maximum it was created with: after the maximum is raised to 3 Mbit/s
    // on a 4 Mbit/s link, every target above 1 Mbit/s is refused and the channel stays at 1 Mbit/s.
    const Window after = _window(r, 70000, 180000);
    EXPECT_EQ(after.max_kbps, 1000u);
    EXPECT_EQ(after.min_kbps, 1000u);
}

TEST(CcSim, CopaModeOnTheSteadyLink)
{
    const ccsim::Result &r = _run("steady-cc2");
    // CC 2.0 stays in its own mode (no RTT above 2 s, no deep-buffer detection with a 260 ms queue)
    // and its target climbs far past the link (measured 6016 kbit/s over the last 10 s).
    EXPECT_TRUE(_window(r, 1000, 120000).all_mode_2);
    EXPECT_GE(r.summary.final_level_bps, 4500000u);
    EXPECT_LE(r.summary.final_level_bps, 6564000u);
    EXPECT_EQ(r.summary.pacer_timeouts, 0u);
}

}  // namespace

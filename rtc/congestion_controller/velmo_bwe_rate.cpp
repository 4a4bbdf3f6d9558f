/* The estimator's rate control: the update trigger, the first update, the CC 1.0 rule set (RTT against
 * its floors, the receiver's queueing delay, loss; with a start-up probe, smoothing and a hold-on after
 * a drop), the CC 2.0 Copa-style step with its detection of small-buffer (loss-limited) and
 * large-buffer (delay-limited) links, the common tail and the output. Target = 0.8 × estimate.
 *
 * Arithmetic is done on int64 locals: estimates never go negative, so the unsigned comparisons of
 * the rules read the same, and no intermediate value can wrap. */
#include <algorithm>
#include <cmath>

#include "congestion_controller/velmo_bwe.h"
#include "congestion_controller/velmo_bwe_internal.h"
#include "rsfec/fec_ratio.h"

using namespace velmo_bwe;

namespace {

// Used as the send ceiling when max_bitrate_send_kbps_ is 0; _check_bandwidth turns it into an
// estimate ceiling of 800 / 0.8 = 1000.
constexpr int64_t kDefaultMaxKbps = 800;
// Copied into safeTargetBitrate during CC 2.0 slow start. From then on safe() reads it as the
// floor for the loss- and delay-limited decisions.
constexpr int64_t kSafeTargetBitrate = 312;
// Upper bound of _random_loss_lockout_ms. Count 1 gives 5000 ms, count 2 gives 20000 ms, and count
// 3 or more is capped here.
constexpr int64_t kRandomLossLockoutMaxMs = 60000;
constexpr int64_t kRandomLossLockoutUnitMs = 5000;
// Both the time since the last congestion and the time since the last probe must reach this before
// _back_to_copa returns to CC 2.0.
constexpr int64_t kBackToCopaQuietMs = 10001;
// Cap for the doubling of the CC 2.0 velocity, so repeated doubling cannot overflow the field.
constexpr int32_t kMaxVelocity = 65535;
// With the 0.8 target factor, 2600000 kbit/s gives 2080000 kbit/s, which is 2.08e9 bit/s and still
// below 2^31.
constexpr int64_t kMaxEstimateKbps = 2600000;

/* What one update works on. */
struct Update {
    // Estimator whose targets, levels and recent maximum are read and rewritten by the steps.
    VelmoBwEst *self;
    // All state that persists between updates lives here. Update itself is rebuilt, zeroed, on
    // each Process call.
    BackChannel *bc;
    // Caller's timestamp in milliseconds. The 32-bit stamps are compared through now32().
    int64_t now;
    // Each step rewrites this value. _output clamps it and publishes it as max_video_bandwidth.
    int64_t m;    /* the estimate being moved */
    // Kept so _common_tail and _output can tell a decrease, a hold or an increase from where the
    // update started.
    int64_t prev; /* the estimate when the update began */
    // Lower bound derived from min_bitrate_ / 0.8, or 0 when that is unset or out of range.
    int64_t minc;
    // Upper bound derived from the send maximum / 0.8, capped at kMaxEstimateKbps.
    int64_t maxc;
    // Video sent rate from the channel. Process samples it only while jump_to_CC_2 is set and
    // leaves it 0 otherwise.
    int64_t vsb;
    int32_t level; /* aggressiveness, switched when Copa is enabled */
    // True when level <= 3 and smoothing is already on. In CC 1.0 it selects the live RTT floor
    // V() + 90 instead of L() + 110.
    bool smooth;
    // In _common_tail, a decrease starts a hold-on only if this is set, that is at level < 4.
    bool decline_hold;
    /* Outcome flags of the CC 1.0 step. */
    bool promotion;
    // Set by any delay-table decrease or smooth decrease. Also drives the RTT floor reset.
    bool delay;
    // Set when RTT is low but the queue indicator sits in 60..79. Consecutive holds are counted in
    // consec_hold_for_big_acci.
    bool big_delay_hold;

    // These accessors read the back channel live, so a field changed earlier in the same update is
    // seen by later rules.
    int64_t c() const { return bc->current_round_trip_delay; }
    int64_t a() const { return bc->avg_round_trip_delay; }
    int64_t g() const { return bc->global_round_trip_delay; }
    int64_t L() const { return bc->local_minimal_RTD; }
    int64_t V() const { return bc->local_minimal_RTD_live; }
    int64_t r() const { return bc->bandwidth_send; }
    // Widened before subtracting. _reset_floors moves the base to the current value, which makes
    // this 0 until the indicator grows again.
    int64_t q() const { return int64_t{bc->accumulated_indicator_send} - bc->accumulated_indicator_base_send; }
    int64_t P() const { return bc->prev_est_bw; }
    int64_t safe() const { return bc->safeTargetBitrate; }
    int64_t bn() const { return bc->bottleneckBW; }
    // Clamping to the uint32 range makes a negative argument store 0 instead of wrapping.
    void set_bn(int64_t v) { bc->bottleneckBW = static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX)); }
    double loss() const { return bc->packet_loss_rate_send; }
    double avgloss() const { return bc->average_packet_loss_rate; }
    // Truncated to 32 bits to match the stored 32-bit millisecond stamps.
    uint32_t now32() const { return static_cast<uint32_t>(now); }
};

int64_t _floor(double v)
{
    // Same saturating floor, fixed to int64, so every rule gets NaN-free integer results.
    return floor_sat<int64_t>(v);
}

/* Loss compared to four decimals. */
int64_t _Q(double x)
{
    // Four-decimal fixed point: a loss of 0.12345 becomes 1234. Equality tests then ignore float
    // noise below 0.0001.
    return floor_sat<int64_t>(x * 10000.0);
}

/* 32-bit millisecond stamps compared across a wrap. */
int64_t _since32(uint32_t now, uint32_t then)
{
    // Unsigned subtraction survives a wrap: now = 5 and then = 0xFFFFFFF0 give 21. A then later
    // than now yields a large positive value, not a negative one.
    return static_cast<uint32_t>(now - then);
}

void _reset_floors(BackChannel *bc)
{
    // Moving the base makes q() read 0, so the promotion table starts again from its lowest band.
    bc->accumulated_indicator_base_send = bc->accumulated_indicator_send;
    // Both floors become the current RTT plus 20, held within 15..800. An RTT of 30 gives 50, and
    // an RTT of 900 gives 800.
    const int32_t rtt_floor = std::clamp(bc->current_round_trip_delay + 20, 15, 800);
    bc->local_minimal_RTD = rtt_floor;
    bc->local_minimal_RTD_live = rtt_floor;
}

void _end_holdon(BackChannel *bc, int64_t now)
{
    // -1 marks no active hold-on. The delock stamp starts the 60 s window after which _common_tail
    // clears bwe_holdon_cnt.
    bc->start_bwe_holdon_time = -1;
    bc->delock_bwe_holdon_start_time = now;
}

void _safe_floor(Update &u)
{
    // Applies only once the bottleneck is above twice safeTargetBitrate. With 312, a bottleneck of
    // 700 lifts m to at least 312, while 600 leaves m as it is.
    if (u.bn() > 2 * u.safe()) u.m = std::max(u.m, u.safe());
}

/* ---- Update trigger ---- */

void _time_to_update(Update &u)
{
    // Decides whether this Process call should run a full update by setting b_bandwidth_send.
    // Before that it maintains avg_rtt_min and the time of the last stop of quick increase.
    BackChannel *bc = u.bc;
    // Repeated hold-ons lengthen the wait after a quick-up stop. Counts 0..4 wait 20 s, 5..7 wait
    // 60 s, and more wait 120 s.
    const int64_t hold = bc->bwe_holdon_cnt > 7 ? 120000 : (bc->bwe_holdon_cnt >= 5 ? 60000 : 20000);
    // Requires an earlier update and at least 6 round trips. The count check also keeps the mean
    // below from dividing by zero.
    if (!(bc->last_bw_update_time > 0 && bc->round_trip_count >= 6)) return;
    // Falls back to the mean of all round trips while no average RTT is known.
    const int64_t A = u.a() > 0 ? u.a() : bc->total_round_trip_delay / bc->round_trip_count;
    // Seeded with the first average, then kept as a running minimum.
    if (bc->avg_rtt_min == 0) bc->avg_rtt_min = static_cast<int32_t>(A);
    bc->avg_rtt_min = static_cast<int32_t>(std::min<int64_t>(bc->avg_rtt_min, A));

    // An RTT counts as good only when it is within 50 ms of the smallest average seen.
    const bool good = bc->avg_rtt_min > 0 && u.c() <= bc->avg_rtt_min + 50;
    // With a high average (>= 50) or current (>= 100) RTT, any bad RTT stops quick increase. With
    // low ones, a bad RTT stops it only if the global RTT is also >= 50.
    if (A > 49 || u.c() > 99) {
        if (!good) bc->last_quick_bw_up_stop_time = u.now;
    } else if (!good && !(u.g() < 50)) {
        bc->last_quick_bw_up_stop_time = u.now;
    }
    // Loss of 8% or more also stops quick increase.
    if (bc->packet_loss_rate_send >= 0.08) bc->last_quick_bw_up_stop_time = u.now;
    // A later decrease counts as a stop too, so the hold is measured from whichever came last.
    bc->last_quick_bw_up_stop_time = std::max(bc->last_quick_bw_up_stop_time, bc->last_bw_decrease_time);

    const VelmoBwEst *self = u.self;
    // Every condition must hold: at least max(140, avg_rtt_min) ms since the last update, a fresh
    // RTT and good/bad report, a maximum of at least 300, the hold elapsed, a positive target at
    // least 101 below the maximum, and average loss under 10%.
    if (u.now - bc->last_bw_update_time >= std::max<int64_t>(140, bc->avg_rtt_min) && bc->has_update_rtt &&
        bc->get_good_bad_inf_send_bk && self->max_bitrate_send_kbps_ >= 300 &&
        u.now - bc->last_quick_bw_up_stop_time >= hold && self->target_send_bitrate_ > 0 &&
        int64_t{self->max_bitrate_send_kbps_} - self->target_send_bitrate_ >= 101 &&
        bc->average_packet_loss_rate < 0.1) {
        // _output clears the request flag. The report flag is consumed here so the next request
        // needs a new report.
        bc->b_bandwidth_send = true;
        bc->get_good_bad_inf_send_bk = false;
        BWE_LOG("TimeToUpdateUserBwEst", RTC_LOG_DEBUG, " need change bwe\n");
    }
}

/* ---- CC 1.0 ---- */

void _major_congestion_check(Update &u)
{
    BackChannel *bc = u.bc;
    // Only evaluated when not already flagged and the received rate is more than 150 below the
    // recent maximum.
    if (bc->is_major_congestion || !(u.r() < int64_t{u.self->recent_max_bw_} - 150)) return;
    // Reference is the video sent rate, or the starting estimate when none is known, never above
    // that estimate.
    int64_t x = u.vsb > 0 ? u.vsb : u.prev;
    x = std::min(x, u.prev);
    // With a reference of 1000, a received rate of 850 flags major congestion (1000 > 950), and so
    // does any rate below 600.
    if (x > u.r() + 100 || u.r() < _floor(0.6 * x)) bc->is_major_congestion = true;
}

/* The high- and moderate-RTT tables: above `to_rate_above` the estimate falls to the received rate
 * (or by 1/first_div when it is not above it), above `second_above` by 1/second_div, above 100 by
 * 1/third_div. */
void _delay_decrease(Update &u, int64_t q, int64_t to_rate_above, int64_t first_div, int64_t second_above,
                     int64_t second_div, int64_t third_div)
{
    // In the high-RTT table with q = 220, an estimate above the received rate drops to it.
    // Otherwise it loses 1/16, so 800 becomes 750.
    if (q > to_rate_above) {
        if (u.m > u.r()) {
            u.m = u.r();
            _major_congestion_check(u);
        } else {
            u.m -= u.m / first_div;
        }
    } else if (q > second_above) {
        u.m -= u.m / second_div;
    } else if (q > 100) {
        u.m -= u.m / third_div;
    }
    // Stamped even when q <= 100 left m unchanged. _time_to_update then treats this as a stop of
    // quick increase.
    u.bc->last_bw_decrease_time = u.now;
    u.delay = true;
}

// Runs on the first reports of a fresh estimator, when the received rate differs from the last
// one. It builds init_accu_recv_kbps and jumps the estimate when the start-up RTT spread shows a
// queue already building.
void _start_up_probe(Update &u)
{
    BackChannel *bc = u.bc;
    const int64_t r = u.r();
    // The counter starts at 0 from _first_update, so at most two reports, with steps 0 and -1, do
    // any work. Once it is below -1 the probe is finished.
    if (r == bc->init_prev_recv_kbps || bc->first_time_in_check_bandwidth < -1) return;
    const int32_t step = bc->first_time_in_check_bandwidth;
    bc->first_time_in_check_bandwidth--;
    bc->init_prev_recv_kbps = static_cast<uint32_t>(r);
    // Calm means the start-up RTTs stay close to the floor L(). A calm link never triggers a jump.
    const bool calm = u.a() > 0 && bc->current_round_trip_delay_max < u.L() + 40 && u.a() < u.L() + 20 && u.a() < 100;
    const int64_t rtt_max = bc->init_rtt_max;
    const int64_t rtt_min = bc->init_rtt_min;
    const int64_t avg_min = bc->avg_rtt_min;
    if (step == 0) {
        // Accumulates a quarter of the rate. With r = 400 throughout: the 0.15 seed is 60, this
        // adds 100, and a jump at step 0 adds 240 more, so m = 400.
        bc->init_accu_recv_kbps = static_cast<uint32_t>(_floor(bc->init_accu_recv_kbps + 0.25 * r));
        if (((avg_min > 0 && rtt_max > avg_min + 400) || (rtt_min > 0 && rtt_max > rtt_min + 500)) && rtt_max >= 501 &&
            !calm) {
            bc->init_accu_recv_kbps = static_cast<uint32_t>(_floor(bc->init_accu_recv_kbps + 0.6 * r));
            u.m = bc->init_accu_recv_kbps;
            bc->bw_smooth_switch = true;
            bc->smoothed_bw = static_cast<double>(u.m);
            // -3 ends the probe so step -1 never runs after an early jump.
            bc->first_time_in_check_bandwidth = -3;
            bc->last_bw_decrease_time = u.now;
        }
        return;
    }
    /* step == -1: the third report */
    bc->init_accu_recv_kbps = static_cast<uint32_t>(_floor(bc->init_accu_recv_kbps + 0.6 * r));
    bc->init_loss_max = std::max(bc->init_loss_max, bc->average_packet_loss_rate);
    const bool R1 = avg_min > 0 && rtt_max > avg_min + 250;
    const bool S = rtt_min > 0 && rtt_max > rtt_min + 350;
    const bool acts =
        !calm && ((R1 && rtt_max > avg_min + 400) || ((R1 || S) && bc->init_loss_max > 0.4) ||
                  ((R1 || S) && bc->average_packet_loss_rate > 0.25) || (rtt_min > 0 && rtt_max > rtt_min + 500));
    if (!acts) return;
    double x = bc->init_accu_recv_kbps;
    // Compensates for heavy current loss that did not appear at start-up. At an average loss of
    // 0.25, 400 becomes 533 before the 0.9 division.
    if (bc->average_packet_loss_rate > 0.2 && bc->init_loss_max < 0.3) x /= 1 - bc->average_packet_loss_rate;
    u.m = _floor(x / 0.9);
    bc->bw_smooth_switch = true;
    bc->smoothed_bw = static_cast<double>(u.m);
    bc->last_bw_decrease_time = u.now;
}

// Classic rule set: the RTT against its floor and q() pick an increase, hold or decrease.
// Smoothing, floor resets, the start-up probe, a received-rate floor, a loss cut and a no-RTT
// fallback then adjust the result in that order.
void _cc1_step(Update &u)
{
    BackChannel *bc = u.bc;
    const int64_t q = u.q();
    const int64_t c = u.c(), a = u.a(), L = u.L(), V = u.V();
    // For example, with L = 50 and no smoothing, any RTT under 160 lands in the promotion table.
    const int64_t T = u.smooth ? V + 90 : L + 110;

    // Promotion by queue band. At m = 640: q <= 19 gives 640 + 10 + 15 = 665, and q in 40..59
    // gives 640 + 5 + 6 = 651.
    if (c < T) {
        if (q <= 19) {
            u.m += u.m / 64 + 15;
            u.promotion = true;
        } else if (q <= 39) {
            u.m += u.m / 128 + 9;
            u.promotion = true;
        } else if (q <= 59) {
            u.m += u.m / 128 + 6;
            u.promotion = true;
        } else if (q <= 79) {
            // Queue in 60..79 neither raises nor cuts; it is only counted as a hold.
            u.big_delay_hold = true;
        } else {
            // A large queue cuts by 8% even at low RTT. The branch still reports promotion.
            u.m = _floor(0.92 * u.m);
            u.promotion = true;
        }
    } else if ((a >= 401 && a > L + 280) || (a >= 251 && a > 3 * L + 240)) {
        _delay_decrease(u, q, 200, 16, 150, 32, 64);
    } else if (((a >= 201 && a > L + 180) || (a >= 151 && a > 2 * L)) && a > u.g()) {
        _delay_decrease(u, q, 250, 32, 200, 64, 128);
    }

    bc->consec_burst_loss_cnt = 0;

    /* Smooth decrease when the rule table left the estimate alone. */
    if (bc->bw_smooth_switch && bc->has_update_rtt && u.m == u.prev) {
        if ((bc->current_round_trip_delay_max > V + 140 && a > u.g()) || a > V + 120) {
            u.delay = true;
            // Without smoothing only the delay flag is raised. With it and q <= 80, m stays put
            // but the decrease time is still stamped.
            if (u.smooth) {
                if (q > 150)
                    u.m = u.prev - u.prev / 16;
                else if (q > 80)
                    u.m = u.prev - u.prev / 32;
                bc->last_bw_decrease_time = u.now;
            }
        }
    }

    /* RTT floor reset. */
    const bool ready = bc->bw_smooth_switch && bc->has_update_rtt;
    // Reset conditions: delay with low variance; repeated holds near the floor; or an active
    // hold-on whose cap has been reached while RTT is stable.
    const bool D = u.delay && bc->var_rtt < 3;
    const bool B = u.big_delay_hold && bc->consec_hold_for_big_acci >= 3 && a < V + 50;
    const bool C = bc->start_bwe_holdon_time > 0 && u.m >= bc->curr_holdon_bwe_max && (bc->var_rtt < 3 || a < V + 45);
    // Levels up to 2 reset floors only on a delay with low variance and never end a hold-on here.
    if (u.level <= 2) {
        if (ready && D) _reset_floors(bc);
    } else if (ready && ((bc->var_rtt < 3 && u.big_delay_hold) || D || B || C)) {
        _reset_floors(bc);
        _end_holdon(bc, u.now);
    }

    // Runs after the tables so a start-up jump overrides their result.
    _start_up_probe(u);

    // loss_congestion is always cleared by this path.
    bc->bandwidth_promotion = u.promotion;
    bc->delay_congestion = u.delay;
    bc->loss_congestion = false;
    bc->major_congestion = bc->is_major_congestion;

    /* Never below what the receiver actually got, unless smoothing a decline. */
    if (!(u.level <= 3 && bc->bw_smooth_switch && u.m <= u.prev)) u.m = std::max(u.m, u.r());

    /* Loss cut. */
    int64_t cap = _floor(0.9 * u.m - 20);
    if (u.prev > 0 && u.vsb > 0) cap = std::min(u.vsb, _floor(std::min(0.9 * u.m - 20, 0.9 * u.prev - 20)));
    int64_t A;
    double threshold;
    // Higher aggressiveness tolerates more loss before cutting: level 4 up to 50%, level 3 up to
    // 40% or 30%, lower levels 20%.
    if (u.level == 4) {
        A = 800;
        threshold = 0.5;
    } else if (u.level == 3) {
        A = 300;
        threshold = q < 60 ? 0.4 : 0.3;
    } else {
        A = 300;
        threshold = 0.2;
    }
    const double avgloss = bc->average_packet_loss_rate;
    if (avgloss > threshold || (q > A && avgloss > 0.2)) {
        // Cuts only when twice the received rate is below the cap. With r = 300 and a cap of 880,
        // q = 450 gives 300 and q = 200 gives 600.
        if (2 * u.r() < cap && ((cap > 300 && q > A / 2) || u.r() >= 151)) {
            u.m = q > 400 ? u.r() : 2 * u.r();
            bc->last_bw_decrease_time = u.now;
        }
    }

    /* Reports keep coming but no round trip is measured: trust the received rate. */
    if (bc->has_update_rtt) {
        // A measured RTT clears the fallback accumulation.
        bc->bandwidth_send_congestion_total = 0;
        bc->no_update_rtt_counter = 0;
    } else {
        bc->bandwidth_send_congestion_total += static_cast<uint32_t>(u.r());
        bc->no_update_rtt_counter++;
        // After 5 reports without an RTT, e.g. 100 kbit/s each with m = 1000: 880 > 200, so m
        // drops to 200 and the count starts over.
        if (bc->no_update_rtt_counter >= 5) {
            const int64_t mean = bc->bandwidth_send_congestion_total / bc->no_update_rtt_counter;
            if (mean >= 81 && 0.9 * u.m - 20 > 2 * mean) {
                u.m = 2 * mean;
                bc->last_bw_decrease_time = u.now;
                bc->bandwidth_send_congestion_total = 0;
                bc->no_update_rtt_counter = 0;
            }
        }
    }

    // Extra smooth mode allows a lower floor; an estimate at or under it is raised to it.
    const int64_t lowest = bc->extra_smooth_mode_ ? 35 : 49;
    if (u.m <= lowest) u.m = lowest;
}

/* ---- CC 2.0 ---- */

void _update_max_video_bandwidth(Update &u, bool large_congestion)
{
    // Large-buffer case halves. With a bottleneck of 600 and P = 1000 it gives 300; otherwise 0.8
    // × P with the safeTargetBitrate floor.
    if (large_congestion) {
        u.m = _floor(std::min(0.5 * u.bn(), 0.5 * u.P()));
    } else {
        u.m = _floor(0.8 * u.P());
        if (u.bn() > 2 * u.safe()) u.m = std::max(u.safe(), u.m);
    }
}

/* n^n × 5000 ms, saturating at the 60 s cap (n >= 3 already exceeds it). */
int64_t _random_loss_lockout_ms(int32_t n)
{
    // A zero count means no lockout, so the lockout ends as soon as time passes the last
    // random-loss stamp.
    if (n <= 0) return 0;
    int64_t v = kRandomLossLockoutUnitMs;
    for (int32_t i = 0; i < n; i++) {
        v *= n;
        if (v >= kRandomLossLockoutMaxMs) return kRandomLossLockoutMaxMs;
    }
    return v;
}

// Abandons a detection in progress and makes the current losses the new comparison baseline.
void _shallow_restart(BackChannel *bc)
{
    bc->detectLimitedBandwidthShallowBuffers = false;
    bc->isNonLossCongestion = false;
    bc->lossDetectionTimes = 0;
    bc->isReachLossRatePeak = false;
    bc->lastDetectedLossRate = bc->packet_loss_rate_send;
    bc->lastDetectedAvgLossRate = bc->average_packet_loss_rate;
}

// Detects a loss-limited link with a shallow buffer. It starts on very high average loss, then
// runs up to five cut-and-compare rounds. Rising losses mean random loss; steady or falling losses
// mean real congestion. After a loss-limited verdict it holds the rate near the bottleneck for a
// while.
void _detect_shallow_buffers(Update &u)
{
    BackChannel *bc = u.bc;
    const double loss = u.loss(), avgloss = u.avgloss();
    // How far the current minimum RTT sits above the static RTT. A large rise points to the
    // deep-buffer detector instead.
    const int64_t rise = int64_t{bc->curMinRtt} - bc->srtt;

    const int64_t lockout = _random_loss_lockout_ms(bc->randomLossAccumulationCount);
    const uint32_t lockout_end = bc->lastRandomLossDetectedTime + static_cast<uint32_t>(lockout);
    // Signed difference of 32-bit stamps: with an end of 0xFFFFFF00 and now = 0x10, the difference
    // is 0x110 > 0, so the lockout has ended.
    const bool lockout_ended = static_cast<int32_t>(u.now32() - lockout_end) > 0;
    if (lockout_ended && bc->randomLossAccumulationCount > 0)
        BWE_LOG("limitRandomLossDetectionTimes", RTC_LOG_DEBUG,
                " uid %u release high random loss trigger limit %d randomLossAccumulationCount %d "
                "lastRandomLossDetectedTime %d currentTime %d limitationDuration %d\n",
                bc->uid, static_cast<int>(lockout_end), bc->randomLossAccumulationCount,
                static_cast<int>(bc->lastRandomLossDetectedTime), static_cast<int>(u.now32()),
                static_cast<int>(lockout));
    // Blocked for uid 0 with valid remote feedback, and while a detection holds the lock.
    const bool allowed = !(bc->uid == 0 && bc->remote_feedback_valid) && !bc->lock_loss_detection;

    if (rise <= 350 && !bc->slowStart && allowed && !bc->detectLimitedBandwidthShallowBuffers &&
        !bc->detectLimitedBandwidthDeepBuffers && lockout_ended && !bc->limitedBandwidthShallowBuffers &&
        avgloss > 0.85) {
        // Snapshot used by the final round's verdict. The bottleneck starts at the received rate,
        // but never below the minimum.
        bc->startTargetBitrate = bc->prev_est_bw;
        bc->startLossRate = loss;
        bc->startAvgLossRate = avgloss;
        u.set_bn(std::max(u.r(), u.minc));
        bc->detectLimitedBandwidthShallowBuffers = true;
        bc->lastDetectedLossRate = loss;
        bc->lastDetectedAvgLossRate = avgloss;
        bc->lossDetectionTimes = 0;
        bc->isReachLossRatePeak = false;
        bc->slowStart = false;
        bc->velocity = 1;
        bc->lock_loss_detection = true;
        BWE_LOG("DetectLimitedBandwidthShallowBuffers", RTC_LOG_INFO,
                " uid %u start detection for limited bandwidth scenario with a small network buffer! current loss "
                "rate %f currentLossRateAfterFEC %f bottleneckBW %d \n",
                bc->uid, loss, bc->after_fec_loss_rate_fd_, static_cast<int>(bc->bottleneckBW));
    }

    // lossDetectionTimes counts rounds: 0 makes the first cut, 1..4 compare and cut again, and 5
    // gives the verdict.
    if (bc->detectLimitedBandwidthShallowBuffers) {
        const int64_t P = u.P();
        const int64_t Ql = _Q(loss), Qa = _Q(avgloss);
        int32_t &t = bc->lossDetectionTimes;
        // Identical losses at four decimals mean no new report. The estimate is held (or cut to
        // 0.6 when loss > 0.7) without using a round.
        if (t != 0 && Qa != 0 && Qa == _Q(bc->lastDetectedAvgLossRate) && Ql == _Q(bc->lastDetectedLossRate)) {
            BWE_LOG("DetectLimitedBandwidthShallowBuffers", RTC_LOG_INFO,
                    " uid %u wait for loss rate update! lastDetectedAvgLossRate %f currentDetectedAvgLossRate %f "
                    "lastDetectedLossRate %f currentDetectedLossRate %f currentLossRateAfterFEC %f bottleneckBW %d \n",
                    bc->uid, bc->lastDetectedAvgLossRate, avgloss, bc->lastDetectedLossRate, loss,
                    bc->after_fec_loss_rate_fd_, static_cast<int>(bc->bottleneckBW));
            u.m = loss > 0.7 ? _floor(std::min(0.6 * u.m, 0.6 * P)) : P;
            _safe_floor(u);
            return;
        }
        // In round 1, a rise in average loss or a non-falling loss counts as a new peak. Resetting
        // t to 0 sends the call through the first-cut branch below, which overrides the cut made
        // here.
        if (t == 1) {
            if (Qa > _Q(bc->lastDetectedAvgLossRate) || Ql >= _Q(bc->lastDetectedLossRate)) {
                // The 0.6 cut applies unless the loss fell more than 0.05 below the last one.
                if (Ql + 500 > _Q(bc->lastDetectedLossRate)) u.m = _floor(0.6 * P);
                _safe_floor(u);
                // When both P and r exceed the bottleneck, the bottleneck moves to the midpoint of
                // r and itself.
                if (P > u.bn() && u.r() > u.bn()) u.set_bn((u.r() + u.bn()) / 2);
                BWE_LOG("DetectLimitedBandwidthShallowBuffers", RTC_LOG_INFO,
                        " uid %u detect a LossRate peak! lastDetectedAvgLossRate %f currentDetectedAvgLossRate %f "
                        "lastDetectedLossRate %f currentDetectedLossRate %f currentLossRateAfterFEC %f \n",
                        bc->uid, bc->lastDetectedAvgLossRate, avgloss, bc->lastDetectedLossRate, loss,
                        bc->after_fec_loss_rate_fd_);
                bc->lastDetectedLossRate = loss;
                bc->lastDetectedAvgLossRate = avgloss;
                t = 0;
                bc->isReachLossRatePeak = false;
            } else if (!bc->isReachLossRatePeak) {
                bc->isReachLossRatePeak = true;
                BWE_LOG("DetectLimitedBandwidthShallowBuffers", RTC_LOG_INFO,
                        " uid %u already reach the LossRate peak! last detected LossRate %f current detected LossRate "
                        "%f currentLossRateAfterFEC %f \n",
                        bc->uid, bc->lastDetectedLossRate, loss, bc->after_fec_loss_rate_fd_);
            }
        }
        // First cut: with P = 1000 and loss 0.9 the estimate becomes 600, and at loss 0.5 it
        // becomes 800.
        if (t == 0) {
            u.m = _floor(P * (loss > 0.7 ? 0.6 : 0.8));
            _safe_floor(u);
            t = 1;
            BWE_LOG("DetectLimitedBandwidthShallowBuffers", RTC_LOG_INFO, " uid %u set first bitrate %d\n", bc->uid,
                    static_cast<int>(u.m));
        } else if (t >= 1 && t <= 4) {
            // Both losses rising despite the cut points to random loss rather than congestion.
            if (Ql > _Q(bc->lastDetectedLossRate) && Qa > _Q(bc->lastDetectedAvgLossRate)) {
                bc->isNonLossCongestion = true;
                BWE_LOG("DetectLimitedBandwidthShallowBuffers", RTC_LOG_INFO,
                        " uid %u random loss fluctuation is detected! %% detection lastDetectedLossRate %f "
                        "currentLossRate %f lastDetectedAvgLossRate %f currentAvgLossRate %f \n",
                        bc->uid, bc->lastDetectedLossRate, loss, bc->lastDetectedAvgLossRate, avgloss);
            } else {
                // Last loss 0.80: a current 0.78 (7800 + 500 > 8000) cuts to 0.6 × P, while 0.70
                // cuts to 0.8 × P.
                u.m = _floor(P * (Ql + 500 > _Q(bc->lastDetectedLossRate) ? 0.6 : 0.8));
                _safe_floor(u);
                BWE_LOG("DetectLimitedBandwidthShallowBuffers", RTC_LOG_INFO,
                        " uid %u %d detection set bitrate %d lastDetectedLossRate %f currentLossRate %f "
                        "currentLossRateAfterFEC %f lastDetectedAvgLossRate %f currentAvgLossRate %f \n",
                        bc->uid, t, static_cast<int>(u.m), bc->lastDetectedLossRate, loss, bc->after_fec_loss_rate_fd_,
                        bc->lastDetectedAvgLossRate, avgloss);
                bc->lastDetectedLossRate = loss;
                bc->lastDetectedAvgLossRate = avgloss;
                t += 1;
                if (t == 5) {
                    const int64_t s = _Q(bc->startLossRate);
                    // Starting loss 0.90: a current 0.50 (5000 > 4500) means random loss. A
                    // current 0.40 is below both 4500 and 8000, so the verdict is loss-limited.
                    if ((s >= 8501 && s / 2 < Ql) || Ql > _floor(bc->startLossRate * 10000 - 1000)) {
                        bc->isNonLossCongestion = true;
                        BWE_LOG("DetectLimitedBandwidthShallowBuffers", RTC_LOG_INFO,
                                " uid %u random loss fluctuation is detected! %d detection startLossRate %f "
                                "currentLossRate %f \n",
                                bc->uid, t, bc->startLossRate, loss);
                    }
                }
            }
        }

        // Random-loss verdict: back to safeTargetBitrate, and the longer lockout applies to the
        // next attempt.
        if (bc->isNonLossCongestion) {
            _shallow_restart(bc);
            bc->limitedBandwidthShallowBuffers = false;
            u.m = u.safe();
            bc->randomLossAccumulationCount++;
            bc->lossCongestionAccumulationCount = 0;
            bc->lastRandomLossDetectedTime = u.now32();
            bc->lock_loss_detection = false;
            BWE_LOG("DetectLimitedBandwidthShallowBuffers", RTC_LOG_INFO,
                    " uid %u not a limited bandwidth scenario with a small network buffer! consecutive random loss "
                    "counts %d set to start taget bitrate %d\n",
                    bc->uid, bc->randomLossAccumulationCount, static_cast<int>(u.m));
        } else if (t >= 5) {
            // Loss-limited verdict starts the hold below, which lasts longer for each consecutive
            // verdict.
            bc->limitedBandwidthShallowBuffers = true;
            bc->randomLossAccumulationCount = 0;
            bc->lossCongestionAccumulationCount++;
            bc->lastLossCongestionDetectedTime = u.now32();
            bc->lock_loss_detection = false;
            BWE_LOG("DetectLimitedBandwidthShallowBuffers", RTC_LOG_INFO,
                    " uid %u Limited Bandwidth scenario with a small network buffer is detected! targetBitrate %d "
                    "bottleneckBandwidth %d currentLossRate %f currentLossRateAfterFEC %f \n",
                    bc->uid, static_cast<int>(u.m), static_cast<int>(bc->bottleneckBW), loss,
                    bc->after_fec_loss_rate_fd_);
            _shallow_restart(bc);
        }
    }

    if (!bc->limitedBandwidthShallowBuffers) return;
    /* Hold on a loss-limited link. */
    const int64_t hold = std::min<int64_t>(45000 * int64_t{bc->lossCongestionAccumulationCount}, 150000);
    const int64_t since = _since32(u.now32(), bc->lastLossCongestionDetectedTime);
    if (since > hold) {
        bc->limitedBandwidthShallowBuffers = false;
        BWE_LOG("holdOnLossCongestionScenario", RTC_LOG_INFO,
                " uid %u release hold on congestion scenario %d lossCongestionAccumulationCount %d "
                "lastLossCongestionDetectedTime %d currentTime %d holdOnTime %d \n",
                bc->uid, 0, bc->lossCongestionAccumulationCount, static_cast<int>(bc->lastLossCongestionDetectedTime),
                static_cast<int>(u.now32()), static_cast<int>(hold));
        return;
    }
    const int64_t P = u.P();
    // Loss still high during the hold trims 5% off the previous estimate.
    if (100 * avgloss > 50 || 100 * loss > 60) {
        u.m = _floor(0.95 * P);
        _safe_floor(u);
        BWE_LOG("holdOnLossCongestionScenario", RTC_LOG_INFO,
                " uid %u set Target bitrate %d for Limited Bandwidth scenario with a small network buffer  "
                "previousTargetBitrate %d averageLossRate %f currentLossRate %f currentLossRateAfterFEC %f \n",
                bc->uid, static_cast<int>(u.m), static_cast<int>(P), avgloss, loss, bc->after_fec_loss_rate_fd_);
        return;
    }
    // The bottleneck drifts 18% toward the received rate when the estimate is well above it.
    if (0.9 * P > u.bn() && u.bn() < u.r()) {
        u.set_bn(_floor(0.82 * u.bn() + 0.18 * u.r()));
        BWE_LOG("timeSensitiveBitrateControl", RTC_LOG_INFO,
                " uid %u set bottleneck bandwidth %d for Limited Bandwidth scenario with a small network buffer  "
                "averageLossRate %f currentLossRate %f currentLossRateAfterFEC %f \n",
                bc->uid, static_cast<int>(bc->bottleneckBW), avgloss, loss, bc->after_fec_loss_rate_fd_);
    }
    // Probes upward, capped at the bottleneck plus a margin that shrinks over time. At s = 0 the
    // cap is bottleneck + 250, at s = 5 it is bottleneck + 188, and from s = 10 on it is the
    // bottleneck.
    u.m = P + 250;
    const int64_t s = since / 1000;
    const int64_t threshold = std::max<int64_t>(-250, _floor(-2.5 * static_cast<double>(s) * static_cast<double>(s)));
    const int64_t cap = u.bn() + threshold + 250;
    if (u.m > cap) {
        u.m = cap;
        BWE_LOG("timeSensitiveBitrateControl", RTC_LOG_INFO,
                " uid %u reach the bottleneck bandwidth %d duration %d bitrateThreshold %d averageLossRate %f "
                "currentLossRate %f currentLossRateAfterFEC %f \n",
                bc->uid, static_cast<int>(bc->bottleneckBW), static_cast<int>(s), static_cast<int>(threshold), avgloss,
                loss, bc->after_fec_loss_rate_fd_);
    }
}

// Clears the deep-buffer detection, including its lock, so a later RTT rise may start a new one.
void _deep_clear(BackChannel *bc)
{
    bc->lock_delay_detection = false;
    bc->isNonDelayCongestion = false;
    bc->detectLimitedBandwidthDeepBuffers = false;
    bc->delayDetectionTimes = 0;
    bc->lastReceivedBR = 0;
    bc->isReachRTTPeak = false;
    bc->lastDetectedRtt = 0;
    bc->startDetectedRtt = 0;
}

// isCongestion makes _check_bandwidth take the CC 1.0 path until _back_to_copa clears it.
void _switch_to_cc1(Update &u)
{
    BackChannel *bc = u.bc;
    bc->jump_to_CC_1 = 1;
    bc->jump_to_CC_2 = 0;
    bc->velocity = 1;
    bc->delta = 1.0f;
    u.self->switched_algorithm_sensitive_level = 3;
    u.self->bandwidth_aggressive_level_ = 3;
    bc->isCongestion = true;
}

// Detects a bandwidth-limited link with a deep buffer from a raised minimum RTT. It runs up to
// four rounds of cuts while tracking RTT peaks and received-rate jumps. It ends with a return to
// the start rate, or a handover to CC 1.0 at a bottleneck-based estimate.
void _detect_deep_buffers(Update &u)
{
    BackChannel *bc = u.bc;
    const int64_t c = u.c(), srtt = bc->srtt, r = u.r(), P = u.P();
    // Nothing is done without a current RTT or while the static RTT is unset.
    if (c == 0 || srtt == kNoRtt) return;

    // An RTT over 2 s skips detection and hands over to CC 1.0 at once. The stamps here start the
    // 10 s quiet period _back_to_copa waits for.
    if (c > 2000) {
        _switch_to_cc1(u);
        u.m = std::max(u.safe(), _floor(0.5 * P));
        bc->slowStart = false;
        if (bc->bottleneckBW == 0) u.set_bn(r);
        bc->lastProbeTime = bc->lastCongestionTime = u.now32();
        bc->isNonDelayCongestion = false;
        bc->detectLimitedBandwidthDeepBuffers = false;
        bc->delayDetectionTimes = 0;
        bc->lastReceivedBR = 0;
        bc->isReachRTTPeak = false;
        bc->lastDetectedRtt = 0;
        bc->startDetectedRtt = 0;
        BWE_LOG("DetectLimitedBandwidthScenarioWithLNBEntry", RTC_LOG_INFO,
                " uid %u Limitted Bandwidth scenario with a large network buffer is detected! Current Delay %d "
                "Detected Time %d, reset CC 1.0\n",
                bc->uid, static_cast<int>(c), static_cast<int>(u.now32()));
        return;
    }

    // Starts when the minimum RTT is at least 351 ms above the static RTT and no shallow-buffer
    // detection or hold is active.
    if (!(bc->uid == 0 && bc->remote_feedback_valid) && !bc->lock_delay_detection &&
        !bc->detectLimitedBandwidthShallowBuffers && !bc->limitedBandwidthShallowBuffers &&
        !bc->detectLimitedBandwidthDeepBuffers && int64_t{bc->curMinRtt} - srtt >= 351) {
        bc->startTargetBitrate = static_cast<int32_t>(P);
        u.set_bn(std::max(std::min(P, r), u.minc));
        BWE_LOG("DetectLimitedBandwidthScenarioWithLNBEntry", RTC_LOG_INFO,
                " uid %u start detection for limited bandwidth scenario with a deep buffer! Current MinRTT %d Static "
                "RTT %d bottleneckBW %d\n",
                bc->uid, bc->curMinRtt, bc->srtt, static_cast<int>(bc->bottleneckBW));
        bc->slowStart = false;
        bc->velocity = 1;
        bc->lock_delay_detection = true;
        bc->detectLimitedBandwidthDeepBuffers = true;
        bc->lastDetectedRtt = bc->startDetectedRtt = static_cast<int32_t>(c);
        bc->lastReceivedBR = static_cast<int32_t>(r);
        bc->delayDetectionTimes = 0;
        bc->isReachRTTPeak = false;
    }
    if (!bc->detectLimitedBandwidthDeepBuffers) return;

    int32_t &t = bc->delayDetectionTimes;
    // A maximum RTT more than 250 above the static RTT selects the halving rule in
    // _update_max_video_bandwidth.
    const bool large = int64_t{bc->current_round_trip_delay_max} - srtt > 250;
    bool settled = false; /* went straight to the verdict */
    // While RTT is under 500, a received-rate jump of over 1000 either way, or one over twice the
    // estimate, means the limit was transient.
    if (t > 0 && c < 500 &&
        (r > int64_t{bc->lastReceivedBR} + 1000 || (u.m > 350 && r > 2 * u.m) || r + 1000 < bc->lastReceivedBR)) {
        bc->isNonDelayCongestion = true;
        if (P > u.bn()) u.set_bn((std::min(P, r) + u.bn()) / 2);
        BWE_LOG("DetectTransientLimitedBandwidthScenario", RTC_LOG_INFO,
                " uid %u detected a transient limited bandwidth scenario with a large network buffer! last receiving "
                "bitrate %d current receiving bitrate %d bottleneck bandwidth %d \n",
                bc->uid, bc->lastReceivedBR, static_cast<int>(r), static_cast<int>(bc->bottleneckBW));
        settled = true;
    } else if (t > 0 && c == bc->lastDetectedRtt) {
        _update_max_video_bandwidth(u, large);
        BWE_LOG("DetectLimitedBandwidthDeepBuffers", RTC_LOG_INFO,
                " uid %u wait for rtt update! last detected RTT %d current detected RTT, current_round_trip_delay %d\n",
                bc->uid, bc->lastDetectedRtt, static_cast<int>(c));
        settled = true;
    }
    if (!settled) {
        if (t == 1) {
            if (c < bc->lastDetectedRtt) {
                if (!bc->isReachRTTPeak) {
                    bc->isReachRTTPeak = true;
                    BWE_LOG("DetectLimitedBandwidthDeepBuffers", RTC_LOG_INFO,
                            " uid %u already reach the RTT peak! last detected RTT %d current detected RTT %d\n",
                            bc->uid, bc->lastDetectedRtt, static_cast<int>(c));
                }
            } else if (c > bc->lastDetectedRtt) {
                // A new RTT peak pulls the bottleneck to the midpoint with the received rate when
                // the rate is below bottleneck + 500. For example, a bottleneck of 800 with r =
                // 600 gives 700.
                if (u.bn() + 500 > r) u.set_bn((r + u.bn()) / 2);
                BWE_LOG("DetectLimitedBandwidthDeepBuffers", RTC_LOG_INFO,
                        " uid %u detect a RTT peak! last detected RTT %d current detected RTT %d bottleneckBW %d\n",
                        bc->uid, bc->lastDetectedRtt, static_cast<int>(c), static_cast<int>(bc->bottleneckBW));
                bc->lastDetectedRtt = bc->startDetectedRtt = static_cast<int32_t>(c);
                bc->lastReceivedBR = static_cast<int32_t>(r);
                t = 0;
                bc->isReachRTTPeak = false;
            }
        }
        if (t == 0) {
            _update_max_video_bandwidth(u, large);
            BWE_LOG("DetectLimitedBandwidthDeepBuffers", RTC_LOG_INFO, " uid %u first time set bitrate %d \n", bc->uid,
                    static_cast<int>(u.m));
            t = 1;
        } else if (t >= 1 && t <= 3) {
            BWE_LOG("DetectLimitedBandwidthScenarioProcessWithLNB", RTC_LOG_INFO,
                    " uid %u %d detection! lastDetectedRtt %d current Rtt %d\n", bc->uid, t, bc->lastDetectedRtt,
                    static_cast<int>(c));
            // An RTT that rose by 50 or more, or did not fall while staying over 90 above the
            // static RTT, is treated as fluctuation, not queueing.
            if (c >= bc->lastDetectedRtt + 50 || (c >= bc->lastDetectedRtt && c > srtt + 90)) {
                bc->isNonDelayCongestion = true;
                BWE_LOG("DetectLimitedBandwidthScenarioProcessWithLNB", RTC_LOG_INFO,
                        " uid %u RTT random fluctuation is detected! %d detection lastDetectedRtt %d current Rtt %d\n",
                        bc->uid, t, bc->lastDetectedRtt, static_cast<int>(c));
            } else {
                _update_max_video_bandwidth(u, large);
                bc->lastDetectedRtt = static_cast<int32_t>(c);
                bc->lastReceivedBR = static_cast<int32_t>(r);
            }
            t += 1;
            // After three rounds the RTT must have fallen by at least 90 from the start. From 600
            // to 520 it has not (600 < 610), so the base RTT is taken to have moved.
            if (t == 4 && bc->startDetectedRtt < c + 90) {
                bc->isNonDelayCongestion = true;
                BWE_LOG("DetectLimitedBandwidthScenarioProcessWithLNB", RTC_LOG_INFO,
                        " uid %u Base RTT migration is detected! %d detection firstDetectedRtt %d current Rtt %d\n",
                        bc->uid, t, bc->startDetectedRtt, static_cast<int>(c));
            }
        }
    }

    if (bc->isNonDelayCongestion) {
        u.m = u.safe();
        BWE_LOG("DetectLimitedBandwidthDeepBuffers", RTC_LOG_INFO,
                " uid %u not a limited bandwidth scenario is detected! set to start taget bitrate %d\n", bc->uid,
                static_cast<int>(u.m));
        _deep_clear(bc);
    } else if (t >= 4) {
        bc->lastProbeTime = bc->lastCongestionTime = u.now32();
        BWE_LOG("DetectLimitedBandwidthDeepBuffers", RTC_LOG_INFO,
                " uid %u Limited Bandwidth scenario with a large network buffer is detected! Target bitrate %d "
                "Current MinRTT %d Static RTT %d Bottleneck Bandwidth %d Detected Time %d\n",
                bc->uid, static_cast<int>(u.m), bc->curMinRtt, bc->srtt, static_cast<int>(bc->bottleneckBW),
                static_cast<int>(u.now32()));
        // Final estimate: max(0.8 × bottleneck, 0.5 × P) while RTT is still high; the bottleneck
        // itself when RTT is near static or a small estimate lags far behind; never below
        // safeTargetBitrate.
        if (c > srtt + 250)
            u.m = _floor(std::max(0.8 * u.bn(), 0.5 * P));
        else if ((c < srtt + 90 && u.m < u.bn()) || (u.m <= 249 && u.m + 400 < u.bn()))
            u.m = u.bn();
        u.m = std::max(u.safe(), u.m);
        _switch_to_cc1(u);
        _deep_clear(bc);
        BWE_LOG("DetectLimitedBandwidthDeepBuffers", RTC_LOG_NOTICE, " uid %u Reset to CC 1.0 !\n", bc->uid);
    }
}

// Copa-style step. It decides up or down from the queueing delay, adapts velocity and delta, and
// applies a slow-start multiplier or a bounded step. Then it caps by the video rate and runs the
// buffer detectors, either of which can replace the result.
void _cc2_step(Update &u)
{
    VelmoBwEst *self = u.self;
    BackChannel *bc = u.bc;
    const int64_t c = u.c();
    const double loss = u.loss(), avgloss = u.avgloss();

    // Every CC 2.0 step resets both levels to 5 and marks CC 2.0 in the back channel.
    bc->test = true;
    self->switched_algorithm_sensitive_level = 5;
    self->bandwidth_aggressive_level_ = 5;
    bc->jump_to_CC_1 = 0;
    bc->jump_to_CC_2 = 1;

    /* Up while the queueing delay (c - baseRtt) stays small relative to the estimate. */
    const int32_t lhs = static_cast<int32_t>(static_cast<uint32_t>(c * 12000));
    const float rhs = static_cast<float>(c - bc->baseRtt) * bc->delta * static_cast<float>(u.m);
    const bool up = static_cast<float>(lhs) > rhs;
    BWE_LOG("CheckUserBandwidth", RTC_LOG_DEBUG,
            " uid %u compute increase: %d current RTT %d base RTT %d delta %.2f max bandwidth %d\n", bc->uid,
            up ? 1 : 0, static_cast<int>(c), bc->baseRtt, bc->delta, static_cast<int>(u.m));

    // First value seeds the average, then an 80/20 moving average follows.
    const int64_t bsf = bc->bandwidth_send_fixed;
    bc->avgBandwidth = bc->avgBandwidth == 0 ? static_cast<int32_t>(bsf)
                                             : static_cast<int32_t>(_floor(0.8 * bc->avgBandwidth + 0.2 * bsf));

    // Up and down decisions are tallied over a window of twice the RTT.
    bc->curDirection += up ? 1 : -1;
    // Any reversal against the last window's direction drops velocity back to 1.
    if (bc->velocity > 1 && ((up && bc->prevDirection < 0) || (!up && bc->prevDirection > 0))) {
        bc->velocity = 1;
        bc->timeSinceDirection = u.now;
    }
    // When the window ends, a direction that held for more than three RTTs doubles velocity. A
    // mixed window resets it.
    if (u.now - bc->previousUpdateTime >= 2 * c) {
        if ((bc->curDirection < 0 && bc->prevDirection < 0) || (bc->curDirection > 0 && bc->prevDirection > 0)) {
            if (u.now - bc->timeSinceDirection > 3 * c) bc->velocity = std::min(bc->velocity * 2, kMaxVelocity);
        } else {
            bc->velocity = 1;
            bc->timeSinceDirection = u.now;
        }
        bc->prevDirection = bc->curDirection;
        bc->curDirection = 0;
        bc->previousUpdateTime = u.now;
        BWE_LOG("CheckUserBandwidth", RTC_LOG_DEBUG, " uid %u update velocity %d\n", bc->uid, bc->velocity);
    }

    // Loss drives delta: above 30% it doubles (max 2); from 20% to 30% it is kept at most 2; from
    // 19% to 20% it doubles at most once per base RTT; below 19% it becomes delta / (1 + delta),
    // at least 0.5. So 1 becomes 0.5.
    if (loss > 0.3) {
        bc->delta = std::min(2.0f, 2 * bc->delta);
    } else if (loss > 0.2) {
        bc->delta = std::min(2.0f, bc->delta);
    } else if (loss > 0.19) {
        // Bounded like the bands above: a receiver sitting in this band would otherwise drive it to infinity.
        if (bc->previouLossTime < u.now - bc->baseRtt) {
            bc->delta = std::min(2.0f, 2 * bc->delta);
            bc->previouLossTime = u.now;
        }
    } else {
        bc->delta = std::max(0.5f, bc->delta / (1 + bc->delta));
    }
    BWE_LOG("CheckUserBandwidth", RTC_LOG_DEBUG, " uid %u update delta %.2f\n", bc->uid, bc->delta);

    // Slow start multiplies by 1.8 on each up. The first down cuts to 35% and ends it.
    if (bc->slowStart) {
        if (up) {
            u.m = _floor(1.8 * u.m);
        } else {
            bc->slowStart = false;
            u.m = _floor(0.35 * u.m);
        }
        bc->safeTargetBitrate = kSafeTargetBitrate;
        BWE_LOG("calculateSafeTargetBitrate", RTC_LOG_INFO, " uid %u calculate safeTargetBitrate %d \n", bc->uid,
                static_cast<int>(bc->safeTargetBitrate));
        const double worst = std::max(loss, avgloss);
        /* A loss of 1 or more makes the received-rate bound infinite. */
        const bool over_recv = bsf >= 313 && worst < 1 && u.m > _floor(bsf / (1 - worst)) + 300;
        if (over_recv || bc->target_send_bitrate >= u.maxc) {
            bc->slowStart = false;
            BWE_LOG("CheckUserBandwidth", RTC_LOG_INFO, " uid %u slowstart stage ends\n", bc->uid);
        }
        // Slow start also ends when the target reaches 80% of the ceiling.
        if (bc->target_send_bitrate >= 0.8 * u.maxc) {
            bc->slowStart = false;
            BWE_LOG("CheckUserBandwidth", RTC_LOG_INFO,
                    " uid %u slowstart stage ends by targetBitrate grow up to maxBandwidth.\n", bc->uid);
        }
    } else {
        int64_t v, k;
        float d;
        if (up) {
            v = bc->prevDirection > 0 ? bc->velocity : 1;
            // The RTT factor favours short RTTs: c = 100 gives 10, and an RTT of 1000 or more
            // gives 1.
            k = c >= 1 && c <= 999 ? 1000 / c : 1;
            d = bc->delta;
        } else {
            v = bc->prevDirection < 0 ? bc->velocity : 1;
            k = c > u.a() && u.a() > 0 ? c / u.a() : 1;
            d = avgloss < 0.4 ? bc->delta / (1 + bc->delta) : bc->delta;
        }
        // The velocity term uses integer division, so 1 gives 1 and 2 gives 3. With v = 1, c = 100
        // and delta 1, the step is 80 kbit/s, held within 50..300.
        const float raw = static_cast<float>(v * 1500 / 1000) * static_cast<float>(k) * 8.0f / d;
        const int64_t change = std::clamp<int64_t>(floor_sat<int64_t>(raw), 50, 300);
        BWE_LOG("CheckUserBandwidth", RTC_LOG_DEBUG,
                " uid %u compute change %d: velocity %d  magic_number %d delta %.2f\n", bc->uid,
                static_cast<int>(change), static_cast<int>(v), static_cast<int>(k), d);
        if (up) {
            u.m += change;
        } else if (u.m >= 75 && u.m > change) {
            u.m -= change;
        } else {
            /* A step larger than the estimate halves what is left, never below the minimum (an
             * unsigned difference here would turn the decrease into a jump). */
            u.m = std::max(u.minc, (u.m - change) / 2);
            bc->velocity = 1;
            bc->timeSinceDirection = u.now;
        }
    }

    // Bounded by twice the video sent rate for this update.
    u.m = std::min(u.m, 2 * u.vsb);

    // The shallow-buffer detector runs only when configured. The deep-buffer detector always runs
    // last and can override it.
    if (bc->detect_small_network_buffer) _detect_shallow_buffers(u);
    _detect_deep_buffers(u);

    BWE_LOG("CheckUserBandwidth", RTC_LOG_INFO,
            " uid %u Congestion Control Info Velocity %d Increase flag %d Delta %.2f RecvKbps %u SendKbps %u CWND %d "
            "RTT %d Average Bandwidth %d Instant Loss Ratio %.6f LossRateAfterFEC %f\n",
            bc->uid, bc->velocity, up ? 1 : 0, bc->delta, bc->bandwidth_send, static_cast<unsigned>(u.vsb),
            static_cast<int>(u.m), static_cast<int>(c), bc->avgBandwidth, loss, bc->after_fec_loss_rate_fd_);
}

/* The return from CC 1.0 to CC 2.0 once the link has been quiet for 10 s and the estimate has grown
 * 300 kbit/s past the bottleneck found when CC 1.0 took over. */
void _back_to_copa(Update &u)
{
    // Even when this hands back to CC 2.0, the current update still runs _cc1_step. The CC 2.0
    // path starts with the next one.
    BackChannel *bc = u.bc;
    const int64_t since_congestion = _since32(u.now32(), bc->lastCongestionTime);
    const int64_t since_probe = _since32(u.now32(), bc->lastProbeTime);
    const int64_t rtt_variation = int64_t{bc->curMinRtt} - bc->srtt;
    if (since_congestion < kBackToCopaQuietMs || since_probe < kBackToCopaQuietMs || rtt_variation > 49 ||
        !(u.m > u.bn() + 300))
        return;
    // The bottleneck is raised to the current estimate, so the next return requires another 300 of
    // growth.
    u.set_bn(u.m);
    BWE_LOG("BackToCopa", RTC_LOG_NOTICE,
            " uid %u Reset to CC 2.0! Target Bitrate %d Bottleneck Bandwidth %d RTT Variation %d Current MinRTT %d "
            "BaseRTT %d ProbeInterval %d lastCongestionInterval %d \n",
            bc->uid, static_cast<int>(u.m), static_cast<int>(bc->bottleneckBW), static_cast<int>(rtt_variation),
            bc->curMinRtt, bc->baseRtt, static_cast<int>(since_probe), static_cast<int>(since_congestion));
    bc->isCongestion = false;
    bc->jump_to_CC_1 = 0;
    bc->jump_to_CC_2 = 1;
    u.self->switched_algorithm_sensitive_level = 5;
    u.self->bandwidth_aggressive_level_ = 5;
}

void _first_update(Update &u)
{
    VelmoBwEst *self = u.self;
    BackChannel *bc = u.bc;
    // Leaves the "first" value 1 for the start-up probe counter, which then starts at 0.
    bc->first_time_in_check_bandwidth = 0;
    // A previous target means a resumed estimator, which skips the start-up probe.
    if (bc->prev_target_send_br > 0) {
        bc->first_time_in_check_bandwidth = -3; /* a resumed estimator skips the start-up probe */
    } else {
        // Seed of the start-up accumulation, 15% of the received rate.
        bc->init_accu_recv_kbps = static_cast<uint32_t>(_floor(0.15 * u.r()));
        bc->init_prev_recv_kbps = static_cast<uint32_t>(u.r());
    }
    // With both earlier values known, the estimator resumes where it was.
    if (bc->prev_target_send_br > 0 && bc->prev_est_bw > 0) {
        u.m = bc->prev_est_bw;
        bc->target_send_bitrate = bc->prev_target_send_br;
        return;
    }
    int64_t s = self->prev_target_send_br_;
    if (s <= 0) {
        const int64_t M = self->max_bitrate_send_kbps_ != 0 ? self->max_bitrate_send_kbps_ : 750;
        // Start rate from the ceiling: 2000 gives 1000, then capped to 400; an unset ceiling uses
        // 750, giving 350; ceilings up to 600 give 200. start_kbps_ overrides, and the maximum
        // still caps it.
        s = M >= 1000 ? M / 2 : (M >= 601 ? 350 : 200);
        s = std::min<int64_t>(s, 400);
        if (self->start_kbps_ > 0) s = self->start_kbps_;
        if (self->max_bitrate_send_kbps_ != 0) s = std::min<int64_t>(s, self->max_bitrate_send_kbps_);
        self->prev_target_send_br_ = static_cast<int32_t>(s);
    }
    bc->prev_target_send_br = static_cast<int32_t>(s);
    bc->target_send_bitrate = static_cast<int32_t>(s);
    // The estimate starts at a ninth of the start rate, e.g. 350 gives 38. _output then derives
    // the published target from it.
    u.m = floor_sat<int64_t>(static_cast<float>(s) / 9.0f);
    bc->prev_est_bw = static_cast<int32_t>(u.m);
}

// Runs after every update path. It maintains the smoothed estimate, starts, holds or ends the
// hold-on, counts minimum hits and good RTTs, resets RTT floors when needed, and caps the estimate
// by the ceiling.
void _common_tail(Update &u)
{
    VelmoBwEst *self = u.self;
    BackChannel *bc = u.bc;
    const int64_t a = u.a(), V = u.V();

    bool X;
    bool smoothing = true;
    // Any decrease turns smoothing on. A hold-on then follows the decline_hold rule; otherwise it
    // follows the smooth flag.
    if (u.m < u.prev) {
        bc->bw_smooth_switch = true;
        X = u.decline_hold;
    } else if (bc->bw_smooth_switch) {
        X = u.smooth;
    } else {
        // Without smoothing, the smoothed value just tracks the estimate.
        bc->smoothed_bw = static_cast<double>(u.m);
        X = u.smooth;
        smoothing = false;
    }
    if (smoothing) {
        const double s = bc->smoothed_bw;
        // Rising values blend 10%, falling ones 20%. A smoothed value of 1000 with m = 500 becomes
        // 900.
        bc->smoothed_bw = u.m >= s ? 0.9f * s + 0.1f * u.m : 0.8f * s + 0.2f * u.m;
    }

    bool started = false;
    // A decline caps further growth at the smoothed estimate, or at the configured maximum when
    // none exists.
    if (X && u.m < u.prev) {
        const double h = bc->smoothed_bw > 0 ? bc->smoothed_bw : self->max_bitrate_send_kbps_;
        const uint32_t hu = floor_sat<uint32_t>(h);
        bc->curr_holdon_bwe_max = hu;
        bc->start_bwe_holdon_time = u.now;
        // A new cap less than 80 above the previous one counts as a repeat. The lower cap is kept:
        // a previous cap of 900 and a new one of 950 count a repeat and keep 900.
        if (int64_t{bc->previous_holdon_bwe_max} + 80 > hu) {
            bc->bwe_holdon_cnt++;
            bc->curr_holdon_bwe_max = std::min(bc->previous_holdon_bwe_max, hu);
        }
        bc->previous_holdon_bwe_max = bc->curr_holdon_bwe_max;
        bc->consec_bwe_up_cnt = 0;
        bc->consec_good_rtt_cnt = 0;
        started = true;
    }
    // Without a hold reason, any running hold-on ends now.
    if (!X && bc->start_bwe_holdon_time != -1) _end_holdon(bc, u.now);
    // Counts consecutive updates that changed the estimate. An unchanged estimate resets the
    // count.
    if (!started) bc->consec_bwe_up_cnt = u.m == u.prev ? 0 : bc->consec_bwe_up_cnt + 1;

    bc->consec_hold_for_big_acci = u.big_delay_hold ? bc->consec_hold_for_big_acci + 1 : 0;
    bc->loss_increase = false;

    // Falling below the minimum clears major congestion and lowers the recent maximum to the
    // minimum.
    if (u.m < u.minc) {
        if (bc->is_major_congestion) {
            bc->is_major_congestion = false;
            self->recent_max_bw_ = static_cast<int32_t>(u.minc);
        }
        const int32_t k = bc->consec_reach_min_bw_cnt++;
        int32_t limit = 0;
        // With a hold reason and RTT 60 or more over the live floor, floors reset only on the 30th
        // consecutive hit. With stable RTT after 3 hits, they reset at once.
        if (X && a >= V + 60) {
            limit = 30;
            if (k >= 3 && bc->has_update_rtt && bc->var_rtt <= 4) {
                limit = 0;
                if (bc->var_rtt <= 1 && bc->start_bwe_holdon_time != -1) _end_holdon(bc, u.now);
            }
        }
        if (k + 1 >= limit) _reset_floors(bc);
    } else {
        bc->consec_reach_min_bw_cnt = 0;
    }

    // Twenty-one consecutive big-queue holds also reset the floors.
    if (bc->consec_hold_for_big_acci >= 21 && bc->current_round_trip_delay_max > 0 && a > 0) _reset_floors(bc);

    // Cleared each update, so the next update sees only its own maximum RTT.
    bc->current_round_trip_delay_max = 0;
    u.m = std::min(u.m, u.maxc);

    /* Good-RTT count, on the CC 1.0 aggressiveness. */
    const int32_t level = self->bandwidth_aggressive_level_;
    const double p = bc->packet_loss_rate_send;
    const int64_t q = u.q(), L = u.L();
    int64_t v, l1, l2, ql;
    if (level < 2) {
        v = bc->var_rtt;
        l1 = p < 0.08 ? 8 : 2;
        l2 = p < 0.08 ? 5 : 2;
        ql = 10;
    } else {
        // Higher levels use RTT variance as a percentage of the average: 6 over 60 gives 10.
        v = a != 0 ? int64_t{bc->var_rtt} * 100 / a : 0;
        l1 = 20;
        l2 = 10;
        ql = 30;
    }
    // Low variance with a small queue adds a good RTT. Variance above the second limit clears the
    // count. Between the two limits, the RTT and queue bands decide.
    if (v <= l1 && q < ql) {
        bc->consec_good_rtt_cnt++;
    } else if (v > l2) {
        bc->consec_good_rtt_cnt = 0;
    } else if (level < 2) {
        if ((q <= 70 && a < 50) || a < 20 || (a < 90 && q < 37)) bc->consec_good_rtt_cnt++;
    } else if ((q <= 80 && a < L + 50) || a < L + 30 || (a < L + 80 && q < 51)) {
        bc->consec_good_rtt_cnt++;
    }

    // A hold-on ends after its time limit (20 s per repeat up to 150 s at low levels, 10 s up to
    // 40 s otherwise) or after enough good RTTs. Until then the estimate stays at or below its
    // cap.
    if (bc->start_bwe_holdon_time != -1) {
        int64_t T, G, gc, uc;
        if (level < 2) {
            T = std::min<int64_t>(20000 * int64_t{bc->bwe_holdon_cnt}, 150000);
            G = 25;
            gc = 8;
            uc = 10;
        } else {
            T = std::min<int64_t>(10000 * int64_t{bc->bwe_holdon_cnt}, 40000);
            G = 10;
            gc = 4;
            uc = 5;
        }
        if (u.now - bc->start_bwe_holdon_time >= T || (bc->consec_bwe_up_cnt >= uc && bc->consec_good_rtt_cnt >= gc) ||
            bc->consec_good_rtt_cnt >= G)
            _end_holdon(bc, u.now);
        else
            u.m = std::min<int64_t>(u.m, bc->curr_holdon_bwe_max);
    } else if (bc->delock_bwe_holdon_start_time > 0 && u.now - bc->delock_bwe_holdon_start_time >= 60001) {
        bc->bwe_holdon_cnt = 0;
    }

    BWE_LOG("CheckUserBandwidth", RTC_LOG_INFO,
            " uid=%u bandwidth_promotion=%d delay_congestion=%d loss_congestion=%d major_congestion=%d CC:%d|%d\n",
            bc->uid, bc->bandwidth_promotion, bc->delay_congestion, bc->loss_congestion, bc->major_congestion,
            bc->jump_to_CC_1, bc->jump_to_CC_2);
}

void _output(Update &u)
{
    VelmoBwEst *self = u.self;
    BackChannel *bc = u.bc;
    // The upper bound is never below the lower one, which std::clamp requires.
    u.m = std::clamp(u.m, u.minc, std::max(u.minc, u.maxc));
    // No increase while the back channel's last target is above the estimator's current target.
    if (u.m > u.prev && u.prev != 0 && self->target_send_bitrate_ > 0 &&
        bc->prev_target_send_br > self->target_send_bitrate_)
        u.m = u.prev;
    // The published target is 80% of the estimate: 1000 gives 800.
    const int32_t t = static_cast<int32_t>(_floor(0.8 * u.m));
    bc->max_video_bandwidth = static_cast<uint32_t>(u.m);
    bc->target_send_bitrate = t;
    BWE_LOG("CheckBandwidth", RTC_LOG_DEBUG, " max_video_bandwidth %u total_rate %d\n", bc->max_video_bandwidth, t);
    bc->prev_target_send_br = t;
    bc->prev_est_bw = static_cast<int32_t>(u.m);
    // A non-decrease clears major congestion and makes this estimate the new recent maximum.
    if (u.m >= u.prev) {
        bc->is_major_congestion = false;
        self->recent_max_bw_ = static_cast<int32_t>(u.m);
    }
    bc->target_bitrate = static_cast<uint32_t>(t);
    // Cleared so the next update needs a fresh RTT.
    bc->has_update_rtt = false;
    bc->last_bw_update_time = u.now;
    self->prev_target_send_br_ = t;
    self->target_send_bitrate_ = t;
    self->target_bitrate_ = t;
    self->max_video_bandwidth_ = static_cast<int32_t>(u.m);
    // Clears the request, so the next update must be triggered again.
    bc->b_bandwidth_send = false;
    // FEC level from the smoothed loss in percent: 0.123 gives 12. Values beyond 255 saturate.
    self->target_fec_level_ =
        fec_ratio_cal_target_native(floor_sat<uint8_t>(100 * bc->average_packet_loss_rate_smooth));
}

void _check_bandwidth(Update &u)
{
    VelmoBwEst *self = u.self;
    BackChannel *bc = u.bc;
    const float max_kbps =
        static_cast<float>(self->max_bitrate_send_kbps_ != 0 ? self->max_bitrate_send_kbps_ : kDefaultMaxKbps);
    /* Bounded so that the target (0.8 × estimate, in bit/s at the output) fits 32 bits. */
    u.maxc = std::min<int64_t>(floor_sat<int64_t>(max_kbps / 0.8), kMaxEstimateKbps);
    u.minc = 0;
    if (self->min_bitrate_ > 0) {
        // A minimum of 100 gives 125. A result outside 1..maxc leaves no lower bound.
        const int64_t x = _floor(self->min_bitrate_ / 0.8);
        if (x >= 1 && x <= u.maxc) u.minc = x;
    }
    BWE_LOG("CheckBandwidth", RTC_LOG_DEBUG, " [%u] bcm_active=%d bwe_active=%d\n", bc->uid, bc->bcm_active,
            bc->bwe_active);

    u.level = self->bandwidth_aggressive_level_;
    // With Copa enabled, a switched level other than -1 overrides the configured aggressiveness.
    if (self->enableCopaCongestionControl && self->switched_algorithm_sensitive_level != -1)
        u.level = self->switched_algorithm_sensitive_level;
    u.smooth = u.level <= 3 && bc->bw_smooth_switch;
    u.decline_hold = u.level < 4;

    // A video rate of 51 or more refreshes the fixed rate as the received rate, bounded by twice
    // the video rate. Otherwise the old value stays.
    if (u.vsb >= 51) bc->bandwidth_send_fixed = static_cast<uint32_t>(std::min(u.r(), 2 * u.vsb));
    // The update starts from the last published estimate.
    u.m = bc->max_video_bandwidth;
    u.prev = u.m;

    if (bc->first_time_in_check_bandwidth == 1) {
        _first_update(u);
    } else if (self->enableCopaCongestionControl && !bc->isCongestion) {
        _cc2_step(u);
    } else {
        if (self->enableCopaCongestionControl) _back_to_copa(u);
        _cc1_step(u);
    }
    _common_tail(u);
    _output(u);
}

}  // namespace

// Entry per tick. It samples the video rate, checks the update trigger outside hold-on, and runs a
// full update only while a request is pending.
void VelmoBwEst_Process(VelmoBwEst *self, int64_t at_time)
{
    if (self == nullptr) {
        RTC_LOG0(RTC_LOG_ERROR, "Check (%s) error\n", "self");
        return;
    }
    BackChannel *bc = self->bc;
    // The video rate is sampled only in CC 2.0. In CC 1.0 it stays 0, so the rules fall back to
    // the previous estimate.
    self->video_sent_br_ = bc->jump_to_CC_2 ? channel_video_kbps_avg(self->ch) : 0;
    self->sent_packets_ = 0;
    // With both components inactive, no estimate is updated.
    if (!bc->bcm_active && !bc->bwe_active) return;
    // Value-initialised, so every outcome flag starts false.
    Update u{};
    u.self = self;
    u.bc = bc;
    u.now = at_time;
    u.vsb = std::max<int64_t>(0, self->video_sent_br_);
    // The trigger is evaluated only while no hold-on is running.
    if (bc->start_bwe_holdon_time <= 0) _time_to_update(u);
    // Nothing else happens until a request flag is set.
    if (!bc->b_bandwidth_send) return;
    _check_bandwidth(u);
}

uint32_t GetMediaTargetBps(uint32_t target_bps, uint8_t fec_ratio)
{
    // Share of the target left for media when FEC is added, in integer percent. A ratio of 3 gives
    // 75, 1 gives 50, and 0 gives all of it.
    const uint32_t k = fec_ratio == 0 ? 100 : 100u * fec_ratio / (fec_ratio + 1u);
    // For example, 1,000,000 bit/s at ratio 3 gives 750,000 bit/s.
    return static_cast<uint32_t>(static_cast<double>(k) * target_bps / 100.0);
}

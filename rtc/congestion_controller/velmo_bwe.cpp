/* The estimator's state, creation, configuration and reset, the record of sent frames, the intake of
 * one back-channel message (round-trip samples from good/bad-picture reports, loss and delay figures
 * from bandwidth reports) and the output query. The rate control is velmo_bwe_rate.cpp. */
#include "congestion_controller/velmo_bwe.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "congestion_controller/back_channel_msg.h"
#include "congestion_controller/velmo_bwe_internal.h"
#include "huro_mm.h"
#include "rtc_channel.h"

using namespace velmo_bwe;

namespace {

// Defaults in bits per second, used by VelmoBwEst_Create for any constraint that is not set.
// VelmoBwEst_SetBitrates divides them by 1000, so they are kept as 50, 6500 and 1024 kbps.
constexpr int64_t kDefaultMinBps = 50000;
constexpr int64_t kDefaultMaxBps = 6500000;
constexpr int64_t kDefaultStartBps = 1024000;
/* A report this many frames before the evaluated range means the receiver lost track. */
constexpr uint32_t kStaleReportFrames = 45;
/* Round-trip samples are bounded so that the 16-sample sum stays within 32 bits. */
constexpr int64_t kMaxRttSample = 100000000;
// Cap on the increase/decrease entries that _rtt_clear_history keeps after every sample. Entries
// beyond 40 are dropped oldest first, and numIncrease or numDecrease is lowered to match.
constexpr int32_t kHistoryMaxPeriods = 40;

// Hooks installed by VelmoBwEst_SetChannelStats; while an entry is null, the matching
// channel_video_kbps_* accessor returns 0.
VelmoBwEstChannelStats g_channel_stats = {nullptr, nullptr};

// Used where going on would dereference a missing configuration or channel; it logs the failed
// condition and aborts the process.
[[noreturn]] void _check_failed(const char *what)
{
    RTC_LOG0(RTC_LOG_ERROR, "Check (%s) error\n", what);
    abort();
}

/* ---- Round-trip samples ---- */

void _rtt_ring_add(BackChannel *bc, int32_t c)
{
    // Keeps a ring of round-trip samples with a running sum. Each new sample replaces the oldest
    // slot, and the sum is corrected by the difference; slots start at 0 after a soft reset. No
    // averages are computed until the ring has been filled once. held_before is the count before
    // this sample, so the sample that fills the last slot is the first to produce them.
    const int32_t held_before = bc->round_trip_count;
    bc->total_round_trip_delay += c - bc->round_trip_delay[bc->round_trip_pos];
    bc->round_trip_delay[bc->round_trip_pos] = c;
    bc->round_trip_pos = (bc->round_trip_pos + 1) % BC_RTT_RING_SIZE;
    if (bc->round_trip_count < BC_RTT_RING_SIZE) bc->round_trip_count++;
    if (held_before + 1 < BC_RTT_RING_SIZE) return;
    // Integer average over the whole ring. It becomes avg_round_trip_delay, which is the reported
    // rtt and the base of the spike test in _update_user_rtt.
    const int32_t a = bc->total_round_trip_delay / BC_RTT_RING_SIZE;
    bc->avg_round_trip_delay = a;
    // global_round_trip_delay is -1 only after a soft reset, so the first full average seeds the
    // global figure and both minima.
    if (bc->global_round_trip_delay < 0) {
        bc->global_round_trip_delay = a;
        bc->local_minimal_RTD = a;
        bc->local_minimal_RTD_live = a;
    } else {
        bc->local_minimal_RTD = std::min(bc->local_minimal_RTD, a);
        bc->local_minimal_RTD_live = std::min(bc->local_minimal_RTD_live, a);
    }
    // Both minima are held within 15..800 ms; a minimum below 15 is raised to 15.
    bc->local_minimal_RTD = std::clamp(bc->local_minimal_RTD, 15, 800);
    bc->local_minimal_RTD_live = std::clamp(bc->local_minimal_RTD_live, 15, 800);
    // Moves halfway toward the newest average on each call: global 100 and average 140 give 120.
    // On the seeding call global already equals a, so it stays a.
    bc->global_round_trip_delay = (bc->global_round_trip_delay + a) / 2;
}

/* Removes history entries older than the window and keeps at most 40 direction periods. */
void _rtt_clear_history(BackChannel *bc, int64_t now)
{
    // _copa_history_add writes times and samples at the same index and count, so the oldest entry
    // of both is found from timeIndex and timeCount. Entries older than now - maxTime are zeroed
    // oldest first, until one inside the window is met.
    const int64_t cutoff = now - bc->maxTime;
    bool base_removed = false;
    while (bc->timeCount > 0) {
        const int32_t oldest = (bc->timeIndex - bc->timeCount + BC_COPA_HISTORY_SIZE) % BC_COPA_HISTORY_SIZE;
        if (bc->times[oldest] >= cutoff) break;
        if (bc->rtts[oldest] <= bc->baseRtt) base_removed = true;
        bc->times[oldest] = 0;
        bc->rtts[oldest] = 0;
        bc->timeCount--;
        if (bc->rttCount > 0) bc->rttCount--;
    }
    // The base is recomputed only when a removed sample could have been the base. It becomes the
    // smallest non-zero sample still held, or returns to kNoRtt if none remain. baseRttChanged
    // records that it moved.
    if (base_removed) {
        int32_t base = kNoRtt;
        for (int32_t i = 0; i < bc->rttCount; i++) {
            const int32_t v = bc->rtts[(bc->rttIndex - 1 - i + 2 * BC_COPA_HISTORY_SIZE) % BC_COPA_HISTORY_SIZE];
            if (v != 0 && v < base) base = v;
        }
        bc->baseRtt = base;
        bc->baseRttChanged = true;
    }
    while (bc->increaseCount > kHistoryMaxPeriods) {
        const int32_t oldest = (bc->increaseIndex - bc->increaseCount + BC_COPA_HISTORY_SIZE) % BC_COPA_HISTORY_SIZE;
        if (bc->increaseBool[oldest])
            bc->numIncrease--;
        else
            bc->numDecrease--;
        bc->increaseBool[oldest] = false;
        bc->increaseTime[oldest] = 0;
        bc->increaseCount--;
    }
}

// Called only when Copa control is on. The sample time is last_good_bad_info_received_time, which
// _proc_good_bad sets before it calls _update_user_rtt, so that order must be kept.
void _copa_history_add(BackChannel *bc, int32_t c)
{
    const int64_t now = bc->last_good_bad_info_received_time;
    bc->times[bc->timeIndex] = now;
    bc->timeIndex = (bc->timeIndex + 1) % BC_COPA_HISTORY_SIZE;
    bc->timeCount = std::min(bc->timeCount + 1, BC_COPA_HISTORY_SIZE);
    bc->rtts[bc->rttIndex] = c;
    bc->rttIndex = (bc->rttIndex + 1) % BC_COPA_HISTORY_SIZE;
    bc->rttCount = std::min(bc->rttCount + 1, BC_COPA_HISTORY_SIZE);

    // A new lowest sample becomes the base. prevMinRtt is set to curMinRtt here, so the direction
    // test below counts this sample's period as not increasing.
    if (c < bc->baseRtt) {
        bc->prevMinRtt = bc->curMinRtt;
        bc->baseRtt = c;
    }
    // srtt is 0 only after a soft reset. It is then seeded and afterwards follows the minimum.
    // Once more than 5000 ms of sample time have passed, it is recomputed as the minimum of the
    // non-zero samples from the last 5 s, which lets it rise again as older low samples age out.
    // lastCalculationTime is 32-bit, so the deadline is compared after truncation to 32 bits.
    if (bc->srtt == 0) {
        bc->srtt = c;
        bc->lastCalculationTime = static_cast<uint32_t>(now);
    } else {
        bc->srtt = std::min(bc->srtt, c);
        if (now > static_cast<int64_t>(static_cast<uint32_t>(bc->lastCalculationTime + 5000u))) {
            int32_t s = kNoRtt;
            for (int32_t i = 0; i < bc->timeCount; i++) {
                const int32_t at = (bc->timeIndex - 1 - i + 2 * BC_COPA_HISTORY_SIZE) % BC_COPA_HISTORY_SIZE;
                if (bc->rtts[at] != 0 && bc->times[at] + 5000 > now && bc->rtts[at] < s) s = bc->rtts[at];
            }
            bc->srtt = s;
            BWE_LOG("UpdateUserRtt", RTC_LOG_DEBUG,
                    " [RTT Measurement] uid %u update srtt: srtt = %d, lastCalculationTime: %d currentTime: %u. \n\n",
                    bc->uid, bc->srtt, static_cast<int>(bc->lastCalculationTime), static_cast<unsigned>(now));
            bc->lastCalculationTime = static_cast<uint32_t>(now);
        }
    }

    /* Each sample closes a direction period. */
    const bool increased = bc->curMinRtt > bc->prevMinRtt;
    // curMinRtt still holds the previous sample and prevMinRtt the one before it. A period
    // therefore counts as increasing when the previous sample was above the one before it.
    // Example: samples 80 then 95, then any new sample: 95 > 80 records an increase.
    bc->increaseBool[bc->increaseIndex] = increased;
    bc->increaseTime[bc->increaseIndex] = now;
    bc->increaseIndex = (bc->increaseIndex + 1) % BC_COPA_HISTORY_SIZE;
    bc->increaseCount = std::min(bc->increaseCount + 1, BC_COPA_HISTORY_SIZE);
    if (increased)
        bc->numIncrease++;
    else
        bc->numDecrease++;
    bc->prevMinRtt = bc->curMinRtt;
    // curMinRtt is the newest sample capped at kNoRtt, not a running minimum.
    bc->curMinRtt = std::min(kNoRtt, c);
    BWE_LOG("UpdateUserRtt", RTC_LOG_DEBUG,
            " [RTT Measurement] uid %u curRtt = %d, curMinRtt = %d, prevMinRtt = %d, srtt = %d, baseRtt: %d send "
            "bandwidth: %d.\n",
            bc->uid, c, bc->curMinRtt, bc->prevMinRtt, bc->srtt, bc->baseRtt, static_cast<int>(bc->bandwidth_send));
    // Trimming runs after every sample with the same time, so the window and the 40-period cap
    // hold whenever this returns.
    _rtt_clear_history(bc, now);
}

// t is when the good/bad report arrived and s is the send time recorded for the newest good frame
// it reported; their difference is one round-trip sample. Example: sent at 10100 and reported at
// 10250 gives 150 ms. The clamp turns a negative difference into 0 and bounds samples for the ring
// sum.
void _update_user_rtt(VelmoBwEst *self, int64_t t, int64_t s, uint32_t frame)
{
    BackChannel *bc = self->bc;
    bc->last_good_bad_pic_sent_time = s;
    bc->has_update_rtt = true;
    const int32_t c = static_cast<int32_t>(std::clamp<int64_t>(t - s, 0, kMaxRttSample));
    bc->current_round_trip_delay = c;
    BWE_LOG("UpdateUserRtt", RTC_LOG_DEBUG, " current_round_trip_delay= %d = (%lld - %lld), pos=%u = (%u & %u)\n", c,
            static_cast<long long>(t), static_cast<long long>(s), frame & 0xFFu, frame, 0xFFu);

    // init_rtt_min is seeded by the first sample, and again by any later one while it is 0. Both
    // init figures track samples only while first_time_in_check_bandwidth is -1 or above; a soft
    // reset sets it to 1.
    if (bc->init_rtt_min == 0) bc->init_rtt_min = c;
    bc->current_round_trip_delay_max = std::max(bc->current_round_trip_delay_max, c);
    if (bc->first_time_in_check_bandwidth >= -1) {
        bc->init_rtt_min = std::min(bc->init_rtt_min, c);
        bc->init_rtt_max = std::max(bc->init_rtt_max, c);
    }

    _rtt_ring_add(bc, c);
    const int32_t a = bc->avg_round_trip_delay;
    // Running mean of the absolute deviation from the ring average, with new weight 0.1. Example:
    // var 20, sample 150 and average 100 give 5 + 18 = 23. Before the ring is first full, the
    // average is still 0 after a reset, so the deviation is the sample itself.
    bc->var_rtt = floor_sat<int32_t>(std::fabs(static_cast<float>(c - a)) * 0.1f + bc->var_rtt * 0.9f);
    BWE_LOG("UpdateUserRtt", RTC_LOG_DEBUG, " crtt(%u) artt(%u) grtt(%u) varrtt(%u) min(%u)\n", c, a,
            bc->global_round_trip_delay, bc->var_rtt, bc->local_minimal_RTD);

    // Falls back to the partial-ring mean while the ring has not yet produced an average.
    // round_trip_count is at least 1 here, because _rtt_ring_add has just counted this sample.
    // avg_rtt_min keeps the smallest mean seen since the reset.
    const int32_t mean = a > 0 ? a : bc->total_round_trip_delay / bc->round_trip_count;
    if (bc->avg_rtt_min == 0) bc->avg_rtt_min = mean;
    bc->avg_rtt_min = std::min(bc->avg_rtt_min, mean);

    // A spike on a full ring raises the same flag as a bandwidth report. Example: average 120 and
    // sample 700 qualify (700 > 600 and 700 > 480). A sample of 500 never does, whatever the
    // average.
    if (bc->round_trip_count == BC_RTT_RING_SIZE && c > 600 && c > 4 * static_cast<int64_t>(a)) {
        bc->b_bandwidth_send = true;
        BWE_LOG("UpdateUserRtt", RTC_LOG_INFO, " need_change_br\n");
    }
    if (self->enableCopaCongestionControl) _copa_history_add(bc, c);
}

/* ---- Good/bad-picture report ---- */

/* History bits after the n frame bits: results of frames start - 1, start - 2, ... as reported
 * before, which recover results whose earlier report was lost. */
void _apply_history(BackChannel *bc, const BackChannelGoodBad &gb, uint32_t body_len)
{
    // The first n bits of the bitmap are this report's frames. The history bits fill the rest of
    // byte n/8 and, when r is at least 2 and the body holds one more byte, the next byte too,
    // giving width 8 - r or 16 - r bits. Nothing is done for an empty report, a start of frame 0
    // or a body too short for that byte.
    const uint32_t n = gb.n;
    const uint32_t s = gb.start;
    const uint32_t byte = n / 8;
    if (n == 0 || s == 0 || body_len < byte + 6) return;
    const uint32_t r = n % 8;
    uint32_t x = gb.bitmap[byte] & ((1u << (8 - r)) - 1);
    uint32_t width = 8 - r;
    if (r >= 2 && body_len >= byte + 7) {
        x = x * 256 + gb.bitmap[byte + 1];
        width = 16 - r;
    }
    if (x == 0) return;
    // Low zero bits are dropped, so the lowest set bit becomes bit 0 and count bits remain, the
    // top one covering frame s - 1. Example: width 3, bits 110 and s 100 give skip 1 and count 2,
    // marking frames 98 and 99 good. s < count would wrap below frame 0 and is refused.
    const uint32_t skip = static_cast<uint32_t>(__builtin_ctz(x));
    x >>= skip;
    const uint32_t count = width - skip; /* bit k covers frame s - count + k */
    if (s < count) return;
    // k0 skips history frames already covered by an earlier report (at or below
    // prev_processed_end_frame_number), so no result is entered twice. If all are covered, nothing
    // changes.
    uint32_t k0 = 0;
    while (k0 < count && s - count + k0 <= bc->prev_processed_end_frame_number) k0++;
    if (k0 == count) return;
    // _proc_good_bad has just set start_frame_number_send to s, so first lies below it and the
    // buffer is widened at the front. Existing entries move up d slots, the new front slots are
    // zeroed (bad), the start moves back by d and the position grows by d. The position is
    // normally 0 here, because every report ends in _finish_good_bad. A shift reaching the last
    // slot is refused.
    const uint32_t first = s - count + k0;
    if (first < bc->start_frame_number_send) {
        const uint32_t d = bc->start_frame_number_send - first;
        const uint32_t pos = bc->position_in_good_bad_info_buffer;
        if (d > BC_GOOD_BAD_INFO_SLOTS - 1 || pos + d > BC_GOOD_BAD_INFO_SLOTS - 1) return;
        std::memmove(bc->good_bad_info_buffer + d, bc->good_bad_info_buffer, pos * sizeof(uint32_t));
        std::memset(bc->good_bad_info_buffer, 0, d * sizeof(uint32_t));
        bc->start_frame_number_send = first;
        bc->position_in_good_bad_info_buffer = pos + d;
    }
    if (!(s - 1 <= bc->start_frame_number_send || s - bc->start_frame_number_send < BC_GOOD_BAD_INFO_SLOTS + 1)) return;
    // Only good bits are written; frames reported bad keep the 0 from the shift. Slots past the
    // buffer are skipped.
    for (uint32_t k = k0; k < count; k++) {
        if (!((x >> k) & 1u)) continue;
        const uint32_t slot = (s - count + k) - bc->start_frame_number_send;
        if (slot < BC_GOOD_BAD_INFO_SLOTS) bc->good_bad_info_buffer[slot] = 1;
    }
}

// Marks every frame up to the end of the stored range as processed: start 100 with 7 stored
// results gives prev_processed_end_frame_number 106. When start and position are both 0, the
// previous value is kept. Zeroing the position lets the next report fill the buffer from the
// front.
void _finish_good_bad(BackChannel *bc, int64_t t)
{
    const uint32_t end = bc->start_frame_number_send + bc->position_in_good_bad_info_buffer;
    if (end != 0) bc->prev_processed_end_frame_number = end - 1;
    bc->position_in_good_bad_info_buffer = 0;
    bc->last_good_bad_msg_time = t;
    bc->bcm_active = true;
}

// get_good_bad_inf_send_bk is set for every report, even one that is then ignored. Version 1
// reports only refresh the time and the active flag.
void _proc_good_bad(VelmoBwEst *self, const BackChannelMsgView &view, const BackChannelGoodBad &gb, int64_t t)
{
    BackChannel *bc = self->bc;
    bc->get_good_bad_inf_send_bk = true;
    if (view.version == 1) {
        BWE_LOG("ProcOldGoodBadPicFeedback", RTC_LOG_ERROR, " should now enter!!!\n");
        _finish_good_bad(bc, t);
        return;
    }
    const uint32_t n = gb.n;
    const uint32_t s = gb.start;
    BWE_LOG("ProcGoodBacPicFeedback", RTC_LOG_DEBUG, " start_frame_number_local=%d, total_number_frames_send=%d\n",
            static_cast<int>(s), static_cast<int>(n));
    // A report starting before the processed end is about old frames, and its bits are not stored.
    // Being more than 45 frames behind, or starting beyond the newest sent frame number,
    // soft-resets the back channel. Example: with processed end 200, start 150 resets it and start
    // 170 does not. A start equal to the processed end is handled normally.
    if (s < bc->prev_processed_end_frame_number) {
        BWE_LOG("ProcGoodBacPicFeedback", RTC_LOG_DEBUG, " Received good bad info for previous frames (%u/%u)\n", s,
                bc->prev_processed_end_frame_number);
        if (bc->prev_processed_end_frame_number - s > kStaleReportFrames ||
            (self->current_frn_ > 0 && static_cast<int32_t>(s) > self->current_frn_))
            back_channel_soft_reset(bc);
        _finish_good_bad(bc, t);
        return;
    }
    bc->start_frame_number_send = s;
    _apply_history(bc, gb, view.body_len);

    const uint32_t pos = bc->position_in_good_bad_info_buffer;
    // Results are stored only if they fit after any history shift; otherwise they are dropped. The
    // newest good frame's send time is read by its low 8 bits, the slot
    // VelmoBwEst_SetSentFrameInfo wrote, so a frame 256 numbers later has replaced it. A slot of 0
    // (cleared by VelmoBwEst_Reset) gives no sample.
    if (pos + n <= BC_GOOD_BAD_INFO_SLOTS) {
        bool found = false;
        uint32_t newest_good = 0;
        for (uint32_t j = 0; j < n; j++) {
            const bool good = BackChannelMsg_GoodBadBit(&gb, j);
            bc->good_bad_info_buffer[pos + j] = good ? 1 : 0;
            if (good) {
                found = true;
                newest_good = s + j;
            }
        }
        bc->position_in_good_bad_info_buffer = pos + n;
        // Must be set before _update_user_rtt, which reads it as the time of the Copa history
        // entry.
        bc->last_good_bad_info_received_time = t;
        if (found) {
            const int64_t sent = self->frame_time_stamp_[newest_good & 0xFFu];
            if (sent != 0) _update_user_rtt(self, t, sent, newest_good);
        }
    }
    _finish_good_bad(bc, t);
}

/* ---- Bandwidth report ---- */

void _average_loss(double p, double &a)
{
    // Asymmetric running mean: a rise is followed with weight 3/8, a fall with 1/8. Example:
    // average 0.1 and report 0.3 give 0.175; a report of 0 gives 0.0875.
    a = p >= a ? (3 * p + 5 * a) / 8 : (p + 7 * a) / 8;
}

// Loss rates are fractions. The smooth figure follows a rising average with weight 0.5 but a
// falling one with only 0.3, so it stays above a falling average. loss_increase is set when it
// leads by more than 0.02, or by more than 0.013 while the average is under 0.16, with the smooth
// figure above 0.09. Example: smooth 0.12 and average 0.09 set it. Only a soft reset clears it.
void _on_loss_rate(BackChannel *bc, double p)
{
    bc->packet_loss_rate_send = p;
    BWE_LOG("ProcBWFeedbackSubType", RTC_LOG_DEBUG, " packet_loss_rate_send %lf\n", p);
    _average_loss(p, bc->average_packet_loss_rate);
    const double a = bc->average_packet_loss_rate;
    double &s = bc->average_packet_loss_rate_smooth;
    s = a >= s ? 0.5 * s + 0.5 * a : 0.7f * s + 0.3f * a;
    if ((s > a + 0.02f && s > 0.09f) || (s > a + 0.013f && a < 0.16f && s > 0.09f)) bc->loss_increase = true;
    // init_loss_max records the highest raw loss while first_time_in_check_bandwidth is -1 or
    // above.
    if (bc->first_time_in_check_bandwidth >= -1) bc->init_loss_max = std::max(bc->init_loss_max, p);
}

// accumulated_indicator_base_send keeps the lowest value since reset, starting from 0, so it never
// rises above 0. The average is unseeded while it holds the soft reset's -10001, then is seeded by
// the first value and follows with weight 0.1. The deviation mean uses weight 0.2.
void _on_indicate(BackChannel *bc, int32_t indicator, int32_t v)
{
    bc->indicator_send = indicator;
    bc->accumulated_indicator_send = v;
    bc->accumulated_indicator_base_send = std::min(bc->accumulated_indicator_base_send, v);
    if (bc->avg_accumulated_indicator < -10000)
        bc->avg_accumulated_indicator = v;
    else
        bc->avg_accumulated_indicator = floor_sat<int32_t>(0.1 * v + 0.9 * bc->avg_accumulated_indicator);
    const float dev = std::fabs(static_cast<float>(static_cast<int64_t>(v) - bc->avg_accumulated_indicator));
    bc->var_accumulated_indicator = floor_sat<int32_t>(0.2f * dev + 0.8f * bc->var_accumulated_indicator);
}

// Version 1 reports carry a report time stamp, and one equal to the last is skipped as a repeat.
// This happens only once a bandwidth has been stored; a repeat arriving while bandwidth_send is 0
// is still applied.
void _handle_bandwidth(VelmoBwEst *self, const BackChannelBandwidthHead &head, int64_t t)
{
    BackChannel *bc = self->bc;
    if (head.version == 1) {
        if (head.report_ts == bc->bwe_report_ts && bc->bandwidth_send != 0) return; /* a repeated report */
        bc->bwe_report_ts = head.report_ts;
    }
    bc->bandwidth_send = head.recv_kbps;
    BWE_LOG("HandleBandwidthFeedback", RTC_LOG_INFO, "[%s] kbps_bandwidth_send %u kbps_origin_avg %u\n",
            channel_name(self->ch), bc->bandwidth_send, static_cast<unsigned>(channel_video_kbps_origin_avg(self->ch)));

    // Sub-records are optional and may come in any order. after_fec and role record which ones
    // were present, so that missing ones get defaults after the loop.
    bool after_fec = false;
    bool role = false;
    BackChannelSubIter it;
    BackChannelMsg_SubIterInit(&it, &head);
    BackChannelSubRecord rec;
    while (BackChannelMsg_SubIterNext(&it, &rec)) {
        switch (rec.type) {
            case kPacketLossRate:
                _on_loss_rate(bc, rec.u.loss_rate);
                break;
            case kPacketLossRateAfterFec:
                after_fec = true;
                bc->packet_loss_rate_after_fec_send = rec.u.loss_rate;
                _average_loss(rec.u.loss_rate, bc->average_packet_loss_rate_after_fec);
                // At or below 1%, the after-FEC average is cleared outright rather than decayed.
                if (rec.u.loss_rate <= 0.01) bc->average_packet_loss_rate_after_fec = 0;
                break;
            case kPacketLossBurst:
                bc->max_burst_send = rec.u.burst.max_burst;
                bc->most_often_burst_send = rec.u.burst.most_often_burst;
                bc->most_often_burst_count_send = rec.u.burst.most_often_burst_count;
                break;
            case kBandwidthIndicate:
                _on_indicate(bc, rec.u.indicate.indicator, rec.u.indicate.accumulated);
                break;
            case kClientRole:
                role = true;
                // Role values above 3 are treated as role 1, the same as a report without a role
                // record.
                bc->client_role = rec.u.client_role > 3 ? 1 : rec.u.client_role;
                break;
            case kBurstLossRate:
                bc->burst_loss_rate = rec.u.loss_rate;
                break;
            case kPacketLossRateAfterFec2:
                after_fec = true;
                bc->plain_loss_rate_fd_ = rec.u.fec2.plain;
                bc->after_arq_loss_rate_fd_ = rec.u.fec2.after_arq;
                bc->after_fec_loss_rate_fd_ = rec.u.fec2.after_fec;
                BWE_LOG("ProcBWFeedbackSubType", RTC_LOG_DEBUG, " lr:%.3f, lr_ARQ:%.3f, lr_FEC:%.3f\n",
                        bc->plain_loss_rate_fd_, bc->after_arq_loss_rate_fd_, bc->after_fec_loss_rate_fd_);
                break;
            default:
                break;
        }
    }
    // A report without any after-FEC record zeroes both after-FEC figures, so old values do not
    // linger. The fd_ fields of the second after-FEC record keep their values.
    if (!after_fec) {
        bc->packet_loss_rate_after_fec_send = 0;
        bc->average_packet_loss_rate_after_fec = 0;
    }
    if (!role) bc->client_role = 1;
    bc->last_bwe_msg_time = t;
    bc->bwe_active = true;
    // Every accepted report raises b_bandwidth_send; an RTT spike in _update_user_rtt raises it
    // too.
    bc->b_bandwidth_send = true;
    BWE_LOG("HandleBandwidthFeedback", RTC_LOG_DEBUG,
            "[%s] loss %lf loss_avg %lf loss_smo %lf loss_fec %lf loss_fec_avg %lf\n", channel_name(self->ch),
            bc->packet_loss_rate_send, bc->average_packet_loss_rate, bc->average_packet_loss_rate_smooth,
            bc->packet_loss_rate_after_fec_send, bc->average_packet_loss_rate_after_fec);
}

// Fields not named in back_channel_soft_reset start at zero from the calloc. The few set here
// (target bitrate -1 and the two detection flags) and uid are untouched by later soft resets.
BackChannel *_back_channel_create(uint32_t uid)
{
    auto *bc = static_cast<BackChannel *>(huro_calloc(1, sizeof(BackChannel)));
    bc->good_bad_info_buffer = static_cast<uint32_t *>(huro_calloc(BC_GOOD_BAD_INFO_SLOTS, sizeof(uint32_t)));
    bc->target_send_bitrate = -1;
    bc->detect_small_network_buffer = true;
    bc->detect_loss_type_ = false;
    back_channel_soft_reset(bc);
    BWE_LOG("BackChannel_Create", RTC_LOG_INFO, " Create BackChannel %p success!\n", static_cast<void *>(bc));
    bc->uid = uid;
    return bc;
}

}  // namespace

namespace velmo_bwe {

// Both accessors give 0 when no hook is installed. channel_name gives an empty string when there
// is no channel.
int32_t channel_video_kbps_avg(void *ch)
{
    return g_channel_stats.video_kbps_avg != nullptr ? g_channel_stats.video_kbps_avg(ch) : 0;
}

int32_t channel_video_kbps_origin_avg(void *ch)
{
    return g_channel_stats.video_kbps_origin_avg != nullptr ? g_channel_stats.video_kbps_origin_avg(ch) : 0;
}

const char *channel_name(void *ch)
{
    return ch != nullptr ? static_cast<rtc_channel_t *>(ch)->name_id : "";
}

// Clears the feedback-derived state: frame tracking, the round-trip ring and history, loss and
// indicator figures and the detection state. It leaves untouched the uid, the good/bad buffer
// contents, the version flags, client_role, the fd_ figures of the second after-FEC record,
// target_send_bitrate, and the active flags and message times. _proc_good_bad calls it when a
// report shows the receiver lost track.
void back_channel_soft_reset(BackChannel *bc)
{
    bc->start_frame_number_send = 0;
    bc->prev_processed_end_frame_number = 0;
    bc->position_in_good_bad_info_buffer = 0;
    bc->get_good_bad_inf_send_bk = false;

    bc->total_round_trip_delay = 0;
    bc->avg_round_trip_delay = 0;
    // -1 marks that no full round-trip average exists yet; _rtt_ring_add seeds from the next one.
    bc->global_round_trip_delay = -1;
    bc->current_round_trip_delay = 0;
    bc->current_round_trip_delay_max = 0;
    bc->local_minimal_RTD = 0;
    bc->local_minimal_RTD_live = 0;

    bc->init_rtt_min = 0;
    bc->init_rtt_max = 0;
    bc->init_prev_recv_kbps = 0;
    bc->init_accu_recv_kbps = 0;
    bc->avg_rtt_min = 0;
    // 1 lets _update_user_rtt and _on_loss_rate record the init_* figures while it stays at -1 or
    // above.
    bc->first_time_in_check_bandwidth = 1;

    bc->bandwidth_send = 0;
    bc->bandwidth_send_fixed = 0;
    bc->bwe_report_ts = 0;
    bc->b_bandwidth_send = false;
    bc->max_burst_send = 0;
    bc->most_often_burst_send = 0;
    bc->most_often_burst_count_send = 0;
    bc->indicator_send = 0;
    bc->accumulated_indicator_send = 0;
    bc->accumulated_indicator_base_send = 0;

    std::memset(bc->round_trip_delay, 0, sizeof(bc->round_trip_delay));
    bc->round_trip_count = 0;
    bc->round_trip_pos = 0;
    bc->var_rtt = 0;

    bc->packet_loss_rate_send = 0;
    bc->packet_loss_rate_after_fec_send = 0;
    bc->average_packet_loss_rate = 0;
    bc->average_packet_loss_rate_after_fec = 0;
    bc->average_packet_loss_rate_smooth = 0;
    bc->init_loss_max = 0;
    bc->loss_increase = false;

    bc->bw_smooth_switch = false;
    bc->smoothed_bw = 200.0;
    bc->previous_holdon_bwe_max = 20000;
    bc->start_bwe_holdon_time = -1;
    bc->delock_bwe_holdon_start_time = -1;
    bc->bwe_holdon_cnt = 0;
    bc->curr_holdon_bwe_max = 0;
    bc->consec_bwe_up_cnt = 0;
    bc->consec_good_rtt_cnt = 0;
    // A value below -10000 marks the indicator average as unseeded; _on_indicate replaces it with
    // the first value.
    bc->avg_accumulated_indicator = -10001;
    bc->var_accumulated_indicator = 0;
    bc->consec_hold_for_big_acci = 0;
    bc->consec_reach_min_bw_cnt = 0;
    bc->consec_burst_loss_cnt = 0;
    bc->bandwidth_send_congestion_total = 0;
    bc->no_update_rtt_counter = 0;
    bc->has_update_rtt = false;
    bc->is_major_congestion = false;
    bc->last_bw_update_time = -1;
    bc->loss_type = {};

    std::memset(bc->times, 0, sizeof(bc->times));
    std::memset(bc->rtts, 0, sizeof(bc->rtts));
    bc->timeIndex = bc->timeCount = bc->rttIndex = bc->rttCount = 0;
    bc->test = false;
    // The base and current minimum start at kNoRtt, so the first sample lowers them. maxTime is
    // the width of the history window kept by _rtt_clear_history.
    bc->baseRtt = kNoRtt;
    bc->curMinRtt = kNoRtt;
    bc->prevMinRtt = 0;
    bc->srtt = 0;
    bc->increaseCount = 0;
    bc->increaseIndex = 0;
    std::memset(bc->increaseTime, 0, sizeof(bc->increaseTime));
    std::memset(bc->increaseBool, 0, sizeof(bc->increaseBool));
    bc->numIncrease = 0;
    bc->numDecrease = 0;
    bc->maxTime = kNoRtt;
    bc->baseRttChanged = false;

    bc->delta = 0.5f;
    bc->avgBandwidth = 0;
    bc->curDirection = 0;
    bc->prevDirection = 0;
    bc->velocity = 1;
    bc->last_good_bad_info_received_time = 0;
    bc->timeSinceDirection = 0;
    bc->previousUpdateTime = 0;
    bc->previouLossTime = 0;
    bc->slowStart = true;
    bc->isCongestion = false;
    bc->lastCalculationTime = 0;
    bc->lastProbeTime = 0;
    bc->lastCongestionTime = 0;

    bc->isNonLossCongestion = false;
    bc->detectLimitedBandwidthDeepBuffers = false;
    bc->detectLimitedBandwidthShallowBuffers = false;
    bc->delayDetectionTimes = 0;
    bc->lossDetectionTimes = 0;
    bc->lastReceivedBR = 0;
    bc->isReachLossRatePeak = false;
    bc->lastDetectedLossRate = 0;
    bc->lastDetectedAvgLossRate = 0;
    bc->startLossRate = 0;
    bc->startAvgLossRate = 0;
    bc->safeTargetBitrate = 0;
    bc->limitedBandwidthShallowBuffers = false;
    bc->holdTimeOnSafeTargetBitrate = 0;
    bc->startTargetBitrate = 0;
    bc->randomLossAccumulationCount = 0;
    bc->lastRandomLossDetectedTime = 0;
    bc->lastLossCongestionDetectedTime = 0;
    bc->lossCongestionAccumulationCount = 0;
    bc->bottleneckBW = 0;
    bc->isNonDelayCongestion = false;
    bc->detectionTimes = 0;
    bc->lastDetectedRtt = 0;
    bc->startDetectedRtt = 0;
    bc->isReachRTTPeak = false;
    bc->raw_loss_rate_fd = 0;
    bc->after_arq_loss_rate_fd = 0;
    bc->lock_loss_detection = false;
    bc->lock_delay_detection = false;

    bc->remote_feedback_valid = false;
    bc->bwe_update_cnt = 0;
    bc->congestion_reached = false;
    BWE_LOG("BackChannel_SoftReset", RTC_LOG_NOTICE, " BackChannel_SoftReset\n");
}

}  // namespace velmo_bwe

// A null argument clears both hooks. Otherwise the structure is copied, so the caller's instance
// need not outlive the call.
void VelmoBwEst_SetChannelStats(const VelmoBwEstChannelStats *stats)
{
    g_channel_stats = stats != nullptr ? *stats : VelmoBwEstChannelStats{nullptr, nullptr};
}

// The order matters. The back channel must exist before VelmoBwEst_SetCcVersion writes its flags,
// and the send-time table must exist before VelmoBwEst_Reset clears it. Reset leaves the bitrate
// limits alone, so they are set last, from the constraints or the defaults.
VelmoBwEst *VelmoBwEst_Create(const VelmoBwEstConfig *config)
{
    if (config == nullptr || config->ch == nullptr) _check_failed("config && config->ch");
    auto *self = static_cast<VelmoBwEst *>(huro_calloc(1, sizeof(VelmoBwEst)));
    INIT_LIST_HEAD(&self->node);
    self->cid = config->cid;
    self->uid = config->uid;
    self->ch = config->ch;
    self->bc = _back_channel_create(config->uid);
    self->frame_time_stamp_ = static_cast<int64_t *>(huro_calloc(VELMO_BWE_SENT_FRAME_SLOTS, sizeof(int64_t)));
    self->max_bitrate_send_kbps_ = 0;
    self->min_bitrate_ = -1;
    self->start_kbps_ = -1;
    self->switched_algorithm_sensitive_level = -1;
    self->bandwidth_aggressive_level_ = 3;
    VelmoBwEst_SetCcVersion(self, config->cc_version);
    VelmoBwEst_Reset(self);
    const TargetRateConstraints &c = config->constraints;
    VelmoBwEst_SetBitrates(self, c.min_data_rate.is_set ? c.min_data_rate.value : kDefaultMinBps,
                           c.max_data_rate.is_set ? c.max_data_rate.value : kDefaultMaxBps,
                           c.starting_rate.is_set ? c.starting_rate.value : kDefaultStartBps);
    BWE_LOG("VelmoBwEst_Create", RTC_LOG_INFO, " Create VelmoBwEst %p success!\n", static_cast<void *>(self));
    return self;
}

// The good/bad buffer is reached through bc, so bc is freed after it.
void VelmoBwEst_Destroy(VelmoBwEst *self)
{
    if (self == nullptr) {
        RTC_LOG0(RTC_LOG_ERROR, "Check (%s) error\n", "self");
        return;
    }
    huro_free(self->bc->good_bad_info_buffer);
    huro_free(self->bc);
    huro_free(self->frame_time_stamp_);
    huro_free(self);
}

// Sum of the four allocations made by VelmoBwEst_Create.
size_t VelmoBwEst_MemoryBytes(void)
{
    return sizeof(VelmoBwEst) + sizeof(BackChannel) + BC_GOOD_BAD_INFO_SLOTS * sizeof(uint32_t) +
           VELMO_BWE_SENT_FRAME_SLOTS * sizeof(int64_t);
}

// Values arrive in bps and are stored in kbps by integer division: 1024000 gives 1024. A start
// below 1000 gives 0, which makes VelmoBwEst_GetNetworkParameters skip its start-rate answer.
void VelmoBwEst_SetBitrates(VelmoBwEst *self, int64_t min_bps, int64_t max_bps, int64_t start_bps)
{
    if (self == nullptr) {
        RTC_LOG0(RTC_LOG_ERROR, "Check (%s) error\n", "self");
        return;
    }
    BWE_LOG("VelmoBwEst_SetBitrates", RTC_LOG_NOTICE, " set bwe params:[%p] [%u, %u], %u\n", static_cast<void *>(self),
            static_cast<unsigned>(min_bps), static_cast<unsigned>(max_bps), static_cast<unsigned>(start_bps));
    self->min_bitrate_ = static_cast<int32_t>(std::clamp<int64_t>(min_bps / 1000, INT32_MIN, INT32_MAX));
    self->max_bitrate_send_kbps_ = static_cast<uint32_t>(std::clamp<int64_t>(max_bps / 1000, 0, UINT32_MAX));
    self->start_kbps_ = static_cast<int32_t>(std::clamp<int64_t>(start_bps / 1000, INT32_MIN, INT32_MAX));
}

// Only VelmoCcVer_2 turns on the Copa round-trip history; the two jump flags are always opposite.
void VelmoBwEst_SetCcVersion(VelmoBwEst *self, VelmoCcVersion ver)
{
    if (self == nullptr) {
        RTC_LOG0(RTC_LOG_ERROR, "Check (%s) error\n", "self");
        return;
    }
    BWE_LOG("VelmoBwEst_SetCcVersion", RTC_LOG_CRIT, " set cc version %d\n", static_cast<int>(ver));
    self->enableCopaCongestionControl = ver == VelmoCcVer_2;
    self->bc->jump_to_CC_1 = ver != VelmoCcVer_2;
    self->bc->jump_to_CC_2 = self->enableCopaCongestionControl;
}

// Keeps the bitrate limits and the cc version. Clearing the send times means reports that arrive
// before new frames are recorded give no round-trip sample. current_frn_ -1 disables the
// beyond-newest-frame reset test in _proc_good_bad until a frame is recorded.
void VelmoBwEst_Reset(VelmoBwEst *self)
{
    if (self == nullptr) {
        RTC_LOG0(RTC_LOG_ERROR, "Check (%s) error\n", "self");
        return;
    }
    self->current_frn_ = -1;
    std::memset(self->frame_time_stamp_, 0, VELMO_BWE_SENT_FRAME_SLOTS * sizeof(int64_t));
    self->video_sent_br_ = 0;
    self->sent_packets_ = 0;
    self->target_bitrate_ = 0;
    self->target_send_bitrate_ = -1;
    self->prev_target_send_br_ = 0;
    self->max_video_bandwidth_ = 0;
    self->recent_max_bw_ = -1;
    self->target_fec_level_ = 0;
    self->last_output_target_br_ = 0;
    self->last_output_fec_level_ = 0;
    self->last_output_rtt_ = 0;
    self->last_output_loss_ = 0;
    self->switched_algorithm_sensitive_level = -1;
    back_channel_soft_reset(self->bc);
}

// Send times are kept by the low 8 bits of the frame number and read back by _proc_good_bad, so
// frames 256 apart share a slot. A time of 0 reads as no record.
void VelmoBwEst_SetSentFrameInfo(VelmoBwEst *self, uint32_t frn, int64_t at_time)
{
    self->current_frn_ = static_cast<int32_t>(frn);
    self->frame_time_stamp_[frn & 0xFFu] = at_time;
}

// Returns false and counts a malformed message when the header does not parse. The body is parsed
// only for version 0 good/bad reports and for bandwidth reports, and before any state is touched.
// remote_feedback_valid is copied only for an accepted message.
bool VelmoBwEst_SetFeedbackMsg(VelmoBwEst *self, VelmoFeedback *msg)
{
    if (self == nullptr) {
        RTC_LOG0(RTC_LOG_ERROR, "Check (%s) error\n", "self");
        return false;
    }
    if (msg == nullptr || msg->payload_values == nullptr || msg->payload_len == 0) {
        RTC_LOG0(RTC_LOG_ERROR, "Check (%s) error\n", "feedback && feedback->payload_values && feedback->payload_len");
        return false;
    }
    BackChannel *bc = self->bc;

    BackChannelMsgView view;
    const BackChannelParseResult res = BackChannelMsg_Parse(msg->payload_values, msg->payload_len, msg->uri, &view);
    if (res == BC_PARSE_NOT_BCM) {
        BWE_LOG("GetBcMessage", RTC_LOG_DEBUG, " Get bcm version failed.\n");
        self->n_malformed_feedback_++;
        return false;
    }
    if (res != BC_PARSE_OK) {
        BWE_LOG_LIMITED("GetBcMessage", RTC_LOG_ERROR, " get bcm failed.\n");
        self->n_malformed_feedback_++;
        return false;
    }
    /* Bodies are checked whole before any state changes, so a malformed report leaves no trace. */
    BackChannelGoodBad gb{};
    BackChannelBandwidthHead head{};
    bool body_ok = true;
    if (view.type == kGoodBadPn && view.version == 0)
        body_ok = BackChannelMsg_ParseGoodBad(&view, &gb) == BC_PARSE_OK;
    else if (view.type == kBandwidth)
        body_ok = BackChannelMsg_ParseBandwidthHead(&view, &head) == BC_PARSE_OK;
    if (!body_ok) {
        BWE_LOG_LIMITED("GetBcMessage", RTC_LOG_ERROR, " get bcm failed.\n");
        self->n_malformed_feedback_++;
        return false;
    }
    bc->remote_feedback_valid = msg->remote_feedback_valid;
    BWE_LOG("OnBcMessage", RTC_LOG_DEBUG, " [%u] handle bc msg: type %u ver %d\n", self->uid,
            static_cast<unsigned>(view.type), static_cast<int>(view.version));
    if (view.type == kGoodBadPn)
        _proc_good_bad(self, view, gb, msg->time);
    else
        _handle_bandwidth(self, head, msg->time);
    return true;
}

// Until the rate control has set a target, the start rate is returned with zero figures, and true,
// on every call. Otherwise the outputs are always written, and the return value says whether they
// changed. It is false when the target and FEC level equal the last output, and in that case
// last_output_* are not updated.
bool VelmoBwEst_GetNetworkParameters(VelmoBwEst *self, int32_t *target_bps, uint8_t *loss, int64_t *rtt,
                                     int64_t *jitter, uint8_t *fec_level)
{
    // The loss fraction is scaled to 0..255 (0.1 gives 25). Jitter is the accumulated indicator
    // above its lowest value since the reset.
    const BackChannel *bc = self->bc;
    if (self->target_bitrate_ == 0 && self->start_kbps_ > 0) {
        *target_bps = static_cast<int32_t>(std::min<int64_t>(int64_t{self->start_kbps_} * 1000, INT32_MAX));
        *loss = 0;
        *rtt = 0;
        *jitter = 0;
        *fec_level = 0;
        return true;
    }
    *target_bps =
        static_cast<int32_t>(std::clamp<int64_t>(int64_t{self->target_bitrate_} * 1000, INT32_MIN, INT32_MAX));
    *rtt = bc->avg_round_trip_delay;
    *loss = floor_sat<uint8_t>(bc->average_packet_loss_rate * 255);
    *jitter = int64_t{bc->accumulated_indicator_send} - bc->accumulated_indicator_base_send;
    *fec_level = self->target_fec_level_;
    if (self->target_bitrate_ == self->last_output_target_br_ &&
        self->target_fec_level_ == self->last_output_fec_level_)
        return false;
    // Before the first drop, rises up to start_kbps_ are counted in bwe_update_cnt and return
    // false, though they are recorded as the last output. Example with start 1024 and last output
    // 800: 900 returns false, 1100 returns true, and 700 sets congestion_reached and returns true.
    // After that, every change returns true.
    bool changed = true;
    if (!self->bc->congestion_reached) {
        if (self->target_bitrate_ < self->last_output_target_br_) {
            self->bc->congestion_reached = true;
        } else if (self->target_bitrate_ <= self->start_kbps_) {
            self->bc->bwe_update_cnt++;
            BWE_LOG("VelmoBwEst_GetNetworkParameters", RTC_LOG_INFO, " climbing epoch=%d target_bitrate %d\n",
                    self->bc->bwe_update_cnt, self->target_bitrate_);
            changed = false;
        }
    }
    self->last_output_target_br_ = self->target_bitrate_;
    self->last_output_fec_level_ = self->target_fec_level_;
    self->last_output_rtt_ = bc->avg_round_trip_delay;
    self->last_output_loss_ = bc->average_packet_loss_rate;
    return changed;
}

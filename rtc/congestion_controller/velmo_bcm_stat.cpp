/*
 * Builds the receiver's congestion feedback for one video stream. Arrival statistics become a
 * bandwidth report about once a second, and decode results become good/bad picture reports; both
 * go back to the sender through the channel the stream hooks supply. Every received packet enters
 * OnRecvPacket, which classifies it for the loss detector as a fresh arrival or a retransmission
 * and, unless it is late, feeds _measure. Decodable frames reach the detector through
 * OnDecodeResult, which marks packets of the frame that never arrived as recovered. The detector
 * keeps unwrapped sequence numbers in a red-black tree and, at each bandwidth report, turns the
 * packets between its previous and latest complete points into loss rates and burst statistics.
 */
#include "congestion_controller/velmo_bcm_stat.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "huro_mm.h"
#include "congestion_controller/back_channel_msg.h"
#include "huro_time.h"
#include "rtc_log.h"

namespace {

// An out-of-order packet is late once more than this many ms have passed since the newest sequence
// last advanced.
constexpr int64_t kLateMs = 10;
// An out-of-order packet is also late once it trails the newest sequence by at least this many
// numbers.
constexpr int kLateSeqDistance = 6;
// A measurement period closes, and a bandwidth report is due, once arrivals span this many ms.
constexpr int64_t kPeriodMs = 1000;
// Media clock ticks per ms, used both to scale sent timestamps and to compare media time against
// arrival time.
constexpr int64_t kMediaClockPerMs = 90;
constexpr int64_t kGoodBadFirstAfterResetMs = 500;
// A decode report covering more frames than this restarts its frame range and drops the history.
constexpr uint32_t kMaxFramesPerReport = 64;
// At most this many earlier decode results ride behind each report's own frames.
constexpr int kHistoryBits = 7;
// Highest index into burst_record_; any longer gap is counted in this last slot.
constexpr int kGapCap = VELMO_BCM_BURST_RECORD_SIZE - 1;
/* A frame spans far fewer packets than this; a peer claiming more would make one report allocate a
 * node per claimed packet. */
constexpr uint16_t kMaxFrameSpan = 4096;
/* One loss computation covers about a second of video: never anywhere near this many sequence
 * numbers unless a peer jumps the sequence on purpose. */
constexpr int64_t kMaxLossSpan = 65536;

// Shared by every statistics object; a NULL entry yields no channel, uid 0, or no loss store.
VelmoBcmStreamHooks s_hooks;

// True when v is ahead of c modulo 2^16, meaning a forward distance below 0x8000; the exact
// half-way distance is settled by plain comparison. For example, v 2 against c 65535 is newer, at
// distance 3.
bool _seq_newer(uint16_t v, uint16_t c)
{
    const uint16_t diff = static_cast<uint16_t>(v - c);
    return v != c && (diff < 0x8000 || (diff == 0x8000 && v > c));
}

/* ---- loss detector ---- */

int LossDetector_rb_incoming_packets_cmp(const struct huro_rb_node *tree_node, const struct huro_rb_node *key_node,
                                         va_list args)
{
    // The key is either another node or, when key_node is NULL, an int64 sequence taken from the
    // variadic arguments; the second form is how _find_packet looks up a node by seq.
    const int64_t node_seq = huro_rb_entry(tree_node, VelmoBcmPacketInfo, node)->seq;
    const int64_t key =
        key_node != NULL ? huro_rb_entry(key_node, VelmoBcmPacketInfo, node)->seq : va_arg(args, int64_t);
    return node_seq > key ? 1 : (node_seq < key ? -1 : 0);
}

VelmoBcmPacketInfo *_find_packet(VelmoBcmLossDetector *self, int64_t seq)
{
    struct huro_rb_node *n = huro_find_rb_node(&self->incoming_packets_, NULL, seq);
    return n != NULL ? huro_rb_entry(n, VelmoBcmPacketInfo, node) : NULL;
}

VelmoBcmPacketInfo *_add_packet(VelmoBcmLossDetector *self, int64_t seq, bool recovered)
{
    // Both callers look the seq up first, so no duplicate nodes enter the tree.
    auto *info = static_cast<VelmoBcmPacketInfo *>(huro_calloc(1, sizeof(VelmoBcmPacketInfo)));
    info->seq = seq;
    info->is_recovered = recovered;
    huro_rb_insert_node(&self->incoming_packets_, &info->node);
    return info;
}

void _remove_packet(VelmoBcmLossDetector *self, VelmoBcmPacketInfo *info)
{
    huro_rb_erase(&self->incoming_packets_, &info->node);
    huro_free(info);
}

void _free_all_packets(VelmoBcmLossDetector *self)
{
    // Post-order visits children before parents, so each node can be freed without being touched
    // again.
    struct huro_rb_node *n = rb_first_postorder(&self->incoming_packets_);
    while (n != NULL) {
        struct huro_rb_node *next = rb_next_postorder(n);
        huro_free(huro_rb_entry(n, VelmoBcmPacketInfo, node));
        n = next;
    }
    // Leaves an empty tree with the same comparator, ready for reuse.
    huro_rb_root_init(&self->incoming_packets_, LossDetector_rb_incoming_packets_cmp);
}

/* Nodes at or below prev_complete_seq_ can never be visited again; without this the newest packet of
 * every computation would stay in the tree for the stream's lifetime. */
void _prune_completed(VelmoBcmLossDetector *self)
{
    struct huro_rb_node *n;
    while ((n = huro_rb_first(&self->incoming_packets_)) != NULL) {
        VelmoBcmPacketInfo *info = huro_rb_entry(n, VelmoBcmPacketInfo, node);
        if (info->seq > self->prev_complete_seq_) break;
        _remove_packet(self, info);
    }
}

void _zero_loss_info(VelmoBcmLossInfo *info)
{
    memset(info, 0, sizeof(*info));
}

/* ---- generator ---- */

void _array_push(int64_t *array, uint32_t *position, bool *full, int64_t value)
{
    // Writes into a ring of VELMO_BCM_ARRAY_SIZE entries; full turns true at the first wrap and
    // stays true.
    array[*position] = value;
    *position = (*position + 1) % VELMO_BCM_ARRAY_SIZE;
    if (*position == 0) *full = true;
}

int64_t _array_mean(const int64_t *array, uint32_t position, bool full)
{
    // Before the ring fills, only the first position entries hold samples.
    const int64_t n = full ? VELMO_BCM_ARRAY_SIZE : position;
    if (n == 0) return 0;
    int64_t sum = 0;
    // Each entry is divided by n with rounding before summing: 100 and 200 with n 2 give 50 + 100
    // = 150.
    for (int64_t i = 0; i < n; ++i) sum += (array[i] + n / 2) / n;
    return sum;
}

void _clear_decode_ring(VelmoBcmStatistics *self)
{
    memset(self->prev_decode_info_, 0, sizeof(self->prev_decode_info_));
    self->prev_decode_info_head_ = 0;
    // Head 0 with tail at the last slot is the ring's empty state.
    self->prev_decode_info_tail_ = VELMO_BCM_DECODE_RING_SIZE - 1;
}

int8_t _ring_step(int8_t index, int step)
{
    // The double modulo keeps negative steps in range: index 0 stepped by -1 gives
    // VELMO_BCM_DECODE_RING_SIZE - 1.
    return static_cast<int8_t>(((index + step) % VELMO_BCM_DECODE_RING_SIZE + VELMO_BCM_DECODE_RING_SIZE) %
                               VELMO_BCM_DECODE_RING_SIZE);
}

uint32_t _remote_uid(const VelmoBcmStatistics *self)
{
    return s_hooks.remote_uid != NULL ? s_hooks.remote_uid(self->stream) : 0;
}

}  // namespace

extern "C" {

void VelmoBcmStat_SetStreamHooks(const VelmoBcmStreamHooks *hooks)
{
    if (hooks != NULL)
        s_hooks = *hooks;
    else
        s_hooks = VelmoBcmStreamHooks{};
}

int64_t Uint16Unwrap(int64_t *state, uint16_t value)
{
    // -1 marks an unset unwrapper, so the first value is taken as is.
    if (*state == -1) {
        *state = value;
        return value;
    }
    const int64_t s = *state;
    // c is the previous value's 16-bit position, and d is the raw signed step to the new value.
    const uint16_t c = static_cast<uint16_t>(s % 65536);
    int64_t d = static_cast<int64_t>(value) - c;
    const bool newer = _seq_newer(value, c);
    // A newer value that is numerically below c has crossed the wrap forward. For example, state
    // 65535 and value 2 give d -65533 + 65536 = 3, so the new state is 65538.
    if (newer && d < 0) d += 65536;
    // An older value that is numerically above c has crossed the wrap backward; this is applied
    // only while the result stays at or above zero. For example, state 65538 and value 65535 give
    // d 65533 - 65536 = -3, so the new state is 65535.
    if (!newer && d > 0 && s + d > 65535) d -= 65536;
    *state = s + d;
    return *state;
}

void LossDetector_Reset(VelmoBcmLossDetector *self)
{
    // -1 marks each point as unset; the next incoming packet anchors them.
    self->unwrapper_seq_ = -1;
    self->last_report_seq_ = -1;
    self->last_complete_seq_ = -1;
    self->prev_complete_seq_ = -1;
    self->min_gap = -1;
    self->max_gap = -1;
    _free_all_packets(self);
}

void LossDetector_IncomingPacket(VelmoBcmLossDetector *self, uint16_t first, uint16_t last, bool recovered)
{
    // The range length is taken modulo 2^16, so a range crossing the wrap, such as 65534..1,
    // covers four packets.
    const uint16_t count = static_cast<uint16_t>(last - first);
    for (uint32_t i = 0; i <= count; ++i) {
        const uint16_t seq = static_cast<uint16_t>(first + i);
        // On the very first packet, the report and complete points start just before it, so the
        // packet itself is counted.
        if (self->last_report_seq_ == -1) {
            const int64_t before = Uint16Unwrap(&self->unwrapper_seq_, static_cast<uint16_t>(first - 1));
            self->last_report_seq_ = before;
            self->prev_complete_seq_ = before;
        }
        const int64_t u = Uint16Unwrap(&self->unwrapper_seq_, seq);
        // At or below the complete point, the packet was already accounted by an earlier loss
        // computation and is skipped.
        if (u <= self->prev_complete_seq_) continue;
        VelmoBcmPacketInfo *info = _find_packet(self, u);
        // A received packet clears a recovered mark, while a recovered range never marks a packet
        // that already arrived.
        if (info == NULL)
            _add_packet(self, u, recovered);
        else if (!recovered)
            info->is_recovered = false;
    }
    // The completion point follows the last seq of the latest call, whether or not it is the
    // highest seen.
    self->last_complete_seq_ = Uint16Unwrap(&self->unwrapper_seq_, last);
}

void LossDetector_RexferedPacket(VelmoBcmLossDetector *self, uint16_t seq)
{
    const int64_t u = Uint16Unwrap(&self->unwrapper_seq_, seq);
    if (u <= self->prev_complete_seq_) return;
    VelmoBcmPacketInfo *info = _find_packet(self, u);
    // A retransmission of a packet not yet seen creates its node; is_rexfered then counts it as
    // lost in the raw rates.
    if (info == NULL) info = _add_packet(self, u, false);
    info->is_rexfered = true;
}

void LossDetector_GetLossInfo(VelmoBcmLossDetector *self, VelmoBcmLossInfo *info)
{
    _zero_loss_info(info);
    // The highest unwrapped sequence in the tree ends the raw window.
    struct huro_rb_node *last_node = huro_rb_last(&self->incoming_packets_);
    if (last_node == NULL) {
        RTC_LOGW(LM_BWE, "[Vloss] incoming packets empty!\n");
        return;
    }
    const int64_t L = huro_rb_entry(last_node, VelmoBcmPacketInfo, node)->seq;
    // Nothing is newer than the last report, so info stays all zero and the report points do not
    // move.
    if (L <= self->last_report_seq_) {
        RTC_LOGW(LM_BWE, "[Vloss] expected_packets_num is zero, last_seq %u, last_report_seq_ %u\n",
                 static_cast<unsigned>(L), static_cast<unsigned>(self->last_report_seq_));
        return;
    }
    // A jump this large empties the tree and moves all three points to L or beyond, so the next
    // computation starts fresh.
    if (L - self->prev_complete_seq_ > kMaxLossSpan) {
        /* Such a jump is no stream's real loss: start over from the newest packet instead of walking it. */
        RTC_LOGW(LM_BWE, "[Vloss] sequence jump of %lld ignored\n",
                 static_cast<long long>(L - self->prev_complete_seq_));
        _free_all_packets(self);
        self->last_report_seq_ = L;
        self->prev_complete_seq_ = std::max(self->last_complete_seq_, L);
        self->last_complete_seq_ = self->prev_complete_seq_;
        return;
    }

    // Always positive here, because L exceeds last_report_seq_, so the burst rate below never
    // divides by zero.
    const int64_t expected = L - self->last_report_seq_;
    memset(self->burst_record_, 0, sizeof(self->burst_record_));
    self->min_gap = -1;
    self->max_gap = -1;
    // g is the last plainly arrived packet in the complete window, starting from the previous
    // complete point.
    int64_t g = self->prev_complete_seq_;
    int32_t lost_raw = 0, arrival_num = 0;
    uint32_t rexfer_num = 0, recovered_num = 0;
    int32_t complete_total = 0, lost_final = 0;
    uint32_t rexfer_final = 0, recovered_final = 0;

    // One walk covers two windows. The raw window (last_report_seq_, L] feeds lost_rate. The
    // complete window (prev_complete_seq_, last_complete_seq_) feeds the final rates and bursts,
    // and its nodes are freed as they are visited.
    for (int64_t s = self->prev_complete_seq_ + 1; s <= L; ++s) {
        VelmoBcmPacketInfo *node = _find_packet(self, s);
        if (s > self->last_report_seq_) {
            // In the raw window, recovered and retransmitted packets count as lost just like
            // missing ones; only a plain arrival counts as arrived.
            if (node == NULL) {
                ++lost_raw;
            } else if (node->is_recovered) {
                ++recovered_num;
                ++lost_raw;
            } else if (node->is_rexfered) {
                ++rexfer_num;
                ++lost_raw;
            } else {
                ++arrival_num;
            }
        }
        // Strictly below the completion point; last_complete_seq_ itself stays for the next
        // computation.
        if (s < self->last_complete_seq_) {
            ++complete_total;
            if (node == NULL) {
                ++lost_final;
                continue;
            }
            if (node->is_recovered) {
                ++recovered_final;
            } else {
                // The gap since the previous plain arrival is 1 for consecutive packets. For
                // example, after point 10, arrivals at 11, 12 and 15 give gaps 1, 1 and 3. Masking
                // and the cap keep the index inside burst_record_.
                const int32_t gap = std::min<int32_t>(static_cast<int32_t>((s - g) & 0xFFFF), kGapCap);
                if (self->min_gap == -1 || gap < self->min_gap) self->min_gap = gap;
                if (self->max_gap == -1 || gap > self->max_gap) self->max_gap = gap;
                self->burst_record_[gap].is_set = true;
                ++self->burst_record_[gap].cnt;
                g = s;
            }
            rexfer_final += node->is_rexfered ? 1 : 0;
            _remove_packet(self, node);
        }
    }

    // Raw loss example: 8 plain arrivals, 1 retransmitted and 1 missing give 2 / 10 = 0.2.
    if (arrival_num + lost_raw > 0) info->lost_rate = static_cast<double>(lost_raw) / (arrival_num + lost_raw);
    if (complete_total > 0) {
        // Example with 10 complete packets, of which 1 is missing, 1 recovered and 1
        // retransmitted: raw 0.3, after ARQ 0.2, after recovery 0.1.
        info->lost_rate_raw = static_cast<double>(recovered_final + lost_final + rexfer_final) / complete_total;
        info->lost_rate_after_arq = static_cast<double>(recovered_final + lost_final) / complete_total;
        info->lost_rate_after_recovered = static_cast<double>(lost_final) / complete_total;
    }
    info->max_burst = static_cast<uint16_t>(self->max_gap > 0 ? self->max_gap : 0);
    if (self->min_gap >= 0) {
        uint16_t best_cnt = 0;
        // The first gap reaching the highest count wins, since later ties do not replace it.
        for (int32_t gap = self->min_gap; gap < self->max_gap; ++gap) {
            if (self->burst_record_[gap].is_set && self->burst_record_[gap].cnt > best_cnt) {
                best_cnt = self->burst_record_[gap].cnt;
                info->most_often_burst = static_cast<uint16_t>(gap);
                info->most_often_burst_count = best_cnt;
            }
        }
    }
    // The largest gap relative to the number of new sequence numbers since the last report.
    info->burst_rate = static_cast<double>(info->max_burst) / static_cast<double>(expected);

    RTC_LOGD(LM_BWE,
             "[Vloss-1] expected_total_num %d(%d, %d), lost_pkts_raw %d, arrival_num %d, rexfer_num %u, "
             "recovered_num %u\n",
             static_cast<int>(expected), static_cast<int>(self->last_report_seq_ + 1), static_cast<int>(L), lost_raw,
             arrival_num, rexfer_num, recovered_num);
    RTC_LOGD(LM_BWE, "[Vloss-2] complete_total_num %d(%d, %d), lost_pkts_final %d, rexfer_num %u, recovered_num %u\n",
             complete_total, static_cast<int>(self->prev_complete_seq_ + 1), static_cast<int>(self->last_complete_seq_),
             lost_final, rexfer_final, recovered_final);
    RTC_LOGD(LM_BWE,
             "[Vloss-3] lost_rate %.4lf, lost_rate_raw %.4lf, lost_rate_af_arq %.4lf, lost_rate_af_recovered %.4lf\n",
             info->lost_rate, info->lost_rate_raw, info->lost_rate_after_arq, info->lost_rate_after_recovered);
    RTC_LOGD(LM_BWE, "[Vloss-4] max_burst %u, most_often_burst %u, most_often_burst_count %u, burst_rate %.4lf\n",
             info->max_burst, info->most_often_burst, info->most_often_burst_count, info->burst_rate);

    // Advancing the points and then pruning keeps only packets beyond the new complete point in
    // the tree.
    self->last_report_seq_ = L;
    self->prev_complete_seq_ = self->last_complete_seq_;
    _prune_completed(self);
}

}  // extern "C"

namespace {

void _send(VelmoBcmStatistics *self, uint16_t uri, uint8_t *msg, uint32_t len)
{
    // Without a channel hook or a channel, the message is freed and dropped. Otherwise it is
    // addressed to the stream's remote uid, which is 0 without the uid hook.
    rtc_channel_t *ch = s_hooks.channel != NULL ? s_hooks.channel(self->stream) : NULL;
    if (ch == NULL) {
        RTC_LOGD(LM_BWE, "[bcm] no channel for feedback uri %u, dropped\n", uri);
        huro_free(msg);
        return;
    }
    BackChannelMsg_SendToPeer(ch, _remote_uid(self), uri, msg, static_cast<uint16_t>(len));
}

void _send_bandwidth_report(VelmoBcmStatistics *self, uint32_t kbps, int32_t rate_indicator, int32_t arrival_offset)
{
    VelmoBcmLossInfo loss;
    // Computing loss advances the detector's report points, so each bandwidth report consumes the
    // loss since the previous one.
    LossDetector_GetLossInfo(self->loss_detector_, &loss);
    // Rates are stored as truncated percentages: 0.057 becomes 5.
    if (s_hooks.store_loss != NULL)
        s_hooks.store_loss(self->stream, static_cast<uint8_t>(loss.lost_rate_raw * 100),
                           static_cast<uint8_t>(loss.lost_rate_after_arq * 100),
                           static_cast<uint8_t>(loss.lost_rate_after_recovered * 100));
    RTC_LOGI(LM_BWE,
             "[bcm] BandwidthEst: uid=%u bandwidth(k)=%u loss=%.4lf lost_raw=%.4lf loss_after_arq=%.4lf "
             "loss_after_fec=%.4lf\n",
             _remote_uid(self), kbps, loss.lost_rate, loss.lost_rate_raw, loss.lost_rate_after_arq,
             loss.lost_rate_after_recovered);

    BackChannelBandwidthReport report{};
    /* The wire field is 16 bits: a faster stream reports the largest rate it can carry. */
    report.recv_kbps = static_cast<uint16_t>(std::min<uint32_t>(kbps, 0xFFFF));
    report.loss_rate = loss.lost_rate;
    report.max_burst = static_cast<uint8_t>(loss.max_burst);
    report.most_often_burst = static_cast<uint8_t>(loss.most_often_burst);
    report.most_often_burst_count = static_cast<uint8_t>(loss.most_often_burst_count);
    report.rate_indicator = rate_indicator;
    report.arrival_offset = arrival_offset;
    report.loss_after_recovered = loss.lost_rate_after_recovered;
    report.loss_raw = loss.lost_rate_raw;
    report.loss_after_arq = loss.lost_rate_after_arq;
    report.client_role = 0;
    report.burst_rate = loss.burst_rate;
    auto *msg = static_cast<uint8_t *>(huro_malloc(BC_BANDWIDTH_MSG_LEN));
    const uint32_t len = BackChannelMsg_WriteBandwidth(msg, BC_BANDWIDTH_MSG_LEN, &report);
    _send(self, VIDEO_FEEDBACK_BANDWIDTH_ESTIMATION, msg, len);
}

/* Steps 4-12 of a counted packet: the measurement period and, once it spans a second, the report. */
void _measure(VelmoBcmStatistics *self, uint16_t seq, uint32_t timestamp, uint16_t size, int64_t now_ms)
{
    // With sent timestamps in use, the timestamp's low 16 bits are unwrapped and scaled by
    // kMediaClockPerMs, so m runs on the same ticks-per-ms clock as the rest of the period math.
    uint32_t m = timestamp;
    if (self->use_sent_ts_enable_)
        m = static_cast<uint32_t>(Uint16Unwrap(&self->unwrapper_sent_ts_, static_cast<uint16_t>(timestamp)) *
                                  kMediaClockPerMs);

    // A zero arrival_time_first_ means no period is open: this packet opens one, and its own bytes
    // are not counted.
    if (self->arrival_time_first_ == 0) {
        self->arrival_time_first_ = now_ms;
        self->arrival_time_last_ = now_ms;
        self->rtp_timestamp_first_ = m;
        self->rtp_timestamp_last_ = m;
        self->rtp_seq_first_ = seq;
        self->rtp_seq_last_ = seq;
        self->received_bytes_ = 0;
        _array_push(self->arrival_time_last_array_, &self->arrival_time_last_array_position_,
                    &self->arrival_time_last_array_full_, now_ms);
        _array_push(self->rtp_timestamp_last_array_, &self->rtp_timestamp_last_array_position_,
                    &self->rtp_timestamp_last_array_full_, m);
        return;
    }

    // A smaller value that is still ahead modulo 2^32 (or 2^16 for seq) has wrapped, so the period
    // is dropped and the next packet opens a new one.
    const bool ts_wrapped =
        m < self->rtp_timestamp_last_ && static_cast<uint32_t>(m - self->rtp_timestamp_last_) < 0x80000000u;
    const bool seq_wrapped = seq < self->rtp_seq_last_ && static_cast<uint16_t>(seq - self->rtp_seq_last_) < 0x8000u;
    if (ts_wrapped || seq_wrapped) {
        self->arrival_time_first_ = 0;
        return;
    }
    // max keeps the period's last timestamp and seq from moving backward under reordering.
    self->rtp_timestamp_last_ = std::max(self->rtp_timestamp_last_, m);
    self->arrival_time_last_ = now_ms;
    self->rtp_seq_last_ = std::max(self->rtp_seq_last_, seq);
    // The ssrc arrays fill once, with the first samples after a reset, and then stay fixed; the
    // last arrays keep rolling.
    if (!self->arrival_time_ssrc_array_full_)
        _array_push(self->arrival_time_ssrc_array_, &self->arrival_time_ssrc_array_position_,
                    &self->arrival_time_ssrc_array_full_, now_ms);
    if (!self->rtp_timestamp_ssrc_array_full_)
        _array_push(self->rtp_timestamp_ssrc_array_, &self->rtp_timestamp_ssrc_array_position_,
                    &self->rtp_timestamp_ssrc_array_full_, m);
    _array_push(self->arrival_time_last_array_, &self->arrival_time_last_array_position_,
                &self->arrival_time_last_array_full_, now_ms);
    _array_push(self->rtp_timestamp_last_array_, &self->rtp_timestamp_last_array_position_,
                &self->rtp_timestamp_last_array_full_, m);
    self->received_bytes_ += size;

    const uint32_t span = static_cast<uint32_t>(self->arrival_time_last_ - self->arrival_time_first_);
    // No report until arrivals span at least kPeriodMs; the period simply keeps growing until
    // then.
    if (span < kPeriodMs) return;
    const uint32_t media_span = self->rtp_timestamp_last_ - self->rtp_timestamp_first_;
    if (media_span == 0) return;

    // x is media time minus arrival time in ticks, expressed as a signed percent of the media
    // span. For example, a media span of 99000 over 1000 ms gives x = 9000 and rate_indicator =
    // 9000 * 100 / 99000 = 9.
    const int32_t x = static_cast<int32_t>(media_span - static_cast<uint32_t>(kMediaClockPerMs) * span);
    const int64_t magnitude = (static_cast<int64_t>(x < 0 ? -static_cast<int64_t>(x) : x) * 100) / media_span;
    const int32_t rate_indicator = static_cast<int32_t>(x < 0 ? -magnitude : magnitude);

    const int64_t first_media = _array_mean(self->rtp_timestamp_ssrc_array_, self->rtp_timestamp_ssrc_array_position_,
                                            self->rtp_timestamp_ssrc_array_full_);
    const int64_t last_media = _array_mean(self->rtp_timestamp_last_array_, self->rtp_timestamp_last_array_position_,
                                           self->rtp_timestamp_last_array_full_);
    const int64_t first_arrival = _array_mean(self->arrival_time_ssrc_array_, self->arrival_time_ssrc_array_position_,
                                              self->arrival_time_ssrc_array_full_);
    const int64_t last_arrival = _array_mean(self->arrival_time_last_array_, self->arrival_time_last_array_position_,
                                             self->arrival_time_last_array_full_);
    const uint32_t media_elapsed = static_cast<uint32_t>(last_media - first_media);
    const uint32_t arrival_elapsed = static_cast<uint32_t>(last_arrival - first_arrival);
    // The same comparison, made on the means of early and recent samples and converted back to ms.
    // For example, means 90000 ticks and 950 ms apart give (90000 - 85500) / 90 = 50.
    const int32_t arrival_offset =
        static_cast<int32_t>(media_elapsed - static_cast<uint32_t>(kMediaClockPerMs) * arrival_elapsed) /
        static_cast<int32_t>(kMediaClockPerMs);

    // Bytes over the span in ms: 125000 bytes in 1000 ms give 1000000 bit/s, which is 1000 kbps.
    const uint64_t bps = static_cast<uint64_t>(self->received_bytes_) * 8000u / span;
    const uint32_t kbps = static_cast<uint32_t>(std::min<uint64_t>(bps / 1000, UINT32_MAX));

    if (self->report_enable_) _send_bandwidth_report(self, kbps, rate_indicator, arrival_offset);
    // Closing the period here makes the next counted packet open a new one, whether or not a
    // report was sent.
    self->arrival_time_first_ = 0;
}

}  // namespace

extern "C" {

VelmoBcmStatistics *VelmoBcmStat_Create(const VelmoBcmStatisticsConfig *config)
{
    auto *self = static_cast<VelmoBcmStatistics *>(huro_calloc(1, sizeof(VelmoBcmStatistics)));
    self->loss_detector_ = static_cast<VelmoBcmLossDetector *>(huro_calloc(1, sizeof(VelmoBcmLossDetector)));
    self->stream = config != NULL ? config->stream : NULL;
    // The root needs its comparator before LossDetector_Reset, which walks and re-initialises the
    // tree.
    huro_rb_root_init(&self->loss_detector_->incoming_packets_, LossDetector_rb_incoming_packets_cmp);
    LossDetector_Reset(self->loss_detector_);
    VelmoBcmStat_Reset(self);
    RTC_LOGI(LM_BWE, "VelmoBcmStat Create success.\n");
    return self;
}

void VelmoBcmStat_Destroy(VelmoBcmStatistics *self)
{
    if (self == NULL) {
        RTC_LOG0(RTC_LOG_ERROR, "Check (%s) error\n", "self");
        return;
    }
    // Resetting frees every tree node before the detector itself is freed.
    LossDetector_Reset(self->loss_detector_);
    huro_free(self->loss_detector_);
    huro_free(self);
}

void VelmoBcmStat_Reset(VelmoBcmStatistics *self)
{
    if (self == NULL) {
        RTC_LOG0(RTC_LOG_ERROR, "Check (%s) error\n", "self");
        return;
    }
    VelmoBcmLossDetector *detector = self->loss_detector_;
    void *stream = self->stream;
    // memset clears all statistics, so the stream and detector pointers are saved and restored;
    // every non-zero default is set after it.
    memset(self, 0, sizeof(*self));
    self->stream = stream;
    self->loss_detector_ = detector;
    self->min_cnt_to_send_ = 1;
    self->min_send_interval_ = 0;
    // All ones means no decode report has been sent yet; OnDecodeResult then starts the range just
    // before the first frame.
    self->prev_sent_end_frame_number_ = 0xFFFFFFFFu;
    self->last_reported_continuous_frame_number_ = -1;
    self->last_reported_complete_frame_number_ = -1;
    self->next_send_goodbad_pic_at = huro_tick_now() + kGoodBadFirstAfterResetMs;
    _clear_decode_ring(self);
    self->last_recv_seq_update_time_ = -1;
    self->retrans_detect_enable_ = true;
    self->use_sent_ts_enable_ = true;
    self->report_enable_ = true;
    // -1 makes the first sent timestamp after a reset be taken as is.
    self->unwrapper_sent_ts_ = -1;
    LossDetector_Reset(detector);
}

void VelmoBcmStat_OnRecvPacket(VelmoBcmStatistics *self, uint16_t sequenceNumber, uint32_t timestamp, uint16_t size,
                               int64_t now_ms, uint8_t retrans_flag)
{
    if (self == NULL) {
        RTC_LOG0(RTC_LOG_ERROR, "Check (%s) error\n", "self");
        return;
    }
    bool flagged = false;
    bool late = false;
    // The first packet, or a sequence ahead of the newest one, becomes the newest and restarts the
    // lateness clock.
    if (self->last_recv_seq_update_time_ == -1 || _seq_newer(sequenceNumber, self->last_recv_seq_)) {
        self->last_recv_seq_ = sequenceNumber;
        self->last_recv_seq_update_time_ = now_ms;
    } else {
        flagged = retrans_flag != 0;
        // Late by time or by distance: with newest 1000, an arrival of 993 trails by 7, which is
        // at least kLateSeqDistance, so it is late whatever the time.
        late = (self->last_recv_seq_update_time_ > 0 && now_ms - self->last_recv_seq_update_time_ > kLateMs) ||
               (static_cast<int>(self->last_recv_seq_) - static_cast<int>(sequenceNumber) >= kLateSeqDistance);
    }

    // With retransmission detection on, the sender's flag decides; otherwise lateness does. In
    // both cases a late packet is kept out of the rate measurement.
    if (self->retrans_detect_enable_ ? flagged : late)
        LossDetector_RexferedPacket(self->loss_detector_, sequenceNumber);
    else
        LossDetector_IncomingPacket(self->loss_detector_, sequenceNumber, sequenceNumber, false);
    if (late) return;

    _measure(self, sequenceNumber, timestamp, size, now_ms);
}

void VelmoBcmStat_OnDecodeResult(VelmoBcmStatistics *self, uint32_t frame_num, uint16_t min_seq, uint16_t max_seq,
                                 bool decodable, uint16_t wait_time, const huro_ts_t *now_p)
{
    if (self == NULL) {
        RTC_LOG0(RTC_LOG_ERROR, "Check (%s) error\n", "self");
        return;
    }
    if (decodable) {
        // Only a decodable frame marks its packets, as recovered unless they were already
        // received; spans of kMaxFrameSpan or more are skipped.
        if (static_cast<uint16_t>(max_seq - min_seq) < kMaxFrameSpan)
            LossDetector_IncomingPacket(self->loss_detector_, min_seq, max_seq, true);
        else
            RTC_LOGW(LM_BWE, "[bcm] frame %u spans %u..%u, not accounted\n", frame_num, min_seq, max_seq);
    }

    uint32_t prev = self->prev_sent_end_frame_number_;
    // First report: the range starts just before this frame.
    if (prev == 0xFFFFFFFFu) {
        prev = frame_num - 1;
        self->prev_sent_end_frame_number_ = prev;
    }
    // Counts frames since the last report's end in either direction: prev 100 and frame 103 give n
    // = 3.
    const int32_t distance = static_cast<int32_t>(prev - frame_num);
    uint32_t n =
        distance < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(distance)) : static_cast<uint32_t>(distance);
    // A repeated frame, or a jump beyond kMaxFramesPerReport, restarts the range at this frame
    // alone and drops the history.
    if (n == 0 || n > kMaxFramesPerReport) {
        prev = frame_num - 1;
        self->prev_sent_end_frame_number_ = prev;
        _clear_decode_ring(self);
        n = 1;
    }

    memset(self->decode_results_, 0, sizeof(self->decode_results_));
    // Only this frame's result is set; the n - 1 earlier frames in the range are reported as 0.
    self->decode_results_[n - 1] = decodable ? 1 : 0;

    const int64_t now = now_p != NULL ? *now_p : huro_tick_now();
    // Reports covering too few frames, or sent too soon after the last one, are held back; Reset
    // sets the limits to 1 frame and 0 ms.
    if (static_cast<int32_t>(n) < self->min_cnt_to_send_ ||
        static_cast<int32_t>(now - self->prev_feedback_time_) < self->min_send_interval_)
        return;

    RTC_LOGD(LM_BWE, "[bcm] GoodbadPic: uid=%u decodable=%d %d=(%u, %u]\n", _remote_uid(self), decodable ? 1 : 0,
             static_cast<int>(n), prev, frame_num);
    self->prev_feedback_time_ = now;
    // The next report's range starts right after this frame.
    self->prev_sent_end_frame_number_ = frame_num;

    /* History: the earlier results, newest first, behind this report's frames. */
    uint32_t k = n;
    // Reads the ring newest first, from just before tail back toward head, taking at most
    // kHistoryBits entries.
    const int8_t stop = _ring_step(self->prev_decode_info_head_, 1);
    for (int8_t pos = _ring_step(self->prev_decode_info_tail_, -1); pos != stop && k < n + kHistoryBits;
         pos = _ring_step(pos, -1))
        self->decode_results_[k++] = self->prev_decode_info_[pos];

    // Only the newest kHistoryBits results of this report enter the ring; head and tail move
    // together, so its span stays fixed.
    const uint32_t appended = std::min<uint32_t>(n, kHistoryBits);
    for (uint32_t i = n - appended; i < n; ++i) {
        self->prev_decode_info_head_ = _ring_step(self->prev_decode_info_head_, 1);
        self->prev_decode_info_[self->prev_decode_info_tail_] = self->decode_results_[i];
        self->prev_decode_info_tail_ = _ring_step(self->prev_decode_info_tail_, 1);
    }

    const uint32_t size = BackChannelMsg_GoodBadPnSize(static_cast<uint8_t>(n));
    auto *msg = static_cast<uint8_t *>(huro_malloc(size));
    const uint32_t written =
        BackChannelMsg_WriteGoodBadPn(msg, size, static_cast<uint8_t>(n), prev + 1, self->decode_results_, wait_time);
    // A size mismatch between GoodBadPnSize and WriteGoodBadPn is treated as a programming error:
    // logged, then abort.
    if (written != size) {
        RTC_LOG0(RTC_LOG_ERROR, "Check (%s) error\n", "pos == payload_len");
        abort();
    }
    _send(self, VIDEO_FEEDBACK_GOODBAD_PIC, msg, size);
}

}  // extern "C"

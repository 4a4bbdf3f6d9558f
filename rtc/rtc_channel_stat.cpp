// The channel's statistics. Every period counter of the local send streams is read here and reset in the
// same step ("taken"), so each snapshot covers the time since the previous one. The snapshot describes at
// most the two local video streams its record has room for, whatever the stream list holds.
#include "rtc_channel_stat.h"

#include <string.h>

#include <algorithm>

#include "audio/audio_stream.h"
#include "congestion_controller/send_side_congestion_controller.h"
#include "huro_mm.h"
#include "rtc_callback_queue.h"
#include "rtc_channel.h"
#include "rtc_channel_media.h"
#include "rtc_log.h"
#include "rtc_user.h"
#include "rtc_user_stat.h"
#include "video_stream.h"
#include "congestion_controller/velmo_bwe.h"

namespace {

// Byte counters are divided by 6000 ms and frame counters by 6 s. Both assume the caller takes a
// snapshot every six seconds.
constexpr uint32_t kSnapshotPeriodMs = 6000;
constexpr uint32_t kSnapshotPeriodS = 6;
// channel_statistic_update schedules its next run this far ahead.
constexpr huro_ts_t kUpdatePeriodMs = 1000;
// Below this many packets sent in a period the server's counts say too little to call anything lost.
constexpr uint32_t kUplinkLossMinPackets = 90;
// The FEC room never exceeds 50 percent.
constexpr uint32_t kFecRoomMaxPercent = 50;

// Reads a counter and zeroes it in one step, so the next period starts from zero.
template <typename T>
T _take(T &counter)
{
    const T value = counter;
    counter = 0;
    return value;
}

// kbit/s over the 6-second period, in the unsigned 32-bit arithmetic the reports were defined with.
uint16_t _kbps_6s(uint32_t bytes)
{
    // Example: 750000 bytes gives 6000000 / 6000 = 1000 kbit/s.
    return static_cast<uint16_t>(bytes * 8u / kSnapshotPeriodMs);
}

// kbit/s over one second.
uint32_t _kbps_1s(uint32_t bytes)
{
    // Example: 125000 bytes gives 1000 kbit/s.
    return bytes * 8u / 1000u;
}

// (7 x avg + new) / 8, never below 0.
int32_t _smooth(int32_t avg, uint32_t sample)
{
    // Example: avg 800 and sample 1600 give (5600 + 1600) / 8 = 900. The sum is widened to 64 bits
    // before it is clamped into int32.
    const int64_t next = (7 * int64_t{avg} + int64_t{sample}) / 8;
    return static_cast<int32_t>(std::clamp<int64_t>(next, 0, INT32_MAX));
}

uint8_t _smooth_u8(uint8_t avg, uint8_t sample)
{
    // Example: avg 8 and sample 0 give 56 / 8 = 7. The largest sum, 2040, fits the unsigned
    // arithmetic.
    return static_cast<uint8_t>((7u * avg + sample) / 8u);
}

channel_fec_ratios_t *_ratios(rtc_channel_t *ch)
{
    return static_cast<channel_fec_ratios_t *>(ch->fec_ratios);
}

// This is a linear search where the first matching key wins. A key the server did not send reads
// as 0.
uint32_t _pair_value(const quon_vector_t &pairs, uint8_t key)
{
    const auto *items = static_cast<const u8_u32_pair_t *>(pairs.values);
    for (uint32_t i = 0; i < pairs.count; ++i)
        if (items[i].u8 == key) return items[i].u32;
    return 0;
}

void _add_pair(quon_vector_t *pairs, uint8_t key, uint32_t value)
{
    const u8_u32_pair_t pair{key, value};
    huro_dynamic_array_add_elems(pairs, &pair, sizeof pair, 1);
}

// Growth of a server count since the previous pong. A count below the previous one comes from a server that
// started counting afresh (another drem server after a rejoin): all of it is new, not a wrap of 2^32.
uint32_t _growth(uint32_t now_count, uint32_t last_count)
{
    // Example: last 1000 and now 1200 give 200. Last 1000 and now 50 give 50.
    return now_count >= last_count ? now_count - last_count : now_count;
}

// A zeroed user entry appended to the snapshot; NULL (nothing appended) when it cannot be allocated. The
// platform's realloc reports failure instead of aborting: a report can go on without one user.
rtc_user_stat_t *_append_user_entry(rtc_channel_t *ch, channel_stat_t *stat, uint32_t uid)
{
    // realloc of null allocates afresh. The entry is zeroed because every field starts from
    // nothing, and the stat's list owns it until channel_statistic_fini.
    auto *entry = static_cast<rtc_user_stat_t *>(huro_realloc(nullptr, sizeof(rtc_user_stat_t)));
    if (entry == nullptr) {
        RTC_RATELIMIT_DEFINE(rs);
        RTC_LOG_LIMITED(&rs, LM_STAT, RTC_LOG_ERROR, "[%s] no memory for the statistics of user %u, skipped\n",
                        ch->name_id, uid);
        return nullptr;
    }
    memset(entry, 0, sizeof *entry);
    list_add_tail(&entry->node, &stat->users.head);
    stat->users.count++;
    return entry;
}

void _local_audio_statistic(rtc_channel_t *ch, channel_stat_t *stat)
{
    user_audio_stream *a = ch->audio_stream;
    // Without an audio stream, local_audio keeps whatever it held before.
    if (a == nullptr) return;
    local_stream_stat_t &out = stat->local_audio;
    out.kbps = _kbps_6s(_take(a->n_xfer_bytes_recent));
    // A silent period returns here. The remaining audio counters are then not taken and carry over
    // to the next snapshot, and the other output fields keep their old values.
    if (out.kbps == 0) return;
    out.kbps_origin = _kbps_6s(_take(a->n_xfer_origin_bytes_recent));
    out.kbps_retran = _kbps_6s(_take(a->n_rexfer_bytes_recent));
    out.n_retrans_sent = _take(a->n_retrans_recent);
    out.n_retrans_req_received = _take(a->n_retrans_req_received_recent);
    out.n_overlapped_frames = _take(a->n_overlapped_recent);
    // Example: 180 frames in the period give 30 frames per second.
    out.n_send_frames_rate = static_cast<uint16_t>(_take(a->n_frames_send_recent) / kSnapshotPeriodS);
    const channel_fec_ratios_t *r = _ratios(ch);
    out.fec_ratio = r != nullptr ? r->audio.actual_ratio : 0;
    out.codec = a->codec;
    out.id = 0;
    // Audio and video both copy the same channel-wide maximum packet size.
    stat->n_sent_pkt_bytes_max_recent = ch->n_sent_pkt_bytes_max;
}

void _local_video_statistic(rtc_channel_t *ch, user_video_stream *s, local_video_stat_t &out, channel_stat_t *stat)
{
    stat->n_sent_pkt_bytes_max_recent = ch->n_sent_pkt_bytes_max;
    local_stream_stat_t &b = out.base;
    b.kbps = _kbps_6s(_take(s->n_xfer_bytes_recent));
    b.kbps_origin = _kbps_6s(_take(s->n_xfer_origin_bytes_recent));
    b.kbps_origin_med = _kbps_6s(_take(s->n_xfer_origin_med_bytes_recent));
    b.kbps_origin_fec = _kbps_6s(_take(s->n_xfer_origin_fec_bytes_recent));
    b.kbps_retran = _kbps_6s(_take(s->n_rexfer_bytes_recent));
    out.n_key_sent = _take(s->n_key_recent);
    out.n_key_req_recv = _take(s->n_key_req_recv_recent);
    b.n_retrans_sent = _take(s->n_retrans_recent);
    b.n_retrans_req_received = _take(s->n_retrans_req_received_recent);
    b.n_overlapped_frames = _take(s->n_overlapped_frames_recent);
    b.n_send_frames_rate = static_cast<uint16_t>(_take(s->n_frames_send_recent) / kSnapshotPeriodS);
    // This reads 0 without ratios or for stream ids of 2 or more.
    b.fec_ratio = channel_video_fec_ratio(ch, s->stream_id);
    b.width = static_cast<uint16_t>(s->width);
    b.height = static_cast<uint16_t>(s->height);
    b.codec = s->codec;
    b.id = s->stream_id;
}

void _warn_extra_local_streams(rtc_channel_t *ch)
{
    RTC_RATELIMIT_DEFINE(rs);
    // Rate limited, because it repeats on every snapshot and every second while extra streams
    // exist.
    RTC_LOG_LIMITED(&rs, LM_STAT, RTC_LOG_ERROR, "[%s] %u local video streams, statistics describe the first %d\n",
                    ch->name_id, ch->video_stream_q.count, CHANNEL_STAT_VIDEO_STREAMS);
}

// One local stream's second: averages from the per-second counters, which are then reset.
void _update_local_video(rtc_channel_t *ch, int index, user_video_stream *s, local_stream_stat_t &b)
{
    // These per-second counters are filled by channel_statistic_update_send_video. Each feeds a
    // 7/8 moving average before the counters are cleared.
    const uint32_t all = _kbps_1s(s->n_send_bytes_recent);
    const uint32_t orig = _kbps_1s(s->n_send_origin_bytes_recent);
    b.kbps_avg = _smooth(b.kbps_avg, all);
    b.kbps_origin_avg = _smooth(b.kbps_origin_avg, orig);
    b.kbps_origin_med_avg = _smooth(b.kbps_origin_med_avg, _kbps_1s(s->n_send_origin_med_bytes_recent));
    b.kbps_origin_fec_avg = _smooth(b.kbps_origin_fec_avg, _kbps_1s(s->n_send_origin_fec_bytes_recent));
    b.kbps_med_avg = _smooth(b.kbps_med_avg, _kbps_1s(s->n_send_med_bytes_recent));
    b.kbps_retran_avg = _smooth(b.kbps_retran_avg, _kbps_1s(s->n_send_retran_recent));
    b.media_pkg_num = _smooth_u8(b.media_pkg_num, s->media_pkg_num);
    b.fec_pkg_num = _smooth_u8(b.fec_pkg_num, s->fec_pkg_num);
    RTC_LOGN(LM_STAT,
             "[%s] [%d] kbps all=%u orig=%u target=%u all_avg=%d orig_avg=%d orig_med_avg=%d origin_fec_avg=%d "
             "med_avg=%d retran_avg=%d\n",
             ch->name_id, index, all, orig, ch->video_target_bps / 1000u, b.kbps_avg, b.kbps_origin_avg,
             b.kbps_origin_med_avg, b.kbps_origin_fec_avg, b.kbps_med_avg, b.kbps_retran_avg);
    // The counters are zeroed after logging so the next second starts from nothing.
    s->n_send_bytes_recent = s->n_send_origin_bytes_recent = s->n_send_origin_med_bytes_recent = 0;
    s->n_send_origin_fec_bytes_recent = s->n_send_med_bytes_recent = s->n_send_retran_recent = 0;
    s->media_pkg_num = s->fec_pkg_num = 0;
}

}  // namespace

extern "C" {

// ---- Ping and pong ----

void channel_set_drem_stat(rtc_channel_t *ch, PPing1_v7 *ping)
{
    // Sends the channel's cumulative totals, not period deltas. The pairs are appended to whatever
    // the ping's vectors already hold.
    if (ch == nullptr || ping == nullptr) return;
    const channel_usage_stat_t &u = ch->usage;
    _add_pair(&ping->video_stat, DREM_PING_VIDEO_KEY_TX, u.drem_n_video_total_tx_pkts);
    _add_pair(&ping->video_stat, DREM_PING_VIDEO_KEY_TX_AGAIN, u.drem_n_video_total_tx_pkts);
    _add_pair(&ping->audio_stat, DREM_PING_AUDIO_KEY_RX, u.drem_n_audio_total_rx_pkts);
    _add_pair(&ping->audio_stat, DREM_PING_AUDIO_KEY_TX, u.drem_n_audio_total_tx_pkts);
}

void channel_update_drem_stat(rtc_channel_t *ch, const PPong1_v7 *pong)
{
    if (ch == nullptr || pong == nullptr) return;
    // The server's counts are cumulative. Each one's growth since the previous pong is added to a
    // six-second accumulator, and the new totals become the baseline. video_down is only logged.
    const uint32_t audio_tx = _pair_value(pong->audio_stat, DREM_PONG_AUDIO_KEY_UPLINK_TX);
    const uint32_t audio_rx = _pair_value(pong->audio_stat, DREM_PONG_AUDIO_KEY_UPLINK_RX);
    const uint32_t video_tx = _pair_value(pong->video_stat, DREM_PONG_VIDEO_KEY_UPLINK_TX);
    const uint32_t video_rx = _pair_value(pong->video_stat, DREM_PONG_VIDEO_KEY_UPLINK_RX);
    const uint32_t video_down = _pair_value(pong->video_stat, DREM_PONG_VIDEO_KEY_DOWNLINK_TX);
    RTC_LOGD(LM_STAT,
             "[%s] audio_uplink_tx_pkts[%u], audio_uplink_rx_pkts[%u], video_uplink_tx_pkts[%u], "
             "video_uplink_rx_pkts[%u], video_downlink_tx_pkts[%u]\n",
             ch->name_id, audio_tx, audio_rx, video_tx, video_rx, video_down);
    channel_usage_stat_t &u = ch->usage;
    u.drem_n_audio_last_6s_tx_pkts += _growth(audio_tx, u.drem_n_audio_last_tx_pkts);
    u.drem_n_audio_last_6s_rx_pkts += _growth(audio_rx, u.drem_n_audio_last_rx_pkts);
    u.drem_n_audio_last_tx_pkts = audio_tx;
    u.drem_n_audio_last_rx_pkts = audio_rx;
    u.drem_n_video_last_6s_tx_pkts += _growth(video_tx, u.drem_n_video_last_tx_pkts);
    u.drem_n_video_last_6s_rx_pkts += _growth(video_rx, u.drem_n_video_last_rx_pkts);
    u.drem_n_video_last_tx_pkts = video_tx;
    u.drem_n_video_last_rx_pkts = video_rx;
}

// ---- Snapshots ----

void channel_statistic_init(channel_stat_t *stat)
{
    // Must run before entries are appended.
    INIT_LIST_HEAD(&stat->users.head);
    stat->users.count = 0;
}

void channel_statistic_fini(channel_stat_t *stat)
{
    // A zeroed stat that was never initialised has a null next pointer and is left alone.
    if (stat == nullptr || stat->users.head.next == nullptr) return;
    while (!list_empty(&stat->users.head)) {
        rtc_user_stat_t *entry = list_first_entry(&stat->users.head, rtc_user_stat_t, node);
        list_del(&entry->node);
        huro_free(entry);
    }
    stat->users.count = 0;
}

uint32_t channel_stat_fec_room(uint32_t target_bps, uint64_t media_bps)
{
    // This also covers a target of 0, which avoids dividing by it.
    if (media_bps >= target_bps) return 0;
    // 10 x round(10 x (T - M) / T) with halves rounded up, in integers: round(x) = (2x + 1) / 2.
    const uint64_t twice_tenths = 20u * (target_bps - media_bps) / target_bps;
    const uint64_t room = (twice_tenths + 1u) / 2u * 10u;
    return static_cast<uint32_t>(std::min<uint64_t>(room, kFecRoomMaxPercent));
}

uint32_t channel_stat_overuse(uint32_t target_bps, uint64_t send_bps)
{
    // Example: target 1000000 and send 1250000 give 25 percent. A target of 0 gives 0.
    if (target_bps == 0 || send_bps <= target_bps) return 0;
    return static_cast<uint32_t>((send_bps - target_bps) * 100u / target_bps);
}

int8_t channel_stat_uplink_lost(uint32_t tx, uint32_t rx)
{
    // Example: tx 100 and rx 95 give 5. A tx of 80 gives 0 because it is below the minimum, and rx
    // above tx also gives 0. The result never exceeds 100.
    if (tx < kUplinkLossMinPackets || rx > tx) return 0;
    return static_cast<int8_t>(uint64_t{tx - rx} * 100u / tx);
}

void channel_statistic(rtc_channel_t *ch, channel_stat_t *stat, const huro_ts_t *now_p)
{
    if (ch == nullptr || stat == nullptr || now_p == nullptr) return;
    // Cleared first, so it stays 0 when no audio kbps and no video stream report.
    stat->n_sent_pkt_bytes_max_recent = 0;
    // Takes the errors counted by channel_media_encrypt since the previous snapshot.
    stat->n_trivial_err = _take(ch->n_recent_trivial_err);
    stat->ms_drem_rtt = ch->ms_drem_rtt;

    struct list_head *pos;
    list_for_each(pos, &ch->rtc_users.head)
    {
        rtc_user_t *user = list_entry(pos, rtc_user_t, node);
        // A user whose entry cannot be allocated is left out of this snapshot.
        if (rtc_user_stat_t *entry = _append_user_entry(ch, stat, user->uid)) rtc_user_statistic(user, entry, *now_p);
    }

    _local_audio_statistic(ch, stat);
    channel_usage_stat_t &u = ch->usage;
    // The loss fields are written only when the server reported transmit growth; otherwise they
    // keep their previous values. The accumulators are cleared either way.
    if (u.drem_n_audio_last_6s_tx_pkts != 0)
        stat->audio_uplink_lost =
            channel_stat_uplink_lost(u.drem_n_audio_last_6s_tx_pkts, u.drem_n_audio_last_6s_rx_pkts);
    u.drem_n_audio_last_6s_tx_pkts = u.drem_n_audio_last_6s_rx_pkts = 0;

    stat->n_video_streams = 0;
    uint32_t visited = 0;
    list_for_each(pos, &ch->video_stream_q.head)
    {
        // Only the first two streams in list order are described. Any later stream's counters are
        // not taken and keep growing.
        if (visited == CHANNEL_STAT_VIDEO_STREAMS) {
            _warn_extra_local_streams(ch);
            break;
        }
        user_video_stream *s = list_entry(pos, user_video_stream, node);
        _local_video_statistic(ch, s, stat->local_video[visited], stat);
        visited++;
        stat->n_video_streams++;
    }
    if (ch->video_stream_q.count < visited)
        RTC_LOGC(LM_STAT, "[%s] In-consistent stat video stream num %u VS video stream count %zu\n", ch->name_id,
                 visited, (size_t)ch->video_stream_q.count);
    if (u.drem_n_video_last_6s_tx_pkts != 0)
        stat->video_uplink_lost =
            channel_stat_uplink_lost(u.drem_n_video_last_6s_tx_pkts, u.drem_n_video_last_6s_rx_pkts);
    u.drem_n_video_last_6s_tx_pkts = u.drem_n_video_last_6s_rx_pkts = 0;

    const SendSideCongestionController *cc = ch->send_side_cc_;
    // The loss ratio (0 to 1) becomes a percentage clamped to 255, and the RTT is clamped to
    // uint16. Without a controller, both fields keep their previous values.
    if (cc != nullptr && cc->control_handler_ != nullptr) {
        const NetworkEstimate &e = cc->control_handler_->current_target_rate_msg_.network_estimate;
        stat->percent_send_loss = static_cast<uint8_t>(std::clamp(e.loss_ratio * 100.0f, 0.0f, 255.0f));
        stat->send_rtt = static_cast<uint16_t>(std::clamp<int64_t>(e.round_trip_time, 0, UINT16_MAX));
    }
}

void channel_statistic_2s(rtc_channel_t *ch, channel_stat_t *stat)
{
    if (ch == nullptr || stat == nullptr) return;
    if (ch->video_paced_sender_ready) {
        // The paced sender's figures go into ch->stat, not into the stat passed in.
        video_paced_sender_get_video_frame_stats(&ch->video_paced_sender, &ch->stat.video_uplink_cost_ms);
        video_paced_sender_get_statistics(&ch->video_paced_sender, &ch->stat.ps_stat);
    }
    channel_statistic_remote_2s(ch, stat);
}

// Appends one new entry per user on each call. A user whose allocation fails is skipped.
void channel_statistic_remote_2s(rtc_channel_t *ch, channel_stat_t *stat)
{
    if (ch == nullptr || stat == nullptr) return;
    struct list_head *pos;
    list_for_each(pos, &ch->rtc_users.head)
    {
        rtc_user_t *user = list_entry(pos, rtc_user_t, node);
        rtc_user_stat_t *entry = _append_user_entry(ch, stat, user->uid);
        if (entry == nullptr) continue;
        rtc_audio_freeze_statistic(user, &user->audio_stream, entry);
        rtc_audio_downlink_process_time_statistic(user, &user->audio_stream, entry);
        rtc_video_downlink_process_time_statistic(user, &user->video_streams_q, entry);
        rtc_end2end_statistic(user, &user->video_streams_q, entry);
    }
}

void channel_statistic_update(rtc_channel_t *ch, channel_stat_t *stat, const huro_ts_t *now_p)
{
    if (ch == nullptr || stat == nullptr || now_p == nullptr) return;
    int index = 0;
    struct list_head *pos;
    // Updates the averages of at most the first two local streams. local_video[0] still feeds the
    // decision below when no stream exists, using its previous averages.
    list_for_each(pos, &ch->video_stream_q.head)
    {
        if (index == CHANNEL_STAT_VIDEO_STREAMS) {
            _warn_extra_local_streams(ch);
            break;
        }
        user_video_stream *s = list_entry(pos, user_video_stream, node);
        _update_local_video(ch, index, s, stat->local_video[index].base);
        index++;
    }

    // The high stream decides: how far it runs over the target, and how much of the target is left for FEC.
    const local_stream_stat_t &high = stat->local_video[0].base;
    const uint32_t target_bps = ch->video_target_bps;
    // Negative averages count as 0 before kbit/s become bit/s.
    const uint64_t send_bps = uint64_t(std::max(high.kbps_origin_avg, 0)) * 1000u;
    const uint64_t media_bps = uint64_t(std::max(high.kbps_origin_med_avg, 0)) * 1000u;
    ch->video_send_overused = channel_stat_overuse(target_bps, send_bps);
    ch->video_send_fec_room = channel_stat_fec_room(target_bps, media_bps);
    RTC_LOGI(LM_STAT, "[%s] user send bitrate %d, target_bps %d, fec_room %d\n", ch->name_id, (int)(media_bps / 1000u),
             (int)(target_bps / 1000u), (int)ch->video_send_fec_room);

    channel_fec_ratios_t *r = _ratios(ch);
    // A configured ratio of -1 makes video stream 0's ratio follow the FEC room. An update is
    // issued only when the computed ratio differs from the one in force.
    if (ch->fec_config.ratio == -1 && r != nullptr) {
        const uint8_t ratio = fec_ratio_cal_actual(&r->video[0], static_cast<uint8_t>(ch->video_send_fec_room));
        if (ratio != r->video[0].actual_ratio) fec_ratio_update(&r->video[0], ratio);
    }
    // The next once-a-second update falls kUpdatePeriodMs (1000 ms) after this one.
    ch->next_statistic_update_at = *now_p + kUpdatePeriodMs;
}

void channel_statistic_update_reset(void) {}

void channel_read_and_reset_usage(rtc_channel_t *ch, quon_vector_t *details)
{
    if (ch == nullptr || details == nullptr) return;
    const channel_usage_stat_t &u = ch->usage;
    const stream_type_stat_pair_t entries[] = {
        {CHANNEL_USAGE_TYPE_AUDIO,
         {u.drem_n_audio_tx_bytes, u.drem_n_audio_tx_orig_bytes, u.drem_n_audio_rx_bytes,
          u.drem_n_audio_rx_orig_bytes}},
        {CHANNEL_USAGE_TYPE_VIDEO,
         {u.drem_n_video_tx_bytes, u.drem_n_video_tx_orig_bytes, u.drem_n_video_rx_bytes,
          u.drem_n_video_rx_orig_bytes}},
        {CHANNEL_USAGE_TYPE_DATA_STREAM,
         {u.drem_n_dstream_tx_bytes, u.drem_n_dstream_tx_orig_bytes, u.drem_n_dstream_rx_bytes,
          u.drem_n_dstream_rx_orig_bytes}},
    };
    // details[0] is transmitted bytes and details[2] received bytes. A type with neither is not
    // reported, even if its orig counters are non-zero.
    for (const stream_type_stat_pair_t &e : entries)
        if (e.details[0] != 0 || e.details[2] != 0) huro_dynamic_array_add_elems(details, &e, sizeof e, 1);
}

// ---- Congestion controller ----

void channel_update_target_bw(rtc_channel_t *ch, uint32_t target_bps, uint8_t fec_ratio)
{
    if (ch == nullptr) return;
    // GetMediaTargetBps derives the media share from the full target and the FEC ratio. The
    // service is told only the media share.
    const uint32_t media_bps = GetMediaTargetBps(target_bps, fec_ratio);
    ch->video_target_bps = target_bps;
    ch->video_target_media_bps = media_bps;
    service_on_target_bw_changed(ch->service, ch, media_bps);
    const local_stream_stat_t &high = ch->stat.local_video[0].base;
    RTC_LOGN(LM_BWE, "[%s] bwe-update: fec_ratio %u, target_kbps(+fec/-fec) %u/%u, send_kbps(+fec/-fec) %u/%u\n",
             ch->name_id, fec_ratio, target_bps / 1000u, media_bps / 1000u, (unsigned)high.kbps_origin_avg,
             (unsigned)high.kbps_origin_med_avg);
}

void channel_update_video_fec_ratio(rtc_channel_t *ch, uint8_t stream_id, uint8_t ratio)
{
    channel_fec_ratios_t *r = ch != nullptr ? _ratios(ch) : nullptr;
    // A null channel, missing ratios or a stream id of 2 or more is ignored.
    if (r == nullptr || stream_id >= CHANNEL_VIDEO_STREAMS) return;
    fec_ratio_update(&r->video[stream_id], ratio);
}

#ifdef VELMO_TESTING
user_video_stream *channel_stat_test_force_local_video_stream(rtc_channel_t *ch, uint8_t stream_id)
{
    // Reaches the service directly, without the stream-id bound that the media unit applies.
    return service_video_streams_get_video_stream_local(ch->service, ch, &ch->video_stream_q, stream_id, true);
}
#endif

}  // extern "C"

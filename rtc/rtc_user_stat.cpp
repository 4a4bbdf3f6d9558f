// Remote user statistics. Each reading takes (reads and resets) the `_recent` counters of the user's
// streams and reports freeze totals against their `_last` copies, so every record covers the time since
// the previous reading. Rates are bytes x 8 / 6000 in unsigned 32-bit arithmetic, as the reports expect.
#include "rtc_user_stat.h"

#include <string.h>

#include "audio/audio_stream.h"
#include "huro_time.h"
#include "rtc_channel.h"
#include "rtc_log.h"
#include "rtc_user.h"
#include "video_stream.h"

namespace {

// The 6-second reading period: the divisor of every kbps figure in _kbps, and, as kPeriodS, of the
// frame rate (150 frames delivered in a period report 25).
constexpr uint32_t kPeriodMs = 6000;
constexpr uint32_t kPeriodS = 6;
// Audio gap thresholds of the 2-second reading: a gap above 200 ms counts only in the 200 ms
// bucket, one above 80 ms but not above 200 ms only in the 80 ms bucket; shorter gaps count
// nowhere.
constexpr huro_ts_t kFreeze80Ms = 80;
constexpr huro_ts_t kFreeze200Ms = 200;
// One open gap counts at most this much freeze time per 2-second reading.
constexpr huro_ts_t kFreezeGapCapMs = 2000;
// A local-over-remote clock ratio needs two key frames handed on to mean anything.
constexpr uint32_t kTsRatioMinKeyFrames = 2;

// One row of kAudioCodecDelay: the inner codec id and the delay that rtc_audio_codec_delay_ms adds
// to the audio end-to-end estimate.
struct codec_delay {
    uint8_t codec;
    uint32_t delay_ms;
};
// Searched in this order; a codec that is not listed adds nothing.
constexpr codec_delay kAudioCodecDelay[] = {
    {120, 20}, {121, 20}, {122, 20}, {79, 330}, {78, 220}, {73, 160},
    {72, 160}, {77, 160}, {75, 160}, {74, 120}, {80, 60},
};

// Reads a counter and zeroes it in one step, so the next reading starts counting from zero.
template <typename T>
T _take(T &counter)
{
    const T value = counter;
    counter = 0;
    return value;
}

// 750000 bytes in a period give 750000 x 8 / 6000 = 1000 kbps. The product wraps in 32 bits above
// 536870911 bytes, and the quotient is truncated to 16 bits.
uint16_t _kbps(uint32_t bytes)
{
    return static_cast<uint16_t>(bytes * 8u / kPeriodMs);
}

// round(total / frames): single-precision division, half added in double precision, truncated.
uint32_t _average_cost_ms(uint32_t total_ms, uint32_t frames)
{
    if (frames == 0) return 0;
    const float average = static_cast<float>(total_ms) / static_cast<float>(frames);
    return static_cast<uint32_t>(static_cast<double>(average) + 0.5);
}

// Turns a list node of a video stream list back into its stream.
user_video_stream *_stream(struct list_head *pos)
{
    return list_entry(pos, user_video_stream, node);
}

// Fills one video entry and resets the stream's per-period counters it reports. `audio` must
// already hold this reading's audio figures, as ms_ahead_audio depends on them; the largest packet
// size is raised through `pkt_bytes_max`, not overwritten.
void _fill_video_entry(rtc_user_t *user, user_audio_stream *audio_stream, const rtc_user_stream_stat_t &audio,
                       user_video_stream *s, rtc_user_video_stat_t &out, uint16_t *pkt_bytes_max, huro_ts_t now)
{
    rtc_user_stream_stat_t &b = out.base;
    b.kbps = _kbps(_take(s->n_xfer_bytes_recent));
    b.kbps_origin = _kbps(_take(s->n_xfer_origin_bytes_recent));
    b.kbps_origin_med = _kbps(_take(s->n_xfer_origin_med_bytes_recent));
    b.kbps_origin_fec = _kbps(_take(s->n_xfer_origin_fec_bytes_recent));
    b.kbps_retran = _kbps(_take(s->n_rexfer_bytes_recent));

    b.n_buf_frames = s->video_frames_q.count;
    if (b.n_buf_frames != 0) {
        const video_frame *oldest = video_frames_q_get_min_seq_frame(&s->video_frames_q);
        if (oldest != nullptr) {
            // The wait is truncated to 16 bits: a frame queued 70000 ms ago reports 4464.
            b.ms_buf_queued = static_cast<uint16_t>(now - oldest->queued_ts);
            // The last packet of the oldest waiting frame: first packet 100 with 5 packets gives
            // 104, wrapping in 16 bits.
            const uint16_t oldest_last_seq = static_cast<uint16_t>(oldest->first_pkt_seq + oldest->n_pkts_total - 1u);
            b.pkt_seq_offset = rtc_stat_seq_offset(static_cast<uint16_t>(s->pkt_seq), oldest_last_seq);
        }
    }

    // The delivered-frame counter is only cleared when it is non-zero; with no frame delivered,
    // the kbps_tu, jitter, loss and clock-ratio fields are not written for this entry.
    b.n_frames_tu = s->n_frames_to_user_recent;
    if (b.n_frames_tu != 0) {
        s->n_frames_to_user_recent = 0;
        b.kbps_tu = _kbps(_take(s->n_bytes_to_user_recent));
        // The jitter value is read, not reset: it carries over from earlier periods.
        b.jitter_tu = s->jitter_calculator.j;
        b.percent_lost_tu = seq_lost_calculator_analyze(&s->lost_calculator);
        out.n_k_to_user = s->n_k_frames_to_user;
        // Fewer than two key frames delivered since the stream's last reset report 0, not a ratio.
        b.local_remote_ts_ratio_tu =
            s->n_k_frames_to_user >= kTsRatioMinKeyFrames ? s->latest_local_remote_ts_ratio : 0;
    }

    // The loss percentages and the retransmission, key-frame, overlap and FEC counters are all
    // taken, whatever the delivery count.
    b.percent_loss_raw = _take(s->percent_loss_raw);
    b.percent_lost_after_arq = _take(s->percent_lost_after_arq);
    b.percent_lost_after_fec = _take(s->percent_lost_after_fec);
    b.n_retrans_received = _take(s->n_retrans_recent);
    b.n_retrans_req_sent = _take(s->n_retrans_req_recent);
    out.n_k_received = _take(s->n_key_recent);
    out.n_k_req_sent = _take(s->n_key_req_sent_recent);
    b.n_overlapped_frames = _take(s->n_overlapped_frames_recent);
    b.n_fec_recovered_frames = _take(s->n_fec_recovered_frames_recent);

    // Only when both audio and video were delivered this period; the 16-bit difference of the two
    // send times is read as signed, so audio 100 behind video reports -100.
    if (audio.kbps != 0 && audio.n_frames_tu != 0 && b.n_frames_tu != 0)
        out.ms_ahead_audio =
            static_cast<int16_t>(static_cast<uint16_t>(audio_stream->last_to_user_ts - s->last_to_user_ts));

    b.n_recv_frames_rate = static_cast<uint16_t>(b.n_frames_tu / kPeriodS);
    b.stream_id = s->stream_id;
    b.codec = s->codec;
    // Kept as the largest over the audio stream and every reported video stream.
    if (s->n_received_pkt_bytes_max > *pkt_bytes_max) *pkt_bytes_max = s->n_received_pkt_bytes_max;
    if (user != nullptr) {
        out.video_height = user->video_height;
        out.video_width = user->video_width;
    }

    // Freeze figures are the growth of the stream's running totals since the previous reading,
    // after which the totals are copied into the `_last` fields.
    out.freeze_time_600ms = s->freeze_time_600ms - s->freeze_time_600ms_last;
    out.freeze_time_500ms = s->freeze_time_500ms - s->freeze_time_500ms_last;
    out.freeze_time_200ms = s->freeze_time_200ms - s->freeze_time_200ms_last;
    out.freeze_count_600ms = s->freeze_count_600ms - s->freeze_count_600ms_last;
    out.freeze_count_500ms = s->freeze_count_500ms - s->freeze_count_500ms_last;
    out.freeze_count_200ms = s->freeze_count_200ms - s->freeze_count_200ms_last;
    s->freeze_time_600ms_last = s->freeze_time_600ms;
    s->freeze_time_500ms_last = s->freeze_time_500ms;
    s->freeze_time_200ms_last = s->freeze_time_200ms;
    s->freeze_count_600ms_last = s->freeze_count_600ms;
    s->freeze_count_500ms_last = s->freeze_count_500ms;
    s->freeze_count_200ms_last = s->freeze_count_200ms;

    RTC_LOGD(LM_STAT, "frames received %u, lost %u, recoved %u, rexfer req= %u, rexfer rcv= %u\n",
             (unsigned)b.n_frames_tu, (unsigned)b.percent_lost_tu, (unsigned)b.n_fec_recovered_frames,
             (unsigned)b.n_retrans_req_sent, (unsigned)b.n_retrans_received);
    RTC_LOGD(LM_STAT, "recv bitrate %d kbps, incl fec %d kbps\n", (int)b.kbps_origin_med, (int)b.kbps);
    RTC_LOGD(LM_STAT, "recv frame rate %u\n", (unsigned)b.n_recv_frames_rate);
    RTC_LOGD(LM_STAT, "[%u] recv frame height %u width %u\n", (unsigned)b.stream_id, out.video_height, out.video_width);
}

}  // namespace

extern "C" {

// A linear search of kAudioCodecDelay: the first matching row wins, and an unlisted codec gives 0.
uint32_t rtc_audio_codec_delay_ms(uint8_t codec)
{
    for (const codec_delay &row : kAudioCodecDelay)
        if (row.codec == codec) return row.delay_ms;
    return 0;
}

// Worked: expected 10, oldest 5 gives 5; expected 5, oldest 10 gives -5; across the wrap, expected
// 2, oldest 65534 gives 4. Oldest exactly 32768 ahead counts as behind and gives 32768.
int32_t rtc_stat_seq_offset(uint16_t expected, uint16_t oldest)
{
    const int16_t ahead = static_cast<int16_t>(static_cast<uint16_t>(oldest - expected));
    // A positive `ahead` means the oldest waiting sequence is past the expected one, so the offset
    // is negative.
    if (ahead > 0) return -static_cast<int32_t>(static_cast<uint16_t>(ahead));
    return static_cast<uint16_t>(expected - oldest);
}

// ---- 6-second readings ----

void rtc_audio_statistic(user_audio_stream *stream, rtc_user_stat_t *stat, huro_ts_t now)
{
    if (stream == nullptr || stat == nullptr) return;
    rtc_user_stream_stat_t &a = stat->audio;
    // Reset here and raised again by the video entries, so rtc_audio_statistic has to run before
    // rtc_video_statistic for the same record, as rtc_user_statistic does.
    stat->n_rcv_pkt_bytes_max = 0;
    a.stream_id = 0;
    a.codec = stream->codec;
    // A period without traffic reports only its silence: the other counters carry over to a period with some.
    a.kbps = _kbps(_take(stream->n_xfer_bytes_recent));
    if (a.kbps == 0) return;
    a.kbps_origin = _kbps(_take(stream->n_xfer_origin_bytes_recent));
    a.kbps_retran = _kbps(_take(stream->n_rexfer_bytes_recent));

    a.n_buf_frames = stream->audio_frames_q.count;
    if (a.n_buf_frames != 0) {
        const audio_packet *oldest = audio_frames_q_get_min_seq_packet(&stream->audio_frames_q);
        if (oldest != nullptr) {
            a.ms_buf_queued = static_cast<uint16_t>(now - oldest->queued_ts);
            a.pkt_seq_offset = rtc_stat_seq_offset(static_cast<uint16_t>(stream->frm_seq), oldest->seq);
        }
    }

    a.n_frames_tu = _take(stream->n_frames_to_user_recent);
    if (a.n_frames_tu != 0) {
        a.kbps_tu = _kbps(_take(stream->n_bytes_to_user_recent));
        a.jitter_tu = stream->jitter_calculator.j;
        a.percent_lost_tu = seq_lost_calculator_analyze(&stream->lost_calculator);
        a.local_remote_ts_ratio_tu = stream->latest_local_remote_ts_ratio;
    }
    a.n_retrans_received = _take(stream->n_retrans_recent);
    a.n_retrans_req_sent = _take(stream->n_retrans_req_recent);
    a.n_overlapped_frames = _take(stream->n_overlapped_recent);
    // FEC does not apply to audio, so this is always reported as 0.
    a.n_fec_recovered_frames = 0;
    if (stream->n_received_pkt_bytes_max > stat->n_rcv_pkt_bytes_max)
        stat->n_rcv_pkt_bytes_max = stream->n_received_pkt_bytes_max;
}

// Fills up to RTC_USER_STAT_VIDEO_STREAMS entries from the first streams of the list that received
// bytes this period; later ones wait for a reading with room.
void rtc_video_statistic(rtc_user_t *user, user_audio_stream *audio_stream, rtc_list_t *video_streams,
                         rtc_user_stat_t *stat, huro_ts_t now)
{
    if (video_streams == nullptr || stat == nullptr) return;
    stat->n_video_streams = 0;
    struct list_head *pos;
    list_for_each(pos, &video_streams->head)
    {
        user_video_stream *s = _stream(pos);
        // A stream that received nothing is not described, and keeps its counters for a period that has traffic.
        if (s->n_xfer_bytes_recent == 0) continue;
        // The limit is checked after the traffic test, so a silent stream never takes a slot.
        if (stat->n_video_streams == RTC_USER_STAT_VIDEO_STREAMS) break;
        _fill_video_entry(user, audio_stream, stat->audio, s, stat->video[stat->n_video_streams],
                          &stat->n_rcv_pkt_bytes_max, now);
        stat->n_video_streams++;
    }
    if (video_streams->count < stat->n_video_streams)
        RTC_LOGC(LM_STAT, "In-consistent stat video stream num %u VS video stream count %zu\n",
                 (unsigned)stat->n_video_streams, (size_t)video_streams->count);
}

// One 6-second reading: trivial errors, then audio, then video (in that order, because of the
// shared packet-size maximum and ms_ahead_audio), then the reliable-data figures when the user has
// a session.
void rtc_user_statistic(rtc_user_t *user, rtc_user_stat_t *stat, huro_ts_t now)
{
    if (user == nullptr || stat == nullptr) return;
    stat->uid = user->uid;
    stat->n_trivial_err = _take(user->n_recent_trivial_err);
    rtc_audio_statistic(&user->audio_stream, stat, now);
    rtc_video_statistic(user, &user->audio_stream, &user->video_streams_q, stat, now);
    if (user->rdt_session != nullptr)
        rdt_session_statistic(user->rdt_session, &stat->rdt[RDT_STREAM_CMD], &stat->rdt[RDT_STREAM_DATA], now);
}

// ---- 2-second readings ----

void rtc_audio_freeze_statistic(rtc_user_t *user, user_audio_stream *stream, rtc_user_stat_t *stat)
{
    if (user == nullptr || stream == nullptr || stat == nullptr) return;
    // The time is read from the clock here rather than passed in, and also becomes the report's
    // timestamp.
    const huro_ts_t now = huro_tick_now();
    stat->uid = user->uid;
    stream->freeze_time_end_of_last_2s_report = 0;
    // The open gap is closed here; a peer that muted its audio, or has not delivered any yet, is not frozen.
    if (!(user->user_flags & RTC_USER_FLAG_AUDIO_MUTED) && stream->last_to_user_at != 0 &&
        now > stream->last_to_user_at) {
        const huro_ts_t gap = now - stream->last_to_user_at;
        // A gap of 3500 ms adds 2000 ms and one count to the 200 ms bucket; one of 150 ms adds 150
        // ms to the 80 ms bucket.
        if (gap > kFreeze200Ms) {
            stream->freeze_time_200ms += gap < kFreezeGapCapMs ? gap : kFreezeGapCapMs;
            stream->freeze_count_200ms += 1;
        } else if (gap > kFreeze80Ms) {
            stream->freeze_time_80ms += gap;
            stream->freeze_count_80ms += 1;
        }
        // The open gap's length is kept as of this report; it stays 0 when muted or when nothing
        // has been delivered yet.
        stream->freeze_time_end_of_last_2s_report = gap;
    }
    rtc_user_stream_stat_t &a = stat->audio;
    a.freeze_count_200ms = stream->freeze_count_200ms - stream->freeze_count_200ms_last;
    a.freeze_count_80ms = stream->freeze_count_80ms - stream->freeze_count_80ms_last;
    a.freeze_time_200ms = stream->freeze_time_200ms - stream->freeze_time_200ms_last;
    a.freeze_time_80ms = stream->freeze_time_80ms - stream->freeze_time_80ms_last;
    stream->freeze_count_200ms_last = stream->freeze_count_200ms;
    stream->freeze_count_80ms_last = stream->freeze_count_80ms;
    stream->freeze_time_200ms_last = stream->freeze_time_200ms;
    stream->freeze_time_80ms_last = stream->freeze_time_80ms;
    stream->last_2s_statistic_report = now;
}

// Averages the arrival-to-callback cost of the audio frames since the last reading, then clears
// both sums.
void rtc_audio_downlink_process_time_statistic(rtc_user_t *user, user_audio_stream *stream, rtc_user_stat_t *stat)
{
    if (user == nullptr || stream == nullptr || stat == nullptr) return;
    stat->audio.downlink_process_cost_ms =
        _average_cost_ms(stream->downlink_process_total_cost_ms, stream->downlink_frame_total);
    stream->downlink_process_total_cost_ms = stream->downlink_frame_total = 0;
}

// Unlike the 6-second reading, every stream of the list takes an entry, up to the limit, whether
// it received anything or not.
void rtc_video_downlink_process_time_statistic(rtc_user_t *user, rtc_list_t *streams, rtc_user_stat_t *stat)
{
    if (user == nullptr || streams == nullptr || stat == nullptr) return;
    stat->uid = user->uid;
    stat->n_video_streams = 0;
    struct list_head *pos;
    list_for_each(pos, &streams->head)
    {
        if (stat->n_video_streams == RTC_USER_STAT_VIDEO_STREAMS) break;
        user_video_stream *s = _stream(pos);
        stat->video[stat->n_video_streams].base.downlink_process_cost_ms =
            _average_cost_ms(s->downlink_process_total_cost_ms, s->downlink_frame_total);
        s->downlink_process_total_cost_ms = s->downlink_frame_total = 0;
        stat->n_video_streams++;
    }
}

// The end-to-end estimate adds half the drem round trip, the user's drem delay, the peer's uplink
// cost and this record's downlink cost (plus the codec delay for audio). Example: rtt 100 and
// drem_delay 20 give 70 ms before the other terms. The downlink costs are read from `stat`, so the
// downlink-time readings must fill them first; video entry i pairs with the i-th stream of the
// list, as in rtc_video_downlink_process_time_statistic.
void rtc_end2end_statistic(rtc_user_t *user, rtc_list_t *streams, rtc_user_stat_t *stat)
{
    if (user == nullptr || stat == nullptr) return;
    const uint32_t rtt = user->ch != nullptr ? user->ch->ms_drem_rtt : 0;
    const uint32_t peer_delay = rtt / 2u + user->drem_delay;
    rtc_user_stream_stat_t &a = stat->audio;
    a.end2end_delay_ms = peer_delay + user->audio_stream.peer_uplink_cost_ms + a.downlink_process_cost_ms +
                         rtc_audio_codec_delay_ms(user->audio_stream.codec);
    RTC_LOGD(LM_STAT, "user id = %u, audio end2end delay  = %u\n", user->uid, a.end2end_delay_ms);
    if (streams == nullptr) return;
    stat->n_video_streams = 0;
    struct list_head *pos;
    list_for_each(pos, &streams->head)
    {
        if (stat->n_video_streams == RTC_USER_STAT_VIDEO_STREAMS) break;
        user_video_stream *s = _stream(pos);
        rtc_user_stream_stat_t &v = stat->video[stat->n_video_streams].base;
        v.end2end_delay_ms = peer_delay + s->peer_uplink_cost_ms + v.downlink_process_cost_ms;
        RTC_LOGD(LM_STAT, "user id = %u, video index = %u,  video end2end delay = %u\n", user->uid,
                 (unsigned)stat->n_video_streams, v.end2end_delay_ms);
        stat->n_video_streams++;
    }
}

}  // extern "C"

/*
 * Keeps, per video stream, a ring of frame slots addressed by the low bits of the frame number,
 * and a position table that maps the low bits of each packet sequence number to the slot holding
 * that packet. Packets enter through video_stream_insert_video_packet, which evicts stale or
 * overlapped frames, keeps the queue's count and min/max frame range, and moves or copies payloads
 * into the slot. Removal keeps that range in step and pushes the expected packet sequence past
 * removed frames. Held frames can be stripped of RTP and payload headers or regrouped into one
 * buffer, and the downlink bandwidth statistic is fed per packet and per frame. Streams are
 * recycled through a service free list.
 */
#include "video_stream.h"

#include <cstring>
#include <mutex>

#include "huro_mm.h"
#include "rsfec/fec_info.h"
#include "rtc_channel.h"
#include "rtc_log.h"
#include "rtc_service.h"
#include "rtc_user.h"
#include "rtp_format_h264.h"
#include "rtp_format_h265.h"
#include "rtp_packet.h"
#include "video_common.h"

namespace {

// Bit of s_flags that is set whenever a stream is initialised or reset.
constexpr uint32_t kWaitKeyFrame = 0x1;
// Extra bytes per media packet in the regroup buffer's capacity, added on top of twice the
// packet's size.
constexpr size_t kRegroupSlack = 32;

// Signed distance a - b in 16-bit serial arithmetic. For example, a = 2 and b = 65534 give 4,
// while a = 65534 and b = 2 give -4.
inline int16_t _seq_diff(uint32_t a, uint32_t b) { return (int16_t)(uint16_t)(a - b); }
// Signed 32-bit wrap distance, positive when a follows b by less than 2^31.
inline int32_t _frame_diff(uint32_t a, uint32_t b) { return (int32_t)(a - b); }
// Big-endian 16-bit read; callers must ensure that two bytes are readable.
inline uint16_t _be16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }

// The receiver feedback generator reaches its stream, and through it the channel that sends the reports,
// only by these hooks: without them every report is built and dropped and the sender's rate never moves.
uint32_t _bcm_remote_uid(void *stream)
{
    // A stream without a user, such as the local streams made by
    // service_video_streams_get_video_stream_local, reports uid 0.
    const rtc_user_t *user = static_cast<user_video_stream *>(stream)->user;
    return user != nullptr ? user->uid : 0;
}
rtc_channel *_bcm_channel(void *stream) { return static_cast<user_video_stream *>(stream)->channel; }
void _bcm_store_loss(void *stream, uint8_t raw, uint8_t after_arq, uint8_t after_fec)
{
    auto *s = static_cast<user_video_stream *>(stream);
    s->percent_loss_raw = raw;
    s->percent_lost_after_arq = after_arq;
    s->percent_lost_after_fec = after_fec;
}
void _install_bcm_hooks()
{
    // call_once installs the process-wide hook table once across all streams and threads. The
    // table is static, so it outlives this call.
    static std::once_flag once;
    std::call_once(once, [] {
        static const VelmoBcmStreamHooks hooks{_bcm_remote_uid, _bcm_channel, _bcm_store_loss};
        VelmoBcmStat_SetStreamHooks(&hooks);
    });
}

// A slot counts as occupied exactly when n_pkts_total is non-zero. _release_slot zeroes that
// field, and _packet_acceptable refuses n_pkts of 0, so a filled slot always reads as used.
inline bool _slot_used(const video_frame *f) { return f->n_pkts_total != 0; }

// Index found by pointer difference; f must point into q->video_frames.
inline int _slot_index(const rtc_video_frames_t *q, const video_frame *f) { return (int)(f - q->video_frames); }

// True when seq lies in [first, first + n) in 16-bit serial arithmetic.
inline bool _seq_in_frame(const video_frame *f, seq_t seq) { return (uint16_t)(seq - f->first_pkt_seq) < f->n_pkts_total; }

// Frees the buffer only when it is owned (allocated non-zero). A borrowed buffer is only
// forgotten.
void _release_bytes(quon_bytes_t *b)
{
    if (b->allocated != 0) huro_free(b->values);
    *b = quon_bytes_t{};
}

// Frees the slot's packets and clears their positions; the queue's count and range are the caller's.
void _release_slot(rtc_video_frames_t *q, video_frame *f)
{
    const int slot = _slot_index(q, f);
    if (f->pkts != nullptr) {
        // Entry i sits at position first_pkt_seq + i. A position is cleared only while it still
        // names this slot, because a newer frame may have claimed it.
        for (uint16_t i = 0; i < f->n_pkts_total; ++i) {
            // Entries never filled are skipped.
            if (f->pkts[i].count == 0 && f->pkts[i].values == nullptr) continue;
            const uint16_t pos = (uint16_t)(f->first_pkt_seq + i) & VIDEO_PKT_POSITION_MASK;
            if (q->pkt_frame_pos[pos] == slot) q->pkt_frame_pos[pos] = -1;
            _release_bytes(&f->pkts[i]);
        }
    }
    huro_free(f->pkts);
    huro_free(f->pkts_status);
    f->pkts = nullptr;
    f->pkts_status = nullptr;
    // Zeroing n_pkts_total is what _slot_used reads as a free slot.
    f->n_pkts_total = 0;
    f->n_pkts_received = f->n_pkts_received_media = f->n_pkts_received_fec = 0;
    f->is_complete = 0;
}

// Nearest occupied frame after (dir 1) or before (dir -1) frame_seq within the queue's range. A scan of the
// 128 slots, so that a peer's sparse frame numbers never make a long walk.
video_frame *_neighbour(rtc_video_frames_t *q, uint32_t frame_seq, int dir)
{
    if (q->count == 0) return nullptr;
    // limit is the distance to the queue's far end, so frames beyond the recorded range are
    // ignored. For example, frame_seq 10 and max 13 give limit 3, and the smallest d in 1..3 wins.
    const uint32_t bound = dir > 0 ? q->max_frame_seq : q->min_frame_seq;
    const int32_t limit = dir > 0 ? _frame_diff(bound, frame_seq) : _frame_diff(frame_seq, bound);
    video_frame *best = nullptr;
    int32_t best_d = 0;
    for (auto &f : q->video_frames) {
        // A slot whose frame number does not map back to its own index is inconsistent and is
        // skipped.
        if (!_slot_used(&f) || (f.frame_seq & VIDEO_FRAMES_Q_SLOT_MASK) != (uint32_t)_slot_index(q, &f)) continue;
        const int32_t d = dir > 0 ? _frame_diff(f.frame_seq, frame_seq) : _frame_diff(frame_seq, f.frame_seq);
        if (d <= 0 || d > limit) continue;
        if (best == nullptr || d < best_d) best = &f, best_d = d;
    }
    return best;
}

// A logged reset of the queue's count and range from the slots themselves, for states that peer input made
// impossible (never an abort).
void _rebuild_range(rtc_video_frames_t *q)
{
    uint16_t count = 0;
    for (auto &f : q->video_frames) {
        if (!_slot_used(&f)) continue;
        // min and max start from the first used slot and then widen by wrap-aware comparison. With
        // no used slot they keep their old values and count becomes 0.
        if (count == 0 || _frame_diff(f.frame_seq, q->min_frame_seq) < 0) q->min_frame_seq = f.frame_seq, q->min_ts = f.ts;
        if (count == 0 || _frame_diff(f.frame_seq, q->max_frame_seq) > 0) q->max_frame_seq = f.frame_seq, q->max_ts = f.ts;
        ++count;
    }
    if (count != q->count)
        RTC_LOGW(LM_RCV_VID, "[wrn][rcv_vid][%s:%d] frame queue count %u reset to %u\n", __func__, __LINE__, q->count,
                 count);
    q->count = count;
}

void _remove_and_delete(user_video_stream *stream, video_frame *f)
{
    // Removal returns -1 when the frame lies outside the queue's recorded range. The slot is then
    // freed directly, which also rebuilds the range.
    if (video_stream_remove_frame(stream, f) != 0) video_stream_delete_frame(stream, f);
}

// Fills a fresh slot from the packet (without storing its payload).
void _fill_frame(user_video_stream *stream, video_frame *f, const PVideoData4 *v, const uint8_t *rtp, huro_ts_t now)
{
    const Video4Header &h = v->header;
    f->queued_ts = now;
    f->frame_seq = h.frame_seq;
    // A high nibble of 0 in video_type marks a key frame; insertion uses the same test to count
    // key frames.
    f->is_key_frame = (h.video_type >> 4) == 0;
    f->is_complete = 0;
    f->codec = h.codec;
    f->n_pkts_total = h.n_pkts;
    // The FEC packet count sits under the FEC mask from bit 8 up. _packet_acceptable has already
    // kept it below n_pkts, so n_pkts_media is at least 1.
    f->n_pkts_fec = (uint16_t)((h.reserved & VIDEO_DATA4_RESERVED_FEC_PKG_CNT) >> 8);
    f->n_pkts_media = (uint16_t)(h.n_pkts - f->n_pkts_fec);
    f->n_pkts_received = f->n_pkts_received_media = f->n_pkts_received_fec = 0;
    f->protocol_version = h.protocol_version;
    f->reserved = h.reserved;
    f->ts = v->common.sent_ts;
    // The frame's first sequence is derived from the packet's index, wrapping in 16 bits. For
    // example, seq 100 with subseq 3 gives 97, and seq 1 with subseq 3 gives 65534.
    f->first_pkt_seq = (seq_t)(v->common.seq - h.subseq);
    f->min_seq = f->max_seq = v->common.seq;
    f->rexfer_cnt = 1;
    // The RTP sequence range is derived the same way from header bytes 2-3. For example, RTP seq
    // 500, subseq 3 and n_pkts 5 give 497..501.
    f->min_rtp_seq = (seq_t)(_be16(rtp + 2) - h.subseq);
    f->max_rtp_seq = (seq_t)(f->min_rtp_seq + h.n_pkts - 1);
    f->payload_type = rtp[1] & 0x7F;
    f->rtp_timestamp = _be16(rtp + 4);
    // Both tables are sized by n_pkts and indexed by subseq.
    f->pkts = (quon_bytes_t *)huro_calloc(h.n_pkts, sizeof(quon_bytes_t));
    f->pkts_status = (video_pkt_status_t *)huro_calloc(h.n_pkts, sizeof(video_pkt_status_t));
    // The first frame filed on a stream with no expected sequence sets that sequence to this
    // frame's first packet and starts the delivery clock.
    if (stream->pkt_seq == VIDEO_PKT_SEQ_NONE) {
        stream->pkt_seq = f->first_pkt_seq;
        stream->last_to_user_at = now;
        RTC_LOGI(LM_RCV_VID, "[inf][rcv_vid][%s:%d] initialize expect_seq to %d\n", __func__, __LINE__, stream->pkt_seq);
    }
}

// Refuses packets whose geometry would size or index the frame's tables wrongly.
bool _packet_acceptable(user_video_stream *stream, const PVideoData4 *v)
{
    const Video4Header &h = v->header;
    const char *why = nullptr;
    // Each test guards a later use. n_pkts bounds the tables, subseq indexes them, the FEC count
    // keeps n_pkts_media positive, and _fill_frame reads the RTP header.
    if (h.n_pkts == 0 || h.n_pkts > VIDEO_FRAME_MAX_PKTS)
        why = "n_pkts out of range";
    else if (h.subseq >= h.n_pkts)
        why = "subseq not below n_pkts";
    else if (((h.reserved & VIDEO_DATA4_RESERVED_FEC_PKG_CNT) >> 8) >= h.n_pkts)
        why = "FEC count not below n_pkts";
    else if (v->payload.count < kRtpFixedHeaderSize || v->payload.values == nullptr)
        why = "no RTP header";
    if (why == nullptr) return true;
    // Only the subseq case also logs an error; every refusal is counted in n_malformed_pkts.
    if (h.subseq >= h.n_pkts)
        RTC_LOGE(LM_RCV_VID, "[err][rcv_vid][%s:%d] pkt_cnt %u should be bigger than subseq %u from %s\n", __func__,
                 __LINE__, h.n_pkts, h.subseq, stream->user ? "receiving" : "sending");
    RTC_LOGD(LM_RCV_VID, "[dbg][rcv_vid][%s:%d] drop pkt %u: %s\n", __func__, __LINE__, v->common.seq, why);
    stream->n_malformed_pkts += 1;
    return false;
}

// Bytes of RTP header (fixed part, CSRCs, extension) of a packet, or -1 when they run past its end.
long _rtp_header_len(const uint8_t *p, size_t len)
{
    if (len < kRtpFixedHeaderSize) return -1;
    // The low four bits of byte 0 are the CSRC count, at 4 bytes each.
    size_t off = kRtpFixedHeaderSize + 4u * (p[0] & 0x0F);
    if (off > len) return -1;
    // With the extension bit set, a 4-byte extension header follows, whose bytes 2-3 give the
    // length in 32-bit words. For example, CC 1 and length 2 give 12 + 4 + 4 + 8 = 28.
    if (p[0] & 0x10) {
        if (off + 4 > len) return -1;
        off += 4 + 4u * _be16(p + off + 2);
        if (off > len) return -1;
    }
    return (long)off;
}

}  // namespace

extern "C" {

void video_stream_init(user_video_stream *stream, uint8_t id, struct rtc_user *user, struct rtc_channel *channel,
                       const webrtc_video_cache_cbs_t *cbs)
{
    // The memset zeroes every field, so counters start at zero and pointers at null before the few
    // non-zero defaults are set.
    memset(stream, 0, sizeof(*stream));
    stream->user = user;
    stream->channel = channel;
    stream->stream_id = id;
    stream->s_flags = kWaitKeyFrame;
    // VIDEO_PKT_SEQ_NONE means no expected packet sequence is known yet; _fill_frame seeds it from
    // the first frame.
    stream->pkt_seq = VIDEO_PKT_SEQ_NONE;
    stream->first_rcv_key_frame_seq = -1;
    stream->second_rcv_key_frame_seq = -1;
    webrtc_video_cache_init(&stream->video_cache_q, stream, cbs);
    // Bytes of 0xFF make every int16 position -1, meaning no slot.
    memset(stream->video_frames_q.pkt_frame_pos, 0xFF, sizeof(stream->video_frames_q.pkt_frame_pos));
    // Local sending streams, which have no user, get no receive analysers and no bandwidth
    // statistic.
    if (user == nullptr) return;
    stream->current_net_rcv_quality = net_rcv_analyzer_new();
    stream->old_net_rcv_quality = net_rcv_analyzer_new();
    // Only stream 0 of a channel with downlink estimation enabled gets the statistic, matching
    // part of the gate in _downlink.
    if (id == 0 && channel != nullptr && channel->bandwidth_est_opt.enable_bandwidth_est_downlink) {
        _install_bcm_hooks();
        VelmoBcmStatisticsConfig config{stream};
        stream->bcm_stat = VelmoBcmStat_Create(&config);
        // A failed create is only logged. Every downlink entry point then returns early on the
        // null pointer.
        if (stream->bcm_stat == nullptr)
            RTC_LOGE(LM_RCV_VID, "[err][rcv_vid][%s:%d] Check (%s) error\n", __func__, __LINE__, "stream->bcm_stat");
    }
}

void video_stream_reset(user_video_stream *stream, bool reset_seq)
{
    rtc_video_frames_t *q = &stream->video_frames_q;
    // A slot is released even when it is unused but still holds a pkts table.
    for (auto &f : q->video_frames)
        if (_slot_used(&f) || f.pkts != nullptr) _release_slot(q, &f);
    // _release_slot leaves the count to the caller, so it is zeroed here along with every
    // position.
    q->count = 0;
    memset(q->pkt_frame_pos, 0xFF, sizeof(q->pkt_frame_pos));
    webrtc_video_cache_reset(&stream->video_cache_q);
    if (stream->current_net_rcv_quality) net_rcv_analyzer_reset(stream->current_net_rcv_quality);
    if (stream->old_net_rcv_quality) net_rcv_analyzer_reset(stream->old_net_rcv_quality);
    if (stream->bcm_stat) VelmoBcmStat_Reset(stream->bcm_stat);
    stream->freeze_time_600ms = stream->freeze_time_500ms = stream->freeze_time_200ms = 0;
    stream->freeze_count_600ms = stream->freeze_count_500ms = stream->freeze_count_200ms = 0;
    stream->freeze_time_600ms_last = stream->freeze_time_500ms_last = stream->freeze_time_200ms_last = 0;
    stream->freeze_count_600ms_last = stream->freeze_count_500ms_last = stream->freeze_count_200ms_last = 0;
    stream->downlink_process_total_cost_ms = stream->downlink_frame_total = stream->peer_uplink_cost_ms = 0;
    // Without reset_seq the expected packet and frame sequences survive;
    // service_video_streams_cleanup resets streams this way when it does not free them.
    if (reset_seq) {
        stream->pkt_seq = VIDEO_PKT_SEQ_NONE;
        stream->frame_seq = VIDEO_PKT_SEQ_NONE;
    }
    stream->s_flags = kWaitKeyFrame;
    stream->first_rcv_key_frame_seq = stream->second_rcv_key_frame_seq = -1;
    stream->is_webrtc = stream->is_tekro = 0;
    stream->last_send_frame_seq = 0;
    stream->n_fec_recovered_frames_recent = 0;
    stream->n_fec_recovered_frames = 0;
    stream->last_to_user_at = 0;
    stream->latest_local_remote_ts_ratio = 0;
    stream->last_to_user_ts = 0;
    stream->percent_loss_raw = stream->percent_lost_after_arq = stream->percent_lost_after_fec = 0;
    stream->n_key_recent = stream->n_key_req_sent_recent = stream->n_key_req_recv_recent = 0;
    stream->n_retrans_recent = stream->n_retrans_req_recent = stream->n_retrans_req_received_recent = 0;
    stream->n_overlapped_frames_recent = stream->n_frames_send_recent = 0;
    stream->frame_pkt_num_max = 0;
    stream->n_xfer_origin_bytes_recent = stream->n_xfer_origin_med_bytes_recent = 0;
    stream->n_xfer_origin_fec_bytes_recent = stream->n_xfer_bytes_recent = stream->n_rexfer_bytes_recent = 0;
    stream->n_xfer_bytes = stream->n_xfer_packets = stream->n_xfer_frames = 0;
    stream->n_send_origin_bytes_recent = stream->n_send_origin_med_bytes_recent = 0;
    stream->n_send_origin_fec_bytes_recent = stream->n_send_bytes_recent = 0;
    stream->n_send_med_bytes_recent = stream->n_send_retran_recent = 0;
    stream->next_idr_should_at = stream->last_received_at = stream->next_retrans_req_should_at = 0;
    stream->ehsnr = 0;
    stream->received_ts_last = stream->received_seq_max = stream->n_received_pkt_bytes_max = 0;
    stream->n_frames_to_user_recent = 0;
    stream->n_bytes_to_user_recent = 0;
    stream->n_k_frames_to_user = 0;
}

void video_stream_fini(user_video_stream *stream)
{
    rtc_video_frames_t *q = &stream->video_frames_q;
    for (auto &f : q->video_frames)
        if (_slot_used(&f) || f.pkts != nullptr) _release_slot(q, &f);
    q->count = 0;
    webrtc_video_cache_fini(&stream->video_cache_q);
    net_rcv_analyzer_del(&stream->current_net_rcv_quality);
    net_rcv_analyzer_del(&stream->old_net_rcv_quality);
    // The pointer is nulled so that a second fini or a later _downlink sees no statistic.
    if (stream->bcm_stat) VelmoBcmStat_Destroy(stream->bcm_stat);
    stream->bcm_stat = nullptr;
}

video_frame *video_stream_insert_video_packet(user_video_stream *stream, PVideoData4 *video, bool copy,
                                              const huro_ts_t *now_p)
{
    // Null input and malformed packets return null and leave the payload with the caller.
    if (stream == nullptr || video == nullptr || now_p == nullptr) return nullptr;
    if (!_packet_acceptable(stream, video)) return nullptr;
    rtc_video_frames_t *q = &stream->video_frames_q;
    const Video4Header &h = video->header;
    const uint32_t F = h.frame_seq;
    const seq_t S = video->common.seq;
    const uint16_t k = h.subseq, n = h.n_pkts;
    // Frame F always lands in slot F & mask, so frames whose numbers share those low bits contend
    // for one slot.
    const int slot = (int)(F & VIDEO_FRAMES_Q_SLOT_MASK);
    const char *dir = stream->user ? "receiving" : "sending";
    video_frame *f = &q->video_frames[slot];
    const uint8_t *rtp = (const uint8_t *)video->payload.values;

    // The slot holds another frame, or this frame with S outside its range: one of them is stale.
    if (_slot_used(f) && (f->frame_seq != F || !_seq_in_frame(f, S))) {
        // An older incoming frame loses. A newer one evicts the holder, and so does the same frame
        // number whose sequence range no longer covers S, because the distance is then 0.
        if (_frame_diff(F, f->frame_seq) < 0) {
            RTC_LOGD(LM_RCV_VID, "[dbg][rcv_vid][%s:%d] insertQ: Ignore an outdated %s pkt %u\n", __func__, __LINE__,
                     dir, S);
            return nullptr;
        }
        _remove_and_delete(stream, f);
        stream->n_overlapped_frames_recent += 1;
    }

    // Entry i of a frame sits at position first_pkt_seq + i, which is what releasing the frame clears; a packet
    // of the frame whose index says otherwise cannot be filed consistently.
    if (_slot_used(f) && f->n_pkts_total == n && (uint16_t)(S - f->first_pkt_seq) != k) {
        // Refused as malformed: filing it would store the entry where releasing the frame would
        // never clear its position.
        RTC_LOGW(LM_RCV_VID, "[wrn][rcv_vid][%s:%d] insertQ: %s pkt %u has index %u, frame %u starts at %u\n", __func__,
                 __LINE__, dir, S, k, F, f->first_pkt_seq);
        stream->n_malformed_pkts += 1;
        return nullptr;
    }

    // The low bits of the sequence number pick one position, which names the slot of the frame
    // that owns that packet.
    const int pos = S & VIDEO_PKT_POSITION_MASK;
    int16_t &P = q->pkt_frame_pos[pos];
    // A position that names a freed slot is stale. Clearing it here also catches positions left by
    // the eviction just above.
    if (P >= 0 && !_slot_used(&q->video_frames[P])) {
        RTC_LOGW(LM_RCV_VID, "[wrn][rcv_vid][%s:%d] position %d names free slot %d, cleared\n", __func__, __LINE__, pos,
                 P);
        P = -1;
    }
    // The position already names this slot, so this packet was filed for this frame before.
    if (P == slot) {
        RTC_LOGD(LM_RCV_VID, "[dbg][rcv_vid][%s:%d] insertQ: Ignore an duplicated %s pkt %u\n", __func__, __LINE__, dir,
                 S);
        return nullptr;
    }
    if (P >= 0) {
        video_frame *other = &q->video_frames[P];
        // Another frame holds the position. If the incoming frame number is not newer, the packet
        // is dropped; otherwise the other frame is evicted.
        if (_frame_diff(F, other->frame_seq) <= 0) {
            RTC_LOGN(LM_RCV_VID, "[ntc][rcv_vid][%s:%d] insertQ: Ignore an outdated %s pkt %u from receiving\n",
                     __func__, __LINE__, dir, S);
            return nullptr;
        }
        RTC_LOGN(LM_RCV_VID, "[ntc][rcv_vid][%s:%d] insertQ: Frame %u overlapped %u\n", __func__, __LINE__, F,
                 other->frame_seq);
        _remove_and_delete(stream, other);
        stream->n_overlapped_frames_recent += 1;
    }
    // The position is claimed before the slot is filled, so releasing the frame later clears it.
    P = (int16_t)slot;

    // With an empty queue the range restarts at F; otherwise it widens in wrap arithmetic. For
    // example, min 10 and max 12 with F 15 give max 15.
    if (q->count != 0) {
        if (_frame_diff(F, q->min_frame_seq) < 0) q->min_frame_seq = F, q->min_ts = video->common.sent_ts;
        if (_frame_diff(F, q->max_frame_seq) > 0) q->max_frame_seq = F, q->max_ts = video->common.sent_ts;
    } else {
        q->min_frame_seq = q->max_frame_seq = F;
        q->min_ts = q->max_ts = video->common.sent_ts;
    }

    if (_slot_used(f)) {
        if (f->n_pkts_total != n) {
            // The sender changed the frame's geometry: restart it from this packet, still one frame in the count.
            _release_slot(q, f);
            // Releasing the slot may have cleared this very position, so it is claimed again.
            P = (int16_t)slot;
            _fill_frame(stream, f, video, rtp, *now_p);
        } else {
            // With unchanged geometry only the received sequence bounds widen.
            if (_seq_diff(S, f->min_seq) < 0) f->min_seq = S;
            if (_seq_diff(S, f->max_seq) > 0) f->max_seq = S;
        }
    } else {
        q->count += 1;
        // The overflow is only logged; the count is not clamped.
        if (q->count > VIDEO_FRAMES_Q_SLOTS)
            RTC_LOGE(LM_RCV_VID, "[err][rcv_vid][%s:%d] insertQ: total frame count[%u] > [%u]\n", __func__, __LINE__,
                     q->count, VIDEO_FRAMES_Q_SLOTS);
        if ((h.video_type >> 4) == 0) stream->n_key_recent += 1;
        _fill_frame(stream, f, video, rtp, *now_p);
    }

    // k < n_pkts_total here, because the slot was either just filled from this header or already
    // had n packets.
    quon_bytes_t &entry = f->pkts[k];
    // The frame is returned without storing anything, and the payload stays with the caller.
    if (entry.count != 0 || entry.values != nullptr) {
        RTC_LOGE(LM_RCV_VID, "[err][rcv_vid][%s:%d] insert packet fail because invalid packet or non-empty frame->pkts\n",
                 __func__, __LINE__);
        return f;
    }
    f->n_pkts_received += 1;
    if (k < f->n_pkts_media)
        f->n_pkts_received_media += 1;
    else
        f->n_pkts_received_fec += 1;
    // The frame is complete once received packets, media plus FEC, reach the media count. For
    // example, 4 media and 2 FEC packets are complete after any 4 arrive.
    f->is_complete = f->n_pkts_received >= f->n_pkts_media;
    // Without copy the caller's payload is always emptied: an owned buffer is moved, and a
    // borrowed one is copied first and then cleared.
    if (copy || video->payload.allocated == 0) {
        entry.values = huro_malloc(video->payload.count);
        memcpy(entry.values, video->payload.values, video->payload.count);
        entry.count = entry.allocated = video->payload.count;
        if (!copy) _release_bytes(&video->payload);
    } else {
        entry = video->payload;
        video->payload = quon_bytes_t{};
    }
    f->pkts_status[k].is_received = 1;
    return f;
}

int video_stream_remove_frame(user_video_stream *stream, video_frame *frame)
{
    rtc_video_frames_t *q = &stream->video_frames_q;
    // Removing a free slot succeeds and does nothing.
    if (!_slot_used(frame)) return 0;
    // A frame outside the recorded range is refused with -1 and left in place; _remove_and_delete
    // then frees it through video_stream_delete_frame.
    if (q->count == 0 || _frame_diff(frame->frame_seq, q->min_frame_seq) < 0 ||
        _frame_diff(frame->frame_seq, q->max_frame_seq) > 0) {
        RTC_LOGE(LM_RCV_VID, "[err][rcv_vid][%s:%d] remove frame fail, frame_seq [%u], but min/max frame_seq[%u/%u]\n",
                 __func__, __LINE__, frame->frame_seq, q->min_frame_seq, q->max_frame_seq);
        return -1;
    }
    // For receiving streams whose expected sequence is still before this frame's end, the sequence
    // is moved to that end. If the frame is complete, it is moved further through following
    // consecutive frames.
    if (stream->user != nullptr && stream->pkt_seq != VIDEO_PKT_SEQ_NONE &&
        _seq_diff(stream->pkt_seq, (uint16_t)(frame->first_pkt_seq + frame->n_pkts_total)) < 0) {
        RTC_LOGD(LM_RCV_VID, "[dbg][rcv_vid][%s:%d] auto fwd due to remove frame, index %d\n", __func__, __LINE__,
                 frame->n_pkts_total);
        video_stream_pkt_seq_auto_forward(stream, frame, frame->n_pkts_total);
    }
    q->count -= 1;
    if (q->count != 0) {
        // Removing an end of the range moves that end inward to the nearest held frame. For
        // example, min 10 with 11 empty and 12 held becomes 12.
        if (frame->frame_seq == q->min_frame_seq || frame->frame_seq == q->max_frame_seq) {
            video_frame *next = frame->frame_seq == q->min_frame_seq ? _neighbour(q, frame->frame_seq, 1) : nullptr;
            video_frame *prev = frame->frame_seq == q->max_frame_seq ? _neighbour(q, frame->frame_seq, -1) : nullptr;
            if (frame->frame_seq == q->min_frame_seq && next != nullptr) q->min_frame_seq = next->frame_seq, q->min_ts = next->ts;
            if (frame->frame_seq == q->max_frame_seq && prev != nullptr) q->max_frame_seq = prev->frame_seq, q->max_ts = prev->ts;
            // No neighbour despite a non-zero count means the count and slots disagree, so the
            // range is rebuilt from the slots after freeing.
            if ((frame->frame_seq == q->min_frame_seq && next == nullptr) ||
                (frame->frame_seq == q->max_frame_seq && prev == nullptr)) {
                RTC_LOGE(LM_RCV_VID, "[err][rcv_vid][%s:%d] Next frame should exist, Q.min=%u, Q.max=%u, Q.count=%u\n",
                         __func__, __LINE__, q->min_frame_seq, q->max_frame_seq, q->count);
                _release_slot(q, frame);
                _rebuild_range(q);
                return 0;
            }
        }
    }
    _release_slot(q, frame);
    return 0;
}

void video_stream_delete_frame(user_video_stream *stream, video_frame *frame)
{
    rtc_video_frames_t *q = &stream->video_frames_q;
    // Read before the release, which zeroes n_pkts_total.
    const bool was_used = _slot_used(frame);
    _release_slot(q, frame);
    // A frame that could not be removed still counted in the queue: recount instead of leaving it too high.
    if (was_used) _rebuild_range(q);
}

video_frame *video_frames_q_get_min_seq_frame(rtc_video_frames_t *q)
{
    if (q->count == 0) return nullptr;
    // The min frame is looked up directly by slot index; a slot holding another frame gives null
    // rather than a scan.
    video_frame *f = &q->video_frames[q->min_frame_seq & VIDEO_FRAMES_Q_SLOT_MASK];
    return _slot_used(f) && f->frame_seq == q->min_frame_seq ? f : nullptr;
}

video_frame *video_frames_q_next_frame(rtc_video_frames_t *q, const video_frame *frame)
{
    return frame ? _neighbour(q, frame->frame_seq, 1) : nullptr;
}

video_frame *video_frames_q_prev_frame(rtc_video_frames_t *q, const video_frame *frame)
{
    return frame ? _neighbour(q, frame->frame_seq, -1) : nullptr;
}

video_frame *video_stream_find_frame_by_pkt_seq(user_video_stream *stream, seq_t seq)
{
    rtc_video_frames_t *q = &stream->video_frames_q;
    if (q->count == 0) return nullptr;
    const int16_t P = q->pkt_frame_pos[seq & VIDEO_PKT_POSITION_MASK];
    if (P < 0) return nullptr;
    video_frame *f = &q->video_frames[P];
    // The packet must lie within the frame's received bounds and have a stored entry; a position
    // left over from another range gives null.
    if (!_slot_used(f) || _seq_diff(seq, f->min_seq) < 0 || _seq_diff(seq, f->max_seq) > 0) return nullptr;
    const uint16_t index = (uint16_t)(seq - f->first_pkt_seq);
    if (index >= f->n_pkts_total || f->pkts[index].count == 0) return nullptr;
    return f;
}

void video_stream_pkt_seq_move_forward(user_video_stream *stream, seq_t seq)
{
    // With no expected sequence yet, seq is taken as it stands.
    if (stream->pkt_seq == VIDEO_PKT_SEQ_NONE) {
        stream->pkt_seq = seq;
        return;
    }
    const int16_t ahead = _seq_diff(seq, stream->pkt_seq);
    // Only forward moves count. ahead is the 16-bit serial distance, so a seq more than 32767
    // ahead reads as behind and is ignored.
    if (ahead <= 0) return;
    // Past 8192 steps every count has been cleared once.
    const int steps = ahead < VIDEO_PKT_POSITIONS ? ahead : VIDEO_PKT_POSITIONS;
    // The counts of the positions passed over are cleared. For example, moving from 100 to 103
    // clears 100, 101 and 102.
    for (int i = 0; i < steps; ++i)
        stream->video_frames_q.pkt_tc_pairs[(uint16_t)(stream->pkt_seq + i) & VIDEO_PKT_POSITION_MASK].n = 0;
    stream->pkt_seq = seq;
}

void video_stream_pkt_seq_auto_forward(user_video_stream *stream, video_frame *frame, uint16_t index_start)
{
    rtc_video_frames_t *q = &stream->video_frames_q;
    // Each step moves to the next held frame, so at most the 128 slots are visited.
    for (int guard = 0; frame != nullptr && _slot_used(frame) && guard <= VIDEO_FRAMES_Q_SLOTS; ++guard) {
        const uint32_t old = stream->pkt_seq;
        // An incomplete frame stops at its first missing packet at or after index_start. For
        // example, first seq 200 with index_start 0 and packets 0-1 received gives an expected
        // sequence of 202.
        if (frame->n_pkts_received < frame->n_pkts_total) {
            uint16_t i = index_start;
            while (i < frame->n_pkts_total && frame->pkts_status[i].is_received) ++i;
            video_stream_pkt_seq_move_forward(stream, (seq_t)(frame->first_pkt_seq + i));
            RTC_LOGD(LM_RCV_VID, "[dbg][rcv_vid][%s:%d] part of pkts, n_pkts_total %d, n_pkts_received %d, expect_seq %d --> %d\n",
                     __func__, __LINE__, frame->n_pkts_total, frame->n_pkts_received, old, stream->pkt_seq);
            return;
        }
        video_stream_pkt_seq_move_forward(stream, (seq_t)(frame->first_pkt_seq + frame->n_pkts_total));
        RTC_LOGD(LM_RCV_VID, "[dbg][rcv_vid][%s:%d] get all pkts, n_pkts_total %d, n_pkts_received %d, expect_seq %d --> %d\n",
                 __func__, __LINE__, frame->n_pkts_total, frame->n_pkts_received, old, stream->pkt_seq);
        const uint32_t F = frame->frame_seq;
        // A complete frame moves the sequence past its end. The walk continues only into frame F +
        // 1 held in its own slot, starting from index 0.
        if (q->count == 0 || _frame_diff(F, q->max_frame_seq) >= 0) return;
        video_frame *next = &q->video_frames[(F + 1) & VIDEO_FRAMES_Q_SLOT_MASK];
        if (!_slot_used(next) || next->frame_seq != F + 1) return;
        frame = next;
        index_start = 0;
    }
}

user_video_stream *video_streams_find_video_stream(rtc_list_t *streams, uint8_t stream_id)
{
    if (streams == nullptr) return nullptr;
    struct list_head *pos;
    list_for_each(pos, &streams->head)
    {
        user_video_stream *s = list_entry(pos, user_video_stream, node);
        if (s->stream_id == stream_id) return s;
    }
    return nullptr;
}

user_video_stream *service_video_streams_get_video_stream(struct rtc_service *service, struct rtc_user *user,
                                                          struct rtc_channel *ch, rtc_list_t *streams,
                                                          uint8_t stream_id, bool create)
{
    user_video_stream *s = video_streams_find_video_stream(streams, stream_id);
    // An existing stream is returned even when create is set, and a null list never creates one.
    if (s != nullptr || !create || streams == nullptr) return s;
    rtc_list_t *free_list = service ? &service->free_user_video_streams : nullptr;
    if (free_list != nullptr && !list_empty(&free_list->head)) {
        // A stream is reused from the service's free list when one is there and allocated
        // otherwise. Either way video_stream_init clears it, with null cache callbacks.
        s = list_first_entry(&free_list->head, user_video_stream, node);
        list_del(&s->node);
        free_list->count -= 1;
    } else {
        s = (user_video_stream *)huro_malloc(sizeof(user_video_stream));
    }
    video_stream_init(s, stream_id, user, ch, nullptr);
    list_add_tail(&s->node, &streams->head);
    streams->count += 1;
    return s;
}

user_video_stream *service_video_streams_get_video_stream_local(struct rtc_service *service, struct rtc_channel *ch,
                                                                rtc_list_t *streams, uint8_t stream_id, bool create)
{
    user_video_stream *s = service_video_streams_get_video_stream(service, nullptr, ch, streams, stream_id, create);
    // Local streams expect sequence 0 from the start instead of waiting for a first frame.
    if (s != nullptr && s->pkt_seq == VIDEO_PKT_SEQ_NONE) s->pkt_seq = 0;
    return s;
}

void service_video_streams_cleanup(struct rtc_service *service, rtc_list_t *streams, bool should_free)
{
    if (streams == nullptr) return;
    struct list_head *pos, *next;
    list_for_each_safe(pos, next, &streams->head)
    {
        user_video_stream *s = list_entry(pos, user_video_stream, node);
        // Without should_free, streams stay listed and are reset with their sequences kept.
        if (!should_free) {
            video_stream_reset(s, false);
            continue;
        }
        list_del(&s->node);
        streams->count -= 1;
        video_stream_fini(s);
        rtc_list_t *free_list = service ? &service->free_user_video_streams : nullptr;
        // Finalised streams are parked on the free list up to VIDEO_STREAM_FREE_LIST_MAX and freed
        // beyond that.
        if (free_list != nullptr && free_list->count < VIDEO_STREAM_FREE_LIST_MAX) {
            list_add_tail(&s->node, &free_list->head);
            free_list->count += 1;
        } else {
            huro_free(s);
        }
    }
}

void service_free_recycled_video_streams(struct rtc_service *service)
{
    if (service == nullptr) return;
    rtc_list_t *free_list = &service->free_user_video_streams;
    while (!list_empty(&free_list->head)) {
        user_video_stream *s = list_first_entry(&free_list->head, user_video_stream, node);
        list_del(&s->node);
        huro_free(s);
    }
    // Every parked stream has been freed, so the count restarts at zero.
    free_list->count = 0;
}

uint8_t video_frame_fec_method(const video_frame *frame)
{
    return (uint8_t)((frame->reserved & VIDEO_DATA4_RESERVED_FEC_METHOD) >> VIDEO_DATA4_RESERVED_FEC_METHOD_SHIFT);
}

bool video_frame_is_generic(const video_frame *frame)
{
    // Older protocol versions always count as generic, whatever their codec field says.
    return frame->protocol_version < VIDEO_PROTOCOL_VERSION_CODEC || frame->codec == VIDEO_TYPE_GENERIC ||
           frame->codec == VIDEO_TYPE_GENERIC_H264 || frame->codec == VIDEO_TYPE_GENERIC_JPEG;
}

int video_frame_parse_payload(const video_frame *frame, video_frame *parsed_frame)
{
    *parsed_frame = *frame;
    parsed_frame->pkts = nullptr;
    if (frame->pkts == nullptr) return -1;
    // At least one entry is allocated, even for a frame with no packets.
    quon_bytes_t *views = (quon_bytes_t *)huro_calloc(frame->n_pkts_total ? frame->n_pkts_total : 1, sizeof(quon_bytes_t));
    const uint8_t method = video_frame_fec_method(frame);
    const bool generic = video_frame_is_generic(frame);
    for (uint16_t i = 0; i < frame->n_pkts_total; ++i) {
        const quon_bytes_t &pkt = frame->pkts[i];
        // A missing packet keeps an empty view.
        if (pkt.count == 0) continue;
        const uint8_t *p = (const uint8_t *)pkt.values;
        const long hdr = _rtp_header_len(p, pkt.count);
        if (hdr < 0) {
            RTC_LOGW(LM_RCV_VID, "[wrn][rcv_vid][%s:%d] frame %u packet %u: RTP header runs past %u bytes\n", __func__,
                     __LINE__, frame->frame_seq, i, pkt.count);
            huro_free(views);
            return -1;
        }
        size_t skip = 0;
        const size_t rest = pkt.count - (size_t)hdr;
        // The payload header bytes to skip depend on the FEC method. RS FEC skips 1 byte on
        // generic media packets and 2 on generic FEC packets. ULP FEC media-type packets skip 2 or
        // 1 when their first payload byte is 127 or 107, and 0 otherwise. No FEC skips 1 on
        // generic frames.
        switch (method) {
        case kRsfec: skip = generic ? (i < frame->n_pkts_media ? 1 : 2) : 0; break;
        case kUlpfec:
            if ((p[1] & 0x7F) == RTP_PT_ULPFEC_MEDIA && rest > 0) skip = p[hdr] == 127 ? 2 : p[hdr] == 107 ? 1 : 0;
            break;
        case kNoFec: skip = generic ? 1 : 0; break;
        default: RTC_LOGW(LM_RCV_VID, "[wrn][rcv_vid][%s:%d] No handler\n", __func__, __LINE__); break;
        }
        // Any bad packet fails the whole parse and frees the views.
        if (skip > rest) {
            RTC_LOGW(LM_RCV_VID, "[wrn][rcv_vid][%s:%d] frame %u packet %u: payload header past %u bytes\n", __func__,
                     __LINE__, frame->frame_seq, i, pkt.count);
            huro_free(views);
            return -1;
        }
        views[i].values = (void *)(p + hdr + skip);
        views[i].count = (uint16_t)(rest - skip);
        views[i].allocated = 0;
    }
    parsed_frame->pkts = views;
    return 0;
}

void video_frame_parsed_free(video_frame *parsed_frame)
{
    huro_free(parsed_frame->pkts);
    parsed_frame->pkts = nullptr;
}

uint8_t *video_frame_regroup_pkts(const video_frame *frame, PACKETIZER_TYPE packetizer_type, size_t *p_frame_size)
{
    *p_frame_size = 0;
    // The frame needs at least one media packet and no more media packets than its total.
    if (frame->pkts == nullptr || frame->n_pkts_media == 0 || frame->n_pkts_media > frame->n_pkts_total) return nullptr;
    // An upper bound of the Annex-B output: an aggregated NAL unit grows by 2 bytes per 2-byte length field,
    // so no payload more than doubles.
    size_t capacity = 0;
    // Every media packet must be present, and FEC packets are never copied.
    for (uint16_t i = 0; i < frame->n_pkts_media; ++i) {
        if (frame->pkts[i].values == nullptr) {
            RTC_LOGW(LM_RCV_VID, "[wrn][rcv_vid][%s:%d] frame %u lacks media packet %u\n", __func__, __LINE__,
                     frame->frame_seq, i);
            return nullptr;
        }
        // For example, media payloads of 1000 and 400 bytes give 2032 + 832 = 2864 bytes.
        capacity += 2u * frame->pkts[i].count + kRegroupSlack;
    }
    uint8_t *out = (uint8_t *)huro_malloc(capacity);
    size_t offset = 0, size = 0;
    for (uint16_t i = 0; i < frame->n_pkts_media; ++i) {
        const uint8_t *p = (const uint8_t *)frame->pkts[i].values;
        size_t len = frame->pkts[i].count;
        // H.264 and H.265 packets pass through the depacketizers, which append at offset and grow
        // size within capacity. Any refusal drops the frame.
        if (packetizer_type == PACKETIZER_TYPE_H264 || packetizer_type == PACKETIZER_TYPE_H265) {
            const int r = packetizer_type == PACKETIZER_TYPE_H264
                              ? depacketizer_h264_packet(out, p, p + len, &offset, &size, capacity)
                              : depacketizer_h265_packet(out, p, p + len, &offset, &size, capacity);
            if (r != 0) {
                RTC_LOGW(LM_RCV_VID, "[wrn][rcv_vid][%s:%d] frame %u: packet %u refused, frame dropped\n", __func__,
                         __LINE__, frame->frame_seq, i);
                huro_free(out);
                return nullptr;
            }
            continue;
        }
        if (packetizer_type != PACKETIZER_TYPE_GENERIC) {
            RTC_LOGE(LM_RCV_VID, "[err][rcv_vid][%s:%d] [ERROR] SHOULDNOT Enter, reserved:%d protocol_version:%d\n",
                     __func__, __LINE__, frame->reserved, frame->protocol_version);
            huro_free(out);
            return nullptr;
        }
        // The last generic media packet ends with padding in which every byte equals the pad
        // length. For example, a trailing 03 03 03 strips 3 bytes and a last byte of 0 strips
        // none. A pad longer than the packet or a mismatched byte drops the frame.
        if (i + 1 == frame->n_pkts_media) {
            const size_t pad = len ? p[len - 1] : 0;
            bool ok = len != 0 && pad <= len;
            for (size_t j = 0; ok && j < pad; ++j) ok = p[len - 1 - j] == pad;
            if (!ok) {
                RTC_LOGW(LM_RCV_VID, "[wrn][rcv_vid][%s:%d] Generic padding error!\n", __func__, __LINE__);
                huro_free(out);
                return nullptr;
            }
            len -= pad;
        }
        memcpy(out + offset, p, len);
        offset += len;
        size += len;
    }
    // An empty result returns null, with the size left at 0.
    if (size == 0) {
        huro_free(out);
        return nullptr;
    }
    *p_frame_size = size;
    return out;
}

namespace {

constexpr huro_ts_t kGoodBadPicIntervalMs = 500;

VelmoBcmStatistics *_downlink(user_video_stream *stream)
{
    // The statistic is fed only for stream 0 with is_tekro set, in a channel with downlink
    // estimation enabled. Every downlink entry point returns early otherwise.
    if (stream == nullptr || stream->channel == nullptr || !stream->channel->bandwidth_est_opt.enable_bandwidth_est_downlink ||
        !stream->is_tekro || stream->stream_id != 0)
        return nullptr;
    return stream->bcm_stat;
}

void _report_frame(VelmoBcmStatistics *bcm, const video_frame *f, bool continuous, const huro_ts_t *now_p)
{
    // The elapsed time is now minus the frame's queue time, truncated to 16 bits.
    VelmoBcmStat_OnDecodeResult(bcm, f->frame_seq, f->min_rtp_seq, f->max_rtp_seq, continuous,
                                (uint16_t)(*now_p - f->queued_ts), now_p);
}

}  // namespace

void video_stream_send_bandwidth_est(user_video_stream *stream, const PVideoData4 *video, bool is_original,
                                     const huro_ts_t *now_p)
{
    VelmoBcmStatistics *bcm = _downlink(stream);
    if (bcm == nullptr || video == nullptr || now_p == nullptr || video->payload.count < kRtpFixedHeaderSize) return;
    const uint8_t *rtp = (const uint8_t *)video->payload.values;
    // This is the full 32-bit big-endian RTP timestamp from bytes 4-7. It is used unless the
    // statistic is set to use the sender's sent_ts instead.
    const uint32_t rtp_ts = (uint32_t)rtp[4] << 24 | (uint32_t)rtp[5] << 16 | (uint32_t)rtp[6] << 8 | rtp[7];
    const uint32_t timestamp = bcm->use_sent_ts_enable_ ? video->common.sent_ts : rtp_ts;
    // A packet is flagged as retransmitted when it is not original.
    VelmoBcmStat_OnRecvPacket(bcm, _be16(rtp + 2), timestamp, video->payload.count, (int64_t)*now_p, !is_original);
}

void video_stream_send_goodbad_pic(user_video_stream *stream, const video_frame *frame, bool continuous,
                                   const huro_ts_t *now_p)
{
    VelmoBcmStatistics *bcm = _downlink(stream);
    if (bcm == nullptr || now_p == nullptr) return;
    if (frame == nullptr) {
        RTC_LOGE(LM_RCV_VID, "[err][rcv_vid][%s:%d] Check (%s) error\n", __func__, __LINE__, "frame");
        return;
    }
    _report_frame(bcm, frame, continuous, now_p);
    bcm->last_reported_continuous_frame_number_ = frame->frame_seq;
    // Each direct report also pushes the periodic scan 500 ms later.
    bcm->next_send_goodbad_pic_at = (int64_t)(*now_p + kGoodBadPicIntervalMs);
}

void video_stream_check_send_goodbad_pic(user_video_stream *stream, const huro_ts_t *now_p)
{
    VelmoBcmStatistics *bcm = _downlink(stream);
    rtc_video_frames_t *q = stream ? &stream->video_frames_q : nullptr;
    // Runs at most once per interval and only while frames are queued; a null stream returns
    // earlier, when _downlink yields null.
    if (bcm == nullptr || now_p == nullptr || (int64_t)*now_p < bcm->next_send_goodbad_pic_at || q->count == 0) return;
    // The scan starts after the higher of the last continuous and last complete reported numbers.
    const int64_t last = bcm->last_reported_continuous_frame_number_ > bcm->last_reported_complete_frame_number_
                             ? bcm->last_reported_continuous_frame_number_
                             : bcm->last_reported_complete_frame_number_;
    uint32_t start = last > 0 ? (uint32_t)(last + 1) : q->min_frame_seq;
    // With nothing reported yet (0 or less), or a start outside the queue's range, the scan falls
    // back to the min frame.
    if (_frame_diff(start, q->min_frame_seq) < 0 || _frame_diff(start, q->max_frame_seq) > 0) start = q->min_frame_seq;
    video_frame *f = &q->video_frames[start & VIDEO_FRAMES_Q_SLOT_MASK];
    // If the start frame is not held in its slot, nothing is reported. Otherwise every complete
    // frame from there to the range's end is reported as not continuous.
    if (_slot_used(f) && f->frame_seq == start) {
        for (; f != nullptr; f = video_frames_q_next_frame(q, f)) {
            if (!f->is_complete) continue;
            _report_frame(bcm, f, false, now_p);
            bcm->last_reported_continuous_frame_number_ = f->frame_seq;
        }
    }
    // The next scan is scheduled even when nothing was reported.
    bcm->next_send_goodbad_pic_at = (int64_t)(*now_p + kGoodBadPicIntervalMs);
}

uint8_t video_codec_to_inner(uint8_t codec_outer)
{
    // Maps API codec ids to wire ids; unmapped ids give VIDEO_TYPE_UNKNOWN.
    switch (codec_outer) {
    case VIDEO_DATA_TYPE_H264: return VIDEO_TYPE_H264;
    case VIDEO_DATA_TYPE_H265: return VIDEO_TYPE_H265;
    case VIDEO_DATA_TYPE_GENERIC: return VIDEO_TYPE_GENERIC;
    case VIDEO_DATA_TYPE_GENERIC_JPEG: return VIDEO_TYPE_GENERIC_JPEG;
    default: return VIDEO_TYPE_UNKNOWN;
    }
}

uint8_t video_codec_to_outer(uint8_t codec_inner)
{
    // The inverse mapping. VIDEO_TYPE_GENERIC_H264 and other unmapped wire ids return
    // VIDEO_TYPE_UNKNOWN.
    switch (codec_inner) {
    case VIDEO_TYPE_H264: return VIDEO_DATA_TYPE_H264;
    case VIDEO_TYPE_H265: return VIDEO_DATA_TYPE_H265;
    case VIDEO_TYPE_GENERIC: return VIDEO_DATA_TYPE_GENERIC;
    case VIDEO_TYPE_GENERIC_JPEG: return VIDEO_DATA_TYPE_GENERIC_JPEG;
    default: return VIDEO_TYPE_UNKNOWN;
    }
}

}  // extern "C"

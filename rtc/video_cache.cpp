/*
 * Reorders received RTP video packets into whole frames before handing them on. Packets sit in a
 * fixed array of slots indexed by sequence number masked by the slot count. Each packet points at
 * a frame record, kept in a tree keyed by RTP timestamp, which tracks the sequence span seen
 * (cur_min_seq, cur_max_seq), the start and end once proven (min_seq, max_seq) and packet counts.
 * webrtc_video_cache_process stores a packet, files it into its frame, advances the expected
 * sequence and delivers once the oldest frame is complete. webrtc_video_cache_check_deliver times
 * out a stalled head frame by dropping frames up to the next key frame, and until a key packet
 * arrives after init or reset every other packet is dropped with an intra request.
 */
#include "video_cache.h"

#include <cstdarg>
#include <cstring>

#include "huro_marshalling.h"
#include "huro_mm.h"
#include "rtc_log.h"
#include "rtp_packet.h"
#include "video_common.h"

namespace {

// Sentinels for "not set" in the 32- and 64-bit fields, which hold 16-bit sequence numbers and
// 32-bit timestamps.
constexpr uint32_t kNone32 = 0xFFFFFFFFu;
constexpr uint64_t kNone64 = ~0ull;
// Slot indexing by mask needs WEBRTC_VIDEO_CACHE_PKT_SLOTS to be a power of two; two sequence
// numbers a multiple of it apart share a slot.
constexpr uint16_t kSlotMask = WEBRTC_VIDEO_CACHE_PKT_SLOTS - 1;

using cache_t = webrtc_video_cache_t;
using frame_t = webrtc_video_frame_t;
using packet_t = webrtc_video_packet_t;

// Signed 16-bit distance that survives wraparound: _sd(2, 65534) is 4 and _sd(65534, 2) is -4.
inline int16_t _sd(uint32_t a, uint32_t b) { return (int16_t)(uint16_t)(a - b); }

// Frames are ordered by plain unsigned timestamp, without wraparound; the tree is used for lookup
// by exact timestamp.
int _frame_cmp(const struct huro_rb_node *tree_node, const struct huro_rb_node *key_node, va_list args)
{
    (void)args;
    const uint32_t a = huro_rb_entry(tree_node, frame_t, node)->timestamp;
    const uint32_t b = huro_rb_entry(key_node, frame_t, node)->timestamp;
    return a > b ? 1 : a < b ? -1 : 0;
}

// The held packet with sequence number seq, or NULL.
packet_t *_held(cache_t *c, uint32_t seq)
{
    // A slot counts only when it is set and holds this very sequence number, not another one
    // sharing the slot.
    packet_t *p = &c->pkt_arr[seq & kSlotMask];
    return p->state == WEBRTC_VIDEO_PKT_SET && p->pkt_seq == (uint16_t)seq ? p : nullptr;
}

void _packet_reset(packet_t *p)
{
    // Only a set slot owns typed video data to release; every slot is then zeroed, which also
    // clears its frame pointer.
    if (p->state == WEBRTC_VIDEO_PKT_SET) huro_fini_typed_obj(&PVideoData4_struct_type, &p->video);
    memset(p, 0, sizeof(*p));
}

frame_t *_find_frame(cache_t *c, uint32_t timestamp)
{
    // A stack frame with only the timestamp filled serves as the search key for _frame_cmp.
    frame_t key{};
    key.timestamp = timestamp;
    struct huro_rb_node *n = huro_find_rb_node(&c->frm_map, &key.node);
    return n ? huro_rb_entry(n, frame_t, node) : nullptr;
}

void _request_intra(cache_t *c, huro_ts_t now)
{
    RTC_LOGD(LM_RCV_VID, "[dbg][rcv_vid][%s:%d] video_cache: intra request\n", __func__, __LINE__);
    if (c->cbs.send_intra_request) c->cbs.send_intra_request(c->cbs.context, now);
}

void _dump(const cache_t *c)
{
    RTC_LOGI(LM_RCV_VID,
             "[inf][rcv_vid][%s:%d] video_cache: pkt_cnt=%u exp_seq=%u pkt_seq=[%u, %u] frm_cnt=%u frm_ts=[%u, %u] "
             "last_ordered=[%u, %u]\n",
             __func__, __LINE__, c->pkt_cur_cnt, c->pkt_exp_seq, c->pkt_min_seq, c->pkt_max_seq, c->frm_cur_cnt,
             (uint32_t)c->frm_min_timestamp, (uint32_t)c->frm_max_timestamp, c->last_ordered_pkt_seq,
             (uint32_t)c->last_ordered_timestamp);
}

void _fix_state(frame_t *f)
{
    // Nothing is counted until both the start and the end are proven.
    if (f->state == WEBRTC_VIDEO_FRM_NONE || f->min_seq == kNone32 || f->max_seq == kNone32) return;
    const int16_t span = _sd(f->max_seq, f->min_seq);
    // Example: min_seq 65534 and max_seq 1 give a span of 3 across the wrap, so n_pkts_total is 4;
    // the frame is complete when 4 packets were received.
    f->n_pkts_total = (uint16_t)((span < 0 ? -span : span) + 1);
    f->state = f->n_pkts_received == f->n_pkts_total ? WEBRTC_VIDEO_FRM_COMPLETE : WEBRTC_VIDEO_FRM_INCOMPLETE;
}

// True when the packet carries a later fragment of a NAL unit (H.264 FU-A or H.265 FU without the start bit):
// such a packet is never the first of its frame, whatever the frame's type.
bool _continues_nal_unit(const packet_t *p)
{
    // The payload still holds the whole RTP packet, so the NAL header lies after the RTP header.
    const uint8_t *d = (const uint8_t *)p->video.payload.values;
    const size_t len = p->video.payload.count;
    if (d == nullptr || len < kRtpFixedHeaderSize) return false;
    // The RTP header is the fixed part plus 4 bytes per CSRC, counted in the low four bits of the
    // first byte.
    size_t off = kRtpFixedHeaderSize + 4u * (d[0] & 0x0F);
    if (d[0] & 0x10) {
        if (off + 4 > len) return false;
        // With the extension bit set, the extension's 16-bit length (in 32-bit words) follows its
        // 2-byte profile, and its 4-byte header plus body are skipped.
        off += 4 + 4u * (size_t)((d[off + 2] << 8) | d[off + 3]);
    }
    switch (p->video.header.codec) {
    case VIDEO_TYPE_H264:
        // For H.264 the FU indicator's type field marks a fragment, and the start bit sits in the
        // FU header in the next byte.
        return off + 2 <= len && (d[off] & NAL_BIT_MASK_TYPE) == kFuA && !(d[off + 1] & FU_BIT_MASK_S);
    case VIDEO_TYPE_H265:
        // An H.265 NAL header takes two bytes with the type in bits 1 to 6 of the first, so the FU
        // header with the start bit is the third byte.
        return off + 3 <= len && ((d[off] >> 1) & H265_NAL_BIT_MASK_TYPE) == H265kFuA && !(d[off + 2] & FU_BIT_MASK_S);
    default: return false;
    }
}

// Is the packet at cur_min_seq the first of its frame?
void _start_test(cache_t *c, frame_t *f)
{
    const packet_t *p = _held(c, f->cur_min_seq);
    if (p == nullptr) return;
    // A key packet starts its frame unless it continues a fragmented unit: then its first packet is still to come
    // (reordered, or lost and to be asked for again), and delivering without it would cut the key frame.
    bool first = p->is_key && !_continues_nal_unit(p);
    // Second rule: a packet directly after the last in-order packet, with a different timestamp,
    // begins a new frame.
    if (!first && c->last_ordered_pkt_seq != kNone32 && (uint16_t)(c->last_ordered_pkt_seq + 1) == (uint16_t)f->cur_min_seq &&
        p->timestamp != (uint32_t)c->last_ordered_timestamp)
        first = true;
    // Third rule: when an older packet is held, a start is proven by the previous sequence number
    // being held with its marker bit set.
    if (!first && c->pkt_min_seq != kNone32 && _sd(f->cur_min_seq, c->pkt_min_seq) > 0) {
        const packet_t *before = _held(c, f->cur_min_seq - 1);
        first = before != nullptr && before->endmark;
    }
    if (first) f->min_seq = f->cur_min_seq;
}

void _end_test(cache_t *c, frame_t *f)
{
    const packet_t *p = _held(c, f->cur_max_seq);
    if (p == nullptr || !p->endmark) return;
    // A held packet with the marker bit proves the frame's end.
    f->max_seq = f->cur_max_seq;
    packet_t *after = _held(c, f->cur_max_seq + 1);
    if (after != nullptr && after->frm_ptr != nullptr && after->frm_ptr != f) {
        // The packet after the end, when it belongs to another frame, proves that frame's start,
        // which can complete it.
        after->frm_ptr->min_seq = (uint16_t)(f->cur_max_seq + 1);
        _fix_state(after->frm_ptr);
    }
}

void _frame_add_pkt(cache_t *c, frame_t *f, packet_t *p)
{
    const uint32_t S = p->pkt_seq;
    p->frm_ptr = f;
    f->n_pkts_received += 1;
    f->is_key |= p->is_key;
    if (f->state == WEBRTC_VIDEO_FRM_NONE) {
        f->state = WEBRTC_VIDEO_FRM_INCOMPLETE;
        // ts is the arrival time of the frame's first received packet; check_deliver times out
        // incomplete frames from it.
        f->ts = p->ts;
        f->timestamp = p->timestamp;
        f->cur_min_seq = f->cur_max_seq = S;
        _start_test(c, f);
        _end_test(c, f);
    } else {
        if (_sd(S, f->cur_min_seq) < 0) {
            f->cur_min_seq = S;
            // A reordered first packet below a start already taken (every key packet passes the start test)
            // moves the start down.
            if (f->min_seq != kNone32 && _sd(S, f->min_seq) < 0) f->min_seq = kNone32;
            if (f->min_seq == kNone32) _start_test(c, f);
        }
        if (_sd(S, f->cur_max_seq) > 0) {
            f->cur_max_seq = S;
            // Only the first marker packet above the span is tested; an end already proven stays.
            if (p->endmark && f->max_seq == kNone32) _end_test(c, f);
        }
    }
    _fix_state(f);
}

void _move_expect_seq(cache_t *c, uint32_t S, uint32_t T)
{
    // Starts the first run at S.
    if (c->pkt_exp_seq == kNone32) c->pkt_exp_seq = (uint16_t)S;
    if (c->pkt_cur_cnt == 0) {
        // With no packets held (after the last frame was removed), expectation moves just past S.
        c->pkt_exp_seq = (uint16_t)(S + 1);
        c->last_ordered_pkt_seq = (uint16_t)S;
        c->last_ordered_timestamp = T;
        return;
    }
    uint16_t cur = (uint16_t)S;
    while (_sd(cur, c->pkt_max_seq) < 0 && _held(c, (uint16_t)(cur + 1)) != nullptr) ++cur;
    c->pkt_exp_seq = (uint16_t)(cur + 1);
    if (c->last_ordered_pkt_seq != kNone32) {
        const packet_t *p = _held(c, cur);
        // The last ordered point moves only to a held packet not older than the oldest held one.
        if (p != nullptr && !(c->pkt_min_seq != kNone32 && _sd(cur, c->pkt_min_seq) < 0)) {
            c->last_ordered_pkt_seq = cur;
            c->last_ordered_timestamp = p->timestamp;
        }
    } else {
        c->last_ordered_pkt_seq = (uint16_t)S;
        c->last_ordered_timestamp = T;
    }
}

void _remove_frame(cache_t *c, frame_t *f)
{
    RTC_LOGD(LM_RCV_VID, "[dbg][rcv_vid][%s:%d] remove frm: state=%u key=%u %u [%u, %u][%u, %u] %u/%u\n", __func__,
             __LINE__, f->state, f->is_key, f->timestamp, f->min_seq, f->max_seq, f->cur_min_seq, f->cur_max_seq,
             f->n_pkts_received, f->n_pkts_total);
    // The frame leaves the tree first; its packets are then found by sequence number within its
    // seen span.
    huro_rb_erase(&c->frm_map, &f->node);
    uint32_t released = 0;
    for (uint16_t s = (uint16_t)f->cur_min_seq;; ++s) {
        packet_t *p = _held(c, s);
        // A slot taken over by a later packet belongs to another frame now.
        if (p != nullptr && p->frm_ptr == f) {
            _packet_reset(p);
            c->pkt_cur_cnt -= 1;
            ++released;
        }
        if (s == (uint16_t)f->cur_max_seq) break;
    }
    if (released < f->n_pkts_received) {
        // Sequence numbers a peer spread wider than 16-bit comparisons can order: find the rest by slot.
        RTC_LOGW(LM_RCV_VID, "[wrn][rcv_vid][%s:%d] frame %u: %u packets outside [%u, %u]\n", __func__, __LINE__,
                 f->timestamp, f->n_pkts_received - released, f->cur_min_seq, f->cur_max_seq);
        for (uint32_t i = 0; i < WEBRTC_VIDEO_CACHE_PKT_SLOTS; ++i) {
            packet_t *p = &c->pkt_arr[i];
            if (p->state == WEBRTC_VIDEO_PKT_SET && p->frm_ptr == f) {
                _packet_reset(p);
                c->pkt_cur_cnt -= 1;
            }
        }
    }
    // pkt_min_seq is moved forward to the first held packet, scanning no further than pkt_max_seq;
    // pkt_max_seq itself is kept.
    if (c->pkt_cur_cnt != 0) {
        bool found = false;
        for (uint16_t s = (uint16_t)c->pkt_min_seq;; ++s) {
            const packet_t *p = _held(c, s);
            if (p != nullptr) {
                c->pkt_min_seq = s;
                c->frm_min_timestamp = p->timestamp;
                found = true;
                break;
            }
            if (s == (uint16_t)c->pkt_max_seq) break;
        }
        if (!found)
            RTC_LOGW(LM_RCV_VID, "[wrn][rcv_vid][%s:%d] no avaliable webrtc video packet ???\n", __func__, __LINE__);
    } else {
        // An empty cache returns every bound to the sentinel.
        c->pkt_min_seq = c->pkt_max_seq = kNone32;
        c->frm_min_timestamp = c->frm_max_timestamp = kNone64;
    }
    // When the removed frame reached past the expected sequence, expectation moves past it so its
    // sequence numbers count as old.
    if (c->pkt_exp_seq != kNone32 && _sd(f->cur_max_seq, c->pkt_exp_seq) > 0) _move_expect_seq(c, f->cur_max_seq, f->timestamp);
    huro_free(f);
    c->frm_cur_cnt -= 1;
}

// The frame of the oldest held packet, or NULL.
frame_t *_head_frame(cache_t *c)
{
    // Only the packet at pkt_min_seq decides; a frame whose start lies there is the head.
    if (c->pkt_cur_cnt == 0 || c->pkt_min_seq == kNone32) return nullptr;
    packet_t *p = _held(c, c->pkt_min_seq);
    return p ? p->frm_ptr : nullptr;
}

void _deliver(cache_t *c, huro_ts_t now)
{
    // Every pass removes one frame, so the loop ends after at most every frame held.
    while (c->pkt_cur_cnt != 0) {
        frame_t *f = _head_frame(c);
        if (f == nullptr) {
            RTC_LOGW(LM_RCV_VID, "[wrn][rcv_vid][%s:%d] frm_ptr is null\n", __func__, __LINE__);
            return;
        }
        // Delivery stops at the first head frame that is not complete, keeping frames in sequence
        // order.
        if (f->state != WEBRTC_VIDEO_FRM_COMPLETE) return;
        uint64_t number;
        if (c->last_deliver_frm_seq == kNone64) {
            number = WEBRTC_VIDEO_FIRST_FRAME_SEQ;
        } else if (c->last_deliver_pkt_seq != kNone32 && (uint16_t)(c->last_deliver_pkt_seq + 1) == (uint16_t)f->min_seq) {
            number = c->last_deliver_frm_seq + 1;
        } else {
            number = WEBRTC_VIDEO_FIRST_FRAME_SEQ;
            if (c->cbs.reset_stream_state) c->cbs.reset_stream_state(c->cbs.context);
        }
        uint16_t index = 0;
        for (uint16_t s = (uint16_t)f->min_seq;; ++s, ++index) {
            packet_t *p = _held(c, s);
            if (p != nullptr && p->frm_ptr == f) {
                p->frm_seq = (uint32_t)number;
                // sub_seq is the packet's position from min_seq, so in a complete frame it runs 0
                // to n_pkts_total - 1.
                p->sub_seq = index;
                p->video.header.frame_seq = (uint32_t)number;
                p->video.header.subseq = index;
                p->video.header.n_pkts = f->n_pkts_total;
            }
            if (s == (uint16_t)f->max_seq) break;
        }
        RTC_LOGD(LM_RCV_VID, "[dbg][rcv_vid][%s:%d] deliver: key:%u [%u] [%u] [%u, %u] %u/%u\n", __func__, __LINE__,
                 f->is_key, (uint32_t)number, f->timestamp, f->min_seq, f->max_seq, f->n_pkts_received, f->n_pkts_total);
        c->last_deliver_frm_ts = now;
        c->last_deliver_frm_seq = number;
        c->last_deliver_pkt_seq = (uint16_t)f->max_seq;
        for (uint16_t s = (uint16_t)f->min_seq;; ++s) {
            packet_t *p = _held(c, s);
            if (p == nullptr || p->frm_ptr != f) {
                RTC_LOGW(LM_RCV_VID, "[wrn][rcv_vid][%s:%d] pkt is null !!!!!!!!\n", __func__, __LINE__);
            } else if (c->cbs.deliver) {
                // Packets arriving for the first time are flagged as such, and retransmitted ones
                // are not.
                c->cbs.deliver(c->cbs.context, &p->video, !p->is_retrans, f->is_key, now);
                // The deliver callback now owns the video data; zeroing it keeps _packet_reset
                // from releasing what it took.
                memset(&p->video, 0, sizeof(p->video));  // taken over
            }
            if (s == (uint16_t)f->max_seq) break;
        }
        _remove_frame(c, f);
    }
}

frame_t *_remove_to_key_frame(cache_t *c, huro_ts_t now)
{
    _dump(c);
    RTC_LOGN(LM_RCV_VID, "[ntc][rcv_vid][%s:%d] remove_to_key_frame !!!!!!\n", __func__, __LINE__);
    // Forgetting the last delivery makes the next frame delivered start a new numbering.
    c->last_deliver_pkt_seq = kNone32;
    c->last_deliver_frm_seq = kNone64;
    c->last_deliver_frm_ts = 0;
    frame_t *f = _head_frame(c);
    if (f == nullptr) return nullptr;
    const uint32_t entry_timestamp = f->timestamp;
    while (c->pkt_cur_cnt != 0) {
        f = _head_frame(c);
        if (f == nullptr) {
            RTC_LOGW(LM_RCV_VID, "[wrn][rcv_vid][%s:%d] frm_ptr is null\n", __func__, __LINE__);
            return nullptr;
        }
        // The first key frame whose timestamp differs from the head at entry stops the dropping,
        // so the timed-out frame goes even when it is a key frame.
        if (f->is_key && f->timestamp != entry_timestamp) return f;
        _remove_frame(c, f);
    }
    // Nothing usable was left, so a key frame is asked for.
    _request_intra(c, now);
    return nullptr;
}

void _clear(cache_t *c)
{
    // Every slot, not just [pkt_min_seq, pkt_max_seq]: a peer's numbering may have left packets outside it.
    if (c->pkt_arr != nullptr)
        for (uint32_t i = 0; i < WEBRTC_VIDEO_CACHE_PKT_SLOTS; ++i) _packet_reset(&c->pkt_arr[i]);
    // Frames are freed straight from the tree, since their packets are already reset.
    while (struct huro_rb_node *n = huro_rb_first(&c->frm_map)) {
        huro_rb_erase(&c->frm_map, n);
        huro_free(huro_rb_entry(n, frame_t, node));
    }
    c->pkt_cur_cnt = 0;
    c->frm_cur_cnt = 0;
}

void _set_none(cache_t *c)
{
    // Waiting for a key frame makes process drop non-key packets until a key one arrives.
    c->frm_flag = WEBRTC_VIDEO_FLAG_WAIT_KEY;
    c->pkt_exp_seq = c->pkt_min_seq = c->pkt_max_seq = kNone32;
    c->frm_min_timestamp = c->frm_max_timestamp = kNone64;
    c->last_deliver_frm_ts = 0;
    c->last_deliver_frm_seq = kNone64;
    c->last_deliver_pkt_seq = kNone32;
    c->last_ordered_pkt_seq = kNone32;
    c->last_ordered_timestamp = kNone64;
    c->last_removed_timestamp = kNone64;
}

}  // namespace

extern "C" {

void webrtc_video_cache_init(webrtc_video_cache_t *video_cache, struct user_video_stream *stream,
                             const webrtc_video_cache_cbs_t *cbs)
{
    if (video_cache == nullptr) return;
    // pkt_arr stays null here; the first processed packet allocates it.
    memset(video_cache, 0, sizeof(*video_cache));
    huro_rb_root_init(&video_cache->frm_map, _frame_cmp);
    video_cache->stream = stream;
    if (cbs != nullptr) video_cache->cbs = *cbs;
    _set_none(video_cache);
}

void webrtc_video_cache_reset(webrtc_video_cache_t *video_cache)
{
    // A cache that never stored a packet has nothing to clear.
    if (video_cache == nullptr || video_cache->pkt_arr == nullptr) return;
    _clear(video_cache);
    _set_none(video_cache);
    // Request counters and their due times restart along with the stream; other counters such as
    // n_dropped are kept.
    video_cache->n_retrans_req_recent = video_cache->n_intra_req_sent_recent = 0;
    video_cache->next_retrans_req_should_at = video_cache->next_intra_req_should_at = 0;
}

void webrtc_video_cache_fini(webrtc_video_cache_t *video_cache)
{
    if (video_cache == nullptr) return;
    _clear(video_cache);
    huro_free(video_cache->pkt_arr);
    video_cache->pkt_arr = nullptr;
    video_cache->pkt_all_cnt = 0;
}

// Returns 0 when the packet is stored, -1 when it is dropped; either way the call may deliver
// frames.
int webrtc_video_cache_process(webrtc_video_cache_t *c, PVideoData4 *video, bool is_retrans, const huro_ts_t *now_p)
{
    if (c == nullptr || video == nullptr || now_p == nullptr) return -1;
    const huro_ts_t now = *now_p;
    if (video->payload.values == nullptr || video->payload.count < kRtpFixedHeaderSize) {
        c->n_dropped += 1;
        return -1;
    }
    if (c->pkt_arr == nullptr) {
        c->pkt_arr = (packet_t *)huro_calloc(WEBRTC_VIDEO_CACHE_PKT_SLOTS, sizeof(packet_t));
        c->pkt_all_cnt = WEBRTC_VIDEO_CACHE_PKT_SLOTS;
    }
    const uint8_t *rtp = (const uint8_t *)video->payload.values;
    const uint16_t S = video->common.seq;
    // The RTP timestamp is read big-endian from bytes 4 to 7 of the header.
    const uint32_t T = (uint32_t)rtp[4] << 24 | (uint32_t)rtp[5] << 16 | (uint32_t)rtp[6] << 8 | rtp[7];
    const bool key = video->header.video_type < 16;
    // The RTP marker bit in the second byte marks the last packet of a frame.
    const bool end = (rtp[1] & kRtpMarkerBitMask) != 0;

    if (c->frm_flag & WEBRTC_VIDEO_FLAG_WAIT_KEY) {
        if (!key) {
            _request_intra(c, now);
            c->n_dropped += 1;
            return -1;
        }
        c->frm_flag &= ~WEBRTC_VIDEO_FLAG_WAIT_KEY;
    }

    bool in_order = true;
    if (c->pkt_exp_seq == kNone32) {
        c->pkt_exp_seq = S;
    } else if (_sd(S, c->pkt_exp_seq) < 0) {
        RTC_LOGD(LM_RCV_VID, "[dbg][rcv_vid][%s:%d] time-out pkt %u < %u\n", __func__, __LINE__, S, c->pkt_exp_seq);
        c->n_dropped += 1;
        return -1;
    } else if (_sd(S, c->pkt_exp_seq) > 0) {
        RTC_LOGD(LM_RCV_VID, "[dbg][rcv_vid][%s:%d] time-exceed pkt %u > %u\n", __func__, __LINE__, S, c->pkt_exp_seq);
        // A packet ahead of the expected sequence is kept but leaves a gap, which is asked for
        // below.
        in_order = false;
    }

    packet_t *p = &c->pkt_arr[S & kSlotMask];
    if (p->state == WEBRTC_VIDEO_PKT_SET) {
        // The same sequence number twice is a duplicate and is dropped.
        if (p->pkt_seq == S) {
            c->n_dropped += 1;
            return -1;
        }
        RTC_LOGW(LM_RCV_VID, "[wrn][rcv_vid][%s:%d] pkt_pos has been set before !!!!!!\n", __func__, __LINE__);
        // The old packet's frame stops counting it, so it cannot look complete without it; a frame left without
        // packets is never the head frame again, so it goes now instead of staying in the tree for good.
        frame_t *old = p->frm_ptr;
        // The older packet sharing this slot is evicted to make room.
        _packet_reset(p);
        c->pkt_cur_cnt -= 1;
        if (old != nullptr) {
            if (old->n_pkts_received) old->n_pkts_received -= 1;
            _fix_state(old);
            if (old->n_pkts_received == 0) {
                huro_rb_erase(&c->frm_map, &old->node);
                huro_free(old);
                c->frm_cur_cnt -= 1;
            }
        }
    }

    p->ts = now;
    p->state = WEBRTC_VIDEO_PKT_SET;
    p->is_retrans = is_retrans;
    p->is_key = key;
    p->endmark = end;
    p->timestamp = T;
    p->pkt_seq = S;
    p->video = *video;
    // The caller's payload and extension are cleared so that only the cache holds them now.
    memset(&video->payload, 0, sizeof(video->payload));
    memset(&video->extension, 0, sizeof(video->extension));
    if (p->video.payload.allocated == 0) {  // a borrowed block: keep a copy of our own
        void *own = huro_malloc(p->video.payload.count);
        memcpy(own, p->video.payload.values, p->video.payload.count);
        p->video.payload.values = own;
        p->video.payload.allocated = p->video.payload.count;
    }
    // Borrowed extension contents are dropped, not copied.
    if (p->video.extension.contents.allocated == 0) p->video.extension.contents = quon_vector_t{};
    c->pkt_cur_cnt += 1;
    if (c->pkt_min_seq == kNone32) {
        c->pkt_min_seq = c->pkt_max_seq = S;
    } else {
        if (_sd(S, c->pkt_min_seq) < 0) c->pkt_min_seq = S;
        if (_sd(S, c->pkt_max_seq) > 0) c->pkt_max_seq = S;
    }

    // For a non-key packet out of order, the gap from the expected sequence to S is asked for
    // again.
    if (!in_order && !key && c->cbs.send_rexfer_req) c->cbs.send_rexfer_req(c->cbs.context, (uint16_t)c->pkt_exp_seq, S, now);

    frame_t *f = _find_frame(c, T);
    if (f == nullptr) {
        f = (frame_t *)huro_calloc(1, sizeof(frame_t));
        f->timestamp = T;
        // A new frame has no bounds yet; _frame_add_pkt sets them from its first packet.
        f->min_seq = f->max_seq = f->cur_min_seq = f->cur_max_seq = kNone32;
        huro_rb_insert_node(&c->frm_map, &f->node);
        c->frm_cur_cnt += 1;
    }
    _frame_add_pkt(c, f, p);
    // Only an in-order packet advances the expected sequence; a gap holds it until filled or timed
    // out.
    if (in_order) _move_expect_seq(c, S, T);

    if (c->frm_min_timestamp == kNone64 || c->frm_max_timestamp == kNone64) {
        c->frm_min_timestamp = c->frm_max_timestamp = T;
    } else if ((int32_t)(T - (uint32_t)c->frm_max_timestamp) > 0) {
        c->frm_max_timestamp = T;
    } else if ((int32_t)(T - (uint32_t)c->frm_min_timestamp) < 0) {
        c->frm_min_timestamp = T;
    }
    // A completed frame triggers delivery only when it has the oldest timestamp, since older
    // frames must go first.
    if (f->state == WEBRTC_VIDEO_FRM_COMPLETE && f->timestamp == (uint32_t)c->frm_min_timestamp) _deliver(c, now);
    return 0;
}

void webrtc_video_cache_check_deliver(webrtc_video_cache_t *c, const huro_ts_t *now_p)
{
    if (c == nullptr || now_p == nullptr || c->pkt_arr == nullptr || c->pkt_cur_cnt == 0) return;
    const huro_ts_t now = *now_p;
    frame_t *f = _head_frame(c);
    // The oldest packet without a frame leaves no way forward, so the whole cache restarts from
    // the next key frame.
    if (f == nullptr) {
        // Peer input left the oldest packet without a frame: start over from the next key frame.
        RTC_LOGW(LM_RCV_VID, "[wrn][rcv_vid][%s:%d] frm_ptr is null\n", __func__, __LINE__);
        webrtc_video_cache_reset(c);
        _request_intra(c, now);
        return;
    }
    if (f->state != WEBRTC_VIDEO_FRM_COMPLETE) {
        // An incomplete head frame gets WEBRTC_VIDEO_CACHE_TIMEOUT_MS from its first packet's
        // arrival before frames are dropped up to the next key frame.
        if (now - f->ts < WEBRTC_VIDEO_CACHE_TIMEOUT_MS) return;
        RTC_LOGN(LM_RCV_VID, "[ntc][rcv_vid][%s:%d] in-compelete frame[%u, %u][%u, %u] timeout, clear!!!\n", __func__,
                 __LINE__, f->min_seq, f->max_seq, f->cur_min_seq, f->cur_max_seq);
        f = _remove_to_key_frame(c, now);
        if (f == nullptr || f->state != WEBRTC_VIDEO_FRM_COMPLETE) return;
    }
    // A complete head frame that does not follow the last delivered packet waits the same timeout
    // from the last delivery, then the cache drops up to the next key frame.
    if (c->last_deliver_pkt_seq != kNone32 && (uint16_t)(c->last_deliver_pkt_seq + 1) != (uint16_t)f->min_seq) {
        if (now - c->last_deliver_frm_ts < WEBRTC_VIDEO_CACHE_TIMEOUT_MS) return;
        RTC_LOGN(LM_RCV_VID, "[ntc][rcv_vid][%s:%d] no-continuous frame[%u, %u][%u, %u] timeout, clear!!!\n", __func__,
                 __LINE__, f->min_seq, f->max_seq, f->cur_min_seq, f->cur_max_seq);
        f = _remove_to_key_frame(c, now);
        if (f == nullptr || f->state != WEBRTC_VIDEO_FRM_COMPLETE) return;
    }
    _deliver(c, now);
}

}  // extern "C"

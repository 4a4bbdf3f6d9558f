/*
 * Paces video frames out in fixed time slots. insert copies or moves each frame's packets into a
 * fixed ring of records, each with its own video header. send, called periodically, hands head
 * packets to the transfer callback once the next slot time is reached, until the slot's byte
 * budget is spent, carrying any overspend into the next slot. A flush empties the queue at once;
 * in drop mode it discards instead and makes the sender refuse non-key frames until a key frame
 * arrives. Timeouts and overflow are reported through out flags, and delay and frame-cost totals
 * feed the two getters, which reset them.
 */
#include "paced_sender.h"

#include <string.h>

#include <algorithm>

#include "huro_mm.h"
#include "huro_time.h"
#include "rtc_log.h"

namespace {

constexpr uint16_t kRing = VIDEO_PACED_SENDER_QUEUE_SIZE;
constexpr float kPacingFactor = 2.5f;
constexpr double kSlotsPerSec = 1000.0 / VIDEO_PACED_SENDER_SLOT_MS;

// Shared by every sender; while null, bandwidth estimation counts as enabled.
video_paced_sender_bwe_enabled_f s_bwe_enabled_hook;

bool _bwe_enabled(const video_paced_sender_t *self)
{
    video_paced_sender_bwe_enabled_f hook = s_bwe_enabled_hook;
    return hook == NULL || hook(self->xfer_context) != 0;
}

// Indices wrap at the ring size; insert passes steps below it.
uint16_t _ring_next(uint16_t index, uint32_t step = 1)
{
    return static_cast<uint16_t>((index + step) % kRing);
}

void _fill_header(PVideoData4 *req, uint16_t n_pkts, uint16_t subseq, int is_key_frame, uint8_t stream_id,
                  uint8_t codec, const fec_info_t *fec_info)
{
    Video4Header *h = &req->header;
    h->n_pkts = n_pkts;
    h->subseq = subseq;
    h->video_type =
        static_cast<uint8_t>((is_key_frame ? 0 : VIDEO4_TYPE_NON_KEY_FRAME) | (stream_id & VIDEO4_TYPE_STREAM_ID_MASK));
    h->codec = codec;
    h->flags = VideoEngineFlagStdCodec | VideoEngineFlagHasIntraRequest;
    h->protocol_version = VIDEO4_HEADER_PROTOCOL_VERSION;
    h->reserved = 0;
    // FEC packet count and method share the reserved word, the method limited to three bits.
    if (fec_info != NULL)
        h->reserved = ((fec_info->fec_pkt_num & 0xFFFFu) << VIDEO_DATA4_RESERVED_FEC_PKG_CNT_SHIFT) |
                      ((static_cast<uint32_t>(fec_info->fec_method) & 7u) << VIDEO_DATA4_RESERVED_FEC_METHOD_SHIFT);
}

/* The payload moves without copying unless the caller keeps its own. */
void _set_payload(PVideoData4 *req, quon_bytes_t *src, int should_copy)
{
    // Without copying, the array is taken from src; with copying, an empty or null source leaves
    // the payload as initialised.
    if (!should_copy) {
        huro_dynamic_array_take(&req->payload, src);
        return;
    }
    if (src->count == 0 || src->values == NULL) return;
    void *copy = huro_malloc(src->count);
    memcpy(copy, src->values, src->count);
    huro_dynamic_array_init_with(&req->payload, copy, src->count);
}

// Without FEC info every packet is media; with it the first med_pkt_num packets are media and the
// rest are not.
bool _is_media(const fec_info_t *fec_info, uint32_t index)
{
    return fec_info == NULL || index < fec_info->med_pkt_num;
}

/* A frame too large for the ring goes out at once, unpaced. */
void _send_unpaced(video_paced_sender_t *self, quon_bytes_t *pkts, uint16_t n_pkts, int is_key_frame, uint8_t stream_id,
                   uint8_t codec, const fec_info_t *fec_info, int should_copy, const huro_ts_t *now_p)
{
    // Each request is built, handed over and finalised in turn, so the callback must not keep it.
    for (uint16_t j = 0; j < n_pkts; ++j) {
        PVideoData4 req;
        huro_init_typed_obj(&PVideoData4_struct_type, &req);
        _fill_header(&req, n_pkts, j, is_key_frame, stream_id, codec, fec_info);
        _set_payload(&req, &pkts[j], should_copy);
        if (self->xfer_pkt != NULL)
            self->xfer_pkt(self->xfer_context, stream_id, &req, j == n_pkts - 1, _is_media(fec_info, j), now_p);
        huro_fini_typed_obj(&PVideoData4_struct_type, &req);
    }
}

/* Takes the head packet out of the queue: handed to the callback unless discarded. */
uint32_t _take_head(video_paced_sender_t *self, const huro_ts_t *now_p, bool discard, bool is_flush)
{
    video_paced_sender_record_t *rec = &self->records[self->index_first_pkt];
    const uint32_t len = rec->req.payload.count;
    // The request is finalised even when discarded, so its payload is released either way.
    self->n_pkts_remain--;
    if (!discard) {
        RTC_LOGD(LM_SND_VID, "send pace index %d flush=%d\n", self->index_first_pkt, is_flush);
        if (self->xfer_pkt != NULL)
            self->xfer_pkt(self->xfer_context, rec->stream_id, &rec->req, rec->is_end_of_frame, rec->is_media, now_p);
    }
    // Statistics use the real tick, not now_p, so they measure actual time in the queue.
    const huro_ts_t tick = huro_tick_now();
    if (rec->is_end_of_frame) {
        self->video_frames_total++;
        if (tick > rec->capture_ms)
            self->video_frame_process_total_cost_ms += static_cast<uint32_t>(tick - rec->capture_ms);
    }
    if (tick > rec->in_queue_ms) self->delay_ms += tick - rec->in_queue_ms;
    self->n_pkts_sent++;
    huro_fini_typed_obj(&PVideoData4_struct_type, &rec->req);
    self->index_first_pkt = _ring_next(self->index_first_pkt);
    return len;
}

/* One paced slot, or with is_flush the whole queue. */
void _send_slot(video_paced_sender_t *self, const huro_ts_t *now_p, bool is_flush)
{
    if (self->n_pkts_remain == 0) return;
    const huro_ts_t now = *now_p;

    int64_t budget;
    if (is_flush) {
        RTC_LOGW(LM_SND_VID, "Sender flush %u pkts\n", self->n_pkts_remain);
        budget = self->n_bytes_remain;
    } else {
        // A normal slot waits for its start time; its budget is the per-slot bytes less the last
        // overrun, e.g. 5000 after a 1200-byte overrun gives 3800.
        if (now < self->next_slot_should_at) return;
        budget = std::max<int64_t>(0, static_cast<int64_t>(self->n_bytes_per_slot) - self->n_bytes_overused_last_slot);
    }
    // The budget never exceeds the queued bytes, so the byte count cannot underflow here.
    budget = std::min<int64_t>(budget, self->n_bytes_remain);
    self->n_bytes_overused_last_slot = 0;
    self->n_bytes_remain -= static_cast<uint32_t>(budget);

    /* In drop mode a flush discards; every discarded frame leaves later non-key frames without
     * their reference, so they wait for the next key frame like after a refused frame. */
    const bool discard = is_flush && self->drop_mode;
    if (discard) self->need_key_frame = 1;

    /* A packet leaves whenever any budget is left, even one larger than the rest of it. A flush
     * empties the queue whatever the byte count says (a zero-length packet costs no budget). */
    if (budget != 0 || is_flush) {
        while (self->n_pkts_remain > 0 && (budget > 0 || is_flush))
            budget -= _take_head(self, now_p, discard, is_flush);
    }

    // An overrun is charged again to the queued bytes and shrinks the next slot: 3800 bytes of
    // budget and 1200-byte packets send four and overrun by 1000.
    if (budget < 0) {
        const uint32_t excess = static_cast<uint32_t>(-budget);
        self->n_bytes_remain -= std::min(excess, self->n_bytes_remain);
        self->n_bytes_overused_last_slot = static_cast<int32_t>(std::min<uint32_t>(excess, INT32_MAX));
    }
    if (is_flush && (self->n_bytes_remain != 0 || self->n_pkts_remain != 0))
        RTC_LOGC(LM_SND_VID, "n_bytes_to_send %u should be zero\n", self->n_bytes_remain);
    RTC_LOGD(LM_SND_VID, "n_bytes_remain %d, n_pkts_remain %d\n", (int)self->n_bytes_remain, (int)self->n_pkts_remain);

    // The next slot is never scheduled behind now, so slots missed during a long gap are not sent
    // one after another.
    self->next_slot_should_at = std::max(now, self->next_slot_should_at + VIDEO_PACED_SENDER_SLOT_MS);
}

huro_ts_t _now_or_tick(const huro_ts_t *now_p)
{
    return now_p != NULL ? *now_p : huro_tick_now();
}

}  // namespace

void video_paced_sender_set_bwe_enabled_hook(video_paced_sender_bwe_enabled_f hook)
{
    s_bwe_enabled_hook = hook;
}

void video_paced_sender_init(video_paced_sender_t *self, XferVideoPkt xfer_pkt, void *xfer_context, uint32_t bps,
                             const huro_ts_t *now_p)
{
    for (auto &rec : self->records) {
        memset(&rec, 0, sizeof(rec));
        huro_init_typed_obj(&PVideoData4_struct_type, &rec.req);
    }
    self->next_slot_should_at = _now_or_tick(now_p);
    self->xfer_pkt = xfer_pkt;
    self->xfer_context = xfer_context;
    self->n_pkts_remain = 0;
    self->n_bytes_overused_last_slot = 0;
    // Drop mode is on from the start.
    self->drop_mode = 1;
    video_paced_sender_update_bw(self, bps);
}

void video_paced_sender_update_bw(video_paced_sender_t *self, uint32_t bps)
{
    // With estimation disabled the unlimited rate is used whatever bps was passed, and self->bps
    // keeps that value.
    if (!_bwe_enabled(self)) bps = VIDEO_PACED_SENDER_BPS_UNLIMITED;
    self->bps = bps;
    /* Pacing runs at 2.5 times the target so that a frame leaves well within its frame time. */
    const auto bits_per_sec = static_cast<uint64_t>(static_cast<float>(bps) * kPacingFactor);
    self->n_bytes_per_sec = static_cast<uint32_t>(bits_per_sec >> 3);
    self->n_bytes_per_slot = static_cast<uint32_t>(static_cast<float>(self->n_bytes_per_sec) / kSlotsPerSec);
}

uint8_t video_paced_sender_insert(video_paced_sender_t *self, quon_bytes_t *pkts, uint16_t n_pkts, int is_key_frame,
                                  uint8_t stream_id, uint8_t codec, const fec_info_t *fec_info, int should_copy,
                                  const huro_ts_t *now_p, const huro_ts_t *capture_ts_p, uint8_t *queue_ovfl)
{
    // While a key frame is awaited in drop mode, non-key frames are refused with 0 before any
    // other check.
    if (self->drop_mode && !is_key_frame && self->need_key_frame) return 0;
    if (n_pkts == 0 || pkts == NULL) {
        RTC_LOG0(RTC_LOG_ERROR, "pkts num should not be zero\n");
        return 0;
    }
    const huro_ts_t now = _now_or_tick(now_p);

    // A frame is queued only if the total stays below the ring size; otherwise the queue is
    // flushed first, or in drop mode a non-key frame is refused and a key frame awaited.
    if (self->n_pkts_remain + n_pkts >= kRing) {
        RTC_LOGW(LM_SND_VID, "Sender flush (n_pkts %u + %u will overflow pace queue %u)\n", self->n_pkts_remain,
                 (unsigned)n_pkts, (unsigned)kRing);
        if (self->drop_mode && !is_key_frame) {
            self->need_key_frame = 1;
            return 0;
        }
        _send_slot(self, &now, true);
        // A frame that alone reaches the ring size cannot be queued even when empty, so it goes
        // out unpaced after the flush.
        if (n_pkts >= kRing) {
            _send_unpaced(self, pkts, n_pkts, is_key_frame, stream_id, codec, fec_info, should_copy, &now);
            /* The key frame went out, so later non-key frames have their reference again. */
            if (is_key_frame) self->need_key_frame = 0;
            return 1;
        }
        // The flag is only ever set here, never cleared; the caller resets it.
        if (queue_ovfl != NULL) *queue_ovfl = 1;
    }
    if (is_key_frame) self->need_key_frame = 0;

    // An empty queue restarts at record 0 with a zero byte count.
    if (self->n_pkts_remain == 0) {
        self->index_first_pkt = 0;
        self->index_next_of_last_pkt = 0;
        self->n_bytes_remain = 0;
    }
    const uint16_t start = self->index_next_of_last_pkt;
    self->n_pkts_remain += n_pkts;
    self->index_next_of_last_pkt = _ring_next(start, n_pkts);

    // Without a capture time the insert time is used, so processing cost then counts only
    // queueing.
    const huro_ts_t capture = capture_ts_p != NULL ? *capture_ts_p : now;
    for (uint16_t j = 0; j < n_pkts; ++j) {
        const uint16_t index = _ring_next(start, j);
        video_paced_sender_record_t *rec = &self->records[index];
        self->n_bytes_remain += pkts[j].count;
        huro_init_typed_obj(&PVideoData4_struct_type, &rec->req);
        _fill_header(&rec->req, n_pkts, j, is_key_frame, stream_id, codec, fec_info);
        _set_payload(&rec->req, &pkts[j], should_copy);
        // Each deadline counts from insert; send checks only the head's, the oldest.
        rec->will_time_out_at = now + VIDEO_PACED_SENDER_PKT_TIMEOUT_MS;
        rec->is_media = _is_media(fec_info, j);
        rec->stream_id = stream_id;
        rec->in_queue_ms = now;
        rec->capture_ms = capture;
        rec->is_end_of_frame = j == n_pkts - 1;
        RTC_LOGD(LM_SND_VID, "insert pace index %d\n", index);
    }
    return 1;
}

void video_paced_sender_send(video_paced_sender_t *self, const huro_ts_t *now_p, uint8_t *pkt_timeout)
{
    if (self->n_pkts_remain == 0) return;
    const huro_ts_t now = _now_or_tick(now_p);
    // A timed-out head flushes the whole queue, discarding it in drop mode, instead of one slot.
    if (now >= self->records[self->index_first_pkt].will_time_out_at) {
        if (pkt_timeout != NULL) *pkt_timeout = 1;
        RTC_LOGW(LM_SND_VID, "flush pace buffer because pace index %d has timed out\n", self->index_first_pkt);
        _send_slot(self, &now, true);
        return;
    }
    _send_slot(self, &now, false);
}

void video_paced_sender_flush(video_paced_sender_t *self, const huro_ts_t *now_p)
{
    const huro_ts_t now = _now_or_tick(now_p);
    _send_slot(self, &now, true);
}

void video_paced_sender_fini(video_paced_sender_t *self)
{
    // Only records still queued hold payloads; the others were finalised when they left.
    for (uint32_t i = 0; i < self->n_pkts_remain; ++i)
        huro_fini_typed_obj(&PVideoData4_struct_type, &self->records[_ring_next(self->index_first_pkt, i)].req);
    self->n_pkts_remain = 0;
    self->n_bytes_remain = 0;
}

void video_paced_sender_get_statistics(video_paced_sender_t *self, paced_sender_stats_t *report_stat)
{
    if (self == NULL || report_stat == NULL) {
        RTC_LOGW(LM_SND_VID, "video paced sender: %p, paced sender stat: %p\n", (void *)self, (void *)report_stat);
        return;
    }
    // Average queueing delay per packet since the last call, 0 when none was sent.
    report_stat->avg_delay = self->n_pkts_sent ? static_cast<int64_t>(self->delay_ms / self->n_pkts_sent) : 0;
    self->delay_ms = 0;
    self->n_pkts_sent = 0;
}

void video_paced_sender_get_video_frame_stats(video_paced_sender_t *self, uint32_t *uplink_process_ms)
{
    if (self == NULL || uplink_process_ms == NULL) return;
    *uplink_process_ms = self->video_frame_process_total_cost_ms / std::max<uint32_t>(self->video_frames_total, 1);
    self->video_frame_process_total_cost_ms = 0;
    self->video_frames_total = 0;
}

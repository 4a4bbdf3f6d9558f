/*
 * Keeps one user's audio packets, sent or received, in a fixed ring whose slot is chosen by the
 * low bits of the 16-bit sequence, and tracks the held minimum and maximum sequence, their sent
 * timestamps and a packet count. Insertion takes the packet's payload into its slot. To keep the
 * span below the slot count it evicts the oldest packets or drops outdated newcomers. Removal
 * frees a slot and walks to the nearest present neighbour to move the minimum or maximum. A stream
 * with a user is a receive stream: only it owns a jitter buffer and analysers and advances frm_seq
 * as packets leave. Inconsistent bookkeeping empties the ring rather than stopping the process.
 */
#include "audio/audio_stream.h"

#include <cstring>

#include "huro_mm.h"
#include "rtc_log.h"

namespace {

// A sequence's slot is seq & kSlotMask, which gives each sequence exactly one slot only when
// AUDIO_FRAMES_Q_SLOTS is a power of two; with 256 slots, sequences 5 and 261 both land in slot 5.
constexpr uint16_t kSlotMask = AUDIO_FRAMES_Q_SLOTS - 1;

// A slot holds a packet exactly when its payload has bytes, which is why insertion refuses empty
// payloads.
bool _occupied(const audio_packet *packet)
{
    return packet->data.count > 0;
}

// Frees the buffer only when the array owns it, then reinitialises the array so the slot reads as
// free.
void _release_payload(quon_bytes_t *data)
{
    if (data->allocated) huro_free(data->values);
    huro_dynamic_array_init(data);
}

bool _is_receive(const user_audio_stream *stream)
{
    return stream->user != nullptr;
}

// Forward distance from min_seq modulo 65536; min_seq 65530 and seq 4 give 10.
uint16_t _span(const rtc_audio_frames_t *q, uint16_t seq_from_min)
{
    return static_cast<uint16_t>(seq_from_min - q->min_seq);
}

// Every slot is cleared, not only those between min and max; min_seq and max_seq stay stale, and
// count 0 makes the next insert rewrite them.
void _ring_empty(rtc_audio_frames_t *q)
{
    for (auto &packet : q->audio_frames) _release_payload(&packet.data);
    q->count = 0;
}

// The bookkeeping contradicts the slots. Peer input must never end the process: start the ring afresh.
void _ring_broken(user_audio_stream *stream, const char *which)
{
    rtc_audio_frames_t *q = &stream->audio_frames_q;
    RTC_LOGC(LM_RCV_AUD, "%s pkt should not be null! Q.min=%u, Q.max=%u, Q.count=%u, ring reset\n", which,
             q->min_seq, q->max_seq, q->count);
    _ring_empty(q);
    ++stream->n_ring_resets;
}

}  // namespace

extern "C" {

// The whole stream is zeroed first, so every counter and pointer not set below starts at zero or
// null; only a receive stream with a non-zero frame length gets a jitter buffer.
int audio_stream_init(user_audio_stream *stream, uint32_t init_seq, struct rtc_user *user, const huro_ts_t *now_p,
                      size_t jitter_frame_len)
{
    if (stream == nullptr) return -1;
    memset(stream, 0, sizeof(*stream));
    stream->user = user;
    stream->frm_seq = init_seq;
    stream->pkt_seq = init_seq;
    stream->last_send_frame_seq = AUDIO_STREAM_SEQ_NONE;
    if (now_p != nullptr) {
        stream->last_to_user_at = *now_p;
        stream->last_2s_statistic_report = *now_p;
    }
    if (user != nullptr && jitter_frame_len > 0) {
        stream->audio_jitter = audio_jitter_create(jitter_frame_len);
        if (stream->audio_jitter == nullptr) {
            RTC_LOGC(LM_RCV_AUD, "create audio_jitter fail !\n");
            return -1;
        }
    }
    return 0;
}

// Resets rather than frees the analysers and jitter buffer; the expected sequences survive unless
// reset_seq is set.
void audio_stream_reset(user_audio_stream *stream, bool reset_seq, huro_ts_t now)
{
    if (stream == nullptr) return;
    _ring_empty(&stream->audio_frames_q);
    if (stream->current_net_rcv_quality != nullptr) net_rcv_analyzer_reset(stream->current_net_rcv_quality);
    if (stream->old_net_rcv_quality != nullptr) net_rcv_analyzer_reset(stream->old_net_rcv_quality);
    stream->lost_calculator = {};
    stream->jitter_calculator = {};
    audio_jitter_reset(stream->audio_jitter);
    stream->snd_seq = 0;
    stream->ts_cur = 0;
    if (reset_seq) {
        stream->frm_seq = AUDIO_STREAM_SEQ_NONE;
        stream->pkt_seq = AUDIO_STREAM_SEQ_NONE;
    }
    stream->last_received_at = 0;
    stream->n_frames_to_user_recent = 0;
    stream->n_bytes_to_user_recent = 0;
    stream->n_frames_to_user = 0;
    stream->last_to_user_ts = 0;
    stream->n_retrans_recent = stream->n_retrans_req_recent = stream->n_retrans_req_received_recent = 0;
    stream->n_overlapped_recent = stream->n_frames_send_recent = 0;
    stream->latest_local_remote_ts_ratio = 0;
    stream->next_retrans_req_should_at = 0;
    stream->ehsnr = 0;
    stream->received_ts_last = stream->received_seq_max = stream->n_received_pkt_bytes_max = 0;
    stream->n_xfer_origin_bytes_recent = stream->n_xfer_bytes_recent = stream->n_rexfer_bytes_recent = 0;
    stream->peer_uplink_cost_ms = 0;
    stream->n_xfer_bytes = stream->n_xfer_packets = stream->n_xfer_frames = 0;
    stream->freeze_time_end_of_last_2s_report = 0;
    stream->freeze_time_80ms = stream->freeze_time_200ms = 0;
    stream->freeze_count_80ms = stream->freeze_count_200ms = 0;
    stream->freeze_time_80ms_last = stream->freeze_time_200ms_last = 0;
    stream->freeze_count_80ms_last = stream->freeze_count_200ms_last = 0;
    stream->downlink_process_total_cost_ms = stream->downlink_frame_total = 0;
    stream->last_send_frame_seq = AUDIO_STREAM_SEQ_NONE;
    stream->last_to_user_at = now;
    stream->last_2s_statistic_report = now;
    stream->codec = 0;
    stream->codec_inst_seted = false;
}

// Only receive streams free their analysers and jitter buffer; every stream releases its ring
// payloads.
void audio_stream_cleanup(struct rtc_service *service, user_audio_stream *stream)
{
    (void)service;
    if (stream == nullptr) return;
    if (_is_receive(stream)) {
        if (stream->current_net_rcv_quality != nullptr) net_rcv_analyzer_del(&stream->current_net_rcv_quality);
        if (stream->old_net_rcv_quality != nullptr) net_rcv_analyzer_del(&stream->old_net_rcv_quality);
        audio_jitter_destory(stream->audio_jitter);
        stream->audio_jitter = nullptr;
    }
    _ring_empty(&stream->audio_frames_q);
}

// Matches only an occupied slot holding this exact sequence, so another sequence sharing the slot
// is not returned.
audio_packet *audio_frames_q_find_packet(rtc_audio_frames_t *q, uint16_t seq)
{
    if (q == nullptr || q->count == 0) return nullptr;
    audio_packet *slot = &q->audio_frames[seq & kSlotMask];
    return _occupied(slot) && slot->seq == seq ? slot : nullptr;
}

// Returns min_seq's slot without checking it; audio_stream_remove_packet looks the sequence up
// again before acting.
audio_packet *audio_frames_q_get_min_seq_packet(rtc_audio_frames_t *q)
{
    if (q == nullptr || q->count == 0) return nullptr;
    return &q->audio_frames[q->min_seq & kSlotMask];
}

// Steps one sequence at a time from packet->seq + 1 up to max_seq, skipping gaps; null when the
// packet is at or past max_seq.
audio_packet *audio_frames_q_next_packet(rtc_audio_frames_t *q, const audio_packet *packet)
{
    if (q == nullptr || packet == nullptr || q->count == 0 || !audio_seq_after(q->max_seq, packet->seq))
        return nullptr;
    for (uint16_t seq = static_cast<uint16_t>(packet->seq + 1);; ++seq) {
        if (audio_packet *found = audio_frames_q_find_packet(q, seq)) return found;
        if (seq == q->max_seq) return nullptr;
    }
}

// Mirror of the forward walk, stepping down to min_seq.
audio_packet *audio_frames_q_prev_packet(rtc_audio_frames_t *q, const audio_packet *packet)
{
    if (q == nullptr || packet == nullptr || q->count == 0 || !audio_seq_after(packet->seq, q->min_seq))
        return nullptr;
    for (uint16_t seq = static_cast<uint16_t>(packet->seq - 1);; --seq) {
        if (audio_packet *found = audio_frames_q_find_packet(q, seq)) return found;
        if (seq == q->min_seq) return nullptr;
    }
}

audio_packet *audio_stream_find_packet(user_audio_stream *stream, uint16_t seq)
{
    return stream == nullptr ? nullptr : audio_frames_q_find_packet(&stream->audio_frames_q, seq);
}

// Sets the first expectation when there is none and otherwise only moves it forward; frm_seq 10
// and seq 13 clear the request counters of slots 10, 11 and 12.
void audio_stream_frm_seq_move_forward(user_audio_stream *stream, uint16_t seq)
{
    if (stream == nullptr) return;
    if (stream->frm_seq == AUDIO_STREAM_SEQ_NONE) {
        stream->frm_seq = seq;
        return;
    }
    const auto expected = static_cast<uint16_t>(stream->frm_seq);
    if (!audio_seq_after(seq, expected)) return;
    // Requests for the skipped slots are settled; past 256 every slot has been cleared once.
    const auto skipped = static_cast<uint16_t>(seq - expected);
    for (uint16_t i = 0; i < skipped && i < AUDIO_FRAMES_Q_SLOTS; ++i)
        stream->audio_frames_q.tc_pairs[(expected + i) & kSlotMask].n = 0;
    stream->frm_seq = seq;
}

// Moves frm_seq past the packet and then past each following present packet, stopping at the first
// gap; with 7, 8 and 9 held and 10 missing, starting at 7 leaves frm_seq at 10.
void audio_stream_frm_seq_auto_forward(user_audio_stream *stream, const audio_packet *packet)
{
    if (stream == nullptr) return;
    rtc_audio_frames_t *q = &stream->audio_frames_q;
    // Bounded: each step moves to the next present sequence of a ring whose span is below 256.
    while (packet != nullptr) {
        const auto next = static_cast<uint16_t>(packet->seq + 1);
        RTC_LOGD(LM_RCV_AUD, "\t\t auto_forward, expect_seq %d --> %d, max_seq %d\n", (int)stream->frm_seq, next,
                 q->max_seq);
        audio_stream_frm_seq_move_forward(stream, next);
        if (audio_seq_after(packet->seq, q->max_seq)) break;
        const audio_packet *following = audio_frames_q_find_packet(q, next);
        if (following == packet) break;
        packet = following;
    }
}

// Accepts only a sequence inside min..max whose slot holds it; -1 otherwise, with nothing changed.
int audio_stream_remove_packet(user_audio_stream *stream, audio_packet *packet)
{
    if (stream == nullptr || packet == nullptr) return -1;
    rtc_audio_frames_t *q = &stream->audio_frames_q;
    const uint16_t seq = packet->seq;
    if (q->count == 0 || audio_seq_after(q->min_seq, seq) || audio_seq_after(seq, q->max_seq)) return -1;
    // Only the ring's own packet: a copy with the same sequence must not unbalance the count.
    audio_packet *slot = audio_frames_q_find_packet(q, seq);
    if (slot == nullptr) return -1;

    // A packet not yet reached by the expectation is being given up, so frm_seq jumps past it and
    // any present packets right after it.
    if (_is_receive(stream) &&
        (stream->frm_seq == AUDIO_STREAM_SEQ_NONE || audio_seq_after(seq, static_cast<uint16_t>(stream->frm_seq)))) {
        RTC_LOGD(LM_RCV_AUD, "auto fwd due to remove packet, seq %d\n", seq);
        audio_stream_frm_seq_auto_forward(stream, slot);
    }

    // When the count reaches zero, min_seq and max_seq are left as they are; count 0 alone marks
    // the ring empty.
    --q->count;
    if (q->count > 0) {
        // The neighbour searches start beside this sequence, so they never return the slot being
        // removed; finding none while the count is still positive means the count and slots
        // disagree.
        if (seq == q->min_seq) {
            const audio_packet *next = audio_frames_q_next_packet(q, slot);
            if (next == nullptr) {
                // The ring has been emptied, this slot included, so 0 is returned with nothing
                // left to release.
                _ring_broken(stream, "Next");
                return 0;
            }
            q->min_seq = next->seq;
            q->min_ts = next->sent_ts;
        }
        if (seq == q->max_seq) {
            const audio_packet *prev = audio_frames_q_prev_packet(q, slot);
            if (prev == nullptr) {
                _ring_broken(stream, "Prev");
                return 0;
            }
            q->max_seq = prev->seq;
            q->max_ts = prev->sent_ts;
        }
    }
    _release_payload(&slot->data);
    return 0;
}

// Stores the packet in its ring slot and returns that slot, or null when refused. Outdated packets
// have their payload released; an empty one is left untouched. A repeated sequence overwrites its
// slot without changing the count.
audio_packet *audio_stream_insert_audio_packet2(user_audio_stream *stream, audio_packet *packet)
{
    if (stream == nullptr || packet == nullptr) return nullptr;
    const char *direction = _is_receive(stream) ? "in" : "out";
    rtc_audio_frames_t *q = &stream->audio_frames_q;
    const uint16_t seq = packet->seq;
    // An empty payload would make an occupied slot look free.
    if (packet->data.count == 0) {
        RTC_LOGW(LM_RCV_AUD, "Ignore an empty %s pkt %u\n", direction, seq);
        return nullptr;
    }

    // Keep the held span below 256 so that every slot maps to one sequence: a packet that far ahead pushes
    // the oldest packets out; one that far behind is outdated.
    if (q->count > 0) {
        if (audio_seq_after(seq, q->max_seq)) {
            // With min_seq 100 and 256 slots, seq 356 has span 256, so 100 and then each new
            // minimum is evicted until the span is below 256.
            while (q->count > 0 && _span(q, seq) >= AUDIO_FRAMES_Q_SLOTS) {
                // A minimum that cannot be removed would be tried for ever.
                if (audio_stream_remove_packet(stream, audio_frames_q_get_min_seq_packet(q)) != 0) {
                    _ring_broken(stream, "Min");
                    break;
                }
                ++stream->n_overlapped_recent;
            }
        } else if (audio_seq_after(q->min_seq, seq) &&
                   static_cast<uint16_t>(q->max_seq - seq) >= AUDIO_FRAMES_Q_SLOTS) {
            RTC_LOGN(LM_RCV_AUD, "Ignore an outdated %s pkt %u\n", direction, seq);
            audio_packet_delete(packet);
            return nullptr;
        }
    }

    audio_packet *slot = &q->audio_frames[seq & kSlotMask];
    // The slot holds another sequence: a newer occupant makes the incoming packet outdated, while
    // an older one is removed to make room.
    if (_occupied(slot) && slot->seq != seq) {
        if (audio_seq_after(slot->seq, seq)) {
            RTC_LOGN(LM_RCV_AUD, "Ignore an outdated %s pkt %u\n", direction, seq);
            audio_packet_delete(packet);
            return nullptr;
        }
        audio_stream_remove_packet(stream, slot);
        ++stream->n_overlapped_recent;
    }

    // Checked after any eviction, so a repeated sequence finds its slot occupied and the count
    // stays the same.
    const bool was_free = !_occupied(slot);
    if (q->count == 0) {
        q->min_seq = q->max_seq = seq;
        q->min_ts = q->max_ts = packet->sent_ts;
        q->count = 1;
    } else {
        if (audio_seq_after(q->min_seq, seq)) {
            q->min_seq = seq;
            q->min_ts = packet->sent_ts;
        } else if (audio_seq_after(seq, q->max_seq)) {
            q->max_seq = seq;
            q->max_ts = packet->sent_ts;
        }
        if (was_free) ++q->count;
    }
    slot->ts = packet->ts;
    slot->sent_ts = packet->sent_ts;
    slot->queued_ts = packet->queued_ts;
    slot->codec = packet->codec;
    slot->seq = seq;
    huro_dynamic_array_take(&slot->data, &packet->data);
    return slot;
}

// Releases only the payload, not the packet itself; always 0.
int audio_packet_delete(audio_packet *packet)
{
    if (packet != nullptr) _release_payload(&packet->data);
    return 0;
}

}  // extern "C"

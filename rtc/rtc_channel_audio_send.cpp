// The audio half of the channel's outbound media; see rtc_channel_media.cpp for the rules both halves keep.
#include "rtc_channel_audio_send.h"

#include <errno.h>

#include "huro_mm.h"
#include "huro_time.h"
#include "kovra/kovra_report.h"
#include "quon/drem_audio_prot.h"
#include "rtc_channel_drem.h"
#include "rtc_channel_media.h"
#include "rtc_log.h"

extern "C" {

// ---- Local send streams ----

void channel_local_audio_stream_init(rtc_channel_t *ch, huro_ts_t now)
{
    // Allocates a zeroed stream on the first call and, on later calls, releases what the existing
    // stream holds and initialises it again in place, so the pointer stays the same. If allocation
    // fails, audio_stream stays NULL, and channel_xfer_audio_packet2 then returns without sending.
    if (ch->audio_stream == nullptr) {
        ch->audio_stream = static_cast<user_audio_stream *>(huro_calloc(1, sizeof(user_audio_stream)));
        if (ch->audio_stream == nullptr) {
            RTC_LOGE(LM_SND_AUD, "[%s] malloc for local audio stream failed\n", ch->name_id);
            return;
        }
    } else {
        audio_stream_cleanup(ch->service, ch->audio_stream);
    }
    if (audio_stream_init(ch->audio_stream, 0, nullptr, &now, 0) < 0)
        RTC_LOGE(LM_SND_AUD, "[%s] local audio stream init failed\n", ch->name_id);
}

// With free_stream false, the record and its numbering survive, and only the kept frames are
// dropped. With true, the stream is released and the pointer cleared, so a later init allocates a
// new one.
void channel_local_audio_stream_cleanup(rtc_channel_t *ch, bool free_stream)
{
    if (ch->audio_stream == nullptr) return;
    if (!free_stream) {
        // The send stream keeps numbering across a rejoin; only the kept frames go.
        audio_stream_reset(ch->audio_stream, false, huro_tick_now());
        return;
    }
    audio_stream_cleanup(ch->service, ch->audio_stream);
    huro_free(ch->audio_stream);
    ch->audio_stream = nullptr;
}

// Drops kept frames oldest sequence first while each has been queued for at least max_age_ms. With
// max_age_ms 1000, a frame queued at 5000 goes once now reaches 6000. The loop stops at the first
// younger frame, and also when removal fails, so it cannot spin on a frame it cannot remove.
void channel_age_kept_audio(rtc_channel_t *ch, huro_ts_t now, uint32_t max_age_ms)
{
    user_audio_stream *a = ch->audio_stream;
    if (a == nullptr) return;
    while (a->audio_frames_q.count > 0) {
        audio_packet *p = audio_frames_q_get_min_seq_packet(&a->audio_frames_q);
        if (p == nullptr || p->queued_ts + max_age_ms > now) break;
        if (audio_stream_remove_packet(a, p) < 0) break;
    }
}

// ---- Audio ----

ssize_t send_audio_packet_v3(rtc_channel_t *ch, audio_packet *packet, const huro_ts_t *now_p)
{
    user_audio_stream *a = ch->audio_stream;
    PAudioFrame frame{};
    PAudioData_v3 msg{};
    msg.cid = ch->cid;
    msg.uid = ch->uid;
    msg.ssrc = DREM_AUDIO_SSRC;
    // The packet number is separate from the frame number and advances on every send attempt,
    // including one that fails.
    msg.seq = (seq_t)a->pkt_seq;
    a->pkt_seq += 1;
    // Only the low 16 bits of the tick travel, and the kept frame records the same value as
    // sent_ts.
    msg.ts = (uint16_t)*now_p;
    msg.flags = 0;
    frame.seq = packet->seq;
    frame.sentTs = msg.ts;
    frame.codec = packet->codec;
    frame.ts = packet->ts;
    // The message lends the kept frame's bytes: nothing is copied and nothing is freed here.
    huro_dynamic_array_init_with(&frame.payload, packet->data.values, packet->data.count);
    // frame and msg are locals whose payload points into packet->data, so they are only valid for
    // the duration of this call.
    frame.payload.allocated = 0;
    // The length field is 16 bits and counts the payload plus DREM_AUDIO_FRAME_LEN_EXTRA.
    frame.len = (uint16_t)(packet->data.count + DREM_AUDIO_FRAME_LEN_EXTRA);
    huro_dynamic_array_init_with(&msg.frames, &frame, 1);
    msg.frames.allocated = 0;
    packet->sent_ts = msg.ts;
    RTC_LOGD(LM_SND_AUD, "[%s] audio pkt sent, frm_seq %d, pkt_seq %d\n", ch->name_id, packet->seq, msg.seq);
    return ____channel_send_typed_req_to_peers(ch, DREM_SERVER_TYPE, DREM_URI_AUDIO_DATA_V3, &PAudioData_v3_struct_type,
                                               "PAudioData_v3", &msg, 0);
}

void channel_xfer_audio_packet2(rtc_channel_t *ch, uint8_t codec, quon_bytes_t *packet_data, uint32_t sample_count,
                                bool copy, bool is_media, const huro_ts_t *now_p)
{
    if (ch == nullptr || packet_data == nullptr || now_p == nullptr) return;
    // A frame handed in while not joined, while locally muted or without a send stream is ignored,
    // and nothing is counted.
    if (ch->state != cst_joined || (ch->flags & CHANNEL_FLAG_LOCAL_AUDIO_MUTED) != 0 || ch->audio_stream == nullptr) return;
    user_audio_stream *a = ch->audio_stream;
    const huro_ts_t now = *now_p;

    audio_packet packet{};
    // The proposed number and timestamp follow the last committed frame. With frm_seq 41, ts_cur
    // 16000 and 960 samples, the frame is 42 at 16960.
    packet.seq = (seq_t)(a->frm_seq + 1);
    packet.ts = a->ts_cur + sample_count;
    packet.queued_ts = now;
    packet.sent_ts = (uint16_t)now;
    packet.codec = codec;
    if (copy)
        huro_dynamic_bytes_copy(&packet.data, packet_data);
    else
        huro_dynamic_array_take(&packet.data, packet_data);

    if (channel_media_encrypting(ch) && !channel_media_encrypt(ch, RTC_PACKET_TYPE_AUDIO, packet.seq, (uint16_t)now, &packet.data)) {
        RTC_RATELIMIT_DEFINE(rs);
        RTC_LOG_LIMITED(&rs, LM_SND_AUD, RTC_LOG_ERROR, "[%s] encrypt audio data failed, frame dropped\n",
                        ch->name_id);
        audio_packet_delete(&packet);
        return;
    }
    // The frame numbers advance only for frames that leave: a receiver sees no gap for a dropped one.
    a->frm_seq = packet.seq;
    a->ts_cur = packet.ts;
    const uint32_t n = packet.data.count;
    // When the recent byte count is 0, the first frame of that window resets the maximum; after
    // that only larger frames raise it. The value is kept in 16 bits.
    if (a->n_xfer_bytes_recent == 0 || n > ch->n_sent_pkt_bytes_max) ch->n_sent_pkt_bytes_max = (uint16_t)n;

    // A frame whose send failed is still kept in the stream and its numbers stay committed, but no
    // traffic counter moves.
    if (send_audio_packet_v3(ch, &packet, now_p) < 0) {
        RTC_LOGE(LM_SND_AUD, "[%s] send audio to peers failed, errno=%d\n", ch->name_id, errno);
        a->codec = codec;
        audio_stream_insert_audio_packet2(a, &packet);
        audio_packet_delete(&packet);
        return;
    }
    ch->usage.drem_n_audio_total_tx_pkts += 1;
    ch->usage.drem_n_audio_tx_bytes += n;
    ch->usage.drem_n_audio_tx_orig_bytes += n;
    // Only frames marked as media count toward the original-bytes figure; every sent frame counts
    // toward the others.
    if (is_media) a->n_xfer_origin_bytes_recent += n;
    a->n_xfer_bytes_recent += n;
    a->n_xfer_bytes += n;
    a->n_xfer_packets += 1;
    // The first-packet event fires once per stream, when the packet counter first reaches 1.
    if (a->n_xfer_packets == 1) {
        const first_audio_packet_sent_event_data_t ev{codec};
        kovra_report_first_audio_packet_sent_event(ch, &ev, now_p);
    }
    a->n_xfer_frames += 1;
    a->n_frames_send_recent += 1;
    a->codec = codec;
    audio_stream_insert_audio_packet2(a, &packet);
    audio_packet_delete(&packet);
}

}  // extern "C"

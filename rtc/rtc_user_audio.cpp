// Remote users' audio, from the drem messages to the application. Every frame arrives through
// channel_rcv_audio_data into the user's 256-slot ring; the per-user 20 ms tick (and the receive path, once
// the expected frame is there) takes the frames out in sequence and delivers them encoded or decoded.
#include "rtc_user_audio.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "audio/audio_codec.h"
#include "audio/audio_common.h"
#include "audio/audio_downlink_3a.h"
#include "audio/audio_jitter.h"
#include "audio/audio_mixer.h"
#include "crypto/rtc_crypt.h"
#include "drem_session.h"
#include "huro_mm.h"
#include "kovra/kovra_report.h"
#include "net_rcv_analyzer.h"
#include "quon/drem_client.h"
#include "rtc_callback_queue.h"
#include "rtc_channel.h"
#include "rtc_channel_drem.h"
#include "rtc_channel_media.h"
#include "rtc_log.h"
#include "rtc_service.h"

namespace {

// Every audio payload starts with a 3-byte frame header; byte 2's high nibble counts the frames in it.
constexpr size_t kAudioHeaderLen = 3;
// Byte 2 of the header at 32 or above means its high nibble counts two or more frames in one
// payload, which delivery logs and drops instead of playing.
constexpr uint8_t kMultiFrameByte = 32;
// The same bound is used in three places: the receive path buffers a packet 1 to 19 ahead and asks
// for the gap, the delivery loop waits for it, and a packet 20 or more ahead skips the gap.
constexpr int kGapSkip = 20;  // a gap of this many frames or more is skipped instead of waited for
// A user's frame is mixed only while its write position plus the frame's mixed length stays at or
// below this last index of the mix buffer.
constexpr uint32_t kMixBufferLast = CHANNEL_MIXED_AUDIO_BUFFER_SIZE - 1;
// One freeze adds at most 2000 ms to a tally, however long the silence was.
constexpr huro_ts_t kFreezeCapMs = 2000;
// A delivery gap above 200 ms counts in both the 200 ms and the 80 ms tallies, and a gap above 80
// ms counts only in the 80 ms tallies.
constexpr huro_ts_t kFreeze200Ms = 200;
constexpr huro_ts_t kFreeze80Ms = 80;
// The first sighting of a missing frame only arms its slot's timer (n becomes 1), and each request
// after that raises n, so one slot is asked for at most seven times, while n runs from 1 to 7.
constexpr uint32_t kRexferMaxTries = 8;

// Forward distance modulo 2^16, so wrap-around gives small numbers: newer 2 and older 65534 give
// 4.
uint16_t _gap(uint16_t newer, uint16_t older)
{
    return static_cast<uint16_t>(newer - older);
}

// Decodes and frees a handler's record.
template <class T>
class Record {
   public:
    // The record is initialised on construction and finalised on destruction, whether or not
    // decoding succeeded. Copying is deleted so that one record is never finalised twice.
    explicit Record(const huro_type_info_t *ti) : ti_(ti) { huro_init_typed_obj(ti_, &rec); }
    ~Record() { huro_fini_typed_obj(ti_, &rec); }
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;
    // Any negative result of unmarshalling is a failure, logged at a limited rate with errno and
    // the given name.
    bool decode(huro_psb_t *psb, const char *name)
    {
        if (huro_unmarshal(ti_, &rec, psb) >= 0) return true;
        RTC_RATELIMIT_DEFINE(rs);
        RTC_LOG_LIMITED(&rs, LM_RCV_AUD, RTC_LOG_WARNING, "Unmarshalling %s err: %d\n", name, errno);
        return false;
    }
    T rec;

   private:
    const huro_type_info_t *ti_;
};

// The payload is moved into a temporary packet for decryption and moved back afterwards, so the
// caller's payload holds whatever the decryption left in it even on failure. Success means a
// return code of 0.
bool _decrypt(rtc_channel_t *ch, uint32_t uid, uint16_t seq, huro_ts_t now, quon_bytes_t *payload)
{
    rtc_packet_t pkt{};
    pkt.type = RTC_PACKET_TYPE_AUDIO;
    pkt.uid = uid;
    pkt.seq = seq;
    pkt.recv_ts = now;
    huro_dynamic_array_take(&pkt.payload, payload);
    const int rc = crypt_obj_decrypt_pkt(ch->crypt_obj, &pkt);
    huro_dynamic_array_take(payload, &pkt.payload);
    return rc == 0;
}

// The order wait of the delivery loop: something was delivered before and an earlier frame is still missing
// (the packet is 1 to 19 ahead of the expected sequence).
bool _waits_for_earlier(const user_audio_stream *s, uint16_t seq)
{
    // No wait happens before the first delivery or while nothing is expected. With frm_seq 100,
    // seq 105 waits (ahead 5), seq 100 does not (ahead 0), and seq 125 does not (ahead 25, so the
    // gap is skipped).
    if (s->last_send_frame_seq == AUDIO_STREAM_SEQ_NONE || s->frm_seq == AUDIO_STREAM_SEQ_NONE) return false;
    const uint16_t ahead = _gap(seq, static_cast<uint16_t>(s->frm_seq));
    return ahead >= 1 && ahead < kGapSkip;
}

// The bookkeeping after each delivered or buffered frame. `prev_to_user_at` is the time of the previous
// delivery to the application, read before this delivery's freeze accounting.
void _delivered(user_audio_stream *s, const audio_packet *p, huro_ts_t now, huro_ts_t prev_to_user_at)
{
    // The loss and jitter calculators see every frame that reaches this point, including those
    // that went into the jitter buffer.
    seq_lost_calculator_update(&s->lost_calculator, p->seq);
    jitter_calculator_update(&s->jitter_calculator, p->sent_ts, &now);
    // The clock ratio is set from the second delivery on. It is local milliseconds between
    // deliveries times 1024 over the sender-timestamp difference: 40 ms against a dts of 40 gives
    // 1024, 80 ms against 40 gives 2048, and a dts of 0 gives 1024.
    if (s->last_send_frame_seq != AUDIO_STREAM_SEQ_NONE) {
        const uint16_t dts = _gap(p->sent_ts, s->last_to_user_ts);
        s->latest_local_remote_ts_ratio =
            dts == 0 ? 1024u
                     : static_cast<uint32_t>((static_cast<uint32_t>(now) - static_cast<uint32_t>(prev_to_user_at)) *
                                             1024u) / dts;
    }
    s->last_send_frame_seq = p->seq;
    s->last_to_user_ts = p->sent_ts;
    s->n_frames_to_user += 1;
    const uint32_t n = p->data.count;
    // When the recent frame count is 0, the recent byte count starts over at this frame's length
    // instead of adding to it.
    s->n_bytes_to_user_recent = s->n_frames_to_user_recent == 0 ? n : s->n_bytes_to_user_recent + n;
    s->n_frames_to_user_recent += 1;
}

// The 3-byte header is stripped. The caller guarantees more than 3 bytes, and the allocation takes
// at least one byte even for an empty body.
void _deliver_encoded(rtc_channel_t *ch, rtc_user_t *user, audio_packet *p, huro_ts_t now)
{
    user_audio_stream *s = &user->audio_stream;
    const size_t len = p->data.count - kAudioHeaderLen;
    void *data = huro_malloc(len != 0 ? len : 1);
    memcpy(data, static_cast<const uint8_t *>(p->data.values) + kAudioHeaderLen, len);
    // The previous delivery time is read before rtc_calc_freeze_time overwrites last_to_user_at,
    // because _delivered needs the older value.
    const huro_ts_t prev = s->last_to_user_at;
    const huro_ts_t arrival = p->queued_ts;
    service_on_audio_data(ch->service, s, static_cast<audio_data_type_e>(audio_codec_to_outer(p->codec)), p->sent_ts,
                          data, len, &now, &arrival);
    rtc_calc_freeze_time(s, now, true, true);
    _delivered(s, p, now, prev);
}

// Bytes of decoded PCM the decoder may write: 100 ms at the channel's rate, and never less than the
// longest frame a decoder can produce (120 ms of Opus at 48 kHz), so no peer frame is refused for length
// alone; the decoder is told this capacity and refuses anything longer.
size_t _pcm_capacity(const rtc_channel_t *ch)
{
    // The rate is floored at 8000 and the channel count clamped to 1 or 2. For example, 48 kHz
    // stereo gives 9600 samples for 100 ms, and the larger of that and the decoder maximum times
    // two channels is converted to bytes.
    const int rate = std::max(ch->audio_codec_opt.pcm_sample_rate, 8000);
    const int channels = std::clamp(ch->audio_codec_opt.pcm_channel_num, 1, 2);
    const size_t tenth = static_cast<size_t>(rate) * static_cast<size_t>(channels) / 10;
    return std::max(tenth, static_cast<size_t>(ACM_MAX_DECODED_SAMPLES) * static_cast<size_t>(channels)) *
           sizeof(int16_t);
}

// Decoded PCM of any length into the jitter buffer as 20 ms frames: whole frames as they are, a shorter
// tail padded with silence, so that frames of 10 to 120 ms all play.
void _to_jitter(audio_jitter_t *jitter, const uint8_t *pcm, size_t n)
{
    // pre_frame_len is the jitter frame in bytes, and 0 means nothing can be cut. With a frame of
    // 640 and n of 1600, two whole frames go in, then the 320-byte tail padded with zeros to 640.
    const size_t frame = jitter->pre_frame_len;
    if (frame == 0) return;
    std::vector<uint8_t> tail;
    for (size_t at = 0; at < n; at += frame) {
        if (n - at >= frame) {
            audio_jitter_put_audio_frame(jitter, pcm + at, frame);
            continue;
        }
        tail.assign(frame, 0);
        memcpy(tail.data(), pcm + at, n - at);
        audio_jitter_put_audio_frame(jitter, tail.data(), frame);
    }
}

// The user's decoder for the channel's codec, made with the first frame to decode. A peer without one stays
// online; its audio cannot be decoded and delivery says so.
acm_decoder_t *_decoder(rtc_channel_t *ch, user_audio_stream *s)
{
    const audio_codec_option_t &opt = ch->audio_codec_opt;
    // When the codec is disabled, no decoder is made. A failed creation leaves the pointer null,
    // so the next frame tries again.
    if (s->acm_decoder != nullptr || opt.audio_codec_type == AUDIO_CODEC_DISABLED) return s->acm_decoder;
    s->acm_decoder = audio_decoder_create(opt.audio_codec_type, opt.pcm_sample_rate, opt.pcm_channel_num);
    if (s->acm_decoder == nullptr) {
        RTC_RATELIMIT_DEFINE(rs);
        RTC_LOG_LIMITED(&rs, LM_USER, RTC_LOG_ERROR, "[%s] Failed to create audio decoder\n", ch->name_id);
    }
    return s->acm_decoder;
}

void _deliver_decoded(rtc_channel_t *ch, rtc_user_t *user, audio_packet *p, huro_ts_t now)
{
    user_audio_stream *s = &user->audio_stream;
    rtc_service_t *service = ch->service;
    // Jitter statistics get the arrival time before decoding, so they also see frames that later
    // fail.
    if (s->audio_jitter != nullptr) audio_jitter_statistics(s->audio_jitter, p->queued_ts);
    acm_decoder_t *decoder = _decoder(ch, s);
    // Without a decoder, or on a codec mismatch, the frame reports an error and returns without
    // _delivered. The caller still removes it from the ring.
    if (decoder == nullptr) {
        service_on_error(service, ch, ERR_NO_AUDIO_DECODER_TO_HANDLE_AUDIO_FRAME, "Audio decoder does not exist");
        return;
    }
    if (!audio_codec_is_match(decoder->codec_type, p->codec)) {
        RTC_RATELIMIT_DEFINE(rs);
        RTC_LOG_LIMITED(&rs, LM_RCV_AUD, RTC_LOG_WARNING, "[%s] incoming audio type %d mismatch codec %d\n",
                        ch->name_id, (int)p->codec, (int)decoder->codec_type);
        service_on_error(service, ch, ERR_AUDIO_DECODER_NOT_MATCH_AUDIO_FRAME, "Unable to decode incoming audio frame");
        return;
    }
    const size_t capacity = _pcm_capacity(ch);
    auto *pcm = static_cast<int16_t *>(huro_malloc(capacity));
    auto *media = static_cast<uint8_t *>(p->data.values) + kAudioHeaderLen;
    int media_len = static_cast<int>(p->data.count - kAudioHeaderLen);
    // The stereo-to-mono step may change media_len. The length passed to the decoder is clamped to
    // 0xFFFF to fit its 16-bit argument.
    audio_downlink_3a_stereo_2_mono_process(media, &media_len, p->codec);
    const int n = acm_decode(decoder, media, static_cast<uint16_t>(std::min(media_len, 0xFFFF)), pcm, capacity);
    // A failed decode frees the buffer and skips _delivered, so last_send_frame_seq does not
    // advance for this frame.
    if (n <= 0) {
        RTC_RATELIMIT_DEFINE(rs);
        RTC_LOG_LIMITED(&rs, LM_RCV_AUD, RTC_LOG_WARNING, "[%s] decode failure, uid %u seq %u len %d\n",
                        ch->name_id, user->uid, (unsigned)p->seq, media_len);
        huro_free(pcm);
        return;
    }
    const huro_ts_t prev = s->last_to_user_at;
    // With the jitter buffer, the PCM is copied into 20 ms frames and freed here, and freeze time
    // is counted later at playout. Otherwise the buffer goes straight to the application and
    // freeze time is counted now.
    if (ch->enable_audio_jitter_buffer && s->audio_jitter != nullptr) {
        _to_jitter(s->audio_jitter, reinterpret_cast<const uint8_t *>(pcm), static_cast<size_t>(n));
        huro_free(pcm);
    } else {
        const huro_ts_t arrival = p->queued_ts;
        service_on_audio_data(service, s, AUDIO_DATA_TYPE_PCM, p->sent_ts, pcm, static_cast<size_t>(n), &now,
                              &arrival);
        rtc_calc_freeze_time(s, now, true, true);
    }
    _delivered(s, p, now, prev);
}

// One pass over the user's ring, in sequence order, in the encoded or the decoded form.
void _deliver_queued(rtc_channel_t *ch, rtc_user_t *user, huro_ts_t now, bool decoded)
{
    user_audio_stream *s = &user->audio_stream;
    rtc_audio_frames_t *q = &s->audio_frames_q;
    // A pass removes one packet per step; the ring never holds more than its slots.
    for (int steps = 0; steps < AUDIO_FRAMES_Q_SLOTS && q->count > 0; ++steps) {
        audio_packet *p = audio_frames_q_get_min_seq_packet(q);
        if (p == nullptr) break;
        // An earlier frame still missing stops the whole pass. The tick or a later arrival resumes
        // it.
        if (_waits_for_earlier(s, p->seq)) {
            RTC_LOGD(LM_RCV_AUD, "[%s] out-of-order audio packet. Skip delivering, seq %u expect %u\n", ch->name_id,
                     (unsigned)p->seq, (unsigned)s->frm_seq);
            break;
        }
        const size_t n = p->data.count;
        const auto *b = static_cast<const uint8_t *>(p->data.values);
        // A header-only payload is logged, and like the AAC and multi-frame cases below it is
        // removed without delivery or bookkeeping.
        if (n <= kAudioHeaderLen) {
            RTC_LOGN(LM_RCV_AUD, "empty payload, check whether audio profile is (0, 5) on remote peer(0, 1)\n");
        } else if (audio_codec_is_aac(p->codec) && n == kAudioHeaderLen + 1) {
            // an AAC frame without media: nothing to play
        } else if (b[2] >= kMultiFrameByte) {
            RTC_RATELIMIT_DEFINE(rs);
            RTC_LOG_LIMITED(&rs, LM_RCV_AUD, RTC_LOG_CRIT, "no handler for multi-frame packet, frame cnt:%d\n",
                            b[2] >> 4);
        } else if (decoded) {
            _deliver_decoded(ch, user, p, now);
        } else {
            _deliver_encoded(ch, user, p, now);
        }
        // A failed removal ends the pass, otherwise the same packet would be taken again on the
        // next step.
        if (audio_stream_remove_packet(s, p) != 0) break;
    }
}

// The per-peer answer budget: true while `user` may have another answered frame this second.
bool _answer_budget(rtc_user_t *user, huro_ts_t now)
{
    // The one-second window restarts when a second has passed or the clock went backwards. Within
    // it, each answer uses one unit up to AUDIO_REXFER_ANSWERS_PER_PEER_SEC, and after that the
    // answers are refused until the window rolls.
    if (now - user->audio_answers_window_at >= 1000 || now < user->audio_answers_window_at) {
        user->audio_answers_window_at = now;
        user->audio_answers_in_window = 0;
    }
    if (user->audio_answers_in_window >= AUDIO_REXFER_ANSWERS_PER_PEER_SEC) return false;
    user->audio_answers_in_window += 1;
    return true;
}

void _add_u16_saturated(uint16_t &counter, size_t n)
{
    // Saturates instead of wrapping: a counter at 65530 plus 10 stays at 65535.
    counter = static_cast<uint16_t>(std::min<size_t>(counter + n, 0xFFFF));
}

bool _answer_one(rtc_channel_t *ch, user_audio_stream *a, const audio_packet *kept, huro_ts_t now)
{
    PAudioFrame frame{};
    PAudioRexferRes_v4 msg{};
    msg.cid = ch->cid;
    msg.uid = ch->uid;
    msg.ssrc = DREM_AUDIO_SSRC;
    // The packet sequence advances for every attempt, including one whose send then fails.
    msg.seq = static_cast<seq_t>(a->pkt_seq);
    a->pkt_seq += 1;
    // Only the low 16 bits of the local time go into the message timestamp.
    msg.ts = static_cast<uint16_t>(now);
    msg.flags = 0;
    frame.seq = kept->seq;
    frame.sentTs = kept->sent_ts;
    frame.codec = kept->codec;
    frame.ts = kept->ts;
    // The message lends the kept frame's bytes: nothing is copied or freed here.
    huro_dynamic_array_init_with(&frame.payload, kept->data.values, kept->data.count);
    frame.payload.allocated = 0;
    // The frame length field is the payload count plus DREM_AUDIO_FRAME_LEN_EXTRA, the same rule
    // the receive path uses after decryption.
    frame.len = static_cast<uint16_t>(kept->data.count + DREM_AUDIO_FRAME_LEN_EXTRA);
    huro_dynamic_array_init_with(&msg.frames, &frame, 1);
    msg.frames.allocated = 0;
    RTC_LOGD(LM_SND_AUD, "[%s] audio rexfer pkt sent, frm_seq %d, pkt_seq %d\n", ch->name_id, kept->seq, msg.seq);
    const ssize_t sent = ____channel_send_typed_req_to_peers(ch, DREM_SERVER_TYPE, DREM_URI_AUDIO_REXFER_RES_V4,
                                                             &PAudioRexferRes_v4_struct_type, "PAudioRexferRes_v4",
                                                             &msg, 0);
    // The usage and stream counters grow only when the send reported bytes out.
    if (sent <= 0) return false;
    const uint32_t n = kept->data.count;
    ch->usage.drem_n_audio_total_tx_pkts += 1;
    ch->usage.drem_n_audio_tx_bytes += n;
    a->n_retrans_recent += 1;
    a->n_xfer_bytes_recent += n;
    a->n_rexfer_bytes_recent += n;
    a->n_xfer_bytes += n;
    a->n_xfer_packets += 1;
    a->n_xfer_frames += 1;
    a->n_frames_send_recent += 1;
    return true;
}

}  // namespace

extern "C" {

// ---- Handlers ----

void handle_PAudioData_v2_packet(rtc_channel_t *ch, const huro_sk_addr_t *, uint16_t server_type, huro_psb_t *psb,
                                 const huro_ts_t *now_p)
{
    // The record is decoded before the channel check. It is finalised when the function returns on
    // every path, so channel_rcv_audio_data must be done with it by then.
    Record<PAudioData_v2> audio(&PAudioData_v2_struct_type);
    if (!audio.decode(psb, "PAudioData_v2") || !channel_can_handle_data(ch, server_type)) return;
    channel_rcv_audio_data(ch, &audio.rec, *now_p, true);
}

void handle_PAudioRexferRes_v2_packet(rtc_channel_t *ch, const huro_sk_addr_t *, uint16_t server_type,
                                      huro_psb_t *psb, const huro_ts_t *now_p)
{
    // A retransmitted frame takes the same path as original data, but with is_original false, so
    // it does not move last_received_at and counts as a retransmission.
    Record<PAudioRexferRes_v2> audio(&PAudioRexferRes_v2_struct_type);
    if (!audio.decode(psb, "PAudioRexferRes_v2") || !channel_can_handle_data(ch, server_type)) return;
    channel_rcv_audio_data(ch, &audio.rec, *now_p, false);
}

void handle_PAudioRexferReq_v2_packet(rtc_channel_t *ch, const huro_sk_addr_t *, uint16_t server_type,
                                      huro_psb_t *psb, const huro_ts_t *now_p)
{
    Record<PAudioRexferReq_v2> req(&PAudioRexferReq_v2_struct_type);
    if (!req.decode(psb, "PAudioRexferReq_v2") || !channel_can_handle_data(ch, server_type)) return;
    channel_answer_audio_rexfer_req(ch, &req.rec, *now_p);
}

// ---- Receive pipeline ----

void channel_rcv_audio_data(rtc_channel_t *ch, PAudioData_v2 *audio, huro_ts_t now, bool is_original)
{
    rtc_service_t *service = ch->service;
    // Without either audio handler, packets are dropped before the user lookup, so audio alone
    // creates or revives no user.
    if (service->handler.on_audio_data == nullptr && service->handler.on_mixed_audio_data == nullptr) {
        RTC_LOGD(LM_RCV_AUD, "not register audio handler\n");
        return;
    }
    // The lookup may create a user or bring back an offline one, and returns null for the cases
    // the header lists, such as uid 0 or a late packet.
    rtc_user_t *user = channel_get_rtc_user(ch, audio->uid);
    if (user == nullptr) return;
    if (user->is_local) {
        ch->n_local_user_dropped++;
        return;
    }
    // An unsubscribed user's audio neither marks it active nor clears its mute flag. The
    // subscription sync is limited to one per 500 ms per user.
    if (!rtc_user_is_subscribe_audio(user)) {
        RTC_RATELIMIT_DEFINE(rs);
        RTC_LOG_LIMITED(&rs, LM_RCV_AUD, RTC_LOG_INFO, "not subscribe audio uid=%u, will do mute\n", audio->uid);
        rtc_user_sync_unsubscribed(ch, user, now);
        return;
    }
    // Any subscribed packet counts as activity and shows the peer is publishing audio again.
    user->last_active_at = now;
    user->user_flags &= ~RTC_USER_FLAG_AUDIO_MUTED;
    user_audio_stream *s = &user->audio_stream;

    if (channel_media_encrypting(ch)) {
        if (!_decrypt(ch, audio->uid, audio->seq, now, &audio->payload)) {
            RTC_RATELIMIT_DEFINE(rs);
            RTC_LOG_LIMITED(&rs, LM_RCV_AUD, RTC_LOG_WARNING, "[%s] decrypt audio packets failed\n", ch->name_id);
            service_on_error(service, ch, ERR_DECRYPTION_FAILED, "audio:decrypt error");
            return;
        }
        // The length field is recomputed from the decrypted payload, which may be shorter than the
        // encrypted one.
        audio->len = static_cast<uint16_t>(audio->payload.count + DREM_AUDIO_FRAME_LEN_EXTRA);
    }
    // The frame header is read on delivery: a payload too short to hold it never gets there.
    const uint32_t len = audio->payload.count;
    // The size check comes after decryption because only the decrypted length matters to the
    // header read at delivery.
    if (audio->payload.values == nullptr || len < kAudioHeaderLen) {
        RTC_RATELIMIT_DEFINE(rs);
        RTC_LOG_LIMITED(&rs, LM_RCV_AUD, RTC_LOG_WARNING, "[%s] Invalid audio payload, uid %u len %u\n", ch->name_id,
                        audio->uid, len);
        return;
    }
    RTC_LOGD(LM_RCV_AUD, "audio_data: is_origin %d, codec %d, seq %d, expect_seq %u, sent_ts %d, len %d\n",
             (int)is_original, (int)audio->codec, (int)audio->seq, s->frm_seq, (int)audio->sent_ts, (int)len);

    // The first-packet test is taken before n_xfer_packets is incremented below.
    const bool first = s->n_xfer_packets == 0;
    s->codec = audio->codec;
    if (is_original) {
        s->n_xfer_origin_bytes_recent += len;
    } else {
        s->n_rexfer_bytes_recent += len;
        s->n_retrans_recent += 1;
    }
    ch->usage.drem_n_audio_rx_bytes += len;
    ch->usage.drem_n_audio_total_rx_pkts += 1;
    s->n_xfer_bytes_recent += len;
    s->n_xfer_bytes += len;
    s->n_xfer_packets += 1;
    s->n_xfer_frames += 1;

    if (first) {
        RTC_LOGN(LM_RCV_AUD, "[%s] first audio packet received, uid %u codec %d\n", ch->name_id, audio->uid,
                 (int)audio->codec);
        const first_audio_packet_received_event_data_t ev{audio->codec, audio->uid};
        kovra_report_first_audio_packet_received_event(ch, &ev, &now);
        s->last_received_at = now;
        s->received_ts_last = audio->sent_ts;
        s->n_received_pkt_bytes_max = static_cast<uint16_t>(std::min<uint32_t>(len, 0xFFFF));
        s->ehsnr = 1;
        s->received_seq_max = audio->seq;
        // Starting last_to_user_at at the first arrival makes the first freeze gap measure from
        // when audio began, not from zero.
        s->last_to_user_at = now;
    } else {
        if (is_original) {
            s->last_received_at = now;
            s->received_ts_last = audio->sent_ts;
        }
        if (len > s->n_received_pkt_bytes_max) s->n_received_pkt_bytes_max = static_cast<uint16_t>(std::min<uint32_t>(len, 0xFFFF));
        // ehsnr grows by the forward distance: with a maximum of 10, seq 13 adds 3. A packet at or
        // before the maximum adds nothing.
        if (audio_seq_after(audio->seq, s->received_seq_max)) {
            s->ehsnr += _gap(audio->seq, s->received_seq_max);
            s->received_seq_max = audio->seq;
        }
    }

    // Arrival times for the analyzers are the low 16 bits of the local clock.
    const auto arrive = static_cast<uint16_t>(now);
    net_rcv_analyzer_t *old = s->old_net_rcv_quality;
    // A packet no newer than the old analyzer's highest sequence belongs to that analyzer. When
    // its update returns 0, the packet is dropped here before it reaches the ring.
    if (old != nullptr && old->n_pkts_received > 0 && !audio_seq_after(audio->seq, old->seq_max)) {
        if (net_rcv_analyzer_update(old, audio->seq, audio->sent_ts, arrive, is_original) == 0) {
            RTC_LOGD(LM_RCV_AUD, "drop pkt, seq %d, n_pkts_received %d, seq_max:%d\n", (int)audio->seq,
                     (int)old->n_pkts_received, (int)old->seq_max);
            return;
        }
    } else {
        // Made with the peer's first audio packet: a peer that sends none holds no analyzer.
        if (s->current_net_rcv_quality == nullptr) s->current_net_rcv_quality = net_rcv_analyzer_new();
        net_rcv_analyzer_update(s->current_net_rcv_quality, audio->seq, audio->sent_ts, arrive, is_original);
    }

    audio_packet packet{};
    packet.ts = audio->ts;
    packet.sent_ts = audio->sent_ts;
    packet.codec = audio->codec;
    packet.seq = audio->seq;
    packet.queued_ts = now;
    // The packet takes the payload, so the record's payload is empty from here on. The local
    // packet is deleted after each insert on every path below.
    huro_dynamic_array_take(&packet.data, &audio->payload);

    const uint32_t expected = s->frm_seq;
    const uint16_t seq = audio->seq;
    if (expected != AUDIO_STREAM_SEQ_NONE) {
        const auto e = static_cast<uint16_t>(expected);
        // A packet before the expected frame arrives too late to play and is discarded.
        if (audio_seq_after(e, seq)) {
            RTC_LOGD(LM_RCV_AUD, "drop an early pkt, seq %d, expected %d\n", (int)seq, (int)e);
            audio_packet_delete(&packet);
            return;
        }
        // A packet 1 to 19 ahead is only buffered, and missing frames are requested. Delivery
        // waits for the expected frame, for example seq 105 while 100 is expected.
        const uint16_t ahead = _gap(seq, e);
        if (ahead >= 1 && ahead < kGapSkip) {
            audio_stream_insert_audio_packet2(s, &packet);
            audio_packet_delete(&packet);
            rtc_user_send_audio_rexfer_req(ch, user, now);
            return;
        }
    }
    // This point is reached for the expected frame, for the first frame, or for one 20 or more
    // ahead. When the insert holds nothing, the next frame already buffered serves as the place to
    // forward to.
    audio_packet *held = audio_stream_insert_audio_packet2(s, &packet);
    if (held == nullptr) held = audio_stream_find_packet(s, static_cast<uint16_t>(seq + 1));
    if (held != nullptr) {
        // A jump such as 100 expected and 130 arrived skips the gap. Clearing last_send_frame_seq
        // makes _waits_for_earlier false, so the pass that follows does not stop on the skipped
        // frames.
        if (expected != AUDIO_STREAM_SEQ_NONE && static_cast<uint16_t>(expected) != seq) {
            RTC_LOGI(LM_RCV_AUD, "skip packets due to big gap, seq %d, expect %d\n", (int)seq, (int)expected);
            s->last_send_frame_seq = AUDIO_STREAM_SEQ_NONE;
        } else if (expected != AUDIO_STREAM_SEQ_NONE) {
            RTC_LOGD(LM_RCV_AUD, "auto fwd due to seq match, seq %d\n", (int)seq);
        } else {
            RTC_LOGI(LM_RCV_AUD, "auto fwd for 1st frame, seq %d\n", (int)seq);
        }
        audio_stream_frm_seq_auto_forward(s, held);
        rtc_user_check_audio_stream_queued_packets(ch, user, now);
    } else {
        // With neither this frame nor the next held, the expected sequence still moves past this
        // frame so that later packets are not stuck behind it.
        RTC_LOGN(LM_RCV_AUD, "insert fail, expect_seq %d --> %d\n", (int)expected, (int)(uint16_t)(seq + 1));
        audio_stream_frm_seq_move_forward(s, static_cast<uint16_t>(seq + 1));
    }
    audio_packet_delete(&packet);
}

// ---- Retransmission ----

void rtc_user_send_audio_rexfer_req(rtc_channel_t *ch, rtc_user_t *user, huro_ts_t now)
{
    user_audio_stream *s = &user->audio_stream;
    // Before any expected frame is set, there is nothing to measure a gap from.
    if (s->frm_seq == AUDIO_STREAM_SEQ_NONE) return;
    // The spacing holds across statistics readings too: the reading clears the request counter, and a request
    // right after it would otherwise follow the previous one early.
    if (now < s->next_retrans_req_should_at) return;
    const huro_ts_t r = channel_get_drem_rtt(ch);
    rtc_audio_frames_t *q = &s->audio_frames_q;
    uint16_t seqs[AUDIO_REXFER_REQ_MAX_SEQS];
    uint16_t n = 0;
    auto e = static_cast<uint16_t>(s->frm_seq);
    // The ring spans fewer than 256 frames, so the walk does too.
    for (uint16_t seq = e, steps = 0; audio_seq_after(s->received_seq_max, seq) && steps < AUDIO_FRAMES_Q_SLOTS &&
                                      n < AUDIO_REXFER_REQ_MAX_SEQS;
         ++seq, ++steps) {
        if (audio_frames_q_find_packet(q, seq) != nullptr) continue;
        // The timer slot is indexed by seq & (AUDIO_FRAMES_Q_SLOTS - 1), the frame's ring slot.
        rtc_timer_counter_pair_t &tc = q->tc_pairs[seq & (AUDIO_FRAMES_Q_SLOTS - 1)];
        // With an rtt of 100, a gap seen at time 0 is armed for 50. The first request goes at 50
        // or later, the next one 150 after that, and each further one 200 after the last.
        if (tc.n == 0) {
            tc.at = now + r / 2;
            tc.n = 1;
            continue;
        }
        if (tc.n >= kRexferMaxTries || now < tc.at) continue;
        tc.at = now + (tc.n == 1 ? r + r / 2 : 2 * r);
        tc.n += 1;
        seqs[n++] = seq;
        s->n_retrans_req_recent += 1;
        RTC_LOGD(LM_RCV_AUD, "audio rexfer req sent, seq %u\n", (unsigned)seq);
    }
    // When no slot was due, nothing is sent and the spacing timer is not rearmed, so the next tick
    // checks again.
    if (n == 0) return;
    RTC_LOGD(LM_RCV_AUD, "check_rexfer: expected %d, received_seq_max %d\n", (int)e, (int)s->received_seq_max);
    PAudioRexferReq_v2 req{};
    req.cid = ch->cid;
    req.uid = ch->uid;
    req.peer_uid = user->uid;
    // The request lends the stack array of sequences and copies nothing.
    huro_dynamic_array_init_with(&req.seqs, seqs, n);
    req.seqs.allocated = 0;
    ____channel_send_typed_req_to_peers(ch, DREM_SERVER_TYPE, DREM_URI_AUDIO_REXFER_REQ_V2,
                                        &PAudioRexferReq_v2_struct_type, "PAudioRexferReq_v2", &req, 0);
    // The spacing is armed after the send whatever the send returned.
    s->next_retrans_req_should_at = now + AUDIO_REXFER_REQ_INTERVAL_MS;
}

void channel_answer_audio_rexfer_req(rtc_channel_t *ch, const PAudioRexferReq_v2 *req, huro_ts_t now)
{
    // Requests meant for another uid, and empty ones, are ignored. The answers come from our own
    // sending stream's kept frames.
    if (req->peer_uid != ch->uid || req->seqs.count == 0 || req->seqs.values == nullptr) return;
    user_audio_stream *a = ch->audio_stream;
    if (a == nullptr) return;
    // Answers go only to a peer we know, within its budget: a request naming hundreds of frames, or a peer
    // asking again and again, must not turn the channel into an amplifier.
    rtc_user_t *peer = channel_find_online_rtc_user(ch, req->uid);
    const auto *seqs = static_cast<const uint16_t *>(req->seqs.values);
    const uint16_t count = req->seqs.count;
    // The received-request counter counts every named sequence, even those from unknown peers and
    // those later capped.
    _add_u16_saturated(a->n_retrans_req_received_recent, count);
    if (peer == nullptr) {
        RTC_RATELIMIT_DEFINE(rs);
        RTC_LOG_LIMITED(&rs, LM_SND_AUD, RTC_LOG_WARNING, "[%s] audio rexfer req from unknown uid %u, %u seqs\n",
                        ch->name_id, req->uid, (unsigned)count);
        return;
    }
    uint16_t answered[AUDIO_REXFER_ANSWERS_PER_REQ];
    size_t n_answered = 0, n_capped = 0;
    for (uint16_t i = 0; i < count; ++i) {
        const uint16_t seq = seqs[i];
        // A sequence repeated within one request is skipped without using the budget.
        if (std::find(answered, answered + n_answered, seq) != answered + n_answered) continue;
        // A sequence is capped once this request has AUDIO_REXFER_ANSWERS_PER_REQ answers or the
        // peer's per-second budget is spent. A sequence no longer kept still uses a budget unit,
        // because it is listed as answered before the lookup.
        if (n_answered == AUDIO_REXFER_ANSWERS_PER_REQ || !_answer_budget(peer, now)) {
            ++n_capped;
            continue;
        }
        answered[n_answered++] = seq;
        const audio_packet *kept = audio_stream_find_packet(a, seq);
        if (kept == nullptr) {
            RTC_LOGN(LM_SND_AUD, "[%s] audio rexfer req can't be handled, seq %u\n", ch->name_id, (unsigned)seq);
            continue;
        }
        // A failed send is not retried and still counts against the budget.
        _answer_one(ch, a, kept, now);
    }
    if (n_capped != 0) {
        RTC_RATELIMIT_DEFINE(rs);
        RTC_LOG_LIMITED(&rs, LM_SND_AUD, RTC_LOG_WARNING,
                        "[%s] audio rexfer req from uid %u: %zu of %u seqs not answered (caps)\n", ch->name_id,
                        req->uid, n_capped, (unsigned)count);
    }
}

// ---- Delivery ----

void rtc_user_check_audio_stream_queued_packets(rtc_channel_t *ch, rtc_user_t *user, huro_ts_t now)
{
    if (ch == nullptr || user == nullptr) return;
    // Frames are decoded when the channel has a codec and forwarded encoded when it is disabled.
    _deliver_queued(ch, user, now, ch->audio_codec_opt.audio_codec_type != AUDIO_CODEC_DISABLED);
}

void rtc_user_get_decoded_audio_frame_from_jitter(rtc_channel_t *ch, rtc_user_t *user, huro_ts_t now)
{
    user_audio_stream *s = &user->audio_stream;
    audio_jitter_t *jitter = s->audio_jitter;
    if (jitter == nullptr || jitter->pre_frame_len == 0) return;
    const size_t frame_len = jitter->pre_frame_len;
    // The reset marker 0xFFFFFFFF becomes 0, so this user writes from the start of the mix buffer
    // again.
    if (user->mixed_audio_total_size == 0xFFFFFFFFu) user->mixed_audio_total_size = 0;
    const jitter_decision_e decision = audio_jitter_decision(jitter);
    jitter->last_decision = decision;
    // A failed expansion abandons this tick's playout, and the freeze accounting for it too.
    if (decision == JITTER_EXPAND && audio_jitter_expand_audio(jitter, 2.0f) != 0) {
        RTC_LOGW(LM_RCV_AUD, "audio jitter expand fail !\n");
        return;
    }
    // The frame is zeroed, so a jitter buffer with nothing to give still yields silence of full
    // length.
    auto *frame = static_cast<uint8_t *>(huro_calloc(1, frame_len));
    const int result = audio_jitter_get_audio_frame(jitter, frame, frame_len);
    const auto float_bytes = static_cast<uint32_t>(2 * frame_len);
    // The mixed length is twice the PCM byte length: a 640-byte frame at position 0 needs 1280
    // bytes. A frame that would pass kMixBufferLast is left out of the mix but still delivered.
    if (ch->enable_audio_mixer && ch->mixed_audio_buffer != nullptr &&
        static_cast<uint64_t>(user->mixed_audio_total_size) + float_bytes <= kMixBufferLast) {
        mix_audio(ch->mixed_audio_buffer, &user->mixed_audio_total_size, reinterpret_cast<const int16_t *>(frame),
                  float_bytes);
        // The channel's mix size follows the furthest write position among its users.
        ch->mixed_audio_buffer_size = std::max(ch->mixed_audio_buffer_size, user->mixed_audio_total_size);
    }
    // The echo reference is what the application hears: this frame joins the other users' of the same tick, and
    // the channel's tick stores their sum once.
    if (ch->downlink3a != nullptr)
        audio_downlink_3a_add_ref_frame(ch->downlink3a, reinterpret_cast<const int16_t *>(frame),
                                        static_cast<int>(frame_len));
    service_on_audio_data(ch->service, s, AUDIO_DATA_TYPE_PCM, 0, frame, frame_len, &now, nullptr);
    // Expanded or empty frames neither count nor update last_to_user_at, so the gap keeps growing
    // until a real frame plays.
    if (jitter->started) {
        const bool counted = result != AUDIO_JITTER_FRAME_EXPANDED && result != AUDIO_JITTER_FRAME_NONE;
        rtc_calc_freeze_time(s, now, counted, counted);
    }
}

void rtc_calc_freeze_time(user_audio_stream *s, huro_ts_t now, bool update, bool added)
{
    // Both intervals end now: gap is measured from the last delivery, since from the last 2-second
    // report.
    const huro_ts_t gap = now - s->last_to_user_at;
    const huro_ts_t since = now - s->last_2s_statistic_report;
    huro_ts_t counted = gap;
    bool new_event = true;
    // A gap that began before the report continues a freeze when the report ended inside one
    // longer than 200 ms. Then only the part since the report counts, and no new event is added.
    // For example, gap 1500, since 400 and an end value of 600 add 400 to both tallies and no
    // count.
    if (gap > since) {
        if (s->freeze_time_end_of_last_2s_report > kFreeze200Ms) {
            counted = since;
            new_event = false;
        }
    }
    // With gap 300 and since 500, the 300 ms counts as a new event in both tallies. With gap 100,
    // only the 80 ms tally grows.
    counted = std::min(counted, kFreezeCapMs);
    if (added) {
        if (gap > kFreeze200Ms) {
            s->freeze_time_200ms += counted;
            s->freeze_time_80ms += counted;
            if (new_event) {
                s->freeze_count_200ms += 1;
                s->freeze_count_80ms += 1;
            }
        } else if (gap > kFreeze80Ms) {
            s->freeze_time_80ms += counted;
            if (new_event) s->freeze_count_80ms += 1;
        }
    }
    // Callers that pass update false leave the previous delivery time in place.
    if (update) s->last_to_user_at = now;
}

void rtc_user_audio_on_tick(rtc_channel_t *ch, rtc_user_t *user, huro_ts_t now)
{
    // Order: drain the ring in sequence, play one jitter frame, then request any frames still
    // missing.
    rtc_user_check_audio_stream_queued_packets(ch, user, now);
    if (ch->enable_audio_jitter_buffer) rtc_user_get_decoded_audio_frame_from_jitter(ch, user, now);
    rtc_user_send_audio_rexfer_req(ch, user, now);
}

}  // extern "C"

/*
 * Receives the video of remote users from the drem server, both first transmissions and
 * retransmission answers, and turns it into frames handed to the application. A packet goes
 * through __rcv_video_data (checks, decryption, accounting), then rtc_video_add_packet into the
 * stream's frame queue (interop packets go through the stream's cache first, which calls back into
 * rtc_video_add_packet), then _deliver_stream hands complete or FEC-recoverable frames in order to
 * service_deliver_video_frame. The user's 20 ms timer asks for missing packets and retries
 * delivery; a stalled stream is flushed up to its next key frame and an intra request is sent,
 * which puts the stream back into waiting for a key frame. Incoming retransmission requests are
 * answered from the channel's send streams within per-requester budgets, and intra requests and
 * bandwidth feedback go to the application and the send-side congestion controller.
 */
#include "rtc_video_rx.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "congestion_controller/send_side_congestion_controller.h"
#include "crypto/rtc_crypt.h"
#include "drem_session.h"
#include "huro_mm.h"
#include "huro_psb.h"
#include "kovra/kovra_report.h"
#include "quon/drem_client.h"
#include "rsfec/rsfec.h"
#include "rtc_callback_queue.h"
#include "rtc_channel_drem.h"
#include "rtc_channel_media.h"
#include "rtc_log.h"
#include "rtc_service.h"
#include "velmo_rtc_api.h"
#include "video_common.h"

namespace {

// A bit of s_flags. It is set by rtc_video_stream_reset_state and cleared by the first key-frame
// packet in rtc_video_add_packet; while it is set, every other packet is dropped and a paced intra
// request goes out instead.
constexpr uint32_t kWaitKeyFrame = 0x1u;
// The fixed payload of every intra-request feedback record, copied whole into it.
constexpr uint8_t kIntraPayload[VIDEO_INTRA_REQUEST_PAYLOAD_LEN] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0, 0};
// The value the first two payload bytes of a PVelmoRTCPToClient must form, read low byte first.
constexpr uint16_t kBackChannelSignature = 0xAAAA;

#ifdef VELMO_TESTING
// When set, _send hands every record to this function instead of the drem server and reports
// success.
video_rx_test_send_f s_test_send = nullptr;
// Counts feedback records passed to the congestion controller by rtc_video_handle_feedback.
std::atomic<uint64_t> s_feedback_to_cc{0};
#endif

// The difference in the 16-bit sequence space as a signed number: a 2, b 65534 gives 4; a 65534, b
// 2 gives -4. Positive means `a` is ahead.
inline int16_t _seq_diff(uint32_t a, uint32_t b)
{
    return (int16_t)(uint16_t)(a - b);
}

// True when the record went out (or to the test hook); the record is not consumed, so the caller
// still finalizes it.
bool _send(rtc_channel_t *ch, uint16_t uri, const huro_type_info_t *ti, const char *name, const void *rec)
{
#ifdef VELMO_TESTING
    if (s_test_send != nullptr) {
        s_test_send(ch, uri, ti, rec);
        return true;
    }
#endif
    return ____channel_send_typed_req_to_peers(ch, DREM_SERVER_TYPE, uri, ti, name, rec, 0) >= 0;
}

// Decodes the record, then runs `handle` when the channel may act on it; the record is released after.
template <class T, class F>
void _decode_and_handle(rtc_channel_t *ch, uint16_t server_type, huro_psb_t *psb, const huro_type_info_t *ti,
                        const char *name, F handle)
{
    T rec;
    // Initialized before unmarshalling so that the finalization at the end is valid on both the
    // failed and the handled path.
    huro_init_typed_obj(ti, &rec);
    if (huro_unmarshal(ti, &rec, psb) < 0)
        RTC_LOGE(LM_MIN, "Unmarshalling %s err: %d\n", name, errno);
    else if (channel_can_handle_data(ch, server_type))
        handle(&rec);
    huro_fini_typed_obj(ti, &rec);
}

// Media payload types of a video packet on receive, and the FEC ones.
bool _is_media_pt(uint8_t pt)
{
    return pt == 107 || pt == 109 || pt == 110 || pt == 116 || pt == 126;
}

bool _is_fec_pt(uint8_t pt)
{
    return pt == 43 || pt == 44 || pt == 45 || pt == 47 || pt == 48;
}

// At an rtt of 62 ms or less the fixed gap applies; above it, eight round trips: rtt 100 gives 800
// ms between intra requests.
huro_ts_t _intra_gap(const rtc_channel_t *ch)
{
    return ch->ms_drem_rtt <= 62 ? VIDEO_INTRA_REQ_GAP_MS : 8u * ch->ms_drem_rtt;
}

// One step of a missing packet's request schedule: true when it is to be asked for now.
bool _schedule_request(rtc_timer_counter_pair_t *tc, huro_ts_t now, uint16_t rtt)
{
    // With rtt 100: the first call for a hole at t=0 only arms it for t=50 and returns false; a
    // call at 50 asks and re-arms for 200 (half plus one rtt), then every 200 ms after that, until
    // n passes VIDEO_REXFER_MAX_TRIES.
    const huro_ts_t half = rtt / 2;
    if (tc->n == 0) {
        tc->at = now + half;
        tc->n = 1;
        return false;
    }
    if (tc->n > VIDEO_REXFER_MAX_TRIES || now < tc->at) return false;
    tc->at = tc->n == 1 ? now + half + rtt : now + 2u * rtt;
    tc->n += 1;
    return true;
}

// At most L + 1 numbers per request: L = 4 below 40-packet frames, else an eighth of the largest frame.
uint32_t _request_room(uint16_t frame_pkt_num_max)
{
    return (frame_pkt_num_max < 40 ? 4u : frame_pkt_num_max / 8u) + 1u;
}

// Builds and sends one request for `seqs` of one stream; `req_ms` carries the send time, which an
// answering peer copies back into its answers.
void _send_rexfer_req(rtc_channel_t *ch, uint32_t peer_uid, uint8_t stream_id, const std::vector<uint16_t> &seqs,
                      huro_ts_t now)
{
    PVideoRexferReq4 req;
    huro_init_typed_obj(&PVideoRexferReq4_struct_type, &req);
    req.cid = ch->cid;
    req.uid = ch->uid;
    req.peer_uid = peer_uid;
    huro_dynamic_array_add_elems(&req.seqs, seqs.data(), sizeof(uint16_t), seqs.size());
    req.req_ms = (uint32_t)now;
    req.stream_type = stream_id;
    _send(ch, DREM_URI_VIDEO_REXFER_REQ4, &PVideoRexferReq4_struct_type, "PVideoRexferReq4", &req);
    huro_fini_typed_obj(&PVideoRexferReq4_struct_type, &req);
}

// Decrypts the payload in place; false (with on_error 120) when the packet is to be dropped.
bool _decrypt(rtc_channel_t *ch, PVideoData4 *video, huro_ts_t now)
{
    const bool flagged = (video->header.reserved & VIDEO_DATA4_RESERVED_ENCRYPTED) != 0;
    rtc_service_t *service = ch->service;
    if (!channel_media_encrypting(ch)) {
        if (!flagged) return true;
        RTC_LOGW(LM_RCV_VID, "[%s] encryption is not enabled for the SDK, drop video pkt\n", ch->name_id);
        service_on_error(service, ch, 120, "video:not enabled");
        return false;
    }
    if (!flagged) {
        RTC_LOGW(LM_RCV_VID, "[%s] encryption flag is not set for the video pkt, drop video pkt\n", ch->name_id);
        service_on_error(service, ch, 120, "video:not set");
        return false;
    }
    rtc_packet_t pkt{};
    pkt.type = RTC_PACKET_TYPE_VIDEO;
    pkt.uid = video->common.uid;
    pkt.seq = video->common.seq;
    pkt.recv_ts = now;
    huro_dynamic_array_take(&pkt.payload, &video->payload);
    const int rc = crypt_obj_decrypt_pkt(ch->crypt_obj, &pkt);
    huro_dynamic_array_take(&video->payload, &pkt.payload);
    if (rc == 0) return true;
    RTC_LOGE(LM_RCV_VID, "[%s] crypt_obj_decrypt_pkt failed\n", ch->name_id);
    service_on_error(service, ch, 120, "video:decrypt err");
    return false;
}

// Counts the payload bytes on the stream and the channel's usage. The first packet of a stream
// seeds its maxima and reference times; later ones raise the maxima, and only first transmissions
// refresh last_received_at, which the repair requests use to tell whether the tail of a frame is
// still in flight.
void _account(rtc_channel_t *ch, user_video_stream *s, const PVideoData4 *v, bool is_original, bool is_fec,
              huro_ts_t now)
{
    const uint32_t n = v->payload.count;
    if (is_original) {
        s->n_xfer_origin_bytes_recent += n;
        if (is_fec)
            s->n_xfer_origin_fec_bytes_recent += n;
        else
            s->n_xfer_origin_med_bytes_recent += n;
        ch->usage.drem_n_video_rx_orig_bytes += n;
    } else {
        s->n_retrans_recent += 1;
        s->n_rexfer_bytes_recent += n;
    }
    ch->usage.drem_n_video_rx_bytes += n;
    ch->usage.drem_n_video_total_rx_pkts += 1;
    s->n_xfer_bytes_recent += n;
    s->n_xfer_bytes += n;
    const bool first = s->n_xfer_packets == 0;
    s->n_xfer_packets += 1;
    if (first) {
        RTC_LOGN(LM_RCV_VID, "[%s] first video packet of %u.%u, codec %u\n", ch->name_id, v->common.uid,
                 s->stream_id, v->header.codec);
        const first_video_packet_received_event_data_t ev{v->header.codec, v->common.uid};
        kovra_report_first_video_packet_received_event(ch, &ev, &now);
        s->frame_pkt_num_max = v->header.n_pkts;
        s->last_received_at = now;
        s->received_ts_last = v->common.sent_ts;
        // The field is 16-bit, so larger payloads are recorded as 65535.
        s->n_received_pkt_bytes_max = (uint16_t)std::min<uint32_t>(n, 0xFFFF);
        s->ehsnr = 1;
        s->received_seq_max = v->common.seq;
        return;
    }
    if (is_original) {
        s->last_received_at = now;
        s->received_ts_last = v->common.sent_ts;
    }
    s->frame_pkt_num_max = std::max(s->frame_pkt_num_max, v->header.n_pkts);
    s->n_received_pkt_bytes_max = (uint16_t)std::max<uint32_t>(s->n_received_pkt_bytes_max, std::min<uint32_t>(n, 0xFFFF));
    // Only a forward step moves the maximum: max 100 and seq 103 add 3 to ehsnr; late or repeated
    // packets change nothing.
    const int16_t ahead = _seq_diff(v->common.seq, s->received_seq_max);
    if (ahead > 0) {
        s->ehsnr += (uint32_t)ahead;
        s->received_seq_max = v->common.seq;
    }
}

// false when the previous period's analyzer refuses the packet as older than its window.
bool _record_quality(user_video_stream *s, const PVideoData4 *v, bool is_original, huro_ts_t now)
{
    // A packet at or below the previous period's highest sequence goes to that period's analyzer,
    // and only its refusal drops the packet; later packets go to the current one, whose result is
    // ignored. Accounting runs before this, so refused packets are still counted.
    const uint16_t seq = v->common.seq, sent = v->common.sent_ts, arrive = (uint16_t)now;
    net_rcv_analyzer_t *old = s->old_net_rcv_quality;
    if (old != nullptr && old->n_pkts_received != 0 && _seq_diff(seq, old->seq_max) <= 0)
        return net_rcv_analyzer_update(old, seq, sent, arrive, is_original ? 1 : 0) != 0;
    if (s->current_net_rcv_quality != nullptr)
        net_rcv_analyzer_update(s->current_net_rcv_quality, seq, sent, arrive, is_original ? 1 : 0);
    return true;
}

// ---- The interop cache's requests, bound to the stream that owns it ----

void _cache_intra(void *context, huro_ts_t now)
{
    auto *s = static_cast<user_video_stream *>(context);
    webrtc_video_send_intra_request(&s->video_cache_q, now);
}

void _cache_rexfer(void *context, uint16_t, uint16_t, huro_ts_t now)
{
    auto *s = static_cast<user_video_stream *>(context);
    webrtc_user_send_video_rexfer_req(&s->video_cache_q, now);
}

void _cache_reset(void *context)
{
    auto *s = static_cast<user_video_stream *>(context);
    rtc_video_stream_reset_state(s, 0);
}

// The cache's packet is finalized here once rtc_video_add_packet returns.
void _cache_deliver(void *context, PVideoData4 *video, bool original, bool key, huro_ts_t now)
{
    auto *s = static_cast<user_video_stream *>(context);
    rtc_video_add_packet(s, video, original, key, now);
    huro_fini_typed_obj(&PVideoData4_struct_type, video);
}

// Finds the user's stream or creates it; the cache callbacks are bound only on creation, so a
// found stream keeps the ones it has.
user_video_stream *_user_stream(rtc_channel_t *ch, rtc_user_t *user, uint8_t stream_id)
{
    user_video_stream *s = video_streams_find_video_stream(&user->video_streams_q, stream_id);
    if (s != nullptr) return s;
    s = service_video_streams_get_video_stream(ch->service, user, ch, &user->video_streams_q, stream_id, true);
    if (s == nullptr) return nullptr;
    webrtc_video_cache_cbs_t cbs{s, _cache_intra, _cache_rexfer, _cache_reset, _cache_deliver};
    s->video_cache_q.cbs = cbs;
    return s;
}


// All media packets, or at least one FEC packet with as many packets in all as media packets: 8
// media and 2 FEC for 10 media is enough.
bool _frame_has_enough(const video_frame *f)
{
    return f->n_pkts_received_media >= f->n_pkts_media ||
           (f->n_pkts_received_fec > 0 && f->n_pkts_received >= f->n_pkts_media);
}

// The answers `requester` may still get this second (unknown requesters: only the per-request cap).
// Answers left for this requester in the current second (at most a request's cap). Requesters that are not
// online users of the channel share the channel's budget.
uint32_t _answer_room(rtc_channel_t *ch, rtc_user_t *requester, huro_ts_t now, uint32_t **used)
{
    // The one-second window restarts once 1000 ms have passed since it began, clearing its count.
    // `used` is pointed at the counter the caller raises once per answer.
    huro_ts_t *window_at = requester != nullptr ? &requester->rexfer_answer_window_at : &ch->rexfer_stranger_window_at;
    *used = requester != nullptr ? &requester->n_rexfer_answers_window : &ch->n_rexfer_stranger_answers;
    if (now >= *window_at + 1000) {
        *window_at = now;
        **used = 0;
    }
    const uint32_t left =
        VIDEO_REXFER_ANSWERS_PER_PEER_SEC > **used ? VIDEO_REXFER_ANSWERS_PER_PEER_SEC - **used : 0;
    return std::min<uint32_t>(left, VIDEO_REXFER_ANSWERS_PER_REQ);
}

// Loss 35 sends each answer twice, above 40 three times; negative or low loss sends it once.
uint8_t _copies_by_loss(const rtc_channel_t *ch)
{
    const int loss = ch->stat.video_uplink_lost;  // from the server's counts; negative while unknown
    return loss > 40 ? 3 : loss > 30 ? 2 : 1;
}

// Removes the stalled frame, then the oldest frames until a key frame leads the queue. An emptied
// queue has no key frame to resume from, so an intra request is sent (subject to its pacing).
void _drop_head_to_key_frame(user_video_stream *s, video_frame *stalled, rtc_channel_t *ch, huro_ts_t now)
{
    rtc_video_frames_t *q = &s->video_frames_q;
    if (stalled != nullptr) {
        RTC_LOGI(LM_RCV_VID, "[%s] timeout incomplete frame, frame_seq %u\n", ch->name_id, stalled->frame_seq);
        if (video_stream_remove_frame(s, stalled) != 0) video_stream_delete_frame(s, stalled);
    }
    // A frame is removed per step, so this ends within the 128 slots.
    for (int guard = 0; q->count > 0 && guard <= VIDEO_FRAMES_Q_SLOTS; ++guard) {
        video_frame *f = video_frames_q_get_min_seq_frame(q);
        if (f == nullptr || f->is_key_frame) return;
        RTC_LOGI(LM_RCV_VID, "[%s] timeout incomplete frame, frame_seq %u\n", ch->name_id, f->frame_seq);
        if (video_stream_remove_frame(s, f) != 0) video_stream_delete_frame(s, f);
    }
    if (q->count == 0) {
        RTC_LOGN(LM_RCV_VID, "[%s] flush queue, but no key frame found\n", ch->name_id);
        rtc_video_send_intra_request(s, now);
    }
}

// Hands over queued frames while the oldest is deliverable, then checks for a stall. When nothing
// has been delivered for min(2048, 256 x rtt) ms (rtt 4 gives 1024), the head up to the next key
// frame is dropped; this check is skipped while waiting for a key frame.
void _deliver_stream(rtc_channel_t *ch, rtc_user_t *user, user_video_stream *s, huro_ts_t now)
{
    if (s->s_flags & kWaitKeyFrame) rtc_video_send_intra_request(s, now);
    rtc_video_frames_t *q = &s->video_frames_q;
    video_frame *stalled = nullptr;
    const huro_ts_t now_v = now;
    for (int guard = 0; q->count > 0 && guard <= VIDEO_FRAMES_Q_SLOTS; ++guard) {
        video_frame *f = video_frames_q_get_min_seq_frame(q);
        if (f == nullptr) break;
        stalled = f;
        // A non-key frame must follow the last delivered one; a key frame may jump over a gap.
        if (f->frame_seq != s->last_send_frame_seq + 1 && !f->is_key_frame) break;
        // At least one packet is required, so a frame whose media count is 0 is not taken as
        // complete.
        const bool complete = f->n_pkts_received > 0 && f->n_pkts_received_media >= f->n_pkts_media;
        const bool recoverable = !complete && f->n_pkts_received >= f->n_pkts_media && ch->fec_config.enable;
        if (!complete && !recoverable) break;
        video_frame view{};
        if (video_frame_parse_payload(f, &view) < 0) {
            // Its headers cannot be trusted: it can never be delivered.
            RTC_LOGW(LM_RCV_VID, "[%s] unparsable frame %u dropped\n", ch->name_id, f->frame_seq);
            s->n_malformed_pkts += 1;
            if (video_stream_remove_frame(s, f) != 0) video_stream_delete_frame(s, f);
            // The frame is gone; clearing `stalled` keeps the stall path from removing it a second
            // time.
            stalled = nullptr;
            continue;
        }
        if (complete) {
            service_deliver_video_frame(ch, user, s, &view, false, &now_v);
        } else {
            RTC_LOGD(LM_RCV_VID, "[%s] fec decoded deliver, method %d\n", ch->name_id, video_frame_fec_method(f));
            video_frame rebuilt{};
            const int k = FecDecode(&view, &rebuilt);
            if (k <= 0) {
                RTC_LOGW(LM_RCV_VID, "[%s] fec decode failure on frame %u\n", ch->name_id, f->frame_seq);
                video_frame_parsed_free(&view);
                // The frame stays queued; if nothing else is delivered, the stall path later drops
                // it.
                break;
            }
            service_deliver_video_frame(ch, user, s, &rebuilt, true, &now_v);
            video_frame_parsed_free(&rebuilt);
            s->n_fec_recovered_frames_recent += 1;
            s->n_fec_recovered_frames += 1;
        }
        video_frame_parsed_free(&view);
        stalled = nullptr;
        if (video_stream_remove_frame(s, f) != 0) video_stream_delete_frame(s, f);
    }
    video_stream_check_send_goodbad_pic(s, &now_v);
    if (s->s_flags & kWaitKeyFrame) return;
    const huro_ts_t rtt = channel_get_drem_rtt(ch);
    const huro_ts_t since = now - s->last_to_user_at;
    // A last delivery time later than now (clock step) returns too, so `since` is never a wrapped
    // difference.
    if (now < s->last_to_user_at || (since < 2048 && since < 256 * rtt)) return;
    RTC_LOGN(LM_RCV_VID, "[%s] skip frames, elapsed %llu, rtt %d\n", ch->name_id, (unsigned long long)since,
             (int)rtt);
    _drop_head_to_key_frame(s, stalled, ch, now);
}

}  // namespace

extern "C" {

#ifdef VELMO_TESTING
void video_rx_test_set_sender(video_rx_test_send_f send)
{
    s_test_send = send;
}

uint64_t video_rx_test_feedback_to_cc(void)
{
    return s_feedback_to_cc.load();
}
#endif

// ---- Receive ----

void handle_PVideoData4(rtc_channel_t *ch, PVideoData4 *video, huro_ts_t now)
{
    // An empty payload is dropped before the common path.
    if (video->payload.count == 0 || video->payload.values == nullptr) {
        RTC_LOGW(LM_RCV_VID, "[%s] Invalid video\n", ch->name_id);
        return;
    }
    __rcv_video_data(ch, video, now, true);
}

// Turns the answer into a PVideoData4 (the common and header fields copied, the extension and
// payload moved) and sends it down the path of first transmissions as a retransmission.
void handle_PVideo4RexferRes(rtc_channel_t *ch, PVideo4RexferRes *res, huro_ts_t now)
{
    if (res->payload.count == 0 || res->payload.values == nullptr) {
        RTC_LOGW(LM_RCV_VID, "[%s] Invalid res\n", ch->name_id);
        return;
    }
    PVideoData4 video;
    huro_init_typed_obj(&PVideoData4_struct_type, &video);
    video.common = res->common;
    video.header = res->header;
    video.extension.tag = res->extension.tag;
    huro_dynamic_array_take(&video.extension.contents, &res->extension.contents);
    huro_dynamic_array_take(&video.payload, &res->payload);
    __rcv_video_data(ch, &video, now, false);
    huro_fini_typed_obj(&PVideoData4_struct_type, &video);
}

// Drops the packet when no video handler is registered, the user is unknown or local, video is not
// subscribed, or the stream id is out of range; then it marks the user active and unmuted,
// decrypts, checks the payload, accounts, and routes interop packets to the cache and the others
// to the frame queue.
void __rcv_video_data(rtc_channel_t *ch, PVideoData4 *v, huro_ts_t now, bool is_original)
{
    rtc_service_t *service = ch->service;
    if (service == nullptr || service->handler.on_video_data == nullptr) {
        RTC_LOGI(LM_RCV_VID, "[%s] not register video handler\n", ch->name_id);
        return;
    }
    const uint32_t uid = v->common.uid;
    rtc_user_t *user = channel_get_rtc_user(ch, uid);
    if (user == nullptr) return;
    if (user->is_local) {
        ch->n_local_user_dropped++;
        return;
    }
    if (!rtc_user_is_subscribe_video(user)) {
        RTC_LOGN(LM_RCV_VID, "[%s] not subscribe video uid=%u, will do mute\n", ch->name_id, uid);
        rtc_user_sync_unsubscribed(ch, user, now);
        return;
    }
    const uint8_t stream_id = v->header.video_type & VIDEO4_TYPE_STREAM_ID_MASK;
    if (stream_id >= CHANNEL_VIDEO_STREAMS) {
        RTC_LOGE(LM_RCV_VID, "[%s] Rcv invalid video stream_id %u\n", ch->name_id, stream_id);
        return;
    }
    user->last_active_at = now;
    user->user_flags &= ~RTC_USER_FLAG_VIDEO_MUTED;
    user_video_stream *s = _user_stream(ch, user, stream_id);
    if (s == nullptr) return;
    // A zero upper nibble of video_type marks a key frame, as the answers of
    // handle_PVideoRexferReq4 encode it.
    const bool is_key = (v->header.video_type >> 4) == 0;
    RTC_LOGI(LM_RCV_VID,
             "[%s] video_data: is_origin %d, idr %d, webrtc %d, frame_seq %u, n_pkts %u, n_pkts_fec %u, subseq %u, "
             "seq %u, expect_seq %u, len %u\n",
             ch->name_id, is_original ? 1 : 0, is_key ? 1 : 0, (int)(v->header.reserved & 1), v->header.frame_seq,
             v->header.n_pkts, (v->header.reserved & VIDEO_DATA4_RESERVED_FEC_PKG_CNT) >> 8, v->header.subseq,
             v->common.seq, s->pkt_seq, v->payload.count);
    if (!is_original) RTC_LOGI(LM_RCV_VID, "[%s] video rexfer pkt received, seq %d\n", ch->name_id, v->common.seq);
    if (!_decrypt(ch, v, now)) return;
    // Checked after decryption, since the payload type is read from the decrypted bytes: the low 7
    // bits of its second byte.
    if (v->payload.count < 12 || v->payload.values == nullptr) {
        RTC_LOGE(LM_RCV_VID, "[%s] Invalid video4 payload\n", ch->name_id);
        return;
    }
    const uint8_t pt = static_cast<const uint8_t *>(v->payload.values)[1] & 0x7F;
    const bool is_fec = _is_fec_pt(pt);
    if (!is_fec && !_is_media_pt(pt)) {
        RTC_LOGE(LM_RCV_VID, "[%s] Invalid payload type %d\n", ch->name_id, pt);
        return;
    }
    _account(ch, s, v, is_original, is_fec, now);
    // Bytes are already counted for a refused packet, but it is not queued.
    if (!_record_quality(s, v, is_original, now)) return;
    if (v->header.flags & VideoEngineFlagTekro) s->is_tekro = 1;
    if (v->header.reserved & VIDEO_DATA4_RESERVED_WEB_INTEROP) {
        s->is_webrtc = 1;
        webrtc_video_cache_process(&s->video_cache_q, v, !is_original, &now);
        return;
    }
    rtc_video_add_packet(s, v, is_original, is_key, now);
}

// The codec and the bandwidth estimate see every packet, even one dropped here. Example with 100
// expected: seq 98 is dropped as early; a non-key seq 103 is queued and triggers a request for 100
// to 102; a key-frame packet 103 goes on to insertion, where it may move the expectation.
void rtc_video_add_packet(user_video_stream *s, PVideoData4 *v, bool is_original, bool is_key_frame, huro_ts_t now)
{
    if (s == nullptr || v == nullptr) return;
    rtc_channel_t *ch = s->channel;
    const huro_ts_t now_v = now;
    s->codec = v->header.codec;
    video_stream_send_bandwidth_est(s, v, is_original, &now_v);
    if (s->s_flags & kWaitKeyFrame) {
        if (!is_key_frame) {
            rtc_video_send_intra_request(s, now);
            return;
        }
        s->s_flags &= ~kWaitKeyFrame;
        s->first_rcv_key_frame_seq = (int32_t)v->header.frame_seq;
        RTC_LOGN(LM_RCV_VID, "Video stream %u.%u, received key frame at %llu\n", s->user ? s->user->uid : 0,
                 s->stream_id, (unsigned long long)now);
    }
    const seq_t seq = v->common.seq;
    const uint16_t subseq = v->header.subseq;
    if (s->pkt_seq != VIDEO_PKT_SEQ_NONE) {
        const int16_t d = _seq_diff(seq, s->pkt_seq);
        if (d < 0) {
            RTC_LOGI(LM_RCV_VID, "drop an early pkt, frame_seq %d, seq %d, expected %d\n", (int)v->header.frame_seq,
                     seq, (int)s->pkt_seq);
            return;
        }
        if (d > 0 && !is_key_frame) {
            RTC_LOGI(LM_RCV_VID, "seq jump, seq %d, expected %d\n", seq, (int)s->pkt_seq);
            video_stream_insert_video_packet(s, v, false, &now_v);
            if (ch != nullptr && s->user != nullptr) rtc_user_send_video_rexfer_req(ch, s->user, s, now);
            return;
        }
    }
    const bool expected = s->pkt_seq == (uint32_t)seq;
    const bool none_expected = s->pkt_seq == VIDEO_PKT_SEQ_NONE;
    video_frame *f = video_stream_insert_video_packet(s, v, false, &now_v);
    if (f == nullptr) {
        // Only a refused expected packet moves the expectation: a refused key-frame packet ahead of it (mostly a
        // second copy) would otherwise skip the holes before it, and their repairs would be dropped as early.
        if ((expected || none_expected) && video_stream_find_frame_by_pkt_seq(s, (seq_t)(seq + 1)) == nullptr)
            video_stream_pkt_seq_move_forward(s, (seq_t)(seq + 1));
        return;
    }
    // Read again after the insertion, which is handed the stream.
    if (expected || s->pkt_seq == (uint32_t)seq) {
        RTC_LOGI(LM_RCV_VID, "auto fwd due to seq match, received %d, media %d, fec %d\n", f->n_pkts_received,
                 f->n_pkts_received_media, f->n_pkts_received_fec);
        video_stream_pkt_seq_auto_forward(s, f, (uint16_t)(subseq + 1));
    }
    // Delivery is only attempted once the frame could be handed over.
    if (_frame_has_enough(f) && ch != nullptr && s->user != nullptr)
        rtc_user_check_video_streams_queued_packets(ch, s->user, now);
}

// ---- Repair requests ----

void rtc_user_send_video_rexfer_req(rtc_channel_t *ch, rtc_user_t *user, user_video_stream *s, huro_ts_t now)
{
    // Asks for the holes between the expected sequence and the highest received: expected 100,
    // highest 105 checks 100 to 104. Each hole follows its own _schedule_request, a request holds
    // at most _request_room numbers, and the gap is armed only when something was sent.
    if (ch == nullptr || user == nullptr || s == nullptr || s->pkt_seq == VIDEO_PKT_SEQ_NONE) return;
    // Requests keep the gap from the last one sent, also across statistics readings (which clear the counter).
    if (now < s->next_retrans_req_should_at) return;
    const uint32_t room = _request_room(s->frame_pkt_num_max);
    std::vector<uint16_t> seqs;
    int span = _seq_diff(s->received_seq_max, s->pkt_seq);
    // No later packet reveals lost last packets of the newest frame, but its packet count does; once no first
    // transmission has come for a request gap they are walked too (before that they may still be in flight).
    if (now >= s->last_received_at + VIDEO_REXFER_REQ_GAP_MS) {
        if (const video_frame *f = video_stream_find_frame_by_pkt_seq(s, s->received_seq_max))
            span = std::max<int>(span, _seq_diff((uint16_t)(f->first_pkt_seq + f->n_pkts_total), s->pkt_seq));
    }
    for (int i = 0; i < span && seqs.size() < room; ++i) {
        const seq_t seq = (seq_t)(s->pkt_seq + i);
        if (video_stream_find_frame_by_pkt_seq(s, seq) != nullptr) continue;
        // The schedule slot is chosen by the low bits of the sequence.
        if (!_schedule_request(&s->video_frames_q.pkt_tc_pairs[seq & VIDEO_PKT_POSITION_MASK], now, ch->ms_drem_rtt))
            continue;
        s->n_retrans_req_recent += 1;
        RTC_LOGI(LM_RCV_VID, "video rexfer sent, seq %d\n", seq);
        seqs.push_back(seq);
    }
    if (seqs.empty()) return;
    s->next_retrans_req_should_at = now + VIDEO_REXFER_REQ_GAP_MS;
    _send_rexfer_req(ch, user->uid, s->stream_id, seqs, now);
    RTC_LOGI(LM_RCV_VID, "[%s] rtc send VideoRexferReq: pkt_exp_seq=%u\n", ch->name_id, s->pkt_seq);
}

// The interop stream's counterpart: it walks the cache's slots from its expected sequence up to
// its highest one, and returns early when the expectation is just past the highest (nothing
// missing).
void webrtc_user_send_video_rexfer_req(webrtc_video_cache_t *c, huro_ts_t now)
{
    if (c == nullptr || now == 0 || c->stream == nullptr || c->pkt_arr == nullptr) return;
    user_video_stream *s = c->stream;
    rtc_channel_t *ch = s->channel;
    if (ch == nullptr || s->user == nullptr || c->pkt_exp_seq == VIDEO_PKT_SEQ_NONE || c->pkt_cur_cnt == 0 ||
        c->pkt_exp_seq == (uint16_t)(c->pkt_max_seq + 1))
        return;
    if (now < c->next_retrans_req_should_at) return;
    const uint32_t room = _request_room(s->frame_pkt_num_max);
    std::vector<uint16_t> seqs;
    const int16_t span = _seq_diff(c->pkt_max_seq, c->pkt_exp_seq);
    for (int i = 0; i < span && seqs.size() < room; ++i) {
        const seq_t seq = (seq_t)(c->pkt_exp_seq + i);
        webrtc_video_packet_t *slot = &c->pkt_arr[seq & (WEBRTC_VIDEO_CACHE_PKT_SLOTS - 1)];
        // A slot is shared by sequences with the same low bits, so it only counts as received when
        // it holds this very sequence.
        if (slot->state == WEBRTC_VIDEO_PKT_SET && slot->pkt_seq == seq) continue;
        if (!_schedule_request(&slot->tc, now, ch->ms_drem_rtt)) continue;
        c->n_retrans_req_recent += 1;
        RTC_LOGI(LM_RCV_VID, "video rexfer sent, seq %d\n", seq);
        seqs.push_back(seq);
    }
    if (seqs.empty()) return;
    c->next_retrans_req_should_at = now + VIDEO_REXFER_REQ_GAP_MS;
    _send_rexfer_req(ch, s->user->uid, s->stream_id, seqs, now);
    RTC_LOGI(LM_RCV_VID, "[%s] webrtc send VideoRexferReq: pkt_exp_seq=%u\n", ch->name_id, c->pkt_exp_seq);
}

// Answers only requests addressed to this user, from the channel's own send stream. Every listed
// number is counted as received; an unknown one is skipped without using budget, and once the
// budget is spent the rest are only counted as capped.
void handle_PVideoRexferReq4(rtc_channel_t *ch, const PVideoRexferReq4 *req, huro_ts_t now)
{
    if (req->peer_uid != ch->uid) return;
    const uint8_t stream_id = req->stream_type & VIDEO4_TYPE_STREAM_ID_MASK;
    user_video_stream *s = video_streams_find_video_stream(&ch->video_stream_q, stream_id);
    if (s == nullptr) {
        RTC_LOGE(LM_SND_VID, "[%s] No stream with id %u\n", ch->name_id, stream_id);
        return;
    }
    rtc_user_t *requester = channel_find_online_rtc_user(ch, req->uid);
    uint32_t *used = nullptr;
    uint32_t room = _answer_room(ch, requester, now, &used);
    const uint8_t copies = _copies_by_loss(ch);
    const auto *seqs = static_cast<const uint16_t *>(req->seqs.values);
    uint32_t n_capped = 0;
    for (size_t i = 0; i < req->seqs.count; ++i) {
        s->n_retrans_req_received_recent += 1;
        const seq_t seq = seqs[i];
        video_frame *f = video_stream_find_frame_by_pkt_seq(s, seq);
        if (f == nullptr) {
            RTC_RATELIMIT_DEFINE(rs);
            RTC_LOG_LIMITED(&rs, LM_SND_VID, RTC_LOG_WARNING, "[%s] video rexfer req can't be handled, seq %u\n",
                            ch->name_id, seq);
            continue;
        }
        if (room == 0) {
            n_capped += 1;
            continue;
        }
        room -= 1;
        *used += 1;
        // The packet's position in its frame: seq 105 in a frame starting at 103 is 2.
        const uint16_t index = (uint16_t)(seq - f->first_pkt_seq);
        const quon_bytes_t &kept = f->pkts[index];
        PVideo4RexferRes res;
        huro_init_typed_obj(&PVideo4RexferRes_struct_type, &res);
        res.common = {ch->cid, ch->uid, seq, f->ts};
        res.res_common.req_ms = req->req_ms;
        res.header.frame_seq = f->frame_seq;
        res.header.n_pkts = f->n_pkts_total;
        res.header.subseq = index;
        // Key frames get a zero upper nibble, others 16 plus the stream id.
        res.header.video_type = (uint8_t)((f->is_key_frame ? 0 : 1) * 16 + stream_id);
        res.header.codec = f->codec;
        res.header.flags = VideoEngineFlagStdCodec | VideoEngineFlagHasIntraRequest;
        res.header.protocol_version = VIDEO4_HEADER_PROTOCOL_VERSION;
        // The kept copy carried no extension, so the answer carries none either.
        res.header.reserved = f->reserved & ~(uint32_t)VIDEO_DATA4_RESERVED_X;
        huro_dynamic_bytes_copy_data(&res.payload, kept.values, kept.count);
        s->n_retrans_recent += 1;
        s->n_send_retran_recent += 1;
        s->n_send_bytes_recent += kept.count;
        RTC_LOGI(LM_SND_VID, "[%s] video rexfer pkt sent, seq %u, frame_seq %u, rexfer cnt %u\n", ch->name_id, seq,
                 f->frame_seq, copies);
        for (uint8_t c = 0; c < copies; ++c) {
            // A failed copy is not counted in the channel's usage.
            if (!_send(ch, DREM_URI_VIDEO4_REXFER_RES, &PVideo4RexferRes_struct_type, "PVideo4RexferRes", &res))
                continue;
            ch->usage.drem_n_video_total_tx_pkts += 1;
            ch->usage.drem_n_video_tx_bytes += kept.count;
        }
        huro_fini_typed_obj(&PVideo4RexferRes_struct_type, &res);
    }
    if (n_capped != 0)
        RTC_LOGW(LM_SND_VID, "[%s] %u retransmissions for %u not sent: answer limit reached\n", ch->name_id, n_capped,
                 req->uid);
}

// ---- Intra requests ----

void rtc_video_do_send_intra_request(user_video_stream *s, huro_ts_t)
{
    // Sends the feedback record only; pacing and the key-frame wait are left to the callers.
    if (s == nullptr || s->channel == nullptr || s->user == nullptr) return;
    rtc_channel_t *ch = s->channel;
    PVideoRtcpFeedback fb;
    huro_init_typed_obj(&PVideoRtcpFeedback_struct_type, &fb);
    fb.cid = ch->cid;
    fb.uid = ch->uid;
    fb.peer_uid = s->user->uid;
    fb.uri = VIDEO_FEEDBACK_INTRA_REQUEST;
    huro_dynamic_bytes_copy_data(&fb.payload, kIntraPayload, sizeof kIntraPayload);
    _send(ch, DREM_URI_VIDEO_RTCP_FEEDBACK, &PVideoRtcpFeedback_struct_type, "PVideoRtcpFeedback", &fb);
    huro_fini_typed_obj(&PVideoRtcpFeedback_struct_type, &fb);
}

void rtc_video_stream_reset_state(user_video_stream *s, huro_ts_t)
{
    // Already waiting leaves everything as it is, so repeated requests do not clear the state
    // again.
    if (s == nullptr || (s->s_flags & kWaitKeyFrame)) return;
    s->s_flags = kWaitKeyFrame;
    s->pkt_seq = VIDEO_PKT_SEQ_NONE;
    s->second_rcv_key_frame_seq = -1;
    s->n_k_frames_to_user = 0;
}

// Paced by next_idr_should_at, then the stream waits for a key frame and drops all other packets
// until one arrives.
void rtc_video_send_intra_request(user_video_stream *s, huro_ts_t now)
{
    if (s == nullptr || s->channel == nullptr) return;
    if (now < s->next_idr_should_at) {
        RTC_LOGD(LM_RCV_VID, "It's not time yet for idr\n");
        return;
    }
    rtc_video_do_send_intra_request(s, now);
    rtc_video_stream_reset_state(s, now);
    s->n_key_req_sent_recent += 1;
    s->next_idr_should_at = now + _intra_gap(s->channel);
    RTC_LOGI(LM_RCV_VID, "send intra request, drem_rtt %d\n", (int)s->channel->ms_drem_rtt);
}

// Paced separately on the cache, which also forgets its expected sequence so it restarts from the
// next packet.
void webrtc_video_send_intra_request(webrtc_video_cache_t *c, huro_ts_t now)
{
    if (c == nullptr || c->stream == nullptr || c->stream->channel == nullptr) return;
    if (now < c->next_intra_req_should_at) return;
    user_video_stream *s = c->stream;
    rtc_video_do_send_intra_request(s, now);
    rtc_video_stream_reset_state(s, now);
    c->frm_flag = 1;
    c->pkt_exp_seq = VIDEO_PKT_SEQ_NONE;
    c->n_intra_req_sent_recent += 1;
    c->next_intra_req_should_at = now + _intra_gap(s->channel);
}

// Incoming intra requests from any sender: the application is asked at most once per
// VIDEO_INTRA_REQ_GAP_MS for the whole channel, always for stream 0; the log line comes before the
// pacing.
void rtc_video_deliver_intra_request(rtc_channel_t *ch, uint32_t from_uid, const char *source, huro_ts_t now)
{
    RTC_LOGI(LM_SND_VID, "[%s] Got idr from %u %s\n", ch->name_id, from_uid, source);
    if (now < ch->next_intra_req_to_user_at) return;
    service_on_key_frame_gen_req(ch->service, ch, from_uid, 0);
    ch->next_intra_req_to_user_at = now + VIDEO_INTRA_REQ_GAP_MS;
}

void handle_PVideoSwitchStreamReq(rtc_channel_t *ch, const PVideoSwitchStreamReq *req, huro_ts_t now)
{
    if (req->peer_uid != ch->uid) return;
    // Only the two send streams exist: a request for another id creates nothing.
    static_assert(sizeof(rtc_channel_t::next_switch_req_to_user_at) / sizeof(huro_ts_t) == CHANNEL_VIDEO_STREAMS);
    // Only the low 8 bits of the stream type are used.
    const uint8_t stream_id = (uint8_t)(req->streamType & 0xFF);
    if (stream_id >= CHANNEL_VIDEO_STREAMS) return;
    // Each request asks the application for a key frame: only users of the channel may, and a stream
    // is asked at most once per 500 ms (like the intra requests of the feedback), whoever asks.
    const bool user = channel_find_online_rtc_user(ch, req->uid) != nullptr;
    if (!user || now < ch->next_switch_req_to_user_at[stream_id]) {
        ch->n_switch_req_dropped++;
        RTC_RATELIMIT_DEFINE(rs);
        RTC_LOG_LIMITED(&rs, LM_SND_VID, RTC_LOG_INFO, "[%s] switch-stream request from %u dropped (%s), %u so far\n",
                        ch->name_id, req->uid, user ? "paced" : "not a user", ch->n_switch_req_dropped);
        return;
    }
    ch->next_switch_req_to_user_at[stream_id] = now + VIDEO_INTRA_REQ_GAP_MS;
    service_on_key_frame_gen_req(ch->service, ch, req->uid, stream_id);
}

void handle_PVelmoRTCPToClient(rtc_channel_t *ch, const PVelmoRTCPToClient *rec, huro_ts_t now)
{
    // At least 5 bytes: two for the signature, the type in the low 7 bits of the third, and a
    // body. Types 3 (intra) and 4 or 8 (uplink bandwidth feedback, the whole payload included) are
    // used; others are logged and ignored.
    const auto *p = static_cast<const uint8_t *>(rec->payload.values);
    const uint32_t n = rec->payload.count;
    if (n <= 4 || p == nullptr) {
        RTC_LOGW(LM_BWE, "[%s] Parse rtcp len %u < %u failed\n", ch->name_id, n, 5u);
        RTC_LOGW(LM_BWE, "[%s] Parse rtcp feedback failed\n", ch->name_id);
        return;
    }
    const uint16_t sig = (uint16_t)(p[0] | p[1] << 8);
    if (sig != kBackChannelSignature) {
        RTC_LOGW(LM_BWE, "[%s] Parse rtcp signature %x failed\n", ch->name_id, sig);
        RTC_LOGW(LM_BWE, "[%s] Parse rtcp feedback failed\n", ch->name_id);
        return;
    }
    const uint8_t type = p[2] & 0x7F;
    if (type == 3) {
        rtc_video_deliver_intra_request(ch, rec->uid, "PVelmoRTCPToClient", now);
    } else if (type == 4 || type == 8) {
        if (!ch->bandwidth_est_opt.enable_bandwidth_est_uplink || ch->send_side_cc_ == nullptr) return;
        VelmoFeedback fb{};
        fb.time = (int64_t)now;
        fb.payload_values = p;
        fb.payload_len = n;
        SendSideCongestionController_OnVelmoFeedback(ch->send_side_cc_, &fb);
    } else {
        RTC_LOGD(LM_BWE, "[%s] No support PVelmoRTCPToClient:%u\n", ch->name_id, type);
    }
}

// True for each of the four known uris, even when it was ignored; false only for another uri, so
// the caller can tell.
bool rtc_video_handle_feedback(rtc_channel_t *ch, const PVideoRtcpFeedback *fb, huro_ts_t now)
{
    switch (fb->uri) {
        case VIDEO_FEEDBACK_INTRA_REQUEST:
        case VIDEO_FEEDBACK_INTRA_REQUEST_QUICK:
            rtc_video_deliver_intra_request(ch, fb->uid, "PVideoRtcpFeedback", now);
            return true;
        case VIDEO_FEEDBACK_GOODBAD_PIC:
        case VIDEO_FEEDBACK_BANDWIDTH_ESTIMATION: {
            if (!ch->bandwidth_est_opt.enable_bandwidth_est_downlink || ch->send_side_cc_ == nullptr) return true;
            // Feedback of a uid that is not in the channel would steer our sending rate: ignored.
            if (channel_find_online_rtc_user(ch, fb->uid) == nullptr) {
                RTC_LOGD(LM_BWE, "[%s] feedback from %u, not a user of the channel, ignored\n", ch->name_id, fb->uid);
                return true;
            }
            VelmoFeedback msg{};
            msg.time = (int64_t)now;
            msg.cid = fb->cid;
            msg.uid = fb->uid;
            msg.uri = fb->uri;
            msg.payload_values = static_cast<const uint8_t *>(fb->payload.values);
            msg.payload_len = fb->payload.count;
#ifdef VELMO_TESTING
            s_feedback_to_cc.fetch_add(1);
#endif
            SendSideCongestionController_OnVelmoFeedback(ch->send_side_cc_, &msg);
            return true;
        }
        default:
            return false;
    }
}

// ---- Delivery ----

void service_deliver_video_frame(rtc_channel_t *ch, rtc_user_t *user, user_video_stream *s, video_frame *f, bool,
                                 const huro_ts_t *now_p)
{
    // Hands one frame to the application and updates the stream's delivery state and statistics;
    // the frame is only read, its removal from the queue is left to the caller.
    const huro_ts_t now = *now_p;
    RTC_LOGD(LM_RCV_VID, "[%s] deliver, frame_seq %d, idr %d, n_pkts_total %d, n_pkts_media %d\n", ch->name_id,
             (int)f->frame_seq, f->is_key_frame, f->n_pkts_total, f->n_pkts_media);
    video_stream_send_goodbad_pic(s, f, true, now_p);
    PACKETIZER_TYPE format = PACKETIZER_TYPE_GENERIC;
    // H.264 and H.265 packetization apply only from VIDEO_PROTOCOL_VERSION_CODEC on; otherwise the
    // generic one does.
    if (f->protocol_version >= VIDEO_PROTOCOL_VERSION_CODEC) {
        if (f->codec == 2) format = PACKETIZER_TYPE_H264;
        if (f->codec == 3) format = PACKETIZER_TYPE_H265;
    }
    size_t size = 0;
    uint8_t *data = video_frame_regroup_pkts(f, format, &size);
    if (data == nullptr || size == 0) {
        RTC_LOGW(LM_RCV_VID, "[%s] regroup_video_frame_data failed.\n", ch->name_id);
        huro_free(data);
        return;
    }
    const auto data_type = (video_data_type_e)video_codec_to_outer(f->codec);
    if (ch->first_video_frame) {
        ch->first_video_frame = 0;
        // The frames go to the application still encoded: no size to report.
        const int64_t peer = user != nullptr ? user->uid : 0;
        kovra_report_first_video_frame_decoded_event(ch, 0, 0, peer, now_p);
        kovra_report_first_video_frame_drawed_event(ch, 0, 0, peer, now_p);
        RTC_LOGD(LM_RCV_VID, "[%s] Report first video frame decoded & drawed\n", ch->name_id);
    }
    // A statistics reading clears the frame count, so the first frame after it restarts the byte
    // count.
    s->n_bytes_to_user_recent = s->n_frames_to_user_recent == 0 ? (uint32_t)size : s->n_bytes_to_user_recent + size;
    s->n_frames_to_user_recent += 1;
    if (f->is_key_frame) {
        s->n_k_frames_to_user += 1;
        if (s->n_k_frames_to_user >= 2) {
            // Local time since the last delivered frame over the remote time between the two
            // frames, x 1024: 2000 ms locally against 1000 remotely gives 2048; equal remote times
            // give 1024.
            const uint16_t dts = (uint16_t)(f->ts - s->last_to_user_ts);
            s->latest_local_remote_ts_ratio =
                dts == 0 ? 1024u : (uint32_t)((uint32_t)now - (uint32_t)s->last_to_user_at) * 1024u / dts;
        }
    }
    // The first packet of a stream already stamps last_to_user_at (the flush measures from it): a gap is only
    // a freeze once a frame has been delivered.
    if (s->last_to_user_at != 0 && s->n_xfer_frames != 0) {
        const huro_ts_t gap = now - s->last_to_user_at;
        // The buckets nest: a 700 ms gap counts in all three, 550 ms in the 500 and 200 ones, 300
        // ms in the 200 one.
        if (gap > 600) {
            s->freeze_time_600ms += gap, s->freeze_count_600ms += 1;
            s->freeze_time_500ms += gap, s->freeze_count_500ms += 1;
            s->freeze_time_200ms += gap, s->freeze_count_200ms += 1;
        } else if (gap > 500) {
            s->freeze_time_500ms += gap, s->freeze_count_500ms += 1;
            s->freeze_time_200ms += gap, s->freeze_count_200ms += 1;
        } else if (gap > 200) {
            s->freeze_time_200ms += gap, s->freeze_count_200ms += 1;
        }
    }
    s->last_send_frame_seq = f->frame_seq;
    s->last_to_user_at = now;
    s->last_to_user_ts = f->ts;
    s->n_xfer_frames += 1;

    // The video producer: jitter and loss, the downlink cost, the picture size of a key frame, then the queue.
    jitter_calculator_update(&s->jitter_calculator, f->ts, now_p);
    seq_lost_calculator_update(&s->lost_calculator, (uint16_t)f->frame_seq);
    s->downlink_process_total_cost_ms += (uint32_t)(now >= f->queued_ts ? now - f->queued_ts : 0);
    s->downlink_frame_total += 1;
    if (f->is_key_frame && user != nullptr) {
        int h = 0, w = 0;
        // The picture size is read from at most the first 56 bytes of a key frame, and only a
        // positive height and width replace the stored ones.
        if (get_video_resolution(data, std::min<size_t>(size, 56), &h, &w, data_type) == 0 && h > 0 && w > 0) {
            user->video_height = (uint32_t)h;
            user->video_width = (uint32_t)w;
        }
    }
    video_frame_info_t info{};
    info.data_type = data_type;
    info.stream_type = (video_stream_type_e)s->stream_id;
    info.frame_type = f->is_key_frame ? VIDEO_FRAME_KEY : VIDEO_FRAME_DELTA;
    service_cbq_deliver_video(ch->service, ch, user != nullptr ? user->uid : 0, f->ts, &info, data, size);
}

void rtc_user_check_video_streams_queued_packets(rtc_channel_t *ch, rtc_user_t *user, huro_ts_t now)
{
    if (ch == nullptr || user == nullptr) return;
    struct list_head *pos;
    list_for_each(pos, &user->video_streams_q.head)
    {
        // Interop streams too: their cache hands ordered packets to the same frame queue.
        _deliver_stream(ch, user, list_entry(pos, user_video_stream, node), now);
    }
}

// Skipped for offline, video-muted or unsubscribed users. Each stream asks for its missing packets
// (interop streams through their cache, which also delivers what it has in order), then every
// stream retries delivery.
void rtc_user_video_on_timer(rtc_channel_t *ch, rtc_user_t *user, huro_ts_t now)
{
    if (ch == nullptr || user == nullptr || (user->user_flags & (RTC_USER_FLAG_OFFLINE | RTC_USER_FLAG_VIDEO_MUTED)))
        return;
    if (!rtc_user_is_subscribe_video(user)) return;
    const huro_ts_t now_v = now;
    struct list_head *pos;
    list_for_each(pos, &user->video_streams_q.head)
    {
        auto *s = list_entry(pos, user_video_stream, node);
        if (s->is_webrtc) {
            webrtc_user_send_video_rexfer_req(&s->video_cache_q, now);
            webrtc_video_cache_check_deliver(&s->video_cache_q, &now_v);
        } else {
            rtc_user_send_video_rexfer_req(ch, user, s, now);
        }
    }
    rtc_user_check_video_streams_queued_packets(ch, user, now);
}

// A uid of 0 asks every user of the channel; an unknown non-zero uid returns -1. A user without
// the stream is only logged, and each request is subject to the stream's intra pacing.
int channel_request_video_key_frame(rtc_channel_t *ch, uint32_t uid, uint8_t stream_id, huro_ts_t now)
{
    auto one = [&](rtc_user_t *u) {
        user_video_stream *s = video_streams_find_video_stream(&u->video_streams_q, stream_id);
        if (s == nullptr) {
            RTC_LOGN(LM_API, "No stream %u for user %u!\n", stream_id, u->uid);
            return;
        }
        RTC_LOGD(LM_RCV_VID, "user req key frame\n");
        rtc_video_send_intra_request(s, now);
    };
    if (uid != 0) {
        rtc_user_t *u = channel_find_rtc_user(ch, uid);
        if (u == nullptr) {
            RTC_LOGW(LM_API, "No remote user %u\n", uid);
            return -1;
        }
        one(u);
        return 0;
    }
    struct list_head *pos;
    list_for_each(pos, &ch->rtc_users.head) one(list_entry(pos, rtc_user_t, node));
    return 0;
}

// ---- Table entries ----

void handle_PVideoData4_packet(rtc_channel_t *ch, const huro_sk_addr_t *, uint16_t server_type, huro_psb_t *psb,
                               const huro_ts_t *now_p)
{
    // The table entries decode the record and hand it to the matching handler when the channel may
    // act on it; the record is released after the handler returns.
    _decode_and_handle<PVideoData4>(ch, server_type, psb, &PVideoData4_struct_type, "PVideoData4",
                                    [&](PVideoData4 *r) { handle_PVideoData4(ch, r, *now_p); });
}

void handle_PVideo4RexferRes_packet(rtc_channel_t *ch, const huro_sk_addr_t *, uint16_t server_type, huro_psb_t *psb,
                                    const huro_ts_t *now_p)
{
    _decode_and_handle<PVideo4RexferRes>(ch, server_type, psb, &PVideo4RexferRes_struct_type, "PVideo4RexferRes",
                                         [&](PVideo4RexferRes *r) { handle_PVideo4RexferRes(ch, r, *now_p); });
}

void handle_PVideoRexferReq4_packet(rtc_channel_t *ch, const huro_sk_addr_t *, uint16_t server_type, huro_psb_t *psb,
                                    const huro_ts_t *now_p)
{
    _decode_and_handle<PVideoRexferReq4>(ch, server_type, psb, &PVideoRexferReq4_struct_type, "PVideoRexferReq4",
                                         [&](PVideoRexferReq4 *r) { handle_PVideoRexferReq4(ch, r, *now_p); });
}

void handle_PVideoSwitchStreamReq_packet(rtc_channel_t *ch, const huro_sk_addr_t *, uint16_t server_type,
                                         huro_psb_t *psb, const huro_ts_t *now_p)
{
    _decode_and_handle<PVideoSwitchStreamReq>(
        ch, server_type, psb, &PVideoSwitchStreamReq_struct_type, "PVideoSwitchStreamReq",
        [&](PVideoSwitchStreamReq *r) { handle_PVideoSwitchStreamReq(ch, r, *now_p); });
}

void handle_PVelmoRTCPToClient_packet(rtc_channel_t *ch, const huro_sk_addr_t *, uint16_t server_type,
                                      huro_psb_t *psb, const huro_ts_t *now_p)
{
    _decode_and_handle<PVelmoRTCPToClient>(ch, server_type, psb, &PVelmoRTCPToClient_struct_type,
                                           "PVelmoRTCPToClient",
                                           [&](PVelmoRTCPToClient *r) { handle_PVelmoRTCPToClient(ch, r, *now_p); });
}

}  // extern "C"

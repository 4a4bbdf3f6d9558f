// The channel's outbound media. Every packet that leaves here is either encrypted (when the channel
// encrypts) or not sent at all: a failed encryption drops the packet and counts it, so media never goes
// out in clear by accident. A send that reaches no drem server is not counted as sent.
#include "rtc_channel_media.h"

#include <errno.h>
#include <string.h>

#include <atomic>

#include "congestion_controller/send_side_congestion_controller.h"
#include "crypto/rtc_crypt.h"
#include "kovra/kovra_report.h"
#include "huro_mm.h"
#include "rtc_channel_drem.h"
#include "rtc_log.h"
#include "rtp_packet.h"
#include "video_stream.h"

namespace {

#ifdef VELMO_TESTING
// Test builds only: while set, channel_media_encrypt wipes the payload and reports failure without
// calling the cipher.
std::atomic<bool> s_fail_encrypt{false};
// Counts OnSentFrame calls across every channel in the process; it is atomic so a test thread can
// read it.
std::atomic<uint64_t> s_sent_frames{0};
#endif

// True only in cst_joined with the given mute bit clear. Both video send steps check it, so a
// muted or unjoined channel neither sends nor advances its frame counters.
bool _joined_unmuted(const rtc_channel_t *ch, uint32_t mute_flag)
{
    return ch->state == cst_joined && (ch->flags & mute_flag) == 0;
}

}  // namespace

// A null crypt_obj, or one whose m_enable is clear, means packets go out without encryption.
bool channel_media_encrypting(const rtc_channel_t *ch)
{
    return ch->crypt_obj != nullptr && ch->crypt_obj->m_enable;
}

namespace {

}  // namespace

// Encrypts `payload` in place. On failure the payload is left empty (the cipher wipes the clear bytes) and
// the failure is counted in the channel's trivial errors.
bool channel_media_encrypt(rtc_channel_t *ch, rtc_packet_type_t type, uint16_t seq, uint64_t sent_ts, quon_bytes_t *payload)
{
    // The cipher works on a whole rtc_packet_t, so type, uid, seq and send time travel with the
    // payload. The payload buffer is moved in with take, not copied.
    rtc_packet_t pkt{};
    pkt.type = type;
    pkt.uid = ch->uid;
    pkt.seq = seq;
    pkt.sent_ts = sent_ts;
    huro_dynamic_array_take(&pkt.payload, payload);
    int rc;
#ifdef VELMO_TESTING
    // Freeing the payload here mimics the cipher wiping it, so the failure path below sees the
    // same empty payload as a real failure.
    if (s_fail_encrypt.load()) {
        huro_fini_typed_obj(&huro_dynamic_bytes_type, &pkt.payload);
        rc = -1;
    } else
#endif
        rc = crypt_obj_encrypt_pkt(ch->crypt_obj, &pkt);
    // The cipher may have moved the bytes: take the payload back in both outcomes.
    huro_dynamic_array_take(payload, &pkt.payload);
    // On failure the payload is freed so no clear bytes stay with the caller. The error counter is
    // later taken into the snapshot's n_trivial_err by channel_statistic.
    if (rc == 0) return true;
    huro_fini_typed_obj(&huro_dynamic_bytes_type, payload);
    ch->n_recent_trivial_err += 1;
    return false;
}

namespace {

// Ids of CHANNEL_VIDEO_STREAMS (2) or more return nullptr before the service lookup, even when
// create is true.
user_video_stream *_local_video_stream(rtc_channel_t *ch, uint8_t stream_id, bool create)
{
    if (stream_id >= CHANNEL_VIDEO_STREAMS) return nullptr;
    return service_video_streams_get_video_stream_local(ch->service, ch, &ch->video_stream_q, stream_id, create);
}

// fec_ratios is stored untyped on the channel and stays null until channel_reset_fec_ratio
// allocates it.
channel_fec_ratios_t *_ratios(const rtc_channel_t *ch)
{
    return static_cast<channel_fec_ratios_t *>(ch->fec_ratios);
}

// This is the bandwidth-change callback given to every fec_ratio_init. Its body does nothing, so
// ratio changes do not reach the channel through it.
void _on_bw_changed_by_fec(void *, uint8_t) {}

}  // namespace

extern "C" {

// ---- Local send streams ----

void channel_local_video_streams_cleanup(rtc_channel_t *ch, bool free_streams)
{
    // Local records are freed, not recycled: the recycled list is released by the remote-users unit, which
    // may not run in this process.
    service_video_streams_cleanup(nullptr, &ch->video_stream_q, free_streams);
}

// Audio is aged first, then each local video stream. Frames leave in lowest-seq order until one is
// young enough. Example with max_age_ms 1000 and now 5000: frames queued at 3999 or 4000 are
// dropped (4000 + 1000 is not above 5000), and one queued at 4001 stops the loop.
void channel_age_kept_media(rtc_channel_t *ch, huro_ts_t now, uint32_t max_age_ms)
{
    channel_age_kept_audio(ch, now, max_age_ms);
    struct list_head *pos;
    list_for_each(pos, &ch->video_stream_q.head)
    {
        user_video_stream *s = list_entry(pos, user_video_stream, node);
        while (s->video_frames_q.count > 0) {
            video_frame *f = video_frames_q_get_min_seq_frame(&s->video_frames_q);
            if (f == nullptr || f->queued_ts + max_age_ms > now) break;
            // A negative result from removal falls back to deleting the frame outright.
            if (video_stream_remove_frame(s, f) < 0) video_stream_delete_frame(s, f);
        }
    }
}

// The stream is created when absent, so a key request that arrives before any video is sent is
// still counted. The six-second snapshot takes this count into n_key_req_recv.
bool channel_video_stream_count_key_req(rtc_channel_t *ch, uint8_t stream_id)
{
    user_video_stream *s = _local_video_stream(ch, stream_id, true);
    if (s == nullptr) return false;
    s->n_key_req_recv_recent += 1;
    return true;
}

// ---- Video ----

void channel_xfer_video_packet(void *channel, uint8_t stream_id, PVideoData4 *req, uint8_t is_end_of_frame,
                               uint8_t is_media, const huro_ts_t *now_p)
{
    rtc_channel_t *ch = static_cast<rtc_channel_t *>(channel);
    // The paced sender passes the channel as void*. A null channel, request or clock ends the call
    // silently.
    if (ch == nullptr || req == nullptr || now_p == nullptr) return;
    // This check runs before a sequence number is used, so packets dropped while muted leave no
    // gap in seq.
    if (!_joined_unmuted(ch, CHANNEL_FLAG_LOCAL_VIDEO_MUTED)) return;
    user_video_stream *s = _local_video_stream(ch, stream_id, true);
    if (s == nullptr) {
        RTC_LOGE(LM_SND_VID, "[%s] create or get video stream failed.\n", ch->name_id);
        return;
    }
    const huro_ts_t now = *now_p;
    const uint32_t size = req->payload.count;
    // The per-channel maximum starts over whenever this stream's period byte counter is zero,
    // which happens after a snapshot takes it. It is stored in 16 bits.
    if (s->n_xfer_bytes_recent == 0 || size > ch->n_sent_pkt_bytes_max) ch->n_sent_pkt_bytes_max = (uint16_t)size;

    req->common.cid = ch->cid;
    req->common.uid = ch->uid;
    req->common.seq = (seq_t)s->pkt_seq;
    // The stream's packet counter wraps from 65535 to 0 through the uint16 cast.
    s->pkt_seq = (uint16_t)(s->pkt_seq + 1);
    // Only the low 16 bits of the millisecond clock go on the wire.
    req->common.sent_ts = (uint16_t)now;
    req->header.frame_seq = s->frame_seq;
    if (ch->bandwidth_est_opt.enable_bandwidth_est_downlink) req->header.flags |= VIDEO4_FLAG_TEKRO;

    // The controller hears of the packet before encryption and before the send. A packet that
    // later fails either step is still reported as sent.
    if (ch->bandwidth_est_opt.enable_bandwidth_est && ch->send_side_cc_ != nullptr) {
        // Only the high stream's frames drive the estimator's frame clock.
        if (req->header.subseq == 0 && stream_id == 0) {
            SentFrame frame{(int64_t)now, (int64_t)s->frame_seq};
            SendSideCongestionController_OnSentFrame(ch->send_side_cc_, &frame);
#ifdef VELMO_TESTING
            s_sent_frames.fetch_add(1);
#endif
        }
        SentPacket packet{(int64_t)now, (int64_t)req->common.seq};
        SendSideCongestionController_OnSentPacket(ch->send_side_cc_, &packet);
    }

    if (channel_media_encrypting(ch)) {
        if (!channel_media_encrypt(ch, RTC_PACKET_TYPE_VIDEO, req->common.seq, now, &req->payload)) {
            RTC_RATELIMIT_DEFINE(rs);
            RTC_LOG_LIMITED(&rs, LM_SND_VID, RTC_LOG_ERROR, "[%s] encrypt video data failed, packet dropped\n",
                            ch->name_id);
            // The frame seq still advances when the dropped packet ends a frame, so the next frame
            // does not reuse this frame's sequence.
            if (is_end_of_frame) channel_inc_video_stream_frame_seq(ch, stream_id);
            return;
        }
        // This reserved bit tells the receiver that the payload is encrypted.
        req->header.reserved |= VIDEO_DATA4_RESERVED_ENCRYPTED;
    }

    RTC_LOGI(LM_SND_VID, "[%s] video pkt sent: frame_seq=%u seq=%u[%u:%u] len=%u\n", ch->name_id,
             req->header.frame_seq, req->common.seq, req->header.subseq, req->header.n_pkts, req->payload.count);
    // A negative result means the packet was not sent. In that case nothing is counted, no
    // first-packet event fires and no retransmission copy is kept.
    const ssize_t rc = ____channel_send_typed_req_to_peers(ch, DREM_SERVER_TYPE, DREM_URI_VIDEO_DATA4,
                                                           &PVideoData4_struct_type, "PVideoData4", req, 0);
    if (rc < 0) {
        RTC_LOGE(LM_SND_VID, "[%s] send video to peers failed, errno=%d\n", ch->name_id, errno);
    } else {
        // n is read after encryption, so both the sent and the orig byte counters hold the
        // encrypted size.
        const uint32_t n = req->payload.count;
        ch->usage.drem_n_video_total_tx_pkts += 1;
        ch->usage.drem_n_video_tx_bytes += n;
        ch->usage.drem_n_video_tx_orig_bytes += n;
        s->n_xfer_bytes_recent += n;
        s->n_xfer_origin_bytes_recent += n;
        s->n_xfer_bytes += n;
        s->n_xfer_packets += 1;
        // n_xfer_packets reaches 1 only on this stream record's first successful send, so the
        // first-packet event fires once per record.
        if (s->n_xfer_packets == 1) {
            const first_video_packet_sent_event_data_t ev{req->header.codec};
            kovra_report_first_video_packet_sent_event(ch, &ev, now_p);
        }
        // is_media splits the bytes between the media and FEC period counters that the snapshot
        // turns into kbps_origin_med and kbps_origin_fec.
        if (is_media)
            s->n_xfer_origin_med_bytes_recent += n;
        else
            s->n_xfer_origin_fec_bytes_recent += n;
        // A copy stays for retransmission answers (aged out by the joined tick).
        video_stream_insert_video_packet(s, req, true, now_p);
        // The maximum only grows; zero means no packet has set it yet.
        if (s->frame_pkt_num_max == 0 || req->header.n_pkts > s->frame_pkt_num_max) {
            s->frame_pkt_num_max = req->header.n_pkts;
            RTC_LOGI(LM_SND_VID, "[%s] frame_pkt_num_max updated to %u\n", ch->name_id, s->frame_pkt_num_max);
        }
    }
    // The end of a frame advances the frame seq whether or not the send succeeded.
    if (is_end_of_frame) channel_inc_video_stream_frame_seq(ch, stream_id);
}

void channel_inc_video_stream_frame_seq(rtc_channel_t *ch, uint8_t stream_id)
{
    // When muted or unjoined, the frame seq and both frame counters stay put. The snapshot divides
    // n_frames_send_recent by 6 to get a frame rate.
    if (!_joined_unmuted(ch, CHANNEL_FLAG_LOCAL_VIDEO_MUTED)) return;
    user_video_stream *s = _local_video_stream(ch, stream_id, true);
    if (s == nullptr) return;
    s->frame_seq += 1;
    s->n_xfer_frames += 1;
    s->n_frames_send_recent += 1;
}

void channel_statistic_update_send_video(rtc_channel_t *ch, uint8_t stream_id, const quon_bytes_t *pkts,
                                         const fec_info_t *fec_info)
{
    // The stream is created even when pkts or fec_info is null.
    user_video_stream *s = _local_video_stream(ch, stream_id, true);
    if (s == nullptr) {
        RTC_LOGE(LM_SND_VID, "[%s] create or get video stream failed.\n", ch->name_id);
        return;
    }
    if (pkts == nullptr || fec_info == nullptr) return;
    // pkts holds all_pkt_num entries, media first and FEC after. Example: all 5, med 3, 1000 bytes
    // each gives send 5000, med 3000 and FEC 2000. channel_statistic_update reads and clears these
    // per-second counters.
    for (uint32_t i = 0; i < fec_info->all_pkt_num; ++i) {
        const uint32_t n = pkts[i].count;
        s->n_send_bytes_recent += n;
        s->n_send_origin_bytes_recent += n;
        if (i < fec_info->med_pkt_num) {
            s->n_send_med_bytes_recent += n;
            s->n_send_origin_med_bytes_recent += n;
        } else {
            s->n_send_origin_fec_bytes_recent += n;
        }
    }
    // The package counts are uint8 and wrap at 256; _update_local_video zeroes them every second.
    s->media_pkg_num = (uint8_t)(s->media_pkg_num + fec_info->med_pkt_num);
    s->fec_pkg_num = (uint8_t)(s->fec_pkg_num + fec_info->fec_pkt_num);
}

// ---- Bandwidth limits and FEC ratios ----

void channel_config_bwe_params(rtc_channel_t *ch)
{
    if (ch == nullptr) {
        RTC_LOGC(LM_BWE, "Check (%s) error\n", "ch");
        return;
    }
    RTC_LOGC(LM_BWE, "[%s] config bwe params: start=%lld min=%lld max=%lld\n", ch->name_id, (long long)ch->bwe_start_bps,
             (long long)ch->bwe_min_bps, (long long)ch->bwe_max_bps);
    // Only min ≤ max, max > 0 and start ≤ max are accepted. Example: start 500000, min 100000, max
    // 2000000 passes, while max 0 fails. Values are narrowed to int32. A valid set with no
    // controller does nothing.
    if (ch->bwe_min_bps <= ch->bwe_max_bps && ch->bwe_max_bps > 0 && ch->bwe_start_bps <= ch->bwe_max_bps) {
        if (ch->send_side_cc_ != nullptr)
            SendSideCongestionController_SetBweBitrates(ch->send_side_cc_, (int32_t)ch->bwe_start_bps,
                                                        (int32_t)ch->bwe_min_bps, (int32_t)ch->bwe_max_bps);
        return;
    }
    RTC_LOGE(LM_BWE, "[%s] Check bwe param failed!\n", ch->name_id);
}

// Ratios are allocated on first use. If calloc fails, the channel keeps no ratios and video ratio
// reads give 0.
void channel_reset_fec_ratio(rtc_channel_t *ch)
{
    channel_fec_ratios_t *r = _ratios(ch);
    if (r == nullptr) {
        r = static_cast<channel_fec_ratios_t *>(huro_calloc(1, sizeof(channel_fec_ratios_t)));
        if (r == nullptr) return;
        fec_ratio_init(&r->audio, _on_bw_changed_by_fec, ch);
        for (fec_ratio_t &v : r->video) fec_ratio_init(&v, _on_bw_changed_by_fec, ch);
        ch->fec_ratios = r;
    }
    // Only the audio actual ratio is reset.
    r->audio.actual_ratio = 0;
    for (fec_ratio_t &v : r->video) {
        v.actual_ratio = v.target_ratio = 0;
        // A negative configured ratio, such as the -1 that channel_statistic_update treats as
        // adaptive, leaves the video ratios at 0.
        if (ch->fec_config.ratio >= 0) v.actual_ratio = v.target_ratio = (uint8_t)ch->fec_config.ratio;
    }
}

void channel_fec_ratios_fini(rtc_channel_t *ch)
{
    huro_free(ch->fec_ratios);
    // The pointer is cleared so a later reset allocates afresh and _ratios reads null.
    ch->fec_ratios = nullptr;
}

uint8_t channel_video_fec_ratio(const rtc_channel_t *ch, uint8_t stream_id)
{
    const channel_fec_ratios_t *r = _ratios(ch);
    // No ratios, or an id of 2 or more, gives 0.
    if (r == nullptr || stream_id >= CHANNEL_VIDEO_STREAMS) return 0;
    return r->video[stream_id].actual_ratio;
}

#ifdef VELMO_TESTING
void channel_media_test_fail_encrypt(bool fail)
{
    s_fail_encrypt.store(fail);
}

uint64_t channel_media_test_sent_frames(void)
{
    return s_sent_frames.load();
}
#endif

}  // extern "C"

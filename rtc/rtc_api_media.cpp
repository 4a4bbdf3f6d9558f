// The public media calls: audio and video frames, key-frame requests, bandwidth limits, FEC and media-control
// messages. The two send calls check, copy and (video) packetise on the caller's thread while holding the
// read side of the channel guard (rtc_channel.h); they release it before queueing, so a full service queue
// never holds the service thread up. Video frames of all threads pass one send mutex from the frame clock to
// the queue, so their RTP timestamps and their order in the queue agree.
#include <errno.h>
#include <string.h>

#include <mutex>

#include "audio/audio_codec.h"
#include "audio/audio_common.h"
#include "audio/audio_downlink_3a.h"
#include "audio/audio_stream.h"
#include "average.h"
#include "helper.h"
#include "huro_mm.h"
#include "huro_mpq.h"
#include "huro_time.h"
#include "payload.h"
#include "rsfec/rsfec.h"
#include "rtc_callback_queue.h"
#include "rtc_channel.h"
#include "rtc_channel_media.h"
#include "rtc_enum.h"
#include "rtc_log.h"
#include "rtc_service.h"
#include "rtc_service_cfg.h"
#include "rtc_video_rx.h"
#include "quon/drem_client.h"
#include "rtp_packet.h"
#include "velmo_rtc_api.h"
#include "video_common.h"

namespace {

// All-ones conn_id is refused by every public call here before any channel lookup or queueing.
constexpr connection_id_t kConnIdInvalid = 0xFFFFFFFFu;
// Prepended to every audio payload before it is queued. The PCM path skips these bytes to reach
// the samples and writes them again ahead of the coded output.
constexpr uint8_t kAudioFrameHeader[3] = {0x00, 0x27, 0x10};
constexpr size_t kAudioHeaderLen = sizeof kAudioFrameHeader;
// Bytes below the MTU a coded (not PCM) audio frame leaves for the headers around it.
constexpr int kAudioMtuReserve = 89;
// A datagram the receiving side accepts at most.
constexpr size_t kDatagramMax = 1472;
// Frame header and PAudioData_v3 fields around one frame's payload.
constexpr size_t kAudioMessageOverhead = 6 + 15 + 13;
// Encryption adds its 10-byte clear header and at most one cipher block of padding plus a 16-byte tag.
constexpr size_t kEncryptOverhead = 10 + 16 + 16;
// The single payload byte that follows the frame header in the AAC marker frame built by
// _send_aac_markers.
constexpr uint8_t kAacMarker = 0x11;
// Markers fall on every multiple of this value of the stream's snd_seq counter, which
// _send_aac_markers advances.
constexpr uint32_t kAacMarkerEvery = 15;
// Media-control payloads longer than this are refused at the call. Zero-length payloads pass.
constexpr size_t kMediaCtrlMax = 1024;
// Code passed to service_on_error when the paced sender reports overflow for a video frame.
constexpr int kOnErrorSendOverBandwidth = 200;

std::mutex s_video_send_mu;
std::mutex s_len_log_mu; // the "Invalid data len" limiter is shared by all calling threads
struct rtc_ratelimit_state s_len_log_rs = {1000, 3, 0, 0, 0};

// True only when a service exists and its queue handle is set. Each public call checks this first,
// except the pre-service path of velmo_rtc_set_fec_config.
bool _running()
{
    return service_current() != nullptr && !huro_handle_is_none(service_queue());
}

// Sets errno to EINVAL and hands the code back, so a refusal can be written as one return
// statement.
int _refuse(int code)
{
    errno = EINVAL;
    return code;
}

// Holds the read side of the channel guard for the object's scope, so every early return inside a
// guarded block also unlocks. Copying is deleted so the unlock runs exactly once.
struct channels_reader {
    channels_reader() { service_channels_read_lock(); }
    ~channels_reader() { service_channels_read_unlock(); }
    channels_reader(const channels_reader &) = delete;
    channels_reader &operator=(const channels_reader &) = delete;
};

// Called both on the caller's thread under the read guard and again on the service thread by each
// work item, because the channel can be gone by the time the queued call runs. Returns null and
// logs when there is no service or the id is unknown.
rtc_channel_t *_find(connection_id_t conn_id)
{
    rtc_service_t *service = service_current();
    rtc_channel_t *ch = service != nullptr ? service_find_channel_by_conn_id(service, conn_id) : nullptr;
    if (ch == nullptr) RTC_LOGN(LM_API, "connection is not exist, conn_id=%u\n", conn_id);
    return ch;
}

// Queues without reply handles and returns at once. A negative return means the call was not
// queued, so the caller still owns and must free whatever argv points to.
int _queue(const char *f_name, huro_mpq_func_argv_t f, uintptr_t argc, const uintptr_t *argv)
{
    return huro_mpq_queue_argv(service_queue(), HURO_HANDLE_NONE, HURO_HANDLE_NONE, f_name, f, argc, argv);
}

// The largest coded audio payload (without its frame header) that still fits one datagram once encrypted.
size_t _encrypted_audio_max()
{
    // Worked numbers: 1472 - 34 - 42 = 1396, rounded down to whole 16-byte blocks gives 1392, and
    // 1392 - 3 gives 1389 bytes.
    return (kDatagramMax - kAudioMessageOverhead - kEncryptOverhead) / 16 * 16 - kAudioHeaderLen;
}

// ---- Audio ----

struct audio_work {
    // Heap work item handed to __do_send_audio_data once queueing succeeds. Every path of that
    // call frees it through _audio_work_free.
    connection_id_t conn_id;
    int data_type;
    uint8_t n_frames;
    // Set only for PCM input, which the service thread encodes. Coded input is sent as it came.
    bool encode;
    // Tick taken on entry to the send call. The service thread adds now minus this value to
    // audio_average.
    huro_ts_t capture_ms;
    quon_bytes_t frame; // header and payload
};

// Tolerates null, and also an item from calloc whose frame was never filled, so refusal paths can
// call it before the frame is built.
void _audio_work_free(audio_work *w)
{
    if (w == nullptr) return;
    huro_fini_typed_obj(&huro_dynamic_bytes_type, &w->frame);
    huro_free(w);
}

// PCM to a coded frame behind the frame header; false when the frame is to be dropped.
bool _encode_pcm(rtc_channel_t *ch, const quon_bytes_t &pcm_frame, quon_bytes_t *out, uint8_t *codec,
                 uint32_t *sample_count)
{
    acm_encoder_t *encoder = ch->audio_encoder;
    if (encoder == nullptr) {
        errno = EINVAL;
        RTC_LOGW(LM_API, "[%s] Audio codec is not available to encode\n", ch->name_id);
        return false;
    }
    const auto *pcm = static_cast<const uint8_t *>(pcm_frame.values) + kAudioHeaderLen;
    // The sample count excludes the 3-byte header. For example, a 643-byte frame holds 640 bytes
    // of PCM.
    const int pcm_len = (int)(pcm_frame.count - kAudioHeaderLen);
    const audio_codec_option_t &opt = ch->audio_codec_opt;
    const int type = rtc_enum_value(opt.audio_codec_type);
    // The encoder gets the PCM length plus 16 bytes as capacity through out_len and writes the
    // coded length back into it.
    const int room = pcm_len + 16;
    // Any false return after this point leaves out allocated. The caller releases it with
    // huro_fini on the data buffer either way.
    if (quon_bytes_alloc_impl(out, (uint16_t)(kAudioHeaderLen + room)) < 0) return false;
    auto *dst = static_cast<uint8_t *>(out->values);
    memcpy(dst, kAudioFrameHeader, kAudioHeaderLen);
    int out_len = room;
    // The PCM may sit at an odd address behind the header: both paths read it from an aligned copy.
    auto *aligned = static_cast<int16_t *>(huro_malloc((size_t)pcm_len));
    if (aligned == nullptr) return false;
    memcpy(aligned, pcm, (size_t)pcm_len);
    int rc;
    // The 3A path runs only when both the downlink 3A state and its encoder exist. It picks the
    // inner codec through the 3A mapping rather than the option-based one.
    if (ch->downlink3a != nullptr && ch->audio_3a_encoder != nullptr) {
        *codec = audio_codec_to_downlink_3a_inner(static_cast<audio_codec_type_e>(type));
        auto *ref = static_cast<int16_t *>(huro_calloc(1, (size_t)pcm_len));
        if (ref == nullptr) {
            huro_free(aligned);
            return false;
        }
        // No reference yet: silence stands in for it.
        if (audio_downlink_3a_pull_ref_data_from_ringbuffer(ch->downlink3a, ref, pcm_len) < 0) memset(ref, 0, pcm_len);
        rc = audio_downlink_3a_process(ch->downlink3a, encoder, ch->audio_3a_encoder,
                                       static_cast<audio_codec_type_e>(type), aligned, ref, pcm_len,
                                       dst + kAudioHeaderLen, &out_len);
        huro_free(ref);
    } else {
        *codec = audio_get_inner_codec_by_option(static_cast<audio_codec_type_e>(type), opt.pcm_sample_rate,
                                                 opt.pcm_channel_num);
        rc = acm_encode(encoder, aligned, pcm_len, opt.pcm_channel_num, dst + kAudioHeaderLen, &out_len);
    }
    huro_free(aligned);
    // A negative result or empty output drops the frame. Nothing is sent for it.
    if (rc < 0 || out_len <= 0) {
        RTC_LOGW(LM_API, "[%s] audio encode failed, len %d\n", ch->name_id, pcm_len);
        return false;
    }
    // The count covers header plus coded bytes, e.g. 3 + 80 = 83 for an 80-byte coded frame.
    out->count = (uint16_t)(kAudioHeaderLen + out_len);
    *sample_count = (uint32_t)(type == AUDIO_CODEC_TYPE_G722 ? pcm_len / 4 : pcm_len / 2);
    return true;
}

// Caches codec_inst on the audio stream and refreshes it only when the codec changes. The
// per-frame sample count then comes from pcm_duration. Returns 0 without an audio stream.
uint32_t _coded_sample_count(rtc_channel_t *ch, uint8_t codec)
{
    user_audio_stream *a = ch->audio_stream;
    if (a == nullptr) return 0;
    if (!a->codec_inst_seted || a->codec_inst.codec != codec) {
        a->codec_inst = audio_codec_inst_get(codec);
        a->codec_inst_seted = true;
    }
    return audio_codec_get_sample_per_frame(&a->codec_inst, ch->audio_codec_opt.pcm_duration);
}

// The AAC marker frame goes out right here, through the same send step and its checks: queueing it from the
// service thread could wait on the service thread's own full queue.
void _send_aac_markers(rtc_channel_t *ch, uint8_t codec, const huro_ts_t *now_p)
{
    user_audio_stream *a = ch->audio_stream;
    if (a == nullptr) return;
    // Each call advances snd_seq once, and once more after a marker is sent. Two consecutive
    // numbers cannot both be multiples of 15, so a call sends at most one marker. For example, 14
    // becomes 15 and a marker goes out, then 16 ends the loop.
    while (++a->snd_seq % kAacMarkerEvery == 0) {
        // Join and mute state are checked again here, because the caller's checks ran before
        // queueing.
        if (ch->state != cst_joined || (ch->flags & CHANNEL_FLAG_LOCAL_AUDIO_MUTED) != 0) return;
        quon_bytes_t marker{};
        const uint8_t bytes[] = {kAudioFrameHeader[0], kAudioFrameHeader[1], kAudioFrameHeader[2], kAacMarker};
        if (huro_dynamic_bytes_copy_data(&marker, bytes, sizeof bytes) < 0) return;
        // The marker goes out with the data frame's codec, sample count and send flags.
        channel_xfer_audio_packet2(ch, codec, &marker, _coded_sample_count(ch, codec), false, true, now_p);
        huro_fini_typed_obj(&huro_dynamic_bytes_type, &marker);
    }
}

// Runs on the service thread for each queued audio_work and owns the item on every path.
void __do_send_audio_data(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    auto *w = reinterpret_cast<audio_work *>(argv[0]);
    // One tick serves the sender record, the send itself and the latency sample, so all three
    // agree.
    const huro_ts_t now = huro_tick_now();
    rtc_channel_t *ch = _find(w->conn_id);
    if (ch == nullptr) {
        _audio_work_free(w);
        return;
    }
    // The sender is given the framed input as queued (header plus PCM or coded bytes), before any
    // encoding.
    rtc_sender_set_packet_comm(&ch->audio_sender.m_rtc_sender, RTC_PACKET_TYPE_AUDIO, &w->frame, 1, &now);
    uint8_t codec = 0;
    uint32_t sample_count = 0;
    quon_bytes_t data{};
    if (w->encode) {
        // A failed encode frees both the partial output and the work item. errno is left as
        // _encode_pcm set it.
        if (!_encode_pcm(ch, w->frame, &data, &codec, &sample_count)) {
            huro_fini_typed_obj(&huro_dynamic_bytes_type, &data);
            _audio_work_free(w);
            return;
        }
    } else {
        // The type was checked at the call; 0 is a valid wire codec (G.711 µ-law).
        codec = audio_codec_to_inner(static_cast<audio_data_type_e>(w->data_type));
        if (codec == AUDIO_TYPE_UNKNOWN) {
            errno = EINVAL;
            RTC_LOGN(LM_API, "[%s] Unsupported audio data type %d\n", ch->name_id, w->data_type);
            _audio_work_free(w);
            return;
        }
        sample_count = _coded_sample_count(ch, codec);
        huro_dynamic_array_take(&data, &w->frame);
    }
    // Clamped at 0 when the tick lies before the capture. For example, capture 1000 and now 1012
    // give a cost of 12.
    const int64_t cost = now > w->capture_ms ? (int64_t)(now - w->capture_ms) : 0;
    channel_xfer_audio_packet2(ch, codec, &data, sample_count, false, true, &now);
    if (ch->audio_average != nullptr) average_add(ch->audio_average, (int32_t)cost);
    huro_fini_typed_obj(&huro_dynamic_bytes_type, &data);
    // Markers follow caller-coded AAC only. PCM encoded here never triggers them.
    if (!w->encode && audio_codec_is_aac(codec)) _send_aac_markers(ch, codec, &now);
    _audio_work_free(w);
}

// ---- Video ----

struct video_work {
    // Heap work item built on the caller's thread and owned by __do_send_video_data once queued.
    connection_id_t conn_id;
    uint8_t codec;
    uint8_t stream_id;
    bool is_key;
    uint32_t n_pkts;
    // Array of n_pkts packets. FecEncode may replace the array and raise n_pkts, and
    // _video_work_free releases whichever array is current.
    quon_bytes_t *pkts;
    RtpPacketHdr_t hdr; // the frame's own header: FEC packets are built from it
    // Parsed only for wire codecs 2, 3 and 20. They stay 0 when parsing fails or for other codecs,
    // because the item comes from calloc.
    int height, width;
    huro_ts_t capture_ms;
};

void _video_work_free(video_work *w)
{
    if (w == nullptr) return;
    helper_free_bytes_array(w->pkts, w->n_pkts);
    huro_free(w);
}

// Runs on the service thread: adds FEC, records statistics, hands the packets to the pacer and
// frees the work item.
void __do_send_video_data(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    auto *w = reinterpret_cast<video_work *>(argv[0]);
    rtc_channel_t *ch = _find(w->conn_id);
    if (ch == nullptr) {
        _video_work_free(w);
        return;
    }
    const huro_ts_t now = huro_tick_now();
    // Starts out describing the frame as sent without FEC, with every packet counted as a media
    // packet.
    fec_info_t fec{0, w->n_pkts, w->n_pkts, kRsfec};
    const uint8_t r = channel_video_fec_ratio(ch, w->stream_id);
    // FEC is applied when it is enabled with a nonzero ratio, and either for a key frame or when
    // ratio/4 is below the packet count. For example, ratio 8 skips a 2-packet delta frame (2 is
    // not below 2) but covers a 3-packet one.
    if (ch->fec_config.enable && r != 0 && (w->is_key || r / 4u < w->n_pkts)) {
        if (FecEncode(&w->hdr, r, &w->pkts, &w->n_pkts, &fec) == 0) {
            RTC_RATELIMIT_DEFINE(rs);
            RTC_LOG_LIMITED(&rs, LM_FEC, RTC_LOG_DEBUG, "fec_encode, ratio=%u med_pkt_num %d, fec_pkt_num %d\n", r,
                            (int)fec.med_pkt_num, (int)fec.fec_pkt_num);
        }
    }
    // Recomputed after FEC from the final array. When no FEC packets were made, all packets count
    // as media packets, whatever FecEncode returned.
    fec.all_pkt_num = w->n_pkts;
    if (fec.fec_pkt_num == 0) fec.med_pkt_num = w->n_pkts;
    rtc_sender_set_packet_comm(&ch->video_senders[w->stream_id].m_rtc_sender, RTC_PACKET_TYPE_VIDEO, w->pkts,
                               (int)w->n_pkts, &now);
    channel_statistic_update_send_video(ch, w->stream_id, w->pkts, &fec);
    uint8_t overflow = 0;
    // With no ready pacer the frame is still counted in statistics but is not inserted.
    if (ch->video_paced_sender_ready)
        video_paced_sender_insert(&ch->video_paced_sender, w->pkts, (uint16_t)w->n_pkts, w->is_key, w->stream_id,
                                  w->codec, &fec, 0, &now, &w->capture_ms, &overflow);
    // Only key frames update the stream's recorded width, height and codec.
    if (w->is_key) {
        if (user_video_stream *s = video_streams_find_video_stream(&ch->video_stream_q, w->stream_id)) {
            s->width = (uint32_t)w->width;
            s->height = (uint32_t)w->height;
            s->codec = w->codec;
        }
    }
    if (overflow) service_on_error(ch->service, ch, kOnErrorSendOverBandwidth, "Send video over bandwidth limit");
    _video_work_free(w);
}

// Maps the API data type to the wire codec number. The send call refuses -1 and later compares
// these numbers to choose the packetizer and the key-frame and resolution rules.
int _wire_video_codec(int data_type)
{
    switch (data_type) {
        case VIDEO_DATA_TYPE_H264:
            return 2;
        case VIDEO_DATA_TYPE_H265:
            return 3;
        case VIDEO_DATA_TYPE_GENERIC:
            return 6;
        case VIDEO_DATA_TYPE_GENERIC_JPEG:
            return 20;
        default:
            return -1;
    }
}

// ---- Other work items ----

void _apply_bwe(rtc_channel_t *ch, int64_t min_bps, int64_t max_bps, int64_t start_bps)
{
    ch->bwe_min_bps = min_bps;
    ch->bwe_max_bps = max_bps;
    ch->bwe_start_bps = start_bps;
    channel_config_bwe_params(ch);
}

// conn_id 0 applies the limits to every channel and also stores them, with bwe_set_bps raised, in
// the service config. Any other id touches only that channel.
void __do_set_bwe_param(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    const auto conn_id = (connection_id_t)argv[0];
    const auto min_bps = (int64_t)argv[1], max_bps = (int64_t)argv[2], start_bps = (int64_t)argv[3];
    rtc_service_t *service = service_current();
    if (service == nullptr) return;
    if (conn_id != 0) {
        if (rtc_channel_t *ch = _find(conn_id)) _apply_bwe(ch, min_bps, max_bps, start_bps);
        return;
    }
    service->cfg->bwe_min_bps = min_bps;
    service->cfg->bwe_max_bps = max_bps;
    service->cfg->bwe_start_bps = start_bps;
    service->cfg->bwe_set_bps = 1;
    struct list_head *pos;
    list_for_each(pos, &service->channels.head) _apply_bwe(list_entry(pos, rtc_channel_t, node), min_bps, max_bps,
                                                            start_bps);
}

void __do_request_video_key_frame(const huro_ts_t *now_p, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    const auto conn_id = (connection_id_t)argv[0];
    rtc_channel_t *ch = _find(conn_id);
    if (ch == nullptr) return;
    // The stream type arrives already masked to its low byte by velmo_rtc_request_video_key_frame.
    channel_request_video_key_frame(ch, (uint32_t)argv[1], (uint8_t)argv[2], *now_p);
}

void _apply_fec(rtc_channel_t *ch, fec_user_config_t cfg)
{
    ch->fec_config = cfg;
    // The ratio is reset after each configuration change, so the new setting starts from a fresh
    // ratio.
    channel_reset_fec_ratio(ch);
}

void __do_set_fec_config(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    // result points into the caller's stack frame. The caller reads it after huro_mpq_call_argv
    // returns.
    auto *result = reinterpret_cast<int *>(argv[0]);
    const auto conn_id = (connection_id_t)argv[1];
    // The ratio travels as int, then intptr_t, uintptr_t and back, so -1 arrives intact in the
    // int8_t field. The caller has limited it to -1..10.
    const fec_user_config_t cfg{argv[2] != 0, (int8_t)(intptr_t)argv[3]};
    rtc_service_t *service = service_current();
    const fec_user_config_t global = service_cfg_fec_config();
    *result = 0;
    // A per-channel setting leaves the global config untouched. It only starts the module when the
    // global config has it off.
    if (conn_id != 0) {
        rtc_channel_t *ch = _find(conn_id);
        if (ch == nullptr) {
            *result = RTC_ERR_CHANNEL_NOT_EXIST;
            return;
        }
        // One module serves every channel: a start while it runs would replace the objects under the others.
        if (cfg.enable && !global.enable) FecInit();
        _apply_fec(ch, cfg);
        return;
    }
    // The module is started or finished only when the global enable flag actually changes.
    if (cfg.enable != global.enable) {
        if (cfg.enable)
            FecInit();
        else
            FecFinish();
    }
    service_cfg_set_fec_config(cfg);
    struct list_head *pos;
    // Every channel then takes the global setting, replacing any per-channel one made earlier.
    list_for_each(pos, &service->channels.head) _apply_fec(list_entry(pos, rtc_channel_t, node), cfg);
}

void __do_send_media_ctrl_msg(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    // The payload copy is freed here on every path, whether or not the channel is found or the
    // send succeeds.
    auto *copy = reinterpret_cast<void *>(argv[2]);
    if (rtc_channel_t *ch = _find((connection_id_t)argv[0])) {
        // To one peer (143, kind 200), or with uid 0 to every peer (PCustomMsg).
        if (channel_send_peer_media_ctrl_msg(ch, (uint32_t)argv[1], copy, (size_t)argv[3]) < 0)
            RTC_LOGN(LM_API, "[%s] media control message to %u not sent\n", ch->name_id, (uint32_t)argv[1]);
    }
    huro_free(copy);
}

}  // namespace

extern "C" {

int velmo_rtc_send_audio_data(connection_id_t conn_id, const void *data, size_t len, audio_frame_info_t *audio_info)
{
    // The capture tick is taken before any check, so the latency measured on the service thread
    // includes the time spent validating and copying.
    const huro_ts_t capture = huro_tick_now();
    if (!_running()) {
        RTC_LOGW(LM_API, "service has not been inited\n");
        return RTC_ERR_SERVICE_NOT_INITED;
    }
    if (conn_id == kConnIdInvalid) {
        RTC_LOGW(LM_API, "Invalid conn_id: %u\n", conn_id);
        return _refuse(RTC_ERR_INVALID_PARAM);
    }
    if (audio_info != nullptr)
        RTC_LOGI(LM_API, "[ch:%u] send audio data, len %d, type %d\n", conn_id, (int)len, (int)audio_info->data_type);
    if (data == nullptr || len == 0 || audio_info == nullptr) {
        service_count_audio_send_failed();
        return _refuse(RTC_ERR_INVALID_PARAM);
    }
    const int type = rtc_enum_value(audio_info->data_type);
    const bool is_pcm = type == AUDIO_DATA_TYPE_PCM;
    // A type without a wire codec would leave as codec 254, which no receiver decodes.
    if (!is_pcm && audio_codec_to_inner(static_cast<audio_data_type_e>(type)) == AUDIO_TYPE_UNKNOWN) {
        RTC_LOGW(LM_API, "[ch:%u] Unsupported audio data type %d\n", conn_id, type);
        service_count_audio_send_failed();
        return _refuse(RTC_ERR_INVALID_PARAM);
    }
    // Size cap for coded input. For example, with an MTU of 1400, 1312 bytes or more are refused.
    // PCM is measured by audio_data_length_check instead.
    if (!is_pcm && len > (size_t)(service_cfg_net_mtu() - kAudioMtuReserve)) {
        errno = EMSGSIZE;
        service_count_audio_send_failed();
        return RTC_ERR_UNKNOWN_ERROR;
    }
    // Allocated before taking the guard. A null result is reported only after the state checks,
    // inside the guarded chain.
    auto *w = static_cast<audio_work *>(huro_calloc(1, sizeof(audio_work)));
    {
        // The guard's scope closes before _queue, so a full service queue never runs with the read
        // lock held.
        channels_reader guard;
        rtc_channel_t *ch = _find(conn_id);
        if (ch == nullptr) {
            huro_free(w);
            return RTC_ERR_CHANNEL_NOT_EXIST;
        }
        int refusal = 0;
        if (channel_get_state(ch) != cst_joined) {
            RTC_LOGN(LM_API, "[%s] Send audio before joining channel\n", ch->name_id);
            refusal = RTC_ERR_SEND_DATA_BEFORE_JOIN_SUCCESS;
        } else if ((channel_get_flags(ch) & CHANNEL_FLAG_LOCAL_AUDIO_MUTED) != 0) {
            RTC_LOGN(LM_API, "[%s] Channel audio is muted\n", ch->name_id);
            refusal = RTC_ERR_OPERATION_NOT_PERMITTED;
        } else if (!audio_data_length_check((int)len, static_cast<audio_data_type_e>(type), &ch->audio_codec_opt)) {
            std::lock_guard<std::mutex> lock(s_len_log_mu);
            RTC_LOG_LIMITED(&s_len_log_rs, LM_API, RTC_LOG_WARNING, "Invalid data len %u\n", (unsigned)len);
            refusal = RTC_ERR_INVALID_PCM_LEN;
        } else if (is_pcm && rtc_enum_value(ch->audio_codec_opt.audio_codec_type) == AUDIO_CODEC_DISABLED) {
            RTC_LOGW(LM_API, "[%s] send PCM data but audio codec is disabled\n", ch->name_id);
            errno = EINVAL;
            refusal = RTC_ERR_INVALID_PARAM;
        } else if (!is_pcm && channel_media_encrypting(ch) && len > _encrypted_audio_max()) {
            // Encrypted, the frame would make a datagram above what a receiver accepts.
            errno = EMSGSIZE;
            refusal = RTC_ERR_UNKNOWN_ERROR;
        } else if (w == nullptr || huro_dynamic_bytes_copy_data(&w->frame, kAudioFrameHeader, kAudioHeaderLen) < 0 ||
                   huro_dynamic_bytes_add_data(&w->frame, data, len) < 0) {
            errno = ENOMEM;
            refusal = RTC_ERR_NO_MEMORY;
        }
        if (refusal != 0) {
            _audio_work_free(w);
            service_count_audio_send_failed();
            return refusal;
        }
    }
    // Filled outside the guard, since no other thread sees w until it is queued.
    w->conn_id = conn_id;
    w->data_type = type;
    w->n_frames = 1;
    w->encode = is_pcm;
    w->capture_ms = capture;
    const uintptr_t argv[1] = {(uintptr_t)w};
    // On queue failure the item is still the caller's, so it is freed here and the failure
    // counted.
    if (_queue("__do_send_audio_data", __do_send_audio_data, 1, argv) < 0) {
        _audio_work_free(w);
        service_count_audio_send_failed();
        return RTC_ERR_UNKNOWN_ERROR;
    }
    return 0;
}

int velmo_rtc_send_video_data(connection_id_t conn_id, const void *frame, size_t len, video_frame_info_t *video_info)
{
    const huro_ts_t capture = huro_tick_now();
    if (!_running()) return RTC_ERR_SERVICE_NOT_INITED;
    if (conn_id == kConnIdInvalid) {
        RTC_LOGW(LM_API, "Invalid conn_id: %u\n", conn_id);
        return _refuse(RTC_ERR_INVALID_PARAM);
    }
    if (frame == nullptr || len == 0 || video_info == nullptr) {
        service_count_video_send_failed();
        return _refuse(RTC_ERR_INVALID_PARAM);
    }
    // Used as an index into video_senders, so larger values are refused before any lookup.
    const uint8_t stream_id = (uint8_t)rtc_enum_value(video_info->stream_type);
    if (stream_id > VIDEO_STREAM_LOW) {
        RTC_LOGW(LM_API, "Invalid stream type %u\n", stream_id);
        return _refuse(RTC_ERR_INVALID_PARAM);
    }
    // Frame rates from 0 to 60 are accepted.
    if (video_info->frame_rate > 60) {
        RTC_LOGW(LM_API, "Invalid frame rate %u\n", (unsigned)video_info->frame_rate);
        return _refuse(RTC_ERR_INVALID_PARAM);
    }
    // An out-of-range orientation is replaced with 0 rather than refused.
    uint8_t rotation = (uint8_t)rtc_enum_value(video_info->rotation);
    if (rotation > VIDEO_ORIENTATION_270) {
        RTC_LOGN(LM_API, "Invalid video orientation information %u, set orientation to 0\n", rotation);
        rotation = 0;
    }
    const int data_type = rtc_enum_value(video_info->data_type);
    const int codec = _wire_video_codec(data_type);
    if (codec < 0) {
        RTC_LOGW(LM_API, "Unknown video codec type %d\n", data_type);
        service_count_video_send_failed();
        return _refuse(RTC_ERR_INVALID_PARAM);
    }
    RTC_LOGI(LM_API, "[ch:%u] send video data, data_type %d frame type %d stream_type %d frame_rate %u len %d\n",
             conn_id, data_type, rtc_enum_value(video_info->frame_type), (int)stream_id, (unsigned)video_info->frame_rate,
             (int)len);

    const auto *bytes = static_cast<const uint8_t *>(frame);
    // Held from before the header template is stamped until this function returns, which is after
    // _queue. Frames therefore enter the queue in the order their headers were stamped.
    std::unique_lock<std::mutex> send_lock(s_video_send_mu);
    auto *w = static_cast<video_work *>(huro_calloc(1, sizeof(video_work)));
    {
        channels_reader guard;
        rtc_channel_t *ch = _find(conn_id);
        if (ch == nullptr) {
            huro_free(w);
            return RTC_ERR_CHANNEL_NOT_EXIST;
        }
        int refusal = 0;
        // Scratch RTP header that the packetizers build from. It is freed on every path once
        // packetizing is done.
        RtpPacket_t *tmpl = nullptr;
        if (channel_get_state(ch) != cst_joined) {
            RTC_LOGN(LM_API, "[%s] Send video before joining channel \"%s\" yet.\n", ch->name_id, ch->name_id);
            refusal = RTC_ERR_SEND_DATA_BEFORE_JOIN_SUCCESS;
        } else if ((channel_get_flags(ch) & CHANNEL_FLAG_LOCAL_VIDEO_MUTED) != 0) {
            RTC_LOGN(LM_API, "Channel[%s] video is muted. Operation skipped\n", ch->name_id);
            errno = EPERM;
            refusal = RTC_ERR_OPERATION_NOT_PERMITTED;
        } else if (w == nullptr || (tmpl = static_cast<RtpPacket_t *>(huro_calloc(1, sizeof(RtpPacket_t)))) == nullptr) {
            refusal = RTC_ERR_NO_MEMORY;
        }
        if (refusal == 0) {
            rtp_sender_t *sender = &ch->video_senders[stream_id].m_rtp_sender;
            const rtp_sender_updater_t updater{video_info->frame_rate};
            rtp_sender_set_header_comm(sender, tmpl, &updater, (uint8_t)codec, rotation);
            int frame_type = rtc_enum_value(video_info->frame_type);
            // Auto-detect treats every wire codec 20 frame as a key frame. Other frames have their
            // type read from the bitstream.
            if (frame_type == VIDEO_FRAME_AUTO_DETECT)
                frame_type = codec == 20 ? VIDEO_FRAME_KEY
                                         : get_video_frame_type(bytes, len, static_cast<video_data_type_e>(data_type));
            w->is_key = frame_type == VIDEO_FRAME_KEY;
            // Wire codec 2 goes to the H.264 packetizer and 3 to the H.265 one. All others,
            // including 6 and 20, go to the generic packetizer, which also takes the key flag.
            switch (codec) {
                case 2:
                    w->pkts = payload_h264_packetizer(bytes, len, tmpl, &w->n_pkts);
                    break;
                case 3:
                    w->pkts = payload_h265_packetizer(bytes, len, tmpl, &w->n_pkts);
                    break;
                default:
                    w->pkts = payload_generic_packetizer(bytes, len, w->is_key, tmpl, &w->n_pkts);
                    break;
            }
            // A frame is refused when packetizing yields nothing or more than VIDEO_FRAME_MAX_PKTS
            // packets.
            if (w->pkts == nullptr || w->n_pkts == 0 || w->n_pkts > VIDEO_FRAME_MAX_PKTS) {
                // A frame of more packets than a receiver can place would alias its packet positions.
                RTC_LOGW(LM_API, "payload packetizer for codec %u failed. bytes %p, count %d\n", (unsigned)codec,
                         (void *)w->pkts, (int)w->n_pkts);
                refusal = RTC_ERR_PACKETIZE_FAILED;
            } else {
                // Resolution is parsed only for wire codecs 2, 3 and 20. A failed parse sets both
                // to 0.
                if (codec == 2 || codec == 3 || codec == 20)
                    if (get_video_resolution(bytes, len, &w->height, &w->width,
                                             static_cast<video_data_type_e>(data_type)) < 0)
                        w->height = w->width = 0;
                RTC_LOGD(LM_API, "Video height: %d, width: %d\n", w->height, w->width);
                // The header is read back from the template into the sender and copied into the
                // work item, so FEC on the service thread needs no access to the sender.
                GetRtpPacketHdr(tmpl, &sender->m_hdr_info);
                w->hdr = sender->m_hdr_info;
            }
        }
        huro_free(tmpl);
        if (refusal != 0) {
            _video_work_free(w);
            service_count_video_send_failed();
            return refusal;
        }
    }
    // Filled after the guard, but still under send_lock, before queueing.
    w->conn_id = conn_id;
    w->codec = (uint8_t)codec;
    w->stream_id = stream_id;
    w->capture_ms = capture;
    const uintptr_t argv[1] = {(uintptr_t)w};
    // A failed queue frees the packets here and counts the failure.
    if (_queue("__do_send_video_data", __do_send_video_data, 1, argv) < 0) {
        _video_work_free(w);
        service_count_video_send_failed();
        return RTC_ERR_CALL_FUNC_FAILED;
    }
    return 0;
}

int velmo_rtc_request_video_key_frame(connection_id_t conn_id, uint32_t remote_uid, video_stream_type_e stream_type)
{
    if (!_running()) return RTC_ERR_SERVICE_NOT_INITED;
    if (conn_id == kConnIdInvalid) {
        RTC_LOGW(LM_API, "Invalid conn_id: %u\n", conn_id);
        return _refuse(RTC_ERR_INVALID_PARAM);
    }
    RTC_LOGI(LM_API, "[ch:%u] request key frame, remote_uid %d, stream %d\n", conn_id, (int)remote_uid,
             rtc_enum_value(stream_type));
    // The stream type is masked to 8 bits to fit the uint8_t the service thread reads. remote_uid
    // passes unchanged.
    const uintptr_t argv[3] = {conn_id, remote_uid, (uintptr_t)(rtc_enum_value(stream_type) & 0xFF)};
    // Queue failure returns -1 without setting errno.
    if (_queue("__do_request_video_key_frame", __do_request_video_key_frame, 3, argv) < 0) return -1;
    return 0;
}

int velmo_rtc_set_bwe_param(connection_id_t conn_id, uint32_t min_bps, uint32_t max_bps, uint32_t start_bps)
{
    RTC_LOGI(LM_API, "[ch:%u] set bwe param, min_bps %u, max_bps %u, start_bps %u\n", conn_id, min_bps, max_bps,
             start_bps);
    if (!_running()) return RTC_ERR_SERVICE_NOT_INITED;
    if (conn_id == kConnIdInvalid) {
        RTC_LOGW(LM_API, "Invalid conn_id: %u\n", conn_id);
        return _refuse(RTC_ERR_INVALID_PARAM);
    }
    // Refuses a zero max, or a max below either min or start. For example, min 100000 with max
    // 50000 is refused.
    if (max_bps == 0 || max_bps < min_bps || max_bps < start_bps) {
        RTC_LOGW(LM_API, "bwe param error.\n");
        return _refuse(RTC_ERR_INVALID_PARAM);
    }
    const uintptr_t argv[4] = {conn_id, min_bps, max_bps, start_bps};
    if (_queue("__do_set_bwe_param", __do_set_bwe_param, 4, argv) < 0) {
        RTC_LOGW(LM_API, "mpq queue failed.\n");
        return -1;
    }
    return 0;
}

int velmo_rtc_set_fec_config(connection_id_t conn_id, bool enable, int ratio)
{
    // Ratios from -1 to 10 are accepted, and this check runs even before a service exists.
    if (ratio < -1 || ratio > 10) {
        RTC_LOGW(LM_API, "bad param ratio: %d\n", ratio);
        return _refuse(RTC_ERR_INVALID_PARAM);
    }
    RTC_LOGI(LM_API, "velmo_rtc_set_fec_config conn_id=%d enable=%d ratio=%d\n", (int)conn_id, (int)enable, ratio);
    // With no service yet, conn_id 0 only stores the setting for later, and no channel is touched.
    if (conn_id == 0 && service_current() == nullptr) {
        service_cfg_set_fec_config(fec_user_config_t{enable, (int8_t)ratio});
        return 0;
    }
    if (!_running()) return RTC_ERR_SERVICE_NOT_INITED;
    if (conn_id == kConnIdInvalid) {
        RTC_LOGW(LM_API, "Invalid conn_id: %u\n", conn_id);
        return _refuse(RTC_ERR_INVALID_PARAM);
    }
    // The call below is synchronous and waits for the service thread's result, so it is refused on
    // the callback thread.
    if (service_on_callback_thread()) {
        RTC_LOGW(LM_API, "velmo_rtc_set_fec_config is not allowed inside a callback\n");
        errno = EINVAL;
        return RTC_ERR_CALL_FUNC_FAILED;
    }
    int result = 0;
    uintptr_t argv[4] = {(uintptr_t)&result, conn_id, enable ? 1u : 0u, (uintptr_t)(intptr_t)ratio};
    if (huro_mpq_call_argv(service_queue(), HURO_HANDLE_NONE, "__do_set_fec_config", __do_set_fec_config, 4, argv) <
        0) {
        RTC_LOGW(LM_API, "Call do_set_fec_config failed\n");
        return RTC_ERR_CALL_FUNC_FAILED;
    }
    // A negative result comes from the service thread, e.g. RTC_ERR_CHANNEL_NOT_EXIST for an
    // unknown conn_id.
    if (result < 0) {
        RTC_LOGW(LM_API, "do_set_fec_config error, call_err=%d\n", result);
        return result;
    }
    return 0;
}

int velmo_rtc_send_media_ctrl_msg(connection_id_t conn_id, uint32_t remote_uid, const void *payload, size_t length)
{
    if (!_running()) return RTC_ERR_SERVICE_NOT_INITED;
    if (conn_id == kConnIdInvalid) {
        RTC_LOGW(LM_API, "Invalid conn_id: %u\n", conn_id);
        return _refuse(RTC_ERR_INVALID_PARAM);
    }
    if (payload == nullptr) {
        RTC_LOGW(LM_API, "There is not any payload for custome message.\n");
        return -1;
    }
    if (length > kMediaCtrlMax) {
        RTC_LOGW(LM_API, "msg too long, %u > %u\n", (unsigned)length, (unsigned)kMediaCtrlMax);
        return RTC_ERR_INVALID_PARAM;
    }
    // A zero-length payload still gets a 1-byte block, so the queued call always has a pointer to
    // free.
    void *copy = huro_malloc(length > 0 ? length : 1);
    if (copy == nullptr) {
        RTC_LOGW(LM_API, "Malloc failed.\n");
        return -1;
    }
    if (length > 0) memcpy(copy, payload, length);
    // On success, ownership of copy passes to __do_send_media_ctrl_msg. On failure it is freed
    // just below.
    const uintptr_t argv[4] = {conn_id, remote_uid, (uintptr_t)copy, length};
    if (_queue("__do_send_media_ctrl_msg", __do_send_media_ctrl_msg, 4, argv) < 0) {
        RTC_LOGW(LM_API, "huro_mpq_queue failed.\n");
        huro_free(copy);
        return -1;
    }
    return 0;
}

}  // extern "C"

// The event reports: one message of io.velmo.pb.dremsdk per moment (or a generic io.velmo.pb.Event for the
// reliable-data connections), filled with the channel's common fields, packed and queued as "Event".
#include <stdio.h>
#include <string.h>

#include "huro_mm.h"
#include "huro_time.h"
#include "kovra/compiled/dremsdk_report_items.pb-c.h"
#include "kovra/compiled/event.pb-c.h"
#include "kovra/kovra_envelope.h"
#include "kovra/kovra_report.h"
#include "net_common.h"
#include "quon/ap_prot.h"
#include "quon/quon_base.h"
#include "rtc_log.h"
#include "rtc_service.h"
#include "rtc_version.h"
#include "transport/rtc_transport.h"

namespace {

// Turns a null C string into the empty literal, because protobuf-c string fields are packed
// through the pointer.
char *_text(const char *s)
{
    return const_cast<char *>(s != nullptr ? s : "");
}

// The local address of the report transport, masked like a log line while desensitising is on.
struct local_ip {
    // Holds 63 characters plus the terminator. It stays empty when there is no service, no report
    // transport or no source text, and the report then carries an empty ip.
    char text[64] = "";
    explicit local_ip(const rtc_channel_t *ch)
    {
        const rtc_service_t *service = ch->service;
        if (service == nullptr || service->kovra_trans == nullptr) return;
        const char *src = transport_get_src_str(service->kovra_trans);
        if (src == nullptr) return;
        // Copies the source text first so that the masking below works on a local buffer and not
        // on the transport's text. A longer source is cut at 63 characters.
        snprintf(text, sizeof text, "%s", src);
        netc_desensitize_ip_str_to(text, text);
    }
};

// Every dremsdk message begins with the same eight fields.
template <typename M>
void _fill_common(M &m, rtc_channel_t *ch, const local_ip &ip, const huro_ts_t *now_p)
{
    // Only these fields are written here, so every other field of M keeps the value of its INIT
    // macro.
    m.sid = ch->session_uuid;
    m.cname = _text(ch->name);
    m.cid = ch->cid;
    // `lts` comes from `huro_time_ms()`, while `elapse` below is measured against the caller's
    // `now_p`, so the two need not agree.
    m.lts = static_cast<int64_t>(huro_time_ms());
    // Points into `ip.text` and does not copy it, so `ip` must outlive the packing. In `_report`
    // both live in the same scope as `_send`.
    m.ip = const_cast<char *>(ip.text);
    m.uid = ch->uid;
    const int64_t elapse = channel_elapsed(ch, now_p);
    // A negative age is clamped to 0. For example, a channel_elapsed of -5 is reported as 0.
    m.elapse = elapse < 0 ? 0 : elapse;
}

void _send(rtc_channel_t *ch, KovraMessageId id, const ProtobufCMessage *m)
{
    // protobuf-c computes the exact wire size before packing. A size of 0 means there is nothing
    // to send, and the report is dropped with a warning.
    const size_t size = protobuf_c_message_get_packed_size(m);
    if (size == 0) {
        RTC_LOGW(LM_KOVRA, "get_packed_size\n");
        return;
    }
    // Messages of up to 512 bytes are packed on the stack and larger ones on the heap. For
    // example, a 600-byte message is heap-allocated and freed at the end.
    uint8_t stack[512];
    uint8_t *buf = size <= sizeof stack ? stack : static_cast<uint8_t *>(huro_malloc(size));
    // If the heap allocation fails, the report is dropped without a log line.
    if (buf == nullptr) return;
    // The pack must write exactly the predicted size; any other count is logged and the buffer is
    // not queued.
    if (protobuf_c_message_pack(m, buf) != size)
        RTC_LOGW(LM_KOVRA, "pack\n");
    else
        kovra_report_event_message(ch, id, buf, size);
    // The buffer is freed only when it came from the heap, by comparing it with the stack array.
    if (buf != stack) huro_free(buf);
}

// Builds message M (from its init value) with the common fields, lets `fill` add the row's fields, sends it.
template <typename M, typename Fill>
void _report(rtc_channel_t *ch, const M &init, KovraMessageId id, const char *name, const huro_ts_t *now_p, Fill fill)
{
    // This single gate covers every dremsdk report. With the report service off, or without a
    // caller time, nothing is built, allocated or logged.
    if (!kovra_reports_on(ch) || now_p == nullptr) return;
    RTC_LOGD(LM_KOVRA, "Kovra report %s event start\n", name);
    // Starts from the message's INIT value, so that the protobuf-c descriptor and defaults are in
    // place before any field is set.
    M m = init;
    const local_ip ip(ch);
    // The common fields are filled before `fill`, so a row's callback can read them. Zelk and Drem
    // copy `m.elapse` into `responsetime`.
    _fill_common(m, ch, ip, now_p);
    fill(m);
    // Every message struct starts with its protobuf-c base, so `&m.base` is the generic message
    // that packs M.
    _send(ch, id, &m.base);
}

// Indexed by the offline reason; the last entry catches every value outside 0..2.
constexpr const char *kOfflineReasons[] = {"quit", "dropped", "become audience", "unknown"};

// Builds the generic event used for the reliable-data connections. Unlike `_report`, it fills only
// lts, sid, elapse, eid, ename, peer and reason, and sends under `KovraMessageId_NUVIK`.
void _rdt_event(rtc_channel_t *ch, uint32_t eid, const char *ename, uint32_t peer, const char *reason,
                const huro_ts_t *now_p)
{
    if (!kovra_reports_on(ch) || now_p == nullptr) return;
    RTC_LOGD(LM_KOVRA, "Kovra report %s event start\n", ename);
    Io__Velmo__Pb__Event e = IO__VELMO__PB__EVENT__INIT;
    // Each optional scalar needs its `has_` flag set, or protobuf-c leaves it out of the packed
    // message.
    e.has_lts = 1;
    e.lts = huro_time_ms();
    e.sid = ch->session_uuid;
    const int64_t elapse = channel_elapsed(ch, now_p);
    e.has_elapse = 1;
    // The age is clamped at 0 before the cast, so a negative age cannot wrap to a huge unsigned
    // value.
    e.elapse = static_cast<uint64_t>(elapse < 0 ? 0 : elapse);
    e.has_eid = 1;
    e.eid = eid;
    e.ename = const_cast<char *>(ename);
    e.has_peer = 1;
    e.peer = peer;
    e.reason = const_cast<char *>(reason);  // proto2: a null string stays absent
    _send(ch, KovraMessageId_NUVIK, &e.base);
}

}  // namespace

extern "C" {

bool kovra_reports_on(const rtc_channel_t *ch)
{
    // The report service points back at its service once initialised (service start).
    return ch != nullptr && ch->service != nullptr && ch->service->kovra.service == ch->service;
}

const char *kovra_peer_offline_reason(int32_t reason)
{
    // Reasons 0, 1 and 2 map to their text, and anything else gives "unknown". For example, -1 or
    // 7 both give index 3.
    return reason >= 0 && reason <= 2 ? kOfflineReasons[reason] : kOfflineReasons[3];
}

void kovra_report_session_event(rtc_channel_t *ch, const huro_ts_t *now_p)
{
    // The version and commit are joined as "version_commit" in a 256-byte buffer, and longer text
    // is cut. The buffer outlives the lambda that points `m.ver` at it, because `_report` runs to
    // the end inside this call.
    char ver[256];
    snprintf(ver, sizeof ver, "%s_%s", velmo_rtc_get_version(), rtc_get_git_commit());
    _report(ch, Io__Velmo__Pb__Dremsdk__Session IO__VELMO__PB__DREMSDK__SESSION__INIT, KovraMessageId_Session,
            "Session", now_p, [&](Io__Velmo__Pb__Dremsdk__Session &m) {
                rtc_service_t *service = ch->service;
                m.vk = _text(service != nullptr ? service->app_id : nullptr);
                m.ver = ver;
                m.sdkbuildnumber = KOVRA_SESSION_SDK_BUILD_NUMBER;
                // -1 marks the network type as not known when there is no service.
                m.net1 = service != nullptr ? static_cast<int32_t>(quon_get_network_type(service)) : -1;
                m.os1 = KOVRA_SESSION_OS_LINUX;
                m.did = _text(service != nullptr ? service->device_id : nullptr);
                m.info = const_cast<char *>(KOVRA_SESSION_INFO);
                m.channelmode = KOVRA_SESSION_CHANNEL_MODE_DEFAULT;
                m.clienttype = KOVRA_SESSION_CLIENT_TYPE;
                m.clientrole = ch->ch_role;
                m.channelprofile = ch->ch_profile;
                m.installid = _text(service != nullptr ? service->service_uuid : nullptr);
                // The string user name is reported only when the service uses string uids;
                // otherwise the field keeps its INIT value.
                if (service != nullptr && service->use_string_uid) m.stringuid = _text(ch->uname);
                m.cpuid = const_cast<char *>(KOVRA_SESSION_CPUID);
            });
}

void kovra_report_zelk_event(rtc_channel_t *ch, const zelk_event_data_t *data, const huro_ts_t *now_p)
{
    // A missing record drops the report, because success and error depend on its status code.
    if (data == nullptr) return;
    // The ISP bytes are copied into a terminated local buffer of at most 127 bytes. For example, a
    // count of 200 copies 127 bytes and ends the text at index 127.
    char isp[128] = "";
    if (ch != nullptr && ch->service != nullptr && ch->service->isp.count > 0) {
        const size_t n = ch->service->isp.count < sizeof isp - 1 ? ch->service->isp.count : sizeof isp - 1;
        memcpy(isp, ch->service->isp.values, n);
        isp[n] = '\0';
    }
    _report(ch, Io__Velmo__Pb__Dremsdk__Zelk IO__VELMO__PB__DREMSDK__ZELK__INIT, KovraMessageId_Zelk, "Zelk", now_p,
            [&](Io__Velmo__Pb__Dremsdk__Zelk &m) {
                m.sc = data->sc;
                // A zero status counts as success, and it is the first success only when the
                // channel's success count is exactly 1. Any other status is reported with its
                // mapped error code and without a success flag.
                if (data->sc == 0) {
                    m.success = 1;
                    m.firstsuccess = ch->ccga_success_count == 1;
                } else {
                    m.ec = ap_res_code_2_velmo_code(static_cast<uint32_t>(data->sc));
                }
                m.serverip = _text(data->serverip);
                m.localwanip = _text(data->wanip_str);
                // Kept for the report service: the channel's age, not the answer's latency.
                m.responsetime = static_cast<int32_t>(m.elapse);
                // `m.ispname` points at the local `isp`, which stays alive until `_report` has
                // packed the message.
                m.ispname = isp;
            });
}

void kovra_report_drem_event(rtc_channel_t *ch, const drem_event_data_t *data, const huro_ts_t *now_p)
{
    // As for Zelk, a null record drops the whole report.
    if (data == nullptr) return;
    _report(ch, Io__Velmo__Pb__Dremsdk__Drem IO__VELMO__PB__DREMSDK__DREM__INIT, KovraMessageId_Drem, "Drem", now_p,
            [&](Io__Velmo__Pb__Dremsdk__Drem &m) {
                m.sc = data->sc;
                if (data->sc == 0) {
                    m.success = 1;
                    m.firstsuccess = ch->login_success_count == 1;
                } else {
                    m.ec = drem_res_code_to_velmo_code(static_cast<uint32_t>(data->sc));
                }
                m.serverip = _text(data->serverip);
                m.wanip = _text(data->wanip_str);
                // The channel count is that of the whole service, not of this channel.
                m.channelcount = ch->service != nullptr ? static_cast<int32_t>(ch->service->channels.count) : 0;
                // Kept for the report service: the channel's age, not the answer's latency.
                m.responsetime = static_cast<int32_t>(m.elapse);
            });
}

void kovra_report_quit_event(rtc_channel_t *ch, const huro_ts_t *now_p)
{
    _report(ch, Io__Velmo__Pb__Dremsdk__Quit IO__VELMO__PB__DREMSDK__QUIT__INIT, KovraMessageId_Quit, "Quit", now_p,
            [&](Io__Velmo__Pb__Dremsdk__Quit &m) {
                // This is the lookup time measured by `__resolve_kovra_server_async_callback`,
                // stored only when a lookup returned at least one address; otherwise the field
                // stays at its INIT value.
                if (ch->service != nullptr)
                    m.dnsparsedtime = static_cast<int32_t>(ch->service->kovra.resolve_kovra_dns_duration);
            });
}

void kovra_report_first_audio_packet_sent_event(rtc_channel_t *ch, const first_audio_packet_sent_event_data_t *data,
                                                const huro_ts_t *now_p)
{
    _report(ch, Io__Velmo__Pb__Dremsdk__FirstAudioPacketSent IO__VELMO__PB__DREMSDK__FIRST_AUDIO_PACKET_SENT__INIT,
            KovraMessageId_TracerFirstAudioPacketSent, "FirstAudioPacketSent", now_p,
            [&](Io__Velmo__Pb__Dremsdk__FirstAudioPacketSent &m) {
                // A null record still sends the report, with the codec left at its INIT value.
                if (data != nullptr) m.codec = data->codec;
            });
}

void kovra_report_first_audio_packet_received_event(rtc_channel_t *ch,
                                                    const first_audio_packet_received_event_data_t *data,
                                                    const huro_ts_t *now_p)
{
    _report(ch,
            Io__Velmo__Pb__Dremsdk__FirstAudioPacketReceived IO__VELMO__PB__DREMSDK__FIRST_AUDIO_PACKET_RECEIVED__INIT,
            KovraMessageId_TracerFirstAudioPacketReceived, "FirstAudioPacketReceived", now_p,
            [&](Io__Velmo__Pb__Dremsdk__FirstAudioPacketReceived &m) {
                // Returning from the lambda early still lets `_report` send the message, with only
                // the common fields filled.
                if (data == nullptr) return;
                m.codec = data->codec;
                m.peer = data->peer_id;
            });
}

void kovra_report_audio_sending_stopped_event(rtc_channel_t *ch, const audio_sending_stopped_event_data_t *data,
                                              const huro_ts_t *now_p)
{
    _report(ch, Io__Velmo__Pb__Dremsdk__AudioSendingStopped IO__VELMO__PB__DREMSDK__AUDIO_SENDING_STOPPED__INIT,
            KovraMessageId_TracerAudioSendingStopped, "AudioSendingStopped", now_p,
            [&](Io__Velmo__Pb__Dremsdk__AudioSendingStopped &m) {
                // A null reason is sent as the empty text.
                if (data != nullptr) m.reason = _text(data->reason);
            });
}

void kovra_report_first_video_packet_sent_event(rtc_channel_t *ch, const first_video_packet_sent_event_data_t *data,
                                                const huro_ts_t *now_p)
{
    _report(ch, Io__Velmo__Pb__Dremsdk__FirstVideoPacketSent IO__VELMO__PB__DREMSDK__FIRST_VIDEO_PACKET_SENT__INIT,
            KovraMessageId_TracerFirstVideoPacketSent, "FirstVideoPacketSent", now_p,
            [&](Io__Velmo__Pb__Dremsdk__FirstVideoPacketSent &m) {
                if (data != nullptr) m.codec = data->codec;
            });
}

void kovra_report_first_video_packet_received_event(rtc_channel_t *ch,
                                                    const first_video_packet_received_event_data_t *data,
                                                    const huro_ts_t *now_p)
{
    _report(ch,
            Io__Velmo__Pb__Dremsdk__FirstVideoPacketReceived IO__VELMO__PB__DREMSDK__FIRST_VIDEO_PACKET_RECEIVED__INIT,
            KovraMessageId_TracerFirstVideoPacketReceived, "FirstVideoPacketReceived", now_p,
            [&](Io__Velmo__Pb__Dremsdk__FirstVideoPacketReceived &m) {
                // Only the codec is copied; the record's `peer_id` has no field in this message.
                if (data != nullptr) m.codec = data->codec;
            });
}

void kovra_report_video_sending_stopped_event(rtc_channel_t *ch, const video_sending_stopped_event_data_t *data,
                                              const huro_ts_t *now_p)
{
    _report(ch, Io__Velmo__Pb__Dremsdk__VideoSendingStopped IO__VELMO__PB__DREMSDK__VIDEO_SENDING_STOPPED__INIT,
            KovraMessageId_TracerVideoSendingStopped, "VideoSendingStopped", now_p,
            [&](Io__Velmo__Pb__Dremsdk__VideoSendingStopped &m) {
                if (data != nullptr) m.reason = _text(data->reason);
            });
}

void kovra_report_peer_online_status_event(rtc_channel_t *ch, const peer_online_status_event_data_t *data,
                                           const huro_ts_t *now_p)
{
    _report(ch, Io__Velmo__Pb__Dremsdk__PeerOnlineStatus IO__VELMO__PB__DREMSDK__PEER_ONLINE_STATUS__INIT,
            KovraMessageId_TracerPeerOnline, "PeerOnlineStatus", now_p,
            [&](Io__Velmo__Pb__Dremsdk__PeerOnlineStatus &m) {
                if (data != nullptr) m.peer = data->peer_id;
            });
}

void kovra_report_peer_offline_status_event(rtc_channel_t *ch, const peer_offline_status_event_data_t *data,
                                            const huro_ts_t *now_p)
{
    _report(ch, Io__Velmo__Pb__Dremsdk__PeerOfflineStatus IO__VELMO__PB__DREMSDK__PEER_OFFLINE_STATUS__INIT,
            KovraMessageId_TracerPeerOffline, "PeerOfflineStatus", now_p,
            [&](Io__Velmo__Pb__Dremsdk__PeerOfflineStatus &m) {
                // With a null record the report still goes out, with neither a peer nor a reason.
                if (data == nullptr) return;
                m.peer = data->peer_id;
                // The reason comes from the static table, so the pointer stays valid through
                // packing.
                m.reason = const_cast<char *>(kovra_peer_offline_reason(data->reason));
            });
}

void kovra_report_audio_mute_peer_status_event(rtc_channel_t *ch, const audio_mute_peer_status_event_data_t *data,
                                               const huro_ts_t *now_p)
{
    _report(ch, Io__Velmo__Pb__Dremsdk__AudioMutePeerStatus IO__VELMO__PB__DREMSDK__AUDIO_MUTE_PEER_STATUS__INIT,
            KovraMessageId_TracerAudioMutePeerStatusChanged, "AudioMutePeerStatus", now_p,
            [&](Io__Velmo__Pb__Dremsdk__AudioMutePeerStatus &m) {
                if (data == nullptr) return;
                m.peer = data->peer_id;
                // Any nonzero `muted` value is reported as true.
                m.muted = data->muted != 0;
            });
}

void kovra_report_video_mute_peer_status_event(rtc_channel_t *ch, const video_mute_peer_status_event_data_t *data,
                                               const huro_ts_t *now_p)
{
    _report(ch, Io__Velmo__Pb__Dremsdk__VideoMutePeerStatus IO__VELMO__PB__DREMSDK__VIDEO_MUTE_PEER_STATUS__INIT,
            KovraMessageId_TracerVideoMutePeerStatusChanged, "VideoMutePeerStatus", now_p,
            [&](Io__Velmo__Pb__Dremsdk__VideoMutePeerStatus &m) {
                if (data == nullptr) return;
                m.peer = data->peer_id;
                m.muted = data->muted != 0;
            });
}

void kovra_report_audio_mute_all_status_event(rtc_channel_t *ch, const audio_mute_all_status_event_data_t *data,
                                              const huro_ts_t *now_p)
{
    _report(ch, Io__Velmo__Pb__Dremsdk__AudioMuteAllStatus IO__VELMO__PB__DREMSDK__AUDIO_MUTE_ALL_STATUS__INIT,
            KovraMessageId_TracerAudioMuteAllStatusChanged, "AudioMuteAllStatus", now_p,
            [&](Io__Velmo__Pb__Dremsdk__AudioMuteAllStatus &m) {
                // Without a record, `muted` keeps its INIT value.
                if (data != nullptr) m.muted = data->muted != 0;
            });
}

void kovra_report_video_mute_all_status_event(rtc_channel_t *ch, const video_mute_all_status_event_data_t *data,
                                              const huro_ts_t *now_p)
{
    _report(ch, Io__Velmo__Pb__Dremsdk__VideoMuteAllStatus IO__VELMO__PB__DREMSDK__VIDEO_MUTE_ALL_STATUS__INIT,
            KovraMessageId_TracerVideoMuteAllStatusChanged, "VideoMuteAllStatus", now_p,
            [&](Io__Velmo__Pb__Dremsdk__VideoMuteAllStatus &m) {
                if (data != nullptr) m.muted = data->muted != 0;
            });
}

void kovra_report_renew_token_event(rtc_channel_t *ch, const renew_token_event_data_t *data, const huro_ts_t *now_p)
{
    (void)data;
    // Reports travel in clear to whichever report server answers: the token field stays empty (absent on the
    // wire). The report still marks the moment of the renewal.
    _report(ch, Io__Velmo__Pb__Dremsdk__RenewToken IO__VELMO__PB__DREMSDK__RENEW_TOKEN__INIT, KovraMessageId_RenewToken,
            "RenewToken", now_p, [](Io__Velmo__Pb__Dremsdk__RenewToken &) {});
}

void kovra_report_renew_token_res_event(rtc_channel_t *ch, const renew_token_res_event_data_t *data,
                                        const huro_ts_t *now_p)
{
    _report(ch, Io__Velmo__Pb__Dremsdk__RenewTokenRes IO__VELMO__PB__DREMSDK__RENEW_TOKEN_RES__INIT,
            KovraMessageId_RenewTokenRes, "RenewTokenRes", now_p, [&](Io__Velmo__Pb__Dremsdk__RenewTokenRes &m) {
                // The result code is passed on unchanged, with no mapping as for Zelk and Drem.
                if (data != nullptr) m.res_code = data->res_code;
            });
}

void kovra_report_first_video_frame_decoded_event(rtc_channel_t *ch, int32_t width, int32_t height, int64_t peer,
                                                  const huro_ts_t *now_p)
{
    _report(ch, Io__Velmo__Pb__Dremsdk__FirstVideoFrameDecoded IO__VELMO__PB__DREMSDK__FIRST_VIDEO_FRAME_DECODED__INIT,
            KovraMessageId_TracerFirstVideoFrameDecoded, "FirstVideoFrameDecoded", now_p,
            [&](Io__Velmo__Pb__Dremsdk__FirstVideoFrameDecoded &m) {
                // The peer and size are plain arguments here, so unlike the record-based reports
                // this one always sets them.
                m.peer = peer;
                m.width = width;
                m.height = height;
            });
}

void kovra_report_first_video_frame_drawed_event(rtc_channel_t *ch, int32_t width, int32_t height, int64_t peer,
                                                 const huro_ts_t *now_p)
{
    _report(ch, Io__Velmo__Pb__Dremsdk__FirstVideoFrameDrawed IO__VELMO__PB__DREMSDK__FIRST_VIDEO_FRAME_DRAWED__INIT,
            KovraMessageId_TracerFirstVideoFrameDrawed, "FirstVideoFrameDrawed", now_p,
            [&](Io__Velmo__Pb__Dremsdk__FirstVideoFrameDrawed &m) {
                m.peer = peer;
                m.width = width;
                m.height = height;
            });
}

void kovra_report_event_rdt_try_connect_peer(rtc_channel_t *ch, uint32_t peer_uid, const char *reason,
                                             const huro_ts_t *now_p)
{
    // The eId values for the three reliable-data events are fixed here; the connected and
    // disconnected events below use 27 and 28.
    _rdt_event(ch, 26, "RdtTryConnectPeer", peer_uid, reason, now_p);
}

void kovra_report_event_rdt_peer_connected(rtc_channel_t *ch, uint32_t peer_uid, const char *reason,
                                           const huro_ts_t *now_p)
{
    _rdt_event(ch, 27, "RdtPeerConnected", peer_uid, reason, now_p);
}

void kovra_report_event_rdt_peer_disconnected(rtc_channel_t *ch, uint32_t peer_uid, const char *reason,
                                              const huro_ts_t *now_p)
{
    _rdt_event(ch, 28, "RdtPeerDisconnected", peer_uid, reason, now_p);
}

}  // extern "C"

/*
 * Sends and receives the drem messages about peers in a channel. Incoming broadcast packets carry
 * an inner frame that starts with three little-endian 16-bit fields (total length, inner server
 * type, inner URI); __handle_broadcast_packet checks the frame, finds or creates the sending peer
 * and applies mute changes, peer state, publish statistics, custom messages or a quit to that
 * peer. Video RTCP feedback addressed to this uid is passed to the reliable-data path, the video
 * path or the media-control callback. Outgoing, the file builds the video billing report, the
 * subscription-sync JSON, media-control messages to one peer or all of them, and the
 * unsupported-audio broadcast. Every typed record is set up with huro_init_typed_obj and released
 * with huro_fini_typed_obj in the same function.
 */
#include "quon/drem_client.h"

#include <cjson/cJSON.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "huro_psb.h"
#include "huro_time.h"
#include "rtc_callback_queue.h"
#include "rtc_channel.h"
#include "rtc_channel_drem.h"
#include "rtc_log.h"
#include "rtc_service.h"
#include "rtc_user.h"
#include "rtc_user_rdt.h"
#include "rdt/rdt_session.h"
#include "rtc_video_rx.h"

namespace {

// Puts the URI in the high 16 bits and the server type in the low 16. Example: server type 3, URI
// 0 gives 3; server type 5, URI 2 gives 2 * 65536 + 5 = 131077.
constexpr uint32_t _inner_id(uint16_t server_type, uint16_t uri)
{
    return static_cast<uint32_t>(uri) * 65536u + server_type;
}

constexpr uint32_t kPeerState = _inner_id(DREM_INNER_PEER_STATE_SERVER_TYPE, DREM_INNER_PEER_STATE_URI);
constexpr uint32_t kMuteAudio = _inner_id(DREM_INNER_MUTE_AUDIO_SERVER_TYPE, 0);
constexpr uint32_t kUnmuteAudio = _inner_id(DREM_INNER_UNMUTE_AUDIO_SERVER_TYPE, 0);
constexpr uint32_t kMuteVideo = _inner_id(DREM_INNER_MUTE_VIDEO_SERVER_TYPE, 0);
constexpr uint32_t kUnmuteVideo = _inner_id(DREM_INNER_UNMUTE_VIDEO_SERVER_TYPE, 0);
constexpr uint32_t kQuit = _inner_id(DREM_INNER_QUIT_SERVER_TYPE, DREM_INNER_QUIT_URI);
constexpr uint32_t kCustomMsg = _inner_id(DREM_INNER_CUSTOM_MSG_SERVER_TYPE, 0);
constexpr uint32_t kPublishStat = _inner_id(DREM_INNER_MEDIA_PUBLISH_STAT_SERVER_TYPE, 0);
// Inner messages for which a PBroadcastPacket3 does not bring an unknown sender online.
constexpr uint32_t kNoCreate[] = {_inner_id(3, 0), _inner_id(8, 0), _inner_id(101, 0)};
// Known inner messages with nothing to do.
constexpr uint32_t kIgnored[] = {_inner_id(3, 0), _inner_id(8, 0), _inner_id(10, 0), _inner_id(11, 0)};

// A linear scan, enough for the sets of three or four ids here.
template <size_t N>
constexpr bool _in(const uint32_t (&set)[N], uint32_t v)
{
    for (uint32_t x : set)
        if (x == v) return true;
    return false;
}

// True (and counted) when `uid` is another connection of this process; its record is made as for any packet,
// so that it stays unsubscribed at the server.
bool _from_local_user(rtc_channel_t *ch, uint32_t uid)
{
    // Returns false when local users are subscribed to, for this channel's own uid, or with no
    // service, so those packets take the normal path.
    if (ch->subscribe_local_user || uid == ch->uid || ch->service == nullptr ||
        !service_check_is_local_user(ch->service, uid))
        return false;
    // Called only so the peer gets a record; its return value is not needed.
    channel_get_rtc_user(ch, uid);
    ch->n_local_user_dropped++;
    return true;
}

// Little-endian: bytes 0x28 0x00 read as 40.
uint16_t _le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Decodes an inner body of `len` bytes into `rec` (initialised here); false when it does not hold one.
template <class T>
bool _decode_body(const huro_type_info_t *ti, T *rec, const uint8_t *body, size_t len)
{
    // rec is initialised before any failure can occur, so a false return leaves it in the released
    // state. On true the caller must release it.
    huro_init_typed_obj(ti, rec);
    uint8_t empty = 0;
    // An empty body is given a one-byte dummy buffer, so the buffer is never created with size 0.
    huro_psb_t *psb = huro_alloc_user_psb(len ? const_cast<uint8_t *>(body) : &empty, len ? len : 1);
    if (psb == nullptr) return false;
    // A zero-length put may return null; with len == 0 that result is not treated as failure.
    bool ok = huro_psb_put(psb, len) != nullptr || len == 0;
    ok = ok && huro_unmarshal(ti, rec, psb) >= 0;
    huro_free_psb_list(psb);
    if (!ok) huro_fini_typed_obj(ti, rec);
    return ok;
}

// Offlines the peer only when it has a record, no offline flag and is on the online list;
// otherwise it only logs, so a repeated quit raises no second offline.
void _offline_by_quit(rtc_channel_t *ch, uint32_t uid, int reason, huro_ts_t now)
{
    rtc_user_t *user = channel_find_rtc_user(ch, uid);
    // Both lookups must agree on the peer, so a record that sits offline, or is only a
    // placeholder, is left as it is.
    if (user != nullptr && !(user->user_flags & RTC_USER_FLAG_OFFLINE) &&
        channel_find_online_rtc_user(ch, uid) != nullptr) {
        channel_offline_rtc_user(ch, user, reason, now);
        return;
    }
    RTC_LOGI(LM_USER, "[%s] Quit, but already dropped uid=%u reason=%d\n", ch->name_id, uid, reason);
}

// Sends to the drem peers; only a negative send result counts as failure.
bool _send(rtc_channel_t *ch, uint16_t uri, const huro_type_info_t *ti, const char *name, const void *rec)
{
    return ____channel_send_typed_req_to_peers(ch, DREM_SERVER_TYPE, uri, ti, name, rec, 0) >= 0;
}

// A user report with one inner frame of at most DREM_USER_REPORT_ROOM bytes.
void _send_user_report(rtc_channel_t *ch, uint16_t inner_server_type, uint16_t inner_uri, const huro_type_info_t *ti,
                       const char *type_name, const void *record)
{
    PUserReport report;
    huro_init_typed_obj(&PUserReport_struct_type, &report);
    // When the inner frame does not build or exceed DREM_USER_REPORT_ROOM, no report is sent; the
    // record is still released below.
    if (drem_build_inner_frame(inner_server_type, inner_uri, ti, type_name, record, DREM_USER_REPORT_ROOM,
                               &report.data)) {
        report.cid = ch->cid;
        report.uid = ch->uid;
        _send(ch, DREM_URI_USER_REPORT, &PUserReport_struct_type, "PUserReport", &report);
    }
    huro_fini_typed_obj(&PUserReport_struct_type, &report);
}

// Appends [uid, subscribed_streams] pairs for each user on the list. n is shared across calls, so
// the online and offline lists together never pass DREM_SYNC_MAX_PEERS pairs.
bool _add_peers(cJSON *peers, rtc_list_t *list, uint32_t *n)
{
    struct list_head *pos;
    list_for_each(pos, &list->head)
    {
        // Reaching the cap is not a failure: the JSON is still printed, just with fewer peers.
        if (*n >= DREM_SYNC_MAX_PEERS) return true;
        auto *u = list_entry(pos, rtc_user_t, node);
        cJSON *pair = cJSON_CreateArray();
        if (pair == nullptr) return false;
        // The pair goes into peers before its numbers are made, so on a later failure
        // cJSON_Delete(root) frees it too.
        cJSON_AddItemToArray(peers, pair);
        cJSON *a = cJSON_CreateNumber(u->uid);
        cJSON *b = cJSON_CreateNumber(u->subscribed_streams);
        if (a == nullptr || b == nullptr) {
            cJSON_Delete(a);
            cJSON_Delete(b);
            return false;
        }
        cJSON_AddItemToArray(pair, a);
        cJSON_AddItemToArray(pair, b);
        ++*n;
    }
    return true;
}

}  // namespace

extern "C" {

// Broadcasts to peers, in a PBroadcastPacket, a one-byte list of the codecs this side does not
// take.
void channel_boradcast_audio_nosupport(rtc_channel_t *ch)
{
    if (ch == nullptr) return;
    const bool interop = ch->service != nullptr && ch->service->cfg != nullptr && ch->service->cfg->interop_webchat;
    // Sends only under webchat interop or when the local codec is Opus; any other case returns
    // without sending.
    if (!interop && ch->audio_codec_opt.audio_codec_type != AUDIO_CODEC_TYPE_OPUS) return;
    PUnsupportedAudioCodec rec;
    huro_init_typed_obj(&PUnsupportedAudioCodec_struct_type, &rec);
    const uint8_t opus = 120;  // AUDIO_TYPE_OPUS
    huro_dynamic_bytes_copy_data(&rec.codecs, &opus, 1);
    ____channel_send_PBroadcastPacket(ch, DREM_INNER_UNSUPPORTED_AUDIO_CODEC_SERVER_TYPE, 0,
                                      &PUnsupportedAudioCodec_struct_type, "PUnsupportedAudioCodec", &rec);
    huro_fini_typed_obj(&PUnsupportedAudioCodec_struct_type, &rec);
}

// Fills bill for this channel and its online peers; the caller owns bill and must have initialised
// it.
void channel_build_video_billing(rtc_channel_t *ch, int height, int width, PVideoBilling_v3 *bill)
{
    bill->cid = ch->cid;
    bill->uid = ch->uid;
    bill->profile = -1;
    bill->local_flags = 0;
    bill->width = static_cast<uint16_t>(width);
    bill->height = static_cast<uint16_t>(height);
    // The report's 1024-byte frame holds 71 peers; beyond that the first 71 are billed rather than sending a
    // frame that does not fit (or a truncated one).
    uint32_t n = 0;
    struct list_head *pos;
    list_for_each(pos, &ch->rtc_users.head)
    {
        if (n >= DREM_BILLING_MAX_PEERS) break;
        auto *u = list_entry(pos, rtc_user_t, node);
        PPeerState_v2 p{u->uid, 0, static_cast<uint16_t>(u->video_width), static_cast<uint16_t>(u->video_height), 30};
        huro_dynamic_array_add_elems(&bill->peer_states, &p, sizeof p, 1);
        ++n;
    }
    // A log line only; the report itself still goes out with the capped list.
    if (ch->rtc_users.count > DREM_BILLING_MAX_PEERS)
        RTC_LOGW(LM_USER, "[%s] billing report holds %u of %u peers\n", ch->name_id, n, ch->rtc_users.count);
}

// Builds, sends and releases one billing report.
void channel_send_video_billing(rtc_channel_t *ch, int height, int width, huro_ts_t now)
{
    if (ch == nullptr) return;
    // The next report is due 10 s later even when this one cannot be built or sent.
    ch->should_report_next_billing_at = now + 10000;
    PVideoBilling_v3 bill;
    huro_init_typed_obj(&PVideoBilling_v3_struct_type, &bill);
    channel_build_video_billing(ch, height, width, &bill);
    _send_user_report(ch, DREM_INNER_VIDEO_BILLING_SERVER_TYPE, DREM_INNER_VIDEO_BILLING_URI,
                      &PVideoBilling_v3_struct_type, "PVideoBilling_v3", &bill);
    huro_fini_typed_obj(&PVideoBilling_v3_struct_type, &bill);
}

// Returns a heap string from cJSON_PrintUnformatted that the caller must free, or null. Example:
// {"streamType":3,"peers":[[1001,1]]}.
char *channel_subscriptions_json(rtc_channel_t *ch, const rtc_user_t *user)
{
    cJSON *root = cJSON_CreateObject();
    if (root == nullptr) return nullptr;
    // Each add is checked, so a failed allocation returns null instead of a partial JSON text.
    bool ok = cJSON_AddNumberToObject(root, "streamType", ch->subscribed_streams) != nullptr;
    if (ok && ch->ch_profile == 1 /* live broadcasting */)
        ok = cJSON_AddNumberToObject(root, "clientRole", ch->ch_role) != nullptr;
    // user is only tested for null: a non-null user together with any known peer adds the peers
    // array.
    if (ok && user != nullptr && ch->rtc_users.count + ch->rtc_users_offline.count > 0) {
        cJSON *peers = cJSON_AddArrayToObject(root, "peers");
        uint32_t n = 0;
        ok = peers != nullptr && _add_peers(peers, &ch->rtc_users, &n) && _add_peers(peers, &ch->rtc_users_offline, &n);
    }
    // root is deleted on both paths; only the printed text outlives this call.
    char *text = ok ? cJSON_PrintUnformatted(root) : nullptr;
    cJSON_Delete(root);
    return text;
}

// Sends PSynchronizeStatus with the JSON built by channel_subscriptions_json; only a joined
// channel sends it.
void channel_sync_user_subscripted_streams(rtc_channel_t *ch, rtc_user_t *user)
{
    if (ch == nullptr || ch->state != cst_joined) return;
    PSynchronizeStatus rec;
    huro_init_typed_obj(&PSynchronizeStatus_struct_type, &rec);
    rec.cid = ch->cid;
    rec.uid = ch->uid;
    rec.version = ch->sync_version;
    char *json = channel_subscriptions_json(ch, user);
    RTC_LOGN(LM_USER, "[%s] ver=%u user subscriptions: %s\n", ch->name_id, rec.version, json ? json : "");
    // The copy includes the terminating NUL, so the status bytes are a C string. When the JSON is
    // null the status stays empty and the message is still sent.
    if (json != nullptr) huro_dynamic_bytes_copy_data(reinterpret_cast<quon_bytes_t *>(&rec.status), json,
                                                      strlen(json) + 1);
    free(json);
    // Sent with the version as it stands; channel_subscribe_state_sync is what moves sync_version.
    _send(ch, DREM_URI_SYNCHRONIZE_STATUS, &PSynchronizeStatus_struct_type, "PSynchronizeStatus", &rec);
    huro_fini_typed_obj(&PSynchronizeStatus_struct_type, &rec);
}

// Returns -1 for a null channel or for a non-empty payload with no data. A zero-length payload is
// allowed.
int channel_send_peer_media_ctrl_msg(rtc_channel_t *ch, uint32_t peer_uid, const void *payload, size_t length)
{
    if (ch == nullptr || (length != 0 && payload == nullptr)) return -1;
    // peer_uid 0 means every peer: a PCustomMsg inside a PBroadcastPacket3, the form
    // __handle_broadcast_packet handles as kCustomMsg.
    if (peer_uid == 0) {
        PCustomMsg msg;
        huro_init_typed_obj(&PCustomMsg_struct_type, &msg);
        msg.uid = 0;
        if (length) huro_dynamic_bytes_copy_data(&msg.payload, payload, length);
        ____channel_send_PBroadcastPacket3(ch, DREM_INNER_CUSTOM_MSG_SERVER_TYPE, 0, &PCustomMsg_struct_type,
                                           "PCustomMsg", &msg);
        huro_fini_typed_obj(&PCustomMsg_struct_type, &msg);
        // The broadcast path reports no send result, so 0 here means built, not delivered.
        return 0;
    }
    // A single peer is reached through a video RTCP feedback message, which the receiver's
    // handle_PVideoRtcpFeedback_packet routes by fb.uri.
    PVideoRtcpFeedback fb;
    huro_init_typed_obj(&PVideoRtcpFeedback_struct_type, &fb);
    fb.cid = ch->cid;
    fb.uid = ch->uid;
    fb.peer_uid = peer_uid;
    fb.uri = DREM_FEEDBACK_URI_MEDIA_CTRL_MSG;
    if (length) huro_dynamic_bytes_copy_data(&fb.payload, payload, length);
    const bool ok = _send(ch, DREM_URI_VIDEO_RTCP_FEEDBACK, &PVideoRtcpFeedback_struct_type, "PVideoRtcpFeedback", &fb);
    huro_fini_typed_obj(&PVideoRtcpFeedback_struct_type, &fb);
    return ok ? 0 : -1;
}

// proto_v3 tells whether the frame came in a PBroadcastPacket3 (1) or a PBroadcastPacket (0); only
// v3 frames may create an unknown peer and have their peer state checked for audience.
void __handle_broadcast_packet(rtc_channel_t *ch, uint32_t reporter_uid, const uint8_t *data, size_t length,
                               huro_ts_t now, int proto_v3)
{
    if (ch == nullptr) return;
    // The frame's first field must equal the payload length exactly. Example: a 40-byte payload
    // must start 0x28 0x00; anything else is dropped whole.
    if (data == nullptr || length < DREM_INNER_HEADER_LEN || _le16(data) != length) {
        RTC_LOGW(LM_USER, "[%s] Payload %lu bytes, but packet len is %u bytes, ignore\n", ch->name_id,
                 (unsigned long)length, data != nullptr && length >= 2 ? _le16(data) : 0u);
        return;
    }
    const uint16_t inner_type = _le16(data + 2);
    const uint16_t inner_uri = _le16(data + 4);
    const uint8_t *body = data + DREM_INNER_HEADER_LEN;
    const size_t body_len = length - DREM_INNER_HEADER_LEN;
    // The id that every constant and set above is compared against.
    const uint32_t id = _inner_id(inner_type, inner_uri);
    RTC_LOGD(LM_USER, "[%s] broadcast from %u serv_type=%u uri=%u len=%lu\n", ch->name_id, reporter_uid, inner_type,
             inner_uri, (unsigned long)length);

    // Checked before the quit and lookup steps so that a peer turning audience is offlined like a
    // quit, even when it is not online here.
    if (proto_v3 && id == kPeerState) {
        PPeerState_B st;
        if (!_decode_body(&PPeerState_B_struct_type, &st, body, body_len)) {
            RTC_LOGW(LM_USER, "[%s] unmarshal PPeerState_B failed, uid=%u\n", ch->name_id, reporter_uid);
            return;
        }
        huro_fini_typed_obj(&PPeerState_B_struct_type, &st);
        // An audience peer is handled like a quit, with the reason USER_OFFLINE_BECOME_AUDIENCE.
        if (st.state & PEER_STATE_AUDIENCE_BIT) {
            _offline_by_quit(ch, reporter_uid, USER_OFFLINE_BECOME_AUDIENCE, now);
            return;
        }
    }
    // A quit is handled before the local-user and lookup steps, so it never creates a record for
    // the sender.
    if (id == kQuit) {
        _offline_by_quit(ch, reporter_uid, USER_OFFLINE_QUIT, now);
        return;
    }

    // Another connection of this process gets a record but goes no further, so it raises no peer
    // callbacks.
    if (_from_local_user(ch, reporter_uid)) return;
    rtc_user_t *user = nullptr;
    // Only v3 frames outside kNoCreate create the sender; v1 frames and those ids act on peers
    // already online.
    if (proto_v3 && !_in(kNoCreate, id)) {
        user = channel_get_rtc_user(ch, reporter_uid);
    } else {
        user = channel_find_online_rtc_user(ch, reporter_uid);
        // A known peer that is not online here is skipped. Besides offline peers that is a placeholder (made
        // by a remote-mute call for a peer not heard yet): it must neither raise callbacks for a peer that
        // never joined nor count as a packet seen, which would hold the peer's first 97 back as late.
        if (user == nullptr && channel_find_rtc_user(ch, reporter_uid) != nullptr) return;
    }
    if (user == nullptr) {
        RTC_LOGI(LM_USER, "[%s] ignore unknow uid %u\n", ch->name_id, reporter_uid);
        return;
    }
    // Local users, offline peers and this channel's own uid are dropped after lookup, before the
    // activity time is updated.
    if (user->is_local || (user->user_flags & RTC_USER_FLAG_OFFLINE) || reporter_uid == ch->uid) return;
    user->last_active_at = now;

    rtc_service_t *service = ch->service;
    if (id == kMuteAudio || id == kUnmuteAudio) {
        const bool mute = id == kMuteAudio;
        // The callbacks fire only when the state changes, so a repeated mute or unmute broadcast
        // raises no second callback.
        if (mute != ((user->user_flags & RTC_USER_FLAG_AUDIO_MUTED) != 0)) {
            rtc_user_set_audio_mute_state(user, mute, MUTE_OP_REMOTE_PUBLISH_CHANGE);
            service_on_user_mute_audio(service, ch, user->uid, mute ? 1 : 0);
        }
    } else if (id == kMuteVideo || id == kUnmuteVideo) {
        const bool mute = id == kMuteVideo;
        if (mute != ((user->user_flags & RTC_USER_FLAG_VIDEO_MUTED) != 0)) {
            rtc_user_set_video_mute_state(user, mute, MUTE_OP_REMOTE_PUBLISH_CHANGE);
            service_on_user_mute_video(service, ch, user->uid, mute ? 1 : 0);
        }
    } else if (id == kPeerState) {
        PPeerState_B st;
        if (!_decode_body(&PPeerState_B_struct_type, &st, body, body_len)) {
            RTC_LOGW(LM_USER, "[%s] unmarshal PPeerState_B failed\n", ch->name_id);
            return;
        }
        rtc_user_update_peer_state(user, &st);
        huro_fini_typed_obj(&PPeerState_B_struct_type, &st);
    } else if (id == kPublishStat) {
        RTC_LOGD(LM_USER, "[%s] PMediaPublishStat\n", ch->name_id);
        PMediaPublishStat st;
        if (!_decode_body(&PMediaPublishStat_struct_type, &st, body, body_len)) {
            RTC_LOGW(LM_USER, "[%s] unmarshal PMediaPublishStat failed\n", ch->name_id);
            return;
        }
        rtc_user_update_peer_publish_stat(user, &st);
        huro_fini_typed_obj(&PMediaPublishStat_struct_type, &st);
    } else if (id == kCustomMsg) {
        PCustomMsg msg;
        if (!_decode_body(&PCustomMsg_struct_type, &msg, body, body_len)) {
            RTC_LOGW(LM_USER, "[%s] Unmarshalling huro_int32_type or quon_header_struct_type error: %d, ignore\n",
                     ch->name_id, errno);
            return;
        }
        service_on_media_ctrl_msg(service, ch, reporter_uid, msg.payload.values, msg.payload.count);
        huro_fini_typed_obj(&PCustomMsg_struct_type, &msg);
    } else if (!_in(kIgnored, id)) {
        RTC_LOGD(LM_USER, "[%s] Unknown serv_type=%u, uri=%u serv_uri=0x%x\n", ch->name_id, inner_type, inner_uri, id);
    }
}

// Entry for DREM_URI_BROADCAST_PACKET: decodes the packet and passes its payload as a non-v3
// frame.
void handle_PBroadcastPacket_packet(rtc_channel_t *ch, const huro_sk_addr_t *, uint16_t server_type, huro_psb_t *psb,
                                    const huro_ts_t *now_p)
{
    PBroadcastPacket pkt;
    huro_init_typed_obj(&PBroadcastPacket_struct_type, &pkt);
    if (huro_unmarshal(&PBroadcastPacket_struct_type, &pkt, psb) < 0) {
        RTC_LOGE(LM_MIN, "Unmarshalling PBroadcastPacket err: %d\n", errno);
    } else if (channel_can_handle_data(ch, server_type)) {
        // Frames whose server_type channel_can_handle_data rejects are decoded, then dropped.
        __handle_broadcast_packet(ch, pkt.uid, static_cast<const uint8_t *>(pkt.payload.values), pkt.payload.count,
                                  *now_p, 0);
    }
    huro_fini_typed_obj(&PBroadcastPacket_struct_type, &pkt);
}

// The same path as above, but with proto_v3 = 1, which enables peer creation and the audience
// check.
void handle_PBroadcastPacket3_packet(rtc_channel_t *ch, const huro_sk_addr_t *, uint16_t server_type, huro_psb_t *psb,
                                     const huro_ts_t *now_p)
{
    PBroadcastPacket3 pkt;
    huro_init_typed_obj(&PBroadcastPacket3_struct_type, &pkt);
    if (huro_unmarshal(&PBroadcastPacket3_struct_type, &pkt, psb) < 0) {
        RTC_LOGE(LM_MIN, "Unmarshalling PBroadcastPacket3 err: %d\n", errno);
    } else if (channel_can_handle_data(ch, server_type)) {
        __handle_broadcast_packet(ch, pkt.uid, static_cast<const uint8_t *>(pkt.payload.values), pkt.payload.count,
                                  *now_p, 1);
    }
    huro_fini_typed_obj(&PBroadcastPacket3_struct_type, &pkt);
}

// Entry for video RTCP feedback from drem.
void handle_PVideoRtcpFeedback_packet(rtc_channel_t *ch, const huro_sk_addr_t *, uint16_t server_type, huro_psb_t *psb,
                                      const huro_ts_t *now_p)
{
    PVideoRtcpFeedback fb;
    huro_init_typed_obj(&PVideoRtcpFeedback_struct_type, &fb);
    if (huro_unmarshal(&PVideoRtcpFeedback_struct_type, &fb, psb) < 0) {
        RTC_LOGE(LM_MIN, "Unmarshalling PVideoRtcpFeedback err: %d\n", errno);
    } else if (channel_can_handle_data(ch, server_type) && fb.peer_uid == ch->uid) {
        // Only a peer already online has its activity time updated at this point; no record is
        // created.
        if (rtc_user_t *sender = channel_find_online_rtc_user(ch, fb.uid)) sender->last_active_at = *now_p;
        // Reliable-data feedback is routed before the local-user test, since that path drops local
        // senders itself.
        if (fb.uri == RDT_FEEDBACK_URI) {
            // The reliable-data path drops (and counts) local senders itself.
            channel_rdt_on_feedback(ch, fb.uid, static_cast<const uint8_t *>(fb.payload.values), fb.payload.count,
                                    *now_p);
        } else if (_from_local_user(ch, fb.uid)) {
            // Another connection of this process is no peer: its key-frame requests and messages go nowhere.
        } else if (rtc_video_handle_feedback(ch, &fb, *now_p)) {
            // intra requests and receiver feedback
        } else if (fb.uri == DREM_FEEDBACK_URI_MEDIA_CTRL_MSG) {
            // Unlike the lookup above, this one creates the sender's record when it has none.
            rtc_user_t *user = channel_get_rtc_user(ch, fb.uid);
            if (user != nullptr && !user->is_local) {
                user->last_active_at = *now_p;
                service_on_media_ctrl_msg(ch->service, ch, fb.uid, fb.payload.values, fb.payload.count);
            }
        } else {
            RTC_LOGD(LM_USER, "[%s] unknown rtcp feedback type: type %u len %u\n", ch->name_id, fb.uri,
                     fb.payload.count);
        }
    }
    huro_fini_typed_obj(&PVideoRtcpFeedback_struct_type, &fb);
}

}  // extern "C"

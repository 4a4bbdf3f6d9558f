// The drem session of a channel: login, ping and pong, token renewal, privilege expiry, quit, connection
// reset, and the channel's own broadcasts (its state at login and periodically, its quit).
#include "drem_session.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <array>

#include "huro_mm.h"
#include "huro_psb.h"
#include "huro_time.h"
#include "kovra/kovra_report.h"
#include "net_common.h"
#include "quon_domain_manager.h"
#include "quon/drem_client.h"
#include "quon/quon_base.h"
#include "rtc_callback_queue.h"
#include "rtc_channel.h"
#include "rtc_channel_drem.h"
#include "rtc_channel_join.h"
#include "rtc_log.h"
#include "rtc_service.h"
#include "rtc_service_transport.h"
#include "rtc_user.h"
#include "rtc_video_rx.h"
#include "rtc_user_audio.h"
#include "rtc_user_rdt.h"

namespace {

// Periods after login, in milliseconds. _on_login_success uses all of them, and ping, renewal and
// self-state use theirs again each time they fire.
constexpr huro_ts_t kPingIntervalMs = 1000;
constexpr huro_ts_t kSelfStateIntervalMs = 3000;
constexpr huro_ts_t kRenewIntervalMs = 1000;
constexpr huro_ts_t kCounters6sMs = 6000;
constexpr huro_ts_t kCounters2sMs = 2000;
constexpr huro_ts_t kMirtaMs = 2000;
constexpr huro_ts_t kStatisticMs = 1000;
constexpr huro_ts_t kChannelTickMs = 20;
// The lowest value channel_get_drem_rtt reports.
constexpr uint16_t kDremRttFloorMs = 20;
// Room of an inner frame: a record's body, or none.
constexpr size_t kBroadcastRoomWithRecord = 1280;
// With no record the frame is only its header, so a smaller buffer is enough.
constexpr size_t kBroadcastRoomBare = 256;

// A null address logs as an empty string.
const char *_addr_text(const huro_sk_addr_t *addr)
{
    return addr != nullptr ? netc_get_addr_info(addr) : "";
}

// Appends one (key, text) pair to details. A zero len stores an empty string instead of reading
// value.
void _add_detail(quon_vector_t *details, uint32_t key, const void *value, size_t len)
{
    i32_str_pair_t item{};
    item.i32 = key;
    if (len) huro_dynamic_bytes_copy_data(&item.str, value, len);
    huro_dynamic_array_add_elems(details, &item, sizeof(item), 1);
}

void _add_detail_text(quon_vector_t *details, uint32_t key, const char *text)
{
    _add_detail(details, key, text, text != nullptr ? strlen(text) : 0);
}

void _add_detail_u32(quon_vector_t *details, uint32_t key, uint32_t value)
{
    // Sixteen bytes hold any uint32 in decimal: 4294967295 is ten digits plus the NUL.
    char num[16];
    snprintf(num, sizeof num, "%u", value);
    _add_detail_text(details, key, num);
}

// Decodes a handler's record; false (logged with the record name) when the bytes do not hold one.
template <class T>
bool _decode(const huro_type_info_t *ti, T *rec, huro_psb_t *psb, const char *name)
{
    // Initialised first so the record is always valid to release. On failure it is released here
    // and the caller must not release it again.
    huro_init_typed_obj(ti, rec);
    if (huro_unmarshal(ti, rec, psb) >= 0) return true;
    RTC_LOGE(LM_MIN, "Unmarshalling %s err: %d\n", name, errno);
    huro_fini_typed_obj(ti, rec);
    return false;
}

// A handler's record, released when the handler returns.
template <class T>
class Received {
   public:
    // Holds one decoded record and releases it when the handler returns, whichever return path is
    // taken.
    explicit Received(const huro_type_info_t *ti) : ti_(ti) {}
    ~Received()
    {
        // Released only after a successful decode, because _decode already releases the record
        // when decoding fails.
        if (ok_) huro_fini_typed_obj(ti_, &rec);
    }
    Received(const Received &) = delete;
    Received &operator=(const Received &) = delete;
    // Must be called once, before rec is read; rec is meaningful only when this returns true.
    bool decode(huro_psb_t *psb, const char *name) { return ok_ = _decode(ti_, &rec, psb, name); }
    T rec;

   private:
    const huro_type_info_t *ti_;
    bool ok_ = false;
};

// Copies at most size - 1 bytes and always terminates; size must be at least 1. Example: 70 bytes
// into a 64-byte buffer keep 63.
void _copy_text(const quon_string_t &s, char *buf, size_t size)
{
    const size_t len = std::min<size_t>(s.count, size - 1);
    if (len) memcpy(buf, s.values, len);
    buf[len] = '\0';
}

// One inner frame (u16 length, inner server type, inner URI, body) into `payload`; false when it cannot be
// built or does not fit its room (nothing partial is ever sent).
bool _build_inner_frame(uint16_t inner_server_type, uint16_t inner_uri, const huro_type_info_t *ti,
                        const char *type_name, const void *record, quon_bytes_t *payload)
{
    // The room passed on decides the largest frame: below 1280 bytes with a record, below 256
    // without.
    const size_t room = record != nullptr ? kBroadcastRoomWithRecord : kBroadcastRoomBare;
    return drem_build_inner_frame(inner_server_type, inner_uri, ti, type_name, record, room, payload);
}

}  // namespace

// Builds header and body in a psb chain, then flattens them into frame and copies that into
// payload. Returns false, with payload unchanged, on any failure.
bool drem_build_inner_frame(uint16_t inner_server_type, uint16_t inner_uri, const huro_type_info_t *ti,
                            const char *type_name, const void *record, size_t room, quon_bytes_t *payload)
{
    // Capped because frame below is a 1280-byte stack buffer; a larger room would let the copy run
    // past it.
    if (room > kBroadcastRoomWithRecord) room = kBroadcastRoomWithRecord;
    huro_psb_t *psb = huro_alloc_psb(room);
    if (psb == nullptr) {
        RTC_LOGE(LM_MIN, "malloc psb failed for broadcast\n");
        return false;
    }
    // Reserves the header bytes first, so the marshalled body lands after them; the header values
    // are filled in later.
    bool ok = huro_psb_put(psb, QUON_FRAME_HEADER_LEN) != nullptr;
    if (ok && record != nullptr && ti != nullptr && huro_marshal(ti, record, psb) < 0) {
        RTC_LOGE(LM_MIN, "marshal broadcast payload failed, %s errno %d\n", type_name ? type_name : "", errno);
        ok = false;
    }
    size_t total = 0;
    // The length spans every buffer in the chain, since marshalling may have spread the bytes over
    // more than one.
    for (const huro_psb_t *b = psb; b != nullptr; b = b->next) total += b->len;
    // The frame must stay strictly below room. Example: with a room of 256, a 256-byte frame is
    // refused.
    if (ok && total >= room) {
        RTC_LOGE(LM_MIN, "marshal broadcast payload len to long, %u >= %u\n", (unsigned)total, (unsigned)room);
        ok = false;
    }
    if (ok) {
        uint8_t frame[kBroadcastRoomWithRecord];
        size_t at = 0;
        for (const huro_psb_t *b = psb; b != nullptr; b = b->next) {
            memcpy(frame + at, b->data, b->len);
            at += b->len;
        }
        // Overwrites the first six bytes with the total length, the inner server type and the
        // inner URI, each little-endian; this is the layout __handle_broadcast_packet reads back
        // with _le16 at offsets 0, 2 and 4.
        const uint16_t fields[3] = {static_cast<uint16_t>(total), inner_server_type, inner_uri};
        for (int i = 0; i < 3; ++i) {
            frame[2 * i] = static_cast<uint8_t>(fields[i] & 0xFF);
            frame[2 * i + 1] = static_cast<uint8_t>(fields[i] >> 8);
        }
        // Success only when the copy into payload returns 0.
        ok = huro_dynamic_bytes_copy_data(payload, frame, total) == 0;
    }
    huro_free_psb_list(psb);
    return ok;
}

namespace {

// Adds the login details in a fixed order; drem_get_login_req encrypts the list afterwards.
void _fill_login_details(rtc_channel_t *ch, quon_vector_t *details)
{
    rtc_service_t *service = ch->service;
    _add_detail_text(details, DETAIL_KEY_SDK_VERSION, DREM_SDK_VERSION_TEXT);
    _add_detail_text(details, DETAIL_KEY_SESSION_ID, ch->session_uuid);
    _add_detail_text(details, DETAIL_KEY_NETWORK, quon_network_type_2_str(service));
    _add_detail_text(details, DETAIL_KEY_DEVICE_ID, service != nullptr ? service->device_id : "");
    _add_detail_text(details, DETAIL_KEY_PLATFORM_TYPE, DREM_PLATFORM_TYPE_TEXT);
    _add_detail_text(details, DETAIL_KEY_CHANNEL_PROFILE, DREM_CHANNEL_PROFILE_TEXT);
    // Token and certificate go in as raw bytes with their counts, not as C strings.
    _add_detail(details, DETAIL_KEY_TOKEN, ch->token.values, ch->token.count);
    _add_detail_text(details, DETAIL_KEY_SERVICE_TYPE, DREM_SERVICE_TYPE_TEXT);
    _add_detail_text(details, DETAIL_KEY_CHANNEL_NAME, ch->name);
    _add_detail(details, DETAIL_KEY_APP_CERTIFICATE, ch->app_cert.values, ch->app_cert.count);
    _add_detail_u32(details, DETAIL_KEY_STREAM_TYPE, ch->subscribed_streams);
    _add_detail_u32(details, DETAIL_KEY_DATASET_VERSION, ch->sync_version);
    // The capability detail is the decimal text of the OR of these two bits.
    _add_detail_u32(details, DETAIL_KEY_AV_CAPABILITY, SECURITY_ENABLED_BIT | VIDEO4_BIT);
}

// Runs only while waiting for the login answer; the caller has checked both the state and the
// sending server.
void _on_login_success(rtc_channel_t *ch, const PLoginEncryptionDremRes_v4 &res, const huro_sk_addr_t *from,
                       huro_ts_t now)
{
    rtc_service_t *service = ch->service;
    RTC_LOGN(LM_MIN, "[%s] enc=%d, login drem succeed, ip %s\n", ch->name_id, 1, _addr_text(from));
    // Nothing below runs unless the state switch succeeds, so a failed switch leaves all timers
    // and counters as they were.
    if (channel_switch_to_next_state(ch, cst_joined) != 0) {
        RTC_LOGE(LM_MIN, "[%s] switch to cst_joined wrong!!!\n", ch->name_id);
        return;
    }
    // Each periodic task is timed from the moment of login.
    ch->con_timeout_at = 0;
    ch->drem_timeout_at = now + CHANNEL_DREM_TIMEOUT_MS;
    ch->last_joined_ts = now;
    ch->next_ping_should_at = now + kPingIntervalMs;
    ch->next_broadcast_self_state_at = now + kSelfStateIntervalMs;
    ch->next_kovra_counter_at_per_6s = now + kCounters6sMs;
    ch->next_kovra_counter_at_per_2s = now + kCounters2sMs;
    ch->next_kovra_mirta_at = now + kMirtaMs;
    ch->next_statistic_update_at = now + kStatisticMs;
    ch->next_channel_timer_should_at = now + kChannelTickMs;
    ch->login_success_count++;
    // Broadcasts the state at once; this also sets next_broadcast_self_state_at again, to the same
    // value as above.
    channel_broadcast_self_state(ch, now);

    // Measured with channel_elapsed, then cast to int for the callbacks.
    const int elapsed = static_cast<int>(channel_elapsed(ch, &now));
    if (ch->first_join) {
        ch->first_join = 0;
        service_on_join_channel_success(service, ch, elapsed);
    } else {
        service_on_rejoin_channel_success(service, ch, elapsed);
        rdt_session_remove_pending(ch);
    }

    char wanip[64];
    drem_event_data_t ev{0, _addr_text(from), nullptr};
    // Each WAN IP detail updates the service's list. The event keeps the last one found, and wanip
    // stays in scope until the report below.
    const auto *items = static_cast<const i32_str_pair_t *>(res.details.values);
    for (uint16_t i = 0; i < res.details.count; ++i) {
        if (items[i].i32 != DREM_LOGIN_RES_DETAIL_KEY_WANIP) continue;
        service_update_local_wanips(service, &service->to_drem_wanips, const_cast<quon_string_t *>(&items[i].str));
        _copy_text(items[i].str, wanip, sizeof wanip);
        ev.wanip_str = wanip;
    }
    kovra_report_drem_event(ch, &ev, &now);
}

// The sender must equal the address of used_drem; with no selected server or no sender it is
// false.
bool _from_selected_server(const rtc_channel_t *ch, const huro_sk_addr_t *from)
{
    return ch->used_drem != nullptr && from != nullptr && netc_is_same_address(from, &ch->used_drem->sk_addr);
}

}  // namespace

// ---- Requests ----

int drem_get_login_req(rtc_channel_t *ch, huro_ts_t now, PLoginEncryptionDrem_v8 *req)
{
    // Returns -1 with no server to log in to, or when the details cannot be encrypted.
    if (ch->used_drem == nullptr) {
        RTC_LOGW(LM_MIN, "[%s] DREM list is empty.\n", ch->name_id);
        return -1;
    }
    req->cid = ch->cid;
    req->uid = ch->uid;
    req->version = DREM_LOGIN_VERSION;
    req->ts = now;
    if (ch->used_drem->ticket.count > 0) huro_dynamic_bytes_copy(&req->ticket, &ch->used_drem->ticket);
    _fill_login_details(ch, &req->details);
    // Details are encrypted into details_encrypted, which carries them in the request.
    if (drem_encrypt_msg(HURO_TYPE_DYNAMIC_ARRAY, &req->details, &req->details_encrypted) != 0) return -1;
    return 0;
}

// Builds and sends one login request; the channel timer drives retries.
void channel_login_drem(rtc_channel_t *ch, huro_ts_t now)
{
    RTC_LOGN(LM_MIN, "[%s] send login drem req\n", ch->name_id);
    PLoginEncryptionDrem_v8 req;
    huro_init_typed_obj(&PLoginEncryptionDrem_v8_struct_type, &req);
    // A login whose details could not be built whole is not sent: the server would take it as complete.
    if (drem_get_login_req(ch, now, &req) == 0)
        ____channel_send_typed_req_to_peers(ch, DREM_SERVER_TYPE, DREM_URI_LOGIN_ENCRYPTION_DREM_V8,
                                            &PLoginEncryptionDrem_v8_struct_type, "PLoginEncryptionDrem", &req, 0);
    else if (ch->used_drem != nullptr)
        RTC_LOGE(LM_MIN, "[%s] login details could not be built, login not sent\n", ch->name_id);
    huro_fini_typed_obj(&PLoginEncryptionDrem_v8_struct_type, &req);
}

void channel_ping_drem(rtc_channel_t *ch, huro_ts_t now)
{
    // Without a selected server no ping goes out and next_ping_should_at is left unchanged.
    if (ch->used_drem == nullptr) {
        RTC_LOGW(LM_MIN, "[%s] DREM list is empty.\n", ch->name_id);
        return;
    }
    PPing1_v7 ping;
    huro_init_typed_obj(&PPing1_v7_struct_type, &ping);
    ping.cid = ch->cid;
    ping.uid = ch->uid;
    // ping_seq goes up by one per ping; handle_PPong1_v7_packet also takes numbers from the same
    // counter.
    ping.seq = ch->ping_seq++;
    ping.version = DREM_PING_VERSION;
    ping.ts = now;
    ping.additional_delay = 0;
    channel_set_drem_stat(ch, &ping);
    RTC_LOGI(LM_MIN, "[%s] ping drem, seq %d, @ %llu\n", ch->name_id, (int)ping.seq, (unsigned long long)now);
    ____channel_send_typed_req_to_peers(ch, DREM_SERVER_TYPE, DREM_URI_PING1_V7, &PPing1_v7_struct_type, "PPing1_v7",
                                        &ping, 0);
    huro_fini_typed_obj(&PPing1_v7_struct_type, &ping);
    // Rescheduled from now, so pings run every 1 s from when each one is sent.
    ch->next_ping_should_at = now + kPingIntervalMs;
}

void channel_send_renew_token(rtc_channel_t *ch, huro_ts_t now)
{
    if (ch->used_drem == nullptr) {
        RTC_LOGW(LM_MIN, "[%s] DREM list is empty.\n", ch->name_id);
        return;
    }
    PRenewTokenReq_v2 req;
    huro_init_typed_obj(&PRenewTokenReq_v2_struct_type, &req);
    req.cid = ch->cid;
    req.uid = ch->uid;
    huro_dynamic_bytes_copy(&req.token, &ch->renewing_token);
    // The copied token is encrypted in place, so the request carries only the encrypted form.
    drem_encrypt_msg(HURO_TYPE_DYNAMIC_STRING, &req.token, &req.token);
    RTC_LOGN(LM_MIN, "[%s] renew token %s\n", ch->name_id,
             RTC_LOG_SECRET(ch->renewing_token.values, ch->renewing_token.count));
    ____channel_send_typed_req_to_peers(ch, DREM_SERVER_TYPE, DREM_URI_RENEW_TOKEN_REQ_V2,
                                        &PRenewTokenReq_v2_struct_type, "PRenewTokenReq_v2", &req, 0);
    huro_fini_typed_obj(&PRenewTokenReq_v2_struct_type, &req);
    // Repeats every 1 s while a renewal is due; the caller decides whether it still is.
    ch->next_renew_token_at = now + kRenewIntervalMs;
}

void channel_quit_drem(rtc_channel_t *ch)
{
    // The quit broadcast goes to peers before the server is told, and goes out even with no server
    // selected.
    ____channel_send_PBroadcastPacket(ch, DREM_INNER_QUIT_SERVER_TYPE, DREM_INNER_QUIT_URI, nullptr, "PQuit", nullptr);
    if (ch->used_drem != nullptr) {
        RTC_LOGN(LM_MIN, "[%s] Send PQuitDrem, @ %llu\n", ch->name_id, (unsigned long long)huro_tick_now());
        // The server gets only the channel and user ids.
        const PQuitDrem quit{ch->cid, ch->uid};
        ____channel_send_typed_req_to_peers(ch, DREM_SERVER_TYPE, DREM_URI_QUIT_DREM, &PQuitDrem_struct_type,
                                            "PQuitDrem", &quit, 0);
    } else {
        RTC_LOGW(LM_MIN, "[%s] DREM list is empty\n", ch->name_id);
    }
    // The callers release the channel next; its timer is theirs to stop.
    channel_set_state(ch, cst_init);
}

// ---- Broadcasts ----

void ____channel_send_PBroadcastPacket(rtc_channel_t *ch, uint16_t inner_server_type, uint16_t inner_uri,
                                       const huro_type_info_t *ti, const char *type_name, const void *record)
{
    // When the frame does not fit its room or fails to build, nothing is sent.
    PBroadcastPacket pkt;
    huro_init_typed_obj(&PBroadcastPacket_struct_type, &pkt);
    if (_build_inner_frame(inner_server_type, inner_uri, ti, type_name, record, &pkt.payload)) {
        pkt.cid = ch->cid;
        pkt.uid = ch->uid;
        ____channel_send_typed_req_to_peers(ch, DREM_SERVER_TYPE, DREM_URI_BROADCAST_PACKET,
                                            &PBroadcastPacket_struct_type, "PBroadcastPacket", &pkt, 0);
    }
    huro_fini_typed_obj(&PBroadcastPacket_struct_type, &pkt);
}

void ____channel_send_PBroadcastPacket3(rtc_channel_t *ch, uint16_t inner_server_type, uint16_t inner_uri,
                                        const huro_type_info_t *ti, const char *type_name, const void *record)
{
    PBroadcastPacket3 pkt;
    huro_init_typed_obj(&PBroadcastPacket3_struct_type, &pkt);
    if (_build_inner_frame(inner_server_type, inner_uri, ti, type_name, record, &pkt.payload)) {
        pkt.cid = ch->cid;
        pkt.uid = ch->uid;
        // broadcast_seq goes up by one only for a packet that will be sent.
        pkt.seq = ch->broadcast_seq++;
        // Keeps only the low 16 bits of the tick, so the value wraps every 65536 ms.
        pkt.sent_ts = static_cast<uint16_t>(huro_tick_now());
        ____channel_send_typed_req_to_peers(ch, DREM_SERVER_TYPE, DREM_URI_BROADCAST_PACKET3,
                                            &PBroadcastPacket3_struct_type, "PBroadcastPacket3", &pkt, 0);
    }
    huro_fini_typed_obj(&PBroadcastPacket3_struct_type, &pkt);
}

void channel_broadcast_self_state(rtc_channel_t *ch, huro_ts_t now)
{
    // Only the two local-mute bits of the channel flags pass through, OR'd with the video-enabled
    // bits.
    const PPeerState_B state{
        (channel_get_flags(ch) & (CHANNEL_FLAG_LOCAL_AUDIO_MUTED | CHANNEL_FLAG_LOCAL_VIDEO_MUTED)) |
            PEER_STATE_VIDEO_ENABLED_BITS,
        1, 0};
    RTC_LOGI(LM_MIN, "[%s] broadcast peer state=0x%08x @ %llu\n", ch->name_id, state.state, (unsigned long long)now);
    ____channel_send_PBroadcastPacket3(ch, DREM_INNER_PEER_STATE_SERVER_TYPE, DREM_INNER_PEER_STATE_URI,
                                       &PPeerState_B_struct_type, "PPeerState_B", &state);
    // Each broadcast moves the next one 3 s later, whether the timer called it or a login did.
    ch->next_broadcast_self_state_at = now + kSelfStateIntervalMs;
}

// ---- Answers ----

void handle_PLoginEncryptionDremRes_v4_packet(rtc_channel_t *ch, const huro_sk_addr_t *from, uint16_t server_type,
                                              huro_psb_t *psb, const huro_ts_t *now_p)
{
    // Decoded first; a record that fails to decode, or arrives for a data type the channel does
    // not handle, is dropped.
    Received<PLoginEncryptionDremRes_v4> res(&PLoginEncryptionDremRes_v4_struct_type);
    if (!res.decode(psb, "PLoginEncryptionDremRes_v4") || !channel_can_handle_data(ch, server_type)) return;
    // Only the server the login went to can accept or refuse it.
    if (!_from_selected_server(ch, from)) {
        RTC_LOGW(LM_MIN, "[%s] login answer from %s is not from the selected server, dropped\n", ch->name_id,
                 _addr_text(from));
        return;
    }
    // Encrypted details replace the plain ones only when present.
    if (res.rec.details_encrypted.count > 0)
        drem_decrypt_msg(HURO_TYPE_DYNAMIC_ARRAY, &res.rec.details_encrypted, &res.rec.details);

    // A refusal is handled in any state; a success is handled only while waiting for the login
    // answer.
    if (res.rec.res_code != 0) {
        RTC_LOGE(LM_MIN, "[%s] login from %s failed, code %d\n", ch->name_id, _addr_text(from), (int)res.rec.res_code);
        _on_join_failed(ch, res.rec.res_code, from, *now_p);
    } else if (ch->state == cst_joined) {
        RTC_LOGW(LM_MIN, "[%s] already in channel\n", ch->name_id);
    } else if (ch->state != cst_w_drem_login_res) {
        // A late or repeated success outside the login wait would report a join that did not happen.
        RTC_LOGW(LM_MIN, "[%s] login success in state %s dropped\n", ch->name_id, channel_state_name(ch));
    } else {
        _on_login_success(ch, res.rec, from, *now_p);
    }
}

// address falls back to the selected server when the caller has none.
void _on_join_failed(rtc_channel_t *ch, uint32_t code, const huro_sk_addr_t *address, huro_ts_t now)
{
    rtc_service_t *service = ch->service;
    // The code is mapped once; the branches below depend on the mapped value, not on the raw code.
    const int velmo = drem_res_code_to_velmo_code(code);
    if (address == nullptr && ch->used_drem != nullptr) address = &ch->used_drem->sk_addr;
    // The address text lives in a buffer that sending the Quit report may reuse (its log lines): keep a copy.
    char server[64];
    snprintf(server, sizeof server, "%s", _addr_text(address));
    const drem_event_data_t ev{static_cast<int32_t>(code), server, nullptr};
    // A failed join reports a quit; so does a joined channel that leaves its server (banned, or moving to the
    // next one). A notice with any other code leaves the channel joined: counted as a quit, each would report
    // a session that never ended.
    const bool leaves = velmo == ERR_OPEN_CHANNEL_TRY_NEXT_DREM || velmo == ERR_CLIENT_IS_BANNED_BY_SERVER;
    // Example: a refusal during login reports a quit; a notice with some other code while joined
    // does not.
    if (ch->state != cst_joined || leaves) kovra_report_quit_event(ch, &now);
    kovra_report_drem_event(ch, &ev, &now);

    // While joined, the channel reconnects at once. Otherwise only the server choice moves on, and
    // the timer sends the next login.
    if (velmo == ERR_OPEN_CHANNEL_TRY_NEXT_DREM) {
        if (ch->state == cst_joined) {
            channel_switch_to_next_state(ch, cst_call);
            service_on_reconnecting(service, ch);
            channel_try_next_drem(ch);
            channel_join(ch, "try next drem, err=%d code=%d", (int)code, velmo);
            return;
        }
        // "Try again" refusals are paced: the channel timer sends the next login one login period later
        // and, after the usual number of tries, rejoins through zelk. Logging in again at once would
        // send a login per round trip to a server that keeps refusing, and never reach the try limit.
        channel_try_next_drem(ch);
        RTC_LOGN(LM_MIN, "[%s] login refused (code %u), next login on the channel timer, try %u of %u\n", ch->name_id,
                 code, ch->trying_counter, ch->drem_login_max_try_count);
    } else if (velmo == ERR_CLIENT_IS_BANNED_BY_SERVER) {
        service_set_banned(service);
        service_on_error(service, ch, velmo, "Banned by drem");
        // The quit goes out only while joined, and always before cleanup releases the channel
        // state.
        if (ch->state == cst_joined) channel_quit_drem(ch);
        channel_cleanup(ch);
    } else {
        service_on_error(service, ch, velmo, "Login drem error");
    }
}

// Answers the pong with a second ping and updates round-trip time, speaker delays and the
// subscription version.
void handle_PPong1_v7_packet(rtc_channel_t *ch, const huro_sk_addr_t *, uint16_t server_type, huro_psb_t *psb,
                             const huro_ts_t *now_p)
{
    Received<PPong1_v7> pong(&PPong1_v7_struct_type);
    if (!pong.decode(psb, "PPong1_v7") || !channel_can_handle_data(ch, server_type)) return;
    const huro_ts_t now = *now_p;

    // Echoes the server's timestamp back so the server can measure its side of the round trip.
    const PPing2_v2 answer{pong.rec.cid, pong.rec.uid, ch->ping_seq++, pong.rec.server_ts};
    ____channel_send_typed_req_to_peers(ch, DREM_SERVER_TYPE, DREM_URI_PING2_V2, &PPing2_v2_struct_type, "PPing2_v2",
                                        &answer, 0);

    // Each speaker entry sets that peer's drem delay.
    const auto *speakers = static_cast<const i32_i16_pair_t *>(pong.rec.speakers.values);
    for (uint16_t i = 0; i < pong.rec.speakers.count; ++i)
        channel_user_set_drem_delay(ch, speakers[i].i32, speakers[i].i16);

    // 16-bit difference between now and the ping's time. Example: now 5300, ts 5180 gives 120 ms.
    // A gap over 65535 ms wraps.
    const uint16_t sample = static_cast<uint16_t>(now - pong.rec.ts);
    RTC_LOGI(LM_MIN, "[%s] handle drem pong, seq %d, @ %llu, rtt[%u], speaker[%u]\n", ch->name_id, (int)pong.rec.seq,
             (unsigned long long)now, (unsigned)sample, (unsigned)pong.rec.speakers.count);
    channel_update_drem_rtt(ch, sample);
    channel_update_drem_stat(ch, &pong.rec);
    // The pong's version may start a subscription sync; see channel_subscribe_state_sync.
    channel_subscribe_state_sync(ch, pong.rec.version);
}

void handle_PRenewTokenRes_v2_packet(rtc_channel_t *ch, const huro_sk_addr_t *, uint16_t server_type, huro_psb_t *psb,
                                     const huro_ts_t *now_p)
{
    Received<PRenewTokenRes_v2> res(&PRenewTokenRes_v2_struct_type);
    if (!res.decode(psb, "PRenewTokenRes_v2") || !channel_can_handle_data(ch, server_type)) return;
    // Only an answer to the renewal in progress counts: a late or repeated one would raise a stale error,
    // and one with an empty token (equal to the empty renewal before any) would blank the key.
    if (!(channel_get_flags(ch) & CHANNEL_FLAG_TOKEN_RENEWING)) {
        RTC_LOGW(LM_MIN, "[%s] renewal answer without a renewal in progress, dropped\n", ch->name_id);
        return;
    }
    // Decrypted in place before the comparison, since renewing_token holds the plain token.
    drem_decrypt_msg(HURO_TYPE_DYNAMIC_STRING, &res.rec.token, &res.rec.token);
    // Example: an answer whose token differs from the one sent is dropped, and the renewing flag
    // stays set.
    if (res.rec.token.count == 0 || huro_dynamic_bytes_compare(&res.rec.token, &ch->renewing_token) != 0) {
        RTC_LOGW(LM_MIN, "[%s] No req for res\n", ch->name_id);
        return;
    }
    RTC_LOGN(LM_MIN, "[%s] enc=%d code=%u, version=%u\n", ch->name_id, 1, res.rec.code, (unsigned)res.rec.version);
    if (res.rec.code == 0) {
        // The old token is released before the new one is taken over, so its storage is not
        // leaked.
        huro_fini_typed_obj(&huro_dynamic_bytes_type, &ch->token);
        huro_dynamic_array_take(&ch->token, &res.rec.token);
    } else {
        // The application hears of a refused renewal; the token in force stays the one the channel had.
        service_on_error(ch->service, ch, drem_res_code_to_velmo_code(res.rec.code), "Renew token failed");
    }
    const renew_token_res_event_data_t ev{static_cast<int32_t>(res.rec.code)};
    kovra_report_renew_token_res_event(ch, &ev, now_p);
    // Cleared after a success or a refusal, so a later answer is dropped by the flag check above.
    channel_set_flags(ch, channel_get_flags(ch) & ~CHANNEL_FLAG_TOKEN_RENEWING);
}

void handle_PPrivilegeWillExpireRes_v2_packet(rtc_channel_t *ch, const huro_sk_addr_t *, uint16_t server_type,
                                              huro_psb_t *psb, const huro_ts_t *)
{
    Received<PPrivilegeWillExpireRes_v2> res(&PPrivilegeWillExpireRes_v2_struct_type);
    if (!res.decode(psb, "PPrivilegeWillExpireRes_v2") || !channel_can_handle_data(ch, server_type)) return;
    drem_decrypt_msg(HURO_TYPE_DYNAMIC_STRING, &res.rec.token, &res.rec.token);
    RTC_LOGN(LM_MIN, "[%s] enc=%d\n", ch->name_id, 1);
    // count + 1 bytes leaves room for the terminating NUL that _copy_text writes.
    auto *text = static_cast<char *>(huro_malloc(res.rec.token.count + 1u));
    _copy_text(res.rec.token, text, res.rec.token.count + 1u);
    service_on_token_privilege_will_expire(ch->service, ch, text);
    huro_free(text);
}

void handle_PQuitDremRes_packet(rtc_channel_t *ch, const huro_sk_addr_t *, uint16_t server_type, huro_psb_t *psb,
                                const huro_ts_t *)
{
    Received<PQuitDremRes> res(&PQuitDremRes_struct_type);
    if (!res.decode(psb, "PQuitDremRes") || !channel_can_handle_data(ch, server_type)) return;
    // Only logged; the channel state was already set by channel_quit_drem.
    if (res.rec.code != 0) RTC_LOGW(LM_MIN, "[%s] code=%d\n", ch->name_id, (int)res.rec.code);
}

void handle_PStreamSubscriptionRes_packet(rtc_channel_t *ch, const huro_sk_addr_t *, uint16_t server_type,
                                          huro_psb_t *psb, const huro_ts_t *)
{
    Received<PStreamSubscriptionRes> res(&PStreamSubscriptionRes_struct_type);
    if (!res.decode(psb, "PStreamSubscriptionRes") || !channel_can_handle_data(ch, server_type)) return;
    // Only logged; nothing in the channel changes.
    RTC_LOGN(LM_MIN, "[%s] code=%u, peer_uid=%u\n", ch->name_id, res.rec.code, res.rec.peer_uid);
}

void handle_PUserNotificationRes_packet(rtc_channel_t *ch, const huro_sk_addr_t *from, uint16_t server_type,
                                        huro_psb_t *psb, const huro_ts_t *now_p)
{
    Received<PUserNotificationRes> res(&PUserNotificationRes_struct_type);
    if (!res.decode(psb, "PUserNotificationRes") || !channel_can_handle_data(ch, server_type)) return;
    // It can end the channel (banned) or move it to another server: only the server in use may say so.
    if (!_from_selected_server(ch, from)) {
        RTC_LOGW(LM_MIN, "[%s] user notification from %s is not from the selected server, dropped\n", ch->name_id,
                 _addr_text(from));
        return;
    }
    RTC_LOGC(LM_MIN, "[%s] From %u\n", ch->name_id, res.rec.code);
    // A code of 0 does nothing; any other code goes through the same path as a refused login.
    if (res.rec.code != 0) _on_join_failed(ch, res.rec.code, from, *now_p);
}

void handle_PConnectionReset_packet(rtc_channel_t *ch, const huro_sk_addr_t *, uint16_t server_type, huro_psb_t *psb,
                                    const huro_ts_t *)
{
    Received<PConnectionReset> res(&PConnectionReset_struct_type);
    if (!res.decode(psb, "PConnectionReset") || !channel_can_handle_data(ch, server_type)) return;
    RTC_LOGN(LM_MIN, "[%s] onConnectionReset: seq=%u reason=%u\n", ch->name_id, (unsigned)res.rec.seq, res.rec.reason);
    // Only the old and new address details are logged, with their IPs desensitized; other keys are
    // skipped.
    const auto *items = static_cast<const i32_str_pair_t *>(res.rec.detail.values);
    for (uint16_t i = 0; i < res.rec.detail.count; ++i) {
        char text[64];
        _copy_text(items[i].str, text, sizeof text);
        if (items[i].i32 == DREM_RESET_DETAIL_KEY_OLD_ADDRESS)
            RTC_LOGN(LM_MIN, "[%s] onConnectionReset: detail->old_address = %s\n", ch->name_id,
                     netc_desensitize_ip_str(text));
        else if (items[i].i32 == DREM_RESET_DETAIL_KEY_NEW_ADDRESS)
            RTC_LOGN(LM_MIN, "[%s] onConnectionReset: detail->new_address = %s\n", ch->name_id,
                     netc_desensitize_ip_str(text));
    }
    // Any reset leads to a rejoin, whatever its reason or details.
    rtc_channel_rejoin(ch, "ConnectionReset");
}

// ---- Round-trip time and subscription version ----

void channel_update_drem_rtt(rtc_channel_t *ch, uint16_t sample)
{
    // The smoothing itself is done in drem_rtt_smooth.
    ch->ms_drem_rtt = drem_rtt_smooth(ch->ms_drem_rtt, sample);
}

uint16_t channel_get_drem_rtt(const rtc_channel_t *ch)
{
    // Example: a smoothed value of 8 ms reads as 20 ms; 150 ms reads as 150.
    return std::max<uint16_t>(ch->ms_drem_rtt, kDremRttFloorMs);
}

void channel_subscribe_state_sync(rtc_channel_t *ch, uint32_t version)
{
    // The same version means both sides agree, so nothing is sent.
    if (version == ch->sync_version) return;
    RTC_LOGN(LM_MIN, "[%s] sync sub version %u => %u\n", ch->name_id, ch->sync_version, version);
    // Example: ours 4, server 7, so ours becomes 8. With server 2 and ours 4, ours stays 4, yet a
    // sync is still sent.
    if (version >= ch->sync_version) ch->sync_version = version + 1;
    // The first online user, or the first offline one, is used only so that the sync JSON includes
    // the peers list.
    rtc_user_t *user = nullptr;
    if (!list_empty(&ch->rtc_users.head))
        user = list_first_entry(&ch->rtc_users.head, rtc_user_t, node);
    else if (!list_empty(&ch->rtc_users_offline.head))
        user = list_first_entry(&ch->rtc_users_offline.head, rtc_user_t, node);
    channel_sync_user_subscripted_streams(ch, user);
}

// Releases the ticket string first, then the server record itself.
void drem_server_delete(struct rtc_service *, struct drem_server *server)
{
    if (server == nullptr) return;
    huro_fini_typed_obj(&huro_dynamic_string_type, &server->ticket);
    huro_free(server);
}

// ---- Dispatch table ----

namespace {

// Built at compile time. URIs start at 1, so URI u sits in slot u - 1, and every unlisted slot
// stays null.
constexpr std::array<drem_packet_handler_f, DREM_URI_MAX> _make_handlers()
{
    std::array<drem_packet_handler_f, DREM_URI_MAX> t{};
    t[DREM_URI_QUIT_DREM_RES - 1] = handle_PQuitDremRes_packet;
    t[DREM_URI_AUDIO_DATA_V2 - 1] = handle_PAudioData_v2_packet;
    t[DREM_URI_AUDIO_REXFER_REQ_V2 - 1] = handle_PAudioRexferReq_v2_packet;
    t[DREM_URI_AUDIO_REXFER_RES_V2 - 1] = handle_PAudioRexferRes_v2_packet;
    t[DREM_URI_BROADCAST_PACKET - 1] = handle_PBroadcastPacket_packet;
    t[DREM_URI_BROADCAST_PACKET3 - 1] = handle_PBroadcastPacket3_packet;
    t[DREM_URI_STREAM_SUBSCRIPTION_RES - 1] = handle_PStreamSubscriptionRes_packet;
    t[DREM_URI_USER_NOTIFICATION_RES - 1] = handle_PUserNotificationRes_packet;
    t[DREM_URI_VIDEO_RTCP_FEEDBACK - 1] = handle_PVideoRtcpFeedback_packet;
    t[DREM_URI_LOGIN_ENCRYPTION_DREM_RES_V4 - 1] = handle_PLoginEncryptionDremRes_v4_packet;
    t[DREM_URI_PONG1_V7 - 1] = handle_PPong1_v7_packet;
    t[DREM_URI_PRIVILEGE_WILL_EXPIRE_RES_V2 - 1] = handle_PPrivilegeWillExpireRes_v2_packet;
    t[DREM_URI_RENEW_TOKEN_RES_V2 - 1] = handle_PRenewTokenRes_v2_packet;
    t[DREM_URI_VIDEO_DATA4 - 1] = handle_PVideoData4_packet;
    t[DREM_URI_VIDEO4_REXFER_RES - 1] = handle_PVideo4RexferRes_packet;
    t[DREM_URI_VIDEO_REXFER_REQ4 - 1] = handle_PVideoRexferReq4_packet;
    t[DREM_URI_VIDEO_SWITCH_STREAM_REQ - 1] = handle_PVideoSwitchStreamReq_packet;
    t[DREM_URI_VELMO_RTCP_TO_CLIENT - 1] = handle_PVelmoRTCPToClient_packet;
    return t;
}

// constexpr, so the C table below can be filled from it at compile time.
constexpr auto kHandlers = _make_handlers();

}  // namespace

// The initializer spells out slots 0..157 one by one, so changing DREM_URI_MAX needs the list
// changed too.
static_assert(DREM_URI_MAX == 158, "the table below lists 158 slots");
// Example: H10(0) expands to kHandlers[0] through kHandlers[9]; fifteen H10 plus eight H give 158
// entries.
const drem_packet_handler_f drem_packet_handlers[DREM_URI_MAX] = {
#define H(i) kHandlers[i]
#define H10(i) H(i), H(i + 1), H(i + 2), H(i + 3), H(i + 4), H(i + 5), H(i + 6), H(i + 7), H(i + 8), H(i + 9)
    H10(0),   H10(10),  H10(20),  H10(30), H10(40), H10(50), H10(60), H10(70), H10(80), H10(90), H10(100), H10(110),
    H10(120), H10(130), H10(140), H(150),  H(151),  H(152),  H(153),  H(154),  H(155),  H(156),  H(157)
#undef H10
#undef H
};

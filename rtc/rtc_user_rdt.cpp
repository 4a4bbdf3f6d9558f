/*
 * Binds each remote user's reliable-data session to its channel. The session's owner callbacks
 * send outgoing packets to peers as video RTCP feedback requests, pass state changes and messages
 * to the service, and turn connection events into quality reports. Starting a session first tears
 * down any earlier one. Teardown hands over what was received before it reports a disconnect and
 * destroys the session. Incoming feedback payloads go to the sending user's session, and refused
 * ones are counted on the channel.
 */
#include "rtc_user_rdt.h"

#include "huro_time.h"
#include "kovra/kovra_report.h"
#include "quon/drem_prot.h"
#include "rdt/rdt_session.h"
#include "rtc_callback_queue.h"
#include "rtc_channel.h"
#include "rtc_channel_drem.h"
#include "rtc_log.h"
#include "rtc_service.h"

namespace {

#ifdef VELMO_TESTING
// Test hook: while it is set, session packets go to it instead of to the peers.
rtc_user_rdt_sender_f g_test_sender;
#endif

// Wraps one session packet as the payload of a feedback request that names this user as peer under
// RDT_FEEDBACK_URI. The typed object is finalised after the send in every case.
void _send(void *owner, const uint8_t *packet, size_t len)
{
    auto *user = static_cast<rtc_user_t *>(owner);
    rtc_channel_t *ch = user->ch;
#ifdef VELMO_TESTING
    if (g_test_sender != nullptr) {
        g_test_sender(ch, user->uid, packet, len);
        return;
    }
#endif
    PVideoRtcpFeedback fb;
    huro_init_typed_obj(&PVideoRtcpFeedback_struct_type, &fb);
    fb.cid = ch->cid;
    fb.uid = ch->uid;
    fb.peer_uid = user->uid;
    fb.uri = RDT_FEEDBACK_URI;
    huro_dynamic_bytes_copy_data(&fb.payload, packet, len);
    ____channel_send_typed_req_to_peers(ch, DREM_SERVER_TYPE, DREM_URI_VIDEO_RTCP_FEEDBACK,
                                        &PVideoRtcpFeedback_struct_type, "PVideoRtcpFeedback", &fb, 0);
    huro_fini_typed_obj(&PVideoRtcpFeedback_struct_type, &fb);
}

void _on_state(void *owner, rdt_state_e state)
{
    auto *user = static_cast<rtc_user_t *>(owner);
    service_on_rdt_state(user->ch->service, user->ch, user->uid, state);
}

// Returns -1 when the user has no channel or the channel has no service, else whatever the service
// returns.
int _on_msg(void *owner, rdt_stream_type_e type, const void *msg, size_t len, bool last)
{
    auto *user = static_cast<rtc_user_t *>(owner);
    if (user->ch == nullptr || user->ch->service == nullptr) return -1;
    return service_on_rdt_msg(user->ch->service, user->ch, user->uid, type, msg, len, last);
}

// A session's connection events as quality reports of the user's channel.
void _on_event(void *owner, rdt_event_e event, const char *reason)
{
    auto *user = static_cast<rtc_user_t *>(owner);
    if (user == nullptr || user->ch == nullptr) return;
    const huro_ts_t now = huro_tick_now();
    switch (event) {
    case RDT_EVENT_TRY_CONNECT: kovra_report_event_rdt_try_connect_peer(user->ch, user->uid, reason, &now); break;
    case RDT_EVENT_CONNECTED: kovra_report_event_rdt_peer_connected(user->ch, user->uid, reason, &now); break;
    case RDT_EVENT_DISCONNECTED: kovra_report_event_rdt_peer_disconnected(user->ch, user->uid, reason, &now); break;
    default: break;
    }
}

// Positional initialisation, so the callbacks bind in the field order of rdt_session_owner_ops_t.
constexpr rdt_session_owner_ops_t kOps = {_send, _on_state, _on_msg, _on_event};

// Calls f for each user of the channel that holds a session, whatever its connection state. Users
// without one are skipped, and a null channel does nothing.
template <typename F>
void _each_online_session(rtc_channel_t *ch, F f)
{
    if (ch == nullptr) return;
    struct list_head *pos;
    list_for_each(pos, &ch->rtc_users.head)
    {
        auto *u = list_entry(pos, rtc_user_t, node);
        if (u->rdt_session != nullptr) f(u->rdt_session);
    }
}

}  // namespace

extern "C" {

void rtc_user_start_rdt_session(rtc_user_t *user)
{
    if (user == nullptr || user->ch == nullptr) return;
    // An earlier session is closed without notifying the service, so a restart reports no closed
    // state.
    rtc_user_fini_rdt_session(user, false, "Leave");
    rtc_channel_t *ch = user->ch;
    // Value-initialised so that fields not set here are zero. The owner is the user, which every
    // callback casts back.
    rdt_session_config_t config{};
    config.peer = user;
    config.ops = &kOps;
    config.conn_id = ch->conn_id;
    config.peer_uid = user->uid;
    config.ch_tag = ch->name_id;
    config.auto_connect_rdt = ch->auto_connect_rdt;
    user->rdt_session = rdt_session_create(&config);
}

void rtc_user_fini_rdt_session(rtc_user_t *user, bool notify, const char *reason)
{
    if (user == nullptr || user->rdt_session == nullptr) return;
    rdt_session_t *s = user->rdt_session;
    // What the peer was told is received reaches the application before the session's end is reported.
    rdt_session_deliver_received(s);
    // The session's lost-message count is added to the channel total before the session is
    // destroyed.
    if (user->ch != nullptr) user->ch->n_rdt_lost += s->lost_msgs;
    // A disconnect is reported only for a connected session, and the service hears of the close
    // only when notify is set.
    if (rdt_session_is_connected(s)) {
        rdt_session_report_event(s, RDT_EVENT_DISCONNECTED, reason);
        if (notify && user->ch != nullptr)
            service_on_rdt_state(user->ch->service, user->ch, user->uid, RDT_STATE_CLOSED);
    }
    rdt_session_destroy(s);
    // Cleared so that later calls find no session.
    user->rdt_session = nullptr;
}

void rtc_user_rdt_deliver_received(rtc_user_t *user)
{
    if (user != nullptr) rdt_session_deliver_received(user->rdt_session);
}

void rtc_user_rdt_on_timer(rtc_user_t *user, huro_ts_t now)
{
    if (user == nullptr || user->rdt_session == nullptr || user->ch == nullptr) return;
    // Session timers run only while the channel is joined.
    if (user->ch->state != cst_joined) return;
    rdt_session_on_timer(user->rdt_session, now);
}

void channel_rdt_on_feedback(rtc_channel_t *ch, uint32_t from_uid, const uint8_t *payload, size_t len,
                             huro_ts_t now)
{
    RTC_RATELIMIT_DEFINE(rs);
    if (ch == nullptr) return;
    rtc_user_t *user = channel_get_rtc_user(ch, from_uid);
    // A local uid's record is never online and has no session; a late packet of a departed peer gets none.
    if (user == nullptr || user->is_local || user->rdt_session == nullptr || payload == nullptr ||
        len < RDT_PACKET_HDR_LEN) {
        ch->n_rdt_dropped++;
        RTC_LOG_LIMITED(&rs, LM_RDT, RTC_LOG_NOTICE, "[%s] rdt packet of %u bytes from uid=%u dropped\n", ch->name_id,
                        (unsigned)len, from_uid);
        return;
    }
    // Only accepted packets refresh the user's activity time.
    user->last_active_at = now;
    rdt_session_on_data(user->rdt_session, payload, len);
}

void rdt_session_notify_pending(rtc_channel_t *ch)
{
    // Sets the pending flag on every user's session, and the next function clears it the same way.
    _each_online_session(ch, [](rdt_session_t *s) { rdt_session_set_pending(s, true); });
}

void rdt_session_remove_pending(rtc_channel_t *ch)
{
    _each_online_session(ch, [](rdt_session_t *s) { rdt_session_set_pending(s, false); });
}

#ifdef VELMO_TESTING
void rtc_user_rdt_test_set_sender(rtc_user_rdt_sender_f sender)
{
    g_test_sender = sender;
}
#endif

}  // extern "C"

/* The reliable-data session of each remote user: created when the user comes online, ticked by the user's
 * 20 ms entry while the channel is joined, fed by peer feedback of kind 201, told about the channel's
 * reconnects, and ended with the user. Service thread only. */
#ifndef RTC_USER_RDT_H
#define RTC_USER_RDT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "huro_types.h"
#include "rtc_user.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new session for a user coming online (any earlier one is ended silently first). */
void rtc_user_start_rdt_session(rtc_user_t *user);
/* Ends the user's session: the messages it has acknowledged to the peer go to the application first (those that
 * find no room are counted in the channel's `n_rdt_lost`); when it was connected, the Disconnected event with
 * `reason` and, with `notify`, on_rdt_state CLOSED; then the session is destroyed. No session: nothing. */
void rtc_user_fini_rdt_session(rtc_user_t *user, bool notify, const char *reason);
/* Hands the messages the user's session has acknowledged to the peer to the application now (a user going
 * offline: before on_user_offline). */
void rtc_user_rdt_deliver_received(rtc_user_t *user);
/* The session's timer, when the user has one and the channel is joined. */
void rtc_user_rdt_on_timer(rtc_user_t *user, huro_ts_t now);
/* One feedback payload of kind 201 from `from_uid`: to the session of that remote user (found, revived or
 * created as for any packet); dropped and counted in the channel's `n_rdt_dropped` when there is no such
 * session or the payload is shorter than a session header. */
void channel_rdt_on_feedback(rtc_channel_t *ch, uint32_t from_uid, const uint8_t *payload, size_t len,
                             huro_ts_t now);
/* The channel starts reconnecting: every established session of its online users goes PENDING. */
void rdt_session_notify_pending(rtc_channel_t *ch);
/* The channel logged in to a drem server again: those sessions go OPENED. */
void rdt_session_remove_pending(rtc_channel_t *ch);

#ifdef VELMO_TESTING
/* Replaces the sender of session packets (the feedback record to the drem server); NULL restores it. */
typedef void (*rtc_user_rdt_sender_f)(rtc_channel_t *ch, uint32_t peer_uid, const uint8_t *packet, size_t len);
void rtc_user_rdt_test_set_sender(rtc_user_rdt_sender_f sender);
#endif

#ifdef __cplusplus
}
#endif

#endif

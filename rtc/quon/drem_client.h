/* The drem client: the messages a channel sends to its media edge server. Each leaves through the
 * channel's send primitives; all run on the service thread. */
#ifndef QUON_DREM_CLIENT_H
#define QUON_DREM_CLIENT_H

#include <stdint.h>

#include "huro_marshalling.h"
#include "huro_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtc_service;
struct rtc_channel;
typedef struct rtc_channel rtc_channel_t;
struct drem_server;

/* Login on URI 74, its details scrambled with the servers' one-byte mask. */
void channel_login_drem(rtc_channel_t *ch, huro_ts_t now);
/* Broadcasts "PQuit", sends "PQuitDrem" to the server in use; the channel ends in INIT. */
void channel_quit_drem(rtc_channel_t *ch);
/* Sends one inner message (descriptor `ti`, record or NULL) inside a PBroadcastPacket on URI 31;
 * nothing when it cannot be marshalled or does not fit. */
void ____channel_send_PBroadcastPacket(rtc_channel_t *ch, uint16_t inner_server_type, uint16_t inner_uri,
                                       const huro_type_info_t *ti, const char *type_name, const void *record);
/* Ping on URI 146 with a server in use; the next one is due 1000 ms later. */
void channel_ping_drem(rtc_channel_t *ch, huro_ts_t now);
/* PPeerState_B on URI 97; the next one is due 3000 ms later. */
void channel_broadcast_self_state(rtc_channel_t *ch, huro_ts_t now);
/* "PUnsupportedAudioCodec" when interop is configured or the channel's audio codec is of type 1. */
void channel_boradcast_audio_nosupport(rtc_channel_t *ch);
/* PVideoBilling_v3 inside a user report; the next one is due 10000 ms later. */
void channel_send_video_billing(rtc_channel_t *ch, int height, int width, huro_ts_t now);
/* PRenewTokenReq_v2 on URI 157 with a server in use; the next one is due 1000 ms later. */
void channel_send_renew_token(rtc_channel_t *ch, huro_ts_t now);
/* PSynchronizeStatus on URI 128 when JOINED; `user` NULL sends no peers. */
void channel_sync_user_subscripted_streams(rtc_channel_t *ch, struct rtc_user *user);
/* Finalises the entry's ticket and frees it; the caller unlinks it first. */
void drem_server_delete(struct rtc_service *service, struct drem_server *server);

#ifdef __cplusplus
}
#endif

#endif

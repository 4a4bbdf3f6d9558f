/* The drem client: the channel-wide messages a channel exchanges with its peers through its media edge
 * server beyond the session itself (login, ping, renewal, quit and the own broadcasts are in
 * drem_session.h): broadcast receive and dispatch, the video billing user report, the subscription sync,
 * the unsupported-codec notice and media-control messages. All run on the service thread. */
#ifndef QUON_DREM_CLIENT_H
#define QUON_DREM_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include "drem_session.h"
#include "huro_marshalling.h"
#include "huro_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtc_user;

/* Room of a user report's inner frame; the billing report fits DREM_BILLING_MAX_PEERS online users. */
#define DREM_USER_REPORT_ROOM 1024u
#define DREM_BILLING_MAX_PEERS 71u
/* Pairs of the "peers" list of the subscription sync. */
#define DREM_SYNC_MAX_PEERS 50u

/* "PUnsupportedAudioCodec" when interop is configured or the channel's audio codec is Opus. */
void channel_boradcast_audio_nosupport(rtc_channel_t *ch);
/* PVideoBilling_v3 inside a user report (URI 34) with at most DREM_BILLING_MAX_PEERS online users, so that
 * the frame is always whole; the next one is due 10000 ms later. */
void channel_send_video_billing(rtc_channel_t *ch, int height, int width, huro_ts_t now);
/* The billing record of that report into an initialised `bill`. */
void channel_build_video_billing(rtc_channel_t *ch, int height, int width, PVideoBilling_v3 *bill);
/* PSynchronizeStatus on URI 128 when JOINED; `user` NULL sends no peers. */
void channel_sync_user_subscripted_streams(rtc_channel_t *ch, struct rtc_user *user);
/* The JSON text of the sync (NULL when it could not be built); the caller frees it with free(). */
char *channel_subscriptions_json(rtc_channel_t *ch, const struct rtc_user *user);
/* A media-control message to one peer (URI 143, kind 200), or with peer_uid 0 to every peer (PCustomMsg in
 * PBroadcastPacket3). 0, or -1 when it could not be built or sent. */
int channel_send_peer_media_ctrl_msg(rtc_channel_t *ch, uint32_t peer_uid, const void *payload, size_t length);

/* One inner frame of a broadcast from `reporter_uid`: its length field must equal `length`. proto_v3 is 1
 * for PBroadcastPacket3. */
void __handle_broadcast_packet(rtc_channel_t *ch, uint32_t reporter_uid, const uint8_t *data, size_t length,
                               huro_ts_t now, int proto_v3);

void handle_PBroadcastPacket_packet(rtc_channel_t *ch, const huro_sk_addr_t *from, uint16_t server_type,
                                    huro_psb_t *psb, const huro_ts_t *now_p);
/* URI 143 addressed to this channel's uid: a media control message (kind 200) raises on_media_ctrl_msg with
 * the sender's uid; the video kinds are not handled here. */
void handle_PVideoRtcpFeedback_packet(rtc_channel_t *ch, const huro_sk_addr_t *from, uint16_t server_type,
                                      huro_psb_t *psb, const huro_ts_t *now_p);
void handle_PBroadcastPacket3_packet(rtc_channel_t *ch, const huro_sk_addr_t *from, uint16_t server_type,
                                     huro_psb_t *psb, const huro_ts_t *now_p);

#ifdef __cplusplus
}
#endif

#endif

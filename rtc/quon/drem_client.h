/* The drem client: the channel-wide messages a channel sends to its media edge server beyond the session
 * itself (login, ping, renewal, quit and the own broadcasts are in drem_session.h). Each leaves through the
 * channel's send primitives; all run on the service thread. */
#ifndef QUON_DREM_CLIENT_H
#define QUON_DREM_CLIENT_H

#include <stdint.h>

#include "drem_session.h"
#include "huro_marshalling.h"
#include "huro_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtc_user;

/* "PUnsupportedAudioCodec" when interop is configured or the channel's audio codec is of type 1. */
void channel_boradcast_audio_nosupport(rtc_channel_t *ch);
/* PVideoBilling_v3 inside a user report; the next one is due 10000 ms later. */
void channel_send_video_billing(rtc_channel_t *ch, int height, int width, huro_ts_t now);
/* PSynchronizeStatus on URI 128 when JOINED; `user` NULL sends no peers. */
void channel_sync_user_subscripted_streams(rtc_channel_t *ch, struct rtc_user *user);

#ifdef __cplusplus
}
#endif

#endif

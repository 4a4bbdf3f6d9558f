/* Local mute (the channel's own audio and video) and remote mute (what the channel subscribes to from its
 * peers), with the subscription version the drem server echoes. Service thread only. */
#ifndef RTC_MUTE_H
#define RTC_MUTE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct rtc_channel;

/* Flag 0x1 (0x2 for video); while JOINED the peers are told with PMuteAudio/PUnmuteAudio (video: 4/7). */
void channel_mute_local_audio(struct rtc_channel *ch, bool mute);
void channel_mute_local_video(struct rtc_channel *ch, bool mute);
/* Unsubscribes (mute) or subscribes the audio (video) of one peer, or of all with uid 0; raises
 * sync_version and sends the subscriptions. */
void channel_mute_remote_audio(struct rtc_channel *ch, uint32_t remote_uid, bool mute);
void channel_mute_remote_video(struct rtc_channel *ch, uint32_t remote_uid, bool mute);
/* At join preparation, once the channel's default subscription is set: the per-peer choices made before (the
 * placeholders of remote-mute calls in INIT) keep their chosen bits and take the default for the others. */
void channel_apply_chosen_subscriptions(struct rtc_channel *ch);
/* type MEDIA_STREAM_TYPE_AUDIO or MEDIA_STREAM_TYPE_VIDEO for every online, then offline user; other
 * types do nothing. */
void channel_update_all_user_subscribed_streams(struct rtc_channel *ch, bool mute, uint32_t type);
/* The flags without the token-renewal bit, which is cleared in the channel too. */
uint32_t channel_get_mute_status(struct rtc_channel *ch);

#ifdef __cplusplus
}
#endif

#endif

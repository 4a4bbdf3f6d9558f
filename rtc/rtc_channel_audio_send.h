/* The audio half of the channel's outbound media (rtc_channel_media.h): the local audio stream and the
 * PAudioData_v3 message (URI 144). Service thread only. */
#ifndef RTC_CHANNEL_AUDIO_SEND_H
#define RTC_CHANNEL_AUDIO_SEND_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include "audio/audio_stream.h"
#include "rtc_channel.h"
#include "rtc_channel_media.h"

#ifdef __cplusplus
extern "C" {
#endif

/* PAudioData_v3 of one kept frame to the drem server in use (its bytes are lent, not copied); the
 * send's result. */
ssize_t send_audio_packet_v3(rtc_channel_t *ch, audio_packet *packet, const huro_ts_t *now_p);
#ifdef __cplusplus
}
#endif

#endif

/* The channel's outbound media toward the drem server: the local send streams, the paced sender's
 * transmit callback (PVideoData4 on URI 148), the local audio send step (PAudioData_v3 on URI 144), the
 * per-frame video accounting, and the bandwidth-limit and FEC-ratio operations the media calls reach.
 * Service thread only. */
#ifndef RTC_CHANNEL_MEDIA_H
#define RTC_CHANNEL_MEDIA_H

#include <stdbool.h>
#include <stdint.h>

#include "huro_types.h"
#include "quon/drem_prot.h"
#include "rsfec/fec_info.h"
#include "rsfec/fec_ratio.h"
#include "rtc_channel.h"
#include "rtp_packet.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Flag bits the transmit callback sets. */
#define VIDEO4_FLAG_TEKRO 0x40u
/* Video stream ids of a channel's two send streams. */
#define CHANNEL_VIDEO_STREAMS 2

/* The channel's FEC ratios (ch->fec_ratios): audio, then one per video stream. */
typedef struct channel_fec_ratios {
    fec_ratio_t audio;
    fec_ratio_t video[CHANNEL_VIDEO_STREAMS];
} channel_fec_ratios_t;

/* ---- Local send streams ---- */
/* The audio stream record is declared apart from the video one (rtc_channel_audio_send.cpp holds the audio
 * half of these operations). */
/* Makes (or re-initialises) the local audio stream at join preparation. */
void channel_local_audio_stream_init(rtc_channel_t *ch, huro_ts_t now);
/* free_stream false (rejoin): kept frames dropped, sequences kept; true (clean-up): released. */
void channel_local_audio_stream_cleanup(rtc_channel_t *ch, bool free_stream);
/* free_streams false (rejoin): reset; true (clean-up): freed. */
void channel_local_video_streams_cleanup(rtc_channel_t *ch, bool free_streams);
/* Drops kept audio frames and video frames queued at least max_age_ms before now. */
void channel_age_kept_media(rtc_channel_t *ch, huro_ts_t now, uint32_t max_age_ms);
/* Finds or creates local video stream `stream_id` and counts a key-frame request in it; false when the
 * channel has no such stream id. */
bool channel_video_stream_count_key_req(rtc_channel_t *ch, uint8_t stream_id);

/* ---- Send steps ---- */
/* XferVideoPkt of the paced sender (context: the channel). */
void channel_xfer_video_packet(void *channel, uint8_t stream_id, PVideoData4 *req, uint8_t is_end_of_frame,
                               uint8_t is_media, const huro_ts_t *now_p);
void channel_inc_video_stream_frame_seq(rtc_channel_t *ch, uint8_t stream_id);
/* Sends one encoded local audio frame: packet_data is taken over (copy false) or copied (copy true). The
 * record PAudioData_v3 itself is built by send_audio_packet_v3 (rtc_channel_audio_send.h). */
void channel_xfer_audio_packet2(rtc_channel_t *ch, uint8_t codec, quon_bytes_t *packet_data, uint32_t sample_count,
                                bool copy, bool is_media, const huro_ts_t *now_p);
/* Accounts one frame's packets (media first, then FEC) before pacing. */
void channel_statistic_update_send_video(rtc_channel_t *ch, uint8_t stream_id, const quon_bytes_t *pkts,
                                         const fec_info_t *fec_info);

/* ---- Bandwidth limits and FEC ratios ---- */
void channel_config_bwe_params(rtc_channel_t *ch);
/* The ratios from fec_config; creates them when the channel has none. */
void channel_reset_fec_ratio(rtc_channel_t *ch);
void channel_fec_ratios_fini(rtc_channel_t *ch);
/* The ratio in force on video stream `stream_id`; 0 without ratios. */
uint8_t channel_video_fec_ratio(const rtc_channel_t *ch, uint8_t stream_id);

/* Drops kept audio frames queued at least max_age_ms before now. */
void channel_age_kept_audio(rtc_channel_t *ch, huro_ts_t now, uint32_t max_age_ms);

/* Shared by the two halves. */
bool channel_media_encrypting(const rtc_channel_t *ch);
/* Encrypts the payload in place as a packet of `type`; false (payload wiped and empty, failure counted in
 * n_recent_trivial_err) when it cannot. */
bool channel_media_encrypt(rtc_channel_t *ch, rtc_packet_type_t type, uint16_t seq, uint64_t sent_ts,
                           quon_bytes_t *payload);

#ifdef VELMO_TESTING
/* Makes every following packet encryption fail (true) or work again (false). */
void channel_media_test_fail_encrypt(bool fail);
/* Frames reported to the congestion controller as sent since the process started. */
uint64_t channel_media_test_sent_frames(void);
#endif

#ifdef __cplusplus
}
#endif

#endif

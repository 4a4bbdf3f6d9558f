/* Remote users' audio: the receive pipeline of the drem audio messages (25 and 27), the retransmission
 * requests (26) for a peer's missing frames and the answers (145) from the frames the channel keeps, and the
 * delivery of each user's frames every 20 ms, encoded or decoded, through the jitter buffer and the mixer.
 * Service thread only; every call takes the time from its caller. */
#ifndef RTC_USER_AUDIO_H
#define RTC_USER_AUDIO_H

#include <stdbool.h>
#include <stdint.h>

#include "huro_psb.h"
#include "huro_socket.h"
#include "quon/drem_audio_prot.h"
#include "rtc_user.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Frames that one answer to a request may carry at most (the rest of a longer list is not answered), and
 * frames answered to one peer within a second. Our own requests name at most 5 frames every 50 ms. */
#define AUDIO_REXFER_ANSWERS_PER_REQ 32u
#define AUDIO_REXFER_ANSWERS_PER_PEER_SEC 100u
/* Frames one retransmission request names at most, and the least time between two requests. */
#define AUDIO_REXFER_REQ_MAX_SEQS 5u
#define AUDIO_REXFER_REQ_INTERVAL_MS 50u

/* Drem handlers (URI 25, 26, 27): unmarshal, then the steps below when the channel takes data. */
void handle_PAudioData_v2_packet(rtc_channel_t *ch, const huro_sk_addr_t *from, uint16_t server_type,
                                 huro_psb_t *psb, const huro_ts_t *now_p);
void handle_PAudioRexferReq_v2_packet(rtc_channel_t *ch, const huro_sk_addr_t *from, uint16_t server_type,
                                      huro_psb_t *psb, const huro_ts_t *now_p);
void handle_PAudioRexferRes_v2_packet(rtc_channel_t *ch, const huro_sk_addr_t *from, uint16_t server_type,
                                      huro_psb_t *psb, const huro_ts_t *now_p);

/* A peer's frame (original or retransmitted): checks, decryption, accounting, into the user's ring. The
 * payload is taken when the frame is kept. */
void channel_rcv_audio_data(rtc_channel_t *ch, PAudioData_v2 *audio, huro_ts_t now, bool is_original);
/* Answers a request for frames of the local audio from the kept frames, within the caps above. */
void channel_answer_audio_rexfer_req(rtc_channel_t *ch, const PAudioRexferReq_v2 *req, huro_ts_t now);
/* Requests the missing frames of one peer that are due. */
void rtc_user_send_audio_rexfer_req(rtc_channel_t *ch, rtc_user_t *user, huro_ts_t now);

/* Plays one 20 ms frame out of the user's jitter buffer (silence when it has none). */
void rtc_user_get_decoded_audio_frame_from_jitter(rtc_channel_t *ch, rtc_user_t *user, huro_ts_t now);
/* Freeze accounting of one delivery: see the stream's freeze fields. */
void rtc_calc_freeze_time(user_audio_stream *stream, huro_ts_t now, bool update, bool added);
/* The audio steps of the per-user 20 ms entry: delivery, jitter output, retransmission requests. */
void rtc_user_audio_on_tick(rtc_channel_t *ch, rtc_user_t *user, huro_ts_t now);

#ifdef __cplusplus
}
#endif

#endif

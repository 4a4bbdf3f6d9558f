/* Receiving a peer's video: the drem handlers of URIs 148 and 149 (video and retransmitted video), 107
 * (retransmission requests, answered from the kept local frames), 100 (switch-stream request) and 115 (server
 * feedback), the video kinds of the peer feedback 143, the receive pipeline into the user's video streams or
 * their interop caches, the repair requests and intra requests with their pacing, and the 20 ms delivery of
 * complete or FEC-recoverable frames to the application. Service thread only. */
#ifndef RTC_VIDEO_RX_H
#define RTC_VIDEO_RX_H

#include <stdbool.h>
#include <stdint.h>

#include "huro_types.h"
#include "quon/drem_prot.h"
#include "rtc_channel.h"
#include "rtc_user.h"
#include "video_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Payload of an intra request (feedback kind 1): a back-channel message of type 3. */
#define VIDEO_INTRA_REQUEST_PAYLOAD_LEN 8
/* Feedback kinds of PVideoRtcpFeedback this unit acts on. */
#define VIDEO_FEEDBACK_INTRA_REQUEST 1
#define VIDEO_FEEDBACK_INTRA_REQUEST_QUICK 3
#define VIDEO_FEEDBACK_GOODBAD_PIC 4
#define VIDEO_FEEDBACK_BANDWIDTH_ESTIMATION 5
/* Each missing packet is asked for at most this often; requests of one stream at least this far apart. */
#define VIDEO_REXFER_MAX_TRIES 7
#define VIDEO_REXFER_REQ_GAP_MS 50
/* Intra requests (both ways) at most this often while the RTT is at most 62 ms. */
#define VIDEO_INTRA_REQ_GAP_MS 500
/* Answers to one retransmission request, and to one peer per second. A request naming more numbers than the
 * first cap has them answered up to it; the wire stays the same. */
#define VIDEO_REXFER_ANSWERS_PER_REQ 64
#define VIDEO_REXFER_ANSWERS_PER_PEER_SEC 512

/* Table entries of the drem dispatch (decode, channel check, then the handlers below). */
void handle_PVideoData4_packet(rtc_channel_t *ch, const huro_sk_addr_t *from, uint16_t server_type, huro_psb_t *psb,
                               const huro_ts_t *now_p);
void handle_PVideo4RexferRes_packet(rtc_channel_t *ch, const huro_sk_addr_t *from, uint16_t server_type,
                                    huro_psb_t *psb, const huro_ts_t *now_p);
void handle_PVideoRexferReq4_packet(rtc_channel_t *ch, const huro_sk_addr_t *from, uint16_t server_type,
                                    huro_psb_t *psb, const huro_ts_t *now_p);
void handle_PVideoSwitchStreamReq_packet(rtc_channel_t *ch, const huro_sk_addr_t *from, uint16_t server_type,
                                         huro_psb_t *psb, const huro_ts_t *now_p);
void handle_PVelmoRTCPToClient_packet(rtc_channel_t *ch, const huro_sk_addr_t *from, uint16_t server_type,
                                      huro_psb_t *psb, const huro_ts_t *now_p);

/* The decoded records. The video records are consumed (their payloads taken or released by the caller's fini). */
void handle_PVideoData4(rtc_channel_t *ch, PVideoData4 *video, huro_ts_t now);
void handle_PVideo4RexferRes(rtc_channel_t *ch, PVideo4RexferRes *res, huro_ts_t now);
void handle_PVideoRexferReq4(rtc_channel_t *ch, const PVideoRexferReq4 *req, huro_ts_t now);
void handle_PVideoSwitchStreamReq(rtc_channel_t *ch, const PVideoSwitchStreamReq *req, huro_ts_t now);
void handle_PVelmoRTCPToClient(rtc_channel_t *ch, const PVelmoRTCPToClient *rec, huro_ts_t now);
/* Kinds 1, 3, 4 and 5 of a PVideoRtcpFeedback addressed to the local user; false for another kind. */
bool rtc_video_handle_feedback(rtc_channel_t *ch, const PVideoRtcpFeedback *fb, huro_ts_t now);

/* The receive pipeline of one packet (is_original: 148, else 149). */
void __rcv_video_data(rtc_channel_t *ch, PVideoData4 *video, huro_ts_t now, bool is_original);
/* Files one packet into an ordinary stream; the packet's payload is taken over. */
void rtc_video_add_packet(user_video_stream *stream, PVideoData4 *video, bool is_original, bool is_key_frame,
                          huro_ts_t now);

void rtc_user_send_video_rexfer_req(rtc_channel_t *ch, rtc_user_t *user, user_video_stream *stream, huro_ts_t now);
void webrtc_user_send_video_rexfer_req(webrtc_video_cache_t *cache, huro_ts_t now);

void rtc_video_send_intra_request(user_video_stream *stream, huro_ts_t now);
void webrtc_video_send_intra_request(webrtc_video_cache_t *cache, huro_ts_t now);
void rtc_video_do_send_intra_request(user_video_stream *stream, huro_ts_t now);
void rtc_video_stream_reset_state(user_video_stream *stream, huro_ts_t now);
/* A peer (or the server) asks for a key frame of the local stream 0: on_key_frame_gen_req at most once per
 * 500 ms per channel. */
void rtc_video_deliver_intra_request(rtc_channel_t *ch, uint32_t from_uid, const char *source, huro_ts_t now);

/* Delivers the complete or FEC-recoverable frames of every video stream of the user, flushing a stalled queue
 * to the next key frame. */
void rtc_user_check_video_streams_queued_packets(rtc_channel_t *ch, rtc_user_t *user, huro_ts_t now);
/* One frame (a payload view of a queued frame, or an FEC-rebuilt one) to the application. */
void service_deliver_video_frame(rtc_channel_t *ch, rtc_user_t *user, user_video_stream *stream, video_frame *frame,
                                 bool is_fec_decoded, const huro_ts_t *now_p);
/* The video part of the user's 20 ms entry: requests, interop time-outs and delivery, when the user is online,
 * its video subscribed and not muted by the peer. */
void rtc_user_video_on_timer(rtc_channel_t *ch, rtc_user_t *user, huro_ts_t now);
/* The public key-frame request: every online user (uid 0) or one; 0, or -1 when the named user is unknown. */
int channel_request_video_key_frame(rtc_channel_t *ch, uint32_t uid, uint8_t stream_id, huro_ts_t now);

#ifdef VELMO_TESTING
/* Replaces the drem send of this unit (NULL restores it): every request, answer and feedback it sends. */
typedef void (*video_rx_test_send_f)(rtc_channel_t *ch, uint16_t uri, const huro_type_info_t *ti, const void *rec);
void video_rx_test_set_sender(video_rx_test_send_f send);
/* Peer receiver feedback (kinds 4 and 5) handed to the congestion controller since the process started. */
uint64_t video_rx_test_feedback_to_cc(void);
#endif

#ifdef __cplusplus
}
#endif

#endif

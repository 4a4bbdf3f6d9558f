/* The application callback queue "RTCCB".
 *
 * Code on the service thread never calls the application. A producer (service_on_ and the event) runs on
 * the service thread: it tests the application's slot, copies the arguments and any data into a record and
 * queues the record to the callback queue. The consumer (__cbq_on_ and the event) runs on the callback
 * thread: it calls the application and then frees the data the record owns. So callbacks run one at a
 * time, in the order their events happened. The service thread never waits for the queue: a record that finds
 * no room is dropped (or, for a message, refused and left with its sender).
 *
 * The queue is shared out in bands, so that records an application is slow to take cannot take the room of
 * others: frames stop at eight tenths of it; reliable-data and messaging messages (which stay with their sender
 * when refused) at 17/20; the records a peer drives that are raised once (key-frame requests, media control
 * messages, mute and peer-state changes, users joining and going offline, reliable-data states, messaging
 * results) at nine tenths, and what a reliable-data session that ends hands over just short of that, leaving room
 * for the user going offline and the session's state behind it; the last tenth is kept
 * for the connection's own events (join, rejoin, reconnecting, connection lost, error, the messaging connection's
 * events), so a burst from a peer cannot crowd them out. */
#ifndef RTC_CALLBACK_QUEUE_H
#define RTC_CALLBACK_QUEUE_H

#include <stddef.h>
#include <stdint.h>

#include "huro_mpq.h"
#include "rtc_service.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest error text carried to on_error; a longer one is cut. */
#define CBQ_ERROR_MSG_MAX 255
/* Longest user name carried by the user-registered record. */
#define CBQ_USER_NAME_MAX 255

/* Creates "RTCCB" (priority 3, 10000 records): its id, or none with errno. A callback that finds it full
 * is dropped, counted and logged: the service thread never waits for the application. Frames, messages and
 * peer-driven records each stop at their own band of it (above), so that the connection's events still find room
 * behind them. */
huro_mpq_t service_cbq_create(void);
/* Delivers what is still queued, then ends the queue and waits for its thread. */
void service_cbq_destroy(huro_mpq_t cb_q);

void service_on_join_channel_success(rtc_service_t *service, rtc_channel_t *ch, int elapsed);
/* Always renews the channel's connect time-out and marks its reliable-data sessions pending. */
void service_on_reconnecting(rtc_service_t *service, rtc_channel_t *ch);
void service_on_connection_lost(rtc_service_t *service, rtc_channel_t *ch);
void service_on_rejoin_channel_success(rtc_service_t *service, rtc_channel_t *ch, int elapsed);
/* ch may be NULL (conn_id 0); msg NULL becomes "". At most one per second per (connection, code): the
 * rest are counted and logged. */
void service_on_error(rtc_service_t *service, rtc_channel_t *ch, int error, const char *msg);
void service_on_user_joined(rtc_service_t *service, rtc_channel_t *ch, uint32_t uid, int elapsed);
void service_on_user_offline(rtc_service_t *service, rtc_channel_t *ch, uint32_t uid, int reason);
void service_on_user_mute_audio(rtc_service_t *service, rtc_channel_t *ch, uint32_t uid, int muted);
void service_on_user_mute_video(rtc_service_t *service, rtc_channel_t *ch, uint32_t uid, int muted);
void service_on_target_bw_changed(rtc_service_t *service, rtc_channel_t *ch, uint32_t target_bps);
void service_on_key_frame_gen_req(rtc_service_t *service, rtc_channel_t *ch, uint32_t uid, uint8_t stream_id);
void service_on_token_privilege_will_expire(rtc_service_t *service, rtc_channel_t *ch, const char *token);
void service_on_media_ctrl_msg(rtc_service_t *service, rtc_channel_t *ch, uint32_t uid, const void *payload,
                               size_t length);
void service_on_rdt_state(rtc_service_t *service, rtc_channel_t *ch, uint32_t uid, int state);
/* 0 when queued (or the application has no on_rdt_msg); -1 when the queue has no room for it now (the messages'
 * band of it is taken, or 1 MiB of reliable-data messages waits for the application): the caller keeps the
 * message and offers it again later. `last`: the caller cannot offer it again (its session ends), so it may pass
 * the 1 MiB up to 4 MiB and fill the queue nearly as far as a peer's state change may. */
int service_on_rdt_msg(rtc_service_t *service, rtc_channel_t *ch, uint32_t uid, int type, const void *msg,
                       size_t msg_len, bool last);
/* A connection event of another unit (messaging connection events): queued like huro_mpq_queue_data into the
 * whole queue; one that finds it full is counted among the dropped callbacks. */
int service_cbq_queue_event(rtc_service_t *service, const char *f_name, huro_mpq_func_data_t consumer,
                            const void *rec, size_t len);
/* A peer-driven record of another unit (messaging results): queued like huro_mpq_queue_data, but refused
 * (-1, errno EAGAIN) once the band of peer records is taken. */
int service_cbq_queue_peer(rtc_service_t *service, const char *f_name, huro_mpq_func_data_t consumer,
                           const void *rec, size_t len);
/* Messaging data holding `bytes` bytes: refused (-1, errno EAGAIN) once the messages' band is taken, and also while
 * 1 MiB of messaging data waits for the application; the caller keeps the message (its sender resends it). The
 * consumer calls service_cbq_zyn_data_taken(bytes) once the application has had it. */
int service_cbq_queue_zyn_data(rtc_service_t *service, const char *f_name, huro_mpq_func_data_t consumer,
                               const void *rec, size_t len, size_t bytes);
void service_cbq_zyn_data_taken(size_t bytes);
/* Queues callback(name, uid) for a registered user name. */
void service_on_user_info_cbq(rtc_service_t *service, void (*callback)(const char *name, uint32_t uid),
                              const char *name, uint32_t uid);

/* A frame of a remote user's audio stream for on_audio_data: accounts the downlink cost (now minus
 * `receive_start_ms`, 0 when that is NULL or not in the past) and the bytes before decoding, then hands over
 * `data`, which it takes in every case. */
void service_on_audio_data(rtc_service_t *service, struct user_audio_stream *stream, audio_data_type_e data_type,
                           uint16_t sent_ts, void *data, size_t data_len, const huro_ts_t *now_p,
                           const huro_ts_t *receive_start_ms);
/* The first `data_len` bytes of float samples of the channel's mix buffer for on_mixed_audio_data: limited,
 * converted to 16-bit PCM, and the buffer and every user's write position moved down by what was taken.
 * The length is clamped to the buffer (and to whole samples). With the slot empty nothing happens. */
void service_on_mixed_audio_data(rtc_service_t *service, rtc_channel_t *ch, size_t data_len);

/* The delivery halves of the media producers: the stream units account the frame and then hand over
 * the heap buffer `data`, which these take in every case (queued, or freed when the slot is empty or
 * queueing fails). */
void service_cbq_deliver_audio(rtc_service_t *service, rtc_channel_t *ch, uint32_t uid, uint16_t sent_ts,
                               audio_data_type_e data_type, void *data, size_t len);
void service_cbq_deliver_mixed_audio(rtc_service_t *service, rtc_channel_t *ch, void *pcm, size_t len);
void service_cbq_deliver_video(rtc_service_t *service, rtc_channel_t *ch, uint32_t uid, uint16_t sent_ts,
                               const video_frame_info_t *info, void *data, size_t len);

#ifdef VELMO_TESTING
/* The size of the next "RTCCB" (0: the normal size). */
void service_cbq_test_set_max(int max);
/* Callbacks dropped on a full "RTCCB", and on_error calls held back by the per-second limit, since the
 * process started. */
uint64_t service_cbq_test_dropped(void);
uint64_t service_cbq_test_errors_held(void);
/* Bytes of reliable-data and of messaging messages queued for the application now. */
uint64_t service_cbq_test_rdt_bytes(void);
uint64_t service_cbq_test_zyn_bytes(void);
#endif

#ifdef __cplusplus
}
#endif

#endif

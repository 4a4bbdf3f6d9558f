/* Stream slicing: cuts a TCP byte stream into whole frames by their 16-bit length field. The bytes
 * of an incomplete frame wait in a cache until the rest arrives. A length field below 6 can never
 * start a frame: it ends the slicing of the data in hand (the cache is emptied), and the stream has
 * lost its frame boundary, so the TCP transport ends the connection. */
#ifndef RTC_TRANSPORT_TRANS_STREAM_BUFFER_H
#define RTC_TRANSPORT_TRANS_STREAM_BUFFER_H

#include <stddef.h>
#include <stdint.h>

#include "cvector/cvector.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TRANS_STREAM_BUFFER_MAX_SIZE 10485760u

/* One whole frame (length field included), valid only during the call. Returns 0 to go on, or -1
 * when the owner went away: the buffer is then reset and slicing stops at once (as it does when the
 * owner resets the buffer inside the call). */
typedef int (*stream_buffer_frame_cb)(void *owner, const uint8_t *frame, size_t len);

typedef struct stream_buffer {
    size_t max_size_;  /* largest number of bytes cached */
    size_t pos_;       /* bytes now cached (the start of an incomplete frame) */
    cvector_t buffer_; /* the cache, 1-byte elements */
    stream_buffer_frame_cb on_frame_;
    void *owner_;
    uint32_t reset_gen_; /* bumped by every reset, so a loop notices a reset from inside a callback */
} stream_buffer_t;

stream_buffer_t *trans_stream_buffer_create(stream_buffer_frame_cb on_frame, void *owner);
void trans_stream_buffer_destroy(stream_buffer_t *sb);
/* Drops the cached bytes. */
void trans_stream_buffer_reset(stream_buffer_t *sb);
/* Feeds one piece of the stream; whole frames go to the callback in stream order. 0, or -1 when
 * the piece or the cache had to be dropped (logged). */
int trans_stream_buffer_receive(stream_buffer_t *sb, const uint8_t *data, size_t len);
/* Delivers the whole frames at the start of data; the bytes delivered, or -1 at a length field
 * below 6 (frames before it are delivered). */
int trans_stream_buffer_slice_data(stream_buffer_t *sb, const uint8_t *data, size_t len);
/* Appends as much of data as the limit allows; the bytes taken. */
size_t trans_stream_buffer_cache_data(stream_buffer_t *sb, const uint8_t *data, size_t len);

#ifdef __cplusplus
}
#endif

#endif

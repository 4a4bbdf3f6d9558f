/* Received H.264 payloads (RFC 6184: single NAL unit, STAP-A, FU-A) back to Annex-B. */
#ifndef RTC_RTP_FORMAT_H264_H
#define RTC_RTP_FORMAT_H264_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Appends the Annex-B form of one payload [cur_ptr, end_ptr) to frame_data at *frame_offset, advancing
 * *frame_offset and *frame_size by the bytes written. The output never passes frame_capacity bytes. 0, or -1 for a
 * payload that is not accepted (F bit, unknown type, a length field running past the payload, no room). */
int depacketizer_h264_packet(uint8_t *frame_data, const uint8_t *cur_ptr, const uint8_t *end_ptr,
                             size_t *frame_offset, size_t *frame_size, size_t frame_capacity);

#ifdef __cplusplus
}
#endif

#endif

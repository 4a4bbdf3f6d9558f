/* Received H.265 payloads (RFC 7798: single NAL unit, aggregation, fragmentation) back to Annex-B. */
#ifndef RTC_RTP_FORMAT_H265_H
#define RTC_RTP_FORMAT_H265_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* As depacketizer_h264_packet, for H.265 payloads. */
int depacketizer_h265_packet(uint8_t *frame_data, const uint8_t *cur_ptr, const uint8_t *end_ptr,
                             size_t *frame_offset, size_t *frame_size, size_t frame_capacity);

#ifdef __cplusplus
}
#endif

#endif

/* Video payload formats of the send path: a frame in, complete RTP packets (header and payload, one heap buffer
 * each) out. The array and every buffer belong to the caller (helper_free_bytes_array). */
#ifndef RTC_PAYLOAD_H
#define RTC_PAYLOAD_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "quon/quon_base.h"
#include "rtp_packet.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The frame's packets with the template's header (marker set on the last), or NULL when the frame yields none
 * (no start code; a frame of three bytes or fewer). *p_num_packet gets the count. */
quon_bytes_t *payload_h264_packetizer(const uint8_t *frame, size_t len, RtpPacket_t *p_rtp_packet,
                                      uint32_t *p_num_packet);
quon_bytes_t *payload_h265_packetizer(const uint8_t *frame, size_t len, RtpPacket_t *p_rtp_packet,
                                      uint32_t *p_num_packet);
/* Generic payload (JPEG and any other data): one header byte, equal shares, self-describing padding. */
quon_bytes_t *payload_generic_packetizer(const uint8_t *frame, size_t len, bool is_key_frame,
                                         RtpPacket_t *p_rtp_packet, uint32_t *p_num_packet);

/* Largest payload of one packet at the configured MTU. */
size_t payload_max_len(void);

#ifdef __cplusplus
}
#endif

#endif

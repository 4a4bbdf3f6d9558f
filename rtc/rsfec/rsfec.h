/* Video FEC: a systematic Reed-Solomon erasure code over GF(256) (rs_code.h) applied across the packets of a
 * frame. The sender appends m FEC packets to a frame's k media packets; a receiver holding any k of the k + m
 * rebuilds the missing media packets. One process-wide encoder and decoder, service thread only. */
#ifndef RTC_RSFEC_RSFEC_H
#define RTC_RSFEC_RSFEC_H

#include <stdint.h>

#include "quon/quon_base.h"
#include "rsfec/fec_info.h"
#include "rsfec/fec_ratio.h"
#include "rtp_packet.h"
#include "video_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RSFEC_MAX_PACKETS 255
#define RSFEC_MAX_SYMBOL 1400
/* Bytes of the FEC header of generic payload types: FEC count, generic header byte of the frame. */
#define RSFEC_GENERIC_HEADER 2

/* FEC payload type of a frame's media payload type: 109 -> 47, 110 -> 48, 126 -> 43, 127 -> 44, other -> 45. */
uint8_t rsfec_payload_type(uint8_t media_payload_type);

/* Creates the process-wide encoder and decoder (replacing any: finish first). */
void FecInit(void);
void FecFinish(void);

/* Appends the FEC packets of one packetised frame. `hdr` is the frame's own saved RTP header, handed over with
 * the frame (payload type, timestamp, rotation, payload offset). *p_bytes / *p_count are the media packets in
 * order. 0 with the array replaced by media + FEC packets, *p_count = k + m and fec_info = {m, k, k + m,
 * kRsfec}; 0 with nothing changed when the frame gets no FEC; -1 for missing arguments, an empty frame, a
 * packet shorter than its headers, no encoder, or a symbol longer than RSFEC_MAX_SYMBOL. */
int FecEncode(const RtpPacketHdr_t *hdr, uint8_t fec_ratio, quon_bytes_t **p_bytes, uint32_t *p_count,
              fec_info_t *fec_info);

/* `frame` is a parsed frame (video_frame_parse_payload). k when every media packet is there or was rebuilt:
 * frame_decoded is then a copy of the frame whose new pkts array (video_frame_parsed_free) holds a view of
 * media payload j for j < k; rebuilt views point into the decoder and stay valid until the next decode.
 * -1 otherwise (another FEC method, too few packets, k + m > 255, m > k, a symbol over 1398 bytes, a singular
 * matrix or a rebuilt length that cannot be). */
int FecDecode(const video_frame *frame, video_frame *frame_decoded);

#ifdef __cplusplus
}
#endif

#endif

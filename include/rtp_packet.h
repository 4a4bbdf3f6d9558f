/* The RTP layer of sent video: header template, per-stream frame clock and packet numbering, and the
 * payload-type tests of the receive path. */
#ifndef RTP_PACKET_H
#define RTP_PACKET_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "huro_types.h"
#include "quon/quon_base.h"

#ifdef __cplusplus
extern "C" {
#endif

#define kRtpVersion 2
#define kRtpMarkerBitMask 0x80
#define kRtpFixedHeaderSize 12
#define kMillisecondsPerSecond 1000
#define kRtpSsrc 0x12345678u
/* Header size with the one-byte-header orientation extension. */
#define kRtpRotationHeaderSize 20
#define kRtpPacketBufferSize 1472

/* Payload types by wire codec. */
#define RTP_PT_H264 107
#define RTP_PT_H265 109
#define RTP_PT_GENERIC_JPEG 110
#define RTP_PT_GENERIC 126
#define RTP_PT_GENERIC_H264 127

/* One RTP packet under construction; the send call's header template and the packetiser's scratch buffer. */
typedef struct {
    uint8_t marker_;
    uint8_t payload_type_;
    uint8_t version_;
    uint8_t padding_size_;
    uint8_t rotation_;
    uint16_t sequence_number_;
    uint32_t timestamp_;
    uint32_t ssrc_;
    size_t payload_offset_;
    size_t payload_size_;
    uint8_t buffer[kRtpPacketBufferSize];
} RtpPacket_t;

/* The saved header of a stream's last frame (FEC packets reuse it). */
typedef struct {
    uint8_t marker_;
    uint8_t payload_type_;
    uint8_t version_;
    uint8_t padding_size_;
    uint8_t rotation_;
    uint16_t sequence_number_;
    uint32_t timestamp_;
    uint32_t ssrc_;
    size_t payload_offset_;
} RtpPacketHdr_t;

/* The frame clock of one send stream. */
typedef struct {
    uint32_t frames_per_second_;
    double frames_interval_;
    uint64_t ts_ms_;
    uint32_t frame_count_;
    uint64_t curr_normal_ts_ms_;
    uint64_t next_normal_ts_ms_;
    uint16_t frame_seq_;
} rtp_sender_counter_t;

typedef struct {
    rtp_sender_counter_t m_counter;
    RtpPacketHdr_t m_hdr_info;
} rtp_sender_t;

typedef struct {
    uint16_t frame_seq;
    uint16_t packet_seq;
    uint16_t packet_seq_first_in_frame;
} rtc_sender_counter_t;

typedef struct {
    rtc_sender_counter_t m_counter;
} rtc_sender_t;

typedef struct {
    rtc_sender_t m_rtc_sender;
    rtp_sender_t m_rtp_sender;
} rtc_video_sender_t;

typedef struct {
    rtc_sender_t m_rtc_sender;
} rtc_audio_sender_t;

typedef struct {
    uint32_t fps;
} rtp_sender_updater_t;

typedef enum rtc_packet_type_t {
    RTC_PACKET_TYPE_AUDIO = 1,
    RTC_PACKET_TYPE_VIDEO = 2,
    RTC_PACKET_TYPE_ZYN = 3,
} rtc_packet_type_t;

/* One received or sent media packet as the packet encryption sees it. */
typedef struct rtc_packet_t {
    rtc_packet_type_t type;
    uint32_t uid; /* the sender's user id */
    uint16_t seq;
    uint64_t sent_ts;
    uint64_t recv_ts;
    quon_bytes_t payload; /* owns its storage; replaced by the result */
} rtc_packet_t;

/* Advances the frame clock and builds the frame's header template. */
void rtp_sender_set_header_comm(rtp_sender_t *sender, RtpPacket_t *rtp_packet, const rtp_sender_updater_t *updater,
                                uint8_t codec_type, uint8_t rotation);
void rtp_sender_update_frame_timestamp(rtp_sender_t *sender, uint32_t fps);
uint8_t rtp_payload_type_of_codec(uint8_t codec_type);

void buildCommonRtpHeader(RtpPacket_t *packet, uint8_t payload_type, uint64_t capture_time_ms, uint8_t rotation);
void SetMarker(RtpPacket_t *packet, bool marker_bit);
void SetPayloadType(RtpPacket_t *packet, uint8_t payload_type);
uint8_t *AllocatePayload(RtpPacket_t *packet, size_t size);
void GetRtpPacketHdr(const RtpPacket_t *rtp_packet, RtpPacketHdr_t *rtp_hdr);

/* Numbers the packets of one frame (media first, FEC after) with the stream's packet counter. */
void rtc_sender_set_packet_comm(rtc_sender_t *sender, rtc_packet_type_t pkt_type, quon_bytes_t *pkt_arr, int count,
                                const huro_ts_t *now_p);

bool payload_video_is_original(uint8_t payload_type);
bool payload_video_is_redundant(uint8_t payload_type);
bool payload_audio_is_original(const uint8_t *buf, size_t n_buf_bytes);
bool payload_audio_is_redundant(const uint8_t *buf, size_t n_buf_bytes);

#ifdef VELMO_TESTING
/* Test seam: the wall clock (ms) the frame clock reads; NULL restores the real one. */
typedef uint64_t (*rtp_wall_clock_ms_t)(void);
void rtp_sender_set_test_wall_clock(rtp_wall_clock_ms_t clock);
#endif

#ifdef __cplusplus
}
#endif

#endif

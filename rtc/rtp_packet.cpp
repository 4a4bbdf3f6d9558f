/*
 * Builds the RTP headers of outgoing video. A per-sender frame clock gives each frame a
 * millisecond time, which becomes a 90 kHz timestamp. buildCommonRtpHeader writes the version,
 * payload type, timestamp, SSRC and an optional rotation extension. It then fixes the payload
 * offset that AllocatePayload hands out, so the header must be built before the payload is
 * allocated. After packetisation, rtc_sender_set_packet_comm stamps consecutive sequence numbers
 * into the marshalled video packets.
 */
#include "rtp_packet.h"

#include <atomic>

#include "huro_time.h"
#include "rtc_log.h"
#include "video_common.h"

namespace {

#ifdef VELMO_TESTING
std::atomic<rtp_wall_clock_ms_t> g_test_wall_clock{nullptr};
#endif

// Under VELMO_TESTING an installed clock replaces the system time. The acquire load pairs with the
// release store of rtp_sender_set_test_wall_clock.
uint64_t _wall_clock_ms()
{
#ifdef VELMO_TESTING
    if (rtp_wall_clock_ms_t clock = g_test_wall_clock.load(std::memory_order_acquire)) return clock();
#endif
    return huro_time_ms();
}

inline void _put_be16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

inline void _put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

}  // namespace

extern "C" {

// Codec types not listed fall back to the H.264 payload type.
uint8_t rtp_payload_type_of_codec(uint8_t codec_type)
{
    switch (codec_type) {
    case VIDEO_TYPE_H264: return RTP_PT_H264;
    case VIDEO_TYPE_H265: return RTP_PT_H265;
    case VIDEO_TYPE_GENERIC_JPEG: return RTP_PT_GENERIC_JPEG;
    case VIDEO_TYPE_GENERIC: return RTP_PT_GENERIC;
    case VIDEO_TYPE_GENERIC_H264: return RTP_PT_GENERIC_H264;
    default: return RTP_PT_H264;
    }
}

// Frames get evenly spaced times inside each second, not the clock at capture. At 30 fps the
// interval is 33.33 ms: the first frame is stamped at the anchor, then the anchor plus 33, 66, up
// to 966 (29 × 33.33, truncated). The 31st call moves the anchor exactly 1000 ms on. A change of
// fps, or fps 0, resynchronises with the wall clock.
void rtp_sender_update_frame_timestamp(rtp_sender_t *sender, uint32_t fps)
{
    rtp_sender_counter_t &c = sender->m_counter;
    if (fps == 0) {
        c.ts_ms_ = _wall_clock_ms();
        return;
    }
    if (c.ts_ms_ == 0 || fps != c.frames_per_second_) {
        uint64_t now = _wall_clock_ms();
        c.ts_ms_ = c.curr_normal_ts_ms_ = now;
        c.next_normal_ts_ms_ = now + kMillisecondsPerSecond;
        c.frames_per_second_ = fps;
        c.frames_interval_ = (double)kMillisecondsPerSecond / fps;
        c.frame_count_ = 1;
        return;
    }
    // Each second of frames is anchored exactly 1000 ms after the previous one, whatever the clock says.
    if (c.frame_count_ == fps) {
        c.ts_ms_ = c.curr_normal_ts_ms_ = c.next_normal_ts_ms_;
        c.next_normal_ts_ms_ += kMillisecondsPerSecond;
        c.frame_count_ = 1;
        return;
    }
    c.ts_ms_ = c.curr_normal_ts_ms_ + (uint64_t)(c.frame_count_ * c.frames_interval_);
    c.frame_count_ += 1;
}

void rtp_sender_set_header_comm(rtp_sender_t *sender, RtpPacket_t *rtp_packet, const rtp_sender_updater_t *updater,
                                uint8_t codec_type, uint8_t rotation)
{
    if (sender == nullptr || rtp_packet == nullptr || updater == nullptr) {
        RTC_LOGE(LM_SND_VID, "Invalid args\n");
        return;
    }
    // The millisecond time times 90 gives the 90 kHz RTP clock: 1000 ms becomes 90000.
    // buildCommonRtpHeader keeps only the low 32 bits.
    rtp_sender_update_frame_timestamp(sender, updater->fps);
    sender->m_counter.frame_seq_++;
    buildCommonRtpHeader(rtp_packet, rtp_payload_type_of_codec(codec_type), sender->m_counter.ts_ms_ * 90, rotation);
}

void buildCommonRtpHeader(RtpPacket_t *packet, uint8_t payload_type, uint64_t capture_time_ms, uint8_t rotation)
{
    uint8_t *b = packet->buffer;
    packet->version_ = kRtpVersion;
    packet->ssrc_ = kRtpSsrc;
    packet->timestamp_ = (uint32_t)capture_time_ms;
    packet->rotation_ = rotation;
    // Setting the whole first byte clears the padding, extension and CSRC-count bits; the
    // extension bit is set again below only when there is a rotation.
    b[0] = kRtpVersion << 6;
    SetPayloadType(packet, payload_type);
    _put_be32(b + 4, packet->timestamp_);
    _put_be32(b + 8, packet->ssrc_);
    if (rotation != 0) {
        // One-byte-header extension (0xBEDE), one word: element id 4 with one data byte, then padding.
        b[0] |= 0x10;
        static constexpr uint8_t kExtension[] = {0xBE, 0xDE, 0x00, 0x01, 0x40};
        for (size_t i = 0; i < sizeof kExtension; ++i) b[12 + i] = kExtension[i];
        b[17] = rotation;
        b[18] = b[19] = 0;
        // The payload then starts after the fixed header and the eight extension bytes.
        packet->payload_offset_ = kRtpRotationHeaderSize;
    } else {
        packet->payload_offset_ = kRtpFixedHeaderSize;
    }
}

void SetMarker(RtpPacket_t *packet, bool marker_bit)
{
    packet->marker_ = marker_bit ? 1 : 0;
    if (marker_bit)
        packet->buffer[1] |= kRtpMarkerBitMask;
    else
        packet->buffer[1] &= (uint8_t)~kRtpMarkerBitMask;
}

// The buffer gets only the low 7 bits while the field keeps the value as passed. The marker bit
// already in byte 1 is preserved.
void SetPayloadType(RtpPacket_t *packet, uint8_t payload_type)
{
    if (payload_type & 0x80) RTC_LOGE(LM_SND_VID, "Check failed!\n");
    packet->payload_type_ = payload_type;
    packet->buffer[1] = (uint8_t)((packet->buffer[1] & kRtpMarkerBitMask) | (payload_type & 0x7F));
}

// No bytes are reserved or checked here: the result is the buffer at the offset fixed by
// buildCommonRtpHeader, and the size is only recorded.
uint8_t *AllocatePayload(RtpPacket_t *packet, size_t size)
{
    packet->payload_size_ = size;
    return packet->buffer + packet->payload_offset_;
}

void GetRtpPacketHdr(const RtpPacket_t *rtp_packet, RtpPacketHdr_t *rtp_hdr)
{
    rtp_hdr->marker_ = rtp_packet->marker_;
    rtp_hdr->payload_type_ = rtp_packet->payload_type_;
    rtp_hdr->version_ = rtp_packet->version_;
    rtp_hdr->padding_size_ = rtp_packet->padding_size_;
    rtp_hdr->rotation_ = rtp_packet->rotation_;
    rtp_hdr->sequence_number_ = rtp_packet->sequence_number_;
    rtp_hdr->timestamp_ = rtp_packet->timestamp_;
    rtp_hdr->ssrc_ = rtp_packet->ssrc_;
    rtp_hdr->payload_offset_ = rtp_packet->payload_offset_;
}

// Each packet of the frame takes the next sequence number, and the first one is remembered for the
// frame. The counter advances even for packets that are not video or are shorter than 4 bytes and
// so are not stamped. Only the low 16 bits are written.
void rtc_sender_set_packet_comm(rtc_sender_t *sender, rtc_packet_type_t pkt_type, quon_bytes_t *pkt_arr, int count,
                                const huro_ts_t * /*now_p*/)
{
    if (sender == nullptr || pkt_arr == nullptr || count <= 0) {
        RTC_LOGE(LM_SND_VID, "Invalid args\n");
        return;
    }
    rtc_sender_counter_t &c = sender->m_counter;
    for (int i = 0; i < count; ++i) {
        if (pkt_type == RTC_PACKET_TYPE_VIDEO && pkt_arr[i].count >= 4) _put_be16(static_cast<uint8_t *>(pkt_arr[i].values) + 2, c.packet_seq);
        if (i == 0) c.packet_seq_first_in_frame = c.packet_seq;
        c.packet_seq++;
    }
}

// Fixed sets of five payload types each; any other value is neither original nor redundant.
bool payload_video_is_original(uint8_t payload_type)
{
    return payload_type == 107 || payload_type == 109 || payload_type == 110 || payload_type == 116 ||
           payload_type == 126;
}

bool payload_video_is_redundant(uint8_t payload_type)
{
    return payload_type == 43 || payload_type == 44 || payload_type == 45 || payload_type == 47 || payload_type == 48;
}

// Both audio checks accept any non-empty buffer.
bool payload_audio_is_original(const uint8_t *buf, size_t n_buf_bytes) { return buf != nullptr && n_buf_bytes >= 1; }
bool payload_audio_is_redundant(const uint8_t *buf, size_t n_buf_bytes) { return buf != nullptr && n_buf_bytes >= 1; }

#ifdef VELMO_TESTING
void rtp_sender_set_test_wall_clock(rtp_wall_clock_ms_t clock) { g_test_wall_clock.store(clock, std::memory_order_release); }
#endif

}  // extern "C"

/*
 * Turns one encoded video frame into an array of complete RTP packets. The H.264 and H.265 entry
 * points share one template. It indexes the frame's NAL units, lets the codec traits plan how the
 * units fill packets, then writes each packet into the caller's template packet and copies it out.
 * The generic packetizer splits the frame itself into near-equal shares, each behind a one-byte
 * descriptor. The caller's RtpPacket_t is the header template and is rewritten for every packet.
 */
#include "payload.h"

#include <cstring>

#include "bit_reader.h"
#include "huro_mm.h"
#include "rtc_log.h"
#include "rtc_service_cfg.h"
#include "rtp_format.h"

namespace {

// Room kept below the MTU for the drem packet, encryption header and transport framing around the RTP packet.
constexpr int kMtuReserve = 146;
// Padding bytes each hold the padding length, so one byte can describe at most this many.
constexpr size_t kMaxGenericPadding = 255;

// Takes the template's header and current payload into a buffer of its own, so the next packet can
// be written into the same template.
quon_bytes_t _copy_packet(const RtpPacket_t *packet, size_t size)
{
    quon_bytes_t bytes;
    auto *data = static_cast<uint8_t *>(huro_malloc(size));
    memcpy(data, packet->buffer, size);
    huro_dynamic_array_init_with(&bytes, data, size);
    return bytes;
}

// Both passes over the frame apply the same length test, so the second pass fills exactly
// fragment_count slots. The units array is sized by the traits' upper bound, and plan_packets
// returns how many packets the plan yields. emit_packet then consumes the units in order, with
// next carried across calls.
template <typename Traits>
quon_bytes_t *_packetize(const uint8_t *frame, size_t len, RtpPacket_t *packet, uint32_t *p_num_packet)
{
    if (frame == nullptr || packet == nullptr || p_num_packet == nullptr) return nullptr;
    *p_num_packet = 0;
    const size_t max_payload = payload_max_len();

    // Index the NAL units; units too short to hold their own header are malformed and left out.
    size_t fragment_count = 0;
    rtc::for_each_nal(frame, len, [&](const rtc::nal_span &s) {
        fragment_count += s.end - s.payload_start_offset >= Traits::kNalHeader;
        return true;
    });
    if (fragment_count == 0) return nullptr;
    auto *fragments = static_cast<rtc::fragment *>(huro_malloc(fragment_count * sizeof(rtc::fragment)));
    size_t n = 0;
    rtc::for_each_nal(frame, len, [&](const rtc::nal_span &s) {
        if (s.end - s.payload_start_offset >= Traits::kNalHeader)
            fragments[n++] = rtc::fragment{frame + s.payload_start_offset, s.end - s.payload_start_offset};
        return true;
    });

    const size_t capacity = Traits::max_packets(len, max_payload, fragment_count);
    auto *units = static_cast<rtc::packet_unit *>(huro_malloc(capacity * sizeof(rtc::packet_unit)));
    size_t units_used = 0;
    const size_t packets = rtc::plan_packets<Traits>(fragments, fragment_count, max_payload, units, &units_used);

    auto *out = static_cast<quon_bytes_t *>(huro_malloc(packets * sizeof(quon_bytes_t)));
    size_t next = 0;
    for (size_t p = 0; p < packets; ++p) {
        rtc::emit_packet<Traits>(packet, units, &next);
        // Only the last packet carries the marker; each copy covers the header plus this packet's
        // payload.
        SetMarker(packet, p == packets - 1);
        out[p] = _copy_packet(packet, packet->payload_offset_ + packet->payload_size_);
    }
    huro_free(units);
    huro_free(fragments);
    *p_num_packet = (uint32_t)packets;
    return out;
}

}  // namespace

extern "C" {

// The reserve is taken from the configured MTU on every call, so a changed MTU applies from the
// next frame on.
size_t payload_max_len(void) { return (size_t)(service_cfg_net_mtu() - kMtuReserve); }

quon_bytes_t *payload_h264_packetizer(const uint8_t *frame, size_t len, RtpPacket_t *p_rtp_packet,
                                      uint32_t *p_num_packet)
{
    return _packetize<rtc::h264_traits>(frame, len, p_rtp_packet, p_num_packet);
}

quon_bytes_t *payload_h265_packetizer(const uint8_t *frame, size_t len, RtpPacket_t *p_rtp_packet,
                                      uint32_t *p_num_packet)
{
    return _packetize<rtc::h265_traits>(frame, len, p_rtp_packet, p_num_packet);
}

quon_bytes_t *payload_generic_packetizer(const uint8_t *frame, size_t len, bool is_key_frame,
                                         RtpPacket_t *p_rtp_packet, uint32_t *p_num_packet)
{
    if ((frame == nullptr && len != 0) || p_rtp_packet == nullptr || p_num_packet == nullptr) return nullptr;
    *p_num_packet = 0;
    const size_t max_payload = payload_max_len();
    const size_t header = p_rtp_packet->payload_offset_;
    // Example with max_payload 1200 and len 2500: count 3 and share 834, so the packets carry 834,
    // 834 and 832 bytes, and the last adds 2 padding bytes. An empty frame gives one packet with
    // no data and one padding byte.
    size_t count = len / max_payload + 1;  // a frame of exactly one payload takes two packets
    size_t share = len / count + 1;
    if (count * share - len > kMaxGenericPadding) {
        // Balanced shares would need more padding than one byte can state (256 packets or more): send full
        // packets and a shorter last one with a single padding byte.
        share = max_payload;
    }
    if (count > 0xFFFFu) {
        RTC_LOGE(LM_SND_VID, "payload_split_video_buffer failed.\n");
        return nullptr;
    }

    auto *out = static_cast<quon_bytes_t *>(huro_malloc(count * sizeof(quon_bytes_t)));
    size_t taken = 0;
    for (size_t p = 0; p < count; ++p) {
        const bool last = p == count - 1;
        // The marker is set before the header is copied, so each packet's copy carries its own
        // marker bit.
        SetMarker(p_rtp_packet, last);
        const size_t part = len - taken < share ? len - taken : share;
        const size_t pad = last ? (share == max_payload && count * share - len > kMaxGenericPadding ? 1 : share - part)
                                : 0;
        const size_t size = header + 1 + part + pad;
        auto *data = static_cast<uint8_t *>(huro_malloc(size));
        memcpy(data, p_rtp_packet->buffer, header);
        // Bit 0x01 marks a key frame, and bit 0x02 is kept only on the frame's first packet: 0x03
        // or 0x02 first, then 0x01 or 0x00.
        uint8_t generic = is_key_frame ? 0x03 : 0x02;
        data[header] = p == 0 ? generic : (uint8_t)(generic & ~0x02);
        if (part) memcpy(data + header + 1, frame + taken, part);
        // Every padding byte holds the padding count, so the packet's last byte tells how many
        // bytes to strip.
        memset(data + header + 1 + part, (int)pad, pad);
        taken += part;
        huro_dynamic_array_init_with(&out[p], data, size);
    }
    *p_num_packet = (uint32_t)count;
    return out;
}

}  // extern "C"

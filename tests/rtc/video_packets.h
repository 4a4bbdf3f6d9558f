// Builders of drem video packets (RTP packet inside) for the frame queue, FEC and interop cache tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "huro_marshalling.h"
#include "huro_mm.h"
#include "quon/drem_prot.h"
#include "rtp_packet.h"

namespace video_test {

using bytes = std::vector<uint8_t>;

// csrc is a count written into the low four bits of the first byte, so it must stay at or below
// 15.
struct rtp_spec {
    uint8_t pt = RTP_PT_H264;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    bool marker = false;
    bytes payload;
    bytes extension;  // whole extension words after the 4-byte extension header; empty: no X bit
    uint8_t csrc = 0;
};

inline bytes rtp(const rtp_spec &s)
{
    // 0x80 is RTP version 2, and 0x10 adds the extension bit. The marker is the top bit of byte 1
    // and pt the low seven. Sequence and timestamp are big-endian (seq 0x1234 gives 0x12, 0x34),
    // followed by the fixed SSRC bytes 0x12 0x34 0x56 0x78.
    bytes b = {(uint8_t)(0x80 | (s.extension.empty() ? 0 : 0x10) | s.csrc), (uint8_t)((s.marker ? 0x80 : 0) | s.pt),
               (uint8_t)(s.seq >> 8), (uint8_t)s.seq, (uint8_t)(s.timestamp >> 24), (uint8_t)(s.timestamp >> 16),
               (uint8_t)(s.timestamp >> 8), (uint8_t)s.timestamp, 0x12, 0x34, 0x56, 0x78};
    // Each CSRC word is 0,0,0,i.
    for (int i = 0; i < s.csrc; ++i) b.insert(b.end(), {0, 0, 0, (uint8_t)i});
    if (!s.extension.empty()) {
        // The extension size must be a multiple of 4, because size/4 sets the length field while
        // all bytes are appended.
        const size_t words = s.extension.size() / 4;
        // Profile bytes 0xBE 0xDE, then the word count as a 16-bit big-endian value.
        b.insert(b.end(), {0xBE, 0xDE, (uint8_t)(words >> 8), (uint8_t)words});
        b.insert(b.end(), s.extension.begin(), s.extension.end());
    }
    b.insert(b.end(), s.payload.begin(), s.payload.end());
    return b;
}

struct packet_spec {
    uint32_t frame_seq = 0;
    uint16_t seq = 0;
    uint16_t subseq = 0;
    uint16_t n_pkts = 1;
    bool key = true;
    uint8_t codec = 2;  // H.264
    uint32_t reserved = 0;
    uint8_t protocol_version = 10;
    uint16_t sent_ts = 0;
};

// A PVideoData4 whose payload is heap-owned (so the queue can take it over); freed with the record.
struct video_packet {
    PVideoData4 v{};
    video_packet() = default;
    video_packet(const packet_spec &p, const bytes &rtp_bytes)
    {
        v.common.seq = p.seq;
        v.common.sent_ts = p.sent_ts;
        v.header.frame_seq = p.frame_seq;
        v.header.n_pkts = p.n_pkts;
        v.header.subseq = p.subseq;
        // Key packets get video_type 0x00 and delta packets 0x10.
        v.header.video_type = p.key ? 0x00 : 0x10;
        v.header.codec = p.codec;
        v.header.protocol_version = p.protocol_version;
        v.header.reserved = p.reserved;
        // Empty RTP bytes leave payload null, so payload_taken() is true from the start.
        if (!rtp_bytes.empty()) {
            v.payload.values = huro_malloc(rtp_bytes.size());
            memcpy(v.payload.values, rtp_bytes.data(), rtp_bytes.size());
            // count and allocated are 16-bit, so the payload must stay under 65536 bytes.
            v.payload.count = v.payload.allocated = (uint16_t)rtp_bytes.size();
        }
    }
    // The destructor frees the payload, so a copy would free the same buffer twice.
    video_packet(const video_packet &) = delete;
    video_packet &operator=(const video_packet &) = delete;
    ~video_packet() { huro_fini_typed_obj(&PVideoData4_struct_type, &v); }
    // True when payload.values is null: after the buffer was taken over, or when built with no
    // bytes.
    bool payload_taken() const { return v.payload.values == nullptr; }
};

// The constant 2 goes in from bit 3 and n_fec from bit 8. For example, n_fec 4 gives 16 | 1024 =
// 1040.
inline uint32_t reserved_rsfec(uint16_t n_fec) { return (2u << 3) | ((uint32_t)n_fec << 8); }

}  // namespace video_test

// Packetisation shared by the H.264 (RFC 6184) and H.265 (RFC 7798) payload formats: planning of single NAL
// unit, aggregation and fragmentation packets, and writing them into the frame's header template. The two
// codecs differ only in the sizes and header bytes their traits give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rtp_packet.h"

namespace rtc {

struct fragment {
    const uint8_t *buffer;  // the NAL unit's first header byte
    size_t length;
};

struct packet_unit {
    fragment source_fragment;  // for FU: the slice of the NAL unit this packet carries
    const uint8_t *nal;        // the NAL unit's header
    size_t nal_length;
    uint8_t first_fragment;
    uint8_t last_fragment;
    uint8_t aggregated;
    uint8_t header;
};

struct h264_traits {
    static constexpr size_t kNalHeader = 1;
    static constexpr size_t kFuOverhead = 2;        // FU indicator + FU header
    static constexpr size_t kAggSecondExtra = 5;    // STAP-A header + two length fields
    static constexpr size_t kAggPayloadHeader = 1;  // STAP-A header

    static size_t max_packets(size_t frame_len, size_t max_payload, size_t fragments)
    {
        return (frame_len + max_payload - 3) / (max_payload - 2) + fragments;
    }
    static void write_agg_header(uint8_t *out, const packet_unit *units, size_t n)
    {
        (void)n;
        out[0] = (uint8_t)((units[0].header & 0xE0) | 24);
    }
    static size_t write_fu_header(uint8_t *out, const packet_unit &u)
    {
        out[0] = (uint8_t)((u.header & 0xE0) | 28);
        out[1] = (uint8_t)((u.first_fragment ? 0x80 : 0) | (u.last_fragment ? 0x40 : 0) | (u.header & 0x1F));
        return 2;
    }
};

struct h265_traits {
    static constexpr size_t kNalHeader = 2;
    static constexpr size_t kFuOverhead = 3;  // payload header + FU header
    static constexpr size_t kAggSecondExtra = 6;
    static constexpr size_t kAggPayloadHeader = 2;

    static size_t max_packets(size_t frame_len, size_t max_payload, size_t fragments)
    {
        return (frame_len + max_payload - 4) / (max_payload - 3) + fragments;
    }
    static uint8_t layer_id(const uint8_t *nal) { return (uint8_t)(((nal[0] & 1) << 5) | (nal[1] >> 3)); }
    static uint8_t tid(const uint8_t *nal) { return (uint8_t)(nal[1] & 7); }

    // The aggregation packet carries the lowest layer id and temporal id of its units.
    static void write_agg_header(uint8_t *out, const packet_unit *units, size_t n)
    {
        uint8_t layer = 63, temporal = 7;
        for (size_t i = 0; i < n; ++i) {
            if (layer_id(units[i].nal) < layer) layer = layer_id(units[i].nal);
            if (tid(units[i].nal) < temporal) temporal = tid(units[i].nal);
        }
        out[0] = (uint8_t)((units[0].nal[0] & 0x80) | (48 << 1) | (layer >> 5));
        out[1] = (uint8_t)(((layer & 0x1F) << 3) | temporal);
    }
    // The fragmentation unit's payload header keeps the NAL unit's layer id and temporal id.
    static size_t write_fu_header(uint8_t *out, const packet_unit &u)
    {
        out[0] = (uint8_t)((u.nal[0] & 0x81) | (49 << 1));
        out[1] = u.nal[1];
        out[2] = (uint8_t)((u.first_fragment ? 0x80 : 0) | (u.last_fragment ? 0x40 : 0) | ((u.nal[0] >> 1) & 0x3F));
        return 3;
    }
};

// Plans the packets of a frame's NAL units into `units` (capacity from Traits::max_packets). Returns the
// number of packets.
template <typename Traits>
size_t plan_packets(const fragment *fragments, size_t count, size_t max_payload, packet_unit *units,
                    size_t *units_used)
{
    size_t packets = 0, n_units = 0;
    size_t i = 0;
    while (i < count) {
        const fragment &f = fragments[i];
        if (f.length > max_payload) {
            const size_t n = f.length - Traits::kNalHeader;
            const size_t per_packet = max_payload - Traits::kFuOverhead;
            const size_t k = (n + per_packet - 1) / per_packet;
            const size_t q = n / k, r = n % k;
            const uint8_t *at = f.buffer + Traits::kNalHeader;
            for (size_t j = 0; j < k; ++j) {
                const size_t len = j < k - r ? q : q + 1;  // the larger slices go last
                units[n_units++] = packet_unit{{at, len}, f.buffer, f.length, (uint8_t)(j == 0),
                                               (uint8_t)(j == k - 1), 0, f.buffer[0]};
                at += len;
            }
            packets += k;
            ++i;
            continue;
        }
        size_t room = max_payload - f.length;
        size_t first_unit = n_units;
        units[n_units++] = packet_unit{f, f.buffer, f.length, 1, 0, 1, f.buffer[0]};
        ++i;
        size_t members = 1;
        while (i < count) {
            const size_t need = fragments[i].length + (members == 1 ? Traits::kAggSecondExtra : 2);
            if (fragments[i].length > max_payload || room < need) break;
            room -= need;
            units[n_units++] = packet_unit{fragments[i], fragments[i].buffer, fragments[i].length, 0, 0, 1,
                                           fragments[i].buffer[0]};
            ++members;
            ++i;
        }
        units[n_units - 1].last_fragment = 1;
        (void)first_unit;
        ++packets;
    }
    *units_used = n_units;
    return packets;
}

// Writes the payload of the packet starting at units[*next] into the template; advances *next past it.
template <typename Traits>
void emit_packet(RtpPacket_t *packet, const packet_unit *units, size_t *next)
{
    const packet_unit &u = units[*next];
    if (u.aggregated && u.first_fragment && u.last_fragment) {  // a group of one: single NAL unit packet
        uint8_t *out = AllocatePayload(packet, u.source_fragment.length);
        memcpy(out, u.source_fragment.buffer, u.source_fragment.length);
        *next += 1;
        return;
    }
    if (u.aggregated) {
        size_t n = 1;
        while (!units[*next + n - 1].last_fragment) ++n;
        size_t size = Traits::kAggPayloadHeader;
        for (size_t j = 0; j < n; ++j) size += 2 + units[*next + j].source_fragment.length;
        uint8_t *out = AllocatePayload(packet, size);
        Traits::write_agg_header(out, &units[*next], n);
        size_t at = Traits::kAggPayloadHeader;
        for (size_t j = 0; j < n; ++j) {
            const fragment &f = units[*next + j].source_fragment;
            out[at++] = (uint8_t)(f.length >> 8);
            out[at++] = (uint8_t)f.length;
            memcpy(out + at, f.buffer, f.length);
            at += f.length;
        }
        *next += n;
        return;
    }
    uint8_t *out = AllocatePayload(packet, u.source_fragment.length + Traits::kFuOverhead);
    size_t at = Traits::write_fu_header(out, u);
    memcpy(out + at, u.source_fragment.buffer, u.source_fragment.length);
    *next += 1;
}

}  // namespace rtc

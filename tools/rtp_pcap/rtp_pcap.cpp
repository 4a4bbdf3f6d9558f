// rtp_pcap: packetises an H.264 or H.265 Annex-B file with the kit's payload formats and writes the RTP packets
// (no FEC) as a pcap of UDP datagrams on loopback, for checking against a standard depayloader.
#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bit_reader.h"
#include "helper.h"
#include "payload.h"
#include "rtc_service_cfg.h"
#include "rtp_packet.h"
#include "video_common.h"

namespace {

void usage(FILE *out)
{
    fprintf(out,
            "usage: rtp_pcap --codec h264|h265|jpeg [--mtu N] --in FILE (--out FILE.pcap | --probe)\n"
            "Cuts the Annex-B stream into access units, packetises each with the kit's payload format at the\n"
            "given MTU (576..1500, default 1400) and writes the packets as UDP 127.0.0.1:5004 -> :5006.\n"
            "--probe prints, per access unit, the kit's frame-type and picture-size probes instead:\n"
            "  au INDEX key|delta WIDTHxHEIGHT (0x0 when no size is found)\n");
}

// VCL means slice data: NAL types 0..31 for H.265, and types 1..5 for H.264.
bool is_vcl(bool h265, uint8_t type) { return h265 ? type < 32 : (type >= 1 && type <= 5); }

// Whether a NAL unit starts a new access unit, given whether the previous one was a slice.
bool starts_access_unit(bool h265, const uint8_t *nal, size_t len, bool prev_vcl)
{
    // Too short to hold the header and the first slice-header byte, so the unit never opens an
    // access unit.
    if (len < (h265 ? 3u : 2u)) return false;
    // The H.265 type is bits 1..6 of the first header byte; the H.264 type is the low five bits.
    uint8_t type = h265 ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
    if (!is_vcl(h265, type)) {
        // Parameter sets, SEI and delimiters open a new access unit only after a slice: H.265 VPS,
        // SPS, PPS, AUD and prefix SEI (32..35, 39), or H.264 SEI, SPS, PPS and AUD (6..9).
        bool au_prefix = h265 ? (type >= 32 && type <= 35) || type == 39 : (type >= 6 && type <= 9);
        return au_prefix && prev_vcl;
    }
    // first_mb_in_slice == 0 / first_slice_segment_in_pic_flag: the first bit after the NAL header.
    return prev_vcl && (nal[h265 ? 2 : 1] & 0x80);
}

// Big-endian, as the Ethernet, IP and UDP headers need.
void put16(std::vector<uint8_t> &b, uint16_t v) { b.insert(b.end(), {(uint8_t)(v >> 8), (uint8_t)v}); }
// Little-endian, the byte order the pcap file header and record headers are written in here.
void put32le(std::vector<uint8_t> &b, uint32_t v)
{
    b.insert(b.end(), {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)});
}

void write_packet(std::ofstream &out, const uint8_t *rtp, size_t len, uint32_t usec)
{
    std::vector<uint8_t> f;
    f.insert(f.end(), 12, 0);  // Ethernet: destination and source
    // EtherType 0x0800: IPv4.
    put16(f, 0x0800);
    // The IPv4 total length covers the 20-byte IP header, the 8-byte UDP header and the payload.
    // For 1200 RTP bytes it is 1228.
    const uint16_t ip_len = (uint16_t)(20 + 8 + len);
    // 0x45 means version 4 with a 5-word header, followed by TOS 0.
    f.insert(f.end(), {0x45, 0});
    put16(f, ip_len);
    // ID 0, the don't-fragment flag, TTL 64, protocol 17 (UDP), a zero checksum placeholder, and
    // source and destination 127.0.0.1.
    f.insert(f.end(), {0, 0, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1});
    uint32_t sum = 0;
    // Sums the 20 header bytes (frame offsets 14..33) as 16-bit words and folds the carries back
    // into the low 16 bits.
    for (size_t i = 14; i < 34; i += 2) sum += (uint32_t)f[i] << 8 | f[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // The complemented sum goes to frame offsets 24 and 25, the checksum field at offset 10 of the
    // IP header.
    f[24] = (uint8_t)(~sum >> 8);
    f[25] = (uint8_t)~sum;
    put16(f, 5004);
    put16(f, 5006);
    put16(f, (uint16_t)(8 + len));
    // A UDP checksum of 0 marks it as not computed, which IPv4 allows.
    put16(f, 0);
    f.insert(f.end(), rtp, rtp + len);
    std::vector<uint8_t> rec;
    // The record header holds the time in seconds and microseconds, then the captured and original
    // lengths, which are equal because nothing is cut.
    put32le(rec, usec / 1000000);
    put32le(rec, usec % 1000000);
    put32le(rec, (uint32_t)f.size());
    put32le(rec, (uint32_t)f.size());
    out.write(reinterpret_cast<const char *>(rec.data()), (std::streamsize)rec.size());
    out.write(reinterpret_cast<const char *>(f.data()), (std::streamsize)f.size());
}

}  // namespace

int main(int argc, char **argv)
{
    std::string codec, in_path, out_path;
    int mtu = 1400;
    bool probe = false;
    static const option opts[] = {{"codec", required_argument, nullptr, 'c'}, {"mtu", required_argument, nullptr, 'm'},
                                  {"in", required_argument, nullptr, 'i'},    {"out", required_argument, nullptr, 'o'},
                                  {"help", no_argument, nullptr, 'h'},        {"probe", no_argument, nullptr, 'p'},
                                  {nullptr, 0, nullptr, 0}};
    // getopt_long returns each long option's val, so --probe arrives as 'p'.
    for (int c; (c = getopt_long(argc, argv, "c:m:i:o:h", opts, nullptr)) != -1;) {
        switch (c) {
        case 'c': codec = optarg; break;
        // atoi gives 0 for a non-number, and the range check below rejects it.
        case 'm': mtu = atoi(optarg); break;
        case 'i': in_path = optarg; break;
        case 'o': out_path = optarg; break;
        case 'h': usage(stdout); return 0;
        case 'p': probe = true; break;
        default: usage(stderr); return 2;
        }
    }
    // A codec, an input file, and either an output file or --probe are required. The MTU must lie
    // in 576..1500.
    if ((codec != "h264" && codec != "h265" && codec != "jpeg") || in_path.empty() || (out_path.empty() && !probe) ||
        mtu < 576 || mtu > 1500) {
        usage(stderr);
        return 2;
    }
    const bool h265 = codec == "h265";
    // Set before any packetising, so the kit's payload formats cut packets at this MTU.
    service_cfg_set_net_mtu(mtu);

    std::ifstream in(in_path, std::ios::binary);
    std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An unreadable file and an empty one get the same error.
    if (stream.empty()) {
        fprintf(stderr, "rtp_pcap: cannot read %s\n", in_path.c_str());
        return 1;
    }

    // A JPEG file is treated as a single frame. Only its probe line is printed, with or without
    // --probe, and no pcap is written.
    if (codec == "jpeg") {
        int w = 0, h = 0;
        // get_video_resolution takes the height pointer before the width.
        get_video_resolution(stream.data(), stream.size(), &h, &w, VIDEO_DATA_TYPE_GENERIC_JPEG);
        printf("au 0 %s %dx%d\n",
               get_video_frame_type(stream.data(), stream.size(), VIDEO_DATA_TYPE_GENERIC_JPEG) == VIDEO_FRAME_KEY
                   ? "key"
                   : "delta",
               w, h);
        return 0;
    }

    // Access-unit boundaries (offsets of the start codes that open them).
    std::vector<size_t> bounds;
    bool prev_vcl = false;
    // The first NAL unit always opens access unit 0. Each boundary is the offset of a start code,
    // so every access unit keeps its Annex-B start codes.
    rtc::for_each_nal(stream.data(), stream.size(), [&](const rtc::nal_span &s) {
        const uint8_t *nal = stream.data() + s.payload_start_offset;
        size_t len = s.end - s.payload_start_offset;
        if (bounds.empty() || starts_access_unit(h265, nal, len, prev_vcl)) bounds.push_back(s.start_offset);
        uint8_t type = len ? (h265 ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F) : 0;
        prev_vcl = len && is_vcl(h265, type);
        return true;
    });
    // A sentinel at the end makes access unit k span bounds[k]..bounds[k+1]. Bounds {0, 812, 1500}
    // give two units of 812 and 688 bytes.
    bounds.push_back(stream.size());

    if (probe) {
        const video_data_type_e type = h265 ? VIDEO_DATA_TYPE_H265 : VIDEO_DATA_TYPE_H264;
        for (size_t au = 0; au + 1 < bounds.size(); ++au) {
            const uint8_t *frame = stream.data() + bounds[au];
            const size_t len = bounds[au + 1] - bounds[au];
            int w = 0, h = 0;
            // When the size probe fails, the line shows 0x0 rather than partial values.
            if (get_video_resolution(frame, len, &h, &w, type) != 0) w = h = 0;
            printf("au %zu %s %dx%d\n", au, get_video_frame_type(frame, len, type) == VIDEO_FRAME_KEY ? "key" : "delta",
                   w, h);
        }
        return 0;
    }

    std::ofstream out(out_path, std::ios::binary);
    std::vector<uint8_t> header;
    // The pcap global header: magic number, version 2.4, zone 0, sigfigs 0, snap length 65535, and
    // link type 1.
    put32le(header, 0xA1B2C3D4);
    header.insert(header.end(), {2, 0, 4, 0});
    put32le(header, 0);
    put32le(header, 0);
    put32le(header, 65535);
    put32le(header, 1);  // Ethernet
    out.write(reinterpret_cast<const char *>(header.data()), (std::streamsize)header.size());

    // The sender outlives the loop, so any state it keeps between calls carries from one access
    // unit to the next.
    rtc_video_sender_t sender{};
    size_t total = 0;
    for (size_t au = 0; au + 1 < bounds.size(); ++au) {
        RtpPacket_t tmpl{};
        rtp_sender_updater_t updater{25};
        rtp_sender_set_header_comm(&sender.m_rtp_sender, &tmpl, &updater, h265 ? VIDEO_TYPE_H265 : VIDEO_TYPE_H264, 0);
        uint32_t count = 0;
        const uint8_t *frame = stream.data() + bounds[au];
        const size_t len = bounds[au + 1] - bounds[au];
        // Each access unit goes to the packetizer as one frame, start codes included, built on the
        // template set just above.
        quon_bytes_t *pkts = h265 ? payload_h265_packetizer(frame, len, &tmpl, &count)
                                  : payload_h264_packetizer(frame, len, &tmpl, &count);
        if (pkts == nullptr) {
            fprintf(stderr, "rtp_pcap: access unit %zu yields no packets\n", au);
            return 1;
        }
        // The common packet fields are applied to all of the unit's packets before any of them is
        // written.
        rtc_sender_set_packet_comm(&sender.m_rtc_sender, RTC_PACKET_TYPE_VIDEO, pkts, (int)count, nullptr);
        for (uint32_t i = 0; i < count; ++i)
            write_packet(out, static_cast<const uint8_t *>(pkts[i].values), pkts[i].count, (uint32_t)(au * 40000 + i));
        total += count;
        helper_free_bytes_array(pkts, count);
    }
    // The access-unit count excludes the sentinel bound.
    printf("rtp_pcap: %zu access units, %zu packets\n", bounds.size() - 1, total);
    return 0;
}

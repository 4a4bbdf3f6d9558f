/*
 * Counts and stores the audio and video message bodies of each (cid, uid) session, then writes the
 * stored media out as files. on_audio and on_video each find or create the session entry, decode
 * the body, update its counters and keep the payload: audio bytes are joined per codec, and video
 * packets are listed per stream in arrival order. write walks the sessions in map order. It turns
 * each video stream either into a pcap of renumbered non-FEC RTP packets through pcap_of_udp, or
 * into a length-prefixed dump of its encrypted payloads, and writes each audio buffer as it is.
 * Nothing reaches disk until write is called, and clear drops every session.
 */
#include "media_capture.h"

#include <cstdio>
#include <fstream>

namespace loopnet {

namespace {

// Bits of PVideoData4::reserved: 0x2 marks an encrypted payload, and 0x40 means ext_tag and ext
// come before the payload.
constexpr uint32_t kReservedEncrypted = 0x2;
constexpr uint32_t kReservedExtension = 0x40;
constexpr uint32_t kReservedFecCount = 0xFF00;
// Bytes at the start of each audio frame payload that are counted but not stored.
constexpr size_t kAudioHeader = 3;
// Fixed RTP header size; requiring it keeps the reads of payload bytes 1 to 3 below in range.
constexpr size_t kRtpHeader = 12;

// Appends the low n bytes of v, least significant first; put_be does the same most significant
// first, e.g. put_be(b, 0x0800, 2) appends 08 00.
void put_le(bytes &b, uint64_t v, int n)
{
    for (int i = 0; i < n; i++) b.push_back(uint8_t(v >> (8 * i)));
}

void put_be(bytes &b, uint64_t v, int n)
{
    for (int i = n - 1; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
}

// One's-complement sum of big-endian 16-bit words with the carries folded back in: a sum of
// 0x1ABCD folds to 0xABCE and is returned inverted as 0x5431.
uint16_t ip_checksum(const uint8_t *p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

// Truncates or creates the file; the stream state after the write is the result, so an open
// failure and a write failure both give false.
bool write_file(const std::string &path, const bytes &data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    return bool(out);
}

}  // namespace

// Fields are read by hand in wire order because the extension depends on reserved; the ok() test
// keeps the extension from being read after a failed read. The result is nullopt unless the reader
// reports done once the payload has been read.
std::optional<PVideoData4> decode_video4(const uint8_t *body, size_t len)
{
    PVideoData4 v;
    reader r(body, len);
    r(v.cid), r(v.uid), r(v.seq), r(v.sent_ts), r(v.frame_seq), r(v.n_pkts), r(v.subseq), r(v.video_type), r(v.codec),
        r(v.flags), r(v.protocol_version), r(v.reserved);
    if (r.ok() && (v.reserved & kReservedExtension)) r(v.ext_tag), r(v.ext);
    r(v.payload);
    if (!r.done()) return std::nullopt;
    return v;
}

// Callers pass the second RTP header byte with its top (marker) bit masked off.
bool rtp_pt_is_fec(uint8_t pt)
{
    return pt == 43 || pt == 44 || pt == 45 || pt == 47 || pt == 48;
}

bool media_recorder::on_audio(uint32_t cid, uint32_t uid, const uint8_t *body, size_t len)
{
    // operator[] creates the session the first time it is seen, so a malformed first message still
    // leaves an entry, with malformed at 1.
    session_media &s = sessions_[{cid, uid}];
    auto msg = decode<PAudioData_v3>(body, len);
    // Exactly one frame is accepted; zero frames or several frames count as malformed.
    if (!msg || msg->frames.size() != 1) {
        s.counters.malformed++;
        return false;
    }
    const PAudioFrame &f = msg->frames[0];
    s.counters.audio_msgs++;
    // Counts the whole frame payload, header included, though only the bytes after the header are
    // stored.
    s.counters.audio_bytes += uint32_t(f.payload.size());
    // A payload of 3 bytes or fewer is counted but adds nothing to its codec's buffer.
    if (f.payload.size() > kAudioHeader) s.audio[f.codec].append(f.payload, kAudioHeader, std::string::npos);
    return true;
}

bool media_recorder::on_video(uint32_t cid, uint32_t uid, const uint8_t *body, size_t len)
{
    session_media &s = sessions_[{cid, uid}];
    auto v = decode_video4(body, len);
    // A payload shorter than an RTP header counts as malformed even when decoding succeeded.
    if (!v || v->payload.size() < kRtpHeader) {
        s.counters.malformed++;
        return false;
    }
    s.counters.video_pkts++;
    s.counters.video_bytes += uint32_t(v->payload.size());
    if (v->reserved & kReservedEncrypted) s.counters.encrypted++;
    const bool encrypted = (v->reserved & kReservedEncrypted) != 0;
    // An encrypted packet never counts as FEC, whatever its second byte holds.
    if (!encrypted && rtp_pt_is_fec(uint8_t(v->payload[1]) & 0x7F)) s.counters.video_fec_pkts++;
    // The stream id is the low four bits of video_type, so a session has at most 16 streams.
    s.video[uint8_t(v->video_type & 0x0F)].push_back(
        {v->seq, v->frame_seq, v->subseq, v->reserved, std::move(v->payload)});
    return true;
}

media_counters media_recorder::counters(uint32_t cid, uint32_t uid) const
{
    // find rather than operator[], so asking about an unknown session returns all-zero counters
    // without creating one.
    auto it = sessions_.find({cid, uid});
    return it == sessions_.end() ? media_counters{} : it->second.counters;
}

// Classic little-endian pcap: a global header (magic, version 2.4, zone and accuracy 0, snap
// length 65535, link type 1), then for each datagram a record header and a frame made of Ethernet,
// 20-byte IPv4 and 8-byte UDP headers.
bytes pcap_of_udp(const std::vector<bytes> &datagrams)
{
    bytes f;
    put_le(f, 0xA1B2C3D4u, 4);
    put_le(f, 2, 2);
    put_le(f, 4, 2);
    put_le(f, 0, 4);
    put_le(f, 0, 4);
    put_le(f, 65535, 4);
    put_le(f, 1, 4);  // Ethernet
    uint32_t usec = 0;
    for (const bytes &d : datagrams) {
        bytes pkt;
        for (int i = 0; i < 12; i++) pkt.push_back(uint8_t(i < 6 ? 0x02 : 0x04));  // two local MAC addresses
        // EtherType IPv4.
        put_be(pkt, 0x0800, 2);
        const size_t ip_at = pkt.size();
        // Version 4, header length of 5 words, TOS 0.
        put_be(pkt, 0x4500, 2);
        // IP total length: a 100-byte datagram gives 128.
        put_be(pkt, 20 + 8 + d.size(), 2);
        put_be(pkt, 0, 4);  // id, flags, fragment offset
        put_be(pkt, 0x4011, 2);  // TTL 64, UDP
        put_be(pkt, 0, 2);  // checksum below
        put_be(pkt, 0x7F000001, 4);
        put_be(pkt, 0x7F000001, 4);
        // Computed while the checksum field is still zero, then written into bytes 10 and 11 of
        // the IP header.
        const uint16_t sum = ip_checksum(pkt.data() + ip_at, 20);
        pkt[ip_at + 10] = uint8_t(sum >> 8);
        pkt[ip_at + 11] = uint8_t(sum);
        put_be(pkt, 5004, 2);
        put_be(pkt, 5006, 2);
        put_be(pkt, 8 + d.size(), 2);
        put_be(pkt, 0, 2);  // no UDP checksum
        pkt.insert(pkt.end(), d.begin(), d.end());
        // Record header: seconds 0, microseconds stepping by 1000 per packet, and the captured and
        // original lengths both set to the frame size.
        put_le(f, 0, 4);
        put_le(f, usec, 4);
        usec += 1000;
        put_le(f, pkt.size(), 4);
        put_le(f, pkt.size(), 4);
        f.insert(f.end(), pkt.begin(), pkt.end());
    }
    return f;
}

std::optional<std::vector<std::string>> media_recorder::write(const std::string &dir, std::string *why) const
{
    std::vector<std::string> names;
    for (const auto &[key, s] : sessions_) {
        // Each session has its own name prefix, e.g. dir/7_42 for cid 7 and uid 42; std::map
        // iteration gives sessions, streams and codecs in ascending order.
        const std::string base = dir + "/" + std::to_string(key.first) + "_" + std::to_string(key.second);
        for (const auto &[stream, packets] : s.video) {
            std::vector<bytes> rtp;
            bytes payloads;
            bool encrypted = false;
            // A new RTP sequence for each stream, starting at 0.
            uint16_t seq = 0;
            for (const video_packet &p : packets) {
                // One encrypted packet switches the whole stream to the .payloads file, which then
                // holds only the encrypted packets. The uid written is the session's, and seq is
                // the stored drem sequence.
                if (p.reserved & kReservedEncrypted) {
                    encrypted = true;
                    put_be(payloads, key.second, 4);
                    put_be(payloads, p.seq, 2);
                    put_be(payloads, p.payload.size(), 2);
                    payloads.insert(payloads.end(), p.payload.begin(), p.payload.end());
                    continue;
                }
                // FEC packets are dropped before numbering, so the packets kept get consecutive
                // sequence numbers.
                if (rtp_pt_is_fec(uint8_t(p.payload[1]) & 0x7F)) continue;
                bytes b(p.payload.begin(), p.payload.end());
                // Overwrites the RTP sequence number field (bytes 2 and 3, big-endian); the third
                // packet kept gets 00 02.
                b[2] = uint8_t(seq >> 8);
                b[3] = uint8_t(seq);
                ++seq;
                rtp.push_back(std::move(b));
            }
            const std::string name = base + "_video" + std::to_string(stream) + (encrypted ? ".payloads" : ".pcap");
            // Stops at the first file that fails; files written before it stay on disk and are not
            // returned.
            if (!write_file(name, encrypted ? payloads : pcap_of_udp(rtp))) {
                if (why) *why = "cannot write " + name;
                return std::nullopt;
            }
            names.push_back(name);
        }
        for (const auto &[codec, data] : s.audio) {
            const std::string name = base + "_audio" + std::to_string(codec) + ".raw";
            // Each codec's file is its frame payloads joined with nothing between them.
            if (!write_file(name, bytes(data.begin(), data.end()))) {
                if (why) *why = "cannot write " + name;
                return std::nullopt;
            }
            names.push_back(name);
        }
    }
    return names;
}

}  // namespace loopnet

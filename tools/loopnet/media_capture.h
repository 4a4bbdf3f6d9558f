// What a client sends to a drem server on URIs 144 (audio) and 148 (video), decoded with loopnet's own codec,
// counted per session and kept so that a test can ask for it as files: each video stream as a pcap of its RTP
// packets (Ethernet/IPv4/UDP; FEC packets left out and the remaining sequence numbers made consecutive, so a
// standard depayloader reads it), and the audio payloads of each codec (after the 3-byte frame header) as one
// raw file. Single-threaded, as the servers are. Media is recorded, not relayed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wire.h"

namespace loopnet {

struct PAudioFrame {
    uint16_t seq = 0;
    uint16_t sent_ts = 0;
    uint16_t len = 0;  // payload + 7
    uint8_t codec = 0;
    uint32_t ts = 0;
    std::string payload;
    template <class IO> void fields(IO &io) { io(seq), io(sent_ts), io(len), io(codec), io(ts), io(payload); }
};

struct PAudioData_v3 {  // 144
    uint32_t cid = 0;
    uint32_t uid = 0;
    uint16_t ssrc = 0;
    uint16_t seq = 0;
    uint16_t ts = 0;
    uint8_t flags = 0;
    std::vector<PAudioFrame> frames;
    template <class IO> void fields(IO &io) { io(cid), io(uid), io(ssrc), io(seq), io(ts), io(flags), io(frames); }
};

// 148. The extension is present only when bit 0x40 of `reserved` is set.
struct PVideoData4 {
    uint32_t cid = 0, uid = 0;
    uint16_t seq = 0, sent_ts = 0;
    uint32_t frame_seq = 0;
    uint16_t n_pkts = 0, subseq = 0;
    uint8_t video_type = 0, codec = 0, flags = 0, protocol_version = 0;
    uint32_t reserved = 0;
    uint16_t ext_tag = 0;
    std::vector<uint32_t> ext;
    std::string payload;
};
std::optional<PVideoData4> decode_video4(const uint8_t *body, size_t len);

struct media_counters {
    uint32_t audio_msgs = 0, audio_bytes = 0;
    uint32_t video_pkts = 0, video_bytes = 0;
    uint32_t video_fec_pkts = 0;
    uint32_t encrypted = 0;  // packets whose payload is marked encrypted
    uint32_t malformed = 0;
};

class media_recorder {
public:
    // Both false (counted as malformed) for a body that does not decode.
    bool on_audio(uint32_t cid, uint32_t uid, const uint8_t *body, size_t len);
    bool on_video(uint32_t cid, uint32_t uid, const uint8_t *body, size_t len);
    media_counters counters(uint32_t cid, uint32_t uid) const;
    // Writes "<cid>_<uid>_video<stream>.pcap" and "<cid>_<uid>_audio<codec>.raw" into `dir` (which exists), and
    // for encrypted video "<cid>_<uid>_video<stream>.payloads" (each payload as u32 uid, u16 packet sequence,
    // u16 length and the bytes, big-endian).
    // The names written, or nullopt (with *why) when a file cannot be written.
    std::optional<std::vector<std::string>> write(const std::string &dir, std::string *why) const;
    void clear() { sessions_.clear(); }

private:
    struct video_packet {
        uint16_t seq;  // the drem packet sequence (the encryption's nonce input)
        uint32_t frame_seq;
        uint16_t subseq;
        uint32_t reserved;
        std::string payload;
    };
    struct session_media {
        media_counters counters;
        std::map<uint8_t, std::vector<video_packet>> video;  // by stream id
        std::map<uint8_t, std::string> audio;                // by codec: payloads after the header
    };
    std::map<std::pair<uint32_t, uint32_t>, session_media> sessions_;
};

// RTP payload types of FEC packets.
bool rtp_pt_is_fec(uint8_t pt);
// A pcap file (link type Ethernet) holding each packet as a UDP datagram 127.0.0.1:5004 -> 127.0.0.1:5006.
bytes pcap_of_udp(const std::vector<bytes> &datagrams);

}  // namespace loopnet

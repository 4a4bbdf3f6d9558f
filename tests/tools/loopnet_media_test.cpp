// loopnet's media recorder: hand-built URI 144 and 148 bodies (hex) decode with loopnet's own codec, count per
// session, and come back as capture files (a pcap without FEC packets and with consecutive sequence numbers;
// audio payloads after the frame header per codec). Malformed bodies are counted, never stored.
// test-links: loopnet_media
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "media_capture.h"

namespace {

using loopnet::bytes;

bytes from_hex(const std::string &h)
{
    bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        if (h[i] == ' ') {
            --i;
            continue;
        }
        b.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
    }
    return b;
}

bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// cid 1000, uid 7, ssrc 4660, seq 3, ts 0x0102, flags 0, one frame {seq 9, sentTs 0x0102, len 11, codec 3,
// ts 160, payload 00 27 10 d5}.
const char *kAudio = "e8030000 07000000 3412 0300 0201 00 0100 0900 0201 0b00 03 a0000000 0400 002710d5";
// cid 1000, uid 7, seq 5, sent_ts 0, frame_seq 2, n_pkts 1, subseq 0, video_type 0 (stream 0, key), codec 2,
// flags 0x18, version 10, reserved 0, payload: a 13-byte RTP packet (PT 107, sequence 0x1234).
const char *kVideo =
    "e8030000 07000000 0500 0000 02000000 0100 0000 00 02 18 0a 00000000 0d00 806b1234000000001234567865";

struct scratch {
    std::string path;
    scratch()
    {
        char p[] = "/tmp/loopnet_media_XXXXXX";
        if (mkdtemp(p) != nullptr) path = p;
    }
    ~scratch()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

TEST(LoopnetMedia, HexRecordsDecode)
{
    const bytes audio = from_hex(kAudio);
    auto a = loopnet::decode<loopnet::PAudioData_v3>(audio);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(1000u, a->cid);
    EXPECT_EQ(4660, a->ssrc);
    ASSERT_EQ(1u, a->frames.size());
    EXPECT_EQ(11, a->frames[0].len);
    EXPECT_EQ(3, a->frames[0].codec);
    EXPECT_EQ(160u, a->frames[0].ts);
    EXPECT_EQ(std::string("\x00\x27\x10\xd5", 4), a->frames[0].payload);

    const bytes video = from_hex(kVideo);
    auto v = loopnet::decode_video4(video.data(), video.size());
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(2u, v->frame_seq);
    EXPECT_EQ(1, v->n_pkts);
    EXPECT_EQ(2, v->codec);
    EXPECT_EQ(0x18, v->flags);
    EXPECT_EQ(10, v->protocol_version);
    EXPECT_EQ(13u, v->payload.size());
    // The extension travels only with bit 0x40 of reserved: the same bytes with the bit set do not decode.
    bytes with_x = video;
    with_x[24] = 0x40;
    EXPECT_FALSE(loopnet::decode_video4(with_x.data(), with_x.size()).has_value());
}

TEST(LoopnetMedia, CountsStoresAndCaptures)
{
    loopnet::media_recorder r;
    const bytes audio = from_hex(kAudio);
    bytes video = from_hex(kVideo);
    ASSERT_TRUE(r.on_audio(1000, 7, audio.data(), audio.size()));
    ASSERT_TRUE(r.on_video(1000, 7, video.data(), video.size()));
    // An FEC packet of the frame (PT 43) is counted and left out of the capture.
    bytes fec = video;
    fec[31] = 43;
    ASSERT_TRUE(r.on_video(1000, 7, fec.data(), fec.size()));
    ASSERT_TRUE(r.on_video(1000, 7, video.data(), video.size()));
    // Malformed: cut short, and a count beyond the bytes.
    EXPECT_FALSE(r.on_video(1000, 7, video.data(), 20));
    bytes long_count = audio;
    long_count[15] = 9;
    EXPECT_FALSE(r.on_audio(1000, 7, long_count.data(), long_count.size()));

    const loopnet::media_counters c = r.counters(1000, 7);
    EXPECT_EQ(1u, c.audio_msgs);
    EXPECT_EQ(3u, c.video_pkts);
    EXPECT_EQ(1u, c.video_fec_pkts);
    EXPECT_EQ(2u, c.malformed);
    EXPECT_EQ(0u, r.counters(1000, 8).video_pkts);

    scratch dir;
    ASSERT_FALSE(dir.path.empty());
    std::string why;
    auto files = r.write(dir.path, &why);
    ASSERT_TRUE(files.has_value()) << why;
    ASSERT_EQ(2u, files->size());
    const bytes pcap = read_file(dir.path + "/1000_7_video0.pcap");
    // Header, then two records of 16 + 14 + 20 + 8 + 13 bytes.
    ASSERT_EQ(24u + 2 * (16 + 14 + 20 + 8 + 13), pcap.size());
    EXPECT_EQ(from_hex("d4c3b2a1"), bytes(pcap.begin(), pcap.begin() + 4));
    const size_t rtp0 = 24 + 16 + 14 + 20 + 8, rtp1 = rtp0 + 13 + 16 + 14 + 20 + 8;
    EXPECT_EQ(from_hex("806b0000"), bytes(pcap.begin() + long(rtp0), pcap.begin() + long(rtp0) + 4));
    EXPECT_EQ(from_hex("806b0001"), bytes(pcap.begin() + long(rtp1), pcap.begin() + long(rtp1) + 4));
    EXPECT_EQ(from_hex("d5"), read_file(dir.path + "/1000_7_audio3.raw"));
}

}  // namespace

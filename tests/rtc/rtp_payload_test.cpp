/*
 * Tests the RTP payload code by packetising synthetic Annex-B H.264, H.265 and generic frames,
 * then checking the header bytes, packet sizes and marker bits. Each packetised frame is rebuilt
 * with the library's depacketiser, and the result must equal the input. Further tests cover common
 * header building with the rotation extension, the injected wall clock behind frame timestamps,
 * sequence numbering across wrap, payload-type sets and the rejection of malformed payloads. The
 * fixture pins the MTU at 1400 and builds a plain 12-byte header template, which every packetiser
 * call takes by pointer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "helper.h"
#include "payload.h"
#include "rtc_service_cfg.h"
#include "rtp_format_h264.h"
#include "rtp_format_h265.h"
#include "rtp_packet.h"
#include "video_common.h"

namespace {

using bytes = std::vector<uint8_t>;

// Builds a NAL unit of `size` bytes whose first byte is `header`, filled with a deterministic
// pattern; `size` must be at least 1.
bytes nal(uint8_t header, size_t size)
{
    bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = (uint8_t)(i * 7 + 1);  // no zeros: no false start codes
    b[0] = header;
    return b;
}

// Two-byte H.265 header: the type sits in bits 1..6 of the first byte and `tid` fills the second
// byte. `size` must be at least 2.
bytes nal265(uint8_t type, size_t size, uint8_t tid = 1)
{
    bytes b = nal(0, size);
    b[0] = (uint8_t)(type << 1);
    b[1] = tid;
    return b;
}

// Prefixes each unit with the four-byte start code 00 00 00 01 and concatenates them.
bytes annexb(std::initializer_list<bytes> nals)
{
    bytes frame;
    for (const auto &n : nals) {
        frame.insert(frame.end(), {0, 0, 0, 1});
        frame.insert(frame.end(), n.begin(), n.end());
    }
    return frame;
}

// Owns the packet array returned by a packetiser and frees it with its count on destruction. Its
// accessors return copies, so tests can index freely.
struct packets {
    quon_bytes_t *arr = nullptr;
    uint32_t count = 0;
    ~packets() { helper_free_bytes_array(arr, count); }
    bytes at(uint32_t i) const
    {
        auto *p = static_cast<const uint8_t *>(arr[i].values);
        return bytes(p, p + arr[i].count);
    }
    // The default offset assumes a header without extension, which holds for the fixture template.
    bytes payload(uint32_t i, size_t offset = kRtpFixedHeaderSize) const
    {
        bytes b = at(i);
        return bytes(b.begin() + (long)offset, b.end());
    }
};

class RtpPayload : public ::testing::Test {
protected:
    void SetUp() override
    {
        // At MTU 1400 the payload limit is 1400 - 146 = 1254 bytes, as the first test asserts.
        service_cfg_set_net_mtu(1400);
        memset(&tmpl_, 0, sizeof tmpl_);
        // Timestamp 90000 and rotation 0 give a plain 12-byte header, so `payload()` can strip a
        // fixed-size header.
        buildCommonRtpHeader(&tmpl_, RTP_PT_H264, 90000, 0);
    }
    // Restores the MTU because some tests change the global setting.
    void TearDown() override { service_cfg_set_net_mtu(1400); }

    // Rebuilds the Annex-B frame from all packets with the library's own depacketiser.
    bytes depacketize(const packets &p, bool h265)
    {
        // `offset` and `size` carry state between calls, so each packet appends to the frame;
        // `size` ends as the rebuilt length.
        bytes frame(65536);
        size_t offset = 0, size = 0;
        for (uint32_t i = 0; i < p.count; ++i) {
            bytes pay = p.payload(i);
            int r = h265 ? depacketizer_h265_packet(frame.data(), pay.data(), pay.data() + pay.size(), &offset, &size,
                                                    frame.size())
                         : depacketizer_h264_packet(frame.data(), pay.data(), pay.data() + pay.size(), &offset, &size,
                                                    frame.size());
            EXPECT_EQ(r, 0) << "packet " << i;
        }
        frame.resize(size);
        return frame;
    }

    RtpPacket_t tmpl_;
};

TEST_F(RtpPayload, LargeIdrBecomesTwoBalancedFuA)
{
    EXPECT_EQ(payload_max_len(), 1254u);
    // The 2500-byte IDR loses its one-byte NAL header, leaving 2499 bytes. They split evenly into
    // 1249 + 1250 rather than filling the first packet.
    bytes frame = annexb({nal(0x65, 2500)});
    packets p;
    p.arr = payload_h264_packetizer(frame.data(), frame.size(), &tmpl_, &p.count);
    ASSERT_EQ(p.count, 2u);
    bytes a = p.payload(0), b = p.payload(1);
    EXPECT_EQ(a.size(), 2u + 1249);
    EXPECT_EQ(b.size(), 2u + 1250);
    // 0x65 & 0xE0 = 0x60, and 0x60 | 28 = 0x7C.
    EXPECT_EQ(a[0], 0x7C);  // F|NRI of 0x65, type 28
    EXPECT_EQ(a[1], 0x85);  // S, type 5
    EXPECT_EQ(b[1], 0x45);  // E, type 5
    // Bit 7 of RTP byte 1 is the marker bit; only the last packet of the frame sets it.
    EXPECT_EQ(p.at(0)[1] & 0x80, 0);
    EXPECT_EQ(p.at(1)[1] & 0x80, 0x80);
    EXPECT_EQ(depacketize(p, false), frame);
}

TEST_F(RtpPayload, ParameterSetsAggregateAndSliceFragments)
{
    // SPS and PPS fit in one STAP-A: 1 + (2 + 10) + (2 + 4) = 19 bytes. The 2999-byte slice body
    // needs three FU-A packets, giving four in total.
    bytes frame = annexb({nal(0x67, 10), nal(0x68, 4), nal(0x65, 3000)});
    packets p;
    p.arr = payload_h264_packetizer(frame.data(), frame.size(), &tmpl_, &p.count);
    ASSERT_EQ(p.count, 4u);
    bytes stap = p.payload(0);
    ASSERT_EQ(stap.size(), 19u);
    EXPECT_EQ(stap[0], (0x67 & 0xE0) | 24);
    // Big-endian 16-bit unit lengths: bytes 1..2 hold 10, and bytes 13..14 (1 + 2 + 10 = 13) hold
    // 4.
    EXPECT_EQ(stap[1], 0);
    EXPECT_EQ(stap[2], 10);
    EXPECT_EQ(stap[13], 0);
    EXPECT_EQ(stap[14], 4);
    for (uint32_t i = 1; i < 4; ++i) EXPECT_EQ(p.payload(i)[0] & 0x1F, 28) << i;
    EXPECT_EQ(depacketize(p, false), frame);
}

TEST_F(RtpPayload, LoneSmallUnitIsASingleNalPacket)
{
    // The slice is too big to aggregate with the SEI, so the SEI goes alone as a single NAL packet
    // without a start code. The slice then takes two FU-A packets.
    bytes frame = annexb({nal(0x06, 20), nal(0x41, 2000)});
    packets p;
    p.arr = payload_h264_packetizer(frame.data(), frame.size(), &tmpl_, &p.count);
    ASSERT_EQ(p.count, 3u);
    EXPECT_EQ(p.payload(0), nal(0x06, 20));
    EXPECT_EQ(depacketize(p, false), frame);
}

TEST_F(RtpPayload, H264PlanningAcrossMtus)
{
    // A fixed seed keeps the random frames reproducible.
    std::mt19937 rng(7);
    for (int mtu : {576, 1400, 1500}) {
        service_cfg_set_net_mtu(mtu);
        const size_t max = (size_t)mtu - 146;
        for (int round = 0; round < 50; ++round) {
            bytes frame;
            // Each frame holds 1 to 8 units of 1..3000 bytes, with the first unit carrying header
            // 0x67 and the rest 0x41.
            int units = 1 + (int)(rng() % 8);
            for (int u = 0; u < units; ++u) {
                bytes n = annexb({nal(u == 0 ? 0x67 : 0x41, 1 + rng() % 3000)});
                frame.insert(frame.end(), n.begin(), n.end());
            }
            packets p;
            p.arr = payload_h264_packetizer(frame.data(), frame.size(), &tmpl_, &p.count);
            ASSERT_GT(p.count, 0u);
            for (uint32_t i = 0; i < p.count; ++i) {
                EXPECT_LE(p.payload(i).size(), max) << "mtu " << mtu;
                // The marker must be set exactly on the final packet.
                EXPECT_EQ((p.at(i)[1] & 0x80) != 0, i == p.count - 1);
            }
            EXPECT_EQ(depacketize(p, false), frame) << "mtu " << mtu << " round " << round;
        }
    }
}

TEST_F(RtpPayload, H265FragmentsKeepTheTemporalIdAndRoundTrip)
{
    // VPS, SPS and PPS (types 32–34) aggregate into one AP of type 48. The 3000-byte slice with
    // tid 3 becomes three FU packets of type 49.
    bytes frame = annexb({nal265(32, 20), nal265(33, 40), nal265(34, 8), nal265(1, 3000, 3)});
    packets p;
    p.arr = payload_h265_packetizer(frame.data(), frame.size(), &tmpl_, &p.count);
    ASSERT_EQ(p.count, 4u);
    bytes ap = p.payload(0);
    EXPECT_EQ(ap[0], 48 << 1);
    // `nal265` defaults `tid` to 1, and the AP header carries it.
    EXPECT_EQ(ap[1], 1);
    EXPECT_EQ(ap.size(), 2u + 2 + 20 + 2 + 40 + 2 + 8);
    bytes fu = p.payload(1);
    EXPECT_EQ(fu[0], 49 << 1);
    EXPECT_EQ(fu[1], 3) << "FU payload header carries the NAL unit's temporal id";
    // FU header: S bit 0x80 plus the original type 1.
    EXPECT_EQ(fu[2], 0x80 | 1);
    // (3000 - 2) bytes in ceil(2998 / 1251) = 3 fragments of 999, 999, 1000.
    EXPECT_EQ(p.payload(1).size(), 3u + 999);
    EXPECT_EQ(p.payload(3).size(), 3u + 1000);
    EXPECT_EQ(depacketize(p, true), frame);
}

TEST_F(RtpPayload, GenericSplitPaddingAndHeaderBytes)
{
    // A 1254-byte frame needs at least one padding byte. Because 1255 bytes do not fit in one
    // 1253-byte share, the split is two shares of 628: 1254 data bytes plus two padding bytes.
    bytes frame = nal(0x11, 1254);
    packets p;
    p.arr = payload_generic_packetizer(frame.data(), frame.size(), true, &tmpl_, &p.count);
    ASSERT_EQ(p.count, 2u);
    bytes a = p.payload(0), b = p.payload(1);
    ASSERT_EQ(a.size(), 1u + 628);
    ASSERT_EQ(b.size(), 1u + 628);
    // In these cases bit 0x02 appears only on the first packet, and bit 0x01 follows the boolean
    // argument.
    EXPECT_EQ(a[0], 0x03);
    EXPECT_EQ(b[0], 0x01);
    // Each padding byte holds the padding count, here 2.
    EXPECT_EQ(b[627], 2);
    EXPECT_EQ(b[628], 2);
    EXPECT_EQ(0, memcmp(a.data() + 1, frame.data(), 628));
    EXPECT_EQ(0, memcmp(b.data() + 1, frame.data() + 628, 626));

    packets d;
    d.arr = payload_generic_packetizer(frame.data(), 100, false, &tmpl_, &d.count);
    ASSERT_EQ(d.count, 1u);
    EXPECT_EQ(d.payload(0)[0], 0x02);
    // Even an exact fit gets padding: 100 data bytes plus one padding byte of value 1.
    EXPECT_EQ(d.payload(0).size(), 1u + 101);
    EXPECT_EQ(d.payload(0).back(), 1);
}

TEST_F(RtpPayload, GenericFrameOfManyPacketsKeepsPaddingDescribableInOneByte)
{
    // At MTU 576 the limit is 430 bytes, or 429 data bytes after the one-byte header. The frame
    // plus at least one padding byte needs 301 packets.
    service_cfg_set_net_mtu(576);
    const size_t len = 430 * 300 + 17;  // 301 packets: balanced shares would need 284 padding bytes
    bytes frame(len, 0x55);
    packets p;
    p.arr = payload_generic_packetizer(frame.data(), frame.size(), true, &tmpl_, &p.count);
    ASSERT_EQ(p.count, 301u);
    bytes joined;
    for (uint32_t i = 0; i < p.count; ++i) {
        bytes pay = p.payload(i);
        joined.insert(joined.end(), pay.begin() + 1, pay.end());
    }
    // The padding count is read from the final byte and must match each of the trailing padding
    // bytes, so it has to fit in one byte.
    uint8_t pad = joined.back();
    ASSERT_GE(pad, 1);
    for (size_t i = 0; i < pad; ++i) EXPECT_EQ(joined[joined.size() - 1 - i], pad);
    joined.resize(joined.size() - pad);
    EXPECT_EQ(joined, frame);
}

TEST_F(RtpPayload, RotationExtension)
{
    RtpPacket_t pkt{};
    // The 64-bit timestamp is truncated to its low 32 bits, which is 5. Rotation 2 adds a one-word
    // extension, so the X bit gives 0x90 and the payload offset is 12 + 4 + 4 = 20.
    buildCommonRtpHeader(&pkt, RTP_PT_H265, 0x1'0000'0005ull, 2);
    EXPECT_EQ(pkt.buffer[0], 0x90);
    EXPECT_EQ(pkt.payload_offset_, 20u);
    // Uses the one-byte extension profile 0xBEDE with a length of one word. Element byte 0x40 is
    // id 4 with length field 0 (one data byte), followed by value 2 and zero padding.
    const uint8_t ext[] = {0xBE, 0xDE, 0x00, 0x01, 0x40, 0x02, 0x00, 0x00};
    EXPECT_EQ(0, memcmp(pkt.buffer + 12, ext, sizeof ext));
    EXPECT_EQ(pkt.buffer[1], RTP_PT_H265);
    const uint8_t ts_ssrc[] = {0, 0, 0, 5, 0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(0, memcmp(pkt.buffer + 4, ts_ssrc, sizeof ts_ssrc));
    RtpPacket_t plain{};
    buildCommonRtpHeader(&plain, RTP_PT_H264, 0, 0);
    EXPECT_EQ(plain.buffer[0], 0x80);
    EXPECT_EQ(plain.payload_offset_, 12u);
}

// Fake wall clock injected into the sender; it is cleared at the end of the test.
uint64_t g_wall_ms;
uint64_t _test_wall() { return g_wall_ms; }

TEST(RtpFrameClock, AnchoredSecondsAndReanchorOnRateChange)
{
    rtp_sender_set_test_wall_clock(_test_wall);
    rtp_sender_t sender{};
    g_wall_ms = 50000;
    std::vector<uint64_t> stamps;
    for (int i = 0; i < 26; ++i) {
        // At 25 fps each stamp is the anchor plus 40 ms per frame, regardless of the 37 ms wall
        // steps, and frame 25 lands exactly on 1000.
        rtp_sender_update_frame_timestamp(&sender, 25);
        stamps.push_back(sender.m_counter.ts_ms_ - 50000);
        g_wall_ms += 37;  // the wall clock drifts; the stamps do not
    }
    for (int i = 0; i < 25; ++i) EXPECT_EQ(stamps[i], (uint64_t)i * 40) << i;
    EXPECT_EQ(stamps[25], 1000u);

    g_wall_ms = 90000;
    // A rate change re-anchors at the current wall time. Later stamps step by 1000 * n / 30,
    // truncated: 33, then 66.
    rtp_sender_update_frame_timestamp(&sender, 30);
    EXPECT_EQ(sender.m_counter.ts_ms_, 90000u);
    rtp_sender_update_frame_timestamp(&sender, 30);
    EXPECT_EQ(sender.m_counter.ts_ms_, 90033u);
    rtp_sender_update_frame_timestamp(&sender, 30);
    EXPECT_EQ(sender.m_counter.ts_ms_, 90066u);

    RtpPacket_t pkt{};
    rtp_sender_updater_t updater{0};
    g_wall_ms = 0x2000000000ull;
    rtp_sender_set_header_comm(&sender, &pkt, &updater, VIDEO_TYPE_GENERIC_JPEG, 0);
    EXPECT_EQ(pkt.payload_type_, RTP_PT_GENERIC_JPEG);
    // Multiplies the wall milliseconds by 90 (90 ticks per millisecond) and keeps the low 32 bits.
    EXPECT_EQ(pkt.timestamp_, (uint32_t)(0x2000000000ull * 90));
    rtp_sender_set_test_wall_clock(nullptr);
}

TEST(RtpNumbering, FramesOccupyContiguousRunsAcrossWrap)
{
    rtc_sender_t sender{};
    sender.m_counter.packet_seq = 0xFFFE;
    quon_bytes_t pkts[3];
    uint8_t bufs[3][12] = {};
    // The comma expression initialises each array, then points it at a 12-byte zeroed buffer.
    for (int i = 0; i < 3; ++i) huro_dynamic_array_init_with(&pkts[i], nullptr, 0), pkts[i].values = bufs[i],
                                pkts[i].count = 12;
    rtc_sender_set_packet_comm(&sender, RTC_PACKET_TYPE_VIDEO, pkts, 3, nullptr);
    // Sequence numbers are written big-endian into bytes 2..3 and wrap from 0xFFFF to 0.
    EXPECT_EQ(bufs[0][2] << 8 | bufs[0][3], 0xFFFE);
    EXPECT_EQ(bufs[1][2] << 8 | bufs[1][3], 0xFFFF);
    EXPECT_EQ(bufs[2][2] << 8 | bufs[2][3], 0x0000);
    EXPECT_EQ(sender.m_counter.packet_seq_first_in_frame, 0xFFFE);
    EXPECT_EQ(sender.m_counter.packet_seq, 1);
    // For audio the counter advances by one, but the buffers keep their video numbers.
    rtc_sender_set_packet_comm(&sender, RTC_PACKET_TYPE_AUDIO, pkts, 1, nullptr);
    EXPECT_EQ(sender.m_counter.packet_seq, 2);
    EXPECT_EQ(bufs[0][3], 0xFE) << "audio numbering writes nothing";
}

TEST(RtpPayloadTypes, MediaAndFecSets)
{
    for (int pt = 0; pt < 128; ++pt) {
        // Exactly five payload types count as media and five as FEC in the range 0..127.
        const bool media = pt == 107 || pt == 109 || pt == 110 || pt == 116 || pt == 126;
        const bool fec = pt == 43 || pt == 44 || pt == 45 || pt == 47 || pt == 48;
        EXPECT_EQ(payload_video_is_original((uint8_t)pt), media) << pt;
        EXPECT_EQ(payload_video_is_redundant((uint8_t)pt), fec) << pt;
    }
    const uint8_t one = 1;
    EXPECT_TRUE(payload_audio_is_original(&one, 1));
    EXPECT_FALSE(payload_audio_is_redundant(nullptr, 1));
}

TEST(RtpDepacketizer, HostilePayloadsAreRefusedWithinBounds)
{
    const bytes cases[] = {
        {0x80 | 0x05, 1, 2},                   // F bit
        {0x00},                                 // type 0
        {0x1E, 1, 2},                           // type 30
        {0x18, 0x00},                           // STAP-A with a cut length field
        {0x18, 0x00, 0x09, 1, 2},               // STAP-A length past the end
        {0x18, 0x00, 0x00},                     // STAP-A empty unit
        {0x1C},                                 // FU-A without its header
    };
    for (const auto &c : cases) {
        bytes in = c;  // exact-size buffers: ASan reports any over-read
        bytes frame(64);
        size_t off = 0, size = 0;
        EXPECT_EQ(depacketizer_h264_packet(frame.data(), in.data(), in.data() + in.size(), &off, &size, frame.size()),
                  -1);
        EXPECT_EQ(off, 0u);
        EXPECT_EQ(size, 0u);
    }
    // Many tiny aggregated units would expand past the frame buffer: refused, nothing written past it.
    bytes stap = {0x18};
    // Each 3-byte unit expands to a 4-byte start code plus 1 byte. 200 of them need 1000 bytes,
    // but the buffer holds only 633.
    for (int i = 0; i < 200; ++i) stap.insert(stap.end(), {0x00, 0x01, 0x41});
    bytes frame(stap.size() + 32);
    size_t off = 0, size = 0;
    EXPECT_EQ(depacketizer_h264_packet(frame.data(), stap.data(), stap.data() + stap.size(), &off, &size, frame.size()),
              -1);
    // H.265 cases: the forbidden bit set; type 51; a type 49 FU without its FU header; a type 48
    // AP whose length runs past the end; and a single byte shorter than the two-byte header.
    const bytes h265_cases[] = {{0x80, 0x01}, {0x66, 0x01}, {0x62, 0x01}, {0x60, 0x01, 0x00, 0x05, 0x02}, {0x02}};
    for (const auto &c : h265_cases) {
        bytes in = c;
        bytes out(64);
        size_t o = 0, s = 0;
        EXPECT_EQ(depacketizer_h265_packet(out.data(), in.data(), in.data() + in.size(), &o, &s, out.size()), -1);
    }
}

TEST(RtpDepacketizer, H265FuWithoutStartContributesOnlyItsBytes)
{
    bytes out(64);
    size_t off = 0, size = 0;
    const bytes start = {0x62, 0x01, 0x80 | 19, 0xAA, 0xBB};
    const bytes middle = {0x62, 0x01, 19, 0xCC};
    // The start fragment writes a start code, the header rebuilt from type 19 and the second byte
    // 0x01, and then its data.
    ASSERT_EQ(depacketizer_h265_packet(out.data(), start.data(), start.data() + start.size(), &off, &size, 64), 0);
    // Without the S bit the fragment appends only its data byte 0xCC.
    ASSERT_EQ(depacketizer_h265_packet(out.data(), middle.data(), middle.data() + middle.size(), &off, &size, 64), 0);
    out.resize(size);
    EXPECT_EQ(out, (bytes{0, 0, 0, 1, 19 << 1, 0x01, 0xAA, 0xBB, 0xCC}));
}

}  // namespace

// test-labels: video_rx
// The frame queue of a video stream: filing packets (duplicates, outdated packets, slot and position
// evictions, geometry changes), completeness, removal, the expected sequence, payload views, regrouping and the
// codec maps; packets whose geometry or headers cannot be trusted are refused.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "congestion_controller/back_channel_msg.h"
#include "rtc_channel.h"
#include "rtc_service.h"
#include "rtc_user.h"
#include "video_packets.h"
#include "video_common.h"
#include "video_stream.h"

namespace {

using namespace video_test;

// Each test gets a heap-allocated remote stream, set up in SetUp and torn down in TearDown. Every
// insert gets a pointer to `now` as its clock, so a test can move time by changing this one field.
struct VideoStream : ::testing::Test {
    std::unique_ptr<user_video_stream> stream = std::make_unique<user_video_stream>();
    huro_ts_t now = 5000;
    // A remote stream (the user pointer only tells the two kinds apart).
    void SetUp() override { video_stream_init(stream.get(), 0, (struct rtc_user *)this, nullptr, nullptr); }
    void TearDown() override { video_stream_fini(stream.get()); }
    // Shorthand for the stream's frame queue. Tests read its slots, counts, frame range and
    // per-position tables directly.
    rtc_video_frames_t &q() { return stream->video_frames_q; }

    // Files one packet and returns the frame it landed in, or null if it was dropped. The default
    // two-byte payload is enough for any test that never parses the payload.
    video_frame *insert(packet_spec p, bytes payload = {0x41, 0x01}, rtp_spec r = {})
    {
        // The RTP sequence number is kept 1000 above the stream's own packet sequence, so the two
        // can be told apart. Packet 100 carries RTP 1100, which is what min_rtp_seq and
        // max_rtp_seq are checked against.
        r.seq = (uint16_t)(p.seq + 1000);
        r.payload = payload;
        video_packet v(p, rtp(r));
        video_frame *f = video_stream_insert_video_packet(stream.get(), &v.v, false, &now);
        // Ownership rule: the stream takes the payload only when it files the packet. On a drop
        // the payload stays with the caller, so both the result and the flag have to agree.
        EXPECT_EQ(f != nullptr, v.payload_taken()) << "a filed packet's payload is taken, a dropped one's left";
        return f;
    }
    // All other packet fields keep their defaults. `reserved` carries flag bits, such as the FEC
    // count built by reserved_rsfec.
    static packet_spec pkt(uint32_t frame_seq, uint16_t seq, uint16_t subseq, uint16_t n_pkts, uint32_t reserved = 0)
    {
        packet_spec p;
        p.frame_seq = frame_seq;
        p.seq = seq;
        p.subseq = subseq;
        p.n_pkts = n_pkts;
        p.reserved = reserved;
        return p;
    }
};

TEST_F(VideoStream, FilesPacketsIntoTheirFrame)
{
    // Packets arrive out of order (100, then 102, then 101). min_seq and max_seq follow the
    // sequence numbers, not the arrival order.
    video_frame *f = insert(pkt(1, 100, 0, 3));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(insert(pkt(1, 102, 2, 3)), f);
    EXPECT_EQ(q().count, 1);
    EXPECT_EQ(f->first_pkt_seq, 100);
    EXPECT_EQ(f->min_seq, 100);
    EXPECT_EQ(f->max_seq, 102);
    EXPECT_EQ(f->min_rtp_seq, 1100);
    EXPECT_EQ(f->max_rtp_seq, 1102);
    EXPECT_EQ(f->n_pkts_received, 2);
    EXPECT_FALSE(f->is_complete);
    EXPECT_EQ(stream->pkt_seq, 100u);  // the expected sequence starts at the first frame
    // Lookup by packet sequence finds a frame only at positions that have been filled. Position
    // 101 is still empty, so it gives null.
    EXPECT_EQ(video_stream_find_frame_by_pkt_seq(stream.get(), 102), f);
    EXPECT_EQ(video_stream_find_frame_by_pkt_seq(stream.get(), 101), nullptr);
    EXPECT_EQ(insert(pkt(1, 101, 1, 3)), f);
    EXPECT_TRUE(f->is_complete);
}

TEST_F(VideoStream, DuplicateIsDropped)
{
    ASSERT_NE(insert(pkt(1, 100, 0, 2)), nullptr);
    EXPECT_EQ(insert(pkt(1, 100, 0, 2)), nullptr);
    // The frame is read straight from the slot indexed by its frame number. The duplicate left its
    // count at 1.
    EXPECT_EQ(q().video_frames[1].n_pkts_received, 1);
}

TEST_F(VideoStream, PositionHeldByNewerFrameDropsAndByOlderFrameEvicts)
{
    ASSERT_NE(insert(pkt(5, 100, 0, 2)), nullptr);
    // Positions 100 and 100 + 8192 collide, as the next insert shows.
    EXPECT_EQ(insert(pkt(3, 100, 0, 2)), nullptr);  // outdated: its position is held by the newer frame 5
    EXPECT_EQ(q().count, 1);

    ASSERT_NE(insert(pkt(7, 100 + 8192, 0, 2)), nullptr);  // same position, newer frame: frame 5 is evicted
    EXPECT_EQ(q().count, 1);
    // An evicted frame's slot is cleared, so its packet total reads 0.
    EXPECT_EQ(q().video_frames[5].n_pkts_total, 0);
    EXPECT_EQ(stream->n_overlapped_frames_recent, 1);
}

TEST_F(VideoStream, Frame130EvictsFrame2AndFrame2IsThenOutdated)
{
    ASSERT_NE(insert(pkt(2, 10, 0, 2)), nullptr);
    // Positions 10 and 500 do not collide, so this eviction comes from the frame slot, not from a
    // packet position.
    video_frame *f = insert(pkt(130, 500, 0, 2));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->frame_seq, 130u);
    EXPECT_EQ(q().count, 1);
    EXPECT_EQ(stream->n_overlapped_frames_recent, 1);
    // The evicted frame's position 10 is released (-1), so nothing points at a freed frame.
    EXPECT_EQ(q().pkt_frame_pos[10], -1);
    // Frame 2's second packet now counts as outdated. It is dropped instead of bringing frame 2
    // back.
    EXPECT_EQ(insert(pkt(2, 11, 1, 2)), nullptr);
    EXPECT_EQ(q().count, 1);
}

TEST_F(VideoStream, PacketCountChangeRestartsTheFrame)
{
    ASSERT_NE(insert(pkt(1, 10, 0, 3)), nullptr);
    // The same frame now claims 4 packets instead of 3. The frame is restarted with only this
    // packet: position 10, filed under the old count, is released and position 11 is filed.
    video_frame *f = insert(pkt(1, 11, 1, 4));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(q().count, 1);
    EXPECT_EQ(f->n_pkts_total, 4);
    EXPECT_EQ(f->n_pkts_received, 1);
    EXPECT_EQ(q().pkt_frame_pos[10], -1);
    EXPECT_EQ(q().pkt_frame_pos[11], 1);
}

TEST_F(VideoStream, FiveMediaTwoFecCompleteAfterAnyFive)
{
    // Marks 2 of the 7 packets as FEC, leaving 5 media packets. The checks below show that the FEC
    // packets are the last two indices, 5 and 6.
    const uint32_t fec = reserved_rsfec(2);
    // Tries all 21 pairs of skipped packets, so completeness is shown to need any five packets,
    // not particular ones.
    for (int skip_a = 0; skip_a < 7; ++skip_a)
        for (int skip_b = skip_a + 1; skip_b < 7; ++skip_b) {
            // Each pair starts from an empty queue.
            video_stream_reset(stream.get(), true);
            video_frame *f = nullptr;
            for (int i = 0; i < 7; ++i)
                if (i != skip_a && i != skip_b) {
                    // Runs before each insert, so after four packets the frame must still be
                    // incomplete.
                    EXPECT_FALSE(f && f->is_complete);
                    f = insert(pkt(9, (uint16_t)(40 + i), (uint16_t)i, 7, fec));
                }
            ASSERT_NE(f, nullptr);
            EXPECT_TRUE(f->is_complete);
            EXPECT_EQ(f->n_pkts_media, 5);
            // Example: skipping 5 and 6 loses both FEC packets, so all five media packets arrive.
            // Skipping 0 and 6 gives four media packets plus one FEC packet, which is still
            // complete.
            EXPECT_EQ(f->n_pkts_received_media == 5, skip_a >= 5) << "all media received only when FEC was lost";
        }
}

TEST_F(VideoStream, RemovalMovesTheRange)
{
    video_frame *a = insert(pkt(10, 100, 0, 1));
    insert(pkt(12, 102, 0, 1));
    video_frame *c = insert(pkt(14, 104, 0, 1));
    EXPECT_EQ(video_frames_q_get_min_seq_frame(&q()), a);
    // Removing the oldest frame moves min_frame_seq up to the next frame that is held (12),
    // skipping the free slots 11 and 13.
    EXPECT_EQ(video_stream_remove_frame(stream.get(), a), 0);
    EXPECT_EQ(q().min_frame_seq, 12u);
    EXPECT_EQ(q().max_frame_seq, 14u);
    // Removing the newest frame likewise pulls max_frame_seq back to 12.
    EXPECT_EQ(video_stream_remove_frame(stream.get(), c), 0);
    EXPECT_EQ(q().max_frame_seq, 12u);
    video_frame *b = video_frames_q_get_min_seq_frame(&q());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(video_stream_remove_frame(stream.get(), b), 0);
    EXPECT_EQ(q().count, 0);
    // Once the queue is empty, the range stays on the last frame removed instead of being reset.
    EXPECT_EQ(q().min_frame_seq, 12u);
    EXPECT_EQ(q().max_frame_seq, 12u);
    EXPECT_EQ(video_frames_q_get_min_seq_frame(&q()), nullptr);
}

TEST_F(VideoStream, NeighboursSkipFreeSlots)
{
    video_frame *a = insert(pkt(10, 100, 0, 1));
    video_frame *c = insert(pkt(13, 104, 0, 1));
    // The walk skips the free slots 11 and 12 in both directions, and returns null past the last
    // frame.
    EXPECT_EQ(video_frames_q_next_frame(&q(), a), c);
    EXPECT_EQ(video_frames_q_prev_frame(&q(), c), a);
    EXPECT_EQ(video_frames_q_next_frame(&q(), c), nullptr);
}

TEST_F(VideoStream, AutoForwardStopsAtTheFirstMissingPacket)
{
    video_frame *f = nullptr;
    // Files packets 100 to 104 of an 8-packet frame, leaving 105 to 107 missing.
    for (int i = 0; i < 5; ++i) f = insert(pkt(3, (uint16_t)(100 + i), (uint16_t)i, 8));
    video_stream_pkt_seq_auto_forward(stream.get(), f, 0);
    // Example: 100 to 104 are contiguous, so the expected sequence stops on 105, the first packet
    // not received.
    EXPECT_EQ(stream->pkt_seq, 105u);
}

TEST_F(VideoStream, AutoForwardRunsThroughWholeFrames)
{
    video_frame *f = nullptr;
    for (int i = 0; i < 2; ++i) f = insert(pkt(3, (uint16_t)(100 + i), (uint16_t)i, 2));
    // Frame 4 is whole with 102 and 103. Frame 5 has only 104 of its 3 packets.
    insert(pkt(4, 102, 0, 2));
    insert(pkt(4, 103, 1, 2));
    insert(pkt(5, 104, 0, 3));
    video_stream_pkt_seq_auto_forward(stream.get(), f, 0);
    EXPECT_EQ(stream->pkt_seq, 105u);  // frames 3 and 4 whole, frame 5 stops at its missing packet 105
}

TEST_F(VideoStream, ExpectedSequenceOnlyMovesForward)
{
    insert(pkt(1, 100, 0, 1));
    // Marks entries 100 to 111 so the test can see which ones a forward move clears.
    for (int i = 0; i < 12; ++i) q().pkt_tc_pairs[100 + i].n = 3;
    // A target behind the current expected sequence (90 < 100) is ignored.
    video_stream_pkt_seq_move_forward(stream.get(), 90);
    EXPECT_EQ(stream->pkt_seq, 100u);
    video_stream_pkt_seq_move_forward(stream.get(), 110);
    EXPECT_EQ(stream->pkt_seq, 110u);
    // Moving from 100 to 110 clears the entries it passes (100 to 109) and leaves 110 as it was.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(q().pkt_tc_pairs[100 + i].n, 0u);
    EXPECT_EQ(q().pkt_tc_pairs[110].n, 3u);
}

TEST_F(VideoStream, RemovingARemoteFrameForwardsPastIt)
{
    // Frame 1 spans 100 to 102 by its count of 3 but holds only 100.
    video_frame *f = insert(pkt(1, 100, 0, 3));
    insert(pkt(2, 103, 0, 1));
    EXPECT_EQ(video_stream_remove_frame(stream.get(), f), 0);
    EXPECT_EQ(stream->pkt_seq, 103u);  // past frame 1; a frame lacking packets stops the walk there
}

// ---- geometry a peer cannot be trusted with ----

TEST_F(VideoStream, UntrustedGeometryIsRefused)
{
    // Each refusal must raise n_malformed_pkts by one and leave the queue empty. The case text is
    // printed with any failing check.
    struct refusal {
        const char *what;
        packet_spec p;
        bytes rtp_bytes;
    } cases[] = {
        {"n_pkts 0", pkt(1, 1, 0, 0), rtp({})},
        {"n_pkts above 8191", pkt(1, 1, 0, 8192), rtp({})},
        {"subseq equal to n_pkts", pkt(1, 1, 3, 3), rtp({})},
        {"subseq above n_pkts", pkt(1, 1, 60000, 3), rtp({})},
        {"FEC count not below n_pkts", pkt(1, 1, 0, 3, reserved_rsfec(3)), rtp({})},
        {"shorter than an RTP header", pkt(1, 1, 0, 3), bytes(11, 0x80)},
        {"no payload", pkt(1, 1, 0, 3), bytes{}},
    };
    uint32_t refused = 0;
    for (const auto &c : cases) {
        video_packet v(c.p, c.rtp_bytes);
        EXPECT_EQ(video_stream_insert_video_packet(stream.get(), &v.v, false, &now), nullptr) << c.what;
        EXPECT_EQ(stream->n_malformed_pkts, ++refused) << c.what;
        EXPECT_EQ(q().count, 0) << c.what;
    }
    // Boundary check: 8191 packets with last index 8190 is accepted, so the limits refused above
    // are the first values past what is allowed.
    video_packet ok(pkt(1, 1, 8190, 8191), rtp({}));
    EXPECT_NE(video_stream_insert_video_packet(stream.get(), &ok.v, false, &now), nullptr);
}

// A packet whose index does not match its place in the frame (sequence number - first) is refused: filing it
// would leave its position naming the frame, and the frame's real packet there would then be taken for a
// duplicate.
TEST_F(VideoStream, PacketWhoseIndexContradictsItsSequenceIsRefused)
{
    video_frame *f = insert(pkt(1, 100, 0, 3));
    ASSERT_NE(f, nullptr);
    video_packet bogus(pkt(1, 101, 0, 3), rtp({}));  // sequence 101 claims index 0
    EXPECT_EQ(video_stream_insert_video_packet(stream.get(), &bogus.v, false, &now), nullptr);
    EXPECT_EQ(stream->n_malformed_pkts, 1u);
    // The real packet 101 is still filed, and n_pkts_received reaching 3 shows the refused packet
    // was never counted.
    EXPECT_EQ(insert(pkt(1, 101, 1, 3)), f);
    EXPECT_EQ(insert(pkt(1, 102, 2, 3)), f);
    EXPECT_TRUE(f->is_complete);
    EXPECT_EQ(f->n_pkts_received, 3);
}

// ---- payload views ----

rtp_spec with_extension(bytes words)
{
    // Each helper sets one RTP field on an otherwise default spec, for the cases below.
    rtp_spec r;
    r.extension = std::move(words);
    return r;
}
rtp_spec with_csrc(uint8_t n)
{
    rtp_spec r;
    r.csrc = n;
    return r;
}
rtp_spec with_pt(uint8_t pt)
{
    rtp_spec r;
    r.pt = pt;
    return r;
}
rtp_spec with_payload(bytes payload, bytes extension = {})
{
    rtp_spec r;
    r.payload = std::move(payload);
    r.extension = std::move(extension);
    return r;
}

// Holds one parse result. The destructor frees it even when an ASSERT leaves the test early.
struct ParsedFrame {
    video_frame parsed{};
    int result = -1;
    ~ParsedFrame() { video_frame_parsed_free(&parsed); }
    bytes view(int i) const
    {
        // Copies packet i's view into a vector. The view points into the parsed frame, so it has
        // to be copied before pf is destroyed.
        const quon_bytes_t &b = parsed.pkts[i];
        return bytes((uint8_t *)b.values, (uint8_t *)b.values + b.count);
    }
};

// The view is the part of the payload the codec sees. The fixed header, CSRC list and extension
// are skipped for all codecs. Generic codecs also drop their first payload byte, while H.264 keeps
// it, as the first two cases show.
TEST_F(VideoStream, ViewsSkipExtensionCsrcAndGenericByte)
{
    struct view_case {
        const char *what;
        uint8_t codec;
        uint32_t reserved;
        uint16_t subseq, n_pkts;
        rtp_spec r;
        bytes payload, view;
    } cases[] = {
        {"H.264, rotation extension", 2, 0, 0, 1, with_extension({0x40, 0x02, 0, 0}), {0x65, 1, 2}, {0x65, 1, 2}},
        {"generic, rotation extension", 6, 0, 0, 1, with_extension({0x40, 0x02, 0, 0}), {0x03, 9, 8}, {9, 8}},
        {"generic, two CSRCs", 20, 0, 0, 1, with_csrc(2), {0x03, 7}, {7}},
        {"generic RS-FEC media", 6, reserved_rsfec(1), 0, 2, {}, {0x03, 5, 6}, {5, 6}},
        {"generic RS-FEC parity", 6, reserved_rsfec(1), 1, 2, {}, {1, 0x01, 5, 6}, {5, 6}},
        {"H.264 RS-FEC", 2, reserved_rsfec(1), 1, 2, {}, {1, 2, 3}, {1, 2, 3}},
        {"old protocol is generic", 2, 0, 0, 1, {}, {0x02, 4}, {4}},
        {"ULP FEC media after 127", 2, 1u << 3, 0, 1, with_pt(116), {127, 0, 4}, {4}},
        {"ULP FEC media after 107", 2, 1u << 3, 0, 1, with_pt(116), {107, 4}, {4}},
    };
    for (auto &c : cases) {
        video_stream_reset(stream.get(), true);
        // The packet's index within the frame comes from the case, so parity packets sit at index
        // 1 of 2 and are read back through that same index.
        packet_spec p = pkt(1, 10, c.subseq, c.n_pkts, c.reserved);
        p.codec = c.codec;
        // Only the "old protocol" case uses version 9. Its H.264 packet is then read as generic,
        // and its first byte (0x02) is dropped.
        if (std::string(c.what).find("old") != std::string::npos) p.protocol_version = 9;
        rtp_spec r = c.r;
        r.payload = c.payload;
        video_packet v(p, rtp(r));
        video_frame *f = video_stream_insert_video_packet(stream.get(), &v.v, false, &now);
        ASSERT_NE(f, nullptr) << c.what;
        ParsedFrame pf;
        // Parsing has to succeed for every case before the view is compared.
        ASSERT_EQ(video_frame_parse_payload(f, &pf.parsed), 0) << c.what;
        EXPECT_EQ(pf.view(c.subseq), c.view) << c.what;
    }
}

// Filing does not read past the RTP fixed header, so these packets are accepted. Parsing then
// finds that a header length runs past the end and refuses the whole frame.
TEST_F(VideoStream, HeadersRunningPastThePacketDropTheFrame)
{
    struct bad {
        const char *what;
        bytes rtp_bytes;
        uint8_t codec;
    } cases[] = {
        {"CSRC count past the end", [] { auto b = rtp(with_payload({1, 2, 3})); b[0] |= 0x0F; return b; }(), 2},
        {"extension length past the end", [] { auto b = rtp(with_payload({}, {0, 0, 0, 0})); b[15] = 9; return b; }(), 2},
        {"extension header cut", [] { auto b = rtp({}); b[0] |= 0x10; b.push_back(0xBE); return b; }(), 2},
        {"generic byte missing", rtp(with_payload({})), 6},
    };
    // Case data: 0x0F sets the CSRC count to 15 (60 bytes) when only 3 bytes follow. Byte 15
    // claims a 9-word extension when one word is present. 0x10 sets the extension bit with just
    // one byte after the header. A generic payload without its first byte is also refused.
    for (auto &c : cases) {
        video_stream_reset(stream.get(), true);
        packet_spec p = pkt(1, 10, 0, 1);
        p.codec = c.codec;
        video_packet v(p, c.rtp_bytes);
        video_frame *f = video_stream_insert_video_packet(stream.get(), &v.v, false, &now);
        // Filing succeeds, so the -1 below comes from parsing alone.
        ASSERT_NE(f, nullptr) << c.what;
        ParsedFrame pf;
        EXPECT_EQ(video_frame_parse_payload(f, &pf.parsed), -1) << c.what;
    }
}

// ---- regrouping ----

struct Regroup : VideoStream {
    // Files one frame whose N packets are numbered 10 upward with the given payloads, then parses
    // and regroups it. `ok` tells a refused regroup (null) apart from an empty result. The buffer
    // is copied out and freed with huro_free.
    bytes regroup(const std::vector<bytes> &payloads, uint8_t codec, PACKETIZER_TYPE type, bool *ok)
    {
        video_stream_reset(stream.get(), true);
        video_frame *f = nullptr;
        for (size_t i = 0; i < payloads.size(); ++i) {
            packet_spec p = pkt(1, (uint16_t)(10 + i), (uint16_t)i, (uint16_t)payloads.size());
            p.codec = codec;
            f = insert(p, payloads[i]);
        }
        ParsedFrame pf;
        EXPECT_EQ(video_frame_parse_payload(f, &pf.parsed), 0);
        size_t size = 0;
        uint8_t *out = video_frame_regroup_pkts(&pf.parsed, type, &size);
        *ok = out != nullptr;
        bytes b(out, out + size);
        huro_free(out);
        return b;
    }
};

TEST_F(Regroup, GenericPaddingIsRemovedOrRefused)
{
    bool ok = false;
    // Padding is taken from the frame's last packet, and its final byte gives the length. Example:
    // {4, 5, 3, 3, 3} ends in 3, so three bytes go and {4, 5} remains. The first packet keeps {1,
    // 2} whole.
    EXPECT_EQ(regroup({{0x03, 1, 2}, {0x01, 4, 5, 3, 3, 3}}, 6, PACKETIZER_TYPE_GENERIC, &ok), (bytes{1, 2, 4, 5}));
    EXPECT_TRUE(ok);
    regroup({{0x03, 1, 2}, {0x01, 4, 1, 3, 3}}, 6, PACKETIZER_TYPE_GENERIC, &ok);
    EXPECT_FALSE(ok) << "01 03 03: Generic padding error";
    // Example: the final byte 9 asks for more bytes than the packet holds.
    regroup({{0x03, 9}}, 6, PACKETIZER_TYPE_GENERIC, &ok);
    EXPECT_FALSE(ok) << "a padding length beyond the packet";
    // Example: the final byte 1 removes the only byte, so nothing is left to output.
    regroup({{0x03, 1}}, 6, PACKETIZER_TYPE_GENERIC, &ok);
    EXPECT_FALSE(ok) << "nothing left after the padding";
}

TEST_F(Regroup, H264AndH265BackToAnnexB)
{
    bool ok = false;
    // Each NAL unit gets a 4-byte start code. The FU-A pieces (0x7C, then FU headers 0x85 for
    // start and 0x45 for end) are joined into one unit. Its rebuilt header is 0x7C & 0xE0 combined
    // with 0x85 & 0x1F, which is 0x65, followed by 7, 8, 9.
    EXPECT_EQ(regroup({{0x67, 1}, {0x7C, 0x85, 7, 8}, {0x7C, 0x45, 9}}, 2, PACKETIZER_TYPE_H264, &ok),
              (bytes{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x65, 7, 8, 9}));
    EXPECT_TRUE(ok);
    // An H.265 single unit keeps its two-byte header (0x40 0x01) behind the start code.
    EXPECT_EQ(regroup({{0x40, 0x01, 5}}, 3, PACKETIZER_TYPE_H265, &ok), (bytes{0, 0, 0, 1, 0x40, 0x01, 5}));
    EXPECT_TRUE(ok);
}

TEST_F(Regroup, StapAOfOneByteUnitsGrowsPastPayloadPlus32)
{
    // STAP-A indicator followed by 418 units, each a 2-byte length of 1 and a 1-byte NAL.
    bytes stap = {0x78};
    for (int i = 0; i < 418; ++i) stap.insert(stap.end(), {0, 1, 0x06});
    bool ok = false;
    bytes out = regroup({stap}, 2, PACKETIZER_TYPE_H264, &ok);
    ASSERT_TRUE(ok);
    // Example: the input is 1 + 418 × 3 = 1255 bytes. The output is 418 × (4 + 1) = 2090 bytes,
    // well past 1255 + 32, so the output has to be sized from the units, not the payload.
    EXPECT_EQ(out.size(), 418u * 5);
}

TEST_F(Regroup, MalformedPayloadDropsTheFrame)
{
    bool ok = true;
    regroup({{0x67, 1}, {0x78, 0, 9, 0x06}}, 2, PACKETIZER_TYPE_H264, &ok);  // STAP-A length past the packet
    EXPECT_FALSE(ok);
    regroup({{0x67, 1}, {0x9C, 1}}, 2, PACKETIZER_TYPE_H264, &ok);  // F bit
    EXPECT_FALSE(ok);
}

TEST_F(Regroup, MissingMediaPacketGivesNothing)
{
    // Only packet 0 of 2 arrives, so the frame is incomplete.
    insert(pkt(1, 10, 0, 2));
    video_frame *f = &q().video_frames[1];
    ParsedFrame pf;
    ASSERT_EQ(video_frame_parse_payload(f, &pf.parsed), 0);
    // Starts at 1 so the check below shows the call zeroes size on failure.
    size_t size = 1;
    // Parsing an incomplete frame succeeds, but regrouping gives null because a media packet is
    // missing.
    EXPECT_EQ(video_frame_regroup_pkts(&pf.parsed, PACKETIZER_TYPE_H264, &size), nullptr);
    EXPECT_EQ(size, 0u);
}

TEST(VideoCodecMap, BothWays)
{
    struct row {
        uint8_t api, wire;
    } rows[] = {{VIDEO_DATA_TYPE_H264, VIDEO_TYPE_H264},
                {VIDEO_DATA_TYPE_H265, VIDEO_TYPE_H265},
                {VIDEO_DATA_TYPE_GENERIC, VIDEO_TYPE_GENERIC},
                {VIDEO_DATA_TYPE_GENERIC_JPEG, VIDEO_TYPE_GENERIC_JPEG}};
    for (auto r : rows) {
        // The four codecs map both ways, each pair back to itself.
        EXPECT_EQ(video_codec_to_inner(r.api), r.wire);
        EXPECT_EQ(video_codec_to_outer(r.wire), r.api);
    }
    // A raw format has no wire type. Wire types with no API counterpart map to 254.
    EXPECT_EQ(video_codec_to_inner(VIDEO_DATA_TYPE_YUV420), VIDEO_TYPE_UNKNOWN);
    EXPECT_EQ(video_codec_to_outer(VIDEO_TYPE_GENERIC_H264), 254);
    EXPECT_EQ(video_codec_to_outer(VIDEO_TYPE_VP8), 254);
}

}  // namespace

namespace {

// A heap-allocated service whose free list of streams, like the test's own stream list, is set up
// as empty list heads before any call uses them. TearDown releases the streams into the free list,
// then frees everything recycled there.
struct StreamLists : ::testing::Test {
    std::unique_ptr<rtc_service_t> service = std::make_unique<rtc_service_t>();
    rtc_list_t streams{};
    void SetUp() override
    {
        INIT_LIST_HEAD(&service->free_user_video_streams.head);
        INIT_LIST_HEAD(&streams.head);
    }
    void TearDown() override
    {
        service_video_streams_cleanup(service.get(), &streams, true);
        service_free_recycled_video_streams(service.get());
    }
};

TEST_F(StreamLists, StreamsAreCreatedFoundCleanedAndRecycled)
{
    auto *user = (struct rtc_user *)this;
    // Lookup without create on an empty list gives null and adds nothing.
    EXPECT_EQ(service_video_streams_get_video_stream(service.get(), user, nullptr, &streams, 0, false), nullptr);
    user_video_stream *high = service_video_streams_get_video_stream(service.get(), user, nullptr, &streams, 0, true);
    user_video_stream *low = service_video_streams_get_video_stream(service.get(), user, nullptr, &streams, 1, true);
    ASSERT_NE(high, nullptr);
    ASSERT_NE(low, high);
    EXPECT_EQ(streams.count, 2u);
    EXPECT_EQ(video_streams_find_video_stream(&streams, 1), low);
    // With create set, an existing index is found, not duplicated.
    EXPECT_EQ(service_video_streams_get_video_stream(service.get(), user, nullptr, &streams, 0, true), high);
    // A new stream has no expected sequence yet. The first filed packet sets it.
    EXPECT_EQ(high->pkt_seq, VIDEO_PKT_SEQ_NONE);

    const huro_ts_t now = 1;
    // A default packet has sequence 0, so filing it sets pkt_seq to 0.
    video_packet v(packet_spec{}, rtp({}));
    ASSERT_NE(video_stream_insert_video_packet(high, &v.v, false, &now), nullptr);
    // Cleanup with false empties each queue but keeps the streams and their expected sequence.
    service_video_streams_cleanup(service.get(), &streams, false);  // reset, kept, expected sequence kept
    EXPECT_EQ(streams.count, 2u);
    EXPECT_EQ(high->video_frames_q.count, 0);
    EXPECT_EQ(high->pkt_seq, 0u);

    // Cleanup with true moves both records into the service's free list.
    service_video_streams_cleanup(service.get(), &streams, true);
    EXPECT_EQ(streams.count, 0u);
    EXPECT_EQ(service->free_user_video_streams.count, 2u);
    user_video_stream *local = service_video_streams_get_video_stream_local(service.get(), nullptr, &streams, 0, true);
    EXPECT_TRUE(local == high || local == low) << "a recycled record is reused";
    // The reused record has no user, and its expected sequence reads 0 rather than
    // VIDEO_PKT_SEQ_NONE.
    EXPECT_EQ(local->pkt_seq, 0u);
    EXPECT_EQ(local->user, nullptr);
    EXPECT_EQ(service->free_user_video_streams.count, 1u);
}

}  // namespace

namespace {

// The channel has downlink bandwidth estimation enabled before stream 0 is bound to it, so the
// stream's report state is created at init.
struct DownlinkHooks : ::testing::Test {
    std::unique_ptr<rtc_channel_t> channel = std::make_unique<rtc_channel_t>();
    std::unique_ptr<user_video_stream> stream = std::make_unique<user_video_stream>();
    huro_ts_t now = 20000;
    void SetUp() override
    {
        channel->bandwidth_est_opt.enable_bandwidth_est_downlink = true;
        video_stream_init(stream.get(), 0, (struct rtc_user *)this, channel.get(), nullptr);
    }
    void TearDown() override { video_stream_fini(stream.get()); }
    // Each packet goes first to the bandwidth estimator and then into the queue, in the order a
    // receiver would use. Its RTP sequence is kept 7 above the packet sequence.
    video_frame *frame(uint32_t frame_seq, uint16_t seq)
    {
        packet_spec p;
        p.frame_seq = frame_seq;
        p.seq = seq;
        rtp_spec r;
        r.seq = (uint16_t)(seq + 7);
        video_packet v(p, rtp(r));
        video_stream_send_bandwidth_est(stream.get(), &v.v, true, &now);
        return video_stream_insert_video_packet(stream.get(), &v.v, false, &now);
    }
};

TEST_F(DownlinkHooks, OnlyStreamZeroOfAMarkingPeerReports)
{
    ASSERT_NE(stream->bcm_stat, nullptr);
    ASSERT_NE(stream->current_net_rcv_quality, nullptr);
    auto other = std::make_unique<user_video_stream>();
    // Stream 1 on the same channel gets no report state, so only stream 0 reports.
    video_stream_init(other.get(), 1, (struct rtc_user *)this, channel.get(), nullptr);
    EXPECT_EQ(other->bcm_stat, nullptr);
    video_stream_fini(other.get());

    video_frame *f = frame(5, 100);
    const int64_t before = stream->bcm_stat->next_send_goodbad_pic_at;
    // With is_tekro clear, the report is skipped and its schedule does not move.
    video_stream_send_goodbad_pic(stream.get(), f, true, &now);
    EXPECT_EQ(stream->bcm_stat->next_send_goodbad_pic_at, before) << "peer does not mark its packets";

    stream->is_tekro = 1;
    video_stream_send_goodbad_pic(stream.get(), f, true, &now);
    EXPECT_EQ(stream->bcm_stat->last_reported_continuous_frame_number_, 5);
    // A report records frame 5 and schedules the next report 500 ms later.
    EXPECT_EQ(stream->bcm_stat->next_send_goodbad_pic_at, (int64_t)now + 500);

    frame(6, 101);
    frame(7, 102);
    // Frames 6 and 7 are held, but the 500 ms have not passed, so nothing is reported.
    video_stream_check_send_goodbad_pic(stream.get(), &now);  // not yet due
    EXPECT_EQ(stream->bcm_stat->last_reported_continuous_frame_number_, 5);
    now += 500;
    video_stream_check_send_goodbad_pic(stream.get(), &now);
    // Once due, the check reports the newest continuous frame (7) and schedules again 500 ms
    // ahead.
    EXPECT_EQ(stream->bcm_stat->last_reported_continuous_frame_number_, 7);
    EXPECT_EQ(stream->bcm_stat->next_send_goodbad_pic_at, (int64_t)now + 500);
}

}  // namespace

namespace {

// What a receiver's feedback generator handed to the channel's drem sender.
struct SentFeedback {
    // These fields identify which channel and which user a captured feedback was addressed to.
    rtc_channel_t *ch;
    uint32_t peer_uid;
    uint16_t uri;
};
// The capture function is a plain function with no context argument, so it reaches the test's
// vector through this global.
std::vector<SentFeedback> *g_sent_feedback;
ssize_t _capture_feedback(rtc_channel_t *ch, uint16_t, uint16_t, const huro_type_info_t *, const char *,
                          const void *req, int)
{
    // The request is read as a video RTCP feedback to take its peer uid and uri. Returning 1
    // reports the send as done.
    const auto *fb = static_cast<const PVideoRtcpFeedback *>(req);
    g_sent_feedback->push_back({ch, fb->peer_uid, fb->uri});
    return 1;
}

// The generator reaches its stream's channel and user only through the stream hooks the stream installs: a
// second of a marking peer's video (one packet lost) sends a bandwidth report through that channel to that
// user, and the loss it computed lands in the stream for the statistics. Without the hooks every report was
// built and dropped, and the sender's rate never moved.
TEST(DownlinkFeedback, ReportsLeaveThroughTheStreamsChannelToItsUser)
{
    std::vector<SentFeedback> sent;
    g_sent_feedback = &sent;
    // Every feedback built by the generator now lands in `sent`, not on a network.
    BackChannelMsg_SetSender(_capture_feedback);
    auto ch = std::make_unique<rtc_channel_t>();
    ch->bandwidth_est_opt.enable_bandwidth_est_downlink = true;
    auto user = std::make_unique<rtc_user_t>();
    user->uid = 77;
    auto stream = std::make_unique<user_video_stream>();
    video_stream_init(stream.get(), 0, user.get(), ch.get(), nullptr);
    stream->is_tekro = 1;

    huro_ts_t now = 20000;
    // 31 steps 40 ms apart span 1.2 s. The skipped step still advances `now` because `continue`
    // runs the increment, so packet 110 is a real gap in time.
    for (uint16_t i = 0; i <= 30; ++i, now += 40) {
        if (i == 10) continue;  // lost
        packet_spec p;
        p.frame_seq = i;
        p.seq = (uint16_t)(100 + i);
        // The send timestamp keeps only the low 16 bits of `now`.
        p.sent_ts = (uint16_t)now;
        rtp_spec r;
        r.seq = (uint16_t)(500 + i);
        r.payload.assign(1000, 0x55);
        video_packet v(p, rtp(r));
        video_stream_send_bandwidth_est(stream.get(), &v.v, true, &now);
    }

    size_t reports = 0;
    for (const SentFeedback &f : sent) {
        EXPECT_EQ(f.ch, ch.get());
        EXPECT_EQ(f.peer_uid, 77u);
        if (f.uri == VIDEO_FEEDBACK_BANDWIDTH_ESTIMATION) ++reports;
    }
    EXPECT_EQ(reports, 1u);
    EXPECT_GT(stream->percent_loss_raw, 0u);
    // With no FEC in the stream, loss after repair equals raw loss.
    EXPECT_EQ(stream->percent_loss_raw, stream->percent_lost_after_fec);  // nothing repaired

    video_stream_fini(stream.get());
    // Clears the sender so no later test writes through the pointer to this test's local vector.
    BackChannelMsg_SetSender(nullptr);
}

}  // namespace

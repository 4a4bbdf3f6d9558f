// The audio stream's 256-slot ring: wrap-aware bounds, collisions, duplicates, removal, the expected sequence,
// and sequence jumps from a peer that must never break the ring.
// test-labels: audio_ring
#include "audio/audio_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "huro_marshalling.h"

namespace {

// A non-null owner marks a receive stream; the ring never dereferences it.
struct rtc_user *const kRemoteUser = reinterpret_cast<struct rtc_user *>(0x1000);

// Builds a packet whose ts is seq times 320 (seq 3 gives 960) and whose four-byte payload ends in
// fill, so a test can tell which of two packets with the same seq the ring kept; sent_ts is what
// the ring's min_ts and max_ts follow.
audio_packet make_packet(uint16_t seq, uint8_t fill = 0, uint16_t sent_ts = 0)
{
    audio_packet packet{};
    packet.seq = seq;
    packet.sent_ts = sent_ts;
    packet.ts = seq * 320u;
    packet.codec = 9;
    const uint8_t payload[4] = {0, 0, 0, fill};
    huro_dynamic_bytes_copy_data(&packet.data, payload, sizeof(payload));
    return packet;
}

// Reads the fill marker that make_packet puts in byte 3, so the packet must hold at least four
// payload bytes.
uint8_t fill_of(const audio_packet *packet)
{
    return static_cast<const uint8_t *>(packet->data.values)[3];
}

// Each test gets a receive stream (non-null owner), initialised at time 1000 with no expected
// sequence yet; TearDown releases whatever the ring still holds.
struct ring_fixture : ::testing::Test {
    void SetUp() override
    {
        const huro_ts_t now = 1000;
        ASSERT_EQ(audio_stream_init(&stream, AUDIO_STREAM_SEQ_NONE, kRemoteUser, &now, 0), 0);
    }
    void TearDown() override { audio_stream_cleanup(nullptr, &stream); }

    audio_packet *insert(uint16_t seq, uint8_t fill = 0, uint16_t sent_ts = 0)
    {
        // The ring either takes the payload or releases it, so the local packet's count must be
        // zero afterwards whether or not a slot was returned.
        audio_packet packet = make_packet(seq, fill, sent_ts);
        audio_packet *stored = audio_stream_insert_audio_packet2(&stream, &packet);
        EXPECT_EQ(packet.data.count, 0) << "the payload is taken or released";
        audio_packet_delete(&packet);
        return stored;
    }
    rtc_audio_frames_t &q() { return stream.audio_frames_q; }

    // Every occupied slot lies in [min, max], the span is below 256 and the count matches.
    void expect_consistent()
    {
        // A slot counts as occupied when its payload is non-empty; the span check casts max minus
        // min to 16 bits, so min 65534 and max 0 give 2, not a negative number.
        uint16_t occupied = 0;
        for (const auto &packet : q().audio_frames) {
            if (packet.data.count == 0) continue;
            ++occupied;
            EXPECT_FALSE(audio_seq_after(q().min_seq, packet.seq)) << packet.seq;
            EXPECT_FALSE(audio_seq_after(packet.seq, q().max_seq)) << packet.seq;
        }
        EXPECT_EQ(occupied, q().count);
        if (q().count > 0) {
            EXPECT_LT(static_cast<uint16_t>(q().max_seq - q().min_seq), AUDIO_FRAMES_Q_SLOTS);
            EXPECT_NE(audio_frames_q_find_packet(&q(), q().min_seq), nullptr);
            EXPECT_NE(audio_frames_q_find_packet(&q(), q().max_seq), nullptr);
        }
    }

    user_audio_stream stream{};
};

TEST(AudioSeqOrder, WrapAware)
{
    // Order is modulo 65536: 0 is one step after 65535. A distance of exactly 32768 is not "after"
    // in either direction.
    EXPECT_TRUE(audio_seq_after(0, 65535));
    EXPECT_FALSE(audio_seq_after(65535, 0));
    EXPECT_TRUE(audio_seq_after(100, 99));
    EXPECT_FALSE(audio_seq_after(7, 7));
    EXPECT_FALSE(audio_seq_after(32768, 0));  // exactly half way round counts as before
}

TEST_F(ring_fixture, SequenceZeroFollows65535)
{
    // min and max follow wrap order, not numeric order, and min_ts/max_ts are the sent_ts of those
    // two packets (10 and 50); 0 is the maximum, so it has no next packet.
    insert(65534, 1, 10);
    insert(65535, 2, 30);
    insert(0, 3, 50);
    EXPECT_EQ(q().count, 3);
    EXPECT_EQ(q().min_seq, 65534);
    EXPECT_EQ(q().max_seq, 0);
    EXPECT_EQ(q().min_ts, 10);
    EXPECT_EQ(q().max_ts, 50);
    const audio_packet *next = audio_frames_q_next_packet(&q(), audio_stream_find_packet(&stream, 65535));
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->seq, 0);
    const audio_packet *prev = audio_frames_q_prev_packet(&q(), next);
    ASSERT_NE(prev, nullptr);
    EXPECT_EQ(prev->seq, 65535);
    EXPECT_EQ(audio_frames_q_next_packet(&q(), next), nullptr);
    expect_consistent();
}

// Each pair shares the same low byte, so both packets want the same one of the 256 slots.
struct collision_case {
    uint16_t held;
    uint16_t arriving;
    bool replaces;  // else the arriving packet is outdated
};

class ring_collision : public ring_fixture, public ::testing::WithParamInterface<collision_case> {};

TEST_P(ring_collision, ResolvedByOrder)
{
    const auto c = GetParam();
    // The later of the two in wrap order wins the slot and counts as an overlap; an earlier
    // arrival is dropped and the held packet keeps fill 1. The count is 1 either way.
    insert(c.held, 1);
    audio_packet *stored = insert(c.arriving, 2);
    if (c.replaces) {
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->seq, c.arriving);
        EXPECT_EQ(fill_of(stored), 2);
        EXPECT_EQ(stream.n_overlapped_recent, 1);
        EXPECT_EQ(audio_stream_find_packet(&stream, c.held), nullptr);
        EXPECT_EQ(q().min_seq, c.arriving);
    } else {
        EXPECT_EQ(stored, nullptr);
        EXPECT_EQ(stream.n_overlapped_recent, 0);
        EXPECT_EQ(fill_of(audio_stream_find_packet(&stream, c.held)), 1);
    }
    EXPECT_EQ(q().count, 1);
    expect_consistent();
}

// 10+256 is 266, 65535+256 wraps to 255 and 65400+256 wraps to 120; each pair is tried in both
// orders.
INSTANTIATE_TEST_SUITE_P(Slots256Apart, ring_collision,
                         ::testing::Values(collision_case{10, 266, true}, collision_case{266, 10, false},
                                           collision_case{65535, 255, true}, collision_case{255, 65535, false},
                                           collision_case{65400, 120, true}, collision_case{120, 65400, false}));

TEST_F(ring_fixture, DuplicateReplacesThePayloadAndKeepsTheCount)
{
    // A second packet with the same seq only swaps the payload: the count stays 2 and it is not an
    // overlap.
    insert(40, 1);
    insert(41, 1);
    audio_packet *stored = insert(41, 7);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(fill_of(stored), 7);
    EXPECT_EQ(q().count, 2);
    EXPECT_EQ(stream.n_overlapped_recent, 0);
    expect_consistent();
}

TEST_F(ring_fixture, RemovingTheOnlyPacketKeepsTheBounds)
{
    audio_packet *stored = insert(500, 1, 77);
    // Setting frm_seq past 500 keeps the removal from moving the expected sequence. With the ring
    // empty, min and max stay at 500 while the min lookup gives null.
    stream.frm_seq = 501;
    EXPECT_EQ(audio_stream_remove_packet(&stream, stored), 0);
    EXPECT_EQ(q().count, 0);
    EXPECT_EQ(q().min_seq, 500);
    EXPECT_EQ(q().max_seq, 500);
    EXPECT_EQ(audio_frames_q_get_min_seq_packet(&q()), nullptr);
    EXPECT_EQ(audio_stream_find_packet(&stream, 500), nullptr);
}

TEST_F(ring_fixture, RemovalMovesTheBoundsToTheNeighbours)
{
    // Packets 100, 103 and 107 carry sent_ts 200, 206 and 214. Removing an end moves that bound to
    // the nearest occupied neighbour and takes its sent_ts.
    for (uint16_t seq : {100, 103, 107}) insert(seq, 1, static_cast<uint16_t>(seq * 2));
    stream.frm_seq = 200;  // everything already expected past
    EXPECT_EQ(audio_stream_remove_packet(&stream, audio_stream_find_packet(&stream, 100)), 0);
    EXPECT_EQ(q().min_seq, 103);
    EXPECT_EQ(q().min_ts, 206);
    EXPECT_EQ(audio_stream_remove_packet(&stream, audio_stream_find_packet(&stream, 107)), 0);
    EXPECT_EQ(q().max_seq, 103);
    EXPECT_EQ(q().max_ts, 206);
    expect_consistent();
}

TEST_F(ring_fixture, RemovalOutsideTheRangeOrOfACopyIsRefused)
{
    insert(100, 1);
    insert(101, 1);
    // Neither packet is a slot of the ring, and both seqs (102 and 99) lie outside [100, 101];
    // both removals return -1 and the count is unchanged.
    audio_packet outside = make_packet(102);
    EXPECT_EQ(audio_stream_remove_packet(&stream, &outside), -1);
    audio_packet stranger = make_packet(101);
    stranger.seq = 99;
    EXPECT_EQ(audio_stream_remove_packet(&stream, &stranger), -1);
    EXPECT_EQ(q().count, 2);
    audio_packet_delete(&outside);
    audio_packet_delete(&stranger);
    expect_consistent();
}

TEST_F(ring_fixture, RemovingAheadOfTheExpectedSequenceForwardsIt)
{
    // With 10 expected, removing 12 moves frm_seq past 12 and then over the present 13 and 14,
    // stopping at the gap at 15.
    stream.frm_seq = 10;
    for (uint16_t seq : {12, 13, 14, 16}) insert(seq);
    EXPECT_EQ(audio_stream_remove_packet(&stream, audio_stream_find_packet(&stream, 12)), 0);
    EXPECT_EQ(stream.frm_seq, 15u);  // past 12 and the present 13, 14
}

TEST_F(ring_fixture, MovingForwardClearsRequestCountsOfSkippedSlots)
{
    // Moving from 10 to 12 clears the request counts of the skipped slots 10 and 11 only; 9 lies
    // behind and 12 is the new expected seq. A target that is not after frm_seq changes nothing.
    stream.frm_seq = 10;
    for (uint16_t slot : {9, 10, 11, 12}) q().tc_pairs[slot].n = 3;
    audio_stream_frm_seq_move_forward(&stream, 12);
    EXPECT_EQ(stream.frm_seq, 12u);
    EXPECT_EQ(q().tc_pairs[9].n, 3u);
    EXPECT_EQ(q().tc_pairs[10].n, 0u);
    EXPECT_EQ(q().tc_pairs[11].n, 0u);
    EXPECT_EQ(q().tc_pairs[12].n, 3u);
    q().tc_pairs[11].n = 5;
    audio_stream_frm_seq_move_forward(&stream, 11);  // backwards: nothing
    EXPECT_EQ(stream.frm_seq, 12u);
    EXPECT_EQ(q().tc_pairs[11].n, 5u);
}

TEST_F(ring_fixture, FirstMoveSetsTheExpectedSequenceAndWrapClearsAcross)
{
    // frm_seq starts with no value, so the first move only sets it. Moving from 65534 to 1 then
    // clears 65534, 65535 and 0, which are slots 254, 255 and 0.
    audio_stream_frm_seq_move_forward(&stream, 65534);
    EXPECT_EQ(stream.frm_seq, 65534u);
    q().tc_pairs[254].n = q().tc_pairs[255].n = q().tc_pairs[0].n = 1;
    audio_stream_frm_seq_move_forward(&stream, 1);
    EXPECT_EQ(stream.frm_seq, 1u);
    EXPECT_EQ(q().tc_pairs[254].n + q().tc_pairs[255].n + q().tc_pairs[0].n, 0u);
}

TEST_F(ring_fixture, AutoForwardStopsAtTheFirstGap)
{
    // Starting from 20, with 20, 21 and 22 present, frm_seq stops at 23, the first missing seq; 24
    // is not reached.
    stream.frm_seq = 20;
    for (uint16_t seq : {20, 21, 22, 24}) insert(seq);
    audio_stream_frm_seq_auto_forward(&stream, audio_stream_find_packet(&stream, 20));
    EXPECT_EQ(stream.frm_seq, 23u);
}

// A peer's sequence jump must never break the ring: far ahead pushes the held packets out, half way round or
// beyond counts as outdated; either way the ring stays consistent and keeps working.
class ring_jump : public ring_fixture, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ring_jump, NeverBreaksTheRing)
{
    const uint32_t jump = GetParam();
    // Seqs 1000 to 1039 are held except multiples of 3, so max is 1039. Jump 32768 puts far at
    // 33807: that is not after 1039, 1000 is after it, and it lies 32768 behind 1039, so it is
    // outdated. Jump 65535 puts far at 1038, a skipped seq inside the range, which is stored.
    stream.frm_seq = 1000;
    for (uint16_t seq = 1000; seq < 1040; ++seq)
        if (seq % 3 != 0) insert(seq);
    const auto far = static_cast<uint16_t>(1039 + jump);
    audio_packet *stored = insert(far, 9);
    expect_consistent();
    const bool outdated = !audio_seq_after(far, 1039) && audio_seq_after(1000, far) &&
                          static_cast<uint16_t>(1039 - far) >= 256;
    if (outdated) {
        EXPECT_EQ(stored, nullptr);
    } else {
        ASSERT_NE(stored, nullptr);
        if (audio_seq_after(far, 1039)) {
            EXPECT_EQ(q().max_seq, far);
        }
    }
    // The stream goes on: the next packets after the jump, then deliveries from the minimum.
    for (uint16_t i = 1; i < 300; ++i) insert(static_cast<uint16_t>(far + i));
    expect_consistent();
    // The loop ends only when the min lookup returns null, that is when the ring is empty. No
    // drain step may fall back on a ring reset.
    while (audio_packet *min = audio_frames_q_get_min_seq_packet(&q())) {
        audio_stream_frm_seq_move_forward(&stream, static_cast<uint16_t>(min->seq + 1));
        ASSERT_EQ(audio_stream_remove_packet(&stream, min), 0);
    }
    EXPECT_EQ(q().count, 0);
    EXPECT_EQ(stream.n_ring_resets, 0u);
}

INSTANTIATE_TEST_SUITE_P(Jumps, ring_jump, ::testing::Values(255u, 256u, 257u, 32767u, 32768u, 40000u, 65535u));

TEST_F(ring_fixture, RandomArrivalsKeepTheInvariant)
{
    // A fixed linear congruential sequence, so every run is the same. base starts at 65000, so
    // seqs wrap past 65535 early. Offsets are mostly below 300, which exceeds the 256-slot span
    // and forces push-outs and outdated drops. When r % 97 == 0 there is a large jump of r >> 4
    // truncated to 16 bits, and when r % 10 == 0 the minimum is removed instead.
    uint32_t state = 7;
    uint16_t base = 65000;
    for (int i = 0; i < 20000; ++i) {
        state = state * 1103515245u + 12345u;
        const uint32_t r = state >> 8;
        if (r % 10 == 0) {
            if (audio_packet *min = audio_frames_q_get_min_seq_packet(&q())) {
                ASSERT_EQ(audio_stream_remove_packet(&stream, min), 0);
            }
            continue;
        }
        const uint16_t offset = (r % 97 == 0) ? static_cast<uint16_t>(r >> 4) : static_cast<uint16_t>(r % 300);
        insert(static_cast<uint16_t>(base + offset));
        if (r % 5 == 0) ++base;
        if (i % 500 == 0) expect_consistent();
    }
    expect_consistent();
    EXPECT_EQ(stream.n_ring_resets, 0u);
}

TEST_F(ring_fixture, BrokenBookkeepingResetsTheRingInsteadOfAborting)
{
    insert(10);
    insert(11);
    stream.frm_seq = 12;
    // Lose slot 11's payload behind the ring's back: the count still says two.
    audio_packet_delete(&q().audio_frames[11]);
    EXPECT_EQ(audio_stream_remove_packet(&stream, audio_stream_find_packet(&stream, 10)), 0);
    EXPECT_EQ(stream.n_ring_resets, 1u);
    EXPECT_EQ(q().count, 0);
    expect_consistent();
    EXPECT_NE(insert(13), nullptr);  // and the ring works on
    expect_consistent();
}

// The same broken bookkeeping met while a far packet pushes the oldest out: the oldest slot cannot be removed, so
// the push-out must reset the ring rather than try again for ever.
TEST_F(ring_fixture, BrokenBookkeepingBeforeAFarPacketResetsInsteadOfHanging)
{
    // Slot 10 is emptied. 310 lies 300 past the minimum, beyond the 256-slot span, so storing it
    // needs the minimum pushed out. That minimum cannot be removed, so the ring is reset and 310
    // is its only packet.
    insert(10);
    insert(11);
    audio_packet_delete(&q().audio_frames[10]);  // the minimum's slot is empty, the count still says two
    audio_packet *stored = insert(310, 5);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stream.n_ring_resets, 1u);
    EXPECT_EQ(q().count, 1);
    EXPECT_EQ(q().min_seq, 310);
    EXPECT_EQ(fill_of(stored), 5);
    expect_consistent();
}

TEST_F(ring_fixture, EmptyPayloadIsRefused)
{
    // A packet with no payload bytes is refused and leaves the count at zero.
    audio_packet packet{};
    packet.seq = 5;
    EXPECT_EQ(audio_stream_insert_audio_packet2(&stream, &packet), nullptr);
    EXPECT_EQ(q().count, 0);
}

TEST(AudioStream, InitResetAndSendStream)
{
    // A send stream (null owner) with frm_seq 0 gets no jitter buffer. 3 - 300 wraps to 65239,
    // more than 256 behind 3, so it is dropped. Reset clears the queue and sequences and takes
    // 6000 as the new time; a null stream is accepted. A receive stream gets a jitter buffer even
    // with a null now, and its pre_frame_len is the last init argument.
    user_audio_stream stream{};
    const huro_ts_t now = 5000;
    ASSERT_EQ(audio_stream_init(&stream, 0, nullptr, &now, 640), 0);
    EXPECT_EQ(stream.audio_jitter, nullptr);  // only receive streams have one
    EXPECT_EQ(stream.frm_seq, 0u);
    EXPECT_EQ(stream.last_send_frame_seq, AUDIO_STREAM_SEQ_NONE);
    EXPECT_EQ(stream.last_to_user_at, 5000u);
    audio_packet packet = make_packet(3);
    ASSERT_NE(audio_stream_insert_audio_packet2(&stream, &packet), nullptr);
    audio_packet old = make_packet(static_cast<uint16_t>(3 - 300));  // the send stream drops outdated ones too
    EXPECT_EQ(audio_stream_insert_audio_packet2(&stream, &old), nullptr);
    stream.snd_seq = 9;
    stream.codec_inst_seted = true;
    audio_stream_reset(&stream, true, 6000);
    EXPECT_EQ(stream.audio_frames_q.count, 0);
    EXPECT_EQ(stream.frm_seq, AUDIO_STREAM_SEQ_NONE);
    EXPECT_EQ(stream.pkt_seq, AUDIO_STREAM_SEQ_NONE);
    EXPECT_EQ(stream.snd_seq, 0u);
    EXPECT_FALSE(stream.codec_inst_seted);
    EXPECT_EQ(stream.last_to_user_at, 6000u);
    audio_stream_reset(nullptr, true, 0);
    audio_stream_cleanup(nullptr, &stream);

    user_audio_stream receive{};
    ASSERT_EQ(audio_stream_init(&receive, AUDIO_STREAM_SEQ_NONE, kRemoteUser, nullptr, 640), 0);
    ASSERT_NE(receive.audio_jitter, nullptr);
    EXPECT_EQ(receive.audio_jitter->pre_frame_len, 640u);
    audio_stream_cleanup(nullptr, &receive);
    EXPECT_EQ(receive.audio_jitter, nullptr);
}

TEST(AudioStream, CodecObjects)
{
    // A G.722 encoder at 16000 Hz mono reports 64000 bit/s. Both destroy calls also accept null.
    acm_encoder_t *encoder = audio_encoder_create(AUDIO_CODEC_TYPE_G722, 16000, 1);
    acm_decoder_t *decoder = audio_decoder_create(AUDIO_CODEC_TYPE_G711A, 8000, 1);
    EXPECT_NE(encoder, nullptr);
    EXPECT_NE(decoder, nullptr);
    EXPECT_EQ(encoder->codec_param.bit_rate, 64000);
    audio_encoder_destroy(encoder);
    audio_decoder_destroy(decoder);
    audio_encoder_destroy(nullptr);
    audio_decoder_destroy(nullptr);
}

}  // namespace

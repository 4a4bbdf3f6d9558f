// test-labels: interop video_rx
// The interop video cache with the test's own clock: packets grouped by RTP timestamp, renumbered from 1000,
// reordering, retransmission and intra requests, time-outs and removal to the next key frame, sequence wrap.
#include <gtest/gtest.h>

#include <memory>

#include "video_cache.h"
#include "video_packets.h"

namespace {

using namespace video_test;

struct delivered {
    uint16_t seq;
    uint32_t frame_seq;
    uint16_t subseq, n_pkts;
    bool original, key;
    huro_ts_t at;
};

struct VideoCache : ::testing::Test {
    webrtc_video_cache_t cache{};
    std::vector<delivered> out;
    int intra_requests = 0, resets = 0;
    std::vector<std::pair<uint16_t, uint16_t>> rexfer;  // (expected, received)
    huro_ts_t now = 10000;

    void SetUp() override
    {
        webrtc_video_cache_cbs_t cbs{};
        cbs.context = this;
        cbs.send_intra_request = [](void *c, huro_ts_t) { ((VideoCache *)c)->intra_requests++; };
        cbs.send_rexfer_req = [](void *c, uint16_t exp, uint16_t got, huro_ts_t) {
            ((VideoCache *)c)->rexfer.push_back({exp, got});
        };
        cbs.reset_stream_state = [](void *c) { ((VideoCache *)c)->resets++; };
        cbs.deliver = [](void *c, PVideoData4 *v, bool original, bool key, huro_ts_t at) {
            ((VideoCache *)c)->out.push_back(
                {v->common.seq, v->header.frame_seq, v->header.subseq, v->header.n_pkts, original, key, at});
            huro_fini_typed_obj(&PVideoData4_struct_type, v);
        };
        webrtc_video_cache_init(&cache, nullptr, &cbs);
    }
    void TearDown() override { webrtc_video_cache_fini(&cache); }

    // An interop packet: untrusted frame numbering (left 0), key or delta, RTP timestamp and marker.
    int send(uint16_t seq, bool key, uint32_t timestamp, bool marker, bool retrans = false, bytes payload = {})
    {
        packet_spec p;
        p.seq = seq;
        p.key = key;
        p.reserved = VIDEO_DATA4_RESERVED_WEB_INTEROP;
        rtp_spec r;
        r.seq = seq;
        r.timestamp = timestamp;
        r.marker = marker;
        r.payload = payload.empty() ? bytes{0x41, (uint8_t)seq} : payload;
        video_packet v(p, rtp(r));
        const int result = webrtc_video_cache_process(&cache, &v.v, retrans, &now);
        EXPECT_EQ(result == 0, v.payload_taken());
        return result;
    }
    void tick() { webrtc_video_cache_check_deliver(&cache, &now); }
    std::vector<uint32_t> frames() const
    {
        std::vector<uint32_t> f;
        for (auto &d : out) f.push_back(d.frame_seq);
        return f;
    }
};

TEST_F(VideoCache, InOrderFramesAreNumberedFrom1000)
{
    EXPECT_EQ(send(10, true, 1000, false), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(send(11, true, 1000, true), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].frame_seq, 1000u);
    EXPECT_EQ(out[0].subseq, 0);
    EXPECT_EQ(out[1].subseq, 1);
    EXPECT_EQ(out[1].n_pkts, 2);
    EXPECT_TRUE(out[0].key);
    EXPECT_TRUE(out[0].original);
    send(12, false, 4000, false);
    send(13, false, 4000, true);
    EXPECT_EQ(frames(), (std::vector<uint32_t>{1000, 1000, 1001, 1001}));
    EXPECT_FALSE(out[2].key);
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(cache.pkt_cur_cnt, 0u);
    EXPECT_EQ(cache.frm_cur_cnt, 0u);
}

TEST_F(VideoCache, OutOfOrderDeltaAsksForRetransmissionAndStartsAtTheMarker)
{
    send(10, true, 1000, false);
    send(12, false, 4000, true);
    ASSERT_EQ(rexfer.size(), 1u);
    EXPECT_EQ(rexfer[0], (std::pair<uint16_t, uint16_t>{11, 12}));
    EXPECT_TRUE(out.empty());
    send(11, true, 1000, true, true);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(frames(), (std::vector<uint32_t>{1000, 1000, 1001}));
    EXPECT_FALSE(out[1].original);  // the retransmitted one
    EXPECT_EQ(out[2].seq, 12);
    EXPECT_EQ(out[2].n_pkts, 1);
}

TEST_F(VideoCache, DeltaBeforeAnyKeyIsDroppedWithAnIntraRequest)
{
    EXPECT_EQ(send(10, false, 1000, true), -1);
    EXPECT_EQ(intra_requests, 1);
    EXPECT_EQ(cache.pkt_cur_cnt, 0u);
    EXPECT_EQ(send(11, true, 2000, true), 0);
    EXPECT_EQ(out.size(), 1u);
}

TEST_F(VideoCache, IncompleteFrameTimesOutAfter2000msToTheNextKeyFrame)
{
    send(10, true, 1000, false);  // its marker packet 11 never comes
    now += 10;
    send(12, false, 2000, true);
    send(13, true, 3000, false);
    send(14, true, 3000, true);
    EXPECT_TRUE(out.empty());
    now = 10000 + 1999;
    tick();
    EXPECT_TRUE(out.empty());
    now = 10000 + 2000;
    tick();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].seq, 13);
    EXPECT_EQ(out[0].frame_seq, 1000u);
    EXPECT_EQ(cache.pkt_cur_cnt, 0u);
    EXPECT_EQ(cache.frm_cur_cnt, 0u);
}

TEST_F(VideoCache, NonContinuousFrameWaits2000msAfterTheLastDelivery)
{
    send(10, true, 1000, false);
    send(11, true, 1000, true);  // delivered at t0
    ASSERT_EQ(out.size(), 2u);
    const huro_ts_t t0 = now;
    send(20, false, 500, true);  // a stray earlier-stamped packet: the cache's oldest timestamp
    send(13, true, 3000, false);
    send(14, true, 3000, true);  // complete, but packet 12 never came
    send(30, true, 9000, false);
    send(31, true, 9000, true);
    EXPECT_EQ(out.size(), 2u);
    now = t0 + 1999;
    tick();
    EXPECT_EQ(out.size(), 2u);
    now = t0 + 2000;
    tick();
    // The head frame and everything up to the next key frame are cleared; that frame starts over at 1000.
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[2].seq, 30);
    EXPECT_EQ(out[2].frame_seq, 1000u);
    EXPECT_EQ(cache.pkt_cur_cnt, 0u);
}

TEST_F(VideoCache, ReorderedKeyFrameIsDeliveredWithoutATimeOut)
{
    send(8, true, 1000, false);
    send(9, true, 1000, true);
    ASSERT_EQ(out.size(), 2u);
    send(11, true, 2000, false);  // second packet of the key frame first
    send(10, true, 2000, false);
    send(12, true, 2000, true);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[2].seq, 10);
    EXPECT_EQ(out[2].frame_seq, 1001u);
    EXPECT_EQ(out[4].subseq, 2);
    EXPECT_EQ(out[4].n_pkts, 3);
    EXPECT_EQ(resets, 0);
}

// H.264 FU-A fragments of one IDR unit: start, middle, end.
const bytes kFuStart = {0x7C, 0x85, 0xAA}, kFuMiddle = {0x7C, 0x05, 0xBB}, kFuEnd = {0x7C, 0x45, 0xCC};

// A key packet that continues a fragmented NAL unit cannot start its frame: the frame waits for its first packet
// even when its marker packet comes before it, and is delivered whole.
TEST_F(VideoCache, KeyFrameWhoseLastPacketArrivesBeforeItsFirstIsDeliveredWhole)
{
    send(8, true, 1000, false);
    send(9, true, 1000, true);
    ASSERT_EQ(out.size(), 2u);
    send(11, true, 2000, false, false, kFuMiddle);
    send(12, true, 2000, true, false, kFuEnd);
    EXPECT_EQ(out.size(), 2u);
    send(10, true, 2000, false, false, kFuStart);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[2].seq, 10);
    EXPECT_EQ(out[2].frame_seq, 1001u);
    EXPECT_EQ(out[4].seq, 12);
    EXPECT_EQ(out[4].subseq, 2);
    EXPECT_EQ(out[4].n_pkts, 3);
    EXPECT_EQ(resets, 0);
}

// The same for H.265 fragmentation units (type 49, start bit in the third byte).
TEST_F(VideoCache, H265KeyFrameWhoseLastPacketArrivesBeforeItsFirstIsDeliveredWhole)
{
    auto send265 = [&](uint16_t seq, bool marker, uint8_t fu) {
        packet_spec p;
        p.seq = seq;
        p.codec = 3;
        p.reserved = VIDEO_DATA4_RESERVED_WEB_INTEROP;
        rtp_spec r;
        r.pt = RTP_PT_H265;
        r.seq = seq;
        r.timestamp = 2000;
        r.marker = marker;
        r.payload = {0x62, 0x01, fu, 0xAA};
        video_packet v(p, rtp(r));
        return webrtc_video_cache_process(&cache, &v.v, false, &now);
    };
    send(8, true, 1000, true);
    ASSERT_EQ(out.size(), 1u);
    send265(10, false, 0x13);
    send265(11, true, 0x53);
    EXPECT_EQ(out.size(), 1u);
    send265(9, false, 0x93);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[1].seq, 9);
    EXPECT_EQ(out[3].n_pkts, 3);
}

// A stream that starts inside a fragmented key unit is not delivered truncated: the frame times out and the
// cache asks for a new key frame.
TEST_F(VideoCache, StreamStartingInsideAFragmentedUnitWaitsForANewKeyFrame)
{
    send(11, true, 2000, false, false, kFuMiddle);
    send(12, true, 2000, true, false, kFuEnd);
    EXPECT_TRUE(out.empty());
    now += 2000;
    tick();
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(intra_requests, 1);
    EXPECT_EQ(cache.pkt_cur_cnt, 0u);
}

TEST_F(VideoCache, SameSlotDuplicateIsIgnoredAndA8192LaterPacketReplacesIt)
{
    send(10, true, 1000, false);
    EXPECT_EQ(send(10, true, 1000, false), -1);
    EXPECT_EQ(cache.pkt_cur_cnt, 1u);
    EXPECT_EQ(send(10 + 8192, true, 7000, false), 0);
    EXPECT_EQ(cache.pkt_cur_cnt, 1u);
    // The old frame lost its only packet and is gone with it.
    EXPECT_EQ(cache.frm_cur_cnt, 1u);
}

// Every frame node holds a packet: a peer that keeps replacing slots with packets 8192 sequence numbers ahead
// cannot grow the frame tree without bound.
TEST_F(VideoCache, ReplacedPacketsLeaveNoEmptyFrames)
{
    send(0, true, 0, false);
    for (uint16_t s = 1; s <= 200; ++s) {
        send(s, true, 100000u + s, false);                 // in order: the expected sequence moves on
        send((uint16_t)(s + 8192), true, 900000u + s, false);  // replaces it
    }
    EXPECT_LE(cache.frm_cur_cnt, cache.pkt_cur_cnt);
    EXPECT_EQ(cache.frm_cur_cnt, 201u);
}

TEST_F(VideoCache, SequenceNumbersWrap)
{
    send(65534, true, 1000, false);
    send(65535, true, 1000, true);
    send(0, false, 4000, false);
    send(1, false, 4000, true);
    EXPECT_EQ(frames(), (std::vector<uint32_t>{1000, 1000, 1001, 1001}));
    EXPECT_EQ(out[2].seq, 0);
    EXPECT_EQ(out[3].subseq, 1);
}

TEST_F(VideoCache, OldPacketIsDroppedAndResetForgetsEverything)
{
    send(10, true, 1000, false);
    send(11, true, 1000, true);
    EXPECT_EQ(send(5, true, 500, true), -1);  // before the expected sequence
    send(12, false, 2000, false);
    webrtc_video_cache_reset(&cache);
    EXPECT_EQ(cache.pkt_cur_cnt, 0u);
    EXPECT_EQ(cache.frm_cur_cnt, 0u);
    EXPECT_EQ(send(13, false, 3000, true), -1);  // waits for a key frame again
    EXPECT_EQ(send(3, true, 3000, true), 0);     // and takes any sequence number
}

TEST_F(VideoCache, ShortPacketIsRefused)
{
    packet_spec p;
    p.seq = 1;
    video_packet v(p, bytes(11, 0x80));
    EXPECT_EQ(webrtc_video_cache_process(&cache, &v.v, false, &now), -1);
    EXPECT_EQ(cache.n_dropped, 1u);
}

}  // namespace

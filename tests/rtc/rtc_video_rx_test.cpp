// Receiving a peer's video on the test clock: the pipeline's checks, delivery in order with freeze figures,
// the repair request schedule and its size, the answers from kept frames with their copies and caps, intra
// requests both ways with their pacing, switch-stream and server feedback, and receiver feedback from strangers.
// Sends are captured by the unit's test sender; callbacks go through a real callback queue with a marker as the
// barrier.
// test-labels: tsan
#include "rtc_video_rx.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "channel/channel_fixture.h"
#include "congestion_controller/send_side_congestion_controller.h"
#include "helper.h"
#include "huro_mpq.h"
#include "rsfec/rsfec.h"
#include "rtc_callback_queue.h"
#include "rtc_channel_drem.h"
#include "rtc_user_stat.h"
#include "video_packets.h"

using namespace channel_test;
using namespace video_test;

namespace {

// Every request and feedback record the fixtures build is addressed to kSelf unless a test passes
// another uid, and every packet that packet() feeds in is stamped as coming from kPeer.
constexpr uint32_t kSelf = 1;
constexpr uint32_t kPeer = 100;

// One on_video_data callback as recorded: the sender's uid, its sent timestamp, a copy of the
// frame bytes, and the frame and stream types as int so tests compare them with the enum values.
struct Frame {
    uint32_t uid;
    uint16_t sent_ts;
    bytes data;
    int frame_type;
    int stream_type;
};

// Shared between the callback queue's thread and the test thread, so each field is touched only
// under lock; marker is set by the barrier item that drain() queues, and each vector is emptied by
// the accessor that returns it.
struct Callbacks {
    std::mutex lock;
    std::condition_variable cv;
    bool marker = false;
    std::vector<Frame> frames;
    std::vector<std::pair<uint32_t, int>> key_reqs;
    std::vector<std::pair<int, std::string>> errors;
};
// The handler lambdas capture nothing, so they can reach the recorded state only through this
// global; SetUp clears it for each test.
Callbacks g_cb;

// One captured send of the unit.
struct Sent {
    // Only the fields belonging to the captured URI are filled; the rest keep their defaults, so a
    // test reads just the fields of the URI it filtered for.
    uint16_t uri;
    uint32_t peer_uid = 0;
    uint16_t kind = 0;  // 143: feedback kind
    std::vector<uint16_t> seqs;
    // Filled from both a repair request and an answer, so a test can check that an answer echoes
    // the value of the request it answers.
    uint32_t req_ms = 0;
    uint8_t stream = 0;
    uint16_t seq = 0;  // 149
    Video4Header header{};
    bytes payload;
    // Test clock time of the send in ms; the schedule and pacing tests measure the gaps between
    // requests with it.
    uint64_t at;
};
// Appended to by _capture in call order; tests clear it before a phase and filter it by URI
// through sent().
std::vector<Sent> g_sent;

// A null values pointer yields an empty vector whatever the count says.
bytes _bytes(const quon_bytes_t &b)
{
    const auto *p = static_cast<const uint8_t *>(b.values);
    return p ? bytes(p, p + b.count) : bytes{};
}

// Installed as the unit's sender in SetUp. For the three URIs the tests inspect it copies the
// checked fields out of the record; any other URI is kept with only uri and at.
void _capture(rtc_channel_t *, uint16_t uri, const huro_type_info_t *, const void *rec)
{
    Sent s{};
    s.uri = uri;
    s.at = test_now_ms();
    if (uri == DREM_URI_VIDEO_REXFER_REQ4) {
        const auto *r = static_cast<const PVideoRexferReq4 *>(rec);
        const auto *v = static_cast<const uint16_t *>(r->seqs.values);
        s.peer_uid = r->peer_uid;
        s.seqs.assign(v, v + r->seqs.count);
        s.req_ms = r->req_ms;
        s.stream = r->stream_type;
    } else if (uri == DREM_URI_VIDEO_RTCP_FEEDBACK) {
        const auto *r = static_cast<const PVideoRtcpFeedback *>(rec);
        s.peer_uid = r->peer_uid;
        s.kind = r->uri;
        s.payload = _bytes(r->payload);
    } else if (uri == DREM_URI_VIDEO4_REXFER_RES) {
        const auto *r = static_cast<const PVideo4RexferRes *>(rec);
        s.seq = r->common.seq;
        s.req_ms = r->res_common.req_ms;
        s.header = r->header;
        s.payload = _bytes(r->payload);
    }
    g_sent.push_back(std::move(s));
}

// Callbacks run on the callback queue's thread, so each appends under g_cb.lock; tests read the
// lists only after drain() has passed a barrier behind them.
velmo_rtc_event_handler_t _handler()
{
    velmo_rtc_event_handler_t h{};
    h.on_video_data = [](connection_id_t, uint32_t uid, uint16_t ts, const void *d, size_t n,
                         const video_frame_info_t *info) {
        std::lock_guard<std::mutex> g(g_cb.lock);
        const auto *p = static_cast<const uint8_t *>(d);
        g_cb.frames.push_back({uid, ts, bytes(p, p + n), (int)info->frame_type, (int)info->stream_type});
    };
    h.on_key_frame_gen_req = [](connection_id_t, uint32_t uid, video_stream_type_e st) {
        std::lock_guard<std::mutex> g(g_cb.lock);
        g_cb.key_reqs.push_back({uid, (int)st});
    };
    h.on_error = [](connection_id_t, int code, const char *msg) {
        std::lock_guard<std::mutex> g(g_cb.lock);
        // The message is copied into a std::string so the record does not keep the callback's
        // pointer.
        g_cb.errors.push_back({code, msg});
    };
    return h;
}

// A single-NAL H.264 packet payload: the unit type byte, then the frame and packet numbers.
bytes _nal(bool key, uint32_t frame_seq, uint16_t i)
{
    // 0x65 and 0x41 are H.264 NAL header bytes for an IDR slice and a non-IDR slice; only the low
    // 8 bits of frame_seq and i are kept, so payloads are distinct only within 256 frames.
    return {uint8_t(key ? 0x65 : 0x41), uint8_t(frame_seq), uint8_t(i), 0x5A};
}

// The RTP packet of one single-NAL H.264 packet.
bytes _rtp(uint16_t seq, bool marker, const bytes &nal)
{
    // frame() sets marker only on the last packet of a frame, the way a sender ends a frame.
    rtp_spec r;
    r.seq = seq;
    r.marker = marker;
    r.payload = nal;
    return rtp(r);
}

// Fixture: a test clock at 1000000 ms, a fake service with one joined channel as kSelf subscribed
// to audio and video, an RTT of 40 ms, captured sends and recorded callbacks.
class VideoRx : public ::testing::Test {
   protected:
    TestClock clock;
    FakeService svc;
    rtc_channel_t *ch = nullptr;

    void SetUp() override
    {
        // Tests measure times from this start, e.g. the first repair request must come at or after
        // 1000000 plus the request gap.
        clock.set(1000000);
        g_sent.clear();
        {
            std::lock_guard<std::mutex> g(g_cb.lock);
            g_cb.frames.clear();
            g_cb.key_reqs.clear();
            g_cb.errors.clear();
        }
        // From here every send the unit makes during the test lands in g_sent instead of going
        // out.
        video_rx_test_set_sender(_capture);
        svc.s.handler = _handler();
        svc.s.cb_q = service_cbq_create();
        ch = svc.channel();
        ch->uid = kSelf;
        ch->cid = 77;
        ch->subscribed_streams = MEDIA_STREAM_TYPE_AUDIO | MEDIA_STREAM_TYPE_VIDEO;
        // Repair and intra timings in the tests are stated for this RTT; the intra pacing test
        // sets 70 to see the gap grow to 560 ms.
        ch->ms_drem_rtt = 40;
        channel_set_state(ch, cst_joined);
        // Puts the join 500 ms in the past, so an on_user_joined raised at the start reports 500.
        ch->last_joined_ts = clock.now() - 500;
    }
    void TearDown() override
    {
        // The capture is removed so it does not stay installed once this fixture's state is gone.
        video_rx_test_set_sender(nullptr);
        service_cbq_destroy(svc.s.cb_q);
        svc.s.cb_q = HURO_HANDLE_NONE;
    }

    // Waits until every callback queued so far has run.
    void drain()
    {
        // Queued behind the callbacks already waiting, so when it runs they have all run; it only
        // sets the flag and wakes the waiter.
        static auto mark = [](const huro_ts_t *, huro_refobj_t, size_t, void *) {
            std::lock_guard<std::mutex> g(g_cb.lock);
            g_cb.marker = true;
            g_cb.cv.notify_all();
        };
        std::unique_lock<std::mutex> g(g_cb.lock);
        // Cleared before queuing so a flag left by an earlier drain cannot end this wait early.
        g_cb.marker = false;
        // The lock is released while queuing because mark takes g_cb.lock itself on the queue's
        // thread.
        g.unlock();
        ASSERT_EQ(0, huro_mpq_queue_data(svc.s.cb_q, HURO_HANDLE_NONE, HURO_HANDLE_NONE, "marker", mark, 0, nullptr));
        g.lock();
        // The predicate form survives spurious wakeups; the 10 s bound turns a stuck queue into a
        // failed assertion instead of a hang.
        ASSERT_TRUE(g_cb.cv.wait_for(g, std::chrono::seconds(10), [] { return g_cb.marker; }));
    }
    std::vector<Frame> frames()
    {
        // Draining first means the returned list holds every frame from calls made so far;
        // std::exchange leaves the list empty for the next read.
        drain();
        std::lock_guard<std::mutex> g(g_cb.lock);
        return std::exchange(g_cb.frames, {});
    }
    std::vector<std::pair<uint32_t, int>> key_reqs()
    {
        drain();
        std::lock_guard<std::mutex> g(g_cb.lock);
        return std::exchange(g_cb.key_reqs, {});
    }
    std::vector<std::pair<int, std::string>> errors()
    {
        drain();
        std::lock_guard<std::mutex> g(g_cb.lock);
        return std::exchange(g_cb.errors, {});
    }
    std::vector<Sent> sent(uint16_t uri)
    {
        // A filtered copy; g_sent itself is left alone and tests clear it where a phase must start
        // empty.
        std::vector<Sent> out;
        for (const auto &s : g_sent)
            if (s.uri == uri) out.push_back(s);
        return out;
    }

    // One packet from kPeer; `mutate` may change the record before it enters.
    void packet(const packet_spec &p, const bytes &rtp_bytes, bool original = true,
                const std::function<void(PVideoData4 &)> &mutate = nullptr)
    {
        // The record gets uid kPeer and cid 77, matching the channel's cid, before `mutate` may
        // change it.
        video_packet v(p, rtp_bytes);
        v.v.common.uid = kPeer;
        v.v.common.cid = 77;
        if (mutate) mutate(v.v);
        // An original goes in through the data handler; otherwise the same common part, header and
        // payload are wrapped in a repair answer and go in through the answer handler, as a
        // retransmission would.
        if (original) {
            handle_PVideoData4(ch, &v.v, clock.now());
            return;
        }
        PVideo4RexferRes res;
        huro_init_typed_obj(&PVideo4RexferRes_struct_type, &res);
        res.common = v.v.common;
        res.header = v.v.header;
        huro_dynamic_array_take(&res.payload, &v.v.payload);
        handle_PVideo4RexferRes(ch, &res, clock.now());
        huro_fini_typed_obj(&PVideo4RexferRes_struct_type, &res);
    }
    // Packets `from`..`to` (indexes) of frame `frame_seq` whose first packet has sequence `first`, except `skip`.
    void frame(uint32_t frame_seq, uint16_t first, uint16_t n, bool key, std::set<uint16_t> skip = {},
               uint16_t sent_ts = 0, uint8_t stream_id = 0)
    {
        // For frame(2, 503, 2, false) this sends seqs 503 and 504 with indexes 0 and 1 and the
        // marker on 504; a skipped index leaves a hole in both the sequence and the frame.
        for (uint16_t i = 0; i < n; ++i) {
            if (skip.count(i)) continue;
            packet_spec p{frame_seq, uint16_t(first + i), i, n, key, 2, 0, 10, sent_ts};
            packet(p, _rtp(uint16_t(first + i), i + 1 == n, _nal(key, frame_seq, i)), true,
                   [&](PVideoData4 &v) { v.header.video_type |= stream_id; });
        }
    }
    bytes annexb(bool key, uint32_t frame_seq, uint16_t n)
    {
        // What the application should receive: each packet's NAL behind an Annex B start code 00
        // 00 00 01, in packet order; annexb(true, 1, 3) is 3 × 8 = 24 bytes.
        bytes out;
        for (uint16_t i = 0; i < n; ++i) {
            out.insert(out.end(), {0, 0, 0, 1});
            const bytes nal = _nal(key, frame_seq, i);
            out.insert(out.end(), nal.begin(), nal.end());
        }
        return out;
    }
    // Finds without creating, so it is null until kPeer's first packet arrives.
    rtc_user_t *peer() { return channel_find_rtc_user(ch, kPeer); }
    user_video_stream *stream(uint8_t id = 0)
    {
        rtc_user_t *u = peer();
        // Null when there is no user yet or no stream with that id.
        return u ? video_streams_find_video_stream(&u->video_streams_q, id) : nullptr;
    }
    void tick(uint64_t ms, uint64_t step = 10)
    {
        // tick(300) with the default step runs the user's video timer 30 times, each after a 10 ms
        // advance; nothing runs while kPeer does not exist.
        for (uint64_t t = 0; t < ms; t += step) {
            clock.advance(step);
            if (rtc_user_t *u = peer()) rtc_user_video_on_timer(ch, u, clock.now());
        }
    }
};

TEST_F(VideoRx, CompleteFramesReachTheApplicationInOrderAsAnnexB)
{
    // Three frames on contiguous seqs 500 to 505 with nothing missing, so each is delivered as
    // soon as it completes.
    frame(1, 500, 3, true, {}, 1000);
    frame(2, 503, 2, false, {}, 1033);
    frame(3, 505, 1, false, {}, 1066);
    const auto got = frames();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].data, annexb(true, 1, 3));
    EXPECT_EQ(got[1].data, annexb(false, 2, 2));
    EXPECT_EQ(got[2].data, annexb(false, 3, 1));
    EXPECT_EQ(got[0].frame_type, VIDEO_FRAME_KEY);
    EXPECT_EQ(got[1].frame_type, VIDEO_FRAME_DELTA);
    EXPECT_EQ(got[0].uid, kPeer);
    EXPECT_EQ(got[2].sent_ts, 1066);
    user_video_stream *s = stream();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->n_xfer_packets, 6u);
    EXPECT_EQ(s->n_xfer_frames, 3u);
    // One past the last sequence received, 505.
    EXPECT_EQ(s->pkt_seq, 506u);
    EXPECT_EQ(ch->usage.drem_n_video_total_rx_pkts, 6u);
    EXPECT_EQ(ch->first_video_frame, 0);
}

TEST_F(VideoRx, RetransmittedPacketCompletesTheFrameAndIsCountedApart)
{
    // Index 1, seq 1, is held back; the frame cannot be delivered until it arrives.
    frame(1, 0, 3, true, {1});
    EXPECT_TRUE(frames().empty());
    // The missing packet arrives through the answer path, completes the frame and is counted as a
    // retransmission.
    packet({1, 1, 1, 3, true, 2, 0, 10, 0}, _rtp(1, false, _nal(true, 1, 1)), false);
    const auto got = frames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, annexb(true, 1, 3));
    EXPECT_EQ(stream()->n_retrans_recent, 1u);
}

// A second copy of a key-frame packet ahead of a hole (a duplicated answer, a late original) is refused as a
// duplicate; that must not move the expected sequence past the hole, or the hole's repair is dropped as early.
TEST_F(VideoRx, DuplicateKeyFramePacketAheadOfAHoleKeepsTheHoleRepairable)
{
    frame(1, 0, 1, true);
    ASSERT_EQ(frames().size(), 1u);
    // Frame 1 took seq 0, so 1 is expected next; frame 2 spans seqs 1 to 5 and only 3 and 4
    // arrive.
    frame(2, 1, 5, true, {0, 1, 4});  // seqs 1, 2 and 5 lost; 3 and 4 in
    packet({2, 4, 3, 5, true, 2, 0, 10, 0}, _rtp(4, false, _nal(true, 2, 3)), false);  // 4 again
    // Still 1 after the duplicate, the first seq of the hole.
    EXPECT_EQ(stream()->pkt_seq, 1u);
    for (uint16_t i : {0, 1, 4})
        packet({2, uint16_t(1 + i), i, 5, true, 2, 0, 10, 0}, _rtp(uint16_t(1 + i), i == 4, _nal(true, 2, i)), false);
    const auto got = frames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, annexb(true, 2, 5));
}

// No later packet reveals that the last packets of the newest frame are missing, but the frame's packet count
// does: once the stream has gone quiet they are asked for like any other hole.
TEST_F(VideoRx, LostLastPacketsOfTheNewestFrameAreRequested)
{
    frame(1, 0, 1, true);
    // Frame 2 spans seqs 1 to 4 and declares 4 packets; indexes 2 and 3 are lost, so only its
    // packet count shows the loss.
    frame(2, 1, 4, false, {2, 3});  // seqs 3 and 4 lost, nothing follows
    ASSERT_EQ(frames().size(), 1u);
    tick(300);
    const auto reqs = sent(DREM_URI_VIDEO_REXFER_REQ4);
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].seqs, (std::vector<uint16_t>{3, 4}));
    // Both frames came in at 1000000, so the request waited at least the request gap after them.
    EXPECT_GE(reqs[0].at, 1000000u + VIDEO_REXFER_REQ_GAP_MS);
    packet({2, 3, 2, 4, false, 2, 0, 10, 0}, _rtp(3, false, _nal(false, 2, 2)), false);
    packet({2, 4, 3, 4, false, 2, 0, 10, 0}, _rtp(4, true, _nal(false, 2, 3)), false);
    const auto got = frames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, annexb(false, 2, 4));
}

struct refusal {
    const char *what;
    std::function<void(PVideoData4 &)> mutate;
    // Each case sends one key packet that must not be counted or make a stream, whatever happens
    // to on_error.
    int error;  // 120 when on_error is raised, else 0
};

TEST_F(VideoRx, PipelineRefusesBadPacketsBeforeTheyAreFiled)
{
    const std::vector<refusal> cases = {
        {"stream id 2", [](PVideoData4 &v) { v.header.video_type |= 2; }, 0},
        {"payload type 96", [](PVideoData4 &v) { static_cast<uint8_t *>(v.payload.values)[1] = 96; }, 0},
        {"payload of 11 bytes", [](PVideoData4 &v) { v.payload.count = 11; }, 0},
        {"encrypted flag without a cipher", [](PVideoData4 &v) { v.header.reserved |= VIDEO_DATA4_RESERVED_ENCRYPTED; },
         120},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Read before the packet, 0 while no stream exists yet, so the check works whichever case
        // runs first.
        const uint64_t before = stream() ? stream()->n_xfer_packets : 0;
        packet({1, 0, 0, 1, true, 2, 0, 10, 0}, _rtp(0, true, _nal(true, 1, 0)), true, c.mutate);
        EXPECT_EQ(stream() ? stream()->n_xfer_packets : 0, before);
        EXPECT_EQ(stream(2), nullptr);
        EXPECT_TRUE(frames().empty());
        const auto errs = errors();
        if (c.error) {
            ASSERT_EQ(errs.size(), 1u);
            EXPECT_EQ(errs[0], std::make_pair(120, std::string("video:not enabled")));
        } else {
            EXPECT_TRUE(errs.empty());
        }
    }
}

TEST_F(VideoRx, UnsubscribedSenderGetsNoStreamAndAtMostOneSyncPer500ms)
{
    // Video is not subscribed: the sender still becomes a user, but must get no video stream.
    ch->subscribed_streams = MEDIA_STREAM_TYPE_AUDIO;
    frame(1, 0, 1, true);
    ASSERT_NE(peer(), nullptr);
    EXPECT_EQ(stream(), nullptr);
    const huro_ts_t first = peer()->next_unsubscribed_sync_at;
    // With the clock at 1000000 and the sync period of 500 ms, this is 1000500; at 1000499 it
    // stays, at 1000500 it moves to 1001000.
    EXPECT_EQ(first, clock.now() + RTC_USER_UNSUBSCRIBED_SYNC_MS);
    clock.advance(499);
    frame(2, 1, 1, false);
    EXPECT_EQ(peer()->next_unsubscribed_sync_at, first) << "no second sync within 500 ms";
    clock.advance(1);
    frame(3, 2, 1, false);
    EXPECT_EQ(peer()->next_unsubscribed_sync_at, clock.now() + RTC_USER_UNSUBSCRIBED_SYNC_MS);
    EXPECT_EQ(stream(), nullptr);
    EXPECT_TRUE(frames().empty());
}

TEST_F(VideoRx, FreezeCountsOfGaps650_550_200)
{
    // Frames delivered 650, 550 and 200 ms apart; a gap counts for a threshold only when longer
    // than it, so 200 does not count at 200.
    frame(1, 0, 1, true);
    clock.advance(650);
    frame(2, 1, 1, false);
    clock.advance(550);
    frame(3, 2, 1, false);
    clock.advance(200);
    frame(4, 3, 1, false);
    ASSERT_EQ(frames().size(), 4u);
    user_video_stream *s = stream();
    EXPECT_EQ(s->freeze_count_600ms, 1u);
    EXPECT_EQ(s->freeze_count_500ms, 2u);
    EXPECT_EQ(s->freeze_count_200ms, 2u);
    // Only 650 exceeds 600; both 650 and 550 exceed 500 and 200, giving 650 + 550 = 1200.
    EXPECT_EQ(s->freeze_time_600ms, 650u);
    EXPECT_EQ(s->freeze_time_500ms, 1200u);
    EXPECT_EQ(s->freeze_time_200ms, 1200u);
}

TEST_F(VideoRx, RatioNeedsTwoKeyFrames)
{
    frame(1, 0, 1, true, {}, 1000);
    clock.advance(100);
    frame(2, 1, 1, false, {}, 1100);
    // A key frame and a delta are not enough: the figure stays 0 until the second key frame
    // arrives.
    EXPECT_EQ(stream()->latest_local_remote_ts_ratio, 0u);
    clock.advance(200);
    frame(3, 2, 1, true, {}, 1200);  // 200 ms here for 100 ms there
    EXPECT_EQ(stream()->latest_local_remote_ts_ratio, 2048u);
    frames();
}

// RTT 40: first request 20 ms after the loss is seen, the second 60 ms later, then every 80 ms, 7 in all.
TEST_F(VideoRx, RepairScheduleOfOneLostPacket)
{
    // Ten packets on seqs 0 to 9 with seq 3 lost; the hole shows as soon as seq 4 arrives, at the
    // same clock time.
    frame(1, 0, 10, true, {3});
    const uint64_t seen = clock.now();
    // 200 timer runs of 10 ms; requests stop after seven although the packet never comes.
    tick(2000);
    std::vector<uint64_t> at;
    for (const auto &s : sent(DREM_URI_VIDEO_REXFER_REQ4)) {
        EXPECT_EQ(s.peer_uid, kPeer);
        EXPECT_EQ(s.seqs, (std::vector<uint16_t>{3}));
        at.push_back(s.at);
    }
    ASSERT_EQ(at.size(), 7u);
    EXPECT_GE(at[0] - seen, 20u);
    // The upper bound allows one 10 ms timer step of lateness.
    EXPECT_LE(at[0] - seen, 30u);
    EXPECT_GE(at[1] - at[0], 60u);
    for (size_t i = 2; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 80u) << i;
}

// A lost packet in every frame, frames every 40 ms, and statistics readings (which clear the request counter)
// between them: two requests for the stream never come closer than the gap.
TEST_F(VideoRx, RequestsKeepTheirGapAcrossStatisticsReadings)
{
    frame(1, 0, 10, true, {3});
    for (uint32_t f = 2; f < 80; ++f) {
        // Frame f takes seqs 10(f−1) to 10(f−1)+9 and loses its fourth packet; 40 ms of timer runs
        // in 5 ms steps follow each frame.
        frame(f, uint16_t(10 * (f - 1)), 10, false, {3});
        tick(40, 5);
        // Every 25th frame a statistics reading clears the request counter; the spacing must hold
        // across it.
        if (f % 25 == 0) {
            rtc_user_stat_t stat{};
            rtc_user_statistic(peer(), &stat, clock.now());
        }
    }
    const auto reqs = sent(DREM_URI_VIDEO_REXFER_REQ4);
    // More than 20 requests, so the spacing check covers many gaps.
    ASSERT_GT(reqs.size(), 20u);
    for (size_t i = 1; i < reqs.size(); ++i) EXPECT_GE(reqs[i].at - reqs[i - 1].at, VIDEO_REXFER_REQ_GAP_MS) << i;
}

TEST_F(VideoRx, RequestHoldsAtMostLPlusOneNumbers)
{
    struct size_case {
        uint16_t n_pkts;
        size_t want;
    };
    // With seqs 1 to 20 lost, a 30-packet frame yields a first request of 5 numbers and an
    // 80-packet frame one of 11.
    for (const auto &c : {size_case{30, 5}, size_case{80, 11}}) {
        SCOPED_TRACE(c.n_pkts);
        g_sent.clear();
        std::set<uint16_t> lost;
        for (uint16_t i = 1; i <= 20 && i < c.n_pkts; ++i) lost.insert(i);
        // The second case starts at seq 1000 as frame 50 so its numbers cannot meet the first
        // case's.
        const uint16_t base = c.n_pkts == 30 ? 0 : 1000;
        frame(c.n_pkts == 30 ? 1 : 50, base, c.n_pkts, true, lost);
        tick(200);
        auto reqs = sent(DREM_URI_VIDEO_REXFER_REQ4);
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs[0].seqs.size(), c.want);
        // The first number named is the lowest lost seq, one past the base.
        EXPECT_EQ(reqs[0].seqs[0], base + 1);
        for (size_t i = 1; i < reqs.size(); ++i) {
            EXPECT_LE(reqs[i].seqs.size(), c.want);
            EXPECT_GE(reqs[i].at - reqs[i - 1].at, 50u);
        }
        // Frames are no longer wanted: start afresh for the next case.
        service_video_streams_cleanup(&svc.s, &peer()->video_streams_q, true);
    }
}

// The local send stream keeps frames: 700 packets of one key frame from sequence 0.
class Answers : public VideoRx {
   protected:
    // The channel's own send stream 0; answers are built from the packets kept in it.
    user_video_stream *local = nullptr;
    void SetUp() override
    {
        VideoRx::SetUp();
        local = service_video_streams_get_video_stream_local(&svc.s, ch, &ch->video_stream_q, 0, true);
        ASSERT_NE(local, nullptr);
        const huro_ts_t now = clock.now();
        // One key frame 9 of 700 packets on seqs 0 to 699, none marked last; each insert must
        // succeed so every number from 0 to 699 can be answered.
        for (uint16_t i = 0; i < 700; ++i) {
            video_packet v({9, i, i, 700, true, 2, 0, 10, 4321}, _rtp(i, false, _nal(true, 9, i)));
            ASSERT_NE(video_stream_insert_video_packet(local, &v.v, true, &now), nullptr);
        }
        // Makes kPeer a user so its requests use its own answer budget rather than the shared one.
        channel_get_rtc_user(ch, kPeer);  // the requester is a user of the channel
    }
    void TearDown() override
    {
        // The local stream queue is emptied without a service, as in the switch-stream tests.
        service_video_streams_cleanup(nullptr, &ch->video_stream_q, true);
        VideoRx::TearDown();
    }
    // Builds and handles one request from `from` to `peer_uid` naming `seqs` on stream
    // `stream_type`; the answers must echo req_ms back.
    void request(std::vector<uint16_t> seqs, uint32_t peer_uid = kSelf, uint8_t stream_type = 0, uint32_t from = kPeer)
    {
        PVideoRexferReq4 req;
        huro_init_typed_obj(&PVideoRexferReq4_struct_type, &req);
        req.cid = 77;
        req.uid = from;
        req.peer_uid = peer_uid;
        huro_dynamic_array_add_elems(&req.seqs, seqs.data(), sizeof(uint16_t), seqs.size());
        req.req_ms = 0xCAFE;
        req.stream_type = stream_type;
        handle_PVideoRexferReq4(ch, &req, clock.now());
        huro_fini_typed_obj(&PVideoRexferReq4_struct_type, &req);
    }
};

TEST_F(Answers, CopiesFollowTheUplinkLoss)
{
    // Uplink loss of 0 and 30 gives one copy, 35 gives two and 41 gives three.
    for (auto [loss, copies] : {std::pair{0, 1}, std::pair{30, 1}, std::pair{35, 2}, std::pair{41, 3}}) {
        SCOPED_TRACE(loss);
        g_sent.clear();
        ch->stat.video_uplink_lost = (int8_t)loss;
        request({5});
        const auto res = sent(DREM_URI_VIDEO4_REXFER_RES);
        ASSERT_EQ(res.size(), (size_t)copies);
        for (const auto &r : res) {
            EXPECT_EQ(r.seq, 5);
            EXPECT_EQ(r.req_ms, 0xCAFEu);
            EXPECT_EQ(r.header.frame_seq, 9u);
            EXPECT_EQ(r.header.n_pkts, 700);
            EXPECT_EQ(r.header.subseq, 5);
            EXPECT_EQ(r.header.video_type, 0);
            EXPECT_EQ(r.header.flags, 0x18);
            EXPECT_EQ(r.header.protocol_version, 10);
            // The answer carries the kept packet's RTP bytes unchanged.
            EXPECT_EQ(r.payload, _rtp(5, false, _nal(true, 9, 5)));
        }
        // A second between cases gives the next one a fresh per-second budget.
        clock.advance(1000);
    }
}

TEST_F(Answers, UnknownNumbersAndOtherAddresseesGetNothing)
{
    request({800, 9000});
    request({5}, 55);
    request({5}, kSelf, 1);  // no stream 1 kept
    EXPECT_TRUE(sent(DREM_URI_VIDEO4_REXFER_RES).empty());
    // Only the first request counts: its two numbers are counted though neither is kept, while the
    // requests to uid 55 and to stream 1 count for nothing.
    EXPECT_EQ(local->n_retrans_req_received_recent, 2u);
}

TEST_F(Answers, RequestNaming700NumbersGetsCappedAnswers)
{
    std::vector<uint16_t> all(700);
    for (uint16_t i = 0; i < 700; ++i) all[i] = i;
    request(all);
    EXPECT_EQ(sent(DREM_URI_VIDEO4_REXFER_RES).size(), (size_t)VIDEO_REXFER_ANSWERS_PER_REQ);
    // Every number named is counted, including those past the per-request cap.
    EXPECT_EQ(local->n_retrans_req_received_recent, 700u);
    // Twenty more full requests in the same second stop at the per-peer budget.
    for (int i = 0; i < 20; ++i) request(all);
    EXPECT_EQ(sent(DREM_URI_VIDEO4_REXFER_RES).size(), (size_t)VIDEO_REXFER_ANSWERS_PER_PEER_SEC);
    // After a second the budget is fresh again.
    clock.advance(1000);
    g_sent.clear();
    request(all);
    EXPECT_EQ(sent(DREM_URI_VIDEO4_REXFER_RES).size(), (size_t)VIDEO_REXFER_ANSWERS_PER_REQ);
}

// Requesters that are not online users share the channel's one budget: many unknown uids get no more than one
// peer would.
TEST_F(Answers, RequestersNotOnlineShareOneBudget)
{
    std::vector<uint16_t> all(700);
    for (uint16_t i = 0; i < 700; ++i) all[i] = i;
    // Twenty uids from 5000 to 5019, none of them users, each name all 700 numbers.
    for (uint32_t uid = 5000; uid < 5020; ++uid) request(all, kSelf, 0, uid);
    EXPECT_EQ(sent(DREM_URI_VIDEO4_REXFER_RES).size(), (size_t)VIDEO_REXFER_ANSWERS_PER_PEER_SEC);
    // The online peer keeps its own budget.
    g_sent.clear();
    request(all);
    EXPECT_EQ(sent(DREM_URI_VIDEO4_REXFER_RES).size(), (size_t)VIDEO_REXFER_ANSWERS_PER_REQ);
    clock.advance(1000);
    g_sent.clear();
    // A second later the shared budget is fresh too.
    request(all, kSelf, 0, 5000);
    EXPECT_EQ(sent(DREM_URI_VIDEO4_REXFER_RES).size(), (size_t)VIDEO_REXFER_ANSWERS_PER_REQ);
}

TEST_F(VideoRx, DeltaWhileWaitingForAKeyFrameAsksAtMostEvery500ms)
{
    // At RTT 40 the intra requests come 500 ms apart; at RTT 70 the gap grows to 560.
    for (auto [rtt, gap] : {std::pair<uint16_t, uint64_t>{40, 500}, std::pair<uint16_t, uint64_t>{70, 560}}) {
        SCOPED_TRACE(rtt);
        g_sent.clear();
        ch->ms_drem_rtt = rtt;
        uint32_t f = 1;
        // One delta every 10 ms from 0 to `gap` inclusive, with no key frame ever seen.
        for (uint64_t t = 0; t <= gap; t += 10, ++f) {
            frame(f, uint16_t(f), 1, false);
            // No advance after the last frame, so it lands exactly at `gap` and the second request
            // falls on it.
            if (t + 10 <= gap) clock.advance(10);
        }
        const auto intra = sent(DREM_URI_VIDEO_RTCP_FEEDBACK);
        ASSERT_EQ(intra.size(), 2u);
        EXPECT_EQ(intra[0].kind, VIDEO_FEEDBACK_INTRA_REQUEST);
        EXPECT_EQ(intra[0].peer_uid, kPeer);
        // The expected payload is compared as bytes exactly as sent.
        EXPECT_EQ(intra[0].payload, (bytes{0xAA, 0xAA, 0x03, 0, 0, 0, 0, 0}));
        EXPECT_EQ(intra[1].at - intra[0].at, gap);
        clock.advance(1000);
        // Dropping the stream makes the next case start waiting for a key frame afresh.
        service_video_streams_cleanup(&svc.s, &peer()->video_streams_q, true);
    }
    EXPECT_TRUE(frames().empty());
}

TEST_F(VideoRx, LostKeyFrameFlushesToAnIntraRequest)
{
    frame(1, 0, 1, true);
    frame(2, 1, 2, false);
    ASSERT_EQ(frames().size(), 2u);
    g_sent.clear();
    // The key frame's seqs 3 to 5 never arrive; frame 4 on seq 6 is a delta that cannot be decoded
    // without it.
    frame(3, 3, 3, true, {0, 1, 2});  // every packet of the key frame lost
    frame(4, 6, 1, false);
    // The delta frame waits behind the missing key frame; the stalled queue is flushed, then a key frame asked for.
    tick(3000, 20);
    const auto intra = sent(DREM_URI_VIDEO_RTCP_FEEDBACK);
    ASSERT_FALSE(intra.empty());
    EXPECT_EQ(intra[0].kind, VIDEO_FEEDBACK_INTRA_REQUEST);
    EXPECT_TRUE(frames().empty());
    // Nothing is left queued after the flush.
    EXPECT_EQ(stream()->video_frames_q.count, 0u);
}

TEST_F(VideoRx, StalledQueueIsFlushedToTheNextKeyFrameAfter2048ms)
{
    frame(1, 0, 1, true);
    ASSERT_EQ(frames().size(), 1u);
    // Seq 2 is missing; frame 3 on seq 3 and key frame 4 on seqs 4 and 5 are complete behind it.
    frame(2, 1, 2, false, {1});  // never completed: its loss is not repaired here
    frame(3, 3, 1, false);
    frame(4, 4, 2, true);
    // Cleared so the check below sees only feedback sent during the wait.
    g_sent.clear();
    tick(2000, 20);
    EXPECT_TRUE(frames().empty()) << "nothing passes the missing frame before the time-out";
    tick(100, 20);
    const auto got = frames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, annexb(true, 4, 2));
    EXPECT_TRUE(sent(DREM_URI_VIDEO_RTCP_FEEDBACK).empty()) << "a key frame was found: no intra request";
    EXPECT_EQ(stream()->video_frames_q.count, 0u);
}

TEST_F(VideoRx, IncompleteKeyFrameAtTheHeadIsDroppedAndAKeyFrameAskedFor)
{
    // The key frame's last packet, seq 2, is lost, so it can never complete.
    frame(1, 0, 3, true, {2});
    tick(2100, 20);
    EXPECT_TRUE(frames().empty());
    EXPECT_EQ(stream()->video_frames_q.count, 0u);
    const auto intra = sent(DREM_URI_VIDEO_RTCP_FEEDBACK);
    ASSERT_EQ(intra.size(), 1u);
    EXPECT_EQ(intra[0].kind, VIDEO_FEEDBACK_INTRA_REQUEST);
    // Bit 0 of s_flags set again: only a key frame is accepted next.
    EXPECT_EQ(stream()->s_flags & 1u, 1u) << "waits for a key frame again";
}

// A frame of three single-NAL packets with two Reed-Solomon packets; one media packet lost.
TEST_F(VideoRx, FrameMissingAMediaPacketIsRebuiltByFecWhenFecIsOn)
{
    // The FEC codec is set up once for both cases and finished at the end.
    FecInit();
    for (bool fec_on : {false, true}) {
        SCOPED_TRACE(fec_on);
        ch->fec_config.enable = fec_on;
        RtpPacketHdr_t h{};
        h.payload_type_ = RTP_PT_H264;
        h.payload_offset_ = kRtpFixedHeaderSize;
        const uint32_t k = 3;
        auto *pkts = (quon_bytes_t *)huro_calloc(k, sizeof(quon_bytes_t));
        for (uint32_t j = 0; j < k; ++j) {
            // Three media packets; the last carries the marker.
            const bytes b = _rtp(0, j + 1 == k, _nal(true, 1, (uint16_t)j));
            huro_dynamic_bytes_copy_data(&pkts[j], b.data(), b.size());
        }
        uint32_t count = k;
        fec_info_t info{0, k, k, kRsfec};
        ASSERT_EQ(FecEncode(&h, 10, &pkts, &count, &info), 0);
        ASSERT_GT(count, k);
        // The FEC case uses seqs from 100 and frame 2 so it cannot meet the first case's packets.
        const uint16_t base = fec_on ? 100 : 0;
        for (uint32_t j = 0; j < count; ++j) {
            // The second media packet is lost; the repair packets after the first three are all
            // sent.
            if (j == 1) continue;  // lost
            bytes b((uint8_t *)pkts[j].values, (uint8_t *)pkts[j].values + pkts[j].count);
            // Bytes 2 and 3 of an RTP header are its big-endian sequence number; each packet,
            // repair ones included, is renumbered to base + j.
            b[2] = (uint8_t)((base + j) >> 8), b[3] = (uint8_t)(base + j);
            // The reserved field is built from the number of repair packets, count − k, which the
            // receiver needs to rebuild the frame.
            packet({fec_on ? 2u : 1u, uint16_t(base + j), uint16_t(j), uint16_t(count), true, 2,
                    reserved_rsfec(uint16_t(count - k)), 10, 0},
                   b);
        }
        helper_free_bytes_array(pkts, count);
        const auto got = frames();
        if (!fec_on) {
            EXPECT_TRUE(got.empty()) << "without FEC the frame waits for its retransmission";
            // The unfinished frame is dropped so the FEC case starts with an empty stream.
            service_video_streams_cleanup(&svc.s, &peer()->video_streams_q, true);
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].data, annexb(true, 1, 3));
        EXPECT_EQ(stream()->n_fec_recovered_frames, 1u);
    }
    FecFinish();
}

// Packets of an interop sender (reserved bit 0) carry no trusted frame numbers: the stream's interop cache
// finds frames by RTP timestamp and marker, renumbers them and hands them to the ordinary frame queue.
TEST_F(VideoRx, InteropSenderFramesPassTheCacheAndArriveInOrder)
{
    // Each packet claims frame 0, index 0 of 1 packet; only the RTP timestamp and marker set
    // frames apart, and timestamp/3000 gives the payload frame numbers 1 to 3 that annexb expects.
    auto interop = [&](uint16_t seq, bool key, uint32_t timestamp, bool marker, uint16_t i) {
        rtp_spec r;
        r.seq = seq;
        r.timestamp = timestamp;
        r.marker = marker;
        r.payload = _nal(key, timestamp / 3000, i);
        packet({0, seq, 0, 1, key, 2, VIDEO_DATA4_RESERVED_WEB_INTEROP, 10, 0}, rtp(r));
    };
    interop(10, true, 3000, false, 0);
    interop(11, true, 3000, true, 1);
    interop(13, false, 6000, true, 1);  // 12 comes late
    // Seq 12 comes after 13, yet frame 2 must arrive with its packets in sequence order.
    interop(12, false, 6000, false, 0);
    interop(14, false, 9000, true, 0);
    // Gives the stream's timer a chance to move frames out of the cache.
    tick(40);
    const auto got = frames();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].data, annexb(true, 1, 2));
    EXPECT_EQ(got[1].data, annexb(false, 2, 2));
    EXPECT_EQ(got[2].data, annexb(false, 3, 1));
    EXPECT_EQ(stream()->is_webrtc, 1);
}

// The caller finishes the record; the payload is copied only when non-empty.
PVideoRtcpFeedback _feedback(uint32_t from, uint16_t kind, const bytes &payload, uint32_t to = kSelf)
{
    PVideoRtcpFeedback fb;
    huro_init_typed_obj(&PVideoRtcpFeedback_struct_type, &fb);
    fb.cid = 77;
    fb.uid = from;
    fb.peer_uid = to;
    fb.uri = kind;
    if (!payload.empty()) huro_dynamic_bytes_copy_data(&fb.payload, payload.data(), payload.size());
    return fb;
}

TEST_F(VideoRx, PeerIntraRequestsReachTheApplicationAtMostEvery500ms)
{
    const bytes intra = {0xAA, 0xAA, 0x03, 0, 0, 0, 0, 0};
    // Of requests at 0, 100, 499, 500 and 600 ms only 0 and 500 are passed on: each of the others
    // falls within 500 ms of the last one passed.
    for (uint64_t t : {0, 100, 499, 500, 600}) {
        clock.set(1000000 + t);
        PVideoRtcpFeedback fb = _feedback(kPeer, 1, intra);
        EXPECT_TRUE(rtc_video_handle_feedback(ch, &fb, clock.now()));
        huro_fini_typed_obj(&PVideoRtcpFeedback_struct_type, &fb);
    }
    const auto got = key_reqs();
    ASSERT_EQ(got.size(), 2u);
    // Passed on for stream 0.
    EXPECT_EQ(got[0], std::make_pair(kPeer, 0));
}

TEST_F(VideoRx, SwitchStreamRequestNeverCreatesStream2OrAbove)
{
    channel_get_rtc_user(ch, kPeer);
    for (uint32_t st : {7u, 2u, 0x101u}) {
        PVideoSwitchStreamReq req{77, kPeer, kSelf, st};
        handle_PVideoSwitchStreamReq(ch, &req, clock.now());
    }
    // Addressed to uid 55, not to this channel's uid.
    PVideoSwitchStreamReq other{77, kPeer, 55, 0};
    handle_PVideoSwitchStreamReq(ch, &other, clock.now());
    const auto got = key_reqs();
    // 0x101 has low byte 1: stream 1, nothing for 7, 2 or another addressee.
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, int>>{{kPeer, 1}}));
    // The 0x101 request left stream 1 in the local queue, so the test removes it at the end.
    EXPECT_EQ(ch->video_stream_q.count, 1u);
    EXPECT_NE(video_streams_find_video_stream(&ch->video_stream_q, 1), nullptr);
    service_video_streams_cleanup(nullptr, &ch->video_stream_q, true);
}

// A burst of switch-stream requests (each asks the application for a key frame): only users of the channel are
// heard, and each stream is asked at most once per 500 ms, however many ask.
TEST_F(VideoRx, SwitchStreamRequestsComeFromUsersAndArePacedPerStream)
{
    constexpr uint32_t kStranger = 4242, kOther = 101;
    channel_get_rtc_user(ch, kPeer);
    channel_get_rtc_user(ch, kOther);
    const auto burst = [&](uint32_t from, uint32_t stream, int n) {
        for (int i = 0; i < n; ++i) {
            PVideoSwitchStreamReq req{77, from, kSelf, stream};
            handle_PVideoSwitchStreamReq(ch, &req, clock.now());
        }
    };
    // 12000 requests from uid 4242, which never sent anything to the channel.
    burst(kStranger, 0, 12000);
    EXPECT_TRUE(key_reqs().empty()) << "not a user of the channel";
    EXPECT_EQ(12000u, ch->n_switch_req_dropped) << "dropped and counted";
    // 1000 requests within one millisecond, from two users and for both streams.
    burst(kPeer, 0, 250);
    burst(kOther, 0, 250);
    clock.advance(1);
    // Stream 1's window starts here, 1 ms after stream 0's.
    burst(kPeer, 1, 250);
    burst(kOther, 1, 250);
    EXPECT_EQ(key_reqs(), (std::vector<std::pair<uint32_t, int>>{{kPeer, 0}, {kPeer, 1}}));
    // 1000 requests, two passed on.
    EXPECT_EQ(12000u + 998u, ch->n_switch_req_dropped);
    // Together with the 1 ms above this is one ms short of the gap since stream 0 was asked.
    clock.advance(VIDEO_INTRA_REQ_GAP_MS - 2);
    burst(kOther, 0, 10);
    EXPECT_TRUE(key_reqs().empty()) << "499 ms after the first";
    clock.advance(1);
    // Now exactly the gap after stream 0, but still 1 ms short for stream 1.
    burst(kOther, 0, 10);
    burst(kOther, 1, 10);
    EXPECT_EQ(key_reqs(), (std::vector<std::pair<uint32_t, int>>{{kOther, 0}})) << "stream 1 was asked 1 ms later";
    clock.advance(1);
    burst(kOther, 1, 10);
    EXPECT_EQ(key_reqs(), (std::vector<std::pair<uint32_t, int>>{{kOther, 1}}));
    service_video_streams_cleanup(nullptr, &ch->video_stream_q, true);
}

TEST_F(VideoRx, ServerFeedbackNeedsSignatureAndFiveBytes)
{
    struct server_case {
        bytes payload;
        size_t key_reqs;
    };
    const std::vector<server_case> cases = {
        {{0xAA, 0xAA, 0x03, 0}, 0},        // 4 bytes
        {{0xAB, 0xAA, 0x03, 0, 0}, 0},     // signature
        {{0xAA, 0xAA, 0x83, 0, 0}, 1},     // type 3 (high bit ignored)
        {{0xAA, 0xAA, 0x09, 0, 0, 0}, 0},  // unknown type
    };
    for (const auto &c : cases) {
        // A second between cases so pacing cannot hide a request that should pass.
        clock.advance(1000);
        PVelmoRTCPToClient rec;
        huro_init_typed_obj(&PVelmoRTCPToClient_struct_type, &rec);
        rec.uid = 0;
        huro_dynamic_bytes_copy_data(&rec.payload, c.payload.data(), c.payload.size());
        handle_PVelmoRTCPToClient(ch, &rec, clock.now());
        huro_fini_typed_obj(&PVelmoRTCPToClient_struct_type, &rec);
        EXPECT_EQ(key_reqs().size(), c.key_reqs);
    }
}

TEST_F(VideoRx, ReceiverFeedbackFromAStrangerDoesNotReachTheController)
{
    ch->bandwidth_est_opt.enable_bandwidth_est = true;
    ch->bandwidth_est_opt.enable_bandwidth_est_downlink = true;
    // Downlink bandwidth estimation is on and a controller exists, so receiver feedback can be
    // forwarded at all.
    ch->send_side_cc_ = SendSideCongestionController_CreateForChannel(ch, 100000, 2000000, 500000);
    ASSERT_NE(ch->send_side_cc_, nullptr);
    const bytes payload = {0xAA, 0xAA, 0x08, 0x08, 0x00, 0x01, 0, 0, 0, 0x0A, 0x80, 0x00, 0x19};
    // The counter may be nonzero before; only its change is checked.
    const uint64_t before = video_rx_test_feedback_to_cc();
    PVideoRtcpFeedback stranger = _feedback(4242, 4, payload);
    // Feedback from a non-user is accepted as handled but not forwarded.
    EXPECT_TRUE(rtc_video_handle_feedback(ch, &stranger, clock.now()));
    EXPECT_EQ(video_rx_test_feedback_to_cc(), before);
    channel_get_rtc_user(ch, kPeer);
    PVideoRtcpFeedback member = _feedback(kPeer, 4, payload);
    EXPECT_TRUE(rtc_video_handle_feedback(ch, &member, clock.now()));
    EXPECT_EQ(video_rx_test_feedback_to_cc(), before + 1);
    PVideoRtcpFeedback other = _feedback(kPeer, 200, payload);
    // An unknown kind is not handled and returns false.
    EXPECT_FALSE(rtc_video_handle_feedback(ch, &other, clock.now()));
    for (auto *fb : {&stranger, &member, &other}) huro_fini_typed_obj(&PVideoRtcpFeedback_struct_type, fb);
    // The controller is destroyed and the pointer cleared before the fixture tears down.
    SendSideCongestionController_Destroy(ch->send_side_cc_);
    ch->send_side_cc_ = nullptr;
}

TEST_F(VideoRx, PublicKeyFrameRequestAsksTheNamedStream)
{
    // kPeer is not a user yet, so the request fails.
    EXPECT_EQ(channel_request_video_key_frame(ch, kPeer, 0, clock.now()), -1);  // no such user yet
    frame(1, 0, 1, true);
    frames();
    // kPeer now has stream 0, so one intra request goes out to it.
    EXPECT_EQ(channel_request_video_key_frame(ch, kPeer, 0, clock.now()), 0);
    EXPECT_EQ(channel_request_video_key_frame(ch, 0, 1, clock.now()), 0);  // no stream 1: nothing
    const auto intra = sent(DREM_URI_VIDEO_RTCP_FEEDBACK);
    ASSERT_EQ(intra.size(), 1u);
    EXPECT_EQ(intra[0].peer_uid, kPeer);
    // The same bit 0 as when a key frame is lost: the stream now accepts only a key frame.
    EXPECT_EQ(stream()->s_flags & 1u, 1u);
}

}  // namespace

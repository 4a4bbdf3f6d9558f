/*
 * Tests the video paced sender, which queues a frame's packets in a ring and releases them in 20
 * ms slots under a byte budget derived from the target bitrate. The fixture drives a manual
 * millisecond clock, g_tick_ms, both as the now argument and through the platform tick hook. Every
 * packet the sender hands to _record_xfer is recorded into a Channel together with its header
 * fields. The cases cover the budget arithmetic, overflow and timeout flushes that force a wait
 * for a key frame, payload ownership, frames too large for the ring, statistics that reset once
 * read, and the log lines these paths write.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "huro_time.h"
#include "paced_sender.h"
#include "rtc_log.h"

namespace {

// Bitrate given at init: 1024000 * 2.5 / 8 / 50 = 6400 bytes per slot.
constexpr uint32_t kJoinBps = 1024000;

// The statistics read the platform tick themselves; tests drive it by hand.
huro_ts_t g_tick_ms;
// Converts the test's millisecond clock to the nanoseconds the tick hook returns.
uint64_t _test_tick_ns()
{
    return g_tick_ms * 1000000ull;
}

// Snapshot of one handed-over packet: its header fields, payload, end-of-frame and media flags,
// and the time of hand-over.
struct SentPacket {
    uint8_t stream_id;
    uint16_t n_pkts;
    uint16_t subseq;
    uint8_t video_type;
    uint8_t codec;
    uint8_t flags;
    uint8_t protocol_version;
    uint32_t reserved;
    std::string payload;
    uint8_t is_end_of_frame;
    uint8_t is_media;
    huro_ts_t now;
};

// Context passed to init and to the bandwidth-estimation hook; the rate test toggles
// enable_bandwidth_est.
struct Channel {
    int enable_bandwidth_est = 1;
    std::vector<SentPacket> sent;
};

// Records the packet. The payload is copied into the record so later checks do not depend on the
// packet's buffer.
void _record_xfer(void *ctx, uint8_t stream_id, PVideoData4 *p, uint8_t is_end_of_frame, uint8_t is_media,
                  const huro_ts_t *now)
{
    const Video4Header &h = p->header;
    static_cast<Channel *>(ctx)->sent.push_back(
        {stream_id, h.n_pkts, h.subseq, h.video_type, h.codec, h.flags, h.protocol_version, h.reserved,
         std::string(static_cast<const char *>(p->payload.values), p->payload.count), is_end_of_frame, is_media, *now});
}

int _channel_bwe_enabled(void *ctx)
{
    return static_cast<Channel *>(ctx)->enable_bandwidth_est;
}

// Packets of one frame as the packetiser hands them over: owned byte strings.
class Frame {
   public:
    // Packet j is filled with 'a' + j % 26, so the order in which packets leave can be checked
    // from their payloads.
    Frame(uint16_t n_pkts, uint16_t pkt_size) : pkts_(n_pkts)
    {
        for (uint16_t j = 0; j < n_pkts; ++j) {
            std::string bytes(pkt_size, static_cast<char>('a' + j % 26));
            huro_dynamic_array_init(&pkts_[j]);
            huro_dynamic_bytes_add_data(&pkts_[j], bytes.data(), bytes.size());
        }
    }
    // Finalises every entry. Entries the sender took over are already emptied (zero count, null
    // values).
    ~Frame()
    {
        for (auto &p : pkts_) huro_fini_typed_obj(&huro_dynamic_bytes_type, &p);
    }
    quon_bytes_t *data() { return pkts_.data(); }
    uint16_t size() const { return static_cast<uint16_t>(pkts_.size()); }
    const quon_bytes_t &operator[](size_t i) const { return pkts_[i]; }

   private:
    std::vector<quon_bytes_t> pkts_;
};

class PacedSenderTest : public ::testing::Test {
   protected:
    void SetUp() override
    {
        // Set before init so that next_slot_should_at starts at 1000.
        g_tick_ms = 1000;
        huro_time_set_test_tick(_test_tick_ns);
        video_paced_sender_set_bwe_enabled_hook(_channel_bwe_enabled);
        sender_ = std::make_unique<video_paced_sender_t>();
        // Hooks are installed before init, so the sender reads the test clock and the channel's
        // bandwidth-estimation flag from the start.
        video_paced_sender_init(sender_.get(), _record_xfer, &channel_, kJoinBps, &g_tick_ms);
    }
    void TearDown() override
    {
        // fini runs while the hooks are still installed; they are cleared afterwards so other
        // tests see the real clock.
        video_paced_sender_fini(sender_.get());
        video_paced_sender_set_bwe_enabled_hook(nullptr);
        huro_time_set_test_tick(nullptr);
    }

    uint8_t insert(Frame &f, bool key, uint8_t *ovfl = nullptr, const fec_info_t *fec = nullptr, uint8_t stream = 0,
                   int copy = 0)
    {
        // Codec 2, the current tick as both now and capture time. copy 0 hands the payloads over
        // to the sender.
        return video_paced_sender_insert(sender_.get(), f.data(), f.size(), key ? 1 : 0, stream, 2, fec, copy,
                                         &g_tick_ms, &g_tick_ms, ovfl);
    }
    // One channel tick at the current test time; the number of packets it handed over.
    size_t tick(uint8_t *timeout = nullptr)
    {
        // The number of packets one send call handed over is the growth of the recorded list.
        const size_t before = channel_.sent.size();
        video_paced_sender_send(sender_.get(), &g_tick_ms, timeout);
        return channel_.sent.size() - before;
    }

    Channel channel_;
    std::unique_ptr<video_paced_sender_t> sender_;
};

TEST_F(PacedSenderTest, RateIsTwoAndAHalfTimesTheTargetSplitInto50Slots)
{
    const struct {
        int bwe_on;
        uint32_t bps;
        uint32_t want_bps, want_bytes_per_sec, want_bytes_per_slot;
    } cases[] = {
        {1, 1024000, 1024000, 320000, 6400},     {0, 1024000, 104857600, 32768000, 655360},
        {0, 50000, 104857600, 32768000, 655360}, {1, 104857600, 104857600, 32768000, 655360},
        {1, 90000, 90000, 28125, 562},           {1, 0, 0, 0, 0},
    };
    // Bytes per second = bps * 2.5 / 8 and per slot = that / 50. 90000 gives 28125 and 562
    // (rounded down). With estimation off, 104857600 bps is used whatever is asked.
    for (const auto &c : cases) {
        channel_.enable_bandwidth_est = c.bwe_on;
        video_paced_sender_update_bw(sender_.get(), c.bps);
        EXPECT_EQ(sender_->bps, c.want_bps) << c.bps;
        EXPECT_EQ(sender_->n_bytes_per_sec, c.want_bytes_per_sec) << c.bps;
        EXPECT_EQ(sender_->n_bytes_per_slot, c.want_bytes_per_slot) << c.bps;
    }
}

TEST_F(PacedSenderTest, InitStartsInDropModeAtTheJoinRateWithoutTouchingNeedKeyFrame)
{
    // A fresh sender starts in drop mode with its first slot due at the current tick.
    EXPECT_EQ(sender_->drop_mode, 1);
    EXPECT_EQ(sender_->n_bytes_per_slot, 6400u);
    EXPECT_EQ(sender_->next_slot_should_at, 1000u);
    sender_->need_key_frame = 1;
    // Re-init keeps need_key_frame as it was.
    video_paced_sender_init(sender_.get(), _record_xfer, &channel_, kJoinBps, &g_tick_ms);
    EXPECT_EQ(sender_->need_key_frame, 1);
}

TEST_F(PacedSenderTest, KeyFrameOf20PacketsLeavesInSlotsCarryingTheOvershoot)
{
    Frame f(20, 1200);
    ASSERT_EQ(insert(f, true), 1);
    std::vector<size_t> per_slot;
    std::vector<int32_t> overuse;
    while (sender_->n_pkts_remain > 0) {
        // One tick at each slot start; the tick 10 ms later must send nothing.
        per_slot.push_back(tick());
        overuse.push_back(sender_->n_bytes_overused_last_slot);
        g_tick_ms += 10;
        EXPECT_EQ(tick(), 0u) << "a slot is 20 ms";
        g_tick_ms += 10;
    }
    // Budget 6400: 6 * 1200 = 7200 overshoots by 800, so the next budget is 5600 and 5 packets
    // overshoot by 400. Then 6000 takes 5 exactly, and the last 4 fit.
    EXPECT_EQ(per_slot, (std::vector<size_t>{6, 5, 5, 4}));
    EXPECT_EQ(overuse, (std::vector<int32_t>{800, 400, 0, 0}));
    EXPECT_EQ(sender_->n_bytes_remain, 0u);

    ASSERT_EQ(channel_.sent.size(), 20u);
    for (uint16_t j = 0; j < 20; ++j) {
        const SentPacket &p = channel_.sent[j];
        EXPECT_EQ(p.subseq, j);
        EXPECT_EQ(p.n_pkts, 20);
        EXPECT_EQ(p.is_end_of_frame, j == 19);
        EXPECT_EQ(p.is_media, 1);
        EXPECT_EQ(p.video_type, 0x00);
        EXPECT_EQ(p.codec, 2);
        // These fixed header values are pinned as the sender writes them for this input.
        EXPECT_EQ(p.flags, 0x18);
        EXPECT_EQ(p.protocol_version, 10);
        EXPECT_EQ(p.reserved, 0u);
        EXPECT_EQ(p.payload, std::string(1200, static_cast<char>('a' + j)));
    }
}

TEST_F(PacedSenderTest, HeaderCarriesStreamFrameTypeAndFecInfo)
{
    Frame f(5, 100);
    const fec_info_t fec = {2, 3, 5, kRsfec};
    // The FEC info and stream id 0x21 are carried into every packet's header.
    ASSERT_EQ(insert(f, false, nullptr, &fec, 0x21), 1);
    tick();
    ASSERT_EQ(channel_.sent.size(), 5u);
    for (uint16_t j = 0; j < 5; ++j) {
        // A non-key frame adds 0x10, and the low four bits hold the stream id: 0x21 gives 0x11.
        EXPECT_EQ(channel_.sent[j].video_type, 0x11) << "non-key, stream id masked to 4 bits";
        EXPECT_EQ(channel_.sent[j].stream_id, 0x21);
        EXPECT_EQ(channel_.sent[j].reserved, (2u << 8) | (2u << 3));
        // Only the first three packets are marked as media.
        EXPECT_EQ(channel_.sent[j].is_media, j < 3);
    }
}

TEST_F(PacedSenderTest, TakesPayloadsOverOrCopiesThem)
{
    Frame taken(2, 10), copied(2, 10);
    ASSERT_EQ(insert(taken, true, nullptr, nullptr, 0, 0), 1);
    ASSERT_EQ(insert(copied, false, nullptr, nullptr, 0, 1), 1);
    // With copy 0 the caller's entries are emptied; with copy 1 they keep their bytes.
    EXPECT_EQ(taken[0].count, 0);
    EXPECT_EQ(taken[0].values, nullptr);
    EXPECT_EQ(copied[0].count, 10);
    EXPECT_EQ(std::string(static_cast<const char *>(copied[1].values), 10), std::string(10, 'b'));
    // Four packets of 10 bytes each are queued.
    EXPECT_EQ(sender_->n_bytes_remain, 40u);
    tick();
    ASSERT_EQ(channel_.sent.size(), 4u);
    EXPECT_EQ(channel_.sent[3].payload, std::string(10, 'b'));
}

TEST_F(PacedSenderTest, FullQueueRefusesNonKeyFramesUntilTheNextKeyFrame)
{
    // 470 packets leave 10 of the queue's 480 places, the limit the overflow log reports.
    Frame queued(470, 100);
    ASSERT_EQ(insert(queued, true), 1);
    uint8_t ovfl = 0;

    Frame late(15, 100);
    // 470 + 15 exceeds 480, so the non-key frame is refused and a key frame is awaited.
    EXPECT_EQ(insert(late, false, &ovfl), 0);
    EXPECT_EQ(sender_->need_key_frame, 1);
    EXPECT_EQ(sender_->n_pkts_remain, 470u);
    EXPECT_EQ(ovfl, 0);
    EXPECT_EQ(late[0].count, 100) << "a refused frame stays the caller's";

    Frame small(1, 100);
    EXPECT_EQ(insert(small, false, &ovfl), 0) << "refused while a key frame is awaited, though it fits";
    EXPECT_EQ(sender_->n_pkts_remain, 470u);

    Frame key(15, 100);
    // A key frame flushes the full queue, reports the overflow through ovfl and takes the emptied
    // queue.
    EXPECT_EQ(insert(key, true, &ovfl), 1);
    EXPECT_EQ(ovfl, 1);
    EXPECT_EQ(sender_->need_key_frame, 0);
    EXPECT_EQ(sender_->n_pkts_remain, 15u);
    EXPECT_EQ(sender_->n_bytes_remain, 1500u);
    EXPECT_TRUE(channel_.sent.empty()) << "drop mode discards the emptied queue";

    Frame next(3, 100);
    EXPECT_EQ(insert(next, false, &ovfl), 1);
    EXPECT_EQ(sender_->n_pkts_remain, 18u);
    // 18 * 100 = 1800 bytes fit one 6400-byte slot, but the flush already used this slot's send.
    EXPECT_EQ(tick(), 0u) << "the flush used up this slot";
    g_tick_ms += 20;
    ASSERT_EQ(tick(), 18u);
    EXPECT_EQ(channel_.sent.front().subseq, 0);
    EXPECT_EQ(channel_.sent.front().video_type, 0x00);
    // The first packet belongs to the key frame (0x00) and the last to the non-key frame (0x10).
    EXPECT_EQ(channel_.sent.back().video_type, 0x10);
}

TEST_F(PacedSenderTest, KeyFrameThatFitsClearsNeedKeyFrameWithoutOverflow)
{
    sender_->need_key_frame = 1;
    Frame key(4, 100);
    uint8_t ovfl = 0;
    EXPECT_EQ(insert(key, true, &ovfl), 1);
    EXPECT_EQ(ovfl, 0);
    EXPECT_EQ(sender_->need_key_frame, 0);
}

TEST_F(PacedSenderTest, FrameOf600PacketsBypassesTheRing)
{
    Frame key(600, 50);
    uint8_t ovfl = 0;
    // 600 packets exceed the 480-place queue, so they are handed to the callback during insert.
    EXPECT_EQ(insert(key, true, &ovfl), 1);
    ASSERT_EQ(channel_.sent.size(), 600u) << "sent inside the insert call";
    for (size_t j = 0; j < 600; ++j) {
        EXPECT_EQ(channel_.sent[j].subseq, j);
        EXPECT_EQ(channel_.sent[j].n_pkts, 600);
        EXPECT_EQ(channel_.sent[j].is_end_of_frame, j == 599);
    }
    EXPECT_EQ(sender_->n_pkts_remain, 0u);
    EXPECT_EQ(ovfl, 0);
    EXPECT_EQ(key[0].count, 0) << "payloads taken over";

    Frame delta(600, 50);
    // A non-key frame that large is refused, and a key frame is then awaited.
    EXPECT_EQ(insert(delta, false, &ovfl), 0);
    EXPECT_EQ(sender_->need_key_frame, 1);
    EXPECT_EQ(channel_.sent.size(), 600u);
}

TEST_F(PacedSenderTest, BypassedKeyFrameEndsTheWaitForAKeyFrame)
{
    sender_->need_key_frame = 1;
    Frame key(600, 50);
    EXPECT_EQ(insert(key, true), 1);
    EXPECT_EQ(sender_->need_key_frame, 0);
    Frame delta(2, 50);
    EXPECT_EQ(insert(delta, false), 1);
}

TEST_F(PacedSenderTest, OldestPacketTimesOutAfter1000Ms)
{
    // 100 * 1200 bytes are queued. At 999 ms the first slot sends 6 (7200 bytes) and leaves 94.
    // From 1000 ms on, the oldest packet has timed out, and the whole queue is discarded unsent.
    const struct {
        huro_ts_t waited;
        uint8_t want_timeout;
        size_t want_sent;
        uint32_t want_left;
    } cases[] = {
        {999, 0, 6, 94},
        {1000, 1, 0, 0},
        {5000, 1, 0, 0},
    };
    for (const auto &c : cases) {
        channel_.sent.clear();
        g_tick_ms = 1000;
        // Re-initialised for each case and finalised at the end of it, so every case starts from
        // an empty queue at tick 1000.
        video_paced_sender_init(sender_.get(), _record_xfer, &channel_, kJoinBps, &g_tick_ms);
        Frame f(100, 1200);
        ASSERT_EQ(insert(f, true), 1);
        g_tick_ms += c.waited;
        uint8_t timeout = 0;
        EXPECT_EQ(tick(&timeout), c.want_sent) << c.waited;
        EXPECT_EQ(timeout, c.want_timeout) << c.waited;
        EXPECT_EQ(sender_->n_pkts_remain, c.want_left) << c.waited;
        video_paced_sender_fini(sender_.get());
    }
}

// Frames queued behind the discarded ones refer to them, so non-key frames wait for a key frame.
TEST_F(PacedSenderTest, TimedOutQueueIsDiscardedAndNonKeyFramesWaitForAKeyFrame)
{
    Frame key(100, 1200);
    ASSERT_EQ(insert(key, true), 1);
    g_tick_ms += 1000;
    uint8_t timeout = 0;
    tick(&timeout);
    ASSERT_EQ(timeout, 1);
    EXPECT_EQ(sender_->n_bytes_remain, 0u);
    // After a timeout the queue is empty and a key frame is required.
    EXPECT_EQ(sender_->need_key_frame, 1);

    Frame delta(2, 100);
    // Frames queued after a discarded queue would refer to packets that never left, so non-key
    // frames are refused until a key frame arrives.
    EXPECT_EQ(insert(delta, false), 0);
    Frame next_key(2, 100);
    EXPECT_EQ(insert(next_key, true), 1);
    g_tick_ms += 20;
    EXPECT_EQ(tick(), 2u);
}

TEST_F(PacedSenderTest, IdleSenderSendsTheFirstInsertOnTheNextTick)
{
    Frame first(1, 500);
    ASSERT_EQ(insert(first, true), 1);
    // A first insert into an idle sender leaves on the very next tick.
    EXPECT_EQ(tick(), 1u);
    const huro_ts_t next_slot = sender_->next_slot_should_at;
    for (int i = 0; i < 200; ++i) {
        g_tick_ms += 20;
        EXPECT_EQ(tick(), 0u);
    }
    // Ticks over an empty queue do not advance next_slot_should_at.
    EXPECT_EQ(sender_->next_slot_should_at, next_slot) << "an empty queue leaves the slot clock alone";

    g_tick_ms += 7;
    Frame later(3, 500);
    ASSERT_EQ(insert(later, false), 1);
    g_tick_ms += 13;
    // After the idle stretch the slot clock restarts at the current tick instead of catching up
    // over the missed slots.
    EXPECT_EQ(tick(), 3u);
    EXPECT_EQ(sender_->next_slot_should_at, g_tick_ms);
}

TEST_F(PacedSenderTest, StatisticsGiveTheAverageOnceThenZero)
{
    g_tick_ms = 2000;
    // Capture time is 10 ms before insert, to tell the two delay figures apart.
    const huro_ts_t capture = 1990;
    Frame f(2, 100);
    ASSERT_EQ(video_paced_sender_insert(sender_.get(), f.data(), f.size(), 1, 0, 2, nullptr, 0, &g_tick_ms, &capture,
                                        nullptr),
              1);
    g_tick_ms = 2030;
    EXPECT_EQ(tick(), 2u);

    // -1 shows whether the call wrote avg_delay.
    paced_sender_stats_t stats = {-1};
    video_paced_sender_get_statistics(sender_.get(), &stats);
    // avg_delay measures insert to send: 2030 - 2000 = 30.
    EXPECT_EQ(stats.avg_delay, 30);
    video_paced_sender_get_statistics(sender_.get(), &stats);
    // Reading the statistics resets them, so a second read gives 0; a null pointer is accepted.
    EXPECT_EQ(stats.avg_delay, 0);
    video_paced_sender_get_statistics(sender_.get(), nullptr);

    uint32_t process_ms = 99;
    video_paced_sender_get_video_frame_stats(sender_.get(), &process_ms);
    // The frame figure measures capture to send: 2030 - 1990 = 40, and it also resets once read.
    EXPECT_EQ(process_ms, 40u);
    video_paced_sender_get_video_frame_stats(sender_.get(), &process_ms);
    EXPECT_EQ(process_ms, 0u);
    video_paced_sender_get_video_frame_stats(sender_.get(), nullptr);
}

TEST_F(PacedSenderTest, EmptyFrameIsRefused)
{
    Frame none(0, 0);
    quon_bytes_t dummy = {0, 0, nullptr};
    // A frame of zero packets is refused and nothing is queued.
    EXPECT_EQ(video_paced_sender_insert(sender_.get(), &dummy, 0, 1, 0, 2, nullptr, 0, &g_tick_ms, &g_tick_ms, nullptr),
              0);
    EXPECT_EQ(sender_->n_pkts_remain, 0u);
}

// A flush empties the queue even when some of it is zero-length packets.
TEST_F(PacedSenderTest, FlushEmptiesAQueueHoldingZeroLengthPackets)
{
    Frame f(3, 0);
    ASSERT_EQ(insert(f, true), 1);
    // Zero-length packets are not sent by a tick, but a flush removes them all the same.
    EXPECT_EQ(tick(), 0u) << "no bytes, no budget";
    video_paced_sender_flush(sender_.get(), &g_tick_ms);
    EXPECT_EQ(sender_->n_pkts_remain, 0u);
}

TEST_F(PacedSenderTest, FiniReleasesQueuedPacketsAndRingWrapsAround)
{
    // A backlog of 100 packets while 64 arrive and 64 leave per slot: the ring indices wrap past
    // the end several times. ASan reports any packet left behind by fini.
    Frame backlog(100, 100);
    ASSERT_EQ(insert(backlog, true), 1);
    uint16_t wraps = 0, last_first = 0;
    for (int round = 0; round < 30; ++round) {
        Frame f(64, 100);
        ASSERT_EQ(insert(f, false), 1);
        g_tick_ms += 20;
        // 64 * 100 = 6400 bytes is exactly one slot's budget, so every slot sends 64 and the
        // backlog stays at 100.
        ASSERT_EQ(tick(), 64u);
        ASSERT_EQ(sender_->n_pkts_remain, 100u);
        // A drop in the index of the first packet means it wrapped past the end of the ring.
        if (sender_->index_first_pkt < last_first) wraps++;
        last_first = sender_->index_first_pkt;
    }
    EXPECT_GE(wraps, 3);
    // subseq steps by one within a frame and returns to 0 at a frame boundary through the modulo
    // n_pkts.
    for (size_t i = 1; i < channel_.sent.size(); ++i)
        ASSERT_EQ(channel_.sent[i].subseq, (channel_.sent[i - 1].subseq + 1) % channel_.sent[i - 1].n_pkts) << i;
}

TEST_F(PacedSenderTest, NoCallbackMeansPacketsAreDroppedQuietly)
{
    // With a null callback, tick dequeues the packets without handing any over.
    video_paced_sender_init(sender_.get(), nullptr, &channel_, kJoinBps, &g_tick_ms);
    Frame f(3, 100);
    ASSERT_EQ(insert(f, true), 1);
    EXPECT_EQ(tick(), 0u);
    EXPECT_EQ(sender_->n_pkts_remain, 0u);
}

std::vector<std::string> g_log_lines;

// Formats into a 1024-byte buffer, so longer lines are stored truncated; the full vsnprintf length
// is returned.
int _capture_log(const char *fmt, ...)
{
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    g_log_lines.emplace_back(buf);
    return n;
}

// Matches text anywhere in any captured line.
bool _logged(const std::string &text)
{
    for (const auto &line : g_log_lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// The lines a reader of the SDK log relies on, with their levels and modules.
class PacedSenderLogTest : public PacedSenderTest {
   protected:
    void SetUp() override
    {
        // The base SetUp runs first so the sender exists before logging is set up.
        PacedSenderTest::SetUp();
        // The log is given a fresh temporary directory; TearDown removes it.
        char dir[] = "paced_sender_log.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        log_config_t cfg{};
        cfg.log_level = RTC_LOG_DEBUG;
        cfg.log_path = dir_.c_str();
        cfg.log_printf = _capture_log;
        ASSERT_EQ(__service_init_log(&cfg), 0);
        // Lines written during log initialisation are dropped so only lines from the test are
        // examined.
        g_log_lines.clear();
    }
    void TearDown() override
    {
        // Logging is shut down before the directory is removed and before the sender is finalised.
        __service_fini_log();
        rmdir(dir_.c_str());
        PacedSenderTest::TearDown();
    }
    std::string dir_;
};

TEST_F(PacedSenderLogTest, OverflowTimeoutAndMisuseAreLogged)
{
    Frame queued(470, 10), late(15, 10);
    insert(queued, true);
    insert(late, false);
    // The overflow warning carries the wrn level, the snd_vid module and the function name.
    EXPECT_TRUE(_logged("[wrn][snd_vid][video_paced_sender_insert:")) << g_log_lines.size();
    EXPECT_TRUE(_logged("] Sender flush (n_pkts 470 + 15 will overflow pace queue 480)\n"));

    g_tick_ms += 1000;
    tick();
    // A timeout flush logs the timed-out queue index and then the number of packets discarded.
    EXPECT_TRUE(_logged("] flush pace buffer because pace index 0 has timed out\n"));
    EXPECT_TRUE(_logged("] Sender flush 470 pkts\n"));

    quon_bytes_t none = {0, 0, nullptr};
    video_paced_sender_insert(sender_.get(), &none, 0, 1, 0, 2, nullptr, 0, &g_tick_ms, &g_tick_ms, nullptr);
    // The zero-packet error is logged with the err level and no module bracket.
    EXPECT_TRUE(_logged("[err][video_paced_sender_insert:")) << "no module bracket";
    EXPECT_TRUE(_logged("] pkts num should not be zero\n"));

    video_paced_sender_get_statistics(sender_.get(), nullptr);
    EXPECT_TRUE(_logged("[wrn][snd_vid][video_paced_sender_get_statistics:"));
    // A null statistics pointer is logged as a warning naming the pointer.
    EXPECT_TRUE(_logged("paced sender stat: (nil)\n"));
}

}  // namespace

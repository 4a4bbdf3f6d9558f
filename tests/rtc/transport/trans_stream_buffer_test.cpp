/*
 * Tests a stream slicer for length-prefixed frames, where each frame starts with a two-byte
 * length, low byte first, that counts the whole frame including those two bytes. The slicer
 * fixture wraps one stream buffer, feeds it byte pieces of any size, and records every frame the
 * buffer passes to its callback. pos_ is checked as the number of bytes of an unfinished frame
 * still cached between reads. The cases cover frames split across reads, length fields too short
 * to be valid, a callback that stops delivery or resets the buffer from inside, the cache limit,
 * and random cuts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "transport/trans_stream_buffer.h"

namespace {

using bytes = std::vector<uint8_t>;

// Makes a frame of len bytes, all equal to fill except the first two, which hold len low byte
// first; for example _frame(0x0123, 2) starts 0x23 0x01. len must be at least 2, since both bytes
// are written unconditionally.
bytes _frame(uint16_t len, uint8_t fill)
{
    bytes f(len, fill);
    f[0] = (uint8_t)(len & 0xff);
    f[1] = (uint8_t)(len >> 8);
    return f;
}

// Joins the parts in order, so several frames, or a frame's tail plus more frames, can arrive in a
// single read.
bytes _cat(std::initializer_list<bytes> parts)
{
    bytes all;
    for (const bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A stream buffer that records every frame it delivers; optionally stops after `stop_after` frames
// the way a transport does when its owner lets go of it.
struct slicer {
    slicer() { sb = trans_stream_buffer_create(&slicer::_on_frame, this); }
    ~slicer() { trans_stream_buffer_destroy(sb); }
    int feed(const bytes &piece) { return trans_stream_buffer_receive(sb, piece.data(), piece.size()); }

    // Copies each frame, optionally resets the buffer from inside the callback, and returns -1
    // once the count reaches stop_after; with the default 0 that never matches, because the count
    // is already at least 1 after the copy.
    static int _on_frame(void *owner, const uint8_t *frame, size_t len)
    {
        auto *self = static_cast<slicer *>(owner);
        self->frames.emplace_back(frame, frame + len);
        if (self->reset_inside) trans_stream_buffer_reset(self->sb);
        return self->frames.size() == self->stop_after ? -1 : 0;
    }

    stream_buffer_t *sb;
    std::vector<bytes> frames;
    size_t stop_after = 0;
    bool reset_inside = false;
};

TEST(StreamSlicing, TwoFramesInOneRead)
{
    slicer s;
    const bytes a = _frame(6, 1), b = _frame(40, 2);
    EXPECT_EQ(0, s.feed(_cat({a, b})));
    ASSERT_EQ(2u, s.frames.size());
    EXPECT_EQ(a, s.frames[0]);
    EXPECT_EQ(b, s.frames[1]);
    // Both frames ended exactly at the end of the read, so nothing is left cached.
    EXPECT_EQ(0u, s.sb->pos_);
}

TEST(StreamSlicing, FrameOverThreeReadsIsDeliveredOnceAtItsLastByte)
{
    slicer s;
    const bytes f = _frame(300, 7);
    // 100 and then 199 bytes are cached without delivery; only the 300th byte completes the frame.
    EXPECT_EQ(0, s.feed(bytes(f.begin(), f.begin() + 100)));
    EXPECT_EQ(0, s.feed(bytes(f.begin() + 100, f.begin() + 299)));
    EXPECT_TRUE(s.frames.empty());
    EXPECT_EQ(0, s.feed(bytes(f.begin() + 299, f.end())));
    ASSERT_EQ(1u, s.frames.size());
    EXPECT_EQ(f, s.frames[0]);
}

TEST(StreamSlicing, LengthFieldSplitAcrossReads)
{
    slicer s;
    const bytes a = _frame(10, 1), b = _frame(0x0123, 2);
    bytes first = a;
    first.push_back(b[0]);  // one byte into the next frame's length field
    EXPECT_EQ(0, s.feed(first));
    ASSERT_EQ(1u, s.frames.size());
    // Only the low byte of b's length is cached; the next read supplies the high byte and the rest
    // of b.
    EXPECT_EQ(1u, s.sb->pos_);
    EXPECT_EQ(0, s.feed(bytes(b.begin() + 1, b.end())));
    ASSERT_EQ(2u, s.frames.size());
    EXPECT_EQ(b, s.frames[1]);
}

// Hostile length fields: 0 and 1..5 can never start a frame.
TEST(StreamSlicing, ShortLengthFieldsTable)
{
    // bad_frame is 8 bytes whose length field reads as bad; each block puts it at a different
    // place in the read.
    for (uint16_t bad = 0; bad < 6; ++bad) {
        const bytes good = _frame(8, 3);
        bytes bad_frame = {(uint8_t)bad, 0, 9, 9, 9, 9, 9, 9};
        {
            // The stream has lost its frame boundary; the TCP transport closes the connection on -1.
            SCOPED_TRACE("at the start of a read, empty cache: the whole read is dropped");
            slicer s;
            EXPECT_EQ(-1, s.feed(_cat({bad_frame, good})));
            EXPECT_TRUE(s.frames.empty()) << bad;
            EXPECT_EQ(0u, s.sb->pos_);
        }
        {
            SCOPED_TRACE("after a complete frame: that frame is delivered, the rest dropped");
            slicer s;
            // The frame before the bad length is still delivered; the bad piece and the good frame
            // after it are discarded.
            EXPECT_EQ(-1, s.feed(_cat({good, bad_frame, good})));
            EXPECT_EQ(1u, s.frames.size()) << bad;
            EXPECT_EQ(0u, s.sb->pos_);
        }
        {
            SCOPED_TRACE("inside the cache: the cache is emptied");
            slicer s;
            const bytes big = _frame(100, 4);
            // Half of a 100-byte frame is cached first, so the bad length is met while completing
            // from the cache.
            EXPECT_EQ(0, s.feed(bytes(big.begin(), big.begin() + 50)));
            bytes rest(big.begin() + 50, big.end());
            EXPECT_EQ(-1, s.feed(_cat({rest, bad_frame, good})));
            EXPECT_EQ(1u, s.frames.size()) << bad;
            EXPECT_EQ(big, s.frames[0]);
            EXPECT_EQ(0u, s.sb->pos_);
        }
    }
}

TEST(StreamSlicing, OwnerGoingAwayStopsDelivery)
{
    const bytes f = _frame(6, 5);
    // Either way the callback's -1 after the first frame stops delivery: the remaining whole
    // frames are dropped, feed still returns 0, and nothing stays cached.
    for (bool cached : {false, true}) {
        slicer s;
        s.stop_after = 1;
        if (cached) {
            EXPECT_EQ(0, s.feed(bytes(f.begin(), f.begin() + 3)));
            EXPECT_EQ(0, s.feed(_cat({bytes(f.begin() + 3, f.end()), f, f})));
        } else {
            EXPECT_EQ(0, s.feed(_cat({f, f, f})));
        }
        EXPECT_EQ(1u, s.frames.size()) << cached;
        EXPECT_EQ(0u, s.sb->pos_) << cached;
    }
    // A reset inside the first callback discards the rest of that read, the second whole frame and
    // the 4 trailing bytes included.
    slicer r;
    r.reset_inside = true;
    EXPECT_EQ(0, r.feed(_cat({f, f, bytes(f.begin(), f.begin() + 4)})));
    EXPECT_EQ(1u, r.frames.size());
    EXPECT_EQ(0u, r.sb->pos_);
}

TEST(StreamSlicing, CacheLimit)
{
    slicer s;
    s.sb->max_size_ = 64;
    const bytes big = _frame(100, 6);
    EXPECT_EQ(0, s.feed(bytes(big.begin(), big.begin() + 60)));
    // With 60 of the 64 bytes used, only 4 of the offered 40 are taken; once full, nothing more is
    // accepted.
    EXPECT_EQ(4u, trans_stream_buffer_cache_data(s.sb, big.data() + 60, 40));
    EXPECT_EQ(0u, trans_stream_buffer_cache_data(s.sb, big.data() + 64, 36));
    EXPECT_EQ(64u, s.sb->pos_);
}

// 10,000 random frame sequences cut at random points: the same frames come out, in order.
TEST(StreamSlicing, RandomCutsDeliverIdenticalFrames)
{
    // A fixed seed makes every run replay the same sequences and cuts.
    std::mt19937 rng(20261214);
    for (int round = 0; round < 10000; ++round) {
        std::vector<bytes> sent;
        bytes stream;
        const int n = 1 + (int)(rng() % 12);
        for (int i = 0; i < n; ++i) {
            // About 1 in 50 frames has the minimum length 6, 1 in 50 any length up to 65535 (6 +
            // 65529), and the rest 6 to 305 bytes.
            const uint32_t kind = rng() % 50;
            const uint16_t len = kind == 0   ? 6
                                 : kind == 1 ? (uint16_t)(6 + rng() % 65530)
                                             : (uint16_t)(6 + rng() % 300);
            bytes f(len);
            for (auto &b : f) b = (uint8_t)rng();
            f[0] = (uint8_t)(len & 0xff);
            f[1] = (uint8_t)(len >> 8);
            stream.insert(stream.end(), f.begin(), f.end());
            sent.push_back(std::move(f));
        }
        slicer s;
        for (size_t pos = 0; pos < stream.size();) {
            // A quarter of the pieces are 1 to 8 bytes, so length fields and short frames are
            // often split; the others are up to 4096 bytes.
            const size_t cut = 1 + rng() % (rng() % 4 == 0 ? 8 : 4096);
            const size_t take = std::min(cut, stream.size() - pos);
            ASSERT_EQ(0, s.feed(bytes(stream.begin() + pos, stream.begin() + pos + take)));
            pos += take;
        }
        ASSERT_EQ(sent.size(), s.frames.size()) << round;
        for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i], s.frames[i]) << round << "/" << i;
        ASSERT_EQ(0u, s.sb->pos_);
    }
}

}  // namespace

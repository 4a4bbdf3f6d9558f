/*
 * Tests the byte ring buffer through Ring, which owns one handle. The tests fix its size limits at
 * creation and its all-or-nothing reads, writes, peeks and pulls. They also cover byte order when
 * data wraps past the end of storage, push giving already-read bytes back, expand keeping wrapped
 * data in order, and shrink cutting capacity to one and a half times the stored count. A random
 * test checks 20,000 operations against a std::deque and a tracked capacity.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <numeric>
#include <random>
#include <vector>

#include "ringbuf/ringbuf.h"

namespace {

/* Owns one ring buffer. */
struct Ring {
    // create returns null for a capacity it refuses, and destroy accepts null, so destruction is
    // fine either way.
    explicit Ring(size_t capacity) : h(ringbuf_create(capacity)) {}
    ~Ring() { ringbuf_destroy(h); }
    Ring(const Ring &) = delete;
    Ring &operator=(const Ring &) = delete;

    // Returns the byte count written, or -1 with nothing written if the bytes do not all fit.
    int write(const std::vector<uint8_t> &bytes) { return ringbuf_write(h, bytes.data(), bytes.size()); }
    std::vector<uint8_t> read(size_t n)
    {
        std::vector<uint8_t> out(n);
        // Every read in these tests expects the full count; a short read fails the expectation.
        EXPECT_EQ(ringbuf_read(out.data(), n, h), static_cast<int>(n));
        return out;
    }

    ringbuf_handle_t h;
};

// Consecutive byte values starting at first, wrapping after 255.
std::vector<uint8_t> _bytes(size_t n, uint8_t first)
{
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(RingBuf, CreateRefusesZeroAndOversize)
{
    EXPECT_EQ(ringbuf_create(0), nullptr);
    EXPECT_EQ(ringbuf_create(static_cast<size_t>(-1)), nullptr);  // a negative int from a careless caller
    // INT32_MAX is refused as well.
    EXPECT_EQ(ringbuf_create(size_t{INT32_MAX}), nullptr);
    // A null handle reports size 0.
    EXPECT_EQ(ringbuf_getsize(nullptr), 0);
    EXPECT_EQ(ringbuf_destroy(nullptr), 0);
}

TEST(RingBuf, HoldsExactlyItsCapacity)
{
    // All 2944 bytes fit, so capacity is the full usable byte count.
    Ring r(2944);
    EXPECT_EQ(ringbuf_getsize(r.h), 2944);
    EXPECT_EQ(ringbuf_getfreesize(r.h), 2944);
    EXPECT_EQ(r.write(_bytes(2944, 0)), 2944);
    EXPECT_EQ(ringbuf_getdatasize(r.h), 2944);
    EXPECT_EQ(ringbuf_getfreesize(r.h), 0);
    // A write to a full buffer fails and leaves the stored count unchanged.
    EXPECT_EQ(r.write({1}), -1);
    EXPECT_EQ(ringbuf_getdatasize(r.h), 2944);
    EXPECT_EQ(r.read(2944), _bytes(2944, 0));

    Ring s(100);
    EXPECT_EQ(s.write(_bytes(101, 0)), -1);  // too long for an empty buffer: nothing written
    EXPECT_EQ(ringbuf_getdatasize(s.h), 0);
}

TEST(RingBuf, WrapsInOrderAndPeekMatchesRead)
{
    Ring r(10);
    EXPECT_EQ(r.write(_bytes(8, 0)), 8);
    EXPECT_EQ(r.read(6), _bytes(6, 0));
    // After 8 written and 6 read, the 2 unread bytes plus these 7 give the 9 expected below.
    EXPECT_EQ(r.write(_bytes(7, 100)), 7);  // runs past the end of the storage
    std::vector<uint8_t> peeked(9);
    // peek does not consume, so the read that follows returns the same nine bytes.
    EXPECT_EQ(ringbuf_peek(peeked.data(), 9, r.h), 9);
    std::vector<uint8_t> want = {6, 7, 100, 101, 102, 103, 104, 105, 106};
    EXPECT_EQ(peeked, want);
    EXPECT_EQ(r.read(9), want);
    EXPECT_EQ(ringbuf_getdatasize(r.h), 0);

    std::vector<uint8_t> out(1);
    // With nothing stored, read, peek and pull of even one byte are all refused.
    EXPECT_EQ(ringbuf_read(out.data(), 1, r.h), -1);
    EXPECT_EQ(ringbuf_peek(out.data(), 1, r.h), -1);
    EXPECT_EQ(ringbuf_pull(r.h, 1), -1);
}

TEST(RingBuf, PullDiscardsAndClearEmpties)
{
    Ring r(16);
    r.write(_bytes(10, 0));
    // pull drops 4 bytes without copying them, so the next read starts at value 4.
    EXPECT_EQ(ringbuf_pull(r.h, 4), 0);
    EXPECT_EQ(r.read(2), (std::vector<uint8_t>{4, 5}));
    EXPECT_EQ(ringbuf_clear(r.h), 0);
    EXPECT_EQ(ringbuf_getdatasize(r.h), 0);
    EXPECT_EQ(ringbuf_getfreesize(r.h), 16);
}

TEST(RingBuf, PushMakesReadBytesReadableAgain)
{
    // Storage of 11 bytes; the positions are set up by writes and reads.
    const struct {
        size_t write1, read1, write2, read2;  // head and tail come out of these
        size_t push;
        int want;
    } cases[] = {
        {8, 6, 0, 0, 6, 0},    // head 8 > tail 6: back to index 0 is allowed
        {8, 6, 0, 0, 7, -1},   // below index 0
        {8, 8, 0, 0, 8, 0},    // empty, head = tail: len <= tail
        {10, 9, 3, 0, 2, 0},   // head 2 < tail 9: 2 + 2 < 9
        {10, 9, 3, 0, 6, 0},   // 2 + 6 < 9
        {10, 9, 3, 0, 7, -1},  // 2 + 7 reaches the write position
    };
    // Each case builds its positions in a fresh Ring(10); e.g. 10 written, 9 read, then 3 written
    // wraps the write position to (10 + 3) mod 11 = 2.
    for (const auto &c : cases) {
        Ring r(10);
        r.write(_bytes(c.write1, 0));
        r.read(c.read1);
        r.write(_bytes(c.write2, 50));
        r.read(c.read2);
        int stored = ringbuf_getdatasize(r.h);
        EXPECT_EQ(ringbuf_push(r.h, c.push), c.want) << c.write1 << "/" << c.read1 << "/" << c.push;
        // A successful push adds push bytes to the stored count; a refused one changes nothing.
        EXPECT_EQ(ringbuf_getdatasize(r.h), stored + (c.want == 0 ? static_cast<int>(c.push) : 0));
    }
    Ring r(10);
    r.write(_bytes(8, 0));
    r.read(6);
    ASSERT_EQ(ringbuf_push(r.h, 3), 0);
    // Pushing 3 after reading 0..5 exposes 3, 4 and 5 again, ahead of the unread 6 and 7.
    EXPECT_EQ(r.read(5), (std::vector<uint8_t>{3, 4, 5, 6, 7}));
}

TEST(RingBuf, ExpandKeepsWrappedBytesInOrder)
{
    Ring r(10);
    r.write(_bytes(8, 0));
    r.read(6);
    r.write(_bytes(7, 100));
    // Expanding to a size that is not larger returns 0 and leaves everything as it was.
    EXPECT_EQ(ringbuf_expand(r.h, 10), 0);  // not larger: nothing changes
    EXPECT_EQ(ringbuf_getsize(r.h), 10);
    EXPECT_EQ(ringbuf_getdatasize(r.h), 9);
    EXPECT_EQ(ringbuf_expand(r.h, 40), 0);
    EXPECT_EQ(ringbuf_getsize(r.h), 40);
    EXPECT_EQ(ringbuf_getdatasize(r.h), 9);
    // Exactly 31 more bytes fit after expanding, and reading them back after the 9 wrapped bytes
    // shows expand kept the order.
    EXPECT_EQ(r.write(_bytes(31, 200)), 31);
    std::vector<uint8_t> want = {6, 7, 100, 101, 102, 103, 104, 105, 106};
    auto more = _bytes(31, 200);
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_EQ(r.read(40), want);
}

TEST(RingBuf, ShrinkToOneAndAHalfOfStored)
{
    Ring empty(10);
    EXPECT_EQ(ringbuf_shrink(empty.h), 0);
    // Shrinking an empty buffer leaves capacity 0: any non-empty write then fails, an empty write
    // returns 0, and expand makes it usable again.
    EXPECT_EQ(ringbuf_getsize(empty.h), 0);
    EXPECT_EQ(empty.write({1}), -1);
    EXPECT_EQ(empty.write({}), 0);
    EXPECT_EQ(ringbuf_expand(empty.h, 5), 0);
    EXPECT_EQ(empty.write(_bytes(5, 1)), 5);

    Ring wrapped(100);
    wrapped.write(_bytes(95, 0));
    wrapped.read(90);
    wrapped.write(_bytes(20, 100));  // 25 stored across the end
    EXPECT_EQ(ringbuf_shrink(wrapped.h), 0);
    // 25 stored × 3 / 2 = 37 in integer arithmetic, which is below 100.
    EXPECT_EQ(ringbuf_getsize(wrapped.h), 37);
    std::vector<uint8_t> want = _bytes(5, 90);
    auto tail = _bytes(20, 100);
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(wrapped.read(25), want);

    Ring small(3);
    EXPECT_EQ(ringbuf_shrink(small.h), 0);  // capacity 3 or less stays
    EXPECT_EQ(ringbuf_getsize(small.h), 3);

    Ring full(10);
    full.write(_bytes(8, 0));
    EXPECT_EQ(ringbuf_shrink(full.h), 0);  // 12 is not below 10
    EXPECT_EQ(ringbuf_getsize(full.h), 10);
}

/* Random writes, reads, peeks, pulls, expands and shrinks against a std::deque. */
TEST(RingBuf, MatchesModelUnderRandomOperations)
{
    // A fixed seed makes every run the same sequence.
    std::mt19937 rng(7);
    Ring r(64);
    std::deque<uint8_t> model;
    size_t capacity = 64;
    uint8_t next = 0;

    for (int op = 0; op < 20000; op++) {
        size_t len = rng() % 48;
        switch (rng() % 8) {
            case 0:
            case 1:
            case 2: {
                std::vector<uint8_t> in(len);
                for (auto &b : in) b = next++;
                bool fits = len <= capacity - model.size();
                ASSERT_EQ(r.write(in), fits ? static_cast<int>(len) : -1);
                if (fits) model.insert(model.end(), in.begin(), in.end());
                // Rolls next back on a refused write, so the bytes in the model always follow on
                // from each other.
                if (!fits) next -= static_cast<uint8_t>(len);
                break;
            }
            case 3:
            case 4: {
                std::vector<uint8_t> out(len);
                bool enough = len <= model.size();
                bool peek = rng() % 2 == 0;
                int got = peek ? ringbuf_peek(out.data(), len, r.h) : ringbuf_read(out.data(), len, r.h);
                ASSERT_EQ(got, enough ? static_cast<int>(len) : -1);
                if (enough) {
                    // The bytes peeked or read must equal the front of the deque.
                    ASSERT_TRUE(std::equal(out.begin(), out.end(), model.begin())) << "op " << op;
                    if (!peek) model.erase(model.begin(), model.begin() + static_cast<long>(len));
                }
                break;
            }
            case 5: {
                bool enough = len <= model.size();
                ASSERT_EQ(ringbuf_pull(r.h, len), enough ? 0 : -1);
                if (enough) model.erase(model.begin(), model.begin() + static_cast<long>(len));
                break;
            }
            case 6: {
                size_t want = rng() % 200;
                ASSERT_EQ(ringbuf_expand(r.h, want), 0);
                // expand always returns 0 and only ever grows the capacity.
                if (want > capacity) capacity = want;
                break;
            }
            default:
                if (rng() % 4 == 0) {
                    ASSERT_EQ(ringbuf_shrink(r.h), 0);
                    size_t shrunk = model.size() * 3 / 2;
                    // Mirrors shrink: it applies only when capacity is above 3 and 1.5 × stored,
                    // rounded down, is smaller; e.g. capacity 64 with 10 stored becomes 15.
                    if (capacity > 3 && shrunk < capacity) capacity = shrunk;
                }
                break;
        }
        // Size, stored count and free space are checked after every operation, whether or not that
        // operation succeeded.
        ASSERT_EQ(ringbuf_getsize(r.h), static_cast<int>(capacity)) << "op " << op;
        ASSERT_EQ(ringbuf_getdatasize(r.h), static_cast<int>(model.size())) << "op " << op;
        ASSERT_EQ(ringbuf_getfreesize(r.h), static_cast<int>(capacity - model.size())) << "op " << op;
    }
}

}  // namespace

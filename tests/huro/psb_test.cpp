/*
 * Checks huro_psb buffers: a block split into headroom, data and tailroom, where put and push grow
 * the data at the back and front, get and pull consume it from the front, and peek reads without
 * consuming. A table drives each bounds case on a 64-byte buffer and compares the three sizes
 * before and after the call. Further tests cover the allocation limit, a buffer with no memory,
 * one frame's life, chains linked through next, and which side releases memory attached to a
 * buffer. PsbPtr frees a whole list through huro_free_psb_list when a test ends.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "huro_mm.h"
#include "huro_psb.h"

namespace {

// A push of this size would turn negative if it were read as a 32-bit signed value.
constexpr size_t k2p31 = size_t{1} << 31;
// Where size_t has 32 bits, the largest value the cases can add to without wrapping stands in for 2^32.
constexpr size_t k2p32 = sizeof(size_t) > 4 ? static_cast<size_t>(uint64_t{1} << 32) : SIZE_MAX - 64;

struct PsbDeleter {
    void operator()(huro_psb_t *p) const { huro_free_psb_list(p); }
};
using PsbPtr = std::unique_ptr<huro_psb_t, PsbDeleter>;

// A 64-byte buffer with `headroom` reserved and `len` bytes of data put behind it.
PsbPtr make_buffer(size_t headroom, size_t len)
{
    // Reserve first, then put, so the data starts after the headroom; for example (2, 10) gives
    // headroom 2, len 10 and tailroom 52.
    PsbPtr psb(huro_alloc_psb(64));
    EXPECT_EQ(huro_psb_reserve(psb.get(), headroom), 0);
    EXPECT_NE(huro_psb_put(psb.get(), len), nullptr);
    return psb;
}

struct State {
    size_t headroom, len, tailroom;
    bool operator==(const State &) const = default;
};

State state_of(const huro_psb_t *psb)
{
    return {huro_psb_headroom(psb), huro_psb_len(psb), huro_psb_tailroom(psb)};
}

// One bounds-tested operation on a 64-byte buffer holding `len` bytes behind `headroom`.
struct BoundsCase {
    std::string name;
    size_t headroom, len;
    std::function<bool(huro_psb_t *)> op;  // true when the operation answered success
    int err;                               // 0: succeeds; else the errno of the refusal
    State after;                           // state after a success (a refusal leaves it unchanged)
};

bool ok_ptr(uint8_t *p)
{
    return p != nullptr;
}

// For every success the three sizes still add up to 64: push 2 into {2,10,52} gives {0,12,52}, get
// 10 gives {12,0,52} and pull 4 gives {6,6,52}. Put 52 fills the tailroom exactly and 53 is
// refused, while reserve is refused with EPERM once data is held.
const std::vector<BoundsCase> kBoundsCases = {
    {"put fills the tail room", 2, 10, [](huro_psb_t *b) { return ok_ptr(huro_psb_put(b, 52)); }, 0, {2, 62, 0}},
    {"put one past the tail room", 2, 10, [](huro_psb_t *b) { return ok_ptr(huro_psb_put(b, 53)); }, ENOSPC, {}},
    {"put above 2^32 is not truncated",
     2,
     10,
     [](huro_psb_t *b) { return ok_ptr(huro_psb_put(b, k2p32 + 1)); },
     ENOSPC,
     {}},
    {"put of SIZE_MAX", 2, 10, [](huro_psb_t *b) { return ok_ptr(huro_psb_put(b, SIZE_MAX)); }, ENOSPC, {}},
    {"push 2 into 2 of head room", 2, 10, [](huro_psb_t *b) { return ok_ptr(huro_psb_push(b, 2)); }, 0, {0, 12, 52}},
    {"push 3 into 2 of head room", 2, 10, [](huro_psb_t *b) { return ok_ptr(huro_psb_push(b, 3)); }, ENOSPC, {}},
    {"push of 2^31 is not taken as negative",
     2,
     10,
     [](huro_psb_t *b) { return ok_ptr(huro_psb_push(b, k2p31)); },
     ENOSPC,
     {}},
    {"push of 2^32 + 1", 2, 10, [](huro_psb_t *b) { return ok_ptr(huro_psb_push(b, k2p32 + 1)); }, ENOSPC, {}},
    {"get all", 2, 10, [](huro_psb_t *b) { return ok_ptr(huro_psb_get(b, 10)); }, 0, {12, 0, 52}},
    {"get one more than held", 2, 10, [](huro_psb_t *b) { return ok_ptr(huro_psb_get(b, 11)); }, ENOSPC, {}},
    {"get above 2^32", 2, 10, [](huro_psb_t *b) { return ok_ptr(huro_psb_get(b, k2p32 + 10)); }, ENOSPC, {}},
    {"pull 4", 2, 10, [](huro_psb_t *b) { return ok_ptr(huro_psb_pull(b, 4)); }, 0, {6, 6, 52}},
    {"pull one more than held", 2, 10, [](huro_psb_t *b) { return ok_ptr(huro_psb_pull(b, 11)); }, ENOSPC, {}},
    {"peek all consumes nothing", 2, 10, [](huro_psb_t *b) { return ok_ptr(huro_psb_peek(b, 10)); }, 0, {2, 10, 52}},
    {"peek one more than held", 2, 10, [](huro_psb_t *b) { return ok_ptr(huro_psb_peek(b, 11)); }, ENOSPC, {}},
    {"reserve on an empty buffer", 0, 0, [](huro_psb_t *b) { return huro_psb_reserve(b, 64) == 0; }, 0, {64, 0, 0}},
    {"reserve past the block", 0, 0, [](huro_psb_t *b) { return huro_psb_reserve(b, 65) == 0; }, ENOSPC, {}},
    {"reserve of 2^32 + 1", 0, 0, [](huro_psb_t *b) { return huro_psb_reserve(b, k2p32 + 1) == 0; }, ENOSPC, {}},
    {"reserve on a buffer holding data", 0, 1, [](huro_psb_t *b) { return huro_psb_reserve(b, 2) == 0; }, EPERM, {}},
};

TEST(HuroPsb, BoundsTable)
{
    for (const auto &c : kBoundsCases) {
        SCOPED_TRACE(c.name);
        PsbPtr psb = make_buffer(c.headroom, c.len);
        State before = state_of(psb.get());
        // Reset so that only this call's errno is compared.
        errno = 0;
        bool ok = c.op(psb.get());
        if (c.err == 0) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(state_of(psb.get()), c.after);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(errno, c.err);
            // A refusal must leave headroom, len and tailroom exactly as they were.
            EXPECT_EQ(state_of(psb.get()), before);
        }
    }
}

TEST(HuroPsb, AllocationLimitIsEightMebibytes)
{
    // 8388608 bytes is accepted with all of it as tailroom, and one byte more is refused.
    PsbPtr largest(huro_alloc_psb(8388608));
    ASSERT_NE(largest, nullptr);
    EXPECT_EQ(huro_psb_tailroom(largest.get()), 8388608u);

    errno = 0;
    EXPECT_EQ(huro_alloc_psb(8388609), nullptr);
    // Too large a size is E2BIG, unlike ENOSPC for bounds within a buffer.
    EXPECT_EQ(errno, E2BIG);
    errno = 0;
    // A size beyond 2^32 is refused as well rather than wrapping to a small value.
    EXPECT_EQ(huro_alloc_psb(k2p32 + 16), nullptr);
    EXPECT_EQ(errno, E2BIG);
}

TEST(HuroPsb, BufferWithoutMemory)
{
    PsbPtr psb(huro_alloc_psb(0));
    EXPECT_EQ(huro_psb_data(psb.get()), nullptr);
    // Set first to show that the zero-length put clears errno even though it returns null.
    errno = EINVAL;
    EXPECT_EQ(huro_psb_put(psb.get(), 0), nullptr);
    EXPECT_EQ(errno, 0);
    // Put 1 on a buffer without memory is ENOSPC and leaves len at 0.
    EXPECT_EQ(huro_psb_put(psb.get(), 1), nullptr);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(huro_psb_len(psb.get()), 0u);
}

TEST(HuroPsb, FrameLifeReservePutPush)
{
    PsbPtr psb(huro_alloc_psb(32));
    ASSERT_EQ(huro_psb_reserve(psb.get(), 2), 0);
    // Five puts of three bytes each ('a' to 'e') give len 15 behind the 2 reserved bytes.
    for (int i = 0; i < 5; ++i) memset(huro_psb_put(psb.get(), 3), 'a' + i, 3);
    // Push 2 uses all the headroom, so the data starts at head and len becomes 17; a further push
    // of 1 fails.
    uint8_t *front = huro_psb_push(psb.get(), 2);
    ASSERT_NE(front, nullptr);
    EXPECT_EQ(front, psb->head);
    EXPECT_EQ(huro_psb_len(psb.get()), 17u);
    EXPECT_EQ(huro_psb_push(psb.get(), 1), nullptr);
    EXPECT_EQ(errno, ENOSPC);

    // get answers where the consumed bytes are, pull where the rest starts.
    uint8_t *data = huro_psb_data(psb.get());
    // data points at the two pushed bytes, so get 2 returns data; pull 3 then consumes the three
    // 'a' bytes and returns data + 5, where the 'b' bytes start, which peek reads.
    EXPECT_EQ(huro_psb_get(psb.get(), 2), data);
    EXPECT_EQ(huro_psb_pull(psb.get(), 3), data + 5);
    EXPECT_EQ(*huro_psb_peek(psb.get(), 1), 'b');

    // Reset puts the data back at head with no headroom and no data.
    huro_psb_reset(psb.get());
    EXPECT_EQ(huro_psb_data(psb.get()), psb->head);
    EXPECT_EQ(huro_psb_headroom(psb.get()), 0u);
    EXPECT_EQ(huro_psb_len(psb.get()), 0u);
}

TEST(HuroPsb, ChainLengths)
{
    huro_psb_t *first = huro_alloc_psb(16);
    first->next = huro_alloc_psb(16);
    first->next->next = huro_alloc_psb(16);
    huro_psb_put(first, 10);
    huro_psb_put(first->next->next, 5);
    // total_len adds up the whole chain, 10 + 0 + 5, while len counts only the first buffer.
    EXPECT_EQ(huro_psb_total_len(first), 15u);
    EXPECT_EQ(huro_psb_len(first), 10u);
    EXPECT_EQ(huro_psb_total_len(nullptr), 0u);
    // single is true only for a buffer with no next.
    EXPECT_FALSE(huro_psb_single(first));
    EXPECT_TRUE(huro_psb_single(first->next->next));

    huro_psb_put(first->next, 3);
    // Reset clears every buffer in the chain, including the 3 and 5 bytes in the later ones.
    huro_psb_reset(first);
    EXPECT_EQ(huro_psb_total_len(first), 0u);
    huro_free_psb_list(first);
    // A null list is accepted.
    huro_free_psb_list(nullptr);
}

// The leak and double-free checks of the sanitizer build are what this test relies on.
TEST(HuroPsb, AttachedMemoryFollowsTheCreatorsOwnership)
{
    uint8_t caller_a[32], caller_b[16];
    huro_psb_t *user = huro_alloc_user_psb(caller_a, sizeof caller_a);
    // A buffer over caller memory carries HURO_PSB_F_USER_BUF.
    EXPECT_EQ(user->flags, HURO_PSB_F_USER_BUF);
    EXPECT_EQ(huro_psb_tailroom(user), 32u);
    huro_psb_attach_buf(user, caller_b, sizeof caller_b);  // caller_a is not released
    EXPECT_EQ(huro_psb_tailroom(user), 16u);
    // Attaching a zero-length buffer leaves no data pointer.
    huro_psb_attach_buf(user, caller_a, 0);
    EXPECT_EQ(huro_psb_data(user), nullptr);
    huro_free_psb_list(user);

    huro_psb_t *own = huro_alloc_psb(8);
    huro_psb_put(own, 4);
    huro_psb_attach_buf(own, huro_malloc(24), 24);  // the old block is released, the new one adopted
    // The adopted block is owned by the buffer, so the flag is clear, len starts at 0 and tailroom
    // is the new size.
    EXPECT_EQ(own->flags, 0u);
    EXPECT_EQ(huro_psb_len(own), 0u);
    EXPECT_EQ(huro_psb_tailroom(own), 24u);
    huro_free_psb_list(own);

    huro_psb_t *detached = huro_alloc_psb(8);
    detached->next = huro_alloc_user_psb(caller_b, sizeof caller_b);
    // Detach leaves the buffer without memory but keeps its link to next.
    huro_psb_detach_buf(detached);
    EXPECT_EQ(huro_psb_data(detached), nullptr);
    EXPECT_EQ(huro_psb_tailroom(detached), 0u);
    EXPECT_NE(detached->next, nullptr);
    huro_psb_detach_buf(detached->next);
    huro_psb_detach_buf(detached->next);  // nothing left to release
    huro_free_psb_list(detached);

    huro_psb_t *empty_user = huro_alloc_user_psb(caller_a, 0);
    EXPECT_EQ(huro_psb_data(empty_user), nullptr);
    huro_free_psb_list(empty_user);
}

}  // namespace

/*
 * Exercises the huro memory wrappers, the intrusive list and the time conversions through gtest.
 * The allocation tests check strdup and calloc results, and they expect the process to die on a
 * calloc size overflow and on a malloc the test hook refuses. A live-byte counter is traced
 * against malloc_usable_size through malloc, realloc and free.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <malloc.h>

#include "huro_list.h"
#include "huro_log.h"
#include "huro_mm.h"
#include "huro_time.h"

namespace {

// Log sink used inside death-test children so the fatal message lands on stderr, where
// EXPECT_DEATH matches it against the pattern.
void _to_stderr(int, const char *fmt, va_list args) { vfprintf(stderr, fmt, args); }

TEST(HuroMm, StrdupCopiesAndNullStaysNull)
{
    // A null source gives a null result rather than a copy.
    EXPECT_EQ(huro_strdup(nullptr), nullptr);
    char *s = huro_strdup("abc");
    EXPECT_STREQ(s, "abc");
    huro_free(s);
}

TEST(HuroMm, CallocZeroesAndOverflowIsFatal)
{
    auto *p = static_cast<unsigned char *>(huro_calloc(16, 4));
    // 16 elements of 4 bytes is 64 bytes, and every one must read as zero.
    for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
    huro_free(p);
    // SIZE_MAX / 2 times 3 cannot be held in a size_t, so the child is expected to die with a
    // message containing huro_malloc instead of getting a short block.
    EXPECT_DEATH(
        {
            huro_set_vlog_func(_to_stderr);
            huro_calloc(SIZE_MAX / 2, 3);
        },
        "huro_malloc");
}

TEST(HuroMm, TestHookSeesSizesAndFailedMallocIsFatal)
{
    static size_t seen;
    // A captureless lambda is needed for the hook, so it can reach seen only as a static;
    // returning 0 here lets the allocation go ahead.
    huro_mm_set_test_hook([](size_t size, void *) { seen = size; return 0; }, nullptr);
    huro_free(huro_malloc(123));
    // The hook is removed at once so no later allocation in this process passes through the
    // lambda.
    huro_mm_set_test_hook(nullptr, nullptr);
    EXPECT_EQ(seen, 123u);
    // Only in the death child is a hook installed that returns 1 and so refuses the request; the
    // empty pattern accepts any message.
    EXPECT_DEATH(
        {
            huro_mm_set_test_hook([](size_t, void *) { return 1; }, nullptr);
            huro_malloc(8);
        },
        "");
}

// Passing nullptr for the peak asks huro_mm_test_usage for the live count alone.
size_t live_bytes()
{
    size_t live = 0;
    huro_mm_test_usage(&live, nullptr);
    return live;
}

// The live count follows every way a block comes and goes, with the C library's own block sizes as the oracle; a
// realloc to size 0 frees the block (glibc returns NULL then) and must not read it afterwards.
TEST(HuroMm, UsageFollowsMallocReallocAndFree)
{
    const size_t base = live_bytes();
    void *a = huro_malloc(100);
    EXPECT_EQ(live_bytes(), base + malloc_usable_size(a));
    a = huro_realloc(a, 5000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(live_bytes(), base + malloc_usable_size(a));
    size_t peak = 0;
    huro_mm_test_usage(nullptr, &peak);
    EXPECT_GE(peak, base + malloc_usable_size(a));

    huro_mm_set_test_hook([](size_t, void *) { return 1; }, nullptr);
    EXPECT_EQ(huro_realloc(a, 9000), nullptr);  // refused: the old block stays and stays counted
    huro_mm_set_test_hook(nullptr, nullptr);
    EXPECT_EQ(live_bytes(), base + malloc_usable_size(a));

    void *b = huro_realloc(nullptr, 40);
    EXPECT_EQ(live_bytes(), base + malloc_usable_size(a) + malloc_usable_size(b));
    huro_free(b);
    huro_free(nullptr);
    EXPECT_EQ(live_bytes(), base + malloc_usable_size(a));

    void *gone = huro_realloc(a, 0);
    if (gone != nullptr) huro_free(gone);
    EXPECT_EQ(live_bytes(), base);
}

// list_add_tail puts a just before head and list_add puts b just after it, so head.next is b and
// head.prev is a.
TEST(HuroList, DeletedElementCarriesPoison)
{
    LIST_HEAD(head);
    list_head a, b;
    list_add_tail(&a, &head);
    list_add(&b, &head);
    EXPECT_EQ(head.next, &b);
    EXPECT_EQ(head.prev, &a);
    list_del(&b);
    EXPECT_TRUE(list_is_poisoned(&b));
    EXPECT_EQ(head.next, &a);
    list_del(&a);
    EXPECT_TRUE(list_empty(&head));
}

TEST(HuroTime, ConversionsTruncate)
{
    // {2 s, 1999 us} gives 2000 + 1 = 2001 ms with the 999 us dropped, and 2001999 us; {1 s,
    // 999999999 ns} gives 1999 ms and 1999999999 ns.
    struct timeval tv = {2, 1999};
    EXPECT_EQ(huro_ms_from_tv(&tv), 2001u);
    EXPECT_EQ(huro_us_from_tv(&tv), 2001999u);
    struct timespec ts = {1, 999999999};
    EXPECT_EQ(huro_ms_from_ts(&ts), 1999u);
    EXPECT_EQ(huro_ns_from_ts(&ts), 1999999999u);
}

}  // namespace

/*
 * Exercises one growable array struct, huro_dynamic_array_t with count, allocated and values,
 * through its element, string and byte operations. Every test keeps its arrays in Owned, so
 * whatever block an array ends up owning, grown, moved in by take or copied, is released at scope
 * exit. The tests fix the growth steps, four elements for arrays and sixteen bytes for strings,
 * the ceiling of 10239 elements with its -E2BIG return, and how a lent block, one with allocated
 * zero, is copied rather than reused.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "huro_marshalling.h"
#include "huro_mm.h"

namespace {

// Releases whatever the array owns at the end of a test.
struct Owned {
    huro_dynamic_array_t a{};
    // The bytes type's finalizer serves every element type here, since it only releases the block.
    ~Owned() { huro_fini_typed_obj(&huro_dynamic_bytes_type, &a); }
};

// Built from count rather than a NUL, so it reads strings and byte arrays alike.
std::string text(const huro_dynamic_string_t &s)
{
    return std::string(static_cast<char *>(s.values), s.count);
}

TEST(HuroDynamicArray, GrowsInStepsOfFourElements)
{
    Owned arr;
    const uint32_t five[5] = {1, 2, 3, 4, 5};
    // Five 4-byte elements into an empty array round capacity up to 8; three more fill it exactly,
    // and one more rounds 9 up to 12. Element 8 is the first of the third batch, element 4 the
    // last of the first.
    ASSERT_EQ(huro_dynamic_array_add_elems(&arr.a, five, 4, 5), 0);
    EXPECT_EQ(arr.a.count, 5u);
    EXPECT_EQ(arr.a.allocated, 8u);
    ASSERT_EQ(huro_dynamic_array_add_elems(&arr.a, five, 4, 3), 0);
    EXPECT_EQ(arr.a.allocated, 8u);
    ASSERT_EQ(huro_dynamic_array_add_elems(&arr.a, five, 4, 1), 0);
    EXPECT_EQ(arr.a.allocated, 12u);
    EXPECT_EQ(static_cast<uint32_t *>(arr.a.values)[8], 1u);
    EXPECT_EQ(static_cast<uint32_t *>(arr.a.values)[4], 5u);
    EXPECT_FALSE(huro_dynamic_array_is_empty(&arr.a));
}

TEST(HuroDynamicArray, LimitIs10239ElementsAndErrnoIsLeftAlone)
{
    std::vector<uint8_t> many(10240, 7);
    Owned arr;
    // errno is preset so the test can see the function reports only through its return value.
    errno = 1234;
    // 10240 one-byte elements are refused before anything is allocated; 10239 fit, and one more
    // after them is refused with count and block unchanged.
    EXPECT_EQ(huro_dynamic_array_add_elems(&arr.a, many.data(), 1, 10240), -E2BIG);
    EXPECT_EQ(arr.a.count, 0u);
    EXPECT_EQ(arr.a.values, nullptr);
    ASSERT_EQ(huro_dynamic_array_add_elems(&arr.a, many.data(), 1, 10239), 0);
    EXPECT_EQ(arr.a.count, 10239u);
    void *block = arr.a.values;
    EXPECT_EQ(huro_dynamic_array_add_elems(&arr.a, many.data(), 1, 1), -E2BIG);
    EXPECT_EQ(arr.a.count, 10239u);
    EXPECT_EQ(arr.a.values, block);
    EXPECT_EQ(errno, 1234);
}

TEST(HuroDynamicArray, LentBlockBecomesOwnedOnFirstGrowth)
{
    uint16_t lent_block[3] = {10, 20, 30};
    Owned arr;
    // Count 3, allocated 0: zero capacity marks the block as lent, so growing copies its three
    // elements into a new owned block of 4 and leaves the caller's array as it was.
    arr.a = {3, 0, lent_block};
    const uint16_t more = 40;
    ASSERT_EQ(huro_dynamic_array_add_elems(&arr.a, &more, 2, 1), 0);
    EXPECT_NE(arr.a.values, static_cast<void *>(lent_block));
    EXPECT_EQ(arr.a.allocated, 4u);
    EXPECT_EQ(static_cast<uint16_t *>(arr.a.values)[0], 10u);
    EXPECT_EQ(static_cast<uint16_t *>(arr.a.values)[3], 40u);
    EXPECT_EQ(lent_block[2], 30u);
}

TEST(HuroDynamicArray, InitWithAndTake)
{
    Owned dst, src;
    // init_with adopts a malloc'd 6-byte block as both count and capacity, so Owned frees it
    // later.
    ASSERT_EQ(huro_dynamic_array_init_with(&src.a, huro_malloc(6), 6), 0);
    EXPECT_EQ(src.a.count, 6u);
    EXPECT_EQ(src.a.allocated, 6u);
    ASSERT_EQ(huro_dynamic_bytes_add_data(&dst.a, "xy", 2), 0);
    void *moved = src.a.values;
    // take moves src's block into dst and leaves src empty with a null block.
    ASSERT_EQ(huro_dynamic_array_take(&dst.a, &src.a), 0);  // dst's own block is released
    EXPECT_EQ(dst.a.values, moved);
    EXPECT_EQ(dst.a.count, 6u);
    EXPECT_EQ(src.a.count, 0u);
    EXPECT_EQ(src.a.values, nullptr);
    huro_dynamic_array_init(&src.a);
    EXPECT_TRUE(huro_dynamic_array_is_empty(&src.a));
}

TEST(HuroDynamicString, StrcatGrowsInStepsOfSixteen)
{
    Owned s;
    // "ab" plus its NUL fits in 16; adding fifteen more makes 17 characters plus NUL, 18 bytes, so
    // capacity steps to 32. count never includes the NUL.
    ASSERT_EQ(huro_dynamic_string_strcat(&s.a, "ab"), 0);
    EXPECT_EQ(s.a.allocated, 16u);
    EXPECT_EQ(s.a.count, 2u);
    EXPECT_EQ(static_cast<char *>(s.a.values)[2], '\0');
    ASSERT_EQ(huro_dynamic_string_strcat(&s.a, "cdefghijklmnopq"), 0);
    EXPECT_EQ(s.a.allocated, 32u);
    EXPECT_EQ(s.a.count, 17u);
    EXPECT_STREQ(static_cast<char *>(s.a.values), "abcdefghijklmnopq");

    // A shorter copy reuses the block, keeping capacity 32.
    ASSERT_EQ(huro_dynamic_string_strcpy(&s.a, "z"), 0);
    EXPECT_EQ(text(s.a), "z");
    EXPECT_EQ(s.a.allocated, 32u);

    Owned empty;
    // Even an empty string gets a 16-byte block to hold its NUL.
    ASSERT_EQ(huro_dynamic_string_strcat(&empty.a, ""), 0);
    EXPECT_EQ(empty.a.allocated, 16u);
    EXPECT_EQ(static_cast<char *>(empty.a.values)[0], '\0');

    // A 10240-character string is refused and the old contents stay; 10239 characters fit.
    std::string huge(10240, 'h');
    EXPECT_EQ(huro_dynamic_string_strcpy(&s.a, huge.c_str()), -E2BIG);
    EXPECT_EQ(text(s.a), "z");
    huge.pop_back();
    EXPECT_EQ(huro_dynamic_string_strcpy(&s.a, huge.c_str()), 0);
    EXPECT_EQ(s.a.count, 10239u);
}

TEST(HuroDynamicBytes, CopyCompareAndCopyData)
{
    Owned a, b;
    // The copy gets its own block of the same capacity, with a NUL after the five bytes.
    ASSERT_EQ(huro_dynamic_bytes_copy_data(&a.a, "hello", 5), 0);
    ASSERT_EQ(huro_dynamic_bytes_copy(&b.a, &a.a), 0);
    EXPECT_EQ(b.a.count, 5u);
    EXPECT_EQ(b.a.allocated, a.a.allocated);
    EXPECT_NE(b.a.values, a.a.values);
    EXPECT_EQ(static_cast<char *>(b.a.values)[5], '\0');
    EXPECT_EQ(huro_dynamic_bytes_compare(&a.a, &b.a), 0);

    void *block = a.a.values;
    ASSERT_EQ(huro_dynamic_bytes_copy_data(&a.a, "help", 4), 0);  // the block is reused
    EXPECT_EQ(a.a.values, block);
    // "help" against "hello" gives -1 although 'p' sorts after 'l', so the shorter count orders
    // first; equal counts are then compared byte by byte, as "hello" before "hellp" shows.
    EXPECT_EQ(huro_dynamic_bytes_compare(&a.a, &b.a), -1);
    ASSERT_EQ(huro_dynamic_bytes_copy_data(&a.a, "hellp", 5), 0);
    EXPECT_LT(huro_dynamic_bytes_compare(&b.a, &a.a), 0);

    huro_dynamic_bytes_t none{};
    // Copying an empty source releases b's block instead of keeping it.
    ASSERT_EQ(huro_dynamic_bytes_copy(&b.a, &none), 0);  // b's block is released
    EXPECT_EQ(b.a.count, 0u);
    EXPECT_EQ(b.a.values, nullptr);
}

// A lent source has a count but no capacity; the copy must still hold every byte.
TEST(HuroDynamicBytes, CopyOfALentSourceIsSizedByItsCount)
{
    char lent_text[] = "lent bytes";
    // Count 10, capacity 0: a copy sized by capacity would hold nothing, so 10 bytes plus a NUL
    // give 11.
    huro_dynamic_bytes_t lent = {10, 0, lent_text};
    Owned copy;
    ASSERT_EQ(huro_dynamic_bytes_copy(&copy.a, &lent), 0);
    EXPECT_EQ(copy.a.count, 10u);
    EXPECT_EQ(copy.a.allocated, 11u);
    EXPECT_STREQ(static_cast<char *>(copy.a.values), "lent bytes");
}

TEST(HuroDynamicString, StrcpyOut)
{
    Owned s;
    ASSERT_EQ(huro_dynamic_string_strcpy(&s.a, "hello"), 0);
    char buf[8];
    memset(buf, '#', sizeof buf);
    // Size 3 keeps two characters and a NUL; the call returns buf either way.
    EXPECT_EQ(huro_dynamic_string_strcpy_out(buf, 3, &s.a), buf);
    EXPECT_STREQ(buf, "he");
    EXPECT_STREQ(huro_dynamic_string_strcpy_out(buf, sizeof buf, &s.a), "hello");

    // Without room even for the NUL nothing is written.
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(huro_dynamic_string_strcpy_out(buf, 0, &s.a), buf);
    EXPECT_EQ(buf[0], '#');

    huro_dynamic_string_t empty{};
    // An empty array with a null block still writes an empty string.
    EXPECT_STREQ(huro_dynamic_string_strcpy_out(buf, sizeof buf, &empty), "");
}

}  // namespace

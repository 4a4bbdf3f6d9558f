/*
 * Unit tests for the huro bitmap routines and the text helpers beside them: searching, set
 * algebra, shifts, region allocation, remapping, hex and list printing and parsing, hex dumps, URI
 * encoding and scnprintf. Bitmaps live in the bits helper, a vector of 64-bit words with one spare
 * word after the last, so expected bit lists can be written directly and stray writes show up.
 * Several tests compare against an independent model: a set-based reference for shifts, a
 * print-then-parse round trip for lists, the compiler's popcount for the weight helpers and
 * Python's urllib quote for URI encoding.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdlib.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "huro_bitmap.h"

namespace {

// A bit array of a given size, zeroed, with the bits listed set.
struct bits {
    explicit bits(int nbits, std::initializer_list<int> set = {}) : n(nbits), w(HURO_BITMAP_WORDS(nbits) + 1, 0)
    {
        // Bit b lives in word b / 64 at position b % 64, the layout the library routines are
        // given.
        for (int b : set) w[b / 64] |= uint64_t{1} << (b % 64);
    }
    uint64_t *p() { return w.data(); }
    bool test(int b) const { return (w[b / 64] >> (b % 64)) & 1; }
    std::vector<int> list() const
    {
        std::vector<int> out;
        // Only bits below n are listed, so bits a test sets above the size do not appear.
        for (int b = 0; b < n; b++)
            if (test(b)) out.push_back(b);
        return out;
    }
    int n;
    std::vector<uint64_t> w;  // one spare word, so that writes past the last word would show
};

bits _first_set(int nbits, int nset)
{
    bits b(nbits);
    // Sets bits 0 to nset - 1, giving a solid prefix whose edges the search cases probe.
    bitmap_set(b.p(), 0, nset);
    return b;
}

TEST(HuroBitmap, FindNextAndLast)
{
    struct {
        int nset;
        unsigned long size, offset, zero, one;
    } cases[] = {
        {70, 128, 0, 70, 0},      {70, 70, 0, 70, 0},  {70, 128, 69, 70, 69}, {70, 128, 70, 70, 128},
        {70, 128, 128, 128, 128}, {0, 100, 5, 5, 100}, {64, 128, 0, 64, 0},   {128, 128, 3, 128, 3},
    };
    for (const auto &c : cases) {
        bits b = _first_set(128, c.nset);
        // Both searches start at offset, stop before size, and return size when nothing is found:
        // with bits 0..69 set and offset 70, the first zero is 70 itself and no set bit remains,
        // so 128.
        EXPECT_EQ(find_next_zero_bit(b.p(), c.size, c.offset), c.zero) << c.nset << "/" << c.size << "/" << c.offset;
        EXPECT_EQ(find_next_bit(b.p(), c.size, c.offset), c.one) << c.nset << "/" << c.size << "/" << c.offset;
    }
    bits empty(100);
    // find_last_bit also returns the size when no bit is set.
    EXPECT_EQ(find_last_bit(empty.p(), 100), 100u);
    bits some(200, {3, 64, 130});
    EXPECT_EQ(find_last_bit(some.p(), 200), 130u);
    // The size is exclusive: a size of 130 leaves bit 130 out, so 64 is last, while a size of 65
    // still includes bit 64.
    EXPECT_EQ(find_last_bit(some.p(), 130), 64u);
    EXPECT_EQ(find_last_bit(some.p(), 65), 64u);
    EXPECT_EQ(find_last_bit(some.p(), 64), 3u);
}

TEST(HuroBitmap, AllocIsZeroedAndSized)
{
    uint64_t *map = alloc_bitmap(130);
    EXPECT_TRUE(__bitmap_empty(map, 130));
    // 130 bits need three 64-bit words; a shorter allocation would be overrun here.
    bitmap_set(map, 0, 130);  // three words must exist
    EXPECT_TRUE(__bitmap_full(map, 130));
    EXPECT_EQ(find_next_zero_bit(map, 130, 0), 130u);
    free_bitmap(map);
}

TEST(HuroBitmap, SetOperationsIgnoreBitsAboveTheSize)
{
    bits a(70, {1, 65}), b(70, {1, 65});
    a.w[1] |= uint64_t{1} << 20;  // bit 84, beyond the 70 valid bits
    // Operations given 70 bits ignore bit 84 in the partial last word; at 85 bits it counts.
    EXPECT_TRUE(__bitmap_equal(a.p(), b.p(), 70));
    EXPECT_FALSE(__bitmap_equal(a.p(), b.p(), 85));
    EXPECT_EQ(__bitmap_weight(a.p(), 70), 2);
    EXPECT_EQ(__bitmap_weight(a.p(), 85), 3);
    EXPECT_TRUE(__bitmap_subset(a.p(), b.p(), 70));
    EXPECT_TRUE(__bitmap_intersects(a.p(), b.p(), 70));

    bits full = _first_set(70, 70);
    // Clearing bit 69 (word 1, bit 5) breaks fullness at 70 bits but not at 69.
    full.w[1] &= ~(uint64_t{1} << 5);  // bit 69
    EXPECT_FALSE(__bitmap_full(full.p(), 70));
    EXPECT_TRUE(__bitmap_full(full.p(), 69));

    bits c(70), x(70, {2}), y(70, {3});
    __bitmap_complement(c.p(), a.p(), 70);
    // Complementing {1, 65} within 70 bits sets 70 - 2 = 68 bits, and bits 70 and above, including
    // the 84 that a held, come out clear.
    EXPECT_EQ(__bitmap_weight(c.p(), 70), 68);
    EXPECT_EQ(c.w[1] >> 6, 0u) << "bits above the size become 0";
    // and and andnot return nonzero only when the result has a bit set: {2} & {3} is empty, and
    // {2} & ~{3} keeps 2.
    EXPECT_EQ(__bitmap_and(c.p(), x.p(), y.p(), 70), 0);
    EXPECT_EQ(__bitmap_andnot(c.p(), x.p(), y.p(), 70), 1);
    EXPECT_EQ(c.list(), std::vector<int>({2}));
    __bitmap_or(c.p(), x.p(), y.p(), 70);
    EXPECT_EQ(c.list(), std::vector<int>({2, 3}));
    // dst may be one of the sources.
    __bitmap_xor(c.p(), c.p(), x.p(), 70);
    EXPECT_EQ(c.list(), std::vector<int>({3}));
    EXPECT_FALSE(__bitmap_intersects(x.p(), y.p(), 70));
    EXPECT_FALSE(__bitmap_subset(x.p(), y.p(), 70));
}

TEST(HuroBitmap, ShiftsAgainstAReferenceModel)
{
    std::mt19937 rng(7);
    for (int nbits : {1, 63, 64, 65, 130, 200}) {
        for (int shift : {0, 1, 13, 63, 64, 65, 129, 250}) {
            bits src(nbits);
            for (int b = 0; b < nbits; b++)
                if (rng() & 1) src.w[b / 64] |= uint64_t{1} << (b % 64);
            std::vector<int> left, right;
            for (int b : src.list()) {
                // Reference model: a left shift moves bit b to b + shift and drops results at or
                // above nbits; a right shift moves it to b - shift and drops negative results. A
                // shift of 250 clears everything.
                if (b + shift < nbits) left.push_back(b + shift);
                if (b - shift >= 0) right.push_back(b - shift);
            }
            bits dl(nbits), dr = src;
            __bitmap_shift_left(dl.p(), src.p(), shift, nbits);
            __bitmap_shift_right(dr.p(), dr.p(), shift, nbits);  // in place
            EXPECT_EQ(dl.list(), left) << nbits << "<<" << shift;
            EXPECT_EQ(dr.list(), right) << nbits << ">>" << shift;
            // The spare word stays zero, so the left shift never writes past the map.
            EXPECT_EQ(dl.w.back(), 0u);
        }
    }
}

TEST(HuroBitmap, RegionsAndZeroAreas)
{
    bits b(128, {5});
    // An order-2 region is 4 bits; 4..7 holds bit 5, so the region is refused.
    EXPECT_EQ(bitmap_allocate_region(b.p(), 4, 2), -EBUSY);
    EXPECT_EQ(b.list(), std::vector<int>({5})) << "a refused region changes nothing";
    // Free regions are found on aligned blocks of 2^order bits: 0..3 is free, 4..7 holds bit 5
    // after that, order 6 skips the first word, and nothing is left after 64.
    EXPECT_EQ(bitmap_find_free_region(b.p(), 128, 2), 0);
    EXPECT_EQ(bitmap_find_free_region(b.p(), 128, 2), 8) << "4..7 holds bit 5";
    EXPECT_EQ(bitmap_find_free_region(b.p(), 128, 6), 64);
    EXPECT_EQ(bitmap_find_free_region(b.p(), 128, 6), -ENOMEM);
    bitmap_release_region(b.p(), 64, 6);
    // After 64..127 is released, the 128-bit region at 0 still holds bits 0..3, 5 and 8..11.
    EXPECT_EQ(bitmap_allocate_region(b.p(), 0, 7), -EBUSY);
    bits big(256);
    EXPECT_EQ(bitmap_allocate_region(big.p(), 128, 7), 0);
    EXPECT_EQ(__bitmap_weight(big.p(), 256), 128);
    EXPECT_EQ(find_next_bit(big.p(), 256, 0), 128u);
    bitmap_release_region(big.p(), 128, 7);
    EXPECT_TRUE(__bitmap_empty(big.p(), 256));

    bits area(64, {0, 1, 2, 10});
    // Arguments: map, size, start, count, align mask. 4 zero bits first fit at 3..6; 8 cannot pass
    // bit 10, so 11; mask 3 rounds the start up to 4, and mask 7 skips 8..15 because of bit 10,
    // giving 16.
    EXPECT_EQ(bitmap_find_next_zero_area(area.p(), 64, 0, 4, 0), 3u);
    EXPECT_EQ(bitmap_find_next_zero_area(area.p(), 64, 0, 8, 0), 11u);
    EXPECT_EQ(bitmap_find_next_zero_area(area.p(), 64, 0, 4, 3), 4u);
    EXPECT_EQ(bitmap_find_next_zero_area(area.p(), 64, 0, 8, 7), 16u);
    // Failure is signalled by a start past size - count (64 - 60 = 4), not by an error code.
    EXPECT_GT(bitmap_find_next_zero_area(area.p(), 64, 0, 60, 0), 64u - 60u);
    bitmap_clear(area.p(), 1, 2);
    EXPECT_EQ(area.list(), std::vector<int>({0, 10}));
}

TEST(HuroBitmap, OrdinalsAndRemapping)
{
    bits b(100, {3, 7, 64, 90});
    // Ordinals count set bits from 0: with {3, 7, 64, 90}, ordinal 2 is bit 64, and an ordinal
    // with no such set bit gives 0.
    EXPECT_EQ(bitmap_ord_to_pos(b.p(), 0, 100), 3);
    EXPECT_EQ(bitmap_ord_to_pos(b.p(), 2, 100), 64);
    EXPECT_EQ(bitmap_ord_to_pos(b.p(), 4, 100), 0) << "not that many set bits";
    EXPECT_EQ(bitmap_ord_to_pos(b.p(), 100, 100), 0);
    EXPECT_EQ(bitmap_pos_to_ord(b.p(), 64, 100), 2);
    // pos_to_ord gives -1 for a clear bit and for any position outside 0..size-1.
    EXPECT_EQ(bitmap_pos_to_ord(b.p(), 8, 100), -1);
    EXPECT_EQ(bitmap_pos_to_ord(b.p(), 100, 100), -1);
    EXPECT_EQ(bitmap_pos_to_ord(b.p(), -1, 100), -1);

    // old = {4..7}, new = {12, 13}: 4 -> 12, 5 -> 13, 6 -> 12, 7 -> 13; bits outside old stay.
    bits oldm(32, {4, 5, 6, 7}), newm(32, {12, 13}), src(32, {1, 5, 6}), dst(32);
    bitmap_remap(dst.p(), src.p(), oldm.p(), newm.p(), 32);
    EXPECT_EQ(dst.list(), std::vector<int>({1, 12, 13}));
    // Bit 7 is ordinal 3 in old; 3 mod 2 = 1 picks ordinal 1 of new, which is 13. Bit 9 is not in
    // old, so it stays.
    EXPECT_EQ(bitmap_bitremap(7, oldm.p(), newm.p(), 32), 13);
    EXPECT_EQ(bitmap_bitremap(9, oldm.p(), newm.p(), 32), 9);
    bits none(32);
    EXPECT_EQ(bitmap_bitremap(5, oldm.p(), none.p(), 32), 5) << "an empty new map maps to itself";

    bits orig(32, {0, 2}), rel(32, {10, 11, 12, 13}), onto(32);
    // Each set bit n of orig selects the n-th set bit of rel: 0 -> 10 and 2 -> 12.
    bitmap_onto(onto.p(), orig.p(), rel.p(), 32);
    EXPECT_EQ(onto.list(), std::vector<int>({10, 12}));

    bits fold_src(64, {1, 9, 17, 20}), fold(64);
    bitmap_fold(fold.p(), fold_src.p(), 8, 64);
    // Each bit b lands on b mod 8: 1, 9 and 17 all give 1, and 20 gives 4.
    EXPECT_EQ(fold.list(), std::vector<int>({1, 4}));

    bits same(32, {1});
    bitmap_remap(same.p(), same.p(), oldm.p(), newm.p(), 32);
    EXPECT_EQ(same.list(), std::vector<int>({1})) << "nothing when dst is src";

    uint8_t le[16] = {};
    bits w(128, {0, 9, 127});
    bitmap_copy_le(le, w.p(), 100);  // one whole word only
    // Bit b goes to byte b / 8, bit b % 8, so bit 0 gives 0x01 and bit 9 gives 0x02; le[15] stays
    // 0 although bit 127 is set.
    EXPECT_EQ(le[0], 0x01);
    EXPECT_EQ(le[1], 0x02);
    EXPECT_EQ(le[15], 0x00);
}

TEST(HuroBitmap, TextForms)
{
    char buf[64];
    bits b(40, {32, 0});
    // 32-bit chunks are printed most significant first, separated by commas; the top chunk of 40
    // bits covers only 8 bits and so gets 2 digits.
    EXPECT_EQ(bitmap_scnprintf(buf, sizeof buf, b.p(), 40), 11);
    EXPECT_STREQ(buf, "01,00000001");
    bits c(64, {63});
    EXPECT_EQ(bitmap_scnprintf(buf, sizeof buf, c.p(), 64), 17);
    EXPECT_STREQ(buf, "80000000,00000000");
    // A 6-byte buffer holds 5 characters plus the terminator, and the return is the count actually
    // stored.
    EXPECT_EQ(bitmap_scnprintf(buf, 6, b.p(), 40), 5) << "bounded like scnprintf";
    EXPECT_STREQ(buf, "01,00");

    bits l(16, {0, 1, 2, 3, 7, 9, 10});
    // Runs of adjacent set bits print as ranges; the return is the stored length (10).
    EXPECT_EQ(bitmap_scnlistprintf(buf, sizeof buf, l.p(), 16), 10);
    EXPECT_STREQ(buf, "0-3,7,9-10");
    bits none(16);
    EXPECT_EQ(bitmap_scnlistprintf(buf, sizeof buf, none.p(), 16), 0);
    EXPECT_STREQ(buf, "");
    buf[0] = 'x';
    EXPECT_EQ(bitmap_scnlistprintf(buf, 0, l.p(), 16), 0);
    EXPECT_EQ(buf[0], 'x') << "an empty buffer gets nothing";
}

TEST(HuroBitmap, ParseHexChunks)
{
    struct {
        const char *text;
        int nbits;
        int result;
        std::vector<int> set;
    } cases[] = {
        {"1,00000000", 64, 0, {32}},
        {"01,00000001", 40, 0, {0, 32}},
        {"000000000", 64, -EOVERFLOW, {}},
        {"123456789", 64, -EOVERFLOW, {}},
        {"1,00000000", 32, -EOVERFLOW, {}},
        {"ff", 8, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"1ff", 8, -EOVERFLOW, {}},
        {"0,0,3", 8, 0, {0, 1}},
        {"  a", 8, 0, {1, 3}},
        {"a  ", 8, 0, {1, 3}},
        {"a b", 16, -EINVAL, {}},
        {"1, 2", 64, -EINVAL, {}},
        {"1,,2", 64, -EINVAL, {}},
        {"", 64, -EINVAL, {}},
        {"x", 64, -EINVAL, {}},
        {"-1", 64, -EINVAL, {}},
    };
    for (const auto &c : cases) {
        bits m(64);
        m.w[0] = ~uint64_t{0};
        // The map starts all ones, so a passing case also shows that the parser clears bits it
        // does not set.
        EXPECT_EQ(__bitmap_parse(c.text, static_cast<unsigned>(strlen(c.text)), 0, m.p(), c.nbits), c.result)
            << '"' << c.text << '"';
        if (c.result == 0) {
            EXPECT_EQ(m.list(), c.set) << '"' << c.text << '"';
        }
    }
    bits m(64);
    // The length covers all 4 bytes, but parsing stops at the NUL, so only "3" counts.
    EXPECT_EQ(bitmap_parse_user("3\0ff", 4, m.p(), 64), 0) << "a NUL ends the text";
    EXPECT_EQ(m.list(), std::vector<int>({0, 1}));
}

TEST(HuroBitmap, ParseLists)
{
    struct {
        const char *text;
        int nbits;
        int result;
        std::vector<int> set;
    } cases[] = {
        {"0-3,7", 16, 0, {0, 1, 2, 3, 7}},
        {"3-1", 16, -EINVAL, {}},
        {"5", 4, -ERANGE, {}},
        {"4", 4, -ERANGE, {}},
        {"3", 4, 0, {3}},
        {"1-2-3", 16, -EINVAL, {}},
        {"-3", 16, -EINVAL, {}},
        {"3-", 16, -EINVAL, {}},
        {"1,x", 16, -EINVAL, {}},
        {" 2 ", 16, 0, {2}},
        {"2, 3", 16, -EINVAL, {}},
        {"99999999999", 16, -ERANGE, {}},
        {"", 16, 0, {}},
        {"1,,2", 16, 0, {1, 2}},
    };
    for (const auto &c : cases) {
        bits m(64);
        m.w[0] = ~uint64_t{0};
        EXPECT_EQ(__bitmap_parselist(c.text, static_cast<unsigned>(strlen(c.text)), m.p(), c.nbits), c.result)
            << '"' << c.text << '"';
        if (c.result == 0) {
            EXPECT_EQ(m.list(), c.set) << '"' << c.text << '"';
        }
    }
    bits m(64);
    // Only "1-2" is parsed; the 5 after the newline is ignored.
    EXPECT_EQ(bitmap_parselist("1-2\n5", m.p(), 64), 0) << "stops at the newline";
    EXPECT_EQ(m.list(), std::vector<int>({1, 2}));
    EXPECT_EQ(bitmap_parselist_user("9", 1, m.p(), 64), 0);
    EXPECT_EQ(m.list(), std::vector<int>({9}));

    // The list printer and parser agree on random maps.
    std::mt19937 rng(11);
    for (int round = 0; round < 50; round++) {
        bits src(130), back(130);
        for (int b = 0; b < 130; b++)
            if (rng() % 3 == 0) src.w[b / 64] |= uint64_t{1} << (b % 64);
        char text[512];
        // text holds 512 bytes, far more than the longest list 130 bits can print, so no output is
        // cut short.
        bitmap_scnlistprintf(text, sizeof text, src.p(), 130);
        ASSERT_EQ(bitmap_parselist(text, back.p(), 130), 0) << text;
        EXPECT_EQ(back.list(), src.list()) << text;
    }
}

TEST(HuroBitmap, HexHelpers)
{
    EXPECT_EQ(hex_to_bin('0'), 0);
    EXPECT_EQ(hex_to_bin('a'), 10);
    EXPECT_EQ(hex_to_bin('F'), 15);
    EXPECT_EQ(hex_to_bin('G'), -1);
    EXPECT_EQ(hex_to_bin('/'), -1);

    uint8_t out[3] = {0x11, 0x22, 0x33};
    // The count is in bytes, so 2 consumes four digits and leaves out[2] untouched.
    EXPECT_EQ(k_hex2bin(out, "0aFF", 2), 0);
    EXPECT_EQ(out[0], 0x0a);
    EXPECT_EQ(out[1], 0xff);
    EXPECT_EQ(out[2], 0x33);
    // Conversion stops at the first bad pair and returns -1; the second pair "x4" fails, so out[1]
    // keeps its old 0xff.
    EXPECT_EQ(k_hex2bin(out, "12x4ab", 3), -1);
    EXPECT_EQ(out[0], 0x12) << "bytes before the bad pair are stored";
    EXPECT_EQ(out[1], 0xff);

    for (uint64_t w : {0ull, 1ull, 0xffull, 0x1ffull, 0xdeadbeefull, ~0ull, 0x8000000000000001ull}) {
        // Each width counts only its own low bits, which the masks reproduce for popcount.
        EXPECT_EQ(__sw_hweight8(static_cast<unsigned>(w)), static_cast<unsigned>(__builtin_popcountll(w & 0xff)));
        EXPECT_EQ(__sw_hweight16(static_cast<unsigned>(w)), static_cast<unsigned>(__builtin_popcountll(w & 0xffff)));
        EXPECT_EQ(__sw_hweight32(static_cast<unsigned>(w)),
                  static_cast<unsigned>(__builtin_popcountll(w & 0xffffffff)));
        EXPECT_EQ(__sw_hweight64(w), static_cast<unsigned long>(__builtin_popcountll(w)));
    }
}

TEST(HuroBitmap, HexDumpLines)
{
    const uint8_t data[] = {0x30, 0x31, 0x32, 0x33, 0x00, 0x7f, 0x41, 0x42, 0x61, 0x62, 0x63, 0x64,
                            0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f, 0x70};
    char line[200];
    // Arguments: data, length, row size, group size, line, line capacity, ASCII flag. With the
    // flag off, no ASCII column and no trailing padding are added.
    hex_dump_to_buffer(data, 4, 16, 1, line, sizeof line, 0);
    EXPECT_STREQ(line, "30 31 32 33");
    hex_dump_to_buffer(data, 4, 16, 1, line, sizeof line, 1);
    // The ASCII column starts at 49 = 16 × 3 + 1 for single bytes in a 16-byte row, whatever the
    // length.
    EXPECT_EQ(std::string(line), "30 31 32 33" + std::string(49 - 11, ' ') + "0123");
    hex_dump_to_buffer(data, 8, 16, 4, line, sizeof line, 1);
    // Groups of 4 and 8 bytes are printed as little-endian words, so bytes 30 31 32 33 read
    // "33323130"; bytes 0x00 and 0x7f show as '.' in the ASCII column.
    EXPECT_EQ(std::string(line), "33323130 42417f00" + std::string(19 - 17, ' ') + "0123..AB");
    hex_dump_to_buffer(data, 8, 16, 8, line, sizeof line, 0);
    EXPECT_STREQ(line, "42417f0033323130");
    hex_dump_to_buffer(data, 6, 16, 2, line, sizeof line, 0);
    EXPECT_STREQ(line, "3130 3332 7f00");
    hex_dump_to_buffer(data, 5, 16, 2, line, sizeof line, 0);
    EXPECT_STREQ(line, "30 31 32 33 00") << "a length that is no multiple of the group prints bytes";
    hex_dump_to_buffer(data, 3, 16, 0, line, sizeof line, 0);
    EXPECT_STREQ(line, "30 31 32") << "group size 0 prints bytes";
    hex_dump_to_buffer(data, sizeof data, 16, 1, line, sizeof line, 0);
    // Data longer than the row size is cut to one row; a 32-byte row takes all 24 bytes.
    EXPECT_EQ(strlen(line), 16u * 3 - 1) << "one row only";
    hex_dump_to_buffer(data, sizeof data, 32, 1, line, sizeof line, 0);
    EXPECT_EQ(strlen(line), sizeof data * 3 - 1);
    hex_dump_to_buffer(data, 0, 16, 1, line, sizeof line, 1);
    EXPECT_STREQ(line, "");

    for (size_t cap : {1, 2, 3, 4, 7, 12, 40}) {
        char small[64];
        memset(small, '#', sizeof small);
        hex_dump_to_buffer(data, 16, 16, 1, small, cap, 1);
        EXPECT_LT(strlen(small), cap);
        // Output is always terminated inside the given capacity, and the byte at small[cap] is
        // checked to be untouched.
        EXPECT_EQ(small[cap], '#') << "nothing written past linebuflen " << cap;
    }
}

TEST(HuroFormat, UriEncode)
{
    char dst[64];
    EXPECT_EQ(huro_uri_encode(dst, "a b/c", sizeof dst), 9);
    EXPECT_STREQ(dst, "a%20b%2Fc");
    // A result that does not fit returns -1 but keeps every whole piece that fits: with 4 bytes,
    // "a%20" would need 5 with the terminator, so only "a" remains.
    EXPECT_EQ(huro_uri_encode(dst, "a b/c", 4), -1);
    EXPECT_STREQ(dst, "a");
    EXPECT_EQ(huro_uri_encode(dst, "a b/c", 5), -1);
    EXPECT_STREQ(dst, "a%20");
    EXPECT_EQ(huro_uri_encode(dst, "abc", 4), 3);
    EXPECT_EQ(huro_uri_encode(dst, "abcd", 4), -1);
    EXPECT_STREQ(dst, "abc");
    EXPECT_EQ(huro_uri_encode(dst, "AZaz09-._~", sizeof dst), 10);
    EXPECT_STREQ(dst, "AZaz09-._~");
    // Unreserved characters are copied; every other byte becomes '%' and two uppercase hex digits.
    EXPECT_EQ(huro_uri_encode(dst, "\xff\x01", sizeof dst), 6);
    EXPECT_STREQ(dst, "%FF%01");
    EXPECT_EQ(huro_uri_encode(dst, nullptr, sizeof dst), 0);
    EXPECT_STREQ(dst, "");
    EXPECT_EQ(huro_uri_encode(nullptr, "a", 4), -1);
    EXPECT_EQ(huro_uri_encode(dst, "a", 0), -1);
}

// Python's urllib.parse.quote(safe="") implements the same RFC 3986 rule; compare on random text.
TEST(HuroFormat, UriEncodeMatchesPython)
{
    std::mt19937 rng(3);
    std::vector<std::string> inputs;
    for (int i = 0; i < 40; i++) {
        std::string s;
        // Bytes run from 1 to 255 so that c_str sees the whole string; lengths are 0..19.
        for (int n = static_cast<int>(rng() % 20); n > 0; n--) s.push_back(static_cast<char>(1 + rng() % 255));
        inputs.push_back(s);
    }
    char path[] = "/tmp/uri_oracle_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string hex;
    for (const auto &s : inputs) {
        // The "x" prefix gives empty strings a token as well, so split() keeps one entry per
        // input.
        hex += "x";
        for (unsigned char c : s) {
            char two[3];
            snprintf(two, sizeof two, "%02x", c);
            hex += two;
        }
        hex += "\n";
    }
    ASSERT_EQ(write(fd, hex.data(), hex.size()), static_cast<ssize_t>(hex.size()));
    close(fd);
    const std::string cmd = "python3 -c \"" + std::string("import sys,urllib.parse\n") +
                            "[print(urllib.parse.quote(bytes.fromhex(h[1:]), safe='')) for h in "
                            "open(sys.argv[1]).read().split()]\" " +
                            path + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> expected;
    char line[1024];
    while (fgets(line, sizeof line, p)) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        expected.push_back(s);
    }
    const int status = pclose(p);
    unlink(path);
    // A missing python3 or a line count that does not match the inputs skips the test instead of
    // failing it.
    if (status != 0 || expected.size() != inputs.size()) GTEST_SKIP() << "python3 is not available";
    for (size_t i = 0; i < inputs.size(); i++) {
        // 128 bytes covers the worst case of 19 escapes, 57 characters plus the terminator.
        char dst[128];
        EXPECT_EQ(huro_uri_encode(dst, inputs[i].c_str(), sizeof dst), static_cast<int>(expected[i].size()));
        EXPECT_EQ(std::string(dst), expected[i]);
    }
}

TEST(HuroFormat, ScnprintfReturnsWhatWasStored)
{
    char buf[8];
    // Unlike snprintf, the return is the number stored (7 in an 8-byte buffer), not the length
    // that would have been needed; sizes 0 and 1 both return 0.
    EXPECT_EQ(scnprintf(buf, sizeof buf, "%s", "01234567890123456789"), 7);
    EXPECT_STREQ(buf, "0123456");
    EXPECT_EQ(scnprintf(buf, sizeof buf, "%d", 42), 2);
    EXPECT_EQ(scnprintf(buf, 0, "%d", 42), 0);
    EXPECT_EQ(scnprintf(buf, 1, "%d", 42), 0);
    EXPECT_STREQ(buf, "");
}

}  // namespace

// Bit arrays over 64-bit words: set operations, searches, regions and bit remapping.
#include "huro_bitmap.h"

#include <errno.h>
#include <string.h>

#include <bit>

#include "huro_log.h"
#include "huro_mm.h"

namespace {

// Stores each bitmap as an array of 64-bit words, with bit nr in word nr/64 at position nr%64. The
// whole-map predicates and the weight count run through _all_words, which masks off the padding
// bits past `bits` in the last word. The searches funnel into _find_next and find_last_bit, which
// return `size` when nothing is found. Region calls go through __reg_op on power-of-two regions
// aligned to their own length. The remap, onto and fold routines walk set bits with find_next_bit
// and translate positions through ordinals.
constexpr int kWordBits = HURO_BITS_PER_WORD;

// Rounds up to whole words, for example 65 bits need 2 words; zero or negative sizes give 0, so
// loops bounded by it never touch memory.
constexpr int _words(int bits)
{
    return bits <= 0 ? 0 : (bits + kWordBits - 1) / kWordBits;
}
// Taking nr modulo the word size keeps the shift in 0..63, so the result is defined for any bit
// number.
constexpr uint64_t _bit(unsigned long nr)
{
    return uint64_t{1} << (nr % kWordBits);
}
constexpr unsigned long _word_of(unsigned long nr)
{
    return nr / kWordBits;
}

// Mask of the valid bits of the last word; all ones when bits is a multiple of the word size.
constexpr uint64_t _last_word_mask(int bits)
{
    return bits % kWordBits ? (uint64_t{1} << (bits % kWordBits)) - 1 : ~uint64_t{0};
}

// Mask of the bits from `start` (inclusive) up to the end of its word.
constexpr uint64_t _first_word_mask(unsigned long start)
{
    return ~uint64_t{0} << (start % kWordBits);
}

inline bool _test_bit(unsigned long nr, const uint64_t *map)
{
    return (map[_word_of(nr)] & _bit(nr)) != 0;
}
inline void _set_bit(unsigned long nr, uint64_t *map)
{
    map[_word_of(nr)] |= _bit(nr);
}

// Compares the valid bits of every word through `test`; a partial last word is masked first.
template <typename Test>
bool _all_words(int bits, Test test)
{
    // For bits == 0 no word is tested and the result is true, so empty, full, equal and subset
    // hold while intersects is false.
    const int full = bits / kWordBits;
    for (int k = 0; k < full; k++) {
        if (!test(k, ~uint64_t{0})) return false;
    }
    if (bits % kWordBits) return test(full, _last_word_mask(bits));
    return true;
}

// The search shared by find_next_bit and find_next_zero_bit: `invert` turns clear bits into set ones.
unsigned long _find_next(const uint64_t *addr, unsigned long size, unsigned long offset, uint64_t invert)
{
    // An offset at or past the end reports "not found" as `size` without reading the array.
    if (offset >= size) return size;
    unsigned long idx = _word_of(offset);
    // Masking drops the bits below offset in the first word, for example offset 70 keeps bits
    // 6..63 of word 1.
    uint64_t word = (addr[idx] ^ invert) & _first_word_mask(offset);
    const unsigned long last = _word_of(size - 1);
    for (;;) {
        if (word) {
            unsigned long found = idx * kWordBits + std::countr_zero(word);
            // The last word may hold padding bits past size; a hit there, which inverted zero
            // searches can produce, is clamped to size.
            return found < size ? found : size;
        }
        // The search stops after the word holding bit size-1.
        if (++idx > last) return size;
        word = addr[idx] ^ invert;
    }
}

enum class reg_op { isfree, alloc, release };

// Tests, sets or clears the 2^order-bit region at pos. A region up to one word long sits inside one word (it is
// aligned to its own length); a longer one covers whole words.
bool __reg_op(uint64_t *bitmap, int pos, int order, reg_op op)
{
    // For order 2 at pos 8: nbits 4, index 0, offset 8 and mask 0xF00; for order 7: two whole
    // words with an all-ones mask and offset 0, given an aligned pos.
    const int nbits = 1 << order;
    const int index = pos / kWordBits;
    const int offset = pos % kWordBits;
    const int nwords = nbits > kWordBits ? nbits / kWordBits : 1;
    const int nbitsinword = nbits > kWordBits ? kWordBits : nbits;
    const uint64_t mask = (nbitsinword == kWordBits ? ~uint64_t{0} : (uint64_t{1} << nbitsinword) - 1) << offset;

    switch (op) {
        case reg_op::isfree:
            for (int i = 0; i < nwords; i++) {
                if (bitmap[index + i] & mask) return false;
            }
            return true;
        case reg_op::alloc:
            for (int i = 0; i < nwords; i++) bitmap[index + i] |= mask;
            return true;
        case reg_op::release:
            for (int i = 0; i < nwords; i++) bitmap[index + i] &= ~mask;
            return true;
    }
    return false;
}

}  // namespace

extern "C" {

uint64_t *alloc_bitmap(size_t nbits)
{
    // Zero-filled storage, so a fresh bitmap starts with every bit clear.
    return static_cast<uint64_t *>(huro_calloc(HURO_BITMAP_WORDS(nbits), sizeof(uint64_t)));
}

void free_bitmap(uint64_t *bits)
{
    huro_free(bits);
}

int __bitmap_empty(const uint64_t *bitmap, int bits)
{
    return _all_words(bits, [&](int k, uint64_t mask) { return (bitmap[k] & mask) == 0; });
}

int __bitmap_full(const uint64_t *bitmap, int bits)
{
    return _all_words(bits, [&](int k, uint64_t mask) { return (~bitmap[k] & mask) == 0; });
}

int __bitmap_equal(const uint64_t *b1, const uint64_t *b2, int bits)
{
    return _all_words(bits, [&](int k, uint64_t mask) { return ((b1[k] ^ b2[k]) & mask) == 0; });
}

int __bitmap_intersects(const uint64_t *b1, const uint64_t *b2, int bits)
{
    return !_all_words(bits, [&](int k, uint64_t mask) { return (b1[k] & b2[k] & mask) == 0; });
}

int __bitmap_subset(const uint64_t *b1, const uint64_t *b2, int bits)
{
    return _all_words(bits, [&](int k, uint64_t mask) { return (b1[k] & ~b2[k] & mask) == 0; });
}

int __bitmap_weight(const uint64_t *bitmap, int bits)
{
    int weight = 0;
    // The lambda always returns true so _all_words visits every word instead of stopping early.
    _all_words(bits, [&](int k, uint64_t mask) {
        weight += std::popcount(bitmap[k] & mask);
        return true;
    });
    return weight;
}

void __bitmap_complement(uint64_t *dst, const uint64_t *src, int bits)
{
    const int n = _words(bits);
    for (int k = 0; k < n; k++) dst[k] = ~src[k];
    // Clearing the padding bits of the last word keeps them zero, so whole-word searches do not
    // find complemented padding.
    if (n) dst[n - 1] &= _last_word_mask(bits);
}

int __bitmap_and(uint64_t *dst, const uint64_t *b1, const uint64_t *b2, int bits)
{
    uint64_t any = 0;
    // Reports whether any result bit is set, collected across whole words while they are written.
    for (int k = 0; k < _words(bits); k++) any |= (dst[k] = b1[k] & b2[k]);
    return any != 0;
}

int __bitmap_andnot(uint64_t *dst, const uint64_t *b1, const uint64_t *b2, int bits)
{
    uint64_t any = 0;
    for (int k = 0; k < _words(bits); k++) any |= (dst[k] = b1[k] & ~b2[k]);
    return any != 0;
}

void __bitmap_or(uint64_t *dst, const uint64_t *b1, const uint64_t *b2, int bits)
{
    for (int k = 0; k < _words(bits); k++) dst[k] = b1[k] | b2[k];
}

void __bitmap_xor(uint64_t *dst, const uint64_t *b1, const uint64_t *b2, int bits)
{
    for (int k = 0; k < _words(bits); k++) dst[k] = b1[k] ^ b2[k];
}

void __bitmap_shift_right(uint64_t *dst, const uint64_t *src, int shift, int bits)
{
    const int lim = _words(bits);
    // With no words there is nothing to write; a negative shift is treated as no shift.
    if (lim == 0) return;
    if (shift < 0) shift = 0;
    const int off = shift / kWordBits;
    const int rem = shift % kWordBits;
    const uint64_t last_mask = _last_word_mask(bits);
    // Ascending order reads each source word before it can be overwritten, so dst may be src.
    for (int k = 0; k < lim; k++) {
        uint64_t lower = 0, upper = 0;
        // For shift 70 on 128 bits, off 1 and rem 6: dst[0] is src[1] >> 6 and dst[1] becomes 0,
        // since no source word lies past the end.
        if (k + off < lim) {
            lower = src[k + off];
            // The last source word is masked so padding bits never move down into valid positions.
            if (k + off == lim - 1) lower &= last_mask;
            if (rem && k + off + 1 < lim) {
                upper = src[k + off + 1];
                if (k + off + 1 == lim - 1) upper &= last_mask;
                upper <<= kWordBits - rem;
            }
            lower >>= rem;
        }
        dst[k] = lower | upper;
    }
}

void __bitmap_shift_left(uint64_t *dst, const uint64_t *src, int shift, int bits)
{
    const int lim = _words(bits);
    if (lim == 0) return;
    if (shift < 0) shift = 0;
    const int off = shift / kWordBits;
    const int rem = shift % kWordBits;
    // Descending order reads each source word before it can be overwritten, so dst may be src.
    for (int k = lim - 1; k >= 0; k--) {
        uint64_t lower = 0, upper = 0;
        if (k - off >= 0) {
            upper = src[k - off] << rem;
            // The bits pushed out of the lower source word fill the low rem bits of this word.
            if (rem && k - off - 1 >= 0) lower = src[k - off - 1] >> (kWordBits - rem);
        }
        dst[k] = lower | upper;
    }
    // A left shift can push bits into the padding of the last word, so they are cleared again.
    dst[lim - 1] &= _last_word_mask(bits);
}

void bitmap_set(uint64_t *map, int start, int nr)
{
    // Works bit by bit; nr <= 0 changes nothing.
    for (; nr > 0; start++, nr--) _set_bit(start, map);
}

void bitmap_clear(uint64_t *map, int start, int nr)
{
    for (; nr > 0; start++, nr--) map[_word_of(start)] &= ~_bit(start);
}

unsigned long bitmap_find_next_zero_area(uint64_t *map, unsigned long size, unsigned long start, unsigned int nr,
                                         unsigned long align_mask)
{
    for (;;) {
        unsigned long index = find_next_zero_bit(map, size, start);
        // Rounds the candidate up to the alignment, for example index 5 with align_mask 3 gives 8;
        // align_mask must be one less than a power of two.
        index = (index + align_mask) & ~align_mask;
        const unsigned long end = index + nr;
        // When the area would run past size the index is still returned, so callers detect failure
        // by comparing the result plus nr with size.
        if (end > size) return index;
        // A set bit inside the candidate area restarts the search just after it.
        const unsigned long busy = find_next_bit(map, end, index);
        if (busy >= end) return index;
        start = busy + 1;
    }
}

int bitmap_find_free_region(uint64_t *bitmap, int bits, int order)
{
    const int len = 1 << order;
    // Only positions that are multiples of the region length are tried, first fit from bit 0.
    for (int pos = 0; pos + len <= bits; pos += len) {
        if (!__reg_op(bitmap, pos, order, reg_op::isfree)) continue;
        __reg_op(bitmap, pos, order, reg_op::alloc);
        return pos;
    }
    return -ENOMEM;
}

int bitmap_allocate_region(uint64_t *bitmap, int pos, int order)
{
    // The region is marked only when every bit in it is clear; otherwise the bitmap is left
    // unchanged.
    if (!__reg_op(bitmap, pos, order, reg_op::isfree)) return -EBUSY;
    __reg_op(bitmap, pos, order, reg_op::alloc);
    return 0;
}

void bitmap_release_region(uint64_t *bitmap, int pos, int order)
{
    __reg_op(bitmap, pos, order, reg_op::release);
}

int bitmap_ord_to_pos(const uint64_t *buf, int ord, int bits)
{
    // Returns 0 both for an out-of-range ord and when fewer than ord + 1 bits are set.
    if (ord < 0 || ord >= bits) return 0;
    // Each step skips to the next set bit, so ord 2 in a map with bits {1, 4, 9} yields 9.
    unsigned long pos = find_next_bit(buf, bits, 0);
    while (pos < static_cast<unsigned long>(bits) && ord-- > 0) pos = find_next_bit(buf, bits, pos + 1);
    return pos < static_cast<unsigned long>(bits) ? static_cast<int>(pos) : 0;
}

int bitmap_pos_to_ord(const uint64_t *buf, int pos, int bits)
{
    // Only a set bit has an ordinal; a clear or out-of-range pos gives -1.
    if (pos < 0 || pos >= bits || !_test_bit(pos, buf)) return -1;
    int ord = 0;
    unsigned long i = find_next_bit(buf, bits, 0);
    // Counts the set bits before pos, for example pos 9 in {1, 4, 9} gives 2.
    while (i < static_cast<unsigned long>(pos)) {
        ord++;
        i = find_next_bit(buf, bits, i + 1);
    }
    // The walk has to land exactly on pos, which the _test_bit check above guarantees.
    HURO_BUG_ON(i != static_cast<unsigned long>(pos));
    return ord;
}

void bitmap_remap(uint64_t *dst, const uint64_t *src, const uint64_t *old_map, const uint64_t *new_map, int bits)
{
    if (dst == src) return;
    memset(dst, 0, _words(bits) * sizeof(uint64_t));
    const int w = __bitmap_weight(new_map, bits);
    for (unsigned long oldbit = find_next_bit(src, bits, 0); oldbit < static_cast<unsigned long>(bits);
         oldbit = find_next_bit(src, bits, oldbit + 1)) {
        // The n-th set bit of old_map maps to the (n % w)-th set bit of new_map; bits outside
        // old_map, or any bit when new_map is empty, keep their position. For example, with
        // old_map {2, 5} and new_map {10}, bit 5 has n 1 and moves to 10.
        const int n = bitmap_pos_to_ord(old_map, static_cast<int>(oldbit), bits);
        if (n < 0 || w == 0)
            _set_bit(oldbit, dst);
        else
            _set_bit(bitmap_ord_to_pos(new_map, n % w, bits), dst);
    }
}

int bitmap_bitremap(int oldbit, const uint64_t *old_map, const uint64_t *new_map, int bits)
{
    const int w = __bitmap_weight(new_map, bits);
    const int n = bitmap_pos_to_ord(old_map, oldbit, bits);
    if (n < 0 || w == 0) return oldbit;
    return bitmap_ord_to_pos(new_map, n % w, bits);
}

void bitmap_onto(uint64_t *dst, const uint64_t *orig, const uint64_t *relmap, int bits)
{
    if (dst == orig) return;
    memset(dst, 0, _words(bits) * sizeof(uint64_t));
    // m counts the set bits of relmap seen so far: the m-th one receives bit m of orig.
    int m = 0;
    for (unsigned long n = find_next_bit(relmap, bits, 0); n < static_cast<unsigned long>(bits);
         n = find_next_bit(relmap, bits, n + 1)) {
        // For example, relmap {3, 7} and orig bit 1 set put bit 7 into dst.
        if (_test_bit(m, orig)) _set_bit(n, dst);
        m++;
    }
}

void bitmap_fold(uint64_t *dst, const uint64_t *orig, int sz, int bits)
{
    if (dst == orig || sz <= 0) return;
    memset(dst, 0, _words(bits) * sizeof(uint64_t));
    // Every set bit lands at its position modulo sz, for example with sz 4 bit 9 becomes bit 1.
    for (unsigned long oldbit = find_next_bit(orig, bits, 0); oldbit < static_cast<unsigned long>(bits);
         oldbit = find_next_bit(orig, bits, oldbit + 1))
        _set_bit(oldbit % sz, dst);
}

void bitmap_copy_le(void *dst, const uint64_t *src, int nbits)
{
    auto *out = static_cast<uint8_t *>(dst);
    // Only whole 64-bit words are copied; each goes out as 8 bytes, least significant first,
    // whatever the host byte order.
    for (int k = 0; k < nbits / kWordBits; k++) {
        for (int b = 0; b < 8; b++) out[k * 8 + b] = static_cast<uint8_t>(src[k] >> (8 * b));
    }
}

unsigned long find_next_bit(const uint64_t *addr, unsigned long size, unsigned long offset)
{
    return _find_next(addr, size, offset, 0);
}

unsigned long find_next_zero_bit(const uint64_t *addr, unsigned long size, unsigned long offset)
{
    return _find_next(addr, size, offset, ~uint64_t{0});
}

unsigned long find_last_bit(const uint64_t *addr, unsigned long size)
{
    if (size == 0) return 0;
    unsigned long idx = _word_of(size - 1);
    // Only the valid bits of the last word are searched: size 70 keeps bits 0..5 of word 1, and a
    // multiple of 64 keeps the whole word.
    uint64_t word = addr[idx] & _last_word_mask(static_cast<int>(size % kWordBits));
    for (;;) {
        // The highest set bit of the word is 63 minus its leading zero count.
        if (word) return idx * kWordBits + (kWordBits - 1 - std::countl_zero(word));
        // After word 0 has been checked with no hit, size signals that no bit is set.
        if (idx-- == 0) return size;
        word = addr[idx];
    }
}

}  // extern "C"

/*
 * Bit arrays and small text helpers of the platform.
 *
 * A bit array is an array of 64-bit words; bit i lives in bit (i % 64) of word i / 64, counting from the least
 * significant bit. Functions take the number of valid bits; tests and counts ignore the bits of the last word above
 * it, while whole-word operations (and, or, xor, andnot, copy) may change them.
 */
#ifndef HURO_BITMAP_H
#define HURO_BITMAP_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HURO_BITS_PER_WORD 64
#define HURO_BITMAP_WORDS(nbits) (((size_t)(nbits) + HURO_BITS_PER_WORD - 1) / HURO_BITS_PER_WORD)

/* Zeroed array of enough words for nbits bits, from huro_malloc (never NULL). */
uint64_t *alloc_bitmap(size_t nbits);
void free_bitmap(uint64_t *bits);

int __bitmap_empty(const uint64_t *bitmap, int bits);
int __bitmap_full(const uint64_t *bitmap, int bits);
int __bitmap_equal(const uint64_t *b1, const uint64_t *b2, int bits);
int __bitmap_intersects(const uint64_t *b1, const uint64_t *b2, int bits);
int __bitmap_subset(const uint64_t *b1, const uint64_t *b2, int bits);
int __bitmap_weight(const uint64_t *bitmap, int bits);

/* dst = NOT src; bits of the last word above `bits` become 0. */
void __bitmap_complement(uint64_t *dst, const uint64_t *src, int bits);
/* Word by word; return 1 when the result has any bit set. */
int __bitmap_and(uint64_t *dst, const uint64_t *b1, const uint64_t *b2, int bits);
int __bitmap_andnot(uint64_t *dst, const uint64_t *b1, const uint64_t *b2, int bits);
void __bitmap_or(uint64_t *dst, const uint64_t *b1, const uint64_t *b2, int bits);
void __bitmap_xor(uint64_t *dst, const uint64_t *b1, const uint64_t *b2, int bits);
/* dst may be src. Vacated bits become 0; bits moved past `bits` are lost. */
void __bitmap_shift_right(uint64_t *dst, const uint64_t *src, int shift, int bits);
void __bitmap_shift_left(uint64_t *dst, const uint64_t *src, int shift, int bits);

void bitmap_set(uint64_t *map, int start, int nr);
void bitmap_clear(uint64_t *map, int start, int nr);

/*
 * Lowest index >= start, aligned to align_mask + 1 (align_mask is a power of two minus one), where nr bits are all
 * clear. When no such run fits, a value above size - nr.
 */
unsigned long bitmap_find_next_zero_area(uint64_t *map, unsigned long size, unsigned long start, unsigned int nr,
                                         unsigned long align_mask);

/* Regions are 2^order bits long and aligned to their length. */
int bitmap_find_free_region(uint64_t *bitmap, int bits, int order); /* position, or -ENOMEM */
int bitmap_allocate_region(uint64_t *bitmap, int pos, int order);   /* 0, or -EBUSY and nothing changed */
void bitmap_release_region(uint64_t *bitmap, int pos, int order);

int bitmap_ord_to_pos(const uint64_t *buf, int ord, int bits);
int bitmap_pos_to_ord(const uint64_t *buf, int pos, int bits);
void bitmap_remap(uint64_t *dst, const uint64_t *src, const uint64_t *old_map, const uint64_t *new_map, int bits);
int bitmap_bitremap(int oldbit, const uint64_t *old_map, const uint64_t *new_map, int bits);
void bitmap_onto(uint64_t *dst, const uint64_t *orig, const uint64_t *relmap, int bits);
void bitmap_fold(uint64_t *dst, const uint64_t *orig, int sz, int bits);
/* Copies nbits / 64 whole words, each stored little-endian. */
void bitmap_copy_le(void *dst, const uint64_t *src, int nbits);

/* Index of the first set (clear) bit at or after offset; size when there is none. */
unsigned long find_next_bit(const uint64_t *addr, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit(const uint64_t *addr, unsigned long size, unsigned long offset);
/* Index of the highest set bit below size; size when none. */
unsigned long find_last_bit(const uint64_t *addr, unsigned long size);

/*
 * Text forms. bitmap_scnprintf writes 32-bit hexadecimal chunks, most significant first, joined by ","
 * (a 40-bit map holding bits 32 and 0 reads "01,00000001"). The list form writes runs ("0-3,7").
 * Parsers clear maskp first and return 0, -EINVAL, -EOVERFLOW (hex) or -ERANGE (list).
 */
int bitmap_scnprintf(char *buf, unsigned int buflen, const uint64_t *maskp, int nmaskbits);
int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, uint64_t *maskp, int nmaskbits);
int bitmap_parse_user(const char *ubuf, unsigned int ulen, uint64_t *maskp, int nmaskbits);
int bitmap_scnlistprintf(char *buf, unsigned int buflen, const uint64_t *maskp, int nmaskbits);
/* Parses up to the first newline or the end of the string. */
int bitmap_parselist(const char *bp, uint64_t *maskp, int nmaskbits);
int __bitmap_parselist(const char *buf, unsigned int buflen, uint64_t *maskp, int nmaskbits);
int bitmap_parselist_user(const char *ubuf, unsigned int ulen, uint64_t *maskp, int nmaskbits);

/* Hexadecimal helpers. */
int hex_to_bin(char ch); /* 0..15, or -1 */
/* count bytes from 2 * count digits, high digit first; -1 at the first bad pair (earlier bytes are stored). */
int k_hex2bin(uint8_t *dst, const char *src, size_t count);
/*
 * One line of text for at most one row (rowsize 32, otherwise 16) of buf: groups of 2, 4 or 8 bytes read as
 * native-order words, otherwise single bytes; with ascii, the printable bytes follow in a text column.
 * Never writes more than linebuflen - 1 characters; always terminated when linebuflen > 0.
 */
void hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf, size_t linebuflen,
                        int ascii);

unsigned int __sw_hweight8(unsigned int w);
unsigned int __sw_hweight16(unsigned int w);
unsigned int __sw_hweight32(unsigned int w);
unsigned long __sw_hweight64(uint64_t w);

/*
 * Percent-encodes src as a URI component (RFC 3986 unreserved characters kept, other bytes as "%XX").
 * Returns the characters written, or -1 when dst is NULL, dst_len is 0 or src did not fit (dst then holds the
 * encoded part that did). A NULL src gives an empty string and 0.
 */
int huro_uri_encode(char *dst, const char *src, size_t dst_len);

/* Like vsnprintf, but return the characters actually stored (0 when size is 0). */
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) __attribute__((format(printf, 3, 0)));
int scnprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif /* HURO_BITMAP_H */

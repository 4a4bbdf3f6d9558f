// Text forms of bit arrays: 32-bit hexadecimal chunks ("01,00000001") and run lists ("0-3,7").
#include "huro_bitmap.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>

#include <bit>

namespace {

constexpr int kChunkBits = 32;
constexpr int kChunkDigits = kChunkBits / 4;
// Larger than any bit number a caller can ask for; parsed numbers stop growing here.
constexpr unsigned kNumberCap = 1u << 30;

void _zero(uint64_t *maskp, int nmaskbits)
{
    if (nmaskbits > 0) memset(maskp, 0, HURO_BITMAP_WORDS(nmaskbits) * sizeof(uint64_t));
}

inline bool _space(int c)
{
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// Reads the text one character at a time and enforces the white-space rule shared by both parsers: blanks are
// skipped, but once a digit was seen a blank may only be followed by the end of the text.
struct _scanner {
    const char *buf;
    unsigned int left;
    int c = 0;
    bool seen_digit = false;

    // Next significant character in c; false at the end of the text. Sets *bad on misplaced white space.
    bool next(bool *bad)
    {
        while (left) {
            const int old_c = c;
            c = static_cast<unsigned char>(*buf++);
            left--;
            if (_space(c)) continue;
            if (seen_digit && c && _space(old_c)) {
                *bad = true;
                return false;
            }
            return true;
        }
        return false;
    }
};

int _emit_run(char *buf, unsigned int buflen, int len, int rbot, int rtop)
{
    if (len > 0) len += scnprintf(buf + len, buflen - len, ",");
    if (rbot == rtop)
        len += scnprintf(buf + len, buflen - len, "%d", rbot);
    else
        len += scnprintf(buf + len, buflen - len, "%d-%d", rbot, rtop);
    return len;
}

}  // namespace

extern "C" {

int bitmap_scnprintf(char *buf, unsigned int buflen, const uint64_t *maskp, int nmaskbits)
{
    if (nmaskbits <= 0) {
        if (buflen) buf[0] = '\0';
        return 0;
    }
    int chunksz = nmaskbits % kChunkBits ? nmaskbits % kChunkBits : kChunkBits;
    const char *sep = "";
    int len = 0;
    for (int i = ((nmaskbits + kChunkBits - 1) / kChunkBits - 1) * kChunkBits; i >= 0; i -= kChunkBits) {
        const uint64_t chunkmask = (uint64_t{1} << chunksz) - 1;
        const unsigned long val =
            static_cast<unsigned long>((maskp[i / HURO_BITS_PER_WORD] >> (i % HURO_BITS_PER_WORD)) & chunkmask);
        len += scnprintf(buf + len, buflen - len, "%s%0*lx", sep, (chunksz + 3) / 4, val);
        chunksz = kChunkBits;
        sep = ",";
    }
    return len;
}

int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, uint64_t *maskp, int nmaskbits)
{
    (void)is_user;  // user and kernel text are the same memory here
    _zero(maskp, nmaskbits);
    _scanner in{buf, buflen};
    int nchunks = 0, nbits = 0;
    do {
        uint32_t chunk = 0;
        int ndigits = 0;
        bool bad = false;
        while (in.next(&bad)) {
            if (in.c == '\0' || in.c == ',') break;
            if (!isxdigit(in.c)) return -EINVAL;
            if (ndigits == kChunkDigits) return -EOVERFLOW;
            chunk = (chunk << 4) | static_cast<uint32_t>(hex_to_bin(static_cast<char>(in.c)));
            ndigits++;
            in.seen_digit = true;
        }
        if (bad || ndigits == 0) return -EINVAL;
        if (nchunks == 0 && chunk == 0) continue;  // leading zero chunks carry no bits
        nchunks++;
        nbits += nchunks == 1 ? kChunkBits - std::countl_zero(chunk) : kChunkBits;
        if (nbits > nmaskbits) return -EOVERFLOW;
        __bitmap_shift_left(maskp, maskp, kChunkBits, nmaskbits);
        maskp[0] |= chunk;
    } while (in.left && in.c == ',');
    return 0;
}

int bitmap_parse_user(const char *ubuf, unsigned int ulen, uint64_t *maskp, int nmaskbits)
{
    return __bitmap_parse(ubuf, ulen, 1, maskp, nmaskbits);
}

int bitmap_scnlistprintf(char *buf, unsigned int buflen, const uint64_t *maskp, int nmaskbits)
{
    if (buflen == 0) return 0;
    buf[0] = '\0';
    if (nmaskbits <= 0) return 0;
    const unsigned long size = static_cast<unsigned long>(nmaskbits);
    int len = 0;
    unsigned long cur = find_next_bit(maskp, size, 0);
    unsigned long rbot = cur;
    while (cur < size) {
        const unsigned long rtop = cur;
        cur = find_next_bit(maskp, size, cur + 1);
        if (cur >= size || cur > rtop + 1) {
            len = _emit_run(buf, buflen, len, static_cast<int>(rbot), static_cast<int>(rtop));
            rbot = cur;
        }
    }
    return len;
}

int __bitmap_parselist(const char *buf, unsigned int buflen, uint64_t *maskp, int nmaskbits)
{
    _zero(maskp, nmaskbits);
    _scanner in{buf, buflen};
    do {
        unsigned a = 0, b = 0;
        bool in_range = false, expect_digit = true, any_digit = false, bad = false;
        while (in.next(&bad)) {
            if (in.c == '\0' || in.c == ',') break;
            if (in.c == '-') {
                if (expect_digit || in_range) return -EINVAL;
                in_range = true;
                expect_digit = true;
                b = 0;
                continue;
            }
            if (!isdigit(in.c)) return -EINVAL;
            b = b < kNumberCap ? b * 10 + static_cast<unsigned>(in.c - '0') : kNumberCap;
            if (!in_range) a = b;
            expect_digit = false;
            any_digit = true;
            in.seen_digit = true;
        }
        if (bad) return -EINVAL;
        if (!any_digit) continue;                   // an empty item names no bit
        if (expect_digit || a > b) return -EINVAL;  // "3-" has no end; "3-1" runs backwards
        if (nmaskbits <= 0 || b >= static_cast<unsigned>(nmaskbits)) return -ERANGE;
        bitmap_set(maskp, static_cast<int>(a), static_cast<int>(b - a + 1));
    } while (in.left && in.c == ',');
    return 0;
}

int bitmap_parselist(const char *bp, uint64_t *maskp, int nmaskbits)
{
    const char *nl = strchrnul(bp, '\n');
    return __bitmap_parselist(bp, static_cast<unsigned int>(nl - bp), maskp, nmaskbits);
}

int bitmap_parselist_user(const char *ubuf, unsigned int ulen, uint64_t *maskp, int nmaskbits)
{
    return __bitmap_parselist(ubuf, ulen, maskp, nmaskbits);
}

}  // extern "C"

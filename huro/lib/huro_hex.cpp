// Hexadecimal conversion, one-line hex dumps and software population counts.
#include "huro_bitmap.h"

#include <string.h>

namespace {

constexpr char kHexLower[] = "0123456789abcdef";

// Reads one native-order word of type T from a possibly unaligned row.
template <typename T>
T _load(const uint8_t *p)
{
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Prints the row as groups of `groupsize` bytes; returns the characters written and the text column.
int _dump_groups(const uint8_t *ptr, size_t len, int groupsize, char *linebuf, size_t linebuflen, int *ascii_column)
{
    // len is a multiple of groupsize here, so ngroups covers the row exactly. Each group is loaded
    // as one native-order number, so on a little-endian host a group's bytes print in reverse
    // order. The text column counts 2*groupsize digits plus one blank per group and a two-blank
    // gap: four groups of 4 give column 38.
    const int ngroups = static_cast<int>(len) / groupsize;
    int lx = 0;
    for (int j = 0; j < ngroups; j++) {
        const char *sep = j ? " " : "";
        const uint8_t *p = ptr + static_cast<size_t>(j) * groupsize;
        switch (groupsize) {
            case 8:
                lx += scnprintf(linebuf + lx, linebuflen - lx, "%s%16.16llx", sep,
                                static_cast<unsigned long long>(_load<uint64_t>(p)));
                break;
            case 4:
                lx += scnprintf(linebuf + lx, linebuflen - lx, "%s%8.8x", sep, _load<uint32_t>(p));
                break;
            default:
                lx += scnprintf(linebuf + lx, linebuflen - lx, "%s%4.4x", sep, _load<uint16_t>(p));
                break;
        }
    }
    *ascii_column = (2 * groupsize + 1) * ngroups + 2;
    return lx;
}

}  // namespace

extern "C" {

// Returns 0-15, or -1 for a non-hex character. OR-ing 0x20 folds 'A'-'F' onto 'a'-'f', so one
// range check covers both cases.
int hex_to_bin(char ch)
{
    if (ch >= '0' && ch <= '9') return ch - '0';
    const char lower = static_cast<char>(ch | 0x20);
    if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
    return -1;
}

// count is the number of output bytes, so 2*count characters are read: "1f" gives 0x1f. It stops
// with -1 at the first bad digit, and bytes converted before that point stay written.
int k_hex2bin(uint8_t *dst, const char *src, size_t count)
{
    while (count--) {
        const int hi = hex_to_bin(*src++);
        if (hi < 0) return -1;
        const int lo = hex_to_bin(*src++);
        if (lo < 0) return -1;
        *dst++ = static_cast<uint8_t>((hi << 4) | lo);
    }
    return 0;
}

// Formats one row of at most rowsize bytes (16 or 32) as hex, optionally followed by the printable
// text, and always leaves linebuf NUL-terminated when linebuflen is nonzero.
void hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf, size_t linebuflen,
                        int ascii)
{
    if (linebuflen == 0) return;
    const auto *ptr = static_cast<const uint8_t *>(buf);
    if (rowsize != 32) rowsize = 16;
    if (len > static_cast<size_t>(rowsize)) len = rowsize;  // one row per call
    size_t lx = 0;
    int ascii_column = 0;
    if (len == 0) {
        linebuf[0] = '\0';
        return;
    }
    const bool grouped = (groupsize == 2 || groupsize == 4 || groupsize == 8) && len % groupsize == 0;
    if (grouped) {
        lx = static_cast<size_t>(_dump_groups(ptr, len, groupsize, linebuf, linebuflen, &ascii_column));
    } else {
        size_t j = 0;
        // Each byte takes three slots. Dropping the trailing blank afterwards frees the slot that
        // the final NUL needs.
        for (; j < len && lx + 3 <= linebuflen; j++) {
            linebuf[lx++] = kHexLower[ptr[j] >> 4];
            linebuf[lx++] = kHexLower[ptr[j] & 0x0f];
            linebuf[lx++] = ' ';
        }
        if (j) lx--;  // no blank after the last byte
        // Based on the full rowsize rather than len, so a short last row lines its text up with
        // full rows: rowsize 16 puts the text at column 50.
        ascii_column = 3 * rowsize + 2;
    }
    if (ascii) {
        while (lx + 1 < linebuflen && lx + 1 < static_cast<size_t>(ascii_column)) linebuf[lx++] = ' ';
        // Bytes 0x20-0x7e are shown as themselves and all others as '.'; the bound keeps the final
        // NUL inside linebuf.
        for (size_t j = 0; j < len && lx + 2 < linebuflen; j++) {
            const uint8_t ch = ptr[j];
            linebuf[lx++] = ch >= 0x20 && ch < 0x7f ? static_cast<char>(ch) : '.';
        }
    }
    linebuf[lx] = '\0';
}

unsigned int __sw_hweight8(unsigned int w)
{
    // Counts bits in parallel: first per 2-bit pair, then per nibble, then per byte. For 0xff the
    // steps give 0xaa, then 0x44, then 8.
    unsigned int res = w - ((w >> 1) & 0x55);
    res = (res & 0x33) + ((res >> 2) & 0x33);
    return (res + (res >> 4)) & 0x0f;
}

unsigned int __sw_hweight16(unsigned int w)
{
    unsigned int res = w - ((w >> 1) & 0x5555);
    res = (res & 0x3333) + ((res >> 2) & 0x3333);
    res = (res + (res >> 4)) & 0x0f0f;
    return (res + (res >> 8)) & 0x00ff;
}

unsigned int __sw_hweight32(unsigned int w)
{
    unsigned int res = w - ((w >> 1) & 0x55555555u);
    res = (res & 0x33333333u) + ((res >> 2) & 0x33333333u);
    res = (res + (res >> 4)) & 0x0f0f0f0fu;
    // Multiplying by 0x01010101 sums the four byte counts into the top byte, which the shift
    // brings down.
    return (res * 0x01010101u) >> 24;
}

unsigned long __sw_hweight64(uint64_t w)
{
    uint64_t res = w - ((w >> 1) & 0x5555555555555555ull);
    res = (res & 0x3333333333333333ull) + ((res >> 2) & 0x3333333333333333ull);
    res = (res + (res >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return static_cast<unsigned long>((res * 0x0101010101010101ull) >> 56);
}

}  // extern "C"

// Bounded formatting and URI component encoding.
#include "huro_bitmap.h"

#include <stdio.h>

namespace {

// Kept separate from any lower-case table so that percent escapes always come out in upper case,
// as in "%2F".
constexpr char kHexUpper[] = "0123456789ABCDEF";

// RFC 3986 section 2.3.
constexpr bool _unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

extern "C" {

// Unlike vsnprintf, returns the number of characters actually stored, not counting the NUL, so
// results can be added to a running offset. With size 4 and the text "hello", vsnprintf returns 5
// but this returns 3. A size of 0 writes nothing, and a formatting error leaves an empty string.
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    if (size == 0) return 0;
    const int n = vsnprintf(buf, size, fmt, args);
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(n) < size ? n : static_cast<int>(size - 1);
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int n = vscnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

// Percent-encodes each byte outside the unreserved set. Returns the encoded length, or -1 when dst
// is unusable or the text did not fit. In that case dst still holds the encoded prefix,
// NUL-terminated, and an escape is never split: "a b" with dst_len 4 yields "a" and -1.
int huro_uri_encode(char *dst, const char *src, size_t dst_len)
{
    if (dst == nullptr || dst_len == 0) return -1;
    if (src == nullptr) {
        dst[0] = '\0';
        return 0;
    }
    const size_t room = dst_len - 1;
    size_t n = 0;
    for (; *src && n < room; src++) {
        const auto c = static_cast<unsigned char>(*src);
        if (_unreserved(c)) {
            dst[n++] = static_cast<char>(c);
            continue;
        }
        if (n + 3 > room) break;
        dst[n++] = '%';
        dst[n++] = kHexUpper[c >> 4];
        dst[n++] = kHexUpper[c & 0x0f];
    }
    dst[n] = '\0';
    return *src ? -1 : static_cast<int>(n);
}

}  // extern "C"

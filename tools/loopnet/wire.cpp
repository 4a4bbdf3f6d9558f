/*
 * Builds and parses the 6-byte edge frame (u16 total length, u16 server type, u16 URI, each
 * little-endian) that wraps every server message, and renders bytes as lower-case hex for logs and
 * tests.
 */
#include "wire.h"

namespace loopnet {

std::optional<frame_view> parse_frame(const uint8_t *p, size_t n)
{
    if (n < kFrameHeader) return std::nullopt;
    // A 10-byte body gives length bytes 0x10 0x00, so only a datagram of exactly 16 bytes passes;
    // a shorter or padded datagram is rejected.
    size_t total = static_cast<size_t>(p[0] | (p[1] << 8));
    if (total != n) return std::nullopt;
    frame_view f;
    f.server_type = static_cast<uint16_t>(p[2] | (p[3] << 8));
    f.uri = static_cast<uint16_t>(p[4] | (p[5] << 8));
    f.body = p + kFrameHeader;
    f.body_len = n - kFrameHeader;
    return f;
}

bytes make_frame(uint16_t server_type, uint16_t uri, const bytes &body)
{
    writer w;
    w(static_cast<uint16_t>((body.size() + kFrameHeader) & 0xFFFF));
    w(server_type);
    w(uri);
    w.raw(body.data(), body.size());
    return std::move(w.out());
}

std::string hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; i++) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

}  // namespace loopnet

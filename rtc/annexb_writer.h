// Bounded Annex-B output for the depacketisers: every write is checked against the frame buffer's capacity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace rtc {

class annexb_writer {
public:
    annexb_writer(uint8_t *frame, size_t offset, size_t capacity) : frame_(frame), at_(offset), cap_(capacity) {}

    bool start_code()
    {
        static constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
        return bytes(kStartCode, sizeof kStartCode);
    }
    bool byte(uint8_t b) { return bytes(&b, 1); }
    bool bytes(const uint8_t *p, size_t n)
    {
        if (at_ > cap_ || n > cap_ - at_) return false;
        if (n) memcpy(frame_ + at_, p, n);
        at_ += n;
        return true;
    }
    size_t offset() const { return at_; }

private:
    uint8_t *frame_;
    size_t at_;
    size_t cap_;
};

// Copies the units of an aggregation packet [p, end): each a 16-bit big-endian length and the unit. A length that
// runs past the packet, or an empty unit, rejects the packet.
inline bool write_aggregated(annexb_writer &w, const uint8_t *p, const uint8_t *end)
{
    while (p < end) {
        if (end - p < 2) return false;
        size_t len = (size_t)p[0] << 8 | p[1];
        p += 2;
        if (len == 0 || len > (size_t)(end - p)) return false;
        if (!w.start_code() || !w.bytes(p, len)) return false;
        p += len;
    }
    return true;
}

}  // namespace rtc

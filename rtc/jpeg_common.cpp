/*
 * Finds a baseline JPEG's size by walking marker segments from SOI to the first SOF0 and reading
 * its big-endian height and width; any other outcome fails with a log line. Fill bytes of 0xFF are
 * skipped both before SOI and between segments.
 */
#include "jpeg_common.h"

#include "rtc_log.h"

namespace {

constexpr uint8_t kSoi = 0xD8;
constexpr uint8_t kSof0 = 0xC0;

inline unsigned _be16(const uint8_t *p) { return (unsigned)p[0] << 8 | p[1]; }

}  // namespace

extern "C" int get_jpeg_resolution(const uint8_t *buffer, size_t length, int *height, int *width)
{
    if (buffer == nullptr || height == nullptr || width == nullptr) {
        RTC_LOGW(LM_SND_VID, "Invalid input args, buffer: %p, height: %p, width: %p\n", (const void *)buffer,
                 (void *)height, (void *)width);
        return -1;
    }
    size_t pos = 0;
    // SOI, possibly after 0xFF fill bytes.
    while (pos + 1 < length && buffer[pos] == 0xFF && buffer[pos + 1] == 0xFF) ++pos;
    if (pos + 1 >= length || buffer[pos] != 0xFF || buffer[pos + 1] != kSoi) {
        RTC_LOGW(LM_SND_VID, "This is not jpeg\n");
        return -1;
    }
    pos += 2;
    while (pos + 4 <= length) {
        if (buffer[pos] != 0xFF) {
            RTC_LOGW(LM_SND_VID, "Marker: 0x%02X\n", buffer[pos]);
            return -1;
        }
        if (buffer[pos + 1] == 0xFF) {
            ++pos;
            continue;
        }
        unsigned seg_len = _be16(buffer + pos + 2);
        if (seg_len <= 2) {
            RTC_LOGW(LM_SND_VID, "Length: %d\n", (int)seg_len);
            return -1;
        }
        // SOF0 holds its length at +2, the sample precision at +4, the height at +5 and the width
        // at +7, so 9 bytes must be present.
        if (buffer[pos + 1] == kSof0) {
            if (pos + 9 > length) break;
            *height = (int)_be16(buffer + pos + 5);
            *width = (int)_be16(buffer + pos + 7);
            return 0;
        }
        // The length counts itself but not the marker: an APP0 segment of length 16 at offset 2
        // moves the walk to 20.
        pos += seg_len + 2;
    }
    RTC_LOGW(LM_SND_VID, "input jpeg length: %d, offset: %d\n", (int)length, (int)pos);
    return -1;
}

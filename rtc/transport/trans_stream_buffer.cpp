/*
 * Cuts a TCP byte stream into whole frames, using a 16-bit length field at the start of each frame
 * that counts the whole frame. While nothing is cached, receive slices straight from the caller's
 * data and caches only the tail of an incomplete frame. Once bytes are cached, new data is
 * appended to the cache and sliced there, and consumed bytes are moved out. Frames go to the
 * owner's on_frame callback, which may reset the buffer. Each loop records reset_gen_ before
 * calling out and stops once it changes, so it never works on counts a reset has cleared.
 */
#include "transport/trans_stream_buffer.h"

#include <string.h>

#include "huro_marshalling.h"
#include "huro_mm.h"
#include "net_common.h"
#include "rtc_log.h"

namespace {

// This is the starting size handed to cvector_init. cache_data resizes the vector to pos_ plus the
// bytes taken whenever its size falls short.
constexpr size_t kInitialCache = 2;

// memcpy avoids an unaligned 16-bit load, because a frame can start at any byte offset.
uint16_t _read_len(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, sizeof(v));
    return huro_decode_int16(v);
}

uint8_t *_cache(stream_buffer_t *sb)
{
    return static_cast<uint8_t *>(sb->buffer_.data);
}

// Slices the cache; the consumed bytes leave it, the rest moves to its front. false when the
// cache had to be emptied or a callback reset it.
bool _slice_cache(stream_buffer_t *sb)
{
    // The generation is recorded because on_frame may reset the buffer (pos_ becomes 0), and the
    // memmove below would then use stale counts.
    const uint32_t gen = sb->reset_gen_;
    const int used = trans_stream_buffer_slice_data(sb, _cache(sb), sb->pos_);
    if (sb->reset_gen_ != gen) return false;
    if (used < 0) {
        RTC_LOGC(LM_TRANS, "slice data failed\n");
        sb->pos_ = 0;
        return false;
    }
    // Example: pos_ is 100 and used is 60. The 40 bytes of the incomplete frame move to offsets
    // 0..39, and pos_ becomes 40. memmove is used because the two ranges may overlap.
    if (used > 0) {
        memmove(_cache(sb), _cache(sb) + used, sb->pos_ - (size_t)used);
        sb->pos_ -= (size_t)used;
    }
    return true;
}

}  // namespace

extern "C" {

stream_buffer_t *trans_stream_buffer_create(stream_buffer_frame_cb on_frame, void *owner)
{
    // The block is zeroed, so pos_ and reset_gen_ start at 0.
    auto *sb = static_cast<stream_buffer_t *>(huro_calloc(1, sizeof(stream_buffer_t)));
    if (cvector_init(&sb->buffer_, kInitialCache, 1) != 0) {
        RTC_LOGE(LM_TRANS, "Create tsb failed\n");
        huro_free(sb);
        return nullptr;
    }
    sb->max_size_ = TRANS_STREAM_BUFFER_MAX_SIZE;
    sb->on_frame_ = on_frame;
    sb->owner_ = owner;
    return sb;
}

void trans_stream_buffer_destroy(stream_buffer_t *sb)
{
    if (sb == nullptr) return;
    cvector_fini(&sb->buffer_);
    huro_free(sb);
}

void trans_stream_buffer_reset(stream_buffer_t *sb)
{
    if (sb == nullptr) return;
    // Only the count is cleared; the vector keeps its memory. Bumping the generation lets loops
    // already running notice the reset.
    sb->pos_ = 0;
    ++sb->reset_gen_;
}

int trans_stream_buffer_slice_data(stream_buffer_t *sb, const uint8_t *data, size_t len)
{
    size_t pos = 0;
    int pack = 0;
    const uint32_t gen = sb->reset_gen_;
    while (len - pos >= 2) {
        const uint16_t frame_len = _read_len(data + pos);
        // The field counts the whole frame, so a frame that runs past the data waits for more
        // bytes. Example: len 10, pos 4, field 8 gives 8 > 6, so slicing stops and returns 4.
        if (frame_len > len - pos) break;
        // A field of 0 would never advance pos. A too-small field is only tested once it fits, so
        // it is rejected here.
        if (frame_len < QUON_FRAME_HEADER_LEN) return -1;
        ++pack;
        RTC_LOGD(LM_TRANS, "[pack:%d] handled=%d len_cur=%d len_res=%d len_all=%d\n", pack, (int)pos, (int)frame_len,
                 (int)(len - pos - frame_len), (int)len);
        const int rc = sb->on_frame_ ? sb->on_frame_(sb->owner_, data + pos, frame_len) : 0;
        pos += frame_len;
        // pos has already advanced past the handed-over frame, so the return value still counts
        // it.
        if (rc != 0) trans_stream_buffer_reset(sb);
        if (sb->reset_gen_ != gen) break;
    }
    return (int)pos;
}

size_t trans_stream_buffer_cache_data(stream_buffer_t *sb, const uint8_t *data, size_t len)
{
    if (sb->pos_ >= sb->max_size_) {
        RTC_LOGN(LM_TRANS, "full......\n");
        return 0;
    }
    // Example: pos_ 10485700 and len 100 give take = 60, the room left below max_size_.
    const size_t take = len < sb->max_size_ - sb->pos_ ? len : sb->max_size_ - sb->pos_;
    const size_t need = sb->pos_ + take;
    if (sb->buffer_.size < need && cvector_resize(&sb->buffer_, need) != 0) return 0;
    memcpy(_cache(sb) + sb->pos_, data, take);
    sb->pos_ = need;
    return take;
}

int trans_stream_buffer_receive(stream_buffer_t *sb, const uint8_t *data, size_t len)
{
    RTC_LOGD(LM_TRANS, "receive %zu\n", len);
    if (sb == nullptr || data == nullptr || len == 0) return -1;
    const uint32_t gen = sb->reset_gen_;
    // Fast path: whole frames are delivered from the caller's memory without copying. Only the
    // remainder is cached; for example, of 100 bytes with 70 sliced, the last 30 bytes start the
    // cache.
    if (sb->pos_ == 0) {
        const int used = trans_stream_buffer_slice_data(sb, data, len);
        if (sb->reset_gen_ != gen) return 0;
        if (used < 0) return -1;
        if ((size_t)used < len && trans_stream_buffer_cache_data(sb, data + used, len - (size_t)used) == 0) {
            RTC_LOGE(LM_TRANS, "cache data failed\n");
            return -1;
        }
        return 0;
    }
    // The cache holds a partial frame, so new bytes must join it first. The loop appends what
    // fits, slices to free room, and repeats with the rest.
    while (len > 0) {
        const size_t taken = trans_stream_buffer_cache_data(sb, data, len);
        if (taken == 0) {
            RTC_LOGE(LM_TRANS, "cache data failed\n");
            return -1;
        }
        // A reset from a callback returns 0 and the rest of the piece is not cached; an
        // unframeable cache returns -1.
        if (!_slice_cache(sb)) return sb->reset_gen_ != gen ? 0 : -1;
        data += taken;
        len -= taken;
    }
    return 0;
}

}  // extern "C"

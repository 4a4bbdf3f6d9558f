/*
 * Implements the byte ring buffer as one heap block of capacity + 1 bytes, with head as the write
 * position and tail as the read position, both indices into that block. The stored and free counts
 * are not kept in fields: they are worked out from the two positions modulo the storage size on
 * every call. Copies in and out go through helpers that split a run where it passes the end of the
 * storage. Expanding or shrinking rebuilds the storage so that the stored bytes start at index 0.
 */
#include "ringbuf/ringbuf.h"

#include <cstdint>
#include <cstring>

#include "huro_mm.h"

// size counts the spare byte, so head == tail means empty and head one step behind tail (modulo
// size) means full.
struct RingBuf {
    int32_t size; /* allocated bytes: capacity + 1 */
    uint8_t *buf;
    int32_t head; /* next byte to write */
    int32_t tail; /* next byte to read */
};

namespace {

/* The storage size must stay a positive int32_t. */
constexpr size_t kMaxCapacity = INT32_MAX - 1;

int32_t _stored(const RingBuf *rb)
{
    // Adding size before the modulo keeps the result non-negative once head has wrapped below
    // tail; e.g. size 8, head 2, tail 6 gives (8 + 2 - 6) % 8 = 4.
    return (rb->size + rb->head - rb->tail) % rb->size;
}

int32_t _free(const RingBuf *rb)
{
    // The spare byte is subtracted, so a buffer of size 8 (capacity 7) holding 4 bytes reports 3
    // free.
    return rb->size - _stored(rb) - 1;
}

int32_t _advance(const RingBuf *rb, int32_t pos, size_t len)
{
    // The sum is taken in size_t so a large len cannot overflow int32_t; callers check len against
    // the stored or free count first.
    return static_cast<int32_t>((static_cast<size_t>(pos) + len) % static_cast<size_t>(rb->size));
}

/* Copies out len bytes from pos, in two pieces when they run past the end of the storage. */
void _copy_out(const RingBuf *rb, int32_t pos, void *dst, size_t len)
{
    // first is the room from pos to the end of the storage, and the rest wraps to index 0; e.g.
    // size 8, pos 6, len 4 copies 2 bytes and then 2. When nothing wraps, the second memcpy copies
    // zero bytes.
    size_t first = static_cast<size_t>(rb->size - pos);
    if (first > len) first = len;
    std::memcpy(dst, rb->buf + pos, first);
    std::memcpy(static_cast<uint8_t *>(dst) + first, rb->buf, len - first);
}

void _copy_in(RingBuf *rb, int32_t pos, const void *src, size_t len)
{
    size_t first = static_cast<size_t>(rb->size - pos);
    if (first > len) first = len;
    std::memcpy(rb->buf + pos, src, first);
    std::memcpy(rb->buf, static_cast<const uint8_t *>(src) + first, len - first);
}

/* Moves the stored bytes, in order, to the start of new storage for `capacity` bytes. */
void _rebuild(RingBuf *rb, size_t capacity)
{
    // The new block is filled before the old one is freed because _copy_out reads the old storage.
    // Callers only pass a capacity of at least the stored count, and head ends up equal to that
    // count.
    auto *buf = static_cast<uint8_t *>(huro_malloc(capacity + 1));
    int32_t stored = _stored(rb);
    _copy_out(rb, rb->tail, buf, static_cast<size_t>(stored));
    huro_free(rb->buf);
    rb->buf = buf;
    rb->size = static_cast<int32_t>(capacity + 1);
    rb->tail = 0;
    rb->head = stored;
}

/* Lengths are checked against what is stored before anything is copied. */
int _take(void *dst, size_t len, RingBuf *rb, bool consume)
{
    // Read and peek share this path, and consume decides whether tail moves. A zero len succeeds,
    // copies nothing and returns 0.
    if (rb == nullptr || (dst == nullptr && len != 0) || len > static_cast<size_t>(_stored(rb))) return -1;
    if (len != 0) _copy_out(rb, rb->tail, dst, len);
    if (consume) rb->tail = _advance(rb, rb->tail, len);
    return static_cast<int>(len);
}

}  // namespace

extern "C" {

ringbuf_handle_t ringbuf_create(size_t size)
{
    // size + 1 must fit int32_t, which is why the limit is INT32_MAX - 1.
    if (size == 0 || size > kMaxCapacity) return nullptr;
    auto *rb = static_cast<RingBuf *>(huro_malloc(sizeof(RingBuf)));
    rb->size = static_cast<int32_t>(size + 1);
    rb->buf = static_cast<uint8_t *>(huro_malloc(size + 1));
    rb->head = 0;
    rb->tail = 0;
    return rb;
}

int ringbuf_destroy(ringbuf_handle_t handle)
{
    if (handle != nullptr) {
        huro_free(handle->buf);
        huro_free(handle);
    }
    return 0;
}

int ringbuf_clear(ringbuf_handle_t handle)
{
    if (handle == nullptr) return -1;
    handle->head = 0;
    handle->tail = 0;
    return 0;
}

int ringbuf_getsize(ringbuf_handle_t handle)
{
    // Subtracting the spare byte gives back the capacity passed to ringbuf_create.
    return handle != nullptr ? handle->size - 1 : 0;
}

int ringbuf_getdatasize(ringbuf_handle_t handle)
{
    return handle != nullptr ? _stored(handle) : 0;
}

int ringbuf_getfreesize(ringbuf_handle_t handle)
{
    return handle != nullptr ? _free(handle) : 0;
}

int ringbuf_write(ringbuf_handle_t handle, const void *src, size_t len)
{
    // A write must fit whole into the free bytes, and head moves only after the copy.
    if (handle == nullptr || (src == nullptr && len != 0) || len > static_cast<size_t>(_free(handle))) return -1;
    if (len != 0) _copy_in(handle, handle->head, src, len);
    handle->head = _advance(handle, handle->head, len);
    return static_cast<int>(len);
}

int ringbuf_read(void *dst, size_t len, ringbuf_handle_t handle)
{
    return _take(dst, len, handle, true);
}

int ringbuf_peek(void *dst, size_t len, ringbuf_handle_t handle)
{
    return _take(dst, len, handle, false);
}

int ringbuf_pull(ringbuf_handle_t handle, size_t len)
{
    if (handle == nullptr || len > static_cast<size_t>(_stored(handle))) return -1;
    // Discarding only moves tail; no bytes are touched.
    handle->tail = _advance(handle, handle->tail, len);
    return 0;
}

int ringbuf_push(ringbuf_handle_t handle, size_t len)
{
    if (handle == nullptr) return -1;
    const size_t head = static_cast<size_t>(handle->head);
    const size_t tail = static_cast<size_t>(handle->tail);
    // The raw positions are compared, not the stored count. With head before tail, tail may move
    // back only while it stays above head: for head 2 and tail 6, len 3 is allowed and len 4 is
    // refused. Otherwise tail may move back at most to index 0 and never wraps.
    const bool allowed = head < tail ? head + len < tail : len <= tail;
    if (!allowed) return -1;
    handle->tail = static_cast<int32_t>(tail - len);
    return 0;
}

int ringbuf_expand(ringbuf_handle_t handle, size_t new_size)
{
    if (handle == nullptr || new_size > kMaxCapacity) return -1;
    // A size no larger than the current capacity returns 0 without a rebuild.
    if (new_size <= static_cast<size_t>(handle->size - 1)) return 0;
    _rebuild(handle, new_size);
    return 0;
}

int ringbuf_shrink(ringbuf_handle_t handle)
{
    if (handle == nullptr) return -1;
    if (handle->size <= 4) return 0;
    const size_t stored = static_cast<size_t>(_stored(handle));
    // For example, 10 bytes stored in capacity 100 give a target of 15, so the storage is rebuilt
    // at 16 bytes. 3 bytes stored in capacity 4 give 4, and nothing changes.
    const size_t capacity = stored + stored / 2;
    if (capacity >= static_cast<size_t>(handle->size - 1)) return 0;
    _rebuild(handle, capacity);
    return 0;
}

}  // extern "C"

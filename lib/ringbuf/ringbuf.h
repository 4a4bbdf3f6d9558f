/*
 * A byte ring buffer behind an opaque handle. A buffer created for n bytes holds exactly n: its storage has
 * one byte more, which always stays empty so that equal read and write positions mean "empty".
 * Calls that move bytes are all-or-nothing: they return the length, or -1 and change nothing.
 * Note the argument order: the handle comes last in ringbuf_read and ringbuf_peek, first elsewhere.
 * No locking: one owner, one thread.
 */
#ifndef RINGBUF_RINGBUF_H
#define RINGBUF_RINGBUF_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RingBuf *ringbuf_handle_t;

/* NULL for size 0 or a size whose storage would not fit a signed 32-bit count. */
ringbuf_handle_t ringbuf_create(size_t size);
int ringbuf_destroy(ringbuf_handle_t handle);
/* Drops every stored byte. */
int ringbuf_clear(ringbuf_handle_t handle);

/* Capacity, stored bytes, free bytes; 0 for NULL. */
int ringbuf_getsize(ringbuf_handle_t handle);
int ringbuf_getdatasize(ringbuf_handle_t handle);
int ringbuf_getfreesize(ringbuf_handle_t handle);

int ringbuf_write(ringbuf_handle_t handle, const void *src, size_t len);
int ringbuf_read(void *dst, size_t len, ringbuf_handle_t handle);
/* As ringbuf_read, but the bytes stay stored. */
int ringbuf_peek(void *dst, size_t len, ringbuf_handle_t handle);
/* Discards len stored bytes; 0 or -1. */
int ringbuf_pull(ringbuf_handle_t handle, size_t len);
/*
 * Makes the last len bytes read readable again; 0, or -1 when that would move the read position below the
 * start of the storage or onto the write position.
 */
int ringbuf_push(ringbuf_handle_t handle, size_t len);

/* Grows the capacity to new_size, keeping the stored bytes in order; a smaller or equal size does nothing. */
int ringbuf_expand(ringbuf_handle_t handle, size_t new_size);
/* Cuts the capacity to 1.5 x the stored bytes when that is smaller (capacities of 3 or less stay). */
int ringbuf_shrink(ringbuf_handle_t handle);

#ifdef __cplusplus
}
#endif

#endif /* RINGBUF_RINGBUF_H */

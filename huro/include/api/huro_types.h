/* Scalar and handle types shared by the whole platform layer. */
#ifndef HURO_TYPES_H
#define HURO_TYPES_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A time value: milliseconds of the monotonic tick unless a name says otherwise. */
typedef uint64_t huro_ts_t;

/* Handles of queues, timers and reference objects: a 16-bit life id above a 16-bit table index.
 * A value with bit 15 set (such as -1) means "none"; test it with huro_handle_is_none, never with < 0,
 * because a valid handle may have bit 31 set once the life id passes 0x7FFF. */
typedef int32_t huro_mpq_t;
typedef int32_t huro_timer_t;
typedef int32_t huro_ref_t;

typedef int32_t huro_fd_t;

#define HURO_HANDLE_NONE (-1)

static inline int huro_handle_is_none(int32_t h) { return (((uint32_t)h) & 0x8000u) != 0; }
static inline uint32_t huro_handle_index(int32_t h) { return ((uint32_t)h) & 0xFFFFu; }
static inline uint32_t huro_handle_life(int32_t h) { return ((uint32_t)h) >> 16; }
static inline int32_t huro_handle_make(uint32_t life, uint32_t index)
{
    return (int32_t)((life << 16) | (index & 0xFFFFu));
}

/* Destructor of a platform object, run when its last reference goes. */
typedef void (*k_obj_dtor_t)(void *obj);

#ifdef __cplusplus
}
#endif

#endif

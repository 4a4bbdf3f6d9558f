/*
 * cvector_t: a growable array of fixed-size elements copied in by value.
 *
 * The capacity never drops below 2; it doubles when a push or insert finds the array full, halves towards
 * twice the size when an erase leaves a quarter in use, and returns to 2 when pop_back empties the array.
 * Functions return 0 on success and -1 on failure (a failed call changes nothing) unless noted otherwise.
 * A vector whose data is NULL is not initialised and is refused by everything but init, copy (as the
 * destination), move, fini, del and the queries. No locking: one owner, one thread.
 */
#ifndef CVECTOR_CVECTOR_H
#define CVECTOR_CVECTOR_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cvector {
    size_t size;
    size_t capacity;
    size_t element_size;
    void *data;
} cvector_t;

int cvector_init(cvector_t *vector, size_t capacity, size_t element_size);
/* Allocates a vector object, initialised as by cvector_init, and stores it in *out; free it with cvector_del. */
int cvector_new(cvector_t **out, size_t capacity, size_t element_size);
int cvector_fini(cvector_t *vector);
/* cvector_fini, then frees the vector object itself (from cvector_new or huro_malloc). */
int cvector_del(cvector_t *vector);

/* Copy construction: the destination must not be initialised; it gets capacity 2 x the source's size. */
int cvector_copy(cvector_t *destination, const cvector_t *source);
int cvector_copy_assign(cvector_t *destination, const cvector_t *source);
/* Move construction: the destination takes the source's fields and the source's data becomes NULL. */
int cvector_move(cvector_t *destination, cvector_t *source);
/* Both must be initialised; the destination's former storage is freed and the source left empty. */
int cvector_move_assign(cvector_t *destination, cvector_t *source);
int cvector_swap(cvector_t *a, cvector_t *b);

/* An element may point into the vector itself. */
int cvector_push_back(cvector_t *vector, const void *element);
int cvector_push_front(cvector_t *vector, const void *element);
int cvector_insert(cvector_t *vector, size_t index, const void *element);
int cvector_set(cvector_t *vector, size_t index, const void *element);
/* Overwrites count existing elements from index; the source may overlap the vector. */
int cvector_set_elems(cvector_t *vector, size_t index, const void *elements, size_t count);

int cvector_pop_back(cvector_t *vector);
int cvector_pop_front(cvector_t *vector);
int cvector_erase(cvector_t *vector, size_t index);
int cvector_clear(cvector_t *vector);
/* Elements beyond the old size read as zero bytes. */
int cvector_resize(cvector_t *vector, size_t new_size);
int cvector_reserve(cvector_t *vector, size_t minimum);
int cvector_shrink_to_fit(cvector_t *vector);

/* Element addresses; NULL out of range. */
void *cvector_get(cvector_t *vector, size_t index);
const void *cvector_const_get(const cvector_t *vector, size_t index);
void *cvector_front(cvector_t *vector);
void *cvector_back(cvector_t *vector);

bool cvector_is_empty(const cvector_t *vector);
size_t cvector_free_space(const cvector_t *vector);
size_t cvector_byte_size(const cvector_t *vector);
bool cvector_is_initialized(const cvector_t *vector);

/* Where the vector's log lines go. A container knows no log of its own: the layer that uses it sets the
 * hook (the SDK's log service sends the lines to the SDK log, module 0). Without one they are dropped.
 * The hook gets the level, the calling function and line, and the printf format with its arguments. */
typedef enum { CVECTOR_LOG_INFO, CVECTOR_LOG_DEBUG } cvector_log_level_t;
typedef void (*cvector_log_t)(cvector_log_level_t level, const char *func, unsigned line, const char *fmt,
                              va_list args);
void cvector_set_log(cvector_log_t log);

/* Info line with the vector's fields through the log hook. */
void cvector_log_info(const cvector_t *vector);
/* Self-test on one-byte elements, logging the contents after each step (debug lines). */
void cvector_test(void);


#ifdef __cplusplus
}
#endif

#endif /* CVECTOR_CVECTOR_H */

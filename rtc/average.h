/* Moving average of the last N integer samples. */
#ifndef RTC_AVERAGE_H
#define RTC_AVERAGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct average {
    uint8_t size; /* window length N */
    uint8_t cnt;  /* samples held, up to N */
    uint8_t head; /* once full: the oldest sample, replaced next */
    int64_t sum;
    int32_t *cache; /* N samples, in the same block as the record */
} average_t;

/* NULL for size 0. */
average_t *average_init(uint8_t size);
/* Frees the block and clears the caller's pointer; NULL pointers are ignored. */
void average_fini(average_t **self);
/* Forgets every sample (nothing for NULL). */
void average_reset(average_t *self);
/* Adds a sample and returns the mean of those held, rounded toward zero; 0 for NULL. */
int32_t average_add(average_t *self, int32_t num);

#ifdef __cplusplus
}
#endif

#endif

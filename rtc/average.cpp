/*
 * Keeps the last `size` integer samples in a ring that shares one allocation with the record,
 * since `cache` points just past it. A running 64-bit sum is updated on each add, so the mean
 * needs no rescan of the window.
 */
#include "average.h"

#include <string.h>

#include "huro_mm.h"

average_t *average_init(uint8_t size)
{
    if (size == 0) return NULL;
    auto *self = static_cast<average_t *>(huro_calloc(1, sizeof(average_t) + size * sizeof(int32_t)));
    self->size = size;
    self->cache = reinterpret_cast<int32_t *>(self + 1);
    return self;
}

void average_fini(average_t **self)
{
    if (self == NULL || *self == NULL) return;
    huro_free(*self);
    *self = NULL;
}

void average_reset(average_t *self)
{
    if (self == NULL || self->size == 0) return;
    self->cnt = 0;
    self->head = 0;
    self->sum = 0;
    memset(self->cache, 0, self->size * sizeof(int32_t));
}

int32_t average_add(average_t *self, int32_t num)
{
    if (self == NULL || self->size == 0) return 0;
    self->sum += num;
    if (self->cnt < self->size) {
        self->cache[self->cnt++] = num;
    } else {
        // Once the window is full, the oldest sample at head leaves the sum and its slot takes the
        // new one. For example, size 3 holding 2, 4, 6 (sum 12), adding 9 gives 21 - 2 = 19, and
        // the mean is 19 / 3 = 6.
        self->sum -= self->cache[self->head];
        self->cache[self->head] = num;
        self->head = static_cast<uint8_t>((self->head + 1) % self->size);
    }
    return static_cast<int32_t>(self->sum / self->cnt);
}

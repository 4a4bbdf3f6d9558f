/* Small helpers shared by the session core and the media paths. */
#ifndef RTC_HELPER_H
#define RTC_HELPER_H

#include <stdint.h>

#include "quon/quon_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Finalises each of `count` byte strings of the array, then frees the array. NULL is ignored. */
void helper_free_bytes_array(quon_bytes_t *bytes, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif

/* Types shared by the server protocols' packet records. */
#ifndef RTC_QUON_QUON_BASE_H
#define RTC_QUON_QUON_BASE_H

#include <stdint.h>

#include "huro_marshalling.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Channel id, user id and 16-bit sequence number as the protocols carry them. */
typedef uint32_t cid_t;
typedef uint32_t user_id_t;
typedef uint16_t seq_t;

typedef huro_dynamic_bytes_t quon_bytes_t;
typedef huro_dynamic_string_t quon_string_t;
typedef huro_dynamic_array_t quon_vector_t;

#ifdef __cplusplus
}
#endif

#endif

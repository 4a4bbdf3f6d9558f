// Base64 with the standard alphabet (RFC 4648), "=" fill, no line breaks.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// A new NUL-terminated text of ((length + 2) / 3) * 4 characters, that count stored through `out_length`;
// null when memory is exhausted. The caller frees it.
char *util_base64_encode(const unsigned char *data, size_t length, size_t *out_length);

// A new buffer (not terminated) with the decoded bytes, their count stored through `out_length`. The first
// "=" ends the text. Null for a length that is not a multiple of 4 (`out_length` set to 0) and for a
// character outside the alphabet (`out_length` unchanged). The caller frees it.
unsigned char *util_base64_decode(const char *text, size_t length, size_t *out_length);

#ifdef __cplusplus
}
#endif

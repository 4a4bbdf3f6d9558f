// MD5 message digest (RFC 1321).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t count[2];   // bits processed modulo 2^64, low word first
    uint32_t state[4];   // chaining words A, B, C, D
    uint8_t buffer[64];  // input not yet transformed
} MD5_CTX;

void MD5Init(MD5_CTX *ctx);
void MD5Update(MD5_CTX *ctx, const uint8_t *input, uint32_t length);
// Pads, appends the bit count and writes the 16-byte digest; the context is left as it is.
void MD5Final(MD5_CTX *ctx, uint8_t digest[16]);

// The internal steps: one 64-byte block; words to little-endian bytes; little-endian bytes to words
// (`length` in bytes, a multiple of 4).
void MD5Transform(uint32_t state[4], const uint8_t block[64]);
void MD5Encode(uint8_t *output, const uint32_t *input, uint32_t length);
void MD5Decode(uint32_t *output, const uint8_t *input, uint32_t length);

#ifdef __cplusplus
}
#endif

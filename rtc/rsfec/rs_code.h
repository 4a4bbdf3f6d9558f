// The systematic Reed-Solomon erasure code over GF(2^8) that protects video frames: polynomial 0x11D,
// generator alpha = 2, first consecutive root alpha^1. Per byte position the k media symbols d_j are the
// coefficients of x^(m+j) and the m parity symbols p_i those of x^i of a codeword divisible by
// g(x) = (x + alpha^1)...(x + alpha^m). Any k of the k + m symbols give back the media symbols.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rtc::rs {

constexpr int kMaxCodeword = 255;   // k + m: one codeword per byte position
constexpr size_t kMaxSymbol = 1400;  // bytes of one symbol (one decoder or encoder row)

// The process-wide GF(256) tables, built on first use.
struct gf_tables {
    uint8_t alpha_to[256];  // alpha^i for i < 255; entry 255 is 0
    uint8_t index_of[256];  // log of each non-zero element; entry 0 is 255 (log of 0)
    uint8_t mul[256][256];  // every product: a byte table instead of ints, so a row stays in cache
    uint8_t inverse[256];
};
const gf_tables &gf();

inline uint8_t gf_mul(uint8_t a, uint8_t b) { return gf().mul[a][b]; }

// dst[b] ^= c * src[b] for b < len.
void muladd(uint8_t *dst, const uint8_t *src, uint8_t c, size_t len);

// Coefficient matrix of the code: coeff[i * k + j] is the factor of media symbol j in parity symbol i
// (the coefficient of x^i in x^(m+j) mod g(x)). False when k, m are out of range (k >= 1, m >= 1,
// k + m <= 255).
bool parity_matrix(int k, int m, uint8_t *coeff);

// encode and decode share process-wide scratch: one call at a time (the service thread).

// Parity rows from media rows, `len` bytes each.
bool encode(int k, int m, const uint8_t *const *media, uint8_t *const *parity, size_t len);

// Erasure decoding. rows[0..k) are the media rows, rows[k..k+m) the parity rows, `len` bytes each;
// present[i] tells which hold a received symbol. Rebuilds every missing media row in place from the first k
// present rows. False when fewer than k rows are present or k, m are out of range.
bool decode(int k, int m, uint8_t *const *rows, const bool *present, size_t len);

}  // namespace rtc::rs

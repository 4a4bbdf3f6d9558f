/*
 * Builds the GF(256) log, antilog, product and inverse tables once, derives the parity
 * coefficients of the code from its generator polynomial, and uses them both to compute parity
 * rows and to rebuild missing media rows by inverting the k by k matrix of the rows chosen. Every
 * row operation goes through muladd, which takes an SSSE3 path on x86-64 when the CPU has it and a
 * table loop otherwise. encode and decode keep their matrices in function statics, so calls must
 * not overlap.
 */
#include "rsfec/rs_code.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace rtc::rs {

namespace {

constexpr unsigned kPrimitivePoly = 0x11D;

// Called once, from gf().
gf_tables _build_tables()
{
    gf_tables t{};
    unsigned x = 1;
    // x steps through alpha^i by doubling and reducing with the polynomial when bit 8 is set; the
    // 255 steps reach each non-zero element once, so index_of gets an entry for every value 1 to
    // 255.
    for (int i = 0; i < 255; ++i) {
        t.alpha_to[i] = (uint8_t)x;
        t.index_of[x] = (uint8_t)i;
        x <<= 1;
        if (x & 0x100) x ^= kPrimitivePoly;
    }
    t.alpha_to[255] = 0;
    t.index_of[0] = 255;
    // Row and column 0 of mul are left at zero by the value-initialisation of t, which gives 0 * b
    // = 0.
    for (int a = 1; a < 256; ++a)
        for (int b = 1; b < 256; ++b) t.mul[a][b] = t.alpha_to[(t.index_of[a] + t.index_of[b]) % 255];
    // The inverse has log (255 - log a) mod 255; for a = 1 that is 255 % 255 = 0, so the inverse
    // of 1 is alpha^0 = 1.
    for (int a = 1; a < 256; ++a) t.inverse[a] = t.alpha_to[(255 - t.index_of[a]) % 255];
    return t;
}

bool _shape_ok(int k, int m) { return k >= 1 && m >= 1 && k + m <= kMaxCodeword; }

// Scratch of one decode: the chosen rows' matrix and its inverse. Process-wide like the FEC encoder and decoder
// (service thread only, one decode at a time): as thread-local storage it would be reserved in every thread of
// the application, and threads with small stacks would fail to start.
struct decode_scratch {
    uint8_t a[kMaxCodeword][kMaxCodeword];
    uint8_t inv[kMaxCodeword][kMaxCodeword];
    uint8_t coeff[kMaxCodeword * kMaxCodeword];
    int index[kMaxCodeword];
};

// In-place Gauss-Jordan over GF(256): inv = a^-1. False for a singular matrix.
bool _invert(decode_scratch &s, int k)
{
    const gf_tables &t = gf();
    for (int r = 0; r < k; ++r) {
        memset(s.inv[r], 0, (size_t)k);
        s.inv[r][r] = 1;
    }
    for (int col = 0; col < k; ++col) {
        // The first row at or below col with a non-zero entry in col becomes the pivot; no such
        // row means the chosen symbols cannot give back the media.
        int pivot = col;
        while (pivot < k && s.a[pivot][col] == 0) ++pivot;
        if (pivot == k) return false;
        if (pivot != col) {
            uint8_t tmp[kMaxCodeword];
            memcpy(tmp, s.a[pivot], (size_t)k), memcpy(s.a[pivot], s.a[col], (size_t)k), memcpy(s.a[col], tmp, (size_t)k);
            memcpy(tmp, s.inv[pivot], (size_t)k), memcpy(s.inv[pivot], s.inv[col], (size_t)k),
                memcpy(s.inv[col], tmp, (size_t)k);
        }
        // Scaling the pivot row by the pivot's inverse makes the diagonal entry 1, so elimination
        // below needs only muladd with the entry itself as factor.
        const uint8_t scale = t.inverse[s.a[col][col]];
        if (scale != 1) {
            for (int c = 0; c < k; ++c) {
                s.a[col][c] = t.mul[scale][s.a[col][c]];
                s.inv[col][c] = t.mul[scale][s.inv[col][c]];
            }
        }
        // Clears column col in every other row, repeating each step on inv so that inv ends as
        // a^-1 once a has become the identity.
        for (int r = 0; r < k; ++r) {
            const uint8_t f = s.a[r][col];
            if (r == col || f == 0) continue;  // unit rows of received media symbols need no elimination
            muladd(s.a[r], s.a[col], f, (size_t)k);
            muladd(s.inv[r], s.inv[col], f, (size_t)k);
        }
    }
    return true;
}

}  // namespace

const gf_tables &gf()
{
    // Function-local static: the tables are built on the first call and shared afterwards.
    static const gf_tables tables = _build_tables();
    return tables;
}

namespace {

#if defined(__x86_64__)
// Split-nibble product tables: c * x = lo[x & 15] ^ hi[x >> 4], so sixteen products are two byte shuffles.
struct nibble_tables {
    alignas(16) uint8_t lo[256][16];
    alignas(16) uint8_t hi[256][16];
};

const nibble_tables &_nibbles()
{
    // Both tables come from gf().mul: lo[c][x] = c * x, hi[c][x] = c * (x << 4), for x from 0 to
    // 15.
    static const nibble_tables t = [] {
        nibble_tables n{};
        for (int c = 0; c < 256; ++c)
            for (int x = 0; x < 16; ++x) {
                n.lo[c][x] = gf().mul[c][x];
                n.hi[c][x] = gf().mul[c][x << 4];
            }
        return n;
    }();
    return t;
}

__attribute__((target("ssse3"))) size_t _muladd_ssse3(uint8_t *dst, const uint8_t *src, uint8_t c, size_t len)
{
    // Aligned loads, which the alignas(16) rows of nibble_tables allow.
    const __m128i lo = _mm_load_si128((const __m128i *)_nibbles().lo[c]);
    const __m128i hi = _mm_load_si128((const __m128i *)_nibbles().hi[c]);
    const __m128i mask = _mm_set1_epi8(0x0F);
    size_t b = 0;
    for (; b + 16 <= len; b += 16) {
        const __m128i x = _mm_loadu_si128((const __m128i *)(src + b));
        // The 64-bit shift carries bits across bytes, but the mask keeps only each byte's own high
        // nibble as the index into hi.
        const __m128i prod = _mm_xor_si128(_mm_shuffle_epi8(lo, _mm_and_si128(x, mask)),
                                           _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi64(x, 4), mask)));
        _mm_storeu_si128((__m128i *)(dst + b), _mm_xor_si128(_mm_loadu_si128((const __m128i *)(dst + b)), prod));
    }
    // Bytes done, a multiple of 16; muladd handles the rest.
    return b;
}
// Read in a static initialiser, so the CPU model must be initialised first.
const bool g_have_ssse3 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
}();
#endif

}  // namespace

void muladd(uint8_t *dst, const uint8_t *src, uint8_t c, size_t len)
{
    // A zero factor adds nothing, so dst is left as it is.
    if (c == 0) return;
    size_t b = 0;
#if defined(__x86_64__)
    if (g_have_ssse3) b = _muladd_ssse3(dst, src, c, len);
#endif
    const uint8_t *row = gf().mul[c];
    // After the SSSE3 path fewer than 16 bytes remain, so this block loop is skipped and only the
    // byte loop below runs.
    for (; b + 16 <= len; b += 16) {
        for (size_t u = 0; u < 16; ++u) dst[b + u] ^= row[src[b + u]];
    }
    for (; b < len; ++b) dst[b] ^= row[src[b]];
}

bool parity_matrix(int k, int m, uint8_t *coeff)
{
    if (!_shape_ok(k, m)) return false;
    const gf_tables &t = gf();
    // g(x) = prod (x + alpha^l), l = 1..m; g[m] = 1.
    uint8_t g[kMaxCodeword + 1] = {1};
    // Multiplies g by (x + root) in place, from the top degree down so that g[d - 1] is still the
    // old coefficient; for m = 1 this gives g = {alpha, 1} = {2, 1}.
    for (int l = 1; l <= m; ++l) {
        const uint8_t root = t.alpha_to[l];
        for (int d = l; d >= 1; --d) g[d] = (uint8_t)(g[d - 1] ^ t.mul[root][g[d]]);
        g[0] = t.mul[root][g[0]];
    }
    // rem = x^m mod g = g[0..m) (characteristic 2), then times x per media symbol.
    uint8_t rem[kMaxCodeword];
    memcpy(rem, g, (size_t)m);
    // Column j holds x^(m+j) mod g; multiplying by x moves the top coefficient out to x^m, which
    // is replaced by top times g[0..m). For m = 1 the columns are 2, 4, 8, ..., that is
    // alpha^(j+1).
    for (int j = 0; j < k; ++j) {
        for (int i = 0; i < m; ++i) coeff[i * k + j] = rem[i];
        const uint8_t top = rem[m - 1];
        for (int i = m - 1; i >= 1; --i) rem[i] = (uint8_t)(rem[i - 1] ^ t.mul[top][g[i]]);
        rem[0] = t.mul[top][g[0]];
    }
    return true;
}

bool encode(int k, int m, const uint8_t *const *media, uint8_t *const *parity, size_t len)
{
    // Static, so its 255 * 255 bytes are not on the caller's stack.
    static uint8_t coeff[kMaxCodeword * kMaxCodeword];  // process-wide, see decode_scratch
    if (!parity_matrix(k, m, coeff)) return false;
    for (int i = 0; i < m; ++i) {
        // Parity rows are zeroed first because muladd only accumulates.
        memset(parity[i], 0, len);
        for (int j = 0; j < k; ++j) muladd(parity[i], media[j], coeff[i * k + j], len);
    }
    return true;
}

bool decode(int k, int m, uint8_t *const *rows, const bool *present, size_t len)
{
    static decode_scratch s;
    if (!_shape_ok(k, m)) return false;
    int found = 0;
    bool media_missing = false;
    // Chooses the first k present symbols.
    for (int i = 0; i < k + m && found < k; ++i)
        if (present[i]) s.index[found++] = i;
    if (found < k) return false;
    for (int j = 0; j < k; ++j) media_missing |= !present[j];
    // With every media row present there is nothing to rebuild and rows are not touched.
    if (!media_missing) return true;
    // Its result can be ignored: the shape was checked above.
    parity_matrix(k, m, s.coeff);
    // Row r of a maps the media symbols to received symbol index[r]: a unit vector for a media
    // row, the parity coefficients for a parity row. So a * d = received and d = inv * received.
    for (int r = 0; r < k; ++r) {
        const int idx = s.index[r];
        if (idx < k) {
            memset(s.a[r], 0, (size_t)k);
            s.a[r][idx] = 1;
        } else {
            memcpy(s.a[r], &s.coeff[(idx - k) * k], (size_t)k);
        }
    }
    if (!_invert(s, k)) return false;
    // A missing row j is not among the chosen rows, so writing it does not disturb the inputs of
    // the other rebuilt rows.
    for (int j = 0; j < k; ++j) {
        if (present[j]) continue;
        memset(rows[j], 0, len);
        for (int c = 0; c < k; ++c) muladd(rows[j], rows[s.index[c]], s.inv[j][c], len);
    }
    return true;
}

}  // namespace rtc::rs

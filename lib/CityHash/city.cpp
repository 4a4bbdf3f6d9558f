/*
 * Computes the CityHash 1.1 family of non-cryptographic hashes, at 32, 64 and 128 bits, over a
 * byte buffer, keeping no state between calls. Each entry point picks a helper by input length;
 * the helpers read overlapping words from both ends of the buffer, which covers short inputs
 * without a byte loop. Inputs past 64 bytes (CityHash64) or 128 bytes (CityHash128WithSeed) run a
 * chunk loop over state in x, y, z and the pairs v and w, updated by _mix64_chunk. All loads go
 * through _fetch32 and _fetch64, which yield little-endian values on any host, and the seeded
 * variants are built on the unseeded ones.
 */
#include "CityHash/city.h"

#include <bit>
#include <cstring>
#include <utility>

namespace {

using u32 = uint32_t;
using u64 = uint64_t;
using pair64 = std::pair<u64, u64>;

/* Primes between 2^63 and 2^64. */
constexpr u64 k0 = 0xc3a5c85c97cb3127ULL;
constexpr u64 k1 = 0xb492b66fbe98f273ULL;
constexpr u64 k2 = 0x9ae16a3b2f90404fULL;

/* Murmur3 constants for the 32-bit hash. */
constexpr u32 c1 = 0xcc9e2d51;
constexpr u32 c2 = 0x1b873593;

// memcpy makes the load legal at any alignment; on a big-endian host the swap yields the value a
// little-endian load would give.
u64 _fetch64(const char *p)
{
    u64 v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

// The 4-byte form of _fetch64, with the same alignment and byte-order handling.
u32 _fetch32(const char *p)
{
    u32 v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

// The Murmur3 32-bit finalizer: xor-shift and multiply rounds that spread each input bit over the
// whole word.
u32 _fmix(u32 h)
{
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

// std::rotr rotates right and is defined for a shift of 0, returning v unchanged.
u32 _rotate32(u32 v, int shift)
{
    return std::rotr(v, shift);
}
u64 _rotate(u64 v, int shift)
{
    return std::rotr(v, shift);
}

// Rotates roles: after the call a holds the old c, b the old a and c the old b.
template <typename T>
void _permute3(T &a, T &b, T &c)
{
    std::swap(a, b);
    std::swap(a, c);
}

// One Murmur3 block step: scrambles a and folds it into h.
u32 _mur(u32 a, u32 h)
{
    a *= c1;
    a = _rotate32(a, 17);
    a *= c2;
    h ^= a;
    h = _rotate32(h, 19);
    return h * 5 + 0xe6546b64;
}

// Six overlapping 4-byte loads; for len 13 they start at offsets 2, 4, 5, 6, 0 and 9, so the last
// one ends exactly at byte 13.
u32 _hash32_len13to24(const char *s, size_t len)
{
    u32 a = _fetch32(s - 4 + (len >> 1));
    u32 b = _fetch32(s + 4);
    u32 c = _fetch32(s + len - 8);
    u32 d = _fetch32(s + (len >> 1));
    u32 e = _fetch32(s);
    u32 f = _fetch32(s + len - 4);
    u32 h = static_cast<u32>(len);
    return _fmix(_mur(f, _mur(e, _mur(d, _mur(c, _mur(b, _mur(a, h)))))));
}

// Folds each byte into b and c; for len 0 the loop does nothing and the starting b 0 and c 9 are
// mixed with the length.
u32 _hash32_len0to4(const char *s, size_t len)
{
    u32 b = 0;
    u32 c = 9;
    for (size_t i = 0; i < len; i++) {
        /* The reference values read these bytes as signed, also where char is unsigned. */
        signed char v = static_cast<signed char>(s[i]);
        b = b * c1 + static_cast<u32>(v);
        c ^= b;
    }
    return _fmix(_mur(b, _mur(static_cast<u32>(len), c)));
}

// (len >> 1) & 4 picks the middle word: offset 0 for len 5 to 7 and offset 4 for len 8 to 12, so
// the load ends by byte 8.
u32 _hash32_len5to12(const char *s, size_t len)
{
    u32 a = static_cast<u32>(len), b = static_cast<u32>(len) * 5, c = 9, d = b;
    a += _fetch32(s);
    b += _fetch32(s + len - 4);
    c += _fetch32(s + ((len >> 1) & 4));
    return _fmix(_mur(c, _mur(b, _mur(a, d))));
}

// Folds the top 17 bits into the low ones.
u64 _shift_mix(u64 v)
{
    return v ^ (v >> 47);
}

// Two multiply and xor-shift rounds that reduce a pair of words to one.
u64 _hash_len16(u64 u, u64 v, u64 mul)
{
    u64 a = (u ^ v) * mul;
    a ^= (a >> 47);
    u64 b = (v ^ a) * mul;
    b ^= (b >> 47);
    b *= mul;
    return b;
}

/* The 128-to-64 reduction of the published version. */
u64 _hash_len16(u64 u, u64 v)
{
    return _hash_len16(u, v, 0x9ddfea08eb382d69ULL);
}

// Three bands by length. From 8 bytes on, the first and last 8 bytes are read, overlapping below
// 16; from 4 to 7, the first and last 4 bytes; from 1 to 3, the first, middle and last byte, e.g.
// bytes 0, 1, 2 for len 3 and byte 0 three times for len 1. Empty input returns k2.
u64 HashLen0to16(const char *s, size_t len)
{
    if (len >= 8) {
        u64 mul = k2 + len * 2;
        u64 a = _fetch64(s) + k2;
        u64 b = _fetch64(s + len - 8);
        u64 c = _rotate(b, 37) * mul + a;
        u64 d = (_rotate(a, 25) + b) * mul;
        return _hash_len16(c, d, mul);
    }
    if (len >= 4) {
        u64 mul = k2 + len * 2;
        u64 a = _fetch32(s);
        return _hash_len16(len + (a << 3), _fetch32(s + len - 4), mul);
    }
    if (len > 0) {
        uint8_t a = static_cast<uint8_t>(s[0]);
        uint8_t b = static_cast<uint8_t>(s[len >> 1]);
        uint8_t c = static_cast<uint8_t>(s[len - 1]);
        u32 y = static_cast<u32>(a) + (static_cast<u32>(b) << 8);
        u32 z = static_cast<u32>(len) + (static_cast<u32>(c) << 2);
        return _shift_mix(y * k2 ^ z * k0) * k2;
    }
    return k2;
}

// Reads the first and last 16 bytes; for len 20 they overlap in bytes 4 to 15.
u64 _hash_len17to32(const char *s, size_t len)
{
    u64 mul = k2 + len * 2;
    u64 a = _fetch64(s) * k1;
    u64 b = _fetch64(s + 8);
    u64 c = _fetch64(s + len - 8) * mul;
    u64 d = _fetch64(s + len - 16) * k2;
    return _hash_len16(_rotate(a + b, 43) + _rotate(c, 30) + d, a + _rotate(b + k2, 18) + c, mul);
}

// Mixes four words into a pair of seeds; the mixing is light, so callers mix the pair further.
pair64 _weak_hash_len32_with_seeds(u64 w, u64 x, u64 y, u64 z, u64 a, u64 b)
{
    a += w;
    b = _rotate(b + a + z, 21);
    u64 c = a;
    a += x;
    a += y;
    b += _rotate(a, 44);
    return {a + z, b + c};
}

pair64 _weak_hash_len32_with_seeds(const char *s, u64 a, u64 b)
{
    return _weak_hash_len32_with_seeds(_fetch64(s), _fetch64(s + 8), _fetch64(s + 16), _fetch64(s + 24), a, b);
}

// Eight loads cover the first and last 32 bytes, overlapping when len is below 64.
u64 _hash_len33to64(const char *s, size_t len)
{
    u64 mul = k2 + len * 2;
    u64 a = _fetch64(s) * k2;
    u64 b = _fetch64(s + 8);
    u64 c = _fetch64(s + len - 24);
    u64 d = _fetch64(s + len - 32);
    u64 e = _fetch64(s + 16) * k2;
    u64 f = _fetch64(s + 24) * 9;
    u64 g = _fetch64(s + len - 8);
    u64 h = _fetch64(s + len - 16) * mul;
    u64 u = _rotate(a + g, 43) + (_rotate(b, 30) + c) * 9;
    u64 v = ((a + g) ^ d) + f + 1;
    u64 w = __builtin_bswap64((u + v) * mul) + h;
    u64 x = _rotate(e + f, 42) + c;
    u64 y = (__builtin_bswap64((v + w) * mul) + g) * mul;
    u64 z = e + f + c;
    a = __builtin_bswap64((x + z) * mul + y) + b;
    b = _shift_mix((z + a) * mul + d + h) * mul;
    return b + x;
}

/* One 64-byte step of the long-input loop shared by CityHash64 and CityHash128. */
void _mix64_chunk(const char *s, u64 &x, u64 &y, u64 &z, pair64 &v, pair64 &w)
{
    // Folds bytes s[0..64) into the state in place; the final swap of z and x belongs to the step.
    x = _rotate(x + y + v.first + _fetch64(s + 8), 37) * k1;
    y = _rotate(y + v.second + _fetch64(s + 48), 42) * k1;
    x ^= w.second;
    y += v.first + _fetch64(s + 40);
    z = _rotate(z + w.first, 33) * k1;
    v = _weak_hash_len32_with_seeds(s, v.second * k1, x + w.first);
    w = _weak_hash_len32_with_seeds(s + 32, z + w.second, y + _fetch64(s + 16));
    std::swap(z, x);
}

/* CityHash128's helper for inputs under 128 bytes. */
uint128_s _city_murmur(const char *s, size_t len, uint128_s seed)
{
    u64 a = seed.l;
    u64 b = seed.h;
    u64 c = 0;
    u64 d = 0;
    // Up to 16 bytes go through HashLen0to16. Longer input: c and d take the last 16 bytes, then
    // the loop consumes 16-byte steps from the start until len - 16 is used up; e.g. len 40 runs
    // two steps over bytes 0 to 31, len 17 one step over bytes 0 to 15.
    if (len <= 16) {
        a = _shift_mix(a * k1) * k1;
        c = b * k1 + HashLen0to16(s, len);
        d = _shift_mix(a + (len >= 8 ? _fetch64(s) : c));
    } else {
        c = _hash_len16(_fetch64(s + len - 8) + k1, a);
        d = _hash_len16(b + len, c + _fetch64(s + len - 16));
        a += d;
        size_t left = len - 16;
        do {
            a ^= _shift_mix(_fetch64(s) * k1) * k1;
            a *= k1;
            b ^= a;
            c ^= _shift_mix(_fetch64(s + 8) * k1) * k1;
            c *= k1;
            d ^= c;
            s += 16;
            left = left > 16 ? left - 16 : 0;
        } while (left > 0);
    }
    a = _hash_len16(a, c);
    b = _hash_len16(d, b);
    return {a ^ b, _hash_len16(b, a)};
}

}  // namespace

extern "C" {

uint32_t CityHash32(const char *s, size_t len)
{
    if (len <= 24) {
        if (len <= 12) return len <= 4 ? _hash32_len0to4(s, len) : _hash32_len5to12(s, len);
        return _hash32_len13to24(s, len);
    }

    u32 h = static_cast<u32>(len), g = c1 * static_cast<u32>(len), f = g;
    // Longer input: the last 20 bytes are folded into h, g and f before the block loop.
    u32 a0 = _rotate32(_fetch32(s + len - 4) * c1, 17) * c2;
    u32 a1 = _rotate32(_fetch32(s + len - 8) * c1, 17) * c2;
    u32 a2 = _rotate32(_fetch32(s + len - 16) * c1, 17) * c2;
    u32 a3 = _rotate32(_fetch32(s + len - 12) * c1, 17) * c2;
    u32 a4 = _rotate32(_fetch32(s + len - 20) * c1, 17) * c2;
    h ^= a0;
    h = _rotate32(h, 19);
    h = h * 5 + 0xe6546b64;
    h ^= a2;
    h = _rotate32(h, 19);
    h = h * 5 + 0xe6546b64;
    g ^= a1;
    g = _rotate32(g, 19);
    g = g * 5 + 0xe6546b64;
    g ^= a3;
    g = _rotate32(g, 19);
    g = g * 5 + 0xe6546b64;
    f += a4;
    f = _rotate32(f, 19);
    f = f * 5 + 0xe6546b64;
    // One pass per 20-byte block from the start; len 25 and len 40 run one pass, len 41 two. The
    // blocks and the tail folded above may overlap, and together they cover the input.
    size_t iters = (len - 1) / 20;
    do {
        u32 b0 = _rotate32(_fetch32(s) * c1, 17) * c2;
        u32 b1 = _fetch32(s + 4);
        u32 b2 = _rotate32(_fetch32(s + 8) * c1, 17) * c2;
        u32 b3 = _rotate32(_fetch32(s + 12) * c1, 17) * c2;
        u32 b4 = _fetch32(s + 16);
        h ^= b0;
        h = _rotate32(h, 18);
        h = h * 5 + 0xe6546b64;
        f += b1;
        f = _rotate32(f, 19);
        f = f * c1;
        g += b2;
        g = _rotate32(g, 18);
        g = g * 5 + 0xe6546b64;
        h ^= b3 + b1;
        h = _rotate32(h, 19);
        h = h * 5 + 0xe6546b64;
        g ^= b4;
        g = __builtin_bswap32(g) * 5;
        h += b4 * 5;
        h = __builtin_bswap32(h);
        f += b0;
        // Rotates the roles of f, h and g for the next block.
        _permute3(f, h, g);
        s += 20;
    } while (--iters != 0);
    g = _rotate32(g, 11) * c1;
    g = _rotate32(g, 17) * c1;
    f = _rotate32(f, 11) * c1;
    f = _rotate32(f, 17) * c1;
    h = _rotate32(h + g, 19);
    h = h * 5 + 0xe6546b64;
    h = _rotate32(h, 17) * c1;
    h = _rotate32(h + f, 19);
    h = h * 5 + 0xe6546b64;
    h = _rotate32(h, 17) * c1;
    return h;
}

uint64_t CityHash64(const char *s, size_t len)
{
    if (len <= 16) return HashLen0to16(s, len);
    if (len <= 32) return _hash_len17to32(s, len);
    if (len <= 64) return _hash_len33to64(s, len);

    /* Longer inputs: hash the end first, then walk 64-byte chunks keeping 56 bytes of state. */
    u64 x = _fetch64(s + len - 40);
    u64 y = _fetch64(s + len - 16) + _fetch64(s + len - 56);
    u64 z = _hash_len16(_fetch64(s + len - 48) + len, _fetch64(s + len - 24));
    pair64 v = _weak_hash_len32_with_seeds(s + len - 64, len, z);
    pair64 w = _weak_hash_len32_with_seeds(s + len - 32, y + k1, x);
    x = x * k1 + _fetch64(s);

    // Rounds len - 1 down to a multiple of 64, the byte count the chunk loop takes: len 65 and len
    // 128 give one chunk, len 129 two. The last 64 bytes were folded above, so overlap takes the
    // place of a partial chunk.
    len = (len - 1) & ~static_cast<size_t>(63);
    do {
        _mix64_chunk(s, x, y, z, v, w);
        s += 64;
        len -= 64;
    } while (len != 0);
    return _hash_len16(_hash_len16(v.first, w.first) + _shift_mix(y) * k1 + z, _hash_len16(v.second, w.second) + x);
}

uint64_t CityHash64WithSeed(const char *s, size_t len, uint64_t seed)
{
    // k2 serves as the first seed.
    return CityHash64WithSeeds(s, len, k2, seed);
}

uint64_t CityHash64WithSeeds(const char *s, size_t len, uint64_t seed0, uint64_t seed1)
{
    // Seeds are applied to the finished unseeded hash: seed0 is subtracted and the result reduced
    // with seed1.
    return _hash_len16(CityHash64(s, len) - seed0, seed1);
}

uint128_s CityHash128WithSeed(const char *s, size_t len, const uint128_s *seed)
{
    // Below 128 bytes, _city_murmur handles the whole input.
    if (len < 128) return _city_murmur(s, len, *seed);

    pair64 v, w;
    u64 x = seed->l;
    u64 y = seed->h;
    u64 z = len * k1;
    v.first = _rotate(y ^ k1, 49) * k1 + _fetch64(s);
    v.second = _rotate(v.first, 42) * k1 + _fetch64(s + 8);
    w.first = _rotate(y + z, 35) * k1 + x;
    // The word at byte 88 lies within the at least 128 bytes present here.
    w.second = _rotate(x + _fetch64(s + 88), 53) * k1;

    // Each iteration consumes 128 bytes as two chunks; on exit fewer than 128 remain.
    do {
        _mix64_chunk(s, x, y, z, v, w);
        s += 64;
        _mix64_chunk(s, x, y, z, v, w);
        s += 64;
        len -= 128;
    } while (len >= 128);
    x += _rotate(v.first + z, 49) * k0;
    y = y * k0 + _rotate(w.second, 37);
    z = z * k0 + _rotate(w.first, 27);
    w.first *= 9;
    v.first *= k0;
    /* Up to four 32-byte chunks from the end; they may reach back into bytes already hashed. */
    for (size_t tail_done = 0; tail_done < len;) {
        // The number of 32-byte windows is the remaining len rounded up to 32: none for 0, one for
        // 1 to 32, two for 40, at s+8 and s-24.
        tail_done += 32;
        y = _rotate(x + y, 42) * k0 + v.second;
        w.first += _fetch64(s + len - tail_done + 16);
        x = x * k0 + w.first;
        z += w.second + _fetch64(s + len - tail_done);
        w.second += v.first;
        v = _weak_hash_len32_with_seeds(s + len - tail_done, v.first + z, v.second);
        v.first *= k0;
    }
    x = _hash_len16(x, v.first);
    y = _hash_len16(y + z, w.first);
    return {_hash_len16(x + v.second, w.second) + y, _hash_len16(x + w.second, y + v.second)};
}

uint128_s CityHash128(const char *s, size_t len)
{
    if (len >= 16) {
        // From 16 bytes on, the first 16 become the seed and only the rest is hashed; a 20-byte
        // input hashes 4 bytes with _city_murmur. Shorter input uses the fixed seed k0, k1.
        uint128_s seed{_fetch64(s), _fetch64(s + 8) + k0};
        return CityHash128WithSeed(s + 16, len - 16, &seed);
    }
    uint128_s seed{k0, k1};
    return CityHash128WithSeed(s, len, &seed);
}

}  // extern "C"

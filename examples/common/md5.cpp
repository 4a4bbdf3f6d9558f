/*
 * Computes MD5 digests incrementally. MD5Init sets the chaining words and a zero bit count.
 * MD5Update gathers input into 64-byte blocks and feeds each full block to MD5Transform. MD5Final
 * pads the message, appends the bit count and encodes the state as the digest. MD5Transform
 * decodes a block into sixteen little-endian words and runs the 64 steps, which an index sequence
 * expands at compile time. The calls share the context's count, state and buffer, so they must run
 * as Init, then any number of Updates, then Final.
 */
#include "md5.h"

#include <string.h>

#include <utility>

// The first byte sets the single 1 bit that must follow the message, and the remaining 63 bytes
// are zero; MD5Final takes 1 to 64 of them.
static const uint8_t PADDING[64] = {0x80};

// Per-round shift amounts and the sine-derived constants of RFC 1321, in step order.
static constexpr uint8_t kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
static constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Every shift in kShift lies between 4 and 23, so `32 - n` never reaches 32, which would be an
// undefined shift.
static inline uint32_t _rotate_left(uint32_t x, unsigned n)
{
    return (x << n) | (x >> (32 - n));
}

void MD5Init(MD5_CTX *ctx)
{
    // A zero count makes the first MD5Update start writing at buffer offset 0.
    ctx->count[0] = ctx->count[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

// `length` counts output bytes, and `input` must hold length/4 words; for example, the word
// 0x67452301 becomes the bytes 01 23 45 67.
void MD5Encode(uint8_t *output, const uint32_t *input, uint32_t length)
{
    for (uint32_t i = 0, j = 0; j < length; i++, j += 4) {
        output[j] = static_cast<uint8_t>(input[i]);
        output[j + 1] = static_cast<uint8_t>(input[i] >> 8);
        output[j + 2] = static_cast<uint8_t>(input[i] >> 16);
        output[j + 3] = static_cast<uint8_t>(input[i] >> 24);
    }
}

void MD5Decode(uint32_t *output, const uint8_t *input, uint32_t length)
{
    for (uint32_t i = 0, j = 0; j < length; i++, j += 4) {
        output[i] = static_cast<uint32_t>(input[j]) | static_cast<uint32_t>(input[j + 1]) << 8 |
                    static_cast<uint32_t>(input[j + 2]) << 16 | static_cast<uint32_t>(input[j + 3]) << 24;
    }
}

// One of the 64 steps; the step number is a constant, so the round's function, word and shift fold away.
template <unsigned step>
static inline void _md5_step(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, const uint32_t x[16])
{
    // For example, step 20 gives round 1, word (5*20+1)%16 = 5 and shift kShift[1][0] = 5.
    constexpr unsigned round = step / 16;
    uint32_t f;
    unsigned word;
    if constexpr (round == 0) {  // F
        f = (b & c) | (~b & d);
        word = step;
    } else if constexpr (round == 1) {  // G
        f = (b & d) | (c & ~d);
        word = (5 * step + 1) % 16;
    } else if constexpr (round == 2) {  // H
        f = b ^ c ^ d;
        word = (3 * step + 5) % 16;
    } else {  // I
        f = c ^ (b | ~d);
        word = (7 * step) % 16;
    }
    // `a` is a reference to one of the four working words, so the result lands in place, and the
    // next step reads it as its `b`.
    a = b + _rotate_left(a + f + x[word] + kSine[step], kShift[round][step % 4]);
}

// Each step updates the word after the previous one's, counting backwards: A, D, C, B, A, ...
template <size_t... steps>
static inline void _md5_steps(uint32_t v[4], const uint32_t x[16], std::index_sequence<steps...>)
{
    (_md5_step<steps>(v[(64 - steps) % 4], v[(65 - steps) % 4], v[(66 - steps) % 4], v[(67 - steps) % 4], x), ...);
}

void MD5Transform(uint32_t state[4], const uint8_t block[64])
{
    uint32_t x[16];
    MD5Decode(x, block, 64);
    // The steps work on a copy; adding it back into `state` afterwards is what chains one block to
    // the next.
    uint32_t v[4] = {state[0], state[1], state[2], state[3]};
    _md5_steps(v, x, std::make_index_sequence<64>{});
    state[0] += v[0];
    state[1] += v[1];
    state[2] += v[2];
    state[3] += v[3];
}

void MD5Update(MD5_CTX *ctx, const uint8_t *input, uint32_t length)
{
    // This is the number of bytes already waiting in the buffer, derived from the bit count; after
    // 70 bytes, count[0] is 560 and the index is 70 & 63 = 6.
    uint32_t index = (ctx->count[0] >> 3) & 0x3F;
    // The shift drops the top three bits of `length`; the `length >> 29` line below adds them to
    // the high word.
    const uint32_t bits = length << 3;
    ctx->count[0] += bits;
    // An unsigned sum smaller than what was added means the low word wrapped, so one is carried
    // into count[1].
    if (ctx->count[0] < bits) {
        ctx->count[1]++;
    }
    ctx->count[1] += length >> 29;

    // These are the bytes needed to complete the buffered block; with index 6 that is 58.
    const uint32_t part_len = 64 - index;
    uint32_t i = 0;
    // Only when the input completes the buffer is anything transformed; otherwise, everything is
    // simply appended to the buffer.
    if (length >= part_len) {
        memcpy(&ctx->buffer[index], input, part_len);
        MD5Transform(ctx->state, ctx->buffer);
        // Compared as a remainder: "i + 63" would wrap for lengths within 64 bytes of 4 GiB.
        for (i = part_len; length - i >= 64; i += 64) {
            // Whole blocks are transformed straight from the caller's input without passing
            // through the buffer.
            MD5Transform(ctx->state, &input[i]);
        }
        // After the buffered block has been consumed, any leftover tail starts at the beginning of
        // the buffer.
        index = 0;
    }
    // Bytes short of a full block wait in the buffer for the next call or for MD5Final.
    if (length > i) {
        memcpy(&ctx->buffer[index], &input[i], length - i);
    }
}

void MD5Final(MD5_CTX *ctx, uint8_t digest[16])
{
    uint8_t bits[8];
    // The count is encoded before padding, because the two MD5Update calls below advance it.
    MD5Encode(bits, ctx->count, 8);
    const uint32_t index = (ctx->count[0] >> 3) & 0x3F;
    // This padding leaves the buffer at 56 bytes, so the 8 count bytes fill the block: index 10
    // pads 46 bytes, while index 60 pads 60, giving 120 + 8 = 128, two blocks.
    const uint32_t pad_len = index < 56 ? 56 - index : 120 - index;
    MD5Update(ctx, PADDING, pad_len);
    MD5Update(ctx, bits, 8);
    MD5Encode(digest, ctx->state, 16);
}

/*
 * Implements the SM4 block cipher for ECB use, with every 32-bit word read and written
 * little-endian. sm4_init_context copies the key into the context and expands it, with the FK
 * words and the CK table, into 32 round keys in RK. _one_block runs the 32 rounds over one block,
 * taking the round keys in order to encrypt and in reverse order to decrypt. sm4_encrypt and
 * sm4_decrypt first require, through _usable, a context set up for ECB, then walk the buffer block
 * by block and, when padding is on, add or check a PKCS#7 pad. sm4_derive_key stands apart: it
 * hashes key material into 16 bytes that each hold one nibble.
 */
#include "crypto/sm4.h"

#include <array>
#include <cstring>

#include "huro_mm.h"
#include "crypto/mbedtls_compat.h"

namespace {

// The published S-box.
constexpr std::array<uint8_t, 256> TAO = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05, 0x2b, 0x67, 0x9a,
    0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99, 0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef,
    0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62, 0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80,
    0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6, 0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19,
    0xe6, 0x85, 0x4f, 0xa8, 0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d,
    0x35, 0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87, 0xd4, 0x00,
    0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e, 0xea, 0xbf, 0x8a, 0xd2, 0x40,
    0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1, 0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55,
    0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3, 0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23,
    0xab, 0x0d, 0x53, 0x4e, 0x6f, 0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c,
    0x5b, 0x51, 0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8, 0x0a,
    0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0, 0x89, 0x69, 0x97, 0x4a,
    0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84, 0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d,
    0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};

// XORed word for word into the four loaded key words before the 32 schedule steps in
// _key_schedule.
constexpr std::array<uint32_t, 4> FK = {0xa3b1bac6u, 0x56aa3350u, 0x677d9197u, 0xb27022dcu};

// CK word i holds the bytes (4i + j) * 7 mod 256, j = 0..3, most significant first.
constexpr std::array<uint32_t, 32> CK = [] {
    std::array<uint32_t, 32> ck{};
    for (uint32_t i = 0; i < 32; ++i) {
        uint32_t w = 0;
        // Worked values: i = 0 gives the bytes 0, 7, 14, 21, so the word is 0x00070e15; i = 1
        // gives 28, 35, 42, 49, so the word is 0x1c232a31. The & 0xff keeps each product to one
        // byte, since later values pass 255.
        for (uint32_t j = 0; j < 4; ++j) w = (w << 8) | (((4 * i + j) * 7) & 0xffu);
        ck[i] = w;
    }
    return ck;
}();

// n must be 1..31, because n = 0 would shift x right by 32, which C++ leaves undefined. Every call
// here passes one of 2, 10, 13, 18, 23 or 24.
constexpr uint32_t _rotl(uint32_t x, unsigned n)
{
    return (x << n) | (x >> (32 - n));
}

// Words are little-endian on the wire of this system (the standard reads them big-endian).
inline uint32_t _load_word(const uint8_t *p)
{
    // Byte 0 is least significant: bytes 01 02 03 04 load as 0x04030201.
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// The inverse of _load_word: the least significant byte goes first.
inline void _store_word(uint32_t w, uint8_t *p)
{
    p[0] = (uint8_t)w;
    p[1] = (uint8_t)(w >> 8);
    p[2] = (uint8_t)(w >> 16);
    p[3] = (uint8_t)(w >> 24);
}

// Runs each of the four bytes of a through the S-box on its own and keeps each result in the byte
// position it came from.
inline uint32_t _tau(uint32_t a)
{
    return ((uint32_t)TAO[a >> 24] << 24) | ((uint32_t)TAO[(a >> 16) & 0xffu] << 16) |
           ((uint32_t)TAO[(a >> 8) & 0xffu] << 8) | (uint32_t)TAO[a & 0xffu];
}

// The round's mixing step: the S-box output XORed with four rotations of itself.
inline uint32_t _round_t(uint32_t a)
{
    const uint32_t b = _tau(a);
    return b ^ _rotl(b, 2) ^ _rotl(b, 10) ^ _rotl(b, 18) ^ _rotl(b, 24);
}

// The key schedule's mixing step uses only two rotations, 13 and 23, unlike the four in _round_t.
inline uint32_t _key_t(uint32_t a)
{
    const uint32_t b = _tau(a);
    return b ^ _rotl(b, 13) ^ _rotl(b, 23);
}

// Writes 32 round keys into rk, one per step. Each new word is also the next round key, so rk[i]
// is the state word produced at step i.
void _key_schedule(const uint8_t key[SM4_KEY_SIZE], uint32_t rk[32])
{
    uint32_t k[4];
    for (int i = 0; i < 4; ++i) k[i] = _load_word(key + 4 * i) ^ FK[i];
    for (int i = 0; i < 32; ++i) {
        // The four-word window slides by one each step: the oldest word k[0] is mixed with the
        // other three and CK[i], then dropped.
        const uint32_t next = k[0] ^ _key_t(k[1] ^ k[2] ^ k[3] ^ CK[i]);
        k[0] = k[1];
        k[1] = k[2];
        k[2] = k[3];
        k[3] = next;
        rk[i] = next;
    }
}

// reverse only changes the order of the round keys. Encryption and decryption share the same 32
// rounds, so one schedule serves both.
void _one_block(const uint32_t rk[32], bool reverse, const uint8_t in[16], uint8_t out[16])
{
    uint32_t x[4];
    for (int i = 0; i < 4; ++i) x[i] = _load_word(in + 4 * i);
    for (int i = 0; i < 32; ++i) {
        // With reverse set, round i uses rk[31 - i], which undoes encryption one round at a time
        // from the end.
        const uint32_t next = x[0] ^ _round_t(x[1] ^ x[2] ^ x[3] ^ rk[reverse ? 31 - i : i]);
        x[0] = x[1];
        x[1] = x[2];
        x[2] = x[3];
        x[3] = next;
    }
    // Output is the last four state words in reverse order, x[3] first, each stored little-endian.
    for (int i = 0; i < 4; ++i) _store_word(x[3 - i], out + 4 * i);
}

// A context set up with any mode other than ECB, or never initialised, makes encrypt and decrypt
// return -1 here.
bool _usable(const sm4_context_t *ctx)
{
    return ctx != nullptr && ctx->mode == SM4_CIPHER_MODE_ECB && ctx->inited;
}

}  // namespace

extern "C" {

// Zero-filled memory leaves inited false, so the context is refused until sm4_init_context runs.
sm4_context_t *sm4_context_create(void)
{
    auto *ctx = static_cast<sm4_context_t *>(huro_calloc(1, sizeof(sm4_context_t)));
    ctx->type = CRYPTO_TYPE_SM4;
    return ctx;
}

// The whole context, including key and round keys, is overwritten with zeros before the memory
// goes back.
void sm4_context_destroy(sm4_context_t *ctx)
{
    if (ctx == nullptr) return;
    mbedtls_platform_zeroize(ctx, sizeof(*ctx));
    huro_free(ctx);
}

// Returns -1 only for a null ctx or key. The mode is stored without a check; _usable enforces ECB
// later.
int sm4_init_context(sm4_context_t *ctx, const uint8_t *key, int key_length, SM4_CIPHER_MODE mode, bool padding)
{
    if (ctx == nullptr || key == nullptr) return -1;
    ctx->padding = padding;
    // Clearing first means a key shorter than 16 bytes leaves no bytes from an earlier key in the
    // tail.
    std::memset(ctx->key, 0, sizeof(ctx->key));
    if (key_length > 0) std::memcpy(ctx->key, key, key_length < SM4_KEY_SIZE ? (size_t)key_length : SM4_KEY_SIZE);
    _key_schedule(ctx->key, ctx->RK);
    ctx->inited = true;
    ctx->mode = mode;
    return 0;
}

// Encryption examples: length 20 gives 16 - 4 = 12, and length 32 gives 16, a full block of pad,
// never 0.
int sm4_padding_len(int length, bool is_encryption)
{
    if (length <= 0) return -1;
    return is_encryption ? SM4_BLOCK_SIZE - length % SM4_BLOCK_SIZE : SM4_BLOCK_SIZE;
}

void sm4_one_enc(const uint32_t RK[32], const uint8_t in[16], uint8_t out[16])
{
    _one_block(RK, false, in, out);
}

// Returns the number of bytes written to cipher, or -1. cipher_length must be at least
// plain_length even when padding will need more.
int sm4_encrypt(sm4_context_t *ctx, const uint8_t *plain, int plain_length, uint8_t *cipher, int cipher_length)
{
    if (!_usable(ctx) || plain == nullptr || cipher == nullptr || plain_length <= 0 || cipher_length <= 0 ||
        cipher_length < plain_length)
        return -1;
    // Bytes in whole blocks. Example: plain_length 20 gives whole 16.
    const int whole = plain_length - plain_length % SM4_BLOCK_SIZE;
    if (!ctx->padding) {
        for (int off = 0; off < whole; off += SM4_BLOCK_SIZE) _one_block(ctx->RK, false, plain + off, cipher + off);
        std::memcpy(cipher + whole, plain + whole, (size_t)(plain_length - whole));
        return plain_length;
    }
    // Padding always adds a block after the whole blocks: 20 bytes become 32, and 32 bytes become
    // 48.
    const int out_length = whole + SM4_BLOCK_SIZE;
    if (cipher_length < out_length) return -1;
    for (int off = 0; off < whole; off += SM4_BLOCK_SIZE) _one_block(ctx->RK, false, plain + off, cipher + off);
    uint8_t last[SM4_BLOCK_SIZE];
    const int rest = plain_length - whole;
    std::memcpy(last, plain + whole, (size_t)rest);
    // Each pad byte holds the pad count. With rest 4, twelve bytes of 0x0c follow the four text
    // bytes; with rest 0, the block is sixteen bytes of 0x10.
    std::memset(last + rest, SM4_BLOCK_SIZE - rest, (size_t)(SM4_BLOCK_SIZE - rest));
    _one_block(ctx->RK, false, last, cipher + whole);
    return out_length;
}

// Returns the plain length, or -1. On -1, nothing of the plain text has been written to plain.
int sm4_decrypt(sm4_context_t *ctx, const uint8_t *cipher, int cipher_length, uint8_t *plain, int plain_length)
{
    if (!_usable(ctx) || cipher == nullptr || plain == nullptr) return -1;
    if (!ctx->padding) {
        if (cipher_length < 0 || plain_length < cipher_length) return -1;
        const int whole = cipher_length - cipher_length % SM4_BLOCK_SIZE;
        for (int off = 0; off < whole; off += SM4_BLOCK_SIZE) _one_block(ctx->RK, true, cipher + off, plain + off);
        std::memcpy(plain + whole, cipher + whole, (size_t)(cipher_length - whole));
        return cipher_length;
    }
    // A padded text is whole blocks ending in a PKCS#7 pad of 1..16 equal bytes; anything else is
    // not from a conforming sender and is refused rather than cut at a guessed length.
    if (cipher_length < SM4_BLOCK_SIZE || cipher_length % SM4_BLOCK_SIZE != 0 ||
        plain_length < cipher_length - SM4_BLOCK_SIZE)
        return -1;
    // The last block is decrypted on its own first, so the pad can be checked before anything is
    // written to plain.
    const int last_off = cipher_length - SM4_BLOCK_SIZE;
    uint8_t last[SM4_BLOCK_SIZE];
    _one_block(ctx->RK, true, cipher + last_off, last);
    // The last decrypted byte gives the pad count. Example: a 32-byte input whose last block ends
    // in five 0x05 bytes has pad 5.
    const int pad = last[SM4_BLOCK_SIZE - 1];
    bool pad_ok = pad >= 1 && pad <= SM4_BLOCK_SIZE;
    // When pad is out of range the loop starts at 16 and runs no times, so pad_ok stays false.
    // Otherwise it checks the last pad bytes all equal pad.
    for (int i = SM4_BLOCK_SIZE - (pad_ok ? pad : 0); i < SM4_BLOCK_SIZE; ++i) pad_ok = pad_ok && last[i] == pad;
    // Continuing the example: 32 - 5 = 27, so plain must hold at least 27 bytes.
    if (!pad_ok || plain_length < cipher_length - pad) {
        mbedtls_platform_zeroize(last, sizeof(last));
        return -1;
    }
    // The earlier blocks go straight into plain; only the text part of the last block, 16 - pad
    // bytes, is copied after them.
    for (int off = 0; off < last_off; off += SM4_BLOCK_SIZE) _one_block(ctx->RK, true, cipher + off, plain + off);
    std::memcpy(plain + last_off, last, (size_t)(SM4_BLOCK_SIZE - pad));
    mbedtls_platform_zeroize(last, sizeof(last));
    return cipher_length - pad;
}

// A polynomial hash with multiplier 31 over the bytes read as signed, then its eight bytes spread
// over sixteen key bytes.
void sm4_derive_key(const uint8_t *material, size_t length, uint8_t key[SM4_KEY_SIZE])
{
    uint64_t h = 0;
    // Each byte is sign-extended, so 0x80 adds -128, wrapped mod 2^64, not 128. Overflow of h also
    // wraps mod 2^64.
    for (size_t i = 0; i < length; ++i) h = h * 31u + (uint64_t)(int64_t)(int8_t)material[i];
    // Byte k of h is taken least significant first; its high nibble goes to key[2k] and its low
    // nibble to key[2k+1]. Example: material "A" (0x41) gives h = 0x41, key[0] = 4, key[1] = 1,
    // and all the rest 0.
    for (int k = 0; k < 8; ++k) {
        const uint8_t byte = (uint8_t)(h >> (8 * k));
        key[2 * k] = (uint8_t)(byte >> 4);
        key[2 * k + 1] = (uint8_t)(byte & 0x0fu);
    }
}

}  // extern "C"

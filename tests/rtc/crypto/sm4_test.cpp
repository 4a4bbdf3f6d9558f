// SM4 against the GB/T 32907-2016 examples (in this system's little-endian word order), padding, and
// the key derived from key material.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/sm4.h"
#include "crypto_log_guard.h"
#include "crypto_test_util.h"

namespace {

const auto *g_log_guard = crypto_test::log_guard();

using crypto_test::from_hex;
using crypto_test::to_hex;
using crypto_test::word_swap;

struct Sm4Ctx {
    sm4_context_t *ctx = sm4_context_create();
    explicit Sm4Ctx(const std::vector<uint8_t> &key, bool padding = true)
    {
        EXPECT_EQ(0, sm4_init_context(ctx, key.data(), (int)key.size(), SM4_CIPHER_MODE_ECB, padding));
        crypto_test::remember_secret(key.data(), key.size());
    }
    ~Sm4Ctx() { sm4_context_destroy(ctx); }
};

// The standard's example: key = plaintext = 0123456789abcdeffedcba9876543210.
const std::vector<uint8_t> kStdKey = from_hex("0123456789abcdeffedcba9876543210");

TEST(Sm4, StandardSingleBlockInLittleEndianWords)
{
    Sm4Ctx sm4(word_swap(kStdKey));
    std::vector<uint8_t> out(16);
    sm4_one_enc(sm4.ctx->RK, word_swap(kStdKey).data(), out.data());
    EXPECT_EQ("681edf34d206965e86b3e94f536e4246", to_hex(word_swap(out)));
    EXPECT_EQ("34df1e685e9606d24fe9b38646426e53", to_hex(out));
}

TEST(Sm4, StandardMillionIterations)
{
    Sm4Ctx sm4(word_swap(kStdKey));
    std::vector<uint8_t> block = word_swap(kStdKey);
    std::vector<uint8_t> next(16);
    for (int i = 0; i < 1000000; ++i) {
        sm4_one_enc(sm4.ctx->RK, block.data(), next.data());
        block.swap(next);
    }
    EXPECT_EQ("595298c7c6fd271f0402f804c33d3f66", to_hex(word_swap(block)));
}

TEST(Sm4, PaddingLength)
{
    EXPECT_EQ(16, sm4_padding_len(16, true));
    EXPECT_EQ(15, sm4_padding_len(17, true));
    EXPECT_EQ(1, sm4_padding_len(15, true));
    EXPECT_EQ(-1, sm4_padding_len(0, true));
    EXPECT_EQ(16, sm4_padding_len(5, false));
}

TEST(Sm4, PaddedRoundTripSizes)
{
    Sm4Ctx sm4(from_hex("000102030405060708090a0b0c0d0e0f"));
    for (int n : {1, 15, 16, 17, 31, 32, 1200}) {
        std::vector<uint8_t> plain(n);
        for (int i = 0; i < n; ++i) plain[i] = (uint8_t)(i * 7 + 3);
        std::vector<uint8_t> cipher(n + 16);
        const int clen = sm4_encrypt(sm4.ctx, plain.data(), n, cipher.data(), (int)cipher.size());
        ASSERT_EQ(n - n % 16 + 16, clen) << n;
        std::vector<uint8_t> back(clen);
        ASSERT_EQ(n, sm4_decrypt(sm4.ctx, cipher.data(), clen, back.data(), (int)back.size())) << n;
        back.resize(n);
        EXPECT_EQ(plain, back) << n;
    }
}

TEST(Sm4, RefusedInputs)
{
    Sm4Ctx sm4(from_hex("000102030405060708090a0b0c0d0e0f"));
    std::vector<uint8_t> buf(64);
    std::vector<uint8_t> out(64);
    EXPECT_EQ(-1, sm4_encrypt(sm4.ctx, buf.data(), 0, out.data(), 64));   // empty
    EXPECT_EQ(-1, sm4_encrypt(sm4.ctx, buf.data(), 16, out.data(), 31));  // no room for the pad block
    EXPECT_EQ(-1, sm4_decrypt(sm4.ctx, buf.data(), 15, out.data(), 64));  // short
    EXPECT_EQ(-1, sm4_decrypt(sm4.ctx, buf.data(), 17, out.data(), 64));  // not whole blocks
    EXPECT_EQ(-1, sm4_encrypt(nullptr, buf.data(), 16, out.data(), 64));
    sm4_context_t *fresh = sm4_context_create();
    EXPECT_EQ(-1, sm4_encrypt(fresh, buf.data(), 16, out.data(), 64));  // not initialised
    sm4_context_destroy(fresh);
}

// Raw blocks whose decrypted last block ends in a bad pad: 0, 17, or unequal pad bytes.
TEST(Sm4, BadPaddingRefused)
{
    const std::vector<uint8_t> key = from_hex("00112233445566778899aabbccddeeff");
    Sm4Ctx raw(key, false);
    Sm4Ctx padded(key, true);
    const std::vector<std::string> last_blocks = {
        "000102030405060708090a0b0c0d0e00",  // pad count 0
        "00010203040506070809101112131411",  // pad count 17
        "000102030405060708090a0b0c0f0203",  // pad bytes unequal
        "00000000000000000000000000000000",
    };
    for (const auto &hex : last_blocks) {
        const std::vector<uint8_t> block = from_hex(hex);
        std::vector<uint8_t> cipher(16);
        ASSERT_EQ(16, sm4_encrypt(raw.ctx, block.data(), 16, cipher.data(), 16));
        std::vector<uint8_t> out(16);
        EXPECT_EQ(-1, sm4_decrypt(padded.ctx, cipher.data(), 16, out.data(), 16)) << hex;
    }
    // A good pad of 3 is accepted, and the output room need only hold the 13 text bytes.
    const std::vector<uint8_t> good = from_hex("00010203040506070809101112030303");
    std::vector<uint8_t> cipher(16);
    ASSERT_EQ(16, sm4_encrypt(raw.ctx, good.data(), 16, cipher.data(), 16));
    std::vector<uint8_t> out(13);
    EXPECT_EQ(13, sm4_decrypt(padded.ctx, cipher.data(), 16, out.data(), 13));
    EXPECT_EQ(-1, sm4_decrypt(padded.ctx, cipher.data(), 16, out.data(), 12));
}

TEST(Sm4, KeyFromKeyMaterial)
{
    uint8_t key[16];
    sm4_derive_key(nullptr, 0, key);
    EXPECT_EQ(std::string(32, '0'), to_hex(std::vector<uint8_t>(key, key + 16)));

    const std::string km = "app123room1secret";
    sm4_derive_key(reinterpret_cast<const uint8_t *>(km.data()), km.size(), key);
    EXPECT_EQ("0d0500030e0409010c0402050e0d080e", to_hex(std::vector<uint8_t>(key, key + 16)));

    // Bytes from 0x80 count as negative: "\xff" hashes to 2^64 - 1.
    const uint8_t ff = 0xff;
    sm4_derive_key(&ff, 1, key);
    EXPECT_EQ("0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f", to_hex(std::vector<uint8_t>(key, key + 16)));
    // "a" hashes to 0x61: the first two key bytes are its high and low nibble.
    const uint8_t a = 'a';
    sm4_derive_key(&a, 1, key);
    EXPECT_EQ("06010000000000000000000000000000", to_hex(std::vector<uint8_t>(key, key + 16)));
}

}  // namespace

// The AES context: the GCM and ECB primitives against published vectors through the context's own
// calls, the two key derivations, the salt types, and the size rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/rtc_crypt.h"
#include "crypto/rtc_crypt_aes.h"
#include "crypto_log_guard.h"
#include "crypto_test_util.h"

namespace {

// Calling log_guard() during static initialisation registers the LogGuard environment before any
// test runs, so its log-file check covers every test in this program; the pointer itself is not
// used afterwards.
const auto *g_log_guard = crypto_test::log_guard();

using crypto_test::from_hex;
using crypto_test::to_hex;

// Owns one AES context for the length of a test; the destructor records the context's key and IV
// as secrets, so the log guard fails the run if either reached the log.
struct Aes {
    aes_context_t *ctx = aes_context_create();
    ~Aes()
    {
        // The key and IV are recorded before aes_context_destroy, because they are read out of the
        // context that the destroy call releases.
        crypto_test::remember_secret(ctx->key, ctx->keyl);
        crypto_test::remember_secret(ctx->iv, ctx->ivl);
        aes_context_destroy(ctx);
    }
};

// A context built from key material the way the crypt object builds it.
struct DerivedAes : Aes {
    // Kept as a member because config.regen_master_key points into this string's buffer and must
    // stay valid until init() has run.
    std::string km;
    crypt_obj_config_t config{};
    // Fills a crypt_obj_config_t the way the crypt object does: enable on, the mode as both enum
    // and name, optional salt and salt type, and the key material as a counted byte run with no
    // terminator.
    DerivedAes(crypto_mode_e mode, const char *mode_s, std::string material, const char *salt = nullptr,
               const char *salt_type = nullptr)
        : km(std::move(material))
    {
        crypto_test::remember_secret(km);
        if (salt != nullptr) crypto_test::remember_secret(salt, strlen(salt));
        config.enable = 1;
        config.mode_e = mode;
        config.mode_s = mode_s;
        config.salt = salt;
        config.salt_type = salt_type;
        // The count comes from km.size(), so the empty material of the last derivation case
        // reaches the context as count 0.
        config.regen_master_key.values = km.data();
        config.regen_master_key.count = (uint16_t)km.size();
    }
    // Returns aes_context_init's result: 0 once key and IV are derived, -1 for settings it
    // refuses.
    int init() { return aes_context_init(ctx, &config); }
    // Hex of exactly keyl and ivl bytes; a mode with no IV gives ivl 0 and so an empty string.
    std::string key() const { return to_hex(ctx->key, ctx->keyl); }
    std::string iv() const { return to_hex(ctx->iv, ctx->ivl); }
};

// Test cases 2, 3, 4, 15 and 16 of the original GCM paper (McGrew and Viega), the NIST reference set.
const std::string kK = "feffe9928665731c6d6a8f9467308308";
// 24 hex digits: a 12-byte IV.
const std::string kIv = "cafebabefacedbaddecaf888";
const std::string kP =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
// 20 bytes of additional data, used only by the tag-checking test.
const std::string kA = "feedfacedeadbeeffeedfacedeadbeefabaddad2";

// No lengths are passed to aes_context_setup, so the key and IV sizes come from the cipher info
// looked up by its mbedtls name. An empty IV string gives an empty vector, as the ECB setups pass.
int setup(Aes &aes, const char *cipher, const std::string &key, const std::string &iv)
{
    const auto k = from_hex(key);
    const auto i = from_hex(iv);
    return aes_context_setup(aes.ctx, mbedtls_cipher_info_from_string(cipher), k.data(), i.data());
}

std::string encrypt_hex(Aes &aes, const std::vector<uint8_t> &plain)
{
    // 32 spare bytes leave room for a 16-byte GCM tag or the extra ECB padding block.
    std::vector<uint8_t> out(plain.size() + 32);
    const int n = aes_context_encrypt(aes.ctx, plain.data(), (uint32_t)plain.size(), out.data(), (uint32_t)out.size(),
                                      nullptr, 0);
    // A negative result is a failure; returning "fail" makes the comparison print a mismatch
    // rather than hex of a bogus length.
    return n < 0 ? "fail" : to_hex(out.data(), n);
}

// With no additional data the output length equals the input, so each expected string is the
// ciphertext alone, with no tag: 16 bytes in, 16 out; 64 in, 64 out.
TEST(AesContext, GcmNistVectorsWithoutAad)
{
    struct Case {
        const char *cipher;
        std::string key, iv, plain, cipher_text;
    } cases[] = {
        {"AES-128-GCM", std::string(32, '0'), std::string(24, '0'), std::string(32, '0'),
         "0388dace60b6a392f328c2b971b2fe78"},
        {"AES-128-GCM", kK, kIv, kP,
         "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
         "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985"},
        {"AES-256-GCM", kK + kK, kIv, kP,
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
         "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"},
    };
    for (const auto &c : cases) {
        Aes aes;
        ASSERT_EQ(0, setup(aes, c.cipher, c.key, c.iv));
        EXPECT_EQ(CRYPTO_TYPE_AES_GCM, aes.ctx->type);
        EXPECT_EQ(c.cipher_text, encrypt_hex(aes, from_hex(c.plain))) << c.cipher;
    }
}

TEST(AesContext, GcmNistVectorsWithAadDecryptAndCheckTag)
{
    struct Case {
        const char *cipher;
        std::string key, cipher_and_tag;
    } cases[] = {
        {"AES-128-GCM", kK,
         "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
         "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091"
         "5bc94fbc3221a5db94fae95ae7121a47"},
        {"AES-256-GCM", kK + kK,
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
         "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
         "76fc6ece0f4e1768cddf8853bb2d551b"},
    };
    const auto aad = from_hex(kA);
    for (const auto &c : cases) {
        Aes aes;
        ASSERT_EQ(0, setup(aes, c.cipher, c.key, kIv));
        auto in = from_hex(c.cipher_and_tag);
        std::vector<uint8_t> out(in.size());
        // The input is 60 bytes of ciphertext followed by a 16-byte tag, 76 in all; a good tag
        // returns 60, the plaintext length.
        ASSERT_EQ(60, aes_context_decrypt(aes.ctx, in.data(), (uint32_t)in.size(), out.data(), (uint32_t)out.size(),
                                          aad.data(), (uint32_t)aad.size()));
        EXPECT_EQ(kP.substr(0, 120), to_hex(out.data(), 60));
        in.back() ^= 1;  // a modified tag
        // After the failed check the first 60 output bytes must read zero rather than the
        // plaintext left there by the previous call, so the failing path clears what it wrote.
        EXPECT_EQ(-1, aes_context_decrypt(aes.ctx, in.data(), (uint32_t)in.size(), out.data(), (uint32_t)out.size(),
                                          aad.data(), (uint32_t)aad.size()));
        EXPECT_EQ(std::string(120, '0'), to_hex(out.data(), 60)) << "no unauthenticated text is left behind";
    }
}

TEST(AesContext, EcbFipsVectorAndExtraBlock)
{
    Aes aes;
    ASSERT_EQ(0, setup(aes, "AES-128-ECB", "000102030405060708090a0b0c0d0e0f", ""));
    // ECB reports 16 bytes of padding, one full block, even for block-aligned input.
    EXPECT_EQ(16, aes_padding_len(aes.ctx));
    const std::string out = encrypt_hex(aes, from_hex("00112233445566778899aabbccddeeff"));
    // One 16-byte block in gives two blocks out: 64 hex digits.
    ASSERT_EQ(64u, out.size());
    EXPECT_EQ("69c4e0d86a7b0430d8cdb78070b4c55a", out.substr(0, 32));
    // The second block is the same for every packet: the encryption of sixteen 0x10 bytes.
    const std::string again = encrypt_hex(aes, from_hex(std::string(32, 'a')));
    // Two different plaintexts share the second half, showing that block carries only padding.
    EXPECT_EQ(out.substr(32), again.substr(32));
    auto cipher = from_hex(out);
    std::vector<uint8_t> back(32);
    // Decryption returns all 32 bytes with the sixteen 0x10 pad bytes still in place, so stripping
    // the pad is left to the caller.
    ASSERT_EQ(32, aes_context_decrypt(aes.ctx, cipher.data(), 32, back.data(), 32, nullptr, 0));
    EXPECT_EQ("00112233445566778899aabbccddeeff10101010101010101010101010101010", to_hex(back));
}

TEST(AesContext, SizeRules)
{
    Aes aes;
    ASSERT_EQ(0, setup(aes, "AES-128-GCM", kK, kIv));
    std::vector<uint8_t> in(64, 1);
    std::vector<uint8_t> out(128);
    const uint8_t aad[6] = {1, 2, 3, 4, 5, 6};
    // A 15-byte input is refused here even though the 128-byte output is ample.
    EXPECT_EQ(-1, aes_context_encrypt(aes.ctx, in.data(), 15, out.data(), 128, nullptr, 0));
    // With 6 bytes of additional data, 32 plain bytes become 32 + 16 tag = 48, which fits exactly;
    // 47 at the next line is one short.
    EXPECT_EQ(48, aes_context_encrypt(aes.ctx, in.data(), 32, out.data(), 48, aad, 6));
    EXPECT_EQ(-1, aes_context_encrypt(aes.ctx, in.data(), 32, out.data(), 47, aad, 6)) << "no room for the tag";
    // Decryption needs room for input minus tag: 48 − 16 = 32, so 31 is refused.
    EXPECT_EQ(-1, aes_context_decrypt(aes.ctx, out.data(), 48, in.data(), 31, aad, 6)) << "no room for the text";
    EXPECT_EQ(32, aes_context_decrypt(aes.ctx, out.data(), 48, in.data(), 32, aad, 6));
    const uint8_t other_aad[6] = {1, 2, 3, 4, 5, 7};
    // One changed byte of additional data makes the tag check fail.
    EXPECT_EQ(-1, aes_context_decrypt(aes.ctx, out.data(), 48, in.data(), 32, other_aad, 6));
    EXPECT_EQ(-1, aes_context_decrypt(aes.ctx, out.data(), 15, in.data(), 64, aad, 6)) << "shorter than a tag";

    Aes ecb;
    ASSERT_EQ(0, setup(ecb, "AES-128-ECB", "000102030405060708090a0b0c0d0e0f", ""));
    // A 16-byte ECB input needs 32 output bytes for the extra pad block, so 31 is refused.
    EXPECT_EQ(-1, aes_context_encrypt(ecb.ctx, in.data(), 16, out.data(), 31, nullptr, 0))
        << "no room for the extra block";

    Aes xts;
    // The XTS key here is 32 bytes (64 digits) and the IV 16 bytes.
    ASSERT_EQ(0, setup(xts, "AES-128-XTS", std::string(64, '1'), std::string(32, '2')));
    // XTS adds no padding; a null context also reports 0 rather than failing.
    EXPECT_EQ(0, aes_padding_len(xts.ctx));
    EXPECT_EQ(-1, aes_context_encrypt(xts.ctx, in.data(), 0, out.data(), 128, nullptr, 0)) << "XTS needs a block";
    EXPECT_EQ(0, aes_padding_len(nullptr));
}

TEST(AesContext, OneBytesToKeyDerivation)
{
    // km "app684xwdn9kmdpyk"; the bytes-to-key stream of OpenSSL with one iteration and no salt.
    DerivedAes ecb(AES_128_ECB, "AES-128-ECB", "app684xwdn9kmdpyk");
    ASSERT_EQ(0, ecb.init());
    // Unsalted modes use the first key derivation.
    EXPECT_EQ(CRYPTO_KDF_V1, ecb.ctx->kdf);
    EXPECT_EQ("930d2ee872f2e9d5775bfcae580d5d12", ecb.key());
    // ECB takes a key only; no IV is derived.
    EXPECT_EQ("", ecb.iv());

    // 48 bytes of derivation output: XTS takes the first 32 as key and the next 16 as IV.
    const std::string sha1_stream =
        "25c2608d0801f1a2004c69c67aa8a44295bac8082c28be869de6881eaab4d270"
        "282001857c13a45174802d2aef3b2c4f";
    DerivedAes xts(AES_128_XTS, "AES-128-XTS", "app684xwdn9kmdpyk");
    ASSERT_EQ(0, xts.init());
    EXPECT_EQ(sha1_stream.substr(0, 64), xts.key());
    EXPECT_EQ(sha1_stream.substr(64), xts.iv());

    DerivedAes gcm(AES_256_GCM, "AES-256-GCM", "app684xwdn9kmdpyk");
    ASSERT_EQ(0, gcm.init());
    EXPECT_EQ(CRYPTO_TYPE_AES_GCM, gcm.ctx->type);
    EXPECT_EQ(sha1_stream.substr(0, 64), gcm.key());
    // The 256-bit GCM key is the same first 32 bytes, but its IV keeps only the first 12 bytes of
    // the IV part.
    EXPECT_EQ(sha1_stream.substr(64, 24), gcm.iv());

    DerivedAes empty(AES_128_GCM, "AES-128-GCM", "");
    // Empty key material is refused rather than deriving from nothing.
    EXPECT_EQ(-1, empty.init());
}

TEST(AesContext, SaltedDerivation)
{
    const char *hex_salt = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    DerivedAes gcm2(AES_128_GCM2, "AES-128-GCM2", "app684xwdn9kmdpyk", hex_salt, "HEX");
    ASSERT_EQ(0, gcm2.init());
    // A salted mode switches to the second derivation, yet still runs as an ordinary GCM context.
    EXPECT_EQ(CRYPTO_KDF_V2, gcm2.ctx->kdf);
    EXPECT_EQ(CRYPTO_TYPE_AES_GCM, gcm2.ctx->type);
    EXPECT_EQ("8f68abddd6174b5c6643e51601ee92a3", gcm2.key());
    EXPECT_EQ("a137f7d4e831490a6dc8c163", gcm2.iv());

    DerivedAes no_salt(AES_256_GCM2, "AES-256-GCM2", "app684xwdn9kmdpyk", nullptr, "HEX");
    // A salted mode with no salt at all is refused, unlike an unknown salt type below.
    EXPECT_EQ(-1, no_salt.init());
    // An unknown salt type means 32 zero bytes; the set-up still succeeds.
    DerivedAes unknown(AES_128_GCM2, "AES-128-GCM2", "app684xwdn9kmdpyk", "anything", "ROT13");
    EXPECT_EQ(0, unknown.init());
}

TEST(AesContext, SaltBytesByType)
{
    // Whatever the type, the salt is always 32 bytes; shorter results are zero-filled on the
    // right, e.g. a 16-byte digest followed by 32 zero digits.
    struct Case {
        const char *salt, *type;
        int ok;
        std::string bytes;
    } cases[] = {
        {"abc", "MD5", 1, "900150983cd24fb0d6963f7d28e17f72" + std::string(32, '0')},
        {"abc", "SHA256", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abc", nullptr, 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abc", "ROT13", 1, std::string(64, '0')},
        {"0a1B", "HEX", 1, "0a1b" + std::string(60, '0')},
        {"abc", "HEX", 1, "abc0" + std::string(60, '0')},  // odd: the last digit is a high half
        {"AQID", "BASE64", 1, "010203" + std::string(58, '0')},
        {"", "BASE64", 1, std::string(64, '0')},
        {"", "HEX", 0, ""},
        // Pairs read as strtoul reads them, as peers derive the salt from the same text.
        {"zz", "HEX", 1, std::string(64, '0')},
        {" f", "HEX", 1, "0f" + std::string(62, '0')},
        {"+1", "HEX", 1, "01" + std::string(62, '0')},
        {"0x12", "HEX", 1, "0012" + std::string(60, '0')},
        {"12g4", "HEX", 1, "1200" + std::string(60, '0')},
        {"a1z", "HEX", 1, "a100" + std::string(60, '0')},
        {"!!!!", "BASE64", 0, ""},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "BASE64", 0, ""},  // 36 bytes
        {nullptr, "HEX", 0, ""},
    };
    for (const auto &c : cases) {
        uint8_t out[32];
        // Refused cases may leave out unset, so the bytes are compared only when the call should
        // succeed.
        const int ret = aes_context_salt_bytes(c.salt, c.type, out);
        EXPECT_EQ(c.ok == 1, ret == 0) << (c.salt ? c.salt : "(null)") << " " << (c.type ? c.type : "(none)");
        if (c.ok) {
            EXPECT_EQ(c.bytes, to_hex(out, 32)) << c.salt;
        }
    }
    // More than 64 digits: the rest is ignored; an odd 65th digit adds nothing.
    uint8_t out[32];
    // 65 digits: the first 64 fill all 32 bytes, and the odd last digit is dropped, unlike the odd
    // 3-digit case above, which still has room.
    const std::string long_hex = std::string(64, 'f') + "1";
    ASSERT_EQ(0, aes_context_salt_bytes(long_hex.c_str(), "HEX", out));
    EXPECT_EQ(std::string(64, 'f'), to_hex(out, 32));
}

TEST(AesContext, UnknownModeRefused)
{
    // aes_context_init refuses the SM4 mode, and CRYPTO_MODE_NONE fails as well even with an AES
    // cipher name.
    DerivedAes sm4(SM4_128_ECB, "SM4-128-ECB", "km");
    EXPECT_EQ(-1, sm4.init());
    DerivedAes none(CRYPTO_MODE_NONE, "AES-128-CBC", "km");
    EXPECT_EQ(-1, none.init());
}

}  // namespace

/*
 * Derives an AES key and IV from a channel's master key and mode, then keeps one Mbed TLS cipher
 * context per direction for encrypting and decrypting media packets. aes_context_create allocates
 * both contexts. aes_context_init picks the cipher from the mode table, runs the one-pass or
 * PBKDF2 derivation and hands the material to aes_context_setup, which keys both directions and
 * records the cipher. Encrypt and decrypt run only after that succeeds. Each message restarts its
 * direction from the stored IV, ECB is fed one block at a time, and GCM tags are written or
 * checked only when additional data is given.
 */
#include "crypto/rtc_crypt_aes.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <mbedtls/base64.h>
#include <mbedtls/error.h>

#include "crypto/crypt_log.h"
#include "crypto/mbedtls_compat.h"
#include "crypto/rtc_crypt.h"
#include "huro_mm.h"

namespace {

// Upper bound on the key plus IV bytes derived at once, and the size of the stack buffer
// aes_context_init derives into.
constexpr uint32_t kMaxKeyAndIv = 128;
constexpr size_t kSaltSize = 32;
// PBKDF2 round count for the salted modes; both peers must use the same count to reach the same
// key.
constexpr unsigned kPbkdf2Iterations = 1000;
constexpr size_t kErrTextSize = 100;

// The extra ECB block every packet carries; always the same bytes, so one shared copy serves.
constexpr uint8_t kEcbExtraBlock[AES_BLOCK_SIZE] = {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};

#ifdef VELMO_TESTING
int g_test_fail_encrypt = 0;
#endif

// Cipher name, then the digest of the one-pass derivation, per mode; empty name for SM4 and invalid modes.
struct aes_mode_desc {
    const char *cipher;
    mbedtls_md_type_t v1_digest;
};

// Indexed by crypto_mode_e, so the order must match the enum. The salted GCM entries reuse the
// plain GCM cipher names and differ only in the digest, which for them also drives the PBKDF2
// HMAC.
constexpr aes_mode_desc kModes[CRYPTO_MODE_END] = {
    {nullptr, MBEDTLS_MD_NONE},       {"AES-128-XTS", MBEDTLS_MD_SHA1},   {"AES-128-ECB", MBEDTLS_MD_MD5},
    {"AES-256-XTS", MBEDTLS_MD_SHA1}, {nullptr, MBEDTLS_MD_NONE},         {"AES-128-GCM", MBEDTLS_MD_SHA1},
    {"AES-256-GCM", MBEDTLS_MD_SHA1}, {"AES-128-GCM", MBEDTLS_MD_SHA256}, {"AES-256-GCM", MBEDTLS_MD_SHA256},
};

// Each pair of characters read as one base-16 number the way strtoul reads it (so a pair that starts with
// anything but a hex digit, a blank or a sign gives 0): peers derive the salt from the same text this way.
// At most 32 bytes; text after the 64th character is ignored; an odd final character, followed by '0',
// gives one more byte.
int _salt_from_hex(const char *text, uint8_t out[kSaltSize])
{
    const size_t len = std::strlen(text);
    // Empty text fails before anything is written to out.
    if (len == 0) {
        CRYPT_LOG(CRYPT_LOG_ERR, "Check param null\n");
        return -1;
    }
    const auto pair_value = [](char high, char low) {
        const char pair[3] = {high, low, '\0'};
        return (uint8_t)std::strtoul(pair, nullptr, 16);
    };
    size_t filled = 0;
    for (size_t i = 0; i + 1 < len && filled < kSaltSize; i += 2) out[filled++] = pair_value(text[i], text[i + 1]);
    // An odd length pads the last character with '0': "abc" yields 0xab from "ab", then 0xc0 from
    // "c0". Bytes past those two keep the zeros aes_context_salt_bytes wrote beforehand.
    if (len % 2 == 1 && filled < kSaltSize) out[filled] = pair_value(text[len - 1], '0');
    return 0;
}

// Hashes the whole NUL-terminated text in one call, and an unknown digest type gives -1 before
// hashing. The output has the digest's size, so MD5 fills only 16 of the 32 salt bytes.
int _digest(mbedtls_md_type_t type, const char *text, uint8_t *out)
{
    const mbedtls_md_info_t *info = mbedtls_md_info_from_type(type);
    if (info == nullptr) return -1;
    return mbedtls_md(info, reinterpret_cast<const unsigned char *>(text), std::strlen(text), out);
}

// D1 = H(password), Di = H(D(i-1) | password): the bytes-to-key derivation with one iteration, no salt.
int _bytes_to_key_v1(mbedtls_md_context_t *md, size_t dlen, const uint8_t *pw, size_t pw_len, uint8_t *out,
                     uint32_t need)
{
    if (pw_len == 0) {
        CRYPT_LOG(CRYPT_LOG_ERR, "Check param null\n");
        return -1;
    }
    uint8_t block[MBEDTLS_MD_MAX_SIZE];
    uint32_t done = 0;
    int ret = 0;
    // Each round hashes the previous block (skipped on the first round) and then the password, and
    // copies min(remaining, digest size) bytes. Example: AES-256-GCM needs 32 key + 12 IV = 44
    // bytes; with SHA-1 (20 bytes) the rounds copy 20, 20, then 4.
    for (bool first = true; done < need; first = false) {
        // A failing hash step breaks out with its nonzero code and leaves out only partly filled;
        // the caller then treats the whole derivation as failed.
        if ((ret = mbedtls_md_starts(md)) != 0 || (!first && (ret = mbedtls_md_update(md, block, dlen)) != 0) ||
            (ret = mbedtls_md_update(md, pw, pw_len)) != 0 || (ret = mbedtls_md_finish(md, block)) != 0)
            break;
        const uint32_t take = need - done < dlen ? need - done : (uint32_t)dlen;
        std::memcpy(out + done, block, take);
        done += take;
    }
    // Wipes the last digest block, which holds derived key bytes, on every exit from the loop.
    mbedtls_platform_zeroize(block, sizeof(block));
    return ret;
}

// Fills out with need bytes of key-then-IV material from the config's master key: PBKDF2 over the
// 32-byte salt for V2 contexts, the one-pass derivation otherwise. ctx->kdf must already be set.
// The digest comes from the mode table, so a mode index without a digest fails at the md_info
// lookup.
int aes_context_bytes_to_key(aes_context_t *ctx, const crypt_obj_config_t *config, uint8_t *out, uint32_t need)
{
    if (need == 0) {
        CRYPT_LOG(CRYPT_LOG_ERR, "Check param null\n");
        return -1;
    }
    const mbedtls_md_type_t md_type = kModes[config->mode_e].v1_digest;
    uint8_t salt[kSaltSize] = {};
    // Only the salted derivation reads the salt; for V1 it stays zero and unused.
    if (ctx->kdf == CRYPTO_KDF_V2) {
        const int ret = aes_context_salt_bytes(config->salt, config->salt_type, salt);
        if (ret != 0) {
            CRYPT_LOG(CRYPT_LOG_ERR, "get salt failed, ret=%d\n", ret);
            return -1;
        }
    }
    const mbedtls_md_info_t *md_info = mbedtls_md_info_from_type(md_type);
    if (md_info == nullptr) {
        CRYPT_LOG(CRYPT_LOG_ERR, "get md_info type failed, type=%d\n", (int)md_type);
        mbedtls_platform_zeroize(salt, sizeof(salt));
        return -1;
    }
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    // HMAC state is requested only for the salted derivation, the path that goes through PBKDF2.
    int ret = mbedtls_md_setup(&md, md_info, ctx->kdf == CRYPTO_KDF_V2 ? 1 : 0);
    if (ret == 0) {
        const auto *pw = static_cast<const uint8_t *>(config->regen_master_key.values);
        const size_t pw_len = config->regen_master_key.count;
        if (ctx->kdf == CRYPTO_KDF_V2)
            ret = rtc_mbedtls_pbkdf2_hmac(&md, md_type, pw, pw_len, salt, sizeof(salt), kPbkdf2Iterations, need, out);
        else
            ret = _bytes_to_key_v1(&md, mbedtls_md_get_size(md_info), pw, pw_len, out, need);
    }
    if (ret != 0) CRYPT_LOG(CRYPT_LOG_ERR, "kdf failed, ret=%d\n", ret);
    mbedtls_md_free(&md);
    mbedtls_platform_zeroize(salt, sizeof(salt));
    // Any nonzero library code collapses to -1. Past setup, the salt is wiped and md freed on
    // every path.
    return ret == 0 ? 0 : -1;
}

// Turns an Mbed TLS error code into text for the log; the 100-character buffer truncates longer
// messages.
void _log_cipher_error(const char *what, int ret)
{
    char text[kErrTextSize];
    mbedtls_strerror(ret, text, sizeof(text));
    CRYPT_LOG(CRYPT_LOG_ERR, "%s, err=%s\n", what, text);
}

// Rebuilds one direction from scratch. Freeing first drops any earlier key schedule, so a second
// setup re-keys the context instead of stacking state. The key length in bits comes from keyl, and
// the IV set here is set again at each message start.
int _setup_direction(mbedtls_cipher_context_t *cctx, const aes_context_t *ctx, mbedtls_operation_t op)
{
    mbedtls_cipher_free(cctx);
    mbedtls_cipher_init(cctx);
    int ret = mbedtls_cipher_setup(cctx, ctx->cipher_info);
    if (ret != 0) {
        CRYPT_LOG(CRYPT_LOG_ERR, "cipher setup failed, ret=%d\n", ret);
    } else if ((ret = mbedtls_cipher_setkey(cctx, ctx->key, (int)(ctx->keyl * 8), op)) != 0) {
        CRYPT_LOG(CRYPT_LOG_ERR, "cipher setkey failed, ret=%d\n", ret);
    } else if ((ret = mbedtls_cipher_set_iv(cctx, ctx->iv, ctx->ivl)) != 0) {
        CRYPT_LOG(CRYPT_LOG_ERR, "cipher set iv failed, ret=%d\n", ret);
    }
    if (ret != 0) {
        char text[kErrTextSize];
        mbedtls_strerror(ret, text, sizeof(text));
        CRYPT_LOG(CRYPT_LOG_ERR, "cipher process failed, ret=%d,%s\n", ret, text);
        return -1;
    }
    return 0;
}

bool _is_ecb(const aes_context_t *ctx)
{
    return rtc_mbedtls_cipher_mode(ctx->cipher_info) == MBEDTLS_MODE_ECB;
}

// A context takes packets only once setup has stored cipher_info. A failed init or setup clears
// it, so encrypt and decrypt then refuse.
bool _usable(const aes_context_t *ctx)
{
    return ctx != nullptr && ctx->cipher_info != nullptr && ctx->enc_ctx != nullptr && ctx->dec_ctx != nullptr;
}

// Sets the stored IV, resets, and starts the message. The GCM message must always be started with
// the additional data call, even without any: the 2.28 cipher layer starts GCM there, 3.x in set_iv.
int _start_message(aes_context_t *ctx, mbedtls_cipher_context_t *cctx, const uint8_t *aad, uint32_t aad_len)
{
    // Restoring the same stored IV at every message means each packet is processed without
    // carrying state from the ones before it.
    int ret = mbedtls_cipher_set_iv(cctx, ctx->iv, ctx->ivl);
    if (ret != 0) {
        CRYPT_LOG(CRYPT_LOG_ERR, "cipher set iv failed, ret=%d\n", ret);
        return ret;
    }
    // Reset discards any partial block and state left by the previous message, including a message
    // that failed midway.
    if ((ret = mbedtls_cipher_reset(cctx)) != 0) {
        CRYPT_LOG(CRYPT_LOG_ERR, "cipher reset failed, ret=%d\n", ret);
        return ret;
    }
    if (ctx->type == CRYPTO_TYPE_AES_GCM &&
        (ret = mbedtls_cipher_update_ad(cctx, aad_len > 0 ? aad : nullptr, aad_len)) != 0) {
        CRYPT_LOG(CRYPT_LOG_ERR, "cipher_update_ad failed, ret=%d\n", ret);
        return ret;
    }
    return 0;
}

int _update(mbedtls_cipher_context_t *cctx, const uint8_t *in, size_t len, uint8_t *out, size_t *olen)
{
    const int ret = mbedtls_cipher_update(cctx, in, len, out, olen);
    if (ret != 0) CRYPT_LOG(CRYPT_LOG_ERR, "cipher_update failed, ret=%d\n", ret);
    return ret;
}

}  // namespace

extern "C" {

aes_context_t *aes_context_create(void)
{
    // calloc zeroes keyl, ivl and cipher_info, so the context stays unusable until init or setup
    // succeeds.
    auto *ctx = static_cast<aes_context_t *>(huro_calloc(1, sizeof(aes_context_t)));
    ctx->type = CRYPTO_TYPE_AES;
    ctx->enc_ctx = static_cast<mbedtls_cipher_context_t *>(huro_calloc(1, sizeof(mbedtls_cipher_context_t)));
    ctx->dec_ctx = static_cast<mbedtls_cipher_context_t *>(huro_calloc(1, sizeof(mbedtls_cipher_context_t)));
    mbedtls_cipher_init(ctx->enc_ctx);
    mbedtls_cipher_init(ctx->dec_ctx);
    return ctx;
}

void aes_context_destroy(aes_context_t *ctx)
{
    if (ctx == nullptr) return;
    // Either pointer may be null in a partly built context; each non-null one is freed by Mbed TLS
    // and then by the allocator.
    for (mbedtls_cipher_context_t *cctx : {ctx->enc_ctx, ctx->dec_ctx}) {
        if (cctx != nullptr) {
            mbedtls_cipher_free(cctx);
            huro_free(cctx);
        }
    }
    // Wipes the key, IV and lengths before the memory goes back.
    mbedtls_platform_zeroize(ctx, sizeof(*ctx));
    huro_free(ctx);
}

int aes_context_salt_bytes(const char *salt, const char *salt_type, uint8_t out[32])
{
    if (salt == nullptr) {
        CRYPT_LOG(CRYPT_LOG_ERR, "salt is null\n");
        return -1;
    }
    // Zeroing first gives every type a defined 32-byte result. Shorter outputs (MD5's 16 bytes, a
    // short hex text) leave a zero tail, and an unrecognised type returns 0 with all bytes zero.
    std::memset(out, 0, kSaltSize);
    if (salt_type == nullptr || std::strcmp(salt_type, "SHA256") == 0) return _digest(MBEDTLS_MD_SHA256, salt, out);
    if (std::strcmp(salt_type, "HEX") == 0) return _salt_from_hex(salt, out);
    if (std::strcmp(salt_type, "MD5") == 0) return _digest(MBEDTLS_MD_MD5, salt, out);
    if (std::strcmp(salt_type, "BASE64") == 0) {
        size_t olen = 0;
        // A text that decodes to more than 32 bytes fails for lack of room. On any failure the
        // partial output is wiped and the Mbed TLS code is returned unchanged.
        const int ret = mbedtls_base64_decode(out, kSaltSize, &olen, reinterpret_cast<const unsigned char *>(salt),
                                              std::strlen(salt));
        if (ret != 0) mbedtls_platform_zeroize(out, kSaltSize);
        return ret;
    }
    return 0;
}

int aes_context_init(aes_context_t *ctx, const crypt_obj_config_t *config)
{
    if (ctx == nullptr || config == nullptr || ctx->enc_ctx == nullptr || ctx->dec_ctx == nullptr) {
        CRYPT_LOG(CRYPT_LOG_ERR, "Check param null\n");
        return -1;
    }
    const crypto_mode_e mode = config->mode_e;
    // Valid indexes without a cipher name, such as the SM4 entry, count as unknown; mode_s then
    // serves only to name the mode in the failure log.
    const bool known = mode > CRYPTO_MODE_NONE && mode < CRYPTO_MODE_END && kModes[mode].cipher != nullptr;
    const char *cipher_name = known ? kModes[mode].cipher : (config->mode_s ? config->mode_s : "");
    // Set before the cipher lookup because aes_context_bytes_to_key reads it to pick the
    // derivation.
    ctx->kdf = crypto_mode_is_gcm2(mode) ? CRYPTO_KDF_V2 : CRYPTO_KDF_V1;
    // Only the seven AES modes are set up: a name the mode table does not know never reaches the library.
    const mbedtls_cipher_info_t *info = known ? mbedtls_cipher_info_from_string(cipher_name) : nullptr;
    // Clearing cipher_info before any failure point means a failed re-init leaves the context
    // refusing packets instead of running on its earlier key.
    ctx->cipher_info = nullptr;
    if (info == nullptr) {
        CRYPT_LOG(CRYPT_LOG_ERR, "Get cipher info from %s failed\n", cipher_name);
        return -1;
    }
    const uint32_t keyl = rtc_mbedtls_cipher_key_bits(info) / 8;
    const uint32_t ivl = rtc_mbedtls_cipher_iv_size(info);
    const uint32_t need = keyl + ivl;
    // keyl and ivl must each fit the 64-byte key and iv arrays, and their sum must fit the
    // derivation buffer. Example: AES-128-GCM needs 16 + 12 = 28 bytes, with the key taken from
    // material[0..15] and the IV from material[16..27].
    if (need > kMaxKeyAndIv || keyl > AES_CONTEXT_MAX_MATERIAL || ivl > AES_CONTEXT_MAX_MATERIAL) {
        CRYPT_LOG(CRYPT_LOG_ERR, "key+iv=%u len is too long\n", need);
        return -1;
    }
    uint8_t material[kMaxKeyAndIv];
    if (aes_context_bytes_to_key(ctx, config, material, need) != 0) {
        CRYPT_LOG(CRYPT_LOG_ERR, "bytes_to_key failed\n");
        mbedtls_platform_zeroize(material, sizeof(material));
        return -1;
    }
    // The key is the first keyl bytes and the IV the next ivl bytes; the material is wiped
    // whatever setup returns.
    const int ret = aes_context_setup(ctx, info, material, material + keyl);
    mbedtls_platform_zeroize(material, sizeof(material));
    return ret;
}

int aes_context_setup(aes_context_t *ctx, const mbedtls_cipher_info_t *info, const uint8_t *key, const uint8_t *iv)
{
    if (ctx == nullptr || info == nullptr || key == nullptr || ctx->enc_ctx == nullptr || ctx->dec_ctx == nullptr) {
        CRYPT_LOG(CRYPT_LOG_ERR, "Check param null\n");
        return -1;
    }
    ctx->cipher_info = info;
    // GCM ciphers are marked so that message start, encrypt and decrypt handle additional data and
    // tags; every other cipher gets the plain AES type.
    ctx->type = rtc_mbedtls_cipher_mode(info) == MBEDTLS_MODE_GCM ? CRYPTO_TYPE_AES_GCM : CRYPTO_TYPE_AES;
    ctx->keyl = rtc_mbedtls_cipher_key_bits(info) / 8;
    ctx->ivl = rtc_mbedtls_cipher_iv_size(info);
    // An IV is required only when the cipher has one, which lets ECB (IV size 0) pass null.
    if (ctx->keyl > AES_CONTEXT_MAX_MATERIAL || ctx->ivl > AES_CONTEXT_MAX_MATERIAL ||
        (ctx->ivl > 0 && iv == nullptr)) {
        CRYPT_LOG(CRYPT_LOG_ERR, "key+iv=%u len is too long\n", ctx->keyl + ctx->ivl);
        ctx->cipher_info = nullptr;
        return -1;
    }
    std::memcpy(ctx->key, key, ctx->keyl);
    if (ctx->ivl > 0) std::memcpy(ctx->iv, iv, ctx->ivl);
    // Encryption is keyed first. If decryption setup then fails, the encryption side stays keyed,
    // but cipher_info is cleared so neither direction is used.
    if (_setup_direction(ctx->enc_ctx, ctx, MBEDTLS_ENCRYPT) != 0 ||
        _setup_direction(ctx->dec_ctx, ctx, MBEDTLS_DECRYPT) != 0) {
        ctx->cipher_info = nullptr;
        return -1;
    }
    return 0;
}

int aes_context_encrypt(aes_context_t *ctx, const uint8_t *data_org, uint32_t len_org, uint8_t *data_cry,
                        uint32_t len_cry, const uint8_t *data_aad, uint32_t len_aad)
{
    if (!_usable(ctx) || (data_org == nullptr && len_org > 0) || data_cry == nullptr) {
        CRYPT_LOG(CRYPT_LOG_ERR, "Check param null\n");
        return -1;
    }
    // Input must be whole blocks in every mode, GCM included.
    if (len_org % AES_BLOCK_SIZE != 0) {
        CRYPT_LOG(CRYPT_LOG_ERR, "Invalid original data len %u\n", len_org);
        return -1;
    }
    const bool ecb = _is_ecb(ctx);
    const bool with_aad = data_aad != nullptr && len_aad > 0;
    const bool with_tag = with_aad && ctx->type == CRYPTO_TYPE_AES_GCM;
    // Computed in 64 bits so that adding the extra block and the tag to a length near UINT32_MAX
    // cannot wrap. Example: 32 bytes need 48 in ECB, 32 + 16 tag = 48 in GCM with additional data,
    // and 32 in GCM without.
    const uint64_t room = (uint64_t)len_org + (ecb ? AES_BLOCK_SIZE : 0) + (with_tag ? AES_GCM_TAG_SIZE : 0);
    if (len_cry < room) {
        CRYPT_LOG(CRYPT_LOG_ERR, "Invalid output len %u < %llu\n", len_cry, (unsigned long long)room);
        return -1;
    }
    mbedtls_cipher_context_t *cctx = ctx->enc_ctx;
    size_t olen_all = 0;
    size_t olen = 0;
    int ret = _start_message(ctx, cctx, data_aad, with_aad ? len_aad : 0);
#ifdef VELMO_TESTING
    // Each encrypt call made while the counter is positive fails right after the message start and
    // uses up one count.
    if (ret == 0 && g_test_fail_encrypt > 0) {
        --g_test_fail_encrypt;
        ret = MBEDTLS_ERR_CIPHER_BAD_INPUT_DATA;
        CRYPT_LOG(CRYPT_LOG_ERR, "cipher_update failed, ret=%d\n", ret);
    }
#endif
    if (ret == 0 && ecb) {
        // Mbed TLS accepts exactly one block per ECB update, so the data is fed block by block and
        // each output lands right after the previous one.
        for (uint32_t off = 0; ret == 0 && off < len_org; off += AES_BLOCK_SIZE) {
            ret = _update(cctx, data_org + off, AES_BLOCK_SIZE, data_cry + olen_all, &olen);
            olen_all += olen;
        }
        if (ret == 0) {
            // After the data, every ECB packet carries the fixed extra block, which makes the
            // output 16 bytes longer than the input.
            ret = _update(cctx, kEcbExtraBlock, AES_BLOCK_SIZE, data_cry + olen_all, &olen);
            olen_all += olen;
        }
    } else if (ret == 0) {
        ret = _update(cctx, data_org, len_org, data_cry, &olen);
        olen_all += olen;
    }
    if (ret == 0) {
        // Finish still runs after the updates so the library closes the message before any tag is
        // taken.
        if ((ret = mbedtls_cipher_finish(cctx, data_cry + olen_all, &olen)) != 0)
            CRYPT_LOG(CRYPT_LOG_ERR, "cipher_finish failed, ret=%d\n", ret);
        else
            olen_all += olen;
    }
    // The tag is appended only when additional data was given, so GCM without it returns just the
    // ciphertext.
    if (ret == 0 && with_tag) {
        if ((ret = mbedtls_cipher_write_tag(cctx, data_cry + olen_all, AES_GCM_TAG_SIZE)) != 0)
            CRYPT_LOG(CRYPT_LOG_ERR, "cipher_write_tag failed, ret=%d\n", ret);
        else
            olen_all += AES_GCM_TAG_SIZE;
    }
    if (ret != 0) {
        _log_cipher_error("cipher_encrypt failed", ret);
        // Wipes the whole room the output could have used, not just the bytes written, so no
        // partial ciphertext survives a failure.
        mbedtls_platform_zeroize(data_cry, room);
        return -1;
    }
    CRYPT_LOG(CRYPT_LOG_DEBUG, "len_org=%u olen_all=%zu\n", len_org, olen_all);
    return (int)olen_all;
}

int aes_context_decrypt(aes_context_t *ctx, const uint8_t *data_cry, uint32_t len_cry, uint8_t *data_org,
                        uint32_t len_org, const uint8_t *data_aad, uint32_t len_aad)
{
    if (!_usable(ctx) || (data_cry == nullptr && len_cry > 0) || data_org == nullptr) {
        CRYPT_LOG(CRYPT_LOG_ERR, "Check param null\n");
        return -1;
    }
    const bool ecb = _is_ecb(ctx);
    const bool with_aad = data_aad != nullptr && len_aad > 0;
    const bool with_tag = with_aad && ctx->type == CRYPTO_TYPE_AES_GCM;
    // Below 16 bytes there is no room for a trailing tag to split off.
    if (with_tag && len_cry < AES_GCM_TAG_SIZE) {
        CRYPT_LOG(CRYPT_LOG_ERR, "Invalid cipher data len %u\n", len_cry);
        return -1;
    }
    // Example: 40 input bytes with a tag give data_len 24, and the tag is read from data_cry + 24.
    const uint32_t data_len = len_cry - (with_tag ? AES_GCM_TAG_SIZE : 0);
    // For ECB a trailing partial block is dropped, so 50 input bytes decrypt to 48. The fixed
    // extra block is decrypted like the rest and counted in the returned length.
    const uint32_t out_len = ecb ? data_len - data_len % AES_BLOCK_SIZE : data_len;
    if (len_org < out_len) {
        CRYPT_LOG(CRYPT_LOG_ERR, "Invalid output len %u < %u\n", len_org, out_len);
        return -1;
    }
    mbedtls_cipher_context_t *cctx = ctx->dec_ctx;
    size_t olen_all = 0;
    size_t olen = 0;
    int ret = _start_message(ctx, cctx, data_aad, with_aad ? len_aad : 0);
    if (ret == 0 && ecb) {
        // One block per update, as in encryption.
        for (uint32_t off = 0; ret == 0 && off < out_len; off += AES_BLOCK_SIZE) {
            ret = _update(cctx, data_cry + off, AES_BLOCK_SIZE, data_org + olen_all, &olen);
            olen_all += olen;
        }
    } else if (ret == 0) {
        ret = _update(cctx, data_cry, data_len, data_org, &olen);
        olen_all += olen;
    }
    if (ret == 0) {
        if ((ret = mbedtls_cipher_finish(cctx, data_org + olen_all, &olen)) != 0)
            CRYPT_LOG(CRYPT_LOG_ERR, "cipher_finish failed, ret=%d\n", ret);
        else
            olen_all += olen;
    }
    if (ret == 0 && with_tag) {
        // Checked after finish, against the 16 bytes that follow the ciphertext. A mismatch fails
        // the call and wipes the plaintext already written.
        if ((ret = mbedtls_cipher_check_tag(cctx, data_cry + data_len, AES_GCM_TAG_SIZE)) != 0)
            CRYPT_LOG(CRYPT_LOG_ERR, "cipher_check_tag failed, ret=%d\n", ret);
    }
    if (ret != 0) {
        _log_cipher_error("cipher_decrypt failed", ret);
        mbedtls_platform_zeroize(data_org, out_len);
        return -1;
    }
    return (int)olen_all;
}

int aes_padding_len(const aes_context_t *ctx)
{
    // Returns 0 for any context that has not been set up.
    if (!_usable(ctx) || ctx->cipher_info == nullptr) return 0;
    return _is_ecb(ctx) ? AES_BLOCK_SIZE : 0;
}

#ifdef VELMO_TESTING
void aes_context_test_fail_encrypt(int count)
{
    g_test_fail_encrypt = count;
}
#endif

}  // extern "C"

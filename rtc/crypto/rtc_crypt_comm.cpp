/*
 * Maps crypto mode numbers to and from their exact text names through one table indexed by
 * crypto_mode_e, and tells the salted GCM modes apart.
 */
#include "crypto/rtc_crypt_comm.h"

#include <cstring>

#include "crypto/crypt_log.h"

namespace {

// Index 0 has no name, which is why the lookups start at AES_128_XTS and never compare against
// null.
constexpr const char *kModeNames[CRYPTO_MODE_END] = {
    nullptr,       "AES-128-XTS", "AES-128-ECB",  "AES-256-XTS",  "SM4-128-ECB",
    "AES-128-GCM", "AES-256-GCM", "AES-128-GCM2", "AES-256-GCM2",
};

}  // namespace

extern "C" {

// Exact names only: a text that merely begins with a mode name is not that mode.
crypto_mode_e crypto_mode_string_to_enum(const char *name)
{
    if (name == nullptr) {
        CRYPT_LOG(CRYPT_LOG_ERR, "Check mode error\n");
        return CRYPTO_MODE_NONE;
    }
    for (int mode = AES_128_XTS; mode < CRYPTO_MODE_END; ++mode) {
        if (std::strcmp(name, kModeNames[mode]) == 0) return static_cast<crypto_mode_e>(mode);
    }
    CRYPT_LOG(CRYPT_LOG_ERR, "Find mode(%s) failed\n", name);
    return CRYPTO_MODE_NONE;
}

const char *crypto_mode_enum_to_string(crypto_mode_e mode)
{
    if (mode == CRYPTO_MODE_NONE) {
        CRYPT_LOG(CRYPT_LOG_ERR, "Check mode(%d) error\n", (int)mode);
        return nullptr;
    }
    // Values beyond the table, negative ones included, are refused before the table is indexed.
    if (mode < AES_128_XTS || mode >= CRYPTO_MODE_END) {
        CRYPT_LOG(CRYPT_LOG_ERR, "Find mode(%d) failed\n", (int)mode);
        return nullptr;
    }
    return kModeNames[mode];
}

bool crypto_mode_is_gcm2(crypto_mode_e mode)
{
    return mode == AES_128_GCM2 || mode == AES_256_GCM2;
}

}  // extern "C"

/* Names and shared types of the media packet encryption: the modes and their names, the kinds of
 * cipher context, and the settings a crypt object is built from. */
#ifndef RTC_CRYPTO_RTC_CRYPT_COMM_H
#define RTC_CRYPTO_RTC_CRYPT_COMM_H

#include <stdbool.h>
#include <stdint.h>

#include "velmo_rtc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "No mode": what an unknown mode name maps to. */
#define CRYPTO_MODE_NONE ((crypto_mode_e)0)
#define CRYPTO_OPTION_KEY_SIZE ((int)sizeof(((crypto_option_t *)0)->key))
#define CRYPTO_OPTION_SALT_SIZE ((int)sizeof(((crypto_option_t *)0)->salt))

typedef enum crypto_type_e {
    CRYPTO_TYPE_NONE = 0,
    CRYPTO_TYPE_AES = 1,
    CRYPTO_TYPE_AES_GCM = 2,
    CRYPTO_TYPE_SM4 = 3,
} crypto_type_e;

typedef enum crypto_kdf_e {
    CRYPTO_KDF_V1 = 0, /* one-pass bytes-to-key, no salt */
    CRYPTO_KDF_V2 = 1, /* PBKDF2-HMAC-SHA256 over a 32-byte salt */
} crypto_kdf_e;

/* Common head of the AES and SM4 contexts; a crypt object dispatches on `type`. */
typedef struct crypto_context {
    crypto_type_e type;
} crypto_context_t;

/* 0 (no mode) with a log line when the name is not exactly one of the eight mode names. */
crypto_mode_e crypto_mode_string_to_enum(const char *name);
/* NULL with a log line for 0 or an unknown value. */
const char *crypto_mode_enum_to_string(crypto_mode_e mode);
/* The salted GCM modes, whose key comes from PBKDF2 over a salt. */
bool crypto_mode_is_gcm2(crypto_mode_e mode);

#ifdef __cplusplus
}
#endif

#endif

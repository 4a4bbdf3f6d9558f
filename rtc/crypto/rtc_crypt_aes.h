/* The AES cipher context of the media packet encryption: ECB, XTS and GCM through the generic
 * cipher layer of Mbed TLS, with the key and IV derived once from the channel's key material. */
#ifndef RTC_CRYPTO_RTC_CRYPT_AES_H
#define RTC_CRYPTO_RTC_CRYPT_AES_H

#include <stdint.h>

#include <mbedtls/cipher.h>

#include "crypto/rtc_crypt_comm.h"

#ifdef __cplusplus
extern "C" {
#endif

struct crypt_obj_config;

#define AES_CONTEXT_MAX_MATERIAL 64
#define AES_GCM_TAG_SIZE 16
#define AES_BLOCK_SIZE 16

typedef struct aes_context {
    crypto_type_e type; /* CRYPTO_TYPE_AES, or CRYPTO_TYPE_AES_GCM for the GCM modes */
    crypto_kdf_e kdf;
    uint32_t keyl;
    uint32_t ivl;
    uint8_t key[AES_CONTEXT_MAX_MATERIAL];
    uint8_t iv[AES_CONTEXT_MAX_MATERIAL];
    const mbedtls_cipher_info_t *cipher_info;
    mbedtls_cipher_context_t *enc_ctx;
    mbedtls_cipher_context_t *dec_ctx;
} aes_context_t;

aes_context_t *aes_context_create(void);
void aes_context_destroy(aes_context_t *ctx);
/* Chooses the cipher by the configured mode, derives key and IV and sets up both directions. 0 or -1. */
int aes_context_init(aes_context_t *ctx, const struct crypt_obj_config *config);
/* Sets both directions up for the given cipher with an explicit key and IV (the key and IV sizes are
 * the cipher's). aes_context_init ends here once it has derived them. 0 or -1. */
int aes_context_setup(aes_context_t *ctx, const mbedtls_cipher_info_t *info, const uint8_t *key, const uint8_t *iv);
/* len_org must be a multiple of 16. len_cry is the room at data_cry: len_org, plus 16 for ECB, plus the
 * 16-byte tag for GCM with additional data; less room fails. Returns the output length or -1. */
int aes_context_encrypt(aes_context_t *ctx, const uint8_t *data_org, uint32_t len_org, uint8_t *data_cry,
                        uint32_t len_cry, const uint8_t *data_aad, uint32_t len_aad);
/* With additional data the last 16 input bytes are the GCM tag. len_org is the room at data_org and
 * must hold the decrypted data. Returns the output length or -1. */
int aes_context_decrypt(aes_context_t *ctx, const uint8_t *data_cry, uint32_t len_cry, uint8_t *data_org,
                        uint32_t len_org, const uint8_t *data_aad, uint32_t len_aad);
/* 16 for ECB (the extra block every packet carries), else 0; 0 for NULL. */
int aes_padding_len(const aes_context_t *ctx);

/* The 32 salt bytes of the salted derivation from the salt text and its type ("HEX", "MD5", "SHA256",
 * "BASE64", NULL for SHA-256 of the text, anything else for 32 zero bytes). 0 or a negative value. */
int aes_context_salt_bytes(const char *salt, const char *salt_type, uint8_t out[32]);

#ifdef VELMO_TESTING
/* Test seam: make the next `count` cipher updates of aes_context_encrypt fail. */
void aes_context_test_fail_encrypt(int count);
#endif

#ifdef __cplusplus
}
#endif

#endif

/* The SM4 block cipher (GB/T 32907-2016) in ECB with PKCS#7 padding, as the media packet encryption
 * uses it. Every 32-bit word of key, input and output is taken in little-endian byte order, so the
 * standard's known answers hold after reversing the bytes inside each 4-byte group. */
#ifndef RTC_CRYPTO_SM4_H
#define RTC_CRYPTO_SM4_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "crypto/rtc_crypt_comm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SM4_BLOCK_SIZE 16
#define SM4_KEY_SIZE 16

typedef enum SM4_CIPHER_MODE {
    SM4_CIPHER_MODE_ECB = 1,
    SM4_CIPHER_MODE_CBC = 2, /* named, not offered */
} SM4_CIPHER_MODE;

typedef struct sm4_context {
    crypto_type_e type; /* CRYPTO_TYPE_SM4; common head with the AES context */
    uint8_t key[SM4_KEY_SIZE];
    bool padding;
    uint32_t RK[32];
    SM4_CIPHER_MODE mode;
    bool inited;
} sm4_context_t;

sm4_context_t *sm4_context_create(void);
void sm4_context_destroy(sm4_context_t *ctx);
/* Copies the first min(key_length, 16) key bytes (the rest stay 0) and computes the round keys. */
int sm4_init_context(sm4_context_t *ctx, const uint8_t *key, int key_length, SM4_CIPHER_MODE mode, bool padding);
/* Encryption: 16 - (length mod 16), 1..16; decryption: 16; -1 for a length of 0 or below. */
int sm4_padding_len(int length, bool is_encryption);
/* Returns the output length, or -1 (also when cipher_length cannot hold the padded output). */
int sm4_encrypt(sm4_context_t *ctx, const uint8_t *plain, int plain_length, uint8_t *cipher, int cipher_length);
/* Returns the plain length, or -1. With padding the input must be whole blocks ending in a valid
 * PKCS#7 pad, and plain_length must hold the unpadded text; nothing beyond it is written. */
int sm4_decrypt(sm4_context_t *ctx, const uint8_t *cipher, int cipher_length, uint8_t *plain, int plain_length);
/* One 16-byte block with the round keys in order (decryption uses reversed round keys). */
void sm4_one_enc(const uint32_t RK[32], const uint8_t in[16], uint8_t out[16]);

/* The packet encryption's 16-byte SM4 key from the key material: a 64-bit string hash spread over
 * 16 nibbles. */
void sm4_derive_key(const uint8_t *material, size_t length, uint8_t key[SM4_KEY_SIZE]);

#ifdef __cplusplus
}
#endif

#endif

/* The per-channel crypt manager: the packet-encryption settings a channel was joined with, taken from
 * the configuration's "rtc.encryption" record or from the connection's join option. */
#ifndef RTC_CRYPTO_RTC_CRYPT_MGR_H
#define RTC_CRYPTO_RTC_CRYPT_MGR_H

#include <stdbool.h>
#include <stdint.h>

#include "crypto/crypt_seam.h"
#include "crypto/rtc_crypt_comm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPT_MASTER_KEY_MAX 128

/* Encryption settings as configured; in the configuration record all four texts are heap copies. */
typedef struct crypt_mgr_config {
    uint8_t enable;
    char *mode;
    char *salt;
    char *salt_type; /* "HEX", "MD5", "SHA256", "BASE64"; none means SHA-256 of the salt text */
    char *master_key;
} crypt_mgr_config_t;

typedef struct rtc_crypt_mgr {
    uint8_t m_enable;
    char *m_mode;      /* own copy, or NULL: the configuration record may be replaced while joined */
    char *m_salt;      /* own copy, or NULL */
    char *m_salt_type; /* own copy, or NULL */
    char *m_keys;      /* own copy of the master key */
} rtc_crypt_mgr_t;

/* A join option is acceptable: off, or a mode 1..8 with a terminated non-empty key and, for the
 * salted GCM modes, a salt that is not all zero. */
bool crypt_mgr_check_crypto_option(const crypto_option_t *option);
int crypt_mgr_init(rtc_channel_t *ch, const crypt_mgr_config_t *config);
int crypt_mgr_init_with_option(rtc_channel_t *ch, const crypto_option_t *option);
rtc_crypt_mgr_t *crypt_mgr_create(const crypt_mgr_config_t *config);
/* Refuses enabled settings without a master key, with an empty one, or with one over 128 characters. */
int crypt_mgr_set_config(rtc_crypt_mgr_t *mgr, const crypt_mgr_config_t *config);
void crypt_mgr_destroy(rtc_crypt_mgr_t *mgr);
void crypt_mgr_config_free(crypt_mgr_config_t *config);

#ifdef __cplusplus
}
#endif

#endif

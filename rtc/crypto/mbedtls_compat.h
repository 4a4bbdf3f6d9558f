/* The one place that knows which Mbed TLS major version the crypto and TLS units are built against.
 * Debian ships 2.28; 3.x made the cipher information fields private (3.2 added accessors), moved the
 * start of a GCM message from the additional-data call to set_iv (the crypto units always make both
 * calls, which suits either), and 3.3 added a digest-type form of PBKDF2. Everything else used here is
 * the same in both. For TLS, 3.x made the SSL context's state private (3.2 added a handshake-over test;
 * the state numbers differ between versions, so they are never compared as numbers), dropped TLS 1.0
 * and 1.1 and renamed the minimum-version call, and needs the PSA core started when it is built in.
 * Only 2.28 is built and tested here; the 3.x branches follow the 3.x headers. */
#ifndef RTC_CRYPTO_MBEDTLS_COMPAT_H
#define RTC_CRYPTO_MBEDTLS_COMPAT_H

#include <mbedtls/version.h>
#include <mbedtls/cipher.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/ssl.h>
#if MBEDTLS_VERSION_MAJOR >= 3 && defined(MBEDTLS_PSA_CRYPTO_C)
#include <psa/crypto.h>
#endif

#include <stddef.h>
#include <stdint.h>

#if MBEDTLS_VERSION_MAJOR >= 3
#define RTC_MBEDTLS_3 1
#else
#define RTC_MBEDTLS_3 0
#endif

static inline unsigned rtc_mbedtls_cipher_key_bits(const mbedtls_cipher_info_t *info)
{
#if MBEDTLS_VERSION_NUMBER >= 0x03020000
    return (unsigned)mbedtls_cipher_info_get_key_bitlen(info);
#elif RTC_MBEDTLS_3
    return info->MBEDTLS_PRIVATE(key_bitlen);
#else
    return info->key_bitlen;
#endif
}

static inline unsigned rtc_mbedtls_cipher_iv_size(const mbedtls_cipher_info_t *info)
{
#if MBEDTLS_VERSION_NUMBER >= 0x03020000
    return (unsigned)mbedtls_cipher_info_get_iv_size(info);
#elif RTC_MBEDTLS_3
    return info->MBEDTLS_PRIVATE(iv_size);
#else
    return info->iv_size;
#endif
}

static inline mbedtls_cipher_mode_t rtc_mbedtls_cipher_mode(const mbedtls_cipher_info_t *info)
{
#if MBEDTLS_VERSION_NUMBER >= 0x03020000
    return mbedtls_cipher_info_get_mode(info);
#elif RTC_MBEDTLS_3
    return info->MBEDTLS_PRIVATE(mode);
#else
    return info->mode;
#endif
}

/* PBKDF2-HMAC with a digest context already set up for HMAC (2.28 only has this form; 3.3 added the
 * digest-type form and later versions deprecate the context form). */
static inline int rtc_mbedtls_pbkdf2_hmac(mbedtls_md_context_t *hmac_ctx, mbedtls_md_type_t md_type,
                                          const unsigned char *pw, size_t pw_len, const unsigned char *salt,
                                          size_t salt_len, unsigned iterations, uint32_t out_len, unsigned char *out)
{
#if MBEDTLS_VERSION_NUMBER >= 0x03030000
    (void)hmac_ctx;
    return mbedtls_pkcs5_pbkdf2_hmac_ext(md_type, pw, pw_len, salt, salt_len, iterations, out_len, out);
#else
    (void)md_type;
    return mbedtls_pkcs5_pbkdf2_hmac(hmac_ctx, pw, pw_len, salt, salt_len, iterations, out_len, out);
#endif
}

/* True once the handshake of `ssl` is complete. On 2.28 the state after HANDSHAKE_OVER (a session
 * ticket being processed) is numerically larger, so only equality means "over". */
static inline int rtc_mbedtls_ssl_handshake_over(mbedtls_ssl_context *ssl)
{
#if MBEDTLS_VERSION_NUMBER >= 0x03020000
    return mbedtls_ssl_is_handshake_over(ssl);
#elif RTC_MBEDTLS_3
    return ssl->MBEDTLS_PRIVATE(state) == MBEDTLS_SSL_HANDSHAKE_OVER;
#else
    return ssl->state == MBEDTLS_SSL_HANDSHAKE_OVER;
#endif
}

/* Refuses anything older than TLS 1.2 (2.28's client defaults still accept 1.0 and 1.1). */
static inline void rtc_mbedtls_ssl_conf_min_tls12(mbedtls_ssl_config *conf)
{
#if MBEDTLS_VERSION_NUMBER >= 0x03020000
    mbedtls_ssl_conf_min_tls_version(conf, MBEDTLS_SSL_VERSION_TLS1_2);
#else
    mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
#endif
}

/* Starts what the TLS layer needs before the first handshake: 0, or the library's error. */
static inline int rtc_mbedtls_tls_global_init(void)
{
#if RTC_MBEDTLS_3 && defined(MBEDTLS_PSA_CRYPTO_C)
    return psa_crypto_init() == PSA_SUCCESS ? 0 : MBEDTLS_ERR_SSL_INTERNAL_ERROR;
#else
    return 0;
#endif
}

/* A read result that only says a TLS 1.3 session ticket arrived (3.x); the session goes on. */
static inline int rtc_mbedtls_ssl_read_is_ticket(int ret)
{
#if defined(MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET)
    return ret == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET;
#else
    (void)ret;
    return 0;
#endif
}

#endif

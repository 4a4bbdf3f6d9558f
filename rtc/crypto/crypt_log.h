/* Log call sites of the crypto units (module "crypt"). Lines carry lengths and flags only: no key,
 * master key, salt, IV or key material is ever passed to these macros. */
#ifndef RTC_CRYPTO_CRYPT_LOG_H
#define RTC_CRYPTO_CRYPT_LOG_H

#include <stdio.h>

#define CRYPT_LOG_ERR 4
#define CRYPT_LOG_WARNING 5
#define CRYPT_LOG_NOTICE 6
#define CRYPT_LOG_INFO 7
#define CRYPT_LOG_DEBUG 8

#define CRYPT_LOG(level, fmt, ...)                 \
    do {                                           \
        if (0) printf(fmt, ##__VA_ARGS__);         \
        (void)(level);                             \
    } while (0)

#endif

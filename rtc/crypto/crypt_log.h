/* Log call sites of the crypto units (module "crypt"). Lines carry lengths and flags only: no key,
 * master key, salt, IV or key material is ever passed to these macros. */
#ifndef RTC_CRYPTO_CRYPT_LOG_H
#define RTC_CRYPTO_CRYPT_LOG_H

#include "rtc_log.h"

#define CRYPT_LOG_ERR RTC_LOG_ERROR
#define CRYPT_LOG_WARNING RTC_LOG_WARNING
#define CRYPT_LOG_NOTICE RTC_LOG_NOTICE
#define CRYPT_LOG_INFO RTC_LOG_INFO
#define CRYPT_LOG_DEBUG RTC_LOG_DEBUG

#define CRYPT_LOG(level, fmt, ...) RTC_LOG(LM_CRYPT, level, fmt, ##__VA_ARGS__)

#endif

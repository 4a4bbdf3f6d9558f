/* Root certificates the TLS client trusts: exactly these two, parsed with their terminating NUL. */
#ifndef RTC_TRANSPORT_TLS_ROOTS_H
#define RTC_TRANSPORT_TLS_ROOTS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const char GoDaddyRootG2[];
extern const size_t GoDaddyRootG2_len;
extern const char DigiCertGlobalRootCA[];
extern const size_t DigiCertGlobalRootCA_len;

#ifdef __cplusplus
}
#endif

#endif

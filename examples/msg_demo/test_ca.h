// Test builds only: the messaging demos can reach loopnet's TLS messaging server, whose certificate chains to
// a CA that the test creates. The PEM file named by VELMO_DEMO_TLS_CA is added to the trusted roots. A release
// build has no such hook and trusts only its two public roots.
#pragma once

#ifdef VELMO_TESTING
#include <stdlib.h>

#include "utility.h"

extern "C" void trans_tls_test_set_extra_ca(const char *pem);

inline void demo_trust_test_ca()
{
    const char *path = getenv("VELMO_DEMO_TLS_CA");
    if (path == nullptr || path[0] == '\0') return;
    char *pem = util_get_string_from_file(path);
    if (pem == nullptr) return;
    trans_tls_test_set_extra_ca(pem);
    free(pem);
}
#else
inline void demo_trust_test_ca() {}
#endif

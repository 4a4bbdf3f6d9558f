/*
 * Builds the library parameter text for the --local-ap option, refusing empty values and any text
 * that snprintf had to cut short.
 */
#include "local_ap.h"

#include <stdio.h>

extern "C" int demo_local_ap_params(const char *value, char *out, size_t size)
{
    if (value == nullptr || value[0] == '\0' || out == nullptr || size == 0) return -1;
    const int n = snprintf(out, size, "{\"rtc.local_ap_list\": %s}", value);
    if (n < 0 || (size_t)n >= size) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

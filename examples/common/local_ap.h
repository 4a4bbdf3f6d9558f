// The demos' --local-ap option: a JSON value for the library parameter "rtc.local_ap_list", which points the
// library at access points of the application's choosing (the built-in server lists ship empty).
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Room for the whole parameter text, NUL included.
#define DEMO_LOCAL_AP_PARAMS_SIZE 512
// The longest value that fits: the size less the text around it and the NUL.
#define DEMO_LOCAL_AP_VALUE_MAX (DEMO_LOCAL_AP_PARAMS_SIZE - (int)sizeof("{\"rtc.local_ap_list\": }"))

// Formats "{\"rtc.local_ap_list\": <value>}" into `out` (`size` bytes). 0, or -1 when the value is empty or
// the text does not fit: a cut JSON text would configure something else than what was asked for.
int demo_local_ap_params(const char *value, char *out, size_t size);

#ifdef __cplusplus
}
#endif

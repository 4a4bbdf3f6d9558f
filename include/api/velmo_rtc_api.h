/* Public interface of the nuvik SDK. Plain C; every call is safe from any application thread. */
#ifndef VELMO_RTC_API_H
#define VELMO_RTC_API_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Log levels: a lower value is more severe. A module writes a line when the line's level is at most
 * the module's level. */
typedef enum {
    RTC_LOG_DEFAULT = 0, /* means RTC_LOG_NOTICE */
    RTC_LOG_EMERG = 1,
    RTC_LOG_ALERT = 2,
    RTC_LOG_CRIT = 3,
    RTC_LOG_ERROR = 4,
    RTC_LOG_WARNING = 5,
    RTC_LOG_NOTICE = 6,
    RTC_LOG_INFO = 7,
    RTC_LOG_DEBUG = 8,
} rtc_log_level_e;

/* The application's log function. It receives each finished line and may be called on any thread
 * that logs; it may log again through velmo_rtc_log. */
typedef int (*rtc_log_func_f)(const char *fmt, ...);

/* Log options, read at service start. */
typedef struct {
    bool log_disable;             /* no log lines at all */
    bool log_disable_desensitize; /* print IP addresses in log lines unmasked */
    rtc_log_level_e log_level;    /* initial level of every log module; DEFAULT means NOTICE */
    const char *log_path;         /* directory of the log file */
    const char *log_tag;          /* put unchanged at the start of every line; at most 31 characters kept */
    rtc_log_func_f log_printf;    /* when set, lines go here instead of the log file */
} log_config_t;

/* Writes one line to the SDK log whatever the level, while logging is switched on. */
void velmo_rtc_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif

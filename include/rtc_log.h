/* The SDK log: module table and levels, the line writer with its rolling file, the per-call-site
 * rate limiter, and the call-site macros every subsystem logs through.
 *
 * The writer never filters by level; each call site tests the master switch and its module's level
 * first (RTC_LOG and friends), so a filtered-out line costs two byte loads and no formatting. */
#ifndef RTC_LOG_H
#define RTC_LOG_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "huro_types.h"
#include "velmo_rtc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* log_mod_id, the module ids of the log, is part of the public header. */

#define RTC_LOG_LEVEL_COUNT 9

struct log_module {
    uint8_t m_id;
    uint8_t m_level; /* written by the service thread, read by every call site: use the accessors */
    const char *m_name;
};

/* Three-letter level names, indexed by level 0..8. */
extern const char *const g_log_level_arr[RTC_LOG_LEVEL_COUNT];
/* Every level is 0 until the first service start, so library call sites stay silent until then. */
extern struct log_module g_log_mod_arr[LM_MAX];
/* Master switch, on at process start. */
extern bool g_log_enable;
/* While on (the default), IP addresses are masked before they reach a line. */
extern bool g_log_desensitize;

static inline bool rtc_log_enabled(void)
{
    return __atomic_load_n(&g_log_enable, __ATOMIC_RELAXED);
}
static inline bool rtc_log_desensitize_on(void)
{
    return __atomic_load_n(&g_log_desensitize, __ATOMIC_RELAXED);
}
static inline int rtc_log_mod_level(int mod)
{
    return __atomic_load_n(&g_log_mod_arr[mod].m_level, __ATOMIC_RELAXED);
}

/* The writer (the platform log sink has the same shape; the level is not used). */
void __service_vlog(int level, const char *fmt, va_list args);

/* Start steps, from the service's copy of the log options: switches, tag, application function,
 * directory and file, platform sink, module levels. 0, or -1 when the directory or the file cannot
 * be made (the sink and the levels are then left alone). */
int __service_init_log(const log_config_t *cfg);
/* Every module to `level` (0 means notice). 0, or -1 with errno EINVAL outside 0..8. */
int __service_set_log_level(int level);
/* One module to `level` (0 means notice). 0, or -1 with errno EINVAL for a module outside 0..19 or
 * a level outside 0..8. */
int __service_set_module_log_level(int mod, int level);
/* File size in bytes (at most 10485760) and files kept (at most 100); either 0 switches logging off
 * until the next start. 0, or -1 with errno EINVAL. */
int __service_config_log(int per_logfile_size, int logfile_roll_count);
void __service_set_log_enable(bool enable);
/* Closes the file and gives the platform its default sink back; an application function keeps
 * receiving lines. */
void __service_fini_log(void);

/* Per-call-site limiter: `burst` lines per `interval` ms; `begin` 0 means the window has not
 * started. One static instance per limited call site (RTC_RATELIMIT_DEFINE). */
struct rtc_ratelimit_state {
    int interval;
    int burst;
    int printed;
    int missed;
    huro_ts_t begin;
};

#define RTC_RATELIMIT_INTERVAL_MS 1000
#define RTC_RATELIMIT_BURST 3
#define RTC_RATELIMIT_STATE_INIT                                \
    {                                                           \
        RTC_RATELIMIT_INTERVAL_MS, RTC_RATELIMIT_BURST, 0, 0, 0 \
    }
#define RTC_RATELIMIT_DEFINE(name) static struct rtc_ratelimit_state name = RTC_RATELIMIT_STATE_INIT

/* 1 when the call site may write its line, 0 when not. The first line after a window that
 * suppressed lines is preceded by a summary line. */
int rtc_log_ratelimit(struct rtc_ratelimit_state *rs, int mod, int level, const char *func, unsigned line);

/* Text that stands for a secret in a log line: its length and at most its first 4 characters
 * (fewer for short secrets; non-printable bytes shown as '.'). Tokens, tickets, app ids and keys
 * reach a line only through this. Use as RTC_LOG_SECRET(p, n) in the argument list of one call. */
typedef struct {
    char text[48];
} rtc_log_secret_text_t;
rtc_log_secret_text_t rtc_log_secret(const void *secret, size_t len);
#define RTC_LOG_SECRET(secret, len) (rtc_log_secret((secret), (len)).text)
#define RTC_LOG_SECRET_STR(str) (rtc_log_secret((str), (str) ? strlen(str) : 0).text)

/* Masks an IP text in place while desensitising is on: with the separator '.' (else ':', else '-'),
 * every character strictly between its first and last occurrence becomes '*'. Returns true when
 * both occurrences exist and differ, whether or not masking is on. NULL is left alone (false). */
bool rtc_log_mask_ip(char *text);

/* Call sites. A line of module M at level L is written only while logging is on and M's level is
 * at least L; the text starts "[level][module][function:line] " ("[level][function:line] " for
 * module 0). The format is a string literal; most end with "\n". */
#define RTC_LOG_PASSES(mod, level) (rtc_log_enabled() && rtc_log_mod_level(mod) >= (level))

#define RTC_LOG(mod, level, fmt, ...)                                                                             \
    do {                                                                                                          \
        if (RTC_LOG_PASSES((mod), (level)))                                                                       \
            velmo_rtc_log((level), "[%s][%s][%s:%u] " fmt, g_log_level_arr[(level)], g_log_mod_arr[(mod)].m_name, \
                          __func__, (unsigned)__LINE__, ##__VA_ARGS__);                                           \
    } while (0)

#define RTC_LOG0(level, fmt, ...)                                                                              \
    do {                                                                                                       \
        if (RTC_LOG_PASSES(LM_MIN, (level)))                                                                   \
            velmo_rtc_log((level), "[%s][%s:%u] " fmt, g_log_level_arr[(level)], __func__, (unsigned)__LINE__, \
                          ##__VA_ARGS__);                                                                      \
    } while (0)

/* Rate-limited form: `rs` points at the call site's own static rtc_ratelimit_state. */
#define RTC_LOG_LIMITED(rs, mod, level, fmt, ...)                                                                 \
    do {                                                                                                          \
        if (rtc_log_enabled() && rtc_log_ratelimit((rs), (mod), (level), __func__, __LINE__) &&                   \
            rtc_log_mod_level(mod) >= (level))                                                                    \
            velmo_rtc_log((level), "[%s][%s][%s:%u] " fmt, g_log_level_arr[(level)], g_log_mod_arr[(mod)].m_name, \
                          __func__, (unsigned)__LINE__, ##__VA_ARGS__);                                           \
    } while (0)

#define RTC_LOGC(mod, fmt, ...) RTC_LOG((mod), RTC_LOG_CRIT, fmt, ##__VA_ARGS__)
#define RTC_LOGE(mod, fmt, ...) RTC_LOG((mod), RTC_LOG_ERROR, fmt, ##__VA_ARGS__)
#define RTC_LOGW(mod, fmt, ...) RTC_LOG((mod), RTC_LOG_WARNING, fmt, ##__VA_ARGS__)
#define RTC_LOGN(mod, fmt, ...) RTC_LOG((mod), RTC_LOG_NOTICE, fmt, ##__VA_ARGS__)
#define RTC_LOGI(mod, fmt, ...) RTC_LOG((mod), RTC_LOG_INFO, fmt, ##__VA_ARGS__)
#define RTC_LOGD(mod, fmt, ...) RTC_LOG((mod), RTC_LOG_DEBUG, fmt, ##__VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif

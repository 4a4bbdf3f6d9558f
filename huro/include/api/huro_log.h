/* The platform log sink, its level, and the fatal and warning reports of broken invariants.
 * Levels follow the system log: 0 is the most severe, 7 the most verbose. The sink starts as the
 * system log; the SDK log installs itself once the service starts. */
#ifndef HURO_LOG_H
#define HURO_LOG_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HURO_LOG_EMERG 0
#define HURO_LOG_ALERT 1
#define HURO_LOG_CRIT 2
#define HURO_LOG_ERR 3
#define HURO_LOG_WARNING 4
#define HURO_LOG_NOTICE 5
#define HURO_LOG_INFO 6
#define HURO_LOG_DEBUG 7

typedef void (*huro_vlog_t)(int level, const char *fmt, va_list args);

/* NULL reinstalls the system log. */
void huro_set_vlog_func(huro_vlog_t vlog);
huro_vlog_t huro_get_vlog_func(void);
int huro_get_log_level(void);
/* Accepts 0 to 7; any other value is ignored. */
void huro_set_log_level(int level);

void huro_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void huro_vlog(int level, const char *fmt, va_list args);
void huro_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void huro_vprintf(const char *fmt, va_list args);

/* Fatal report of a broken invariant: logs the "cut here" lines at level 0, then aborts. */
void bug_slowpath(const char *file, int line, void *caller, const char *fmt, ...) __attribute__((noreturn));
/* The same report at warning level; returns. */
void warn_slowpath_null(const char *file, int line, void *caller);
void warn_slowpath_fmt(const char *file, int line, void *caller, const char *fmt, ...);
/* Logs the message at level 0 and ends the process. */
void huro_panic(const char *fmt, ...) __attribute__((noreturn));

#define HURO_BUG() bug_slowpath(__FILE__, __LINE__, __builtin_return_address(0), NULL)
#define HURO_BUG_ON(cond)          \
    do {                           \
        if (__builtin_expect(!!(cond), 0)) HURO_BUG(); \
    } while (0)
#define HURO_WARN_ON(cond)                                                                  \
    do {                                                                                    \
        if (__builtin_expect(!!(cond), 0))                                                  \
            warn_slowpath_null(__FILE__, __LINE__, __builtin_return_address(0));            \
    } while (0)

#ifdef __cplusplus
}
#endif

#endif

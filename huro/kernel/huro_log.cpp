/*
 * Sends formatted log messages to a replaceable sink, vsyslog by default, and filters them by a
 * process-wide threshold level. Every public entry point ends in _emit, which reads the sink and
 * the threshold atomically. It forwards a message only when its level is numerically no greater
 * than the threshold. The bug and warn paths first write a marker line and a location line, then
 * the optional message; bug and panic then abort.
 */
#include "huro_log.h"

#include <pthread.h>
#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

// Read by every log call without a lock; setters may race with readers, who then see either value.
std::atomic<huro_vlog_t> g_vlog_func{vsyslog};
// A message passes when its level is numerically no greater than this value.
std::atomic<int> g_log_level{HURO_LOG_ERR};

inline void _trace_stdout()
{
#ifdef HURO_LOG_TRACE_STDOUT
    puts("vlog_func_p ...");
#endif
}

inline void _emit(int level, const char *fmt, va_list args)
{
    huro_vlog_t sink = g_vlog_func.load(std::memory_order_acquire);
    if (sink != nullptr && g_log_level.load(std::memory_order_relaxed) >= level) sink(level, fmt, args);
}

void _emitf(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void _emitf(int level, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    _emit(level, fmt, args);
    va_end(args);
}

void _report(int level, const char *file, int line, void *caller, const char *fmt, va_list args)
{
    _emitf(level, "------------[ cut here ]------------\n");
    _emitf(level, "BUG(thread-%s/%p): %s:%d, caller=%p\n", "thread", (void *)pthread_self(), file, line, caller);
    if (fmt != nullptr) _emit(level, fmt, args);
}

}  // namespace

extern "C" {

// A null argument restores vsyslog rather than silencing output, so the loaded sink is never null
// after any call here.
void huro_set_vlog_func(huro_vlog_t vlog) { g_vlog_func.store(vlog ? vlog : vsyslog, std::memory_order_release); }
huro_vlog_t huro_get_vlog_func(void) { return g_vlog_func.load(std::memory_order_acquire); }
int huro_get_log_level(void) { return g_log_level.load(std::memory_order_relaxed); }

void huro_set_log_level(int level)
{
    // Out-of-range levels are ignored and leave the threshold unchanged.
    if (level >= HURO_LOG_EMERG && level <= HURO_LOG_DEBUG) g_log_level.store(level, std::memory_order_relaxed);
}

void huro_vlog(int level, const char *fmt, va_list args)
{
    _trace_stdout();
    _emit(level, fmt, args);
}

void huro_log(int level, const char *fmt, ...)
{
    _trace_stdout();
    va_list args;
    va_start(args, fmt);
    _emit(level, fmt, args);
    va_end(args);
}

void huro_vprintf(const char *fmt, va_list args)
{
    _trace_stdout();
    // The threshold is never set below HURO_LOG_EMERG, so these messages always pass the filter.
    _emit(HURO_LOG_EMERG, fmt, args);
}

void huro_printf(const char *fmt, ...)
{
    _trace_stdout();
    va_list args;
    va_start(args, fmt);
    _emit(HURO_LOG_EMERG, fmt, args);
    va_end(args);
}

void bug_slowpath(const char *file, int line, void *caller, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    _report(HURO_LOG_EMERG, file, line, caller, fmt, args);
    va_end(args);
    abort();
}

void warn_slowpath_null(const char *file, int line, void *caller)
{
    // The zero-initialised list is never read, because _report sees a null format.
    va_list none{};
    _report(HURO_LOG_WARNING, file, line, caller, nullptr, none);
}

void warn_slowpath_fmt(const char *file, int line, void *caller, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    _report(HURO_LOG_WARNING, file, line, caller, fmt, args);
    va_end(args);
}

void huro_panic(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    _emit(HURO_LOG_EMERG, fmt, args);
    va_end(args);
    abort();
}

}  // extern "C"

#include "rtc_log.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cvector/cvector.h"
#include "huro_file.h"
#include "huro_lock.h"
#include "huro_log.h"
#include "huro_time.h"

namespace {

constexpr size_t kLineSize = 512;
constexpr size_t kTagSize = 32;
constexpr size_t kPathSize = 256;
// Room for the directory and the longest file name; a finished name must still fit kPathSize.
constexpr size_t kNameSize = kPathSize + 32;
constexpr int64_t kMaxFileSize = 10485760;
constexpr unsigned kMaxRollCount = 100;
constexpr int kDefaultRollCount = 10;
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr int kFileFlags = O_WRONLY | O_CREAT | O_APPEND;

int _log_to_stdout(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// s_log_lock serialises the file (size test, roll, write) and guards the tag, the directory and the
// sizes, which change at service start and on configuration while other threads log. It is never held
// around the application's function, which may log again.
// Statically initialised: a line may be written before any start-up code has run.
k_lock_t s_log_lock = PTHREAD_MUTEX_INITIALIZER;
char s_log_tag[kTagSize];
char sdk_data_path[kPathSize];
int fd_log = -1;
int64_t per_file_size = kMaxFileSize;
int files_roll_count = kDefaultRollCount;
std::atomic<rtc_log_func_f> s_log_func{_log_to_stdout};

// One lock for every call site's limiter; held only to update the counters.
k_lock_t s_ratelimit_lock = PTHREAD_MUTEX_INITIALIZER;

int _log_to_stdout(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vfprintf(stdout, fmt, args);
    va_end(args);
    return n;
}

void _store_enable(bool *flag, bool on)
{
    __atomic_store_n(flag, on, __ATOMIC_RELAXED);
}

// "[YYYY-MM-DD hh:mm:ss.mmm]" of the local wall clock; returns the characters written.
size_t _format_time(char *out, size_t room)
{
    huro_ts_t now_ms = huro_time_ms();
    time_t secs = (time_t)(now_ms / 1000);
    struct tm local {};
    char date[32] = "";
    if (localtime_r(&secs, &local) != nullptr) strftime(date, sizeof date, "%F %T", &local);
    int n = snprintf(out, room, "[%s.%03u]", date, (unsigned)(now_ms % 1000));
    return n < 0 ? 0 : std::min((size_t)n, room - 1);
}

// Every line ends in exactly the newline it needs: a text that ends with one keeps it, any other
// text (the empty one included) gets one appended, and only a line already at the 511-byte limit
// gives up its last byte for it.
size_t _terminate_line(char *line, size_t len, size_t text_len)
{
    if (text_len > 0 && line[len - 1] == '\n') return len;
    if (len < kLineSize - 1) {
        line[len++] = '\n';
        line[len] = '\0';
        return len;
    }
    line[kLineSize - 2] = '\n';
    line[kLineSize - 1] = '\0';
    return kLineSize - 1;
}

// The application's function has a printf shape and takes the line as its format: a '%' in the
// line must reach it doubled, or its own formatting would read arguments that are not there.
void _call_app(rtc_log_func_f func, const char *line)
{
    if (strchr(line, '%') == nullptr) {
        func(line);
        return;
    }
    char escaped[2 * kLineSize];
    size_t o = 0;
    for (const char *p = line; *p != '\0'; ++p) {
        if (*p == '%') escaped[o++] = '%';
        escaped[o++] = *p;
    }
    escaped[o] = '\0';
    func(escaped);
}

// A name that does not fit is refused rather than cut: a cut name would be another file.
bool _current_path(char *out)
{
    int n = snprintf(out, kNameSize, "%s/velmo_rtc_sdk.log", sdk_data_path);
    return n > 0 && (size_t)n < kPathSize;
}

bool _rolled_path(char *out, unsigned index)
{
    int n = snprintf(out, kNameSize, "%s/velmo_rtc_sdk.%03u.log", sdk_data_path, index);
    return n > 0 && (size_t)n < kPathSize;
}

// Called with s_log_lock held. The newest rolled file is 001; at most files_roll_count files remain.
void _roll_locked()
{
    char from[kNameSize];
    char to[kNameSize];
    huro_file_close(fd_log);
    fd_log = -1;

    const int count = files_roll_count;
    if (!_current_path(from)) return;
    if (count == 1) {
        huro_os_unlink(from);
    } else {
        if (_rolled_path(to, (unsigned)count - 1)) huro_os_unlink(to);
        for (int i = count - 2; i >= 1; --i)
            if (_rolled_path(from, (unsigned)i) && _rolled_path(to, (unsigned)i + 1)) huro_os_rename(from, to);
        _current_path(from);
        if (_rolled_path(to, 1)) huro_os_rename(from, to);
    }
    fd_log = huro_os_open(from, kFileFlags, kFileMode);
}

void _write_file(const char *line, size_t len)
{
    huro::lock_guard guard(&s_log_lock);
    if (fd_log < 0) return;
    ssize_t size = huro_file_size(fd_log);
    if (size >= 0 && size >= per_file_size && files_roll_count >= 1) {
        _roll_locked();
        if (fd_log < 0) return;
    }
    (void)huro_file_write(fd_log, line, len);
}

void _copy_cut(char *dst, size_t room, const char *src)
{
    size_t n = strnlen(src, room - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Creates the directory and opens the current file; 0, or -1 with the failure logged.
int _open_file()
{
    enum { kOpened, kMkdirFailed, kOpenFailed } result = kOpened;
    char dir[kPathSize];
    int err = 0;
    {
        huro::lock_guard guard(&s_log_lock);
        memcpy(dir, sdk_data_path, sizeof dir);
        if (fd_log >= 0) {
            huro_file_close(fd_log);
            fd_log = -1;
        }
        if (huro_os_mkdir(sdk_data_path, kDirMode) != 0 && errno != EEXIST) {
            err = errno;
            result = kMkdirFailed;
        } else {
            char path[kNameSize];
            if (_current_path(path)) fd_log = huro_os_open(path, kFileFlags, kFileMode);
            if (fd_log < 0) result = kOpenFailed;
        }
    }
    // Logged without the lock: the writer takes it.
    if (result == kMkdirFailed) RTC_LOG0(RTC_LOG_ERROR, "mkdir: %s, err %d\n", dir, err);
    if (result == kOpenFailed) RTC_LOG0(RTC_LOG_ERROR, "Failed to open %s\n", dir);
    return result == kOpened ? 0 : -1;
}

// The containers' log hook: their lines become module-0 lines of the SDK log, written only while that
// level passes.
void _cvector_line(cvector_log_level_t level, const char *func, unsigned line, const char *fmt, va_list args)
{
    const int lv = level == CVECTOR_LOG_DEBUG ? RTC_LOG_DEBUG : RTC_LOG_INFO;
    if (!RTC_LOG_PASSES(LM_MIN, lv)) return;
    char text[512];
    vsnprintf(text, sizeof text, fmt, args);
    velmo_rtc_log(lv, "[%s][%s:%u] %s", g_log_level_arr[lv], func, line, text);
}

}  // namespace

extern "C" {

const char *const g_log_level_arr[RTC_LOG_LEVEL_COUNT] = {"def", "emg", "alt", "crt", "err",
                                                          "wrn", "ntc", "inf", "dbg"};

// Ids and names are in place from process start (they never change, so readers need no lock);
// every level stays 0 until the first service start sets them.
struct log_module g_log_mod_arr[LM_MAX] = {
    {LM_MIN, 0, ""},
    {LM_API, 0, "api"},
    {LM_USER, 0, "user"},
    {LM_NETWORK, 0, "network"},
    {LM_SND_AUD, 0, "snd_aud"},
    {LM_RCV_AUD, 0, "rcv_aud"},
    {LM_SND_VID, 0, "snd_vid"},
    {LM_RCV_VID, 0, "rcv_vid"},
    {LM_STAT, 0, "stat"},
    {LM_FEC, 0, "fec"},
    {LM_BWE, 0, "bwe"},
    {LM_KOVRA, 0, "kovra"},
    {LM_CODEC, 0, "aud_codec"},
    {LM_TRANS, 0, "trans"},
    {LM_PROXY, 0, "proxy"},
    {LM_ZYN, 0, "zyn"},
    {LM_PARAM, 0, "param"},
    {LM_CRYPT, 0, "crypt"},
    {LM_JORV, 0, "jorv"},
    {LM_RDT, 0, "rdt"},
};

bool g_log_enable = true;
bool g_log_desensitize = true;

void __service_vlog(int level, const char *fmt, va_list args)
{
    (void)level;
    if (!rtc_log_enabled() || fmt == nullptr) return;

    char line[kLineSize];
    size_t len;
    {
        huro::lock_guard guard(&s_log_lock);
        len = strlen(s_log_tag);
        memcpy(line, s_log_tag, len);
    }
    len += _format_time(line + len, kLineSize - len);

    const size_t room = kLineSize - len;
    int written = vsnprintf(line + len, room, fmt, args);
    if (written < 0) return;
    const size_t text_len = std::min((size_t)written, room - 1);
    len = _terminate_line(line, len + text_len, text_len);

    rtc_log_func_f func = s_log_func.load(std::memory_order_acquire);
    if (func != nullptr)
        _call_app(func, line);
    else
        _write_file(line, len);
}

void velmo_rtc_log(int level, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    __service_vlog(level, fmt, args);
    va_end(args);
}

int __service_init_log(const log_config_t *cfg)
{
    if (cfg == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const bool enable = !cfg->log_disable;
    _store_enable(&g_log_enable, enable);
    _store_enable(&g_log_desensitize, !cfg->log_disable_desensitize);
    {
        huro::lock_guard guard(&s_log_lock);
        if (cfg->log_tag != nullptr) _copy_cut(s_log_tag, sizeof s_log_tag, cfg->log_tag);
        if (cfg->log_path != nullptr) _copy_cut(sdk_data_path, sizeof sdk_data_path, cfg->log_path);
    }
    s_log_func.store(cfg->log_printf, std::memory_order_release);

    if (enable && cfg->log_printf == nullptr && _open_file() != 0) return -1;

    huro_set_vlog_func(__service_vlog);
    cvector_set_log(_cvector_line);
    __service_set_log_level(cfg->log_level);
    RTC_LOG0(RTC_LOG_CRIT, "log service initialize\n");
    return 0;
}

int __service_set_log_level(int level)
{
    if (level < RTC_LOG_DEFAULT || level > RTC_LOG_DEBUG) {
        errno = EINVAL;
        return -1;
    }
    if (level == RTC_LOG_DEFAULT) level = RTC_LOG_NOTICE;
    for (auto &mod : g_log_mod_arr) __atomic_store_n(&mod.m_level, (uint8_t)level, __ATOMIC_RELAXED);
    for (const auto &mod : g_log_mod_arr)
        RTC_LOG0(RTC_LOG_CRIT, "log_mod: id=%2d level=%s name=%s\n", mod.m_id,
                 g_log_level_arr[rtc_log_mod_level(mod.m_id)], mod.m_name);
    return 0;
}

int __service_set_module_log_level(int mod, int level)
{
    if (mod < LM_MIN || mod >= LM_MAX || level < RTC_LOG_DEFAULT || level > RTC_LOG_DEBUG) {
        errno = EINVAL;
        return -1;
    }
    if (level == RTC_LOG_DEFAULT) level = RTC_LOG_NOTICE;
    __atomic_store_n(&g_log_mod_arr[mod].m_level, (uint8_t)level, __ATOMIC_RELAXED);
    return 0;
}

int __service_config_log(int per_logfile_size, int logfile_roll_count)
{
    if ((unsigned)per_logfile_size > (unsigned)kMaxFileSize || (unsigned)logfile_roll_count > kMaxRollCount) {
        errno = EINVAL;
        return -1;
    }
    {
        huro::lock_guard guard(&s_log_lock);
        // Without a directory the rolled names would point at the file-system root.
        if (sdk_data_path[0] != '\0') {
            char path[kNameSize];
            for (int i = std::max(logfile_roll_count, 1); i < files_roll_count; ++i) {
                if (_rolled_path(path, (unsigned)i)) huro_os_unlink(path);
            }
        }
        per_file_size = per_logfile_size;
        files_roll_count = logfile_roll_count;
    }
    if (per_logfile_size == 0 || logfile_roll_count == 0) {
        RTC_LOG0(RTC_LOG_CRIT, "config log zero size, set log disable\n");
        __service_set_log_enable(false);
    }
    return 0;
}

void __service_set_log_enable(bool enable)
{
    _store_enable(&g_log_enable, enable);
}

void __service_fini_log(void)
{
    RTC_LOG0(RTC_LOG_CRIT, "log service finish\n");
    huro::lock_guard guard(&s_log_lock);
    if (fd_log >= 0) {
        huro_file_close(fd_log);
        fd_log = -1;
        huro_set_vlog_func(nullptr);
    }
}

int rtc_log_ratelimit(struct rtc_ratelimit_state *rs, int mod, int level, const char *func, unsigned line)
{
    if (rs == nullptr || mod < LM_MIN || mod >= LM_MAX) return 0;
    if (rtc_log_mod_level(mod) < level) return 0;

    int suppressed = 0;
    int allowed;
    {
        huro::lock_guard guard(&s_ratelimit_lock);
        if (rs->interval == 0) return 1;
        huro_ts_t now = huro_tick_now();
        if (rs->begin == 0) rs->begin = now;
        if (now - rs->begin > (huro_ts_t)rs->interval) {
            suppressed = rs->missed;
            rs->printed = 0;
            rs->missed = 0;
            rs->begin = 0;
        }
        if (rs->burst != 0 && rs->printed < rs->burst) {
            rs->printed += 1;
            allowed = 1;
        } else {
            rs->missed += 1;
            allowed = 0;
        }
    }
    // Written after the lock is released: the application's function may log through a limited site.
    if (suppressed != 0)
        velmo_rtc_log(level, "[%s][%s][%s:%u] %d calbacks suppressed\n", g_log_level_arr[level],
                      g_log_mod_arr[mod].m_name, func, line, suppressed);
    return allowed;
}

rtc_log_secret_text_t rtc_log_secret(const void *secret, size_t len)
{
    rtc_log_secret_text_t out{};
    if (secret == nullptr) {
        snprintf(out.text, sizeof out.text, "(none)");
        return out;
    }
    // A quarter of a short secret at most, so that the text never gives most of it away.
    const size_t shown = std::min<size_t>(4, len / 4);
    char head[5] = "";
    const auto *bytes = static_cast<const unsigned char *>(secret);
    for (size_t i = 0; i < shown; ++i) head[i] = isprint(bytes[i]) ? (char)bytes[i] : '.';
    head[shown] = '\0';
    if (shown == 0)
        snprintf(out.text, sizeof out.text, "len=%zu", len);
    else
        snprintf(out.text, sizeof out.text, "len=%zu head=%s", len, head);
    return out;
}

bool rtc_log_mask_ip(char *text)
{
    if (text == nullptr) return false;
    const char sep = strchr(text, '.') ? '.' : strchr(text, ':') ? ':' : '-';
    char *first = strchr(text, sep);
    char *last = strrchr(text, sep);
    if (first == nullptr || first == last) return false;
    if (rtc_log_desensitize_on())
        for (char *p = first + 1; p < last; ++p) *p = '*';
    return true;
}

}  // extern "C"

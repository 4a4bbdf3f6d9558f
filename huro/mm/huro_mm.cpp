#include "huro_mm.h"

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "huro_log.h"

namespace {

#ifdef VELMO_TESTING
huro_mm_test_hook_t g_test_hook;
void *g_test_ctx;

bool _test_refuses(size_t size) { return g_test_hook && g_test_hook(size, g_test_ctx) != 0; }

// Live and peak bytes of the blocks handed out, as the C library sizes them (test builds only: it costs a
// lookup per call).
std::atomic<size_t> g_live_bytes, g_peak_bytes;

void _count_alloc(void *p)
{
    if (p == nullptr) return;
    size_t live = g_live_bytes.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
    size_t peak = g_peak_bytes.load(std::memory_order_relaxed);
    while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
}

void _count_free(void *p)
{
    if (p != nullptr) g_live_bytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
}

// realloc frees the old block when it succeeds, and also when it returns NULL for size 0 (glibc); only a real
// failure keeps it. The old size is read before the call: the block may be gone after it.
void *_counted_realloc(void *ptr, size_t size)
{
    size_t old = ptr != nullptr ? malloc_usable_size(ptr) : 0;
    void *p = realloc(ptr, size);
    if (p == nullptr && size != 0) return nullptr;
    g_live_bytes.fetch_sub(old, std::memory_order_relaxed);
    _count_alloc(p);
    return p;
}
#else
constexpr bool _test_refuses(size_t) { return false; }
inline void _count_alloc(void *) {}
inline void _count_free(void *) {}
inline void *_counted_realloc(void *ptr, size_t size) { return realloc(ptr, size); }
#endif

[[noreturn]] void _out_of_memory(size_t size)
{
    huro_log(HURO_LOG_EMERG, "huro_malloc %d byte failed\n", (int)size);
    abort();
}

}  // namespace

extern "C" {

void *huro_malloc(size_t size)
{
    void *p = _test_refuses(size) ? nullptr : malloc(size);
    if (p == nullptr) _out_of_memory(size);
    // Records and packet buffers rely on 8-byte alignment.
    if (((uintptr_t)p & 7u) != 0) abort();
    _count_alloc(p);
    return p;
}

void *huro_calloc(size_t nmemb, size_t size)
{
    size_t total;
    // An overflowing product would hand out a block smaller than the caller believes.
    if (__builtin_mul_overflow(nmemb, size, &total)) _out_of_memory(SIZE_MAX);
    void *p = huro_malloc(total);
    memset(p, 0, total);
    return p;
}

char *huro_strdup(const char *s)
{
    if (s == nullptr) return nullptr;
    size_t len = strlen(s) + 1;
    char *d = static_cast<char *>(huro_malloc(len));
    memcpy(d, s, len);
    return d;
}

void *huro_realloc(void *ptr, size_t size)
{
    if (_test_refuses(size)) return nullptr;
    return _counted_realloc(ptr, size);
}

void huro_free(void *ptr)
{
    _count_free(ptr);
    free(ptr);
}

size_t huro_memused(void) { return 0; }

void k_huro_mm_init(void) {}

#ifdef VELMO_TESTING
void huro_mm_set_test_hook(huro_mm_test_hook_t hook, void *ctx)
{
    g_test_ctx = ctx;
    g_test_hook = hook;
}

void huro_mm_test_usage(size_t *live, size_t *peak)
{
    if (live != nullptr) *live = g_live_bytes.load(std::memory_order_relaxed);
    if (peak != nullptr) *peak = g_peak_bytes.load(std::memory_order_relaxed);
}
#endif

}  // extern "C"

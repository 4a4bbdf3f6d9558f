#include "huro_mm.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "huro_log.h"

namespace {

#ifdef VELMO_TESTING
huro_mm_test_hook_t g_test_hook;
void *g_test_ctx;

bool _test_refuses(size_t size) { return g_test_hook && g_test_hook(size, g_test_ctx) != 0; }
#else
constexpr bool _test_refuses(size_t) { return false; }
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
    return realloc(ptr, size);
}

void huro_free(void *ptr) { free(ptr); }

size_t huro_memused(void) { return 0; }

void k_huro_mm_init(void) {}

#ifdef VELMO_TESTING
void huro_mm_set_test_hook(huro_mm_test_hook_t hook, void *ctx)
{
    g_test_ctx = ctx;
    g_test_hook = hook;
}
#endif

}  // extern "C"

// The module registry: names to entry functions, with a usage count that keeps a module alive while a
// caller holds it.
#include "huro_module.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <new>

#include "huro_fail.h"
#include "huro_lock.h"
#include "huro_log.h"
#include "huro_mm.h"
#include "huro_rbtree.h"
#include "huro_time.h"

struct huro_module {
    huro_rb_node rb_node;
    const char *name;
    std::atomic<int32_t> usage;  // 1 held by the registry, plus 1 per get not yet put
    huro_module_call_t entry;
};

namespace {

constexpr uintptr_t kMaxVarWords = 64;

huro_rb_root module_table;
k_rwlock_t module_table_lock;

bool _bad_name(const char *name)
{
    return name == nullptr || name[0] == '\0';
}

// Orders by the first byte as unsigned, then by strcmp; the key is a node or, without one, a name.
int cmp_module(const huro_rb_node *tree_node, const huro_rb_node *key_node, va_list args)
{
    const char *a = huro_rb_entry(tree_node, huro_module, rb_node)->name;
    const char *b =
        key_node != nullptr ? huro_rb_entry(key_node, huro_module, rb_node)->name : va_arg(args, const char *);
    auto ca = (unsigned char)a[0], cb = (unsigned char)b[0];
    if (ca != cb) return ca > cb ? 1 : -1;
    return strcmp(a, b);
}

huro_module *_find_locked(const char *name)
{
    huro_rb_node *n = huro_find_rb_node(&module_table, nullptr, name);
    return n != nullptr ? huro_rb_entry(n, huro_module, rb_node) : nullptr;
}

}  // namespace

extern "C" {

void k_module_init(void)
{
    k_rwlock_init(&module_table_lock);
    huro_rb_root_init(&module_table, cmp_module);
}

int huro_module_register(const char *name, huro_module_call_t entry)
{
    if (_bad_name(name) || entry == nullptr) return huro::fail_errno(EINVAL);
    huro::write_guard guard(&module_table_lock);
    if (_find_locked(name) != nullptr) return huro::fail_errno(EEXIST);
    auto *m = static_cast<huro_module *>(huro_calloc(1, sizeof(huro_module)));
    new (&m->usage) std::atomic<int32_t>(1);
    m->name = name;
    m->entry = entry;
    huro_rb_insert_node(&module_table, &m->rb_node);
    return 0;
}

huro_module_t huro_module_get(const char *name)
{
    if (_bad_name(name)) {
        errno = EINVAL;
        return nullptr;
    }
    huro::read_guard guard(&module_table_lock);
    huro_module *m = _find_locked(name);
    if (m != nullptr) m->usage.fetch_add(1, std::memory_order_acq_rel);
    return m;
}

int huro_module_call_argv(huro_module_t module, uintptr_t argc, uintptr_t *argv)
{
    return module->entry(argc, argc != 0 ? argv : nullptr);
}

int huro_module_call_args(huro_module_t module, uintptr_t argc, va_list args)
{
    if (argc > kMaxVarWords) return huro::fail_errno(E2BIG);
    uintptr_t words[kMaxVarWords];
    for (uintptr_t i = 0; i < argc; ++i) words[i] = va_arg(args, uintptr_t);
    return huro_module_call_argv(module, argc, words);
}

int huro_module_call(huro_module_t module, uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    int ret = huro_module_call_args(module, argc, args);
    va_end(args);
    return ret;
}

void huro_module_put(huro_module_t module)
{
    int32_t before = module->usage.fetch_sub(1, std::memory_order_acq_rel);
    // Only unregistration may give up the registry's own usage.
    HURO_BUG_ON(before <= 1);
}

int huro_module_unregister(const char *name)
{
    if (_bad_name(name)) return huro::fail_errno(EINVAL);
    huro_module *m;
    {
        huro::write_guard guard(&module_table_lock);
        m = _find_locked(name);
        if (m == nullptr) return huro::fail_errno(ENOENT);
        huro_rb_erase(&module_table, &m->rb_node);
    }
    // Outside the lock, so gets and puts of other modules go on meanwhile.
    while (m->usage.load(std::memory_order_acquire) >= 2) huro_msleep(1);
    m->usage.~atomic();
    huro_free(m);
    return 0;
}

}  // extern "C"

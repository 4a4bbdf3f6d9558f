/* Module and shared-object registries.
 *
 * The module registry maps names to entry functions, so one part of a program can call another by name
 * with word arguments, holding the module through a get while it calls. The shared-object registry
 * records the address range of the mapped file that holds a given piece of code; the platform's own
 * range ("huro") is recorded at start-up.
 *
 * Results: 0 or -1 with errno unless a function says otherwise. */
#ifndef HURO_MODULE_H
#define HURO_MODULE_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*huro_module_call_t)(uintptr_t argc, uintptr_t *argv);
typedef struct huro_module *huro_module_t;

/* name is not copied: it must stay valid while the module is registered. EINVAL for a NULL or empty
 * name or a NULL entry, EEXIST for a name already registered. */
int huro_module_register(const char *name, huro_module_call_t entry);
/* The module with a get taken, or NULL (EINVAL for a NULL or empty name; an unknown name leaves errno). */
huro_module_t huro_module_get(const char *name);
/* entry(argc, argv) on the caller's thread. The variadic and va_list forms refuse more than 64 words
 * (-1, E2BIG). The caller holds the module through a get. */
int huro_module_call(huro_module_t module, uintptr_t argc, ...);
int huro_module_call_args(huro_module_t module, uintptr_t argc, va_list args);
int huro_module_call_argv(huro_module_t module, uintptr_t argc, uintptr_t *argv);
void huro_module_put(huro_module_t module);
/* Removes the name at once, then waits until every get has been put. EINVAL, ENOENT. */
int huro_module_unregister(const char *name);

struct so_module {
    const char *module_name; /* the caller's string, not copied */
    struct so_module *next;
    uintptr_t start, end; /* first address of the mapping and the address after its last */
};

/* Appends a record for the mapping that holds addr. name is not copied. */
int huro_so_register(const char *name, const void *addr);
/* The first record whose range holds addr, or NULL. */
struct so_module *find_so_module_by_addr(uintptr_t addr);
/* 1 while no range lookup has failed, 0 after one has. */
int check_so_modules_loaded(void);

/* Platform start-up hooks. */
void k_module_init(void);
void so_module_init(void);

#ifdef VELMO_TESTING
/* Reads the memory map from this file instead of the process's own (NULL restores it). */
void so_module_test_set_maps_path(const char *path);
/* The range lookup itself: 0 with the range, or -1. */
int so_module_test_lookup(uintptr_t addr, uintptr_t *start_p, uintptr_t *end_p);
#endif

#ifdef __cplusplus
}
#endif

#endif

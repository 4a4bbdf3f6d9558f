/* The platform allocator. Every allocation of the library's own code goes through it; a failed
 * allocation is fatal (logged, then abort), so callers never see NULL from huro_malloc/calloc/strdup. */
#ifndef HURO_MM_H
#define HURO_MM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *huro_malloc(size_t size);
/* Zeroed; a product nmemb * size that overflows is treated as a failed allocation. */
void *huro_calloc(size_t nmemb, size_t size);
/* NULL for a NULL s. */
char *huro_strdup(const char *s);
/* NULL when the C library's realloc fails; the old block is then left alone. */
void *huro_realloc(void *ptr, size_t size);
void huro_free(void *ptr);
/* The allocator counts nothing: always 0. */
size_t huro_memused(void);

void k_huro_mm_init(void);

#ifdef VELMO_TESTING
/* Test seam: observe or fail allocations. The hook sees every huro_malloc/calloc/strdup/realloc size;
 * returning non-zero makes that allocation fail (which is fatal for malloc/calloc/strdup). */
typedef int (*huro_mm_test_hook_t)(size_t size, void *ctx);
void huro_mm_set_test_hook(huro_mm_test_hook_t hook, void *ctx);
/* Test seam: bytes of the blocks huro_malloc/calloc/strdup/realloc handed out that are not freed yet, and their
 * highest value since the start (block sizes as the C library counts them). */
void huro_mm_test_usage(size_t *live, size_t *peak);
#endif

#ifdef __cplusplus
}
#endif

#endif

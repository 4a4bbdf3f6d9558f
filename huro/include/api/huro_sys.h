/*
 * Facts of the operating system and the platform's start-up hooks.
 */
#ifndef HURO_SYS_H
#define HURO_SYS_H

#include <stddef.h>

#include "huro_mm.h"   /* k_huro_mm_init */
#include "huro_time.h" /* k_time_init, os_time_init */

#ifdef __cplusplus
extern "C" {
#endif

/* Length of the identifier text of huro_get_uuid, without its NUL. */
#define HURO_UUID_TEXT_LEN 32

/*
 * A random identifier as 32 hexadecimal digits. buf_sz must be above 32 (33 holds the text and its NUL).
 * 0, or -1 with errno (EINVAL for a small buffer, else the open or read error) and an empty buf.
 */
int huro_get_uuid(char *buf, size_t buf_sz);
/* The kernel's version text (with its newline). buf_sz must be at least 64. 0, or -1 with errno and an empty buf. */
int huro_os_version(char *buf, size_t buf_sz);
/* A new string "." that the caller frees with huro_free. */
char *huro_get_data_path(void);
int huro_processors_count(void);
long k_processors_count(void);
const char *huro_get_git_branch(void);
const char *huro_get_git_commit(void);

void *huro_platform_obj_get(void *o);
void huro_platform_obj_put(void *o);

/* Start-up hooks, each run once by the platform start-up. */
/* Ignores SIGPIPE, so that a write to a closed socket returns an error instead of ending the process. */
void k_signal_init(void);
void os_thread_init(void);

#ifdef __cplusplus
}
#endif

#endif /* HURO_SYS_H */

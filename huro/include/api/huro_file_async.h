/* Asynchronous read, write and seek on ordinary files. The blocking system call runs on a thread of the
 * long-wait pool (LTWP); the result comes back as a callback on the queue of the thread that first used
 * the descriptor asynchronously. Operations of one descriptor run one at a time, in submission order.
 *
 * A descriptor used asynchronously keeps a record until huro_file_close (huro_file.h), which drops its
 * pending operations (their callbacks get dropped 1) and closes it; close such descriptors with
 * huro_file_close, not with close(2), or a later descriptor with the same number inherits the record.
 *
 * Starting returns 0 when the operation was handed over, else -1 with errno: EINVAL for no callback, a
 * thread without a queue, a write without a buffer, a descriptor registered as an I/O descriptor, or a
 * call from another queue than the one that first used the descriptor; E2BIG for more than 55 caller
 * words (the array form; the variadic forms take 55 as well). */
#ifndef HURO_FILE_ASYNC_H
#define HURO_FILE_ASYNC_H

#include <stdarg.h>
#include <stdint.h>
#include <sys/types.h>

#include "huro_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Caller words one operation carries (the task's limit less the operation's own four). */
#define HURO_FILE_ASYNC_MAX_ARGS 55

/* dropped: 1 when the operation was dropped without a result, 0 when it completed. ret: the system
 * call's result or the negated errno (-12 when no buffer could be had). A read's buf holds the bytes read
 * and is freed when the callback returns. */
typedef void (*huro_file_aread_t)(int dropped, huro_fd_t fd, ssize_t ret, void *buf, uintptr_t argc, uintptr_t *argv);
typedef void (*huro_file_awrite_t)(int dropped, huro_fd_t fd, ssize_t ret, uintptr_t argc, uintptr_t *argv);
typedef void (*huro_file_alseek_t)(int dropped, huro_fd_t fd, off_t ret, uintptr_t argc, uintptr_t *argv);

int huro_file_aread(huro_fd_t fd, size_t count, huro_file_aread_t f, uintptr_t argc, ...);
int huro_file_aread_args(huro_fd_t fd, size_t count, huro_file_aread_t f, uintptr_t argc, va_list args);
int huro_file_aread_argv(huro_fd_t fd, size_t count, huro_file_aread_t f, uintptr_t argc, uintptr_t *argv);

/* buf must stay valid until the callback has run. A zero-length write completes with 0. */
int huro_file_awrite(huro_fd_t fd, const void *buf, size_t count, huro_file_awrite_t f, uintptr_t argc, ...);
int huro_file_awrite_args(huro_fd_t fd, const void *buf, size_t count, huro_file_awrite_t f, uintptr_t argc,
                          va_list args);
int huro_file_awrite_argv(huro_fd_t fd, const void *buf, size_t count, huro_file_awrite_t f, uintptr_t argc,
                          uintptr_t *argv);

int huro_file_alseek(huro_fd_t fd, off_t offset, int whence, huro_file_alseek_t f, uintptr_t argc, ...);
int huro_file_alseek_args(huro_fd_t fd, off_t offset, int whence, huro_file_alseek_t f, uintptr_t argc, va_list args);
int huro_file_alseek_argv(huro_fd_t fd, off_t offset, int whence, huro_file_alseek_t f, uintptr_t argc,
                          uintptr_t *argv);

/* Platform-internal: releases the descriptor's asynchronous record, if it has one (huro_file_close). */
void async_file_release(huro_fd_t fd);

#ifdef __cplusplus
}
#endif

#endif

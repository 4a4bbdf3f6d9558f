/* Thin wrappers over the file system for synchronous use. Each returns what the C library call
 * returns, with errno from it. */
#ifndef HURO_FILE_H
#define HURO_FILE_H

#include <sys/stat.h>
#include <sys/types.h>

#include "huro_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The mode argument is read only when oflag contains O_CREAT. */
int huro_os_open(const char *file, int oflag, ...);
int huro_file_open(const char *file, int oflag, ...);
int huro_os_mkdir(const char *pathname, mode_t mode);
int huro_os_rmdir(const char *pathname);
int huro_os_unlink(const char *pathname);
int huro_os_rename(const char *oldpath, const char *newpath);
int huro_os_stat(const char *pathname, struct stat *st);
int huro_os_fstat(int fd, struct stat *st);

/* The size from fstat, or -1. */
ssize_t huro_file_size(huro_fd_t fd);
ssize_t huro_file_read(huro_fd_t fd, void *buf, size_t count);
ssize_t huro_file_write(huro_fd_t fd, const void *buf, size_t count);
off_t huro_file_lseek(huro_fd_t fd, off_t offset, int whence);
int huro_file_close(huro_fd_t fd);

#ifdef __cplusplus
}
#endif

#endif

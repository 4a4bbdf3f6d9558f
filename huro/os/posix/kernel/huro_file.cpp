/*
 * Thin POSIX wrappers for opening, reading, writing, seeking, stat and closing files and for
 * directory changes, returning the system calls' results and errno unchanged. Both open entry
 * points share one helper that pulls the optional mode argument out of their variadic lists.
 * Closing first gives an optionally linked asynchronous layer its turn with the descriptor.
 */
#include "huro_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace {

int _open(const char *file, int oflag, va_list args)
{
    mode_t mode = 0;
    // The mode argument is read only with O_CREAT; without it mode stays 0 and no variadic
    // argument is touched.
    if (oflag & O_CREAT) mode = (mode_t)va_arg(args, int);
    return open(file, oflag, mode);
}

}  // namespace

extern "C" {

int huro_os_open(const char *file, int oflag, ...)
{
    va_list args;
    va_start(args, oflag);
    int fd = _open(file, oflag, args);
    va_end(args);
    return fd;
}

int huro_file_open(const char *file, int oflag, ...)
{
    va_list args;
    va_start(args, oflag);
    int fd = _open(file, oflag, args);
    va_end(args);
    return fd;
}

int huro_os_mkdir(const char *pathname, mode_t mode) { return mkdir(pathname, mode); }
int huro_os_rmdir(const char *pathname) { return rmdir(pathname); }
int huro_os_unlink(const char *pathname) { return unlink(pathname); }
int huro_os_rename(const char *oldpath, const char *newpath) { return rename(oldpath, newpath); }
int huro_os_stat(const char *pathname, struct stat *st) { return stat(pathname, st); }
int huro_os_fstat(int fd, struct stat *st) { return fstat(fd, st); }

ssize_t huro_file_size(huro_fd_t fd)
{
    struct stat st;
    // A failed fstat gives -1, with errno as fstat left it.
    if (fstat(fd, &st) != 0) return -1;
    return (ssize_t)st.st_size;
}

ssize_t huro_file_read(huro_fd_t fd, void *buf, size_t count) { return read(fd, buf, count); }
ssize_t huro_file_write(huro_fd_t fd, const void *buf, size_t count) { return write(fd, buf, count); }
off_t huro_file_lseek(huro_fd_t fd, off_t offset, int whence) { return lseek(fd, offset, whence); }

// Linked only when a program uses asynchronous file operations.
void async_file_release(huro_fd_t fd) __attribute__((weak));

// A descriptor's asynchronous record (and its pending operations) goes before the descriptor itself.
int huro_file_close(huro_fd_t fd)
{
    // With the weak declaration unresolved the function's address is null, so the call is skipped
    // and only close runs.
    if (async_file_release != nullptr) async_file_release(fd);
    return close(fd);
}

}  // extern "C"

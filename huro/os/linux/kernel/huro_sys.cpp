// Facts of the Linux system: thread ids, random identifiers, the kernel version, processors.
#include "huro_sys.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "huro_thread.h"

namespace {

constexpr char kUuidFile[] = "/proc/sys/kernel/random/uuid";
constexpr char kVersionFile[] = "/proc/version";
constexpr size_t kUuidReadMax = 256;
constexpr size_t kVersionBufMin = 64;

// Reads at most len bytes of a small /proc file; the byte count, or -1 with errno.
ssize_t _read_proc(const char *path, char *buf, size_t len)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t n = read(fd, buf, len);
    const int saved = errno;
    close(fd);
    errno = saved;
    return n;
}

}  // namespace

extern "C" {

uint32_t k_thread_self_id(void)
{
    return static_cast<uint32_t>(gettid());
}

int huro_get_uuid(char *buf, size_t buf_sz)
{
    if (buf_sz <= HURO_UUID_TEXT_LEN) {
        if (buf_sz) buf[0] = '\0';
        errno = EINVAL;
        return -1;
    }
    buf[0] = '\0';
    char raw[kUuidReadMax];
    const ssize_t n = _read_proc(kUuidFile, raw, sizeof raw);
    if (n < 0) return -1;
    // Only the hexadecimal digits: the dashes and the file's newline are not part of the identifier.
    size_t out = 0;
    for (ssize_t i = 0; i < n && out < buf_sz - 1; i++) {
        if (isxdigit(static_cast<unsigned char>(raw[i]))) buf[out++] = raw[i];
    }
    buf[out] = '\0';
    return 0;
}

int huro_os_version(char *buf, size_t buf_sz)
{
    if (buf_sz < kVersionBufMin) {
        if (buf_sz) buf[0] = '\0';
        errno = EINVAL;
        return -1;
    }
    const ssize_t n = _read_proc(kVersionFile, buf, buf_sz - 1);
    if (n < 0) {
        buf[0] = '\0';
        return -1;
    }
    buf[n] = '\0';
    return 0;
}

char *huro_get_data_path(void)
{
    return huro_strdup(".");
}

long k_processors_count(void)
{
    return sysconf(_SC_NPROCESSORS_ONLN);
}

int huro_processors_count(void)
{
    return static_cast<int>(k_processors_count());
}

const char *huro_get_git_branch(void)
{
    return "Unknown_Branch";
}

const char *huro_get_git_commit(void)
{
    return "Unknown_Commit";
}

void *huro_platform_obj_get(void *o)
{
    return o;
}

void huro_platform_obj_put(void *) {}

}  // extern "C"

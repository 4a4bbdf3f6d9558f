/*
 * Maps descriptor numbers to reference-counted file_obj records in one process-wide table guarded
 * by an upgradable reader-writer lock. install_fd and remove_fd take the write side to attach or
 * detach a record. fget takes the read side and returns the record with one more reference, which
 * the caller gives back with fput. The last fput runs the record's dtor and frees it. The array
 * grows in steps of sixteen entries and shrinks only through the test reset.
 */
#include "huro_fileobj.h"

#include <errno.h>
#include <string.h>

#include "huro_lock.h"
#include "huro_mm.h"

namespace {

// The array always holds a multiple of this many entries.
constexpr int kGrowStep = 16;

struct fd_table {
    struct file_obj **attached_fds = nullptr;
    int max_fd_alloc = -1;  // highest index the array holds
    int max_fd_curr = -1;   // highest number installed
    uint64_t fds_count = 0;
    uint32_t next_life_id = 0;
    // Statically initialised: descriptors may be looked up before the platform start-up has run.
    k_rwlock_t lock = {PTHREAD_MUTEX_INITIALIZER, 0, PTHREAD_RWLOCK_INITIALIZER};
};

fd_table g_fds;

void _grow_locked(int fd)
{
    int old = g_fds.max_fd_alloc;
    int step = fd - old;
    // Rounds the missing entries up to a step. From max_fd_alloc 15 with fd 20, the step is 5,
    // rounded to 16, so new_max is 31 and the array holds 32 entries. The first call, from -1 with
    // fd 0, gives 16 entries.
    int new_max = old + (step + kGrowStep - 1) / kGrowStep * kGrowStep;
    auto **arr = static_cast<struct file_obj **>(huro_calloc((size_t)new_max + 1, sizeof(struct file_obj *)));
    if (g_fds.attached_fds) {
        // Entries above max_fd_curr are all NULL, so only those up to it are copied; calloc has
        // zeroed the rest.
        if (g_fds.max_fd_curr >= 0)
            memcpy(arr, g_fds.attached_fds, ((size_t)g_fds.max_fd_curr + 1) * sizeof(struct file_obj *));
        huro_free(g_fds.attached_fds);
    }
    g_fds.attached_fds = arr;
    g_fds.max_fd_alloc = new_max;
}

}  // namespace

extern "C" {

int install_fd(int fd, struct file_obj *f)
{
    if (fd < 0) return -EBADF;
    huro::write_guard guard(&g_fds.lock);
    if (fd > g_fds.max_fd_alloc) _grow_locked(fd);
    if (g_fds.attached_fds[fd]) return -EBUSY;
    // Records installed at the same number at different times get different life ids until the
    // 32-bit counter wraps.
    f->life_id = g_fds.next_life_id++;
    g_fds.attached_fds[fd] = f;
    if (fd > g_fds.max_fd_curr) g_fds.max_fd_curr = fd;
    g_fds.fds_count++;
    return 0;
}

int remove_fd(struct file_obj *f)
{
    int fd = f->fd;
    huro::write_guard guard(&g_fds.lock);
    if (fd < 0 || fd > g_fds.max_fd_curr || g_fds.attached_fds[fd] != f) return -ENOENT;
    g_fds.attached_fds[fd] = nullptr;
    // When the top entry goes, the scan falls to the next occupied number, or to -1 when the table
    // is empty, after which fget refuses every number.
    if (fd == g_fds.max_fd_curr) {
        int top = fd - 1;
        while (top >= 0 && !g_fds.attached_fds[top]) top--;
        g_fds.max_fd_curr = top;
    }
    g_fds.fds_count--;
    return 0;
}

struct file_obj *fget(int fd)
{
    huro::read_guard guard(&g_fds.lock);
    if (fd < 0 || fd > g_fds.max_fd_curr) return nullptr;
    struct file_obj *f = g_fds.attached_fds[fd];
    if (f) huro_atomic_inc(&f->usage);
    return f;
}

void fput(struct file_obj *f)
{
    // Only the reference that brings usage to zero runs the dtor and frees the record.
    if (!huro_atomic_dec_and_test(&f->usage)) return;
    if (f->dtor) f->dtor(f);
    huro_free(f);
}

// The lock is initialised statically; nothing is left to do at start-up.
void fileobj_init(void) {}

void k_file_init(void) {}

#ifdef VELMO_TESTING
int fileobj_test_alloc_entries(void)
{
    huro::read_guard guard(&g_fds.lock);
    return g_fds.max_fd_alloc + 1;
}

int fileobj_test_max_fd(void)
{
    huro::read_guard guard(&g_fds.lock);
    return g_fds.max_fd_curr;
}

int fileobj_test_reset(void)
{
    huro::write_guard guard(&g_fds.lock);
    // Refuses while any record is installed, so no live entry is lost; next_life_id keeps counting
    // across resets.
    if (g_fds.fds_count != 0) return -EBUSY;
    huro_free(g_fds.attached_fds);
    g_fds.attached_fds = nullptr;
    g_fds.max_fd_alloc = -1;
    g_fds.max_fd_curr = -1;
    return 0;
}
#endif

}  // extern "C"

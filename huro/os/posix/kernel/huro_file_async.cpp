// Asynchronous file operations: one serial long-wait task per descriptor, whose done queue is the queue
// that first used the descriptor asynchronously.
#include "huro_file_async.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "huro_fail.h"
#include "huro_fileobj.h"
#include "huro_mm.h"
#include "huro_mpq.h"
#include "huro_refobj.h"
#include "huro_task.h"

namespace {

constexpr uintptr_t kOpWords = 4;  // descriptor, buffer or offset, count or origin, callback

// Per-descriptor record kept in the descriptor table. fobj comes first, so the file_obj pointer
// that fget returns can be cast back to the whole record, as the lookup below does.
struct async_file {
    struct file_obj fobj;
    huro_ref_t task;   // -1 once released
    huro_mpq_t owner;  // the task's done queue
};

// The descriptor's record with a reference, created on first use when create is set; NULL with errno.
async_file *__async_file_get(huro_fd_t fd, bool create)
{
    // Loops only when install_fd reports -EBUSY. Each pass looks the number up; on a miss it
    // builds a task and a record. If it loses the install race, it discards them and repeats the
    // lookup, so the winner's record is returned.
    for (;;) {
        if (struct file_obj *f = fget(fd)) {
            // A nonzero mpq_fd marks a record installed for another use. Its reference is dropped
            // before the descriptor is rejected with EINVAL.
            if (f->mpq_fd != 0) {
                fput(f);
                errno = EINVAL;
                return nullptr;
            }
            return reinterpret_cast<async_file *>(f);
        }
        if (!create) {
            errno = EBADF;
            return nullptr;
        }
        huro_mpq_t owner = huro_mpq_this();
        // A long-wait task whose done queue is the calling thread's queue, so every completion for
        // this descriptor runs on the queue that first used it asynchronously.
        huro_ref_t task = huro_task_create(nullptr, nullptr, huro_task_type_ltw, 1, owner, 0, nullptr);
        if (huro_handle_is_none(task)) return nullptr;
        auto *af = static_cast<async_file *>(huro_calloc(1, sizeof(async_file)));
        af->fobj.fd = fd;
        // Usage starts at 1 for the table's reference; the increment after a successful install
        // adds the caller's.
        huro_atomic_set(&af->fobj.usage, 1);
        af->fobj.mpq_fd = 0;
        af->fobj.dtor = nullptr;
        af->task = task;
        af->owner = owner;
        int rc = install_fd(fd, &af->fobj);
        if (rc == 0) {
            huro_atomic_inc(&af->fobj.usage);  // the table's and the caller's
            return af;
        }
        // The task and record were never published, so they are torn down here before either
        // retrying or reporting the error.
        huro_ref_destroy(task, 1);
        huro_free(af);
        // Another thread installed a record for this number first: use that one.
        if (rc != -EBUSY) {
            // install_fd returns negative errno values (for example -EBADF for a negative number),
            // so the sign is flipped.
            errno = -rc;
            return nullptr;
        }
    }
}

// Copies the caller's write buffer while the task's read lock keeps a close from going past it.
void ____ref_write_clone_buf_func(void *, uintptr_t, uintptr_t *argv)
{
    // argv[0] and argv[1] are the caller's buffer and byte count. argv[2] points at the caller's
    // slot for the copy; the slot stays NULL when allocation fails.
    auto *src = reinterpret_cast<const void *>(argv[0]);
    auto count = (size_t)argv[1];
    auto *copy = huro_realloc(nullptr, count);
    if (copy != nullptr) memcpy(copy, src, count);
    *reinterpret_cast<void **>(argv[2]) = copy;
}

// With act exec it runs on the task: it reads into a fresh buffer, leaves the buffer in argv[1]
// and leaves the byte count or negative errno in argv[2]. With any other act it runs as the
// completion: it hands both to the callback, then frees the buffer, so the callback must not keep
// it.
void ____file_async_read(huro_refobj_t, huro_task_act_t act, uintptr_t, uintptr_t argc, uintptr_t *argv)
{
    auto fd = (huro_fd_t)argv[0];
    if (act == huro_task_act_exec) {
        // A zero count still allocates one byte, so a NULL return always means out of memory; read
        // with count 0 then yields 0.
        auto count = (size_t)argv[2];
        // A count nobody can have is reported, not fatal.
        void *buf = huro_realloc(nullptr, count != 0 ? count : 1);
        argv[1] = (uintptr_t)buf;
        if (buf == nullptr) {
            argv[2] = (uintptr_t)(ssize_t)-ENOMEM;
            return;
        }
        ssize_t r = read(fd, buf, count);
        argv[2] = (uintptr_t)(r < 0 ? (ssize_t)-errno : r);
        return;
    }
    // Act free tells the callback the operation was dropped. The words after the first four are
    // the caller's extra arguments; with argc 6 the callback gets 2 words starting at argv[4].
    auto cb = reinterpret_cast<huro_file_aread_t>(argv[3]);
    auto *buf = reinterpret_cast<void *>(argv[1]);
    cb(act == huro_task_act_free, fd, (ssize_t)argv[2], buf, argc - kOpWords, argv + kOpWords);
    huro_free(buf);
}

// The caller's buffer is copied on the task under huro_refobj_read, not at submit time, and the
// copy is freed right after write. The completion therefore has nothing to free and only reports
// argv[2].
void ____file_async_write(huro_refobj_t robj, huro_task_act_t act, uintptr_t, uintptr_t argc, uintptr_t *argv)
{
    auto fd = (huro_fd_t)argv[0];
    if (act == huro_task_act_exec) {
        auto count = (size_t)argv[2];
        // Nothing to copy or write: complete with 0 rather than report a missing buffer.
        if (count == 0) {
            argv[2] = 0;
            return;
        }
        void *copy = nullptr;
        // A failure of the read-locked call and a failed allocation are both reported to the
        // callback as -ENOMEM.
        if (huro_refobj_read(robj, ____ref_write_clone_buf_func, 3, argv[1], (uintptr_t)count, (uintptr_t)&copy) < 0 ||
            copy == nullptr) {
            argv[2] = (uintptr_t)(ssize_t)-ENOMEM;
            return;
        }
        ssize_t r = write(fd, copy, count);
        argv[2] = (uintptr_t)(r < 0 ? (ssize_t)-errno : r);
        huro_free(copy);
        return;
    }
    auto cb = reinterpret_cast<huro_file_awrite_t>(argv[3]);
    cb(act == huro_task_act_free, fd, (ssize_t)argv[2], argc - kOpWords, argv + kOpWords);
}

// argv[1] carries the offset in and the resulting offset or negative errno out; argv[2] carries
// whence.
void ____file_async_lseek(huro_refobj_t, huro_task_act_t act, uintptr_t, uintptr_t argc, uintptr_t *argv)
{
    auto fd = (huro_fd_t)argv[0];
    if (act == huro_task_act_exec) {
        off_t r = lseek(fd, (off_t)argv[1], (int)argv[2]);
        argv[1] = (uintptr_t)(r < 0 ? (off_t)-errno : r);
        return;
    }
    auto cb = reinterpret_cast<huro_file_alseek_t>(argv[3]);
    cb(act == huro_task_act_free, fd, (off_t)argv[1], argc - kOpWords, argv + kOpWords);
}

// Hands one operation to the descriptor's task.
int _start(huro_fd_t fd, const char *name, huro_task_func_t op, uintptr_t w1, uintptr_t w2, void *cb, uintptr_t argc,
           const uintptr_t *argv)
{
    // These checks run before the record is fetched, so a rejected call never creates a task. An
    // argc above HURO_FILE_ASYNC_MAX_ARGS fails with E2BIG because the words array below has room
    // for only that many extras.
    if (cb == nullptr) return huro::fail_errno(EINVAL);
    huro_mpq_t me = huro_mpq_this();
    if (huro_handle_is_none(me)) return huro::fail_errno(EINVAL);
    if (argc > HURO_FILE_ASYNC_MAX_ARGS) return huro::fail_errno(E2BIG);
    // From here on the lookup's reference must be dropped on every path, which is why both
    // branches fall through to the fput below.
    async_file *af = __async_file_get(fd, true);
    if (af == nullptr) return -1;
    int ret;
    // The task's completions belong to the queue that created it; another queue may not start work there.
    if (me != af->owner) {
        ret = huro::fail_errno(EINVAL);
    } else {
        // The layout the op functions read is fd, w1, w2, callback, then the caller's words. For a
        // read, w1 enters as 0 and later holds the buffer.
        uintptr_t words[kOpWords + HURO_FILE_ASYNC_MAX_ARGS];
        words[0] = (uintptr_t)fd;
        words[1] = w1;
        words[2] = w2;
        words[3] = (uintptr_t)cb;
        if (argc != 0) memcpy(words + kOpWords, argv, argc * sizeof(uintptr_t));
        ret = huro_task_exec_argv(af->task, name, op, kOpWords + argc, words);
    }
    // errno is kept across fput, so the caller sees the error of the submission itself.
    int err = errno;
    fput(&af->fobj);
    errno = err;
    return ret;
}

// Gathers the variadic words of the three operations.
template <typename F>
int _with_words(uintptr_t argc, va_list args, F body)
{
    // Extra words are copied out of the va_list into a local array so the variadic forms share the
    // argv path. Exactly argc words are read, and at most HURO_FILE_ASYNC_MAX_ARGS.
    if (argc > HURO_FILE_ASYNC_MAX_ARGS) return huro::fail_errno(E2BIG);
    uintptr_t words[HURO_FILE_ASYNC_MAX_ARGS];
    for (uintptr_t i = 0; i < argc; ++i) words[i] = va_arg(args, uintptr_t);
    return body(words);
}

int __file_aread_argv(huro_fd_t fd, size_t count, huro_file_aread_t f, uintptr_t argc, const uintptr_t *argv)
{
    // A read submits 0 as w1 because its buffer is allocated on the task.
    return _start(fd, "file_async_read", ____file_async_read, 0, (uintptr_t)count, reinterpret_cast<void *>(f), argc,
                  argv);
}

int __file_awrite_argv(huro_fd_t fd, const void *buf, size_t count, huro_file_awrite_t f, uintptr_t argc,
                       const uintptr_t *argv)
{
    // A NULL buffer is rejected even when count is 0.
    if (buf == nullptr) return huro::fail_errno(EINVAL);
    return _start(fd, "file_async_write", ____file_async_write, (uintptr_t)buf, (uintptr_t)count,
                  reinterpret_cast<void *>(f), argc, argv);
}

int __file_alseek_argv(huro_fd_t fd, off_t offset, int whence, huro_file_alseek_t f, uintptr_t argc,
                       const uintptr_t *argv)
{
    return _start(fd, "file_async_lseek", ____file_async_lseek, (uintptr_t)offset, (uintptr_t)whence,
                  reinterpret_cast<void *>(f), argc, argv);
}

}  // namespace

extern "C" {

int huro_file_aread_argv(huro_fd_t fd, size_t count, huro_file_aread_t f, uintptr_t argc, uintptr_t *argv)
{
    return __file_aread_argv(fd, count, f, argc, argv);
}

// argc is forwarded unchanged, so the gathered array holds exactly the argc words the callback
// will receive.
int huro_file_aread_args(huro_fd_t fd, size_t count, huro_file_aread_t f, uintptr_t argc, va_list args)
{
    return _with_words(argc, args, [&](uintptr_t *w) { return __file_aread_argv(fd, count, f, argc, w); });
}

int huro_file_aread(huro_fd_t fd, size_t count, huro_file_aread_t f, uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    int ret = huro_file_aread_args(fd, count, f, argc, args);
    va_end(args);
    return ret;
}

int huro_file_awrite_argv(huro_fd_t fd, const void *buf, size_t count, huro_file_awrite_t f, uintptr_t argc,
                          uintptr_t *argv)
{
    return __file_awrite_argv(fd, buf, count, f, argc, argv);
}

int huro_file_awrite_args(huro_fd_t fd, const void *buf, size_t count, huro_file_awrite_t f, uintptr_t argc,
                          va_list args)
{
    return _with_words(argc, args, [&](uintptr_t *w) { return __file_awrite_argv(fd, buf, count, f, argc, w); });
}

int huro_file_awrite(huro_fd_t fd, const void *buf, size_t count, huro_file_awrite_t f, uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    int ret = huro_file_awrite_args(fd, buf, count, f, argc, args);
    va_end(args);
    return ret;
}

int huro_file_alseek_argv(huro_fd_t fd, off_t offset, int whence, huro_file_alseek_t f, uintptr_t argc, uintptr_t *argv)
{
    return __file_alseek_argv(fd, offset, whence, f, argc, argv);
}

int huro_file_alseek_args(huro_fd_t fd, off_t offset, int whence, huro_file_alseek_t f, uintptr_t argc, va_list args)
{
    return _with_words(argc, args, [&](uintptr_t *w) { return __file_alseek_argv(fd, offset, whence, f, argc, w); });
}

int huro_file_alseek(huro_fd_t fd, off_t offset, int whence, huro_file_alseek_t f, uintptr_t argc, ...)
{
    va_list args;
    va_start(args, argc);
    int ret = huro_file_alseek_args(fd, offset, whence, f, argc, args);
    va_end(args);
    return ret;
}

// Detaches the descriptor's record, destroys its task and drops the table's and the lookup's
// references. errno is restored, so a descriptor with no record leaves the caller's errno
// untouched.
void async_file_release(huro_fd_t fd)
{
    int saved = errno;
    async_file *af = __async_file_get(fd, false);
    if (af != nullptr) {
        // Only a caller whose remove_fd succeeds destroys the task and drops the table's
        // reference, so concurrent releases cannot drop it twice.
        if (remove_fd(&af->fobj) == 0) {
            // Pending operations are dropped: their callbacks get dropped 1.
            huro_ref_destroy(af->task, 1);
            af->task = HURO_HANDLE_NONE;
            fput(&af->fobj);  // the table's
        }
        fput(&af->fobj);
    }
    errno = saved;
}

}  // extern "C"

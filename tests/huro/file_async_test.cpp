// Asynchronous file operations: results, refusals, ordering, and closing with operations pending.
// test-labels: tsan
#include "huro_file_async.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "huro_file.h"
#include "huro_mpq.h"
#include "huro_mpq_net.h"
#include "huro_test_queue.h"

namespace {

using namespace std::chrono_literals;
using velmo_test::event_log;
using velmo_test::test_queue;

// Words of every callback: the log, and the queue it must run on.
void on_read(int dropped, huro_fd_t, ssize_t ret, void *buf, uintptr_t argc, uintptr_t *argv)
{
    // Every callback here is given two words: the event log and the handle of the queue it is
    // expected to run on.
    ASSERT_EQ(2u, argc);
    auto *log = reinterpret_cast<event_log *>(argv[0]);
    // Only completions that actually ran are checked for their queue; dropped ones are just
    // recorded.
    if (!dropped) {
        EXPECT_EQ((huro_mpq_t)argv[1], huro_mpq_this());
    }
    // buf is read only for a real, positive result, so a dropped or failed read logs empty text.
    std::string text = !dropped && ret > 0 ? std::string(static_cast<const char *>(buf), (size_t)ret) : "";
    log->add(std::string(dropped ? "read-dropped:" : "read:") + std::to_string(ret) + ":" + text);
}

void on_write(int dropped, huro_fd_t, ssize_t ret, uintptr_t, uintptr_t *argv)
{
    auto *log = reinterpret_cast<event_log *>(argv[0]);
    if (!dropped) {
        EXPECT_EQ((huro_mpq_t)argv[1], huro_mpq_this());
    }
    log->add(std::string(dropped ? "write-dropped:" : "write:") + std::to_string(ret));
}

void on_seek(int dropped, huro_fd_t, off_t ret, uintptr_t, uintptr_t *argv)
{
    auto *log = reinterpret_cast<event_log *>(argv[0]);
    // Seeks record their offset or negative result, with no queue check.
    log->add(std::string(dropped ? "seek-dropped:" : "seek:") + std::to_string((long long)ret));
}

class FileAsync : public ::testing::Test {
   protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/huro_file_async_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        // The queue must be running before any test posts work to it.
        ASSERT_TRUE(q_.ok());
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Writes synchronously, then rewinds, so asynchronous reads start at offset 0.
    int open_file(const char *name, const std::string &content)
    {
        std::string p = dir_ + "/" + name;
        int fd = huro_file_open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        if (!content.empty()) {
            EXPECT_EQ((ssize_t)content.size(), huro_file_write(fd, content.data(), content.size()));
        }
        EXPECT_EQ(0, huro_file_lseek(fd, 0, SEEK_SET));
        return fd;
    }
    uintptr_t log_word() { return (uintptr_t)&log_; }
    uintptr_t q_word() { return (uintptr_t)q_.id(); }

    std::string dir_;
    test_queue q_{"file-async"};
    event_log log_;
};

TEST_F(FileAsync, ReadingMoreThanTheFileHoldsGivesWhatItHolds)
{
    int fd = open_file("ten", "0123456789");
    // Submissions are made from the queue's own thread; Refusals shows that a thread without a
    // queue is refused.
    q_.run([&] { EXPECT_EQ(0, huro_file_aread(fd, 100, on_read, 2, log_word(), q_word())); });
    ASSERT_TRUE(log_.wait_count(1));
    // Asking for 100 bytes of a 10-byte file completes once, with the 10 bytes it holds.
    EXPECT_EQ("read:10:0123456789", log_.events()[0]);
    q_.run([&] { EXPECT_EQ(0, huro_file_close(fd)); });
}

TEST_F(FileAsync, ClosedDescriptorGivesMinusNine)
{
    // A number far above what the process opens meanwhile, so nothing else can take it.
    int fd = open_file("closed", "x");
    // Moving the descriptor to 900 and closing both leaves 900 closed; the read is still accepted
    // and the failure arrives as the completion's negative result.
    ASSERT_EQ(900, dup2(fd, 900));
    ASSERT_EQ(0, close(fd));
    ASSERT_EQ(0, close(900));
    q_.run([&] { EXPECT_EQ(0, huro_file_aread(900, 100, on_read, 2, log_word(), q_word())); });
    ASSERT_TRUE(log_.wait_count(1));
    EXPECT_EQ("read:-9:", log_.events()[0]);
    q_.run([&] {
        errno = 0;
        EXPECT_EQ(-1, huro_file_close(900));  // releases the record, then the close itself fails
        EXPECT_EQ(EBADF, errno);
    });
}

TEST_F(FileAsync, ZeroLengthWriteCompletesWithZero)
{
    int fd = open_file("empty", "");
    static const char nothing[1] = {0};
    // A zero-length write with a non-null buffer completes with 0 and leaves the file empty.
    q_.run([&] { EXPECT_EQ(0, huro_file_awrite(fd, nothing, 0, on_write, 2, log_word(), q_word())); });
    ASSERT_TRUE(log_.wait_count(1));
    EXPECT_EQ("write:0", log_.events()[0]);
    EXPECT_EQ(0, huro_file_size(fd));
    q_.run([&] { EXPECT_EQ(0, huro_file_close(fd)); });
}

TEST_F(FileAsync, WriteSeekReadRunInSubmissionOrder)
{
    int fd = open_file("hello", "");
    std::string text = "hello, file";
    // Four operations on one descriptor run in submission order: the 11-byte write leaves the
    // offset at 11, the seek moves it to 7, the read of 64 gets the 4 bytes "file", and seeking to
    // -1 completes with a negative result instead of moving.
    q_.run([&] {
        EXPECT_EQ(0, huro_file_awrite(fd, text.data(), text.size(), on_write, 2, log_word(), q_word()));
        EXPECT_EQ(0, huro_file_alseek(fd, 7, SEEK_SET, on_seek, 2, log_word(), q_word()));
        EXPECT_EQ(0, huro_file_aread(fd, 64, on_read, 2, log_word(), q_word()));
        EXPECT_EQ(0, huro_file_alseek(fd, -1, SEEK_SET, on_seek, 2, log_word(), q_word()));
    });
    ASSERT_TRUE(log_.wait_count(4));
    EXPECT_EQ((std::vector<std::string>{"write:11", "seek:7", "read:4:file", "seek:-22"}), log_.events());
    q_.run([&] { EXPECT_EQ(0, huro_file_close(fd)); });
}

TEST_F(FileAsync, Refusals)
{
    int fd = open_file("refused", "abc");
    errno = 0;
    // Called from the test thread, which has no queue.
    EXPECT_EQ(-1, huro_file_aread(fd, 1, on_read, 2, log_word(), q_word()));  // this thread has no queue
    EXPECT_EQ(EINVAL, errno);
    q_.run([&] {
        errno = 0;
        // A null callback, or a null buffer with a non-zero length, is refused with EINVAL.
        EXPECT_EQ(-1, huro_file_aread(fd, 1, nullptr, 0));
        EXPECT_EQ(EINVAL, errno);
        errno = 0;
        EXPECT_EQ(-1, huro_file_awrite(fd, nullptr, 1, on_write, 0));
        EXPECT_EQ(EINVAL, errno);
        // One word more than HURO_FILE_ASYNC_MAX_ARGS is refused with E2BIG.
        std::vector<uintptr_t> words(HURO_FILE_ASYNC_MAX_ARGS + 1, 0);
        errno = 0;
        EXPECT_EQ(-1, huro_file_aread_argv(fd, 1, on_read, words.size(), words.data()));
        EXPECT_EQ(E2BIG, errno);
        // First use from this queue binds the descriptor's completions to it.
        EXPECT_EQ(0, huro_file_aread(fd, 3, on_read, 2, log_word(), q_word()));
    });
    // The bound read must complete before another queue tries the descriptor.
    ASSERT_TRUE(log_.wait_count(1));
    test_queue other("file-other");
    other.run([&] {
        errno = 0;
        // Once bound to q_, the descriptor refuses requests from any other queue with EINVAL.
        EXPECT_EQ(-1, huro_file_aread(fd, 1, on_read, 2, log_word(), q_word()));
        EXPECT_EQ(EINVAL, errno);
    });
    q_.run([&] { EXPECT_EQ(0, huro_file_close(fd)); });
}

TEST_F(FileAsync, IoDescriptorIsRefused)
{
    int p[2];
    ASSERT_EQ(0, pipe(p));
    // Registering the read end as a queue I/O descriptor makes the asynchronous file calls refuse
    // it.
    ASSERT_EQ(0, huro_mpq_add_fd_on_q(
                     q_.id(), p[0], 1500, HURO_FD_DEFAULT_READ, nullptr, nullptr,
                     [](void *, size_t, uintptr_t, uintptr_t *) {}, nullptr, 0));
    q_.run([&] {
        errno = 0;
        EXPECT_EQ(-1, huro_file_aread(p[0], 10, on_read, 2, log_word(), q_word()));
        EXPECT_EQ(EINVAL, errno);
    });
    // huro_close removes the registration together with the descriptor.
    EXPECT_EQ(0, huro_close(p[0]));
    close(p[1]);
}

// Closes the descriptor from its own completion, while further reads wait behind it.
void on_read_then_close(int dropped, huro_fd_t fd, ssize_t ret, void *buf, uintptr_t argc, uintptr_t *argv)
{
    on_read(dropped, fd, ret, buf, argc, argv);
    if (!dropped) {
        // Closing inside the completion drops the reads still queued behind it.
        EXPECT_EQ(0, huro_file_close(fd));
    }
}

TEST_F(FileAsync, CloseDropsPendingOperations)
{
    int p[2];
    ASSERT_EQ(0, pipe(p));
    ASSERT_EQ(1, write(p[1], "z", 1));
    q_.run([&] {
        // The pipe holds one byte: the first read gets "z" and closes the descriptor, so the two
        // reads behind it come back dropped, their result being the requested length of 10.
        EXPECT_EQ(0, huro_file_aread(p[0], 10, on_read_then_close, 2, log_word(), q_word()));
        for (int i = 0; i < 2; ++i) EXPECT_EQ(0, huro_file_aread(p[0], 10, on_read, 2, log_word(), q_word()));
    });
    ASSERT_TRUE(log_.wait_count(3));
    // An empty task drains the queue, so any extra callback would show in the comparison.
    q_.run([] {});
    EXPECT_EQ((std::vector<std::string>{"read:1:z", "read-dropped:10:", "read-dropped:10:"}), log_.events());
    close(p[1]);
}

}  // namespace

/*
 * Runs one sequence of the synchronous file and filesystem wrappers inside a private mkdtemp
 * directory. It makes a directory twice, then creates a file and checks its mode against the
 * umask. It writes, sizes, seeks and reads the file back, renames it, checks that stat fails on
 * the old path, and removes the file and the directory. TearDown deletes the whole tree, so a
 * failed assertion midway leaves nothing behind.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "huro_file.h"

namespace {

// A private scratch directory, removed with whatever is left in it.
class HuroFileSync : public ::testing::Test {
   protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/huro_file_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const char *name) const { return dir_ + "/" + name; }
    std::string dir_;
};

TEST_F(HuroFileSync, CreateWriteReadSeekRenameRemove)
{
    ASSERT_EQ(huro_os_mkdir(path("sub").c_str(), 0700), 0);
    errno = 0;
    EXPECT_EQ(huro_os_mkdir(path("sub").c_str(), 0700), -1);
    EXPECT_EQ(errno, EEXIST);

    const std::string file = path("sub/a.log");
    const int fd = huro_file_open(file.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0640);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(huro_os_fstat(fd, &st), 0);
    // The umask can only be read by setting it, so it is set to 0 and put straight back; the
    // expected mode is 0640 with the mask's bits cleared.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
    EXPECT_EQ(huro_file_write(fd, "hello world", 11), 11);
    EXPECT_EQ(huro_file_size(fd), 11);
    EXPECT_EQ(huro_file_lseek(fd, 6, SEEK_SET), 6);
    char buf[16] = {};
    // Reading from offset 6 of the 11 bytes gives 5; buf starts zeroed, so the text is
    // NUL-terminated for STREQ.
    EXPECT_EQ(huro_file_read(fd, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "world");
    EXPECT_EQ(huro_file_close(fd), 0);
    EXPECT_EQ(huro_file_size(fd), -1) << "a closed descriptor has no size";

    // Without O_CREAT the mode argument is not read.
    const int ro = huro_os_open(file.c_str(), O_RDONLY);
    ASSERT_GE(ro, 0);
    EXPECT_EQ(huro_file_close(ro), 0);

    ASSERT_EQ(huro_os_rename(file.c_str(), path("sub/a.log.1").c_str()), 0);
    errno = 0;
    EXPECT_EQ(huro_os_stat(file.c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(huro_os_stat(path("sub/a.log.1").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 11);
    errno = 0;
    // rmdir fails with ENOTEMPTY while the renamed file remains, and succeeds once it is unlinked.
    EXPECT_EQ(huro_os_rmdir(path("sub").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(huro_os_unlink(path("sub/a.log.1").c_str()), 0);
    EXPECT_EQ(huro_os_rmdir(path("sub").c_str()), 0);
}

}  // namespace

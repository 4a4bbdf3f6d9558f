// The process-wide file-object table: growth in steps of 16, refusals, the highest number, life ids and
// the last reference.
#include <errno.h>

#include <gtest/gtest.h>

#include "huro_fileobj.h"
#include "huro_mm.h"

namespace {

struct FileObjTable : ::testing::Test {
    // The reset must report an empty table, so each test starts with no entries.
    void SetUp() override { ASSERT_EQ(fileobj_test_reset(), 0) << "another test left objects installed"; }
    void TearDown() override { fileobj_test_reset(); }

    // A table entry that is never a real descriptor: the table does not look at the number's state.
    static struct file_obj *make(int fd)
    {
        // calloc leaves dtor null and life_id zero until install; usage 1 is the reference that
        // drop and the tests later release with fput.
        auto *f = static_cast<struct file_obj *>(huro_calloc(1, sizeof(struct file_obj)));
        f->fd = fd;
        f->usage = 1;
        return f;
    }
    static void drop(struct file_obj *f)
    {
        // Removes the table entry, then releases the reference make created.
        ASSERT_EQ(remove_fd(f), 0);
        fput(f);
    }
};

TEST_F(FileObjTable, GrowsInStepsOfSixteen)
{
    struct Step {
        int fd;
        int entries_after;
    };
    // The entry count rounds up to the next multiple of 16 above the number: 16 needs 17 entries
    // and gets 32, 40 gets 48, 100 gets 112, and 15 still fits in 16.
    const Step steps[] = {{0, 16}, {15, 16}, {16, 32}, {17, 32}, {40, 48}, {100, 112}};
    std::vector<struct file_obj *> objs;
    EXPECT_EQ(fileobj_test_alloc_entries(), 0);
    for (const Step &s : steps) {
        objs.push_back(make(s.fd));
        ASSERT_EQ(install_fd(s.fd, objs.back()), 0) << s.fd;
        EXPECT_EQ(fileobj_test_alloc_entries(), s.entries_after) << "after installing " << s.fd;
        // fget takes a reference, so each lookup is balanced by an fput.
        EXPECT_EQ(fget(s.fd), objs.back());
        fput(objs.back());
    }
    for (struct file_obj *f : objs) drop(f);
}

TEST_F(FileObjTable, RefusesNegativeAndTakenNumbers)
{
    struct file_obj *first = make(3);
    struct file_obj *second = make(3);
    // A negative number gets -EBADF; a taken number gets -16 and the entry is left in place.
    EXPECT_EQ(install_fd(-1, first), -EBADF);
    ASSERT_EQ(install_fd(3, first), 0);
    EXPECT_EQ(install_fd(3, second), -16);
    struct file_obj *got = fget(3);
    EXPECT_EQ(got, first) << "the first object stays in place";
    fput(got);
    EXPECT_EQ(remove_fd(second), -ENOENT) << "an object that is not the entry is not removed";
    drop(first);
    // second was never installed, so it only needs its reference released.
    fput(second);
}

TEST_F(FileObjTable, RemovingTheHighestLowersTheMaximumPastFreeEntries)
{
    struct file_obj *low = make(2);
    struct file_obj *mid = make(9);
    struct file_obj *high = make(20);
    for (struct file_obj *f : {low, mid, high}) ASSERT_EQ(install_fd(f->fd, f), 0);
    EXPECT_EQ(fileobj_test_max_fd(), 20);
    drop(mid);
    EXPECT_EQ(fileobj_test_max_fd(), 20);
    drop(high);
    // The maximum falls to the next occupied entry below, 2, skipping the free entries between.
    EXPECT_EQ(fileobj_test_max_fd(), 2) << "past the free entries 3 to 19";
    EXPECT_EQ(fget(20), nullptr);
    EXPECT_EQ(fget(9), nullptr);
    drop(low);
    EXPECT_EQ(fileobj_test_max_fd(), -1);
    // An empty table reports -1 as its maximum, and negative lookups find nothing.
    EXPECT_EQ(fget(-5), nullptr);
}

TEST_F(FileObjTable, LaterObjectForTheSameNumberHasAHigherLifeId)
{
    struct file_obj *old_obj = make(5);
    ASSERT_EQ(install_fd(5, old_obj), 0);
    uint32_t old_life = old_obj->life_id;
    drop(old_obj);
    struct file_obj *new_obj = make(5);
    ASSERT_EQ(install_fd(5, new_obj), 0);
    // life_id is set at install, and a later object for the same number gets a larger one.
    EXPECT_GT(new_obj->life_id, old_life);
    drop(new_obj);
}

int g_dtor_runs;
void count_dtor(void *)
{
    g_dtor_runs++;
}

TEST_F(FileObjTable, LastReferenceRunsTheDestructor)
{
    g_dtor_runs = 0;
    struct file_obj *f = make(7);
    f->dtor = count_dtor;
    ASSERT_EQ(install_fd(7, f), 0);
    struct file_obj *held = fget(7);
    ASSERT_EQ(remove_fd(f), 0);
    fput(f);  // the table's reference
    EXPECT_EQ(g_dtor_runs, 0) << "a lookup still holds it";
    EXPECT_EQ(held->fd, 7);
    fput(held);
    // Only the last fput, the lookup's, runs the destructor.
    EXPECT_EQ(g_dtor_runs, 1);
}

}  // namespace

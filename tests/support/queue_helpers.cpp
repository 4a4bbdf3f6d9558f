/*
 * Passes a std::function to a platform queue as the single integer argument of huro_mpq_call, and
 * ties a queue's creation and destruction to test_queue.
 */
#include "queue_helpers.h"

#include <gtest/gtest.h>

namespace velmo_test {

namespace {

// argv[0] is the address of the std::function that run_on passed, cast back and invoked.
void _run_fn(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    (*reinterpret_cast<const std::function<void()> *>(argv[0]))();
}

}  // namespace

void run_on(huro_mpq_t q, const std::function<void()> &fn)
{
    int ret = huro_mpq_call(q, HURO_HANDLE_NONE, "test_run_on", _run_fn, 1, (uintptr_t)&fn);
    EXPECT_EQ(ret, 0) << "the call onto the queue failed";
}

test_queue::test_queue(const char *name) : id_(huro_mpq_create(0, 10000, name, nullptr, nullptr, nullptr))
{
    EXPECT_FALSE(huro_handle_is_none(id_)) << "cannot create queue " << name;
}

test_queue::~test_queue()
{
    if (!huro_handle_is_none(id_)) huro_mpq_destroy_wait(id_);
}

}  // namespace velmo_test

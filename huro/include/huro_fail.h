// Failing with errno, in the two forms the platform units need, each named by the sign it takes, so that
// a unit's failures cannot slip between the conventions. C++ only.
#pragma once

#include <errno.h>

namespace huro {

// errno = err, a positive errno value; returns -1.
inline int fail_errno(int err)
{
    errno = err;
    return -1;
}

// errno = -neg_err, from a negative errno value as the descriptor functions return them; returns -1.
inline int fail_neg(int neg_err)
{
    errno = -neg_err;
    return -1;
}

}  // namespace huro

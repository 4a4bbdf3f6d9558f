/*
 * Both build identifiers are constant string literals, returned without any lookup or state.
 */
#include "rtc_version.h"

extern "C" {

const char *rtc_get_git_branch(void)
{
    return "Unknown_Branch";
}
const char *rtc_get_git_commit(void)
{
    return "Unknown_Commit";
}

}  // extern "C"

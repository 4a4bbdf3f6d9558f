// test-links: demo_common
// The demos' --local-ap text: the value inside "{"rtc.local_ap_list": ...}", refused whole when it does not fit.
#include <gtest/gtest.h>

#include <string>

#include "local_ap.h"

namespace {

TEST(DemoLocalAp, FormatsTheParameterText)
{
    char out[DEMO_LOCAL_AP_PARAMS_SIZE];
    ASSERT_EQ(0, demo_local_ap_params("{\"ipList\": [\"127.0.0.2\"], \"mode\": 1}", out, sizeof out));
    EXPECT_STREQ("{\"rtc.local_ap_list\": {\"ipList\": [\"127.0.0.2\"], \"mode\": 1}}", out);
    EXPECT_EQ(-1, demo_local_ap_params("", out, sizeof out));
    EXPECT_EQ(-1, demo_local_ap_params(nullptr, out, sizeof out));
}

// The longest value the refusal message names is the longest that is taken.
TEST(DemoLocalAp, LongestValueFitsOneMoreIsRefused)
{
    char out[DEMO_LOCAL_AP_PARAMS_SIZE];
    const std::string longest(DEMO_LOCAL_AP_VALUE_MAX, '1');
    ASSERT_EQ(0, demo_local_ap_params(longest.c_str(), out, sizeof out));
    EXPECT_EQ(DEMO_LOCAL_AP_PARAMS_SIZE - 1, (int)std::string(out).size());
    const std::string over = longest + "1";
    EXPECT_EQ(-1, demo_local_ap_params(over.c_str(), out, sizeof out));
    EXPECT_STREQ("", out) << "never a cut text";
}

}  // namespace

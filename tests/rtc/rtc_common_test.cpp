#include <gtest/gtest.h>

#include "velmo_rtc_api.h"

namespace {

TEST(ResultCodes, TextOfEveryListedCodeAndUndefinedOtherwise)
{
    const struct {
        int code;
        const char *text;
    } cases[] = {
        {0, "RTC_ERR_OK"},
        {-1, "RTC_ERR_UNKNOWN_ERROR"},
        {-11, "RTC_ERR_RDT_CMD_EXCEED_LIMIT"},
        {-21, "RTC_ERR_AUDIO_CODEC_NOT_SUPPORT"},
        {-33, "RTC_ERR_INVALID_PARAM"},
        {-39, "RTC_ERR_SERVICE_IS_BANNED"},
        {-1001, "-ZYN_ERR_NOT_LOGINED"},
        {-1003, "-ZYN_ERR_EXCEED_MSG_SIZE"},
        {-1005, "-ZYN_ERR_EXCEED_TCP_SKB"},
        {-12, "undefined error"},
        {-32, "undefined error"},
        {-40, "undefined error"},
        {1, "undefined error"},
        {1001, "undefined error"},
        {-1006, "undefined error"},
    };
    for (const auto &c : cases) EXPECT_STREQ(velmo_rtc_err_2_str(c.code), c.text) << c.code;
}

}  // namespace

/*
 * Checks that velmo_rtc_err_2_str turns each listed result code into its exact text. Every other
 * value gives "undefined error", including gaps beside listed codes, positive mirrors of negative
 * codes and both int extremes.
 */
#include <gtest/gtest.h>

#include <climits>

#include "velmo_rtc_api.h"

namespace {

TEST(ResultCodes, TextOfEveryListedCodeAndUndefinedOtherwise)
{
    // Each case pairs a code with the text it must produce. The gaps -12, -20, -24, -32, -40,
    // -1000 and -1006 sit right beside listed codes, so a lookup that strays by one entry fails
    // here.
    const struct {
        int code;
        const char *text;
    } cases[] = {
        {0, "RTC_ERR_OK"},
        {-1, "RTC_ERR_UNKNOWN_ERROR"},
        {-2, "RTC_ERR_OPERATION_NOT_PERMITTED"},
        {-3, "RTC_ERR_CALL_FUNC_FAILED"},
        {-4, "RTC_ERR_PACKETIZE_FAILED"},
        {-5, "RTC_ERR_SERVICE_NOT_INITED"},
        {-6, "RTC_ERR_CHANNEL_NOT_EXIST"},
        {-7, "RTC_ERR_NOT_SUPPORTED"},
        {-8, "RTC_ERR_RDT_USER_NOT_EXIST"},
        {-9, "RTC_ERR_RDT_USER_NOT_READY"},
        {-10, "RTC_ERR_RDT_DATA_BLOCKED"},
        {-11, "RTC_ERR_RDT_CMD_EXCEED_LIMIT"},
        {-21, "RTC_ERR_AUDIO_CODEC_NOT_SUPPORT"},
        {-22, "RTC_ERR_SEND_DATA_BEFORE_JOIN_SUCCESS"},
        {-23, "RTC_ERR_INVALID_PCM_LEN"},
        {-31, "RTC_ERR_NO_MEMORY"},
        {-33, "RTC_ERR_INVALID_PARAM"},
        {-34, "RTC_ERR_INVALID_AUDIO_CODEC_PARAM"},
        {-38, "RTC_ERR_FUNCTION_NOT_IMPLEMENTED"},
        {-39, "RTC_ERR_SERVICE_IS_BANNED"},
        {-1001, "-ZYN_ERR_NOT_LOGINED"},
        {-1002, "-ZYN_ERR_SEND_TO_SELF"},
        {-1003, "-ZYN_ERR_EXCEED_MSG_SIZE"},
        {-1004, "-ZYN_ERR_EXCEED_MSG_CNT"},
        {-1005, "-ZYN_ERR_EXCEED_TCP_SKB"},
        {-12, "undefined error"},
        {-32, "undefined error"},
        {-40, "undefined error"},
        {1, "undefined error"},
        {1001, "undefined error"},
        {-1006, "undefined error"},
        {-20, "undefined error"},
        {-24, "undefined error"},
        {-1000, "undefined error"},
        {1005, "undefined error"},
        {INT_MIN, "undefined error"},
        {INT_MAX, "undefined error"},
    };
    // The code is streamed into the failure message because every case shares this one assertion,
    // and a failure must say which code it was.
    for (const auto &c : cases) EXPECT_STREQ(velmo_rtc_err_2_str(c.code), c.text) << c.code;
}

}  // namespace

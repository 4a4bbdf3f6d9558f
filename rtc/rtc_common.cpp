/*
 * Turns the SDK's numeric error codes into their macro names for logs and callers. The ZYN codes
 * are kept negated, with a leading "-" in the text, so a negative code finds its name.
 */
#include "rtc_common.h"

#include <array>

#include "velmo_rtc_api.h"

namespace {

struct code_name {
    int code;
    const char *text;
};

// The # operator makes the macro's own name the text, so the names cannot drift from the codes.
#define RTC_CODE(name) code_name{name, #name}
#define ZYN_CODE(name) code_name{-name, "-" #name}

constexpr std::array kCodeNames = {
    RTC_CODE(RTC_ERR_OK),
    RTC_CODE(RTC_ERR_UNKNOWN_ERROR),
    RTC_CODE(RTC_ERR_OPERATION_NOT_PERMITTED),
    RTC_CODE(RTC_ERR_CALL_FUNC_FAILED),
    RTC_CODE(RTC_ERR_PACKETIZE_FAILED),
    RTC_CODE(RTC_ERR_SERVICE_NOT_INITED),
    RTC_CODE(RTC_ERR_CHANNEL_NOT_EXIST),
    RTC_CODE(RTC_ERR_NOT_SUPPORTED),
    RTC_CODE(RTC_ERR_RDT_USER_NOT_EXIST),
    RTC_CODE(RTC_ERR_RDT_USER_NOT_READY),
    RTC_CODE(RTC_ERR_RDT_DATA_BLOCKED),
    RTC_CODE(RTC_ERR_RDT_CMD_EXCEED_LIMIT),
    RTC_CODE(RTC_ERR_AUDIO_CODEC_NOT_SUPPORT),
    RTC_CODE(RTC_ERR_SEND_DATA_BEFORE_JOIN_SUCCESS),
    RTC_CODE(RTC_ERR_INVALID_PCM_LEN),
    RTC_CODE(RTC_ERR_NO_MEMORY),
    RTC_CODE(RTC_ERR_INVALID_PARAM),
    RTC_CODE(RTC_ERR_INVALID_AUDIO_CODEC_PARAM),
    RTC_CODE(RTC_ERR_FUNCTION_NOT_IMPLEMENTED),
    RTC_CODE(RTC_ERR_SERVICE_IS_BANNED),
    ZYN_CODE(ZYN_ERR_NOT_LOGINED),
    ZYN_CODE(ZYN_ERR_SEND_TO_SELF),
    ZYN_CODE(ZYN_ERR_EXCEED_MSG_SIZE),
    ZYN_CODE(ZYN_ERR_EXCEED_MSG_CNT),
    ZYN_CODE(ZYN_ERR_EXCEED_TCP_SKB),
};

#undef RTC_CODE
#undef ZYN_CODE

}  // namespace

extern "C" const char *velmo_rtc_err_2_str(int err)
{
    // A linear scan in table order: if two names share a value, the first one wins. An unlisted
    // code gets the fixed fallback text.
    for (const auto &entry : kCodeNames)
        if (entry.code == err) return entry.text;
    return "undefined error";
}

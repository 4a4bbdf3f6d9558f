/* Result codes of the public calls: 0 or one of these negative values. The messaging codes are declared
 * positive and always returned negated. */
#ifndef RTC_COMMON_H
#define RTC_COMMON_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    RTC_ERR_OK = 0,
    RTC_ERR_UNKNOWN_ERROR = -1,
    RTC_ERR_OPERATION_NOT_PERMITTED = -2,
    RTC_ERR_CALL_FUNC_FAILED = -3,
    RTC_ERR_PACKETIZE_FAILED = -4,
    RTC_ERR_SERVICE_NOT_INITED = -5,
    RTC_ERR_CHANNEL_NOT_EXIST = -6,
    RTC_ERR_NOT_SUPPORTED = -7,
    RTC_ERR_RDT_USER_NOT_EXIST = -8,
    RTC_ERR_RDT_USER_NOT_READY = -9,
    RTC_ERR_RDT_DATA_BLOCKED = -10,
    RTC_ERR_RDT_CMD_EXCEED_LIMIT = -11,
    RTC_ERR_AUDIO_CODEC_NOT_SUPPORT = -21,
    RTC_ERR_SEND_DATA_BEFORE_JOIN_SUCCESS = -22,
    RTC_ERR_INVALID_PCM_LEN = -23,
    RTC_ERR_NO_MEMORY = -31,
    RTC_ERR_INVALID_PARAM = -33,
    RTC_ERR_INVALID_AUDIO_CODEC_PARAM = -34,
    RTC_ERR_FUNCTION_NOT_IMPLEMENTED = -38,
    RTC_ERR_SERVICE_IS_BANNED = -39,
    ZYN_ERR_NOT_LOGINED = 1001,
    ZYN_ERR_SEND_TO_SELF = 1002,
    ZYN_ERR_EXCEED_MSG_SIZE = 1003,
    ZYN_ERR_EXCEED_MSG_CNT = 1004,
    ZYN_ERR_EXCEED_TCP_SKB = 1005,
} rtc_err_code_e;

#ifdef __cplusplus
}
#endif

#endif

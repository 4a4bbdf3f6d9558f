/* Shared by the estimator's intake (velmo_bwe.cpp) and its rate control (velmo_bwe_rate.cpp). */
#ifndef RTC_CONGESTION_CONTROLLER_VELMO_BWE_INTERNAL_H
#define RTC_CONGESTION_CONTROLLER_VELMO_BWE_INTERNAL_H

#include <cmath>
#include <cstdint>
#include <limits>

#include "congestion_controller/velmo_bwe.h"
#include "rtc_log.h"

/* Estimator lines carry the routine's own name ("CheckBandwidth", "UpdateUserRtt", ...), not the C++
 * function's; `fmt` continues right after "[level][bwe][func:line]". */
#define BWE_LOG(func, level, fmt, ...)                                                                            \
    do {                                                                                                          \
        if (RTC_LOG_PASSES(LM_BWE, (level)))                                                                      \
            velmo_rtc_log((level), "[%s][%s][%s:%u]" fmt, g_log_level_arr[(level)], g_log_mod_arr[LM_BWE].m_name, \
                          (func), (unsigned)__LINE__, ##__VA_ARGS__);                                             \
    } while (0)

/* For lines a peer can trigger at will. */
#define BWE_LOG_LIMITED(func, level, fmt, ...)                                                                    \
    do {                                                                                                          \
        RTC_RATELIMIT_DEFINE(_bwe_rs);                                                                            \
        if (rtc_log_enabled() && rtc_log_ratelimit(&_bwe_rs, LM_BWE, (level), (func), __LINE__))                  \
            velmo_rtc_log((level), "[%s][%s][%s:%u]" fmt, g_log_level_arr[(level)], g_log_mod_arr[LM_BWE].m_name, \
                          (func), (unsigned)__LINE__, ##__VA_ARGS__);                                             \
    } while (0)

namespace velmo_bwe {

constexpr int32_t kNoRtt = 99999; /* baseRtt / curMinRtt / history window when empty */

/* Float to integer without undefined behaviour: truncation toward -inf (floor), NaN to 0, and
 * saturation at the type's limits. Peer-supplied ratios reach these conversions. */
template <typename T>
T floor_sat(double v)
{
    if (std::isnan(v)) return 0;
    v = std::floor(v);
    if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

/* The channel's local video figures, through the installed statistics source. */
int32_t channel_video_kbps_avg(void *ch);
int32_t channel_video_kbps_origin_avg(void *ch);
/* The channel tag for log lines ("" without a channel). */
const char *channel_name(void *ch);

void back_channel_soft_reset(BackChannel *bc);

}  // namespace velmo_bwe

#endif

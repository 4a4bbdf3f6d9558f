/*
 * Turns measured loss into a target FEC ratio, widens it to the ratio the FEC bitrate room allows,
 * records the ratio in force, and sizes a frame's FEC packets from a ratio. fec_ratio_init sets up
 * the struct that the other ratio calls read; its callback and context are only stored.
 */
#include "rsfec/fec_ratio.h"

#include <cstddef>

#include "rtc_log.h"

namespace {
constexpr unsigned kMaxCodeword = 255;
}

extern "C" {

uint8_t fec_ratio_cal_target_native(uint8_t loss_percent)
{
    if (loss_percent < 4) return 0;
    if (loss_percent <= 15) return 3;
    if (loss_percent <= 25) return 2;
    return 1;
}

void fec_ratio_init(fec_ratio_t *ratio, OnBandWidthChangedByFec cb, void *cb_context)
{
    if (ratio == nullptr) return;
    ratio->actual_ratio = 0;
    ratio->target_ratio = 0;
    ratio->on_bw_changed = cb;
    ratio->oru_cb_context = cb_context;
}

uint8_t fec_ratio_cal_actual(const fec_ratio_t *ratio, uint8_t fec_room)
{
    if (ratio == nullptr || ratio->target_ratio == 0) return 0;
    if (fec_room == 0) {
        RTC_LOGD(LM_FEC, "[dbg][fec][%s:%d] no room for fec\n", __func__, __LINE__);
        return 0;
    }
    // A room of 20 gives floor 99 / 20 = 4, so a target of 3 becomes 4 media packets per FEC
    // packet; a room of 100 gives 0 and the target stands.
    const unsigned floor_ratio = 99u / fec_room;
    return (uint8_t)(ratio->target_ratio > floor_ratio ? ratio->target_ratio : floor_ratio);
}

void fec_ratio_update(fec_ratio_t *ratio, uint8_t new_ratio)
{
    if (ratio == nullptr) return;
    RTC_LOGI(LM_FEC, "[inf][fec][%s:%d] update fec_ratio %u => %u\n", __func__, __LINE__, ratio->actual_ratio, new_ratio);
    ratio->actual_ratio = new_ratio;
}

uint32_t fec_num_cal(uint8_t fec_ratio, uint16_t n_original)
{
    const unsigned r = fec_ratio, n = n_original;
    // Capping r at 253 keeps 254 / (r + 1) at least 1: at 254 or 255 limit would be 0 and the
    // group loop below would never end.
    if (r == 0 || r > 253 || n == 0) return 0;
    // The frame is cut into g groups of at most `limit` media packets, each protected at the ratio.
    const unsigned limit = r * (254 / (r + 1));
    unsigned g = 1;
    while (n / g + n % g > limit) ++g;
    // With r = 3, limit = 3 * 63 = 189; n = 150 fits one group, so m = 50 and 200 packets in all;
    // n = 200 needs g = 2, q = 100, m = 2 * 34 = 68, and 268 > 255 gives 0.
    const unsigned q = n / g;
    const unsigned m = g * ((q + r - 1) / r);
    return n + m > kMaxCodeword ? 0 : m;
}

}  // extern "C"

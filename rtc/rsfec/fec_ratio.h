/* FEC ratio helpers: how many media packets go with one FEC packet. */
#ifndef RTC_RSFEC_FEC_RATIO_H
#define RTC_RSFEC_FEC_RATIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* FEC level for a loss in percent: 0 (no FEC) below 4, 3 for 4 to 15, 2 for 16 to 25, 1 from 26 on. */
uint8_t fec_ratio_cal_target_native(uint8_t loss_percent);

#ifdef __cplusplus
}
#endif

#endif

#include "rsfec/fec_ratio.h"

uint8_t fec_ratio_cal_target_native(uint8_t loss_percent)
{
    if (loss_percent < 4) return 0;
    if (loss_percent <= 15) return 3;
    if (loss_percent <= 25) return 2;
    return 1;
}

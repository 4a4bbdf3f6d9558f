/* FEC ratio helpers: how many media packets go with one FEC packet, and how many FEC packets a frame gets. */
#ifndef RTC_RSFEC_FEC_RATIO_H
#define RTC_RSFEC_FEC_RATIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Stored with the ratio; never invoked. */
typedef void (*OnBandWidthChangedByFec)(void *context, uint8_t ratio);

/* One per channel for audio and one per video stream. */
typedef struct {
    OnBandWidthChangedByFec on_bw_changed;
    void *oru_cb_context;
    uint8_t actual_ratio; /* media packets per FEC packet in force; 0 = no FEC */
    uint8_t target_ratio; /* what loss alone asks for */
} fec_ratio_t;

/* FEC level for a loss in percent: 0 (no FEC) below 4, 3 for 4 to 15, 2 for 16 to 25, 1 from 26 on. */
uint8_t fec_ratio_cal_target_native(uint8_t loss_percent);

void fec_ratio_init(fec_ratio_t *ratio, OnBandWidthChangedByFec cb, void *cb_context);
/* The ratio in force when FEC may take `fec_room` percent of the target bitrate: 0 without target or room,
 * else the target raised to floor(99 / room). */
uint8_t fec_ratio_cal_actual(const fec_ratio_t *ratio, uint8_t fec_room);
void fec_ratio_update(fec_ratio_t *ratio, uint8_t new_ratio);

/* FEC packets of a frame of n_original media packets at ratio fec_ratio; 0 when the frame goes without FEC
 * (no ratio, no packets, or more than 255 packets in all). */
uint32_t fec_num_cal(uint8_t fec_ratio, uint16_t n_original);

#ifdef __cplusplus
}
#endif

#endif

/* What the FEC encoder tells the paced sender about one frame. */
#ifndef RTC_RSFEC_FEC_INFO_H
#define RTC_RSFEC_FEC_INFO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    kNoFec = 0,
    kUlpfec = 1,
    kRsfec = 2,
} RtpFecMethod;

typedef struct {
    uint32_t fec_pkt_num;
    uint32_t med_pkt_num; /* media packets come first in the frame */
    uint32_t all_pkt_num;
    RtpFecMethod fec_method;
} fec_info_t;

#ifdef __cplusplus
}
#endif

#endif

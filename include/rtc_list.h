/* The counted intrusive list of the session core: channels, users, streams and server entries are
 * linked through a list_head of their own and counted here. */
#ifndef RTC_LIST_H
#define RTC_LIST_H

#include <stdint.h>

#include "huro_list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rtc_list {
    struct list_head head;
    uint32_t count;
} rtc_list_t;

#ifdef __cplusplus
}
#endif

#endif

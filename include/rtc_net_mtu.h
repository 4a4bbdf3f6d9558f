/* The configured network MTU that packet sizes derive from (576..1500, default 1400). */
#ifndef RTC_NET_MTU_H
#define RTC_NET_MTU_H

#ifdef __cplusplus
extern "C" {
#endif

#define RTC_NET_MTU_DEFAULT 1400
#define RTC_NET_MTU_MIN 576
#define RTC_NET_MTU_MAX 1500

int rtc_net_mtu(void);
/* Values outside 576..1500 are ignored. */
void rtc_net_mtu_set(int mtu);

#ifdef __cplusplus
}
#endif

#endif

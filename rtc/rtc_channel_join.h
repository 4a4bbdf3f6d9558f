/* The join state machine of a channel: preparation, the join step, checked state transitions and their
 * timer periods, rejoin and clean-up. Service thread only. */
#ifndef RTC_CHANNEL_JOIN_H
#define RTC_CHANNEL_JOIN_H

#include <stdbool.h>
#include <stdint.h>

#include "rtc_channel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Prepares an INIT channel for joining; takes over cname, uname and token (token_len bytes, 0 for none)
 * in every outcome. 0, or -1 after the channel was cleaned up. */
int channel_join_prepare(rtc_channel_t *ch, char *cname, char *uname, char *token, uint32_t token_len,
                         const rtc_channel_options_t *options);
/* One step of the join road; the reason is cut to 63 characters. */
void channel_join(rtc_channel_t *ch, const char *reason_fmt, ...) __attribute__((format(printf, 2, 3)));
bool channel_can_join(rtc_channel_t *ch);
/* 0 when the transition was taken (or next is the current state), -1 when refused. */
int channel_switch_to_next_state(rtc_channel_t *ch, cst_t next);
void channel_resched_timer(rtc_channel_t *ch);
/* Tears the session down to CALL and joins again. */
void rtc_channel_rejoin(rtc_channel_t *ch, const char *reason_fmt, ...) __attribute__((format(printf, 2, 3)));
void channel_add_to_ap_pending_rejoin_list(rtc_channel_t *ch);
void channel_try_join(rtc_channel_t *ch);
/* The channel's video pacer at its default target, releasing packets to the channel's send path. */
void channel_prepare_paced_sender(rtc_channel_t *ch, const huro_ts_t *now);
/* The timer period of a join state (0 for INIT and unknown states). */
uint32_t channel_state_timer_interval(cst_t state);

/* A new access-point address was chosen: a channel not in INIT whose zelk transport is not connected
 * disconnects it and connects it to `addr`. */
void channel_on_select_ap(rtc_channel_t *ch, const huro_sk_addr_t *addr);
/* What preparation hung on a channel (encoders, pacer, congestion controller, drem servers, transports,
 * ciphers, the mix buffer, the timer list): released by channel_cleanup after the record's own fields. */
void channel_join_cleanup(rtc_channel_t *ch);

/* Installs the accessors the crypto, paced-sender and congestion-control units read of a channel (they sit
 * below it). Runs at load. */
void channel_install_hooks(void);

#ifdef __cplusplus
}
#endif

#endif

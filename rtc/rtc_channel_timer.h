/* The channel's timers: its own small timer list (the remote users' per-user entries), the platform
 * timer's tick that retries the join road and runs the periodic work of a joined channel, token
 * renewal and the audio-mix step. Service thread only. */
#ifndef RTC_CHANNEL_TIMER_H
#define RTC_CHANNEL_TIMER_H

#include <stdbool.h>
#include <stdint.h>

#include "huro_mpq_timer.h"
#include "rtc_channel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Returned by channel_timer_mgr_register when no entry could be made; never handed out as an id. */
#define CHANNEL_TIMER_ID_INVALID 0xFFFFFFFFu
/* Entries of this period run on every channel tick. */
#define CHANNEL_TIMER_TICK_MS 20u

/* Periods of the platform timer per join state. */
#define CHANNEL_TIMER_CALL_MS 2000u
#define CHANNEL_TIMER_WAIT_CCGA_MS 1500u
#define CHANNEL_TIMER_WAIT_LOGIN_MS 1200u
#define CHANNEL_TIMER_JOINED_MS 20u

/* Periods of the joined work. */
#define CHANNEL_PING_INTERVAL_MS 1000u
#define CHANNEL_SELF_STATE_INTERVAL_MS 3000u
#define CHANNEL_RENEW_TOKEN_INTERVAL_MS 1000u
#define CHANNEL_RENEW_TOKEN_MAX_TRY 10u
#define CHANNEL_KEPT_MEDIA_MAX_AGE_MS 2048u
#define CHANNEL_BANDWIDTH_ERROR_INTERVAL_MS 1000u

typedef struct channel_timer_ctx {
    struct list_head node;
    uint32_t id;
    bool enable;
    huro_timer_func_t func; /* called as (id, now_p, argc, argv) */
    uint32_t interval;
    huro_ts_t nextat;
    uintptr_t argc;
    uintptr_t argv[]; /* copied at registration */
} channel_timer_ctx_t;

void channel_timer_mgr_init(rtc_channel_t *ch);
/* Id of the new entry, or CHANNEL_TIMER_ID_INVALID ("noMem"). At most 64 arguments. */
uint32_t channel_timer_mgr_register(rtc_channel_t *ch, uint32_t interval, huro_timer_func_t func, bool enable,
                                   uintptr_t argc, ...);
void channel_timer_mgr_unregister(rtc_channel_t *ch, uint32_t id);
void channel_timer_mgr_enable(rtc_channel_t *ch, uint32_t id, bool enable);
/* Enables the entries with that id with the new period. */
void channel_timer_mgr_resched(rtc_channel_t *ch, uint32_t id, uint32_t interval);
/* Runs the due entries; an entry may unregister itself from its callback. */
void channel_timer_mgr_check(rtc_channel_t *ch, const huro_ts_t *now_p);
void channel_timer_mgr_fini(rtc_channel_t *ch);

/* Starts a token renewal: len 0 keeps the token and renews with an empty one. */
void channel_renew_token(rtc_channel_t *ch, const char *token, uint32_t len);
/* The channel's platform timer callback; argv[0] is the channel. */
void __channel_on_timer(huro_timer_t id, const huro_ts_t *now_p, uintptr_t argc, uintptr_t *argv);
/* One audio-mix step of the joined tick. */
void channel_get_audio(rtc_channel_t *ch);

#ifdef VELMO_TESTING
/* Forgets the process-wide time of the last bandwidth-limit error. */
void channel_timer_test_reset_bandwidth_error(void);
#endif

#ifdef __cplusplus
}
#endif

#endif

/* The channel's calls into units that are not built yet: the reports.
 * Every other unit is called directly. Each open issue that builds one of these units deletes its entries;
 * the last one deletes this header.
 *
 * An entry may stay empty: the channel then skips that step (the comment says what follows from it). The
 * owning unit (or a test) installs its entries before the first service start. Reading an entry is one
 * atomic load (RTC_CHANNEL_SEAM): no lock and no copy, so the per-packet and per-tick paths read it. */
#ifndef RTC_CHANNEL_SEAMS_H
#define RTC_CHANNEL_SEAMS_H

#include <stdbool.h>
#include <stdint.h>

#include "paced_sender.h"
#include "rtc_channel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*rtc_channel_now_f)(rtc_channel_t *ch, huro_ts_t now);

typedef struct rtc_channel_seams {
    /* ---- Reports of the joined tick ---- */
    rtc_channel_now_f kovra_report_mirta;
    rtc_channel_now_f kovra_report_counters_per_6s;
    rtc_channel_now_f kovra_report_counters_per_2s;
    rtc_channel_now_f kovra_report_session_event;
    void (*kovra_report_renew_token_event)(rtc_channel_t *ch, const quon_bytes_t *token, huro_ts_t now);
} rtc_channel_seams_t;

/* Copies every non-empty entry into the table. */
void rtc_channel_seams_install(const rtc_channel_seams_t *seams);
/* The table; read an entry with RTC_CHANNEL_SEAM(name). */
const rtc_channel_seams_t *rtc_channel_seams(void);
#define RTC_CHANNEL_SEAM(name) __atomic_load_n(&rtc_channel_seams()->name, __ATOMIC_ACQUIRE)
#ifdef VELMO_TESTING
void rtc_channel_seams_reset(void);
#endif

#ifdef __cplusplus
}
#endif

#endif

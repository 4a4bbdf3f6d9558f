/*
 * Keeps one process-wide table of report callbacks that the channel reads through
 * RTC_CHANNEL_SEAM. Install hands each field of the caller's table to seam_slot_take, and the test
 * reset hands an all-empty table to seam_slot_store. Both go through _each, so install and reset
 * always visit the same five fields.
 */
#include "rtc_channel_seams.h"

#include "seam_slot.h"

namespace {

rtc_channel_seams_t s_seams;

// Every entry once, so that install and reset cannot miss one.
template <typename Op>
void _each(rtc_channel_seams_t &t, const rtc_channel_seams_t &s, Op op)
{
    // A new field in rtc_channel_seams_t needs a line here, or install and reset will both skip
    // it.
    op(t.kovra_report_mirta, s.kovra_report_mirta);
    op(t.kovra_report_counters_per_6s, s.kovra_report_counters_per_6s);
    op(t.kovra_report_counters_per_2s, s.kovra_report_counters_per_2s);
    op(t.kovra_report_session_event, s.kovra_report_session_event);
    op(t.kovra_report_renew_token_event, s.kovra_report_renew_token_event);
}

}  // namespace

extern "C" {

void rtc_channel_seams_install(const rtc_channel_seams_t *seams)
{
    if (seams == nullptr) return;
    _each(s_seams, *seams, [](auto &slot, auto f) { seam_slot_take(slot, f); });
}

const rtc_channel_seams_t *rtc_channel_seams(void)
{
    return &s_seams;
}

#ifdef VELMO_TESTING
void rtc_channel_seams_reset(void)
{
    const rtc_channel_seams_t empty{};
    _each(s_seams, empty, [](auto &slot, auto f) { seam_slot_store(slot, f); });
}
#endif

}  // extern "C"

#include "rtc_service_seams.h"

#include "seam_slot.h"

namespace {

rtc_service_seams_t s_seams;

// Every entry once, so that install and reset cannot miss one.
template <typename Op>
void _each(rtc_service_seams_t &, const rtc_service_seams_t &, Op)
{
}

}  // namespace

extern "C" {

void rtc_service_seams_install(const rtc_service_seams_t *seams)
{
    if (seams == nullptr) return;
    _each(s_seams, *seams, [](auto &slot, auto f) { seam_slot_take(slot, f); });
}

const rtc_service_seams_t *rtc_service_seams(void)
{
    return &s_seams;
}

#ifdef VELMO_TESTING
void rtc_service_seams_reset(void)
{
    const rtc_service_seams_t empty{};
    _each(s_seams, empty, [](auto &slot, auto f) { seam_slot_store(slot, f); });
}
#endif

}  // extern "C"

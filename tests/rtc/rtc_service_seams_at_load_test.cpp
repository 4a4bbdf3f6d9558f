// The service's seam table as the library fills it while loading, before any test installs anything.
// A channel whose join finds no access-point address yet (its name still resolving) waits on the pending
// list; only the service timer takes it off again, through these entries. Left empty, the channel would
// wait for ever and the join would never start (seen when the resolution answered after the join call).
#include <gtest/gtest.h>

#include "rtc_channel_join.h"
#include "velmo_rtc_api.h"
#include "rtc_service_seams.h"
#include "rtc_service_timer.h"

namespace {

// Linked as an application is, through the public API, so that the same units load.
decltype(&velmo_rtc_init) volatile g_api_init = &velmo_rtc_init;

TEST(ServiceSeamsAtLoad, TheTimerCanJoinPendingChannels)
{
    const rtc_service_seams_t s = rtc_service_seams_get();
    EXPECT_EQ(s.on_timer, &service_timer_step);
    EXPECT_EQ(s.channel_can_join, &channel_can_join) << "the timer would keep every pending channel waiting";
    EXPECT_NE(s.channel_join_step, nullptr) << "the timer would never start a pending channel's join";
    EXPECT_NE(s.channel_switch_state, nullptr);
}

TEST(ServiceSeamsAtLoad, DomainLimitModeGetsItsResolverRegistry)
{
    const rtc_service_seams_t s = rtc_service_seams_get();
    EXPECT_NE(s.dns_manager_init, nullptr);
    EXPECT_NE(s.dns_manager_fini, nullptr);
}

}  // namespace

#include "rtc_net_mtu.h"

#include <atomic>

namespace {

// Read by the packetisers on application threads, written when the parameters change.
std::atomic<int> g_net_mtu{RTC_NET_MTU_DEFAULT};

}  // namespace

extern "C" int rtc_net_mtu(void) { return g_net_mtu.load(std::memory_order_relaxed); }

extern "C" void rtc_net_mtu_set(int mtu)
{
    if (mtu >= RTC_NET_MTU_MIN && mtu <= RTC_NET_MTU_MAX) g_net_mtu.store(mtu, std::memory_order_relaxed);
}

// Platform start-up. Each unit's start-up hook is listed here in the order the units depend on each
// other; a unit that is not linked into the program has nothing to start, so its hook is a weak
// reference and skipped when absent. A unit adds itself by defining the hook named here. Nothing here
// starts a thread: queues come into being when they are first created.
#include <atomic>

#include "huro_lock.h"
#include "huro_mm.h"
#include "huro_mpq.h"
#include "huro_mpq_internal.h"
#include "huro_sys.h"
#include "huro_time.h"

extern "C" {
// Start-up hooks of units that build on the queues (reference objects, files, descriptors, pools,
// routes, registries).
void k_refobj_init(void) __attribute__((weak));
void fileobj_init(void) __attribute__((weak));
void iofd_init(void) __attribute__((weak));
void k_mpqp_init(void) __attribute__((weak));
void k_route_init(void) __attribute__((weak));
void k_module_init(void) __attribute__((weak));
void k_file_init(void) __attribute__((weak));
void so_module_init(void) __attribute__((weak));
}

namespace {

using start_hook_t = void (*)(void);

struct start_step {
    const char *what;
    start_hook_t hook;
};

// In this order: thread and memory hooks, reference objects, start times, timers, SIGPIPE, file
// objects, descriptors, queues, pools, route monitor, module registry, file hook, shared objects.
const start_step k_start_steps[] = {
    {"thread", os_thread_init},
    {"memory", k_huro_mm_init},
    {"reference objects", k_refobj_init},
    {"start times", k_time_init},
    {"timers", k_timer_init},
    {"signals", k_signal_init},
    {"file objects", fileobj_init},
    {"descriptors", iofd_init},
    {"queues", k_mpq_init},
    {"queue pools", k_mpqp_init},
    {"routes", k_route_init},
    {"modules", k_module_init},
    {"files", k_file_init},
    {"shared objects", so_module_init},
};

enum : int { kNotStarted = 0, kStarting = 1, kStarted = 2 };
std::atomic<int> g_state{kNotStarted};
thread_local bool t_starting = false;

}  // namespace

extern "C" __attribute__((constructor)) void huro_ctor(void)
{
    if (g_state.load(std::memory_order_acquire) == kStarted) return;
    int expected = kNotStarted;
    if (!g_state.compare_exchange_strong(expected, kStarting, std::memory_order_acq_rel)) {
        // A hook of the running start-up may call back in; any other thread waits for the end.
        if (t_starting) return;
        while (g_state.load(std::memory_order_acquire) != kStarted) huro_usleep(100);
        return;
    }
    t_starting = true;
    for (const start_step &step : k_start_steps)
        if (step.hook != nullptr) step.hook();
    t_starting = false;
    g_state.store(kStarted, std::memory_order_release);
}

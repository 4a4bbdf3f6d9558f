// Process-wide signal dispositions of the platform.
#include <signal.h>

#include "huro_sys.h"

extern "C" void k_signal_init(void)
{
    // A write to a closed socket then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
}

/* Compiled as C11: the congestion-control and feedback-generator headers stay usable from C units. */
#include "congestion_controller/control_handler.h"
#include "congestion_controller/network_control.h"
#include "congestion_controller/send_side_congestion_controller.h"
#include "congestion_controller/velmo_bcm_stat.h"
#include "congestion_controller/velmo_cc_network_controller.h"

/* The prototype before the definition gives this external function a declaration, as C compilers
   that warn on missing prototypes expect. */
int velmo_c_congestion_control_header_check(void);
int velmo_c_congestion_control_header_check(void)
{
    NetworkControlUpdate update = {0};
    SendSideCongestionControllerConfig config = {0};
    VelmoBcmStreamHooks hooks = {0};
    /* Each term uses a field, enumerator or macro from the headers, so this unit's C build fails
       if one is removed or becomes C++-only. The sum itself means nothing. */
    return (int)update.target_rate.is_set + (int)config.type + (hooks.channel == 0) +
           (int)VELMO_CC_MAX_REMOTE_ESTIMATORS + (int)VELMO_BCM_DECODE_RESULTS_SIZE;
}

/*
 * Creates network controllers by type and dispatches teardown and reset to them. Only the VELMO_CC
 * type is built here. The pointer handed out is the base record embedded at the start of the
 * concrete controller, and Destroy and Reset cast it back after checking the type stored in that
 * record. Any other type is logged and yields NULL or no action.
 */
#include "congestion_controller/network_control.h"

#include <stdlib.h>

#include "congestion_controller/velmo_cc_network_controller.h"
#include "rtc_log.h"

extern "C" {

NetworkControllerInterface *NetworkControllerInterface_Create(const NetworkControllerConfig *config)
{
    if (config == NULL) {
        RTC_LOG0(RTC_LOG_ERROR, "Check (%s) error\n", "config");
        abort();
    }
    // Every other declared type is refused here, with NULL returned.
    if (config->type != CONGESTION_CONTROLLER_TYPE_VELMO_CC) {
        RTC_LOGE(LM_BWE, "not support type: %d\n", static_cast<int>(config->type));
        return NULL;
    }
    VelmoCcNetworkController *controller = VelmoCcNetworkController_Create(config);
    if (controller == NULL) {
        RTC_LOGE(LM_BWE, "VelmoCcNetworkController_Create failed\n");
        return NULL;
    }
    RTC_LOGD(LM_BWE, "Create Network controller type=%d success!\n", static_cast<int>(config->type));
    // Callers only ever see this embedded base record, never the concrete controller.
    return &controller->interface;
}

void NetworkControllerInterface_Destroy(NetworkControllerInterface *controller)
{
    if (controller == NULL) {
        RTC_LOG0(RTC_LOG_ERROR, "Check (%s) error\n", "self");
        return;
    }
    // The cast below holds only for a VELMO_CC controller, whose layout begins with the interface
    // record.
    if (controller->interface.type != CONGESTION_CONTROLLER_TYPE_VELMO_CC) {
        RTC_LOGE(LM_BWE, "not support type: %d\n", static_cast<int>(controller->interface.type));
        return;
    }
    VelmoCcNetworkController_Destroy(reinterpret_cast<VelmoCcNetworkController *>(controller));
}

void NetworkControllerInterface_Reset(NetworkControllerInterface *controller)
{
    if (controller == NULL) {
        RTC_LOG0(RTC_LOG_ERROR, "Check (%s) error\n", "self");
        return;
    }
    if (controller->interface.type != CONGESTION_CONTROLLER_TYPE_VELMO_CC) {
        RTC_LOGE(LM_BWE, "not support type: %d\n", static_cast<int>(controller->interface.type));
        return;
    }
    VelmoCcNetworkController_Reset(reinterpret_cast<VelmoCcNetworkController *>(controller));
}

}  // extern "C"

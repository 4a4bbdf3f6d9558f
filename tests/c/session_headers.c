/* Compiled as C11: the session core's shared headers stay usable from C units. */
#include "rtc_log.h"
#include "rtc_list.h"
#include "rtc_service.h"
#include "rtc_service_cfg.h"
#include "rtc_param_helper.h"
#include "quon_domain_manager.h"
#include "rtc_user.h"
#include "rtc_version.h"
#include "quon/drem_client.h"
#include "quon/drem_prot.h"
#include "quon/zelk_prot.h"
#include "drem_session.h"
#include "zelk_client.h"

int velmo_c_session_header_check(void);
int velmo_c_session_header_check(void)
{
    struct rtc_ratelimit_state rs = RTC_RATELIMIT_STATE_INIT;
    struct zelk_client_cfg cfg = {0};
    /* Brace-initialized as an empty ring: both links of head point back at head, and the count is
       0. */
    rtc_list_t list = {{&list.head, &list.head}, 0};
    rtc_service_cfg_t *svc_cfg = service_cfg_current();
    /* Each term reads a field, enumerator or macro from the headers, so compiling as C fails if
       any of them is removed or changes form. */
    return (svc_cfg->local_ap.mode == LocalOnly) + (PARAM_HELPER_MAX > 0) + rs.burst + (cfg.context == 0) +
           (int)list.count + (rtc_log_enabled() ? 1 : 0) + LM_MAX;
}

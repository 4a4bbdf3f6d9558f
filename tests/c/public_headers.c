/* Compiled as C11: the public and platform headers must stay usable from C applications. */
#include "velmo_rtc_api.h"
#include "huro_atomic.h"
#include "huro_file.h"
#include "huro_file_async.h"
#include "huro_input.h"
#include "huro_list.h"
#include "huro_log.h"
#include "huro_mm.h"
#include "huro_module.h"
#include "huro_queue.h"
#include "huro_task.h"
#include "huro_time.h"
#include "huro_types.h"

int velmo_c_header_check(void);
int velmo_c_header_check(void)
{
    velmo_rtc_event_handler_t handler = {0};
    rtc_channel_options_t options = {0};
    huro_atomic_t counter = 0;
    huro_atomic_inc(&counter);
    connection_id_t id = 0;
    connection_info_t info = {0};
    /* Storing both functions in one array checks their C signatures: each must take a
       connection_id_t and return int. */
    int (*calls[])(connection_id_t) = {velmo_rtc_destroy_connection, velmo_rtc_leave_channel};
    (void)calls;
    /* The info query runs only after creation succeeds, so it never receives an unset id. */
    if (velmo_rtc_create_connection(&id) == 0) velmo_rtc_get_connection_info(id, &info);
    /* The sum keeps every call's result in use, so the unit compiles and links against each
       declaration. */
    return (int)sizeof(handler) + (int)sizeof(options) + huro_atomic_read(&counter) + velmo_rtc_get_memory_used() +
           (velmo_rtc_get_version() != 0);
}

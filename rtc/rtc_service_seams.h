/* The service's calls into units that are not built yet: the media and data streams (reliable data,
 * the remote users and their recycled records, the recycled video streams) and the mute calls. Every other unit is
 * called directly. Each open issue that builds one of these units deletes its entries; the last one deletes this
 * header.
 *
 * An entry left empty is skipped; a public call that needs one refuses instead of reporting success. A unit
 * (or a test) installs its entries before the first service start. Reading an entry is one atomic load
 * (RTC_SERVICE_SEAM): no lock and no copy, so hot paths may read it. */
#ifndef RTC_SERVICE_SEAMS_H
#define RTC_SERVICE_SEAMS_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include "huro_psb.h"
#include "huro_socket.h"
#include "rtc_service.h"
#include "rtc_service_transport.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*rtc_service_step_f)(rtc_service_t *service);

/* Every unit is built now: the table is empty and stays only until its last users go. */
typedef struct rtc_service_seams {
} rtc_service_seams_t;

/* Copies every non-empty entry of `seams` into the table. */
void rtc_service_seams_install(const rtc_service_seams_t *seams);
/* The table; read an entry with RTC_SERVICE_SEAM(name). */
const rtc_service_seams_t *rtc_service_seams(void);
#define RTC_SERVICE_SEAM(name) __atomic_load_n(&rtc_service_seams()->name, __ATOMIC_ACQUIRE)
#ifdef VELMO_TESTING
/* Empties the table. */
void rtc_service_seams_reset(void);
#endif

#ifdef __cplusplus
}
#endif

#endif

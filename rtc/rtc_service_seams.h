/* The service's calls into units that are not built yet: the media and data streams (reliable
 * data, the remote users and their recycled records, the local video streams), the quality reports,
 * and the mute calls. Every other unit is called directly. Each open issue that builds one of these units
 * deletes its entries; the last one deletes this header.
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
struct kovra_report;

typedef struct rtc_service_seams {
    /* ---- Media and data streams ---- */
    void (*rdt_session_notify_pending)(rtc_channel_t *ch);
    /* Finds or creates the channel's local video stream `stream_id` and counts a key-frame request in it;
     * false when the channel cannot have that stream (the request is then not delivered). */
    bool (*video_stream_count_key_req)(rtc_channel_t *ch, uint8_t stream_id);
    rtc_service_step_f free_recycled_users;         /* free_rtc_users */
    rtc_service_step_f free_recycled_video_streams; /* free_user_video_streams */

    /* ---- Quality reporting ---- */
    rtc_service_step_f kovra_lbs_server_new; /* sets rtc_kovra_lbs */
    rtc_service_step_f add_static_kovra_lbs_servers;
    rtc_service_step_f add_static_kovra_servers;
    rtc_service_step_f kovra_service_init;
    rtc_service_step_f kovra_lbs_get_kovra_addr; /* the first report address-server request */
    rtc_service_step_f cleanup_kovra_lbs_servers;
    rtc_service_step_f cleanup_kovra_servers;
    rtc_service_step_f kovra_service_fini;
    rtc_service_step_f kovra_lbs_server_delete;
    /* handle_PGetReportAPAddrsRes_packet: the access points' answer on URI 64. */
    service_net_packet_handler_t handle_report_ap_addrs_res;
    /* Decodes the report header (PReportHeader) at psb and hands it to kovra_service_handle_report_response:
     * 0, or -1 with errno when the header does not decode. */
    int (*kovra_handle_report_ack)(rtc_service_t *service, const char *from, huro_psb_t *psb, const huro_ts_t *now_p);
    /* marshal_kovra_marshal: the report's bytes appended at psb, or -1. */
    ssize_t (*kovra_report_marshal)(const struct kovra_report *report, huro_psb_t *psb);
    /* The report address-server client's current address (rotating with service_try_next_kovra_lbs when
     * needed), and the used report server's address; NULL for none. */
    const huro_sk_addr_t *(*kovra_lbs_cur_addr)(rtc_service_t *service);
    const huro_sk_addr_t *(*kovra_used_addr)(rtc_service_t *service);

    /* ---- Mute (the remote-users unit) ---- */
    void (*channel_mute_local_audio)(rtc_channel_t *ch, bool mute);
    void (*channel_mute_local_video)(rtc_channel_t *ch, bool mute);
    void (*channel_mute_remote_audio)(rtc_channel_t *ch, uint32_t remote_uid, bool mute);
    void (*channel_mute_remote_video)(rtc_channel_t *ch, uint32_t remote_uid, bool mute);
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

#include "rtc_service_seams.h"

#include "huro_lock.h"

namespace {

k_raw_rwlock_t s_lock = PTHREAD_RWLOCK_INITIALIZER;
rtc_service_seams_t s_seams;

template <typename T>
void _take(T &dst, T src)
{
    if (src != nullptr) dst = src;
}

}  // namespace

extern "C" {

void rtc_service_seams_install(const rtc_service_seams_t *seams)
{
    if (seams == nullptr) return;
    k_raw_rwlock_wrlock(&s_lock);
    rtc_service_seams_t &t = s_seams;
    const rtc_service_seams_t &s = *seams;
    _take(t.fec_init, s.fec_init);
    _take(t.fec_finish, s.fec_finish);
    _take(t.zyn_manager_fini, s.zyn_manager_fini);
    _take(t.rdt_session_notify_pending, s.rdt_session_notify_pending);
    _take(t.video_stream_count_key_req, s.video_stream_count_key_req);
    _take(t.free_recycled_users, s.free_recycled_users);
    _take(t.free_recycled_video_streams, s.free_recycled_video_streams);
    _take(t.zyn_add_server_to_list, s.zyn_add_server_to_list);
    _take(t.zyn_uses_encryption, s.zyn_uses_encryption);
    _take(t.zyn_manager_start, s.zyn_manager_start);
    _take(t.zyn_manager_stop, s.zyn_manager_stop);
    _take(t.zyn_manager_event, s.zyn_manager_event);
    _take(t.zyn_resolve_by_ip, s.zyn_resolve_by_ip);
    _take(t.kovra_lbs_server_new, s.kovra_lbs_server_new);
    _take(t.add_static_kovra_lbs_servers, s.add_static_kovra_lbs_servers);
    _take(t.add_static_kovra_servers, s.add_static_kovra_servers);
    _take(t.kovra_service_init, s.kovra_service_init);
    _take(t.kovra_lbs_get_kovra_addr, s.kovra_lbs_get_kovra_addr);
    _take(t.cleanup_kovra_lbs_servers, s.cleanup_kovra_lbs_servers);
    _take(t.cleanup_kovra_servers, s.cleanup_kovra_servers);
    _take(t.kovra_service_fini, s.kovra_service_fini);
    _take(t.kovra_lbs_server_delete, s.kovra_lbs_server_delete);
    _take(t.handle_report_ap_addrs_res, s.handle_report_ap_addrs_res);
    _take(t.kovra_handle_report_ack, s.kovra_handle_report_ack);
    _take(t.kovra_report_marshal, s.kovra_report_marshal);
    _take(t.kovra_lbs_cur_addr, s.kovra_lbs_cur_addr);
    _take(t.kovra_used_addr, s.kovra_used_addr);
    _take(t.predefine_ip_list_create, s.predefine_ip_list_create);
    _take(t.predefine_ip_list_destroy, s.predefine_ip_list_destroy);
    _take(t.dns_manager_init, s.dns_manager_init);
    _take(t.dns_manager_fini, s.dns_manager_fini);
    _take(t.add_static_ap_servers, s.add_static_ap_servers);
    _take(t.cleanup_ap_servers, s.cleanup_ap_servers);
    _take(t.cleanup_wanips, s.cleanup_wanips);
    _take(t.create_service_transports, s.create_service_transports);
    _take(t.destroy_service_transports, s.destroy_service_transports);
    _take(t.on_timer, s.on_timer);
    _take(t.net_changed, s.net_changed);
    _take(t.net_up, s.net_up);
    _take(t.net_down, s.net_down);
    _take(t.channel_cleanup_extra, s.channel_cleanup_extra);
    _take(t.channel_quit_drem, s.channel_quit_drem);
    _take(t.channel_join, s.channel_join);
    _take(t.channel_renew_token, s.channel_renew_token);
    _take(t.channel_mute_local_audio, s.channel_mute_local_audio);
    _take(t.channel_mute_local_video, s.channel_mute_local_video);
    _take(t.channel_mute_remote_audio, s.channel_mute_remote_audio);
    _take(t.channel_mute_remote_video, s.channel_mute_remote_video);
    _take(t.channel_on_select_ap, s.channel_on_select_ap);
    _take(t.channel_rejoin, s.channel_rejoin);
    k_raw_rwlock_wrunlock(&s_lock);
}

rtc_service_seams_t rtc_service_seams_get(void)
{
    k_raw_rwlock_rdlock(&s_lock);
    rtc_service_seams_t copy = s_seams;
    k_raw_rwlock_rdunlock(&s_lock);
    return copy;
}

#ifdef VELMO_TESTING
void rtc_service_seams_reset(void)
{
    k_raw_rwlock_wrlock(&s_lock);
    s_seams = rtc_service_seams_t{};
    k_raw_rwlock_wrunlock(&s_lock);
}
#endif

}  // extern "C"

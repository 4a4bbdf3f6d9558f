#include "rtc_channel_seams.h"

#include "huro_lock.h"

namespace {

k_raw_rwlock_t s_lock = PTHREAD_RWLOCK_INITIALIZER;
rtc_channel_seams_t s_seams;

// Every entry is a function pointer: copying the non-empty ones field by field keeps the earlier
// installs of other units.
template <typename T>
void _take(T &dst, T src)
{
    if (src != nullptr) dst = src;
}

}  // namespace

extern "C" {

void rtc_channel_seams_install(const rtc_channel_seams_t *seams)
{
    if (seams == nullptr) return;
    k_raw_rwlock_wrlock(&s_lock);
    rtc_channel_seams_t &t = s_seams;
    const rtc_channel_seams_t &s = *seams;
    _take(t.audio_encoder_create, s.audio_encoder_create);
    _take(t.audio_encoder_destroy, s.audio_encoder_destroy);
    _take(t.audio_downlink_3a_create, s.audio_downlink_3a_create);
    _take(t.audio_downlink_3a_destroy, s.audio_downlink_3a_destroy);
    _take(t.local_audio_stream_init, s.local_audio_stream_init);
    _take(t.local_audio_stream_cleanup, s.local_audio_stream_cleanup);
    _take(t.local_video_streams_cleanup, s.local_video_streams_cleanup);
    _take(t.age_kept_media, s.age_kept_media);
    _take(t.xfer_video_packet, s.xfer_video_packet);
    _take(t.fec_ratios_init, s.fec_ratios_init);
    _take(t.fec_ratios_reset, s.fec_ratios_reset);
    _take(t.fec_ratios_fini, s.fec_ratios_fini);
    _take(t.statistic_update, s.statistic_update);
    _take(t.kovra_report_mirta, s.kovra_report_mirta);
    _take(t.kovra_report_counters_per_6s, s.kovra_report_counters_per_6s);
    _take(t.kovra_report_counters_per_2s, s.kovra_report_counters_per_2s);
    _take(t.kovra_report_session_event, s.kovra_report_session_event);
    _take(t.kovra_report_renew_token_event, s.kovra_report_renew_token_event);
    _take(t.send_video_billing, s.send_video_billing);
    _take(t.broadcast_audio_nosupport, s.broadcast_audio_nosupport);
    _take(t.stat_fini, s.stat_fini);
    _take(t.destroy_users, s.destroy_users);
    _take(t.deliver_mixed_audio, s.deliver_mixed_audio);
    _take(t.users_min_mixed_size, s.users_min_mixed_size);
    k_raw_rwlock_wrunlock(&s_lock);
}

rtc_channel_seams_t rtc_channel_seams_get(void)
{
    k_raw_rwlock_rdlock(&s_lock);
    rtc_channel_seams_t copy = s_seams;
    k_raw_rwlock_rdunlock(&s_lock);
    return copy;
}

#ifdef VELMO_TESTING
void rtc_channel_seams_reset(void)
{
    k_raw_rwlock_wrlock(&s_lock);
    s_seams = rtc_channel_seams_t{};
    k_raw_rwlock_wrunlock(&s_lock);
}
#endif

}  // extern "C"

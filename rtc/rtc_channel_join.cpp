/*
 * Prepares a channel for joining, drives its join state machine and tears it down again.
 * channel_join_prepare takes over the name, uid and token, copies the options and runs _prepare,
 * which fills in defaults and builds the pacer, congestion controller, ciphers, audio encoders,
 * timer, sockets and configured drem candidates. channel_join then advances the state one step at
 * a time, through CALL, waiting for the zelk answer and waiting for the drem login, to JOINED.
 * Each step goes through channel_switch_to_next_state, which refuses unlisted transitions and
 * moves the timer period with the state. Rejoin keeps the encoders, ciphers and controller, while
 * channel_join_cleanup releases everything.
 */
#include "rtc_channel_join.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "audio/audio_codec.h"
#include "audio/audio_downlink_3a.h"
#include "average.h"
#include "congestion_controller/back_channel_msg.h"
#include "congestion_controller/control_handler.h"
#include "congestion_controller/send_side_congestion_controller.h"
#include "congestion_controller/velmo_bwe.h"
#include "congestion_controller/velmo_cc_network_controller.h"
#include "crypto/crypt_seam.h"
#include "crypto/rtc_crypt.h"
#include "crypto/rtc_crypt_mgr.h"
#include "drem_session.h"
#include "huro_time.h"
#include "huro_mm.h"
#include "huro_mpq_timer.h"
#include "rtc_callback_queue.h"
#include "rtc_channel_drem.h"
#include "rtc_channel_media.h"
#include "kovra/kovra_report.h"
#include "rtc_channel_timer.h"
#include "rtc_enum.h"
#include "rtc_log.h"
#include "rtc_mute.h"
#include "rtc_service_transport.h"
#include "transport/rtc_transport.h"
#include "zelk_client.h"
#include "rtc_user.h"

namespace {

// Reason buffers hold 63 characters plus the NUL; longer formatted reasons are cut by vsnprintf.
constexpr size_t kReasonLen = 64;
constexpr uint32_t kDefaultAudioBitrate = 128;
constexpr uint32_t kDefaultVideoBitrate = 1024;
// 1024000 bps is both the channel's starting video target and the pacer's initial target in
// channel_prepare_paced_sender.
constexpr uint32_t kDefaultVideoTargetBps = 1024000;
constexpr uint32_t kDefaultFecRoom = 50;
// The estimator bounds are used only when the configuration sets none and no earlier join left a
// maximum on the channel.
constexpr int64_t kDefaultBweMinBps = 50000;
constexpr int64_t kDefaultBweMaxBps = 6564000;
constexpr uint8_t kAudioAverageWindow = 10;

// Releases a dynamic bytes object through its type descriptor before it is filled again.
void _fini_bytes(quon_bytes_t *bytes)
{
    huro_fini_typed_obj(&huro_dynamic_bytes_type, bytes);
}

// vsnprintf always terminates within the 64 bytes, so the result is a valid string even when
// truncated.
void _format_reason(char (&out)[kReasonLen], const char *fmt, va_list ap)
{
    vsnprintf(out, sizeof out, fmt, ap);
}

// A null mode counts as not ECB; otherwise the mode is matched against the string names of the two
// ECB modes.
bool _is_ecb(const char *mode)
{
    return mode != nullptr && (strcmp(mode, crypto_mode_enum_to_string(AES_128_ECB)) == 0 ||
                               strcmp(mode, crypto_mode_enum_to_string(SM4_128_ECB)) == 0);
}

// Packet encryption from the configuration, else from the join option. Configured encryption that cannot
// be set up fails the join: the media would otherwise leave in clear.
int _prepare_crypto(rtc_channel_t *ch, const rtc_channel_options_t *options)
{
    // A crypto configuration takes precedence even when its enable is 0, and then the join option
    // is not read. crypt_obj_init also runs when neither source applies, because r stays 0.
    // Example: no configuration, option enabled, crypt_mgr_init_with_option returns nonzero;
    // crypt_obj_init is skipped and the join fails with -1.
    const rtc_service_cfg_t *cfg = ch->service->cfg;
    bool wanted = false;
    int r = 0;
    if (cfg != nullptr && cfg->crypto_config != nullptr) {
        wanted = cfg->crypto_config->enable != 0;
        r = crypt_mgr_init(ch, cfg->crypto_config);
    } else if (options != nullptr && options->crypto_opt.enable) {
        wanted = true;
        r = crypt_mgr_init_with_option(ch, &options->crypto_opt);
    }
    if (r == 0) r = crypt_obj_init(ch);
    // Setup failures fail the join only when encryption was asked for; otherwise they are ignored
    // and the join continues.
    if (wanted && (r != 0 || ch->crypt_obj == nullptr || !ch->crypt_obj->m_enable)) {
        RTC_LOGE(LM_CRYPT, "[%s] packet encryption is configured but could not be set up\n", ch->name_id);
        return -1;
    }
    // ECB only draws a warning, and the join goes on.
    if (wanted && _is_ecb(ch->crypt_mgr != nullptr ? ch->crypt_mgr->m_mode : nullptr)) {
        RTC_LOGW(LM_CRYPT, "[%s] packet encryption mode %s is ECB: equal blocks of media give equal ciphertext\n",
                 ch->name_id, ch->crypt_mgr->m_mode);
    }
    return 0;
}

// Adds each IPv4 entry of the configured list as a CONFIG candidate without a ticket. service->cfg
// must be non-null here.
void _configured_drem_list(rtc_channel_t *ch)
{
    const quon_vector_t &list = ch->service->cfg->drem_list;
    const auto *addrs = static_cast<const huro_sk_addr_t *>(list.values);
    for (uint16_t i = 0; addrs != nullptr && i < list.count; ++i) {
        // The configured list holds IPv4 addresses only.
        if (addrs[i].sa.sa_family != AF_INET) continue;
        // sin_addr is 4 bytes and sin_port is already in network order, matching what
        // channel_find_or_add_drem_server expects.
        channel_find_or_add_drem_server(ch, reinterpret_cast<const uint8_t *>(&addrs[i].in.sin_addr), 4,
                                        addrs[i].in.sin_port, nullptr, DREM_SERVER_CONFIG);
    }
}

// The paced sender and the congestion controller receive the channel as an opaque context and read
// its estimation flags as 1 or 0.
int _paced_sender_bwe_enabled(void *context)
{
    return static_cast<rtc_channel_t *>(context)->bandwidth_est_opt.enable_bandwidth_est ? 1 : 0;
}

int _cc_uplink_enabled(void *context)
{
    return static_cast<rtc_channel_t *>(context)->bandwidth_est_opt.enable_bandwidth_est_uplink ? 1 : 0;
}

// A target pushed before the join prepared the pacer (or after cleanup) has no pacer to reach.
video_paced_sender_t *_cc_paced_sender(void *context)
{
    rtc_channel_t *ch = static_cast<rtc_channel_t *>(context);
    return ch->video_paced_sender_ready ? &ch->video_paced_sender : nullptr;
}

uint8_t *_cc_video_fec_target_ratio(void *context)
{
    // Hands out the address of the high video stream's target ratio so the controller writes it in
    // place; null until the FEC ratios exist.
    auto *ratios = static_cast<channel_fec_ratios_t *>(static_cast<rtc_channel_t *>(context)->fec_ratios);
    return ratios != nullptr ? &ratios->video[0].target_ratio : nullptr;
}

void _cc_update_target_bw(void *context, uint32_t target_bps, uint8_t fec_ratio)
{
    channel_update_target_bw(static_cast<rtc_channel_t *>(context), target_bps, fec_ratio);
}

// The estimator reads the high stream's smoothed send rates of the 1-second update.
int32_t _bwe_video_kbps_avg(void *context)
{
    // A null context reads as 0 kbps.
    return context != nullptr ? static_cast<rtc_channel_t *>(context)->stat.local_video[0].base.kbps_avg : 0;
}

int32_t _bwe_video_kbps_origin_avg(void *context)
{
    return context != nullptr ? static_cast<rtc_channel_t *>(context)->stat.local_video[0].base.kbps_origin_avg : 0;
}

// Audio: jitter buffer, mixer and echo reference follow the options only with a codec.
void _audio_options(rtc_channel_t *ch, rtc_channel_options_t *options)
{
    // The audio send call reads the options on application threads.
    service_channels_write_lock();
    // The copy is made under the channels write lock because the audio send call reads these
    // options on other threads.
    ch->audio_codec_opt = options->audio_codec_opt;
    service_channels_write_unlock();
    if (rtc_enum_value(options->audio_codec_opt.audio_codec_type) != AUDIO_CODEC_DISABLED) {
        ch->enable_audio_jitter_buffer = options->enable_audio_jitter_buffer;
        // The mixer is enabled only when the application registered an on_mixed_audio_data
        // handler.
        ch->enable_audio_mixer = options->enable_audio_mixer && ch->service->handler.on_mixed_audio_data != nullptr;
        // Mixing and downlink echo cancellation both need the jitter buffer, so either one forces
        // it on.
        if (ch->enable_audio_mixer || options->audio_process_opt.enable_downlink_aec)
            ch->enable_audio_jitter_buffer = true;
    } else {
        ch->enable_audio_jitter_buffer = false;
        ch->enable_audio_mixer = false;
        // Clearing downlink AEC in the options copy stops _prepare_audio from building the
        // reference encoder and downlink 3a object.
        options->audio_process_opt.enable_downlink_aec = false;
    }
}

// The join options' check lets codec types it does not know through (it judges them by their channel count);
// the codec layer has no encoder for them. The type is read as an int: a C caller may store any value.
acm_encoder_t *_make_encoder(int type, const audio_codec_option_t &codec)
{
    // Any other value, including unknown ones a C caller stored, yields no encoder, and
    // _prepare_audio then fails the join.
    switch (type) {
        case AUDIO_CODEC_TYPE_OPUS:
        case AUDIO_CODEC_TYPE_G722:
        case AUDIO_CODEC_TYPE_G711A:
        case AUDIO_CODEC_TYPE_G711U:
            return audio_encoder_create(static_cast<audio_codec_type_e>(type), codec.pcm_sample_rate,
                                        codec.pcm_channel_num);
        default:
            return nullptr;
    }
}

// On failure, encoders already built stay on the channel; the failure path of channel_join_prepare
// runs channel_cleanup, which releases them.
int _prepare_audio(rtc_channel_t *ch, const rtc_channel_options_t *options)
{
    const audio_codec_option_t &codec = options->audio_codec_opt;
    const bool downlink_aec = options->audio_process_opt.enable_downlink_aec;
    const int type = rtc_enum_value(codec.audio_codec_type);
    if (type != AUDIO_CODEC_DISABLED) {
        ch->audio_encoder = _make_encoder(type, codec);
        if (ch->audio_encoder == nullptr) {
            RTC_LOGE(LM_CODEC, "[%s] Failed to create audio encoder, type %d\n", ch->name_id, type);
            return -1;
        }
        // The 3a reference needs a second encoder of the same type and format as the sending one.
        if (downlink_aec) {
            ch->audio_3a_encoder = _make_encoder(type, codec);
            if (ch->audio_3a_encoder == nullptr) {
                RTC_LOGE(LM_CODEC, "[%s] Failed to create 3a ref audio encoder, type %d\n", ch->name_id, type);
                return -1;
            }
        }
    }
    // downlink_aec is false whenever the codec is disabled, because _audio_options cleared it.
    if (downlink_aec) {
        ch->downlink3a = audio_downlink_3a_create(options->audio_process_opt.enable_dump_data);
        if (ch->downlink3a == nullptr) {
            RTC_LOGE(LM_CODEC, "[%s] audio downlink create failed\n", ch->name_id);
            return -1;
        }
    }
    return 0;
}

// The order matters. The pacer comes before the congestion controller so _cc_paced_sender can
// reach it, and audio options come before the mix buffer and encoders, which read their results.
// The timer is created before the sockets.
int _prepare(rtc_channel_t *ch, rtc_channel_options_t *options)
{
    rtc_service_t *service = ch->service;
    huro_ts_t now = huro_tick_now();

    ch->ch_profile = 1;
    ch->ch_role = 1;
    ch->audio_bitrate = kDefaultAudioBitrate;
    ch->video_bitrate = kDefaultVideoBitrate;
    ch->video_target_bps = kDefaultVideoTargetBps;
    ch->video_target_media_bps = kDefaultVideoTargetBps;
    ch->video_send_overused = 0;
    ch->video_send_fec_room = kDefaultFecRoom;
    channel_prepare_paced_sender(ch, &now);
    // Every field of the estimation option is set true.
    ch->bandwidth_est_opt = bandwidth_est_option_t{true, true, true};

    const rtc_service_cfg_t *cfg = service->cfg;
    // Configured bounds always win. Without them, defaults apply only while bwe_max_bps is 0, so
    // bounds set on an earlier join are kept.
    if (cfg->bwe_set_bps) {
        ch->bwe_start_bps = cfg->bwe_start_bps;
        ch->bwe_min_bps = cfg->bwe_min_bps;
        ch->bwe_max_bps = cfg->bwe_max_bps;
    } else if (ch->bwe_max_bps == 0) {
        ch->bwe_start_bps = 0;
        ch->bwe_min_bps = kDefaultBweMinBps;
        ch->bwe_max_bps = kDefaultBweMaxBps;
    }
    // A failed controller is only logged; the join proceeds with send_side_cc_ null, which rejoin
    // and cleanup check for.
    ch->send_side_cc_ = SendSideCongestionController_CreateForChannel(ch, ch->bwe_min_bps, ch->bwe_max_bps, ch->bwe_start_bps);
    if (ch->send_side_cc_ == nullptr) RTC_LOGE(LM_BWE, "[%s] SendSideCongestionController_Create failed\n", ch->name_id);
    channel_reset_fec_ratio(ch);
    ch->drem_login_max_try_count = CHANNEL_DREM_LOGIN_MAX_TRY;

    // A connection keeps its record across leave: the bits follow this join's options, not an earlier one's.
    ch->subscribed_streams = 0;
    if (options->auto_subscribe_audio) ch->subscribed_streams |= CHANNEL_SUBSCRIBE_AUDIO;
    if (options->auto_subscribe_video) ch->subscribed_streams |= CHANNEL_SUBSCRIBE_VIDEO;
    channel_apply_chosen_subscriptions(ch);
    ch->subscribe_local_user = false;
    _audio_options(ch, options);

    ch->auto_connect_rdt = options->auto_connect_rdt;
    ch->sync_version = 1;
    ch->last_joined_ts = 0;
    ch->should_report_next_billing_at = now;
    ch->next_renew_token_at = 1000;
    // The 6-second and 2-second counters and the first mirta report fire that long after now;
    // billing and the access-point request are due at once.
    ch->next_kovra_counter_at_per_6s = now + 6000;
    ch->next_kovra_counter_at_per_2s = now + 2000;
    ch->next_kovra_mirta_at = now + 2000;
    ch->next_ap_req_should_at = now;

    if (ch->enable_audio_mixer) {
        ch->next_audio_mix_at = now;
        // The limiter is initialised before the null check; a failed allocation fails the join
        // with -1.
        ch->mixed_audio_buffer = static_cast<float *>(huro_calloc(1, CHANNEL_MIXED_AUDIO_BUFFER_SIZE));
        ch->mixed_audio_buffer_size = 0;
        audio_limiter_init(&ch->mix_limiter);
        if (ch->mixed_audio_buffer == nullptr) {
            RTC_LOGE(LM_MIN, "[%s] malloc for mixed_audio_buffer failed\n", ch->name_id);
            return -1;
        }
    }
    if (_prepare_crypto(ch, options) < 0) return -1;
    ch->audio_average = average_init(kAudioAverageWindow);
    if (ch->audio_average == nullptr) {
        RTC_LOGE(LM_MIN, "[%s] average init failed\n", ch->name_id);
        return -1;
    }
    ch->ms_drem_rtt = 16;
    channel_local_audio_stream_init(ch, now);
    if (_prepare_audio(ch, options) < 0) return -1;
    channel_regen_sid(ch);

    // The channel pointer is the callback's data. The period is set later by
    // channel_resched_timer.
    ch->timer = huro_mpq_create_timer(0, __channel_on_timer, nullptr, 1, (uintptr_t)ch);
    if (huro_handle_is_none(ch->timer)) {
        RTC_LOGE(LM_MIN, "[%s] huro_mpq_create_timer: %d\n", ch->name_id, errno);
        // The handle is reset to none so later cancels skip a timer that was never created.
        ch->timer = HURO_HANDLE_NONE;
        return -1;
    }
    // Without a network the sockets are not created here; channel_join creates them when it finds
    // either one missing.
    if (service_is_network_available()) __channel_create_sockets_according_to_def_rts(ch);
    // Configured candidates are added even when no sockets exist yet.
    _configured_drem_list(ch);
    kovra_report_session_event(ch, &now);
    return 0;
}

// Returns a channel to CALL for another join attempt. channel_set_state is called directly, so
// this works from any state. The controller is reset rather than destroyed, and encoders, ciphers
// and the mix buffer are kept, with only its fill size cleared. Zeroing timer_interval makes the
// next channel_resched_timer set the period again even when it is unchanged.
void __rtc_channel_rejoin_cleanup(rtc_channel_t *ch)
{
    channel_set_flags(ch, ch->flags & ~CHANNEL_FLAG_TOKEN_RENEWING);
    ch->trying_counter = 0;
    channel_set_state(ch, cst_call);
    if (!huro_handle_is_none(ch->timer)) huro_mpq_cancel_timer(ch->timer);
    ch->timer_interval = 0;
    ch->next_channel_timer_should_at = 0;
    ch->next_audio_mix_at = 0;
    ch->start_join_ts = ch->end_joined_ts = ch->join_spend_time = 0;
    __cleanup_drem_servers(ch);
    channel_local_audio_stream_cleanup(ch, false);
    channel_local_video_streams_cleanup(ch, false);
    if (ch->send_side_cc_ != nullptr) SendSideCongestionController_Reset(ch->send_side_cc_);
    __channel_cleanup_transport(ch);
    channel_reset_fec_ratio(ch);
    if (ch->mixed_audio_buffer != nullptr) ch->mixed_audio_buffer_size = 0;
    average_reset(ch->audio_average);
}

// ---- Accessors the crypto units read ----

const char *_crypt_app_id()
{
    // With no current service the app id reads as null.
    rtc_service_t *service = service_current();
    return service != nullptr ? service->app_id : nullptr;
}

void _crypt_time_offset(const rtc_channel_t *ch, uint64_t *server_ts, uint64_t *local_ts)
{
    *server_ts = ch->server_ts;
    *local_ts = ch->local_ts;
}

// The crypto units read the app id, name, name id and server/local time pair through these
// accessors. They receive the addresses of the channel's crypt_mgr and crypt_obj pointers, so they
// can install or replace them.
const crypt_channel_ops_t kCryptOps = {
    _crypt_app_id,
    [](const rtc_channel_t *ch) -> const char * { return ch->name; },
    [](const rtc_channel_t *ch) -> const char * { return ch->name_id; },
    _crypt_time_offset,
    [](rtc_channel_t *ch) { return &ch->crypt_mgr; },
    [](rtc_channel_t *ch) { return &ch->crypt_obj; },
};

}  // namespace

extern "C" {

// Releases everything preparation attached. Each released pointer is set to null, and the pacer's
// ready flag is cleared, so _cc_paced_sender stops handing out the pacer. Users are destroyed
// before the transports.
void channel_join_cleanup(rtc_channel_t *ch)
{
    ch->next_channel_timer_should_at = 0;
    average_fini(&ch->audio_average);
    audio_encoder_destroy(ch->audio_encoder);
    audio_encoder_destroy(ch->audio_3a_encoder);
    ch->audio_encoder = ch->audio_3a_encoder = nullptr;
    channel_local_audio_stream_cleanup(ch, true);
    if (ch->downlink3a != nullptr) audio_downlink_3a_destroy(ch->downlink3a);
    ch->downlink3a = nullptr;
    channel_local_video_streams_cleanup(ch, true);
    if (ch->video_paced_sender_ready) {
        video_paced_sender_fini(&ch->video_paced_sender);
        ch->video_paced_sender_ready = false;
    }
    if (ch->send_side_cc_ != nullptr) SendSideCongestionController_Destroy(ch->send_side_cc_);
    ch->send_side_cc_ = nullptr;
    __cleanup_drem_servers(ch);
    channel_destroy_all_users(ch);
    __channel_cleanup_transport(ch);
    crypt_obj_destroy(ch->crypt_obj);
    ch->crypt_obj = nullptr;
    crypt_mgr_destroy(ch->crypt_mgr);
    ch->crypt_mgr = nullptr;
    huro_free(ch->mixed_audio_buffer);
    ch->mixed_audio_buffer = nullptr;
    ch->mixed_audio_buffer_size = 0;
    channel_clear_sid(ch);
    channel_fec_ratios_fini(ch);
    channel_statistic_fini(&ch->stat);
    channel_timer_mgr_fini(ch);
}

void channel_on_select_ap(rtc_channel_t *ch, const huro_sk_addr_t *addr)
{
    // Nothing moves while the channel is in INIT or has no zelk transport.
    if (ch->state == cst_init || ch->zelk_client == nullptr || ch->zelk_client->trans_ == nullptr) return;
    // Connected transports move too: the sender check accepts only the access point in use.
    transport_follow(ch->zelk_client->trans_, addr);
}

// Trailing NULs are dropped: "abc" with len 4 (its NUL included) gives 3, an all-NUL token gives
// 0, and null gives 0.
uint32_t channel_token_len(const char *token, uint32_t len)
{
    // The API hands tokens over with their terminating NUL; the wire carries the characters only.
    if (token == nullptr) return 0;
    while (len > 0 && token[len - 1] == '\0') --len;
    return len;
}

int channel_join_prepare(rtc_channel_t *ch, char *cname, char *uname, char *token, uint32_t token_len,
                         const rtc_channel_options_t *options)
{
    rtc_service_t *service = ch->service;
    const huro_ts_t now = huro_tick_now();
    // The connect deadline is counted from preparation, not from the first join step.
    ch->create_ts = now;
    ch->con_timeout_at = now + CHANNEL_CONNECT_TIMEOUT_MS;
    ch->n_recent_trivial_err = 0;
    ch->first_join = 1;
    ch->first_video_frame = 1;
    ch->name = cname;
    ch->name_len = cname != nullptr ? (int)strlen(cname) : 0;
    ch->cid = 0;
    ch->uid = 0;
    channel_set_state(ch, cst_call);
    channel_set_flags(ch, service->flags);
    ch->country = -1;
    ch->uname = uname;
    // A numeric uid is parsed in decimal only when the service does not use string uids. strtoul
    // stops at the first non-digit, so "42x" gives 42 and "x" gives 0.
    if (uname != nullptr && !service->use_string_uid) ch->uid = (user_id_t)strtoul(uname, nullptr, 10);

    const uint32_t n = channel_token_len(token, token_len);
    // Both tokens are released, so a renewing token left from an earlier join cannot survive.
    _fini_bytes(&ch->token);
    _fini_bytes(&ch->renewing_token);
    if (n != 0) {
        huro_dynamic_bytes_copy_data(&ch->token, token, n);
    } else if (service->app_id != nullptr) {
        huro_dynamic_bytes_copy_data(&ch->token, service->app_id, strlen(service->app_id));
    }
    // The caller's token buffer is wiped over all token_len bytes and freed in every case, since
    // ownership passes here.
    if (token != nullptr) {
        memset(token, 0, token_len);
        huro_free(token);
    }
    RTC_LOGN(LM_MIN, "[%s] join prepare \"%s\" uid %u token %s\n", ch->name_id, cname != nullptr ? cname : "",
             ch->uid, RTC_LOG_SECRET(ch->token.values, ch->token.count));

    // Options are copied so _prepare may change them (clearing downlink AEC) without touching the
    // caller's; null gives value-initialised options.
    rtc_channel_options_t opts = options != nullptr ? *options : rtc_channel_options_t{};
    if (_prepare(ch, &opts) < 0) {
        // A failed preparation releases whatever was built, and the channel is left for the
        // application to prepare again.
        channel_cleanup(ch);
        return -1;
    }
    return 0;
}

void channel_join(rtc_channel_t *ch, const char *reason_fmt, ...)
{
    char reason[kReasonLen];
    va_list ap;
    va_start(ap, reason_fmt);
    _format_reason(reason, reason_fmt, ap);
    va_end(ap);
    RTC_LOGN(LM_MIN, "[%s] -------- Start channel_join, state %s, counter %u, reason: %s --------\n", ch->name_id,
             channel_state_name(ch), ch->trying_counter, reason);
    // An INIT channel only logs the attempt.
    if (ch->state == cst_init) return;
    if (ch->trans == nullptr || ch->zelk_client == nullptr) __channel_create_sockets_according_to_def_rts(ch);
    // Without an access point the channel waits on the service's pending list.
    if (service_get_cur_ap_addr(ch->service) == nullptr) {
        RTC_LOGE(LM_MIN, "[%s] join channel failed, no avaliable ap\n", ch->name_id);
        service_add_pending_channel(ch);
        return;
    }
    if (channel_can_join(ch)) {
        // From CALL the first step asks zelk for a drem address. A channel waiting for login
        // retries the login. In JOINED nothing is sent, but the counter still rises.
        if (ch->state == cst_call) channel_switch_to_next_state(ch, cst_w_zelk_ccga_res);
        if (ch->state == cst_w_drem_login_res) {
            channel_login_drem(ch, huro_tick_now());
        } else if (ch->state == cst_w_zelk_ccga_res) {
            zelk_client_get_drem_addr(ch->zelk_client);
        }
        // The switch above resets trying_counter to 0, so after the first step from CALL it reads
        // 1.
        ch->trying_counter++;
    } else {
        RTC_LOGE(LM_MIN, "[%s] Can't join because: [%s], add to pending list\n", ch->name_id, reason);
        service_add_pending_channel(ch);
    }
    RTC_LOGN(LM_MIN, "[%s] -------- End channel_join, state %s, counter %u, reason: %s --------\n", ch->name_id,
             channel_state_name(ch), ch->trying_counter, reason);
}

bool channel_can_join(rtc_channel_t *ch)
{
    rtc_service_t *service = ch->service;
    // With string uids the channel cannot join until uid is nonzero.
    if (service->use_string_uid && ch->uid == 0) return false;
    return service_get_cur_ap_addr(service) != nullptr && service_is_network_available();
}

uint32_t channel_state_timer_interval(cst_t state)
{
    // Timer periods follow the state; INIT and unknown states get 0, which stops the timer in
    // channel_resched_timer.
    switch (state) {
        case cst_call:
            return CHANNEL_TIMER_CALL_MS;
        case cst_w_zelk_ccga_res:
            return CHANNEL_TIMER_WAIT_CCGA_MS;
        case cst_w_drem_login_res:
            return CHANNEL_TIMER_WAIT_LOGIN_MS;
        case cst_joined:
            return CHANNEL_TIMER_JOINED_MS;
        default:
            return 0;
    }
}

// The allowed transitions are any state to INIT, CALL to waiting for zelk, waiting for zelk to
// waiting for login, waiting for login to JOINED, and JOINED to CALL. Entering INIT cancels the
// timer but neither resets the counter nor reschedules.
int channel_switch_to_next_state(rtc_channel_t *ch, cst_t next)
{
    const cst_t cur = ch->state;
    if (cur == next) return 0;
    const huro_ts_t now = huro_tick_now();
    char from_name[16];
    // The old name is copied before the state changes because channel_state_name reads the current
    // state; 16 bytes cut longer names.
    snprintf(from_name, sizeof from_name, "%s", channel_state_name(ch));
    if (next == cst_init) {
        channel_set_state(ch, cst_init);
        if (!huro_handle_is_none(ch->timer)) huro_mpq_cancel_timer(ch->timer);
        RTC_LOGN(LM_MIN, "[%s] switch state %s => %s\n", ch->name_id, from_name, channel_state_name(ch));
        return 0;
    }
    if (cur == cst_call && next == cst_w_zelk_ccga_res) {
        ch->start_join_ts = now;
        ch->end_joined_ts = 0;
    } else if (cur == cst_w_drem_login_res && next == cst_joined) {
        ch->end_joined_ts = now;
        // Example: started at 1000 and joined at 1850 gives a join_spend_time of 850.
        ch->join_spend_time = now - ch->start_join_ts;
        RTC_LOGC(LM_MIN, "[%s] join_spend_time=%llu\n", ch->name_id, (unsigned long long)ch->join_spend_time);
        // Mixing restarts from now: a mix time left at 0 by a rejoin would never catch up.
        if (ch->enable_audio_mixer) ch->next_audio_mix_at = now;
    } else if (!(cur == cst_w_zelk_ccga_res && next == cst_w_drem_login_res) &&
               !(cur == cst_joined && next == cst_call)) {
        RTC_LOGI(LM_MIN, "[%s] switch state failed, %s => %s\n", ch->name_id, from_name, channel_cst_name(next));
        return -1;
    }
    channel_set_state(ch, next);
    ch->trying_counter = 0;
    channel_resched_timer(ch);
    RTC_LOGN(LM_MIN, "[%s] switch state %s => %s\n", ch->name_id, from_name, channel_state_name(ch));
    return 0;
}

// A period of 0 cancels the timer. An unchanged period skips the call. A failed reschedule is
// logged, yet timer_interval still takes the new period.
void channel_resched_timer(rtc_channel_t *ch)
{
    const uint32_t period = channel_state_timer_interval(ch->state);
    if (period == 0) {
        if (!huro_handle_is_none(ch->timer)) huro_mpq_cancel_timer(ch->timer);
        ch->timer_interval = 0;
        return;
    }
    if (period == ch->timer_interval) return;
    if (!huro_handle_is_none(ch->timer) && huro_mpq_resched_timer(ch->timer, (intptr_t)period) < 0)
        RTC_LOGE(LM_MIN, "[%s] huro_mpq_resched_timer: %d\n", ch->name_id, errno);
    ch->timer_interval = period;
}

void rtc_channel_rejoin(rtc_channel_t *ch, const char *reason_fmt, ...)
{
    char reason[kReasonLen];
    va_list ap;
    va_start(ap, reason_fmt);
    _format_reason(reason, reason_fmt, ap);
    va_end(ap);
    RTC_LOGN(LM_MIN, "[%s] rejoin channel \"%s\", reason: %s\n", ch->name_id, ch->name != nullptr ? ch->name : "",
             reason);
    // A channel that was never prepared (or has left) has nothing to join with: rejoining it would
    // start a session without name, token or timer and refuse the application's later join.
    if (ch->state == cst_init) return;
    // The service hears of reconnection only when the channel had been joined.
    if (ch->state == cst_joined) service_on_reconnecting(ch->service, ch);
    __rtc_channel_rejoin_cleanup(ch);
    // Without a network the channel stays cleaned up in CALL with no sockets.
    if (!service_is_network_available()) return;
    __channel_create_sockets_according_to_def_rts(ch);
    // The reason goes through "%s" so a percent sign in it is not read as a format again.
    channel_join(ch, "%s", reason);
}

// Cleans up as for a rejoin but only queues the channel on the pending list, with no join attempt
// now.
void channel_add_to_ap_pending_rejoin_list(rtc_channel_t *ch)
{
    __rtc_channel_rejoin_cleanup(ch);
    service_add_pending_channel(ch);
}

void channel_prepare_paced_sender(rtc_channel_t *ch, const huro_ts_t *now)
{
    // Packets the pacer releases go to channel_xfer_video_packet with the channel as context.
    video_paced_sender_init(&ch->video_paced_sender, channel_xfer_video_packet, ch, kDefaultVideoTargetBps, now);
    ch->video_paced_sender_ready = true;
}

void channel_try_join(rtc_channel_t *ch)
{
    channel_join(ch, "Try Create channel %s", ch->name != nullptr ? ch->name : "");
}

// The back-channel messages of congestion control leave through the sender that targets the drem
// server in use. The hook struct is value-initialised, so hooks not set here stay null.
void channel_install_hooks(void)
{
    crypt_set_channel_ops(&kCryptOps);
    video_paced_sender_set_bwe_enabled_hook(_paced_sender_bwe_enabled);
    BackChannelMsg_SetSender(____channel_send_typed_req_to_peers);
    VelmoCcNetworkController_SetUplinkEnabledHook(_cc_uplink_enabled);
    ControlHandlerChannelHooks cc_hooks{};
    cc_hooks.video_paced_sender = _cc_paced_sender;
    cc_hooks.video_fec_target_ratio = _cc_video_fec_target_ratio;
    cc_hooks.channel_update_target_bw = _cc_update_target_bw;
    ControlHandler_SetChannelHooks(&cc_hooks);
    const VelmoBwEstChannelStats bwe_stats{_bwe_video_kbps_avg, _bwe_video_kbps_origin_avg};
    VelmoBwEst_SetChannelStats(&bwe_stats);
}

}  // extern "C"

// The public service, log and connection calls. Each checks its arguments on the caller's thread, copies
// what must outlive the call, and hands a work item (__do_ and the call) to the service thread, either
// queued or waiting for it. Channels are found and changed only in the work items.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "audio/audio_common.h"
#include "crypto/rtc_crypt_mgr.h"
#include "drem_session.h"
#include "huro_mm.h"
#include "huro_mpq.h"
#include "rdt/rdt_session.h"
#include "rtc_ap.h"
#include "rtc_channel.h"
#include "rtc_channel_join.h"
#include "rtc_channel_timer.h"
#include "rtc_enum.h"
#include "rtc_log.h"
#include "rtc_network_event.h"
#include "rtc_param_helper.h"
#include "rtc_service.h"
#include "rtc_service_cfg.h"
#include "rtc_user.h"
#include "huro_time.h"
#include "velmo_rtc_api.h"
#include "rtc_mute.h"

namespace {

// Bounds on a token's strlen, without its NUL. A join also accepts an empty token, which it treats
// as no token. A renewal must fall inside this range.
constexpr size_t kTokenMin = 32;
constexpr size_t kTokenMax = 512;
// Upper bound on the per-file log size, 10 × 1024 × 1024. Zero passes the check.
constexpr unsigned kLogFileSizeMax = 10485760;
// Upper bound on the log roll count. Zero passes the check.
constexpr unsigned kLogRollCountMax = 100;

// 1 from the moment an init call wins the exchange. It returns to 0 when init fails, and when fini
// returns anything other than RTC_ERR_INVALID_PARAM.
std::atomic<int> s_inited{0};
#ifdef VELMO_TESTING
// Counts every work item handed to _queue or _call. It is bumped before the handoff, so a failed
// handoff is counted as well. api_test_work_items reads it.
std::atomic<unsigned long> s_work_items{0};
void _count_work_item()
{
    s_work_items.fetch_add(1);
}
#else
void _count_work_item() {}
#endif

// Both a current service and a live queue handle are needed, since every call hands its work to
// that queue.
bool _running()
{
    return service_current() != nullptr && !huro_handle_is_none(service_queue());
}

// Sets errno to EINVAL and returns `code` unchanged, so a refused call reports both.
int _refuse(int code)
{
    errno = EINVAL;
    return code;
}

// A caller on "RTCCB" must not wait for the service thread: that thread may itself be waiting for room in
// the callback queue, or (fini) be about to wait for the callback thread to end.
bool _refuse_wait_on_callback_thread(const char *call)
{
    if (!service_on_callback_thread()) return false;
    RTC_LOGW(LM_API, "%s is not allowed inside a callback\n", call);
    errno = EINVAL;
    return true;
}

// Posts the work item without waiting for it. The caller gets a negative value only when the
// handoff fails, never the item's own outcome.
int _queue(const char *f_name, huro_mpq_func_argv_t f, uintptr_t argc, const uintptr_t *argv)
{
    _count_work_item();
    return huro_mpq_queue_argv(service_queue(), HURO_HANDLE_NONE, HURO_HANDLE_NONE, f_name, f, argc, argv);
}

// Waits until the work item has run on the service thread. That is why callers can pass pointers
// to their own locals (result, copies, out-structs) and read them straight after it returns.
int _call(const char *f_name, huro_mpq_func_argv_t f, uintptr_t argc, uintptr_t *argv)
{
    _count_work_item();
    return huro_mpq_call_argv(service_queue(), HURO_HANDLE_NONE, f_name, f, argc, argv);
}

// A null service gives null without a lookup. Each miss is logged with the conn_id.
rtc_channel_t *_find(rtc_service_t *service, connection_id_t conn_id)
{
    rtc_channel_t *ch = service != nullptr ? service_find_channel_by_conn_id(service, conn_id) : nullptr;
    if (ch == nullptr) RTC_LOGN(LM_API, "connection is not exist, conn_id=%u\n", conn_id);
    return ch;
}

// Only a joined channel quits its drem session. Channels in other states are left for the caller's
// cleanup or deletion.
void _quit_if_joined(rtc_channel_t *ch)
{
    if (ch->state != cst_joined) return;
    channel_quit_drem(ch);
}

// ---- Work items (service thread) ----

void __do_set_log_level(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    __service_set_log_level((int)argv[0]);
}

void __do_set_module_log_level(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    __service_set_module_log_level((int)argv[0], (int)argv[1]);
}

void __do_config_log(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    __service_config_log((int)argv[0], (int)argv[1]);
}

// Owns `parsed`. Defaults are applied first, then each helper runs in array order. A helper
// without a handler is skipped. A failing handler is logged by its key and does not stop the ones
// after it. `parsed` is freed at the end.
void __do_set_params(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    auto *parsed = reinterpret_cast<rtc_param_helper_parsed_t *>(argv[0]);
    service_cfg_set_default_if_needed();
    for (int i = 0; i < parsed->helper_cnt; ++i) {
        rtc_param_helper_t *helper = &parsed->helper_arr[i];
        if (helper->handler != nullptr && helper->handler(helper) < 0)
            RTC_LOGN(LM_PARAM, "handle %s failed\n", helper->cfg_key);
    }
    param_helper_parsed_free(parsed);
}

void __do_notify_network_event(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    rtc_service_t *service = service_current();
    // Application events are dropped while net_monitored is set, and also once the service is
    // gone.
    if (service == nullptr || service->net_monitored) return;
    const auto event = (network_event_type_e)argv[0];
    // The application's events carry no routes: the handlers keep the ones the service holds.
    const huro_def_rt_t routes = service->def_rt;
    // A change is passed on whatever net_available says. Only up and down events go through the
    // duplicate check below.
    if (event == NETWORK_EVENT_CHANGE) {
        __service_network_changed(service, &routes);
        return;
    }
    const bool available = event == NETWORK_EVENT_UP;
    // A repeat is ignored. For example, when net_available is already true, a second
    // NETWORK_EVENT_UP is only logged.
    if (available == service->net_available) {
        RTC_LOGC(LM_API, "Ignore, The current state is already in state=%d\n", (int)event);
        return;
    }
    // The new state is stored before the up or down handler runs.
    service->net_available = available;
    if (available)
        __service_handle_net_up(service, &routes);
    else
        __service_handle_net_down(service);
}

// Writes -1 when there is no service or the channel limit is reached. Otherwise it writes 0 and
// stores the new channel's conn_id through the caller's pointer.
void __do_create_connection(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    auto *result = reinterpret_cast<int *>(argv[0]);
    auto *conn_id = reinterpret_cast<connection_id_t *>(argv[1]);
    rtc_service_t *service = service_current();
    if (service == nullptr) {
        *result = -1;
        return;
    }
    // Using >= means the channel count never goes past SERVICE_CHANNELS_MAX.
    if (service->channels.count >= SERVICE_CHANNELS_MAX) {
        RTC_LOGW(LM_API, "Exceed maximum concurrent channels\n");
        *result = -1;
        return;
    }
    rtc_channel_t *ch = service_create_channel(service);
    *conn_id = ch->conn_id;
    *result = 0;
}

// The channel quits drem first. It is then unlinked and the count decremented together under the
// write lock, and it is deleted only after the lock is released.
void __do_destroy_connection(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    auto *result = reinterpret_cast<int *>(argv[0]);
    const auto conn_id = (connection_id_t)argv[1];
    rtc_service_t *service = service_current();
    rtc_channel_t *ch = _find(service, conn_id);
    if (ch == nullptr) {
        *result = RTC_ERR_CHANNEL_NOT_EXIST;
        return;
    }
    _quit_if_joined(ch);
    RTC_LOGI(LM_API, "do destroy connection: conn_id=%u\n", conn_id);
    // The list unlink and the count decrement change together under the write lock, so the two
    // stay in step.
    service_channels_write_lock();
    list_del(&ch->node);
    service->channels.count--;
    service_channels_write_unlock();
    service_delete_channel(service, ch);
    *result = 0;
}

// The caller zeroed `info` before the call. A channel with no name therefore leaves channel_name
// empty.
void __do_get_connection_info(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    auto *result = reinterpret_cast<int *>(argv[0]);
    const auto conn_id = (connection_id_t)argv[1];
    auto *info = reinterpret_cast<connection_info_t *>(argv[2]);
    rtc_channel_t *ch = _find(service_current(), conn_id);
    if (ch == nullptr) {
        *result = RTC_ERR_CHANNEL_NOT_EXIST;
        return;
    }
    info->conn_id = ch->conn_id;
    info->uid = ch->uid;
    if (ch->name != nullptr) {
        // At most size − 1 bytes are copied, and the explicit NUL terminates a name that was cut
        // short.
        strncpy(info->channel_name, ch->name, sizeof info->channel_name - 1);
        info->channel_name[sizeof info->channel_name - 1] = '\0';
    }
    *result = 0;
}

// Heap copies made on the caller's thread for the join work item. On every path that item either
// hands fields over to the channel or frees them.
struct join_copies {
    char *name;
    char *uname;
    char *token;
    uint32_t token_len; /* with the NUL; 0 without a token */
    rtc_channel_options_t *options;

    // Frees all four fields, then resets the struct to zero, so the pointers and token_len read as
    // empty afterwards.
    void free_all()
    {
        huro_free(name);
        huro_free(uname);
        huro_free(token);
        huro_free(options);
        *this = join_copies{};
    }
};

// `copies` points into the waiting caller's stack. It stays valid only while this item runs.
void __do_join_channel(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    auto *result = reinterpret_cast<int *>(argv[0]);
    const auto conn_id = (connection_id_t)argv[1];
    auto *copies = reinterpret_cast<join_copies *>(argv[2]);
    rtc_channel_t *ch = _find(service_current(), conn_id);
    if (ch == nullptr) {
        copies->free_all();
        *result = RTC_ERR_CHANNEL_NOT_EXIST;
        return;
    }
    // A channel that is not in cst_init counts as joined already. The copies are dropped and 0 is
    // returned, so a repeated join succeeds without doing anything.
    if (ch->state != cst_init) {
        RTC_LOGN(LM_API, "[%s] In Call already.\n", ch->name_id);
        copies->free_all();
        *result = 0;
        return;
    }
    // The channel takes over the name, the uid text and the token whatever the outcome.
    const int r =
        channel_join_prepare(ch, copies->name, copies->uname, copies->token, copies->token_len, copies->options);
    // Only the three strings are cleared. `options` stays in `copies` and is freed just below, so
    // channel_join_prepare must not keep that pointer.
    copies->name = copies->uname = copies->token = nullptr;
    copies->free_all();
    if (r < 0) {
        RTC_LOGW(LM_API, "channel join prepare failed\n");
        *result = -1;
        return;
    }
    // The join starts only after a successful prepare. "api-join" is passed along to channel_join.
    channel_join(ch, "api-join");
    *result = 0;
}

// Queued, so no result reaches the caller. An unknown conn_id is only logged. A joined channel
// quits before cleanup.
void __do_leave_channel(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    rtc_channel_t *ch = _find(service_current(), (connection_id_t)argv[0]);
    if (ch == nullptr) return;
    _quit_if_joined(ch);
    channel_cleanup(ch);
}

// argv[2] is the token length including its NUL. The copy is freed here whether or not the channel
// exists, so channel_renew_token must not keep the pointer.
void __do_renew_token(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    auto *token = reinterpret_cast<char *>(argv[1]);
    if (rtc_channel_t *ch = _find(service_current(), (connection_id_t)argv[0])) {
        channel_renew_token(ch, token, (uint32_t)argv[2]);
    }
    huro_free(token);
}

// Also serves as the index into kMuteNames, so the two must list the kinds in the same order.
enum mute_kind { kMuteLocalAudio, kMuteLocalVideo, kMuteRemoteAudio, kMuteRemoteVideo };

// For remote mutes, a uid of 0 is passed through unchanged. The local user's own uid is refused
// with a warning.
void _mute_one(rtc_channel_t *ch, mute_kind kind, uint32_t remote_uid, bool mute)
{
    switch (kind) {
        case kMuteLocalAudio:
            channel_mute_local_audio(ch, mute);
            break;
        case kMuteLocalVideo:
            channel_mute_local_video(ch, mute);
            break;
        case kMuteRemoteAudio:
            if (remote_uid != 0 && remote_uid == ch->uid) {
                RTC_LOGW(LM_API, "[%s] remote_uid is the same as local_uid %u\n", ch->name_id, remote_uid);
                break;
            }
            channel_mute_remote_audio(ch, remote_uid, mute);
            break;
        case kMuteRemoteVideo:
            if (remote_uid != 0 && remote_uid == ch->uid) {
                RTC_LOGW(LM_API, "[%s] mute/numute remote video remote_uid is the same as local_uid %u\n", ch->name_id,
                         remote_uid);
                break;
            }
            channel_mute_remote_video(ch, remote_uid, mute);
            break;
    }
}

// A conn_id of 0 applies the mute to every channel in the service's list. Any other id applies it
// to that one channel, if it is found.
void __do_mute(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    rtc_service_t *service = service_current();
    if (service == nullptr) return;
    const auto conn_id = (connection_id_t)argv[0];
    const auto kind = (mute_kind)argv[1];
    const auto remote_uid = (uint32_t)argv[2];
    const bool mute = argv[3] != 0;
    if (conn_id != 0) {
        if (rtc_channel_t *ch = _find(service, conn_id)) _mute_one(ch, kind, remote_uid, mute);
        return;
    }
    struct list_head *pos;
    list_for_each(pos, &service->channels.head) _mute_one(list_entry(pos, rtc_channel_t, node), kind, remote_uid, mute);
}

// Work-item names, indexed by mute_kind.
constexpr const char *kMuteNames[] = {"__do_mute_local_audio", "__do_mute_local_video", "__do_mute_remote_audio",
                                      "__do_mute_remote_video"};

// Checks only that the service is running and the conn_id is valid, then logs and queues the
// request. The mute itself happens later and gives no result back; only a failed queueing returns
// -1.
int _mute(connection_id_t conn_id, mute_kind kind, uint32_t remote_uid, bool mute)
{
    if (!_running()) return RTC_ERR_SERVICE_NOT_INITED;
    if (conn_id == VELMO_RTC_INVALID_CONNECTION_ID) {
        RTC_LOGW(LM_API, "Invalid conn_id: %u\n", conn_id);
        return _refuse(RTC_ERR_INVALID_PARAM);
    }
    switch (kind) {
        case kMuteLocalAudio:
            RTC_LOGI(LM_API, "[ch:%u] mute/unmute local audio, mute %d\n", conn_id, mute);
            break;
        case kMuteLocalVideo:
            RTC_LOGI(LM_API, "[ch:%u] mute/unmute local videe, mute %d\n", conn_id, mute);
            break;
        case kMuteRemoteAudio:
            RTC_LOGI(LM_API, "[ch:%u] mute/unmute remote audio, remote uid: %u, mute %d\n", conn_id, remote_uid, mute);
            break;
        case kMuteRemoteVideo:
            RTC_LOGI(LM_API, "[ch:%u] mute/unmute remote video, remote uid: %u, mute %d\n", conn_id, remote_uid, mute);
            break;
    }
    // The bool goes into argv as 1 or 0, and __do_mute turns it back with `!= 0`.
    const uintptr_t argv[] = {conn_id, (uintptr_t)kind, remote_uid, mute ? 1u : 0u};
    return _queue(kMuteNames[kind], __do_mute, 4, argv) < 0 ? -1 : 0;
}

// The peer's reliable-data session, or -8 (with the notice) when the peer is unknown or has none.
int _rdt_session(rtc_channel_t *ch, uint32_t peer_uid, rdt_session_t **out)
{
    // Both an unknown uid and a known user without an rdt session give the same error.
    rtc_user_t *user = channel_find_rtc_user(ch, peer_uid);
    if (user == nullptr || user->rdt_session == nullptr) {
        RTC_LOGN(LM_RDT, "[%s] no rdt session for uid=%u\n", ch->name_id, peer_uid);
        return RTC_ERR_RDT_USER_NOT_EXIST;
    }
    *out = user->rdt_session;
    return 0;
}

// `msg` is the caller's own buffer and is not copied. The caller waits in _call, so the buffer is
// still alive here.
void __do_send_rdt_msg(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    auto *result = reinterpret_cast<int *>(argv[0]);
    const auto conn_id = (connection_id_t)argv[1];
    const auto peer_uid = (uint32_t)argv[2];
    const auto type = (int)argv[3];
    const auto *msg = reinterpret_cast<const void *>(argv[4]);
    const auto length = (uint32_t)argv[5];
    rtc_channel_t *ch = _find(service_current(), conn_id);
    if (ch == nullptr) {
        *result = RTC_ERR_CHANNEL_NOT_EXIST;
        return;
    }
    rdt_session_t *s = nullptr;
    if ((*result = _rdt_session(ch, peer_uid, &s)) != 0) return;
    // A session that is not connected, or is closed, pending or broken, is reported as not ready
    // before any send is tried.
    if (!rdt_session_is_connected(s) || s->state == RDT_STATE_CLOSED || s->state == RDT_STATE_PENDING ||
        s->state == RDT_STATE_BROKEN) {
        *result = RTC_ERR_RDT_USER_NOT_READY;
        return;
    }
    // Being blocked stops only data-stream messages. For example, a command message on a blocked
    // session still goes on to rdt_session_send_data.
    if (type == RDT_STREAM_DATA && s->state == RDT_STATE_BLOCKED) {
        *result = RTC_ERR_RDT_DATA_BLOCKED;
        return;
    }
    const int r = rdt_session_send_data(s, type, msg, length, huro_tick_now());
    // rdt_session_send_data returns -3 for too many commands and -2 for a blocked send; these
    // become API codes. Any other return value is passed through as it is.
    if (r == -3) {
        *result = RTC_ERR_RDT_CMD_EXCEED_LIMIT;
    } else if (r == -2) {
        RTC_LOGN(LM_RDT, "[%s] rdt blocked for uid=%u\n", ch->name_id, peer_uid);
        *result = RTC_ERR_RDT_DATA_BLOCKED;
    } else {
        *result = r;
    }
}

// Fills the caller's `info` in place. It is left untouched when the channel or session is missing.
void __do_get_rdt_status_info(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    auto *result = reinterpret_cast<int *>(argv[0]);
    const auto conn_id = (connection_id_t)argv[1];
    const auto peer_uid = (uint32_t)argv[2];
    auto *info = reinterpret_cast<rdt_status_info_t *>(argv[3]);
    rtc_channel_t *ch = _find(service_current(), conn_id);
    if (ch == nullptr) {
        *result = RTC_ERR_CHANNEL_NOT_EXIST;
        return;
    }
    rdt_session_t *s = nullptr;
    if ((*result = _rdt_session(ch, peer_uid, &s)) != 0) return;
    rdt_session_get_status_info(s, info);
}

// A log call's work item is queued without a service check: without a service the queueing itself fails.
int _queue_log_call(const char *f_name, huro_mpq_func_argv_t f, uintptr_t argc, const uintptr_t *argv)
{
    // Failure is reported as -1 with errno set to EINVAL, whatever errno the queueing left behind.
    if (_queue(f_name, f, argc, argv) < 0) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

bool _log_level_valid(int level)
{
    // Accepts only the closed range from RTC_LOG_EMERG to RTC_LOG_DEBUG.
    return level >= RTC_LOG_EMERG && level <= RTC_LOG_DEBUG;
}

}  // namespace

extern "C" {

int velmo_rtc_init(const char *app_id, const velmo_rtc_event_handler_t *event_handler, rtc_service_option_t *option)
{
    int expected = 0;
    // Only one caller can move the flag from 0 to 1. Every later call returns 0 while it stays at
    // 1, even if the first init is still starting.
    if (!s_inited.compare_exchange_strong(expected, 1)) {
        RTC_LOGI(LM_API, "velmo_rtc_init before, no need to init again\n");
        return 0;
    }
    if (app_id == nullptr) {
        RTC_LOGW(LM_API, "app_id cannot be null, please check your config\n");
        // The flag is reset so that a later init with a valid app_id can run.
        s_inited.store(0);
        return RTC_ERR_INVALID_PARAM;
    }
    // Must run before the service starts. It can be repeated across restarts.
    rtc_ap_units_install();
    int r = rtc_init_async(app_id, event_handler, option);
    if (r < 0) {
        // errno from rtc_init_async is saved and put back, so the caller sees the init error after
        // the flag is reset.
        const int err = errno;
        s_inited.store(0);
        errno = err;
        r = -1;
    }
    // Reached on both success and failure. The app id is logged in its secret form.
    RTC_LOGI(LM_API, "velmo_rtc_init done, app_id %s option: %p\n", RTC_LOG_SECRET_STR(app_id), (void *)option);
    return r;
}

int velmo_rtc_fini(void)
{
    RTC_LOGI(LM_API, "deinitialize velmo nuvik service\n");
    // Refused on the callback thread, because fini waits for the service thread.
    if (_refuse_wait_on_callback_thread("velmo_rtc_fini")) return RTC_ERR_INVALID_PARAM;
    const int r = rtc_fini_sync();
    // When fini reports an invalid parameter, the flag keeps its value. Every other result, errors
    // included, clears it so that init can run again.
    if (r == RTC_ERR_INVALID_PARAM) return r;
    s_inited.store(0);
    return r;
}

const char *velmo_rtc_get_version(void)
{
    return VELMO_SDK_VERSION;
}

int velmo_rtc_get_memory_used(void)
{
    return RTC_ERR_NOT_SUPPORTED;
}

int velmo_rtc_set_log_level(rtc_log_level_e level)
{
    RTC_LOGC(LM_API, "set log level to %d\n", (int)level);
    // The level is checked here. It is applied later, on the service thread.
    if (!_log_level_valid((int)level)) return _refuse(RTC_ERR_INVALID_PARAM);
    const uintptr_t argv[] = {(uintptr_t)level};
    return _queue_log_call("__do_set_log_level", __do_set_log_level, 1, argv);
}

int velmo_rtc_set_module_log_level(log_mod_id mod, int level)
{
    RTC_LOGI(LM_API, "set log level to %d for module %d\n", level, (int)mod);
    // The unsigned cast rejects negative module ids as well as those at or above LM_MAX.
    if ((unsigned)mod >= LM_MAX || !_log_level_valid(level)) return _refuse(RTC_ERR_INVALID_PARAM);
    const uintptr_t argv[] = {(uintptr_t)mod, (uintptr_t)level};
    return _queue_log_call("__do_set_module_log_level", __do_set_module_log_level, 2, argv);
}

int velmo_rtc_config_log(int per_logfile_size, int logfile_roll_count)
{
    RTC_LOGI(LM_API, "config log file size %d, roll count %d\n", per_logfile_size, logfile_roll_count);
    // The unsigned casts also reject negatives. For example, −1 becomes 4294967295, which is above
    // both bounds.
    if ((unsigned)per_logfile_size > kLogFileSizeMax || (unsigned)logfile_roll_count > kLogRollCountMax)
        return _refuse(RTC_ERR_INVALID_PARAM);
    const uintptr_t argv[] = {(uintptr_t)per_logfile_size, (uintptr_t)logfile_roll_count};
    return _queue_log_call("__do_config_log", __do_config_log, 2, argv);
}

int velmo_rtc_set_params(const char *params)
{
    if (!_running()) {
        RTC_LOGW(LM_API, "service has not been inited\n");
        return RTC_ERR_SERVICE_NOT_INITED;
    }
    // Parsing and checking happen on the caller's thread. Ownership of `parsed` passes to the work
    // item only when queueing succeeds.
    rtc_param_helper_parsed_t *parsed = nullptr;
    // A document may carry a key: lines give its length, never its text.
    const size_t doc_len = params != nullptr ? strlen(params) : 0;
    // A null document fails with errno set to EINVAL. Parse and check failures leave errno as the
    // helpers set it.
    if (params == nullptr) {
        errno = EINVAL;
    } else {
        RTC_LOGI(LM_API, "set params: %zu bytes\n", doc_len);
        parsed = param_helper_parse(params);
        if (parsed == nullptr) {
            RTC_LOGW(LM_PARAM, "Parse params (%zu bytes) failed\n", doc_len);
        } else if (param_helper_parsed_check(parsed) < 0) {
            RTC_LOGW(LM_PARAM, "Check params failed\n");
        } else {
            const uintptr_t argv[] = {(uintptr_t)parsed};
            if (_queue("__do_set_params", __do_set_params, 1, argv) == 0) {
                RTC_LOGI(LM_API, "Set params (%zu bytes) success\n", doc_len);
                return 0;
            }
            RTC_LOGW(LM_API, "mpq queue failed, err %d\n", errno);
        }
    }
    RTC_LOGW(LM_API, "Set params (%zu bytes) failed\n", doc_len);
    // Reached on every failure path. `parsed` is still null here when params was null or parsing
    // failed.
    param_helper_parsed_free(parsed);
    return -1;
}

int velmo_rtc_notify_network_event(network_event_type_e event)
{
    if (!_running()) {
        RTC_LOGW(LM_API, "service has not been inited\n");
        return RTC_ERR_SERVICE_NOT_INITED;
    }
    RTC_LOGC(LM_API, "notify_network_event: event=%d\n", (int)event);
    // The unsigned cast rejects negative values and anything above NETWORK_EVENT_CHANGE. This
    // refusal does not set errno.
    if ((unsigned)event > NETWORK_EVENT_CHANGE) return RTC_ERR_INVALID_PARAM;
    const uintptr_t argv[] = {(uintptr_t)event};
    return _queue("__do_notify_network_event", __do_notify_network_event, 1, argv) < 0 ? RTC_ERR_CALL_FUNC_FAILED : 0;
}

int velmo_rtc_create_connection(connection_id_t *conn_id)
{
    // A null output pointer is refused even before the running check.
    if (conn_id == nullptr) {
        RTC_LOGW(LM_API, "Invalid param\n");
        return _refuse(RTC_ERR_INVALID_PARAM);
    }
    if (!_running()) {
        RTC_LOGW(LM_API, "service has not been inited\n");
        return RTC_ERR_SERVICE_NOT_INITED;
    }
    // Refused on the callback thread, because creation waits for the service thread. The same
    // check recurs in every call below that waits.
    if (_refuse_wait_on_callback_thread("velmo_rtc_create_connection")) return RTC_ERR_INVALID_PARAM;
    RTC_LOGI(LM_API, "Create connection p_conn_id=%p\n", (void *)conn_id);
    // The work item always writes `result` once it runs. The initial −1 is only read if the call
    // failed before that.
    int result = -1;
    uintptr_t argv[] = {(uintptr_t)&result, (uintptr_t)conn_id};
    if (_call("__do_create_connection", __do_create_connection, 2, argv) < 0) {
        RTC_LOGW(LM_API, "Call create_connection failed, p_conn_id=%p\n", (void *)conn_id);
        return RTC_ERR_CALL_FUNC_FAILED;
    }
    if (result < 0) {
        RTC_LOGW(LM_API, "Create connnection error, p_conn_id=%p err=%d\n", (void *)conn_id, result);
        return result;
    }
    RTC_LOGI(LM_API, "Create connection success, p_conn_id=%p conn_id=%u\n", (void *)conn_id, *conn_id);
    return 0;
}

int velmo_rtc_destroy_connection(connection_id_t conn_id)
{
    if (conn_id == VELMO_RTC_INVALID_CONNECTION_ID) {
        RTC_LOGW(LM_API, "Invalid conn_id: %u\n", conn_id);
        return _refuse(RTC_ERR_INVALID_PARAM);
    }
    if (!_running()) return RTC_ERR_SERVICE_NOT_INITED;
    if (_refuse_wait_on_callback_thread("velmo_rtc_destroy_connection")) return RTC_ERR_INVALID_PARAM;
    RTC_LOGI(LM_API, "Destroy connection conn_id=%u\n", conn_id);
    int result = -1;
    uintptr_t argv[] = {(uintptr_t)&result, conn_id};
    // A failed handoff gives -1. A result from the work item, such as RTC_ERR_CHANNEL_NOT_EXIST,
    // is returned as it is.
    if (_call("__do_destroy_connection", __do_destroy_connection, 2, argv) < 0) {
        RTC_LOGW(LM_API, "mpq call destroy_conntion failed\n");
        return -1;
    }
    if (result != 0) {
        RTC_LOGW(LM_API, "mpq call destroy_conntion error, call_err=%d\n", result);
        return result;
    }
    return 0;
}

int velmo_rtc_get_connection_info(connection_id_t conn_id, connection_info_t *conn_info)
{
    // A conn_id of 0 or a null info is refused before the running check. The invalid-id check
    // follows after it.
    if (conn_id == 0 || conn_info == nullptr) {
        RTC_LOGW(LM_API, "Invalid param\n");
        return _refuse(RTC_ERR_INVALID_PARAM);
    }
    if (!_running()) return RTC_ERR_SERVICE_NOT_INITED;
    if (conn_id == VELMO_RTC_INVALID_CONNECTION_ID) {
        RTC_LOGW(LM_API, "Invalid conn_id: %u\n", conn_id);
        return _refuse(RTC_ERR_INVALID_PARAM);
    }
    if (_refuse_wait_on_callback_thread("velmo_rtc_get_connection_info")) return RTC_ERR_INVALID_PARAM;
    // Zeroed on the caller's side, so the work item writes only the fields it knows.
    memset(conn_info, 0, sizeof *conn_info);
    int result = -1;
    uintptr_t argv[] = {(uintptr_t)&result, conn_id, (uintptr_t)conn_info};
    if (_call("__do_get_connection_info", __do_get_connection_info, 3, argv) < 0) {
        RTC_LOGW(LM_API, "mpq call get_connection_info failed\n");
        return -1;
    }
    if (result != 0) {
        RTC_LOGW(LM_API, "mpq call get_connection_info error, call_err=%d\n", result);
        return result;
    }
    return 0;
}

int velmo_rtc_join_channel(connection_id_t conn_id, const char *channel_name, uint32_t uid, const char *token,
                           rtc_channel_options_t *options)
{
    // The checks run in order: service, id, ban, token, name, options, thread. Copies are made
    // only after all of them pass.
    RTC_LOGI(LM_API, "[ch:%u] join channel \"%s\" \"%u\"\n", conn_id, channel_name ? channel_name : "", uid);
    if (!_running()) return RTC_ERR_SERVICE_NOT_INITED;
    if (conn_id == VELMO_RTC_INVALID_CONNECTION_ID) {
        RTC_LOGW(LM_API, "Invalid conn_id: %u\n", conn_id);
        return _refuse(RTC_ERR_INVALID_PARAM);
    }
    if (service_is_banned()) {
        RTC_LOGN(LM_API, "Service is banned, should velmo_rtc_fini and velmo_rtc_init again\n");
        return RTC_ERR_SERVICE_IS_BANNED;
    }
    size_t token_n = 0;
    if (token != nullptr) {
        token_n = strlen(token);
        RTC_LOGI(LM_API, "token: %u %s\n", (unsigned)token_n, RTC_LOG_SECRET(token, token_n));
        // An empty token counts as no token. For example, a token of 20 characters, or one of 600,
        // is refused.
        if (token_n != 0 && (token_n < kTokenMin || token_n > kTokenMax)) return _refuse(RTC_ERR_INVALID_PARAM);
    }
    // strnlen stops at CHANNEL_NAME_MAX + 1, so a very long name is not scanned to its end. A name
    // of exactly CHANNEL_NAME_MAX characters is accepted.
    if (channel_name == nullptr || strnlen(channel_name, CHANNEL_NAME_MAX + 1) > CHANNEL_NAME_MAX)
        return _refuse(RTC_ERR_INVALID_PARAM);
    if (options != nullptr) {
        const audio_codec_option_t *codec = &options->audio_codec_opt;
        if (!audio_codec_option_check(codec)) {
            RTC_LOGW(LM_API, "check audio codec option failed! codec=%d sample_rate=%d channel_num=%d duration=%d\n",
                     rtc_enum_value(codec->audio_codec_type), codec->pcm_sample_rate, codec->pcm_channel_num,
                     codec->pcm_duration);
            return RTC_ERR_INVALID_AUDIO_CODEC_PARAM;
        }
        if (!audio_codec_downlink_3a_options_validated(&options->audio_process_opt, codec)) {
            RTC_LOGW(LM_API,
                     "downlink 3a audio_codec_type=%d invalid,  must be AUDIO_CODEC_TYPE_G722 or "
                     "AUDIO_CODEC_TYPE_G711A or AUDIO_CODEC_TYPE_G711U\n",
                     rtc_enum_value(codec->audio_codec_type));
            return RTC_ERR_INVALID_AUDIO_CODEC_PARAM;
        }
        if (!crypt_mgr_check_crypto_option(&options->crypto_opt)) {
            RTC_LOGW(LM_API, "check crypto option error\n");
            return RTC_ERR_INVALID_PARAM;
        }
    }
    if (_refuse_wait_on_callback_thread("velmo_rtc_join_channel")) return RTC_ERR_INVALID_PARAM;

    join_copies copies{};
    copies.name = huro_strdup(channel_name);
    // A uid of 0 leaves uname null. Otherwise uname is the decimal text; the 16-byte buffer holds
    // the 10 digits of UINT32_MAX plus the NUL.
    if (uid != 0) {
        char text[16];
        snprintf(text, sizeof text, "%u", uid);
        copies.uname = huro_strdup(text);
    }
    if (token_n != 0) {
        // The token is copied with its NUL, so token_len is strlen + 1. For example, a
        // 32-character token gives 33.
        copies.token = static_cast<char *>(huro_malloc(token_n + 1));
        memcpy(copies.token, token, token_n + 1);
        copies.token_len = (uint32_t)(token_n + 1);
    }
    // Options are always handed over as a copy. Without caller options, only audio and video
    // auto-subscribe are set; every other field is zero from calloc.
    copies.options = static_cast<rtc_channel_options_t *>(huro_calloc(1, sizeof(rtc_channel_options_t)));
    if (options == nullptr) {
        RTC_LOGI(LM_API, "channel options is not set, use default value\n");
        copies.options->auto_subscribe_audio = true;
        copies.options->auto_subscribe_video = true;
    } else {
        *copies.options = *options;
    }

    int result = -1;
    uintptr_t argv[] = {(uintptr_t)&result, conn_id, (uintptr_t)&copies};
    // When the handoff fails, the copies are freed here. Once the work item has run, it has
    // already freed or handed over each copy, so a failed result needs no freeing.
    if (_call("__do_join_channel", __do_join_channel, 3, argv) < 0) {
        copies.free_all();
        return -1;
    }
    if (result != 0) {
        RTC_LOGW(LM_API, "do join channel failed, callerr=%d\n", result);
        return result;
    }
    return 0;
}

// Queued, so the call returns before the channel leaves. An unknown conn_id is never reported to
// the caller.
int velmo_rtc_leave_channel(connection_id_t conn_id)
{
    if (!_running()) return RTC_ERR_SERVICE_NOT_INITED;
    if (conn_id == VELMO_RTC_INVALID_CONNECTION_ID) {
        RTC_LOGW(LM_API, "Invalid conn_id: %u\n", conn_id);
        return _refuse(RTC_ERR_INVALID_PARAM);
    }
    RTC_LOGI(LM_API, "[ch:%u] leave channel\n", conn_id);
    const uintptr_t argv[] = {conn_id};
    return _queue("__do_leave_channel", __do_leave_channel, 1, argv) < 0 ? -1 : 0;
}

int velmo_rtc_renew_token(connection_id_t conn_id, const char *token)
{
    if (!_running()) return RTC_ERR_SERVICE_NOT_INITED;
    if (conn_id == VELMO_RTC_INVALID_CONNECTION_ID) {
        RTC_LOGW(LM_API, "Invalid conn_id: %u\n", conn_id);
        return _refuse(RTC_ERR_INVALID_PARAM);
    }
    RTC_LOGI(LM_API, "[ch:%u] renew token\n", conn_id);
    const size_t n = token != nullptr ? strlen(token) : 0;
    // Stricter than at join: a null or empty token is refused, as well as any length outside
    // 32..512.
    if (token == nullptr || n < kTokenMin || n > kTokenMax) return _refuse(RTC_ERR_INVALID_PARAM);
    auto *copy = static_cast<char *>(huro_malloc(n + 1));
    memcpy(copy, token, n + 1);
    const uintptr_t argv[] = {conn_id, (uintptr_t)copy, n + 1};
    // If queueing fails, the copy stays here and is freed. Otherwise the work item frees it.
    if (_queue("__do_renew_token", __do_renew_token, 3, argv) < 0) {
        huro_free(copy);
        return RTC_ERR_CALL_FUNC_FAILED;
    }
    return 0;
}

int velmo_rtc_mute_local_audio(connection_id_t conn_id, bool mute)
{
    // Local mutes always pass 0 as the remote uid.
    return _mute(conn_id, kMuteLocalAudio, 0, mute);
}

int velmo_rtc_mute_local_video(connection_id_t conn_id, bool mute)
{
    return _mute(conn_id, kMuteLocalVideo, 0, mute);
}

int velmo_rtc_mute_remote_audio(connection_id_t conn_id, uint32_t remote_uid, bool mute)
{
    return _mute(conn_id, kMuteRemoteAudio, remote_uid, mute);
}

int velmo_rtc_mute_remote_video(connection_id_t conn_id, uint32_t remote_uid, bool mute)
{
    return _mute(conn_id, kMuteRemoteVideo, remote_uid, mute);
}

int velmo_rtc_send_rdt_msg(connection_id_t conn_id, uint32_t peer_uid, rdt_stream_type_e type, const void *msg,
                           size_t length)
{
    // `rs` limits how often the send log line below is written.
    RTC_RATELIMIT_DEFINE(rs);
    if (!_running()) return RTC_ERR_SERVICE_NOT_INITED;
    if (conn_id == VELMO_RTC_INVALID_CONNECTION_ID) {
        RTC_LOGW(LM_API, "Invalid conn_id: %u\n", conn_id);
        return _refuse(RTC_ERR_INVALID_PARAM);
    }
    if (msg == nullptr) {
        RTC_LOGW(LM_API, "There is not any payload for rdt msg\n");
        // A null payload returns -1 without setting errno.
        return -1;
    }
    // Data messages are also held to what the peer's engine can carry and its receive buffer can take.
    const size_t limit = type == RDT_STREAM_CMD ? RDT_CMD_MSG_MAX : rdt_session_data_msg_max();
    if ((type == RDT_STREAM_CMD || type == RDT_STREAM_DATA) && length > limit) {
        // The length is clamped to UINT32_MAX only so that it prints within %u.
        RTC_LOGW(LM_API, "msg too long, %u > %u\n", (unsigned)std::min<size_t>(length, UINT32_MAX), (unsigned)limit);
        return RTC_ERR_INVALID_PARAM;
    }
    if ((unsigned)type > RDT_STREAM_DATA) {
        RTC_LOGW(LM_API, "error type\n");
        return RTC_ERR_INVALID_PARAM;
    }
    RTC_LOG_LIMITED(&rs, LM_API, RTC_LOG_INFO, "send rdt msg, conn_id=%u peer_uid=%u type=%d len=%u\n", conn_id,
                    peer_uid, (int)type, (unsigned)length);
    if (_refuse_wait_on_callback_thread("velmo_rtc_send_rdt_msg")) return RTC_ERR_INVALID_PARAM;
    int result = -1;
    // `msg` goes by pointer and is not copied. The waiting call keeps the buffer valid, and the
    // work item's result is returned directly.
    uintptr_t argv[] = {(uintptr_t)&result, conn_id, peer_uid, (uintptr_t)type, (uintptr_t)msg, length};
    if (_call("__do_send_rdt_msg", __do_send_rdt_msg, 6, argv) < 0) {
        RTC_LOGW(LM_API, "huro_mpq_call failed.\n");
        return RTC_ERR_CALL_FUNC_FAILED;
    }
    return result;
}

int velmo_rtc_get_rdt_status_info(connection_id_t conn_id, uint32_t remote_uid, rdt_status_info_t *info)
{
    if (!_running()) return RTC_ERR_SERVICE_NOT_INITED;
    if (conn_id == VELMO_RTC_INVALID_CONNECTION_ID) {
        RTC_LOGW(LM_API, "Invalid conn_id: %u\n", conn_id);
        return _refuse(RTC_ERR_INVALID_PARAM);
    }
    // A remote uid of 0 or a null info is refused without setting errno.
    if (remote_uid == 0 || info == nullptr) return RTC_ERR_INVALID_PARAM;
    if (_refuse_wait_on_callback_thread("velmo_rtc_get_rdt_status_info")) return RTC_ERR_INVALID_PARAM;
    int result = -1;
    uintptr_t argv[] = {(uintptr_t)&result, conn_id, remote_uid, (uintptr_t)info};
    if (_call("__do_get_rdt_status_info", __do_get_rdt_status_info, 4, argv) < 0) {
        RTC_LOGW(LM_API, "huro_mpq_call failed.\n");
        return RTC_ERR_CALL_FUNC_FAILED;
    }
    return result;
}

#ifdef VELMO_TESTING
// Total number of work items handed over since the process started.
unsigned long api_test_work_items(void)
{
    return s_work_items.load();
}
#endif

}  // extern "C"

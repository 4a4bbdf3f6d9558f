// The public messaging calls. Login and logout are queued; the send waits for its work item, which reads the
// caller's buffers in place.
#include <errno.h>
#include <string.h>

#include "huro_mm.h"
#include "huro_mpq.h"
#include "rtc_log.h"
#include "rtc_service.h"
#include "velmo_rtc_api.h"
#include "zyn/zyn_core.h"
#include "zyn/zyn_manager.h"

namespace {

// Both checks are needed: a service can exist while its queue handle is still none, and each
// public call checks this before it queues anything.
bool _running()
{
    return service_current() != nullptr && !huro_handle_is_none(service_queue());
}

char *_dup(const char *s)
{
    // The length counts the terminating NUL, so the copy is a complete string; a failed allocation
    // returns nullptr, which the login call checks.
    const size_t n = strlen(s) + 1;
    auto *c = static_cast<char *>(huro_malloc(n));
    if (c != nullptr) memcpy(c, s, n);
    return c;
}

// Runs on the service thread. The argv slots are uid, token and handler, in the order
// velmo_rtc_login_zyn packs them. This item owns all three heap copies and frees them on every
// path, including a repeated login and a missing service.
void __do_login_zyn(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    auto *uid = reinterpret_cast<char *>(argv[0]);
    auto *token = reinterpret_cast<char *>(argv[1]);
    auto *handler = reinterpret_cast<velmo_zyn_handler_t *>(argv[2]);
    rtc_service_t *service = service_current();
    // A second login while a manager exists only logs a warning: the first manager stays, and the
    // new arguments are just freed.
    if (service != nullptr && service->zyn_manager_handle != nullptr) {
        RTC_LOGW(LM_API, "ZYN login before, can not login again\n");
    } else if (service != nullptr) {
        zyn_manager_config_t cfg{service, handler, uid, token};
        zyn_manager_init(&cfg);
        // zyn_manager_init may leave the handle null; only a handle that was set is enabled.
        if (service->zyn_manager_handle != nullptr) zyn_manager_set_enabled(service->zyn_manager_handle, true);
        else RTC_LOGW(LM_API, "ZYN handle is NULL\n");
    }
    huro_free(uid);
    huro_free(token);
    huro_free(handler);
}

// Runs on the service thread, with no arguments.
void __do_logout_zyn(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *)
{
    rtc_service_t *service = service_current();
    zyn_manager_t *m = service != nullptr ? service->zyn_manager_handle : nullptr;
    if (m == nullptr) {
        RTC_LOGW(LM_API, "ZYN handle is NULL\n");
        return;
    }
    // The manager is disabled and stopped before zyn_manager_fini, and it is not touched after
    // fini.
    zyn_manager_set_enabled(m, false);
    zyn_manager_stop(m, "Logout");
    zyn_manager_fini(m);
}

// argv[0] points at the caller's local result, and the peer and data pointers are the caller's own
// buffers. Both stay valid only because the caller waits for this item to finish.
void __do_send_through_zyn(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    auto *result = reinterpret_cast<int *>(argv[0]);
    rtc_service_t *service = service_current();
    zyn_manager_t *m = service != nullptr ? service->zyn_manager_handle : nullptr;
    if (m == nullptr) {
        RTC_LOGW(LM_API, "ZYN is NULL\n");
        *result = zyn::kErrNotLoggedIn;
        return;
    }
    *result = zyn_manager_send_checked(m, reinterpret_cast<const char *>(argv[1]),
                                       reinterpret_cast<const void *>(argv[2]), (size_t)argv[3], (uint32_t)argv[4]);
}

}  // namespace

extern "C" {

// A return of 0 means only that the login was queued; a failed init or a repeated login is
// reported only in the log.
int velmo_rtc_login_zyn(const char *zyn_uid, const char *zyn_token, const velmo_zyn_handler_t *event_handler)
{
    // Tokens reach a log line only masked.
    RTC_LOGI(LM_API, "Login ZYN zyn_uid[%s] zyn_token[%s]\n", zyn_uid != nullptr ? zyn_uid : "",
             RTC_LOG_SECRET_STR(zyn_token));
    if (zyn_uid == nullptr || event_handler == nullptr) {
        RTC_LOGW(LM_API, "Input args zyn_uid[%p] or event_handler[%p] is NULL\n", (const void *)zyn_uid,
                 (const void *)event_handler);
        return -1;
    }
    if (!_running()) {
        RTC_LOGW(LM_API, "service has not been inited\n");
        return RTC_ERR_SERVICE_NOT_INITED;
    }
    // strnlen stops one byte past the limit, so it never scans a long or unterminated uid. A uid
    // of exactly kUserIdMax bytes passes; one of kUserIdMax+1 bytes is refused.
    if (strnlen(zyn_uid, zyn::kUserIdMax + 1) > zyn::kUserIdMax) {
        RTC_LOGW(LM_API, "Length of zyn_uid should less than 64 bytes\n");
        return RTC_ERR_INVALID_PARAM;
    }
    char *uid = _dup(zyn_uid);
    // A null token is allowed and reaches the login item as null.
    char *token = zyn_token != nullptr ? _dup(zyn_token) : nullptr;
    // The three slots are copied here, so the caller's table need not outlive the call.
    auto *handler = static_cast<velmo_zyn_handler_t *>(huro_malloc(sizeof(velmo_zyn_handler_t)));
    // A null token counts as a failed copy only when a token was actually given.
    if (uid == nullptr || (zyn_token != nullptr && token == nullptr) || handler == nullptr) {
        errno = ENOMEM;
        RTC_LOGW(LM_API, "Malloc failed\n");
        huro_free(uid);
        huro_free(token);
        huro_free(handler);
        return RTC_ERR_NO_MEMORY;
    }
    *handler = *event_handler;
    const uintptr_t argv[] = {(uintptr_t)uid, (uintptr_t)token, (uintptr_t)handler};
    // If queuing fails, the login item never runs, so its three copies are freed here.
    if (huro_mpq_queue_argv(service_queue(), HURO_HANDLE_NONE, HURO_HANDLE_NONE, "__do_login_zyn", __do_login_zyn, 3,
                            argv) < 0) {
        huro_free(uid);
        huro_free(token);
        huro_free(handler);
        return RTC_ERR_CALL_FUNC_FAILED;
    }
    return 0;
}

int velmo_rtc_logout_zyn(void)
{
    RTC_LOGI(LM_API, "Logout zyn\n");
    // As with login, 0 means the logout was queued, not that it has run.
    if (!_running()) return RTC_ERR_SERVICE_NOT_INITED;
    if (huro_mpq_queue_argv(service_queue(), HURO_HANDLE_NONE, HURO_HANDLE_NONE, "__do_logout_zyn", __do_logout_zyn,
                            0, nullptr) < 0)
        return RTC_ERR_CALL_FUNC_FAILED;
    return 0;
}

int velmo_rtc_send_zyn_data(const char *peer_id, const void *data, size_t data_len, uint32_t msg_id)
{
    RTC_LOGI(LM_API, "Send zyn data peer_id[%s] msg_id=%u data_len[%zu]\n", peer_id != nullptr ? peer_id : "", msg_id,
             data_len);
    // An empty peer_id or zero-length data is refused before the service is checked.
    if (peer_id == nullptr || peer_id[0] == '\0' || data == nullptr || data_len == 0) {
        RTC_LOGW(LM_API, "peer_id[%p], data[%p], data_len[%zu]\n", (const void *)peer_id, data, data_len);
        errno = EINVAL;
        return RTC_ERR_INVALID_PARAM;
    }
    if (!_running()) {
        RTC_LOGW(LM_API, "service has not been inited\n");
        return RTC_ERR_SERVICE_NOT_INITED;
    }
    // The callback thread must not wait for the service thread, which may be waiting for room in its queue.
    if (service_on_callback_thread()) {
        RTC_LOGW(LM_API, "velmo_rtc_send_zyn_data is not allowed inside a callback\n");
        errno = EINVAL;
        return RTC_ERR_INVALID_PARAM;
    }
    int result = -1;
    // msg_id is widened into a uintptr_t slot, and the send item narrows it back to uint32_t.
    uintptr_t argv[] = {(uintptr_t)&result, (uintptr_t)peer_id, (uintptr_t)data, (uintptr_t)data_len, msg_id};
    if (huro_mpq_call_argv(service_queue(), HURO_HANDLE_NONE, "__do_send_through_zyn", __do_send_through_zyn, 5,
                           argv) < 0)
        return RTC_ERR_CALL_FUNC_FAILED;
    // result holds the value the send item wrote: either the return of zyn_manager_send_checked or
    // kErrNotLoggedIn.
    return result;
}

}  // extern "C"

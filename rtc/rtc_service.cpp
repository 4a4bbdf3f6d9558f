/*
 * Starts, runs and stops one RTC service on its own message queue, and gives other threads a way
 * to reach it. rtc_init_async claims rtc_q with a placeholder through a compare-exchange. It then
 * creates the queue with __rtc_service_thread_init and __rtc_service_thread_fini as its init and
 * fini routines. The init routine builds the service record, its callback queue, its servers, its
 * sockets and a periodic timer. It publishes the record in the_service only after every required
 * step has succeeded, and a failed step unwinds the unpublished record through _service_destroy.
 * rtc_fini_sync swaps rtc_q back to none and destroys the queue. Other threads read the_service,
 * rtc_q and s_cb_q only through atomics, and the channel lookups here take no lock of their own.
 */
#include "rtc_service.h"

#include <errno.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <string.h>

#include <atomic>
#include <initializer_list>

#include "huro_log.h"
#include "huro_marshalling.h"
#include "huro_mm.h"
#include "huro_mpq.h"
#include "huro_mpq_timer.h"
#include "huro_sys.h"
#include "huro_time.h"
#include "kovra/kovra_server.h"
#include "rtc_callback_queue.h"
#include "quon_domain_manager.h"
#include "rtc_ap.h"
#include "rtc_channel.h"
#include "net_common.h"
#include "rtc_log.h"
#include "rtc_param_helper.h"
#include "rtc_service_timer.h"
#include "rtc_service_transport.h"
#include "rtc_version.h"
#include "rsfec/rsfec.h"
#include "net_client/net_client.h"
#include "transport/rtc_transport.h"
#include "rtc_user.h"
#include "video_stream.h"
#include "zyn/zyn_manager.h"

namespace {

// Name given to huro_mpq_create for the service queue.
constexpr const char *kServiceQueueName = "VelmoRTC";
constexpr const char *kHuroBranch = "Unknown_Branch";
constexpr const char *kHuroCommit = "Unknown_Commit";
// rtc_q while a start creates the queue: not -1, and never a real handle (bit 15 set means none).
constexpr huro_mpq_t kStartingQ = (huro_mpq_t)0xFFFF8000u;

// Set only at the end of a successful start, and cleared under the channel write lock just before
// the record is freed.
std::atomic<rtc_service_t *> the_service{nullptr};
// Holds HURO_HANDLE_NONE when idle, kStartingQ while rtc_init_async is creating the queue, and the
// real handle after that; only a swap from none can start a service.
std::atomic<huro_mpq_t> rtc_q{HURO_HANDLE_NONE};
// The running service's callback queue, for the callback-thread test on application threads.
std::atomic<huro_mpq_t> s_cb_q{HURO_HANDLE_NONE};
// Process-wide copy of the ban, so it can be read without a service; each start clears it.
std::atomic<bool> s_banned{false};
// Relaxed counters: they are only counted and read, and order nothing else.
std::atomic<uint32_t> n_audio_send_failed{0};
std::atomic<uint32_t> n_video_send_failed{0};

#ifdef VELMO_TESTING
// Start step that __rtc_service_thread_init should fail on purpose; 0 matches no step.
std::atomic<int> s_fail_step{0};
std::atomic<int> s_queue_max{SERVICE_QUEUE_MAX};
int _service_queue_max()
{
    return s_queue_max.load();
}
bool _test_fails(int step)
{
    return s_fail_step.load() == step;
}
#else
// In normal builds the step names exist only so the calls compile, and the constant false removes
// the failure branches.
enum { SERVICE_TEST_FAIL_CBQ = 1, SERVICE_TEST_FAIL_TIMER = 2, SERVICE_TEST_FAIL_NET_SUBSCRIBE = 3 };
constexpr bool _test_fails(int)
{
    return false;
}
int _service_queue_max()
{
    return SERVICE_QUEUE_MAX;
}
#endif

void _init_list(rtc_list_t *list)
{
    INIT_LIST_HEAD(&list->head);
    list->count = 0;
}

char *_strdup_or_null(const char *s)
{
    return s != nullptr ? huro_strdup(s) : nullptr;
}

// argv[0] carries the service pointer given to huro_mpq_set_timer.
void _service_timer_tick(huro_timer_t, const huro_ts_t *, uintptr_t argc, uintptr_t *argv)
{
    if (argc < 1) return;
    service_timer_step(reinterpret_cast<rtc_service_t *>(argv[0]));
}

void _service_set_device_id(rtc_service_t *service, const rtc_service_option_t *opt)
{
    // The last byte of product_id not being NUL means the copy below loses its final character
    // when that byte is forced to NUL.
    if (opt->product_id[SERVICE_DEVICE_ID_LEN - 1] != '\0') {
        RTC_LOGW(LM_MIN, "Input device_id is more than 63 , the length is %d, will truncate it\n",
                 (int)strnlen(opt->product_id, sizeof opt->product_id));
    }
    if (opt->product_id[0] != '\0') {
        // Copies the full SERVICE_DEVICE_ID_LEN bytes; an empty product_id uses the OS version
        // string instead.
        memcpy(service->device_id, opt->product_id, SERVICE_DEVICE_ID_LEN);
    } else if (huro_os_version(service->device_id, sizeof service->device_id) < 0) {
        RTC_LOGC(LM_MIN, "huro_os_version: errno %d\n", errno);
    }
    service->device_id[SERVICE_DEVICE_ID_LEN - 1] = '\0';
}

void _log_build_info(const rtc_service_t *service)
{
    RTC_LOGC(LM_MIN, "PACKAGE_INFO: %s\n", "nuvik-std-linux-" __DATE__);
    RTC_LOGC(LM_MIN, "Version %s built @ %s %s\n", VELMO_SDK_VERSION, __DATE__, __TIME__);
    RTC_LOGC(LM_MIN, "HURO Git b: %s c: %s, SDK Git b: %s c: %s\n", kHuroBranch, kHuroCommit, rtc_get_git_branch(),
             rtc_get_git_commit());
    RTC_LOGC(LM_MIN, "Hardware model: %s\n", service->device_id);
}

void _free_log_cfg(rtc_service_t *service)
{
    // Both strings were duplicated at start, so they belong to the service.
    huro_free(const_cast<char *>(service->log_cfg.log_path));
    huro_free(const_cast<char *>(service->log_cfg.log_tag));
    service->log_cfg.log_path = nullptr;
    service->log_cfg.log_tag = nullptr;
}

template <typename F, typename... Args>
void _step(F f, Args... args)
{
    if (f != nullptr) f(args...);
}

// The shut-down order; also undoes a start-up that failed before the service was published, where each
// step finds only what the start-up got to.
void _service_destroy(rtc_service_t *service)
{
    RTC_LOGC(LM_MIN, "rtc service destruct ing...\n");
    // Killed first so that no later tick reaches a record being torn down.
    if (!huro_handle_is_none(service->timer)) {
        huro_mpq_kill_timer(service->timer);
        service->timer = HURO_HANDLE_NONE;
    }
    service->net_monitored = false;
    // Set only when the subscription succeeded, so a start that failed earlier skips the
    // unsubscribe; a failed unsubscribe is treated as a bug.
    if (service->net_subscribed) {
        service->net_subscribed = false;
        if (huro_subscribe_net_events(nullptr, nullptr) < 0) {
            RTC_LOGE(LM_MIN, "err %d\n", errno);
            HURO_BUG();
        }
    }
    // Each channel is unlinked under the write lock, with its count kept in step, and deleted
    // after the lock is released.
    while (!list_empty(&service->channels.head)) {
        rtc_channel_t *ch = list_first_entry(&service->channels.head, rtc_channel_t, node);
        service_channels_write_lock();
        list_del(&ch->node);
        service->channels.count--;
        service_channels_write_unlock();
        service_delete_channel(service, ch);
    }
    __service_destroy_sockets(service);
    zyn_manager_fini(service->zyn_manager_handle);
    RTC_LOGC(LM_MIN, "pre destroy callback q\n");
    service_cbq_destroy(service->cb_q);
    // Cleared together with the queue, so service_on_callback_thread answers false from here on.
    s_cb_q.store(HURO_HANDLE_NONE);
    service->cb_q = HURO_HANDLE_NONE;
    RTC_LOGC(LM_MIN, "aft destroy callback q\n");
    __cleanup_ap_servers(service);
    __service_cleanup_all_wanips(service);
    huro_fini_typed_obj(&huro_dynamic_string_type, &service->isp);
    FecFinish();
    service_free_recycled_video_streams(service);
    service_free_recycled_channels(service);
    service_free_recycled_users(service);
    service_cleanup_kovra_lbs_servers(service);
    service_cleanup_kovra_servers(service);
    kovra_service_fini(service, &service->kovra);
    service_rtc_kovra_lbs_server_delete(service);
    service_cfg_fini();
    param_helper_mod_fini(service);
    service_predef_ips_destroy(service);
    // Detaches the transport layer's route-family hook before the transport manager is shut down.
    service_get_af_by_def_rt_hook = nullptr;
    transport_mgr_fini(service);
    service_dns_manager_fini();
    RTC_LOGC(LM_MIN, "rtc service destruct done...\n");
    // The log closes before its path and tag are freed, since it was opened with this config.
    __service_fini_log();
    _free_log_cfg(service);
    huro_free(service->app_id);
    // Units that run during the shut-down still find the service; a failed start never published it. The
    // send calls read the published service under the channel guard: once it is withdrawn under the write
    // side, no reader still holds it when it is freed.
    service_channels_write_lock();
    if (service_current() == service) the_service.store(nullptr, std::memory_order_release);
    service_channels_write_unlock();
    huro_free(service);
    huro_shrink_resources();
}

}  // namespace

extern "C" {

rtc_service_t *service_current(void)
{
    // Acquire pairs with the release store that publishes the service, so a reader sees a fully
    // built record.
    return the_service.load(std::memory_order_acquire);
}

huro_mpq_t service_queue(void)
{
    return rtc_q.load(std::memory_order_acquire);
}

bool service_on_callback_thread(void)
{
    const huro_mpq_t cb_q = s_cb_q.load(std::memory_order_acquire);
    // A thread counts as the callback thread only while a service has a callback queue and that
    // queue is running the thread.
    return !huro_handle_is_none(cb_q) && huro_mpq_this() == cb_q;
}

// Returns 0 once the queue exists, -1 with EINVAL for a null handler, -20 while a service is
// starting or running, and -1 with the queue's errno when queue creation fails.
int rtc_init_async(const char *app_id, const velmo_rtc_event_handler_t *event_handler, rtc_service_option_t *option)
{
    huro_ctor();
    if (event_handler == nullptr) {
        errno = EINVAL;
        return -1;
    }
    huro_mpq_t expected = HURO_HANDLE_NONE;
    // A second caller finds kStartingQ or a real handle instead of none, and gets -20 with the
    // running service untouched.
    if (!rtc_q.compare_exchange_strong(expected, kStartingQ)) return -20;

    rtc_service_thread_arg arg{};
    arg.app_id = app_id;
    arg.event_handler = event_handler;
    if (option != nullptr) {
        arg.service_opt = *option;
    } else {
        // Without options every field stays zeroed by arg{} except the area, which is set to
        // global.
        arg.service_opt.area_code = (uint32_t)AREA_CODE_GLOB;
    }
    const huro_mpq_t q = huro_mpq_create(SERVICE_QUEUE_PRI, _service_queue_max(), kServiceQueueName,
                                         __rtc_service_thread_init, __rtc_service_thread_fini, &arg);
    if (huro_handle_is_none(q)) {
        const int err = errno;
        // Releases the claim so a later call can try again, keeping the creation errno for the
        // caller.
        rtc_q.store(HURO_HANDLE_NONE);
        errno = err;
        return -1;
    }
    rtc_q.store(q, std::memory_order_release);
    return 0;
}

int rtc_fini_sync(void)
{
    huro_mpq_t q = rtc_q.load(std::memory_order_acquire);
    // Returns -33 with EINVAL when nothing runs, while a start holds kStartingQ (which reads as
    // none), or when another caller won the swap.
    if (huro_handle_is_none(q) || !rtc_q.compare_exchange_strong(q, HURO_HANDLE_NONE)) {
        errno = EINVAL;
        return -33;
    }
    return huro_mpq_destroy_wait(q) < 0 ? -1 : 0;
}

// Runs on the new service queue; returns -1 with errno after unwinding a failed required step, and
// 0 after publishing.
int __rtc_service_thread_init(void *p)
{
    auto *arg = static_cast<rtc_service_thread_arg *>(p);
    const huro_ts_t start_ts = huro_tick_now();

    // A service still published is only logged, not freed.
    if (rtc_service_t *old = service_current()) RTC_LOGC(LM_MIN, "Service should be NULL, but is %p\n", (void *)old);

    auto *service = static_cast<rtc_service_t *>(huro_calloc(1, sizeof(rtc_service_t)));
    // The zeroed allocation already clears flags such as net_subscribed; the two handles are set
    // to none explicitly.
    service->cb_q = HURO_HANDLE_NONE;
    service->timer = HURO_HANDLE_NONE;
    // Every list before anything can fail: the clean-up of a failed start walks them all.
    for (rtc_list_t *list : {&service->channels, &service->free_channels, &service->ap_servers,
                             &service->to_ap_wanips, &service->to_drem_wanips, &service->client_wanips,
                             &service->channels_need_to_join, &service->kovra_lbs_servers, &service->kovra_servers,
                             &service->free_rtc_users, &service->free_user_video_streams})
        _init_list(list);

    // Resets the process-wide config record, which service->cfg then points at, so each start
    // begins from defaults.
    service_cfg_init();
    service->cfg = service_cfg_current();
    param_helper_mod_init(service);

    const rtc_service_option_t *opt = &arg->service_opt;
    service->log_cfg = opt->log_cfg;
    service->log_cfg.log_path =
        opt->log_cfg.log_path != nullptr ? huro_strdup(opt->log_cfg.log_path) : huro_get_data_path();
    service->log_cfg.log_tag = _strdup_or_null(opt->log_cfg.log_tag);
    if (__service_init_log(&service->log_cfg) < 0) RTC_LOGE(LM_MIN, "Failed to init log\n");

    service->app_id = _strdup_or_null(arg->app_id);
    // An area code of 0, given or defaulted, falls back to the global area.
    service->area = opt->area_code != 0 ? opt->area_code : (uint32_t)AREA_CODE_GLOB;
    service->use_string_uid = false;
    _service_set_device_id(service, opt);
    service->domain_limit = opt->domain_limit;
    s_banned.store(false);
    service->last_netdown_ts = start_ts;
    service->network_type = service->cfg->network_type;

    if (huro_get_uuid(service->service_uuid, sizeof service->service_uuid) < 0)
        RTC_LOGC(LM_MIN, "huro_get_uuid: errno %d\n", errno);
    RTC_LOGN(LM_MIN, "Service uuid[%s]\n", service->service_uuid);

    // Without the callback queue no event could ever reach the application: the start fails.
    service->cb_q = _test_fails(SERVICE_TEST_FAIL_CBQ) ? (errno = ENOMEM, HURO_HANDLE_NONE) : service_cbq_create();
    if (huro_handle_is_none(service->cb_q)) {
        const int err = errno;
        RTC_LOGC(LM_MIN, "Failed to create Cbq, err %d\n", err);
        _service_destroy(service);
        errno = err;
        return -1;
    }
    // Published before the rest of the start, so the callback-thread test works from this point
    // on.
    s_cb_q.store(service->cb_q, std::memory_order_release);
    _log_build_info(service);

    service_predef_ips_create(service);
    // FEC is set up only when enabled, while _service_destroy always calls FecFinish.
    if (service->cfg->fec_config.enable) FecInit();
    // Start interval of 2000 ms; each timer tick while the network is down doubles it below the
    // maximum, for example 2000, 4000, then 8000.
    service->resolve_dns_interval = 2000;
    service->handler = *arg->event_handler;

    service->multi_wanip = 0;

    // Keeps a resolver already chosen through service_set_dns_resolve_func, and otherwise uses
    // UDP.
    if (netc_resolve_host_async == nullptr) netc_resolve_host_async = huro_udp_resolve_host_async;
    // The protocol layer reads and sets the network type (login detail 2) through this slot.
    quon_service_network_type_slot = [](rtc_service *s) -> int32_t * { return &s->network_type; };
    // The transport layer sits below the service: it learns the route family through its hook.
    if (transport_mgr_init(service) != 0) RTC_LOGE(LM_MIN, "transport manager init failed\n");
    service_get_af_by_def_rt_hook = service_get_af_by_def_rt;
    // The DNS manager exists only under a domain limit.
    if (service->domain_limit) service_dns_manager_init();
    service_add_static_ap_servers(service);
    service_rtc_kovra_lbs_server_new(service);
    service_add_static_kovra_lbs_servers(service);
    service->used_kovra = nullptr;
    service_add_static_kovra_servers(service);
    kovra_service_init(service, &service->kovra);

    // On failure the route stays invalid, and service_get_af_by_def_rt then answers AF_INET.
    if (huro_get_default_rt(&service->def_rt) <= 0) RTC_LOGC(LM_MIN, "get default route failed, errno=%d\n", errno);
    const int sub = _test_fails(SERVICE_TEST_FAIL_NET_SUBSCRIBE)
                        ? (errno = EPERM, -1)
                        : huro_subscribe_net_events(rtc_service_handle_net_events, service);
    if (sub < 0) {
        RTC_LOGC(LM_MIN, "subscribe_net_events failed, and assume that the Internet is always available, err %d\n",
                 errno);
        // Unmonitored, the service trusts net_available, which is set true just below.
        service->net_monitored = false;
    } else {
        service->net_monitored = true;
        service->net_subscribed = true;
    }
    service->net_available = true;

    __service_create_sockets_according_to_def_rts(service);
    rtc_kovra_lbs_get_kovra_addr(service, service->rtc_kovra_lbs);

    // Without the timer no pending join would ever be retried: the start fails.
    RTC_LOGN(LM_MIN, "huro_mpq_set_timer __service_on_timer\n");
    // The timer's single argument is the service, which _service_timer_tick reads back.
    service->timer =
        _test_fails(SERVICE_TEST_FAIL_TIMER)
            ? (errno = ENOMEM, HURO_HANDLE_NONE)
            : huro_mpq_set_timer(SERVICE_TIMER_INTERVAL_MS, _service_timer_tick, nullptr, 1, (uintptr_t)service);
    if (huro_handle_is_none(service->timer)) {
        const int err = errno;
        RTC_LOGC(LM_MIN, "Failed to create timer\n");
        _service_destroy(service);
        errno = err;
        return -1;
    }

    // Last step, so service_current returns a service only once every required part exists.
    the_service.store(service, std::memory_order_release);
    return 0;
}

void __rtc_service_thread_fini(void *)
{
    rtc_service_t *service = service_current();
    // A failed start destroyed its own record and never published it, so nothing is left to do.
    if (service == nullptr) return;
    _service_destroy(service);
}

int service_is_uuid_valid(const char *uuid)
{
    rtc_service_t *service = service_current();
    if (service == nullptr || uuid == nullptr) return 0;
    // Compares at most SERVICE_UUID_LEN characters and answers 1 or 0; no service or a null uuid
    // gives 0.
    return strncmp(uuid, service->service_uuid, SERVICE_UUID_LEN) == 0 ? 1 : 0;
}

int service_task_queue_num(void)
{
    const huro_mpq_t q = service_queue();
    // No queue, including while a start holds kStartingQ, counts as zero tasks; a negative library
    // count also gives 0.
    if (huro_handle_is_none(q)) return 0;
    const int n = huro_mpq_queued_count(q);
    return n < 0 ? 0 : n;
}

int service_audio_send_failed_num(void)
{
    return (int)n_audio_send_failed.load(std::memory_order_relaxed);
}
int service_video_send_failed_num(void)
{
    return (int)n_video_send_failed.load(std::memory_order_relaxed);
}
void service_count_audio_send_failed(void)
{
    n_audio_send_failed.fetch_add(1, std::memory_order_relaxed);
}
void service_count_video_send_failed(void)
{
    n_video_send_failed.fetch_add(1, std::memory_order_relaxed);
}

void service_set_banned(rtc_service_t *service)
{
    service->is_banned = true;
    s_banned.store(true, std::memory_order_release);
}

bool service_is_banned(void)
{
    return s_banned.load(std::memory_order_acquire);
}

// This and the lookups below return the first match in channel order, or null.
rtc_channel_t *service_find_channel_by_conn_id(rtc_service_t *service, connection_id_t conn_id)
{
    struct list_head *pos;
    list_for_each(pos, &service->channels.head)
    {
        rtc_channel_t *ch = list_entry(pos, rtc_channel_t, node);
        if (ch->conn_id == conn_id) return ch;
    }
    return nullptr;
}

rtc_channel_t *service_find_channel_by_name_uid(rtc_service_t *service, const char *cname, user_id_t uid)
{
    struct list_head *pos;
    list_for_each(pos, &service->channels.head)
    {
        rtc_channel_t *ch = list_entry(pos, rtc_channel_t, node);
        // A null name on either side never matches.
        if (ch->uid == uid && ch->name != nullptr && cname != nullptr && strcmp(ch->name, cname) == 0) return ch;
    }
    return nullptr;
}

rtc_channel_t *service_find_channel_by_name(rtc_service_t *service, const char *channel)
{
    struct list_head *pos;
    list_for_each(pos, &service->channels.head)
    {
        rtc_channel_t *ch = list_entry(pos, rtc_channel_t, node);
        if (ch->name != nullptr && channel != nullptr && strcmp(ch->name, channel) == 0) return ch;
    }
    return nullptr;
}

rtc_channel_t *service_find_channel_by_cid(rtc_service_t *service, cid_t cid)
{
    struct list_head *pos;
    list_for_each(pos, &service->channels.head)
    {
        rtc_channel_t *ch = list_entry(pos, rtc_channel_t, node);
        if (ch->cid == cid) return ch;
    }
    return nullptr;
}

bool service_check_is_local_user(rtc_service_t *service, user_id_t uid)
{
    struct list_head *pos;
    list_for_each(pos, &service->channels.head)
    {
        // True when any channel is joined under that uid, whatever its name.
        if (list_entry(pos, rtc_channel_t, node)->uid == uid) return true;
    }
    return false;
}

void service_add_pending_channel(rtc_channel_t *ch)
{
    rtc_service_t *service = ch->service;
    // A channel already pending is moved to the tail rather than linked twice, so the count keeps
    // matching the list; node2 must be an empty list when the channel is not pending.
    if (!list_empty(&ch->node2)) {
        list_del_init(&ch->node2);
        service->channels_need_to_join.count--;
    }
    list_add_tail(&ch->node2, &service->channels_need_to_join.head);
    service->channels_need_to_join.count++;
    // Any channel timer is cancelled and the interval reset, so the join is retried only from the
    // service timer.
    if (!huro_handle_is_none(ch->timer)) huro_mpq_cancel_timer(ch->timer);
    ch->timer_interval = 0;
    channel_set_state(ch, cst_call);
    RTC_LOGC(LM_MIN, "[%s] Add ch to pending list\n", ch->name_id);
}

void service_set_dns_resolve_func(SocketType type)
{
    const bool tcp = type == kSockTcp;
    // Any type other than TCP selects the UDP resolver.
    netc_resolve_host_async = tcp ? huro_tcp_resolve_host_async : huro_udp_resolve_host_async;
    RTC_LOG0(RTC_LOG_CRIT, "[dns] Service Set dns resolver type %s\n", tcp ? "tcp" : "udp");
}

bool service_proxy_enabled(const rtc_service_t *service)
{
    // The kit has no proxy support.
    (void)service;
    return false;
}

bool service_is_network_available(void)
{
    rtc_service_t *service = service_current();
    // Without a service the network is assumed up; a monitored service asks the library each time.
    if (service == nullptr) return true;
    if (service->net_monitored) return huro_network_is_down() == 0;
    return service->net_available;
}

int service_get_af_by_def_rt(void)
{
    rtc_service_t *service = service_current();
    // For example, IPv4 invalid and IPv6 valid gives AF_INET6; both invalid logs an error and
    // gives AF_INET, as does a valid IPv4 route.
    if (service == nullptr || !huro_def_rt_valid(&service->def_rt)) return AF_INET;
    const bool v4 = huro_rt_valid(&service->def_rt.IPv4) != 0;
    const bool v6 = huro_rt_valid(&service->def_rt.IPv6) != 0;
    if (!v4 && v6) return AF_INET6;
    if (!v4 && !v6) RTC_LOGE(LM_MIN, "def rt is invalid\n");
    return AF_INET;
}

#ifdef VELMO_TESTING
void service_test_fail_step(int step)
{
    s_fail_step.store(step);
}

void service_test_set_queue_max(int max)
{
    // A value of 0 or less restores SERVICE_QUEUE_MAX.
    s_queue_max.store(max > 0 ? max : SERVICE_QUEUE_MAX);
}

namespace {
void _test_run_on_service(const huro_ts_t *, huro_refobj_t, uintptr_t argc, uintptr_t *argv)
{
    if (argc < 2) return;
    auto f = reinterpret_cast<void (*)(rtc_service_t *, void *)>(argv[0]);
    // argv[0] is the function and argv[1] its argument; the service passed may be null if none is
    // published.
    f(service_current(), reinterpret_cast<void *>(argv[1]));
}
}  // namespace

int service_test_run(void (*f)(rtc_service_t *service, void *arg), void *arg)
{
    const huro_mpq_t q = service_queue();
    // Gives -1 when no queue runs, including during a start; otherwise returns huro_mpq_call's
    // result.
    if (huro_handle_is_none(q)) return -1;
    return huro_mpq_call(q, HURO_HANDLE_NONE, "service_test_run", _test_run_on_service, 2, (uintptr_t)f,
                         (uintptr_t)arg);
}
#endif

}  // extern "C"

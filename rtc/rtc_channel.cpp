/*
 * Creates, resets and recycles the channels of a service. A new channel comes from the service's
 * free list or the heap, is wiped, is given a connection id that no live channel holds, and is
 * linked into the service's channel list under a process-wide read-write lock. State and flags are
 * read and written atomically, so other threads can poll them. Cleanup returns a channel to its
 * initial state, drops its join-queue entry and timer, and frees its names and byte buffers.
 * Deletion then keeps the channel for reuse, up to a limit, or frees it.
 */
#include "rtc_channel.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "huro_marshalling.h"
#include "huro_mm.h"
#include "huro_mpq_timer.h"
#include "huro_sys.h"
#include "rtc_channel_join.h"
#include "rtc_log.h"

namespace {

// One lock covers the channel lists of every service in the process: creation and cleanup take it
// to write, and readers take it through service_channels_read_lock.
pthread_rwlock_t s_channels_lock = PTHREAD_RWLOCK_INITIALIZER;

// Indexed by the numeric cst_t value, so the order of these names must follow the state values.
constexpr const char *kStateNames[] = {"INIT", "CALL", "WAIT_CCGA_RES", "WAIT_LOGIN_RES", "JOINED"};
constexpr connection_id_t kConnIdLast = 0xFFFFFFFEu;

connection_id_t _next_conn_id(connection_id_t id)
{
    // Example: 5 gives 6, and 0xFFFFFFFE or above gives 1, so 0 and 0xFFFFFFFF are never produced.
    return id >= kConnIdLast ? 1 : id + 1;
}

bool _conn_id_in_use(rtc_service_t *service, connection_id_t id)
{
    struct list_head *pos;
    list_for_each(pos, &service->channels.head)
    {
        if (list_entry(pos, rtc_channel_t, node)->conn_id == id) return true;
    }
    return false;
}

// Ids count up from 1 and wrap after 0xFFFFFFFE; an id still held by a live channel is skipped. With at
// most 1024 channels the scan ends after at most 1025 candidates.
connection_id_t _alloc_conn_id(rtc_service_t *service)
{
    connection_id_t id = _next_conn_id(service->conn_id_inc);
    while (_conn_id_in_use(service, id)) id = _next_conn_id(id);
    // The chosen id is stored so that the next search starts after it rather than at 1.
    service->conn_id_inc = id;
    return id;
}

void _fini_bytes(quon_bytes_t *bytes)
{
    huro_fini_typed_obj(&huro_dynamic_bytes_type, bytes);
}

void _init_list(rtc_list_t *list)
{
    INIT_LIST_HEAD(&list->head);
    list->count = 0;
}

// The units below the channel (crypto, pacer, congestion control) read it through their hooks, installed
// when the library is loaded, before any service can start.
__attribute__((constructor)) void _channel_units_load()
{
    channel_install_hooks();
}

}  // namespace

extern "C" {

const char *channel_cst_name(cst_t state)
{
    const unsigned st = (unsigned)state;
    // The unsigned cast makes a negative state fail the bound check as well, which yields "ST.?".
    return st < sizeof kStateNames / sizeof kStateNames[0] ? kStateNames[st] : "ST.?";
}

const char *channel_state_name(const rtc_channel_t *ch)
{
    // Out-of-range names are formatted into this one static buffer, so each call overwrites the
    // text returned by the previous one.
    static char unknown[16];
    const unsigned st = (unsigned)ch->state;
    if (st < sizeof kStateNames / sizeof kStateNames[0]) return kStateNames[st];
    snprintf(unknown, sizeof unknown, "ST.%d", (int)ch->state);
    return unknown;
}

cst_t channel_get_state(const rtc_channel_t *ch)
{
    // These acquire loads pair with the release stores below, so a thread that sees a new state
    // also sees the writes made before it was set.
    return __atomic_load_n(&ch->state, __ATOMIC_ACQUIRE);
}

uint32_t channel_get_flags(const rtc_channel_t *ch)
{
    return __atomic_load_n(&ch->flags, __ATOMIC_ACQUIRE);
}

void channel_set_state(rtc_channel_t *ch, cst_t state)
{
    __atomic_store_n(&ch->state, state, __ATOMIC_RELEASE);
}

void channel_set_flags(rtc_channel_t *ch, uint32_t flags)
{
    __atomic_store_n(&ch->flags, flags, __ATOMIC_RELEASE);
}

void channel_init_structs(rtc_channel_t *ch)
{
    // node2 starts self-linked, so list_empty tells cleanup whether the channel is queued in
    // channels_need_to_join.
    INIT_LIST_HEAD(&ch->node2);
    _init_list(&ch->drem_servers);
    _init_list(&ch->video_stream_q);
    _init_list(&ch->rtc_users);
    _init_list(&ch->rtc_users_offline);
    ch->timer_mgr.id_inc = 0;
    _init_list(&ch->timer_mgr.timers);
    // HURO_HANDLE_NONE means no timer is running, and cleanup only kills a timer that is not none.
    ch->timer = HURO_HANDLE_NONE;
    ch->fec_config = service_cfg_fec_config();
    channel_statistic_init(&ch->stat);
}

void channel_regen_sid(rtc_channel_t *ch)
{
    if (huro_get_uuid(ch->session_uuid, sizeof ch->session_uuid) < 0)
        RTC_LOGE(LM_MIN, "[%s] huro_get_uuid: errno %d\n", ch->name_id, errno);
    ch->session_uuid_is_seted = true;
    RTC_LOGD(LM_MIN, "[%s] Channel session uuid[%s]\n", ch->name_id, ch->session_uuid);
}

void channel_clear_sid(rtc_channel_t *ch)
{
    if (ch == nullptr) return;
    memset(ch->session_uuid, 0, sizeof ch->session_uuid);
    ch->session_uuid_is_seted = false;
}

int64_t channel_elapsed(const rtc_channel_t *ch, const huro_ts_t *now_p)
{
    if (ch == nullptr || now_p == nullptr) return -1;
    // A now at or before create_ts gives 0, never a negative span; -1 only marks a missing
    // argument. Example: create_ts 1000 and now 1250 give 250.
    return *now_p > ch->create_ts ? (int64_t)(*now_p - ch->create_ts) : 0;
}

rtc_channel_t *service_create_channel(rtc_service_t *service)
{
    rtc_channel_t *ch;
    if (!list_empty(&service->free_channels.head)) {
        ch = list_first_entry(&service->free_channels.head, rtc_channel_t, node);
        list_del(&ch->node);
        service->free_channels.count--;
    } else {
        ch = static_cast<rtc_channel_t *>(huro_malloc(sizeof *ch));
    }
    // Whether the channel is recycled or new, the memset wipes every field, so nothing from a
    // previous use survives.
    memset(ch, 0, sizeof *ch);
    ch->service = service;
    // The id is picked before this channel is linked, so the in-use scan cannot match the channel
    // itself.
    ch->conn_id = _alloc_conn_id(service);
    snprintf(ch->name_id, sizeof ch->name_id, "ch:%u", ch->conn_id);
    ch->state = cst_init;
    channel_init_structs(ch);
    service_channels_write_lock();
    list_add_tail(&ch->node, &service->channels.head);
    service->channels.count++;
    service_channels_write_unlock();
    return ch;
}

static void _channel_cleanup(rtc_channel_t *ch);

void service_channels_read_lock(void)
{
    pthread_rwlock_rdlock(&s_channels_lock);
}

void service_channels_read_unlock(void)
{
    pthread_rwlock_unlock(&s_channels_lock);
}

void service_channels_write_lock(void)
{
    pthread_rwlock_wrlock(&s_channels_lock);
}

void service_channels_write_unlock(void)
{
    pthread_rwlock_unlock(&s_channels_lock);
}

void channel_cleanup(rtc_channel_t *ch)
{
    if (ch == nullptr) return;
    service_channels_write_lock();
    _channel_cleanup(ch);
    service_channels_write_unlock();
}

static void _channel_cleanup(rtc_channel_t *ch)
{
    // Only the token-renewing bit is cleared; every other flag survives the reset.
    channel_set_flags(ch, ch->flags & ~CHANNEL_FLAG_TOKEN_RENEWING);
    ch->trying_counter = 0;
    channel_set_state(ch, cst_init);
    ch->timer_interval = 0;
    ch->next_channel_timer_should_at = 0;
    ch->start_join_ts = ch->end_joined_ts = ch->join_spend_time = 0;
    if (!list_empty(&ch->node2)) {
        // list_del_init leaves node2 self-linked, so a second cleanup skips this step and does not
        // decrement the count twice.
        list_del_init(&ch->node2);
        ch->service->channels_need_to_join.count--;
    }
    if (!huro_handle_is_none(ch->timer)) {
        huro_mpq_kill_timer(ch->timer);
        ch->timer = HURO_HANDLE_NONE;
    }
    huro_free(ch->name);
    ch->name = nullptr;
    ch->name_len = 0;
    huro_free(ch->uname);
    ch->uname = nullptr;
    ch->cid = 0;
    ch->uid = 0;
    _fini_bytes(&ch->app_cert);
    _fini_bytes(&ch->token);
    _fini_bytes(&ch->renewing_token);
    // Join-specific state is released last, after the timer and buffers are gone.
    channel_join_cleanup(ch);
}

void service_delete_channel(rtc_service_t *service, rtc_channel_t *ch)
{
    channel_cleanup(ch);
    // Cleanup runs first under the write lock; the channel is then kept for reuse until
    // SERVICE_FREE_CHANNELS_MAX are held, and beyond that it is freed.
    if (service->free_channels.count < SERVICE_FREE_CHANNELS_MAX) {
        list_add_tail(&ch->node, &service->free_channels.head);
        service->free_channels.count++;
    } else {
        huro_free(ch);
    }
}

void service_free_recycled_channels(rtc_service_t *service)
{
    // Frees every recycled channel and resets the count; channels still in use are untouched.
    while (!list_empty(&service->free_channels.head)) {
        rtc_channel_t *ch = list_first_entry(&service->free_channels.head, rtc_channel_t, node);
        list_del(&ch->node);
        huro_free(ch);
    }
    service->free_channels.count = 0;
}

}  // extern "C"

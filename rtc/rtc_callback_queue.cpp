#include "rtc_callback_queue.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "huro_mm.h"
#include "huro_mpq.h"
#include "huro_time.h"
#include "rtc_channel.h"
#include "rtc_channel_media.h"
#include "rtc_log.h"
#include "rtc_user.h"
#include "rtc_user_rdt.h"
#include "audio/audio_mixer.h"

namespace {

constexpr int kCbqPri = 3;
constexpr int kCbqMax = 10000;
#ifdef VELMO_TESTING
std::atomic<int> s_cbq_max{kCbqMax};
#endif
// Callbacks that found "RTCCB" full: the service thread never waits for the application.
std::atomic<uint64_t> s_cbq_dropped{0};
// "RTCCB" is shared out in bands: each kind of record stops at its own fill level, so what a slow application
// leaves waiting of one kind cannot take the room the next kind needs. Every freed slot goes to whoever asks
// first, and frames (or resent messages) always ask first: a kind that shared a band with them would be refused
// for as long as the backlog lasts.
//   frames (audio, mixed audio, video): up to eight tenths; perishable, the next one replaces a lost one.
//   messages (reliable data, messaging data): up to 17/20; a refused one stays with its sender and is offered
//     again, so it only waits.
//   a peer's state changes and requests (users joined and offline, mutes, key-frame requests, media control,
//     reliable-data states, messaging results): up to nine tenths; raised once, lost for good when refused.
//   what a reliable-data session that ends hands over (its last offers, lost when refused too): the peers' band but
//     for the two records its end raises right behind them (on_user_offline, on_rdt_state), which a session's
//     hundreds of last offers must not take; always above the messages' band. The room is one ending session's:
//     when several end in one turn, the first one's offers can still take what a later one's end needed.
//   the connection's own events (join, rejoin, reconnecting, connection lost, errors, the messaging connection's
//     events) and what the kit raises itself: the whole queue, so a burst from a peer cannot crowd them out.
enum class cbq_band { frame, message, last_offer, peer };
constexpr int kSessionEndRecords = 2;
constexpr int _band_limit(cbq_band band, int max)
{
    switch (band) {
    case cbq_band::frame:
        return max - max / 5;
    case cbq_band::message:
        return max - max * 3 / 20;
    case cbq_band::last_offer:
        return std::max(_band_limit(cbq_band::message, max) + 1,
                        _band_limit(cbq_band::peer, max) - kSessionEndRecords);
    case cbq_band::peer:
        break;
    }
    return max - max / 10;
}
static_assert(_band_limit(cbq_band::frame, kCbqMax) < _band_limit(cbq_band::message, kCbqMax) &&
              _band_limit(cbq_band::message, kCbqMax) < _band_limit(cbq_band::last_offer, kCbqMax) &&
              _band_limit(cbq_band::last_offer, kCbqMax) < _band_limit(cbq_band::peer, kCbqMax) &&
              _band_limit(cbq_band::peer, kCbqMax) < kCbqMax);
// The size of the queue made last.
std::atomic<int> s_cbq_size{kCbqMax};

// Messages are not perishable: one that finds no room stays with its sender (a reliable-data session, which stops
// taking more so the peer's window closes; a messaging peer, which is not acknowledged and resends) instead of
// being dropped. They take their band of the queue and at most this many bytes of each kind, so a peer
// cannot make the process hold 10000 copies of 128 KiB messages (or of 32 KiB inflated from 52 bytes) for a slow
// application. The consumer runs for every queued record (a destroyed queue delivers what it still holds), so
// the count returns to 0 on its own.
constexpr uint64_t kCbqMsgBytesMax = 1u << 20;
struct byte_budget {
    std::atomic<uint64_t> queued{0};
    // One message larger than the budget still goes when nothing waits.
    bool take(size_t n, uint64_t max = kCbqMsgBytesMax)
    {
        const uint64_t q = queued.load();
        if (q != 0 && q + n > max) return false;
        queued.fetch_add(n);
        return true;
    }
    void give(size_t n) { queued.fetch_sub(n); }
};
// A reliable-data session that ends (or whose peer restarted) hands over what its engines acknowledged all at
// once, since it cannot offer it again; that is at most two receive windows and one message per session, so it may
// pass the budget above up to this.
constexpr uint64_t kCbqRdtLastBytesMax = 4u << 20;
byte_budget s_cbq_rdt_bytes;
byte_budget s_cbq_zyn_bytes;

// on_error is raised at most once per second per (connection, code); the rest are counted and logged
// when the next one goes out. Touched on the service thread only; cleared when a service starts.
// A pair is forgotten only once its second is over: forgetting one within it would let its next error
// through, so as many pairs as err within a second are kept, up to a bound far above what the
// channels' codes make.
struct error_gate {
    uint32_t conn_id;
    int code;
    huro_ts_t last;
    uint32_t held;
};
constexpr huro_ts_t kErrorIntervalMs = 1000;
constexpr size_t kErrorGatesMax = 4096;
// Never destroyed: a service thread may still raise an error while the process exits.
std::vector<error_gate> &s_error_gates = *new std::vector<error_gate>;
std::atomic<uint64_t> s_errors_held{0};

bool _hold_error(uint32_t conn_id, int code, uint32_t held)
{
    s_errors_held++;
    RTC_RATELIMIT_DEFINE(rs);
    RTC_LOG_LIMITED(&rs, LM_MIN, RTC_LOG_WARNING, "[ch:%u] on_error %d held back, %u within the second\n", conn_id,
                    code, held);
    return false;
}

void _log_not_raised(const error_gate &g)
{
    if (g.held != 0) RTC_LOGW(LM_MIN, "[ch:%u] %u more on_error %d were not raised\n", g.conn_id, g.held, g.code);
}

bool _error_may_go(uint32_t conn_id, int code)
{
    const huro_ts_t now = huro_tick_now();
    error_gate *expired = nullptr;
    for (error_gate &g : s_error_gates) {
        if (g.conn_id == conn_id && g.code == code) {
            if (now - g.last < kErrorIntervalMs) return _hold_error(conn_id, code, ++g.held);
            _log_not_raised(g);
            g.held = 0;
            g.last = now;
            return true;
        }
        if (expired == nullptr && now - g.last >= kErrorIntervalMs) expired = &g;
    }
    if (expired != nullptr) {
        _log_not_raised(*expired);
        *expired = error_gate{conn_id, code, now, 0};
        return true;
    }
    if (s_error_gates.size() < kErrorGatesMax) {
        s_error_gates.push_back(error_gate{conn_id, code, now, 0});
        return true;
    }
    // Every pair kept erred within the second: this one cannot be remembered, so it is not raised either.
    return _hold_error(conn_id, code, 1);
}

connection_id_t _conn_id(const rtc_channel_t *ch)
{
    return ch != nullptr ? ch->conn_id : 0;
}
const char *_tag(const rtc_channel_t *ch)
{
    return ch != nullptr ? ch->name_id : "";
}

bool _band_full(rtc_service_t *service, cbq_band band)
{
    return huro_mpq_queued_count(service->cb_q) >= _band_limit(band, s_cbq_size.load(std::memory_order_relaxed));
}

// The queue copies the record, so a record holds values and owned heap pointers only.
// "RTCCB" refuses instead of waiting when it is full (it is created with HURO_MPQ_F_NOWAIT): a service
// thread blocked on a slow application could deadlock with a callback that calls the API.
int _queue_raw(rtc_service_t *service, const char *f_name, huro_mpq_func_data_t consumer, size_t len, const void *rec)
{
    const int r = huro_mpq_queue_data(service->cb_q, HURO_HANDLE_NONE, HURO_HANDLE_NONE, f_name, consumer, len, rec);
    if (r < 0 && errno == EAGAIN) {
        const uint64_t n = ++s_cbq_dropped;
        RTC_RATELIMIT_DEFINE(rs);
        RTC_LOG_LIMITED(&rs, LM_MIN, RTC_LOG_ERROR, "callback queue full, %s dropped, %llu so far\n", f_name,
                        (unsigned long long)n);
        errno = EAGAIN;
    }
    return r;
}

template <typename Rec>
int _queue(rtc_service_t *service, const char *f_name, huro_mpq_func_data_t consumer, const Rec &rec)
{
    return _queue_raw(service, f_name, consumer, sizeof rec, &rec);
}

// A frame or a peer's state change: refused like a full queue once its band is taken.
int _queue_band_raw(rtc_service_t *service, cbq_band band, const char *f_name, huro_mpq_func_data_t consumer,
                    size_t len, const void *rec)
{
    if (_band_full(service, band)) {
        const uint64_t n = ++s_cbq_dropped;
        RTC_RATELIMIT_DEFINE(rs);
        RTC_LOG_LIMITED(&rs, LM_MIN, RTC_LOG_ERROR, "callback queue full of %s, %s dropped, %llu so far\n",
                        band == cbq_band::frame ? "frames" : "peer records", f_name, (unsigned long long)n);
        errno = EAGAIN;
        return -1;
    }
    return _queue_raw(service, f_name, consumer, len, rec);
}

template <typename Rec>
int _queue_frame(rtc_service_t *service, const char *f_name, huro_mpq_func_data_t consumer, const Rec &rec)
{
    return _queue_band_raw(service, cbq_band::frame, f_name, consumer, sizeof rec, &rec);
}

template <typename Rec>
int _queue_peer(rtc_service_t *service, const char *f_name, huro_mpq_func_data_t consumer, const Rec &rec)
{
    return _queue_band_raw(service, cbq_band::peer, f_name, consumer, sizeof rec, &rec);
}

template <typename Rec>
Rec *_rec(size_t len, void *data)
{
    return len == sizeof(Rec) ? static_cast<Rec *>(data) : nullptr;
}

void *_copy(const void *src, size_t len)
{
    void *dst = huro_malloc(len != 0 ? len : 1);
    if (len != 0) memcpy(dst, src, len);
    return dst;
}

// ---- Records ----

struct join_rec {
    void (*f)(connection_id_t, uint32_t, int);
    int elapsed;
    uint32_t conn_id;
    uint32_t uid;
};

struct conn_rec {
    void (*f)(connection_id_t);
    uint32_t conn_id;
};

struct error_rec {
    void (*f)(connection_id_t, int, const char *);
    int code;
    uint32_t conn_id;
    char msg[CBQ_ERROR_MSG_MAX + 1];
};

struct user_joined_rec {
    void (*f)(connection_id_t, uint32_t, int);
    uint32_t uid;
    int elapsed;
    uint32_t conn_id;
};

struct user_offline_rec {
    void (*f)(connection_id_t, uint32_t, int);
    uint32_t uid;
    int reason;
    uint32_t conn_id;
};

struct user_mute_rec {
    void (*f)(connection_id_t, uint32_t, bool);
    uint32_t uid;
    uint8_t muted;
    uint32_t conn_id;
};

struct audio_rec {
    void (*f)(connection_id_t, uint32_t, uint16_t, const void *, size_t, const audio_frame_info_t *);
    uint32_t uid;
    uint16_t sent_ts;
    void *data;
    size_t len;
    uint32_t conn_id;
    audio_frame_info_t info;
};

struct mixed_audio_rec {
    void (*f)(connection_id_t, const void *, size_t, const audio_frame_info_t *);
    void *data;
    size_t len;
    uint32_t conn_id;
    audio_frame_info_t info;
};

struct video_rec {
    void (*f)(connection_id_t, uint32_t, uint16_t, const void *, size_t, const video_frame_info_t *);
    uint32_t uid;
    uint16_t sent_ts;
    void *data;
    size_t len;
    uint32_t conn_id;
    video_frame_info_t info;
};

struct target_bitrate_rec {
    void (*f)(connection_id_t, uint32_t);
    uint32_t target_bps;
    uint32_t conn_id;
};

struct key_frame_rec {
    void (*f)(connection_id_t, uint32_t, video_stream_type_e);
    uint32_t uid;
    uint8_t stream_type;
    uint32_t conn_id;
};

struct token_rec {
    void (*f)(connection_id_t, const char *);
    uint32_t conn_id;
    char *token;
};

struct media_ctrl_rec {
    void (*f)(connection_id_t, uint32_t, const void *, size_t);
    uint32_t uid;
    void *data;
    size_t len;
    uint32_t conn_id;
};

struct rdt_state_rec {
    void (*f)(connection_id_t, uint32_t, rdt_state_e);
    uint32_t uid;
    int state;
    uint32_t conn_id;
};

struct rdt_msg_rec {
    void (*f)(connection_id_t, uint32_t, rdt_stream_type_e, const void *, size_t);
    uint32_t uid;
    int type;
    uint32_t conn_id;
    void *data;
    size_t len;
};

struct user_registered_rec {
    void (*f)(const char *, uint32_t);
    uint32_t uid;
    char name[CBQ_USER_NAME_MAX + 1];
};

// ---- Consumers (callback thread) ----

void __cbq_on_join_channel_success(const huro_ts_t *, huro_refobj_t, size_t len, void *data)
{
    if (auto *r = _rec<join_rec>(len, data)) {
        RTC_LOGN(LM_API, "[ch:%u] cb on_join_channel_success\n", r->conn_id);
        r->f(r->conn_id, r->uid, r->elapsed);
    }
}

void __cbq_on_rejoin_channel_success(const huro_ts_t *, huro_refobj_t, size_t len, void *data)
{
    if (auto *r = _rec<join_rec>(len, data)) {
        RTC_LOGN(LM_API, "[ch:%u] cb on_rejoin_channel_success\n", r->conn_id);
        r->f(r->conn_id, r->uid, r->elapsed);
    }
}

void __cbq_on_reconnecting(const huro_ts_t *, huro_refobj_t, size_t len, void *data)
{
    if (auto *r = _rec<conn_rec>(len, data)) {
        RTC_LOGN(LM_API, "[ch:%u] cb on_reconnecting\n", r->conn_id);
        r->f(r->conn_id);
    }
}

void __cbq_on_connection_lost(const huro_ts_t *, huro_refobj_t, size_t len, void *data)
{
    if (auto *r = _rec<conn_rec>(len, data)) {
        RTC_LOGN(LM_API, "[ch:%u] cb on_connection_lost\n", r->conn_id);
        r->f(r->conn_id);
    }
}

void __cbq_on_error(const huro_ts_t *, huro_refobj_t, size_t len, void *data)
{
    if (auto *r = _rec<error_rec>(len, data)) {
        RTC_LOGN(LM_API, "[ch:%u] cb on_error error=%d msg=%s\n", r->conn_id, r->code, r->msg);
        r->f(r->conn_id, r->code, r->msg);
    }
}

void __cbq_on_user_joined(const huro_ts_t *, huro_refobj_t, size_t len, void *data)
{
    if (auto *r = _rec<user_joined_rec>(len, data)) {
        RTC_LOGN(LM_API, "[ch:%u] cb on_user_joined uid %u\n", r->conn_id, r->uid);
        r->f(r->conn_id, r->uid, r->elapsed);
    }
}

void __cbq_on_user_offline(const huro_ts_t *, huro_refobj_t, size_t len, void *data)
{
    if (auto *r = _rec<user_offline_rec>(len, data)) {
        RTC_LOGN(LM_API, "[ch:%u] cb on_user_offline uid %u\n", r->conn_id, r->uid);
        r->f(r->conn_id, r->uid, r->reason);
    }
}

void __cbq_on_user_mute_audio(const huro_ts_t *, huro_refobj_t, size_t len, void *data)
{
    if (auto *r = _rec<user_mute_rec>(len, data)) {
        RTC_LOGN(LM_API, "[ch:%u] cb on_user_mute_audio uid=%u muted=%d\n", r->conn_id, r->uid, r->muted);
        r->f(r->conn_id, r->uid, r->muted != 0);
    }
}

void __cbq_on_user_mute_video(const huro_ts_t *, huro_refobj_t, size_t len, void *data)
{
    if (auto *r = _rec<user_mute_rec>(len, data)) {
        RTC_LOGN(LM_API, "[ch:%u] cb on_user_mute_video uid=%u muted=%d\n", r->conn_id, r->uid, r->muted);
        r->f(r->conn_id, r->uid, r->muted != 0);
    }
}

void __cbq_on_audio_data(const huro_ts_t *, huro_refobj_t, size_t len, void *data)
{
    if (auto *r = _rec<audio_rec>(len, data)) {
        RTC_LOGI(LM_API, "[ch:%u] cb audio data: uid %u sent_ts %u data_type %d len %u\n", r->conn_id, r->uid,
                 r->sent_ts, (int)r->info.data_type, (unsigned)r->len);
        r->f(r->conn_id, r->uid, r->sent_ts, r->data, r->len, &r->info);
        huro_free(r->data);
    }
}

void __cbq_on_mixed_audio_data(const huro_ts_t *, huro_refobj_t, size_t len, void *data)
{
    if (auto *r = _rec<mixed_audio_rec>(len, data)) {
        RTC_LOGI(LM_API, "[ch:%u] cb mixed audio data: data_type %u, len %u\n", r->conn_id, (unsigned)r->info.data_type,
                 (unsigned)r->len);
        r->f(r->conn_id, r->data, r->len, &r->info);
        huro_free(r->data);
    }
}

void __cbq_on_video_data(const huro_ts_t *, huro_refobj_t, size_t len, void *data)
{
    if (auto *r = _rec<video_rec>(len, data)) {
        RTC_LOGI(LM_API, "cb video data: uid %u sent_ts %u data_type %d stream_type %d frame_type %d len %zu\n", r->uid,
                 r->sent_ts, (int)r->info.data_type, (int)r->info.stream_type, (int)r->info.frame_type, r->len);
        r->f(r->conn_id, r->uid, r->sent_ts, r->data, r->len, &r->info);
        huro_free(r->data);
    }
}

void __cbq_on_target_bitrate(const huro_ts_t *, huro_refobj_t, size_t len, void *data)
{
    if (auto *r = _rec<target_bitrate_rec>(len, data)) {
        RTC_LOGI(LM_API, "[ch:%u] cb on_target_bitrate bps=%u\n", r->conn_id, r->target_bps);
        r->f(r->conn_id, r->target_bps);
    }
}

void __cbq_on_key_frame_gen_req(const huro_ts_t *, huro_refobj_t, size_t len, void *data)
{
    if (auto *r = _rec<key_frame_rec>(len, data)) {
        RTC_LOGI(LM_API, "[ch:%u] cb on_key_frame_gen_req uid=%u stream_type=%d\n", r->conn_id, r->uid,
                 (int)r->stream_type);
        r->f(r->conn_id, r->uid, (video_stream_type_e)r->stream_type);
    }
}

void __cbq_on_token_privilege_will_expire(const huro_ts_t *, huro_refobj_t, size_t len, void *data)
{
    if (auto *r = _rec<token_rec>(len, data)) {
        // The token is a secret: its length only.
        RTC_LOGN(LM_API, "[ch:%u] cb on_token_privilege_will_expire token %u\n", r->conn_id,
                 (unsigned)strlen(r->token));
        r->f(r->conn_id, r->token);
        huro_free(r->token);
    }
}

void __cbq_on_media_ctrl_msg(const huro_ts_t *, huro_refobj_t, size_t len, void *data)
{
    if (auto *r = _rec<media_ctrl_rec>(len, data)) {
        RTC_LOGI(LM_API, "[ch:%u] cb on_media_ctl_msg uid=%u len=%u\n", r->conn_id, r->uid, (unsigned)r->len);
        r->f(r->conn_id, r->uid, r->data, r->len);
        huro_free(r->data);
    }
}

void __cbq_on_rdt_state(const huro_ts_t *, huro_refobj_t, size_t len, void *data)
{
    if (auto *r = _rec<rdt_state_rec>(len, data)) {
        RTC_LOGN(LM_API, "[ch:%u] cb on_rdt_state uid=%u state=%d\n", r->conn_id, r->uid, r->state);
        r->f(r->conn_id, r->uid, (rdt_state_e)r->state);
    }
}

void __cbq_on_rdt_msg(const huro_ts_t *, huro_refobj_t, size_t len, void *data)
{
    RTC_RATELIMIT_DEFINE(rs);
    if (auto *r = _rec<rdt_msg_rec>(len, data)) {
        RTC_LOG_LIMITED(&rs, LM_API, RTC_LOG_INFO, "[ch:%u] cb on_rdt_msg uid=%u type=%d len=%d\n", r->conn_id, r->uid,
                        r->type, (int)r->len);
        r->f(r->conn_id, r->uid, (rdt_stream_type_e)r->type, r->data, r->len);
        huro_free(r->data);
        s_cbq_rdt_bytes.give(r->len);
    }
}

void __cbq_on_user_registered(const huro_ts_t *, huro_refobj_t, size_t len, void *data)
{
    if (auto *r = _rec<user_registered_rec>(len, data)) {
        RTC_LOGN(LM_API, "cb on_user_registered uname=%s uid=%u\n", r->name, r->uid);
        r->f(r->name, r->uid);
    }
}

// A peer's burst can make thousands of records find no room: their lines are limited like the count's.
void _queue_failed(const rtc_channel_t *ch, int err)
{
    RTC_RATELIMIT_DEFINE(rs);
    RTC_LOG_LIMITED(&rs, LM_MIN, RTC_LOG_ERROR, "[%s] %d\n", _tag(ch), err);
}

void _queue_failed_uid(const rtc_channel_t *ch, uint32_t uid, int err)
{
    RTC_RATELIMIT_DEFINE(rs);
    RTC_LOG_LIMITED(&rs, LM_MIN, RTC_LOG_ERROR, "[%s] uid=%u errno=%d\n", _tag(ch), uid, err);
}

}  // namespace

extern "C" {

huro_mpq_t service_cbq_create(void)
{
    s_error_gates.clear();
#ifdef VELMO_TESTING
    const int max = s_cbq_max.load();
#else
    const int max = kCbqMax;
#endif
    s_cbq_size.store(max, std::memory_order_relaxed);
    return huro_mpq_create_flags(HURO_MPQ_F_NOWAIT, kCbqPri, max, "RTCCB", nullptr, nullptr, nullptr);
}

void service_cbq_destroy(huro_mpq_t cb_q)
{
    if (!huro_handle_is_none(cb_q)) huro_mpq_destroy_wait(cb_q);
}

void service_on_join_channel_success(rtc_service_t *service, rtc_channel_t *ch, int elapsed)
{
    if (service->handler.on_join_channel_success == nullptr) return;
    join_rec rec{service->handler.on_join_channel_success, elapsed, ch->conn_id, ch->uid};
    RTC_LOGN(LM_USER, "[%s] cb join channel success, uid %u\n", ch->name_id, ch->uid);
    if (_queue(service, "__cbq_on_join_channel_success", __cbq_on_join_channel_success, rec) < 0)
        _queue_failed(ch, errno);
}

void service_on_reconnecting(rtc_service_t *service, rtc_channel_t *ch)
{
    ch->con_timeout_at = huro_tick_now() + CHANNEL_CONNECT_TIMEOUT_MS;
    if (service->handler.on_reconnecting != nullptr) {
        conn_rec rec{service->handler.on_reconnecting, ch->conn_id};
        RTC_LOGN(LM_USER, "[%s] cb on_reconnecting\n", ch->name_id);
        if (_queue(service, "__cbq_on_reconnecting", __cbq_on_reconnecting, rec) < 0) _queue_failed(ch, errno);
    }
    rdt_session_notify_pending(ch);
}

void service_on_connection_lost(rtc_service_t *service, rtc_channel_t *ch)
{
    if (service->handler.on_connection_lost == nullptr) return;
    conn_rec rec{service->handler.on_connection_lost, ch->conn_id};
    RTC_LOGN(LM_USER, "[%s] cb connection lost\n", ch->name_id);
    if (_queue(service, "__cbq_on_connection_lost", __cbq_on_connection_lost, rec) < 0) _queue_failed(ch, errno);
}

void service_on_rejoin_channel_success(rtc_service_t *service, rtc_channel_t *ch, int elapsed)
{
    if (service->handler.on_rejoin_channel_success == nullptr) return;
    join_rec rec{service->handler.on_rejoin_channel_success, elapsed, ch->conn_id, ch->uid};
    RTC_LOGN(LM_USER, "[%s] cb rejoin channel success, uid %u\n", ch->name_id, ch->uid);
    if (_queue(service, "__cbq_on_rejoin_channel_success", __cbq_on_rejoin_channel_success, rec) < 0)
        RTC_LOGE(LM_MIN, "[%s] : %d\n", ch->name_id, errno);
}

void service_on_error(rtc_service_t *service, rtc_channel_t *ch, int error, const char *msg)
{
    if (service->handler.on_error == nullptr) return;
    error_rec rec{};
    rec.f = service->handler.on_error;
    rec.code = error;
    rec.conn_id = _conn_id(ch);
    if (msg != nullptr) {
        strncpy(rec.msg, msg, CBQ_ERROR_MSG_MAX);
        rec.msg[CBQ_ERROR_MSG_MAX] = '\0';
    }
    if (!_error_may_go(rec.conn_id, error)) return;
    RTC_LOGE(LM_MIN, "[ch:%u] cb on error %d, err_msg %s\n", rec.conn_id, error, rec.msg);
    if (_queue(service, "__cbq_on_error", __cbq_on_error, rec) < 0) RTC_LOGE(LM_MIN, "%d\n", errno);
}

void service_on_user_joined(rtc_service_t *service, rtc_channel_t *ch, uint32_t uid, int elapsed)
{
    if (service->handler.on_user_joined == nullptr) return;
    user_joined_rec rec{service->handler.on_user_joined, uid, elapsed, ch->conn_id};
    RTC_LOGN(LM_USER, "[%s] cb user joined, uid %u\n", ch->name_id, uid);
    if (_queue_peer(service, "__cbq_on_user_joined", __cbq_on_user_joined, rec) < 0) _queue_failed(ch, errno);
}

void service_on_user_offline(rtc_service_t *service, rtc_channel_t *ch, uint32_t uid, int reason)
{
    if (service->handler.on_user_offline == nullptr) return;
    user_offline_rec rec{service->handler.on_user_offline, uid, reason, ch->conn_id};
    RTC_LOGN(LM_USER, "[%s] cb user offline, uid %u\n", ch->name_id, uid);
    if (_queue_peer(service, "__cbq_on_user_offline", __cbq_on_user_offline, rec) < 0) _queue_failed(ch, errno);
}

void service_on_user_mute_audio(rtc_service_t *service, rtc_channel_t *ch, uint32_t uid, int muted)
{
    if (service->handler.on_user_mute_audio == nullptr) return;
    user_mute_rec rec{service->handler.on_user_mute_audio, uid, (uint8_t)(muted != 0), ch->conn_id};
    RTC_LOGN(LM_MIN, "[%s] cb user mute audio, uid %u, muted %d\n", ch->name_id, uid, rec.muted);
    if (_queue_peer(service, "__cbq_on_user_mute_audio", __cbq_on_user_mute_audio, rec) < 0) _queue_failed(ch, errno);
}

void service_on_user_mute_video(rtc_service_t *service, rtc_channel_t *ch, uint32_t uid, int muted)
{
    if (service->handler.on_user_mute_video == nullptr) return;
    user_mute_rec rec{service->handler.on_user_mute_video, uid, (uint8_t)(muted != 0), ch->conn_id};
    RTC_LOGN(LM_MIN, "[%s] cb user mute video, uid %u, muted %d\n", ch->name_id, uid, rec.muted);
    if (_queue_peer(service, "__cbq_on_user_mute_video", __cbq_on_user_mute_video, rec) < 0) _queue_failed(ch, errno);
}

void service_on_target_bw_changed(rtc_service_t *service, rtc_channel_t *ch, uint32_t target_bps)
{
    if (service->handler.on_target_bitrate_changed == nullptr) return;
    target_bitrate_rec rec{service->handler.on_target_bitrate_changed, target_bps, ch->conn_id};
    RTC_LOGN(LM_BWE, "[%s] cb target_bw_changed %u\n", ch->name_id, target_bps);
    if (_queue(service, "__cbq_on_target_bitrate", __cbq_on_target_bitrate, rec) < 0) RTC_LOGE(LM_MIN, "%d\n", errno);
}

void service_on_key_frame_gen_req(rtc_service_t *service, rtc_channel_t *ch, uint32_t uid, uint8_t stream_id)
{
    // Counted in the local stream also when nobody listens; only the two send streams exist.
    if (!channel_video_stream_count_key_req(ch, stream_id)) return;
    if (service->handler.on_key_frame_gen_req == nullptr) return;
    key_frame_rec rec{service->handler.on_key_frame_gen_req, uid, stream_id, ch->conn_id};
    RTC_LOGN(LM_MIN, "[%s] cb key frame requested\n", ch->name_id);
    if (_queue_peer(service, "__cbq_on_key_frame_gen_req", __cbq_on_key_frame_gen_req, rec) < 0)
        _queue_failed(ch, errno);
}

void service_on_token_privilege_will_expire(rtc_service_t *service, rtc_channel_t *ch, const char *token)
{
    if (service->handler.on_token_privilege_will_expire == nullptr) return;
    const char *text = token != nullptr ? token : "";
    token_rec rec{service->handler.on_token_privilege_will_expire, ch->conn_id, huro_strdup(text)};
    RTC_LOGN(LM_MIN, "[%s] Token[%s]\n", ch->name_id, RTC_LOG_SECRET_STR(text));
    if (_queue(service, "__cbq_on_token_privilege_will_expire", __cbq_on_token_privilege_will_expire, rec) < 0) {
        RTC_LOGE(LM_MIN, "%d\n", errno);
        huro_free(rec.token);
    }
}

void service_on_media_ctrl_msg(rtc_service_t *service, rtc_channel_t *ch, uint32_t uid, const void *payload,
                               size_t length)
{
    if (service->handler.on_media_ctrl_msg == nullptr) return;
    media_ctrl_rec rec{service->handler.on_media_ctrl_msg, uid, _copy(payload, length), length, ch->conn_id};
    RTC_LOGN(LM_MIN, "[%s] cb custom message, uid %u, payload length %d\n", ch->name_id, uid, (int)length);
    if (_queue_peer(service, "__cbq_on_media_ctrl_msg", __cbq_on_media_ctrl_msg, rec) < 0) {
        _queue_failed_uid(ch, uid, errno);
        huro_free(rec.data);
    }
}

void service_on_rdt_state(rtc_service_t *service, rtc_channel_t *ch, uint32_t uid, int state)
{
    if (service->handler.on_rdt_state == nullptr) return;
    rdt_state_rec rec{service->handler.on_rdt_state, uid, state, ch->conn_id};
    RTC_LOGN(LM_USER, "[%s] cb rdt_state, uid=%u state=%d\n", ch->name_id, uid, state);
    if (_queue_peer(service, "__cbq_on_rdt_state", __cbq_on_rdt_state, rec) < 0) _queue_failed(ch, errno);
}

int service_on_rdt_msg(rtc_service_t *service, rtc_channel_t *ch, uint32_t uid, int type, const void *msg,
                       size_t msg_len, bool last)
{
    RTC_RATELIMIT_DEFINE(rs);
    if (service->handler.on_rdt_msg == nullptr) return 0;
    // A last offer cannot wait for room: refused, it is lost though its peer was told it arrived.
    if (_band_full(service, last ? cbq_band::last_offer : cbq_band::message) ||
        !s_cbq_rdt_bytes.take(msg_len, last ? kCbqRdtLastBytesMax : kCbqMsgBytesMax))
        return -1;
    rdt_msg_rec rec{service->handler.on_rdt_msg, uid, type, ch->conn_id, _copy(msg, msg_len), msg_len};
    RTC_LOG_LIMITED(&rs, LM_API, RTC_LOG_INFO, "[%s] cb on_rdt_msg, uid=%u type=%d msg_len=%u\n", ch->name_id, uid,
                    type, (unsigned)msg_len);
    if (_queue(service, "__cbq_on_rdt_msg", __cbq_on_rdt_msg, rec) < 0) {
        s_cbq_rdt_bytes.give(msg_len);
        _queue_failed(ch, errno);
        huro_free(rec.data);
        return -1;
    }
    return 0;
}

int service_cbq_queue_event(rtc_service_t *service, const char *f_name, huro_mpq_func_data_t consumer,
                            const void *rec, size_t len)
{
    return _queue_raw(service, f_name, consumer, len, rec);
}

int service_cbq_queue_peer(rtc_service_t *service, const char *f_name, huro_mpq_func_data_t consumer, const void *rec,
                           size_t len)
{
    return _queue_band_raw(service, cbq_band::peer, f_name, consumer, len, rec);
}

int service_cbq_queue_zyn_data(rtc_service_t *service, const char *f_name, huro_mpq_func_data_t consumer,
                               const void *rec, size_t len, size_t bytes)
{
    if (_band_full(service, cbq_band::message) || !s_cbq_zyn_bytes.take(bytes)) {
        errno = EAGAIN;
        return -1;
    }
    if (_queue_raw(service, f_name, consumer, len, rec) < 0) {
        s_cbq_zyn_bytes.give(bytes);
        return -1;
    }
    return 0;
}

void service_cbq_zyn_data_taken(size_t bytes)
{
    s_cbq_zyn_bytes.give(bytes);
}

void service_on_user_info_cbq(rtc_service_t *service, void (*callback)(const char *name, uint32_t uid),
                              const char *name, uint32_t uid)
{
    if (callback == nullptr) return;
    user_registered_rec rec{};
    rec.f = callback;
    rec.uid = uid;
    if (name != nullptr) strncpy(rec.name, name, CBQ_USER_NAME_MAX);
    if (_queue(service, "__cbq_on_user_registered", __cbq_on_user_registered, rec) < 0) RTC_LOGE(LM_MIN, "%d\n", errno);
}

void service_cbq_deliver_audio(rtc_service_t *service, rtc_channel_t *ch, uint32_t uid, uint16_t sent_ts,
                               audio_data_type_e data_type, void *data, size_t len)
{
    if (service->handler.on_audio_data == nullptr) {
        huro_free(data);
        return;
    }
    audio_rec rec{service->handler.on_audio_data, uid, sent_ts, data, len, ch->conn_id, {data_type}};
    if (_queue_frame(service, "__cbq_on_audio_data", __cbq_on_audio_data, rec) < 0) {
        _queue_failed_uid(ch, uid, errno);
        huro_free(data);
    }
}

void service_on_audio_data(rtc_service_t *service, user_audio_stream *stream, audio_data_type_e data_type,
                           uint16_t sent_ts, void *data, size_t data_len, const huro_ts_t *now_p,
                           const huro_ts_t *receive_start_ms)
{
    rtc_user_t *user = stream != nullptr ? stream->user : nullptr;
    rtc_channel_t *ch = user != nullptr ? user->ch : nullptr;
    if (service->handler.on_audio_data == nullptr || ch == nullptr) {
        huro_free(data);
        return;
    }
    uint32_t cost = 0;
    if (now_p != nullptr && receive_start_ms != nullptr && *receive_start_ms < *now_p)
        cost = static_cast<uint32_t>(*now_p - *receive_start_ms);
    stream->downlink_process_total_cost_ms += cost;
    stream->downlink_frame_total += 1;
    ch->usage.drem_n_audio_rx_orig_bytes += static_cast<uint32_t>(data_len);
    service_cbq_deliver_audio(service, ch, user->uid, sent_ts, data_type, data, data_len);
}

void service_on_mixed_audio_data(rtc_service_t *service, rtc_channel_t *ch, size_t data_len)
{
    if (service->handler.on_mixed_audio_data == nullptr || ch == nullptr || ch->mixed_audio_buffer == nullptr) return;
    // Never more than the buffer holds, in whole float samples.
    data_len = std::min<size_t>(data_len, CHANNEL_MIXED_AUDIO_BUFFER_SIZE) & ~static_cast<size_t>(3);
    if (data_len == 0) return;
    const size_t n = data_len / sizeof(float);
    float *mix = ch->mixed_audio_buffer;
    auto *pcm = static_cast<int16_t *>(huro_malloc(n * sizeof(int16_t)));
    limit_audio_data(&ch->mix_limiter, mix, n);
    for (size_t i = 0; i < n; ++i) pcm[i] = static_cast<int16_t>(mix[i]);
    const size_t held = std::min<size_t>(ch->mixed_audio_buffer_size, CHANNEL_MIXED_AUDIO_BUFFER_SIZE);
    const size_t rest = held > data_len ? held - data_len : 0;
    auto *bytes = reinterpret_cast<uint8_t *>(mix);
    if (rest != 0) memmove(bytes, bytes + data_len, rest);
    memset(bytes + rest, 0, CHANNEL_MIXED_AUDIO_BUFFER_SIZE - rest);
    ch->mixed_audio_buffer_size = static_cast<uint32_t>(rest);
    struct list_head *pos;
    list_for_each(pos, &ch->rtc_users.head)
    {
        auto *u = list_entry(pos, rtc_user_t, node);
        if (u->mixed_audio_total_size == 0 || u->mixed_audio_total_size == 0xFFFFFFFFu) continue;
        u->mixed_audio_total_size =
            u->mixed_audio_total_size > data_len ? u->mixed_audio_total_size - static_cast<uint32_t>(data_len) : 0;
    }
    service_cbq_deliver_mixed_audio(service, ch, pcm, n * sizeof(int16_t));
}

void service_cbq_deliver_mixed_audio(rtc_service_t *service, rtc_channel_t *ch, void *pcm, size_t len)
{
    if (service->handler.on_mixed_audio_data == nullptr) {
        huro_free(pcm);
        return;
    }
    mixed_audio_rec rec{service->handler.on_mixed_audio_data, pcm, len, ch->conn_id, {AUDIO_DATA_TYPE_PCM}};
    if (_queue_frame(service, "__cbq_on_mixed_audio_data", __cbq_on_mixed_audio_data, rec) < 0) huro_free(pcm);
}

void service_cbq_deliver_video(rtc_service_t *service, rtc_channel_t *ch, uint32_t uid, uint16_t sent_ts,
                               const video_frame_info_t *info, void *data, size_t len)
{
    if (service->handler.on_video_data == nullptr) {
        huro_free(data);
        return;
    }
    video_rec rec{service->handler.on_video_data, uid, sent_ts, data, len, ch->conn_id, *info};
    rec.info.frame_rate = 0;
    rec.info.rotation = VIDEO_ORIENTATION_0;
    if (_queue_frame(service, "__cbq_on_video_data", __cbq_on_video_data, rec) < 0) {
        _queue_failed_uid(ch, uid, errno);
        huro_free(data);
    }
}

#ifdef VELMO_TESTING
void service_cbq_test_set_max(int max)
{
    s_cbq_max.store(max > 0 ? max : kCbqMax);
}

uint64_t service_cbq_test_dropped(void)
{
    return s_cbq_dropped.load();
}

uint64_t service_cbq_test_errors_held(void)
{
    return s_errors_held.load();
}

uint64_t service_cbq_test_rdt_bytes(void)
{
    return s_cbq_rdt_bytes.queued.load();
}

uint64_t service_cbq_test_zyn_bytes(void)
{
    return s_cbq_zyn_bytes.queued.load();
}
#endif

}  // extern "C"

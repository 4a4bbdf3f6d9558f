/*
 * Keeps the records of remote peers in a channel. rtc_users holds the peers that are online,
 * rtc_users_offline holds the ones gone offline plus local-uid placeholders, and the service's
 * free_rtc_users pool recycles records up to RTC_USER_POOL_MAX. channel_get_rtc_user is the entry
 * for incoming packets: it finds, revives or creates a record and brings it online through
 * _online, refusing our own uid, late packets and a full channel. Each record has a channel timer,
 * and its tick __rtc_user_on_timer drives audio, video and RDT, then ends in _check_activities,
 * which moves silent peers offline and destroys long-silent offline ones. The mute, role and
 * peer-state setters keep user_flags and subscribed_streams in step and drop media when a stream
 * is muted.
 */
#include "rtc_user.h"

#include <cstring>
#include <initializer_list>

#include "audio/audio_codec.h"
#include "congestion_controller/send_side_congestion_controller.h"
#include "huro_mm.h"
#include "huro_time.h"
#include "kovra/kovra_report.h"
#include "quon/drem_client.h"
#include "rtc_callback_queue.h"
#include "rtc_channel.h"
#include "rtc_channel_timer.h"
#include "rtc_log.h"
#include "rtc_mute.h"
#include "rtc_user_audio.h"
#include "rtc_service.h"
#include "rtc_user_rdt.h"
#include "video_stream.h"
#include "rtc_video_rx.h"

namespace {

void _init_list(rtc_list_t *l)
{
    INIT_LIST_HEAD(&l->head);
    l->count = 0;
}

// The caller must know which list holds the user; the count is maintained by hand next to the
// list.
void _unlink(rtc_list_t *list, rtc_user_t *user)
{
    list_del(&user->node);
    list->count--;
}

void _append(rtc_list_t *list, rtc_user_t *user)
{
    list_add_tail(&user->node, &list->head);
    list->count++;
}

// Linear search by uid; the first match wins.
rtc_user_t *_find_in(rtc_list_t *list, uint32_t uid)
{
    struct list_head *pos;
    list_for_each(pos, &list->head)
    {
        auto *u = list_entry(pos, rtc_user_t, node);
        if (u->uid == uid) return u;
    }
    return nullptr;
}

// A zeroed record from the pool head, else a new one.
rtc_user_t *_take_record(rtc_service_t *service)
{
    rtc_user_t *user = nullptr;
    if (service != nullptr && !list_empty(&service->free_rtc_users.head)) {
        user = list_first_entry(&service->free_rtc_users.head, rtc_user_t, node);
        _unlink(&service->free_rtc_users, user);
    } else {
        user = static_cast<rtc_user_t *>(huro_malloc(sizeof(rtc_user_t)));
    }
    // The whole record is cleared whether recycled or newly allocated, so no field of a former
    // peer survives. timer then gets CHANNEL_TIMER_ID_INVALID and the video list a self-linked
    // head, which zero bytes do not give.
    memset(user, 0, sizeof *user);
    user->timer = CHANNEL_TIMER_ID_INVALID;
    _init_list(&user->video_streams_q);
    return user;
}

void _release_record(rtc_service_t *service, rtc_user_t *user)
{
    // Records go back to the pool while it holds fewer than RTC_USER_POOL_MAX and are freed beyond
    // that. The node link is reused, so the record must already be off its channel list.
    if (service != nullptr && service->free_rtc_users.count < RTC_USER_POOL_MAX) {
        _append(&service->free_rtc_users, user);
        return;
    }
    huro_free(user);
}

// Samples in 1/25 s (40 ms) of interleaved PCM, passed to audio_stream_init. Example: 48000 Hz
// stereo gives 48000 * 2 / 25 = 3840. Returns zero when the jitter buffer is off or the codec
// options are unset.
size_t _jitter_frame_len(const rtc_channel_t *ch)
{
    if (!ch->enable_audio_jitter_buffer) return 0;
    const audio_codec_option_t &o = ch->audio_codec_opt;
    if (o.pcm_sample_rate <= 0 || o.pcm_channel_num <= 0) return 0;
    return static_cast<size_t>(o.pcm_sample_rate) * static_cast<size_t>(o.pcm_channel_num) / 25;
}

// The audio stream's codec objects, analyzers, jitter buffer and packets, and every video stream.
void _release_media(rtc_user_t *user)
{
    // The service is reached through the channel, so a record without a channel is cleaned with a
    // null service.
    rtc_service_t *service = user->ch != nullptr ? user->ch->service : nullptr;
    audio_decoder_destroy(user->audio_stream.acm_decoder);
    user->audio_stream.acm_decoder = nullptr;
    audio_stream_cleanup(service, &user->audio_stream);
    service_video_streams_cleanup(service, &user->video_streams_q, true);
}

huro_ts_t _now()
{
    return huro_tick_now();
}

void _online(rtc_channel_t *ch, rtc_user_t *user, huro_ts_t now)
{
    // Unsigned 32-bit subtraction keeps the join-to-online time right across a wrap of the tick.
    // Example: last_joined_ts 0xFFFFFF00 and now 0x100 give 512 ms.
    const int elapsed = static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(ch->last_joined_ts));
    user->ch = ch;
    user->last_active_at = now;
    user->next_activity_check_shoud_at = now + RTC_USER_ACTIVITY_CHECK_MS;
    user->video_width = user->video_height = 0;
    // 0xFFFFFFFF marks the mixed audio size as unknown; channel_users_min_mixed_size skips such
    // users.
    user->mixed_audio_total_size = 0xFFFFFFFFu;
    user->frame_rate = 0;
    user->user_flags = 0;

    // A revived record may still hold a jitter buffer or quality analyzer from before. They are
    // cleaned up and the decoder dropped so that audio_stream_init starts from an empty stream.
    if (user->audio_stream.audio_jitter != nullptr || user->audio_stream.current_net_rcv_quality != nullptr)
        audio_stream_cleanup(ch->service, &user->audio_stream);
    audio_decoder_destroy(user->audio_stream.acm_decoder);
    user->audio_stream.acm_decoder = nullptr;
    if (audio_stream_init(&user->audio_stream, AUDIO_STREAM_SEQ_NONE, user, &now, _jitter_frame_len(ch)) < 0)
        RTC_LOGW(LM_USER, "[%s] uid=%u no audio jitter buffer\n", ch->name_id, user->uid);
    // The receive analyzer and the decoder come with the peer's first audio, the video streams with its first
    // video: a peer that only announces itself holds none of them.
    _init_list(&user->video_streams_q);
    // The RDT session started here is ended by channel_offline_rtc_user.
    rtc_user_start_rdt_session(user);

    // Appending makes the peer visible to channel_find_online_rtc_user before the joined callback
    // and the online report run.
    _append(&ch->rtc_users, user);
    RTC_LOGN(LM_USER, "[%s] user \"%u\" online, elapsed %dms, total %zu\n", ch->name_id, user->uid, elapsed,
             (size_t)ch->rtc_users.count);
    service_on_user_joined(ch->service, ch, user->uid, elapsed);
    const peer_online_status_event_data_t ev{user->uid};
    kovra_report_peer_online_status_event(ch, &ev, &now);
    // is_local is cleared last, so a revived record that was once marked local counts as remote
    // once it is online.
    user->is_local = false;
}

bool _uid_is_local(rtc_channel_t *ch, uint32_t uid)
{
    // A uid is local when one of the service's own channels uses it, unless this channel
    // subscribes to local users; without a service nothing is local.
    if (ch->subscribe_local_user || ch->service == nullptr) return false;
    struct list_head *pos;
    list_for_each(pos, &ch->service->channels.head)
    {
        auto *c = list_entry(pos, rtc_channel_t, node);
        if (c->uid == uid) return true;
    }
    return false;
}

void _check_activities(rtc_channel_t *ch, rtc_user_t *user, huro_ts_t now)
{
    // Runs at most once per RTC_USER_ACTIVITY_CHECK_MS for each record.
    if (now < user->next_activity_check_shoud_at) return;
    user->next_activity_check_shoud_at = now + RTC_USER_ACTIVITY_CHECK_MS;
    // While the channel is not joined, silence is not judged. The flag is per channel, so after
    // rejoining only the first check, by whichever user reaches it, is consumed clearing it.
    if (ch->state != cst_joined) {
        ch->need_delay_check_peer_offline = true;
        return;
    }
    if (ch->need_delay_check_peer_offline) {
        ch->need_delay_check_peer_offline = false;
        return;
    }
    const huro_ts_t silence = now - user->last_active_at;
    if (user->user_flags & RTC_USER_FLAG_OFFLINE) {
        if (silence >= RTC_USER_DESTROY_SILENCE_MS) {
            // The record is unlinked before destroy, because rtc_user_destroy does not take it off
            // its list.
            _unlink(&ch->rtc_users_offline, user);
            RTC_LOGN(LM_USER, "[%s] delete user \"%d\" from offline list due to timeout\n", ch->name_id,
                     (int)user->uid);
            rtc_user_destroy(user);
        }
    } else if (silence >= RTC_USER_OFFLINE_SILENCE_MS) {
        channel_offline_rtc_user(ch, user, USER_OFFLINE_DROPPED, now);
    }
}

// At RTC_USER_MAX_PER_CHANNEL records a new uid takes the room of an offline record silent for longer than the
// late gap (so the late-packet rule still holds for the recent ones), the one that went offline first;
// placeholders and local records stay. False, with the packet counted, when there is none.
bool _make_room(rtc_channel_t *ch, uint32_t uid, huro_ts_t now)
{
    RTC_RATELIMIT_DEFINE(rs_evicted);
    RTC_RATELIMIT_DEFINE(rs_refused);
    if (ch->rtc_users.count + ch->rtc_users_offline.count < RTC_USER_MAX_PER_CHANNEL) return true;
    struct list_head *pos;
    list_for_each(pos, &ch->rtc_users_offline.head)
    {
        auto *u = list_entry(pos, rtc_user_t, node);
        if (!(u->user_flags & RTC_USER_FLAG_OFFLINE) || u->is_local || now < u->last_active_at + RTC_USER_LATE_GAP_MS)
            continue;
        // The walk starts at the head, where the earliest appended offline records sit.
        _unlink(&ch->rtc_users_offline, u);
        RTC_LOG_LIMITED(&rs_evicted, LM_USER, RTC_LOG_NOTICE, "[%s] delete user \"%u\" from offline list for uid=%u\n",
                        ch->name_id, u->uid, uid);
        rtc_user_destroy(u);
        return true;
    }
    // Refusals are counted on the channel, and both log lines are rate-limited.
    ch->n_users_refused++;
    RTC_LOG_LIMITED(&rs_refused, LM_USER, RTC_LOG_WARNING,
                    "[%s] %u remote users, packet of new uid=%u dropped (%llu so far)\n", ch->name_id,
                    RTC_USER_MAX_PER_CHANNEL, uid, (unsigned long long)ch->n_users_refused);
    return false;
}

const char *_op_ok(int op)
{
    // Returns non-null only for the two operations the mute setters accept; the returned text
    // itself is not used.
    return op == MUTE_OP_LOCAL_SUBSCRIBE_CHANGE || op == MUTE_OP_REMOTE_PUBLISH_CHANGE ? "" : nullptr;
}

}  // namespace

extern "C" {

rtc_user_t *rtc_user_create(rtc_channel_t *ch, uint32_t uid)
{
    // uid 0 is refused along with a null channel.
    if (ch == nullptr || uid == 0) {
        RTC_LOGW(LM_USER, "Invalid params, ch=%p uid=%u\n", (void *)ch, uid);
        return nullptr;
    }
    rtc_user_t *user = _take_record(ch->service);
    user->uid = uid;
    user->ch = ch;
    user->subscribed_streams = ch->subscribed_streams;
    user->mixed_audio_total_size = 0xFFFFFFFFu;
    const huro_ts_t now = _now();
    // Registered with false, unlike the true that channel_get_rtc_user passes. argv carries the
    // channel and then the record, the order __rtc_user_on_timer reads.
    user->timer = channel_timer_mgr_register(ch, CHANNEL_TIMER_TICK_MS, __rtc_user_on_timer, false, 2,
                                             (uintptr_t)ch, (uintptr_t)user);
    // The record is not put on any list here; the caller chooses, as the local path of
    // channel_get_rtc_user appends it to rtc_users_offline.
    audio_stream_init(&user->audio_stream, AUDIO_STREAM_SEQ_NONE, user, &now, _jitter_frame_len(ch));
    return user;
}

void rtc_user_destroy(rtc_user_t *user)
{
    if (user == nullptr) return;
    rtc_channel_t *ch = user->ch;
    // The timer is unregistered first, so no tick runs against a record being released. The caller
    // must already have unlinked the record, because the pool reuses its node.
    if (ch != nullptr && user->timer != CHANNEL_TIMER_ID_INVALID) channel_timer_mgr_unregister(ch, user->timer);
    user->timer = CHANNEL_TIMER_ID_INVALID;
    _release_media(user);
    rtc_user_fini_rdt_session(user, false, "Leave");
    _release_record(ch != nullptr ? ch->service : nullptr, user);
}

rtc_user_t *channel_find_online_rtc_user(rtc_channel_t *ch, uint32_t uid)
{
    return ch != nullptr ? _find_in(&ch->rtc_users, uid) : nullptr;
}

rtc_user_t *channel_find_rtc_user(rtc_channel_t *ch, uint32_t uid)
{
    if (ch == nullptr) return nullptr;
    // The online list is searched first, then the offline list, so an online record wins.
    rtc_user_t *u = _find_in(&ch->rtc_users, uid);
    return u != nullptr ? u : _find_in(&ch->rtc_users_offline, uid);
}

rtc_user_t *channel_get_rtc_user(rtc_channel_t *ch, uint32_t uid)
{
    // Only a joined channel creates or returns users; uid 0 or a null channel gives null.
    if (ch == nullptr || uid == 0 || ch->state != cst_joined) return nullptr;
    // Packets that claim our own uid are forged or looped back: the drem server is trusted for identity,
    // so such a packet never makes a user.
    if (uid == ch->uid) return nullptr;
    // A local uid gets a placeholder on the offline list, muted both ways, and is never brought
    // online here. A found record, online or not, is marked local and each packet only refreshes
    // last_active_at.
    if (_uid_is_local(ch, uid)) {
        rtc_user_t *user = channel_find_rtc_user(ch, uid);
        if (user == nullptr) {
            user = rtc_user_create(ch, uid);
            if (user == nullptr) {
                RTC_LOGW(LM_USER, "[%s] Create rtc user failed\n", ch->name_id);
                return nullptr;
            }
            user->is_local = true;
            _append(&ch->rtc_users_offline, user);
            channel_mute_remote_audio(ch, uid, true);
            channel_mute_remote_video(ch, uid, true);
        }
        user->is_local = true;
        user->last_active_at = _now();
        return user;
    }
    if (rtc_user_t *user = _find_in(&ch->rtc_users, uid)) return user;

    const huro_ts_t now = _now();
    rtc_user_t *user = _find_in(&ch->rtc_users_offline, uid);
    if (user != nullptr) {
        // A peer that went offline recently is refused so that straggling packets do not bring it
        // back. Example with a 3000 ms gap: a packet 1200 ms after the last activity gives diff
        // 1200 and is dropped, while one at 3500 ms revives the peer. The unsigned difference
        // survives a tick wrap.
        const uint32_t gap = user->is_local ? RTC_USER_LATE_GAP_LOCAL_MS : RTC_USER_LATE_GAP_MS;
        const uint32_t diff = static_cast<uint32_t>(now) - static_cast<uint32_t>(user->last_active_at);
        if (diff < gap) {
            RTC_LOGN(LM_USER, "[%s] Received late packet from peer=%u diff=%u gaps=%u, drop it\n", ch->name_id, uid,
                     diff, gap);
            RTC_LOGW(LM_USER, "[%s] Failed to get a valid rtc user\n", ch->name_id);
            return nullptr;
        }
        _unlink(&ch->rtc_users_offline, user);
        // A revived record keeps its timer when it still has one, rescheduled from the offline
        // period back to the tick period.
        if (user->timer == CHANNEL_TIMER_ID_INVALID)
            user->timer = channel_timer_mgr_register(ch, CHANNEL_TIMER_TICK_MS, __rtc_user_on_timer, true, 2,
                                                     (uintptr_t)ch, (uintptr_t)user);
        else
            channel_timer_mgr_resched(ch, user->timer, CHANNEL_TIMER_TICK_MS);
    } else {
        // A new uid needs room first, and _make_room may destroy an old offline record to make it.
        if (!_make_room(ch, uid, now)) return nullptr;
        user = _take_record(ch->service);
        user->n_recent_trivial_err = 0;
        user->last_active_at = now;
        user->uid = uid;
        user->ch = ch;
        user->subscribed_streams = ch->subscribed_streams;
        user->timer = channel_timer_mgr_register(ch, CHANNEL_TIMER_TICK_MS, __rtc_user_on_timer, true, 2,
                                                 (uintptr_t)ch, (uintptr_t)user);
        // A record whose timer failed goes back to the pool before anything else has seen it.
        if (user->timer == CHANNEL_TIMER_ID_INVALID) {
            _release_record(ch->service, user);
            RTC_LOGW(LM_USER, "[%s] Set rtc user timer failed\n", ch->name_id);
            RTC_LOGW(LM_USER, "[%s] Failed to get a valid rtc user\n", ch->name_id);
            return nullptr;
        }
    }
    _online(ch, user, now);
    return user;
}

void channel_offline_rtc_user(rtc_channel_t *ch, rtc_user_t *user, int reason, huro_ts_t now)
{
    if (ch == nullptr || user == nullptr) return;
    // A record already on the offline list is left as it is, so repeated calls do nothing.
    if (_find_in(&ch->rtc_users_offline, user->uid) != nullptr) return;
    // Whatever RDT has received is delivered before the media and the session go away.
    rtc_user_rdt_deliver_received(user);
    user->user_flags |= RTC_USER_FLAG_OFFLINE;
    // The timer stays registered at RTC_USER_OFFLINE_TIMER_MS, so _check_activities can later
    // destroy the record.
    channel_timer_mgr_resched(ch, user->timer, RTC_USER_OFFLINE_TIMER_MS);
    _release_media(user);
    // The record must be on rtc_users here; it moves to the tail of the offline list.
    _unlink(&ch->rtc_users, user);
    _append(&ch->rtc_users_offline, user);
    if (ch->send_side_cc_ != nullptr) SendSideCongestionController_RemoveUser(ch->send_side_cc_, user->uid);
    RTC_LOGN(LM_USER, "[%s] user \"%u\" offline, reason: %d, left %zu\n", ch->name_id, user->uid, reason,
             (size_t)ch->rtc_users.count);
    service_on_user_offline(ch->service, ch, user->uid, reason);
    const peer_offline_status_event_data_t ev{user->uid, reason};
    kovra_report_peer_offline_status_event(ch, &ev, &now);
    // The RDT session ends last, after the service and the report have heard of the offline peer.
    rtc_user_fini_rdt_session(user, true, "Offline");
}

void channel_destroy_all_users(rtc_channel_t *ch)
{
    if (ch == nullptr) return;
    // Both lists are drained from the head; each record is unlinked before rtc_user_destroy
    // returns it to the pool or frees it.
    for (rtc_list_t *list : {&ch->rtc_users, &ch->rtc_users_offline}) {
        while (!list_empty(&list->head)) {
            rtc_user_t *u = list_first_entry(&list->head, rtc_user_t, node);
            _unlink(list, u);
            rtc_user_destroy(u);
        }
    }
}

void service_free_recycled_users(rtc_service_t *service)
{
    if (service == nullptr) return;
    // Frees only the pooled records; records still on channel lists are untouched.
    while (!list_empty(&service->free_rtc_users.head)) {
        rtc_user_t *u = list_first_entry(&service->free_rtc_users.head, rtc_user_t, node);
        _unlink(&service->free_rtc_users, u);
        huro_free(u);
    }
}

uint32_t channel_users_min_mixed_size(rtc_channel_t *ch, bool skip_zero, uint32_t *zero_uid)
{
    // Smallest known mixed audio size among online peers; 0xFFFFFFFF means unknown and is skipped.
    // A zero returns 0 at once and stores the uid, unless skip_zero skips it. Example: sizes 640,
    // unknown and 320 give 320; with no known size the result is 0xFFFFFFFF.
    uint32_t m = 0xFFFFFFFFu;
    if (ch == nullptr) return m;
    struct list_head *pos;
    list_for_each(pos, &ch->rtc_users.head)
    {
        auto *u = list_entry(pos, rtc_user_t, node);
        const uint32_t size = u->mixed_audio_total_size;
        if (size == 0xFFFFFFFFu) continue;
        if (size == 0) {
            if (skip_zero) continue;
            if (zero_uid != nullptr) *zero_uid = u->uid;
            return 0;
        }
        if (size < m) m = size;
    }
    return m;
}

bool channel_user_set_drem_delay(rtc_channel_t *ch, user_id_t uid, uint16_t delay_ms)
{
    // Offline records are found too, so the delay set here survives an offline spell.
    rtc_user_t *u = channel_find_rtc_user(ch, uid);
    if (u == nullptr) return false;
    u->drem_delay = delay_ms;
    return true;
}

void __rtc_user_on_timer(huro_timer_t, const huro_ts_t *now_p, uintptr_t argc, uintptr_t *argv)
{
    // argv holds the channel and then the record, as both registrations pass them.
    if (argc < 2 || now_p == nullptr) return;
    auto *ch = reinterpret_cast<rtc_channel_t *>(argv[0]);
    auto *user = reinterpret_cast<rtc_user_t *>(argv[1]);
    // Audio ticks only for an online, unmuted peer whose audio is subscribed; video ticks always
    // and RDT only while online. _check_activities comes last because it can destroy the record
    // this tick holds.
    if (!(user->user_flags & (RTC_USER_FLAG_OFFLINE | RTC_USER_FLAG_AUDIO_MUTED)) && rtc_user_is_subscribe_audio(user))
        rtc_user_audio_on_tick(ch, user, *now_p);
    rtc_user_video_on_timer(ch, user, *now_p);
    if (!(user->user_flags & RTC_USER_FLAG_OFFLINE)) rtc_user_rdt_on_timer(user, *now_p);
    _check_activities(ch, user, *now_p);
}

void rtc_user_set_audio_mute_state(rtc_user_t *user, bool muted, mute_op_type op)
{
    if (user == nullptr) return;
    if (_op_ok(op) == nullptr) {
        RTC_LOGW(LM_USER, "Invalid type=%d\n", (int)op);
        return;
    }
    // MUTE_OP_LOCAL_SUBSCRIBE_CHANGE edits subscribed_streams, where a set audio bit means
    // subscribed. MUTE_OP_REMOTE_PUBLISH_CHANGE edits user_flags, where a set bit means muted.
    uint32_t *word = op == MUTE_OP_LOCAL_SUBSCRIBE_CHANGE ? &user->subscribed_streams : &user->user_flags;
    const uint32_t old = *word;
    const bool old_muted = op == MUTE_OP_LOCAL_SUBSCRIBE_CHANGE ? !(old & MEDIA_STREAM_TYPE_AUDIO)
                                                                : (old & RTC_USER_FLAG_AUDIO_MUTED) != 0;
    RTC_LOGI(LM_USER, "uid=%u type=%d audio mute: %u => %u\n", user->uid, (int)op, (unsigned)old_muted,
             (unsigned)muted);
    if (op == MUTE_OP_LOCAL_SUBSCRIBE_CHANGE)
        *word = muted ? (old & ~MEDIA_STREAM_TYPE_AUDIO) : (old | MEDIA_STREAM_TYPE_AUDIO);
    else
        *word = muted ? (old | RTC_USER_FLAG_AUDIO_MUTED) : (old & ~RTC_USER_FLAG_AUDIO_MUTED);
    // An unchanged word means no reset, so repeated mute calls keep the stream as it is.
    if (*word == old) {
        RTC_LOGD(LM_USER, "not changed, ignore\n");
        return;
    }
    // Muting resets the audio stream and marks the mixed size unknown; unmuting changes only the
    // bit.
    if (muted) {
        audio_stream_reset(&user->audio_stream, true, _now());
        user->mixed_audio_total_size = 0xFFFFFFFFu;
    }
}

void rtc_user_set_video_mute_state(rtc_user_t *user, bool muted, mute_op_type op)
{
    if (user == nullptr) return;
    if (_op_ok(op) == nullptr) {
        RTC_LOGW(LM_USER, "Invalid type=%d\n", (int)op);
        return;
    }
    uint32_t *word = op == MUTE_OP_LOCAL_SUBSCRIBE_CHANGE ? &user->subscribed_streams : &user->user_flags;
    const uint32_t old = *word;
    // The masked bits are compared with the whole mask, so a multi-bit video mask counts as
    // subscribed only when all its bits are set.
    const bool old_muted = op == MUTE_OP_LOCAL_SUBSCRIBE_CHANGE ? (old & MEDIA_STREAM_TYPE_VIDEO) != MEDIA_STREAM_TYPE_VIDEO
                                                                : (old & RTC_USER_FLAG_VIDEO_MUTED) != 0;
    RTC_LOGI(LM_USER, "uid=%u type=%d video mute: %u => %u\n", user->uid, (int)op, (unsigned)old_muted,
             (unsigned)muted);
    if (op == MUTE_OP_LOCAL_SUBSCRIBE_CHANGE)
        *word = muted ? (old & ~MEDIA_STREAM_TYPE_VIDEO) : (old | MEDIA_STREAM_TYPE_VIDEO);
    else
        *word = muted ? (old | RTC_USER_FLAG_VIDEO_MUTED) : (old & ~RTC_USER_FLAG_VIDEO_MUTED);
    if (*word == old) {
        RTC_LOGD(LM_USER, "not changed, ignore\n");
        return;
    }
    // Muting drops the video streams, passing false where _release_media passes true.
    if (muted) service_video_streams_cleanup(user->ch != nullptr ? user->ch->service : nullptr,
                                             &user->video_streams_q, false);
}

void rtc_user_set_video_enable(rtc_user_t *user, bool enable)
{
    if (user == nullptr) return;
    RTC_LOGI(LM_USER, "uid=%u video enable: %u => %u\n", user->uid,
             (unsigned)((user->user_flags & RTC_USER_FLAG_VIDEO_ENABLED) != 0), (unsigned)enable);
    // Enabling only sets the flag; disabling also drops the video streams.
    if (enable) {
        user->user_flags |= RTC_USER_FLAG_VIDEO_ENABLED;
    } else {
        user->user_flags &= ~RTC_USER_FLAG_VIDEO_ENABLED;
        service_video_streams_cleanup(user->ch != nullptr ? user->ch->service : nullptr, &user->video_streams_q,
                                      false);
    }
}

void rtc_user_set_role(rtc_user_t *user, bool audience)
{
    if (user == nullptr) return;
    RTC_LOGI(LM_USER, "uid=%u role be_audience: %u => %u\n", user->uid,
             (unsigned)((user->user_flags & RTC_USER_FLAG_AUDIENCE) != 0), (unsigned)audience);
    if (!audience) {
        user->user_flags &= ~RTC_USER_FLAG_AUDIENCE;
        return;
    }
    // An audience member is muted both ways through the publish path; leaving the audience only
    // clears the flag.
    user->user_flags |= RTC_USER_FLAG_AUDIENCE;
    if (!(user->user_flags & RTC_USER_FLAG_AUDIO_MUTED))
        rtc_user_set_audio_mute_state(user, true, MUTE_OP_REMOTE_PUBLISH_CHANGE);
    if (!(user->user_flags & RTC_USER_FLAG_VIDEO_MUTED))
        rtc_user_set_video_mute_state(user, true, MUTE_OP_REMOTE_PUBLISH_CHANGE);
}

void rtc_user_update_peer_state(rtc_user_t *user, const PPeerState_B *state)
{
    if (user == nullptr || state == nullptr) return;
    rtc_channel_t *ch = user->ch;
    const uint32_t s = state->state;
    RTC_LOGD(LM_USER, "update peer state: uid=%u flags=0x%08x state=0x%08x\n", user->uid, user->user_flags, s);
    // Bit 0 of the peer state means audio muted and bit 1 video muted. Each setter runs, and the
    // service is told, only when the bit differs from the record.
    const bool audio_muted = (s & 0x1u) != 0;
    if (audio_muted != ((user->user_flags & RTC_USER_FLAG_AUDIO_MUTED) != 0)) {
        rtc_user_set_audio_mute_state(user, audio_muted, MUTE_OP_REMOTE_PUBLISH_CHANGE);
        if (ch != nullptr) service_on_user_mute_audio(ch->service, ch, user->uid, audio_muted ? 1 : 0);
    }
    const bool video_muted = (s & 0x2u) != 0;
    if (video_muted != ((user->user_flags & RTC_USER_FLAG_VIDEO_MUTED) != 0)) {
        rtc_user_set_video_mute_state(user, video_muted, MUTE_OP_REMOTE_PUBLISH_CHANGE);
        if (ch != nullptr) service_on_user_mute_video(ch->service, ch, user->uid, video_muted ? 1 : 0);
    }
    // Video counts as enabled only when every bit of PEER_STATE_VIDEO_ENABLED_BITS is set.
    const bool video_enabled = (s & PEER_STATE_VIDEO_ENABLED_BITS) == PEER_STATE_VIDEO_ENABLED_BITS;
    if (video_enabled != ((user->user_flags & RTC_USER_FLAG_VIDEO_ENABLED) != 0))
        rtc_user_set_video_enable(user, video_enabled);
    const bool audience = (s & PEER_STATE_AUDIENCE_BIT) != 0;
    if (audience != ((user->user_flags & RTC_USER_FLAG_AUDIENCE) != 0)) rtc_user_set_role(user, audience);
}

void rtc_user_update_peer_publish_stat(rtc_user_t *user, const PMediaPublishStat *stat)
{
    if (user == nullptr || stat == nullptr) return;
    if (stat->version != MEDIA_PUBLISH_STAT_VERSION) {
        RTC_LOGW(LM_USER, "invalid media publish state version=%d\n", (int)stat->version);
        return;
    }
    // Values are read by position, not by their u8 keys. The third entry is the audio uplink cost
    // and the fourth is the video one, applied to every video stream; a shorter map sets zero.
    const auto *pairs = static_cast<const u8_u32_pair_t *>(stat->stat_map.values);
    const uint32_t n = stat->stat_map.count;
    user->audio_stream.peer_uplink_cost_ms = n >= 3 ? pairs[2].u32 : 0;
    RTC_LOGD(LM_USER, "uid = %u, audio uplink cost = %d\n", user->uid, (int)user->audio_stream.peer_uplink_cost_ms);
    struct list_head *pos;
    list_for_each(pos, &user->video_streams_q.head)
    {
        auto *vs = list_entry(pos, user_video_stream, node);
        vs->peer_uplink_cost_ms = n >= 4 ? pairs[3].u32 : 0;
        RTC_LOGD(LM_USER, "uid = %u, video uplink cost = %d\n", user->uid, (int)vs->peer_uplink_cost_ms);
    }
}

bool rtc_user_sync_unsubscribed(rtc_channel_t *ch, rtc_user_t *user, huro_ts_t now)
{
    if (ch == nullptr || user == nullptr) return false;
    // A zero next time means the record was never synced, so the first call always syncs and later
    // calls do so at most once per RTC_USER_UNSUBSCRIBED_SYNC_MS. Returns true only when a sync
    // was requested.
    if (user->next_unsubscribed_sync_at != 0 && now < user->next_unsubscribed_sync_at) return false;
    user->next_unsubscribed_sync_at = now + RTC_USER_UNSUBSCRIBED_SYNC_MS;
    channel_sync_user_subscripted_streams(ch, user);
    return true;
}

bool rtc_user_is_subscribe_audio(const rtc_user_t *user)
{
    // This reads the bit that rtc_user_set_audio_mute_state edits for local subscribe changes.
    return user != nullptr && (user->subscribed_streams & MEDIA_STREAM_TYPE_AUDIO) != 0;
}

bool rtc_user_is_subscribe_video(const rtc_user_t *user)
{
    return user != nullptr && (user->subscribed_streams & MEDIA_STREAM_TYPE_VIDEO) != 0;
}

}  // extern "C"

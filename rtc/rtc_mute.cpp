/*
 * Sets the channel's own send mute and what the channel subscribes to from its peers. Local mute
 * sets a channel flag and, only while joined, broadcasts a mute or unmute packet, also reporting
 * that sending stopped when muting. Remote mute for uid 0 changes the channel-wide flag, the
 * default subscribed streams and every non-local user. For one uid it finds the user, or creates a
 * placeholder in the offline list, then sets its state and syncs. Each remote change raises
 * sync_version and reports an event, and channel_apply_chosen_subscriptions later merges choices
 * made in INIT with the channel default.
 */
#include "rtc_mute.h"

#include <initializer_list>

#include "drem_session.h"
#include "huro_time.h"
#include "kovra/kovra_report.h"
#include "quon/drem_client.h"
#include "rtc_channel.h"
#include "rtc_log.h"
#include "rtc_user.h"

namespace {

// Local users (other connections of this process) are left out: they stay unsubscribed whatever the
// application asks of everyone.
void _each_user(rtc_channel_t *ch, void (*fn)(rtc_user_t *, bool, mute_op_type), bool mute)
{
    // Online users are visited first, then offline ones, so placeholders made by remote-mute calls
    // change too.
    for (rtc_list_t *list : {&ch->rtc_users, &ch->rtc_users_offline}) {
        struct list_head *pos;
        list_for_each(pos, &list->head)
        {
            rtc_user_t *user = list_entry(pos, rtc_user_t, node);
            // Every change is tagged as a local subscription change, the same tag _mute_remote
            // uses for a single peer.
            if (!user->is_local) fn(user, mute, MUTE_OP_LOCAL_SUBSCRIBE_CHANGE);
        }
    }
}

void _report_audio_all(rtc_channel_t *ch, bool mute, const huro_ts_t *now_p)
{
    // The event takes an integer flag: mute gives 1 and unmute gives 0.
    const audio_mute_all_status_event_data_t ev{mute ? 1 : 0};
    kovra_report_audio_mute_all_status_event(ch, &ev, now_p);
}

void _report_video_all(rtc_channel_t *ch, bool mute, const huro_ts_t *now_p)
{
    const video_mute_all_status_event_data_t ev{mute ? 1 : 0};
    kovra_report_video_mute_all_status_event(ch, &ev, now_p);
}

void _report_audio_peer(rtc_channel_t *ch, uint32_t uid, bool mute, const huro_ts_t *now_p)
{
    const audio_mute_peer_status_event_data_t ev{uid, mute ? 1 : 0};
    kovra_report_audio_mute_peer_status_event(ch, &ev, now_p);
}

void _report_video_peer(rtc_channel_t *ch, uint32_t uid, bool mute, const huro_ts_t *now_p)
{
    const video_mute_peer_status_event_data_t ev{uid, mute ? 1 : 0};
    kovra_report_video_mute_peer_status_event(ch, &ev, now_p);
}

// Bundles what differs between audio and video so that one _mute_remote serves both. channel_flag
// is the channel-wide unsubscribed bit, stream_bits the subscription mask, and the three function
// pointers set a user's state and report the all or per-peer event.
struct remote_kind {
    uint32_t channel_flag;
    uint32_t stream_bits;
    void (*set)(rtc_user_t *, bool, mute_op_type);
    void (*report_all)(rtc_channel_t *, bool, const huro_ts_t *);
    void (*report_peer)(rtc_channel_t *, uint32_t, bool, const huro_ts_t *);
};

// The audio and video tables pair each unsubscribed channel flag with its stream bit, setter and
// reporters.
constexpr remote_kind kRemoteAudio{CHANNEL_FLAG_REMOTE_AUDIO_UNSUBSCRIBED, MEDIA_STREAM_TYPE_AUDIO,
                                   rtc_user_set_audio_mute_state, _report_audio_all, _report_audio_peer};
constexpr remote_kind kRemoteVideo{CHANNEL_FLAG_REMOTE_VIDEO_UNSUBSCRIBED, MEDIA_STREAM_TYPE_VIDEO,
                                   rtc_user_set_video_mute_state, _report_video_all, _report_video_peer};

void _mute_remote(rtc_channel_t *ch, uint32_t remote_uid, bool mute, const remote_kind &k)
{
    // Taken once at entry, so the event reports the time of the call and not the time after the
    // sync work.
    const huro_ts_t now = huro_tick_now();
    // Raised on every call, for either media and for one peer or all, before any state changes.
    ch->sync_version++;
    if (remote_uid == 0) {
        const uint32_t flags = channel_get_flags(ch);
        // Muting sets the unsubscribed flag and unmuting clears it. Other flag bits are kept.
        channel_set_flags(ch, mute ? (flags | k.channel_flag) : (flags & ~k.channel_flag));
        // This is the inverse of the flag: muting removes the stream bit from the channel default,
        // and unmuting adds it back.
        ch->subscribed_streams = mute ? (ch->subscribed_streams & ~k.stream_bits) : (ch->subscribed_streams | k.stream_bits);
        channel_update_all_user_subscribed_streams(ch, mute, k.stream_bits);
        // Passing no user syncs after all users were updated on the line above.
        channel_sync_user_subscripted_streams(ch, nullptr);
        k.report_all(ch, mute, &now);
        return;
    }
    // A uid the channel has not seen yet still gets a user, so the choice can be stored and sent.
    rtc_user_t *user = channel_find_rtc_user(ch, remote_uid);
    bool created = false;
    if (user == nullptr) {
        RTC_LOGD(LM_USER, "[%s] Not remote user %u, create one\n", ch->name_id, remote_uid);
        user = rtc_user_create(ch, remote_uid);
        if (user == nullptr) {
            RTC_LOGW(LM_USER, "[%s] Create user for %u failed\n", ch->name_id, remote_uid);
            return;
        }
        // The placeholder goes at the tail of the offline list, and the list's count is kept equal
        // to its length.
        list_add_tail(&user->node, &ch->rtc_users_offline.head);
        ch->rtc_users_offline.count++;
        created = true;
    }
    // Applies to the found or newly made user alike.
    k.set(user, mute, MUTE_OP_LOCAL_SUBSCRIBE_CHANGE);
    // Before joining the channel's default is not known yet (the join sets it): remember which bits were chosen.
    if (ch->state == cst_init) user->chosen_streams |= k.stream_bits;
    // Sync runs before the placeholder check below, so the server gets the choice even when the
    // placeholder is then dropped.
    channel_sync_user_subscripted_streams(ch, user);
    // A placeholder made while joined that asks for nothing beyond the default is not worth keeping; one made
    // before joining is kept so that the choice applies when the peer arrives.
    if (created && ch->state != cst_init && user->subscribed_streams == ch->subscribed_streams) {
        // The unlink and the count decrement mirror the add above, keeping the offline list and
        // its count consistent.
        list_del(&user->node);
        ch->rtc_users_offline.count--;
        rtc_user_destroy(user);
    }
    // Reported by uid, so it still works after the placeholder was destroyed.
    k.report_peer(ch, remote_uid, mute, &now);
}

// The flag is changed in any state, so a mute set before joining stays in the channel flags. Peers
// are told only while joined. mute_type and unmute_type are the broadcast packet types, and `what`
// only labels the log line.
void _mute_local(rtc_channel_t *ch, bool mute, uint32_t flag, uint16_t mute_type, uint16_t unmute_type,
                 const char *what)
{
    const uint32_t flags = channel_get_flags(ch);
    channel_set_flags(ch, mute ? (flags | flag) : (flags & ~flag));
    RTC_LOGI(LM_USER, "[%s] mute local %s: %d\n", ch->name_id, what, mute ? 1 : 0);
    if (ch->state != cst_joined) return;
    if (mute) {
        // Audio or video is told apart by the flag passed in, which selects both the packet name
        // and the event type.
        const bool audio = flag == CHANNEL_FLAG_LOCAL_AUDIO_MUTED;
        // The broadcast carries no payload; the packet type alone tells the peers.
        ____channel_send_PBroadcastPacket(ch, mute_type, 0, nullptr, audio ? "PMuteAudio" : "PMuteVideo", nullptr);
        const huro_ts_t now = huro_tick_now();
        if (audio) {
            const audio_sending_stopped_event_data_t ev{KOVRA_REASON_MUTE_SELF};
            kovra_report_audio_sending_stopped_event(ch, &ev, &now);
        } else {
            const video_sending_stopped_event_data_t ev{KOVRA_REASON_MUTE_SELF};
            kovra_report_video_sending_stopped_event(ch, &ev, &now);
        }
    } else {
        // Unmuting only broadcasts and reports no event.
        ____channel_send_PBroadcastPacket(ch, unmute_type, 0, nullptr,
                                          flag == CHANNEL_FLAG_LOCAL_AUDIO_MUTED ? "PUnmuteAudio" : "PUnmuteVideo", nullptr);
    }
}

}  // namespace

extern "C" {

void channel_mute_local_audio(rtc_channel_t *ch, bool mute)
{
    // A null channel is ignored, like in every entry point of this file.
    if (ch == nullptr) return;
    _mute_local(ch, mute, CHANNEL_FLAG_LOCAL_AUDIO_MUTED, DREM_INNER_MUTE_AUDIO_SERVER_TYPE,
                DREM_INNER_UNMUTE_AUDIO_SERVER_TYPE, "audio");
}

void channel_mute_local_video(rtc_channel_t *ch, bool mute)
{
    if (ch == nullptr) return;
    _mute_local(ch, mute, CHANNEL_FLAG_LOCAL_VIDEO_MUTED, DREM_INNER_MUTE_VIDEO_SERVER_TYPE,
                DREM_INNER_UNMUTE_VIDEO_SERVER_TYPE, "video");
}

void channel_mute_remote_audio(rtc_channel_t *ch, uint32_t remote_uid, bool mute)
{
    // With uid 0 the change covers the whole channel, otherwise one peer.
    if (ch != nullptr) _mute_remote(ch, remote_uid, mute, kRemoteAudio);
}

void channel_mute_remote_video(rtc_channel_t *ch, uint32_t remote_uid, bool mute)
{
    if (ch != nullptr) _mute_remote(ch, remote_uid, mute, kRemoteVideo);
}

void channel_update_all_user_subscribed_streams(rtc_channel_t *ch, bool mute, uint32_t type)
{
    if (ch == nullptr) return;
    // Only the exact audio or video value is handled; a combined mask or any other value does
    // nothing.
    if (type == MEDIA_STREAM_TYPE_AUDIO)
        _each_user(ch, rtc_user_set_audio_mute_state, mute);
    else if (type == MEDIA_STREAM_TYPE_VIDEO)
        _each_user(ch, rtc_user_set_video_mute_state, mute);
}

// Runs once the channel default is known. Each chosen bit keeps the user's own setting and every
// other bit takes the default. Example: default audio|video, chosen audio, user audio cleared
// gives (audio|video & ~audio) | (0 & audio), which is video.
void channel_apply_chosen_subscriptions(rtc_channel_t *ch)
{
    if (ch == nullptr) return;
    for (rtc_list_t *list : {&ch->rtc_users, &ch->rtc_users_offline}) {
        struct list_head *pos;
        list_for_each(pos, &list->head)
        {
            auto *u = list_entry(pos, rtc_user_t, node);
            const uint32_t chosen = u->chosen_streams;
            u->subscribed_streams = (ch->subscribed_streams & ~chosen) | (u->subscribed_streams & chosen);
            // Cleared so the merge applies only once, and a later call takes the default for every
            // bit.
            u->chosen_streams = 0;
        }
    }
}

uint32_t channel_get_mute_status(rtc_channel_t *ch)
{
    // The token-renewal bit is masked off in the returned value. A null channel gives 0.
    return ch != nullptr ? channel_get_flags(ch) & ~CHANNEL_FLAG_TOKEN_RENEWING : 0;
}

}  // extern "C"

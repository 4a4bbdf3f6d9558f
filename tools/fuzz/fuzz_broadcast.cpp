// libFuzzer target: broadcasts from the peers of a joined channel. Input: records [sender][length][bytes...]:
// the sender byte names the uid (low 3 bits, uid 0, the own uid 1 and uid 2 of another connection of the process
// included) and the outer form (bit 3: 97), then `length` bytes are handed to the broadcast dispatch as one inner
// frame; a sender byte with bit 7 set instead runs the per-user timer entries one second later, and one with bit
// 6 set (bit 7 clear) is a remote mute call for that uid instead (bit 4: video, bit 5: mute), which may leave a
// placeholder.
// Checks: no crash, over-read or leak (the sanitizers); the counted user lists match their links and every
// listed user carries its list's offline mark.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "quon/drem_client.h"
#include "rtc_channel.h"
#include "rtc_channel_timer.h"
#include "rtc_mute.h"
#include "rtc_service_cfg.h"
#include "rtc_user.h"
#include "video_stream.h"

namespace {

void _init(rtc_list_t *l)
{
    INIT_LIST_HEAD(&l->head);
    l->count = 0;
}

uint32_t _walk(rtc_list_t *list, bool offline)
{
    uint32_t n = 0;
    struct list_head *pos;
    list_for_each(pos, &list->head)
    {
        auto *u = list_entry(pos, rtc_user_t, node);
        // Placeholders sit in the offline list without the mark; online users never carry it, and never are the
        // own uid, uid 0 or another connection of the process.
        if (!offline && (u->user_flags & RTC_USER_FLAG_OFFLINE)) abort();
        if (u->uid == 0 || u->uid == 1 || (!offline && u->is_local)) abort();
        ++n;
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    rtc_service_t s{};
    service_cfg_init();
    s.cfg = service_cfg_current();
    s.cb_q = HURO_HANDLE_NONE;
    s.timer = HURO_HANDLE_NONE;
    for (rtc_list_t *l : {&s.channels, &s.free_channels, &s.channels_need_to_join, &s.free_rtc_users,
                          &s.free_user_video_streams})
        _init(l);
    rtc_channel_t *ch = service_create_channel(&s);
    rtc_channel_t *other = service_create_channel(&s);  // uid 2 is one of this process's own connections
    other->uid = 2;
    ch->uid = 1;
    ch->subscribed_streams = 7;
    channel_set_state(ch, cst_joined);
    huro_ts_t now = 1000000;
    size_t at = 0;
    while (at < size) {
        const uint8_t sender = data[at++];
        if (sender & 0x80) {
            now += 1000;
            channel_timer_mgr_check(ch, &now);
            continue;
        }
        if (sender & 0x40) {
            if ((sender & 7) == ch->uid) continue;  // the API refuses the own uid before this call
            if (sender & 0x10)
                channel_mute_remote_video(ch, sender & 7, (sender & 0x20) != 0);
            else
                channel_mute_remote_audio(ch, sender & 7, (sender & 0x20) != 0);
            continue;
        }
        if (at >= size) break;
        const size_t len = data[at++];
        const size_t n = len <= size - at ? len : size - at;
        __handle_broadcast_packet(ch, sender & 7, data + at, n, now, (sender & 8) ? 1 : 0);
        at += n;
        if (_walk(&ch->rtc_users, false) != ch->rtc_users.count) abort();
        if (_walk(&ch->rtc_users_offline, true) != ch->rtc_users_offline.count) abort();
    }
    for (rtc_channel_t *c : {ch, other}) {
        list_del(&c->node);
        s.channels.count--;
        service_delete_channel(&s, c);
    }
    service_free_recycled_channels(&s);
    service_free_recycled_users(&s);
    service_free_recycled_video_streams(&s);
    service_cfg_fini();
    return 0;
}

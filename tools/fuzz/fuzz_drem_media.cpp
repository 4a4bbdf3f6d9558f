// libFuzzer target: media datagrams from the drem server (25, 27, 143, 148, 149) into a joined channel with two
// remote users, through the channel's frame check, source check and drem dispatch, with the channel timers
// (delivery every 20 ms, the per-user timer) run between them. Input: records [sel][len lo][len hi][bytes]: the
// low 3 bits of sel pick the URI; unless bit 6 is set the body's channel id and sender are made ours and one of
// the two users (bit 3), and a 143 is addressed to us; bit 7 instead advances the clock 20 ms and runs the
// timers. Checks: no crash, over-read, over-write or leak (the sanitizers); the user lists stay consistent.
// The application's audio and mixed-audio slots are set (the receive pipeline stops at once without them); bit 5
// of the first byte has the channel decode G.711A through the jitter buffer and mix, else audio goes on encoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "audio/audio_mixer.h"
#include "huro_mm.h"
#include "huro_psb.h"
#include "quon/drem_client.h"
#include "rtc_channel.h"
#include "rtc_channel_drem.h"
#include "rtc_channel_timer.h"
#include "rtc_service_cfg.h"
#include "rtc_user.h"
#include "video_stream.h"

namespace {

constexpr uint16_t kUris[] = {25, 27, 143, 148, 149, 25, 148, 27};
constexpr uint32_t kCid = 4242, kOwnUid = 1, kPeers[] = {2, 3};

void _init(rtc_list_t *l)
{
    INIT_LIST_HEAD(&l->head);
    l->count = 0;
}

uint32_t _count(rtc_list_t *list)
{
    uint32_t n = 0;
    struct list_head *pos;
    list_for_each(pos, &list->head)++ n;
    return n;
}

void _no_audio(connection_id_t, uint32_t, uint16_t, const void *, size_t, const audio_frame_info_t *) {}
void _no_mixed_audio(connection_id_t, const void *, size_t, const audio_frame_info_t *) {}

void _put_u32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    rtc_service_t s{};
    service_cfg_init();
    s.cfg = service_cfg_current();
    s.cb_q = HURO_HANDLE_NONE;
    s.timer = HURO_HANDLE_NONE;
    s.handler.on_audio_data = _no_audio;
    s.handler.on_mixed_audio_data = _no_mixed_audio;
    for (rtc_list_t *l : {&s.channels, &s.free_channels, &s.channels_need_to_join, &s.free_rtc_users,
                          &s.free_user_video_streams})
        _init(l);
    rtc_channel_t *ch = service_create_channel(&s);
    ch->uid = kOwnUid;
    ch->cid = kCid;
    ch->subscribed_streams = 7;
    if (size > 0 && (data[0] & 0x20)) {
        ch->audio_codec_opt.audio_codec_type = AUDIO_CODEC_TYPE_G711A;
        ch->audio_codec_opt.pcm_sample_rate = 8000;
        ch->audio_codec_opt.pcm_channel_num = 1;
        ch->enable_audio_jitter_buffer = ch->enable_audio_mixer = true;
        ch->mixed_audio_buffer = static_cast<float *>(huro_calloc(1, CHANNEL_MIXED_AUDIO_BUFFER_SIZE));
        audio_limiter_init(&ch->mix_limiter);
    }
    channel_set_state(ch, cst_joined);
    const uint8_t ip[4] = {127, 0, 0, 3};
    ch->used_drem = channel_find_or_add_drem_server(ch, ip, sizeof ip, 9000, nullptr, DREM_SERVER_ZELK);
    if (ch->used_drem == nullptr) abort();
    const huro_sk_addr_t from = ch->used_drem->sk_addr;
    for (uint32_t uid : kPeers) channel_get_rtc_user(ch, uid);

    huro_ts_t now = 1000000;
    huro_psb_t *psb = huro_alloc_user_psb(nullptr, 0);
    std::vector<uint8_t> frame;
    size_t at = 0;
    while (psb != nullptr && at < size) {
        const uint8_t sel = data[at++];
        if (sel & 0x80) {
            now += 20;
            channel_timer_mgr_check(ch, &now);
            if (ch->enable_audio_mixer) channel_get_audio(ch);
            continue;
        }
        if (size - at < 2) break;
        const size_t len = data[at] | data[at + 1] << 8;
        at += 2;
        const size_t n = len <= size - at ? len : size - at;
        const uint16_t uri = kUris[sel & 7];
        frame.assign(6 + n, 0);
        frame[0] = static_cast<uint8_t>(frame.size());
        frame[1] = static_cast<uint8_t>(frame.size() >> 8);
        frame[2] = QUON_SERVER_TYPE_DREM;
        frame[4] = static_cast<uint8_t>(uri);
        frame[5] = static_cast<uint8_t>(uri >> 8);
        if (n) memcpy(frame.data() + 6, data + at, n);
        at += n;
        if (!(sel & 0x40)) {
            // Mostly well addressed, so the fuzzer spends its time past the channel and sender checks.
            if (n >= 4) _put_u32(frame.data() + 6, kCid);
            if (n >= 8) _put_u32(frame.data() + 10, kPeers[(sel >> 3) & 1]);
            if (uri == 143 && n >= 12) _put_u32(frame.data() + 14, kOwnUid);
        }
        if (frame.size() > 0xFFFF) continue;
        huro_psb_attach_buf(psb, frame.data(), frame.size());
        huro_psb_put(psb, frame.size());
        channel_handle_quon_packet(ch, &from, psb, &now);
        huro_psb_detach_buf(psb);
        if (_count(&ch->rtc_users) != ch->rtc_users.count) abort();
        if (_count(&ch->rtc_users_offline) != ch->rtc_users_offline.count) abort();
    }
    if (psb != nullptr) huro_free_psb_list(psb);
    ch->used_drem = nullptr;
    __cleanup_drem_servers(ch);
    list_del(&ch->node);
    s.channels.count--;
    service_delete_channel(&s, ch);
    service_free_recycled_channels(&s);
    service_free_recycled_users(&s);
    service_free_recycled_video_streams(&s);
    service_cfg_fini();
    return 0;
}

// What does a video packet cost on its way from the channel's pacer through the channel's transmit callback
// (channel_xfer_video_packet: header fields, optional AES-128-GCM, the send primitive)? The channel is joined
// but has no drem server in use, so the send primitive refuses at once: the figures leave out the socket
// write and the retransmission copy kept after a successful send. 20 packets of 1200 bytes per 20 ms tick.
#include <benchmark/benchmark.h>

#include <vector>

#include "paced_sender.h"
#include "rtc_channel.h"
#include "rtc_channel_join.h"
#include "crypto/rtc_crypt.h"
#include "rtc_channel_media.h"
#include "rtc_service_cfg.h"

namespace {

constexpr uint16_t kPktsPerTick = 20;
constexpr uint16_t kPktSize = 1200;
constexpr uint32_t kTargetBps = 4000000;  // 25000 bytes per slot: the whole frame leaves in its tick

uint64_t g_sent_bytes = 0;

rtc_crypt_obj_t *_aes_gcm()
{
    crypt_obj_config_t config{};
    config.enable = 1;
    config.mode_e = AES_128_GCM;
    config.mode_s = crypto_mode_enum_to_string(AES_128_GCM);
    config.salt = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    config.salt_type = "HEX";
    config.master_keys = "a master key of the application";
    config.app_id = "0123456789abcdef0123456789abcdef";
    config.channel_name = "bench-room";
    return crypt_obj_create(&config);
}

void _init(rtc_list_t *l)
{
    INIT_LIST_HEAD(&l->head);
    l->count = 0;
}

struct bench_service {
    rtc_service_t s{};
    bench_service()
    {
        service_cfg_init();
        s.cfg = service_cfg_current();
        s.cb_q = HURO_HANDLE_NONE;
        s.timer = HURO_HANDLE_NONE;
        for (rtc_list_t *l : {&s.channels, &s.free_channels, &s.channels_need_to_join, &s.free_rtc_users,
                              &s.free_user_video_streams})
            _init(l);
    }
    ~bench_service()
    {
        while (!list_empty(&s.channels.head)) {
            rtc_channel_t *ch = list_first_entry(&s.channels.head, rtc_channel_t, node);
            list_del(&ch->node);
            s.channels.count--;
            service_delete_channel(&s, ch);
        }
        service_free_recycled_channels(&s);
        service_cfg_fini();
    }
};

struct sending_channel {
    bench_service svc;
    rtc_channel_t *ch = nullptr;
    huro_ts_t now = 1000000;
    explicit sending_channel(bool encrypt = false)
    {
        ch = service_create_channel(&svc.s);
        channel_prepare_paced_sender(ch, &now);
        video_paced_sender_update_bw(&ch->video_paced_sender, kTargetBps);
        ch->cid = 1;
        ch->uid = 2;
        if (encrypt) ch->crypt_obj = _aes_gcm();
        channel_set_state(ch, cst_joined);
    }
    ~sending_channel()
    {
        channel_set_state(ch, cst_init);
    }
};

// The transmit callback alone, once per packet; argument 1: with AES-128-GCM. Each packet gets a fresh payload
// (the encryption replaces it), which is part of the figure.
void BM_ChannelXferVideoPacket(benchmark::State &state)
{
    sending_channel c(state.range(0) != 0);
    video_paced_sender_t &pacer = c.ch->video_paced_sender;
    PVideoData4 pkt{};
    pkt.header.n_pkts = 1;
    std::vector<uint8_t> payload(kPktSize, 0x5a);
    payload[0] = 0x80;
    payload[1] = 107;
    for (auto _ : state) {
        huro_dynamic_bytes_copy_data(&pkt.payload, payload.data(), payload.size());
        pacer.xfer_pkt(pacer.xfer_context, 0, &pkt, 0, 1, &c.now);
        g_sent_bytes += pkt.payload.count;
        huro_fini_typed_obj(&huro_dynamic_bytes_type, &pkt.payload);
    }
    benchmark::DoNotOptimize(g_sent_bytes);
    state.SetLabel(state.range(0) ? "AES-128-GCM" : "clear");
    state.SetBytesProcessed(int64_t(state.iterations()) * kPktSize);
}
BENCHMARK(BM_ChannelXferVideoPacket)->Arg(0)->Arg(1);

// One frame into the channel's pacer and one tick out (the pacer copies the payloads, as for a caller's
// buffer), through the channel's transmit callback.
void BM_ChannelPacerToSendStep(benchmark::State &state)
{
    sending_channel c;
    rtc_channel_t *ch = c.ch;
    huro_ts_t &now = c.now;
    std::vector<uint8_t> payload(kPktSize, 0x5a);
    std::vector<quon_bytes_t> pkts(kPktsPerTick);
    for (auto &b : pkts) {
        huro_dynamic_array_init(&b);
        huro_dynamic_bytes_add_data(&b, payload.data(), payload.size());
    }
    uint32_t n_frames = 0;
    for (auto _ : state) {
        video_paced_sender_insert(&ch->video_paced_sender, pkts.data(), kPktsPerTick, n_frames++ % 50 == 0, 0, 2,
                                  nullptr, 1, &now, &now, nullptr);
        uint8_t timeout = 0;
        video_paced_sender_send(&ch->video_paced_sender, &now, &timeout);
        now += VIDEO_PACED_SENDER_SLOT_MS;
    }
    if (ch->video_paced_sender.n_pkts_remain > kPktsPerTick) state.SkipWithError("the pacer fell behind");
    for (auto &b : pkts) huro_fini_typed_obj(&huro_dynamic_bytes_type, &b);
    benchmark::DoNotOptimize(g_sent_bytes);
    state.SetItemsProcessed(state.iterations() * kPktsPerTick);
    state.counters["ns/packet"] = benchmark::Counter(static_cast<double>(state.iterations()) * kPktsPerTick,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ChannelPacerToSendStep);

}  // namespace

// What does a video packet cost on its way from the channel's pacer to the channel's send step? The
// packets leave through the channel's own transmit callback (the send primitive is a counting sink here),
// so the figure is the pacer plus the hand-over per packet: 20 packets of 1200 bytes per 20 ms tick.
#include <benchmark/benchmark.h>

#include <vector>

#include "paced_sender.h"
#include "rtc_channel.h"
#include "rtc_channel_join.h"
#include "rtc_channel_seams.h"
#include "rtc_service_cfg.h"

namespace {

constexpr uint16_t kPktsPerTick = 20;
constexpr uint16_t kPktSize = 1200;
constexpr uint32_t kTargetBps = 4000000;  // 25000 bytes per slot: the whole frame leaves in its tick

uint64_t g_sent_bytes = 0;

void _sink(void *, uint8_t, PVideoData4 *pkt, uint8_t, uint8_t, const huro_ts_t *)
{
    g_sent_bytes += pkt->payload.count;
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
        for (rtc_list_t *l : {&s.channels, &s.free_channels, &s.channels_need_to_join}) _init(l);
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
    sending_channel()
    {
        rtc_channel_seams_t seams{};
        seams.xfer_video_packet = _sink;
        rtc_channel_seams_install(&seams);
        ch = service_create_channel(&svc.s);
        channel_prepare_paced_sender(ch, &now);
        video_paced_sender_update_bw(&ch->video_paced_sender, kTargetBps);
    }
};

// The hand-over alone: the pacer's transmit callback as the channel set it, once per packet.
void BM_ChannelSendStepPerPacket(benchmark::State &state)
{
    sending_channel c;
    video_paced_sender_t &pacer = c.ch->video_paced_sender;
    PVideoData4 pkt{};
    std::vector<uint8_t> payload(kPktSize, 0x5a);
    pkt.payload.values = payload.data();
    pkt.payload.count = kPktSize;
    for (auto _ : state) pacer.xfer_pkt(pacer.xfer_context, 0, &pkt, 0, 1, &c.now);
    benchmark::DoNotOptimize(g_sent_bytes);
    pkt.payload.values = nullptr;
    pkt.payload.count = 0;
}
BENCHMARK(BM_ChannelSendStepPerPacket);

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

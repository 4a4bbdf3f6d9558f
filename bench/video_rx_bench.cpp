// The video receive pipeline: what one received drem video packet (URI 148) costs from its bytes to the
// frame handed to the callback queue, that is decoding the record, the pipeline's checks and accounting,
// filing it into the frame queue, and for the last packet of a frame the regrouping and the hand-over. Frames
// of 1, 10 and 40 packets of about 1100 bytes; one variant loses 5 % of the packets and repairs them with
// the retransmissions that the per-user 20 ms entry asks for (answered at once).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "huro_marshalling.h"
#include "huro_mm.h"
#include "huro_psb.h"
#include "huro_time.h"
#include "rtc_callback_queue.h"
#include "rtc_channel.h"
#include "rtc_service_cfg.h"
#include "rtc_user.h"
#include "rtc_video_rx.h"
#include "video_stream.h"

#include "support/bench_service.h"

namespace {

constexpr uint32_t kPeer = 100;
constexpr size_t kNalBytes = 1100;

struct bench_service : bench::joined_channel {
    bench_service()
        : joined_channel(
              [](rtc_service_t &s, rtc_channel_t *c) {
                  s.handler.on_video_data = [](connection_id_t, uint32_t, uint16_t, const void *, size_t,
                                               const video_frame_info_t *) {};
                  c->cid = 77;
                  c->ms_drem_rtt = 40;
              },
              {.callback_queue = true})
    {
    }
};

// The encoded body of one 148: a single-NAL H.264 packet.
std::vector<uint8_t> _packet(uint32_t frame_seq, uint16_t seq, uint16_t subseq, uint16_t n_pkts, bool key)
{
    PVideoData4 v;
    huro_init_typed_obj(&PVideoData4_struct_type, &v);
    v.common = {77, kPeer, seq, (uint16_t)(frame_seq * 33)};
    v.header = {frame_seq, n_pkts, subseq, (uint8_t)(key ? 0x00 : 0x10), 2, 0x18, 10, 0};
    std::vector<uint8_t> rtp(12 + kNalBytes, 0x5A);
    rtp[0] = 0x80;
    rtp[1] = (uint8_t)((subseq + 1 == n_pkts ? 0x80 : 0) | 107);
    rtp[2] = (uint8_t)(seq >> 8);
    rtp[3] = (uint8_t)seq;
    rtp[12] = key ? 0x65 : 0x41;
    huro_dynamic_bytes_copy_data(&v.payload, rtp.data(), rtp.size());
    huro_psb_t *psb = huro_alloc_psb(2048);
    std::vector<uint8_t> out;
    if (huro_marshal(&PVideoData4_struct_type, &v, psb) >= 0)
        for (huro_psb_t *b = psb; b != nullptr; b = b->next) out.insert(out.end(), b->data, b->data + b->len);
    huro_free_psb_list(psb);
    huro_fini_typed_obj(&PVideoData4_struct_type, &v);
    return out;
}

// Decodes the bytes and runs the pipeline, as the drem handler does once the channel check has passed.
void _receive(rtc_channel_t *ch, std::vector<uint8_t> &bytes, huro_ts_t now, bool original)
{
    const size_t len = bytes.size();
    huro_psb_t *psb = huro_alloc_user_psb(bytes.data(), len);
    huro_psb_put(psb, len);
    PVideoData4 v;
    huro_init_typed_obj(&PVideoData4_struct_type, &v);
    if (huro_unmarshal(&PVideoData4_struct_type, &v, psb) >= 0) {
        if (original)
            handle_PVideoData4(ch, &v, now);
        else
            __rcv_video_data(ch, &v, now, false);
    }
    huro_fini_typed_obj(&PVideoData4_struct_type, &v);
    huro_free_psb_list(psb);
}

// ns per received packet; args: packets per frame, loss in percent (lost packets come again as
// retransmissions after the next 20 ms entry, so every frame is delivered).
void BM_VideoReceivePacket(benchmark::State &state)
{
    bench_service svc;
    const auto n_pkts = (uint16_t)state.range(0);
    const auto loss = (uint32_t)state.range(1);
    const uint32_t kFrames = 64;  // a key frame every 64 frames
    std::vector<std::vector<uint8_t>> pkts;
    for (uint32_t f = 0; f < kFrames; ++f)
        for (uint16_t i = 0; i < n_pkts; ++i) pkts.push_back(_packet(f + 1, (uint16_t)(f * n_pkts + i), i, n_pkts, f == 0));
    // Each lap goes on from where the last ended: the sequence numbers and frame numbers are shifted.
    std::mt19937 rng(34);
    huro_ts_t now = huro_tick_now();
    uint32_t lap = 0;
    int64_t n = 0;
    std::vector<std::vector<uint8_t>> lost;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::vector<uint8_t>> round = pkts;
        for (auto &b : round) {
            // common.seq at byte 8, header.frame_seq at byte 12 (little-endian)
            uint16_t seq;
            uint32_t fs;
            memcpy(&seq, &b[8], 2);
            memcpy(&fs, &b[12], 4);
            seq = (uint16_t)(seq + lap * kFrames * n_pkts);
            fs += lap * kFrames;
            memcpy(&b[8], &seq, 2);
            memcpy(&b[12], &fs, 4);
        }
        state.ResumeTiming();
        for (size_t i = 0; i < round.size(); ++i) {
            if (loss != 0 && rng() % 100 < loss && (i % n_pkts) + 1 != n_pkts) {
                lost.push_back(round[i]);
                continue;
            }
            _receive(svc.ch, round[i], now, true);
            ++n;
            if ((i + 1) % n_pkts == 0) {
                now += 33;
                if (rtc_user_t *u = channel_find_rtc_user(svc.ch, kPeer)) rtc_user_video_on_timer(svc.ch, u, now);
                for (auto &b : lost) {
                    _receive(svc.ch, b, now, false);
                    ++n;
                }
                lost.clear();
            }
        }
        ++lap;
    }
    state.SetItemsProcessed(n);
    state.counters["time_per_pkt"] = benchmark::Counter((double)n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VideoReceivePacket)->Args({1, 0})->Args({10, 0})->Args({40, 0})->Args({10, 5})->Unit(benchmark::kMicrosecond);

}  // namespace

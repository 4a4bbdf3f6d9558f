// The receive pipeline of a peer's audio: one 25 body unmarshalled, checked, accounted, put into the user's
// ring and delivered (encoded, or decoded from G.711 A-law or Opus), per packet, in sequence. The application
// takes mixed audio only, so delivery ends at the producer and nothing waits on a callback thread.
#include <benchmark/benchmark.h>
#include <opus.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "huro_marshalling.h"
#include "huro_psb.h"
#include "huro_time.h"
#include "rtc_channel.h"
#include "rtc_service_cfg.h"
#include "rtc_user.h"
#include "rtc_user_audio.h"
#include "video_stream.h"

#include "support/bench_service.h"

namespace {

struct bench_service : bench::joined_channel {
    bench_service(audio_codec_type_e codec, int rate)
        : joined_channel([codec, rate](rtc_service_t &s, rtc_channel_t *c) {
              s.handler.on_mixed_audio_data = [](connection_id_t, const void *, size_t, const audio_frame_info_t *) {};
              c->cid = 77;
              c->audio_codec_opt.audio_codec_type = codec;
              c->audio_codec_opt.pcm_sample_rate = rate;
              c->audio_codec_opt.pcm_channel_num = 1;
          })
    {
    }
};

std::vector<uint8_t> _opus_20ms()
{
    int err = 0;
    OpusEncoder *enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_AUDIO, &err);
    std::vector<opus_int16> pcm(320);
    for (int i = 0; i < 320; ++i) pcm[size_t(i)] = opus_int16(8000 * std::sin(2 * M_PI * 440.0 * i / 16000));
    std::vector<uint8_t> out(400);
    const int n = opus_encode(enc, pcm.data(), 320, out.data(), int(out.size()));
    opus_encoder_destroy(enc);
    out.resize(size_t(n > 0 ? n : 0));
    return out;
}

// range(0): 0 encoded delivery (G.711 A-law bytes, no codec), 1 G.711 A-law decoded, 2 Opus 16 kHz decoded.
void BM_AudioReceivePerPacket(benchmark::State &state)
{
    const int kind = int(state.range(0));
    const audio_codec_type_e codec =
        kind == 0 ? AUDIO_CODEC_DISABLED : kind == 1 ? AUDIO_CODEC_TYPE_G711A : AUDIO_CODEC_TYPE_OPUS;
    bench_service svc(codec, kind == 2 ? 16000 : 8000);
    std::vector<uint8_t> media = kind == 2 ? _opus_20ms() : std::vector<uint8_t>(160, 0xD5);
    std::vector<uint8_t> payload(3 + media.size());
    payload[1] = 0x27;  // the frame header: one frame
    payload[2] = 0x10;
    std::copy(media.begin(), media.end(), payload.begin() + 3);

    PAudioData_v2 rec{};
    huro_init_typed_obj(&PAudioData_v2_struct_type, &rec);
    rec.cid = 77;
    rec.uid = 9;
    rec.codec = kind == 2 ? 120 : 8;
    rec.len = uint16_t(payload.size() + 7);
    huro_dynamic_bytes_copy_data(&rec.payload, payload.data(), payload.size());
    huro_psb_t *out = huro_alloc_psb(512);
    huro_marshal(&PAudioData_v2_struct_type, &rec, out);
    std::vector<uint8_t> body(out->data, out->data + out->len);
    huro_free_psb_list(out);
    huro_fini_typed_obj(&PAudioData_v2_struct_type, &rec);

    huro_ts_t now = huro_tick_now();
    uint16_t seq = 0;
    body.push_back(0);
    for (auto _ : state) {
        // The sequence and send time of this packet, written into the body in place.
        body[8] = uint8_t(seq);
        body[9] = uint8_t(seq >> 8);
        huro_psb_t *psb = huro_alloc_user_psb(body.data(), body.size());
        psb->len = body.size() - 1;
        PAudioData_v2 in;
        huro_init_typed_obj(&PAudioData_v2_struct_type, &in);
        if (huro_unmarshal(&PAudioData_v2_struct_type, &in, psb) >= 0) channel_rcv_audio_data(svc.ch, &in, now, true);
        huro_fini_typed_obj(&PAudioData_v2_struct_type, &in);
        huro_free_psb_list(psb);
        ++seq;
        now += 20;
    }
    rtc_user_t *u = channel_find_online_rtc_user(svc.ch, 9);
    state.counters["delivered"] = u != nullptr ? double(u->audio_stream.n_frames_to_user) : 0;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AudioReceivePerPacket)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

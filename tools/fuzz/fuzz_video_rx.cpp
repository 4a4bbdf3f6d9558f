// libFuzzer target: a sequence of hostile drem video packets through the video receive path: the frame queue
// (insert, lookup, expected sequence, removal), payload views, FEC decoding, regrouping, and the interop cache
// with its time-outs, whose deliveries enter the frame queue. Checks: no crash, over-read, over-write or leak
// (the sanitizers); the queue's count matches its occupied slots after every packet.
//
// Input: records of [op][frame_seq lo][seq 2][subseq 2][n_pkts 2][video_type][codec][reserved 2][len][len bytes].
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "huro_marshalling.h"
#include "huro_mm.h"
#include "rsfec/rsfec.h"
#include "video_cache.h"
#include "video_stream.h"

namespace {

constexpr size_t kRecordHeader = 13;

struct reader {
    const uint8_t *p;
    size_t left;
    bool take(size_t n, const uint8_t **out)
    {
        if (left < n) return false;
        *out = p;
        p += n;
        left -= n;
        return true;
    }
};

uint16_t _u16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

// As the receive path does: the interop cache's renumbered packets go on into the stream's frame queue.
void _deliver(void *context, PVideoData4 *v, bool, bool, huro_ts_t now)
{
    video_stream_insert_video_packet((user_video_stream *)context, v, false, &now);
    huro_fini_typed_obj(&PVideoData4_struct_type, v);
}

void _check_count(user_video_stream *s)
{
    unsigned used = 0;
    for (auto &f : s->video_frames_q.video_frames) used += f.n_pkts_total != 0;
    if (used != s->video_frames_q.count) abort();
}

void _consume_frame(video_frame *f, uint8_t op)
{
    video_frame parsed{};
    if (video_frame_parse_payload(f, &parsed) != 0) return;
    video_frame decoded{};
    const video_frame *use = &parsed;
    const bool have_decoded = FecDecode(&parsed, &decoded) > 0;
    if (have_decoded) use = &decoded;
    size_t size = 0;
    uint8_t *frame = video_frame_regroup_pkts(use, (PACKETIZER_TYPE)(op % 3), &size);
    huro_free(frame);
    if (have_decoded) video_frame_parsed_free(&decoded);
    video_frame_parsed_free(&parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t input_size)
{
    static bool fec_ready = [] {
        FecInit();
        return true;
    }();
    (void)fec_ready;
    auto stream = std::make_unique<user_video_stream>();
    webrtc_video_cache_cbs_t cbs{};
    cbs.context = stream.get();
    cbs.deliver = _deliver;
    video_stream_init(stream.get(), 0, (struct rtc_user *)stream.get(), nullptr, &cbs);
    huro_ts_t now = 1000;
    reader r{input, input_size};
    const uint8_t *h;
    while (r.take(kRecordHeader, &h)) {
        const uint8_t op = h[0];
        const uint8_t *body = nullptr;
        const size_t len = h[12];
        if (!r.take(len, &body)) break;
        PVideoData4 v{};
        v.common.seq = _u16(h + 2);
        v.common.sent_ts = (uint16_t)now;
        v.header.frame_seq = (op & 0x80) ? 0x7FFFFF00u + h[1] : h[1];
        v.header.subseq = _u16(h + 4);
        v.header.n_pkts = _u16(h + 6);
        v.header.video_type = h[8];
        v.header.codec = h[9];
        v.header.reserved = _u16(h + 10);
        v.header.protocol_version = (op & 0x40) ? 9 : 10;
        if (len) {
            v.payload.values = huro_malloc(len);  // exact size: any over-read is caught
            memcpy(v.payload.values, body, len);
            v.payload.count = v.payload.allocated = (uint16_t)len;
        }
        now += op & 0x0F;
        switch ((op >> 4) & 3) {
        case 0:
        case 1: {
            video_frame *f = video_stream_insert_video_packet(stream.get(), &v, (op & 0x20) != 0, &now);
            _check_count(stream.get());
            if (f != nullptr) {
                video_stream_find_frame_by_pkt_seq(stream.get(), v.common.seq);
                if (f->is_complete) _consume_frame(f, op);
                if (op & 1) video_stream_pkt_seq_auto_forward(stream.get(), f, (uint16_t)(op >> 1));
                if ((op & 6) == 6) {
                    if (video_stream_remove_frame(stream.get(), f) != 0) video_stream_delete_frame(stream.get(), f);
                    _check_count(stream.get());
                }
            }
            break;
        }
        case 2: webrtc_video_cache_process(&stream->video_cache_q, &v, op & 1, &now); break;
        case 3:
            now += 250u * (op & 0x0F);
            webrtc_video_cache_check_deliver(&stream->video_cache_q, &now);
            video_stream_pkt_seq_move_forward(stream.get(), v.common.seq);
            break;
        }
        huro_fini_typed_obj(&PVideoData4_struct_type, &v);
    }
    video_stream_fini(stream.get());
    return 0;
}

// libFuzzer target: a peer's audio sequence numbers and arrival times driving a receive stream's ring and its
// jitter buffer. Input: records of 3 bytes [operation][16-bit little-endian value]: insert that sequence, remove
// the oldest packet, remove a given sequence, move the expected sequence, put a decoded frame (arrival time =
// value), or run a 20 ms playout step.
// Checks: no crash, over-read or leak (the sanitizers); the ring's count matches its occupied slots, its span
// stays below 256, its bookkeeping is never found broken, and the jitter queue stays capped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "audio/audio_jitter.h"
#include "audio/audio_stream.h"
#include "huro_marshalling.h"

namespace {

constexpr size_t kFrameBytes = 16;
struct rtc_user *const kRemoteUser = reinterpret_cast<struct rtc_user *>(0x1000);

void _check(const user_audio_stream &stream)
{
    const rtc_audio_frames_t &q = stream.audio_frames_q;
    uint16_t occupied = 0;
    for (const auto &packet : q.audio_frames) {
        if (packet.data.count == 0) continue;
        ++occupied;
        if (audio_seq_after(q.min_seq, packet.seq) || audio_seq_after(packet.seq, q.max_seq)) abort();
    }
    if (occupied != q.count || stream.n_ring_resets != 0) abort();
    if (q.count > 0 && static_cast<uint16_t>(q.max_seq - q.min_seq) >= AUDIO_FRAMES_Q_SLOTS) abort();
    if (audio_jitter_frame_count(stream.audio_jitter) > AUDIO_JITTER_MAX_FRAMES) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    user_audio_stream stream{};
    if (audio_stream_init(&stream, AUDIO_STREAM_SEQ_NONE, kRemoteUser, nullptr, kFrameBytes) != 0) return 0;
    uint8_t frame[kFrameBytes] = {};
    for (size_t at = 0; at + 3 <= size; at += 3) {
        const uint8_t op = data[at] % 6;
        const auto value = static_cast<uint16_t>(data[at + 1] | (data[at + 2] << 8));
        switch (op) {
        case 0: {
            audio_packet packet{};
            packet.seq = value;
            packet.sent_ts = value;
            const uint8_t payload[4] = {data[at], data[at + 1], data[at + 2], 0};
            huro_dynamic_bytes_copy_data(&packet.data, payload, sizeof(payload));
            audio_stream_insert_audio_packet2(&stream, &packet);
            audio_packet_delete(&packet);
            break;
        }
        case 1: audio_stream_remove_packet(&stream, audio_frames_q_get_min_seq_packet(&stream.audio_frames_q)); break;
        case 2: audio_stream_remove_packet(&stream, audio_stream_find_packet(&stream, value)); break;
        case 3: audio_stream_frm_seq_move_forward(&stream, value); break;
        case 4:
            audio_jitter_statistics(stream.audio_jitter, value);
            audio_jitter_put_audio_frame(stream.audio_jitter, frame, sizeof(frame));
            break;
        default: {
            audio_jitter_t *jitter = stream.audio_jitter;
            jitter->last_decision = audio_jitter_decision(jitter);
            if (jitter->last_decision == JITTER_EXPAND) audio_jitter_expand_audio(jitter, 2.0f);
            audio_jitter_get_audio_frame(jitter, frame, sizeof(frame));
            break;
        }
        }
        _check(stream);
    }
    audio_stream_cleanup(nullptr, &stream);
    return 0;
}

/*
 * Receive-side jitter buffer: a queue of fixed-size decoded frames, plus an estimate of packet
 * arrival spread from which playout decisions are made. Each arrival updates a running mean
 * interval di and a mean deviation vi. The decision compares the queue depth with (4 vi + di) / 20
 * ms frames to start playing, keep pace, expand or speed up. Frame retrieval acts on
 * last_decision, not on the returned decision. In this file last_decision is written only by the
 * reset and when an expansion has been played out. Expansion stretches every queued frame in time,
 * and expand_num then holds decisions at normal until those frames are gone.
 */
#include "audio/audio_jitter.h"

#include <cmath>
#include <cstring>

#include "huro_mm.h"
#include "rtc_log.h"

namespace {

// Assumes 20 ms spacing until measured arrivals move the estimate.
constexpr float kInitialIntervalMs = 20.0f;
constexpr size_t kInitialQueueFrames = 8;
// During the first 150 estimates the deviation uses weight 0.9, so it settles within tens of
// packets rather than hundreds.
constexpr uint16_t kEarlyEstimates = 150;
// Below this many expected intervals an arrival updates the estimate with the slow weights, below
// kSkipIntervals with the faster ones; beyond that it is taken as an outage and ignored.
constexpr float kSlowIntervals = 5.0f;
constexpr float kSkipIntervals = 100.0f;
// Queue depth and arrival intervals are related at 20 ms per frame; the depth in the log uses the
// same figure.
constexpr float kFrameMs = 20.0f;
// Frames above the target kept before playing starts, and the margin above it that speeds playout up.
constexpr float kStartMargin = 4.0f;
constexpr float kSpeedupMargin = 12.0f;
// A started queue with fewer than this many frames asks for expansion.
constexpr size_t kExpandBelow = 4;

// Leaves pre_frame_len and n_dropped_frames alone; the queue itself is cleared by the caller of
// this helper.
void _reset_estimates(audio_jitter_t *jitter)
{
    jitter->last_packet_receive_ts = 0;
    jitter->di = kInitialIntervalMs;
    jitter->vi = 0.0f;
    jitter->start_buffer_num = AUDIO_JITTER_START_BUFFER_NUM;
    jitter->expand_num = 0;
    jitter->started = 0;
    jitter->estimate_num = 0;
    jitter->last_decision = JITTER_NULL;
}

// The pointer is valid only until the queue next changes, so each caller copies from it before
// popping.
const uint8_t *_frame(const audio_jitter_t *jitter, size_t index)
{
    return static_cast<const uint8_t *>(cvector_const_get(&jitter->audio_data, index));
}

}  // namespace

extern "C" {

// The frame length is fixed for the buffer's life; every put and get must use exactly this length.
audio_jitter_t *audio_jitter_create(size_t frame_len)
{
    if (frame_len == 0) {
        RTC_LOGE(LM_RCV_AUD, "init audio jitter buffer fail !\n");
        return nullptr;
    }
    auto *jitter = static_cast<audio_jitter_t *>(huro_calloc(1, sizeof(audio_jitter_t)));
    if (jitter == nullptr) {
        RTC_LOGE(LM_RCV_AUD, "init audio jitter buffer fail !\n");
        return nullptr;
    }
    if (cvector_init(&jitter->audio_data, kInitialQueueFrames, frame_len) != 0) {
        RTC_LOGE(LM_RCV_AUD, "init audio_data buffer fail !\n");
        huro_free(jitter);
        return nullptr;
    }
    jitter->pre_frame_len = frame_len;
    _reset_estimates(jitter);
    return jitter;
}

void audio_jitter_destory(audio_jitter_t *jitter)
{
    if (jitter == nullptr) return;
    cvector_fini(&jitter->audio_data);
    huro_free(jitter);
}

void audio_jitter_reset(audio_jitter_t *jitter)
{
    if (jitter == nullptr) return;
    _reset_estimates(jitter);
    cvector_clear(&jitter->audio_data);
}

int audio_jitter_put_audio_frame(audio_jitter_t *jitter, const void *frame, size_t len)
{
    // A frame of another length is refused.
    if (jitter == nullptr || frame == nullptr || len != jitter->pre_frame_len) return -1;
    // When the queue is full, the oldest frames are dropped and counted, so the newest frame
    // always gets in.
    while (jitter->audio_data.size >= AUDIO_JITTER_MAX_FRAMES) {
        cvector_pop_front(&jitter->audio_data);
        ++jitter->n_dropped_frames;
    }
    return cvector_push_back(&jitter->audio_data, frame);
}

size_t audio_jitter_frame_count(const audio_jitter_t *jitter)
{
    return jitter == nullptr ? 0 : jitter->audio_data.size;
}

void audio_jitter_statistics(audio_jitter_t *jitter, huro_ts_t arrival_ms)
{
    if (jitter == nullptr) return;
    // The first arrival only sets the reference time. An arrival time of 0 looks like no arrival
    // at all.
    if (jitter->last_packet_receive_ts == 0) {
        jitter->last_packet_receive_ts = arrival_ms;
        return;
    }
    // Unsigned on purpose: a retransmitted frame that arrived earlier gives a huge interval and is skipped.
    const float interval = static_cast<float>(arrival_ms - jitter->last_packet_receive_ts);
    const bool early = jitter->estimate_num < kEarlyEstimates;
    ++jitter->estimate_num;

    float weight = 0.0f;
    bool updated = true;
    // Example: di 20 and interval 60 (below 5 x 20) give di = 19.96004 + 0.11988 = 20.07992. A
    // later interval of 150 takes the second branch. From 2000 on the interval is ignored.
    if (kSlowIntervals * jitter->di > interval) {
        jitter->di = static_cast<float>(jitter->di * 0.998002 + interval * 0.001998);
        weight = early ? 0.9f : 0.998002f;
    } else if (kSkipIntervals * jitter->di > interval) {
        jitter->di = static_cast<float>(jitter->di * 0.9985 + interval * 0.0015);
        weight = early ? 0.9f : 0.9985f;
    } else {
        updated = false;
    }
    if (updated) {
        const float kept = jitter->vi * weight;
        // Measured against the already updated mean: a late-phase vi grows by |20.08 - 60| x
        // 0.001998, about 0.08.
        const float deviation = std::fabs(jitter->di - interval);
        jitter->vi = static_cast<float>(static_cast<double>(kept) +
                                        static_cast<double>(deviation) * static_cast<double>(1.0f - weight));
    }
    // Updated even when the interval was ignored, so the next interval is measured from this
    // arrival.
    jitter->last_packet_receive_ts = arrival_ms;
    RTC_LOGD(LM_RCV_AUD, "AUDIO JITTER jitter95 is %f jitter100 is %f,the jitter buffer size is %ld ms\n",
             2 * jitter->vi + jitter->di, 4 * jitter->vi + jitter->di, (long)(20 * jitter->audio_data.size));
}

jitter_decision_e audio_jitter_decision(audio_jitter_t *jitter)
{
    if (jitter == nullptr) return JITTER_NULL;
    // While expanded frames remain, nothing else is decided.
    if (jitter->expand_num > 0) return JITTER_NORMAL;
    const float queued = static_cast<float>(jitter->audio_data.size);
    // Frames the estimated arrival spread needs.
    const float target = (4.0f * jitter->vi + jitter->di) / kFrameMs;
    switch (jitter->last_decision) {
    case JITTER_NULL:
        // A queue at its cap cannot grow towards a larger target: waiting would only drop frames.
        if (jitter->audio_data.size > jitter->start_buffer_num &&
            (queued > target + kStartMargin || jitter->audio_data.size >= AUDIO_JITTER_MAX_FRAMES)) {
            jitter->started = 1;
            return JITTER_NORMAL;
        }
        return JITTER_NULL;
    case JITTER_NORMAL:
        if (jitter->audio_data.size < kExpandBelow) return JITTER_EXPAND;
        if (queued > target + kSpeedupMargin) return JITTER_SPEEDUP;
        return JITTER_NORMAL;
    case JITTER_EXPAND:
    // Expand and speedup each last for one decision before returning to normal.
    case JITTER_SPEEDUP: return JITTER_NORMAL;
    }
    // Reached only with a last_decision outside the enum.
    return JITTER_NULL;
}

int audio_jitter_get_audio_frame(audio_jitter_t *jitter, void *out, size_t len)
{
    if (jitter == nullptr || out == nullptr || len != jitter->pre_frame_len) return -1;
    const size_t queued = jitter->audio_data.size;
    switch (jitter->last_decision) {
    case JITTER_SPEEDUP:
        // Two half frames in one; a lone frame (never decided so, but cheap to survive) plays normally.
        if (queued >= 2) {
            // The output holds the first half of frame 0 followed by the first len - half bytes of
            // frame 1; both frames are consumed.
            const size_t half = len / 2;
            memcpy(out, _frame(jitter, 0), half);
            memcpy(static_cast<uint8_t *>(out) + half, _frame(jitter, 1), len - half);
            cvector_pop_front(&jitter->audio_data);
            cvector_pop_front(&jitter->audio_data);
            return AUDIO_JITTER_FRAME_SPEEDUP;
        }
        [[fallthrough]];
    case JITTER_NORMAL:
    case JITTER_EXPAND:
        // An empty queue reports no frame and changes no state.
        if (queued == 0) return AUDIO_JITTER_FRAME_NONE;
        memcpy(out, _frame(jitter, 0), len);
        cvector_pop_front(&jitter->audio_data);
        // Outside an expansion the frame is a plain one.
        if (jitter->expand_num == 0) return AUDIO_JITTER_FRAME_NORMAL;
        if (--jitter->expand_num == 0) jitter->last_decision = JITTER_NULL;  // refill past the start threshold
        return AUDIO_JITTER_FRAME_EXPANDED;
    case JITTER_NULL: break;
    }
    return AUDIO_JITTER_FRAME_NONE;
}

// Example: 4 frames of 640 bytes (320 samples) at factor 1.5 give 3840 bytes and 6 frames. Frames
// are placed at samples 0, 480, 960 and 1440. gap = 320 x 0.5 x 0.5 = 80, so before frame 1,
// samples 320 to 399 get 240 to 319 added and samples 400 to 479 get 480 to 559 added.
int audio_jitter_expand_audio(audio_jitter_t *jitter, float factor)
{
    if (jitter == nullptr) return -1;
    // Beyond 3 the overlap reaches before the previous frame; below 1 frames would overlap.
    if (!(factor >= 1.0f && factor <= 3.0f)) return -1;
    const size_t frames = jitter->audio_data.size;
    const size_t frame_len = jitter->pre_frame_len;
    const size_t samples = frame_len / 2;

    const auto out_bytes = static_cast<size_t>(static_cast<float>(frames * frame_len) * factor);
    const auto out_frames = static_cast<size_t>(static_cast<float>(frames) * factor);
    const size_t out_samples = out_bytes / 2;
    // Zeroed, so samples reached neither by a frame nor by the gap fill stay silent. The extra
    // sample keeps the allocation non-empty when the queue is empty.
    auto *out = static_cast<int16_t *>(huro_calloc(out_bytes / 2 + 1, sizeof(int16_t)));
    if (out == nullptr) {
        RTC_LOGE(LM_RCV_AUD, "malloc failure, size %zu\n", out_bytes);
        return -1;
    }
    // A factor of 1 gives no gap, and the frames are copied back to back unchanged.
    const auto gap = static_cast<int16_t>(static_cast<float>(samples) * (factor - 1.0f) * 0.5f);
    for (size_t i = 0; i < frames; ++i) {
        const auto start = static_cast<size_t>(static_cast<float>(samples) * static_cast<float>(i) * factor);
        // A frame whose copy would run past the truncated output length, and every later one, is
        // left out.
        if (start + samples > out_samples) break;
        memcpy(out + start, _frame(jitter, i), samples * 2);
        if (i == 0 || gap <= 0) continue;
        // Fill the silent gap before frame i with the previous frame's tail and this frame's head.
        const size_t g = static_cast<size_t>(gap);
        for (size_t j = 0; j < g; ++j) {
            out[start - 2 * g + j] = static_cast<int16_t>(out[start - 2 * g + j] + out[start - 3 * g + j]);
            out[start - g + j] = static_cast<int16_t>(out[start - g + j] + out[start + j]);
        }
    }

    // The new queue is built completely before the old one is touched, so a failure leaves the
    // buffer as it was.
    cvector_t expanded{};
    if (cvector_init(&expanded, 1 + out_frames, frame_len) != 0 ||
        (out_frames > 0 && (cvector_resize(&expanded, out_frames) != 0 ||
                            cvector_set_elems(&expanded, 0, out, out_frames) != 0))) {
        RTC_LOGE(LM_RCV_AUD, "init audio_data buffer fail !\n");
        cvector_fini(&expanded);
        huro_free(out);
        return -1;
    }
    huro_free(out);
    cvector_fini(&jitter->audio_data);
    // The struct copy moves the new storage into the buffer, after the old storage has been
    // released.
    jitter->audio_data = expanded;
    // Retrieval reports each of these frames as expanded, and decisions stay normal until the
    // count reaches zero.
    jitter->expand_num = static_cast<uint8_t>(out_frames);
    return 0;
}

}  // extern "C"

/*
 * Sends the audio the device plays out, as an echo reference, alongside each microphone frame in
 * one two-channel payload. During a tick, each remote user's frame is summed into tick_mix. The
 * commit then limits the sum, clamps it and queues it in the ring, first trimming the oldest
 * reference so the backlog stays bounded. A pull takes one microphone frame's worth of reference
 * and records its length, which sizes the backlog at the next commit. Encoding differs by codec:
 * G.722 encodes the two channels separately and interleaves their code nibbles, while G.711
 * interleaves the samples and encodes once. The receive side undoes that layout and keeps the
 * microphone channel.
 */
#include "audio/audio_downlink_3a.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "audio/audio_common.h"
#include "huro_mm.h"
#include "rtc_log.h"

namespace {

constexpr int kMaxFrameSamples = AUDIO_DOWNLINK_3A_MAX_FRAME_SAMPLES;

// Writes raw bytes only when the dump file was opened, so a dump file that failed to open just
// skips its output.
void _dump(FILE *file, const void *pcm, int len)
{
    if (file != nullptr) fwrite(pcm, 1, static_cast<size_t>(len), file);
}

// Both channels as G.722 codes, then each byte pair carries one nibble of each: high nibbles first.
int _process_g722(acm_encoder_t *mic_encoder, acm_encoder_t *ref_encoder, const int16_t *mic_pcm,
                  const int16_t *ref_pcm, int len, uint8_t *out, int *out_len)
{
    // G.722 yields one code byte per two samples, so half the largest frame in samples is enough;
    // 640 bytes of PCM (320 samples) give 160 code bytes per channel.
    std::array<uint8_t, kMaxFrameSamples / 2> mic{};
    std::array<uint8_t, kMaxFrameSamples / 2> ref{};
    int mic_len = static_cast<int>(mic.size());
    int ref_len = static_cast<int>(ref.size());
    // Each channel has its own encoder because the codec keeps state per stream. A failed encode,
    // or channels of unequal length, drops the whole frame.
    if (acm_encode(mic_encoder, mic_pcm, len, 1, mic.data(), &mic_len) != 0 ||
        acm_encode(ref_encoder, ref_pcm, len, 1, ref.data(), &ref_len) != 0 || mic_len != ref_len)
        return -1;
    // The interleaved payload is twice one channel's codes: 160 + 160 makes 320 bytes, half the
    // PCM length.
    if (*out_len < 2 * mic_len) return -1;
    audio_downlink_3a_g722_interleave(mic.data(), ref.data(), mic_len, out);
    *out_len = 2 * mic_len;
    return 0;
}

// Samples interleaved microphone first, encoded as one sequence with the microphone's encoder.
int _process_g711(acm_encoder_t *mic_encoder, const int16_t *mic_pcm, const int16_t *ref_pcm, int len,
                  uint8_t *out, int *out_len)
{
    // The process entry point caps len / 2 at kMaxFrameSamples, so the doubled sample count always
    // fits here.
    std::array<int16_t, 2 * kMaxFrameSamples> interleaved{};
    const int samples = len / 2;
    for (int i = 0; i < samples; ++i) {
        interleaved[2 * i] = mic_pcm[i];
        interleaved[2 * i + 1] = ref_pcm[i];
    }
    // The encoder sees one mono stream twice as long, and G.711 emits a byte per sample.
    // Microphone codes therefore land on even bytes and reference codes on odd bytes, which the
    // receive-side reduction relies on. Example: 320 bytes per channel give 640 bytes of PCM and
    // 320 payload bytes.
    return acm_encode(mic_encoder, interleaved.data(), 2 * len, 1, out, out_len);
}

}  // namespace

extern "C" {

downlink3a_handle_t audio_downlink_3a_create(bool enable_dump)
{
    // calloc leaves tick_mix, tick_mix_bytes and last_pull_bytes at zero and both file pointers
    // NULL, the state the first tick expects.
    auto *handle = static_cast<audio_downlink_3a_t *>(huro_calloc(1, sizeof(audio_downlink_3a_t)));
    if (handle == nullptr) return nullptr;
    handle->ringbuf = ringbuf_create(AUDIO_DOWNLINK_3A_RING_BYTES);
    if (handle->ringbuf == nullptr) {
        RTC_LOGE(LM_SND_AUD, "[Dlink] create downlink failed. no memory\n");
        huro_free(handle);
        return nullptr;
    }
    audio_limiter_init(&handle->limiter);
    // A dump file that fails to open is not fatal; the other one still records.
    if (enable_dump) {
        handle->mic_fd = fopen("micin.pcm", "wb+");
        handle->ref_fd = fopen("ref.pcm", "wb+");
        if (handle->mic_fd == nullptr || handle->ref_fd == nullptr)
            RTC_LOGW(LM_SND_AUD, "[Dlink] dump files cannot be opened, dumping what can be\n");
    }
    return handle;
}

int audio_downlink_3a_destroy(downlink3a_handle_t handle)
{
    if (handle == nullptr) {
        RTC_LOGE(LM_SND_AUD, "[Dlink] download3a handle null.\n");
        return -1;
    }
    if (handle->mic_fd != nullptr) fclose(handle->mic_fd);
    if (handle->ref_fd != nullptr) fclose(handle->ref_fd);
    ringbuf_destroy(handle->ringbuf);
    huro_free(handle);
    return 0;
}

int audio_downlink_3a_push_ref_data_in_ringbuffer(downlink3a_handle_t handle, const void *pcm, int len)
{
    if (handle == nullptr || pcm == nullptr || len < 0) return -1;
    // All or nothing: a frame that does not fit is refused whole, never stored in part.
    if (ringbuf_getfreesize(handle->ringbuf) < len) return -1;
    return ringbuf_write(handle->ringbuf, pcm, static_cast<size_t>(len));
}

int audio_downlink_3a_add_ref_frame(downlink3a_handle_t handle, const int16_t *pcm, int len)
{
    if (handle == nullptr || pcm == nullptr || len <= 0 || len % 2 != 0 || len / 2 > kMaxFrameSamples) return -1;
    const int samples = len / 2;
    // Summed as float so that several users' loud frames cannot wrap before the limiter sees them.
    for (int i = 0; i < samples; ++i) handle->tick_mix[i] += static_cast<float>(pcm[i]);
    // Frames of different lengths are allowed. The stored length is the longest, and shorter
    // frames contribute nothing past their end.
    handle->tick_mix_bytes = std::max(handle->tick_mix_bytes, len);
    return 0;
}

int audio_downlink_3a_commit_ref_frame(downlink3a_handle_t handle)
{
    // A tick in which nobody added a frame leaves the ring untouched.
    if (handle == nullptr || handle->tick_mix_bytes == 0) return 0;
    const int len = handle->tick_mix_bytes;
    const int samples = len / 2;
    limit_audio_data(&handle->limiter, handle->tick_mix, static_cast<size_t>(samples));
    std::array<int16_t, kMaxFrameSamples> frame{};
    for (int i = 0; i < samples; ++i)
        frame[i] = static_cast<int16_t>(std::clamp(handle->tick_mix[i], -32768.0f, 32767.0f));
    // Every sample touched this tick lies below tick_mix_bytes / 2, so clearing this prefix leaves
    // the whole sum zero for the next tick.
    std::fill_n(handle->tick_mix, samples, 0.0f);
    handle->tick_mix_bytes = 0;
    // Only as much reference waits as the microphone frames need; the oldest goes first.
    const int ring = ringbuf_getsize(handle->ringbuf);
    // Backlog limit: 4 x 640 = 2560 bytes for 20 ms frames, or 2 x 3200 = 6400 after a 100 ms
    // microphone pull, but never more than the ring holds. With 2400 bytes stored and a 640-byte
    // frame, 480 oldest bytes are pulled.
    const int backlog = std::min(ring, std::max(AUDIO_DOWNLINK_3A_BACKLOG_FRAMES * len, 2 * handle->last_pull_bytes));
    const int stored = ringbuf_getdatasize(handle->ringbuf);
    if (stored + len > backlog) {
        const int drop = std::min(stored, stored + len - backlog);
        if (drop > 0) ringbuf_pull(handle->ringbuf, static_cast<size_t>(drop));
    }
    // The push can still fail, with -1, when the ring lacks free room even after trimming.
    return audio_downlink_3a_push_ref_data_in_ringbuffer(handle, frame.data(), len);
}

int audio_downlink_3a_pull_ref_data_from_ringbuffer(downlink3a_handle_t handle, void *out, int len)
{
    if (handle == nullptr || out == nullptr || len < 0) return -1;
    // Recorded before the length check, so a pull that fails still sizes the next commit's
    // backlog.
    handle->last_pull_bytes = len;
    if (ringbuf_getdatasize(handle->ringbuf) < len) return -1;
    return ringbuf_read(out, static_cast<size_t>(len), handle->ringbuf);
}

int audio_downlink_3a_process(downlink3a_handle_t handle, acm_encoder_t *mic_encoder, acm_encoder_t *ref_encoder,
                              audio_codec_type_e codec_type, const int16_t *mic_pcm, const int16_t *ref_pcm, int len,
                              uint8_t *out, int *out_len)
{
    if (handle == nullptr) {
        RTC_LOGE(LM_SND_AUD, "[Dlink] download3a handle null.\n");
        return -1;
    }
    // len % 4 requires an even number of whole 16-bit samples; the cap matches the scratch buffers
    // of both encoders.
    if (mic_pcm == nullptr || ref_pcm == nullptr || out == nullptr || out_len == nullptr || len <= 0 ||
        len % 4 != 0 || len / 2 > kMaxFrameSamples)
        return -1;
    int result = -1;
    switch (codec_type) {
    case AUDIO_CODEC_TYPE_G722:
        result = _process_g722(mic_encoder, ref_encoder, mic_pcm, ref_pcm, len, out, out_len);
        break;
    case AUDIO_CODEC_TYPE_G711A:
    case AUDIO_CODEC_TYPE_G711U: result = _process_g711(mic_encoder, mic_pcm, ref_pcm, len, out, out_len); break;
    default: RTC_LOGE(LM_SND_AUD, "[Dlink] download3a unsupport codec=%d.\n", (int)codec_type); return -1;
    }
    if (result != 0) return -1;
    // Dumped only after a successful encode, so the dump files hold exactly the frames that were
    // sent.
    _dump(handle->mic_fd, mic_pcm, len);
    _dump(handle->ref_fd, ref_pcm, len);
    return 0;
}

// Example: microphone 0xAB with reference 0xCD gives 0xAC then 0xBD; the uint8_t cast discards the
// microphone's high nibble shifted out by << 4.
void audio_downlink_3a_g722_interleave(const uint8_t *mic, const uint8_t *ref, int n, uint8_t *out)
{
    for (int i = 0; i < n; ++i) {
        out[2 * i] = static_cast<uint8_t>((mic[i] & 0xF0) | (ref[i] >> 4));
        out[2 * i + 1] = static_cast<uint8_t>((mic[i] << 4) | (ref[i] & 0x0F));
    }
}

// In-place is possible because byte i is written only after bytes 2i and 2i+1 have been read. For
// G.722, 0xAC and 0xBD rebuild 0xAB. An odd length loses its last byte. An unknown id returns
// before *len is changed.
void audio_downlink_3a_stereo_2_mono_process(uint8_t *payload, int *len, uint8_t inner)
{
    if (payload == nullptr || len == nullptr || *len < 0) return;
    const int mono = *len / 2;
    switch (inner) {
    case AUDIO_TYPE_G722_2CH:
        for (int i = 0; i < mono; ++i)
            payload[i] = static_cast<uint8_t>((payload[2 * i] & 0xF0) | (payload[2 * i + 1] >> 4));
        break;
    case AUDIO_TYPE_PCMA_2CH:
    case AUDIO_TYPE_PCMU_2CH:
        for (int i = 0; i < mono; ++i) payload[i] = payload[2 * i];
        break;
    default: return;
    }
    *len = mono;
}

}  // extern "C"

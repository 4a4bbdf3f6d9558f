// The echo-reference path: the reference ring, the two-channel G.722 and G.711 payloads and their reduction to the
// microphone channel, checked against audioop's G.711 tables and FFmpeg's G.722 decoder; the dump files.
// test-labels: audio_codec
#include "audio/audio_downlink_3a.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "audio/audio_stream.h"
#include "audio_oracle_fixture.h"
#include "test_support.h"

namespace {

using audio_oracle::read_raw;
using audio_oracle::scratch_dir;
using audio_oracle::write_raw;

constexpr int kFrameBytes16k = 640;  // 20 ms at 16 kHz
constexpr int kFrameBytes8k = 320;   // 20 ms at 8 kHz

// One second of 16 kHz audio from the G.722 fixture; the G.711 cases reuse its samples as 8 kHz
// input.
std::vector<int16_t> signal_16k()
{
    return read_raw<int16_t>(velmo_test::data_path("g722/signal.s16"));
}

// Every test using this fixture gets a handle created with false, and destruction must return 0;
// the dump test below creates its own handle with true.
struct downlink_fixture : ::testing::Test {
    void SetUp() override { ASSERT_NE(handle = audio_downlink_3a_create(false), nullptr); }
    void TearDown() override { EXPECT_EQ(audio_downlink_3a_destroy(handle), 0); }
    downlink3a_handle_t handle = nullptr;
};

// Each payload byte pairs one nibble of each channel: byte 0 holds the high nibbles (A from 0xAB,
// C from 0xCD) and byte 1 the low ones (B, D). Reduction puts each pair's high nibbles back
// together, 0xA and 0xB, giving 0xAB at half the length.
TEST(DownlinkG722Layout, NibblesInterleaveAndReduceBack)
{
    const uint8_t mic = 0xAB, ref = 0xCD;
    uint8_t payload[2];
    audio_downlink_3a_g722_interleave(&mic, &ref, 1, payload);
    EXPECT_EQ(payload[0], 0xAC);
    EXPECT_EQ(payload[1], 0xBD);
    int len = 2;
    audio_downlink_3a_stereo_2_mono_process(payload, &len, AUDIO_TYPE_G722_2CH);
    EXPECT_EQ(len, 1);
    EXPECT_EQ(payload[0], 0xAB);
}

TEST(DownlinkMono, OtherIdsAreLeftAlone)
{
    uint8_t payload[4] = {1, 2, 3, 4};
    int len = 4;
    // Plain G.722 is mono and is left as it is.
    audio_downlink_3a_stereo_2_mono_process(payload, &len, AUDIO_TYPE_G722);
    EXPECT_EQ(len, 4);
    // The two-channel µ-law id keeps the even bytes, the microphone's codes, and halves the
    // length.
    audio_downlink_3a_stereo_2_mono_process(payload, &len, AUDIO_TYPE_PCMU_2CH);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(payload[0], 1);
    EXPECT_EQ(payload[1], 3);
}

TEST_F(downlink_fixture, RingTakesAndGivesWholeRequestsOnly)
{
    std::vector<uint8_t> pcm(AUDIO_DOWNLINK_3A_RING_BYTES, 0x11), out(kFrameBytes16k);
    // Pulling from an empty ring fails rather than returning a partial frame.
    EXPECT_EQ(audio_downlink_3a_pull_ref_data_from_ringbuffer(handle, out.data(), kFrameBytes16k), -1);
    EXPECT_EQ(audio_downlink_3a_push_ref_data_in_ringbuffer(handle, pcm.data(), 15800), 15800);
    // After 15800 bytes the next 640 do not fit, so nothing is stored; once one frame has been
    // pulled, the same push succeeds.
    EXPECT_EQ(audio_downlink_3a_push_ref_data_in_ringbuffer(handle, pcm.data(), kFrameBytes16k), -1);  // no room
    EXPECT_EQ(audio_downlink_3a_pull_ref_data_from_ringbuffer(handle, out.data(), kFrameBytes16k), kFrameBytes16k);
    EXPECT_EQ(audio_downlink_3a_push_ref_data_in_ringbuffer(handle, pcm.data(), kFrameBytes16k), kFrameBytes16k);
    EXPECT_EQ(audio_downlink_3a_push_ref_data_in_ringbuffer(nullptr, pcm.data(), 2), -1);
    EXPECT_EQ(audio_downlink_3a_pull_ref_data_from_ringbuffer(nullptr, out.data(), 2), -1);
    EXPECT_EQ(audio_downlink_3a_destroy(nullptr), -1);
}

struct g711_case {
    audio_codec_type_e codec;
    const char *table;
    uint8_t inner;
};

// One tick's frames are summed into one reference frame; a tick without frames stores nothing; while no
// microphone frame takes them, only the newest four frames wait (the oldest go first); a microphone frame longer
// than two of them lets twice its own length wait.
TEST_F(downlink_fixture, EachTickStoresTheUsersSumAndOnlyTheNewestFramesWait)
{
    // A 20 ms frame at 8 kHz, 160 samples all equal to v.
    const auto frame = [](int16_t v) { return std::vector<int16_t>(kFrameBytes8k / 2, v); };
    EXPECT_EQ(0, audio_downlink_3a_commit_ref_frame(handle)) << "no user, no reference";
    // 3 bytes are not a whole number of 16-bit samples.
    EXPECT_EQ(-1, audio_downlink_3a_add_ref_frame(handle, frame(1).data(), 3)) << "not whole samples";
    ASSERT_EQ(0, audio_downlink_3a_add_ref_frame(handle, frame(1000).data(), kFrameBytes8k));
    ASSERT_EQ(0, audio_downlink_3a_add_ref_frame(handle, frame(-300).data(), kFrameBytes8k));
    // 1000 and -300 are summed per sample, so the single committed frame holds 700 and the commit
    // returns its 320 bytes.
    ASSERT_EQ(kFrameBytes8k, audio_downlink_3a_commit_ref_frame(handle));
    std::vector<int16_t> out(kFrameBytes8k / 2);
    ASSERT_EQ(kFrameBytes8k, audio_downlink_3a_pull_ref_data_from_ringbuffer(handle, out.data(), kFrameBytes8k));
    EXPECT_EQ(frame(700), out);
    EXPECT_EQ(0, audio_downlink_3a_commit_ref_frame(handle)) << "the sum starts afresh each tick";

    // Ten committed ticks with no pulls; only the newest AUDIO_DOWNLINK_3A_BACKLOG_FRAMES frames
    // remain, so the first one pulled is tick 10 - backlog + 1.
    for (int16_t tick = 1; tick <= 10; ++tick) {
        ASSERT_EQ(0, audio_downlink_3a_add_ref_frame(handle, frame(tick).data(), kFrameBytes8k));
        ASSERT_EQ(kFrameBytes8k, audio_downlink_3a_commit_ref_frame(handle));
    }
    EXPECT_EQ(AUDIO_DOWNLINK_3A_BACKLOG_FRAMES * kFrameBytes8k, ringbuf_getdatasize(handle->ringbuf));
    for (int16_t tick = 10 - AUDIO_DOWNLINK_3A_BACKLOG_FRAMES + 1; tick <= 10; ++tick) {
        ASSERT_EQ(kFrameBytes8k, audio_downlink_3a_pull_ref_data_from_ringbuffer(handle, out.data(), kFrameBytes8k));
        EXPECT_EQ(frame(tick), out);
    }

    // 100 ms microphone frames: ten 20 ms reference frames may wait.
    std::vector<int16_t> mic(5 * kFrameBytes8k / 2);
    // The ring is empty so this 100 ms pull fails, but its length is what lets ten 20 ms frames
    // wait afterwards.
    EXPECT_EQ(-1, audio_downlink_3a_pull_ref_data_from_ringbuffer(handle, mic.data(), 5 * kFrameBytes8k));
    for (int16_t tick = 1; tick <= 12; ++tick) {
        ASSERT_EQ(0, audio_downlink_3a_add_ref_frame(handle, frame(tick).data(), kFrameBytes8k));
        ASSERT_EQ(kFrameBytes8k, audio_downlink_3a_commit_ref_frame(handle));
    }
    EXPECT_EQ(10 * kFrameBytes8k, ringbuf_getdatasize(handle->ringbuf));
    ASSERT_EQ(5 * kFrameBytes8k, audio_downlink_3a_pull_ref_data_from_ringbuffer(handle, mic.data(), 5 * kFrameBytes8k));
    // Twelve ticks into a ten-frame backlog drop ticks 1 and 2.
    EXPECT_EQ(3, mic[0]) << "ticks 3 to 12 waited";
}

// Runs the same test for A-law and µ-law with their encoding table and two-channel id.
class downlink_g711 : public downlink_fixture, public ::testing::WithParamInterface<g711_case> {};

// Byte 2i is the microphone's code, byte 2i+1 the reference's, both after audioop's tables.
TEST_P(downlink_g711, InterleavedCodesAndReduction)
{
    const auto c = GetParam();
    const auto table = read_raw<uint8_t>(velmo_test::data_path(c.table));
    // The table has one code per 16-bit sample pattern, indexed by the sample cast to uint16_t.
    ASSERT_EQ(table.size(), 65536u);
    acm_encoder_t *encoder = audio_encoder_create(c.codec, 8000, 1);
    ASSERT_NE(encoder, nullptr);
    const auto source = signal_16k();
    // 160 microphone samples from the start of the signal and a different stretch from sample 4000
    // as the reference.
    std::vector<int16_t> mic(source.begin(), source.begin() + kFrameBytes8k / 2);
    std::vector<int16_t> ref(source.begin() + 4000, source.begin() + 4000 + kFrameBytes8k / 2);
    std::vector<uint8_t> payload(2 * kFrameBytes8k);
    int out_len = static_cast<int>(payload.size());
    ASSERT_EQ(audio_downlink_3a_process(handle, encoder, encoder, c.codec, mic.data(), ref.data(), kFrameBytes8k,
                                        payload.data(), &out_len),
              0);
    ASSERT_EQ(out_len, kFrameBytes8k);  // n bytes for n bytes of microphone PCM
    for (size_t i = 0; i < mic.size(); ++i) {
        // Microphone and reference codes alternate byte by byte.
        ASSERT_EQ(payload[2 * i], table[static_cast<uint16_t>(mic[i])]) << i;
        ASSERT_EQ(payload[2 * i + 1], table[static_cast<uint16_t>(ref[i])]) << i;
    }
    audio_downlink_3a_stereo_2_mono_process(payload.data(), &out_len, c.inner);
    // Reduction keeps one code per microphone sample, 160 bytes.
    ASSERT_EQ(out_len, kFrameBytes8k / 2);
    for (size_t i = 0; i < mic.size(); ++i) ASSERT_EQ(payload[i], table[static_cast<uint16_t>(mic[i])]) << i;
    audio_encoder_destroy(encoder);
}

INSTANTIATE_TEST_SUITE_P(ALawAndMuLaw, downlink_g711,
                         ::testing::Values(g711_case{AUDIO_CODEC_TYPE_G711A, "g711/alaw_encode.bin", AUDIO_TYPE_PCMA_2CH},
                                           g711_case{AUDIO_CODEC_TYPE_G711U, "g711/ulaw_encode.bin", AUDIO_TYPE_PCMU_2CH}));

TEST_F(downlink_fixture, NoStoredReferenceSendsSilence)
{
    acm_encoder_t *mic_encoder = audio_encoder_create(AUDIO_CODEC_TYPE_G722, 16000, 1);
    acm_encoder_t *ref_encoder = audio_encoder_create(AUDIO_CODEC_TYPE_G722, 16000, 1);
    acm_encoder_t *silence_encoder = audio_encoder_create(AUDIO_CODEC_TYPE_G722, 16000, 1);
    const auto source = signal_16k();
    // The sentinel 0x1234 would show if a failed pull left data; here the ring is empty, so the
    // reference becomes zeros.
    std::vector<int16_t> ref(kFrameBytes16k / 2, 0x1234);
    // As the send path does: a reference that is not stored whole is silence.
    if (audio_downlink_3a_pull_ref_data_from_ringbuffer(handle, ref.data(), kFrameBytes16k) != kFrameBytes16k)
        std::fill(ref.begin(), ref.end(), 0);
    std::vector<uint8_t> payload(kFrameBytes16k);
    int out_len = static_cast<int>(payload.size());
    ASSERT_EQ(audio_downlink_3a_process(handle, mic_encoder, ref_encoder, AUDIO_CODEC_TYPE_G722, source.data(),
                                        ref.data(), kFrameBytes16k, payload.data(), &out_len),
              0);
    // G.722 gives 160 bytes per channel for 320 samples, so both channels together take 320 bytes.
    ASSERT_EQ(out_len, kFrameBytes16k / 2);  // n / 2 bytes for n bytes of microphone PCM
    // A separate encoder produces the expected code for zeros, so the reference encoder's output
    // can be compared from a fresh state.
    std::vector<uint8_t> silence(kFrameBytes16k / 4);
    int silence_len = static_cast<int>(silence.size());
    const std::vector<int16_t> zeros(kFrameBytes16k / 2, 0);
    ASSERT_EQ(acm_encode(silence_encoder, zeros.data(), kFrameBytes16k, 1, silence.data(), &silence_len), 0);
    for (int i = 0; i < silence_len; ++i) {
        // The low nibbles of each byte pair rebuild the reference channel's code byte, the reverse
        // of the interleave checked above.
        const uint8_t reference = static_cast<uint8_t>((payload[2 * i] << 4) | (payload[2 * i + 1] & 0x0F));
        ASSERT_EQ(reference, silence[i]) << i;
    }
    // Opus has no two-channel layout on this path, and a null handle is refused as well.
    EXPECT_EQ(audio_downlink_3a_process(handle, mic_encoder, ref_encoder, AUDIO_CODEC_TYPE_OPUS, source.data(),
                                        ref.data(), kFrameBytes16k, payload.data(), &out_len),
              -1);
    EXPECT_EQ(audio_downlink_3a_process(nullptr, mic_encoder, ref_encoder, AUDIO_CODEC_TYPE_G722, source.data(),
                                        ref.data(), kFrameBytes16k, payload.data(), &out_len),
              -1);
    audio_encoder_destroy(mic_encoder);
    audio_encoder_destroy(ref_encoder);
    audio_encoder_destroy(silence_encoder);
}

// A second of microphone audio with a different reference beside it, sent as two-channel frames, reduced and
// decoded frame by frame as the receive path does: equal to FFmpeg's g722 decoding of the microphone channel.
TEST_F(downlink_fixture, ReceivePathDecodesWhatFfmpegDecodes)
{
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    acm_encoder_t *mic_encoder = audio_encoder_create(AUDIO_CODEC_TYPE_G722, 16000, 1);
    acm_encoder_t *ref_encoder = audio_encoder_create(AUDIO_CODEC_TYPE_G722, 16000, 1);
    acm_decoder_t *decoder = audio_decoder_create(AUDIO_CODEC_TYPE_G722, 16000, 1);
    const auto mic = signal_16k();
    // The reference is the microphone signal reversed and divided by three, so the two channels
    // always differ.
    std::vector<int16_t> reference(mic.rbegin(), mic.rend());
    for (auto &s : reference) s = static_cast<int16_t>(s / 3);

    std::vector<uint8_t> mono_stream;
    std::vector<int16_t> decoded;
    const size_t frame_samples = kFrameBytes16k / 2;
    for (size_t at = 0; at + frame_samples <= mic.size(); at += frame_samples) {
        // Each frame is pushed and pulled at once, so the ring never holds more than one frame.
        ASSERT_EQ(audio_downlink_3a_push_ref_data_in_ringbuffer(handle, reference.data() + at, kFrameBytes16k),
                  kFrameBytes16k);
        std::vector<int16_t> ref(frame_samples);
        ASSERT_EQ(audio_downlink_3a_pull_ref_data_from_ringbuffer(handle, ref.data(), kFrameBytes16k), kFrameBytes16k);
        std::vector<uint8_t> payload(kFrameBytes16k);
        int len = static_cast<int>(payload.size());
        ASSERT_EQ(audio_downlink_3a_process(handle, mic_encoder, ref_encoder, AUDIO_CODEC_TYPE_G722,
                                            mic.data() + at, ref.data(), kFrameBytes16k, payload.data(), &len),
                  0);
        audio_downlink_3a_stereo_2_mono_process(payload.data(), &len, AUDIO_TYPE_G722_2CH);
        // After reduction only the microphone channel remains: 160 bytes per 20 ms frame.
        ASSERT_EQ(len, kFrameBytes16k / 4);
        mono_stream.insert(mono_stream.end(), payload.begin(), payload.begin() + len);
        std::vector<int16_t> pcm(ACM_MAX_DECODED_SAMPLES);
        // Each 160-byte frame decodes to 640 bytes, as on the receive path.
        const int bytes = acm_decode(decoder, payload.data(), static_cast<uint16_t>(len), pcm.data(), pcm.size() * 2);
        ASSERT_EQ(bytes, kFrameBytes16k);
        decoded.insert(decoded.end(), pcm.begin(), pcm.begin() + bytes / 2);
    }
    ASSERT_TRUE(write_raw(dir.file("mic.g722"), mono_stream));
    int status = 0;
    // The concatenated mono stream is decoded by an ffmpeg executable; a nonzero exit fails the
    // test and shows its log.
    const std::string log = audio_oracle::run("ffmpeg -nostdin -v error -y -f g722 -i " + dir.file("mic.g722") +
                                                  " -f s16le -ar 16000 -ac 1 " + dir.file("ffmpeg.s16"),
                                              &status);
    ASSERT_EQ(status, 0) << log;
    EXPECT_EQ(decoded, read_raw<int16_t>(dir.file("ffmpeg.s16")));
    audio_encoder_destroy(mic_encoder);
    audio_encoder_destroy(ref_encoder);
    audio_decoder_destroy(decoder);
}

TEST(DownlinkDump, FilesHoldEveryProcessedFrame)
{
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    // The dump files are written into the current directory, so the test moves into the scratch
    // directory and returns afterwards.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    downlink3a_handle_t handle = audio_downlink_3a_create(true);
    ASSERT_NE(handle, nullptr);
    acm_encoder_t *encoder = audio_encoder_create(AUDIO_CODEC_TYPE_G711U, 8000, 1);
    const auto source = signal_16k();
    std::vector<uint8_t> payload(kFrameBytes8k);
    for (int frame = 0; frame < 2; ++frame) {
        int len = static_cast<int>(payload.size());
        // Two 20 ms frames at 8 kHz: the microphone from sample 0 and the reference from sample
        // 8000, each advancing 160 samples.
        ASSERT_EQ(audio_downlink_3a_process(handle, encoder, encoder, AUDIO_CODEC_TYPE_G711U,
                                            source.data() + frame * 160, source.data() + 8000 + frame * 160,
                                            kFrameBytes8k, payload.data(), &len),
                  0);
    }
    // The files are read only after the handle has been destroyed.
    EXPECT_EQ(audio_downlink_3a_destroy(handle), 0);
    audio_encoder_destroy(encoder);
    ASSERT_EQ(chdir(previous), 0);
    // micin.pcm holds both microphone frames, 320 samples, and ref.pcm the matching 320 reference
    // samples.
    EXPECT_EQ(read_raw<int16_t>(dir.file("micin.pcm")), std::vector<int16_t>(source.begin(), source.begin() + 320));
    EXPECT_EQ(read_raw<int16_t>(dir.file("ref.pcm")),
              std::vector<int16_t>(source.begin() + 8000, source.begin() + 8320));
}

}  // namespace

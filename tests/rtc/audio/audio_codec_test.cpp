/*
 * Checks the codec glue for G.711 A-law and µ-law, G.722 and Opus against fixture files and
 * against libopus called directly. Each test builds an encoder or decoder from an
 * audio_codec_param_t through the helpers below. It then calls acm_encode, which takes its PCM
 * length in bytes and its output capacity through the in/out len and returns 0 or -1, or
 * acm_decode, which takes a capacity in bytes and returns the decoded byte count or a negative
 * value. Refusals are checked by filling buffers with a sentinel value and counting that no
 * sentinel was overwritten.
 */
#include <gtest/gtest.h>
#include <opus.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "audio/audio_codec.h"
#include "opus/opus_interface.h"
#include "test_support.h"

namespace {

// Reinterprets the file's bytes as host-order 16-bit samples; an odd trailing byte is dropped
// because the sample count is size / 2.
std::vector<int16_t> read_s16(const std::string &relative)
{
    std::string bytes = velmo_test::read_file(velmo_test::data_path(relative));
    std::vector<int16_t> samples(bytes.size() / 2);
    memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

std::vector<uint8_t> read_bytes(const std::string &relative)
{
    std::string bytes = velmo_test::read_file(velmo_test::data_path(relative));
    return {bytes.begin(), bytes.end()};
}

// Builds mono parameters with AUDIO_TYPE_UNKNOWN in the second field and 64 kbit/s unless a bit
// rate is given.
audio_codec_param_t param(audio_codec_type_e type, int rate, int bit_rate = 64000)
{
    return audio_codec_param_t{type, AUDIO_TYPE_UNKNOWN, rate, 1, bit_rate};
}

// Each object these return is released with the matching acm_destroy_* call at the end of its
// test.
acm_encoder_t *make_encoder(audio_codec_param_t p) { return acm_create_encoder(&p); }
acm_decoder_t *make_decoder(audio_codec_param_t p) { return acm_create_decoder(&p); }

// Byte size of a sample vector, used as the decode capacity argument.
size_t bytes_of(const std::vector<int16_t> &pcm) { return pcm.size() * sizeof(int16_t); }

// Sine of the given frequency; amplitude 8000 stays well inside int16_t, e.g. at 8 kHz and 440 Hz
// sample i is 8000 * sin(2π·440·i / 8000), about 18.2 samples per period.
std::vector<int16_t> tone(int rate, int samples, double hz = 440.0, double amplitude = 8000.0)
{
    std::vector<int16_t> pcm(samples);
    for (int i = 0; i < samples; ++i) pcm[i] = (int16_t)(amplitude * std::sin(2 * M_PI * hz * i / rate));
    return pcm;
}

// Every 16-bit sample encodes, and every code decodes, exactly as the independent reference tables say.
TEST(AudioCodecG711, AllInputsMatchReferenceTables)
{
    struct {
        audio_codec_type_e type;
        const char *encode_file;
        const char *decode_file;
    } laws[] = {{AUDIO_CODEC_TYPE_G711A, "g711/alaw_encode.bin", "g711/alaw_decode.bin"},
                {AUDIO_CODEC_TYPE_G711U, "g711/ulaw_encode.bin", "g711/ulaw_decode.bin"}};
    for (const auto &law : laws) {
        auto expected_codes = read_bytes(law.encode_file);
        auto expected_samples = read_s16(law.decode_file);
        // One code per possible 16-bit input, and one sample per possible 8-bit code.
        ASSERT_EQ(expected_codes.size(), 65536u);
        ASSERT_EQ(expected_samples.size(), 256u);

        acm_encoder_t *enc = make_encoder(param(law.type, 8000));
        ASSERT_NE(enc, nullptr);
        std::vector<int16_t> all(65536);
        // Casting through uint16_t makes index i equal to the sample's bit pattern, so all values
        // from -32768 to 32767 are covered and all[i] lines up with expected_codes[i].
        for (int i = 0; i < 65536; ++i) all[i] = (int16_t)(uint16_t)i;
        std::vector<uint8_t> codes(65536);
        int len = (int)codes.size();
        // 65536 samples are 131072 bytes of input; the output capacity is one byte per sample,
        // exactly what G.711 produces.
        ASSERT_EQ(acm_encode(enc, all.data(), 65536 * 2, 1, codes.data(), &len), 0);
        ASSERT_EQ(len, 65536);
        EXPECT_EQ(codes, expected_codes) << law.encode_file;

        acm_decoder_t *dec = make_decoder(param(law.type, 8000));
        ASSERT_NE(dec, nullptr);
        std::vector<uint8_t> every_code(256);
        for (int i = 0; i < 256; ++i) every_code[i] = (uint8_t)i;
        // The output is sized at the maximum so capacity is never what limits the call; 256 codes
        // decode to 256 samples, i.e. 512 bytes.
        std::vector<int16_t> samples(ACM_MAX_DECODED_SAMPLES);
        ASSERT_EQ(acm_decode(dec, every_code.data(), 256, samples.data(), bytes_of(samples)), 512);
        // Only the first 256 samples were written, so the rest is cut off before comparing.
        samples.resize(256);
        EXPECT_EQ(samples, expected_samples) << law.decode_file;
        acm_destroy_encoder(enc);
        acm_destroy_decoder(dec);
    }
}

TEST(AudioCodecG711, RefusesOutputThatDoesNotFit)
{
    acm_encoder_t *enc = make_encoder(param(AUDIO_CODEC_TYPE_G711A, 8000));
    auto pcm = tone(8000, 160);
    uint8_t out[100];
    int len = sizeof out;
    // 160 samples need 160 code bytes, more than the 100 offered, so the encode is refused.
    EXPECT_EQ(acm_encode(enc, pcm.data(), 320, 1, out, &len), -1);
    acm_destroy_encoder(enc);

    // A peer's 1400-byte frame does not fit 100 ms of 8 kHz PCM: refused, and the buffer is untouched.
    for (audio_codec_type_e law : {AUDIO_CODEC_TYPE_G711A, AUDIO_CODEC_TYPE_G711U}) {
        acm_decoder_t *dec = make_decoder(param(law, 8000));
        // 1400 G.711 codes are 1400 samples (175 ms at 8 kHz), more than the 800-sample capacity;
        // the extra 16 samples are a guard region.
        std::vector<uint8_t> big(1400, 0x13);
        std::vector<int16_t> pcm_out(800 + 16, 0x5A5A);
        EXPECT_LT(acm_decode(dec, big.data(), (uint16_t)big.size(), pcm_out.data(), 800 * sizeof(int16_t)), 0);
        EXPECT_EQ(std::count(pcm_out.begin(), pcm_out.end(), 0x5A5A), (long)pcm_out.size());
        // Exactly 100 ms fits.
        EXPECT_EQ(acm_decode(dec, big.data(), 800, pcm_out.data(), 800 * sizeof(int16_t)), 1600);
        // Decoding exactly 800 codes fills exactly 800 samples, so the 16 guard samples keep their
        // sentinel.
        EXPECT_EQ(std::count(pcm_out.begin() + 800, pcm_out.end(), 0x5A5A), 16);
        acm_destroy_decoder(dec);
    }
}

// spandsp's G.722 against FFmpeg's, bit for bit, in both directions (fixture made by FFmpeg).
TEST(AudioCodecG722, MatchesFfmpegEncoderAndDecoder)
{
    auto signal = read_s16("g722/signal.s16");
    auto ffmpeg_code = read_bytes("g722/ffmpeg.g722");
    auto ffmpeg_pcm = read_s16("g722/ffmpeg_decoded.s16");
    // 16000 samples are one second at 16 kHz, i.e. fifty 20 ms frames.
    ASSERT_EQ(signal.size(), 16000u);

    acm_encoder_t *enc = make_encoder(param(AUDIO_CODEC_TYPE_G722, 16000));
    ASSERT_NE(enc, nullptr);
    std::vector<uint8_t> code;
    for (size_t at = 0; at < signal.size(); at += 320) {  // 20 ms frames, as the send path feeds them
        uint8_t out[160];
        int len = sizeof out;
        // 320 samples (640 bytes) encode to 160 bytes, two samples per byte at 16 kHz.
        ASSERT_EQ(acm_encode(enc, &signal[at], 640, 1, out, &len), 0);
        ASSERT_EQ(len, 160);
        code.insert(code.end(), out, out + len);
    }
    EXPECT_EQ(code, ffmpeg_code);

    acm_decoder_t *dec = make_decoder(param(AUDIO_CODEC_TYPE_G722, 16000));
    std::vector<int16_t> pcm;
    std::vector<int16_t> frame(ACM_MAX_DECODED_SAMPLES);
    for (size_t at = 0; at < ffmpeg_code.size(); at += 160) {
        // Each 160-byte chunk decodes back to 320 samples, or 640 bytes.
        int bytes = acm_decode(dec, &ffmpeg_code[at], 160, frame.data(), bytes_of(frame));
        ASSERT_EQ(bytes, 640);
        pcm.insert(pcm.end(), frame.begin(), frame.begin() + bytes / 2);
    }
    EXPECT_EQ(pcm, ffmpeg_pcm);
    acm_destroy_encoder(enc);
    acm_destroy_decoder(dec);
}

// At 16 kHz the encoder takes samples in pairs, so an odd count would make it read one sample past the caller's
// PCM: refused, nothing written. spandsp is not instrumented, so the PCM ends right before an unreadable page.
TEST(AudioCodecG722, OddSampleCountAtSixteenKilohertzIsRefused)
{
    acm_encoder_t *enc = make_encoder(param(AUDIO_CODEC_TYPE_G722, 16000));
    ASSERT_NE(enc, nullptr);
    // The second of the two mapped pages is made PROT_NONE, so any read past the end of the first
    // one faults.
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    auto *pages =
        static_cast<uint8_t *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(0, mprotect(pages + page, page, PROT_NONE));
    const auto tone_161 = tone(16000, 161);
    // The 161 samples (322 bytes) end exactly at the page boundary.
    auto *pcm = reinterpret_cast<int16_t *>(pages + page - sizeof(int16_t) * tone_161.size());
    std::copy(tone_161.begin(), tone_161.end(), pcm);
    std::vector<uint8_t> out(96, 0xEE);
    int len = (int)out.size();
    // 161 is odd, so the call is refused and the 0xEE fill must survive.
    EXPECT_EQ(acm_encode(enc, pcm, 322, 1, out.data(), &len), -1);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0xEE), (long)out.size());
    len = (int)out.size();
    // Starting one sample later leaves 160 samples that still end at the boundary; they encode to
    // 80 bytes.
    EXPECT_EQ(acm_encode(enc, pcm + 1, 320, 1, out.data(), &len), 0);
    EXPECT_EQ(len, 80);
    munmap(pages, 2 * page);
    acm_destroy_encoder(enc);
}

// The option check only admits 16 kHz, so the 8 kHz mode is reached through the codec objects directly. Its
// output is one byte per sample: an output sized for the 16 kHz rule is refused, never overrun.
TEST(AudioCodecG722, EightKilohertzModeBoundsItsOutput)
{
    acm_encoder_t *enc = make_encoder(param(AUDIO_CODEC_TYPE_G722, 8000));
    acm_decoder_t *dec = make_decoder(param(AUDIO_CODEC_TYPE_G722, 8000));
    ASSERT_NE(enc, nullptr);
    ASSERT_NE(dec, nullptr);
    auto pcm = tone(8000, 160);
    std::vector<uint8_t> out(160 + 16, 0xEE);
    int len = 80;  // two samples per byte would be 80 bytes
    // At 8 kHz each sample yields one byte, so 160 samples need 160 bytes and an 80-byte capacity
    // is refused.
    EXPECT_EQ(acm_encode(enc, pcm.data(), 320, 1, out.data(), &len), -1);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0xEE), (long)out.size());
    len = 160;
    ASSERT_EQ(acm_encode(enc, pcm.data(), 320, 1, out.data(), &len), 0);
    EXPECT_EQ(len, 160);
    // Only the first 160 bytes are written; the 16 guard bytes keep 0xEE.
    EXPECT_EQ(std::count(out.begin() + 160, out.end(), 0xEE), 16);

    std::vector<int16_t> back(160 + 8, 0x5A5A);
    // 160 codes at 8 kHz are 160 samples, so a 159-sample capacity is refused; 160 samples return
    // 320 bytes and leave the 8 guard samples.
    EXPECT_LT(acm_decode(dec, out.data(), (uint16_t)len, back.data(), 159 * sizeof(int16_t)), 0);
    EXPECT_EQ(acm_decode(dec, out.data(), (uint16_t)len, back.data(), 160 * sizeof(int16_t)), 320);
    EXPECT_EQ(std::count(back.begin() + 160, back.end(), 0x5A5A), 8);
    acm_destroy_encoder(enc);
    acm_destroy_decoder(dec);

    // The 16 kHz decoder needs two samples per byte.
    acm_decoder_t *wide = make_decoder(param(AUDIO_CODEC_TYPE_G722, 16000));
    std::vector<int16_t> wide_out(320);
    // The same 160 bytes at 16 kHz decode to 320 samples, so 319 is too small and the full buffer
    // returns 640 bytes.
    EXPECT_LT(acm_decode(wide, out.data(), 160, wide_out.data(), 319 * sizeof(int16_t)), 0);
    EXPECT_EQ(acm_decode(wide, out.data(), 160, wide_out.data(), bytes_of(wide_out)), 640);
    acm_destroy_decoder(wide);
}

// The glue's packets equal libopus called directly with the same settings.
TEST(AudioCodecOpus, PacketsEqualLibopusWithSameSettings)
{
    for (int rate : {16000, 48000}) {
        acm_encoder_t *enc = make_encoder(param(AUDIO_CODEC_TYPE_OPUS, rate, 32000));
        ASSERT_NE(enc, nullptr);
        int error = 0;
        // The reference encoder gets the settings the test expects the glue to apply, so changing
        // the glue's Opus configuration makes this comparison fail.
        OpusEncoder *ref = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &error);
        ASSERT_EQ(error, OPUS_OK);
        opus_encoder_ctl(ref, OPUS_SET_BITRATE(32000));
        opus_encoder_ctl(ref, OPUS_SET_SIGNAL(OPUS_AUTO));
        opus_encoder_ctl(ref, OPUS_SET_DTX(0));
        opus_encoder_ctl(ref, OPUS_SET_COMPLEXITY(0));

        // rate / 50 is 20 ms: 320 samples at 16 kHz, 960 at 48 kHz; 25 frames are half a second.
        const int frame = rate / 50;
        auto pcm = tone(rate, frame * 25, 523.0);
        for (int f = 0; f < 25; ++f) {
            uint8_t ours[1500], theirs[1500];
            int len = sizeof ours;
            // Both encoders carry state between frames, so they are fed the same frames in the
            // same order and compared frame by frame.
            ASSERT_EQ(acm_encode(enc, &pcm[f * frame], frame * 2, 1, ours, &len), 0);
            int ref_len = opus_encode(ref, &pcm[f * frame], frame, theirs, sizeof theirs);
            ASSERT_EQ(len, ref_len) << "rate " << rate << " frame " << f;
            EXPECT_EQ(0, memcmp(ours, theirs, len)) << "rate " << rate << " frame " << f;
        }
        opus_encoder_destroy(ref);
        acm_destroy_encoder(enc);
    }
}

TEST(AudioCodecOpus, DecodedSampleCountsAndConcealment)
{
    acm_encoder_t *enc = make_encoder(param(AUDIO_CODEC_TYPE_OPUS, 16000));
    acm_decoder_t *dec = make_decoder(param(AUDIO_CODEC_TYPE_OPUS, 16000));
    auto pcm = tone(16000, 640);
    uint8_t packet[1500];
    int len = sizeof packet;
    // 640 samples at 16 kHz are 40 ms, 1280 bytes.
    ASSERT_EQ(acm_encode(enc, pcm.data(), 1280, 1, packet, &len), 0);  // one 40 ms frame
    ASSERT_GT(len, 1);
    std::vector<int16_t> out(ACM_MAX_DECODED_SAMPLES);
    EXPECT_EQ(acm_decode(dec, packet, (uint16_t)len, out.data(), bytes_of(out)), 1280);
    // A null packet with length 0 asks the decoder for concealment, which here gives as many
    // samples as the last frame.
    EXPECT_EQ(acm_decode(dec, nullptr, 0, out.data(), bytes_of(out)), 1280)
        << "concealment repeats the last frame's 640 samples";
    EXPECT_LT(acm_decode(dec, nullptr, 0, out.data(), 639 * sizeof(int16_t)), 0) << "concealment must fit too";
    uint8_t garbage[3] = {0xFF, 0xFF, 0xFF};
    // Three 0xFF bytes are not a decodable packet and must give a negative result rather than
    // output.
    EXPECT_LT(acm_decode(dec, garbage, 3, out.data(), bytes_of(out)), 0);
    acm_destroy_encoder(enc);
    acm_destroy_decoder(dec);
}

// A 120 ms frame (built by libopus itself) into a 100 ms buffer is refused with nothing written; it fits 120 ms.
TEST(AudioCodecOpus, FrameLongerThanTheBufferIsRefused)
{
    for (int rate : {16000, 48000}) {
        int error = 0;
        OpusEncoder *ref = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &error);
        ASSERT_EQ(error, OPUS_OK);
        // 120 ms is 1920 samples at 16 kHz and 5760 at 48 kHz; libopus with its default settings
        // packs this into one packet.
        const int samples_120ms = rate / 1000 * 120;
        auto pcm = tone(rate, samples_120ms);
        uint8_t packet[4000];
        const int len = opus_encode(ref, pcm.data(), samples_120ms, packet, sizeof packet);
        ASSERT_GT(len, 1);
        opus_encoder_destroy(ref);

        acm_decoder_t *dec = make_decoder(param(AUDIO_CODEC_TYPE_OPUS, rate));
        // 100 ms is 1600 samples at 16 kHz and 4800 at 48 kHz, less than the packet holds.
        const size_t samples_100ms = (size_t)rate / 10;
        std::vector<int16_t> out(samples_120ms + 8, 0x5A5A);
        EXPECT_LT(acm_decode(dec, packet, (uint16_t)len, out.data(), samples_100ms * sizeof(int16_t)), 0) << rate;
        EXPECT_EQ(std::count(out.begin(), out.end(), 0x5A5A), (long)out.size()) << rate;
        // The decoded length comes back in bytes, two per sample, and the 8 guard samples after it
        // remain untouched.
        EXPECT_EQ(acm_decode(dec, packet, (uint16_t)len, out.data(), samples_120ms * sizeof(int16_t)),
                  samples_120ms * 2)
            << rate;
        EXPECT_EQ(std::count(out.begin() + samples_120ms, out.end(), 0x5A5A), 8) << rate;
        acm_destroy_decoder(dec);
    }
}

TEST(AudioCodecOpus, FrameDurationsLibopusCannotEncodeAreRefused)
{
    for (int rate : {16000, 48000}) {
        acm_encoder_t *enc = make_encoder(param(AUDIO_CODEC_TYPE_OPUS, rate));
        for (int ms = 20; ms <= 100; ms += 10) {
            const int samples = rate / 1000 * ms;
            auto pcm = tone(rate, samples);
            std::vector<uint8_t> out(4000);
            int len = (int)out.size();
            // Durations of 30, 50, 70 and 90 ms are refused at both rates, and any frame over 2880
            // samples is refused too: at 48 kHz 80 ms (3840) and 100 ms (4800) fail, while at 16
            // kHz 100 ms is only 1600 samples and passes.
            const bool libopus_can = (ms == 20 || ms == 40 || ms == 60 || ms == 80 || ms == 100) && samples <= 2880;
            EXPECT_EQ(acm_encode(enc, pcm.data(), samples * 2, 1, out.data(), &len), libopus_can ? 0 : -1)
                << rate << " Hz, " << ms << " ms";
            if (!libopus_can) {
                // A refused encode reports zero output bytes through len.
                EXPECT_EQ(len, 0);
            }
        }
        acm_destroy_encoder(enc);
    }
}

TEST(AudioCodecOpus, RepeatedDtxFramesProduceNothingToSend)
{
    VelmoRtcOpusEncInst *inst = nullptr;
    // The wrapper is used directly here; its last argument 0 is accepted and 3 is refused further
    // down.
    ASSERT_EQ(VelmoRtcOpus_EncoderCreate(&inst, 16000, 1, 0), 0);
    // The test accessor exposes the underlying OpusEncoder so DTX can be switched on, which the
    // glue's settings keep off.
    opus_encoder_ctl(static_cast<OpusEncoder *>(VelmoRtcOpus_TestEncoder(inst)), OPUS_SET_DTX(1));
    std::vector<int16_t> silence(320, 0);
    uint8_t out[1500];
    std::vector<int> results;
    // Forty 20 ms frames of silence at 16 kHz; each result is the packet size in bytes or -1.
    for (int f = 0; f < 40; ++f) results.push_back(VelmoRtcOpus_Encode(inst, silence.data(), 320, sizeof out, out));
    // Somewhere the encoder enters DTX: exactly one 1-byte frame is sent, and the DTX frames after it give 0.
    auto first_dtx = std::find(results.begin(), results.end(), 1);
    ASSERT_NE(first_dtx, results.end());
    ASSERT_NE(first_dtx + 1, results.end());
    EXPECT_EQ(*(first_dtx + 1), 0);
    EXPECT_EQ(std::count(results.begin(), results.end(), -1), 0);
    // 2881 samples is one more than the 2880 the wrapper allows per call.
    EXPECT_EQ(VelmoRtcOpus_Encode(inst, silence.data(), 2881, sizeof out, out), -1);
    VelmoRtcOpus_EncoderFree(inst);
    EXPECT_EQ(VelmoRtcOpus_EncoderFree(nullptr), -1);
    EXPECT_EQ(VelmoRtcOpus_EncoderCreate(&inst, 16000, 1, 3), -1);
}

// A send encoder runs at 64 kbit/s: its Opus packets equal libopus at that rate.
TEST(AudioCodecObjects, SendEncoderRunsAt64Kbps)
{
    // The send-side constructor takes codec type, rate and channel count and picks the bit rate
    // itself.
    acm_encoder_t *enc = audio_encoder_create(AUDIO_CODEC_TYPE_OPUS, 48000, 1);
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(enc->codec_param.bit_rate, 64000);
    // The packet type stored in the encoder is the inner id chosen for that codec, rate and
    // channel count.
    EXPECT_EQ(enc->codec_param.packet_type, (AUDIO_PACKET_TYPE)audio_get_inner_codec_by_option(AUDIO_CODEC_TYPE_OPUS,
                                                                                                 48000, 1));
    int error = 0;
    OpusEncoder *ref = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    ASSERT_EQ(error, OPUS_OK);
    opus_encoder_ctl(ref, OPUS_SET_BITRATE(64000));
    opus_encoder_ctl(ref, OPUS_SET_SIGNAL(OPUS_AUTO));
    opus_encoder_ctl(ref, OPUS_SET_DTX(0));
    opus_encoder_ctl(ref, OPUS_SET_COMPLEXITY(0));
    // 960 samples are 20 ms at 48 kHz.
    const int frame = 960;
    auto pcm = tone(48000, frame * 5, 523.0);
    for (int f = 0; f < 5; ++f) {
        uint8_t ours[1500], theirs[1500];
        int len = sizeof ours;
        ASSERT_EQ(acm_encode(enc, &pcm[f * frame], frame * 2, 1, ours, &len), 0);
        const int ref_len = opus_encode(ref, &pcm[f * frame], frame, theirs, sizeof theirs);
        ASSERT_EQ(len, ref_len) << "frame " << f;
        EXPECT_EQ(0, memcmp(ours, theirs, len)) << "frame " << f;
    }
    opus_encoder_destroy(ref);
    audio_encoder_destroy(enc);
    // Destroying a null encoder must simply return.
    audio_encoder_destroy(nullptr);
    EXPECT_EQ(audio_encoder_create(AUDIO_CODEC_DISABLED, 16000, 1), nullptr);
}

TEST(AudioCodecObjects, UnknownTypesAndNullsFailCleanly)
{
    // Disabled and unknown types and Opus at 44.1 kHz give no object; null handles give -1 from
    // encode and decode and 0 from destroy.
    EXPECT_EQ(make_encoder(param(AUDIO_CODEC_DISABLED, 16000)), nullptr);
    EXPECT_EQ(make_decoder(param((audio_codec_type_e)7, 16000)), nullptr);
    EXPECT_EQ(make_encoder(param(AUDIO_CODEC_TYPE_OPUS, 44100)), nullptr);
    EXPECT_EQ(make_decoder(param(AUDIO_CODEC_TYPE_OPUS, 44100)), nullptr);
    int len = 10;
    uint8_t out[10];
    int16_t pcm[10] = {};
    EXPECT_EQ(acm_encode(nullptr, pcm, 20, 1, out, &len), -1);
    EXPECT_EQ(acm_decode(nullptr, out, 10, pcm, sizeof pcm), -1);
    EXPECT_EQ(acm_destroy_encoder(nullptr), 0);
    EXPECT_EQ(acm_destroy_decoder(nullptr), 0);
}

}  // namespace

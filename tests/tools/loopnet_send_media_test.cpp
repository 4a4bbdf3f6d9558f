// Media sent by a joined client process reaches loopnet's drem role in a network namespace: ffmpeg-made H.264
// (with and without access-unit delimiters, MTU 1400 and 576) and H.265 clips come back out of loopnet's capture
// through GStreamer's depayloaders as the clip's NAL units; with AES-128-GCM the captured payloads are ciphertext
// that the packet-encryption checker decrypts into the same NAL units; G.711 A-law payloads equal Python's
// audioop, G.722 payloads ffmpeg's g722 encoding of the sent PCM.
// test-labels: tsan
// test-links: loopnet_harness loopnet_media crypto_check_harness
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../rtc/audio/audio_oracle_fixture.h"
#include "crypto/rtc_crypt_comm.h"
#include "loopnet_world.h"
#include "media_capture.h"
#include "nal_oracle.h"

namespace {

using namespace std::chrono_literals;
using velmo_test::child_process;
using velmo_test::kLineLimit;
using velmo_test::line_field;
using velmo_test::loopnet_world;

class LoopnetSendMedia : public ::testing::Test {
protected:
    // loopnet up, one client joined to "room" on connection 1 with `params` and `join_opts` (when not empty)
    // set before the join; cid_ and uid_ from loopnet's login line.
    bool joined_client(const std::string &params, const std::string &join_opts)
    {
        if (!world_.start_net({"--drem", "127.0.0.3:9000", "--app-id", "app1"})) return false;
        client_ = world_.start_client("a");
        if (client_ == nullptr) return false;
        if (!params.empty() && !loopnet_world::call(*client_, "params " + params)) return false;
        if (!join_opts.empty() && !loopnet_world::call(*client_, "join-opts " + join_opts)) return false;
        if (!loopnet_world::call(*client_, "create")) return false;
        size_t m = client_->mark();
        if (!loopnet_world::call(*client_, "join 1 room 0")) return false;
        if (!client_->wait_for("event join_success conn=1", kLineLimit, m)) return false;
        auto login = world_.net.wait_for("event login drem1 ", kLineLimit);
        if (!login) return false;
        cid_ = line_field(*login, "cid");
        uid_ = line_field(*login, "uid");
        return true;
    }

    // loopnet's counters of the session.
    std::string media_line()
    {
        size_t m = world_.net.mark();
        if (!world_.net.send("media " + std::to_string(cid_) + " " + std::to_string(uid_))) return "";
        return world_.net.wait_for("media cid=", kLineLimit, m).value_or("");
    }

    // Waits until loopnet has counted `key` at least `at_least` times and the count no longer moves for
    // half a second (the pacer drains after the last send returned); bounded.
    unsigned settled(const std::string &key, unsigned at_least)
    {
        unsigned last = 0, same = 0;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            const unsigned n = line_field(media_line(), key);
            same = (n == last && n >= at_least) ? same + 1 : 0;
            last = n;
            if (same >= 5) break;
            std::this_thread::sleep_for(100ms);
        }
        return last;
    }

    // Every capture file loopnet writes into a fresh directory of the scratch one.
    std::vector<std::string> capture()
    {
        std::vector<std::string> files;
        const std::string into = dir_.file("capture");
        std::error_code ec;
        if (!std::filesystem::create_directory(into, ec) || !world_.net_command("capture " + into)) return files;
        for (const auto &e : std::filesystem::directory_iterator(into)) files.push_back(e.path().string());
        return files;
    }

    // A clip made by ffmpeg into the scratch directory; empty on failure (reported).
    std::vector<uint8_t> make_clip(bool h265, bool aud, const std::string &path)
    {
        int status = 0;
        std::string out = audio_oracle::run(nal_oracle::ffmpeg_clip_command(h265, aud, 1.0, path), &status);
        EXPECT_EQ(0, status) << out;
        return audio_oracle::read_raw<uint8_t>(path);
    }

    void TearDown() override
    {
        std::string tails = world_.tails();
        EXPECT_TRUE(world_.stop()) << "a process did not end cleanly";
        if (HasFailure()) fprintf(stderr, "%s", tails.c_str());
    }

    loopnet_world world_;
    child_process *client_ = nullptr;
    unsigned cid_ = 0, uid_ = 0;
    audio_oracle::scratch_dir dir_;
};

struct clip_case {
    const char *name;
    bool h265;
    bool aud;
    int mtu;
};

class LoopnetSendClip : public LoopnetSendMedia, public ::testing::WithParamInterface<clip_case> {};

TEST_P(LoopnetSendClip, DepayloadedCaptureHoldsTheClipsNalUnits)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    const clip_case c = GetParam();
    ASSERT_TRUE(dir_.ok());
    const std::string clip = dir_.file(c.h265 ? "in.h265" : "in.h264");
    const auto stream = make_clip(c.h265, c.aud, clip);
    ASSERT_FALSE(stream.empty());
    ASSERT_EQ(c.aud, nal_oracle::is_aud(nal_oracle::nal_units(stream).front(), c.h265));
    ASSERT_TRUE(joined_client("{\"rtc.net_mtu\":" + std::to_string(c.mtu) + "}", ""));

    const size_t m = client_->mark();
    ASSERT_TRUE(loopnet_world::call(*client_, std::string("send-video 1 ") + clip + (c.h265 ? " h265" : " h264") + " 25"));
    // One second at 25 frames per second: the client's splitter found every access unit.
    EXPECT_EQ("sent-video frames=25 failed=0", client_->wait_for("sent-video ", kLineLimit, m).value_or(""));
    const unsigned pkts = settled("video", 25);
    ASSERT_GE(pkts, 25u) << media_line();
    EXPECT_GT(pkts, 25u) << "the key frames span several packets";
    const std::string counts = media_line();
    EXPECT_EQ(0u, line_field(counts, "malformed")) << counts;
    EXPECT_EQ(0u, line_field(counts, "encrypted")) << counts;
    EXPECT_LE(line_field(counts, "video_bytes"), pkts * unsigned(c.mtu)) << counts;

    const auto files = capture();
    ASSERT_EQ(1u, files.size());
    ASSERT_NE(std::string::npos, files[0].find("_video0.pcap")) << files[0];
    const std::string depay = dir_.file("out.bin");
    int status = 0;
    const std::string out = audio_oracle::run(nal_oracle::gst_depayload_command(files[0], c.h265, depay), &status);
    ASSERT_EQ(0, status) << out;
    const auto want = nal_oracle::without_aud(nal_oracle::nal_units(stream), c.h265);
    ASSERT_GE(want.size(), 25u);
    const auto got = nal_oracle::without_aud(nal_oracle::nal_units(audio_oracle::read_raw<uint8_t>(depay)), c.h265);
    EXPECT_EQ(want.size(), got.size());
    EXPECT_TRUE(want == got);
}

INSTANTIATE_TEST_SUITE_P(Clips, LoopnetSendClip,
                         ::testing::Values(clip_case{"h264_aud_mtu1400", false, true, 1400},
                                           clip_case{"h264_noaud_mtu1400", false, false, 1400},
                                           clip_case{"h264_aud_mtu576", false, true, 576},
                                           clip_case{"h264_noaud_mtu576", false, false, 576},
                                           clip_case{"h265_mtu1400", true, true, 1400}),
                         [](const auto &info) { return std::string(info.param.name); });

// With AES-128-GCM on, loopnet keeps the payloads as they came; the checker, given the key, decrypts each into
// an RTP packet that differs from the ciphertext and that depayloads, FEC packets left out, to the clip.
TEST_F(LoopnetSendMedia, EncryptedCaptureDecryptsWithTheCheckerIntoTheClip)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(dir_.ok());
    const std::string clip = dir_.file("in.h264");
    const auto stream = make_clip(false, true, clip);
    ASSERT_FALSE(stream.empty());
    ASSERT_TRUE(joined_client("", "crypto=" + std::to_string(int(AES_128_GCM)) + " key=media-test-key"));

    ASSERT_TRUE(loopnet_world::call(*client_, "fec 1 on 3"));  // FEC packets are encrypted too
    ASSERT_TRUE(loopnet_world::call(*client_, "send-video 1 " + clip + " h264 25"));
    const unsigned pkts = settled("video", 25);
    ASSERT_GE(pkts, 25u);
    EXPECT_EQ(pkts, line_field(media_line(), "encrypted"));

    const auto files = capture();
    ASSERT_EQ(1u, files.size());
    ASSERT_NE(std::string::npos, files[0].find(".payloads")) << files[0];
    const std::string clear = dir_.file("clear.bin");
    int status = 0;
    std::string out = audio_oracle::run(std::string(CRYPTO_CHECK_PATH) + " --decrypt-video " + files[0] + " --mode " +
                                            crypto_mode_enum_to_string(AES_128_GCM) +
                                            " --key media-test-key --app-id app1 --channel room -o " + clear,
                                        &status);
    ASSERT_EQ(0, status) << out;
    // The capture: records of u32 uid, u16 sequence, u16 length and the bytes; the checker's output: u16 length
    // and the bytes; both big-endian and in the same order.
    const auto cipher_file = audio_oracle::read_raw<uint8_t>(files[0]);
    const auto clear_file = audio_oracle::read_raw<uint8_t>(clear);
    std::vector<std::vector<uint8_t>> rtp;
    size_t at_c = 0, at_p = 0, records = 0, fec_records = 0;
    uint16_t seq = 0;
    while (at_p + 8 <= cipher_file.size() && at_c + 2 <= clear_file.size()) {
        const size_t n_p = size_t(cipher_file[at_p + 6] << 8 | cipher_file[at_p + 7]);
        const size_t n_c = size_t(clear_file[at_c] << 8 | clear_file[at_c + 1]);
        ASSERT_LE(at_p + 8 + n_p, cipher_file.size());
        ASSERT_LE(at_c + 2 + n_c, clear_file.size());
        std::vector<uint8_t> c(cipher_file.begin() + long(at_p + 8), cipher_file.begin() + long(at_p + 8 + n_p));
        std::vector<uint8_t> p(clear_file.begin() + long(at_c + 2), clear_file.begin() + long(at_c + 2 + n_c));
        at_p += 8 + n_p;
        at_c += 2 + n_c;
        ++records;
        ASSERT_GE(p.size(), 12u);
        EXPECT_NE(c, p);
        EXPECT_EQ(std::string::npos, std::string(c.begin(), c.end()).find(std::string(p.begin() + 12, p.end())));
        if (loopnet::rtp_pt_is_fec(p[1] & 0x7F)) {
            ++fec_records;
            continue;
        }
        p[2] = uint8_t(seq >> 8);
        p[3] = uint8_t(seq);
        ++seq;
        rtp.push_back(p);
    }
    EXPECT_EQ(cipher_file.size(), at_p);
    EXPECT_EQ(clear_file.size(), at_c);
    EXPECT_EQ(size_t(pkts), records);
    EXPECT_GT(fec_records, 0u) << "the key frames carry FEC packets";
    const std::string pcap = dir_.file("clear.pcap");
    ASSERT_TRUE(audio_oracle::write_raw(pcap, loopnet::pcap_of_udp(rtp)));
    const std::string depay = dir_.file("out.h264");
    out = audio_oracle::run(nal_oracle::gst_depayload_command(pcap, false, depay), &status);
    ASSERT_EQ(0, status) << out;
    const auto want = nal_oracle::without_aud(nal_oracle::nal_units(stream), false);
    const auto got = nal_oracle::without_aud(nal_oracle::nal_units(audio_oracle::read_raw<uint8_t>(depay)), false);
    EXPECT_EQ(want.size(), got.size());
    EXPECT_TRUE(want == got);
}

// Audio: the client encodes 20 ms PCM frames; loopnet's audio capture equals Python's audioop (G.711) or ffmpeg's
// g722 encoder (G.722) over the same PCM.
struct audio_case {
    const char *name;
    audio_codec_type_e codec;
    int rate;
};

class LoopnetSendAudio : public LoopnetSendMedia, public ::testing::WithParamInterface<audio_case> {};

TEST_P(LoopnetSendAudio, PayloadsEqualTheReferenceEncodingOfTheSentPcm)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    const audio_case c = GetParam();
    ASSERT_TRUE(dir_.ok());
    const int frames = 50;
    const size_t per_frame = size_t(c.rate / 50);
    std::vector<int16_t> pcm(per_frame * frames);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(12000 * std::sin(2 * M_PI * 440 * double(i) / c.rate));
    const std::string in = dir_.file("in.s16");
    ASSERT_TRUE(audio_oracle::write_raw(in, pcm));
    ASSERT_TRUE(joined_client("", "audio_codec=" + std::to_string(int(c.codec)) + " audio_rate=" + std::to_string(c.rate)));

    ASSERT_TRUE(loopnet_world::call(*client_, "send-audio 1 " + in + " " + std::to_string(int(AUDIO_DATA_TYPE_PCM)) +
                                                  " " + std::to_string(c.rate)));
    ASSERT_EQ(unsigned(frames), settled("audio", frames)) << media_line();
    const std::string counts = media_line();
    EXPECT_EQ(0u, line_field(counts, "malformed")) << counts;

    const std::string ref = dir_.file("ref.bin");
    int status = 0;
    std::string command;
    if (c.codec == AUDIO_CODEC_TYPE_G722) {
        command = "ffmpeg -v error -y -f s16le -ar 16000 -ac 1 -i " + in + " -c:a g722 -f g722 " + ref;
    } else {
        const char *fn = c.codec == AUDIO_CODEC_TYPE_G711A ? "lin2alaw" : "lin2ulaw";
        command = std::string("python3 -W ignore -c \"import audioop,sys; d=open(sys.argv[1],'rb').read(); "
                              "open(sys.argv[2],'wb').write(audioop.") + fn + "(d, 2))\" " + in + " " + ref;
    }
    const std::string out = audio_oracle::run(command, &status);
    ASSERT_EQ(0, status) << out;
    const auto want = audio_oracle::read_raw<uint8_t>(ref);
    ASSERT_FALSE(want.empty());
    // Each message: the 3-byte frame header and the frame's codec bytes.
    EXPECT_EQ(unsigned(want.size() + 3 * frames), line_field(counts, "audio_bytes")) << counts;
    std::vector<std::string> audio;
    for (const auto &f : capture())
        if (f.find("_audio") != std::string::npos) audio.push_back(f);
    ASSERT_EQ(1u, audio.size());
    EXPECT_EQ(want, audio_oracle::read_raw<uint8_t>(audio[0]));
}

INSTANTIATE_TEST_SUITE_P(Codecs, LoopnetSendAudio,
                         ::testing::Values(audio_case{"alaw", AUDIO_CODEC_TYPE_G711A, 8000},
                                           audio_case{"ulaw", AUDIO_CODEC_TYPE_G711U, 8000},
                                           audio_case{"g722", AUDIO_CODEC_TYPE_G722, 16000}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

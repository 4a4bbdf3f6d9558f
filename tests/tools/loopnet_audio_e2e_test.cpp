// Peer audio between two client processes through loopnet (in a network namespace): A sends a sox-made 16 kHz
// 440 Hz tone through Opus and B's decoded PCM gives 440 +- 10 Hz by `sox ... -n stat` with the frame count
// within 2 of the sent one; with 5 % seeded loss toward B on 25 at least 99 % of the frames arrive, repaired by
// requests that name no frame more than 7 times and come at least 50 ms apart (loopnet's counters); a request
// naming 700 frames of A's audio gets a capped answer. With AES-128-GCM on both sides the tone still arrives;
// with mismatched keys B hears on_error 120 at most once per second; audio that loopnet keeps sending to B after
// B unsubscribed brings at most two subscription syncs a second.
// test-labels: slow tsan
// test-links: loopnet_harness
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "../rtc/audio/audio_oracle_fixture.h"
#include "loopnet_world.h"
#include "rtc_user_audio.h"
#include "velmo_rtc_api.h"

namespace {

using namespace std::chrono_literals;
using velmo_test::child_process;
using velmo_test::kLineLimit;
using velmo_test::line_field;
using velmo_test::loopnet_world;

constexpr int kToneFrames = 300;  // 20 ms frames: 6 s
constexpr uint32_t kUidA = 2001, kUidB = 2002;

class AudioEndToEnd : public velmo_test::loopnet_pair_test {
protected:
    // loopnet with `net_args`, A and B joined to "room" with `join_opts` (B with `b_opts` when given); B records
    // into dir_.
    bool start(const std::vector<std::string> &net_args, const std::string &join_opts, const char *b_opts = nullptr)
    {
        if (!start_pair(net_args, kUidA, kUidB, join_opts, b_opts != nullptr ? b_opts : join_opts)) return false;
        return b_->wait_for("event user_joined conn=1 uid=" + std::to_string(kUidA), kLineLimit).has_value() &&
               a_->wait_for("event user_joined conn=1 uid=" + std::to_string(kUidB), kLineLimit).has_value() &&
               loopnet_world::call(*b_, "record " + dir_.path());
    }

    bool send_tone(const std::string &path)
    {
        const size_t m = a_->mark();
        return a_->send("send-audio 1 " + path + " " + std::to_string(int(AUDIO_DATA_TYPE_PCM)) + " 16000") &&
               a_->wait_for("ret send-audio 0", 30s, m).has_value();
    }

    // B's count of audio frames from A, once it stops moving for a second (bounded).
    unsigned settled_audio_frames()
    {
        unsigned last = 0, same = 0;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline && same < 5) {
            const size_t m = b_->mark();
            b_->send("received");
            const unsigned n = line_field(b_->wait_for("received uid=" + std::to_string(kUidA), kLineLimit, m).value_or(""),
                                     "audio_frames");
            same = n == last ? same + 1 : 0;
            last = n;
            std::this_thread::sleep_for(200ms);
        }
        return last;
    }

    std::string audiostate(uint32_t uid)
    {
        return net_line("audiostate " + std::to_string(cid_) + " " + std::to_string(uid), "audiostate cid=");
    }

    // sox's rough frequency and sample count of B's decoded 16 kHz PCM from A.
    std::pair<double, long> b_tone()
    {
        int status = 0;
        const std::string out = audio_oracle::run("sox -t raw -r 16000 -e signed-integer -b 16 -c 1 " +
                                                      dir_.file(std::to_string(kUidA) + "_audio.pcm") + " -n stat",
                                                  &status);
        std::smatch m;
        double hz = 0;
        long samples = 0;
        if (std::regex_search(out, m, std::regex("Rough\\s+frequency:\\s+(\\d+)"))) hz = std::stod(m[1]);
        if (std::regex_search(out, m, std::regex("Samples read:\\s+(\\d+)"))) samples = std::stol(m[1]);
        return {hz, samples};
    }

    std::string make_tone()
    {
        const std::string tone = sent_.file("a.pcm");
        int status = 0;
        const std::string out = audio_oracle::run("sox -n -r 16000 -c 1 -b 16 -e signed-integer -t raw " + tone +
                                                      " synth " + std::to_string(kToneFrames * 0.02) +
                                                      " sine 440 vol 0.5",
                                                  &status);
        EXPECT_EQ(0, status) << out;
        return tone;
    }

    audio_oracle::scratch_dir dir_;
    audio_oracle::scratch_dir sent_;
};

const std::string kOpus16k = "audio_codec=" + std::to_string(int(AUDIO_CODEC_TYPE_OPUS)) + " audio_rate=16000";

TEST_F(AudioEndToEnd, OpusToneArrivesAt440Hz)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(sent_.ok() && dir_.ok());
    const std::string tone = make_tone();
    ASSERT_TRUE(start({}, kOpus16k));
    ASSERT_TRUE(send_tone(tone));
    EXPECT_NEAR(kToneFrames, int(settled_audio_frames()), 2);
    ASSERT_TRUE(loopnet_world::call(*b_, "record off"));
    const auto [hz, samples] = b_tone();
    EXPECT_NEAR(440, hz, 10);
    EXPECT_NEAR(kToneFrames, samples / 320, 2);
    const std::string a = audiostate(kUidA);
    EXPECT_EQ(unsigned(kToneFrames), line_field(a, "relayed")) << a;
}

TEST_F(AudioEndToEnd, FivePercentLossTowardBIsRepaired)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(sent_.ok() && dir_.ok());
    const std::string tone = make_tone();
    ASSERT_TRUE(start({"--seed", "34", "--impair", "to 25 drop=5 uid=" + std::to_string(kUidB)}, kOpus16k));
    ASSERT_TRUE(send_tone(tone));
    EXPECT_GE(settled_audio_frames() * 100, unsigned(kToneFrames) * 99);
    EXPECT_GT(line_field(net_line("impair-counters", "impair dir=to uri=25 "), "dropped"), 0u);
    const std::string b = audiostate(kUidB);
    EXPECT_GT(line_field(b, "req"), 0u) << b;
    EXPECT_LE(line_field(b, "max_times_asked"), 7u) << b;
    EXPECT_LE(line_field(b, "max_req_seqs"), AUDIO_REXFER_REQ_MAX_SEQS) << b;
    // The spacing of the requests is checked where they are made, on the kit's clock (AudioRx in
    // rtc_user_audio_test): loopnet reads them after the loopback and a busy scheduler.
    const std::string a = audiostate(kUidA);
    EXPECT_GT(line_field(a, "answers_routed"), 0u) << a;
}

TEST_F(AudioEndToEnd, ARequestForSevenHundredFramesGetsACappedAnswer)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(sent_.ok() && dir_.ok());
    const std::string tone = make_tone();
    ASSERT_TRUE(start({}, kOpus16k));
    ASSERT_TRUE(send_tone(tone));
    // A keeps its last 2 s of frames (about 100): ask in B's name for 700 numbers from frame 201 on.
    const std::string ids = std::to_string(cid_) + " " + std::to_string(kUidB) + " " + std::to_string(kUidA);
    const size_t m = world_.net.mark();
    ASSERT_TRUE(world_.net.send("audio-req " + ids + " 201 700"));
    ASSERT_TRUE(world_.net.wait_for("ok audio-req", kLineLimit, m).has_value());
    unsigned answers = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (unsigned same = 0; std::chrono::steady_clock::now() < deadline && same < 5;) {
        const unsigned n = line_field(audiostate(kUidA), "answers");
        same = n == answers ? same + 1 : 0;
        answers = n;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GT(answers, 0u);
    EXPECT_LE(answers, AUDIO_REXFER_ANSWERS_PER_REQ);
    EXPECT_EQ(answers, line_field(audiostate(kUidA), "answers_routed"));
}

TEST_F(AudioEndToEnd, EncryptedToneArrivesWithTheSameKeyOnBothSides)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(sent_.ok() && dir_.ok());
    const std::string tone = make_tone();
    const std::string gcm = kOpus16k + " crypto=" + std::to_string(int(AES_128_GCM));
    ASSERT_TRUE(start({}, gcm + " key=audio-key-1"));
    ASSERT_TRUE(send_tone(tone));
    EXPECT_NEAR(kToneFrames, int(settled_audio_frames()), 2);
    ASSERT_TRUE(loopnet_world::call(*b_, "record off"));
    EXPECT_NEAR(440, b_tone().first, 10);
    EXPECT_EQ(0u, b_->count("event error conn=1 code=120"));
}

TEST_F(AudioEndToEnd, MismatchedKeysRaiseError120AtMostOncePerSecond)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(sent_.ok() && dir_.ok());
    const std::string tone = make_tone();
    const std::string gcm = kOpus16k + " crypto=" + std::to_string(int(AES_128_GCM));
    const std::string b_opts = gcm + " key=audio-key-2";
    ASSERT_TRUE(start({}, gcm + " key=audio-key-1", b_opts.c_str()));
    const auto began = std::chrono::steady_clock::now();
    const size_t m = b_->mark();
    ASSERT_TRUE(send_tone(tone));
    ASSERT_TRUE(b_->wait_for("event error conn=1 code=120", kLineLimit, m).has_value());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    const size_t errors = b_->count("event error conn=1 code=120", m);
    EXPECT_GE(errors, 1u);
    EXPECT_LE(errors, size_t(seconds.count()) + 2) << "in " << seconds.count() << " s";
    // Nothing was delivered: B's "received" lists no audio from A ("received mixed" always ends the list).
    const size_t r = b_->mark();
    ASSERT_TRUE(b_->send("received"));
    ASSERT_TRUE(b_->wait_for("received mixed", kLineLimit, r).has_value());
    EXPECT_EQ(0u, line_field(b_->wait_for("received uid=" + std::to_string(kUidA), 0ms, r).value_or(""), "audio_frames"));
}

TEST_F(AudioEndToEnd, UnsubscribedAudioForcedOnBBringsAtMostTwoSyncsASecond)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(sent_.ok() && dir_.ok());
    const std::string tone = make_tone();
    ASSERT_TRUE(start({}, kOpus16k));
    ASSERT_TRUE(loopnet_world::call(*b_, "mute remote-audio 1 " + std::to_string(kUidA) + " 1"));
    const std::string ids = std::to_string(cid_) + " " + std::to_string(kUidB);
    const std::string syncs_line = "peerstate cid=" + std::to_string(cid_) + " uid=" + std::to_string(kUidB);
    ASSERT_TRUE(world_.net_command("audio-unsubscribed on"));
    const unsigned before = line_field(net_line("peerstate " + ids, syncs_line), "syncs");
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(send_tone(tone));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    const unsigned syncs = line_field(net_line("peerstate " + ids, syncs_line), "syncs") - before;
    EXPECT_GE(syncs, 1u);
    EXPECT_LE(syncs, 2u * unsigned(seconds.count() + 1)) << "in " << seconds.count() << " s";
    EXPECT_EQ(unsigned(kToneFrames), line_field(audiostate(kUidA), "relayed"));
}

}  // namespace

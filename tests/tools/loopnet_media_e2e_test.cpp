// Two client processes through loopnet, checked by independent oracles: ffmpeg makes a 300-frame H.264 clip
// and sox a 16 kHz 440 Hz tone; A sends them, B records what arrives. B's NAL units must equal A's from B's
// first key frame on (start codes normalised), `ffmpeg -v error` must decode B's file silently, `sox ... -n
// stat` must find 440 +- 10 Hz and a frame count within 2 of the sent one; generic frames arrive with the same
// MD5 list in order and G.711 sent without a codec byte-identical. Under 5 % seeded loss toward B on 148 and
// 25 with FEC off, every video frame still arrives complete and 99 % of the audio frames, with the
// retransmission requests bounded (loopnet's counters).
//
// The oracles are first shown to hold on the sender's own files (and to fail on spoilt ones).
// test-labels: slow tsan
// test-links: loopnet_harness
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../rtc/audio/audio_oracle_fixture.h"
#include "loopnet_world.h"
#include "nal_oracle.h"
#include "velmo_rtc_api.h"

namespace {

using namespace std::chrono_literals;
using audio_oracle::run_ok;
using velmo_test::child_process;
using velmo_test::kLineLimit;
using velmo_test::line_field;
using velmo_test::loopnet_world;

constexpr int kClipFrames = 300;
constexpr int kClipFps = 30;
constexpr int kToneFrames = 300;  // 20 ms frames: 6 s
constexpr int kGenericFrames = 60;
constexpr uint32_t kUidA = 1001, kUidB = 1002;

// ---- The oracles ----

std::string clip_command(const std::string &path)
{
    // A key frame each second, no B-frames, so the frames go out in decoding order.
    return "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=" + std::to_string(kClipFps) + " -frames:v " +
           std::to_string(kClipFrames) + " -pix_fmt yuv420p -c:v libx264 -bf 0 -g " + std::to_string(kClipFps) +
           " -f h264 " + path;
}

std::string tone_command(const std::string &path, int frames, int hz)
{
    return "sox -n -r 16000 -c 1 -b 16 -e signed-integer -t raw " + path + " synth " +
           std::to_string(frames * 0.02) + " sine " + std::to_string(hz) + " vol 0.5";
}

bool is_key_start(const nal_oracle::nal &n)
{
    const int t = n.empty() ? 0 : n[0] & 0x1F;
    return t == 7 || t == 5;  // SPS (before an IDR) or the IDR slice itself
}

// The NAL units of a stream from its first key frame on, delimiters left out.
nal_oracle::nal_list from_first_key(const std::vector<uint8_t> &stream)
{
    auto all = nal_oracle::without_aud(nal_oracle::nal_units(stream), false);
    auto it = std::find_if(all.begin(), all.end(), is_key_start);
    return nal_oracle::nal_list(it, all.end());
}

// Empty when `got` (B's stream) equals `sent` (A's) from B's first key frame to the end, else what differs.
std::string nal_mismatch(const std::vector<uint8_t> &sent, const std::vector<uint8_t> &got)
{
    const auto want_all = from_first_key(sent);
    const auto have = from_first_key(got);
    if (have.empty()) return "no key frame received";
    // B may have joined after A's first key frame: line up at one of A's key NALs (parameter sets repeat, so
    // every candidate is tried); what differs is told for the first one.
    std::string first_problem = "the first received key frame is not one that was sent";
    bool tried = false;
    for (size_t at = 0; at < want_all.size(); at++) {
        if (!is_key_start(want_all[at]) || want_all[at] != have[0]) continue;
        const nal_oracle::nal_list want(want_all.begin() + long(at), want_all.end());
        std::string problem;
        if (want.size() != have.size())
            problem = "NAL count " + std::to_string(have.size()) + ", want " + std::to_string(want.size());
        for (size_t k = 0; problem.empty() && k < want.size(); k++)
            if (want[k] != have[k]) problem = "NAL " + std::to_string(k) + " differs";
        if (problem.empty()) return "";
        if (!tried) first_problem = problem;
        tried = true;
    }
    return first_problem;
}

// True when ffmpeg decodes the file without a word; *frames gets the decoded frame count.
bool decodes_silently(const std::string &path, int *frames, std::string *said)
{
    int status = 0;
    *said = audio_oracle::run("ffmpeg -nostdin -v error -i " + path + " -f null -", &status);
    const std::string count = audio_oracle::run(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " + path,
        &status);
    *frames = atoi(count.c_str());
    return status == 0 && said->empty();
}

struct tone_stat {
    double hz = 0;
    long samples = 0;
};

// sox's stat of 16 kHz mono s16le: the rough frequency and the samples read.
tone_stat sox_stat(const std::string &path)
{
    int status = 0;
    const std::string out =
        audio_oracle::run("sox -t raw -r 16000 -e signed-integer -b 16 -c 1 " + path + " -n stat", &status);
    tone_stat s;
    std::smatch m;
    if (std::regex_search(out, m, std::regex("Rough\\s+frequency:\\s+(\\d+)"))) s.hz = std::stod(m[1]);
    if (std::regex_search(out, m, std::regex("Samples read:\\s+(\\d+)"))) s.samples = std::stol(m[1]);
    return s;
}

std::vector<std::string> lines_of(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// ---- The oracles on the sender's own files ----

class MediaOracles : public ::testing::Test {
protected:
    audio_oracle::scratch_dir dir_;
};

TEST_F(MediaOracles, ClipOraclesAcceptTheClipAndRejectSpoiltCopies)
{
    ASSERT_TRUE(dir_.ok());
    const std::string clip = dir_.file("a.h264");
    run_ok(clip_command(clip));
    const auto sent = audio_oracle::read_raw<uint8_t>(clip);
    ASSERT_FALSE(sent.empty());
    int frames = 0;
    std::string said;
    EXPECT_TRUE(decodes_silently(clip, &frames, &said)) << said;
    EXPECT_EQ(kClipFrames, frames);
    EXPECT_EQ("", nal_mismatch(sent, sent));

    // Start codes of 3 or 4 bytes are the same stream.
    std::vector<uint8_t> three;
    for (const auto &n : nal_oracle::nal_units(sent)) {
        three.insert(three.end(), {0, 0, 1});
        three.insert(three.end(), n.begin(), n.end());
    }
    EXPECT_EQ("", nal_mismatch(sent, three));

    // A receiver that joined late starts at a later key frame: still equal from there on.
    const auto units = nal_oracle::nal_units(sent);
    size_t second_key = 0;
    for (size_t k = 1, keys = 0; k < units.size(); k++)
        if ((units[k][0] & 0x1F) == 7 && ++keys == 1) second_key = k;
    ASSERT_GT(second_key, 0u);
    std::vector<uint8_t> late;
    int deltas = 0;
    for (size_t k = 0; k < units.size(); k++) {
        // Three delta slices of the first second (their key frame was missed), then the second key frame on.
        const bool delta = (units[k][0] & 0x1F) == 1;
        if (k < second_key && !(delta && ++deltas <= 3)) continue;
        late.insert(late.end(), {0, 0, 0, 1});
        late.insert(late.end(), units[k].begin(), units[k].end());
    }
    ASSERT_EQ(3, std::min(deltas, 3));
    EXPECT_EQ("", nal_mismatch(sent, late));

    // One NAL lost, one byte changed: both caught; a cut slice also makes ffmpeg speak.
    std::vector<uint8_t> lost, changed, cut;
    for (size_t k = 0; k < units.size(); k++) {
        auto n = units[k];
        for (auto *out : {&lost, &changed, &cut}) {
            if (out == &lost && k == units.size() / 2) continue;
            auto m = n;
            if (out == &changed && k == units.size() / 2) m[m.size() / 2] ^= 0x10;
            if (out == &cut && (m[0] & 0x1F) == 5) m.resize(m.size() / 3);
            out->insert(out->end(), {0, 0, 0, 1});
            out->insert(out->end(), m.begin(), m.end());
        }
    }
    EXPECT_NE("", nal_mismatch(sent, lost));
    EXPECT_NE("", nal_mismatch(sent, changed));
    const std::string spoilt = dir_.file("cut.h264");
    ASSERT_TRUE(audio_oracle::write_raw(spoilt, cut));
    EXPECT_FALSE(decodes_silently(spoilt, &frames, &said));
}

TEST_F(MediaOracles, ToneOracleFindsTheFrequencyAndTheFrameCount)
{
    ASSERT_TRUE(dir_.ok());
    struct Case {
        int hz;
        int frames;
        bool in_bounds;
    };
    for (const Case c : {Case{440, kToneFrames, true}, Case{500, kToneFrames, false}, Case{440, 100, true}}) {
        const std::string tone = dir_.file("tone" + std::to_string(c.hz) + ".pcm");
        run_ok(tone_command(tone, c.frames, c.hz));
        const tone_stat s = sox_stat(tone);
        EXPECT_EQ(c.in_bounds, std::abs(s.hz - 440) <= 10) << s.hz;
        EXPECT_EQ(c.frames, s.samples / 320);
    }
}

// ---- Two clients through loopnet ----

class MediaEndToEnd : public velmo_test::loopnet_pair_test {
protected:
    // loopnet with `net_args`, then A (kUidA) and B (kUidB) joined to "room" with `join_opts` (when not empty),
    // FEC of A set by `fec`; B records into the scratch directory.
    bool start(const std::vector<std::string> &net_args, const std::string &join_opts, const std::string &fec)
    {
        if (!start_pair(net_args, kUidA, kUidB, join_opts, join_opts)) return false;
        if (!fec.empty() && !loopnet_world::call(*a_, "fec 1 " + fec)) return false;
        return b_->wait_for("event user_joined conn=1 uid=" + std::to_string(kUidA), kLineLimit).has_value() &&
               loopnet_world::call(*b_, "record " + dir_.path());
    }

    // A command of A that sends for a while: its "ret" line may take `limit`.
    bool send_from_a(const std::string &line, std::chrono::milliseconds limit)
    {
        const size_t m = a_->mark();
        const std::string cmd = line.substr(0, line.find(' '));
        return a_->send(line) && a_->wait_for("ret " + cmd + " 0", limit, m).has_value();
    }

    // B's count of `key` in its "received" line for A, once it stops moving for a second (bounded).
    unsigned settled_received(const std::string &key)
    {
        unsigned last = 0, same = 0;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline && same < 5) {
            const size_t m = b_->mark();
            b_->send("received");
            const unsigned n =
                line_field(b_->wait_for("received uid=" + std::to_string(kUidA), kLineLimit, m).value_or(""), key);
            same = n == last ? same + 1 : 0;
            last = n;
            std::this_thread::sleep_for(200ms);
        }
        return last;
    }

    std::string b_file(const std::string &suffix) const { return dir_.file(std::to_string(kUidA) + suffix); }

    audio_oracle::scratch_dir dir_;
    audio_oracle::scratch_dir sent_;
};

// A's video meets seeded impairment on its way into loopnet (random loss, bursty loss, a bottleneck with a
// drop-tail queue), and loopnet's media counter equals what the impairment layer let through.
struct sender_loss_case {
    const char *name;
    std::vector<std::string> args;
    const char *counter;  // the impair-counters field that must be nonzero
};

class MediaSenderLoss : public MediaEndToEnd, public ::testing::WithParamInterface<sender_loss_case> {};

TEST_P(MediaSenderLoss, LoopnetCountsWhatTheImpairmentLetThrough)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    const sender_loss_case &c = GetParam();
    ASSERT_TRUE(sent_.ok() && dir_.ok());
    std::vector<std::string> args = {"--seed", "34"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(start(args, "", "off 0"));
    const std::string clip = sent_.file("a.h264");
    run_ok(nal_oracle::ffmpeg_clip_command(false, false, 2.0, clip));
    ASSERT_TRUE(send_from_a("send-video 1 " + clip + " h264 25", 30s));
    unsigned video = 0, in = 0, lost = 0;
    std::string counters;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        counters = net_line("impair-counters", "impair dir=from uri=148 ");
        in = line_field(counters, "in");
        lost = line_field(counters, "dropped") + line_field(counters, "burst_dropped") + line_field(counters, "tail_dropped");
        video = line_field(net_line("media " + std::to_string(cid_) + " " + std::to_string(kUidA), "media cid="), "video");
        if (in > 0 && video + lost == in) break;
        std::this_thread::sleep_for(200ms);
    }
    fprintf(stderr, "loopnet: %s\n", counters.c_str());
    EXPECT_GE(in, 50u) << counters;
    EXPECT_GT(line_field(counters, c.counter), 0u) << counters;
    EXPECT_LT(lost, in / 2) << counters;
    EXPECT_EQ(in, video + lost) << counters;
}

INSTANTIATE_TEST_SUITE_P(
    Impairments, MediaSenderLoss,
    ::testing::Values(sender_loss_case{"random", {"--impair", "from 148 drop=10"}, "dropped"},
                      sender_loss_case{"bursty", {"--impair", "from 148 ge=5,30"}, "burst_dropped"},
                      sender_loss_case{"bottleneck", {"--bottleneck", "from 96 3000"}, "tail_dropped"}),
    [](const auto &info) { return std::string(info.param.name); });

std::string opus16k()
{
    return "audio_codec=" + std::to_string(int(AUDIO_CODEC_TYPE_OPUS)) + " audio_rate=16000";
}

TEST_F(MediaEndToEnd, ClipArrivesAsSent)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(sent_.ok() && dir_.ok());
    const std::string clip = sent_.file("a.h264");
    run_ok(clip_command(clip));
    ASSERT_TRUE(start({}, "", ""));
    ASSERT_TRUE(send_from_a("send-video 1 " + clip + " h264 " + std::to_string(kClipFps), 60s));
    EXPECT_EQ(unsigned(kClipFrames), settled_received("video_frames"));
    ASSERT_TRUE(loopnet_world::call(*b_, "record off"));

    const std::string got = b_file("_video0.h264");
    EXPECT_EQ("", nal_mismatch(audio_oracle::read_raw<uint8_t>(clip), audio_oracle::read_raw<uint8_t>(got)));
    int frames = 0;
    std::string said;
    EXPECT_TRUE(decodes_silently(got, &frames, &said)) << said;
    EXPECT_EQ(kClipFrames, frames);
}

TEST_F(MediaEndToEnd, ToneThroughOpusKeepsItsFrequencyAndLength)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(sent_.ok() && dir_.ok());
    const std::string tone = sent_.file("a.pcm");
    run_ok(tone_command(tone, kToneFrames, 440));
    ASSERT_TRUE(start({}, opus16k(), ""));
    ASSERT_TRUE(send_from_a("send-audio 1 " + tone + " " + std::to_string(int(AUDIO_DATA_TYPE_PCM)) + " 16000", 30s));
    settled_received("audio_frames");
    ASSERT_TRUE(loopnet_world::call(*b_, "record off"));
    const tone_stat st = sox_stat(b_file("_audio.pcm"));
    EXPECT_NEAR(440, st.hz, 10);
    EXPECT_NEAR(kToneFrames, st.samples / 320, 2);
}

TEST_F(MediaEndToEnd, GenericFramesKeepTheirMd5ListInOrder)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(sent_.ok() && dir_.ok());
    const std::string list = sent_.file("generic.md5");
    ASSERT_TRUE(start({}, "", ""));
    ASSERT_TRUE(send_from_a("send-generic 1 " + std::to_string(kGenericFrames) + " 30 34 " + list, 30s));
    EXPECT_EQ(unsigned(kGenericFrames), settled_received("video_frames"));
    ASSERT_TRUE(loopnet_world::call(*b_, "record off"));
    const auto want = lines_of(list);
    ASSERT_EQ(size_t(kGenericFrames), want.size());
    EXPECT_EQ(want, lines_of(b_file("_video0.md5")));
}

TEST_F(MediaEndToEnd, G711WithoutCodecArrivesByteIdentical)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(sent_.ok() && dir_.ok());
    const std::string alaw = sent_.file("a.alaw");
    run_ok("sox -n -r 8000 -c 1 -e a-law -t raw " + alaw + " synth 4 sine 440 vol 0.5");
    ASSERT_TRUE(start({}, "", ""));  // no codec: G.711 is sent and delivered encoded
    ASSERT_TRUE(send_from_a("send-audio 1 " + alaw + " " + std::to_string(int(AUDIO_DATA_TYPE_PCMA)) + " 8000", 30s));
    EXPECT_EQ(200u, settled_received("audio_frames"));
    ASSERT_TRUE(loopnet_world::call(*b_, "record off"));
    EXPECT_TRUE(audio_oracle::read_raw<uint8_t>(alaw) == audio_oracle::read_raw<uint8_t>(b_file("_audio.pcma")));
}

// B's requests as loopnet counted them ("audiostate", "videostate"): some were made, no packet asked for more
// than 7 times. Their spacing is checked where they are made, on the kit's clock (rtc_video_rx_test,
// rtc_user_audio_test): loopnet reads them after the loopback and a busy scheduler.
void expect_bounded_requests(const std::string &line)
{
    ASSERT_FALSE(line.empty());
    fprintf(stderr, "loopnet: %s\n", line.c_str());
    EXPECT_GT(line_field(line, "req"), 0u) << line;
    EXPECT_LE(line_field(line, "max_times_asked"), 7u) << line;
}

TEST_F(MediaEndToEnd, FivePercentVideoLossTowardBIsRepairedWithoutFec)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(sent_.ok() && dir_.ok());
    const std::string clip = sent_.file("a.h264");
    run_ok(clip_command(clip));
    ASSERT_TRUE(start({"--seed", "34", "--impair", "to 148 drop=5 uid=" + std::to_string(kUidB)}, "", "off 0"));
    ASSERT_TRUE(send_from_a("send-video 1 " + clip + " h264 " + std::to_string(kClipFps), 60s));
    EXPECT_EQ(unsigned(kClipFrames), settled_received("video_frames"));
    ASSERT_TRUE(loopnet_world::call(*b_, "record off"));
    EXPECT_EQ("", nal_mismatch(audio_oracle::read_raw<uint8_t>(clip), audio_oracle::read_raw<uint8_t>(b_file("_video0.h264"))));
    const std::string impaired = net_line("impair-counters", "impair dir=to uri=148 ");
    fprintf(stderr, "loopnet: %s\n", impaired.c_str());
    EXPECT_GT(line_field(impaired, "dropped"), 0u);
    const std::string ids = std::to_string(cid_) + " " + std::to_string(kUidB);
    const std::string requests = net_line("videostate " + ids, "videostate cid=");
    expect_bounded_requests(requests);
    // The clip's frames are all under 40 packets: at most L + 1 = 5 numbers in one request.
    EXPECT_LE(line_field(requests, "max_req_seqs"), 5u) << requests;
}

// The gaps B's kit gave up by its gap rule ("skip packets due to big gap": 20 frames past a missing one are
// in hand), read from B's own log on B's clock. A starved receiver that wakes to a backlog reads it within a
// few milliseconds and gives up a gap before a request could be answered; on a paced stream the last 10
// frames before a give-up take 200 ms to come, time for several requests and answers.
struct audio_give_ups {
    unsigned frames = 0;      // missing frames inside the given-up gaps
    long longest_run_ms = 0;  // the longest time the 10 frames before a give-up took to arrive
};

long log_ms_of_day(const std::string &line)
{
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"(\[\d+-\d+-\d+ (\d+):(\d+):(\d+)\.(\d+)\])"))) return -1;
    return ((std::stol(m[1]) * 60 + std::stol(m[2])) * 60 + std::stol(m[3])) * 1000 + std::stol(m[4]);
}

audio_give_ups gap_give_ups(const std::vector<std::string> &log)
{
    const std::regex data(R"(audio_data: is_origin \d+, codec \d+, seq (\d+), expect_seq \d+,)");
    const std::regex skip(R"(skip packets due to big gap, seq (\d+), expect (\d+))");
    audio_give_ups out;
    std::map<unsigned, long> arrived_at;  // sequence -> first arrival
    for (const std::string &line : log) {
        std::smatch m;
        if (std::regex_search(line, m, data)) {
            arrived_at.emplace(std::stoul(m[1]), log_ms_of_day(line));
        } else if (std::regex_search(line, m, skip)) {
            const unsigned seq = std::stoul(m[1]), expect = std::stoul(m[2]);
            const long now = log_ms_of_day(line);
            long first = now;
            for (unsigned s = expect; s != seq; s = (s + 1) & 0xFFFF) {
                const auto it = arrived_at.find(s);
                if (it == arrived_at.end()) out.frames++;
                else if (uint16_t(seq - s) <= 10) first = std::min(first, it->second);
            }
            out.longest_run_ms = std::max(out.longest_run_ms, (now - first + 86400000) % 86400000);
        }
    }
    return out;
}

TEST_F(MediaEndToEnd, FivePercentAudioLossTowardBIsRepairedWithoutFec)
{
    VELMO_NETNS_USER_TEST(velmo_test::kLoopnetNetns);
    ASSERT_TRUE(sent_.ok() && dir_.ok());
    const std::string tone = sent_.file("a.pcm");
    run_ok(tone_command(tone, kToneFrames, 440));
    ASSERT_TRUE(start({"--seed", "34", "--impair", "to 25 drop=5 uid=" + std::to_string(kUidB)}, opus16k(), "off 0"));
    ASSERT_TRUE(send_from_a("send-audio 1 " + tone + " " + std::to_string(int(AUDIO_DATA_TYPE_PCM)) + " 16000", 30s));
    const unsigned frames = settled_received("audio_frames");
    fprintf(stderr, "B delivered %u audio frames of %d sent\n", frames, kToneFrames);
    ASSERT_TRUE(loopnet_world::call(*b_, "record off"));
    // Frames that arrived, told by the sent frames' own sound: decoded PCM holds the delivered 20 ms frames.
    const tone_stat st = sox_stat(b_file("_audio.pcm"));
    const std::string impaired = net_line("impair-counters", "impair dir=to uri=25 ");
    fprintf(stderr, "loopnet: %s\n", impaired.c_str());
    EXPECT_GT(line_field(impaired, "dropped"), 0u);
    const std::string ids = std::to_string(cid_) + " " + std::to_string(kUidB);
    expect_bounded_requests(net_line("audiostate " + ids, "audiostate cid="));
    // Concealment also fills 20 ms frames: what really arrived is what got through plus A's answers, each
    // routed back to B as a 27 (not impaired).
    const std::string sender = net_line("audiostate " + std::to_string(cid_) + " " + std::to_string(kUidA),
                                        "audiostate cid=");
    fprintf(stderr, "loopnet: %s\n", sender.c_str());
    const unsigned arrived = line_field(impaired, "out") + line_field(sender, "answers_routed");
    // A frame is lost for good only where B's kit gave up its gap while starved (a backlog read at once);
    // every other lost frame was asked for and arrived.
    const audio_give_ups given_up = gap_give_ups(b_->lines());
    fprintf(stderr, "B gave up %u frames, the 10 frames before a give-up came within %ld ms\n", given_up.frames,
            given_up.longest_run_ms);
    EXPECT_LT(given_up.longest_run_ms, 100);
    EXPECT_GE((st.samples / 320 + given_up.frames) * 100, long(kToneFrames) * 99) << st.samples;
    EXPECT_GE((arrived + given_up.frames) * 100, unsigned(kToneFrames) * 99) << sender;
    EXPECT_LE(given_up.frames, line_field(impaired, "dropped"));
}

}  // namespace

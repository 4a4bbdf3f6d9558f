// The media send calls over a joined channel whose drem server is a UDP socket on 127.0.0.1: the refusal
// tables, what leaves on URIs 144 and 148 (headers, FEC decisions, codec payloads against Python's audioop and
// ffmpeg), encryption failures, muting and the AAC marker frame.
// test-labels: tsan
// test-links: loopnet_media fec crypto_check_harness
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <fec.h>
}

#include "audio/audio_oracle_fixture.h"
#include "channel/channel_fixture.h"
#include "media_capture.h"
#include "nal_oracle.h"
#include "crypto/rtc_crypt_comm.h"
#include "huro_mm.h"
#include "huro_mpq_timer.h"
#include "huro_time.h"
#include "payload.h"
#include "quon/drem_prot.h"
#include "rtc_channel_drem.h"
#include "rtc_channel_join.h"
#include "rtc_channel_media.h"
#include "rtc_enum.h"
#include "rtc_service.h"
#include "rtc_service_cfg.h"
#include "service_fixture.h"
#include "transport/rtc_transport.h"
#include "velmo_rtc_api.h"
#include "udp_peer.h"

using namespace channel_test;
using velmo_test::eventually;
using velmo_test::on_service;
using velmo_test::quiet_options;

namespace {

// Reads a little-endian 16-bit value from two bytes; for example {0x90, 0x00} gives 144, the audio
// URI that the tests wait for.
uint16_t le16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}
// Reads a little-endian 32-bit value. The top byte is widened to uint32_t before its shift by 24,
// so a byte of 0x80 or more is not shifted into the sign bit of an int.
uint32_t le32v(const uint8_t *p)
{
    return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24);
}

// One PVideoData4 as it arrived.
struct video_msg {
    // reserved carries the flag bits that the tests mask: the encryption mark, the FEC packet
    // count (bits 8-15, see fec_count) and the FEC method (the bits tested after a shift by 3).
    uint32_t cid, uid, frame_seq, reserved;
    // n_pkts is the frame's whole packet count, FEC packets included: the tests take media packets
    // as n_pkts minus fec_count. subseq is the packet's index within its frame, 0 for the first
    // media packet.
    uint16_t seq, n_pkts, subseq;
    // Bit 0x10 of video_type is set for a delta frame and clear for a key frame. The tests expect
    // codec 6 for generic and 20 for JPEG, and version 10.
    uint8_t video_type, codec, flags, version;
    // The RTP packet as carried: a 12-byte RTP header, then for generic video one header byte and
    // the frame bytes.
    std::vector<uint8_t> payload;
};

// One PAudioData_v3 with its single frame.
struct audio_msg {
    // ts advances by 160 between two 160-byte G.711 frames.
    uint32_t cid, uid, ts;
    // len is the payload size plus 7: 170 for a 163-byte payload.
    uint16_t ssrc, seq, frame_seq, len, n_frames;
    uint8_t flags, codec;
    // A 3-byte frame header ({0x00, 0x27, 0x10} in the tests) followed by the coded frame.
    std::vector<uint8_t> payload;
};

// Passes 8 << 20 (8 MiB) to loopback_udp. Its port is what join hands to connect_to_loopback_drem.
struct udp_server : velmo_test::loopback_udp {
    udp_server() : loopback_udp(8 << 20) {}
    // Datagrams of URI `uri` arriving until `count` are there or `ms` pass without one.
    std::vector<std::vector<uint8_t>> receive(uint16_t uri, size_t count, int ms = 1500) const
    {
        // The wait of `ms` restarts after every datagram, so a steady stream can keep this loop
        // running longer than `ms` in all. Once `count` are kept, any datagrams still queued stay
        // in the socket for the next call.
        std::vector<std::vector<uint8_t>> got;
        pollfd p{fd, POLLIN, 0};
        // Stops when enough are kept, when poll times out, or when poll fails.
        while (got.size() < count && poll(&p, 1, ms) > 0) {
            // A datagram longer than 2048 bytes is cut to 2048 bytes by recv.
            std::vector<uint8_t> buf(2048);
            const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            // The URI is the little-endian 16-bit field at bytes 4-5. A failed recv (-1), a
            // datagram too short to hold it, or another URI is skipped, but the skip still uses up
            // part of the wait.
            if (n < 6 || le16(&buf[4]) != uri) continue;
            buf.resize(size_t(n));
            got.push_back(buf);
        }
        return got;
    }
};

video_msg parse_video(const std::vector<uint8_t> &d)
{
    // Every offset below is counted from the end of the 6-byte datagram header. Bytes 10-11 are
    // not read; the capture rebuild later writes zeros there.
    const uint8_t *b = d.data() + 6;
    video_msg m{};
    m.cid = le32v(b);
    m.uid = le32v(b + 4);
    m.seq = le16(b + 8);
    m.frame_seq = le32v(b + 12);
    m.n_pkts = le16(b + 16);
    m.subseq = le16(b + 18);
    m.video_type = b[20];
    m.codec = b[21];
    m.flags = b[22];
    m.version = b[23];
    m.reserved = le32v(b + 24);
    // The payload's length sits at body offset 28 and the payload begins at 30. The declared
    // length is trusted as given.
    const uint16_t n = le16(b + 28);
    m.payload.assign(b + 30, b + 30 + n);
    return m;
}

audio_msg parse_audio(const std::vector<uint8_t> &d)
{
    // Body layout as read here: seq at 10, flags at 14, an unaligned n_frames at 15 and frame_seq
    // at 17, len at 21, codec at 23, ts at 24, then a payload length at 28 and the payload at 30.
    // Bytes 12-13 and 19-20 are skipped.
    const uint8_t *b = d.data() + 6;
    audio_msg m{};
    m.cid = le32v(b);
    m.uid = le32v(b + 4);
    m.ssrc = le16(b + 8);
    m.seq = le16(b + 10);
    m.flags = b[14];
    m.n_frames = le16(b + 15);
    m.frame_seq = le16(b + 17);
    m.len = le16(b + 21);
    m.codec = b[23];
    m.ts = le32v(b + 24);
    const uint16_t n = le16(b + 28);
    m.payload.assign(b + 30, b + 30 + n);
    return m;
}

// Byte i is seed + 7·i mod 256; seed 1 gives 1, 8, 15, …. Because 7 is odd, any 256 consecutive
// bytes of a frame are all different. This lets the encryption check search the ciphertext for a
// plaintext slice without false matches from repeats.
std::vector<uint8_t> generic_frame(size_t n, uint8_t seed)
{
    std::vector<uint8_t> f(n);
    for (size_t i = 0; i < n; ++i) f[i] = uint8_t(seed + i * 7);
    return f;
}

// A joined channel (state set directly) whose drem server in use is `server_`.
class MediaSend : public ::testing::Test {
   public:
    // The failure step is set before init so that the service is built with it. The failure
    // counters are process-wide, so their values are taken as baselines here, and
    // audio_failed/video_failed report only what this test adds.
    void SetUp() override
    {
        service_test_fail_step(SERVICE_TEST_FAIL_NET_SUBSCRIBE);
        rtc_service_option_t opt = quiet_options();
        static const velmo_rtc_event_handler_t h{};
        ASSERT_EQ(0, velmo_rtc_init("app0123456789", &h, &opt));
        ASSERT_EQ(0, velmo_rtc_create_connection(&conn_));
        audio_before_ = service_audio_send_failed_num();
        video_before_ = service_video_send_failed_num();
    }
    // Resets every process-wide setting a test may change (forced encryption failure, MTU, failure
    // step), so the next test starts from the defaults.
    void TearDown() override
    {
        channel_media_test_fail_encrypt(false);
        velmo_rtc_fini();
        service_cfg_set_net_mtu(RTC_NET_MTU_DEFAULT);
        service_test_fail_step(SERVICE_TEST_FAIL_NONE);
    }
    void join(const rtc_channel_options_t *options = nullptr, bool set_joined = true)
    {
        // All the steps run on the service thread. The channel is "c1" with uid "5"; the tests
        // then expect uid 5 in every message.
        with_channel([&](rtc_channel_t *ch) {
            rtc_channel_options_t o = options != nullptr ? *options : rtc_channel_options_t{};
            ASSERT_EQ(0, channel_join_prepare(ch, huro_strdup("c1"), huro_strdup("5"), nullptr, 0, &o));
            velmo_test::connect_to_loopback_drem(ch, server_.port);
            // An ASSERT inside connect_to_loopback_drem returns only from its own frame, so the
            // fatal failure is checked here before the channel is touched further.
            if (::testing::Test::HasFatalFailure()) return;
            // cid 77 is set directly, not learned from a server; every wire check and the
            // recorder's counters look for 77.
            ch->cid = 77;
            // An unlimited rate stops the paced sender from holding frames back, so each pacing
            // step in video() can send a whole frame.
            video_paced_sender_update_bw(&ch->video_paced_sender, VIDEO_PACED_SENDER_BPS_UNLIMITED);
            // With set_joined false the channel stays prepared but not joined. The refusal test
            // uses this to get -22.
            if (set_joined) channel_set_state(ch, cst_joined);
        });
    }
    // Joins with packet encryption on: AES-128-GCM, the tests' key and salt.
    void join_encrypted()
    {
        // The key string fits the fixed key array with room to spare; only the first salt byte is
        // set.
        rtc_channel_options_t o{};
        o.crypto_opt.enable = true;
        o.crypto_opt.mode = AES_128_GCM;
        strcpy(o.crypto_opt.key, "media-test-key");
        o.crypto_opt.salt[0] = 1;
        join(&o);
    }
    void with_channel(const std::function<void(rtc_channel_t *)> &fn)
    {
        // The lookup may give null if the connection is gone; fn receives it as it is. The
        // assertion checks only that the work item ran.
        ASSERT_EQ(0, on_service([&](rtc_service_t *s) { fn(service_find_channel_by_conn_id(s, conn_)); }));
    }
    // Runs the paced sender's slot step until `count` video messages arrived.
    std::vector<video_msg> video(size_t count)
    {
        // Each round runs one pacing step on the service thread, then waits up to 20 ms per
        // datagram. After 100 rounds it returns whatever arrived, so an empty result is the tests'
        // proof that nothing was sent.
        std::vector<video_msg> out;
        for (int round = 0; round < 100 && out.size() < count; ++round) {
            with_channel([](rtc_channel_t *ch) {
                const huro_ts_t now = huro_tick_now();
                video_paced_sender_send(&ch->video_paced_sender, &now, nullptr);
            });
            // Asks only for the messages still missing, so a frame of several packets can arrive
            // over several rounds.
            for (auto &d : server_.receive(DREM_URI_VIDEO_DATA4, count - out.size(), 20)) out.push_back(parse_video(d));
        }
        return out;
    }
    std::vector<audio_msg> audio(size_t count)
    {
        std::vector<audio_msg> out;
        // Audio is read straight from the socket with the default 1500 ms wait; no pacing step is
        // needed for it to arrive.
        for (auto &d : server_.receive(144, count)) out.push_back(parse_audio(d));
        return out;
    }
    // A barrier through the service queue: every work item queued before it has run.
    void drain()
    {
        // Works only because the service queue runs work items in order: once this empty item has
        // run, every earlier item has too.
        with_channel([](rtc_channel_t *) {});
    }
    int send_video(const std::vector<uint8_t> &f, video_data_type_e type, video_frame_type_e frame_type,
                   video_stream_type_e stream = VIDEO_STREAM_HIGH, uint16_t rate = 30)
    {
        // Orientation is always 0; stream and rate default to the high stream at 30 fps.
        video_frame_info_t info{type, stream, frame_type, rate, VIDEO_ORIENTATION_0};
        return velmo_rtc_send_video_data(conn_, f.data(), f.size(), &info);
    }
    int send_audio(const std::vector<uint8_t> &f, audio_data_type_e type)
    {
        audio_frame_info_t info{type};
        return velmo_rtc_send_audio_data(conn_, f.data(), f.size(), &info);
    }
    // The growth of the process-wide failure counters since SetUp.
    int audio_failed() const { return service_audio_send_failed_num() - audio_before_; }
    int video_failed() const { return service_video_send_failed_num() - video_before_; }

    connection_id_t conn_ = 0;
    udp_server server_;
    // Baselines taken in SetUp.
    int audio_before_ = 0, video_before_ = 0;
};

// ---- Refusals ----

TEST(MediaSendNoService, CallsRefuseWithoutAService)
{
    // With no service, each media call returns -5.
    const uint8_t b[4] = {1, 2, 3, 4};
    audio_frame_info_t ai{AUDIO_DATA_TYPE_PCMA};
    video_frame_info_t vi{VIDEO_DATA_TYPE_GENERIC, VIDEO_STREAM_HIGH, VIDEO_FRAME_KEY, 30, VIDEO_ORIENTATION_0};
    EXPECT_EQ(-5, velmo_rtc_send_audio_data(1, b, sizeof b, &ai));
    EXPECT_EQ(-5, velmo_rtc_send_video_data(1, b, sizeof b, &vi));
    EXPECT_EQ(-5, velmo_rtc_request_video_key_frame(1, 0, VIDEO_STREAM_HIGH));
    EXPECT_EQ(-5, velmo_rtc_set_bwe_param(1, 1, 2, 1));
    EXPECT_EQ(-5, velmo_rtc_send_media_ctrl_msg(1, 0, b, sizeof b));
    // A FEC ratio of 11 or -2 is refused with -33 and EINVAL even though no service exists, so the
    // ratio is checked before the service. Ratio 3 gets past that check and meets the -5.
    for (int ratio : {11, -2}) {
        // Cleared first, so an errno left by an earlier call cannot make the check pass.
        errno = 0;
        EXPECT_EQ(-33, velmo_rtc_set_fec_config(0, true, ratio));
        EXPECT_EQ(EINVAL, errno);
    }
    EXPECT_EQ(-5, velmo_rtc_set_fec_config(1, true, 3));
}

TEST_F(MediaSend, RefusalsBeforeJoiningAndForUnknownConnections)
{
    // 160 bytes, one 20 ms frame of G.711 at 8 kHz, which is the length the G.711 check accepts.
    const std::vector<uint8_t> g711(160, 0xD5);
    const std::vector<uint8_t> frame = generic_frame(100, 1);
    // Unknown connection: -6 and not counted.
    audio_frame_info_t ai{AUDIO_DATA_TYPE_PCMA};
    video_frame_info_t vi{VIDEO_DATA_TYPE_GENERIC, VIDEO_STREAM_HIGH, VIDEO_FRAME_KEY, 30, VIDEO_ORIENTATION_0};
    // An id offset by 100 from the only connection is unknown: -6, and neither failure counter
    // moves.
    EXPECT_EQ(-6, velmo_rtc_send_audio_data(conn_ + 100, g711.data(), g711.size(), &ai));
    EXPECT_EQ(-6, velmo_rtc_send_video_data(conn_ + 100, frame.data(), frame.size(), &vi));
    EXPECT_EQ(0, audio_failed());
    EXPECT_EQ(0, video_failed());
    // conn_id 0xFFFFFFFF: -33 with EINVAL, not counted.
    errno = 0;
    // 0xFFFFFFFF is refused at the call with -33 and EINVAL before any lookup, and it is not
    // counted either.
    EXPECT_EQ(-33, velmo_rtc_send_audio_data(0xFFFFFFFF, g711.data(), g711.size(), &ai));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-33, velmo_rtc_send_video_data(0xFFFFFFFF, frame.data(), frame.size(), &vi));
    EXPECT_EQ(-33, velmo_rtc_request_video_key_frame(0xFFFFFFFF, 0, VIDEO_STREAM_HIGH));
    // Queued: the work item finds the user and its stream on the service thread.
    EXPECT_EQ(0, velmo_rtc_request_video_key_frame(1, 7, VIDEO_STREAM_HIGH));
    EXPECT_EQ(-33, velmo_rtc_set_bwe_param(0xFFFFFFFF, 1, 2, 1));
    EXPECT_EQ(-33, velmo_rtc_set_fec_config(0xFFFFFFFF, true, 1));
    EXPECT_EQ(-33, velmo_rtc_send_media_ctrl_msg(0xFFFFFFFF, 0, frame.data(), 4));
    EXPECT_EQ(0, audio_failed());
    // Prepared but not joined: -22, counted, nothing sent.
    join(nullptr, false);
    // Unlike the unknown-id refusals, these are counted, once for each medium.
    EXPECT_EQ(-22, send_audio(g711, AUDIO_DATA_TYPE_PCMA));
    EXPECT_EQ(-22, send_video(frame, VIDEO_DATA_TYPE_GENERIC, VIDEO_FRAME_KEY));
    EXPECT_EQ(1, audio_failed());
    EXPECT_EQ(1, video_failed());
    // Waits 100 ms to show that no audio left.
    EXPECT_TRUE(server_.receive(144, 1, 100).empty());
}

struct refusal_case {
    // `call` receives the fixture, so a case can use its send helpers and its connection.
    const char *name;
    std::function<int(MediaSend *)> call;
    int code;
    int err;            // errno after the call, 0: not checked
    int audio_counted;  // failure counters' growth
    int video_counted;
};

TEST_F(MediaSend, RefusalTableOfAJoinedChannel)
{
    // Every case below runs against a joined channel, so each refusal comes from the case's own
    // input and not from the channel state.
    join();
    const std::vector<uint8_t> frame = generic_frame(100, 1);
    // At the default MTU of 1400 the coded-audio limit is 1400 − 89 = 1311 bytes, so 1312 is one
    // byte over.
    const refusal_case cases[] = {
        {"AAC of 1312 bytes at MTU 1400",
         [](MediaSend *t) { return t->send_audio(std::vector<uint8_t>(1312, 1), AUDIO_DATA_TYPE_AACLC); }, -1, EMSGSIZE,
         1, 0},
        {"no audio data", [](MediaSend *t) { audio_frame_info_t i{AUDIO_DATA_TYPE_PCMA};
             // A null data pointer with a non-zero length.
             return velmo_rtc_send_audio_data(t->conn_, nullptr, 160, &i); }, -33, EINVAL, 1, 0},
        {"no audio info", [](MediaSend *t) { const uint8_t b[4]{};
             // A valid buffer with no frame info.
             return velmo_rtc_send_audio_data(t->conn_, b, 4, nullptr); }, -33, EINVAL, 1, 0},
        {"G.711 of a wrong length", [](MediaSend *t) { return t->send_audio(std::vector<uint8_t>(100, 1),
                                                                             AUDIO_DATA_TYPE_PCMA); }, -23, 0, 1, 0},
        {"PCM without a codec", [](MediaSend *t) { return t->send_audio(std::vector<uint8_t>(320, 1),
                                                                         AUDIO_DATA_TYPE_PCM); }, -33, EINVAL, 1, 0},
        {"stream type 2", [&](MediaSend *t) { return t->send_video(frame, VIDEO_DATA_TYPE_GENERIC, VIDEO_FRAME_KEY,
                                                                    video_stream_type_e(2)); }, -33, EINVAL, 0, 0},
        {"frame rate 61", [&](MediaSend *t) { return t->send_video(frame, VIDEO_DATA_TYPE_GENERIC, VIDEO_FRAME_KEY,
                                                                    VIDEO_STREAM_LOW, 61); }, -33, EINVAL, 0, 0},
        {"YUV420", [&](MediaSend *t) { return t->send_video(frame, VIDEO_DATA_TYPE_YUV420, VIDEO_FRAME_KEY); }, -33,
         EINVAL, 0, 1},
        {"empty video frame", [](MediaSend *t) { video_frame_info_t i{};
             // A zero-initialised info with a length of 0: refused and counted as a video failure.
             const uint8_t b[1]{}; return velmo_rtc_send_video_data(t->conn_, b, 0, &i); }, -33, EINVAL, 0, 1},
        {"H.264 without a start code", [](MediaSend *t) { return t->send_video(std::vector<uint8_t>(3, 1),
                                                                                VIDEO_DATA_TYPE_H264,
                                                                                VIDEO_FRAME_KEY); }, -4, 0, 0, 1},
        {"FEC ratio 11", [](MediaSend *t) { return velmo_rtc_set_fec_config(t->conn_, true, 11); }, -33, EINVAL, 0, 0},
        {"FEC ratio -2", [](MediaSend *t) { return velmo_rtc_set_fec_config(t->conn_, true, -2); }, -33, EINVAL, 0, 0},
        {"FEC on an unknown connection", [](MediaSend *t) { return velmo_rtc_set_fec_config(t->conn_ + 9, true, 2); },
         -6, 0, 0, 0},
        {"media control of 1025 bytes", [](MediaSend *t) { std::vector<uint8_t> m(1025);
             // 1025 bytes is one over the 1024 accepted at the end of this test. No errno is
             // checked.
             return velmo_rtc_send_media_ctrl_msg(t->conn_, 0, m.data(), m.size()); }, -33, 0, 0, 0},
        {"media control without payload", [](MediaSend *t) {
             // A null payload with a non-zero length gives -1, not -33.
             return velmo_rtc_send_media_ctrl_msg(t->conn_, 0, nullptr, 4); }, -1, 0, 0, 0},
        {"bandwidth max 0", [](MediaSend *t) { return velmo_rtc_set_bwe_param(t->conn_, 0, 0, 0); }, -33, EINVAL, 0, 0},
        {"bandwidth max below start", [](MediaSend *t) { return velmo_rtc_set_bwe_param(t->conn_, 1, 5, 6); }, -33,
         EINVAL, 0, 0},
    };
    // Each case snapshots the counters, so it is charged only with its own growth; stream 2 and
    // rate 61, for example, are refused without being counted.
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.name);
        const int a = audio_failed(), v = video_failed();
        errno = 0;
        EXPECT_EQ(c.code, c.call(this));
        // errno is checked only for cases that set it; a 0 in the table means not checked.
        if (c.err != 0) {
            EXPECT_EQ(c.err, errno);
        }
        EXPECT_EQ(c.audio_counted, audio_failed() - a);
        EXPECT_EQ(c.video_counted, video_failed() - v);
    }
    // Lets any work the calls queued run first, so the silence that follows is real and not just
    // late.
    drain();
    EXPECT_TRUE(server_.receive(144, 1, 50).empty());
    // Also runs 100 pacing steps, to show that no refused frame is waiting in the paced sender.
    EXPECT_TRUE(video(1).empty());
    // Accepted edges: a low-stream frame at 60 fps, a media-control message of 1024 bytes, limits in order.
    EXPECT_EQ(0, send_video(frame, VIDEO_DATA_TYPE_GENERIC, VIDEO_FRAME_KEY, VIDEO_STREAM_LOW, 60));
    std::vector<uint8_t> m(1024);
    EXPECT_EQ(0, velmo_rtc_send_media_ctrl_msg(conn_, 0, m.data(), m.size()));
    EXPECT_EQ(0, velmo_rtc_set_bwe_param(conn_, 100000, 2000000, 500000));
    // Exactly one message: the 100-byte frame fits one packet, and the media-control message does
    // not use the video URI.
    EXPECT_EQ(1u, video(1).size());
}

TEST_F(MediaSend, MutedChannelRefusesAndSendsNothing)
{
    join();
    // The flags are changed on the service thread, where the send path reads them.
    with_channel([](rtc_channel_t *ch) {
        channel_set_flags(ch, ch->flags | CHANNEL_FLAG_LOCAL_AUDIO_MUTED | CHANNEL_FLAG_LOCAL_VIDEO_MUTED);
    });
    errno = 0;
    // Muted video gives -2 and sets errno to EPERM; audio gives -2 too. Each is counted once.
    EXPECT_EQ(-2, send_video(generic_frame(50, 1), VIDEO_DATA_TYPE_GENERIC, VIDEO_FRAME_KEY));
    EXPECT_EQ(EPERM, errno);
    EXPECT_EQ(-2, send_audio(std::vector<uint8_t>(160, 1), AUDIO_DATA_TYPE_PCMA));
    EXPECT_EQ(1, audio_failed());
    EXPECT_EQ(1, video_failed());
    // A frame already handed to the channel when the mute arrives is dropped uncounted.
    with_channel([](rtc_channel_t *ch) {
        // The flags are cleared first so the payload is built unmuted; the mute is then set just
        // before the transfer runs.
        channel_set_flags(ch, 0);
        quon_bytes_t data{};
        // Four bytes: the usual 3-byte audio frame header and one data byte.
        const uint8_t b[4] = {0, 0x27, 0x10, 9};
        huro_dynamic_bytes_copy_data(&data, b, sizeof b);
        channel_set_flags(ch, CHANNEL_FLAG_LOCAL_AUDIO_MUTED);
        const huro_ts_t now = huro_tick_now();
        // Calls the channel's transfer step directly, which is where a frame already handed over
        // ends up after the mute.
        channel_xfer_audio_packet2(ch, 1, &data, 160, false, true, &now);
        // The bytes object was copied into, so it is finalised here.
        huro_fini_typed_obj(&huro_dynamic_bytes_type, &data);
        EXPECT_EQ(0u, ch->usage.drem_n_audio_total_tx_pkts);
    });
    EXPECT_TRUE(server_.receive(144, 1, 100).empty());
}

// ---- Video on the wire ----

TEST_F(MediaSend, AutoDetectSendsGenericAsDeltaAndJpegAsKey)
{
    join();
    // Auto-detect with the generic type: the test expects a delta frame.
    EXPECT_EQ(0, send_video(generic_frame(300, 2), VIDEO_DATA_TYPE_GENERIC, VIDEO_FRAME_AUTO_DETECT));
    // Starts with FF D8 FF E0 and is padded to 200 bytes; sent as JPEG with auto-detect, it is
    // expected as a key frame.
    std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0};
    jpeg.resize(200, 0x11);
    EXPECT_EQ(0, send_video(jpeg, VIDEO_DATA_TYPE_GENERIC_JPEG, VIDEO_FRAME_AUTO_DETECT));
    auto msgs = video(2);
    ASSERT_EQ(2u, msgs.size());
    EXPECT_EQ(0x10, msgs[0].video_type & 0x10);  // delta
    EXPECT_EQ(6, msgs[0].codec);
    EXPECT_EQ(0x00, msgs[1].video_type & 0x10);  // key
    EXPECT_EQ(20, msgs[1].codec);
    // Fields common to both frames: cid 77 and uid 5 from join, version 10, both bits of flags
    // mask 0x18 set, and no encryption mark without crypto options.
    for (const video_msg &m : msgs) {
        EXPECT_EQ(77u, m.cid);
        EXPECT_EQ(5u, m.uid);
        EXPECT_EQ(10, m.version);
        EXPECT_EQ(0x18, m.flags & 0x18);
        EXPECT_EQ(0u, m.reserved & VIDEO_DATA4_RESERVED_ENCRYPTED);
    }
    // Each frame fits one packet, so seq and frame_seq each grow by exactly one between the two
    // frames.
    EXPECT_EQ(msgs[0].seq + 1, msgs[1].seq);
    EXPECT_EQ(msgs[0].frame_seq + 1, msgs[1].frame_seq);
}

// FEC packets of a frame: the count in bits 8-15 of reserved.
uint32_t fec_count(const video_msg &m)
{
    // With the count in bits 8-15, for example, a reserved of 0x00000300 gives 3.
    return (m.reserved & VIDEO_DATA4_RESERVED_FEC_PKG_CNT) >> VIDEO_DATA4_RESERVED_FEC_PKG_CNT_SHIFT;
}

TEST_F(MediaSend, FecRatioEightProtectsThreePacketDeltasAndEveryKeyFrame)
{
    join();
    // Ratio 8; the cases show that at this ratio a 3-packet delta gets FEC, a 2-packet delta none,
    // and a 1-packet key frame gets some.
    ASSERT_EQ(0, velmo_rtc_set_fec_config(conn_, true, 8));
    const size_t max = payload_max_len();
    struct {
        size_t packets;
        video_frame_type_e type;
        bool fec;
    } cases[] = {{3, VIDEO_FRAME_DELTA, true}, {2, VIDEO_FRAME_DELTA, false}, {1, VIDEO_FRAME_KEY, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.packets);
        // Just above (packets - 1) full packets: the packetiser then makes exactly `packets`.
        ASSERT_EQ(0, send_video(generic_frame((c.packets - 1) * (max - 1) + 10, 3), VIDEO_DATA_TYPE_GENERIC, c.type));
        auto first = video(1);
        ASSERT_EQ(1u, first.size());
        // The first message tells how many packets the frame has, FEC included, so the remaining n
        // − 1 can be awaited.
        const uint32_t n = first[0].n_pkts;
        const uint32_t fec = fec_count(first[0]);
        EXPECT_EQ(c.packets + fec, n);
        EXPECT_EQ(c.fec, fec > 0);
        auto rest = video(n - 1);
        ASSERT_EQ(n - 1, rest.size());
        if (c.fec) {
            // The FEC method sits in the bits above bit 3 of reserved; the value expected is 2.
            EXPECT_EQ(2u, (first[0].reserved & VIDEO_DATA4_RESERVED_FEC_METHOD) >> 3);
        }
    }
}

TEST_F(MediaSend, EncryptionFailureSendsNothingAndIsCounted)
{
    join_encrypted();
    // 1200 bytes; bytes 100-139 serve as the plaintext probe searched for in the ciphertext.
    const auto frame = generic_frame(1200, 4);
    // Working encryption: the payload is encrypted and marked.
    ASSERT_EQ(0, send_video(frame, VIDEO_DATA_TYPE_GENERIC, VIDEO_FRAME_KEY));
    auto sent = video(1);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(VIDEO_DATA4_RESERVED_ENCRYPTED, sent[0].reserved & VIDEO_DATA4_RESERVED_ENCRYPTED);
    // 40 distinct plaintext bytes (see generic_frame) must not appear anywhere in the payload.
    EXPECT_EQ(std::string::npos, std::string(sent[0].payload.begin(), sent[0].payload.end())
                                     .find(std::string(frame.begin() + 100, frame.begin() + 140)));
    // Failing encryption: nothing leaves, nothing is counted as sent, the failure is counted.
    channel_media_test_fail_encrypt(true);
    uint32_t video_before = 0, audio_before = 0, errors_before = 0;
    // Snapshot on the service thread, where these counters change.
    with_channel([&](rtc_channel_t *ch) {
        video_before = ch->usage.drem_n_video_total_tx_pkts;
        audio_before = ch->usage.drem_n_audio_total_tx_pkts;
        errors_before = ch->n_recent_trivial_err;
    });
    // Both calls still return 0: the encryption failure happens after the call has queued the
    // frame.
    ASSERT_EQ(0, send_video(frame, VIDEO_DATA_TYPE_GENERIC, VIDEO_FRAME_KEY));
    ASSERT_EQ(0, send_audio(std::vector<uint8_t>(160, 0xD5), AUDIO_DATA_TYPE_PCMA));
    EXPECT_TRUE(video(1).empty());
    EXPECT_TRUE(server_.receive(144, 1, 100).empty());
    with_channel([&](rtc_channel_t *ch) {
        EXPECT_EQ(video_before, ch->usage.drem_n_video_total_tx_pkts);
        EXPECT_EQ(audio_before, ch->usage.drem_n_audio_total_tx_pkts);
        // The two failed sends, one video and one audio, add 2 to the recent-error count, while
        // the transmit counters stay unchanged.
        EXPECT_EQ(errors_before + 2, ch->n_recent_trivial_err);
    });
}

TEST_F(MediaSend, WithoutADremServerNothingIsCountedAsSent)
{
    join();
    with_channel([](rtc_channel_t *ch) {
        // Clears the drem server in use, then calls the video transfer step directly with a
        // 20-byte payload.
        ch->used_drem = nullptr;
        PVideoData4 req{};
        req.header.n_pkts = 1;
        uint8_t rtp[20] = {0x80, 126};
        huro_dynamic_bytes_copy_data(&req.payload, rtp, sizeof rtp);
        const huro_ts_t now = huro_tick_now();
        channel_xfer_video_packet(ch, 0, &req, 1, 1, &now);
        huro_fini_typed_obj(&huro_dynamic_bytes_type, &req.payload);
        // Both the packet count and the byte count stay at zero, because nothing could be sent.
        EXPECT_EQ(0u, ch->usage.drem_n_video_total_tx_pkts);
        EXPECT_EQ(0u, ch->usage.drem_n_video_tx_bytes);
    });
}

TEST_F(MediaSend, OnlyTheHighStreamReportsSentFramesToTheController)
{
    join();
    // The controller's frame count is checked only with bandwidth estimation on.
    with_channel([](rtc_channel_t *ch) { ch->bandwidth_est_opt.enable_bandwidth_est = true; });
    const uint64_t before = channel_media_test_sent_frames();
    // A low-stream frame is sent and arrives, yet the count stays the same; only the high-stream
    // frame that follows raises it by one.
    ASSERT_EQ(0, send_video(generic_frame(100, 5), VIDEO_DATA_TYPE_GENERIC, VIDEO_FRAME_KEY, VIDEO_STREAM_LOW));
    ASSERT_EQ(1u, video(1).size());
    EXPECT_EQ(before, channel_media_test_sent_frames());
    ASSERT_EQ(0, send_video(generic_frame(100, 5), VIDEO_DATA_TYPE_GENERIC, VIDEO_FRAME_KEY, VIDEO_STREAM_HIGH));
    ASSERT_EQ(1u, video(1).size());
    EXPECT_EQ(before + 1, channel_media_test_sent_frames());
}

// ---- Audio on the wire ----

std::vector<int16_t> tone(size_t samples, double hz, double rate)
{
    std::vector<int16_t> pcm(samples);
    // Sample i is 12000·sin(2π·hz·i/rate), well inside int16_t. At 440 Hz and 8000 Hz a period is
    // about 18.2 samples.
    for (size_t i = 0; i < samples; ++i) pcm[i] = int16_t(12000 * std::sin(2 * M_PI * hz * double(i) / rate));
    return pcm;
}

std::vector<uint8_t> pcm_bytes(const std::vector<int16_t> &pcm)
{
    // Copies the samples in host byte order, as the send call gets them.
    std::vector<uint8_t> b(pcm.size() * 2);
    memcpy(b.data(), pcm.data(), b.size());
    return b;
}

rtc_channel_options_t codec_options(audio_codec_type_e type, int rate)
{
    rtc_channel_options_t o{};
    // Only the codec type and rate vary between tests; the next two fields are always 1 and 20.
    o.audio_codec_opt = audio_codec_option_t{type, rate, 1, 20};
    return o;
}

TEST_F(MediaSend, CodedFramesLeaveBehindTheFrameHeaderWithTheirFields)
{
    join();
    // Bytes 0 to 159, so any change in order or content of the coded frame shows up.
    std::vector<uint8_t> g711(160);
    for (size_t i = 0; i < g711.size(); ++i) g711[i] = uint8_t(i);
    ASSERT_EQ(0, send_audio(g711, AUDIO_DATA_TYPE_PCMA));
    ASSERT_EQ(0, send_audio(g711, AUDIO_DATA_TYPE_PCMA));
    auto msgs = audio(2);
    ASSERT_EQ(2u, msgs.size());
    for (const audio_msg &m : msgs) {
        EXPECT_EQ(4660, m.ssrc);
        EXPECT_EQ(77u, m.cid);
        EXPECT_EQ(5u, m.uid);
        EXPECT_EQ(0, m.flags);
        EXPECT_EQ(1, m.n_frames);
        // 163 bytes: the 3-byte frame header and the 160-byte frame, passed through unchanged; len
        // is then 170.
        ASSERT_EQ(163u, m.payload.size());
        EXPECT_EQ(m.payload.size() + 7, m.len);
        EXPECT_EQ((std::vector<uint8_t>{0x00, 0x27, 0x10}), std::vector<uint8_t>(m.payload.begin(), m.payload.begin() + 3));
        EXPECT_EQ(g711, std::vector<uint8_t>(m.payload.begin() + 3, m.payload.end()));
    }
    EXPECT_EQ(msgs[0].seq + 1, msgs[1].seq);
    EXPECT_EQ(msgs[0].frame_seq + 1, msgs[1].frame_seq);
    // The timestamp grows by 160, the frame's 160 bytes of A-law at one byte a sample.
    EXPECT_EQ(msgs[0].ts + 160, msgs[1].ts);
}

// Every audio data type through the public call on a channel with a G.711 A-law codec (so PCM is taken and no
// coded length is refused): a known type leaves as one URI-144 frame with its wire codec, any other value is
// refused at the call and counted, and nothing of it leaves.
TEST_F(MediaSend, EveryAudioDataTypeLeavesWithItsCodecOrIsRefusedAtTheCall)
{
    // With a G.711 A-law codec set, PCM is taken and leaves as A-law, codec 8 like PCMA.
    const rtc_channel_options_t o = codec_options(AUDIO_CODEC_TYPE_G711A, 8000);
    join(&o);
    struct type_case {
        int data_type;
        int codec;  // the wire codec; -1: refused
    };
    // Values outside the enum, including -1 and PCMA with bit 16 set, must be refused. The last
    // one shows that high bits are not masked away into a valid type.
    const type_case cases[] = {
        {AUDIO_DATA_TYPE_OPUS, 120},      {AUDIO_DATA_TYPE_OPUSFB, 122},    {AUDIO_DATA_TYPE_PCMA, 8},
        {AUDIO_DATA_TYPE_PCMU, 0},        {AUDIO_DATA_TYPE_G722, 9},        {AUDIO_DATA_TYPE_AACLC_8K, 67},
        {AUDIO_DATA_TYPE_AACLC_16K, 69},  {AUDIO_DATA_TYPE_AACLC, 75},      {AUDIO_DATA_TYPE_HEAAC, 79},
        {AUDIO_DATA_TYPE_PCM, 8},         {AUDIO_DATA_TYPE_GENERIC, 253},   {0, -1},
        {10, -1},                         {99, -1},                         {101, -1},
        {252, -1},                        {254, -1},                        {255, -1},
        {-1, -1},                         {0x10000 + AUDIO_DATA_TYPE_PCMA, -1},
    };
    const std::vector<uint8_t> frame(160, 0x55);  // 20 ms of G.711, or 10 ms of 8 kHz PCM
    for (const type_case &c : cases) {
        SCOPED_TRACE(c.data_type);
        const int failed = audio_failed();
        errno = 0;
        audio_frame_info_t info{};
        // Writes the raw int into the enum field, so out-of-range values reach the call as they
        // are.
        rtc_enum_store(&info.data_type, c.data_type);
        const int r = velmo_rtc_send_audio_data(conn_, frame.data(), frame.size(), &info);
        // A refusal gives -33 with EINVAL, counts once, and after a drain nothing has left.
        if (c.codec < 0) {
            EXPECT_EQ(-33, r);
            EXPECT_EQ(EINVAL, errno);
            EXPECT_EQ(1, audio_failed() - failed);
            drain();
            EXPECT_TRUE(server_.receive(144, 1, 50).empty());
            continue;
        }
        // An accepted type is not counted as a failure and leaves as exactly one message carrying
        // the table's codec.
        EXPECT_EQ(0, r);
        EXPECT_EQ(0, audio_failed() - failed);
        const auto msgs = audio(1);
        ASSERT_EQ(1u, msgs.size());
        EXPECT_EQ(c.codec, msgs[0].codec);
    }
}

// G.711 payloads against Python's audioop; G.722 against ffmpeg's g722 encoder.
struct codec_oracle_case {
    audio_codec_type_e type;
    int rate;
    const char *name;
};

// Runs once for each entry of the instantiation below, on the same fixture as the other media
// tests.
class MediaSendCodec : public MediaSend, public ::testing::WithParamInterface<codec_oracle_case> {};

TEST_P(MediaSendCodec, EncodedPayloadMatchesTheReference)
{
    const codec_oracle_case c = GetParam();
    const rtc_channel_options_t o = codec_options(c.type, c.rate);
    join(&o);
    audio_oracle::scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    // rate/50 samples is 20 ms: 160 samples at 8 kHz, 320 at 16 kHz.
    const size_t per_frame = size_t(c.rate / 50);
    const int frames = 5;
    // One continuous tone split into 5 frames, so the references can encode the whole signal in
    // one run.
    const auto pcm = tone(per_frame * frames, 440, c.rate);
    for (int i = 0; i < frames; ++i) {
        std::vector<int16_t> part(pcm.begin() + i * per_frame, pcm.begin() + (i + 1) * per_frame);
        ASSERT_EQ(0, send_audio(pcm_bytes(part), AUDIO_DATA_TYPE_PCM));
    }
    auto msgs = audio(frames);
    ASSERT_EQ(size_t(frames), msgs.size());
    std::vector<uint8_t> wire;
    for (const audio_msg &m : msgs) {
        ASSERT_GT(m.payload.size(), 3u);
        EXPECT_EQ(m.payload.size() + 7, m.len);
        // Concatenates the coded bytes after each 3-byte frame header. Matching one-shot reference
        // output means the coder's state carries across frame boundaries.
        wire.insert(wire.end(), m.payload.begin() + 3, m.payload.end());
    }
    ASSERT_TRUE(audio_oracle::write_raw(dir.file("in.s16"), pcm));
    int status = 0;
    std::string out;
    const std::string ref = dir.file("ref.bin");
    // G.722 is encoded by ffmpeg at 16000 Hz; G.711 by Python's audioop with a sample width of 2.
    if (c.type == AUDIO_CODEC_TYPE_G722) {
        out = audio_oracle::run("ffmpeg -v error -y -f s16le -ar 16000 -ac 1 -i " + dir.file("in.s16") +
                                    " -c:a g722 -f g722 " + ref, &status);
    } else {
        const char *fn = c.type == AUDIO_CODEC_TYPE_G711A ? "lin2alaw" : "lin2ulaw";
        out = audio_oracle::run(std::string("python3 -W ignore -c \"import audioop,sys; d=open(sys.argv[1],'rb').read(); "
                                            "open(sys.argv[2],'wb').write(audioop.") + fn + "(d, 2))\" " +
                                    dir.file("in.s16") + " " + ref, &status);
    }
    // On failure the tool's output is printed with the status.
    ASSERT_EQ(0, status) << out;
    EXPECT_EQ(audio_oracle::read_raw<uint8_t>(ref), wire);
}

// Each instance is named after the case's name field.
INSTANTIATE_TEST_SUITE_P(Codecs, MediaSendCodec,
                         ::testing::Values(codec_oracle_case{AUDIO_CODEC_TYPE_G711A, 8000, "alaw"},
                                           codec_oracle_case{AUDIO_CODEC_TYPE_G711U, 8000, "ulaw"},
                                           codec_oracle_case{AUDIO_CODEC_TYPE_G722, 16000, "g722"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MediaSend, AfterFifteenAacFramesAOneByteMarkerFollows)
{
    join();
    // 200 bytes of AAC; each message then carries 203 bytes with the frame header.
    const std::vector<uint8_t> aac(200, 0x21);
    for (int i = 0; i < 15; ++i) ASSERT_EQ(0, send_audio(aac, AUDIO_DATA_TYPE_AACLC));
    auto msgs = audio(16);
    ASSERT_EQ(16u, msgs.size());
    for (int i = 0; i < 15; ++i) EXPECT_EQ(203u, msgs[i].payload.size());
    // The 16th message is 4 bytes: the frame header and one byte, 0x11. Its frame_seq follows the
    // 15th.
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x27, 0x10, 0x11}), msgs[15].payload);
    EXPECT_EQ(msgs[14].frame_seq + 1, msgs[15].frame_seq);
    // The marker counts: the next one follows the 29th application frame.
    for (int i = 0; i < 14; ++i) ASSERT_EQ(0, send_audio(aac, AUDIO_DATA_TYPE_AACLC));
    auto more = audio(15);
    ASSERT_EQ(15u, more.size());
    EXPECT_EQ(4u, more[14].payload.size());
}

TEST_F(MediaSend, EncryptedAudioLimitKeepsTheDatagramWithinBounds)
{
    // At MTU 1500 a maximal AAC frame (1411 bytes) encrypted with AES-GCM would exceed 1472 bytes.
    service_cfg_set_net_mtu(1500);
    join_encrypted();
    errno = 0;
    EXPECT_EQ(-1, send_audio(std::vector<uint8_t>(1411, 1), AUDIO_DATA_TYPE_AACLC));
    EXPECT_EQ(EMSGSIZE, errno);
    // The largest accepted frame fits one datagram once encrypted.
    size_t largest = 1411;
    while (largest > 0 && send_audio(std::vector<uint8_t>(largest, 1), AUDIO_DATA_TYPE_AACLC) != 0) --largest;
    // A floor that a much lower stop would break.
    ASSERT_GT(largest, 1300u);
    auto got = server_.receive(144, 1);
    ASSERT_EQ(1u, got.size());
    // The datagram as received, encryption included, stays within 1472 bytes.
    EXPECT_LE(got[0].size(), 1472u);
}


// With packet encryption on, the largest coded frame accepted and one byte more. At the default MTU the MTU
// check (MTU - 89: 1311) refuses first; the encryption bound, (1472 - 34 - 42) rounded down to whole 16-byte
// blocks, less the 3-byte frame header: 1389, is the one in force only from MTU 1479 on.
TEST_F(MediaSend, EncryptedCodedAudioLargestAcceptedAndOneByteMore)
{
    // Both edges run on one encrypted channel; only the MTU changes between them.
    join_encrypted();
    struct edge {
        int mtu;
        size_t largest;
    };
    // 1400 − 89 = 1311. At 1500: 1472 − 34 − 42 = 1396; whole 16-byte blocks give 87·16 = 1392,
    // less 3 is 1389. From MTU 1479 on, 1479 − 89 = 1390 is above 1389, so the encryption bound is
    // the one in force.
    for (const edge &e : {edge{RTC_NET_MTU_DEFAULT, 1311}, edge{1500, 1389}}) {
        SCOPED_TRACE(e.mtu);
        service_cfg_set_net_mtu(e.mtu);
        const int failed = audio_failed();
        EXPECT_EQ(0, send_audio(std::vector<uint8_t>(e.largest, 1), AUDIO_DATA_TYPE_AACLC));
        errno = 0;
        EXPECT_EQ(RTC_ERR_UNKNOWN_ERROR, send_audio(std::vector<uint8_t>(e.largest + 1, 1), AUDIO_DATA_TYPE_AACLC));
        EXPECT_EQ(EMSGSIZE, errno);
        // Only the oversized frame is counted.
        EXPECT_EQ(1, audio_failed() - failed);
    }
    drain();
    // One datagram for each accepted largest frame.
    auto got = server_.receive(144, 2);
    ASSERT_EQ(2u, got.size()) << "both largest frames leave";
    for (const auto &d : got) EXPECT_LE(d.size(), 1472u);
}


// ---- Concurrency ----

// Two threads send video on one stream and a third sends audio while a fourth mutes audio and leaves: every
// frame that reaches the server arrives in the order its thread sent it.
TEST_F(MediaSend, ConcurrentSendersKeepTheirOrderWhileAnotherThreadMutesAndLeaves)
{
    join();
    constexpr int kFrames = 60;
    std::atomic<int> sent_by_first{0};
    // Each frame is 40 bytes of the thread's tag with its index in byte 1, so the receiver can
    // tell which thread sent a frame and where it came in that thread's order.
    auto video_sender = [&](uint8_t thread_tag) {
        for (int i = 0; i < kFrames; ++i) {
            std::vector<uint8_t> f(40, thread_tag);
            f[1] = uint8_t(i);
            const int r = send_video(f, VIDEO_DATA_TYPE_GENERIC, VIDEO_FRAME_KEY);
            // -22 once the channel has left.
            EXPECT_TRUE(r == 0 || r == -22 || r == -6) << r;
            // Counts calls, refused ones included.
            if (thread_tag == 1) sent_by_first.fetch_add(1);
        }
    };
    // The channel timer is off in these tests: this thread runs the paced sender's slots instead.
    std::atomic<bool> pumping{true};
    // Runs a pacing step every 2 ms, only while the channel's paced sender is ready.
    std::thread pump([&] {
        while (pumping.load()) {
            with_channel([](rtc_channel_t *ch) {
                const huro_ts_t now = huro_tick_now();
                if (ch->video_paced_sender_ready) video_paced_sender_send(&ch->video_paced_sender, &now, nullptr);
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::thread a(video_sender, 1), b(video_sender, 2);
    std::thread c([&] {
        for (int i = 0; i < kFrames; ++i) {
            std::vector<uint8_t> g711(160, uint8_t(i));
            const int r = send_audio(g711, AUDIO_DATA_TYPE_PCMA);
            // Audio can also meet -2 once the fourth thread has muted it.
            EXPECT_TRUE(r == 0 || r == -22 || r == -2 || r == -6) << r;
        }
    });
    std::thread d([&] {
        while (sent_by_first.load() < kFrames / 2) std::this_thread::yield();
        // Leave only once video has started to go out, so that the order check has something to check.
        EXPECT_TRUE(eventually([&] {
            uint32_t sent = 0;
            with_channel([&](rtc_channel_t *ch) { sent = ch->usage.drem_n_video_total_tx_pkts; });
            return sent > 0;
        }));
        EXPECT_EQ(0, velmo_rtc_mute_local_audio(conn_, true));
        EXPECT_EQ(0, velmo_rtc_leave_channel(conn_));
    });
    a.join();
    b.join();
    c.join();
    d.join();
    pumping.store(false);
    pump.join();
    drain();
    // Both tags start at -1; a strictly increasing index per tag shows order is kept, with gaps
    // allowed where frames were refused or never sent.
    std::map<uint8_t, int> last{{1, -1}, {2, -1}};
    size_t received = 0;
    for (auto &datagram : server_.receive(DREM_URI_VIDEO_DATA4, 2 * kFrames, 300)) {
        const video_msg m = parse_video(datagram);
        // RTP header (12 bytes), the generic header byte, then the frame.
        ASSERT_GE(m.payload.size(), 15u);
        // Offset 13 is the frame's first byte: 12 bytes of RTP header and the generic byte come
        // before it.
        const uint8_t tag = m.payload[13];
        const int index = m.payload[14];
        ASSERT_TRUE(tag == 1 || tag == 2);
        EXPECT_GT(index, last[tag]);
        last[tag] = index;
        ++received;
    }
    EXPECT_GT(received, 0u);
    int audio_index = -1;
    // Byte 3 of each audio payload is the frame's first byte, the sender's index; it too must
    // strictly increase.
    for (auto &datagram : server_.receive(144, kFrames, 100)) {
        const audio_msg m = parse_audio(datagram);
        ASSERT_EQ(163u, m.payload.size());
        EXPECT_GT(int(m.payload[3]), audio_index);
        audio_index = m.payload[3];
    }
}

// Senders on three threads while the service thread joins, leaves, rejoins, destroys and creates the
// connection they send on: every call gets one of its documented results, and nothing races (ThreadSanitizer).
TEST_F(MediaSend, SendersRaceJoinLeaveDestroyAndCreate)
{
    // Senders read the id anew on every call, so they follow each new connection. Between a
    // destroy and the next store they use a dead id and get -6.
    std::atomic<connection_id_t> target{conn_};
    std::atomic<bool> running{true};
    auto sender = [&](int kind) {
        // Kind 0 sends 3000-byte high-stream frames, kind 1 400-byte low-stream frames, kind 2 the
        // first 160 bytes as A-law.
        std::vector<uint8_t> frame = generic_frame(kind == 0 ? 3000 : 400, uint8_t(kind));
        while (running.load()) {
            const connection_id_t id = target.load();
            int r;
            if (kind == 2) {
                audio_frame_info_t info{AUDIO_DATA_TYPE_PCMA};
                r = velmo_rtc_send_audio_data(id, frame.data(), 160, &info);
            } else {
                video_frame_info_t info{VIDEO_DATA_TYPE_GENERIC, kind == 0 ? VIDEO_STREAM_HIGH : VIDEO_STREAM_LOW,
                                        VIDEO_FRAME_KEY, 30, VIDEO_ORIENTATION_0};
                r = velmo_rtc_send_video_data(id, frame.data(), frame.size(), &info);
            }
            EXPECT_TRUE(r == 0 || r == -22 || r == -6) << r;
        }
    };
    std::thread a(sender, 0), b(sender, 1), c(sender, 2);
    for (int round = 0; round < 8; ++round) {
        rtc_channel_options_t o{};
        // Odd rounds join with encryption and even rounds without, so both send paths race the
        // state changes.
        o.crypto_opt.enable = round % 2 == 1;
        o.crypto_opt.mode = AES_128_GCM;
        strcpy(o.crypto_opt.key, "media-test-key");
        o.crypto_opt.salt[0] = 1;
        join(&o);
        // Each drain lets the queued join finish before the next step, so the leave and the
        // destroy meet a joined channel.
        drain();
        EXPECT_EQ(0, velmo_rtc_leave_channel(conn_));
        join(&o);
        drain();
        EXPECT_EQ(0, velmo_rtc_destroy_connection(conn_));
        ASSERT_EQ(0, velmo_rtc_create_connection(&conn_));
        // Published only after the create has returned.
        target.store(conn_);
    }
    running.store(false);
    a.join();
    b.join();
    c.join();
    // Lets any work the senders queued run before TearDown stops the service.
    drain();
}

// A send call that took the channel guard while the service was still published may walk the service's
// channel list after the service thread has finished its shut-down: the service object must outlive it.
TEST_F(MediaSend, ServiceOutlivesASendCallThatFoundItUnderTheChannelGuard)
{
    // Destroyed first, so the lookup made under the guard later must return null.
    ASSERT_EQ(0, velmo_rtc_destroy_connection(conn_));
    // Holds the channel read guard, as a send call does, before taking the service pointer.
    service_channels_read_lock();
    rtc_service_t *found = service_current();
    ASSERT_NE(nullptr, found);
    std::promise<int> fini_done;
    std::future<int> fini_result = fini_done.get_future();
    std::thread fini([&] { fini_done.set_value(velmo_rtc_fini()); });
    // The shut-down must not free the service while this reader holds the guard; give it ample time to try.
    EXPECT_EQ(std::future_status::timeout, fini_result.wait_for(std::chrono::seconds(2)));
    // What the send calls do next under the guard: look the connection up in the service's list.
    EXPECT_EQ(nullptr, service_find_channel_by_conn_id(found, conn_));
    service_channels_read_unlock();
    // Once the guard is released, fini can finish, return 0 and unpublish the service.
    fini.join();
    EXPECT_EQ(0, fini_result.get());
    EXPECT_EQ(nullptr, service_current());
}

// ---- Through loopnet's recorder to a standard depayloader ----

using nal_oracle::access_units;
using nal_oracle::is_aud;
using nal_oracle::nal_list;
using nal_oracle::nal_units;

struct clip_case {
    const char *name;
    bool h265;
    bool aud;
    int mtu;
};

class MediaSendClip : public MediaSend, public ::testing::WithParamInterface<clip_case> {};

TEST_P(MediaSendClip, DepayloadedCaptureHoldsTheClipsNalUnits)
{
    const clip_case c = GetParam();
    // Set before the join, so packetising follows this MTU.
    service_cfg_set_net_mtu(c.mtu);
    join();
    audio_oracle::scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string clip = dir.file("in.bin");
    int status = 0;
    // No B-frames, a key frame every 10 frames, and access unit delimiters written by the encoder.
    const std::string encoder = c.h265 ? "-c:v libx265 -x265-params bframes=0:keyint=10:aud=1:log-level=error"
                                       : "-c:v libx264 -bf 0 -g 10 -x264-params aud=1";
    // 0.8 s at 25 fps is 20 frames; at least 15 access units are needed.
    std::string out = audio_oracle::run("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 0.8 "
                                        "-pix_fmt yuv420p " + encoder + (c.h265 ? " -f hevc " : " -f h264 ") + clip,
                                        &status);
    ASSERT_EQ(0, status) << out;
    const auto stream = audio_oracle::read_raw<uint8_t>(clip);
    const auto units = access_units(stream, c.h265, c.aud);
    ASSERT_GE(units.size(), 15u);
    size_t expected_pkts = 0;
    loopnet::media_recorder recorder;
    for (const auto &au : units) {
        // Each access unit goes out as one frame with auto-detection, and all its packets are
        // collected before the next unit is sent.
        ASSERT_EQ(0, send_video(au, c.h265 ? VIDEO_DATA_TYPE_H265 : VIDEO_DATA_TYPE_H264, VIDEO_FRAME_AUTO_DETECT));
        // One frame at a time: each is paced out before the next goes in.
        auto first = video(1);
        ASSERT_EQ(1u, first.size());
        auto rest = video(first[0].n_pkts - 1u);
        ASSERT_EQ(first[0].n_pkts - 1u, rest.size());
        rest.insert(rest.begin(), first[0]);
        for (const video_msg &m : rest) {
            // Rebuild the body as it came (the recorder decodes it with loopnet's own codec).
            std::vector<uint8_t> body;
            // Writes the low n bytes of v in little-endian order, mirroring parse_video's layout.
            // The 0 written in the third field fills the 2 bytes that parse_video skips.
            auto put = [&](uint64_t v, int n) { for (int i = 0; i < n; ++i) body.push_back(uint8_t(v >> (8 * i))); };
            put(m.cid, 4), put(m.uid, 4), put(m.seq, 2), put(0, 2), put(m.frame_seq, 4), put(m.n_pkts, 2);
            put(m.subseq, 2), put(m.video_type, 1), put(m.codec, 1), put(m.flags, 1), put(m.version, 1);
            put(m.reserved, 4), put(m.payload.size(), 2);
            body.insert(body.end(), m.payload.begin(), m.payload.end());
            ASSERT_TRUE(recorder.on_video(m.cid, m.uid, body.data(), body.size()));
            // 6 bytes of datagram header and 30 bytes of body come before the payload, so payload
            // + 36 is the whole message, which must fit the MTU (576 in one case).
            EXPECT_LE(m.payload.size() + 36, size_t(c.mtu));
        }
        // Every packet sent to the recorder, so its per-user count must match.
        expected_pkts += rest.size();
    }
    // The recorder's count for cid 77 and uid 5, the ids join gives the channel.
    EXPECT_EQ(expected_pkts, recorder.counters(77, 5).video_pkts);
    std::string why;
    auto files = recorder.write(dir.path(), &why);
    ASSERT_TRUE(files.has_value()) << why;
    ASSERT_EQ(1u, files->size());
    const std::string depay = dir.file("out.bin");
    // Payload types 107 (H.264) and 109 (H.265) are the ones the recorder's capture is read with.
    const std::string caps = c.h265 ? "application/x-rtp,media=video,clock-rate=90000,encoding-name=H265,payload=109"
                                    : "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=107";
    // Reads the recorder's pcap, depayloads the RTP, and writes an Annex-B byte stream.
    out = audio_oracle::run("gst-launch-1.0 -q filesrc location=" + files->front() + " ! pcapparse ! \"" + caps +
                                "\" ! " + (c.h265 ? "rtph265depay ! video/x-h265," : "rtph264depay ! video/x-h264,") +
                                "stream-format=byte-stream ! filesink location=" + depay,
                            &status);
    ASSERT_EQ(0, status) << out;
    // Delimiters are removed on both sides before comparing; the comparison is on the remaining
    // NAL units, in order.
    auto strip_aud = [&](nal_list l) {
        l.erase(std::remove_if(l.begin(), l.end(), [&](const auto &n) { return is_aud(n, c.h265); }), l.end());
        return l;
    };
    std::vector<uint8_t> sent;
    for (const auto &au : units) sent.insert(sent.end(), au.begin(), au.end());
    const nal_list want = strip_aud(nal_units(sent));
    const nal_list got = strip_aud(nal_units(audio_oracle::read_raw<uint8_t>(depay)));
    EXPECT_EQ(want.size(), got.size()) << out;
    EXPECT_TRUE(want == got);
}

INSTANTIATE_TEST_SUITE_P(Clips, MediaSendClip,
                         ::testing::Values(clip_case{"h264_aud_mtu1400", false, true, 1400},
                                           clip_case{"h264_noaud_mtu1400", false, false, 1400},
                                           clip_case{"h264_aud_mtu576", false, true, 576},
                                           clip_case{"h265_mtu1400", true, true, 1400}),
                         [](const auto &info) { return std::string(info.param.name); });

// With AES-128-GCM the captured payloads are ciphertext; the packet-encryption checker, given the join's key
// material, decrypts every one into RTP packets that depayload to the clip's NAL units.
TEST_F(MediaSend, EncryptedCaptureDecryptsWithTheCheckerIntoTheClip)
{
    rtc_channel_options_t o{};
    o.crypto_opt.enable = true;
    o.crypto_opt.mode = AES_128_GCM;
    strcpy(o.crypto_opt.key, "media-test-key");
    join(&o);
    // Ratio 3, so FEC packets go through encryption too and must be decrypted with the rest.
    ASSERT_EQ(0, velmo_rtc_set_fec_config(conn_, true, 3));  // FEC packets are encrypted too
    audio_oracle::scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string clip = dir.file("in.h264");
    int status = 0;
    // 0.4 s at 25 fps is 10 frames; at least 8 access units are needed.
    std::string out = audio_oracle::run("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 0.4 -pix_fmt "
                                        "yuv420p -c:v libx264 -bf 0 -g 10 -x264-params aud=1 -f h264 " + clip,
                                        &status);
    ASSERT_EQ(0, status) << out;
    const auto units = access_units(audio_oracle::read_raw<uint8_t>(clip), false, true);
    ASSERT_GE(units.size(), 8u);
    loopnet::media_recorder recorder;
    for (const auto &au : units) {
        ASSERT_EQ(0, send_video(au, VIDEO_DATA_TYPE_H264, VIDEO_FRAME_AUTO_DETECT));
        auto first = video(1);
        ASSERT_EQ(1u, first.size());
        auto rest = video(first[0].n_pkts - 1u);
        rest.insert(rest.begin(), first[0]);
        ASSERT_EQ(size_t(first[0].n_pkts), rest.size());
        for (const video_msg &m : rest) {
            // Every captured packet, FEC included, must carry the encryption mark.
            EXPECT_EQ(VIDEO_DATA4_RESERVED_ENCRYPTED, m.reserved & VIDEO_DATA4_RESERVED_ENCRYPTED);
            std::vector<uint8_t> body;
            auto put = [&](uint64_t v, int n) { for (int i = 0; i < n; ++i) body.push_back(uint8_t(v >> (8 * i))); };
            put(m.cid, 4), put(m.uid, 4), put(m.seq, 2), put(0, 2), put(m.frame_seq, 4), put(m.n_pkts, 2);
            put(m.subseq, 2), put(m.video_type, 1), put(m.codec, 1), put(m.flags, 1), put(m.version, 1);
            put(m.reserved, 4), put(m.payload.size(), 2);
            body.insert(body.end(), m.payload.begin(), m.payload.end());
            ASSERT_TRUE(recorder.on_video(m.cid, m.uid, body.data(), body.size()));
        }
    }
    std::string why;
    auto files = recorder.write(dir.path(), &why);
    ASSERT_TRUE(files.has_value()) << why;
    ASSERT_EQ(1u, files->size());
    // With encryption on, the recorder writes a payload file, not a pcap.
    ASSERT_NE(std::string::npos, files->front().find(".payloads"));
    const std::string clear = dir.file("clear.bin");
    // The checker is given the join's mode, key, app id and channel name, and writes the plain RTP
    // packets.
    out = audio_oracle::run(std::string(CRYPTO_CHECK_PATH) + " --decrypt-video " + files->front() + " --mode " +
                                crypto_mode_enum_to_string(AES_128_GCM) + " --key media-test-key --app-id app0123456789 "
                                "--channel c1 -o " + clear, &status);
    ASSERT_EQ(0, status) << out;
    // Both files: records of a length and bytes, in the same order.
    const auto cipher_file = audio_oracle::read_raw<uint8_t>(files->front());
    const auto clear_file = audio_oracle::read_raw<uint8_t>(clear);
    std::vector<std::vector<uint8_t>> rtp;
    size_t at_c = 0, at_p = 0;
    uint16_t seq = 0;
    // The cipher file holds records with an 8-byte header whose last two bytes are a big-endian
    // length; the clear file holds records with a 2-byte big-endian length. The two are walked in
    // step.
    while (at_p + 8 <= cipher_file.size() && at_c + 2 <= clear_file.size()) {
        const size_t n_p = size_t(cipher_file[at_p + 6] << 8 | cipher_file[at_p + 7]);
        const size_t n_c = size_t(clear_file[at_c] << 8 | clear_file[at_c + 1]);
        std::vector<uint8_t> c(cipher_file.begin() + long(at_p + 8), cipher_file.begin() + long(at_p + 8 + n_p));
        std::vector<uint8_t> p(clear_file.begin() + long(at_c + 2), clear_file.begin() + long(at_c + 2 + n_c));
        at_p += 8 + n_p;
        at_c += 2 + n_c;
        // Each ciphertext must differ from its plaintext and must not contain the plaintext's RTP
        // payload.
        EXPECT_NE(c, p);
        EXPECT_EQ(std::string::npos, std::string(c.begin(), c.end()).find(std::string(p.begin() + 12, p.end())));
        ASSERT_GE(p.size(), 12u);
        // FEC packets are recognised by the low 7 bits of the second RTP byte and dropped.
        if (loopnet::rtp_pt_is_fec(p[1] & 0x7F)) continue;
        // Renumbers the remaining packets 0, 1, 2, … in big-endian, so the depayloader sees no
        // gaps where FEC packets were removed.
        p[2] = uint8_t(seq >> 8);
        p[3] = uint8_t(seq);
        ++seq;
        rtp.push_back(p);
    }
    // Both files are used up exactly, so the records paired one to one.
    EXPECT_EQ(cipher_file.size(), at_p);
    EXPECT_EQ(clear_file.size(), at_c);
    const std::string pcap = dir.file("clear.pcap");
    {
        // Wraps the plain RTP packets in UDP frames of a pcap, which the pipeline below
        // depayloads.
        const auto b = loopnet::pcap_of_udp(rtp);
        ASSERT_TRUE(audio_oracle::write_raw(pcap, b));
    }
    const std::string depay = dir.file("out.h264");
    out = audio_oracle::run("gst-launch-1.0 -q filesrc location=" + pcap + " ! pcapparse ! \"application/x-rtp,"
                                "media=video,clock-rate=90000,encoding-name=H264,payload=107\" ! rtph264depay ! "
                                "video/x-h264,stream-format=byte-stream ! filesink location=" + depay, &status);
    ASSERT_EQ(0, status) << out;
    auto strip_aud = [](nal_list l) {
        l.erase(std::remove_if(l.begin(), l.end(), [](const auto &n) { return is_aud(n, false); }), l.end());
        return l;
    };
    std::vector<uint8_t> sent;
    for (const auto &au : units) sent.insert(sent.end(), au.begin(), au.end());
    const nal_list want = strip_aud(nal_units(sent));
    const nal_list got = strip_aud(nal_units(audio_oracle::read_raw<uint8_t>(depay)));
    EXPECT_EQ(want.size(), got.size());
    EXPECT_TRUE(want == got);
}


// ---- FEC on the wire against libfec ----

// Parity of Karn's libfec for the symbol rows: data highest power first, parity highest power first.
std::vector<std::vector<uint8_t>> libfec_parity(const std::vector<std::vector<uint8_t>> &media, int m)
{
    // libfec's arguments here: 8-bit symbols, generator polynomial 0x11d, first root 1, primitive
    // element 1, m parity symbols, and a pad of 255 − k − m. This shortens the code to k data
    // symbols.
    const int k = int(media.size());
    const size_t len = media[0].size();
    void *coder = init_rs_char(8, 0x11d, 1, 1, m, 255 - k - m);
    EXPECT_NE(nullptr, coder);
    std::vector<std::vector<uint8_t>> parity(static_cast<size_t>(m), std::vector<uint8_t>(len));
    std::vector<uint8_t> data(static_cast<size_t>(k)), par(static_cast<size_t>(m));
    // Codes one byte column at a time. Media rows go in reversed, the last packet first, and
    // parity comes out reversed, to match the order the sender uses. If the coder could not be
    // made, all-zero parity is returned and the EXPECT above has failed.
    for (size_t b = 0; coder != nullptr && b < len; ++b) {
        for (int j = 0; j < k; ++j) data[size_t(j)] = media[size_t(k - 1 - j)][b];
        encode_rs_char(coder, data.data(), par.data());
        for (int i = 0; i < m; ++i) parity[size_t(i)][b] = par[size_t(m - 1 - i)];
    }
    if (coder != nullptr) free_rs_char(coder);
    return parity;
}

TEST_F(MediaSend, EveryParitySymbolOnTheWireIsLibfecsOverTheCapturedMediaSymbols)
{
    join();
    // Ratio 3; every key frame below must then carry at least one FEC packet.
    ASSERT_EQ(0, velmo_rtc_set_fec_config(conn_, true, 3));
    std::vector<std::pair<bool, std::vector<uint8_t>>> frames;  // generic?, frame
    for (size_t n : {900u, 3000u, 7000u, 12000u}) frames.push_back({true, generic_frame(n, uint8_t(n))});
    for (size_t n : {2500u, 6000u}) {
        // A start code and an SPS byte, then a start code and an IDR slice byte. The filler bytes
        // are ORed with 1, so none is zero and no start code can appear inside the data.
        std::vector<uint8_t> f = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1e, 0, 0, 0, 1, 0x65};
        for (size_t i = 0; i < n; ++i) f.push_back(uint8_t(i * 13 + 1) | 1);
        frames.push_back({false, f});
    }
    size_t checked = 0;
    for (const auto &[generic, f] : frames) {
        SCOPED_TRACE(f.size());
        ASSERT_EQ(0, send_video(f, generic ? VIDEO_DATA_TYPE_GENERIC : VIDEO_DATA_TYPE_H264, VIDEO_FRAME_KEY));
        auto pkts = video(1);
        ASSERT_EQ(1u, pkts.size());
        auto rest = video(pkts[0].n_pkts - 1u);
        pkts.insert(pkts.end(), rest.begin(), rest.end());
        ASSERT_EQ(size_t(pkts[0].n_pkts), pkts.size());
        // fec_count gives m parity packets; the other k are media packets, which come first.
        const int m = int(fec_count(pkts[0]));
        const int k = int(pkts.size()) - m;
        ASSERT_GT(m, 0);  // key frames carry FEC whenever the ratio is not 0
        std::vector<std::vector<uint8_t>> symbols;
        size_t len = 0;
        for (int j = 0; j < k; ++j) {
            const auto &p = pkts[size_t(j)].payload;
            // Media packets arrive in order, with subseq 0 to k − 1.
            ASSERT_EQ(j, pkts[size_t(j)].subseq);
            ASSERT_FALSE(loopnet::rtp_pt_is_fec(p[1] & 0x7F));
            std::vector<uint8_t> sym;
            // A generic symbol is the frame bytes after the 12-byte RTP header and the generic
            // byte. An H.264 symbol is the RTP payload's length in 2 little-endian bytes, then
            // that payload: for 1000 bytes, the prefix is {0xE8, 0x03}.
            if (generic) {
                sym.assign(p.begin() + 13, p.end());  // after the RTP header and the generic byte
            } else {
                const size_t n = p.size() - 12;
                sym = {uint8_t(n), uint8_t(n >> 8)};
                sym.insert(sym.end(), p.begin() + 12, p.end());
            }
            len = std::max(len, sym.size());
            symbols.push_back(sym);
        }
        // Shorter symbols are zero-padded to the longest, as the parity was computed over equal
        // rows.
        for (auto &sym : symbols) sym.resize(len, 0);
        const auto expected = libfec_parity(symbols, m);
        for (int i = 0; i < m; ++i) {
            const auto &p = pkts[size_t(k + i)].payload;
            ASSERT_TRUE(loopnet::rtp_pt_is_fec(p[1] & 0x7F));
            // A parity packet has the 12-byte RTP header, and for generic frames 2 more bytes,
            // before the parity symbol.
            const size_t skip = 12 + (generic ? 2 : 0);
            // The parity symbol is exactly as long as the padded media symbols.
            ASSERT_EQ(skip + len, p.size());
            EXPECT_EQ(expected[size_t(i)], std::vector<uint8_t>(p.begin() + long(skip), p.end())) << "parity " << i;
            ++checked;
        }
    }
    // More than 6 parity packets checked across the six frames.
    EXPECT_GT(checked, 6u);
}

}  // namespace

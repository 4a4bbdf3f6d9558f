// Remote users' audio through a joined channel whose drem server is a UDP socket on 127.0.0.1: the drem
// handlers of 25, 26 and 27 are fed hand-built records on the service thread with times the test chooses, the
// per-user tick is run by hand, callbacks arrive on "RTCCB" (a user-joined marker queued behind them is the
// barrier) and what the channel sends (26, 145, 128) is read from the socket.
// test-labels: tsan
#include "rtc_user_audio.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <opus.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_codec.h"
#include "audio/audio_downlink_3a.h"
#include "audio/audio_mixer.h"
#include "drem_session.h"
#include "huro_mm.h"
#include "huro_mpq_timer.h"
#include "rtc_channel_timer.h"
#include "huro_time.h"
#include "quon/drem_prot.h"
#include "record_codec.h"
#include "rtc_callback_queue.h"
#include "rtc_channel_audio_send.h"
#include "rtc_channel_drem.h"
#include "rtc_channel_join.h"
#include "rtc_mute.h"
#include "rtc_service.h"
#include "rtc_user_stat.h"
#include "service_fixture.h"
#include "transport/rtc_transport.h"
#include "velmo_rtc_api.h"
#include "udp_peer.h"

using velmo_test::on_service;
using velmo_test::quiet_options;

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint32_t kPeer = 9;
constexpr uint32_t kMarkerBase = 0x70000000;
const bytes kHeader = {0x00, 0x27, 0x10};

struct audio_cb {
    uint32_t uid;
    uint16_t sent_ts;
    int data_type;
    bytes data;
};

std::mutex g_lock;
std::condition_variable g_cv;
std::vector<audio_cb> g_audio;
std::vector<bytes> g_mixed;
std::vector<int> g_errors;
uint32_t g_marker = 0;

velmo_rtc_event_handler_t recording_handler()
{
    velmo_rtc_event_handler_t h{};
    h.on_audio_data = [](connection_id_t, uint32_t uid, uint16_t sent_ts, const void *d, size_t n,
                         const audio_frame_info_t *info) {
        std::lock_guard<std::mutex> g(g_lock);
        const auto *p = static_cast<const uint8_t *>(d);
        g_audio.push_back({uid, sent_ts, info->data_type, bytes(p, p + n)});
    };
    h.on_mixed_audio_data = [](connection_id_t, const void *d, size_t n, const audio_frame_info_t *) {
        std::lock_guard<std::mutex> g(g_lock);
        const auto *p = static_cast<const uint8_t *>(d);
        g_mixed.emplace_back(p, p + n);
    };
    h.on_error = [](connection_id_t, int code, const char *) {
        std::lock_guard<std::mutex> g(g_lock);
        g_errors.push_back(code);
    };
    h.on_user_joined = [](connection_id_t, uint32_t uid, int) {
        std::lock_guard<std::mutex> g(g_lock);
        if (uid >= kMarkerBase) g_marker = uid;
        g_cv.notify_all();
    };
    return h;
}

uint16_t le16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

struct udp_server : velmo_test::loopback_udp {
    udp_server() : loopback_udp(8 << 20) {}
    // Bodies of the datagrams of `uri` that are already here (sends are synchronous on the service thread).
    std::vector<bytes> take(uint16_t uri, int wait_ms = 50) const
    {
        std::vector<bytes> got;
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, wait_ms) > 0) {
            bytes buf(65536);
            const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n < 6 || le16(&buf[4]) != uri) continue;
            got.emplace_back(buf.begin() + 6, buf.begin() + n);
        }
        return got;
    }
};

struct frame_spec {
    uint16_t seq;
    bytes media;  // after the frame header
    uint8_t codec = 8;
    uint16_t sent_ts = 0;
    bool raw = false;  // media is the whole payload, without a header
};

class AudioRx : public ::testing::Test {
   protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> g(g_lock);
            g_audio.clear();
            g_mixed.clear();
            g_errors.clear();
            g_marker = 0;
        }
        service_test_fail_step(SERVICE_TEST_FAIL_NET_SUBSCRIBE);
        rtc_service_option_t opt = quiet_options();
        static const velmo_rtc_event_handler_t h = recording_handler();
        ASSERT_EQ(0, velmo_rtc_init("app0123456789", &h, &opt));
        ASSERT_EQ(0, velmo_rtc_create_connection(&conn_));
    }
    void TearDown() override
    {
        velmo_rtc_fini();
        service_test_fail_step(SERVICE_TEST_FAIL_NONE);
    }
    void join(audio_codec_type_e codec = AUDIO_CODEC_DISABLED, int rate = 8000, bool jitter = false, bool mixer = false,
              bool echo_reference = false)
    {
        with_channel([&](rtc_channel_t *ch) {
            rtc_channel_options_t o{};
            o.auto_subscribe_audio = true;
            o.audio_codec_opt.audio_codec_type = codec;
            o.audio_codec_opt.pcm_sample_rate = rate;
            o.audio_codec_opt.pcm_channel_num = 1;
            o.enable_audio_jitter_buffer = jitter;
            o.enable_audio_mixer = mixer;
            o.audio_process_opt.enable_downlink_aec = echo_reference;
            ASSERT_EQ(0, channel_join_prepare(ch, huro_strdup("c1"), huro_strdup("5"), nullptr, 0, &o));
            velmo_test::connect_to_loopback_drem(ch, server_.port);
            if (::testing::Test::HasFatalFailure()) return;
            ch->cid = 77;
            ch->uid = 5;
            ch->ms_drem_rtt = 40;
            channel_set_state(ch, cst_joined);
        });
    }
    void with_channel(const std::function<void(rtc_channel_t *)> &fn)
    {
        ASSERT_EQ(0, on_service([&](rtc_service_t *s) { fn(service_find_channel_by_conn_id(s, conn_)); }));
    }
    static bytes record(const frame_spec &f, uint32_t uid = kPeer)
    {
        PAudioData_v2 r{};
        huro_init_typed_obj(&PAudioData_v2_struct_type, &r);
        r.cid = 77;
        r.uid = uid;
        r.seq = f.seq;
        r.sent_ts = f.sent_ts;
        r.codec = f.codec;
        r.ts = f.seq * 160u;
        bytes payload = f.raw ? f.media : kHeader;
        if (!f.raw) payload.insert(payload.end(), f.media.begin(), f.media.end());
        r.len = uint16_t(payload.size() + 7);
        if (!payload.empty()) huro_dynamic_bytes_copy_data(&r.payload, payload.data(), payload.size());
        bytes out = velmo_test::encode_record(&PAudioData_v2_struct_type, &r);
        huro_fini_typed_obj(&PAudioData_v2_struct_type, &r);
        return out;
    }
    // One datagram body through the drem handler table, at `now`.
    void feed(uint16_t uri, const bytes &body, huro_ts_t now)
    {
        with_channel([&](rtc_channel_t *ch) {
            bytes copy = body;
            copy.push_back(0);
            huro_psb_t *psb = huro_alloc_user_psb(copy.data(), copy.size());
            psb->len = body.size();
            drem_packet_handlers[uri - 1](ch, nullptr, DREM_SERVER_TYPE, psb, &now);
            huro_free_psb_list(psb);
        });
    }
    void frame(const frame_spec &f, huro_ts_t now, uint16_t uri = DREM_URI_AUDIO_DATA_V2)
    {
        feed(uri, record(f), now);
    }
    void tick(huro_ts_t now)
    {
        with_channel([&](rtc_channel_t *ch) {
            if (rtc_user_t *u = channel_find_online_rtc_user(ch, kPeer)) rtc_user_audio_on_tick(ch, u, now);
        });
    }
    // Every audio callback so far, after a marker queued behind them arrived.
    std::vector<audio_cb> audio()
    {
        barrier();
        std::lock_guard<std::mutex> g(g_lock);
        return g_audio;
    }
    std::vector<int> errors()
    {
        barrier();
        std::lock_guard<std::mutex> g(g_lock);
        return g_errors;
    }
    void barrier()
    {
        const uint32_t marker = kMarkerBase + ++markers_;
        with_channel([&](rtc_channel_t *ch) { service_on_user_joined(ch->service, ch, marker, 0); });
        std::unique_lock<std::mutex> g(g_lock);
        ASSERT_TRUE(g_cv.wait_for(g, std::chrono::seconds(10), [&] { return g_marker == marker; }));
    }
    static std::vector<uint16_t> seqs_of(const bytes &req)
    {
        std::vector<uint16_t> out;
        const uint16_t n = le16(&req[12]);
        for (uint16_t i = 0; i < n; ++i) out.push_back(le16(&req[14 + 2 * i]));
        return out;
    }

    connection_id_t conn_ = 0;
    udp_server server_;
    uint32_t markers_ = 0;
    const huro_ts_t t0_ = 5000000;
};

// ---- Encoded delivery, order and gaps ----

TEST_F(AudioRx, EncodedFramesArriveInOrderWithTheirBytesTypeAndSendTime)
{
    join();
    frame({100, {1, 2, 3}, 8, 700}, t0_);
    frame({101, {4, 5}, 8, 720}, t0_ + 20);
    frame({102, {6}, 0, 740}, t0_ + 40, DREM_URI_AUDIO_REXFER_RES_V2);  // a retransmission delivers too
    const auto got = audio();
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(bytes({1, 2, 3}), got[0].data);
    EXPECT_EQ(AUDIO_DATA_TYPE_PCMA, got[0].data_type);
    EXPECT_EQ(700, got[0].sent_ts);
    EXPECT_EQ(kPeer, got[0].uid);
    EXPECT_EQ(bytes({4, 5}), got[1].data);
    EXPECT_EQ(AUDIO_DATA_TYPE_PCMU, got[2].data_type);
    with_channel([](rtc_channel_t *ch) {
        const rtc_user_t *u = channel_find_online_rtc_user(ch, kPeer);
        ASSERT_NE(nullptr, u);
        // Accounting counts the payload (header included), not the length field.
        EXPECT_EQ(6u + 5u + 4u, u->audio_stream.n_xfer_bytes);
        EXPECT_EQ(1u, u->audio_stream.n_retrans_recent);
        EXPECT_EQ(15u, ch->usage.drem_n_audio_rx_bytes);
        EXPECT_EQ(6u, ch->usage.drem_n_audio_rx_orig_bytes);
    });
}

TEST_F(AudioRx, EarlyAndDuplicateFramesAreDropped)
{
    join();
    frame({100, {1}}, t0_);
    frame({99, {9}}, t0_ + 5);
    frame({100, {1}}, t0_ + 10);
    EXPECT_EQ(1u, audio().size());
}

TEST_F(AudioRx, AGapWaitsHalfAnRttThenIsRequestedAndFilledInOrder)
{
    join();
    frame({100, {0}}, t0_);
    frame({105, {5}}, t0_ + 20);  // 101..104 missing: this call only arms their slots
    EXPECT_TRUE(server_.take(DREM_URI_AUDIO_REXFER_REQ_V2).empty());
    ASSERT_EQ(1u, audio().size());
    tick(t0_ + 20 + 19);
    EXPECT_TRUE(server_.take(DREM_URI_AUDIO_REXFER_REQ_V2).empty());
    tick(t0_ + 20 + 20);  // R/2 = 20 ms later
    auto reqs = server_.take(DREM_URI_AUDIO_REXFER_REQ_V2);
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(std::vector<uint16_t>({101, 102, 103, 104}), seqs_of(reqs[0]));
    EXPECT_EQ(kPeer, uint32_t(reqs[0][8] | reqs[0][9] << 8));
    tick(t0_ + 20 + 20 + 49);  // within 50 ms of the request: nothing
    EXPECT_TRUE(server_.take(DREM_URI_AUDIO_REXFER_REQ_V2).empty());
    for (uint16_t s = 101; s <= 104; ++s)
        frame({s, {uint8_t(s - 100)}}, t0_ + 100 + s, DREM_URI_AUDIO_REXFER_RES_V2);
    const auto got = audio();
    ASSERT_EQ(6u, got.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(bytes({uint8_t(i)}), got[i].data) << i;
}

TEST_F(AudioRx, AFrameIsRequestedAtMostSevenTimes)
{
    join();
    frame({100, {0}}, t0_);
    frame({102, {2}}, t0_ + 1);
    size_t asked = 0;
    for (huro_ts_t t = t0_ + 2; t < t0_ + 5000; t += 10)
        for (const bytes &r : (tick(t), server_.take(DREM_URI_AUDIO_REXFER_REQ_V2, 1))) asked += seqs_of(r).size();
    EXPECT_EQ(7u, asked);
}

TEST_F(AudioRx, RequestsKeepFiftyMsApartAcrossStatisticsReadings)
{
    // Every fifth frame is lost for good while the others arrive every 20 ms; statistics readings, here after
    // every frame, clear the request counter (a reading without traffic clears nothing, hence the large frames).
    // No two requests may be closer than the interval, also right after a reading.
    join();
    huro_ts_t last_req = 0;
    huro_ts_t min_gap = ~huro_ts_t(0);
    unsigned n_reqs = 0;
    const auto note_requests = [&](huro_ts_t t) {
        for (size_t i = server_.take(DREM_URI_AUDIO_REXFER_REQ_V2, 0).size(); i > 0; --i, ++n_reqs) {
            if (n_reqs > 0) min_gap = std::min(min_gap, t - last_req);
            last_req = t;
        }
    };
    uint16_t seq = 100;
    for (huro_ts_t t = t0_; t < t0_ + 8000; t += 5) {
        if ((t - t0_) % 20 == 0) {
            if (seq % 5 != 0) frame({seq, bytes(1000, uint8_t(seq))}, t);
            ++seq;
        }
        note_requests(t);
        tick(t);
        note_requests(t);
        if ((t - t0_) % 20 == 5) {
            with_channel([&](rtc_channel_t *ch) {
                rtc_user_stat_t stat{};
                if (rtc_user_t *u = channel_find_online_rtc_user(ch, kPeer)) rtc_user_statistic(u, &stat, t);
            });
        }
    }
    EXPECT_GT(n_reqs, 20u);
    EXPECT_GE(min_gap, huro_ts_t(AUDIO_REXFER_REQ_INTERVAL_MS));
}

TEST_F(AudioRx, ABigGapIsSkippedAtOnce)
{
    join();
    frame({100, {0}}, t0_);
    frame({130, {30}}, t0_ + 20);  // 30 ahead: delivered at once
    frame({129, {29}}, t0_ + 40);  // now behind the expected frame: early
    const auto got = audio();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(bytes({30}), got[1].data);
}

TEST_F(AudioRx, AGapAcrossTheWrapIsRequested)
{
    join();
    frame({65529, {0}}, t0_);  // expected 65530
    frame({3, {3}}, t0_ + 20);  // 9 ahead across the wrap: waits
    ASSERT_EQ(1u, audio().size());
    tick(t0_ + 100);
    auto reqs = server_.take(DREM_URI_AUDIO_REXFER_REQ_V2);
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(std::vector<uint16_t>({65530, 65531, 65532, 65533, 65534}), seqs_of(reqs[0]));
}

TEST_F(AudioRx, PayloadsTooShortForTheHeaderAndEmptyOnesAreDroppedSafely)
{
    join();
    frame({100, {0xAA, 0xBB}, 8, 0, true}, t0_);  // 2 bytes: no header to read
    frame({101, {}, 8, 0, true}, t0_ + 20);
    frame({102, {}, 8, 0, false}, t0_ + 40);       // a header alone: skipped on delivery
    frame({103, {7}, 8, 0, false}, t0_ + 60);
    const auto got = audio();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(bytes({7}), got[0].data);
}

TEST_F(AudioRx, MalformedRecordsAreDropped)
{
    join();
    bytes body = record({100, {1, 2}});
    for (size_t len = 0; len < body.size(); ++len) feed(DREM_URI_AUDIO_DATA_V2, bytes(body.begin(), body.begin() + len), t0_);
    bytes lying = body;
    lying[19] = 0xFF;  // the payload count beyond the bytes
    feed(DREM_URI_AUDIO_DATA_V2, lying, t0_);
    EXPECT_TRUE(audio().empty());
}

// ---- Unsubscribed media ----

TEST_F(AudioRx, UnsubscribedAudioSendsAtMostOneSyncPerUserPerHalfSecond)
{
    join();
    frame({100, {1}}, t0_);
    server_.take(128);
    with_channel([](rtc_channel_t *ch) { channel_mute_remote_audio(ch, kPeer, true); });
    server_.take(128);
    for (int i = 0; i < 25; ++i) frame({uint16_t(101 + i), {1}}, t0_ + 20 * i);  // 500 ms of frames
    EXPECT_EQ(1u, server_.take(128).size());
    frame({126, {1}}, t0_ + 500);
    EXPECT_EQ(1u, server_.take(128).size());
    EXPECT_EQ(1u, audio().size());
}

// ---- Answers ----

class AudioAnswers : public AudioRx {
   protected:
    // The local stream keeps `n` sent G.711A frames 0..n-1; the peer is an online user.
    void keep(uint16_t n)
    {
        frame({1, {1}}, t0_);  // makes the peer a user
        with_channel([&](rtc_channel_t *ch) {
            const huro_ts_t now = huro_tick_now();
            for (uint16_t i = 0; i < n; ++i) {
                const uint8_t b[] = {0x00, 0x27, 0x10, uint8_t(i)};
                quon_bytes_t data{};
                huro_dynamic_bytes_copy_data(&data, b, sizeof b);
                channel_xfer_audio_packet2(ch, 8, &data, 160, false, true, &now);
            }
        });
        server_.take(144);
    }
    void request(uint32_t from, uint16_t first, uint16_t n, huro_ts_t now, bool repeat_each = false)
    {
        PAudioRexferReq_v2 r{};
        huro_init_typed_obj(&PAudioRexferReq_v2_struct_type, &r);
        r.cid = 77;
        r.uid = from;
        r.peer_uid = 5;
        for (uint16_t i = 0; i < n; ++i) {
            const uint16_t s = uint16_t(first + i);
            huro_dynamic_array_add_elems(&r.seqs, &s, sizeof s, 1);
            if (repeat_each) huro_dynamic_array_add_elems(&r.seqs, &s, sizeof s, 1);
        }
        feed(DREM_URI_AUDIO_REXFER_REQ_V2, velmo_test::encode_record(&PAudioRexferReq_v2_struct_type, &r), now);
        huro_fini_typed_obj(&PAudioRexferReq_v2_struct_type, &r);
    }
};

TEST_F(AudioAnswers, KeptFramesAreAnsweredAndMissingOnesCounted)
{
    join();
    keep(10);
    request(kPeer, 6, 7, t0_);  // frames 1..10 are kept: 6..10 answered, 11 and 12 not
    const auto answers = server_.take(DREM_URI_AUDIO_REXFER_RES_V4);
    ASSERT_EQ(5u, answers.size());
    for (size_t i = 0; i < answers.size(); ++i) {
        const bytes &a = answers[i];
        EXPECT_EQ(4660, le16(&a[8]));
        EXPECT_EQ(6 + i, le16(&a[17]));  // the frame's sequence
        EXPECT_EQ(5 + i, a.back());       // its bytes: the i-th kept frame carries i
    }
    with_channel([](rtc_channel_t *ch) { EXPECT_EQ(7u, ch->audio_stream->n_retrans_req_received_recent); });
}

TEST_F(AudioAnswers, AnswersAreCappedPerRequestAndPerPeer)
{
    join();
    keep(200);
    request(kPeer, 1, 700, t0_);  // 700 numbers in one request
    EXPECT_EQ(AUDIO_REXFER_ANSWERS_PER_REQ, server_.take(DREM_URI_AUDIO_REXFER_RES_V4).size());
    request(kPeer, 1, 20, t0_ + 1, true);  // duplicates answered once
    EXPECT_EQ(20u, server_.take(DREM_URI_AUDIO_REXFER_RES_V4).size());
    size_t more = 0;
    for (int i = 0; i < 10; ++i) {
        request(kPeer, uint16_t(20 * i + 1), 20, t0_ + 2 + i);
        more += server_.take(DREM_URI_AUDIO_REXFER_RES_V4).size();
    }
    EXPECT_EQ(AUDIO_REXFER_ANSWERS_PER_PEER_SEC - AUDIO_REXFER_ANSWERS_PER_REQ - 20, more);
    request(kPeer, 1, 10, t0_ + 1000);  // a new second
    EXPECT_EQ(10u, server_.take(DREM_URI_AUDIO_REXFER_RES_V4).size());
    request(77777, 1, 10, t0_ + 1001);  // not a user of the channel
    EXPECT_TRUE(server_.take(DREM_URI_AUDIO_REXFER_RES_V4).empty());
    request(kPeer, 1, 0, t0_ + 1002);
    EXPECT_TRUE(server_.take(DREM_URI_AUDIO_REXFER_RES_V4).empty());
}

// ---- Decoded delivery ----

bytes opus_frame(int rate, int ms)
{
    int err = 0;
    OpusEncoder *enc = opus_encoder_create(rate, 1, OPUS_APPLICATION_AUDIO, &err);
    const int n = rate * ms / 1000;
    std::vector<opus_int16> pcm(size_t(n), 0);
    for (int i = 0; i < n; ++i) pcm[size_t(i)] = opus_int16(8000 * std::sin(2 * M_PI * 440.0 * i / rate));
    bytes out(4000);
    const int len = opus_encode(enc, pcm.data(), n, out.data(), int(out.size()));
    opus_encoder_destroy(enc);
    out.resize(size_t(len > 0 ? len : 0));
    return out;
}

TEST_F(AudioRx, LongFramesDecodeIntoABufferThatFits)
{
    join(AUDIO_CODEC_TYPE_OPUS, 16000);
    frame({100, opus_frame(16000, 120), 120}, t0_);
    frame({101, opus_frame(16000, 20), 120}, t0_ + 120);
    auto got = audio();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(AUDIO_DATA_TYPE_PCM, got[0].data_type);
    EXPECT_EQ(size_t(1920 * 2), got[0].data.size());
    EXPECT_EQ(size_t(320 * 2), got[1].data.size());
}

TEST_F(AudioRx, A1400ByteG711FrameDecodesWhole)
{
    join(AUDIO_CODEC_TYPE_G711A, 8000);
    frame({100, bytes(1400, 0xD5), 8}, t0_);
    auto got = audio();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(size_t(2800), got[0].data.size());
}

TEST_F(AudioRx, DecodedFramesOfTenToSixtyMsBecomeTwentyMsJitterFrames)
{
    join(AUDIO_CODEC_TYPE_OPUS, 16000, true);
    size_t frames = 0;
    for (int ms : {10, 20, 40, 60}) {
        SCOPED_TRACE(ms);
        with_channel([&](rtc_channel_t *ch) {
            rtc_user_t *u = channel_find_online_rtc_user(ch, kPeer);
            if (u != nullptr) audio_jitter_reset(u->audio_stream.audio_jitter);
        });
        static uint16_t seq = 100;
        frame({seq++, opus_frame(16000, ms), 120}, t0_);
        with_channel([&](rtc_channel_t *ch) {
            rtc_user_t *u = channel_find_online_rtc_user(ch, kPeer);
            ASSERT_NE(nullptr, u);
            frames = audio_jitter_frame_count(u->audio_stream.audio_jitter);
        });
        EXPECT_EQ(size_t(ms <= 20 ? 1 : ms / 20), frames);
    }
    // Decoded frames went to the jitter buffer, not to the application.
    EXPECT_TRUE(audio().empty());
}

TEST_F(AudioRx, DecoderMismatchRaisesOneErrorPerSecond)
{
    join(AUDIO_CODEC_TYPE_OPUS, 16000);
    for (uint16_t s = 100; s < 110; ++s) frame({s, {1, 2, 3}, 8}, t0_ + 20 * (s - 100));
    EXPECT_EQ(std::vector<int>({ERR_AUDIO_DECODER_NOT_MATCH_AUDIO_FRAME}), errors());
    EXPECT_TRUE(audio().empty());
}

TEST_F(AudioRx, JitterOutputPlaysSilenceEveryTickAndMixes)
{
    join(AUDIO_CODEC_TYPE_G711A, 8000, true, true);
    frame({100, bytes(160, 0xD5), 8}, t0_);
    for (int i = 0; i < 3; ++i) tick(t0_ + 20 * (i + 1));
    const auto got = audio();
    ASSERT_EQ(3u, got.size());
    for (const auto &a : got) EXPECT_EQ(size_t(320), a.data.size());
    with_channel([](rtc_channel_t *ch) {
        // Three 20 ms frames of 8 kHz: 3 x 160 float samples in the mix buffer.
        EXPECT_EQ(3u * 640u, ch->mixed_audio_buffer_size);
    });
}

// ---- The echo reference ----

// Two remote users through the echo-reference path to the microphone frames the application sends, G.711 A-law
// at 8 kHz (each outgoing frame carries the reference in its odd bytes). Each channel tick is run by hand with
// both users' next frames fed before it. While the application sends one microphone frame per tick, each
// reference is the sum of the two users' frames of that very tick (what on_audio_data handed over); after 40
// ticks without microphone frames the next references are at most the backlog's frames old, one tick after the
// other. The sums stay far below the limiter's knee, so they are exact before A-law.
TEST_F(AudioRx, EchoReferenceIsBothUsersMixedOncePerTickAndNeverOld)
{
    join(AUDIO_CODEC_TYPE_G711A, 8000, false, false, true);
    constexpr uint32_t kOther = 10;
    acm_encoder_t *enc = audio_encoder_create(AUDIO_CODEC_TYPE_G711A, 8000, 1);
    acm_decoder_t *dec = audio_decoder_create(AUDIO_CODEC_TYPE_G711A, 8000, 1);
    ASSERT_NE(nullptr, enc);
    ASSERT_NE(nullptr, dec);
    const auto alaw_of = [&](int16_t value) {
        std::vector<int16_t> pcm(160, value);
        bytes out(160);
        int n = int(out.size());
        EXPECT_EQ(0, acm_encode(enc, pcm.data(), 320, 1, out.data(), &n));
        return out;
    };
    // User A changes every tick (1000 + 1500 k, eight steps), user B stays at 6000: the sums of any five
    // consecutive ticks differ by at least 1500, more than A-law's error (at most 512) twice over.
    const auto a_value = [](int tick) { return int16_t(1000 + 1500 * (tick % 8)); };
    std::vector<bytes> refs;  // the reference half of each microphone frame, with the tick it followed
    std::vector<int> ref_ticks;
    const std::vector<uint8_t> mic(320, 0);
    const auto run_tick = [&](int tick, bool send_mic) {
        const huro_ts_t now = t0_ + 20 * huro_ts_t(tick);
        feed(DREM_URI_AUDIO_DATA_V2, record({uint16_t(100 + tick), alaw_of(a_value(tick)), 8}, kPeer), now);
        feed(DREM_URI_AUDIO_DATA_V2, record({uint16_t(100 + tick), alaw_of(6000), 8}, kOther), now);
        with_channel([&](rtc_channel_t *ch) {
            uintptr_t argv[1] = {uintptr_t(ch)};
            __channel_on_timer(HURO_HANDLE_NONE, &now, 1, argv);
        });
        if (!send_mic) return;
        audio_frame_info_t info{AUDIO_DATA_TYPE_PCM};
        ASSERT_EQ(0, velmo_rtc_send_audio_data(conn_, mic.data(), mic.size(), &info));
        with_channel([](rtc_channel_t *) {});  // the send's work item has run
        const auto sent = server_.take(144);
        ASSERT_EQ(1u, sent.size());
        const bytes &m = sent[0];
        // PAudioData_v3: cid, uid, ssrc, seq, ts, flags, frame count, then the frame: seq, sentTs, len, codec,
        // ts, payload count and the payload (3 header bytes, then microphone and reference interleaved).
        ASSERT_EQ(118, m[23]);
        ASSERT_EQ(3u + 320u, size_t(le16(&m[28])));
        bytes ref;
        for (size_t i = 0; i < 160; ++i) ref.push_back(m[30 + 3 + 2 * i + 1]);
        refs.push_back(ref);
        ref_ticks.push_back(tick);
    };
    int tick = 0;
    for (; tick < 30; ++tick) run_tick(tick, true);
    for (; tick < 70; ++tick) run_tick(tick, false);
    for (; tick < 80; ++tick) run_tick(tick, true);
    ASSERT_FALSE(HasFatalFailure());

    // What the application heard in each tick: each user's frame of that tick, summed.
    std::vector<std::vector<int>> heard;
    std::vector<size_t> per_user(2, 0);
    for (const audio_cb &a : audio()) {
        ASSERT_TRUE(a.uid == kPeer || a.uid == kOther);
        const size_t k = per_user[a.uid == kPeer ? 0 : 1]++;
        if (heard.size() <= k) heard.emplace_back(160, 0);
        ASSERT_EQ(320u, a.data.size());
        for (size_t i = 0; i < 160; ++i) heard[k][i] += int16_t(a.data[2 * i] | a.data[2 * i + 1] << 8);
    }
    ASSERT_EQ(80u, per_user[0]) << "one frame a tick from user A";
    ASSERT_EQ(80u, per_user[1]) << "one frame a tick from user B";
    const auto matches = [&](const bytes &ref, int t) {
        int16_t pcm[160];
        if (acm_decode(dec, ref.data(), 160, pcm, sizeof pcm) != 320) return false;
        for (size_t i = 0; i < 160; ++i)
            if (std::abs(pcm[i] - heard[size_t(t)][i]) > 512) return false;
        return true;
    };
    for (size_t m = 0; m < refs.size(); ++m) {
        const int t = ref_ticks[m];
        SCOPED_TRACE("microphone frame after tick " + std::to_string(t));
        if (t < 30) {
            EXPECT_TRUE(matches(refs[m], t)) << "the sum of the users' frames of the same tick";
            continue;
        }
        // After the pause: the newest reference within the backlog, and consecutive ticks from there on.
        int found = -1;
        for (int age = 0; age < AUDIO_DOWNLINK_3A_BACKLOG_FRAMES && found < 0; ++age)
            if (matches(refs[m], t - age)) found = t - age;
        EXPECT_NE(-1, found) << "the reference is at most " << AUDIO_DOWNLINK_3A_BACKLOG_FRAMES - 1 << " ticks old";
        if (t > 70 && found >= 0) {
            EXPECT_TRUE(matches(refs[m - 1], found - 1)) << "one tick after the other";
        }
    }
    audio_encoder_destroy(enc);
    audio_decoder_destroy(dec);
}

// ---- The mixed-audio producer ----

TEST_F(AudioRx, MixedAudioIsLimitedConvertedAndTheBufferShifted)
{
    join(AUDIO_CODEC_TYPE_G711A, 8000, true, true);
    with_channel([](rtc_channel_t *ch) {
        for (int i = 0; i < 1280; ++i) ch->mixed_audio_buffer[i] = float(i % 100) + 0.75f;
        ch->mixed_audio_buffer_size = 1280 * 4;
        service_on_mixed_audio_data(ch->service, ch, 1920);
        EXPECT_EQ(1280u * 4 - 1920, ch->mixed_audio_buffer_size);
        EXPECT_FLOAT_EQ(float(480 % 100) + 0.75f, ch->mixed_audio_buffer[0]);
        EXPECT_EQ(0.0f, ch->mixed_audio_buffer[1279]);
        // More than the buffer holds is clamped to it.
        service_on_mixed_audio_data(ch->service, ch, 100000);
        EXPECT_EQ(0u, ch->mixed_audio_buffer_size);
    });
    barrier();
    std::lock_guard<std::mutex> g(g_lock);
    ASSERT_EQ(2u, g_mixed.size());
    EXPECT_EQ(960u, g_mixed[0].size());
    EXPECT_EQ(5120u / 2, g_mixed[1].size());
    const auto *pcm = reinterpret_cast<const int16_t *>(g_mixed[0].data());
    EXPECT_EQ(0, pcm[0]);   // 0.75 truncated toward zero
    EXPECT_EQ(7, pcm[7]);
}

TEST_F(AudioRx, FullBandFramesOfTenTo120MsMixOneFrameAPassWithinTheBuffer)
{
    join(AUDIO_CODEC_TYPE_OPUS, 48000, true, true);
    for (int i = 0; i < 40; ++i) {
        frame({uint16_t(100 + i), opus_frame(48000, i % 2 ? 120 : 10), 122}, t0_ + 20 * i);
        tick(t0_ + 20 * i + 10);
        with_channel([](rtc_channel_t *ch) {
            // One 20 ms frame of 960 float samples per tick: the mix never holds more than the buffer.
            EXPECT_EQ(3840u, ch->mixed_audio_buffer_size);
            channel_get_audio(ch);
            EXPECT_EQ(0u, ch->mixed_audio_buffer_size);
        });
    }
    const auto got = audio();
    ASSERT_EQ(40u, got.size());
    for (const auto &a : got) EXPECT_EQ(1920u, a.data.size());
    std::lock_guard<std::mutex> g(g_lock);
    ASSERT_EQ(40u, g_mixed.size());
    for (const bytes &m : g_mixed) EXPECT_EQ(1920u, m.size());
}

// ---- Freeze accounting ----

struct freeze_case {
    const char *name;
    huro_ts_t last_to_user_ago, report_ago, end_of_last;
    huro_ts_t want_200, want_80;
    uint32_t want_count_200, want_count_80;
};

TEST(AudioFreeze, GapsCountByTheirLengthAndTheLastReport)
{
    const freeze_case cases[] = {
        {"250 ms, 100 before a report that ended in a freeze", 250, 150, 300, 150, 150, 0, 0},
        {"250 ms, report without freeze", 250, 150, 100, 250, 250, 1, 1},
        {"150 ms", 150, 1000, 0, 0, 150, 0, 1},
        {"60 ms", 60, 1000, 0, 0, 0, 0, 0},
        {"5 s, capped", 5000, 10000, 0, 2000, 2000, 1, 1},
    };
    for (const freeze_case &c : cases) {
        SCOPED_TRACE(c.name);
        user_audio_stream s{};
        const huro_ts_t now = 100000;
        s.last_to_user_at = now - c.last_to_user_ago;
        s.last_2s_statistic_report = now - c.report_ago;
        s.freeze_time_end_of_last_2s_report = c.end_of_last;
        rtc_calc_freeze_time(&s, now, true, true);
        EXPECT_EQ(c.want_200, s.freeze_time_200ms);
        EXPECT_EQ(c.want_80, s.freeze_time_80ms);
        EXPECT_EQ(c.want_count_200, s.freeze_count_200ms);
        EXPECT_EQ(c.want_count_80, s.freeze_count_80ms);
        EXPECT_EQ(now, s.last_to_user_at);
    }
}

}  // namespace

// The callback queue: callbacks run on "RTCCB" in the order their events happened, with copies of the
// data; empty slots queue nothing; a slow application holds the service thread up without a deadlock; a
// callback may not wait for the service.
// test-labels: tsan
#include "rtc_callback_queue.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "huro_mm.h"
#include "huro_time.h"
#include "rtc_channel.h"
#include "debug_log_capture.h"
#include "service_fixture.h"

namespace {

using velmo_test::current_thread_name;
using velmo_test::eventually;
using velmo_test::on_service;
using velmo_test::quiet_options;

// What the callbacks saw, in order; filled on the callback thread.
struct event_log {
    std::mutex lock;
    std::vector<std::string> events;
    std::vector<std::string> threads;
    std::vector<const void *> data_seen;

    void add(const std::string &e, const void *data = nullptr)
    {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(e);
        threads.push_back(current_thread_name());
        data_seen.push_back(data);
    }
    size_t size()
    {
        std::lock_guard<std::mutex> g(lock);
        return events.size();
    }
};

event_log *g_log;

std::string _bytes(const void *p, size_t n)
{
    return std::string(static_cast<const char *>(p), n);
}

velmo_rtc_event_handler_t full_handler()
{
    velmo_rtc_event_handler_t h{};
    h.on_join_channel_success = [](connection_id_t c, uint32_t uid, int el) {
        g_log->add("join " + std::to_string(c) + " " + std::to_string(uid) + " " + std::to_string(el));
    };
    h.on_reconnecting = [](connection_id_t c) { g_log->add("reconnecting " + std::to_string(c)); };
    h.on_connection_lost = [](connection_id_t c) { g_log->add("lost " + std::to_string(c)); };
    h.on_rejoin_channel_success = [](connection_id_t c, uint32_t uid, int el) {
        g_log->add("rejoin " + std::to_string(c) + " " + std::to_string(uid) + " " + std::to_string(el));
    };
    h.on_error = [](connection_id_t c, int code, const char *msg) {
        g_log->add("error " + std::to_string(c) + " " + std::to_string(code) + " '" + msg + "'");
    };
    h.on_user_joined = [](connection_id_t c, uint32_t uid, int el) {
        g_log->add("user_joined " + std::to_string(c) + " " + std::to_string(uid) + " " + std::to_string(el));
    };
    h.on_user_offline = [](connection_id_t c, uint32_t uid, int reason) {
        g_log->add("user_offline " + std::to_string(c) + " " + std::to_string(uid) + " " + std::to_string(reason));
    };
    h.on_user_mute_audio = [](connection_id_t c, uint32_t uid, bool m) {
        g_log->add("mute_audio " + std::to_string(c) + " " + std::to_string(uid) + " " + std::to_string(m));
    };
    h.on_user_mute_video = [](connection_id_t c, uint32_t uid, bool m) {
        g_log->add("mute_video " + std::to_string(c) + " " + std::to_string(uid) + " " + std::to_string(m));
    };
    h.on_audio_data = [](connection_id_t c, uint32_t uid, uint16_t ts, const void *d, size_t n,
                         const audio_frame_info_t *info) {
        g_log->add("audio " + std::to_string(c) + " " + std::to_string(uid) + " " + std::to_string(ts) + " " +
                       std::to_string(info->data_type) + " " + _bytes(d, n),
                   d);
    };
    h.on_mixed_audio_data = [](connection_id_t c, const void *d, size_t n, const audio_frame_info_t *info) {
        g_log->add("mixed " + std::to_string(c) + " " + std::to_string(info->data_type) + " " + _bytes(d, n), d);
    };
    h.on_video_data = [](connection_id_t c, uint32_t uid, uint16_t ts, const void *d, size_t n,
                         const video_frame_info_t *i) {
        g_log->add("video " + std::to_string(c) + " " + std::to_string(uid) + " " + std::to_string(ts) + " " +
                       std::to_string(i->data_type) + "/" + std::to_string(i->stream_type) + "/" +
                       std::to_string(i->frame_type) + "/" + std::to_string(i->frame_rate) + "/" +
                       std::to_string(i->rotation) + " " + _bytes(d, n),
                   d);
    };
    h.on_target_bitrate_changed = [](connection_id_t c, uint32_t bps) {
        g_log->add("bitrate " + std::to_string(c) + " " + std::to_string(bps));
    };
    h.on_key_frame_gen_req = [](connection_id_t c, uint32_t uid, video_stream_type_e st) {
        g_log->add("key_frame " + std::to_string(c) + " " + std::to_string(uid) + " " + std::to_string(st));
    };
    h.on_token_privilege_will_expire = [](connection_id_t c, const char *token) {
        g_log->add("token " + std::to_string(c) + " " + token, token);
    };
    h.on_media_ctrl_msg = [](connection_id_t c, uint32_t uid, const void *d, size_t n) {
        g_log->add("media_ctrl " + std::to_string(c) + " " + std::to_string(uid) + " " + _bytes(d, n), d);
    };
    h.on_rdt_state = [](connection_id_t c, uint32_t uid, rdt_state_e st) {
        g_log->add("rdt_state " + std::to_string(c) + " " + std::to_string(uid) + " " + std::to_string(st));
    };
    h.on_rdt_msg = [](connection_id_t c, uint32_t uid, rdt_stream_type_e t, const void *d, size_t n) {
        g_log->add(
            "rdt_msg " + std::to_string(c) + " " + std::to_string(uid) + " " + std::to_string(t) + " " + _bytes(d, n),
            d);
    };
    return h;
}

void *heap_copy(const char *text)
{
    void *p = huro_malloc(strlen(text));
    memcpy(p, text, strlen(text));
    return p;
}

// n one-byte video frames of uid 9, as the video stream hands them over.
void deliver_frames(rtc_service_t *s, rtc_channel_t *ch, int n, video_frame_type_e type = VIDEO_FRAME_DELTA)
{
    const video_frame_info_t info{VIDEO_DATA_TYPE_H264, VIDEO_STREAM_HIGH, type, 30, VIDEO_ORIENTATION_0};
    for (int i = 0; i < n; ++i) service_cbq_deliver_video(s, ch, 9, (uint16_t)i, &info, heap_copy("f"), 1);
}

class CallbackQueue : public ::testing::Test {
   protected:
    void start(const velmo_rtc_event_handler_t &handler)
    {
        g_log = &log_;
        rtc_service_option_t opt = quiet_options();
        ASSERT_EQ(0, velmo_rtc_init("app", &handler, &opt));
        ASSERT_EQ(0, velmo_rtc_create_connection(&conn_));
    }
    // start() with a callback queue of max records.
    void start_small(const velmo_rtc_event_handler_t &handler, int max)
    {
        service_cbq_test_set_max(max);
        start(handler);
        service_cbq_test_set_max(0);
    }
    void TearDown() override
    {
        velmo_rtc_fini();
        g_log = nullptr;
    }
    // Runs fn(service, channel) on the service thread.
    void produce(const std::function<void(rtc_service_t *, rtc_channel_t *)> &fn)
    {
        ASSERT_EQ(0, on_service([&](rtc_service_t *s) { fn(s, service_find_channel_by_conn_id(s, conn_)); }));
    }

    event_log log_;
    connection_id_t conn_ = 0;
};

TEST_F(CallbackQueue, EveryEventArrivesOnRtccbInOrderWithItsArguments)
{
    start(full_handler());
    const std::string c = std::to_string(conn_);
    std::vector<const void *> produced;
    produce([&](rtc_service_t *s, rtc_channel_t *ch) {
        ch->uid = 77;
        service_on_join_channel_success(s, ch, 120);
        service_on_reconnecting(s, ch);
        service_on_connection_lost(s, ch);
        service_on_rejoin_channel_success(s, ch, 30);
        service_on_error(s, ch, 120, "decrypt failed");
        service_on_error(s, nullptr, 101, nullptr);
        service_on_user_joined(s, ch, 5, 400);
        service_on_user_offline(s, ch, 5, 1);
        service_on_user_mute_audio(s, ch, 6, 7);
        service_on_user_mute_video(s, ch, 6, 0);
        void *audio = heap_copy("pcm!");
        void *mixed = heap_copy("mix");
        void *video = heap_copy("frame");
        produced = {audio, mixed, video};
        service_cbq_deliver_audio(s, ch, 8, 960, AUDIO_DATA_TYPE_OPUS, audio, 4);
        service_cbq_deliver_mixed_audio(s, ch, mixed, 3);
        video_frame_info_t info{VIDEO_DATA_TYPE_H264, VIDEO_STREAM_LOW, VIDEO_FRAME_KEY, 30, VIDEO_ORIENTATION_90};
        service_cbq_deliver_video(s, ch, 9, 3000, &info, video, 5);
        service_on_target_bw_changed(s, ch, 512000);
        service_on_key_frame_gen_req(s, ch, 10, 1);
        const char token[] = "tok-abc";
        service_on_token_privilege_will_expire(s, ch, token);
        const char payload[] = "ctl";
        service_on_media_ctrl_msg(s, ch, 11, payload, 3);
        service_on_rdt_state(s, ch, 12, RDT_STATE_OPENED);
        const char msg[] = "rdt";
        service_on_rdt_msg(s, ch, 12, RDT_STREAM_DATA, msg, 3, false);
        produced.push_back(token);
        produced.push_back(payload);
        produced.push_back(msg);
    });
    const std::vector<std::string> want = {
        "join " + c + " 77 120",
        "reconnecting " + c,
        "lost " + c,
        "rejoin " + c + " 77 30",
        "error " + c + " 120 'decrypt failed'",
        "error 0 101 ''",
        "user_joined " + c + " 5 400",
        "user_offline " + c + " 5 1",
        "mute_audio " + c + " 6 1",
        "mute_video " + c + " 6 0",
        "audio " + c + " 8 960 1 pcm!",
        "mixed " + c + " 100 mix",
        "video " + c + " 9 3000 2/1/3/0/0 frame",
        "bitrate " + c + " 512000",
        "key_frame " + c + " 10 1",
        "token " + c + " tok-abc",
        "media_ctrl " + c + " 11 ctl",
        "rdt_state " + c + " 12 1",
        "rdt_msg " + c + " 12 1 rdt",
    };
    ASSERT_TRUE(eventually([&] { return log_.size() == want.size(); }));
    std::lock_guard<std::mutex> g(log_.lock);
    EXPECT_EQ(want, log_.events);
    for (const std::string &t : log_.threads) EXPECT_EQ("RTCCB", t);
    // Frames are handed over as they are; messages and tokens arrive as the library's own copies.
    EXPECT_EQ(produced[0], log_.data_seen[10]);
    EXPECT_EQ(produced[1], log_.data_seen[11]);
    EXPECT_EQ(produced[2], log_.data_seen[12]);
    EXPECT_NE(produced[3], log_.data_seen[15]);
    EXPECT_NE(produced[4], log_.data_seen[16]);
    EXPECT_NE(produced[5], log_.data_seen[18]);
}

TEST_F(CallbackQueue, EmptySlotsQueueNothingButReconnectingStillRenewsTheTimeout)
{
    velmo_rtc_event_handler_t h{};
    h.on_error = [](connection_id_t, int code, const char *) { g_log->add("error " + std::to_string(code)); };
    start(h);
    huro_ts_t before = huro_tick_now();
    huro_ts_t timeout_at = 0;
    produce([&](rtc_service_t *s, rtc_channel_t *ch) {
        service_on_user_joined(s, ch, 5, 1);
        service_on_reconnecting(s, ch);
        timeout_at = ch->con_timeout_at;
        // Data for an empty slot is released at once (LSan checks it).
        service_cbq_deliver_video(s, ch, 9, 1, nullptr, heap_copy("frame"), 5);
        service_cbq_deliver_audio(s, ch, 9, 1, AUDIO_DATA_TYPE_PCM, heap_copy("pcm"), 3);
        service_on_key_frame_gen_req(s, ch, 10, 0);
        service_on_error(s, ch, 1, "last");
    });
    ASSERT_TRUE(eventually([&] { return log_.size() == 1; }));
    EXPECT_EQ("error 1", log_.events[0]);
    EXPECT_GE(timeout_at, before + CHANNEL_CONNECT_TIMEOUT_MS);
}

TEST_F(CallbackQueue, KeyFrameRequestForAStreamThatCannotExistIsNotDelivered)
{
    start(full_handler());
    produce([&](rtc_service_t *s, rtc_channel_t *ch) {
        service_on_key_frame_gen_req(s, ch, 10, 7);
        service_on_key_frame_gen_req(s, ch, 10, 0);
    });
    ASSERT_TRUE(eventually([&] { return log_.size() == 1; }));
    EXPECT_EQ("key_frame " + std::to_string(conn_) + " 10 0", log_.events[0]);
}

TEST_F(CallbackQueue, LongErrorTextIsCut)
{
    start(full_handler());
    const std::string long_msg(1000, 'x');
    produce([&](rtc_service_t *s, rtc_channel_t *ch) { service_on_error(s, ch, 5, long_msg.c_str()); });
    ASSERT_TRUE(eventually([&] { return log_.size() == 1; }));
    EXPECT_EQ("error " + std::to_string(conn_) + " 5 '" + std::string(CBQ_ERROR_MSG_MAX, 'x') + "'", log_.events[0]);
}

std::atomic<uint64_t> g_frozen_ms{5000000};
uint64_t frozen_tick_ns()
{
    return g_frozen_ms.load() * 1000000ull;
}

// The once-per-second limit holds for every (connection, code) that errs at the same time, however many:
// a second round within the same second raises none, and a second later each goes out again.
TEST_F(CallbackQueue, ErrorsAreLimitedPerConnectionAndCodeEvenWithManyAtOnce)
{
    start(full_handler());
    const std::string c = std::to_string(conn_);
    constexpr int kCodes = 100;
    constexpr int kFirst = 1000;
    const uint64_t held_before = service_cbq_test_errors_held();
    const auto flood = [&](int rounds) {
        produce([&](rtc_service_t *s, rtc_channel_t *ch) {
            for (int r = 0; r < rounds; ++r)
                for (int code = kFirst; code < kFirst + kCodes; ++code) service_on_error(s, ch, code, "flood");
        });
    };
    // The clock stands still while the service thread raises them, so all fall within one second.
    huro_time_set_test_tick(frozen_tick_ns);
    flood(3);
    g_frozen_ms += 1000;
    flood(1);
    huro_time_set_test_tick(nullptr);
    produce([&](rtc_service_t *s, rtc_channel_t *) { service_on_error(s, nullptr, 1, "marker"); });
    ASSERT_TRUE(eventually([&] { return log_.size() >= 2 * kCodes + 1; }));
    std::lock_guard<std::mutex> g(log_.lock);
    ASSERT_EQ(log_.events.size(), 2u * kCodes + 1) << "the marker came last, through the same queue";
    for (int i = 0; i < 2 * kCodes; ++i)
        EXPECT_EQ(log_.events[i], "error " + c + " " + std::to_string(kFirst + i % kCodes) + " 'flood'") << i;
    EXPECT_EQ(service_cbq_test_errors_held() - held_before, 2u * kCodes);
}

// A callback that blocks until released: the producer fills the queue (10000) and then waits; releasing the
// callback lets everything through, in order, and the service answers again.
std::atomic<bool> g_release;
std::atomic<int> g_delivered;
std::atomic<uint32_t> g_last_uid;
std::atomic<bool> g_out_of_order;

TEST_F(CallbackQueue, SlowCallbackNeverHoldsUpTheServiceThreadTheOverflowIsDroppedAndCounted)
{
    velmo_rtc_event_handler_t h{};
    h.on_user_joined = [](connection_id_t, uint32_t uid, int) {
        while (!g_release.load()) usleep(1000);
        if (uid != g_last_uid.load() + 1) g_out_of_order = true;
        g_last_uid = uid;
        g_delivered++;
    };
    g_release = false;
    g_delivered = 0;
    g_last_uid = 0;
    g_out_of_order = false;
    start(h);
    constexpr uint32_t kEvents = 10100;
    const uint64_t dropped_before = service_cbq_test_dropped();
    // The callback thread is stuck in the first callback; the service thread still finishes producing:
    // what does not fit is dropped and counted, instead of the service thread waiting for the application.
    produce([&](rtc_service_t *s, rtc_channel_t *ch) {
        for (uint32_t uid = 1; uid <= kEvents; ++uid) service_on_user_joined(s, ch, uid, 0);
    });
    const uint64_t dropped = service_cbq_test_dropped() - dropped_before;
    EXPECT_GE(dropped, 99u);
    EXPECT_EQ(0, g_delivered.load());
    g_release = true;
    ASSERT_TRUE(eventually([&] { return g_delivered.load() + dropped == kEvents; }, std::chrono::milliseconds(30000)));
    // Only the tail was lost: the delivered ones are the first, in order.
    EXPECT_FALSE(g_out_of_order.load());
    EXPECT_EQ((uint32_t)g_delivered.load(), g_last_uid.load());
    connection_info_t info{};
    EXPECT_EQ(0, velmo_rtc_get_connection_info(conn_, &info));
}

// Frames an application is slow to take fill the queue only so far: the join that happens meanwhile still
// reaches it (without it the application would wait for a join that had long happened).
std::atomic<bool> g_joined;

TEST_F(CallbackQueue, FramesThatFillTheQueueLeaveRoomForTheJoin)
{
    velmo_rtc_event_handler_t h{};
    h.on_video_data = [](connection_id_t, uint32_t, uint16_t, const void *, size_t, const video_frame_info_t *) {
        while (!g_release.load()) usleep(1000);
        g_delivered++;
    };
    h.on_join_channel_success = [](connection_id_t, uint32_t, int) { g_joined = true; };
    g_release = false;
    g_delivered = 0;
    g_joined = false;
    constexpr int kMax = 100;
    start_small(h, kMax);
    const uint64_t dropped_before = service_cbq_test_dropped();
    produce([&](rtc_service_t *s, rtc_channel_t *ch) {
        deliver_frames(s, ch, 2 * kMax, VIDEO_FRAME_KEY);
        service_on_join_channel_success(s, ch, 10);
    });
    const uint64_t dropped = service_cbq_test_dropped() - dropped_before;
    EXPECT_GE(dropped, (uint64_t)kMax) << "frames beyond the queue are dropped and counted";
    g_release = true;
    EXPECT_TRUE(eventually([&] { return g_joined.load(); })) << "the join was queued behind the frames";
    EXPECT_EQ((uint64_t)g_delivered.load() + dropped, 2u * kMax);
}

// An application that takes frames more slowly than they come (here: its callback thread held): the backlog of
// frames stays at its bound, and every slot the application frees is asked for by the next frame first. A peer's
// state changes and messages raised
// meanwhile still reach the application (an on_rdt_state(OPENED) or on_user_offline lost here is never raised
// again: a reliable-data sender would wait for good, a user would stay a ghost).
std::atomic<int> g_frames;

struct zyn_test_rec {
    uint32_t bytes;
};

TEST_F(CallbackQueue, AFrameBacklogLeavesRoomForAPeersStateChangesAndMessages)
{
    velmo_rtc_event_handler_t h = full_handler();
    h.on_video_data = [](connection_id_t, uint32_t, uint16_t, const void *, size_t, const video_frame_info_t *) {
        g_frames++;
    };
    g_frames = 0;
    velmo_test::callback_gate gate;
    constexpr int kMax = 100;
    start_small(h, kMax);
    const std::string c = std::to_string(conn_);
    const uint64_t dropped_before = service_cbq_test_dropped();
    produce([&](rtc_service_t *s, rtc_channel_t *ch) {
        ASSERT_EQ(0, gate.hold(s->cb_q));
        deliver_frames(s, ch, 2 * kMax);
        service_on_rdt_state(s, ch, 12, RDT_STATE_OPENED);
        service_on_user_offline(s, ch, 5, 1);
        deliver_frames(s, ch, kMax);
        EXPECT_EQ(0, service_on_rdt_msg(s, ch, 12, RDT_STREAM_CMD, "cmd", 3, false));
        const zyn_test_rec rec{8};
        EXPECT_EQ(0, service_cbq_queue_zyn_data(
                         s, "zyn data",
                         [](const huro_ts_t *, huro_refobj_t, size_t len, void *data) {
                             if (len != sizeof(zyn_test_rec)) return;
                             service_cbq_zyn_data_taken(static_cast<zyn_test_rec *>(data)->bytes);
                             g_log->add("zyn_data");
                         },
                         &rec, sizeof rec, rec.bytes))
            << "messaging data finds room behind the frames";
        deliver_frames(s, ch, kMax);
        service_on_user_mute_audio(s, ch, 6, 1);
        service_on_connection_lost(s, ch);
    });
    const uint64_t dropped = service_cbq_test_dropped() - dropped_before;
    EXPECT_GE(dropped, 3u * kMax) << "frames stop at their bound";
    ASSERT_TRUE(gate.open());
    const std::vector<std::string> want = {"rdt_state " + c + " 12 " + std::to_string(RDT_STATE_OPENED),
                                           "user_offline " + c + " 5 1", "rdt_msg " + c + " 12 0 cmd", "zyn_data",
                                           "mute_audio " + c + " 6 1", "lost " + c};
    // The connection event raised last is the barrier: what is missing before it never comes.
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard<std::mutex> g(log_.lock);
            return !log_.events.empty() && log_.events.back() == "lost " + c;
        },
        std::chrono::milliseconds(30000)));
    std::lock_guard<std::mutex> g(log_.lock);
    EXPECT_EQ(want, log_.events);
    EXPECT_EQ((uint64_t)g_frames.load() + dropped, 4u * kMax);
    EXPECT_EQ(0u, service_cbq_test_zyn_bytes());
}

// A reliable-data session that ends offers what its peer was told arrived one last time: refused, it is lost, so
// it is not held to the messages' band, which a backlog of waiting messages may have taken; nor may its last offers
// take the room of the user going offline and the session's closing state, raised right behind them. The
// connection's events of the messaging unit fill the whole queue; one that finds it full is counted like every
// other dropped callback.
TEST_F(CallbackQueue, ALastOfferGetsRoomBehindAMessageBacklogAndFullQueueEventsAreCounted)
{
    velmo_rtc_event_handler_t h = full_handler();
    h.on_video_data = [](connection_id_t, uint32_t, uint16_t, const void *, size_t, const video_frame_info_t *) {};
    velmo_test::callback_gate gate;
    constexpr int kMax = 100;
    start_small(h, kMax);
    const std::string c = std::to_string(conn_);
    const auto event = [](const huro_ts_t *, huro_refobj_t, size_t len, void *data) {
        if (len == sizeof(int)) g_log->add("event " + std::to_string(*static_cast<int *>(data)));
    };
    int events = 0;
    uint64_t refused_counted = 0;
    produce([&](rtc_service_t *s, rtc_channel_t *ch) {
        ASSERT_EQ(0, gate.hold(s->cb_q));
        deliver_frames(s, ch, 2 * kMax);
        for (int i = 0; i < 6; ++i) service_on_media_ctrl_msg(s, ch, 7, "m", 1);  // 86 queued: the messages' band
        EXPECT_EQ(0, service_on_rdt_msg(s, ch, 12, RDT_STREAM_CMD, "end", 3, true)) << "the last offer was refused";
        EXPECT_EQ(0, service_on_rdt_msg(s, ch, 12, RDT_STREAM_CMD, "end", 3, true));
        EXPECT_EQ(-1, service_on_rdt_msg(s, ch, 12, RDT_STREAM_CMD, "end", 3, true)) << "room for the session's end";
        service_on_user_offline(s, ch, 12, 1);
        service_on_rdt_state(s, ch, 12, RDT_STATE_CLOSED);
        // The rest of the queue, then one more.
        while (events <= kMax && service_cbq_queue_event(s, "event", event, &events, sizeof events) == 0) ++events;
        EXPECT_EQ(EAGAIN, errno);
        const uint64_t before = service_cbq_test_dropped();
        EXPECT_EQ(-1, service_cbq_queue_event(s, "event", event, &events, sizeof events));
        refused_counted = service_cbq_test_dropped() - before;
    });
    EXPECT_EQ(kMax - 90, events);
    EXPECT_EQ(1u, refused_counted);
    ASSERT_TRUE(gate.open());
    std::vector<std::string> want(6, "media_ctrl " + c + " 7 m");
    want.insert(want.end(), 2, "rdt_msg " + c + " 12 0 end");
    want.push_back("user_offline " + c + " 12 1");
    want.push_back("rdt_state " + c + " 12 " + std::to_string(RDT_STATE_CLOSED));
    for (int i = 0; i < events; ++i) want.push_back("event " + std::to_string(i));
    // The event queued last is the barrier: what is missing before it never comes.
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard<std::mutex> g(log_.lock);
            return !log_.events.empty() && log_.events.back() == want.back();
        },
        std::chrono::milliseconds(30000)));
    std::lock_guard<std::mutex> g(log_.lock);
    EXPECT_EQ(want, log_.events);
}

// A peer's burst of small requests while the application is stuck in a callback: every peer-driven record stops
// at its band, so the connection events behind the burst still reach the application.
struct peer_burst {
    const char *name;  // the prefix its callback logs
    void (*produce)(rtc_service_t *, rtc_channel_t *, uint32_t i);
};

TEST_F(CallbackQueue, PeerBurstsLeaveTheReserveForTheConnectionEvents)
{
    static const peer_burst kBursts[] = {
        {"key_frame",
         [](rtc_service_t *s, rtc_channel_t *ch, uint32_t) { service_on_key_frame_gen_req(s, ch, 4242, 0); }},
        {"media_ctrl",
         [](rtc_service_t *s, rtc_channel_t *ch, uint32_t) { service_on_media_ctrl_msg(s, ch, 4242, "c", 1); }},
        {"mute_audio",
         [](rtc_service_t *s, rtc_channel_t *ch, uint32_t i) { service_on_user_mute_audio(s, ch, 4242, i & 1); }},
        {"mute_video",
         [](rtc_service_t *s, rtc_channel_t *ch, uint32_t i) { service_on_user_mute_video(s, ch, 4242, i & 1); }},
        {"user_joined",
         [](rtc_service_t *s, rtc_channel_t *ch, uint32_t i) { service_on_user_joined(s, ch, 5000 + i, 0); }},
        {"user_offline",
         [](rtc_service_t *s, rtc_channel_t *ch, uint32_t i) { service_on_user_offline(s, ch, 5000 + i, 0); }},
        {"rdt_state",
         [](rtc_service_t *s, rtc_channel_t *ch, uint32_t i) { service_on_rdt_state(s, ch, 4242, 1 + (i & 1)); }},
        {"rdt_msg", [](rtc_service_t *s, rtc_channel_t *ch,
                       uint32_t) { service_on_rdt_msg(s, ch, 4242, RDT_STREAM_DATA, "m", 1, false); }},
        // Messaging results are queued by the messaging unit through the same gate.
        {"zyn_result",
         [](rtc_service_t *s, rtc_channel_t *, uint32_t i) {
             service_cbq_queue_peer(
                 s, "zyn result", [](const huro_ts_t *, huro_refobj_t, size_t, void *) { g_log->add("zyn_result"); },
                 &i, sizeof i);
         }},
    };
    constexpr uint32_t kRequests = 12000;
    velmo_test::callback_gate gate;
    start(full_handler());
    const std::string c = std::to_string(conn_);
    for (const peer_burst &b : kBursts) {
        SCOPED_TRACE(b.name);
        produce([&](rtc_service_t *s, rtc_channel_t *ch) {
            ASSERT_EQ(0, gate.hold(s->cb_q));
            for (uint32_t i = 0; i < kRequests; ++i) b.produce(s, ch, i);
            service_on_connection_lost(s, ch);
            service_on_error(s, ch, 4000 + (int)(&b - kBursts), "after the burst");
        });
        ASSERT_TRUE(gate.open());
        const std::string error = "error " + c + " " + std::to_string(4000 + (&b - kBursts)) + " 'after the burst'";
        ASSERT_TRUE(eventually(
            [&] {
                std::lock_guard<std::mutex> g(log_.lock);
                return !log_.events.empty() && log_.events.back() == error;
            },
            std::chrono::milliseconds(30000)))
            << "the error raised last arrived";
        std::lock_guard<std::mutex> g(log_.lock);
        size_t from_peer = 0;
        for (const std::string &e : log_.events) from_peer += e.rfind(b.name, 0) == 0;
        EXPECT_LT(from_peer, 9000u) << "the peer's records stop at their band";
        ASSERT_GE(log_.events.size(), 2u);
        EXPECT_EQ("lost " + c, log_.events[log_.events.size() - 2]);
        log_.events.clear();
        log_.threads.clear();
        log_.data_seen.clear();
    }
}

// Each record a peer's burst makes us drop writes a log line only a few times a second: 12,000 dropped media
// control messages and mute changes must not become 12,000 error lines on the device's log.
TEST_F(CallbackQueue, RecordsDroppedInAPeerBurstAreLoggedAFewTimesASecond)
{
    constexpr uint32_t kRequests = 12000;
    velmo_test::callback_gate gate;
    start(full_handler());
    velmo_test::debug_log_capture log;
    ASSERT_TRUE(log.start("cbq_drop_log"));
    const auto t0 = std::chrono::steady_clock::now();
    produce([&](rtc_service_t *s, rtc_channel_t *ch) {
        ASSERT_EQ(0, gate.hold(s->cb_q));
        for (uint32_t i = 0; i < kRequests; ++i) service_on_media_ctrl_msg(s, ch, 4242, "c", 1);
        for (uint32_t i = 0; i < kRequests; ++i) service_on_user_mute_audio(s, ch, 4242, i & 1);
        service_on_error(s, ch, 4100, "after the burst");
    });
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
    ASSERT_TRUE(gate.open());
    const std::string error = "error " + std::to_string(conn_) + " 4100 'after the burst'";
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard<std::mutex> g(log_.lock);
            return !log_.events.empty() && log_.events.back() == error;
        },
        std::chrono::milliseconds(30000)));
    const std::string text = log.text();
    log.stop();
    size_t lines = 0;
    for (size_t at = text.find("_queue_failed"); at != std::string::npos; at = text.find("_queue_failed", at + 1))
        ++lines;
    // Two call sites, a few lines each per second of the burst (and a summary line each).
    EXPECT_LE(lines, 2u * 4u * (size_t)(seconds.count() + 2)) << "for about " << 2 * kRequests - 9000 << " drops";
}

// Calls that would wait for the service are refused inside a callback; queued ones are allowed.
std::atomic<int> g_fini_result, g_create_result, g_info_result, g_mute_result, g_errno_seen;
std::atomic<bool> g_called;

TEST_F(CallbackQueue, FiniAndWaitingCallsInsideACallbackAreRefused)
{
    velmo_rtc_event_handler_t h{};
    h.on_connection_lost = [](connection_id_t c) {
        errno = 0;
        g_fini_result = velmo_rtc_fini();
        g_errno_seen = errno;
        connection_id_t id = 0;
        g_create_result = velmo_rtc_create_connection(&id);
        connection_info_t info{};
        g_info_result = velmo_rtc_get_connection_info(c, &info);
        g_mute_result = velmo_rtc_mute_local_audio(c, true);
        g_called = true;
    };
    g_called = false;
    start(h);
    produce([&](rtc_service_t *s, rtc_channel_t *ch) { service_on_connection_lost(s, ch); });
    ASSERT_TRUE(eventually([&] { return g_called.load(); }));
    EXPECT_EQ(-33, g_fini_result.load());
    EXPECT_EQ(EINVAL, g_errno_seen.load());
    EXPECT_EQ(-33, g_create_result.load());
    EXPECT_EQ(-33, g_info_result.load());
    EXPECT_EQ(0, g_mute_result.load());
    EXPECT_NE(nullptr, service_current());
}

// Records still queued at fini are delivered before fini returns.
TEST_F(CallbackQueue, FiniDeliversWhatIsStillQueued)
{
    velmo_rtc_event_handler_t h{};
    h.on_user_offline = [](connection_id_t, uint32_t, int) {
        usleep(200);
        g_delivered++;
    };
    g_delivered = 0;
    start(h);
    produce([&](rtc_service_t *s, rtc_channel_t *ch) {
        for (int i = 0; i < 500; ++i) service_on_user_offline(s, ch, 1, 0);
    });
    EXPECT_EQ(0, velmo_rtc_fini());
    EXPECT_EQ(500, g_delivered.load());
}

}  // namespace

// Reliable-data sessions of remote users on the test clock: two joined channels of one fake service whose
// session packets go through the drem feedback handler of the other (kind 201), the sessions' life with the
// user records, the dispatch rules and the channel's reconnect. Callbacks go through a real callback queue;
// a marker queued behind them is the barrier.
// test-labels: tsan
#include "rtc_user_rdt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "channel/channel_fixture.h"
#include "huro_marshalling.h"
#include "huro_mpq.h"
#include "quon/drem_client.h"
#include "quon/drem_prot.h"
#include "rdt/rdt_session.h"
#include "rtc_callback_queue.h"
#include "rtc_channel_drem.h"
#include "rtc_channel_timer.h"

using namespace channel_test;

namespace {

using bytes = std::vector<uint8_t>;

struct Event {
    std::string kind;
    uint32_t conn, uid;
    int value;
    bytes msg;
    bool operator==(const Event &o) const
    {
        return kind == o.kind && conn == o.conn && uid == o.uid && value == o.value && msg == o.msg;
    }
};

std::ostream &operator<<(std::ostream &os, const Event &e)
{
    return os << e.kind << "(conn " << e.conn << ", uid " << e.uid << ", " << e.value << ", " << e.msg.size()
              << " bytes)";
}

std::mutex g_lock;
std::condition_variable g_cv;
std::vector<Event> g_events;
bool g_marker = false;

void add(Event e)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_events.push_back(std::move(e));
}

// One session packet on its way: sender's uid, addressee's uid, the bytes.
struct Packet {
    uint32_t from, to;
    bytes data;
};
std::deque<Packet> g_wire;
std::vector<Packet> g_sent_by_a;  // everything channel uid 1 sent, kept

void capture(rtc_channel_t *ch, uint32_t peer_uid, const uint8_t *packet, size_t len)
{
    if (ch->uid == 1) g_sent_by_a.push_back({ch->uid, peer_uid, bytes(packet, packet + len)});
    g_wire.push_back({ch->uid, peer_uid, bytes(packet, packet + len)});
}

constexpr uint32_t kA = 1, kB = 2, kCid = 77;

class UserRdt : public ::testing::Test {
   protected:
    TestClock clock;
    FakeService svc;
    drem_server drem{};
    rtc_channel_t *a = nullptr, *b = nullptr;

    void SetUp() override
    {
        clock.set(1000000);
        g_events.clear();
        g_wire.clear();
        g_sent_by_a.clear();
        rtc_user_rdt_test_set_sender(capture);
        velmo_rtc_event_handler_t h{};
        h.on_rdt_state = [](connection_id_t c, uint32_t uid, rdt_state_e s) { add({"state", c, uid, s, {}}); };
        h.on_rdt_msg = [](connection_id_t c, uint32_t uid, rdt_stream_type_e t, const void *m, size_t n) {
            const auto *p = static_cast<const uint8_t *>(m);
            add({"msg", c, uid, t, bytes(p, p + n)});
        };
        h.on_user_offline = [](connection_id_t c, uint32_t uid, int reason) { add({"offline", c, uid, reason, {}}); };
        svc.s.handler = h;
        svc.s.cb_q = service_cbq_create();
        a = joined(kA);
        b = joined(kB);
    }
    void TearDown() override
    {
        for (rtc_channel_t *ch : {a, b}) {
            channel_destroy_all_users(ch);
            ch->used_drem = nullptr;
        }
        service_cbq_destroy(svc.s.cb_q);
        svc.s.cb_q = HURO_HANDLE_NONE;
        rtc_user_rdt_test_set_sender(nullptr);
    }
    rtc_channel_t *joined(uint32_t uid)
    {
        rtc_channel_t *ch = svc.channel();
        ch->uid = uid;
        ch->cid = kCid;
        ch->auto_connect_rdt = true;
        // Both channels live in this process: without this each would take the other's uid for a local one.
        ch->subscribe_local_user = true;
        ch->used_drem = &drem;
        channel_set_state(ch, cst_joined);
        ch->last_joined_ts = clock.now();
        return ch;
    }
    rtc_channel_t *by_uid(uint32_t uid) { return uid == kA ? a : uid == kB ? b : nullptr; }

    // Every callback queued so far, in order; the queue is emptied.
    std::vector<Event> events()
    {
        static auto mark = [](const huro_ts_t *, huro_refobj_t, size_t, void *) {
            std::lock_guard<std::mutex> g(g_lock);
            g_marker = true;
            g_cv.notify_all();
        };
        std::unique_lock<std::mutex> g(g_lock);
        g_marker = false;
        g.unlock();
        EXPECT_EQ(0, huro_mpq_queue_data(svc.s.cb_q, HURO_HANDLE_NONE, HURO_HANDLE_NONE, "marker", mark, 0, nullptr));
        g.lock();
        EXPECT_TRUE(g_cv.wait_for(g, std::chrono::seconds(10), [] { return g_marker; }));
        return std::exchange(g_events, {});
    }
    std::vector<Event> events_of(const std::string &kind)
    {
        std::vector<Event> out;
        for (auto &e : events())
            if (e.kind == kind) out.push_back(e);
        return out;
    }

    // The feedback record as the drem server relays it, through the channel's handler.
    void feedback(rtc_channel_t *to, uint32_t from, uint32_t peer_uid, uint32_t kind, const bytes &payload)
    {
        PVideoRtcpFeedback fb;
        huro_init_typed_obj(&PVideoRtcpFeedback_struct_type, &fb);
        fb.cid = kCid;
        fb.uid = from;
        fb.peer_uid = peer_uid;
        fb.uri = kind;
        if (!payload.empty()) huro_dynamic_bytes_copy_data(&fb.payload, payload.data(), payload.size());
        huro_psb_t *out = huro_alloc_psb(16);
        ASSERT_GE(huro_marshal(&PVideoRtcpFeedback_struct_type, &fb, out), 0);
        huro_fini_typed_obj(&PVideoRtcpFeedback_struct_type, &fb);
        bytes flat;
        for (huro_psb_t *p = out; p != nullptr; p = p->next) flat.insert(flat.end(), p->data, p->data + p->len);
        huro_free_psb_list(out);
        huro_psb_t *in = huro_alloc_user_psb(flat.data(), flat.size());
        in->len = flat.size();
        const huro_ts_t now = clock.now();
        handle_PVideoRtcpFeedback_packet(to, nullptr, DREM_SERVER_TYPE, in, &now);
        huro_free_psb_list(in);
    }
    // Carries every queued session packet (and those sent in answer) to its addressee's channel.
    void pump()
    {
        while (!g_wire.empty()) {
            Packet p = std::move(g_wire.front());
            g_wire.pop_front();
            if (rtc_channel_t *to = by_uid(p.to)) feedback(to, p.from, p.to, RDT_FEEDBACK_URI, p.data);
        }
    }
    // Both channels' 20 ms entries over `ms`, the packets delivered after each tick.
    void run_for(uint64_t ms)
    {
        for (uint64_t t = 0; t < ms; t += 20) {
            clock.advance(20);
            const huro_ts_t now = clock.now();
            channel_timer_mgr_check(a, &now);
            channel_timer_mgr_check(b, &now);
            pump();
        }
    }
    rdt_session_t *session(rtc_channel_t *ch, uint32_t uid)
    {
        rtc_user_t *u = channel_find_rtc_user(ch, uid);
        return u != nullptr ? u->rdt_session : nullptr;
    }
    // A meets B (B comes online at A, its SYN brings A online at B) and both sessions open.
    void connect()
    {
        ASSERT_NE(nullptr, channel_get_rtc_user(a, kB));
        clock.advance(7);  // distinct candidates
        pump();
        run_for(1000);
        ASSERT_TRUE(rdt_session_is_connected(session(a, kB)));
        ASSERT_TRUE(rdt_session_is_connected(session(b, kA)));
    }
};

TEST_F(UserRdt, OnlinePeersHandshakeThroughFeedbackAndExchangeBothStreams)
{
    connect();
    rdt_session_t *sa = session(a, kB), *sb = session(b, kA);
    EXPECT_EQ(sa->nego_UCF, sb->nego_UCF);
    EXPECT_EQ(RDT_STATE_OPENED, sa->state);
    EXPECT_EQ(RDT_STATE_OPENED, sb->state);
    const auto states = events_of("state");
    EXPECT_EQ(2u, states.size());
    for (const auto &e : states) EXPECT_EQ(RDT_STATE_OPENED, e.value) << e;

    const bytes cmd{'h', 'i'};
    bytes data(100000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 + 7);
    ASSERT_EQ(0, rdt_session_send_data(sa, RDT_STREAM_CMD, cmd.data(), cmd.size(), clock.now()));
    ASSERT_EQ(0, rdt_session_send_data(sa, RDT_STREAM_DATA, data.data(), data.size(), clock.now()));
    ASSERT_EQ(0, rdt_session_send_data(sb, RDT_STREAM_CMD, cmd.data(), 1, clock.now()));
    run_for(3000);
    std::vector<Event> at_a, at_b;
    for (auto &e : events_of("msg")) (e.conn == a->conn_id ? at_a : at_b).push_back(e);
    EXPECT_EQ((std::vector<Event>{{"msg", b->conn_id, kA, RDT_STREAM_CMD, cmd},
                                  {"msg", b->conn_id, kA, RDT_STREAM_DATA, data}}),
              at_b);
    EXPECT_EQ((std::vector<Event>{{"msg", a->conn_id, kB, RDT_STREAM_CMD, bytes{'h'}}}), at_a);
    EXPECT_EQ(0u, a->n_rdt_dropped + b->n_rdt_dropped);
}

TEST_F(UserRdt, TheSessionTimerRunsOnlyWhileTheChannelIsJoined)
{
    ASSERT_NE(nullptr, channel_get_rtc_user(a, kB));
    ASSERT_EQ(1u, g_sent_by_a.size()) << "the SYN at creation";
    g_wire.clear();  // lost
    channel_set_state(a, cst_w_drem_login_res);
    run_for(1000);
    EXPECT_EQ(1u, g_sent_by_a.size()) << "no resend while not joined";
    channel_set_state(a, cst_joined);
    run_for(20);
    ASSERT_GE(g_sent_by_a.size(), 2u) << "the resend was due long ago";
    EXPECT_EQ(g_sent_by_a[0].data, g_sent_by_a[1].data);
    EXPECT_EQ((bytes{1, RDT_HDR_FLAG_SYN, 0, 0}), bytes(g_sent_by_a[1].data.begin(), g_sent_by_a[1].data.begin() + 4));
}

TEST_F(UserRdt, WithoutAutoConnectASessionWaitsForThePeersSyn)
{
    a->auto_connect_rdt = false;
    ASSERT_NE(nullptr, channel_get_rtc_user(a, kB));
    EXPECT_TRUE(g_wire.empty());
    EXPECT_EQ(RDT_HANDSHAKE_STATE_CLOSED, session(a, kB)->handshake_state);
    ASSERT_NE(nullptr, channel_get_rtc_user(b, kA));  // B's SYN
    run_for(1000);
    EXPECT_TRUE(rdt_session_is_connected(session(a, kB)));
    EXPECT_TRUE(rdt_session_is_connected(session(b, kA)));
}

// Kind 201 reaches a session only from a remote user of the channel that has one; everything else is dropped
// and counted (the late, local and short cases), or never reaches the dispatch (other addressee, no server).
TEST_F(UserRdt, Kind201IsTakenOnlyFromRemoteUsersWithASession)
{
    const bytes syn{1, RDT_HDR_FLAG_SYN, 0, 0, 0, 0, 0x10, 0};
    // A new sender comes online and its session takes the SYN.
    feedback(a, 3, kA, RDT_FEEDBACK_URI, syn);
    ASSERT_NE(nullptr, session(a, 3));
    EXPECT_EQ(RDT_HANDSHAKE_STATE_SYN_RCVD, session(a, 3)->handshake_state);
    EXPECT_EQ(0x1000u, session(a, 3)->peer_UCF);
    EXPECT_EQ(0u, a->n_rdt_dropped);

    struct Case {
        const char *name;
        uint32_t from, to;
        bytes payload;
        uint32_t counted;
    };
    // Uid 5 went offline just now: its late packets do not revive it.
    ASSERT_NE(nullptr, channel_get_rtc_user(a, 5));
    channel_offline_rtc_user(a, channel_find_rtc_user(a, 5), USER_OFFLINE_QUIT, clock.now());
    const Case cases[] = {
        {"short payload", 3, kA, bytes(7, 0), 1},
        {"empty payload", 3, kA, {}, 1},
        {"late packet of an offline user", 5, kA, syn, 1},
        {"own uid", kA, kA, syn, 1},
        {"addressed to another uid", 3, 9, syn, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t before = a->n_rdt_dropped;
        const size_t sent = g_wire.size();
        feedback(a, c.from, c.to, RDT_FEEDBACK_URI, c.payload);
        EXPECT_EQ(before + c.counted, a->n_rdt_dropped);
        EXPECT_EQ(sent, g_wire.size()) << "nothing answered";
    }
    EXPECT_EQ(nullptr, session(a, 5));
    EXPECT_EQ(0x1000u, session(a, 3)->peer_UCF);

    // A uid of another connection of this process is local: its record has no session.
    a->subscribe_local_user = false;
    const uint32_t before = a->n_rdt_dropped;
    feedback(a, kB, kA, RDT_FEEDBACK_URI, syn);
    EXPECT_EQ(before + 1, a->n_rdt_dropped);
    ASSERT_NE(nullptr, channel_find_rtc_user(a, kB));
    EXPECT_TRUE(channel_find_rtc_user(a, kB)->is_local);
    EXPECT_EQ(nullptr, session(a, kB));

    // Without a drem server in use the channel handles no data at all.
    a->used_drem = nullptr;
    feedback(a, 3, kA, RDT_FEEDBACK_URI, bytes(7, 0));
    EXPECT_EQ(before + 1, a->n_rdt_dropped);
}

TEST_F(UserRdt, MalformedSegmentsOfAnOpenSessionAreDroppedAndCounted)
{
    connect();
    rdt_session_t *sb = session(b, kA);
    const uint32_t ucf = sb->nego_UCF;
    const bytes ucf_be{uint8_t(ucf >> 24), uint8_t(ucf >> 16), uint8_t(ucf >> 8), uint8_t(ucf)};
    auto segment = [&](uint8_t msgtype, const bytes &ucf_bytes, size_t total) {
        bytes p(std::max<size_t>(total, 8), 0);
        p[0] = 1;
        p[2] = msgtype;
        for (size_t i = 0; i < 4; ++i) p[4 + i] = ucf_bytes[i];
        p.resize(total);
        return p;
    };
    struct Case {
        const char *name;
        bytes payload;
    };
    const Case cases[] = {
        {"other conversation", segment(0, {0, 0, 0, 1}, 28)},
        {"stream type 2", segment(2, ucf_be, 28)},
        {"stream type 15", segment(15, ucf_be, 28)},
        {"27 bytes", segment(0, ucf_be, 27)},
        {"length beyond the datagram", [&] {
             bytes p = segment(1, ucf_be, 28);
             p[8] = 81;  // push
             p[27] = 200;
             return p;
         }()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t before = sb->dropped_packets;
        feedback(b, kA, kB, RDT_FEEDBACK_URI, c.payload);
        EXPECT_EQ(before + 1, sb->dropped_packets);
        if (std::string(c.name).rfind("stream type", 0) == 0) {
            EXPECT_TRUE(sb->streams[RDT_STREAM_CMD] == nullptr && sb->streams[RDT_STREAM_DATA] == nullptr)
                << "no engine for an unknown stream";
        }
    }
    EXPECT_TRUE(rdt_session_is_connected(sb));
    // The stream still works.
    ASSERT_EQ(0, rdt_session_send_data(session(a, kB), RDT_STREAM_DATA, "ok", 2, clock.now()));
    run_for(200);
    EXPECT_EQ((std::vector<Event>{{"msg", b->conn_id, kA, RDT_STREAM_DATA, bytes{'o', 'k'}}}), events_of("msg"));
}

TEST_F(UserRdt, OfflineClosesAnOpenSessionAndDestructionRaisesNothing)
{
    connect();
    events();
    rtc_user_t *ub = channel_find_rtc_user(a, kB);
    channel_offline_rtc_user(a, ub, USER_OFFLINE_QUIT, clock.now());
    EXPECT_EQ(nullptr, ub->rdt_session);
    EXPECT_EQ((std::vector<Event>{{"offline", a->conn_id, kB, USER_OFFLINE_QUIT, {}},
                                  {"state", a->conn_id, kB, RDT_STATE_CLOSED, {}}}),
              events());

    // B's record at A is destroyed with the channel's users: no callback.
    channel_destroy_all_users(b);
    EXPECT_TRUE(events().empty());

    // A session that never opened closes without a callback.
    b->auto_connect_rdt = false;
    a->auto_connect_rdt = false;
    clock.advance(5000);
    ASSERT_NE(nullptr, channel_get_rtc_user(b, 3));
    channel_offline_rtc_user(b, channel_find_rtc_user(b, 3), USER_OFFLINE_DROPPED, clock.now());
    EXPECT_EQ((std::vector<Event>{{"offline", b->conn_id, 3, USER_OFFLINE_DROPPED, {}}}), events());
}

TEST_F(UserRdt, ReconnectMakesOpenSessionsPendingAndTheRejoinOpensThem)
{
    connect();
    ASSERT_NE(nullptr, channel_get_rtc_user(a, 3));  // not established: untouched
    events();
    service_on_reconnecting(&svc.s, a);
    EXPECT_EQ(RDT_STATE_PENDING, session(a, kB)->state);
    EXPECT_EQ(RDT_STATE_CLOSED, session(a, 3)->state);
    EXPECT_EQ(-1, rdt_session_send_data(session(a, kB), RDT_STREAM_CMD, "x", 1, clock.now()));
    rdt_session_remove_pending(a);
    EXPECT_EQ(RDT_STATE_OPENED, session(a, kB)->state);
    EXPECT_EQ(RDT_STATE_CLOSED, session(a, 3)->state);
    EXPECT_EQ((std::vector<Event>{{"state", a->conn_id, kB, RDT_STATE_PENDING, {}},
                                  {"state", a->conn_id, kB, RDT_STATE_OPENED, {}}}),
              events());
}

TEST_F(UserRdt, ARestartedPeerTurnsTheSessionBrokenThenOpenAgain)
{
    connect();
    events();
    // B's side restarts: a new record with a new candidate.
    clock.advance(3000);
    rtc_user_t *ua = channel_find_rtc_user(b, kA);
    rtc_user_fini_rdt_session(ua, false, "Leave");
    rtc_user_start_rdt_session(ua);
    run_for(2000);
    ASSERT_TRUE(rdt_session_is_connected(session(a, kB)));
    ASSERT_TRUE(rdt_session_is_connected(session(b, kA)));
    EXPECT_EQ(session(a, kB)->nego_UCF, session(b, kA)->nego_UCF);
    EXPECT_EQ((std::vector<Event>{{"state", a->conn_id, kB, RDT_STATE_BROKEN, {}},
                                  {"state", b->conn_id, kA, RDT_STATE_OPENED, {}},
                                  {"state", a->conn_id, kB, RDT_STATE_OPENED, {}}}),
              events_of("state"));
    ASSERT_EQ(0, rdt_session_send_data(session(b, kA), RDT_STREAM_CMD, "again", 5, clock.now()));
    run_for(200);
    EXPECT_EQ((std::vector<Event>{{"msg", a->conn_id, kB, RDT_STREAM_CMD, bytes{'a', 'g', 'a', 'i', 'n'}}}),
              events_of("msg"));
}

// A camera (B) joined without auto connect and a controller (A) that connects to it and then stays quiet: after
// 20 s B takes A offline, and A's next command brings A back at B with a fresh session. That session answers the
// command with its handshake packet, so A hears BROKEN, handshakes again, and what it sends then arrives. B's
// media keeps B online at A all along.
TEST_F(UserRdt, AnIdleControllerBehindAPassiveCameraHandshakesAgainAndItsCommandsArrive)
{
    b->auto_connect_rdt = false;
    connect();
    events();
    auto run_with_camera_media = [&](uint64_t ms) {
        for (uint64_t t = 0; t < ms; t += 1000) {
            channel_find_rtc_user(a, kB)->last_active_at = clock.now();
            run_for(1000);
        }
    };
    run_with_camera_media(25000);
    ASSERT_EQ(nullptr, session(b, kA)) << "B took the quiet controller offline";
    EXPECT_EQ((std::vector<Event>{{"offline", b->conn_id, kA, USER_OFFLINE_DROPPED, {}},
                                  {"state", b->conn_id, kA, RDT_STATE_CLOSED, {}}}),
              events());
    ASSERT_EQ(RDT_STATE_OPENED, session(a, kB)->state);

    ASSERT_EQ(0, rdt_session_send_data(session(a, kB), RDT_STREAM_CMD, "first", 5, clock.now()));
    run_with_camera_media(3000);
    // A completes on B's answer, B on A's answer to its resend.
    EXPECT_EQ((std::vector<Event>{{"state", a->conn_id, kB, RDT_STATE_BROKEN, {}},
                                  {"state", a->conn_id, kB, RDT_STATE_OPENED, {}},
                                  {"state", b->conn_id, kA, RDT_STATE_OPENED, {}}}),
              events_of("state"));
    ASSERT_TRUE(rdt_session_is_connected(session(a, kB)));
    ASSERT_TRUE(rdt_session_is_connected(session(b, kA)));

    ASSERT_EQ(0, rdt_session_send_data(session(a, kB), RDT_STREAM_CMD, "second", 6, clock.now()));
    run_with_camera_media(1000);
    EXPECT_EQ((std::vector<Event>{{"msg", b->conn_id, kA, RDT_STREAM_CMD, bytes{'s', 'e', 'c', 'o', 'n', 'd'}}}),
              events_of("msg"));
}

}  // namespace

// An application slow to take its callbacks. While the gate is shut, on_rdt_msg waits on the callback thread.
struct SlowApplication {
    static inline std::mutex lock;
    static inline std::condition_variable cv;
    static inline bool shut = false;

    static void on_rdt_msg(connection_id_t c, uint32_t uid, rdt_stream_type_e t, const void *m, size_t n)
    {
        {
            std::unique_lock<std::mutex> g(lock);
            cv.wait(g, [] { return !shut; });
        }
        const auto *p = static_cast<const uint8_t *>(m);
        add({"msg", c, uid, t, bytes(p, p + n)});
    }
    static void set_shut(bool value)
    {
        std::lock_guard<std::mutex> g(lock);
        shut = value;
        cv.notify_all();
    }
};

class UserRdtSlowApp : public UserRdt {
   protected:
    void SetUp() override
    {
        service_cbq_test_set_max(cbq_max_);
        UserRdt::SetUp();
        svc.s.handler.on_rdt_msg = SlowApplication::on_rdt_msg;
    }
    void TearDown() override
    {
        SlowApplication::set_shut(false);
        UserRdt::TearDown();
        service_cbq_test_set_max(0);
    }
    // The messages delivered while both sides run, until `n` arrived (the callback thread takes its time).
    std::vector<Event> collect_msgs(size_t n)
    {
        std::vector<Event> got;
        for (int i = 0; i < 3000 && got.size() < n; ++i) {
            run_for(100);
            for (auto &e : events_of("msg")) got.push_back(std::move(e));
        }
        return got;
    }
    int cbq_max_ = 16;
};

// A message taken from its stream is acknowledged to the peer already: when the callback queue has no room for
// it, it waits in the session (and the stream behind it) until there is, instead of being lost.
TEST_F(UserRdtSlowApp, AFullCallbackQueueHoldsMessagesBackInsteadOfLosingThem)
{
    connect();
    events();
    const uint64_t dropped_before = service_cbq_test_dropped();
    SlowApplication::set_shut(true);
    rdt_session_t *sa = session(a, kB);
    std::vector<Event> sent;
    for (int i = 0; i < 60; ++i) {
        const std::string text = "cmd " + std::to_string(i);
        ASSERT_EQ(0, rdt_session_send_data(sa, RDT_STREAM_CMD, text.data(), text.size(), clock.now()));
        sent.push_back({"msg", b->conn_id, kA, RDT_STREAM_CMD, bytes(text.begin(), text.end())});
    }
    run_for(2000);
    SlowApplication::set_shut(false);
    EXPECT_EQ(sent, collect_msgs(sent.size()));
    EXPECT_EQ(dropped_before, service_cbq_test_dropped());
}

class UserRdtSlowAppSmallQueue : public UserRdtSlowApp {
   protected:
    UserRdtSlowAppSmallQueue() { cbq_max_ = 40; }
};

// The session ends while the application is slow and the messages' band of the callback queue is taken: what the
// session had acknowledged to the peer and cannot hand over is counted in the channel, and the rest arrives.
TEST_F(UserRdtSlowAppSmallQueue, AcknowledgedMessagesWithNoRoomLeftAreCountedWhenTheSessionEnds)
{
    connect();
    events();
    SlowApplication::set_shut(true);
    rdt_session_t *sa = session(a, kB);
    for (int i = 0; i < 60; ++i) {
        const std::string text = "cmd " + std::to_string(i);
        ASSERT_EQ(0, rdt_session_send_data(sa, RDT_STREAM_CMD, text.data(), text.size(), clock.now()));
    }
    run_for(2000);
    rdt_status_info_t info;
    rdt_session_get_status_info(sa, &info);
    ASSERT_EQ(0, info.send_queue_size[RDT_STREAM_CMD]) << "all acknowledged";
    channel_offline_rtc_user(b, channel_find_rtc_user(b, kA), USER_OFFLINE_QUIT, clock.now());
    SlowApplication::set_shut(false);
    const size_t delivered = events_of("msg").size();
    EXPECT_GT(b->n_rdt_lost, 0u);
    EXPECT_EQ(60u, delivered + b->n_rdt_lost);
}

class UserRdtSlowAppFullSizeQueue : public UserRdtSlowApp {
   protected:
    UserRdtSlowAppFullSizeQueue() { cbq_max_ = 0; }
};

// However roomy the callback queue, the copies of reliable-data messages waiting for a slow application stay
// bounded: the rest waits in the streams, whose windows close, and arrives once the application catches up.
TEST_F(UserRdtSlowAppFullSizeQueue, MessagesWaitingForTheApplicationAreBounded)
{
    connect();
    events();
    SlowApplication::set_shut(true);
    rdt_session_t *sa = session(a, kB);
    std::vector<Event> sent;
    for (int i = 0; i < 30; ++i) {
        bytes data(100000, uint8_t(i));
        ASSERT_EQ(0, rdt_session_send_data(sa, RDT_STREAM_DATA, data.data(), data.size(), clock.now()));
        sent.push_back({"msg", b->conn_id, kA, RDT_STREAM_DATA, std::move(data)});
    }
    run_for(5000);
    EXPECT_GT(service_cbq_test_rdt_bytes(), 0u);
    EXPECT_LE(service_cbq_test_rdt_bytes(), 1u << 20);
    SlowApplication::set_shut(false);
    EXPECT_EQ(sent, collect_msgs(sent.size()));
    EXPECT_EQ(0u, service_cbq_test_rdt_bytes());
}

// The receiving side takes its peer offline while messages the peer's engine counts as delivered (its send queue
// is empty) still wait in the session: they reach the application before on_user_offline and the CLOSED state.
TEST_F(UserRdtSlowAppFullSizeQueue, AcknowledgedMessagesReachTheApplicationBeforeThePeerGoesOffline)
{
    connect();
    events();
    SlowApplication::set_shut(true);
    rdt_session_t *sa = session(a, kB);
    std::vector<Event> want;
    // 17 messages fill the 1 MiB for waiting messages; the 18th waits in the session, 4 more in its stream.
    for (int i = 0; i < 22; ++i) {
        bytes data(60000, uint8_t(i));
        ASSERT_EQ(0, rdt_session_send_data(sa, RDT_STREAM_DATA, data.data(), data.size(), clock.now()));
        want.push_back({"msg", b->conn_id, kA, RDT_STREAM_DATA, std::move(data)});
    }
    run_for(5000);
    rdt_status_info_t info;
    rdt_session_get_status_info(sa, &info);
    ASSERT_EQ(0, info.send_queue_size[RDT_STREAM_DATA]) << "the sender counts all of them acknowledged";
    ASSERT_TRUE(session(b, kA)->held);

    channel_offline_rtc_user(b, channel_find_rtc_user(b, kA), USER_OFFLINE_QUIT, clock.now());
    SlowApplication::set_shut(false);
    want.push_back({"offline", b->conn_id, kA, USER_OFFLINE_QUIT, {}});
    want.push_back({"state", b->conn_id, kA, RDT_STATE_CLOSED, {}});
    std::vector<Event> got;
    for (auto &e : events())
        if (e.conn == b->conn_id) got.push_back(std::move(e));
    EXPECT_EQ(want, got);
    EXPECT_EQ(0u, b->n_rdt_lost);
    EXPECT_EQ(0u, service_cbq_test_rdt_bytes());
}

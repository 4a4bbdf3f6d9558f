// test-labels: rdt
// Reliable-data sessions against a fake owner (the remote user record): the handshake table, the states, the
// command limit, the stream checks, oversized and empty messages, status and statistics, and a transfer over
// the link emulator.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "huro_time.h"
#include "kcp_fixture.h"
#include "kcp_pair.h"
#include "rdt/rdt_session.h"
#include "rtc_service_cfg.h"

namespace {

using rdt_test::Bytes;

std::atomic<uint64_t> g_now_ms{1000};

void set_now(uint64_t ms)
{
    g_now_ms = ms;
}

/* What one session did through its owner. */
struct FakeOwner {
    std::vector<Bytes> outbox;
    std::vector<rdt_state_e> states;
    std::vector<std::pair<int, std::string>> msgs;
    std::vector<std::pair<rdt_event_e, std::string>> events;
    int room = -1;      /* messages it takes before it has no room (negative: unlimited) */
    int last_room = -1; /* the same for last offers (the engine is going) */
    size_t last_offers = 0;

    static FakeOwner *of(void *peer) { return static_cast<FakeOwner *>(peer); }
};

const rdt_session_owner_ops_t kOps = {
    [](void *peer, const uint8_t *p, size_t n) { FakeOwner::of(peer)->outbox.emplace_back(p, p + n); },
    [](void *peer, rdt_state_e state) { FakeOwner::of(peer)->states.push_back(state); },
    [](void *peer, rdt_stream_type_e type, const void *msg, size_t n, bool last) {
        FakeOwner *owner = FakeOwner::of(peer);
        int &room = last ? owner->last_room : owner->room;
        owner->last_offers += last ? 1 : 0;
        if (room == 0) return -1;
        if (room > 0) room--;
        owner->msgs.emplace_back(type, std::string(static_cast<const char *>(msg), n));
        return 0;
    },
    [](void *peer, rdt_event_e event, const char *reason) { FakeOwner::of(peer)->events.emplace_back(event, reason); },
};

using Event = std::pair<rdt_event_e, std::string>;

/* A session with its fake owner. */
struct Side {
    FakeOwner owner;
    rdt_session_t *s = nullptr;

    void create(bool auto_connect, uint32_t peer_uid)
    {
        rdt_session_destroy(s);
        owner = FakeOwner{};
        rdt_session_config_t config{&owner, &kOps, 1, peer_uid, "ch:1", auto_connect};
        s = rdt_session_create(&config);
    }
    ~Side() { rdt_session_destroy(s); }
    std::vector<Bytes> take()
    {
        auto out = std::move(owner.outbox);
        owner.outbox.clear();
        return out;
    }
};

Bytes handshake(uint8_t flags, uint32_t ucf)
{
    Bytes out = {1, static_cast<char>(flags), 0, 0};
    rdt_test::put32(out, ucf);
    return out;
}

void feed(Side &to, const Bytes &packet)
{
    rdt_session_on_data(to.s, reinterpret_cast<const uint8_t *>(packet.data()), packet.size());
}

class RdtSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_now(1000);
        huro_time_set_test_tick([]() -> uint64_t { return g_now_ms.load() * 1000000u; });
        service_cfg_set_net_mtu(1400);
    }
    void TearDown() override
    {
        huro_time_set_test_tick(nullptr);
        service_cfg_set_net_mtu(1400);
    }

    /* Delivers every queued packet, both ways, until none is left. */
    void pump()
    {
        for (int round = 0; round < 1000; round++) {
            auto from_a = a.take();
            auto from_b = b.take();
            if (from_a.empty() && from_b.empty()) return;
            for (const auto &p : from_a) feed(b, p);
            for (const auto &p : from_b) feed(a, p);
        }
        FAIL() << "packets never stop";
    }
    /* Advances the clock by `ms` in 20 ms timer steps, pumping between steps. */
    void run(uint64_t ms)
    {
        for (uint64_t t = 0; t < ms; t += RDT_TIMER_INTERVAL_MS) {
            set_now(g_now_ms + RDT_TIMER_INTERVAL_MS);
            rdt_session_on_timer(a.s, g_now_ms);
            rdt_session_on_timer(b.s, g_now_ms);
            pump();
        }
    }
    void connect()
    {
        set_now(1000);
        a.create(true, 2);
        set_now(2000);
        b.create(true, 1);
        pump();
        ASSERT_TRUE(rdt_session_is_connected(a.s));
        ASSERT_TRUE(rdt_session_is_connected(b.s));
    }
    /* A data packet that the side sends but nobody receives (yet). */
    std::vector<Bytes> capture_stale(Side &side)
    {
        EXPECT_EQ(send(side, RDT_STREAM_DATA, "stale"), 0);
        rdt_session_on_timer(side.s, g_now_ms + 20);
        rdt_session_on_timer(side.s, g_now_ms + 40);
        return side.take();
    }
    int send(Side &side, int type, const std::string &msg)
    {
        return rdt_session_send_data(side.s, type, msg.data(), static_cast<uint32_t>(msg.size()), g_now_ms);
    }

    Side a, b;
};

TEST_F(RdtSession, BothAutoConnectAgreeOnTheLargerCandidate)
{
    set_now(1000);
    a.create(true, 2);
    set_now(2000);
    b.create(true, 1);
    ASSERT_EQ(a.owner.outbox.size(), 1u);
    EXPECT_EQ(a.owner.outbox[0], handshake(RDT_HDR_FLAG_SYN, 1000));
    EXPECT_EQ(a.s->handshake_state, RDT_HANDSHAKE_STATE_SYN_SENT);

    auto syn_a = a.take(), syn_b = b.take();
    feed(a, syn_b[0]);
    feed(b, syn_a[0]);
    EXPECT_EQ(a.s->handshake_state, RDT_HANDSHAKE_STATE_SYN_RCVD);
    EXPECT_EQ(b.s->handshake_state, RDT_HANDSHAKE_STATE_SYN_RCVD);
    auto synack_a = a.take(), synack_b = b.take();
    ASSERT_EQ(synack_a.size(), 1u);
    EXPECT_EQ(synack_a[0], handshake(RDT_HDR_FLAG_SYN | RDT_HDR_FLAG_ACK, 1000));
    feed(a, synack_b[0]);
    feed(b, synack_a[0]);

    EXPECT_TRUE(rdt_session_is_connected(a.s));
    EXPECT_TRUE(rdt_session_is_connected(b.s));
    EXPECT_EQ(a.s->nego_UCF, 2000u);
    EXPECT_EQ(b.s->nego_UCF, 2000u);
    EXPECT_EQ(a.owner.states, std::vector<rdt_state_e>{RDT_STATE_OPENED});
    EXPECT_EQ(a.owner.events, (std::vector<Event>{{RDT_EVENT_TRY_CONNECT, "Sent-Syn"}, {RDT_EVENT_CONNECTED, ""}}));
}

TEST_F(RdtSession, PassiveSideAnswersAtOnceAndEvery400ms)
{
    a.create(true, 2);
    b.create(false, 1);
    rdt_session_on_timer(b.s, g_now_ms + 5000);
    EXPECT_TRUE(b.take().empty());
    EXPECT_EQ(b.s->handshake_state, RDT_HANDSHAKE_STATE_CLOSED);

    feed(b, a.take()[0]);
    EXPECT_EQ(b.s->handshake_state, RDT_HANDSHAKE_STATE_SYN_RCVD);
    EXPECT_EQ(b.take().size(), 1u);
    EXPECT_EQ(b.owner.events, (std::vector<Event>{{RDT_EVENT_TRY_CONNECT, "Recv-Sync"}}));

    const uint64_t t0 = g_now_ms;
    rdt_session_on_timer(b.s, t0 + 399);
    EXPECT_TRUE(b.take().empty());
    rdt_session_on_timer(b.s, t0 + 400);
    auto resent = b.take();
    ASSERT_EQ(resent.size(), 1u);
    rdt_session_on_timer(b.s, t0 + 799);
    EXPECT_TRUE(b.take().empty());
    rdt_session_on_timer(b.s, t0 + 800);
    EXPECT_EQ(b.take().size(), 1u);

    /* SYN_SENT completes on the SYN+ACK without answering; the passive side completes on the answer to its
     * next resend. */
    feed(a, resent[0]);
    EXPECT_TRUE(rdt_session_is_connected(a.s));
    EXPECT_TRUE(a.take().empty());
    rdt_session_on_timer(b.s, t0 + 1200);
    feed(a, b.take()[0]);
    feed(b, a.take()[0]);
    EXPECT_TRUE(rdt_session_is_connected(b.s));
    EXPECT_EQ(a.s->nego_UCF, b.s->nego_UCF);
}

/* On a slow path (300 ms each way) the passive side resends its SYN+ACK before the answer arrives; the surplus
 * SYN+ACKs reach sides that are already established. Answering each of them would bounce one SYN+ACK between
 * the two established sides for as long as the session lives. */
TEST_F(RdtSession, SurplusSynAcksOnASlowPathDieOut)
{
    /* lossless, and lossy (lost answers must not leave the passive side waiting for good) */
    for (const double loss : {0.0, 0.3}) {
        SCOPED_TRACE(loss);
        rdt_test::LinkEmulator link({loss, 300, 0, 0.0}, 1);
        a.create(true, 2);
        b.create(false, 1);
        uint64_t handshakes_late = 0;
        const uint64_t t0 = g_now_ms;
        for (int tick = 0; tick < 1500; tick++) { /* 30 s */
            set_now(g_now_ms + RDT_TIMER_INTERVAL_MS);
            rdt_session_on_timer(a.s, g_now_ms);
            rdt_session_on_timer(b.s, g_now_ms);
            for (int from = 0; from < 2; from++) {
                for (auto &p : (from == 0 ? a : b).take()) {
                    if ((p[1] & RDT_HDR_FLAG_SYN) != 0 && g_now_ms - t0 > 20000) handshakes_late++;
                    link.send(from, p.data(), static_cast<int>(p.size()), static_cast<uint32_t>(g_now_ms));
                }
            }
            link.deliver_due(static_cast<uint32_t>(g_now_ms), [this](int to, const char *d, int n) {
                rdt_session_on_data(to == 0 ? a.s : b.s, reinterpret_cast<const uint8_t *>(d), static_cast<size_t>(n));
            });
        }
        EXPECT_TRUE(rdt_session_is_connected(a.s));
        EXPECT_TRUE(rdt_session_is_connected(b.s));
        EXPECT_EQ(a.s->nego_UCF, b.s->nego_UCF);
        EXPECT_EQ(handshakes_late, 0u);
    }
}

TEST_F(RdtSession, ShortAndStrayPacketsAreIgnored)
{
    a.create(false, 2);
    rdt_session_on_data(nullptr, reinterpret_cast<const uint8_t *>("x"), 1);
    rdt_session_on_data(a.s, nullptr, 8);
    feed(a, Bytes(7, 2));
    EXPECT_EQ(a.s->handshake_state, RDT_HANDSHAKE_STATE_CLOSED);
    EXPECT_TRUE(a.take().empty());
}

/* A data packet that finds the handshake not established comes from a peer still established with an earlier
 * session of this side: it is answered with the session's own handshake packet, at most once per 400 ms, and the
 * state stays as it was. */
TEST_F(RdtSession, DataBeforeTheHandshakeIsAnsweredWithOwnHandshakePacket)
{
    struct Case {
        const char *name;
        bool auto_connect;
        bool syn_received;
        uint8_t answer_flags;
        rdt_handshake_state_e state;
    };
    const Case cases[] = {
        {"closed", false, false, RDT_HDR_FLAG_SYN, RDT_HANDSHAKE_STATE_CLOSED},
        {"syn sent", true, false, RDT_HDR_FLAG_SYN, RDT_HANDSHAKE_STATE_SYN_SENT},
        {"syn received", false, true, RDT_HDR_FLAG_SYN | RDT_HDR_FLAG_ACK, RDT_HANDSHAKE_STATE_SYN_RCVD},
    };
    rdt_test::Seg seg;
    seg.conv = 77;
    seg.data = "old conversation";
    const Bytes data = rdt_test::encode(seg);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_now(10000);
        a.create(c.auto_connect, 2);
        if (c.syn_received) feed(a, handshake(RDT_HDR_FLAG_SYN, 5));
        a.take();
        set_now(10400);
        const std::vector<Bytes> one{handshake(c.answer_flags, 10000)};
        feed(a, data);
        EXPECT_EQ(a.take(), one);
        feed(a, data);
        set_now(10799);
        feed(a, data);
        EXPECT_TRUE(a.take().empty()) << "within 400 ms of the answer";
        set_now(10800);
        feed(a, data);
        EXPECT_EQ(a.take(), one);
        EXPECT_EQ(a.s->handshake_state, c.state);
        EXPECT_EQ(a.owner.states, std::vector<rdt_state_e>{});
        EXPECT_TRUE(a.owner.msgs.empty());
    }
}

/* The passive side's session starts afresh (its record of the peer restarted) while the active side stays
 * established: the active side's next data packet brings the answer that makes it handshake again, and what it
 * sends after that arrives. */
TEST_F(RdtSession, ARestartedPassiveSideMakesTheEstablishedSideHandshakeAgain)
{
    set_now(1000);
    a.create(true, 2);
    set_now(2000);
    b.create(false, 1);
    pump();
    run(1000);
    ASSERT_TRUE(rdt_session_is_connected(a.s));
    ASSERT_TRUE(rdt_session_is_connected(b.s));

    set_now(30000);
    b.create(false, 1);
    a.owner = FakeOwner{};
    ASSERT_EQ(send(a, RDT_STREAM_CMD, "lost with the old conversation"), 0);
    run(2000);
    EXPECT_EQ(a.owner.states, (std::vector<rdt_state_e>{RDT_STATE_BROKEN, RDT_STATE_OPENED}));
    ASSERT_TRUE(rdt_session_is_connected(a.s));
    ASSERT_TRUE(rdt_session_is_connected(b.s));
    EXPECT_EQ(a.s->nego_UCF, b.s->nego_UCF);

    ASSERT_EQ(send(a, RDT_STREAM_CMD, "after"), 0);
    ASSERT_EQ(send(a, RDT_STREAM_DATA, "data after"), 0);
    run(500);
    EXPECT_EQ(b.owner.msgs, (std::vector<std::pair<int, std::string>>{{RDT_STREAM_CMD, "after"},
                                                                      {RDT_STREAM_DATA, "data after"}}));
}

/* A peer that stops acknowledging: once a segment reaches its dead-link count the application hears BROKEN and
 * the session handshakes again with a candidate above the old conversation; the peer, still established with it,
 * takes the new one and messages flow again. */
TEST_F(RdtSession, ADeadLinkBreaksTheSessionAndTheHandshakeStartsAgain)
{
    for (const int type : {RDT_STREAM_CMD, RDT_STREAM_DATA}) {
        SCOPED_TRACE(type);
        connect();
        const uint32_t old_conversation = a.s->nego_UCF;
        a.owner = FakeOwner{};
        ASSERT_EQ(send(a, type, "into the void"), 0);
        const uint64_t t0 = g_now_ms;
        while (a.owner.states.empty() && g_now_ms - t0 < 3600000) {
            set_now(g_now_ms + RDT_TIMER_INTERVAL_MS);
            rdt_session_on_timer(a.s, g_now_ms);
            a.take(); /* lost */
        }
        const uint64_t took = g_now_ms - t0;
        fprintf(stderr, "stream %d: dead link after %llu ms\n", type, (unsigned long long)took);
        EXPECT_EQ(a.owner.states, std::vector<rdt_state_e>{RDT_STATE_BROKEN});
        EXPECT_GT(took, 10000u) << "a slow link is not a dead one";
        EXPECT_EQ(a.s->handshake_state, RDT_HANDSHAKE_STATE_SYN_SENT);
        EXPECT_GT(a.s->host_UCF, old_conversation);
        EXPECT_EQ(a.s->streams[RDT_STREAM_CMD], nullptr);
        EXPECT_EQ(a.s->streams[RDT_STREAM_DATA], nullptr);
        EXPECT_EQ(a.owner.events, (std::vector<Event>{{RDT_EVENT_DISCONNECTED, "Dead-Link"},
                                                      {RDT_EVENT_TRY_CONNECT, "Dead-Link"}}));
        rdt_session_on_timer(a.s, g_now_ms + RDT_HANDSHAKE_RESEND_MS);
        EXPECT_EQ(a.take(), std::vector<Bytes>{handshake(RDT_HDR_FLAG_SYN, a.s->host_UCF)});

        run(2000);
        ASSERT_TRUE(rdt_session_is_connected(a.s));
        ASSERT_TRUE(rdt_session_is_connected(b.s));
        EXPECT_EQ(b.owner.states, (std::vector<rdt_state_e>{RDT_STATE_OPENED, RDT_STATE_BROKEN, RDT_STATE_OPENED}));
        ASSERT_EQ(send(a, type, "heard"), 0);
        run(200);
        ASSERT_FALSE(b.owner.msgs.empty());
        EXPECT_EQ(b.owner.msgs.back(), (std::pair<int, std::string>{type, "heard"}));
    }
}

/* Two sessions neither of which connects on its own: a stray data packet makes one answer with a SYN, the two
 * complete a handshake and then fall silent; neither answers the other's handshake packets with more of them. */
TEST_F(RdtSession, TwoPassiveSidesAndAStrayDataPacketHandshakeOnceAndFallSilent)
{
    a.create(false, 2);
    set_now(g_now_ms + 1);
    b.create(false, 1);
    rdt_test::Seg seg;
    seg.conv = 77;
    seg.data = "old conversation";
    set_now(g_now_ms + 1000);
    feed(a, rdt_test::encode(seg));
    pump();
    run(2000);
    ASSERT_TRUE(rdt_session_is_connected(a.s));
    ASSERT_TRUE(rdt_session_is_connected(b.s));
    EXPECT_EQ(a.s->nego_UCF, b.s->nego_UCF);
    size_t packets = 0;
    for (int i = 0; i < 500; i++) {
        set_now(g_now_ms + RDT_TIMER_INTERVAL_MS);
        rdt_session_on_timer(a.s, g_now_ms);
        rdt_session_on_timer(b.s, g_now_ms);
        auto from_a = a.take(), from_b = b.take();
        packets += from_a.size() + from_b.size();
        for (const auto &p : from_a) feed(b, p);
        for (const auto &p : from_b) feed(a, p);
    }
    EXPECT_EQ(packets, 0u) << "10 s after the handshake";
    EXPECT_EQ(a.s->dropped_handshakes + b.s->dropped_handshakes, 0u);
}

/* The conversation is the largest candidate, UINT32_MAX: a dead link takes the candidate round to 0, and the two
 * sides still agree on a new conversation other than the old one, over which messages flow. */
TEST_F(RdtSession, ADeadLinkAtTheTopOfTheCandidateRangeStillGetsANewConversation)
{
    set_now(0xFFFFFFFFull);
    a.create(true, 2);
    set_now(0x100000000ull + 1000);
    b.create(true, 1);
    pump();
    ASSERT_TRUE(rdt_session_is_connected(a.s));
    ASSERT_EQ(a.s->nego_UCF, 0xFFFFFFFFu);
    for (Side *dying : {&b, &a}) {
        const uint32_t old_conversation = a.s->nego_UCF;
        dying->owner.states.clear();
        ASSERT_EQ(send(*dying, RDT_STREAM_CMD, "into the void"), 0);
        const uint64_t t0 = g_now_ms;
        while (dying->owner.states.empty() && g_now_ms - t0 < 3600000) {
            set_now(g_now_ms + RDT_TIMER_INTERVAL_MS);
            rdt_session_on_timer(dying->s, g_now_ms);
            dying->take();
        }
        ASSERT_EQ(dying->owner.states, std::vector<rdt_state_e>{RDT_STATE_BROKEN});
        run(2000);
        ASSERT_TRUE(rdt_session_is_connected(a.s));
        ASSERT_TRUE(rdt_session_is_connected(b.s));
        EXPECT_EQ(a.s->nego_UCF, b.s->nego_UCF);
        EXPECT_NE(a.s->nego_UCF, old_conversation);
        b.owner.msgs.clear();
        ASSERT_EQ(send(a, RDT_STREAM_CMD, "heard"), 0);
        run(200);
        EXPECT_EQ(b.owner.msgs, (std::vector<std::pair<int, std::string>>{{RDT_STREAM_CMD, "heard"}}));
    }
}

TEST_F(RdtSession, PeerRestartBreaksReleasesAndRehandshakes)
{
    connect();
    ASSERT_EQ(send(a, RDT_STREAM_DATA, "before"), 0);
    run(100);
    ASSERT_EQ(b.owner.msgs.size(), 1u);
    ASSERT_NE(a.s->streams[RDT_STREAM_DATA], nullptr);
    /* a data packet of the old conversation, still in flight when the peer restarts */
    const auto stale = capture_stale(b);
    ASSERT_FALSE(stale.empty());

    set_now(3000); /* the restarted peer's candidate is larger: the conversation changes */
    b.create(true, 1);
    a.owner = FakeOwner{};
    feed(a, b.take()[0]);
    EXPECT_EQ(a.s->state, RDT_STATE_BROKEN);
    EXPECT_EQ(a.s->streams[RDT_STREAM_DATA], nullptr);
    EXPECT_EQ(a.s->handshake_state, RDT_HANDSHAKE_STATE_SYN_RCVD);
    EXPECT_EQ(a.owner.events, (std::vector<Event>{{RDT_EVENT_DISCONNECTED, "UCF-Change-1"},
                                                  {RDT_EVENT_TRY_CONNECT, "UCF-Change-1"}}));
    EXPECT_EQ(send(a, RDT_STREAM_CMD, "x"), -1);
    pump();
    run(500);
    EXPECT_TRUE(rdt_session_is_connected(a.s));
    EXPECT_EQ(a.s->nego_UCF, 3000u);
    EXPECT_EQ(b.s->nego_UCF, 3000u);
    EXPECT_EQ(a.owner.states, (std::vector<rdt_state_e>{RDT_STATE_BROKEN, RDT_STATE_OPENED}));

    const uint32_t dropped = a.s->dropped_packets;
    feed(a, stale[0]);
    run(100);
    EXPECT_EQ(a.s->dropped_packets, dropped + 1);
    EXPECT_TRUE(a.owner.msgs.empty());

    ASSERT_EQ(send(a, RDT_STREAM_DATA, "after"), 0);
    run(100);
    ASSERT_EQ(b.owner.msgs.size(), 1u);
    EXPECT_EQ(b.owner.msgs[0].second, "after");
}

/* The restarted peer's candidate is the smaller one: without care the conversation would stay the same and the
 * old incarnation's segments would enter the new engines. */
TEST_F(RdtSession, PeerRestartWithSmallerCandidateStillChangesTheConversation)
{
    set_now(5000);
    a.create(true, 2);
    set_now(2000);
    b.create(true, 1);
    pump();
    ASSERT_EQ(a.s->nego_UCF, 5000u);
    const auto stale = capture_stale(b);
    ASSERT_FALSE(stale.empty());

    set_now(900);
    b.create(true, 1);
    pump();
    run(500);
    ASSERT_TRUE(rdt_session_is_connected(a.s));
    ASSERT_TRUE(rdt_session_is_connected(b.s));
    EXPECT_NE(a.s->nego_UCF, 5000u);
    EXPECT_EQ(a.s->nego_UCF, b.s->nego_UCF);

    feed(a, stale[0]);
    run(100);
    EXPECT_TRUE(a.owner.msgs.empty());
}

TEST_F(RdtSession, UcfChangeWhileSynReceived)
{
    a.create(false, 2);
    feed(a, handshake(RDT_HDR_FLAG_SYN, 7));
    a.take();
    feed(a, handshake(RDT_HDR_FLAG_SYN, 9));
    EXPECT_EQ(a.s->peer_UCF, 9u);
    EXPECT_EQ(a.take().size(), 1u);
    EXPECT_EQ(a.owner.events.back(), (Event{RDT_EVENT_TRY_CONNECT, "UCF-Change-0"}));
    feed(a, handshake(RDT_HDR_FLAG_SYN, 9)); /* same candidate: answered, no change */
    EXPECT_EQ(a.take().size(), 1u);
    EXPECT_EQ(a.s->handshake_state, RDT_HANDSHAKE_STATE_SYN_RCVD);
}

TEST_F(RdtSession, BlockedAt4096SegmentsOpenedBelow2048)
{
    connect();
    int ret = 0, sent = 0;
    while ((ret = send(a, RDT_STREAM_DATA, "d")) == 0) sent++;
    EXPECT_EQ(ret, -2);
    EXPECT_EQ(sent, RDT_DATA_QUEUE_MAX);
    EXPECT_EQ(a.s->state, RDT_STATE_BLOCKED);
    EXPECT_EQ(send(a, RDT_STREAM_DATA, "d"), -1);
    EXPECT_EQ(send(a, RDT_STREAM_CMD, "c"), 0);

    rdt_status_info_t info;
    rdt_session_get_status_info(a.s, &info);
    EXPECT_EQ(info.state, RDT_STATE_BLOCKED);
    EXPECT_EQ(info.send_queue_size[RDT_STREAM_DATA], RDT_DATA_QUEUE_MAX);

    while (a.s->state == RDT_STATE_BLOCKED) {
        ASSERT_LT(g_now_ms.load(), 600000u);
        run(20);
    }
    EXPECT_LT(a.s->streams[RDT_STREAM_DATA]->nsnd_que, static_cast<uint32_t>(RDT_DATA_QUEUE_OPEN));
    EXPECT_GE(a.s->streams[RDT_STREAM_DATA]->nsnd_que + 128, static_cast<uint32_t>(RDT_DATA_QUEUE_OPEN));
    EXPECT_EQ(a.owner.states, (std::vector<rdt_state_e>{RDT_STATE_OPENED, RDT_STATE_BLOCKED, RDT_STATE_OPENED}));
}

TEST_F(RdtSession, PendingAroundARejoin)
{
    a.create(false, 2);
    rdt_session_set_pending(a.s, true); /* not established: untouched */
    EXPECT_EQ(a.s->state, RDT_STATE_CLOSED);
    connect();
    rdt_session_set_pending(a.s, true);
    EXPECT_EQ(a.s->state, RDT_STATE_PENDING);
    EXPECT_EQ(send(a, RDT_STREAM_CMD, "c"), -1);
    EXPECT_EQ(send(a, RDT_STREAM_DATA, "d"), -1);
    rdt_session_set_pending(a.s, false);
    EXPECT_EQ(a.s->state, RDT_STATE_OPENED);
    EXPECT_EQ(send(a, RDT_STREAM_CMD, "c"), 0);
    EXPECT_EQ(a.owner.states, (std::vector<rdt_state_e>{RDT_STATE_OPENED, RDT_STATE_PENDING, RDT_STATE_OPENED}));
}

TEST_F(RdtSession, HundredCommandsPerSecond)
{
    connect();
    const uint64_t t0 = g_now_ms;
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(rdt_session_send_data(a.s, RDT_STREAM_CMD, "c", 1, t0 + static_cast<uint64_t>(i) * 9), 0) << i;
    EXPECT_EQ(rdt_session_send_data(a.s, RDT_STREAM_CMD, "c", 1, t0 + 999), -3);
    EXPECT_EQ(rdt_session_send_data(a.s, RDT_STREAM_DATA, "d", 1, t0 + 999), 0); /* data is not limited */
    EXPECT_EQ(rdt_session_send_data(a.s, RDT_STREAM_CMD, "c", 1, t0 + 1000), 0);
}

TEST_F(RdtSession, UnknownStreamsAreRefusedAndDropped)
{
    connect();
    EXPECT_EQ(send(a, 2, "x"), -1);
    EXPECT_EQ(rdt_session_send_data(nullptr, RDT_STREAM_CMD, "x", 1, 0), -1);
    for (uint8_t type : {2, 15}) {
        rdt_test::Seg seg;
        seg.conv = a.s->nego_UCF;
        seg.type_byte = type;
        feed(a, rdt_test::encode(seg));
    }
    EXPECT_EQ(a.s->dropped_packets, 2u);
    EXPECT_EQ(a.s->streams[RDT_STREAM_CMD], nullptr);
    EXPECT_EQ(a.s->streams[RDT_STREAM_DATA], nullptr);
}

TEST_F(RdtSession, EngineMtuFollowsTheNetworkMtu)
{
    service_cfg_set_net_mtu(576);
    EXPECT_EQ(rdt_session_data_msg_max(), 59690u);
    connect();
    std::string msg(59691, 'm');
    EXPECT_EQ(send(a, RDT_STREAM_DATA, msg), -1);
    msg.pop_back();
    EXPECT_EQ(send(a, RDT_STREAM_DATA, msg), 0);
    EXPECT_EQ(a.s->streams[RDT_STREAM_DATA]->mtu, 498u);
    EXPECT_EQ(a.s->streams[RDT_STREAM_DATA]->mss, 470u);
    run(2000);
    ASSERT_EQ(b.owner.msgs.size(), 1u);
    EXPECT_EQ(b.owner.msgs[0].second, msg);

    service_cfg_set_net_mtu(1139);
    EXPECT_EQ(rdt_session_data_msg_max(), 131072u);
    service_cfg_set_net_mtu(1138);
    EXPECT_LT(rdt_session_data_msg_max(), 131072u);
    service_cfg_set_net_mtu(1500);
    std::string big(131073, 'b');
    EXPECT_EQ(send(a, RDT_STREAM_DATA, big), -1); /* longer than the peer's receive buffer */
}

/* A foreign peer may send a message larger than the receive buffer: it is drained and dropped, and the stream
 * goes on. */
TEST_F(RdtSession, OversizedMessageIsDroppedWithoutWedgingTheStream)
{
    connect();
    ikcpcb *foreign = ikcp_create(b.s->nego_UCF, &b);
    foreign->output = [](const char *buf, int len, ikcpcb *, void *user) {
        rdt_session_on_data(static_cast<Side *>(user)->s, reinterpret_cast<const uint8_t *>(buf), static_cast<size_t>(len));
        return 0;
    };
    foreign->version = 1;
    foreign->msgtype = RDT_STREAM_DATA;
    ikcp_setmtu(foreign, 1500 - RDT_MTU_OVERHEAD);
    ikcp_nodelay(foreign, 1, 20, 2, 1);
    ikcp_wndsize(foreign, 256, 256);
    std::string huge(127 * 1394, 'h');
    ASSERT_EQ(ikcp_send(foreign, huge.data(), static_cast<int>(huge.size())), 0);
    ASSERT_EQ(ikcp_send(foreign, "next", 4), 0);
    for (int i = 0; i < 20; i++) {
        set_now(g_now_ms + 20);
        ikcp_update(foreign, static_cast<uint32_t>(g_now_ms));
        rdt_session_on_timer(b.s, g_now_ms);
        for (const auto &p : b.take()) ikcp_input(foreign, p.data(), static_cast<long>(p.size()));
    }
    EXPECT_EQ(b.s->dropped_oversize_msgs, 1u);
    ASSERT_EQ(b.owner.msgs.size(), 1u);
    EXPECT_EQ(b.owner.msgs[0].second, "next");
    ikcp_release(foreign);
}

TEST_F(RdtSession, EmptyMessagesAreDelivered)
{
    connect();
    ASSERT_EQ(send(a, RDT_STREAM_DATA, ""), 0);
    ASSERT_EQ(send(a, RDT_STREAM_DATA, "after empty"), 0);
    ASSERT_EQ(send(a, RDT_STREAM_CMD, ""), 0);
    run(200);
    ASSERT_EQ(b.owner.msgs.size(), 3u);
    EXPECT_EQ(b.owner.msgs[0], (std::pair<int, std::string>{RDT_STREAM_CMD, ""}));
    EXPECT_EQ(b.owner.msgs[1], (std::pair<int, std::string>{RDT_STREAM_DATA, ""}));
    EXPECT_EQ(b.owner.msgs[2], (std::pair<int, std::string>{RDT_STREAM_DATA, "after empty"}));
}

/* 20,000 handshake packets in 10 s with a new candidate in every SYN: whatever the session's state, the peer gets
 * only a few answers, state changes and reports per second; afterwards the real peer still connects. */
TEST_F(RdtSession, AFloodOfNewCandidatesGetsFewAnswersStatesAndReports)
{
    struct Case {
        const char *name;
        bool established; /* else the flood meets a passive session */
        bool alternate;   /* each SYN followed by a SYN+ACK with its candidate */
    };
    const Case cases[] = {
        {"established, SYNs", true, false},
        {"established, SYN and SYN+ACK in turn", true, true},
        {"passive, SYNs", false, false},
        {"passive, SYN and SYN+ACK in turn", false, true},
    };
    constexpr int kPackets = 20000;
    constexpr uint64_t kFloodMs = 10000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.established) {
            connect();
        } else {
            a.create(false, 2);
        }
        a.take();
        a.owner = FakeOwner{};
        const uint64_t t0 = g_now_ms;
        size_t answers = 0;
        for (int i = 0; i < kPackets; i++) {
            const uint64_t now = t0 + uint64_t(i) * kFloodMs / kPackets;
            if (now != g_now_ms) {
                set_now(now);
                if (now % RDT_TIMER_INTERVAL_MS == 0) rdt_session_on_timer(a.s, now);
            }
            const uint32_t candidate = 1000000 + uint32_t(i / (c.alternate ? 2 : 1));
            feed(a, handshake(c.alternate && i % 2 == 1 ? RDT_HDR_FLAG_SYN | RDT_HDR_FLAG_ACK : RDT_HDR_FLAG_SYN,
                              candidate));
            answers += a.take().size();
        }
        const uint64_t seconds = kFloodMs / 1000 + 1;
        /* The session's own resends every 400 ms come on top of the answers. */
        EXPECT_LE(answers, (RDT_HANDSHAKE_ACTIONS_MAX + 3) * seconds);
        EXPECT_LE(a.owner.states.size(), RDT_HANDSHAKE_ACTIONS_MAX * seconds);
        EXPECT_LE(a.owner.events.size(), 2 * RDT_HANDSHAKE_ACTIONS_MAX * seconds);
        EXPECT_GT(a.s->dropped_handshakes, uint32_t(kPackets) / 2);
        fprintf(stderr, "%s: %zu answers, %zu states, %zu reports, %u dropped\n", c.name, answers,
                a.owner.states.size(), a.owner.events.size(), a.s->dropped_handshakes);

        set_now(g_now_ms + 2000);
        b.create(true, 1);
        run(2000);
        EXPECT_TRUE(rdt_session_is_connected(a.s));
        EXPECT_TRUE(rdt_session_is_connected(b.s));
        EXPECT_EQ(a.s->nego_UCF, b.s->nego_UCF);
    }
}

/* A message the owner has no room for stays with the session: it goes first once there is room, nothing is
 * taken behind it meanwhile, and the streams stay in order. */
TEST_F(RdtSession, MessagesTheOwnerHasNoRoomForWaitInOrder)
{
    connect();
    b.owner.room = 2;
    for (int i = 0; i < 6; i++) {
        ASSERT_EQ(send(a, RDT_STREAM_DATA, "data " + std::to_string(i)), 0);
        ASSERT_EQ(send(a, RDT_STREAM_CMD, "cmd " + std::to_string(i)), 0);
    }
    run(200);
    ASSERT_EQ(b.owner.msgs.size(), 2u);
    EXPECT_TRUE(b.s->held);
    run(200);
    EXPECT_EQ(b.owner.msgs.size(), 2u) << "nothing while there is no room";

    b.owner.room = 1;
    run(20);
    EXPECT_EQ(b.owner.msgs.size(), 3u) << "the held message alone";
    b.owner.room = -1;
    run(200);
    EXPECT_FALSE(b.s->held);
    std::vector<std::string> cmds, data;
    for (const auto &[type, text] : b.owner.msgs) (type == RDT_STREAM_CMD ? cmds : data).push_back(text);
    EXPECT_EQ(cmds, (std::vector<std::string>{"cmd 0", "cmd 1", "cmd 2", "cmd 3", "cmd 4", "cmd 5"}));
    EXPECT_EQ(data, (std::vector<std::string>{"data 0", "data 1", "data 2", "data 3", "data 4", "data 5"}));
}

/* Messages the receiving engine acknowledged while its owner had no room: the sender's queue is empty, so they count
 * as received there. They reach the owner as last offers when the engines go (the session ends, or the peer
 * restarted); what the owner cannot take even then is counted as lost. */
TEST_F(RdtSession, AcknowledgedMessagesReachTheOwnerBeforeTheirEngineGoes)
{
    struct Case {
        const char *name;
        int last_room;
        bool restart; /* the peer restarts (else the session is destroyed) */
    };
    const Case cases[] = {
        {"session destroyed", -1, false},
        {"peer restarted", -1, true},
        {"no room even for last offers", 10, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        connect();
        b.owner.room = 0;
        b.owner.last_room = c.last_room;
        std::vector<std::pair<int, std::string>> sent;
        for (int i = 0; i < 50; i++) {
            sent.emplace_back(i % 5 == 0 ? RDT_STREAM_CMD : RDT_STREAM_DATA, std::string(1000, char('a' + i % 26)));
            sent.back().second += std::to_string(i);
            ASSERT_EQ(send(a, sent.back().first, sent.back().second), 0);
        }
        run(2000);
        rdt_status_info_t info;
        rdt_session_get_status_info(a.s, &info);
        EXPECT_EQ(info.send_queue_size[RDT_STREAM_CMD] + info.send_queue_size[RDT_STREAM_DATA], 0)
            << "every message acknowledged";
        ASSERT_TRUE(b.owner.msgs.empty());

        if (c.restart) {
            set_now(g_now_ms + 5000);
            a.create(true, 2);
            feed(b, a.take()[0]);
            EXPECT_EQ(b.s->state, RDT_STATE_BROKEN);
        } else {
            rdt_session_deliver_received(b.s);
        }
        /* Commands first: the first command is the message held. */
        std::vector<std::pair<int, std::string>> want;
        for (int type : {RDT_STREAM_CMD, RDT_STREAM_DATA})
            for (const auto &m : sent)
                if (m.first == type) want.push_back(m);
        if (c.last_room >= 0) want.resize(static_cast<size_t>(c.last_room));
        EXPECT_EQ(b.owner.msgs, want);
        EXPECT_EQ(b.owner.last_offers, 50u);
        EXPECT_EQ(b.s->lost_msgs, 50u - want.size());
        rdt_session_destroy(b.s);
        b.s = nullptr;
        EXPECT_EQ(b.owner.last_offers, 50u) << "nothing left for the end";
    }
}

TEST_F(RdtSession, StatusInfoAndStatistics)
{
    connect();
    rdt_status_info_t info;
    rdt_session_get_status_info(a.s, &info);
    EXPECT_EQ(info.conn_id, 1u);
    EXPECT_EQ(info.peer_uid, 2u);
    EXPECT_EQ(info.state, RDT_STATE_OPENED);
    EXPECT_EQ(info.send_queue_size[RDT_STREAM_CMD], 0);

    rdt_stream_stat_t cmd{}, data{};
    ASSERT_EQ(send(a, RDT_STREAM_DATA, std::string(3000, 'x')), 0);
    ASSERT_EQ(send(a, RDT_STREAM_CMD, "hello"), 0);
    rdt_session_get_status_info(a.s, &info);
    EXPECT_EQ(info.send_queue_size[RDT_STREAM_DATA], 3);
    EXPECT_EQ(info.send_queue_size[RDT_STREAM_CMD], 1);
    rdt_session_statistic(a.s, &cmd, &data, g_now_ms); /* first call: starts the interval */
    EXPECT_EQ(data.send_pkts, 0u);
    EXPECT_TRUE(a.s->stats[RDT_STREAM_DATA].inter.is_set);
    ASSERT_EQ(send(a, RDT_STREAM_DATA, std::string(4000, 'y')), 0);
    run(1000);
    rdt_session_statistic(a.s, &cmd, &data, g_now_ms);
    EXPECT_EQ(data.input_pkts, 4u);
    EXPECT_EQ(data.input_bytes, 4000u);
    EXPECT_EQ(data.input_kbps, 32u); /* 4000 bytes over 1000 ms */
    EXPECT_EQ(data.send_pkts, 7u);   /* the first message's 3 segments went out in this interval too */
    EXPECT_EQ(data.send_loss, 0u);
    EXPECT_GE(data.send_cwnd, 2u);
    EXPECT_EQ(cmd.send_pkts, 1u);

    rdt_stream_stat_t b_cmd{}, b_data{};
    rdt_session_statistic(b.s, &b_cmd, &b_data, g_now_ms);
    set_now(g_now_ms + 60000); /* beyond 50 s: nothing copied */
    b_data.deli_pkts = 12345;
    rdt_session_statistic(b.s, &b_cmd, &b_data, g_now_ms);
    EXPECT_EQ(b_data.deli_pkts, 12345u);
}

/* On a link that only retransmits, the loss figure (retransmissions per new segment, in percent) passes what its
 * 16 bits hold: it saturates instead of wrapping to a small number. */
TEST_F(RdtSession, LossFigureSaturates)
{
    connect();
    ASSERT_EQ(send(a, RDT_STREAM_DATA, "x"), 0);
    rdt_stream_stat_t cmd{}, data{};
    rdt_session_statistic(a.s, &cmd, &data, g_now_ms);
    struct Case {
        uint32_t send_pkts, send_retx_pkts;
        uint16_t loss;
    };
    for (const Case &c : {Case{1001, 1000, 65535}, Case{656, 655, 65500}, Case{200, 100, 100}}) {
        a.s->streams[RDT_STREAM_DATA]->stat.send_pkts = c.send_pkts;
        a.s->streams[RDT_STREAM_DATA]->stat.send_retx_pkts = c.send_retx_pkts;
        set_now(g_now_ms + 1000);
        rdt_session_statistic(a.s, &cmd, &data, g_now_ms);
        EXPECT_EQ(data.send_loss, c.loss) << c.send_retx_pkts << "/" << (c.send_pkts - c.send_retx_pkts);
    }
}

/* Both streams over a lossy, reordering link: every message arrives in order, intact, once. */
TEST_F(RdtSession, StreamsOverALossyLink)
{
    rdt_test::LinkEmulator link({0.10, 25, 10, 0.01}, 99);
    connect();
    std::vector<std::string> data_sent, cmd_sent;
    std::mt19937 rng(7);
    uint32_t next_data = 0, next_cmd = 0;
    for (int tick = 0; tick < 15000 && (b.owner.msgs.size() < 400); tick++) {
        if (next_data < 200 && a.s->state == RDT_STATE_OPENED) {
            std::string msg(std::uniform_int_distribution<int>(1, 20000)(rng), static_cast<char>('a' + next_data % 26));
            msg += std::to_string(next_data);
            if (send(a, RDT_STREAM_DATA, msg) == 0) {
                data_sent.push_back(msg);
                next_data++;
            }
        }
        if (next_cmd < 200 && tick % 3 == 0) {
            std::string msg = "cmd " + std::to_string(next_cmd);
            if (send(a, RDT_STREAM_CMD, msg) == 0) {
                cmd_sent.push_back(msg);
                next_cmd++;
            }
        }
        set_now(g_now_ms + 20);
        rdt_session_on_timer(a.s, g_now_ms);
        rdt_session_on_timer(b.s, g_now_ms);
        for (auto &p : a.take()) link.send(0, p.data(), static_cast<int>(p.size()), static_cast<uint32_t>(g_now_ms));
        for (auto &p : b.take()) link.send(1, p.data(), static_cast<int>(p.size()), static_cast<uint32_t>(g_now_ms));
        link.deliver_due(static_cast<uint32_t>(g_now_ms), [this](int to, const char *d, int n) {
            rdt_session_on_data(to == 0 ? a.s : b.s, reinterpret_cast<const uint8_t *>(d), static_cast<size_t>(n));
        });
    }
    std::vector<std::string> data_got, cmd_got;
    for (const auto &m : b.owner.msgs) (m.first == RDT_STREAM_DATA ? data_got : cmd_got).push_back(m.second);
    EXPECT_EQ(data_got, data_sent);
    EXPECT_EQ(cmd_got, cmd_sent);
    EXPECT_EQ(data_sent.size(), 200u);
    EXPECT_EQ(cmd_sent.size(), 200u);
    EXPECT_GT(link.counters(0).lost, 0u);
}

}  // namespace

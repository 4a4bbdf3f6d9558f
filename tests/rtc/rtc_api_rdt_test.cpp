// The reliable-data calls against a running service whose channel is joined and knows one remote user: the
// results that depend on the peer's session (-8, -9, -10, -11), what reaches the session, the status record.
// The session's state is set on the service thread; its packets go to a test sender that drops them.
// test-labels: tsan
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "huro_time.h"
#include "rdt/rdt_session.h"
#include "rtc_channel.h"
#include "rtc_service.h"
#include "rtc_user.h"
#include "rtc_user_rdt.h"
#include "service_fixture.h"
#include "velmo_rtc_api.h"

using velmo_test::on_service;
using velmo_test::quiet_options;

namespace {

// kPeer becomes a known peer with a reliable-data session. kOfflinePeer becomes known and is then
// taken offline. Together with an unknown uid such as 99, they cover the peers that have no
// session.
constexpr uint32_t kPeer = 22, kOfflinePeer = 23;

// Each test starts with a running service and one connection whose channel is joined as uid 11.
// Peer 22 is online with a session and peer 23 is offline, so every test begins from the same peer
// layout.
class ApiRdt : public ::testing::Test {
   protected:
    void SetUp() override
    {
        // The fail step is set before init, so the service starts without its own network
        // subscription. TearDown sets it back to NONE for later tests.
        service_test_fail_step(SERVICE_TEST_FAIL_NET_SUBSCRIBE);
        // This sender discards every packet. Queue counts therefore change only through what the
        // API accepts during a test.
        rtc_user_rdt_test_set_sender([](rtc_channel_t *, uint32_t, const uint8_t *, size_t) {});
        rtc_service_option_t opt = quiet_options();
        static const velmo_rtc_event_handler_t h{};
        ASSERT_EQ(0, velmo_rtc_init("app0123456789", &h, &opt));
        ASSERT_EQ(0, velmo_rtc_create_connection(&conn_));
        // The channel is changed on the service thread. channel_get_rtc_user hands back a user for
        // a uid the channel did not know yet, while the helpers below use channel_find_rtc_user,
        // which only looks one up.
        with_channel([](rtc_channel_t *ch) {
            ch->uid = 11;
            channel_set_state(ch, cst_joined);
            ASSERT_NE(nullptr, channel_get_rtc_user(ch, kPeer));
            rtc_user_t *gone = channel_get_rtc_user(ch, kOfflinePeer);
            ASSERT_NE(nullptr, gone);
            // Taking uid 23 offline with USER_OFFLINE_QUIT keeps it known but without a session.
            // The -8 checks at the end of the first test depend on this.
            channel_offline_rtc_user(ch, gone, USER_OFFLINE_QUIT, huro_tick_now());
        });
    }
    void TearDown() override
    {
        // The service is shut down first and the test hooks are reset afterwards, so the next test
        // starts from default hooks.
        velmo_rtc_fini();
        rtc_user_rdt_test_set_sender(nullptr);
        service_test_fail_step(SERVICE_TEST_FAIL_NONE);
    }
    void with_channel(const std::function<void(rtc_channel_t *)> &fn)
    {
        // Runs fn on the service thread with this test's channel. The outer ASSERT fails the test
        // if on_service itself does not return 0, whereas an ASSERT inside fn only returns from
        // fn.
        ASSERT_EQ(0, on_service([&](rtc_service_t *s) { fn(service_find_channel_by_conn_id(s, conn_)); }));
    }
    void with_session(const std::function<void(rdt_session_t *)> &fn)
    {
        // Fails the test when the peer or its session is missing, so fn never receives a null
        // session.
        with_channel([&](rtc_channel_t *ch) {
            rtc_user_t *u = channel_find_rtc_user(ch, kPeer);
            ASSERT_NE(nullptr, u);
            ASSERT_NE(nullptr, u->rdt_session);
            fn(u->rdt_session);
        });
    }
    void set(rdt_handshake_state_e handshake, rdt_state_e state)
    {
        // Both fields are written in one service-thread step without any handshake, so a test can
        // reach any pairing, including ones no handshake would produce.
        with_session([&](rdt_session_t *s) {
            s->handshake_state = handshake;
            s->state = state;
        });
    }
    int send(rdt_stream_type_e type, size_t len)
    {
        // The payload is len bytes of 0x5A, kept in a member so the buffer stays alive across the
        // call. With len 0 the vector is empty.
        payload_.assign(len, 0x5A);
        return velmo_rtc_send_rdt_msg(conn_, kPeer, type, payload_.data(), len);
    }
    uint32_t queued(rdt_stream_type_e type)
    {
        uint32_t n = 0;
        // Reads the count waiting on the stream's send queue. A stream the session has not created
        // yet counts as 0.
        with_session([&](rdt_session_t *s) { n = s->streams[type] != nullptr ? s->streams[type]->nsnd_que : 0; });
        return n;
    }

    connection_id_t conn_ = 0;
    std::vector<uint8_t> payload_;
};

TEST_F(ApiRdt, ResultsByTheSessionsState)
{
    struct Case {
        const char *name;
        rdt_handshake_state_e handshake;
        rdt_state_e state;
        int cmd, data;
    };
    // The cases share one session, each overwriting the state of the one before. A command of 256
    // bytes is the largest the command stream takes, and a data message of 1000 bytes is far below
    // the data limit.
    const Case cases[] = {
        {"no handshake yet", RDT_HANDSHAKE_STATE_CLOSED, RDT_STATE_CLOSED, -9, -9},
        {"syn sent", RDT_HANDSHAKE_STATE_SYN_SENT, RDT_STATE_CLOSED, -9, -9},
        {"syn received after a restart", RDT_HANDSHAKE_STATE_SYN_RCVD, RDT_STATE_BROKEN, -9, -9},
        {"open", RDT_HANDSHAKE_STATE_ESTABLISHED, RDT_STATE_OPENED, 0, 0},
        {"blocked: commands pass", RDT_HANDSHAKE_STATE_ESTABLISHED, RDT_STATE_BLOCKED, 0, -10},
        {"pending", RDT_HANDSHAKE_STATE_ESTABLISHED, RDT_STATE_PENDING, -9, -9},
        {"broken", RDT_HANDSHAKE_STATE_ESTABLISHED, RDT_STATE_BROKEN, -9, -9},
        {"established but closed", RDT_HANDSHAKE_STATE_ESTABLISHED, RDT_STATE_CLOSED, -9, -9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set(c.handshake, c.state);
        // The count is taken per case, so messages accepted in earlier cases do not change the
        // expected growth.
        const uint32_t data_before = queued(RDT_STREAM_DATA);
        EXPECT_EQ(c.cmd, send(RDT_STREAM_CMD, 256));
        EXPECT_EQ(c.data, send(RDT_STREAM_DATA, 1000));
        // For example, in "open" the data send returns 0 and the queue grows by one. In "blocked"
        // it returns -10 and the queue stays at data_before.
        EXPECT_EQ(data_before + (c.data == 0 ? 1 : 0), queued(RDT_STREAM_DATA)) << "only a sent message is queued";
    }
    // Peers without a session: unknown, or known but offline.
    EXPECT_EQ(-8, velmo_rtc_send_rdt_msg(conn_, 99, RDT_STREAM_CMD, "x", 1));
    // A known but offline peer gets the same -8 as an unknown one, and the status call reports it
    // the same way.
    EXPECT_EQ(-8, velmo_rtc_send_rdt_msg(conn_, kOfflinePeer, RDT_STREAM_CMD, "x", 1));
    rdt_status_info_t info{};
    EXPECT_EQ(-8, velmo_rtc_get_rdt_status_info(conn_, kOfflinePeer, &info));
}

TEST_F(ApiRdt, The101stCommandInASecondIsRefused)
{
    set(RDT_HANDSHAKE_STATE_ESTABLISHED, RDT_STATE_OPENED);
    // 100 commands of 10 bytes each all succeed within the same second's window.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(0, send(RDT_STREAM_CMD, 10)) << i;
    // A second is far longer than these calls take, even under sanitizers.
    EXPECT_EQ(-11, send(RDT_STREAM_CMD, 10));
    // After the refused 101st command, the data stream still takes a message, which shows the rate
    // limit applies to commands only.
    EXPECT_EQ(0, send(RDT_STREAM_DATA, 10)) << "the limit is the command stream's";
    // Exactly 100 commands are queued: the refused 101st never reached the queue.
    EXPECT_EQ(100u, queued(RDT_STREAM_CMD));
}

TEST_F(ApiRdt, AFullDataQueueBlocksAndLaterDataIsRefusedBeforeTheSession)
{
    set(RDT_HANDSHAKE_STATE_ESTABLISHED, RDT_STATE_OPENED);
    // big is the largest data message the session accepts, so each send fills as many segments as
    // one message can.
    const size_t big = rdt_session_data_msg_max();
    // Sends of that size repeat until the first non-zero result, and sent counts the accepted
    // ones.
    int sent = 0, r = 0;
    while ((r = send(RDT_STREAM_DATA, big)) == 0) ++sent;
    EXPECT_EQ(-10, r);
    uint32_t mss = 0;
    with_session([&](rdt_session_t *s) {
        EXPECT_EQ(RDT_STATE_BLOCKED, s->state);
        mss = s->streams[RDT_STREAM_DATA]->mss;
    });
    // per_msg is the number of segments one message takes, rounded up. For example, big 3000 with
    // mss 1000 gives 3, and big 3001 gives 4.
    const uint32_t per_msg = uint32_t((big + mss - 1) / mss);
    // Only whole messages fit. For example, a queue bound of 100 segments with 4 per message
    // accepts 25 sends, and the 26th gets -10.
    EXPECT_EQ(uint32_t(RDT_DATA_QUEUE_MAX) / per_msg, uint32_t(sent));
    const uint32_t full = queued(RDT_STREAM_DATA);
    // Once the stream is blocked, even a 1-byte message is refused and the queue count is
    // unchanged.
    EXPECT_EQ(-10, send(RDT_STREAM_DATA, 1));
    EXPECT_EQ(full, queued(RDT_STREAM_DATA));
    // The command stream still accepts while data is blocked. This single command is the 1 the
    // status record shows below.
    EXPECT_EQ(0, send(RDT_STREAM_CMD, 1));

    // The status record mirrors the session. The receive queues stay 0 because no packet ever
    // arrives.
    rdt_status_info_t info{};
    ASSERT_EQ(0, velmo_rtc_get_rdt_status_info(conn_, kPeer, &info));
    EXPECT_EQ(conn_, info.conn_id);
    EXPECT_EQ(kPeer, info.peer_uid);
    EXPECT_EQ(RDT_STATE_BLOCKED, info.state);
    EXPECT_EQ(1, info.send_queue_size[RDT_STREAM_CMD]);
    EXPECT_EQ(int(full), info.send_queue_size[RDT_STREAM_DATA]);
    EXPECT_EQ(0, info.recv_queue_size[RDT_STREAM_CMD]);
    EXPECT_EQ(0, info.recv_queue_size[RDT_STREAM_DATA]);
}

// A peer that stays online but never acknowledges: commands queue up to a bound, then are refused, and the
// data stream is not marked blocked by it.
TEST_F(ApiRdt, TheCommandQueueIsBounded)
{
    set(RDT_HANDSHAKE_STATE_ESTABLISHED, RDT_STATE_OPENED);
    // RDT_CMD_QUEUE_MAX commands are sent, and at every 100th the rate window is moved back so the
    // -11 limit never applies.
    for (uint32_t i = 0; i < RDT_CMD_QUEUE_MAX; ++i) {
        // Each second's window takes 100: move the window instead of waiting.
        if (i % 100 == 0) with_session([](rdt_session_t *s) { s->last_cmd_check_at = 0; });
        ASSERT_EQ(0, send(RDT_STREAM_CMD, 16)) << i;
    }
    // The window is moved once more, so the next refusal comes from the queue bound (-1) and not
    // from the rate limit (-11).
    with_session([](rdt_session_t *s) { s->last_cmd_check_at = 0; });
    EXPECT_EQ(-1, send(RDT_STREAM_CMD, 16));
    EXPECT_EQ(uint32_t(RDT_CMD_QUEUE_MAX), queued(RDT_STREAM_CMD));
    // A full command queue leaves the session OPENED, whereas a full data queue turns it BLOCKED.
    with_session([](rdt_session_t *s) { EXPECT_EQ(RDT_STATE_OPENED, s->state); });
}

}  // namespace

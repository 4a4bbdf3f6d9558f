// The drem transport of a channel over real UDP on 127.0.0.1: datagrams from the server in use keep the
// session alive, datagrams from anyone else do not, and the token renewal leaves eleven requests.
// test-labels: tsan
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>

#include "../service_fixture.h"
#include "channel_fixture.h"
#include "huro_mm.h"
#include "huro_mpq_timer.h"
#include "rtc_channel_drem.h"
#include "rtc_channel_join.h"
#include "rtc_channel_timer.h"
#include "transport/rtc_transport.h"
#include "udp_peer.h"
#include "velmo_rtc_api.h"

using namespace channel_test;
using velmo_test::eventually;
using velmo_test::on_service;
using velmo_test::quiet_options;

namespace {

struct udp_socket : velmo_test::loopback_udp {
    // Builds an IPv4 loopback address with the port in network byte order, as sendto expects.
    void send_to(uint16_t to_port, const std::vector<uint8_t> &bytes) const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to_port);
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    // URIs of the datagrams that arrive within `ms`.
    std::vector<uint16_t> receive_for(int ms) const
    {
        std::vector<uint16_t> uris;
        // poll waits up to ms again before each datagram, so the loop ends only after a quiet gap
        // of ms.
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, ms) > 0) {
            uint8_t buf[2048];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            // Datagrams shorter than six bytes are skipped; the URI is read little-endian from
            // bytes 4 and 5, e.g. 0x9d then 0x00 gives 157.
            if (n >= 6) uris.push_back(uint16_t(buf[4] | buf[5] << 8));
        }
        return uris;
    }
};

class DremUdp : public ::testing::Test {
   protected:
    void SetUp() override
    {
        // The network subscription step is made to fail, so the service does not watch the
        // network.
        service_test_fail_step(SERVICE_TEST_FAIL_NET_SUBSCRIBE);
        rtc_service_option_t opt = quiet_options();
        static const velmo_rtc_event_handler_t h{};
        ASSERT_EQ(0, velmo_rtc_init("app0123456789", &h, &opt));
        ASSERT_EQ(0, velmo_rtc_create_connection(&conn_));
        // Everything below runs on the service thread with this connection's channel, which is
        // made to look joined to a drem server listening on server_'s port.
        with_channel([this](rtc_channel_t *ch) {
            ASSERT_EQ(0, channel_join_prepare(ch, huro_strdup("c1"), huro_strdup("5"), nullptr, 0, nullptr));
            velmo_test::connect_to_loopback_drem(ch, server_.port);
            // An ASSERT failing inside the helper only returns from the helper, so this check
            // stops setup before it reads a transport that may not exist.
            if (::testing::Test::HasFatalFailure()) return;
            // The channel's own local UDP port, which both server_ and strangers send to.
            local_port_ = ntohs(transport_get_src_addr(ch->trans)->in.sin_port);
            // 77 is the value that the server's frames in the tests carry in their body.
            ch->cid = 77;
            channel_set_state(ch, cst_joined);
            // A small nonzero deadline: the tests read a kept-alive session from this value rising
            // above 1.
            ch->drem_timeout_at = 1;
            // Every periodic joined-state job is put off to UINT64_MAX, so ticks send nothing to
            // server_ but what a test causes.
            ch->next_ping_should_at = ch->next_broadcast_self_state_at = UINT64_MAX;
            ch->next_statistic_update_at = ch->next_kovra_mirta_at = UINT64_MAX;
            ch->next_kovra_counter_at_per_6s = ch->next_kovra_counter_at_per_2s = UINT64_MAX;
            ch->should_report_next_billing_at = UINT64_MAX;
        });
    }
    void TearDown() override
    {
        velmo_rtc_fini();
        service_test_fail_step(SERVICE_TEST_FAIL_NONE);
    }
    // Runs fn on the service thread through on_service with this connection's channel; a failing
    // on_service fails the calling test.
    void with_channel(const std::function<void(rtc_channel_t *)> &fn)
    {
        ASSERT_EQ(0, on_service([&](rtc_service_t *s) { fn(service_find_channel_by_conn_id(s, conn_)); }));
    }
    // Reads the transport's count of dropped foreign datagrams on the service thread, or 0 when
    // the channel has no transport.
    uint64_t foreign_dropped()
    {
        uint64_t n = 0;
        with_channel([&](rtc_channel_t *ch) { n = ch->trans != nullptr ? ch->trans->m_foreign_dropped : 0; });
        return n;
    }
    huro_ts_t timeout_at()
    {
        huro_ts_t t = 0;
        with_channel([&](rtc_channel_t *ch) { t = ch->drem_timeout_at; });
        return t;
    }
    connection_id_t conn_ = 0;
    udp_socket server_;
    uint16_t local_port_ = 0;
};

TEST_F(DremUdp, OnlyTheServerInUseKeepsTheSessionAlive)
{
    udp_socket stranger;
    // Later counts are compared with this baseline, not with zero.
    const uint64_t dropped = foreign_dropped();
    stranger.send_to(local_port_, frame(1, 158, le32(0)));
    server_.send_to(local_port_, frame(1, 0, le32(77)));
    // A second stranger's datagram behind both: once it has been dropped, the two before it were handled.
    stranger.send_to(local_port_, frame(1, 158, le32(0)));
    // Waits for both strangers' datagrams to be dropped; up to 3 s.
    ASSERT_TRUE(eventually([&] { return foreign_dropped() == dropped + 2; }, std::chrono::milliseconds(3000)));
    // Still 1: neither the stranger's frame nor the server's first frame moved the deadline.
    EXPECT_EQ(1u, timeout_at());
    // The same message kind the stranger sent, now from the server and with 77 after a zero word;
    // once handled, the deadline must rise past 1.
    server_.send_to(local_port_, frame(1, 158, [] {
        auto b = le32(0);
        auto c = le32(77);
        b.insert(b.end(), c.begin(), c.end());
        return b;
    }()));
    EXPECT_TRUE(eventually([&] { return timeout_at() > 1; }, std::chrono::milliseconds(3000)));
}

TEST_F(DremUdp, AnUnansweredRenewalSendsElevenRequests)
{
    const std::string token = "fedcba9876543210fedcba9876543210";
    with_channel([&](rtc_channel_t *ch) {
        ch->drem_timeout_at = 0;  // no watchdog in this test
        // The length counts the terminating NUL, as the other tests pass it.
        channel_renew_token(ch, token.c_str(), (uint32_t)token.size() + 1);
        huro_ts_t t = ch->next_renew_token_at;
        // Fourteen ticks one second apart from the first due time; that is more than the eleven
        // sends the renewal makes before it gives up.
        for (int i = 0; i < 14; ++i, t += 1000) {
            uintptr_t argv[1] = {(uintptr_t)ch};
            __channel_on_timer(HURO_HANDLE_NONE, &t, 1, argv);
        }
        EXPECT_FALSE(ch->flags & CHANNEL_FLAG_TOKEN_RENEWING);
    });
    size_t renewals = 0;
    // Collects what reaches server_ until half a second passes quietly, and counts only URI 157.
    for (uint16_t uri : server_.receive_for(500)) renewals += uri == 157;
    EXPECT_EQ(11u, renewals);
}

}  // namespace

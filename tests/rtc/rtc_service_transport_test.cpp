// The service transports on loopback: what the access-point dispatch and the report-acknowledgement parser
// accept and refuse, replies from anyone but the destination, errors and reconnects, and the WAN address
// lists. The peers are plain UDP sockets on 127.0.0.1.
// test-labels: tsan
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ap_service_fixture.h"
#include "hex_fixture.h"
#include "huro_psb.h"
#include "kovra/kovra_server.h"
#include "kovra_service.h"
#include "quon/ap_prot.h"
#include "rtc_service_transport.h"

namespace {

using namespace ap_test;
using bytes = std::vector<uint8_t>;

// A UDP peer on 127.0.0.1 that remembers who last wrote to it.
struct peer {
    // Bound to loopback with port 0, so the system picks a free port, which port() reads back with
    // getsockname.
    int fd = -1;
    // Filled by receive. It is the service socket's address, used to send replies back to it.
    sockaddr_in last_from{};
    peer()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    ~peer() { close(fd); }
    uint16_t port() const
    {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        return ntohs(a.sin_port);
    }
    huro_sk_addr_t addr() const
    {
        huro_sk_addr_t a{};
        huro_ip_sk_addr_from_string(&a, "127.0.0.1", port());
        return a;
    }
    // The next datagram within 5 s (empty on time-out).
    bytes receive()
    {
        pollfd p{fd, POLLIN, 0};
        // Gives up after 5000 ms and returns empty on a timeout or error, so the caller's size
        // checks fail instead of blocking.
        if (poll(&p, 1, 5000) != 1) return {};
        // A datagram longer than 2048 bytes would be cut short.
        uint8_t buf[2048];
        socklen_t len = sizeof last_from;
        const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&last_from), &len);
        return n > 0 ? bytes(buf, buf + n) : bytes{};
    }
    void send_to(const sockaddr_in &to, const bytes &b) const
    {
        sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
};

// Builds a 6-byte header of three little-endian 16-bit fields (length, server type, URI) followed
// by the body. length_delta makes the length field disagree with the real size. For example,
// _frame(0, 63, {1,2,3,4}) gives 0A 00 00 00 3F 00 01 02 03 04.
bytes _frame(uint16_t server_type, uint16_t uri, const bytes &body, int length_delta = 0)
{
    const uint16_t len = (uint16_t)(6 + body.size() + length_delta);
    bytes f(6 + body.size());
    const uint16_t header[3] = {len, server_type, uri};
    for (int i = 0; i < 3; ++i) {
        f[2 * i] = (uint8_t)header[i];
        f[2 * i + 1] = (uint8_t)(header[i] >> 8);
    }
    std::copy(body.begin(), body.end(), f.begin() + 6);
    return f;
}

// Little-endian reader of the request the service sent, independent of the library's codec.
struct reader {
    const bytes &b;
    size_t at = 0;
    bool ok = true;
    uint64_t num(int n)
    {
        uint64_t v = 0;
        // Reading past the end clears ok and reads nothing. at still advances, so every later read
        // also fails.
        if (at + n > b.size()) ok = false;
        for (int i = 0; ok && i < n; ++i) v |= (uint64_t)b[at + i] << (8 * i);
        at += n;
        return v;
    }
    std::string str()
    {
        // Strings carry a 2-byte length prefix ahead of their bytes.
        const size_t n = (size_t)num(2);
        if (!ok || at + n > b.size()) {
            ok = false;
            return {};
        }
        std::string s(b.begin() + (long)at, b.begin() + (long)(at + n));
        at += n;
        return s;
    }
};

huro_sk_addr_t g_report_addr{};
huro_sk_addr_t g_lbs_addr{};

class ServiceTransport : public ::testing::Test {
   protected:
    void TearDown() override
    {
        const std::string all = env.log();
        env.stop();
        // Addresses reach the log masked only.
        EXPECT_EQ(all.find("127.0.0.1"), std::string::npos);
    }
    service_env env;
};

TEST_F(ServiceTransport, AccessPointRepliesAreCheckedAndDispatched)
{
    env.start();
    peer ap;
    peer stranger;
    std::string uuid;
    env.run([&](rtc_service_t *svc) {
        uuid = svc->service_uuid;
        ASSERT_NE(service_add_ap_server(svc, "127.0.0.1", ap.port(), SERVER_TYPE_CFG_IP), nullptr);
        // Sockets are created after the server is added, so the access-point transport exists.
        __service_create_sockets_according_to_def_rts(svc);
        ASSERT_NE(svc->ap_common_trans, nullptr);
        // Bit 32 is set, so the 4-byte field reading 7 shows that only the low 32 bits are sent.
        const huro_ts_t now = 0x100000007ull;
        ap_require_in_call_address_request(svc, "room", "tok-secret-123", AP_ADDRESS_TYPE_ZYN, &now);
    });

    // The in-call address request, read field by field.
    const bytes req = ap.receive();
    ASSERT_GE(req.size(), 6u);
    reader r{req};
    // The header: the length equals the datagram size, the server type is 0 and the URI is 69.
    EXPECT_EQ(r.num(2), req.size());
    EXPECT_EQ(r.num(2), 0u);
    EXPECT_EQ(r.num(2), 69u);
    EXPECT_EQ(r.str(), uuid);
    EXPECT_EQ(r.num(4), 128u);
    EXPECT_EQ(r.num(8), 0u);
    EXPECT_EQ(r.num(4), 7u);  // low 32 bits of now
    EXPECT_EQ(r.str(), "tok-secret-123");
    EXPECT_EQ(r.str(), "room");
    EXPECT_EQ(r.num(2), 1u);
    EXPECT_EQ(r.num(4), 11u);
    EXPECT_EQ(r.str(), "CN");
    EXPECT_TRUE(r.ok);
    // at ends at the datagram's size, so nothing trails the last field.
    EXPECT_EQ(r.at, req.size());
    const sockaddr_in client = ap.last_from;

    // A valid answer body, used below from both the stranger and the access point.
    const bytes res8 = velmo_test::read_hex_fixture("ap/pgetapaddrsres8.hex");
    struct reply_case {
        const char *what;
        bytes datagram;
        const char *line;
    };
    // Each datagram fails one check. Five bytes are shorter than the 6-byte header; a length field
    // of 7 sits on 6 bytes; server type 1 is unsupported; URI 27 has no handler. The bodies for
    // URIs 70, 73 and 75 are too short to unmarshal.
    const reply_case refused[] = {
        {"5 bytes", {0x05, 0x00, 0x00, 0x00, 0x45}, "data_len 5 should not be less than a header length"},
        {"length field 7 on 6 bytes", _frame(0, 70, {}, 1), "Data_len 6 should be the same as pkt_len 7"},
        {"server type 1", _frame(1, 70, {}), "Unsupported ServerType/URI 1/70, len=6"},
        {"no handler", _frame(0, 27, {}), "No handler for AP URI 27(len=6)"},
        {"short answer", _frame(0, 70, {1, 2, 3}), "Unmarshalling PGetAPAddrsRes8 err: "},
        {"short user name answer", _frame(0, 73, {1}), "Unmarshalling PRegisterUserNameRes err: "},
        {"short generic answer", _frame(0, 75, {1}), "Unmarshalling PApGenericResponse err: "},
    };
    for (const auto &c : refused) {
        ap.send_to(client, c.datagram);
        EXPECT_TRUE(env.wait_log(c.line)) << c.what;
    }

    // URIs outside the table are dropped without a line; a later datagram shows they were handled.
    ap.send_to(client, _frame(0, 25, {}));
    ap.send_to(client, _frame(0, 76, {}));
    ap.send_to(client, _frame(0, 27, {0}));
    ASSERT_TRUE(env.wait_log("No handler for AP URI 27(len=7)"));
    EXPECT_FALSE(env.log_has("URI 25"));
    EXPECT_FALSE(env.log_has("URI 76"));
    EXPECT_FALSE(env.log_has("/25"));
    EXPECT_FALSE(env.log_has("/76"));

    // A valid answer from another port of the same host is not the access point's.
    stranger.send_to(client, _frame(0, 70, res8));
    ASSERT_TRUE(env.wait_log("datagram from 127.***.1:" + std::to_string(stranger.port()) + " dropped"));
    ap.send_to(client, _frame(0, 70, res8));
    // Without a messaging manager the answer is only logged.
    const std::string line = "Zyn server 127.***.2 : 9135";
    ASSERT_TRUE(env.wait_log(line));
    uint64_t foreign = 0;
    env.run([&](rtc_service_t *svc) { foreign = svc->ap_common_trans->m_foreign_dropped; });
    EXPECT_EQ(foreign, 1u);
    const std::string all = env.log();
    // find equals rfind only when the line occurs exactly once, so the access point's answer was
    // handled and the stranger's was not.
    EXPECT_EQ(all.find(line), all.rfind(line)) << "the stranger's answer is not handled";

    // URI 64 belongs to the report service.
    ap.send_to(client, _frame(0, 64, {9, 9, 9}));
    EXPECT_TRUE(env.wait_log("Unmarshalling PGetReportAPAddrsRes err: "));

    // The token never appears whole in the log; only its length, 14, and its first three
    // characters do.
    EXPECT_FALSE(env.log_has("tok-secret-123"));
    EXPECT_TRUE(env.log_has("use zyn token len=14 head=tok\n"));
}

TEST_F(ServiceTransport, ReportAcknowledgementsNeedTheirLengthAndType)
{
    peer report;
    g_report_addr = report.addr();
    env.start();
    size_t pending = 0;
    env.run([&](rtc_service_t *svc) {
        ASSERT_NE(svc->kovra_trans, nullptr);
        service_add_kovra_server_ip_unique(svc, &g_report_addr, huro_sk_addr_len(&g_report_addr), SERVER_TYPE_QUON);
        // A report with cid 9 and the 2-byte payload AB stays in sent_reports until it is
        // acknowledged.
        ASSERT_EQ(0, kovra_service_send_report_data(&svc->kovra, 9, KRT_PROTOBUF, KRL_HIGH, "Event", "AB", 2));
        pending = svc->kovra.sent_reports.count;
    });
    EXPECT_EQ(pending, 1u);
    // Length 22, type 4, qos 21, seq 0, sent_ts, vid 0, cid 9, then the payload.
    const bytes packet = report.receive();
    // 22 bytes: a 20-byte header plus the 2-byte payload.
    ASSERT_EQ(packet.size(), 22u);
    reader r{packet};
    EXPECT_EQ(r.num(2), 22u);
    EXPECT_EQ(r.num(1), 4u);
    EXPECT_EQ(r.num(1), 21u);
    EXPECT_EQ(r.num(4), 0u);
    // The send time varies, so it is skipped unchecked.
    r.num(4);
    EXPECT_EQ(r.num(4), 0u);
    EXPECT_EQ(r.num(4), 9u);
    EXPECT_EQ(bytes(packet.begin() + 20, packet.end()), (bytes{'A', 'B'}));
    const sockaddr_in client = report.last_from;

    struct ack_case {
        bytes datagram;
        const char *line;
    };
    // Two bytes are shorter than the header; a length field of 9 sits on 3 bytes; type 5 is
    // invalid; type 4 with only 4 bytes fails to unmarshal the header. None of them removes the
    // report.
    const ack_case cases[] = {
        {{0x02, 0x00}, "data_len 2 should not be less than a header length"},
        {{0x09, 0x00, 0x03}, "Data_len 3 should be the same as pkt_len 9"},
        {{0x04, 0x00, 0x05, 0x01}, "Invalid type 5(len=4), ignore."},
        {{0x04, 0x00, 0x04, 0x01}, "Failed to unmarshal quon_header_struct, err: 90"},
    };
    for (const auto &c : cases) {
        report.send_to(client, c.datagram);
        EXPECT_TRUE(env.wait_log(c.line)) << c.line;
    }
    env.run([&](rtc_service_t *svc) { EXPECT_EQ(svc->kovra.sent_reports.count, 1u) << "none of them acknowledged"; });
    // A whole header of type 3 acknowledges seq 0.
    bytes ack(20, 0);
    ack[0] = 20;
    ack[2] = 3;
    report.send_to(client, ack);
    EXPECT_TRUE(velmo_test::eventually([&] {
        size_t n = 1;
        env.run([&](rtc_service_t *svc) { n = svc->kovra.sent_reports.count; });
        return n == 0;
    }));
}

// A report sent to another server than the report transport's (a resend after the server changed) moves
// the transport there first: the new server's acknowledgement is taken, the old server's would be dropped.
TEST_F(ServiceTransport, AReportToAnotherServerMovesTheTransportThere)
{
    peer first;
    peer second;
    g_report_addr = first.addr();
    const huro_sk_addr_t second_addr = second.addr();
    env.start();
    env.run([&](rtc_service_t *svc) {
        ASSERT_NE(svc->kovra_trans, nullptr);
        service_add_kovra_server_ip_unique(svc, &g_report_addr, huro_sk_addr_len(&g_report_addr), SERVER_TYPE_QUON);
        ASSERT_EQ(0, kovra_service_send_report_data(&svc->kovra, 9, KRT_PROTOBUF, KRL_HIGH, "Event", "AB", 2));
    });
    const bytes packet = first.receive();
    ASSERT_EQ(packet.size(), 22u);
    ssize_t sent = -1;
    env.run([&](rtc_service_t *svc) {
        huro_rb_node *node = huro_rb_first(&svc->kovra.sent_reports);
        ASSERT_NE(node, nullptr);
        // The single stored report is resent to the second server, and all 22 bytes go out.
        sent = service_send_kovra_report(svc, &second_addr, huro_rb_entry(node, kovra_report, node));
    });
    EXPECT_EQ(sent, 22);
    ASSERT_EQ(second.receive(), packet);
    // The first server's late acknowledgement is not taken; the second's is.
    bytes ack(20, 0);
    ack[0] = 20;
    ack[2] = 3;
    // second.last_from is the service's report socket. A reply from the first server now comes
    // from the wrong peer: it is counted as foreign and the report stays.
    first.send_to(second.last_from, ack);
    uint64_t foreign = 0;
    EXPECT_TRUE(velmo_test::eventually([&] {
        env.run([&](rtc_service_t *svc) { foreign = svc->kovra_trans->m_foreign_dropped; });
        return foreign == 1;
    }));
    env.run([&](rtc_service_t *svc) { EXPECT_EQ(svc->kovra.sent_reports.count, 1u); });
    second.send_to(second.last_from, ack);
    EXPECT_TRUE(velmo_test::eventually([&] {
        size_t n = 1;
        env.run([&](rtc_service_t *svc) { n = svc->kovra.sent_reports.count; });
        return n == 0;
    })) << "the second server's acknowledgement is taken";
}

TEST_F(ServiceTransport, ReportAddressServerAnswersGoThroughTheAccessPointTable)
{
    peer lbs;
    g_lbs_addr = lbs.addr();
    env.start();
    ssize_t sent = 0;
    bool can_join = false;
    env.run([&](rtc_service_t *svc) {
        // The server is added and selected before the sockets are created; after that the
        // report-address transport exists and joining is possible.
        ASSERT_NE(service_add_kovra_lbs_server(svc, "127.0.0.1", lbs.port(), SERVER_TYPE_CFG_IP), nullptr);
        service_try_next_kovra_lbs(svc);
        __service_create_sockets_according_to_def_rts(svc);
        ASSERT_NE(svc->kovra_lbs_trans, nullptr);
        can_join = service_can_join_kovra_lbs(svc);
        // The 32-bit value goes out little-endian as 01 02 03 04, after the 6-byte header, which
        // makes 10 bytes.
        const uint32_t value = 0x04030201;
        sent = ____service_send_typed_req(svc, svc->kovra_lbs_trans, &g_lbs_addr, 0, 63, &huro_int32_type, "u32",
                                          &value);
    });
    EXPECT_TRUE(can_join);
    EXPECT_EQ(sent, 10);
    EXPECT_EQ(lbs.receive(), _frame(0, 63, {1, 2, 3, 4}));
    // A URI 64 reply on this transport goes through the access-point table and reaches the
    // report-address parser.
    lbs.send_to(lbs.last_from, _frame(0, 64, {7, 7}));
    EXPECT_TRUE(env.wait_log("Unmarshalling PGetReportAPAddrsRes err: "));
}

TEST_F(ServiceTransport, ErrorsReconnectWhileTheNetworkIsUpUnlessInterrupted)
{
    env.start();
    peer ap;
    env.run([&](rtc_service_t *svc) {
        ASSERT_NE(service_add_ap_server(svc, "127.0.0.1", ap.port(), SERVER_TYPE_CFG_IP), nullptr);
        __service_create_sockets_according_to_def_rts(svc);
        rtc_transport_t *t = svc->ap_common_trans;
        ASSERT_NE(t, nullptr);
        struct error_case {
            TransportErrorType error;
            bool network_up;
            bool reconnected;
        };
        // A proxy interruption never reconnects. Socket and server-link errors reconnect while the
        // network is up; while it is down, nothing reconnects and "network is down" is logged.
        const error_case cases[] = {
            {kProxyInterrupted, true, false},
            {kSocketError, true, true},
            {kServerLinkError, true, true},
            {kSocketError, false, false},
        };
        for (const auto &c : cases) {
            // Disconnecting first makes the connected state afterwards show only whether the error
            // handler reconnected.
            transport_disconnect(t);
            svc->net_available = c.network_up;
            __service_on_error(t, c.error);
            EXPECT_EQ(transport_is_connected(t), c.reconnected) << c.error << " " << c.network_up;
        }
        // The network is marked up and the transport reconnected, leaving it as it was before the
        // cases.
        svc->net_available = true;
        transport_connect(t);

        // Data of a transport that is none of the three.
        transport_config_t cfg{};
        cfg.name = "other";
        cfg.sock_type = kSockUdp;
        cfg.context = svc;
        rtc_transport_t *other = transport_create(&cfg);
        ASSERT_NE(other, nullptr);
        // A valid-looking frame (length 6, server type 0, URI 70) on a transport that is not the
        // service's own is only logged as unknown data.
        const uint8_t frame[] = {6, 0, 0, 0, 70, 0};
        __service_on_data(other, frame, sizeof frame, nullptr);
        transport_destroy(other);
    });
    EXPECT_TRUE(env.log_has("[ap_comm] service error: 3"));
    EXPECT_TRUE(env.log_has("network is down"));
    EXPECT_TRUE(env.log_has("unknown service data, trans name other"));
}

TEST_F(ServiceTransport, ServiceHandlesDataOnlyWithAnAccessPointAddress)
{
    env.start();
    env.run([](rtc_service_t *svc) {
        // With no access point yet, the service cannot handle data and logs "No used_ap"; adding a
        // configured address makes it able to.
        EXPECT_FALSE(service_can_handle_data(svc));
        ASSERT_NE(service_add_ap_server(svc, "127.0.0.3", 8004, SERVER_TYPE_CFG_IP), nullptr);
        ASSERT_NE(service_get_cur_ap_addr(svc), nullptr);
        EXPECT_TRUE(service_can_handle_data(svc));
        EXPECT_FALSE(service_can_join_kovra_lbs(svc));  // no report address server
    });
    EXPECT_TRUE(env.log_has("No used_ap"));
}

TEST_F(ServiceTransport, WanAddressesAreKeptOncePerListAndOnceOverall)
{
    env.start();
    env.run([](rtc_service_t *svc) {
        struct report_case {
            bool to_ap;
            const char *wanip;
            uint32_t ap, drem, client;  // counts afterwards
        };
        const report_case cases[] = {
            {true, "127.0.0.20", 1, 0, 1},  {true, "127.0.0.20", 1, 0, 1},  {false, "127.0.0.20", 1, 1, 1},
            {false, "127.0.0.21", 1, 2, 2}, {true, "127.0.0.21", 2, 2, 2},  {false, "127.0.0.2", 2, 3, 3},
        };
        for (const auto &c : cases) {
            quon_string_t s{};
            huro_init_typed_obj(&huro_dynamic_string_type, &s);
            huro_dynamic_string_strcpy(&s, c.wanip);
            service_update_local_wanips(svc, c.to_ap ? &svc->to_ap_wanips : &svc->to_drem_wanips, &s);
            // s is finalised right after the update, yet its text is still readable from
            // client_wanips below, so the service keeps its own copy.
            huro_fini_typed_obj(&huro_dynamic_string_type, &s);
            EXPECT_EQ(svc->to_ap_wanips.count, c.ap) << c.wanip;
            EXPECT_EQ(svc->to_drem_wanips.count, c.drem) << c.wanip;
            EXPECT_EQ(svc->client_wanips.count, c.client) << c.wanip;
        }
        std::vector<std::string> client;
        struct list_head *pos;
        list_for_each(pos, &svc->client_wanips.head)
        {
            const wanip_node *n = list_entry(pos, wanip_node, node2);
            // The stored strings are read by count, with no terminator assumed.
            client.emplace_back(static_cast<const char *>(n->str_wanip.values), n->str_wanip.count);
        }
        EXPECT_EQ(client, (std::vector<std::string>{"127.0.0.20", "127.0.0.21", "127.0.0.2"}));
        // Freeing one list takes its entries out of client_wanips too (the shut-down frees both).
        __cleanup_wanips(svc, &svc->to_ap_wanips);
        EXPECT_EQ(svc->to_ap_wanips.count, 0u);
        EXPECT_EQ(svc->client_wanips.count, 2u);
    });
}

}  // namespace

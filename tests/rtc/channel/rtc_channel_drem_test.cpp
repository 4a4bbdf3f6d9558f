// The channel's drem server list, the choice of the server in use and the dispatch of received drem
// datagrams (without a service thread; the transport is absent, so choosing a server only records it).
#include "rtc_channel_drem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel_fixture.h"
#include "rtc_channel_join.h"

using namespace channel_test;

namespace {

std::vector<uint16_t> g_calls;  // URIs that reached a handler (0xFFFF for the reset handler)

std::vector<size_t> g_body_lens;  // what each handler call saw: the body, without the frame header

// Records the server_type argument, so every accepted frame adds QUON_SERVER_TYPE_DREM, together
// with the length of the body left in the psb.
void record_handler(rtc_channel_t *, const huro_sk_addr_t *, uint16_t server_type, huro_psb_t *psb, const huro_ts_t *)
{
    g_calls.push_back(server_type);
    g_body_lens.push_back(huro_psb_len(psb));
}

void record_reset(rtc_channel_t *, const huro_sk_addr_t *, uint16_t, huro_psb_t *, const huro_ts_t *)
{
    g_calls.push_back(0xFFFF);
}

// Indexed by URI minus one (see SetUp); entries left null mean that URI has no handler.
channel_net_packet_handler_t g_table[DREM_URI_MAX];

std::string ticket_text(const quon_string_t &t)
{
    return std::string(static_cast<const char *>(t.values), t.count);
}

quon_string_t make_ticket(const char *text)
{
    quon_string_t t{};
    huro_dynamic_string_strcpy(&t, text);
    return t;
}

class DremList : public ::testing::Test {
   protected:
    FakeService svc;
    rtc_channel_t *ch = svc.channel();

    // Passes the dotted IPv4 address as 4 raw bytes and the port in network order, or no ticket at
    // all when ticket is null. Returns the server entry, or null when the channel refuses it.
    drem_server *add(const char *ip, uint16_t port, const char *ticket, int type)
    {
        in_addr a{};
        inet_pton(AF_INET, ip, &a);
        quon_string_t t = ticket != nullptr ? make_ticket(ticket) : quon_string_t{};
        drem_server *s = channel_find_or_add_drem_server(ch, reinterpret_cast<const uint8_t *>(&a), 4, htons(port),
                                                         ticket != nullptr ? &t : nullptr, type);
        huro_fini_typed_obj(&huro_dynamic_string_type, &t);
        return s;
    }
    drem_server *nth(int i)
    {
        // Walks from the list head with no bound check, so i must be below the list's count.
        struct list_head *pos = ch->drem_servers.head.next;
        while (i-- > 0) pos = pos->next;
        return list_entry(pos, drem_server, node);
    }
};

TEST_F(DremList, ConfiguredListWinsAndTakesTheFirstTicket)
{
    // Once configured servers exist, ZELK servers are not added. The first ZELK ticket still goes
    // to the first configured server; the second is applied nowhere.
    ASSERT_NE(nullptr, add("127.0.0.2", 9000, nullptr, DREM_SERVER_CONFIG));
    ASSERT_NE(nullptr, add("127.0.0.3", 9000, nullptr, DREM_SERVER_CONFIG));
    EXPECT_EQ(nullptr, add("127.0.0.9", 7000, "first", DREM_SERVER_ZELK));
    EXPECT_EQ(nullptr, add("127.0.0.10", 7000, "second", DREM_SERVER_ZELK));
    EXPECT_EQ(2u, ch->drem_servers.count);
    EXPECT_EQ("first", ticket_text(nth(0)->ticket));
    EXPECT_EQ("", ticket_text(nth(1)->ticket));
}

TEST_F(DremList, SameIpOtherPortRefreshesTheTicket)
{
    // Entries match by IP alone: another port returns the same entry with its original port 9000
    // but the new ticket, and a null ticket leaves the stored one as it was.
    drem_server *s = add("127.0.0.2", 9000, "old", DREM_SERVER_ZELK);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(s, add("127.0.0.2", 9100, "new", DREM_SERVER_ZELK));
    EXPECT_EQ(1u, ch->drem_servers.count);
    EXPECT_EQ("new", ticket_text(s->ticket));
    EXPECT_EQ(htons(9000), s->sk_addr.in.sin_port);
    EXPECT_EQ(s, add("127.0.0.2", 9000, nullptr, DREM_SERVER_ZELK));
    EXPECT_EQ("new", ticket_text(s->ticket));
}

TEST_F(DremList, OtherLengthsAreRefusedAndIpv6IsKept)
{
    const uint8_t five[5] = {1, 2, 3, 4, 5};
    // Only 4- and 16-byte addresses are accepted; 16 bytes give an AF_INET6 entry.
    EXPECT_EQ(nullptr, channel_find_or_add_drem_server(ch, five, 5, htons(1), nullptr, DREM_SERVER_ZELK));
    in6_addr a6{};
    inet_pton(AF_INET6, "::1", &a6);
    drem_server *s = channel_find_or_add_drem_server(ch, reinterpret_cast<const uint8_t *>(&a6), 16, htons(9000),
                                                     nullptr, DREM_SERVER_ZELK);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(AF_INET6, s->sk_addr.sa.sa_family);
}

TEST_F(DremList, NextServerWrapsAndOneServerIsKept)
{
    // Choosing cycles through the list: empty leaves used_drem null, a single server stays chosen,
    // and with two the choice moves to b and then wraps back to a.
    channel_try_next_drem(ch);  // empty: nothing
    EXPECT_EQ(nullptr, ch->used_drem);
    drem_server *a = add("127.0.0.2", 9000, nullptr, DREM_SERVER_ZELK);
    channel_try_next_drem(ch);
    EXPECT_EQ(a, ch->used_drem);
    channel_try_next_drem(ch);  // the only one: kept
    EXPECT_EQ(a, ch->used_drem);
    drem_server *b = add("127.0.0.3", 9000, nullptr, DREM_SERVER_ZELK);
    channel_try_next_drem(ch);
    EXPECT_EQ(b, ch->used_drem);
    channel_try_next_drem(ch);
    EXPECT_EQ(a, ch->used_drem);
}

TEST_F(DremList, DomainLimitModeChoosesOnlyResolvedServers)
{
    // With domain_limit set, only DREM_SERVER_RESOLVED entries can be chosen.
    svc.s.domain_limit = true;
    add("127.0.0.2", 9000, nullptr, DREM_SERVER_ZELK);
    channel_try_next_drem(ch);
    EXPECT_EQ(nullptr, ch->used_drem);
    drem_server *r = add("127.0.0.3", 9000, nullptr, DREM_SERVER_RESOLVED);
    channel_try_next_drem(ch);
    EXPECT_EQ(r, ch->used_drem);
}

TEST_F(DremList, CanHandleDataNeedsAServerInUse)
{
    EXPECT_EQ(0, channel_can_handle_data(ch, QUON_SERVER_TYPE_DREM));
    add("127.0.0.2", 9000, nullptr, DREM_SERVER_ZELK);
    channel_try_next_drem(ch);
    EXPECT_EQ(1, channel_can_handle_data(ch, QUON_SERVER_TYPE_DREM));
    EXPECT_EQ(0, channel_can_handle_data(ch, QUON_SERVER_TYPE_AP));  // no access point in use
}

TEST_F(DremList, SendWithoutAServerInUseIsNotCountedAsSent)
{
    EXPECT_EQ(-1, ____channel_send_typed_req_to_peers(ch, QUON_SERVER_TYPE_DREM, 3, &huro_int32_type, "x", &ch->cid, 0));
}

class DremDispatch : public DremList {
   protected:
    // Handlers are installed for URIs 1, 75 and 147, and the one server is chosen. cid 77 is the
    // id frames must carry, and timeout 5 makes any refresh visible.
    void SetUp() override
    {
        for (auto &h : g_table) h = nullptr;
        for (uint16_t uri : {uint16_t(1), uint16_t(75), uint16_t(147)}) g_table[uri - 1] = record_handler;
        channel_drem_test_set_handlers(g_table, record_reset);
        g_calls.clear();
        g_body_lens.clear();
        add("127.0.0.2", 9000, nullptr, DREM_SERVER_ZELK);
        channel_try_next_drem(ch);
        ch->cid = 77;
        ch->drem_timeout_at = 5;
    }
    void TearDown() override { channel_drem_test_set_handlers(nullptr, nullptr); }

    // Wraps the bytes in a psb, hands it over as a datagram from the given address at time 100000,
    // and frees the psb afterwards.
    void deliver(std::vector<uint8_t> bytes, const huro_sk_addr_t &from)
    {
        huro_psb_t *psb = huro_alloc_user_psb(nullptr, 0);
        huro_psb_attach_buf(psb, bytes.data(), bytes.size());
        huro_psb_put(psb, bytes.size());
        const huro_ts_t now = 100000;
        channel_handle_quon_packet(ch, &from, psb, &now);
        huro_free_psb_list(psb);
    }
    huro_sk_addr_t server = v4("127.0.0.2", 9000);
};

struct refusal_case {
    const char *name;
    std::vector<uint8_t> bytes;
};

class DremRefusals : public DremDispatch, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(DremRefusals, DroppedWithoutRefreshingTheTimeOut)
{
    deliver(GetParam().bytes, server);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(5u, ch->drem_timeout_at);
}

std::vector<uint8_t> with_length(std::vector<uint8_t> f, uint16_t len)
{
    f[0] = uint8_t(len);
    f[1] = uint8_t(len >> 8);
    return f;
}

// frame(1, 147, le32(77)) is 10 bytes, so length fields 11, 9 and 4 (below the 6-byte header)
// disagree with it. Five bytes cannot hold a header. Server type 0, URI 0 and URI 159 are out of
// range. For URI 75 the channel id is the second 32-bit word, here 78.
INSTANTIATE_TEST_SUITE_P(
    Frames, DremRefusals,
    ::testing::Values(refusal_case{"five_bytes", {5, 0, 1, 0, 1}},
                      refusal_case{"length_field_too_long", with_length(frame(1, 147, le32(77)), 11)},
                      refusal_case{"length_field_too_short", with_length(frame(1, 147, le32(77)), 9)},
                      refusal_case{"length_field_under_6", with_length(frame(1, 147), 4)},
                      refusal_case{"server_type_0", frame(0, 147, le32(77))},
                      refusal_case{"uri_0", frame(1, 0, le32(77))},
                      refusal_case{"uri_159", frame(1, 159, le32(77))},
                      refusal_case{"other_channel_id", frame(1, 147, le32(78))},
                      refusal_case{"login_answer_of_other_channel", frame(1, 75, [] {
                                       auto b = le32(0);
                                       auto c = le32(78);
                                       b.insert(b.end(), c.begin(), c.end());
                                       return b;
                                   }())}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DremDispatch, AcceptedPacketsRefreshTheTimeOutAndReachTheirHandler)
{
    // The handler sees only the 4-byte body, and the time-out becomes now plus 4000.
    deliver(frame(1, 147, le32(77)), server);
    ASSERT_EQ(1u, g_calls.size());
    EXPECT_EQ(QUON_SERVER_TYPE_DREM, g_calls[0]);
    EXPECT_EQ(4u, g_body_lens[0]);
    EXPECT_EQ(100000u + 4000u, ch->drem_timeout_at);
}

TEST_F(DremDispatch, Uri158RefreshesEvenWithoutAHandler)
{
    // URI 158 carries the channel id as its second word; with 77 there, the time-out is refreshed
    // even though no handler is installed.
    auto body = le32(0);
    auto cid = le32(77);
    body.insert(body.end(), cid.begin(), cid.end());
    deliver(frame(1, 158, body), server);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(104000u, ch->drem_timeout_at);
}

TEST_F(DremDispatch, ResetReachesItsHandlerWithoutRefreshing)
{
    deliver(frame(1, 0xFFFF, le32(77)), server);
    EXPECT_EQ(std::vector<uint16_t>{0xFFFF}, g_calls);
    EXPECT_EQ(5u, ch->drem_timeout_at);
}

TEST_F(DremDispatch, OnlyTheServerInUseIsHeard)
{
    // A right IP with the wrong port and a wrong IP with the right port are both dropped, and each
    // adds one to the foreign-drop counter.
    const uint64_t before = channel_drem_test_foreign_dropped();
    deliver(frame(1, 0xFFFF, le32(77)), v4("127.0.0.2", 9001));
    deliver(frame(1, 147, le32(77)), v4("127.0.0.9", 9000));
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(5u, ch->drem_timeout_at);
    EXPECT_EQ(before + 2, channel_drem_test_foreign_dropped());
}

TEST_F(DremDispatch, BeforeTheChannelIdIsKnownAnyIdPasses)
{
    // A channel id of 0 means none is known yet, so a frame carrying 1234 still reaches its
    // handler.
    ch->cid = 0;
    deliver(frame(1, 147, le32(1234)), server);
    EXPECT_EQ(1u, g_calls.size());
}

}  // namespace

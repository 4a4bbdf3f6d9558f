// loopnet's servers seen from a plain UDP socket, in a network namespace of the test's own: zelk hands
// out channel ids, uids and tickets; drem logs in with them, answers pings, renewals and quits, and
// the control commands change answers, silence roles, spoil replies and push resets.
// test-links: loopnet_codec loopnet_harness
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "child_process.h"
#include "loopnet_world.h"
#include "netns.h"
#include "records.h"
#include "udp_peer.h"

namespace {

using namespace loopnet;
using namespace std::chrono_literals;

// The network namespace setup that every test enters through VELMO_NETNS_USER_TEST before it
// starts loopnet, so the 127.0.0.x addresses below belong to the test alone.
const velmo_test::netns_setup &kNet = velmo_test::kLoopnetNetns;
using velmo_test::ipv4_addr;

// A client's socket that also reads one record.
class udp_peer : public velmo_test::udp_peer {
public:
    // Waits up to `limit` for one datagram, parses its frame and decodes the body as T only when
    // both server_type and uri match. It returns nullopt on a timeout, an unparsable frame or any
    // other record, and the datagram is consumed either way, so a stray answer arriving first
    // makes the caller miss the one it wanted.
    template <class T>
    std::optional<T> recv_record(uint16_t server_type, uint16_t uri, std::chrono::milliseconds limit = 3000ms)
    {
        auto d = recv(limit);
        if (!d) return std::nullopt;
        auto f = parse_frame(d->data(), d->size());
        if (!f || f->server_type != server_type || f->uri != uri) return std::nullopt;
        return decode<T>(f->body, f->body_len);
    }
};

// Each test runs its own loopnet child process. The helpers talk to it over stdin and read its
// output lines, and TearDown stops it.
class LoopnetServers : public ::testing::Test {
protected:
    bool start_loopnet(const std::vector<std::string> &more = {})
    {
        std::vector<std::string> argv = {LOOPNET_PATH, "--ap",   "127.0.0.2", "--drem", "127.0.0.3:9000", "--drem",
                                         "127.0.0.4:9001", "--app-id", "app1", "--mask", "0x5a"};
        argv.insert(argv.end(), more.begin(), more.end());
        bool ok = net_.start(argv, "loopnet");
        return ok && net_.wait_for("ready", 10s).has_value();
    }
    // The mark is taken before sending, so an "ok" echo of the same command issued earlier cannot
    // satisfy the wait. A command loopnet rejects prints "err …" instead, and this then returns
    // false after 5 s.
    bool command(const std::string &line)
    {
        size_t m = net_.mark();
        return net_.send(line) && net_.wait_for("ok " + line, 5s, m).has_value();
    }
    // Asks an access point (ap_ unless `ap` is given) to create or join "room" with `key` and
    // `uid`. The tests pass uid 0 to have one allocated. It returns nullopt when no matching
    // answer comes within recv_record's 3 s default.
    std::optional<PCreateChannelAndGetAddrs_Res_v5> zelk(udp_peer &peer, const std::string &key, uint32_t uid,
                                                         const sockaddr_in *ap = nullptr)
    {
        PCreateChannelAndGetAddrs_v5 req{1, key, "room", "", {{9, "1"}, {11, "GLOBAL"}}, uid};
        peer.send(ap ? *ap : ap_, frame_of(kServerTypeAp, uri::kCreateChannelReq, req));
        return peer.recv_record<PCreateChannelAndGetAddrs_Res_v5>(kServerTypeAp, uri::kCreateChannelRes);
    }
    // Logs in to the drem server at `drem` with the cid and uid zelk returned and the ticket of
    // address `server`. The index must name the same server that is dialed, and at() throws if it
    // is past the end of the list. The details go out scrambled, as the server expects.
    std::optional<PLoginEncryptionDremRes_v4> login(udp_peer &peer, const sockaddr_in &drem,
                                                    const PCreateChannelAndGetAddrs_Res_v5 &z, size_t server = 0)
    {
        detail_list details = {{1, "101.9.2"}, {11, "7"}, {18, "3"}};
        PLoginEncryptionDrem_v8 req{z.cid, z.uid, 11, 5, scramble_details(details), z.addresses.at(server).ticket};
        peer.send(drem, frame_of(kServerTypeDrem, uri::kLogin, req));
        return peer.recv_record<PLoginEncryptionDremRes_v4>(kServerTypeDrem, uri::kLoginRes);
    }
    // The output tail is printed only for a failed test, and before stop, so loopnet's own log
    // explains the failure.
    void TearDown() override
    {
        if (HasFailure()) fprintf(stderr, "%s", net_.tail().c_str());
        net_.stop(2000ms);
    }

    velmo_test::child_process net_;
    // The access point from start_loopnet's argv; 8004 is the port the tests use when --ap names
    // no port.
    const sockaddr_in ap_ = ipv4_addr("127.0.0.2", 8004);
    const sockaddr_in drem1_ = ipv4_addr("127.0.0.3", 9000);
    const sockaddr_in drem2_ = ipv4_addr("127.0.0.4", 9001);
};

TEST_F(LoopnetServers, ZelkAllocatesUidsAndListsEveryDremServer)
{
    VELMO_NETNS_USER_TEST(kNet);
    ASSERT_TRUE(start_loopnet());
    udp_peer a, b;
    auto ra = zelk(a, "app1", 0);
    ASSERT_TRUE(ra.has_value());
    EXPECT_EQ(ra->code, 0u);
    EXPECT_NE(ra->uid, 0u);
    EXPECT_EQ(ra->channel, "room");
    ASSERT_EQ(ra->addresses.size(), 2u);
    EXPECT_EQ(ra->addresses[0].ip, std::string("\x7f\x00\x00\x03", 4));
    EXPECT_EQ(ra->addresses[0].port, 9000);
    EXPECT_EQ(ra->addresses[1].port, 9001);
    EXPECT_FALSE(ra->addresses[0].ticket.empty());
    EXPECT_EQ(detail_value(ra->detail, 1), "127.0.0.1");

    auto rb = zelk(b, "app1", 0);
    ASSERT_TRUE(rb.has_value());
    // A second client with the same key gets the same cid, so zelk keys channels by key and name,
    // not by sender.
    EXPECT_EQ(rb->cid, ra->cid);  // same channel, same cid
    EXPECT_NE(rb->uid, ra->uid);  // allocated uids are unique within it
    // A nonzero uid in the request is kept as given rather than replaced by an allocated one.
    auto rc = zelk(b, "app1", 77);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(rc->uid, 77u);
}

TEST_F(LoopnetServers, ZelkRefusesUnknownKeysAndForcedCodes)
{
    VELMO_NETNS_USER_TEST(kNet);
    ASSERT_TRUE(start_loopnet());
    udp_peer a;
    // A key outside the accepted set gets code 9 and no server list.
    auto r = zelk(a, "nobody", 0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->code, 9u);
    EXPECT_TRUE(r->addresses.empty());
    // After accept-key, the key is matched even when sent with a trailing NUL byte.
    ASSERT_TRUE(command("accept-key tok-123"));
    r = zelk(a, std::string("tok-123\0", 8), 0);  // with or without the closing NUL
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->code, 0u);
    // ap-code forces the code of every later answer, even for the valid key "app1".
    ASSERT_TRUE(command("ap-code 10013"));
    r = zelk(a, "app1", 0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->code, 10013u);
}

TEST_F(LoopnetServers, SeveralAccessPointsAnswerEachTheirOwnWay)
{
    VELMO_NETNS_USER_TEST(kNet);
    ASSERT_TRUE(start_loopnet({"--ap", "127.0.0.5", "--ap", "127.0.0.6:8010"}));
    const sockaddr_in ap2 = ipv4_addr("127.0.0.5", 8004), ap3 = ipv4_addr("127.0.0.6", 8010);
    udp_peer a;
    sockaddr_in from{};
    PCreateChannelAndGetAddrs_v5 req{1, "app1", "room", "", {{9, "1"}}, 0};
    a.send(ap3, frame_of(kServerTypeAp, uri::kCreateChannelReq, req));
    // recv fills `from` with the sender's address, which shows which socket answered.
    ASSERT_TRUE(a.recv(3000ms, &from).has_value());
    EXPECT_EQ(from.sin_addr.s_addr, ap3.sin_addr.s_addr) << "answers leave from the instance asked";
    EXPECT_EQ(from.sin_port, ap3.sin_port);

    // A refusal code of one instance leaves the others answering normally.
    ASSERT_TRUE(command("ap-code ap2 17"));
    auto r = zelk(a, "app1", 0, &ap2);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->code, 17u);
    r = zelk(a, "app1", 0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->code, 0u);
    ASSERT_TRUE(command("ap-code ap2 0"));

    // A closed port takes nothing in; opened again, it answers.
    ASSERT_TRUE(command("close ap2"));
    // The mark before "counters" makes wait_for read only counter lines printed after it.
    size_t m = net_.mark();
    ASSERT_TRUE(command("counters"));
    auto c = net_.wait_for("counter ap2 ", 5s, m);
    ASSERT_TRUE(c.has_value());
    // ap2 has seen one request (the zelk above) and sent one answer. The ap-code commands do not
    // count, and "closed" marks the port state.
    EXPECT_EQ(*c, "counter ap2 rx=1 tx=1 closed");
    // This request goes to the closed port and is expected to be lost rather than queued.
    a.send(ap2, frame_of(kServerTypeAp, uri::kCreateChannelReq, req));
    ASSERT_TRUE(command("open ap2"));
    r = zelk(a, "app1", 0, &ap2);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->code, 0u);
    m = net_.mark();
    ASSERT_TRUE(command("counters"));
    c = net_.wait_for("counter ap2 ", 5s, m);
    ASSERT_TRUE(c.has_value());
    // Trace: rx=1 before the close, plus 1 for the zelk after "open" makes 2. A queued datagram
    // would have made it 3.
    EXPECT_EQ(*c, "counter ap2 rx=2 tx=2") << "the datagram sent while closed never arrived";
    c = net_.wait_for("counter ap ", 5s, m);
    ASSERT_TRUE(c.has_value());
    // The first access point counts only the one zelk at ap_ made while ap2 was refusing.
    EXPECT_EQ(*c, "counter ap rx=1 tx=1");
    m = net_.mark();
    // net_.send is used instead of command() because the expected reply is an "err" line, not
    // "ok": drem1 names a drem server, not an access point.
    ASSERT_TRUE(net_.send("ap-code drem1 1"));
    EXPECT_TRUE(net_.wait_for("err ap-code drem1 1: no access point drem1", 5s, m).has_value());
}

TEST_F(LoopnetServers, DremSessionLoginPingRenewQuit)
{
    VELMO_NETNS_USER_TEST(kNet);
    ASSERT_TRUE(start_loopnet());
    udp_peer c;
    auto z = zelk(c, "app1", 0);
    ASSERT_TRUE(z.has_value());
    auto lr = login(c, drem1_, *z);
    ASSERT_TRUE(lr.has_value());
    EXPECT_EQ(lr->res_code, 0u);
    EXPECT_EQ(lr->uid, z->uid);
    // The login answer's details come back scrambled and must be descrambled before reading.
    auto details = descramble_details(lr->details_encrypted);
    ASSERT_TRUE(details.has_value());
    EXPECT_EQ(detail_value(*details, 1), "127.0.0.1");

    // Sequence 9 and time stamp 123456 are echoed in the pong. The 42 sent under audio stat key 9
    // comes back under key 0.
    PPing1_v7 ping{z->cid, z->uid, 9, 11, {{8, 1}, {9, 42}}, {{2, 5}, {3, 5}}, 123456, 0};
    c.send(drem1_, frame_of(kServerTypeDrem, uri::kPing, ping));
    auto pong = c.recv_record<PPong1_v7>(kServerTypeDrem, uri::kPong);
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->seq, 9);
    EXPECT_EQ(pong->ts, 123456u);
    // 3 is the value login() sent under detail key 18.
    EXPECT_EQ(pong->version, 3u);  // the dataset version of the login
    ASSERT_FALSE(pong->audio_stat.empty());
    EXPECT_EQ(pong->audio_stat[0].key, 0);
    EXPECT_EQ(pong->audio_stat[0].value, 42u);

    // The new token is sent scrambled. Applying scramble to the answer's token recovers the plain
    // text, so scramble undoes itself.
    PRenewTokenReq_v2 renew{z->cid, z->uid, scramble("new-token"), {}};
    c.send(drem1_, frame_of(kServerTypeDrem, uri::kRenewTokenReq, renew));
    auto rr = c.recv_record<PRenewTokenRes_v2>(kServerTypeDrem, uri::kRenewTokenRes);
    ASSERT_TRUE(rr.has_value());
    EXPECT_EQ(rr->code, 0u);
    EXPECT_EQ(scramble(rr->token), "new-token");

    c.send(drem1_, frame_of(kServerTypeDrem, uri::kQuitDrem, PQuitDrem{z->cid, z->uid}));
    auto qr = c.recv_record<PQuitDremRes>(kServerTypeDrem, uri::kQuitDremRes);
    ASSERT_TRUE(qr.has_value());
    EXPECT_EQ(qr->uid, z->uid);
    // The session is gone: a ping gets no answer.
    c.send(drem1_, frame_of(kServerTypeDrem, uri::kPing, ping));
    // 500 ms is how long the test waits to decide that no answer is coming.
    EXPECT_FALSE(c.recv(500ms).has_value());
}

TEST_F(LoopnetServers, DremRefusesBadTicketsStrangersAndInjectedCodes)
{
    VELMO_NETNS_USER_TEST(kNet);
    ASSERT_TRUE(start_loopnet());
    udp_peer c, stranger;
    auto z = zelk(c, "app1", 0);
    ASSERT_TRUE(z.has_value());
    auto forged = *z;
    // Flipping the lowest bit of the ticket's first byte is enough for drem1 to refuse it with
    // code 7.
    forged.addresses[0].ticket[0] ^= 1;
    auto lr = login(c, drem1_, forged);
    ASSERT_TRUE(lr.has_value());
    EXPECT_EQ(lr->res_code, 7u);

    // login-code forces the answer code of drem1 alone; drem2 keeps answering normally.
    ASSERT_TRUE(command("login-code drem1 9"));
    lr = login(c, drem1_, *z);
    ASSERT_TRUE(lr.has_value());
    EXPECT_EQ(lr->res_code, 9u);
    // Server index 1 selects drem2's own ticket, since tickets differ per server.
    lr = login(c, drem2_, *z, 1);  // the second server still takes it
    ASSERT_TRUE(lr.has_value());
    EXPECT_EQ(lr->res_code, 0u);

    // Another address speaking for the session is not answered.
    PPing1_v7 ping{z->cid, z->uid, 1, 11, {}, {}, 1, 0};
    // The stranger socket has a different address from the session owner `c`, so drem2 ignores it
    // and only logs it. That wait reads the whole output, since no mark is given.
    stranger.send(drem2_, frame_of(kServerTypeDrem, uri::kPing, ping));
    EXPECT_FALSE(stranger.recv(500ms).has_value());
    EXPECT_TRUE(net_.wait_for("stranger drem2 uri=146", 2s).has_value());
}

TEST_F(LoopnetServers, SilenceDelayDuplicatesMalformedAndReset)
{
    VELMO_NETNS_USER_TEST(kNet);
    ASSERT_TRUE(start_loopnet());
    udp_peer c;
    auto z = zelk(c, "app1", 0);
    ASSERT_TRUE(z.has_value());
    ASSERT_TRUE(login(c, drem1_, *z).has_value());
    PPing1_v7 ping{z->cid, z->uid, 1, 11, {}, {}, 1, 0};
    auto ping_frame = frame_of(kServerTypeDrem, uri::kPing, ping);

    // While silenced, drem1 reads the ping but sends nothing and logs the drop.
    ASSERT_TRUE(command("silence drem1 on"));
    c.send(drem1_, ping_frame);
    EXPECT_FALSE(c.recv(500ms).has_value());
    EXPECT_TRUE(net_.wait_for("dropped=silent", 2s).has_value());
    ASSERT_TRUE(command("silence drem1 off"));

    // The lower bound is 10 ms under the 400 ms delay to allow for timer granularity.
    ASSERT_TRUE(command("delay drem1 400"));
    auto t0 = std::chrono::steady_clock::now();
    c.send(drem1_, ping_frame);
    ASSERT_TRUE(c.recv(5000ms).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 390ms);
    ASSERT_TRUE(command("delay drem1 0"));

    // One ping yields three identical answers; "dup drem1 1" restores single answers.
    ASSERT_TRUE(command("dup drem1 3"));
    c.send(drem1_, ping_frame);
    for (int i = 0; i < 3; i++) EXPECT_TRUE(c.recv(2000ms).has_value()) << "copy " << i;
    ASSERT_TRUE(command("dup drem1 1"));

    // badlen spoils the length of one answer, so the frame parser rejects it.
    ASSERT_TRUE(command("malform drem1 badlen"));
    c.send(drem1_, ping_frame);
    auto d = c.recv(2000ms);
    ASSERT_TRUE(d.has_value());
    EXPECT_FALSE(parse_frame(d->data(), d->size()).has_value());
    c.send(drem1_, ping_frame);  // only the next answer was spoilt
    d = c.recv(2000ms);
    ASSERT_TRUE(d.has_value());
    EXPECT_TRUE(parse_frame(d->data(), d->size()).has_value());

    // reset pushes a connection reset to the logged-in session unasked, carrying the given reason.
    ASSERT_TRUE(command("reset drem1 4"));
    auto reset = c.recv_record<PConnectionReset>(kServerTypeDrem, uri::kConnectionReset);
    ASSERT_TRUE(reset.has_value());
    EXPECT_EQ(reset->uid, z->uid);
    EXPECT_EQ(reset->reason, 4u);
}

// The impairment layer sits where drem answers leave for a session and where a session's datagrams arrive:
// a rule on the pong delays it (from the loop's timers), a rule on the ping from the session loses it, the
// repair switch and the counters answer on stdin, and a bad option stops loopnet at once.
TEST_F(LoopnetServers, ImpairmentActsOnDremTrafficBothWays)
{
    VELMO_NETNS_USER_TEST(kNet);
    // The delay rule on uri 147 (the pong) is active from startup, and the seed is reported back
    // by impair-counters.
    ASSERT_TRUE(start_loopnet({"--seed", "42", "--impair", "to 147 delay=300"}));
    udp_peer c;
    auto z = zelk(c, "app1", 0);
    ASSERT_TRUE(z.has_value());
    ASSERT_TRUE(login(c, drem1_, *z).has_value());  // the login answer (75) has no rule
    PPing1_v7 ping{z->cid, z->uid, 1, 11, {}, {}, 1, 0};
    auto ping_frame = frame_of(kServerTypeDrem, uri::kPing, ping);

    auto t0 = std::chrono::steady_clock::now();
    c.send(drem1_, ping_frame);
    ASSERT_TRUE(c.recv_record<PPong1_v7>(kServerTypeDrem, uri::kPong, 5000ms).has_value());
    // 290 ms leaves 10 ms of slack under the 300 ms delay.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 290ms);

    ASSERT_TRUE(command("impair to 147 off"));
    // Trace of the counters that follow: the ping at 312 passed the uri 146 layer before this rule
    // existed, and the next one is dropped. That gives in=2 out=1 dropped=1, while the one delayed
    // pong gives to 147 in=1 out=1.
    ASSERT_TRUE(command("impair from 146 drop=100"));
    c.send(drem1_, ping_frame);
    size_t m = net_.mark();
    ASSERT_TRUE(command("impair-counters"));
    // Mark 0 searches from the start of the output. These lines only appear after impair-counters,
    // so the result is the same.
    auto line = net_.wait_for("impair dir=from uri=146 in=2 out=1 dropped=1 ", 2s, 0);
    EXPECT_TRUE(line.has_value());
    EXPECT_TRUE(net_.wait_for("impair dir=to uri=147 in=1 out=1 ", 2s, 0).has_value());
    EXPECT_TRUE(net_.wait_for("impair seed=42", 2s, m).has_value());
    ASSERT_TRUE(command("impair from 146 off"));
    // The dropped ping was never answered, so exactly one pong arrives after this one and nothing
    // follows within 200 ms.
    c.send(drem1_, ping_frame);
    // The lost ping got no answer: the first pong to arrive answers this one.
    ASSERT_TRUE(c.recv_record<PPong1_v7>(kServerTypeDrem, uri::kPong, 3000ms).has_value());
    EXPECT_FALSE(c.recv(200ms).has_value());

    // These runtime settings must each be accepted with "ok".
    ASSERT_TRUE(command("drop-repair-requests on"));
    ASSERT_TRUE(command("bottleneck to 800 20000"));
    ASSERT_TRUE(command("impair-seed 7"));
    ASSERT_TRUE(command("impair-clear"));
    // Each line is malformed in one way: an unknown direction, a drop value above 100, a
    // non-numeric bottleneck, a switch value other than on or off, and a non-numeric seed. Each
    // must get back "err" followed by the line.
    for (const char *bad : {"impair sideways 148 drop=5", "impair to 148 drop=200", "bottleneck to x",
                            "drop-repair-requests maybe", "impair-seed x"}) {
        m = net_.mark();
        ASSERT_TRUE(net_.send(bad));
        EXPECT_TRUE(net_.wait_for(std::string("err ") + bad, 2s, m).has_value()) << bad;
    }
    // The first loopnet is stopped before a second is started with a bad option.
    net_.stop(2000ms);

    velmo_test::child_process bad;
    ASSERT_TRUE(bad.start({LOOPNET_PATH, "--impair", "to 148 drop=x"}, "loopnet"));
    // stop returns the wait status. A bad --impair at startup must exit with status 2 before ever
    // printing "ready".
    const int status = bad.stop(5000ms);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_EQ(bad.count("ready"), 0u);
}

TEST_F(LoopnetServers, PushesAndAnAddedServer)
{
    VELMO_NETNS_USER_TEST(kNet);
    ASSERT_TRUE(start_loopnet());
    udp_peer c;
    auto z = zelk(c, "app1", 0);
    ASSERT_TRUE(z.has_value());
    ASSERT_TRUE(login(c, drem1_, *z).has_value());

    // expire-warn pushes a warning to the session unasked, with the given token scrambled.
    ASSERT_TRUE(command("expire-warn drem1 old-token"));
    auto warn = c.recv_record<PPrivilegeWillExpireRes_v2>(kServerTypeDrem, uri::kPrivilegeWillExpire);
    ASSERT_TRUE(warn.has_value());
    EXPECT_EQ(scramble(warn->token), "old-token");
    ASSERT_TRUE(command("notify drem1 14"));
    auto note = c.recv_record<PUserNotificationRes>(kServerTypeDrem, uri::kUserNotification);
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->code, 14u);

    // add-drem adds a server at runtime. Later zelk answers list it third, and its ticket is at
    // index 2.
    ASSERT_TRUE(command("add-drem 127.0.0.9:9009"));
    z = zelk(c, "app1", 0);
    ASSERT_TRUE(z.has_value());
    ASSERT_EQ(z->addresses.size(), 3u);
    EXPECT_EQ(z->addresses[2].port, 9009);
    auto lr = login(c, ipv4_addr("127.0.0.9", 9009), *z, 2);
    ASSERT_TRUE(lr.has_value());
    EXPECT_EQ(lr->res_code, 0u);
}

TEST_F(LoopnetServers, BroadcastsReachTheOtherMembersOfTheChannelUnchanged)
{
    VELMO_NETNS_USER_TEST(kNet);
    ASSERT_TRUE(start_loopnet());
    udp_peer a, b;
    auto za = zelk(a, "app1", 0);
    auto zb = zelk(b, "app1", 0);
    ASSERT_TRUE(za.has_value() && zb.has_value());
    ASSERT_TRUE(login(a, drem1_, *za).has_value());
    ASSERT_TRUE(login(b, drem2_, *zb, 1).has_value());  // members on different servers

    // A peer-state frame is wrapped as the payload of a broadcast. Comparing hex dumps checks that
    // the relay copies every byte.
    bytes inner = frame_of(kInnerPeerStateType, kInnerPeerStateUri, PPeerState_B{0x110, 1, 0});
    PBroadcastPacket3 state{za->cid, za->uid, 1, 2, std::string(inner.begin(), inner.end())};
    bytes sent = frame_of(kServerTypeDrem, uri::kBroadcast3, state);
    a.send(drem1_, sent);
    sockaddr_in from{};
    auto got = b.recv(3000ms, &from);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(hex(*got), hex(sent));
    // The receiver's copy comes from drem2, where b logged in, although a sent it to drem1.
    EXPECT_EQ(from.sin_port, drem2_.sin_port) << "relayed by the receiver's own server";
    EXPECT_FALSE(a.recv(300ms).has_value()) << "not echoed to the sender";
}

TEST_F(LoopnetServers, AccessPointAnswersAddressRequests)
{
    VELMO_NETNS_USER_TEST(kNet);
    ASSERT_TRUE(start_loopnet());
    udp_peer c;
    // The answer's flag echoes the requested address type, and one address is listed.
    PGetAPAddrsReq8 req{"sid", kAddressTypeZyn, 0, 99, "app1", "zyn-user", {{11, "GLOBAL"}}};
    c.send(ap_, frame_of(kServerTypeAp, uri::kApAddrsReq, req));
    auto res = c.recv_record<PGetAPAddrsRes8>(kServerTypeAp, uri::kApAddrsRes);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->code, 0u);
    EXPECT_EQ(res->flag, kAddressTypeZyn);
    ASSERT_EQ(res->addresses.size(), 1u);

    // The report request gets its own address list; its single entry has port 8000.
    PGetReportAPAddrsReq rep{kAddressTypeReport, 5, 0, "app1", "report_lbs_5", {{11, "GLOBAL"}}};
    c.send(ap_, frame_of(kServerTypeAp, uri::kReportApAddrsReq, rep));
    auto rr = c.recv_record<PGetReportAPAddrsRes>(kServerTypeAp, uri::kReportApAddrsRes);
    ASSERT_TRUE(rr.has_value());
    EXPECT_EQ(rr->flag, kAddressTypeReport);
    ASSERT_EQ(rr->addresses.size(), 1u);
    EXPECT_EQ(rr->addresses[0].port, 8000);

    // "push ap N" sends an unasked record from the access point. Each number leads to the record
    // type checked on the next line.
    ASSERT_TRUE(command("push ap 73"));
    EXPECT_TRUE(c.recv_record<PRegisterUserNameRes>(kServerTypeAp, uri::kRegisterUserNameRes).has_value());
    ASSERT_TRUE(command("push ap 75"));
    EXPECT_TRUE(c.recv_record<PApGenericResponse>(kServerTypeAp, uri::kApGenericResponse).has_value());
}

}  // namespace

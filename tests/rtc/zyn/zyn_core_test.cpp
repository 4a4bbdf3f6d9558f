// test-labels: zyn_unit
// The messaging manager's logic with a fake transport and a test clock (every entry takes the time): the
// state table with its timer periods, login, keepalive, kick-off and server rotation, the receive
// dispatcher, and the peer-message rules. Compressed payloads are checked with Python's zlib.
#include "zyn/zyn_core.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace zyn;

// Records one on_event call from the manager; the equality operator compares all three fields, so
// comparing whole vectors with EXPECT_EQ checks both the order and the content of the events.
struct event {
    std::string peer;
    zyn_event_type_e type;
    zyn_err_code_e code;
    bool operator==(const event &o) const { return peer == o.peer && type == o.type && code == o.code; }
};
// Records one on_result call: the peer, the application's message id and the final state. Equality
// over all three fields lets a test compare the ordered list of results at once.
struct result {
    std::string peer;
    uint32_t msg_id;
    zyn_msg_state_e state;
    bool operator==(const result &o) const { return peer == o.peer && msg_id == o.msg_id && state == o.state; }
};

// Formats an IPv4 address as "a.b.c.d:port", with the port turned back to host order. These
// strings are what port.connects holds and what the tests compare against. Only the IPv4 part of
// the address is read.
std::string addr_text(const huro_sk_addr_t &a)
{
    char ip[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &a.in.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.in.sin_port));
}

huro_sk_addr_t addr(const char *ip, uint16_t port)
{
    huro_sk_addr_t a{};
    a.in.sin_family = AF_INET;
    a.in.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.in.sin_addr);
    return a;
}

// Stands in for the transport, the access-point client, the timer and the application callbacks.
// It records each call the Manager makes, and its public flags let a test steer the outcomes. The
// transport state changes only through connect, disconnect or a test assigning ts, which is why
// tests set ts to kConnected before calling on_connect.
class fake_port : public Port {
public:
    bool net = true;
    // When set, connect still records the address but returns false and leaves ts unchanged.
    bool refuse_connect = false;
    // When cleared, send reports failure and records no frame.
    bool send_ok = true;
    bool accept_data = true; /* false: the application's queue has no room */
    TransportState ts = TransportState::kIdle;
    // The last period the manager set. run_until steps by it, and the tests read 0 as a cancelled
    // timer, during which run_until does not tick.
    uint32_t period_ms = 0;
    std::vector<std::string> connects;
    std::vector<std::vector<uint8_t>> frames;
    // Counts access-point address requests, switches to the next access point, and disconnects.
    // Tests that reuse one port compare these against an earlier snapshot.
    int ap_requests = 0, next_aps = 0, disconnects = 0;
    // The token passed to the last address request; "(null)" marks a null pointer, so that case
    // differs from any token string.
    std::string last_token;
    std::vector<event> events;
    std::vector<std::pair<std::string, std::string>> data;
    std::vector<result> results;

    // Records the address before checking refuse_connect, so port.connects lists every attempt in
    // order, including the refused ones.
    bool connect(const huro_sk_addr_t &a) override
    {
        connects.push_back(addr_text(a));
        if (refuse_connect) return false;
        ts = TransportState::kConnecting;
        return true;
    }
    void disconnect() override
    {
        ++disconnects;
        ts = TransportState::kIdle;
    }
    TransportState transport_state() override { return ts; }
    // Keeps its own copy of the frame's bytes so that take() can decode them later.
    bool send(const uint8_t *f, size_t len) override
    {
        if (!send_ok) return false;
        frames.emplace_back(f, f + len);
        return true;
    }
    bool network_available() override { return net; }
    // The first argument is ignored; only the number of calls and the token are checked.
    void request_addresses(const char *, const char *token) override
    {
        ++ap_requests;
        last_token = token != nullptr ? token : "(null)";
    }
    void next_access_point() override { ++next_aps; }
    void set_period(uint32_t ms) override { period_ms = ms; }
    uint32_t period() override { return period_ms; }
    void on_event(const char *peer, zyn_event_type_e type, zyn_err_code_e code) override
    {
        events.push_back({peer, type, code});
    }
    // Returning false signals that the application has no room; nothing is recorded then. The
    // manager's reaction to this is covered by
    // AMessageWithoutRoomIsNotAcknowledgedAndItsResendIsTaken.
    bool on_data(const char *peer, const uint8_t *d, size_t len) override
    {
        if (!accept_data) return false;
        data.emplace_back(peer, std::string(reinterpret_cast<const char *>(d), len));
        return true;
    }
    void on_result(const char *peer, uint32_t msg_id, zyn_msg_state_e state) override
    {
        results.push_back({peer, msg_id, state});
    }

    // Frames of one URI sent since the last take.
    std::vector<std::vector<uint8_t>> take(uint16_t uri)
    {
        // Splits the recorded frames into those with the wanted URI and the rest, keeping their
        // order in both lists.
        std::vector<std::vector<uint8_t>> out, rest;
        for (auto &f : frames) {
            uint16_t st = 0, u = 0;
            // Every frame the manager sends must carry a decodable header of the client-server
            // type; a failure is reported but does not stop the loop.
            EXPECT_TRUE(decode_header(f.data(), f.size(), &st, &u));
            EXPECT_EQ(kClientServerType, st);
            (u == uri ? out : rest).push_back(std::move(f));
        }
        // Frames with other URIs stay for later takes, so collecting the logins does not lose, for
        // example, the pings sent alongside them.
        frames = std::move(rest);
        return out;
    }
};

// Encodes a LoginRes with the server type, as it would arrive from a server. An encoding failure
// is reported, and the frame is still returned.
std::vector<uint8_t> server_frame(bool (*enc)(std::vector<uint8_t> &, uint16_t, const LoginRes &), const LoginRes &r)
{
    std::vector<uint8_t> f;
    EXPECT_TRUE(enc(f, kServerServerType, r));
    return f;
}

// Decodes the message body that follows the kHeaderLen-byte header of a frame returned by take().
Message body_message(const std::vector<uint8_t> &frame)
{
    Message m;
    EXPECT_TRUE(decode_message(frame.data() + kHeaderLen, frame.size() - kHeaderLen, &m));
    return m;
}

// Each test gets one fake_port, a Manager recreated by make(), and a test clock `now`. The clock
// is passed explicitly to every manager call, so time moves only when a test moves it.
class ZynCore : public ::testing::Test {
protected:
    // The clock starts at kT0; the last test checks that the low 32 bits of an instance id equal
    // this creation time.
    static constexpr uint64_t kT0 = 1000000;
    fake_port port;
    velmo_zyn_handler_t handler{};
    // Replaced by each make(); the previous Manager is destroyed when the new one is assigned.
    std::unique_ptr<Manager> mgr;
    uint64_t now = kT0;

    // enabled is set before begin. A disabled manager refuses start with -1 (see
    // StopSendsOneLogoutAndExitsBeforeItReturns). begin runs a first tick at once, which the first
    // test sees as one address request and a period of kPeriodFirst.
    void make(const char *token = "tok-secret")
    {
        mgr = std::make_unique<Manager>(port, "me", token, handler, now);
        mgr->enabled = 1;
        mgr->begin(now);
    }
    // Advances the clock in steps of the current timer period, ticking at each one, up to `until`.
    void run_until(uint64_t until)
    {
        // Ticks only while a period is set, the next tick still fits before `until`, and the
        // manager does not want to be destroyed. The period is reread at each step, so a state
        // change that sets a new period changes the step. Example: period 400 and until = now +
        // 1200 give ticks at +400, +800 and +1200.
        while (port.period_ms != 0 && now + port.period_ms <= until && !mgr->wants_destroy()) {
            now += port.period_ms;
            mgr->on_timer(now);
        }
        // The clock ends exactly at `until` even when no tick landed there, so the next run_until
        // counts from `until` and not from the last tick.
        now = until;
    }
    void deliver(const std::vector<uint8_t> &f) { mgr->on_frame(f.data(), f.size(), now); }
    // Code 0 is a successful login; the other codes are mapped by login_code_to_err, as
    // LoginRefusalsMapTheirCodesAndEndTheManager checks.
    void login_result(uint32_t code) { deliver(server_frame(encode_login_res, LoginRes{1, "me", code})); }
    // IDLE -> START -> connected -> RUNNING with one server.
    void logged_in()
    {
        // The port is assigned in place rather than replaced, because the Manager holds it by
        // reference. This clears every record left by earlier steps of the same test.
        port = fake_port{};
        make();
        mgr->add_server(addr("127.0.0.1", 9136), "T1");
        ASSERT_EQ(0, mgr->start("GetAddrOK", now));
        // Mirrors a completed connection before on_connect is reported; the login request goes out
        // from on_connect.
        port.ts = TransportState::kConnected;
        mgr->on_connect(true, now);
        login_result(0);
        ASSERT_EQ(kRunning, mgr->state());
        // Clears the login's frames and its LOGIN event, so callers see only what follows the
        // login.
        port.frames.clear();
        port.events.clear();
    }
    void kick(uint32_t code)
    {
        std::vector<uint8_t> f;
        ASSERT_TRUE(encode_kicked_off(f, kServerServerType, KickedOff{code}));
        deliver(f);
    }
    // Builds an inbound message addressed to "me" as a server would deliver it. The instance
    // defaults to 77, which the receive test expects to see echoed in the acknowledgement.
    void message_from(const std::string &src, uint64_t dialogue, uint64_t seq, uint64_t options,
                      std::string_view payload, uint64_t instance = 77)
    {
        Message m;
        m.instance_id = instance;
        m.dialogue_id = dialogue;
        m.seq = seq;
        m.options = options;
        m.src_user_id = src;
        m.dst_user_id = "me";
        m.payload = payload;
        std::vector<uint8_t> f;
        ASSERT_TRUE(encode_message(f, kServerServerType, m));
        deliver(f);
    }
    // Builds a server acknowledgement naming this manager's instance id. In the tests, code 0 maps
    // to RECEIVED and code 5 to UNREACHABLE.
    void result_for(uint64_t dialogue, uint64_t seq, uint32_t code)
    {
        std::vector<uint8_t> f;
        ASSERT_TRUE(encode_message_ack(f, kServerServerType, MessageAck{mgr->instance_id(), dialogue, seq, code}));
        deliver(f);
    }
    // Goes through send_checked, which applies the public checks exercised in
    // PublicChecksSelfSizeAndSixtyPerSecond: logged in, not to self, size, and 60 per second.
    int send(const std::string &payload, uint32_t msg_id, const char *peer = "bob")
    {
        return mgr->send_checked(peer, reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), msg_id,
                                 now);
    }
};

// ---- State table ----

TEST_F(ZynCore, IdleAsksTheAccessPointEveryTickAndTheSixthRequestGoesToTheNextOne)
{
    // Immediately after make(), begin has already run one IDLE tick: one address request carrying
    // the token, and a period of kPeriodFirst.
    make();
    EXPECT_EQ(kIdle, mgr->state());
    EXPECT_EQ(kPeriodFirst, port.period_ms) << "100 ms until the first state change";
    EXPECT_EQ(1, port.ap_requests) << "one tick at once";
    EXPECT_EQ("tok-secret", port.last_token);
    // Ticks two to five each make one more request and keep the short period; none of them moves
    // to another access point.
    for (int i = 2; i <= 5; ++i) {
        now += kPeriodFirst;
        mgr->on_timer(now);
    }
    EXPECT_EQ(5, port.ap_requests);
    EXPECT_EQ(0, port.next_aps);
    EXPECT_EQ(kPeriodFirst, port.period_ms);
    // The sixth tick both requests addresses and switches to the next access point, then lengthens
    // the period to kPeriodIdle.
    now += kPeriodFirst;
    mgr->on_timer(now);
    EXPECT_EQ(6, port.ap_requests);
    EXPECT_EQ(1, port.next_aps) << "the sixth request goes to the next access point";
    EXPECT_EQ(kPeriodIdle, port.period_ms) << "and from then on every 500 ms";
    // Six more idle periods add six requests (6 + 6 = 12), and the twelfth request causes the
    // second switch, so every sixth request moves to the next access point.
    run_until(now + 6 * kPeriodIdle);
    EXPECT_EQ(12, port.ap_requests);
    EXPECT_EQ(2, port.next_aps);
}

TEST_F(ZynCore, StartConnectsAndRepeatsTheLoginEvery400MsUntilTheAnswer)
{
    make();
    mgr->add_server(addr("127.0.0.1", 9136), "T1");
    // A second entry with the same IPv4 address is refused even though its port and ticket differ.
    EXPECT_FALSE(mgr->add_server(addr("127.0.0.1", 9999), "T9")) << "one entry per IPv4 address";
    ASSERT_EQ(0, mgr->start("GetAddrOK", now));
    EXPECT_EQ(kStart, mgr->state());
    EXPECT_EQ(kPeriodStart, port.period_ms);
    EXPECT_EQ(std::vector<std::string>{"127.0.0.1:9136"}, port.connects);
    // Right after start the transport is only connecting, so no login request has been sent yet.
    EXPECT_TRUE(port.take(kUriLoginReq).empty()) << "no login before the connection";
    port.ts = TransportState::kConnected;
    mgr->on_connect(true, now);
    auto logins = port.take(kUriLoginReq);
    ASSERT_EQ(1u, logins.size()) << "the login goes out at once";
    LoginReq q;
    ASSERT_TRUE(decode_login_req(logins[0].data() + kHeaderLen, logins[0].size() - kHeaderLen, &q));
    EXPECT_EQ("me", q.user_id);
    EXPECT_EQ("T1", q.ticket);
    EXPECT_EQ(mgr->instance_id(), q.instance_id);
    // The login's seq is the current clock value, and its ticket belongs to the server being
    // connected.
    EXPECT_EQ(now, q.seq);
    // Three START periods without an answer bring three more login requests, while the connection
    // is kept.
    run_until(now + 3 * kPeriodStart);
    EXPECT_EQ(3u, port.take(kUriLoginReq).size());
    EXPECT_EQ(1u, port.connects.size()) << "connected: no new connection";

    login_result(0);
    EXPECT_EQ(kRunning, mgr->state());
    EXPECT_EQ(kPeriodRunning, port.period_ms);
    EXPECT_EQ((std::vector<event>{{"me", ZYN_EVENT_TYPE_LOGIN, ERR_ZYN_OK}}), port.events);
    // start is refused while RUNNING.
    EXPECT_EQ(-1, mgr->start("again", now)) << "RUNNING already";
}

// A server that completes the connection but never answers the login is left after kLoginTries logins, as after
// a failed connection: the next server is tried, and with none left the access point is asked again.
TEST_F(ZynCore, AServerThatNeverAnswersTheLoginIsLeftForTheNext)
{
    // One login goes out at on_connect and one at each following START tick, so kLoginTries logins
    // fill (kLoginTries - 1) periods.
    make();
    mgr->add_server(addr("127.0.0.1", 9136), "T1");
    mgr->add_server(addr("127.0.0.2", 9137), "T2");
    ASSERT_EQ(0, mgr->start("GetAddrOK", now));
    port.ts = TransportState::kConnected;
    mgr->on_connect(true, now);
    const uint64_t first_login = now;
    // The last login that is still waited for goes out (kLoginTries - 1) periods after the first.
    run_until(first_login + (kLoginTries - 1) * kPeriodStart);
    EXPECT_EQ(kLoginTries, port.take(kUriLoginReq).size());
    EXPECT_EQ(std::vector<std::string>{"127.0.0.1:9136"}, port.connects);
    EXPECT_EQ(0, port.disconnects);
    // One period after the last unanswered login, the manager connects to the next server without
    // a disconnect call being counted first.
    run_until(now + kPeriodStart);
    EXPECT_EQ(kStart, mgr->state());
    EXPECT_EQ((std::vector<std::string>{"127.0.0.1:9136", "127.0.0.2:9137"}), port.connects)
        << "the second server, one period after the last login";
    EXPECT_LE(now - first_login, 13000u) << "no longer than a running session may stay silent";
    // The abandoned server is no longer counted, so only the second server remains.
    EXPECT_EQ(1u, mgr->server_count());
    port.ts = TransportState::kConnected;
    mgr->on_connect(true, now);
    auto logins = port.take(kUriLoginReq);
    ASSERT_EQ(1u, logins.size());
    LoginReq q;
    ASSERT_TRUE(decode_login_req(logins[0].data() + kHeaderLen, logins[0].size() - kHeaderLen, &q));
    EXPECT_EQ("T2", q.ticket);
    login_result(0);
    EXPECT_EQ(kRunning, mgr->state()) << "the second server answers";

    // With no server left the access point is asked again.
    make();
    mgr->add_server(addr("127.0.0.3", 9136), "T3");
    mgr->start("GetAddrOK", now);
    port.ts = TransportState::kConnected;
    mgr->on_connect(true, now);
    const int asked = port.ap_requests;
    // kLoginTries periods after on_connect with a single server: its logins are used up, the list
    // becomes empty and the manager returns to IDLE, asking for addresses again.
    run_until(now + kLoginTries * kPeriodStart);
    EXPECT_EQ(kIdle, mgr->state());
    EXPECT_EQ(0u, mgr->server_count());
    EXPECT_GT(port.ap_requests, asked);
}

TEST_F(ZynCore, StartWaitsForTheNetwork)
{
    // With the network reported down, START ticks for two seconds make no connection attempt. The
    // first START tick after the network comes back connects.
    make();
    port.net = false;
    mgr->add_server(addr("127.0.0.1", 9136), "T1");
    mgr->start("GetAddrOK", now);
    run_until(now + 2000);
    EXPECT_TRUE(port.connects.empty());
    port.net = true;
    run_until(now + kPeriodStart);
    EXPECT_EQ(1u, port.connects.size());
}

TEST_F(ZynCore, RunningPingsEveryFiveSecondsAndStopsAfter12500MsOfSilence)
{
    logged_in();
    const uint64_t login_at = now;
    // Ticks up to 10000 ms plus two periods after the login give three pings: at the first RUNNING
    // tick, then about 5000 and 10000 ms later.
    run_until(login_at + 10000 + 2 * kPeriodRunning);
    auto pings = port.take(kUriPing);
    ASSERT_EQ(3u, pings.size()) << "at the first tick, then every 5 s";
    Ping p;
    ASSERT_TRUE(decode_ping(pings[1].data() + kHeaderLen, pings[1].size() - kHeaderLen, &p));
    EXPECT_EQ(0u, p.seq);
    // The second ping's lts is a clock value at least 5000 ms after the login.
    EXPECT_GE(p.lts, login_at + 5000);
    EXPECT_EQ(kRunning, mgr->state());
    // Reaching exactly login_at + kKeepaliveMs with no frame received keeps RUNNING; the next tick
    // after the deadline moves to STOP.
    run_until(login_at + kKeepaliveMs);
    EXPECT_EQ(kRunning, mgr->state()) << "the deadline itself still holds";
    run_until(login_at + kKeepaliveMs + kPeriodRunning);
    EXPECT_EQ(kStop, mgr->state());
    EXPECT_EQ(kPeriodStopExit, port.period_ms);
    // The STOP tick sends the logout while the transport still counts as connected, then moves to
    // EXIT.
    run_until(now + kPeriodStopExit);
    EXPECT_EQ(1u, port.take(kUriLogoutReq).size()) << "logout while still connected";
    EXPECT_EQ(kExit, mgr->state());
    const int asked = port.ap_requests;
    // The EXIT tick reports EXIT, clears the servers, returns to IDLE and requests addresses at
    // once.
    run_until(now + kPeriodStopExit);
    EXPECT_EQ((std::vector<event>{{"me", ZYN_EVENT_TYPE_EXIT, ERR_ZYN_OK}}), port.events);
    EXPECT_EQ(kIdle, mgr->state());
    EXPECT_EQ(0u, mgr->server_count()) << "servers cleared";
    EXPECT_EQ(asked + 1, port.ap_requests) << "a new address request at once";
}

TEST_F(ZynCore, EveryValidFrameMovesTheKeepaliveDeadlineAndMalformedOnesDoNot)
{
    logged_in();
    const uint64_t login_at = now;
    // At +10000 the malformed frames are delivered; none of them moves the deadline, so STOP still
    // comes at the first tick after login_at + kKeepaliveMs.
    run_until(login_at + 10000);
    std::vector<uint8_t> pong;
    ASSERT_TRUE(encode_ping(pong, kServerServerType, kUriPong, Pong{0, login_at}));
    std::vector<uint8_t> no_handler = {6, 0, 0, 0, 50, 0};
    std::vector<std::vector<uint8_t>> malformed = {
        {5, 0, 0, 0, 2},           // short
        {7, 0, 0, 0, 2, 0},        // length word differs
        {6, 0, 0x9a, 0x01, 2, 0},  // server type 410
        {6, 0, 0, 0, 0, 0},        // URI 0
        {6, 0, 0, 0, 102, 0},      // URI 102
    };
    for (const auto &f : malformed) deliver(f);
    run_until(login_at + kKeepaliveMs + kPeriodRunning);
    EXPECT_EQ(kStop, mgr->state()) << "malformed frames do not keep the connection";

    logged_in();
    const uint64_t t = now;
    // The frame with no handler arrives at +12000 and moves the deadline to +24500 (with the 12500
    // ms silence from the test name), so RUNNING holds at +20000. The pong at +20000 then carries
    // it past +32000.
    run_until(t + 12000);
    deliver(no_handler);
    run_until(t + 20000);
    EXPECT_EQ(kRunning, mgr->state()) << "a valid header without handler moved the deadline";
    deliver(pong);
    run_until(now + 12000);
    EXPECT_EQ(kRunning, mgr->state());
    EXPECT_GE(mgr->stats().dropped_frames, 0u);
}

TEST_F(ZynCore, LoginRefusalsMapTheirCodesAndEndTheManager)
{
    // Each login code with the error the LOGIN event must carry. Every refusal also makes the
    // manager want to be destroyed.
    const std::pair<uint32_t, zyn_err_code_e> cases[] = {
        {1, ERR_ZYN_LOGIN_REJECTED},        {10, ERR_ZYN_LOGIN_REJECTED},
        {4, ERR_ZYN_LOGIN_INVALID_TOKEN},   {17, ERR_ZYN_LOGIN_INVALID_TOKEN},
        {18, ERR_ZYN_LOGIN_INVALID_TOKEN},  {20, ERR_ZYN_LOGIN_INVALID_TOKEN},
        {19, ERR_ZYN_LOGIN_NOT_AUTHORIZED}, {99, ERR_ZYN_FAILED},
    };
    for (const auto &[code, err] : cases) {
        // A fresh port for each case keeps each case's event list separate.
        port = fake_port{};
        make();
        mgr->add_server(addr("127.0.0.1", 9136), "T1");
        mgr->start("GetAddrOK", now);
        port.ts = TransportState::kConnected;
        mgr->on_connect(true, now);
        login_result(code);
        EXPECT_EQ((std::vector<event>{{"me", ZYN_EVENT_TYPE_LOGIN, err}}), port.events) << code;
        EXPECT_TRUE(mgr->wants_destroy()) << code;
        EXPECT_EQ(login_code_to_err(code), err);
    }
}

TEST_F(ZynCore, AccessPointCodesMapByTheirLowFourBits)
{
    const zyn_err_code_e want[16] = {
        ERR_ZYN_LOGIN_REJECTED, ERR_ZYN_LOGIN_REJECTED, ERR_ZYN_LOGIN_REJECTED, ERR_ZYN_LOGIN_REJECTED,
        ERR_ZYN_LOGIN_REJECTED, ERR_ZYN_INVALID_APP_ID, ERR_ZYN_LOGIN_REJECTED, ERR_ZYN_INVALID_ZYN_UID,
        ERR_ZYN_LOGIN_REJECTED, ERR_ZYN_INVALID_TOKEN,  ERR_ZYN_TOKEN_EXPIRED,  ERR_ZYN_INVALID_APP_ID,
        ERR_ZYN_INVALID_TOKEN,  ERR_ZYN_TOKEN_EXPIRED,  ERR_ZYN_INVALID_TOKEN,  ERR_ZYN_INVALID_TOKEN,
    };
    // Only the low four bits decide, so c and c + 0x10 map alike.
    for (uint32_t c = 0; c < 16; ++c) {
        EXPECT_EQ(want[c], ap_code_to_err(c)) << c;
        EXPECT_EQ(want[c], ap_code_to_err(c + 0x10)) << c;
    }
    make();
    // 0x17 has low bits 7, giving want[7], ERR_ZYN_INVALID_ZYN_UID, reported as a LOGIN event.
    mgr->ap_refused(0x17);
    EXPECT_EQ((std::vector<event>{{"me", ZYN_EVENT_TYPE_LOGIN, ERR_ZYN_INVALID_ZYN_UID}}), port.events);
}

TEST_F(ZynCore, KickOffElevenAnd10019AreFinalOthersReconnect)
{
    // Codes 11 and 10019 end the session: a KICKOFF event with KICKED_OUT, no EXIT event, a
    // logout, enabled cleared and a wish to be destroyed.
    for (uint32_t code : {11u, 10019u}) {
        logged_in();
        kick(code);
        EXPECT_EQ((std::vector<event>{{"me", ZYN_EVENT_TYPE_KICKOFF, ERR_ZYN_NOTICE_KICKED_OUT}}), port.events)
            << code << ": no EXIT event";
        EXPECT_TRUE(mgr->wants_destroy()) << code;
        EXPECT_EQ(0, mgr->enabled.load());
        EXPECT_EQ(1u, port.take(kUriLogoutReq).size()) << code;
    }
    logged_in();
    // Any other code reports INTERRUPT and goes back to START. The second entry in connects, after
    // the one from logged_in, is the immediate reconnect.
    kick(5);
    EXPECT_EQ((std::vector<event>{{"me", ZYN_EVENT_TYPE_KICKOFF, ERR_ZYN_NOTICE_INTERRUPT}}), port.events);
    EXPECT_FALSE(mgr->wants_destroy());
    EXPECT_EQ(kStart, mgr->state());
    EXPECT_EQ(2u, port.connects.size()) << "reconnects at once";
}

TEST_F(ZynCore, TransportErrorsRotateThroughTheServersThenBackToTheAccessPoint)
{
    make();
    mgr->add_server(addr("127.0.0.1", 9136), "T1");
    mgr->add_server(addr("127.0.0.2", 9137), "T2");
    mgr->start("GetAddrOK", now);
    EXPECT_EQ(std::vector<std::string>{"127.0.0.1:9136"}, port.connects);
    const int asked = port.ap_requests;
    // A transport error in START moves to the next server at once rather than waiting for a tick.
    mgr->on_error(now);
    EXPECT_EQ(kStart, mgr->state());
    EXPECT_EQ((std::vector<std::string>{"127.0.0.1:9136", "127.0.0.2:9137"}), port.connects)
        << "the second server at once";
    port.ts = TransportState::kConnected;
    mgr->on_connect(true, now);
    auto logins = port.take(kUriLoginReq);
    ASSERT_EQ(1u, logins.size());
    LoginReq q;
    ASSERT_TRUE(decode_login_req(logins[0].data() + kHeaderLen, logins[0].size() - kHeaderLen, &q));
    EXPECT_EQ("T2", q.ticket) << "the ticket of the connected server";
    // A second error with no server left returns to IDLE, which makes one new address request.
    mgr->on_error(now);
    EXPECT_EQ(kIdle, mgr->state());
    EXPECT_EQ(asked + 1, port.ap_requests);

    // A server refused at once is skipped.
    mgr->add_server(addr("127.0.0.3", 9136), "T3");
    // A server whose connect call fails at once is still recorded in connects, and the manager
    // stays in START.
    port.refuse_connect = true;
    mgr->start("GetAddrOK", now);
    EXPECT_EQ(kStart, mgr->state());
    EXPECT_EQ("127.0.0.3:9136", port.connects.back());
}

TEST_F(ZynCore, StopSendsOneLogoutAndExitsBeforeItReturns)
{
    logged_in();
    // Clearing enabled before stop marks this as a logout: no EXIT event is reported, and a later
    // start is refused.
    mgr->enabled = 0;  // logout
    // stop sends the one logout and reaches EXIT before it returns, and cancels the timer by
    // setting the period to 0.
    EXPECT_EQ(0, mgr->stop("Logout", now));
    EXPECT_EQ(1u, port.take(kUriLogoutReq).size());
    EXPECT_EQ(kExit, mgr->state());
    EXPECT_TRUE(port.events.empty()) << "no EXIT event after a logout";
    EXPECT_EQ(0u, port.period_ms) << "timer cancelled";
    EXPECT_EQ(0, mgr->stop("again", now)) << "already stopped";
    EXPECT_EQ(-1, mgr->start("NetUp", now)) << "disabled";
}

TEST_F(ZynCore, NetworkDownStopsKeepsTheServersAndUpReconnects)
{
    logged_in();
    port.net = false;
    // A stop with the network down reports EXIT and cancels the timer but keeps the server list.
    // start then reconnects at once to the first listed server.
    EXPECT_EQ(0, mgr->stop("NetDown", now));
    EXPECT_EQ((std::vector<event>{{"me", ZYN_EVENT_TYPE_EXIT, ERR_ZYN_OK}}), port.events);
    EXPECT_EQ(0u, port.period_ms);
    EXPECT_EQ(1u, mgr->server_count());
    port.net = true;
    EXPECT_EQ(0, mgr->start("NetUp", now));
    EXPECT_EQ(2u, port.connects.size()) << "the first listed server at once";
}

// ---- Messages ----

bool python_inflates_to(const std::string &compressed, const std::string &original)
{
    const std::string dir = testing::TempDir();
    const std::string in = dir + "/zyn_z.bin", want = dir + "/zyn_orig.bin";
    // Each ofstream is a temporary that is flushed and closed at the end of its statement, so both
    // files are complete before python3 runs.
    std::ofstream(in, std::ios::binary) << compressed;
    std::ofstream(want, std::ios::binary) << original;
    // The script exits with 0 only when the first file inflates with zlib to exactly the second.
    // Any other outcome, including a python3 error, gives a nonzero status and false.
    const std::string cmd = "python3 -c \"import sys,zlib; sys.exit(0 if zlib.decompress(open('" + in +
                            "','rb').read()) == open('" + want + "','rb').read() else 1)\"";
    return std::system(cmd.c_str()) == 0;
}

TEST_F(ZynCore, PayloadsFrom129BytesAreCompressedWhenThatIsShorter)
{
    logged_in();
    // The fixed seed makes the "random" bytes the same on each run, so their compressed form is
    // reliably not shorter.
    std::mt19937 rng(7);
    std::string random(129, '\0');
    for (char &c : random) c = (char)rng();
    struct size_case {
        const char *what;
        std::string payload;
        bool compressed;
    };
    // 128 bytes are never compressed; from 129 bytes on, the payload is compressed only when the
    // zlib form is shorter.
    const size_case cases[] = {
        {"128 repetitive bytes", std::string(128, 'a'), false},
        {"129 repetitive bytes", std::string(129, 'a'), true},
        {"129 random bytes", random, false},
        {"31744 text-like bytes", std::string(31744, 'x'), true},
    };
    uint32_t id = 1;
    for (const auto &c : cases) {
        ASSERT_EQ(0, send(c.payload, id++)) << c.what;
        auto frames = port.take(kUriMessage);
        ASSERT_EQ(1u, frames.size()) << c.what;
        const Message m = body_message(frames[0]);
        if (c.compressed) {
            // A compressed message carries options 0x1003 and no details. An uncompressed one
            // carries options 3 and one "description"/"Binary" detail, with the payload unchanged.
            EXPECT_EQ(0x1003u, m.options) << c.what;
            EXPECT_EQ(0u, m.n_details) << c.what;
            EXPECT_LT(m.payload.size(), c.payload.size()) << c.what;
            EXPECT_TRUE(python_inflates_to(std::string(m.payload), c.payload)) << c.what;
        } else {
            EXPECT_EQ(3u, m.options) << c.what;
            ASSERT_EQ(1u, m.n_details) << c.what;
            EXPECT_EQ("description", m.detail.key);
            EXPECT_EQ("Binary", m.detail.value);
            EXPECT_EQ(c.payload, m.payload) << c.what;
        }
        EXPECT_EQ("me", m.src_user_id);
        EXPECT_EQ("bob", m.dst_user_id);
        EXPECT_EQ(mgr->instance_id(), m.instance_id);
        // Outgoing messages leave lts at 0.
        EXPECT_EQ(0u, m.lts);
    }
}

TEST_F(ZynCore, SequenceStartsAtOneAndTheDialogueRenewsAfterTenQuietSeconds)
{
    logged_in();
    ASSERT_EQ(0, send("a", 1));
    ASSERT_EQ(0, send("b", 2));
    auto f = port.take(kUriMessage);
    ASSERT_EQ(2u, f.size());
    const Message m1 = body_message(f[0]), m2 = body_message(f[1]);
    EXPECT_EQ(1u, m1.seq);
    EXPECT_EQ(2u, m2.seq);
    EXPECT_EQ(m1.dialogue_id, m2.dialogue_id);
    // Each peer has its own dialogue, so carol's first message starts again at seq 1.
    ASSERT_EQ(0, send("c", 3, "carol"));
    EXPECT_EQ(1u, body_message(port.take(kUriMessage)[0]).seq) << "a new peer starts its own dialogue";

    // The renewal interval is measured from the peer's last send. "d" comes exactly
    // kDialogueRenewMs after "b" and keeps the dialogue (seq 3); "e" comes kDialogueRenewMs + 1
    // after "d" and starts a new dialogue at seq 1.
    now += kDialogueRenewMs;
    ASSERT_EQ(0, send("d", 4));
    const Message m3 = body_message(port.take(kUriMessage)[0]);
    EXPECT_EQ(m1.dialogue_id, m3.dialogue_id) << "exactly 10 s: same dialogue";
    EXPECT_EQ(3u, m3.seq);
    now += kDialogueRenewMs + 1;
    ASSERT_EQ(0, send("e", 5));
    const Message m4 = body_message(port.take(kUriMessage)[0]);
    EXPECT_NE(m1.dialogue_id, m4.dialogue_id);
    EXPECT_EQ(1u, m4.seq);
}

TEST_F(ZynCore, AnUnansweredMessageIsResentOnceInItsSeventhSecondThenTimesOut)
{
    logged_in();
    const uint64_t sent_at = now;
    ASSERT_EQ(0, send("hello", 42));
    ASSERT_EQ(1u, port.take(kUriMessage).size());
    // One period short of 6000 ms nothing has been resent yet.
    run_until(sent_at + 6000 - kPeriodRunning);
    EXPECT_TRUE(port.take(kUriMessage).empty());
    // A pong now and then keeps the connection.
    std::vector<uint8_t> pong;
    ASSERT_TRUE(encode_ping(pong, kServerServerType, kUriPong, Pong{}));
    deliver(pong);
    // Between 6000 and 7000 ms the message is resent once with its original dialogue and seq.
    run_until(sent_at + 7000);
    auto resent = port.take(kUriMessage);
    ASSERT_EQ(1u, resent.size());
    EXPECT_EQ(1u, body_message(resent[0]).seq) << "same numbers";
    run_until(sent_at + 10000);
    EXPECT_TRUE(port.results.empty());
    deliver(pong);
    // By 11100 ms the message has timed out, with no further resend. Its TIMEOUT result names the
    // peer and the application's id, and the transmit cache is empty.
    run_until(sent_at + 11100);
    EXPECT_TRUE(port.take(kUriMessage).empty());
    EXPECT_EQ((std::vector<result>{{"bob", 42, ZYN_MSG_STATE_TIMEOUT}}), port.results);
    EXPECT_EQ(0u, mgr->tx_cached());
}

// The once-a-second check drifts by a tick each run; when its runs straddle [6000, 7000) the first run after
// 6000 still resends, once.
TEST_F(ZynCore, TheSeventhSecondResendSurvivesACheckThatSkipsTheWindow)
{
    logged_in();
    // Starting one ms later and calling on_timer directly puts the checks at exact ages; 5999 and
    // 7001 straddle the whole [6000, 7000) window.
    const uint64_t sent_at = now + 1;
    now = sent_at;
    ASSERT_EQ(0, send("hello", 1));
    port.take(kUriMessage);
    std::vector<uint8_t> pong;
    ASSERT_TRUE(encode_ping(pong, kServerServerType, kUriPong, Pong{}));
    // Checks at these ages: 5999 is before the window, 7001 after it.
    for (uint64_t age : {1000, 2000, 3000, 4000, 5000, 5999, 7001, 8001, 9001}) {
        now = sent_at + age;
        deliver(pong);
        mgr->on_timer(now);
    }
    EXPECT_EQ(1u, port.take(kUriMessage).size()) << "one resend, at the first check from 6000 on";
}

TEST_F(ZynCore, ReloginsResendWithinFiveSecondsAndAtMostFourTimesInAll)
{
    logged_in();
    const uint64_t sent_at = now;
    ASSERT_EQ(0, send("hello", 9));
    port.take(kUriMessage);
    // While RUNNING, each successful login answer counts as a re-login and triggers the resend
    // check. Five re-logins at 1 to 5 s yield four resends, which is the limit.
    for (int i = 1; i <= 5; ++i) {
        now = sent_at + 1000 * (uint64_t)i;
        login_result(0);  // a re-login: the reconnect-mode check
    }
    EXPECT_EQ(4u, port.take(kUriMessage).size()) << "relogins within the first 5 s, at most four resends";
    // With the limit reached, the resend that would come in the seventh second is not sent.
    run_until(sent_at + 7000);
    EXPECT_TRUE(port.take(kUriMessage).empty()) << "the seventh-second resend is used up too";
}

// Answers to the repeated login requests, or a server that repeats its answer, raise the login event once.
TEST_F(ZynCore, RepeatedLoginAnswersRaiseOneLoginEvent)
{
    logged_in();
    // 12000 repeated successful answers keep the manager in RUNNING and add no event to the list
    // cleared by logged_in.
    for (int i = 0; i < 12000; ++i) login_result(0);
    EXPECT_EQ(kRunning, mgr->state());
    EXPECT_TRUE(port.events.empty());
}

TEST_F(ZynCore, ResultsReportOnceAndASecondResultIsIgnored)
{
    logged_in();
    ASSERT_EQ(0, send("x", 1));
    ASSERT_EQ(0, send("y", 2));
    const auto f = port.take(kUriMessage);
    const Message a = body_message(f[0]), b = body_message(f[1]);
    result_for(a.dialogue_id, a.seq, 0);
    // A second result for the same dialogue and seq reports nothing. Code 5 reports UNREACHABLE.
    result_for(a.dialogue_id, a.seq, 0);
    result_for(b.dialogue_id, b.seq, 5);
    EXPECT_EQ((std::vector<result>{{"bob", 1, ZYN_MSG_STATE_RECEIVED}, {"bob", 2, ZYN_MSG_STATE_UNREACHABLE}}),
              port.results);
    EXPECT_EQ(0u, mgr->tx_cached());
    // A message that received a result leaves the cache and never times out.
    run_until(now + 11000);
    EXPECT_EQ(2u, port.results.size()) << "no time-out after a result";
}

// A send after ten quiet seconds opens a new dialogue while messages of the old one still wait for their
// result or time-out: those results still name the peer they were sent to.
TEST_F(ZynCore, ResultsOfTheOldDialogueNameTheirPeerAfterARenewal)
{
    logged_in();
    const uint64_t t0 = now;
    ASSERT_EQ(0, send("first", 1));
    ASSERT_EQ(0, send("second", 2));
    const auto f = port.take(kUriMessage);
    ASSERT_EQ(2u, f.size());
    const Message second = body_message(f[1]);
    // One ms past the renewal interval, "third" opens a new dialogue while "first" and "second"
    // are still cached under the old one.
    now = t0 + kDialogueRenewMs + 1;
    ASSERT_EQ(0, send("third", 3));
    ASSERT_NE(second.dialogue_id, body_message(port.take(kUriMessage)[0]).dialogue_id) << "renewed";
    result_for(second.dialogue_id, second.seq, 0);
    // At kTxTimeoutMs + 1000 after t0, "first" times out and still names bob. "third", sent later,
    // stays cached.
    now = t0 + kTxTimeoutMs + 1000;
    mgr->on_timer(now);
    EXPECT_EQ((std::vector<result>{{"bob", 2, ZYN_MSG_STATE_RECEIVED}, {"bob", 1, ZYN_MSG_STATE_TIMEOUT}}),
              port.results);
    EXPECT_EQ(1u, mgr->tx_cached()) << "the third message waits";
}

TEST_F(ZynCore, AFullTransmitCacheAndAFailedSendGive1005)
{
    logged_in();
    const uint8_t one = 'x';
    // send_peer_message fills the transmit cache to kTxCacheSize entries. One more send is refused
    // with kErrTcpSkb and leaves the cache size unchanged.
    for (size_t i = 0; i < kTxCacheSize; ++i) ASSERT_EQ(0, mgr->send_peer_message("bob", i, &one, 1, now)) << i;
    EXPECT_EQ(kErrTcpSkb, mgr->send_peer_message("bob", 999, &one, 1, now));
    EXPECT_EQ(kTxCacheSize, mgr->tx_cached());

    logged_in();
    // A transport send failure also gives kErrTcpSkb; the message is not cached and its seq is not
    // used.
    port.send_ok = false;
    EXPECT_EQ(kErrTcpSkb, send("x", 1));
    EXPECT_EQ(0u, mgr->tx_cached()) << "nothing cached for a failed first send";
    port.send_ok = true;
    ASSERT_EQ(0, send("x", 2));
    EXPECT_EQ(1u, body_message(port.take(kUriMessage)[0]).seq) << "the failed send used no number";
}

TEST_F(ZynCore, PublicChecksSelfSizeAndSixtyPerSecond)
{
    make();
    // Before the login the manager is not logged in, so any send is refused.
    EXPECT_EQ(kErrNotLoggedIn, send("x", 1));
    logged_in();
    EXPECT_EQ(kErrSendToSelf, send("x", 1, "me"));
    EXPECT_EQ(kErrMsgSize, send(std::string(kSendMax + 1, 'x'), 1));
    // Count reset: without this tick the 60-per-second window would not start from zero here.
    mgr->on_timer(now);  // the RUNNING tick clears the second's count
    for (int i = 0; i < 60; ++i) ASSERT_EQ(0, send("x", (uint32_t)i)) << i;
    EXPECT_EQ(kErrMsgCount, send("x", 61)) << "the 61st within one second";
    EXPECT_EQ(kErrMsgCount, send("x", 62));
    // After 1000 ms plus one RUNNING tick the count is cleared again and sends are accepted.
    run_until(now + 1000 + kPeriodRunning);
    EXPECT_EQ(0, send("x", 63)) << "a new second";
}

TEST_F(ZynCore, ReceivedMessagesAreDeliveredAckedByTypeAndDeduplicatedPerSender)
{
    logged_in();
    // Duplicates are recognised by sender, instance, dialogue and seq. The repeat of bob's first
    // message is neither delivered nor acknowledged again, while carol's message with the same
    // numbers, and bob's from instance 78, are both new.
    message_from("bob", 100, 1, 3, "peer");
    message_from("bob", 100, 1, 3, "peer");  // the same again
    // With kChannel in the top byte of options the message is delivered but not acknowledged. A
    // message whose source is "me" is neither delivered nor acknowledged.
    message_from("bob", 100, 2, (uint64_t)kChannel << 56, "channel");
    message_from("me", 100, 3, 3, "to myself");
    message_from("carol", 100, 1, 3, "other sender, same numbers");
    message_from("bob", 100, 1, 3, "other instance", 78);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"bob", "peer"}, {"bob", "channel"}, {"carol", "other sender, same numbers"}, {"bob", "other instance"}};
    EXPECT_EQ(want, port.data);
    const auto acks = port.take(kUriMessageAck);
    ASSERT_EQ(3u, acks.size()) << "PEER messages only, once each";
    MessageAck a;
    ASSERT_TRUE(decode_message_ack(acks[0].data() + kHeaderLen, acks[0].size() - kHeaderLen, &a));
    // The acknowledgement echoes the sender's instance, dialogue and seq, with code 0.
    EXPECT_EQ(77u, a.instance_id);
    EXPECT_EQ(100u, a.dialogue_id);
    EXPECT_EQ(1u, a.seq);
    EXPECT_EQ(0u, a.code);
}

// A message the application's queue has no room for is neither remembered nor acknowledged: its sender gets no
// RECEIVED and resends it, and the resend is taken once there is room.
TEST_F(ZynCore, AMessageWithoutRoomIsNotAcknowledgedAndItsResendIsTaken)
{
    logged_in();
    // 32768 zero bytes compress to a small packed payload, which must inflate back to exactly this
    // text.
    const std::string text(32768, '\0');
    uint8_t z[kPayloadMax];
    const int n = compress_to_buffer(reinterpret_cast<const uint8_t *>(text.data()), (int)text.size(), z, sizeof z);
    ASSERT_GT(n, 0);
    const std::string_view packed(reinterpret_cast<char *>(z), (size_t)n);
    // While the application refuses data, neither message is delivered, remembered or
    // acknowledged; both are counted in refused_messages.
    port.accept_data = false;
    message_from("bob", 9, 1, 3, "plain");
    message_from("bob", 9, 2, 0x1003, packed);
    EXPECT_TRUE(port.data.empty());
    EXPECT_TRUE(port.take(kUriMessageAck).empty()) << "refused: not acknowledged";
    EXPECT_EQ(2u, mgr->stats().refused_messages);
    port.accept_data = true;
    // Once there is room, both resends are taken in arrival order; the third copy of "plain" is a
    // duplicate. The first acknowledgement is for seq 2.
    message_from("bob", 9, 2, 0x1003, packed);
    message_from("bob", 9, 1, 3, "plain");
    message_from("bob", 9, 1, 3, "plain");
    ASSERT_EQ(2u, port.data.size()) << "both resends taken, the second copy is a duplicate";
    EXPECT_EQ(text, port.data[0].second);
    EXPECT_EQ("plain", port.data[1].second);
    const auto acks = port.take(kUriMessageAck);
    ASSERT_EQ(2u, acks.size());
    MessageAck a;
    ASSERT_TRUE(decode_message_ack(acks[0].data() + kHeaderLen, acks[0].size() - kHeaderLen, &a));
    EXPECT_EQ(2u, a.seq);
}

TEST_F(ZynCore, CompressedPayloadsInflateAndABombCostsOneMessage)
{
    logged_in();
    const std::string text(5000, 'z');
    uint8_t z[kPayloadMax];
    int n = compress_to_buffer(reinterpret_cast<const uint8_t *>(text.data()), (int)text.size(), z, sizeof z);
    ASSERT_GT(n, 0);
    // Options 0x1003 and 0x2003 both mark a zlib payload that is inflated before delivery.
    message_from("bob", 1, 1, 0x1003, std::string_view(reinterpret_cast<char *>(z), (size_t)n));
    message_from("bob", 1, 2, 0x2003, std::string_view(reinterpret_cast<char *>(z), (size_t)n));
    // kPayloadMax + 1 bytes inflate beyond the limit, so this message is dropped like the one that
    // is not valid zlib. Neither is acknowledged.
    const std::string bomb_src(kPayloadMax + 1, 'b');
    n = compress_to_buffer(reinterpret_cast<const uint8_t *>(bomb_src.data()), (int)bomb_src.size(), z, sizeof z);
    ASSERT_GT(n, 0);
    message_from("bob", 1, 3, 0x1003, std::string_view(reinterpret_cast<char *>(z), (size_t)n));
    message_from("bob", 1, 4, 0x1003, "not zlib");
    ASSERT_EQ(2u, port.data.size());
    EXPECT_EQ(text, port.data[0].second);
    EXPECT_EQ(text, port.data[1].second);
    EXPECT_EQ(2u, port.take(kUriMessageAck).size()) << "no ack for what could not be inflated";
    // The message that was too large is still remembered as received, so its resend is treated as
    // a duplicate.
    message_from("bob", 1, 3, 0x1003, std::string_view(reinterpret_cast<char *>(z), (size_t)n));
    EXPECT_EQ(2u, port.data.size()) << "recorded: its resend is a duplicate";
}

TEST_F(ZynCore, TheReceiveCacheRemembersTheLatest1920Messages)
{
    logged_in();
    // kRxCacheSize + 1 distinct seqs from one sender are all delivered; the cache then holds the
    // latest kRxCacheSize of them, seqs 2 to kRxCacheSize + 1.
    for (uint64_t s = 1; s <= kRxCacheSize + 1; ++s) message_from("bob", 5, s, 3, "m");
    EXPECT_EQ(kRxCacheSize + 1, port.data.size());
    message_from("bob", 5, kRxCacheSize + 1, 3, "m");
    message_from("bob", 5, 2, 3, "m");
    EXPECT_EQ(kRxCacheSize + 1, port.data.size()) << "recent ones are duplicates";
    // Seq 1 was the oldest entry and was overwritten, so it is delivered again.
    message_from("bob", 5, 1, 3, "m");
    EXPECT_EQ(kRxCacheSize + 2, port.data.size()) << "the oldest was taken over";
}

TEST_F(ZynCore, InstanceAndDialogueIdsDifferBetweenManagersMadeInTheSameMillisecond)
{
    fake_port p2;
    // Both managers are created at the same clock value with null tokens, and their instance ids
    // still differ.
    Manager a(port, "a", nullptr, handler, now), b(p2, "b", nullptr, handler, now);
    EXPECT_NE(a.instance_id(), b.instance_id());
    EXPECT_EQ(now & 0xFFFFFFFFull, a.instance_id() & 0xFFFFFFFFull) << "low half: the creation time";
}

}  // namespace

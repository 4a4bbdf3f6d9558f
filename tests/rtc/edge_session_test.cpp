// The zelk client and the drem session against a fake access point and fake drem servers in the test, each
// test in a network namespace of its own (loopback with a default route, so the service counts the network
// as up). The client joins through the public API; later answers are sent by the fake servers or handed
// to the handlers on the service thread with a chosen arrival time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../kovra/report_capture.h"
#include "debug_log_capture.h"
#include "drem_session.h"
#include "huro_time.h"
#include "net_common.h"
#include "netns.h"
#include "quon_domain_manager.h"
#include "rtc_channel_drem.h"
#include "rtc_channel_join.h"
#include "test_support.h"
#include "quon/drem_prot.h"
#include "quon/zelk_prot.h"
#include "record_codec.h"
#include "rtc_callback_queue.h"
#include "rtc_channel.h"
#include "rtc_service.h"
#include "rtc_service_transport.h"
#include "service_fixture.h"
#include "transport/rtc_transport.h"
#include "zelk_client.h"
#include "velmo_rtc_api.h"

namespace {

using velmo_test::add_detail;
using velmo_test::as_string;
using velmo_test::decode_record;
using velmo_test::encode_record;
using velmo_test::on_service;
using velmo_test::TypedRecord;
using namespace std::chrono_literals;

constexpr const char *kAppId = "edge-session-test-app-id";
constexpr const char *kChannel = "edge-ch";
constexpr cid_t kCid = 0x0c0ffee0;
constexpr const char *kTicket = "ticket-1";

// ---- What the application hears ----

struct Event {
    std::string kind;
    int code = 0;
    std::string text;
};

// Collects the callbacks the application receives, for tests to count or wait on. Events are
// appended under `lock` and removed only by an explicit clear under the same lock, which start()
// and some tests do. Waiters scan the whole list, so an event that arrived before the wait began
// still satisfies it.
struct Recorder {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<Event> events;

    // notify_all after the push, still under the lock, so every waiter rescans the list with the
    // new event in it.
    void add(Event e)
    {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(std::move(e));
        cv.notify_all();
    }
    // Each matching kind adds the bool as 1, so this counts every recorded event of that kind
    // since the last clear.
    int count(const std::string &kind)
    {
        std::lock_guard<std::mutex> g(lock);
        int n = 0;
        for (const auto &e : events) n += e.kind == kind;
        return n;
    }
    // Returns the first recorded event with both this kind and this code, waiting up to `limit`
    // for one to arrive, or nullopt on time-out. The wider 5 s default suits markers queued behind
    // many callbacks.
    std::optional<Event> wait_code(const std::string &kind, int code, std::chrono::milliseconds limit = 5000ms)
    {
        std::unique_lock<std::mutex> g(lock);
        std::optional<Event> found;
        cv.wait_for(g, limit, [&] {
            for (const auto &e : events)
                if (e.kind == kind && e.code == code) {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }
    // Like wait_code, but matches on kind alone and returns the earliest such event, which may be
    // older than the call.
    std::optional<Event> wait(const std::string &kind, std::chrono::milliseconds limit = 3000ms)
    {
        std::unique_lock<std::mutex> g(lock);
        std::optional<Event> found;
        cv.wait_for(g, limit, [&] {
            for (const auto &e : events)
                if (e.kind == kind) {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }
};

// The callbacks are capture-less lambdas, so they reach the recorder through this global. It is
// cleared by start(), so events from an earlier test do not leak into the next.
Recorder g_rec;
// on_error codes from here on are markers the tests queue behind the callbacks they wait for.
constexpr int kMarkerCode = 900000;

// Builds a handler table that records the five callbacks below into g_rec. Every other callback
// stays null from the value-initialisation of `h`.
velmo_rtc_event_handler_t _handler()
{
    velmo_rtc_event_handler_t h{};
    // For join and rejoin the code field carries the uid, so tests read the joined uid from the
    // event's code.
    h.on_join_channel_success = [](connection_id_t, uint32_t uid, int) { g_rec.add({"join", (int)uid, ""}); };
    h.on_rejoin_channel_success = [](connection_id_t, uint32_t uid, int) { g_rec.add({"rejoin", (int)uid, ""}); };
    h.on_reconnecting = [](connection_id_t) { g_rec.add({"reconnecting", 0, ""}); };
    // Codes at or above kMarkerCode are recorded as "marker", so the markers queued by
    // callbacks_delivered() never count as errors. A null message is stored as an empty string.
    h.on_error = [](connection_id_t, int code, const char *msg) {
        g_rec.add({code >= kMarkerCode ? "marker" : "error", code, msg ? msg : ""});
    };
    // The token handed to the application is kept in `text`, so a test can compare it in clear.
    h.on_token_privilege_will_expire = [](connection_id_t, const char *token) {
        g_rec.add({"expire", 0, token ? token : ""});
    };
    return h;
}

// ---- Fake servers ----

struct Datagram {
    // Header fields from the first six bytes of a frame, read little-endian: bytes 2–3 are the
    // server type and 4–5 the URI. The length field in bytes 0–1 is not checked on receipt.
    uint16_t server_type = 0;
    uint16_t uri = 0;
    // Everything after the six header bytes.
    std::vector<uint8_t> body;
    // The sender of the frame, which becomes the reply address.
    sockaddr_in from{};
};

// A UDP endpoint playing one server. Port 0 lets the kernel choose, and the chosen port is read
// back. Replies made through send() go to the address that last sent a matched frame.
class FakeServer {
   public:
    FakeServer(const char *ip, uint16_t port)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        addr_.sin_family = AF_INET;
        addr_.sin_port = htons(port);
        inet_pton(AF_INET, ip, &addr_.sin_addr);
        // A failed bind is a non-fatal expectation naming the address, so the test goes on and
        // fails later at its waits.
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr_), sizeof addr_), 0) << ip << ":" << port;
        socklen_t len = sizeof addr_;
        // Needed when the port is 0: port() and addr() must report the real port, because
        // answer_zelk advertises it to the client.
        getsockname(fd_, reinterpret_cast<sockaddr *>(&addr_), &len);
        // A 50 ms receive time-out makes recvfrom return regularly, so wait_uri rechecks its
        // deadline at least that often.
        timeval tv{0, 50 * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~FakeServer() { close(fd_); }
    uint16_t port() const { return ntohs(addr_.sin_port); }
    const sockaddr_in &addr() const { return addr_; }

    // The next frame with `uri` (others are skipped, their URIs added to `skipped` when given), or none within
    // `limit`.
    std::optional<Datagram> wait_uri(uint16_t uri, std::chrono::milliseconds limit = 3000ms,
                                     std::vector<uint16_t> *skipped = nullptr)
    {
        // The deadline is on the steady clock, so wall-clock changes do not shorten or stretch a
        // wait.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            uint8_t buf[2048];
            Datagram d;
            socklen_t len = sizeof d.from;
            // A datagram longer than the 2048-byte buffer is cut to it, as UDP does.
            const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&d.from), &len);
            // Covers both the time-out (n is -1) and frames too short to hold the six-byte header.
            if (n < 6) continue;
            d.server_type = static_cast<uint16_t>(buf[2] | buf[3] << 8);
            d.uri = static_cast<uint16_t>(buf[4] | buf[5] << 8);
            // Frames with another URI are consumed and lost. A later wait for such a URI will not
            // see one that was skipped here.
            if (d.uri != uri) {
                if (skipped != nullptr) skipped->push_back(d.uri);
                continue;
            }
            d.body.assign(buf + 6, buf + n);
            // Only a matched frame sets the reply address. send() before any successful wait goes
            // to a zero address.
            last_peer_ = d.from;
            return d;
        }
        return std::nullopt;
    }

    // Replies to whoever sent the last matched frame, normally the client's socket for this
    // server.
    void send(uint16_t server_type, uint16_t uri, const huro_type_info_t *ti, const void *rec)
    {
        send_to(last_peer_, server_type, uri, ti, rec);
    }
    // Frames `rec` as the client expects: the six-byte header, then the encoded body.
    void send_to(const sockaddr_in &to, uint16_t server_type, uint16_t uri, const huro_type_info_t *ti, const void *rec)
    {
        std::vector<uint8_t> frame(6);
        const auto body = encode_record(ti, rec);
        frame.insert(frame.end(), body.begin(), body.end());
        // The length counts the header too. For example, a 20-byte body gives a 26-byte frame
        // whose first two bytes are 26 and 0.
        const uint16_t fields[3] = {static_cast<uint16_t>(frame.size()), server_type, uri};
        for (int i = 0; i < 3; ++i) {
            frame[2 * i] = static_cast<uint8_t>(fields[i]);
            frame[2 * i + 1] = static_cast<uint8_t>(fields[i] >> 8);
        }
        sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }

    // Sends `bytes` as they stand, header included. Callers set the length byte themselves.
    void send_raw_to(const sockaddr_in &to, const std::vector<uint8_t> &bytes)
    {
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
    // The client socket that talked to this server. Other fake servers use it to reach that same
    // socket.
    const sockaddr_in &peer() const { return last_peer_; }

   private:
    // -1 until the constructor's socket() call replaces it.
    int fd_ = -1;
    // The bound address, with the kernel-chosen port filled in by getsockname.
    sockaddr_in addr_{};
    // Zero until wait_uri matches a frame.
    sockaddr_in last_peer_{};
};

// Copies a vector of i32/string pairs into plain pairs, so tests can compare keys and values with
// ==. The loop counter is 16-bit like `count`.
std::vector<std::pair<uint32_t, std::string>> _details(const quon_vector_t &v)
{
    std::vector<std::pair<uint32_t, std::string>> out;
    for (uint16_t i = 0; i < v.count; ++i) {
        const auto &item = static_cast<const i32_str_pair_t *>(v.values)[i];
        out.emplace_back(item.i32, as_string(item.str));
    }
    return out;
}

// ---- The fixture: a service, a fake access point on 127.0.0.1:8004 and two fake drem servers ----

class EdgeSession : public ::testing::Test {
   protected:
    void start(bool domain_limit = false)
    {
        {
            std::lock_guard<std::mutex> g(g_rec.lock);
            g_rec.events.clear();
        }
        // emplace destroys any server already held, closing its socket before the new one binds.
        ap_.emplace("127.0.0.1", 8004);
        drem_.emplace("127.0.0.2", 0);
        drem2_.emplace("127.0.0.3", 0);
        auto opt = velmo_test::quiet_options();
        opt.domain_limit = domain_limit;
        const auto h = _handler();
        ASSERT_EQ(velmo_rtc_init(kAppId, &h, &opt), 0);
        ASSERT_EQ(velmo_rtc_set_params("{\"rtc.local_ap_list\":{\"ipList\":[\"127.0.0.1\"],\"mode\":1}}"), 0);
        // conn_ turns non-zero here; TearDown relies on that to call fini only after a successful
        // start.
        ASSERT_EQ(velmo_rtc_create_connection(&conn_), 0);
    }
    // Tests that call velmo_rtc_fini themselves set conn_ back to 0 so it is not called twice.
    // BannedRefusal re-initialises without resetting it, so the new service is shut down here.
    void TearDown() override
    {
        if (conn_ != 0) velmo_rtc_fini();
    }

    // The zelk request of the join, answered with `code` and (on success) both drem servers.
    PCreateChannelAndGetAddrs_v5 *zelk_request(TypedRecord<PCreateChannelAndGetAddrs_v5> *req)
    {
        // Waits on the access point for the zelk request; any other URI arriving first is
        // discarded.
        auto d = ap_->wait_uri(ZELK_URI_CREATE_CHANNEL_AND_GET_ADDRS_V5);
        if (!d) return nullptr;
        // The zelk request is expected with server type 0, while the fake drem servers answer with
        // 1.
        EXPECT_EQ(d->server_type, 0);
        // Decodes into the caller's record, whose owner frees it; the returned pointer is valid
        // only as long as `req`.
        EXPECT_GT(decode_record(&PCreateChannelAndGetAddrs_v5_struct_type, &req->rec, d->body), 0);
        return &req->rec;
    }
    // Answers the last zelk request to the access point's reply address, so zelk_request must have
    // matched first. `two_servers` adds drem2_. `cert_size` adds an app certificate detail of that
    // many bytes. `with_ipv6_server` appends a third, IPv6 address on port 9000.
    void answer_zelk(uint32_t code, uint32_t uid, bool two_servers = false, size_t cert_size = 0,
                     bool with_ipv6_server = false)
    {
        TypedRecord<PCreateChannelAndGetAddrs_Res_v5> res(&PCreateChannelAndGetAddrs_Res_v5_struct_type);
        res.rec.code = code;
        res.rec.cid = kCid;
        res.rec.uid = uid;
        res.rec.server_ts = 1700000000000ull;
        huro_dynamic_string_strcpy(&res.rec.channel, kChannel);
        // drem_ always comes first in the address list. The break stops before drem2_ unless two
        // servers were asked for.
        for (const FakeServer *s : {&*drem_, &*drem2_}) {
            if (s == &*drem2_ && !two_servers) break;
            ap_addr_info_v2 a{};
            a.len = 10;
            // Four address bytes in network order, taken from the bound sockaddr; the port is in
            // host order.
            huro_dynamic_bytes_copy_data(&a.ip, &s->addr().sin_addr, 4);
            a.port = s->port();
            huro_dynamic_string_strcpy(&a.ticket, kTicket);
            huro_dynamic_array_add_elems(&res.rec.addresses, &a, sizeof a, 1);
        }
        if (with_ipv6_server) {
            ap_addr_info_v2 a{};
            a.len = 22;
            const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};
            huro_dynamic_bytes_copy_data(&a.ip, v6, sizeof v6);
            a.port = 9000;
            huro_dynamic_string_strcpy(&a.ticket, kTicket);
            huro_dynamic_array_add_elems(&res.rec.addresses, &a, sizeof a, 1);
        }
        // This user IP becomes the zelk-side WAN address: it shows up as "zelk_ip" in a later zelk
        // request and counts in to_ap_wanips.
        add_detail(&res.rec.detail, AP_DETAIL_KEY_USER_IP, "198.51.100.7");
        // Not a number, so the service's vid stays 0, as JoinsThroughZelkAndDrem checks.
        add_detail(&res.rec.detail, AP_DETAIL_KEY_VID, "abc");
        if (cert_size) add_detail(&res.rec.detail, AP_DETAIL_KEY_APP_CERT, std::string(cert_size, 'c'));
        ap_->send(0, ZELK_URI_CREATE_CHANNEL_AND_GET_ADDRS_RES_V5, &PCreateChannelAndGetAddrs_Res_v5_struct_type,
                  &res.rec);
    }
    // Answers a login with `code` and `uid`, sent from `drem` to its last peer. The details carry
    // a WAN IP, which later appears as "drem_ip" in the zelk request.
    void answer_login(FakeServer &drem, uint32_t code, uint32_t uid)
    {
        TypedRecord<PLoginEncryptionDremRes_v4> res(&PLoginEncryptionDremRes_v4_struct_type);
        // Aggregate order: code, cid, uid, server timestamp, then two empty members. The details
        // ciphertext is filled below.
        res.rec = {code, kCid, uid, 1700000000000ull, {}, {}};
        TypedRecord<quon_vector_t> details(&i32_str_pair_vector_t_type);
        add_detail(&details.rec, DREM_LOGIN_RES_DETAIL_KEY_WANIP, "203.0.113.9");
        // The details travel encrypted; the client's login details are decrypted the same way with
        // drem_encrypt_msg's counterpart.
        drem_encrypt_msg(HURO_TYPE_DYNAMIC_ARRAY, &details.rec, &res.rec.details_encrypted);
        drem.send(1, DREM_URI_LOGIN_ENCRYPTION_DREM_RES_V4, &PLoginEncryptionDremRes_v4_struct_type, &res.rec);
    }
    // Joins as uid 7 up to the login on the first drem server (answered with `code`).
    void join_until_login(uint32_t login_code, bool two_servers = false)
    {
        start();
        ASSERT_EQ(velmo_rtc_join_channel(conn_, kChannel, 7, nullptr, nullptr), 0);
        TypedRecord<PCreateChannelAndGetAddrs_v5> req(&PCreateChannelAndGetAddrs_v5_struct_type);
        ASSERT_NE(zelk_request(&req), nullptr);
        answer_zelk(0, 7, two_servers);
        ASSERT_TRUE(drem_->wait_uri(DREM_URI_LOGIN_ENCRYPTION_DREM_V8));
        answer_login(*drem_, login_code, 7);
    }
    // Full join as uid 7 with login code 0, waiting until the join callback arrives.
    void join()
    {
        join_until_login(0);
        ASSERT_TRUE(g_rec.wait("join"));
    }
    // Datagrams the channel's transports dropped as not from their server.
    uint64_t foreign_dropped()
    {
        uint64_t n = 0;
        with_channel([&](rtc_channel_t *ch) {
            if (ch->trans != nullptr) n += ch->trans->m_foreign_dropped;
            if (ch->zelk_client != nullptr && ch->zelk_client->trans_ != nullptr)
                n += ch->zelk_client->trans_->m_foreign_dropped;
        });
        return n;
    }
    // Every datagram `server` has sent so far has been handled: one from a stranger, sent to the same
    // client socket behind them, has been dropped.
    void datagrams_handled(const FakeServer &server)
    {
        const uint64_t before = foreign_dropped();
        FakeServer stranger("127.0.0.5", 0);
        stranger.send_raw_to(server.peer(), {6, 0, 1, 0, 0, 0});
        ASSERT_TRUE(velmo_test::eventually([&] { return foreign_dropped() > before; }));
    }
    // Every callback queued so far has been delivered: the queue is FIFO, so a marker queued now
    // arrives after them.
    void callbacks_delivered()
    {
        // A process-wide counter gives every marker a code no earlier marker used, so a leftover
        // marker cannot satisfy this wait.
        static int n = 0;
        const int code = kMarkerCode + ++n;
        // Queues an on_error with the marker code from the service thread, behind every callback
        // already queued.
        on_service([&](rtc_service_t *s) { service_on_error(s, nullptr, code, "marker"); });
        ASSERT_TRUE(g_rec.wait_code("marker", code));
    }
    // Runs fn(channel) on the service thread.
    void with_channel(const std::function<void(rtc_channel_t *)> &fn)
    {
        on_service([&](rtc_service_t *s) {
            rtc_channel_t *ch = service_find_channel_by_conn_id(s, conn_);
            ASSERT_NE(ch, nullptr);
            fn(ch);
        });
    }
    // Hands one encoded body to a drem handler on the service thread, as arriving at `now`.
    template <class T>
    void deliver(drem_packet_handler_f handler, const huro_type_info_t *ti, const T &rec,
                 std::optional<huro_ts_t> now = std::nullopt, const FakeServer *sender = nullptr)
    {
        // Bypasses the socket: the handler gets the body alone, without the six-byte frame header.
        auto body = encode_record(ti, &rec);
        body.push_back(0);  // a user buffer needs memory even for no bytes
        with_channel([&](rtc_channel_t *ch) {
            huro_psb_t *psb = huro_alloc_user_psb(body.data(), body.size());
            // The length is set back to the encoded size, so the extra zero byte is not seen by
            // the handler.
            psb->len = body.size() - 1;
            // An explicit arrival time lets tests fix the receive time, as the pong round-trip
            // checks do.
            const huro_ts_t t = now ? *now : huro_tick_now();
            // By default the packet appears to come from the server in use, so used_drem must
            // already be selected. With `sender`, only the IPv4 address is replaced by that fake
            // server's.
            huro_sk_addr_t from = ch->used_drem->sk_addr;
            if (sender != nullptr) from.in = sender->addr();
            handler(ch, &from, DREM_SERVER_TYPE, psb, &t);
            // The handler does not keep the buffer, so it is freed right after the call.
            huro_free_psb_list(psb);
        });
    }

    // The event reports (by envelope id: 4 Quit, 6 Drem) sent while one user notification with `code` from the
    // server in use is handled, caught on the service thread around the handler alone (no resend pass between).
    std::vector<int> notice_reports(uint32_t code)
    {
        // The send hook is a capture-less lambda, so it reaches the list through this static. It
        // is cleared before each use.
        static std::vector<int> ids;  // the service thread's only
        TypedRecord<PUserNotificationRes> note(&PUserNotificationRes_struct_type);
        note.rec.code = code;
        auto body = encode_record(&PUserNotificationRes_struct_type, &note.rec);
        body.push_back(0);  // a user buffer needs memory even for no bytes
        std::vector<int> out;
        with_channel([&](rtc_channel_t *ch) {
            // Makes sure the service has a report server before the handler runs, adding one at a
            // fixed loopback address when none is in use.
            if (ch->service->used_kovra == nullptr) {
                huro_sk_addr_t a{};
                huro_ip_sk_addr_from_string(&a, "127.0.0.22", 8000);
                service_add_kovra_server_ip_unique(ch->service, &a, huro_sk_addr_len(&a), SERVER_TYPE_QUON);
            }
            ids.clear();
            // Replaces report sending with recording each report's envelope id, in send order.
            kovra_service_test_set_send([](kovra_server *, const kovra_report *r) {
                ids.push_back(report_capture::envelope_id(std::vector<uint8_t>(r->data, r->data + r->data_len)));
            });
            huro_psb_t *psb = huro_alloc_user_psb(body.data(), body.size());
            psb->len = body.size() - 1;
            const huro_ts_t t = huro_tick_now();
            handle_PUserNotificationRes_packet(ch, &ch->used_drem->sk_addr, DREM_SERVER_TYPE, psb, &t);
            huro_free_psb_list(psb);
            // The hook is removed on the service thread before it returns, so no later report
            // lands in `ids`.
            kovra_service_test_set_send(nullptr);
            out = ids;
        });
        return out;
    }

    // 0 means no connection has been created; TearDown and some tests rely on this.
    connection_id_t conn_ = 0;
    // Built in start(), which each test calls after VELMO_NETNS_TEST, so the sockets belong to
    // that test's namespace.
    std::optional<FakeServer> ap_, drem_, drem2_;
};

const velmo_test::netns_setup kLoopbackWithRoute{{"ip route add default dev lo"}, {}};

TEST_F(EdgeSession, JoinsThroughZelkAndDrem)
{
    VELMO_NETNS_TEST(kLoopbackWithRoute);
    start();
    // uid 0 asks the server to allocate one; the answer below gives 555.
    ASSERT_EQ(velmo_rtc_join_channel(conn_, kChannel, 0, nullptr, nullptr), 0);

    TypedRecord<PCreateChannelAndGetAddrs_v5> req(&PCreateChannelAndGetAddrs_v5_struct_type);
    ASSERT_NE(zelk_request(&req), nullptr);
    EXPECT_EQ(req.rec.uid, 0u);
    EXPECT_EQ(as_string(req.rec.key), kAppId);  // no token: the app id is the key
    EXPECT_EQ(as_string(req.rec.channel), kChannel);
    EXPECT_EQ(req.rec.info.count, 0);
    const auto zd = _details(req.rec.detail);
    ASSERT_EQ(zd.size(), 3u);  // no WAN address known yet: no key 5
    // Details in the order 9, 7, 11. Only the value of key 11 is left unchecked.
    EXPECT_EQ(zd[0], (std::pair<uint32_t, std::string>{9, "1"}));
    EXPECT_EQ(zd[1], (std::pair<uint32_t, std::string>{7, "1152"}));
    EXPECT_EQ(zd[2].first, 11u);
    // Code 0 with uid 555: the login must now use the allocated uid.
    answer_zelk(0, 555);

    auto login = drem_->wait_uri(DREM_URI_LOGIN_ENCRYPTION_DREM_V8);
    ASSERT_TRUE(login);
    TypedRecord<PLoginEncryptionDrem_v8> lr(&PLoginEncryptionDrem_v8_struct_type);
    ASSERT_GT(decode_record(&PLoginEncryptionDrem_v8_struct_type, &lr.rec, login->body), 0);
    EXPECT_EQ(lr.rec.cid, kCid);
    EXPECT_EQ(lr.rec.uid, 555u);  // the uid the server allocated
    EXPECT_EQ(lr.rec.version, 11u);
    EXPECT_EQ(as_string(lr.rec.ticket), kTicket);
    TypedRecord<quon_vector_t> details(&i32_str_pair_vector_t_type);
    ASSERT_EQ(drem_decrypt_msg(HURO_TYPE_DYNAMIC_ARRAY, &lr.rec.details_encrypted, &details.rec), 0);
    const auto ld = _details(details.rec);
    std::vector<uint32_t> keys;
    for (const auto &kv : ld) keys.push_back(kv.first);
    // The login details' keys in order. The indices below follow it: ld[1] is key 5, ld[6] key 21,
    // ld[8] key 14 and ld[12] key 29.
    EXPECT_EQ(keys, (std::vector<uint32_t>{1, 5, 2, 3, 13, 12, 21, 24, 14, 16, 11, 18, 29}));
    EXPECT_EQ(ld[0].second, "101.9.2");
    EXPECT_EQ(ld[1].second.size(), 32u);
    EXPECT_EQ(ld[6].second, kAppId);
    EXPECT_EQ(ld[8].second, kChannel);
    EXPECT_EQ(ld[12].second, "66");

    answer_login(*drem_, 0, 555);
    auto joined = g_rec.wait("join");
    ASSERT_TRUE(joined);
    // The join callback's code is the allocated uid.
    EXPECT_EQ(joined->code, 555);
    connection_info_t info{};
    ASSERT_EQ(velmo_rtc_get_connection_info(conn_, &info), 0);
    EXPECT_EQ(info.uid, 555u);

    // The own state goes out at once, in a PBroadcastPacket3.
    auto state = drem_->wait_uri(DREM_URI_BROADCAST_PACKET3);
    ASSERT_TRUE(state);
    TypedRecord<PBroadcastPacket3> b3(&PBroadcastPacket3_struct_type);
    ASSERT_GT(decode_record(&PBroadcastPacket3_struct_type, &b3.rec, state->body), 0);
    // Twelve payload bytes. MutesBeforeTheLoginAnswerSendNothing expects the same bytes, except
    // 0x11 at index 6 when local audio was muted before the login.
    ASSERT_EQ(b3.rec.payload.count, 12);
    const auto *p = static_cast<const uint8_t *>(b3.rec.payload.values);
    EXPECT_EQ(std::vector<uint8_t>(p, p + 12), (std::vector<uint8_t>{12, 0, 0, 0, 2, 0, 0x10, 0x01, 0, 0, 1, 0}));

    // A second success while joined changes nothing.
    answer_login(*drem_, 0, 555);
    // Both steps are needed before counting. The first makes sure the repeated answer was
    // processed. The second makes sure any callback it queued has arrived.
    datagrams_handled(*drem_);
    callbacks_delivered();
    EXPECT_EQ(g_rec.count("join") + g_rec.count("rejoin"), 1);
    with_channel([](rtc_channel_t *ch) {
        EXPECT_EQ(ch->state, cst_joined);
        EXPECT_EQ(ch->service->vid, 0u);  // "abc" is no vid
        // One WAN address each, from the zelk user IP and from the login details.
        EXPECT_EQ(ch->service->to_ap_wanips.count, 1u);
        EXPECT_EQ(ch->service->to_drem_wanips.count, 1u);
    });
}

TEST_F(EdgeSession, ZelkRefusalsRaiseTheMappedCode)
{
    VELMO_NETNS_TEST(kLoopbackWithRoute);
    start();
    ASSERT_EQ(velmo_rtc_join_channel(conn_, kChannel, 7, nullptr, nullptr), 0);
    const struct {
        uint32_t code;
        int velmo;
    } cases[] = {{5, 101}, {10013, 109}, {4, 105}, {19, 103}};
    for (const auto &c : cases) {
        {
            std::lock_guard<std::mutex> g(g_rec.lock);
            g_rec.events.clear();
        }
        TypedRecord<PCreateChannelAndGetAddrs_v5> req(&PCreateChannelAndGetAddrs_v5_struct_type);
        ASSERT_NE(zelk_request(&req), nullptr) << c.code;  // the channel keeps asking every 1500 ms
        answer_zelk(c.code, 7);
        auto e = g_rec.wait("error");
        ASSERT_TRUE(e) << c.code;
        EXPECT_EQ(e->code, c.velmo) << c.code;
        EXPECT_EQ(e->text, "Got CCGA res with error");
    }
    // After each refusal the channel keeps waiting for a zelk answer rather than giving up.
    with_channel([](rtc_channel_t *ch) { EXPECT_EQ(ch->state, cst_w_zelk_ccga_res); });
}

// Each variant is handed straight to the zelk client's data entry. Only its frame checks decide,
// and none of the variants may reach the answer handler.
TEST_F(EdgeSession, MalformedZelkDatagramsAreDropped)
{
    VELMO_NETNS_TEST(kLoopbackWithRoute);
    start();
    ASSERT_EQ(velmo_rtc_join_channel(conn_, kChannel, 7, nullptr, nullptr), 0);
    TypedRecord<PCreateChannelAndGetAddrs_v5> req(&PCreateChannelAndGetAddrs_v5_struct_type);
    ASSERT_NE(zelk_request(&req), nullptr);
    // A refusal frame, then variants of it that must not reach the handler.
    std::vector<uint8_t> good = {0, 0, 0, 0, 43, 0};
    const auto body =
        std::vector<uint8_t>{5, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    good.insert(good.end(), body.begin(), body.end());
    // The length byte is the whole frame, 6 header bytes plus 26 body bytes, that is 32.
    good[0] = static_cast<uint8_t>(good.size());
    auto with = [&](size_t at, uint8_t v) {
        auto b = good;
        b[at] = v;
        return b;
    };
    auto longer = good;
    longer.push_back(0);  // length field says one byte less than arrived
    // In order: a frame cut to five bytes, one byte more than its length field, server type 1
    // instead of 0, and three other URI values.
    const std::vector<std::vector<uint8_t>> bad = {std::vector<uint8_t>(good.begin(), good.begin() + 5),
                                                   longer,
                                                   with(2, 1),
                                                   with(4, 25),
                                                   with(4, 77),
                                                   with(4, 44)};
    with_channel([&](rtc_channel_t *ch) {
        auto *client = static_cast<zelk_client_t *>(ch->zelk_client);
        const huro_sk_addr_t *ap = transport_get_dst_addr(client->trans_);
        // Uses the access point's own address as the source, so no variant is refused for coming
        // from elsewhere.
        for (const auto &b : bad) __zelk_client_on_data(client->trans_, b.data(), b.size(), ap);
    });
    callbacks_delivered();
    // No error from any variant, and the callbacks were flushed first, so a late one would have
    // been counted.
    EXPECT_EQ(g_rec.count("error"), 0);
    // The intact frame is taken: refusal 5 gives 101.
    with_channel([&](rtc_channel_t *ch) {
        auto *client = static_cast<zelk_client_t *>(ch->zelk_client);
        __zelk_client_on_data(client->trans_, good.data(), good.size(), transport_get_dst_addr(client->trans_));
    });
    auto e = g_rec.wait("error");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 101);
}

// A zelk refusal that reaches an already joined channel raises no error and changes neither the
// uid nor the state.
TEST_F(EdgeSession, ZelkAnswerOutsideTheWaitIsIgnored)
{
    VELMO_NETNS_TEST(kLoopbackWithRoute);
    join();
    // Sent to the zelk client's socket, because the access point's reply address is still the
    // join's request.
    answer_zelk(5, 999);  // a late refusal to a joined channel
    // Drains through the zelk transport, since ap_->peer() is the zelk client's socket.
    datagrams_handled(*ap_);
    callbacks_delivered();
    EXPECT_EQ(g_rec.count("error"), 0);
    with_channel([](rtc_channel_t *ch) {
        EXPECT_EQ(ch->uid, 7u);
        EXPECT_EQ(ch->state, cst_joined);
    });
}

// A login refused as not ready, with two servers listed, makes the channel try the second server
// quietly.
TEST_F(EdgeSession, TryNextDremRefusalMovesOnWithoutError)
{
    VELMO_NETNS_TEST(kLoopbackWithRoute);
    join_until_login(DREM_RES_CODE_SERVICE_NOT_READY, true);
    const auto refused = std::chrono::steady_clock::now();
    auto second = drem2_->wait_uri(DREM_URI_LOGIN_ENCRYPTION_DREM_V8, 3000ms);
    ASSERT_TRUE(second);
    // Paced by the 1200 ms login tick, not sent at once: a server that keeps refusing must not get a
    // login per round trip.
    EXPECT_GE(std::chrono::steady_clock::now() - refused, 800ms);
    answer_login(*drem2_, 0, 7);
    ASSERT_TRUE(g_rec.wait("join"));
    EXPECT_EQ(g_rec.count("error"), 0);
}

// Errors raised by refusals are rate-limited per code: at most one per code in each second of the
// run, and the rest are counted as held.
TEST_F(EdgeSession, RefusalFloodRaisesAtMostOneErrorPerCodeAndSecond)
{
    VELMO_NETNS_TEST(kLoopbackWithRoute);
    join();
    const uint64_t held_before = service_cbq_test_errors_held();
    const auto t0 = std::chrono::steady_clock::now();
    // 1000 login refusals from the selected server, of two codes that map to 121 and 107, in bursts the
    // client's socket buffer holds.
    for (int burst = 0; burst < 10; ++burst) {
        // One hundred datagrams per burst. Draining with datagrams_handled after each keeps the
        // client's receive buffer from dropping any.
        for (int i = 0; i < 50; ++i) {
            answer_login(*drem_, 7, 7);
            answer_login(*drem_, 11, 7);
        }
        datagrams_handled(*drem_);
    }
    callbacks_delivered();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
    // Whole seconds elapsed plus one. For example, a 2.4 s run allows at most 3 of each code.
    const int most = 1 + static_cast<int>(seconds.count());
    int e121 = 0, e107 = 0;
    {
        std::lock_guard<std::mutex> g(g_rec.lock);
        for (const auto &e : g_rec.events) {
            e121 += e.kind == "error" && e.code == 121;
            e107 += e.kind == "error" && e.code == 107;
        }
    }
    EXPECT_GE(e121, 1);
    EXPECT_GE(e107, 1);
    EXPECT_LE(e121, most);
    EXPECT_LE(e107, most);
    // The rest were counted.
    EXPECT_EQ(service_cbq_test_errors_held() - held_before, 1000u - (unsigned)(e121 + e107));
}

// Floods both WAN address lists, then checks that a rejoin's zelk request still fits and carries
// only the newest addresses.
TEST_F(EdgeSession, HundredReportedWanAddressesStillLetTheZelkRequestOutAndTheChannelRejoins)
{
    VELMO_NETNS_TEST(kLoopbackWithRoute);
    join();
    with_channel([](rtc_channel_t *ch) {
        rtc_service_t *s = ch->service;
        for (int i = 0; i < 100; ++i) {
            const std::string v4 = "203.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
            const std::string v6 = "2001:db8:ffff:ffff:ffff:ffff:ffff:" + std::to_string(1000 + i);
            for (const std::string *text : {&v4, &v6})
                for (rtc_list_t *list : {&s->to_ap_wanips, &s->to_drem_wanips}) {
                    TypedRecord<quon_string_t> str(&huro_dynamic_string_type);
                    huro_dynamic_bytes_copy_data(&str.rec, text->data(), text->size());
                    service_update_local_wanips(s, list, &str.rec);
                }
        }
        // The one each server reported at the join, then the most recent four of each family.
        EXPECT_LE(s->to_ap_wanips.count, 2u * SERVICE_WANIPS_PER_FAMILY);
        EXPECT_LE(s->to_drem_wanips.count, 2u * SERVICE_WANIPS_PER_FAMILY);
        EXPECT_EQ(s->client_wanips.count, 2u * SERVICE_WANIPS_PER_FAMILY);
        // Rejoining makes the channel send a fresh zelk request, which must carry the pruned
        // address list.
        rtc_channel_rejoin(ch, "test");
    });
    TypedRecord<PCreateChannelAndGetAddrs_v5> req(&PCreateChannelAndGetAddrs_v5_struct_type);
    ASSERT_NE(zelk_request(&req), nullptr) << "the zelk request did not leave";
    std::string multi;
    for (const auto &d : _details(req.rec.detail))
        if (d.first == AP_DETAIL_KEY_USER_MULTI_IP) multi = d.second;
    EXPECT_NE(multi.find("\"203.0.0.100\""), std::string::npos) << multi;
    EXPECT_NE(multi.find("ffff:1099\""), std::string::npos) << multi;
    // With four kept per family, the newest IPv4 addresses are .97 to .100, so .96 must be gone.
    EXPECT_EQ(multi.find("\"203.0.0.96\""), std::string::npos) << "older addresses are dropped: " << multi;
    answer_zelk(0, 7);
    ASSERT_TRUE(drem_->wait_uri(DREM_URI_LOGIN_ENCRYPTION_DREM_V8));
    answer_login(*drem_, 0, 7);
    EXPECT_TRUE(g_rec.wait("rejoin"));
}

// A ban refusal from drem puts the channel back to init. It also makes joins on new connections
// fail until the service is shut down and initialised again.
TEST_F(EdgeSession, BannedRefusalBansTheServiceUntilInitAgain)
{
    VELMO_NETNS_TEST(kLoopbackWithRoute);
    join_until_login(DREM_RES_CODE_IP_BANNED);
    auto e = g_rec.wait("error");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 123);
    EXPECT_EQ(e->text, "Banned by drem");
    with_channel([](rtc_channel_t *ch) { EXPECT_EQ(ch->state, cst_init); });
    connection_id_t other = 0;
    ASSERT_EQ(velmo_rtc_create_connection(&other), 0);
    // Joins on any connection are refused while the ban holds.
    EXPECT_EQ(velmo_rtc_join_channel(other, "another", 8, nullptr, nullptr), -39);
    ASSERT_EQ(velmo_rtc_fini(), 0);
    const auto h = _handler();
    auto opt = velmo_test::quiet_options();
    // Initialising again lifts the ban: the same join now succeeds.
    ASSERT_EQ(velmo_rtc_init(kAppId, &h, &opt), 0);
    ASSERT_EQ(velmo_rtc_create_connection(&other), 0);
    EXPECT_EQ(velmo_rtc_join_channel(other, "another", 8, nullptr, nullptr), 0);
}

// Other login refusals raise 107 with this text, and the channel keeps retrying its login.
TEST_F(EdgeSession, OtherRefusalsRaiseLoginError)
{
    VELMO_NETNS_TEST(kLoopbackWithRoute);
    join_until_login(DREM_RES_CODE_FAILED);
    auto e = g_rec.wait("error");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 107);
    EXPECT_EQ(e->text, "Login drem error");
    // The login is repeated by the channel; refused again with 24, again 107.
    {
        std::lock_guard<std::mutex> g(g_rec.lock);
        g_rec.events.clear();
    }
    // The repeated login must arrive within 2 s. Its refusal with a different code maps to the
    // same 107.
    ASSERT_TRUE(drem_->wait_uri(DREM_URI_LOGIN_ENCRYPTION_DREM_V8, 2000ms));
    answer_login(*drem_, DREM_RES_CODE_TOO_MANY_BROADCASTERS, 7);
    e = g_rec.wait("error");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 107);
}

// A login success moves the channel only while it waits for a login answer, and only when it comes
// from the selected server.
TEST_F(EdgeSession, LoginSuccessCountsOnlyFromTheSelectedServerWhileWaiting)
{
    VELMO_NETNS_TEST(kLoopbackWithRoute);
    join();
    TypedRecord<PLoginEncryptionDremRes_v4> ok(&PLoginEncryptionDremRes_v4_struct_type);
    ok.rec = {0, kCid, 7, 1700000000000ull, {}, {}};
    // Back on the road to the zelk answer (as after a drem time-out), the server still selected.
    with_channel([](rtc_channel_t *ch) {
        // The channel is taken through cst_call to reach the zelk wait again, as a drem time-out
        // would.
        ASSERT_EQ(channel_switch_to_next_state(ch, cst_call), 0);
        ASSERT_EQ(channel_switch_to_next_state(ch, cst_w_zelk_ccga_res), 0);
    });
    deliver(handle_PLoginEncryptionDremRes_v4_packet, &PLoginEncryptionDremRes_v4_struct_type, ok.rec);
    with_channel([](rtc_channel_t *ch) { EXPECT_EQ(ch->state, cst_w_zelk_ccga_res); });

    // Waiting for the login answer: one from another server changes nothing, the selected one's joins.
    with_channel([](rtc_channel_t *ch) { ASSERT_EQ(channel_switch_to_next_state(ch, cst_w_drem_login_res), 0); });
    deliver(handle_PLoginEncryptionDremRes_v4_packet, &PLoginEncryptionDremRes_v4_struct_type, ok.rec, std::nullopt,
            &*drem2_);
    with_channel([](rtc_channel_t *ch) { EXPECT_EQ(ch->state, cst_w_drem_login_res); });
    callbacks_delivered();
    EXPECT_EQ(g_rec.count("rejoin"), 0);
    // The channel had joined before, so this success is reported as a rejoin.
    deliver(handle_PLoginEncryptionDremRes_v4_packet, &PLoginEncryptionDremRes_v4_struct_type, ok.rec);
    ASSERT_TRUE(g_rec.wait("rejoin"));
    with_channel([](rtc_channel_t *ch) {
        EXPECT_EQ(ch->state, cst_joined);
        // One for the first join and one for this success. The ignored answers did not count.
        EXPECT_EQ(ch->login_success_count, 2u);
    });
}

// The join token, the renewed token and the ticket must never appear in the debug log, not even
// their first eight characters.
TEST_F(EdgeSession, SecretsStayOutOfTheLog)
{
    VELMO_NETNS_TEST(kLoopbackWithRoute);
    start();
    velmo_test::debug_log_capture log;
    // Capture starts after start() but before the join, so the whole join and the renewal are
    // logged.
    ASSERT_TRUE(log.start("edge_session_test"));
    const std::string token = "join-token-" + std::string(30, 'j');
    ASSERT_EQ(velmo_rtc_join_channel(conn_, kChannel, 7, token.c_str(), nullptr), 0);
    TypedRecord<PCreateChannelAndGetAddrs_v5> req(&PCreateChannelAndGetAddrs_v5_struct_type);
    ASSERT_NE(zelk_request(&req), nullptr);
    answer_zelk(0, 7);
    ASSERT_TRUE(drem_->wait_uri(DREM_URI_LOGIN_ENCRYPTION_DREM_V8));
    answer_login(*drem_, 0, 7);
    ASSERT_TRUE(g_rec.wait("join"));
    const std::string renewed = "renewed-token-" + std::string(30, 'r');
    ASSERT_EQ(velmo_rtc_renew_token(conn_, renewed.c_str()), 0);
    ASSERT_TRUE(drem_->wait_uri(DREM_URI_RENEW_TOKEN_REQ_V2));
    TypedRecord<PPrivilegeWillExpireRes_v2> res(&PPrivilegeWillExpireRes_v2_struct_type);
    huro_dynamic_string_strcpy(&res.rec.token, renewed.c_str());
    // Encrypts in place, as the server's answer carries it.
    drem_encrypt_msg(HURO_TYPE_DYNAMIC_STRING, &res.rec.token, &res.rec.token);
    deliver(handle_PPrivilegeWillExpireRes_v2_packet, &PPrivilegeWillExpireRes_v2_struct_type, res.rec);
    ASSERT_TRUE(g_rec.wait("expire"));
    const std::string text = log.text();
    log.stop();
    // Proves the capture did record the join, so the absence checks below mean something.
    EXPECT_NE(text.find("Login zelk uid"), std::string::npos);
    for (const std::string &secret : {token, renewed, std::string(kTicket)})
        EXPECT_EQ(text.find(secret.substr(0, 8)), std::string::npos) << secret;
}

// A login whose details, with an app certificate the full size of the details block, would not fit
// is never sent. The channel stays waiting.
TEST_F(EdgeSession, LoginWhoseDetailsDoNotFitIsNotSent)
{
    VELMO_NETNS_TEST(kLoopbackWithRoute);
    start();
    ASSERT_EQ(velmo_rtc_join_channel(conn_, kChannel, 7, nullptr, nullptr), 0);
    TypedRecord<PCreateChannelAndGetAddrs_v5> req(&PCreateChannelAndGetAddrs_v5_struct_type);
    ASSERT_NE(zelk_request(&req), nullptr);
    answer_zelk(0, 7, false, DREM_DETAILS_BLOCK_MAX);  // a certificate that cannot fit the details block
    EXPECT_FALSE(drem_->wait_uri(DREM_URI_LOGIN_ENCRYPTION_DREM_V8, 1500ms));
    with_channel([](rtc_channel_t *ch) {
        EXPECT_EQ(ch->state, cst_w_drem_login_res);
        // The certificate is still stored in full; only the login is held back.
        EXPECT_EQ(ch->app_cert.count, DREM_DETAILS_BLOCK_MAX);
    });
}

// Filled by record_name, which runs on the service thread.
std::vector<std::string> g_asked_names;  // service thread only

// Never answered: frees the ticket copy (the third argument) that an answer would have freed.
int record_name(const char *host, uint16_t, huro_sk_addrinfo_t *, size_t, huro_mpq_t, huro_mpq_func_argv_t,
                uintptr_t argc, ...)
{
    // Records the name and never calls back, so the resolution stays pending until the test
    // answers it by hand.
    g_asked_names.push_back(host);
    va_list ap;
    va_start(ap, argc);
    uintptr_t last = 0;
    // Reads every pointer-sized variadic argument and keeps only the last one.
    for (uintptr_t i = 0; i < argc; ++i) last = va_arg(ap, uintptr_t);
    va_end(ap);
    // With no variadic arguments `last` stays 0, and nothing is freed.
    if (auto *ticket = reinterpret_cast<huro_dynamic_string_t *>(last)) {
        huro_fini_typed_obj(&huro_dynamic_string_type, ticket);
        huro_free(ticket);
    }
    return 0;
}

// In domain-limit mode the login waits until a server's edge name resolves, and it goes only to a
// server whose address was in the zelk answer.
TEST_F(EdgeSession, DomainLimitLogsInOnlyAfterTheNameResolvesToAListedServer)
{
    VELMO_NETNS_TEST(kLoopbackWithRoute);
    start();
    // Domain-limit mode from here on, with the access point already taken from the local list.
    on_service([](rtc_service_t *s) {
        // Set on the service thread after start(), so the access point was already taken from the
        // local list.
        service_dns_manager_init();
        s->domain_limit = true;
    });
    // The names asked for, instead of a resolution that this test answers by hand.
    g_asked_names.clear();
    // From here on, name lookups go to record_name instead of a real resolver.
    netc_resolve_host_async = record_name;
    ASSERT_EQ(velmo_rtc_join_channel(conn_, kChannel, 7, nullptr, nullptr), 0);
    TypedRecord<PCreateChannelAndGetAddrs_v5> req(&PCreateChannelAndGetAddrs_v5_struct_type);
    ASSERT_NE(zelk_request(&req), nullptr);
    // Two IPv4 drem servers plus one IPv6 server.
    answer_zelk(0, 7, true, 0, true);
    // No login can leave yet: no name has resolved.
    EXPECT_FALSE(drem_->wait_uri(DREM_URI_LOGIN_ENCRYPTION_DREM_V8, 300ms));
    with_channel([](rtc_channel_t *ch) {
        EXPECT_EQ(ch->used_drem, nullptr);
        // All three addresses are kept, though only the IPv4 ones are looked up.
        EXPECT_EQ(ch->drem_servers.count, 3u);
        // Edge names for the two IPv4 servers only: IPv6 text would make an invalid host name.
        EXPECT_EQ(g_asked_names.size(), 2u);
        for (const auto &name : g_asked_names) EXPECT_EQ(name.find(':'), std::string::npos) << name;
        ASSERT_NE(ch->zelk_client, nullptr);
        EXPECT_NE(static_cast<zelk_client_t *>(ch->zelk_client)->domain_manager_, nullptr);
    });
    // A resolution of an address nobody listed selects nothing; the second server's own address does.
    auto resolved = [](const sockaddr_in &a) {
        huro_sk_addrinfo_t info{};
        info.sk_af = AF_INET;
        info.sk_addr.in = a;
        info.sk_addr_len = sizeof a;
        return info;
    };
    sockaddr_in stranger = drem2_->addr();
    // Same port as drem2_ but an address that no answer listed.
    stranger.sin_addr.s_addr = htonl(0x7f000063);
    with_channel([&](rtc_channel_t *ch) {
        huro_sk_addrinfo_t info = resolved(stranger);
        // Feeds the resolution callback directly, as the resolver would, with the zelk client as
        // its argument.
        _resolve_drem_server_callback(ch->zelk_client, &info, nullptr);
        EXPECT_EQ(ch->used_drem, nullptr);
        info = resolved(drem2_->addr());
        _resolve_drem_server_callback(ch->zelk_client, &info, nullptr);
        ASSERT_NE(ch->used_drem, nullptr);
        EXPECT_EQ(ch->used_drem->type, DREM_SERVER_RESOLVED);
    });
    // The login goes to the server the resolution selected, drem2_.
    EXPECT_TRUE(drem2_->wait_uri(DREM_URI_LOGIN_ENCRYPTION_DREM_V8, 1000ms));
    ASSERT_EQ(velmo_rtc_fini(), 0);
    // Set back to 0 so TearDown does not call fini a second time.
    conn_ = 0;
    service_dns_manager_fini();
    // Clears the resolver hook before the test ends, so later tests do not reach record_name.
    netc_resolve_host_async = nullptr;
}

// A pong for kCid and uid 7, echoing `ts` as the send time of the ping it answers.
PPong1_v7 _pong(uint32_t version, uint64_t ts)
{
    PPong1_v7 p{};
    p.cid = kCid;
    p.uid = 7;
    p.version = version;
    p.ts = ts;
    return p;
}

// Pongs feed a smoothed drem round-trip time: the value moves only part of the way toward each
// sample.
TEST_F(EdgeSession, PongAnswersAndSmoothsTheRoundTrip)
{
    VELMO_NETNS_TEST(kLoopbackWithRoute);
    join();
    huro_ts_t now = 0;
    with_channel([&](rtc_channel_t *ch) {
        EXPECT_EQ(ch->ms_drem_rtt, 16);
        now = huro_tick_now();
    });
    // A sample of 30 ms: sent 30 ms before `now`, delivered at `now`.
    const PPong1_v7 pong = _pong(1, now - 30);
    deliver(handle_PPong1_v7_packet, &PPong1_v7_struct_type, pong, now);
    with_channel([](rtc_channel_t *ch) {
        // 16 moved toward 30 gives 19 stored, while the getter reports 20.
        EXPECT_EQ(ch->ms_drem_rtt, 19);
        EXPECT_EQ(channel_get_drem_rtt(ch), 20);
    });
    auto ping2 = drem_->wait_uri(DREM_URI_PING2_V2);
    ASSERT_TRUE(ping2);
    EXPECT_EQ(ping2->body.size(), 18u);
    // Forty samples of 0 ms bring the stored value down to 2, not to 0.
    for (int i = 0; i < 40; ++i) deliver(handle_PPong1_v7_packet, &PPong1_v7_struct_type, _pong(1, now), now);
    with_channel([](rtc_channel_t *ch) { EXPECT_EQ(ch->ms_drem_rtt, 2); });
}

// A pong newer than the channel's sync version sets it to the pong's version plus one. An older
// one resends the current version. An equal one sends nothing.
TEST_F(EdgeSession, PongVersionDrivesTheSubscriptionSync)
{
    VELMO_NETNS_TEST(kLoopbackWithRoute);
    join();
    with_channel([](rtc_channel_t *ch) { ch->sync_version = 3; });
    // Each resync carries the channel's version; an equal pong sends none, which the marker pong after it
    // shows: the next sync the server sees is the marker's.
    const struct {
        uint32_t version;
        uint32_t want_sync;
        bool want_send;
    } steps[] = {{5, 6, true}, {2, 6, true}, {6, 6, false}, {9, 10, true}};
    for (const auto &s : steps) {
        deliver(handle_PPong1_v7_packet, &PPong1_v7_struct_type, _pong(s.version, huro_tick_now()));
        with_channel([&](rtc_channel_t *ch) { EXPECT_EQ(ch->sync_version, s.want_sync) << s.version; });
        if (!s.want_send) continue;
        auto sync = drem_->wait_uri(DREM_URI_SYNCHRONIZE_STATUS);
        ASSERT_TRUE(sync) << s.version;
        TypedRecord<PSynchronizeStatus> rec(&PSynchronizeStatus_struct_type);
        ASSERT_GT(decode_record(&PSynchronizeStatus_struct_type, &rec.rec, sync->body), 0);
        EXPECT_EQ(rec.rec.version, s.want_sync) << s.version;
        // The status string is compared including its terminating NUL byte.
        EXPECT_EQ(as_string(rec.rec.status), std::string("{\"streamType\":7,\"clientRole\":1}") + '\0');
    }
}

// Until the login is answered the channel is not JOINED: local and remote mutes change the channel's state only.
// Nothing of them reaches the server before the login's own peer state, which carries the local mute.
TEST_F(EdgeSession, MutesBeforeTheLoginAnswerSendNothing)
{
    VELMO_NETNS_TEST(kLoopbackWithRoute);
    start();
    ASSERT_EQ(velmo_rtc_join_channel(conn_, kChannel, 7, nullptr, nullptr), 0);
    TypedRecord<PCreateChannelAndGetAddrs_v5> req(&PCreateChannelAndGetAddrs_v5_struct_type);
    ASSERT_NE(zelk_request(&req), nullptr);
    answer_zelk(0, 7);
    // Everything after this point must be held locally, because the channel is still waiting for
    // the login answer.
    ASSERT_TRUE(drem_->wait_uri(DREM_URI_LOGIN_ENCRYPTION_DREM_V8));  // the server is chosen: sends would go out
    EXPECT_EQ(velmo_rtc_mute_local_audio(conn_, true), 0);
    EXPECT_EQ(velmo_rtc_mute_local_video(conn_, false), 0);
    EXPECT_EQ(velmo_rtc_mute_remote_audio(conn_, 99, true), 0);
    EXPECT_EQ(velmo_rtc_mute_remote_video(conn_, 0, true), 0);
    uint32_t version = 0;
    with_channel([&](rtc_channel_t *ch) {
        EXPECT_EQ(ch->state, cst_w_drem_login_res);
        EXPECT_EQ(channel_get_flags(ch) & CHANNEL_FLAG_LOCAL_AUDIO_MUTED, CHANNEL_FLAG_LOCAL_AUDIO_MUTED);
        // State changed locally even though nothing was sent.
        EXPECT_EQ(ch->subscribed_streams, 1u);
        version = ch->sync_version;
    });
    EXPECT_EQ(version, 3u);
    answer_login(*drem_, 0, 7);
    ASSERT_TRUE(g_rec.wait("join"));
    std::vector<uint16_t> before;
    // Frames skipped on the way to the first peer state are collected, so the checks below can
    // prove that no mute was sent before it.
    auto state = drem_->wait_uri(DREM_URI_BROADCAST_PACKET3, 3000ms, &before);
    ASSERT_TRUE(state);
    for (uint16_t uri : before) {
        EXPECT_NE(uri, DREM_URI_BROADCAST_PACKET);
        EXPECT_NE(uri, DREM_URI_SYNCHRONIZE_STATUS);
    }
    TypedRecord<PBroadcastPacket3> b3(&PBroadcastPacket3_struct_type);
    ASSERT_GT(decode_record(&PBroadcastPacket3_struct_type, &b3.rec, state->body), 0);
    ASSERT_EQ(b3.rec.payload.count, 12);
    const auto *p = static_cast<const uint8_t *>(b3.rec.payload.values);
    // Index 6 is 0x11 here, against 0x10 in the unmuted join, so the earlier local audio mute
    // rides in this state.
    EXPECT_EQ(std::vector<uint8_t>(p, p + 12), (std::vector<uint8_t>{12, 0, 0, 0, 2, 0, 0x11, 0x01, 0, 0, 1, 0}));
    // Once joined, the same calls do reach it.
    EXPECT_EQ(velmo_rtc_mute_remote_audio(conn_, 99, false), 0);
    EXPECT_TRUE(drem_->wait_uri(DREM_URI_SYNCHRONIZE_STATUS));
    EXPECT_EQ(velmo_rtc_mute_local_video(conn_, true), 0);
    EXPECT_TRUE(drem_->wait_uri(DREM_URI_BROADCAST_PACKET));
}

// A renewal answer counts only when its token matches the pending one. A refusal of that token
// ends the renewal with an error and keeps the old key.
TEST_F(EdgeSession, RenewalMatchesTheTokenAndKeepsTheOldOneWhenRefused)
{
    VELMO_NETNS_TEST(kLoopbackWithRoute);
    join();
    const std::string renewed(40, 'r');
    ASSERT_EQ(velmo_rtc_renew_token(conn_, renewed.c_str()), 0);
    auto sent = drem_->wait_uri(DREM_URI_RENEW_TOKEN_REQ_V2);
    ASSERT_TRUE(sent);
    TypedRecord<PRenewTokenReq_v2> req(&PRenewTokenReq_v2_struct_type);
    ASSERT_GT(decode_record(&PRenewTokenReq_v2_struct_type, &req.rec, sent->body), 0);
    ASSERT_EQ(drem_decrypt_msg(HURO_TYPE_DYNAMIC_STRING, &req.rec.token, &req.rec.token), 0);
    const std::string on_wire = as_string(req.rec.token);
    // Only the prefix is compared: the decrypted token may carry bytes beyond the renewed text.
    EXPECT_EQ(on_wire.substr(0, renewed.size()), renewed);

    // An answer for another token is ignored: the renewal goes on.
    TypedRecord<PRenewTokenRes_v2> other(&PRenewTokenRes_v2_struct_type);
    other.rec.code = 0;
    huro_dynamic_string_strcpy(&other.rec.token, "some-other-token");
    drem_encrypt_msg(HURO_TYPE_DYNAMIC_STRING, &other.rec.token, &other.rec.token);
    deliver(handle_PRenewTokenRes_v2_packet, &PRenewTokenRes_v2_struct_type, other.rec);
    // The answer for another token neither ended nor applied the renewal.
    with_channel([](rtc_channel_t *ch) { EXPECT_TRUE(ch->flags & CHANNEL_FLAG_TOKEN_RENEWING); });

    // A refusal of the pending token: on_error with the mapped code, the renewal ends, the old key stays.
    TypedRecord<PRenewTokenRes_v2> refused(&PRenewTokenRes_v2_struct_type);
    refused.rec.code = DREM_RES_CODE_TS_EXPIRED;
    huro_dynamic_bytes_copy_data(&refused.rec.token, on_wire.data(), on_wire.size());
    drem_encrypt_msg(HURO_TYPE_DYNAMIC_STRING, &refused.rec.token, &refused.rec.token);
    deliver(handle_PRenewTokenRes_v2_packet, &PRenewTokenRes_v2_struct_type, refused.rec);
    auto e = g_rec.wait("error");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 109);
    with_channel([&](rtc_channel_t *ch) {
        EXPECT_FALSE(ch->flags & CHANNEL_FLAG_TOKEN_RENEWING);
        // No token was given at the join, so the key is still the app id.
        EXPECT_EQ(as_string(ch->token), kAppId);
    });
}

// Renewal answers that arrive when no renewal is pending are ignored, whether they carry code 0 or
// a refusal.
TEST_F(EdgeSession, RenewalAnswersWithoutARenewalInProgressAreIgnored)
{
    VELMO_NETNS_TEST(kLoopbackWithRoute);
    join();
    // Before any renewal: an empty token would equal the empty pending one; with code 0 it would blank
    // the key, with another code raise an error.
    for (uint32_t code : {0u, (uint32_t)DREM_RES_CODE_TS_EXPIRED}) {
        TypedRecord<PRenewTokenRes_v2> empty(&PRenewTokenRes_v2_struct_type);
        empty.rec.code = code;
        deliver(handle_PRenewTokenRes_v2_packet, &PRenewTokenRes_v2_struct_type, empty.rec);
    }
    // After a renewal that succeeded, a repeat of its answer (or a late refusal) changes nothing.
    const std::string renewed(40, 'r');
    ASSERT_EQ(velmo_rtc_renew_token(conn_, renewed.c_str()), 0);
    auto sent = drem_->wait_uri(DREM_URI_RENEW_TOKEN_REQ_V2);
    ASSERT_TRUE(sent);
    TypedRecord<PRenewTokenReq_v2> req(&PRenewTokenReq_v2_struct_type);
    ASSERT_GT(decode_record(&PRenewTokenReq_v2_struct_type, &req.rec, sent->body), 0);
    ASSERT_EQ(drem_decrypt_msg(HURO_TYPE_DYNAMIC_STRING, &req.rec.token, &req.rec.token), 0);
    const std::string on_wire = as_string(req.rec.token);
    // The code 0 answer completes the renewal and installs the new token. The refusal after it
    // finds no renewal pending and is ignored.
    for (uint32_t code : {0u, (uint32_t)DREM_RES_CODE_TS_EXPIRED}) {
        TypedRecord<PRenewTokenRes_v2> res(&PRenewTokenRes_v2_struct_type);
        res.rec.code = code;
        huro_dynamic_bytes_copy_data(&res.rec.token, on_wire.data(), on_wire.size());
        drem_encrypt_msg(HURO_TYPE_DYNAMIC_STRING, &res.rec.token, &res.rec.token);
        deliver(handle_PRenewTokenRes_v2_packet, &PRenewTokenRes_v2_struct_type, res.rec);
    }
    callbacks_delivered();
    EXPECT_EQ(g_rec.count("error"), 0);
    with_channel([&](rtc_channel_t *ch) {
        EXPECT_FALSE(ch->flags & CHANNEL_FLAG_TOKEN_RENEWING);
        // The key is the token as sent on the wire, and the late refusal did not undo it.
        EXPECT_EQ(as_string(ch->token), on_wire);
    });
}

TEST_F(EdgeSession, PrivilegeExpiryHandsTheDescrambledToken)
{
    VELMO_NETNS_TEST(kLoopbackWithRoute);
    join();
    TypedRecord<PPrivilegeWillExpireRes_v2> res(&PPrivilegeWillExpireRes_v2_struct_type);
    huro_dynamic_string_strcpy(&res.rec.token, "expiring-token");
    drem_encrypt_msg(HURO_TYPE_DYNAMIC_STRING, &res.rec.token, &res.rec.token);
    // The token is delivered encrypted; the callback must receive it in clear.
    deliver(handle_PPrivilegeWillExpireRes_v2_packet, &PPrivilegeWillExpireRes_v2_struct_type, res.rec);
    auto e = g_rec.wait("expire");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text, "expiring-token");
}

TEST_F(EdgeSession, ConnectionResetRejoinsEvenWithoutDetails)
{
    VELMO_NETNS_TEST(kLoopbackWithRoute);
    join();
    // The details of the reset are empty, and the channel must still reconnect.
    const PConnectionReset reset{kCid, 7, 1, 0, {}};
    drem_->send(1, DREM_URI_CONNECTION_RESET, &PConnectionReset_struct_type, &reset);
    ASSERT_TRUE(g_rec.wait("reconnecting"));
    TypedRecord<PCreateChannelAndGetAddrs_v5> req(&PCreateChannelAndGetAddrs_v5_struct_type);
    ASSERT_NE(zelk_request(&req), nullptr);
    // After one zelk answer with a known WAN address the request carries key 5.
    const auto zd = _details(req.rec.detail);
    // One more than at the first join, because WAN addresses are now known.
    ASSERT_EQ(zd.size(), 4u);
    EXPECT_EQ(zd[1].first, 5u);
    const std::string json = "{\"zelk_ip\":[\"198.51.100.7\"],\"drem_ip\":[\"203.0.113.9\"]}";
    // Built from the zelk user IP and the drem login WAN IP of the first join, sent with a
    // terminating NUL.
    EXPECT_EQ(zd[1].second, json + std::string(1, '\0'));
}

// Through the channel's drem dispatch: a stream subscription answer (95) is only logged, a user notification
// (106) with code 0 only logs "From 0", and records that do not decode are logged by name and dropped.
TEST_F(EdgeSession, SubscriptionAnswersAndNoticesWithoutACodeOnlyLog)
{
    VELMO_NETNS_TEST(kLoopbackWithRoute);
    join();
    velmo_test::debug_log_capture log;
    ASSERT_TRUE(log.start("edge_session_test"));
    const PStreamSubscriptionRes sub{3, kCid, 7, 9};
    drem_->send(1, DREM_URI_STREAM_SUBSCRIPTION_RES, &PStreamSubscriptionRes_struct_type, &sub);
    TypedRecord<PUserNotificationRes> note(&PUserNotificationRes_struct_type);
    add_detail(&note.rec.detail, 0, "detail");
    drem_->send(1, DREM_URI_USER_NOTIFICATION_RES, &PUserNotificationRes_struct_type, &note.rec);
    // Cut short: a 95 without its peer_uid, a 106 whose detail count promises an item that is not there.
    const std::vector<uint8_t> cut_sub = {0x16, 0, 1, 0, 95, 0, 3, 0, 0, 0, 0xe0, 0xfe, 0x0f, 0x0c, 7, 0, 0, 0, 9, 0, 0};
    const std::vector<uint8_t> cut_note = {12, 0, 1, 0, 106, 0, 15, 0, 0, 0, 1, 0};
    // Iterates by copy so the length byte can be rewritten. It becomes the real size, 21 and 12,
    // so both frames pass the length check and fail only in decoding.
    for (auto frame : {cut_sub, cut_note}) {
        frame[0] = static_cast<uint8_t>(frame.size());
        drem_->send_raw_to(drem_->peer(), frame);
    }
    datagrams_handled(*drem_);
    callbacks_delivered();
    EXPECT_EQ(g_rec.count("error"), 0);
    EXPECT_EQ(g_rec.count("reconnecting"), 0);
    with_channel([](rtc_channel_t *ch) { EXPECT_EQ(ch->state, cst_joined); });
    const std::string text = log.text();
    log.stop();
    for (const char *line : {"code=3, peer_uid=9", "From 0", "Unmarshalling PStreamSubscriptionRes err: 90",
                             "Unmarshalling PUserNotificationRes err: 90"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // The "[crt]" tag must appear earlier on the same log line as "From 0".
    const size_t at = text.find("From 0");
    const size_t line_start = text.rfind('\n', at) + 1;
    EXPECT_NE(text.substr(line_start, at - line_start).find("[crt]"), std::string::npos)
        << "the notice is logged at critical level";
}

// A user notification can ban the service: only the drem server in use may send it. Another listed server
// and a stranger are not heard, neither through the socket nor when the handler is given their address;
// the same notification from the server in use then bans.
TEST_F(EdgeSession, BanNoticeCountsOnlyFromTheServerInUse)
{
    VELMO_NETNS_TEST(kLoopbackWithRoute);
    join_until_login(0, true);
    ASSERT_TRUE(g_rec.wait("join"));
    TypedRecord<PUserNotificationRes> ban(&PUserNotificationRes_struct_type);
    ban.rec.code = DREM_RES_CODE_IP_BANNED;
    FakeServer stranger("127.0.0.5", 0);
    // A notification frame with code 15, the ban code, in a twelve-byte frame whose length byte
    // matches.
    const std::vector<uint8_t> frame = {12, 0, 1, 0, 106, 0, 15, 0, 0, 0, 0, 0};
    drem2_->send_raw_to(drem_->peer(), frame);
    stranger.send_raw_to(drem_->peer(), frame);
    // Drains the client socket that both frames were sent to, so they were handled before the
    // checks below.
    datagrams_handled(*drem_);
    for (const FakeServer *sender : {&*drem2_, &stranger}) {
        // deliver swaps in the sender's address, so only the handler's source check can refuse
        // these.
        deliver(handle_PUserNotificationRes_packet, &PUserNotificationRes_struct_type, ban.rec, std::nullopt, sender);
        bool joined = false;
        with_channel([&](rtc_channel_t *ch) { joined = ch->state == cst_joined; });
        ASSERT_TRUE(joined) << "a notification from " << (sender == &stranger ? "a stranger" : "another server")
                            << " was obeyed";
    }
    callbacks_delivered();
    EXPECT_EQ(g_rec.count("error"), 0);

    // The same notification from the server in use bans: error 123, and the channel returns to
    // init.
    drem_->send(1, DREM_URI_USER_NOTIFICATION_RES, &PUserNotificationRes_struct_type, &ban.rec);
    auto e = g_rec.wait("error");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 123);
    with_channel([](rtc_channel_t *ch) { EXPECT_EQ(ch->state, cst_init); });
}

// A notice whose code maps to a plain error (2: 109) leaves the channel joined: it is reported as a Drem answer
// alone, not as a quit. One that bans (15: 123) ends the channel: Quit, then Drem.
TEST_F(EdgeSession, NoticeThatKeepsTheChannelIsNoQuitAndABanIs)
{
    VELMO_NETNS_TEST(kLoopbackWithRoute);
    join();
    // Code 2 reports one Drem envelope only, and the channel stays joined.
    EXPECT_EQ(notice_reports(2), std::vector<int>{6});
    with_channel([](rtc_channel_t *ch) { EXPECT_EQ(ch->state, cst_joined); });
    EXPECT_TRUE(g_rec.wait_code("error", 109));
    // A second identical notice again yields exactly one report.
    EXPECT_EQ(notice_reports(2), std::vector<int>{6}) << "each notice once";

    // A ban reports Quit before Drem.
    EXPECT_EQ(notice_reports(DREM_RES_CODE_IP_BANNED), (std::vector<int>{4, 6}));
    with_channel([](rtc_channel_t *ch) { EXPECT_EQ(ch->state, cst_init); });
    EXPECT_TRUE(g_rec.wait_code("error", 123));
}

// Leaving sends a broadcast packet from uid 7 and then the quit. The quit wait begins only after
// the broadcast is found, so a quit that came first would have been discarded and the test would
// fail.
TEST_F(EdgeSession, LeaveBroadcastsQuitThenQuitsTheServer)
{
    VELMO_NETNS_TEST(kLoopbackWithRoute);
    join();
    // The join's state packet must have left before the leave, so it is not mistaken for anything
    // sent by the leave.
    ASSERT_TRUE(drem_->wait_uri(DREM_URI_BROADCAST_PACKET3));
    ASSERT_EQ(velmo_rtc_leave_channel(conn_), 0);
    auto b = drem_->wait_uri(DREM_URI_BROADCAST_PACKET);
    ASSERT_TRUE(b);
    TypedRecord<PBroadcastPacket> pkt(&PBroadcastPacket_struct_type);
    ASSERT_GT(decode_record(&PBroadcastPacket_struct_type, &pkt.rec, b->body), 0);
    EXPECT_EQ(pkt.rec.uid, 7u);
    ASSERT_EQ(pkt.rec.payload.count, 6);
    EXPECT_EQ(memcmp(pkt.rec.payload.values, "\x06\x00\x05\x00\x00\x00", 6), 0);
    auto q = drem_->wait_uri(DREM_URI_QUIT_DREM);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->body.size(), 8u);
}

}  // namespace

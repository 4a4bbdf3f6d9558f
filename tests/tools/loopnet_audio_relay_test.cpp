// loopnet's audio relay seen from plain UDP sockets in a network namespace of the test's own: a 144 reaches the
// other sessions subscribed to the sender's audio as the 25 of its frame (a session whose subscription leaves
// the sender out gets nothing); a 26 reaches the session whose audio it names unchanged, and that session's
// 145 answers go back as 27 only for the frames asked for; "audiostate" counts all of it.
// test-links: loopnet_media loopnet_harness
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "audio_records.h"
#include "child_process.h"
#include "loopnet_world.h"
#include "netns.h"
#include "records.h"
#include "udp_peer.h"

namespace {

using namespace loopnet;
using namespace std::chrono_literals;

const velmo_test::netns_setup &kNet = velmo_test::kLoopnetNetns;
using velmo_test::ipv4_addr;
using velmo_test::line_field;

class udp_peer : public velmo_test::udp_peer {
public:
    // The next datagram of `uri` within `limit` (others are skipped: pongs, broadcasts).
    std::optional<bytes> recv(uint16_t uri, std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto d = velmo_test::udp_peer::recv(left);
            if (!d) return std::nullopt;
            auto f = d->empty() ? std::nullopt : parse_frame(d->data(), d->size());
            if (f && f->uri == uri) return bytes(f->body, f->body + f->body_len);
        }
    }
};

class LoopnetAudioRelay : public ::testing::Test {
protected:
    bool start()
    {
        std::vector<std::string> argv = {LOOPNET_PATH, "--ap", "127.0.0.2", "--drem", "127.0.0.3:9000", "--app-id",
                                         "app1", "--mask", "0x5a"};
        return net_.start(argv, "loopnet") && net_.wait_for("ready", 10s).has_value();
    }
    // A session of `peer` in "room": its (cid, uid).
    std::pair<uint32_t, uint32_t> join(udp_peer &peer)
    {
        PCreateChannelAndGetAddrs_v5 req{1, "app1", "room", "", {{9, "1"}, {11, "GLOBAL"}}, 0};
        peer.send(ap_, frame_of(kServerTypeAp, uri::kCreateChannelReq, req));
        auto zb = peer.recv(uri::kCreateChannelRes, 3000ms);
        auto z = zb ? decode<PCreateChannelAndGetAddrs_Res_v5>(*zb) : std::nullopt;
        if (!z) return {0, 0};
        detail_list details = {{1, "101.9.2"}, {11, "7"}, {18, "3"}};
        PLoginEncryptionDrem_v8 login{z->cid, z->uid, 11, 5, scramble_details(details), z->addresses.at(0).ticket};
        peer.send(drem_, frame_of(kServerTypeDrem, uri::kLogin, login));
        if (!peer.recv(uri::kLoginRes, 3000ms)) return {0, 0};
        return {z->cid, z->uid};
    }
    std::string audiostate(uint32_t cid, uint32_t uid)
    {
        const size_t m = net_.mark();
        net_.send("audiostate " + std::to_string(cid) + " " + std::to_string(uid));
        return net_.wait_for("audiostate cid=", 5s, m).value_or("");
    }
    void TearDown() override
    {
        if (HasFailure()) fprintf(stderr, "%s", net_.tail().c_str());
        net_.stop(2000ms);
    }

    velmo_test::child_process net_;
    const sockaddr_in ap_ = ipv4_addr("127.0.0.2", 8004);
    const sockaddr_in drem_ = ipv4_addr("127.0.0.3", 9000);
};

PAudioData_v3 sent_frame(uint32_t cid, uint32_t uid, uint16_t seq)
{
    PAudioData_v3 m;
    m.cid = cid;
    m.uid = uid;
    m.ssrc = 4660;
    m.seq = seq;
    m.ts = 77;
    PAudioFrame f;
    f.seq = seq;
    f.sent_ts = uint16_t(1000 + seq);
    f.codec = 8;
    f.ts = seq * 160u;
    f.payload = std::string("\x00\x27\x10", 3) + char(seq);
    f.len = uint16_t(f.payload.size() + 7);
    m.frames = {f};
    return m;
}

TEST_F(LoopnetAudioRelay, FramesGoToSubscribersAndAnswersToWhoAsked)
{
    VELMO_NETNS_USER_TEST(kNet);
    ASSERT_TRUE(start());
    udp_peer a, b, c;
    const auto [cid, ua] = join(a);
    const auto ub = join(b).second;
    const auto uc = join(c).second;
    ASSERT_TRUE(cid != 0 && ua != 0 && ub != 0 && uc != 0);
    // C takes no audio from A.
    const std::string json = "{\"streamType\":7,\"peers\":[[" + std::to_string(ua) + ",6]]}";
    c.send(drem_, frame_of(kServerTypeDrem, uri::kSyncStatus, PSynchronizeStatus{cid, uc, 4, json + '\0'}));
    ASSERT_TRUE(net_.wait_for("event sync drem1 uid=" + std::to_string(uc), 5s).has_value());

    const PAudioData_v3 sent = sent_frame(cid, ua, 5);
    a.send(drem_, frame_of(kServerTypeDrem, uri::kAudioDataSent, sent));
    auto got = b.recv(uri::kAudioData, 3000ms);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(hex(encode(relayed_audio(cid, ua, sent.frames[0]))), hex(*got));
    std::string sa = audiostate(cid, ua);
    EXPECT_EQ(1u, line_field(sa, "relayed")) << sa;
    EXPECT_EQ(1u, line_field(sa, "unsubscribed")) << sa;
    EXPECT_FALSE(c.recv(uri::kAudioData, 200ms).has_value());
    EXPECT_FALSE(a.recv(uri::kAudioData, 100ms).has_value()) << "not echoed to the sender";

    // B asks for frames 5 and 6 of A; A answers 5 and 7: only 5 goes back, to B.
    PAudioRexferReq_v2 req{cid, ub, ua, {5, 6}};
    const bytes req_frame = frame_of(kServerTypeDrem, uri::kAudioRexferReq, req);
    b.send(drem_, req_frame);
    auto fwd = a.recv(uri::kAudioRexferReq, 3000ms);
    ASSERT_TRUE(fwd.has_value());
    EXPECT_EQ(hex(encode(req)), hex(*fwd));
    for (uint16_t s : {5, 7}) a.send(drem_, frame_of(kServerTypeDrem, uri::kAudioRexferAnswer, sent_frame(cid, ua, s)));
    auto back = b.recv(uri::kAudioRexferRes, 3000ms);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(hex(encode(relayed_audio(cid, ua, sent.frames[0]))), hex(*back));
    EXPECT_FALSE(b.recv(uri::kAudioRexferRes, 200ms).has_value()) << "frame 7 was not asked for";
    EXPECT_FALSE(c.recv(uri::kAudioRexferRes, 100ms).has_value());

    // A request naming a uid without a session goes nowhere.
    b.send(drem_, frame_of(kServerTypeDrem, uri::kAudioRexferReq, PAudioRexferReq_v2{cid, ub, 424242, {1}}));
    const std::string sb = audiostate(cid, ub);
    EXPECT_EQ(2u, line_field(sb, "req")) << sb;
    EXPECT_EQ(3u, line_field(sb, "req_seqs")) << sb;
    EXPECT_EQ(1u, line_field(sb, "req_dropped")) << sb;
    EXPECT_EQ(1u, line_field(sb, "max_times_asked")) << sb;
    sa = audiostate(cid, ua);
    EXPECT_EQ(1u, line_field(sa, "req_forwarded")) << sa;
    EXPECT_EQ(2u, line_field(sa, "answers")) << sa;
    EXPECT_EQ(1u, line_field(sa, "answers_routed")) << sa;
    EXPECT_EQ(1u, line_field(sa, "answers_unasked")) << sa;
}

}  // namespace

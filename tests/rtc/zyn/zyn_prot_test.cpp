// test-labels: zyn_unit
// Messaging frames against hand-written golden bytes (tests/data/zyn), both ways: the builders write exactly
// those bytes and the decoders read the fields back. Then the decoders' refusals.
#include "zyn/zyn_prot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex_fixture.h"

namespace {

using velmo_test::read_hex_fixture;
using velmo_test::to_hex;
using namespace zyn;

// The instance and dialogue ids every Message and MessageAck case uses; decoders must hand both
// back unchanged.
constexpr uint64_t kInstance = 0x1122334455667788ull;
constexpr uint64_t kDialogue = 0x0000000200000001ull;

// Checks the whole frame's header against server_type and uri, then returns the bytes after
// kHeaderLen, which the body decoders take. st starts at 0xFFFF, so a decoder that never writes it
// fails the check whenever the expected type is something else. Frames built with
// kServerServerType are expected to decode with server type 0. The body is returned even after a
// failed check, since only EXPECT is used.
std::vector<uint8_t> body_of(const std::vector<uint8_t> &frame, uint16_t server_type, uint16_t uri)
{
    uint16_t st = 0xFFFF, u = 0;
    EXPECT_TRUE(decode_header(frame.data(), frame.size(), &st, &u));
    EXPECT_EQ(server_type, st);
    EXPECT_EQ(uri, u);
    return std::vector<uint8_t>(frame.begin() + kHeaderLen, frame.end());
}

TEST(ZynFrames, PingAndPong)
{
    // out is reused by each encode below, so every golden comparison passes only if an encoder
    // replaces out's contents rather than appending to them.
    std::vector<uint8_t> out;
    const auto ping = read_hex_fixture("zyn/ping.hex");
    ASSERT_TRUE(encode_ping(out, kClientServerType, kUriPing, Ping{0, 0x0102030405060708ull}));
    EXPECT_EQ(to_hex(ping), to_hex(out));

    const auto pong = read_hex_fixture("zyn/pong.hex");
    // The pong also goes through encode_ping; only the server type, URI and its fields set it
    // apart from the ping.
    ASSERT_TRUE(encode_ping(out, kServerServerType, kUriPong, Pong{5, 0x0102030405060708ull}));
    EXPECT_EQ(to_hex(pong), to_hex(out));
    const auto body = body_of(pong, 0, kUriPong);
    Pong r;
    ASSERT_TRUE(decode_ping(body.data(), body.size(), &r));
    EXPECT_EQ(5u, r.seq);
    EXPECT_EQ(0x0102030405060708ull, r.lts);
}

TEST(ZynFrames, LoginRequestAndResult)
{
    std::vector<uint8_t> out;
    const auto req = read_hex_fixture("zyn/login_req.hex");
    LoginReq q;
    q.seq = 16;
    q.instance_id = kInstance;
    q.user_id = "alice";
    q.ticket = "T1";
    ASSERT_TRUE(encode_login_req(out, kClientServerType, q));
    EXPECT_EQ(to_hex(req), to_hex(out));
    const auto qb = body_of(req, kClientServerType, kUriLoginReq);
    LoginReq qr;
    ASSERT_TRUE(decode_login_req(qb.data(), qb.size(), &qr));
    EXPECT_EQ(kInstance, qr.instance_id);
    EXPECT_EQ("alice", qr.user_id);
    EXPECT_EQ("T1", qr.ticket);

    const auto res = read_hex_fixture("zyn/login_res.hex");
    // The fields are seq, user_id and code, in the order the checks below read them back.
    ASSERT_TRUE(encode_login_res(out, kServerServerType, LoginRes{16, "alice", 19}));
    EXPECT_EQ(to_hex(res), to_hex(out));
    const auto rb = body_of(res, 0, kUriLoginRes);
    LoginRes rr;
    ASSERT_TRUE(decode_login_res(rb.data(), rb.size(), &rr));
    EXPECT_EQ(16u, rr.seq);
    EXPECT_EQ("alice", rr.user_id);
    EXPECT_EQ(19u, rr.code);
}

TEST(ZynFrames, LogoutAndKickedOff)
{
    std::vector<uint8_t> out;
    // Logout carries no struct: only the server type goes in.
    ASSERT_TRUE(encode_logout_req(out, kClientServerType));
    EXPECT_EQ(to_hex(read_hex_fixture("zyn/logout_req.hex")), to_hex(out));

    const auto kick = read_hex_fixture("zyn/kicked_off.hex");
    ASSERT_TRUE(encode_kicked_off(out, kServerServerType, KickedOff{10019}));
    EXPECT_EQ(to_hex(kick), to_hex(out));
    const auto b = body_of(kick, 0, kUriKickedOff);
    KickedOff k;
    ASSERT_TRUE(decode_kicked_off(b.data(), b.size(), &k));
    EXPECT_EQ(10019u, k.code);
}

// has_detail adds one Detail entry, which the decoder reports as n_details 1.
Message sample(uint64_t seq, uint64_t options, std::string_view payload, bool detail)
{
    Message m;
    m.instance_id = kInstance;
    m.dialogue_id = kDialogue;
    m.seq = seq;
    m.options = options;
    m.src_user_id = "alice";
    m.dst_user_id = "bob";
    m.payload = payload;
    m.has_detail = detail;
    if (detail) m.detail = Detail{"description", "Binary"};
    return m;
}

TEST(ZynFrames, MessagesPlainAndCompressed)
{
    struct message_case {
        const char *fixture;
        Message m;
        uint16_t n_details;
    };
    // The second case differs in seq, in a 0x1000 bit of options, in its payload bytes and in
    // having no detail.
    const message_case cases[] = {
        {"zyn/message.hex", sample(1, 3, "hi", true), 1},
        {"zyn/message_compressed.hex", sample(2, 0x1003, "\x78\x9c", false), 0},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> out;
        const auto golden = read_hex_fixture(c.fixture);
        ASSERT_TRUE(encode_message(out, kClientServerType, c.m)) << c.fixture;
        EXPECT_EQ(to_hex(golden), to_hex(out)) << c.fixture;
        const auto b = body_of(golden, kClientServerType, kUriMessage);
        Message r;
        ASSERT_TRUE(decode_message(b.data(), b.size(), &r)) << c.fixture;
        EXPECT_EQ(c.m.instance_id, r.instance_id);
        EXPECT_EQ(c.m.dialogue_id, r.dialogue_id);
        EXPECT_EQ(c.m.seq, r.seq);
        EXPECT_EQ(c.m.options, r.options);
        EXPECT_EQ(c.m.src_user_id, r.src_user_id);
        EXPECT_EQ(c.m.dst_user_id, r.dst_user_id);
        EXPECT_EQ(c.m.payload, r.payload);
        EXPECT_EQ(c.n_details, r.n_details);
        if (c.n_details != 0) {
            EXPECT_EQ("description", r.detail.key);
            EXPECT_EQ("Binary", r.detail.value);
        }
        // Options 3 and 0x1003 must both give msg_type 0, so neither the low bits nor the 0x1000
        // bit is read as the type.
        EXPECT_EQ(0u, msg_type(r.options)) << "the type byte is the top one: PEER";
    }
}

TEST(ZynFrames, AckFromTheDeviceAndResultFromTheServer)
{
    std::vector<uint8_t> out;
    // One MessageAck layout serves both ways: code 0 under the client server type, then code 5
    // under the server server type, each against its own golden file.
    ASSERT_TRUE(encode_message_ack(out, kClientServerType, MessageAck{kInstance, kDialogue, 1, 0}));
    EXPECT_EQ(to_hex(read_hex_fixture("zyn/message_ack.hex")), to_hex(out));

    const auto res = read_hex_fixture("zyn/message_res.hex");
    ASSERT_TRUE(encode_message_ack(out, kServerServerType, MessageAck{kInstance, kDialogue, 1, 5}));
    EXPECT_EQ(to_hex(res), to_hex(out));
    const auto b = body_of(res, 0, kUriMessageAck);
    MessageAck r;
    ASSERT_TRUE(decode_message_ack(b.data(), b.size(), &r));
    EXPECT_EQ(kInstance, r.instance_id);
    EXPECT_EQ(kDialogue, r.dialogue_id);
    EXPECT_EQ(1u, r.seq);
    EXPECT_EQ(5u, r.code);
}

TEST(ZynFrames, HeaderNeedsSixBytesAndAnExactLength)
{
    const auto pong = read_hex_fixture("zyn/pong.hex");
    uint16_t st = 0, uri = 0;
    // Five bytes, one byte short and one byte over are all refused; only a buffer whose size
    // matches the frame exactly passes.
    EXPECT_FALSE(decode_header(pong.data(), 5, &st, &uri));
    EXPECT_FALSE(decode_header(pong.data(), pong.size() - 1, &st, &uri));
    std::vector<uint8_t> longer = pong;
    longer.push_back(0);
    EXPECT_FALSE(decode_header(longer.data(), longer.size(), &st, &uri));
    EXPECT_TRUE(decode_header(pong.data(), pong.size(), &st, &uri));
}

// Every cut of a message body is refused, and so are strings past the frame, ids over 64 bytes and payloads
// over 32768 bytes.
TEST(ZynFrames, MessageDecoderRefusesOverrunsAndOversizedFields)
{
    const auto golden = read_hex_fixture("zyn/message.hex");
    const std::vector<uint8_t> body(golden.begin() + kHeaderLen, golden.end());
    // Every prefix, from 0 bytes up to one short of the whole body, must be refused, so no field
    // is read past n.
    for (size_t n = 0; n < body.size(); ++n) {
        Message m;
        EXPECT_FALSE(decode_message(body.data(), n, &m)) << "cut at " << n;
    }
    std::vector<uint8_t> out;
    // Boundary pairs: 64-byte ids and kPayloadMax-byte payloads must decode, and one byte more
    // must not.
    const std::string id64(64, 'u'), id65(65, 'u');
    const std::string big(kPayloadMax, 'p'), bigger(kPayloadMax + 1, 'p');
    struct field_case {
        const char *what;
        std::string_view src, payload;
        bool ok;
    };
    const field_case cases[] = {
        {"64-byte id", id64, "x", true},
        {"65-byte id", id65, "x", false},
        {"32768-byte payload", "a", big, true},
        {"32769-byte payload", "a", bigger, false},
    };
    for (const auto &c : cases) {
        Message m = sample(1, 3, c.payload, false);
        m.src_user_id = c.src;
        // The encoder accepts the oversized fields, so the limit under test is decode_message's.
        ASSERT_TRUE(encode_message(out, kServerServerType, m));
        Message r;
        // The body is taken straight from out past the header, with no header check.
        EXPECT_EQ(c.ok, decode_message(out.data() + kHeaderLen, out.size() - kHeaderLen, &r)) << c.what;
    }
    // A string count that points past the frame.
    std::vector<uint8_t> bad = body;
    // Overwrites two bytes the test treats as a string count with a value pointing past the end of
    // an otherwise intact body.
    bad[32] = 0xFF;
    bad[33] = 0x7F;
    Message r;
    EXPECT_FALSE(decode_message(bad.data(), bad.size(), &r));
}

TEST(ZynFrames, AckedTypes)
{
    for (int t = 0; t < 256; ++t) {
        // Type bytes that must ask for an ack: 0, 3, 6, 9, 12, 15 and 101 to 104. All 256 values
        // are checked, so any other value wanting one fails.
        const bool want = t == 0 || t == 3 || t == 6 || t == 9 || t == 12 || t == 15 || (t >= 101 && t <= 104);
        EXPECT_EQ(want, msg_type_wants_ack((uint8_t)t)) << t;
    }
}

}  // namespace

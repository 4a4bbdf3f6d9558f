// loopnet's own record codec against hand-written fixtures taken from the record layouts: every record
// encodes to its fixture byte for byte, decodes from it back to the same fields, and refuses every
// truncation of it.
// test-links: loopnet_codec
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hex_fixture.h"
#include "records.h"

namespace {

using namespace loopnet;

// One table row: the fixture file name under loopnet/, the server type and URI its frame header
// must carry, and two closures bound to one record type by make_case.
struct fixture_case {
    std::string file;
    uint16_t server_type;
    uint16_t uri;
    std::function<bytes()> expected_body;                  // the record built field by field
    std::function<std::optional<bytes>(const bytes &)> redecode;  // decode, then encode again
};

// Binds record type T to a row: expected_body runs `build` afresh and encodes it on each call, and
// redecode decodes a body as T, returning nullopt on failure, then re-encodes it.
template <class T>
fixture_case make_case(const std::string &file, uint16_t type, uint16_t uri, std::function<T()> build)
{
    // `build` is captured by value, so the closure stays valid after make_case returns and
    // all_cases' vector is moved out.
    return {file, type, uri, [build] { return encode(build()); },
            [](const bytes &body) -> std::optional<bytes> {
                auto rec = decode<T>(body);
                if (!rec) return std::nullopt;
                return encode(*rec);
            }};
}

// A single address entry whose second field is four raw bytes: three fixed ones plus `last`;
// addr(3, 9000, "t1") ends in byte 3, as DecodedFieldsMatchTheLayout checks.
ap_addr_info_v2 addr(uint8_t last, uint16_t port, const std::string &ticket)
{
    return {10, std::string("\x7f\x00\x00", 3) + static_cast<char>(last), port, ticket};
}

// Built anew on each call. Server type 0 goes with the ap, zelk and report fixtures and 1 with the
// drem ones; each URI is the one its fixture's frame header holds.
std::vector<fixture_case> all_cases()
{
    // The same cid and uid go into every drem record, and DecodedFieldsMatchTheLayout reads 1000
    // and 10001 back from the create-channel response.
    constexpr uint32_t cid = 1000, uid = 10001;
    return {
        make_case<PCreateChannelAndGetAddrs_v5>("zelk_create_channel_req.hex", 0, 42, [] {
            return PCreateChannelAndGetAddrs_v5{258, "app1", "ch", "", {{9, "1"}, {7, "1152"}, {11, "GLOBAL"}}, 0};
        }),
        make_case<PCreateChannelAndGetAddrs_Res_v5>("zelk_create_channel_res.hex", 0, 43, [] {
            return PCreateChannelAndGetAddrs_Res_v5{
                0, cid, uid, 0x0102030405060708ULL, "ch", {addr(3, 9000, "t1")}, {{1, "127.0.0.1"}, {8, "1"}}};
        }),
        make_case<PGetAPAddrsReq8>("ap_addrs_req.hex", 0, 69, [] {
            return PGetAPAddrsReq8{"s1", 128, 0, 0x01020304, "tk", "u9", {{11, "GLOBAL"}}};
        }),
        make_case<PGetAPAddrsRes8>("ap_addrs_res.hex", 0, 70, [] {
            return PGetAPAddrsRes8{0, 128, 7, 0, 5, 16, "u9", {addr(2, 25, "zt")}, {}};
        }),
        make_case<PGetReportAPAddrsReq>("report_addrs_req.hex", 0, 63, [] {
            // The channel name ends in 258, the same number as the second field.
            return PGetReportAPAddrsReq{32, 258, 0, "app1", "report_lbs_258", {{11, "GLOBAL"}}};
        }),
        make_case<PGetReportAPAddrsRes>("report_addrs_res.hex", 0, 64, [] {
            return PGetReportAPAddrsRes{0, 32, 258, 1, 2, 3, 4, "", {addr(2, 8000, "")}, {}};
        }),
        make_case<PRegisterUserNameRes>("register_user_name_res.hex", 0, 73,
                                        [] { return PRegisterUserNameRes{0, 1, 2, "n", "a"}; }),
        make_case<PApGenericResponse>("ap_generic_response.hex", 0, 75,
                                      [] { return PApGenericResponse{1, 2, 3, 4, 0, "1.2.3.4", {1, "ok"}}; }),
        make_case<PLoginEncryptionDrem_v8>("drem_login.hex", 1, 74, [] {
            // scramble_details depends on the mask set in SetUp, so these bytes match the fixture
            // only under 0x5a.
            return PLoginEncryptionDrem_v8{cid, uid, 11, 258, scramble_details({{1, "101.9.2"}}), "t1"};
        }),
        make_case<PLoginEncryptionDremRes_v4>("drem_login_res.hex", 1, 75, [] {
            return PLoginEncryptionDremRes_v4{0, cid, uid, 0x0102030405060708ULL,
                                              scramble_details({{1, "127.0.0.1"}})};
        }),
        make_case<PPing1_v7>("drem_ping.hex", 1, 146, [] {
            return PPing1_v7{cid, uid, 3, 11, {{8, 5}, {9, 6}}, {{2, 7}, {3, 7}}, 258, 0};
        }),
        make_case<PPong1_v7>("drem_pong.hex", 1, 147, [] {
            return PPong1_v7{cid, uid, 3, 1, {{0, 6}, {1, 0}}, {{3, 7}, {5, 0}, {7, 0}}, 258, 0x0102030405060708ULL,
                             {{uid, 0}}};
        }),
        make_case<PPing2_v2>("drem_ping2.hex", 1, 20, [] { return PPing2_v2{cid, uid, 4, 0x0102030405060708ULL}; }),
        make_case<PRenewTokenReq_v2>("drem_renew_req.hex", 1, 157,
                                     [] { return PRenewTokenReq_v2{cid, uid, scramble("abc"), {}}; }),
        make_case<PRenewTokenRes_v2>("drem_renew_res.hex", 1, 158,
                                     [] { return PRenewTokenRes_v2{0, cid, uid, -1, 258, scramble("abc")}; }),
        make_case<PPrivilegeWillExpireRes_v2>("drem_privilege_will_expire.hex", 1, 156, [] {
            return PPrivilegeWillExpireRes_v2{0, scramble("abc"), {{1, 2, 3}}};
        }),
        make_case<PQuitDrem>("drem_quit.hex", 1, 3, [] { return PQuitDrem{cid, uid}; }),
        make_case<PQuitDremRes>("drem_quit_res.hex", 1, 4, [] { return PQuitDremRes{0, cid, uid}; }),
        make_case<PConnectionReset>("drem_connection_reset.hex", 1, 65535,
                                    [] { return PConnectionReset{cid, uid, 1, 2, {{0, "a"}, {1, "b"}}}; }),
        make_case<PUserNotificationRes>("drem_user_notification.hex", 1, 106,
                                        [] { return PUserNotificationRes{14, {{0, "uid"}}}; }),
        make_case<PStreamSubscriptionRes>("drem_stream_subscription_res.hex", 1, 95,
                                          [] { return PStreamSubscriptionRes{0, cid, uid, uid + 1}; }),
        make_case<PBroadcastPacket3>("drem_peer_state_broadcast.hex", 1, 97, [] {
            // The inner peer-state frame is encoded first, then its raw bytes are carried in the
            // broadcast's string field.
            bytes inner = frame_of(kInnerPeerStateType, kInnerPeerStateUri, PPeerState_B{0x110, 1, 0});
            return PBroadcastPacket3{cid, uid, 0, 0x1234, std::string(inner.begin(), inner.end())};
        }),
        make_case<PBroadcastPacket>("drem_quit_broadcast.hex", 1, 31, [] {
            // The quit inner frame carries an empty body, so it is only a frame header.
            bytes inner = make_frame(kInnerQuitType, 0, {});
            return PBroadcastPacket{cid, uid, std::string(inner.begin(), inner.end())};
        }),
    };
}

// Each TEST_F here runs with the drem mask fixed to 0x5a and gets the build's own mask back
// afterwards, so a failing test does not leave the mask changed for later tests.
class LoopnetRecords : public ::testing::Test {
protected:
    // The fixtures are written with this mask; the build may choose another.
    void SetUp() override
    {
        // Saved before the change so TearDown can restore it even when the test fails.
        saved_ = drem_mask();
        set_drem_mask(0x5a);
    }
    void TearDown() override { set_drem_mask(saved_); }
    uint8_t saved_ = 0;
};

TEST_F(LoopnetRecords, EveryRecordEncodesToItsFixtureAndDecodesFromIt)
{
    // One loop over every record: the body built field by field must frame to the fixture, and the
    // fixture's body must decode and re-encode to that same body.
    for (const auto &c : all_cases()) {
        // Tags each failure with the fixture name, since a single test covers all the records.
        SCOPED_TRACE(c.file);
        bytes wire = velmo_test::read_hex_fixture("loopnet/" + c.file);
        // An empty read is fatal here; unlike the kit test, these fixtures are required.
        ASSERT_FALSE(wire.empty());
        bytes body = c.expected_body();
        // The built body, framed with the row's type and URI, must equal the whole fixture byte
        // for byte; both sides go through hex() before comparing.
        EXPECT_EQ(hex(make_frame(c.server_type, c.uri, body)), hex(wire));

        auto f = parse_frame(wire.data(), wire.size());
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->server_type, c.server_type);
        EXPECT_EQ(f->uri, c.uri);
        // Decoding and then encoding again must give back exactly the built body, so no field is
        // lost or altered in either direction.
        auto again = c.redecode(bytes(f->body, f->body + f->body_len));
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(hex(*again), hex(body));
    }
}

TEST_F(LoopnetRecords, EveryTruncationAndEveryExtraByteIsRefused)
{
    for (const auto &c : all_cases()) {
        SCOPED_TRACE(c.file);
        bytes body = c.expected_body();
        // Every strict prefix is tried, from the empty body up to one byte short; each one must
        // fail to decode.
        for (size_t n = 0; n < body.size(); n++)
            EXPECT_FALSE(c.redecode(bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n))).has_value())
                << "prefix of " << n << " bytes";
        bytes longer = body;
        // One trailing zero byte must also be refused, so the decoder has to consume the body
        // exactly.
        longer.push_back(0);
        EXPECT_FALSE(c.redecode(longer).has_value());
    }
}

TEST_F(LoopnetRecords, DecodedFieldsMatchTheLayout)
{
    bytes wire = velmo_test::read_hex_fixture("loopnet/zelk_create_channel_res.hex");
    auto f = parse_frame(wire.data(), wire.size());
    ASSERT_TRUE(f.has_value());
    // Fields are checked by value here, not just as bytes, so an encoder and decoder that agreed
    // on a wrong layout would still fail.
    auto res = decode<PCreateChannelAndGetAddrs_Res_v5>(f->body, f->body_len);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->cid, 1000u);
    EXPECT_EQ(res->uid, 10001u);
    ASSERT_EQ(res->addresses.size(), 1u);
    EXPECT_EQ(res->addresses[0].port, 9000);
    // The explicit length of 4 keeps the zero bytes inside the literal.
    EXPECT_EQ(res->addresses[0].ip, std::string("\x7f\x00\x00\x03", 4));
    EXPECT_EQ(res->addresses[0].ticket, "t1");
    // Key 8 holds "1" because the create-channel response in all_cases was built with the detail
    // {8, "1"}.
    EXPECT_EQ(detail_value(res->detail, 8), "1");

    wire = velmo_test::read_hex_fixture("loopnet/drem_login.hex");
    f = parse_frame(wire.data(), wire.size());
    ASSERT_TRUE(f.has_value());
    auto login = decode<PLoginEncryptionDrem_v8>(f->body, f->body_len);
    ASSERT_TRUE(login.has_value());
    // The detail array inside the login record is stored scrambled, and it reads back only under
    // the 0x5a mask set in SetUp.
    auto details = descramble_details(login->details_encrypted);
    ASSERT_TRUE(details.has_value());
    ASSERT_EQ(details->size(), 1u);
    EXPECT_EQ((*details)[0].key, 1u);
    EXPECT_EQ((*details)[0].value, "101.9.2");
    EXPECT_EQ(login->ticket, "t1");
}

TEST_F(LoopnetRecords, ScramblingIsItsOwnInverseAndBadBlocksAreRefused)
{
    // Applying scramble twice returns the input, so the same call both scrambles and unscrambles.
    EXPECT_EQ(scramble(scramble("token-bytes")), "token-bytes");
    std::string abc = scramble("abc");
    // Each expected byte is the input byte XORed with the 0x5a mask: 'a' 0x61 ^ 0x5a = 0x3b, 'b'
    // gives 0x38, 'c' gives 0x39.
    EXPECT_EQ(hex(bytes{0x3b, 0x38, 0x39}), hex(bytes(abc.begin(), abc.end())));
    // An empty block and a one-byte block are both too short to read and must be refused.
    EXPECT_FALSE(descramble_details("").has_value());
    EXPECT_FALSE(descramble_details("x").has_value());
    // A count claiming more items than the block holds.
    std::string block = scramble(std::string("\x06\x00\x05\x00\x00\x00", 6));
    EXPECT_FALSE(descramble_details(block).has_value());
    // The leading length is skipped unread: a wrong one does not matter.
    std::string good = scramble_details({{1, "x"}});
    // XOR with 0x7f always changes the byte, whatever value it held.
    good[0] = static_cast<char>(good[0] ^ 0x7f);
    auto d = descramble_details(good);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(detail_value(*d, 1), "x");
}

// The same decode-then-encode closure as make_case builds, without a fixture row around it.
template <class T>
std::function<std::optional<bytes>(const bytes &)> redecoder()
{
    return [](const bytes &body) -> std::optional<bytes> {
        auto rec = decode<T>(body);
        if (!rec) return std::nullopt;
        return encode(*rec);
    };
}

// The kit's own fixtures (record bodies, written by its developers from the same layouts) must read
// with this codec too, every byte accounted for; a file not in this tree yet is passed over.
TEST_F(LoopnetRecords, TheKitsFixturesDecodeHereToo)
{
    const std::vector<std::pair<std::string, std::function<std::optional<bytes>(const bytes &)>>> kit = {
        {"ap/pgetapaddrsreq8.hex", redecoder<PGetAPAddrsReq8>()},
        {"ap/pgetapaddrsres8.hex", redecoder<PGetAPAddrsRes8>()},
        {"ap/pregisterusernameres.hex", redecoder<PRegisterUserNameRes>()},
        {"ap/papgenericresponse.hex", redecoder<PApGenericResponse>()},
        {"zelk/create_channel_v5.hex", redecoder<PCreateChannelAndGetAddrs_v5>()},
        {"zelk/create_channel_res_v5.hex", redecoder<PCreateChannelAndGetAddrs_Res_v5>()},
        {"drem/login_v8.hex", redecoder<PLoginEncryptionDrem_v8>()},
        {"drem/login_res_v4.hex", redecoder<PLoginEncryptionDremRes_v4>()},
        {"drem/ping1_v7.hex", redecoder<PPing1_v7>()},
        {"drem/pong1_v7.hex", redecoder<PPong1_v7>()},
        {"drem/ping2_v2.hex", redecoder<PPing2_v2>()},
        {"drem/renew_token_req_v2.hex", redecoder<PRenewTokenReq_v2>()},
        {"drem/renew_token_res_v2.hex", redecoder<PRenewTokenRes_v2>()},
        {"drem/privilege_will_expire_res_v2.hex", redecoder<PPrivilegeWillExpireRes_v2>()},
        {"drem/quit_drem.hex", redecoder<PQuitDrem>()},
        {"drem/quit_drem_res.hex", redecoder<PQuitDremRes>()},
        {"drem/connection_reset.hex", redecoder<PConnectionReset>()},
        {"drem/stream_subscription_res.hex", redecoder<PStreamSubscriptionRes>()},
        {"drem/user_notification_res.hex", redecoder<PUserNotificationRes>()},
        {"drem/broadcast3_peer_state.hex", redecoder<PBroadcastPacket3>()},
        {"drem/broadcast_quit.hex", redecoder<PBroadcastPacket>()},
        {"drem/user_report_billing.hex", redecoder<PUserReport>()},
        {"drem/sync_status.hex", redecoder<PSynchronizeStatus>()},
        {"drem/feedback_media_ctrl.hex", redecoder<PVideoRtcpFeedback>()},
        {"drem/feedback_intra_request.hex", redecoder<PVideoRtcpFeedback>()},
        {"drem/pvideortcpfeedback.hex", redecoder<PVideoRtcpFeedback>()},
        {"drem/feedback_bandwidth.hex", redecoder<PVideoRtcpFeedback>()},
        {"drem/video_rexfer_req4.hex", redecoder<PVideoRexferReq4>()},
        {"drem/video4_rexfer_res.hex", redecoder<PVideo4RexferRes>()},
        {"drem/video4_rexfer_res_extension.hex", redecoder<PVideo4RexferRes>()},
        {"drem/video_switch_stream_req.hex", redecoder<PVideoSwitchStreamReq>()},
        {"drem/velmo_rtcp_to_client.hex", redecoder<PVelmoRTCPToClient>()},
    };
    // Counts the kit fixtures found; if it stays zero the test is skipped instead of passing with
    // nothing checked.
    size_t present = 0;
    for (const auto &[path, redecode] : kit) {
        bytes body = velmo_test::read_hex_fixture(path);
        // An empty read means the file is not in the tree, so it is passed over without a failure.
        if (body.empty()) continue;
        present++;
        SCOPED_TRACE(path);
        auto again = redecode(body);
        // A fixture that is present must decode whole and re-encode to the same bytes; this assert
        // stops the test at the first one that fails.
        ASSERT_TRUE(again.has_value()) << "loopnet cannot read the kit's fixture";
        EXPECT_EQ(hex(*again), hex(body));
    }
    // The plain login details block, once scrambled, reads as a detail array.
    bytes block = velmo_test::read_hex_fixture("drem/login_details_block_plain.hex");
    if (!block.empty()) {
        present++;
        // The plain block is scrambled first because descramble_details reads only scrambled
        // input.
        auto details = descramble_details(scramble(std::string(block.begin(), block.end())));
        ASSERT_TRUE(details.has_value());
        // Re-encoding the decoded details must reproduce the scrambled block exactly, leading
        // length included.
        EXPECT_EQ(scramble_details(*details), scramble(std::string(block.begin(), block.end())));
    }
    // Reached with present == 0 only when no kit fixture and no details block was found.
    if (present == 0) GTEST_SKIP() << "none of the kit's record fixtures is in this tree yet";
}

// Like redecoder, but it takes a pointer and a length, so an inner frame's body can be decoded in
// place without copying it first.
template <class T>
std::function<std::optional<bytes>(const uint8_t *, size_t)> body_redecoder()
{
    return [](const uint8_t *p, size_t n) -> std::optional<bytes> {
        auto rec = decode<T>(p, n);
        if (!rec) return std::nullopt;
        return encode(*rec);
    };
}

// The broadcasts' inner frames: the frame header reads as the fixture says, and the body (if any) decodes
// whole here and encodes back to the same bytes.
TEST(LoopnetInnerFrames, TheKitsInnerFramesDecodeHereToo)
{
    // A null redecode marks an inner frame that must have an empty body; the others must decode
    // whole.
    const struct {
        const char *path;
        uint16_t type, uri;
        std::function<std::optional<bytes>(const uint8_t *, size_t)> redecode;
    } frames[] = {
        {"drem/inner_peer_state.hex", 0, 2, body_redecoder<PPeerState_B>()},
        {"drem/inner_mute_audio.hex", 1, 0, nullptr},
        {"drem/inner_mute_video.hex", 4, 0, nullptr},
        {"drem/inner_quit.hex", 5, 0, nullptr},
        {"drem/inner_unmute_audio.hex", 6, 0, nullptr},
        {"drem/inner_unmute_video.hex", 7, 0, nullptr},
        {"drem/inner_unsupported_codec.hex", 10, 0, body_redecoder<PUnsupportedAudioCodec>()},
        {"drem/inner_custom_msg.hex", 100, 0, body_redecoder<PCustomMsg>()},
        {"drem/inner_media_publish_stat.hex", 13, 0, body_redecoder<PMediaPublishStat>()},
        {"drem/inner_video_billing.hex", 1, 125, body_redecoder<PVideoBilling_v3>()},
    };
    for (const auto &f : frames) {
        SCOPED_TRACE(f.path);
        bytes b = velmo_test::read_hex_fixture(f.path);
        ASSERT_FALSE(b.empty());
        auto v = parse_frame(b.data(), b.size());
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->server_type, f.type);
        EXPECT_EQ(v->uri, f.uri);
        // A std::function is false when it holds nullptr, so header-only frames take this branch.
        if (!f.redecode) {
            EXPECT_EQ(v->body_len, 0u);
            continue;
        }
        auto again = f.redecode(v->body, v->body_len);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(hex(*again), hex(bytes(v->body, v->body + v->body_len)));
    }
    // The billing report's inner frame carries one peer.
    bytes report = velmo_test::read_hex_fixture("drem/user_report_billing.hex");
    auto r = decode<PUserReport>(report);
    ASSERT_TRUE(r.has_value());
    // The report's data string holds a full inner frame, so it is parsed with parse_frame before
    // the billing body is decoded.
    auto inner = parse_frame(reinterpret_cast<const uint8_t *>(r->data.data()), r->data.size());
    ASSERT_TRUE(inner.has_value());
    auto bill = decode<PVideoBilling_v3>(inner->body, inner->body_len);
    ASSERT_TRUE(bill.has_value());
    ASSERT_EQ(bill->peer_states.size(), 1u);
    EXPECT_EQ(bill->peer_states[0].uid, 9u);
    EXPECT_EQ(bill->profile, 0xFFFFFFFFu);
}

TEST(LoopnetFrames, HeaderChecks)
{
    // The leading 6 matches the six bytes given; changing it to 7 gets the frame refused, and so
    // does passing only five of the six bytes.
    const uint8_t ok[] = {6, 0, 1, 0, 3, 0};
    EXPECT_TRUE(parse_frame(ok, sizeof(ok)).has_value());
    EXPECT_FALSE(parse_frame(ok, 5).has_value());
    const uint8_t bad_len[] = {7, 0, 1, 0, 3, 0};
    EXPECT_FALSE(parse_frame(bad_len, sizeof(bad_len)).has_value());
}

}  // namespace

// The peer video records read by loopnet give the values the kit's fixtures name.
TEST_F(LoopnetRecords, PeerVideoFixturesReadAsTheirValues)
{
    auto req = decode<PVideoRexferReq4>(velmo_test::read_hex_fixture("drem/video_rexfer_req4.hex"));
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->peer_uid, 42u);
    // 65535, the largest u16 value, is among the sequence numbers, so the top of the range
    // survives the decode.
    EXPECT_EQ(req->seqs, (std::vector<uint16_t>{16, 17, 65535}));
    EXPECT_EQ(req->req_ms, 0x0A0B0C0Du);
    EXPECT_EQ(req->stream_type, 1);
    auto res = decode<PVideo4RexferRes>(velmo_test::read_hex_fixture("drem/video4_rexfer_res_extension.hex"));
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->seq, 258);
    EXPECT_EQ(res->req_ms, 0x0A0B0C0Du);
    EXPECT_EQ(res->ext, (std::vector<uint32_t>{0x11223344}));
    // The literal has no zero byte, so building the string without a length keeps all five bytes.
    EXPECT_EQ(res->payload, std::string("\xde\xad\xbe\xef\x01"));
    auto sw = decode<PVideoSwitchStreamReq>(velmo_test::read_hex_fixture("drem/video_switch_stream_req.hex"));
    ASSERT_TRUE(sw.has_value());
    EXPECT_EQ(sw->streamType, 1u);
    auto srv = decode<PVelmoRTCPToClient>(velmo_test::read_hex_fixture("drem/velmo_rtcp_to_client.hex"));
    ASSERT_TRUE(srv.has_value());
    // The explicit length 5 is needed because the literal has zero bytes, and the one-argument
    // constructor would stop at the first of them.
    EXPECT_EQ(srv->payload, std::string("\xaa\xaa\x03\x00\x00", 5));
    auto intra = decode<PVideoRtcpFeedback>(velmo_test::read_hex_fixture("drem/feedback_intra_request.hex"));
    ASSERT_TRUE(intra.has_value());
    EXPECT_EQ(intra->uri, 1);
}

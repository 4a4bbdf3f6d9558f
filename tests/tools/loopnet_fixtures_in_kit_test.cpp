// The other half of the cross-check: the kit's own codec reads loopnet's fixtures (framed datagrams
// written from the layouts) byte for byte and writes them back unchanged.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hex_fixture.h"
#include "quon/ap_prot.h"
#include "quon/drem_prot.h"
#include "quon/zelk_prot.h"
#include "record_codec.h"

namespace {

using velmo_test::decode_record;
using velmo_test::encode_record;
using velmo_test::read_hex_fixture;
using velmo_test::to_hex;
using velmo_test::TypedRecord;

// One row of the round-trip table: a fixture file, the header values its frame must carry, and the
// kit's decode-then-encode function for its body.
struct kit_case {
    // File name under the loopnet fixture directory; the loop adds the "loopnet/" prefix before
    // reading.
    const char *file;
    // Expected little-endian value of header bytes 2 and 3; the table uses 0 for the zelk and ap
    // records and 1 for the drem ones.
    uint16_t server_type;
    uint16_t uri;
    // Decodes the body with the kit's descriptor and encodes it again; empty when it does not decode
    // or leaves bytes over.
    std::function<std::vector<uint8_t>(const std::vector<uint8_t> &)> redecode;
};

// Binds a kit type descriptor into a closure, so each row can name its record type `T` while the
// table keeps one function type.
template <class T>
std::function<std::vector<uint8_t>(const std::vector<uint8_t> &)> through(const huro_type_info_t *ti)
{
    return [ti](const std::vector<uint8_t> &body) {
        // A new record for each call, so no decoded state carries over from an earlier body.
        TypedRecord<T> rec(ti);
        // Any result other than the body's full length, whether a short read or a failure, gives
        // an empty vector, which then mismatches any non-empty body in the comparison.
        if (decode_record(ti, &rec.rec, body) != static_cast<ssize_t>(body.size())) return std::vector<uint8_t>();
        // The re-encoded bytes must equal the input exactly; a field that decodes but encodes
        // differently shows up here.
        return encode_record(ti, &rec.rec);
    };
}

TEST(LoopnetFixturesInKit, TheKitsCodecReadsAndWritesEveryLoopnetFixture)
{
    // Every row must agree with loopnet's own fixtures: a wrong uri or server type fails the
    // header checks before the body is tried.
    const kit_case cases[] = {
        {"zelk_create_channel_req.hex", 0, 42, through<PCreateChannelAndGetAddrs_v5>(&PCreateChannelAndGetAddrs_v5_struct_type)},
        {"zelk_create_channel_res.hex", 0, 43,
         through<PCreateChannelAndGetAddrs_Res_v5>(&PCreateChannelAndGetAddrs_Res_v5_struct_type)},
        {"ap_addrs_req.hex", 0, 69, through<PGetAPAddrsReq8>(&PGetAPAddrsReq8_struct_type)},
        {"ap_addrs_res.hex", 0, 70, through<PGetAPAddrsRes8>(&PGetAPAddrsRes8_struct_type)},
        {"register_user_name_res.hex", 0, 73, through<PRegisterUserNameRes>(&PRegisterUserNameRes_struct_type)},
        {"ap_generic_response.hex", 0, 75, through<PApGenericResponse>(&PApGenericResponse_struct_type)},
        {"drem_login.hex", 1, 74, through<PLoginEncryptionDrem_v8>(&PLoginEncryptionDrem_v8_struct_type)},
        {"drem_login_res.hex", 1, 75, through<PLoginEncryptionDremRes_v4>(&PLoginEncryptionDremRes_v4_struct_type)},
        {"drem_ping.hex", 1, 146, through<PPing1_v7>(&PPing1_v7_struct_type)},
        {"drem_pong.hex", 1, 147, through<PPong1_v7>(&PPong1_v7_struct_type)},
        {"drem_ping2.hex", 1, 20, through<PPing2_v2>(&PPing2_v2_struct_type)},
        {"drem_renew_req.hex", 1, 157, through<PRenewTokenReq_v2>(&PRenewTokenReq_v2_struct_type)},
        {"drem_renew_res.hex", 1, 158, through<PRenewTokenRes_v2>(&PRenewTokenRes_v2_struct_type)},
        {"drem_privilege_will_expire.hex", 1, 156,
         through<PPrivilegeWillExpireRes_v2>(&PPrivilegeWillExpireRes_v2_struct_type)},
        {"drem_quit.hex", 1, 3, through<PQuitDrem>(&PQuitDrem_struct_type)},
        {"drem_quit_res.hex", 1, 4, through<PQuitDremRes>(&PQuitDremRes_struct_type)},
        {"drem_connection_reset.hex", 1, 65535, through<PConnectionReset>(&PConnectionReset_struct_type)},
        {"drem_stream_subscription_res.hex", 1, 95, through<PStreamSubscriptionRes>(&PStreamSubscriptionRes_struct_type)},
        {"drem_user_notification.hex", 1, 106, through<PUserNotificationRes>(&PUserNotificationRes_struct_type)},
        {"drem_peer_state_broadcast.hex", 1, 97, through<PBroadcastPacket3>(&PBroadcastPacket3_struct_type)},
        {"drem_quit_broadcast.hex", 1, 31, through<PBroadcastPacket>(&PBroadcastPacket_struct_type)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<uint8_t> wire = read_hex_fixture(std::string("loopnet/") + c.file);
        // The header is three little-endian u16 values: total length, server type and uri.
        ASSERT_GE(wire.size(), 6u);
        // The length counts the whole frame, header included: a 32-byte file must start with bytes
        // 0x20 0x00.
        EXPECT_EQ(wire[0] | (wire[1] << 8), static_cast<int>(wire.size()));
        EXPECT_EQ(wire[2] | (wire[3] << 8), c.server_type);
        EXPECT_EQ(wire[4] | (wire[5] << 8), c.uri);
        std::vector<uint8_t> body(wire.begin() + 6, wire.end());
        // Compared as hex text so a failure prints readable byte strings.
        EXPECT_EQ(to_hex(c.redecode(body)), to_hex(body));
    }
}

TEST(LoopnetFixturesInKit, TheKitDescramblesLoopnetsLoginDetails)
{
    // loopnet's fixtures are scrambled with 0x5a; a build with another mask cannot read them.
    if (drem_scramble_mask != 0x5a) GTEST_SKIP() << "this build's drem mask is not the fixtures' 0x5a";
    std::vector<uint8_t> wire = read_hex_fixture("loopnet/drem_login.hex");
    // Strictly greater than 6 so the login body is not empty.
    ASSERT_GT(wire.size(), 6u);
    TypedRecord<PLoginEncryptionDrem_v8> login(&PLoginEncryptionDrem_v8_struct_type);
    std::vector<uint8_t> body(wire.begin() + 6, wire.end());
    // The login must decode completely before its encrypted details field can be read.
    ASSERT_EQ(decode_record(&PLoginEncryptionDrem_v8_struct_type, &login.rec, body), (ssize_t)body.size());
    TypedRecord<quon_vector_t> details(&i32_str_pair_vector_t_type);
    // Decrypts the details field as a dynamic array of i32/string pairs into `details`; 0 is the
    // success result this test requires.
    ASSERT_EQ(drem_decrypt_msg(HURO_TYPE_DYNAMIC_ARRAY, &login.rec.details_encrypted, &details.rec), 0);
    // The fixture holds exactly one pair, so reading `values` as a single item is enough.
    ASSERT_EQ(details.rec.count, 1u);
    const auto *item = static_cast<const i32_str_pair_t *>(details.rec.values);
    EXPECT_EQ(item->i32, 1u);
    EXPECT_EQ(velmo_test::as_string(item->str), "101.9.2");
}

}  // namespace

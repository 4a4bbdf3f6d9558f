// loopnet's messaging records against the same hand-written frames the kit's codec is checked with
// (tests/data/zyn): each encodes to its fixture byte for byte and decodes back to the same bytes.
// test-links: loopnet_codec
// test-labels: zyn_unit
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "hex_fixture.h"
#include "zyn_records.h"

namespace {

using namespace loopnet;

// One row of the fixture table: the frame's two header fields, a thunk that encodes the record,
// and a round trip that decodes a body as the record's type and encodes it again.
struct zyn_case {
    std::string file;
    uint16_t server_type;
    uint16_t uri;
    std::function<bytes()> body;
    std::function<std::optional<bytes>(const bytes &)> redecode;
};

// The encoder lambda holds its own copy of rec; the round trip needs only T, and a failed decode
// yields nullopt, which the test's has_value check catches.
template <class T>
zyn_case make_case(const std::string &file, uint16_t type, uint16_t uri, T rec)
{
    return {file, type, uri, [rec] { return encode(rec); },
            [](const bytes &b) -> std::optional<bytes> {
                auto r = decode<T>(b);
                if (!r) return std::nullopt;
                return encode(*r);
            }};
}

constexpr uint64_t kInstance = 0x1122334455667788ULL;
constexpr uint64_t kDialogue = 0x0000000200000001ULL;

TEST(LoopnetZynRecords, EveryFrameMatchesTheKitsFixture)
{
    // Ping and pong share one record type and differ in header fields and first value; message_ack
    // and message_res likewise share a record type and uri 101.
    const zyn_case cases[] = {
        make_case("ping.hex", 410, 1, PPingV1{0, 0x0102030405060708ULL}),
        make_case("pong.hex", 0, 2, PPingV1{5, 0x0102030405060708ULL}),
        make_case("login_req.hex", 410, 11, PLoginReqV1{16, 0, kInstance, "alice", "T1"}),
        make_case("login_res.hex", 0, 12, PLoginResV1{16, "alice", 19}),
        make_case("kicked_off.hex", 0, 22, PKickedOffV1{10019}),
        make_case("message.hex", 410, 100,
                  PMessageV1{kInstance, kDialogue, 1, 3, "alice", "bob", "hi", {{"description", "Binary"}}, 0}),
        make_case("message_compressed.hex", 410, 100,
                  PMessageV1{kInstance, kDialogue, 2, 0x1003, "alice", "bob", "\x78\x9c", {}, 0}),
        make_case("message_ack.hex", 410, 101, PMessageAckV1{kInstance, kDialogue, 1, 0}),
        make_case("message_res.hex", 0, 101, PMessageAckV1{kInstance, kDialogue, 1, 5}),
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const bytes wire = velmo_test::read_hex_fixture("zyn/" + c.file);
        ASSERT_FALSE(wire.empty());
        const bytes body = c.body();
        // Compares the whole frame, header included, with the fixture, not just the body.
        EXPECT_EQ(hex(make_frame(c.server_type, c.uri, body)), hex(wire));
        auto f = parse_frame(wire.data(), wire.size());
        ASSERT_TRUE(f.has_value());
        // Only the parsed body is decoded again, so matching it against body shows that decode
        // then encode gives back the encoder's exact bytes.
        auto again = c.redecode(bytes(f->body, f->body + f->body_len));
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(hex(*again), hex(body));
    }
    const bytes logout = velmo_test::read_hex_fixture("zyn/logout_req.hex");
    // Logout has no record: an empty body under type 410, uri 21.
    EXPECT_EQ(hex(make_frame(410, 21, {})), hex(logout));
}

}  // namespace

/*
 * Checks the zelk channel-creation request and answer against hex fixtures through the shared
 * record codec helpers. A hand-filled request must encode to the 55-byte fixture. The 65-byte
 * answer fixture must decode whole, give the expected fields and encode back unchanged. Every
 * truncated answer and every inflated address count must be refused. TypedRecord owns each
 * record's init and fini, so dynamic fields are released after failed decodes too.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "hex_fixture.h"
#include "quon/zelk_prot.h"
#include "record_codec.h"

namespace {

using velmo_test::add_detail;
using velmo_test::as_string;
using velmo_test::decode_record;
using velmo_test::encode_record;
using velmo_test::read_hex_fixture;
using velmo_test::to_hex;
using velmo_test::TypedRecord;

// Indexes without looking at count, so callers assert the count before reading.
const i32_str_pair_t &_detail(const quon_vector_t &v, size_t i)
{
    return static_cast<const i32_str_pair_t *>(v.values)[i];
}

TEST(ZelkRecords, RequestEncodesToTheFixture)
{
    TypedRecord<PCreateChannelAndGetAddrs_v5> r(&PCreateChannelAndGetAddrs_v5_struct_type);
    r.rec.ts = 0x0102030405060708ull;
    huro_dynamic_bytes_copy_data(&r.rec.key, "tok", 3);
    huro_dynamic_string_strcpy(&r.rec.channel, "ch1");
    // Details are encoded in vector order, so these three must be added in the fixture's order.
    add_detail(&r.rec.detail, AP_DETAIL_KEY_CLIENT_ROLE, "1");
    add_detail(&r.rec.detail, AP_DETAIL_KEY_TARGET_BITRATE, "1152");
    add_detail(&r.rec.detail, AP_DETAIL_KEY_AREA_CODE, "GLOBAL");
    const auto want = read_hex_fixture("zelk/create_channel_v5.hex");
    ASSERT_EQ(want.size(), 55u);
    EXPECT_EQ(to_hex(encode_record(&PCreateChannelAndGetAddrs_v5_struct_type, &r.rec)), to_hex(want));
}

TEST(ZelkRecords, AnswerDecodesFromTheFixtureAndEncodesBack)
{
    const auto bytes = read_hex_fixture("zelk/create_channel_res_v5.hex");
    ASSERT_EQ(bytes.size(), 65u);
    TypedRecord<PCreateChannelAndGetAddrs_Res_v5> r(&PCreateChannelAndGetAddrs_Res_v5_struct_type);
    ASSERT_EQ(decode_record(&PCreateChannelAndGetAddrs_Res_v5_struct_type, &r.rec, bytes), 65);
    EXPECT_EQ(r.rec.code, 0u);
    EXPECT_EQ(r.rec.cid, 0x11223344u);
    EXPECT_EQ(r.rec.uid, 555u);
    EXPECT_EQ(r.rec.server_ts, 1700000000000ull);
    EXPECT_EQ(as_string(r.rec.channel), "ch1");
    ASSERT_EQ(r.rec.addresses.count, 1);
    // Each address carries its IP as raw bytes (4 here), a port and a ticket string.
    const auto &addr = static_cast<const ap_addr_info_v2 *>(r.rec.addresses.values)[0];
    ASSERT_EQ(addr.ip.count, 4);
    EXPECT_EQ(memcmp(addr.ip.values, "\x7f\x00\x00\x02", 4), 0);
    EXPECT_EQ(addr.port, 4000);
    EXPECT_EQ(as_string(addr.ticket), "tk");
    ASSERT_EQ(r.rec.detail.count, 2);
    EXPECT_EQ(_detail(r.rec.detail, 0).i32, 1u);
    EXPECT_EQ(as_string(_detail(r.rec.detail, 0).str), "127.0.0.1");
    EXPECT_EQ(_detail(r.rec.detail, 1).i32, 8u);
    // Re-encoding the decoded answer must give the fixture back byte for byte, which shows decode
    // dropped nothing.
    EXPECT_EQ(to_hex(encode_record(&PCreateChannelAndGetAddrs_Res_v5_struct_type, &r.rec)), to_hex(bytes));
}

TEST(ZelkRecords, TruncatedOrLyingAnswersFail)
{
    const auto full = read_hex_fixture("zelk/create_channel_res_v5.hex");
    for (size_t len = 0; len < full.size(); ++len) {
        TypedRecord<PCreateChannelAndGetAddrs_Res_v5> r(&PCreateChannelAndGetAddrs_Res_v5_struct_type);
        errno = 0;
        EXPECT_EQ(decode_record(&PCreateChannelAndGetAddrs_Res_v5_struct_type, &r.rec,
                                std::vector<uint8_t>(full.begin(), full.begin() + len)),
                  -1)
            << len;
        EXPECT_EQ(errno, EMSGSIZE) << len;
    }
    // An address count that the bytes cannot hold is refused before anything is allocated for it.
    auto lying = full;
    // Setting both bytes to 0xff asks for 65535 addresses from a 65-byte input. The check below
    // shows that the failed decode leaves the vector empty.
    lying[25] = 0xff;
    lying[26] = 0xff;
    TypedRecord<PCreateChannelAndGetAddrs_Res_v5> r(&PCreateChannelAndGetAddrs_Res_v5_struct_type);
    EXPECT_EQ(decode_record(&PCreateChannelAndGetAddrs_Res_v5_struct_type, &r.rec, lying), -1);
    EXPECT_EQ(r.rec.addresses.count, 0);
}

}  // namespace

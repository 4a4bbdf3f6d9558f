// The drem session records against hand-written fixtures, the login scrambling, the refusal-code map and the
// round-trip-time smoothing.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "hex_fixture.h"
#include "quon/drem_prot.h"
#include "record_codec.h"

namespace {

using velmo_test::add_detail;
using velmo_test::as_string;
using velmo_test::decode_record;
using velmo_test::encode_record;
using velmo_test::read_hex_fixture;
using velmo_test::to_hex;
using velmo_test::TypedRecord;

// Copies sizeof(T) bytes from item as one new element, so T must be the element type that the
// record's vector holds.
template <class T>
void _add(quon_vector_t *v, const T &item)
{
    huro_dynamic_array_add_elems(v, &item, sizeof(item), 1);
}

// Indexes values without looking at count, so callers assert the count first, as the checks below
// do.
template <class T>
const T &_at(const quon_vector_t &v, size_t i)
{
    return static_cast<const T *>(v.values)[i];
}

// Filling a record encodes to the fixture; the fixture decodes (all of it), passes `check` and encodes back;
// every shorter prefix is refused as short input.
template <class T>
void _check_fixture(const huro_type_info_t *ti, const char *fixture, size_t size, const std::function<void(T &)> &fill,
                    const std::function<void(const T &)> &check)
{
    // Tags every failure in this helper with the fixture name, because several fixtures share one
    // TEST.
    SCOPED_TRACE(fixture);
    const auto want = read_hex_fixture(fixture);
    ASSERT_EQ(want.size(), size);
    {
        // Each block builds its own record, so the decode side starts from the initialised state
        // and not from the filled values.
        TypedRecord<T> r(ti);
        fill(r.rec);
        EXPECT_EQ(to_hex(encode_record(ti, &r.rec)), to_hex(want));
    }
    {
        TypedRecord<T> r(ti);
        // Decode must consume exactly size bytes. Re-encoding the decoded record must then give
        // the fixture back, which shows that no field is lost or invented on the way back.
        ASSERT_EQ(decode_record(ti, &r.rec, want), static_cast<ssize_t>(size));
        check(r.rec);
        EXPECT_EQ(to_hex(encode_record(ti, &r.rec)), to_hex(want));
    }
    // A record is built per length, so one partial decode cannot leave state for the next. Each
    // prefix from 0 to size-1 bytes must fail with EMSGSIZE.
    for (size_t len = 0; len < size; ++len) {
        TypedRecord<T> r(ti);
        errno = 0;
        EXPECT_EQ(decode_record(ti, &r.rec, std::vector<uint8_t>(want.begin(), want.begin() + len)), -1) << len;
        EXPECT_EQ(errno, EMSGSIZE) << len;
    }
}

constexpr cid_t kCid = 0x11223344;
// Larger than 2^32, so a server_ts cut to 32 bits would not survive the round trip.
constexpr uint64_t kServerTs = 1700000000000ull;

TEST(DremRecords, Login)
{
    _check_fixture<PLoginEncryptionDrem_v8>(
        &PLoginEncryptionDrem_v8_struct_type, "drem/login_v8.hex", 30,
        [](PLoginEncryptionDrem_v8 &r) {
            // The fixture this fill must match decodes to version 11, so DREM_LOGIN_VERSION
            // encodes as 11.
            r = {kCid, 7, DREM_LOGIN_VERSION, 0x1234, {}, {}, {}};
            // The plain details vector is filled but does not reach the wire: after decode the
            // check finds it empty. Only details_encrypted and the ticket are carried.
            add_detail(&r.details, DETAIL_KEY_TOKEN, "never on the wire");
            huro_dynamic_bytes_copy_data(&r.details_encrypted, "\xde\xad\xbe\xef", 4);
            huro_dynamic_string_strcpy(&r.ticket, "tk");
        },
        [](const PLoginEncryptionDrem_v8 &r) {
            EXPECT_EQ(r.version, 11u);
            EXPECT_EQ(r.ts, 0x1234u);
            EXPECT_EQ(r.details.count, 0);
            EXPECT_EQ(r.details_encrypted.count, 4);
            EXPECT_EQ(as_string(r.ticket), "tk");
        });
}

TEST(DremRecords, LoginAnswer)
{
    _check_fixture<PLoginEncryptionDremRes_v4>(
        &PLoginEncryptionDremRes_v4_struct_type, "drem/login_res_v4.hex", 23,
        [](PLoginEncryptionDremRes_v4 &r) {
            // DREM_RES_CODE_SERVICE_NOT_READY must encode as 9, the res_code the check reads back.
            // The plain details stay empty and only the encrypted block carries bytes.
            r = {DREM_RES_CODE_SERVICE_NOT_READY, kCid, 7, kServerTs, {}, {}};
            huro_dynamic_bytes_copy_data(&r.details_encrypted, "\xaa", 1);
        },
        [](const PLoginEncryptionDremRes_v4 &r) {
            EXPECT_EQ(r.res_code, 9u);
            EXPECT_EQ(r.cid, kCid);
            EXPECT_EQ(r.server_ts, kServerTs);
            EXPECT_EQ(r.details.count, 0);
        });
}

TEST(DremRecords, PingPongAndPing2)
{
    _check_fixture<PPing1_v7>(
        &PPing1_v7_struct_type, "drem/ping1_v7.hex", 50,
        [](PPing1_v7 &r) {
            r = {kCid, 7, 0x0102, DREM_PING_VERSION, {}, {}, 1000, 0};
            // Each stat vector gets two key/value pairs, so reading audio pair 1 in the check
            // catches a change of element order.
            _add(&r.audio_stat, u8_u32_pair_t{PONG_STAT_KEY_SDK_RX_AUDIO_PACKETS, 100});
            _add(&r.audio_stat, u8_u32_pair_t{PONG_STAT_KEY_SDK_TX_AUDIO_PACKETS, 200});
            _add(&r.video_stat, u8_u32_pair_t{PONG_STAT_KEY_SDK_TX_VIDEO_PACKETS, 5});
            _add(&r.video_stat, u8_u32_pair_t{PONG_STAT_KEY_SDK_TX_VIDEO_TOTAL_PACKETS, 5});
        },
        [](const PPing1_v7 &r) {
            ASSERT_EQ(r.audio_stat.count, 2);
            EXPECT_EQ(_at<u8_u32_pair_t>(r.audio_stat, 1).u32, 200u);
            EXPECT_EQ(r.ts, 1000u);
        });
    _check_fixture<PPong1_v7>(
        &PPong1_v7_struct_type, "drem/pong1_v7.hex", 52,
        [](PPong1_v7 &r) {
            r = {kCid, 7, 0x0102, 5, {}, {}, 1000, kServerTs, {}};
            _add(&r.audio_stat, u8_u32_pair_t{PONG_STAT_KEY_UPLINK_AUDIO_TX_PACKETS, 10});
            _add(&r.video_stat, u8_u32_pair_t{PONG_STAT_KEY_UPLINK_VIDEO_RX_PACKETS, 20});
            // One i32/i16 pair. The check reads both halves, so a mix-up of the two widths would
            // show.
            _add(&r.speakers, i32_i16_pair_t{9, 30});
        },
        [](const PPong1_v7 &r) {
            EXPECT_EQ(r.version, 5u);
            ASSERT_EQ(r.speakers.count, 1);
            EXPECT_EQ(_at<i32_i16_pair_t>(r.speakers, 0).i32, 9u);
            EXPECT_EQ(_at<i32_i16_pair_t>(r.speakers, 0).i16, 30);
            EXPECT_EQ(r.server_ts, kServerTs);
        });
    _check_fixture<PPing2_v2>(
        &PPing2_v2_struct_type, "drem/ping2_v2.hex", 18,
        [](PPing2_v2 &r) {
            r = {kCid, 7, 0x0103, kServerTs};
        },
        [](const PPing2_v2 &r) { EXPECT_EQ(r.seq, 0x0103); });
}

TEST(DremRecords, RenewalAndPrivilegeExpiry)
{
    _check_fixture<PRenewTokenReq_v2>(
        &PRenewTokenReq_v2_struct_type, "drem/renew_token_req_v2.hex", 17,
        [](PRenewTokenReq_v2 &r) {
            r = {kCid, 7, {}, {}};
            huro_dynamic_bytes_copy_data(&r.token, "\x01\x02\x03\x04\x05", 5);
        },
        [](const PRenewTokenReq_v2 &r) {
            EXPECT_EQ(r.token.count, 5);
            EXPECT_EQ(r.details.count, 0);
        });
    _check_fixture<PRenewTokenRes_v2>(
        &PRenewTokenRes_v2_struct_type, "drem/renew_token_res_v2.hex", 28,
        [](PRenewTokenRes_v2 &r) {
            // version is signed: -1 must come back as -1, not as a large unsigned value.
            r = {109, kCid, 7, -1, 1000, {}};
            huro_dynamic_string_strcpy(&r.token, "AB");
        },
        [](const PRenewTokenRes_v2 &r) {
            EXPECT_EQ(r.code, 109u);
            EXPECT_EQ(r.version, -1);
            EXPECT_EQ(as_string(r.token), "AB");
        });
    _check_fixture<PPrivilegeWillExpireRes_v2>(
        &PPrivilegeWillExpireRes_v2_struct_type, "drem/privilege_will_expire_res_v2.hex", 24,
        [](PPrivilegeWillExpireRes_v2 &r) {
            r = {0, {}, {}};
            huro_dynamic_string_strcpy(&r.token, "AB");
            // The single expiry entry's third member is the 64-bit field that the check reads as
            // i64.
            _add(&r.details, PPrivilegeExpireInfo{1, 2, 3});
        },
        [](const PPrivilegeWillExpireRes_v2 &r) {
            ASSERT_EQ(r.details.count, 1);
            EXPECT_EQ(_at<PPrivilegeExpireInfo>(r.details, 0).i64, 3u);
        });
}

TEST(DremRecords, QuitAndReset)
{
    _check_fixture<PQuitDrem>(
        &PQuitDrem_struct_type, "drem/quit_drem.hex", 8,
        [](PQuitDrem &r) {
            r = {kCid, 7};
        },
        [](const PQuitDrem &r) { EXPECT_EQ(r.uid, 7u); });
    _check_fixture<PQuitDremRes>(
        &PQuitDremRes_struct_type, "drem/quit_drem_res.hex", 12,
        [](PQuitDremRes &r) {
            r = {1, kCid, 7};
        },
        [](const PQuitDremRes &r) { EXPECT_EQ(r.code, 1u); });
    _check_fixture<PConnectionReset>(
        &PConnectionReset_struct_type, "drem/connection_reset.hex", 42,
        [](PConnectionReset &r) {
            r = {kCid, 7, 5, 2, {}};
            // Two key/text details. The check reads the second text, so the order must survive.
            add_detail(&r.detail, DREM_RESET_DETAIL_KEY_OLD_ADDRESS, "1.2.3.4");
            add_detail(&r.detail, DREM_RESET_DETAIL_KEY_NEW_ADDRESS, "5.6.7.8");
        },
        [](const PConnectionReset &r) {
            EXPECT_EQ(r.reason, 2u);
            ASSERT_EQ(r.detail.count, 2);
            EXPECT_EQ(as_string(_at<i32_str_pair_t>(r.detail, 1).str), "5.6.7.8");
        });
}

TEST(DremRecords, ServerNotices)
{
    _check_fixture<PStreamSubscriptionRes>(
        &PStreamSubscriptionRes_struct_type, "drem/stream_subscription_res.hex", 16,
        [](PStreamSubscriptionRes &r) {
            r = {3, kCid, 7, 9};
        },
        [](const PStreamSubscriptionRes &r) {
            EXPECT_EQ(r.code, 3u);
            EXPECT_EQ(r.cid, kCid);
            EXPECT_EQ(r.peer_uid, 9u);
        });
    _check_fixture<PUserNotificationRes>(
        &PUserNotificationRes_struct_type, "drem/user_notification_res.hex", 25,
        [](PUserNotificationRes &r) {
            // DREM_RES_CODE_IP_BANNED must encode as 15, the code the check reads back.
            r = {DREM_RES_CODE_IP_BANNED, {}};
            add_detail(&r.detail, 0, "1.2.3.4");
            // A detail with an empty text must still round-trip as its own entry with its key,
            // here 7.
            add_detail(&r.detail, 7, "");
        },
        [](const PUserNotificationRes &r) {
            EXPECT_EQ(r.code, 15u);
            ASSERT_EQ(r.detail.count, 2);
            EXPECT_EQ(as_string(_at<i32_str_pair_t>(r.detail, 0).str), "1.2.3.4");
            EXPECT_EQ(_at<i32_str_pair_t>(r.detail, 1).i32, 7u);
        });
}

TEST(DremRecords, Broadcasts)
{
    _check_fixture<PBroadcastPacket>(
        &PBroadcastPacket_struct_type, "drem/broadcast_quit.hex", 16,
        [](PBroadcastPacket &r) {
            r = {kCid, 7, {}};
            // To this record the payload is opaque bytes, so only its count is checked.
            huro_dynamic_bytes_copy_data(&r.payload, "\x06\x00\x05\x00\x00\x00", 6);
        },
        [](const PBroadcastPacket &r) { EXPECT_EQ(r.payload.count, 6); });
    _check_fixture<PBroadcastPacket3>(
        &PBroadcastPacket3_struct_type, "drem/broadcast3_peer_state.hex", 26,
        [](PBroadcastPacket3 &r) {
            r = {kCid, 7, 3, 1000, {}};
            // Six bytes come before a 6-byte PPeerState_B body, which the check decodes from
            // offset 6.
            huro_dynamic_bytes_copy_data(&r.payload, "\x0c\x00\x00\x00\x02\x00\x11\x01\x00\x00\x01\x00", 12);
        },
        [](const PBroadcastPacket3 &r) {
            EXPECT_EQ(r.seq, 3);
            EXPECT_EQ(r.sent_ts, 1000);
            ASSERT_EQ(r.payload.count, 12);
            // The inner body is a PPeerState_B.
            TypedRecord<PPeerState_B> state(&PPeerState_B_struct_type);
            const auto *p = static_cast<const uint8_t *>(r.payload.values);
            // The body decode starts after the 6 leading payload bytes and must consume all of the
            // remaining 6.
            ASSERT_EQ(decode_record(&PPeerState_B_struct_type, &state.rec, std::vector<uint8_t>(p + 6, p + 12)), 6);
            EXPECT_EQ(state.rec.state, 0x111u);
            EXPECT_EQ(state.rec.network_type, 1);
        });
}

// ---- Scrambling ----

std::vector<uint8_t> _bytes(const quon_bytes_t &b)
{
    // Copies count bytes out of a dynamic byte buffer so it can be compared as hex.
    const auto *p = static_cast<const uint8_t *>(b.values);
    return std::vector<uint8_t>(p, p + b.count);
}

TEST(DremScrambling, DetailsBlockIsTheXoredFixtureAndReadsBack)
{
    TypedRecord<quon_vector_t> details(&i32_str_pair_vector_t_type);
    add_detail(&details.rec, DETAIL_KEY_SDK_VERSION, DREM_SDK_VERSION_TEXT);
    add_detail(&details.rec, DETAIL_KEY_TOKEN, "t");
    TypedRecord<quon_bytes_t> block(&huro_dynamic_bytes_type);
    // As the comparison below shows, the block is the encoded detail array with each byte XORed
    // with drem_scramble_mask.
    ASSERT_EQ(drem_encrypt_msg(HURO_TYPE_DYNAMIC_ARRAY, &details.rec, &block.rec), 0);

    auto plain = read_hex_fixture("drem/login_details_block_plain.hex");
    // The 24 bytes fit a 2-byte length, a 2-byte count and two items, each with 6 bytes of key and
    // text length plus its text: 4 + (6 + 7 for "101.9.2") + (6 + 1 for "t") = 24.
    ASSERT_EQ(plain.size(), 24u);
    auto scrambled = plain;
    for (auto &b : scrambled) b ^= drem_scramble_mask;
    EXPECT_EQ(to_hex(_bytes(block.rec)), to_hex(scrambled));

    TypedRecord<quon_vector_t> back(&i32_str_pair_vector_t_type);
    ASSERT_EQ(drem_decrypt_msg(HURO_TYPE_DYNAMIC_ARRAY, &block.rec, &back.rec), 0);
    ASSERT_EQ(back.rec.count, 2);
    // Decryption must restore both keys and texts. DETAIL_KEY_SDK_VERSION reads back as 1 and
    // DREM_SDK_VERSION_TEXT as 101.9.2.
    EXPECT_EQ(_at<i32_str_pair_t>(back.rec, 0).i32, 1u);
    EXPECT_EQ(as_string(_at<i32_str_pair_t>(back.rec, 0).str), "101.9.2");
    EXPECT_EQ(as_string(_at<i32_str_pair_t>(back.rec, 1).str), "t");
}

TEST(DremScrambling, TokenRoundTripIsInPlace)
{
    TypedRecord<quon_string_t> token(&huro_dynamic_string_type);
    huro_dynamic_string_strcpy(&token.rec, "a-token-of-some-length");
    // Input and output are the same string, so the scramble works in place, byte for byte. The
    // length stays the same and only the values change.
    ASSERT_EQ(drem_encrypt_msg(HURO_TYPE_DYNAMIC_STRING, &token.rec, &token.rec), 0);
    EXPECT_NE(as_string(token.rec), "a-token-of-some-length");
    // The per-byte XOR rule is the same as for the details block.
    EXPECT_EQ(static_cast<const uint8_t *>(token.rec.values)[0], 'a' ^ drem_scramble_mask);
    // XOR with the same mask twice gives the original byte, so decrypting in place restores the
    // text.
    ASSERT_EQ(drem_decrypt_msg(HURO_TYPE_DYNAMIC_STRING, &token.rec, &token.rec), 0);
    EXPECT_EQ(as_string(token.rec), "a-token-of-some-length");
}

TEST(DremScrambling, OversizedBlockIsRefusedWhole)
{
    // A server-given certificate larger than the block room: nothing truncated comes out.
    TypedRecord<quon_vector_t> details(&i32_str_pair_vector_t_type);
    // A text of DREM_DETAILS_BLOCK_MAX bytes is already too large once the 10 bytes of length,
    // count, key and text length are added.
    add_detail(&details.rec, DETAIL_KEY_APP_CERTIFICATE, std::string(DREM_DETAILS_BLOCK_MAX, 'c'));
    TypedRecord<quon_bytes_t> block(&huro_dynamic_bytes_type);
    errno = 0;
    EXPECT_EQ(drem_encrypt_msg(HURO_TYPE_DYNAMIC_ARRAY, &details.rec, &block.rec), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(block.rec.count, 0);

    // The largest block that fits is built.
    TypedRecord<quon_vector_t> fits(&i32_str_pair_vector_t_type);
    // Taking away the 2-byte length, the 2-byte count and the 6 bytes of key and text length
    // leaves exactly the text room, so the block comes out at DREM_DETAILS_BLOCK_MAX, the boundary
    // case. The block emptied by the failed call is reused.
    add_detail(&fits.rec, DETAIL_KEY_APP_CERTIFICATE, std::string(DREM_DETAILS_BLOCK_MAX - 2 - 2 - 6, 'c'));
    ASSERT_EQ(drem_encrypt_msg(HURO_TYPE_DYNAMIC_ARRAY, &fits.rec, &block.rec), 0);
    EXPECT_EQ(block.rec.count, DREM_DETAILS_BLOCK_MAX);
}

TEST(DremScrambling, ShortOrUndecodableInputs)
{
    TypedRecord<quon_bytes_t> one(&huro_dynamic_bytes_type);
    huro_dynamic_bytes_copy_data(&one.rec, "x", 1);
    TypedRecord<quon_vector_t> out(&i32_str_pair_vector_t_type);
    // One byte cannot even hold the 2-byte length. Both calls fail, and the bytes case leaves the
    // input unscrambled.
    EXPECT_EQ(drem_decrypt_msg(HURO_TYPE_DYNAMIC_ARRAY, &one.rec, &out.rec), -1);
    EXPECT_EQ(drem_decrypt_msg(HURO_TYPE_DYNAMIC_BYTES, &one.rec, &one.rec), -1);
    EXPECT_EQ(static_cast<const char *>(one.rec.values)[0], 'x');  // left as it was

    // A block whose count promises more items than it holds decodes to no details.
    TypedRecord<quon_bytes_t> lying(&huro_dynamic_bytes_type);
    // Once descrambled, this reads as length 6, count 0xffff and two bytes that cannot hold even
    // one item, so decoding stops with no details.
    uint8_t raw[] = {0x06, 0x00, 0xff, 0xff, 0x01, 0x00};
    // Scrambled in advance, so that decrypt's XOR yields exactly these bytes.
    for (auto &b : raw) b ^= drem_scramble_mask;
    huro_dynamic_bytes_copy_data(&lying.rec, raw, sizeof(raw));
    EXPECT_EQ(drem_decrypt_msg(HURO_TYPE_DYNAMIC_ARRAY, &lying.rec, &out.rec), -1);
    EXPECT_EQ(out.rec.count, 0);

    // Only a length: an empty detail array is not even there, so no details either.
    TypedRecord<quon_bytes_t> bare(&huro_dynamic_bytes_type);
    // A length of 2 covers only itself. No count follows, so the detail array is absent.
    uint8_t two[] = {0x02, 0x00};
    for (auto &b : two) b ^= drem_scramble_mask;
    huro_dynamic_bytes_copy_data(&bare.rec, two, 2);
    EXPECT_EQ(drem_decrypt_msg(HURO_TYPE_DYNAMIC_ARRAY, &bare.rec, &out.rec), -1);
    EXPECT_EQ(out.rec.count, 0);
}

// ---- Refusal codes and round-trip time ----

TEST(DremCodes, LoginRefusalsMapToPublicCodes)
{
    // Neighbouring codes share public codes: 3–4 map to 119, 8–10 to 122 and 14–16 to 123.
    // 0xffffffff checks that a value far past every listed code still maps, here to 107.
    const struct {
        uint32_t drem;
        int velmo;
    } cases[] = {{0, 107},  {1, 107},  {2, 109},  {3, 119},  {4, 119},  {5, 107},  {6, 107},
                 {7, 121},  {8, 122},  {9, 122},  {10, 122}, {11, 107}, {12, 107}, {13, 107},
                 {14, 123}, {15, 123}, {16, 123}, {17, 107}, {21, 107}, {24, 107}, {0xffffffff, 107}};
    // The streamed drem code names the failing row.
    for (const auto &c : cases) EXPECT_EQ(drem_res_code_to_velmo_code(c.drem), c.velmo) << c.drem;
}

TEST(DremRtt, SmoothingExamples)
{
    const struct {
        uint16_t old_rtt, sample, want;
    } cases[] = {{16, 30, 19}, {16, 0, 12}, {3, 0, 2}, {2, 100, 26}, {2, 2, 2}, {100, 99, 99}, {0, 0, 2}};
    for (const auto &c : cases) EXPECT_EQ(drem_rtt_smooth(c.old_rtt, c.sample), c.want) << c.old_rtt << " " << c.sample;
    // Repeated samples of 0 settle at 2, never below.
    uint16_t rtt = 16;
    // From 16, zero samples give 12, 9, 6, 4, 3, 2. Then (3*2)/4 = 1 is raised back to 2, so 50
    // rounds are more than enough to settle.
    for (int i = 0; i < 50; ++i) rtt = drem_rtt_smooth(rtt, 0);
    EXPECT_EQ(rtt, 2);
}

}  // namespace

// The peer video records (107, 149, 100, 115 and the intra and receiver-feedback kinds of 143) against
// hand-written fixtures: each fixture decodes whole to the values its comments name, the same values encode to
// the fixture's bytes, and every shorter prefix fails to decode.
#include <gtest/gtest.h>

#include <functional>

#include "hex_fixture.h"
#include "quon/drem_prot.h"
#include "record_codec.h"

namespace {

using velmo_test::decode_record;
using velmo_test::encode_record;
using velmo_test::read_hex_fixture;
using velmo_test::to_hex;
using velmo_test::TypedRecord;
using bytes = std::vector<uint8_t>;

constexpr cid_t kCid = 0x01020304;

template <class T>
void _check_record(const huro_type_info_t *ti, const char *fixture, size_t size, const std::function<void(T &)> &fill,
                   const std::function<void(const T &)> &check)
{
    SCOPED_TRACE(fixture);
    const bytes want = read_hex_fixture(fixture);
    ASSERT_EQ(want.size(), size);
    TypedRecord<T> in(ti);
    fill(in.rec);
    EXPECT_EQ(to_hex(encode_record(ti, &in.rec)), to_hex(want));
    TypedRecord<T> out(ti);
    ASSERT_EQ(decode_record(ti, &out.rec, want), static_cast<ssize_t>(size));
    check(out.rec);
    for (size_t len = 0; len < size; ++len) {
        TypedRecord<T> r(ti);
        EXPECT_EQ(decode_record(ti, &r.rec, bytes(want.begin(), want.begin() + len)), -1) << len;
    }
}

bytes _bytes(const quon_bytes_t &b)
{
    const auto *p = static_cast<const uint8_t *>(b.values);
    return bytes(p, p + b.count);
}

void _set(quon_bytes_t *b, const bytes &v)
{
    huro_dynamic_bytes_copy_data(b, v.data(), v.size());
}

TEST(DremVideoRecords, RexferRequest)
{
    _check_record<PVideoRexferReq4>(
        &PVideoRexferReq4_struct_type, "drem/video_rexfer_req4.hex", 25,
        [](PVideoRexferReq4 &r) {
            r.cid = kCid;
            r.uid = 7;
            r.peer_uid = 42;
            const uint16_t seqs[] = {16, 17, 65535};
            huro_dynamic_array_add_elems(&r.seqs, seqs, sizeof seqs[0], 3);
            r.req_ms = 0x0A0B0C0D;
            r.stream_type = 1;
        },
        [](const PVideoRexferReq4 &r) {
            EXPECT_EQ(r.peer_uid, 42u);
            ASSERT_EQ(r.seqs.count, 3u);
            EXPECT_EQ(static_cast<const uint16_t *>(r.seqs.values)[2], 65535);
            EXPECT_EQ(r.req_ms, 0x0A0B0C0Du);
            EXPECT_EQ(r.stream_type, 1);
        });
}

void _fill_res(PVideo4RexferRes &r, uint8_t video_type, uint32_t reserved)
{
    r.common = {kCid, 7, 258, 0x1234};
    r.res_common.req_ms = 0x0A0B0C0D;
    r.header = {9, 3, 1, video_type, 2, 0x18, 10, reserved};
    _set(&r.payload, {0xde, 0xad, 0xbe, 0xef, 0x01});
}

TEST(DremVideoRecords, RexferAnswerWithAndWithoutExtension)
{
    _check_record<PVideo4RexferRes>(
        &PVideo4RexferRes_struct_type, "drem/video4_rexfer_res.hex", 39,
        [](PVideo4RexferRes &r) { _fill_res(r, 0x10, VIDEO_DATA4_RESERVED_ENCRYPTED); },
        [](const PVideo4RexferRes &r) {
            EXPECT_EQ(r.common.seq, 258);
            EXPECT_EQ(r.res_common.req_ms, 0x0A0B0C0Du);
            EXPECT_EQ(r.header.frame_seq, 9u);
            EXPECT_EQ(r.header.flags, 0x18);
            EXPECT_EQ(r.extension.contents.count, 0u);
            EXPECT_EQ(_bytes(r.payload), (bytes{0xde, 0xad, 0xbe, 0xef, 0x01}));
        });
    _check_record<PVideo4RexferRes>(
        &PVideo4RexferRes_struct_type, "drem/video4_rexfer_res_extension.hex", 47,
        [](PVideo4RexferRes &r) {
            _fill_res(r, 0x00, VIDEO_DATA4_RESERVED_X);
            r.extension.tag = 1;
            const uint32_t v = 0x11223344;
            huro_dynamic_array_add_elems(&r.extension.contents, &v, sizeof v, 1);
        },
        [](const PVideo4RexferRes &r) {
            EXPECT_EQ(r.extension.tag, 1);
            ASSERT_EQ(r.extension.contents.count, 1u);
            EXPECT_EQ(static_cast<const uint32_t *>(r.extension.contents.values)[0], 0x11223344u);
        });
}

TEST(DremVideoRecords, SwitchStreamAndServerFeedback)
{
    _check_record<PVideoSwitchStreamReq>(
        &PVideoSwitchStreamReq_struct_type, "drem/video_switch_stream_req.hex", 16,
        [](PVideoSwitchStreamReq &r) { r = {kCid, 7, 42, 1}; },
        [](const PVideoSwitchStreamReq &r) {
            EXPECT_EQ(r.peer_uid, 42u);
            EXPECT_EQ(r.streamType, 1u);
        });
    _check_record<PVelmoRTCPToClient>(
        &PVelmoRTCPToClient_struct_type, "drem/velmo_rtcp_to_client.hex", 15,
        [](PVelmoRTCPToClient &r) {
            r.cid = kCid;
            r.uid = 0;
            _set(&r.payload, {0xaa, 0xaa, 0x03, 0, 0});
        },
        [](const PVelmoRTCPToClient &r) { EXPECT_EQ(_bytes(r.payload), (bytes{0xaa, 0xaa, 0x03, 0, 0})); });
}

TEST(DremVideoRecords, FeedbackKinds)
{
    struct kind_case {
        const char *fixture;
        size_t size;
        uint16_t uri;
        bytes payload;
    };
    const std::vector<kind_case> cases = {
        {"drem/feedback_intra_request.hex", 24, 1, {0xaa, 0xaa, 0x03, 0, 0, 0, 0, 0}},
        {"drem/pvideortcpfeedback.hex", 29, 4, {0xaa, 0xaa, 0x08, 0x08, 0x00, 0x01, 0, 0, 0, 0x0a, 0x80, 0x00, 0x19}},
        {"drem/feedback_bandwidth.hex", 23, 5, {0xaa, 0xaa, 0x84, 0x02, 0x00, 0x03, 0xe8}},
    };
    for (const auto &c : cases) {
        _check_record<PVideoRtcpFeedback>(
            &PVideoRtcpFeedback_struct_type, c.fixture, c.size,
            [&](PVideoRtcpFeedback &r) {
                r.cid = kCid;
                r.uid = 7;
                r.peer_uid = 42;
                r.uri = c.uri;
                _set(&r.payload, c.payload);
            },
            [&](const PVideoRtcpFeedback &r) {
                EXPECT_EQ(r.uri, c.uri);
                EXPECT_EQ(_bytes(r.payload), c.payload);
            });
    }
}

}  // namespace

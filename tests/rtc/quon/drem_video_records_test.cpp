// The peer video records (107, 149, 100, 115 and the intra and receiver-feedback kinds of 143) against
// hand-written fixtures: each fixture decodes whole to the values its comments name, the same values encode to
// the fixture's bytes, and every shorter prefix fails to decode.
#include <gtest/gtest.h>

#include <functional>

#include "quon/drem_prot.h"
#include "record_fixture.h"

namespace {

using velmo_test::bytes_of;
using velmo_test::check_record_fixture;
using bytes = std::vector<uint8_t>;

constexpr cid_t kCid = 0x01020304;

// Replaces the dynamic bytes with a copy of v, so payloads can be written as literal vectors.
void _set(quon_bytes_t *b, const bytes &v)
{
    huro_dynamic_bytes_copy_data(b, v.data(), v.size());
}

TEST(DremVideoRecords, RexferRequest)
{
    check_record_fixture<PVideoRexferReq4>(
        &PVideoRexferReq4_struct_type, "drem/video_rexfer_req4.hex", 25,
        [](PVideoRexferReq4 &r) {
            r.cid = kCid;
            r.uid = 7;
            r.peer_uid = 42;
            const uint16_t seqs[] = {16, 17, 65535};
            // Three 16-bit sequence numbers. 65535, the largest, shows that the elements keep
            // their width on the way through.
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

// Shared by both rexfer answers, so they differ only in video_type, the reserved word and, in the
// second, the extension. The payload is 5 bytes.
void _fill_res(PVideo4RexferRes &r, uint8_t video_type, uint32_t reserved)
{
    r.common = {kCid, 7, 258, 0x1234};
    r.res_common.req_ms = 0x0A0B0C0D;
    r.header = {9, 3, 1, video_type, 2, 0x18, 10, reserved};
    _set(&r.payload, {0xde, 0xad, 0xbe, 0xef, 0x01});
}

TEST(DremVideoRecords, RexferAnswerWithAndWithoutExtension)
{
    check_record_fixture<PVideo4RexferRes>(
        &PVideo4RexferRes_struct_type, "drem/video4_rexfer_res.hex", 39,
        [](PVideo4RexferRes &r) { _fill_res(r, 0x10, VIDEO_DATA4_RESERVED_ENCRYPTED); },
        [](const PVideo4RexferRes &r) {
            EXPECT_EQ(r.common.seq, 258);
            EXPECT_EQ(r.res_common.req_ms, 0x0A0B0C0Du);
            EXPECT_EQ(r.header.frame_seq, 9u);
            EXPECT_EQ(r.header.flags, 0x18);
            EXPECT_EQ(r.extension.contents.count, 0u);
            EXPECT_EQ(bytes_of(r.payload), (bytes{0xde, 0xad, 0xbe, 0xef, 0x01}));
        });
    check_record_fixture<PVideo4RexferRes>(
        &PVideo4RexferRes_struct_type, "drem/video4_rexfer_res_extension.hex", 47,
        [](PVideo4RexferRes &r) {
            // The only fixture with an extension sets VIDEO_DATA4_RESERVED_X in the reserved word
            // and video_type 0. It is 8 bytes longer than the plain answer.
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
    check_record_fixture<PVideoSwitchStreamReq>(
        &PVideoSwitchStreamReq_struct_type, "drem/video_switch_stream_req.hex", 16,
        [](PVideoSwitchStreamReq &r) { r = {kCid, 7, 42, 1}; },
        [](const PVideoSwitchStreamReq &r) {
            EXPECT_EQ(r.peer_uid, 42u);
            EXPECT_EQ(r.streamType, 1u);
        });
    check_record_fixture<PVelmoRTCPToClient>(
        &PVelmoRTCPToClient_struct_type, "drem/velmo_rtcp_to_client.hex", 15,
        [](PVelmoRTCPToClient &r) {
            r.cid = kCid;
            // uid 0 goes through like any other value. On decode only the 5-byte payload is
            // checked.
            r.uid = 0;
            _set(&r.payload, {0xaa, 0xaa, 0x03, 0, 0});
        },
        [](const PVelmoRTCPToClient &r) { EXPECT_EQ(bytes_of(r.payload), (bytes{0xaa, 0xaa, 0x03, 0, 0})); });
}

TEST(DremVideoRecords, FeedbackKinds)
{
    struct kind_case {
        const char *fixture;
        size_t size;
        uint16_t uri;
        bytes payload;
    };
    // Each case is one feedback kind with the same cid, uids and layout, differing only in uri and
    // the opaque payload, so one fill and one check serve all three.
    const std::vector<kind_case> cases = {
        {"drem/feedback_intra_request.hex", 24, 1, {0xaa, 0xaa, 0x03, 0, 0, 0, 0, 0}},
        {"drem/pvideortcpfeedback.hex", 29, 4, {0xaa, 0xaa, 0x08, 0x08, 0x00, 0x01, 0, 0, 0, 0x0a, 0x80, 0x00, 0x19}},
        {"drem/feedback_bandwidth.hex", 23, 5, {0xaa, 0xaa, 0x84, 0x02, 0x00, 0x03, 0xe8}},
    };
    for (const auto &c : cases) {
        check_record_fixture<PVideoRtcpFeedback>(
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
                EXPECT_EQ(bytes_of(r.payload), c.payload);
            });
    }
}

}  // namespace

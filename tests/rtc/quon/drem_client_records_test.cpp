// The drem client's records and the broadcasts' inner frames against hand-written fixtures: each fixture
// decodes whole to the values its comments name, and the same values encode (or build as an inner frame)
// to the fixture's bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "drem_session.h"
#include "hex_fixture.h"
#include "quon/drem_prot.h"
#include "record_codec.h"
#include "record_fixture.h"

namespace {

using velmo_test::as_string;
using velmo_test::bytes_of;
using velmo_test::check_record_fixture;
using velmo_test::decode_record;
using velmo_test::read_hex_fixture;
using velmo_test::to_hex;
using velmo_test::TypedRecord;
using bytes = std::vector<uint8_t>;

constexpr cid_t kCid = 0x11223344;

// Reads a little-endian 16-bit value: bytes 0x0c 0x00 at offset at give 12.
uint16_t _le16(const bytes &b, size_t at)
{
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

// An inner frame: its header says its length, type and URI; the record built into a frame gives the fixture;
// the body decodes whole and passes `check`.
template <class T>
void _check_inner(const char *fixture, size_t size, uint16_t type, uint16_t uri, const huro_type_info_t *ti,
                  const std::function<void(T &)> &fill, const std::function<void(const T &)> &check)
{
    SCOPED_TRACE(fixture);
    const bytes want = read_hex_fixture(fixture);
    ASSERT_EQ(want.size(), size);
    // The 6-byte header holds the frame's total length, then its type, then its URI, each as 16
    // bits.
    EXPECT_EQ(_le16(want, 0), size);
    EXPECT_EQ(_le16(want, 2), type);
    EXPECT_EQ(_le16(want, 4), uri);
    TypedRecord<quon_bytes_t> frame(&huro_dynamic_bytes_type);
    // A null type description means a header-only frame, so it is built with no record and a limit
    // of 256, and there is no body to decode.
    if (ti == nullptr) {
        ASSERT_TRUE(drem_build_inner_frame(type, uri, nullptr, "none", nullptr, 256, &frame.rec));
        EXPECT_EQ(to_hex(bytes_of(frame.rec)), to_hex(want));
        return;
    }
    TypedRecord<T> in(ti);
    fill(in.rec);
    ASSERT_TRUE(drem_build_inner_frame(type, uri, ti, "record", &in.rec, 1280, &frame.rec));
    EXPECT_EQ(to_hex(bytes_of(frame.rec)), to_hex(want));
    TypedRecord<T> out(ti);
    // The body starts after the 6-byte header and must be consumed whole: 12 - 6 = 6 bytes for the
    // peer-state frame.
    ASSERT_EQ(decode_record(ti, &out.rec, bytes(want.begin() + 6, want.end())), static_cast<ssize_t>(size - 6));
    check(out.rec);
}

// Placeholder for T when an inner frame has no body.
struct none {};

TEST(DremClientRecords, InnerFramesWithoutBody)
{
    const struct {
        const char *fixture;
        uint16_t type;
    } cases[] = {{"drem/inner_mute_audio.hex", 1},   {"drem/inner_mute_video.hex", 4},
                 {"drem/inner_quit.hex", 5},         {"drem/inner_unmute_audio.hex", 6},
                 {"drem/inner_unmute_video.hex", 7}};
    // Each of these frames is just the 6-byte header, with URI 0.
    for (const auto &c : cases)
        _check_inner<none>(c.fixture, 6, c.type, 0, nullptr, nullptr, nullptr);
}

TEST(DremClientRecords, InnerFramesWithBody)
{
    // Only state is checked after decoding; the other two fields are set only so that the encoding
    // matches.
    _check_inner<PPeerState_B>(
        "drem/inner_peer_state.hex", 12, 0, 2, &PPeerState_B_struct_type,
        [](PPeerState_B &r) { r = {0x110, 1, 0}; }, [](const PPeerState_B &r) { EXPECT_EQ(r.state, 0x110u); });
    // The single codec byte 0x78 comes back as 120.
    _check_inner<PUnsupportedAudioCodec>(
        "drem/inner_unsupported_codec.hex", 9, 10, 0, &PUnsupportedAudioCodec_struct_type,
        [](PUnsupportedAudioCodec &r) { huro_dynamic_bytes_copy_data(&r.codecs, "\x78", 1); },
        [](const PUnsupportedAudioCodec &r) { EXPECT_EQ(bytes_of(r.codecs), bytes{120}); });
    _check_inner<PCustomMsg>(
        "drem/inner_custom_msg.hex", 14, 100, 0, &PCustomMsg_struct_type,
        [](PCustomMsg &r) { huro_dynamic_bytes_copy_data(&r.payload, "ok", 2); },
        [](const PCustomMsg &r) {
            EXPECT_EQ(r.uid, 0u);
            EXPECT_EQ(bytes_of(r.payload), (bytes{'o', 'k'}));
        });
    _check_inner<PMediaPublishStat>(
        "drem/inner_media_publish_stat.hex", 27, 13, 0, &PMediaPublishStat_struct_type,
        [](PMediaPublishStat &r) {
            r.version = 1000;
            for (u8_u32_pair_t p : {u8_u32_pair_t{1, 5}, u8_u32_pair_t{2, 6}, u8_u32_pair_t{3, 40}})
                huro_dynamic_array_add_elems(&r.stat_map, &p, sizeof p, 1);
        },
        [](const PMediaPublishStat &r) {
            ASSERT_EQ(r.stat_map.count, 3);
            EXPECT_EQ(static_cast<const u8_u32_pair_t *>(r.stat_map.values)[2].u32, 40u);
        });
    // profile -1 checks that the signed field survives; no peer states are added, so the decoded
    // array must be empty.
    _check_inner<PVideoBilling_v3>(
        "drem/inner_video_billing.hex", 28, 1, 125, &PVideoBilling_v3_struct_type,
        [](PVideoBilling_v3 &r) {
            r.cid = kCid;
            r.uid = 7;
            r.profile = -1;
            r.width = 640;
            r.height = 480;
        },
        [](const PVideoBilling_v3 &r) {
            EXPECT_EQ(r.profile, -1);
            EXPECT_EQ(r.peer_states.count, 0);
        });
}

TEST(DremClientRecords, OuterRecords)
{
    // The report's data is a whole inner frame, type 1 and URI 125, holding a video billing record
    // with one peer.
    check_record_fixture<PUserReport>(
        &PUserReport_struct_type, "drem/user_report_billing.hex", 52,
        [](PUserReport &r) {
            r.cid = kCid;
            r.uid = 7;
            TypedRecord<PVideoBilling_v3> bill(&PVideoBilling_v3_struct_type);
            bill.rec.cid = kCid;
            bill.rec.uid = 7;
            bill.rec.profile = -1;
            bill.rec.width = 640;
            bill.rec.height = 480;
            const PPeerState_v2 peer{9, 0, 320, 240, 30};
            huro_dynamic_array_add_elems(&bill.rec.peer_states, &peer, sizeof peer, 1);
            // A fatal assertion inside the lambda returns only from the lambda, leaving r.data
            // empty, and the later fixture comparison then fails.
            ASSERT_TRUE(drem_build_inner_frame(1, 125, &PVideoBilling_v3_struct_type, "PVideoBilling_v3", &bill.rec,
                                               1024, &r.data));
        },
        [](const PUserReport &r) {
            // 42 bytes of data are the 6-byte header plus the 36-byte billing body decoded below.
            ASSERT_EQ(r.data.count, 42);
            TypedRecord<PVideoBilling_v3> bill(&PVideoBilling_v3_struct_type);
            const bytes data = bytes_of(r.data);
            ASSERT_EQ(decode_record(&PVideoBilling_v3_struct_type, &bill.rec, bytes(data.begin() + 6, data.end())), 36);
            ASSERT_EQ(bill.rec.peer_states.count, 1);
            const auto &p = static_cast<const PPeerState_v2 *>(bill.rec.peer_states.values)[0];
            EXPECT_EQ(p.uid, 9u);
            EXPECT_EQ(p.width, 320);
            EXPECT_EQ(p.frameRate, 30);
        });
    const std::string json = "{\"streamType\":7,\"peers\":[[9,1]]}";
    check_record_fixture<PSynchronizeStatus>(
        &PSynchronizeStatus_struct_type, "drem/sync_status.hex", 47,
        [&](PSynchronizeStatus &r) {
            r.cid = kCid;
            r.uid = 7;
            r.version = 5;
            // The copy includes the terminating NUL (size + 1), which is why the check compares
            // against json + '\0'.
            huro_dynamic_bytes_copy_data(reinterpret_cast<quon_bytes_t *>(&r.status), json.c_str(), json.size() + 1);
        },
        [&](const PSynchronizeStatus &r) {
            EXPECT_EQ(r.version, 5u);
            EXPECT_EQ(as_string(r.status), json + '\0');
        });
    check_record_fixture<PVideoRtcpFeedback>(
        &PVideoRtcpFeedback_struct_type, "drem/feedback_media_ctrl.hex", 18,
        [](PVideoRtcpFeedback &r) {
            r.cid = kCid;
            r.uid = 7;
            r.peer_uid = 9;
            r.uri = DREM_FEEDBACK_URI_MEDIA_CTRL_MSG;
            huro_dynamic_bytes_copy_data(&r.payload, "hi", 2);
        },
        [](const PVideoRtcpFeedback &r) {
            EXPECT_EQ(r.peer_uid, 9u);
            // DREM_FEEDBACK_URI_MEDIA_CTRL_MSG, as set on the encode side, comes back as 200.
            EXPECT_EQ(r.uri, 200);
        });
}

// A 1300-byte payload cannot fit within the 1280-byte limit, so the build must fail and leave the
// output with no bytes.
TEST(DremClientRecords, InnerFrameThatDoesNotFitIsNotBuilt)
{
    TypedRecord<PCustomMsg> msg(&PCustomMsg_struct_type);
    const std::string big(1300, 'x');
    huro_dynamic_bytes_copy_data(&msg.rec.payload, big.data(), big.size());
    TypedRecord<quon_bytes_t> frame(&huro_dynamic_bytes_type);
    EXPECT_FALSE(drem_build_inner_frame(100, 0, &PCustomMsg_struct_type, "PCustomMsg", &msg.rec, 1280, &frame.rec));
    EXPECT_EQ(frame.rec.count, 0);
}

}  // namespace

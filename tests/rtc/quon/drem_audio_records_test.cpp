// The drem audio records against hand-written fixtures: each fixture decodes whole to the values its comments
// name, the same values encode to the fixture's bytes, and every shorter prefix is refused.
#include <gtest/gtest.h>

#include <functional>

#include "quon/drem_audio_prot.h"
#include "record_fixture.h"

namespace {

using velmo_test::bytes_of;
using velmo_test::check_record_fixture;
using bytes = std::vector<uint8_t>;

// Every record in these tests carries this channel id.
constexpr cid_t kCid = 0x11223344;

void _set(quon_bytes_t &b, const bytes &v)
{
    huro_dynamic_bytes_copy_data(&b, v.data(), v.size());
}

// One fixture of the shared PAudioData_v2 layout: its path, its byte size and the field values
// used both to fill it and to check it.
struct v2_case {
    const char *fixture;
    size_t size;
    uint32_t uid;
    uint16_t seq, sent_ts, len;
    uint8_t codec;
    uint32_t ts;
    bytes payload;
};

// Both fixtures use the same record type. check_record_fixture is given the fill callback for the
// encode side and the check callback for the decoded record.
TEST(DremAudioRecords, FrameFromAPeerAndItsRetransmission)
{
    const v2_case cases[] = {
        {"drem/audio_data_v2.hex", 26, 7, 100, 1000, 12, 8, 8000, {0, 0, 0, 0xd5, 0x55}},
        {"drem/audio_rexfer_res_v2.hex", 27, 9, 65533, 0x1234, 13, 120, 16000, {0, 0, 0, 0xfc, 0xff, 0xfe}},
    };
    for (const v2_case &c : cases)
        check_record_fixture<PAudioData_v2>(
            &PAudioData_v2_struct_type, c.fixture, c.size,
            [&](PAudioData_v2 &r) {
                r.cid = kCid;
                r.uid = c.uid;
                r.seq = c.seq;
                r.sent_ts = c.sent_ts;
                r.len = c.len;
                r.codec = c.codec;
                r.ts = c.ts;
                _set(r.payload, c.payload);
            },
            [&](const PAudioData_v2 &r) {
                EXPECT_EQ(r.cid, kCid);
                EXPECT_EQ(r.uid, c.uid);
                EXPECT_EQ(r.seq, c.seq);
                EXPECT_EQ(r.sent_ts, c.sent_ts);
                EXPECT_EQ(r.len, c.len);
                // In both cases len is the payload size plus the same extra: 12 for 5 payload
                // bytes and 13 for 6, so the extra is 7 each time.
                EXPECT_EQ(r.len, r.payload.count + DREM_AUDIO_FRAME_LEN_EXTRA);
                EXPECT_EQ(r.codec, c.codec);
                EXPECT_EQ(r.ts, c.ts);
                EXPECT_EQ(bytes_of(r.payload), c.payload);
            });
}

TEST(DremAudioRecords, RetransmissionRequest)
{
    // The list crosses the 16-bit wrap, from 65535 to 0, and must come back in this order.
    const std::vector<uint16_t> seqs = {100, 101, 102, 65535, 0};
    check_record_fixture<PAudioRexferReq_v2>(
        &PAudioRexferReq_v2_struct_type, "drem/audio_rexfer_req_v2.hex", 24,
        [&](PAudioRexferReq_v2 &r) {
            r.cid = kCid;
            r.uid = 7;
            r.peer_uid = 9;
            // All five sequence numbers are added in one call as uint16_t elements.
            huro_dynamic_array_add_elems(&r.seqs, seqs.data(), sizeof(uint16_t), seqs.size());
        },
        [&](const PAudioRexferReq_v2 &r) {
            EXPECT_EQ(r.uid, 7u);
            EXPECT_EQ(r.peer_uid, 9u);
            ASSERT_EQ(r.seqs.count, seqs.size());
            const auto *v = static_cast<const uint16_t *>(r.seqs.values);
            EXPECT_EQ(std::vector<uint16_t>(v, v + r.seqs.count), seqs);
        });
}

// flags is never set in the fill, so the decoded record must show 0; the frame is added to the
// array by its bytes as one element.
TEST(DremAudioRecords, AnswerFromTheKeptFramesHasTheSentLayout)
{
    check_record_fixture<PAudioRexferRes_v4>(
        &PAudioRexferRes_v4_struct_type, "drem/audio_rexfer_res_v4.hex", 33,
        [](PAudioRexferRes_v4 &r) {
            r.cid = kCid;
            r.uid = 7;
            r.ssrc = DREM_AUDIO_SSRC;
            r.seq = 42;
            r.ts = 10000;
            PAudioFrame f{};
            f.seq = 100;
            f.sentTs = 1000;
            f.len = 10;
            f.codec = 0;
            f.ts = 8000;
            _set(f.payload, {0, 0, 0});
            huro_dynamic_array_add_elems(&r.frames, &f, sizeof f, 1);
        },
        [](const PAudioRexferRes_v4 &r) {
            EXPECT_EQ(r.ssrc, DREM_AUDIO_SSRC);
            EXPECT_EQ(r.seq, 42);
            EXPECT_EQ(r.flags, 0);
            ASSERT_EQ(r.frames.count, 1u);
            const auto &f = static_cast<const PAudioFrame *>(r.frames.values)[0];
            EXPECT_EQ(f.seq, 100);
            EXPECT_EQ(f.sentTs, 1000);
            EXPECT_EQ(f.len, 10);
            EXPECT_EQ(bytes_of(f.payload), (bytes{0, 0, 0}));
        });
}

}  // namespace

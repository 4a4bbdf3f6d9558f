// loopnet's codec reads the kit's audio fixtures (25, 26, 27, 145) to the fields their comments name, encodes
// them back byte for byte and refuses every truncation; the frame of a sent 144 becomes the 25 a receiver
// gets, unchanged.
// test-links: loopnet_media
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio_records.h"
#include "hex_fixture.h"

namespace {

using namespace loopnet;
using velmo_test::read_hex_fixture;

template <class T>
T decoded_whole(const bytes &b)
{
    auto rec = decode<T>(b);
    EXPECT_TRUE(rec.has_value());
    if (!rec) return T{};
    EXPECT_EQ(encode(*rec), b);
    for (size_t len = 0; len < b.size(); ++len) EXPECT_FALSE(decode<T>(bytes(b.begin(), b.begin() + len))) << len;
    return *rec;
}

TEST(LoopnetAudioRecords, TheKitsAudioFixturesDecodeHereToo)
{
    const auto data = decoded_whole<PAudioData_v2>(read_hex_fixture("drem/audio_data_v2.hex"));
    EXPECT_EQ(0x11223344u, data.cid);
    EXPECT_EQ(7u, data.uid);
    EXPECT_EQ(100, data.seq);
    EXPECT_EQ(1000, data.sent_ts);
    EXPECT_EQ(12, data.len);
    EXPECT_EQ(8, data.codec);
    EXPECT_EQ(8000u, data.ts);
    EXPECT_EQ(std::string("\x00\x00\x00\xd5\x55", 5), data.payload);

    const auto res = decoded_whole<PAudioData_v2>(read_hex_fixture("drem/audio_rexfer_res_v2.hex"));
    EXPECT_EQ(9u, res.uid);
    EXPECT_EQ(65533, res.seq);
    EXPECT_EQ(120, res.codec);

    const auto req = decoded_whole<PAudioRexferReq_v2>(read_hex_fixture("drem/audio_rexfer_req_v2.hex"));
    EXPECT_EQ(7u, req.uid);
    EXPECT_EQ(9u, req.peer_uid);
    EXPECT_EQ((std::vector<uint16_t>{100, 101, 102, 65535, 0}), req.seqs);

    const auto ans = decoded_whole<PAudioData_v3>(read_hex_fixture("drem/audio_rexfer_res_v4.hex"));
    EXPECT_EQ(4660, ans.ssrc);
    EXPECT_EQ(42, ans.seq);
    ASSERT_EQ(1u, ans.frames.size());
    EXPECT_EQ(100, ans.frames[0].seq);
    EXPECT_EQ(10, ans.frames[0].len);
    EXPECT_EQ(std::string(3, '\0'), ans.frames[0].payload);
}

TEST(LoopnetAudioRecords, ASentFrameIsRelayedWithItsFieldsUnchanged)
{
    // The 145 fixture's frame as sent by uid 7, relayed: the 25 a receiver gets carries the same frame.
    const auto sent = decode<PAudioData_v3>(read_hex_fixture("drem/audio_rexfer_res_v4.hex"));
    ASSERT_TRUE(sent.has_value());
    const PAudioData_v2 out = relayed_audio(sent->cid, sent->uid, sent->frames[0]);
    EXPECT_EQ(sent->cid, out.cid);
    EXPECT_EQ(7u, out.uid);
    EXPECT_EQ(100, out.seq);
    EXPECT_EQ(1000, out.sent_ts);
    EXPECT_EQ(10, out.len);
    EXPECT_EQ(0, out.codec);
    EXPECT_EQ(8000u, out.ts);
    EXPECT_EQ(sent->frames[0].payload, out.payload);
    // And it has the 25 layout: the data fixture decodes to a record that encodes the same way.
    PAudioFrame f;
    f.seq = 100;
    f.sent_ts = 1000;
    f.len = 12;
    f.codec = 8;
    f.ts = 8000;
    f.payload = std::string("\x00\x00\x00\xd5\x55", 5);
    EXPECT_EQ(read_hex_fixture("drem/audio_data_v2.hex"), encode(relayed_audio(0x11223344, 7, f)));
}

}  // namespace

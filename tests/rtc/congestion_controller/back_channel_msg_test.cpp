// Back-channel messages: byte-exact writers (expected bytes built by hand from the layouts and
// cross-checked with Python's struct module), the reader's refusals, the sub-record list, and the
// carrier record handed to the drem send primitive.
#include "congestion_controller/back_channel_msg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "hex_fixture.h"
#include "huro_mm.h"
#include "huro_psb.h"
#include "quon/drem_prot.h"
#include "rtc_channel.h"

namespace {

// Reads two hex digits at a time and skips spaces. A space may only fall between pairs, and a
// trailing lone digit is dropped because the loop needs two characters left.
std::vector<uint8_t> _bytes(const std::string &hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            i++;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

std::string _hex(const std::vector<uint8_t> &b)
{
    return velmo_test::to_hex(b);
}

// The buffer is prefilled with 0xEE so bytes the writer leaves untouched stand out, then it is cut
// to the length returned. results must hold n + 7 entries, since the writer reads n frame bits
// plus history bits.
std::vector<uint8_t> _good_bad(uint8_t n, uint32_t start, const std::vector<uint8_t> &results, uint16_t wait)
{
    std::vector<uint8_t> buf(64, 0xEE);
    const uint32_t len = BackChannelMsg_WriteGoodBadPn(buf.data(), buf.size(), n, start, results.data(), wait);
    buf.resize(len);
    return buf;
}

// The 1000 kbit/s report of the layout notes: loss .1, bursts 3/1/5, indicator -5, offset 12,
// after recovery .05, raw .1, after retransmission .08, burst rate .02.
BackChannelBandwidthReport _sample_report()
{
    // Zeroing first leaves any field not set below at 0.
    BackChannelBandwidthReport r{};
    r.recv_kbps = 1000;
    r.loss_rate = 0.1;
    r.max_burst = 3;
    r.most_often_burst = 1;
    r.most_often_burst_count = 5;
    r.rate_indicator = -5;
    r.arrival_offset = 12;
    r.loss_after_recovered = 0.05;
    r.loss_raw = 0.1;
    r.loss_after_arq = 0.08;
    r.client_role = 0;
    r.burst_rate = 0.02;
    return r;
}

// Its 39 bytes are five header bytes plus a body whose length, 0x22 or 34, sits little-endian in
// bytes 3 and 4.
const char *const kSampleBandwidth =
    "aa aa 04 22 00 03 e8 0b 0c cc 0d 03 01 05 0f 7f ff ff fb 80 00 00 0c 1f 06 66 23 0c cc 0a 3d 06 66 1b 00 21 02 8f "
    "00";

// ---- Wire helpers ----

TEST(BackChannelWire, LossRatiosTravelAsQ15)
{
    struct Case {
        double r;
        uint16_t q;
    };
    // Anything outside the open range (0, 1), including 1.0 and NaN, goes out as 0. Inside it the
    // value is scaled by 32768 and truncated: 0.1 gives 3276.8, which becomes 0x0ccc, and 0.999999
    // becomes 0x7fff.
    const Case cases[] = {
        {0.0, 0},      {1.0, 0},      {1.5, 0},           {-0.1, 0},      {std::nan(""), 0},
        {0.5, 0x4000}, {0.1, 0x0ccc}, {0.999999, 0x7fff}, {0.25, 0x2000},
    };
    for (const Case &c : cases) EXPECT_EQ(BackChannelMsg_LossToQ15(c.r), c.q) << c.r;
    EXPECT_DOUBLE_EQ(BackChannelMsg_Q15ToLoss(0x4000), 0.5);
}

TEST(BackChannelWire, SignedValuesTravelWithTheTopBitInverted)
{
    struct Case {
        int32_t v;
        uint32_t w;
    };
    // Inverting the top bit is the same as adding 2^31 modulo 2^32. -5 is 0xfffffffb and goes out
    // as 0x7ffffffb, and INT32_MIN goes out as 0, so wire order matches numeric order.
    const Case cases[] = {
        {-5, 0x7ffffffb}, {0, 0x80000000}, {12, 0x8000000c}, {INT32_MIN, 0}, {INT32_MAX, 0xffffffff},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(BackChannelMsg_SignedToWire(c.v), c.w) << c.v;
        EXPECT_EQ(BackChannelMsg_WireToSigned(c.w), c.v) << c.v;
    }
}

// ---- Writers ----

TEST(BackChannelWriter, GoodBadReportsHaveTheirExactBytes)
{
    struct Case {
        const char *name;
        uint8_t n;
        uint32_t start;
        std::vector<uint8_t> results;
        uint16_t wait;
        size_t size;
        uint16_t len;
        const char *hex;
    };
    // 15 entries is n + 7 for n = 8. Even indexes are 1, which alternates the bits.
    std::vector<uint8_t> alt(15, 0);
    for (size_t i = 0; i < alt.size(); i += 2) alt[i] = 1;
    alt[14] = 0;  // bits N + 5 and N + 6 stay clear
    std::vector<uint8_t> all64(71, 1);
    all64[69] = all64[70] = 0;  // the generator leaves the last two history bits clear
    // The body is one count byte, a four-byte start frame, ceil((n + 7) / 8) bitmap bytes and a
    // two-byte wait. That gives 1+4+1+2 = 8 for n = 1, 1+4+2+2 = 9 for n = 8 and 1+4+9+2 = 16 for
    // n = 64, each behind the five header bytes.
    const Case cases[] = {
        {"one frame", 1, 10, {1, 0, 0, 0, 0, 0, 0, 0}, 25, 13, 8, "aa aa 08 08 00 01 00 00 00 0a 80 00 19"},
        {"eight frames with history", 8, 0x01020304, alt, 500, 14, 9, "aa aa 08 09 00 08 01 02 03 04 aa a8 01 f4"},
        {"sixty-four frames", 64, 1000, all64, 0xffff, 21, 16,
         "aa aa 08 10 00 40 00 00 03 e8 ff ff ff ff ff ff ff ff f8 ff ff"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BackChannelMsg_GoodBadPnSize(c.n), c.size);
        const auto msg = _good_bad(c.n, c.start, c.results, c.wait);
        ASSERT_EQ(msg.size(), c.size);
        // The body length is little-endian in bytes 3 and 4.
        EXPECT_EQ(msg[3] | (msg[4] << 8), c.len);
        EXPECT_EQ(_hex(msg), _hex(_bytes(c.hex)));
    }
}

TEST(BackChannelWriter, GoodBadRefusesCountsOutsideOneToSixtyFourAndShortBuffers)
{
    std::vector<uint8_t> results(80, 1);
    uint8_t buf[64];
    // A count of 0 or 65 is refused.
    EXPECT_EQ(BackChannelMsg_WriteGoodBadPn(buf, sizeof buf, 0, 1, results.data(), 0), 0u);
    EXPECT_EQ(BackChannelMsg_WriteGoodBadPn(buf, sizeof buf, 65, 1, results.data(), 0), 0u);
    // One frame needs 13 bytes: 12 is refused and exactly 13 is written in full.
    EXPECT_EQ(BackChannelMsg_WriteGoodBadPn(buf, 12, 1, 1, results.data(), 0), 0u);
    EXPECT_EQ(BackChannelMsg_WriteGoodBadPn(buf, 13, 1, 1, results.data(), 0), 13u);
}

TEST(BackChannelWriter, BandwidthReportIsTheExact39ByteMessage)
{
    const BackChannelBandwidthReport r = _sample_report();
    std::vector<uint8_t> buf(64, 0xEE);
    ASSERT_EQ(BackChannelMsg_WriteBandwidth(buf.data(), buf.size(), &r), 39u);
    buf.resize(39);
    EXPECT_EQ(_hex(buf), _hex(_bytes(kSampleBandwidth)));
    // One byte short of the 39 writes nothing and returns 0.
    EXPECT_EQ(BackChannelMsg_WriteBandwidth(buf.data(), 38, &r), 0u);
}

// ---- Reader ----

TEST(BackChannelReader, RecognisesAndRefusesPayloads)
{
    struct Case {
        const char *name;
        const char *hex;
        int uri;
        BackChannelParseResult want;
        uint8_t type;
        uint8_t version;
        uint32_t body_len;
    };
    // Per these cases, the top bit of the type byte is ignored, and extra bytes past the stated
    // body length are allowed. Fewer than five bytes or a wrong signature is not a message, while
    // types 05 and 03 are refused as bad types. Payloads with the old leading a0 take their type
    // from the uri, 4 for good/bad and 5 for bandwidth, and uris 0 and 200 are refused for them.
    const Case cases[] = {
        {"good/bad", "aa aa 08 08 00 01 00 00 00 0a 80 00 19", 4, BC_PARSE_OK, kGoodBadPn, 0, 8},
        {"next bit ignored", "aa aa 88 08 00 01 00 00 00 0a 80 00 19", 4, BC_PARSE_OK, kGoodBadPn, 0, 8},
        {"bandwidth, next bit", "aa aa 84 02 00 03 e8", 5, BC_PARSE_OK, kBandwidth, 0, 2},
        {"server feedback needs no uri", "aa aa 04 02 00 03 e8", 0, BC_PARSE_OK, kBandwidth, 0, 2},
        {"body shorter than the bytes", "aa aa 04 02 00 03 e8 ff ff", 5, BC_PARSE_OK, kBandwidth, 0, 2},
        {"four bytes", "aa aa 04 00", 5, BC_PARSE_NOT_BCM, 0, 0, 0},
        {"empty body", "aa aa 04 00 00", 5, BC_PARSE_OK, kBandwidth, 0, 0},
        {"bad signature", "ab aa 04 02 00 03 e8", 5, BC_PARSE_NOT_BCM, 0, 0, 0},
        {"other type", "aa aa 05 02 00 03 e8", 5, BC_PARSE_BAD_TYPE, 0, 0, 0},
        {"intra request from a peer", "aa aa 03 00 00", 5, BC_PARSE_BAD_TYPE, 0, 0, 0},
        {"length past the payload", "aa aa 04 03 00 03 e8", 5, BC_PARSE_TRUNCATED, 0, 0, 0},
        {"huge length", "aa aa 08 ff ff 01 00", 4, BC_PARSE_TRUNCATED, 0, 0, 0},
        {"old form good/bad", "a0 01 02 03 04 05 06", 4, BC_PARSE_OK, kGoodBadPn, 1, 2},
        {"old form bandwidth", "a0 01 02 00 10 03 e8", 5, BC_PARSE_OK, kBandwidth, 1, 4},
        {"old form from the server", "a0 01 02 00 10 03 e8", 0, BC_PARSE_BAD_URI, 0, 0, 0},
        {"old form, custom uri", "a0 01 02 00 10 03 e8", 200, BC_PARSE_BAD_URI, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = _bytes(c.hex);
        BackChannelMsgView v{};
        ASSERT_EQ(BackChannelMsg_Parse(bytes.data(), bytes.size(), c.uri, &v), c.want);
        if (c.want != BC_PARSE_OK) continue;
        EXPECT_EQ(v.type, c.type);
        EXPECT_EQ(v.version, c.version);
        EXPECT_EQ(v.body_len, c.body_len);
        // A new-form body ends at 5 + body_len. An old-form body runs to the end of the payload.
        EXPECT_EQ(v.body + v.body_len, bytes.data() + (c.version == 0 ? 5 + c.body_len : bytes.size()));
    }
}

TEST(BackChannelReader, GoodBadCountMustFitTheBody)
{
    struct Case {
        const char *hex;
        BackChannelParseResult want;
    };
    // The good/bad body must hold the count and start frame (5 bytes) and at least ceil(n / 8)
    // bitmap bytes. The history bits and the wait field are not required.
    const Case cases[] = {
        {"aa aa 08 04 00 00 00 00 00", BC_PARSE_TRUNCATED},           // no room for the start frame
        {"aa aa 08 05 00 00 00 00 00 07", BC_PARSE_OK},               // N = 0
        {"aa aa 08 05 00 01 00 00 00 07", BC_PARSE_TRUNCATED},        // one frame, no bitmap
        {"aa aa 08 06 00 08 00 00 00 07 ff", BC_PARSE_OK},            // eight bits, no history
        {"aa aa 08 06 00 09 00 00 00 07 ff", BC_PARSE_TRUNCATED},     // nine frames, one byte
        {"aa aa 08 07 00 40 00 00 00 07 ff ff", BC_PARSE_TRUNCATED},  // 64 frames in two bytes
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hex);
        const auto bytes = _bytes(c.hex);
        BackChannelMsgView v{};
        ASSERT_EQ(BackChannelMsg_Parse(bytes.data(), bytes.size(), 4, &v), BC_PARSE_OK);
        BackChannelGoodBad gb{};
        EXPECT_EQ(BackChannelMsg_ParseGoodBad(&v, &gb), c.want);
    }
}

TEST(BackChannelReader, GoodBadBitsReadBackAsWritten)
{
    std::vector<uint8_t> results(71, 0);
    // (i * 7 + 3) % 5 < 2 gives an uneven pattern so neighbouring bits differ. The counts 7, 8, 9,
    // 63 and 64 sit on both sides of byte boundaries.
    for (size_t i = 0; i < results.size(); i++) results[i] = (i * 7 + 3) % 5 < 2;
    for (uint8_t n : {1, 7, 8, 9, 63, 64}) {
        SCOPED_TRACE(n);
        const auto msg = _good_bad(n, 77, results, 9);
        BackChannelMsgView v{};
        ASSERT_EQ(BackChannelMsg_Parse(msg.data(), msg.size(), 4, &v), BC_PARSE_OK);
        BackChannelGoodBad gb{};
        ASSERT_EQ(BackChannelMsg_ParseGoodBad(&v, &gb), BC_PARSE_OK);
        EXPECT_EQ(gb.n, n);
        EXPECT_EQ(gb.start, 77u);
        // All n + 7 bits read back, history included.
        for (uint32_t i = 0; i < n + 7u; i++) EXPECT_EQ(BackChannelMsg_GoodBadBit(&gb, i), results[i] != 0) << i;
        // A bit index just past the bitmap reads as false instead of failing.
        EXPECT_FALSE(BackChannelMsg_GoodBadBit(&gb, 8 * gb.bitmap_len));
    }
}

// Uses EXPECT rather than ASSERT because gtest ASSERT macros can only be used in functions
// returning void.
std::vector<BackChannelSubRecord> _sub_records(const std::vector<uint8_t> &msg, int uri, uint16_t *kbps = nullptr)
{
    BackChannelMsgView v{};
    EXPECT_EQ(BackChannelMsg_Parse(msg.data(), msg.size(), uri, &v), BC_PARSE_OK);
    BackChannelBandwidthHead head{};
    EXPECT_EQ(BackChannelMsg_ParseBandwidthHead(&v, &head), BC_PARSE_OK);
    if (kbps) *kbps = head.recv_kbps;
    BackChannelSubIter it;
    BackChannelMsg_SubIterInit(&it, &head);
    std::vector<BackChannelSubRecord> out;
    BackChannelSubRecord rec;
    while (BackChannelMsg_SubIterNext(&it, &rec)) out.push_back(rec);
    return out;
}

TEST(BackChannelReader, BandwidthReportDecodesEverySubRecordInOrder)
{
    uint16_t kbps = 0;
    // The sample report yields seven sub-records in the order below, with the rate 1000 read from
    // the head.
    const auto recs = _sub_records(_bytes(kSampleBandwidth), 5, &kbps);
    EXPECT_EQ(kbps, 1000);
    ASSERT_EQ(recs.size(), 7u);
    EXPECT_EQ(recs[0].type, kPacketLossRate);
    EXPECT_DOUBLE_EQ(recs[0].u.loss_rate, 0x0ccc / 32768.0);
    EXPECT_EQ(recs[1].type, kPacketLossBurst);
    EXPECT_EQ(recs[1].u.burst.max_burst, 3);
    EXPECT_EQ(recs[1].u.burst.most_often_burst, 1);
    EXPECT_EQ(recs[1].u.burst.most_often_burst_count, 5);
    EXPECT_EQ(recs[2].type, kBandwidthIndicate);
    EXPECT_EQ(recs[2].u.indicate.indicator, -5);
    EXPECT_EQ(recs[2].u.indicate.accumulated, -12);  // the accumulated delay is the negated offset
    EXPECT_EQ(recs[3].type, kPacketLossRateAfterFec);
    EXPECT_EQ(recs[4].type, kPacketLossRateAfterFec2);
    EXPECT_DOUBLE_EQ(recs[4].u.fec2.after_arq, 0x0a3d / 32768.0);
    EXPECT_EQ(recs[5].type, kClientRole);
    EXPECT_EQ(recs[5].u.client_role, 0);
    EXPECT_EQ(recs[6].type, kBurstLossRate);
    EXPECT_DOUBLE_EQ(recs[6].u.loss_rate, 0x028f / 32768.0);
}

TEST(BackChannelReader, SubRecordListEndsAtUnknownOrShortRecords)
{
    struct Case {
        const char *name;
        const char *hex;
        int uri;
        std::vector<uint8_t> types;
    };
    // Per these cases, iteration stops at the first unknown type or short record and keeps the
    // records read before it. The old form uses its plain type bytes.
    const Case cases[] = {
        {"rate only", "aa aa 04 02 00 01 00", 5, {}},
        {"lone byte after the rate", "aa aa 04 03 00 01 00 0b", 5, {}},
        {"unknown type ends the list", "aa aa 04 08 00 01 00 0b 00 01 13 01 02", 5, {kPacketLossRate}},
        {"short loss record", "aa aa 04 04 00 01 00 0b 00", 5, {}},
        {"short indicator", "aa aa 04 08 00 01 00 0f 80 00 00 00 80", 5, {}},
        {"short fec2 skips a byte", "aa aa 04 08 00 01 00 23 1b 02 0b 40 00", 5, {kClientRole, kPacketLossRate}},
        {"nothing after the burst rate", "aa aa 04 08 00 01 00 21 00 10 0b 40 00", 5, {kBurstLossRate}},
        {"old form carries plain types", "a0 00 00 00 05 03 e8 05 40 00 0d 01", 5, {kPacketLossRate, kClientRole}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto recs = _sub_records(_bytes(c.hex), c.uri);
        std::vector<uint8_t> types;
        for (const auto &r : recs) types.push_back(r.type);
        EXPECT_EQ(types, c.types);
    }
}

TEST(BackChannelReader, BandwidthBodyMustHoldTheRate)
{
    // Each body ends before the receive rate is complete, so the head cannot be read even though
    // the outer parse succeeds.
    for (const char *hex : {"aa aa 04 01 00 03", "a0 01 02 00 10", "a0 01 02 00 10 03"}) {
        SCOPED_TRACE(hex);
        const auto b = _bytes(hex);
        BackChannelMsgView v{};
        ASSERT_EQ(BackChannelMsg_Parse(b.data(), b.size(), 5, &v), BC_PARSE_OK);
        BackChannelBandwidthHead head{};
        EXPECT_EQ(BackChannelMsg_ParseBandwidthHead(&v, &head), BC_PARSE_TRUNCATED);
    }
}

// ---- Sending ----

std::vector<uint8_t> g_sent;
int g_sent_calls;

// Checks the fixed routing arguments, then marshals req into a buffer chain and joins every link
// into g_sent. It returns the marshalled length so the result of SendToPeer can be compared with
// the fixture's size.
ssize_t _capture_sender(rtc_channel_t *, uint16_t server_type, uint16_t uri, const huro_type_info_t *type,
                        const char *type_name, const void *req, int stream_type)
{
    g_sent_calls++;
    EXPECT_EQ(server_type, 1);
    EXPECT_EQ(uri, 143);
    EXPECT_EQ(type, &PVideoRtcpFeedback_struct_type);
    EXPECT_STREQ(type_name, "PVideoRtcpFeedback");
    EXPECT_EQ(stream_type, 0);
    huro_psb_t *psb = huro_alloc_psb(16);
    const ssize_t n = huro_marshal(type, req, psb);
    g_sent.clear();
    for (huro_psb_t *b = psb; b != nullptr; b = b->next) g_sent.insert(g_sent.end(), b->data, b->data + b->len);
    huro_free_psb_list(psb);
    return n;
}

class BackChannelSend : public ::testing::Test {
   protected:
    void SetUp() override
    {
        ch.cid = 0x01020304;
        ch.uid = 7;
        g_sent.clear();
        g_sent_calls = 0;
    }
    // Clears the sender so a capture hook set by one test does not reach later tests.
    void TearDown() override { BackChannelMsg_SetSender(nullptr); }
    // The message is taken from huro_malloc because SendToPeer frees it, as the no-sender test
    // shows.
    uint8_t *heap_message(uint16_t *len)
    {
        const auto msg = _good_bad(1, 10, {1, 0, 0, 0, 0, 0, 0, 0}, 25);
        auto *p = static_cast<uint8_t *>(huro_malloc(msg.size()));
        std::copy(msg.begin(), msg.end(), p);
        *len = static_cast<uint16_t>(msg.size());
        return p;
    }
    rtc_channel_t ch{};
};

TEST_F(BackChannelSend, CarrierRecordMatchesTheFixture)
{
    BackChannelMsg_SetSender(_capture_sender);
    uint16_t len = 0;
    uint8_t *msg = heap_message(&len);
    // 29 is both the value returned and the fixture's length.
    EXPECT_EQ(BackChannelMsg_SendToPeer(&ch, 42, VIDEO_FEEDBACK_GOODBAD_PIC, msg, len), 29);
    EXPECT_EQ(g_sent_calls, 1);
    const auto want = velmo_test::read_hex_fixture("drem/pvideortcpfeedback.hex");
    ASSERT_EQ(want.size(), 29u);
    EXPECT_EQ(_hex(g_sent), _hex(want));
}

TEST_F(BackChannelSend, WithoutASenderTheMessageIsDroppedAndFreed)
{
    uint16_t len = 0;
    uint8_t *msg = heap_message(&len);
    // With no sender set, nothing is sent and 0 is returned.
    EXPECT_EQ(BackChannelMsg_SendToPeer(&ch, 42, VIDEO_FEEDBACK_GOODBAD_PIC, msg, len), 0);
    EXPECT_EQ(g_sent_calls, 0);  // the leak check of the sanitizer build covers the free
}

}  // namespace

// test-labels: fec
// test-links: fec isal
// The video FEC against two independent Reed-Solomon coders (Debian's libfec and ISA-L), its erasure recovery,
// the FEC packet layout, and the packet-count and ratio rules.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

extern "C" {
#include <fec.h>
#if VELMO_HAVE_LIB_ISAL
#include <isa-l/erasure_code.h>
#endif
}

#include "../video_packets.h"
#include "helper.h"
#include "rsfec/rs_code.h"
#include "rsfec/rsfec.h"
#include "video_stream.h"

namespace {

using video_test::bytes;
namespace rs = rtc::rs;

// Parity by libfec: data highest power first, parity highest power first.
std::vector<bytes> libfec_parity(const std::vector<bytes> &media, int m, size_t len)
{
    const int k = (int)media.size();
    // The pad of 255 - k - m shortens the 255-symbol codeword so that exactly k data symbols are
    // fed per call. With fcr 1 and prim 1 the generator roots are alpha^1 to alpha^m over the
    // field polynomial 0x11d.
    void *coder = init_rs_char(8, 0x11d, 1, 1, m, 255 - k - m);
    EXPECT_NE(coder, nullptr);
    std::vector<bytes> parity(m, bytes(len));
    std::vector<uint8_t> data(k), par(m);
    // Each byte column b is its own codeword, so a row of len bytes means len independent encodes
    // over the same k + m positions.
    for (size_t b = 0; b < len; ++b) {
        // The media rows are fed in reverse so that our row order lines up with libfec's
        // highest-power-first input. For k = 2, data[0] is media[1].
        for (int j = 0; j < k; ++j) data[j] = media[k - 1 - j][b];
        encode_rs_char(coder, data.data(), par.data());
        // The parity comes back highest power first as well, so it is reversed into
        // parity[0..m-1]. For k = 2 and m = 1 this yields p = 2*d0 ^ 4*d1, as the next tests
        // check.
        for (int i = 0; i < m; ++i) parity[i][b] = par[m - 1 - i];
    }
    free_rs_char(coder);
    return parity;
}

// All media rows must be len bytes long, since rs::encode gets only raw pointers and one length. A
// failed encode is reported through EXPECT_TRUE, but the zero-filled buffers are still returned.
std::vector<bytes> our_parity(const std::vector<bytes> &media, int m, size_t len)
{
    std::vector<bytes> parity(m, bytes(len));
    std::vector<const uint8_t *> in;
    std::vector<uint8_t *> out;
    for (const auto &d : media) in.push_back(d.data());
    for (auto &p : parity) out.push_back(p.data());
    EXPECT_TRUE(rs::encode((int)media.size(), m, in.data(), out.data(), len));
    return parity;
}

// Each byte takes the low 8 bits of one 32-bit draw, so a fixed seed always gives the same rows.
std::vector<bytes> random_rows(std::mt19937 &rng, int n, size_t len)
{
    std::vector<bytes> rows(n, bytes(len));
    for (auto &r : rows)
        for (auto &b : r) b = (uint8_t)rng();
    return rows;
}

// The coefficients of the single parity row for k = 2 are fixed at 2 and 4 in GF(256). For
// example, d0 = 1 and d1 = 1 give 2 ^ 4 = 6, and the test compares against rs::gf_mul rather than
// plain integer products.
TEST(RsCode, TwoMediaOneParityIsTwoD0PlusFourD1)
{
    for (int d0 : {0, 1, 0x53, 0xFF})
        for (int d1 : {0, 1, 0x80, 0xCA}) {
            auto p = our_parity({{(uint8_t)d0}, {(uint8_t)d1}}, 1, 1);
            EXPECT_EQ(p[0][0], rs::gf_mul(2, (uint8_t)d0) ^ rs::gf_mul(4, (uint8_t)d1));
        }
}

TEST(RsCode, TenMediaFourParityVector)
{
    std::vector<bytes> media;
    // The media bytes are 3, 10, 17, ... 66 (7j + 3), and the four one-byte parity symbols are
    // pinned as a golden vector.
    for (int j = 0; j < 10; ++j) media.push_back({(uint8_t)((7 * j + 3) % 256)});
    auto p = our_parity(media, 4, 1);
    EXPECT_EQ((std::vector<int>{p[0][0], p[1][0], p[2][0], p[3][0]}), (std::vector<int>{204, 239, 170, 55}));
}

// Edge shapes first, then random ones: k = 1, m = k, k + m = 255, one-byte and 1356-byte symbols.
TEST(RsCode, ParityEqualsLibfecOnTenThousandFrames)
{
    std::mt19937 rng(29);
    struct shape {
        int k, m;
        size_t len;
    };
    // The rows {127,127}, {200,55}, {254,1} and {128,127} fill all 255 positions, so libfec runs
    // with pad 0. The row {1,1,1} is the smallest possible code.
    std::vector<shape> shapes = {{1, 1, 1},     {1, 1, 1356},  {2, 2, 7},     {127, 127, 3}, {200, 55, 2},
                                 {254, 1, 5},   {10, 4, 1356}, {60, 20, 300}, {128, 127, 1}, {5, 5, 1356}};
    for (int i = 0; i < 10000; ++i) {
        // In the random shapes k runs from 1 to 40, m from 1 to k, and len from 1 to 24 bytes. The
        // same rng then fills the rows, so the whole run is reproducible.
        const int k = 1 + (int)(rng() % 40);
        const int m = 1 + (int)(rng() % k);
        shapes.push_back({k, m, 1 + rng() % 24});
    }
    for (const auto &s : shapes) {
        auto media = random_rows(rng, s.k, s.len);
        // ASSERT stops at the first mismatch and prints the shape as k+m x len.
        ASSERT_EQ(our_parity(media, s.m, s.len), libfec_parity(media, s.m, s.len)) << s.k << "+" << s.m << " x " << s.len;
    }
}

#if VELMO_HAVE_LIB_ISAL
TEST(RsCode, IsalWithTheSameMatrixAgrees)
{
    std::mt19937 rng(7);
    for (auto [k, m, len] : std::vector<std::tuple<int, int, size_t>>{{10, 4, 1256}, {60, 20, 1256}, {200, 10, 64}, {1, 1, 33}, {128, 127, 16}}) {
        std::vector<uint8_t> coeff((size_t)m * k);
        // ISA-L gets the m-by-k coefficients straight from rs::parity_matrix, so agreement shows
        // that rs::encode applies exactly that matrix.
        ASSERT_TRUE(rs::parity_matrix(k, m, coeff.data()));
        // ec_init_tables expands each of the k*m coefficients into 32 bytes of lookup tables,
        // hence the 32 * k * m buffer.
        std::vector<uint8_t> tables(32u * k * m);
        ec_init_tables(k, m, coeff.data(), tables.data());
        auto media = random_rows(rng, k, len);
        std::vector<bytes> isal(m, bytes(len));
        std::vector<uint8_t *> in, out;
        for (auto &d : media) in.push_back(d.data());
        for (auto &p : isal) out.push_back(p.data());
        ec_encode_data((int)len, k, m, tables.data(), in.data(), out.data());
        EXPECT_EQ(our_parity(media, m, len), isal) << k << "+" << m;
    }
}
#else
TEST(RsCode, IsalWithTheSameMatrixAgrees)
{
    // The skipped variant keeps the test name present on targets built without ISA-L.
    GTEST_SKIP() << "ISA-L is not available for this target";
}
#endif

TEST(RsCode, RefusesShapesOutsideTheCode)
{
    uint8_t coeff[4];
    // A code needs at least one media row and one parity row, so k = 0 and m = 0 are both refused.
    EXPECT_FALSE(rs::parity_matrix(0, 1, coeff));
    EXPECT_FALSE(rs::parity_matrix(1, 0, coeff));
    std::vector<uint8_t> big(255 * 255);
    // 200 + 56 = 256 exceeds the 255 symbols of a GF(256) codeword. The buffer is large enough for
    // any k*m up to 255*255, so the refusal comes from the shape, not from space.
    EXPECT_FALSE(rs::parity_matrix(200, 56, big.data()));
}

// Erases `lost` (indexes into media + parity) and decodes; true when every media row is back byte for byte.
bool recovers(const std::vector<bytes> &media, const std::vector<bytes> &parity, const std::vector<int> &lost)
{
    const int k = (int)media.size(), m = (int)parity.size();
    const size_t len = media[0].size();
    // The rows are media 0..k-1 followed by parity k..k+m-1, and `lost` indexes into that combined
    // order.
    std::vector<bytes> rows(media);
    rows.insert(rows.end(), parity.begin(), parity.end());
    std::vector<uint8_t> present(k + m, 1);
    for (int i : lost) {
        present[i] = 0;
        // Lost rows are overwritten with 0xEE, so a decoder that left them untouched could not
        // pass by luck.
        std::fill(rows[i].begin(), rows[i].end(), 0xEE);
    }
    std::vector<uint8_t *> ptr;
    for (auto &r : rows) ptr.push_back(r.data());
    // The flag array has room for 255 positions, so k + m must stay within one codeword.
    bool pres[255];
    for (int i = 0; i < k + m; ++i) pres[i] = present[i];
    // rs::decode rebuilds the erased rows in place through ptr. A false return means failure
    // without comparing anything.
    if (!rs::decode(k, m, ptr.data(), pres, len)) return false;
    // Only media rows are compared, so rebuilt parity rows are not checked here.
    for (int j = 0; j < k; ++j)
        if (rows[j] != media[j]) return false;
    return true;
}

TEST(RsCode, EveryPatternOfUpToMLossesRecoversForSmallK)
{
    std::mt19937 rng(3);
    long patterns = 0;
    for (int k = 1; k <= 8; ++k)
        for (int m = 1; m <= k; ++m) {
            auto media = random_rows(rng, k, 5);
            auto parity = our_parity(media, m, 5);
            const int n = k + m;
            // With k and m up to 8, n reaches 16, so up to 65536 masks are scanned per shape.
            for (unsigned mask = 0; mask < (1u << n); ++mask) {
                // Masks with more than m bits set are skipped, since m parity rows can fill at
                // most m erasures. For k = 1 and m = 1, only masks 0, 1 and 2 remain, which are
                // the 3 patterns that shape adds to the total.
                if (__builtin_popcount(mask) > m) continue;
                std::vector<int> lost;
                for (int i = 0; i < n; ++i)
                    if (mask & (1u << i)) lost.push_back(i);
                ASSERT_TRUE(recovers(media, parity, lost)) << k << "+" << m << " mask " << mask;
                ++patterns;
            }
        }
    EXPECT_EQ(patterns, 87372);  // sum over k <= 8, m <= k of the loss sets of size <= m
}

TEST(RsCode, RandomPatternsRecoverForLargeK)
{
    std::mt19937 rng(11);
    // {127,127} uses 254 of the 255 positions with as many parity rows as media rows.
    for (auto [k, m] : std::vector<std::pair<int, int>>{{200, 10}, {60, 20}, {127, 127}, {250, 5}}) {
        auto media = random_rows(rng, k, 40);
        auto parity = our_parity(media, m, 40);
        for (int round = 0; round < 20; ++round) {
            std::vector<int> all(k + m);
            for (int i = 0; i < k + m; ++i) all[i] = i;
            std::shuffle(all.begin(), all.end(), rng);
            // Shuffling all k + m indexes and keeping the first 1 to m gives distinct positions
            // mixing media and parity.
            all.resize(1 + rng() % m);
            ASSERT_TRUE(recovers(media, parity, all)) << k << "+" << m;
        }
    }
}

TEST(RsCode, MoreThanMLossesFail)
{
    std::mt19937 rng(5);
    auto media = random_rows(rng, 4, 3);
    auto parity = our_parity(media, 2, 3);
    // k = 4 and m = 2, and the test loses media 0 and 1 plus parity index 4: three erasures for
    // two parity rows.
    EXPECT_FALSE(recovers(media, parity, {0, 1, 4}));
}

// The coder's scratch is process-wide like the encoder and decoder: kept per thread it would be static TLS in
// every thread of an application that links the library, and threads with small stacks could not start.
TEST(RsCode, ThreadsWithSmallStacksStillStart)
{
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // A 128 KiB stack is the constraint that large per-thread data could exceed.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
    pthread_t thread;
    // A capture-less lambda converts to the plain function pointer that pthread_create takes.
    const int rc = pthread_create(&thread, &attr, [](void *) -> void * { return nullptr; }, nullptr);
    EXPECT_EQ(rc, 0);
    // The thread is joined only if it was created, so a failed create reports without hanging.
    if (rc == 0) pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(FecNumCal, Table)
{
    struct row {
        int r, n;
        uint32_t m;
    } rows[] = {{3, 10, 4}, {2, 10, 5},   {1, 10, 10}, {3, 150, 50}, {1, 150, 0}, {1, 200, 0},
                {2, 200, 0}, {3, 200, 0}, {20, 200, 10}, {0, 10, 0},  {254, 10, 0}, {3, 0, 0}};
    // The table maps a ratio r and n media packets to the FEC count m. For example, 3 and 10 give
    // 4, 2 and 10 give 5, and 20 and 200 give 10. Rows with 150 or 200 packets at ratios 1 to 3
    // expect 0, as do ratio 0, ratio 254 and zero packets.
    for (auto &r : rows) EXPECT_EQ(fec_num_cal((uint8_t)r.r, (uint16_t)r.n), r.m) << r.r << " " << r.n;
}

TEST(FecRatio, TargetAndActual)
{
    EXPECT_EQ(fec_ratio_cal_target_native(3), 0);
    EXPECT_EQ(fec_ratio_cal_target_native(4), 3);
    EXPECT_EQ(fec_ratio_cal_target_native(16), 2);
    EXPECT_EQ(fec_ratio_cal_target_native(26), 1);
    fec_ratio_t ratio;
    // A freshly initialised ratio yields 0 for 10 packets.
    fec_ratio_init(&ratio, nullptr, nullptr);
    EXPECT_EQ(fec_ratio_cal_actual(&ratio, 10), 0);
    // With the target set directly to 3, the actual value depends on the packet count: 10 gives 9,
    // 50 gives 3 and 0 gives 0.
    ratio.target_ratio = 3;
    EXPECT_EQ(fec_ratio_cal_actual(&ratio, 10), 9);
    EXPECT_EQ(fec_ratio_cal_actual(&ratio, 50), 3);
    EXPECT_EQ(fec_ratio_cal_actual(&ratio, 0), 0);
    // fec_ratio_update stores its argument as actual_ratio.
    fec_ratio_update(&ratio, 7);
    EXPECT_EQ(ratio.actual_ratio, 7);
}

// ---- FEC packets of whole frames ----

struct FecFrames : ::testing::Test {
    // Every test in this fixture runs between FecInit and FecFinish, which bracket the encoder's
    // and decoder's process-wide state.
    void SetUp() override { FecInit(); }
    void TearDown() override { FecFinish(); }

    static RtpPacketHdr_t header(uint8_t pt, uint32_t timestamp, uint8_t rotation = 0)
    {
        RtpPacketHdr_t h{};
        h.payload_type_ = pt;
        h.timestamp_ = timestamp;
        h.rotation_ = rotation;
        // A nonzero rotation moves the payload behind the rotation header extension, so
        // payload_offset_ depends on it.
        h.payload_offset_ = rotation ? kRtpRotationHeaderSize : kRtpFixedHeaderSize;
        return h;
    }
    // Media packets as the packetiser leaves them (header, [generic byte], payload; marker on the last).
    static quon_bytes_t *media_packets(const RtpPacketHdr_t &h, const std::vector<bytes> &payloads, int generic_first)
    {
        // The array is owned by the caller and freed with helper_free_bytes_array, and FecEncode
        // may replace it through its pointer argument.
        auto *arr = (quon_bytes_t *)huro_calloc(payloads.size(), sizeof(quon_bytes_t));
        for (size_t j = 0; j < payloads.size(); ++j) {
            RtpPacket_t p{};
            buildCommonRtpHeader(&p, h.payload_type_, h.timestamp_, h.rotation_);
            // Only the last packet of the frame carries the marker.
            SetMarker(&p, j + 1 == payloads.size());
            bytes b(p.buffer, p.buffer + p.payload_offset_);
            // The first packet carries generic_first, and the others carry it with bit 0x02
            // cleared; for example, 0x03 becomes 0x01. A negative value omits the byte, as for
            // H.264 and H.265.
            if (generic_first >= 0) b.push_back(j == 0 ? (uint8_t)generic_first : (uint8_t)(generic_first & ~2));
            b.insert(b.end(), payloads[j].begin(), payloads[j].end());
            arr[j].values = huro_malloc(b.size());
            memcpy(arr[j].values, b.data(), b.size());
            // count and allocated are 16-bit, so one packet must stay under 65536 bytes.
            arr[j].count = arr[j].allocated = (uint16_t)b.size();
        }
        return arr;
    }
    static bytes packet(const quon_bytes_t &b) { return bytes((uint8_t *)b.values, (uint8_t *)b.values + b.count); }
};

TEST_F(FecFrames, GenericFecPacketGoldenBytes)
{
    const RtpPacketHdr_t h = header(RTP_PT_GENERIC, 0x01020304);
    uint32_t count = 2;
    quon_bytes_t *pkts = media_packets(h, {{0x01, 0x02}, {0x03}}, 0x03);
    // The symbols are the bytes after the generic byte: d0 = [01 02] and d1 = [03] zero-filled to
    // [03 00]. Two media packets at ratio 2 give one FEC packet.
    fec_info_t info{0, 2, 2, kRsfec};
    ASSERT_EQ(FecEncode(&h, 2, &pkts, &count, &info), 0);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(info.fec_pkt_num, 1u);
    EXPECT_EQ(info.all_pkt_num, 3u);
    rtc_sender_t sender{};
    // Starting the counter at 0xFFFE puts the media packets at 0xFFFE and 0xFFFF, so the FEC
    // packet wraps to sequence 0x0000.
    sender.m_counter.packet_seq = 0xFFFE;
    rtc_sender_set_packet_comm(&sender, RTC_PACKET_TYPE_VIDEO, pkts, (int)count, nullptr);
    // p0 = 2*d0 + 4*d1 per byte, d1 zero-filled: 2*1 ^ 4*3 = 0x0E, 2*2 ^ 0 = 0x04.
    const bytes expected = {0x80, 43, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x12, 0x34, 0x56, 0x78, 1, 0x01, 0x0E, 0x04};
    // The FEC packet is appended at index 2. After the 12-byte header come the FEC count 1, the
    // byte 0x01, then the parity bytes.
    EXPECT_EQ(packet(pkts[2]), expected);
    EXPECT_EQ(packet(pkts[0])[3], 0xFE);
    EXPECT_EQ(packet(pkts[1])[3], 0xFF);
    helper_free_bytes_array(pkts, count);
}

TEST_F(FecFrames, H264SymbolsCarryTheirLengthAndRotationIsKept)
{
    const RtpPacketHdr_t h = header(RTP_PT_H264, 90, 2);
    uint32_t count = 2;
    quon_bytes_t *pkts = media_packets(h, {{0x65, 0xAA}, {0x41}}, -1);
    fec_info_t info{};
    ASSERT_EQ(FecEncode(&h, 2, &pkts, &count, &info), 0);
    ASSERT_EQ(count, 3u);
    // Symbols [02 00 65 AA] and [01 00 41 00]; p0 = 2*d0 ^ 4*d1.
    bytes parity(4);
    const bytes d0 = {0x02, 0x00, 0x65, 0xAA}, d1 = {0x01, 0x00, 0x41, 0x00};
    for (int b = 0; b < 4; ++b) parity[b] = rs::gf_mul(2, d0[b]) ^ rs::gf_mul(4, d1[b]);
    // 0x90 sets the extension bit. BE DE 00 01 opens a one-word one-byte-header extension whose
    // element 0x40 holds the rotation 2, followed by two zero pad bytes. The H.264 shape then
    // carries the parity with no count byte in front of it.
    bytes expected = {0x90, 45, 0, 0, 0, 0, 0, 90, 0x12, 0x34, 0x56, 0x78, 0xBE, 0xDE, 0x00, 0x01, 0x40, 0x02, 0, 0};
    expected.insert(expected.end(), parity.begin(), parity.end());
    EXPECT_EQ(packet(pkts[2]), expected);
    helper_free_bytes_array(pkts, count);
}

TEST_F(FecFrames, PayloadTypeMapAndNoFecCases)
{
    EXPECT_EQ(rsfec_payload_type(109), 47);
    EXPECT_EQ(rsfec_payload_type(110), 48);
    EXPECT_EQ(rsfec_payload_type(126), 43);
    EXPECT_EQ(rsfec_payload_type(127), 44);
    EXPECT_EQ(rsfec_payload_type(107), 45);
    const RtpPacketHdr_t h = header(RTP_PT_H264, 0);
    uint32_t count = 1;
    quon_bytes_t *pkts = media_packets(h, {{0x65}}, -1);
    fec_info_t info{};
    // The same packet array is reused for the error cases that follow.
    EXPECT_EQ(FecEncode(&h, 0, &pkts, &count, &info), 0);  // ratio 0: no FEC, nothing changed
    EXPECT_EQ(count, 1u);
    // A null header is rejected with -1, and so is a zero packet count.
    EXPECT_EQ(FecEncode(nullptr, 3, &pkts, &count, &info), -1);
    uint32_t zero = 0;
    EXPECT_EQ(FecEncode(&h, 3, &pkts, &zero, &info), -1);
    helper_free_bytes_array(pkts, count);
}

// FEC packets of whole frames in both symbol shapes (generic: the bytes after the generic byte; H.264 and
// H.265: a little-endian length and the payload), parity checked against libfec over the symbols the test
// builds itself. Edge frames first: k = 1, m = k, k + m = 255, one-byte and 1356-byte symbols.
TEST_F(FecFrames, FrameParityEqualsLibfecInBothSymbolShapes)
{
    std::mt19937 rng(31);
    struct frame_case {
        uint16_t k;
        uint8_t ratio;
        size_t min_len, max_len;
    };
    // Case 1 is odd and therefore H.265, so its 1354-byte payload becomes a 1356-byte symbol.
    // Cases 3 and 4 are the ones expected to fill a 255-packet codeword.
    std::vector<frame_case> cases = {{1, 1, 1, 1},     {1, 1, 1354, 1354}, {8, 1, 3, 9},
                                     {191, 3, 1, 4},   {203, 4, 2, 2},     {10, 3, 1356, 1356}};
    for (int i = 0; i < 10000; ++i) cases.push_back({(uint16_t)(1 + rng() % 30), (uint8_t)(1 + rng() % 4), 1, 40});
    for (size_t c = 0; c < cases.size(); ++c) {
        const frame_case &fc = cases[c];
        // Even cases use the generic shape and odd cases H.265. Rotation cycles through 0 to 3, so
        // both header sizes appear in each shape.
        const bool generic = c % 2 == 0;
        const RtpPacketHdr_t h = header(generic ? RTP_PT_GENERIC_JPEG : RTP_PT_H265, (uint32_t)rng(), (uint8_t)(c % 4));
        std::vector<bytes> payloads(fc.k);
        for (auto &p : payloads) {
            // The payload length is uniform in [min_len, max_len].
            p.resize(fc.min_len + rng() % (fc.max_len - fc.min_len + 1));
            for (auto &b : p) b = (uint8_t)rng();
        }
        uint32_t count = fc.k;
        quon_bytes_t *pkts = media_packets(h, payloads, generic ? 0x02 : -1);
        fec_info_t info{0, count, count, kRsfec};
        ASSERT_EQ(FecEncode(&h, fc.ratio, &pkts, &count, &info), 0);
        // m comes from the same fec_num_cal that the table test pins, so this test checks layout
        // and parity only.
        const int m = (int)fec_num_cal(fc.ratio, fc.k);
        ASSERT_EQ(count, (uint32_t)(fc.k + m));
        if (c == 3 || c == 4) {
            EXPECT_EQ(count, 255u) << "a full codeword";
        }
        if (m > 0) {
            std::vector<bytes> symbols;
            size_t len = 0;
            for (const auto &p : payloads) {
                bytes sym;
                // In the H.265 shape each symbol starts with its payload length as 16-bit
                // little-endian. For a 300-byte payload that prefix is 2C 01.
                if (!generic) sym = {(uint8_t)p.size(), (uint8_t)(p.size() >> 8)};
                sym.insert(sym.end(), p.begin(), p.end());
                len = std::max(len, sym.size());
                symbols.push_back(sym);
            }
            // Shorter symbols are zero-padded up to the longest one, which sets the FEC payload
            // length.
            for (auto &sym : symbols) sym.resize(len, 0);
            const auto expected = libfec_parity(symbols, m, len);
            // In the generic shape two bytes sit between the RTP header and the parity: the FEC
            // count and the flag byte.
            const size_t skip = h.payload_offset_ + (generic ? 2 : 0);
            for (int i = 0; i < m; ++i) {
                const bytes pkt = packet(pkts[fc.k + i]);
                ASSERT_EQ(pkt.size(), skip + len);
                ASSERT_EQ(bytes(pkt.begin() + (long)skip, pkt.end()), expected[i]) << "frame " << c << " parity " << i;
                if (generic) {
                    // The byte right after the header equals m in the generic shape.
                    ASSERT_EQ(pkt[h.payload_offset_], m);
                }
            }
        }
        helper_free_bytes_array(pkts, count);
    }
}

// A frame goes through the encoder, the frame queue (losing some packets), the parser and the decoder, and is
// regrouped; every loss pattern of up to m packets gives the frame back.
struct RoundTrip {
    // The wire holds media packets 0..k-1, then FEC packets k..k+m-1, in send order.
    std::vector<bytes> wire;  // media + FEC packets
    int k = 0, m = 0;
};

RoundTrip encode_frame(const RtpPacketHdr_t &h, const std::vector<bytes> &payloads, int generic_first, uint8_t ratio)
{
    RoundTrip rt;
    uint32_t count = (uint32_t)payloads.size();
    quon_bytes_t *pkts = FecFrames::media_packets(h, payloads, generic_first);
    fec_info_t info{0, count, count, kRsfec};
    EXPECT_EQ(FecEncode(&h, ratio, &pkts, &count, &info), 0);
    // k and m are read back from info, so they reflect what FecEncode actually produced.
    rt.k = (int)info.med_pkt_num;
    rt.m = (int)info.fec_pkt_num;
    // The packets are copied out before the array is freed, so wire owns its bytes.
    for (uint32_t i = 0; i < count; ++i) rt.wire.push_back(FecFrames::packet(pkts[i]));
    helper_free_bytes_array(pkts, count);
    return rt;
}

bytes receive(const RoundTrip &rt, unsigned lost_mask, uint8_t codec, PACKETIZER_TYPE type)
{
    // One stream object is reused across calls, re-initialised on entry and finalised before
    // returning.
    static user_video_stream stream;
    video_stream_init(&stream, 0, nullptr, nullptr, nullptr);
    const huro_ts_t now = 1000;
    video_frame *frame = nullptr;
    for (int i = 0; i < rt.k + rt.m; ++i) {
        // Bit i of lost_mask drops wire packet i, covering media and FEC alike.
        if (lost_mask & (1u << i)) continue;
        video_test::packet_spec p;
        p.frame_seq = 7;
        // seq is 500 + i, and subseq is the packet's index within the frame. n_pkts and the
        // reserved field tell the stream that m of the packets are Reed-Solomon FEC.
        p.seq = (uint16_t)(500 + i);
        p.subseq = (uint16_t)i;
        p.n_pkts = (uint16_t)(rt.k + rt.m);
        p.codec = codec;
        p.reserved = video_test::reserved_rsfec((uint16_t)rt.m);
        video_test::video_packet v(p, rt.wire[i]);
        // Only the last non-null return is kept, so frame is the stream's answer after the final
        // surviving packet.
        frame = video_stream_insert_video_packet(&stream, &v.v, false, &now);
    }
    bytes out;
    video_frame parsed{}, decoded{};
    // An empty result means any stage failed: no frame was assembled, parsing failed, FecDecode
    // returned other than k, or regrouping gave nothing.
    if (frame != nullptr && video_frame_parse_payload(frame, &parsed) == 0) {
        if (FecDecode(&parsed, &decoded) == rt.k) {
            size_t size = 0;
            uint8_t *data = video_frame_regroup_pkts(&decoded, type, &size);
            // The comma joins copying the regrouped bytes with freeing the buffer the regroup call
            // allocated.
            if (data) out.assign(data, data + size), huro_free(data);
            video_frame_parsed_free(&decoded);
        }
        video_frame_parsed_free(&parsed);
    }
    video_stream_fini(&stream);
    return out;
}

TEST_F(FecFrames, TenH264PacketsAtRatioThreeSurviveAnyFourLosses)
{
    std::mt19937 rng(1);
    std::vector<bytes> payloads;
    bytes annexb;
    for (int j = 0; j < 10; ++j) {
        bytes nal(100 + rng() % 900);
        // Bytes drawn from 1 to 255 keep zeros out of the NAL bodies, and byte 0 is set to 0x41.
        for (auto &b : nal) b = (uint8_t)(1 + rng() % 255);
        nal[0] = 0x41;
        payloads.push_back(nal);
        // The expected output is each NAL behind a 00 00 00 01 start code, in packet order.
        annexb.insert(annexb.end(), {0, 0, 0, 1});
        annexb.insert(annexb.end(), nal.begin(), nal.end());
    }
    const RoundTrip rt = encode_frame(header(RTP_PT_H264, 1234), payloads, -1, 3);
    ASSERT_EQ(rt.k, 10);
    // Ratio 3 on 10 media packets gives 4 FEC packets, 14 on the wire.
    ASSERT_EQ(rt.m, 4);
    EXPECT_EQ(rt.wire[10][1], 45);
    int patterns = 0;
    for (unsigned mask = 0; mask < (1u << 14); ++mask) {
        // All masks with up to 2 losses are kept, while those with 3 or 4 losses are kept only
        // when divisible by 3, which samples the larger sets.
        if (__builtin_popcount(mask) > 4 || (mask % 3 != 0 && __builtin_popcount(mask) > 2)) continue;
        ASSERT_EQ(receive(rt, mask, 2, PACKETIZER_TYPE_H264), annexb) << "mask " << mask;
        ++patterns;
    }
    EXPECT_GT(patterns, 300);
    // Mask 0x1F drops packets 0 to 4, five losses against four FEC packets.
    EXPECT_TRUE(receive(rt, 0x1F, 2, PACKETIZER_TYPE_H264).empty());  // five lost: cannot be rebuilt
}

TEST_F(FecFrames, GenericFrameRebuildsWithPadding)
{
    // Five equal shares, the last padded with 3 bytes of value 3.
    std::vector<bytes> payloads(5, bytes(40));
    bytes frame;
    std::mt19937 rng(2);
    for (int j = 0; j < 5; ++j) {
        for (auto &b : payloads[j]) b = (uint8_t)rng();
        if (j == 4) std::fill(payloads[j].end() - 3, payloads[j].end(), 3);
        frame.insert(frame.end(), payloads[j].begin(), payloads[j].end() - (j == 4 ? 3 : 0));
    }
    const RoundTrip rt = encode_frame(header(RTP_PT_GENERIC, 9), payloads, 0x03, 3);
    // Ratio 3 on 5 media packets gives 2 FEC packets, at wire indexes 5 and 6.
    ASSERT_EQ(rt.m, 2);
    // With rotation 0 the header is 12 bytes, so byte 12 is the first after it.
    EXPECT_EQ(rt.wire[5][12], 2);     // FEC count
    EXPECT_EQ(rt.wire[5][13], 0x01);  // key frame
    // The masks are: nothing lost, media 3 lost, media 0 and 4 lost, and media 4 plus FEC 6 lost.
    for (unsigned mask : {0u, 1u << 3, (1u << 0) | (1u << 4), (1u << 4) | (1u << 6)})
        EXPECT_EQ(receive(rt, mask, 6, PACKETIZER_TYPE_GENERIC), frame) << mask;
}

// Frames a peer could send that the decoder must refuse without touching memory outside its rows.
TEST_F(FecFrames, DecodeRefusesImpossibleFrames)
{
    struct refusal {
        const char *what;
        uint16_t n_pkts, n_fec;
        size_t view;
    } cases[] = {
        {"m > k", 5, 3, 10},
        {"k + m > 255", 300, 100, 10},
        {"symbol + 2 > 1400", 4, 1, 1399},
        {"no FEC packets at all", 4, 4, 10},
    };
    for (const auto &c : cases) {
        video_frame f{};
        f.n_pkts_total = c.n_pkts;
        f.n_pkts_fec = c.n_fec;
        f.n_pkts_media = (uint16_t)(c.n_pkts - c.n_fec);
        f.n_pkts_received = f.n_pkts_media;
        f.reserved = video_test::reserved_rsfec(c.n_fec);
        f.protocol_version = 10;
        f.codec = 2;
        std::vector<quon_bytes_t> views(c.n_pkts);
        bytes data(c.view, 0x11);
        // Slot 0 is always left empty as a lost media packet, and slots 1 up to n_pkts_media are
        // filled. In the last case the media count is 0, so every slot stays empty.
        for (uint16_t i = 1; i <= f.n_pkts_media && i < c.n_pkts; ++i) views[i] = quon_bytes_t{(uint16_t)c.view, 0, data.data()};
        f.pkts = views.data();
        video_frame out{};
        // Each case must return -1: 300 - 100 gives k = 200 with k + m = 300, and a 1399-byte view
        // plus its 2-byte prefix exceeds 1400.
        EXPECT_EQ(FecDecode(&f, &out), -1) << c.what;
    }
}

TEST_F(FecFrames, ForgedLengthPrefixIsRefused)
{
    // k = 2, m = 1; media 0 lost; the parity is forged so that the rebuilt length prefix exceeds the symbol.
    video_frame f{};
    f.n_pkts_total = 3;
    f.n_pkts_fec = 1;
    f.n_pkts_media = 2;
    f.n_pkts_received = 2;
    f.reserved = video_test::reserved_rsfec(1);
    f.protocol_version = 10;
    f.codec = 2;
    bytes media1 = {0x41, 0x42};
    // Row 1 = [02 00 41 42]; want row 0 = [FF 00 ..]: p = 2*d0 ^ 4*d1.
    bytes d1 = {0x02, 0x00, 0x41, 0x42}, d0 = {0xFF, 0x00, 0x00, 0x00}, parity(4);
    for (int b = 0; b < 4; ++b) parity[b] = rs::gf_mul(2, d0[b]) ^ rs::gf_mul(4, d1[b]);
    // View 0 is empty and counts as lost. Media 1 carries only its 2 payload bytes, and the parity
    // carries the 4-byte symbol.
    quon_bytes_t views[3] = {{}, {2, 0, media1.data()}, {4, 0, parity.data()}};
    f.pkts = views;
    video_frame out{};
    EXPECT_EQ(FecDecode(&f, &out), -1);
}

}  // namespace

// test-labels: kcp
// The KCP engine with injected time: wire bytes, the send/input result tables, windows, fast retransmission and
// congestion states, the timers (round-trip estimator, segment back-off, window probes, update resync), and two
// engines over the link emulator.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "kcp_fixture.h"
#include "kcp_pair.h"

namespace {

using rdt_test::Bytes;
using rdt_test::CapturedKcp;
using rdt_test::Seg;

// Conversation id used by push, ack and every CapturedKcp built here; the CapturedKcp default has
// the same value, so segments match engines made either way.
constexpr uint32_t kConv = 0x11223344;

// Turns pairs of hex digits into bytes and skips spaces, so golden datagrams can be written
// grouped by field. The text must hold whole digit pairs, with spaces only between pairs.
Bytes hex(const char *text)
{
    Bytes out;
    for (const char *p = text; p[0] != '\0';) {
        if (p[0] == ' ') {
            p++;
            continue;
        }
        // Each pair is parsed in base 16, so "1f" gives 31, and the result is stored as one char.
        out.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// Builds a data segment for kConv. By default it carries a one-byte payload "x" and timestamp 0,
// and una, frg and wnd keep the Seg defaults.
Seg push(uint32_t sn, const std::string &data = "x", uint32_t ts = 0)
{
    Seg s;
    s.conv = kConv;
    s.cmd = IKCP_CMD_PUSH;
    s.sn = sn;
    s.ts = ts;
    s.data = data;
    return s;
}

// Builds an acknowledgement of sn. ts is the echoed send time: RoundTripEstimatorSequence sends
// now minus rtt here and expects that rtt in the estimator. una is the cumulative point.
Seg ack(uint32_t sn, uint32_t ts, uint32_t una = 0)
{
    Seg s;
    s.conv = kConv;
    s.cmd = IKCP_CMD_ACK;
    s.sn = sn;
    s.ts = ts;
    s.una = una;
    return s;
}

TEST(KcpWire, FirstTransmissionAndResendGoldenBytes)
{
    CapturedKcp k;
    // msgtype goes into byte 2 of each segment, next to the retransmission bit that the resend
    // below sets.
    k->msgtype = 1;
    ikcp_nodelay(k.get(), 0, 20, 0, 1);
    ASSERT_EQ(ikcp_send(k.get(), "abc", 3), 0);
    // Congestion control is off (last nodelay argument 1), so the first flush already transmits.
    // In FirstFlushSendsNothingAndOpensTheWindowToTwo it is on, and the first flush sends nothing.
    ikcp_update(k.get(), 1000);
    ASSERT_EQ(k.sent.size(), 1u);
    EXPECT_EQ(k.sent[0], hex("01 00 01 00 11223344 51 00 0080 000003e8 00000000 00000000 00000003 616263"));
    k.sent.clear();

    ikcp_update(k.get(), 1220); /* resend time is 1000 + rto 200 + rto/8 */
    EXPECT_TRUE(k.sent.empty());
    ikcp_update(k.get(), 1240); /* the next flush after 1225 */
    ASSERT_EQ(k.sent.size(), 1u);
    EXPECT_EQ(k.sent[0], hex("01 00 11 00 11223344 51 00 0080 000004d8 00000000 00000000 00000003 616263"));
    // Both transmissions count in send_pkts; only the second counts in send_retx_pkts.
    EXPECT_EQ(k->stat.send_retx_pkts, 1u);
    EXPECT_EQ(k->stat.send_pkts, 2u);
    EXPECT_EQ(k->xmit, 1u);
}

TEST(KcpWire, AcknowledgementGoldenBytes)
{
    CapturedKcp k;
    // The acknowledgement is only queued on input; nothing goes out until the flush in the update
    // at 2000.
    ASSERT_EQ(k.input(encode(push(0, "abc", 1000))), 0);
    ikcp_update(k.get(), 2000);
    ASSERT_EQ(k.sent.size(), 1u);
    /* window 127: one segment waits in the receive queue; una 1: the next expected segment */
    EXPECT_EQ(k.sent[0], hex("01 00 00 00 11223344 52 00 007f 000003e8 00000000 00000001 00000000"));
}

TEST(KcpWire, RetransmittedSegmentsCountOnInput)
{
    CapturedKcp k;
    Seg s = push(0);
    // 0x11 sets the retransmission bit 0x10 together with msgtype 1. Only this segment is counted
    // in recv_retx_pkts, while recv_pkts counts both.
    s.type_byte = 0x11;
    ASSERT_EQ(k.input(encode(s)), 0);
    ASSERT_EQ(k.input(encode(push(1))), 0);
    EXPECT_EQ(k->stat.recv_retx_pkts, 1u);
    EXPECT_EQ(k->stat.recv_pkts, 2u);
}

TEST(KcpSend, FragmentLimitAndQueueLimit)
{
    CapturedKcp k;
    // ikcp_send splits a message into mss-sized fragments, and 127 fragments is the most it
    // accepts.
    const int mss = static_cast<int>(k->mss);
    std::vector<char> big(static_cast<size_t>(127 * mss + 1), 'a');
    // 127 * mss + 1 bytes would need 128 fragments. The send is refused with -3 before anything is
    // queued.
    EXPECT_EQ(ikcp_send(k.get(), big.data(), 127 * mss + 1), -3);
    EXPECT_EQ(k->nsnd_que, 0u);
    EXPECT_EQ(ikcp_send(k.get(), big.data(), 127 * mss), 0);
    EXPECT_EQ(k->nsnd_que, 127u);
    // A negative length is refused with -1.
    EXPECT_EQ(ikcp_send(k.get(), big.data(), -1), -1);
    // A zero-length send still queues one segment, so the queue holds 127 + 1.
    EXPECT_EQ(ikcp_send(k.get(), nullptr, 0), 0); /* one empty segment */
    EXPECT_EQ(k->nsnd_que, 128u);
    // input_pkts counts queued segments, while input_bytes counts only payload bytes, so the empty
    // segment adds nothing to it.
    EXPECT_EQ(k->stat.input_pkts, 128u);
    EXPECT_EQ(k->stat.input_bytes, static_cast<uint32_t>(127 * mss));

    CapturedKcp q;
    q->nsnd_que_max = 4096;
    for (int i = 0; i < 4095; i++) ASSERT_EQ(ikcp_send(q.get(), "m", 1), 0);
    // mss + 1 bytes need two segments, but only one of the 4096 slots is free. The send fails with
    // -4 and queues neither segment.
    EXPECT_EQ(ikcp_send(q.get(), big.data(), mss + 1), -4);
    EXPECT_EQ(q->nsnd_que, 4095u);
    // One full mss fits in a single segment and fills the queue exactly.
    EXPECT_EQ(ikcp_send(q.get(), big.data(), mss), 0);
    EXPECT_EQ(q->nsnd_que, 4096u);
    EXPECT_EQ(ikcp_send(q.get(), "m", 1), -4);
}

TEST(KcpSend, FragmentsCountDown)
{
    CapturedKcp k;
    ikcp_nodelay(k.get(), 0, 20, 0, 1);
    // 2 * mss + 5 bytes make three fragments: two full ones and a tail of 5.
    std::vector<char> msg(k->mss * 2 + 5, 'z');
    ASSERT_EQ(ikcp_send(k.get(), msg.data(), static_cast<int>(msg.size())), 0);
    ikcp_update(k.get(), 0);
    auto segs = k.take();
    ASSERT_EQ(segs.size(), 3u);
    // frg counts down to 0, so the first fragment tells how many more follow.
    EXPECT_EQ(segs[0].frg, 2);
    EXPECT_EQ(segs[1].frg, 1);
    EXPECT_EQ(segs[2].frg, 0);
    EXPECT_EQ(segs[2].data.size(), 5u);
}

// One row of the input table: a datagram and the value ikcp_input is expected to return for it on
// a fresh engine.
struct InputCase {
    const char *name;
    Bytes datagram;
    int result;
};

TEST(KcpInput, ResultTable)
{
    Seg wrong_conv = push(0);
    wrong_conv.conv = kConv + 1;
    Seg long_len = push(0, "12345");
    // The declared length is 6, but only 5 payload bytes follow.
    long_len.len_field = 6;
    Seg negative_len = push(0, "12345");
    // Only the top bit is set, so a signed 32-bit reading of this length is negative.
    negative_len.len_field = 0x80000000u;
    Seg cmd80 = push(0);
    cmd80.cmd = 80;
    Seg cmd85 = push(0);
    cmd85.cmd = 85;
    Seg wins = push(0, "");
    wins.cmd = IKCP_CMD_WINS;
    // 27 bytes is one short of the 28-byte header that encode writes. A short tail after a good
    // segment is ignored and still gives 0.
    const InputCase cases[] = {
        {"27 bytes", Bytes(27, 0), -1},
        {"other conversation", encode(wrong_conv), -1},
        {"len beyond the datagram", encode(long_len), -2},
        {"negative len", encode(negative_len), -2},
        {"cmd 80", encode(cmd80), -3},
        {"cmd 85", encode(cmd85), -3},
        {"window tell", encode(wins), 0},
        {"good segment, then a short tail", rdt_test::concat({encode(push(0)), Bytes(27, 0)}), 0},
    };
    for (const auto &c : cases) {
        // Each row gets a fresh engine, so state left by one row cannot change the next result.
        CapturedKcp k(kConv);
        EXPECT_EQ(k.input(c.datagram), c.result) << c.name;
    }
    CapturedKcp k(kConv);
    // Null data is refused with -1, even though a length is given.
    EXPECT_EQ(ikcp_input(k.get(), nullptr, 100), -1);
}

TEST(KcpInput, StopsAtTheFirstBadSegmentKeepingEarlierOnes)
{
    CapturedKcp k(kConv);
    Seg bad = push(1);
    bad.cmd = 85;
    // The first segment is processed, the bad one ends the call with -3, and sn 2 is never read.
    EXPECT_EQ(k.input(rdt_test::concat({encode(push(0, "first")), encode(bad), encode(push(2))})), -3);
    // sn 0 was in order, so it moved straight to the receive queue. The receive buffer stays empty
    // because sn 2 never arrived.
    EXPECT_EQ(k->nrcv_que, 1u);
    EXPECT_EQ(k->nrcv_buf, 0u);
}

TEST(KcpInput, ReceiveWindowEdges)
{
    CapturedKcp k(kConv);
    // The first update starts the flush schedule; clearing sent drops whatever that flush
    // produced, so later takes see only acks.
    ikcp_update(k.get(), 0);
    k.sent.clear();

    ASSERT_EQ(k.input(encode(push(128))), 0); /* rcv_nxt + rcv_wnd: outside */
    // A segment outside the window is dropped without an ack, so the flush has nothing to send.
    ikcp_update(k.get(), 100);
    EXPECT_TRUE(k.take().empty());
    EXPECT_EQ(k->nrcv_buf, 0u);

    ASSERT_EQ(k.input(encode(push(127))), 0); /* last inside */
    // sn 0 is in order, so it moves to the queue and rcv_nxt becomes 1. sn 127 waits in the buffer
    // for the gap.
    ASSERT_EQ(k.input(encode(push(0))), 0);
    ikcp_update(k.get(), 200);
    auto acks = k.take();
    ASSERT_EQ(acks.size(), 2u);
    // Acks go out in the order the segments arrived.
    EXPECT_EQ(acks[0].sn, 127u);
    EXPECT_EQ(acks[1].sn, 0u);
    EXPECT_EQ(k->rcv_nxt, 1u);
    EXPECT_EQ(k->nrcv_buf, 1u);
    EXPECT_EQ(k->nrcv_que, 1u);

    ASSERT_EQ(k.input(encode(push(0))), 0);   /* below rcv_nxt: acknowledged, dropped */
    // Both repeats are acked again so the sender can stop resending, but neither changes the
    // buffer or the queue.
    ASSERT_EQ(k.input(encode(push(127))), 0); /* duplicate inside: acknowledged again, dropped */
    ikcp_update(k.get(), 300);
    acks = k.take();
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].cmd, IKCP_CMD_ACK);
    EXPECT_EQ(k->nrcv_buf, 1u);
    EXPECT_EQ(k->nrcv_que, 1u);
}

TEST(KcpInput, SegmentsNoHonestSenderMakesAreDroppedUnacknowledged)
{
    CapturedKcp k(kConv);
    ikcp_update(k.get(), 0);
    // The payload is one byte over mss.
    ASSERT_EQ(k.input(encode(push(0, std::string(k->mss + 1, 'o')))), 0);
    Seg many_fragments = push(1);
    many_fragments.frg = 128; /* a message the 128-segment receive window could never complete */
    ASSERT_EQ(k.input(encode(many_fragments)), 0);
    ikcp_update(k.get(), 100);
    EXPECT_TRUE(k.take().empty());
    // Both segments are counted in rcv_seg_dropped; neither is acked or stored.
    EXPECT_EQ(k->rcv_seg_dropped, 2u);
    EXPECT_EQ(k->nrcv_buf + k->nrcv_que, 0u);

    // A payload of exactly mss is still accepted.
    ASSERT_EQ(k.input(encode(push(0, std::string(k->mss, 'o')))), 0);
    EXPECT_EQ(ikcp_peeksize(k.get()), static_cast<int>(k->mss));
}

TEST(KcpRecv, ResultsPeekAndReassembly)
{
    CapturedKcp k(kConv);
    char buf[16];
    // -1 means the receive queue is empty.
    EXPECT_EQ(ikcp_recv(k.get(), buf, sizeof(buf)), -1);
    Seg first = push(0, "hello ");
    first.frg = 1;
    ASSERT_EQ(k.input(encode(first)), 0);
    // sn 0 has frg 1, so the message waits for its last fragment. Until then peeksize gives -1 and
    // recv gives -2.
    EXPECT_EQ(ikcp_peeksize(k.get()), -1);
    EXPECT_EQ(ikcp_recv(k.get(), buf, sizeof(buf)), -2);
    ASSERT_EQ(k.input(encode(push(1, "world"))), 0);
    EXPECT_EQ(ikcp_peeksize(k.get()), 11);
    // -3 means the buffer is smaller than the whole message: 10 < 11.
    EXPECT_EQ(ikcp_recv(k.get(), buf, 10), -3);
    // A negative length asks for a peek, and its absolute value, 16, is the buffer size. The size
    // is returned and both fragments stay queued.
    EXPECT_EQ(ikcp_recv(k.get(), buf, -16), 11); /* peek keeps it */
    EXPECT_EQ(k->nrcv_que, 2u);
    EXPECT_EQ(ikcp_recv(k.get(), buf, sizeof(buf)), 11);
    EXPECT_EQ(std::string(buf, 11), "hello world");
    EXPECT_EQ(k->nrcv_que, 0u);
    EXPECT_EQ(ikcp_recv(k.get(), nullptr, 0), -1);
}

TEST(KcpRecv, FullQueueDrainedAsksForAWindowTell)
{
    CapturedKcp k(kConv);
    ikcp_update(k.get(), 0);
    // All 128 arrive in order and fill the queue, so the last ack advertises a window of 0.
    for (uint32_t sn = 0; sn < 128; sn++) ASSERT_EQ(k.input(encode(push(sn))), 0);
    ikcp_update(k.get(), 100);
    auto segs = k.take();
    ASSERT_FALSE(segs.empty());
    EXPECT_EQ(segs.back().wnd, 0u);
    char buf[4];
    // recv frees one slot, so the engine sets the ask-tell probe and the next flush sends a
    // window-tell segment advertising 1.
    ASSERT_EQ(ikcp_recv(k.get(), buf, sizeof(buf)), 1);
    EXPECT_EQ(k->probe, static_cast<uint32_t>(IKCP_ASK_TELL));
    ikcp_update(k.get(), 200);
    segs = k.take();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].cmd, IKCP_CMD_WINS);
    EXPECT_EQ(segs[0].wnd, 1u);
}

TEST(KcpCongestion, FirstFlushSendsNothingAndOpensTheWindowToTwo)
{
    CapturedKcp k(kConv);
    // Congestion control is on (last argument 0), with a fast-resend threshold of 2.
    ikcp_nodelay(k.get(), 0, 20, 2, 0);
    for (int i = 0; i < 3; i++) ASSERT_EQ(ikcp_send(k.get(), "m", 1), 0);
    ikcp_update(k.get(), 1000);
    EXPECT_TRUE(k.sent.empty());
    // The first flush sends nothing and sets cwnd to 2, so the next flush sends two of the three
    // queued segments.
    EXPECT_EQ(k->cwnd, 2u);
    ikcp_update(k.get(), 1020);
    EXPECT_EQ(k.take().size(), 2u);
}

/* Five segments in flight at 1020; at 1060 one datagram acknowledges the last three (rtt 40). */
void ack_later_three(CapturedKcp &k)
{
    for (int i = 0; i < 5; i++) ASSERT_EQ(ikcp_send(k.get(), "m", 1), 0);
    ikcp_update(k.get(), 1000);
    // cwnd is widened by hand so that all five segments go out in the 1020 flush.
    k->cwnd = 8;
    ikcp_update(k.get(), 1020);
    ASSERT_EQ(k.take().size(), 5u);
    ikcp_update(k.get(), 1060);
    // The acks echo ts 1020 and arrive at 1060, a 40 ms sample.
    ASSERT_EQ(k.input(rdt_test::concat({encode(ack(2, 1020)), encode(ack(3, 1020)), encode(ack(4, 1020))})), 0);
}

TEST(KcpCongestion, ThreeLaterAcksFastRetransmitIntoRecovery)
{
    CapturedKcp k(kConv);
    ikcp_nodelay(k.get(), 0, 20, 2, 0);
    ack_later_three(k);
    ASSERT_EQ(k->nsnd_buf, 2u);
    // Walks the intrusive snd_buf list. Each node is turned back into its IKCPSEG by subtracting
    // the offset of node.
    for (IQUEUEHEAD *p = k->snd_buf.next; p != &k->snd_buf; p = p->next) {
        auto *seg = reinterpret_cast<IKCPSEG *>(reinterpret_cast<char *>(p) - offsetof(IKCPSEG, node));
        // sn 0 and sn 1 are each passed by three later acks.
        EXPECT_EQ(seg->fastack, 3u) << seg->sn;
    }
    EXPECT_EQ(k->rx_srtt, 40);
    // Nothing changes the congestion state until the next flush acts on the fastack counts.
    EXPECT_EQ(k->congstate, CONGEST_SLOW_START);

    ikcp_update(k.get(), 1080);
    auto segs = k.take();
    // fastack 3 reaches the threshold 2, so both segments are resent with the retransmission bit.
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].sn, 0u);
    EXPECT_EQ(segs[0].type_byte & 0x10, 0x10);
    EXPECT_EQ(k->congstate, CONGEST_RECOVERY);
    // Recovery lasts until una reaches 5, one past the highest sequence number sent (4).
    EXPECT_EQ(k->recover_point, 5u);
    EXPECT_EQ(k->ssthresh, 32u); /* max(inflight 2, cwnd 8) / 2, raised to 32 */
    // cwnd opens to ssthresh plus 2 while recovery lasts.
    EXPECT_EQ(k->cwnd, 34u);
    EXPECT_EQ(k->stat.send_retx_pkts, 2u);

    /* Everything acknowledged: recovery ends at the recover point. */
    ASSERT_EQ(k.input(encode(ack(0, 1080, 5))), 0);
    EXPECT_EQ(k->congstate, CONGEST_AVOID);
    // When recovery ends, cwnd falls back to ssthresh.
    EXPECT_EQ(k->cwnd, 32u);
}

TEST(KcpCongestion, NoCongestionWindowNeverFastRetransmits)
{
    CapturedKcp k(kConv);
    // With congestion control off, repeated acks never trigger a resend; only the timeout does.
    ikcp_nodelay(k.get(), 0, 20, 2, 1);
    ack_later_three(k);
    for (int i = 0; i < 20; i++) ASSERT_EQ(k.input(encode(ack(4, 1060))), 0);
    for (uint32_t t = 1080; t < 1240; t += 20) {
        ikcp_update(k.get(), t);
        EXPECT_TRUE(k.take().empty()) << t;
    }
    ikcp_update(k.get(), 1260); /* the timeout, 1000 + 200 + 25, falls due */
    EXPECT_EQ(k.take().size(), 2u);
    // The timeout puts the engine back in slow start with cwnd 2, even though the helper had set
    // it to 8.
    EXPECT_EQ(k->congstate, CONGEST_SLOW_START);
    EXPECT_EQ(k->cwnd, 2u);
}

TEST(KcpCongestion, AvoidanceGrowsOneSegmentPerWindowOfAcks)
{
    CapturedKcp k(kConv);
    ikcp_nodelay(k.get(), 0, 20, 0, 1);
    // The send window is widened to 128 so all 64 segments go out in the first flush.
    ikcp_wndsize(k.get(), 128, 0);
    for (int i = 0; i < 64; i++) ASSERT_EQ(ikcp_send(k.get(), "m", 1), 0);
    ikcp_update(k.get(), 1000);
    ASSERT_EQ(k.take().size(), 64u);
    k->cwnd = 32;
    k->congstate = CONGEST_AVOID;
    Bytes acks;
    for (uint32_t sn = 0; sn < 32; sn++) {
        const Bytes one = encode(ack(sn, 1000));
        acks.insert(acks.end(), one.begin(), one.end());
    }
    // In avoidance, 32 acks against cwnd 32 add one segment and reset incr.
    ASSERT_EQ(k.input(acks), 0);
    EXPECT_EQ(k->cwnd, 33u);
    EXPECT_EQ(k->incr, 0u);
    // A single further ack only advances incr, since 33 acks are needed for the next step.
    ASSERT_EQ(k.input(encode(ack(32, 1000))), 0);
    EXPECT_EQ(k->cwnd, 33u);
    EXPECT_EQ(k->incr, 1u);
    EXPECT_EQ(k->congstate, CONGEST_AVOID);
}

TEST(KcpCongestion, WindowFollowsThePeersAdvertisement)
{
    CapturedKcp k(kConv);
    ikcp_nodelay(k.get(), 0, 20, 0, 0);
    for (int i = 0; i < 3; i++) ASSERT_EQ(ikcp_send(k.get(), "m", 1), 0);
    ikcp_update(k.get(), 1000);
    ikcp_update(k.get(), 1020);
    Seg a = ack(0, 1020, 1);
    a.wnd = 1;
    // The peer advertises a window of 1, so rmt_wnd and cwnd both drop to 1.
    ASSERT_EQ(k.input(encode(a)), 0);
    EXPECT_EQ(k->rmt_wnd, 1u);
    EXPECT_EQ(k->cwnd, 1u);
}

// One rtt sample, and the estimator state expected after it.
struct RttCase {
    int32_t rtt, srtt, rttval, rto;
};

TEST(KcpTimers, RoundTripEstimatorSequence)
{
    // The rows fit srtt = (7 * srtt + rtt) / 8 and rttval = (3 * rttval + |rtt - srtt|) / 4, with
    // rto = srtt + 4 * rttval. Row two: (700 + 200) / 8 = 112, (150 + 100) / 4 = 62, rto = 112 +
    // 248 = 360. The last row is capped at 20000.
    const RttCase cases[] = {
        {100, 100, 50, 300}, {200, 112, 62, 360}, {50, 104, 62, 352}, {10, 92, 70, 372}, {30000, 3830, 7529, 20000},
    };
    CapturedKcp k(kConv);
    uint32_t now = 5000;
    ikcp_update(k.get(), now);
    for (const auto &c : cases) {
        // Each sample comes 100 s later. An ack for sn 999, which was never sent, still feeds the
        // estimator.
        now += 100000;
        ikcp_update(k.get(), now);
        // The sample enters through the echoed ts, which is now minus rtt.
        ASSERT_EQ(k.input(encode(ack(999, now - static_cast<uint32_t>(c.rtt)))), 0);
        EXPECT_EQ(k->rx_srtt, c.srtt) << c.rtt;
        EXPECT_EQ(k->rx_rttval, c.rttval) << c.rtt;
        EXPECT_EQ(k->rx_rto, c.rto) << c.rtt;
    }

    CapturedKcp fast(kConv);
    ikcp_nodelay(fast.get(), 1, 10, 2, 1);
    ikcp_update(fast.get(), 5000);
    ASSERT_EQ(fast.input(encode(ack(999, 4999))), 0);
    EXPECT_EQ(fast->rx_rto, IKCP_RTO_NDL); /* 1 + interval 10, raised to the no-delay minimum */
}

TEST(KcpTimers, ForgedTimeStampsCannotOverflowTheEstimator)
{
    CapturedKcp k(kConv);
    // With now at 0x80000000 and ts 1, the sample is about 2^31 ms.
    ikcp_update(k.get(), 0x80000000u);
    for (int i = 0; i < 4; i++) ASSERT_EQ(k.input(encode(ack(999, 1))), 0);
    // rto clamps to its maximum, and srtt stays positive after four such samples.
    EXPECT_EQ(k->rx_rto, IKCP_RTO_MAX);
    EXPECT_GT(k->rx_srtt, 0);
}

// Sends one segment and steps time by 10 ms. It returns each time a copy goes out and checks that
// only the first copy lacks the retransmission bit.
std::vector<uint32_t> send_times(int nodelay, uint32_t until)
{
    CapturedKcp k(kConv);
    ikcp_nodelay(k.get(), nodelay, 10, 0, 1);
    EXPECT_EQ(ikcp_send(k.get(), "m", 1), 0);
    std::vector<uint32_t> times;
    for (uint32_t t = 0; t <= until; t += 10) {
        ikcp_update(k.get(), t);
        for (const auto &s : k.take()) {
            EXPECT_EQ((s.type_byte & 0x10) != 0, !times.empty()) << t;
            times.push_back(t);
        }
    }
    return times;
}

TEST(KcpTimers, SegmentTimeoutBackOff)
{
    /* normal mode doubles (by max(rto, rx_rto)) up to 20 s; the first wait adds rto / 8 */
    EXPECT_EQ(send_times(0, 70000),
              (std::vector<uint32_t>{0, 230, 630, 1430, 3030, 6230, 12630, 25430, 45430, 65430}));
    /* no-delay mode grows by half */
    const auto fast = send_times(1, 1700);
    // No-delay mode waits 200, 300, 450 and then 675 ms; the last wait lands at 1625, which the 10
    // ms step rounds up to 1630.
    EXPECT_EQ(fast, (std::vector<uint32_t>{0, 200, 500, 950, 1630}));
}

TEST(KcpTimers, DeadLinkOnlyMarksTheState)
{
    CapturedKcp k(kConv);
    ikcp_nodelay(k.get(), 0, 100, 0, 1);
    ASSERT_EQ(ikcp_send(k.get(), "m", 1), 0);
    uint32_t t = 0;
    // Updates until state is set to 0xFFFFFFFF, which happens after IKCP_DEADLINK transmissions.
    for (; k->state == 0; t += 100) ikcp_update(k.get(), t);
    EXPECT_EQ(k->state, 0xFFFFFFFFu);
    EXPECT_EQ(k->stat.send_pkts, static_cast<uint32_t>(IKCP_DEADLINK));
    k.sent.clear();
    for (const uint32_t end = t + 20000; t <= end; t += 100) ikcp_update(k.get(), t);
    // The engine keeps resending after the dead-link mark; with waits capped at 20 s, 20 s brings
    // one more copy.
    EXPECT_EQ(k.take().size(), 1u); /* still retransmitted */
}

TEST(KcpTimers, WindowProbeBackOff)
{
    CapturedKcp k(kConv);
    Seg closed = push(0, "");
    closed.cmd = IKCP_CMD_WINS;
    closed.wnd = 0;
    // A window tell of 0 from the peer closes the send window, and the engine starts probing with
    // window-ask segments.
    ASSERT_EQ(k.input(encode(closed)), 0);
    std::vector<uint32_t> waits;
    for (uint32_t t = 0; t <= 700000; t += 100) {
        ikcp_update(k.get(), t);
        for (const auto &s : k.take())
            if (s.cmd == IKCP_CMD_WASK) waits.push_back(k->probe_wait);
    }
    ASSERT_GE(waits.size(), 9u);
    waits.resize(9);
    EXPECT_EQ(waits,
              (std::vector<uint32_t>{10500, 15750, 23625, 35437, 53155, 79732, 119598, 120000, 120000}));
}

TEST(KcpTimers, UpdateResyncsTenSecondsAway)
{
    CapturedKcp k(kConv);
    ikcp_nodelay(k.get(), 0, 20, 0, 1);
    ikcp_update(k.get(), 1000);
    // The next flush is due one interval after the update.
    EXPECT_EQ(k->ts_flush, 1020u);
    ikcp_update(k.get(), 11020); /* 10 s ahead */
    // A jump of 10 s or more resyncs the schedule to now + interval instead of catching up flush
    // by flush.
    EXPECT_EQ(k->ts_flush, 11040u);

    ASSERT_EQ(ikcp_send(k.get(), "m", 1), 0);
    ikcp_update(k.get(), 11040 - 9999); /* behind, but not by 10 s: waits */
    EXPECT_TRUE(k.sent.empty());
    EXPECT_EQ(k->ts_flush, 11040u);
    ikcp_update(k.get(), 11040 - 10001); /* far behind: flushes and restarts the schedule */
    EXPECT_EQ(k.sent.size(), 1u);
    // Being far behind also resyncs: the flush runs and the next one is set to now + 20.
    EXPECT_EQ(k->ts_flush, 11040u - 10001u + 20u);
}

TEST(KcpSettings, MtuNodelayAndWindows)
{
    CapturedKcp k(kConv);
    // An MTU of 49 is refused with -1.
    EXPECT_EQ(ikcp_setmtu(k.get(), 49), -1);
    EXPECT_EQ(ikcp_setmtu(k.get(), 498), 0);
    // 498 minus the 28-byte header gives an mss of 470, and rcv_seg_max follows the mss.
    EXPECT_EQ(k->mss, 470u);
    EXPECT_EQ(k->rcv_seg_max, 470u);
    ikcp_nodelay(k.get(), 1, 1, 2, 1);
    // An interval of 1 is raised to 10, and no-delay mode switches the minimum rto to
    // IKCP_RTO_NDL.
    EXPECT_EQ(k->interval, 10u);
    EXPECT_EQ(k->rx_minrto, IKCP_RTO_NDL);
    ikcp_nodelay(k.get(), 0, 9000, -1, -1);
    // An interval of 9000 is cut to 5000. The negative resend and nc arguments leave fastresend at
    // 2, as the previous call set it.
    EXPECT_EQ(k->interval, 5000u);
    EXPECT_EQ(k->rx_minrto, IKCP_RTO_MIN);
    EXPECT_EQ(k->fastresend, 2);
    ikcp_wndsize(k.get(), 64, 16);
    EXPECT_EQ(k->snd_wnd, 64u);
    // The send window takes 64 as given, but a receive window of 16 is raised to 128.
    EXPECT_EQ(k->rcv_wnd, 128u);
    EXPECT_EQ(ikcp_wndsize(nullptr, 1, 1), 0);
}

TEST(KcpSettings, BatchesIntoMtuSizedDatagrams)
{
    CapturedKcp k(kConv);
    ikcp_setmtu(k.get(), 100);
    ikcp_nodelay(k.get(), 0, 20, 0, 1);
    for (int i = 0; i < 5; i++) ASSERT_EQ(ikcp_send(k.get(), "0123456789", 10), 0);
    ikcp_update(k.get(), 0);
    // Each segment is 28 + 10 = 38 bytes. A third would make 114 > 100, so five segments go out as
    // 2, 2 and 1.
    ASSERT_EQ(k.sent.size(), 3u); /* 38 bytes a segment: two fit in 100 */
    EXPECT_EQ(k.sent[0].size(), 76u);
    EXPECT_EQ(k.sent[2].size(), 38u);
}

TEST(KcpAllocator, HooksServeEveryAllocation)
{
    // The counters are static so the captureless lambdas can reach them and still convert to plain
    // function pointers.
    static int allocations = 0;
    static int releases = 0;
    ikcp_allocator(
        [](size_t n) {
            allocations++;
            return malloc(n);
        },
        [](void *p) {
            releases++;
            free(p);
        });
    {
        CapturedKcp k(kConv);
        ASSERT_EQ(ikcp_send(k.get(), "abc", 3), 0);
        ASSERT_EQ(k.input(encode(push(0))), 0);
    }
    // Passing nulls restores the default allocator for the tests that follow.
    ikcp_allocator(nullptr, nullptr);
    EXPECT_GT(allocations, 3);
    // Releasing the engine frees every block the hooks allocated.
    EXPECT_EQ(allocations, releases);
}

/* ---- two engines over the emulated link ---- */

struct TransferCase {
    // Link parameters, passed to KcpPair in this order.
    const char *name;
    double loss;
    uint32_t delay_ms, jitter_ms;
    double duplicate;
};

class KcpTransfer : public ::testing::TestWithParam<TransferCase> {};

/* 10,000 messages of 1 B to 128 KiB (sizes log-uniform, so small and large ones both occur often) arrive in
 * order, intact, exactly once. */
TEST_P(KcpTransfer, TenThousandMessagesInOrderIntactOnce)
{
    const TransferCase &c = GetParam();
    // The link parameters, 1234 and kDataStream are passed to KcpPair as given.
    rdt_test::KcpPair pair({c.loss, c.delay_ms, c.jitter_ms, c.duplicate}, 1234, rdt_test::kDataStream);
    std::mt19937 rng(42);
    // Sizes are 2 raised to an exponent drawn from 0 to 17, so they span 1 to 131072.
    std::uniform_real_distribution<double> log_size(0.0, 17.0);
    constexpr uint32_t kMessages = 10000;
    std::vector<uint32_t> sizes(kMessages);
    for (auto &s : sizes) s = std::max<uint32_t>(1, std::min<uint32_t>(131072, static_cast<uint32_t>(std::exp2(log_size(rng)))));
    // The first two messages always hit the smallest and largest sizes.
    sizes[0] = 1;
    sizes[1] = 131072;

    std::vector<char> out, expected, in(131072);
    uint32_t sent = 0, received = 0;
    // The loop gives up after 24 h as read from pair.now().
    const uint32_t deadline = pair.now() + 24u * 3600u * 1000u;
    while (received < kMessages && pair.now() < deadline) {
        while (sent < kMessages) {
            rdt_test::fill_message(out, sent, sizes[sent]);
            // A nonzero return leaves the message for the next round, which regenerates it from
            // the same index.
            if (ikcp_send(pair.kcp(0), out.data(), static_cast<int>(out.size())) != 0) break;
            sent++;
        }
        pair.step(10);
        int n;
        // The 131072-byte buffer holds the largest message, so recv never returns -3 here.
        while ((n = ikcp_recv(pair.kcp(1), in.data(), static_cast<int>(in.size()))) > 0) {
            ASSERT_LT(received, kMessages);
            ASSERT_EQ(static_cast<uint32_t>(n), sizes[received]) << "message " << received;
            rdt_test::fill_message(expected, received, sizes[received]);
            ASSERT_EQ(memcmp(in.data(), expected.data(), expected.size()), 0) << "message " << received;
            received++;
        }
    }
    EXPECT_EQ(received, kMessages);
    // Once all messages arrive, nothing may remain in the receive queue.
    EXPECT_EQ(ikcp_peeksize(pair.kcp(1)), -1);
    if (c.loss > 0) {
        // Any loss must be repaired by at least one retransmission.
        EXPECT_GT(pair.kcp(0)->stat.send_retx_pkts, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Link, KcpTransfer,
                         ::testing::Values(TransferCase{"clean", 0.0, 25, 0, 0.0},
                                           TransferCase{"loss5_reorder_dup", 0.05, 25, 20, 0.02},
                                           TransferCase{"loss20_reorder_dup", 0.20, 25, 20, 0.02}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

/* KCP engine: segments travel send -> snd_queue -> snd_buf -> output, and input -> rcv_buf -> rcv_queue -> recv.
 * The functions below follow that order. */
#include "rdt/ikcp.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Process-wide allocation hooks set by ikcp_allocator. Each is consulted on every call, and a null
// hook falls back to the C library function.
void *(*g_malloc_hook)(size_t) = nullptr;
void (*g_free_hook)(void *) = nullptr;

void *_ikcp_malloc(size_t size)
{
    return g_malloc_hook ? g_malloc_hook(size) : malloc(size);
}

void _ikcp_free(void *ptr)
{
    if (g_free_hook)
        g_free_hook(ptr);
    else
        free(ptr);
}

/* ---- circular lists ---- */

void _iqueue_init(IQUEUEHEAD *head)
{
    // An empty list is a head linked to itself, which is exactly what _iqueue_is_empty tests.
    head->next = head;
    head->prev = head;
}

bool _iqueue_is_empty(const IQUEUEHEAD *head)
{
    return head->next == head;
}

// Links node between where and where's old successor. Node's previous links are overwritten, so it
// must not still sit on a list.
void _iqueue_insert_after(IQUEUEHEAD *node, IQUEUEHEAD *where)
{
    node->prev = where;
    node->next = where->next;
    where->next->prev = node;
    where->next = node;
}

void _iqueue_add_tail(IQUEUEHEAD *node, IQUEUEHEAD *head)
{
    // Inserting after the current last element makes node the new tail.
    _iqueue_insert_after(node, head->prev);
}

void _iqueue_del(IQUEUEHEAD *node)
{
    node->next->prev = node->prev;
    node->prev->next = node->next;
    // After unlinking, the node points to itself, so it reads as an empty list and removing it
    // again changes nothing.
    node->next = node;
    node->prev = node;
}

IKCPSEG *_seg_of(IQUEUEHEAD *node)
{
    // Recovers the enclosing segment by subtracting the link's offset. This holds only for links
    // embedded in an IKCPSEG.
    return reinterpret_cast<IKCPSEG *>(reinterpret_cast<char *>(node) - offsetof(IKCPSEG, node));
}

const IKCPSEG *_seg_of(const IQUEUEHEAD *node)
{
    return reinterpret_cast<const IKCPSEG *>(reinterpret_cast<const char *>(node) - offsetof(IKCPSEG, node));
}

/* a - b as a signed 32-bit value: a is before b when negative. */
int32_t _itimediff(uint32_t later, uint32_t earlier)
{
    // Wrap-safe ordering: with later 5 and earlier 0xFFFFFFFE the unsigned difference wraps to 7,
    // so 5 counts as 7 after. The result is meaningful while the values are less than 2^31 apart.
    return static_cast<int32_t>(later - earlier);
}

int32_t _ibound(int32_t lower, int32_t middle, int32_t upper)
{
    return std::min(std::max(lower, middle), upper);
}

IKCPSEG *_seg_new(int size)
{
    // Header and payload share one block. Only the header is zeroed; the caller fills the payload.
    auto *seg = static_cast<IKCPSEG *>(_ikcp_malloc(sizeof(IKCPSEG) + static_cast<size_t>(size)));
    if (seg != nullptr) memset(seg, 0, sizeof(IKCPSEG));
    return seg;
}

void _free_queue(IQUEUEHEAD *head)
{
    while (!_iqueue_is_empty(head)) {
        IKCPSEG *seg = _seg_of(head->next);
        _iqueue_del(&seg->node);
        _ikcp_free(seg);
    }
}

/* ---- wire: the 28-byte big-endian header ---- */

char *_encode8u(char *p, uint8_t v)
{
    *reinterpret_cast<unsigned char *>(p) = v;
    return p + 1;
}

char *_encode16u(char *p, uint16_t v)
{
    // Most significant byte first. The 32-bit encoder uses the same order, and the decoders
    // reverse it.
    p[0] = static_cast<char>(v >> 8);
    p[1] = static_cast<char>(v);
    return p + 2;
}

char *_encode32u(char *p, uint32_t v)
{
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
    return p + 4;
}

uint16_t _decode16u(const unsigned char *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t _decode32u(const unsigned char *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

constexpr uint8_t kRetransBit = 0x10;

// Header layout: version, a zero flag byte, the type byte and a zero byte, then conv at 4, cmd at
// 8, frg at 9, wnd at 10, ts at 12, sn at 16, una at 20 and len at 24. These are the offsets
// ikcp_input reads back.
char *_encode_seg(const ikcpcb *kcp, char *p, const IKCPSEG *seg)
{
    // The low nibble is msgtype. The retransmission bit is set from a segment's second
    // transmission on, and the receiver counts it in recv_retx_pkts.
    const auto type_byte = static_cast<uint8_t>((kcp->msgtype & 0x0F) | (seg->xmit > 1 ? kRetransBit : 0));
    p = _encode8u(p, kcp->version);
    p = _encode8u(p, 0); /* flag byte of the reliable-data header: a data packet */
    p = _encode8u(p, type_byte);
    p = _encode8u(p, 0);
    p = _encode32u(p, seg->conv);
    p = _encode8u(p, static_cast<uint8_t>(seg->cmd));
    // frg travels in one byte, and ikcp_send keeps fragment counts at or below IKCP_FRAGMENTS_MAX.
    p = _encode8u(p, static_cast<uint8_t>(seg->frg));
    p = _encode16u(p, static_cast<uint16_t>(seg->wnd));
    p = _encode32u(p, seg->ts);
    p = _encode32u(p, seg->sn);
    p = _encode32u(p, seg->una);
    p = _encode32u(p, seg->len);
    return p;
}

uint32_t _wnd_unused(const ikcpcb *kcp)
{
    // Free slots of the receive queue, advertised to the peer as its sending limit. The result is
    // 0, not a wrapped value, once the queue holds rcv_wnd or more.
    return kcp->nrcv_que < kcp->rcv_wnd ? kcp->rcv_wnd - kcp->nrcv_que : 0;
}

bool _can_log(const ikcpcb *kcp, int mask)
{
    // Logging needs both the category bit in logmask and a writelog hook.
    return (mask & kcp->logmask) != 0 && kcp->writelog != nullptr;
}

void _output(ikcpcb *kcp, const char *data, int size)
{
    // Empty datagrams never reach the output hook, so Batch::flush may run on an empty buffer.
    if (size == 0) return;
    if (_can_log(kcp, IKCP_LOG_OUTPUT)) ikcp_log(kcp, IKCP_LOG_OUTPUT, "[RO] %ld bytes", static_cast<long>(size));
    if (kcp->output != nullptr) kcp->output(data, size, kcp, kcp->user);
}

/* ---- receive side ---- */

/* Moves in-order segments from rcv_buf to rcv_queue while the queue has room. */
void _move_ready(ikcpcb *kcp)
{
    // Only this loop advances rcv_nxt. It stops at the first gap, when the head sn differs from
    // rcv_nxt, or when rcv_queue holds rcv_wnd segments; the rest waits in rcv_buf until ikcp_recv
    // makes room.
    while (!_iqueue_is_empty(&kcp->rcv_buf)) {
        IKCPSEG *seg = _seg_of(kcp->rcv_buf.next);
        if (seg->sn != kcp->rcv_nxt || kcp->nrcv_que >= kcp->rcv_wnd) break;
        _iqueue_del(&seg->node);
        kcp->nrcv_buf--;
        _iqueue_add_tail(&seg->node, &kcp->rcv_queue);
        kcp->nrcv_que++;
        kcp->rcv_nxt++;
    }
}

void _update_ack(ikcpcb *kcp, int32_t rtt)
{
    /* 64-bit: a peer echoes our time stamps, so a forged one can make rtt near 2^31. */
    int64_t srtt = kcp->rx_srtt;
    int64_t rttval = kcp->rx_rttval;
    // The first sample sets srtt to rtt and rttval to rtt/2. Example: rtt 100 gives srtt 100,
    // rttval 50 and rto 100 + max(interval 100, 200) = 300. A next rtt of 60 gives rttval
    // (150+40)/4 = 47, srtt (700+60)/8 = 95 and rto 95 + 188 = 283.
    if (srtt == 0) {
        srtt = rtt;
        rttval = rtt / 2;
    } else {
        const int64_t delta = rtt > srtt ? rtt - srtt : srtt - rtt;
        rttval = (3 * rttval + delta) / 4;
        // Once set, srtt stays at least 1, so 0 keeps meaning "no sample yet".
        srtt = std::max<int64_t>((7 * srtt + rtt) / 8, 1);
    }
    kcp->rx_srtt = static_cast<int32_t>(srtt);
    kcp->rx_rttval = static_cast<int32_t>(rttval);
    const int64_t rto = srtt + std::max<int64_t>(kcp->interval, 4 * rttval);
    // The timeout is clamped to [rx_minrto, IKCP_RTO_MAX].
    kcp->rx_rto = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(rto, kcp->rx_minrto), IKCP_RTO_MAX));
}

void _shrink_buf(ikcpcb *kcp)
{
    // snd_buf is in ascending sn order, so its head is the oldest unacknowledged segment. With
    // nothing outstanding, snd_una equals snd_nxt.
    kcp->snd_una = _iqueue_is_empty(&kcp->snd_buf) ? kcp->snd_nxt : _seg_of(kcp->snd_buf.next)->sn;
}

void _remove_sent(ikcpcb *kcp, IKCPSEG *seg)
{
    _iqueue_del(&seg->node);
    _ikcp_free(seg);
    kcp->nsnd_buf--;
    // inflight falls with each acknowledged segment but never below 0.
    if (kcp->inflight > 0) kcp->inflight--;
}

void _parse_ack(ikcpcb *kcp, uint32_t sn)
{
    // Sequence numbers outside [snd_una, snd_nxt) cannot match an outstanding segment.
    if (_itimediff(sn, kcp->snd_una) < 0 || _itimediff(sn, kcp->snd_nxt) >= 0) return;
    for (IQUEUEHEAD *p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
        IKCPSEG *seg = _seg_of(p);
        if (sn == seg->sn) {
            _remove_sent(kcp, seg);
            break;
        }
        // The buffer is sorted ascending, so passing sn means that segment was already removed.
        if (_itimediff(sn, seg->sn) < 0) break;
    }
}

void _parse_una(ikcpcb *kcp, uint32_t una)
{
    while (!_iqueue_is_empty(&kcp->snd_buf)) {
        IKCPSEG *seg = _seg_of(kcp->snd_buf.next);
        // Cumulative acknowledgement: every segment below una goes, and una itself stays.
        if (_itimediff(una, seg->sn) <= 0) break;
        _remove_sent(kcp, seg);
    }
}

void _parse_fastack(ikcpcb *kcp, uint32_t maxack, uint32_t ackcnt)
{
    // Counts how often later segments were acknowledged past earlier ones. With maxack 7 and
    // snd_buf {5, 6, 7, 9}, segments 5 and 6 gain ackcnt, and 9 is never reached. ikcp_flush
    // fast-resends a segment once its count reaches fastresend.
    if (_itimediff(maxack, kcp->snd_una) < 0 || _itimediff(maxack, kcp->snd_nxt) >= 0) return;
    for (IQUEUEHEAD *p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
        IKCPSEG *seg = _seg_of(p);
        if (_itimediff(maxack, seg->sn) < 0) break;
        if (maxack != seg->sn) seg->fastack += ackcnt;
    }
}

void _ack_push(ikcpcb *kcp, uint32_t sn, uint32_t ts)
{
    const uint32_t newsize = kcp->ackcount + 1;
    if (newsize > kcp->ackblock) {
        // Capacity doubles from 8 pairs: the ninth entry raises ackblock to 16. Existing pairs are
        // copied before the old array is freed.
        uint32_t newblock = 8;
        while (newblock < newsize) newblock <<= 1;
        auto *acklist = static_cast<uint32_t *>(_ikcp_malloc(static_cast<size_t>(newblock) * 2 * sizeof(uint32_t)));
        if (acklist == nullptr) return; /* only with a failing allocator; the peer resends */
        if (kcp->acklist != nullptr) {
            memcpy(acklist, kcp->acklist, static_cast<size_t>(kcp->ackcount) * 2 * sizeof(uint32_t));
            _ikcp_free(kcp->acklist);
        }
        kcp->acklist = acklist;
        kcp->ackblock = newblock;
    }
    // Each entry is an (sn, ts) pair. ikcp_flush echoes ts so the sender can measure round-trip
    // time.
    kcp->acklist[kcp->ackcount * 2] = sn;
    kcp->acklist[kcp->ackcount * 2 + 1] = ts;
    kcp->ackcount++;
}

/* Receive-buffer insertion of a built data segment. */
void _parse_data(ikcpcb *kcp, IKCPSEG *newseg)
{
    const uint32_t sn = newseg->sn;
    // Takes ownership of newseg. It is freed when outside [rcv_nxt, rcv_nxt + rcv_wnd) or a
    // duplicate, and stored otherwise.
    if (_itimediff(sn, kcp->rcv_nxt + kcp->rcv_wnd) >= 0 || _itimediff(sn, kcp->rcv_nxt) < 0) {
        _ikcp_free(newseg);
        return;
    }
    bool repeat = false;
    // The scan starts at the tail, where new segments usually belong. It stops at an equal sn or
    // at the first smaller one and inserts after it, keeping rcv_buf ascending. If every sn is
    // larger, p ends at the head and newseg becomes first.
    IQUEUEHEAD *p = kcp->rcv_buf.prev;
    for (; p != &kcp->rcv_buf; p = p->prev) {
        const IKCPSEG *seg = _seg_of(p);
        if (seg->sn == sn) {
            repeat = true;
            break;
        }
        if (_itimediff(sn, seg->sn) > 0) break;
    }
    if (repeat) {
        _ikcp_free(newseg);
    } else {
        _iqueue_insert_after(&newseg->node, p);
        kcp->nrcv_buf++;
    }
    // The new segment may close the gap at rcv_nxt.
    _move_ready(kcp);
}

/* ---- send side ---- */

void _probe_schedule(ikcpcb *kcp)
{
    // With a zero remote window nothing new can go out, so probes are scheduled. The first wait is
    // 7000 ms, and each expiry sets IKCP_ASK_SEND and grows the wait by half (7000, 10500, 15750,
    // ...) up to 120000. A nonzero window disarms probing.
    if (kcp->rmt_wnd != 0) {
        kcp->ts_probe = 0;
        kcp->probe_wait = 0;
        return;
    }
    if (kcp->probe_wait == 0) {
        kcp->probe_wait = IKCP_PROBE_INIT;
        kcp->ts_probe = kcp->current + kcp->probe_wait;
    } else if (_itimediff(kcp->current, kcp->ts_probe) >= 0) {
        kcp->probe_wait = std::max<uint32_t>(kcp->probe_wait, IKCP_PROBE_INIT);
        kcp->probe_wait += kcp->probe_wait / 2;
        kcp->probe_wait = std::min<uint32_t>(kcp->probe_wait, IKCP_PROBE_LIMIT);
        kcp->ts_probe = kcp->current + kcp->probe_wait;
        kcp->probe |= IKCP_ASK_SEND;
    }
}

/* Batches segments into datagrams of at most `mtu` bytes. */
struct Batch {
    ikcpcb *kcp;
    // End of the bytes gathered so far in kcp->buffer.
    char *ptr;

    void reserve(uint32_t bytes)
    {
        // Sends what is gathered when the next piece would pass mtu. Example with mtu 1400: after
        // one 28-byte ACK, a full 1372-byte segment needs 1400 bytes, and 28 + 1400 > 1400, so the
        // ACK goes out alone first.
        if (static_cast<uint32_t>(ptr - kcp->buffer) + bytes > kcp->mtu) flush();
    }
    void flush()
    {
        _output(kcp, kcp->buffer, static_cast<int>(ptr - kcp->buffer));
        ptr = kcp->buffer;
    }
    void put_header(const IKCPSEG &seg)
    {
        reserve(IKCP_OVERHEAD);
        ptr = _encode_seg(kcp, ptr, &seg);
    }
    void put_data(const IKCPSEG &seg)
    {
        reserve(IKCP_OVERHEAD + seg.len);
        ptr = _encode_seg(kcp, ptr, &seg);
        if (seg.len > 0) {
            memcpy(ptr, seg.data, seg.len);
            ptr += seg.len;
        }
    }
};

uint32_t _bound_thresh(uint32_t value)
{
    // Keeps ssthresh within [32, 256]: 10 becomes 32 and 400 becomes 256.
    return std::min<uint32_t>(std::max<uint32_t>(value, IKCP_THRESH_MIN), IKCP_THRESH_MAX);
}

}  // namespace

void ikcp_allocator(void *(*new_malloc)(size_t), void (*new_free)(void *))
{
    // Both hooks are replaced even when null, and a null hook restores the C library function.
    g_malloc_hook = new_malloc;
    g_free_hook = new_free;
}

ikcpcb *ikcp_create(uint32_t conv, void *user)
{
    auto *kcp = static_cast<ikcpcb *>(_ikcp_malloc(sizeof(ikcpcb)));
    if (kcp == nullptr) return nullptr;
    // Zeroing leaves cwnd, fastresend, nodelay, nocwnd, logmask, the hooks and all counters at 0,
    // so fast resend is off until ikcp_nodelay sets it.
    memset(kcp, 0, sizeof(*kcp));
    kcp->conv = conv;
    kcp->user = user;
    kcp->snd_wnd = IKCP_WND_SND;
    kcp->rcv_wnd = IKCP_WND_RCV;
    kcp->rmt_wnd = IKCP_WND_RCV;
    kcp->mtu = IKCP_MTU_DEF;
    kcp->mss = kcp->mtu - IKCP_OVERHEAD;
    kcp->rcv_seg_max = kcp->mss;
    // Three times (mtu + 28), which is 4284 bytes at the default mtu.
    kcp->buffer = static_cast<char *>(_ikcp_malloc((kcp->mtu + IKCP_OVERHEAD) * 3));
    if (kcp->buffer == nullptr) {
        _ikcp_free(kcp);
        return nullptr;
    }
    _iqueue_init(&kcp->snd_queue);
    _iqueue_init(&kcp->rcv_queue);
    _iqueue_init(&kcp->snd_buf);
    _iqueue_init(&kcp->rcv_buf);
    kcp->rx_rto = IKCP_RTO_DEF;
    kcp->rx_minrto = IKCP_RTO_MIN;
    kcp->interval = IKCP_INTERVAL;
    kcp->ts_flush = IKCP_INTERVAL;
    kcp->ssthresh = IKCP_THRESH_INIT;
    kcp->fastlimit = IKCP_FASTACK_LIMIT;
    kcp->dead_link = IKCP_DEADLINK;
    kcp->congstate = CONGEST_SLOW_START;
    return kcp;
}

void ikcp_release(ikcpcb *kcp)
{
    if (kcp == nullptr) return;
    // Segments of all four lists are freed before the buffers and the control block.
    _free_queue(&kcp->snd_buf);
    _free_queue(&kcp->rcv_buf);
    _free_queue(&kcp->snd_queue);
    _free_queue(&kcp->rcv_queue);
    if (kcp->buffer != nullptr) _ikcp_free(kcp->buffer);
    if (kcp->acklist != nullptr) _ikcp_free(kcp->acklist);
    _ikcp_free(kcp);
}

int ikcp_send(ikcpcb *kcp, const char *buffer, int len)
{
    if (len < 0) return -1;
    const uint32_t length = static_cast<uint32_t>(len);
    // The fragment count is the ceiling of len / mss, and at least 1. With mss 1372, 3000 bytes
    // make three fragments of 1372, 1372 and 256 bytes, and an empty message makes one empty
    // segment.
    const uint32_t count = length <= kcp->mss ? 1 : (length + kcp->mss - 1) / kcp->mss;
    if (count > IKCP_FRAGMENTS_MAX) return -3;
    // Both limits are checked before any allocation.
    if (kcp->nsnd_que_max != 0 && kcp->nsnd_que + count > kcp->nsnd_que_max) return -4;

    /* Built aside first, so that a failed allocation queues nothing. */
    IQUEUEHEAD built;
    _iqueue_init(&built);
    uint32_t offset = 0;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t size = std::min(length - offset, kcp->mss);
        IKCPSEG *seg = _seg_new(static_cast<int>(size));
        if (seg == nullptr) {
            _free_queue(&built);
            return -2;
        }
        if (buffer != nullptr && size > 0) memcpy(seg->data, buffer + offset, size);
        seg->len = size;
        // frg counts down to 0 on the last fragment, which marks where the message ends for the
        // receiver.
        seg->frg = count - i - 1;
        _iqueue_add_tail(&seg->node, &built);
        offset += size;
    }
    // Segments reach snd_queue only after every allocation succeeded. They get sn and header
    // fields when ikcp_flush moves them into snd_buf.
    while (!_iqueue_is_empty(&built)) {
        IQUEUEHEAD *node = built.next;
        _iqueue_del(node);
        _iqueue_add_tail(node, &kcp->snd_queue);
        kcp->nsnd_que++;
    }
    kcp->stat.input_pkts += count;
    kcp->stat.input_bytes += length;
    return 0;
}

int ikcp_peeksize(const ikcpcb *kcp)
{
    if (_iqueue_is_empty(&kcp->rcv_queue)) return -1;
    const IKCPSEG *seg = _seg_of(kcp->rcv_queue.next);
    if (seg->frg == 0) return static_cast<int>(seg->len);
    // A first segment with frg 2 needs at least 3 queued segments; otherwise the message is
    // incomplete.
    if (kcp->nrcv_que < seg->frg + 1) return -1;
    uint64_t length = 0;
    for (const IQUEUEHEAD *p = kcp->rcv_queue.next; p != &kcp->rcv_queue; p = p->next) {
        seg = _seg_of(p);
        length += seg->len;
        if (seg->frg == 0) break;
    }
    // The payloads up to the fragment marked 0 are summed in 64 bits and clamped to INT32_MAX.
    return static_cast<int>(std::min<uint64_t>(length, INT32_MAX));
}

int ikcp_recv(ikcpcb *kcp, char *buffer, int len)
{
    const bool ispeek = len < 0;
    if (_iqueue_is_empty(&kcp->rcv_queue)) return -1;
    const int peeksize = ikcp_peeksize(kcp);
    if (peeksize < 0) return -2;
    // 64-bit, so negating INT_MIN does not overflow. A negative len peeks with room |len| and
    // removes nothing.
    const int64_t room = len < 0 ? -static_cast<int64_t>(len) : len;
    if (peeksize > room) return -3;

    // Records whether the queue was full before reading, meaning the peer last saw a zero window.
    const bool recover = kcp->nrcv_que >= kcp->rcv_wnd;
    int length = 0;
    for (IQUEUEHEAD *p = kcp->rcv_queue.next; p != &kcp->rcv_queue;) {
        IKCPSEG *seg = _seg_of(p);
        p = p->next;
        if (buffer != nullptr) {
            memcpy(buffer, seg->data, seg->len);
            buffer += seg->len;
        }
        length += static_cast<int>(seg->len);
        const uint32_t fragment = seg->frg;
        kcp->stat.deli_pkts++;
        kcp->stat.deli_bytes += seg->len;
        if (_can_log(kcp, IKCP_LOG_RECV)) ikcp_log(kcp, IKCP_LOG_RECV, "recv sn=%lu", static_cast<unsigned long>(seg->sn));
        if (!ispeek) {
            _iqueue_del(&seg->node);
            _ikcp_free(seg);
            kcp->nrcv_que--;
        }
        if (fragment == 0) break;
    }
    // The freed room lets waiting in-order segments leave rcv_buf.
    _move_ready(kcp);
    // If reading reopened a full queue, a window tell is queued so a peer stalled on zero can
    // resume.
    if (recover && kcp->nrcv_que < kcp->rcv_wnd) kcp->probe |= IKCP_ASK_TELL;
    return length;
}

int ikcp_input(ikcpcb *kcp, const char *data, long size)
{
    if (_can_log(kcp, IKCP_LOG_INPUT)) ikcp_log(kcp, IKCP_LOG_INPUT, "[RI] %d bytes", static_cast<int>(size));
    if (data == nullptr || size < IKCP_OVERHEAD) return -1;

    const uint32_t prev_una = kcp->snd_una;
    uint32_t maxack = 0;
    uint32_t ackcnt = 0;
    bool acked = false;
    const auto *p = reinterpret_cast<const unsigned char *>(data);

    // One datagram may carry several segments back to back, each behind a full header.
    while (size >= IKCP_OVERHEAD) {
        if (p[2] & kRetransBit) kcp->stat.recv_retx_pkts++;
        const uint32_t conv = _decode32u(p + 4);
        // A wrong conv aborts the rest of the datagram, while segments already processed keep
        // their effect.
        if (conv != kcp->conv) return -1;
        const uint32_t cmd = p[8];
        const uint32_t frg = p[9];
        const uint32_t wnd = _decode16u(p + 10);
        const uint32_t ts = _decode32u(p + 12);
        const uint32_t sn = _decode32u(p + 16);
        const uint32_t una = _decode32u(p + 20);
        const uint32_t len = _decode32u(p + 24);
        const long remaining = size - IKCP_OVERHEAD;
        // The int32 cast rejects lengths of 2^31 and above, so a payload never runs past the
        // datagram.
        if (static_cast<int32_t>(len) < 0 || static_cast<long>(len) > remaining) return -2;
        if (cmd < IKCP_CMD_PUSH || cmd > IKCP_CMD_WINS) return -3;

        // Every segment, whatever its command, updates the peer window, then snd_buf and snd_una
        // through its una.
        kcp->rmt_wnd = wnd;
        _parse_una(kcp, una);
        _shrink_buf(kcp);

        if (cmd == IKCP_CMD_ACK) {
            // Only time stamps not ahead of the local clock give an rtt sample.
            if (_itimediff(kcp->current, ts) >= 0) _update_ack(kcp, _itimediff(kcp->current, ts));
            _parse_ack(kcp, sn);
            _shrink_buf(kcp);
            // Tracks the largest sn acknowledged here. acked lets the first one count even when it
            // is 0, the starting value of maxack.
            if (!acked || _itimediff(sn, maxack) > 0) maxack = sn;
            acked = true;
            ackcnt++;
            if (_can_log(kcp, IKCP_LOG_IN_ACK))
                ikcp_log(kcp, IKCP_LOG_IN_ACK, "input ack: sn=%lu rtt=%ld rto=%ld cwnd=%u", static_cast<unsigned long>(sn),
                         static_cast<long>(_itimediff(kcp->current, ts)), static_cast<long>(kcp->rx_rto), kcp->cwnd);
        } else if (cmd == IKCP_CMD_PUSH) {
            if (_can_log(kcp, IKCP_LOG_IN_DATA))
                ikcp_log(kcp, IKCP_LOG_IN_DATA, "input psh: sn=%lu ts=%lu", static_cast<unsigned long>(sn),
                         static_cast<unsigned long>(ts));
            kcp->stat.recv_pkts++;
            kcp->stat.recv_bytes += len;
            /* A segment longer than any honest sender's, or one whose message needs more fragments than the receive
             * window can hold, could only wedge the stream: neither acknowledged nor stored. */
            if (len > kcp->rcv_seg_max || frg >= kcp->rcv_wnd) {
                // Dropped segments are neither stored nor acknowledged.
                kcp->rcv_seg_dropped++;
            } else if (_itimediff(sn, kcp->rcv_nxt + kcp->rcv_wnd) < 0) {
                // Anything below the window's upper edge is acknowledged, including sns already
                // delivered, so a peer whose ACK was lost stops retransmitting. Only sns at or
                // after rcv_nxt are stored.
                _ack_push(kcp, sn, ts);
                if (_itimediff(sn, kcp->rcv_nxt) >= 0) {
                    IKCPSEG *seg = _seg_new(static_cast<int>(len));
                    if (seg != nullptr) {
                        seg->conv = conv;
                        seg->cmd = cmd;
                        seg->frg = frg;
                        seg->wnd = wnd;
                        seg->ts = ts;
                        seg->sn = sn;
                        seg->una = una;
                        seg->len = len;
                        if (len > 0) memcpy(seg->data, p + IKCP_OVERHEAD, len);
                        _parse_data(kcp, seg);
                    }
                }
            }
        } else if (cmd == IKCP_CMD_WASK) {
            // The next flush answers with a WINS header, which carries the window like every
            // header.
            kcp->probe |= IKCP_ASK_TELL;
            if (_can_log(kcp, IKCP_LOG_IN_PROBE)) ikcp_log(kcp, IKCP_LOG_IN_PROBE, "input probe");
        } else if (_can_log(kcp, IKCP_LOG_IN_WINS)) {
            ikcp_log(kcp, IKCP_LOG_IN_WINS, "input wins: %lu", static_cast<unsigned long>(wnd));
        }
        // Steps to the header behind this payload.
        p += IKCP_OVERHEAD + len;
        size -= IKCP_OVERHEAD + static_cast<long>(len);
    }

    // At least 1, so a datagram that advanced snd_una only through una still grows the window.
    ackcnt = std::max<uint32_t>(ackcnt, 1);
    if (acked) _parse_fastack(kcp, maxack, ackcnt);

    if (kcp->congstate == CONGEST_RECOVERY) {
        // Recovery inflates cwnd per ACK until snd_una reaches recover_point. cwnd then falls to
        // ssthresh and growth continues in avoidance.
        if (_itimediff(kcp->snd_una, kcp->recover_point) < 0) {
            kcp->cwnd += ackcnt;
        } else {
            kcp->cwnd = kcp->ssthresh;
            kcp->incr = 0;
            kcp->congstate = CONGEST_AVOID;
        }
    } else if (_itimediff(kcp->snd_una, prev_una) > 0) {
        if (kcp->cwnd < kcp->ssthresh) {
            kcp->cwnd += ackcnt;
            kcp->congstate = CONGEST_SLOW_START;
        } else {
            /* One more segment of window per `cwnd` acknowledgements; the count keeps what exceeds the window. */
            kcp->incr += ackcnt;
            // Example: cwnd 40, incr 38 and 3 ACKs give incr 41, so cwnd becomes 41 and incr drops
            // to 1.
            if (kcp->incr >= kcp->cwnd) {
                kcp->incr -= kcp->cwnd;
                kcp->cwnd++;
            }
            kcp->congstate = CONGEST_AVOID;
        }
    }
    // A zero remote window brings cwnd to 0 until ikcp_flush lifts it to IKCP_CWND_MIN.
    if (kcp->cwnd > kcp->rmt_wnd) kcp->cwnd = kcp->rmt_wnd;
    return 0;
}

void ikcp_flush(ikcpcb *kcp)
{
    // Does nothing before the first ikcp_update.
    if (kcp->updated == 0) return;
    const uint32_t current = kcp->current;
    Batch batch{kcp, kcp->buffer};

    IKCPSEG seg{};
    seg.conv = kcp->conv;
    seg.cmd = IKCP_CMD_ACK;
    seg.wnd = _wnd_unused(kcp);
    seg.una = kcp->rcv_nxt;
    // Pending ACKs go out ahead of data, each echoing its ts.
    for (uint32_t i = 0; i < kcp->ackcount; i++) {
        seg.sn = kcp->acklist[i * 2];
        seg.ts = kcp->acklist[i * 2 + 1];
        batch.put_header(seg);
    }
    kcp->ackcount = 0;

    _probe_schedule(kcp);
    seg.sn = 0;
    seg.ts = 0;
    if (kcp->probe & IKCP_ASK_SEND) {
        seg.cmd = IKCP_CMD_WASK;
        batch.put_header(seg);
    }
    if (kcp->probe & IKCP_ASK_TELL) {
        seg.cmd = IKCP_CMD_WINS;
        batch.put_header(seg);
    }
    // Probe flags are one-shot.
    kcp->probe = 0;

    // The limit is the smaller of the local and remote windows, and also cwnd unless nocwnd is
    // set.
    uint32_t cwnd = std::min(kcp->snd_wnd, kcp->rmt_wnd);
    if (kcp->nocwnd == 0) cwnd = std::min(kcp->cwnd, cwnd);

    // With snd_una 10 and a limit of 4, sns 10 through 13 can be assigned.
    while (_itimediff(kcp->snd_nxt, kcp->snd_una + cwnd) < 0 && !_iqueue_is_empty(&kcp->snd_queue)) {
        IKCPSEG *newseg = _seg_of(kcp->snd_queue.next);
        _iqueue_del(&newseg->node);
        _iqueue_add_tail(&newseg->node, &kcp->snd_buf);
        kcp->nsnd_que--;
        kcp->nsnd_buf++;
        newseg->conv = kcp->conv;
        newseg->cmd = IKCP_CMD_PUSH;
        newseg->wnd = seg.wnd;
        newseg->ts = current;
        newseg->sn = kcp->snd_nxt++;
        newseg->una = kcp->rcv_nxt;
        newseg->resendts = current;
        newseg->fastresendts = current + 2 * static_cast<uint32_t>(kcp->rx_srtt);
        newseg->rto = static_cast<uint32_t>(kcp->rx_rto);
        newseg->fastack = 0;
        newseg->xmit = 0;
    }

    // A fastresend of 0 demands an unreachable count, which disables fast resend.
    const uint32_t resent = kcp->fastresend > 0 ? static_cast<uint32_t>(kcp->fastresend) : 0xFFFFFFFFu;
    // In normal mode a first transmission waits an extra rto/8: with rx_rto 200, resendts is
    // current + 225.
    const uint32_t rtomin = kcp->nodelay == 0 ? static_cast<uint32_t>(kcp->rx_rto >> 3) : 0;
    const uint32_t srtt2 = 2 * static_cast<uint32_t>(kcp->rx_srtt);
    bool lost = false;
    bool change = false;

    for (IQUEUEHEAD *p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
        IKCPSEG *segment = _seg_of(p);
        bool needsend = false;
        bool first = false;
        if (segment->xmit == 0) {
            needsend = first = true;
            segment->xmit = 1;
            segment->rto = static_cast<uint32_t>(kcp->rx_rto);
            segment->resendts = current + segment->rto + rtomin;
            segment->fastresendts = current + srtt2;
        } else if (_itimediff(current, segment->resendts) >= 0) {
            needsend = true;
            segment->xmit++;
            kcp->xmit++;
            uint32_t growth;
            // On timeout, rto grows by max(rto, rx_rto) in normal mode (200 becomes at least 400),
            // by half in mode 1 (200 becomes 300), and by rx_rto/2 otherwise.
            if (kcp->nodelay == 0)
                growth = std::max(segment->rto, static_cast<uint32_t>(kcp->rx_rto));
            else if (kcp->nodelay == 1)
                growth = segment->rto / 2;
            else
                growth = static_cast<uint32_t>(kcp->rx_rto) / 2;
            segment->rto = std::min<uint32_t>(segment->rto + growth, IKCP_RTO_MAX);
            segment->resendts = current + segment->rto;
            segment->fastresendts = current + srtt2;
            kcp->stat.send_retx_pkts++;
            lost = true;
        } else if (segment->fastack >= resent && (kcp->fastlimit <= 0 || segment->xmit <= static_cast<uint32_t>(kcp->fastlimit)) &&
                   kcp->nocwnd == 0 && _itimediff(current, segment->fastresendts) >= 0) {
            // Fast retransmission needs all of these: enough later segments acknowledged past this
            // one, xmit within fastlimit (no limit when fastlimit is 0 or below), congestion
            // control on, and 2 * srtt since the last send.
            needsend = true;
            segment->xmit++;
            segment->fastack = 0;
            segment->resendts = current + segment->rto;
            segment->fastresendts = current + srtt2;
            kcp->stat.send_retx_pkts++;
            change = true;
        }
        if (!needsend) continue;
        // Each transmission refreshes the echoed ts and the current receive state.
        segment->ts = current;
        segment->wnd = seg.wnd;
        segment->una = kcp->rcv_nxt;
        kcp->stat.send_pkts++;
        kcp->stat.send_bytes += segment->len;
        if (first) kcp->inflight++;
        batch.put_data(*segment);
        // The segment is still sent. The owner reacts to state.
        if (segment->xmit >= kcp->dead_link) kcp->state = 0xFFFFFFFFu;
    }
    // Sends the last partial datagram.
    batch.flush();

    if (change) {
        kcp->congstate = CONGEST_RECOVERY;
        kcp->recover_point = kcp->snd_nxt;
        // ssthresh becomes max(inflight/2, cwnd/2), bounded to [32, 256]. Recovery then lasts
        // until snd_una reaches the current snd_nxt.
        kcp->ssthresh = _bound_thresh(std::max(kcp->inflight / 2, kcp->cwnd / 2));
        kcp->cwnd = kcp->ssthresh + static_cast<uint32_t>(kcp->fastresend);
        kcp->incr = 0;
    }
    // A timeout is applied after a fast resend and overrides it. ssthresh is half the send limit
    // used above: 100 gives 50, and 20 gives 10, raised to 32.
    if (lost) {
        kcp->congstate = CONGEST_SLOW_START;
        kcp->ssthresh = _bound_thresh(cwnd / 2);
        kcp->cwnd = IKCP_CWND_MIN;
        kcp->incr = 0;
    }
    // Also lifts the 0 that cwnd has after creation or a zero remote window.
    if (kcp->cwnd < IKCP_CWND_MIN) {
        kcp->cwnd = IKCP_CWND_MIN;
        kcp->incr = 0;
    }
}

void ikcp_update(ikcpcb *kcp, uint32_t current)
{
    kcp->current = current;
    if (kcp->updated == 0) {
        kcp->updated = 1;
        // Makes the first call flush at once.
        kcp->ts_flush = current;
    }
    int32_t slap = _itimediff(current, kcp->ts_flush);
    // After a clock jump of 10 s or more either way, the schedule restarts at current.
    if (slap >= 10000 || slap < -10000) {
        kcp->ts_flush = current;
        slap = 0;
    }
    // Example with interval 100 and ts_flush 1000: current 1030 sets ts_flush to 1100 and flushes.
    // Current 1350 would leave 1100 behind, so ts_flush becomes 1450 and missed ticks are skipped.
    if (slap >= 0) {
        kcp->ts_flush += kcp->interval;
        if (_itimediff(current, kcp->ts_flush) >= 0) kcp->ts_flush = current + kcp->interval;
        ikcp_flush(kcp);
    }
}

int ikcp_setmtu(ikcpcb *kcp, int mtu)
{
    if (mtu < 50 || mtu < IKCP_OVERHEAD) return -1;
    // Allocated before anything changes, so -2 leaves mtu, mss and the buffer as they were.
    auto *buffer = static_cast<char *>(_ikcp_malloc(static_cast<size_t>(mtu + IKCP_OVERHEAD) * 3));
    if (buffer == nullptr) return -2;
    kcp->mtu = static_cast<uint32_t>(mtu);
    kcp->mss = kcp->mtu - IKCP_OVERHEAD;
    // Replaces any value of rcv_seg_max the user had raised.
    kcp->rcv_seg_max = kcp->mss;
    _ikcp_free(kcp->buffer);
    kcp->buffer = buffer;
    return 0;
}

int ikcp_nodelay(ikcpcb *kcp, int nodelay, int interval, int resend, int nc)
{
    if (nodelay >= 0) {
        kcp->nodelay = static_cast<uint32_t>(nodelay);
        // rx_rto keeps its value until the next ACK applies the new minimum.
        kcp->rx_minrto = nodelay ? IKCP_RTO_NDL : IKCP_RTO_MIN;
    }
    // Clamped to 10..5000 ms. A negative argument leaves its setting unchanged.
    if (interval >= 0) kcp->interval = static_cast<uint32_t>(_ibound(10, interval, 5000));
    if (resend >= 0) kcp->fastresend = resend;
    if (nc >= 0) kcp->nocwnd = nc;
    return 0;
}

int ikcp_wndsize(ikcpcb *kcp, int sndwnd, int rcvwnd)
{
    if (kcp == nullptr) return 0;
    if (sndwnd > 0) kcp->snd_wnd = static_cast<uint32_t>(sndwnd);
    // Never below IKCP_WND_RCV: 64 becomes 128.
    if (rcvwnd > 0) kcp->rcv_wnd = std::max<uint32_t>(static_cast<uint32_t>(rcvwnd), IKCP_WND_RCV);
    return 0;
}

void ikcp_stat_reset(ikcpcb *kcp)
{
    memset(&kcp->stat, 0, sizeof(kcp->stat));
}

void ikcp_log(ikcpcb *kcp, int mask, const char *fmt, ...)
{
    if (!_can_log(kcp, mask)) return;
    char text[1024];
    va_list args;
    va_start(args, fmt);
    // Text longer than 1023 characters is truncated.
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    kcp->writelog(text, kcp, kcp->user);
}

/*
 * Measures receive quality of one stream over periods. update places each packet in a ring indexed
 * by sequence number modulo the capacity, storing the absolute change in transit time against the
 * previously recorded packet; the window from seq_min to seq_max grows the ring by doubling up to
 * the maximum and then slides its start. analyze walks the window once, frees every slot, counts
 * packets late at fixed thresholds with unreceived ones counted as late, keeps the largest tenth
 * of changes for jitter percentiles, and clears the period counters. Two small calculators track
 * sequence loss and smoothed interarrival jitter, and a parser turns dotted IPv4 text into an
 * integer.
 */
#include "net_rcv_analyzer.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>

#include "huro_mm.h"
#include "rtc_log.h"

namespace {

constexpr unsigned kPercentScale = 100;

// Counters are lowered only through this, so they stop at zero instead of wrapping.
uint16_t _dec_floor0(uint16_t v)
{
    return v ? static_cast<uint16_t>(v - 1) : 0;
}

// Freeing a slot gives back its share of the received counts, so the counts keep matching the busy
// slots.
void _forget_slot(net_rcv_analyzer_t *self, net_rcv_quality_pkt_t *slot)
{
    if (!slot->is_busy) return;
    slot->is_busy = 0;
    self->n_pkts_received = _dec_floor0(self->n_pkts_received);
    if (slot->is_origin) self->n_pkts_received_orig = _dec_floor0(self->n_pkts_received_orig);
}

// Each held sequence is placed again at seq % new_capacity, because positions change with the
// modulus: from 1024 to 2048 slots, seq 1500 moves from slot 476 to slot 1500.
void _grow(net_rcv_analyzer_t *self)
{
    const uint32_t new_capacity = 2u * self->capacity;
    auto *ring = static_cast<net_rcv_quality_pkt_t *>(huro_calloc(new_capacity, sizeof(net_rcv_quality_pkt_t)));
    // Window length in 16-bit arithmetic, correct across wrap: seq_min 65530 and seq_max 5 give
    // 12.
    const uint32_t held = static_cast<uint16_t>(self->seq_max - self->seq_min) + 1u;
    for (uint32_t i = 0; i < held; ++i) {
        const uint16_t seq = static_cast<uint16_t>(self->seq_min + i);
        ring[seq % new_capacity] = self->pkts[seq % self->capacity];
    }
    huro_free(self->pkts);
    self->pkts = ring;
    self->capacity = static_cast<uint16_t>(new_capacity);
}

/* The ring cannot grow further: move the window start forward so that seq fits. Clearing more
 * slots than the ring has would only revisit them. */
void _slide(net_rcv_analyzer_t *self, uint16_t seq)
{
    // With capacity 16384, seq_min 0, seq_max 16383 and seq 16390: advance is 7, slots for 0 to 6
    // are freed and seq_min becomes 7, after which the span fits the ring. Each call counts one
    // skip however many slots it frees.
    const uint16_t advance = static_cast<uint16_t>(seq - self->seq_max);
    const uint32_t n_clear = std::min<uint32_t>(advance, self->capacity);
    self->n_pkts_skipped++;
    for (uint32_t i = 0; i < n_clear; ++i)
        _forget_slot(self, &self->pkts[static_cast<uint16_t>(self->seq_min + i) % self->capacity]);
    self->seq_min = static_cast<uint16_t>(self->seq_min + advance);
}

void _record(net_rcv_analyzer_t *self, net_rcv_quality_pkt_t *slot, uint16_t d, uint8_t is_original, uint16_t sent_ts,
             uint16_t arrive_ts)
{
    // Only the low 14 bits of the change fit the field.
    slot->d = d & 0x3FFF;
    slot->is_busy = 1;
    slot->is_origin = is_original ? 1 : 0;
    if (is_original) self->n_pkts_received_orig++;
    // The last timestamps serve the next recorded packet's transit change, whatever order the
    // sequences arrive in.
    self->last_sent_ts = sent_ts;
    self->last_arrive_ts = arrive_ts;
}

/* ceil(100 * count / expected), logged when the inputs make it impossible. */
uint8_t _percent(uint32_t count, uint32_t expected)
{
    // Rounded up: 1 of 300 gives 1, not 0. expected must be nonzero; both callers ensure it.
    const uint32_t percent = (kPercentScale * count + expected - 1) / expected;
    if (percent > kPercentScale) {
        RTC_LOG0(RTC_LOG_CRIT, "percent should never be %u\n", percent);
        return kPercentScale;
    }
    return static_cast<uint8_t>(percent);
}

}  // namespace

net_rcv_analyzer_t *net_rcv_analyzer_new(void)
{
    auto *self = static_cast<net_rcv_analyzer_t *>(huro_calloc(1, sizeof(net_rcv_analyzer_t)));
    net_rcv_analyzer_init(self);
    return self;
}

void net_rcv_analyzer_init(net_rcv_analyzer_t *self)
{
    memset(self, 0, sizeof(*self));
    self->capacity = NET_RCV_ANALYZER_CAPACITY_INIT;
    self->pkts = static_cast<net_rcv_quality_pkt_t *>(huro_calloc(self->capacity, sizeof(net_rcv_quality_pkt_t)));
}

void net_rcv_analyzer_del(net_rcv_analyzer_t **self)
{
    if (self == NULL || *self == NULL) return;
    net_rcv_analyzer_fini(*self);
    huro_free(*self);
    *self = NULL;
}

void net_rcv_analyzer_fini(net_rcv_analyzer_t *self)
{
    huro_free(self->pkts);
    self->pkts = NULL;
}

void net_rcv_analyzer_reset(net_rcv_analyzer_t *self)
{
    self->n_pkts_skipped = 0;
    self->n_pkts_received = 0;
    self->n_pkts_received_orig = 0;
    self->n_outdated = 0;
    self->n_duplicated = 0;
}

uint8_t net_rcv_analyzer_update(net_rcv_analyzer_t *self, uint16_t seq, uint16_t sent_ts, uint16_t arrive_ts,
                                uint8_t is_original)
{
    self->n_pkts_received++;
    // The first packet of a period (counter now 1) restarts the window at seq and records a change
    // of 0.
    if (self->n_pkts_received < 2) {
        self->seq_min = self->seq_max = seq;
        _record(self, &self->pkts[seq % self->capacity], 0, is_original, sent_ts, arrive_ts);
        return 1;
    }

    // Signed 16-bit distances order sequences across wrap: a seq behind seq_min is dropped as
    // outdated and its count given back.
    if (static_cast<int16_t>(seq - self->seq_min) < 0) {
        self->n_pkts_received--;
        self->n_outdated++;
        return 0;
    }

    if (static_cast<int16_t>(seq - self->seq_max) > 0) {
        /* The distance is taken unsigned: a seq exactly 32767 ahead of seq_min must still fit the ring. */
        while (static_cast<uint32_t>(static_cast<uint16_t>(seq - self->seq_min)) + 1u > self->capacity) {
            // The ring doubles while the result stays within the maximum, from 1024 through 2048,
            // 4096 and 8192 to 16384; past that the window slides instead.
            if (2u * self->capacity <= NET_RCV_ANALYZER_CAPACITY_MAX)
                _grow(self);
            else
                _slide(self, seq);
        }
        self->seq_max = seq;
    }

    // A busy slot counts the packet as a duplicate, and the received count taken at entry is given
    // back.
    net_rcv_quality_pkt_t *slot = &self->pkts[seq % self->capacity];
    if (slot->is_busy) {
        self->n_pkts_received--;
        self->n_duplicated++;
        return 0;
    }

    // Transit and its change use 16-bit wrapping arithmetic, so timestamp wrap does not matter:
    // sent 100, arrived 150 after a previous transit of 40 gives a change of 10.
    const uint16_t transit = static_cast<uint16_t>(arrive_ts - sent_ts);
    const uint16_t last_transit = static_cast<uint16_t>(self->last_arrive_ts - self->last_sent_ts);
    const int change = static_cast<int16_t>(static_cast<uint16_t>(transit - last_transit));
    _record(self, slot, static_cast<uint16_t>(change < 0 ? -change : change), is_original, sent_ts, arrive_ts);
    return 1;
}

net_rcv_quality_matrix_t *net_rcv_analyzer_analyze(net_rcv_analyzer_t *self, uint16_t lost_bar_at)
{
    // Any bar above the cap is measured at the cap.
    if (lost_bar_at > NET_RCV_ANALYZER_LOST_BAR_MAX) lost_bar_at = NET_RCV_ANALYZER_LOST_BAR_MAX;
    if (self->n_pkts_received == 0) return NULL;

    // Window 10 to 19 with 8 received gives expected 10 and 2 missing, which start every late
    // count at 2.
    const uint32_t expected = static_cast<uint16_t>(self->seq_max - self->seq_min) + 1u;
    const uint32_t received = self->n_pkts_received;
    const uint32_t received_orig = self->n_pkts_received_orig;
    // n_top is a tenth of received rounded up and k95 half of that, at least 1: 25 received gives
    // n_top 3 and k95 1.
    const uint32_t n_top = (received + 9) / 10;
    const uint32_t k95 = std::max<uint32_t>(1, (received + 9) / 20);

    /* Packets never received count as late at every threshold. */
    const uint32_t missing = expected > received ? expected - received : 0;
    const uint32_t missing_orig = expected > received_orig ? expected - received_orig : 0;
    uint32_t n_bar = missing, n_400 = missing, n_800 = missing, n_2000 = missing;
    uint32_t n_orig_400 = missing_orig, n_orig_800 = missing_orig, n_orig_2000 = missing_orig;

    /* The K largest changes, kept as a min-heap so the smallest is dropped first. */
    auto *top = static_cast<uint16_t *>(huro_malloc(n_top * sizeof(uint16_t)));
    uint32_t n_in_top = 0;
    // With std::greater the heap keeps its smallest element at top[0], the one a larger change
    // replaces.
    const auto heap_cmp = std::greater<uint16_t>();

    for (uint32_t i = 0; i < expected; ++i) {
        net_rcv_quality_pkt_t *slot = &self->pkts[static_cast<uint16_t>(self->seq_min + i) % self->capacity];
        if (!slot->is_busy) continue;
        // Each slot is freed as it is read, so the ring is empty for the next period.
        slot->is_busy = 0;
        const uint16_t d = slot->d;
        if (d >= lost_bar_at) n_bar++;
        if (d >= 400) {
            n_400++;
            if (slot->is_origin) n_orig_400++;
        }
        if (d >= 800) {
            n_800++;
            if (slot->is_origin) n_orig_800++;
        }
        if (d >= 2000) {
            n_2000++;
            if (slot->is_origin) n_orig_2000++;
        }
        if (n_in_top < n_top) {
            top[n_in_top++] = d;
            std::push_heap(top, top + n_in_top, heap_cmp);
        } else if (d > top[0]) {
            std::pop_heap(top, top + n_in_top, heap_cmp);
            top[n_in_top - 1] = d;
            std::push_heap(top, top + n_in_top, heap_cmp);
        }
    }

    if (n_in_top != n_top)
        RTC_LOG0(RTC_LOG_CRIT, "pkts_j_up_10_percent.count (%zu) should be n_j90 (%u)\n", (size_t)n_in_top, n_top);

    // After the sort top[0] is the largest change, the last entry the smallest of the top tenth
    // (90th percentile) and top[k95-1] the 95th; a field not set keeps its previous value.
    std::sort(top, top + n_in_top, heap_cmp); /* largest first */
    net_rcv_quality_matrix_t *m = &self->matrix;
    if (n_in_top > 0) {
        m->jitter_100 = top[0];
        m->jitter_90 = top[n_in_top - 1];
        if (n_in_top >= k95) m->jitter_95 = top[k95 - 1];
    }
    huro_free(top);

    // Every percentage, the original-only ones included, uses the window length as denominator.
    m->lost_bar = _percent(n_bar, expected);
    m->lost_400 = _percent(n_400, expected);
    m->lost_800 = _percent(n_800, expected);
    m->lost_2000 = _percent(n_2000, expected);
    m->lost_orig_400 = _percent(n_orig_400, expected);
    m->lost_orig_800 = _percent(n_orig_800, expected);
    m->lost_orig_2000 = _percent(n_orig_2000, expected);

    if (self->n_pkts_skipped != 0) RTC_LOG0(RTC_LOG_WARNING, "n_pkts_skipped %u\n", self->n_pkts_skipped);

    self->n_matrix_calculated++;
    self->n_duplicated = 0;
    self->n_pkts_skipped = 0;
    self->n_pkts_received = 0;
    self->n_pkts_received_orig = 0;
    self->n_outdated = 0;
    return m;
}

// The window starts at the first seq; once expected reaches 16383 its older half is dropped, e.g.
// expected 16383 and received 16000 become 8192 and 8000, keeping the ratio while the counts stay
// in range.
void seq_lost_calculator_update(seq_lost_calculator_t *self, uint16_t seq)
{
    if (self->n_received == 0) {
        self->n_received = self->n_expected = 1;
        self->seq_min = self->seq_max = seq;
        return;
    }
    if (self->n_expected >= 16383) {
        self->seq_min = static_cast<uint16_t>(self->seq_min + self->n_expected / 2);
        self->n_received = static_cast<uint16_t>(self->n_received - self->n_received / 2);
        self->n_expected = static_cast<uint16_t>(self->n_expected - self->n_expected / 2);
    }
    // Sequences behind the window are ignored; ones inside it count only while received stays
    // below expected, so duplicates cannot push loss below zero.
    if (static_cast<int16_t>(seq - self->seq_min) < 0) return;
    if (static_cast<int16_t>(seq - self->seq_max) > 0) {
        self->seq_max = seq;
        self->n_received++;
        self->n_expected = static_cast<uint16_t>(seq - self->seq_min + 1);
    } else if (self->n_received < self->n_expected) {
        self->n_received++;
    }
}

uint8_t seq_lost_calculator_analyze(seq_lost_calculator_t *self)
{
    if (self->n_received == 0) return kPercentScale;
    const uint32_t expected = self->n_expected;
    const uint32_t lost = expected > self->n_received ? expected - self->n_received : 0;
    // Only n_received is cleared: the next update sees 0 and restarts the window.
    self->n_received = 0;
    if (expected == 0) return kPercentScale;
    return _percent(lost, expected);
}

// The first sample only stores reference points. Later ones combine the 32-bit wrapping arrival
// gap with the 16-bit signed frame timestamp gap and move j toward the absolute result by a
// sixteenth: frames 40 apart arriving 55 apart give 15, and j 32 becomes 31.
void jitter_calculator_update(jitter_calculator_t *self, uint16_t frame_ts, const huro_ts_t *now_p)
{
    const huro_ts_t now = *now_p;
    if (self->n == 0) {
        self->j = 0;
    } else {
        const int64_t d = static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(self->last_got_at - now))) +
                          static_cast<int16_t>(static_cast<uint16_t>(frame_ts - self->last_frame_ts));
        const int64_t abs_d = d < 0 ? -d : d;
        const int64_t j = self->j + (abs_d - self->j) / 16;
        self->j = static_cast<int32_t>(std::min<int64_t>(j, INT32_MAX));
    }
    self->n = 1;
    self->last_frame_ts = frame_ts;
    self->last_got_at = now;
}

// The trailing %1s catches any extra non-space text, so sscanf returns 5 and the string is
// rejected.
uint8_t ipv4_str2i(const char *ip_str, uint32_t *ip_int)
{
    if (ip_str == NULL || ip_int == NULL) return 0;
    unsigned a, b, c, d;
    char rest[2];
    if (sscanf(ip_str, "%u.%u.%u.%u%1s", &a, &b, &c, &d, rest) != 4) return 0;
    if (a > 255 || b > 255 || c > 255 || d > 255) return 0;
    *ip_int = (a << 24) | (b << 16) | (c << 8) | d;
    return 1;
}

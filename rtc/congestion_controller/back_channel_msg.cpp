/*
 * Builds and reads back-channel feedback messages and hands them to the drem server. Writers fill
 * a caller's buffer through _be_writer once its capacity is checked, and return the bytes written
 * or 0. Reading runs in stages: BackChannelMsg_Parse tells the signed form from the old form and
 * yields a view, which BackChannelMsg_ParseGoodBad or BackChannelMsg_ParseBandwidthHead then
 * decodes, the latter followed by the sub-record iterator. Sending wraps a message in a
 * PVideoRtcpFeedback record and passes it to the single global send hook, which
 * BackChannelMsg_SetSender must install first or messages are dropped.
 */
#include "congestion_controller/back_channel_msg.h"

#include <cmath>
#include <cstring>

#include "huro_mm.h"
#include "quon/drem_prot.h"
#include "rtc_channel.h"
#include "rtc_log.h"

namespace {

// Server type given to the send primitive with every feedback record.
constexpr uint16_t kDremServerType = 1;

/* Sub-record sizes a reader requires, type byte included; 0 for a type that ends the list. */
constexpr uint32_t _sub_record_size(uint8_t type)
{
    // Each size is the type byte plus its data: a Q15 loss is 2 bytes, the burst is 3 bytes, the
    // indicate record is two 32-bit values, the role is 1 byte, and the FEC2 record is three Q15
    // values.
    switch (type) {
        case kPacketLossRate:
        case kPacketLossRateAfterFec:
        case kBurstLossRate:
            return 3;
        case kPacketLossBurst:
            return 4;
        case kBandwidthIndicate:
            return 9;
        case kClientRole:
            return 2;
        case kPacketLossRateAfterFec2:
            return 7;
        default:
            return 0;
    }
}

uint16_t _get_be16(const uint8_t *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t _get_be32(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

/* Sequential big-endian writer over a buffer whose size the caller has checked. */
struct _be_writer {
    uint8_t *p;
    void u8(uint8_t v) { *p++ = v; }
    void u16(uint16_t v)
    {
        u8(static_cast<uint8_t>(v >> 8));
        u8(static_cast<uint8_t>(v));
    }
    void u32(uint32_t v)
    {
        u16(static_cast<uint16_t>(v >> 16));
        u16(static_cast<uint16_t>(v));
    }
    /* The header's length is the one little-endian field. */
    void le16(uint16_t v)
    {
        u8(static_cast<uint8_t>(v));
        u8(static_cast<uint8_t>(v >> 8));
    }
    // Signed-form sub-records carry the type in the upper seven bits with the low bit set, so
    // kPacketLossRate (5) is written as 0x0B. The reader shifts it back for version 0.
    void sub_type(uint8_t type) { u8(static_cast<uint8_t>((type << 1) | 1)); }
};

void _put_header(_be_writer &w, uint8_t type, uint16_t body_len)
{
    w.u16(BC_MSG_SIGNATURE);
    w.u8(type);
    w.le16(body_len);
}

BackChannelSendTypedReqFn g_send_typed_req = nullptr;

}  // namespace

/* ---- Wire helpers ---- */

uint16_t BackChannelMsg_LossToQ15(double r)
{
    if (!(r > 0.0 && r < 1.0)) /* also NaN */
        return 0;
    return static_cast<uint16_t>(r * 32768.0);
}

double BackChannelMsg_Q15ToLoss(uint16_t q)
{
    return q / 32768.0;
}

uint32_t BackChannelMsg_SignedToWire(int32_t v)
{
    return static_cast<uint32_t>(v) ^ 0x80000000u;
}

int32_t BackChannelMsg_WireToSigned(uint32_t w)
{
    return static_cast<int32_t>(w ^ 0x80000000u);
}

/* ---- Writers ---- */

uint32_t BackChannelMsg_GoodBadPnSize(uint8_t n)
{
    // The 12 fixed bytes are the 5-byte header, the count, the 4-byte start and the 2-byte wait.
    // For n = 10 the 17 bitmap bits need 3 bytes, giving 15.
    return (n + BC_GOODBAD_HISTORY_BITS + 7u) / 8u + 12u;
}

uint32_t BackChannelMsg_WriteGoodBadPn(uint8_t *buf, uint32_t cap, uint8_t n, uint32_t start, const uint8_t *results,
                                       uint16_t wait_ms)
{
    if (buf == nullptr || results == nullptr || n < 1 || n > BC_GOODBAD_MAX_FRAMES) return 0;
    const uint32_t size = BackChannelMsg_GoodBadPnSize(n);
    if (cap < size) return 0;
    const uint32_t bitmap_len = size - 12;
    _be_writer w{buf};
    // The length field counts everything after the 5-byte header, the trailing wait included.
    _put_header(w, kGoodBadPn, static_cast<uint16_t>(size - BC_MSG_HEADER_LEN));
    w.u8(n);
    w.u32(start);
    // The bitmap is zeroed first because only decodable entries set a bit, most significant bit
    // first. results must therefore hold n + 7 entries.
    std::memset(w.p, 0, bitmap_len);
    for (uint32_t i = 0; i < n + uint32_t{BC_GOODBAD_HISTORY_BITS}; i++)
        if (results[i]) w.p[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
    // The bit loop wrote through w.p without moving it, so the writer is advanced past the bitmap
    // before the wait time.
    w.p += bitmap_len;
    w.u16(wait_ms);
    return static_cast<uint32_t>(w.p - buf);
}

uint32_t BackChannelMsg_WriteBandwidth(uint8_t *buf, uint32_t cap, const BackChannelBandwidthReport *r)
{
    // The 39 bytes are a 5-byte header, a 2-byte rate, sub-records of 3, 4, 9, 3, 7, 2 and 3
    // bytes, and a closing zero byte.
    if (buf == nullptr || r == nullptr || cap < BC_BANDWIDTH_MSG_LEN) return 0;
    _be_writer w{buf};
    _put_header(w, kBandwidth, BC_BANDWIDTH_MSG_LEN - BC_MSG_HEADER_LEN);
    w.u16(r->recv_kbps);
    w.sub_type(kPacketLossRate);
    w.u16(BackChannelMsg_LossToQ15(r->loss_rate));
    w.sub_type(kPacketLossBurst);
    w.u8(r->max_burst);
    w.u8(r->most_often_burst);
    w.u8(r->most_often_burst_count);
    w.sub_type(kBandwidthIndicate);
    w.u32(BackChannelMsg_SignedToWire(r->rate_indicator));
    w.u32(BackChannelMsg_SignedToWire(r->arrival_offset));
    w.sub_type(kPacketLossRateAfterFec);
    w.u16(BackChannelMsg_LossToQ15(r->loss_after_recovered));
    w.sub_type(kPacketLossRateAfterFec2);
    w.u16(BackChannelMsg_LossToQ15(r->loss_raw));
    w.u16(BackChannelMsg_LossToQ15(r->loss_after_arq));
    w.u16(BackChannelMsg_LossToQ15(r->loss_after_recovered));
    w.sub_type(kClientRole);
    w.u8(r->client_role);
    w.sub_type(kBurstLossRate);
    /* The burst rate is not limited to (0, 1): its low 16 bits travel as they are. */
    const double burst = r->burst_rate * 32768.0;
    // The double is cast to int32 only inside its range, where the conversion is defined; its low
    // 16 bits are then kept. For example, a rate of 1.5 gives 49152 (0xC000).
    w.u16(std::isfinite(burst) && burst > -2147483648.0 && burst < 2147483648.0
              ? static_cast<uint16_t>(static_cast<int32_t>(burst))
              : 0);
    // The closing zero reads back as type 0, which _sub_record_size treats as the end of the list.
    w.u8(0);
    return static_cast<uint32_t>(w.p - buf);
}

/* ---- Reader ---- */

BackChannelParseResult BackChannelMsg_Parse(const uint8_t *payload, uint32_t len, int uri, BackChannelMsgView *out)
{
    if (payload == nullptr || out == nullptr || len < BC_MSG_HEADER_LEN) return BC_PARSE_NOT_BCM;
    if (_get_be16(payload) == BC_MSG_SIGNATURE) {
        const uint8_t type = payload[2] & BC_MSG_TYPE_MASK; /* the `next` bit is ignored */
        if (type != kBandwidth && type != kGoodBadPn) return BC_PARSE_BAD_TYPE;
        // The body length is the header's little-endian field. It cannot underflow against len,
        // because len >= 5 was checked above.
        const uint32_t body_len = payload[3] | (uint32_t{payload[4]} << 8);
        if (body_len > len - BC_MSG_HEADER_LEN) return BC_PARSE_TRUNCATED;
        *out = {type, 0, payload + BC_MSG_HEADER_LEN, body_len};
        return BC_PARSE_OK;
    }
    // Offset 5 or 3 is skipped before the body, and len - at stays non-negative since len is at
    // least 5.
    if (payload[0] == BC_MSG_OLD_FORM_MARK) {
        /* Only the carrier's uri tells an old-form payload's type. */
        uint32_t at;
        uint8_t type;
        if (uri == VIDEO_FEEDBACK_GOODBAD_PIC) {
            type = kGoodBadPn;
            at = 5;
        } else if (uri == VIDEO_FEEDBACK_BANDWIDTH_ESTIMATION) {
            type = kBandwidth;
            at = 3;
        } else {
            return BC_PARSE_BAD_URI;
        }
        *out = {type, 1, payload + at, len - at};
        return BC_PARSE_OK;
    }
    return BC_PARSE_NOT_BCM;
}

BackChannelParseResult BackChannelMsg_ParseGoodBad(const BackChannelMsgView *view, BackChannelGoodBad *out)
{
    // The body is a count byte, a big-endian start and a bitmap. Only the n frame bits must be
    // present, so n = 10 needs 2 bitmap bytes, and the history bits may be cut off.
    if (view == nullptr || out == nullptr || view->body_len < 5) return BC_PARSE_TRUNCATED;
    const uint8_t n = view->body[0];
    const uint32_t bitmap_len = view->body_len - 5;
    if (bitmap_len < (n + 7u) / 8u) return BC_PARSE_TRUNCATED;
    *out = {n, _get_be32(view->body + 1), view->body + 5, bitmap_len};
    return BC_PARSE_OK;
}

bool BackChannelMsg_GoodBadBit(const BackChannelGoodBad *gb, uint32_t i)
{
    // An index past the received bytes reads as not decodable instead of reaching outside the
    // body.
    if (i / 8 >= gb->bitmap_len) return false;
    return (gb->bitmap[i / 8] & (0x80u >> (i % 8))) != 0;
}

BackChannelParseResult BackChannelMsg_ParseBandwidthHead(const BackChannelMsgView *view, BackChannelBandwidthHead *out)
{
    if (view == nullptr || out == nullptr) return BC_PARSE_TRUNCATED;
    const uint8_t *p = view->body;
    uint32_t left = view->body_len;
    uint16_t ts = 0;
    // Only the old form puts a 2-byte time stamp before the rate.
    if (view->version == 1) {
        if (left < 2) return BC_PARSE_TRUNCATED;
        ts = _get_be16(p);
        p += 2;
        left -= 2;
    }
    if (left < 2) return BC_PARSE_TRUNCATED;
    const uint16_t kbps = _get_be16(p);
    p += 2;
    left -= 2;
    *out = {ts, kbps, left > 0 ? p : nullptr, left, view->version};
    return BC_PARSE_OK;
}

void BackChannelMsg_SubIterInit(BackChannelSubIter *it, const BackChannelBandwidthHead *head)
{
    *it = {head->list, head->list_len, head->version, head->list_len == 0};
}

bool BackChannelMsg_SubIterNext(BackChannelSubIter *it, BackChannelSubRecord *out)
{
    while (!it->done && it->left > 0) {
        // The signed form stores the type shifted left by one (see _be_writer::sub_type); the old
        // form stores it plainly.
        const uint8_t type = it->version == 0 ? static_cast<uint8_t>(it->p[0] >> 1) : it->p[0];
        const uint32_t need = _sub_record_size(type);
        if (need == 0) {
            it->done = true;
            break;
        }
        // A record longer than the bytes left ends the list. A short FEC2 record instead drops one
        // byte and reads the next byte as a new type.
        if (it->left < need) {
            if (type == kPacketLossRateAfterFec2) {
                it->p++;
                it->left--;
                continue;
            }
            it->done = true;
            break;
        }
        const uint8_t *d = it->p + 1;
        out->type = type;
        switch (type) {
            case kPacketLossRate:
            case kPacketLossRateAfterFec:
            case kBurstLossRate:
                out->u.loss_rate = BackChannelMsg_Q15ToLoss(_get_be16(d));
                break;
            case kPacketLossBurst:
                out->u.burst = {d[0], d[1], d[2]};
                break;
            case kBandwidthIndicate:
                out->u.indicate.indicator = BackChannelMsg_WireToSigned(_get_be32(d));
                /* 2^31 - w, on 32 bits: the negated arrival offset. */
                out->u.indicate.accumulated = static_cast<int32_t>(0x80000000u - _get_be32(d + 4));
                break;
            case kClientRole:
                out->u.client_role = d[0];
                break;
            case kPacketLossRateAfterFec2:
                out->u.fec2 = {BackChannelMsg_Q15ToLoss(_get_be16(d)), BackChannelMsg_Q15ToLoss(_get_be16(d + 2)),
                               BackChannelMsg_Q15ToLoss(_get_be16(d + 4))};
                break;
            default:
                break;
        }
        it->p += need;
        it->left -= need;
        // kBurstLossRate closes the list, so the writer's trailing zero byte is never read as a
        // record.
        if (type == kBurstLossRate) it->done = true;
        return true;
    }
    it->done = true;
    return false;
}

/* ---- Sending ---- */

void BackChannelMsg_SetSender(BackChannelSendTypedReqFn fn)
{
    // One hook serves every channel; SendToPeer reads it on each call.
    g_send_typed_req = fn;
}

ssize_t BackChannelMsg_SendToPeer(rtc_channel_t *ch, user_id_t peer_uid, uint16_t uri, uint8_t *msg, uint16_t len)
{
    // The message is freed on this early return as well, so the caller gives up msg on every path.
    if (ch == nullptr || len == 0) {
        huro_free(msg);
        return 0;
    }
    PVideoRtcpFeedback req;
    huro_init_typed_obj(&PVideoRtcpFeedback_struct_type, &req);
    req.cid = ch->cid;
    req.uid = ch->uid;
    req.peer_uid = peer_uid;
    req.uri = uri;
    // The record takes msg as its payload with allocated = len. Finalising the record below
    // releases msg whichever branch ran.
    req.payload.values = msg;
    req.payload.count = len;
    req.payload.allocated = len;
    ssize_t sent = 0;
    if (g_send_typed_req != nullptr) {
        sent = g_send_typed_req(ch, kDremServerType, DREM_URI_VIDEO_RTCP_FEEDBACK, &PVideoRtcpFeedback_struct_type,
                                "PVideoRtcpFeedback", &req, 0);
    } else {
        // The warning is rate-limited, because every feedback message is dropped while no sender
        // is installed.
        RTC_RATELIMIT_DEFINE(no_sender_rs);
        RTC_LOG_LIMITED(&no_sender_rs, LM_BWE, RTC_LOG_WARNING, "[%s] no drem sender: feedback uri %u dropped\n",
                        ch->name_id, uri);
    }
    huro_fini_typed_obj(&PVideoRtcpFeedback_struct_type, &req);
    return sent;
}

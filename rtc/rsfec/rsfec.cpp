/*
 * Applies the Reed-Solomon code to the packets of an RTP video frame. FecEncode copies each media
 * payload into a symbol row of the process-wide encoder, computes the parity rows and appends FEC
 * packets that share one freshly built RTP header; FecDecode loads the received packets of a
 * parsed frame into the decoder rows, rebuilds missing media symbols and hands back views of all
 * media payloads. Non-generic symbols start with a two-byte little-endian payload length so a
 * rebuilt payload regains its exact size; generic symbols hold the payload alone. FecInit must run
 * before either call.
 */
#include "rsfec/rsfec.h"

#include <cstddef>
#include <cstring>

#include "huro_mm.h"
#include "rsfec/rs_code.h"
#include "rtc_log.h"

namespace {

// One row per symbol of a codeword, k media rows followed by m parity rows; about 350 KB, so the
// rows are heap-allocated.
struct rsfec_rows {
    uint8_t data[RSFEC_MAX_PACKETS][RSFEC_MAX_SYMBOL];
};

rsfec_rows *g_encoder = nullptr;
rsfec_rows *g_decoder = nullptr;

bool _is_generic_pt(uint8_t pt) { return pt == RTP_PT_GENERIC_JPEG || pt == RTP_PT_GENERIC || pt == RTP_PT_GENERIC_H264; }

inline void _put_le16(uint8_t *p, size_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

// Writes media symbol j into `row`; its length, or 0 when the packet is shorter than its headers or the symbol
// would not fit a row.
size_t _media_symbol(const quon_bytes_t &pkt, size_t header_len, bool generic, uint8_t *row)
{
    // Generic payload types skip one more byte after the RTP header; FecEncode writes a copy of
    // that byte, from the last media packet, into each FEC packet header.
    const size_t skip = header_len + (generic ? 1 : 0);
    if (pkt.values == nullptr || pkt.count < skip) return 0;
    const uint8_t *payload = (const uint8_t *)pkt.values + skip;
    const size_t len = pkt.count - skip;
    if (generic) {
        if (len > RSFEC_MAX_SYMBOL) return 0;
        memcpy(row, payload, len);
        return len;
    }
    // A 1398-byte payload makes a 1400-byte symbol and fits; 1399 bytes give 0.
    if (len + 2 > RSFEC_MAX_SYMBOL) return 0;
    _put_le16(row, len);
    memcpy(row + 2, payload, len);
    return len + 2;
}

int _decode_fail(int step, const video_frame *frame)
{
    RTC_LOGW(LM_FEC, "[wrn][fec][%s:%d] FEC decode error step:%d seq:%d\n", __func__, __LINE__, step, frame->frame_seq);
    return -1;
}

}  // namespace

extern "C" {

uint8_t rsfec_payload_type(uint8_t media_payload_type)
{
    switch (media_payload_type) {
    case RTP_PT_H265: return 47;
    case RTP_PT_GENERIC_JPEG: return 48;
    case RTP_PT_GENERIC: return 43;
    case RTP_PT_GENERIC_H264: return 44;
    default: return 45;
    }
}

void FecInit(void)
{
    RTC_LOGN(LM_FEC, "[ntc][fec][%s:%d] Fec Init\n", __func__, __LINE__);
    (void)rtc::rs::gf();
    // A second init (FEC switched on again) replaces the objects instead of leaking them.
    huro_free(g_encoder);
    huro_free(g_decoder);
    g_encoder = (rsfec_rows *)huro_calloc(1, sizeof(rsfec_rows));
    g_decoder = (rsfec_rows *)huro_calloc(1, sizeof(rsfec_rows));
}

void FecFinish(void)
{
    RTC_LOGN(LM_FEC, "[ntc][fec][%s:%d] Fec Finish\n", __func__, __LINE__);
    huro_free(g_encoder);
    huro_free(g_decoder);
    g_encoder = g_decoder = nullptr;
}

int FecEncode(const RtpPacketHdr_t *hdr, uint8_t fec_ratio, quon_bytes_t **p_bytes, uint32_t *p_count,
              fec_info_t *fec_info)
{
    // The count must fit the uint16_t that fec_num_cal takes.
    if (hdr == nullptr || p_bytes == nullptr || *p_bytes == nullptr || p_count == nullptr || *p_count == 0 ||
        *p_count > UINT16_MAX || fec_info == nullptr || g_encoder == nullptr) {
        RTC_LOGE(LM_FEC, "[err][fec][%s:%d] param error.\n", __func__, __LINE__);
        return -1;
    }
    const uint32_t k = *p_count;
    const uint32_t m = fec_num_cal(fec_ratio, (uint16_t)k);
    // No FEC for this frame: the packets, count and fec_info are left unchanged.
    if (m == 0) return 0;
    const bool generic = _is_generic_pt(hdr->payload_type_);
    const quon_bytes_t *media = *p_bytes;
    const size_t skip = hdr->payload_offset_ + (generic ? 1 : 0);
    size_t lens[RSFEC_MAX_PACKETS];
    size_t symbol_len = 0;
    for (uint32_t j = 0; j < k; ++j) {
        if (media[j].values == nullptr || media[j].count < skip) {
            RTC_LOGE(LM_FEC, "[err][fec][%s:%d] param error.\n", __func__, __LINE__);
            return -1;
        }
        lens[j] = _media_symbol(media[j], hdr->payload_offset_, generic, g_encoder->data[j]);
        // A length of 0 is an error only when there was payload: an empty generic payload
        // legitimately gives a 0-byte symbol.
        if (lens[j] == 0 && media[j].count > skip) {
            RTC_LOGE(LM_FEC, "[err][fec][%s:%d] media packet %u too long for a symbol\n", __func__, __LINE__, j);
            return -1;
        }
        if (lens[j] > symbol_len) symbol_len = lens[j];
    }
    // Every symbol is empty (generic frames only), so there is nothing to protect.
    if (symbol_len == 0) return 0;
    // Only the tails that shorter symbols leave are cleared: the encoder reads symbol_len bytes of each row.
    for (uint32_t j = 0; j < k; ++j) memset(g_encoder->data[j] + lens[j], 0, symbol_len - lens[j]);
    const uint8_t *rows_in[RSFEC_MAX_PACKETS];
    uint8_t *rows_out[RSFEC_MAX_PACKETS];
    for (uint32_t j = 0; j < k; ++j) rows_in[j] = g_encoder->data[j];
    for (uint32_t i = 0; i < m; ++i) rows_out[i] = g_encoder->data[k + i];
    if (!rtc::rs::encode((int)k, (int)m, rows_in, rows_out, symbol_len)) return 0;

    RtpPacket_t scratch;
    // Only the header fields and the header part of the buffer are cleared before
    // buildCommonRtpHeader fills them.
    memset(&scratch, 0, offsetof(RtpPacket_t, buffer) + kRtpRotationHeaderSize);
    buildCommonRtpHeader(&scratch, rsfec_payload_type(hdr->payload_type_), hdr->timestamp_, hdr->rotation_);
    const size_t header_len = scratch.payload_offset_;
    const size_t fec_header = generic ? RSFEC_GENERIC_HEADER : 0;
    const quon_bytes_t &last = media[k - 1];
    // The generic header byte of the last media packet with bit 0x02 cleared.
    const uint8_t generic_byte = generic ? (uint8_t)(((const uint8_t *)last.values)[hdr->payload_offset_] & ~0x02) : 0;
    const size_t pkt_len = header_len + fec_header + symbol_len;
    if (pkt_len > kRtpPacketBufferSize) RTC_LOGE(LM_FEC, "[err][fec][%s:%d] Check failed!\n", __func__, __LINE__);

    // The media entries are copied as structs, so their packet buffers are now reached through
    // out; only the old array is freed below.
    quon_bytes_t *out = (quon_bytes_t *)huro_calloc(k + m, sizeof(quon_bytes_t));
    memcpy(out, media, k * sizeof(quon_bytes_t));
    for (uint32_t i = 0; i < m; ++i) {
        uint8_t *b = (uint8_t *)huro_malloc(pkt_len);
        memcpy(b, scratch.buffer, header_len);
        if (generic) {
            b[header_len] = (uint8_t)m;
            b[header_len + 1] = generic_byte;
        }
        memcpy(b + header_len + fec_header, g_encoder->data[k + i], symbol_len);
        out[k + i].values = b;
        // Each FEC buffer is exactly pkt_len bytes, so count and allocated are equal.
        out[k + i].count = out[k + i].allocated = (uint16_t)pkt_len;
    }
    huro_free(*p_bytes);
    *p_bytes = out;
    *p_count = k + m;
    *fec_info = fec_info_t{m, k, k + m, kRsfec};
    return 0;
}

int FecDecode(const video_frame *frame, video_frame *frame_decoded)
{
    if (frame == nullptr || frame_decoded == nullptr || frame->pkts == nullptr) return -1;
    if (video_frame_fec_method(frame) != kRsfec) return -1;
    const int k = frame->n_pkts_media, m = frame->n_pkts_fec;
    // Fewer received packets than media packets can never decode, and k = 0 leaves nothing to
    // rebuild.
    if (m >= frame->n_pkts_total || frame->n_pkts_received < k || k == 0) return _decode_fail(1, frame);
    if (k + m > RSFEC_MAX_PACKETS || m > k) return _decode_fail(1, frame);
    if (g_decoder == nullptr) return _decode_fail(1, frame);

    int index[RSFEC_MAX_PACKETS];
    int found = 0, recv_media = 0, recv_fec = 0;
    size_t symbol_len = 0;
    // Picks the first k received packets in index order, the same rows rs::decode chooses from
    // present[].
    for (int i = 0; i < k + m && found < k; ++i) {
        if (frame->pkts[i].values == nullptr) continue;
        index[found++] = i;
        (i < k ? recv_media : recv_fec) += 1;
        // The longest received view sets the row length; shorter rows are zero-padded below as the
        // encoder padded them.
        if (frame->pkts[i].count > symbol_len) symbol_len = frame->pkts[i].count;
    }
    RTC_LOGD(LM_FEC, "[dbg][fec][%s:%d] fec_decode: recv:%u+%u/%u+%u/%u\n", __func__, __LINE__, recv_media, recv_fec,
             k, m, frame->n_pkts_total);
    if (found < k) return _decode_fail(2, frame);
    const bool generic = video_frame_is_generic(frame);
    // symbol_len + 2 <= 1400 bounds views at 1398 bytes; a non-generic row needs at least the two
    // length bytes.
    if (symbol_len == 0 || symbol_len + 2 > RSFEC_MAX_SYMBOL || (!generic && symbol_len < 2))
        return _decode_fail(2, frame);

    // Sized for every packet of the frame, though only the first k entries are filled.
    quon_bytes_t *views = (quon_bytes_t *)huro_calloc(frame->n_pkts_total, sizeof(quon_bytes_t));
    if (recv_media < k) {
        uint8_t *rows[RSFEC_MAX_PACKETS];
        bool present[RSFEC_MAX_PACKETS] = {};
        for (int i = 0; i < k + m; ++i) rows[i] = g_decoder->data[i];
        // Only the found rows are loaded and marked present; any further received packets stay out
        // of the decode.
        for (int c = 0; c < found; ++c) {
            const int i = index[c];
            const quon_bytes_t &v = frame->pkts[i];
            uint8_t *row = rows[i];
            present[i] = true;
            size_t len;
            if (generic || i >= k) {
                len = v.count < symbol_len ? v.count : symbol_len;
                memcpy(row, v.values, len);
            } else {
                // A received non-generic media packet is rebuilt into the symbol form the encoder
                // used: length prefix, then payload.
                _put_le16(row, v.count);
                // Clamps the copy so prefix and payload fit in symbol_len bytes.
                len = (size_t)v.count + 2 < symbol_len ? v.count : symbol_len - 2;
                memcpy(row + 2, v.values, len);
                len += 2;
            }
            // The zero tail matches the encoder's padding; without it, stale bytes from an earlier
            // frame would enter the decode.
            memset(row + len, 0, symbol_len - len);
        }
        // Rebuilds the missing media rows in g_decoder, which is why rebuilt views stay valid only
        // until the next decode.
        if (!rtc::rs::decode(k, m, rows, present, symbol_len)) {
            huro_free(views);
            return _decode_fail(4, frame);
        }
        int counted = 0;
        for (int j = 0; j < k; ++j) {
            if (present[j]) {
                views[j] = frame->pkts[j];
            } else if (generic) {
                views[j].values = rows[j];
                views[j].count = (uint16_t)symbol_len;
            } else {
                // Length read back from the rebuilt prefix; one that does not fit the row leaves
                // the view empty and fails the frame below.
                const size_t len = (size_t)rows[j][0] | ((size_t)rows[j][1] << 8);
                if (len + 2 <= symbol_len) {
                    views[j].values = rows[j] + 2;
                    views[j].count = (uint16_t)len;
                }
            }
            // Zero marks each view as owning no buffer.
            views[j].allocated = 0;
            if (views[j].count == 0) {
                RTC_LOGW(LM_FEC, "[wrn][fec][%s:%d] FEC decode error: sub_seq %u\n", __func__, __LINE__, j);
                continue;
            }
            ++counted;
        }
        if (counted != k) {
            huro_free(views);
            return _decode_fail(6, frame);
        }
    } else {
        // Every media packet arrived: no decoding, the views point at the received payloads.
        for (int j = 0; j < k; ++j) views[j] = frame->pkts[j], views[j].allocated = 0;
    }
    *frame_decoded = *frame;
    frame_decoded->pkts = views;
    return k;
}

}  // extern "C"

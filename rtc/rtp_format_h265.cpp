/*
 * Turns one received H.265 RTP payload back into Annex-B bytes appended to the frame buffer.
 * Single NAL units (types up to 47) and type 50 are copied whole after a start code. Aggregation
 * packets are split by the shared writer. A fragment rebuilds the NAL header only on its start
 * fragment and then appends its slice.
 */
#include "rtp_format_h265.h"

#include "annexb_writer.h"
#include "rtc_log.h"
#include "video_common.h"

extern "C" int depacketizer_h265_packet(uint8_t *frame_data, const uint8_t *cur_ptr, const uint8_t *end_ptr,
                                        size_t *frame_offset, size_t *frame_size, size_t frame_capacity)
{
    if (frame_data == nullptr || cur_ptr == nullptr || end_ptr == nullptr || frame_offset == nullptr ||
        frame_size == nullptr || end_ptr - cur_ptr < 2)
        return -1;
    const uint8_t h = cur_ptr[0];
    if (h & NAL_BIT_MASK_F) {
        RTC_LOGW(LM_RCV_VID, "[WARN] !!! f bit is not zero\n");
        return -1;
    }
    // The writer begins at *frame_offset; the caller's offset and size move only when every write
    // succeeded.
    rtc::annexb_writer w(frame_data, *frame_offset, frame_capacity);
    const uint8_t type = (uint8_t)(h >> 1);
    bool ok;
    if (type <= 47 || type == 50) {
        ok = w.start_code() && w.bytes(cur_ptr, (size_t)(end_ptr - cur_ptr));
    } else if (type == H265kStapA) {
        ok = rtc::write_aggregated(w, cur_ptr + 2, end_ptr);
    } else if (type == H265kFuA) {
        if (end_ptr - cur_ptr < 3) return -1;
        const uint8_t fu = cur_ptr[2];
        ok = true;
        if (fu & FU_BIT_MASK_S)
            ok = w.start_code() && w.byte((uint8_t)(((fu << 1) & 0x7E) | (h & 0x81))) && w.byte(cur_ptr[1]);
        ok = ok && w.bytes(cur_ptr + 3, (size_t)(end_ptr - cur_ptr - 3));
    } else {
        RTC_LOGE(LM_RCV_VID, "[ERROR] SHOULDNOT Enter, nalu_type:%d\n", type);
        return -1;
    }
    if (!ok) return -1;
    *frame_size += w.offset() - *frame_offset;
    *frame_offset = w.offset();
    return 0;
}

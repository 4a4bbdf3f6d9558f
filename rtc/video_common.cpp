/*
 * Dispatches frame-type and picture-size probes to per-codec parsers chosen by the caller's data
 * type, returning -1 for any codec without a parser. JPEG frames always count as key frames. H.264
 * sizes come from the first SPS NAL unit found anywhere in the frame, while H.265 and JPEG bytes
 * go whole to their own parsers.
 */
#include "video_common.h"

#include "bit_reader.h"
#include "h264_common.h"
#include "h265_common.h"
#include "jpeg_common.h"
#include "rtc_log.h"

extern "C" int get_video_frame_type(const uint8_t *buffer, size_t nLen, video_data_type_e data_type)
{
    switch (data_type) {
    case VIDEO_DATA_TYPE_GENERIC_JPEG: return VIDEO_FRAME_KEY;
    case VIDEO_DATA_TYPE_H264: return h264_get_frame_type(buffer, nLen);
    case VIDEO_DATA_TYPE_H265: return h265_get_frame_type(buffer, nLen);
    default:
        RTC_LOGD(LM_SND_VID, "[get_video_frame_type]: The codec is unsupported\n");
        return -1;
    }
}

extern "C" int get_video_resolution(const uint8_t *buffer, size_t nLen, int *height, int *width,
                                    video_data_type_e data_type)
{
    if (buffer == nullptr || height == nullptr || width == nullptr) return -1;
    switch (data_type) {
    case VIDEO_DATA_TYPE_H264: {
        // The first SPS of the frame, wherever delimiters or SEI put it.
        int result = -1;
        // The callback returns true to keep scanning and false to stop. Units with an empty
        // payload or a type other than SPS under the 0x1F mask are skipped, so result stays -1
        // when the frame holds no SPS.
        rtc::for_each_nal(buffer, nLen, [&](const rtc::nal_span &span) {
            if (span.payload_start_offset >= span.end || (buffer[span.payload_start_offset] & 0x1F) != kSps)
                return true;
            result = h264_decode_seq_parameter_set(buffer + span.payload_start_offset,
                                                   span.end - span.payload_start_offset, height, width);
            return false;
        });
        return result;
    }
    case VIDEO_DATA_TYPE_GENERIC_JPEG: return get_jpeg_resolution(buffer, nLen, height, width);
    case VIDEO_DATA_TYPE_H265: return h265_decode_seq_parameter_set(buffer, nLen, height, width);
    default:
        RTC_LOGD(LM_SND_VID, "[get_video_resolution]: The codec is unsupported\n");
        return -1;
    }
}

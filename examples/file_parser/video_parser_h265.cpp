// H.265 Annex B: one frame is one access unit. Every VCL NAL unit (types 0 to 31) belongs to a picture, and the
// first slice segment of a picture carries first_slice_segment_in_pic_flag; the NAL units before a picture
// (parameter sets, prefix SEI, delimiters) go with it, and those that can only follow a picture (suffix SEI, end
// of sequence or stream, filler) stay with the one before them. Any IRAP picture (types 16 to 23: BLA, IDR, CRA)
// is a key frame, so encoders that write IDR_N_LP or CRA work as well as those that write IDR_W_RADL.
#include <stdio.h>

#include "file_parser_internal.h"
#include "nal_scan.h"

static constexpr uint8_t kLastVclType = 31;
static constexpr uint8_t kFirstIrapType = 16;
static constexpr uint8_t kLastIrapType = 23;

static uint8_t _nal_type(const uint8_t *window, const nal_unit_t &nal)
{
    return (window[nal.header] >> 1) & 0x3F;
}

// Non-VCL units that never begin an access unit: end of sequence (36) and of stream (37), filler (38), suffix
// SEI (40), and the reserved and unspecified types 45 to 47 and 56 to 63.
static bool _follows_its_picture(uint8_t type)
{
    return (type >= 36 && type <= 38) || type == 40 || (type >= 45 && type <= 47) || type >= 56;
}

// The flag is the first bit after the two-byte NAL header. A slice cut off before it begins a picture.
static bool _first_slice_segment_in_pic(const uint8_t *window, const nal_unit_t &nal)
{
    const size_t flag_byte = nal.header + 2;
    return flag_byte >= nal.end || (window[flag_byte] & 0x80) != 0;
}

static int _end_of_file(const mapped_reader_t *state)
{
    printf("End of video file, offset:%lld, size:%lld\n", static_cast<long long>(state->pos),
           static_cast<long long>(state->size));
    return -2;
}

static int _h265_open(file_parser_t *parser, const char *path)
{
    return mapped_reader_open(parser, path);
}

static int _h265_obtain_frame(file_parser_t *parser, media_frame_t *frame)
{
    mapped_reader_t *state = mapped_reader_state(parser);
    if (state == nullptr) {
        return -1;
    }
    const uint8_t *window = state->data + state->pos;
    nal_unit_t nal;
    if (!nal_scan(window, static_cast<size_t>(state->size - state->pos), &nal)) {
        return _end_of_file(state);
    }
    const int64_t frame_start = state->pos + static_cast<int64_t>(nal.start);
    uint8_t type = _nal_type(window, nal);
    while (type > kLastVclType) {
        state->pos += static_cast<int64_t>(nal.end);
        window = state->data + state->pos;
        if (!nal_scan(window, static_cast<size_t>(state->size - state->pos), &nal)) {
            return _end_of_file(state);  // no picture after these units: they are dropped
        }
        type = _nal_type(window, nal);
    }
    frame->key = type >= kFirstIrapType && type <= kLastIrapType ? 1 : 0;
    state->pos += static_cast<int64_t>(nal.end);

    // Further slice segments of the same picture and the units that follow it; the next picture's first slice
    // or a unit that precedes a picture stops.
    for (;;) {
        window = state->data + state->pos;
        if (!nal_scan(window, static_cast<size_t>(state->size - state->pos), &nal)) {
            break;
        }
        const uint8_t next_type = _nal_type(window, nal);
        const bool same_access_unit = next_type <= kLastVclType ? !_first_slice_segment_in_pic(window, nal)
                                                                : _follows_its_picture(next_type);
        if (!same_access_unit) {
            break;
        }
        state->pos += static_cast<int64_t>(nal.end);
    }
    frame->data = const_cast<uint8_t *>(state->data + frame_start);
    frame->len = static_cast<uint32_t>(state->pos - frame_start);
    return 0;
}

extern const file_parser_t video_parser_h265 = {
    FILE_PARSER_KIND_H265, "h265", nullptr, {0, 0, 0}, _h265_open, _h265_obtain_frame, mapped_reader_release,
    mapped_reader_reset,   mapped_reader_close,
};

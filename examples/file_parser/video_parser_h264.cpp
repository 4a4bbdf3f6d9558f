// H.264 Annex B: one frame is one access unit. The NAL units before a picture's first slice (parameter sets,
// SEI, delimiters) go with it, and the slices that follow join it while they are of the same type and do not
// go back to an earlier macroblock.
#include <stdio.h>

#include "file_parser_internal.h"
#include "nal_scan.h"

static constexpr uint8_t kNalSliceNonIdr = 1;
static constexpr uint8_t kNalSliceIdr = 5;

struct slice_header_t {
    uint32_t first_mb_in_slice;
    uint32_t slice_type;
};

// A field cut off by the end of the NAL unit reads as 0: a cut first_mb_in_slice then begins a new frame.
static slice_header_t _read_slice_header(const uint8_t *window, const nal_unit_t &nal)
{
    exp_golomb_reader_t reader{window + nal.header + 1, nal.end - nal.header - 1, 0};
    slice_header_t slice{0, 0};
    if (exp_golomb_read(&reader, &slice.first_mb_in_slice)) {
        exp_golomb_read(&reader, &slice.slice_type);
    }
    return slice;
}

static uint8_t _nal_type(const uint8_t *window, const nal_unit_t &nal)
{
    return window[nal.header] & 0x1F;
}

static int _h264_open(file_parser_t *parser, const char *path)
{
    return mapped_reader_open(parser, path);
}

static int _h264_obtain_frame(file_parser_t *parser, media_frame_t *frame)
{
    mapped_reader_t *state = mapped_reader_state(parser);
    if (state == nullptr) {
        return -1;
    }
    const uint8_t *window = state->data + state->pos;
    nal_unit_t nal;
    if (!nal_scan(window, static_cast<size_t>(state->size - state->pos), &nal)) {
        return -2;
    }
    const int64_t frame_start = state->pos + static_cast<int64_t>(nal.start);
    uint8_t type = _nal_type(window, nal);
    while (type != kNalSliceNonIdr && type != kNalSliceIdr) {
        state->pos += static_cast<int64_t>(nal.end);
        window = state->data + state->pos;
        if (!nal_scan(window, static_cast<size_t>(state->size - state->pos), &nal)) {
            return -2;  // no picture after these units: they are dropped
        }
        type = _nal_type(window, nal);
    }
    const uint8_t first_type = type;
    const slice_header_t first = _read_slice_header(window, nal);
    const uint32_t coding = first.slice_type % 5;
    frame->key = first_type == kNalSliceIdr || coding == 2 || coding == 4 ? 1 : 0;  // IDR, I or SI
    state->pos += static_cast<int64_t>(nal.end);

    for (;;) {
        window = state->data + state->pos;
        if (!nal_scan(window, static_cast<size_t>(state->size - state->pos), &nal)) {
            break;
        }
        if (_nal_type(window, nal) != first_type) {
            break;
        }
        const uint32_t first_mb = _read_slice_header(window, nal).first_mb_in_slice;
        if (first_mb < first.first_mb_in_slice || (first_mb == 0 && first.first_mb_in_slice == 0)) {
            break;
        }
        state->pos += static_cast<int64_t>(nal.end);
    }
    frame->data = const_cast<uint8_t *>(state->data + frame_start);
    frame->len = static_cast<uint32_t>(state->pos - frame_start);
    return 0;
}

extern const file_parser_t video_parser_h264 = {
    FILE_PARSER_KIND_H264, "h264", nullptr, {0, 0, 0}, _h264_open, _h264_obtain_frame, mapped_reader_release,
    mapped_reader_reset,   mapped_reader_close,
};

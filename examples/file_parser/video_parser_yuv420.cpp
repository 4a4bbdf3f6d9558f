// Raw bytes cut into fixed chunks; a shorter tail is never handed out.
#include "file_parser_internal.h"

// Each frame is this many bytes of the mapping, whatever the picture size.
static constexpr int64_t kChunkSize = 16384;

static int _yuv420_open(file_parser_t *parser, const char *path)
{
    return mapped_reader_open(parser, path);
}

static int _yuv420_obtain_frame(file_parser_t *parser, media_frame_t *frame)
{
    mapped_reader_t *state = mapped_reader_state(parser);
    if (state == nullptr) {
        return -1;
    }
    // Example: a 40000-byte file gives two chunks (32768 bytes). The 7232 bytes left end the pass,
    // and setting pos to size keeps later calls at -2 until a reset.
    if (state->size - state->pos < kChunkSize) {
        state->pos = state->size;
        return -2;
    }
    // Points into the mapping with no copy, which is why release does nothing.
    frame->data = const_cast<uint8_t *>(state->data + state->pos);
    frame->len = static_cast<uint32_t>(kChunkSize);
    state->pos += kChunkSize;
    return 0;
}

extern const file_parser_t video_parser_yuv420 = {
    FILE_PARSER_KIND_YUV420, "yuv420", nullptr, {0, 0, 0}, _yuv420_open, _yuv420_obtain_frame,
    mapped_reader_release,   mapped_reader_reset,   mapped_reader_close,
};

// Raw G.722 at 64 kbit/s, 8000 bytes a second, cut into frames of duration_ms. Only whole frames are handed
// out: a shorter tail at the end of the file is dropped.
#include "file_parser_internal.h"

static constexpr int64_t kBytesPerMs = 8;

static int _g722_open(file_parser_t *parser, const char *path)
{
    return stream_reader_open(parser, path, static_cast<int64_t>(parser->params.duration_ms) * kBytesPerMs);
}

extern const file_parser_t audio_parser_g722 = {
    FILE_PARSER_KIND_G722, "g722", nullptr, {0, 0, 0}, _g722_open, stream_reader_obtain, stream_reader_release,
    stream_reader_reset,   stream_reader_close,
};

// Raw G.711 (A-law or mu-law) at 8000 bytes a second, cut into frames of duration_ms. Only whole frames are
// handed out: a shorter tail at the end of the file is dropped. (Padding it would need the codec's silence,
// 0xD5 for A-law and 0xFF for mu-law, and the reader does not know which law the file holds; zero bytes
// are loud in both.)
#include "file_parser_internal.h"

static constexpr int64_t kBytesPerMs = 8;

static int _g711_open(file_parser_t *parser, const char *path)
{
    return stream_reader_open(parser, path, static_cast<int64_t>(parser->params.duration_ms) * kBytesPerMs);
}

extern const file_parser_t audio_parser_g711 = {
    FILE_PARSER_KIND_G711, "g711", nullptr, {0, 0, 0}, _g711_open, stream_reader_obtain, stream_reader_release,
    stream_reader_reset,   stream_reader_close,
};

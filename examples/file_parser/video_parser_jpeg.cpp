// JPEG: the file holds one picture, and every frame is the whole file.
#include "file_parser_internal.h"

static int _jpeg_open(file_parser_t *parser, const char *path)
{
    return stream_reader_open(parser, path, STREAM_READER_WHOLE_FILE);
}

// Reads from the start each time, so a sending loop gets the picture on every call without a rewind.
static int _jpeg_obtain_frame(file_parser_t *parser, media_frame_t *frame)
{
    if (stream_reader_reset(parser) != 0 || parser->ctx == nullptr) {
        return -1;
    }
    const int result = stream_reader_obtain(parser, frame);
    if (result == 0) {
        frame->key = 1;
    }
    return result;
}

extern const file_parser_t video_parser_jpeg = {
    FILE_PARSER_KIND_JPEG, "jpeg", nullptr, {0, 0, 0}, _jpeg_open, _jpeg_obtain_frame, stream_reader_release,
    stream_reader_reset,   stream_reader_close,
};

// AAC in ADTS frames: each frame begins with the 12-bit sync word and carries its own length, header included.
#include <stdio.h>

#include "file_parser_internal.h"

static constexpr int64_t kAdtsHeaderSize = 7;
static constexpr uint32_t kAdtsSyncWord = 0xFFF;

static int _aac_open(file_parser_t *parser, const char *path)
{
    return mapped_reader_open(parser, path);
}

static int _aac_obtain_frame(file_parser_t *parser, media_frame_t *frame)
{
    mapped_reader_t *state = mapped_reader_state(parser);
    if (state == nullptr) {
        return -1;
    }
    // Each step either returns or moves on by at least one byte, so the loop ends at the file's end.
    while (state->size - state->pos >= kAdtsHeaderSize) {
        const uint8_t *header = state->data + state->pos;
        const uint32_t sync = static_cast<uint32_t>(header[0]) << 4 | header[1] >> 4;
        if (sync != kAdtsSyncWord) {
            printf("[ERR] parser: Invalid AAC syncword 0x%x at 0x%llx\n", sync,
                   static_cast<unsigned long long>(state->pos));
            state->pos++;
            continue;
        }
        const int64_t frame_length = static_cast<int64_t>(header[3] & 0x03) << 11 |
                                     static_cast<int64_t>(header[4]) << 3 | header[5] >> 5;
        // A length shorter than the header, or one that runs past the file, means this was no frame.
        if (frame_length < kAdtsHeaderSize || frame_length > state->size - state->pos) {
            printf("[ERR] parser: Invalid AAC frame length %lld at 0x%llx\n", static_cast<long long>(frame_length),
                   static_cast<unsigned long long>(state->pos));
            state->pos++;
            continue;
        }
        frame->data = const_cast<uint8_t *>(header);
        frame->len = static_cast<uint32_t>(frame_length);
        state->pos += frame_length;
        return 0;
    }
    return -2;
}

extern const file_parser_t audio_parser_aac = {
    FILE_PARSER_KIND_AAC, "aac", nullptr, {0, 0, 0}, _aac_open, _aac_obtain_frame, mapped_reader_release,
    mapped_reader_reset,  mapped_reader_close,
};

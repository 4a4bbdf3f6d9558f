// What the readers share: the registry's descriptors, and the state and operations of the mapped readers
// (the whole file mapped, frames point into it) and of the stream readers (stdio, one heap buffer a frame).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "file_parser.h"

extern const file_parser_t video_parser_h264;
extern const file_parser_t video_parser_jpeg;
extern const file_parser_t video_parser_h265;
extern const file_parser_t video_parser_yuv420;
extern const file_parser_t audio_parser_aac;
extern const file_parser_t audio_parser_pcm;
extern const file_parser_t audio_parser_g711;
extern const file_parser_t audio_parser_g722;
extern const file_parser_t audio_parser_opus;

struct mapped_reader_t {
    int64_t pos;   // offset of the next unread byte
    int64_t size;  // bytes that may be read: the file's size, but never more than is mapped
    const uint8_t *data;
    int64_t mapped_size;  // the file's size at open, the length of the mapping
    int fd;
};

int mapped_reader_open(file_parser_t *parser, const char *path);
// The state, or null after printing the "invalid ctx" line. `size` follows the file as it is now: a mapped page
// past the end of a file that was cut short since (rewritten in place, say) faults with SIGBUS when read.
mapped_reader_t *mapped_reader_state(file_parser_t *parser);
int mapped_reader_release(file_parser_t *parser, media_frame_t *frame);
int mapped_reader_reset(file_parser_t *parser);
int mapped_reader_close(file_parser_t *parser);

struct stream_reader_t {
    FILE *file;
    int64_t size;
    int64_t frame_size;  // bytes a frame; the whole file for JPEG
    int64_t pos;         // bytes handed out since the last reset
};

// `frame_size` is the bytes of one frame; the JPEG reader passes STREAM_READER_WHOLE_FILE.
#define STREAM_READER_WHOLE_FILE (-1)
int stream_reader_open(file_parser_t *parser, const char *path, int64_t frame_size);
stream_reader_t *stream_reader_state(file_parser_t *parser);
// The next whole frame of `frame_size` bytes; -2 when fewer remain (a shorter tail is never handed out).
int stream_reader_obtain(file_parser_t *parser, media_frame_t *frame);
int stream_reader_release(file_parser_t *parser, media_frame_t *frame);
int stream_reader_reset(file_parser_t *parser);
int stream_reader_close(file_parser_t *parser);

// Size of an open stream (seek to the end, take the position, seek back to the start), or -1.
int64_t get_file_size(FILE *file);

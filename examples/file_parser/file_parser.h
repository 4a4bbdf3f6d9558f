// Cuts media files into the frames that one send call of the library takes, one frame per call, and starts
// again from the beginning of the file at its end, so that a short file feeds a sending loop for ever.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// File kinds of the registry.
#define FILE_PARSER_KIND_YUV420 0
#define FILE_PARSER_KIND_H264 1
#define FILE_PARSER_KIND_JPEG 2
#define FILE_PARSER_KIND_H265 3
#define FILE_PARSER_KIND_PCM 4
#define FILE_PARSER_KIND_OPUS 5  // what the media demos ask for Opus audio: no reader has it
#define FILE_PARSER_KIND_G711 6
#define FILE_PARSER_KIND_G722 7
#define FILE_PARSER_KIND_AAC 8

// Only the PCM, G.711 and G.722 readers use these.
typedef struct {
    int sample_rate;  // Hz
    int channels;
    int duration_ms;  // length of one frame
} file_parser_params_t;

typedef struct {
    uint8_t *data;
    uint32_t len;
    uint8_t key;  // 1 for a key frame; set by the H.264, H.265 and JPEG readers only
} media_frame_t;

typedef struct file_parser file_parser_t;
struct file_parser {
    int type;
    char name[16];
    void *ctx;  // the reader's state, from open to close
    file_parser_params_t params;
    int (*open)(file_parser_t *parser, const char *path);
    int (*obtain_frame)(file_parser_t *parser, media_frame_t *frame);
    int (*release_frame)(file_parser_t *parser, media_frame_t *frame);
    int (*reset)(file_parser_t *parser);
    int (*close)(file_parser_t *parser);
};

// A reader of the given kind for the file, or null. `params` may be null.
file_parser_t *create_file_parser(int kind, const char *path, const file_parser_params_t *params);

// 0 with the next frame; -1 for a missing reader or reader state; -2 when the file holds no further frame
// even after starting again from its beginning.
int file_parser_obtain_frame(file_parser_t *parser, media_frame_t *frame);

// Returns the frame obtained last (a stream reader frees its buffer); 0, or -1 for a null reader.
int file_parser_release_frame(file_parser_t *parser, media_frame_t *frame);

void destroy_file_parser(file_parser_t *parser);

#ifdef __cplusplus
}
#endif

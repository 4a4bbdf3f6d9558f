// Stores received media in a file whose extension follows the media type of the first frame.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FILE_WRITER_KIND_AUDIO 1
#define FILE_WRITER_KIND_VIDEO 2
#define FILE_WRITER_NAME_SIZE 128

typedef struct {
    char name[FILE_WRITER_NAME_SIZE];  // base name, without extension
    uint8_t kind;                      // FILE_WRITER_KIND_*; any other value fails every write
    FILE *file;                        // null until the first write opens it
} file_writer_t;

// A new writer with no file open; null when memory is exhausted, or (with an error line) when the base name
// is null or leaves no room in the 128-byte path for the longest extension.
file_writer_t *create_file_writer(uint8_t kind, const char *name);

// Appends `length` bytes, opening "<name><extension>" on the first call (`data_type` is the frame's
// audio_data_type_e or video_data_type_e value; only the first successful open looks at it). Returns the
// number of bytes written, or -1.
int write_file(file_writer_t *writer, int data_type, const void *data, size_t length);

#ifdef __cplusplus
}
#endif

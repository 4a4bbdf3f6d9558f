/*
 * Writes raw audio or video data to a file named by a caller-given base name plus an extension
 * chosen from the data type. A writer holds only its name and kind until the first write_file call
 * opens the file with that call's data type. Later writes go to the same file whatever type they
 * pass. The name length is checked at creation so that the name, the longest extension and the
 * terminator always fit.
 */
#include "file_writer.h"

#include <stdlib.h>
#include <string.h>

#include "utility.h"
#include "velmo_rtc_api.h"

// The longest extension (".h264", ".opus", ...) and the terminator must fit beside the base name.
static constexpr size_t kLongestExtension = 5;
// For example, a 64-byte name buffer allows base names of up to 58 characters.
static constexpr size_t kMaxBaseName = FILE_WRITER_NAME_SIZE - kLongestExtension - 1;

// PCMA and PCMU share ".g711", and any unknown type gets ".bin".
static const char *_audio_extension(int data_type)
{
    switch (data_type) {
    case AUDIO_DATA_TYPE_OPUS:
        return ".opus";
    case AUDIO_DATA_TYPE_PCMA:
    case AUDIO_DATA_TYPE_PCMU:
        return ".g711";
    case AUDIO_DATA_TYPE_G722:
        return ".g722";
    case AUDIO_DATA_TYPE_AACLC:
    case AUDIO_DATA_TYPE_HEAAC:
        return ".aac";
    case AUDIO_DATA_TYPE_PCM:
        return ".pcm";
    default:
        return ".bin";
    }
}

static const char *_video_extension(int data_type)
{
    switch (data_type) {
    case VIDEO_DATA_TYPE_H264:
        return ".h264";
    case VIDEO_DATA_TYPE_H265:
        return ".h265";
    case VIDEO_DATA_TYPE_GENERIC_JPEG:
        return ".mjpg";
    default:
        return ".bin";
    }
}

// calloc zeroes the writer, so its file stays null until the first write opens it.
file_writer_t *create_file_writer(uint8_t kind, const char *name)
{
    if (name == nullptr) {
        util_log(UTIL_LOG_ERR, "File writer needs a base name\n");
        return nullptr;
    }
    const size_t name_len = strlen(name);
    if (name_len > kMaxBaseName) {
        util_log(UTIL_LOG_ERR, "File writer base name too long: %zu characters, at most %zu\n", name_len,
                 kMaxBaseName);
        return nullptr;
    }
    file_writer_t *writer = static_cast<file_writer_t *>(calloc(1, sizeof(file_writer_t)));
    if (writer == nullptr) {
        return nullptr;
    }
    // Copies the terminator too; this fits because name_len is at most kMaxBaseName.
    memcpy(writer->name, name, name_len + 1);
    writer->kind = kind;
    return writer;
}

// A kind that is neither audio nor video fails here on every call, so each write returns -1.
static bool _file_writer_open(file_writer_t *writer, int data_type)
{
    const char *extension;
    if (writer->kind == FILE_WRITER_KIND_AUDIO) {
        extension = _audio_extension(data_type);
    } else if (writer->kind == FILE_WRITER_KIND_VIDEO) {
        extension = _video_extension(data_type);
    } else {
        util_log(UTIL_LOG_ERR, "invalid file type: %u\n", writer->kind);
        return false;
    }
    char path[FILE_WRITER_NAME_SIZE];
    const int path_len = snprintf(path, sizeof path, "%s%s", writer->name, extension);
    // snprintf returns the length it would have written, so a value at or above the buffer size
    // means the path was cut short.
    if (path_len < 0 || static_cast<size_t>(path_len) >= sizeof path) {
        // Only a writer whose name was changed after creation gets here.
        util_log(UTIL_LOG_ERR, "File path too long: %s%s\n", writer->name, extension);
        return false;
    }
    // Mode "w" empties any existing file at that path.
    writer->file = fopen(path, "w");
    if (writer->file == nullptr) {
        util_log(UTIL_LOG_ERR, "Failed to create file \"%s\"\n", path);
        return false;
    }
    util_log(UTIL_LOG_INF, "Create file \"%s\" successfully\n", path);
    return true;
}

int write_file(file_writer_t *writer, int data_type, const void *data, size_t length)
{
    if (writer == nullptr) {
        return -1;
    }
    // A failed open leaves file null, so the next write tries again.
    if (writer->file == nullptr && !_file_writer_open(writer, data_type)) {
        return -1;
    }
    // A zero-length write still opens and creates the file before returning 0.
    if (length == 0) {
        return 0;
    }
    // fwrite returns the number of bytes written, which is less than length on an error.
    return static_cast<int>(fwrite(data, 1, length, writer->file));
}

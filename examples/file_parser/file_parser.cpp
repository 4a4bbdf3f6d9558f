/*
 * Creates a reader from the registry of descriptors, hands out frames with a rewind at the end of
 * the file, and holds the two shared reader families. create_file_parser copies the matching
 * descriptor to the heap, sets params and calls its open, which stores the reader's state in ctx.
 * file_parser_obtain_frame and file_parser_release_frame then go through the copied operations,
 * and destroy_file_parser calls close before freeing the copy. Mapped readers map the whole file
 * read-only and keep its descriptor open to follow its size; stream readers read fixed-size frames
 * with stdio into heap buffers that release frees.
 */
#include "file_parser.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "file_parser_internal.h"

// Searched in this order; the first entry of the requested kind is taken.
static const file_parser_t *const gs_media_parser_tab[] = {
    &video_parser_h264, &video_parser_jpeg, &video_parser_h265, &video_parser_yuv420, &audio_parser_aac,
    &audio_parser_pcm,  &audio_parser_g711, &audio_parser_g722, &audio_parser_opus,
};

// Null both for a kind not in the table and for an entry of that kind without open or
// obtain_frame, so create_file_parser can call open without a null check.
static const file_parser_t *_find_parser(int kind)
{
    for (const file_parser_t *entry : gs_media_parser_tab) {
        if (entry->type == kind) {
            // An entry without operations (opus) reads nothing.
            return entry->open != nullptr && entry->obtain_frame != nullptr ? entry : nullptr;
        }
    }
    return nullptr;
}

file_parser_t *create_file_parser(int kind, const char *path, const file_parser_params_t *params)
{
    const file_parser_t *entry = _find_parser(kind);
    if (entry == nullptr) {
        printf("[ERR] Can't find the file parser matching type %d\n", kind);
        return nullptr;
    }
    printf("[INF] File parser found: %s\n", entry->name);
    // The descriptor is const and shared, so a heap copy is made: open writes ctx into the copy
    // and params are set on it. Without params the copy keeps the descriptor's zeros.
    file_parser_t *parser = static_cast<file_parser_t *>(malloc(sizeof(file_parser_t)));
    if (parser == nullptr) {
        return nullptr;
    }
    *parser = *entry;
    if (params != nullptr) {
        parser->params = *params;
    }
    // Both shared open functions free what they made before failing, so freeing the copy alone
    // leaves nothing behind.
    if (path == nullptr || parser->open(parser, path) != 0) {
        free(parser);
        printf("[ERR] File parser can't open file %s\n", path != nullptr ? path : "(null)");
        return nullptr;
    }
    return parser;
}

int file_parser_obtain_frame(file_parser_t *parser, media_frame_t *frame)
{
    if (parser == nullptr || frame == nullptr || parser->obtain_frame == nullptr) {
        return -1;
    }
    int result = parser->obtain_frame(parser, frame);
    // -2 means the end of the file. The reader is rewound and asked once more, so a file with no
    // frame even from its start gives -2 again instead of looping.
    if (result != -2) {
        return result;
    }
    if (parser->reset != nullptr) {
        parser->reset(parser);
    }
    printf("[INF] File parser has reached the end of file. Now rewind ...\n");
    return parser->obtain_frame(parser, frame);
}

int file_parser_release_frame(file_parser_t *parser, media_frame_t *frame)
{
    if (parser == nullptr) {
        return -1;
    }
    if (parser->release_frame != nullptr && frame != nullptr) {
        parser->release_frame(parser, frame);
    }
    return 0;
}

void destroy_file_parser(file_parser_t *parser)
{
    if (parser == nullptr) {
        return;
    }
    // ctx is null once close has run or if open never stored state, so close is called only for a
    // parser that holds state.
    if (parser->close != nullptr && parser->ctx != nullptr) {
        parser->close(parser);
    }
    free(parser);
}

// Leaves the stream at its start, where the first fread of stream_reader_obtain expects it.
int64_t get_file_size(FILE *file)
{
    if (fseeko(file, 0, SEEK_END) != 0) {
        return -1;
    }
    const int64_t size = ftello(file);
    if (fseeko(file, 0, SEEK_SET) != 0) {
        return -1;
    }
    return size;
}

// Mapped readers: H.264, H.265, YUV420, AAC.

static void _print_invalid_ctx(const file_parser_t *parser)
{
    // AAC logs this at debug level, every other reader at error level.
    printf(parser->type == FILE_PARSER_KIND_AAC ? "[DBG] parser: invalid ctx\n" : "[ERR] parser: invalid ctx\n");
}

int mapped_reader_open(file_parser_t *parser, const char *path)
{
    // Only the AAC reader logs its open and a failed open.
    const bool audio = parser->type == FILE_PARSER_KIND_AAC;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (audio) {
            printf("[DBG] parser: invalid fd, path=%s\n", path);
        }
        return -1;
    }
    if (audio) {
        printf("[INF] Open audio file %s successfully\n", path);
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    // An empty file is refused: a mapping of zero bytes fails, and no reader could cut a frame
    // from it.
    if (st.st_size <= 0) {
        printf("[ERR] parser: %s is empty\n", path);
        close(fd);
        return -1;
    }
    // Frames point straight into this read-only private mapping and stay valid until
    // mapped_reader_close unmaps it.
    void *data = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
        close(fd);
        return -1;
    }
    mapped_reader_t *state = static_cast<mapped_reader_t *>(malloc(sizeof(mapped_reader_t)));
    if (state == nullptr) {
        munmap(data, static_cast<size_t>(st.st_size));
        close(fd);
        return -1;
    }
    state->pos = 0;
    state->size = st.st_size;
    state->data = static_cast<const uint8_t *>(data);
    state->mapped_size = st.st_size;
    // The descriptor stays open for the fstat in mapped_reader_state.
    state->fd = fd;
    parser->ctx = state;
    return 0;
}

mapped_reader_t *mapped_reader_state(file_parser_t *parser)
{
    mapped_reader_t *state = static_cast<mapped_reader_t *>(parser->ctx);
    if (state == nullptr) {
        _print_invalid_ctx(parser);
        return nullptr;
    }
    // Checked on every call, this leaves only a cut made during the call itself to fault. A file that grows
    // again is read up to the mapping's end: the pages of a private mapping that nobody wrote show the file.
    struct stat st;
    if (fstat(state->fd, &st) == 0) {
        // Example: mapped 1000 bytes, file cut to 600, pos 800. Size becomes 600 and pos 600, so
        // the next obtain finds no bytes and returns -2. If fstat fails, the previous size stays.
        state->size = std::min<int64_t>(st.st_size, state->mapped_size);
        state->pos = std::min(state->pos, state->size);
    }
    return state;
}

int mapped_reader_release(file_parser_t *, media_frame_t *)
{
    return 0;
}

int mapped_reader_reset(file_parser_t *parser)
{
    // Going through mapped_reader_state makes a rewind also take up the file's current size.
    mapped_reader_t *state = mapped_reader_state(parser);
    if (state == nullptr) {
        return -1;
    }
    state->pos = 0;
    return 0;
}

int mapped_reader_close(file_parser_t *parser)
{
    mapped_reader_t *state = mapped_reader_state(parser);
    if (state == nullptr) {
        return -1;
    }
    // mapped_size, not size: the mapping keeps the length it had at open.
    munmap(const_cast<uint8_t *>(state->data), static_cast<size_t>(state->mapped_size));
    close(state->fd);
    free(state);
    parser->ctx = nullptr;
    return 0;
}

// Stream readers: JPEG, G.711, G.722, PCM. The end is found by the bytes remaining, never by the stream's
// end-of-file indicator, so no reader hands out a zero-filled frame.

int stream_reader_open(file_parser_t *parser, const char *path, int64_t frame_size)
{
    FILE *file = fopen(path, "r");
    if (file == nullptr) {
        printf("[ERR] open %s failed\n", path);
        return -1;
    }
    const int64_t size = get_file_size(file);
    if (size <= 0) {
        printf("[ERR] parser: %s is empty\n", path);
        fclose(file);
        return -1;
    }
    // For JPEG one frame is the whole file, at its size when opened.
    if (frame_size == STREAM_READER_WHOLE_FILE) {
        frame_size = size;
    }
    // A frame of no bytes would never reach the end; the frame length is 32 bits wide.
    if (frame_size <= 0 || frame_size > UINT32_MAX) {
        printf("[ERR] parser: invalid frame size %lld for %s\n", static_cast<long long>(frame_size), path);
        fclose(file);
        return -1;
    }
    stream_reader_t *state = static_cast<stream_reader_t *>(malloc(sizeof(stream_reader_t)));
    if (state == nullptr) {
        fclose(file);
        return -1;
    }
    state->file = file;
    state->size = size;
    state->frame_size = frame_size;
    state->pos = 0;
    parser->ctx = state;
    return 0;
}

stream_reader_t *stream_reader_state(file_parser_t *parser)
{
    if (parser->ctx == nullptr) {
        _print_invalid_ctx(parser);
    }
    return static_cast<stream_reader_t *>(parser->ctx);
}

int stream_reader_obtain(file_parser_t *parser, media_frame_t *frame)
{
    stream_reader_t *state = stream_reader_state(parser);
    if (state == nullptr) {
        return -1;
    }
    // Checked before allocating. Example: size 1000 and frame_size 160 give six frames (960
    // bytes). The 40 bytes left end the pass with -2, and the tail stays unread.
    if (state->size - state->pos < state->frame_size) {
        return -2;
    }
    uint8_t *buffer = static_cast<uint8_t *>(malloc(static_cast<size_t>(state->frame_size)));
    if (buffer == nullptr) {
        return -1;
    }
    const size_t got = fread(buffer, 1, static_cast<size_t>(state->frame_size), state->file);
    if (got < static_cast<size_t>(state->frame_size)) {
        // The file shrank since it was opened: what is left is no whole frame.
        free(buffer);
        // With pos equal to size, every further call returns -2 until a reset.
        state->pos = state->size;
        return -2;
    }
    state->pos += state->frame_size;
    // The buffer belongs to the caller until stream_reader_release frees it.
    frame->data = buffer;
    frame->len = static_cast<uint32_t>(state->frame_size);
    return 0;
}

int stream_reader_release(file_parser_t *, media_frame_t *frame)
{
    free(frame->data);
    // Nulled so that a second release frees a null pointer, which does nothing.
    frame->data = nullptr;
    return 0;
}

int stream_reader_reset(file_parser_t *parser)
{
    stream_reader_t *state = stream_reader_state(parser);
    if (state == nullptr) {
        return 0;
    }
    // Only the position returns to the start; size keeps its value from open.
    fseeko(state->file, 0, SEEK_SET);
    state->pos = 0;
    return 0;
}

int stream_reader_close(file_parser_t *parser)
{
    stream_reader_t *state = stream_reader_state(parser);
    if (state == nullptr) {
        return 0;
    }
    fclose(state->file);
    free(state);
    parser->ctx = nullptr;
    return 0;
}

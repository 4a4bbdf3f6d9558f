// Raw 16-bit PCM, cut into frames of duration_ms. Only whole frames are handed out: a shorter tail at the end
// of the file is dropped.
#include "file_parser_internal.h"

static constexpr int64_t kBytesPerSample = 2;

static int _pcm_open(file_parser_t *parser, const char *path)
{
    const file_parser_params_t &params = parser->params;
    const int64_t samples = static_cast<int64_t>(params.duration_ms) * params.sample_rate / 1000;
    return stream_reader_open(parser, path, params.channels * samples * kBytesPerSample);
}

extern const file_parser_t audio_parser_pcm = {
    FILE_PARSER_KIND_PCM, "pcm", nullptr, {0, 0, 0}, _pcm_open, stream_reader_obtain, stream_reader_release,
    stream_reader_reset,  stream_reader_close,
};

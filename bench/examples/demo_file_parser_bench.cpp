// How fast do the mapped readers cut a 50 MB file into frames? H.264 access units and ADTS frames, from
// clips made by ffmpeg and repeated to 50 MB (the readers' own operations, without the rewind line).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "file_parser.h"

namespace {

// 50 << 20 is 52,428,800 bytes; make_file appends whole clips until it reaches this, so the file
// overshoots by less than one clip.
constexpr size_t kTargetBytes = 50u << 20;

// Owns a scratch directory; the destructor removes it and everything in it, ignores errors, and
// does nothing when dir was never set.
struct bench_file {
    std::string dir;
    std::string path;
    size_t size = 0;

    ~bench_file()
    {
        if (!dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    }
};

// A clip made with the given ffmpeg arguments, repeated until the file holds about 50 MB.
bool make_file(bench_file &file, const std::string &name, const std::string &ffmpeg_arguments)
{
    // mkdtemp rewrites the trailing XXXXXX in place, so pattern itself becomes the path of the new
    // directory.
    std::string pattern = (std::filesystem::temp_directory_path() / "demo_bench_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        return false;
    }
    file.dir = pattern;
    const std::string clip = file.dir + "/clip_" + name;
    // timeout stops ffmpeg after 300 s, and -nostdin with stdin from /dev/null keeps it from
    // reading the terminal; a timeout shows up as a nonzero exit and fails the file.
    const std::string command = "timeout 300 ffmpeg -nostdin -hide_banner -loglevel error -y " + ffmpeg_arguments + " " +
                                clip + " </dev/null";
    const int status = system(command.c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return false;
    }
    std::ifstream in(clip, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) {
        return false;
    }
    file.path = file.dir + "/" + name;
    std::ofstream out(file.path, std::ios::binary);
    // Whole copies only: a 3 MiB clip gives 16 copies (48 MiB, still short), then a 17th, for 51
    // MiB.
    while (file.size < kTargetBytes) {
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        file.size += bytes.size();
    }
    // False if any write failed.
    return static_cast<bool>(out);
}

void parse_whole_file(benchmark::State &state, int kind, const std::string &name, const std::string &ffmpeg_arguments)
{
    // Made once: the benchmark library calls this several times while it settles the iteration count.
    static std::map<std::string, bench_file> files;
    // operator[] default-constructs the entry on the first call for a name; the static map keeps
    // it, and so its directory, until the program exits.
    bench_file &file = files[name];
    // An empty path means the file is not made yet, or an earlier attempt failed; in either case
    // it is attempted again.
    if (file.path.empty() && !make_file(file, name, ffmpeg_arguments)) {
        state.SkipWithError("ffmpeg could not make the clip");
        return;
    }
    file_parser_t *parser = create_file_parser(kind, file.path.c_str(), nullptr);
    if (parser == nullptr) {
        state.SkipWithError("no reader");
        return;
    }
    size_t frames = 0;
    for (auto _ : state) {
        media_frame_t frame;
        // Each iteration reads to the end: a nonzero return ends the pass, each frame is released
        // before the next one, and reset rewinds for the next iteration.
        while (parser->obtain_frame(parser, &frame) == 0) {
            benchmark::DoNotOptimize(frame.data);
            parser->release_frame(parser, &frame);
            frames++;
        }
        parser->reset(parser);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size));
    // frames accumulates over all iterations, so dividing by the iteration count gives the frames
    // in one pass.
    state.counters["frames_per_file"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
    state.counters["file_MB"] = static_cast<double>(file.size) / (1 << 20);
    destroy_file_parser(parser);
}

void BM_H264AccessUnits(benchmark::State &state)
{
    // Four seconds at 30 fps with a keyframe every 30 frames and no B-frames gives 120 frames per
    // clip; -qp 12 keeps them large.
    parse_whole_file(state, FILE_PARSER_KIND_H264, "video.h264",
                     "-f lavfi -i testsrc2=size=640x480:rate=30 -t 4 -pix_fmt yuv420p -c:v libx264 -g 30 -bf 0 "
                     "-qp 12 -f h264");
}
BENCHMARK(BM_H264AccessUnits)->Unit(benchmark::kMillisecond);

void BM_AacAdtsFrames(benchmark::State &state)
{
    // 20 s of mono 48 kHz audio; at 1024 samples per AAC frame that is about 940 ADTS frames per
    // clip.
    parse_whole_file(state, FILE_PARSER_KIND_AAC, "audio.aac",
                     "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 20 -ac 1 -c:a aac -b:a 64k -f adts");
}
BENCHMARK(BM_AacAdtsFrames)->Unit(benchmark::kMillisecond);

}  // namespace

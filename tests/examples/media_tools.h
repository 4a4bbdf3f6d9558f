// Scratch directories, files and the command-line tools (ffmpeg, ffprobe, md5sum, base64, cmp) that the
// demo utility and file parser tests use as independent oracles.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velmo_test {

// A fresh directory under the system's temporary directory, removed with everything in it at the end.
class scratch_dir {
public:
    scratch_dir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "demo_test_XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~scratch_dir()
    {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    bool ok() const { return !path_.empty(); }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

inline std::vector<uint8_t> read_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool write_bytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Runs a shell command, bounded to two minutes; true when it exits with status 0. Its output is discarded
// unless the command redirects it.
inline bool run_command(const std::string &command)
{
    const std::string bounded = "timeout 120 sh -c '" + command + "' </dev/null";
    const int status = system(bounded.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Standard output of a shell command (bounded to two minutes).
inline std::string command_output(const std::string &command)
{
    const std::string bounded = "timeout 120 sh -c '" + command + "' </dev/null";
    std::string out;
    FILE *pipe = popen(bounded.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, got);
    }
    pclose(pipe);
    return out;
}

// ffmpeg quiet and without questions.
inline bool ffmpeg(const std::string &arguments)
{
    return run_command("ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments);
}

}  // namespace velmo_test

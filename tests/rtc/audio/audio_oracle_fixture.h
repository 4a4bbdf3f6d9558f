// Runs the audio tests' independent references (the Python transcription of the DSP formulas, sox, ffmpeg) on
// raw files in a scratch directory that is removed afterwards.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace audio_oracle {

inline std::string script()
{
    return std::string(VELMO_TEST_DATA_DIR) + "/../../tools/audio_oracle/audio_oracle.py";
}

class scratch_dir {
public:
    scratch_dir()
    {
        char pattern[] = "/tmp/velmo_audio_XXXXXX";
        if (mkdtemp(pattern) != nullptr) path_ = pattern;
    }
    ~scratch_dir()
    {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    bool ok() const { return !path_.empty(); }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

template <typename T>
bool write_raw(const std::string &path, const std::vector<T> &values)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
    return static_cast<bool>(out);
}

template <typename T>
std::vector<T> read_raw(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<T> values(bytes.size() / sizeof(T));
    if (!values.empty()) memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

// Standard output and error of a shell command; *status gets its exit status.
inline std::string run(const std::string &command, int *status)
{
    std::string output;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return output;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    *status = pclose(pipe);
    return output;
}

// The output of a command that must succeed (a failed expectation naming the command when it does not).
inline std::string run_ok(const std::string &command)
{
    int status = 0;
    std::string out = run(command, &status);
    EXPECT_EQ(0, status) << command << "\n" << out;
    return out;
}

inline std::string python_oracle(const std::string &arguments, int *status)
{
    return run("/usr/bin/python3 " + script() + " " + arguments, status);
}

}  // namespace audio_oracle

#include "test_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velmo_test {

std::string data_path(const std::string &relative) { return std::string(VELMO_TEST_DATA_DIR) + "/" + relative; }

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool running_as_root() { return geteuid() == 0; }

namespace {

std::vector<std::string> emulator_words()
{
    std::vector<std::string> words;
    const char *text = getenv("VELMO_TEST_EMULATOR");
    if (text == nullptr) return words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

}  // namespace

bool under_emulation() { return !emulator_words().empty(); }

std::vector<std::string> with_emulator(std::vector<std::string> argv)
{
    std::vector<std::string> words = emulator_words();
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
}

}  // namespace velmo_test

namespace velmo_test {

void use_threadsafe_death_tests() { GTEST_FLAG_SET(death_test_style, under_emulation() ? "fast" : "threadsafe"); }

}  // namespace velmo_test

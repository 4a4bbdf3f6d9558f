#include "test_support.h"

#include <stdint.h>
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

// The file a command name runs: itself when it names a path, else the first executable match on PATH.
std::string resolve_program(const std::string &name)
{
    if (name.find('/') != std::string::npos) return name;
    const char *path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return name;
}

// The ELF machine field of a program, 0 when the file is no ELF image (a script, or unreadable).
uint16_t elf_machine(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    unsigned char head[20] = {};
    if (!in.read(reinterpret_cast<char *>(head), sizeof(head))) return 0;
    if (head[0] != 0x7f || head[1] != 'E' || head[2] != 'L' || head[3] != 'F') return 0;
    // EI_DATA (byte 5): 1 little-endian, 2 big-endian; e_machine sits at offset 18 in both classes.
    return head[5] == 2 ? uint16_t(head[18] << 8 | head[19]) : uint16_t(head[18] | head[19] << 8);
}

}  // namespace

bool under_emulation() { return !emulator_words().empty(); }

std::vector<std::string> with_emulator(std::vector<std::string> argv)
{
    std::vector<std::string> words = emulator_words();
    // Only a program built for the target (the machine of this test program itself) needs the emulator; the
    // build host's programs and scripts (whose interpreter is a host program) run as they are.
    if (words.empty() || argv.empty()) return argv;
    const uint16_t machine = elf_machine(resolve_program(argv[0]));
    if (machine == 0 || machine != elf_machine("/proc/self/exe")) return argv;
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
}

std::string shell_program(const std::string &program)
{
    std::string text;
    for (const std::string &w : with_emulator({program})) {
        std::string quoted = "'";
        for (char c : w) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        text += (text.empty() ? "" : " ") + quoted + "'";
    }
    return text;
}

}  // namespace velmo_test

namespace velmo_test {

void use_threadsafe_death_tests() { GTEST_FLAG_SET(death_test_style, under_emulation() ? "fast" : "threadsafe"); }

}  // namespace velmo_test

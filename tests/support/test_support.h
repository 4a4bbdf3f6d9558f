// Small helpers shared by the test programs.
#pragma once

#include <string>
#include <vector>

namespace velmo_test {

// Absolute path of a file under tests/data.
std::string data_path(const std::string &relative);

// Whole contents of a file; empty when it cannot be read.
std::string read_file(const std::string &path);

// True when the process may create network namespaces and real-time threads.
bool running_as_root();

// Cross builds run their test programs under user-mode emulation (CTest sets VELMO_TEST_EMULATOR). Such a
// program cannot execute another target binary directly: with_emulator puts the emulator in front of argv when
// argv[0] is a target program (scripts and the build host's own programs run as they are).
bool under_emulation();
std::vector<std::string> with_emulator(std::vector<std::string> argv);
// The same for a shell command line: `program` as shell words (each quoted), the emulator in front when needed.
std::string shell_program(const std::string &program);

// Death tests that run beside threads re-execute the program ("threadsafe"); under emulation, which cannot
// re-execute a target program, they fork instead.
void use_threadsafe_death_tests();

}  // namespace velmo_test

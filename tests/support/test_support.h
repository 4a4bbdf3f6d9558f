// Small helpers shared by the test programs.
#pragma once

#include <string>

namespace velmo_test {

// Absolute path of a file under tests/data.
std::string data_path(const std::string &relative);

// Whole contents of a file; empty when it cannot be read.
std::string read_file(const std::string &path);

// True when the process may create network namespaces and real-time threads.
bool running_as_root();

}  // namespace velmo_test

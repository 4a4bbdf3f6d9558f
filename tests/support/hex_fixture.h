// Hand-written hex fixtures under tests/data: hex byte pairs separated by white space,
// '#' starts a comment that runs to the end of the line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmo_test {

// Bytes of the fixture at tests/data/<relative>; empty when it cannot be read.
std::vector<uint8_t> read_hex_fixture(const std::string &relative);

// Lower-case hex text of bytes, no separators.
std::string to_hex(const std::vector<uint8_t> &bytes);

}  // namespace velmo_test

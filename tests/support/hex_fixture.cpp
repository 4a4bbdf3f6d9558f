/*
 * Parses hex fixture files, each word taken as consecutive hex digit pairs with '#' comments
 * stripped. to_hex turns bytes back into text, so golden mismatches show readable strings.
 */
#include "hex_fixture.h"

#include <cctype>
#include <sstream>

#include "test_support.h"

namespace velmo_test {

std::vector<uint8_t> read_hex_fixture(const std::string &relative)
{
    std::istringstream in(read_file(data_path(relative)));
    std::vector<uint8_t> bytes;
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string word;
        // An odd trailing digit is dropped ("abc" gives only 0xab), and a non-hex pair makes
        // std::stoul throw.
        while (words >> word)
            for (size_t i = 0; i + 1 < word.size(); i += 2)
                bytes.push_back(static_cast<uint8_t>(std::stoul(word.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string to_hex(const std::vector<uint8_t> &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace velmo_test

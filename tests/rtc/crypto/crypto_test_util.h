// Small helpers shared by the crypto tests.
#ifndef TESTS_RTC_CRYPTO_CRYPTO_TEST_UTIL_H
#define TESTS_RTC_CRYPTO_CRYPTO_TEST_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

namespace crypto_test {

inline std::vector<uint8_t> from_hex(const std::string &hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
    return out;
}

inline std::string to_hex(const uint8_t *data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

inline std::string to_hex(const std::vector<uint8_t> &v)
{
    return to_hex(v.data(), v.size());
}

// Reverses the bytes inside each 4-byte group: the standard's big-endian words to this system's order.
inline std::vector<uint8_t> word_swap(const std::vector<uint8_t> &in)
{
    std::vector<uint8_t> out(in.size());
    for (size_t i = 0; i + 3 < in.size(); i += 4)
        for (size_t j = 0; j < 4; ++j) out[i + j] = in[i + 3 - j];
    return out;
}

}  // namespace crypto_test

#endif

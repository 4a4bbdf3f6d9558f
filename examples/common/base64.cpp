/*
 * Encodes bytes to Base64 text and decodes it back, each result in a new malloc'd buffer that the
 * caller frees. The encoder packs each group of three bytes into a 24-bit value and emits four
 * 6-bit indexes through the alphabet table. It pads a one- or two-byte remainder with "=". The
 * decoder uses a reverse table built at compile time from the same alphabet, so both directions
 * agree. It gathers six bits per character and flushes three bytes after every fourth character.
 */
#include "base64.h"

#include <stdint.h>
#include <stdlib.h>

#include <array>

// Position i holds the character for the 6-bit value i.
static constexpr char kEncodeTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// No 6-bit value reaches 255, so it can mark characters outside the alphabet.
static constexpr uint8_t kInvalid = 255;

// 128 entries cover ASCII, which holds every alphabet character.
static constexpr std::array<uint8_t, 128> _make_decode_table()
{
    std::array<uint8_t, 128> table{};
    for (auto &entry : table) {
        entry = kInvalid;
    }
    for (uint8_t i = 0; i < 64; i++) {
        table[static_cast<uint8_t>(kEncodeTable[i])] = i;
    }
    return table;
}
static constexpr std::array<uint8_t, 128> kDecodeTable = _make_decode_table();

char *util_base64_encode(const unsigned char *data, size_t length, size_t *out_length)
{
    // Rounds up to whole groups of four: 5 bytes give (7 / 3) * 4 = 8 characters, 0 bytes give 0,
    // and the extra byte holds the terminator.
    const size_t text_len = (length + 2) / 3 * 4;
    char *text = static_cast<char *>(malloc(text_len + 1));
    if (text == nullptr) {
        return nullptr;
    }
    size_t in = 0;
    size_t out = 0;
    for (; in + 3 <= length; in += 3) {
        // Example: bytes 0x00 0x00 0x01 give group 1, indexes 0, 0, 0, 1, text "AAAB".
        const uint32_t group = static_cast<uint32_t>(data[in]) << 16 | static_cast<uint32_t>(data[in + 1]) << 8 |
                               data[in + 2];
        text[out++] = kEncodeTable[(group >> 18) & 0x3F];
        text[out++] = kEncodeTable[(group >> 12) & 0x3F];
        text[out++] = kEncodeTable[(group >> 6) & 0x3F];
        text[out++] = kEncodeTable[group & 0x3F];
    }
    // One byte fills the first index and two bits of the second; the rest is zero. Byte 0x01 gives
    // "AQ==".
    if (length - in == 1) {
        const uint32_t group = static_cast<uint32_t>(data[in]) << 16;
        text[out++] = kEncodeTable[(group >> 18) & 0x3F];
        text[out++] = kEncodeTable[(group >> 12) & 0x3F];
        text[out++] = '=';
        text[out++] = '=';
    } else if (length - in == 2) {
        const uint32_t group = static_cast<uint32_t>(data[in]) << 16 | static_cast<uint32_t>(data[in + 1]) << 8;
        text[out++] = kEncodeTable[(group >> 18) & 0x3F];
        text[out++] = kEncodeTable[(group >> 12) & 0x3F];
        text[out++] = kEncodeTable[(group >> 6) & 0x3F];
        text[out++] = '=';
    }
    text[out] = '\0';
    if (out_length != nullptr) {
        *out_length = out;
    }
    return text;
}

unsigned char *util_base64_decode(const char *text, size_t length, size_t *out_length)
{
    if (length % 4 != 0) {
        *out_length = 0;
        return nullptr;
    }
    // One spare byte so that an empty text still gets a buffer of its own.
    unsigned char *bytes = static_cast<unsigned char *>(malloc(length / 4 * 3 + 1));
    if (bytes == nullptr) {
        return nullptr;
    }
    size_t chars = 0;
    uint32_t group = 0;
    size_t out = 0;
    for (; chars < length; chars++) {
        const unsigned char c = static_cast<unsigned char>(text[chars]);
        if (c == '=') {
            break;
        }
        // Checking the range first keeps the index below 128 before the table lookup.
        if (c < '+' || c > 'z' || kDecodeTable[c] == kInvalid) {
            free(bytes);
            return nullptr;
        }
        group = group << 6 | kDecodeTable[c];
        // After each fourth character (index 3, 7, ...) the 24 bits hold three whole bytes.
        if (chars % 4 == 3) {
            bytes[out++] = static_cast<uint8_t>(group >> 16);
            bytes[out++] = static_cast<uint8_t>(group >> 8);
            bytes[out++] = static_cast<uint8_t>(group);
            group = 0;
        }
    }
    // A partial group: two characters make one whole byte, three make two.
    const size_t tail = chars % 4;
    // "AQ==" stops with two characters, group 16; 16 >> 4 drops the four fill bits, giving 0x01.
    if (tail == 2) {
        bytes[out++] = static_cast<uint8_t>(group >> 4);
    } else if (tail == 3) {
        // Three characters hold 18 bits; the shifts by 10 and 2 drop the two fill bits.
        bytes[out++] = static_cast<uint8_t>(group >> 10);
        bytes[out++] = static_cast<uint8_t>(group >> 2);
    }
    *out_length = out;
    return bytes;
}

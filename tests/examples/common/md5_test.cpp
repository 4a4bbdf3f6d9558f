// test-links: demo_common
// MD5: the test suite of RFC 1321, input fed in pieces, and files of many sizes against md5sum.
#include <gtest/gtest.h>

#include <random>

#include "../media_tools.h"
#include "md5.h"

using namespace velmo_test;

namespace {

// With piece 0 all bytes go to one MD5Update. Otherwise the input is fed in chunks of piece bytes,
// with a shorter last chunk: 10 bytes in pieces of 3 go in as 3, 3, 3, 1. The digest is spelled as
// lowercase hex.
std::string hex_digest(const uint8_t *data, size_t length, size_t piece = 0)
{
    MD5_CTX ctx;
    MD5Init(&ctx);
    if (piece == 0) {
        // The length is narrowed to uint32_t. Every input in these tests is far below that limit.
        MD5Update(&ctx, data, static_cast<uint32_t>(length));
    } else {
        for (size_t at = 0; at < length; at += piece) {
            MD5Update(&ctx, data + at, static_cast<uint32_t>(std::min(piece, length - at)));
        }
    }
    uint8_t digest[16];
    MD5Final(&ctx, digest);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : digest) {
        // High nibble first: byte 0xa7 becomes "a" then "7".
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

std::string hex_digest(const std::string &text, size_t piece = 0)
{
    return hex_digest(reinterpret_cast<const uint8_t *>(text.data()), text.size(), piece);
}

}  // namespace

TEST(Md5, Rfc1321TestSuite)
{
    const struct {
        const char *input;
        const char *digest;
    } suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &entry : suite) {
        EXPECT_EQ(hex_digest(entry.input), entry.digest) << '"' << entry.input << '"';
        // Pieces of 63, 64 and 65 end just before, exactly on, and just past MD5's 64-byte block,
        // testing the buffering of partial blocks.
        for (size_t piece : {1, 3, 63, 64, 65}) {
            EXPECT_EQ(hex_digest(entry.input, piece), entry.digest) << '"' << entry.input << "\" in pieces of " << piece;
        }
    }
}

TEST(Md5, FilesAgreeWithMd5sum)
{
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(20261214);
    // Sizes 55/56/57 and 119/120 sit where MD5 padding plus the 8-byte length stops fitting in the
    // last block and needs one more.
    for (size_t size : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 65536, (1 << 20) + 3}) {
        SCOPED_TRACE("size " + std::to_string(size));
        std::vector<uint8_t> bytes(size);
        for (auto &b : bytes) {
            b = static_cast<uint8_t>(random());
        }
        const std::string path = dir.file("data_" + std::to_string(size));
        ASSERT_TRUE(write_bytes(path, bytes));
        // md5sum prints the hex digest first, so its first 32 characters are the expected value.
        const std::string expected = command_output("md5sum " + path).substr(0, 32);
        ASSERT_EQ(expected.size(), 32u);
        EXPECT_EQ(hex_digest(bytes.data(), bytes.size()), expected);
        EXPECT_EQ(hex_digest(bytes.data(), bytes.size(), 1024), expected);
        EXPECT_EQ(hex_digest(bytes.data(), bytes.size(), 7), expected);
    }
}

TEST(Md5, EncodeAndDecodeAreLittleEndian)
{
    // MD5Encode writes each word least significant byte first. The count 8 is in bytes, so both
    // words are written.
    const uint32_t words[2] = {0x04030201, 0xddccbbaa};
    uint8_t bytes[8];
    MD5Encode(bytes, words, 8);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8), (std::vector<uint8_t>{1, 2, 3, 4, 0xaa, 0xbb, 0xcc, 0xdd}));
    uint32_t back[2];
    MD5Decode(back, bytes, 8);
    EXPECT_EQ(back[0], words[0]);
    EXPECT_EQ(back[1], words[1]);
}

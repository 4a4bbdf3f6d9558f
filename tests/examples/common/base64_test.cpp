// test-links: demo_common
// Base64 against coreutils base64, and the decoder's rules for lengths, fill and characters.
#include <gtest/gtest.h>

#include <random>

#include "../media_tools.h"
#include "base64.h"

using namespace velmo_test;

namespace {

struct decoded {
    bool ok;
    std::vector<uint8_t> bytes;
    size_t out_length;
};

decoded decode(const std::string &text, size_t initial_out = 12345)
{
    size_t out_length = initial_out;
    unsigned char *bytes = util_base64_decode(text.data(), text.size(), &out_length);
    decoded result{bytes != nullptr, {}, out_length};
    if (bytes != nullptr) {
        result.bytes.assign(bytes, bytes + out_length);
        free(bytes);
    }
    return result;
}

}  // namespace

TEST(Base64, RoundTripsAgreeWithCoreutils)
{
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    std::mt19937 random(1214);
    std::vector<size_t> sizes;
    for (size_t size = 0; size <= 40; size++) {
        sizes.push_back(size);
    }
    sizes.insert(sizes.end(), {1000, 4096, 65537});
    for (size_t size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        std::vector<uint8_t> data(size);
        for (auto &b : data) {
            b = static_cast<uint8_t>(random());
        }
        const std::string path = dir.file("data");
        ASSERT_TRUE(write_bytes(path, data));
        std::string expected = command_output("base64 -w 0 " + path);

        size_t text_length = 0;
        char *text = util_base64_encode(data.data(), data.size(), &text_length);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text_length, (size + 2) / 3 * 4);
        EXPECT_EQ(std::string(text), expected);
        EXPECT_EQ(strlen(text), text_length);
        free(text);

        const decoded back = decode(expected);
        ASSERT_TRUE(back.ok);
        EXPECT_EQ(back.bytes, data);
        EXPECT_EQ(back.out_length, size);
    }
}

TEST(Base64, DecoderRules)
{
    // A length that is not a multiple of 4: null, and the output length set to 0.
    decoded result = decode("abcde");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.out_length, 0u);

    // Two fill characters: one byte.
    result = decode("eHg=");
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.bytes, std::vector<uint8_t>({'x', 'x'}));
    result = decode("xx==");
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.bytes.size(), 1u);
    EXPECT_EQ(result.bytes[0], 0xc7);

    // The first "=" ends the text.
    result = decode("eA==eHg=");
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.bytes, std::vector<uint8_t>({'x'}));

    result = decode("");
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.out_length, 0u);

    // Characters outside the alphabet fail, the output length unchanged: below "+", above "z", and those
    // between that the alphabet does not hold.
    for (const char *text : {"ab-d", "ab*d", "ab d", "ab{d", "ab~d", "ab,d", "ab.d", "ab:d", "ab@d", "ab[d", "ab`d",
                             "ab_d", "a\x80" "cd", "ab\xff" "d"}) {
        result = decode(text, 77);
        EXPECT_FALSE(result.ok) << text;
        EXPECT_EQ(result.out_length, 77u) << text;
    }
}

TEST(Base64, EncodeEmpty)
{
    size_t length = 99;
    char *text = util_base64_encode(nullptr, 0, &length);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(text, "");
    free(text);
}

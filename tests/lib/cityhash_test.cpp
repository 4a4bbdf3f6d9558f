/*
 * Checks the CityHash library against a table of expected hashes read from a text data file,
 * running every 32-, 64- and 128-bit variant over slices of a fixed 1 MiB byte stream. The stream
 * is rebuilt here by a deterministic generator, and it must match the bytes the table was made
 * from, byte for byte. The second test pins the link between CityHash128 and CityHash128WithSeed.
 * Below 16 bytes the unseeded hash equals the seeded one with a fixed pair. From 16 bytes on, it
 * equals the seeded hash of the rest of the input, with the first 16 bytes as the seed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "CityHash/city.h"
#include "test_support.h"

namespace {

constexpr uint64_t kK0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t kSeed = 1234567;
// 1 << 20 is 1,048,576 bytes, and the last table row must cover exactly this length, as checked
// below.
constexpr size_t kStreamLen = 1 << 20;

/* The input stream the published reference values were made from. */
std::vector<char> _reference_stream()
{
    std::vector<char> data(kStreamLen);
    uint64_t a = 9, b = 777;
    for (size_t i = 0; i < kStreamLen; i++) {
        a += b;
        b += a;
        a = (a ^ (a >> 41)) * kK0;
        // Adding the index i makes each position's byte differ even if the a/b mixing ever cycled.
        b = (b ^ (b >> 41)) * kK0 + i;
        // Keeps bits 37 to 44 of b as the byte at position i.
        data[i] = static_cast<char>(static_cast<uint8_t>(b >> 37));
    }
    return data;
}

/* One row of the table: the input slice and the expected hashes, all hex. */
struct vector_row {
    size_t offset, len;
    uint64_t h64, h64_seed, h64_seeds, h128_l, h128_h, h128_seed_l, h128_seed_h;
    uint32_t h32;
};

std::vector<vector_row> _load_rows()
{
    std::istringstream in(velmo_test::read_file(velmo_test::data_path("cityhash/cityhash-1.1.1-vectors.txt")));
    std::vector<vector_row> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        vector_row r{};
        // offset and len are decimal, and std::hex then sticks for the remaining eight hash
        // fields; a missing or non-hex field sets failbit.
        fields >> std::dec >> r.offset >> r.len >> std::hex >> r.h64 >> r.h64_seed >> r.h64_seeds >> r.h128_l >>
            r.h128_h >> r.h128_seed_l >> r.h128_seed_h >> r.h32;
        // A bad row is reported without stopping the load and is dropped, so the row-count check
        // below fails as well.
        if (fields.fail()) {
            ADD_FAILURE() << "unreadable row: " << line;
            continue;
        }
        rows.push_back(r);
    }
    return rows;
}

TEST(CityHash, MatchesPublishedReferenceValues)
{
    const std::vector<char> data = _reference_stream();
    const std::vector<vector_row> rows = _load_rows();
    ASSERT_EQ(rows.size(), 300u);
    EXPECT_EQ(rows.front().len, 0u);
    EXPECT_EQ(rows.back().len, kStreamLen);

    // The 128-bit seed used for the seeded rows has low word kSeed and high word kK0.
    const uint128_s seed{kSeed, kK0};
    for (const vector_row &r : rows) {
        // Stops the test before a bad offset/len pair could read past the stream.
        ASSERT_LE(r.offset + r.len, data.size());
        const char *s = data.data() + r.offset;
        SCOPED_TRACE("offset " + std::to_string(r.offset) + " len " + std::to_string(r.len));
        EXPECT_EQ(CityHash64(s, r.len), r.h64);
        EXPECT_EQ(CityHash64WithSeed(s, r.len, kSeed), r.h64_seed);
        EXPECT_EQ(CityHash64WithSeeds(s, r.len, kSeed, kK0), r.h64_seeds);
        uint128_s h = CityHash128(s, r.len);
        EXPECT_EQ(h.l, r.h128_l);
        EXPECT_EQ(h.h, r.h128_h);
        uint128_s hs = CityHash128WithSeed(s, r.len, &seed);
        EXPECT_EQ(hs.l, r.h128_seed_l);
        EXPECT_EQ(hs.h, r.h128_seed_h);
        EXPECT_EQ(CityHash32(s, r.len), r.h32);
    }
}

TEST(CityHash, ShortInput128UsesFixedSeedLongerUsesFirstBytes)
{
    const std::vector<char> data = _reference_stream();
    const uint128_s fixed{kK0, 0xb492b66fbe98f273ULL};
    for (size_t len = 0; len < 16; len++) {
        uint128_s a = CityHash128(data.data(), len), b = CityHash128WithSeed(data.data(), len, &fixed);
        EXPECT_EQ(a.l, b.l) << len;
        EXPECT_EQ(a.h, b.h) << len;
    }
    for (size_t len : {16, 17, 100, 143, 144, 500}) {
        uint64_t lo, hi;
        memcpy(&lo, data.data(), 8);
        memcpy(&hi, data.data() + 8, 8);
        // Low word is the first 8 input bytes read in host byte order; high word is the next 8
        // plus kK0, wrapping modulo 2^64.
        const uint128_s from_input{lo, hi + kK0};
        // For len 16 the remainder passed to the seeded hash is empty, so only the seed built from
        // the input carries it.
        uint128_s a = CityHash128(data.data(), len), b = CityHash128WithSeed(data.data() + 16, len - 16, &from_input);
        EXPECT_EQ(a.l, b.l) << len;
        EXPECT_EQ(a.h, b.h) << len;
    }
}

}  // namespace

// One packet record against its hand-written hex fixture: the filled record encodes to the fixture's bytes,
// the fixture decodes whole and passes `check`, and every shorter prefix fails to decode.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "hex_fixture.h"
#include "huro_marshalling.h"
#include "record_codec.h"

namespace velmo_test {

template <class T>
void check_record_fixture(const huro_type_info_t *ti, const char *fixture, size_t size,
                          const std::function<void(T &)> &fill, const std::function<void(const T &)> &check)
{
    SCOPED_TRACE(fixture);
    const std::vector<uint8_t> want = read_hex_fixture(fixture);
    ASSERT_EQ(want.size(), size);
    TypedRecord<T> in(ti);
    fill(in.rec);
    EXPECT_EQ(to_hex(encode_record(ti, &in.rec)), to_hex(want));
    TypedRecord<T> out(ti);
    ASSERT_EQ(decode_record(ti, &out.rec, want), static_cast<ssize_t>(size));
    check(out.rec);
    for (size_t len = 0; len < size; ++len) {
        TypedRecord<T> r(ti);
        EXPECT_EQ(decode_record(ti, &r.rec, std::vector<uint8_t>(want.begin(), want.begin() + len)), -1) << len;
    }
}

// The bytes a dynamic bytes field holds.
inline std::vector<uint8_t> bytes_of(const huro_dynamic_bytes_t &b)
{
    const auto *p = static_cast<const uint8_t *>(b.values);
    return std::vector<uint8_t>(p, p + b.count);
}

}  // namespace velmo_test

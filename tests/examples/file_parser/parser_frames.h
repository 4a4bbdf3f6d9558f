// Obtains frames through the common interface and keeps what each call printed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "file_parser.h"

namespace velmo_test {

struct parser_deleter {
    void operator()(file_parser_t *parser) const { destroy_file_parser(parser); }
};
using parser_ptr = std::unique_ptr<file_parser_t, parser_deleter>;

inline parser_ptr make_parser(int kind, const std::string &path, const file_parser_params_t *params = nullptr)
{
    return parser_ptr(create_file_parser(kind, path.c_str(), params));
}

struct obtained_frame {
    int result = 0;
    std::vector<uint8_t> data;
    int key = -1;         // -1: the reader left the field alone
    std::string printed;  // what the call wrote to standard output

    bool rewound() const { return printed.find("Now rewind") != std::string::npos; }
};

inline obtained_frame obtain(file_parser_t *parser)
{
    media_frame_t frame{nullptr, 0, 0xEE};
    testing::internal::CaptureStdout();
    obtained_frame got;
    got.result = file_parser_obtain_frame(parser, &frame);
    got.printed = testing::internal::GetCapturedStdout();
    if (got.result == 0) {
        got.data.assign(frame.data, frame.data + frame.len);
        got.key = frame.key == 0xEE ? -1 : frame.key;
        EXPECT_EQ(file_parser_release_frame(parser, &frame), 0);
    }
    return got;
}

inline std::vector<obtained_frame> obtain_n(file_parser_t *parser, size_t count)
{
    std::vector<obtained_frame> frames;
    for (size_t i = 0; i < count; i++) {
        frames.push_back(obtain(parser));
    }
    return frames;
}

// The frames up to the rewind line (the frame obtained with it is not included), at most `limit` calls.
inline std::vector<obtained_frame> obtain_one_loop(file_parser_t *parser, size_t limit)
{
    std::vector<obtained_frame> frames;
    for (size_t i = 0; i < limit; i++) {
        obtained_frame got = obtain(parser);
        if (got.rewound() || got.result != 0) {
            break;
        }
        frames.push_back(std::move(got));
    }
    return frames;
}

inline std::vector<uint8_t> concatenate(const std::vector<obtained_frame> &frames)
{
    std::vector<uint8_t> all;
    for (const auto &frame : frames) {
        all.insert(all.end(), frame.data.begin(), frame.data.end());
    }
    return all;
}

}  // namespace velmo_test

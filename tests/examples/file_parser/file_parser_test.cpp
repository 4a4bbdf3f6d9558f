// test-links: demo_file_parser
// The registry and the common interface: table lookup, refusals at creation, missing readers and state.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "../media_tools.h"
#include "parser_frames.h"

using namespace velmo_test;

namespace {

// Creates a reader while capturing stdout, handing the reader back through the out parameter and
// returning what creation printed.
std::string create_printing(int kind, const std::string &path, const file_parser_params_t *params,
                            parser_ptr *parser)
{
    testing::internal::CaptureStdout();
    *parser = make_parser(kind, path, params);
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(FileParserRegistry, EachKindFindsItsReader)
{
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("media");
    // 40000 bytes of 0x5a are no valid media of any kind, yet every reader is expected to open
    // them, so only the table lookup and the common fields are checked here.
    ASSERT_TRUE(write_bytes(path, std::vector<uint8_t>(40000, 0x5a)));
    const file_parser_params_t params{16000, 1, 20};
    const struct {
        int kind;
        const char *name;
    } table[] = {{FILE_PARSER_KIND_H264, "h264"}, {FILE_PARSER_KIND_JPEG, "jpeg"}, {FILE_PARSER_KIND_H265, "h265"},
                 {FILE_PARSER_KIND_YUV420, "yuv420"}, {FILE_PARSER_KIND_AAC, "aac"}, {FILE_PARSER_KIND_PCM, "pcm"},
                 {FILE_PARSER_KIND_G711, "g711"}, {FILE_PARSER_KIND_G722, "g722"}};
    for (const auto &entry : table) {
        parser_ptr parser;
        const std::string printed = create_printing(entry.kind, path, &params, &parser);
        ASSERT_NE(parser, nullptr) << entry.name;
        EXPECT_EQ(parser->type, entry.kind);
        EXPECT_STREQ(parser->name, entry.name);
        // Each reader must report its own kind and name and keep the parameters passed in, video
        // kinds included.
        EXPECT_EQ(parser->params.duration_ms, 20);
        EXPECT_NE(printed.find(std::string("[INF] File parser found: ") + entry.name + "\n"), std::string::npos)
            << printed;
    }
}

TEST(FileParserRegistry, KindsWithoutReaderAreRefused)
{
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("audio.opus");
    ASSERT_TRUE(write_bytes(path, std::vector<uint8_t>(100, 1)));
    // 5 is what the media demos ask for Opus; -1 is the opus entry, whose operations are all null.
    for (int kind : {5, -1, 9, 100}) {
        parser_ptr parser;
        const std::string printed = create_printing(kind, path, nullptr, &parser);
        EXPECT_EQ(parser, nullptr);
        // Kinds 9 and 100 lie past the table; the whole output must be the single refusal line.
        EXPECT_EQ(printed, "[ERR] Can't find the file parser matching type " + std::to_string(kind) + "\n");
    }
}

TEST(FileParserRegistry, MissingAndEmptyFilesAreRefused)
{
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string missing = dir.file("missing");
    const std::string empty = dir.file("empty");
    ASSERT_TRUE(write_bytes(empty, {}));
    const file_parser_params_t params{16000, 1, 20};
    // Every kind with a reader (5 is refused above) must refuse both a missing and an empty file
    // with the open failure line; AAC also logs the bad descriptor at debug level.
    for (int kind : {0, 1, 2, 3, 4, 6, 7, 8}) {
        SCOPED_TRACE("kind " + std::to_string(kind));
        parser_ptr parser;
        std::string printed = create_printing(kind, missing, &params, &parser);
        EXPECT_EQ(parser, nullptr);
        EXPECT_NE(printed.find("[ERR] File parser can't open file " + missing + "\n"), std::string::npos) << printed;
        if (kind == FILE_PARSER_KIND_AAC) {
            EXPECT_NE(printed.find("[DBG] parser: invalid fd, path=" + missing + "\n"), std::string::npos);
        }
        printed = create_printing(kind, empty, &params, &parser);
        EXPECT_EQ(parser, nullptr);
        EXPECT_NE(printed.find("[ERR] parser: " + empty + " is empty\n"), std::string::npos) << printed;
        EXPECT_NE(printed.find("[ERR] File parser can't open file " + empty + "\n"), std::string::npos) << printed;
    }
}

TEST(FileParserInterface, NullReaderAndFrame)
{
    media_frame_t frame{};
    // A null reader gives -1 from both calls, destroying null must simply return, and a null path
    // yields no reader.
    EXPECT_EQ(file_parser_obtain_frame(nullptr, &frame), -1);
    EXPECT_EQ(file_parser_release_frame(nullptr, &frame), -1);
    destroy_file_parser(nullptr);
    EXPECT_EQ(create_file_parser(FILE_PARSER_KIND_H264, nullptr, nullptr), nullptr);
}

TEST(FileParserInterface, ReaderWithoutStateGivesMinusOne)
{
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("media");
    ASSERT_TRUE(write_bytes(path, std::vector<uint8_t>(40000, 0x5a)));
    const file_parser_params_t params{16000, 1, 20};
    for (int kind : {0, 1, 2, 3, 4, 6, 7, 8}) {
        SCOPED_TRACE("kind " + std::to_string(kind));
        parser_ptr parser = make_parser(kind, path, &params);
        ASSERT_NE(parser, nullptr);
        // Closing through the reader's own close clears ctx while the reader struct stays alive,
        // so obtain must notice the missing state and return -1; AAC logs this at debug level, the
        // others as an error.
        parser->close(parser.get());
        ASSERT_EQ(parser->ctx, nullptr);
        const obtained_frame got = obtain(parser.get());
        EXPECT_EQ(got.result, -1);
        EXPECT_EQ(got.printed, kind == FILE_PARSER_KIND_AAC ? "[DBG] parser: invalid ctx\n" : "[ERR] parser: invalid ctx\n");
    }
}

TEST(FileParserInterface, AacOpenLine)
{
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("audio.aac");
    ASSERT_TRUE(write_bytes(path, std::vector<uint8_t>(100, 0x5a)));
    parser_ptr parser;
    // AAC opens with no parameters, and its whole output is the found line followed by the open
    // line.
    const std::string printed = create_printing(FILE_PARSER_KIND_AAC, path, nullptr, &parser);
    ASSERT_NE(parser, nullptr);
    EXPECT_EQ(printed, "[INF] File parser found: aac\n[INF] Open audio file " + path + " successfully\n");
}

namespace {

// Four equal frames of the kind, each `length` bytes long; the bytes after each header are 0x5a.
std::vector<uint8_t> four_frames(int kind, size_t length)
{
    // Any other kind, such as YUV420, gets no header and is only length bytes of 0x5a.
    std::vector<uint8_t> header;
    if (kind == FILE_PARSER_KIND_H264) {
        header = {0x00, 0x00, 0x00, 0x01, 0x65, 0x88};  // IDR slice, first_mb_in_slice 0
    } else if (kind == FILE_PARSER_KIND_H265) {
        header = {0x00, 0x00, 0x01, 0x26, 0x01, 0xaf};  // IDR_W_RADL, first slice segment of its picture
    } else if (kind == FILE_PARSER_KIND_AAC) {
        // The length is stored as in adts_header: for 5000, byte 3 keeps 5000 >> 11 = 2 in its low
        // bits and byte 4 is 625 cut to 113, so the header reads back as 2 << 11 | 113 << 3 =
        // 5000, with byte 5 = 0x1f.
        header = {0xff, 0xf1, 0x50, static_cast<uint8_t>(0x80 | length >> 11), static_cast<uint8_t>(length >> 3),
                  static_cast<uint8_t>((length & 7) << 5 | 0x1f), 0xfc};
    }
    std::vector<uint8_t> frame(length, 0x5a);
    // The header overwrites the first bytes of the frame, so each frame is exactly length bytes
    // long.
    std::copy(header.begin(), header.end(), frame.begin());
    std::vector<uint8_t> file;
    for (int i = 0; i < 4; i++) {
        file.insert(file.end(), frame.begin(), frame.end());
    }
    return file;
}

}  // namespace

// A file rewritten in place while a mapped reader has it open: the pages past its new end are not read (they
// would fault with SIGBUS), the reader starts again within what is left, and it reads on when the file is back.
TEST(FileParserInterface, MappedFileCutShortWhileOpenIsReadOnlyUpToItsNewEnd)
{
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("media");
    const struct {
        int kind;
        size_t frame_length;
    } table[] = {{FILE_PARSER_KIND_YUV420, 16384},
                 {FILE_PARSER_KIND_H264, 5000},
                 {FILE_PARSER_KIND_H265, 5000},
                 {FILE_PARSER_KIND_AAC, 5000}};
    for (const auto &entry : table) {
        SCOPED_TRACE("kind " + std::to_string(entry.kind));
        const std::vector<uint8_t> bytes = four_frames(entry.kind, entry.frame_length);
        // All four frames are equal, so the first frame is the expected output of every successful
        // call.
        const std::vector<uint8_t> frame(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(entry.frame_length));
        ASSERT_TRUE(write_bytes(path, bytes));
        parser_ptr parser = make_parser(entry.kind, path);
        ASSERT_NE(parser, nullptr);
        // The first read happens before any truncation, so the reader already stands past frame 0
        // when the file shrinks.
        ASSERT_EQ(obtain(parser.get()).data, frame);

        // Cut to the first frame, then to less than one frame.
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(entry.frame_length)), 0);
        obtained_frame got = obtain(parser.get());
        EXPECT_TRUE(got.rewound());
        EXPECT_EQ(got.data, frame);
        // The video readers hand out the cut first unit, the others nothing.
        ASSERT_EQ(truncate(path.c_str(), 100), 0);
        got = obtain(parser.get());
        EXPECT_TRUE(got.rewound());
        // At 100 bytes a video reader returns the cut first unit with 0 while the others return
        // -2; both count as a rewind.
        if (got.result == 0) {
            EXPECT_EQ(got.data, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 100));
        } else {
            EXPECT_EQ(got.result, -2);
        }

        // The same file written again (same inode): read on from where the reader stood.
        ASSERT_TRUE(write_bytes(path, bytes));
        // After the rewrite, three reads must give three equal frames; the first is not checked
        // for a rewind, but the next two must carry on without one.
        const std::vector<obtained_frame> frames = obtain_n(parser.get(), 3);
        for (const obtained_frame &f : frames) {
            EXPECT_EQ(f.result, 0);
            EXPECT_EQ(f.data, frame);
        }
        EXPECT_FALSE(frames[1].rewound());
        EXPECT_FALSE(frames[2].rewound());
    }
}

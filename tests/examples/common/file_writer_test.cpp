// test-links: demo_common
// The received-media writer: the extension table, appending, refused kinds and names, a failed open retried.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "../media_tools.h"
#include "file_writer.h"

using namespace velmo_test;

namespace {

// Runs one write_file call with stdout captured, so a test can check both what it returns (through
// result) and what it logs. The capture is started and ended inside this call, so callers must not
// already be capturing stdout.
std::string write_printing(file_writer_t *writer, int data_type, const std::string &data, int *result)
{
    testing::internal::CaptureStdout();
    *result = write_file(writer, data_type, data.data(), data.size());
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(FileWriter, ExtensionFollowsKindAndFirstDataType)
{
    // Each row gets a new writer, so the row's data type is the first one written and alone
    // chooses the extension. Rows outside the listed cases expect ".bin".
    const struct {
        uint8_t kind;
        int data_type;
        const char *extension;
    } table[] = {
        {1, 1, ".opus"}, {1, 2, ".bin"},  {1, 3, ".g711"},  {1, 4, ".g711"}, {1, 5, ".g722"},   {1, 6, ".bin"},
        {1, 7, ".bin"},  {1, 8, ".aac"},  {1, 9, ".aac"},   {1, 100, ".pcm"}, {1, 253, ".bin"}, {1, 0, ".bin"},
        {2, 2, ".h264"}, {2, 3, ".h265"}, {2, 20, ".mjpg"}, {2, 0, ".bin"},  {2, 6, ".bin"},    {2, 100, ".bin"},
    };
    for (const auto &entry : table) {
        SCOPED_TRACE("kind " + std::to_string(entry.kind) + " type " + std::to_string(entry.data_type));
        // A new directory for each row, so a file left by an earlier row cannot make a later row
        // pass.
        scratch_dir dir;
        ASSERT_TRUE(dir.ok());
        const std::string base = dir.file("recv");
        file_writer_t *writer = create_file_writer(entry.kind, base.c_str());
        ASSERT_NE(writer, nullptr);
        int result = 0;
        const std::string printed = write_printing(writer, entry.data_type, "frame", &result);
        // write_file returns the number of bytes written: 5 for "frame".
        EXPECT_EQ(result, 5);
        const std::string path = base + entry.extension;
        // The whole output must match: a millisecond timestamp, the INF tag and the full path in
        // quotes. The first write prints this because it is the one that opens the file.
        EXPECT_TRUE(std::regex_match(printed, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]\[INF\] Create file ")" +
                                                         path + R"(" successfully\n)")))
            << printed;
        // The writer is released by hand: fclose flushes the buffered bytes before read_bytes
        // looks at the file.
        fclose(writer->file);
        free(writer);
        EXPECT_EQ(read_bytes(path), std::vector<uint8_t>({'f', 'r', 'a', 'm', 'e'}));
    }
}

TEST(FileWriter, LaterFramesOfAnotherTypeGoToTheSameFile)
{
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string base = dir.file("recv_audio");
    ASSERT_TRUE(write_bytes(base + ".pcm", std::vector<uint8_t>(100, 'x')));  // truncated by the first open
    file_writer_t *writer = create_file_writer(FILE_WRITER_KIND_AUDIO, base.c_str());
    ASSERT_NE(writer, nullptr);
    int result = 0;
    // Type 100 makes the first open create the ".pcm" file.
    write_printing(writer, 100, "one", &result);
    EXPECT_EQ(result, 3);
    // The file is already open, so type 8 is appended to the ".pcm" file, nothing is printed and
    // no second file appears.
    EXPECT_EQ(write_printing(writer, 8, "two", &result), "");
    EXPECT_EQ(result, 3);
    // An empty write returns 0 and logs nothing.
    EXPECT_EQ(write_printing(writer, 100, "", &result), "");
    EXPECT_EQ(result, 0);
    // The writer still holds the FILE open, so its buffer must be flushed before the bytes can be
    // read from disk.
    fflush(writer->file);
    EXPECT_EQ(read_bytes(base + ".pcm"), std::vector<uint8_t>({'o', 'n', 'e', 't', 'w', 'o'}));
    EXPECT_FALSE(std::filesystem::exists(base + ".aac"));
    fclose(writer->file);
    free(writer);
}

TEST(FileWriter, OtherKindFailsEveryWrite)
{
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    // Kind 3 is accepted when the writer is created and refused only when something is written.
    file_writer_t *writer = create_file_writer(3, dir.file("recv").c_str());
    ASSERT_NE(writer, nullptr);
    // Two passes show the refusal repeats; the failed write leaves no state that changes the next
    // one.
    for (int i = 0; i < 2; i++) {
        int result = 0;
        const std::string printed = write_printing(writer, 2, "frame", &result);
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(std::regex_search(printed, std::regex(R"(\]\[ERR\] invalid file type: 3\n$)"))) << printed;
    }
    // No write of an unknown kind creates a file.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // Only free here: every write failed, so there is no file to close.
    free(writer);
}

TEST(FileWriter, NullWriterFailsSilently)
{
    int result = 0;
    // A null writer returns -1 and prints nothing.
    EXPECT_EQ(write_printing(nullptr, 2, "frame", &result), "");
    EXPECT_EQ(result, -1);
}

// The path is the base name and an extension of at most five characters in 128 bytes.
TEST(FileWriter, OverLongBaseNameIsRefused)
{
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string prefix = dir.path() + "/";
    // Keeps the padding below positive, so the name can be stretched to exactly 122 characters.
    ASSERT_LT(prefix.size(), 100u);
    // 122 characters plus the five of ".h264" is 127, and with the NUL that fills exactly 128
    // bytes.
    const std::string longest = prefix + std::string(122 - prefix.size(), 'n');
    file_writer_t *writer = create_file_writer(FILE_WRITER_KIND_VIDEO, longest.c_str());
    ASSERT_NE(writer, nullptr);
    int result = 0;
    write_printing(writer, 2, "frame", &result);
    EXPECT_EQ(result, 5);
    EXPECT_TRUE(std::filesystem::exists(longest + ".h264"));
    fclose(writer->file);
    free(writer);

    testing::internal::CaptureStdout();
    // One more character is refused when the writer is created: the result is nullptr, and the
    // message gives the length and the limit.
    writer = create_file_writer(FILE_WRITER_KIND_VIDEO, (longest + "n").c_str());
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(writer, nullptr);
    EXPECT_TRUE(std::regex_search(printed, std::regex(R"(\]\[ERR\] File writer base name too long: 123 characters, at most 122\n$)")))
        << printed;

    testing::internal::CaptureStdout();
    // A null base name is refused too. Its output is captured and thrown away so it does not mix
    // into the test log.
    EXPECT_EQ(create_file_writer(FILE_WRITER_KIND_VIDEO, nullptr), nullptr);
    testing::internal::GetCapturedStdout();
}

TEST(FileWriter, FailedOpenIsTriedAgainOnTheNextWrite)
{
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    // The subdirectory does not exist yet, so the first open must fail.
    const std::string base = dir.file("later/recv_video");
    file_writer_t *writer = create_file_writer(FILE_WRITER_KIND_VIDEO, base.c_str());
    ASSERT_NE(writer, nullptr);
    int result = 0;
    // The write returns -1, logs the path it tried and leaves file null, so the next write tries
    // to open again.
    std::string printed = write_printing(writer, 20, "jpeg", &result);
    EXPECT_EQ(result, -1);
    EXPECT_NE(printed.find("[ERR] Failed to create file \"" + base + ".mjpg\"\n"), std::string::npos) << printed;
    EXPECT_EQ(writer->file, nullptr);

    // Once the directory exists, the next write's open can succeed.
    ASSERT_TRUE(std::filesystem::create_directory(dir.file("later")));
    printed = write_printing(writer, 2, "h264", &result);
    EXPECT_EQ(result, 4);
    fclose(writer->file);
    free(writer);
    // The data type of the open that succeeded chooses the extension.
    EXPECT_TRUE(std::filesystem::exists(base + ".h264"));
}

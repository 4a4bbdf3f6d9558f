// The SDK log: line layout, the newline rule, the 511-byte cap, the tag, the application function,
// the rolling file, the configuration limits, the level setters, the rate limiter and the helpers
// that keep addresses and secrets out of lines.
#include "rtc_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "cvector/cvector.h"
#include "huro_log.h"
#include "huro_time.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// A whole line, time bracket and newline included, is at most 511 bytes; the newline and long-text
// tests check this limit.
constexpr size_t kMaxLine = 511;
// The default file size and rolled-file count, restored after each test; 10485760 is also the
// largest size the configuration accepts.
constexpr int kDefaultSize = 10485760;
constexpr int kDefaultCount = 10;

// Lines handed to the application's log function, formatted as a printf-shaped function would.
std::mutex g_captured_lock;
// Guarded by g_captured_lock because the log may call capture_line from any writing thread.
std::vector<std::string> g_captured;

// Formats into 2048 bytes, more than the 511-byte cap on a line, so no captured line is shortened
// here.
int capture_line(const char *fmt, ...)
{
    char buf[2048];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(g_captured_lock);
    g_captured.emplace_back(buf);
    return n;
}

// Swaps the list out under the lock, returning the lines so far and leaving it empty; tests also
// call it just to discard lines they do not check.
std::vector<std::string> take_captured()
{
    std::lock_guard<std::mutex> guard(g_captured_lock);
    std::vector<std::string> out;
    out.swap(g_captured);
    return out;
}

// A directory under the test's working directory (inside the build tree), removed afterwards.
std::string make_log_dir()
{
    // mkdtemp fills in the XXXXXX of this local array, so the directory lands under the working
    // directory; on failure the working directory itself is used after a failed expectation.
    char name[] = "rtc_log_test.XXXXXX";
    char *dir = mkdtemp(name);
    EXPECT_NE(dir, nullptr);
    return fs::absolute(dir ? dir : ".").string();
}

// Rolled files carry a three-digit index, so index 1 gives velmo_rtc_sdk.001.log.
std::string rolled_name(unsigned index)
{
    char name[64];
    snprintf(name, sizeof name, "velmo_rtc_sdk.%03u.log", index);
    return name;
}

// Splits text into lines that keep their newline; a trailing fragment without a newline still
// becomes a last line, so it is not lost from the checks.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // No newline is left, so the rest of the text becomes the last line.
        if (end == std::string::npos) end = text.size() - 1;
        lines.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    return lines;
}

// A start configuration: a nullptr func sends lines to the rolling file under path, while a
// function receives them instead.
log_config_t config(const char *path, rtc_log_func_f func, rtc_log_level_e level = RTC_LOG_NOTICE, const char *tag = "")
{
    log_config_t cfg{};
    cfg.log_level = level;
    cfg.log_path = path;
    cfg.log_tag = tag;
    cfg.log_printf = func;
    return cfg;
}

// Log state as a service start leaves it; the sizes go back to the defaults afterwards, because
// they outlive a stop by design.
class SdkLog : public ::testing::Test {
   protected:
    void SetUp() override
    {
        dir_ = make_log_dir();
        // Empties the capture list so lines from an earlier test do not show up in this one.
        take_captured();
    }
    void TearDown() override
    {
        // Stops before restoring the sizes; a failed restore fails this test, since later tests
        // rely on the defaults.
        __service_fini_log();
        ASSERT_EQ(__service_config_log(kDefaultSize, kDefaultCount), 0);
        huro_set_vlog_func(nullptr);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Starts with capture_line as the sink, then drops the start-up lines so the test sees only
    // its own.
    void start_with_function(const char *tag = "", rtc_log_level_e level = RTC_LOG_NOTICE)
    {
        log_config_t cfg = config(dir_.c_str(), capture_line, level, tag);
        ASSERT_EQ(__service_init_log(&cfg), 0);
        take_captured();
    }
    // Level ALERT keeps the start-up lines out of the file, so that sizes are the test's own.
    void start_with_file(rtc_log_level_e level = RTC_LOG_ALERT)
    {
        log_config_t cfg = config(dir_.c_str(), nullptr, level);
        ASSERT_EQ(__service_init_log(&cfg), 0);
    }
    std::string file(const std::string &name) const { return velmo_test::read_file(dir_ + "/" + name); }
    bool exists(const std::string &name) const { return fs::exists(dir_ + "/" + name); }
    // Logs one notice, which must yield exactly one captured line; returns an empty string if none
    // arrived.
    std::string one_line(const char *fmt, const char *arg)
    {
        velmo_rtc_log(RTC_LOG_NOTICE, fmt, arg);
        auto lines = take_captured();
        EXPECT_EQ(lines.size(), 1u);
        return lines.empty() ? "" : lines[0];
    }

    std::string dir_;
};

// The prefix "[YYYY-MM-DD hh:mm:ss.mmm]" of a line without a tag.
const std::regex kTimePrefix(R"(^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{3})\])");
// Length of "[YYYY-MM-DD hh:mm:ss.mmm]": 1 + 10 + 1 + 8 + 1 + 3 + 1 = 25, so substr(kTimeLen) is
// everything after the bracket.
constexpr size_t kTimeLen = 25;

TEST(SdkLogBeforeStart, ModulesAreSilentAndDirectLinesGoToStandardOutput)
{
    // No module line can pass at level 0 for every module, yet logging and desensitizing are
    // already on, and velmo_rtc_log, which takes no module, prints to standard output.
    for (int m = 0; m < LM_MAX; ++m) EXPECT_EQ(rtc_log_mod_level(m), 0) << m;
    EXPECT_TRUE(rtc_log_enabled());
    EXPECT_TRUE(rtc_log_desensitize_on());
    testing::internal::CaptureStdout();
    velmo_rtc_log(RTC_LOG_NOTICE, "before start %d\n", 7);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_search(out, kTimePrefix)) << out;
    EXPECT_NE(out.find("]before start 7\n"), std::string::npos) << out;
}

TEST_F(SdkLog, LineIsTimeInBracketsThenTextWithLocalClock)
{
    start_with_function();
    // Bracketing the call with time() checks the stamp against the local clock; one second of
    // slack on each side covers truncation of the stamp and a second boundary between the calls.
    time_t before = time(nullptr);
    std::string line = one_line("hello %s\n", "world");
    time_t after = time(nullptr);

    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, kTimePrefix)) << line;
    EXPECT_EQ(line.substr(kTimeLen), "hello world\n");
    struct tm local {};
    ASSERT_NE(strptime(m[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &local), nullptr);
    // tm_isdst = -1 lets mktime decide on daylight saving, so the parsed local time converts back
    // correctly in any zone.
    local.tm_isdst = -1;
    time_t stamped = mktime(&local);
    EXPECT_GE(stamped, before - 1);
    EXPECT_LE(stamped, after + 1);
}

// One text to log and exactly what must follow the time bracket; name becomes the test's suffix.
struct NewlineCase {
    const char *name;
    std::string text;
    std::string expected_text;  // what follows the time bracket
};

class SdkLogNewline : public SdkLog, public ::testing::WithParamInterface<NewlineCase> {};

// The writer adds the newline instead of overwriting the text's last character; an empty text is
// a line of its own.
TEST_P(SdkLogNewline, EveryLineEndsInExactlyTheNewlineItNeeds)
{
    start_with_function();
    std::string line = one_line("%s", GetParam().text.c_str());
    ASSERT_GE(line.size(), kTimeLen);
    EXPECT_EQ(line.substr(0, 1), "[");
    EXPECT_EQ(line.substr(kTimeLen), GetParam().expected_text);
}

// kFits is 511 - 25 - 1 = 485 bytes, so bracket, text and newline make exactly 511. kFull is 486,
// so the newline takes its last byte and the line still stays at 511.
const std::string kFits(kMaxLine - kTimeLen - 1, 'f');  // leaves room for the newline
const std::string kFull(kMaxLine - kTimeLen, 'g');      // exactly fills the line

INSTANTIATE_TEST_SUITE_P(Texts, SdkLogNewline,
                         ::testing::Values(NewlineCase{"TenCharsGetANewline", "0123456789", "0123456789\n"},
                                           NewlineCase{"EmptyTextIsAnEmptyLine", "", "\n"},
                                           NewlineCase{"TrailingNewlineKept", "done\n", "done\n"},
                                           NewlineCase{"InnerNewlineKept", "a\nb", "a\nb\n"},
                                           NewlineCase{"FitsExactlyWithNewline", kFits, kFits + "\n"},
                                           NewlineCase{"FullLineGivesUpLastByte", kFull,
                                                       kFull.substr(0, kFull.size() - 1) + "\n"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SdkLog, LongTextIsCutTo511BytesEndingInNewline)
{
    start_with_function();
    // 1000 bytes of text are cut so the line is exactly 511 bytes: 25 of time bracket, 485 'x' and
    // the newline.
    std::string line = one_line("%s", std::string(1000, 'x').c_str());
    EXPECT_EQ(line.size(), kMaxLine);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.substr(kTimeLen, kMaxLine - kTimeLen - 1), std::string(kMaxLine - kTimeLen - 1, 'x'));
}

TEST_F(SdkLog, TagIsCutTo31CharactersAndPrecedesTheTime)
{
    // A 40-character tag; the line starts with its first 31 characters, followed directly by the
    // time bracket with no separator.
    const std::string tag40 = "T123456789012345678901234567890123456789";
    start_with_function(tag40.c_str());
    std::string line = one_line("%s\n", "x");
    EXPECT_EQ(line.substr(0, 31), tag40.substr(0, 31));
    EXPECT_EQ(line[31], '[');
    EXPECT_EQ(line.substr(31 + kTimeLen), "x\n");

    // A start without a tag keeps the stored one; an empty tag clears it.
    log_config_t cfg = config(dir_.c_str(), capture_line, RTC_LOG_NOTICE, nullptr);
    ASSERT_EQ(__service_init_log(&cfg), 0);
    take_captured();
    EXPECT_EQ(one_line("%s\n", "y").substr(0, 31), tag40.substr(0, 31));
    start_with_function("");
    EXPECT_EQ(one_line("%s\n", "z").substr(0, 1), "[");
}

TEST_F(SdkLog, PercentInALineReachesAPrintfShapedFunctionIntact)
{
    start_with_function();
    // The argument holds %s and %n; the expected line shows capture_line receives them as plain
    // text and does not treat them as conversions.
    std::string line = one_line("%s\n", "100% done %s %n");
    EXPECT_EQ(line.substr(kTimeLen), "100% done %s %n\n");
}

TEST_F(SdkLog, StartWritesItsLinesAndTheModuleTable)
{
    start_with_function();
    // Restarting at RTC_LOG_DEFAULT yields 21 lines. First comes one line per module from the
    // level setter, each shown at ntc; module 0's name is empty. The initialize line comes last.
    log_config_t cfg = config(dir_.c_str(), capture_line, RTC_LOG_DEFAULT);
    ASSERT_EQ(__service_init_log(&cfg), 0);
    auto lines = take_captured();
    ASSERT_EQ(lines.size(), 21u);
    EXPECT_NE(lines[0].find("[crt][__service_set_log_level:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("] log_mod: id= 0 level=ntc name=\n"), std::string::npos) << lines[0];
    EXPECT_NE(lines[19].find("] log_mod: id=19 level=ntc name=rdt\n"), std::string::npos) << lines[19];
    EXPECT_NE(lines[20].find("[crt][__service_init_log:"), std::string::npos) << lines[20];
    EXPECT_NE(lines[20].find("] log service initialize\n"), std::string::npos) << lines[20];
}

TEST_F(SdkLog, CallSiteMacrosCarryLevelModuleFunctionAndLine)
{
    start_with_function("", RTC_LOG_WARNING);
    // __LINE__ + 1 is the line of RTC_LOGW below, which the macro stamps after the function name;
    // RTC_LOG0 is two lines further down.
    const unsigned line_no = __LINE__ + 1;
    RTC_LOGW(LM_TRANS, "send %d\n", 3);
    RTC_LOGN(LM_TRANS, "filtered\n");  // notice is above warning
    RTC_LOG0(RTC_LOG_ERROR, "zero\n");
    auto lines = take_captured();
    ASSERT_EQ(lines.size(), 2u);
    // A module line carries level, module, function and line; RTC_LOG0 has no module, so its
    // module bracket is absent.
    EXPECT_EQ(lines[0].substr(kTimeLen), "[wrn][trans][TestBody:" + std::to_string(line_no) + "] send 3\n");
    EXPECT_EQ(lines[1].substr(kTimeLen), "[err][TestBody:" + std::to_string(line_no + 2) + "] zero\n");

    // With logging disabled, module lines and direct lines are both dropped; logging is switched
    // back on before the test ends.
    __service_set_log_enable(false);
    RTC_LOGE(LM_TRANS, "off\n");
    velmo_rtc_log(RTC_LOG_ERROR, "off too\n");
    EXPECT_TRUE(take_captured().empty());
    __service_set_log_enable(true);
}

// The containers below the session log through a hook that the log service sets at start: their lines
// are module-0 lines, filtered by that module's level before anything is formatted.
TEST_F(SdkLog, ContainerLinesBecomeModuleZeroLines)
{
    start_with_function("", RTC_LOG_DEBUG);
    cvector_t v;
    ASSERT_EQ(cvector_init(&v, 2, 4), 0);
    cvector_log_info(&v);
    auto lines = take_captured();
    ASSERT_EQ(lines.size(), 1u);
    char want[128];
    // The expected text holds the vector's data pointer, printed with %p as the container's info
    // line prints it.
    snprintf(want, sizeof want, "] cvector info: size=0 capacity=2 data=%p elem_size=4\n", v.data);
    EXPECT_NE(lines[0].find("][inf][cvector_log_info:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
    // cvector_test writes six lines, the first at debug, which pass only because module 0 is at
    // debug now.
    cvector_test();
    lines = take_captured();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_NE(lines[0].find("][dbg]["), std::string::npos) << lines[0];

    // Once the level is notice, module 0 drops cvector's info line before anything is written.
    ASSERT_EQ(__service_set_log_level(RTC_LOG_NOTICE), 0);
    take_captured();  // the setter's own lines
    cvector_log_info(&v);
    EXPECT_TRUE(take_captured().empty());
    cvector_fini(&v);
}

TEST_F(SdkLog, FileGetsTheLinesAndThePlatformLogOnceStarted)
{
    start_with_file(RTC_LOG_NOTICE);
    // Starting with a file sink makes __service_vlog the platform hook, which is how the huro_log
    // line below reaches the same file.
    EXPECT_EQ(huro_get_vlog_func(), &__service_vlog);
    velmo_rtc_log(RTC_LOG_NOTICE, "to file %d\n", 1);
    huro_log(HURO_LOG_ERR, "platform %s\n", "line");
    auto lines = split_lines(file("velmo_rtc_sdk.log"));
    ASSERT_EQ(lines.size(), 23u);  // 20 module lines, "initialize", and the two above
    EXPECT_EQ(lines[21].substr(kTimeLen), "to file 1\n");
    EXPECT_EQ(lines[22].substr(kTimeLen), "platform line\n");
    for (const auto &l : lines) EXPECT_TRUE(std::regex_search(l, kTimePrefix)) << l;

    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/velmo_rtc_sdk.log").c_str(), &st), 0);
    // The log file is created with permission bits 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(SdkLog, StopClosesTheFileAndHandsThePlatformItsSinkBack)
{
    start_with_file(RTC_LOG_NOTICE);
    __service_fini_log();
    // After a stop with a file sink, the platform hook no longer points at the SDK log. The file
    // keeps the finish line and gets no later lines.
    EXPECT_NE(huro_get_vlog_func(), &__service_vlog);
    std::string before = file("velmo_rtc_sdk.log");
    EXPECT_NE(before.find("] log service finish\n"), std::string::npos);
    velmo_rtc_log(RTC_LOG_NOTICE, "dropped\n");
    EXPECT_EQ(file("velmo_rtc_sdk.log"), before);
}

TEST_F(SdkLog, StopKeepsTheApplicationFunctionAsSink)
{
    start_with_function();
    __service_fini_log();
    // With an application function the hook stays in place after stop, and lines keep reaching the
    // function.
    EXPECT_EQ(huro_get_vlog_func(), &__service_vlog);
    take_captured();
    velmo_rtc_log(RTC_LOG_NOTICE, "still here\n");
    auto lines = take_captured();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(kTimeLen), "still here\n");
}

TEST_F(SdkLog, StartFailsWhenTheDirectoryCannotBeMade)
{
    // A plain file in the path makes creating the directory below it fail, so start returns -1 and
    // leaves the platform hook alone.
    const std::string blocker = dir_ + "/plain_file";
    FILE *f = fopen(blocker.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    const std::string bad = blocker + "/logs";
    log_config_t cfg = config(bad.c_str(), nullptr, RTC_LOG_NOTICE);
    EXPECT_EQ(__service_init_log(&cfg), -1);
    EXPECT_NE(huro_get_vlog_func(), &__service_vlog);
}

TEST_F(SdkLog, DisabledStartOpensNoFile)
{
    log_config_t cfg = config(dir_.c_str(), nullptr, RTC_LOG_NOTICE);
    // log_disable switches logging off and creates no file, and log_disable_desensitize switches
    // masking off; a second start with both false turns each back on.
    cfg.log_disable = true;
    cfg.log_disable_desensitize = true;
    ASSERT_EQ(__service_init_log(&cfg), 0);
    EXPECT_FALSE(rtc_log_enabled());
    EXPECT_FALSE(rtc_log_desensitize_on());
    EXPECT_FALSE(exists("velmo_rtc_sdk.log"));
    cfg.log_disable = false;
    cfg.log_disable_desensitize = false;
    ASSERT_EQ(__service_init_log(&cfg), 0);
    EXPECT_TRUE(rtc_log_enabled());
    EXPECT_TRUE(rtc_log_desensitize_on());
}

// Lines of 60 bytes: with a 100-byte limit every second line rolls the file.
void write_numbered(int from, int to)
{
    for (int i = from; i <= to; ++i) velmo_rtc_log(RTC_LOG_NOTICE, "line-%02d %s\n", i, std::string(24, '.').c_str());
}

TEST_F(SdkLog, SmallFilesRollThroughNumberedFilesAndDropTheOldest)
{
    start_with_file();
    ASSERT_EQ(__service_config_log(100, 3), 0);
    write_numbered(1, 7);  // rolls before lines 3, 5 and 7

    EXPECT_TRUE(exists("velmo_rtc_sdk.log"));
    EXPECT_TRUE(exists(rolled_name(1)));
    EXPECT_TRUE(exists(rolled_name(2)));
    EXPECT_FALSE(exists(rolled_name(3)));
    std::string current = file("velmo_rtc_sdk.log");
    std::string newest = file(rolled_name(1));
    std::string oldest = file(rolled_name(2));
    EXPECT_NE(current.find("line-07"), std::string::npos);
    EXPECT_NE(newest.find("line-05"), std::string::npos);
    EXPECT_NE(newest.find("line-06"), std::string::npos);
    EXPECT_NE(oldest.find("line-03"), std::string::npos);
    EXPECT_NE(oldest.find("line-04"), std::string::npos);
    for (const auto &text : {current, newest, oldest}) {
        EXPECT_EQ(text.find("line-01"), std::string::npos);
        EXPECT_EQ(text.find("line-02"), std::string::npos);
    }
}

TEST_F(SdkLog, CountOfOneDeletesTheFileOnRolling)
{
    start_with_file();
    ASSERT_EQ(__service_config_log(100, 1), 0);
    write_numbered(1, 3);
    EXPECT_FALSE(exists(rolled_name(1)));
    std::string current = file("velmo_rtc_sdk.log");
    EXPECT_EQ(current.find("line-01"), std::string::npos);
    EXPECT_EQ(current.find("line-02"), std::string::npos);
    EXPECT_NE(current.find("line-03"), std::string::npos);
}

TEST_F(SdkLog, LoweringTheCountRemovesTheRolledFilesNoLongerKept)
{
    start_with_file();
    // Nine rolled files are made by hand; lowering the count to 4 must at once delete 004 to 009
    // and keep 001 to 003 and the current file.
    for (unsigned i = 1; i <= 9; ++i) {
        FILE *f = fopen((dir_ + "/" + rolled_name(i)).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
    }
    ASSERT_EQ(__service_config_log(kDefaultSize, 4), 0);
    for (unsigned i = 1; i <= 3; ++i) EXPECT_TRUE(exists(rolled_name(i))) << i;
    for (unsigned i = 4; i <= 9; ++i) EXPECT_FALSE(exists(rolled_name(i))) << i;
    EXPECT_TRUE(exists("velmo_rtc_sdk.log"));
}

struct ZeroCase {
    int size;
    int count;
};

// Builds suffixes such as size_100_count_minus1, since a test name cannot hold a minus sign.
std::string zero_case_name(const ::testing::TestParamInfo<ZeroCase> &info)
{
    auto num = [](int v) { return v < 0 ? "minus" + std::to_string(-v) : std::to_string(v); };
    return "size_" + num(info.param.size) + "_count_" + num(info.param.count);
}

class SdkLogZero : public SdkLog, public ::testing::WithParamInterface<ZeroCase> {};

TEST_P(SdkLogZero, ZeroSizeOrCountSwitchesLoggingOffUntilTheNextStart)
{
    start_with_function();
    // A zero size or a zero count is accepted, but it switches logging off with one line saying
    // so; only the next start turns it back on.
    ASSERT_EQ(__service_config_log(GetParam().size, GetParam().count), 0);
    auto lines = take_captured();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("] config log zero size, set log disable\n"), std::string::npos);
    EXPECT_FALSE(rtc_log_enabled());
    velmo_rtc_log(RTC_LOG_NOTICE, "dropped\n");
    EXPECT_TRUE(take_captured().empty());

    start_with_function();
    EXPECT_TRUE(rtc_log_enabled());
}

INSTANTIATE_TEST_SUITE_P(Limits, SdkLogZero, ::testing::Values(ZeroCase{0, 10}, ZeroCase{100, 0}), zero_case_name);

class SdkLogConfigRefused : public SdkLog, public ::testing::WithParamInterface<ZeroCase> {};

TEST_P(SdkLogConfigRefused, OutOfRangeFailsWithEinvalAndChangesNothing)
{
    // A known 100-byte, count-3 configuration is set first, so the write below can show the
    // refused call left it in place.
    start_with_file();
    ASSERT_EQ(__service_config_log(100, 3), 0);
    errno = 0;
    EXPECT_EQ(__service_config_log(GetParam().size, GetParam().count), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(rtc_log_enabled());
    write_numbered(1, 3);  // the 100-byte limit and count 3 still hold
    EXPECT_TRUE(exists(rolled_name(1)));
}

// Refused values: one byte over the largest size, count 101, and a negative size or count.
INSTANTIATE_TEST_SUITE_P(Limits, SdkLogConfigRefused,
                         ::testing::Values(ZeroCase{kDefaultSize + 1, 10}, ZeroCase{100, 101}, ZeroCase{-1, 10},
                                           ZeroCase{100, -1}),
                         zero_case_name);

TEST_F(SdkLog, LargestAcceptedValuesAreTheLimits)
{
    start_with_file();
    // 10485760 and 100 are the largest size and count accepted.
    EXPECT_EQ(__service_config_log(kDefaultSize, 100), 0);
}

TEST_F(SdkLog, LevelSetterMapsZeroToNoticeAndRefusesOutOfRange)
{
    start_with_function();
    ASSERT_EQ(__service_set_log_level(RTC_LOG_DEBUG), 0);
    for (int m = 0; m < LM_MAX; ++m) EXPECT_EQ(rtc_log_mod_level(m), RTC_LOG_DEBUG);
    // Level 0 becomes notice for every module; the loop also checks that each table entry's id
    // equals its index.
    ASSERT_EQ(__service_set_log_level(0), 0);
    for (int m = 0; m < LM_MAX; ++m) {
        EXPECT_EQ(rtc_log_mod_level(m), RTC_LOG_NOTICE);
        EXPECT_EQ(g_log_mod_arr[m].m_id, m);
    }
    // 9 is past the last level and -1 is below zero; both fail with EINVAL and leave every
    // module's level unchanged.
    for (int bad : {9, -1}) {
        errno = 0;
        EXPECT_EQ(__service_set_log_level(bad), -1) << bad;
        EXPECT_EQ(errno, EINVAL);
    }
    for (int m = 0; m < LM_MAX; ++m) EXPECT_EQ(rtc_log_mod_level(m), RTC_LOG_NOTICE);

    // The module setter changes one module only and refuses an out-of-range module or level.
    EXPECT_EQ(__service_set_module_log_level(LM_RDT, RTC_LOG_DEBUG), 0);
    EXPECT_EQ(rtc_log_mod_level(LM_RDT), RTC_LOG_DEBUG);
    EXPECT_EQ(rtc_log_mod_level(LM_ZYN), RTC_LOG_NOTICE);
    EXPECT_EQ(__service_set_module_log_level(LM_MAX, RTC_LOG_DEBUG), -1);
    EXPECT_EQ(__service_set_module_log_level(LM_RDT, 9), -1);
}

TEST(SdkLogTables, NamesOfLevelsAndModules)
{
    // Level names are indexed by level value, from def at 0 to dbg at 8; module 0 has an empty
    // name.
    const char *levels[] = {"def", "emg", "alt", "crt", "err", "wrn", "ntc", "inf", "dbg"};
    for (int i = 0; i < RTC_LOG_LEVEL_COUNT; ++i) EXPECT_STREQ(g_log_level_arr[i], levels[i]);
    const char *mods[] = {"",        "api",  "user",  "network", "snd_aud", "rcv_aud",   "snd_vid",
                          "rcv_vid", "stat", "fec",   "bwe",     "kovra",   "aud_codec", "trans",
                          "proxy",   "zyn",  "param", "crypt",   "jorv",    "rdt"};
    for (int i = 0; i < LM_MAX; ++i) EXPECT_STREQ(g_log_mod_arr[i].m_name, mods[i]) << i;
}

// The rate limiter runs on a test clock.
std::atomic<uint64_t> g_fake_ns{0};
// Returns the test clock in nanoseconds; installed as huro_time's tick, so the limiter measures
// its intervals on it.
uint64_t fake_tick()
{
    return g_fake_ns.load();
}

class SdkLogRateLimit : public SdkLog {
   protected:
    void SetUp() override
    {
        SdkLog::SetUp();
        // The clock starts at 5 s, not 0, so a begin of 0 in the limiter state can only mean the
        // limiter was never started.
        g_fake_ns = 5'000'000'000ull;
        huro_time_set_test_tick(fake_tick);
    }
    void TearDown() override
    {
        // The test clock is removed before the base TearDown stops the log.
        huro_time_set_test_tick(nullptr);
        SdkLog::TearDown();
    }
    static void advance_ms(uint64_t ms) { g_fake_ns += ms * 1'000'000ull; }
};

TEST_F(SdkLogRateLimit, ThreeLinesPerSecondThenASummaryOfTheSuppressed)
{
    start_with_function();
    rtc_ratelimit_state rs = RTC_RATELIMIT_STATE_INIT;
    std::vector<int> allowed;
    // Four calls 100 ms apart fall in one interval: three pass, and the fourth only raises missed
    // and writes nothing.
    for (int i = 0; i < 4; ++i) {
        allowed.push_back(rtc_log_ratelimit(&rs, LM_SND_AUD, RTC_LOG_NOTICE, "site", 42));
        advance_ms(100);
    }
    EXPECT_EQ(allowed, (std::vector<int>{1, 1, 1, 0}));
    EXPECT_EQ(rs.missed, 1);
    EXPECT_TRUE(take_captured().empty());

    // 1.4 s after the first call a new interval begins. The call passes after writing a summary of
    // the missed count at its own level, module and site, then resets missed and counts itself as
    // printed.
    advance_ms(1000);
    EXPECT_EQ(rtc_log_ratelimit(&rs, LM_SND_AUD, RTC_LOG_NOTICE, "site", 42), 1);
    auto lines = take_captured();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(kTimeLen), "[ntc][snd_aud][site:42] 1 calbacks suppressed\n");
    EXPECT_EQ(rs.missed, 0);
    EXPECT_EQ(rs.printed, 1);
}

TEST_F(SdkLogRateLimit, FilteredLevelIsNotCounted)
{
    start_with_function();
    rtc_ratelimit_state rs = RTC_RATELIMIT_STATE_INIT;
    // Debug is above the rdt module's notice level, so each call returns 0 without touching
    // missed, printed or begin.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rtc_log_ratelimit(&rs, LM_RDT, RTC_LOG_DEBUG, "site", 1), 0);
    EXPECT_EQ(rs.missed, 0);
    EXPECT_EQ(rs.printed, 0);
    EXPECT_EQ(rs.begin, 0u);

    // An interval of 0 switches the limit off, so every call passes.
    rs.interval = 0;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rtc_log_ratelimit(&rs, LM_RDT, RTC_LOG_NOTICE, "site", 1), 1);
}

TEST_F(SdkLogRateLimit, LimitedCallSiteWritesThreeOfFour)
{
    start_with_function();
    RTC_RATELIMIT_DEFINE(rs);
    // Four warnings in one interval: only send 0, 1 and 2 reach the function.
    for (int i = 0; i < 4; ++i) RTC_LOG_LIMITED(&rs, LM_RDT, RTC_LOG_WARNING, "send %d\n", i);
    auto lines = take_captured();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find("[wrn][rdt][TestBody:"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("] send 2\n"), std::string::npos) << lines[2];

    // After 1001 ms the next call first writes the summary of the one suppressed line, then its
    // own line.
    advance_ms(1001);
    RTC_LOG_LIMITED(&rs, LM_RDT, RTC_LOG_WARNING, "send %d\n", 9);
    lines = take_captured();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("] 1 calbacks suppressed\n"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("] send 9\n"), std::string::npos) << lines[1];
}

struct MaskCase {
    const char *in;
    const char *masked;
    bool separators;
};

TEST(SdkLogMaskIp, MasksBetweenFirstAndLastSeparatorWhileOn)
{
    // Each character strictly between the first and last separator (., : or -) becomes '*'. The
    // result is true only with two separators at different places: "1.2" has one, and "a..b" has
    // nothing between them.
    const MaskCase cases[] = {
        {"192.168.1.20", "192.*****.20", true},
        {"fe80::1:2", "fe80:**:2", true},
        {"a-b-c", "a-*-c", true},
        {"1.2", "1.2", false},
        {"host", "host", false},
        {"a..b", "a..b", true},
        {"", "", false},
    };
    for (const auto &c : cases) {
        std::string text = c.in;
        EXPECT_EQ(rtc_log_mask_ip(text.data()), c.separators) << c.in;
        EXPECT_EQ(text, c.masked) << c.in;
    }
    // A null text gives false.
    EXPECT_FALSE(rtc_log_mask_ip(nullptr));

    // With desensitizing off the text is left as is, though separators are still reported; the
    // flag is restored so later tests see it on.
    __atomic_store_n(&g_log_desensitize, false, __ATOMIC_RELAXED);
    std::string text = "10.1.2.3";
    EXPECT_TRUE(rtc_log_mask_ip(text.data()));
    EXPECT_EQ(text, "10.1.2.3");
    __atomic_store_n(&g_log_desensitize, true, __ATOMIC_RELAXED);
}

TEST(SdkLogSecret, ShowsLengthAndAtMostFourLeadingCharacters)
{
    const std::string token = "006abcdefghijklmnopqrstuvwxyz0123456789";
    // The 39-byte token shows four leading characters, eight bytes show two, three bytes show
    // none, and a null pointer shows "(none)".
    EXPECT_STREQ(RTC_LOG_SECRET_STR(token.c_str()), "len=39 head=006a");
    EXPECT_STREQ(RTC_LOG_SECRET("abcdefgh", 8), "len=8 head=ab");
    EXPECT_STREQ(RTC_LOG_SECRET("abc", 3), "len=3");
    EXPECT_STREQ(RTC_LOG_SECRET(nullptr, 5), "(none)");
    // The bytes that are not printable appear as '.' in the head.
    const unsigned char key[16] = {0x00, 0x41, 0xff, 0x0a};
    EXPECT_STREQ(RTC_LOG_SECRET(key, sizeof key), "len=16 head=.A..");
    const char *none = nullptr;
    EXPECT_STREQ(RTC_LOG_SECRET_STR(none), "(none)");
}

}  // namespace

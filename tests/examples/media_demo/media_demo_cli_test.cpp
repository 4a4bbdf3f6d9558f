// The command lines of media_demo, media_demo_multi and ctrl_msg_demo that end before the library starts:
// usage, the start-up checks, the choice of files and sample rates, the configuration print-out (without the
// token) and the exit statuses. No network is needed: every case ends before velmo_rtc_init.
// test-links: demo_programs_harness
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "../media_tools.h"
#include "test_support.h"

namespace {

using velmo_test::scratch_dir;

// status starts at -2 and stays there only when the command could not be started.
struct demo_run {
    int status = -2;  // exit status, or -1 when the program did not exit normally
    std::string output;
};

// Wraps a word in single quotes for the shell. Each quote inside becomes '\'' (close, escaped
// quote, reopen), so it's becomes 'it'\''s'. An empty word becomes '' and still reaches the
// program as an empty argument.
std::string quoted(const std::string &word)
{
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Runs a demo in `dir` (its standard output and error together), bounded to a minute.
demo_run run_demo(const std::string &program, const std::vector<std::string> &args, const std::string &dir)
{
    // Running from dir makes the demos' default relative file names, such as send_video.h264,
    // resolve inside the suite's scratch directory. timeout ends a run that hangs past 60 seconds.
    std::string command = "cd " + quoted(dir) + " && timeout 60 " + velmo_test::shell_program(program);
    // Each argument is quoted on its own, so empty values, JSON and the 1025-character text each
    // arrive as one argument.
    for (const auto &a : args) command += " " + quoted(a);
    // Standard error joins standard output so one search covers both. Reading stdin from /dev/null
    // gives any read of input an immediate end of file.
    command += " 2>&1 </dev/null";
    demo_run run;
    FILE *pipe = popen(command.c_str(), "r");
    // A failed popen leaves status -2 and empty output, which fails every case's status check.
    if (pipe == nullptr) return run;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, got);
    // pclose gives the wait status. Only a normal exit yields 0 to 255, so a program returning -1
    // shows as 255 and one killed by a signal shows as -1.
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// One command line: program and arguments, the expected exit status, and texts that must or must
// not appear in the combined output.
struct cli_case {
    const char *name;
    const char *program;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> present;  // texts the output holds
    std::vector<std::string> absent;   // texts it must not hold
};

// Names a parameter by its name field rather than printing the whole struct.
void PrintTo(const cli_case &c, std::ostream *os)
{
    *os << c.name;
}

// 600 digits inside a JSON object, far beyond the 488 characters the cases below accept.
const std::string kLongAp = "{\"ipList\":[\"" + std::string(600, '1') + "\"]}";
// "{\"rtc.local_ap_list\": %s}" adds 23 characters; with the terminator, 488 fill the 512-byte buffer exactly.
const std::string kLongestAp = "[" + std::string(486, '1') + "]";
// Brackets plus 487 digits make 489 characters, one more than kLongestAp's 488, which is the count
// local_ap_one_too_long expects in the message.
const std::string kOneTooLongAp = "[" + std::string(487, '1') + "]";

// A token that must never appear in the output.
constexpr const char *kToken = "tok-5ecret-7ext";

// Most cases exit with 255; only the invalid video and audio type checks exit with 1. The padded
// labels such as pcm_sample_rate followed by spaces and a colon are matched with their spacing, so
// the print-out layout is tested too.
std::vector<cli_case> cli_cases()
{
    // Cases given -a 1 pass every argument check and then stop when no reader for that audio type
    // can be created. This is how the accepted edges and the configuration print-out are reached
    // without the library starting.
    return {
        {"help", MEDIA_DEMO_PATH, {"-h"}, 255,
         {"Usage: ", "default is 'hello_demo'", "video frame rate; default is 25", "--local-ap"}, {"app config"}},
        {"no_app_id", MEDIA_DEMO_PATH, {"-c", "x"}, 255, {"[ERR] MUST provide App ID", "Usage: "}, {}},
        {"empty_channel", MEDIA_DEMO_PATH, {"-i", "a", "-c", ""}, 255, {"MUST provide channel name", "Usage: "}, {}},
        {"fps_zero", MEDIA_DEMO_PATH, {"-i", "a", "-f", "0"}, 255, {"Invalid video frame rate: 0", "Usage: "}, {}},
        {"fps_too_high", MEDIA_DEMO_PATH, {"-i", "a", "-f", "1001"}, 255, {"Invalid video frame rate: 1001"}, {}},
        {"unknown_option", MEDIA_DEMO_PATH, {"-i", "a", "-Z"}, 255, {"Unknown cmd param -Z", "Usage: "}, {}},
        {"missing_argument", MEDIA_DEMO_PATH, {"-i"}, 255, {"Unknown cmd param -i", "Usage: "}, {}},
        {"bad_video_type", MEDIA_DEMO_PATH, {"-i", "a", "-v", "7"}, 1, {"[ERR] Invalid video data type 7"}, {"Usage: "}},
        {"bad_audio_type", MEDIA_DEMO_PATH, {"-i", "a", "-a", "50"}, 1, {"[ERR] Invalid audio data type 50"}, {}},
        {"opus_has_no_reader", MEDIA_DEMO_PATH, {"-i", "a", "-a", "1"}, 255,
         {"create file parser for audio failed", "[ERR] Failed to initialize application",
          "send_audio_file_path    : send_audio.opus"},
         {}},
        {"duration_zero_is_20", MEDIA_DEMO_PATH, {"-i", "a", "-a", "1", "-D", "0"}, 255,
         {"pcm_duration            : 20", "Failed to initialize application"}, {}},
        // The edges that are accepted: the start-up goes on to the readers (-a 1 then fails there).
        {"fps_highest", MEDIA_DEMO_PATH, {"-i", "a", "-a", "1", "-f", "1000"}, 255,
         {"send_video_frame_rate   : 1000", "Failed to initialize application"}, {"Usage: "}},
        {"duration_longest", MEDIA_DEMO_PATH, {"-i", "a", "-a", "1", "-D", "100"}, 255,
         {"pcm_duration            : 100", "Failed to initialize application"}, {"Usage: "}},
        {"duration_not_a_step", MEDIA_DEMO_PATH, {"-i", "a", "-D", "15"}, 255, {"Invalid pcm duration: 15", "Usage: "}, {}},
        {"duration_too_long", MEDIA_DEMO_PATH, {"-i", "a", "-D", "110"}, 255, {"Invalid pcm duration: 110"}, {}},
        {"duration_negative", MEDIA_DEMO_PATH, {"-i", "a", "-D", "-20"}, 255, {"Invalid pcm duration: -20"}, {}},
        {"sample_rate_zero", MEDIA_DEMO_PATH, {"-i", "a", "-r", "0"}, 255, {"Invalid pcm sample rate: 0", "Usage: "}, {}},
        {"channels_zero", MEDIA_DEMO_PATH, {"-i", "a", "-n", "0"}, 255, {"Invalid pcm channel number: 0", "Usage: "}, {}},
        {"local_ap_too_long", MEDIA_DEMO_PATH, {"-i", "a", "--local-ap", kLongAp}, 255,
         {"The --local-ap value is too long", "Usage: "}, {"app config"}},
        {"local_ap_longest_fits", MEDIA_DEMO_PATH, {"-i", "a", "-a", "1", "--local-ap", kLongestAp}, 255,
         {"app config show start", "Failed to initialize application"}, {"too long"}},
        {"local_ap_one_too_long", MEDIA_DEMO_PATH, {"-i", "a", "-a", "1", "--local-ap", kOneTooLongAp}, 255,
         {"The --local-ap value is too long: 489 characters, at most 488", "Usage: "}, {"app config"}},
        {"token_is_not_printed", MEDIA_DEMO_PATH, {"-i", "a", "-a", "1", "-t", kToken}, 255,
         {"token                   : (set, 15 chars)"}, {"5ecret"}},
        {"no_token", MEDIA_DEMO_PATH, {"-i", "a", "-a", "1"}, 255, {"token                   : (not set)"}, {}},
        // The type decides the default file and rate; with a path given it still decides the rate.
        {"aac48_path_forces_rate", MEDIA_DEMO_PATH, {"-i", "a", "-a", "8", "-S", "none.aac", "-r", "8000"}, 255,
         {"pcm_sample_rate         : 48000", "send_audio_file_path    : none.aac", "create file parser for audio failed"},
         {}},
        {"g711_codec_forces_8k", MEDIA_DEMO_PATH, {"-i", "a", "-a", "100", "-C", "3", "-r", "16000", "-S", "none.pcm"},
         255, {"pcm_sample_rate         : 8000"}, {}},
        {"g722_default_file", MEDIA_DEMO_PATH, {"-i", "a", "-a", "5"}, 255,
         {"send_audio_file_path    : send_audio.g722", "pcm_sample_rate         : 16000"}, {}},
        {"h265_default_file", MEDIA_DEMO_PATH, {"-i", "a", "-v", "3"}, 255,
         {"send_video_file_path    : send_video.h265", "create file parser for video failed"}, {}},
        {"jpeg_default_file", MEDIA_DEMO_PATH, {"-i", "a", "-v", "20"}, 255, {"send_video_file_path    : send_video.jpeg"},
         {}},
        {"area_hex", MEDIA_DEMO_PATH, {"-i", "a", "-a", "1", "--area", "0x2"}, 255, {"area                    : 0x2"}, {}},

        {"multi_help", MEDIA_DEMO_MULTI_PATH, {"-h"}, 255, {"Usage: ", "--conn-cnt"}, {}},
        {"multi_no_app_id", MEDIA_DEMO_MULTI_PATH, {}, 255, {"MUST provide App ID"}, {}},
        {"multi_fps_zero", MEDIA_DEMO_MULTI_PATH, {"-i", "a", "-f", "0"}, 255, {"Invalid video frame rate: 0"}, {}},
        // The multi program always has a video path, so the type is not checked; the reader of -a 1 fails.
        {"multi_opus_has_no_reader", MEDIA_DEMO_MULTI_PATH, {"-i", "a", "-v", "7", "-a", "1", "-t", kToken}, 255,
         {"Failed to initialize application", "log-level               : 0"},
         {"create file parser for audio failed", "5ecret"}},
        {"multi_rate_follows_type", MEDIA_DEMO_MULTI_PATH, {"-i", "a", "-r", "8000"}, 255,
         {"pcm_sample_rate         : 16000", "send_audio_file_path    : send_audio_16k_1ch.pcm"}, {}},
        {"multi_local_ap_too_long", MEDIA_DEMO_MULTI_PATH, {"-i", "a", "--local-ap", kLongAp}, 255,
         {"The --local-ap value is too long"}, {}},

        {"ctrl_help", CTRL_MSG_DEMO_PATH, {"-h"}, 255, {"Usage: ", "--local-ap"}, {"Welcome"}},
        {"ctrl_no_ids", CTRL_MSG_DEMO_PATH, {"-i", "a"}, 255, {"E/ [app] invalid local-id and peer-id", "Usage: "}, {}},
        {"ctrl_no_peer", CTRL_MSG_DEMO_PATH, {"-i", "a", "-u", "1"}, 255, {"invalid local-id and peer-id"}, {}},
        {"ctrl_no_app_id", CTRL_MSG_DEMO_PATH, {"-u", "1", "-p", "2"}, 255, {"E/ [app] appid MUST be provided"}, {}},
        {"ctrl_empty_channel", CTRL_MSG_DEMO_PATH, {"-i", "a", "-u", "1", "-p", "2", "-c", ""}, 255,
         {"E/ [app] invalid channel"}, {}},
        {"ctrl_unknown", CTRL_MSG_DEMO_PATH, {"-i", "a", "-x"}, 255, {"[app] parse cmd param: -x error."}, {}},
        {"ctrl_local_ap_one_too_long", CTRL_MSG_DEMO_PATH, {"-i", "a", "-u", "1", "-p", "2", "--local-ap", kOneTooLongAp},
         255, {"the --local-ap value is too long: 489 characters, at most 488", "Usage: "}, {"Welcome"}},
        {"ctrl_local_ap_too_long", CTRL_MSG_DEMO_PATH, {"-i", "a", "-u", "1", "-p", "2", "--local-ap", kLongAp}, 255,
         {"the --local-ap value is too long", "Usage: "}, {"Welcome"}},
        // Numbers are read whole and must fit: a value that would wrap or a word is not read as another number.
        {"uid_wraps", MEDIA_DEMO_PATH, {"-i", "a", "-u", "4294967297"}, 255,
         {"Invalid number for -u: 4294967297", "Usage: "}, {"app config"}},
        {"uid_negative", MEDIA_DEMO_PATH, {"-i", "a", "-u", "-1"}, 255, {"Invalid number for -u: -1"}, {"app config"}},
        {"fps_word", MEDIA_DEMO_PATH, {"-i", "a", "-f", "25fps"}, 255, {"Invalid number for -f: 25fps"}, {}},
        {"fps_wraps", MEDIA_DEMO_PATH, {"-i", "a", "-f", "4294967321"}, 255, {"Invalid number for -f: 4294967321"}, {}},
        {"area_not_hex", MEDIA_DEMO_PATH, {"-i", "a", "--area", "0xg"}, 255, {"Invalid number for -A: 0xg"}, {}},
        {"multi_conn_cnt_word", MEDIA_DEMO_MULTI_PATH, {"-i", "a", "--conn-cnt", "three"}, 255,
         {"Invalid number for --conn-cnt: three", "Usage: "}, {}},
        {"ctrl_text_too_long", CTRL_MSG_DEMO_PATH, {"-i", "a", "-u", "1", "-p", "2", "-s", std::string(1025, 't')}, 255,
         {"E/ [app] the text to send is too long: 1025 bytes, at most 1024"}, {"Welcome"}},
        {"ctrl_uid_wraps", CTRL_MSG_DEMO_PATH, {"-i", "a", "-u", "4294967297", "-p", "2"}, 255,
         {"Invalid number for -u: 4294967297"}, {"Welcome"}},
    };
}

// Shares one scratch directory among all cases of the suite. It is created before the first case
// and deleted after the last, so every demo run sees the same files.
class DemoCommandLine : public ::testing::TestWithParam<cli_case> {
protected:
    static void SetUpTestSuite()
    {
        // A real clip, so that the video reader opens and the audio reader's failure is the one seen.
        dir_ = new scratch_dir();
        ASSERT_TRUE(dir_->ok());
        // A 3-frame 64x48 H.264 clip under the default video file name keeps set-up quick while
        // giving the video reader a valid file to open.
        ASSERT_TRUE(velmo_test::ffmpeg("-f lavfi -i testsrc=size=64x48:rate=5 -frames:v 3 -c:v libx264 -bf 0 "
                                       "-pix_fmt yuv420p " +
                                       dir_->file("send_video.h264")));
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    // A pointer, created in SetUpTestSuite, because the directory must live across every case
    // rather than be made per test.
    static scratch_dir *dir_;
};

scratch_dir *DemoCommandLine::dir_ = nullptr;

TEST_P(DemoCommandLine, EndsBeforeTheLibraryStarts)
{
    const cli_case &c = GetParam();
    // Every case runs in the same directory, so a case that left the library's log directory
    // behind would also fail the cases after it.
    const demo_run run = run_demo(c.program, c.args, dir_->path());
    EXPECT_EQ(run.status, c.status) << run.output;
    // Each text is checked with find, so it may appear anywhere in the output; on failure the text
    // and the full output are printed.
    for (const auto &text : c.present) EXPECT_NE(run.output.find(text), std::string::npos) << text << "\n" << run.output;
    for (const auto &text : c.absent) EXPECT_EQ(run.output.find(text), std::string::npos) << text << "\n" << run.output;
    // Nothing reached the library: it would have made its log directory.
    EXPECT_FALSE(std::filesystem::exists(dir_->file("io.velmo.rtc_sdk")));
}

// cli_cases() runs once at registration. Each name field becomes the test name, so names must be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DemoCommandLine, ::testing::ValuesIn(cli_cases()),
                         [](const ::testing::TestParamInfo<cli_case> &info) { return std::string(info.param.name); });

}  // namespace

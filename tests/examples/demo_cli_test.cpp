// test-links: demo_programs
// The messaging and reliable-data demos refuse bad command lines before they start the library: the reason,
// the usage text and exit status 255 (-1), or for msg_file_demo's unreadable or empty send file the start-up
// failure without usage.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_support.h"

namespace {

// Outcome of one demo run: status stays -1 when popen fails or the shell did not exit normally,
// otherwise it is the exit code; out holds stdout and stderr together.
struct run_result {
    int status = -1;
    std::string out;
};

// Wraps s in single quotes for /bin/sh, turning each embedded quote into '\'' (close, escaped
// quote, reopen); for example it's becomes 'it'\''s'.
std::string quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Each test gets a fresh directory under /tmp holding data.bin (the nine bytes "some data") and an
// empty empty.bin; every demo runs with it as working directory, so the relative file names in the
// cases resolve there.
class DemoCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather
        // than a string literal.
        char tmpl[] = "/tmp/velmo_demo_cli.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        // Each ofstream is a temporary that closes at the end of its statement, so both files are
        // complete on disk before any demo starts.
        std::ofstream(dir_ + "/data.bin") << "some data";
        std::ofstream(dir_ + "/empty.bin");
    }
    void TearDown() override
    {
        // The error_code overload keeps TearDown from throwing when the directory cannot be
        // removed.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    run_result run(const std::string &prog, const std::string &args)
    {
        run_result r;
        // args are pasted in unquoted, so each case quotes its own words (the '' empty values,
        // quote(long_ap)); timeout caps a demo that fails to refuse and would keep running, 2>&1
        // catches a reason printed on either stream, and </dev/null keeps a demo from waiting on
        // input.
        const std::string cmd = "cd " + quote(dir_) + " && timeout 20 " + velmo_test::shell_program(prog) + " " + args + " 2>&1 </dev/null";
        FILE *p = popen(cmd.c_str(), "r");
        if (p == nullptr) return r;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
        // The loop above drains the pipe to end of output before pclose waits for the shell and
        // returns its wait status.
        const int st = pclose(p);
        // WEXITSTATUS keeps the low eight bits, so a demo returning -1 shows as 255, the value
        // every refusal check expects; a run ended by timeout gives 124 instead and fails those
        // checks.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
    }
    std::string dir_;
};

// One refusal: reason is a substring that must appear in the output, and usage says whether the
// usage text must appear or must be absent.
struct cli_case {
    const char *prog;
    std::string args;
    const char *reason;
    bool usage;
};

TEST_F(DemoCli, RefusalsPrintTheReasonAndUsageAndExitMinusOne)
{
    // An access-point JSON carrying a 600-character address, used to reach each demo's --local-ap
    // length refusal.
    const std::string long_ap = "{\"ipList\": [\"" + std::string(600, '1') + "\"], \"mode\": 1}";
    // The number cases at the end pick values a 32-bit narrowing would accept: 4294967396 is 2^32
    // + 100 and 4294967304 is 2^32 + 8, which would wrap to 100 and to 8, the bound the "below 8"
    // cases test against; 80k has trailing text and -2 is negative.
    const cli_case cases[] = {
        // msg_file_demo
        {MSG_FILE_DEMO_PATH, "", "[ERR] [app] appid MUST be provided", true},
        {MSG_FILE_DEMO_PATH, "-i app -p bob", "[ERR] [app] invalid zyn uid", true},
        {MSG_FILE_DEMO_PATH, "-i app -u alice", "[ERR] [app] invalid peer uid", true},
        {MSG_FILE_DEMO_PATH, "-i app -u alice -p bob -f ''", "[ERR] [app] invalid zyn send recv path", true},
        {MSG_FILE_DEMO_PATH, "-i app -u alice -p bob -F ''", "[ERR] [app] invalid zyn send recv path", true},
        {MSG_FILE_DEMO_PATH, "-i app -u alice -p bob -f " + std::string(1013, 'p'), "send file path longer than",
         true},
        {MSG_FILE_DEMO_PATH, "-i app -u alice -p bob -S 10240 -K 80", "gives less than one message a second", true},
        {MSG_FILE_DEMO_PATH, "-i app -u alice -p bob -S 12 -K 5000", "gives less than one message a second", true},
        {MSG_FILE_DEMO_PATH, "-i app -u alice -p bob --local-ap " + quote(long_ap), "--local-ap value longer", true},
        {MSG_FILE_DEMO_PATH, "-i app -u alice -p bob -Z", "[app] parse cmd param: -Z error.", true},
        {MSG_FILE_DEMO_PATH, "-i app -u alice -p bob -s -f empty.bin", "[ERR] empty send file", false},
        {MSG_FILE_DEMO_PATH, "-i app -u alice -p bob -s -f missing.bin", "parser open send file:missing.bin failed",
         false},
        // msg_demo
        {MSG_DEMO_PATH, "-u alice -p bob", "[ERR] [app] appid MUST be provided", true},
        {MSG_DEMO_PATH, "-i app -p bob", "[ERR] [app] invalid zyn uid", true},
        {MSG_DEMO_PATH, "-i app -u alice", "[ERR] [app] invalid peer uid", true},
        {MSG_DEMO_PATH, "-i app -u alice -p bob -S 100 -K 0", "gives less than one message a second", true},
        {MSG_DEMO_PATH, "-i app -u alice -p bob --local-ap " + quote(long_ap), "--local-ap value longer", true},
        // rdt_file_demo
        {RDT_FILE_DEMO_PATH, "-f data.bin", "E/ [app] appid MUST be provided", true},
        {RDT_FILE_DEMO_PATH, "-i app -f data.bin", "E/ [app] need input peer uid", true},
        {RDT_FILE_DEMO_PATH, "-i app -c '' -p 2 -f data.bin", "E/ [app] invalid channel", true},
        {RDT_FILE_DEMO_PATH, "-i app -p 2", "E/ [app] not have read permissions for send file rdt_file_demo", true},
        {RDT_FILE_DEMO_PATH, "-i app -p 2 -s -f empty.bin", "there is not any data in file empty.bin", true},
        {RDT_FILE_DEMO_PATH, "-i app -p 2 -s -f data.bin -k 7", "below 8", true},
        {RDT_FILE_DEMO_PATH, "-i app -p 2 -f data.bin -k 0", "below 8", true},
        {RDT_FILE_DEMO_PATH, "-i app -p 2 -f data.bin --local-ap " + quote(long_ap), "--local-ap value longer",
         true},
        // rdt_file_demo_multi
        {RDT_FILE_DEMO_MULTI_PATH, "-f data.bin", "E/ [app] appid MUST be provided", true},
        {RDT_FILE_DEMO_MULTI_PATH, "-i app -p 2 -f data.bin", "[app] parse cmd param: -p error.", true},
        {RDT_FILE_DEMO_MULTI_PATH, "-i app -s -f empty.bin", "there is not any data in file empty.bin", true},
        {RDT_FILE_DEMO_MULTI_PATH, "-i app -f data.bin -k 3", "below 8", true},
        {RDT_FILE_DEMO_MULTI_PATH, "-i app", "not have read permissions for send file rdt_file_demo", true},
        // Numbers are read whole and must fit their field.
        {MSG_DEMO_PATH, "-i app -u alice -p bob -S 4294967396", "Invalid number for -S: 4294967396", true},
        {MSG_FILE_DEMO_PATH, "-i app -u alice -p bob -K 80k", "Invalid number for -K: 80k", true},
        {RDT_FILE_DEMO_PATH, "-i app -p -2 -f data.bin", "Invalid number for -p: -2", true},
        {RDT_FILE_DEMO_MULTI_PATH, "-i app -k 4294967304 -f data.bin", "Invalid number for -k: 4294967304",
         true},
    };
    for (const auto &c : cases) {
        // Args are cut to 80 characters in the trace because the 1013-character path and long_ap
        // would flood the failure report.
        SCOPED_TRACE(std::string(c.prog) + " " + c.args.substr(0, 80));
        const run_result r = run(c.prog, c.args);
        // Every case, including msg_file_demo's failed start on a missing or empty send file, must
        // end with status 255.
        EXPECT_EQ(255, r.status);
        EXPECT_NE(std::string::npos, r.out.find(c.reason)) << r.out;
        // Usage is searched with a leading newline so it only counts at the start of a line after
        // the reason; for the two send-file failures it must be absent.
        EXPECT_EQ(c.usage, r.out.find("\nUsage: ") != std::string::npos) << r.out;
        if (c.usage) {
            EXPECT_NE(std::string::npos, r.out.find("\nExample:\n")) << r.out;
        }
    }
}

// A base name with a quote or a backslash would break the start record's JSON, and the receiver would take the
// whole file for data of no transfer while the sender reports success: refused at start.
TEST_F(DemoCli, ReliableDataSendFileNamesMustFitTheStartRecord)
{
    // Both names are written into the test directory and passed through quote(), so the shell
    // hands each demo the quote or backslash unchanged.
    for (const char *name : {"q\"uote.bin", "back\\slash.bin"}) {
        std::ofstream(dir_ + "/" + name) << "some data";
        for (const char *prog : {RDT_FILE_DEMO_PATH, RDT_FILE_DEMO_MULTI_PATH}) {
            SCOPED_TRACE(std::string(prog) + " " + name);
            // rdt_file_demo needs -p or it stops at the missing peer uid, while
            // rdt_file_demo_multi refuses -p outright, as the cases above show.
            const std::string peer = prog == std::string(RDT_FILE_DEMO_PATH) ? "-p 2 " : "";
            const run_result r = run(prog, "-i app " + peer + "-s -f " + quote(name) + " --local-ap '[]'");
            EXPECT_EQ(255, r.status);
            EXPECT_NE(std::string::npos, r.out.find("cannot be announced")) << r.out;
            EXPECT_NE(std::string::npos, r.out.find("\nUsage: ")) << r.out;
        }
    }
}

TEST_F(DemoCli, HelpPrintsUsageWithoutTheConfiguration)
{
    // -h ends like a refusal, with status 255 and usage text naming --local-ap, but without the
    // configuration block.
    for (const char *prog : {MSG_FILE_DEMO_PATH, MSG_DEMO_PATH, RDT_FILE_DEMO_PATH, RDT_FILE_DEMO_MULTI_PATH}) {
        SCOPED_TRACE(prog);
        const run_result r = run(prog, "-h");
        EXPECT_EQ(255, r.status);
        EXPECT_NE(std::string::npos, r.out.find("\nUsage: ")) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("--local-ap")) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("-----config")) << r.out;
    }
}

TEST_F(DemoCli, TheTokenIsNeverPrinted)
{
    // No -p is given, so msg_file_demo refuses on the peer uid, yet the configuration in its
    // output must show the token only as set with its length; secret-token-value is 18 characters.
    const run_result r = run(MSG_FILE_DEMO_PATH, "-i app -t secret-token-value -u alice");
    EXPECT_EQ(255, r.status);
    EXPECT_EQ(std::string::npos, r.out.find("secret-token-value")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("token         =   (set, 18 chars)")) << r.out;
}

}  // namespace

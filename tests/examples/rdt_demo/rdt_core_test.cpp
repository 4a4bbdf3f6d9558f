// test-links: demo_rdt_core
// The reliable-data file demos' rules without a network: the records a sender produces, how a receiver
// classifies them, and the receive file (plain names only, O_NOFOLLOW, a .part file renamed only on an MD5
// match, bounded to the announced size). Digests are checked against md5sum.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "rdt_core.h"

namespace {

using namespace rdt_demo;

// Seeded, so each call with the same seed gives the same bytes and a test's data is the same on
// every run.
std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = (uint8_t)rng();
    return v;
}

// On mkdtemp failure `path` stays empty and the destructor skips removal. remove_all with an
// error_code does not throw from the destructor.
struct temp_dir {
    std::string path;
    temp_dir()
    {
        char tmpl[] = "/tmp/velmo_rdt_core.XXXXXX";
        if (mkdtemp(tmpl) != nullptr) path = tmpl;
    }
    ~temp_dir()
    {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
    // The temporary ofstream is flushed and closed at the end of this statement, so the file is
    // complete before the next line reads it.
    void write(const std::string &name, const std::vector<uint8_t> &data) const
    {
        std::ofstream(file(name), std::ios::binary).write((const char *)data.data(), (std::streamsize)data.size());
    }
    // lstat does not follow links, so a planted symlink counts as existing without its target
    // being touched.
    bool exists(const std::string &name) const
    {
        struct stat st;
        return lstat(file(name).c_str(), &st) == 0;
    }
    std::vector<uint8_t> read(const std::string &name) const
    {
        std::ifstream in(file(name), std::ios::binary);
        // Reads raw bytes; a missing file reads as an empty vector.
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
};

// Runs the md5sum tool and keeps the first 32 characters of its output, the hex digest before the
// file name. It returns an empty string when popen fails or nothing is printed.
std::string md5sum(const std::string &path)
{
    std::string out;
    FILE *p = popen(("md5sum '" + path + "'").c_str(), "r");
    if (p == nullptr) return out;
    char buf[128];
    if (fgets(buf, sizeof(buf), p) != nullptr) out.assign(buf, strnlen(buf, 32));
    pclose(p);
    return out;
}

// The messages one transfer puts on the DATA stream, each step's sends in order.
struct recorder {
    // Only accepted sends are recorded, in the order the sender made them.
    std::vector<std::vector<uint8_t>> msgs;
    int refuse_next = 0;  // this many sends are refused before the next is accepted
    int refuse_attempt = -1;  // the send attempt with this index (from 0) is refused
    // Counts every call, refused or accepted, so refuse_attempt indexes all attempts and not just
    // accepted ones.
    int attempts = 0;
    int queue = 0;
    // `attempts` is incremented before anything else, even when refuse_next then refuses. A
    // refusal returns -10 and records nothing; acceptance copies the bytes and returns 0.
    sender::send_fn send = [this](const void *m, size_t len) {
        if (attempts++ == refuse_attempt) return -10;
        if (refuse_next > 0) {
            --refuse_next;
            return -10;
        }
        msgs.emplace_back((const uint8_t *)m, (const uint8_t *)m + len);
        return 0;
    };
    // Reports the queue length tests set through `queue`; a non-zero value holds a sender that has
    // sent its end record.
    sender::queue_fn status = [this](int *q) {
        *q = queue;
        return 0;
    };
};

// Keeps every byte, the trailing NUL included, so records compare against JSON + '\0'.
std::string text_of(const std::vector<uint8_t> &m) { return std::string(m.begin(), m.end()); }

// Runs a sender to its end (at most `max_steps`), returns the messages.
std::vector<std::vector<uint8_t>> send_all(const std::string &path, recorder &r, int max_steps = 10000)
{
    // Each step gets a third argument one larger than the last. The loop stops at the first result
    // other than running, which must be done; max_steps bounds a sender that never ends.
    sender s;
    for (int i = 0; i < max_steps; i++) {
        const auto res = s.step(path, 0, 1000 + (uint64_t)i, r.send, r.status);
        if (res != sender::result::running) {
            EXPECT_EQ(sender::result::done, res);
            break;
        }
    }
    return r.msgs;
}

TEST(RdtClassify, AThreeThousandByteFileIsStartThreeChunksAndEnd)
{
    temp_dir d;
    const auto data = random_bytes(3000, 1);
    d.write("data.bin", data);
    recorder r;
    const auto msgs = send_all(d.file("data.bin"), r);
    // 3000 bytes give a start record, chunks of 1024, 1024 and 952, and an end record: 5 messages.
    ASSERT_EQ(5u, msgs.size());
    const std::string md5 = md5sum(d.file("data.bin"));
    EXPECT_EQ("{\"name\": \"data.bin\", \"size\": 3000, \"md5\": \"" + md5 + "\"}" + std::string(1, '\0'),
              text_of(msgs[0]))
        << "the base name, not the path";
    EXPECT_EQ(1024u, msgs[1].size());
    EXPECT_EQ(1024u, msgs[2].size());
    EXPECT_EQ(952u, msgs[3].size());
    EXPECT_EQ(std::string("{\"eof\": true}") + '\0', text_of(msgs[4]));

    // The receiver's view of the same sequence.
    recv_view v;
    const msg_kind want[] = {msg_kind::start, msg_kind::chunk, msg_kind::chunk, msg_kind::chunk, msg_kind::end};
    int64_t received = 0;
    for (size_t i = 0; i < msgs.size(); i++) {
        const classification c = classify(msgs[i].data(), msgs[i].size(), v);
        EXPECT_EQ(want[i], c.kind) << i;
        if (c.kind == msg_kind::start) {
            EXPECT_STREQ("data.bin", c.start.name);
            EXPECT_EQ(3000, c.start.size);
            EXPECT_EQ(md5, c.start.md5);
            // Sets the view a receiver would hold after this start: open, nothing received, the
            // announced 3000. With 2048 received, the 952-byte chunk then equals the remainder.
            v = {true, 0, c.start.size};
        } else if (c.kind == msg_kind::chunk) {
            received += (int64_t)msgs[i].size();
            // Running total, so each classification sees how much of the transfer is left.
            v.received = received;
        }
    }
}

TEST(RdtClassify, SizesOfWholeChunksStillEndWithTheEndRecord)
{
    temp_dir d;
    for (size_t size : {1024u * 100, 1024u, 1u, 1023u, 1025u}) {
        SCOPED_TRACE(size);
        d.write("f.bin", random_bytes(size, (unsigned)size));
        recorder r;
        const auto msgs = send_all(d.file("f.bin"), r);
        // One start record, ceil(size / 1024) chunks and one end record. For example 1025 gives 2
        // + 2 = 4, while 1024 and 1 both give 3.
        ASSERT_EQ(2 + (size + 1023) / 1024, msgs.size());
        EXPECT_EQ(std::string("{\"eof\": true}") + '\0', text_of(msgs.back()));
        size_t total = 0;
        // Sums only the messages between the first and the last, the chunks.
        for (size_t i = 1; i + 1 < msgs.size(); i++) total += msgs[i].size();
        EXPECT_EQ(size, total);
    }
}

TEST(RdtClassify, RefusedMessagesGoAgainFirstAndTheEndWaitsForAnEmptyQueue)
{
    temp_dir d;
    const auto data = random_bytes(2048, 2);
    d.write("f.bin", data);
    recorder r;
    sender s;
    const std::string path = d.file("f.bin");
    // The start record of step 1 is refused, so nothing is recorded and the sender keeps running.
    r.refuse_next = 1;
    EXPECT_EQ(sender::result::running, s.step(path, 0, 1, r.send, r.status)) << "start refused";
    EXPECT_TRUE(r.msgs.empty());
    // The refused start goes again first, then chunk 1 follows in the same step.
    EXPECT_EQ(sender::result::running, s.step(path, 0, 2, r.send, r.status)) << "start again, then chunk 1";
    ASSERT_EQ(2u, r.msgs.size());
    r.refuse_next = 1;
    EXPECT_EQ(sender::result::running, s.step(path, 0, 3, r.send, r.status)) << "chunk 2 refused";
    EXPECT_EQ(2u, r.msgs.size());
    r.refuse_next = 1;
    EXPECT_EQ(sender::result::running, s.step(path, 0, 4, r.send, r.status)) << "refused again";
    // With a non-zero queue the sender sends the pending chunk 2 and its end record, then waits
    // for the queue to empty.
    r.queue = 3;
    EXPECT_EQ(sender::result::running, s.step(path, 0, 5, r.send, r.status)) << "chunk 2, then the end record";
    ASSERT_EQ(4u, r.msgs.size()) << "the pending chunk went first, the end record after it";
    EXPECT_EQ(1024u, r.msgs[2].size());
    EXPECT_EQ(kEndRecordLen, r.msgs[3].size());
    EXPECT_EQ(sender::result::running, s.step(path, 0, 6, r.send, r.status)) << "DATA queue not empty";
    r.queue = 0;
    // An empty queue ends the transfer without any further message.
    EXPECT_EQ(sender::result::done, s.step(path, 0, 7, r.send, r.status));
    EXPECT_EQ(4u, r.msgs.size());
    // The refused chunk went out exactly once, so the two chunks join to the original 2048 bytes.
    std::vector<uint8_t> joined(r.msgs[1]);
    joined.insert(joined.end(), r.msgs[2].begin(), r.msgs[2].end());
    EXPECT_EQ(data, joined);
}

TEST(RdtClassify, ARefusedEndRecordIsSentAgainBeforeTheQueueIsAsked)
{
    temp_dir d;
    d.write("f.bin", random_bytes(1024, 4));
    recorder r;
    sender s;
    const std::string path = d.file("f.bin");
    // Attempts 0 and 1 (start and the only chunk) are accepted and attempt 2, the end record, is
    // refused.
    r.refuse_attempt = 2;
    EXPECT_EQ(sender::result::running, s.step(path, 0, 1, r.send, r.status)) << "start, the only chunk, end refused";
    ASSERT_EQ(2u, r.msgs.size());
    // The queue already reads 0, yet the step resends the end record and still returns running;
    // only the next step reports done.
    EXPECT_EQ(sender::result::running, s.step(path, 0, 3, r.send, r.status)) << "end record again";
    ASSERT_EQ(3u, r.msgs.size());
    EXPECT_EQ(kEndRecordLen, r.msgs[2].size());
    EXPECT_EQ(sender::result::done, s.step(path, 0, 4, r.send, r.status));
}

// unexpected_start and unexpected_end are the flags classify sets alongside the kind.
struct classify_case {
    const char *what;
    std::string msg;
    recv_view view;
    msg_kind want;
    bool unexpected_start, unexpected_end;
};

// Extends `json` to n bytes with `fill`.
std::string padded(const std::string &json, size_t n, char fill = ' ')
{
    std::string s = json;
    s.resize(n, fill);
    return s;
}

TEST(RdtClassify, Table)
{
    // 3000 - 2048 leaves exactly 952 bytes, so a 952-byte message equals the open transfer's
    // remainder.
    const recv_view open_2048_of_3000{true, 2048, 3000};
    const recv_view idle{};
    const std::string start = "{\"name\": \"a.bin\", \"size\": 10, \"md5\": \"00112233445566778899aabbccddeeff\"}";
    // For 2990 of 3000 the remainder is 10: the 14-byte end record (13 + NUL) is longer and is
    // tokenised as an end, while 10 'z' bytes equal it and are data. A 1024-byte message is data
    // even with no transfer open.
    const classify_case cases[] = {
        {"a start record", start + '\0', idle, msg_kind::start, false, false},
        {"an end record", std::string("{\"eof\": true}") + '\0', idle, msg_kind::end, false, false},
        {"eof false still ends", "{\"eof\": false}", idle, msg_kind::end, false, false},
        {"eof twice", "{\"eof\": 1, \"eof\": 2}", idle, msg_kind::end, false, false},
        {"952-byte tail reading as an end record", padded("{\"eof\": true}", 952, '\0'), open_2048_of_3000,
         msg_kind::chunk, false, false},
        {"952-byte tail reading as a start record", padded("{\"name\":\"x\"}", 952), open_2048_of_3000,
         msg_kind::chunk, false, false},
        {"the same bytes with no transfer open are a record", padded("{\"eof\": true}", 952, '\0'), idle,
         msg_kind::end, false, false},
        {"1024 bytes are data even without a transfer", padded("{\"eof\": true}", 1024, '\0'), idle,
         msg_kind::chunk, false, false},
        {"a first key size is data", "{\"size\": 3, \"name\": \"a\"}", idle, msg_kind::chunk, false, false},
        {"an unknown key after name", "{\"name\": \"a\", \"mode\": 1}", idle, msg_kind::chunk, true, false},
        {"an unknown key after eof", "{\"eof\": true, \"more\": 1}", idle, msg_kind::chunk, false, true},
        {"not an object", "[\"name\", \"a\"]", idle, msg_kind::chunk, false, false},
        {"tokenizer error", "{\"name\": \"a", idle, msg_kind::chunk, false, false},
        {"too many tokens", "{\"name\": \"a\", \"size\": 1, \"md5\": \"b\", \"name\": \"c\"}", idle,
         msg_kind::chunk, false, false},
        {"binary", std::string("\x01\x02\x03", 3), idle, msg_kind::chunk, false, false},
        {"a record too long for the open transfer's remainder is tokenised", std::string("{\"eof\": true}") + '\0',
         recv_view{true, 2990, 3000}, msg_kind::end, false, false},
        {"the exact remainder is data", std::string(10, 'z'), recv_view{true, 2990, 3000}, msg_kind::chunk, false,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case classifies on its own view, so no state carries from one row to the next.
        const classification r = classify(c.msg.data(), c.msg.size(), c.view);
        EXPECT_EQ(c.want, r.kind);
        EXPECT_EQ(c.unexpected_start, r.unexpected_start);
        EXPECT_EQ(c.unexpected_end, r.unexpected_end);
    }
}

TEST(RdtClassify, StartRecordValuesAreBounded)
{
    struct value_case {
        std::string json;
        bool ok;
        int64_t size;
        const char *name;
    };
    // size is accepted up to 2147483647 and refused one past it. A name may have 127 characters
    // but not 128, and an md5 of 33 characters is refused.
    const value_case cases[] = {
        {"{\"name\": \"a\", \"size\": 2147483647, \"md5\": \"x\"}", true, 2147483647, "a"},
        {"{\"name\": \"a\", \"size\": 2147483648}", false, 0, ""},
        {"{\"name\": \"a\", \"size\": -1}", false, 0, ""},
        {"{\"name\": \"a\", \"size\": 12abc}", false, 0, ""},
        {"{\"name\": \"a\", \"size\"}", true, 0, "a"},  // a key without its value: 0
        {"{\"name\"}", true, 0, ""},
        {"{\"name\": \"" + std::string(127, 'n') + "\"}", true, 0, nullptr},
        {"{\"name\": \"" + std::string(128, 'n') + "\"}", false, 0, ""},
        {"{\"name\": \"a\", \"md5\": \"" + std::string(33, 'f') + "\"}", false, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json.substr(0, 60));
        const classification r = classify(c.json.data(), c.json.size(), recv_view{});
        // Every text starts with the name key, so each is a start record even when its values are
        // refused.
        ASSERT_EQ(msg_kind::start, r.kind);
        EXPECT_EQ(c.ok, r.start.values_ok);
        if (!c.ok) continue;
        EXPECT_EQ(c.size, r.start.size);
        // The 127-character case gives no name, so the name is compared only where one is given.
        if (c.name != nullptr) {
            EXPECT_STREQ(c.name, r.start.name);
        }
    }
}

TEST(RdtReceiveName, OnlyPlainBaseNames)
{
    struct name_case {
        std::string name;
        bool ok;
    };
    // Any "..", even inside "a..b", as well as slashes, control characters, DEL, empty names and
    // 128 characters are refused; "." and a leading dot are accepted.
    const name_case cases[] = {
        {"data.bin", true},      {"a", true},         {".hidden", true},   {std::string(127, 'x'), true},
        {"", false},             {".", true},         {"..", false},       {"../x", false},
        {"x/../../y", false},    {"/etc/passwd", false}, {"sub/data.bin", false}, {"a..b", false},
        {"tab\there", false},    {"nl\n", false},     {"del\x7f", false},  {std::string(128, 'x'), false},
    };
    for (const auto &c : cases) EXPECT_EQ(c.ok, name_acceptable(c.name.c_str())) << c.name;
    // Announceable names go through a stricter check: a quote or backslash inside the JSON string
    // is refused too.
    EXPECT_TRUE(name_announceable("data.bin"));
    EXPECT_FALSE(name_announceable("q\"uote")) << "would end the JSON string";
    EXPECT_FALSE(name_announceable("back\\slash"));
    EXPECT_FALSE(name_announceable("../x"));
    // The last path component is kept, and a trailing slash is ignored: "/x/d/" gives "d".
    EXPECT_EQ("data.bin", base_name("./sub/data.bin"));
    EXPECT_EQ("data.bin", base_name("data.bin"));
    EXPECT_EQ("d", base_name("/x/d/"));
}

// snprintf cuts name and md5 to their array sizes and always NUL-terminates them.
start_record record_for(const char *name, int64_t size, const std::string &md5)
{
    start_record r;
    snprintf(r.name, sizeof(r.name), "%s", name);
    snprintf(r.md5, sizeof(r.md5), "%s", md5.c_str());
    r.size = size;
    return r;
}

// Receives `data` through a receiver in `dir` as `name` announced with `md5`.
receiver::end_result receive(const temp_dir &d, int dir_fd, const char *name, const std::vector<uint8_t> &data,
                             const std::string &md5, int64_t announced = -1)
{
    // `announced` below 0 means the data's own size. Chunks are kChunkSize bytes, the last
    // shorter, and end() gets a 33-byte buffer, 32 hex digits plus NUL.
    receiver rx(dir_fd);
    EXPECT_EQ(receiver::start_result::opened,
              rx.start(record_for(name, announced < 0 ? (int64_t)data.size() : announced, md5), 1));
    (void)d;
    for (size_t off = 0; off < data.size(); off += kChunkSize)
        rx.chunk(data.data() + off, std::min(kChunkSize, data.size() - off));
    char computed[33];
    return rx.end(2, computed);
}

TEST(RdtReceiveFile, RenamedOnlyOnAnMd5Match)
{
    temp_dir d;
    const int dir_fd = open(d.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    const auto data = random_bytes(5000, 3);
    d.write("orig", data);
    const std::string md5 = md5sum(d.file("orig"));

    // The final name is "recv_" plus the announced name, and after the rename no part file
    // remains.
    EXPECT_EQ(receiver::end_result::ok, receive(d, dir_fd, "good.bin", data, md5));
    EXPECT_TRUE(d.exists("recv_good.bin"));
    EXPECT_FALSE(d.exists("recv_good.bin.part"));
    EXPECT_EQ(data, d.read("recv_good.bin"));

    std::string wrong = md5;
    // Flips the first digit, '0' to '1' and anything else to '0', so the digest always differs
    // from md5.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    EXPECT_EQ(receiver::end_result::md5_mismatch, receive(d, dir_fd, "bad.bin", data, wrong));
    EXPECT_FALSE(d.exists("recv_bad.bin")) << "nothing under the final name";
    EXPECT_FALSE(d.exists("recv_bad.bin.part")) << "nor a part file";

    // A 31-character digest and a non-hex one are expected to end in md5_mismatch as well, not in
    // a refused start.
    EXPECT_EQ(receiver::end_result::md5_mismatch, receive(d, dir_fd, "short_md5.bin", data, md5.substr(0, 31)));
    EXPECT_FALSE(d.exists("recv_short_md5.bin"));
    EXPECT_EQ(receiver::end_result::md5_mismatch,
              receive(d, dir_fd, "nonhex.bin", data, "zz" + md5.substr(2)));
    EXPECT_FALSE(d.exists("recv_nonhex.bin"));

    // More bytes than announced: only the announced size is written, and the transfer fails.
    EXPECT_EQ(receiver::end_result::write_failed, receive(d, dir_fd, "over.bin", data, md5, 3000));
    EXPECT_FALSE(d.exists("recv_over.bin"));
    {
        // chunk() returns the bytes written: 1024, 1024, then only the 952 left of 3000, then 0.
        // The part file stays because rx has not ended.
        receiver rx(dir_fd);
        ASSERT_EQ(receiver::start_result::opened, rx.start(record_for("over2.bin", 3000, md5), 1));
        EXPECT_EQ(1024, rx.chunk(data.data(), 1024));
        EXPECT_EQ(1024, rx.chunk(data.data() + 1024, 1024));
        EXPECT_EQ(952, rx.chunk(data.data() + 2048, 1024));
        EXPECT_EQ(0, rx.chunk(data.data() + 3072, 1024));
        EXPECT_EQ(3000u, d.read("recv_over2.bin.part").size());
    }
    // Fewer: no final file either.
    EXPECT_EQ(receiver::end_result::write_failed, receive(d, dir_fd, "under.bin", data, md5, 6000));
    EXPECT_FALSE(d.exists("recv_under.bin"));
    close(dir_fd);
}

TEST(RdtReceiveFile, NamesFromTheNetworkStayInTheDirectory)
{
    temp_dir d;
    ASSERT_EQ(0, mkdir(d.file("work").c_str(), 0755));
    const int dir_fd = open(d.file("work").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    receiver rx(dir_fd);
    // Names that leave the directory, or are empty, are refused before any file is created.
    EXPECT_EQ(receiver::start_result::bad_name, rx.start(record_for("../x", 3, ""), 1));
    EXPECT_EQ(receiver::start_result::bad_name, rx.start(record_for("x/../../y", 3, ""), 1));
    EXPECT_EQ(receiver::start_result::bad_name, rx.start(record_for("", 3, ""), 1));
    EXPECT_FALSE(rx.view().open);
    // -1 marks a chunk that arrived with no transfer open.
    EXPECT_EQ(-1, rx.chunk("abc", 3)) << "chunks without an open transfer are ignored";
    start_record bad = record_for("ok.bin", 3, "");
    // A name that passes with values_ok false is still refused, as bad_values.
    bad.values_ok = false;
    EXPECT_EQ(receiver::start_result::bad_values, rx.start(bad, 1));
    std::vector<std::string> names;
    // The recursive listing holds only the work directory itself: no file was made there or above
    // it.
    for (const auto &e : std::filesystem::recursive_directory_iterator(d.path)) names.push_back(e.path());
    EXPECT_EQ(std::vector<std::string>({d.file("work")}), names) << "no file written anywhere";

    // A symbolic link planted under the part name is not followed.
    ASSERT_EQ(0, symlink(d.file("target").c_str(), d.file("work/recv_link.bin.part").c_str()));
    // The symlink sits under the part name the receiver would open; create_failed and the absent
    // target show the link was not followed.
    EXPECT_EQ(receiver::start_result::create_failed, rx.start(record_for("link.bin", 3, ""), 1));
    EXPECT_FALSE(d.exists("target"));
    close(dir_fd);
}

// A part file lives only while its transfer runs: a start record that abandons the open transfer, a failed
// check and a dropped transfer all remove it, so a peer cannot pile up files with start records.
TEST(RdtReceiveFile, NoPartFileOutlivesItsTransfer)
{
    temp_dir d;
    const int dir_fd = open(d.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    // Counts entries ending in ".part" in the top directory.
    const auto part_files = [&] {
        size_t n = 0;
        for (const auto &e : std::filesystem::directory_iterator(d.path))
            n += e.path().extension() == ".part" ? 1 : 0;
        return n;
    };
    receiver rx(dir_fd);
    // Each start abandons the one before, so after 1000 starts only the last part file, n999's,
    // should exist.
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(receiver::start_result::opened, rx.start(record_for(("n" + std::to_string(i)).c_str(), 10, ""), 1));
    EXPECT_EQ(1u, part_files()) << "only the open transfer's";
    EXPECT_TRUE(d.exists("recv_n999.part"));
    // 5 of the announced 10 bytes, so end() reports write_failed.
    rx.chunk("12345", 5);
    char computed[33];
    EXPECT_EQ(receiver::end_result::write_failed, rx.end(2, computed));
    EXPECT_EQ(0u, part_files()) << "a failed transfer leaves nothing";
    // An all-zero digest is valid hex, but it is not the MD5 of "abc", so the check fails.
    ASSERT_EQ(receiver::start_result::opened, rx.start(record_for("m", 3, std::string(32, '0')), 1));
    rx.chunk("abc", 3);
    EXPECT_EQ(receiver::end_result::md5_mismatch, rx.end(2, computed));
    EXPECT_EQ(0u, part_files());
    ASSERT_EQ(receiver::start_result::opened, rx.start(record_for("k", 3, ""), 1));
    // drop() abandons the open transfer and removes its part file.
    rx.drop();
    EXPECT_EQ(0u, part_files()) << "a dropped transfer leaves nothing";
    close(dir_fd);
}

TEST(RdtReceiveFile, ANewStartRecordClosesTheOpenTransferUnchecked)
{
    temp_dir d;
    const int dir_fd = open(d.path.c_str(), O_RDONLY | O_DIRECTORY);
    receiver rx(dir_fd);
    // one.bin gets 5 of 10 bytes and is then replaced by a new start without being checked or
    // renamed.
    ASSERT_EQ(receiver::start_result::opened, rx.start(record_for("one.bin", 10, ""), 1));
    rx.chunk("12345", 5);
    ASSERT_EQ(receiver::start_result::opened, rx.start(record_for("two.bin", 0, "d41d8cd98f00b204e9800998ecf8427e"), 1));
    EXPECT_FALSE(d.exists("recv_one.bin"));
    char computed[33];
    EXPECT_EQ(receiver::end_result::ok, rx.end(1, computed)) << "an empty file with the empty file's MD5";
    EXPECT_TRUE(d.exists("recv_two.bin"));
    // The previous end() closed the transfer, so a second end() finds none started.
    EXPECT_EQ(receiver::end_result::not_started, rx.end(1, computed));
    close(dir_fd);
}

// Two peers announcing the same name at once: the second is refused while the first writes, so the first's
// MD5 check speaks for the file it renames.
TEST(RdtReceiveFile, ASecondTransferOfTheSameNameWaitsForTheFirst)
{
    temp_dir d;
    const int dir_fd = open(d.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    const auto one = random_bytes(3000, 7), two = random_bytes(2048, 8);
    d.write("one", one);
    d.write("two", two);
    // Two receivers on the same directory descriptor, standing for two peers.
    receiver a(dir_fd), b(dir_fd);
    ASSERT_EQ(receiver::start_result::opened, a.start(record_for("same.bin", 3000, md5sum(d.file("one"))), 1));
    a.chunk(one.data(), 1024);
    // While a writes same.bin, b's start is busy and its chunk returns -1.
    EXPECT_EQ(receiver::start_result::busy, b.start(record_for("same.bin", 2048, md5sum(d.file("two"))), 1));
    EXPECT_EQ(-1, b.chunk(two.data(), 1024)) << "the refused transfer writes nothing";
    a.chunk(one.data() + 1024, 1024);
    a.chunk(one.data() + 2048, 952);
    char computed[33];
    EXPECT_EQ(receiver::end_result::ok, a.end(2, computed));
    EXPECT_EQ(one, d.read("recv_same.bin"));

    // Once the first has ended the name is free again.
    ASSERT_EQ(receiver::start_result::opened, b.start(record_for("same.bin", 2048, md5sum(d.file("two"))), 1));
    b.chunk(two.data(), 1024);
    b.chunk(two.data() + 1024, 1024);
    EXPECT_EQ(receiver::end_result::ok, b.end(3, computed));
    EXPECT_EQ(two, d.read("recv_same.bin"));
    close(dir_fd);
}

// "x.part" finishing while "x" is still received renames its file onto "recv_x.part": the transfer of "x"
// must not then rename that other file to "recv_x" as if its own checked data were in it.
TEST(RdtReceiveFile, APartFileReplacedUnderwayIsNotRenamed)
{
    temp_dir d;
    const int dir_fd = open(d.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    d.write("abc", {'a', 'b', 'c'});
    d.write("xyz", {'x', 'y', 'z'});
    // x's part file is recv_x.part, which is exactly the final name of "x.part". So xpart's
    // successful end renames its own part file onto x's.
    receiver x(dir_fd), xpart(dir_fd);
    ASSERT_EQ(receiver::start_result::opened, x.start(record_for("x", 3, md5sum(d.file("abc"))), 1));
    ASSERT_EQ(receiver::start_result::opened, xpart.start(record_for("x.part", 3, md5sum(d.file("xyz"))), 1));
    x.chunk("ab", 2);
    xpart.chunk("xyz", 3);
    char computed[33];
    EXPECT_EQ(receiver::end_result::ok, xpart.end(2, computed));
    x.chunk("c", 1);
    EXPECT_EQ(receiver::end_result::part_replaced, x.end(3, computed));
    EXPECT_FALSE(d.exists("recv_x")) << "no file under x's final name with other content";
    // recv_x.part now holds xpart's checked bytes, and x left it as it was.
    EXPECT_EQ(std::vector<uint8_t>({'x', 'y', 'z'}), d.read("recv_x.part"));
    close(dir_fd);
}

// A FIFO under the part name is refused at once instead of blocking the open until a reader comes.
TEST(RdtReceiveFile, OnlyRegularFilesAreWritten)
{
    temp_dir d;
    const int dir_fd = open(d.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    // A FIFO under the part name must give create_failed rather than an open that waits for a
    // reader.
    ASSERT_EQ(0, mkfifo(d.file("recv_fifo.bin.part").c_str(), 0644));
    receiver rx(dir_fd);
    EXPECT_EQ(receiver::start_result::create_failed, rx.start(record_for("fifo.bin", 3, ""), 1));
    // A directory under the part name is refused the same way.
    ASSERT_EQ(0, mkdir(d.file("recv_dir.bin.part").c_str(), 0755));
    EXPECT_EQ(receiver::start_result::create_failed, rx.start(record_for("dir.bin", 3, ""), 1));
    close(dir_fd);
}

TEST(RdtPacing, ChunkInterval)
{
    // The cases expected: 1000 gives 8000 and 8 gives 1000000. Anything below 8, 0 included, gives
    // 0, and the largest 32-bit value gives 1.
    EXPECT_EQ(8000u, chunk_interval_us(1000)) << "125 chunks a second";
    EXPECT_EQ(1000000u, chunk_interval_us(8));
    EXPECT_EQ(0u, chunk_interval_us(7));
    EXPECT_EQ(0u, chunk_interval_us(0));
    EXPECT_EQ(1u, chunk_interval_us(0xFFFFFFFFu)) << "computed in 64 bits";
}

TEST(RdtMd5Hex, LowercaseDigits)
{
    uint8_t d[16];
    // i * 17 gives 0x00, 0x11 … 0xff (15 * 17 = 255), so each hex digit appears twice and the
    // expected string shows both lowercase output and byte order.
    for (int i = 0; i < 16; i++) d[i] = (uint8_t)(i * 17);
    char out[33];
    md5_hex_transfer(d, out);
    EXPECT_STREQ("00112233445566778899aabbccddeeff", out);
    EXPECT_TRUE(is_md5_hex(out));
    // Only 32 hex digits pass: "0011" is too short, and 'g' is not hex.
    EXPECT_FALSE(is_md5_hex("0011"));
    EXPECT_FALSE(is_md5_hex("g0112233445566778899aabbccddeeff"));
}

}  // namespace

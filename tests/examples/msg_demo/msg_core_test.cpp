// test-labels: tsan
// test-links: demo_msg_core
// The messaging demos' rules: send size and rate, the message record, the 60-slot window, the receiver's
// order check and msg_file_demo's receive file.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "msg_core.h"
#include "velmo_rtc_api.h"

namespace {

using namespace msg_demo;

struct rate_case {
    uint32_t s, k;
    uint32_t want_s, want_k;
    bool size_defaulted, size_capped, kbps_defaulted, zero_rate;
    uint32_t interval_us;
};

TEST(MsgWindowRate, SendSizeAndRateChecks)
{
    const rate_case cases[] = {
        {10240, 800, 10240, 800, false, false, false, false, 111111},  // 9 messages a second
        {10240, 100, 10240, 100, false, false, false, false, 1000000},  // within [80, 4800]: kept
        {10240, 5000, 10240, 800, false, false, true, false, 111111},   // above the bound: (S x 80) >> 10
        {0, 800, 10240, 800, true, false, false, false, 111111},        // S out of range first, then K
        {40000, 800, 10240, 800, true, false, false, false, 111111},
        {31740, 800, 31736, 800, false, true, false, false, 333333},   // no room for the 8 bytes
        {31736, 800, 31736, 800, false, false, false, false, 333333},
        {31744, 14876, 31736, 14876, false, true, false, false, 17241}, // the capped S's upper bound
        {10240, 80, 10240, 80, false, false, false, true, 0},           // lower bound: 0 messages a second
        {12, 5000, 12, 0, false, false, true, true, 0},                 // the fallback itself is 0
        {100, 0, 100, 0, false, false, false, true, 0},
        {1, 0, 1, 0, false, false, false, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "S=" << c.s << " K=" << c.k);
        const rate_check r = check_rate(c.s, c.k);
        EXPECT_EQ(c.want_s, r.send_size);
        EXPECT_EQ(c.want_k, r.kbps);
        EXPECT_EQ(c.size_defaulted, r.size_defaulted);
        EXPECT_EQ(c.size_capped, r.size_capped);
        EXPECT_EQ(c.kbps_defaulted, r.kbps_defaulted);
        EXPECT_EQ(c.zero_rate, r.zero_rate);
        EXPECT_EQ(c.interval_us, r.interval_us);
    }
    const rate_check r = check_rate(10240, 5000);
    EXPECT_EQ(80u, r.kbps_low);
    EXPECT_EQ(4800u, r.kbps_high);
    // Every accepted rate stays under the library's 60 messages a second.
    for (uint32_t s = 1; s <= kSendSizeMax; s += 97) {
        const rate_check hi = check_rate(s, ((uint64_t)s * 480) >> 10);
        EXPECT_LE(message_rate(hi.send_size, hi.kbps), 58u) << s;
    }
}

TEST(MsgRecord, HeaderAndBoundsOfAReceivedRecord)
{
    uint8_t rec[8 + 3];
    put_header(rec, 0x01020304, 3);
    memcpy(rec + 6, "abc", 3);
    const uint8_t want_header[] = {0x04, 0x03, 0x02, 0x01, 0x03, 0x00};
    EXPECT_EQ(0, memcmp(rec, want_header, 6)) << "little-endian id and length";
    EXPECT_EQ(0, rec[9]);
    EXPECT_EQ(0, rec[10]);

    record_view v;
    ASSERT_TRUE(parse_record(rec, sizeof(rec), &v));
    EXPECT_EQ(0x01020304u, v.msg_id);
    EXPECT_EQ(3u, v.payload_len);
    EXPECT_EQ(0, memcmp(v.payload, "abc", 3));
    EXPECT_TRUE(parse_record(rec, 9, &v)) << "the filler is not needed";
    EXPECT_FALSE(parse_record(rec, 8, &v)) << "payload_len runs past the message";
    EXPECT_FALSE(parse_record(rec, 5, &v)) << "shorter than the header";
    EXPECT_FALSE(parse_record(rec, 0, &v));
    uint8_t big[8];
    put_header(big, 7, 0);
    big[4] = 0xFF;
    big[5] = 0xFF;
    EXPECT_FALSE(parse_record(big, sizeof(big), &v));
}

TEST(MsgRecord, FileInfoIsBoundedBothWays)
{
    uint8_t buf[kFileInfoBufferSize];
    const size_t len = build_file_info(buf, sizeof(buf), 3000, "dir/f.bin");
    ASSERT_EQ(8u + 4 + 9, len);
    record_view v;
    ASSERT_TRUE(parse_record(buf, len, &v));
    EXPECT_EQ(kIdFileInfo, v.msg_id);
    uint32_t size = 0;
    std::string path;
    ASSERT_TRUE(parse_file_info(v, &size, &path));
    EXPECT_EQ(3000u, size);
    EXPECT_EQ("dir/f.bin", path);

    EXPECT_NE(0u, build_file_info(buf, sizeof(buf), 1, std::string(kFileInfoPathMax, 'p').c_str()));
    EXPECT_EQ(0u, build_file_info(buf, sizeof(buf), 1, std::string(kFileInfoPathMax + 1, 'p').c_str()));

    // A path without its NUL inside the payload ends with the payload.
    uint8_t odd[6 + 4 + 3];
    put_header(odd, 0, 0);
    odd[4] = 7;
    memcpy(odd + 6, "\x01\0\0\0xyz", 7);
    ASSERT_TRUE(parse_record(odd, sizeof(odd), &v));
    ASSERT_TRUE(parse_file_info(v, &size, &path));
    EXPECT_EQ("xyz", path);
    odd[4] = 3;
    ASSERT_TRUE(parse_record(odd, sizeof(odd), &v));
    EXPECT_FALSE(parse_file_info(v, &size, &path)) << "no room for the size";
}

// A window whose sends go to a list.
struct window_fixture : testing::Test {
    send_window w{100};
    std::vector<uint32_t> sent;
    int fail_with = 0;
    send_window::send_fn send = [this](uint32_t id, const uint8_t *record, size_t len) {
        record_view v;
        EXPECT_TRUE(parse_record(record, len, &v));
        EXPECT_EQ(id, v.msg_id);
        if (fail_with != 0) return fail_with;
        sent.push_back(id);
        return 0;
    };
    send_window::take_result take(uint32_t *id, size_t n = 10)
    {
        return w.take([n](uint8_t *p, size_t cap) {
            memset(p, 'x', n < cap ? n : cap);
            return n < cap ? n : cap;
        }, id);
    }
    uint32_t take_and_send(uint64_t now = 1000)
    {
        uint32_t id = 0;
        EXPECT_EQ(send_window::take_result::taken, take(&id));
        EXPECT_EQ(0, w.send_new(id, now, send));
        return id;
    }
};
using MsgWindow = window_fixture;

TEST_F(MsgWindow, SixtyUnacknowledgedFillTheWindow)
{
    for (uint32_t i = 1; i <= 60; i++) EXPECT_EQ(i, take_and_send());
    EXPECT_EQ(60, w.pending());
    EXPECT_EQ(1, w.lowest());
    EXPECT_EQ(60, w.highest());
    uint32_t id = 0;
    EXPECT_EQ(send_window::take_result::full, take(&id)) << "the 61st: send buf is full";
    EXPECT_TRUE(w.on_result(5, ZYN_MSG_STATE_TIMEOUT));
    EXPECT_EQ(send_window::take_result::full, take(&id)) << "TIMEOUT frees nothing";
    EXPECT_TRUE(w.on_result(1, ZYN_MSG_STATE_RECEIVED));
    EXPECT_EQ(2, w.lowest());
    EXPECT_EQ(send_window::take_result::taken, take(&id));
    EXPECT_EQ(61u, id);
    EXPECT_EQ(61, w.highest());
}

TEST_F(MsgWindow, ResultsMoveTheBoundsAndADuplicateChangesNothing)
{
    for (int i = 0; i < 5; i++) take_and_send();
    EXPECT_TRUE(w.on_result(3, ZYN_MSG_STATE_RECEIVED));
    EXPECT_EQ(1, w.lowest());
    EXPECT_EQ(5, w.highest());
    EXPECT_FALSE(w.on_result(3, ZYN_MSG_STATE_RECEIVED)) << "duplicate RECEIVED";
    EXPECT_EQ(4, w.pending());
    EXPECT_TRUE(w.on_result(1, ZYN_MSG_STATE_RECEIVED));
    EXPECT_TRUE(w.on_result(2, ZYN_MSG_STATE_RECEIVED));
    EXPECT_EQ(4, w.lowest()) << "moves over the freed 3";
    EXPECT_TRUE(w.on_result(5, ZYN_MSG_STATE_RECEIVED));
    EXPECT_EQ(4, w.highest());
    EXPECT_FALSE(w.on_result(77, ZYN_MSG_STATE_RECEIVED)) << "outside the pending ids";
    EXPECT_FALSE(w.on_result(5, ZYN_MSG_STATE_UNREACHABLE)) << "a freed slot takes no state";
    EXPECT_TRUE(w.on_result(4, ZYN_MSG_STATE_UNREACHABLE));
    EXPECT_EQ(ZYN_MSG_STATE_UNREACHABLE, w.slot_state(4));
    EXPECT_TRUE(w.on_result(4, ZYN_MSG_STATE_RECEIVED));
    EXPECT_EQ(0, w.pending());
    EXPECT_EQ(0, w.lowest());
    EXPECT_EQ(0, w.highest());
    EXPECT_FALSE(w.on_result(4, ZYN_MSG_STATE_RECEIVED));
}

TEST_F(MsgWindow, ResendRule)
{
    uint32_t id = 0;
    ASSERT_EQ(send_window::take_result::taken, take(&id));
    fail_with = -1004;
    EXPECT_EQ(-1004, w.send_new(id, 1000, send));
    fail_with = 0;
    take_and_send(1000);
    take_and_send(1000);
    // Never sent successfully: again at the next pass.
    EXPECT_EQ(1, w.resend(1001, send));
    EXPECT_EQ(std::vector<uint32_t>({2, 3, 1}), sent);
    EXPECT_EQ(0, w.resend(1000 + 9999, send)) << "not yet older than 9999 ms";
    for (int i = 0; i < 3; i++) take_and_send(1000);
    sent.clear();
    EXPECT_EQ(3, w.resend(1000 + 10000, send)) << "at most three a pass";
    EXPECT_EQ(std::vector<uint32_t>({2, 3, 4}), sent);
    // A failure ends the pass.
    fail_with = -1005;
    std::vector<uint32_t> failed;
    EXPECT_EQ(1, w.resend(1000 + 10000, send, [&](uint32_t i, int r) {
        failed.push_back(i);
        EXPECT_EQ(-1005, r);
    }));
    EXPECT_EQ(std::vector<uint32_t>({5}), failed);
}

TEST_F(MsgWindow, EmptyFillGivesTheSlotBackAndResetClearsEverything)
{
    take_and_send();
    uint32_t id = 0;
    EXPECT_EQ(send_window::take_result::empty, w.take([](uint8_t *, size_t) { return size_t{0}; }, &id));
    EXPECT_EQ(1, w.pending());
    EXPECT_EQ(1, w.last_id());
    bool rewound = false;
    w.reset([&] { rewound = true; });
    EXPECT_TRUE(rewound);
    EXPECT_EQ(0, w.pending());
    EXPECT_EQ(0, w.last_id());
    EXPECT_EQ(1u, take_and_send()) << "data restarts at id 1";
    EXPECT_EQ(1, w.send_new(2, 1000, send)) << "a message that is not in the window is not sent";
}

// The sending thread against the callback thread's results and reset requests: every message taken is either
// acknowledged or dropped by a reset, and the window never holds more than 60.
TEST(MsgWindowThreads, SendsAgainstResultsAndResets)
{
    send_window w(64);
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> highest_sent{0};
    std::thread results([&] {
        uint32_t next = 1;
        int n = 0;
        while (!stop) {
            if (next <= highest_sent.load()) {
                w.on_result(next, ZYN_MSG_STATE_RECEIVED);
                ++next;
            }
            if (++n % 5000 == 0) {
                w.reset();
                next = 1;
                highest_sent = 0;
            }
        }
    });
    for (int i = 0; i < 20000; i++) {
        uint32_t id = 0;
        const auto r = w.take([](uint8_t *p, size_t cap) {
            memset(p, 1, cap);
            return cap;
        }, &id);
        if (r == send_window::take_result::taken) {
            w.send_new(id, 1, [](uint32_t, const uint8_t *, size_t) { return 0; });
            uint32_t h = highest_sent.load();
            while (h < id && !highest_sent.compare_exchange_weak(h, id)) {
            }
        }
        w.resend(20000, [](uint32_t, const uint8_t *, size_t) { return 0; });
        EXPECT_LE(w.pending(), kWindowSlots);
    }
    stop = true;
    results.join();
    EXPECT_LT(w.highest() - w.lowest(), kWindowSlots);
}

TEST(MsgRecord, ReceiveFileNeverGrowsPastItsSize)
{
    struct row {
        uint64_t written;
        uint32_t announced;
        size_t len;
        size_t want;
    };
    const row rows[] = {
        {0, 3000, 1024, 1024},           {2048, 3000, 1024, 952},
        {3000, 3000, 1024, 0},           {5000, 3000, 10, 0},
        {0, 0, 1024, 1024},              {UINT32_MAX - 10, 0, 1024, 10},
        {UINT32_MAX, 0, 1, 0},           {0, UINT32_MAX, 31736, 31736},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.written);
        EXPECT_EQ(r.want, receive_write_len(r.written, r.announced, r.len));
    }
}

TEST(MsgOrder, InOrderDuplicateAndGap)
{
    struct step {
        uint32_t id;
        order want;
        uint32_t expected_after;
    };
    const step steps[] = {
        {1, order::accept, 2},    {2, order::accept, 3},    {2, order::duplicate, 3}, {1, order::duplicate, 3},
        {4, order::gap, 1},       {1, order::accept, 2},    {0xFFFFFFFFu, order::duplicate, 2},
        {0, order::duplicate, 2},
    };
    order_check o;
    for (const auto &s : steps) {
        SCOPED_TRACE(s.id);
        EXPECT_EQ(s.want, o.check(s.id));
        EXPECT_EQ(s.expected_after, o.expected());
    }
}

// The records msg_file_demo's sender produces for a file, cut into messages of `size` bytes.
struct file_records {
    std::vector<std::vector<uint8_t>> msgs;  // index 0: id 1
    file_records(const std::string &content, size_t size)
    {
        for (size_t off = 0; off < content.size(); off += size) {
            const size_t n = std::min(size, content.size() - off);
            std::vector<uint8_t> m(n + kRecordOverhead);
            put_header(m.data(), uint32_t(msgs.size() + 1), uint16_t(n));
            memcpy(m.data() + kHeaderSize, content.data() + off, n);
            msgs.push_back(std::move(m));
        }
    }
    record_view view(uint32_t id) const
    {
        record_view r;
        EXPECT_TRUE(parse_record(msgs[id - 1].data(), msgs[id - 1].size(), &r));
        return r;
    }
};

struct recv_dir {
    std::string path;
    recv_dir()
    {
        char tmpl[] = "/tmp/velmo_msg_recv.XXXXXX";
        if (mkdtemp(tmpl) != nullptr) path = tmpl;
    }
    ~recv_dir()
    {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
    std::string read(const std::string &name) const
    {
        std::ifstream in(file(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool exists(const std::string &name) const { return std::filesystem::exists(file(name)); }
};

std::string pattern(size_t n, char seed)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i) s[i] = char(seed + i * 13 + i / 7);
    return s;
}

using data_result = file_receiver::data_result;
using info_result = file_receiver::info_result;

// A short file (three messages) completes; then its message 1 comes again (the sender's result for it was lost
// and it resent it ten seconds on): the complete file stays as it is, and nothing starts without a file info.
TEST(MsgReceiveFile, MessageOneAgainAfterACompleteFileChangesNothing)
{
    recv_dir d;
    file_receiver rx(d.file("recv"));
    ASSERT_TRUE(rx.open());
    const std::string content = pattern(2500, 'a');
    const file_records f(content, 1024);
    ASSERT_EQ(info_result::started, rx.on_file_info(2500, "f.bin"));
    EXPECT_EQ(data_result::accepted, rx.on_data(f.view(1)));
    EXPECT_EQ(data_result::accepted, rx.on_data(f.view(2)));
    EXPECT_EQ(data_result::completed, rx.on_data(f.view(3)));
    EXPECT_TRUE(content == d.read("recv")) << d.read("recv").size() << " bytes";
    EXPECT_FALSE(d.exists("recv.part"));
    for (uint32_t id : {1u, 2u, 3u, 1u}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(data_result::no_transfer, rx.on_data(f.view(id)));
        EXPECT_TRUE(content == d.read("recv")) << d.read("recv").size() << " bytes";
    }
    EXPECT_FALSE(d.exists("recv.part"));
}

// A new file info starts a new transfer into a fresh part file; the complete file stays until the new one is
// complete and replaces it.
TEST(MsgReceiveFile, ANewTransferBeginsWithItsFileInfoInANewPartFile)
{
    recv_dir d;
    file_receiver rx(d.file("recv"));
    ASSERT_TRUE(rx.open());
    const std::string one = pattern(1500, 'a'), two = pattern(2100, 'q');
    const file_records f1(one, 1024), f2(two, 1024);
    ASSERT_EQ(info_result::started, rx.on_file_info(1500, "one"));
    EXPECT_EQ(data_result::accepted, rx.on_data(f1.view(1)));
    EXPECT_EQ(data_result::completed, rx.on_data(f1.view(2)));
    ASSERT_EQ(info_result::started, rx.on_file_info(2100, "two"));
    EXPECT_EQ(data_result::accepted, rx.on_data(f2.view(1)));
    EXPECT_TRUE(one == d.read("recv")) << "the complete file until the next one is complete";
    EXPECT_TRUE(two.substr(0, 1024) == d.read("recv.part"));
    EXPECT_EQ(data_result::accepted, rx.on_data(f2.view(2)));
    EXPECT_EQ(data_result::completed, rx.on_data(f2.view(3)));
    EXPECT_TRUE(two == d.read("recv")) << d.read("recv").size() << " bytes";
    EXPECT_FALSE(d.exists("recv.part"));

    // The same file announced again after it completed is a new transfer too.
    ASSERT_EQ(info_result::started, rx.on_file_info(2100, "two"));
    EXPECT_EQ(data_result::accepted, rx.on_data(f2.view(1)));
    EXPECT_TRUE(two == d.read("recv")) << d.read("recv").size() << " bytes";
}

// The sender announces until the info's result comes back, between its first messages: the same info while its
// transfer runs changes nothing. A gap waits for the restart, whose file info begins a fresh part file, so the
// earlier part never stays in front.
TEST(MsgReceiveFile, RepeatedInfoContinuesAndAGapWaitsForTheRestart)
{
    recv_dir d;
    file_receiver rx(d.file("recv"));
    ASSERT_TRUE(rx.open());
    const std::string content = pattern(5000, 'k');
    const file_records f(content, 1024);
    EXPECT_EQ(data_result::gap, rx.on_data(f.view(1))) << "data before any file info asks for the restart";
    ASSERT_EQ(info_result::started, rx.on_file_info(5000, "f"));
    EXPECT_EQ(data_result::accepted, rx.on_data(f.view(1)));
    EXPECT_EQ(info_result::repeated, rx.on_file_info(5000, "f"));
    EXPECT_EQ(data_result::accepted, rx.on_data(f.view(2)));
    EXPECT_EQ(data_result::duplicate, rx.on_data(f.view(1)));
    EXPECT_EQ(data_result::gap, rx.on_data(f.view(4)));
    EXPECT_EQ(data_result::gap, rx.on_data(f.view(5))) << "still waiting: the reset request again";
    EXPECT_EQ(data_result::gap, rx.on_data(f.view(1))) << "no restart without its file info";
    ASSERT_EQ(info_result::started, rx.on_file_info(5000, "f"));
    EXPECT_EQ("", d.read("recv.part"));
    for (uint32_t id = 1; id <= 4; ++id) EXPECT_EQ(data_result::accepted, rx.on_data(f.view(id)));
    EXPECT_EQ(data_result::completed, rx.on_data(f.view(5)));
    EXPECT_TRUE(content == d.read("recv")) << d.read("recv").size() << " bytes";
}

}  // namespace

// What a stranger makes the demos log: the first line, then one a second at most, each with the count held back.
TEST(MsgLogLimiter, OneLineASecondWithTheCountHeldBack)
{
    log_limiter l(1000);
    uint64_t held = 99;
    EXPECT_TRUE(l.allow(5000, &held));
    EXPECT_EQ(0u, held);
    for (uint64_t t = 5000; t < 6000; t += 10) EXPECT_FALSE(l.allow(t, &held));
    EXPECT_TRUE(l.allow(6000, &held));
    EXPECT_EQ(100u, held);
    EXPECT_FALSE(l.allow(6999, &held));
    EXPECT_TRUE(l.allow(1000, &held)) << "a clock set back does not silence it";
    EXPECT_EQ(1u, held);
}

// A receiver started (or started again) while its peer was sending: the sender's file info went to the earlier
// run, so the data that reaches this one asks for the restart, message after message, until the restart's file
// info begins the transfer; nothing is written before it.
TEST(MsgReceiveFile, DataWithoutAnyFileInfoAsksForTheRestart)
{
    recv_dir d;
    file_receiver rx(d.file("recv"));
    ASSERT_TRUE(rx.open());
    const std::string content = pattern(3000, 'z');
    const file_records f(content, 1024);
    EXPECT_EQ(data_result::gap, rx.on_data(f.view(2)));
    EXPECT_EQ(data_result::gap, rx.on_data(f.view(3)));
    EXPECT_FALSE(d.exists("recv.part"));
    ASSERT_EQ(info_result::started, rx.on_file_info(3000, "f"));
    EXPECT_EQ(data_result::accepted, rx.on_data(f.view(1)));
    EXPECT_EQ(data_result::accepted, rx.on_data(f.view(2)));
    EXPECT_EQ(data_result::completed, rx.on_data(f.view(3)));
    EXPECT_TRUE(content == d.read("recv"));
    EXPECT_EQ(data_result::no_transfer, rx.on_data(f.view(1))) << "after a complete file: dropped, no restart";
}

// A symbolic link or a FIFO planted under the part file's name: the transfer is refused, nothing is written
// through the link (the file it points at stays as it was) and the open does not wait for a FIFO's reader.
TEST(MsgReceiveFile, ThePartFileIsNeverALinkNorAFifo)
{
    recv_dir d;
    {
        std::ofstream victim(d.file("victim"), std::ios::binary);
        victim << "keep me";
    }
    ASSERT_EQ(0, symlink(d.file("victim").c_str(), d.file("recv.part").c_str()));
    file_receiver rx(d.file("recv"));
    ASSERT_TRUE(rx.open());
    EXPECT_EQ(info_result::create_failed, rx.on_file_info(10, "f"));
    EXPECT_EQ("keep me", d.read("victim"));
    // A receiver that failed stays failed: each name below meets a receiver of its own.
    ASSERT_EQ(0, unlink(d.file("recv.part").c_str()));
    ASSERT_EQ(0, mkfifo(d.file("recv.part").c_str(), 0600));
    EXPECT_EQ(info_result::create_failed, file_receiver(d.file("recv")).on_file_info(10, "f"));
    ASSERT_EQ(0, unlink(d.file("recv.part").c_str()));
    EXPECT_EQ(info_result::started, file_receiver(d.file("recv")).on_file_info(10, "f"));
}

// rx.on_data(rec) with the disk full past 1500 bytes: a file size limit stands in for it (it stops root too).
data_result on_data_with_a_full_disk(file_receiver &rx, const record_view &rec)
{
    rlimit old{};
    if (getrlimit(RLIMIT_FSIZE, &old) != 0) {
        ADD_FAILURE() << "getrlimit: " << strerror(errno);
        return data_result::no_transfer;
    }
    rlimit small = old;
    small.rlim_cur = 1500;
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    const data_result r = rx.on_data(rec);
    EXPECT_EQ(0, setrlimit(RLIMIT_FSIZE, &old));
    signal(SIGXFSZ, old_handler);
    return r;
}

// A write that fails mid-transfer (a file size limit stands in for a full disk; it stops root too): the transfer
// ends, its part file goes, the write's errno is kept for the program's message, and later data starts nothing.
TEST(MsgReceiveFile, AFailedWriteEndsTheTransferWithoutAPartFile)
{
    recv_dir d;
    file_receiver rx(d.file("recv"));
    ASSERT_TRUE(rx.open());
    const std::string content = pattern(5000, 'w');
    const file_records f(content, 1024);
    ASSERT_EQ(info_result::started, rx.on_file_info(5000, "f"));
    EXPECT_EQ(data_result::accepted, rx.on_data(f.view(1)));
    EXPECT_EQ(data_result::write_failed, on_data_with_a_full_disk(rx, f.view(2)));
    EXPECT_EQ(EFBIG, rx.error()) << strerror(rx.error());
    EXPECT_FALSE(d.exists("recv.part"));
    EXPECT_EQ(data_result::no_transfer, rx.on_data(f.view(3)));
    EXPECT_FALSE(d.exists("recv.part"));
    EXPECT_EQ("", d.read("recv"));
}

// The sender announces its file until the info's result comes back, so an announcement queued behind the piece
// whose write failed arrives after the failure: it starts nothing, makes no part file, and the first error stays
// for the program's message.
TEST(MsgReceiveFile, TheSameFileInfoAfterAFailedWriteStartsNothing)
{
    recv_dir d;
    file_receiver rx(d.file("recv"));
    ASSERT_TRUE(rx.open());
    const std::string content = pattern(5000, 'v');
    const file_records f(content, 1024);
    ASSERT_EQ(info_result::started, rx.on_file_info(5000, "f"));
    EXPECT_EQ(data_result::accepted, rx.on_data(f.view(1)));
    ASSERT_EQ(data_result::write_failed, on_data_with_a_full_disk(rx, f.view(2)));
    EXPECT_EQ(info_result::failed, rx.on_file_info(5000, "f"));
    EXPECT_FALSE(rx.receiving());
    EXPECT_FALSE(d.exists("recv.part"));
    EXPECT_EQ(EFBIG, rx.error()) << strerror(rx.error());
    EXPECT_EQ(data_result::no_transfer, rx.on_data(f.view(1)));
    EXPECT_FALSE(d.exists("recv.part"));
}

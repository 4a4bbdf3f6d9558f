// I/O descriptors on a queue: framing, end of stream, datagrams, registration refusals, write limits and
// the backlog, connect and its time-out, hang-up and error events, stale events of a reused number, and
// a flood that must not starve the queue's timers.
// test-labels: tsan
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "huro_iofd_internal.h"
#include "huro_mpq.h"
#include "huro_mpq_net.h"
#include "huro_mpq_timer.h"
#include "huro_time.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// What a descriptor delivered: packets and events in order, with the time of the last event.
struct Recorder {
    // Guards every field below, since the callbacks write them on the queue's thread while the
    // test thread reads them.
    std::mutex m;
    std::vector<std::string> packets;
    std::vector<int> events;
    clock_type::time_point last_event;
    huro_ts_t last_event_tick = 0;  // the queue's millisecond tick, the clock its timers run on
    bool close_in_data = false;  // the data callback closes its own descriptor
    // The descriptor the data callback closes when close_in_data is set; unused otherwise.
    huro_fd_t fd = -1;

    size_t packet_count()
    {
        std::lock_guard<std::mutex> g(m);
        return packets.size();
    }
    size_t event_count()
    {
        std::lock_guard<std::mutex> g(m);
        return events.size();
    }
    // Events may still arrive (every writable notification with an empty backlog reports one).
    int event_at(size_t i)
    {
        std::lock_guard<std::mutex> g(m);
        // An index not yet filled yields 0 instead of reading past the end.
        return i < events.size() ? events[i] : 0;
    }
    std::string packet_at(size_t i)
    {
        std::lock_guard<std::mutex> g(m);
        // Uses a marker distinct from "", because an empty packet is a real delivery: it marks the
        // end of a stream.
        return i < packets.size() ? packets[i] : std::string("<none>");
    }
};

// Copies each delivery under the lock, then drops the lock before closing, so huro_close runs with
// the recorder unlocked.
void rec_packet(Recorder *r, void *data, size_t len)
{
    {
        std::lock_guard<std::mutex> g(r->m);
        // Builds the string from data and len, so a zero length records an empty packet.
        r->packets.emplace_back(static_cast<char *>(data), len);
    }
    if (r->close_in_data) {
        EXPECT_EQ(huro_close(r->fd), 0);
    }
}

// Data callback for registrations made with huro_mpq_add_fd_on_q or huro_mpq_add_fd: argv[0] is
// the Recorder address passed as the only word.
void rec_data(void *data, size_t len, uintptr_t, uintptr_t *argv)
{
    rec_packet(reinterpret_cast<Recorder *>(argv[0]), data, len);
}

// Same as rec_data for registrations made through __mpq_add_fd_argv, whose data callback takes one
// more pointer; that pointer is ignored.
void rec_data_side(void *data, size_t len, uintptr_t, uintptr_t *argv, void *)
{
    rec_packet(reinterpret_cast<Recorder *>(argv[0]), data, len);
}

// Stamps both the steady clock and the queue's tick, so the time-out test can bound the wait on
// either clock.
void rec_event(huro_fd_t, int event, uintptr_t, uintptr_t *argv)
{
    auto *r = reinterpret_cast<Recorder *>(argv[0]);
    std::lock_guard<std::mutex> g(r->m);
    r->events.push_back(event);
    r->last_event = clock_type::now();
    r->last_event_tick = huro_tick_now();
}

// Polls every 2 ms and returns false once limit has passed, so callers can assert on it; callers
// that ignore the result let the exact checks that follow report any shortfall.
template <typename Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = 3000ms)
{
    auto end = clock_type::now() + limit;
    while (!pred()) {
        if (clock_type::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// True only when the platform holds a file object for fd that is an I/O descriptor (mpq_fd == 1);
// fget takes a reference and fput returns it.
bool registered(huro_fd_t fd)
{
    struct file_obj *f = fget(fd);
    if (!f) return false;
    bool is_iofd = f->mpq_fd == 1;
    fput(f);
    return is_iofd;
}

// Closes what a test left: through the platform while registered (never twice: a number the platform
// closed may already belong to someone else). The platform may close it itself meanwhile (a hang-up
// of its peer): that call then finds it closed.
void release(huro_fd_t fd)
{
    if (registered(fd) && huro_close(fd) != 0) {
        EXPECT_EQ(errno, EBADF);
    }
}

// argv[0] points to a std::function on the caller's stack; each caller waits until it has run, so
// the object is still alive when it is called.
void run_fn(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
{
    (*reinterpret_cast<std::function<void()> *>(argv[0]))();
}

struct Iofd : ::testing::Test {
    huro_mpq_t q = HURO_HANDLE_NONE;
    void SetUp() override
    {
        q = huro_mpq_create(0, 10000, "iofd-test", nullptr, nullptr, nullptr);
        ASSERT_FALSE(huro_handle_is_none(q));
    }
    // Each test gets its own queue, and destroying it waits before the next test starts.
    void TearDown() override { EXPECT_EQ(huro_mpq_destroy_wait(q), 0); }

    // Runs fn on the queue's thread and returns when it has run.
    void on_q(std::function<void()> fn) { ASSERT_EQ(huro_mpq_call(q, -1, "on_q", run_fn, 1, (uintptr_t)&fn), 0); }
};

// Prefixes a little-endian 16-bit length that counts the 2-byte prefix too: "abc" gives 0x05 0x00
// followed by "abc", 5 bytes in all, which is the layout frame_u16 reads.
std::string u16_frame(const std::string &body)
{
    size_t len = body.size() + 2;
    std::string f;
    f.push_back((char)(len & 0xff));
    f.push_back((char)(len >> 8));
    return f + body;
}

/* ---- framing functions ---- */

ssize_t frame_30_of_40(const void *, size_t len, uintptr_t, uintptr_t *)
{
    // Returns 0 (more needed) until 40 bytes are buffered, then takes 30: with 10 bytes it returns
    // 0; with 10+30 it returns 30 and leaves 10.
    return len >= 40 ? 30 : 0;
}
ssize_t frame_too_long(const void *, size_t len, uintptr_t, uintptr_t *)
{
    // Claims one byte more than it was shown, a length the table expects to end with -EINVAL and
    // the descriptor unregistered.
    return (ssize_t)len + 1;
}
ssize_t frame_reject(const void *, size_t, uintptr_t, uintptr_t *)
{
    // A negative errno from framing is expected back as the descriptor's event (-EPROTO here),
    // followed by unregistration.
    return -EPROTO;
}
ssize_t frame_never(const void *, size_t, uintptr_t, uintptr_t *)
{
    // Never completes a frame, so 3000 bytes against a 1024-byte packet limit must overflow the
    // buffer (-EMSGSIZE).
    return 0;
}
ssize_t frame_u16(const void *data, size_t len, uintptr_t, uintptr_t *)
{
    if (len < 2) return 0;
    auto *p = static_cast<const uint8_t *>(data);
    // The length includes the prefix. A lone trailing byte is below the 2-byte minimum, so it
    // stays buffered.
    size_t frame = p[0] | (p[1] << 8);
    return frame <= len ? (ssize_t)frame : 0;
}

// One row of FramingTable: what is written, how the peer ends, and what must be delivered.
struct FramingCase {
    const char *name;
    huro_check_packet_t framing;
    size_t max_pkt_size;
    std::vector<std::string> chunks;  // written one after another, with a pause between
    bool peer_shuts_down;
    std::vector<size_t> packets;  // lengths delivered
    // Event codes expected, in order; empty means none.
    std::vector<int> events;
    // Error rows expect the descriptor gone; rows that only reach end of stream expect it still
    // registered.
    bool stays_registered;
};

TEST_F(Iofd, FramingTable)
{
    const std::string ten(10, 'a'), thirty(30, 'b');
    // In the u16 row, 5+3 bytes frame as two packets, the stray "\x09" never forms a frame, and
    // the shutdown adds the zero-length end packet: lengths {5, 3, 0}.
    const FramingCase cases[] = {
        {"0 for 10 bytes, then 30 of 40", frame_30_of_40, 2048, {ten, thirty}, false, {30}, {}, true},
        {"length beyond the bytes shown", frame_too_long, 2048, {"abc"}, false, {}, {-EINVAL}, false},
        {"framing rejects the data", frame_reject, 2048, {"abc"}, false, {}, {-EPROTO}, false},
        {"peer closes a framed stream",
         frame_u16,
         2048,
         {u16_frame("abc") + u16_frame("x") + "\x09"},
         true,
         {5, 3, 0},
         {},
         true},
        {"frame larger than the buffer", frame_never, 1024, {std::string(3000, 'z')}, false, {}, {-EMSGSIZE}, false},
        {"unframed stream reaches its end", nullptr, 2048, {"hello"}, true, {5, 0}, {}, true},
    };
    for (const FramingCase &c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        // A fresh pair per row, so a descriptor one row unregistered or closed cannot affect the
        // next.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // Lives only for this iteration, so release() below must drop the registration that holds
        // its address before the loop moves on.
        Recorder rec;
        ASSERT_EQ(huro_mpq_add_fd_on_q(q, sv[0], c.max_pkt_size, HURO_FD_DEFAULT_READ, nullptr, c.framing, rec_data,
                                       rec_event, 1, (uintptr_t)&rec),
                  0);
        for (const std::string &chunk : c.chunks) {
            ASSERT_EQ(write(sv[1], chunk.data(), chunk.size()), (ssize_t)chunk.size());
            // The pause lets each chunk arrive in a read of its own, so frame_30_of_40 first sees
            // 10 bytes and returns 0.
            std::this_thread::sleep_for(50ms);
        }
        // Only half-closes: sv[1] stays open for close() below, and the reader sees end of stream.
        if (c.peer_shuts_down) shutdown(sv[1], SHUT_WR);
        wait_for([&] { return rec.packet_count() >= c.packets.size() && rec.event_count() >= c.events.size(); });
        std::this_thread::sleep_for(100ms);  // nothing more may follow
        {
            std::lock_guard<std::mutex> g(rec.m);
            std::vector<size_t> lens;
            for (const std::string &p : rec.packets) lens.push_back(p.size());
            EXPECT_EQ(lens, c.packets);
            EXPECT_EQ(rec.events, c.events);
        }
        EXPECT_EQ(registered(sv[0]), c.stays_registered);
        release(sv[0]);
        close(sv[1]);
    }
}

TEST_F(Iofd, ThirtyOfFortyKeepsTheRestForTheNextFrame)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Recorder rec;
    ASSERT_EQ(huro_mpq_add_fd_on_q(q, sv[0], 2048, HURO_FD_DEFAULT_READ, nullptr, frame_30_of_40, rec_data, rec_event,
                                   1, (uintptr_t)&rec),
              0);
    std::string bytes;
    // Bytes from a repeating pattern, so a packet from the wrong offset would compare unequal.
    for (int i = 0; i < 70; i++) bytes.push_back((char)('0' + i % 64));
    ASSERT_EQ(write(sv[1], bytes.data(), 10), 10);
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(write(sv[1], bytes.data() + 10, 30), 30);
    ASSERT_TRUE(wait_for([&] { return rec.packet_count() == 1; }));
    ASSERT_EQ(write(sv[1], bytes.data() + 40, 30), 30);  // 10 kept + 30 new = 40: the next 30
    ASSERT_TRUE(wait_for([&] { return rec.packet_count() == 2; }));
    std::lock_guard<std::mutex> g(rec.m);
    // Packet one is bytes 0..29 and packet two is 30..59; bytes 60..69 stay buffered awaiting 30
    // more.
    EXPECT_EQ(rec.packets[0], bytes.substr(0, 30));
    EXPECT_EQ(rec.packets[1], bytes.substr(30, 30));
    release(sv[0]);
    close(sv[1]);
}

// Checks that after the end-of-stream packet the queue neither delivers again nor keeps
// dispatching the descriptor when the owner does not close it.
TEST_F(Iofd, UnframedStreamAtItsEndDoesNotSpinWhenTheOwnerIgnoresIt)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Recorder rec;
    ASSERT_EQ(huro_mpq_add_fd_on_q(q, sv[0], 1024, HURO_FD_DEFAULT_READ, nullptr, nullptr, rec_data, rec_event, 1,
                                   (uintptr_t)&rec),
              0);
    shutdown(sv[1], SHUT_WR);
    ASSERT_TRUE(wait_for([&] { return rec.packet_count() == 1; }));
    uint64_t fds_before = 0, fds_after = 0;
    // Read on the queue's thread; the third counter is the one compared after the pause.
    on_q([&] { huro_mpq_exec_counters(nullptr, nullptr, &fds_before); });
    std::this_thread::sleep_for(300ms);
    // The queue still answers, nothing more was delivered and no descriptor event kept it busy.
    std::atomic<bool> answered{false};
    std::function<void()> ping = [&] {
        huro_mpq_exec_counters(nullptr, nullptr, &fds_after);
        answered = true;
    };
    // Queued rather than sent through on_q, so a stuck queue fails the wait below instead of
    // blocking the test forever.
    ASSERT_EQ(huro_mpq_queue(q, -1, -1, "ping", run_fn, 1, (uintptr_t)&ping), 0);
    ASSERT_TRUE(wait_for([&] { return answered.load(); }, 2000ms)) << "the queue is stuck";
    EXPECT_EQ(rec.packet_count(), 1u);
    EXPECT_EQ(rec.packet_at(0), "");
    // A descriptor that kept reporting readiness at end of stream would push this difference above
    // 2 during the 300 ms pause.
    EXPECT_LE(fds_after - fds_before, 2u);
    EXPECT_TRUE(registered(sv[0])) << "the owner decides when to close";
    release(sv[0]);
    close(sv[1]);
}

TEST_F(Iofd, EmptyDatagramIsAZeroLengthPacketAndReadingGoesOn)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    Recorder rec;
    ASSERT_EQ(huro_mpq_add_fd_on_q(q, sv[0], 1024, HURO_FD_DEFAULT_READ, nullptr, nullptr, rec_data, rec_event, 1,
                                   (uintptr_t)&rec),
              0);
    // A zero-length datagram must arrive as an empty packet, not be taken as end of stream: no
    // event follows and the descriptor stays.
    ASSERT_EQ(send(sv[1], "", 0, 0), 0);
    ASSERT_EQ(send(sv[1], "abc", 3, 0), 3);
    ASSERT_TRUE(wait_for([&] { return rec.packet_count() == 2; }));
    {
        std::lock_guard<std::mutex> g(rec.m);
        EXPECT_EQ(rec.packets, (std::vector<std::string>{"", "abc"}));
        EXPECT_TRUE(rec.events.empty());
    }
    EXPECT_TRUE(registered(sv[0]));
    release(sv[0]);
    close(sv[1]);
}

TEST_F(Iofd, DataCallbackThatClosesItsDescriptorEndsTheReadLoop)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    // Both datagrams are queued before registration, so the first read pass finds both available.
    ASSERT_EQ(send(sv[1], "one", 3, 0), 3);
    ASSERT_EQ(send(sv[1], "two", 3, 0), 3);
    Recorder rec;
    rec.close_in_data = true;
    rec.fd = sv[0];
    ASSERT_EQ(huro_mpq_add_fd_on_q(q, sv[0], 1024, HURO_FD_DEFAULT_READ, nullptr, nullptr, rec_data, rec_event, 1,
                                   (uintptr_t)&rec),
              0);
    // The callback closed the descriptor on "one"; the extra 50 ms gives a wrongly continued read
    // loop time to deliver "two".
    ASSERT_TRUE(wait_for([&] { return !registered(sv[0]); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rec.packet_count(), 1u);
    close(sv[1]);
}

TEST_F(Iofd, RegistrationRefusals)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Recorder rec;
    ASSERT_EQ(huro_mpq_add_fd_on_q(q, sv[0], 1024, HURO_FD_DEFAULT_READ, nullptr, nullptr, rec_data, rec_event, 1,
                                   (uintptr_t)&rec),
              0);
    // Each refusal must return -1 and set errno to err.
    struct Case {
        const char *name;
        std::function<int()> call;
        int err;
    };
    const Case cases[] = {
        {"already registered",
         [&] {
             // sv[0] is already registered above, so a second registration of it is refused with
             // EEXIST.
             return huro_mpq_add_fd_on_q(q, sv[0], 1024, HURO_FD_DEFAULT_READ, nullptr, nullptr, rec_data, nullptr, 0);
         },
         EEXIST},
        {"framing with 512-byte packets",
         [&] {
             // With framing, 512 is refused while exactly 1024 is accepted further down.
             return huro_mpq_add_fd_on_q(q, sv[1], 512, HURO_FD_DEFAULT_READ, nullptr, frame_u16, rec_data, nullptr, 0);
         },
         EINVAL},
        {"no data function",
         [&] {
             return huro_mpq_add_fd_on_q(q, sv[1], 1024, HURO_FD_DEFAULT_READ, nullptr, nullptr, nullptr, nullptr, 0);
         },
         EINVAL},
        {"packets above 4 MiB",
         [&] {
             // One past the largest packet size allowed.
             return huro_mpq_add_fd_on_q(q, sv[1], HURO_FD_MAX_PKT_SIZE + 1, HURO_FD_DEFAULT_READ, nullptr, nullptr,
                                         rec_data, nullptr, 0);
         },
         EINVAL},
        {"65 words",
         [&] {
             // The word count alone is above the limit, and the call is refused with E2BIG.
             return huro_mpq_add_fd_on_q(q, sv[1], 1024, HURO_FD_DEFAULT_READ, nullptr, nullptr, rec_data, nullptr, 65);
         },
         E2BIG},
        {"no such queue",
         [&] {
             // A handle no queue was created with.
             return huro_mpq_add_fd_on_q(0x7fff0000 | 0x7fff, sv[1], 1024, HURO_FD_DEFAULT_READ, nullptr, nullptr,
                                         rec_data, nullptr, 0);
         },
         EINVAL},
    };
    for (const Case &c : cases) {
        // Cleared so a value left by an earlier call cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.name;
        EXPECT_EQ(errno, c.err) << c.name;
    }
    // No refusal left sv[1] registered, which is what lets the registration below succeed.
    EXPECT_FALSE(registered(sv[1]));
    // Framing with exactly 1024-byte packets is accepted.
    Recorder rec2;
    // Registered with the word count of 1 and rec2's address, to match what rec_data reads.
    EXPECT_EQ(huro_mpq_add_fd_on_q(q, sv[1], 1024, HURO_FD_DEFAULT_READ, nullptr, frame_u16, rec_data, nullptr, 1,
                                   (uintptr_t)&rec2),
              0);
    release(sv[1]);
    release(sv[0]);
}

TEST_F(Iofd, WordsLimitsAndDetaching)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Recorder rec;
    // Two words: argv[0] is the recorder and argv[1] is 77, read back through huro_mpq_fd_arg.
    ASSERT_EQ(huro_mpq_add_fd_on_q(q, sv[0], 1024, HURO_FD_DEFAULT_READ, HURO_FD_DEFAULT_WRITE, nullptr, rec_data,
                                   rec_event, 2, (uintptr_t)&rec, (uintptr_t)77),
              0);
    uintptr_t arg = 0;
    EXPECT_EQ(huro_mpq_fd_arg(sv[0], 1, &arg), 0);
    EXPECT_EQ(arg, 77u);
    errno = 0;
    // Index 2 is past the two words given: ENOENT, as opposed to EINVAL for a descriptor that is
    // not registered.
    EXPECT_EQ(huro_mpq_fd_arg(sv[0], 2, &arg), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(huro_mpq_fd_arg(sv[1], 0, &arg), -1);
    EXPECT_EQ(errno, EINVAL);

    EXPECT_EQ(huro_write(sv[0], "", 0), 0) << "a 0-byte write is a success";

    // Detaching only unregisters: the raw write below still succeeds, and huro_write afterwards
    // refuses with EINVAL.
    EXPECT_EQ(huro_mpq_del_fd(sv[0]), 0);
    EXPECT_FALSE(registered(sv[0]));
    EXPECT_EQ(write(sv[0], "x", 1), 1) << "detached, not closed";
    errno = 0;
    EXPECT_EQ(huro_mpq_del_fd(sv[0]), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(huro_write(sv[0], "x", 1), -1);
    EXPECT_EQ(errno, EINVAL);
    // This closes sv[0]; only sv[1] remains for the test to close.
    EXPECT_EQ(huro_close(sv[0]), 0) << "a descriptor the platform does not watch is simply closed";
    close(sv[1]);
}

TEST_F(Iofd, WriteLimitsAndTheBacklog)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Recorder rec;
    // One byte longer than HURO_FD_MAX_WRITE; each step writes a prefix of it.
    std::vector<char> big(HURO_FD_MAX_WRITE + 1, 'w');
    // Registered as not ready, so every write goes to the backlog until the first writable notification,
    // which cannot come before this function returns to the loop.
    on_q([&] {
        uintptr_t words[1] = {(uintptr_t)&rec};
        ASSERT_EQ(__mpq_add_fd_argv(__mpq_this(), sv[0], -1, 4096, 0, IOFD_F_NOT_READY, HURO_FD_DEFAULT_READ,
                                    HURO_FD_DEFAULT_WRITE, nullptr, nullptr, rec_data_side, rec_event, 1, words),
                  0);
        struct Step {
            size_t len;
            ssize_t result;
            int err;
        };
        // The limit counts each node's header as well as its bytes: after 100000 bytes, the largest write
        // that still fits leaves the backlog holding exactly the limit.
        const size_t fits = HURO_FD_MAX_BACKLOG - iofd_backlog_node_size(100000, 0) - iofd_backlog_node_size(0, 0);
        ASSERT_EQ(fits % 8, 0u);
        // 131073 is refused outright (EMSGSIZE); 100000 is queued; 40000 and fits+1 would exceed
        // the backlog (EAGAIN) and leave it unchanged; fits fills it exactly; then even a 0-byte
        // write fails with EAGAIN, unlike the 0-byte success on a descriptor that is ready.
        const Step steps[] = {
            {131073, -1, EMSGSIZE}, {100000, 100000, 0},      {40000, -1, EAGAIN},
            {fits + 1, -1, EAGAIN}, {fits, (ssize_t)fits, 0}, {0, -1, EAGAIN},
        };
        for (const Step &s : steps) {
            errno = 0;
            EXPECT_EQ(huro_write(sv[0], big.data(), s.len), s.result) << s.len;
            if (s.result < 0) {
                EXPECT_EQ(errno, s.err) << s.len;
            }
        }
    });
    // Exactly what was accepted arrives, then the backlog is empty and event 1 follows.
    size_t got = 0;
    char buf[65536];
    auto end = clock_type::now() + 5s;
    // Reads the peer until the two accepted writes (100000 plus fits) have arrived, or 5 s pass.
    while (got < 100000u + HURO_FD_MAX_BACKLOG - iofd_backlog_node_size(100000, 0) - iofd_backlog_node_size(0, 0) &&
           clock_type::now() < end) {
        pollfd p = {sv[1], POLLIN, 0};
        // The 100 ms poll keeps the deadline checked even when nothing arrives.
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = read(sv[1], buf, sizeof(buf));
        if (n > 0) got += (size_t)n;
    }
    EXPECT_EQ(got, 100000u + HURO_FD_MAX_BACKLOG - iofd_backlog_node_size(100000, 0) - iofd_backlog_node_size(0, 0));
    ASSERT_TRUE(wait_for([&] { return rec.event_count() >= 1; }));
    pollfd p = {sv[1], POLLIN, 0};
    // With the accepted total already read, any further byte would come from a refused write.
    EXPECT_EQ(poll(&p, 1, 100), 0) << "nothing of the refused writes was queued";
    EXPECT_EQ(rec.event_at(0), HURO_FD_EV_WRITABLE);
    release(sv[0]);
    close(sv[1]);
}

// Port 0 lets bind pick a free port; tcp_listener reads it back with getsockname.
sockaddr_in loopback_any()
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Returns the listening socket with addr set to its bound address and port, or -1 after closing
// the socket on any failure.
int tcp_listener(int backlog, sockaddr_in *addr)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    *addr = loopback_any();
    socklen_t len = sizeof(*addr);
    if (bind(fd, (sockaddr *)addr, sizeof(*addr)) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, (sockaddr *)addr, &len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(Iofd, WriteDuringConnectIsQueuedThenSentAndFollowedByEventOne)
{
    sockaddr_in addr;
    int lfd = tcp_listener(8, &addr);
    ASSERT_GE(lfd, 0);
    int cfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int rc = connect(cfd, (sockaddr *)&addr, sizeof(addr));
    // A loopback connect may finish at once or still be in progress.
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
    Recorder rec;
    size_t queued = 0;
    on_q([&] {
        uintptr_t words[1] = {(uintptr_t)&rec};
        // Registered not ready with 5000 in the position where the time-out test passes its
        // connect time-out.
        ASSERT_EQ(__mpq_add_fd_argv(__mpq_this(), cfd, 5000, 4096, 0, IOFD_F_NOT_READY, HURO_FD_DEFAULT_READ,
                                    HURO_FD_DEFAULT_WRITE, nullptr, nullptr, rec_data_side, rec_event, 1, words),
                  0);
        EXPECT_EQ(huro_write(cfd, "hello", 5), 5);
        // The file object sits inside the iofd as fobj, which is how the cast is valid and why
        // fput gets &f->fobj; reading total_len on the queue's thread sees the backlog before any
        // notification runs.
        auto *f = reinterpret_cast<struct iofd *>(fget(cfd));
        queued = f->w_q.total_len;
        fput(&f->fobj);
    });
    EXPECT_EQ(queued, 5u) << "nothing is written directly while the connect is in progress";
    ASSERT_TRUE(wait_for([&] { return rec.event_count() >= 1; }));
    EXPECT_EQ(rec.event_at(0), HURO_FD_EV_WRITABLE);
    // Accepted only after the writable event: the 5 bytes wait in the connection until then.
    int afd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(afd, 0);
    char buf[8] = {};
    pollfd p = {afd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_EQ(read(afd, buf, sizeof(buf)), 5);
    EXPECT_STREQ(buf, "hello");
    release(cfd);
    close(afd);
    close(lfd);
}

TEST_F(Iofd, ConnectTimeOutTowardAListenerWithAFullBacklog)
{
    sockaddr_in addr;
    // A backlog of 0, so the accept queue fills after very few connections.
    int lfd = tcp_listener(0, &addr);
    ASSERT_GE(lfd, 0);
    // Nobody accepts: once the accept queue is full the listener drops further handshakes, so the next
    // connect stays in progress.
    std::vector<int> done;
    int pending = -1;
    // Up to 16 connects; the first whose POLLOUT does not come within 300 ms is taken as stuck in
    // progress, and the rest are kept open to keep the queue full.
    for (int i = 0; i < 16 && pending < 0; i++) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int rc = connect(c, (sockaddr *)&addr, sizeof(addr));
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
        pollfd p = {c, POLLOUT, 0};
        if (poll(&p, 1, 300) == 0) {
            pending = c;
        } else {
            done.push_back(c);
        }
    }
    if (pending < 0) GTEST_SKIP() << "this kernel completed every connect to a full listener";
    Recorder rec;
    constexpr int kTimeoMs = 300;
    auto start = clock_type::now();
    huro_ts_t start_tick = 0;
    on_q([&] {
        uintptr_t words[1] = {(uintptr_t)&rec};
        // Taken on the queue's thread just before arming, so the tick difference covers the whole
        // time-out.
        start_tick = huro_tick_now();
        ASSERT_EQ(__mpq_add_fd_argv(__mpq_this(), pending, kTimeoMs, 4096, 0, IOFD_F_NOT_READY, HURO_FD_DEFAULT_READ,
                                    HURO_FD_DEFAULT_WRITE, nullptr, nullptr, rec_data_side, rec_event, 1, words),
                  0);
    });
    // A generous limit, since time-out checks may run late under sanitizers.
    ASSERT_TRUE(wait_for([&] { return rec.event_count() >= 1; }, 10000ms));
    {
        std::lock_guard<std::mutex> g(rec.m);
        EXPECT_EQ(rec.events, std::vector<int>{-ETIMEDOUT});
        // The lower bound in the tick the time-out is armed and checked on: it counts whole milliseconds,
        // so a steady-clock span can fall up to a millisecond short of it.
        EXPECT_GE(rec.last_event_tick - start_tick, (huro_ts_t)kTimeoMs);
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(rec.last_event - start).count();
        EXPECT_GE(waited, kTimeoMs - 1);
        // The upper bound only catches a time-out that never fired on time.
        EXPECT_LT(waited, 5000);
    }
    // The queue closes the descriptor once the event handler has returned, so this may lag the event.
    EXPECT_TRUE(wait_for([&] { return !registered(pending); })) << "closed after the event";
    // pending is not closed here: the queue closes it after the time-out.
    for (int c : done) close(c);
    close(lfd);
}

TEST_F(Iofd, HangUpGivesEventTwoAfterReading)
{
    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    Recorder rec;
    ASSERT_EQ(huro_mpq_add_fd_on_q(q, pfd[0], 1024, HURO_FD_DEFAULT_READ, nullptr, nullptr, rec_data, rec_event, 1,
                                   (uintptr_t)&rec),
              0);
    // Written before the writer closes, so "last" must be delivered before the hang-up event.
    ASSERT_EQ(write(pfd[1], "last", 4), 4);
    close(pfd[1]);
    ASSERT_TRUE(wait_for([&] { return rec.event_count() >= 1; }));
    // The queue closes the descriptor after the event handler has returned.
    EXPECT_TRUE(wait_for([&] { return !registered(pfd[0]); }));
    // Extra time for any second event to show up before the exact comparison.
    std::this_thread::sleep_for(50ms);
    std::lock_guard<std::mutex> g(rec.m);
    EXPECT_EQ(rec.events, std::vector<int>{HURO_FD_EV_HUP});
    ASSERT_FALSE(rec.packets.empty());
    EXPECT_EQ(rec.packets[0], "last");
}

TEST_F(Iofd, ErrorConditionsMapToNegativeEvents)
{
    int sv[2], pfd[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(pipe(pfd), 0);
    Recorder sock_rec, pipe_rec;
    ASSERT_EQ(huro_mpq_add_fd_on_q(q, sv[0], 1024, HURO_FD_DEFAULT_READ, nullptr, nullptr, rec_data, rec_event, 1,
                                   (uintptr_t)&sock_rec),
              0);
    ASSERT_EQ(huro_mpq_add_fd_on_q(q, pfd[0], 1024, HURO_FD_DEFAULT_READ, nullptr, nullptr, rec_data, rec_event, 1,
                                   (uintptr_t)&pipe_rec),
              0);
    // Fakes an error notification on the queue's thread; it has run by the time on_q returns, so
    // the checks below read its results.
    on_q([&] {
        for (int fd : {sv[0], pfd[0]}) {
            struct file_obj *f = fget(fd);
            // The notification key packs the registration's life_id in the high 32 bits and the
            // descriptor number in the low 32, the same layout the reuse test forges.
            uint64_t data = ((uint64_t)f->life_id << 32) | (uint32_t)fd;
            fput(f);
            iofd_test_dispatch(__mpq_this(), data, EPOLLERR);
        }
    });
    // A socket without a pending error still ends, with a fixed code rather than event 0; a descriptor
    // whose error cannot be read ends with the unknown-error code.
    EXPECT_EQ(sock_rec.events, std::vector<int>{-EIO});
    EXPECT_EQ(pipe_rec.events, std::vector<int>{HURO_FD_EV_SOERROR_UNKNOWN});
    // Both error events unregistered and closed their descriptors, so only the peers remain to
    // close.
    EXPECT_FALSE(registered(sv[0]));
    EXPECT_FALSE(registered(pfd[0]));
    close(sv[1]);
    close(pfd[1]);
}

// Checks that an event keyed with an old registration's life_id is dropped after that number was
// closed and registered anew.
TEST_F(Iofd, EventOfAClosedDescriptorIsSkippedWhenItsNumberIsReused)
{
    int old_pipe[2], new_pipe[2];
    ASSERT_EQ(pipe(old_pipe), 0);
    ASSERT_EQ(pipe(new_pipe), 0);
    Recorder old_rec, new_rec;
    // Everything runs on the queue's thread, so the dispatches below are the only ones that happen
    // while it runs.
    on_q([&] {
        int fd = old_pipe[0];
        ASSERT_EQ(huro_mpq_add_fd(fd, 1024, HURO_FD_DEFAULT_READ, nullptr, nullptr, rec_data, rec_event, 1,
                                  (uintptr_t)&old_rec),
                  0);
        struct file_obj *f = fget(fd);
        // Kept so a notification for the closed registration can be forged below.
        uint32_t old_life = f->life_id;
        fput(f);
        ASSERT_EQ(huro_close(fd), 0);
        // The next descriptor gets the same number.
        ASSERT_EQ(dup2(new_pipe[0], fd), fd);
        // The read end now lives only under fd.
        close(new_pipe[0]);
        ASSERT_EQ(huro_mpq_add_fd(fd, 1024, HURO_FD_DEFAULT_READ, nullptr, nullptr, rec_data, rec_event, 1,
                                  (uintptr_t)&new_rec),
                  0);
        f = fget(fd);
        uint32_t new_life = f->life_id;
        fput(f);
        EXPECT_GT(new_life, old_life);
        // Gives the new descriptor data, so a dispatch that reached it would deliver a packet.
        ASSERT_EQ(write(new_pipe[1], "zz", 2), 2);

        // Stale: old life_id, with readable and hang-up flags. It must deliver nothing and close
        // nothing.
        iofd_test_dispatch(__mpq_this(), ((uint64_t)old_life << 32) | (uint32_t)fd, EPOLLIN | EPOLLHUP);
        EXPECT_EQ(new_rec.packet_count(), 0u) << "the stale event reached the new descriptor";
        EXPECT_TRUE(registered(fd)) << "the stale hang-up closed the new descriptor";
        // Same number with the current life_id: "zz" is read as one packet.
        iofd_test_dispatch(__mpq_this(), ((uint64_t)new_life << 32) | (uint32_t)fd, EPOLLIN);
        EXPECT_EQ(new_rec.packet_count(), 1u);
        EXPECT_EQ(old_rec.packet_count(), 0u);
        EXPECT_EQ(huro_close(fd), 0);
    });
    // Both read ends were closed through huro_close, so only the write ends remain.
    close(old_pipe[1]);
    close(new_pipe[1]);
}

TEST_F(Iofd, CloseFromAnotherThreadAndQueueDestructionCloseDescriptors)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Recorder rec;
    ASSERT_EQ(huro_mpq_add_fd_on_q(q, sv[0], 1024, HURO_FD_DEFAULT_READ, nullptr, nullptr, rec_data, rec_event, 1,
                                   (uintptr_t)&rec),
              0);
    // Closed from a thread that is not the queue's.
    std::thread other([&] { EXPECT_EQ(huro_close(sv[0]), 0); });
    other.join();
    EXPECT_FALSE(registered(sv[0]));
    EXPECT_TRUE(rec.events.empty()) << "closing is not an event";
    char c;
    // End of file on the peer shows the socket itself was closed, not only unregistered.
    EXPECT_EQ(read(sv[1], &c, 1), 0) << "the peer sees the close";
    close(sv[1]);

    // A second queue of its own, so that destroying it can be tested while the fixture's queue
    // lives on.
    huro_mpq_t q2 = huro_mpq_create(0, 100, "iofd-test-2", nullptr, nullptr, nullptr);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(huro_mpq_add_fd_on_q(q2, sv[0], 1024, HURO_FD_DEFAULT_READ, nullptr, nullptr, rec_data, rec_event, 1,
                                   (uintptr_t)&rec),
              0);
    // Destroying the queue closes its descriptors, as the EOF read below confirms.
    ASSERT_EQ(huro_mpq_destroy_wait(q2), 0);
    EXPECT_FALSE(registered(sv[0]));
    EXPECT_EQ(read(sv[1], &c, 1), 0);
    close(sv[1]);
}

// A flood on one descriptor cannot keep the rest of its queue waiting: one dispatch delivers at most
// IOFD_READS_PER_DISPATCH datagrams, then the queue's functions and due timers get their turn before the
// rest is read. Every datagram is in the socket before the queue may look at it.
std::atomic<int> g_flood_delivered{0}, g_flood_at_marker{-1}, g_flood_at_timer{-1};

// Records how many datagrams had been delivered when the queued function ran.
void flood_marker(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *)
{
    g_flood_at_marker = g_flood_delivered.load();
}

// The same count taken when the timer fired.
void flood_timer(huro_timer_t, const huro_ts_t *, uintptr_t, uintptr_t *)
{
    g_flood_at_timer = g_flood_delivered.load();
}

void count_packet(void *, size_t, uintptr_t, uintptr_t *)
{
    // fetch_add returns the previous count, so only the first delivery queues the marker and arms
    // the timer.
    if (g_flood_delivered.fetch_add(1) != 0) return;
    // Behind the first delivery: a function queued to this queue and a timer due at once.
    huro_mpq_queue(huro_mpq_this(), -1, -1, "flood_marker", flood_marker, 0);
    // Due at the current tick, so it is already due at the next timer check.
    huro_mpq_set_oneshot_timer(huro_tick_now(), flood_timer, nullptr, 0);
}

TEST_F(Iofd, UdpFloodYieldsToQueuedWorkAndDueTimersAfterEachReadBudget)
{
    int rfd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr = loopback_any();
    socklen_t len = sizeof(addr);
    ASSERT_EQ(bind(rfd, (sockaddr *)&addr, sizeof(addr)), 0);
    ASSERT_EQ(getsockname(rfd, (sockaddr *)&addr, &len), 0);
    // Enlarged so the flood is less likely to overflow the receive buffer; the result is not
    // checked.
    int rcvbuf = 1 << 20;
    setsockopt(rfd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    g_flood_delivered = 0;
    g_flood_at_marker = -1;
    g_flood_at_timer = -1;
    // No event callback and no words: count_packet keeps its state in the globals reset above.
    ASSERT_EQ(huro_mpq_add_fd_on_q(q, rfd, 2048, HURO_FD_DEFAULT_READ, nullptr, nullptr, count_packet, nullptr, 0), 0);

    // Three read budgets' worth of datagrams, so the flood needs several dispatches.
    constexpr int kDatagrams = 3 * IOFD_READS_PER_DISPATCH;
    // Sent from the queue itself, so that it cannot read before all are there.
    on_q([&] {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        char payload[16] = {};
        for (int i = 0; i < kDatagrams; i++)
            ASSERT_EQ(sendto(s, payload, sizeof(payload), 0, (sockaddr *)&addr, sizeof(addr)),
                      (ssize_t)sizeof(payload));
        close(s);
    });
    ASSERT_TRUE(wait_for([] { return g_flood_delivered.load() == kDatagrams && g_flood_at_timer.load() >= 0; }))
        << "delivered " << g_flood_delivered.load();
    // The marker was queued during the first dispatch, so it must run right after that dispatch
    // stops at the budget, with exactly IOFD_READS_PER_DISPATCH delivered.
    EXPECT_EQ(g_flood_at_marker.load(), IOFD_READS_PER_DISPATCH) << "the queued function waited past the budget";
    EXPECT_GE(g_flood_at_timer.load(), g_flood_at_marker.load());
    // The timer must fire before the last datagram is delivered.
    EXPECT_LT(g_flood_at_timer.load(), kDatagrams) << "the due timer waited until the flood was read";
    release(rfd);
}

}  // namespace

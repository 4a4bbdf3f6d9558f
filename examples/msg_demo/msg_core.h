// What msg_file_demo and msg_demo share: the message record, the send-size and rate checks, the 60-slot send
// window driven by the delivery results, and the receiver's order check. No library calls: the programs pass
// the send function in, so the rules can be tested without a network.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace msg_demo {

constexpr uint32_t kIdFileInfo = 0;
constexpr uint32_t kIdReset = 0xFFFFFFFFu;

// Record: u32 msg_id, u16 payload_len, payload, 2 filler bytes (little-endian).
constexpr size_t kHeaderSize = 6;
constexpr size_t kRecordOverhead = 8;

// The library refuses longer messages; S is the payload of one record, so it leaves room for the 8 bytes.
constexpr uint32_t kLibraryMaxMessage = 31744;
constexpr uint32_t kSendSizeMax = kLibraryMaxMessage - kRecordOverhead;
constexpr uint32_t kSendSizeDefault = 10240;
constexpr uint32_t kKbpsDefault = 800;

// The file-info record is built in a buffer of this size: u32 size, the path, its NUL, the filler.
constexpr size_t kFileInfoBufferSize = 1024;
constexpr size_t kFileInfoPathMax = kFileInfoBufferSize - kRecordOverhead - 4;

constexpr int kWindowSlots = 60;
constexpr int kResendPerStep = 3;
constexpr uint64_t kResendAfterMs = 9999;

// Outcome of the send-size and rate checks.
struct rate_check {
    uint32_t send_size = 0;
    uint32_t kbps = 0;
    bool size_defaulted = false;  // S was 0 or above the library's limit: 10240
    bool size_capped = false;     // S left no room for the record's 8 bytes: kSendSizeMax
    bool kbps_defaulted = false;  // K was outside its bounds: (S x 80) >> 10
    uint32_t kbps_low = 0, kbps_high = 0;
    bool zero_rate = false;       // K gives less than one message a second: refused
    uint32_t interval_us = 0;     // 1000000 / rate, when the rate is not zero
};

rate_check check_rate(uint32_t send_size, uint32_t kbps);

// Messages a second for S and K: K x 1000 / (S x 8), in 64 bits.
uint64_t message_rate(uint32_t send_size, uint32_t kbps);

// A record of `payload_len` payload bytes (filler zero) into `out` (payload_len + 8 bytes).
void put_header(uint8_t *out, uint32_t msg_id, uint16_t payload_len);

// A received record: true when it holds the 6-byte header and the payload that its header announces.
struct record_view {
    uint32_t msg_id = 0;
    uint16_t payload_len = 0;
    const uint8_t *payload = nullptr;
};
bool parse_record(const void *data, size_t len, record_view *out);

// File info: the file size and the send-file path (its NUL travels as the first filler byte).
// Returns the record length, or 0 when the path does not fit the buffer.
size_t build_file_info(uint8_t *out, size_t out_size, uint32_t file_size, const char *path);
// A file-info payload: the size and the path (at most the payload's bytes, up to a NUL).
bool parse_file_info(const record_view &rec, uint32_t *file_size, std::string *path);

// How many of a received payload's `len` bytes go into the receive file that holds `written` bytes: never past
// the announced size, and without an announcement never past 4 GiB - 1 (sizes travel in 32 bits), so a peer
// cannot grow the file without bound.
size_t receive_write_len(uint64_t written, uint32_t announced, size_t len);

// The send window: a message with id n lives in slot n mod 60 until its RECEIVED result frees it.
class send_window {
public:
    explicit send_window(uint32_t send_size) : send_size_(send_size) {}

    // Takes the slot of the next id and lets `fill` write up to S payload bytes (under the window lock, so a
    // reset cannot interleave with it); `fill` returns the count. full: the slot of the next id is still
    // occupied ("send buf is full"); empty: `fill` gave nothing and the slot is given back.
    enum class take_result { taken, full, empty };
    using fill_fn = std::function<size_t(uint8_t *payload, size_t capacity)>;
    take_result take(const fill_fn &fill, uint32_t *id);

    using send_fn = std::function<int(uint32_t id, const uint8_t *record, size_t len)>;
    using failed_fn = std::function<void(uint32_t id, int result)>;
    // The first send of a taken message, under the lock; a success stores the time. The send's result, or
    // 1 when a reset has freed the message meanwhile (nothing sent).
    int send_new(uint32_t id, uint64_t now_ms, const send_fn &send);

    // The resend pass: sends again (through `send`, which returns the library result) up to three messages
    // that were never sent successfully or not RECEIVED for ten seconds; stops at the first failure.
    // Returns the number of messages sent or tried.
    int resend(uint64_t now_ms, const send_fn &send, const failed_fn &failed = nullptr);

    // A delivery result. True when the window changed.
    bool on_result(uint32_t id, int state);
    // The peer's reset request: every slot freed and the ids back to 0; `also` runs under the same lock
    // (msg_file_demo rewinds its send file there).
    void reset(const std::function<void()> &also = nullptr);

    int pending() const;
    int32_t lowest() const;
    int32_t highest() const;
    int32_t last_id() const;
    int slot_state(uint32_t id) const;

private:
    struct slot {
        std::unique_ptr<uint8_t[]> buf;
        int32_t state = -1;
        uint64_t last_send_ms = 0;
        uint32_t id = 0;
    };
    slot &slot_of(uint32_t id) { return slots_[id % kWindowSlots]; }
    bool in_range(uint32_t id) const;
    void free_slot(slot &s);

    const uint32_t send_size_;
    mutable std::mutex lock_;
    int32_t last_id_ = 0;
    int32_t pending_ = 0;
    int32_t lowest_ = 0;
    int32_t highest_ = 0;
    slot slots_[kWindowSlots];
};

// The receiver's order check against the expected id (1 at start).
enum class order { accept, duplicate, gap };
class order_check {
public:
    // accept: the expected id moves on; gap: it goes back to 1 (the reset request follows).
    order check(uint32_t id);
    uint32_t expected() const { return expected_.load(); }
    void restart() { expected_.store(1); }

private:
    std::atomic<uint32_t> expected_{1};
};

// Lets a line through at most once per interval: what a third party can make the program log (one line per
// message it sends) cannot flood the log. allow() says whether to log now and, when so, how many lines were held
// back since the last one logged. Any thread.
class log_limiter {
public:
    explicit log_limiter(uint64_t interval_ms) : interval_ms_(interval_ms) {}
    bool allow(uint64_t now_ms, uint64_t *held_back);

private:
    const uint64_t interval_ms_;
    std::mutex lock_;
    bool logged_ = false;
    uint64_t last_ms_ = 0;
    uint64_t held_back_ = 0;
};

// The receive side of msg_file_demo. A transfer begins only with a file-info record and is written into a fresh
// part file, "<receive path>.part", which becomes the receive file when the announced size has arrived; a
// completed file is never written again. Data after a complete file is dropped (a message 1 sent again after
// it must not start it over); data before any file info asks for the restart. The same file info again while
// its transfer runs is the sender announcing until its result comes back, and changes nothing; after a gap the
// transfer waits for the sender's restart, which announces the file again. A part file that cannot be created or
// written fails the receiver for good: the program ends on it, and announcements still queued behind the failure
// must not start a transfer it would leave behind. Callback thread only.
class file_receiver {
public:
    explicit file_receiver(std::string recv_path);
    ~file_receiver();
    file_receiver(const file_receiver &) = delete;
    file_receiver &operator=(const file_receiver &) = delete;

    // Creates (or empties) the receive file, as the program does at start. False when it cannot be written.
    bool open();

    // failed: the receiver failed earlier; nothing starts.
    enum class info_result { started, repeated, create_failed, failed };
    info_result on_file_info(uint32_t size, const std::string &path);

    // no_transfer: the transfer is complete (or failed): dropped. gap: the transfer now waits for the sender to
    // start again (the caller sends the reset request); so does data before any file info. completed: the last
    // bytes arrived and the part file became the receive file. write_failed: the receiver fails, its part file
    // removed unless part_left().
    enum class data_result { accepted, completed, duplicate, gap, no_transfer, write_failed };
    data_result on_data(const record_view &rec);

    // The errno of the failure (create_failed or write_failed), for the program's message.
    int error() const { return error_; }
    // The failure left the part file under its name: it could not be removed, or it was there before this receiver
    // took it over (only what the receiver created is removed).
    bool part_left() const { return part_left_; }

    uint32_t expected() const { return order_.expected(); }
    uint32_t announced() const { return announced_; }
    uint64_t written() const { return written_; }
    bool receiving() const { return state_ == state::receiving; }
    const std::string &part_path() const { return part_path_; }

private:
    // fresh: no transfer yet. Data then is a transfer whose file info this program never saw (it started, or
    // started again, while the sender was sending): it asks for the restart rather than stay silent while the
    // sender finishes as if delivered.
    enum class state { fresh, idle, receiving, awaiting_restart, failed };
    FILE *open_part();
    bool remove_part();
    bool discard_part();

    const std::string recv_path_;
    const std::string part_path_;
    FILE *part_ = nullptr;
    // What the part file is: made by this receiver (O_EXCL) or taken over from an earlier run, and its identity,
    // so that only a file this receiver made, still under the name, is removed.
    bool part_made_ = false;
    dev_t part_dev_ = 0;
    ino_t part_ino_ = 0;
    bool part_left_ = false;
    state state_ = state::fresh;
    order_check order_;
    uint32_t announced_ = 0;
    std::string announced_path_;
    uint64_t written_ = 0;
    int error_ = 0;
};

}  // namespace msg_demo

// What rdt_file_demo and rdt_file_demo_multi share: the start and end records, how a received message is
// classified, the receive file (a plain base name in the working directory, written as "recv_<name>.part" and
// renamed only when the MD5 matches), the send steps of one transfer and the progress lines. The library's
// send and status calls are passed in, so the rules can be tested without a network.
#pragma once

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <string>

#include "md5.h"

namespace rdt_demo {

constexpr size_t kChunkSize = 1024;
constexpr unsigned kMaxTokens = 8;
constexpr size_t kNameMax = 127;
constexpr size_t kMd5Hex = 32;
// Sizes travel as 32-bit signed numbers.
constexpr int64_t kMaxFileSize = 0x7FFFFFFF;
constexpr char kEndRecord[] = "{\"eof\": true}";
constexpr size_t kEndRecordLen = sizeof(kEndRecord);  // its NUL travels too: 14

// Chunks a second for K kbit/s: (K x 1024 / 8) / 1024, and its interval in µs; 0 when K is below 8 (no whole
// chunk a second).
uint32_t chunk_interval_us(uint32_t kbps);

// 16 digest bytes as 32 lowercase hex digits and a NUL.
void md5_hex_transfer(const uint8_t digest[16], char out[33]);
bool is_md5_hex(const char *text);

// The last path component ("./sub/data.bin" gives "data.bin").
std::string base_name(const std::string &path);
// A plain base name that can safely follow "recv_": not empty, at most 127 characters, no "/", no "..", no
// control characters.
bool name_acceptable(const char *name);
// A name the start record can carry as it is: acceptable, and without the quote or backslash that would
// change the record's JSON (the receiver takes the name's text unescaped).
bool name_announceable(const char *name);

// The start record's text and its NUL into `out`; the length to send, or 0 when it does not fit.
size_t build_start_record(char *out, size_t capacity, const char *name, int64_t size, const char *md5);

struct start_record {
    char name[kNameMax + 1] = {0};
    char md5[kMd5Hex + 1] = {0};
    int64_t size = 0;
    bool values_ok = true;  // false: a name or md5 longer than its field, or a size that is not 0..2^31-1
};

enum class msg_kind { start, end, chunk };
struct classification {
    msg_kind kind = msg_kind::chunk;
    bool unexpected_start = false;  // began like a start record but broke its rules
    bool unexpected_end = false;
    start_record start;
};

// The state of the receive side that classification needs.
struct recv_view {
    bool open = false;
    int64_t received = 0;
    int64_t size = 0;
};
// A message of exactly 1024 bytes, or one that fits the open transfer as a chunk (1024 bytes or its exact
// remainder), is data and never tokenised; anything else is tokenised with at most 8 tokens.
classification classify(const void *data, size_t len, const recv_view &recv);

// Progress lines of one direction for one peer (uid 0: no peer in the line).
struct progress {
    uint64_t last_ms = 0;
    int64_t last_bytes = 0;
};
void print_progress(bool send, uint32_t uid, progress *p, int64_t done, int64_t size, bool finished,
                    uint64_t start_ms, uint64_t end_ms);

// One peer's incoming file.
class receiver {
public:
    explicit receiver(int dir_fd = AT_FDCWD) : dir_fd_(dir_fd) {}
    ~receiver() { drop(); }
    receiver(const receiver &) = delete;
    receiver &operator=(const receiver &) = delete;

    // busy: another transfer (another receiver, in this program or another) is writing the same part file.
    enum class start_result { opened, bad_name, bad_values, create_failed, busy };
    // A start record: a transfer still open is abandoned (its part file removed), then "recv_<name>.part" is
    // created and locked until the transfer ends.
    start_result start(const start_record &rec, uint64_t now_ms);
    // A chunk: written up to the announced size. The bytes written, or -1 without an open transfer.
    int64_t chunk(const void *data, size_t len);
    // part_replaced: "recv_<name>.part" no longer names the file written (another transfer renamed its own
    // file onto it); nothing is renamed.
    enum class end_result { not_started, ok, md5_mismatch, write_failed, part_replaced };
    // The end record: "recv_<name>.part" becomes "recv_<name>" only when every announced byte arrived and
    // the MD5 matches; otherwise the part file is removed. `computed` gets the received data's digest.
    end_result end(uint64_t now_ms, char computed[33]);
    // Drops an open transfer and removes its part file: a part file lives only while its transfer runs.
    void drop();

    recv_view view() const { return {fd_ >= 0, received_, size_}; }
    const char *name() const { return name_; }
    const char *md5() const { return md5_; }
    int64_t received() const { return received_; }
    int64_t size() const { return size_; }
    uint64_t start_ms() const { return start_ms_; }
    uint64_t end_ms() const { return end_ms_; }
    std::string part_name() const { return std::string("recv_") + name_ + ".part"; }
    std::string final_name() const { return std::string("recv_") + name_; }
    progress prog;

private:
    bool part_is_ours() const;
    void remove_part();

    int dir_fd_;
    int fd_ = -1;
    char name_[kNameMax + 1] = {0};
    char md5_[kMd5Hex + 1] = {0};
    int64_t size_ = 0;
    int64_t received_ = 0;
    bool write_failed_ = false;
    MD5_CTX ctx_{};
    uint64_t start_ms_ = 0, end_ms_ = 0;
};

// One peer's outgoing file: the start record, the chunks, the end record, then the wait for an empty
// DATA send queue. A refused message is kept and sent again first at the next step.
class sender {
public:
    using send_fn = std::function<int(const void *msg, size_t len)>;
    // The library's DATA send queue size for the peer: 0 and the size, or a negative result.
    using queue_fn = std::function<int(int *data_queue)>;

    ~sender() { drop(); }
    enum class result { running, done, error };
    result step(const std::string &path, uint32_t uid, uint64_t now_ms, const send_fn &send, const queue_fn &queue);
    void drop();
    bool running() const { return fp_ != nullptr; }
    int64_t sent() const { return sent_; }
    int64_t size() const { return size_; }
    progress prog;

private:
    enum pending_kind { kStart = 0, kEnd = 1, kChunk = 2 };
    result begin(const std::string &path, uint64_t now_ms, const send_fn &send);
    void send_end(const send_fn &send);

    FILE *fp_ = nullptr;
    char md5_[kMd5Hex + 1] = {0};
    int64_t size_ = 0;
    int64_t sent_ = 0;
    char buf_[kChunkSize] = {0};
    bool pending_ = false;
    size_t pending_len_ = 0;
    int pending_kind_ = kStart;
    bool end_sent_ = false;
    uint64_t start_ms_ = 0;
};

}  // namespace rdt_demo

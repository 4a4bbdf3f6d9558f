#include "msg_core.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "velmo_rtc_api.h"

namespace msg_demo {

uint64_t message_rate(uint32_t send_size, uint32_t kbps)
{
    if (send_size == 0) return 0;
    return (uint64_t)kbps * 1000u / ((uint64_t)send_size * 8u);
}

rate_check check_rate(uint32_t send_size, uint32_t kbps)
{
    rate_check r;
    r.send_size = send_size;
    r.kbps = kbps;
    if (send_size == 0 || send_size > kLibraryMaxMessage) {
        r.send_size = kSendSizeDefault;
        r.size_defaulted = true;
    } else if (send_size > kSendSizeMax) {
        r.send_size = kSendSizeMax;
        r.size_capped = true;
    }
    const uint64_t s = r.send_size;
    r.kbps_low = (uint32_t)(s >> 7);
    r.kbps_high = (uint32_t)((s * 480u) >> 10);
    if (kbps < r.kbps_low || kbps > r.kbps_high) {
        r.kbps = (uint32_t)((s * 80u) >> 10);
        r.kbps_defaulted = true;
    }
    const uint64_t rate = message_rate(r.send_size, r.kbps);
    if (rate == 0) {
        r.zero_rate = true;
    } else {
        r.interval_us = (uint32_t)(1000000u / rate);
    }
    return r;
}

void put_header(uint8_t *out, uint32_t msg_id, uint16_t payload_len)
{
    out[0] = (uint8_t)msg_id;
    out[1] = (uint8_t)(msg_id >> 8);
    out[2] = (uint8_t)(msg_id >> 16);
    out[3] = (uint8_t)(msg_id >> 24);
    out[4] = (uint8_t)payload_len;
    out[5] = (uint8_t)(payload_len >> 8);
    out[kHeaderSize + payload_len] = 0;
    out[kHeaderSize + payload_len + 1] = 0;
}

bool parse_record(const void *data, size_t len, record_view *out)
{
    if (data == nullptr || len < kHeaderSize) return false;
    const auto *p = static_cast<const uint8_t *>(data);
    const uint32_t id = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    const uint16_t plen = (uint16_t)(p[4] | p[5] << 8);
    if (kHeaderSize + (size_t)plen > len) return false;
    out->msg_id = id;
    out->payload_len = plen;
    out->payload = p + kHeaderSize;
    return true;
}

size_t build_file_info(uint8_t *out, size_t out_size, uint32_t file_size, const char *path)
{
    const size_t path_len = strlen(path);
    if (path_len > kFileInfoPathMax || out_size < kFileInfoBufferSize) return 0;
    const uint16_t plen = (uint16_t)(4 + path_len);
    put_header(out, kIdFileInfo, plen);
    uint8_t *p = out + kHeaderSize;
    p[0] = (uint8_t)file_size;
    p[1] = (uint8_t)(file_size >> 8);
    p[2] = (uint8_t)(file_size >> 16);
    p[3] = (uint8_t)(file_size >> 24);
    memcpy(p + 4, path, path_len);
    return plen + kRecordOverhead;
}

size_t receive_write_len(uint64_t written, uint32_t announced, size_t len)
{
    const uint64_t limit = announced != 0 ? announced : UINT32_MAX;
    if (written >= limit) return 0;
    return (size_t)std::min<uint64_t>(len, limit - written);
}

bool parse_file_info(const record_view &rec, uint32_t *file_size, std::string *path)
{
    if (rec.payload_len < 4) return false;
    const uint8_t *p = rec.payload;
    *file_size = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    const char *text = reinterpret_cast<const char *>(p + 4);
    path->assign(text, strnlen(text, rec.payload_len - 4u));
    return true;
}

bool send_window::in_range(uint32_t id) const
{
    const int32_t sid = (int32_t)id;
    return pending_ > 0 && sid - lowest_ >= 0 && highest_ - sid >= 0;
}

void send_window::free_slot(slot &s)
{
    s.buf.reset();
    s.state = -1;
    s.last_send_ms = 0;
    s.id = 0;
}

send_window::take_result send_window::take(const fill_fn &fill, uint32_t *id)
{
    std::lock_guard<std::mutex> g(lock_);
    const uint32_t next = (uint32_t)last_id_ + 1;
    slot &s = slot_of(next);
    if (s.state != -1) return take_result::full;
    auto buf = std::make_unique<uint8_t[]>(send_size_ + kRecordOverhead);
    const size_t n = fill(buf.get() + kHeaderSize, send_size_);
    if (n == 0) return take_result::empty;
    put_header(buf.get(), next, (uint16_t)(n > send_size_ ? send_size_ : n));
    s.buf = std::move(buf);
    s.state = ZYN_MSG_STATE_INIT;
    s.last_send_ms = 0;
    s.id = next;
    if (pending_ == 0) {
        lowest_ = highest_ = (int32_t)next;
    } else {
        if ((int32_t)next - lowest_ < 0) lowest_ = (int32_t)next;
        if ((int32_t)next - highest_ > 0) highest_ = (int32_t)next;
    }
    last_id_ = (int32_t)next;
    ++pending_;
    *id = next;
    return take_result::taken;
}

static size_t record_len(const uint8_t *buf)
{
    return (size_t)(buf[4] | buf[5] << 8) + kRecordOverhead;
}

int send_window::send_new(uint32_t id, uint64_t now_ms, const send_fn &send)
{
    std::lock_guard<std::mutex> g(lock_);
    slot &s = slot_of(id);
    if (s.state == -1 || s.id != id || !s.buf) return 1;
    const int r = send(id, s.buf.get(), record_len(s.buf.get()));
    if (r == 0) s.last_send_ms = now_ms;
    return r;
}

int send_window::resend(uint64_t now_ms, const send_fn &send, const failed_fn &failed)
{
    std::lock_guard<std::mutex> g(lock_);
    if (pending_ == 0) return 0;
    int tried = 0;
    for (int32_t id = lowest_; highest_ - id >= 0 && tried < kResendPerStep; ++id) {
        slot &s = slot_of((uint32_t)id);
        if (s.state == -1 || !s.buf) continue;
        const bool never_sent = s.last_send_ms == 0;
        const bool stale = now_ms - s.last_send_ms > kResendAfterMs && s.state != ZYN_MSG_STATE_RECEIVED;
        if (!never_sent && !stale) continue;
        ++tried;
        const int r = send((uint32_t)id, s.buf.get(), record_len(s.buf.get()));
        if (r != 0) {
            if (failed) failed((uint32_t)id, r);
            break;
        }
        s.last_send_ms = now_ms;
    }
    return tried;
}

bool send_window::on_result(uint32_t id, int state)
{
    std::lock_guard<std::mutex> g(lock_);
    if (!in_range(id)) return false;
    slot &s = slot_of(id);
    if (s.state == -1 || s.id != id) return false;
    if (state != ZYN_MSG_STATE_RECEIVED) {
        if (s.state == state) return false;
        s.state = state;
        return true;
    }
    free_slot(s);
    --pending_;
    const int32_t sid = (int32_t)id;
    if (pending_ == 0) {
        lowest_ = highest_ = 0;
        return true;
    }
    if (sid == lowest_) {
        while (highest_ - lowest_ > 0 && slot_of((uint32_t)lowest_).state == -1) ++lowest_;
    }
    if (sid == highest_) {
        while (highest_ - lowest_ > 0 && slot_of((uint32_t)highest_).state == -1) --highest_;
    }
    return true;
}

void send_window::reset(const std::function<void()> &also)
{
    std::lock_guard<std::mutex> g(lock_);
    for (auto &s : slots_) free_slot(s);
    last_id_ = pending_ = lowest_ = highest_ = 0;
    if (also) also();
}

int send_window::pending() const
{
    std::lock_guard<std::mutex> g(lock_);
    return pending_;
}

int32_t send_window::lowest() const
{
    std::lock_guard<std::mutex> g(lock_);
    return lowest_;
}

int32_t send_window::highest() const
{
    std::lock_guard<std::mutex> g(lock_);
    return highest_;
}

int32_t send_window::last_id() const
{
    std::lock_guard<std::mutex> g(lock_);
    return last_id_;
}

int send_window::slot_state(uint32_t id) const
{
    std::lock_guard<std::mutex> g(lock_);
    const slot &s = slots_[id % kWindowSlots];
    return s.id == id ? s.state : -1;
}

order order_check::check(uint32_t id)
{
    const uint32_t expected = expected_.load();
    if (id == expected) {
        expected_.store(expected + 1);
        return order::accept;
    }
    if ((int32_t)(expected - id) > 0) return order::duplicate;
    expected_.store(1);
    return order::gap;
}

bool log_limiter::allow(uint64_t now_ms, uint64_t *held_back)
{
    std::lock_guard<std::mutex> g(lock_);
    if (logged_ && now_ms - last_ms_ < interval_ms_) {
        held_back_ += 1;
        return false;
    }
    logged_ = true;
    last_ms_ = now_ms;
    if (held_back != nullptr) *held_back = held_back_;
    held_back_ = 0;
    return true;
}

file_receiver::file_receiver(std::string recv_path)
    : recv_path_(std::move(recv_path)), part_path_(recv_path_ + ".part")
{
}

file_receiver::~file_receiver()
{
    if (part_ != nullptr) fclose(part_);
}

bool file_receiver::open()
{
    FILE *f = fopen(recv_path_.c_str(), "w+");
    if (f == nullptr) return false;
    fclose(f);
    return true;
}

// The part file, emptied: never through a symbolic link planted under its name (the peer's data would go into
// the file it points at), and only a regular file (a FIFO would hold the callback thread in the open). It is made
// with O_EXCL so that the receiver knows what it made; a regular file an earlier run left under the name is taken
// over and emptied, but never removed. A failure keeps its errno for the program's message and removes only a
// part file this receiver made (what else holds the name is not touched); part_left() tells when one stays.
FILE *file_receiver::open_part()
{
    const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    part_made_ = true;
    int fd = ::open(part_path_.c_str(), flags | O_CREAT | O_EXCL, 0644);
    if (fd < 0 && errno == EEXIST) {
        part_made_ = false;
        fd = ::open(part_path_.c_str(), flags);
    }
    if (fd < 0) {
        error_ = errno;
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        error_ = errno;
        // Without its identity the file is not removed (the name might hold another by now): it stays.
        part_left_ = true;
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        // Something other than a regular file holds the name (a FIFO with a reader, a device).
        error_ = EEXIST;
        close(fd);
        return nullptr;
    }
    part_dev_ = st.st_dev;
    part_ino_ = st.st_ino;
    FILE *f = ftruncate(fd, 0) == 0 ? fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
        error_ = errno;
        close(fd);
        part_left_ = !remove_part();
    }
    return f;
}

// Removes the part file only when this receiver made it and the name still refers to it. True when no part file
// of this transfer stays under the name.
bool file_receiver::remove_part()
{
    struct stat named {};
    // Without the name's identity nothing is removed.
    if (lstat(part_path_.c_str(), &named) != 0) return errno == ENOENT;
    if (named.st_dev != part_dev_ || named.st_ino != part_ino_) return true;  // another file holds the name now
    return part_made_ && unlink(part_path_.c_str()) == 0;
}

// The transfer in progress ends without a file: its part file goes. False when it stays under its name.
bool file_receiver::discard_part()
{
    if (part_ == nullptr) return true;
    fclose(part_);
    part_ = nullptr;
    return remove_part();
}

file_receiver::info_result file_receiver::on_file_info(uint32_t size, const std::string &path)
{
    if (state_ == state::failed) return info_result::failed;
    if (state_ == state::receiving && size == announced_ && path == announced_path_) return info_result::repeated;
    discard_part();
    state_ = state::idle;
    order_.restart();
    written_ = 0;
    announced_ = size;
    announced_path_ = path;
    part_ = open_part();
    if (part_ == nullptr) {
        state_ = state::failed;
        return info_result::create_failed;
    }
    state_ = state::receiving;
    return info_result::started;
}

file_receiver::data_result file_receiver::on_data(const record_view &rec)
{
    if (state_ == state::idle || state_ == state::failed) return data_result::no_transfer;
    if (state_ == state::fresh) state_ = state::awaiting_restart;
    // Waiting for the sender to start again: what still comes of the old run asks for the restart again, in
    // case the first request was lost.
    if (state_ == state::awaiting_restart) return data_result::gap;
    switch (order_.check(rec.msg_id)) {
    case order::duplicate: return data_result::duplicate;
    case order::gap:
        discard_part();
        state_ = state::awaiting_restart;
        return data_result::gap;
    case order::accept: break;
    }
    const size_t n = receive_write_len(written_, announced_, rec.payload_len);
    // Flushed per message: what the part file holds is what has arrived.
    if (n > 0 && (fwrite(rec.payload, 1, n, part_) != n || fflush(part_) != 0)) {
        error_ = errno;
        part_left_ = !discard_part();
        state_ = state::failed;
        return data_result::write_failed;
    }
    written_ += n;
    if (written_ < announced_) return data_result::accepted;
    const bool closed = fclose(part_) == 0;
    part_ = nullptr;
    if (!closed || rename(part_path_.c_str(), recv_path_.c_str()) != 0) {
        error_ = errno;
        part_left_ = !remove_part();
        state_ = state::failed;
        return data_result::write_failed;
    }
    state_ = state::idle;
    return data_result::completed;
}

}  // namespace msg_demo

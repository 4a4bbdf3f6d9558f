/*
 * Implements the shared transfer rules: sender::step drives one outgoing file, and a receiver
 * writes one incoming file, with classify deciding whether an arriving message is a chunk, a start
 * record or an end record. On the send side, begin hashes the whole file and announces it, step
 * sends 1024-byte chunks, and an end record follows; a refused message stays in buf_ and is sent
 * again first at the next step. On the receive side, start must come before chunk, and end comes
 * last; the part file stays locked from start until end or drop closes it. print_progress keeps
 * per-direction timing in the caller's progress struct.
 */
#include "rdt_core.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "jsmn.h"

namespace rdt_demo {

// The rate is in whole chunks per second, truncated. For 64 kbit/s: 64*1024/8 = 8192 bytes, /1024
// = 8 chunks, so 125000 µs. For 7 kbit/s the rate is 896/1024 = 0, so 0 is returned. Above a
// million chunks a second, the interval rounds to 0 and is raised to 1.
uint32_t chunk_interval_us(uint32_t kbps)
{
    const uint64_t rate = ((uint64_t)kbps * 1024u / 8u) / 1024u;
    if (rate == 0) return 0;
    const uint64_t interval = 1000000u / rate;
    return interval == 0 ? 1 : (uint32_t)interval;
}

void md5_hex_transfer(const uint8_t digest[16], char out[33])
{
    for (int i = 0; i < 16; i++) snprintf(out + 2 * i, 3, "%02x", digest[i]);
    out[32] = '\0';
}

// Upper-case digits pass too. An empty string fails because its length is 0, not 32.
bool is_md5_hex(const char *text)
{
    size_t n = 0;
    for (; text[n] != '\0'; n++) {
        const char c = text[n];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return n == kMd5Hex;
}

std::string base_name(const std::string &path)
{
    // Trailing slashes are trimmed first, so "a/b//" gives "b". A lone "/" is kept whole by the
    // size guard, and then gives an empty name.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool name_acceptable(const char *name)
{
    // The scan is bounded at 128 bytes, so a longer name is rejected without reading to its end.
    // ".." is refused anywhere in the name, "a..b" included.
    const size_t n = strnlen(name, kNameMax + 1);
    if (n == 0 || n > kNameMax) return false;
    if (strstr(name, "..") != nullptr) return false;
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = (unsigned char)name[i];
        if (c == '/' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

bool name_announceable(const char *name)
{
    return name_acceptable(name) && strpbrk(name, "\"\\") == nullptr;
}

size_t build_start_record(char *out, size_t capacity, const char *name, int64_t size, const char *md5)
{
    // The record is complete only when snprintf's count fits below capacity. The returned length
    // adds 1, so the NUL is sent along with the text.
    const int n = snprintf(out, capacity, "{\"name\": \"%s\", \"size\": %d, \"md5\": \"%s\"}", name, (int)size, md5);
    if (n < 0 || (size_t)n >= capacity) return 0;
    return (size_t)n + 1;
}

namespace {

// The length is compared before memcmp, so the key "names" does not match "name".
bool token_is(const char *text, const jsmn_token_t &t, const char *word)
{
    const size_t n = strlen(word);
    return t.kind == JSMN_STRING && (size_t)(t.end - t.start) == n && memcmp(text + t.start, word, n) == 0;
}

// A value token's text into a field of `capacity` bytes; false when it does not fit.
bool copy_value(const char *text, const jsmn_token_t *t, char *out, size_t capacity)
{
    // A key with no value token leaves an empty field and still counts as valid.
    out[0] = '\0';
    if (t == nullptr) return true;
    const size_t n = (size_t)(t->end - t->start);
    if (n >= capacity) return false;
    memcpy(out, text + t->start, n);
    out[n] = '\0';
    return true;
}

// A missing value gives size 0. An empty value, non-digits, trailing text, a negative number or
// more than kMaxFileSize fails. The 24-byte buffer rejects values of 24 characters or more.
bool parse_size(const char *text, const jsmn_token_t *t, int64_t *size)
{
    *size = 0;
    if (t == nullptr) return true;
    char digits[24];
    if (!copy_value(text, t, digits, sizeof(digits)) || digits[0] == '\0') return false;
    errno = 0;
    char *end = nullptr;
    const long long v = strtoll(digits, &end, 10);
    if (errno != 0 || end == digits || *end != '\0' || v < 0 || v > kMaxFileSize) return false;
    *size = v;
    return true;
}

}  // namespace

classification classify(const void *data, size_t len, const recv_view &recv)
{
    classification c;
    // For example, with a 2500-byte transfer and 2048 bytes received, a 452-byte message is data
    // even if its text looks like JSON. Only messages that fit neither case reach the tokeniser.
    if (recv.open && len <= (uint64_t)(recv.size - recv.received) &&
        (len == kChunkSize || recv.received + (int64_t)len == recv.size))
        return c;
    if (len == kChunkSize) return c;

    const char *text = static_cast<const char *>(data);
    jsmn_state_t state;
    jsmn_token_t tokens[kMaxTokens];
    jsmn_init(&state);
    const int n = jsmn_parse(&state, text, len, tokens, kMaxTokens);
    // The default kind is chunk, so unparsable text, or an object whose first key is neither
    // "name" nor "eof", is returned as a chunk.
    if (n < 2 || tokens[0].kind != JSMN_OBJECT) return c;

    if (token_is(text, tokens[1], "name")) {
        start_record &s = c.start;
        // Keys sit at odd token indexes and values follow them. Up to eight tokens allow the
        // object plus three key/value pairs. A repeated key simply overwrites the field again.
        for (int i = 1; i < n; i += 2) {
            const jsmn_token_t *value = i + 1 < n ? &tokens[i + 1] : nullptr;
            if (token_is(text, tokens[i], "name")) {
                s.values_ok &= copy_value(text, value, s.name, sizeof(s.name));
            } else if (token_is(text, tokens[i], "size")) {
                s.values_ok &= parse_size(text, value, &s.size);
            } else if (token_is(text, tokens[i], "md5")) {
                s.values_ok &= copy_value(text, value, s.md5, sizeof(s.md5));
            } else {
                // The partly filled record is cleared, so a caller never sees values from a
                // rejected start.
                c.unexpected_start = true;
                c.start = start_record{};
                return c;
            }
        }
        c.kind = msg_kind::start;
        return c;
    }
    if (token_is(text, tokens[1], "eof")) {
        // The first key was checked at index 1, so scanning starts at the next key, index 3.
        for (int i = 3; i < n; i += 2) {
            if (!token_is(text, tokens[i], "eof")) {
                c.unexpected_end = true;
                return c;
            }
        }
        c.kind = msg_kind::end;
    }
    return c;
}

void print_progress(bool send, uint32_t uid, progress *p, int64_t done, int64_t size, bool finished,
                    uint64_t start_ms, uint64_t end_ms)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const uint64_t now_ms = (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
    // Lines are printed at most once a second, except for the final line, which is always printed.
    if (!finished && now_ms - p->last_ms < 1000) return;
    uint64_t elapsed = now_ms - p->last_ms;
    if (elapsed == 0) elapsed = 1;
    const double percent = size > 0 ? (double)done * 100.0 / (double)size : 100.0;
    // Bytes*8 per millisecond equals kbit/s. For example, 12800 bytes in 1000 ms gives 102.4 kbps.
    // The rate covers only the bytes sent since the last printed line.
    const double kbps = (double)(done - p->last_bytes) * 8.0 / (double)elapsed;
    const char *what = send ? "send progres" : "recv progress";
    if (uid != 0)
        printf("D/ %s [uid-%u] %s=%.2f%% speed=%.2fkbps\n", "[app]", uid, what, percent, kbps);
    else
        printf("D/ %s %s=%.2f%% speed=%.2fkbps\n", "[app]", what, percent, kbps);
    p->last_ms = now_ms;
    p->last_bytes = done;
    if (!finished) return;
    uint64_t spent = end_ms > start_ms ? end_ms - start_ms : 0;
    // Whole bits per millisecond, truncated. A spent time of 0 is treated as 1 ms.
    const uint64_t avg = (uint64_t)size * 8u / (spent == 0 ? 1 : spent);
    const char *dir = send ? "send" : "recv";
    if (uid != 0)
        printf("D/ %s [uid-%u] %s file successful, total_size=%dKB time_spend=%us avg_kbps=%.2fkbps\n", "[app]", uid,
               dir, (int)(size / 1024), (unsigned)(spent / 1000), (double)avg);
    else
        printf("D/ %s %s file successful, total_size=%dKB time_spend=%us avg_kbps=%.2fkbps\n", "[app]", dir,
               (int)(size / 1024), (unsigned)(spent / 1000), (double)avg);
}

receiver::start_result receiver::start(const start_record &rec, uint64_t now_ms)
{
    // A transfer still open is abandoned: its part file goes, so start records cannot pile files up.
    drop();
    // Values are checked only after drop, so even a rejected start record ends an open transfer.
    if (!rec.values_ok) return start_result::bad_values;
    if (!name_acceptable(rec.name)) return start_result::bad_name;
    // Both arrays have the same sizes as the record's fields, and copy_value left them
    // NUL-terminated.
    memcpy(name_, rec.name, sizeof(name_));
    memcpy(md5_, rec.md5, sizeof(md5_));
    size_ = rec.size;
    received_ = 0;
    write_failed_ = false;
    prog = progress{};
    start_ms_ = now_ms;
    end_ms_ = 0;
    const std::string part = part_name();
    // Two transfers of the same name (two peers of rdt_file_demo_multi, or two programs in one directory)
    // would write into one part file and each pass its MD5 check on what it sent: the part file is locked
    // for the whole transfer, and a second one is refused while it is held.
    for (int attempt = 0; attempt < 3 && fd_ < 0; attempt++) {
        // Non-blocking: a FIFO planted under the name must not hang the callback thread.
        const int fd = openat(dir_fd_, part.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
        // O_NOFOLLOW refuses a symlink planted as the final component, and the S_ISREG check below
        // refuses FIFOs, devices and directories.
        if (fd < 0) return start_result::create_failed;
        struct stat opened, named;
        if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            close(fd);
            return start_result::create_failed;
        }
        // A lock held by another transfer is reported as busy at once; nothing waits for it.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            return start_result::busy;
        }
        // A transfer that finished between the open and the lock has renamed this file to its final name:
        // open the part name again rather than truncate a finished file.
        if (fstatat(dir_fd_, part.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != opened.st_dev ||
            named.st_ino != opened.st_ino) {
            close(fd);
            continue;
        }
        // Truncating only after the lock and the identity check means a file another transfer
        // still holds is never emptied.
        if (ftruncate(fd, 0) != 0) {
            close(fd);
            return start_result::create_failed;
        }
        fd_ = fd;
    }
    // Three opens that each found the name replaced also end as busy.
    if (fd_ < 0) return start_result::busy;
    MD5Init(&ctx_);
    return start_result::opened;
}

int64_t receiver::chunk(const void *data, size_t len)
{
    if (fd_ < 0) return -1;
    const int64_t room = size_ - received_;
    // Bytes beyond the announced size are not written. For example, with size 1500, 1024 received
    // and a 1024-byte message, 476 bytes are written and the transfer is marked failed.
    size_t want = (int64_t)len > room ? (size_t)(room > 0 ? room : 0) : len;
    const auto *p = static_cast<const uint8_t *>(data);
    size_t done = 0;
    while (done < want) {
        const ssize_t w = write(fd_, p + done, want - done);
        if (w < 0 && errno == EINTR) continue;
        // A zero-byte write or any error other than EINTR stops the loop. The shortfall is then
        // recorded below.
        if (w <= 0) break;
        done += (size_t)w;
    }
    // Only bytes that reached the file are hashed, so the digest describes the file's contents.
    if (done > 0) MD5Update(&ctx_, p, (uint32_t)done);
    if (done < want || want < len) write_failed_ = true;
    received_ += (int64_t)done;
    return (int64_t)done;
}

receiver::end_result receiver::end(uint64_t now_ms, char computed[33])
{
    computed[0] = '\0';
    if (fd_ < 0) return end_result::not_started;
    end_ms_ = now_ms;
    uint8_t digest[16];
    MD5Final(&ctx_, digest);
    md5_hex_transfer(digest, computed);
    end_result r = end_result::ok;
    // A size shortfall or write failure is reported ahead of any MD5 result. The MD5 comparison
    // ignores letter case.
    if (write_failed_ || received_ != size_) {
        r = end_result::write_failed;
    } else if (!is_md5_hex(md5_) || strncasecmp(md5_, computed, kMd5Hex) != 0) {
        r = end_result::md5_mismatch;
    }
    if (r != end_result::ok) {
        remove_part();  // a failed transfer leaves no file behind
    } else if (!part_is_ours()) {
        // Renamed only while the name is still this transfer's file (a finished "<name>.part" transfer renames
        // its file onto it, and the checked data would be lost behind another file's name); the lock is still
        // held, so no other transfer can have opened the name meanwhile.
        r = end_result::part_replaced;
    } else if (renameat(dir_fd_, part_name().c_str(), dir_fd_, final_name().c_str()) != 0) {
        r = end_result::write_failed;
    }
    // Closing the descriptor releases the flock.
    close(fd_);
    fd_ = -1;
    return r;
}

bool receiver::part_is_ours() const
{
    struct stat mine, named;
    // Both stats must succeed and match device and inode. fstatat does not follow a symlink at the
    // name.
    return fd_ >= 0 && fstat(fd_, &mine) == 0 && fstatat(dir_fd_, part_name().c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

// Only while the name still refers to the file written: another transfer may have renamed its own file onto it.
void receiver::remove_part()
{
    if (part_is_ours()) unlinkat(dir_fd_, part_name().c_str(), 0);
}

void receiver::drop()
{
    if (fd_ < 0) return;
    // The part file is removed before close, because part_is_ours needs the open descriptor.
    remove_part();
    close(fd_);
    fd_ = -1;
}

void sender::drop()
{
    if (fp_ != nullptr) fclose(fp_);
    fp_ = nullptr;
    size_ = sent_ = 0;
    pending_ = false;
    pending_len_ = 0;
    end_sent_ = false;
    md5_[0] = '\0';
}

sender::result sender::begin(const std::string &path, uint64_t now_ms, const send_fn &send)
{
    drop();
    prog = progress{};
    fp_ = fopen(path.c_str(), "rb");
    if (fp_ == nullptr) {
        printf("E/ can not open send file %s\n", path.c_str());
        return result::error;
    }
    // If seeking or ftello fails, the result is -1 and takes the empty-file path below.
    fseeko(fp_, 0, SEEK_END);
    const off_t size = ftello(fp_);
    if (size <= 0 || size > kMaxFileSize) {
        if (size <= 0)
            printf("E/ there is not any data in file %s\n", path.c_str());
        else
            printf("E/ send file %s is 2 GiB or larger\n", path.c_str());
        drop();
        return result::error;
    }
    size_ = size;
    rewind(fp_);
    MD5_CTX ctx;
    MD5Init(&ctx);
    size_t n;
    while ((n = fread(buf_, 1, sizeof(buf_), fp_)) > 0) MD5Update(&ctx, (const uint8_t *)buf_, (uint32_t)n);
    uint8_t digest[16];
    MD5Final(&ctx, digest);
    md5_hex_transfer(digest, md5_);
    rewind(fp_);
    start_ms_ = now_ms;
    // The receiver names its file after the base name only.
    const size_t len = build_start_record(buf_, sizeof(buf_), base_name(path).c_str(), size_, md5_);
    if (len == 0) {
        printf("E/ send file name %s too long\n", path.c_str());
        drop();
        return result::error;
    }
    // A refused start record stays in buf_. step then sees pending_ and returns, and sends it
    // again at the next call.
    if (send(buf_, len) != 0) {
        pending_ = true;
        pending_kind_ = kStart;
        pending_len_ = len;
        printf("D/ %s send start file failed\n", "[app]");
        return result::running;
    }
    printf("D/ %s send start file: %s\n", "[app]", buf_);
    return result::running;
}

void sender::send_end(const send_fn &send)
{
    // The copy includes the NUL, so the receiver gets the same 14 bytes classify expects.
    memcpy(buf_, kEndRecord, kEndRecordLen);
    if (send(buf_, kEndRecordLen) != 0) {
        pending_ = true;
        pending_kind_ = kEnd;
        pending_len_ = kEndRecordLen;
        printf("D/ %s send end package failed\n", "[app]");
        return;
    }
    end_sent_ = true;
    printf("D/ %s send end package: %s\n", "[app]", buf_);
}

sender::result sender::step(const std::string &path, uint32_t uid, uint64_t now_ms, const send_fn &send,
                            const queue_fn &queue)
{
    if (fp_ == nullptr) {
        const result r = begin(path, now_ms, send);
        // A fresh transfer stops here only on error or a refused start record. Otherwise the first
        // chunk goes out in this same call.
        if (r != result::running || pending_) return r;
    } else if (pending_) {
        // buf_ still holds the refused message, so it is resent as it was, without reading the
        // file again.
        if (send(buf_, pending_len_) != 0) return result::running;
        pending_ = false;
        if (pending_kind_ == kEnd) {
            end_sent_ = true;
            printf("D/ %s send end package: %s\n", "[app]", buf_);
            return result::running;
        }
        // A resent chunk is counted only now that it has been accepted. A resent start record
        // falls through to the first chunk.
        if (pending_kind_ == kChunk) sent_ += (int64_t)pending_len_;
    }

    if (sent_ == size_) {
        // The end record follows the last chunk also when the size is a multiple of 1024.
        if (!end_sent_) {
            send_end(send);
            return result::running;
        }
        int data_queue = -1;
        // done is returned only once the library reports an empty DATA queue. A negative status
        // keeps the sender running.
        if (queue(&data_queue) != 0 || data_queue != 0) return result::running;
        print_progress(true, uid, &prog, sent_, size_, true, start_ms_, now_ms);
        drop();
        return result::done;
    }

    const int64_t left = size_ - sent_;
    // For example, a 2500-byte file goes out as 1024, 1024 and 452 bytes. The last piece is the
    // exact remainder that classify takes as data.
    const size_t want = left < (int64_t)kChunkSize ? (size_t)left : kChunkSize;
    const size_t n = fread(buf_, 1, want, fp_);
    if (n != want) {
        printf("E/ read send file %s failed\n", path.c_str());
        drop();
        return result::error;
    }
    // A refused chunk leaves sent_ unchanged. The file position has already advanced past the
    // chunk, and buf_ keeps its bytes for the resend.
    if (send(buf_, n) != 0) {
        pending_ = true;
        pending_kind_ = kChunk;
        pending_len_ = n;
    } else {
        sent_ += (int64_t)n;
        if (sent_ == size_) send_end(send);
    }
    print_progress(true, uid, &prog, sent_, size_, false, start_ms_, now_ms);
    return result::running;
}

}  // namespace rdt_demo

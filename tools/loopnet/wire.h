// The servers' wire encoding, written apart from the kit's own marshaller so that a shared mistake
// cannot hide: little-endian integers without padding, strings and byte strings as a u16 count then the
// bytes, arrays as a u16 count then the elements. A record lists its fields once, in wire order, in a
// `fields(io)` member; the same list drives encoding and decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace loopnet {

using bytes = std::vector<uint8_t>;

class writer {
public:
    void operator()(uint8_t v) { out_.push_back(v); }
    void operator()(uint16_t v) { put_le(v, 2); }
    void operator()(uint32_t v) { put_le(v, 4); }
    void operator()(int32_t v) { put_le(static_cast<uint32_t>(v), 4); }
    void operator()(uint64_t v) { put_le(v, 8); }
    // Strings and byte strings alike: a u16 count and the bytes; longer ones are cut at the count's limit
    // and flag the writer as failed.
    void operator()(const std::string &s)
    {
        size_t n = s.size();
        if (n > 0xFFFF) {
            failed_ = true;
            n = 0xFFFF;
        }
        put_le(n, 2);
        out_.insert(out_.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
    }
    template <class T>
    void operator()(const std::vector<T> &v)
    {
        if (v.size() > 0xFFFF) failed_ = true;
        put_le(v.size() & 0xFFFF, 2);
        for (size_t i = 0; i < v.size() && i < 0xFFFF; i++) (*this)(v[i]);
    }
    template <class T>
        requires std::is_class_v<T>
    void operator()(const T &rec)
    {
        const_cast<T &>(rec).fields(*this);
    }

    void raw(const uint8_t *p, size_t n) { out_.insert(out_.end(), p, p + n); }
    bool failed() const { return failed_; }
    bytes &out() { return out_; }

private:
    void put_le(uint64_t v, int n)
    {
        for (int i = 0; i < n; i++) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    bytes out_;
    bool failed_ = false;
};

// Every read is bounds-checked; once one fails, the reader stays failed and later reads give zeros.
class reader {
public:
    reader(const uint8_t *p, size_t n) : p_(p), n_(n) {}

    void operator()(uint8_t &v) { v = static_cast<uint8_t>(get_le(1)); }
    void operator()(uint16_t &v) { v = static_cast<uint16_t>(get_le(2)); }
    void operator()(uint32_t &v) { v = static_cast<uint32_t>(get_le(4)); }
    void operator()(int32_t &v) { v = static_cast<int32_t>(static_cast<uint32_t>(get_le(4))); }
    void operator()(uint64_t &v) { v = get_le(8); }
    void operator()(std::string &s)
    {
        size_t n = static_cast<size_t>(get_le(2));
        if (!take(n)) return;
        s.assign(reinterpret_cast<const char *>(p_ + pos_ - n), n);
    }
    template <class T>
    void operator()(std::vector<T> &v)
    {
        size_t count = static_cast<size_t>(get_le(2));
        v.clear();
        // Each element takes at least one byte: a count beyond what is left cannot be honest.
        if (!ok_ || count > n_ - pos_) {
            if (count) ok_ = false;
            return;
        }
        v.resize(count);
        for (auto &e : v) (*this)(e);
    }
    template <class T>
        requires std::is_class_v<T>
    void operator()(T &rec)
    {
        rec.fields(*this);
    }

    bool ok() const { return ok_; }
    // Decoded without error and without bytes left over.
    bool done() const { return ok_ && pos_ == n_; }
    size_t left() const { return ok_ ? n_ - pos_ : 0; }

private:
    bool take(size_t n)
    {
        if (!ok_ || n > n_ - pos_) {
            ok_ = false;
            return false;
        }
        pos_ += n;
        return true;
    }
    uint64_t get_le(int n)
    {
        if (!take(static_cast<size_t>(n))) return 0;
        uint64_t v = 0;
        for (int i = 0; i < n; i++) v |= static_cast<uint64_t>(p_[pos_ - n + i]) << (8 * i);
        return v;
    }
    const uint8_t *p_;
    size_t n_;
    size_t pos_ = 0;
    bool ok_ = true;
};

template <class T>
bytes encode(const T &rec)
{
    writer w;
    w(rec);
    return std::move(w.out());
}

// The record, when the bytes hold exactly one.
template <class T>
std::optional<T> decode(const uint8_t *p, size_t n)
{
    T rec{};
    reader r(p, n);
    r(rec);
    if (!r.done()) return std::nullopt;
    return rec;
}

template <class T>
std::optional<T> decode(const bytes &b)
{
    return decode<T>(b.data(), b.size());
}

// The edge frame around every server message: u16 total length (these 6 bytes included), u16 server
// type, u16 URI, body.
constexpr size_t kFrameHeader = 6;
// Datagrams the kit accepts at most; the servers never send larger ones.
constexpr size_t kMaxDatagram = 1472;

struct frame_view {
    uint16_t server_type = 0;
    uint16_t uri = 0;
    const uint8_t *body = nullptr;
    size_t body_len = 0;
};

// The frame, when the datagram is at least a header long and its length field equals its size.
std::optional<frame_view> parse_frame(const uint8_t *p, size_t n);
bytes make_frame(uint16_t server_type, uint16_t uri, const bytes &body);

template <class T>
bytes frame_of(uint16_t server_type, uint16_t uri, const T &rec)
{
    return make_frame(server_type, uri, encode(rec));
}

// Lower-case hex, no separators (log lines and tests).
std::string hex(const uint8_t *p, size_t n);
inline std::string hex(const bytes &b) { return hex(b.data(), b.size()); }

}  // namespace loopnet

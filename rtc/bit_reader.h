// Bounded MSB-first bit reader for parameter-set parsing. Reads past the end yield 0, never touch memory
// outside the buffer, and mark the reader as overrun.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rtc {

class bit_reader {
public:
    bit_reader(const uint8_t *data, size_t size) : data_(data), bits_(size * 8) {}

    bool overrun() const { return overrun_; }
    // Marks the data as malformed; later reads still stay in bounds.
    void fail() { overrun_ = true; }
    size_t bits_left() const { return pos_ < bits_ ? bits_ - pos_ : 0; }

    uint32_t u(unsigned n)
    {
        uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }

    void skip(size_t n)
    {
        if (n > bits_left()) overrun_ = true;
        pos_ = n > bits_left() ? bits_ : pos_ + n;
    }

    // Exp-Golomb ue(v); a code longer than 31 leading zeros is malformed and reads as overrun.
    uint32_t ue()
    {
        unsigned zeros = 0;
        while (bits_left() > 0 && bit() == 0) {
            if (++zeros > 31) {
                overrun_ = true;
                return 0;
            }
        }
        return (uint32_t)(((uint64_t)1 << zeros) - 1 + u(zeros));
    }

    int32_t se()
    {
        uint32_t k = ue();
        return (k & 1) ? (int32_t)((k + 1) / 2) : -(int32_t)(k / 2);
    }

private:
    uint32_t bit()
    {
        if (pos_ >= bits_) {
            overrun_ = true;
            return 0;
        }
        uint32_t b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
        ++pos_;
        return b;
    }

    const uint8_t *data_;
    size_t bits_;
    size_t pos_ = 0;
    bool overrun_ = false;
};

// Copies the RBSP of a NAL unit body (emulation-prevention bytes 00 00 03 -> 00 00) into `out`, at most `cap`
// bytes. Returns the bytes written.
inline size_t nal_to_rbsp(const uint8_t *in, size_t len, uint8_t *out, size_t cap)
{
    size_t n = 0, zeros = 0;
    for (size_t i = 0; i < len && n < cap; ++i) {
        if (zeros >= 2 && in[i] == 0x03) {
            zeros = 0;
            continue;
        }
        zeros = in[i] == 0 ? zeros + 1 : 0;
        out[n++] = in[i];
    }
    return n;
}

// One NAL unit found by an Annex-B scan.
struct nal_span {
    size_t start_offset;          // its start code (the 4-byte form's leading zero included)
    size_t payload_start_offset;  // its header byte
    size_t end;                   // next start code, or the end of the buffer
};

// Finds the next 00 00 01 at or after `from`; returns `size` when there is none.
inline size_t find_start_code(const uint8_t *buf, size_t size, size_t from)
{
    size_t i = from;
    while (i + 3 < size) {
        if (buf[i + 2] > 1)
            i += 3;
        else if (buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 1)
            return i;
        else
            ++i;
    }
    return size;
}

// Calls f(nal_span) for every NAL unit of an Annex-B buffer; f returns false to stop early.
template <typename F>
void for_each_nal(const uint8_t *buf, size_t size, F f)
{
    size_t sc = find_start_code(buf, size, 0);
    while (sc < size) {
        size_t start = (sc > 0 && buf[sc - 1] == 0) ? sc - 1 : sc;
        size_t payload = sc + 3;
        size_t next = find_start_code(buf, size, payload);
        size_t end = next;
        if (next < size && next > payload && buf[next - 1] == 0) end = next - 1;  // next unit's 4-byte code
        if (!f(nal_span{start, payload, end < payload ? payload : end})) return;
        sc = next;
    }
}

}  // namespace rtc

/* Small helpers of the KCP engine tests: an engine whose output is captured, segment building and parsing. */
#ifndef TESTS_RTC_RDT_KCP_FIXTURE_H
#define TESTS_RTC_RDT_KCP_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include "rdt/ikcp.h"

namespace rdt_test {

using Bytes = std::vector<char>;

/* One segment as the wire carries it. */
struct Seg {
    // Byte 0 of the datagram; CapturedKcp sets the engine's version to 1 to match.
    uint8_t version = 1;
    uint8_t type_byte = 0; /* byte 2: msgtype and the retransmission bit */
    uint32_t conv = 0;
    uint8_t cmd = IKCP_CMD_PUSH;
    uint8_t frg = 0;
    uint16_t wnd = 128;
    uint32_t ts = 0;
    uint32_t sn = 0;
    uint32_t una = 0;
    std::string data;
    uint32_t len_field = UINT32_MAX; /* UINT32_MAX: data.size() */
};

// Writes v most significant byte first: 0x01020304 becomes 01 02 03 04.
inline void put32(Bytes &out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

inline Bytes encode(const Seg &s)
{
    Bytes out;
    out.push_back(static_cast<char>(s.version));
    out.push_back(0);
    out.push_back(static_cast<char>(s.type_byte));
    out.push_back(0);
    put32(out, s.conv);
    out.push_back(static_cast<char>(s.cmd));
    out.push_back(static_cast<char>(s.frg));
    out.push_back(static_cast<char>(s.wnd >> 8));
    out.push_back(static_cast<char>(s.wnd));
    put32(out, s.ts);
    put32(out, s.sn);
    put32(out, s.una);
    // Sets the declared length independently of the payload, so tests can build datagrams whose
    // length disagrees with the data.
    put32(out, s.len_field == UINT32_MAX ? static_cast<uint32_t>(s.data.size()) : s.len_field);
    out.insert(out.end(), s.data.begin(), s.data.end());
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline uint32_t get32(const char *p)
{
    // Reads through unsigned char, so bytes of 0x80 and above do not sign-extend into the higher
    // bits.
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

/* Splits a datagram into its segments (the test's own reading of the layout). */
inline std::vector<Seg> decode(const Bytes &d)
{
    std::vector<Seg> out;
    size_t at = 0;
    // A trailing piece shorter than a header is ignored.
    while (at + IKCP_OVERHEAD <= d.size()) {
        const char *p = d.data() + at;
        Seg s;
        s.version = static_cast<uint8_t>(p[0]);
        s.type_byte = static_cast<uint8_t>(p[2]);
        s.conv = get32(p + 4);
        s.cmd = static_cast<uint8_t>(p[8]);
        s.frg = static_cast<uint8_t>(p[9]);
        s.wnd = static_cast<uint16_t>((static_cast<unsigned char>(p[10]) << 8) | static_cast<unsigned char>(p[11]));
        s.ts = get32(p + 12);
        s.sn = get32(p + 16);
        s.una = get32(p + 20);
        const uint32_t len = get32(p + 24);
        // The declared len must fit in the datagram; this reader does not check it.
        s.data.assign(p + IKCP_OVERHEAD, len);
        out.push_back(s);
        at += IKCP_OVERHEAD + len;
    }
    return out;
}

/* An engine whose datagrams are kept in `sent`. */
class CapturedKcp {
public:
    // The object's own address becomes the engine's user pointer, and the output callback uses it
    // to find sent.
    explicit CapturedKcp(uint32_t conv = 0x11223344) : kcp_(ikcp_create(conv, this))
    {
        // A captureless lambda converts to the engine's plain output callback. Returning 0 reports
        // each datagram as delivered.
        kcp_->output = [](const char *buf, int len, ikcpcb *, void *user) {
            static_cast<CapturedKcp *>(user)->sent.emplace_back(buf, buf + len);
            return 0;
        };
        kcp_->version = 1;
    }
    ~CapturedKcp() { ikcp_release(kcp_); }
    // Copying is disabled because the engine holds this address and the destructor releases it; a
    // copy would release the engine twice.
    CapturedKcp(const CapturedKcp &) = delete;
    CapturedKcp &operator=(const CapturedKcp &) = delete;

    ikcpcb *operator->() { return kcp_; }
    ikcpcb *get() { return kcp_; }

    int input(const Bytes &d) { return ikcp_input(kcp_, d.data(), static_cast<long>(d.size())); }
    /* All segments sent since the last call. */
    std::vector<Seg> take()
    {
        std::vector<Seg> out;
        for (const auto &d : sent) {
            auto segs = decode(d);
            out.insert(out.end(), segs.begin(), segs.end());
        }
        sent.clear();
        return out;
    }

    // One entry per datagram, as the engine passed it to output.
    std::vector<Bytes> sent;

private:
    ikcpcb *kcp_;
};

}  // namespace rdt_test

#endif

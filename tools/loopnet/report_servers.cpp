/*
 * Acts as the report servers and keeps the settings for how the access point answers report
 * address requests. A report datagram must state its own length and carry type 4 with qos 21. Its
 * header words and protobuf envelope id are then read, optionally appended as a JSON line to the
 * capture file, and logged. The acknowledgement is the report's first 20 bytes with its own
 * length, changed or withheld by that server's mode. Per-server state lives in a map keyed by
 * server name and is shared by the datagram path and the report-mode command, while report_ap
 * holds the single access-point behaviour that on_ap reads.
 */
#include "report_servers.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <map>

namespace loopnet {

namespace {

constexpr size_t kHeaderLen = 20;  // u16 length and the 18-byte report header
constexpr uint8_t kTypeProtobuf = 4;
constexpr uint8_t kQosHigh = 21;

// Created on first use in ack mode. seen counts each report that passed the length and type
// checks, and only setting ack-after resets it.
struct report_server_state {
    report_mode mode = report_mode::ack;
    uint32_t after = 0;  // ack_after: reports dropped before acknowledging
    uint32_t seen = 0;
};

// Keyed by server name. operator[] on either path creates the entry, so a mode can be set before
// the server's first report arrives.
std::map<std::string, report_server_state> g_servers;
std::string g_capture;

uint32_t u32_at(const uint8_t *p)
{
    uint32_t v = 0;
    memcpy(&v, p, 4);
    return v;  // little-endian hosts only, as the rest of loopnet
}

// Field 1 (the envelope id) of a packed io.velmo.pb.Message; -1 when there is none.
long long envelope_id(const uint8_t *p, size_t n)
{
    // Reads protobuf wire format. Key 8 is field 1 as a varint and is returned as its low 32 bits
    // read signed, so bytes 08 96 01 give 150. Varint and length-delimited fields before it are
    // skipped. Any other wire type, a truncated varint or a length past the end gives -1.
    size_t i = 0;
    auto varint = [&](uint64_t &v) {
        v = 0;
        // At most ten bytes are read, as shift stops at 63. A longer varint, or one cut off by the
        // end of the buffer, yields false.
        for (int shift = 0; shift < 64 && i < n; shift += 7) {
            const uint8_t b = p[i++];
            v |= (uint64_t)(b & 0x7F) << shift;
            if (!(b & 0x80)) return true;
        }
        return false;
    };
    while (i < n) {
        uint64_t key = 0, v = 0;
        if (!varint(key)) return -1;
        if (key == ((1 << 3) | 0)) return varint(v) ? (long long)(int32_t)v : -1;
        if ((key & 7) == 0) {
            if (!varint(v)) return -1;
        } else if ((key & 7) == 2) {
            // v > n - i rejects a length past the buffer without computing i + v.
            if (!varint(v) || v > n - i) return -1;
            i += v;
        } else {
            return -1;
        }
    }
    return -1;
}

std::string addr_of(const sockaddr_in &a)
{
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

const char *mode_text(report_mode m)
{
    switch (m) {
    case report_mode::ack: return "ack";
    case report_mode::drop: return "drop";
    case report_mode::ack_after: return "ack-after";
    case report_mode::bad_type2: return "bad-type2";
    case report_mode::bad_type5: return "bad-type5";
    case report_mode::bad_len: return "bad-len";
    case report_mode::ack_type3: return "ack-type3";
    }
    return "?";
}

bool parse_u32(const std::string &s, uint32_t &v)
{
    char *end = nullptr;
    // Base 0 accepts 0x hex and leading-0 octal, so 0x20 and 32 both give 32. Trailing characters
    // or an empty word fail.
    unsigned long x = strtoul(s.c_str(), &end, 0);
    if (s.empty() || *end || x > 0xFFFFFFFFUL) return false;
    v = (uint32_t)x;
    return true;
}

}  // namespace

report_ap_behaviour &report_ap()
{
    // One process-wide instance, read by every access point and changed only by report-ap.
    static report_ap_behaviour b;
    return b;
}

void set_report_capture(const std::string &path)
{
    g_capture = path;
}

report_outcome on_report_datagram(const std::string &name, const uint8_t *p, size_t n, const sockaddr_in &from,
                                  uint64_t now)
{
    report_outcome out;
    const std::string head = "event report " + name + " from=" + addr_of(from) + " len=" + std::to_string(n) +
                             " at=" + std::to_string(now);
    // The first two bytes state the datagram's own length in host order, so a 28-byte report must
    // begin with 28. Shorter than 20 bytes, or a mismatch, drops it without an ack.
    uint16_t total = 0;
    if (n >= 2) memcpy(&total, p, 2);
    if (n < kHeaderLen || total != n) {
        out.lines.push_back(head + " dropped=badlen");
        return out;
    }
    if (p[2] != kTypeProtobuf || p[3] != kQosHigh) {
        out.lines.push_back(head + " dropped=type" + std::to_string(p[2]) + "/qos" + std::to_string(p[3]));
        return out;
    }
    // The header words sit at offsets 4, 8, 12 and 16, and the envelope starts at byte 20.
    const uint32_t seq = u32_at(p + 4), sent_ts = u32_at(p + 8), vid = u32_at(p + 12), cid = u32_at(p + 16);
    const long long id = envelope_id(p + kHeaderLen, n - kHeaderLen);
    // The capture file is opened and closed for each report, so every line is written out before
    // the next datagram. A failed open skips the capture.
    if (!g_capture.empty()) {
        if (FILE *f = fopen(g_capture.c_str(), "a")) {
            fprintf(f,
                    "{\"arrival_ms\":%llu,\"server\":\"%s\",\"source\":\"%s\",\"seq\":%u,\"sent_ts\":%u,\"vid\":%u,"
                    "\"cid\":%u,\"id\":%lld,\"packet\":\"%s\"}\n",
                    (unsigned long long)now, name.c_str(), addr_of(from).c_str(), seq, sent_ts, vid, cid, id,
                    hex(p, n).c_str());
            fclose(f);
        }
    }
    report_server_state &st = g_servers[name];
    st.seen++;
    // The acknowledgement is the report's own header under a length of its own.
    bytes ack(p, p + kHeaderLen);
    // The ack is always 20 bytes, so its length reads 20 whatever the report's size. The modes
    // below then change one byte or withhold the ack.
    ack[0] = (uint8_t)kHeaderLen;
    ack[1] = 0;
    bool send = true;
    switch (st.mode) {
    case report_mode::ack: break;
    case report_mode::drop: send = false; break;
    // seen already includes this report, so with after 2 the first two reports go unanswered and
    // the third and later are acked.
    case report_mode::ack_after: send = st.seen > st.after; break;
    case report_mode::bad_type2: ack[2] = 2; break;
    case report_mode::bad_type5: ack[2] = 5; break;
    case report_mode::bad_len: ack[0] = (uint8_t)(kHeaderLen + 1); break;
    case report_mode::ack_type3: ack[2] = 3; break;
    }
    out.lines.push_back(head + " seq=" + std::to_string(seq) + " sent_ts=" + std::to_string(sent_ts) +
                        " vid=" + std::to_string(vid) + " cid=" + std::to_string(cid) + " id=" + std::to_string(id) +
                        " payload=" + hex(p + kHeaderLen, n - kHeaderLen) + " mode=" + mode_text(st.mode) +
                        " acked=" + (send ? "1" : "0"));
    // The caller sends the ack from the socket the report came in on.
    if (send) out.ack = std::move(ack);
    return out;
}

std::optional<std::string> on_report_command(const std::vector<std::string> &w)
{
    if (w.empty()) return std::nullopt;
    if (w[0] == "report-mode") {
        if (w.size() < 3) return std::string("want NAME MODE [N]");
        report_server_state &st = g_servers[w[1]];
        const std::string &m = w[2];
        uint32_t n = 0;
        // ack-after needs N as exactly a fourth word and restarts seen, so N counts from this
        // command. Without a valid N it falls through to the error text.
        if (m == "ack") st.mode = report_mode::ack;
        else if (m == "drop") st.mode = report_mode::drop;
        else if (m == "ack-after" && w.size() == 4 && parse_u32(w[3], n)) st.mode = report_mode::ack_after, st.after = n, st.seen = 0;
        else if (m == "bad-type2") st.mode = report_mode::bad_type2;
        else if (m == "bad-type5") st.mode = report_mode::bad_type5;
        else if (m == "bad-len") st.mode = report_mode::bad_len;
        else if (m == "ack-type3") st.mode = report_mode::ack_type3;
        else return std::string("modes: ack drop ack-after N bad-type2 bad-type5 bad-len ack-type3");
        return std::string();
    }
    if (w[0] == "report-ap") {
        uint32_t f = 0;
        // answer restores the defaults, clearing silent and setting flag back to 32. flag F leaves
        // silent as it was.
        if (w.size() == 2 && w[1] == "answer") report_ap() = report_ap_behaviour{};
        else if (w.size() == 2 && w[1] == "silent") report_ap().silent = true;
        else if (w.size() == 3 && w[1] == "flag" && parse_u32(w[2], f)) report_ap().flag = f;
        else return std::string("want answer | silent | flag F");
        return std::string();
    }
    return std::nullopt;
}

}  // namespace loopnet

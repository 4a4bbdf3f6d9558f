/*
 * Exercises the shared network helpers. It covers marshalling a typed record into a caller's fixed
 * buffer behind a six-byte header, checking received frames, masking IP text for logs, reading and
 * comparing socket addresses, the network-type and hex/string helpers, and the transport
 * send-buffer clamp. The _frame helper wraps each marshal call in a user buffer descriptor,
 * captures errno and the written bytes, and asserts that no second buffer was chained behind the
 * caller's. masking_on flips the global log-masking switch for one test and restores it on scope
 * exit, so no test leaks the setting into another. Most cases are driven by tables of rows.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "hex_fixture.h"
#include "huro_mm.h"
#include "net_common.h"
#include "quon/quon_base.h"
#include "rtc_log.h"
#include "transport/rtc_transport.h"

namespace {

// Frames are written into a caller's buffer as the transports do.
struct framed {
    // Return value of netc_marshal_typed_data: the frame length on success, -1 when the frame is
    // refused.
    ssize_t len;
    // errno as read right after the marshal call; it only means something when len is -1.
    int err;
    // Copy of the written frame, filled only when len is positive.
    std::vector<uint8_t> bytes;
};

// Marshals req into a fresh buf_len-byte vector. The default 1472 equals the smallest size
// transport_send_buf_size ever returns.
framed _frame(uint16_t server_type, uint16_t uri, const huro_type_info_t *type, const void *req, size_t buf_len = 1472)
{
    std::vector<uint8_t> buf(buf_len);
    huro_psb_t *psb = huro_alloc_user_psb(nullptr, 0);
    // The marshal call writes into this vector, so its size is the limit that the
    // BodyThatDoesNotFitTheBufferIsRefused rows probe.
    huro_psb_attach_buf(psb, buf.data(), buf.size());
    // Cleared so that a stale errno from an earlier call cannot pass for the marshal's own error.
    errno = 0;
    framed out{netc_marshal_typed_data(psb, server_type, uri, type, "test_record", req), 0, {}};
    out.err = errno;
    // The frame is read back through the descriptor's data pointer before the list is freed.
    if (out.len > 0) out.bytes.assign(huro_psb_data(psb), huro_psb_data(psb) + out.len);
    // A chained buffer would mean the frame spilled past the caller's buffer instead of being
    // refused.
    EXPECT_EQ(nullptr, psb->next) << "no buffer may stay linked behind the caller's";
    huro_free_psb_list(psb);
    return out;
}

// Restoring in the destructor also covers a fatal assertion that leaves the test early.
struct masking_on {
    masking_on(bool on) : was(g_log_desensitize) { g_log_desensitize = on; }
    ~masking_on() { g_log_desensitize = was; }
    bool was;
};

TEST(Frame, EmptyBodyIsSixBytes)
{
    const int nothing = 0;
    // Worked header for an empty body: length 6 as 06 00, server type 0 as 00 00, then uri 0x0203
    // as 03 02. All fields are little-endian and nothing follows them.
    const framed f = _frame(0, 0x0203, &huro_void_type, &nothing);
    ASSERT_EQ(6, f.len);
    EXPECT_EQ("060000000302", velmo_test::to_hex(f.bytes));
}

TEST(Frame, HeaderOfA35ByteBody)
{
    std::vector<uint8_t> body(33);
    for (size_t i = 0; i < body.size(); ++i) body[i] = (uint8_t)i;
    quon_bytes_t bytes{(uint16_t)body.size(), 0, body.data()};  // u16 count + 33 bytes = 35 bytes
    const framed f = _frame(1, 146, &huro_dynamic_bytes_type, &bytes);
    // 6-byte header + 2-byte count + 33 bytes = 41 = 0x29, the first header byte. Server type 1
    // and uri 146 = 0x92 follow, then the count 33 = 0x21 as 21 00.
    ASSERT_EQ(41, f.len);
    EXPECT_EQ(
        "290001009200"
        "2100",
        velmo_test::to_hex(std::vector<uint8_t>(f.bytes.begin(), f.bytes.begin() + 8)));
    EXPECT_EQ(0, memcmp(f.bytes.data() + 8, body.data(), body.size()));
}

TEST(Frame, BodyThatDoesNotFitTheBufferIsRefused)
{
    std::vector<uint8_t> body(2000, 0xab);
    quon_bytes_t bytes{(uint16_t)body.size(), 0, body.data()};
    // (buffer size, body bytes on the wire) -> fits?
    struct row {
        size_t buf;
        bool fits;
    } rows[] = {{1472, false}, {2007, false}, {2008, true}, {51200, true}};
    for (const row &r : rows) {
        const framed f = _frame(0, 7, &huro_dynamic_bytes_type, &bytes, r.buf);
        if (r.fits) {
            EXPECT_EQ(2008, f.len) << r.buf;
        } else {
            EXPECT_EQ(-1, f.len) << r.buf;
            EXPECT_EQ(EMSGSIZE, f.err) << r.buf;
        }
    }
}

TEST(Frame, ReceivedFrameChecks)
{
    struct row {
        const char *hex;
        int result;
        uint16_t server_type, uri;
    } rows[] = {
        {"060000000302", 0, 0, 0x0203},
        {"0700010092"
         "00ff",
         0, 1, 146},
        {"", -1, 0, 0},
        {"06", -1, 0, 0},
        {"0600000003", -1, 0, 0},      // 5 bytes received
        {"050000000302", -2, 0, 0},    // length field under 6
        {"000000000302", -2, 0, 0},    // length 0
        {"070000000302", -2, 0, 0},    // says 7, 6 received
        {"0600000003020a", -2, 0, 0},  // says 6, 7 received
        {"ffff00000302", -2, 0, 0},    // says 65535, 6 received
    };
    // Fewer than 6 received bytes gives -1. A length field below 6, or one that disagrees with the
    // number of bytes received, gives -2.
    for (const row &r : rows) {
        std::vector<uint8_t> bytes;
        // Decodes two hex characters at a time; "" yields an empty buffer.
        for (const char *p = r.hex; p[0] && p[1]; p += 2)
            bytes.push_back((uint8_t)std::stoi(std::string(p, 2), nullptr, 16));
        // Pre-filled with 0xffff so that a passing row proves both fields were written.
        quon_header h{0xffff, 0xffff};
        EXPECT_EQ(r.result, netc_check_frame(bytes.data(), bytes.size(), &h)) << r.hex;
        if (r.result == 0) {
            EXPECT_EQ(r.server_type, h.server_type) << r.hex;
            EXPECT_EQ(r.uri, h.uri) << r.hex;
        }
    }
}

TEST(Masking, Table)
{
    // Masking rule shown by the rows: each character between the first and last separator becomes
    // one star. "168.10" is six characters, so it becomes six stars. With fewer than two
    // separators the input comes back as it is.
    masking_on on(true);
    struct row {
        const char *in;
        const char *masked;
        bool static_buf;
    } rows[] = {
        {"192.168.10.23", "192.******.23", true},
        {"10.0.0.1", "10.***.1", true},
        {"fe80::1:2:3", "fe80:****:3", true},
        {"2001:db8::1", "2001:****:1", true},
        {"a-bc-d", "a-**-d", true},
        {"1..2", "1..2", true},  // adjacent separators: nothing between, still the static buffer
        {"1.2", "1.2", false},
        {"localhost", "localhost", false},
        {"", "", false},
    };
    for (const row &r : rows) {
        const char *out = netc_desensitize_ip_str(r.in);
        EXPECT_STREQ(r.masked, out) << r.in;
        // A pointer other than the input means the text was written to another buffer. "1..2"
        // takes that path although nothing is masked.
        EXPECT_EQ(r.static_buf, out != r.in) << r.in;
        char buf[64];
        strcpy(buf, r.in);
        // Input and output are the same buffer; the in-place variant must give the same text as
        // the returning one.
        netc_desensitize_ip_str_to(buf, buf);
        EXPECT_STREQ(r.masked, buf) << r.in;
    }
    // A null input gives null back, and the in-place variant does nothing with nulls.
    EXPECT_EQ(nullptr, netc_desensitize_ip_str(nullptr));
    netc_desensitize_ip_str_to(nullptr, nullptr);  // nothing happens
}

TEST(Masking, OffReturnsTheSamePointer)
{
    // With masking off, the input pointer comes back unchanged and addresses print in full.
    masking_on off(false);
    const char *ip = "192.168.10.23";
    EXPECT_EQ(ip, netc_desensitize_ip_str(ip));
    huro_sk_addr_t a{};
    // 16 is the size of sockaddr_in; the IPv6 form below returns 28, the size of sockaddr_in6.
    ASSERT_EQ(16, huro_ip_sk_addr_from_string(&a, "192.168.10.23", 8004));
    EXPECT_STREQ("192.168.10.23:8004", netc_get_addr_info(&a));
}

TEST(Addresses, TextPortLengthAndMaskedInfo)
{
    masking_on on(true);
    huro_sk_addr_t v4{}, v6{}, un{};
    ASSERT_EQ(16, huro_ip_sk_addr_from_string(&v4, "10.1.2.3", 443));
    ASSERT_EQ(28, huro_ip_sk_addr_from_string(&v6, "2001:db8::7", 8080));
    // Only the family is set. The helpers answer AF_UNIX with -1, "" or 0 rather than reading its
    // contents.
    un.sa.sa_family = AF_UNIX;
    char buf[64];
    EXPECT_EQ(0, netc_get_addr_str(&v4, buf, sizeof(buf)));
    EXPECT_STREQ("10.1.2.3", buf);
    EXPECT_EQ(-1, netc_get_addr_str(&un, buf, sizeof(buf)));
    EXPECT_STREQ("10.***.3:443", netc_get_addr_info(&v4));
    // IPv6 info joins the masked text and the port with a plain colon, without brackets.
    EXPECT_STREQ("2001:****:7:8080", netc_get_addr_info(&v6));
    EXPECT_STREQ("", netc_get_addr_info(&un));
    EXPECT_STREQ("", netc_get_addr_info(nullptr));
    EXPECT_EQ(443, netc_get_addr_port(&v4));
    EXPECT_EQ(8080, netc_get_addr_port(&v6));
    EXPECT_EQ(0, netc_get_addr_port(&un));
    EXPECT_EQ(16, netc_get_addr_len(AF_INET));
    EXPECT_EQ(28, netc_get_addr_len(AF_INET6));
    EXPECT_EQ(0, netc_get_addr_len(AF_UNIX));
}

TEST(Addresses, SameAddress)
{
    huro_sk_addr_t a{}, b{}, c{}, d{};
    huro_ip_sk_addr_from_string(&a, "fe80::1", 5000);
    b = a;
    b.in6.sin6_scope_id = 3;
    b.in6.sin6_flowinfo = 9;
    huro_ip_sk_addr_from_string(&c, "127.0.0.1", 5000);
    d = c;
    d.in.sin_port = htons(5001);
    // Only family, address and port take part in the comparison, so a different scope id and flow
    // label still match.
    EXPECT_EQ(1, netc_is_same_address(&a, &b));  // scope and flow not compared
    EXPECT_EQ(1, netc_is_same_address(&a, &a));
    // Two nulls count as the same address; one null against a real address does not.
    EXPECT_EQ(1, netc_is_same_address(nullptr, nullptr));
    EXPECT_EQ(0, netc_is_same_address(&a, nullptr));
    EXPECT_EQ(0, netc_is_same_address(&a, &c));
    EXPECT_EQ(0, netc_is_same_address(&c, &d));
}

TEST(Addresses, ByIpPortAndLocalSocketAddress)
{
    huro_sk_addr_t a;
    // Filled with 0x5a so the later check of byte 100 shows that only the sockaddr_in fields were
    // written.
    memset(&a, 0x5a, sizeof(a));
    // The IP is given in host order; the address is stored in network order, as the htonl check
    // confirms.
    const uint32_t ip = 0x7f000001;
    // AF_INET6 is refused by this call.
    EXPECT_EQ(-1, netc_get_addr_by_ip_port(AF_INET6, &ip, 1, &a));
    ASSERT_EQ(0, netc_get_addr_by_ip_port(AF_INET, &ip, 8004, &a));
    EXPECT_EQ(AF_INET, a.sa.sa_family);
    EXPECT_EQ(htonl(0x7f000001), a.in.sin_addr.s_addr);
    EXPECT_EQ(htons(8004), a.in.sin_port);
    EXPECT_EQ(0x5a, a.__storage[100]);  // the rest left alone

    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then reads the chosen port for comparison.
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)));
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    huro_sk_addr_t local;
    // The reported address is all-zero although the socket is bound to loopback, but the port
    // matches getsockname.
    EXPECT_EQ(0, netc_get_sk_addr(AF_INET, fd, &local));
    EXPECT_EQ(AF_INET, local.sa.sa_family);
    EXPECT_EQ(0u, local.in.sin_addr.s_addr);  // bound to 127.0.0.1, reported all-zero
    EXPECT_EQ(sin.sin_port, local.in.sin_port);
    close(fd);
}

TEST(QuonBase, NetworkTypeNames)
{
    static int32_t slot;
    // The hook makes every network-type read and write land in the static slot. service is only a
    // non-null pointer that is handed to it.
    quon_service_network_type_slot = [](struct rtc_service *) { return &slot; };
    auto *service = reinterpret_cast<struct rtc_service *>(&slot);
    struct row {
        int32_t value;
        const char *name;
    } rows[] = {{-1, "NETWORK_UNKOWN"}, {0, "DISCONNECTED"}, {1, "LAN"}, {2, "WIFI"}, {3, "2G"}, {4, "3G"}, {5, "4G"},
                {6, "NETWORK_UNKOWN"}};
    for (const row &r : rows) {
        slot = r.value;
        EXPECT_STREQ(r.name, quon_network_type_2_str(service)) << r.value;
    }
    quon_set_network_type(service, NETWORK_TYPE_WIFI);
    EXPECT_EQ(NETWORK_TYPE_WIFI, quon_get_network_type(service));
    // An out-of-range value is stored as NETWORK_TYPE_UNKNOWN rather than kept.
    quon_set_network_type(service, (network_type_t)9);
    EXPECT_EQ(NETWORK_TYPE_UNKNOWN, quon_get_network_type(service));
    EXPECT_EQ(NETWORK_TYPE_UNKNOWN, quon_get_network_type(nullptr));
    EXPECT_STREQ("NETWORK_UNKOWN", quon_network_type_2_str(nullptr));
    // Cleared so that later tests do not reach this test's static slot.
    quon_service_network_type_slot = nullptr;
}

TEST(QuonBase, HexTextAndStrings)
{
    std::vector<uint8_t> v(120);
    // i*7 mod 256 gives varied bytes; full is the reference hex text of all 120 of them.
    for (size_t i = 0; i < v.size(); ++i) v[i] = (uint8_t)(i * 7);
    std::string full;
    for (uint8_t b : v) {
        char t[3];
        snprintf(t, sizeof(t), "%02x", b);
        full += t;
    }
    quon_bytes_t b49{49, 0, v.data()}, b50{50, 0, v.data()}, b0{0, 0, v.data()};
    // 49 bytes print whole as 98 characters. From 50 bytes on, the text is cut to 48 bytes (96
    // characters) plus "...".
    EXPECT_EQ(full.substr(0, 98), quon_bytes_to_hex_str_impl(&b49));
    EXPECT_EQ(full.substr(0, 96) + "...", quon_bytes_to_hex_str_impl(&b50));
    EXPECT_STREQ("", quon_bytes_to_hex_str_impl(&b0));
    EXPECT_STREQ("", quon_bytes_to_hex_str_impl(nullptr));
    char buf[100];
    quon_bytes_t b100{100, 0, v.data()};
    // The variant that writes into a buffer gives the same 96 characters plus "..." for a 100-byte
    // input.
    quon_bytes_to_hex_str_r_impl(&b100, buf, sizeof(buf));
    EXPECT_EQ(full.substr(0, 96) + "...", std::string(buf));

    char text[] = "hello";
    quon_string_t s{3, 0, text};
    // Only the first three characters, "hel", take part. Against "hez", 'l' is below 'z', so the
    // result is negative.
    EXPECT_GT(0, quon_strcmp_impl(&s, "hez"));
    EXPECT_EQ(0, quon_strcmp_impl(&s, "hel"));
    EXPECT_EQ(0, quon_strcmp_impl(&s, "help"));  // only `count` characters compared
    EXPECT_EQ(0, quon_strcmp_impl(nullptr, nullptr));
    // A non-null string orders after null, and two nulls are equal.
    EXPECT_EQ(1, quon_strcmp_impl(&s, nullptr));
    EXPECT_EQ(-1, quon_strcmp_impl(nullptr, "x"));

    quon_bytes_t owned{};
    // A zero-size allocation is refused with -1.
    EXPECT_EQ(-1, quon_bytes_alloc_impl(&owned, 0));
    ASSERT_EQ(0, quon_bytes_alloc_impl(&owned, 8));
    // The call sets allocated to the requested size and leaves count at 0.
    EXPECT_EQ(8, owned.allocated);
    EXPECT_EQ(0, owned.count);
    // The storage came from the allocation call and is released with huro_free.
    huro_free(owned.values);
}

TEST(Transport, SendBufferClamp)
{
    struct row {
        uint32_t wished, size;
    } rows[] = {{0, 1472},      {1000, 1472},   {1472, 1472},        {32768, 32768},
                {51200, 51200}, {60000, 51200}, {0xffffffffu, 51200}};
    // Clamps the wished size into 1472..51200. Anything below is raised to 1472 and anything above
    // is capped, including 0xffffffff.
    for (const row &r : rows) EXPECT_EQ(r.size, transport_send_buf_size(r.wished)) << r.wished;
}

}  // namespace

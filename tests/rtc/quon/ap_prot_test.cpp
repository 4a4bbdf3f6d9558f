// Access-point records against hand-written fixtures: each fixture decodes to the values its comments
// name, and the same values encode to the fixture's bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hex_fixture.h"
#include "huro_psb.h"
#include "quon/ap_prot.h"
#include "velmo_rtc_api.h"

namespace {

using bytes = std::vector<uint8_t>;

// Ties a record of type T to its type description so that init runs on construction and fini on
// destruction, which releases whatever strings and arrays a test added or a decode filled in; ti
// is declared first because the constructor uses it to initialise rec.
template <typename T>
struct record {
    explicit record(const huro_type_info_t *t) : ti(t) { huro_init_typed_obj(ti, &rec); }
    ~record() { huro_fini_typed_obj(ti, &rec); }
    const huro_type_info_t *ti;
    T rec;
};

// Marshals rec by its type description and returns all output bytes, or an empty vector when
// marshalling fails; the output may run over a chain of buffers linked by next, and each one is
// appended in order.
bytes _encode(const huro_type_info_t *ti, const void *rec)
{
    huro_psb_t *psb = huro_alloc_psb(16);
    bytes out;
    if (huro_marshal(ti, rec, psb) >= 0)
        for (huro_psb_t *b = psb; b != nullptr; b = b->next) out.insert(out.end(), b->data, b->data + b->len);
    huro_free_psb_list(psb);
    return out;
}

// Takes the bytes by value so a 0 can be appended without touching the caller's data; the buffer's
// len is then set back to the real size, so the extra byte is not part of the input. The append
// also gives an empty prefix a real one-byte buffer. The result is what the tests compare with the
// fixture size on success and require to be negative on failure.
ssize_t _decode(const huro_type_info_t *ti, bytes in, void *rec)
{
    const size_t len = in.size();
    in.push_back(0);
    huro_psb_t *psb = huro_alloc_user_psb(in.data(), in.size());
    psb->len = len;
    const ssize_t n = huro_unmarshal(ti, rec, psb);
    huro_free_psb_list(psb);
    return n;
}

// Builds the text from values and count, so it needs no terminator in the stored string.
std::string _str(const quon_string_t &s)
{
    return std::string(static_cast<const char *>(s.values), s.count);
}

void _set(quon_string_t *s, const char *text)
{
    huro_dynamic_string_strcpy(s, text);
}

// Adds the pair to the vector as one element of sizeof p bytes; p itself is never finalised here.
void _add_pair(quon_vector_t *v, uint32_t key, const char *text)
{
    i32_str_pair_t p{};
    p.i32 = key;
    huro_dynamic_string_strcpy(&p.str, text);
    huro_dynamic_array_add_elems(v, &p, sizeof p, 1);
}

// len is set from the address size, so an IPv4 address gives 4 and kIpv6Loopback gives 16; the
// cast narrows it to the 16-bit field.
void _add_addr(quon_vector_t *v, const bytes &ip, uint16_t port, const char *ticket)
{
    ap_addr_info_v2 a{};
    a.len = (uint16_t)ip.size();
    huro_dynamic_bytes_add_data(&a.ip, ip.data(), ip.size());
    a.port = port;
    huro_dynamic_string_strcpy(&a.ticket, ticket);
    huro_dynamic_array_add_elems(v, &a, sizeof a, 1);
}

// The 16-byte IPv6 loopback address ::1.
const bytes kIpv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Encodes first and compares hex strings so that a mismatch shows up as a readable diff; opid is
// never set, and the decode side expects 0 for it.
TEST(ApProt, AddressRequestMatchesItsFixtureBothWays)
{
    const bytes fixture = velmo_test::read_hex_fixture("ap/pgetapaddrsreq8.hex");
    ASSERT_EQ(fixture.size(), 42u);
    record<PGetAPAddrsReq8> in(&PGetAPAddrsReq8_struct_type);
    _set(&in.rec.sid, "s1");
    in.rec.flag = AP_ADDRESS_TYPE_ZYN;
    in.rec.uid = 0x01020304;
    _set(&in.rec.key, "k");
    _set(&in.rec.channel, "room");
    _add_pair(&in.rec.detail, AP_DETAIL_KEY_AREA, "CN,US");
    EXPECT_EQ(velmo_test::to_hex(_encode(in.ti, &in.rec)), velmo_test::to_hex(fixture));

    record<PGetAPAddrsReq8> out(&PGetAPAddrsReq8_struct_type);
    ASSERT_EQ(_decode(out.ti, fixture, &out.rec), 42);
    EXPECT_EQ(_str(out.rec.sid), "s1");
    // AP_ADDRESS_TYPE_ZYN, as set on the encode side, comes back as 128.
    EXPECT_EQ(out.rec.flag, 128u);
    EXPECT_EQ(out.rec.opid, 0u);
    EXPECT_EQ(out.rec.uid, 0x01020304u);
    EXPECT_EQ(_str(out.rec.key), "k");
    EXPECT_EQ(_str(out.rec.channel), "room");
    ASSERT_EQ(out.rec.detail.count, 1);
    const auto *pair = static_cast<const i32_str_pair_t *>(out.rec.detail.values);
    // AP_DETAIL_KEY_AREA, as set on the encode side, comes back as 11.
    EXPECT_EQ(pair->i32, 11u);
    EXPECT_EQ(_str(pair->str), "CN,US");
}

// Decodes first, then rebuilds the same values by hand; code is left at its initial value and must
// match the fixture's 0.
TEST(ApProt, AddressAnswerMatchesItsFixtureBothWays)
{
    const bytes fixture = velmo_test::read_hex_fixture("ap/pgetapaddrsres8.hex");
    ASSERT_EQ(fixture.size(), 84u);
    record<PGetAPAddrsRes8> out(&PGetAPAddrsRes8_struct_type);
    ASSERT_EQ(_decode(out.ti, fixture, &out.rec), 84);
    EXPECT_EQ(out.rec.code, 0u);
    EXPECT_EQ(out.rec.flag, 128u);
    EXPECT_EQ(out.rec.opid, 7u);
    EXPECT_EQ(out.rec.cid, 0x11u);
    EXPECT_EQ(out.rec.uid, 0x22u);
    EXPECT_EQ(out.rec.server_ts, 0x0102030405060708ull);
    EXPECT_EQ(_str(out.rec.cname), "c");
    ASSERT_EQ(out.rec.addresses.count, 2);
    const auto *a = static_cast<const ap_addr_info_v2 *>(out.rec.addresses.values);
    EXPECT_EQ(a[0].len, 4);
    EXPECT_EQ(bytes((uint8_t *)a[0].ip.values, (uint8_t *)a[0].ip.values + a[0].ip.count), (bytes{127, 0, 0, 2}));
    EXPECT_EQ(a[0].port, 25);
    EXPECT_EQ(_str(a[0].ticket), "tk");
    EXPECT_EQ(bytes((uint8_t *)a[1].ip.values, (uint8_t *)a[1].ip.values + a[1].ip.count), kIpv6Loopback);
    EXPECT_EQ(a[1].port, 8000);
    // The second address was added with an empty ticket, so nothing comes back for it.
    EXPECT_EQ(a[1].ticket.count, 0);
    ASSERT_EQ(out.rec.detail.count, 1);
    EXPECT_EQ(_str(static_cast<const i32_str_pair_t *>(out.rec.detail.values)->str), "x");

    record<PGetAPAddrsRes8> in(&PGetAPAddrsRes8_struct_type);
    in.rec.flag = 128;
    in.rec.opid = 7;
    in.rec.cid = 0x11;
    in.rec.uid = 0x22;
    in.rec.server_ts = 0x0102030405060708ull;
    _set(&in.rec.cname, "c");
    _add_addr(&in.rec.addresses, {127, 0, 0, 2}, 25, "tk");
    _add_addr(&in.rec.addresses, kIpv6Loopback, 8000, "");
    _add_pair(&in.rec.detail, 1, "x");
    EXPECT_EQ(velmo_test::to_hex(_encode(in.ti, &in.rec)), velmo_test::to_hex(fixture));
}

TEST(ApProt, RegisterUserNameAnswerMatchesItsFixtureBothWays)
{
    const bytes fixture = velmo_test::read_hex_fixture("ap/pregisterusernameres.hex");
    ASSERT_EQ(fixture.size(), 23u);
    record<PRegisterUserNameRes> out(&PRegisterUserNameRes_struct_type);
    ASSERT_EQ(_decode(out.ti, fixture, &out.rec), 23);
    EXPECT_EQ(out.rec.code, 1u);
    EXPECT_EQ(out.rec.opid, 0xaabbu);
    EXPECT_EQ(out.rec.uid, 9u);
    EXPECT_EQ(_str(out.rec.name), "n");
    EXPECT_EQ(_str(out.rec.appid), "ap");

    record<PRegisterUserNameRes> in(&PRegisterUserNameRes_struct_type);
    in.rec.code = 1;
    in.rec.opid = 0xaabb;
    in.rec.uid = 9;
    _set(&in.rec.name, "n");
    _set(&in.rec.appid, "ap");
    EXPECT_EQ(velmo_test::to_hex(_encode(in.ti, &in.rec)), velmo_test::to_hex(fixture));
}

// code is never set on the encode side, so the fixture must hold 0 there, as the decode checks.
TEST(ApProt, GenericResponseMatchesItsFixtureBothWays)
{
    const bytes fixture = velmo_test::read_hex_fixture("ap/papgenericresponse.hex");
    ASSERT_EQ(fixture.size(), 50u);
    record<PApGenericResponse> out(&PApGenericResponse_struct_type);
    ASSERT_EQ(_decode(out.ti, fixture, &out.rec), 50);
    EXPECT_EQ(out.rec.opid, 1u);
    EXPECT_EQ(out.rec.flag, 2u);
    EXPECT_EQ(out.rec.enter_ts, 3u);
    EXPECT_EQ(out.rec.leave_ts, 4u);
    EXPECT_EQ(out.rec.code, 0u);
    EXPECT_EQ(_str(out.rec.wan_ip), "127.0.0.9");
    EXPECT_EQ(out.rec.response.uri, 300);
    EXPECT_EQ(out.rec.response.body.count, 3);

    record<PApGenericResponse> in(&PApGenericResponse_struct_type);
    in.rec.opid = 1;
    in.rec.flag = 2;
    in.rec.enter_ts = 3;
    in.rec.leave_ts = 4;
    _set(&in.rec.wan_ip, "127.0.0.9");
    in.rec.response.uri = 300;
    const uint8_t body[] = {0xaa, 0xbb, 0xcc};
    huro_dynamic_bytes_add_data(&in.rec.response.body, body, sizeof body);
    EXPECT_EQ(velmo_test::to_hex(_encode(in.ti, &in.rec)), velmo_test::to_hex(fixture));
}

// Every proper prefix of every fixture fails to decode, without a crash or a leak.
TEST(ApProt, TruncatedRecordsFailToDecode)
{
    // size is the byte size of the record type, so one raw buffer of that size can hold any of the
    // four record types.
    struct fixture_case {
        const char *file;
        const huro_type_info_t *ti;
        size_t size;
    };
    const fixture_case cases[] = {
        {"ap/pgetapaddrsreq8.hex", &PGetAPAddrsReq8_struct_type, sizeof(PGetAPAddrsReq8)},
        {"ap/pgetapaddrsres8.hex", &PGetAPAddrsRes8_struct_type, sizeof(PGetAPAddrsRes8)},
        {"ap/pregisterusernameres.hex", &PRegisterUserNameRes_struct_type, sizeof(PRegisterUserNameRes)},
        {"ap/papgenericresponse.hex", &PApGenericResponse_struct_type, sizeof(PApGenericResponse)},
    };
    for (const auto &c : cases) {
        const bytes full = velmo_test::read_hex_fixture(c.file);
        ASSERT_FALSE(full.empty()) << c.file;
        // Tries every length from 0 up to one short of the whole fixture; for the 23-byte fixture
        // that is 23 prefixes.
        for (size_t n = 0; n < full.size(); ++n) {
            std::vector<uint8_t> rec(c.size);
            // Each prefix gets a freshly initialised record, and fini runs even after a failed
            // decode, so anything a partial decode allocated is released.
            huro_init_typed_obj(c.ti, rec.data());
            // The cast to long is there for the iterator arithmetic; the trailing stream items
            // name the file and prefix length of any failure.
            EXPECT_LT(_decode(c.ti, bytes(full.begin(), full.begin() + (long)n), rec.data()), 0) << c.file << " " << n;
            huro_fini_typed_obj(c.ti, rec.data());
        }
    }
}

TEST(ApProt, ResultCodesMapToErrorCodes)
{
    struct code_case {
        uint32_t ap_code;
        int error;
    };
    // Values missing from the table, such as 10000 and 0xffffffff, fall to
    // ERR_LOOKUP_CHANNEL_REJECTED, as does 0; 10009 and 20019 give the same errors as 9 and 19.
    const code_case cases[] = {
        {0, ERR_LOOKUP_CHANNEL_REJECTED},  {1, ERR_LOOKUP_CHANNEL_REJECTED},
        {2, ERR_LOOKUP_CHANNEL_REJECTED},  {4, ERR_LOOKUP_CHANNEL_REJECTED},
        {5, ERR_INVALID_APP_ID},           {6, ERR_LOOKUP_CHANNEL_REJECTED},
        {7, ERR_INVALID_CHANNEL_NAME},     {8, ERR_LOOKUP_CHANNEL_REJECTED},
        {9, ERR_INVALID_TOKEN},            {10, ERR_TOKEN_EXPIRED},
        {11, ERR_INVALID_APP_ID},          {12, ERR_INVALID_TOKEN},
        {13, ERR_TOKEN_EXPIRED},           {14, ERR_LOOKUP_CHANNEL_REJECTED},
        {15, ERR_DYNAMIC_TOKEN_BUT_USE_STATIC_KEY}, {16, ERR_LOOKUP_CHANNEL_REJECTED},
        {18, ERR_LOOKUP_CHANNEL_REJECTED}, {19, ERR_NO_SERVER_RESOURCES},
        {20, ERR_LOOKUP_CHANNEL_REJECTED}, {10009, ERR_INVALID_TOKEN},
        {20019, ERR_NO_SERVER_RESOURCES},  {10000, ERR_LOOKUP_CHANNEL_REJECTED},
        {0xffffffffu, ERR_LOOKUP_CHANNEL_REJECTED},
    };
    for (const auto &c : cases) EXPECT_EQ(ap_res_code_2_velmo_code(c.ap_code), c.error) << c.ap_code;
}

}  // namespace

/*
 * Tests huro marshalling: typed records, described by huro_type_info_t descriptors, are encoded
 * into chains of huro_psb_t buffers and decoded back, and are compared against hex fixtures read
 * from disk. The helpers build chains cut at chosen offsets and flatten them back into one byte
 * vector. RAII holders call huro_init_typed_obj on garbage-filled memory and huro_fini_typed_obj
 * when they leave scope. kGoldens pairs each fixture with a descriptor, a size and a filler, so
 * the table-driven tests run the same checks over every golden. Further tests cover all buffer
 * split points, truncation, refusals and their errno values, allocation bounds, empty fields, a
 * self-referencing descriptor and byte order.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hex_fixture.h"
#include "huro_marshalling.h"
#include "huro_mm.h"
#include "huro_psb.h"
#include "marshal_records.h"

namespace {

using namespace marshal_records;
using Bytes = std::vector<uint8_t>;

// ---- chains --------------------------------------------------------------------------------

// A chain holding `bytes`, cut at the given ascending offsets, each piece in a buffer of its own.
huro_psb_t *chain_of(const Bytes &bytes, std::vector<size_t> cuts = {})
{
    // The total length is appended as a last cut, so the final piece runs to the end. Equal cuts
    // give empty buffers. For example, 5 bytes with cuts {2,2} become the list {2,2,5}, which
    // gives pieces of 2, 0 and 3 bytes.
    cuts.push_back(bytes.size());
    // link always points at the pointer the next buffer must be stored in: first, then each
    // buffer's next. This lets the loop append without treating the head as a special case.
    huro_psb_t *first = nullptr, **link = &first;
    size_t from = 0;
    for (size_t to : cuts) {
        *link = huro_alloc_psb(to - from);
        // An empty piece still gets its own zero-size buffer but nothing is put into it.
        if (to > from) memcpy(huro_psb_put(*link, to - from), bytes.data() + from, to - from);
        link = &(*link)->next;
        from = to;
    }
    return first;
}

Bytes flatten(const huro_psb_t *psb)
{
    Bytes out;
    // Only the len bytes starting at data count from each buffer, and empty buffers add nothing.
    for (; psb; psb = psb->next) out.insert(out.end(), psb->data, psb->data + psb->len);
    return out;
}

// Owns a chain for one scope and frees the whole list starting at psb. That list includes buffers
// that marshal linked on behind the first one.
struct Chain {
    huro_psb_t *psb;
    explicit Chain(huro_psb_t *p) : psb(p) {}
    ~Chain() { huro_free_psb_list(psb); }
};

// A record of type T prepared and released through its descriptor. The memory starts out
// filled with garbage, as a stack record would, so nothing may rely on zeroed memory.
template <typename T>
struct Record {
    const huro_type_info_t *type;
    T v;
    explicit Record(const huro_type_info_t *t) : type(t)
    {
        memset(static_cast<void *>(&v), 0xA5, sizeof v);
        // The destructor hands the record to huro_fini_typed_obj, so the record must pass through
        // init first, after the garbage fill.
        huro_init_typed_obj(type, &v);
    }
    ~Record() { huro_fini_typed_obj(type, &v); }
};

Bytes encode(const huro_type_info_t *type, const void *obj)
{
    // Starts with a 16-byte buffer, so larger records make marshal link further buffers. The
    // returned count must equal the flattened size, which ties the return value to the bytes
    // actually written.
    Chain c(huro_alloc_psb(16));
    ssize_t n = huro_marshal(type, obj, c.psb);
    EXPECT_GE(n, 0) << strerror(errno);
    Bytes out = flatten(c.psb);
    EXPECT_EQ(static_cast<size_t>(n), out.size());
    return out;
}

template <typename T>
void add(huro_dynamic_array_t *arr, const T &elem)
{
    // An ASSERT in a void helper only returns from add; the calling test keeps running.
    ASSERT_EQ(huro_dynamic_array_add_elems(arr, &elem, sizeof elem, 1), 0);
}

huro_dynamic_string_t text(const char *s)
{
    // Zero-initialised, so strcpy starts from an empty string that has no block.
    huro_dynamic_string_t str{};
    EXPECT_EQ(huro_dynamic_string_strcpy(&str, s), 0);
    return str;
}

huro_dynamic_bytes_t bytes_of(const Bytes &b)
{
    huro_dynamic_bytes_t out{};
    EXPECT_EQ(huro_dynamic_bytes_copy_data(&out, b.data(), b.size()), 0);
    return out;
}

std::string str_of(const huro_dynamic_string_t &s)
{
    // Built from count rather than up to a NUL, so the stored NUL is left out of comparisons.
    return std::string(static_cast<const char *>(s.values), s.count);
}

// ---- the golden records, filled as the hex fixtures describe them ----------------------

void fill_ping(void *p)
{
    auto &r = *static_cast<PPing1_v7 *>(p);
    r.cid = 5;
    r.uid = 7;
    r.seq = 3;
    r.version = 11;
    // There is one audio_stat pair. video_stat keeps its init state and goes out as a zero count,
    // which PingDecodesExactlyAsDescribed checks after decoding.
    add(&r.audio_stat, u8_u32_pair_t{1, 200});
    r.ts = 258;
    r.additional_delay = 0;
}

void fill_video(void *p)
{
    auto &r = *static_cast<VideoPacket *>(p);
    r.common = {0x01020304, 9, 0x0a0b, 0x1234};
    // reserved carries the extension flag plus 2u << 8. The no-extension test clears only the
    // flag, and that alone drops the extension from the wire.
    r.header = {77, 3, 1, 0x11, 2, 0x18, 10, kVideoReservedExtension | (2u << 8)};
    r.extension.tag = 5;
    add(&r.extension.contents, uint32_t{1});
    add(&r.extension.contents, uint32_t{0xdeadbeef});
    // Three payload bytes; without the extension, their count lands at offset 28.
    r.payload = bytes_of({0x80, 0x60, 0xaa});
}

Inner inner(uint32_t a, const char *s)
{
    return Inner{a, text(s)};
}

void fill_all_kinds(void *p)
{
    auto &r = *static_cast<AllKinds *>(p);
    r.i8 = 0x7f;
    r.i16 = 0x0102;
    r.i32 = 0x03040506;
    r.i64 = 0x0102030405060708;
    for (int i = 0; i < 16; ++i) r.i128[i] = static_cast<uint8_t>(i);
    r.f = 1.5f;
    r.d = -2.0;
    memcpy(r.v4, "\xc0\x00\x02\x21", 4);
    memcpy(r.v6, "\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16);
    // Allocated with huro_malloc, which matches the huro_free that AbsentPointerAndString uses to
    // release it by hand.
    r.ptr = static_cast<Inner *>(huro_malloc(sizeof(Inner)));
    *r.ptr = inner(1, "hi");
    // An empty text, which decoding turns into a one-byte block holding only its NUL.
    r.ref = inner(2, "");
    r.str = huro_strdup("ok");
    r.st = inner(3, "x");
    memcpy(r.fixed, "\xaa\xbb\xcc\xdd\xee", 5);
    // var_count is how many bytes of var are in use.
    r.var_count = 2;
    memcpy(r.var, "\x11\x22", 2);
    strcpy(r.nil, "abc");
    r.dbytes = bytes_of({0xff, 0x00, 0xfe});
    r.dstr = text("yz");
    r.farr[0] = 1, r.farr[1] = 2, r.farr[2] = 3;
    r.varr_count = 1;
    r.varr[0] = inner(4, "q");
    add(&r.darr, inner(5, ""));
    add(&r.darr, inner(6, "w"));
    add(&r.dint64, uint64_t{16});
    // never has a false predicate, so this text stays out of the encoding and only lives in
    // memory.
    r.never = text("kept in memory only");
}

// record_size lets AnyRecord size its storage without the C++ type, and fill takes void * for the
// same reason.
struct Golden {
    const char *fixture;
    const huro_type_info_t *type;
    size_t record_size;
    std::function<void(void *)> fill;
};

// The golden encode, both split tests and the truncation test all loop over this table, so a
// golden added here is covered by each of them.
const std::vector<Golden> kGoldens = {
    {"marshal/pping1_v7.hex", &PPing1_v7_struct_type, sizeof(PPing1_v7), fill_ping},
    {"marshal/video_packet.hex", &VideoPacket_struct_type, sizeof(VideoPacket), fill_video},
    {"marshal/all_kinds.hex", &AllKinds_struct_type, sizeof(AllKinds), fill_all_kinds},
};

// A record of a golden's type, in raw storage (its C++ type is not known here).
struct AnyRecord {
    const huro_type_info_t *type;
    std::vector<uint64_t> storage;
    // Rounds up to whole 8-byte words, for example 20 bytes becomes 3 words or 24 bytes. uint64_t
    // storage also gives 8-byte alignment and carries the same 0xA5 garbage pattern that Record
    // uses.
    AnyRecord(const Golden &g) : type(g.type), storage((g.record_size + 7) / 8, 0xA5A5A5A5A5A5A5A5ull)
    {
        huro_init_typed_obj(type, ptr());
    }
    ~AnyRecord() { huro_fini_typed_obj(type, ptr()); }
    void *ptr() { return storage.data(); }
};

// ---- golden encodings ----------------------------------------------------------------------

TEST(HuroMarshalling, GoldenRecordsEncodeToTheirFixtures)
{
    for (const auto &g : kGoldens) {
        SCOPED_TRACE(g.fixture);
        Bytes want = velmo_test::read_hex_fixture(g.fixture);
        // Without this check, a missing or empty fixture would be compared as an empty vector.
        ASSERT_FALSE(want.empty());
        AnyRecord rec(g);
        g.fill(rec.ptr());
        // Compared as hex strings so that a mismatch prints a readable difference.
        EXPECT_EQ(velmo_test::to_hex(encode(g.type, rec.ptr())), velmo_test::to_hex(want));
    }
}

TEST(HuroMarshalling, PingDecodesExactlyAsDescribed)
{
    Bytes wire = velmo_test::read_hex_fixture("marshal/pping1_v7.hex");
    ASSERT_EQ(wire.size(), 35u);
    Chain c(chain_of(wire));
    Record<PPing1_v7> r(&PPing1_v7_struct_type);
    // The return value is the number of bytes consumed. Consumed bytes leave the chain, so its
    // total length drops to 0.
    ASSERT_EQ(huro_unmarshal(r.type, &r.v, c.psb), 35);
    EXPECT_EQ(huro_psb_total_len(c.psb), 0u);
    EXPECT_EQ(r.v.cid, 5u);
    EXPECT_EQ(r.v.uid, 7u);
    EXPECT_EQ(r.v.seq, 3u);
    EXPECT_EQ(r.v.version, 11u);
    EXPECT_EQ(r.v.audio_stat.count, 1u);
    // allocated equals count: decoding allocates exactly the claimed elements.
    EXPECT_EQ(r.v.audio_stat.allocated, 1u);
    auto *pair = static_cast<u8_u32_pair_t *>(r.v.audio_stat.values);
    EXPECT_EQ(pair->u8, 1u);
    EXPECT_EQ(pair->u32, 200u);
    // An array sent as a zero count decodes to no block at all.
    EXPECT_EQ(r.v.video_stat.count, 0u);
    EXPECT_EQ(r.v.video_stat.allocated, 0u);
    EXPECT_EQ(r.v.video_stat.values, nullptr);
    EXPECT_EQ(r.v.ts, 258u);
    EXPECT_EQ(r.v.additional_delay, 0u);
}

// The frame writer's steps: 2 bytes of head room, the header, the body, then the length pushed in front.
TEST(HuroMarshalling, PingInItsFrame)
{
    Bytes want = velmo_test::read_hex_fixture("marshal/pping1_v7_frame.hex");
    ASSERT_EQ(want.size(), 41u);
    uint8_t send_buf[1472];
    Chain c(huro_alloc_user_psb(send_buf, sizeof send_buf));
    // Two bytes of head room are reserved first so that the length can be pushed in front once the
    // body size is known, without moving the body.
    ASSERT_EQ(huro_psb_reserve(c.psb, 2), 0);
    i16_i16_pair_t header = {1, 146};
    ASSERT_EQ(huro_marshal(&i16_i16_pair_t_type, &header, c.psb), 4);
    Record<PPing1_v7> ping(&PPing1_v7_struct_type);
    fill_ping(&ping.v);
    ASSERT_EQ(huro_marshal(&PPing1_v7_struct_type, &ping.v, c.psb), 35);
    uint8_t *len_field = huro_psb_push(c.psb, 2);
    ASSERT_NE(len_field, nullptr);
    // huro_psb_len already includes the pushed field, so the length counts itself: 2 + 4 + 35 =
    // 41, which is the fixture's size.
    uint16_t len = huro_encode_int16(static_cast<uint16_t>(huro_psb_len(c.psb)));
    memcpy(len_field, &len, 2);
    // Everything fit in the user buffer, with no linked buffer added.
    ASSERT_TRUE(huro_psb_single(c.psb));
    EXPECT_EQ(velmo_test::to_hex(flatten(c.psb)), velmo_test::to_hex(want));

    // The reader's steps on the received frame.
    Chain in(chain_of(want));
    uint16_t total;
    // huro_psb_get consumes the two length bytes, so the next unmarshal starts at the header.
    memcpy(&total, huro_psb_get(in.psb, 2), 2);
    EXPECT_EQ(huro_decode_int16(total), 41);
    i16_i16_pair_t got_header;
    ASSERT_EQ(huro_unmarshal(&i16_i16_pair_t_type, &got_header, in.psb), 4);
    EXPECT_EQ(got_header.i16_1, 1);
    EXPECT_EQ(got_header.i16_2, 146);
    Record<PPing1_v7> got(&PPing1_v7_struct_type);
    EXPECT_EQ(huro_unmarshal(got.type, &got.v, in.psb), 35);
    // The frame carries the plain record encoding, so re-encoding the decoded record must give the
    // standalone fixture.
    EXPECT_EQ(encode(got.type, &got.v), velmo_test::read_hex_fixture("marshal/pping1_v7.hex"));
}

TEST(HuroMarshalling, AllKindsDecodeToTheFilledValues)
{
    Bytes wire = velmo_test::read_hex_fixture("marshal/all_kinds.hex");
    Chain c(chain_of(wire));
    Record<AllKinds> r(&AllKinds_struct_type);
    // Set after init and before decoding, to show that decoding leaves this member alone.
    r.v.never = text("untouched");
    ASSERT_EQ(huro_unmarshal(r.type, &r.v, c.psb), static_cast<ssize_t>(wire.size()));
    EXPECT_EQ(r.v.i64, 0x0102030405060708u);
    EXPECT_EQ(r.v.f, 1.5f);
    EXPECT_EQ(r.v.d, -2.0);
    ASSERT_NE(r.v.ptr, nullptr);
    EXPECT_EQ(r.v.ptr->a, 1u);
    EXPECT_EQ(str_of(r.v.ptr->s), "hi");
    EXPECT_STREQ(r.v.str, "ok");
    // An empty string still gets a block holding its NUL.
    EXPECT_EQ(r.v.ref.s.count, 0u);
    EXPECT_EQ(r.v.ref.s.allocated, 1u);
    EXPECT_EQ(static_cast<char *>(r.v.ref.s.values)[0], '\0');
    EXPECT_EQ(r.v.var_count, 2u);
    EXPECT_STREQ(r.v.nil, "abc");
    // "yz" is 2 characters plus the NUL, which makes 3.
    EXPECT_EQ(r.v.dstr.allocated, 3u);
    EXPECT_STREQ(static_cast<char *>(r.v.dstr.values), "yz");
    EXPECT_EQ(r.v.varr_count, 1u);
    EXPECT_EQ(str_of(r.v.varr[0].s), "q");
    ASSERT_EQ(r.v.darr.count, 2u);
    EXPECT_EQ(str_of(static_cast<Inner *>(r.v.darr.values)[1].s), "w");
    // A member whose predicate is false is neither read nor cleared.
    EXPECT_EQ(str_of(r.v.never), "untouched");
}

TEST(HuroMarshalling, VideoPacketWithoutExtensionHasPayloadCountAtOffset28)
{
    Record<VideoPacket> r(&VideoPacket_struct_type);
    fill_video(&r.v);
    // The flag is cleared but 2u << 8 stays, so only the flag decides whether the extension is
    // encoded.
    r.v.header.reserved = 2u << 8;
    Bytes wire = encode(r.type, &r.v);
    // 28 bytes of fixed fields, then a 2-byte little-endian payload count and 3 payload bytes, for
    // 33 in all.
    ASSERT_EQ(wire.size(), 28u + 2u + 3u);
    EXPECT_EQ(wire[28], 3);
    EXPECT_EQ(wire[29], 0);

    Chain c(chain_of(wire));
    Record<VideoPacket> got(&VideoPacket_struct_type);
    ASSERT_EQ(huro_unmarshal(got.type, &got.v, c.psb), 33);
    // No extension was read, so contents keeps its init count of 0.
    EXPECT_EQ(got.v.extension.contents.count, 0u);
    EXPECT_EQ(got.v.payload.count, 3u);
}

// ---- chains: every split point ---------------------------------------------------------

TEST(HuroMarshalling, DecodingIsTheSameAtEverySplitOfTwoAndThreeBuffers)
{
    for (const auto &g : kGoldens) {
        SCOPED_TRACE(g.fixture);
        Bytes wire = velmo_test::read_hex_fixture(g.fixture);
        Bytes tail = {0xee, 0xff};  // bytes after the record stay in the chain
        Bytes input = wire;
        input.insert(input.end(), tail.begin(), tail.end());
        // Every pair i <= j from 0 to the end is tried, including empty buffers at either end. For
        // the 35-byte ping plus the 2 tail bytes, that is 38 * 39 / 2 = 741 chains.
        for (size_t i = 0; i <= input.size(); ++i) {
            for (size_t j = i; j <= input.size(); ++j) {
                Chain c(chain_of(input, {i, j}));
                // A fresh record each time, so one decode's allocations never carry over into the
                // next.
                AnyRecord rec(g);
                ASSERT_EQ(huro_unmarshal(g.type, rec.ptr(), c.psb), static_cast<ssize_t>(wire.size()))
                    << "cuts " << i << "," << j;
                // Consumed bytes are removed even when they span buffers, which leaves only the
                // tail.
                ASSERT_EQ(flatten(c.psb), tail);
                // Re-encoding stands in for field checks, so this works for any golden type.
                ASSERT_EQ(encode(g.type, rec.ptr()), wire) << "cuts " << i << "," << j;
            }
        }
    }
}

TEST(HuroMarshalling, EncodingIsTheSameAtEverySplitOfTwoAndThreeBuffers)
{
    for (const auto &g : kGoldens) {
        SCOPED_TRACE(g.fixture);
        Bytes wire = velmo_test::read_hex_fixture(g.fixture);
        AnyRecord rec(g);
        g.fill(rec.ptr());
        for (size_t room1 = 0; room1 <= wire.size(); ++room1) {
            for (size_t room2 = 0; room1 + room2 <= wire.size(); ++room2) {
                // A first buffer with room1 bytes of tail room behind data already there, an
                // existing second buffer with room2 bytes; the rest goes into linked buffers.
                Chain c(huro_alloc_psb(room1 + 1));
                *huro_psb_put(c.psb, 1) = 0x55;
                // The first buffer holds one byte of data and has room1 bytes of tail room; the
                // second starts empty with room2. Marshal must fill both before it links more. For
                // example, a 35-byte ping with rooms 10 and 5 puts 20 bytes into a new buffer.
                c.psb->next = huro_alloc_psb(room2);
                ASSERT_EQ(huro_marshal(g.type, rec.ptr(), c.psb), static_cast<ssize_t>(wire.size()));
                Bytes got = flatten(c.psb);
                // The 0x55 marker shows that marshal appends behind existing data rather than over
                // it.
                ASSERT_EQ(got.front(), 0x55);
                ASSERT_EQ(Bytes(got.begin() + 1, got.end()), wire) << "rooms " << room1 << "," << room2;
                // A buffer is linked only when the two rooms cannot hold the record. When the
                // rooms add up to exactly the size, no buffer is added.
                bool linked = room1 + room2 < wire.size();
                ASSERT_EQ(c.psb->next->next != nullptr, linked);
                if (linked) {
                    ASSERT_EQ(c.psb->next->next->size, 4096u);
                }
            }
        }
    }
}

TEST(HuroMarshalling, ValueStraddlingTheTailRoomContinuesInANewBuffer)
{
    // Three bytes of room for a 4-byte value: the first 3 bytes fill it and the last goes into a
    // new buffer, so a value is split bytewise rather than moved whole.
    Chain c(huro_alloc_psb(3));
    uint32_t v = 0x11223344;
    ASSERT_EQ(huro_marshal(&huro_int32_type, &v, c.psb), 4);
    EXPECT_EQ(huro_psb_len(c.psb), 3u);
    ASSERT_NE(c.psb->next, nullptr);
    EXPECT_EQ(c.psb->next->size, 4096u);
    EXPECT_EQ(huro_psb_len(c.psb->next), 1u);
    uint32_t back = 0;
    ASSERT_EQ(huro_unmarshal(&huro_int32_type, &back, c.psb), 4);
    EXPECT_EQ(back, v);
}

// ---- malformed and short input ---------------------------------------------------------

// The sanitizer build checks that finishing a partly decoded record frees exactly what
// decoding allocated, never an element it did not reach.
TEST(HuroMarshalling, EveryTruncationFailsWithEmsgsizeAndFinishesClean)
{
    for (const auto &g : kGoldens) {
        SCOPED_TRACE(g.fixture);
        Bytes wire = velmo_test::read_hex_fixture(g.fixture);
        // Every proper prefix is tried, both as one buffer and as two buffers split in the middle.
        // A length of 0 with the cut {0} gives two empty buffers.
        for (size_t len = 0; len < wire.size(); ++len) {
            Bytes cut(wire.begin(), wire.begin() + len);
            for (std::vector<size_t> cuts : {std::vector<size_t>{}, std::vector<size_t>{len / 2}}) {
                Chain c(chain_of(cut, cuts));
                // The destructor of rec runs fini on the partly decoded record after each failure.
                AnyRecord rec(g);
                errno = 0;
                ASSERT_EQ(huro_unmarshal(g.type, rec.ptr(), c.psb), -1) << "length " << len;
                ASSERT_EQ(errno, EMSGSIZE) << "length " << len;
            }
        }
    }
}

// Three Inner elements claimed, the second cut inside its text: the third was never reached.
TEST(HuroMarshalling, ArrayStoppedMidwayFinishesOnlyWhatWasDecoded)
{
    // Each element is a 4-byte number followed by a 2-byte text count. The second element claims
    // 10 characters, but only 5 follow.
    Bytes wire = {0x03, 0x00,                                              // count 3
                  0x01, 0,    0, 0, 0x02, 0x00, 'a', 'b',                  // {1, "ab"}
                  0x02, 0,    0, 0, 0x0a, 0x00, 'c', 'd', 'e', 'f', 'g'};  // {2, 10 chars claimed}
    Chain c(chain_of(wire));
    huro_dynamic_array_t arr;
    memset(&arr, 0xA5, sizeof arr);
    huro_init_typed_obj(&Inner_vector_type, &arr);
    errno = 0;
    EXPECT_EQ(huro_unmarshal(&Inner_vector_type, &arr, c.psb), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    // The claimed count stays in arr.count after the failure, yet fini must finish only the
    // elements that were decoded.
    EXPECT_EQ(arr.count, 3u);
    EXPECT_EQ(str_of(static_cast<Inner *>(arr.values)[0].s), "ab");
    huro_fini_typed_obj(&Inner_vector_type, &arr);
    // fini leaves values null after releasing the block.
    EXPECT_EQ(arr.values, nullptr);
}

// Counts the calls and bytes that go through huro_mm's test hook while an AllocCounter is alive.
// The destructor removes the hook.
struct AllocCounter {
    size_t calls = 0, bytes = 0;
    AllocCounter()
    {
        huro_mm_set_test_hook(
            [](size_t size, void *ctx) {
                auto *self = static_cast<AllocCounter *>(ctx);
                ++self->calls;
                self->bytes += size;
                return 0;
            },
            this);
    }
    ~AllocCounter() { huro_mm_set_test_hook(nullptr, nullptr); }
};

TEST(HuroMarshalling, ClaimedCountsAreCheckedAgainstTheInputBeforeAllocating)
{
    // 12 bytes: a count of 65535 and 10 bytes of would-be elements.
    Bytes wire = {0xff, 0xff, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const huro_type_info_t *vectors[] = {&u8_u32_pair_vector_t_type,     &str_str_pair_vector_t_type,
                                         &i32_bytes_pair_vector_t_type,  &Inner_vector_type,
                                         &huro_dynamic_int16_array_type, &huro_dynamic_bytes_type};
    for (const huro_type_info_t *type : vectors) {
        Chain c(chain_of(wire));
        huro_dynamic_array_t arr;
        huro_init_typed_obj(type, &arr);
        // Created after init, so only the allocations made by the decode are counted.
        AllocCounter counter;
        errno = 0;
        EXPECT_EQ(huro_unmarshal(type, &arr, c.psb), -1);
        EXPECT_EQ(errno, EMSGSIZE);
        // The bound is 4 * 12 = 48 bytes, far below what 65535 claimed elements would need, so the
        // count must be checked against the remaining input before any allocation.
        EXPECT_LE(counter.bytes, 4 * wire.size());
        huro_fini_typed_obj(type, &arr);
    }

    // Nested: an outer vector of 2 pairs whose first text claims 65534 bytes.
    Bytes nested = {0x02, 0x00, 0x01, 0x00, 'x', 0xfe, 0xff, 'y', 'z', 0, 0, 0};
    Chain c(chain_of(nested));
    huro_dynamic_array_t arr;
    huro_init_typed_obj(&str_str_pair_vector_t_type, &arr);
    AllocCounter counter;
    EXPECT_EQ(huro_unmarshal(&str_str_pair_vector_t_type, &arr, c.psb), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    // 8 * 12 = 96 bytes allows for the outer vector and the first text, but not for a 65534-byte
    // block.
    EXPECT_LE(counter.bytes, 8 * nested.size());
    EXPECT_GT(counter.calls, 0u);  // the outer vector and its first text were allocated
    huro_fini_typed_obj(&str_str_pair_vector_t_type, &arr);
}

struct ErrorCase {
    std::string name;
    std::function<ssize_t()> call;
    int err;
};

// Descriptors only these cases use.
const huro_type_info_t kBadKind = {static_cast<huro_type_id>(22), 0, 0, 0, 0, nullptr, nullptr};
// A bare string descriptor, used with a char * object.
const huro_type_info_t kStringType = {HURO_TYPE_STRING, 0, 0, 0, 0, nullptr, nullptr};

ssize_t decode_bytes(const huro_type_info_t *type, void *obj, const Bytes &wire)
{
    Chain c(chain_of(wire));
    return huro_unmarshal(type, obj, c.psb);
}

// Only the status is returned; the encoded bytes are thrown away with the chain.
ssize_t encode_status(const huro_type_info_t *type, const void *obj)
{
    Chain c(huro_alloc_psb(64));
    return huro_marshal(type, obj, c.psb);
}

TEST(HuroMarshalling, RefusalsTable)
{
    // Static so the captureless lambdas can reach them. The loop re-inits all and nulls long_text
    // before each case, then finishes all and frees long_text after it.
    static AllKinds all;
    static uint32_t scratch[8];
    static char *long_text;
    const std::vector<ErrorCase> cases = {
        {"encode kind 22", [] { return encode_status(&kBadKind, scratch); }, EINVAL},
        {"decode kind 22",
         [] {
             return decode_bytes(&kBadKind, scratch, {1, 2, 3});
         },
         EINVAL},
        {"encode VAR_BYTES count above its capacity",
         [] {
             // One past capacity.
             all.var_count = kAllVarBytesCap + 1;
             // The indices 14, 19 and 15 select AllKinds members by their position in its subtype
             // table, as the case names say. Reordering that table means updating these indices.
             return encode_status(&AllKinds_struct_subtypes[14], &all);
         },
         EINVAL},
        {"encode VAR_ARRAY count above its capacity",
         [] {
             all.varr_count = kAllVarArrayCap + 1;
             return encode_status(&AllKinds_struct_subtypes[19], &all);
         },
         EINVAL},
        {"encode BYTES_WITH_NIL filling its capacity without a NUL",
         [] {
             memset(all.nil, 'n', sizeof all.nil);
             return encode_status(&AllKinds_struct_subtypes[15], &all);
         },
         EINVAL},
        {"encode a STRING of 65535 characters",
         [] {
             long_text = static_cast<char *>(huro_malloc(65536));
             memset(long_text, 's', 65535);
             long_text[65535] = '\0';
             // 65535 characters are refused on encode, the same count that the decode case below
             // refuses.
             return encode_status(&kStringType, &long_text);
         },
         EINVAL},
        {"decode VAR_BYTES count above its capacity",
         [] {
             // A count of 9 with all 9 bytes present, so the failure is the capacity (ENOSPC) and
             // not short input.
             return decode_bytes(&AllKinds_struct_subtypes[14], &all, {9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
         },
         ENOSPC},
        {"decode VAR_ARRAY count above its capacity",
         [] {
             // The six bytes after the count cannot hold five elements of at least 6 bytes each,
             // yet ENOSPC is expected, so the capacity is checked before the elements are read.
             return decode_bytes(&AllKinds_struct_subtypes[19], &all, {5, 0, 0, 0, 0, 0, 0, 0});
         },
         ENOSPC},
        {"decode BYTES_WITH_NIL longer than its capacity",
         [] {
             Bytes wire(20, 'a');
             wire.push_back(0);
             return decode_bytes(&AllKinds_struct_subtypes[15], &all, wire);
         },
         ENOSPC},
        {"decode BYTES_WITH_NIL without a NUL",
         [] {
             // The input ends before any NUL, which is reported as a short message.
             return decode_bytes(&AllKinds_struct_subtypes[15], &all, {'a', 'b'});
         },
         EMSGSIZE},
        {"decode STRING without a NUL",
         [] {
             // Decodes into long_text, which the loop frees afterwards.
             return decode_bytes(&kStringType, &long_text, {1, 'a', 'b'});
         },
         EMSGSIZE},
        {"decode a text count of 65535",
         [] {
             Bytes wire = {0xff, 0xff};
             // All 65535 bytes are present, yet the count alone is refused. s is finished inside
             // the lambda because the loop only finishes all.
             wire.resize(2 + 65535, 't');
             huro_dynamic_string_t s{};
             ssize_t rc = decode_bytes(&huro_dynamic_string_type, &s, wire);
             huro_fini_typed_obj(&huro_dynamic_string_type, &s);
             return rc;
         },
         EMSGSIZE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        huro_init_typed_obj(&AllKinds_struct_type, &all);
        long_text = nullptr;
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, c.err);
        huro_fini_typed_obj(&AllKinds_struct_type, &all);
        huro_free(long_text);
    }
}

TEST(HuroMarshalling, TextCountOf65534Decodes)
{
    Bytes wire = {0xfe, 0xff};
    wire.resize(2 + 65534, 't');
    huro_dynamic_string_t s{};
    EXPECT_EQ(decode_bytes(&huro_dynamic_string_type, &s, wire), 2 + 65534);
    EXPECT_EQ(s.count, 65534u);
    // One extra byte for the NUL: 65534 becomes 65535.
    EXPECT_EQ(s.allocated, 65535u);
    huro_fini_typed_obj(&huro_dynamic_string_type, &s);
}

// ---- empty fields, strings, trailing bytes ---------------------------------------------

TEST(HuroMarshalling, EmptyDynamicFieldsTravelAsZeroCounts)
{
    Record<i32_i32_bytes_t> rec(&i32_i32_bytes_t_type);
    // The record exactly as init leaves it encodes to ten zero bytes, with the empty bytes member
    // sent as a zero count.
    EXPECT_EQ(encode(rec.type, &rec.v), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    Record<str_str_pair_t> pair(&str_str_pair_t_type);
    // Two zero text counts. Each text still gets a one-byte NUL block, unlike the empty bytes
    // member below.
    ASSERT_EQ(decode_bytes(pair.type, &pair.v, {0, 0, 0, 0}), 4);
    for (const auto *s : {&pair.v.str1, &pair.v.str2}) {
        EXPECT_EQ(s->count, 0u);
        EXPECT_EQ(s->allocated, 1u);
        EXPECT_EQ(static_cast<char *>(s->values)[0], '\0');
    }
    Record<i32_i32_bytes_t> back(&i32_i32_bytes_t_type);
    ASSERT_EQ(decode_bytes(back.type, &back.v, Bytes(10, 0)), 10);
    // Empty bytes decode to no block at all.
    EXPECT_EQ(back.v.bytes.allocated, 0u);
    EXPECT_EQ(back.v.bytes.values, nullptr);
}

TEST(HuroMarshalling, DecodedTextKeepsItsNulInMemoryOnly)
{
    quon_string_ref_t s;
    huro_init_typed_obj(&quon_string_ref_t_type, &s);
    ASSERT_EQ(decode_bytes(&quon_string_ref_t_type, &s, {3, 0, 'a', 'b', 'c'}), 5);
    EXPECT_EQ(s.count, 3u);
    // Three characters plus the NUL. Re-encoding sends only the count and the characters.
    EXPECT_EQ(s.allocated, 4u);
    EXPECT_STREQ(static_cast<char *>(s.values), "abc");
    EXPECT_EQ(encode(&quon_string_ref_t_type, &s), (Bytes{3, 0, 'a', 'b', 'c'}));
    huro_fini_typed_obj(&quon_string_ref_t_type, &s);
    EXPECT_EQ(s.values, nullptr);
}

TEST(HuroMarshalling, AbsentPointerAndString)
{
    Record<AllKinds> r(&AllKinds_struct_type);
    fill_all_kinds(&r.v);
    // The Inner is finished before its block is freed. Both pointers are then nulled so that
    // Record's fini never sees the freed blocks.
    huro_fini_typed_obj(&Inner_struct_type, r.v.ptr);
    huro_free(r.v.ptr);
    huro_free(r.v.str);
    r.v.ptr = nullptr;
    r.v.str = nullptr;
    Bytes wire = encode(r.type, &r.v);
    Bytes golden = velmo_test::read_hex_fixture("marshal/all_kinds.hex");
    // Eleven bytes shorter: 8 for Inner {1, "hi"} (4-byte a, 2-byte count and 2 characters, as
    // laid out in the array test) and 3 for "ok" with its NUL.
    EXPECT_EQ(wire.size(), golden.size() - 8 - 3);

    Record<AllKinds> back(&AllKinds_struct_type);
    ASSERT_EQ(decode_bytes(back.type, &back.v, wire), static_cast<ssize_t>(wire.size()));
    EXPECT_EQ(back.v.ptr, nullptr);
    EXPECT_EQ(back.v.str, nullptr);
    EXPECT_EQ(encode(back.type, &back.v), wire);
}

TEST(HuroMarshalling, LentArrayEncodesAndIsNotReleased)
{
    u8_u32_pair_t pairs[2] = {{1, 2}, {3, 4}};
    // Count 2 and allocated 0, pointing at the stack array. The expected wire is a 2-byte count
    // followed by two 5-byte pairs, 12 bytes in all.
    huro_dynamic_array_t lent = {2, 0, pairs};
    EXPECT_EQ(encode(&u8_u32_pair_vector_t_type, &lent), (Bytes{2, 0, 1, 2, 0, 0, 0, 3, 4, 0, 0, 0}));
    huro_fini_typed_obj(&u8_u32_pair_vector_t_type, &lent);
    EXPECT_EQ(lent.values, nullptr);
    EXPECT_EQ(pairs[1].u32, 4u);
}

// ---- a self-referencing descriptor ------------------------------------------------------

struct ListNode {
    uint32_t v;
    ListNode *next;
};
// Declaring this first lets the subtype table point at its own struct descriptor, which makes the
// descriptor self-referencing.
extern const huro_type_info_t ListNode_struct_type;
const huro_type_info_t ListNode_struct_subtypes[] = {
    HURO_TI_INT32(ListNode, v),
    HURO_TI_FIELD(HURO_TYPE_POINTER, ListNode, next, &ListNode_struct_type),
    HURO_TI_END,
};
const huro_type_info_t ListNode_struct_type = HURO_TI_STRUCT(ListNode, ListNode_struct_subtypes);

Bytes list_wire(int nodes)
{
    Bytes wire;
    // Each node is a 4-byte v whose low byte is i, truncated to 8 bits, followed by a byte of 1.
    // Setting the last byte to 0 ends the list, so 2 nodes give {0,0,0,0,1, 1,0,0,0,0}.
    for (int i = 0; i < nodes; ++i) wire.insert(wire.end(), {static_cast<uint8_t>(i), 0, 0, 0, 1});
    wire.back() = 0;
    return wire;
}

TEST(HuroMarshalling, NestingDepthIsBounded)
{
    ListNode head;
    huro_init_typed_obj(&ListNode_struct_type, &head);
    Bytes shallow = list_wire(8);
    ASSERT_EQ(decode_bytes(&ListNode_struct_type, &head, shallow), static_cast<ssize_t>(shallow.size()));
    // Eight levels stay within the bound and round-trip unchanged.
    EXPECT_EQ(encode(&ListNode_struct_type, &head), shallow);
    huro_fini_typed_obj(&ListNode_struct_type, &head);

    // Input-chosen nesting ends with an error, not with the stack.
    errno = 0;
    EXPECT_EQ(decode_bytes(&ListNode_struct_type, &head, list_wire(100000)), -1);
    EXPECT_EQ(errno, EINVAL);
    // Finished again because the failed decode may have left nodes allocated.
    huro_fini_typed_obj(&ListNode_struct_type, &head);
}

TEST(HuroMarshalling, WireIntegersAreLittleEndian)
{
    uint32_t v = huro_encode_int32(0x01020304);
    uint8_t b[4];
    memcpy(b, &v, 4);
    // The low byte comes first on the wire.
    EXPECT_EQ(b[0], 4);
    EXPECT_EQ(b[3], 1);
    EXPECT_EQ(huro_decode_int16(huro_encode_int16(0xbeef)), 0xbeef);
    EXPECT_EQ(huro_decode_int64(huro_encode_int64(0x0102030405060708ull)), 0x0102030405060708ull);
}

}  // namespace

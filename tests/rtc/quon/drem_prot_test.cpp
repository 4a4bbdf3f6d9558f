/*
 * Checks the PVideoData4 wire record against two hex fixtures. Values set by hand must encode to
 * the fixture bytes, and both fixtures must decode whole to the expected fields. Every truncated
 * or count-inflated input must be refused. _encode marshals into a chain of buffers and joins
 * them. _decode wraps a byte vector as a user buffer and unmarshals it into a record that
 * huro_init_typed_obj has reset first. PVideoData4Record pairs that init with the matching fini,
 * so each test's dynamic fields are released when it ends, also after a failed decode.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "hex_fixture.h"
#include "huro_psb.h"
#include "quon/drem_prot.h"

namespace {

// Joins the buffers huro_marshal filled, in list order. When marshalling fails the result is
// empty, so the fixture comparison fails instead of reading a half-built chain.
std::vector<uint8_t> _encode(const PVideoData4 &rec)
{
    huro_psb_t *psb = huro_alloc_psb(16);
    std::vector<uint8_t> out;
    if (huro_marshal(&PVideoData4_struct_type, &rec, psb) >= 0)
        for (huro_psb_t *b = psb; b != nullptr; b = b->next) out.insert(out.end(), b->data, b->data + b->len);
    huro_free_psb_list(psb);
    return out;
}

// Decodes bytes into a fresh record; the result of huro_unmarshal.
ssize_t _decode(std::vector<uint8_t> bytes, PVideoData4 *rec)
{
    huro_init_typed_obj(&PVideoData4_struct_type, rec);
    const size_t len = bytes.size();
    bytes.push_back(0);  // a user buffer needs memory even for no bytes
    huro_psb_t *psb = huro_alloc_user_psb(bytes.data(), bytes.size());
    // The psb carries the true length, so the padding byte is never part of what huro_unmarshal
    // reads, and an empty vector decodes as zero bytes.
    psb->len = len;
    const ssize_t n = huro_unmarshal(&PVideoData4_struct_type, rec, psb);
    huro_free_psb_list(psb);
    return n;
}

class PVideoData4Record {
   public:
    PVideoData4Record() { huro_init_typed_obj(&PVideoData4_struct_type, &rec); }
    ~PVideoData4Record() { huro_fini_typed_obj(&PVideoData4_struct_type, &rec); }
    PVideoData4 rec;
};

TEST(PVideoData4, PacedSenderPacketEncodesToTheFixture)
{
    PVideoData4Record r;
    r.rec.common = {0x01020304, 7, 0x0102, 0xabcd};
    r.rec.header = {9, 3, 1, 0x11, 2, 0x18, 10, 0x210};
    r.rec.extension.tag = 99;  // not on the wire without bit 0x40
    huro_dynamic_bytes_add_data(&r.rec.payload, "hi!", 3);
    const auto want = velmo_test::read_hex_fixture("drem/pvideodata4.hex");
    ASSERT_EQ(want.size(), 33u);
    EXPECT_EQ(velmo_test::to_hex(_encode(r.rec)), velmo_test::to_hex(want));
}

TEST(PVideoData4, ExtensionTravelsOnlyWithItsReservedBit)
{
    PVideoData4Record r;
    r.rec.common = {10, 42, 0xffff, 0};
    // Unlike the first test, both 0x58 and 0x42 here have bit 0x40 set, so the extension's tag and
    // its two contents words are encoded.
    r.rec.header = {0xffffffff, 1, 0, 0x00, 13, 0x58, 10, 0x42};
    r.rec.extension.tag = 5;
    const uint32_t contents[] = {1, 0xdeadbeef};
    huro_dynamic_array_add_elems(&r.rec.extension.contents, contents, sizeof(uint32_t), 2);
    huro_dynamic_bytes_add_data(&r.rec.payload, "\0", 1);
    const auto want = velmo_test::read_hex_fixture("drem/pvideodata4_extension.hex");
    ASSERT_EQ(want.size(), 43u);
    EXPECT_EQ(velmo_test::to_hex(_encode(r.rec)), velmo_test::to_hex(want));
}

TEST(PVideoData4, DecodesBothFixtures)
{
    PVideoData4Record plain;
    ASSERT_EQ(_decode(velmo_test::read_hex_fixture("drem/pvideodata4.hex"), &plain.rec), 33);
    EXPECT_EQ(plain.rec.common.cid, 0x01020304u);
    EXPECT_EQ(plain.rec.common.sent_ts, 0xabcd);
    EXPECT_EQ(plain.rec.header.video_type, 0x11);
    EXPECT_EQ(plain.rec.header.reserved, 0x210u);
    EXPECT_EQ(plain.rec.extension.contents.count, 0);
    ASSERT_EQ(plain.rec.payload.count, 3);
    EXPECT_EQ(memcmp(plain.rec.payload.values, "hi!", 3), 0);

    PVideoData4Record ext;
    ASSERT_EQ(_decode(velmo_test::read_hex_fixture("drem/pvideodata4_extension.hex"), &ext.rec), 43);
    EXPECT_EQ(ext.rec.header.frame_seq, 0xffffffffu);
    EXPECT_EQ(ext.rec.extension.tag, 5);
    ASSERT_EQ(ext.rec.extension.contents.count, 2);
    EXPECT_EQ(static_cast<const uint32_t *>(ext.rec.extension.contents.values)[1], 0xdeadbeefu);
    EXPECT_EQ(ext.rec.payload.count, 1);
}

TEST(PVideoData4, ShortOrLyingInputFailsAndIsReleased)
{
    const auto full = velmo_test::read_hex_fixture("drem/pvideodata4_extension.hex");
    // Every prefix, from empty to one byte short, must fail with EMSGSIZE. errno is cleared first
    // so a value left by an earlier step cannot pass the check.
    for (size_t len = 0; len < full.size(); ++len) {
        PVideoData4Record r;
        errno = 0;
        EXPECT_EQ(_decode(std::vector<uint8_t>(full.begin(), full.begin() + len), &r.rec), -1) << len;
        EXPECT_EQ(errno, EMSGSIZE) << len;
    }
    // An extension count that the bytes cannot hold.
    auto lying = full;
    // Bytes 30 and 31 hold the extension count. 0xffff promises far more 32-bit words than 43
    // bytes can hold, so the decode fails, and the record's destructor finalizes whatever was
    // built.
    lying[30] = 0xff;
    lying[31] = 0xff;
    PVideoData4Record r;
    EXPECT_EQ(_decode(lying, &r.rec), -1);
}

}  // namespace

// Writes a corpus of randomly filled packet records, one JSON object per line:
//   {"type": NAME, "hex": ENCODING, "trailing": N, "value": FIELDS}
// FIELDS are taken from the record in memory, not from its encoding, so that an independent
// decoder can check the engine's output against them. The last N bytes of ENCODING follow
// the record and must be left undecoded.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "huro_marshalling.h"
#include "huro_mm.h"
#include "huro_psb.h"
#include "marshal_records.h"

namespace {

using namespace marshal_records;
using Rng = std::mt19937_64;

// ---- JSON fragments ---------------------------------------------------------------------

std::string jnum(uint64_t v)
{
    return std::to_string(v);
}

// Wraps n raw bytes in quotes as lowercase hex, two digits per byte with the high nibble first:
// the bytes 0x00 0xA7 give "00a7". Byte fields and the whole encoding both use this form, and n ==
// 0 yields just the two quotes.
std::string jhex(const void *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = static_cast<const uint8_t *>(p)[i];
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out + "\"";
}

// Treats count as a byte count, so it suits only the byte arrays that rbytes fills, which is every
// place it is used here.
std::string jdyn(const huro_dynamic_array_t &d)
{
    return jhex(d.values, d.count);
}

// Joins name/value pairs into one object in the order given; each value must already be JSON text.
// Whether a comma is needed is read off the output so far: {{"a","1"},{"b","2"}} gives {"a": 1,
// "b": 2}, and an empty list gives {}.
std::string jobj(const std::vector<std::pair<const char *, std::string>> &fields)
{
    std::string out = "{";
    for (const auto &[name, value] : fields)
        out += (out.size() > 1 ? ", \"" : "\"") + std::string(name) + "\": " + value;
    return out + "}";
}

// Renders n elements through `each`, which must return JSON text for one element.
template <typename T, typename Fn>
std::string jarr(const T *elems, size_t n, Fn &&each)
{
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) out += (i ? ", " : "") + each(elems[i]);
    return out + "]";
}

// Reads a dynamic array's storage as T, so the caller must name the element type the array was
// filled with.
template <typename T>
const T *elems(const huro_dynamic_array_t &d)
{
    return static_cast<const T *>(d.values);
}

// ---- random fill ----------------------------------------------------------------------------

uint64_t rnd(Rng &rng, uint64_t below)
{
    // Draws uniformly enough from [0, below) by modulo. below == 0 returns 0 without a draw, so an
    // empty range leaves the generator's sequence as it was.
    return below ? rng() % below : 0;
}

// Integers biased toward the edges, where width and sign mistakes show.
uint64_t rint(Rng &rng, int bytes)
{
    // Width 8 is special-cased because shifting a 64-bit 1 left by 64 is undefined. For width 2
    // the mask is 0xFFFF.
    uint64_t mask = bytes == 8 ? ~0ull : (1ull << (8 * bytes)) - 1;
    // Each branch has a one-in-four chance: zero, all ones at the width, a small value below 300,
    // or random bits cut to the width.
    switch (rnd(rng, 4)) {
        case 0:
            return 0;
        case 1:
            return mask;
        case 2:
            return rnd(rng, 300);
        default:
            return rng() & mask;
    }
}

// Text of the dynamic kinds is bytes on the wire: NULs included.
void rbytes(Rng &rng, huro_dynamic_array_t *d, size_t max_len, bool allow_nul = true)
{
    // The length is uniform over 0..max_len inclusive, so empty fields occur. With allow_nul
    // false, each byte is drawn from 1..255.
    std::vector<uint8_t> b(rnd(rng, max_len + 1));
    for (auto &c : b) c = static_cast<uint8_t>(allow_nul ? rnd(rng, 256) : 1 + rnd(rng, 255));
    huro_dynamic_bytes_copy_data(d, b.data(), b.size());
}

template <typename T, typename Fn>
void rvec(Rng &rng, huro_dynamic_array_t *d, size_t max_n, Fn &&fill)
{
    // The element count is 0..max_n inclusive, as with rbytes.
    size_t n = rnd(rng, max_n + 1);
    for (size_t i = 0; i < n; ++i) {
        // Each element starts value-initialized, so any field that `fill` leaves alone is zero
        // when the element is appended, including nested dynamic arrays.
        T elem{};
        fill(elem);
        huro_dynamic_array_add_elems(d, &elem, sizeof elem, 1);
    }
}

// ---- the corpus types ---------------------------------------------------------------------

std::string u8_u32_json(const u8_u32_pair_t &p)
{
    return jobj({{"u8", jnum(p.u8)}, {"u32", jnum(p.u32)}});
}
std::string inner_json(const Inner &e)
{
    return jobj({{"a", jnum(e.a)}, {"s", jdyn(e.s)}});
}

void rinner(Rng &rng, Inner &e)
{
    // An Inner gets an edge-biased 32-bit value and up to 6 bytes of text.
    e.a = static_cast<uint32_t>(rint(rng, 4));
    rbytes(rng, &e.s, 6);
}

std::string gen_ping(Rng &rng, void *p)
{
    // Every generator fills the zero-initialized record at p with random values. It returns the
    // expected JSON built from what it stored, not from the encoding.
    auto &r = *static_cast<PPing1_v7 *>(p);
    r.cid = static_cast<uint32_t>(rint(rng, 4));
    r.uid = static_cast<uint32_t>(rint(rng, 4));
    r.seq = static_cast<uint16_t>(rint(rng, 2));
    r.version = 11;
    auto pair = [&](u8_u32_pair_t &e) {
        e = {static_cast<uint8_t>(rint(rng, 1)), static_cast<uint32_t>(rint(rng, 4))};
    };
    // The two stat arrays get 0..6 pairs each, and each pair is listed as an object.
    rvec<u8_u32_pair_t>(rng, &r.audio_stat, 6, pair);
    rvec<u8_u32_pair_t>(rng, &r.video_stat, 6, pair);
    r.ts = rint(rng, 8);
    r.additional_delay = static_cast<uint32_t>(rint(rng, 4));
    return jobj({{"cid", jnum(r.cid)},
                 {"uid", jnum(r.uid)},
                 {"seq", jnum(r.seq)},
                 {"version", jnum(r.version)},
                 {"audio_stat", jarr(elems<u8_u32_pair_t>(r.audio_stat), r.audio_stat.count, u8_u32_json)},
                 {"video_stat", jarr(elems<u8_u32_pair_t>(r.video_stat), r.video_stat.count, u8_u32_json)},
                 {"ts", jnum(r.ts)},
                 {"additional_delay", jnum(r.additional_delay)}});
}

std::string gen_video(Rng &rng, void *p)
{
    // The common block is filled with a braced list, so its four values are cast to the widths the
    // JSON reports for cid, uid, seq and sent_ts.
    auto &r = *static_cast<VideoPacket *>(p);
    r.common = {static_cast<uint32_t>(rint(rng, 4)), static_cast<uint32_t>(rint(rng, 4)),
                static_cast<uint16_t>(rint(rng, 2)), static_cast<uint16_t>(rint(rng, 2))};
    r.header = {static_cast<uint32_t>(rint(rng, 4)), static_cast<uint16_t>(rint(rng, 2)),
                static_cast<uint16_t>(rint(rng, 2)), static_cast<uint8_t>(rint(rng, 1)),
                static_cast<uint8_t>(rint(rng, 1)),  static_cast<uint8_t>(rint(rng, 1)),
                static_cast<uint8_t>(rint(rng, 1)),  static_cast<uint32_t>(rint(rng, 4))};
    // The extension is always filled, but it reaches the expected value only under the flag test
    // below.
    r.extension.tag = static_cast<uint16_t>(rint(rng, 2));
    rvec<uint32_t>(rng, &r.extension.contents, 4, [&](uint32_t &v) { v = static_cast<uint32_t>(rint(rng, 4)); });
    // The payload is up to 1300 bytes, NULs included.
    rbytes(rng, &r.payload, 1300);
    const auto &h = r.header;
    std::vector<std::pair<const char *, std::string>> fields = {
        {"common", jobj({{"cid", jnum(r.common.cid)},
                         {"uid", jnum(r.common.uid)},
                         {"seq", jnum(r.common.seq)},
                         {"sent_ts", jnum(r.common.sent_ts)}})},
        {"header", jobj({{"frame_seq", jnum(h.frame_seq)},
                         {"n_pkts", jnum(h.n_pkts)},
                         {"subseq", jnum(h.subseq)},
                         {"video_type", jnum(h.video_type)},
                         {"codec", jnum(h.codec)},
                         {"flags", jnum(h.flags)},
                         {"protocol_version", jnum(h.protocol_version)},
                         {"reserved", jnum(h.reserved)}})}};
    // The expected value lists the extension only when the header's reserved field carries
    // kVideoReservedExtension; otherwise the JSON has no "extension" key at all.
    if (h.reserved & kVideoReservedExtension)
        fields.push_back(
            {"extension", jobj({{"tag", jnum(r.extension.tag)},
                                {"contents", jarr(elems<uint32_t>(r.extension.contents), r.extension.contents.count,
                                                  [](uint32_t v) { return jnum(v); })}})});
    // The payload is appended last, after the optional extension.
    fields.push_back({"payload", jdyn(r.payload)});
    return jobj(fields);
}

std::string gen_all_kinds(Rng &rng, void *p)
{
    auto &r = *static_cast<AllKinds *>(p);
    r.i8 = static_cast<uint8_t>(rint(rng, 1));
    r.i16 = static_cast<uint16_t>(rint(rng, 2));
    r.i32 = static_cast<uint32_t>(rint(rng, 4));
    r.i64 = rint(rng, 8);
    // The 128-bit field is 16 independent random bytes, expected as 16 bytes of hex in memory
    // order.
    for (auto &b : r.i128) b = static_cast<uint8_t>(rng());
    // The float and double are built from random bit patterns. The JSON records those bits as
    // integers, so the check compares bits exactly, including NaN payloads.
    uint32_t fbits = static_cast<uint32_t>(rng());
    uint64_t dbits = rng();
    memcpy(&r.f, &fbits, 4);
    memcpy(&r.d, &dbits, 8);
    for (auto &b : r.v4) b = static_cast<uint8_t>(rng());
    for (auto &b : r.v6) b = static_cast<uint8_t>(rng());
    // In about half the records ptr points to a heap Inner; otherwise it stays null and is
    // expected as null.
    if (rnd(rng, 2)) {
        r.ptr = static_cast<Inner *>(huro_calloc(1, sizeof(Inner)));
        rinner(rng, *r.ptr);
    }
    rinner(rng, r.ref);
    // str is null unless the draw below allocates it, and then it is expected as null.
    std::string str_json = "null";
    if (rnd(rng, 2)) {
        size_t n = rnd(rng, 10);
        r.str = static_cast<char *>(huro_malloc(n + 1));
        // Bytes come from 1..255, so the text has no inner terminator. The expected hex covers the
        // n characters without the NUL.
        for (size_t i = 0; i < n; ++i) r.str[i] = static_cast<char>(1 + rnd(rng, 255));
        r.str[n] = '\0';
        str_json = jhex(r.str, n);
    }
    rinner(rng, r.st);
    for (auto &b : r.fixed) b = static_cast<uint8_t>(rng());
    // var_count is 0..kAllVarBytesCap inclusive. The whole var buffer is filled, but only its
    // first var_count bytes are expected.
    r.var_count = static_cast<uint16_t>(rnd(rng, kAllVarBytesCap + 1));
    for (auto &b : r.var) b = static_cast<uint8_t>(rng());
    // nil_len is 0..kAllNilCap-1, which leaves room for the terminator written at nil[nil_len].
    size_t nil_len = rnd(rng, kAllNilCap);
    for (size_t i = 0; i < nil_len; ++i) r.nil[i] = static_cast<char>(1 + rnd(rng, 255));
    r.nil[nil_len] = '\0';
    rbytes(rng, &r.dbytes, 8);
    rbytes(rng, &r.dstr, 8);
    for (auto &v : r.farr) v = static_cast<uint32_t>(rint(rng, 4));
    // Only the first varr_count entries of varr are filled and expected.
    r.varr_count = static_cast<uint16_t>(rnd(rng, kAllVarArrayCap + 1));
    for (size_t i = 0; i < r.varr_count; ++i) rinner(rng, r.varr[i]);
    // darr and dint64 get 0..3 elements each.
    rvec<Inner>(rng, &r.darr, 3, [&](Inner &e) { rinner(rng, e); });
    rvec<uint64_t>(rng, &r.dint64, 3, [&](uint64_t &v) { v = rint(rng, 8); });
    // never is filled, but the expected object has no key for it.
    huro_dynamic_string_strcpy(&r.never, "never on the wire");
    // A generic lambda, so jarr can apply jnum both to the uint32_t entries of farr and to the
    // uint64_t entries of dint64.
    auto num = [](auto v) { return jnum(v); };
    return jobj({{"i8", jnum(r.i8)},
                 {"i16", jnum(r.i16)},
                 {"i32", jnum(r.i32)},
                 {"i64", jnum(r.i64)},
                 {"i128", jhex(r.i128, 16)},
                 {"f", jnum(fbits)},
                 {"d", jnum(dbits)},
                 {"v4", jhex(r.v4, 4)},
                 {"v6", jhex(r.v6, 16)},
                 {"ptr", r.ptr ? inner_json(*r.ptr) : "null"},
                 {"ref", inner_json(r.ref)},
                 {"str", str_json},
                 {"st", inner_json(r.st)},
                 {"fixed", jhex(r.fixed, kAllFixedBytes)},
                 {"var", jhex(r.var, r.var_count)},
                 {"nil", jhex(r.nil, nil_len)},
                 {"dbytes", jdyn(r.dbytes)},
                 {"dstr", jdyn(r.dstr)},
                 {"farr", jarr(r.farr, kAllFixedArray, num)},
                 {"varr", jarr(r.varr, r.varr_count, inner_json)},
                 {"darr", jarr(elems<Inner>(r.darr), r.darr.count, inner_json)},
                 {"dint64", jarr(elems<uint64_t>(r.dint64), r.dint64.count, num)}});
}

std::string gen_str_str_pairs(Rng &rng, void *p)
{
    // For the vector types the record is the dynamic array itself, so p points straight at a
    // huro_dynamic_array_t.
    auto &d = *static_cast<huro_dynamic_array_t *>(p);
    rvec<str_str_pair_t>(rng, &d, 4, [&](str_str_pair_t &e) {
        rbytes(rng, &e.str1, 5);
        rbytes(rng, &e.str2, 5);
    });
    return jarr(elems<str_str_pair_t>(d), d.count, [](const str_str_pair_t &e) {
        return jobj({{"str1", jdyn(e.str1)}, {"str2", jdyn(e.str2)}});
    });
}

std::string gen_i32_str_pairs(Rng &rng, void *p)
{
    auto &d = *static_cast<huro_dynamic_array_t *>(p);
    rvec<i32_str_pair_t>(rng, &d, 4, [&](i32_str_pair_t &e) {
        e.i32 = static_cast<uint32_t>(rint(rng, 4));
        rbytes(rng, &e.str, 12);
    });
    return jarr(elems<i32_str_pair_t>(d), d.count, [](const i32_str_pair_t &e) {
        return jobj({{"i32", jnum(e.i32)}, {"str", jdyn(e.str)}});
    });
}

std::string gen_i32_bytes_pairs(Rng &rng, void *p)
{
    auto &d = *static_cast<huro_dynamic_array_t *>(p);
    rvec<i32_bytes_pair_t>(rng, &d, 4, [&](i32_bytes_pair_t &e) {
        e.i32 = static_cast<uint32_t>(rint(rng, 4));
        rbytes(rng, &e.bytes, 12);
    });
    return jarr(elems<i32_bytes_pair_t>(d), d.count, [](const i32_bytes_pair_t &e) {
        return jobj({{"i32", jnum(e.i32)}, {"bytes", jdyn(e.bytes)}});
    });
}

std::string gen_i32_i16_pairs(Rng &rng, void *p)
{
    auto &d = *static_cast<huro_dynamic_array_t *>(p);
    rvec<i32_i16_pair_t>(rng, &d, 5, [&](i32_i16_pair_t &e) {
        e = {static_cast<uint32_t>(rint(rng, 4)), static_cast<uint16_t>(rint(rng, 2))};
    });
    return jarr(elems<i32_i16_pair_t>(d), d.count, [](const i32_i16_pair_t &e) {
        return jobj({{"i32", jnum(e.i32)}, {"i16", jnum(e.i16)}});
    });
}

std::string gen_i16_i16_bytes(Rng &rng, void *p)
{
    auto &r = *static_cast<i16_i16_bytes_t *>(p);
    r.i16_1 = static_cast<uint16_t>(rint(rng, 2));
    r.i16_2 = static_cast<uint16_t>(rint(rng, 2));
    rbytes(rng, &r.bytes, 20);
    return jobj({{"i16_1", jnum(r.i16_1)}, {"i16_2", jnum(r.i16_2)}, {"bytes", jdyn(r.bytes)}});
}

std::string gen_i32_i32_str(Rng &rng, void *p)
{
    auto &r = *static_cast<i32_i32_str_t *>(p);
    r.i32_1 = static_cast<uint32_t>(rint(rng, 4));
    r.i32_2 = static_cast<uint32_t>(rint(rng, 4));
    rbytes(rng, &r.str, 20);
    return jobj({{"i32_1", jnum(r.i32_1)}, {"i32_2", jnum(r.i32_2)}, {"str", jdyn(r.str)}});
}

std::string gen_i32x4(Rng &rng, void *p)
{
    auto &r = *static_cast<i32_i32_i32_i32_t *>(p);
    r = {static_cast<uint32_t>(rint(rng, 4)), static_cast<uint32_t>(rint(rng, 4)), static_cast<uint32_t>(rint(rng, 4)),
         static_cast<uint32_t>(rint(rng, 4))};
    return jobj(
        {{"i32_1", jnum(r.i32_1)}, {"i32_2", jnum(r.i32_2)}, {"i32_3", jnum(r.i32_3)}, {"i32_4", jnum(r.i32_4)}});
}

// sizeof(T) picks the width for rint: uint16_t draws from 2 bytes, and uint64_t from 8.
template <typename T>
std::string gen_int_array(Rng &rng, void *p)
{
    auto &d = *static_cast<huro_dynamic_array_t *>(p);
    rvec<T>(rng, &d, 6, [&](T &v) { v = static_cast<T>(rint(rng, sizeof(T))); });
    return jarr(elems<T>(d), d.count, [](T v) { return jnum(v); });
}

std::string gen_bytes(Rng &rng, void *p)
{
    auto &d = *static_cast<huro_dynamic_bytes_t *>(p);
    rbytes(rng, &d, 40);
    return jdyn(d);
}

// Ties a corpus name, printed as "type", to the type info that drives init, marshal and fini.
// record_size sizes the storage main allocates, and gen fills the record and returns its expected
// JSON.
struct CorpusType {
    const char *name;
    const huro_type_info_t *type;
    size_t record_size;
    std::function<std::string(Rng &, void *)> gen;
};

// main walks this list in order on one shared generator. Reordering or inserting an entry changes
// every later record for the same seed.
const std::vector<CorpusType> kTypes = {
    {"PPing1_v7", &PPing1_v7_struct_type, sizeof(PPing1_v7), gen_ping},
    {"VideoPacket", &VideoPacket_struct_type, sizeof(VideoPacket), gen_video},
    {"AllKinds", &AllKinds_struct_type, sizeof(AllKinds), gen_all_kinds},
    {"str_str_pair_vector", &str_str_pair_vector_t_type, sizeof(huro_dynamic_array_t), gen_str_str_pairs},
    {"i32_str_pair_vector", &i32_str_pair_vector_t_type, sizeof(huro_dynamic_array_t), gen_i32_str_pairs},
    {"i32_bytes_pair_vector", &i32_bytes_pair_vector_t_type, sizeof(huro_dynamic_array_t), gen_i32_bytes_pairs},
    {"i32_i16_pair_vector", &i32_i16_pair_vector_t_type, sizeof(huro_dynamic_array_t), gen_i32_i16_pairs},
    {"i16_i16_bytes", &i16_i16_bytes_t_type, sizeof(i16_i16_bytes_t), gen_i16_i16_bytes},
    {"i32_i32_str", &i32_i32_str_t_type, sizeof(i32_i32_str_t), gen_i32_i32_str},
    {"i32_i32_i32_i32", &i32_i32_i32_i32_t_type, sizeof(i32_i32_i32_i32_t), gen_i32x4},
    {"int16_array", &huro_dynamic_int16_array_type, sizeof(huro_dynamic_array_t), gen_int_array<uint16_t>},
    {"int64_array", &huro_dynamic_int64_array_type, sizeof(huro_dynamic_array_t), gen_int_array<uint64_t>},
    {"uint8_vector_ref", &uint8_vector_ref_t_type, sizeof(huro_dynamic_bytes_t), gen_bytes},
};

// Returns rc, so callers can write `return usage(...)`.
int usage(FILE *out, int rc)
{
    fprintf(out,
            "usage: marshal_corpus [--count N] [--seed S]\n"
            "Writes N randomly filled records of each corpus type as JSON lines to stdout:\n"
            "their encoding (hex, with a few trailing bytes on some) and their field values.\n");
    return rc;
}

}  // namespace

int main(int argc, char **argv)
{
    // Without options, each type gets 50 records from seed 1.
    unsigned long count = 50, seed = 1;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // --help is checked before the value test, so it works as the last argument. Any other
        // option in last place has no value and exits with 2.
        if (arg == "--help") return usage(stdout, 0);
        if (i + 1 >= argc) return usage(stderr, 2);
        // strtoul yields 0 for a non-number, so "--count x" writes nothing and "--seed x" uses
        // seed 0.
        if (arg == "--count")
            count = strtoul(argv[++i], nullptr, 10);
        else if (arg == "--seed")
            seed = strtoul(argv[++i], nullptr, 10);
        else
            return usage(stderr, 2);
    }
    // One generator serves all types and records, so the whole output is fixed by the seed and the
    // count.
    Rng rng(seed);
    for (const auto &t : kTypes) {
        for (unsigned long n = 0; n < count; ++n) {
            // Rounds the record size up to whole 64-bit words, which zeroes the storage and aligns
            // it to 8 bytes. A 20-byte record gets 3 words, or 24 bytes.
            std::vector<uint64_t> storage((t.record_size + 7) / 8);
            // The object is set up by its type before gen writes into it, so the dynamic arrays
            // start empty.
            huro_init_typed_obj(t.type, storage.data());
            std::string value = t.gen(rng, storage.data());
            // Small first buffers make the encodings cross buffer ends.
            huro_psb_t *psb = huro_alloc_psb(rnd(rng, 64));
            // A failed encoding stops the run with 1. The lines for earlier records have already
            // been printed.
            if (huro_marshal(t.type, storage.data(), psb) < 0) {
                fprintf(stderr, "marshal_corpus: encoding %s failed\n", t.name);
                return 1;
            }
            std::vector<uint8_t> wire;
            // Flattens the buffer chain in order into one byte string.
            for (const huro_psb_t *b = psb; b; b = b->next) wire.insert(wire.end(), b->data, b->data + b->len);
            // About one record in three gets 1 to 3 random bytes after its encoding. "trailing"
            // tells the decoder to leave them unread.
            size_t trailing = rnd(rng, 3) == 0 ? 1 + rnd(rng, 3) : 0;
            for (size_t i = 0; i < trailing; ++i) wire.push_back(static_cast<uint8_t>(rng()));
            // The type name is printed unescaped, and the hex and value strings are already JSON
            // text.
            printf("{\"type\": \"%s\", \"hex\": %s, \"trailing\": %zu, \"value\": %s}\n", t.name,
                   jhex(wire.data(), wire.size()).c_str(), trailing, value.c_str());
            // Releases the buffers and the record's owned memory (dynamic arrays, ptr, str) before
            // the next record reuses nothing of it.
            huro_free_psb_list(psb);
            huro_fini_typed_obj(t.type, storage.data());
        }
    }
    return 0;
}

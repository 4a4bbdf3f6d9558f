/*
 * Encodes C records onto a chain of packet buffers and decodes them back, driven by trees of
 * huro_type_info_t nodes. Each node gives a kind, the field's byte offset from the record base
 * and, for composite kinds, a child node or a member table ending in a VOID node. _encode,
 * _decode, _init and _fini all recurse over the same tree. Writer appends across buffers and links
 * new ones as needed, while Reader consumes from the front, bounded by the chain's total length.
 * Decoding allocates pointer targets, strings and dynamic arrays that _fini releases.
 * Growable-array helpers and little-endian integer helpers complete the file.
 */
#include "huro_marshalling.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "huro_fail.h"
#include "huro_mm.h"
#include "huro_psb_inline.h"

namespace {

using ti_t = huro_type_info_t;

// Buffers linked onto a chain when the encoding outgrows it.
constexpr size_t kChainBufSize = 4096;
// No packet nests deeper than a handful of levels; the bound keeps a
// self-referencing POINTER descriptor from recursing on attacker-chosen depth.
constexpr int kMaxDepth = 32;
// A wire count is u16, and a decoded string needs one more byte for its NUL.
constexpr size_t kMaxWireCount = 0xFFFF;

// Wire (and memory) size of the fixed-size kinds 1-9, indexed by kind.
constexpr uint8_t kFixedSize[] = {0, 1, 2, 4, 8, 16, 4, 8, 4, 16};

// The range test relies on kinds 1-9 being numbered contiguously; only a kind that passes it may
// index kFixedSize.
constexpr bool _is_fixed(huro_type_id k)
{
    return k >= HURO_TYPE_INT8 && k <= HURO_TYPE_V6_IPADDR;
}

// Integers travel little-endian; INT128, FLOAT, DOUBLE and addresses travel in
// memory order, so only kinds 2-4 ever need a swap.
constexpr bool _swaps(huro_type_id k)
{
    // On a little-endian host this is always false, so every fixed value is a plain copy.
    return std::endian::native == std::endian::big && k >= HURO_TYPE_INT16 && k <= HURO_TYPE_INT64;
}

template <size_t N>
void _copy_fixed(huro_type_id k, uint8_t *dst, const uint8_t *src)
{
    // The reversal happens in the destination, so the source is never modified. The same helper
    // serves encoding and decoding because reversing bytes undoes itself.
    memcpy(dst, src, N);
    if (_swaps(k)) std::reverse(dst, dst + N);
}

// Fields are reached through byte offsets, so loads and stores go through
// memcpy: no alignment or aliasing assumption about the record.
template <typename T>
T _load(const uint8_t *p)
{
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
void _store(uint8_t *p, const T &v)
{
    memcpy(p, &v, sizeof v);
}

uint8_t *_bytes(void *p)
{
    return static_cast<uint8_t *>(p);
}

// In-memory size of a node: element stride and POINTER allocation size.
// 0 for VOID, -1 for a kind that has none.
ssize_t _mem_size(const ti_t *ti)
{
    // Recurses through children: a VAR_ARRAY of 8 INT32 elements gives 4 * 8 = 32 bytes, while an
    // array or REFERENCE without a child gives -1.
    if (_is_fixed(ti->type_id)) return kFixedSize[ti->type_id];
    switch (ti->type_id) {
        case HURO_TYPE_VOID:
            return 0;
        case HURO_TYPE_POINTER:
        case HURO_TYPE_STRING:
            return sizeof(void *);
        case HURO_TYPE_REFERENCE:
            return ti->child ? _mem_size(ti->child) : -1;
        case HURO_TYPE_STRUCT:
            return ti->obj_size;
        case HURO_TYPE_FIXED_BYTES:
        case HURO_TYPE_VAR_BYTES:
        case HURO_TYPE_BYTES_WITH_NIL:
            return ti->array_size;
        case HURO_TYPE_FIXED_ARRAY:
        case HURO_TYPE_VAR_ARRAY: {
            ssize_t elem = ti->child ? _mem_size(ti->child) : -1;
            // A child without a size makes the whole array sizeless rather than giving a negative
            // product.
            return elem < 0 ? -1 : elem * (ssize_t)ti->array_size;
        }
        case HURO_TYPE_DYNAMIC_BYTES:
        case HURO_TYPE_DYNAMIC_STRING:
        case HURO_TYPE_DYNAMIC_ARRAY:
            return sizeof(huro_dynamic_array_t);
        default:
            return -1;
    }
}

// Fewest bytes an encoding of the node can take. A decoder checks a claimed
// count against it before allocating anything for that count.
size_t _min_wire_size(const ti_t *ti, int depth = 0)
{
    // A node with is_have may be absent on the wire, so it contributes nothing. Returning 0 past
    // kMaxDepth makes a cyclic descriptor yield an underestimate instead of recursing without end.
    if (ti->is_have || depth > kMaxDepth) return 0;
    if (_is_fixed(ti->type_id)) return kFixedSize[ti->type_id];
    switch (ti->type_id) {
        case HURO_TYPE_POINTER:
        case HURO_TYPE_STRING:
        case HURO_TYPE_BYTES_WITH_NIL:
            // POINTER and STRING take at least their one-byte presence flag; BYTES_WITH_NIL takes
            // at least its NUL.
            return 1;
        case HURO_TYPE_REFERENCE:
            return ti->child ? _min_wire_size(ti->child, depth + 1) : 0;
        case HURO_TYPE_STRUCT: {
            size_t sum = 0;
            // A struct of INT32, INT16 and a DYNAMIC_STRING reference sums to 4 + 2 + 2 = 8.
            for (const ti_t *m = ti->child; m && m->type_id != HURO_TYPE_VOID; ++m) sum += _min_wire_size(m, depth + 1);
            return sum;
        }
        case HURO_TYPE_FIXED_BYTES:
            return ti->array_size;
        case HURO_TYPE_FIXED_ARRAY:
            return ti->child ? ti->array_size * _min_wire_size(ti->child, depth + 1) : 0;
        case HURO_TYPE_VAR_BYTES:
        case HURO_TYPE_DYNAMIC_BYTES:
        case HURO_TYPE_DYNAMIC_STRING:
        case HURO_TYPE_VAR_ARRAY:
        case HURO_TYPE_DYNAMIC_ARRAY:
            // Count-prefixed kinds can be as short as their u16 count when empty.
            return 2;
        default:
            return 0;
    }
}

// ---- encoding ---------------------------------------------------------------

// Appends to a chain: into the current buffer's tail room while it lasts, then
// into the next buffer, linking a fresh one when the chain ends.
struct Writer {
    huro_psb_t *cur;
    size_t written = 0;

    void write(const void *src, size_t n)
    {
        // written counts logical bytes, however the data is split across buffers; huro_marshal
        // returns it.
        written += n;
        if (n <= psb_tailroom(cur)) {
            if (n) memcpy(cur->data + cur->len, src, n);
            cur->len += n;
            return;
        }
        _write_pieces(static_cast<const uint8_t *>(src), n);
    }

    // Fixed-size values are one store when the buffer holds them whole.
    template <size_t N>
    void put(huro_type_id k, const uint8_t *field)
    {
        if (N <= psb_tailroom(cur)) {
            _copy_fixed<N>(k, cur->data + cur->len, field);
            cur->len += N;
            written += N;
            return;
        }
        // A value that would straddle buffers is converted in a local copy first, and write then
        // splits the converted bytes.
        uint8_t wire[N];
        _copy_fixed<N>(k, wire, field);
        write(wire, N);
    }

    void put_fixed(huro_type_id k, const uint8_t *field)
    {
        // Dispatch is on size rather than kind: 16 covers both INT128 and V6_IPADDR.
        switch (kFixedSize[k]) {
            case 1:
                return put<1>(k, field);
            case 2:
                return put<2>(k, field);
            case 4:
                return put<4>(k, field);
            case 8:
                return put<8>(k, field);
            default:
                return put<16>(k, field);
        }
    }

    // Counts go through the INT16 path, so they get the same little-endian treatment as integer
    // fields.
    void put_count(uint16_t count) { put<2>(HURO_TYPE_INT16, reinterpret_cast<const uint8_t *>(&count)); }

   private:
    void _write_pieces(const uint8_t *src, size_t n)
    {
        for (;;) {
            // Fills whatever room is left, then moves on, reusing a buffer already linked before
            // allocating a kChainBufSize one. Linking the new buffer through next lets later
            // writes and a Reader follow it.
            size_t take = std::min(n, psb_tailroom(cur));
            if (take) {
                memcpy(cur->data + cur->len, src, take);
                cur->len += take;
                src += take;
                n -= take;
            }
            if (n == 0) return;
            if (!cur->next) cur->next = huro_alloc_psb(kChainBufSize);
            cur = cur->next;
        }
    }
};

int _encode(const ti_t *ti, const uint8_t *base, Writer &w, int depth);

int _encode_elements(const ti_t *elem, const uint8_t *first, size_t count, Writer &w, int depth)
{
    // The element stride comes from the in-memory size. A zero or negative stride cannot step
    // through elements, so it is rejected unless there are none.
    ssize_t stride = _mem_size(elem);
    if (stride <= 0 && count) return -EINVAL;
    for (size_t i = 0; i < count; ++i) {
        int rc = _encode(elem, first + i * stride, w, depth + 1);
        if (rc < 0) return rc;
    }
    return 0;
}

int _encode(const ti_t *ti, const uint8_t *base, Writer &w, int depth)
{
    // Bounds recursion for every path, including POINTER children that point back to an enclosing
    // descriptor.
    if (depth > kMaxDepth) return -EINVAL;
    // obj_addr is relative to base. A struct passes its own field address as the base of its
    // members, so member offsets are relative to the struct.
    const uint8_t *f = base + ti->obj_addr;
    // An absent field writes nothing and leaves no mark on the wire. The decoder asks the same
    // predicate of its own record, so both sides must agree on presence.
    if (ti->is_have && !ti->is_have(f)) return 0;
    huro_type_id k = ti->type_id;
    if (_is_fixed(k)) {
        w.put_fixed(k, f);
        return 0;
    }
    switch (k) {
        case HURO_TYPE_VOID:
            return 0;
        case HURO_TYPE_POINTER: {
            auto *p = _load<const uint8_t *>(f);
            // The flag byte is 0 or 1. The target is then encoded with the pointed-to block as its
            // base.
            uint8_t present = p != nullptr;
            w.write(&present, 1);
            if (!p) return 0;
            return ti->child ? _encode(ti->child, p, w, depth + 1) : -EINVAL;
        }
        case HURO_TYPE_REFERENCE:
            return ti->child ? _encode(ti->child, f, w, depth + 1) : -EINVAL;
        case HURO_TYPE_STRING: {
            auto *s = _load<const char *>(f);
            uint8_t present = s != nullptr;
            size_t len = s ? strlen(s) : 0;
            // The peer reads the text as a 16-bit quantity including its NUL.
            if (len >= kMaxWireCount) return -EINVAL;
            w.write(&present, 1);
            // No count precedes the text: the NUL is the terminator. So "ab" takes 1 + 3 bytes.
            if (s) w.write(s, len + 1);
            return 0;
        }
        case HURO_TYPE_STRUCT:
            if (!ti->child) return -EINVAL;
            // The loop stops at the first VOID node, so every member table must end with one.
            for (const ti_t *m = ti->child; m->type_id != HURO_TYPE_VOID; ++m) {
                int rc = _encode(m, f, w, depth + 1);
                if (rc < 0) return rc;
            }
            return 0;
        case HURO_TYPE_FIXED_BYTES:
            // Raw bytes with no count: both sides must agree on array_size.
            w.write(f, ti->array_size);
            return 0;
        case HURO_TYPE_VAR_BYTES: {
            // The count lives in a sibling field at count_var_addr, measured from base, not from
            // the byte field.
            auto count = _load<uint16_t>(base + ti->count_var_addr);
            // A count beyond the field would send the memory behind it.
            if (count > ti->array_size) return -EINVAL;
            w.put_count(count);
            w.write(f, count);
            return 0;
        }
        case HURO_TYPE_BYTES_WITH_NIL: {
            size_t len = strnlen(reinterpret_cast<const char *>(f), ti->array_size);
            // Rejects a field with no NUL within array_size, and text whose length with NUL would
            // not fit a u16.
            if (len + 1 > ti->array_size || len >= kMaxWireCount) return -EINVAL;
            w.write(f, len + 1);
            return 0;
        }
        case HURO_TYPE_DYNAMIC_BYTES:
        case HURO_TYPE_DYNAMIC_STRING: {
            auto d = _load<huro_dynamic_array_t>(f);
            // Sent as a u16 count and count raw bytes. A DYNAMIC_STRING sends no NUL, and the
            // decoder adds one.
            w.put_count(d.count);
            w.write(d.values, d.count);
            return 0;
        }
        case HURO_TYPE_FIXED_ARRAY:
            // Exactly array_size elements and no count, so the decoder infers the count from its
            // own descriptor.
            return ti->child ? _encode_elements(ti->child, f, ti->array_size, w, depth) : -EINVAL;
        case HURO_TYPE_VAR_ARRAY: {
            // As with VAR_BYTES, the count sits in a sibling field; capping it at array_size keeps
            // the loop inside the array.
            auto count = _load<uint16_t>(base + ti->count_var_addr);
            if (count > ti->array_size || !ti->child) return -EINVAL;
            w.put_count(count);
            return _encode_elements(ti->child, f, count, w, depth);
        }
        case HURO_TYPE_DYNAMIC_ARRAY: {
            auto d = _load<huro_dynamic_array_t>(f);
            if (!ti->child) return -EINVAL;
            w.put_count(d.count);
            // Elements are read from the values block using the child's stride.
            return _encode_elements(ti->child, _bytes(d.values), d.count, w, depth);
        }
        default:
            return -EINVAL;
    }
}

// ---- decoding ---------------------------------------------------------------

// Consumes from the front of a chain. `remaining` is what the chain still
// holds, so every read is checked once, before anything moves.
struct Reader {
    huro_psb_t *cur;
    // Total bytes still unread across the whole chain. Every read is checked against it, so the
    // piecewise path never runs off the chain's end.
    size_t remaining;
    size_t consumed = 0;

    bool read(void *dst, size_t n)
    {
        if (n > remaining) return false;
        remaining -= n;
        consumed += n;
        // Reading advances data and shrinks len of the chain's own buffers, so decoding consumes
        // the chain.
        if (n <= cur->len) {
            if (n) memcpy(dst, cur->data, n);
            cur->data += n;
            cur->len -= n;
            return true;
        }
        _read_pieces(static_cast<uint8_t *>(dst), n);
        return true;
    }

    // Fixed-size values are one load when the buffer holds them whole.
    template <size_t N>
    bool get(huro_type_id k, uint8_t *field)
    {
        // Checking remaining before choosing a path lets the straddling path call read without
        // testing its result.
        if (N > remaining) return false;
        if (N <= cur->len) {
            _copy_fixed<N>(k, field, cur->data);
            cur->data += N;
            cur->len -= N;
            remaining -= N;
            consumed += N;
            return true;
        }
        uint8_t wire[N];
        // Cannot fail: remaining was already checked above.
        read(wire, N);
        _copy_fixed<N>(k, field, wire);
        return true;
    }

    bool get_fixed(huro_type_id k, uint8_t *field)
    {
        switch (kFixedSize[k]) {
            case 1:
                return get<1>(k, field);
            case 2:
                return get<2>(k, field);
            case 4:
                return get<4>(k, field);
            case 8:
                return get<8>(k, field);
            default:
                return get<16>(k, field);
        }
    }

    bool get_count(uint16_t *count) { return get<2>(HURO_TYPE_INT16, reinterpret_cast<uint8_t *>(count)); }

    // Length of the NUL-terminated text at the read position, without consuming.
    bool text_len(size_t *len) const
    {
        size_t seen = 0;
        for (const huro_psb_t *b = cur; b && seen < remaining; b = b->next) {
            if (b->len == 0) continue;
            if (const void *nul = memchr(b->data, 0, b->len)) {
                *len = seen + (static_cast<const uint8_t *>(nul) - b->data);
                return true;
            }
            seen += b->len;
        }
        return false;
    }

   private:
    void _read_pieces(uint8_t *dst, size_t n)
    {
        // Skips buffers already emptied. It is only reached after remaining was checked, so enough
        // data lies ahead.
        while (n) {
            while (cur->len == 0) cur = cur->next;
            size_t take = std::min(n, cur->len);
            memcpy(dst, cur->data, take);
            cur->data += take;
            cur->len -= take;
            dst += take;
            n -= take;
        }
    }
};

// A fresh block for decoded elements. Zeroed memory is the initialised state of
// every kind, so a decode that stops midway leaves only finishable elements.
uint8_t *_alloc_elements(size_t count, size_t elem_size)
{
    return _bytes(huro_calloc(count, elem_size));
}

int _decode(const ti_t *ti, uint8_t *base, Reader &r, int depth);

// count_field is non-null only for VAR_ARRAY. Raising it before each element means a failure in
// element i leaves a count of i+1, covering the zeroed and partly decoded element that _fini must
// walk.
int _decode_in_place(const ti_t *elem, uint8_t *first, size_t count, Reader &r, int depth, uint8_t *count_field)
{
    ssize_t stride = _mem_size(elem);
    if (stride <= 0 && count) return -EINVAL;
    for (size_t i = 0; i < count; ++i) {
        if (count_field) {
            // VAR_ARRAY elements past the count were never initialised: make the
            // next one finishable before it counts.
            memset(first + i * stride, 0, stride);
            _store<uint16_t>(count_field, static_cast<uint16_t>(i + 1));
        }
        int rc = _decode(elem, first + i * stride, r, depth + 1);
        if (rc < 0) return rc;
    }
    return 0;
}

int _decode_dynamic_array(const ti_t *ti, uint8_t *f, Reader &r, int depth)
{
    uint16_t n;
    if (!ti->child) return -EINVAL;
    // The array header is stored before any element is decoded. Since calloc zeroes every element,
    // a failure partway leaves all n elements finishable.
    if (!r.get_count(&n)) return -EMSGSIZE;
    ssize_t stride = _mem_size(ti->child);
    if (stride <= 0) return -EINVAL;
    auto d = _load<huro_dynamic_array_t>(f);
    d.count = d.allocated = n;
    if (n == 0) {
        _store(f, d);
        return 0;
    }
    // The claimed elements must fit in what is left before any memory is spent.
    size_t min_elem = std::max<size_t>(1, _min_wire_size(ti->child));
    if (n > r.remaining / min_elem) return -EMSGSIZE;
    d.values = _alloc_elements(n, stride);
    _store(f, d);
    // A null count_field: the header stored above already carries the full count.
    return _decode_in_place(ti->child, _bytes(d.values), n, r, depth, nullptr);
}

// The byte count is checked against remaining before any allocation, so the read below cannot
// fail.
int _decode_dynamic_bytes(huro_type_id k, uint8_t *f, Reader &r)
{
    uint16_t n;
    if (!r.get_count(&n)) return -EMSGSIZE;
    bool text = k == HURO_TYPE_DYNAMIC_STRING;
    // A string's block needs n + 1 bytes, which a u16 capacity cannot say for 65535.
    if (n > r.remaining || (text && n >= kMaxWireCount)) return -EMSGSIZE;
    auto d = _load<huro_dynamic_array_t>(f);
    d.count = n;
    // Strings get one extra byte for the NUL the wire does not carry; plain bytes get exactly n.
    // With n 0 and plain bytes, nothing is allocated.
    d.allocated = static_cast<uint16_t>(n + (text ? 1 : 0));
    if (d.allocated) {
        d.values = huro_malloc(d.allocated);
        r.read(d.values, n);
        if (text) _bytes(d.values)[n] = 0;
    }
    _store(f, d);
    return 0;
}

int _decode(const ti_t *ti, uint8_t *base, Reader &r, int depth)
{
    if (depth > kMaxDepth) return -EINVAL;
    uint8_t *f = base + ti->obj_addr;
    // The predicate inspects the destination record, so it sees fields that were already decoded
    // or initialised.
    if (ti->is_have && !ti->is_have(f)) return 0;
    huro_type_id k = ti->type_id;
    if (_is_fixed(k)) return r.get_fixed(k, f) ? 0 : -EMSGSIZE;
    switch (k) {
        case HURO_TYPE_VOID:
            return 0;
        // Any nonzero flag means present. The target block is sized by the child, zeroed, and
        // stored in the field before its contents are decoded, so a failure inside still leaves it
        // reachable by _fini.
        case HURO_TYPE_POINTER: {
            uint8_t present;
            if (!ti->child) return -EINVAL;
            if (!r.read(&present, 1)) return -EMSGSIZE;
            if (!present) {
                _store<void *>(f, nullptr);
                return 0;
            }
            ssize_t size = _mem_size(ti->child);
            if (size <= 0) return -EINVAL;
            // Refuses the allocation when what is left could not hold even a minimal encoding of
            // the target.
            if (_min_wire_size(ti->child) > r.remaining) return -EMSGSIZE;
            uint8_t *p = _alloc_elements(1, size);
            _store(f, p);
            return _decode(ti->child, p, r, depth + 1);
        }
        case HURO_TYPE_REFERENCE:
            return ti->child ? _decode(ti->child, f, r, depth + 1) : -EINVAL;
        case HURO_TYPE_STRING: {
            uint8_t present;
            size_t len;
            if (!r.read(&present, 1)) return -EMSGSIZE;
            if (!present) {
                _store<char *>(f, nullptr);
                return 0;
            }
            // Finding the length first sizes the block exactly; the read below copies the text
            // with its NUL and cannot fail, because the NUL lies within remaining.
            if (!r.text_len(&len)) return -EMSGSIZE;
            auto *s = static_cast<char *>(huro_malloc(len + 1));
            _store(f, s);
            r.read(s, len + 1);
            return 0;
        }
        case HURO_TYPE_STRUCT:
            if (!ti->child) return -EINVAL;
            for (const ti_t *m = ti->child; m->type_id != HURO_TYPE_VOID; ++m) {
                int rc = _decode(m, f, r, depth + 1);
                if (rc < 0) return rc;
            }
            return 0;
        case HURO_TYPE_FIXED_BYTES:
            return r.read(f, ti->array_size) ? 0 : -EMSGSIZE;
        case HURO_TYPE_VAR_BYTES: {
            uint16_t count;
            if (!r.get_count(&count)) return -EMSGSIZE;
            // -ENOSPC marks data that does not fit the record, while -EMSGSIZE marks input that
            // ends too early.
            if (count > ti->array_size) return -ENOSPC;
            // The count is stored before the bytes are read, so on a short read it can claim more
            // bytes than were filled.
            _store(base + ti->count_var_addr, count);
            return r.read(f, count) ? 0 : -EMSGSIZE;
        }
        case HURO_TYPE_BYTES_WITH_NIL: {
            size_t len;
            if (!r.text_len(&len)) return -EMSGSIZE;
            // The text and its NUL must fit the fixed field; a length of array_size - 1 is the
            // largest accepted.
            if (len + 1 > ti->array_size) return -ENOSPC;
            r.read(f, len + 1);
            return 0;
        }
        case HURO_TYPE_DYNAMIC_BYTES:
        case HURO_TYPE_DYNAMIC_STRING:
            return _decode_dynamic_bytes(k, f, r);
        case HURO_TYPE_FIXED_ARRAY:
            return ti->child ? _decode_in_place(ti->child, f, ti->array_size, r, depth, nullptr) : -EINVAL;
        case HURO_TYPE_VAR_ARRAY: {
            uint16_t count;
            if (!ti->child) return -EINVAL;
            if (!r.get_count(&count)) return -EMSGSIZE;
            if (count > ti->array_size) return -ENOSPC;
            uint8_t *count_field = base + ti->count_var_addr;
            // Starting from 0 lets _decode_in_place raise the count one element at a time.
            _store<uint16_t>(count_field, 0);
            return _decode_in_place(ti->child, f, count, r, depth, count_field);
        }
        case HURO_TYPE_DYNAMIC_ARRAY:
            return _decode_dynamic_array(ti, f, r, depth);
        default:
            return -EINVAL;
    }
}

// ---- initialising and finishing --------------------------------------------

constexpr huro_dynamic_array_t kEmptyArray = {0, 0, nullptr};

// Puts every field into the empty state that _fini and _decode expect: fixed values zeroed,
// pointers null, counts 0, and dynamic arrays kEmptyArray. VAR_ARRAY elements are left untouched
// because their count is 0. is_have is not consulted, so absent fields are initialised too.
void _init(const ti_t *ti, uint8_t *base)
{
    uint8_t *f = base + ti->obj_addr;
    huro_type_id k = ti->type_id;
    if (_is_fixed(k)) {
        memset(f, 0, kFixedSize[k]);
        return;
    }
    switch (k) {
        case HURO_TYPE_POINTER:
        case HURO_TYPE_STRING:
            _store<void *>(f, nullptr);
            break;
        case HURO_TYPE_REFERENCE:
            if (ti->child) _init(ti->child, f);
            break;
        case HURO_TYPE_STRUCT:
            for (const ti_t *m = ti->child; m && m->type_id != HURO_TYPE_VOID; ++m) _init(m, f);
            break;
        case HURO_TYPE_FIXED_BYTES:
            memset(f, 0, ti->array_size);
            break;
        case HURO_TYPE_VAR_BYTES:
        case HURO_TYPE_VAR_ARRAY:
            _store<uint16_t>(base + ti->count_var_addr, 0);
            break;
        case HURO_TYPE_BYTES_WITH_NIL:
            *f = 0;
            break;
        case HURO_TYPE_DYNAMIC_BYTES:
        case HURO_TYPE_DYNAMIC_STRING:
        case HURO_TYPE_DYNAMIC_ARRAY:
            _store(f, kEmptyArray);
            break;
        case HURO_TYPE_FIXED_ARRAY: {
            ssize_t stride = ti->child ? _mem_size(ti->child) : -1;
            // Skipped entirely when the child has no usable size.
            for (uint32_t i = 0; stride > 0 && i < ti->array_size; ++i) _init(ti->child, f + i * stride);
            break;
        }
        default:
            break;
    }
}

void _fini(const ti_t *ti, uint8_t *base);

void _fini_elements(const ti_t *elem, uint8_t *first, size_t count)
{
    ssize_t stride = elem ? _mem_size(elem) : -1;
    // A missing child or a sizeless element frees nothing.
    for (size_t i = 0; stride > 0 && i < count; ++i) _fini(elem, first + i * stride);
}

// Releases what decoding or the helpers allocated and resets each field to its empty state, so
// calling it twice on the same record frees nothing the second time.
void _fini(const ti_t *ti, uint8_t *base)
{
    uint8_t *f = base + ti->obj_addr;
    switch (ti->type_id) {
        case HURO_TYPE_POINTER: {
            auto *p = _load<uint8_t *>(f);
            if (p) {
                // The target's own allocations are released before the block holding their
                // pointers.
                if (ti->child) _fini(ti->child, p);
                huro_free(p);
            }
            _store<void *>(f, nullptr);
            break;
        }
        case HURO_TYPE_STRING:
            huro_free(_load<void *>(f));
            _store<void *>(f, nullptr);
            break;
        case HURO_TYPE_REFERENCE:
            if (ti->child) _fini(ti->child, f);
            break;
        case HURO_TYPE_STRUCT:
            for (const ti_t *m = ti->child; m && m->type_id != HURO_TYPE_VOID; ++m) _fini(m, f);
            break;
        case HURO_TYPE_FIXED_ARRAY:
            _fini_elements(ti->child, f, ti->array_size);
            break;
        case HURO_TYPE_VAR_ARRAY: {
            uint8_t *count_field = base + ti->count_var_addr;
            // Clamped to array_size, so a bad count cannot walk past the array.
            size_t count = std::min<size_t>(_load<uint16_t>(count_field), ti->array_size);
            _fini_elements(ti->child, f, count);
            _store<uint16_t>(count_field, 0);
            break;
        }
        case HURO_TYPE_DYNAMIC_BYTES:
        case HURO_TYPE_DYNAMIC_STRING:
        case HURO_TYPE_DYNAMIC_ARRAY: {
            auto d = _load<huro_dynamic_array_t>(f);
            // Only a nonzero capacity leads to huro_free; an array with allocated 0 never has its
            // values pointer freed.
            if (d.allocated) {
                // Only element arrays need their elements finished; for bytes and strings, freeing
                // the block is enough. The element walk stops at min(count, allocated).
                if (ti->type_id == HURO_TYPE_DYNAMIC_ARRAY)
                    _fini_elements(ti->child, _bytes(d.values), std::min(d.count, d.allocated));
                huro_free(d.values);
            }
            _store(f, kEmptyArray);
            break;
        }
        default:
            break;
    }
}

// ---- growable arrays --------------------------------------------------------

constexpr size_t _round_up(size_t n, size_t step)
{
    // Rounds up to a multiple of step: n 5 with step 4 gives 8.
    return (n + step - 1) / step * step;
}

// Grows capacity by whole steps until `needed` elements fit. A lent block is
// copied and never released, so the array owns its block afterwards.
void _reserve(huro_dynamic_array_t *arr, size_t elem_size, size_t needed, size_t step)
{
    // Example: allocated 4, needed 7, step 4 gives 4 + round_up(3, 4) = 8. Only count elements are
    // copied into the new block.
    if (needed <= arr->allocated) return;
    size_t cap = arr->allocated + _round_up(needed - arr->allocated, step);
    void *block = huro_malloc(cap * elem_size);
    if (arr->count) memcpy(block, arr->values, arr->count * elem_size);
    if (arr->allocated) huro_free(arr->values);
    arr->values = block;
    arr->allocated = static_cast<uint16_t>(cap);
}

bool _over_limit(size_t count, size_t added)
{
    // Testing each operand on its own first keeps the sum below from being computed on a value so
    // large that size_t would wrap.
    return added > HURO_DYNAMIC_ARRAY_MAX || count > HURO_DYNAMIC_ARRAY_MAX || count + added > HURO_DYNAMIC_ARRAY_MAX;
}

template <typename T>
T _le(T v)
{
    // On big-endian hosts the bytes are reversed, so 0x1234 becomes 0x3412; on little-endian hosts
    // the value is returned as is.
    if constexpr (std::endian::native == std::endian::big) {
        T out = 0;
        for (size_t i = 0; i < sizeof(T); ++i) out = static_cast<T>((out << 8) | ((v >> (8 * i)) & 0xFF));
        return out;
    }
    return v;
}

constexpr huro_type_info_t _base_type(huro_type_id kind)
{
    // Only the kind is set; every other member is zero or null, so the node has offset 0, no child
    // and no presence test.
    return {kind, 0, 0, 0, 0, nullptr, nullptr};
}

}  // namespace

extern "C" {

// ---- descriptors --------------------------------------------------------------

const huro_type_info_t huro_void_type = _base_type(HURO_TYPE_VOID);
// Bare kinds with no offset or child; they serve as children of the vector descriptors below and
// of REFERENCE members.
const huro_type_info_t huro_int16_type = _base_type(HURO_TYPE_INT16);
const huro_type_info_t huro_int32_type = _base_type(HURO_TYPE_INT32);
const huro_type_info_t huro_int64_type = _base_type(HURO_TYPE_INT64);
const huro_type_info_t huro_int128_type = _base_type(HURO_TYPE_INT128);
const huro_type_info_t huro_float_type = _base_type(HURO_TYPE_FLOAT);
const huro_type_info_t huro_double_type = _base_type(HURO_TYPE_DOUBLE);
const huro_type_info_t huro_v4_ipaddr_type = _base_type(HURO_TYPE_V4_IPADDR);
const huro_type_info_t huro_v6_ipaddr_type = _base_type(HURO_TYPE_V6_IPADDR);
const huro_type_info_t huro_dynamic_bytes_type = _base_type(HURO_TYPE_DYNAMIC_BYTES);
const huro_type_info_t huro_dynamic_string_type = _base_type(HURO_TYPE_DYNAMIC_STRING);

const huro_type_info_t huro_dynamic_int16_array_type = HURO_TI_VECTOR(&huro_int16_type);
const huro_type_info_t huro_dynamic_int32_array_type = HURO_TI_VECTOR(&huro_int32_type);
const huro_type_info_t huro_dynamic_int64_array_type = HURO_TI_VECTOR(&huro_int64_type);
const huro_type_info_t huro_dynamic_int128_array_type = HURO_TI_VECTOR(&huro_int128_type);
const huro_type_info_t huro_dynamic_float_array_type = HURO_TI_VECTOR(&huro_float_type);
const huro_type_info_t huro_dynamic_double_array_type = HURO_TI_VECTOR(&huro_double_type);
const huro_type_info_t huro_dynamic_v4_ipaddr_array_type = HURO_TI_VECTOR(&huro_v4_ipaddr_type);
const huro_type_info_t huro_dynamic_v6_ipaddr_array_type = HURO_TI_VECTOR(&huro_v6_ipaddr_type);

// Each member's offset is relative to the struct. A walk stops at the first VOID-kind node, so
// each table must end with one.
static const huro_type_info_t i16_i16_pair_t_struct_subtypes[] = {HURO_TI_INT16(i16_i16_pair_t, i16_1),
                                                                  HURO_TI_INT16(i16_i16_pair_t, i16_2), HURO_TI_END};
static const huro_type_info_t i32_i16_pair_t_struct_subtypes[] = {HURO_TI_INT32(i32_i16_pair_t, i32),
                                                                  HURO_TI_INT16(i32_i16_pair_t, i16), HURO_TI_END};
static const huro_type_info_t i32_i32_pair_t_struct_subtypes[] = {HURO_TI_INT32(i32_i32_pair_t, i32_1),
                                                                  HURO_TI_INT32(i32_i32_pair_t, i32_2), HURO_TI_END};
static const huro_type_info_t i32_i32_i32_t_struct_subtypes[] = {HURO_TI_INT32(i32_i32_i32_t, i32_1),
                                                                 HURO_TI_INT32(i32_i32_i32_t, i32_2),
                                                                 HURO_TI_INT32(i32_i32_i32_t, i32_3), HURO_TI_END};
static const huro_type_info_t i32_i32_i32_i32_t_struct_subtypes[] = {
    HURO_TI_INT32(i32_i32_i32_i32_t, i32_1), HURO_TI_INT32(i32_i32_i32_i32_t, i32_2),
    HURO_TI_INT32(i32_i32_i32_i32_t, i32_3), HURO_TI_INT32(i32_i32_i32_i32_t, i32_4), HURO_TI_END};
static const huro_type_info_t u8_u32_pair_t_struct_subtypes[] = {HURO_TI_INT8(u8_u32_pair_t, u8),
                                                                 HURO_TI_INT32(u8_u32_pair_t, u32), HURO_TI_END};
// A REFERENCE applies its child at the member's own address, so the dynamic string is stored
// inline in the struct.
static const huro_type_info_t i32_str_pair_t_struct_subtypes[] = {
    HURO_TI_INT32(i32_str_pair_t, i32), HURO_TI_REF(i32_str_pair_t, str, &huro_dynamic_string_type), HURO_TI_END};
static const huro_type_info_t str_str_pair_t_struct_subtypes[] = {
    HURO_TI_REF(str_str_pair_t, str1, &huro_dynamic_string_type),
    HURO_TI_REF(str_str_pair_t, str2, &huro_dynamic_string_type), HURO_TI_END};
static const huro_type_info_t i32_i32_bytes_t_struct_subtypes[] = {
    HURO_TI_INT32(i32_i32_bytes_t, i32_1), HURO_TI_INT32(i32_i32_bytes_t, i32_2),
    HURO_TI_REF(i32_i32_bytes_t, bytes, &huro_dynamic_bytes_type), HURO_TI_END};
static const huro_type_info_t i32_bytes_pair_t_struct_subtypes[] = {
    HURO_TI_INT32(i32_bytes_pair_t, i32), HURO_TI_REF(i32_bytes_pair_t, bytes, &huro_dynamic_bytes_type), HURO_TI_END};
static const huro_type_info_t i16_i16_bytes_t_struct_subtypes[] = {
    HURO_TI_INT16(i16_i16_bytes_t, i16_1), HURO_TI_INT16(i16_i16_bytes_t, i16_2),
    HURO_TI_REF(i16_i16_bytes_t, bytes, &huro_dynamic_bytes_type), HURO_TI_END};
static const huro_type_info_t i32_i32_str_t_struct_subtypes[] = {
    HURO_TI_INT32(i32_i32_str_t, i32_1), HURO_TI_INT32(i32_i32_str_t, i32_2),
    HURO_TI_REF(i32_i32_str_t, str, &huro_dynamic_string_type), HURO_TI_END};

const huro_type_info_t i16_i16_pair_t_type = HURO_TI_STRUCT(i16_i16_pair_t, i16_i16_pair_t_struct_subtypes);
const huro_type_info_t i32_i16_pair_t_type = HURO_TI_STRUCT(i32_i16_pair_t, i32_i16_pair_t_struct_subtypes);
const huro_type_info_t i32_i16_pair_vector_t_type = HURO_TI_VECTOR(&i32_i16_pair_t_type);
const huro_type_info_t i32_i32_pair_t_type = HURO_TI_STRUCT(i32_i32_pair_t, i32_i32_pair_t_struct_subtypes);
const huro_type_info_t i32_i32_pair_vector_t_type = HURO_TI_VECTOR(&i32_i32_pair_t_type);
const huro_type_info_t i32_i32_i32_t_type = HURO_TI_STRUCT(i32_i32_i32_t, i32_i32_i32_t_struct_subtypes);
const huro_type_info_t i32_i32_i32_i32_t_type = HURO_TI_STRUCT(i32_i32_i32_i32_t, i32_i32_i32_i32_t_struct_subtypes);
const huro_type_info_t u8_u32_pair_t_type = HURO_TI_STRUCT(u8_u32_pair_t, u8_u32_pair_t_struct_subtypes);
const huro_type_info_t u8_u32_pair_vector_t_type = HURO_TI_VECTOR(&u8_u32_pair_t_type);
const huro_type_info_t i32_str_pair_t_type = HURO_TI_STRUCT(i32_str_pair_t, i32_str_pair_t_struct_subtypes);
const huro_type_info_t i32_str_pair_vector_t_type = HURO_TI_VECTOR(&i32_str_pair_t_type);
const huro_type_info_t str_str_pair_t_type = HURO_TI_STRUCT(str_str_pair_t, str_str_pair_t_struct_subtypes);
const huro_type_info_t str_str_pair_vector_t_type = HURO_TI_VECTOR(&str_str_pair_t_type);
const huro_type_info_t i32_i32_bytes_t_type = HURO_TI_STRUCT(i32_i32_bytes_t, i32_i32_bytes_t_struct_subtypes);
const huro_type_info_t i32_bytes_pair_t_type = HURO_TI_STRUCT(i32_bytes_pair_t, i32_bytes_pair_t_struct_subtypes);
const huro_type_info_t i32_bytes_pair_vector_t_type = HURO_TI_VECTOR(&i32_bytes_pair_t_type);
const huro_type_info_t i16_i16_bytes_t_type = HURO_TI_STRUCT(i16_i16_bytes_t, i16_i16_bytes_t_struct_subtypes);
const huro_type_info_t i32_i32_str_t_type = HURO_TI_STRUCT(i32_i32_str_t, i32_i32_str_t_struct_subtypes);
// A REFERENCE at offset 0 applies its child at the object itself, so these describe a bare dynamic
// bytes or string array.
const huro_type_info_t uint8_vector_ref_t_type = {HURO_TYPE_REFERENCE, 0, 0, 0, 0, NULL, &huro_dynamic_bytes_type};
const huro_type_info_t quon_string_ref_t_type = {HURO_TYPE_REFERENCE, 0, 0, 0, 0, NULL, &huro_dynamic_string_type};

// ---- encoding and decoding ------------------------------------------------------

ssize_t huro_marshal(const huro_type_info_t *type, const void *typed_obj_p, huro_psb_t *psb)
{
    // Returns the number of bytes appended. Bytes written before a failure stay in the chain.
    if (!type || !typed_obj_p || !psb) return huro::fail_neg(-EINVAL);
    Writer w{psb};
    int rc = _encode(type, static_cast<const uint8_t *>(typed_obj_p), w, 0);
    return rc < 0 ? huro::fail_neg(rc) : static_cast<ssize_t>(w.written);
}

ssize_t huro_unmarshal(const huro_type_info_t *type, void *typed_obj_p, huro_psb_t *psb)
{
    if (!type || !typed_obj_p || !psb) return huro::fail_neg(-EINVAL);
    // remaining starts at the whole chain's length and consumed is returned. After a failure,
    // whatever was decoded or allocated stays in the record, laid out so that huro_fini_typed_obj
    // can release it.
    Reader r{psb, huro_psb_total_len(psb)};
    int rc = _decode(type, _bytes(typed_obj_p), r, 0);
    return rc < 0 ? huro::fail_neg(rc) : static_cast<ssize_t>(r.consumed);
}

int huro_init_typed_obj(const huro_type_info_t *type, void *typed_obj_p)
{
    // DYNAMIC_ARRAY is the highest kind accepted at the top level.
    if (!type || !typed_obj_p || type->type_id > HURO_TYPE_DYNAMIC_ARRAY)
        return static_cast<int>(huro::fail_neg(-EINVAL));
    _init(type, _bytes(typed_obj_p));
    return 0;
}

int huro_fini_typed_obj(const huro_type_info_t *type, void *typed_obj_p)
{
    if (!type || !typed_obj_p || type->type_id > HURO_TYPE_DYNAMIC_ARRAY)
        return static_cast<int>(huro::fail_neg(-EINVAL));
    _fini(type, _bytes(typed_obj_p));
    return 0;
}

// ---- growable arrays --------------------------------------------------------------

int huro_dynamic_array_init(huro_dynamic_array_t *arr)
{
    *arr = kEmptyArray;
    return 0;
}

int huro_dynamic_array_init_with(huro_dynamic_array_t *arr, void *data, size_t len)
{
    // A larger len cannot be held in the u16 count and allocated fields. The block is adopted as
    // it is, not copied.
    if (len > kMaxWireCount) return -E2BIG;
    arr->count = arr->allocated = static_cast<uint16_t>(len);
    arr->values = data;
    return 0;
}

int huro_dynamic_array_add_elems(huro_dynamic_array_t *arr, const void *elems, size_t elem_size, size_t nelems)
{
    // The limit is checked before elem_size, and capacity grows in steps of 4 elements.
    if (_over_limit(arr->count, nelems)) return -E2BIG;
    if (elem_size == 0) return -EINVAL;
    _reserve(arr, elem_size, arr->count + nelems, 4);
    if (nelems) memcpy(_bytes(arr->values) + arr->count * elem_size, elems, nelems * elem_size);
    arr->count = static_cast<uint16_t>(arr->count + nelems);
    return 0;
}

int huro_dynamic_array_take(huro_dynamic_array_t *dst, huro_dynamic_array_t *src)
{
    // Taking from itself is a no-op. Otherwise dst's old block is freed and src is emptied, so the
    // block ends with a single owner.
    if (dst == src) return 0;
    if (dst->allocated) huro_free(dst->values);
    *dst = *src;
    *src = kEmptyArray;
    return 0;
}

int huro_dynamic_array_is_empty(const huro_dynamic_array_t *arr)
{
    return arr->count == 0;
}

int huro_dynamic_bytes_copy(huro_dynamic_bytes_t *dst, const huro_dynamic_bytes_t *src)
{
    // A lent source has a count but no capacity: size the copy by the count.
    size_t cap = src->allocated;
    // A count of 5 with allocated 0 gives cap 6, leaving room for a NUL at index 5. A count of
    // 65535 cannot grow, so no NUL is added.
    if (cap < src->count) cap = src->count < kMaxWireCount ? src->count + 1u : src->count;
    void *block = nullptr;
    if (cap) {
        block = huro_malloc(cap);
        if (src->count) memcpy(block, src->values, src->count);
        if (src->count < cap) _bytes(block)[src->count] = 0;
    }
    uint16_t count = src->count;
    // The copy is made and the count read before dst's old block is freed, so copying an array
    // onto itself still works.
    if (dst->allocated) huro_free(dst->values);
    dst->count = count;
    dst->allocated = static_cast<uint16_t>(cap);
    dst->values = block;
    return 0;
}

int huro_dynamic_bytes_compare(const huro_dynamic_bytes_t *b1, const huro_dynamic_bytes_t *b2)
{
    // A shorter array sorts first: counts 3 and 5 give -2. Equal counts compare their contents
    // byte by byte.
    if (b1->count != b2->count) return static_cast<int>(b1->count) - static_cast<int>(b2->count);
    return b1->count ? memcmp(b1->values, b2->values, b1->count) : 0;
}

int huro_dynamic_bytes_add_data(huro_dynamic_bytes_t *b, const void *data, size_t len)
{
    return huro_dynamic_array_add_elems(b, data, 1, len);
}

int huro_dynamic_bytes_copy_data(huro_dynamic_bytes_t *b, const void *data, size_t len)
{
    if (_over_limit(0, len)) return -E2BIG;
    // Resetting the count and appending reuses the existing capacity instead of reallocating.
    b->count = 0;
    return huro_dynamic_array_add_elems(b, data, 1, len);
}

int huro_dynamic_string_strcat(huro_dynamic_string_t *s, const char *str)
{
    size_t len = strlen(str);
    if (_over_limit(s->count, len)) return -E2BIG;
    // One extra byte is reserved for the NUL, in steps of 16: appending "hello" to an empty string
    // needs 6 and reserves 16.
    _reserve(s, 1, s->count + len + 1, 16);
    char *text = static_cast<char *>(s->values);
    memcpy(text + s->count, str, len);
    s->count = static_cast<uint16_t>(s->count + len);
    text[s->count] = '\0';
    return 0;
}

int huro_dynamic_string_strcpy(huro_dynamic_string_t *s, const char *str)
{
    if (_over_limit(0, strlen(str))) return -E2BIG;
    // Clearing the count turns the append into a replace, keeping the existing block.
    s->count = 0;
    return huro_dynamic_string_strcat(s, str);
}

char *huro_dynamic_string_strcpy_out(char *buf, size_t buf_sz, const huro_dynamic_string_t *s)
{
    if (buf_sz == 0) return buf;
    // Truncates to buf_sz - 1 characters and always NUL-terminates: a count of 10 with buf_sz 4
    // copies 3.
    size_t n = std::min<size_t>(s->count, buf_sz - 1);
    if (n) memcpy(buf, s->values, n);
    buf[n] = '\0';
    return buf;
}

uint16_t huro_encode_int16(uint16_t v)
{
    // Encode and decode share _le because reversing bytes undoes itself.
    return _le(v);
}
uint32_t huro_encode_int32(uint32_t v)
{
    return _le(v);
}
uint64_t huro_encode_int64(uint64_t v)
{
    return _le(v);
}
uint16_t huro_decode_int16(uint16_t v)
{
    return _le(v);
}
uint32_t huro_decode_int32(uint32_t v)
{
    return _le(v);
}
uint64_t huro_decode_int64(uint64_t v)
{
    return _le(v);
}

}  // extern "C"

// The body of the decoder fuzz targets: hostile bytes through the decoder of a packet descriptor.
// Input: byte 0 picks the descriptor, byte 1 where the rest is cut into a two-buffer chain, then the
// bytes to decode. Checks: no crash, leak or abort (the sanitizers), finishing is always clean, memory
// stays within a small multiple of the input, and whatever decodes re-encodes to a stable encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "huro_marshalling.h"
#include "huro_mm.h"
#include "huro_psb.h"

namespace fuzz_decoder {

struct Target {
    const huro_type_info_t *type;
    size_t record_size;
};

inline size_t g_alloc_bytes;

inline int _count_alloc(size_t size, void *)
{
    g_alloc_bytes += size;
    return 0;
}

inline huro_psb_t *_chain(const uint8_t *data, size_t len, size_t cut)
{
    huro_psb_t *first = huro_alloc_psb(cut);
    if (cut) memcpy(huro_psb_put(first, cut), data, cut);
    first->next = huro_alloc_psb(len - cut);
    if (len > cut) memcpy(huro_psb_put(first->next, len - cut), data + cut, len - cut);
    return first;
}

inline std::vector<uint8_t> _flatten(const huro_psb_t *psb)
{
    std::vector<uint8_t> out;
    for (; psb; psb = psb->next) out.insert(out.end(), psb->data, psb->data + psb->len);
    return out;
}

inline std::vector<uint8_t> _encode(const Target &t, const void *rec)
{
    huro_psb_t *psb = huro_alloc_psb(64);
    if (huro_marshal(t.type, rec, psb) < 0) abort();
    std::vector<uint8_t> out = _flatten(psb);
    huro_free_psb_list(psb);
    return out;
}

template <size_t N>
int run(const Target (&targets)[N], const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    const Target &t = targets[data[0] % N];
    const uint8_t *body = data + 2;
    size_t len = size - 2;
    huro_psb_t *psb = _chain(body, len, len ? data[1] % (len + 1) : 0);

    std::vector<uint64_t> rec((t.record_size + 7) / 8, 0xA5A5A5A5A5A5A5A5ull);
    huro_init_typed_obj(t.type, rec.data());
    g_alloc_bytes = 0;
    huro_mm_set_test_hook(_count_alloc, nullptr);
    ssize_t consumed = huro_unmarshal(t.type, rec.data(), psb);
    huro_mm_set_test_hook(nullptr, nullptr);
    // Decoded memory is bounded by what the bytes can describe.
    if (g_alloc_bytes > 16 * len + 256) abort();
    if (consumed > static_cast<ssize_t>(len)) abort();

    if (consumed >= 0) {
        std::vector<uint8_t> first = _encode(t, rec.data());
        std::vector<uint64_t> again((t.record_size + 7) / 8);
        huro_init_typed_obj(t.type, again.data());
        huro_psb_t *re = _chain(first.data(), first.size(), first.size() / 2);
        if (huro_unmarshal(t.type, again.data(), re) != static_cast<ssize_t>(first.size())) abort();
        if (_encode(t, again.data()) != first) abort();
        huro_free_psb_list(re);
        huro_fini_typed_obj(t.type, again.data());
    }
    huro_fini_typed_obj(t.type, rec.data());
    huro_free_psb_list(psb);
    return 0;
}

}  // namespace fuzz_decoder

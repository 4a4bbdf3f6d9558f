// Encoding and decoding one packet record through its marshalling descriptor, for the record fixture tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "huro_marshalling.h"
#include "huro_psb.h"

namespace velmo_test {

// A record prepared and released through its descriptor.
template <class T>
class TypedRecord {
   public:
    explicit TypedRecord(const huro_type_info_t *ti) : ti_(ti) { huro_init_typed_obj(ti_, &rec); }
    ~TypedRecord() { huro_fini_typed_obj(ti_, &rec); }
    TypedRecord(const TypedRecord &) = delete;
    TypedRecord &operator=(const TypedRecord &) = delete;
    T rec;

   private:
    const huro_type_info_t *ti_;
};

inline std::vector<uint8_t> encode_record(const huro_type_info_t *ti, const void *rec)
{
    huro_psb_t *psb = huro_alloc_psb(16);
    std::vector<uint8_t> out;
    if (huro_marshal(ti, rec, psb) >= 0)
        for (huro_psb_t *b = psb; b != nullptr; b = b->next) out.insert(out.end(), b->data, b->data + b->len);
    huro_free_psb_list(psb);
    return out;
}

// Bytes consumed, or -1 (errno from the engine). The record must be initialised.
inline ssize_t decode_record(const huro_type_info_t *ti, void *rec, std::vector<uint8_t> bytes)
{
    const size_t len = bytes.size();
    bytes.push_back(0);  // a user buffer needs memory even for no bytes
    huro_psb_t *psb = huro_alloc_user_psb(bytes.data(), bytes.size());
    psb->len = len;
    const ssize_t n = huro_unmarshal(ti, rec, psb);
    huro_free_psb_list(psb);
    return n;
}

// Appends {key, text} to a vector of i32_str_pair_t; the vector owns the copy.
inline void add_detail(huro_dynamic_array_t *vec, uint32_t key, const std::string &text)
{
    i32_str_pair_t item{};
    item.i32 = key;
    huro_dynamic_bytes_copy_data(&item.str, text.data(), text.size());
    huro_dynamic_array_add_elems(vec, &item, sizeof(item), 1);
}

inline std::string as_string(const huro_dynamic_array_t &s)
{
    return s.count ? std::string(static_cast<const char *>(s.values), s.count) : std::string();
}

}  // namespace velmo_test

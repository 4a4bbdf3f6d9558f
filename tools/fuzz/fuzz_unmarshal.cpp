// libFuzzer target: hostile bytes through the decoder of descriptors that cover every field kind.
#include "fuzz_decoder.h"
#include "marshal_records.h"

namespace {

using namespace marshal_records;
using fuzz_decoder::Target;

// Each entry pairs a descriptor with the size of the object it decodes into; the vector and
// int64-array descriptors all use sizeof(huro_dynamic_array_t) as that size.
const Target kTargets[] = {
    {&PPing1_v7_struct_type, sizeof(PPing1_v7)},
    {&VideoPacket_struct_type, sizeof(VideoPacket)},
    {&AllKinds_struct_type, sizeof(AllKinds)},
    {&i16_i16_pair_t_type, sizeof(i16_i16_pair_t)},
    {&i32_str_pair_vector_t_type, sizeof(huro_dynamic_array_t)},
    {&str_str_pair_vector_t_type, sizeof(huro_dynamic_array_t)},
    {&i32_bytes_pair_vector_t_type, sizeof(huro_dynamic_array_t)},
    {&i32_i32_str_t_type, sizeof(i32_i32_str_t)},
    {&huro_dynamic_int64_array_type, sizeof(huro_dynamic_array_t)},
};

}  // namespace

// libFuzzer calls this once for each input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The same fuzz_decoder::run as the server-records target, so the two targets differ only in
    // their tables.
    return fuzz_decoder::run(kTargets, data, size);
}

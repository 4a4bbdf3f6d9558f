/*
 * Releases a quon_bytes_t array: each element is finalised as dynamic bytes before huro_free takes
 * the block.
 */
#include "helper.h"

#include "huro_mm.h"

extern "C" void helper_free_bytes_array(quon_bytes_t *bytes, uint32_t count)
{
    if (bytes == nullptr) return;
    for (uint32_t i = 0; i < count; ++i) huro_fini_typed_obj(&huro_dynamic_bytes_type, &bytes[i]);
    huro_free(bytes);
}

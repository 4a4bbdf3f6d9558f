/*
 * Describes the two zelk records to the huro marshalling code. Each private table lists a record's
 * fields in their declaration order, with their integer width or the type descriptor of their
 * owned data, and ends with HURO_TI_END. The two exported descriptors bind a table to its struct.
 */
#include "quon/zelk_prot.h"

namespace {

const huro_type_info_t PCreateChannelAndGetAddrs_v5_struct_subtypes[] = {
    HURO_TI_INT64(PCreateChannelAndGetAddrs_v5, ts),
    HURO_TI_REF(PCreateChannelAndGetAddrs_v5, key, &huro_dynamic_bytes_type),
    HURO_TI_REF(PCreateChannelAndGetAddrs_v5, channel, &huro_dynamic_string_type),
    HURO_TI_REF(PCreateChannelAndGetAddrs_v5, info, &huro_dynamic_string_type),
    HURO_TI_REF(PCreateChannelAndGetAddrs_v5, detail, &i32_str_pair_vector_t_type),
    HURO_TI_INT32(PCreateChannelAndGetAddrs_v5, uid),
    HURO_TI_END,
};

// Both vectors of the answer take their element types from the descriptors named here:
// ap_addr_info_v2_vector_type for addresses and i32_str_pair_vector_t_type for detail.
const huro_type_info_t PCreateChannelAndGetAddrs_Res_v5_struct_subtypes[] = {
    HURO_TI_INT32(PCreateChannelAndGetAddrs_Res_v5, code),
    HURO_TI_INT32(PCreateChannelAndGetAddrs_Res_v5, cid),
    HURO_TI_INT32(PCreateChannelAndGetAddrs_Res_v5, uid),
    HURO_TI_INT64(PCreateChannelAndGetAddrs_Res_v5, server_ts),
    HURO_TI_REF(PCreateChannelAndGetAddrs_Res_v5, channel, &huro_dynamic_string_type),
    HURO_TI_REF(PCreateChannelAndGetAddrs_Res_v5, addresses, &ap_addr_info_v2_vector_type),
    HURO_TI_REF(PCreateChannelAndGetAddrs_Res_v5, detail, &i32_str_pair_vector_t_type),
    HURO_TI_END,
};

}  // namespace

const huro_type_info_t PCreateChannelAndGetAddrs_v5_struct_type =
    HURO_TI_STRUCT(PCreateChannelAndGetAddrs_v5, PCreateChannelAndGetAddrs_v5_struct_subtypes);
const huro_type_info_t PCreateChannelAndGetAddrs_Res_v5_struct_type =
    HURO_TI_STRUCT(PCreateChannelAndGetAddrs_Res_v5, PCreateChannelAndGetAddrs_Res_v5_struct_subtypes);

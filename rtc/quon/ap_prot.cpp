/*
 * Describes the access-point records to the huro marshalling tables and maps access-point result
 * codes to API error codes. Each record has a subtypes table naming its fields with their encoded
 * widths, closed by HURO_TI_END. The public struct type wraps that table, and a vector type wraps
 * a struct type so lists such as the address list can nest. Tables refer to nested types only by
 * address, so a table may name a type defined further down.
 */
#include "quon/ap_prot.h"

#include <stddef.h>

#include "velmo_rtc_api.h"

namespace {

// Error code per result code below 20; the rest map to "lookup rejected".
constexpr int kApCodeMap[20] = {
    ERR_LOOKUP_CHANNEL_REJECTED,          // 0 ok: never an error of its own
    ERR_LOOKUP_CHANNEL_REJECTED,          // 1
    ERR_LOOKUP_CHANNEL_REJECTED,          // 2
    ERR_LOOKUP_CHANNEL_REJECTED,          // 3
    ERR_LOOKUP_CHANNEL_REJECTED,          // 4
    ERR_INVALID_APP_ID,                   // 5
    ERR_LOOKUP_CHANNEL_REJECTED,          // 6
    ERR_INVALID_CHANNEL_NAME,             // 7
    ERR_LOOKUP_CHANNEL_REJECTED,          // 8
    ERR_INVALID_TOKEN,                    // 9
    ERR_TOKEN_EXPIRED,                    // 10
    ERR_INVALID_APP_ID,                   // 11
    ERR_INVALID_TOKEN,                    // 12
    ERR_TOKEN_EXPIRED,                    // 13
    ERR_LOOKUP_CHANNEL_REJECTED,          // 14
    ERR_DYNAMIC_TOKEN_BUT_USE_STATIC_KEY, // 15
    ERR_LOOKUP_CHANNEL_REJECTED,          // 16
    ERR_LOOKUP_CHANNEL_REJECTED,          // 17
    ERR_LOOKUP_CHANNEL_REJECTED,          // 18
    ERR_NO_SERVER_RESOURCES,              // 19
};

// The table keeps len although the record does not use it, since every entry stands for a field of
// the encoded record.
const huro_type_info_t ap_addr_info_v2_struct_subtypes[] = {
    HURO_TI_INT16(ap_addr_info_v2, len),
    HURO_TI_REF(ap_addr_info_v2, ip, &huro_dynamic_bytes_type),
    HURO_TI_INT16(ap_addr_info_v2, port),
    HURO_TI_REF(ap_addr_info_v2, ticket, &huro_dynamic_string_type),
    HURO_TI_END,
};

// Request of URI 69. Its strings and the detail pairs are REF entries pointing at the shared
// dynamic string and pair-vector types.
const huro_type_info_t PGetAPAddrsReq8_struct_subtypes[] = {
    HURO_TI_REF(PGetAPAddrsReq8, sid, &huro_dynamic_string_type),
    HURO_TI_INT32(PGetAPAddrsReq8, flag),
    HURO_TI_INT64(PGetAPAddrsReq8, opid),
    HURO_TI_INT32(PGetAPAddrsReq8, uid),
    HURO_TI_REF(PGetAPAddrsReq8, key, &huro_dynamic_string_type),
    HURO_TI_REF(PGetAPAddrsReq8, channel, &huro_dynamic_string_type),
    HURO_TI_REF(PGetAPAddrsReq8, detail, &i32_str_pair_vector_t_type),
    HURO_TI_END,
};

// addresses nests ap_addr_info_v2 records through the vector type defined below, so each element
// is handled by the address table above.
const huro_type_info_t PGetAPAddrsRes8_struct_subtypes[] = {
    HURO_TI_INT32(PGetAPAddrsRes8, code),
    HURO_TI_INT32(PGetAPAddrsRes8, flag),
    HURO_TI_INT64(PGetAPAddrsRes8, opid),
    HURO_TI_INT32(PGetAPAddrsRes8, cid),
    HURO_TI_INT32(PGetAPAddrsRes8, uid),
    HURO_TI_INT64(PGetAPAddrsRes8, server_ts),
    HURO_TI_REF(PGetAPAddrsRes8, cname, &huro_dynamic_string_type),
    HURO_TI_REF(PGetAPAddrsRes8, addresses, &ap_addr_info_v2_vector_type),
    HURO_TI_REF(PGetAPAddrsRes8, detail, &i32_str_pair_vector_t_type),
    HURO_TI_END,
};

const huro_type_info_t PRegisterUserNameRes_struct_subtypes[] = {
    HURO_TI_INT32(PRegisterUserNameRes, code),
    HURO_TI_INT64(PRegisterUserNameRes, opid),
    HURO_TI_INT32(PRegisterUserNameRes, uid),
    HURO_TI_REF(PRegisterUserNameRes, name, &huro_dynamic_string_type),
    HURO_TI_REF(PRegisterUserNameRes, appid, &huro_dynamic_string_type),
    HURO_TI_END,
};

const huro_type_info_t GenericProtocol_struct_subtypes[] = {
    HURO_TI_INT16(GenericProtocol, uri),
    HURO_TI_REF(GenericProtocol, body, &huro_dynamic_bytes_type),
    HURO_TI_END,
};

// response nests a GenericProtocol whose body stays raw bytes tagged by its own uri.
const huro_type_info_t PApGenericResponse_struct_subtypes[] = {
    HURO_TI_INT64(PApGenericResponse, opid),
    HURO_TI_INT32(PApGenericResponse, flag),
    HURO_TI_INT64(PApGenericResponse, enter_ts),
    HURO_TI_INT64(PApGenericResponse, leave_ts),
    HURO_TI_INT32(PApGenericResponse, code),
    HURO_TI_REF(PApGenericResponse, wan_ip, &huro_dynamic_string_type),
    HURO_TI_REF(PApGenericResponse, response, &GenericProtocol_struct_type),
    HURO_TI_END,
};

}  // namespace

// The vector type is built from this struct type and is what the address list of PGetAPAddrsRes8
// refers to.
const huro_type_info_t ap_addr_info_v2_struct_type = HURO_TI_STRUCT(ap_addr_info_v2, ap_addr_info_v2_struct_subtypes);
const huro_type_info_t ap_addr_info_v2_vector_type = HURO_TI_VECTOR(&ap_addr_info_v2_struct_type);
const huro_type_info_t PGetAPAddrsReq8_struct_type = HURO_TI_STRUCT(PGetAPAddrsReq8, PGetAPAddrsReq8_struct_subtypes);
const huro_type_info_t PGetAPAddrsRes8_struct_type = HURO_TI_STRUCT(PGetAPAddrsRes8, PGetAPAddrsRes8_struct_subtypes);
const huro_type_info_t PRegisterUserNameRes_struct_type =
    HURO_TI_STRUCT(PRegisterUserNameRes, PRegisterUserNameRes_struct_subtypes);
const huro_type_info_t GenericProtocol_struct_type = HURO_TI_STRUCT(GenericProtocol, GenericProtocol_struct_subtypes);
const huro_type_info_t PApGenericResponse_struct_type =
    HURO_TI_STRUCT(PApGenericResponse, PApGenericResponse_struct_subtypes);

// Codes of 10000 or more are folded to their remainder before the lookup. For example, 10009
// becomes 9 and gives ERR_INVALID_TOKEN, and 20019 becomes 19 and gives ERR_NO_SERVER_RESOURCES.
int ap_res_code_2_velmo_code(uint32_t code)
{
    if (code >= 10000) code %= 10000;
    // Codes past the table fall back to ERR_LOOKUP_CHANNEL_REJECTED: 25 and 10000 both do. Several
    // codes share an error: 12 gives ERR_INVALID_TOKEN, and 11 gives ERR_INVALID_APP_ID.
    return code < sizeof(kApCodeMap) / sizeof(kApCodeMap[0]) ? kApCodeMap[code] : ERR_LOOKUP_CHANNEL_REJECTED;
}

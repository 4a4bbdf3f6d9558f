/*
 * Type-info tables that let huro marshalling handle the audio data records. Version 3 carries a
 * vector of frames, version 2 carries one frame's fields inline, and the retransmission request
 * lists sequence numbers.
 */
#include "quon/drem_audio_prot.h"

#include <stddef.h>

extern "C" {

// One frame inside a v3 record. Its ts is 32 bits, while the record-level ts of v3 is 16 bits.
const huro_type_info_t PAudioFrame_struct_subtypes[] = {
    HURO_TI_INT16(PAudioFrame, seq),   HURO_TI_INT16(PAudioFrame, sentTs),
    HURO_TI_INT16(PAudioFrame, len),   HURO_TI_INT8(PAudioFrame, codec),
    HURO_TI_INT32(PAudioFrame, ts),    HURO_TI_REF(PAudioFrame, payload, &huro_dynamic_bytes_type),
    HURO_TI_END,
};
const huro_type_info_t PAudioFrame_struct_type = HURO_TI_STRUCT(PAudioFrame, PAudioFrame_struct_subtypes);
// The frame vector type that the frames field of PAudioData_v3 refers to.
const huro_type_info_t PAudioFrame_vector_struct_type = HURO_TI_VECTOR(&PAudioFrame_struct_type);

const huro_type_info_t PAudioData_v3_struct_subtypes[] = {
    HURO_TI_INT32(PAudioData_v3, cid),  HURO_TI_INT32(PAudioData_v3, uid),
    HURO_TI_INT16(PAudioData_v3, ssrc), HURO_TI_INT16(PAudioData_v3, seq),
    HURO_TI_INT16(PAudioData_v3, ts),   HURO_TI_INT8(PAudioData_v3, flags),
    HURO_TI_REF(PAudioData_v3, frames, &PAudioFrame_vector_struct_type),
    HURO_TI_END,
};
const huro_type_info_t PAudioData_v3_struct_type = HURO_TI_STRUCT(PAudioData_v3, PAudioData_v3_struct_subtypes);

// Version 2 uses the same field widths as one PAudioFrame, with cid and uid in front.
const huro_type_info_t PAudioData_v2_struct_subtypes[] = {
    HURO_TI_INT32(PAudioData_v2, cid),     HURO_TI_INT32(PAudioData_v2, uid),
    HURO_TI_INT16(PAudioData_v2, seq),     HURO_TI_INT16(PAudioData_v2, sent_ts),
    HURO_TI_INT16(PAudioData_v2, len),     HURO_TI_INT8(PAudioData_v2, codec),
    HURO_TI_INT32(PAudioData_v2, ts),      HURO_TI_REF(PAudioData_v2, payload, &huro_dynamic_bytes_type),
    HURO_TI_END,
};
const huro_type_info_t PAudioData_v2_struct_type = HURO_TI_STRUCT(PAudioData_v2, PAudioData_v2_struct_subtypes);

// seqs is an array of 16-bit sequence numbers, the same width as the seq of the audio records.
const huro_type_info_t PAudioRexferReq_v2_struct_subtypes[] = {
    HURO_TI_INT32(PAudioRexferReq_v2, cid),
    HURO_TI_INT32(PAudioRexferReq_v2, uid),
    HURO_TI_INT32(PAudioRexferReq_v2, peer_uid),
    HURO_TI_REF(PAudioRexferReq_v2, seqs, &huro_dynamic_int16_array_type),
    HURO_TI_END,
};
const huro_type_info_t PAudioRexferReq_v2_struct_type =
    HURO_TI_STRUCT(PAudioRexferReq_v2, PAudioRexferReq_v2_struct_subtypes);

}  // extern "C"

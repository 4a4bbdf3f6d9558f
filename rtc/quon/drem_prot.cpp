/*
 * Defines the marshalling descriptors of the drem video, session and broadcast records, plus the
 * scrambling, result-code and round-trip helpers that go with them. Each subtype table lists a
 * record's fields in wire order and ends with HURO_TI_END; HURO_TI_STRUCT binds it to the exported
 * descriptor the header declares, and HURO_TI_REF_IF entries ask a presence predicate defined here
 * whether the field travels. drem_encrypt_msg and drem_decrypt_msg pick their work by marshalling
 * kind: a detail array becomes a length-prefixed block XORed with the build-time mask, while byte
 * and string fields are XORed in place. drem_res_code_to_velmo_code and drem_rtt_smooth keep no
 * state.
 */
#include "quon/drem_prot.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>

#include "huro_mm.h"
#include "huro_psb.h"
#include "rtc_log.h"
#include "velmo_rtc_api.h"

// Ignores its field and always answers 0, so a field gated by it is skipped when encoding and when
// decoding; the plain `details` of the login records therefore never reach the wire, and only
// `details_encrypted` carries them.
int8_t marshal_is_have_def_false(const void *)
{
    return 0;
}

/* Decoding reaches the extension after the header, so `reserved` is already filled in. */
int8_t PVideoData4_is_have_VideoExtension(const void *field)
{
    // `field` points at the `extension` member inside a PVideoData4; stepping back by that
    // member's offset recovers the enclosing record, so the header's `reserved` word can be read.
    const auto *rec =
        reinterpret_cast<const PVideoData4 *>(static_cast<const uint8_t *>(field) - offsetof(PVideoData4, extension));
    // Example: reserved 0x41 has bit 0x40 and gives 1; reserved 0x1 alone gives 0, and the
    // extension is neither read nor written.
    return (rec->header.reserved & VIDEO_DATA4_RESERVED_X) != 0;
}

// The same recovery for PVideo4RexferRes, whose extension follows res_common and header; its table
// also lists `header` before `extension`, so `reserved` is already decoded when this runs.
int8_t PVideo4RexferRes_is_have_VideoExtension(const void *field)
{
    const auto *rec = reinterpret_cast<const PVideo4RexferRes *>(static_cast<const uint8_t *>(field) -
                                                                 offsetof(PVideo4RexferRes, extension));
    return (rec->header.reserved & VIDEO_DATA4_RESERVED_X) != 0;
}

namespace {

// Nested records are referenced through descriptors declared in the header, so a table may name
// one defined further down: only its address is taken here.
const huro_type_info_t PVideoData4Common_struct_subtypes[] = {
    HURO_TI_INT32(PVideoData4Common, cid),
    HURO_TI_INT32(PVideoData4Common, uid),
    HURO_TI_INT16(PVideoData4Common, seq),
    HURO_TI_INT16(PVideoData4Common, sent_ts),
    HURO_TI_END,
};

const huro_type_info_t Video4Header_struct_subtypes[] = {
    HURO_TI_INT32(Video4Header, frame_seq),
    HURO_TI_INT16(Video4Header, n_pkts),
    HURO_TI_INT16(Video4Header, subseq),
    HURO_TI_INT8(Video4Header, video_type),
    HURO_TI_INT8(Video4Header, codec),
    HURO_TI_INT8(Video4Header, flags),
    HURO_TI_INT8(Video4Header, protocol_version),
    HURO_TI_INT32(Video4Header, reserved),
    HURO_TI_END,
};

const huro_type_info_t VideoExtension_struct_subtypes[] = {
    HURO_TI_INT16(VideoExtension, tag),
    HURO_TI_REF(VideoExtension, contents, &huro_dynamic_int32_array_type),
    HURO_TI_END,
};

// The extension entry is gated by the predicate, so it is encoded or decoded only when the
// header's `reserved` has bit 0x40; the payload follows in either case.
const huro_type_info_t PVideoData4_struct_subtypes[] = {
    HURO_TI_REF(PVideoData4, common, &PVideoData4Common_struct_type),
    HURO_TI_REF(PVideoData4, header, &Video4Header_struct_type),
    HURO_TI_REF_IF(PVideoData4, extension, &VideoExtension_struct_type, PVideoData4_is_have_VideoExtension),
    HURO_TI_REF(PVideoData4, payload, &huro_dynamic_bytes_type),
    HURO_TI_END,
};

const huro_type_info_t PVideoRtcpFeedback_struct_subtypes[] = {
    HURO_TI_INT32(PVideoRtcpFeedback, cid),
    HURO_TI_INT32(PVideoRtcpFeedback, uid),
    HURO_TI_INT32(PVideoRtcpFeedback, peer_uid),
    HURO_TI_INT16(PVideoRtcpFeedback, uri),
    HURO_TI_REF(PVideoRtcpFeedback, payload, &huro_dynamic_bytes_type),
    HURO_TI_END,
};

const huro_type_info_t PVideo4RexferResCommon_struct_subtypes[] = {
    HURO_TI_INT32(PVideo4RexferResCommon, req_ms),
    HURO_TI_END,
};

// Same layout as URI 148 with the echoed req_ms inserted between the common part and the video
// header.
const huro_type_info_t PVideo4RexferRes_struct_subtypes[] = {
    HURO_TI_REF(PVideo4RexferRes, common, &PVideoData4Common_struct_type),
    HURO_TI_REF(PVideo4RexferRes, res_common, &PVideo4RexferResCommon_struct_type),
    HURO_TI_REF(PVideo4RexferRes, header, &Video4Header_struct_type),
    HURO_TI_REF_IF(PVideo4RexferRes, extension, &VideoExtension_struct_type, PVideo4RexferRes_is_have_VideoExtension),
    HURO_TI_REF(PVideo4RexferRes, payload, &huro_dynamic_bytes_type),
    HURO_TI_END,
};

// `seqs` is a dynamic int16 array placed before req_ms and stream_type, so where those two sit on
// the wire depends on how many sequences the request carries.
const huro_type_info_t PVideoRexferReq4_struct_subtypes[] = {
    HURO_TI_INT32(PVideoRexferReq4, cid),
    HURO_TI_INT32(PVideoRexferReq4, uid),
    HURO_TI_INT32(PVideoRexferReq4, peer_uid),
    HURO_TI_REF(PVideoRexferReq4, seqs, &huro_dynamic_int16_array_type),
    HURO_TI_INT32(PVideoRexferReq4, req_ms),
    HURO_TI_INT8(PVideoRexferReq4, stream_type),
    HURO_TI_END,
};

const huro_type_info_t PVideoSwitchStreamReq_struct_subtypes[] = {
    HURO_TI_INT32(PVideoSwitchStreamReq, cid),
    HURO_TI_INT32(PVideoSwitchStreamReq, uid),
    HURO_TI_INT32(PVideoSwitchStreamReq, peer_uid),
    HURO_TI_INT32(PVideoSwitchStreamReq, streamType),
    HURO_TI_END,
};

const huro_type_info_t PVelmoRTCPToClient_struct_subtypes[] = {
    HURO_TI_INT32(PVelmoRTCPToClient, cid),
    HURO_TI_INT32(PVelmoRTCPToClient, uid),
    HURO_TI_REF(PVelmoRTCPToClient, payload, &huro_dynamic_bytes_type),
    HURO_TI_END,
};

}  // namespace

// Each exported descriptor binds a subtable to its record type under the name the header declares.
const huro_type_info_t PVideo4RexferResCommon_struct_type =
    HURO_TI_STRUCT(PVideo4RexferResCommon, PVideo4RexferResCommon_struct_subtypes);
const huro_type_info_t PVideo4RexferRes_struct_type =
    HURO_TI_STRUCT(PVideo4RexferRes, PVideo4RexferRes_struct_subtypes);
const huro_type_info_t PVideoRexferReq4_struct_type =
    HURO_TI_STRUCT(PVideoRexferReq4, PVideoRexferReq4_struct_subtypes);
const huro_type_info_t PVideoSwitchStreamReq_struct_type =
    HURO_TI_STRUCT(PVideoSwitchStreamReq, PVideoSwitchStreamReq_struct_subtypes);
const huro_type_info_t PVelmoRTCPToClient_struct_type =
    HURO_TI_STRUCT(PVelmoRTCPToClient, PVelmoRTCPToClient_struct_subtypes);

const huro_type_info_t PVideoData4Common_struct_type =
    HURO_TI_STRUCT(PVideoData4Common, PVideoData4Common_struct_subtypes);
const huro_type_info_t Video4Header_struct_type = HURO_TI_STRUCT(Video4Header, Video4Header_struct_subtypes);
const huro_type_info_t VideoExtension_struct_type = HURO_TI_STRUCT(VideoExtension, VideoExtension_struct_subtypes);
const huro_type_info_t PVideoData4_struct_type = HURO_TI_STRUCT(PVideoData4, PVideoData4_struct_subtypes);
const huro_type_info_t PVideoRtcpFeedback_struct_type =
    HURO_TI_STRUCT(PVideoRtcpFeedback, PVideoRtcpFeedback_struct_subtypes);

// ---- Session messages ----

namespace {

// `details` is gated by marshal_is_have_def_false and never encoded; the scrambled block in
// `details_encrypted` takes its place on the wire, ahead of the ticket.
const huro_type_info_t PLoginEncryptionDrem_v8_struct_subtypes[] = {
    HURO_TI_INT32(PLoginEncryptionDrem_v8, cid),
    HURO_TI_INT32(PLoginEncryptionDrem_v8, uid),
    HURO_TI_INT32(PLoginEncryptionDrem_v8, version),
    HURO_TI_INT64(PLoginEncryptionDrem_v8, ts),
    HURO_TI_REF_IF(PLoginEncryptionDrem_v8, details, &i32_str_pair_vector_t_type, marshal_is_have_def_false),
    HURO_TI_REF(PLoginEncryptionDrem_v8, details_encrypted, &huro_dynamic_bytes_type),
    HURO_TI_REF(PLoginEncryptionDrem_v8, ticket, &huro_dynamic_string_type),
    HURO_TI_END,
};

// As in the login request, `details` is skipped on decode, so the wire holds only
// `details_encrypted` after server_ts.
const huro_type_info_t PLoginEncryptionDremRes_v4_struct_subtypes[] = {
    HURO_TI_INT32(PLoginEncryptionDremRes_v4, res_code),
    HURO_TI_INT32(PLoginEncryptionDremRes_v4, cid),
    HURO_TI_INT32(PLoginEncryptionDremRes_v4, uid),
    HURO_TI_INT64(PLoginEncryptionDremRes_v4, server_ts),
    HURO_TI_REF_IF(PLoginEncryptionDremRes_v4, details, &i32_str_pair_vector_t_type, marshal_is_have_def_false),
    HURO_TI_REF(PLoginEncryptionDremRes_v4, details_encrypted, &huro_dynamic_bytes_type),
    HURO_TI_END,
};

const huro_type_info_t PPing1_v7_struct_subtypes[] = {
    HURO_TI_INT32(PPing1_v7, cid),
    HURO_TI_INT32(PPing1_v7, uid),
    HURO_TI_INT16(PPing1_v7, seq),
    HURO_TI_INT32(PPing1_v7, version),
    HURO_TI_REF(PPing1_v7, audio_stat, &u8_u32_pair_vector_t_type),
    HURO_TI_REF(PPing1_v7, video_stat, &u8_u32_pair_vector_t_type),
    HURO_TI_INT64(PPing1_v7, ts),
    HURO_TI_INT32(PPing1_v7, additional_delay),
    HURO_TI_END,
};

// The pong repeats the ping's first seven fields, then carries server_ts and the speakers pairs
// where the ping has additional_delay.
const huro_type_info_t PPong1_v7_struct_subtypes[] = {
    HURO_TI_INT32(PPong1_v7, cid),
    HURO_TI_INT32(PPong1_v7, uid),
    HURO_TI_INT16(PPong1_v7, seq),
    HURO_TI_INT32(PPong1_v7, version),
    HURO_TI_REF(PPong1_v7, audio_stat, &u8_u32_pair_vector_t_type),
    HURO_TI_REF(PPong1_v7, video_stat, &u8_u32_pair_vector_t_type),
    HURO_TI_INT64(PPong1_v7, ts),
    HURO_TI_INT64(PPong1_v7, server_ts),
    HURO_TI_REF(PPong1_v7, speakers, &i32_i16_pair_vector_t_type),
    HURO_TI_END,
};

const huro_type_info_t PPing2_v2_struct_subtypes[] = {
    HURO_TI_INT32(PPing2_v2, cid),
    HURO_TI_INT32(PPing2_v2, uid),
    HURO_TI_INT16(PPing2_v2, seq),
    HURO_TI_INT64(PPing2_v2, server_ts),
    HURO_TI_END,
};

// Unlike the login records, `details` here is not gated and is marshalled whatever it holds.
const huro_type_info_t PRenewTokenReq_v2_struct_subtypes[] = {
    HURO_TI_INT32(PRenewTokenReq_v2, cid),
    HURO_TI_INT32(PRenewTokenReq_v2, uid),
    HURO_TI_REF(PRenewTokenReq_v2, token, &huro_dynamic_string_type),
    HURO_TI_REF(PRenewTokenReq_v2, details, &i32_str_pair_vector_t_type),
    HURO_TI_END,
};

const huro_type_info_t PRenewTokenRes_v2_struct_subtypes[] = {
    HURO_TI_INT32(PRenewTokenRes_v2, code),
    HURO_TI_INT32(PRenewTokenRes_v2, cid),
    HURO_TI_INT32(PRenewTokenRes_v2, uid),
    HURO_TI_INT32(PRenewTokenRes_v2, version),
    HURO_TI_INT64(PRenewTokenRes_v2, ts),
    HURO_TI_REF(PRenewTokenRes_v2, token, &huro_dynamic_string_type),
    HURO_TI_END,
};

const huro_type_info_t PPrivilegeExpireInfo_struct_subtypes[] = {
    HURO_TI_INT16(PPrivilegeExpireInfo, i16),
    HURO_TI_INT32(PPrivilegeExpireInfo, i32),
    HURO_TI_INT64(PPrivilegeExpireInfo, i64),
    HURO_TI_END,
};

// Vector descriptor for the `details` of URI 156; it points at PPrivilegeExpireInfo_struct_type,
// which is defined further down, as only its address is needed.
const huro_type_info_t PPrivilegeExpireInfo_vector_struct_type = HURO_TI_VECTOR(&PPrivilegeExpireInfo_struct_type);

const huro_type_info_t PPrivilegeWillExpireRes_v2_struct_subtypes[] = {
    HURO_TI_INT32(PPrivilegeWillExpireRes_v2, code),
    HURO_TI_REF(PPrivilegeWillExpireRes_v2, token, &huro_dynamic_string_type),
    HURO_TI_REF(PPrivilegeWillExpireRes_v2, details, &PPrivilegeExpireInfo_vector_struct_type),
    HURO_TI_END,
};

const huro_type_info_t PQuitDrem_struct_subtypes[] = {
    HURO_TI_INT32(PQuitDrem, cid),
    HURO_TI_INT32(PQuitDrem, uid),
    HURO_TI_END,
};

const huro_type_info_t PQuitDremRes_struct_subtypes[] = {
    HURO_TI_INT32(PQuitDremRes, code),
    HURO_TI_INT32(PQuitDremRes, cid),
    HURO_TI_INT32(PQuitDremRes, uid),
    HURO_TI_END,
};

const huro_type_info_t PConnectionReset_struct_subtypes[] = {
    HURO_TI_INT32(PConnectionReset, cid),
    HURO_TI_INT32(PConnectionReset, uid),
    HURO_TI_INT16(PConnectionReset, seq),
    HURO_TI_INT32(PConnectionReset, reason),
    HURO_TI_REF(PConnectionReset, detail, &i32_str_pair_vector_t_type),
    HURO_TI_END,
};

const huro_type_info_t PStreamSubscriptionRes_struct_subtypes[] = {
    HURO_TI_INT32(PStreamSubscriptionRes, code),
    HURO_TI_INT32(PStreamSubscriptionRes, cid),
    HURO_TI_INT32(PStreamSubscriptionRes, uid),
    HURO_TI_INT32(PStreamSubscriptionRes, peer_uid),
    HURO_TI_END,
};

const huro_type_info_t PUserNotificationRes_struct_subtypes[] = {
    HURO_TI_INT32(PUserNotificationRes, code),
    HURO_TI_REF(PUserNotificationRes, detail, &i32_str_pair_vector_t_type),
    HURO_TI_END,
};

// The payload is one inner frame kept as raw bytes; this descriptor does not decode it.
const huro_type_info_t PBroadcastPacket_struct_subtypes[] = {
    HURO_TI_INT32(PBroadcastPacket, cid),
    HURO_TI_INT32(PBroadcastPacket, uid),
    HURO_TI_REF(PBroadcastPacket, payload, &huro_dynamic_bytes_type),
    HURO_TI_END,
};

// URI 97 adds seq and sent_ts between uid and payload; URI 31 above lacks them.
const huro_type_info_t PBroadcastPacket3_struct_subtypes[] = {
    HURO_TI_INT32(PBroadcastPacket3, cid),
    HURO_TI_INT32(PBroadcastPacket3, uid),
    HURO_TI_INT16(PBroadcastPacket3, seq),
    HURO_TI_INT16(PBroadcastPacket3, sent_ts),
    HURO_TI_REF(PBroadcastPacket3, payload, &huro_dynamic_bytes_type),
    HURO_TI_END,
};

const huro_type_info_t PPeerState_B_struct_subtypes[] = {
    HURO_TI_INT32(PPeerState_B, state),
    HURO_TI_INT8(PPeerState_B, network_type),
    HURO_TI_INT8(PPeerState_B, unused),
    HURO_TI_END,
};

}  // namespace

const huro_type_info_t PLoginEncryptionDrem_v8_struct_type =
    HURO_TI_STRUCT(PLoginEncryptionDrem_v8, PLoginEncryptionDrem_v8_struct_subtypes);
const huro_type_info_t PLoginEncryptionDremRes_v4_struct_type =
    HURO_TI_STRUCT(PLoginEncryptionDremRes_v4, PLoginEncryptionDremRes_v4_struct_subtypes);
const huro_type_info_t PPing1_v7_struct_type = HURO_TI_STRUCT(PPing1_v7, PPing1_v7_struct_subtypes);
const huro_type_info_t PPong1_v7_struct_type = HURO_TI_STRUCT(PPong1_v7, PPong1_v7_struct_subtypes);
const huro_type_info_t PPing2_v2_struct_type = HURO_TI_STRUCT(PPing2_v2, PPing2_v2_struct_subtypes);
const huro_type_info_t PRenewTokenReq_v2_struct_type =
    HURO_TI_STRUCT(PRenewTokenReq_v2, PRenewTokenReq_v2_struct_subtypes);
const huro_type_info_t PRenewTokenRes_v2_struct_type =
    HURO_TI_STRUCT(PRenewTokenRes_v2, PRenewTokenRes_v2_struct_subtypes);
const huro_type_info_t PPrivilegeExpireInfo_struct_type =
    HURO_TI_STRUCT(PPrivilegeExpireInfo, PPrivilegeExpireInfo_struct_subtypes);
const huro_type_info_t PPrivilegeWillExpireRes_v2_struct_type =
    HURO_TI_STRUCT(PPrivilegeWillExpireRes_v2, PPrivilegeWillExpireRes_v2_struct_subtypes);
const huro_type_info_t PQuitDrem_struct_type = HURO_TI_STRUCT(PQuitDrem, PQuitDrem_struct_subtypes);
const huro_type_info_t PQuitDremRes_struct_type = HURO_TI_STRUCT(PQuitDremRes, PQuitDremRes_struct_subtypes);
const huro_type_info_t PConnectionReset_struct_type =
    HURO_TI_STRUCT(PConnectionReset, PConnectionReset_struct_subtypes);
const huro_type_info_t PStreamSubscriptionRes_struct_type =
    HURO_TI_STRUCT(PStreamSubscriptionRes, PStreamSubscriptionRes_struct_subtypes);
const huro_type_info_t PUserNotificationRes_struct_type =
    HURO_TI_STRUCT(PUserNotificationRes, PUserNotificationRes_struct_subtypes);
const huro_type_info_t PBroadcastPacket_struct_type =
    HURO_TI_STRUCT(PBroadcastPacket, PBroadcastPacket_struct_subtypes);
const huro_type_info_t PBroadcastPacket3_struct_type =
    HURO_TI_STRUCT(PBroadcastPacket3, PBroadcastPacket3_struct_subtypes);
const huro_type_info_t PPeerState_B_struct_type = HURO_TI_STRUCT(PPeerState_B, PPeerState_B_struct_subtypes);

const huro_type_info_t PUserReport_struct_subtypes[] = {
    HURO_TI_INT32(PUserReport, cid),
    HURO_TI_INT32(PUserReport, uid),
    HURO_TI_REF(PUserReport, data, &huro_dynamic_bytes_type),
    HURO_TI_END,
};
const huro_type_info_t PUserReport_struct_type = HURO_TI_STRUCT(PUserReport, PUserReport_struct_subtypes);

const huro_type_info_t PSynchronizeStatus_struct_subtypes[] = {
    HURO_TI_INT32(PSynchronizeStatus, cid),
    HURO_TI_INT32(PSynchronizeStatus, uid),
    HURO_TI_INT32(PSynchronizeStatus, version),
    HURO_TI_REF(PSynchronizeStatus, status, &huro_dynamic_string_type),
    HURO_TI_END,
};
const huro_type_info_t PSynchronizeStatus_struct_type =
    HURO_TI_STRUCT(PSynchronizeStatus, PSynchronizeStatus_struct_subtypes);

const huro_type_info_t PCustomMsg_struct_subtypes[] = {
    HURO_TI_INT32(PCustomMsg, uid),
    HURO_TI_REF(PCustomMsg, payload, &huro_dynamic_bytes_type),
    HURO_TI_END,
};
const huro_type_info_t PCustomMsg_struct_type = HURO_TI_STRUCT(PCustomMsg, PCustomMsg_struct_subtypes);

const huro_type_info_t PUnsupportedAudioCodec_struct_subtypes[] = {
    HURO_TI_REF(PUnsupportedAudioCodec, codecs, &huro_dynamic_bytes_type),
    HURO_TI_END,
};
const huro_type_info_t PUnsupportedAudioCodec_struct_type =
    HURO_TI_STRUCT(PUnsupportedAudioCodec, PUnsupportedAudioCodec_struct_subtypes);

const huro_type_info_t PMediaPublishStat_struct_subtypes[] = {
    HURO_TI_INT32(PMediaPublishStat, version),
    HURO_TI_REF(PMediaPublishStat, stat_map, &u8_u32_pair_vector_t_type),
    HURO_TI_END,
};
const huro_type_info_t PMediaPublishStat_struct_type =
    HURO_TI_STRUCT(PMediaPublishStat, PMediaPublishStat_struct_subtypes);

// Five fixed fields per entry: 4 + 4 + 2 + 2 + 2 gives 14 bytes on the wire for each online user
// of the billing report.
const huro_type_info_t PPeerState_v2_struct_subtypes[] = {
    HURO_TI_INT32(PPeerState_v2, uid),
    HURO_TI_INT32(PPeerState_v2, state),
    HURO_TI_INT16(PPeerState_v2, width),
    HURO_TI_INT16(PPeerState_v2, height),
    HURO_TI_INT16(PPeerState_v2, frameRate),
    HURO_TI_END,
};
const huro_type_info_t PPeerState_v2_struct_type = HURO_TI_STRUCT(PPeerState_v2, PPeerState_v2_struct_subtypes);
// Element descriptor of `peer_states`, which the billing record encodes last, after its fixed
// fields.
const huro_type_info_t PPeerState_v2_vector_type = HURO_TI_VECTOR(&PPeerState_v2_struct_type);

const huro_type_info_t PVideoBilling_v3_struct_subtypes[] = {
    HURO_TI_INT32(PVideoBilling_v3, cid),
    HURO_TI_INT32(PVideoBilling_v3, uid),
    HURO_TI_INT32(PVideoBilling_v3, profile),
    HURO_TI_INT32(PVideoBilling_v3, local_flags),
    HURO_TI_INT16(PVideoBilling_v3, width),
    HURO_TI_INT16(PVideoBilling_v3, height),
    HURO_TI_REF(PVideoBilling_v3, peer_states, &PPeerState_v2_vector_type),
    HURO_TI_END,
};
const huro_type_info_t PVideoBilling_v3_struct_type =
    HURO_TI_STRUCT(PVideoBilling_v3, PVideoBilling_v3_struct_subtypes);

// ---- Scrambling ----

#ifndef VELMO_DREM_SCRAMBLE_MASK
#error "VELMO_DREM_SCRAMBLE_MASK comes from the build (CMake cache variable of the same name)"
#endif
// Rejects at compile time a mask outside 0..255, which the cast below would otherwise truncate
// without notice.
static_assert((VELMO_DREM_SCRAMBLE_MASK) >= 0 && (VELMO_DREM_SCRAMBLE_MASK) <= 0xFF,
              "the drem scrambling mask is one byte");

// The single byte every scrambled byte is XORed with; it comes from the build, so a client built
// with another value cannot read or be read by servers using this one.
const uint8_t drem_scramble_mask = static_cast<uint8_t>(VELMO_DREM_SCRAMBLE_MASK);

namespace {

void _xor_bytes(uint8_t *p, size_t n)
{
    // XOR with a fixed byte is its own inverse, so the same loop scrambles and descrambles; n of 0
    // leaves p untouched.
    for (size_t i = 0; i < n; ++i) p[i] ^= drem_scramble_mask;
}

// The details block: u16 block length (itself included), then the encoded detail array; all of it XORed.
// A block that would not fit is refused whole: a truncated block must never reach a server as if complete.
int _build_details_block(const quon_vector_t *details, quon_bytes_t *out)
{
    // The scratch chain is sized to the block limit; the copy loop below joins its segments into
    // one contiguous block.
    huro_psb_t *psb = huro_alloc_psb(DREM_DETAILS_BLOCK_MAX);
    if (psb == nullptr) {
        RTC_LOG0(RTC_LOG_ERROR, "Check (%s) error\n", "psb");
        return -1;
    }
    const ssize_t body = huro_marshal(&i32_str_pair_vector_t_type, details, psb);
    int rc = -1;
    if (body < 0) {
        RTC_LOG0(RTC_LOG_ERROR, "marshal failed, errno %d\n", errno);
    } else if (static_cast<size_t>(body) + 2 > DREM_DETAILS_BLOCK_MAX) {
        RTC_LOG0(RTC_LOG_ERROR, "details block of %zu bytes exceeds %u, not sent\n", static_cast<size_t>(body) + 2,
                 DREM_DETAILS_BLOCK_MAX);
        errno = EMSGSIZE;
    } else {
        // Example: a 40-byte body gives total 42, stored low byte first as 42 then 0; the check
        // above guarantees total fits in 16 bits.
        const uint16_t total = static_cast<uint16_t>(body + 2);
        uint8_t block[DREM_DETAILS_BLOCK_MAX];
        block[0] = static_cast<uint8_t>(total & 0xFF);
        block[1] = static_cast<uint8_t>(total >> 8);
        size_t at = 2;
        // Appends every segment behind the prefix; the size check bounds their sum, so the copies
        // stay inside `block`.
        for (const huro_psb_t *b = psb; b != nullptr; b = b->next) {
            memcpy(block + at, b->data, b->len);
            at += b->len;
        }
        // The prefix is scrambled along with the body, so a reader must descramble before it can
        // use the length.
        _xor_bytes(block, total);
        rc = huro_dynamic_bytes_copy_data(out, block, total) == 0 ? 0 : -1;
    }
    // The chain is released on every path, success or failure.
    huro_free_psb_list(psb);
    return rc;
}

int _decode_details_block(const quon_bytes_t *in, quon_vector_t *out)
{
    // The only caller has already refused blocks shorter than 2 bytes, so len - 2 below cannot
    // wrap.
    const size_t len = in->count;
    // One spare byte: a user buffer needs memory even when the block holds only its length.
    auto *plain = static_cast<uint8_t *>(huro_malloc(len + 1));
    memcpy(plain, in->values, len);
    plain[len] = 0;
    // Only the copy is descrambled, so the caller's bytes stay scrambled.
    _xor_bytes(plain, len);
    // The leading length is skipped unchecked, as the servers fill it.
    huro_psb_t *psb = huro_alloc_user_psb(plain + 2, len - 2 + 1);
    psb->len = len - 2;
    const ssize_t n = huro_unmarshal(&i32_str_pair_vector_t_type, out, psb);
    // The chain refers into `plain`, so the chain is released first and `plain` freed after it.
    huro_free_psb_list(psb);
    huro_free(plain);
    if (n < 0) {
        RTC_LOG0(RTC_LOG_WARNING, "psb: data=%p len=%u\n", static_cast<const void *>(in->values),
                 static_cast<unsigned>(len));
        // Undoes any partial decode so `out` is empty on failure.
        huro_fini_typed_obj(&i32_str_pair_vector_t_type, out);
        return -1;
    }
    return 0;
}

}  // namespace

int drem_encrypt_msg(huro_type_id kind, void *in, void *out)
{
    // The array kind builds the details block into `out`; bytes and string kinds are XORed in
    // place and `out` is unused; any other kind succeeds untouched.
    switch (kind) {
        case HURO_TYPE_DYNAMIC_ARRAY:
            if (in == nullptr || out == nullptr) return -1;
            return _build_details_block(static_cast<const quon_vector_t *>(in), static_cast<quon_bytes_t *>(out));
        case HURO_TYPE_DYNAMIC_BYTES:
        case HURO_TYPE_DYNAMIC_STRING: {
            auto *s = static_cast<huro_dynamic_array_t *>(in);
            // A missing field or one without storage is left alone and reported as success.
            if (s == nullptr || s->values == nullptr) return 0;
            _xor_bytes(static_cast<uint8_t *>(s->values), s->count);
            return 0;
        }
        default:
            return 0;
    }
}

int drem_decrypt_msg(huro_type_id kind, void *in, void *out)
{
    // Other kinds carry nothing scrambled and succeed untouched.
    if (kind != HURO_TYPE_DYNAMIC_ARRAY && kind != HURO_TYPE_DYNAMIC_BYTES && kind != HURO_TYPE_DYNAMIC_STRING)
        return 0;
    auto *src = static_cast<huro_dynamic_array_t *>(in);
    // Each handled kind needs at least two bytes, so even a one-byte token is refused rather than
    // descrambled; this also guarantees the block decoder its two-byte prefix.
    if (src == nullptr || src->values == nullptr || src->count < 2) {
        RTC_LOG0(RTC_LOG_WARNING, "Invalid in len\n");
        return -1;
    }
    if (kind == HURO_TYPE_DYNAMIC_ARRAY) {
        if (out == nullptr) return -1;
        return _decode_details_block(src, static_cast<quon_vector_t *>(out));
    }
    // The same XOR that drem_encrypt_msg applied restores the bytes in place.
    _xor_bytes(static_cast<uint8_t *>(src->values), src->count);
    return 0;
}

int drem_res_code_to_velmo_code(uint32_t code)
{
    // Codes without a case, including 0, 1, 11, 21 and 24, fall to ERR_OPEN_CHANNEL_REJECTED.
    switch (code) {
        case DREM_RES_CODE_TS_EXPIRED:
            return ERR_TOKEN_EXPIRED;
        case DREM_RES_CODE_ROLE_NOT_AUTHORIZED:
        case DREM_RES_CODE_CHANNEL_PERMISSION_INVALID_CERTIFICATE:
            return ERR_SET_CLIENT_ROLE_NOT_AUTHORIZED;
        case DREM_RES_CODE_INVALID_TICKET:
            return ERR_OPEN_CHANNEL_INVALID_TICKET;
        case DREM_RES_CODE_CHANNEL_CONFLICTED:
        // Conflict, not-ready and too-heavy share one public code that tells the caller to try the
        // next drem server.
        case DREM_RES_CODE_SERVICE_NOT_READY:
        case DREM_RES_CODE_SERVICE_TOO_HEAVY:
            return ERR_OPEN_CHANNEL_TRY_NEXT_DREM;
        case DREM_RES_CODE_UID_BANNED:
        case DREM_RES_CODE_IP_BANNED:
        case DREM_RES_CODE_CHANNEL_BANNED:
            return ERR_CLIENT_IS_BANNED_BY_SERVER;
        default:
            return ERR_OPEN_CHANNEL_REJECTED;
    }
}

uint16_t drem_rtt_smooth(uint16_t old_rtt, uint16_t sample)
{
    // An arithmetic shift is a division rounding towards minus infinity (16 with a sample of 30 gives 19).
    const int step = (static_cast<int>(sample) - static_cast<int>(old_rtt)) >> 2;
    // The result lies between old_rtt and sample, so the 16-bit cast never wraps: old 30 with
    // sample 16 gives step -4 and 26.
    const uint16_t next = static_cast<uint16_t>(old_rtt + step);
    // The floor keeps the estimate from settling at 0 or 1: old 2 with sample 0 gives step -1 and
    // next 1, returned as 2.
    return next < 3 ? 2 : next;
}

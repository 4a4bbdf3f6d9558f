#include "quon/drem_prot.h"

#include <stddef.h>

int8_t marshal_is_have_def_false(const void *)
{
    return 0;
}

/* Decoding reaches the extension after the header, so `reserved` is already filled in. */
int8_t PVideoData4_is_have_VideoExtension(const void *field)
{
    const auto *rec =
        reinterpret_cast<const PVideoData4 *>(static_cast<const uint8_t *>(field) - offsetof(PVideoData4, extension));
    return (rec->header.reserved & VIDEO_DATA4_RESERVED_X) != 0;
}

namespace {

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

}  // namespace

const huro_type_info_t PVideoData4Common_struct_type =
    HURO_TI_STRUCT(PVideoData4Common, PVideoData4Common_struct_subtypes);
const huro_type_info_t Video4Header_struct_type = HURO_TI_STRUCT(Video4Header, Video4Header_struct_subtypes);
const huro_type_info_t VideoExtension_struct_type = HURO_TI_STRUCT(VideoExtension, VideoExtension_struct_subtypes);
const huro_type_info_t PVideoData4_struct_type = HURO_TI_STRUCT(PVideoData4, PVideoData4_struct_subtypes);
const huro_type_info_t PVideoRtcpFeedback_struct_type =
    HURO_TI_STRUCT(PVideoRtcpFeedback, PVideoRtcpFeedback_struct_subtypes);

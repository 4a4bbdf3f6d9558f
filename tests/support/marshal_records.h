// Packet records used by the marshalling tests, the corpus generator, the fuzz targets and the
// benchmarks: the ping record of the media-edge protocol, a video-packet-shaped record with a
// conditional extension, and one record that holds every element kind.
#pragma once

#include <cstddef>
#include <cstdint>

#include "huro_marshalling.h"

namespace marshal_records {

// ---- the ping of the media-edge protocol ---------------------------------------------------

struct PPing1_v7 {
    uint32_t cid;
    uint32_t uid;
    uint16_t seq;
    uint32_t version;
    huro_dynamic_array_t audio_stat;  // of u8_u32_pair_t
    huro_dynamic_array_t video_stat;  // of u8_u32_pair_t
    uint64_t ts;
    uint32_t additional_delay;
};

// One entry per member, in declaration order, with widths matching the members: seq is the one
// 16-bit entry and ts the one 64-bit entry. HURO_TI_END closes the table.
inline const huro_type_info_t PPing1_v7_struct_subtypes[] = {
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
// The whole-ping descriptor that the codec helpers take as ti.
inline const huro_type_info_t PPing1_v7_struct_type = HURO_TI_STRUCT(PPing1_v7, PPing1_v7_struct_subtypes);

// ---- a video packet: fixed header, optional extension, payload ---------------------------

constexpr uint32_t kVideoReservedExtension = 0x40;

struct VideoCommon {
    uint32_t cid;
    uint32_t uid;
    uint16_t seq;
    uint16_t sent_ts;
};

struct VideoHeader {
    uint32_t frame_seq;
    uint16_t n_pkts;
    uint16_t subseq;
    uint8_t video_type;
    uint8_t codec;
    uint8_t flags;
    uint8_t protocol_version;
    // Bit 0x40 (kVideoReservedExtension) decides whether the extension is present; the whole value
    // is still carried as a 32-bit field.
    uint32_t reserved;
};

// Encoded and decoded only when VideoPacket_is_have_extension returns nonzero for its packet.
struct VideoExtension {
    uint16_t tag;
    huro_dynamic_array_t contents;  // of u32
};

// The table lists the parts in member order, and header must come before extension so that the
// predicate reads an already decoded reserved.
struct VideoPacket {
    VideoCommon common;
    VideoHeader header;
    VideoExtension extension;
    huro_dynamic_bytes_t payload;
};

// Asked on the extension field; the header in front of it is already decoded.
inline int8_t VideoPacket_is_have_extension(const void *field)
{
    // Steps back from the extension member to the start of its VideoPacket with offsetof, so field
    // must point at the extension of a real VideoPacket. A reserved of 0x41 gives 0x41 & 0x40 =
    // 0x40, hence 1; 0x3F gives 0.
    auto *pkt =
        reinterpret_cast<const VideoPacket *>(static_cast<const uint8_t *>(field) - offsetof(VideoPacket, extension));
    return (pkt->header.reserved & kVideoReservedExtension) != 0;
}

inline const huro_type_info_t VideoCommon_struct_subtypes[] = {
    HURO_TI_INT32(VideoCommon, cid),
    HURO_TI_INT32(VideoCommon, uid),
    HURO_TI_INT16(VideoCommon, seq),
    HURO_TI_INT16(VideoCommon, sent_ts),
    HURO_TI_END,
};
inline const huro_type_info_t VideoCommon_struct_type = HURO_TI_STRUCT(VideoCommon, VideoCommon_struct_subtypes);

inline const huro_type_info_t VideoHeader_struct_subtypes[] = {
    HURO_TI_INT32(VideoHeader, frame_seq),
    HURO_TI_INT16(VideoHeader, n_pkts),
    HURO_TI_INT16(VideoHeader, subseq),
    HURO_TI_INT8(VideoHeader, video_type),
    HURO_TI_INT8(VideoHeader, codec),
    HURO_TI_INT8(VideoHeader, flags),
    HURO_TI_INT8(VideoHeader, protocol_version),
    HURO_TI_INT32(VideoHeader, reserved),
    HURO_TI_END,
};
inline const huro_type_info_t VideoHeader_struct_type = HURO_TI_STRUCT(VideoHeader, VideoHeader_struct_subtypes);

inline const huro_type_info_t VideoExtension_struct_subtypes[] = {
    HURO_TI_INT16(VideoExtension, tag),
    HURO_TI_REF(VideoExtension, contents, &huro_dynamic_int32_array_type),
    HURO_TI_END,
};
inline const huro_type_info_t VideoExtension_struct_type =
    HURO_TI_STRUCT(VideoExtension, VideoExtension_struct_subtypes);

inline const huro_type_info_t VideoPacket_struct_subtypes[] = {
    HURO_TI_REF(VideoPacket, common, &VideoCommon_struct_type),
    HURO_TI_REF(VideoPacket, header, &VideoHeader_struct_type),
    HURO_TI_REF_IF(VideoPacket, extension, &VideoExtension_struct_type, VideoPacket_is_have_extension),
    HURO_TI_REF(VideoPacket, payload, &huro_dynamic_bytes_type),
    HURO_TI_END,
};
inline const huro_type_info_t VideoPacket_struct_type = HURO_TI_STRUCT(VideoPacket, VideoPacket_struct_subtypes);

// ---- one record with every element kind ------------------------------------------------------

struct Inner {
    uint32_t a;
    huro_dynamic_string_t s;
};

inline const huro_type_info_t Inner_struct_subtypes[] = {
    HURO_TI_INT32(Inner, a),
    HURO_TI_REF(Inner, s, &huro_dynamic_string_type),
    HURO_TI_END,
};
inline const huro_type_info_t Inner_struct_type = HURO_TI_STRUCT(Inner, Inner_struct_subtypes);
// A vector descriptor whose elements are described by Inner_struct_type.
inline const huro_type_info_t Inner_vector_type = HURO_TI_VECTOR(&Inner_struct_type);

// These capacities size both the arrays of AllKinds and their descriptor nodes, so the two cannot
// drift apart.
constexpr uint32_t kAllFixedBytes = 5;
constexpr uint32_t kAllVarBytesCap = 8;
constexpr uint32_t kAllNilCap = 12;
constexpr uint32_t kAllFixedArray = 3;
constexpr uint32_t kAllVarArrayCap = 4;

// Each member has its own entry in AllKinds_struct_subtypes, in the same order, covering scalars,
// addresses, pointer, embedded, counted and dynamic forms.
struct AllKinds {
    uint8_t i8;
    uint16_t i16;
    uint32_t i32;
    uint64_t i64;
    uint8_t i128[16];
    float f;
    double d;
    uint8_t v4[4];
    uint8_t v6[16];
    // A pointer entry with Inner_struct_type as its child, whereas ref below is embedded.
    Inner *ptr;
    Inner ref;
    char *str;
    // Described by a hand-built struct node that points at Inner_struct_subtypes directly rather
    // than through Inner_struct_type.
    Inner st;
    uint8_t fixed[kAllFixedBytes];
    // Its offset is the count argument of the var node, so it must stay a member of AllKinds.
    uint16_t var_count;
    uint8_t var[kAllVarBytesCap];
    char nil[kAllNilCap];
    huro_dynamic_bytes_t dbytes;
    huro_dynamic_string_t dstr;
    uint32_t farr[kAllFixedArray];
    // Its offset is the count argument of the varr node, in the same way as var_count.
    uint16_t varr_count;
    Inner varr[kAllVarArrayCap];
    huro_dynamic_array_t darr;    // of Inner
    huro_dynamic_array_t dint64;  // of u64
    huro_dynamic_string_t never;  // kept in memory, never on the wire
};

// The condition for the never entry; it ignores its argument and returns 0 for every record.
inline int8_t AllKinds_never(const void *)
{
    return 0;
}

// Builds a positional descriptor node for an AllKinds member from its kind, size and offset. count
// carries the offset of a count member for the var kinds and 0 for the rest, and child is the
// element descriptor or NULL. The macro is undefined after the table.
#define MARSHAL_RECORDS_NODE(kind, member, size, count, child)                \
    {                                                                         \
        (kind), 0, (size), (count), offsetof(AllKinds, member), NULL, (child) \
    }

// Macros cover the kinds they support; positional nodes cover the sized kinds and the embedded
// struct.
inline const huro_type_info_t AllKinds_struct_subtypes[] = {
    HURO_TI_INT8(AllKinds, i8),
    HURO_TI_INT16(AllKinds, i16),
    HURO_TI_INT32(AllKinds, i32),
    HURO_TI_INT64(AllKinds, i64),
    HURO_TI_FIELD(HURO_TYPE_INT128, AllKinds, i128, NULL),
    HURO_TI_FIELD(HURO_TYPE_FLOAT, AllKinds, f, NULL),
    HURO_TI_FIELD(HURO_TYPE_DOUBLE, AllKinds, d, NULL),
    HURO_TI_FIELD(HURO_TYPE_V4_IPADDR, AllKinds, v4, NULL),
    HURO_TI_FIELD(HURO_TYPE_V6_IPADDR, AllKinds, v6, NULL),
    HURO_TI_FIELD(HURO_TYPE_POINTER, AllKinds, ptr, &Inner_struct_type),
    HURO_TI_REF(AllKinds, ref, &Inner_struct_type),
    HURO_TI_FIELD(HURO_TYPE_STRING, AllKinds, str, NULL),
    {HURO_TYPE_STRUCT, sizeof(Inner), 0, 0, offsetof(AllKinds, st), NULL, Inner_struct_subtypes},
    MARSHAL_RECORDS_NODE(HURO_TYPE_FIXED_BYTES, fixed, kAllFixedBytes, 0, NULL),
    MARSHAL_RECORDS_NODE(HURO_TYPE_VAR_BYTES, var, kAllVarBytesCap, offsetof(AllKinds, var_count), NULL),
    MARSHAL_RECORDS_NODE(HURO_TYPE_BYTES_WITH_NIL, nil, kAllNilCap, 0, NULL),
    HURO_TI_FIELD(HURO_TYPE_DYNAMIC_BYTES, AllKinds, dbytes, NULL),
    HURO_TI_FIELD(HURO_TYPE_DYNAMIC_STRING, AllKinds, dstr, NULL),
    MARSHAL_RECORDS_NODE(HURO_TYPE_FIXED_ARRAY, farr, kAllFixedArray, 0, &huro_int32_type),
    MARSHAL_RECORDS_NODE(HURO_TYPE_VAR_ARRAY, varr, kAllVarArrayCap, offsetof(AllKinds, varr_count),
                         &Inner_struct_type),
    HURO_TI_FIELD(HURO_TYPE_DYNAMIC_ARRAY, AllKinds, darr, &Inner_struct_type),
    HURO_TI_REF(AllKinds, dint64, &huro_dynamic_int64_array_type),
    HURO_TI_FIELD_IF(HURO_TYPE_DYNAMIC_STRING, AllKinds, never, NULL, AllKinds_never),
    HURO_TI_END,
};
// The whole-record descriptor over the table above.
inline const huro_type_info_t AllKinds_struct_type = HURO_TI_STRUCT(AllKinds, AllKinds_struct_subtypes);

#undef MARSHAL_RECORDS_NODE

}  // namespace marshal_records

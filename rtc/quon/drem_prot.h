/* drem protocol records: URIs, records, descriptors and the presence predicates of optional fields. */
#ifndef QUON_DREM_PROT_H
#define QUON_DREM_PROT_H

#include <stdint.h>

#include "huro_marshalling.h"
#include "quon/quon_base.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DREM_URI_VIDEO_DATA4 148
#define DREM_URI_VIDEO_RTCP_FEEDBACK 143

/* Video4Header.flags */
#define VideoEngineFlagStdCodec 0x08
#define VideoEngineFlagHasIntraRequest 0x10
#define VideoEngineFlagTekro 0x40
#define VIDEO4_HEADER_PROTOCOL_VERSION 10

/* Video4Header.video_type */
#define VIDEO4_TYPE_STREAM_ID_MASK 0x0F
#define VIDEO4_TYPE_NON_KEY_FRAME 0x10

/* Video4Header.reserved */
#define VIDEO_DATA4_RESERVED_WEB_INTEROP 0x1
#define VIDEO_DATA4_RESERVED_ENCRYPTED 0x2
#define VIDEO_DATA4_RESERVED_INSTANT_VIDEO 0x4
#define VIDEO_DATA4_RESERVED_FEC_METHOD 0x38
#define VIDEO_DATA4_RESERVED_FEC_METHOD_SHIFT 3
#define VIDEO_DATA4_RESERVED_X 0x40
#define VIDEO_DATA4_RESERVED_FEC_PKG_CNT 0xFF00
#define VIDEO_DATA4_RESERVED_FEC_PKG_CNT_SHIFT 8

typedef struct {
    cid_t cid;
    user_id_t uid;
    seq_t seq;        /* the stream's packet sequence */
    uint16_t sent_ts; /* low 16 bits of the sender's ms tick */
} PVideoData4Common;

typedef struct {
    uint32_t frame_seq;
    uint16_t n_pkts; /* media + FEC packets of the frame */
    uint16_t subseq; /* index in the frame, from 0 */
    uint8_t video_type;
    uint8_t codec; /* VIDEO_PACKET_TYPE */
    uint8_t flags;
    uint8_t protocol_version;
    uint32_t reserved;
} Video4Header;

typedef struct {
    uint16_t tag;
    quon_vector_t contents; /* u32 values */
} VideoExtension;

/* URI 148. The extension travels only when header.reserved has VIDEO_DATA4_RESERVED_X. */
typedef struct {
    PVideoData4Common common;
    Video4Header header;
    VideoExtension extension;
    quon_bytes_t payload;
} PVideoData4;

/* URI 143: a back-channel message between peers, relayed by the drem server. A receiver ignores a
 * record whose peer_uid is not its own user id. */
typedef struct {
    cid_t cid;          /* of the sender of the record */
    user_id_t uid;      /* of the sender of the record */
    user_id_t peer_uid; /* the user the record is addressed to */
    uint16_t uri;       /* VideoFeedbackPacketType */
    quon_bytes_t payload;
} PVideoRtcpFeedback;

extern const huro_type_info_t PVideoData4Common_struct_type;
extern const huro_type_info_t Video4Header_struct_type;
extern const huro_type_info_t VideoExtension_struct_type;
extern const huro_type_info_t PVideoData4_struct_type;
extern const huro_type_info_t PVideoRtcpFeedback_struct_type;

/* Presence predicates of the marshalling engine (1 present, 0 absent). */
/* The `details` field of the drem login records: never present, neither encoded nor decoded. */
int8_t marshal_is_have_def_false(const void *field);
/* The `extension` of PVideoData4 and PVideo4RexferRes: present when bit 0x40 of the low byte of
 * the record header's `reserved` word is set. */
int8_t PVideoData4_is_have_VideoExtension(const void *field);
int8_t PVideo4RexferRes_is_have_VideoExtension(const void *field);

#ifdef __cplusplus
}
#endif

#endif

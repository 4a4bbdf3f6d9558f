/* The local audio send record of the drem protocol (server type 1): one encoded frame per message. */
#ifndef RTC_QUON_DREM_AUDIO_PROT_H
#define RTC_QUON_DREM_AUDIO_PROT_H

#include <stdint.h>

#include "huro_marshalling.h"
#include "quon/quon_base.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DREM_URI_AUDIO_DATA_V2 25
#define DREM_URI_AUDIO_REXFER_REQ_V2 26
#define DREM_URI_AUDIO_REXFER_RES_V2 27
#define DREM_URI_AUDIO_DATA_V3 144
#define DREM_URI_AUDIO_REXFER_RES_V4 145
/* Every sent audio message carries this source id. */
#define DREM_AUDIO_SSRC 4660
/* `len` of a frame counts the payload and the seven bytes of the fields before it. */
#define DREM_AUDIO_FRAME_LEN_EXTRA 7

typedef struct {
    seq_t seq;       /* the frame sequence */
    uint16_t sentTs; /* low 16 bits of the sender's ms tick */
    uint16_t len;    /* payload bytes + 7 */
    uint8_t codec;   /* AUDIO_PACKET_TYPE */
    uint32_t ts;     /* timestamp in samples */
    quon_bytes_t payload;
} PAudioFrame;

/* URI 144. */
typedef struct {
    cid_t cid;
    user_id_t uid;
    uint16_t ssrc;
    seq_t seq;   /* the stream's packet sequence */
    uint16_t ts; /* low 16 bits of the sender's ms tick */
    uint8_t flags;
    quon_vector_t frames; /* PAudioFrame; exactly one */
} PAudioData_v3;

/* URI 145: an answer from the kept frames, laid out as URI 144. */
typedef PAudioData_v3 PAudioRexferRes_v4;

/* URI 25 (a peer's frame) and URI 27 (a retransmitted one), relayed by the drem server. */
typedef struct {
    cid_t cid;
    user_id_t uid; /* the sender */
    seq_t seq;     /* the frame sequence */
    uint16_t sent_ts;
    uint16_t len; /* payload bytes + 7, as the sender wrote it */
    uint8_t codec;
    uint32_t ts;
    quon_bytes_t payload;
} PAudioData_v2;
typedef PAudioData_v2 PAudioRexferRes_v2;

/* URI 26: frames of peer_uid's audio that uid asks for again. */
typedef struct {
    cid_t cid;
    user_id_t uid;
    user_id_t peer_uid;
    quon_vector_t seqs; /* u16 frame sequences */
} PAudioRexferReq_v2;

extern const huro_type_info_t PAudioFrame_struct_type;
extern const huro_type_info_t PAudioData_v3_struct_type;
#define PAudioRexferRes_v4_struct_type PAudioData_v3_struct_type
extern const huro_type_info_t PAudioData_v2_struct_type;
#define PAudioRexferRes_v2_struct_type PAudioData_v2_struct_type
extern const huro_type_info_t PAudioRexferReq_v2_struct_type;

#ifdef __cplusplus
}
#endif

#endif

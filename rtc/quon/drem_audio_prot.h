/* The local audio send record of the drem protocol (server type 1): one encoded frame per message. */
#ifndef RTC_QUON_DREM_AUDIO_PROT_H
#define RTC_QUON_DREM_AUDIO_PROT_H

#include <stdint.h>

#include "huro_marshalling.h"
#include "quon/quon_base.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DREM_URI_AUDIO_DATA_V3 144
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

extern const huro_type_info_t PAudioFrame_struct_type;
extern const huro_type_info_t PAudioData_v3_struct_type;

#ifdef __cplusplus
}
#endif

#endif

/* The envelope of every quality report (io.velmo.pb.Message) and its two senders: the event reports' one,
 * which files everything under "Event", and the counter reports' one, which names the report by envelope id.
 * Service thread only; the caller keeps its message bytes. */
#ifndef KOVRA_ENVELOPE_H
#define KOVRA_ENVELOPE_H

#include <stddef.h>
#include <stdint.h>

#include "rtc_service.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ProtobufCAllocator;

/* Envelope ids (Message.id) this system sends. */
typedef enum {
    KovraMessageId_Counter = 1,
    KovraMessageId_Mirta = 2,
    KovraMessageId_Session = 3,
    KovraMessageId_Quit = 4,
    KovraMessageId_Zelk = 5,
    KovraMessageId_Drem = 6,
    KovraMessageId_TracerFirstAudioPacketSent = 7,
    KovraMessageId_TracerFirstAudioPacketReceived = 8,
    KovraMessageId_TracerAudioSendingStopped = 9,
    KovraMessageId_TracerFirstVideoPacketSent = 12,
    KovraMessageId_TracerFirstVideoPacketReceived = 13,
    KovraMessageId_TracerVideoSendingStopped = 14,
    KovraMessageId_TracerPeerOnline = 17,
    KovraMessageId_TracerPeerOffline = 18,
    KovraMessageId_TracerAudioMutePeerStatusChanged = 19,
    KovraMessageId_TracerVideoMutePeerStatusChanged = 20,
    KovraMessageId_TracerAudioMuteAllStatusChanged = 21,
    KovraMessageId_TracerVideoMuteAllStatusChanged = 22,
    KovraMessageId_RenewToken = 23,
    KovraMessageId_RenewTokenRes = 24,
    KovraMessageId_NUVIK = 114,
    KovraMessageId_TracerFirstVideoFrameDecoded = 136,
    KovraMessageId_TracerFirstVideoFrameDrawed = 137,
} KovraMessageId;

/* Wraps msg_bytes bytes at msg_buf as a Message with `id`, packs it into a buffer of exactly its size and hands
 * it to the report service for channel id `cid` under `report_name`: the report service's result, or -1 when
 * nothing could be packed. */
int kovra_envelope_send(rtc_service_t *service, uint32_t cid, int32_t id, const char *report_name,
                        const uint8_t *msg_buf, size_t msg_bytes);
/* The event reports' sender: the channel's service and cid, report name "Event". */
void kovra_report_event_message(rtc_channel_t *ch, int32_t id, const uint8_t *msg_buf, size_t msg_bytes);
/* The counter reports' sender: "CounterCompact" for id 1, "MirtaInfo" for id 2, "Unknown" otherwise. */
void kovra_report_counter_message(rtc_channel_t *ch, int32_t id, const uint8_t *msg_buf, size_t msg_bytes);
const char *kovra_counter_report_name(int32_t id);
/* protobuf-c's allocator on the platform allocator, for whatever the runtime must allocate. */
struct ProtobufCAllocator *kovra_protobuf_allocator(void);

#ifdef __cplusplus
}
#endif

#endif
